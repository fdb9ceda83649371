// SPDX-License-Identifier: MIT
// The relay's long-term identity: an X25519 key pair, whose public half
// clients may be given (by the game's backend, or in their configuration)
// to refuse any relay that cannot prove it holds the secret half. Kept in
// a file so it survives restarts: one line of 64 hex digits (the secret;
// either case), '#' comments and blank lines allowed, CR LF accepted.
#pragma once

#include <cstdint>
#include <string>

#include "korvid_native_ghost_seal.h"

namespace korvid::native_ghost {

struct RelayKey {
  uint8_t secret[kX25519Bytes] = {};
  uint8_t public_key[kX25519Bytes] = {};
  uint8_t reset_key[32] = {};  // what stateless resets are made from (ResetKeyOf)

  // A fresh pair, kept nowhere.
  static RelayKey Fresh();
  static RelayKey FromSecret(const uint8_t secret[kX25519Bytes]);
  std::string PublicHex() const;
};

// Reads the key at `path`, or, when there is no file there, makes one and
// writes it (mode 0600, whole or not at all; missing directories made
// 0700). False with `why` when the file cannot be read or parsed, or a new
// one cannot be written; `created` says which happened.
bool LoadOrCreateRelayKey(const std::string& path, RelayKey& out, bool& created,
                          std::string& why);
bool ParseRelayKey(const std::string& text, RelayKey& out, std::string& why);

// 32 bytes as 64 lowercase hex digits, and back (false unless exactly that).
std::string KeyToHex(const uint8_t key[kX25519Bytes]);
bool KeyFromHex(const std::string& hex, uint8_t out[kX25519Bytes]);

}  // namespace korvid::native_ghost
