// SPDX-License-Identifier: MIT
// The C++ core of the client library, used by the C library, the tools and
// the tests (not installed: the public surface is tarnwick_client.h).
//
// A Client owns one UDP socket (IPv4 or IPv6) aimed at one relay. It sends
// Join, Ping, Pose, PoseChunk, List and Leave, and turns what comes back
// into checked messages: anything that is not a well-formed Hello, Rooms,
// Challenge, Pose or PoseChunk from the relay's own address, or a reply
// that does not carry the nonce of our own request, is reported, never
// trusted. A Challenge's cookie is kept and sent with the next request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvid_native_ghost_proto.h"
#include "tarnwick_client_socket.h"
#ifndef TARNWICK_NO_SEAL
#include "tarnwick_client_seal.hpp"
#endif

namespace korvid::ghost_client {

inline constexpr uint16_t kDefaultRelayPort = native_ghost::kGhostDefaultPort;
// A refusal this library makes, not a relay: the relay offered another key
// than the one it is held to (Client::problem() says which).
inline constexpr uint8_t kRefusedRelayKey = 64;
inline constexpr uint8_t kProtocolVersion = native_ghost::kGhostVersion;

struct RosterMember {
  uint32_t session_id = 0;
  std::string name;
  bool operator==(const RosterMember&) const = default;
};

struct Hello {
  uint32_t session_id = 0;  // 0: the relay refused us
  uint8_t refusal = 0;      // why, when refused: a native_ghost::RefusalReason
  uint32_t proof = 0;       // the secret after the record; 0: none sent
  bool nonced = false;      // the trailer carried a nonce: `nonce`
  uint64_t nonce = 0;
  std::string room;
  std::vector<RosterMember> roster;  // the other members, join order
  // After the trailer, for a resumable request or a sealed session: what
  // takes the session back, and the relay's instance (another instance is
  // a relay that does not know this session's past).
  bool resumable = false;
  uint8_t resume_secret[native_ghost::kResumeSecretBytes] = {};
  uint64_t instance = 0;
  uint64_t relay_time_us = 0;  // the relay's clock as it answered (0: not told)
  bool refused() const { return session_id == 0; }
};

struct RoomInfo {
  std::string code;
  uint32_t members = 0;            // capped at 255 by the relay
  std::vector<std::string> names;  // up to four named members
};

struct Pose {
  uint32_t sender = 0;  // session id the relay stamped in
  bool chunk = false;   // sent as PoseChunk
  std::vector<uint8_t> payload;  // whole payload, id bytes included
};

struct Message {
  // kReset: the relay has no session with our connection id (a restart
  // without its state, an expiry): start over. kControl: handled here (a
  // path check answered). kWrongKey: the relay offered another key than
  // the one we hold it to (`problem` says which).
  // kRoster: the relay pushed the room's roster (in `hello`); not an answer.
  enum Kind { kTimeout, kHello, kRooms, kPose, kChallenge, kMalformed, kUnexpected, kReset,
              kControl, kWrongKey, kRoster };
  Kind kind = kTimeout;
  Hello hello;                  // kHello
  std::vector<RoomInfo> rooms;  // kRooms
  bool rooms_nonced = false;    // kRooms: `nonce` is the List's
  uint64_t nonce = 0;           // kRooms, kChallenge
  uint8_t cookie[native_ghost::kCookieBytes] = {};  // kChallenge
  Pose pose;                    // kPose
  std::string problem;          // kMalformed, kUnexpected: what was wrong
  std::vector<uint8_t> raw;     // the datagram as received
  double age = 0;               // seconds since it arrived (0: not known)

  // Empties it for the next datagram but keeps every buffer's capacity, so
  // a Message read into again and again stops allocating.
  void Reset() {
    kind = kTimeout;
    hello.session_id = 0;
    hello.refusal = 0;
    hello.proof = 0;
    hello.nonced = false;
    hello.nonce = 0;
    hello.resumable = false;
    hello.instance = 0;
    hello.relay_time_us = 0;
    rooms.clear();
    rooms_nonced = false;
    nonce = 0;
    for (auto& b : cookie) b = 0;
    pose.sender = 0;
    pose.chunk = false;
    pose.payload.clear();
    problem.clear();
    raw.clear();
    age = 0;
  }
};

// Splits "HOST", "HOST:PORT", an IPv6 literal ("::1") or "[IPv6]:PORT"
// (port 0 to 65535, default 40001) without resolving anything; false with a
// reason when the text is not of that form.
bool SplitHostPort(const std::string& host_port, std::string& host,
                   uint16_t& port, std::string& error);

// A relay's address, IPv4 or IPv6.
using RelayAddress = Endpoint;

// Resolves "HOST[:PORT]" (a name, an IPv4 or an IPv6 address) with
// getaddrinfo; the first address it gives is used.
bool ResolveRelay(const std::string& host_port, RelayAddress& out, std::string& error);
// The same for a host (no brackets) and a port given apart.
bool ResolveHost(const std::string& host, uint16_t port, RelayAddress& out,
                 std::string& error);
// Every address getaddrinfo gives, in its order (which puts the preferred
// family first), without repeats; only `family`'s when not AF_UNSPEC.
bool ResolveHostAll(const std::string& host, uint16_t port, int family,
                    std::vector<RelayAddress>& out, std::string& error);

// What a request shows the relay: the proof (0 before a Hello gave one),
// the session's nonce, and the cookie of the last Challenge (zero before).
struct Credentials {
  uint32_t proof = 0;
  uint64_t nonce = 0;
  uint8_t cookie[native_ghost::kCookieBytes] = {};
};

// A Join or Ping as a client sends it (type kTypeJoin or kTypePing): the
// record, the admission trailer, then the join token if there is one.
// Returns the packet's size on the wire.
uint16_t BuildJoinLike(native_ghost::PacketBuf& p, uint8_t type, const std::string& room,
                       const std::string& name, uint8_t version, const Credentials& cred,
                       const std::vector<uint8_t>& token = {});

// A random nonce, never 0.
uint64_t NewNonce();

// Decodes one datagram that came from the relay.
Message ParseDatagram(const uint8_t* data, size_t n);
void ParseDatagram(const uint8_t* data, size_t n, Message& out);

class Client {
 public:
  Client() = default;
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;

  // Binds a non-blocking socket to bind_ip (empty: any address of the
  // relay's family) on an ephemeral port and connects it to the relay
  // ("HOST[:PORT]"), so the kernel drops datagrams from anyone else.
  bool Open(const std::string& relay, std::string& error,
            const std::string& bind_ip = "");
  bool Open(const RelayAddress& relay, std::string& error,
            const std::string& bind_ip = "");
  bool is_open() const { return socket_.valid(); }
  uint16_t local_port() const { return socket_.LocalPort(); }
  // 1 when a datagram is waiting, 0 after timeout_ms (-1: no limit), -1 on error.
  int Wait(int timeout_ms) { return socket_.Wait(timeout_ms); }
  const RelayAddress& relay() const { return relay_; }

  // The session id of the last Hello that admitted us (0: none yet).
  uint32_t session_id() const { return session_id_; }
  // What proves to a relay that verifies senders that a datagram is ours:
  // the proof from the last Hello. Every pose carries it in bytes 0-3 (the
  // relay stamps them over before forwarding), every Join and Ping in its
  // trailer, and Leave as its payload.
  uint32_t credential() const { return proof_; }
  // The request's credentials as they stand: proof, nonce, cookie.
  const Credentials& request_credentials() const { return request_; }
  // The join token sent with every Join and Ping from now on (a relay
  // started with --join-keys admits only its holders); empty: none.
  void SetToken(std::vector<uint8_t> token) { token_ = std::move(token); }

  // Sealed sessions (the relay's key proven, every datagram sealed, found
  // by connection id rather than address): off in the core by default,
  // on in the C library. Set before the first Join.
  void SetSealed(bool on) { sealed_ = on; }
  bool sealed() const { return sealed_; }
  // Only a relay that proves it holds this key (the public half, 32 bytes);
  // without one, the first key a relay offers is trusted and kept.
  void PinRelayKey(const uint8_t key[32]);
  // The relay's key in use (pinned, or the first seen); false before one.
  bool RelayKey(uint8_t out[32]) const;
  bool established() const;
  // Forgets the sealed session: the next Join opens a new one, asking for
  // this one back (id and resumption secret) when `resume`.
  void StartOver(bool resume);
  // A new socket to the same relay (the old one failed: the local address
  // went away), keeping the session; the relay moves it once the new
  // address has answered its path check.
  bool Rebind(std::string& error);
  // The last admitting Hello's relay instance (0: none told).
  uint64_t instance() const { return instance_; }
  // What the last refusal this library made (kRefusedRelayKey) was about.
  const std::string& problem() const { return problem_; }

  // Fire and forget.
  bool SendJoin(const std::string& room, const std::string& name,
                uint8_t version = kProtocolVersion);
  bool SendPing(const std::string& room, const std::string& name,
                uint8_t version = kProtocolVersion);
  bool SendPose(const void* payload, size_t size);
  bool SendPoseChunk(const void* payload, size_t size);
  bool SendList();
  bool Leave();
  bool SendRaw(const void* data, size_t size);

  // The next datagram, waiting at most timeout_ms (0: only one already
  // waiting). A Challenge for one of our requests is kept (its cookie goes
  // with the next request of that kind) and returned as kChallenge.
  Message Receive(int timeout_ms);
  // The same into `out`, whose buffers are reused: no allocation per
  // well-formed datagram once they have grown.
  void Receive(int timeout_ms, Message& out);
  // The socket, for an outside poll loop; kNoSocket when closed.
  SocketHandle handle() const { return socket_.handle(); }
  // The local address in use.
  bool LocalAddress(Endpoint& out) const { return socket_.LocalAddress(out); }
  // Whether the network refused one of our datagrams since the last call.
  bool TakeRefused() { return socket_.TakeRefused(); }

  // Request and wait for the answer, skipping other traffic that arrives in
  // between; a Challenge or silence brings the request again (at once, or
  // after 0.25 s, doubling). Empty on time-out.
  std::optional<Hello> Join(const std::string& room, const std::string& name,
                            int timeout_ms);
  std::optional<Hello> Ping(const std::string& room, const std::string& name,
                            int timeout_ms);
  std::optional<std::vector<RoomInfo>> List(int timeout_ms);

 private:
  bool SendPacket(uint8_t type, const void* payload, size_t size);
  bool SendJoinLike(uint8_t type, const std::string& room,
                    const std::string& name, uint8_t version);
  std::optional<Hello> AskHello(uint8_t type, const std::string& room,
                                const std::string& name, int timeout_ms);
  template <typename Send>
  // `nonce` is read as it stands when each answer comes (a sealed
  // handshake draws its nonce at the first send).
  Message Ask(Send&& send, Message::Kind want, const uint64_t& nonce, int timeout_ms);

  void NewSession();
  bool ReadSealed(const uint8_t* data, size_t n, Message& m);
  void Admitted(const Hello& h);

  Socket socket_;
  std::string bind_ip_;
  RelayAddress relay_;
  uint32_t session_id_ = 0;
  uint32_t proof_ = 0;
  // Joins and Pings, and Lists, each have their nonce, so a Challenge says
  // by its nonce which of them it answers.
  Credentials request_;
  Credentials list_;
  std::vector<uint8_t> token_;
  bool sealed_ = false;
  std::string problem_;
  bool resume_next_ = false;
  uint8_t resume_secret_[native_ghost::kResumeSecretBytes] = {};
  bool resumable_ = false;
  uint64_t instance_ = 0;
#ifndef TARNWICK_NO_SEAL
  SealedSession seal_;
#endif
};

}  // namespace korvid::ghost_client
