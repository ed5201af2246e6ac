// Unsigned multi-precision integers of 32-bit words, enough for a Diffie-Hellman key exchange:
// loading and storing big-endian bytes and hexadecimal text, and modular exponentiation.
#pragma once
#include <cstdint>
#include <vector>

struct BigInt {
  std::vector<uint32_t> words;  // least significant first, no leading zero words
  int negative = 0;             // set by a leading "-" in hexadecimal text; not used in arithmetic
};

int BigInt_LoadBytes(BigInt* n, const uint8_t* bytes, int length);
// Hexadecimal digits with an optional leading "-"; 0 on any other character or an empty text.
int BigInt_LoadHex(BigInt* n, const char* text);
// Big-endian, right-aligned in width bytes with leading zeros; 0 when n needs more than width bytes.
int BigInt_StoreBytes(const BigInt* n, uint8_t* out, int width);
// Significant bytes (0 for zero).
int BigInt_ByteLength(const BigInt* n);
// result = base ^ exponent mod modulus; 0 when the modulus is even or below 3. result may alias base.
int BigInt_ModExp(BigInt* result, const BigInt* base, const BigInt* exponent, const BigInt* modulus);
// The same with the exponent taken as exponentBits wide, leading zeros included: the steps taken and the memory
// read depend only on that width and the sizes of base and modulus, never on the exponent's value. 0 also when the
// exponent needs more than exponentBits bits.
int BigInt_ModExpBits(BigInt* result, const BigInt* base, const BigInt* exponent, int exponentBits,
                      const BigInt* modulus);
// BigInt_ModExpBits that also reports the Montgomery products (squares included) and doublings it made; for tests.
int BigInt_ModExpCounted(BigInt* result, const BigInt* base, const BigInt* exponent, int exponentBits,
                         const BigInt* modulus, int64_t* products);
