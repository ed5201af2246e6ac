// Throughput of Sha1_Compute against OpenSSL's SHA1 over 256 MiB in buffers of 16 KiB to 4 MiB.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "corelib/sha1.h"

constexpr int64_t BENCH_TOTAL = int64_t(256) << 20;
constexpr int BENCH_RUNS = 5;
constexpr int64_t BENCH_BUFFERS[] = {16 << 10, 64 << 10, 256 << 10, 1 << 20, 4 << 20};

typedef void (*HashFunction)(const uint8_t* data, int64_t length, uint8_t* digest);

static void Bench_Ours(const uint8_t* data, int64_t length, uint8_t* digest) { Sha1_Compute(data, length, digest); }

static void Bench_OpenSsl(const uint8_t* data, int64_t length, uint8_t* digest) {
  SHA1(data, size_t(length), digest);
}

// Best time in seconds over several passes through the data in buffers of one size.
static double Bench_Seconds(HashFunction hash, const std::vector<uint8_t>& data, int64_t bufferSize) {
  double best = 1e30;
  uint8_t digest[SHA1_DIGEST_SIZE];
  for (int run = 0; run < BENCH_RUNS; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (int64_t offset = 0; offset < BENCH_TOTAL; offset += bufferSize) hash(data.data() + offset, bufferSize, digest);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() < best) best = elapsed.count();
  }
  return best;
}

static double Bench_Rate(double seconds) { return double(BENCH_TOTAL) / 1e6 / seconds; }

static int Bench_Agree(const std::vector<uint8_t>& data) {
  uint8_t ours[SHA1_DIGEST_SIZE], theirs[SHA1_DIGEST_SIZE];
  Bench_Ours(data.data(), 1000003, ours);
  Bench_OpenSsl(data.data(), 1000003, theirs);
  return memcmp(ours, theirs, SHA1_DIGEST_SIZE) == 0;
}

int main() {
  std::vector<uint8_t> data(BENCH_TOTAL);
  for (int64_t i = 0; i < BENCH_TOTAL; ++i) data[i] = uint8_t((uint32_t(i) * 2654435761u) >> 24);
  if (!Bench_Agree(data)) {
    printf("sha1: digest differs from OpenSSL\n");
    return 1;
  }
  const char* implementation = Sha1_Implementation();
  double oursTotal = 0, opensslTotal = 0;
  for (int64_t buffer : BENCH_BUFFERS) {
    const double ours = Bench_Seconds(Bench_Ours, data, buffer);
    const double openssl = Bench_Seconds(Bench_OpenSsl, data, buffer);
    printf("sha1 %5lld KiB: %s %.1f MB/s, openssl %.1f MB/s, ratio %.2f\n", (long long)(buffer >> 10),
           implementation, Bench_Rate(ours), Bench_Rate(openssl), openssl / ours);
    oursTotal += ours;
    opensslTotal += openssl;
  }
  Sha1_ForcePortable(1);
  printf("sha1 portable 256 KiB: %.1f MB/s\n", Bench_Rate(Bench_Seconds(Bench_Ours, data, 256 << 10)));
  Sha1_ForcePortable(0);
  const int sizes = int(sizeof BENCH_BUFFERS / sizeof BENCH_BUFFERS[0]);
  printf("sha1: ours %.1f MB/s, openssl %.1f MB/s, ratio %.2f\n", Bench_Rate(oursTotal / sizes),
         Bench_Rate(opensslTotal / sizes), opensslTotal / oursTotal);
  return 0;
}
