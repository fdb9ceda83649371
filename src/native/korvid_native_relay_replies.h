// SPDX-License-Identifier: MIT
// The relay's replies, built from the table: Hello (and its refusal form),
// Rooms and Challenge. Pure functions of what they are given; who may be
// sent what is the egress gate's business.
#pragma once

#include <cstdint>

#include "korvid_native_ghost_proto.h"
#include "korvid_native_ghost_table.h"

namespace korvid::native_ghost {

// What a Hello says besides the record, by the request's form: nothing for
// the original protocol; the proof for the release before nonces (unless
// it echoed its session id, as older clients did); the proof, the nonce,
// the resumption secret, the relay's instance and its clock for current
// clients.
struct HelloExtras {
  const uint8_t* resume_secret = nullptr;  // kResumeSecretBytes, or none
  uint64_t instance = 0;
  // The relay's clock when it answered, in microseconds: with the round
  // trip, a client's estimate of the offset to it, so poses can be stamped
  // on one clock the whole room shares.
  uint64_t relay_time_us = 0;
};

// The receiver's id and room and the room's other members (at most 32, in
// the order the room keeps them). The proof goes nowhere but to the
// client's own address.
void BuildHello(ClientTable& table, const ClientTable::Client& me, const Request& r,
                const HelloExtras& extras, PacketBuf& out);

// A pushed roster: the Hello record `me` would get now, then (outside a
// sealed session, whose keys prove it) the trailer with its nonce.
void BuildRoster(ClientTable& table, const ClientTable::Client& me, PacketBuf& out);

// Session id 0, the version and the reason, every other byte 0, and the
// request's nonce when it sent one.
void BuildRefusal(PacketBuf& out, RefusalReason why, const Request& r);

// Rooms in use, in the order they got their first member, at most 16.
void BuildRoomList(const ClientTable& table, PacketBuf& out);

void BuildChallenge(PacketBuf& out, uint64_t nonce, const uint8_t* cookie);

}  // namespace korvid::native_ghost
