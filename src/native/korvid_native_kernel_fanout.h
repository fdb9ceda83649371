// SPDX-License-Identifier: MIT
// In-kernel fan-out (--kernel-fanout): loads the TC program in
// korvid_native_kernel_fanout.bpf.c, attaches it at ingress of the
// interfaces the relay receives on (as they come and go), keeps the host's
// addresses in its map, and, as the client table's mirror, keeps the
// program's maps in step with the table. The relay stays in charge of
// everything but copying poses.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvid_native_ghost_table.h"

namespace korvid::native_ghost {

class KernelFanout : public ClientTable::Mirror {
 public:
  // A pose the program copied to its room's datagram members, sent up as
  // well because the room has members the relay alone reaches (over
  // WebSocket): its type with this bit set (the maps header's
  // FANOUT_TYPE_COPIED).
  static constexpr uint8_t kTypeCopied = 0x80;
  struct Options {
    uint16_t port = 0;       // the relay's bound port
    uint32_t capacity = 64;  // table slots the maps hold
    bool check_proof = false;
    std::string bind;  // --bind: only the interface holding it; empty: all
  };
  // Loaded, or nullptr with the reason in `why` (a missing capability, a
  // seccomp filter on bpf(), an old kernel, a verifier refusal, a build
  // without it). Attached to no interface yet: SyncInterfaces does that.
  static std::unique_ptr<KernelFanout> Start(const Options& o, std::string& why);
  ~KernelFanout() override;  // detaches from every interface

  // Attaches to the receiving interfaces (those holding the bound address,
  // or every one up but loopback) that are not yet, and forgets those that
  // went. What changed, for the log; call it again on any change.
  struct Sync {
    std::vector<std::string> attached, detached, failed;  // failed: "NAME (reason)"
    size_t now = 0;  // interfaces attached after it
  };
  Sync SyncInterfaces();
  // The host's addresses poses may be sent to (when not bound to one);
  // only the differences reach the map.
  void SetLocalAddresses(const std::vector<in6_addr>& addrs);

  // What the program did since the last call. Also renews its lease: the
  // program copies nothing once the relay has not called this for a few
  // seconds, so a relay killed outright stops its rooms too.
  struct Counts {
    uint64_t poses = 0, chunks = 0, copies = 0, copy_bytes = 0, copy_failed = 0;
    // Poses left to the relay: a member's once a second, and those with a
    // receiver the relay's datagrams have not been seen reaching lately.
    uint64_t sampled = 0, uncleared = 0;
  };
  Counts Tick();

  // ClientTable::Mirror.
  void Member(const ClientTable::Client& c, uint32_t slot) override;
  void Gone(const ClientTable::Client& c, uint32_t slot) override;
  uint32_t RoomCap() const override;
  void Room(uint64_t key, const uint32_t* slots, uint32_t n, bool more, bool others) override;
  void Cleared() override;

  struct Impl;

 private:
  explicit KernelFanout(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvid::native_ghost
