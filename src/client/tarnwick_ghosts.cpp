// SPDX-License-Identifier: MIT
// Smooth ghosts (tarnwick_client.h): each member's recent poses in a ring,
// drawn a fixed delay behind on a timeline mapped from the sender's clock,
// so what the network did to the spacing of arrivals does not show.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "tarnwick_client.h"

namespace {

// Half a second at 60 Hz: far more than any sane delay. The mapping from
// the sender's clock is the fastest arrival among them, so a route that
// got slower is followed within half a second, at the cost of a step of a
// few milliseconds when the fastest one leaves the ring.
constexpr int kSamples = 32;

struct Sample {
  double stamp;    // sender's clock, or the arrival when it gave none
  double arrived;  // ours
};

struct Ghost {
  bool used = false;
  uint32_t id = 0;
  bool stamped = false;  // its poses carry the sender's time
  double offset = 0;     // ours minus the sender's, by the fastest arrival held
  int first = 0, count = 0;  // the ring's oldest, and how many it holds
  uint32_t poses = 0, dropped = 0;
  Sample samples[kSamples];
};

}  // namespace

struct tarnwick_ghosts {
  size_t pose_size = 0;
  double delay = 0, max_extrapolate = 0;
  tarnwick_blend_fn blend = nullptr;
  void* ctx = nullptr;
  std::vector<Ghost> ghosts;
  std::vector<unsigned char> bytes;  // ghosts x kSamples x pose_size

  unsigned char* Bytes(const Ghost& g, int slot) {
    size_t i = static_cast<size_t>(&g - ghosts.data());
    return bytes.data() + (i * kSamples + static_cast<size_t>(slot)) * pose_size;
  }
  Ghost* Find(uint32_t id) {
    for (Ghost& g : ghosts) {
      if (g.used && g.id == id) return &g;
    }
    return nullptr;
  }
  // The i-th oldest sample's time on our clock.
  double TimeOf(const Ghost& g, int i) const {
    const Sample& s = g.samples[(g.first + i) % kSamples];
    return g.stamped ? s.stamp + g.offset : s.arrived;
  }
};

int tarnwick_ghosts_create(tarnwick_ghosts** out, int members, size_t pose_size, double delay,
                           double max_extrapolate, tarnwick_blend_fn blend, void* ctx) {
  if (out == nullptr) return TARNWICK_E_INVALID;
  *out = nullptr;
  if (members < 1 || members > 64 || pose_size < 1 || pose_size > TARNWICK_GHOSTS_MAX_POSE ||
      !(delay >= 0) || !(max_extrapolate >= 0) || blend == nullptr) {
    return TARNWICK_E_INVALID;
  }
  auto* g = new (std::nothrow) tarnwick_ghosts;
  if (g == nullptr) return TARNWICK_E_NOMEM;
  try {
    g->ghosts.resize(static_cast<size_t>(members));
    g->bytes.resize(static_cast<size_t>(members) * kSamples * pose_size);
  } catch (const std::bad_alloc&) {
    delete g;
    return TARNWICK_E_NOMEM;
  }
  g->pose_size = pose_size;
  g->delay = delay;
  g->max_extrapolate = max_extrapolate;
  g->blend = blend;
  g->ctx = ctx;
  *out = g;
  return 0;
}

void tarnwick_ghosts_destroy(tarnwick_ghosts* g) { delete g; }

int tarnwick_ghosts_push(tarnwick_ghosts* g, uint32_t id, const void* pose, size_t size,
                         double stamp, double arrived) {
  if (g == nullptr || (pose == nullptr && size != 0) || !std::isfinite(arrived)) {
    return TARNWICK_E_INVALID;
  }
  Ghost* m = g->Find(id);
  if (m == nullptr) {
    for (Ghost& free : g->ghosts) {
      if (!free.used) {
        free = Ghost{};
        free.used = true;
        free.id = id;
        m = &free;
        break;
      }
    }
    if (m == nullptr) return TARNWICK_E_NOMEM;
  }
  bool stamped = stamp >= 0 && std::isfinite(stamp);
  if (m->count > 0 && stamped != m->stamped) m->count = 0;  // the sender changed its ways
  m->stamped = stamped;
  if (!stamped) stamp = arrived;
  ++m->poses;
  if (m->count > 0) {
    const Sample& newest = m->samples[(m->first + m->count - 1) % kSamples];
    // Overtaken on the way: its moment has been drawn past already.
    if (stamp <= newest.stamp) {
      ++m->dropped;
      return 0;
    }
  }
  int slot;
  if (m->count == kSamples) {
    slot = m->first;
    m->first = (m->first + 1) % kSamples;
  } else {
    slot = (m->first + m->count++) % kSamples;
  }
  m->samples[slot] = {stamp, arrived};
  m->offset = arrived - stamp;
  for (int i = 0; i < m->count; ++i) {
    const Sample& s = m->samples[(m->first + i) % kSamples];
    m->offset = std::min(m->offset, s.arrived - s.stamp);
  }
  unsigned char* into = g->Bytes(*m, slot);
  size_t n = size < g->pose_size ? size : g->pose_size;
  if (n > 0) std::memcpy(into, pose, n);
  std::memset(into + n, 0, g->pose_size - n);
  return 1;
}

int tarnwick_ghosts_draw(tarnwick_ghosts* g, uint32_t id, double now, void* out,
                         tarnwick_ghost_info* info) {
  if (g == nullptr || out == nullptr) return TARNWICK_E_INVALID;
  Ghost* m = g->Find(id);
  if (m == nullptr || m->count == 0) return 0;
  const double r = now - g->delay;  // the moment drawn
  const int last = m->count - 1;
  const double newest = g->TimeOf(*m, last);
  auto at = [&](int i) { return g->Bytes(*m, (m->first + i) % kSamples); };
  int extrapolated = 0;
  if (m->count == 1 || r <= g->TimeOf(*m, 0)) {
    // Nothing before it to come from: the oldest as it is (or the only one).
    std::memcpy(out, at(r <= g->TimeOf(*m, 0) ? 0 : last), g->pose_size);
    extrapolated = r > newest;
  } else if (r <= newest) {
    int i = last - 1;
    while (i > 0 && g->TimeOf(*m, i) > r) --i;
    double t0 = g->TimeOf(*m, i), t1 = g->TimeOf(*m, i + 1);
    g->blend(out, at(i), at(i + 1), t1 > t0 ? (r - t0) / (t1 - t0) : 1.0, g->pose_size, g->ctx);
  } else {
    // Past the newest: on along the last step, for a bounded time, then held.
    double before = g->TimeOf(*m, last - 1);
    double until = std::min(r, newest + g->max_extrapolate);
    double t = newest > before ? 1.0 + (until - newest) / (newest - before) : 1.0;
    g->blend(out, at(last - 1), at(last), t, g->pose_size, g->ctx);
    extrapolated = 1;
  }
  if (info != nullptr) {
    info->behind = newest - r;
    info->age = now - newest;
    info->extrapolated = extrapolated;
    info->poses = m->poses;
    info->dropped = m->dropped;
  }
  return 1;
}

void tarnwick_ghosts_forget(tarnwick_ghosts* g, uint32_t id) {
  if (g == nullptr) return;
  if (Ghost* m = g->Find(id)) m->used = false;
}

void tarnwick_blend_floats(void* out, const void* a, const void* b, double t, size_t size,
                           void* ctx) {
  (void)ctx;
  auto* o = static_cast<unsigned char*>(out);
  auto* x = static_cast<const unsigned char*>(a);
  auto* y = static_cast<const unsigned char*>(b);
  size_t n = size / 4;
  for (size_t i = 0; i < n; ++i) {
    float fa, fb;
    std::memcpy(&fa, x + 4 * i, 4);
    std::memcpy(&fb, y + 4 * i, 4);
    float f = static_cast<float>(fa + (fb - fa) * t);
    std::memcpy(o + 4 * i, &f, 4);
  }
  std::memcpy(o + 4 * n, y + 4 * n, size - 4 * n);  // a tail that is not a float: b's
}
