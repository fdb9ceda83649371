// SPDX-License-Identifier: MIT
// Loading, attaching and feeding the in-kernel fan-out. Map writes are
// syscalls, made only when the table changes (an admission, a move, a
// refusal, a leave, an expiry) or the host's addresses do, never per pose;
// a room's list is rewritten whole, at most FANOUT_MAX_ROOM slots.
#include "korvid_native_kernel_fanout.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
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

// A line of /proc/self/status ("CapEff:", "Seccomp:"), or empty.
std::string StatusField(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::strlen(name);
  while (std::getline(f, line)) {
    if (line.compare(0, n, name) == 0) {
      size_t at = line.find_first_not_of(" \t", n);
      return at == std::string::npos ? "" : line.substr(at);
    }
  }
  return "";
}

// The kernel's release, as major * 100 + minor (5.17: 517), or 0.
int KernelRelease(std::string& text) {
  utsname u{};
  if (::uname(&u) != 0) return 0;
  text = u.release;
  int major = 0, minor = 0;
  if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return 0;
  return major * 100 + minor;
}

// Why the kernel said no, in the words an operator can act on: a missing
// capability, a seccomp filter on bpf() (systemd-nspawn's default), an
// older kernel than the program needs, or the plain error.
std::string Errno(int err) {
  std::string s = std::strerror(err);
  if (err == ENOSYS) return s + ": this kernel has no bpf() system call";
  if (err != EPERM && err != EACCES) return s;
  // CAP_BPF (39) and CAP_PERFMON (38) load and read the program, and
  // CAP_NET_ADMIN (12) attaches it; CAP_SYS_ADMIN (21) stands for the
  // first two.
  uint64_t caps = std::strtoull(StatusField("CapEff:").c_str(), nullptr, 16);
  auto has = [&](int bit) { return (caps >> bit) & 1; };
  std::string missing;
  bool admin = has(21);
  if (!has(39) && !admin) missing += "CAP_BPF, ";
  if (!has(38) && !admin) missing += "CAP_PERFMON, ";
  if (!has(12)) missing += "CAP_NET_ADMIN, ";
  if (!missing.empty()) {
    missing.resize(missing.size() - 2);
    return s + ": it needs CAP_BPF, CAP_PERFMON and CAP_NET_ADMIN, and lacks " + missing;
  }
  if (std::atoi(StatusField("Seccomp:").c_str()) != 0) {
    return s + ": a seccomp filter refuses the bpf() system call (systemd-nspawn and some "
               "container runtimes set one; allow bpf there)";
  }
  return s + ", though the capabilities are held: a security module (SELinux, AppArmor, "
             "lockdown) may forbid BPF";
}

// The verifier's refusal, with the one cause it cannot name itself.
std::string Refusal(int err, const std::string& verdict) {
  std::string release;
  int version = KernelRelease(release);
  if (version != 0 && version < 517) {
    return "this kernel (" + release + ") is older than 5.17, which the program needs (bpf_loop)";
  }
  std::string why = "the kernel refused the program (" + Errno(err) + ")";
  if (!verdict.empty()) why += ": " + verdict;
  return why;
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
// None is no error: they may come up later.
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
  return true;
}

}  // namespace

struct KernelFanout::Impl {
  fanout_skel* skel = nullptr;
  int members = -1, slots = -1, rooms = -1, config = -1, stats = -1, local = -1;
  std::string bind;
  std::set<std::string> local_now;  // the addresses in fanout_local, as bytes
  uint32_t capacity = 0;
  bool check_proof = false;
  uint16_t port_be = 0;
  uint16_t bound = 0;  // fanout_config's
  uint8_t bound_addr[16] = {};
  std::map<int, std::string> attached;  // ifindex -> name
  int cpus = 1;
  uint64_t last[FANOUT_STAT_COUNT] = {};
  std::vector<uint64_t> percpu;

  ~Impl() {
    for (const auto& [ifindex, name] : attached) {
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
    why = Refusal(-err, g_verdict);
    return nullptr;
  }
  impl->members = bpf_map__fd(maps->fanout_members);
  impl->slots = bpf_map__fd(maps->fanout_slots);
  impl->rooms = bpf_map__fd(maps->fanout_rooms);
  impl->config = bpf_map__fd(maps->fanout_config);
  impl->stats = bpf_map__fd(maps->fanout_stats);
  impl->local = bpf_map__fd(maps->fanout_local);
  impl->bind = o.bind;
  impl->cpus = libbpf_num_possible_cpus();
  if (impl->cpus <= 0) {
    why = "cannot count the CPUs";
    return nullptr;
  }
  impl->percpu.resize(static_cast<size_t>(impl->cpus));

  std::unique_ptr<KernelFanout> f(new KernelFanout(std::move(impl)));
  f->Tick();  // the lease, before the first pose can arrive
  return f;
}

KernelFanout::Sync KernelFanout::SyncInterfaces() {
  Sync sync;
  std::vector<std::string> names;
  std::string why;
  if (!ReceivingInterfaces(impl_->bind, names, why)) {
    sync.failed.push_back(why);
    sync.now = impl_->attached.size();
    return sync;
  }
  std::map<int, std::string> want;
  for (const std::string& name : names) {
    int ifindex = static_cast<int>(::if_nametoindex(name.c_str()));
    if (ifindex != 0) want[ifindex] = name;
  }
  // Gone (or renumbered): its filter went with it, or goes now.
  for (auto it = impl_->attached.begin(); it != impl_->attached.end();) {
    if (want.count(it->first) != 0) {
      ++it;
      continue;
    }
    impl_->Detach(it->first, BPF_TC_INGRESS);
    impl_->Detach(it->first, BPF_TC_EGRESS);
    sync.detached.push_back(it->second);
    it = impl_->attached.erase(it);
  }
  for (const auto& [ifindex, name] : want) {
    if (impl_->attached.count(ifindex) != 0) continue;
    int err = impl_->Attach(ifindex);
    if (err != 0) {
      impl_->Detach(ifindex, BPF_TC_INGRESS);  // a half-done attach is undone
      impl_->Detach(ifindex, BPF_TC_EGRESS);
      sync.failed.push_back(name + " (" + Errno(-err) + ")");
      continue;
    }
    impl_->attached[ifindex] = name;
    sync.attached.push_back(name);
  }
  sync.now = impl_->attached.size();
  return sync;
}

void KernelFanout::SetLocalAddresses(const std::vector<in6_addr>& addrs) {
  std::set<std::string> want;
  for (const in6_addr& a : addrs) {
    if (IN6_IS_ADDR_MULTICAST(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) continue;
    want.emplace(reinterpret_cast<const char*>(a.s6_addr), sizeof a.s6_addr);
  }
  uint8_t one = 1;
  for (const std::string& a : want) {
    if (impl_->local_now.count(a) != 0 || impl_->local_now.size() >= FANOUT_MAX_LOCAL) continue;
    fanout_addr key{};
    std::memcpy(key.addr, a.data(), sizeof key.addr);
    if (bpf_map_update_elem(impl_->local, &key, &one, BPF_ANY) == 0) impl_->local_now.insert(a);
  }
  for (auto it = impl_->local_now.begin(); it != impl_->local_now.end();) {
    if (want.count(*it) != 0) {
      ++it;
      continue;
    }
    fanout_addr key{};
    std::memcpy(key.addr, it->data(), sizeof key.addr);
    bpf_map_delete_elem(impl_->local, &key);
    it = impl_->local_now.erase(it);
  }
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
  c.sampled = now[FANOUT_STAT_SAMPLED] - impl_->last[FANOUT_STAT_SAMPLED];
  c.uncleared = now[FANOUT_STAT_UNCLEARED] - impl_->last[FANOUT_STAT_UNCLEARED];
  std::memcpy(impl_->last, now, sizeof now);
  return c;
}

// The member's rights as flags, derived, never decided here: whether its
// poses may be copied and whether it may be sent copies.
void KernelFanout::Member(const ClientTable::Client& c, uint32_t slot) {
  MemberRights rights = RightsOf(c);
  if (!rights.kernel) {
    impl_->WriteSlot(slot, fanout_slot{});  // reached by the relay alone
    if (!GhostAddrIsConnection(c.addr)) {
      fanout_endpoint ep = EndpointOf(c.addr);
      bpf_map_delete_elem(impl_->members, &ep);
    }
    return;
  }
  fanout_endpoint ep = EndpointOf(c.addr);
  if (slot >= impl_->capacity) {
    bpf_map_delete_elem(impl_->members, &ep);  // its room goes up to the relay
    return;
  }
  fanout_slot s{};
  s.ep = ep;
  s.flags = rights.receive ? FANOUT_RECV : 0;
  impl_->WriteSlot(slot, s);
  fanout_member m{};
  m.up_ns = MonotonicNs();  // the relay has just seen it: the next sample is due in a second
  m.room = ClientTable::RoomKeyOf(c);
  m.slot = slot;
  m.session_id = c.session_id;
  m.proof = c.proof;
  m.flags = (rights.send && m.room != 0 ? FANOUT_SEND : 0) |
            (impl_->check_proof ? FANOUT_CHECK_PROOF : 0);
  bpf_map_update_elem(impl_->members, &ep, &m, BPF_ANY);
}

void KernelFanout::Gone(const ClientTable::Client& c, uint32_t slot) {
  if (!GhostAddrIsConnection(c.addr)) {
    fanout_endpoint ep = EndpointOf(c.addr);
    bpf_map_delete_elem(impl_->members, &ep);
  }
  impl_->WriteSlot(slot, fanout_slot{});
}

uint32_t KernelFanout::RoomCap() const { return FANOUT_MAX_ROOM; }

void KernelFanout::Room(uint64_t key, const uint32_t* slots, uint32_t n, bool more,
                        bool others) {
  if (n == 0 && !others) {
    bpf_map_delete_elem(impl_->rooms, &key);
    return;
  }
  fanout_room r{};
  r.count = more ? FANOUT_ROOM_TOO_BIG : n;
  r.flags = others ? FANOUT_ROOM_OTHERS : 0;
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

}  // namespace korvid::native_ghost
