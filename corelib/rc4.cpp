#include "corelib/rc4.h"

#include <bit>
#include <cstring>

#include "corelib/debug.h"

static const char THIS_MODULE[] = "corelib/rc4";

namespace {

// The generator's position in local variables while a call runs. s[i] of the next step is read before the
// current step's swap is stored, so the processor never waits for the swap's address to learn it; when the swap
// lands on that entry (1 step in 256), the swapped-in value replaces what was read. That case is a branch, not a
// conditional move, so that j's chain is only its 8-bit add.
struct Rc4Walk {
  uint8_t* s;
  uint8_t i, j;
  uint8_t nextI, nextSi;
};

Rc4Walk Rc4Walk_Begin(Rc4* rc4) {
  const uint8_t nextI = uint8_t(rc4->i + 1);
  return {rc4->s, rc4->i, rc4->j, nextI, rc4->s[nextI]};
}

void Rc4Walk_End(const Rc4Walk& walk, Rc4* rc4) {
  rc4->i = walk.i;
  rc4->j = walk.j;
}

// One step; returns the keystream byte.
inline uint8_t Rc4Walk_Next(Rc4Walk* walk) {
  uint8_t* s = walk->s;
  const uint8_t si = walk->nextSi;
  walk->i = walk->nextI;
  walk->j = uint8_t(walk->j + si);
  const uint8_t sj = s[walk->j];
  walk->nextI = uint8_t(walk->i + 1);
  walk->nextSi = s[walk->nextI];
  s[walk->i] = sj;
  s[walk->j] = si;
  if (__builtin_expect(walk->nextI == walk->j, 0)) {
    walk->nextSi = si;
    __asm__ volatile("");  // keeps the branch
  }
  return s[uint8_t(si + sj)];
}

// XORs eight keystream bytes, the first in the stream's lowest byte, into memory (where that byte comes first).
static_assert(std::endian::native == std::endian::little);
void Xor8(uint8_t* at, uint64_t stream) {
  uint64_t word;
  std::memcpy(&word, at, 8);
  word ^= stream;
  std::memcpy(at, &word, 8);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define RC4_BLOCK_ASM 1

// One step of the block below: Q is i's offset from the block's base, SI and NEXT the registers holding s[i] and
// (once read ahead by READ_NEXT) s[i + 1], their roles swapping from step to step; NEXT_INDEX puts i + 1 in t for
// the alias check. The keystream byte is left in sj.
#define RC4_STEP(Q, SI, NEXT, READ_NEXT, NEXT_INDEX)       \
  "addb %b[" SI "], %b[j]\n\t"                            \
  "movzbl (%[s],%[j]), %k[sj]\n\t" READ_NEXT              \
  "movb %b[sj], " #Q "(%[p])\n\t"                         \
  "movb %b[" SI "], (%[s],%[j])\n\t" NEXT_INDEX           \
  "cmp %[t], %[j]\n\t"                                    \
  "jne 1" #Q "f\n\t"                                      \
  "movl %k[" SI "], %k[" NEXT "]\n"                        \
  "1" #Q ":\n\t"                                          \
  "addb %b[" SI "], %b[sj]\n\t"                           \
  "movzbl (%[s],%[sj]), %k[sj]\n\t"
#define RC4_READ(Q, NEXT) "movzbl " #Q "(%[p]), %k[" NEXT "]\n\t"
#define RC4_INDEX(Q) "lea " #Q "(%[base]), %[t]\n\t"
#define RC4_KEEP(SHIFT) "shlq $" #SHIFT ", %[sj]\n\torq %[sj], %[stream]\n\t"

// Eight steps with i running from a multiple of 8 (walk->nextI) to 7 above it, so that s[i] is a fixed offset
// from one pointer. The compiler's code for the same steps runs about 15% slower: it does not keep j's chain to
// one 8-bit add nor swap the read-ahead's register instead of copying it.
uint64_t Rc4Walk_NextBlock(Rc4Walk* walk) {
  uint64_t j = walk->j, si = walk->nextSi, next, sj, t, stream;
  const uint64_t base = walk->nextI;
  uint8_t* const s = walk->s;
  uint8_t* const p = s + base;
  const uint8_t* const wrapped = s + uint8_t(base + 8);
  __asm__(RC4_STEP(0, "a", "b", RC4_READ(1, "b"), RC4_INDEX(1)) "movq %[sj], %[stream]\n\t"
          RC4_STEP(1, "b", "a", RC4_READ(2, "a"), RC4_INDEX(2)) RC4_KEEP(8)
          RC4_STEP(2, "a", "b", RC4_READ(3, "b"), RC4_INDEX(3)) RC4_KEEP(16)
          RC4_STEP(3, "b", "a", RC4_READ(4, "a"), RC4_INDEX(4)) RC4_KEEP(24)
          RC4_STEP(4, "a", "b", RC4_READ(5, "b"), RC4_INDEX(5)) RC4_KEEP(32)
          RC4_STEP(5, "b", "a", RC4_READ(6, "a"), RC4_INDEX(6)) RC4_KEEP(40)
          RC4_STEP(6, "a", "b", RC4_READ(7, "b"), RC4_INDEX(7)) RC4_KEEP(48)
          RC4_STEP(7, "b", "a", "movzbl (%[wrapped]), %k[a]\n\t", RC4_INDEX(8) "movzbl %b[t], %k[t]\n\t")
          RC4_KEEP(56)
          : [j] "+r"(j), [a] "+r"(si), [b] "=&r"(next), [sj] "=&r"(sj), [t] "=&r"(t), [stream] "=&r"(stream)
          : [s] "r"(s), [p] "r"(p), [wrapped] "r"(wrapped), [base] "r"(base)
          : "cc", "memory");
  walk->i = uint8_t(base + 7);
  walk->j = uint8_t(j);
  walk->nextI = uint8_t(base + 8);
  walk->nextSi = uint8_t(si);
  return stream;
}
#else
// Eight keystream bytes, the first in the lowest byte.
uint64_t Rc4Walk_Next8(Rc4Walk* walk) {
  uint64_t stream = 0;
  for (int k = 0; k < 8; k++) stream |= uint64_t(Rc4Walk_Next(walk)) << (8 * k);
  return stream;
}
#endif

}  // namespace

int Rc4_Key(Rc4* rc4, const uint8_t* key, int length) {
  CHECK_POINTER(rc4);
  if (length < 1 || length > 256) return 0;
  CHECK_POINTER(key);
  for (int n = 0; n < 256; n++) rc4->s[n] = uint8_t(n);
  uint8_t j = 0;
  for (int n = 0; n < 256; n++) {
    const uint8_t sn = rc4->s[n];
    j = uint8_t(j + sn + key[n % length]);
    rc4->s[n] = rc4->s[j];
    rc4->s[j] = sn;
  }
  rc4->i = 0;
  rc4->j = 0;
  return 1;
}

void Rc4_Discard(Rc4* rc4, int64_t n) {
  CHECK_POINTER(rc4);
  Rc4Walk walk = Rc4Walk_Begin(rc4);
  for (int64_t k = 0; k < n; k++) Rc4Walk_Next(&walk);
  Rc4Walk_End(walk, rc4);
}

void Rc4_Apply(Rc4* rc4, uint8_t* bytes, int64_t n) {
  CHECK_POINTER(rc4);
  if (n <= 0) return;
  CHECK_POINTER(bytes);
  Rc4Walk walk = Rc4Walk_Begin(rc4);
  int64_t k = 0;
#ifdef RC4_BLOCK_ASM
  for (; k < n && walk.nextI % 8 != 0; k++) bytes[k] ^= Rc4Walk_Next(&walk);
  for (; k + 8 <= n; k += 8) Xor8(bytes + k, Rc4Walk_NextBlock(&walk));
#else
  for (; k + 8 <= n; k += 8) Xor8(bytes + k, Rc4Walk_Next8(&walk));
#endif
  for (; k < n; k++) bytes[k] ^= Rc4Walk_Next(&walk);
  Rc4Walk_End(walk, rc4);
}
