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

// Eight keystream bytes, the first in the lowest byte (the first in memory on this byte order).
static_assert(std::endian::native == std::endian::little);
inline uint64_t Rc4Walk_Next8(Rc4Walk* walk) {
  uint64_t stream = 0;
  for (int k = 0; k < 8; k++) stream |= uint64_t(Rc4Walk_Next(walk)) << (8 * k);
  return stream;
}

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
  for (; k + 8 <= n; k += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + k, 8);
    word ^= Rc4Walk_Next8(&walk);
    std::memcpy(bytes + k, &word, 8);
  }
  for (; k < n; k++) bytes[k] ^= Rc4Walk_Next(&walk);
  Rc4Walk_End(walk, rc4);
}
