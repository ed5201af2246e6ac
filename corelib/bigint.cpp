// Modular exponentiation works in Montgomery form: with k the modulus' word count and R = 2^(32k), a number x is
// held as x*R mod m, and MontMul(a, b) = a*b/R mod m needs only word products and shifts, no division.
#include "corelib/bigint.h"

#include <algorithm>
#include <bit>

#include "corelib/debug.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "corelib/bigint";

namespace {

using Words = std::vector<uint32_t>;

void BigInt_Trim(Words* words) {
  while (!words->empty() && words->back() == 0) words->pop_back();
}

// The modulus and what every product modulo it needs.
struct Montgomery {
  Words m;        // k words, the top one non-zero
  uint32_t mInv;  // -m^-1 mod 2^32
  Words product;  // k + 1 words of scratch
};

// -m0^-1 mod 2^32 for odd m0 by Newton's iteration: m0 is its own inverse mod 8, each step doubles the bits.
uint32_t NegatedInverse(uint32_t m0) {
  uint32_t x = m0;
  for (int i = 0; i < 4; i++) x *= 2 - m0 * x;
  return 0 - x;
}

// a >= b, both k words, the first with one more word on top.
int IsAtLeast(const uint32_t* a, uint32_t aTop, const Words& b) {
  if (aTop) return 1;
  for (size_t i = b.size(); i-- > 0;)
    if (a[i] != b[i]) return a[i] > b[i];
  return 1;
}

void SubtractInPlace(uint32_t* a, const Words& b) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < b.size(); i++) {
    const uint64_t difference = uint64_t(a[i]) - b[i] - borrow;
    a[i] = uint32_t(difference);
    borrow = (difference >> 32) & 1;
  }
}

// out = a * b / R mod m for k-word a, b with a*b < m*R; out may alias either. Each round adds a*b[i] and q*m, q
// chosen so that the lowest word becomes zero, and drops that word (divides by 2^32). The two sums run in one loop
// with a carry each, so that neither waits for the other's carry; t stays below R + m, so its top word is 0 or 1.
void MontMul(Montgomery* mont, Words* out, const Words& a, const Words& b) {
  const size_t k = mont->m.size();
  const uint32_t* m = mont->m.data();
  uint32_t* t = mont->product.data();
  std::fill(mont->product.begin(), mont->product.end(), 0);
  for (size_t i = 0; i < k; i++) {
    const uint64_t bi = b[i];
    uint64_t product = t[0] + a[0] * bi;
    const uint64_t q = uint32_t(uint32_t(product) * mont->mInv);
    uint64_t reduced = uint32_t(product) + q * m[0];
    uint64_t productCarry = product >> 32, reducedCarry = reduced >> 32;
    for (size_t j = 1; j < k; j++) {
      product = t[j] + a[j] * bi + productCarry;
      productCarry = product >> 32;
      reduced = uint32_t(product) + q * m[j] + reducedCarry;
      reducedCarry = reduced >> 32;
      t[j - 1] = uint32_t(reduced);
    }
    const uint64_t top = t[k] + productCarry + reducedCarry;
    t[k - 1] = uint32_t(top);
    t[k] = uint32_t(top >> 32);
  }
  if (IsAtLeast(t, t[k], mont->m)) SubtractInPlace(t, mont->m);
  out->assign(t, t + k);
}

// a = a + b mod m for k-word a, b below m.
void ModAdd(const Montgomery& mont, Words* a, const Words& b) {
  uint64_t carry = 0;
  for (size_t i = 0; i < a->size(); i++) {
    const uint64_t sum = uint64_t((*a)[i]) + b[i] + carry;
    (*a)[i] = uint32_t(sum);
    carry = sum >> 32;
  }
  if (IsAtLeast(a->data(), uint32_t(carry), mont.m)) SubtractInPlace(a->data(), mont.m);
}

// R mod m: the highest power of two below m, doubled up to 2^(32k).
Words MontgomeryOne(const Montgomery& mont) {
  const size_t k = mont.m.size();
  const int topBits = std::bit_width(mont.m.back());
  Words one(k, 0);
  one[k - 1] = uint32_t(1) << (topBits - 1);
  for (int i = topBits - 1; i < 32; i++) ModAdd(mont, &one, one);
  return one;
}

// R^2 mod m, the Montgomery form of R = 2^(32k), raised from the form of 1 by squaring and doubling.
Words MontgomerySquare(Montgomery* mont, const Words& one) {
  const uint64_t exponent = uint64_t(mont->m.size()) * 32;
  Words x = one;
  for (int bit = std::bit_width(exponent) - 1; bit >= 0; bit--) {
    MontMul(mont, &x, x, x);
    if ((exponent >> bit) & 1) ModAdd(*mont, &x, x);
  }
  return x;
}

// Montgomery form of n of any length, its k-word chunks taken from the top: x = x*R + chunk.
Words ToMontgomery(Montgomery* mont, const Words& n, const Words& rSquared) {
  const size_t k = mont->m.size();
  const size_t chunks = (n.size() + k - 1) / k;
  Words x(k, 0), chunk(k);
  for (size_t c = chunks; c-- > 0;) {
    for (size_t i = 0; i < k; i++) chunk[i] = c * k + i < n.size() ? n[c * k + i] : 0;
    MontMul(mont, &x, x, rSquared);
    MontMul(mont, &chunk, chunk, rSquared);
    ModAdd(*mont, &x, chunk);
  }
  return x;
}

int64_t BitLength(const Words& words) {
  size_t top = words.size();
  while (top > 0 && words[top - 1] == 0) top--;
  return top == 0 ? 0 : int64_t(top - 1) * 32 + std::bit_width(words[top - 1]);
}

}  // namespace

int BigInt_LoadBytes(BigInt* n, const uint8_t* bytes, int length) {
  CHECK_POINTER(n);
  if (length < 0) return 0;
  if (length > 0) CHECK_POINTER(bytes);
  n->words.assign((size_t(length) + 3) / 4, 0);
  n->negative = 0;
  for (int i = 0; i < length; i++) {
    const int fromRight = length - 1 - i;
    n->words[fromRight / 4] |= uint32_t(bytes[i]) << (8 * (fromRight % 4));
  }
  BigInt_Trim(&n->words);
  return 1;
}

int BigInt_LoadHex(BigInt* n, const char* text) {
  CHECK_POINTER(n);
  CHECK_POINTER(text);
  const int negative = text[0] == '-';
  const char* digits = text + negative;
  size_t count = 0;
  while (digits[count]) {
    if (Text_HexDigit(digits[count]) < 0) return 0;
    count++;
  }
  if (count == 0) return 0;
  n->words.assign((count + 7) / 8, 0);
  n->negative = negative;
  for (size_t i = 0; i < count; i++) {
    const size_t fromRight = count - 1 - i;
    n->words[fromRight / 8] |= uint32_t(Text_HexDigit(digits[i])) << (4 * (fromRight % 8));
  }
  BigInt_Trim(&n->words);
  return 1;
}

int BigInt_StoreBytes(const BigInt* n, uint8_t* out, int width) {
  CHECK_POINTER(n);
  if (width < 0 || BigInt_ByteLength(n) > width) return 0;
  if (width > 0) CHECK_POINTER(out);
  for (int i = 0; i < width; i++) {
    const size_t fromRight = size_t(width - 1 - i);
    const size_t word = fromRight / 4;
    out[i] = word < n->words.size() ? uint8_t(n->words[word] >> (8 * (fromRight % 4))) : 0;
  }
  return 1;
}

int BigInt_ByteLength(const BigInt* n) {
  CHECK_POINTER(n);
  return int((BitLength(n->words) + 7) / 8);
}

int BigInt_ModExp(BigInt* result, const BigInt* base, const BigInt* exponent, const BigInt* modulus) {
  CHECK_POINTER(result);
  CHECK_POINTER(base);
  CHECK_POINTER(exponent);
  CHECK_POINTER(modulus);
  Montgomery mont;
  mont.m = modulus->words;
  BigInt_Trim(&mont.m);
  if (mont.m.empty() || (mont.m[0] & 1) == 0 || (mont.m.size() == 1 && mont.m[0] < 3)) return 0;
  mont.mInv = NegatedInverse(mont.m[0]);
  mont.product.assign(mont.m.size() + 1, 0);

  const Words one = MontgomeryOne(mont);
  const Words rSquared = MontgomerySquare(&mont, one);
  const Words x = ToMontgomery(&mont, base->words, rSquared);
  // Left to right over the exponent's bits below its top one: square, and multiply by x where the bit is set.
  const int64_t bits = BitLength(exponent->words);
  Words power = bits > 0 ? x : one;
  for (int64_t bit = bits - 2; bit >= 0; bit--) {
    MontMul(&mont, &power, power, power);
    if ((exponent->words[bit / 32] >> (bit % 32)) & 1) MontMul(&mont, &power, power, x);
  }
  Words plainOne(mont.m.size(), 0);
  plainOne[0] = 1;
  MontMul(&mont, &result->words, power, plainOne);
  BigInt_Trim(&result->words);
  result->negative = 0;
  return 1;
}
