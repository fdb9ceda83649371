// SPDX-License-Identifier: MIT
// The smooth-ghost buffer against a model, one row per arrival pattern: a
// sender at 60 Hz moving at a steady 10 units a second, its poses stamped
// with its send time, arriving 30 ms later plus what the row does to them,
// drawn by a receiver at 60 Hz (another phase) 100 ms behind. A linear
// motion interpolated on the sender's timeline is drawn exactly, whatever
// the spacing of arrivals: the model is the motion itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "tarnwick_client.h"

namespace {

constexpr double kRate = 60, kLatency = 0.03, kDelay = 0.1, kCarry = 0.05, kSpeed = 10;

struct Sent {
  double stamp, arrives;
};

struct Case {
  const char* what;
  // The k-th pose's extra delay (>= 0), or < 0: lost.
  std::function<double(int k)> extra;
  uint32_t overtaken;  // of them, how many arrive after a later one
  double pause_from = 1e9, pause_to = 1e9;  // the sender sends nothing then
};

// What a pose sent at `s` says: where the sender was.
float Where(double s) { return static_cast<float>(kSpeed * s); }

TEST(Ghosts, DrawTheMotionWhateverTheNetworkDid) {
  const Case cases[] = {
      {"in order, steady", [](int) { return 0.0; }, 0},
      {"jitter up to 20 ms", [](int k) { return k == 0 ? 0.0 : 0.02 * ((k * 7919) % 13) / 12.0; }, 9},
      {"one late by 60 ms (overtaken by three)", [](int k) { return k == 30 ? 0.06 : 0.0; }, 1},
      {"every fifth lost", [](int k) { return k % 5 == 4 ? -1.0 : 0.0; }, 0},
      {"pairs reordered", [](int k) { return k % 10 == 5 ? 0.02 : 0.0; }, 6},
      {"a gap longer than the delay (300 ms)", [](int) { return 0.0; }, 0, 0.5, 0.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tarnwick_ghosts* g = nullptr;
    ASSERT_EQ(tarnwick_ghosts_create(&g, 4, sizeof(float), kDelay, kCarry, &tarnwick_blend_floats,
                                     nullptr), 0);
    std::vector<Sent> sent;
    for (int k = 0; k < 60; ++k) {
      double s = k / kRate;
      if (s >= c.pause_from && s < c.pause_to) continue;
      double extra = c.extra(k);
      if (extra >= 0) sent.push_back({s, s + kLatency + extra});
    }
    std::sort(sent.begin(), sent.end(), [](const Sent& a, const Sent& b) { return a.arrives < b.arrives; });
    uint32_t overtaken = 0;  // the model's: a pose older than one that came before it
    double latest = -1;
    for (const Sent& s : sent) {
      overtaken += s.stamp < latest;
      latest = std::max(latest, s.stamp);
    }
    ASSERT_EQ(overtaken, c.overtaken) << "the row's pattern";
    size_t next = 0;
    int drawn = 0, carried = 0;
    double newest_sent = -1;
    for (double now = 0.0037; now < 1.0 + kLatency + kDelay; now += 1 / kRate) {
      for (; next < sent.size() && sent[next].arrives <= now; ++next) {
        float x = Where(sent[next].stamp);
        tarnwick_ghosts_push(g, 7, &x, sizeof x, sent[next].stamp, sent[next].arrives);
        newest_sent = std::max(newest_sent, sent[next].stamp);
      }
      float x = 0;
      tarnwick_ghost_info info{};
      if (tarnwick_ghosts_draw(g, 7, now, &x, &info) != 1) continue;
      // The moment drawn, on the sender's clock: the mapping is the fastest
      // arrival's, 30 ms, in every row.
      double moment = now - kDelay - kLatency;
      if (moment < 0) continue;  // before the first pose: it is held as it is
      double expect = Where(std::min(moment, newest_sent + kCarry));
      EXPECT_NEAR(x, expect, 1e-3) << "at " << now << " s";
      EXPECT_EQ(info.extrapolated, moment > newest_sent + 1e-9) << "at " << now << " s";
      EXPECT_NEAR(info.behind, newest_sent - moment, 1e-9);
      ++drawn;
      carried += info.extrapolated;
    }
    tarnwick_ghost_info info{};
    float x;
    ASSERT_EQ(tarnwick_ghosts_draw(g, 7, 2.0, &x, &info), 1);
    EXPECT_EQ(info.dropped, overtaken) << "the overtaken ones, and only they";
    EXPECT_EQ(info.poses, sent.size());
    EXPECT_GT(drawn, 50);
    if (c.pause_from < 1) {
      EXPECT_GT(carried, 10) << "carried on, then held, through the gap";
    }
    tarnwick_ghosts_destroy(g);
  }
}

// A sender that stamps nothing is drawn on its arrivals; members are kept
// apart, at most as many as made room for; a forgotten one makes room.
TEST(Ghosts, UnstampedMembersAndRoom) {
  tarnwick_ghosts* g = nullptr;
  EXPECT_EQ(tarnwick_ghosts_create(&g, 0, 4, kDelay, kCarry, &tarnwick_blend_floats, nullptr),
            TARNWICK_E_INVALID);
  EXPECT_EQ(tarnwick_ghosts_create(&g, 2, TARNWICK_GHOSTS_MAX_POSE + 1, kDelay, kCarry,
                                   &tarnwick_blend_floats, nullptr),
            TARNWICK_E_INVALID);
  ASSERT_EQ(tarnwick_ghosts_create(&g, 2, 4, kDelay, kCarry, &tarnwick_blend_floats, nullptr), 0);
  float a0 = 0, a1 = 10, b = 5;
  EXPECT_EQ(tarnwick_ghosts_push(g, 1, &a0, 4, -1, 1.0), 1);
  EXPECT_EQ(tarnwick_ghosts_push(g, 1, &a1, 4, -1, 2.0), 1);
  EXPECT_EQ(tarnwick_ghosts_push(g, 2, &b, 4, -1, 1.0), 1);
  EXPECT_EQ(tarnwick_ghosts_push(g, 3, &b, 4, -1, 1.0), TARNWICK_E_NOMEM) << "room for two";
  float x = -1;
  ASSERT_EQ(tarnwick_ghosts_draw(g, 1, 1.6, &x, nullptr), 1);
  EXPECT_NEAR(x, 5.0, 1e-5) << "half way between its arrivals";
  ASSERT_EQ(tarnwick_ghosts_draw(g, 2, 1.6, &x, nullptr), 1);
  EXPECT_EQ(x, 5.0f) << "the other member, apart";
  EXPECT_EQ(tarnwick_ghosts_draw(g, 3, 1.6, &x, nullptr), 0);
  tarnwick_ghosts_forget(g, 2);
  EXPECT_EQ(tarnwick_ghosts_push(g, 3, &b, 4, -1, 1.0), 1) << "a forgotten member made room";
  EXPECT_EQ(tarnwick_ghosts_draw(g, 2, 1.6, &x, nullptr), 0);
  tarnwick_ghosts_destroy(g);
}

}  // namespace
