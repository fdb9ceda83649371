// SPDX-License-Identifier: MIT OR GPL-2.0-only
/* In-kernel fan-out, at TC ingress of the relay's interfaces: a pose from
 * a member the maps allow, sent to an address of this host the relay
 * serves, is copied to the other members of its room here, and never wakes
 * the relay. Everything else, and every case this program is not sure of,
 * goes up to the relay untouched, so the relay behaves the same with or
 * without it.
 *
 * TC runs before the host's firewall, so the program keeps to it the way
 * it can: each member's pose goes up to the relay once a second (through
 * the INPUT chain: a member it drops is never seen and is forgotten), and
 * a receiver is sent copies only while the relay's own datagrams to it are
 * seen leaving (past the OUTPUT chain).
 *
 * Dual-licensed, so that the kernel offers the GPL-only helpers it calls
 * (bpf_fib_lookup). */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/pkt_cls.h>
#include <linux/udp.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "korvid_native_kernel_fanout_maps.h"

#define AF_INET 2
#define AF_INET6 10
#define COPY_TTL 64 /* what the relay's own sends carry */

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 64); /* the relay sets its client cap */
  __type(key, struct fanout_endpoint);
  __type(value, struct fanout_member);
} fanout_members SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 64);
  __type(key, __u32);
  __type(value, struct fanout_slot);
} fanout_slots SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 64);
  __type(key, __u64);
  __type(value, struct fanout_room);
} fanout_rooms SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 64);
  __type(key, __u32);
  __type(value, struct fanout_path);
} fanout_paths SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct fanout_config);
} fanout_config SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, FANOUT_MAX_LOCAL);
  __type(key, struct fanout_addr);
  __type(value, __u8);
} fanout_local SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, FANOUT_STAT_COUNT);
  __type(key, __u32);
  __type(value, __u64);
} fanout_stats SEC(".maps");

/* Where each copy goes, worked out for the whole room before the first
 * copy leaves, so a failed lookup can still hand the pose to the relay. */
struct hop {
  __u32 ifindex;
  __u32 slot;
  __u8 macs[12]; /* destination, then source */
};
/* The walk's running state lives here, in a map value, not on the stack:
 * the verifier does not follow a map value's contents, so the loop bodies
 * converge instead of being checked once per possible count. */
struct plan {
  struct hop hops[FANOUT_MAX_ROOM];
  __u32 hops_used, sent, failed, refused, uncleared;
  __u32 no_forwarding; /* the route lookup declined once: skip it for the rest */
  __u16 cur_port, pad;
  __u8 cur_dst[16]; /* the destination the packet holds now */
};
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct plan);
} fanout_plan SEC(".maps");

static __always_inline void count(__u32 stat, __u64 n) {
  __u64 *v = bpf_map_lookup_elem(&fanout_stats, &stat);
  if (v) *v += n;
}

static __always_inline int pass_up(void) {
  count(FANOUT_STAT_PASSED_UP, 1);
  return TC_ACT_OK;
}

/* Offsets that differ between the families. */
struct layout {
  __u32 l4;     /* UDP header */
  __u32 saddr;  /* source address */
  __u32 daddr;  /* destination address */
  __u16 family; /* 4 or 6 */
};

#define L4_FLAGS BPF_F_MARK_MANGLED_0
#define IP4_CSUM (ETH_HLEN + __builtin_offsetof(struct iphdr, check))

/* One pose's walk over its room, shared by the two loops (bpf_loop
 * callbacks, so the verifier checks each body as a loop, not once per
 * member); only what stays fixed is here. */
struct walk {
  struct __sk_buff *skb;
  struct fanout_room *room;
  struct plan *plan;
  __u64 now;
  __u32 self_slot, tot_len, csum, l4, daddr;
  __u16 family, relay_port;
  __u8 relay_addr[16];
};

static __always_inline int same_endpoint(const struct fanout_endpoint *a,
                                         const struct fanout_endpoint *b) {
  const __u32 *x = (const __u32 *)a, *y = (const __u32 *)b;
  return x[0] == y[0] && x[1] == y[1] && x[2] == y[2] && x[3] == y[3] && x[4] == y[4];
}

static long plan_hop(__u64 i, void *ctx) {
  struct walk *w = ctx;
  struct plan *p = w->plan;
  if (i >= FANOUT_MAX_ROOM || p->hops_used >= FANOUT_MAX_ROOM) return 1;
  __u32 s = w->room->slots[i];
  if (s == w->self_slot) return 0;
  struct fanout_slot *to = bpf_map_lookup_elem(&fanout_slots, &s);
  if (!to) goto refuse;
  if (!(to->flags & FANOUT_RECV)) return 0;
  if (to->ep.family != w->family) goto refuse;
  /* Only to a receiver the host's OUTPUT rules let the relay reach. */
  struct fanout_path *back = bpf_map_lookup_elem(&fanout_paths, &s);
  if (!back || !same_endpoint(&back->ep, &to->ep) || back->out_ns + FANOUT_CLEAR_NS < w->now) {
    p->uncleared = 1;
    goto refuse;
  }
  struct bpf_fib_lookup fib = {};
  fib.l4_protocol = IPPROTO_UDP;
  fib.sport = w->relay_port;
  fib.dport = to->ep.port;
  fib.tot_len = (__u16)w->tot_len;
  fib.ifindex = w->skb->ingress_ifindex;
  if (w->family == 4) {
    fib.family = AF_INET;
    __builtin_memcpy(&fib.ipv4_src, w->relay_addr, 4);
    __builtin_memcpy(&fib.ipv4_dst, &to->ep.addr[12], 4);
  } else {
    fib.family = AF_INET6;
    __builtin_memcpy(fib.ipv6_src, w->relay_addr, 16);
    __builtin_memcpy(fib.ipv6_dst, to->ep.addr, 16);
  }
  /* An egress lookup out of the interface the pose came in by (the helper
   * needs one; a receiver routed elsewhere sends the pose up). On a host
   * that does not forward, the helper declines, and the copy goes the way
   * the relay's last Hello to the receiver went. */
  struct hop *h = &p->hops[p->hops_used & (FANOUT_MAX_ROOM - 1)];
  long rc = p->no_forwarding ? BPF_FIB_LKUP_RET_FWD_DISABLED
                             : bpf_fib_lookup(w->skb, &fib, sizeof fib, BPF_FIB_LOOKUP_OUTPUT);
  if (rc == BPF_FIB_LKUP_RET_FWD_DISABLED) p->no_forwarding = 1;
  if (rc == BPF_FIB_LKUP_RET_SUCCESS) {
    h->ifindex = fib.ifindex;
    __builtin_memcpy(h->macs, fib.dmac, 6);
    __builtin_memcpy(h->macs + 6, fib.smac, 6);
  } else if (rc == BPF_FIB_LKUP_RET_FWD_DISABLED) {
    if (back->ifindex == 0) goto refuse;
    h->ifindex = back->ifindex;
    __builtin_memcpy(h->macs, back->macs, 12);
  } else {
    goto refuse;
  }
  h->slot = s;
  p->hops_used++;
  return 0;
refuse:
  p->refused = 1;
  return 1;
}

static long send_copy(__u64 i, void *ctx) {
  struct walk *w = ctx;
  struct __sk_buff *skb = w->skb;
  struct plan *p = w->plan;
  if (i >= FANOUT_MAX_ROOM) return 1;
  struct hop *h = &p->hops[i];
  __u32 s = h->slot;
  struct fanout_slot *to = bpf_map_lookup_elem(&fanout_slots, &s);
  if (!to) {
    p->failed++;
    return 0;
  }
  __u16 port = to->ep.port;
  bpf_l4_csum_replace(skb, w->csum, p->cur_port, port, L4_FLAGS | 2);
  bpf_skb_store_bytes(skb, w->l4 + __builtin_offsetof(struct udphdr, dest), &port, 2, 0);
  p->cur_port = port;
  if (w->family == 4) {
    __u32 old_dst, new_dst;
    __builtin_memcpy(&old_dst, p->cur_dst, 4);
    __builtin_memcpy(&new_dst, &to->ep.addr[12], 4);
    bpf_l3_csum_replace(skb, IP4_CSUM, old_dst, new_dst, 4);
    bpf_l4_csum_replace(skb, w->csum, old_dst, new_dst, L4_FLAGS | BPF_F_PSEUDO_HDR | 4);
    bpf_skb_store_bytes(skb, w->daddr, &new_dst, 4, 0);
    __builtin_memcpy(p->cur_dst, &new_dst, 4);
  } else {
    __s64 d = bpf_csum_diff((__be32 *)p->cur_dst, 16, (__be32 *)to->ep.addr, 16, 0);
    bpf_l4_csum_replace(skb, w->csum, 0, d, L4_FLAGS | BPF_F_PSEUDO_HDR);
    bpf_skb_store_bytes(skb, w->daddr, to->ep.addr, 16, 0);
    __builtin_memcpy(p->cur_dst, to->ep.addr, 16);
  }
  bpf_skb_store_bytes(skb, 0, h->macs, 12, 0);
  if (bpf_clone_redirect(skb, h->ifindex, 0) == 0) {
    p->sent++;
  } else {
    p->failed++;
  }
  return 0;
}

/* One UDP datagram with no IP options, fragments or extension headers, whose
 * lengths agree: where its parts are, and the endpoint on `peer_side`
 * (its source for what arrives, its destination for what leaves). What
 * leaves may be several datagrams to one destination, joined for
 * segmentation offload: `whole` 0 takes those, without the length checks. */
static __always_inline int parse(struct __sk_buff *skb, int source_side, struct layout *at,
                                 struct fanout_endpoint *peer, struct udphdr *udp,
                                 __u32 *ip_payload, int whole) {
  /* Datagrams merged by receive offload are not one datagram. */
  if (whole && skb->gso_segs > 1) return 0;
  if (skb->protocol == bpf_htons(ETH_P_IP)) {
    struct iphdr ip;
    if (bpf_skb_load_bytes(skb, ETH_HLEN, &ip, sizeof ip)) return 0;
    if (ip.version != 4 || ip.ihl != 5 || ip.protocol != IPPROTO_UDP) return 0;
    if (ip.frag_off & bpf_htons(0x3fff)) return 0;
    if (whole && bpf_ntohs(ip.tot_len) != skb->len - ETH_HLEN) return 0;
    *ip_payload = skb->len - ETH_HLEN - sizeof ip;
    at->l4 = ETH_HLEN + sizeof ip;
    at->saddr = ETH_HLEN + __builtin_offsetof(struct iphdr, saddr);
    at->daddr = ETH_HLEN + __builtin_offsetof(struct iphdr, daddr);
    at->family = 4;
    peer->addr[10] = 0xff;
    peer->addr[11] = 0xff;
    __builtin_memcpy(&peer->addr[12], source_side ? &ip.saddr : &ip.daddr, 4);
  } else if (skb->protocol == bpf_htons(ETH_P_IPV6)) {
    struct ipv6hdr ip6;
    if (bpf_skb_load_bytes(skb, ETH_HLEN, &ip6, sizeof ip6)) return 0;
    if (ip6.version != 6 || ip6.nexthdr != IPPROTO_UDP) return 0;
    if (whole && bpf_ntohs(ip6.payload_len) != skb->len - ETH_HLEN - sizeof ip6) return 0;
    *ip_payload = skb->len - ETH_HLEN - sizeof ip6;
    at->l4 = ETH_HLEN + sizeof ip6;
    at->saddr = ETH_HLEN + __builtin_offsetof(struct ipv6hdr, saddr);
    at->daddr = ETH_HLEN + __builtin_offsetof(struct ipv6hdr, daddr);
    at->family = 6;
    __builtin_memcpy(peer->addr, source_side ? &ip6.saddr : &ip6.daddr, 16);
  } else {
    return 0;
  }
  if (bpf_skb_load_bytes(skb, at->l4, udp, sizeof *udp)) return 0;
  peer->port = source_side ? udp->source : udp->dest;
  peer->family = at->family;
  return 1;
}

/* At egress: the relay's own datagram to a member got past the host's
 * OUTPUT rules, and went out by the route and neighbour the kernel chose
 * for it, which is the way back for copies where the route lookup declines
 * (a host that does not forward). Hellos answer every keep-alive Ping, and
 * the relay copies each member's pose once a second, so both stay fresh. */
SEC("tc")
int tarnwick_fanout_learn(struct __sk_buff *skb) {
  /* Only what this host sends itself: not the copies made at ingress. */
  if (skb->ingress_ifindex != 0) return TC_ACT_OK;
  __u32 zero = 0;
  struct fanout_config *cfg = bpf_map_lookup_elem(&fanout_config, &zero);
  if (!cfg || bpf_ktime_get_ns() > cfg->alive_until_ns) return TC_ACT_OK;
  struct layout at = {};
  struct fanout_endpoint to = {};
  struct udphdr udp;
  __u32 ip_payload;
  if (!parse(skb, 0, &at, &to, &udp, &ip_payload, 0)) return TC_ACT_OK;
  if (udp.source != cfg->port) return TC_ACT_OK;
  struct fanout_member *m = bpf_map_lookup_elem(&fanout_members, &to);
  if (!m) return TC_ACT_OK;
  __u32 slot = m->slot;
  struct fanout_path *back = bpf_map_lookup_elem(&fanout_paths, &slot);
  __u32 macs[3];
  if (!back || bpf_skb_load_bytes(skb, 0, macs, sizeof macs)) return TC_ACT_OK;
  const __u32 *had = (const __u32 *)back->macs;
  __u64 now = bpf_ktime_get_ns();
  if (back->ifindex == skb->ifindex && same_endpoint(&back->ep, &to) && had[0] == macs[0] &&
      had[1] == macs[1] && had[2] == macs[2] && back->out_ns + FANOUT_CLEAR_NS / 4 > now) {
    return TC_ACT_OK; /* fresh and unchanged: no write to a line other CPUs read */
  }
  back->ep = to;
  back->ifindex = skb->ifindex;
  __builtin_memcpy(back->macs, macs, sizeof macs);
  back->out_ns = now;
  return TC_ACT_OK;
}

/* At ingress: a member's pose, copied to its room. */
SEC("tc")
int tarnwick_fanout(struct __sk_buff *skb) {
  __u32 zero = 0;
  struct fanout_config *cfg = bpf_map_lookup_elem(&fanout_config, &zero);
  if (!cfg) return TC_ACT_OK;
  __u64 now = bpf_ktime_get_ns();
  if (now > cfg->alive_until_ns) return TC_ACT_OK;

  struct layout at = {};
  struct fanout_endpoint from = {};
  struct udphdr udp;
  __u32 ip_payload;
  if (!parse(skb, 1, &at, &from, &udp, &ip_payload, 1)) return TC_ACT_OK;
  if (udp.dest != cfg->port) return TC_ACT_OK;
  if (bpf_ntohs(udp.len) != ip_payload) return pass_up();
  /* IPv6 requires the UDP checksum; leave a zero one to the kernel. */
  if (at.family == 6 && udp.check == 0) return pass_up();

  struct fanout_member *me = bpf_map_lookup_elem(&fanout_members, &from);

  /* The relay's acceptance rule, for poses that carry at least the four
   * bytes the stamp overwrites. */
  __u32 app = at.l4 + sizeof udp;
  __u32 app_len = ip_payload - sizeof udp;
  __u8 head[FANOUT_HEADER_BYTES + 4]; /* the header and payload bytes 0-3 */
  if (app_len < sizeof head) return pass_up();
  if (bpf_skb_load_bytes(skb, app, head, sizeof head)) return pass_up();
  __u32 magic = head[0] | (head[1] << 8) | (head[2] << 16) | ((__u32)head[3] << 24);
  __u8 type = head[4];
  __u32 payload_size = head[5] | (head[6] << 8);
  __u32 first;
  __builtin_memcpy(&first, &head[FANOUT_HEADER_BYTES], 4);
  if (magic != FANOUT_MAGIC) return pass_up();
  if (type != FANOUT_TYPE_POSE && type != FANOUT_TYPE_POSE_CHUNK) return pass_up();
  if (payload_size > FANOUT_MAX_PAYLOAD || payload_size != app_len - FANOUT_HEADER_BYTES) {
    return pass_up();
  }

  if (!me || !(me->flags & FANOUT_SEND)) return pass_up();
  if ((me->flags & FANOUT_CHECK_PROOF) && first != me->proof) return pass_up();
  /* A pose for an address of this host the relay serves: not another
   * host's (routed through this one), nor broadcast or multicast. */
  struct fanout_addr dst = {};
  if (at.family == 4) {
    dst.addr[10] = 0xff;
    dst.addr[11] = 0xff;
    if (bpf_skb_load_bytes(skb, at.daddr, &dst.addr[12], 4)) return pass_up();
  } else if (bpf_skb_load_bytes(skb, at.daddr, dst.addr, 16)) {
    return pass_up();
  }
  if (!cfg->bound && !bpf_map_lookup_elem(&fanout_local, &dst)) return pass_up();
  /* Once a second the relay sees the member's pose itself, as the
   * host's INPUT rules let it. */
  if (me->up_ns + FANOUT_SAMPLE_NS <= now) {
    me->up_ns = now;
    count(FANOUT_STAT_SAMPLED, 1);
    return pass_up();
  }
  __u64 room_key = me->room;
  struct fanout_room *room = bpf_map_lookup_elem(&fanout_rooms, &room_key);
  if (!room) return pass_up();
  __u32 members = room->count;
  if (members > FANOUT_MAX_ROOM) return pass_up();

  struct walk w = {};
  w.skb = skb;
  w.room = room;
  w.self_slot = me->slot;
  w.family = at.family;
  w.now = now;
  w.relay_port = cfg->port;
  w.tot_len = skb->len - ETH_HLEN;
  struct plan *plan = bpf_map_lookup_elem(&fanout_plan, &zero);
  if (!plan) return pass_up();
  w.plan = plan;
  plan->hops_used = plan->sent = plan->failed = plan->refused = plan->no_forwarding = 0;
  plan->uncleared = 0;
  if (at.family == 4 ? bpf_skb_load_bytes(skb, at.daddr, w.relay_addr, 4)
                     : bpf_skb_load_bytes(skb, at.daddr, w.relay_addr, 16)) {
    return pass_up();
  }
  /* A relay bound to one address never sees what is sent to another. */
  if (cfg->bound) {
    if (cfg->bound != at.family) return pass_up();
    const __u32 *want = (const __u32 *)cfg->addr, *got = (const __u32 *)w.relay_addr;
    if (at.family == 4 ? want[3] != got[0]
                       : (want[0] != got[0] || want[1] != got[1] || want[2] != got[2] ||
                          want[3] != got[3])) {
      return pass_up();
    }
  }

  /* First the route to every receiver; nothing is sent unless all have
   * one. */
  bpf_loop(members, plan_hop, &w, 0);
  if (plan->uncleared) count(FANOUT_STAT_UNCLEARED, 1);
  if (plan->refused) return pass_up();

  /* A room with members on another transport (WebSocket): the pose goes up
   * too, marked as copied already, and the relay copies it to those. The
   * mark is set on the one clone sent up, then taken off again. */
  if (room->flags & FANOUT_ROOM_OTHERS) {
    __u32 csum_at = at.l4 + __builtin_offsetof(struct udphdr, check);
    __u32 word_at = app + 4; /* the type and the payload size's low byte */
    __u16 plain, marked;
    if (bpf_skb_load_bytes(skb, word_at, &plain, 2)) return pass_up();
    marked = plain;
    ((__u8 *)&marked)[0] |= FANOUT_TYPE_COPIED;
    bpf_l4_csum_replace(skb, csum_at, plain, marked, L4_FLAGS | 2);
    bpf_skb_store_bytes(skb, word_at, &marked, 2, 0);
    int up = bpf_clone_redirect(skb, skb->ifindex, BPF_F_INGRESS);
    bpf_l4_csum_replace(skb, csum_at, marked, plain, L4_FLAGS | 2);
    bpf_skb_store_bytes(skb, word_at, &plain, 2, 0);
    if (up != 0) return pass_up(); /* the relay copies it to everyone */
  }

  /* What every copy shares: the sender's id in payload bytes 0-3, the
   * relay as the source, a fresh TTL. Checksums are patched, not summed
   * again: bpf_l4_csum_replace knows when the device is still to fill the
   * checksum in, and leaves an IPv4 "no checksum" at zero. Patching keeps
   * a received packet's whole-packet sum right too: every change to the
   * headers or payload is balanced by its checksum field. */
  w.csum = at.l4 + __builtin_offsetof(struct udphdr, check);
  w.l4 = at.l4;
  w.daddr = at.daddr;
  plan->cur_port = udp.dest;
  __u32 stamp = me->session_id;
  if (stamp != first) {
    /* The stamp starts at an odd offset from the UDP header, so its diff
     * is taken over the aligned 16-bit words around it. */
    __u8 was[8] = {}, is[8] = {};
    __builtin_memcpy(&was[1], &first, 4);
    __builtin_memcpy(&is[1], &stamp, 4);
    __s64 d = bpf_csum_diff((__be32 *)was, 8, (__be32 *)is, 8, 0);
    bpf_l4_csum_replace(skb, w.csum, 0, d, L4_FLAGS);
    bpf_skb_store_bytes(skb, app + FANOUT_HEADER_BYTES, &stamp, 4, 0);
  }
  __u16 relay_port = cfg->port;
  bpf_l4_csum_replace(skb, w.csum, udp.source, relay_port, L4_FLAGS | 2);
  bpf_skb_store_bytes(skb, at.l4 + __builtin_offsetof(struct udphdr, source), &relay_port, 2, 0);
  if (at.family == 4) {
    __u32 old_src, new_src;
    __builtin_memcpy(&old_src, &from.addr[12], 4);
    __builtin_memcpy(&new_src, w.relay_addr, 4);
    bpf_l3_csum_replace(skb, IP4_CSUM, old_src, new_src, 4);
    bpf_l4_csum_replace(skb, w.csum, old_src, new_src, L4_FLAGS | BPF_F_PSEUDO_HDR | 4);
    bpf_skb_store_bytes(skb, at.saddr, &new_src, 4, 0);
    /* The TTL shares a 16-bit word with the protocol. */
    __u16 old_word, new_word;
    if (bpf_skb_load_bytes(skb, ETH_HLEN + 8, &old_word, 2)) return TC_ACT_SHOT;
    new_word = old_word;
    ((__u8 *)&new_word)[0] = COPY_TTL;
    bpf_l3_csum_replace(skb, IP4_CSUM, old_word, new_word, 2);
    bpf_skb_store_bytes(skb, ETH_HLEN + 8, &new_word, 2, 0);
  } else {
    __s64 d = bpf_csum_diff((__be32 *)from.addr, 16, (__be32 *)w.relay_addr, 16, 0);
    bpf_l4_csum_replace(skb, w.csum, 0, d, L4_FLAGS | BPF_F_PSEUDO_HDR);
    bpf_skb_store_bytes(skb, at.saddr, w.relay_addr, 16, 0);
    __u8 hop_limit = COPY_TTL;
    bpf_skb_store_bytes(skb, ETH_HLEN + __builtin_offsetof(struct ipv6hdr, hop_limit),
                        &hop_limit, 1, 0);
  }
  __builtin_memcpy(plan->cur_dst, w.relay_addr, 16);

  /* Then one copy per receiver, each changing only the destination. */
  bpf_loop(plan->hops_used, send_copy, &w, 0);

  count(type == FANOUT_TYPE_POSE ? FANOUT_STAT_POSE : FANOUT_STAT_CHUNK, 1);
  count(FANOUT_STAT_COPIES, plan->sent);
  count(FANOUT_STAT_COPY_BYTES, (__u64)plan->sent * app_len);
  if (plan->failed) count(FANOUT_STAT_COPY_FAILED, plan->failed);
  /* The original was the sender's; its copies have taken its place. */
  return TC_ACT_SHOT;
}

char LICENSE[] SEC("license") = "Dual MIT/GPL";
