// Modular exponentiation works in Montgomery form on 64-bit limbs: with k the modulus' limb count and R = 2^(64k),
// a number x is held as x*R mod m, and the product of two such numbers, divided by R, is again one. Dividing by R
// needs no division: multiples of m added to the product clear its low k limbs, which are then dropped.
// Every loop runs a number of times fixed by k, and values choose nothing but the bits they make.
#include "corelib/bigint.h"

#include <algorithm>
#include <bit>

#include "corelib/debug.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "corelib/bigint";

namespace {

using Words = std::vector<uint32_t>;
using Limbs = std::vector<uint64_t>;
using Wide = unsigned __int128;

constexpr int kWindow = 4;                // exponent bits per table look-up; a window never straddles two limbs
constexpr size_t kEntries = 1 << kWindow;  // x^0 .. x^15
constexpr size_t kKeyLimbs = 12;           // a 768-bit modulus, the key exchange's, gets loops of fixed length

void BigInt_Trim(Words* words) {
  while (!words->empty() && words->back() == 0) words->pop_back();
}

// The modulus and what every product modulo it needs. Size is size_t, or a std::integral_constant for the sizes
// worth loops the compiler can unroll.
template <class Size>
struct Montgomery {
  Size k;                // limbs of the modulus
  Limbs m;               // k limbs, the top one non-zero
  uint64_t mInv = 0;     // -m^-1 mod 2^64
  Limbs product;         // 2k limbs of scratch: a product's multiples of m and its result
  int64_t products = 0;  // Montgomery products and doublings made
};

// -m0^-1 mod 2^64 for odd m0 by Newton's iteration: m0 is its own inverse mod 8, each step doubles the bits.
uint64_t NegatedInverse(uint64_t m0) {
  uint64_t x = m0;
  for (int i = 0; i < 5; i++) x *= 2 - m0 * x;
  return 0 - x;
}

// The low count limbs of words, zero-filled above them.
Limbs ToLimbs(const Words& words, size_t count) {
  Limbs limbs(count, 0);
  for (size_t i = 0; i < words.size() && i / 2 < count; i++) limbs[i / 2] |= uint64_t(words[i]) << (32 * (i % 2));
  return limbs;
}

// A value the compiler cannot see through, so that it keeps mask arithmetic as it is written instead of turning it
// back into a branch.
uint64_t Opaque(uint64_t value) {
  __asm__("" : "+r"(value));
  return value;
}

// out = v - m when v (k limbs and a top bit above them) is at least m, else v, chosen by a mask. out and v differ.
template <class Size>
void SubtractIfAtLeast(Size k, uint64_t* out, const uint64_t* v, uint64_t top, const uint64_t* m) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < k; i++) {
    const Wide difference = Wide(v[i]) - m[i] - borrow;
    out[i] = uint64_t(difference);
    borrow = uint64_t(difference >> 64) & 1;
  }
  const uint64_t keep = Opaque(0 - (borrow & ~top & 1));  // v < m
  for (size_t i = 0; i < k; i++) out[i] = (v[i] & keep) | (out[i] & ~keep);
}

// A column's sum of products in three limbs: each product is below 2^128, and a column holds at most 2k of them.
struct Column {
  Wide low = 0;       // the low two limbs
  uint64_t high = 0;  // the third
};

void Column_Add(Column* column, Wide product) {
  column->low += product;
  column->high += column->low < product;
}

// The column's lowest limb; the rest moves down one limb.
uint64_t Column_Shift(Column* column) {
  const uint64_t limb = uint64_t(column->low);
  column->low = column->low >> 64 | Wide(column->high) << 64;
  column->high = 0;
  return limb;
}

// Column i of the product gets q[i] = -(its low limb)/m mod 2^64 and q[i]*m[0], so that dividing by R is dropping
// the low k columns; column i + k is limb i of the result. The sum stays below 2m, and a masked subtraction brings
// it below m. The low columns hold a[j]*b[i-j] and q[j]*m[i-j] for j <= i; the high ones the rest.
template <class Size, class Products>
void MontgomeryColumns(Montgomery<Size>* mont, uint64_t* out, Products&& products) {
  const Size k = mont->k;
  const uint64_t* m = mont->m.data();
  uint64_t* q = mont->product.data();
  uint64_t* sum = q + k;
  Column column;
  for (size_t i = 0; i < k; i++) {
    products(&column, i);
    for (size_t j = 0; j < i; j++) Column_Add(&column, Wide(q[j]) * m[i - j]);
    q[i] = uint64_t(column.low) * mont->mInv;
    Column_Add(&column, Wide(q[i]) * m[0]);
    Column_Shift(&column);
  }
  for (size_t i = k; i < 2 * k - 1; i++) {
    products(&column, i);
    for (size_t j = i - k + 1; j < k; j++) Column_Add(&column, Wide(q[j]) * m[i - j]);
    sum[i - k] = Column_Shift(&column);
  }
  sum[k - 1] = Column_Shift(&column);
  SubtractIfAtLeast(k, out, sum, uint64_t(column.low), m);
  mont->products++;
}

// out = a * b / R mod m for k-limb a, b below m; out may alias either.
template <class Size>
void MontMul(Montgomery<Size>* mont, uint64_t* out, const uint64_t* a, const uint64_t* b) {
  const Size k = mont->k;
  MontgomeryColumns(mont, out, [&](Column* column, size_t i) {
    for (size_t j = i < k ? 0 : i - k + 1; j <= i && j < k; j++) Column_Add(column, Wide(a[j]) * b[i - j]);
  });
}

// out = a * a / R mod m for a k-limb a below m; out may alias a. A column sums each product of two different limbs
// once, doubles the sum and adds the square of the middle limb.
template <class Size>
void MontSquare(Montgomery<Size>* mont, uint64_t* out, const uint64_t* a) {
  const Size k = mont->k;
  MontgomeryColumns(mont, out, [&](Column* column, size_t i) {
    Column cross;
    for (size_t j = i < k ? 0 : i - k + 1; 2 * j < i; j++) Column_Add(&cross, Wide(a[j]) * a[i - j]);
    cross.high <<= 1;
    Column_Add(&cross, cross.low);  // doubles the low limbs, their carry going into the third
    if (i % 2 == 0) Column_Add(&cross, Wide(a[i / 2]) * a[i / 2]);
    Column_Add(column, cross.low);
    column->high += cross.high;
  });
}

// out = a / R mod m for a k-limb a below m: out of Montgomery form.
template <class Size>
void MontgomeryOut(Montgomery<Size>* mont, uint64_t* out, const uint64_t* a) {
  MontgomeryColumns(mont, out, [&](Column* column, size_t i) {
    if (i < mont->k) Column_Add(column, a[i]);
  });
}

// a = a + b mod m for k-limb a, b below m.
template <class Size>
void ModAdd(Montgomery<Size>* mont, uint64_t* a, const uint64_t* b) {
  const Size k = mont->k;
  uint64_t* sum = mont->product.data();
  uint64_t carry = 0;
  for (size_t i = 0; i < k; i++) {
    const Wide s = Wide(a[i]) + b[i] + carry;
    sum[i] = uint64_t(s);
    carry = uint64_t(s >> 64);
  }
  SubtractIfAtLeast(k, a, sum, carry, mont->m.data());
}

// R mod m: the highest power of two below m, doubled up to 2^(64k).
template <class Size>
Limbs MontgomeryOne(Montgomery<Size>* mont) {
  const Size k = mont->k;
  const int topBits = std::bit_width(mont->m.back());
  Limbs one(k, 0);
  one[k - 1] = uint64_t(1) << (topBits - 1);
  for (int i = topBits - 1; i < 64; i++) ModAdd(mont, one.data(), one.data());
  return one;
}

// R^2 mod m, the Montgomery form of R = 2^(64k), raised from the form of 1 by squaring and doubling.
template <class Size>
Limbs MontgomerySquare(Montgomery<Size>* mont, const Limbs& one) {
  const uint64_t exponent = uint64_t(mont->k) * 64;
  Limbs x = one;
  for (int bit = std::bit_width(exponent) - 1; bit >= 0; bit--) {
    MontSquare(mont, x.data(), x.data());
    if ((exponent >> bit) & 1) ModAdd(mont, x.data(), x.data());
  }
  return x;
}

// Montgomery form of n of any length, its k-limb chunks taken from the top: x = x*R + chunk.
template <class Size>
Limbs ToMontgomery(Montgomery<Size>* mont, const Words& n, const Limbs& rSquared) {
  const Size k = mont->k;
  const Limbs limbs = ToLimbs(n, (n.size() + 1) / 2);
  const size_t chunks = (limbs.size() + k - 1) / k;
  Limbs x(k, 0), chunk(k);
  for (size_t c = chunks; c-- > 0;) {
    for (size_t i = 0; i < k; i++) chunk[i] = c * k + i < limbs.size() ? limbs[c * k + i] : 0;
    if (c + 1 < chunks) MontMul(mont, x.data(), x.data(), rSquared.data());
    MontMul(mont, chunk.data(), chunk.data(), rSquared.data());
    ModAdd(mont, x.data(), chunk.data());
  }
  return x;
}

// All ones when a == b, else zero.
uint64_t EqualMask(uint64_t a, uint64_t b) {
  const uint64_t difference = a ^ b;
  return Opaque(((difference | (0 - difference)) >> 63) - 1);
}

// out = entry number index of the table, read by masking every entry in turn, so that the memory read and the
// steps taken are the same whichever entry it is.
template <class Size>
void Select(Size k, uint64_t* out, const Limbs& table, uint64_t index) {
  std::fill(out, out + k, 0);
  for (size_t entry = 0; entry < kEntries; entry++) {
    const uint64_t mask = EqualMask(entry, index);
    for (size_t i = 0; i < k; i++) out[i] |= table[entry * k + i] & mask;
  }
}

// x^0 .. x^15 in Montgomery form, k limbs each: the even powers squares of their halves, the odd ones x times the
// power below.
template <class Size>
Limbs PowerTable(Montgomery<Size>* mont, const Limbs& one, const Limbs& x) {
  const Size k = mont->k;
  Limbs table(kEntries * k);
  std::copy(one.begin(), one.end(), table.begin());
  std::copy(x.begin(), x.end(), table.begin() + k);
  for (size_t entry = 2; entry < kEntries; entry++) {
    uint64_t* power = &table[entry * k];
    if (entry % 2 == 0)
      MontSquare(mont, power, &table[entry / 2 * k]);
    else
      MontMul(mont, power, &table[(entry - 1) * k], x.data());
  }
  return table;
}

int64_t BitLength(const Words& words) {
  size_t top = words.size();
  while (top > 0 && words[top - 1] == 0) top--;
  return top == 0 ? 0 : int64_t(top - 1) * 32 + std::bit_width(words[top - 1]);
}

bool IsTwo(const Words& n) {
  Words trimmed = n;
  BigInt_Trim(&trimmed);
  return trimmed.size() == 1 && trimmed[0] == 2;
}

// power = x^exponent in Montgomery form, left to right: the top window picks the start from the table of x's powers,
// and each further one squares kWindow times and multiplies by the entry it picks, x^0 included.
template <class Size>
void WindowPower(Montgomery<Size>* mont, const Limbs& one, const Limbs& x, const Limbs& bits, int64_t windows,
                 Limbs* power) {
  const Limbs table = PowerTable(mont, one, x);
  const auto window = [&](int64_t w) { return (bits[w * kWindow / 64] >> (w * kWindow % 64)) & (kEntries - 1); };
  Limbs entry(mont->k);
  if (windows > 0) Select(mont->k, power->data(), table, window(windows - 1));
  for (int64_t w = windows - 2; w >= 0; w--) {
    for (int i = 0; i < kWindow; i++) MontSquare(mont, power->data(), power->data());
    Select(mont->k, entry.data(), table, window(w));
    MontMul(mont, power->data(), power->data(), entry.data());
  }
}

// power = 2^exponent in Montgomery form: each bit squares, then doubles by an addition that is always made and kept
// by a mask, so a generator of 2 needs no multiplications.
template <class Size>
void DoublingPower(Montgomery<Size>* mont, const Limbs& bits, int64_t count, Limbs* power) {
  Limbs doubled(mont->k);
  for (int64_t bit = count - 1; bit >= 0; bit--) {
    MontSquare(mont, power->data(), power->data());
    std::copy(power->begin(), power->end(), doubled.begin());
    ModAdd(mont, doubled.data(), doubled.data());
    mont->products++;
    const uint64_t keep = Opaque(0 - ((bits[bit / 64] >> (bit % 64)) & 1));
    for (size_t i = 0; i < mont->k; i++) (*power)[i] = (doubled[i] & keep) | ((*power)[i] & ~keep);
  }
}

// base ^ exponent mod m, k limbs, for an exponent of the given windows of kWindow bits. Which method runs depends on
// the base alone, never on the exponent.
template <class Size>
Limbs Exponentiate(Size k, const Words& m, const Words& base, const Limbs& bits, int64_t windows, int64_t* products) {
  Montgomery<Size> mont;
  mont.k = k;
  mont.m = ToLimbs(m, k);
  mont.mInv = NegatedInverse(mont.m[0]);
  mont.product.assign(2 * k, 0);
  const Limbs one = MontgomeryOne(&mont);
  Limbs power = one;
  if (IsTwo(base))
    DoublingPower(&mont, bits, windows * kWindow, &power);
  else
    WindowPower(&mont, one, ToMontgomery(&mont, base, MontgomerySquare(&mont, one)), bits, windows, &power);
  MontgomeryOut(&mont, power.data(), power.data());
  *products = mont.products;
  return power;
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
  CHECK_POINTER(exponent);
  int64_t products = 0;
  return BigInt_ModExpCounted(result, base, exponent, int(BitLength(exponent->words) + 31) / 32 * 32, modulus,
                              &products);
}

int BigInt_ModExpBits(BigInt* result, const BigInt* base, const BigInt* exponent, int exponentBits,
                      const BigInt* modulus) {
  int64_t products = 0;
  return BigInt_ModExpCounted(result, base, exponent, exponentBits, modulus, &products);
}

int BigInt_ModExpCounted(BigInt* result, const BigInt* base, const BigInt* exponent, int exponentBits,
                         const BigInt* modulus, int64_t* products) {
  CHECK_POINTER(result);
  CHECK_POINTER(base);
  CHECK_POINTER(exponent);
  CHECK_POINTER(modulus);
  CHECK_POINTER(products);
  Words m = modulus->words;
  BigInt_Trim(&m);
  if (m.empty() || (m[0] & 1) == 0 || (m.size() == 1 && m[0] < 3)) return 0;
  if (exponentBits < 0 || BitLength(exponent->words) > exponentBits) return 0;
  const size_t k = (m.size() + 1) / 2;
  const int64_t windows = (int64_t(exponentBits) + kWindow - 1) / kWindow;
  const Limbs bits = ToLimbs(exponent->words, size_t(windows * kWindow + 63) / 64);
  const Limbs power = k == kKeyLimbs ? Exponentiate(std::integral_constant<size_t, kKeyLimbs>(), m, base->words,
                                                    bits, windows, products)
                                     : Exponentiate(k, m, base->words, bits, windows, products);
  result->words.assign(2 * k, 0);
  for (size_t i = 0; i < 2 * k; i++) result->words[i] = uint32_t(power[i / 2] >> (32 * (i % 2)));
  BigInt_Trim(&result->words);
  result->negative = 0;
  return 1;
}
