// SHA-1 (FIPS 180-1) with a portable block function and, on x86-64, one using the SHA instructions.
#include "corelib/sha1.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#include "corelib/debug.h"
#include "corelib/memory.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

static const char THIS_MODULE[] = "corelib/sha1";
DEBUG_CLASS(Sha1_Class, "corelib/sha1");

constexpr int SHA1_BLOCK_SIZE = 64;

struct Sha1 {
  const char* classHandle;
  uint32_t state[5];
  uint64_t bitCount;
  uint8_t block[SHA1_BLOCK_SIZE];
  uint8_t digest[SHA1_DIGEST_SIZE];
  int final;
};

// Runs the compression function over whole 64-byte blocks.
typedef void (*Sha1_BlockFunction)(uint32_t state[5], const uint8_t* data, int64_t blocks);

static const uint32_t SHA1_INITIAL[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

static uint32_t Sha1_LoadBig(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

static void Sha1_StoreBig(uint8_t* p, uint32_t value) {
  p[0] = uint8_t(value >> 24);
  p[1] = uint8_t(value >> 16);
  p[2] = uint8_t(value >> 8);
  p[3] = uint8_t(value);
}

static void Sha1_BlockPortable(uint32_t state[5], const uint8_t* data) {
  uint32_t w[16];
  for (int t = 0; t < 16; ++t) w[t] = Sha1_LoadBig(data + 4 * t);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int t = 0; t < 80; ++t) {
    if (t >= 16) w[t & 15] = std::rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
    uint32_t f, k;
    if (t < 20) {
      f = d ^ (b & (c ^ d));
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (d & (b | c));
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t next = std::rotl(a, 5) + f + e + k + w[t & 15];
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

static void Sha1_BlocksPortable(uint32_t state[5], const uint8_t* data, int64_t blocks) {
  for (; blocks > 0; --blocks, data += SHA1_BLOCK_SIZE) Sha1_BlockPortable(state, data);
}

#if defined(__x86_64__)
#define SHA1_SHANI __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds; ABCD keeps A in the top lane, prev holds ABCD from four rounds earlier (its A gives E).
template <int I>
static inline SHA1_SHANI __attribute__((always_inline)) void Sha1_RoundsShaNi(__m128i& abcd, __m128i& prev,
                                                                               __m128i (&w)[4]) {
  if constexpr (I >= 4) {
    const __m128i partial = _mm_xor_si128(_mm_sha1msg1_epu32(w[I % 4], w[(I + 1) % 4]), w[(I + 2) % 4]);
    w[I % 4] = _mm_sha1msg2_epu32(partial, w[(I + 3) % 4]);
  }
  const __m128i e = _mm_sha1nexte_epu32(prev, w[I % 4]);
  prev = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, e, I / 5);
}

template <int... I>
static inline SHA1_SHANI __attribute__((always_inline)) void Sha1_RoundsShaNi(__m128i& abcd, __m128i& prev,
                                                                               __m128i (&w)[4],
                                                                               std::integer_sequence<int, I...>) {
  (Sha1_RoundsShaNi<I + 1>(abcd, prev, w), ...);
}

static SHA1_SHANI void Sha1_BlocksShaNi(uint32_t state[5], const uint8_t* data, int64_t blocks) {
  const __m128i byteOrder = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e = _mm_set_epi32(int(state[4]), 0, 0, 0);
  for (; blocks > 0; --blocks, data += SHA1_BLOCK_SIZE) {
    const __m128i abcdStart = abcd, eStart = e;
    __m128i w[4];
    for (int i = 0; i < 4; ++i)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data) + i), byteOrder);
    __m128i prev = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e, w[0]), 0);
    Sha1_RoundsShaNi(abcd, prev, w, std::make_integer_sequence<int, 19>{});
    e = _mm_sha1nexte_epu32(prev, eStart);
    abcd = _mm_add_epi32(abcd, abcdStart);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = uint32_t(_mm_extract_epi32(e, 3));
}
#endif

static Sha1_BlockFunction Sha1_Detect() {
#if defined(__x86_64__)
  // CPUID leaf 1: ECX bit 9 SSSE3, bit 19 SSE4.1; leaf 7: EBX bit 29 SHA.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  bool vector = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 9)) && (ecx & (1u << 19));
  if (vector && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & (1u << 29))) return Sha1_BlocksShaNi;
#endif
  return Sha1_BlocksPortable;
}

static std::atomic<int> Sha1_portableForced{0};

static Sha1_BlockFunction Sha1_Blocks() {
  static const Sha1_BlockFunction detected = Sha1_Detect();
  return Sha1_portableForced.load(std::memory_order_relaxed) ? Sha1_BlocksPortable : detected;
}

// Pads the last partial block (tail), runs it and writes the big-endian digest.
static void Sha1_Finish(uint32_t state[5], const uint8_t* tail, int tailLength, uint64_t bitCount,
                        uint8_t digest[SHA1_DIGEST_SIZE]) {
  uint8_t pad[2 * SHA1_BLOCK_SIZE] = {};
  if (tailLength) memcpy(pad, tail, tailLength);
  pad[tailLength] = 0x80;
  const int blocks = tailLength < SHA1_BLOCK_SIZE - 8 ? 1 : 2;
  uint8_t* length = pad + blocks * SHA1_BLOCK_SIZE - 8;
  Sha1_StoreBig(length, uint32_t(bitCount >> 32));
  Sha1_StoreBig(length + 4, uint32_t(bitCount));
  Sha1_Blocks()(state, pad, blocks);
  for (int i = 0; i < 5; ++i) Sha1_StoreBig(digest + 4 * i, state[i]);
}

int Sha1_Create(Sha1** sha) {
  CHECK_POINTER(sha);
  *sha = MEMORY_NEW(Sha1);
  if (!*sha) return 0;
  (*sha)->classHandle = Sha1_Class;
  return Sha1_Reset(*sha);
}

int Sha1_Destroy(Sha1** sha) {
  CHECK_POINTER(sha);
  CHECK_OBJECT(*sha, Sha1_Class);
  MEMORY_DELETE(*sha);
  return 1;
}

int Sha1_Reset(Sha1* sha) {
  CHECK_OBJECT(sha, Sha1_Class);
  memcpy(sha->state, SHA1_INITIAL, sizeof sha->state);
  sha->bitCount = 0;
  memset(sha->block, 0, sizeof sha->block);
  memset(sha->digest, 0, sizeof sha->digest);
  sha->final = 0;
  return 1;
}

int Sha1_Update(Sha1* sha, const void* data, int64_t length) {
  CHECK_OBJECT(sha, Sha1_Class);
  CHECK_ASSERT(length >= 0, "Sha1_Update: negative length %lld\n", (long long)length);
  if (sha->final) {
    Debug_Print("SHA1 already final; Sha1_Reset it before further updates\n");
    return 0;
  }
  if (length == 0) return 1;
  CHECK_POINTER(data);
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const int fill = int((sha->bitCount >> 3) % SHA1_BLOCK_SIZE);
  sha->bitCount += uint64_t(length) << 3;
  if (fill) {
    const int take = length < SHA1_BLOCK_SIZE - fill ? int(length) : SHA1_BLOCK_SIZE - fill;
    memcpy(sha->block + fill, bytes, take);
    if (fill + take < SHA1_BLOCK_SIZE) return 1;
    Sha1_Blocks()(sha->state, sha->block, 1);
    bytes += take;
    length -= take;
  }
  const int64_t blocks = length / SHA1_BLOCK_SIZE;
  if (blocks) Sha1_Blocks()(sha->state, bytes, blocks);
  memcpy(sha->block, bytes + blocks * SHA1_BLOCK_SIZE, size_t(length % SHA1_BLOCK_SIZE));
  return 1;
}

int Sha1_Final(Sha1* sha) {
  CHECK_OBJECT(sha, Sha1_Class);
  if (sha->final) return 1;
  Sha1_Finish(sha->state, sha->block, int((sha->bitCount >> 3) % SHA1_BLOCK_SIZE), sha->bitCount, sha->digest);
  sha->final = 1;
  return 1;
}

int Sha1_GetDigest(Sha1* sha, uint8_t* output, int size) {
  CHECK_OBJECT(sha, Sha1_Class);
  CHECK_POINTER(output);
  if (!sha->final) {
    Debug_Print("SHA1 must be generated first!\n");
    return 0;
  }
  if (size < SHA1_DIGEST_SIZE) return 0;
  memcpy(output, sha->digest, SHA1_DIGEST_SIZE);
  return 1;
}

// No argument checks: this is the hot path for piece hashing.
void Sha1_Compute(const void* data, int64_t length, uint8_t digest[SHA1_DIGEST_SIZE]) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t state[5];
  memcpy(state, SHA1_INITIAL, sizeof state);
  const int64_t blocks = length / SHA1_BLOCK_SIZE;
  if (blocks) Sha1_Blocks()(state, bytes, blocks);
  Sha1_Finish(state, bytes + blocks * SHA1_BLOCK_SIZE, int(length % SHA1_BLOCK_SIZE), uint64_t(length) << 3, digest);
}

const char* Sha1_Implementation() { return Sha1_Blocks() == Sha1_BlocksPortable ? "portable" : "shani"; }

void Sha1_ForcePortable(int on) { Sha1_portableForced.store(on != 0, std::memory_order_relaxed); }
