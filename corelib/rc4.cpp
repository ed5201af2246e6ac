#include "corelib/rc4.h"

#include "corelib/debug.h"

static const char THIS_MODULE[] = "corelib/rc4";

namespace {

// One step of the generator on the caller's copies of i and j; returns the keystream byte.
inline uint8_t Rc4_Next(uint8_t* s, uint8_t* i, uint8_t* j) {
  *i = uint8_t(*i + 1);
  const uint8_t si = s[*i];
  *j = uint8_t(*j + si);
  const uint8_t sj = s[*j];
  s[*i] = sj;
  s[*j] = si;
  return s[uint8_t(si + sj)];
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
  uint8_t i = rc4->i, j = rc4->j;
  for (int64_t k = 0; k < n; k++) Rc4_Next(rc4->s, &i, &j);
  rc4->i = i;
  rc4->j = j;
}

void Rc4_Apply(Rc4* rc4, uint8_t* bytes, int64_t n) {
  CHECK_POINTER(rc4);
  if (n <= 0) return;
  CHECK_POINTER(bytes);
  uint8_t i = rc4->i, j = rc4->j;
  for (int64_t k = 0; k < n; k++) bytes[k] ^= Rc4_Next(rc4->s, &i, &j);
  rc4->i = i;
  rc4->j = j;
}
