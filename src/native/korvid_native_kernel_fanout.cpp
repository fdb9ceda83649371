// Loading, attaching and feeding the in-kernel fan-out. Map writes are
// syscalls, made only when the table changes (an admission, a move, a
// refusal, a leave, an expiry), never per pose; a room's list is
// rewritten whole, at most FANOUT_MAX_ROOM slots.
#include "korvid_native_kernel_fanout.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "korvid_native_kernel_fanout.skel.h"
#include "korvid_native_kernel_fanout_maps.h"
#include "korvid_native_ghost_net.h"
#include "korvid_native_ghost_proto.h"
#include "korvid_native_ghost_rights.h"

namespace korvid::native_ghost {

static_assert(FANOUT_MAGIC == kGhostMagic);
static_assert(FANOUT_TYPE_HELLO == kTypeHello);
static_assert(FANOUT_TYPE_POSE == kTypePose && FANOUT_TYPE_POSE_CHUNK == kTypePoseChunk);
static_assert(FANOUT_HEADER_BYTES == sizeof(PacketHeader));
static_assert(FANOUT_MAX_PAYLOAD == kGhostMaxPayload);

namespace {

// Where among an interface's ingress filters ours sits; the handle is the
// relay's port, so a relay started again on its port replaces what a
// killed one left, and relays on other ports keep theirs.
constexpr uint32_t kPriority = 0x7a77;
// How long the program trusts the maps after the relay last renewed them.
constexpr uint64_t kLeaseNs = 3'000'000'000;

uint64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);  // bpf_ktime_get_ns's clock
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The verifier's verdict (the last line of its log), for the reason line;
// libbpf's other chatter stays quiet.
std::string g_verdict;
int KeepVerdict(enum libbpf_print_level level, const char* fmt, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  std::vector<char> text(1 << 20);
  std::vsnprintf(text.data(), text.size(), fmt, args);
  std::string s(text.data());
  size_t end = s.find("-- END PROG LOAD LOG --");
  if (end == std::string::npos) return 0;
  s.resize(end);
  // The last line but the "processed N insns" summary.
  for (int lines = 0; lines < 2 && !s.empty(); ++lines) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    size_t start = s.rfind('\n');
    g_verdict = s.substr(start == std::string::npos ? 0 : start + 1);
    if (g_verdict.rfind("processed ", 0) != 0) break;
    s.resize(start == std::string::npos ? 0 : start);
  }
  return 0;
}

fanout_endpoint EndpointOf(const GhostAddr& a) {
  fanout_endpoint ep{};
  in6_addr ip{};
  GhostAddrIp6(a, ip);
  std::memcpy(ep.addr, ip.s6_addr, sizeof ep.addr);
  ep.port = htons(GhostAddrPort(a));
  ep.family = IN6_IS_ADDR_V4MAPPED(&ip) ? 4 : 6;
  return ep;
}

std::string Errno(int err) {
  std::string s = std::strerror(err);
  if (err == EPERM || err == EACCES) s += ": it needs CAP_BPF, CAP_PERFMON and CAP_NET_ADMIN";
  return s;
}

// The one address --bind names (IPv4 mapped); false for none or a
// wildcard, with which the relay listens on every address. (A socket on
// 0.0.0.0 takes only IPv4, but then only IPv4 members are in the maps.)
bool OneBoundAddress(const std::string& bind, in6_addr& ip) {
  if (bind.empty()) return false;
  GhostAddr b;
  GhostAddrParse(bind.c_str(), 0, b);
  GhostAddrIp6(b, ip);
  return !IN6_IS_ADDR_UNSPECIFIED(&ip) &&
         !(IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr32[3] == 0);
}

// The interfaces the relay receives on: those holding the --bind address,
// or every one that is up. Loopback is left out: a pose to a local address
// goes up to the relay anyway, since the route lookup finds no next hop.
bool ReceivingInterfaces(const std::string& bind, std::vector<std::string>& out,
                         std::string& why) {
  in6_addr want{};
  bool any = !OneBoundAddress(bind, want);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    why = std::string("cannot list interfaces (") + std::strerror(errno) + ")";
    return false;
  }
  std::set<std::string> seen;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (!any) {
      if (i->ifa_addr == nullptr) continue;
      int fam = i->ifa_addr->sa_family;
      if (fam != AF_INET && fam != AF_INET6) continue;
      GhostAddr g;
      std::memcpy(&g.ss, i->ifa_addr, fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      in6_addr a{};
      if (!GhostAddrIp6(g, a) || std::memcmp(&a, &want, sizeof a) != 0) continue;
    }
    if (seen.insert(i->ifa_name).second) out.emplace_back(i->ifa_name);
  }
  ::freeifaddrs(list);
  if (out.empty()) {
    why = any ? "no interface but loopback" : "--bind " + bind + " is on no interface but loopback";
    return false;
  }
  return true;
}

}  // namespace

struct KernelFanout::Impl {
  fanout_skel* skel = nullptr;
  int members = -1, slots = -1, rooms = -1, config = -1, stats = -1;
  uint32_t capacity = 0;
  bool check_proof = false;
  uint16_t port_be = 0;
  uint16_t bound = 0;  // fanout_config's
  uint8_t bound_addr[16] = {};
  std::vector<std::string> names;
  std::vector<int> attached;  // ifindexes
  int cpus = 1;
  uint64_t last[FANOUT_STAT_COUNT] = {};
  std::vector<uint64_t> percpu;

  ~Impl() {
    for (int ifindex : attached) {
      Detach(ifindex, BPF_TC_INGRESS);
      Detach(ifindex, BPF_TC_EGRESS);
    }
    if (skel != nullptr) fanout_skel__destroy(skel);
  }
  void Detach(int ifindex, bpf_tc_attach_point point) const {
    bpf_tc_hook hook{};
    hook.sz = sizeof hook;
    hook.ifindex = ifindex;
    hook.attach_point = point;
    bpf_tc_opts opts{};
    opts.sz = sizeof opts;
    opts.handle = ntohs(port_be);
    opts.priority = kPriority;
    // The clsact qdisc stays: other programs may hang off it.
    bpf_tc_detach(&hook, &opts);
  }
  // The pose copier at ingress, and at egress what learns the way back
  // from the relay's own Hellos.
  int Attach(int ifindex) {
    bpf_tc_hook hook{};
    hook.sz = sizeof hook;
    hook.ifindex = ifindex;
    hook.attach_point = BPF_TC_INGRESS;
    int err = bpf_tc_hook_create(&hook);  // the clsact qdisc, for both points
    if (err != 0 && err != -EEXIST) return err;
    for (auto [point, prog] : {std::pair{BPF_TC_EGRESS, skel->progs.tarnwick_fanout_learn},
                               std::pair{BPF_TC_INGRESS, skel->progs.tarnwick_fanout}}) {
      hook.attach_point = point;
      bpf_tc_opts opts{};
      opts.sz = sizeof opts;
      opts.prog_fd = bpf_program__fd(prog);
      opts.handle = ntohs(port_be);
      opts.priority = kPriority;
      opts.flags = BPF_TC_F_REPLACE;
      err = bpf_tc_attach(&hook, &opts);
      if (err != 0) return err;
    }
    return 0;
  }
  uint64_t Stat(uint32_t key) {
    if (bpf_map_lookup_elem(stats, &key, percpu.data()) != 0) return 0;
    uint64_t sum = 0;
    for (int i = 0; i < cpus; ++i) sum += percpu[static_cast<size_t>(i)];
    return sum;
  }
  void WriteSlot(uint32_t slot, const fanout_slot& v) const {
    if (slot < capacity) bpf_map_update_elem(slots, &slot, &v, BPF_ANY);
  }
};

KernelFanout::KernelFanout(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KernelFanout::~KernelFanout() = default;

std::unique_ptr<KernelFanout> KernelFanout::Start(const Options& o, std::string& why) {
  auto impl = std::make_unique<Impl>();
  impl->capacity = o.capacity == 0 ? 1 : o.capacity;
  impl->check_proof = o.check_proof;
  impl->port_be = htons(o.port);
  in6_addr ip{};
  if (OneBoundAddress(o.bind, ip)) {
    impl->bound = IN6_IS_ADDR_V4MAPPED(&ip) ? 4 : 6;
    std::memcpy(impl->bound_addr, ip.s6_addr, sizeof impl->bound_addr);
  }
  if (!ReceivingInterfaces(o.bind, impl->names, why)) return nullptr;

  libbpf_set_print(KeepVerdict);
  g_verdict.clear();
  impl->skel = fanout_skel__open();
  if (impl->skel == nullptr) {
    why = "cannot open the program (" + Errno(errno) + ")";
    return nullptr;
  }
  auto* maps = &impl->skel->maps;
  bpf_map__set_max_entries(maps->fanout_members, impl->capacity);
  bpf_map__set_max_entries(maps->fanout_slots, impl->capacity);
  bpf_map__set_max_entries(maps->fanout_rooms, impl->capacity);
  bpf_map__set_max_entries(maps->fanout_paths, impl->capacity);
  int err = fanout_skel__load(impl->skel);
  if (err != 0) {
    why = "the kernel refused the program (" + Errno(-err) + ")";
    if (!g_verdict.empty()) why += ": " + g_verdict;
    return nullptr;
  }
  impl->members = bpf_map__fd(maps->fanout_members);
  impl->slots = bpf_map__fd(maps->fanout_slots);
  impl->rooms = bpf_map__fd(maps->fanout_rooms);
  impl->config = bpf_map__fd(maps->fanout_config);
  impl->stats = bpf_map__fd(maps->fanout_stats);
  impl->cpus = libbpf_num_possible_cpus();
  if (impl->cpus <= 0) {
    why = "cannot count the CPUs";
    return nullptr;
  }
  impl->percpu.resize(static_cast<size_t>(impl->cpus));

  std::unique_ptr<KernelFanout> f(new KernelFanout(std::move(impl)));
  f->Tick();  // the lease, before the first pose can arrive
  for (const std::string& name : f->impl_->names) {
    int ifindex = static_cast<int>(::if_nametoindex(name.c_str()));
    if (ifindex == 0) {
      why = "cannot find " + name + " (" + Errno(errno) + ")";
      return nullptr;
    }
    f->impl_->attached.push_back(ifindex);  // so a half-done attach is undone
    err = f->impl_->Attach(ifindex);
    if (err != 0) {
      why = "cannot attach to " + name + " (" + Errno(-err) + ")";
      return nullptr;  // detaches what was attached
    }
  }
  return f;
}

KernelFanout::Counts KernelFanout::Tick() {
  fanout_config cfg{};
  cfg.alive_until_ns = MonotonicNs() + kLeaseNs;
  cfg.port = impl_->port_be;
  cfg.bound = impl_->bound;
  std::memcpy(cfg.addr, impl_->bound_addr, sizeof cfg.addr);
  uint32_t zero = 0;
  bpf_map_update_elem(impl_->config, &zero, &cfg, BPF_ANY);
  uint64_t now[FANOUT_STAT_COUNT];
  for (uint32_t k = 0; k < FANOUT_STAT_COUNT; ++k) now[k] = impl_->Stat(k);
  Counts c;
  c.poses = now[FANOUT_STAT_POSE] - impl_->last[FANOUT_STAT_POSE];
  c.chunks = now[FANOUT_STAT_CHUNK] - impl_->last[FANOUT_STAT_CHUNK];
  c.copies = now[FANOUT_STAT_COPIES] - impl_->last[FANOUT_STAT_COPIES];
  c.copy_bytes = now[FANOUT_STAT_COPY_BYTES] - impl_->last[FANOUT_STAT_COPY_BYTES];
  c.copy_failed = now[FANOUT_STAT_COPY_FAILED] - impl_->last[FANOUT_STAT_COPY_FAILED];
  std::memcpy(impl_->last, now, sizeof now);
  return c;
}

// The member's rights as flags, derived, never decided here: whether its
// poses may be copied and whether it may be sent copies.
void KernelFanout::Member(const ClientTable::Client& c, uint32_t slot) {
  fanout_endpoint ep = EndpointOf(c.addr);
  if (slot >= impl_->capacity) {
    bpf_map_delete_elem(impl_->members, &ep);  // its room goes up to the relay
    return;
  }
  MemberRights rights = RightsOf(c);
  fanout_slot s{};
  s.ep = ep;
  s.flags = rights.receive ? FANOUT_RECV : 0;
  impl_->WriteSlot(slot, s);
  fanout_member m{};
  m.room = ClientTable::RoomKeyOf(c);
  m.slot = slot;
  m.session_id = c.session_id;
  m.proof = c.proof;
  m.flags = (rights.send && m.room != 0 ? FANOUT_SEND : 0) |
            (impl_->check_proof ? FANOUT_CHECK_PROOF : 0);
  bpf_map_update_elem(impl_->members, &ep, &m, BPF_ANY);
}

void KernelFanout::Gone(const ClientTable::Client& c, uint32_t slot) {
  fanout_endpoint ep = EndpointOf(c.addr);
  bpf_map_delete_elem(impl_->members, &ep);
  impl_->WriteSlot(slot, fanout_slot{});
}

uint32_t KernelFanout::RoomCap() const { return FANOUT_MAX_ROOM; }

void KernelFanout::Room(uint64_t key, const uint32_t* slots, uint32_t n, bool more) {
  if (n == 0) {
    bpf_map_delete_elem(impl_->rooms, &key);
    return;
  }
  fanout_room r{};
  r.count = more ? FANOUT_ROOM_TOO_BIG : n;
  std::memcpy(r.slots, slots, std::min<uint32_t>(n, FANOUT_MAX_ROOM) * sizeof(uint32_t));
  bpf_map_update_elem(impl_->rooms, &key, &r, BPF_ANY);
}

// Only when the relay stops: the walk over the maps is as long as the table.
void KernelFanout::Cleared() {
  for (int fd : {impl_->members, impl_->rooms}) {
    uint8_t key[sizeof(fanout_endpoint)];
    while (bpf_map_get_next_key(fd, nullptr, key) == 0) {
      if (bpf_map_delete_elem(fd, key) != 0) break;
    }
  }
  fanout_slot empty{};
  for (uint32_t s = 0; s < impl_->capacity; ++s) impl_->WriteSlot(s, empty);
}

double KernelFanout::LastSeen(const ClientTable::Client& c, uint32_t) {
  fanout_endpoint ep = EndpointOf(c.addr);
  fanout_member m{};
  if (bpf_map_lookup_elem(impl_->members, &ep, &m) != 0 || m.last_seen_ns == 0) return 0.0;
  return static_cast<double>(m.last_seen_ns) / 1e9;
}

}  // namespace korvid::native_ghost
