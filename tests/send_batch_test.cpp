// SPDX-License-Identifier: MIT
// The batch sink through its send seam: copies grouped per destination into
// segmented messages, order per destination kept, what the kernel refuses
// resent or reported, and the counters counting only what it took.
#include <gtest/gtest.h>

#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "korvid_native_ghost_send_batch.h"
#include "log_capture.h"
#include "packets.h"

namespace korvid::native_ghost::testing {
namespace {

struct Sent {
  std::string to;
  int segment;  // 0: a plain datagram
  std::vector<std::string> datagrams;
};
std::vector<Sent> g_sent;
unsigned g_largest_call = 0;
int g_refused_calls = 0;
// The fake kernel's verdict on one message: 0 to take it, or an errno.
int (*g_verdict)(const Sent&) = nullptr;

int Record(int, mmsghdr* msgs, unsigned n, int) {
  g_largest_call = std::max(g_largest_call, n);
  for (unsigned i = 0; i < n; ++i) {
    msghdr& h = msgs[i].msg_hdr;
    int segment = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      uint16_t v;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) segment = v;
    }
    GhostAddr to;
    std::memcpy(&to.ss, h.msg_name, h.msg_namelen);
    to.len = h.msg_namelen;
    Sent s{GhostAddrStr(to), segment, {}};
    for (size_t k = 0; k < h.msg_iovlen; ++k) {
      auto* b = static_cast<const char*>(h.msg_iov[k].iov_base);
      s.datagrams.emplace_back(b, h.msg_iov[k].iov_len);
    }
    if (int err = g_verdict != nullptr ? g_verdict(s) : 0) {
      if (i > 0) return static_cast<int>(i);
      ++g_refused_calls;
      errno = err;
      return -1;
    }
    g_sent.push_back(s);
  }
  return static_cast<int>(n);
}

class SendBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sent.clear();
    g_verdict = nullptr;
    g_largest_call = 0;
    g_refused_calls = 0;
    sink.SetSendFunction(&Record);
    sink.SetReport(&report);
  }
  void Queue(const GhostAddr& to, const std::string& text, SendKind kind = SendKind::kPose) {
    sink.Send(kind, to, text.data(), static_cast<int>(text.size()));
  }
  // Everything sent, per destination, in the order it left.
  std::map<std::string, std::vector<std::string>> PerDestination() {
    std::map<std::string, std::vector<std::string>> out;
    for (const Sent& s : g_sent) {
      for (const auto& d : s.datagrams) out[s.to].push_back(d);
    }
    return out;
  }
  RelayMetrics metrics;
  SendReport report{metrics};
  GhostBatchSink sink;
  const GhostAddr a = Addr("127.0.1.1", 1), b = Addr("127.0.1.2", 2);
};

TEST_F(SendBatch, RunsOfEqualLengthToOneDestinationLeaveAsOneMessage) {
  for (const char* d : {"a1..", "a2..", "a3-long"}) Queue(a, d);
  Queue(b, "b1..");
  Queue(a, "a4-long");
  Queue(b, "b2");
  sink.Flush();
  std::vector<std::pair<std::string, int>> shape;
  for (const Sent& s : g_sent) shape.emplace_back(s.to, s.segment);
  EXPECT_EQ(shape, (std::vector<std::pair<std::string, int>>{
                       {"127.0.1.1:1", 4}, {"127.0.1.1:1", 7}, {"127.0.1.2:2", 0},
                       {"127.0.1.2:2", 0}}));
  auto per = PerDestination();
  EXPECT_EQ(per["127.0.1.1:1"], (std::vector<std::string>{"a1..", "a2..", "a3-long", "a4-long"}));
  EXPECT_EQ(per["127.0.1.2:2"], (std::vector<std::string>{"b1..", "b2"}));
}

// A receive batch of 64 poses in a room of 64: every member's 63 copies
// leave in one message. And never more than the kernel takes in one call.
TEST_F(SendBatch, AWholeBatchForARoomOf64IsOneMessagePerMember) {
  std::vector<GhostAddr> members;
  for (int m = 0; m < 64; ++m) members.push_back(Addr(("127.0.2." + std::to_string(m + 1)).c_str(), 9));
  for (int sender = 0; sender < 64; ++sender) {
    for (int m = 0; m < 64; ++m) {
      if (m != sender) Queue(members[static_cast<size_t>(m)], "pose" + std::to_string(sender + 10));
    }
  }
  sink.Flush();
  ASSERT_EQ(g_sent.size(), 64u);
  for (const Sent& s : g_sent) EXPECT_EQ(s.datagrams.size(), 63u);

  g_sent.clear();
  for (int d = 0; d < 2000; ++d) {
    std::string host = "127.0." + std::to_string(10 + d / 250) + "." + std::to_string(d % 250 + 1);
    Queue(Addr(host.c_str(), 9), "x");
  }
  sink.Flush();
  EXPECT_EQ(g_sent.size(), 2000u);
  EXPECT_LE(g_largest_call, 1024u);
}

// Segments longer than the path takes (EMSGSIZE, as on a 1500-byte MTU):
// resent plain in the same flush, and not segmented to that path again.
TEST_F(SendBatch, SegmentsTooLargeForThePathGoPlainAndAreRemembered) {
  g_verdict = [](const Sent& s) { return s.segment > 1472 ? EMSGSIZE : 0; };
  const std::string big(2000, 'x'), small(100, 'y');
  for (int round = 0; round < 2; ++round) {
    g_sent.clear();
    for (int i = 0; i < 5; ++i) Queue(a, big + std::to_string(i));
    for (int i = 0; i < 3; ++i) Queue(b, big + std::to_string(i));
    for (int i = 0; i < 5; ++i) Queue(a, small);
    sink.Flush();
    auto per = PerDestination();
    ASSERT_EQ(per["127.0.1.1:1"].size(), 10u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(per["127.0.1.1:1"][static_cast<size_t>(i)], big + std::to_string(i));
    EXPECT_EQ(per["127.0.1.2:2"].size(), 3u);
    // The small copies to a are still segmented.
    EXPECT_EQ(g_sent.back().segment, 0);
    EXPECT_TRUE(std::any_of(g_sent.begin(), g_sent.end(), [](const Sent& s) { return s.segment == 100; }));
  }
  EXPECT_EQ(g_refused_calls, 2);  // once per path, in the first round only
  EXPECT_TRUE(sink.segmentation());
  EXPECT_EQ(metrics.sent_pose.Get(), 26u);
  EXPECT_EQ(metrics.send_err_too_big.Get(), 0u);
}

TEST_F(SendBatch, AKernelThatCannotSegmentLosesNothing) {
  g_verdict = [](const Sent& s) { return s.segment != 0 ? EIO : 0; };
  CaptureLogStderr();
  Queue(b, "b1");
  for (const char* d : {"a1", "a2", "a3"}) Queue(a, d);
  Queue(b, "b2");
  sink.Flush();
  EXPECT_FALSE(sink.segmentation());
  auto per = PerDestination();
  EXPECT_EQ(per["127.0.1.1:1"], (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(per["127.0.1.2:2"], (std::vector<std::string>{"b1", "b2"}));
  for (const Sent& s : g_sent) EXPECT_EQ(s.segment, 0);
  // Plain from now on, and said once.
  Queue(a, "a4");
  Queue(a, "a5");
  sink.Flush();
  EXPECT_EQ(g_sent.back().segment, 0);
  EXPECT_EQ(TakeStderr(), "[tarnwick] W: UDP segmentation refused by the kernel (errno 5); sending "
                          "datagrams one by one from now on\n");
}

// What the kernel refuses as a plain datagram is lost, but counted by reason
// and told: the first in full, the rest in a summary.
TEST_F(SendBatch, RefusedDatagramsAreCountedByReasonAndTold) {
  g_verdict = [](const Sent& s) {
    return s.to == "127.0.1.2:2" ? ENETUNREACH : s.to == "127.0.1.3:3" ? ENOBUFS : 0;
  };
  CaptureLogStderr();
  Queue(a, "hello", SendKind::kHello);
  Queue(b, "p1");
  Queue(b, "p2");
  Queue(Addr("127.0.1.3", 3), "rooms", SendKind::kRooms);
  sink.Flush();
  EXPECT_EQ(metrics.sent_hello.Get(), 1u);
  EXPECT_EQ(metrics.bytes_hello.Get(), 5u);
  EXPECT_EQ(metrics.sent_pose.Get(), 0u);
  EXPECT_EQ(metrics.sent_rooms.Get(), 0u);
  EXPECT_EQ(metrics.send_err_unreachable.Get(), 2u);
  EXPECT_EQ(metrics.send_err_buffer.Get(), 1u);
  report.Tick(100.0);
  EXPECT_EQ(TakeStderr(),
            "[tarnwick] W: could not send to 127.0.1.2:2: Network is unreachable (unreachable); "
            "further failures are summarised every 10 s\n"
            "[tarnwick] W: 2 more datagram(s) could not be sent in the last 10 s (buffer_full 1, "
            "unreachable 1)\n");
  // A quiet period, then the next failure is told in full again.
  report.Tick(110.0);
  CaptureLogStderr();
  Queue(b, "p3");
  sink.Flush();
  EXPECT_NE(TakeStderr().find("could not send to 127.0.1.2:2"), std::string::npos);
}

TEST_F(SendBatch, SegmentationOffSendsEachInQueueOrder) {
  sink.SetSegmentation(false);
  Queue(b, "b1");
  Queue(a, "a1");
  Queue(a, "a2");
  sink.Flush();
  ASSERT_EQ(g_sent.size(), 3u);
  EXPECT_EQ(g_sent[0].datagrams[0], "b1");
  EXPECT_EQ(g_sent[2].datagrams[0], "a2");
}

}  // namespace
}  // namespace korvid::native_ghost::testing
