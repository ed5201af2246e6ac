// Throughput of each Sha1_Compute path against OpenSSL's SHA1 held to the same instructions: the SHA-instruction
// path against OpenSSL as it is, the others against OpenSSL without the SHA extensions (and the SSSE3 path
// without AVX and AVX2 too, so that OpenSSL takes its SSSE3 code). A restricted OpenSSL runs in a child process
// started with OPENSSL_ia32cap masking those features, which OpenSSL reads when it loads. Every round times
// each contender once, in turn, and the figures are medians over the rounds, so load on the machine falls on
// both sides alike.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_child.h"
#include "corelib/sha1.h"

namespace {

constexpr int64_t kTotal = int64_t(64) << 20;  // bytes hashed per timing
constexpr int64_t kBuffer = 256 << 10;         // bytes per call, a common piece size
constexpr int kRounds = 11;
constexpr char kChildSwitch[] = "--openssl-child";

// OpenSSL's capability words: CPUID leaf 1 EDX:ECX, then leaf 7 EBX:ECX.
struct Reference {
  const char* label;
  const char* mask;  // none: OpenSSL as it is, in this process
  BenchChild child;
};
Reference gAsItIs = {"openssl", nullptr, {}};
Reference gWithoutSha = {"openssl without SHA-NI", ":~0x20000000", {}};                          // SHA
Reference gSsse3Only = {"openssl without SHA-NI, AVX", "~0x1000000000000000:~0x20000020", {}};  // and AVX, AVX2

struct Contender {
  const char* path;
  Reference* reference;
  std::vector<double> ours, theirs;
};

std::vector<uint8_t> Pattern() {
  std::vector<uint8_t> data(kTotal);
  for (int64_t i = 0; i < kTotal; ++i) data[i] = uint8_t((uint32_t(i) * 2654435761u) >> 24);
  return data;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class Hash>
double RateMBs(const std::vector<uint8_t>& data, Hash&& hash) {
  uint8_t digest[SHA1_DIGEST_SIZE];
  const double start = Now();
  for (int64_t offset = 0; offset < kTotal; offset += kBuffer) hash(data.data() + offset, kBuffer, digest);
  return double(kTotal) / 1e6 / (Now() - start);
}

double OpenSslRate(const std::vector<uint8_t>& data) {
  return RateMBs(data, [](const uint8_t* p, int64_t n, uint8_t* d) { SHA1(p, size_t(n), d); });
}

double OurRate(const std::vector<uint8_t>& data) {
  return RateMBs(data, [](const uint8_t* p, int64_t n, uint8_t* d) { Sha1_Compute(p, n, d); });
}

// Child: one OpenSSL timing per line read, its rate written back.
int RunChild() {
  const std::vector<uint8_t> data = Pattern();
  char line[16];
  while (std::fgets(line, sizeof line, stdin)) {
    std::printf("%.3f\n", OpenSslRate(data));
    std::fflush(stdout);
  }
  return 0;
}

// One timing of a reference, in this process or by its child; 0 when the child does not answer.
double ReferenceRate(Reference* reference, const std::vector<uint8_t>& data) {
  if (!reference->mask) return OpenSslRate(data);
  double rate = 0;
  return BenchChild_Ask(&reference->child, "go", &rate) ? rate : 0;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool AgreesWithOpenSsl(const std::vector<uint8_t>& data) {
  uint8_t ours[SHA1_DIGEST_SIZE], theirs[SHA1_DIGEST_SIZE];
  SHA1(data.data() + 3, 1000003, theirs);
  Sha1_Compute(data.data() + 3, 1000003, ours);
  return std::memcmp(ours, theirs, SHA1_DIGEST_SIZE) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kChildSwitch) == 0) return RunChild();
  const std::vector<uint8_t> data = Pattern();
  std::vector<Contender> contenders;
  const Contender paths[] = {{"shani", &gAsItIs, {}, {}},
                             {"avx2", &gWithoutSha, {}, {}},
                             {"ssse3", &gSsse3Only, {}, {}},
                             {"portable", &gWithoutSha, {}, {}}};
  for (const Contender& c : paths) {
    if (!Sha1_SelectImplementation(c.path)) {
      std::printf("sha1 %s: not run by this processor\n", c.path);
      continue;
    }
    if (!AgreesWithOpenSsl(data)) {
      std::printf("sha1 %s: digest differs from OpenSSL\n", c.path);
      return 1;
    }
    contenders.push_back(c);
  }
  char self[] = "/proc/self/exe";
  char childSwitch[sizeof kChildSwitch];
  std::memcpy(childSwitch, kChildSwitch, sizeof kChildSwitch);
  char* const childArguments[] = {self, childSwitch, nullptr};
  for (Reference* reference : {&gWithoutSha, &gSsse3Only})
    if (!BenchChild_Start(&reference->child, childArguments, "OPENSSL_ia32cap", reference->mask)) {
      std::printf("sha1: cannot start %s in a child\n", reference->label);
      return 1;
    }

  for (int round = 0; round < kRounds; ++round) {
    for (Contender& c : contenders) {
      Sha1_SelectImplementation(c.path);
      c.ours.push_back(OurRate(data));
      c.theirs.push_back(ReferenceRate(c.reference, data));
    }
  }
  Sha1_SelectImplementation(nullptr);
  std::printf("sha1: %d rounds of %lld MiB in %lld KiB calls, medians; chosen here: %s\n", kRounds,
              static_cast<long long>(kTotal >> 20), static_cast<long long>(kBuffer >> 10), Sha1_Implementation());
  int failures = 0;
  for (const Contender& c : contenders) {
    if (std::count(c.theirs.begin(), c.theirs.end(), 0.0)) {
      std::printf("sha1 %s: %s did not answer\n", c.path, c.reference->label);
      failures++;
      continue;
    }
    std::vector<double> ratios;
    for (size_t i = 0; i < c.ours.size(); ++i) ratios.push_back(c.ours[i] / c.theirs[i]);
    std::printf("sha1 %s vs %s: %.1f MB/s vs %.1f MB/s, ratio %.2f\n", c.path, c.reference->label, Median(c.ours),
                Median(c.theirs), Median(ratios));
  }
  for (Reference* reference : {&gWithoutSha, &gSsse3Only}) BenchChild_Stop(&reference->child);
  return failures ? 1 : 0;
}
