// SPDX-License-Identifier: MIT
// Wire protocol shared by the relay and its clients: header, message types,
// payload records, constants and room-code rules. Every record is packed and
// little-endian; the layout is described for client writers in
// docs/protocol.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvid::native_ghost {

inline constexpr uint32_t kGhostMagic = 0x4E4B5A50;  // "PZKN" on the wire
inline constexpr uint8_t kGhostVersion = 4;
inline constexpr uint16_t kGhostDefaultPort = 40001;
inline constexpr uint32_t kGhostMaxRoomLen = 8;
inline constexpr uint32_t kGhostMaxRoster = 32;
inline constexpr uint32_t kGhostMaxNameLen = 16;
inline constexpr uint32_t kGhostMaxRooms = 16;
inline constexpr uint32_t kGhostMaxRoomMembers = 4;
inline constexpr const char* kGhostLobbyRoom = "LOBBY";
inline constexpr uint16_t kGhostMaxPayload = 3200;

enum PacketType : uint8_t {
  kTypeJoin = 1,
  kTypeHello = 2,
  kTypePose = 3,
  kTypePing = 4,
  kTypePong = 5,  // defined, never sent, ignored
  kTypeLeave = 6,
  kTypePoseChunk = 7,
  kTypeList = 8,
  kTypeRooms = 9,
  kTypeChallenge = 10,  // relay: show that you receive at your address
  kTypeSealed = 11,     // a datagram of a sealed session, either way
  kTypeAccept = 12,     // relay: a sealed handshake's answer (admitted or refused)
  kTypeReset = 13,      // relay: no session has your connection id
  // Only inside a sealed session: the relay asks a new address to show
  // that it is the session's, and the client answers.
  kTypePathChallenge = 14,
  kTypePathResponse = 15,
  // Relay: the room's roster changed (a member came, left, was renamed or
  // expired). A Hello's payload, with the trailer's nonce in clear; sent
  // only to clients that speak sealed sessions or resumable requests, which
  // know it, and never counted as an answer to a request.
  kTypeRoster = 16,
};

// The Join record's version that opens a sealed session (the records
// inside one are version kGhostVersion's).
inline constexpr uint8_t kSealedVersion = 5;

#pragma pack(push, 1)

struct PacketHeader {
  uint32_t magic;
  uint8_t type;
  uint16_t payload_size;
};

struct PacketBuf {
  PacketHeader h;
  uint8_t payload[kGhostMaxPayload];
};

struct JoinPayload {
  uint8_t version;
  uint8_t room_len;
  char room[kGhostMaxRoomLen];
  uint8_t name_len;
  char name[kGhostMaxNameLen];
};

struct RosterEntry {
  uint32_t session_id;
  uint8_t name_len;
  char name[kGhostMaxNameLen];
};

struct HelloPayload {
  uint32_t session_id;  // 0 means refused
  uint8_t version;
  uint8_t room_len;
  char room[kGhostMaxRoomLen];
  uint8_t roster_count;
  RosterEntry roster[kGhostMaxRoster];
};

struct RoomEntry {
  uint8_t room_len;
  char room[kGhostMaxRoomLen];
  uint8_t member_count;  // capped at 255
  uint8_t shown_members;
  uint8_t member_name_len[kGhostMaxRoomMembers];
  char member_names[kGhostMaxRoomMembers][kGhostMaxNameLen];
};

struct RoomsPayload {
  uint8_t version;
  uint8_t room_count;
  RoomEntry rooms[kGhostMaxRooms];
};

// Current clients' requests carry a nonce the relay echoes (so a client can
// drop whatever it did not ask for) and, on a relay that verifies senders,
// the cookie from the relay's Challenge (so the relay admits only addresses
// that receive, without keeping anything for those that do not).
inline constexpr size_t kCookieBytes = 16;

// After the Join record of a Join or Ping (payload 55 bytes, or 93 with a
// join token after it).
struct AdmissionTrailer {
  uint32_t proof;  // 0 until a Hello has given one
  uint64_t nonce;  // the client's, random, the same for a whole session
  uint8_t cookie[kCookieBytes];  // from the last Challenge; zero before one
};

// The payload of a List that wants the nonce back (and, from a relay that
// verifies senders, an answer at all).
struct ListRequest {
  uint64_t nonce;
  uint8_t cookie[kCookieBytes];
};

// The payload of a Challenge: the request's nonce and a cookie to send back
// in the same request.
struct ChallengePayload {
  uint64_t nonce;
  uint8_t cookie[kCookieBytes];
};

// After the Hello record, in a Hello or refusal that answers a request with
// the admission trailer.
struct HelloTrailer {
  uint32_t proof;  // 0 in a refusal
  uint64_t nonce;  // the request's
};

#pragma pack(pop)

inline constexpr uint16_t kJoinTokenBytes = 38;
// Join and Ping payload sizes by form. The proof field alone (31 bytes, 69
// with a token) is what clients of the release before nonces send.
inline constexpr uint16_t kProofFieldPayload = sizeof(JoinPayload) + sizeof(uint32_t);
inline constexpr uint16_t kRequestPayload = sizeof(JoinPayload) + sizeof(AdmissionTrailer);
inline constexpr uint16_t kRequestTokenPayload = kRequestPayload + kJoinTokenBytes;
// A request that wants to be resumable (a browser's, whose connection may
// drop): the trailer is followed by the resume block, then the token if any.
// Its Hello carries a resumption secret and the relay's instance after the
// nonce; a Join with the block filled in takes its session back.
inline constexpr size_t kResumeSecretBytes = 16;
#pragma pack(push, 1)
struct ResumeBlock {
  uint32_t session_id;  // the session to take back; 0: none, a fresh one
  uint8_t secret[kResumeSecretBytes];
};
#pragma pack(pop)
inline constexpr uint16_t kRequestResumePayload = kRequestPayload + sizeof(ResumeBlock);
inline constexpr uint16_t kRequestResumeTokenPayload = kRequestResumePayload + kJoinTokenBytes;

// Why a Hello refuses (session id 0). The reason sits where the first
// roster row would start: a refusal's roster is empty, so a client that
// does not know the byte never reads it, and older relays left it 0.
enum RefusalReason : uint8_t {
  kRefusedUnknown = 0,       // an older relay
  kRefusedVersion = 1,       // the Join's protocol version is not the relay's
  kRefusedFull = 2,          // every slot is taken
  kRefusedDraining = 3,      // the relay is shutting down or being replaced
  kRefusedTokenMissing = 4,  // the relay admits holders of a join token only
  kRefusedTokenInvalid = 5,  // malformed, an unknown key, or a bad signature
  kRefusedTokenExpired = 6,
  kRefusedTokenRoom = 7,     // the token does not allow the room asked for
  kRefusedBusy = 8,          // not sent since relays challenge newcomers; older relays did
};
inline constexpr size_t kRefusalReasonOffset = 15;  // in the Hello payload

// Words a player can be shown.
inline const char* RefusalText(uint8_t reason) {
  switch (reason) {
    case kRefusedVersion: return "relay speaks another protocol version";
    case kRefusedFull: return "relay full";
    case kRefusedDraining: return "relay shutting down";
    case kRefusedTokenMissing: return "join token required";
    case kRefusedTokenInvalid: return "join token not valid";
    case kRefusedTokenExpired: return "join token expired";
    case kRefusedTokenRoom: return "join token not for this room";
    case kRefusedBusy: return "relay busy, try again";
    default: return "refused";
  }
}

// Clients in other languages depend on these exact sizes and offsets.
static_assert(sizeof(PacketHeader) == 7);
static_assert(offsetof(PacketHeader, type) == 4);
static_assert(offsetof(PacketHeader, payload_size) == 5);
static_assert(sizeof(PacketBuf) == 3207);
static_assert(offsetof(PacketBuf, payload) == 7);
static_assert(sizeof(JoinPayload) == 27);
static_assert(offsetof(JoinPayload, room_len) == 1);
static_assert(offsetof(JoinPayload, room) == 2);
static_assert(offsetof(JoinPayload, name_len) == 10);
static_assert(offsetof(JoinPayload, name) == 11);
static_assert(sizeof(RosterEntry) == 21);
static_assert(offsetof(RosterEntry, name_len) == 4);
static_assert(offsetof(RosterEntry, name) == 5);
static_assert(sizeof(HelloPayload) == 687);
static_assert(offsetof(HelloPayload, version) == 4);
static_assert(offsetof(HelloPayload, room_len) == 5);
static_assert(offsetof(HelloPayload, room) == 6);
static_assert(offsetof(HelloPayload, roster_count) == 14);
static_assert(offsetof(HelloPayload, roster) == 15);
static_assert(kRefusalReasonOffset == offsetof(HelloPayload, roster));
static_assert(sizeof(RoomEntry) == 79);
static_assert(offsetof(RoomEntry, member_count) == 9);
static_assert(offsetof(RoomEntry, shown_members) == 10);
static_assert(offsetof(RoomEntry, member_name_len) == 11);
static_assert(offsetof(RoomEntry, member_names) == 15);
static_assert(sizeof(RoomsPayload) == 1266);
static_assert(offsetof(RoomsPayload, room_count) == 1);
static_assert(offsetof(RoomsPayload, rooms) == 2);
static_assert(sizeof(AdmissionTrailer) == 28);
static_assert(offsetof(AdmissionTrailer, nonce) == 4);
static_assert(offsetof(AdmissionTrailer, cookie) == 12);
static_assert(sizeof(ListRequest) == 24);
static_assert(sizeof(ChallengePayload) == 24);
static_assert(sizeof(HelloTrailer) == 12);
static_assert(kRequestPayload == 55 && kRequestTokenPayload == 93);
static_assert(sizeof(ResumeBlock) == 20);
static_assert(kRequestResumePayload == 75 && kRequestResumeTokenPayload == 113);
// A Challenge is never larger than what it answers.
static_assert(sizeof(ChallengePayload) <= sizeof(ListRequest));
static_assert(sizeof(ChallengePayload) <= kRequestPayload);

// The relay writes integers in host order and never converts.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the wire format is little-endian");

// Callers never pass more than kGhostMaxPayload bytes.
inline void BuildPacket(PacketBuf& p, uint8_t type, const void* payload,
                        uint16_t payload_size) {
  p.h.magic = kGhostMagic;
  p.h.type = type;
  p.h.payload_size = payload_size;
  if (payload_size > 0) std::memcpy(p.payload, payload, payload_size);
}

inline uint16_t PacketSize(const PacketBuf& p) {
  return static_cast<uint16_t>(sizeof(PacketHeader) + p.h.payload_size);
}

enum class PacketVerdict { kAccepted, kTooShort, kBadMagic, kBadPayloadSize };

// Acceptance rule for a received datagram of n bytes: a whole header, the
// magic, and a payload size that matches what arrived. The type is not
// looked at here.
inline PacketVerdict PacketCheck(const void* data, int n) {
  if (n < static_cast<int>(sizeof(PacketHeader))) return PacketVerdict::kTooShort;
  PacketHeader h;
  std::memcpy(&h, data, sizeof h);
  if (h.magic != kGhostMagic) return PacketVerdict::kBadMagic;
  if (h.payload_size > kGhostMaxPayload ||
      h.payload_size != n - static_cast<int>(sizeof(PacketHeader))) {
    return PacketVerdict::kBadPayloadSize;
  }
  return PacketVerdict::kAccepted;
}

inline bool PacketAcceptable(const void* data, int n) {
  return PacketCheck(data, n) == PacketVerdict::kAccepted;
}

// A Join or Ping payload, told apart by its size.
enum class RequestForm : uint8_t {
  kMalformed,   // shorter than the record: never answered
  kRecordOnly,  // the original protocol: the record (bytes after it unread)
  kProofField,  // the release before nonces: the proof field, a token at 31 (69 bytes)
  kTrailer,     // current clients: exactly 55 bytes, or 93 with a token (75 or 113 resumable)
  kSealed,      // inside a sealed session (its handshake, or a sealed Join or Ping)
};

struct Request {
  uint8_t type = 0;  // kTypeJoin or kTypePing
  RequestForm form = RequestForm::kMalformed;
  JoinPayload record{};
  uint32_t proof = 0;  // kProofField, kTrailer
  uint64_t nonce = 0;  // kTrailer
  uint8_t cookie[kCookieBytes] = {};  // kTrailer
  const uint8_t* token = nullptr;     // kJoinTokenBytes inside the packet, or none
  bool resumable = false;             // kTrailer with the resume block; kSealed
  ResumeBlock resume{};               // the session asked back, if any
  bool nonced() const { return form == RequestForm::kTrailer || form == RequestForm::kSealed; }
};

inline Request ReadRequest(const PacketBuf& p) {
  Request r;
  r.type = p.h.type;
  uint16_t n = p.h.payload_size;
  if (n < sizeof(JoinPayload)) return r;
  std::memcpy(&r.record, p.payload, sizeof r.record);
  if (n == kRequestPayload || n == kRequestTokenPayload || n == kRequestResumePayload ||
      n == kRequestResumeTokenPayload) {
    r.form = RequestForm::kTrailer;
    AdmissionTrailer t;
    std::memcpy(&t, p.payload + sizeof(JoinPayload), sizeof t);
    r.proof = t.proof;
    r.nonce = t.nonce;
    std::memcpy(r.cookie, t.cookie, sizeof r.cookie);
    uint16_t token_at = kRequestPayload;
    if (n == kRequestResumePayload || n == kRequestResumeTokenPayload) {
      r.resumable = true;
      std::memcpy(&r.resume, p.payload + kRequestPayload, sizeof r.resume);
      token_at = kRequestResumePayload;
    }
    if (n == kRequestTokenPayload || n == kRequestResumeTokenPayload) r.token = p.payload + token_at;
  } else if (n >= kProofFieldPayload) {
    r.form = RequestForm::kProofField;
    std::memcpy(&r.proof, p.payload + sizeof(JoinPayload), sizeof r.proof);
    if (n >= kProofFieldPayload + kJoinTokenBytes) r.token = p.payload + kProofFieldPayload;
  } else {
    r.form = RequestForm::kRecordOnly;
  }
  return r;
}

// A List with the nonce (and cookie) is exactly 24 bytes of payload; any
// other List is the original one, whose payload is not read.
inline bool ReadListRequest(const PacketBuf& p, ListRequest& out) {
  if (p.h.payload_size != sizeof(ListRequest)) return false;
  std::memcpy(&out, p.payload, sizeof out);
  return true;
}

inline bool RoomCharOk(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

inline void RoomClear(char* room, uint8_t& len) {
  len = 0;
  std::memset(room, 0, kGhostMaxRoomLen);
}

// Normalising copy for text typed by a person: uppercases a-z, keeps A-Z and
// 0-9, skips everything else, stops at 8 kept characters.
inline void RoomSet(char* room, uint8_t& len, const char* s) {
  RoomClear(room, len);
  if (s == nullptr) return;
  for (; *s != '\0' && len < kGhostMaxRoomLen; ++s) {
    char c = *s;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (RoomCharOk(c)) room[len++] = c;
  }
}

// Strict check for a code received from a client: lowercase is invalid.
inline bool RoomValid(const char* room, uint8_t len) {
  if (len == 0 || len > kGhostMaxRoomLen) return false;
  for (uint8_t i = 0; i < len; ++i) {
    if (!RoomCharOk(room[i])) return false;
  }
  return true;
}

inline bool RoomEquals(const char* a, uint8_t a_len, const char* b,
                       uint8_t b_len) {
  return a_len == b_len && (a_len == 0 || std::memcmp(a, b, a_len) == 0);
}

}  // namespace korvid::native_ghost
