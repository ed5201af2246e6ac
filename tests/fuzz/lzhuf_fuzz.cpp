// libFuzzer target: the Comp2 decoder over any stream, and the encoder's round trip of the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corelib/lzhuf.h"
#include "corelib/memory.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_Init(MEMORY_MAXIMUM);
  Lzhuf_Create(&gCodec);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Decode(data, size);
  RoundTrip(data, size);
  return 0;
}
