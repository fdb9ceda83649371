// SPDX-License-Identifier: MIT
#include "korvid_native_ghost_relay_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "korvid_native_ghost_fd.h"
#include "korvid_native_ghost_token.h"

namespace korvid::native_ghost {
namespace {

// Loads the relay's key pair from a text file, or makes a new pair and puts its file in place
// under the final name in one step. Only the secret is read back as data: the public half and the
// reset key are derived from it each time a key is parsed. Parse errors carry the line number in
// `why`, and the load puts the path in front. The caller's key is replaced only on success.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is tried again, and a short one goes on from `done`: with 60 of 100
    // bytes taken, the next call offers the last 40.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Each missing directory of `path`'s, 0700.
bool MakeParents(const std::string& path, std::string& why) {
  // The search starts at 1 so that a leading slash gives no empty name: "/a/b/key" makes "/a",
  // then "/a/b", and leaves the last part alone.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      why = "cannot make " + dir + " (" + std::strerror(errno) + ")";
      return false;
    }
  }
  return true;
}

}  // namespace

RelayKey RelayKey::Fresh() {
  RelayKey k;
  NewKeyPair(k.secret, k.public_key);
  ResetKeyOf(k.secret, k.reset_key);
  return k;
}

RelayKey RelayKey::FromSecret(const uint8_t secret[kX25519Bytes]) {
  RelayKey k;
  std::memcpy(k.secret, secret, kX25519Bytes);
  PublicKeyOf(k.secret, k.public_key);
  ResetKeyOf(k.secret, k.reset_key);
  return k;
}

std::string RelayKey::PublicHex() const { return KeyToHex(public_key); }

std::string KeyToHex(const uint8_t key[kX25519Bytes]) { return HexOf(key, kX25519Bytes); }

bool KeyFromHex(const std::string& hex, uint8_t out[kX25519Bytes]) {
  // Checked first, so that 2 * i + 1 stays inside the string. A bad digit further on returns false
  // with `out` partly written.
  if (hex.size() != 2 * kX25519Bytes) return false;
  for (size_t i = 0; i < kX25519Bytes; ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

bool ParseRelayKey(const std::string& text, RelayKey& out, std::string& why) {
  std::istringstream in(text);
  std::string line, found;
  int at = 0;
  for (int n = 1; std::getline(in, line); ++n) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    size_t a = line.find_first_not_of(" \t\r");
    if (a == std::string::npos) continue;
    size_t b = line.find_last_not_of(" \t\r");
    if (!found.empty()) {
      why = "line " + std::to_string(n) + ": a second key (line " + std::to_string(at) +
            " has one)";
      return false;
    }
    found = line.substr(a, b - a + 1);
    at = n;
  }
  if (found.empty()) {
    why = "no key in it";
    return false;
  }
  uint8_t secret[kX25519Bytes];
  if (!KeyFromHex(found, secret)) {
    why = "line " + std::to_string(at) + ": the key must be 64 hex digits (32 bytes)";
    return false;
  }
  out = RelayKey::FromSecret(secret);
  sodium_memzero(secret, sizeof secret);
  return true;
}

bool LoadOrCreateRelayKey(const std::string& path, RelayKey& out, bool& created,
                          std::string& why) {
  created = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    std::string text;
    if (!ReadKeyFile(path, text, why)) return false;
    if (!ParseRelayKey(text, out, why)) {
      why = path + ": " + why;
      return false;
    }
    return true;
  }
  // Only a missing file may lead to a new key. After any other failure a key may well exist, and
  // making another would change the relay's identity.
  if (errno != ENOENT) {
    why = path + ": cannot read it (" + std::strerror(errno) + ")";
    return false;
  }
  if (!MakeParents(path, why)) return false;
  RelayKey k = RelayKey::Fresh();
  std::string text = "# tarnwick relay key: keep it secret. Clients may be given its public half,\n"
                     "# " + k.PublicHex() + "\n" + KeyToHex(k.secret) + "\n";
  // Written beside it and linked into place, so a reader never sees half a
  // key, and two relays starting at once both end up with the one that won.
  std::string tmp = path + ".new." + std::to_string(::getpid());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  // The fsync comes before the link, so the final name is not given to data that has yet to reach
  // the disk.
  if (!fd.valid() || !WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0) {
    why = path + ": cannot write a new key (" + std::strerror(errno) + ")";
    if (fd.valid()) ::unlink(tmp.c_str());
    return false;
  }
  fd.reset();
  // link fails with EEXIST when the path is taken, where rename would replace the key another
  // relay has just put there.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    // The second call finds the winner's file, hands back that key and leaves `created` false.
    if (err == EEXIST) return LoadOrCreateRelayKey(path, out, created, why);  // another won
    why = path + ": cannot write a new key (" + std::strerror(err) + ")";
    return false;
  }
  ::unlink(tmp.c_str());
  out = k;
  created = true;
  return true;
}

}  // namespace korvid::native_ghost
