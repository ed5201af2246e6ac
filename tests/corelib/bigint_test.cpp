/*
 * Tests BigInt's loading and storing as big-endian bytes and signed hex, and its modular
 * exponentiation: known answers, refusal of even or tiny moduli and of exponents wider than their
 * stated width, Diffie-Hellman agreement with the 768-bit prime, a result that replaces its own
 * base, exponent-independent work counts in the fixed-width form, and random cross-checks against
 * OpenSSL's BN_mod_exp. Values are kept as 32-bit words, least significant first, with no zero
 * word on top, so zero has no words. The helpers convert with EXPECT rather than ASSERT, so a
 * failed conversion is reported but the test carries on.
 */
#include "corelib/bigint.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The 768-bit prime of the key exchange.
const char kPrime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A"
    "431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";

BigInt FromHex(const char* text) {
  BigInt n;
  EXPECT_EQ(BigInt_LoadHex(&n, text), 1) << text;
  return n;
}

BigInt FromBytes(const std::vector<uint8_t>& bytes) {
  BigInt n;
  EXPECT_EQ(BigInt_LoadBytes(&n, bytes.data(), int(bytes.size())), 1);
  return n;
}

// Sized by BigInt_ByteLength, so the bytes are minimal and big-endian, with no leading zero; zero
// gives an empty vector.
std::vector<uint8_t> BytesOf(const BigInt& n) {
  std::vector<uint8_t> bytes(BigInt_ByteLength(&n));
  EXPECT_EQ(BigInt_StoreBytes(&n, bytes.data(), int(bytes.size())), 1);
  return bytes;
}

// Lower-case digits without leading zeros, "0" for zero.
std::string HexOf(const BigInt& n) {
  std::string text;
  for (uint8_t b : BytesOf(n)) {
    static const char kDigits[] = "0123456789abcdef";
    // Only the first byte's high nibble can be dropped, since BytesOf has no leading zero byte;
    // bytes {0x0f, 0xa0} print "fa0".
    if (!text.empty() || b >> 4) text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text.empty() ? "0" : text;
}

std::vector<uint8_t> RandomBytes(std::mt19937* random, size_t n) {
  std::vector<uint8_t> bytes(n);
  // Each 32-bit draw is cut to its low byte; fixed seeds make every run use the same bytes.
  for (uint8_t& b : bytes) b = uint8_t((*random)());
  return bytes;
}

int ModExp(BigInt* result, const BigInt& base, const BigInt& exponent, const BigInt& modulus) {
  return BigInt_ModExp(result, &base, &exponent, &modulus);
}

std::string ModExpHex(const BigInt& base, const BigInt& exponent, const BigInt& modulus) {
  BigInt result;
  EXPECT_EQ(ModExp(&result, base, exponent, modulus), 1);
  return HexOf(result);
}

TEST(BigInt, BytesRoundTripWithLeadingZerosAndWidth) {
  const BigInt n = FromBytes({0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05});
  // The two leading zero bytes are dropped and the rest splits from the low end: 02 03 04 05 forms
  // word 0 and 01 forms word 1.
  EXPECT_EQ(n.words, (std::vector<uint32_t>{0x02030405, 0x01}));
  EXPECT_EQ(BigInt_ByteLength(&n), 5);
  uint8_t out[8];
  // Filling with 0xEE first shows that StoreBytes writes the padding zeros itself.
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(BigInt_StoreBytes(&n, out, 8), 1);
  // A wider buffer is padded on the left: eight bytes hold three zeros, then the five value bytes.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{0, 0, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(BigInt_StoreBytes(&n, out, 5), 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // Four bytes cannot hold a five-byte value, and a negative width is refused too.
  EXPECT_EQ(BigInt_StoreBytes(&n, out, 4), 0);
  EXPECT_EQ(BigInt_StoreBytes(&n, out, -1), 0);

  const BigInt zero = FromBytes({0, 0, 0, 0, 0});
  EXPECT_TRUE(zero.words.empty());
  EXPECT_EQ(BigInt_ByteLength(&zero), 0);
  EXPECT_EQ(BigInt_StoreBytes(&zero, out, 0), 1);
  EXPECT_EQ(BigInt_StoreBytes(&zero, out, 3), 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{0, 0, 0}));
  BigInt empty;
  EXPECT_EQ(BigInt_LoadBytes(&empty, nullptr, 0), 1);
  EXPECT_TRUE(empty.words.empty());
  // A null pointer with length 0 loads zero, but a negative length is refused.
  EXPECT_EQ(BigInt_LoadBytes(&empty, nullptr, -1), 0);

  std::mt19937 random(11);
  // Lengths sit on either side of the 4-byte word boundary and of 96 bytes, the prime's size.
  for (size_t length : {1, 3, 4, 5, 95, 96, 97}) {
    std::vector<uint8_t> bytes = RandomBytes(&random, length);
    // A nonzero first byte keeps the length through the round trip, since BytesOf drops leading
    // zeros.
    bytes[0] |= 1;
    EXPECT_EQ(BytesOf(FromBytes(bytes)), bytes) << length;
  }
}

TEST(BigInt, HexLoadsDigitsAndSignAndRefusesAnythingElse) {
  struct Case {
    const char* text;
    const char* digits;  // as HexOf prints the value
    int negative;
  };
  const Case good[] = {
      {"0", "0", 0},
      {"000000000000", "0", 0},
      {"-0", "0", 1},
      {"1", "1", 0},
      {"-1A2b", "1a2b", 1},
      {"123456789", "123456789", 0},
      {"00000000ffFFffFF0", "ffffffff0", 0},
      {"DEADBEEFcafebabe0123456789abcdef", "deadbeefcafebabe0123456789abcdef", 0},
  };
  for (const Case& c : good) {
    const BigInt n = FromHex(c.text);
    EXPECT_EQ(HexOf(n), c.digits) << c.text;
    EXPECT_EQ(n.negative, c.negative) << c.text;
    // The top word is never zero, even for inputs with many leading zero digits.
    EXPECT_TRUE(n.words.empty() || n.words.back() != 0) << c.text;
  }
  // Refused: empty text, a lone or doubled sign, a non-hex digit, spaces at either end, a 0x
  // prefix, a plus sign and a minus inside the digits.
  for (const char* bad : {"", "-", "--1", "12g4", " 12", "12 ", "0x12", "+12", "1-2"}) {
    BigInt n;
    EXPECT_EQ(BigInt_LoadHex(&n, bad), 0) << '"' << bad << '"';
  }
  const BigInt prime = FromHex(kPrime);
  EXPECT_EQ(BigInt_ByteLength(&prime), 96);
  // 96 bytes make 768 bits, or 24 words of 32 bits.
  EXPECT_EQ(prime.words.size(), 24u);
  EXPECT_EQ(BytesOf(FromBytes(BytesOf(prime))), BytesOf(prime));
}

TEST(BigInt, ModExpKnownValues) {
  struct Case {
    const char* base;
    const char* exponent;
    const char* modulus;
    const char* result;
  };
  const Case cases[] = {
      {"4", "d", "1f1", "1bd"},  // 4^13 mod 497 = 445
      {"2", "a", "3e9", "17"},   // 2^10 mod 1001 = 23
      {"2", "1", "3", "2"},
      {"2", "2", "3", "1"},
      {"0", "0", "7", "1"},
      {"0", "5", "7", "0"},
      {"5", "0", "7", "1"},
      {"7", "3", "7", "0"},
      {"64", "1", "7", "2"},                                // base above the modulus
      {"2", "40", "1fffffffffffffff", "8"},                 // 2^64 mod (2^61 - 1)
      {"ffffffffffffffffffff", "1", "fffffffb", "18ffff"},  // three words reduced by one
      {"123456789abcdef0fedcba9876543211", "10001", "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff1",
       "e58eb616c1d11016c96c5cb297d165880183f8a87133bcad04b4f100c7a20e6d"},
      {"3", "10000000000000000000000001", "7fffffffffffffffffffffffffffffff", "19ac143ecf34d00a32a0fde1bf982e76"},
  };
  // Each case is given and checked in hex, and results print in lower case without leading zeros.
  for (const Case& c : cases)
    EXPECT_EQ(ModExpHex(FromHex(c.base), FromHex(c.exponent), FromHex(c.modulus)), c.result)
        << c.base << " ^ " << c.exponent << " mod " << c.modulus;
}

TEST(BigInt, ModExpRefusesEvenAndTinyModuli) {
  const BigInt base = FromHex("5"), exponent = FromHex("3");
  // Each of these moduli is refused: 0 and 1 are too small, and the rest are even.
  for (const char* modulus : {"0", "1", "2", "4", "10000000000000000", "ffffffffffffffffffffffe"}) {
    BigInt result;
    EXPECT_EQ(ModExp(&result, base, exponent, FromHex(modulus)), 0) << modulus;
  }
  BigInt zeroWords;  // a modulus whose words are all zero
  // Its value is zero although its word list is not empty, and it is still refused.
  zeroWords.words = {0, 0};
  BigInt result;
  EXPECT_EQ(ModExp(&result, base, exponent, zeroWords), 0);
}

TEST(BigInt, ModExpWithThePrimeAgreesLikeDiffieHellman) {
  const BigInt prime = FromHex(kPrime), generator = FromHex("2");
  std::mt19937 random(3);
  for (int round = 0; round < 4; round++) {
    // Private exponents of 20 random bytes, up to 160 bits each.
    const BigInt a = FromBytes(RandomBytes(&random, 20)), b = FromBytes(RandomBytes(&random, 20));
    BigInt ya, yb, sa, sb;
    ASSERT_EQ(ModExp(&ya, generator, a, prime), 1);
    ASSERT_EQ(ModExp(&yb, generator, b, prime), 1);
    ASSERT_EQ(ModExp(&sa, yb, a, prime), 1);
    ASSERT_EQ(ModExp(&sb, ya, b, prime), 1);
    // (g^b)^a and (g^a)^b must agree, both being g^(ab) mod P.
    EXPECT_EQ(sa.words, sb.words);
    EXPECT_NE(ya.words, yb.words);
    uint8_t stored[96];
    // Both shared values are below P, so they fit P's 96 bytes.
    EXPECT_EQ(BigInt_StoreBytes(&sa, stored, 96), 1);
  }
  // Fermat: a^(P-1) = 1 for bases below, at and above the prime's size; a peer's value of 96 bytes 0xFF is above P.
  BigInt primeLessOne = prime;
  // P is odd, so taking 1 from its low word needs no borrow and yields P - 1.
  primeLessOne.words[0] -= 1;
  // The 200-byte base is far above P and must be reduced before the exponentiation.
  for (const BigInt& base : {generator, FromBytes(RandomBytes(&random, 96)), FromBytes(std::vector<uint8_t>(96, 0xFF)),
                             FromBytes(RandomBytes(&random, 200))})
    EXPECT_EQ(ModExpHex(base, primeLessOne, prime), "1");
  EXPECT_EQ(ModExpHex(FromBytes(std::vector<uint8_t>(96, 0xFF)), FromHex("deadbeef"), prime),
            "a81371aee3d2c163c71ffc975e6391a6a88697ce632c13e61ef86cd14b59da10a4ae88c9da97dfc0554f83408f6bf11d"
            "ac23e4156c826cd632af99663d45f1bb198e888aae46d50bd39319c0c91f67467cb596266567139b1f6e9867b868709b");
}

TEST(BigInt, ModExpResultMayReplaceTheBase) {
  BigInt n = FromHex("123456789abcdef");
  // result and base are the same object here, and the answer must equal one computed from a
  // separate copy.
  ASSERT_EQ(ModExp(&n, n, FromHex("3"), FromHex("fffffffb")), 1);
  EXPECT_EQ(HexOf(n), ModExpHex(FromHex("123456789abcdef"), FromHex("3"), FromHex("fffffffb")));
}

struct WidthCase {
  const char* base;
  const char* exponent;
  // The width in bits at which the exponent is processed; the exponent's value must fit in it.
  int exponentBits;
  const char* modulus;
  const char* result;
};

std::string ModExpBitsHex(const WidthCase& c) {
  const BigInt base = FromHex(c.base), exponent = FromHex(c.exponent), modulus = FromHex(c.modulus);
  BigInt result;
  EXPECT_EQ(BigInt_ModExpBits(&result, &base, &exponent, c.exponentBits, &modulus), 1);
  return HexOf(result);
}

// Known answers (Python's pow) with the exponent at a given width: widths below, at and above a window's multiple,
// and the key exchange's: base 2 and a peer's value with private keys of all ones, the top bit alone, 1, 0, random,
// and a random one with 40 leading zero bits.
TEST(BigInt, ModExpBitsKnownValues) {
  const char kPeer[] =
      "341123cc414d39dec13f9abb97582c6488b09acb4e16c74ce6f291a26bb9d18ffada062c1fb0cf7b4b4e566177f53c2ae80b07aabbf3b84"
      "2b5c138b31b03dd52ad61d54ff8f735c37e06c7b2ebe57949530fcd9d6fd1d9b62032801b65c1c28";
  const char kPrivate[] = "fce799cdb895579cdda3426b77bf23b970fe21e4";
  const WidthCase cases[] = {
      {"3", "5", 8, "7", "5"},
      {"3", "5", 3, "7", "5"},
      {"a", "0", 64, "b", "1"},
      {"a", "0", 0, "b", "1"},
      {"2", "ff", 8, "fffffffb", "8002faee"},
      {"7", "6f", 7, "10000000000000001", "3f316da1e4b011fc"},
      {"123456789abcdef", "1f", 5, "fffffffffffffffffffffffb", "24b819aacb0c0210d76eea"},
      {"deadbeefcafebabe1234", "1ffffffffffffffff", 65, "ffffffffffffffffffffffffffffffffffffffffffffffc5",
       "3f7b7f1edd6befe4d7a10f56fefa69d870cc739f33781edf"},
      {"2", "ffffffffffffffffffffffffffffffffffffffff", 160, kPrime,
       "fe9aac142f64ad4d5bca7e30bea17d62c709de9e4c5694e2b27e8c6ed82510bb57952fcce38f6a5084b9699ec34b033ed1a0dbd51d7027"
       "4bff40ae493f0ce2cdbd3cbd6055c9677a7eb70d29f4d8ecfbc2625316a7ae1a0d3d6605f0406bad79"},
      {"2", "8000000000000000000000000000000000000000", 160, kPrime,
       "1cecf622140e972f71f40f88de300149f19737f10dfa546c1548c66c9214f99ce7e43541e8a21b07b04a278840e319739f8da70c8b7d4c"
       "568c6ef9ce893cdb85deef6ce88ce49b8843b929e0ff9530cb876526d8390b6b68a05c618c17bb70b9"},
      {"2", "1", 160, kPrime, "2"},
      {"2", "0", 160, kPrime, "1"},
      {"2", kPrivate, 160, kPrime,
       "54a6f905d9de2a240f3da0b0bef96479bd9297659cef3970de3f08122b70c0ce639b65207d1a74ef1b21ed8e92eafbc2087f1f923ca277"
       "2acf7d5d3ebeb55c51f80a547c6aa48fae7e02d6cf21bc0892416df961f7f890a4e5b926a4a921c1c7"},
      {kPeer, "ffffffffffffffffffffffffffffffffffffffff", 160, kPrime,
       "ff7e747ff654f53aa676a657cf36c390f44a059fe90a9321b2d223afb5761e2fd81ad4298c574c52d9cb436d34fb06a59c144a694ab87f"
       "e53f7d6a15d575e4cd53d5392d48a0a75e2a6b615a8774a6790d0a4502d13b5aee5ecad218e2d0795f"},
      {kPeer, "8000000000000000000000000000000000000000", 160, kPrime,
       "ce07efff826ad852c85b762496bc118b6746f219a15362a8a680c07f53d247436038752e49bf838a67147f6acf2ae9e60e571c3b9ac7a0"
       "eb16461e52407122478b367c7844c5602b761af9ffa51f14f4a7f2ee229df0040b4f6ff36bf04f44d5"},
      {kPeer, kPrivate, 160, kPrime,
       "206d5d9b4c96d867cdb0e928b86b553db7e2235945079091626d8ee747265828834b632d979e7ff869e09999f7224f71a7b3e2ab6f0d53"
       "50b3545f60436bf3dfe1752818fe2e5021932122461451e28edfceb649c05092359e1c9b82e2e37458"},
      {kPeer, "fce799cdb895579cdda3426b77bf23", 160, kPrime,
       "2a0899c5e977945e3b99f1d7304cd8b51d4914825b7f8bab7e8e3af58c28b8bbb68c4bb63986bd2e70713b231e18c755e1777a99135d31"
       "4c1adae56e99a7fb319fa444dd7e622385ed9c4fe1dfa0bb29d1324021eab3dbf55e86cafb30d68b02"},
      {"0", "2", 160, kPrime, "0"},
      {"ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e3404ddef9519b3cd3a"
       "431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a63a36210000000000090562",
       "2", 160, kPrime, "1"},  // P - 1 squared
  };
  // Each row runs through BigInt_ModExpBits and prints the failing inputs with the width.
  for (const WidthCase& c : cases)
    EXPECT_EQ(ModExpBitsHex(c), c.result) << c.base << " ^ " << c.exponent << " (" << c.exponentBits << " bits) mod "
                                          << c.modulus;
}

TEST(BigInt, ModExpBitsRefusesAnExponentWiderThanItsWidth) {
  const BigInt base = FromHex("5"), modulus = FromHex(kPrime);
  struct Case {
    const char* exponent;
    int exponentBits;
    int accepted;
  };
  const Case cases[] = {
      {"1", 0, 0},   {"0", -1, 0},  {"0", 0, 1},   {"ff", 7, 0},  {"ff", 8, 1},
      {"100", 8, 0}, {"100", 9, 1}, {"1ffffffffffffffffffffffffffffffffffffffff", 160, 0},
  };
  for (const Case& c : cases) {
    BigInt result;
    const BigInt exponent = FromHex(c.exponent);
    EXPECT_EQ(BigInt_ModExpBits(&result, &base, &exponent, c.exponentBits, &modulus), c.accepted)
        << c.exponent << " in " << c.exponentBits << " bits";
  }
  BigInt result;
  const BigInt exponent = FromHex("3"), even = FromHex("10000");
  // An even modulus is refused here as in BigInt_ModExp.
  EXPECT_EQ(BigInt_ModExpBits(&result, &base, &exponent, 160, &even), 0);
}

// The Montgomery products and doublings made depend on the exponent's width, the modulus and the base alone:
// exponents of every weight and of any leading zeros at one width take the same number, and it grows with the width,
// one square per bit at least.
TEST(BigInt, ModExpBitsWorkDoesNotDependOnTheExponent) {
  std::mt19937 random(24);
  // Seven exponents that all fit in bits: all ones, the top bit alone, 1, 0, random, random with
  // its first half of bytes zeroed, and alternating bits. For bits = 66 this gives 9 bytes, with
  // ones[0] = 0xFF >> 6 = 0x03 and top[0] = 1 << (65 % 8) = 0x02.
  const auto exponentsOfWidth = [&](int bits) {
    std::vector<uint8_t> ones((bits + 7) / 8, 0xFF);
    if (bits % 8) ones[0] >>= 8 - bits % 8;
    std::vector<uint8_t> top((bits + 7) / 8, 0);
    top[0] = uint8_t(1 << ((bits - 1) % 8));
    std::vector<uint8_t> randomOnes = RandomBytes(&random, (bits + 7) / 8);
    randomOnes[0] &= ones[0];
    std::vector<uint8_t> leadingZeros = randomOnes;
    std::fill(leadingZeros.begin(), leadingZeros.begin() + leadingZeros.size() / 2, 0);
    std::vector<uint8_t> alternating((bits + 7) / 8, 0x55);
    alternating[0] &= ones[0];
    return std::vector<BigInt>{FromBytes(ones), FromBytes(top), FromHex("1"), FromHex("0"), FromBytes(randomOnes),
                               FromBytes(leadingZeros), FromBytes(alternating)};
  };
  struct Case {
    const char* modulus;
    int exponentBits;
  };
  // The three rows with the prime come in rising width, 160, 161 then 768, which the growth check
  // below relies on.
  const Case cases[] = {{kPrime, 160}, {kPrime, 161}, {kPrime, 768}, {"fffffffb", 32}, {"f0000000000000001", 66}};
  int64_t previous[2] = {0, 0};  // per base: the count at the key exchange's prime's last width
  for (const Case& c : cases) {
    const BigInt modulus = FromHex(c.modulus);
    // The generator 2 takes a method of its own: the work may depend on the base, never on the exponent.
    const BigInt bases[] = {FromHex("2"), FromBytes(RandomBytes(&random, BigInt_ByteLength(&modulus)))};
    for (int b = 0; b < 2; b++) {
      std::vector<int64_t> counts;
      for (const BigInt& exponent : exponentsOfWidth(c.exponentBits)) {
        BigInt counted, plain;
        // Set to -1 so a count that was never written cannot match a real one.
        int64_t products = -1;
        ASSERT_EQ(BigInt_ModExpCounted(&counted, &bases[b], &exponent, c.exponentBits, &modulus, &products), 1);
        ASSERT_EQ(ModExp(&plain, bases[b], exponent, modulus), 1);
        // The counted form must also give the same value as plain BigInt_ModExp.
        EXPECT_EQ(counted.words, plain.words) << c.modulus << ", " << HexOf(exponent);
        counts.push_back(products);
      }
      const std::string label = std::string(c.modulus) + ", " + std::to_string(c.exponentBits) + " bits, base " +
                                HexOf(bases[b]);
      // Every exponent at this width, whatever its weight or leading zeros, must take exactly the
      // count of the first.
      EXPECT_EQ(std::count(counts.begin(), counts.end(), counts[0]), int64_t(counts.size())) << label;
      // The lower bound of width minus 4 allows a few bits that need no square of their own.
      EXPECT_GE(counts[0], c.exponentBits - 4) << label;
      // The compare is on the text, since c.modulus and kPrime are different arrays.
      if (std::string(c.modulus) == kPrime) {
        EXPECT_GT(counts[0], previous[b]) << label;
        previous[b] = counts[0];
      }
    }
  }
}

// Random moduli of 1 to 40 words (random, all ones, a small top word, ones on top), bases from empty to twice the
// modulus' length or equal to it or one below or 2, exponents up to 320 bits, each checked against OpenSSL's BN_mod_exp.
TEST(BigInt, ModExpMatchesOpenSsl) {
  std::mt19937 random(5);
  BN_CTX* context = BN_CTX_new();
  ASSERT_NE(context, nullptr);
  for (int round = 0; round < 300; round++) {
    // Moduli run from 1 to 40 words of 4 bytes, stored big-endian.
    const size_t words = 1 + random() % 40;
    std::vector<uint8_t> modulus = RandomBytes(&random, words * 4);
    if (round % 5 == 1) modulus.assign(words * 4, 0xFF);
    // Zeroing the top three bytes and setting a bit in the fourth leaves a top word from 1 to 255.
    if (round % 5 == 2) modulus[0] = modulus[1] = modulus[2] = 0, modulus[3] |= 1;
    if (round % 5 == 3) std::fill(modulus.begin(), modulus.begin() + std::min<size_t>(8, modulus.size() - 1), 0xFF);
    // Setting the lowest bit makes every modulus odd, as BigInt_ModExp requires.
    modulus.back() |= 1;
    // For one word, byte 3 is the last byte; with bits 0 and 1 set the modulus is at least 3.
    if (words == 1) modulus[3] |= 2;  // at least 3
    // Bases run from 0 bytes up to twice the modulus' length.
    std::vector<uint8_t> base = RandomBytes(&random, random() % (words * 8 + 1));
    // A base equal to the modulus must give 0.
    if (round % 7 == 3) base = modulus;
    // The modulus is odd, so flipping its lowest bit gives modulus - 1.
    if (round % 7 == 4) base = modulus, base.back() ^= 1;  // modulus - 1
    if (round % 7 == 5) base = {0, 0, 2};                  // the generator, with leading zeros
    // Exponents run from 0 to 40 bytes, up to 320 bits.
    const std::vector<uint8_t> exponent = RandomBytes(&random, random() % 41);

    BigInt result;
    ASSERT_EQ(ModExp(&result, FromBytes(base), FromBytes(exponent), FromBytes(modulus)), 1);

    BIGNUM* b = BN_bin2bn(base.data(), int(base.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), int(exponent.size()), nullptr);
    BIGNUM* m = BN_bin2bn(modulus.data(), int(modulus.size()), nullptr);
    BIGNUM* r = BN_new();
    ASSERT_EQ(BN_mod_exp(r, b, e, m, context), 1);
    // BN_num_bytes gives the minimal length, 0 for zero, which matches BytesOf's empty vector for
    // zero.
    std::vector<uint8_t> expected(BN_num_bytes(r));
    BN_bn2bin(r, expected.data());
    EXPECT_EQ(BytesOf(result), expected) << "round " << round << ", " << words << " words";
    for (BIGNUM* n : {b, e, m, r}) BN_free(n);
  }
  BN_CTX_free(context);
}

}  // namespace
