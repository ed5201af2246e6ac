/*
 * Pins the checksum to fixed known results, including the "123456789" check value and zero for
 * empty input, and shows that the name variant upper-cases ASCII letters before hashing unless its
 * exact flag is 1.
 */
#include "corelib/crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

uint32_t CrcOf(const char* text) { return Crc_Compute(text, int64_t(std::strlen(text))); }

TEST(Crc, KnownValues) {
  EXPECT_EQ(CrcOf("123456789"), 0xCBF43926u);
  EXPECT_EQ(CrcOf("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  EXPECT_EQ(CrcOf(""), 0u);
  const std::vector<uint8_t> zeros(32, 0);
  EXPECT_EQ(Crc_Compute(zeros.data(), int64_t(zeros.size())), 0x190A55ADu);
}

TEST(Crc, NameFoldsCaseUnlessExact) {
  EXPECT_EQ(Crc_ComputeName("123456789", 0), 0xCBF43926u);
  // Folding goes to upper case: the folded mixed-case name equals the plain checksum of its
  // upper-case spelling.
  EXPECT_EQ(Crc_ComputeName("Tracker.Name", 0), CrcOf("TRACKER.NAME"));
  EXPECT_EQ(Crc_ComputeName("tracker.name", 0), Crc_ComputeName("TRACKER.name", 0));
  EXPECT_EQ(Crc_ComputeName("Tracker.Name", 1), CrcOf("Tracker.Name"));
  EXPECT_NE(Crc_ComputeName("Tracker.Name", 1), Crc_ComputeName("Tracker.Name", 0));
  EXPECT_EQ(Crc_ComputeName("\xE9", 0), CrcOf("\xE9"));  // only ASCII letters fold
  EXPECT_EQ(Crc_ComputeName("", 0), 0u);
  EXPECT_EQ(Crc_ComputeName("", 1), 0u);
}

}  // namespace
