// SPDX-License-Identifier: MIT
// Counts every operator new while g_counting is set, for tests that show a
// path allocates nothing. Include it in one file of a test program: it
// replaces the program's operator new, which a shared library's calls
// reach too. (GCC cannot see that the replaced new and delete pair malloc
// with free.)
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
