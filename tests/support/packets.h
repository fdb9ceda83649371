// SPDX-License-Identifier: MIT
// Building request packets and reading replies in tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "korvid_native_ghost_net.h"
#include "korvid_native_ghost_proto.h"

namespace korvid::native_ghost::testing {

inline GhostAddr Addr(const char* ip, uint16_t port) {
  GhostAddr a;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, ip, &in.sin_addr);
  std::memcpy(&a.ss, &in, sizeof in);
  a.len = sizeof in;
  return a;
}

// An IPv6 address ("2001:db8::1", "::ffff:1.2.3.4") as the kernel reports
// a peer of an IPv6 socket.
inline GhostAddr Addr6(const char* ip, uint16_t port) {
  GhostAddr a;
  GhostAddrParse(ip, port, a);
  return a;
}

// The i-th of many distinct hosts, for tests that need more clients than
// one address may bring in at once.
inline GhostAddr Host(int i, uint16_t port = 5000) {
  // Each in a /24 of its own (127.2.0.1, 127.2.1.1, ...), so hosts count
  // against no one network's share of the cap.
  GhostAddr a = Addr("127.2.0.1", port);
  sockaddr_in in;
  std::memcpy(&in, &a.ss, sizeof in);
  in.sin_addr.s_addr = htonl(0x7F020001u + (static_cast<uint32_t>(i) << 8));
  std::memcpy(&a.ss, &in, sizeof in);
  return a;
}

inline PacketBuf Packet(uint8_t type, const void* payload, uint16_t size) {
  PacketBuf p{};
  BuildPacket(p, type, payload, size);
  return p;
}

inline PacketBuf Packet(uint8_t type, const std::vector<uint8_t>& payload) {
  return Packet(type, payload.data(), static_cast<uint16_t>(payload.size()));
}

// Lengths are taken as given, so tests can send invalid ones.
inline JoinPayload JoinBody(const std::string& room, const std::string& name,
                            uint8_t version = kGhostVersion) {
  JoinPayload j{};
  j.version = version;
  j.room_len = static_cast<uint8_t>(room.size());
  std::memcpy(j.room, room.data(), std::min<size_t>(room.size(), sizeof j.room));
  j.name_len = static_cast<uint8_t>(name.size());
  std::memcpy(j.name, name.data(), std::min<size_t>(name.size(), sizeof j.name));
  return j;
}

inline PacketBuf JoinPacket(const std::string& room, const std::string& name,
                            uint8_t type = kTypeJoin,
                            uint8_t version = kGhostVersion) {
  JoinPayload j = JoinBody(room, name, version);
  return Packet(type, &j, sizeof j);
}

// A Join or Ping as current clients send it: the record, `field` in the
// four bytes after it (the proof, 0 before the client has one), then
// `tail` (a join token).
inline PacketBuf JoinWithField(uint8_t type, const std::string& room, const std::string& name,
                               uint32_t field, const std::vector<uint8_t>& tail = {}) {
  JoinPayload j = JoinBody(room, name);
  std::vector<uint8_t> body(sizeof j + sizeof field);
  std::memcpy(body.data(), &j, sizeof j);
  std::memcpy(body.data() + sizeof j, &field, sizeof field);
  body.insert(body.end(), tail.begin(), tail.end());
  return Packet(type, body);
}

using Cookie = std::array<uint8_t, kCookieBytes>;

// A Join or Ping as current clients send it: the record, the admission
// trailer (proof, nonce, cookie), then `token` if any.
inline PacketBuf Request(uint8_t type, const std::string& room, const std::string& name,
                         uint32_t proof, uint64_t nonce, const Cookie& cookie = {},
                         const std::vector<uint8_t>& token = {},
                         uint8_t version = kGhostVersion) {
  JoinPayload j = JoinBody(room, name, version);
  AdmissionTrailer t{};
  t.proof = proof;
  t.nonce = nonce;
  std::memcpy(t.cookie, cookie.data(), cookie.size());
  std::vector<uint8_t> body(sizeof j + sizeof t);
  std::memcpy(body.data(), &j, sizeof j);
  std::memcpy(body.data() + sizeof j, &t, sizeof t);
  body.insert(body.end(), token.begin(), token.end());
  return Packet(type, body);
}

// A List that wants its nonce back (and, from a verifying relay, carries
// the cookie).
inline PacketBuf ListPacket(uint64_t nonce, const Cookie& cookie = {}) {
  ListRequest l{};
  l.nonce = nonce;
  std::memcpy(l.cookie, cookie.data(), cookie.size());
  return Packet(kTypeList, &l, sizeof l);
}

template <typename T>
T PayloadAs(const std::vector<uint8_t>& datagram) {
  T out{};
  std::memcpy(&out, datagram.data() + sizeof(PacketHeader),
              std::min(sizeof out, datagram.size() - sizeof(PacketHeader)));
  return out;
}

inline PacketHeader HeaderOf(const std::vector<uint8_t>& datagram) {
  PacketHeader h{};
  std::memcpy(&h, datagram.data(), sizeof h);
  return h;
}

// A trailer's fields, unpacked, so tests can compare them in place (a
// reference to a packed field may be misaligned).
struct Trailer {
  uint32_t proof = 0;
  uint64_t nonce = 0;
  Cookie cookie{};
};

// The proof and nonce after a Hello record (zero when the Hello is shorter).
inline Trailer TrailerOf(const std::vector<uint8_t>& datagram) {
  HelloTrailer t{};
  size_t at = sizeof(PacketHeader) + sizeof(HelloPayload);
  if (datagram.size() >= at + sizeof t) std::memcpy(&t, datagram.data() + at, sizeof t);
  return {t.proof, t.nonce, {}};
}

// The trailer of a Join or Ping as sent (zero when it has none).
inline Trailer RequestTrailerOf(const std::vector<uint8_t>& datagram) {
  AdmissionTrailer t{};
  size_t at = sizeof(PacketHeader) + sizeof(JoinPayload);
  if (datagram.size() >= at + sizeof t) std::memcpy(&t, datagram.data() + at, sizeof t);
  Trailer out{t.proof, t.nonce, {}};
  std::memcpy(out.cookie.data(), t.cookie, out.cookie.size());
  return out;
}

inline std::string RoomOf(const HelloPayload& h) {
  return std::string(h.room, h.room_len);
}

}  // namespace korvid::native_ghost::testing
