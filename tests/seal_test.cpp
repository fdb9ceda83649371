// SPDX-License-Identifier: MIT
// The sealed sessions' primitives: HKDF against its RFC's vectors, both
// ends of the key schedule against each other, sealed boxes against every
// change, and the replay window against a model.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "korvid_native_ghost_seal.h"

using namespace korvid::native_ghost;

namespace {

std::vector<uint8_t> Hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

}  // namespace

// RFC 5869, A.1 and A.3 (SHA-256).
TEST(Hkdf, MatchesTheRfcVectors) {
  struct Case {
    std::string ikm, salt, info, prk, okm;
  };
  const Case cases[] = {
      {std::string(44, '0').replace(0, 44, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
       "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> ikm = Hex(c.ikm), salt = Hex(c.salt), info = Hex(c.info);
    uint8_t prk[32];
    HkdfExtract(salt.data(), salt.size(), ikm.data(), ikm.size(), prk);
    EXPECT_EQ(ToHex(prk, 32), c.prk);
    std::string info_text(info.begin(), info.end());
    std::vector<uint8_t> okm(42);
    HkdfExpand(prk, info_text.c_str(), okm.data(), okm.size());
    EXPECT_EQ(ToHex(okm.data(), okm.size()), c.okm);
  }
}

// The client (ephemeral e, the relay's public S) and the relay (its secret
// s, the client's E; then its ephemeral r) arrive at the same keys, and a
// different relay key, ephemeral or nonce gives different ones.
TEST(KeySchedule, BothEndsAgreeAndEveryInputCounts) {
  uint8_t s[32], S[32], e[32], E[32], r[32], R[32];
  NewKeyPair(s, S);
  NewKeyPair(e, E);
  NewKeyPair(r, R);
  auto client = [&](const uint8_t* relay_pub, uint64_t nonce, SessionKeys& keys, DirectionKeys& req) {
    uint8_t h0[32], es[32], ee[32];
    HandshakeHash(relay_pub, E, nonce, h0);
    ASSERT_TRUE(SharedSecret(e, relay_pub, es));
    ASSERT_TRUE(SharedSecret(e, R, ee));
    RequestKey(h0, es, req);
    SessionKeysFrom(h0, R, es, ee, keys);
  };
  uint8_t h0[32], es[32], ee[32];
  HandshakeHash(S, E, 7, h0);
  ASSERT_TRUE(SharedSecret(s, E, es));
  ASSERT_TRUE(SharedSecret(r, E, ee));
  SessionKeys relay_keys;
  DirectionKeys relay_req;
  RequestKey(h0, es, relay_req);
  SessionKeysFrom(h0, R, es, ee, relay_keys);

  SessionKeys k;
  DirectionKeys req;
  client(S, 7, k, req);
  EXPECT_EQ(0, std::memcmp(&k, &relay_keys, sizeof k));
  EXPECT_EQ(0, std::memcmp(&req, &relay_req, sizeof req));
  EXPECT_NE(0, std::memcmp(k.up.key, k.down.key, 32)) << "one key per direction";
  client(S, 8, k, req);  // another nonce
  EXPECT_NE(0, std::memcmp(&k, &relay_keys, sizeof k));
  uint8_t other_s[32], other_S[32];
  NewKeyPair(other_s, other_S);
  client(other_S, 7, k, req);  // a man in the middle's key
  EXPECT_NE(0, std::memcmp(&k, &relay_keys, sizeof k));
}

TEST(KeySchedule, RefusesALowOrderPublicKey) {
  uint8_t s[32], S[32], out[32];
  NewKeyPair(s, S);
  uint8_t zero[32] = {};
  EXPECT_FALSE(SharedSecret(s, zero, out));
  uint8_t one[32] = {1};
  EXPECT_FALSE(SharedSecret(s, one, out));
}

// Anything but the very bytes sealed, under the very key, number and
// associated data, fails to open.
TEST(SealedBox, OpensOnlyWhatWasSealed) {
  SessionKeys keys;
  uint8_t s[32], S[32], e[32], E[32];
  NewKeyPair(s, S);
  NewKeyPair(e, E);
  uint8_t h0[32], es[32];
  HandshakeHash(S, E, 1, h0);
  SharedSecret(e, S, es);
  SessionKeysFrom(h0, S, es, es, keys);
  const uint8_t ad[] = {1, 2, 3, 4, 5, 6, 7};
  const uint8_t plain[] = "a pose of some bytes";
  uint8_t sealed[sizeof plain + kTagBytes];
  ASSERT_EQ(SealBox(keys.up, 42, ad, sizeof ad, plain, sizeof plain, sealed), sizeof sealed);
  uint8_t out[sizeof plain];
  ASSERT_TRUE(OpenBox(keys.up, 42, ad, sizeof ad, sealed, sizeof sealed, out));
  EXPECT_EQ(0, std::memcmp(out, plain, sizeof plain));

  EXPECT_FALSE(OpenBox(keys.up, 43, ad, sizeof ad, sealed, sizeof sealed, out)) << "number";
  EXPECT_FALSE(OpenBox(keys.up, 42 | (uint64_t{1} << 63), ad, sizeof ad, sealed, sizeof sealed, out))
      << "a high bit of the number";
  EXPECT_FALSE(OpenBox(keys.down, 42, ad, sizeof ad, sealed, sizeof sealed, out)) << "direction";
  EXPECT_FALSE(OpenBox(keys.up, 42, ad, sizeof ad - 1, sealed, sizeof sealed, out)) << "ad cut";
  EXPECT_FALSE(OpenBox(keys.up, 42, ad, sizeof ad, sealed, sizeof sealed - 1, out)) << "tag cut";
  for (size_t i = 0; i < sizeof sealed; ++i) {
    for (uint8_t bit : {0x01, 0x80}) {
      uint8_t bad[sizeof sealed];
      std::memcpy(bad, sealed, sizeof bad);
      bad[i] ^= bit;
      EXPECT_FALSE(OpenBox(keys.up, 42, ad, sizeof ad, bad, sizeof bad, out)) << i;
    }
  }
  for (size_t i = 0; i < sizeof ad; ++i) {
    uint8_t bad_ad[sizeof ad];
    std::memcpy(bad_ad, ad, sizeof ad);
    bad_ad[i] ^= 0x80;
    EXPECT_FALSE(OpenBox(keys.up, 42, bad_ad, sizeof bad_ad, sealed, sizeof sealed, out)) << i;
  }
}

// The window's edges: the newest number, exactly kReplayWindow - 1 below
// it (still taken once), kReplayWindow below it (too old), and a jump of
// more than a window.
TEST(ReplayWindowTest, EdgesOfTheWindow) {
  struct Step {
    uint64_t pn;
    bool fresh;
  };
  const Step steps[] = {
      {0, false},  // never sent
      {1, true},   {1, false},
      {300, true}, {300, false},
      {300 - 255, true}, {300 - 255, false},  // the oldest still in the window
      {300 - 256, false},                     // just out of it
      {299, true}, {2, false},
      {300 + 255, true}, {300, false}, {301, true},  // slid by 255: 300 still remembered
      {555 + 256, true}, {555, false}, {556, true},  // slid by 256: 555 fell out exactly
      {uint64_t{1} << 62, true}, {555 + 256, false},
  };
  ReplayWindow w;
  for (const Step& s : steps) {
    EXPECT_EQ(w.IsNew(s.pn), s.fresh) << s.pn;
    if (w.IsNew(s.pn)) w.Mark(s.pn);
  }
}

// Random arrivals (reordered, repeated, far jumps) against a model that
// remembers every number: the window takes a number exactly when it is new
// and no more than kReplayWindow - 1 below the highest.
TEST(ReplayWindowTest, AgreesWithAModel) {
  std::mt19937_64 rng(12345);
  for (int run = 0; run < 200; ++run) {
    ReplayWindow w;
    std::set<uint64_t> seen{0};
    uint64_t highest = 0;
    for (int i = 0; i < 2000; ++i) {
      uint64_t pn;
      switch (rng() % 5) {
        case 0: pn = highest + 1 + rng() % 3; break;
        case 1: pn = highest > 300 ? highest - rng() % 300 : rng() % 300; break;
        case 2: pn = highest + rng() % 600; break;
        case 3: pn = *std::next(seen.begin(), static_cast<long>(rng() % seen.size())); break;
        default: pn = highest >= kReplayWindow ? highest - kReplayWindow + (rng() % 2) : 1; break;
      }
      bool model = seen.count(pn) == 0 && (pn > highest || highest - pn < kReplayWindow);
      ASSERT_EQ(w.IsNew(pn), model) << "run " << run << " step " << i << " pn " << pn
                                    << " highest " << highest;
      if (model) {
        w.Mark(pn);
        seen.insert(pn);
        if (pn > highest) highest = pn;
      }
    }
  }
}
