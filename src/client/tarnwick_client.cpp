// SPDX-License-Identifier: MIT
#include "tarnwick_client.hpp"

#ifndef _WIN32
#include <netdb.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "korvid_native_ghost_proto.h"
#include "korvid_native_ghost_times.h"
#include "korvid_native_ghost_token.h"

namespace korvid::ghost_client {
namespace ng = korvid::native_ghost;

namespace {

// The wire keeps a text's length apart from its bytes, so exactly len bytes are taken and no
// terminator is looked for. The caller checks len against the field's size first, as ParseRooms
// does for room codes and member names.
std::string Text(const char* bytes, uint8_t len) {
  return std::string(bytes, len);
}

// The record, then (from a relay that was asked for it) the proof and the
// request's nonce; longer Hellos are read the same way, for what a later
// relay may add.
bool ParseHello(const uint8_t* payload, size_t size, Hello& out,
                std::string& problem) {
  // Returns false with a reason in problem when the payload cannot be read. By then out may be
  // partly filled, so a caller has to mark the message malformed and not use what was read. The
  // callers below do that by setting kMalformed.
  if (size < sizeof(ng::HelloPayload)) {
    problem = "Hello payload of " + std::to_string(size) + " bytes, under 687";
    return false;
  }
  // Copied into a local record rather than read through a cast pointer, since the payload sits at
  // an arbitrary offset in the datagram and may not be aligned for the struct.
  ng::HelloPayload h;
  std::memcpy(&h, payload, sizeof h);
  // What follows the record is recognised by size alone, longest form first: proof and nonce, then
  // the resume secret with the instance, then the relay's time. A part that does not fit whole is
  // skipped, and its fields in out keep the values they had on entry, which is why ParseDatagram
  // resets the message beforehand.
  if (size >= sizeof h + sizeof(ng::HelloTrailer)) {
    ng::HelloTrailer t;
    std::memcpy(&t, payload + sizeof h, sizeof t);
    out.proof = t.proof;
    out.nonce = t.nonce;
    out.nonced = true;
    if (size >= sizeof h + sizeof t + ng::kResumeSecretBytes + sizeof out.instance) {
      const uint8_t* r = payload + sizeof h + sizeof t;
      std::memcpy(out.resume_secret, r, ng::kResumeSecretBytes);
      std::memcpy(&out.instance, r + ng::kResumeSecretBytes, sizeof out.instance);
      out.resumable = true;
      size_t at = sizeof h + sizeof t + ng::kResumeSecretBytes + sizeof out.instance;
      if (size >= at + sizeof out.relay_time_us) {
        std::memcpy(&out.relay_time_us, payload + at, sizeof out.relay_time_us);
      }
    }
  } else if (size >= sizeof h + sizeof out.proof) {
    // A tail too short for the trailer but long enough for a proof gives the proof alone. nonced
    // is not set here, so in a clear session Receive reports such a Hello as unexpected.
    std::memcpy(&out.proof, payload + sizeof h, sizeof out.proof);
  }
  // Both counts come from the wire and serve below as a copy length and a loop bound over fixed
  // arrays, so they are checked before either is used.
  if (h.room_len > ng::kGhostMaxRoomLen || h.roster_count > ng::kGhostMaxRoster) {
    problem = "Hello with an impossible room length or roster count";
    return false;
  }
  out.session_id = h.session_id;
  // Session id 0 marks a refusal, and just then is the byte at kRefusalReasonOffset read as its
  // reason.
  if (h.session_id == 0) out.refusal = payload[ng::kRefusalReasonOffset];
  out.room.assign(h.room, h.room_len);
  // Rows are overwritten in place, so a steady room costs no allocation.
  out.roster.resize(h.roster_count);
  for (uint8_t i = 0; i < h.roster_count; ++i) {
    const ng::RosterEntry& r = h.roster[i];
    if (r.name_len > ng::kGhostMaxNameLen) {
      problem = "Hello roster row with a name longer than 16 bytes";
      return false;
    }
    out.roster[i].session_id = r.session_id;
    out.roster[i].name.assign(r.name, r.name_len);
  }
  return true;
}

bool ParseRooms(const uint8_t* payload, size_t size, Message& m, std::string& problem) {
  std::vector<RoomInfo>& out = m.rooms;
  // Exactly two sizes are accepted: the bare table of 1266 bytes, or the table with the 8-byte
  // nonce of the List it answers, 1274 in all. Unlike a Hello, a longer payload is an error.
  if (size != sizeof(ng::RoomsPayload) && size != sizeof(ng::RoomsPayload) + sizeof m.nonce) {
    problem = "Rooms payload of " + std::to_string(size) + " bytes, not 1266 or 1274";
    return false;
  }
  if (size > sizeof(ng::RoomsPayload)) {
    std::memcpy(&m.nonce, payload + sizeof(ng::RoomsPayload), sizeof m.nonce);
    m.rooms_nonced = true;
  }
  ng::RoomsPayload r;
  std::memcpy(&r, payload, sizeof r);
  if (r.room_count > ng::kGhostMaxRooms) {
    problem = "Rooms reply with more than 16 rooms";
    return false;
  }
  for (uint8_t i = 0; i < r.room_count; ++i) {
    const ng::RoomEntry& e = r.rooms[i];
    // One bad row fails the whole reply. Rows read before it stay in m.rooms, so the message
    // counts as malformed and the list must not be used.
    if (e.room_len > ng::kGhostMaxRoomLen ||
        e.shown_members > ng::kGhostMaxRoomMembers) {
      problem = "Rooms row with an impossible room length or name count";
      return false;
    }
    RoomInfo info;
    info.code = Text(e.room, e.room_len);
    // The relay's own member count, kept apart from names: a row names shown_members members, and
    // the two numbers are not compared here.
    info.members = e.member_count;
    for (uint8_t n = 0; n < e.shown_members; ++n) {
      if (e.member_name_len[n] > ng::kGhostMaxNameLen) {
        problem = "Rooms row with a name longer than 16 bytes";
        return false;
      }
      info.names.push_back(Text(e.member_names[n], e.member_name_len[n]));
    }
    out.push_back(std::move(info));
  }
  return true;
}

}  // namespace

// Splits on the shape of the text. "[::1]:7000" has its ']' at index 4, so host is "::1" and the
// digits are "7000". "relay:7000" has a single colon and splits there. "::1" has more than one and
// is taken whole, with the default port. On false, host and port may already have been written.
bool SplitHostPort(const std::string& host_port, std::string& host,
                   uint16_t& port, std::string& error) {
  host = host_port;
  port = kDefaultRelayPort;
  std::string digits;
  bool has_port = false;
  if (!host_port.empty() && host_port.front() == '[') {  // [IPv6] or [IPv6]:PORT
    size_t close = host_port.find(']');
    if (close == std::string::npos) {
      error = "'" + host_port + "' has a '[' without its ']'";
      return false;
    }
    host = host_port.substr(1, close - 1);
    std::string rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        error = "'" + host_port + "' is not [IPv6]:PORT";
        return false;
      }
      digits = rest.substr(1);
      has_port = true;
    }
  } else if (std::count(host_port.begin(), host_port.end(), ':') == 1) {
    size_t colon = host_port.find(':');
    host = host_port.substr(0, colon);
    digits = host_port.substr(colon + 1);
    has_port = true;
  }  // more colons: a bare IPv6 literal, no port
  if (has_port) {
    bool ok = !digits.empty() && digits.size() <= 5 &&
              std::all_of(digits.begin(), digits.end(),
                          [](char c) { return c >= '0' && c <= '9'; });
    // The digit test runs first, so std::stoul sees one to five decimal digits and can neither
    // throw nor overflow. "65536" passes that test and is refused here; "65535" is the largest
    // port accepted.
    if (!ok || std::stoul(digits) > 65535) {
      error = "'" + host_port + "' is not HOST[:PORT] (port 0 to 65535)";
      return false;
    }
    port = static_cast<uint16_t>(std::stoul(digits));
  }
  // Catches an empty argument as well as ":7000" and "[]", each of which leaves no host after the
  // split.
  if (host.empty()) {
    error = "'" + host_port + "' is not HOST[:PORT]";
    return false;
  }
  return true;
}

bool ResolveRelay(const std::string& host_port, RelayAddress& out, std::string& error) {
  std::string host;
  uint16_t port = 0;
  // The && stops at the first step that fails, so error holds the message of that step.
  return SplitHostPort(host_port, host, port, error) && ResolveHost(host, port, out, error);
}

bool ResolveHost(const std::string& host, uint16_t port, RelayAddress& out,
                 std::string& error) {
  std::vector<RelayAddress> all;
  if (!ResolveHostAll(host, port, AF_UNSPEC, all, error)) return false;
  // front() is valid here because ResolveHostAll returns false rather than an empty list. The
  // first address in the resolver's order wins.
  out = all.front();
  return true;
}

bool ResolveHostAll(const std::string& host, uint16_t port, int family,
                    std::vector<RelayAddress>& out, std::string& error) {
  out.clear();
  if (!SocketsReady()) {
    error = "cannot start sockets: " + SocketError();
    return false;
  }
  addrinfo hints{};
  hints.ai_family = family;
  // Without a socket type getaddrinfo may list the same address once for each type; asking for
  // datagrams keeps the list to what the client can use.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    error = "cannot resolve '" + host + "': " + gai_strerror(rc);
    return false;
  }
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    RelayAddress r;
    std::memcpy(&r.ss, a->ai_addr, a->ai_addrlen);
    r.len = static_cast<socklen_t>(a->ai_addrlen);
    // Repeated addresses are dropped and the resolver's order is kept, which ResolveHost relies on
    // when it takes the first. The entries are copies, so the list can be freed right after the
    // loop.
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  freeaddrinfo(res);
  if (out.empty()) {
    error = "'" + host + "' has no address of the local address's family";
    return false;
  }
  return true;
}

// The form for a single datagram. A receive loop does better with the overload below, which
// refills a Message the caller keeps and so can reuse its buffers.
Message ParseDatagram(const uint8_t* data, size_t n) {
  Message m;
  ParseDatagram(data, n, m);
  return m;
}

void ParseDatagram(const uint8_t* data, size_t n, Message& out) {
  out.Reset();
  Message& m = out;
  // Takes its text by value, so a caller can hand it m.problem itself: the text moves into the
  // parameter first and is then assigned back to the same field.
  auto malformed = [&](std::string problem) {
    out.kind = Message::kMalformed;
    out.problem = std::move(problem);
  };
  if (n < sizeof(ng::PacketHeader)) {
    return malformed(std::to_string(n) + "-byte datagram, shorter than a header");
  }
  // The header is copied out before the check so that the size error below can quote the
  // payload_size the packet claimed.
  ng::PacketHeader h;
  std::memcpy(&h, data, sizeof h);
  // The relay's own acceptance rule, so both sides judge a packet alike.
  switch (ng::PacketCheck(data, n > 65535 ? 65535 : static_cast<int>(n))) {
    case ng::PacketVerdict::kAccepted:
      break;
    case ng::PacketVerdict::kTooShort:
    case ng::PacketVerdict::kBadMagic:
      return malformed("wrong magic");
    case ng::PacketVerdict::kBadPayloadSize:
      return malformed("payload size " + std::to_string(h.payload_size) +
                       " does not match the " + std::to_string(n) + "-byte datagram");
  }
  // From here payload_size is known to agree with the datagram's length, so the readers below can
  // take it as the number of bytes behind payload.
  const uint8_t* payload = data + sizeof h;
  switch (h.type) {
    case ng::kTypeHello:
      m.kind = Message::kHello;
      if (!ParseHello(payload, h.payload_size, m.hello, m.problem)) {
        return malformed(std::move(m.problem));
      }
      break;
    case ng::kTypeRoster:
      m.kind = Message::kRoster;
      // A Roster has the same layout as a Hello and goes through the same reader; the kind is what
      // tells them apart.
      if (!ParseHello(payload, h.payload_size, m.hello, m.problem)) {
        return malformed(std::move(m.problem));
      }
      break;
    case ng::kTypeRooms:
      m.kind = Message::kRooms;
      if (!ParseRooms(payload, h.payload_size, m, m.problem)) {
        return malformed(std::move(m.problem));
      }
      break;
    case ng::kTypeChallenge: {
      if (h.payload_size != sizeof(ng::ChallengePayload)) {
        return malformed("Challenge payload of " + std::to_string(h.payload_size) +
                         " bytes, not 24");
      }
      ng::ChallengePayload c;
      std::memcpy(&c, payload, sizeof c);
      m.kind = Message::kChallenge;
      m.nonce = c.nonce;
      std::memcpy(m.cookie, c.cookie, sizeof m.cookie);
      break;
    }
    case ng::kTypePose:
    case ng::kTypePoseChunk:
      m.kind = Message::kPose;
      m.pose.chunk = h.type == ng::kTypePoseChunk;
      // The payload is kept whole, its first four bytes included, so offsets into it are those of
      // the wire. Those four bytes are also read as the sender; a shorter pose leaves sender as
      // Reset set it.
      m.pose.payload.assign(payload, payload + h.payload_size);  // keeps its capacity
      if (h.payload_size >= 4) std::memcpy(&m.pose.sender, payload, 4);
      break;
    default:
      // A sound packet of an unknown type is reported as unexpected, not malformed, so that a
      // caller can tell a strange relay from damaged bytes.
      m.kind = Message::kUnexpected;
      m.problem = "packet of type " + std::to_string(h.type) +
                  ", which a relay does not send";
      break;
  }
}

bool Client::Open(const std::string& relay, std::string& error,
                  const std::string& bind_ip) {
  RelayAddress addr;
  if (!ResolveRelay(relay, addr, error)) return false;
  return Open(addr, error, bind_ip);
}

uint64_t NewNonce() {
  // The platform's random source (getrandom, or rand_s on Windows): an
  // off-path forger must not guess it.
  std::random_device rd;
  // Two draws make the 64 bits, one for each half. Starting at 0 makes the loop draw at least
  // once, and a result of 0 is drawn again, so a nonce is nonzero.
  uint64_t v = 0;
  while (v == 0) v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  return v;
}

// Forgets the relay's view of us: id, proof, resume state, seal, and the cookies of both requests.
// Open and Leave call it, so an answer to a request from before carries a nonce that no longer
// matches. The old resume secret's bytes stay, but resumable_ being false keeps SendJoinLike from
// using them.
void Client::NewSession() {
  session_id_ = 0;
  proof_ = 0;
  resume_next_ = false;
  resumable_ = false;
#ifndef TARNWICK_NO_SEAL
  seal_.Clear();
#endif
  request_ = Credentials{};
  list_ = Credentials{};
  request_.nonce = NewNonce();
  list_.nonce = NewNonce();
  while (list_.nonce == request_.nonce) list_.nonce = NewNonce();
}

bool Client::Open(const RelayAddress& relay, std::string& error,
                  const std::string& bind_ip) {
  // Both are stored before anything can fail, because Rebind later opens its new socket from them.
  relay_ = relay;
  bind_ip_ = bind_ip;
  NewSession();
  bool v6 = relay.ss.ss_family == AF_INET6;
  std::string ip = !bind_ip.empty() ? bind_ip : (v6 ? "::" : "0.0.0.0");
  Endpoint local;
  // Port 0 lets the system pick a free local port. The family has to match the relay's, since an
  // IPv4 socket cannot be connected to an IPv6 address, nor the other way round under an IPv4 bind
  // address.
  if (!ParseNumeric(ip, 0, local) || local.ss.ss_family != relay.ss.ss_family) {
    error = "bad local address '" + bind_ip + "' for this relay's address family";
    return false;
  }
  if (!socket_.Open(local, error) || !socket_.Connect(relay, error)) {
    socket_.Close();
    return false;
  }
  return true;
}

bool Client::SendRaw(const void* data, size_t size) { return socket_.Send(data, size); }

bool Client::SendPacket(uint8_t type, const void* payload, size_t size) {
  // Checked before either path builds a packet; it also keeps the narrowing of size to 16 bits
  // below from changing its value.
  if (size > ng::kGhostMaxPayload) return false;
  ng::PacketBuf p;
#ifndef TARNWICK_NO_SEAL
  if (sealed_) {
    // Nothing in clear: before the session is open there is nothing to send.
    return seal_.Seal(type, payload, size, p) && SendRaw(&p, ng::PacketSize(p));
  }
#endif
  ng::BuildPacket(p, type, payload, static_cast<uint16_t>(size));
  bool pose = type == ng::kTypePose || type == ng::kTypePoseChunk;
  uint32_t credential = this->credential();
  // In clear, a pose leaves with our credential in its first four bytes, over whatever the caller
  // put there. The write goes to the packet, so the caller's buffer is untouched. With no
  // credential yet, or a payload under four bytes, the pose goes out as given.
  if (pose && credential != 0 && size >= sizeof credential) {
    std::memcpy(p.payload, &credential, sizeof credential);
  }
  return SendRaw(&p, ng::PacketSize(p));
}

namespace {

// The Join record: room and name cut to their fields.
ng::JoinPayload JoinRecord(const std::string& room, const std::string& name, uint8_t version) {
  // Zeroed first, so the bytes after a short room or name are zero on the wire and not leftovers
  // from the stack.
  ng::JoinPayload j{};
  j.version = version;
  j.room_len = static_cast<uint8_t>(std::min<size_t>(room.size(), sizeof j.room));
  std::memcpy(j.room, room.data(), j.room_len);
  j.name_len = static_cast<uint8_t>(std::min<size_t>(name.size(), sizeof j.name));
  std::memcpy(j.name, name.data(), j.name_len);
  return j;
}

}  // namespace

uint16_t BuildJoinLike(ng::PacketBuf& p, uint8_t type, const std::string& room,
                       const std::string& name, uint8_t version, const Credentials& cred,
                       const std::vector<uint8_t>& token) {
  // Sized for the longest form: Join record, admission trailer, token. The token is appended just
  // when it has exactly kJoinTokenBytes bytes; with any other length the request goes without one
  // and is shorter by that much. The value returned is the size of the whole packet, header
  // included, ready for SendRaw.
  uint8_t body[ng::kRequestTokenPayload];
  ng::JoinPayload j = JoinRecord(room, name, version);
  std::memcpy(body, &j, sizeof j);
  ng::AdmissionTrailer t{};
  t.proof = cred.proof;
  t.nonce = cred.nonce;
  std::memcpy(t.cookie, cred.cookie, sizeof t.cookie);
  std::memcpy(body + sizeof j, &t, sizeof t);
  uint16_t size = ng::kRequestPayload;
  if (token.size() == ng::kJoinTokenBytes) {
    std::memcpy(body + size, token.data(), ng::kJoinTokenBytes);
    size = ng::kRequestTokenPayload;
  }
  ng::BuildPacket(p, type, body, size);
  return ng::PacketSize(p);
}

// Takes one of three routes: the handshake's Join while a sealed session is not yet open, a sealed
// request once it is, or a request in clear with proof, nonce and cookie. On the first route type
// and version are not used, so a Ping sent then also goes out as the handshake's Join.
bool Client::SendJoinLike(uint8_t type, const std::string& room,
                          const std::string& name, uint8_t version) {
  ng::PacketBuf p;
#ifndef TARNWICK_NO_SEAL
  if (sealed_ && !seal_.established()) {
    // The handshake's Join, the same one again for as long as the request
    // it seals stays the same.
    ng::SealedRequest want{};
    // want started zeroed, and must: the memcmp below compares the whole struct, so leftover bytes
    // behind a short name would make equal requests look different and restart the handshake on
    // each retry.
    want.room_len = static_cast<uint8_t>(std::min<size_t>(room.size(), sizeof want.room));
    std::memcpy(want.room, room.data(), want.room_len);
    want.name_len = static_cast<uint8_t>(std::min<size_t>(name.size(), sizeof want.name));
    std::memcpy(want.name, name.data(), want.name_len);
    if (token_.size() == ng::kJoinTokenBytes) {
      want.flags |= ng::kSealedToken;
      std::memcpy(want.token, token_.data(), ng::kJoinTokenBytes);
    }
    // Resuming needs all three: StartOver asked for it, a Hello once brought a secret, and the id
    // it belongs to is still held. Otherwise the Join asks for a fresh session.
    if (resume_next_ && resumable_ && session_id_ != 0) {
      want.flags |= ng::kSealedResume;
      want.resume.session_id = session_id_;
      std::memcpy(want.resume.secret, resume_secret_, sizeof want.resume.secret);
    }
    // A new handshake begins just when none is under way or the room, name, token or resume data
    // changed. A plain retry keeps the old one, so a late answer to an earlier copy still fits.
    if (!seal_.handshaking() || std::memcmp(&want, &seal_.request(), sizeof want) != 0) {
      seal_.Begin(want);
      // ReadSealed reports the seal's nonce with a Challenge and Ask compares it with
      // request_.nonce, so the two have to move together.
      request_.nonce = seal_.nonce();
    }
    seal_.BuildJoin(p);
    return SendRaw(&p, ng::PacketSize(p));
  }
  if (sealed_) {
    // Inside an open session the record travels without the admission trailer: proof, nonce and
    // cookie serve requests in clear.
    uint8_t body[sizeof(ng::JoinPayload) + ng::kJoinTokenBytes];
    ng::JoinPayload j = JoinRecord(room, name, version);
    std::memcpy(body, &j, sizeof j);
    size_t size = sizeof j;
    if (token_.size() == ng::kJoinTokenBytes) {
      std::memcpy(body + size, token_.data(), ng::kJoinTokenBytes);
      size += ng::kJoinTokenBytes;
    }
    return seal_.Seal(type, body, size, p) && SendRaw(&p, ng::PacketSize(p));
  }
#endif
  // Refreshed at each send, since Admitted may have stored a new proof after request_ was set up.
  request_.proof = proof_;
  uint16_t size = BuildJoinLike(p, type, room, name, version, request_, token_);
  return SendRaw(&p, size);
}

bool Client::SendJoin(const std::string& room, const std::string& name,
                      uint8_t version) {
  return SendJoinLike(ng::kTypeJoin, room, name, version);
}

bool Client::SendPing(const std::string& room, const std::string& name,
                      uint8_t version) {
  return SendJoinLike(ng::kTypePing, room, name, version);
}

bool Client::SendPose(const void* payload, size_t size) {
  return SendPacket(ng::kTypePose, payload, size);
}

bool Client::SendPoseChunk(const void* payload, size_t size) {
  return SendPacket(ng::kTypePoseChunk, payload, size);
}

bool Client::SendList() {
#ifndef TARNWICK_NO_SEAL
  if (sealed_ && seal_.established()) {
    ng::PacketBuf p;
    // No body and no nonce: the session itself ties the reply to us, and ReadSealed fills in
    // list_.nonce when the Rooms arrive.
    return seal_.Seal(ng::kTypeList, nullptr, 0, p) && SendRaw(&p, ng::PacketSize(p));
  }
#endif
  // Before a session is open a List goes in clear, even from a sealed
  // client: it carries nothing secret, and its answer must carry our nonce.
  ng::ListRequest l;
  l.nonce = list_.nonce;
  // Zero on the first List. Once a Challenge has come, Receive has stored its cookie here and the
  // repeated List carries it.
  std::memcpy(l.cookie, list_.cookie, sizeof l.cookie);
  ng::PacketBuf p;
  ng::BuildPacket(p, ng::kTypeList, &l, sizeof l);
  return SendRaw(&p, ng::PacketSize(p));
}

bool Client::Leave() {
  // Read and sent before NewSession, which clears the id and the seal that the Leave depends on.
  // The state is cleared even if sending fails, so the client counts as gone either way. The
  // result tells whether the packet was handed to the socket, not whether it arrived.
  uint32_t credential = this->credential();
  bool sent = SendPacket(ng::kTypeLeave, &credential, sizeof credential);
  NewSession();  // the relay forgets us; a later Join gets a new id
  return sent;
}

void Client::PinRelayKey(const uint8_t key[32]) {
#ifndef TARNWICK_NO_SEAL
  seal_.PinRelayKey(key);
#else
  (void)key;
#endif
}

// Returns false when no key can be given, which is the fixed answer in a build with
// TARNWICK_NO_SEAL; there out is left as it was.
bool Client::RelayKey(uint8_t out[32]) const {
#ifndef TARNWICK_NO_SEAL
  return seal_.RelayKey(out);
#else
  (void)out;
  return false;
#endif
}

bool Client::established() const {
#ifndef TARNWICK_NO_SEAL
  return seal_.established();
#else
  return false;
#endif
}

// Drops the seal but, unlike NewSession, keeps the session id and the resume secret. With resume
// true the next handshake's Join presents them to get the old session back; with false it asks for
// a new one.
void Client::StartOver(bool resume) {
#ifndef TARNWICK_NO_SEAL
  seal_.Clear();
#endif
  resume_next_ = resume;
}

// Moves the session to a new local port without touching its id, keys or cookies. The new socket
// is opened and connected before it replaces the old one, so on failure the client goes on with
// the socket it had. The relay may then ask about the new address, which ReadSealed answers.
bool Client::Rebind(std::string& error) {
  Socket fresh;
  bool v6 = relay_.ss.ss_family == AF_INET6;
  Endpoint local;
  if (!ParseNumeric(!bind_ip_.empty() ? bind_ip_ : (v6 ? "::" : "0.0.0.0"), 0, local)) {
    error = "bad local address '" + bind_ip_ + "'";
    return false;
  }
  if (!fresh.Open(local, error) || !fresh.Connect(relay_, error)) return false;
  socket_ = std::move(fresh);
  return true;
}

void Client::Admitted(const Hello& h) {
  session_id_ = h.session_id;
  proof_ = h.proof;
  // A Hello without resume data leaves an earlier secret in place, so it can still be used later.
  if (h.resumable) {
    resumable_ = true;
    std::memcpy(resume_secret_, h.resume_secret, sizeof resume_secret_);
    instance_ = h.instance;
  }
  // A resume is asked for once. Being admitted settles it, whether or not the old id came back.
  resume_next_ = false;
}

// What a sealed session's relay sent: the handshake's Challenge and Accept,
// a reset, or a sealed datagram, read as what it carried. False: not one
// of these (the caller reads it as a packet in clear).
bool Client::ReadSealed(const uint8_t* data, size_t n, Message& m) {
#ifndef TARNWICK_NO_SEAL
  if (!sealed_ || n < sizeof(ng::PacketHeader) || ng::PacketCheck(data, static_cast<int>(n)) !=
                                                      ng::PacketVerdict::kAccepted) {
    return false;
  }
  ng::PacketHeader h;
  std::memcpy(&h, data, sizeof h);
  const uint8_t* payload = data + sizeof h;
  // Returns true although the datagram is of no use: it has been judged, and false would send it
  // to the reader for packets in clear.
  auto unasked = [&](const char* what) {
    m.kind = Message::kUnexpected;
    m.problem = what;
    return true;
  };
  switch (h.type) {
    case ng::kTypeChallenge: {
      // A Challenge of another size is the clear kind, the answer to a List sent before the
      // session opened, and Receive deals with it.
      if (h.payload_size != sizeof(ng::SealedChallenge)) return false;
      uint8_t offered[32];
      switch (seal_.OnChallenge(payload, h.payload_size, offered)) {
        case SealedSession::Challenged::kOk:
          m.kind = Message::kChallenge;
          // Reported as a Challenge to our own request, which makes Ask send at once; that second
          // Join is built from the handshake as OnChallenge left it.
          m.nonce = seal_.nonce();
          return true;
        case SealedSession::Challenged::kWrongKey: {
          uint8_t held[32];
          seal_.RelayKey(held);
          m.kind = Message::kWrongKey;
          m.problem = "the relay offered key " + ng::HexOf(offered, 32) + ", not " +
                      ng::HexOf(held, 32);
          return true;
        }
        case SealedSession::Challenged::kNotOurs:
          return unasked("Challenge for another handshake than ours");
      }
      return true;
    }
    case ng::kTypeAccept: {
      // One buffer per thread, shared by the clients running on it and overwritten by the next
      // Accept. ParseHello copies what it needs, so nothing may keep a pointer into it past this
      // call.
      static thread_local ng::PacketBuf hello;
      uint8_t reason = 0;
      switch (seal_.OnAccept(payload, h.payload_size, hello, reason)) {
        case SealedSession::Accepted::kAdmitted:
          m.kind = Message::kHello;
          if (!ParseHello(hello.payload, hello.h.payload_size, m.hello, m.problem)) {
            m.kind = Message::kMalformed;
            return true;
          }
          break;
        case SealedSession::Accepted::kRefused:
          m.kind = Message::kHello;
          // A refused handshake brings a reason and no Hello, so one is made up with session id 0.
          // Callers then see the same shape as for a refusal in clear.
          m.hello.session_id = 0;
          m.hello.refusal = reason;
          break;
        case SealedSession::Accepted::kNotOurs:
          return unasked("Accept that does not open with our handshake's keys");
      }
      // The Accept opened with this handshake's keys, so it answers our request. The nonce is
      // filled in from request_ to say so, where a Hello in clear has to prove it.
      m.hello.nonced = true;
      m.hello.nonce = request_.nonce;
      if (!m.hello.refused()) Admitted(m.hello);
      return true;
    }
    case ng::kTypeReset:
      if (!seal_.IsReset(payload, h.payload_size)) return unasked("Reset not for our session");
      // Reported and nothing more: the seal stays as it is here, and starting again is left to the
      // caller, for which StartOver exists.
      m.kind = Message::kReset;
      return true;
    case ng::kTypeSealed: {
      static thread_local ng::PacketBuf inner;
      uint64_t pn = 0;
      if (!seal_.Open(data, n, inner, pn)) return unasked("sealed datagram that does not open");
      const uint8_t* body = inner.payload;
      uint16_t size = inner.h.payload_size;
      switch (inner.h.type) {
        case ng::kTypeHello:
          m.kind = Message::kHello;
          if (!ParseHello(body, size, m.hello, m.problem)) {
            m.kind = Message::kMalformed;
            return true;
          }
          m.hello.nonce = request_.nonce;  // sealed: it can only be ours
          if (!m.hello.refused()) Admitted(m.hello);
          return true;
        case ng::kTypeRoster:
          m.kind = Message::kRoster;
          if (!ParseHello(body, size, m.hello, m.problem)) m.kind = Message::kMalformed;
          m.hello.nonced = true;
          m.hello.nonce = request_.nonce;
          return true;
        case ng::kTypeRooms:
          m.kind = Message::kRooms;
          if (!ParseRooms(body, size, m, m.problem)) m.kind = Message::kMalformed;
          m.nonce = list_.nonce;
          return true;
        case ng::kTypePose:
        case ng::kTypePoseChunk:
          m.kind = Message::kPose;
          m.pose.chunk = inner.h.type == ng::kTypePoseChunk;
          m.pose.payload.assign(body, body + size);
          if (size >= 4) std::memcpy(&m.pose.sender, body, 4);
          return true;
        case ng::kTypePathChallenge: {
          // The relay asks whether this address is ours: the answer goes
          // from this socket, sealed.
          ng::PacketBuf answer;
          // The relay's bytes are sent back unchanged. If sealing fails no answer goes out, and
          // the message is still kControl: there is nothing in it for the caller.
          if (seal_.Seal(ng::kTypePathResponse, body, size, answer)) {
            SendRaw(&answer, ng::PacketSize(answer));
          }
          m.kind = Message::kControl;
          return true;
        }
        default:
          return unasked("sealed packet of a type a relay does not send");
      }
    }
    default:
      return false;
  }
#else
  (void)data;
  (void)n;
  (void)m;
  return false;
#endif
}

Message Client::Receive(int timeout_ms) {
  Message m;
  Receive(timeout_ms, m);
  return m;
}

void Client::Receive(int timeout_ms, Message& out) {
  // Larger than any packet, so an oversized datagram is seen as such.
  static thread_local uint8_t buf[65536];
  Endpoint from;
  double age = 0;
  // Tried once before any wait, so a datagram already queued is returned at once, and a timeout of
  // 0 makes the call a plain poll.
  long n = socket_.Receive(buf, sizeof buf, from, &age);
  if (n < 0 && timeout_ms > 0) {
    // A wake-up may be only a refusal from a closed port: wait on.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // Worked out anew on each pass, so wake-ups that bring no datagram cannot stretch the wait
      // past the deadline. The cast drops fractions, so less than a millisecond left ends it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || socket_.Wait(static_cast<int>(left)) <= 0) break;
      n = socket_.Receive(buf, sizeof buf, from, &age);
      if (n >= 0) break;
    }
  }
  // Reset even when nothing came: a message left in this state is how a timeout is reported, and
  // it keeps a reused Message from showing the previous datagram again.
  out.Reset();
  if (n < 0) return;
  Message& m = out;
  auto unasked = [&](const char* what) {
    m.kind = Message::kUnexpected;
    m.problem = what;
  };
  if (!(from == relay_)) {  // the kernel filters; a second look costs nothing
    unasked("datagram from another address than the relay");
  } else if (ReadSealed(buf, static_cast<size_t>(n), m)) {
    // read as what it carried
  } else if (sealed_) {
    // A sealed session takes nothing in clear but the answers to a List
    // sent before it was open; and a refusal from a relay older than
    // sealed sessions is worth saying.
    ParseDatagram(buf, static_cast<size_t>(n), m);
    if (m.kind == Message::kRooms && m.rooms_nonced && m.nonce == list_.nonce) {
      // a List's answer
    } else if (m.kind == Message::kChallenge && m.nonce == list_.nonce) {
      std::memcpy(list_.cookie, m.cookie, sizeof list_.cookie);
    } else {
      // All four conditions are needed to name an older relay: a Hello, refusing, without a nonce,
      // over the version. Either way the datagram ends as unexpected and changes no session state.
      bool old = m.kind == Message::kHello && m.hello.refused() && !m.hello.nonced &&
                 m.hello.refusal == ng::kRefusedVersion;
      unasked(old ? "refusal from a relay older than sealed sessions"
                  : "datagram in clear, which a sealed session does not take");
    }
  } else {
    ParseDatagram(buf, static_cast<size_t>(n), m);
    // Only answers to our own requests count: a forger who never saw them
    // cannot know their nonces.
    switch (m.kind) {
      case Message::kHello:
        // Admitted runs just for a Hello that carries our nonce and is not a refusal, so a stray
        // or late one cannot change the session id or the proof.
        if (!m.hello.nonced || m.hello.nonce != request_.nonce) {
          unasked(m.hello.nonced ? "Hello with another nonce than ours"
                                 : "Hello without a nonce (a relay older than this client)");
        } else if (!m.hello.refused()) {
          Admitted(m.hello);
        }
        break;
      case Message::kRoster:
        if (!m.hello.nonced || m.hello.nonce != request_.nonce) {
          unasked("Roster with another nonce than ours");
        }
        break;
      case Message::kRooms:
        if (!m.rooms_nonced || m.nonce != list_.nonce) {
          unasked("Rooms reply that does not answer our List");
        }
        break;
      case Message::kChallenge:
        // One socket carries the answers to two kinds of request, and the nonce tells whose cookie
        // this is; NewSession keeps the two nonces different for that reason. The cookie is just
        // stored here. Sending again is up to Ask or whoever polls.
        if (m.nonce == request_.nonce) {
          std::memcpy(request_.cookie, m.cookie, sizeof request_.cookie);
        } else if (m.nonce == list_.nonce) {
          std::memcpy(list_.cookie, m.cookie, sizeof list_.cookie);
        } else {
          unasked("Challenge with another nonce than ours");
        }
        break;
      default:
        break;
    }
  }
  // Runs for unexpected and malformed datagrams too, so a caller can inspect them. For a sealed
  // session these are the bytes as received, still sealed.
  m.raw.assign(buf, buf + n);
  m.age = age;
}

// Sends, then waits for `want`; a Challenge for this request is answered
// by sending again at once (its cookie now goes with it), a few times at
// most, and silence by sending again after kJoinRetrySec, doubling.
template <typename Send>
Message Client::Ask(Send&& send, Message::Kind want, const uint64_t& nonce, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  double retry = ng::kJoinRetrySec;
  int challenges = 0;
  // A send that fails ends the call with an empty Message, which callers cannot tell from a
  // timeout.
  if (!send()) return Message{};
  auto next = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(retry));
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return Message{};
    auto until = std::min(deadline, next);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    // At least 1 ms: a remainder cut to 0 would make Receive a poll that returns at once, and the
    // loop would spin until the time was up. Messages other than the wanted one, poses included,
    // are dropped while this waits, though what Receive stored from them stays.
    Message m = Receive(static_cast<int>(std::max<long long>(left, 1)));
    if (m.kind == want) return m;
    if (m.kind == Message::kWrongKey) {
      // Not the relay it should be: an answer, and a final one.
      problem_ = m.problem;
      // Turned into a refused Hello so that AskHello hands it back as an answer. List wants Rooms
      // and so returns nullopt for it.
      m.kind = Message::kHello;
      m.hello.session_id = 0;
      m.hello.refusal = kRefusedRelayKey;
      return m;
    }
    // The count goes up just for Challenges with our nonce, since && stops before it otherwise.
    // Four are answered at once; a fifth waits for the retry timer, so a relay that keeps
    // challenging cannot drive a fast loop.
    bool again = m.kind == Message::kChallenge && m.nonce == nonce && ++challenges <= 4;
    if (m.kind == Message::kTimeout && Clock::now() >= next) {
      again = true;
      // With R for kJoinRetrySec, silence gives waits of R, 2R, 4R and so on, up to kKeepAliveSec.
      // A resend after a Challenge restarts the current wait without doubling it.
      retry = std::min(retry * 2, ng::kKeepAliveSec);
    }
    if (again) {
      if (!send()) return Message{};
      next = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(retry));
    }
  }
}

std::optional<Hello> Client::AskHello(uint8_t type, const std::string& room,
                                      const std::string& name, int timeout_ms) {
  // The nonce goes in by reference, and has to: on a sealed client the first send may begin a
  // handshake and replace request_.nonce, and a copy taken before would match no Challenge.
  Message m = Ask([&] { return SendJoinLike(type, room, name, kProtocolVersion); },
                  Message::kHello, request_.nonce, timeout_ms);
  // A refusal is a Hello too, so the caller gets a value and must look at refused(). nullopt means
  // that no answer came in time or a send failed.
  if (m.kind != Message::kHello) return std::nullopt;
  return m.hello;
}

std::optional<Hello> Client::Join(const std::string& room,
                                  const std::string& name, int timeout_ms) {
  return AskHello(ng::kTypeJoin, room, name, timeout_ms);
}

std::optional<Hello> Client::Ping(const std::string& room,
                                  const std::string& name, int timeout_ms) {
  return AskHello(ng::kTypePing, room, name, timeout_ms);
}

std::optional<std::vector<RoomInfo>> Client::List(int timeout_ms) {
  Message m = Ask([&] { return SendList(); }, Message::kRooms, list_.nonce, timeout_ms);
  // nullopt means no reply; an empty vector means that the relay answered and listed no rooms.
  if (m.kind != Message::kRooms) return std::nullopt;
  return m.rooms;
}

}  // namespace korvid::ghost_client
