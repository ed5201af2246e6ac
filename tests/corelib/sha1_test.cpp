/*
 * Verifies SHA-1 on each block implementation this processor supports, by one-shot and incremental
 * hashing, against well-known test vectors and against the portable path as reference. The
 * implementation choice is process-wide, so the fixture restores automatic selection in TearDown.
 * SupportedPaths probes by selecting each name in turn and then restoring. Incremental hashing
 * runs Create, Update in pieces, Final, GetDigest, Destroy, and the lifecycle test pins down what
 * each call returns out of that order.
 */
#include "corelib/sha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Hex(const uint8_t digest[SHA1_DIGEST_SIZE]) {
  char text[2 * SHA1_DIGEST_SIZE + 1];
  // Each byte writes two hex digits plus a terminator, hence size 3; the last call puts its
  // terminator at text[40], so the buffer ends as a C string.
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
  // Piece i uses splits[i mod size], clamped to what remains; with length 0 no Update runs and
  // Final hashes the empty message.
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

const char* const kPaths[] = {"shani", "avx2", "ssse3", "portable"};

// The block functions this processor runs, each selectable.
std::vector<std::string> SupportedPaths() {
  std::vector<std::string> supported;
  for (const char* path : kPaths)
    if (Sha1_SelectImplementation(path)) supported.push_back(path);
  // Null restores automatic choice, so probing does not leave the last probed path selected.
  Sha1_SelectImplementation(nullptr);
  return supported;
}

class Sha1Test : public ::testing::Test {
 protected:
  void TearDown() override { Sha1_SelectImplementation(nullptr); }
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
    {"896 bits", "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
                 "mnopqrstnopqrstu", "a49b2446a02c645bf419f995b67091253a04a259"},
    {"million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

TEST_F(Sha1Test, KnownVectorsOnEveryPathOneShotAndIncremental) {
  for (const std::string& path : SupportedPaths()) {
    ASSERT_EQ(Sha1_SelectImplementation(path.c_str()), 1);
    ASSERT_EQ(Sha1_Implementation(), path);
    for (const KnownVector& v : kKnownVectors) {
      SCOPED_TRACE(std::string(v.name) + " on " + path);
      EXPECT_EQ(OneShot(Bytes(v.input), int64_t(v.input.size())), v.digest);
      // Pieces of 7, 1 and 129 end mid-block and 1000 spans several blocks, so partial blocks are
      // joined at many offsets.
      EXPECT_EQ(Incremental(Bytes(v.input), int64_t(v.input.size()), {7, 64, 1, 1000, 129}), v.digest);
    }
  }
}

TEST_F(Sha1Test, PathsAgreeOnRandomLengthsSplitsAndAlignments) {
  const std::vector<std::string> paths = SupportedPaths();
  // A fixed seed makes every length, offset and split the same on each run.
  std::mt19937 random(20240611);
  std::vector<uint8_t> data(70000 + 64);
  for (uint8_t& byte : data) byte = uint8_t(random());
  std::vector<int64_t> lengths;
  for (int64_t n = 0; n <= 260; ++n) lengths.push_back(n);  // every tail and one to four blocks
  for (int i = 0; i < 60; ++i) lengths.push_back(int64_t(random() % 70000));
  for (int64_t length : lengths) {
    // An offset of 0 to 63 exercises unaligned input; the 64 spare bytes keep the longest length,
    // 69999 plus 63, inside data.
    const uint8_t* start = data.data() + random() % 64;
    const std::vector<int64_t> splits = {int64_t(1 + random() % 200), int64_t(1 + random() % 5000), 64, 128};
    // The portable digest is the reference each other path must reproduce for the same bytes.
    Sha1_SelectImplementation("portable");
    const std::string expected = OneShot(start, length);
    for (const std::string& path : paths) {
      SCOPED_TRACE("length " + std::to_string(length) + " on " + path);
      Sha1_SelectImplementation(path.c_str());
      EXPECT_EQ(OneShot(start, length), expected);
      EXPECT_EQ(Incremental(start, length, splits), expected);
    }
  }
}

TEST_F(Sha1Test, SelectionFollowsTheProcessor) {
  EXPECT_EQ(Sha1_SelectImplementation("portable"), 1);
  EXPECT_STREQ(Sha1_Implementation(), "portable");
  EXPECT_EQ(Sha1_SelectImplementation("sha3"), 0);
  EXPECT_STREQ(Sha1_Implementation(), "portable") << "a refused name changes nothing";
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool shani = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
  const bool ssse3 = __builtin_cpu_supports("ssse3");
  EXPECT_EQ(Sha1_SelectImplementation("shani"), shani ? 1 : 0);
  EXPECT_EQ(Sha1_SelectImplementation("avx2"), avx2 ? 1 : 0);
  EXPECT_EQ(Sha1_SelectImplementation("ssse3"), ssse3 ? 1 : 0);
  EXPECT_EQ(Sha1_SelectImplementation(nullptr), 1);
  // With null, the first supported path wins in the order shani, avx2, ssse3, portable, as the
  // nested conditional spells out.
  EXPECT_STREQ(Sha1_Implementation(), shani ? "shani" : avx2 ? "avx2" : ssse3 ? "ssse3" : "portable");
#endif
}

TEST_F(Sha1Test, DigestOnlyAfterFinalAndReuseAfterReset) {
  const std::string abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
  Sha1* sha = nullptr;
  ASSERT_EQ(Sha1_Create(&sha), 1);
  uint8_t digest[SHA1_DIGEST_SIZE] = {};
  EXPECT_EQ(Sha1_Update(sha, "abc", 3), 1);
  // GetDigest is refused before Final, and after Final too when the buffer is one byte short.
  EXPECT_EQ(Sha1_GetDigest(sha, digest, SHA1_DIGEST_SIZE), 0);
  EXPECT_EQ(Sha1_Final(sha), 1);
  EXPECT_EQ(Sha1_GetDigest(sha, digest, SHA1_DIGEST_SIZE - 1), 0);
  // Update after Final is refused and leaves the message alone: the second Final still yields the
  // digest of abc.
  EXPECT_EQ(Sha1_Update(sha, "d", 1), 0);
  EXPECT_EQ(Sha1_Final(sha), 1);
  ASSERT_EQ(Sha1_GetDigest(sha, digest, SHA1_DIGEST_SIZE), 1);
  EXPECT_EQ(Hex(digest), abc);

  // Reset returns the object to accepting updates and hides the digest again until Final.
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
  // 513 MiB is 513 * 2^23 = 4,303,355,904 bits, just past 2^32 = 4,294,967,296 (exactly 512 MiB),
  // so the length needs more than 32 bits.
  for (int i = 0; i < 513; ++i) Sha1_Update(sha, zeros.data(), int64_t(zeros.size()));
  uint8_t digest[SHA1_DIGEST_SIZE] = {};
  Sha1_Final(sha);
  Sha1_GetDigest(sha, digest, SHA1_DIGEST_SIZE);
  Sha1_Destroy(&sha);
  EXPECT_EQ(Hex(digest), "56b0894b2b968f40e7a5e9240d242c19f7c56b70");  // 513 MiB of zeros
}

}  // namespace
