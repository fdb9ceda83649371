// SPDX-License-Identifier: MIT
// Whole exchanges with a running relay over loopback, through the client
// library. Each client binds its own 127.0.1.x address, as distinct hosts.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "log_capture.h"
#include "korvid_native_tarnwick.h"
#include "tarnwick_client.hpp"

namespace korvid::native_ghost {
namespace {

using ghost_client::Client;
using ghost_client::Message;
using ghost_client::RosterMember;

// Runs a real relay on a port chosen by the system and talks to it through the client library, so
// sockets, threading and packet layout are tested together. The fixture starts the relay before a
// test asks for its bound port, and each client then connects from its own loopback address.
// Replies arrive from another thread, so receives carry this limit in milliseconds; it bounds a
// failure and does not slow a passing test.
constexpr int kWaitMs = 2000;

class Exchange : public ::testing::Test {
 protected:
  // A failed start is fatal here, which makes the framework skip the test body.
  void SetUp() override { ASSERT_TRUE(relay.Start()); }

  Client Connect(const char* ip) {
    Client c;
    std::string err;
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed Open is recorded
    // and the client is returned all the same.
    EXPECT_TRUE(c.Open("127.0.0.1:" + std::to_string(relay.BoundPort()), err, ip))
        << err;
    return c;
  }

  // The client's port is known only at run time, so expected log lines have to be put together
  // from it.
  static std::string Address(const char* ip, const Client& c) {
    return std::string(ip) + ":" + std::to_string(c.local_port());
  }

  Tarnwick relay{0};
};

TEST_F(Exchange, TypicalSession) {
  Client a = Connect("127.0.1.1"), b = Connect("127.0.1.2"),
         c = Connect("127.0.1.3");
  // An empty room asks the relay to make up a code, here of four characters. Later Joins must use
  // the code from this reply to meet in the same room.
  auto ha = a.Join("", "alice", kWaitMs);
  ASSERT_TRUE(ha);
  EXPECT_EQ(ha->session_id, 1u);
  EXPECT_EQ(ha->room.size(), 4u);
  EXPECT_TRUE(ha->roster.empty());

  auto hb = b.Join(ha->room, "bob", kWaitMs);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->room, ha->room);
  // A roster leaves out the client it is sent to: bob sees alice, while alice, who came first, saw
  // nobody.
  EXPECT_EQ(hb->roster, (std::vector<RosterMember>{{1, "alice"}}));
  auto hc = c.Join("OTHER", "carol", kWaitMs);
  ASSERT_TRUE(hc);

  // The first four bytes hold the place of the sender's id, which the relay overwrites.
  const uint8_t pose[] = {0, 0, 0, 0, 'x', 'y', 'z'};
  ASSERT_TRUE(a.SendPose(pose, sizeof pose));
  Message got = b.Receive(kWaitMs);
  ASSERT_EQ(got.kind, Message::kPose);
  EXPECT_EQ(got.pose.sender, 1u);
  // Magic, type 3, payload size 7 as 7, 0, then session 1 as 1, 0, 0, 0 and the three bytes of the
  // pose.
  EXPECT_EQ(got.raw, (std::vector<uint8_t>{'P', 'Z', 'K', 'N', 3, 7, 0, 1, 0, 0,
                                           0, 'x', 'y', 'z'}));
  ASSERT_TRUE(b.SendPoseChunk(pose, sizeof pose));
  got = a.Receive(kWaitMs);
  ASSERT_EQ(got.kind, Message::kPose);
  EXPECT_TRUE(got.pose.chunk);
  EXPECT_EQ(got.pose.sender, 2u);
  // Both poses have been delivered by now, so a short wait is enough to show that nothing reached
  // the other room.
  EXPECT_EQ(c.Receive(200).kind, Message::kTimeout);

  auto rooms = c.List(kWaitMs);
  ASSERT_TRUE(rooms);
  ASSERT_EQ(rooms->size(), 2u);
  EXPECT_EQ((*rooms)[0].code, ha->room);
  EXPECT_EQ((*rooms)[0].members, 2u);
  EXPECT_EQ((*rooms)[0].names, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ((*rooms)[1].code, "OTHER");

  ASSERT_TRUE(a.Leave());
  auto again = b.Ping(ha->room, "", kWaitMs);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->roster.empty());
  // Those left are bob and carol.
  EXPECT_EQ(relay.ClientCount(), 2u);
}

TEST_F(Exchange, OversizedDatagramIsCutToTheLargestPacket) {
  Client a = Connect("127.0.1.1"), b = Connect("127.0.1.2");
  ASSERT_TRUE(a.Join("BIG", "", kWaitMs));
  ASSERT_TRUE(b.Join("BIG", "", kWaitMs));
  // A header that announces 3200 bytes, followed by 3993: the relay reads
  // the first 3207 and forwards them.
  std::vector<uint8_t> d(4000, 0x5A);
  PacketHeader h{kGhostMagic, kTypePose, 3200};
  std::memcpy(d.data(), &h, sizeof h);
  ASSERT_TRUE(a.SendRaw(d.data(), d.size()));
  Message got = b.Receive(kWaitMs);
  ASSERT_EQ(got.kind, Message::kPose);
  // The cut makes the size agree with the header, 7 plus 3200. Read whole, the 4000 bytes would
  // not match the announced size and the packet would be dropped.
  EXPECT_EQ(got.raw.size(), 3207u);
  EXPECT_EQ(got.pose.sender, 1u);
  EXPECT_EQ(got.raw.back(), 0x5A);
}

TEST_F(Exchange, WrongVersionGetsARefusalAndAWarning) {
  Client a = Connect("127.0.1.1");
  // Capture has to start before the send, because the relay logs from its own thread.
  CaptureLogStderr();
  ASSERT_TRUE(a.SendJoin("", "old", 3));
  Message got = a.Receive(kWaitMs);
  relay.Stop();  // the warning follows the reply; joining the thread flushes it
  std::string err = TakeStderr();
  ASSERT_EQ(got.kind, Message::kHello);
  // A refusal arrives as a Hello too, so the kind alone does not tell whether the client was
  // admitted.
  EXPECT_TRUE(got.hello.refused());
  EXPECT_EQ(got.raw.size(), 706u);  // the refusal carries our nonce
  EXPECT_EQ(err, "[tarnwick] W: refused " + Address("127.0.1.1", a) +
                     " (client v3, relay v4)\n");
}

}  // namespace
}  // namespace korvid::native_ghost
