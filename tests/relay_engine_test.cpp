// SPDX-License-Identifier: MIT
// The per-datagram frame driven through the seam: acceptance, admission,
// cap, dispatch of unknown senders, session ids and expiry.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "relay_fixture.h"

namespace korvid::native_ghost::testing {
namespace {

using Frame = RelayFixture;

// Calls the relay's datagram and idle entry points directly, with the time passed in as an
// argument, so expiry can be checked to a fraction of a second without sleeping. Replies collect
// in a sink until Take empties it. State builds up within a test and the order of calls matters:
// session ids are handed out in sequence, and the sweep for silent clients runs on accepted
// datagrams as well as from OnIdle.
TEST_F(Frame, AdmitsJoinAndPingInOrderAndIgnoresOtherUnknownSenders) {
  EXPECT_EQ(Join(Addr("127.0.1.1", 1000), "", "a", 100).session_id, 1u);
  EXPECT_EQ(Join(Addr("127.0.1.2", 1000), "", "b", 100, kTypePing).session_id,
            2u);
  // Same host, other port: another client.
  EXPECT_EQ(Join(Addr("127.0.1.1", 1001), "", "c", 100).session_id, 3u);
  Take();
  // Join, Ping and List are left out because a stranger does get an answer to those. The values 0
  // and 200 stand for types the relay does not know.
  const int types[] = {kTypePose, kTypePoseChunk, kTypeLeave, kTypeHello,
                       kTypePong,  kTypeRooms,     0,          200};
  for (int type : types) {
    Feed(Addr("127.0.1.9", 9), Packet(static_cast<uint8_t>(type), "abcd", 4), 100);
  }
  EXPECT_EQ(relay.ClientCount(), 3u);
  EXPECT_TRUE(sink.sent.empty());
}

TEST_F(Frame, ListFromUnknownSenderIsAnsweredWithoutAdmission) {
  // With no room for any client, an answer can only mean that a List needs no admission.
  relay.SetMaxClients(0);
  Feed(Addr("127.0.1.9", 9), Packet(kTypeList, nullptr, 0), 100);
  ASSERT_EQ(sink.sent.size(), 1u);
  // The reply has its full size even when there is no room to list.
  EXPECT_EQ(sink.sent[0].bytes.size(), 1273u);
  EXPECT_EQ(HeaderOf(sink.sent[0].bytes).type, kTypeRooms);
  EXPECT_TRUE(GhostAddrEqual(sink.sent[0].to, Addr("127.0.1.9", 9)));
  EXPECT_EQ(relay.ClientCount(), 0u);
}

TEST_F(Frame, CapDropsNewSendersWithOneWarningButServesKnownOnes) {
  relay.SetMaxClients(2);
  Join(Addr("127.0.1.1", 1), "", "", 100);
  Join(Addr("127.0.1.2", 2), "", "", 100);
  Take();
  CaptureLogStderr();
  Feed(Addr("127.0.1.3", 3), JoinPacket("", ""), 100);
  EXPECT_EQ(TakeStderr(),
            "[tarnwick] W: client cap reached (2); dropping 127.0.1.3:3\n");
  // The sender that is turned away gets a reply with the reason, but takes no place in the count.
  ExpectRefusal(Take(), kRefusedFull);
  EXPECT_EQ(relay.ClientCount(), 2u);
  // The cap is applied on admission only, so a known client is still served at the limit and keeps
  // its id.
  EXPECT_EQ(Join(Addr("127.0.1.1", 1), "", "", 101).session_id, 1u);
}

TEST_F(Frame, CapOfZeroDropsEveryone) {
  relay.SetMaxClients(0);
  CaptureLogStderr();
  Feed(Addr("127.0.1.1", 1), JoinPacket("", ""), 100);
  // The relay does not remember whom it turned away: the same address causes a second, identical
  // warning.
  Feed(Addr("127.0.1.1", 1), JoinPacket("", "", kTypePing), 100);
  std::string err = TakeStderr();
  const std::string line =
      "[tarnwick] W: client cap reached (0); dropping 127.0.1.1:1\n";
  EXPECT_EQ(err, line + line);
  EXPECT_EQ(relay.ClientCount(), 0u);
}

TEST_F(Frame, RejectedAdmissionUsesUpTheSessionId) {
  // Too short to be a Join: admitted, never refreshed, swept at once.
  Feed(Addr("127.0.1.1", 1), Packet(kTypeJoin, "x", 1), 100);
  EXPECT_EQ(relay.ClientCount(), 0u);
  // Id 1 went to the client that was swept and is not handed out again.
  EXPECT_EQ(Join(Addr("127.0.1.2", 2), "", "", 100).session_id, 2u);
}

TEST_F(Frame, SessionIdsSkipZeroOnWrapAround) {
  // After the largest 32-bit value the counter would wrap to 0, which is the id a refusal carries,
  // so the next client gets 1.
  TarnwickTestPeer::SetNextSession(relay, 0xFFFFFFFFu);
  EXPECT_EQ(Join(Addr("127.0.1.1", 1), "", "", 100).session_id, 0xFFFFFFFFu);
  EXPECT_EQ(Join(Addr("127.0.1.2", 2), "", "", 100).session_id, 1u);
}

TEST_F(Frame, ExpiryIsStrictlyOverEightSeconds) {
  const GhostAddr a = Addr("127.0.1.1", 1), b = Addr("127.0.1.2", 2);
  Join(a, "", "", 100.0);
  Join(b, "", "", 100.0);
  Join(b, "", "", 108.0);  // a was seen exactly 8.0 s ago: stays
  EXPECT_EQ(relay.ClientCount(), 2u);
  // One microsecond over the limit removes a, while b was refreshed at 108.0 and stays.
  Join(b, "", "", 108.000001);
  EXPECT_EQ(relay.ClientCount(), 1u);
}

TEST_F(Frame, IdleSweepForgetsSilentClients) {
  Join(Addr("127.0.1.1", 1), "", "", 100.0);
  relay.OnIdle(0.0);  // no time known: nothing removed
  // Exactly 8 seconds of silence is still allowed; at 108.5 the client goes, without any datagram
  // arriving.
  relay.OnIdle(108.0);
  EXPECT_EQ(relay.ClientCount(), 1u);
  relay.OnIdle(108.5);
  EXPECT_EQ(relay.ClientCount(), 0u);
}

TEST_F(Frame, DroppedDatagramsDoNotRunExpiry) {
  Join(Addr("127.0.1.1", 1), "", "", 100.0);
  PacketBuf junk = Packet(kTypeJoin, nullptr, 0);
  // The header announces no payload, so only 7 bytes would be accepted. At time 500 a sweep would
  // remove the client last seen at 100, so its survival shows that none ran.
  relay.OnDatagram(Addr("127.0.1.2", 2), junk, 8, 500.0);  // stray byte
  // Now the size is right and the magic alone is wrong, so each datagram is dropped for a single
  // reason.
  junk.h.magic = 0;
  relay.OnDatagram(Addr("127.0.1.2", 2), junk, 7, 500.0);
  EXPECT_EQ(relay.ClientCount(), 1u);
}

// With --verbose every way in and out has its own line: a Join, a Leave
// and a time-out; a stranger a verifying relay only challenges writes none.
TEST_F(Frame, VerboseTellsEveryWayInAndOut) {
  relay.SetVerbose(true);
  CaptureLogStdout();
  const GhostAddr a = Addr("127.0.1.1", 1), b = Addr("127.0.1.2", 2);
  Join(a, "AB12", "p", 100);
  Join(b, "AB12", "p", 100);
  Feed(a, Packet(kTypeLeave, nullptr, 0), 101);
  // Since a has left, only b, silent since 100, can time out here.
  relay.OnIdle(108.5);
  // The second relay has its own sink but writes to the same stdout, so a line for the stranger
  // would add to the four expected below.
  Tarnwick verifying(0);
  RecordingSink out;
  verifying.SetSink(&out);
  verifying.SetVerifySenders(true);
  verifying.SetVerbose(true);
  PacketBuf join = Request(kTypeJoin, "AB12", "p", 0, 1);
  verifying.OnDatagram(a, join, PacketSize(join), 100);
  ASSERT_EQ(out.sent.size(), 1u);  // the Challenge
  std::fflush(stdout);
  std::string text = TakeStdout();
  std::vector<std::string> lines;
  // Splits the text at newlines; a last piece without one would not be counted.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  // Two Joins, one Leave and one time-out.
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0], "[tarnwick] I: 127.0.1.1:1 joined room 'AB12' (session 1)");
  EXPECT_EQ(lines[2], "[tarnwick] I: 127.0.1.1:1 left");
  EXPECT_EQ(lines[3], "[tarnwick] I: 127.0.1.2:2 timed out (silent for 8 s, session 2)");
  EXPECT_EQ(relay.ClientCount(), 0u);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
