// SPDX-License-Identifier: MIT
// The in-kernel fan-out in a build without clang, libbpf or bpftool: the
// relay runs in user space and says why.
#include "korvid_native_kernel_fanout.h"

namespace korvid::native_ghost {

struct KernelFanout::Impl {};

KernelFanout::KernelFanout(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KernelFanout::~KernelFanout() = default;

std::unique_ptr<KernelFanout> KernelFanout::Start(const Options&, std::string& why) {
  why = "not built in (it needs clang, libbpf-dev and bpftool at build time: make deps)";
  return nullptr;
}

// Never reached: Start makes no object.
KernelFanout::Counts KernelFanout::Tick() { return {}; }
void KernelFanout::Member(const ClientTable::Client&, uint32_t) {}
void KernelFanout::Gone(const ClientTable::Client&, uint32_t) {}
uint32_t KernelFanout::RoomCap() const { return 0; }
void KernelFanout::Room(uint64_t, const uint32_t*, uint32_t, bool, bool) {}
void KernelFanout::Cleared() {}
KernelFanout::Sync KernelFanout::SyncInterfaces() { return {}; }
void KernelFanout::SetLocalAddresses(const std::vector<in6_addr>&) {}

}  // namespace korvid::native_ghost
