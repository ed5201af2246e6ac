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
    if (!text.empty() || b >> 4) text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text.empty() ? "0" : text;
}

std::vector<uint8_t> RandomBytes(std::mt19937* random, size_t n) {
  std::vector<uint8_t> bytes(n);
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
  EXPECT_EQ(n.words, (std::vector<uint32_t>{0x02030405, 0x01}));
  EXPECT_EQ(BigInt_ByteLength(&n), 5);
  uint8_t out[8];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(BigInt_StoreBytes(&n, out, 8), 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{0, 0, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(BigInt_StoreBytes(&n, out, 5), 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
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
  EXPECT_EQ(BigInt_LoadBytes(&empty, nullptr, -1), 0);

  std::mt19937 random(11);
  for (size_t length : {1, 3, 4, 5, 95, 96, 97}) {
    std::vector<uint8_t> bytes = RandomBytes(&random, length);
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
    EXPECT_TRUE(n.words.empty() || n.words.back() != 0) << c.text;
  }
  for (const char* bad : {"", "-", "--1", "12g4", " 12", "12 ", "0x12", "+12", "1-2"}) {
    BigInt n;
    EXPECT_EQ(BigInt_LoadHex(&n, bad), 0) << '"' << bad << '"';
  }
  const BigInt prime = FromHex(kPrime);
  EXPECT_EQ(BigInt_ByteLength(&prime), 96);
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
  for (const Case& c : cases)
    EXPECT_EQ(ModExpHex(FromHex(c.base), FromHex(c.exponent), FromHex(c.modulus)), c.result)
        << c.base << " ^ " << c.exponent << " mod " << c.modulus;
}

TEST(BigInt, ModExpRefusesEvenAndTinyModuli) {
  const BigInt base = FromHex("5"), exponent = FromHex("3");
  for (const char* modulus : {"0", "1", "2", "4", "10000000000000000", "ffffffffffffffffffffffe"}) {
    BigInt result;
    EXPECT_EQ(ModExp(&result, base, exponent, FromHex(modulus)), 0) << modulus;
  }
  BigInt zeroWords;  // a modulus whose words are all zero
  zeroWords.words = {0, 0};
  BigInt result;
  EXPECT_EQ(ModExp(&result, base, exponent, zeroWords), 0);
}

TEST(BigInt, ModExpWithThePrimeAgreesLikeDiffieHellman) {
  const BigInt prime = FromHex(kPrime), generator = FromHex("2");
  std::mt19937 random(3);
  for (int round = 0; round < 4; round++) {
    const BigInt a = FromBytes(RandomBytes(&random, 20)), b = FromBytes(RandomBytes(&random, 20));
    BigInt ya, yb, sa, sb;
    ASSERT_EQ(ModExp(&ya, generator, a, prime), 1);
    ASSERT_EQ(ModExp(&yb, generator, b, prime), 1);
    ASSERT_EQ(ModExp(&sa, yb, a, prime), 1);
    ASSERT_EQ(ModExp(&sb, ya, b, prime), 1);
    EXPECT_EQ(sa.words, sb.words);
    EXPECT_NE(ya.words, yb.words);
    uint8_t stored[96];
    EXPECT_EQ(BigInt_StoreBytes(&sa, stored, 96), 1);
  }
  // Fermat: a^(P-1) = 1 for bases below, at and above the prime's size; a peer's value of 96 bytes 0xFF is above P.
  BigInt primeLessOne = prime;
  primeLessOne.words[0] -= 1;
  for (const BigInt& base : {generator, FromBytes(RandomBytes(&random, 96)), FromBytes(std::vector<uint8_t>(96, 0xFF)),
                             FromBytes(RandomBytes(&random, 200))})
    EXPECT_EQ(ModExpHex(base, primeLessOne, prime), "1");
  EXPECT_EQ(ModExpHex(FromBytes(std::vector<uint8_t>(96, 0xFF)), FromHex("deadbeef"), prime),
            "a81371aee3d2c163c71ffc975e6391a6a88697ce632c13e61ef86cd14b59da10a4ae88c9da97dfc0554f83408f6bf11d"
            "ac23e4156c826cd632af99663d45f1bb198e888aae46d50bd39319c0c91f67467cb596266567139b1f6e9867b868709b");
}

TEST(BigInt, ModExpResultMayReplaceTheBase) {
  BigInt n = FromHex("123456789abcdef");
  ASSERT_EQ(ModExp(&n, n, FromHex("3"), FromHex("fffffffb")), 1);
  EXPECT_EQ(HexOf(n), ModExpHex(FromHex("123456789abcdef"), FromHex("3"), FromHex("fffffffb")));
}

// Random moduli of 1 to 40 words (random, all ones, a small top word, ones on top), bases from empty to twice the
// modulus' length or equal to it or one below, exponents up to 320 bits, each checked against OpenSSL's BN_mod_exp.
TEST(BigInt, ModExpMatchesOpenSsl) {
  std::mt19937 random(5);
  BN_CTX* context = BN_CTX_new();
  ASSERT_NE(context, nullptr);
  for (int round = 0; round < 300; round++) {
    const size_t words = 1 + random() % 40;
    std::vector<uint8_t> modulus = RandomBytes(&random, words * 4);
    if (round % 5 == 1) modulus.assign(words * 4, 0xFF);
    if (round % 5 == 2) modulus[0] = modulus[1] = modulus[2] = 0, modulus[3] |= 1;
    if (round % 5 == 3) std::fill(modulus.begin(), modulus.begin() + std::min<size_t>(8, modulus.size() - 1), 0xFF);
    modulus.back() |= 1;
    if (words == 1) modulus[3] |= 2;  // at least 3
    std::vector<uint8_t> base = RandomBytes(&random, random() % (words * 8 + 1));
    if (round % 7 == 3) base = modulus;
    if (round % 7 == 4) base = modulus, base.back() ^= 1;  // modulus - 1
    const std::vector<uint8_t> exponent = RandomBytes(&random, random() % 41);

    BigInt result;
    ASSERT_EQ(ModExp(&result, FromBytes(base), FromBytes(exponent), FromBytes(modulus)), 1);

    BIGNUM* b = BN_bin2bn(base.data(), int(base.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), int(exponent.size()), nullptr);
    BIGNUM* m = BN_bin2bn(modulus.data(), int(modulus.size()), nullptr);
    BIGNUM* r = BN_new();
    ASSERT_EQ(BN_mod_exp(r, b, e, m, context), 1);
    std::vector<uint8_t> expected(BN_num_bytes(r));
    BN_bn2bin(r, expected.data());
    EXPECT_EQ(BytesOf(result), expected) << "round " << round << ", " << words << " words";
    for (BIGNUM* n : {b, e, m, r}) BN_free(n);
  }
  BN_CTX_free(context);
}

}  // namespace
