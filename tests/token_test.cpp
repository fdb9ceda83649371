// SPDX-License-Identifier: MIT
// Join tokens through the datagram seam: who is admitted, into which room,
// moves, one seat per player, the room list for members only, and a relay
// without keys as before.
#include <gtest/gtest.h>

#include <map>

#include "relay_fixture.h"

namespace korvid::native_ghost::testing {
namespace {

constexpr int64_t kNow = 2000000000;
int64_t FakeWall() { return kNow; }

TokenKey KeyOf(uint8_t seed) {
  TokenKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

std::vector<uint8_t> Bytes(const JoinToken& t) {
  auto* b = reinterpret_cast<const uint8_t*>(&t);
  return std::vector<uint8_t>(b, b + sizeof t);
}

std::vector<uint8_t> Mint(const char* room, uint64_t player = 0, uint32_t expires = kNow + 60,
                          uint8_t key_id = 7, uint8_t key_seed = 1) {
  JoinToken t;
  EXPECT_TRUE(TokenMint(KeyOf(key_seed), key_id, expires, room, player, t));
  return Bytes(t);
}

// A Join or Ping as current clients send it, with `token` after the
// record and its trailer.
PacketBuf WithToken(const std::string& room, const std::vector<uint8_t>& token,
                    uint8_t type = kTypeJoin) {
  return Request(type, room, "p", 0, 0x99, {}, token);
}

class Tokens : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    auto keys = std::make_shared<JoinKeys>();
    keys->Add(7, KeyOf(1));
    relay.SetJoinKeys(keys);
    relay.SetWallClock(&FakeWall);
  }
  // The Hello a datagram got, or none.
  std::optional<HelloPayload> Ask(const GhostAddr& from, const PacketBuf& p, double now = 100) {
    Take();
    Feed(from, p, now);
    auto sent = Take();
    if (sent.empty()) return std::nullopt;
    return PayloadAs<HelloPayload>(sent.back().bytes);
  }
};

TEST_F(Tokens, OnlyAValidTokenAdmits) {
  JoinToken tampered;
  std::vector<uint8_t> good = Mint("");
  std::memcpy(&tampered, good.data(), sizeof tampered);
  tampered.mac[3] ^= 1;
  JoinToken other_player = tampered;
  other_player.mac[3] ^= 1;
  other_player.player = 99;  // changed after signing
  JoinToken old_version;
  std::memcpy(&old_version, good.data(), sizeof old_version);
  old_version.version = 2;
  TokenSign(old_version, KeyOf(1));
  struct Case {
    const char* what;
    PacketBuf join;
    const char* refused;  // the rejection's reason, or nullptr: admitted
    const char* room;     // where an admitted client lands
  };
  const Case cases[] = {
      {"any-room token", WithToken("AB12", good), nullptr, "AB12"},
      {"room-bound token, any room asked", WithToken("", Mint("cd-34")), nullptr, "CD34"},
      {"room-bound token, its room", WithToken("CD34", Mint("CD34")), nullptr, "CD34"},
      {"as a Ping", WithToken("AB12", good, kTypePing), nullptr, "AB12"},
      {"no token", JoinPacket("AB12", ""), "missing", nullptr},
      {"only the trailer", WithToken("AB12", {}), "missing", nullptr},
      {"the release before nonces", JoinWithField(kTypeJoin, "AB12", "p", 0, good), nullptr,
       "AB12"},
      // 92 bytes is no current request: read as the release before nonces,
      // whose token at 31 is now the trailer's bytes.
      {"short token", WithToken("AB12", std::vector<uint8_t>(good.begin(), good.end() - 1)),
       "malformed", nullptr},
      {"wrong version", WithToken("AB12", Bytes(old_version)), "malformed", nullptr},
      {"unknown key id", WithToken("AB12", Mint("", 0, kNow + 60, 8)), "unknown_key", nullptr},
      {"another key", WithToken("AB12", Mint("", 0, kNow + 60, 7, 9)), "bad_mac", nullptr},
      {"tampered MAC", WithToken("AB12", Bytes(tampered)), "bad_mac", nullptr},
      {"tampered player", WithToken("AB12", Bytes(other_player)), "bad_mac", nullptr},
      {"expired", WithToken("AB12", Mint("", 0, kNow - 1)), "expired", nullptr},
      {"valid to the second", WithToken("AB12", Mint("", 0, kNow)), nullptr, "AB12"},
      {"another room", WithToken("AB12", Mint("CD34")), "wrong_room", nullptr},
  };
  int host = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = relay.ClientCount();
    auto hello = Ask(Host(host++ * 256), c.join);
    ASSERT_TRUE(hello.has_value());
    if (c.refused == nullptr) {
      EXPECT_NE(hello->session_id, 0u);
      EXPECT_EQ(RoomOf(*hello), c.room);
      EXPECT_EQ(relay.ClientCount(), before + 1);
    } else {
      EXPECT_EQ(hello->session_id, 0u);  // the refusal Hello, with its reason
      const std::map<std::string, uint8_t> reason = {
          {"missing", kRefusedTokenMissing}, {"malformed", kRefusedTokenInvalid},
          {"unknown_key", kRefusedTokenInvalid}, {"bad_mac", kRefusedTokenInvalid},
          {"expired", kRefusedTokenExpired}, {"wrong_room", kRefusedTokenRoom}};
      EXPECT_EQ(reinterpret_cast<const uint8_t*>(&*hello)[kRefusalReasonOffset],
                reason.at(c.refused));
      EXPECT_EQ(relay.ClientCount(), before);
    }
  }
  const RelayMetrics& m = relay.metrics();
  EXPECT_EQ(m.token_missing.Get(), 2u);
  EXPECT_EQ(m.token_malformed.Get(), 2u);
  EXPECT_EQ(m.token_unknown_key.Get(), 1u);
  EXPECT_EQ(m.token_bad_mac.Get(), 3u);
  EXPECT_EQ(m.token_expired.Get(), 1u);
  EXPECT_EQ(m.token_wrong_room.Get(), 1u);
}

// A locked relay's room wins, and the token must allow it.
TEST_F(Tokens, ALockedRoomMustBeAllowed) {
  relay.SetLockedRoom("EVENT");
  EXPECT_EQ(Ask(Addr("127.0.1.1", 1), WithToken("AB12", Mint("")))->session_id != 0, true);
  EXPECT_EQ(Ask(Addr("127.0.2.1", 1), WithToken("", Mint("EVENT")))->session_id != 0, true);
  EXPECT_EQ(Ask(Addr("127.0.3.1", 1), WithToken("", Mint("AB12")))->session_id, 0u);
}

TEST_F(Tokens, AMoveNeedsATokenForTheNewRoomAKeepAliveNone) {
  const GhostAddr a = Addr("127.0.1.1", 1);
  ASSERT_EQ(RoomOf(*Ask(a, WithToken("AB12", Mint("AB12")))), "AB12");
  EXPECT_EQ(RoomOf(*Ask(a, JoinPacket("AB12", "", kTypePing))), "AB12");  // keep-alive
  EXPECT_EQ(RoomOf(*Ask(a, JoinPacket("CD34", "", kTypePing))), "AB12");  // no token
  EXPECT_EQ(RoomOf(*Ask(a, WithToken("CD34", Mint("AB12"), kTypePing))), "AB12");
  EXPECT_EQ(RoomOf(*Ask(a, WithToken("CD34", Mint("CD34"), kTypePing))), "CD34");
  EXPECT_EQ(relay.metrics().token_missing.Get(), 1u);
  EXPECT_EQ(relay.metrics().token_wrong_room.Get(), 1u);
  // An expired token does not throw an admitted client out.
  EXPECT_NE(Ask(a, JoinPacket("CD34", "", kTypePing), 107)->session_id, 0u);
}

TEST_F(Tokens, OnePlayerHoldsOneSeat) {
  const GhostAddr home = Addr("127.0.1.1", 1), phone = Addr("127.0.2.1", 2);
  ASSERT_NE(Ask(home, WithToken("AB12", Mint("", 42)))->session_id, 0u);
  ASSERT_NE(Ask(Addr("127.0.3.1", 3), WithToken("AB12", Mint("", 43)))->session_id, 0u);
  auto second = Ask(phone, WithToken("AB12", Mint("", 42)));
  ASSERT_NE(second->session_id, 0u);
  EXPECT_EQ(relay.ClientCount(), 2u);  // the older seat went to the newer client
  EXPECT_EQ(relay.metrics().token_takeovers.Get(), 1u);
  ASSERT_EQ(second->roster_count, 1);  // player 43 only
  Take();
  Feed(home, Packet(kTypePose, std::vector<uint8_t>(8, 0)), 100);
  EXPECT_TRUE(Take().empty());  // home is no member any more
  // Anonymous tokens (player 0) take no seat from each other.
  Ask(Addr("127.0.4.1", 4), WithToken("AB12", Mint("")));
  Ask(Addr("127.0.5.1", 5), WithToken("AB12", Mint("")));
  EXPECT_EQ(relay.ClientCount(), 4u);
}

TEST_F(Tokens, TheRoomListIsForMembersOnly) {
  const GhostAddr member = Addr("127.0.1.1", 1);
  Ask(member, WithToken("AB12", Mint("")));
  Take();
  Feed(Addr("127.0.9.1", 9), Packet(kTypeList, nullptr, 0), 100);
  EXPECT_TRUE(Take().empty());
  Feed(member, Packet(kTypeList, nullptr, 0), 100);
  auto sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(PayloadAs<RoomsPayload>(sent[0].bytes).room_count, 1);
}

// A stranger is refused only as often as it could be admitted: the
// admission budget per address comes first.
TEST_F(Tokens, RefusalsAreBudgeted) {
  size_t replies = 0;
  for (int i = 0; i < 1000; ++i) {
    Take();
    Feed(Addr("127.0.1.1", static_cast<uint16_t>(1000 + i)), JoinPacket("AB12", ""),
         100.0 + i * 0.001);
    replies += Take().size();
  }
  EXPECT_GE(replies, 16u);
  EXPECT_LE(replies, 16u + 8u + 1u);
  EXPECT_EQ(relay.ClientCount(), 0u);
}

// A token for room AB admits to AB and nowhere else, not even a room whose
// code begins with AB.
TEST_F(Tokens, ARoomIsAllowedWholeNotByItsPrefix) {
  EXPECT_EQ(Ask(Addr("127.0.1.1", 1), WithToken("AB12", Mint("AB")))->session_id, 0u);
  EXPECT_EQ(Ask(Addr("127.0.1.2", 1), WithToken("AB", Mint("AB12")))->session_id, 0u);
  auto in = Ask(Addr("127.0.1.3", 1), WithToken("AB", Mint("AB")));
  EXPECT_EQ(RoomOf(*in), "AB");
  // Nor does a move: the member in AB cannot go to AB12 with it.
  EXPECT_EQ(RoomOf(*Ask(Addr("127.0.1.3", 1), WithToken("AB12", Mint("AB"), kTypePing))), "AB");
  EXPECT_EQ(relay.metrics().token_wrong_room.Get(), 3u);
}

// Without keys a Join that carries a token is an ordinary Join.
TEST_F(RelayFixture, WithoutKeysATokenChangesNothing) {
  HelloPayload h = Join(Addr("127.0.1.1", 1), "", "", 100);
  Take();
  Feed(Addr("127.0.2.1", 2), WithToken("AB12", Mint("CD34", 5, 1)), 100);
  auto sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(RoomOf(PayloadAs<HelloPayload>(sent[0].bytes)), "AB12");
  EXPECT_NE(h.session_id, 0u);
}

TEST(JoinKeyFile, LinesAreCheckedAndNamed) {
  struct Case {
    std::string text, error;  // error: empty when it loads
  };
  const std::string k = std::string(64, 'a');
  const Case cases[] = {
      {"# keys\n\n7 " + k + "\n 8\t" + k + "  # rotated in\n", ""},
      {"7 " + k + "\n300 " + k + "\n", ":2: key id '300' is not a number from 0 to 255"},
      {"7 " + k.substr(2) + "\n", ":1: the key must be 64 hex digits (32 bytes), not 62"},
      {"7 " + k.substr(1) + "g\n", ":1: the key has a character that is not a hex digit"},
      {"7\n", ":1: expected \"ID HEX\""},
      {"7 " + k + " extra\n", ":1: expected \"ID HEX\", found more"},
      {"7 " + k + "\n7 " + k + "\n", ":2: key id 7 appears twice"},
      {"# nothing\n", ": no key in it"},
  };
  std::string path = ::testing::TempDir() + "tarnwick_keys_test";
  for (const Case& c : cases) {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(c.text.c_str(), f);
    std::fclose(f);
    JoinKeys keys;
    std::string error;
    EXPECT_EQ(keys.Load(path, error), c.error.empty()) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(error, path + c.error);
    }
  }
  JoinKeys keys;
  std::string error;
  EXPECT_FALSE(keys.Load(path + ".missing", error));
  EXPECT_EQ(error.rfind(path + ".missing: cannot read it (", 0), 0u) << error;
  std::remove(path.c_str());
}

}  // namespace
}  // namespace korvid::native_ghost::testing
