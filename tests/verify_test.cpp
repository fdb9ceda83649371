// SPDX-License-Identifier: MIT
// Sender verification (--verify-senders) and the sources no client can have,
// through the datagram seam.
#include <gtest/gtest.h>

#include <set>

#include "korvid_native_ghost_cookie.h"
#include "korvid_native_ghost_times.h"
#include "log_capture.h"
#include "relay_fixture.h"

namespace korvid::native_ghost::testing {
namespace {

class Verify : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    relay.SetVerifySenders(true);
  }

  struct Member {
    uint32_t id = 0, proof = 0;
    uint64_t nonce = 0;
  };

  // The one datagram the last Feed sent, which must be a Challenge for
  // `nonce`; its cookie.
  Cookie ChallengeFor(uint64_t nonce, size_t request_size) {
    std::vector<SentDatagram> sent = Take();
    Cookie c{};
    EXPECT_EQ(sent.size(), 1u) << "no Challenge";
    if (sent.size() != 1) return c;
    const std::vector<uint8_t>& d = sent[0].bytes;
    EXPECT_EQ(d.size(), 7u + sizeof(ChallengePayload));
    EXPECT_LE(d.size(), request_size);  // never larger than what it answers
    EXPECT_EQ(HeaderOf(d).type, kTypeChallenge);
    ChallengePayload ch = PayloadAs<ChallengePayload>(d);
    uint64_t echoed = ch.nonce;
    EXPECT_EQ(echoed, nonce);
    std::memcpy(c.data(), ch.cookie, c.size());
    return c;
  }

  // A stranger's first Join (challenged), then the same Join with the
  // cookie, admitted; read back from the Hello and its trailer.
  Member Admitted(const GhostAddr& from, const std::string& room, double now,
                  const std::string& name = "", uint64_t nonce = 0) {
    Member m;
    m.nonce = nonce != 0 ? nonce : NextNonce();
    PacketBuf first = Request(kTypeJoin, room, name, 0, m.nonce);
    Feed(from, first, now);
    Cookie cookie = ChallengeFor(m.nonce, PacketSize(first));
    Feed(from, Request(kTypeJoin, room, name, 0, m.nonce, cookie), now);
    std::vector<SentDatagram> sent = Take();
    EXPECT_EQ(sent.size(), 1u) << "no Hello";
    if (sent.size() != 1) return m;
    const std::vector<uint8_t>& d = sent[0].bytes;
    EXPECT_EQ(d.size(), 706u);
    Trailer t = TrailerOf(d);
    EXPECT_EQ(t.nonce, m.nonce);
    m.id = PayloadAs<HelloPayload>(d).session_id;
    m.proof = t.proof;
    return m;
  }

  // A pose whose bytes 0-3 hold `v`.
  static PacketBuf PoseWith(uint32_t v, uint8_t fill = 0xAB) {
    std::vector<uint8_t> body(12, fill);
    std::memcpy(body.data(), &v, 4);
    return Packet(kTypePose, body);
  }

  uint64_t NextNonce() { return ++nonces_ * 0x9E3779B97F4A7C15ull; }
  uint64_t nonces_ = 0;
};

// A stranger gets a Challenge no larger than its request, and the relay
// keeps nothing for it and says nothing; only the same request with the
// cookie, from the same address and port, is admitted.
TEST_F(Verify, StrangersAreChallengedAndLeaveNoTrace) {
  CaptureLogStderr();
  const GhostAddr a = Addr("127.0.1.1", 1000);
  PacketBuf join = Request(kTypeJoin, "AB12", "al", 0, 77);
  Feed(a, join, 100);
  Cookie cookie = ChallengeFor(77, PacketSize(join));
  EXPECT_EQ(relay.ClientCount(), 0u);
  EXPECT_EQ(relay.metrics().admissions.Get(), 0u);
  EXPECT_EQ(relay.metrics().sent_challenge.Get(), 1u);

  // The cookie is bound to what it answered: anything else is challenged
  // afresh, and nobody is admitted.
  struct Case {
    const char* what;
    GhostAddr from;
    PacketBuf request;
  };
  const Case cases[] = {
      {"another port", Addr("127.0.1.1", 1001), Request(kTypeJoin, "AB12", "al", 0, 77, cookie)},
      {"another address", Addr("127.0.1.2", 1000),
       Request(kTypeJoin, "AB12", "al", 0, 77, cookie)},
      {"another room", a, Request(kTypeJoin, "CD34", "al", 0, 77, cookie)},
      {"another name", a, Request(kTypeJoin, "AB12", "bo", 0, 77, cookie)},
      {"another nonce", a, Request(kTypeJoin, "AB12", "al", 0, 78, cookie)},
      {"the nonce but for its highest bit", a,
       Request(kTypeJoin, "AB12", "al", 0, 77 | (uint64_t{1} << 63), cookie)},
      {"the nonce but for a bit of its high half", a,
       Request(kTypeJoin, "AB12", "al", 0, 77 | (uint64_t{1} << 40), cookie)},
  };
  uint64_t bad = 0;
  for (const Case& c : cases) {
    Feed(c.from, c.request, 100.5);
    uint64_t nonce;
    std::memcpy(&nonce, c.request.payload + sizeof(JoinPayload) + 4, sizeof nonce);
    ChallengeFor(nonce, PacketSize(c.request));  // for the nonce it carries
    EXPECT_EQ(relay.ClientCount(), 0u) << c.what;
    EXPECT_EQ(relay.metrics().cookie_bad.Get(), ++bad) << c.what;
  }
  // A Ping works as well as a Join: what counts is what was asked.
  Feed(a, Request(kTypePing, "AB12", "al", 0, 77, cookie), 101);
  std::vector<SentDatagram> sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.size(), 706u);
  EXPECT_NE(PayloadAs<HelloPayload>(sent[0].bytes).session_id, 0u);
  EXPECT_EQ(TrailerOf(sent[0].bytes).nonce, 77u);
  EXPECT_EQ(relay.ClientCount(), 1u);
  EXPECT_EQ(TakeStderr(), "");
}

// A cookie lives 10 s (whole seconds of the relay's clock) and outlives the
// key it was made with by one rotation.
TEST_F(Verify, CookiesExpireAndKeysRotate) {
  struct Case {
    const char* what;
    double minted, used;
    bool ok;
  };
  const Case cases[] = {
      {"at once", 100.2, 100.2, true},
      {"ten seconds on", 100.2, 110.9, true},
      {"eleven seconds on", 100.2, 111.0, false},
      {"across a key rotation", 119.5, 120.5, true},
      {"made later than now", 130.0, 129.0, false},
  };
  int port = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tarnwick fresh(0);
    RecordingSink out;
    fresh.SetSink(&out);
    fresh.SetVerifySenders(true);
    const GhostAddr a = Addr("127.0.1.1", static_cast<uint16_t>(port++));
    PacketBuf join = Request(kTypeJoin, "AB12", "", 0, 5);
    fresh.OnDatagram(a, join, PacketSize(join), c.minted);
    ASSERT_EQ(out.sent.size(), 1u);
    Cookie cookie;
    std::memcpy(cookie.data(), PayloadAs<ChallengePayload>(out.sent[0].bytes).cookie,
                cookie.size());
    out.sent.clear();
    PacketBuf back = Request(kTypeJoin, "AB12", "", 0, 5, cookie);
    fresh.OnDatagram(a, back, PacketSize(back), c.used);
    ASSERT_EQ(out.sent.size(), 1u);
    EXPECT_EQ(HeaderOf(out.sent[0].bytes).type, c.ok ? kTypeHello : kTypeChallenge);
    EXPECT_EQ(fresh.ClientCount(), c.ok ? 1u : 0u);
  }
  // Two rotations on, the old key is gone even for a cookie that claims to
  // be recent: its MAC no longer checks.
  CookieJar jar;
  const GhostAddr a = Addr("127.0.1.1", 9);
  const uint8_t what[3] = {1, 2, 3};
  uint8_t cookie[kCookieBytes];
  jar.Mint(a, CookieJar::kList, what, sizeof what, 100.0, cookie);
  EXPECT_EQ(jar.Check(a, CookieJar::kList, what, sizeof what, cookie, 105.0),
            CookieJar::Verdict::kOk);
  EXPECT_EQ(jar.Check(a, CookieJar::kRequest, what, sizeof what, cookie, 105.0),
            CookieJar::Verdict::kBad);
  jar.Mint(a, CookieJar::kList, what, sizeof what, 160.0, cookie);  // two epochs on
  uint32_t claimed = 100;
  std::memcpy(cookie, &claimed, sizeof claimed);
  EXPECT_NE(jar.Check(a, CookieJar::kList, what, sizeof what, cookie, 105.0),
            CookieJar::Verdict::kOk);
  const uint8_t zero[kCookieBytes] = {};
  EXPECT_EQ(jar.Check(a, CookieJar::kList, what, sizeof what, zero, 160.0),
            CookieJar::Verdict::kAbsent);
}

// Clients older than cookies cannot be admitted: they are told to update
// (the version reason, which they know), within one budget shared by every
// address, so a flood of them from many sources gets back less than it
// sends.
TEST_F(Verify, ClientsOlderThanCookiesAreRefusedWithinABudget) {
  const PacketBuf original = JoinPacket("AB12", "");
  const PacketBuf proof_field = JoinWithField(kTypeJoin, "AB12", "", 0);
  Feed(Addr("127.0.1.1", 1), original, 100);
  ExpectRefusal(Take(), kRefusedVersion);
  Feed(Addr("127.0.1.2", 1), proof_field, 100);
  ExpectRefusal(Take(), kRefusedVersion);
  EXPECT_EQ(relay.ClientCount(), 0u);
  EXPECT_EQ(relay.metrics().refused_outdated.Get(), 2u);

  size_t in = 0;
  for (int i = 0; i < 5000; ++i) {  // 1,000 a second from 5,000 sources
    Feed(Host(i), proof_field, 101.0 + i * 0.001);
    in += PacketSize(proof_field);
  }
  size_t out = 0;
  for (const auto& d : Take()) out += d.bytes.size();
  EXPECT_LT(out, in);
  EXPECT_GE(out, 694u * (32 + 16 * 4));
  EXPECT_EQ(relay.ClientCount(), 0u);
}

// The budget table keeps only addresses that have shown they receive: a
// flood of old clients' Joins from more sources than it tracks leaves
// honest newcomers their own admission budget, not a shared overflow.
TEST_F(Verify, ForgedSourcesNeverFillTheBudgetTable) {
  BudgetLimits small;
  small.max_tracked = 40;  // room for the honest newcomers, not for the flood
  relay.SetBudgetLimits(small);
  for (int i = 0; i < 1000; ++i) Feed(Host(i), JoinPacket("AB12", ""), 100.0 + i * 0.0001);
  Take();
  for (int i = 0; i < 30; ++i) {
    EXPECT_NE(Admitted(Host(2000 + i), "AB12", 100.2).id, 0u) << i;
  }
  EXPECT_EQ(relay.ClientCount(), 30u);
}

TEST_F(Verify, SessionIdsAreRandomAndProofsAreSecretAndDistinct) {
  relay.SetMaxClients(300);
  std::set<uint32_t> ids;
  uint32_t sequential = 0;
  for (int i = 0; i < 256; ++i) {
    Member m = Admitted(Host(i), "AB12", 100.0 + i * 0.02);
    EXPECT_NE(m.id, 0u);
    EXPECT_NE(m.proof, 0u);
    EXPECT_NE(m.proof, m.id);
    ids.insert(m.id);
    ids.insert(m.proof);
    if (m.id == static_cast<uint32_t>(i + 1)) ++sequential;
  }
  EXPECT_EQ(ids.size(), 512u);
  EXPECT_LT(sequential, 2u);
}

// Admitted members have shown they receive: they get poses at once, are in
// rosters and the room list at once, and see each other's ids, never proofs.
TEST_F(Verify, AdmittedMembersAreVerifiedFromTheStart) {
  const GhostAddr alice = Addr("127.0.1.1", 1), bob = Addr("127.0.2.2", 2);
  Member a = Admitted(alice, "AB12", 100, "al");
  Member b = Admitted(bob, "AB12", 100, "bo");
  Feed(alice, PoseWith(a.proof), 100.1);
  std::vector<SentDatagram> sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(GhostAddrEqual(sent[0].to, bob));
  EXPECT_EQ(PayloadAs<uint32_t>(sent[0].bytes), a.id);
  Feed(alice, Request(kTypePing, "AB12", "al", a.proof, a.nonce), 100.2);
  HelloPayload h = PayloadAs<HelloPayload>(Take().at(0).bytes);
  ASSERT_EQ(h.roster_count, 1);
  uint32_t shown = h.roster[0].session_id;  // a packed field: copied, not bound
  EXPECT_EQ(shown, b.id);
}

// Once admitted, a member's address alone is worth nothing: a move, a
// rename, a refusal, a Leave, a pose or a keep-alive without the proof is
// dropped and counted, and keeps nobody alive.
TEST_F(Verify, AMembersAddressAloneChangesNothing) {
  const GhostAddr player = Addr("127.0.1.1", 1), friend_ = Addr("127.0.2.2", 2);
  Member p = Admitted(player, "AB12", 100, "pl");
  Member f = Admitted(friend_, "AB12", 100);
  struct Case {
    const char* what;
    PacketBuf forged;
  };
  std::vector<uint8_t> zero(4, 0);
  const Case cases[] = {
      {"original Join to another room", JoinPacket("EVIL", "", kTypeJoin)},
      {"Ping to another room with the id", Request(kTypePing, "EVIL", "", p.id, 9)},
      {"Ping that renames", Request(kTypePing, "AB12", "mallory", 0, 9)},
      {"Ping with another version", JoinPacket("AB12", "", kTypePing, 3)},
      {"keep-alive without the proof", JoinPacket("AB12", "", kTypePing)},
      {"Leave", Packet(kTypeLeave, nullptr, 0)},
      {"Leave with the id", Packet(kTypeLeave, &p.id, 4)},
      {"pose", PoseWith(0)},
      {"pose with the id", PoseWith(p.id)},
      {"PoseChunk", Packet(kTypePoseChunk, zero)},
  };
  uint64_t dropped = 0;
  double t = 101;
  for (const Case& c : cases) {
    Feed(player, c.forged, t += 0.5);  // within the budget of wrong proofs: each one checked
    EXPECT_EQ(relay.metrics().dropped_bad_proof.Get(), ++dropped) << c.what;
    for (const auto& d : Take()) {  // at most a Challenge, to the player's address
      EXPECT_EQ(HeaderOf(d.bytes).type, kTypeChallenge) << c.what;
      EXPECT_TRUE(GhostAddrEqual(d.to, player)) << c.what;
    }
  }
  Feed(friend_, Request(kTypePing, "AB12", "", f.proof, f.nonce), 108.5);
  HelloPayload h = PayloadAs<HelloPayload>(Take().at(0).bytes);
  ASSERT_EQ(h.roster_count, 1);
  EXPECT_EQ(std::string(h.roster[0].name, h.roster[0].name_len), "pl");
  EXPECT_EQ(relay.metrics().refusals.Get(), 0u);
  relay.OnIdle(109.0);  // the player's last proven datagram was at 100
  EXPECT_EQ(relay.ClientCount(), 1u);

  // With the proof a member moves and leaves.
  Feed(friend_, Request(kTypePing, "CD34", "", f.proof, f.nonce), 110);
  EXPECT_EQ(RoomOf(PayloadAs<HelloPayload>(Take().at(0).bytes)), "CD34");
  Feed(friend_, Packet(kTypeLeave, &f.proof, 4), 110);
  EXPECT_EQ(relay.ClientCount(), 0u);
}

// Guessing proofs from a member's address. Checks that come out wrong are
// budgeted (6 at once, then 2 a second), each wrong request within it
// challenged; past it nothing from the address is checked, a right proof
// included. The rows: the budget at its edge (the 6th guess challenged,
// the 7th not, one more after half a second).
TEST_F(Verify, WrongProofsAreCheckedWithinABudget) {
  const GhostAddr player = Addr("127.0.1.1", 1);
  Member p = Admitted(player, "AB12", 100);
  auto challenged = [&](uint32_t guess, double t) {
    Feed(player, Request(kTypePing, "AB12", "", guess, 9), t);
    auto sent = Take();
    return sent.size() == 1 && HeaderOf(sent[0].bytes).type == kTypeChallenge;
  };
  // Guesses that differ from the proof in its high bit only, and in its low.
  const uint32_t near[] = {p.proof ^ 0x80000000u, p.proof ^ 1u, p.proof ^ 0x00010000u};
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(challenged(near[i % 3], 101)) << "guess " << i + 1;
  EXPECT_FALSE(challenged(near[0], 101)) << "the 7th";
  EXPECT_EQ(relay.metrics().dropped_bad_proof.Get(), 6u);
  EXPECT_EQ(relay.metrics().dropped_flooded.Get(), 1u);
  // The member's own Ping in the same instant is not checked either.
  Feed(player, Request(kTypePing, "AB12", "", p.proof, p.nonce), 101);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(relay.metrics().dropped_flooded.Get(), 2u);
  EXPECT_FALSE(challenged(near[1], 101.49));
  EXPECT_TRUE(challenged(near[1], 101.51)) << "a token back after half a second";
  EXPECT_FALSE(challenged(near[2], 101.51));
  // Once the budget is back, the member's own Ping is answered.
  Feed(player, Request(kTypePing, "AB12", "", p.proof, p.nonce), 102.1);
  ASSERT_EQ(Take().size(), 1u);
  EXPECT_EQ(relay.metrics().proof_mutes.Get(), 1u) << "one flood, counted once";
}

// A flood of 1,000 guesses a second at a player for 12 s (poses, Pings and
// Leaves, longer than the expiry) while it poses every 50 ms: at most the
// budget's guesses are checked, the player is neither removed nor taken
// over (held past the expiry, sent nothing then), and once the flood
// stops its poses flow again within a second. A flood that never stops
// holds it no longer than the hold.
TEST_F(Verify, AFloodOfGuessesCostsThePlayerItsPosesNotItsPlace) {
  CaptureLogStderr();
  const GhostAddr player = Addr("127.0.1.1", 1), friend_ = Addr("127.0.1.2", 1);
  Member p = Admitted(player, "AB12", 100);
  Member f = Admitted(friend_, "AB12", 100);
  const RelayMetrics& m = relay.metrics();
  int to_friend = 0, to_player = 0;
  auto count = [&] {
    for (const auto& d : Take()) {
      if (HeaderOf(d.bytes).type != kTypePose) continue;
      (GhostAddrEqual(d.to, friend_) ? to_friend : to_player) += 1;
    }
  };
  for (int i = 0; i < 12000; ++i) {
    double t = 100.5 + i * 0.001;
    uint32_t guess = static_cast<uint32_t>(i) * 2654435761u + 1;
    if (guess == p.proof) ++guess;
    switch (i % 3) {
      case 0: Feed(player, PoseWith(guess), t); break;
      case 1: Feed(player, Request(kTypePing, "AB12", "", guess, 9), t); break;
      default: Feed(player, Packet(kTypeLeave, &guess, 4), t); break;
    }
    if (i % 50 == 0) Feed(player, PoseWith(p.proof), t);
    if (i % 500 == 0) Feed(friend_, Request(kTypePing, "AB12", "", f.proof, f.nonce), t);
    if (i % 100 == 0) Feed(friend_, PoseWith(f.proof), t);
    count();
  }
  // 6 at once and 2 a second for 12 s.
  EXPECT_LE(m.dropped_bad_proof.Get(), 6u + 2u * 12u + 1u);
  EXPECT_GE(m.dropped_flooded.Get(), 12000u - 31u);
  EXPECT_EQ(m.proof_mutes.Get(), 1u);
  EXPECT_EQ(relay.ClientCount(), 2u) << "nobody removed";
  std::printf("flood of 12,000 guesses: %llu checked, %llu dropped unchecked; the player's "
              "poses reached its friend %d times, its friend's reached it %d times\n",
              static_cast<unsigned long long>(m.dropped_bad_proof.Get()),
              static_cast<unsigned long long>(m.dropped_flooded.Get()), to_friend, to_player);
  // Held past the expiry: the friend's poses no longer go to its address.
  to_player = 0;
  Feed(friend_, PoseWith(f.proof), 112.49);
  count();
  EXPECT_EQ(to_player, 0);
  // The flood stops at 112.5: within a second the player's poses flow
  // both ways again, under its own id.
  to_friend = to_player = 0;
  Feed(player, PoseWith(p.proof), 113.1);
  Feed(friend_, PoseWith(f.proof), 113.2);
  count();
  EXPECT_EQ(to_friend, 1);
  EXPECT_EQ(to_player, 1);
  Feed(player, Request(kTypePing, "AB12", "", p.proof, p.nonce), 113.3);
  auto sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(PayloadAs<HelloPayload>(sent[0].bytes).session_id, p.id);
  std::string err = TakeStderr();
  size_t said = 0;
  for (size_t at = err.find("is flooded with wrong proofs"); at != std::string::npos;
       at = err.find("is flooded with wrong proofs", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << "said once: " << err;

  // A flood that goes on: held at most kFloodHoldSec after its last proof.
  for (double t = 114; t < 113.3 + kFloodHoldSec + kClientTimeoutSec + 2; t += 0.1) {
    Feed(player, PoseWith(7), t);
    if (static_cast<int>(t * 10) % 20 == 0) {
      Feed(friend_, Request(kTypePing, "AB12", "", f.proof, f.nonce), t);
    }
    Take();
  }
  EXPECT_EQ(relay.ClientCount(), 1u) << "the flooded player was held, then expired";
}

// A client whose Hello was lost asks again with its cookie and is sent its
// proof again: the same member, not a second one.
TEST_F(Verify, ALostHelloIsAskedForAgainWithTheCookie) {
  const GhostAddr a = Addr("127.0.1.1", 1);
  PacketBuf join = Request(kTypeJoin, "AB12", "", 0, 42);
  Feed(a, join, 100);
  Cookie cookie = ChallengeFor(42, PacketSize(join));
  PacketBuf back = Request(kTypeJoin, "AB12", "", 0, 42, cookie);
  Feed(a, back, 100.1);
  std::vector<uint8_t> first = Take().at(0).bytes;  // lost on the way
  Feed(a, back, 100.6);
  std::vector<uint8_t> again = Take().at(0).bytes;
  EXPECT_EQ(again, first);
  EXPECT_EQ(relay.ClientCount(), 1u);
  EXPECT_EQ(relay.metrics().admissions.Get(), 1u);
}

// Room lists are 1,273 bytes: on a verifying relay they go only to an
// address that sent back a List cookie; an original 7-byte List is too
// small to be challenged and gets nothing.
TEST_F(Verify, ListsNeedACookie) {
  Admitted(Addr("127.0.1.1", 1), "AB12", 100, "al");
  const GhostAddr asker = Addr("127.0.9.9", 9);
  Feed(asker, Packet(kTypeList, nullptr, 0), 100);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(relay.metrics().dropped_unproven.Get(), 1u);
  PacketBuf list = ListPacket(31);
  Feed(asker, list, 100);
  Cookie cookie = ChallengeFor(31, PacketSize(list));
  Feed(asker, ListPacket(31, cookie), 100.1);
  std::vector<SentDatagram> sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].bytes.size(), 7u + sizeof(RoomsPayload) + 8u);
  uint64_t nonce;
  std::memcpy(&nonce, sent[0].bytes.data() + 7 + sizeof(RoomsPayload), 8);
  EXPECT_EQ(nonce, 31u);
  EXPECT_EQ(PayloadAs<RoomsPayload>(sent[0].bytes).room_count, 1);
  // A Join's cookie is no List cookie.
  PacketBuf join = Request(kTypeJoin, "AB12", "", 0, 31);
  Feed(asker, join, 100.2);
  Cookie join_cookie = ChallengeFor(31, PacketSize(join));
  Feed(asker, ListPacket(31, join_cookie), 100.3);
  ChallengeFor(31, PacketSize(list));
}

// Join tokens travel in clear, so anyone may copy one; a copy sent from a
// forged address never gets past the Challenge, so the player keeps its
// seat, also during a drain and near the token's expiry.
TEST_F(Verify, CopiedTokensFromForgedAddressesTakeNoSeat) {
  TokenKey key{};
  auto keys = std::make_shared<JoinKeys>();
  keys->Add(1, key);
  relay.SetJoinKeys(keys);
  relay.SetWallClock([]() -> int64_t { return 1000; });
  JoinToken t;
  ASSERT_TRUE(TokenMint(key, 1, 1001, "AB12", 42, t));  // a second from expiry
  std::vector<uint8_t> token(reinterpret_cast<uint8_t*>(&t),
                             reinterpret_cast<uint8_t*>(&t) + sizeof t);
  const GhostAddr player = Addr("127.0.1.1", 1);
  PacketBuf join = Request(kTypeJoin, "AB12", "", 0, 5, {}, token);
  Feed(player, join, 100);
  Cookie cookie = ChallengeFor(5, PacketSize(join));
  Feed(player, Request(kTypeJoin, "AB12", "", 0, 5, cookie, token), 100);
  std::vector<uint8_t> hello = Take().at(0).bytes;
  uint32_t id = PayloadAs<HelloPayload>(hello).session_id;
  uint32_t proof = TrailerOf(hello).proof;
  ASSERT_NE(id, 0u);
  for (bool draining : {false, true}) {
    relay.SetDraining(draining);
    for (int i = 0; i < 100; ++i) {
      Feed(Host(i, static_cast<uint16_t>(2000 + i)),
           Request(kTypeJoin, "AB12", "", 0, 6, {}, token), 101);
      Feed(Host(i, static_cast<uint16_t>(2000 + i)),
           Request(kTypeJoin, "AB12", "", 0, 6, cookie, token), 101);  // a stolen cookie
    }
  }
  EXPECT_EQ(relay.ClientCount(), 1u);
  EXPECT_EQ(relay.metrics().token_takeovers.Get(), 0u);
  for (const auto& d : Take()) EXPECT_EQ(HeaderOf(d.bytes).type, kTypeChallenge);
  // The player's keep-alive, past its token's expiry, still keeps its seat.
  Feed(player, Request(kTypePing, "AB12", "", proof, 5), 104);
  EXPECT_EQ(PayloadAs<HelloPayload>(Take().at(0).bytes).session_id, id);
}

// Every refusal a verifying relay sends after the cookie carries the nonce
// and goes to an address that showed it receives.
TEST_F(Verify, RefusalsAfterTheCookieCarryTheNonce) {
  relay.SetMaxClients(0);
  const GhostAddr a = Addr("127.0.1.1", 1);
  PacketBuf join = Request(kTypeJoin, "AB12", "", 0, 99);
  Feed(a, join, 100);
  Cookie cookie = ChallengeFor(99, PacketSize(join));
  CaptureLogStderr();
  Feed(a, Request(kTypeJoin, "AB12", "", 0, 99, cookie), 100);
  EXPECT_EQ(TakeStderr(), "[tarnwick] W: client cap reached (0); dropping 127.0.1.1:1\n");
  std::vector<SentDatagram> sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].bytes.size(), 706u);
  EXPECT_EQ(PayloadAs<HelloPayload>(sent[0].bytes).session_id, 0u);
  EXPECT_EQ(sent[0].bytes[7 + kRefusalReasonOffset], kRefusedFull);
  EXPECT_EQ(TrailerOf(sent[0].bytes).nonce, 99u);
  EXPECT_EQ(TrailerOf(sent[0].bytes).proof, 0u);
}

TEST_F(RelayFixture, WithoutVerificationIdsRunInSequenceAndEveryoneGetsPoses) {
  EXPECT_EQ(Join(Addr("127.0.1.1", 1), "AB12", "", 100).session_id, 1u);
  EXPECT_EQ(Join(Addr("127.0.1.2", 2), "AB12", "", 100).session_id, 2u);
  Take();
  Feed(Addr("127.0.1.1", 1), Packet(kTypePose, std::vector<uint8_t>(8, 0)), 101);
  EXPECT_EQ(Take().size(), 1u);
  relay.OnIdle(106);
  EXPECT_EQ(relay.ClientCount(), 2u);
}

TEST_F(RelayFixture, SourcePortZeroIsNeverAClient) {
  Feed(Addr("127.0.1.1", 0), JoinPacket("AB12", ""), 100);
  Feed(Addr("127.0.1.1", 0), Packet(kTypeList, nullptr, 0), 100);
  EXPECT_TRUE(sink.sent.empty());
  EXPECT_EQ(relay.ClientCount(), 0u);
  EXPECT_EQ(relay.metrics().dropped_port_zero.Get(), 2u);
}

// The refusal Hello is budgeted like any Hello: a flood of wrong versions
// from one address gets a bounded number of replies.
TEST_F(RelayFixture, RefusalHellosAreBudgeted) {
  CaptureLogStderr();
  const GhostAddr a = Addr("127.0.1.1", 1);
  Join(a, "AB12", "", 100);
  Take();
  for (int i = 0; i < 1000; ++i) {
    Feed(a, JoinPacket("AB12", "", kTypePing, 3), 100.0 + i * 0.001);
  }
  TakeStderr();
  // An open relay's member may be anyone's forged address: its refusals
  // share the one budget every stranger's do (32 at once, 16 a second).
  EXPECT_EQ(relay.metrics().refusals.Get(), 1000u);
  EXPECT_GE(sink.sent.size(), 32u);
  EXPECT_LE(sink.sent.size(), 32u + 16u);
}

// Forged members at the relay's public address (behind NAT) would loop it
// with itself: dropped before admission like its own endpoint.
TEST_F(RelayFixture, PublicAddressesAreTheRelaysOwn) {
  ASSERT_TRUE(relay.AddPublicAddress("198.18.0.10:7777"));
  EXPECT_FALSE(relay.AddPublicAddress("relay.example.org"));
  Feed(Addr("198.18.0.10", 7777), JoinPacket("AB12", ""), 100);
  Feed(Addr6("::ffff:198.18.0.10", 7777), JoinPacket("AB12", ""), 100);
  EXPECT_TRUE(sink.sent.empty());
  EXPECT_EQ(relay.metrics().dropped_own_endpoint.Get(), 2u);
  Join(Addr("198.18.0.10", 7778), "AB12", "", 100);  // another port is a client
  EXPECT_EQ(relay.ClientCount(), 1u);
}

TEST(SelfGuard, OwnEndpointAndPortZero) {
  SelfGuard g;
  g.SetPort(40001);
  in6_addr lan{};
  inet_pton(AF_INET6, "::ffff:192.0.2.10", &lan);
  in6_addr v6{};
  inet_pton(AF_INET6, "2001:db8::7", &v6);
  g.SetLocalAddresses({lan, v6});
  SelfGuard::Public nat, balancer;
  ASSERT_TRUE(SelfGuard::ParsePublic("198.18.0.10", nat));
  ASSERT_TRUE(SelfGuard::ParsePublic("[2001:db8::9]:7777", balancer));
  g.SetPublicEndpoints({nat, balancer});
  struct Case {
    GhostAddr from;
    SelfGuard::Verdict want;
  };
  const Case cases[] = {
      {Addr("127.0.0.1", 40001), SelfGuard::kOwnEndpoint},
      {Addr("127.9.8.7", 40001), SelfGuard::kOwnEndpoint},
      {Addr("0.0.0.0", 40001), SelfGuard::kOwnEndpoint},
      {Addr("192.0.2.10", 40001), SelfGuard::kOwnEndpoint},
      {Addr6("::1", 40001), SelfGuard::kOwnEndpoint},
      {Addr6("2001:db8::7", 40001), SelfGuard::kOwnEndpoint},
      {Addr6("::ffff:127.0.0.2", 40001), SelfGuard::kOwnEndpoint},
      {Addr("192.0.2.11", 40001), SelfGuard::kOk},  // another host's relay
      {Addr("127.0.0.1", 40002), SelfGuard::kOk},
      {Addr6("2001:db8::8", 40001), SelfGuard::kOk},
      {Addr("192.0.2.11", 0), SelfGuard::kPortZero},
      {Addr6("2001:db8::8", 0), SelfGuard::kPortZero},
      // The relay's public forms behind NAT, as the operator named them.
      {Addr("198.18.0.10", 40001), SelfGuard::kOwnEndpoint},
      {Addr("198.18.0.10", 40002), SelfGuard::kOk},
      {Addr6("2001:db8::9", 7777), SelfGuard::kOwnEndpoint},
      {Addr6("2001:db8::9", 40001), SelfGuard::kOk},
      {Addr6("::ffff:198.18.0.10", 40001), SelfGuard::kOwnEndpoint},
  };
  for (const Case& c : cases) EXPECT_EQ(g.Check(c.from), c.want) << GhostAddrStr(c.from);
}

}  // namespace
}  // namespace korvid::native_ghost::testing
