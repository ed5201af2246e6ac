// SHA-1 (FIPS 180-1): a portable block function and, on x86-64, vector ones (SSSE3, AVX2) and one using the
// SHA instructions, the fastest the processor runs chosen at the first use.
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
static const uint32_t SHA1_K[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};

#define SHA1_INLINE inline __attribute__((always_inline))

static uint32_t Sha1_LoadBig(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

static void Sha1_StoreBig(uint8_t* p, uint32_t value) {
  p[0] = uint8_t(value >> 24);
  p[1] = uint8_t(value >> 16);
  p[2] = uint8_t(value >> 8);
  p[3] = uint8_t(value);
}

// Round T on the working words a..e kept in s: instead of moving the words each round, the roles rotate
// through the array, so a stands at s[(5 - T % 5) % 5]. wk is the message word plus the round constant.
template <int T>
static SHA1_INLINE void Sha1_Round(uint32_t (&s)[5], uint32_t wk) {
  constexpr int A = (5 - T % 5) % 5;
  const uint32_t a = s[A];
  uint32_t& b = s[(A + 1) % 5];
  const uint32_t c = s[(A + 2) % 5], d = s[(A + 3) % 5];
  uint32_t& e = s[(A + 4) % 5];
  uint32_t f;
  if constexpr (T < 20)
    f = d ^ (b & (c ^ d));
  else if constexpr (T >= 40 && T < 60)
    f = (b & c) | (d & (b | c));
  else
    f = b ^ c ^ d;
  e += wk;
  e += f;
  e += std::rotl(a, 5);  // added last: the chain from one round's a to the next is one rotate and one add
  b = std::rotl(b, 30);
}

template <int T>
static SHA1_INLINE void Sha1_PortableRound(uint32_t (&s)[5], uint32_t (&w)[16]) {
  if constexpr (T >= 16) w[T & 15] = std::rotl(w[(T + 13) & 15] ^ w[(T + 8) & 15] ^ w[(T + 2) & 15] ^ w[T & 15], 1);
  Sha1_Round<T>(s, w[T & 15] + SHA1_K[T / 20]);
}

template <int... T>
static SHA1_INLINE void Sha1_PortableRounds(uint32_t (&s)[5], uint32_t (&w)[16], std::integer_sequence<int, T...>) {
  (Sha1_PortableRound<T>(s, w), ...);
}

static void Sha1_AddState(uint32_t state[5], const uint32_t (&s)[5]) {
  for (int i = 0; i < 5; ++i) state[i] += s[i];
}

static void Sha1_BlocksPortable(uint32_t state[5], const uint8_t* data, int64_t blocks) {
  for (; blocks > 0; --blocks, data += SHA1_BLOCK_SIZE) {
    uint32_t w[16];
    for (int t = 0; t < 16; ++t) w[t] = Sha1_LoadBig(data + 4 * t);
    uint32_t s[5] = {state[0], state[1], state[2], state[3], state[4]};
    Sha1_PortableRounds(s, w, std::make_integer_sequence<int, 80>{});
    Sha1_AddState(state, s);
  }
}

#if defined(__x86_64__)
#define SHA1_SSSE3 __attribute__((target("ssse3")))
#define SHA1_AVX2 __attribute__((target("avx2,bmi2")))
#define SHA1_SHANI __attribute__((target("sha,sse4.1,ssse3")))

// Vector paths: the message schedule is computed four words at a time in vector registers, W + K is stored,
// and the rounds stay scalar. Vector j holds W[4j..4j+3]; the last eight vectors live in a ring v[j % 8].
// For W[4j..4j+3] with j < 8 the recurrence W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]) is used; its
// fourth word needs the first, so that lane is finished afterwards. From j = 8 on the equivalent
// W[t] = rotl2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]) has no dependency inside a vector.
// The AVX2 path holds one block in each 128-bit half, so two blocks share each schedule instruction.

template <int N>
static SHA1_SSSE3 SHA1_INLINE __m128i Sha1_Rotl128(__m128i x) {
  return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}

template <int J>
static SHA1_SSSE3 SHA1_INLINE __m128i Sha1_Schedule128(const __m128i (&v)[8]) {
  if constexpr (J < 8) {
    __m128i x = _mm_xor_si128(_mm_alignr_epi8(v[(J - 3) % 8], v[(J - 4) % 8], 8), v[(J - 4) % 8]);
    x = _mm_xor_si128(x, v[(J - 2) % 8]);
    x = Sha1_Rotl128<1>(_mm_xor_si128(x, _mm_srli_si128(v[(J - 1) % 8], 4)));
    return _mm_xor_si128(x, Sha1_Rotl128<1>(_mm_slli_si128(x, 12)));
  } else {
    __m128i x = _mm_xor_si128(_mm_alignr_epi8(v[(J - 1) % 8], v[(J - 2) % 8], 8), v[(J - 4) % 8]);
    x = _mm_xor_si128(x, _mm_xor_si128(v[(J - 7) % 8], v[(J - 8) % 8]));
    return Sha1_Rotl128<2>(x);
  }
}

template <int N>
static SHA1_AVX2 SHA1_INLINE __m256i Sha1_Rotl256(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
}

template <int J>
static SHA1_AVX2 SHA1_INLINE __m256i Sha1_Schedule256(const __m256i (&v)[8]) {
  if constexpr (J < 8) {
    __m256i x = _mm256_xor_si256(_mm256_alignr_epi8(v[(J - 3) % 8], v[(J - 4) % 8], 8), v[(J - 4) % 8]);
    x = _mm256_xor_si256(x, v[(J - 2) % 8]);
    x = Sha1_Rotl256<1>(_mm256_xor_si256(x, _mm256_srli_si256(v[(J - 1) % 8], 4)));
    return _mm256_xor_si256(x, Sha1_Rotl256<1>(_mm256_slli_si256(x, 12)));
  } else {
    __m256i x = _mm256_xor_si256(_mm256_alignr_epi8(v[(J - 1) % 8], v[(J - 2) % 8], 8), v[(J - 4) % 8]);
    x = _mm256_xor_si256(x, _mm256_xor_si256(v[(J - 7) % 8], v[(J - 8) % 8]));
    return Sha1_Rotl256<2>(x);
  }
}

// Stores W + K for the rounds to read back. The empty asm tells the compiler the stored memory may have changed,
// so that it does not hand the words to the rounds by extracting them from the vector register, which costs
// more than the loads.
template <class V>
static SHA1_INLINE void Sha1_StoreWk(uint32_t* wk, const V& value) {
  V* slot = reinterpret_cast<V*>(wk);
  *slot = value;
  __asm__("" : "+m"(*slot));
}

static SHA1_SSSE3 SHA1_INLINE __m128i Sha1_ByteOrder128() {
  return _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
}

// W + K of vector J of a block: vectors 0 to 3 come from the message, the others from the ring.
template <int J>
static SHA1_SSSE3 SHA1_INLINE void Sha1_VectorSsse3(const uint8_t* block, __m128i (&v)[8], uint32_t* wk) {
  if constexpr (J < 4)
    v[J] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block) + J), Sha1_ByteOrder128());
  else
    v[J % 8] = Sha1_Schedule128<J>(v);
  Sha1_StoreWk(wk + 4 * J, _mm_add_epi32(v[J % 8], _mm_set1_epi32(int(SHA1_K[J / 5]))));
}

template <int... J>
static SHA1_SSSE3 SHA1_INLINE void Sha1_VectorsSsse3(const uint8_t* block, __m128i (&v)[8], uint32_t* wk,
                                                       std::integer_sequence<int, J...>) {
  (Sha1_VectorSsse3<J>(block, v, wk), ...);
}

// Rounds 4J..4J+3 of a block, while one vector of the next block's schedule is computed.
template <int J>
static SHA1_SSSE3 SHA1_INLINE void Sha1_GroupSsse3(uint32_t (&s)[5], const uint32_t* wk, const uint8_t* next,
                                                     __m128i (&v)[8], uint32_t* nextWk) {
  Sha1_VectorSsse3<J>(next, v, nextWk);
  Sha1_Round<4 * J>(s, wk[4 * J]);
  Sha1_Round<4 * J + 1>(s, wk[4 * J + 1]);
  Sha1_Round<4 * J + 2>(s, wk[4 * J + 2]);
  Sha1_Round<4 * J + 3>(s, wk[4 * J + 3]);
}

template <int... J>
static SHA1_SSSE3 SHA1_INLINE void Sha1_GroupsSsse3(uint32_t (&s)[5], const uint32_t* wk, const uint8_t* next,
                                                      __m128i (&v)[8], uint32_t* nextWk,
                                                      std::integer_sequence<int, J...>) {
  (Sha1_GroupSsse3<J>(s, wk, next, v, nextWk), ...);
}

static SHA1_SSSE3 void Sha1_BlocksSsse3(uint32_t state[5], const uint8_t* data, int64_t blocks) {
  alignas(16) uint32_t wk[2][80];
  __m128i v[8];
  if (blocks > 0) Sha1_VectorsSsse3(data, v, wk[0], std::make_integer_sequence<int, 20>{});
  for (int64_t n = 0; n < blocks; ++n, data += SHA1_BLOCK_SIZE) {
    const uint8_t* next = n + 1 < blocks ? data + SHA1_BLOCK_SIZE : data;  // the last look-ahead goes unused
    uint32_t s[5] = {state[0], state[1], state[2], state[3], state[4]};
    Sha1_GroupsSsse3(s, wk[n % 2], next, v, wk[(n + 1) % 2], std::make_integer_sequence<int, 20>{});
    Sha1_AddState(state, s);
  }
}

// W + K of vector J of a pair of blocks: vectors 0 to 3 come from the message, the others from the ring.
// wk[8j..8j+3] is W + K of the first block, wk[8j+4..8j+7] of the second.
template <int J>
static SHA1_AVX2 SHA1_INLINE void Sha1_VectorAvx2(const uint8_t* pair, __m256i (&v)[8], uint32_t* wk) {
  if constexpr (J < 4) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pair) + J);
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pair + SHA1_BLOCK_SIZE) + J);
    const __m256i order = _mm256_broadcastsi128_si256(Sha1_ByteOrder128());
    v[J] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1), order);
  } else {
    v[J % 8] = Sha1_Schedule256<J>(v);
  }
  Sha1_StoreWk(wk + 8 * J, _mm256_add_epi32(v[J % 8], _mm256_set1_epi32(int(SHA1_K[J / 5]))));
}

template <int... J>
static SHA1_AVX2 SHA1_INLINE void Sha1_VectorsAvx2(const uint8_t* pair, __m256i (&v)[8], uint32_t* wk,
                                                     std::integer_sequence<int, J...>) {
  (Sha1_VectorAvx2<J>(pair, v, wk), ...);
}

// Group G of a pair: rounds 4G..4G+3 of the first block for G < 20, else rounds 4(G - 20).. of the second.
// Every other group computes one vector of the next pair's schedule, so the vector work spreads evenly over
// the rounds of both blocks.
template <int G>
static SHA1_AVX2 SHA1_INLINE void Sha1_GroupAvx2(uint32_t (&s)[5], const uint32_t* wk, const uint8_t* next,
                                                   __m256i (&v)[8], uint32_t* nextWk) {
  if constexpr (G % 2 == 0) Sha1_VectorAvx2<G / 2>(next, v, nextWk);
  constexpr int J = G % 20, half = G < 20 ? 0 : 4;
  Sha1_Round<4 * J>(s, wk[8 * J + half]);
  Sha1_Round<4 * J + 1>(s, wk[8 * J + half + 1]);
  Sha1_Round<4 * J + 2>(s, wk[8 * J + half + 2]);
  Sha1_Round<4 * J + 3>(s, wk[8 * J + half + 3]);
}

template <int First, int... G>
static SHA1_AVX2 SHA1_INLINE void Sha1_GroupsAvx2(uint32_t (&s)[5], const uint32_t* wk, const uint8_t* next,
                                                    __m256i (&v)[8], uint32_t* nextWk,
                                                    std::integer_sequence<int, G...>) {
  (Sha1_GroupAvx2<First + G>(s, wk, next, v, nextWk), ...);
}

static SHA1_AVX2 void Sha1_BlocksAvx2(uint32_t state[5], const uint8_t* data, int64_t blocks) {
  alignas(32) uint32_t wk[2][2 * 80];
  __m256i v[8];
  const int64_t pairs = blocks / 2;
  if (pairs > 0) Sha1_VectorsAvx2(data, v, wk[0], std::make_integer_sequence<int, 20>{});
  for (int64_t n = 0; n < pairs; ++n, data += 2 * SHA1_BLOCK_SIZE) {
    const uint8_t* next = n + 1 < pairs ? data + 2 * SHA1_BLOCK_SIZE : data;  // the last look-ahead goes unused
    const uint32_t* current = wk[n % 2];
    uint32_t* following = wk[(n + 1) % 2];
    uint32_t s[5] = {state[0], state[1], state[2], state[3], state[4]};
    Sha1_GroupsAvx2<0>(s, current, next, v, following, std::make_integer_sequence<int, 20>{});
    Sha1_AddState(state, s);
    uint32_t t[5] = {state[0], state[1], state[2], state[3], state[4]};
    Sha1_GroupsAvx2<20>(t, current, next, v, following, std::make_integer_sequence<int, 20>{});
    Sha1_AddState(state, t);
  }
  if (blocks % 2) Sha1_BlocksSsse3(state, data, 1);
}

// Four rounds; ABCD keeps A in the top lane, prev holds ABCD from four rounds earlier (its A gives E).
template <int I>
static SHA1_SHANI SHA1_INLINE void Sha1_RoundsShaNi(__m128i& abcd, __m128i& prev, __m128i (&w)[4]) {
  if constexpr (I >= 4) {
    const __m128i partial = _mm_xor_si128(_mm_sha1msg1_epu32(w[I % 4], w[(I + 1) % 4]), w[(I + 2) % 4]);
    w[I % 4] = _mm_sha1msg2_epu32(partial, w[(I + 3) % 4]);
  }
  const __m128i e = _mm_sha1nexte_epu32(prev, w[I % 4]);
  prev = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, e, I / 5);
}

template <int... I>
static SHA1_SHANI SHA1_INLINE void Sha1_RoundsShaNi(__m128i& abcd, __m128i& prev, __m128i (&w)[4],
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

// XCR0: the register state the operating system saves on a switch.
static uint64_t Sha1_SavedState() {
  uint32_t low, high;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return uint64_t(high) << 32 | low;
}
#endif

struct Sha1_Path {
  const char* name;
  Sha1_BlockFunction blocks;
  bool supported;
};

#if defined(__x86_64__)
constexpr int SHA1_PATH_COUNT = 4;
#else
constexpr int SHA1_PATH_COUNT = 1;
#endif

// The block functions from the fastest down, each marked with whether this processor runs it.
struct Sha1_Paths {
  Sha1_Path path[SHA1_PATH_COUNT];
  int best;
};

static Sha1_Paths Sha1_Detect() {
#if defined(__x86_64__)
  // CPUID leaf 1 ECX: bit 9 SSSE3, bit 19 SSE4.1, bit 27 OSXSAVE. Leaf 7 EBX: bit 5 AVX2, bit 8 BMI2,
  // bit 29 SHA. AVX2 also needs the system to save the YMM registers (XCR0 bits 1 and 2).
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0, features7 = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) ecx = 0;
  const bool ssse3 = ecx & (1u << 9);
  const bool sse41 = ecx & (1u << 19);
  const bool ymmSaved = (ecx & (1u << 27)) && (Sha1_SavedState() & 6) == 6;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) features7 = ebx;
  const bool avx2 = ssse3 && ymmSaved && (features7 & (1u << 5)) && (features7 & (1u << 8));
  Sha1_Paths paths = {{{"shani", Sha1_BlocksShaNi, ssse3 && sse41 && (features7 & (1u << 29))},
                       {"avx2", Sha1_BlocksAvx2, avx2},
                       {"ssse3", Sha1_BlocksSsse3, ssse3},
                       {"portable", Sha1_BlocksPortable, true}},
                      0};
#else
  Sha1_Paths paths = {{{"portable", Sha1_BlocksPortable, true}}, 0};
#endif
  while (!paths.path[paths.best].supported) ++paths.best;
  return paths;
}

static const Sha1_Paths& Sha1_Available() {
  static const Sha1_Paths paths = Sha1_Detect();
  return paths;
}

static std::atomic<int> Sha1_selected{-1};  // index of the path in use; -1: the best one

static const Sha1_Path& Sha1_Current() {
  const int selected = Sha1_selected.load(std::memory_order_relaxed);
  return Sha1_Available().path[selected < 0 ? Sha1_Available().best : selected];
}

static Sha1_BlockFunction Sha1_Blocks() { return Sha1_Current().blocks; }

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

const char* Sha1_Implementation() { return Sha1_Current().name; }

int Sha1_SelectImplementation(const char* name) {
  if (!name) {
    Sha1_selected.store(-1, std::memory_order_relaxed);
    return 1;
  }
  for (int i = 0; i < SHA1_PATH_COUNT; ++i) {
    const Sha1_Path& path = Sha1_Available().path[i];
    if (strcmp(path.name, name) != 0) continue;
    if (!path.supported) return 0;
    Sha1_selected.store(i, std::memory_order_relaxed);
    return 1;
  }
  return 0;
}
