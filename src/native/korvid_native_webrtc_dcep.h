// SPDX-License-Identifier: MIT
// The Data Channel Establishment Protocol (RFC 8832): the browser's
// DATA_CHANNEL_OPEN on a stream, and the relay's DATA_CHANNEL_ACK. The
// door takes one channel per browser, unordered with no retransmission
// (the JavaScript client's { ordered: false, maxRetransmits: 0 }): a late
// pose is worth less than a lost one. Messages then carry the relay's
// datagrams whole, as binary (PPID 53; 57 for an empty one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvid::native_ghost {

inline constexpr uint32_t kPpidDcep = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

inline constexpr uint8_t kDcepOpen = 0x03;
inline constexpr uint8_t kDcepAck = 0x02;
// Channel types (RFC 8832 5.1): the unordered flag is 0x80.
inline constexpr uint8_t kChannelReliable = 0x00;
inline constexpr uint8_t kChannelRexmit = 0x01;
inline constexpr uint8_t kChannelTimed = 0x02;
inline constexpr uint8_t kChannelUnordered = 0x80;

struct DcepOpen {
  uint8_t channel_type = 0;
  uint16_t priority = 0;
  uint32_t reliability = 0;
  std::string label, protocol;
  bool unordered() const { return (channel_type & kChannelUnordered) != 0; }
  // What the door wants: unordered, and no retransmission at all.
  bool unreliable() const {
    return unordered() && (channel_type & 0x7F) == kChannelRexmit && reliability == 0;
  }
};

// False for anything but a whole, well-formed DATA_CHANNEL_OPEN.
bool DcepParseOpen(const uint8_t* d, size_t n, DcepOpen& out);
// A DATA_CHANNEL_OPEN (for a client and the tests), into out; its length,
// 0 when it does not fit.
size_t DcepWriteOpen(const DcepOpen& o, uint8_t* out, size_t cap);

}  // namespace korvid::native_ghost
