/*
 * Checks the corelib random generator through its C interface. A fixture creates two unseeded
 * generators for each test and destroys them afterwards. The cases compare drawn sequences after
 * seeding, test how a 32-bit seed is folded, confirm the lagged XOR recurrence, and run a rough
 * check on the secure byte source.
 */
#include "corelib/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Returns count successive outputs; the generator advances by count, so repeated calls continue
// the sequence rather than restart it.
std::vector<uint32_t> Draw(Random* random, int count) {
  std::vector<uint32_t> values(count);
  for (uint32_t& value : values) value = Random_Next(random);
  return values;
}

class RandomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither generator is seeded here, and CreatedGeneratorsStartAlike relies on creation alone
    // giving equal sequences.
    ASSERT_EQ(Random_Create(&first_), 1);
    ASSERT_EQ(Random_Create(&second_), 1);
  }
  void TearDown() override {
    EXPECT_EQ(Random_Destroy(&first_), 1);
    EXPECT_EQ(Random_Destroy(&second_), 1);
    EXPECT_EQ(first_, nullptr);
  }
  Random* first_ = nullptr;
  Random* second_ = nullptr;
};

TEST_F(RandomTest, SeedGivesKnownSequence) {
  Random_Seed(first_, 1);
  const std::vector<uint32_t> expected = {0xDEFC8755u, 0xF34AEC3Cu, 0xD36748C1u, 0xB75654FBu, 0xA811E614u};
  EXPECT_EQ(Draw(first_, 5), expected);
}

TEST_F(RandomTest, CreatedGeneratorsStartAlike) { EXPECT_EQ(Draw(first_, 600), Draw(second_, 600)); }

TEST_F(RandomTest, SeedFoldsHalvesModuloTheSeedModulus) {
  struct Case {
    uint32_t a, b;
    bool same;
  } cases[] = {
      {0x00010000u, 0x00000001u, true},
      {0u, 65071u, true},
      {0x00020003u, 0x00000005u, true},
      {1u, 2u, false},
      {0x00010000u, 0x00000002u, false},
  };
  // A pair should match when the sums of its high and low 16-bit halves are equal modulo 65071.
  // For example, 0x00010000 gives 1+0 = 1, like 1; 0x00020003 gives 2+3 = 5, like 5; 0 and 65071
  // both reduce to 0. By contrast, 1 against 2 and 0x00010000 against 2 differ.
  for (const Case& c : cases) {
    Random_Seed(first_, c.a);
    Random_Seed(second_, c.b);
    // 300 draws reach past the 250-output lag, so outputs built from fed-back values are compared
    // too.
    EXPECT_EQ(Draw(first_, 300) == Draw(second_, 300), c.same) << c.a << " " << c.b;
  }
}

TEST_F(RandomTest, ReseedingRestarts) {
  Random_Seed(first_, 12345);
  std::vector<uint32_t> once = Draw(first_, 400);
  Random_Seed(first_, 12345);
  EXPECT_EQ(Draw(first_, 400), once);
}

// Each output is the output 250 draws earlier combined with the one 147 draws earlier.
TEST_F(RandomTest, FollowsTheTwoFiftyFeedback) {
  Random_Seed(first_, 0xBEEF);
  std::vector<uint32_t> values = Draw(first_, 1000);
  // 250 is the first index where both lags fall inside the vector; passing there shows the first
  // 250 outputs after seeding already act as the history.
  for (size_t n = 250; n < values.size(); n++)
    ASSERT_EQ(values[n], values[n - 250] ^ values[n - 147]) << n;
}

TEST(RandomSecure, FillsEveryByteDifferentlyEachTime) {
  uint8_t first[64] = {}, second[64] = {};
  ASSERT_EQ(Random_SecureBytes(first, sizeof first), 1);
  ASSERT_EQ(Random_SecureBytes(second, sizeof second), 1);
  EXPECT_NE(std::string(reinterpret_cast<char*>(first), 64), std::string(reinterpret_cast<char*>(second), 64));
  std::set<uint8_t> seen(first, first + 64);
  // More than 32 distinct values in 64 bytes is a loose sign that the buffer was really filled
  // rather than left zeroed or repeated.
  EXPECT_GT(seen.size(), 32u);
}

}  // namespace
