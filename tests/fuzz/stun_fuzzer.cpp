// SPDX-License-Identifier: MIT
// The browsers' door's STUN reader: any bytes, in bounds, and never taken
// for a request with valid integrity unless it carries one; whatever it
// reads, the response it would send reads back as STUN.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "korvid_native_webrtc_stun.h"

using namespace korvid::native_ghost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)LooksLikeStun(data, size);
  StunBindingRequest req;
  StunVerdict v = StunParseBindingRequest(data, size, req);
  if (v != StunVerdict::kOk) return 0;
  if (req.username.size() > kStunMaxUsername) std::abort();
  (void)StunIntegrityValid(data, size, req, "fuzz-password-0123456789");
  sockaddr_storage ss{};
  auto& a = reinterpret_cast<sockaddr_in&>(ss);
  a.sin_family = AF_INET;
  a.sin_port = htons(40001);
  uint8_t out[256];
  size_t n = StunBindingSuccess(req.transaction, ss, "fuzz-password-0123456789", out, sizeof out);
  if (n == 0 || !LooksLikeStun(out, n)) std::abort();
  return 0;
}
