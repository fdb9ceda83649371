/* SPDX-License-Identifier: MIT OR GPL-2.0-only */
/* The maps the in-kernel fan-out program shares with the relay: the
 * relay's client table as the kernel sees it. Written by the relay at every
 * admission, room move, refusal, leave and expiry, and as the host's
 * addresses come and go; read by the program for each pose, which writes
 * back only when it last sent a member's pose up, the ways back it learns,
 * and its own counters. Plain C, for the BPF program and the relay alike. */
#ifndef KORVID_NATIVE_KERNEL_FANOUT_MAPS_H
#define KORVID_NATIVE_KERNEL_FANOUT_MAPS_H

#include <linux/types.h>

/* The few protocol facts the program needs (checked against the relay's
 * own by static_assert where the relay includes this). */
#define FANOUT_MAGIC 0x4E4B5A50u /* little-endian on the wire */
#define FANOUT_TYPE_HELLO 2
#define FANOUT_TYPE_POSE 3
#define FANOUT_TYPE_POSE_CHUNK 7
#define FANOUT_HEADER_BYTES 7 /* magic, type, payload size */
#define FANOUT_MAX_PAYLOAD 3200

/* Bigger rooms go to the relay: the program's loop has a fixed bound. */
#define FANOUT_MAX_ROOM 64
/* One pose a second from each member goes up to the relay instead of being
 * copied: the relay then sees the member as the host's firewall lets it
 * (a member whose datagrams the INPUT chain drops is never seen, and is
 * forgotten), and copies that pose itself. */
#define FANOUT_SAMPLE_NS 1000000000ull
/* A receiver gets copies from the program only while the relay's own
 * datagrams to it have been seen leaving the host (past the OUTPUT chain)
 * within this long; otherwise the relay copies the pose, and the host's
 * rules apply to each copy. Keep-alive Hellos and the sampled poses renew
 * it every second or two. */
#define FANOUT_CLEAR_NS 3000000000ull
/* How many of the host's addresses the program knows. */
#define FANOUT_MAX_LOCAL 256
/* A room value's count when the room has more members than that. */
#define FANOUT_ROOM_TOO_BIG (FANOUT_MAX_ROOM + 1)

/* An IPv4 address as ::ffff:a.b.c.d with family 4, so one key serves both
 * families; the port in network order. */
struct fanout_endpoint {
  __u8 addr[16];
  __u16 port;
  __u16 family; /* 4 or 6 */
};

/* Member flags. */
#define FANOUT_SEND 1u        /* its poses may be copied in the kernel */
#define FANOUT_RECV 2u        /* it may be sent copies */
#define FANOUT_CHECK_PROOF 4u /* bytes 0-3 of its poses must hold `proof` */

/* fanout_local: the host's unicast addresses the relay serves (as
 * endpoints' addr fields are), when it is not bound to one; a pose to any
 * other destination (another host's, broadcast, multicast) goes up. */
struct fanout_addr {
  __u8 addr[16];
};

/* fanout_members: endpoint -> member. */
struct fanout_member {
  __u64 up_ns;        /* CLOCK_MONOTONIC: its last pose sent up; written by the program */
  __u64 room;         /* the room's key (its code, zero-padded); 0: none */
  __u32 slot;         /* index into fanout_slots */
  __u32 session_id;   /* stamped into payload bytes 0-3, as on the wire */
  __u32 proof;
  __u32 flags;
};

/* fanout_slots: slot -> where to send, and whether to. */
struct fanout_slot {
  struct fanout_endpoint ep;
  __u32 flags; /* FANOUT_RECV, or 0 for a free slot */
};

/* fanout_paths, written by the program alone: slot -> when the relay's own
 * datagram to the member last left the host, and the interface and link
 * addresses it left by, for copies where the route lookup will not answer
 * (it answers only on interfaces that forward). Valid only for the endpoint
 * it was seen for. */
struct fanout_path {
  struct fanout_endpoint ep;
  __u32 ifindex;
  __u8 macs[12]; /* the next hop's, then ours: an Ethernet header's first 12 bytes */
  __u64 out_ns;  /* CLOCK_MONOTONIC */
};

/* fanout_rooms: room key -> its datagram members in table order. */
#define FANOUT_ROOM_OTHERS 1u /* members on another transport: the relay copies to those */
struct fanout_room {
  __u32 count; /* FANOUT_ROOM_TOO_BIG: the relay copies this room's poses */
  __u32 flags;
  __u32 slots[FANOUT_MAX_ROOM];
};
/* A pose the program has copied to the room's datagram members, sent up
 * so the relay copies it to the others: its type with this bit set. */
#define FANOUT_TYPE_COPIED 0x80

/* fanout_config, one entry. The program copies nothing once the relay has
 * not renewed alive_until_ns: a killed relay's program must not keep a
 * room going. */
struct fanout_config {
  __u64 alive_until_ns;
  __u16 port;       /* the relay's, network order */
  __u16 bound;      /* 4 or 6: the relay listens on `addr` alone; 0: on all */
  __u32 pad;
  __u8 addr[16];    /* with bound 4, the IPv4 address in bytes 12-15 */
};

/* fanout_stats, per CPU: what the program did, added into the relay's
 * own counters. */
enum fanout_stat {
  FANOUT_STAT_POSE = 0,    /* poses copied in the kernel */
  FANOUT_STAT_CHUNK,       /* pose chunks copied in the kernel */
  FANOUT_STAT_COPIES,      /* copies handed to an interface */
  FANOUT_STAT_COPY_BYTES,  /* their datagram bytes (after the UDP header) */
  FANOUT_STAT_COPY_FAILED, /* copies an interface refused */
  FANOUT_STAT_PASSED_UP,   /* relay-port datagrams left to the relay */
  FANOUT_STAT_SAMPLED,     /* members' poses sent up once a second (among those) */
  FANOUT_STAT_UNCLEARED,   /* poses left to the relay for a receiver not seen lately */
  FANOUT_STAT_COUNT
};

#endif
