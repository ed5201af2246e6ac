// The byte stream the UDT transfer programs send and verify: xorshift64 words from a seed in the
// machine's byte order (both ends run on one machine), the same bytes however the stream is cut into
// reads and writes.
#pragma once
#include <cstdint>
#include <cstring>

struct UdtPattern {
  uint64_t state = 0;
  uint64_t word = 0;
  int used = 8;  // bytes of word already given out
  uint64_t offset = 0;  // bytes given out since the start
};

inline void UdtPattern_Start(UdtPattern* pattern, uint64_t seed) {
  uint64_t z = seed + 0x9E3779B97F4A7C15ull;  // splitmix64, so that nearby seeds differ at once
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  *pattern = UdtPattern{};
  pattern->state = z ? z : 1;
}

inline uint64_t UdtPattern_NextWord(UdtPattern* pattern) {
  uint64_t x = pattern->state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  pattern->state = x;
  return x;
}

inline uint8_t UdtPattern_WordByte(uint64_t word, int index) {
  uint8_t bytes[8];
  std::memcpy(bytes, &word, 8);
  return bytes[index];
}

// The next size bytes of the stream.
inline void UdtPattern_Fill(UdtPattern* pattern, uint8_t* out, int64_t size) {
  int64_t at = 0;
  while (at < size && pattern->used < 8) out[at++] = UdtPattern_WordByte(pattern->word, pattern->used++);
  for (; size - at >= 8; at += 8) {
    uint64_t word = UdtPattern_NextWord(pattern);
    std::memcpy(out + at, &word, 8);
  }
  if (at < size) {
    pattern->word = UdtPattern_NextWord(pattern);
    pattern->used = 0;
    while (at < size) out[at++] = UdtPattern_WordByte(pattern->word, pattern->used++);
  }
  pattern->offset += uint64_t(size);
}

// Whether data holds the next size bytes of the stream (scratch: size bytes of room); *mismatch is
// the stream offset of the first wrong byte.
inline bool UdtPattern_Check(UdtPattern* pattern, const uint8_t* data, int64_t size, uint8_t* scratch,
                             uint64_t* mismatch) {
  uint64_t start = pattern->offset;
  UdtPattern_Fill(pattern, scratch, size);
  if (std::memcmp(data, scratch, size_t(size)) == 0) return true;
  int64_t i = 0;
  while (data[i] == scratch[i]) i++;
  *mismatch = start + uint64_t(i);
  return false;
}
