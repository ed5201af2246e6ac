#include "corelib/rc4.h"

#include "corelib/debug.h"

static const char THIS_MODULE[] = "corelib/rc4";

namespace {

// The generator's position in local variables while a call runs. s[i] of the next step is read before the
// current step's swap is stored, so the processor never waits for the swap's address to learn it (about 1.5
// times the speed); when the swap lands on that entry, the swapped-in value replaces what was read.
struct Rc4Walk {
  uint8_t* s;
  unsigned i, j;
  unsigned nextI, nextSi;
};

Rc4Walk Rc4Walk_Begin(Rc4* rc4) {
  const unsigned nextI = (rc4->i + 1u) & 255;
  return {rc4->s, rc4->i, rc4->j, nextI, rc4->s[nextI]};
}

void Rc4Walk_End(const Rc4Walk& walk, Rc4* rc4) {
  rc4->i = uint8_t(walk.i);
  rc4->j = uint8_t(walk.j);
}

// One step; returns the keystream byte.
inline uint8_t Rc4Walk_Next(Rc4Walk* walk) {
  uint8_t* s = walk->s;
  const unsigned si = walk->nextSi;
  walk->i = walk->nextI;
  walk->j = (walk->j + si) & 255;
  const unsigned sj = s[walk->j];
  walk->nextI = (walk->i + 1) & 255;
  walk->nextSi = s[walk->nextI];
  s[walk->i] = uint8_t(sj);
  s[walk->j] = uint8_t(si);
  if (walk->nextI == walk->j) walk->nextSi = si;
  return s[(si + sj) & 255];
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
  for (int64_t k = 0; k < n; k++) bytes[k] ^= Rc4Walk_Next(&walk);
  Rc4Walk_End(walk, rc4);
}
