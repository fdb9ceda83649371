// SPDX-License-Identifier: MIT
// The send batch's grouping, a pure function, against a simple model over
// many random batches: copies per destination in queue order, each
// destination's list cut greedily into runs of equal lengths.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "korvid_native_ghost_grouping.h"
#include "packets.h"

namespace korvid::native_ghost::testing {
namespace {

// Checks GroupCopies by having it fill an order array and a run array, then comparing the slices
// they describe with expected runs. The random test computes its expectation with Model, whose map
// is sorted by Key so that destinations come out in the order the result must have; the other two
// tests spell their expectations out by hand. The path limit reaches GroupCopies through a
// callback and Model through a map. Both sides fall back to 65535 for an address with no entry, so
// a change to one fallback has to be made in the other.
std::string Key(const GhostAddr& a) {
  // Length first, then the bytes: the order CompareAddr defines.
  return std::string(1, static_cast<char>(a.len)) +
         std::string(reinterpret_cast<const char*>(&a.ss), a.len);
}

using Runs = std::vector<std::vector<int>>;

// Runs hold indexes into iov rather than lengths, so comparing them also checks queue order within
// a destination. An empty batch gives no runs.
Runs Model(const std::vector<GhostAddr>& to, const std::vector<iovec>& iov,
           const SegmentRules& rules, const std::map<std::string, size_t>& largest) {
  std::map<std::string, std::vector<int>> per;
  for (size_t i = 0; i < to.size(); ++i) per[Key(to[i])].push_back(static_cast<int>(i));
  Runs out;
  for (const auto& [key, copies] : per) {
    auto limit = largest.count(key) != 0 ? largest.at(key) : size_t{65535};
    for (size_t k = 0; k < copies.size();) {
      size_t len = iov[static_cast<size_t>(copies[k])].iov_len;
      std::vector<int> run{copies[k++]};
      // The first copy enters its run unchecked, so one longer than the path limit still goes out,
      // alone. The byte test looks one copy ahead: with 50 copies of 1300 in the run it asks
      // whether 51 x 1300 = 66300 still fits.
      while (len <= limit && k < copies.size() &&
             iov[static_cast<size_t>(copies[k])].iov_len == len &&
             static_cast<int>(run.size()) < rules.max_segments &&
             (run.size() + 1) * len <= rules.max_bytes) {
        run.push_back(copies[k++]);
      }
      out.push_back(run);
    }
  }
  return out;
}

TEST(Grouping, MatchesTheModelOnRandomBatches) {
  // The fixed seed gives the same batches each time, so the round number in a failure message is
  // enough to find the batch again.
  std::mt19937 rng(20261217);
  const GhostAddr pool[] = {Addr("127.0.1.1", 9),  Addr("127.0.1.1", 10), Addr("127.0.1.2", 9),
                            Addr6("::1", 9),       Addr6("::2", 9),       Addr6("::ffff:127.0.1.1", 9)};
  // 1473 is one byte past the 1472 limit that pool[0] may get below, while 1200 is under both
  // learned limits and 2000 and 3207 are over both.
  const size_t lengths[] = {7, 100, 694, 1200, 1473, 2000, 3207};
  const SegmentRules rules;
  int segmented = 0, capped_by_count = 0, capped_by_bytes = 0, over_path = 0;
  for (int round = 0; round < 3000; ++round) {
    size_t dests = 1 + rng() % 6;
    // A batch of at most 39 copies cannot fill a run of 64, so every tenth round draws up to 399.
    // n can also be 0.
    int n = static_cast<int>(rng() % (round % 10 == 0 ? 400 : 40));
    // Few distinct lengths per batch, so long equal runs happen.
    size_t len_a = lengths[rng() % 7], len_b = lengths[rng() % 7];
    std::vector<GhostAddr> to;
    std::vector<iovec> iov;
    for (int i = 0; i < n; ++i) {
      to.push_back(pool[rng() % dests]);
      iov.push_back({nullptr, rng() % 5 == 0 ? len_b : len_a});
    }
    std::map<std::string, size_t> largest;
    if (rng() % 2 == 0) largest[Key(pool[0])] = 1472;
    if (rng() % 3 == 0) largest[Key(pool[3])] = 1452;

    for (int i = 0; i < n; ++i) {
      auto it = largest.find(Key(to[static_cast<size_t>(i)]));
      over_path += it != largest.end() && iov[static_cast<size_t>(i)].iov_len > it->second;
    }
    // Both arrays need n entries: when no two copies can share a run, there are n runs.
    std::vector<int> order(static_cast<size_t>(n));
    std::vector<CopyRun> runs(static_cast<size_t>(n));
    int m = GroupCopies(to.data(), iov.data(), n, rules,
                        [&](const GhostAddr& a) {
                          auto it = largest.find(Key(a));
                          return it != largest.end() ? it->second : size_t{65535};
                        },
                        order.data(), runs.data());
    Runs got;
    int covered = 0;
    for (int k = 0; k < m; ++k) {
      const CopyRun& r = runs[static_cast<size_t>(k)];
      ASSERT_EQ(r.first, covered);  // runs tile the order
      covered += r.count;
      got.emplace_back(order.begin() + r.first, order.begin() + r.first + r.count);
    }
    ASSERT_EQ(covered, n);
    // The outer order counts too, so the destinations must come in Key order.
    ASSERT_EQ(got, Model(to, iov, rules, largest)) << "round " << round;

    for (const auto& run : got) {
      if (run.size() < 2) continue;
      ++segmented;
      size_t len = iov[static_cast<size_t>(run[0])].iov_len;
      capped_by_count += static_cast<int>(run.size()) == rules.max_segments;
      capped_by_bytes += (run.size() + 1) * len > rules.max_bytes;
    }
  }
  // The batches reached every limit, so the comparison covered them.
  EXPECT_GT(segmented, 1000);
  EXPECT_GT(capped_by_count, 10);
  EXPECT_GT(capped_by_bytes, 10);
  EXPECT_GT(over_path, 1000);
}

// Copies exactly at each limit and one past it: the learned path's largest
// segment, the byte limit of one message, the kernel's segment count.
TEST(Grouping, EachLimitHoldsExactlyAtItsEdge) {
  struct Case {
    const char* what;
    size_t length, path_limit;
    int copies;
    std::vector<int> runs;  // their counts, in order
  };
  // 50 x 1300 = 65000 bytes fits and 64 x 1016 = 65024 does not. 65 x 1000 = 65000 therefore fits
  // by size, and only the segment count of 64 can split it.
  const Case cases[] = {
      {"at the path's limit", 1472, 1472, 3, {3}},
      {"a byte over it", 1473, 1472, 3, {1, 1, 1}},
      {"exactly the byte limit (50 x 1300)", 1300, 65535, 50, {50}},
      {"one copy past it", 1300, 65535, 51, {50, 1}},
      {"63 copies fit, 64 would pass it (64 x 1016)", 1016, 65535, 64, {63, 1}},
      {"the segment count", 1000, 65535, 65, {64, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<GhostAddr> to(static_cast<size_t>(c.copies), Addr("127.0.1.1", 9));
    // The base pointers are null, so the grouping has to work from iov_len alone.
    std::vector<iovec> iov(to.size(), iovec{nullptr, c.length});
    std::vector<int> order(to.size());
    std::vector<CopyRun> runs(to.size());
    int m = GroupCopies(to.data(), iov.data(), c.copies, SegmentRules{},
                        [&](const GhostAddr&) { return c.path_limit; }, order.data(),
                        runs.data());
    std::vector<int> counts;
    for (int k = 0; k < m; ++k) counts.push_back(runs[static_cast<size_t>(k)].count);
    EXPECT_EQ(counts, c.runs);
  }
}

TEST(Grouping, SinglesStaySinglesAndOrderPerDestinationHolds) {
  std::vector<GhostAddr> to = {Addr("127.0.1.2", 1), Addr("127.0.1.1", 1), Addr("127.0.1.2", 1),
                               Addr("127.0.1.3", 1), Addr("127.0.1.2", 1)};
  std::vector<iovec> iov(to.size(), iovec{nullptr, 50});
  std::vector<int> order(to.size());
  std::vector<CopyRun> runs(to.size());
  int m = GroupCopies(to.data(), iov.data(), 5, SegmentRules{},
                      [](const GhostAddr&) { return size_t{65535}; }, order.data(),
                      runs.data());
  ASSERT_EQ(m, 3);
  EXPECT_EQ(order, (std::vector<int>{1, 0, 2, 4, 3}));
  EXPECT_EQ(runs[0].count, 1);
  EXPECT_EQ(runs[1].count, 3);
  EXPECT_EQ(runs[2].count, 1);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
