// SPDX-License-Identifier: MIT
// tarnwick-token: mints join tokens for a game's backend, and new keys.
//   tarnwick-token --keys FILE [--key-id N] [--room CODE] [--player N]
//                  (--ttl SECONDS | --expires-at UNIX)
//   tarnwick-token --new-key [ID]
#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <string>

#include "korvid_native_ghost_token.h"

namespace ng = korvid::native_ghost;

// Parses the options, then takes one of two paths. With --new-key it prints a key line and stops,
// without reading a key file. Otherwise it loads the keys, picks one, works out the expiry and has
// TokenMint fill a token, which is printed as hex. Failures leave with status 2 and a message on
// stderr, so a caller can take stdout as the result when the status is 0.
int main(int argc, char** argv) {
  CLI::App app{"tarnwick-token - mint join tokens for relays started with --join-keys"};
  app.set_version_flag("--version", std::string("tarnwick-token ") + TARNWICK_VERSION);
  std::string keys_path, room;
  int key_id = -1;
  uint64_t player = 0;
  int64_t ttl = 0, expires_at = 0;
  int new_key = -1;
  app.add_option("--keys", keys_path, "key file (lines \"ID HEX\"), as the relay reads it");
  app.add_option("--key-id", key_id, "key to sign with (default: the lowest id in the file)")
      ->check(CLI::Range(0, 255));
  app.add_option("--room", room, "the room the token admits to (default: any room)");
  app.add_option("--player", player, "the backend's player id; 0: anonymous")
      ->capture_default_str();
  auto* ttl_opt = app.add_option("--ttl", ttl, "valid for this many seconds from now")
                      ->check(CLI::Range(int64_t{1}, int64_t{31536000}));
  auto* at_opt = app.add_option("--expires-at", expires_at, "valid until this Unix time")
                     ->check(CLI::Range(int64_t{1}, int64_t{4294967295}));
  ttl_opt->excludes(at_opt);
  app.add_option("--new-key", new_key, "print a fresh key line \"ID HEX\" and exit")
      ->check(CLI::Range(0, 255))
      ->expected(0, 1)
      ->default_val(1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Prints the help, version or error text. Help and version arrive as exceptions too, with code
    // 0; other codes become 2.
    int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  // Tested by count because new_key has a default, so its value can't show whether the option was
  // given.
  if (app.count("--new-key") != 0) {
    std::printf("%s\n", ng::NewKeyLine(static_cast<uint8_t>(new_key)).c_str());
    return 0;
  }
  // Both ranges start at 1, so 0 can only mean not given.
  if (keys_path.empty() || (ttl == 0 && expires_at == 0)) {
    std::fprintf(stderr, "tarnwick-token: needs --keys FILE and --ttl or --expires-at "
                         "(or --new-key)\n");
    return 2;
  }
  ng::JoinKeys keys;
  std::string error;
  if (!keys.Load(keys_path, error)) {
    std::fprintf(stderr, "tarnwick-token: %s\n", error.c_str());
    return 2;
  }
  // If no id from 0 to 255 is found, key_id stays -1. The cast below makes that 255, which the
  // scan has already missed, so the lookup fails and the message shows -1.
  if (key_id < 0) {
    for (int id = 0; id < 256 && key_id < 0; ++id) {
      if (keys.Find(static_cast<uint8_t>(id)) != nullptr) key_id = id;
    }
  }
  const ng::TokenKey* key = keys.Find(static_cast<uint8_t>(key_id));
  if (key == nullptr) {
    std::fprintf(stderr, "tarnwick-token: no key %d in %s\n", key_id, keys_path.c_str());
    return 2;
  }
  int64_t until = expires_at != 0 ? expires_at : static_cast<int64_t>(std::time(nullptr)) + ttl;
  // Checked in 64 bits before the cast to uint32_t, which would wrap 4294967296 to 0.
  if (until > 4294967295LL) {
    std::fprintf(stderr, "tarnwick-token: the expiry is past what a token holds (2106)\n");
    return 2;
  }
  ng::JoinToken t;
  if (!ng::TokenMint(*key, static_cast<uint8_t>(key_id), static_cast<uint32_t>(until),
                     room.c_str(), player, t)) {
    std::fprintf(stderr, "tarnwick-token: --room '%s' has no letters or digits\n",
                 room.c_str());
    return 2;
  }
  const auto* b = reinterpret_cast<const uint8_t*>(&t);
  // Two digits per byte in memory order, so 10 prints as 0a; the text follows JoinToken's layout
  // exactly.
  for (size_t i = 0; i < sizeof t; ++i) std::printf("%02x", b[i]);
  std::printf("\n");
  return 0;
}
