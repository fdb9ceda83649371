// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "korvid_native_ghost_proto.h"

namespace korvid::native_ghost {
namespace {

// The vector the other languages' clients read: every reason the relay
// has, each with the relay's value, and nothing else.
TEST(RefusalReasons, TheSharedVectorHoldsTheRelaysValues) {
  // This table is written by hand, so a new reason has to be added both here and in the vector
  // file; the test compares the two maps whole.
  const std::map<std::string, int> relay = {
      {"unknown", kRefusedUnknown},          {"version", kRefusedVersion},
      {"full", kRefusedFull},                {"draining", kRefusedDraining},
      {"token_missing", kRefusedTokenMissing}, {"token_invalid", kRefusedTokenInvalid},
      {"token_expired", kRefusedTokenExpired}, {"token_room", kRefusedTokenRoom},
      {"busy", kRefusedBusy}};
  std::ifstream f(TARNWICK_VECTORS "/refusal_reasons.txt");
  ASSERT_TRUE(f.good());
  std::map<std::string, int> file;
  for (std::string line; std::getline(f, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string name;
    // If a line has a name and nothing after it, the extraction leaves this untouched and -1 goes
    // into the map.
    int value = -1;
    in >> name >> value;
    // Emplace keeps the first value and returns false for a name seen before. The map comparison
    // alone would miss such a repeat.
    EXPECT_TRUE(file.emplace(name, value).second) << name << " twice";
  }
  EXPECT_EQ(file, relay);
  // Every value has words of its own, past the last a plain "refused".
  EXPECT_STREQ(RefusalText(kRefusedBusy + 1), "refused");
}

TEST(RoomCode, SetNormalises) {
  struct Case {
    const char* in;
    std::string want;
  };
  // Characters that are dropped do not count towards the limit of eight: "ab-12" gives four
  // characters, while the ten of "A1b2C3d4E5" are cut after the 4.
  const Case cases[] = {
      {"ab-12", "AB12"},        {"abcdefghijk", "ABCDEFGH"},
      {"", ""},                 {"!!!", ""},
      {nullptr, ""},            {"\xe1z 9", "Z9"},  // high bytes are not letters
      {"A1b2C3d4E5", "A1B2C3D4"},
  };
  for (const Case& c : cases) {
    char room[8];
    // Room and length start out as junk to prove that RoomSet writes both in full. For "ab-12" the
    // length becomes 4 and bytes 4 to 7 must be zero.
    std::memset(room, 'x', sizeof room);
    uint8_t len = 99;
    RoomSet(room, len, c.in);
    // A null char pointer must not be streamed, hence the substitute text for that case.
    EXPECT_EQ(std::string(room, len), c.want) << (c.in ? c.in : "(null)");
    for (size_t i = len; i < sizeof room; ++i) EXPECT_EQ(room[i], 0);
  }
}

// RoomValid repairs nothing: "ab" fails here although RoomSet would turn it into "AB". A valid
// code has 1 to 8 characters, all of them capital letters or digits.
TEST(RoomCode, ValidIsStrict) {
  struct Case {
    std::string room;
    uint8_t len;
    bool valid;
  };
  const Case cases[] = {
      {"", 0, false},          {"ABCDEFGH", 9, false}, {"ab", 2, false},
      {"A B", 3, false},       {"A1", 2, true},        {"LOBBY", 5, true},
      {"12345678", 8, true},   {"AB-1", 4, false},
  };
  for (const Case& c : cases) {
    // One byte more than the longest code, so the case with length 9 still stays inside the array.
    char room[9] = {};
    std::memcpy(room, c.room.data(), c.room.size());
    EXPECT_EQ(RoomValid(room, c.len), c.valid) << c.room << "/" << int(c.len);
  }
}

TEST(RoomCode, EqualsComparesLengthThenBytes) {
  // With both lengths zero the bytes do not matter, just as the "xx" beyond length 4 is ignored
  // below.
  EXPECT_TRUE(RoomEquals("", 0, "junk", 0));
  EXPECT_FALSE(RoomEquals("AB", 2, "ABC", 3));
  EXPECT_TRUE(RoomEquals("AB12", 4, "AB12xx", 4));
  EXPECT_FALSE(RoomEquals("AB12", 4, "AB13", 4));
}

// Builds a datagram whose real size and announced size may disagree. The header copy is cut to the
// total, so a size of 6 gives an incomplete header and does not write past the vector.
std::vector<uint8_t> Datagram(uint32_t magic, uint16_t payload_size,
                              size_t total) {
  std::vector<uint8_t> d(total, 0xAB);
  PacketHeader h{magic, kTypePose, payload_size};
  std::memcpy(d.data(), &h, std::min(sizeof h, total));
  return d;
}

TEST(Acceptance, SizeMagicAndPayloadSize) {
  struct Case {
    const char* what;
    uint32_t magic;
    uint16_t payload_size;
    size_t n;
    bool accepted;
  };
  // A datagram passes when its size is exactly 7 plus the announced payload and that payload is at
  // most 3200. So 27 goes with 34 bytes, while 3201 fails even when all 3208 bytes are there.
  const Case cases[] = {
      {"bare header", kGhostMagic, 0, 7, true},
      {"one stray byte", kGhostMagic, 0, 8, false},
      {"short of a header", kGhostMagic, 0, 6, false},
      {"empty", kGhostMagic, 0, 0, false},
      {"wrong magic", 0x50415A4E, 0, 7, false},
      {"size matches", kGhostMagic, 27, 34, true},
      {"size too small", kGhostMagic, 26, 34, false},
      {"largest payload", kGhostMagic, 3200, 3207, true},
      // What a receive buffer of 3207 leaves of a longer datagram.
      {"announces 3201", kGhostMagic, 3201, 3207, false},
      {"3201 bytes arrive", kGhostMagic, 3201, 3208, false},
  };
  for (const Case& c : cases) {
    // At least one byte is allocated so that data() points at real storage in the empty case; the
    // size handed to the check is still 0.
    auto d = Datagram(c.magic, c.payload_size, std::max<size_t>(c.n, 1));
    EXPECT_EQ(PacketAcceptable(d.data(), static_cast<int>(c.n)), c.accepted)
        << c.what;
  }
}

TEST(Packet, BuiltRepliesHaveWireSizes) {
  PacketBuf p;
  HelloPayload hello{};
  BuildPacket(p, kTypeHello, &hello, sizeof hello);
  // The 7 header bytes plus a payload of 687, and below 7 plus 1266. A change to either payload
  // struct that alters its size breaks the wire format and shows up here.
  EXPECT_EQ(PacketSize(p), 694);
  RoomsPayload rooms{};
  BuildPacket(p, kTypeRooms, &rooms, sizeof rooms);
  EXPECT_EQ(PacketSize(p), 1273);
  // The magic reads "PZKN" on the wire.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&p), 4), "PZKN");
  // The type byte comes right after the four bytes of the magic.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&p)[4], kTypeRooms);
}

}  // namespace
}  // namespace korvid::native_ghost
