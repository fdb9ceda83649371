// SPDX-License-Identifier: MIT
// The public C header compiles as C++17 (engines lag behind), with every
// warning on; this file is built, not run.
#include "tarnwick_client.h"

static_assert(sizeof(tarnwick_event) > 0);
int tarnwick_header_cxx17_ok() { return TARNWICK_EVENT_POSE; }
int tarnwick_header_cxx17_init() {
  tarnwick_event ev = TARNWICK_EVENT_INIT;
  return static_cast<int>(ev.struct_size) + (TARNWICK_CLIENT_VERSION >> 16);
}
