#include "corelib/lzhuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kTextFile[] = "/usr/share/common-licenses/GPL-3";

struct Codec {
  Lzhuf* codec = nullptr;
  Codec() { Lzhuf_Create(&codec); }
  ~Codec() { Lzhuf_Destroy(&codec); }
};

Bytes Compress(const Bytes& data) {
  Codec c;
  Bytes out(size_t(Lzhuf_CompressBound(int64_t(data.size()))));
  int64_t written = 0;
  if (!Lzhuf_Compress(c.codec, data.data(), int64_t(data.size()), out.data(), int64_t(out.size()), &written))
    return {};
  out.resize(size_t(written));
  return out;
}

bool Decompress(const Bytes& stream, Bytes* out) {
  Codec c;
  int64_t size = 0;
  if (!Lzhuf_GetSize(stream.data(), int64_t(stream.size()), &size)) return false;
  out->assign(size_t(size), 0);
  return Lzhuf_Decompress(c.codec, stream.data(), int64_t(stream.size()), out->data(), size);
}

Bytes RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (auto& b : bytes) b = uint8_t(random());
  return bytes;
}

Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string RandomText(size_t count, uint32_t seed) {
  Bytes bytes = RandomBytes(count, seed);
  return std::string(bytes.begin(), bytes.end());
}

// Little-endian counters and a small table: structured binary with few exact repeats.
Bytes StructuredBinary() {
  Bytes bytes;
  for (uint32_t i = 0; i < 50000; i++) {
    uint32_t value = i * 2654435761u;
    for (int k = 0; k < 4; k++) bytes.push_back(uint8_t(i >> (8 * k)));
    bytes.push_back(uint8_t(value >> 24));
    bytes.push_back(uint8_t(i % 7));
  }
  return bytes;
}

Bytes Repeated(const std::string& unit, size_t count) {
  Bytes bytes;
  while (bytes.size() < count) bytes.insert(bytes.end(), unit.begin(), unit.end());
  bytes.resize(count);
  return bytes;
}

TEST(Lzhuf, RoundTripsCorpus) {
  Bytes text = FromText(ReadWholeFile(kTextFile));
  if (text.empty()) text = Repeated("the quick brown fox jumps over the lazy dog. ", 40000);
  Bytes everyByte;
  for (int i = 0; i < 256 * 20; i++) everyByte.push_back(uint8_t(i * 7 + i / 256));
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"text", text},
      {"binary", StructuredBinary()},
      {"one byte", {0x41}},
      {"one blank", {0x20}},
      {"zeros 1 MiB", Bytes(1 << 20, 0)},
      {"blanks, matching the ring's start", Bytes(5000, ' ')},
      {"short period", Repeated("ab", 100000)},
      {"period 61", Repeated(RandomText(61, 3), 300000)},
      {"period 4096", Repeated(RandomText(4096, 4), 40000)},
      {"period 4097", Repeated(RandomText(4097, 5), 40000)},
      {"every byte value", everyByte},
      {"random 10 MiB", RandomBytes(10 << 20, 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = Compress(c.data);
    ASSERT_GE(stream.size(), size_t(LZHUF_HEADER_SIZE));
    Bytes back;
    ASSERT_TRUE(Decompress(stream, &back));
    EXPECT_TRUE(back == c.data);
  }
}

TEST(Lzhuf, HeaderIsTagAndComplementedSize) {
  Bytes stream = Compress(FromText("hello, hello, hello"));
  ASSERT_GE(stream.size(), 8u);
  EXPECT_EQ(std::string(stream.begin(), stream.begin() + 4), "FFC@");
  uint32_t stored = uint32_t(stream[4]) | uint32_t(stream[5]) << 8 | uint32_t(stream[6]) << 16 | uint32_t(stream[7]) << 24;
  EXPECT_EQ(stored, ~uint32_t(19));
  EXPECT_TRUE(Lzhuf_HasTag(stream.data(), int64_t(stream.size())));
  EXPECT_FALSE(Lzhuf_HasTag(stream.data(), 7));
  Bytes other = stream;
  other[3] = '!';
  EXPECT_FALSE(Lzhuf_HasTag(other.data(), int64_t(other.size())));
}

// The classic LZHUF (greedy longest match) takes typical English text to roughly 40-45% of its
// size. Measured on the GPL-3 text (35,149 bytes): 13,400 bytes (38.1%) with a greedy parse and
// 13,209 bytes (37.6%) with the one byte of look-ahead this encoder uses; the bound holds the
// measured figure, so a change that compresses worse than the classic fails here.
TEST(Lzhuf, CompressesEnglishTextLikeTheClassic) {
  std::string text = ReadWholeFile(kTextFile);
  if (text.empty()) GTEST_SKIP() << kTextFile << " is missing";
  Bytes stream = Compress(FromText(text));
  ASSERT_FALSE(stream.empty());
  double ratio = double(stream.size()) / double(text.size());
  EXPECT_LE(ratio, 0.38) << stream.size() << " of " << text.size();
}

TEST(Lzhuf, EncoderRefusesWhatNoStreamHoldsAndWhatDoesNotFit) {
  Codec c;
  uint8_t out[64];
  int64_t written = 1;
  uint8_t none = 0;
  EXPECT_FALSE(Lzhuf_Compress(c.codec, &none, 0, out, sizeof out, &written));  // a size of 0 is no stream
  EXPECT_EQ(written, 0);
  Bytes random = RandomBytes(1000, 9);
  EXPECT_FALSE(Lzhuf_Compress(c.codec, random.data(), int64_t(random.size()), out, sizeof out, &written));
  EXPECT_EQ(written, 0);
}

TEST(Lzhuf, DecoderRefusesBadHeaders) {
  Bytes stream = Compress(Repeated("abcd", 1000));
  Codec c;
  Bytes out(1000);
  EXPECT_FALSE(Lzhuf_Decompress(c.codec, stream.data(), int64_t(stream.size()), out.data(), 999));
  Bytes zero = {'F', 'F', 'C', '@', 0xFF, 0xFF, 0xFF, 0xFF, 0};  // size 0
  int64_t size = 1;
  EXPECT_FALSE(Lzhuf_GetSize(zero.data(), int64_t(zero.size()), &size));
  EXPECT_EQ(size, 0);
  EXPECT_FALSE(Lzhuf_Decompress(c.codec, zero.data(), int64_t(zero.size()), out.data(), 0));
  // A 9-byte stream holds at most 48 bytes; more is refused before anything is allocated.
  Bytes big = {'F', 'F', 'C', '@', 0xFF - 49, 0xFF, 0xFF, 0xFF, 0};
  EXPECT_FALSE(Lzhuf_GetSize(big.data(), int64_t(big.size()), &size));
  big[4] = 0xFF - 48;
  EXPECT_TRUE(Lzhuf_GetSize(big.data(), int64_t(big.size()), &size));
  EXPECT_EQ(size, 48);
  Bytes huge = {'F', 'F', 'C', '@', 0, 0, 0, 0};  // 4 GiB - 1 from no bits at all
  EXPECT_FALSE(Lzhuf_GetSize(huge.data(), int64_t(huge.size()), &size));
}

// Collects a streamed encoding; fails from the given piece on when failAt is set.
struct Collected {
  Bytes stream;
  int pieces = 0;
  int64_t largest = 0;
  int failAt = -1;
};

int Collect(void* context, const uint8_t* data, int64_t length) {
  auto* c = static_cast<Collected*>(context);
  if (c->pieces++ == c->failAt) return 0;
  c->stream.insert(c->stream.end(), data, data + length);
  c->largest = std::max(c->largest, length);
  return 1;
}

// The data fed in pieces of the given size; empty when the encoder failed.
Bytes CompressInPieces(const Bytes& data, size_t piece, Collected* out) {
  Codec c;
  if (!Lzhuf_EncodeStart(c.codec, int64_t(data.size()), Lzhuf_CompressBound(int64_t(data.size())), Collect, out))
    return {};
  for (size_t at = 0; at < data.size(); at += piece)
    if (!Lzhuf_EncodeFeed(c.codec, data.data() + at, int64_t(std::min(piece, data.size() - at)))) return {};
  int64_t written = 0;
  if (!Lzhuf_EncodeFinish(c.codec, &written) || written != int64_t(out->stream.size())) return {};
  return out->stream;
}

// The encoder holds a window of the data: matches, look-ahead and history that reach across the
// places where it slides or where a piece ends give the same stream as one piece.
TEST(Lzhuf, StreamedEncodingIsTheSameHoweverTheDataIsCut) {
  Bytes text = FromText(ReadWholeFile(kTextFile));
  if (text.empty()) text = Repeated("the quick brown fox jumps over the lazy dog. ", 40000);
  Bytes texts;
  while (texts.size() < size_t(5 * LZHUF_WINDOW_SIZE)) texts.insert(texts.end(), text.begin(), text.end());
  Bytes mixed = RandomBytes(3 * LZHUF_WINDOW_SIZE, 12);
  for (size_t at = 5000; at + 3000 < mixed.size(); at += 9000)  // repeats just behind each slide
    std::copy(mixed.begin() + long(at - 4000), mixed.begin() + long(at - 1000), mixed.begin() + long(at));
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"text over five windows", texts},
      {"zeros: long matches through every slide", Bytes(size_t(4 * LZHUF_WINDOW_SIZE + 17), 0)},
      {"period 4097", Repeated(RandomText(4097, 5), size_t(3 * LZHUF_WINDOW_SIZE))},
      {"random with repeats", mixed},
      {"shorter than the look-ahead", FromText("abcabcabcabcabc")},
  };
  const size_t pieces[] = {1, 7, 60, 61, 4096, 4097, size_t(LZHUF_WINDOW_SIZE) - 1, size_t(LZHUF_WINDOW_SIZE),
                           size_t(LZHUF_WINDOW_SIZE) + 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes whole = Compress(c.data);
    ASSERT_FALSE(whole.empty());
    Bytes back;
    ASSERT_TRUE(Decompress(whole, &back));
    EXPECT_TRUE(back == c.data);
    for (size_t piece : pieces) {
      Collected out;
      EXPECT_TRUE(CompressInPieces(c.data, piece, &out) == whole) << "pieces of " << piece;
      EXPECT_LE(out.largest, LZHUF_OUTPUT_SIZE);
    }
  }
}

TEST(Lzhuf, StreamedEncodingStopsAtTheLimitTheSinkOrTheAnnouncedSize) {
  Codec c;
  Bytes random = RandomBytes(size_t(3 * LZHUF_OUTPUT_SIZE), 13);
  int64_t written = 1;
  // Random data grows: the stream stops at the limit, and the sink never gets more.
  Collected limited;
  ASSERT_TRUE(Lzhuf_EncodeStart(c.codec, int64_t(random.size()), int64_t(random.size()) - 1, Collect, &limited));
  EXPECT_FALSE(Lzhuf_EncodeFeed(c.codec, random.data(), int64_t(random.size())));
  EXPECT_FALSE(Lzhuf_EncodeFinish(c.codec, &written));
  EXPECT_EQ(written, 0);
  EXPECT_LT(limited.stream.size(), random.size());
  // A sink that fails ends the stream.
  Collected failing;
  failing.failAt = 1;
  ASSERT_TRUE(Lzhuf_EncodeStart(c.codec, int64_t(random.size()), Lzhuf_CompressBound(int64_t(random.size())), Collect,
                                &failing));
  EXPECT_FALSE(Lzhuf_EncodeFeed(c.codec, random.data(), int64_t(random.size())));
  EXPECT_FALSE(Lzhuf_EncodeFinish(c.codec, &written));
  EXPECT_EQ(failing.pieces, 2);
  // Fewer or more bytes than announced.
  Collected shorter, longer;
  ASSERT_TRUE(Lzhuf_EncodeStart(c.codec, 100, 1000, Collect, &shorter));
  EXPECT_TRUE(Lzhuf_EncodeFeed(c.codec, random.data(), 99));
  EXPECT_FALSE(Lzhuf_EncodeFinish(c.codec, &written));
  ASSERT_TRUE(Lzhuf_EncodeStart(c.codec, 100, 1000, Collect, &longer));
  EXPECT_FALSE(Lzhuf_EncodeFeed(c.codec, random.data(), 101));
  EXPECT_FALSE(Lzhuf_EncodeFinish(c.codec, &written));
  // An encoding left unfinished is freed with the codec (the leak checker sees it otherwise).
  Collected abandoned;
  ASSERT_TRUE(Lzhuf_EncodeStart(c.codec, 100, 1000, Collect, &abandoned));
  EXPECT_FALSE(Lzhuf_EncodeStart(c.codec, 0, 1000, Collect, &abandoned));
  EXPECT_TRUE(Lzhuf_EncodeStart(c.codec, 100, 1000, Collect, &abandoned));
}

// A stream whose announced size ends inside a match gives exactly that many bytes.
TEST(Lzhuf, LastMatchIsCutAtTheSize) {
  Bytes data(600, 'x');
  Bytes stream = Compress(data);
  for (uint32_t size : {1u, 10u, 61u, 599u}) {
    Bytes cut = stream;
    uint32_t complement = ~size;
    for (int k = 0; k < 4; k++) cut[4 + k] = uint8_t(complement >> (8 * k));
    Bytes back;
    ASSERT_TRUE(Decompress(cut, &back)) << size;
    EXPECT_TRUE(back == Bytes(size, 'x')) << size;
  }
}

// Any bits decode to something: damaged streams give the announced size and never more.
TEST(Lzhuf, DamagedStreamsDecodeWithinTheSize) {
  Bytes sample = StructuredBinary();
  sample.resize(30000);
  Bytes original = Compress(sample);
  std::mt19937 random(11);
  for (int round = 0; round < 300; round++) {
    Bytes damaged = original;
    damaged.resize(LZHUF_HEADER_SIZE + random() % (original.size() - LZHUF_HEADER_SIZE));
    for (int flips = 0; flips < 4 && damaged.size() > 8; flips++)
      damaged[LZHUF_HEADER_SIZE + random() % (damaged.size() - LZHUF_HEADER_SIZE)] ^= uint8_t(1 << (random() % 8));
    Bytes back;
    int64_t size = 0;
    if (!Lzhuf_GetSize(damaged.data(), int64_t(damaged.size()), &size)) continue;
    ASSERT_TRUE(Decompress(damaged, &back));
    EXPECT_EQ(back.size(), size_t(size));
  }
}

}  // namespace
