/*
 * Checks that a built peer id starts with the given prefix and zero byte, that its tail decodes
 * back to the unique id and build tag, that a one-bit change anywhere in the tail is refused, and
 * how the id is shown as text.
 */
#include "BASE/bitpeerid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Decode is given the prefix length 8 because the default prefix fills the first 8 bytes, so the
// checked tail starts at the zero byte at index 8.
TEST(BitPeerId, TheTailCarriesTheUniqueIdAndBuildTagBehindTheCheckByte) {
  uint8_t id[PEERID_SIZE];
  ASSERT_EQ(BitPeerId_Build(PEERID_DEFAULT_PREFIX, 0x12345678, id), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 8), "-VC0081-");
  EXPECT_EQ(id[8], 0);
  uint32_t unique = 0, build = 0;
  ASSERT_EQ(BitPeerId_Decode(id, 8, &unique, &build), 1);
  EXPECT_EQ(unique, 0x12345678u);
  EXPECT_EQ(build, PEERID_BUILD_TAG);
  // Any changed byte of the tail is caught by the check byte or the zero byte.
  for (int at = 8; at < PEERID_SIZE; at++) {
    uint8_t changed[PEERID_SIZE];
    std::memcpy(changed, id, sizeof changed);
    // Flipping bit 0x10 makes byte 8 nonzero and alters each later byte, so every position in the
    // tail is tried once.
    changed[at] ^= 0x10;
    EXPECT_EQ(BitPeerId_Decode(changed, 8, &unique, &build), 0) << "byte " << at;
  }
}

// The same prefix and unique value give two different ids, so each build adds fresh filler. A
// 4-byte prefix decodes with length 4, and a prefix longer than 8 bytes is cut to 8 with the zero
// byte still at index 8.
TEST(BitPeerId, EveryBuildDrawsAFreshTailAndShortPrefixesGetMoreFiller) {
  uint8_t a[PEERID_SIZE], b[PEERID_SIZE];
  ASSERT_EQ(BitPeerId_Build(PEERID_DEFAULT_PREFIX, 7, a), 1);
  ASSERT_EQ(BitPeerId_Build(PEERID_DEFAULT_PREFIX, 7, b), 1);
  EXPECT_NE(std::memcmp(a, b, PEERID_SIZE), 0);
  ASSERT_EQ(BitPeerId_Build("-AB-", 99, a), 1);
  uint32_t unique = 0, build = 0;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a), 4), "-AB-");
  ASSERT_EQ(BitPeerId_Decode(a, 4, &unique, &build), 1);
  EXPECT_EQ(unique, 99u);
  ASSERT_EQ(BitPeerId_Build("-TOOLONGPREFIX-", 1, a), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a), 8), "-TOOLONG");
  EXPECT_EQ(a[8], 0);
}

// The printable prefix stops at the first unprintable byte (0x01 at index 4), so "x" after it is
// not shown. All bytes then follow in uppercase hex. A leading 0x80 leaves the prefix empty, so
// the text starts with the space.
TEST(BitPeerId, ClientTextShowsThePrintablePrefixAndEveryByteInHex) {
  const uint8_t id[PEERID_SIZE] = {'-', 'L', 'T', '2', 0x01, 'x', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
  char text[80];
  ASSERT_EQ(BitPeerId_ClientText(id, text, sizeof text), 1);
  EXPECT_EQ(std::string(text), "-LT2 2D4C5432017800000000000000000000000000FF");
  const uint8_t binary[PEERID_SIZE] = {0x80};
  BitPeerId_ClientText(binary, text, sizeof text);
  EXPECT_EQ(std::string(text), " 8000000000000000000000000000000000000000");
}

}  // namespace
