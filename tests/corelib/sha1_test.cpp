#include "corelib/sha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Hex(const uint8_t digest[SHA1_DIGEST_SIZE]) {
  char text[2 * SHA1_DIGEST_SIZE + 1];
  for (int i = 0; i < SHA1_DIGEST_SIZE; ++i) snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

std::string OneShot(const uint8_t* data, int64_t length) {
  uint8_t digest[SHA1_DIGEST_SIZE];
  Sha1_Compute(data, length, digest);
  return Hex(digest);
}

// Feeds the data in pieces whose sizes cycle through splits.
std::string Incremental(const uint8_t* data, int64_t length, const std::vector<int64_t>& splits) {
  Sha1* sha = nullptr;
  EXPECT_EQ(Sha1_Create(&sha), 1);
  for (int64_t done = 0, i = 0; done < length; ++i) {
    const int64_t piece = std::min(splits[i % splits.size()], length - done);
    EXPECT_EQ(Sha1_Update(sha, data + done, piece), 1);
    done += piece;
  }
  uint8_t digest[SHA1_DIGEST_SIZE] = {};
  EXPECT_EQ(Sha1_Final(sha), 1);
  EXPECT_EQ(Sha1_GetDigest(sha, digest, SHA1_DIGEST_SIZE), 1);
  Sha1_Destroy(&sha);
  return Hex(digest);
}

const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

std::vector<uint8_t> Pattern(int64_t length) {
  std::vector<uint8_t> data(length);
  for (int64_t i = 0; i < length; ++i) data[i] = uint8_t((uint32_t(i) * 2654435761u) >> 24);
  return data;
}

class Sha1Test : public ::testing::Test {
 protected:
  void TearDown() override { Sha1_ForcePortable(0); }
};

struct KnownVector {
  const char* name;
  std::string input;
  const char* digest;
};

const KnownVector kKnownVectors[] = {
    {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

TEST_F(Sha1Test, KnownVectorsOnBothPathsOneShotAndIncremental) {
  for (int portable : {1, 0}) {
    Sha1_ForcePortable(portable);
    for (const KnownVector& v : kKnownVectors) {
      SCOPED_TRACE(std::string(v.name) + (portable ? " portable" : " default"));
      EXPECT_EQ(OneShot(Bytes(v.input), int64_t(v.input.size())), v.digest);
      EXPECT_EQ(Incremental(Bytes(v.input), int64_t(v.input.size()), {7, 64, 1, 1000, 129}), v.digest);
    }
  }
}

TEST_F(Sha1Test, PathsAndSplitPointsAgree) {
  if (std::string(Sha1_Implementation()) == "portable") GTEST_SKIP() << "no accelerated path on this CPU";
  std::vector<int64_t> lengths;
  for (int64_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (int64_t n : {4095, 4096, 4097, 65536 + 55, 65536 + 56, 65536 + 64, (1 << 20) + 63}) lengths.push_back(n);
  const std::vector<uint8_t> data = Pattern((1 << 20) + 64 + 8);
  for (int64_t length : lengths) {
    SCOPED_TRACE("length " + std::to_string(length));
    const uint8_t* start = data.data() + length % 8;  // vary alignment
    const std::string accelerated = OneShot(start, length);
    Sha1_ForcePortable(1);
    EXPECT_EQ(OneShot(start, length), accelerated);
    Sha1_ForcePortable(0);
    EXPECT_EQ(Incremental(start, length, {1, 63, 2, 65, 13, 128, 3}), accelerated);
  }
}

TEST_F(Sha1Test, ImplementationFollowsCpuAndOverride) {
  Sha1_ForcePortable(1);
  EXPECT_STREQ(Sha1_Implementation(), "portable");
  Sha1_ForcePortable(0);
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool shani = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
  EXPECT_STREQ(Sha1_Implementation(), shani ? "shani" : "portable");
#endif
}

TEST_F(Sha1Test, DigestOnlyAfterFinalAndReuseAfterReset) {
  const std::string abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
  Sha1* sha = nullptr;
  ASSERT_EQ(Sha1_Create(&sha), 1);
  uint8_t digest[SHA1_DIGEST_SIZE] = {};
  EXPECT_EQ(Sha1_Update(sha, "abc", 3), 1);
  EXPECT_EQ(Sha1_GetDigest(sha, digest, SHA1_DIGEST_SIZE), 0);
  EXPECT_EQ(Sha1_Final(sha), 1);
  EXPECT_EQ(Sha1_GetDigest(sha, digest, SHA1_DIGEST_SIZE - 1), 0);
  EXPECT_EQ(Sha1_Update(sha, "d", 1), 0);
  EXPECT_EQ(Sha1_Final(sha), 1);
  ASSERT_EQ(Sha1_GetDigest(sha, digest, SHA1_DIGEST_SIZE), 1);
  EXPECT_EQ(Hex(digest), abc);

  EXPECT_EQ(Sha1_Reset(sha), 1);
  EXPECT_EQ(Sha1_GetDigest(sha, digest, SHA1_DIGEST_SIZE), 0);
  EXPECT_EQ(Sha1_Update(sha, "ab", 2), 1);
  EXPECT_EQ(Sha1_Update(sha, "c", 1), 1);
  EXPECT_EQ(Sha1_Final(sha), 1);
  ASSERT_EQ(Sha1_GetDigest(sha, digest, SHA1_DIGEST_SIZE), 1);
  EXPECT_EQ(Hex(digest), abc);
  EXPECT_EQ(Sha1_Destroy(&sha), 1);
  EXPECT_EQ(sha, nullptr);
}

TEST_F(Sha1Test, BitCountBeyond32Bits) {
  const std::vector<uint8_t> zeros(1 << 20);
  Sha1* sha = nullptr;
  ASSERT_EQ(Sha1_Create(&sha), 1);
  for (int i = 0; i < 513; ++i) Sha1_Update(sha, zeros.data(), int64_t(zeros.size()));
  uint8_t digest[SHA1_DIGEST_SIZE] = {};
  Sha1_Final(sha);
  Sha1_GetDigest(sha, digest, SHA1_DIGEST_SIZE);
  Sha1_Destroy(&sha);
  EXPECT_EQ(Hex(digest), "56b0894b2b968f40e7a5e9240d242c19f7c56b70");  // 513 MiB of zeros
}

}  // namespace
