// The message stream encryption's costs against OpenSSL in the same run: key exchanges per second (draw X, Y = G^X
// mod P, S = Ypeer^X mod P stored as 96 bytes) with BigInt against BN_mod_exp, and RC4 throughput in 16 KiB calls
// against OpenSSL's RC4 from its legacy provider. Every round times each contender once, in turn; the figures are
// medians over the rounds, so load on the machine falls on both sides alike.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "corelib/bigint.h"
#include "corelib/random.h"
#include "corelib/rc4.h"

namespace {

// P for both sides; each exchange parses this text again, so the parsing is inside every timed
// exchange.
const char kPrime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A"
    "431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";
constexpr int kRounds = 7;
constexpr int kExchanges = 300;                 // per timing
constexpr int64_t kBlock = 16 << 10;            // bytes per cipher call
constexpr int64_t kBuffer = int64_t(16) << 20;  // walked in blocks
constexpr int64_t kTotal = int64_t(256) << 20;  // bytes enciphered per timing

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Takes its copy by value so that sorting leaves the caller's per-round order alone; with kRounds
// = 7 it returns index 3, the fourth of seven.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Median of the rounds' ratios ours / theirs.
double MedianRatio(const std::vector<double>& ours, const std::vector<double>& theirs) {
  // Each ratio pairs the two sides of one round, so a round slowed by outside load moves both its
  // numerator and its denominator.
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size(); i++) ratios.push_back(ours[i] / theirs[i]);
  return Median(ratios);
}

// The peer value stays the same for every timing, so only the private key changes between
// exchanges.
struct ExchangeInput {
  uint8_t peer[96];  // the peer's public value
  uint8_t x[20];     // a private key for the agreement check; timings draw their own
};

// Our public value and the shared secret for private key x, 96 bytes each; 0 when a step fails.
int OurExchange(const ExchangeInput& input, const uint8_t x[20], uint8_t publicValue[96], uint8_t secret[96]) {
  // The && chain stops at the first failing step. Passing 160 bits fixes the exponent at 40
  // windows of 4 bits, whatever leading zeros x has.
  BigInt p, g, privateKey, y, peer, s;
  return BigInt_LoadHex(&p, kPrime) && BigInt_LoadHex(&g, "2") && BigInt_LoadBytes(&privateKey, x, 20) &&
         BigInt_ModExpBits(&y, &g, &privateKey, 160, &p) && BigInt_StoreBytes(&y, publicValue, 96) &&
         BigInt_LoadBytes(&peer, input.peer, 96) && BigInt_ModExpBits(&s, &peer, &privateKey, 160, &p) &&
         BigInt_StoreBytes(&s, secret, 96);
}

int OpenSslExchange(const ExchangeInput& input, const uint8_t x[20], uint8_t publicValue[96], uint8_t secret[96],
                    BN_CTX* context) {
  // BN_hex2bn allocates p because p starts null. All six are freed after done is computed,
  // whichever step failed.
  BIGNUM *p = nullptr, *g = BN_new(), *privateKey = BN_bin2bn(x, 20, nullptr), *y = BN_new(),
         *peer = BN_bin2bn(input.peer, 96, nullptr), *s = BN_new();
  // BN_bn2binpad pads with leading zeros to exactly 96 bytes, matching BigInt_StoreBytes, so main
  // can compare the two byte for byte.
  const int done = BN_hex2bn(&p, kPrime) && BN_set_word(g, 2) && BN_mod_exp(y, g, privateKey, p, context) &&
                   BN_bn2binpad(y, publicValue, 96) == 96 && BN_mod_exp(s, peer, privateKey, p, context) &&
                   BN_bn2binpad(s, secret, 96) == 96;
  for (BIGNUM* n : {p, g, privateKey, y, peer, s}) BN_free(n);
  return done;
}

template <class Exchange>
double ExchangesPerSecond(Exchange&& exchange) {
  uint8_t x[20], publicValue[96], secret[96];
  const double start = Now();
  for (int n = 0; n < kExchanges; n++)
    if (!Random_SecureBytes(x, 20) || !exchange(x, publicValue, secret)) return 0;
  return kExchanges / (Now() - start);
}

template <class Cipher>
double CipherMBs(std::vector<uint8_t>* buffer, Cipher&& cipher) {
  const double start = Now();
  // The offset wraps every 16 MiB, so 256 MiB is 16 passes over the buffer in 16384 calls of 16
  // KiB. kBuffer is a multiple of kBlock, so no call runs past the end.
  for (int64_t done = 0; done < kTotal; done += kBlock)
    if (!cipher(buffer->data() + done % kBuffer, kBlock)) return 0;
  // MB here means 10^6 bytes, not MiB.
  return double(kTotal) / 1e6 / (Now() - start);
}

struct OpenSslRc4 {
  EVP_CIPHER_CTX* context = nullptr;
};

int OpenSslRc4_Key(OpenSslRc4* rc4, const EVP_CIPHER* cipher, const uint8_t* key, int length) {
  // Frees any earlier context so that keying again replaces it. The key length is set between the
  // two inits because RC4's default key length is 16 bytes and this key has 20.
  EVP_CIPHER_CTX_free(rc4->context);
  rc4->context = EVP_CIPHER_CTX_new();
  return rc4->context && EVP_EncryptInit_ex(rc4->context, cipher, nullptr, nullptr, nullptr) &&
         EVP_CIPHER_CTX_set_key_length(rc4->context, length) &&
         EVP_EncryptInit_ex(rc4->context, nullptr, nullptr, key, nullptr);
}

int OpenSslRc4_Apply(OpenSslRc4* rc4, uint8_t* bytes, int64_t n) {
  int written = 0;
  // int(n) holds for the sizes used here, 16 KiB and 16 MiB. written == n checks that the whole
  // span came back.
  return EVP_EncryptUpdate(rc4->context, bytes, &written, bytes, int(n)) && written == n;
}

}  // namespace

int main() {
  // Once any provider is loaded explicitly, the default one is no longer loaded on its own, so it
  // is loaded as well next to legacy.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  BN_CTX* context = BN_CTX_new();
  if (!legacy || !standard || !cipher || !context) {
    std::printf("mse: OpenSSL's RC4 (legacy provider) or BN context unavailable\n");
    return 1;
  }

  ExchangeInput input;
  if (!Random_SecureBytes(input.peer, 96) || !Random_SecureBytes(input.x, 20)) return 1;
  // Index 0 holds the public value and index 1 the shared secret; the memcmp covers all 192 bytes.
  uint8_t ours[2][96], theirs[2][96];
  if (!OurExchange(input, input.x, ours[0], ours[1]) ||
      !OpenSslExchange(input, input.x, theirs[0], theirs[1], context) || std::memcmp(ours, theirs, sizeof ours) != 0) {
    std::printf("mse: public value or shared secret differs from OpenSSL\n");
    return 1;
  }

  const uint8_t key[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  Rc4 ourRc4;
  OpenSslRc4 theirRc4;
  std::vector<uint8_t> plain(kBuffer);
  for (int64_t i = 0; i < kBuffer; i++) plain[i] = uint8_t((uint32_t(i) * 2654435761u) >> 24);
  std::vector<uint8_t> mine = plain, reference = plain;
  if (!Rc4_Key(&ourRc4, key, 20) || !OpenSslRc4_Key(&theirRc4, cipher, key, 20)) return 1;
  // Both ciphers run over the whole buffer once with the same key. Their states therefore advance
  // in step, and the timed calls go on from those states.
  Rc4_Apply(&ourRc4, mine.data(), kBuffer);
  if (!OpenSslRc4_Apply(&theirRc4, reference.data(), kBuffer) || mine != reference) {
    std::printf("mse: RC4 keystream differs from OpenSSL\n");
    return 1;
  }

  std::vector<double> ourExchanges, theirExchanges, ourRates, theirRates;
  // Each round runs in this order: our exchanges, OpenSSL's, our RC4, then OpenSSL's RC4.
  for (int round = 0; round < kRounds; round++) {
    ourExchanges.push_back(
        ExchangesPerSecond([&](const uint8_t* x, uint8_t* y, uint8_t* s) { return OurExchange(input, x, y, s); }));
    theirExchanges.push_back(ExchangesPerSecond(
        [&](const uint8_t* x, uint8_t* y, uint8_t* s) { return OpenSslExchange(input, x, y, s, context); }));
    // Rc4_Apply's result is not used and this lambda always returns 1, so our cipher rate is never
    // 0. That is why the check below leaves ourRates out.
    ourRates.push_back(CipherMBs(&mine, [&](uint8_t* bytes, int64_t n) {
      Rc4_Apply(&ourRc4, bytes, n);
      return 1;
    }));
    theirRates.push_back(
        CipherMBs(&reference, [&](uint8_t* bytes, int64_t n) { return OpenSslRc4_Apply(&theirRc4, bytes, n); }));
  }
  // A 0 in any list means a timed step failed in that round.
  if (std::count(theirExchanges.begin(), theirExchanges.end(), 0.0) ||
      std::count(ourExchanges.begin(), ourExchanges.end(), 0.0) ||
      std::count(theirRates.begin(), theirRates.end(), 0.0)) {
    std::printf("mse: a timed step failed\n");
    return 1;
  }
  std::printf("mse: %d rounds, medians\n", kRounds);
  // Microseconds per exchange are 1e6 divided by the median rate, for example 1000/s gives 1000
  // us.
  std::printf("key exchange (768-bit P, 160-bit X): ours %.0f/s (%.0f us), openssl %.0f/s (%.0f us), ratio %.2f\n",
              Median(ourExchanges), 1e6 / Median(ourExchanges), Median(theirExchanges), 1e6 / Median(theirExchanges),
              MedianRatio(ourExchanges, theirExchanges));
  std::printf("rc4 (%lld MiB in %lld KiB calls): ours %.1f MB/s, openssl %.1f MB/s, ratio %.2f\n",
              static_cast<long long>(kTotal >> 20), static_cast<long long>(kBlock >> 10), Median(ourRates),
              Median(theirRates), MedianRatio(ourRates, theirRates));
  // Everything taken from the providers is freed before the providers themselves are unloaded.
  EVP_CIPHER_CTX_free(theirRc4.context);
  EVP_CIPHER_free(cipher);
  BN_CTX_free(context);
  OSSL_PROVIDER_unload(standard);
  OSSL_PROVIDER_unload(legacy);
  return 0;
}
