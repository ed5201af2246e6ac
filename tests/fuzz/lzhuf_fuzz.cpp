// libFuzzer target: the Comp2 decoder over any stream, and the encoder's round trip of the input
// and of the input spread over 64 KiB (each copy of it XOR-ed with its number), long enough for
// the adaptive tree to pass its frequency limit and be rebuilt on both sides.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corelib/lzhuf.h"
#include "corelib/memory.h"

namespace {

constexpr size_t kSpreadSize = 64 * 1024;
constexpr size_t kSpreadFrom = 64;  // shorter inputs spread into too few symbols to matter
Lzhuf* gCodec = nullptr;

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "lzhuf_fuzz: %s\n", what);
  std::abort();
}

void Decode(const uint8_t* data, size_t size) {
  int64_t announced = 0;
  if (!Lzhuf_GetSize(data, int64_t(size), &announced)) return;
  Require(announced > 0, "size 0 announced");
  Require(announced <= LZHUF_MAX_EXPANSION * int64_t(size), "size beyond the stream's reach");
  std::vector<uint8_t> out(static_cast<size_t>(announced));
  Require(Lzhuf_Decompress(gCodec, data, int64_t(size), out.data(), announced) == 1, "decoder refused its size");
}

void RoundTrip(const uint8_t* data, size_t size) {
  if (size == 0) return;
  std::vector<uint8_t> stream(static_cast<size_t>(Lzhuf_CompressBound(int64_t(size))));
  int64_t written = 0;
  Require(Lzhuf_Compress(gCodec, data, int64_t(size), stream.data(), int64_t(stream.size()), &written) == 1,
          "encoder refused");
  std::vector<uint8_t> back(size);
  Require(Lzhuf_Decompress(gCodec, stream.data(), written, back.data(), int64_t(size)) == 1, "decoder refused");
  Require(std::memcmp(back.data(), data, size) == 0, "round trip differs");
}

// The input repeated to kSpreadSize bytes, copy k XOR-ed with k so that copies rarely match whole.
std::vector<uint8_t> Spread(const uint8_t* data, size_t size) {
  std::vector<uint8_t> spread(kSpreadSize);
  for (size_t i = 0; i < kSpreadSize; i++) spread[i] = data[i % size] ^ uint8_t(i / size);
  return spread;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_Init(MEMORY_MAXIMUM);
  Lzhuf_Create(&gCodec);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Decode(data, size);
  RoundTrip(data, size);
  if (size >= kSpreadFrom) {
    std::vector<uint8_t> spread = Spread(data, size);
    RoundTrip(spread.data(), spread.size());
  }
  return 0;
}
