// SPDX-License-Identifier: MIT
#include "korvid_native_webrtc_dcep.h"

#include <cstring>

namespace korvid::native_ghost {

// Converts between the bytes of a DATA_CHANNEL_OPEN and a DcepOpen, reading and writing the same
// big-endian layout: a 12-byte head, then the label, then the protocol. The parser resets its
// result first, but a refusal after that can leave the head fields filled in, so the result counts
// only on true.
bool DcepParseOpen(const uint8_t* d, size_t n, DcepOpen& out) {
  out = DcepOpen{};
  if (n < 12 || d[0] != kDcepOpen) return false;
  out.channel_type = d[1];
  uint8_t kind = out.channel_type & 0x7F;
  if (kind != kChannelReliable && kind != kChannelRexmit && kind != kChannelTimed) return false;
  out.priority = static_cast<uint16_t>(d[2] << 8 | d[3]);
  out.reliability = uint32_t{d[4]} << 24 | uint32_t{d[5]} << 16 | uint32_t{d[6]} << 8 | d[7];
  size_t label = size_t{d[8]} << 8 | d[9], protocol = size_t{d[10]} << 8 | d[11];
  // The two lengths must account for every byte: a 4-byte label with no protocol needs n to be
  // exactly 16.
  if (12 + label + protocol != n) return false;
  out.label.assign(reinterpret_cast<const char*>(d + 12), label);
  out.protocol.assign(reinterpret_cast<const char*>(d + 12 + label), protocol);
  return true;
}

size_t DcepWriteOpen(const DcepOpen& o, uint8_t* out, size_t cap) {
  size_t n = 12 + o.label.size() + o.protocol.size();
  // Checked before the first write, so a refusal leaves the buffer untouched; each length field
  // has only 16 bits.
  if (n > cap || o.label.size() > 0xFFFF || o.protocol.size() > 0xFFFF) return 0;
  out[0] = kDcepOpen;
  out[1] = o.channel_type;
  out[2] = static_cast<uint8_t>(o.priority >> 8);
  out[3] = static_cast<uint8_t>(o.priority);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(o.reliability >> (24 - 8 * i));
  out[8] = static_cast<uint8_t>(o.label.size() >> 8);
  out[9] = static_cast<uint8_t>(o.label.size());
  out[10] = static_cast<uint8_t>(o.protocol.size() >> 8);
  out[11] = static_cast<uint8_t>(o.protocol.size());
  std::memcpy(out + 12, o.label.data(), o.label.size());
  std::memcpy(out + 12 + o.label.size(), o.protocol.data(), o.protocol.size());
  return n;
}

}  // namespace korvid::native_ghost
