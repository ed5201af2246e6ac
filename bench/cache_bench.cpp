// A 512 MiB torrent written in 16 KiB blocks in random order through the disk cache and read back,
// against plain sequential writes and reads of the same bytes (the physical limit).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BASE/cache.h"
#include "BASE/storage.h"

constexpr int64_t BENCH_MIB = int64_t(1) << 20;
// The four sizes add up to 512 MiB; each is a whole number of MiB, so the plain loops always move
// whole 1 MiB buffers.
constexpr int64_t BENCH_FILE_SIZES[] = {192 * BENCH_MIB, 160 * BENCH_MIB, 96 * BENCH_MIB, 64 * BENCH_MIB};
// 64 blocks per MiB: a block never crosses the end of the source pattern, so source + offset %
// BENCH_SOURCE is always a full block.
constexpr int64_t BENCH_BLOCK = 16384;
// Half of the 512 MiB written.
constexpr int64_t BENCH_CACHE = 256 * BENCH_MIB;
constexpr int64_t BENCH_SOURCE = BENCH_MIB;  // content at offset o is source[o % BENCH_SOURCE]
constexpr int BENCH_PASSES = 3;

struct BenchBlock {
  int file;
  int64_t offset;
};

static double Bench_Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Decimal megabytes per second: 512 MiB (536,870,912 bytes) in 2 s gives about 268.4 MB/s.
static double Bench_Rate(int64_t bytes, double seconds) { return double(bytes) / 1e6 / seconds; }

static int64_t Bench_Total() {
  int64_t total = 0;
  for (int64_t size : BENCH_FILE_SIZES) total += size;
  return total;
}

// One name per size under folder, the prefix followed by 0 to 3; every pass reuses the same names.
static std::vector<std::string> Bench_Names(const std::string& folder, const char* prefix) {
  std::vector<std::string> names;
  for (size_t i = 0; i < std::size(BENCH_FILE_SIZES); i++) names.push_back(folder + "/" + prefix + std::to_string(i));
  return names;
}

// Sequential whole-file writes and reads in 1 MiB buffers with no cache of our own.
static int Bench_Plain(const std::vector<std::string>& names, const std::vector<uint8_t>& source, double* writeSeconds,
                       double* readSeconds) {
  double start = Bench_Now();
  for (size_t i = 0; i < names.size(); i++) {
    // O_TRUNC makes a later pass rewrite each file from empty.
    int fd = open(names[i].c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) return 0;
    for (int64_t at = 0; at < BENCH_FILE_SIZES[i]; at += BENCH_SOURCE)
      if (write(fd, source.data(), size_t(BENCH_SOURCE)) != ssize_t(BENCH_SOURCE)) return close(fd), 0;
    close(fd);
  }
  *writeSeconds = Bench_Now() - start;
  std::vector<uint8_t> buffer(static_cast<size_t>(BENCH_SOURCE));
  start = Bench_Now();
  for (size_t i = 0; i < names.size(); i++) {
    int fd = open(names[i].c_str(), O_RDONLY);
    if (fd < 0) return 0;
    for (int64_t at = 0; at < BENCH_FILE_SIZES[i]; at += BENCH_SOURCE) {
      // Every buffer read is compared with the pattern, so wrong bytes fail the run.
      if (read(fd, buffer.data(), buffer.size()) != ssize_t(buffer.size()) ||
          memcmp(buffer.data(), source.data(), buffer.size()) != 0)
        return close(fd), 0;
    }
    close(fd);
  }
  *readSeconds = Bench_Now() - start;
  return 1;
}

// Random-order block writes through the cache, a flush, then block reads in file order.
static int Bench_Cached(const std::vector<std::string>& names, const std::vector<uint8_t>& source, double* writeSeconds,
                        double* readSeconds) {
  // Files from the previous pass are removed, so the cached writes start with no files.
  for (const std::string& name : names) std::filesystem::remove(name);
  std::vector<BenchBlock> blocks;
  for (size_t i = 0; i < names.size(); i++)
    for (int64_t at = 0; at < BENCH_FILE_SIZES[i]; at += BENCH_BLOCK) blocks.push_back(BenchBlock{int(i), at});
  // A fixed seed gives the same order in every pass.
  std::shuffle(blocks.begin(), blocks.end(), std::mt19937(7));
  Storage* storage = nullptr;
  Cache* cache = nullptr;
  Storage_Create(&storage);
  Cache_Create(&cache);
  Cache_SetStorage(cache, storage);
  Cache_SetBufferSize(cache, BENCH_CACHE);
  int ok = 1;
  double start = Bench_Now();
  for (const BenchBlock& b : blocks)
    ok &= Cache_Write(cache, names[size_t(b.file)].c_str(), b.offset, source.data() + b.offset % BENCH_SOURCE,
                      BENCH_BLOCK);
  // The flush is inside the write timing, so data still held in the cache counts towards the write
  // time.
  ok &= Cache_FlushAll(cache);
  *writeSeconds = Bench_Now() - start;
  std::vector<uint8_t> buffer(static_cast<size_t>(BENCH_BLOCK));
  start = Bench_Now();
  // Reading stops at the first failure or mismatch.
  for (size_t i = 0; i < names.size() && ok; i++) {
    for (int64_t at = 0; at < BENCH_FILE_SIZES[i] && ok; at += BENCH_BLOCK) {
      ok = Cache_Read(cache, names[i].c_str(), at, buffer.data(), BENCH_BLOCK) &&
           memcmp(buffer.data(), source.data() + at % BENCH_SOURCE, size_t(BENCH_BLOCK)) == 0;
    }
  }
  *readSeconds = Bench_Now() - start;
  Cache_Destroy(&cache);
  Storage_Destroy(&storage);
  return ok;
}

int main() {
  char pattern[] = "/tmp/plaveth-cache-bench-XXXXXX";
  if (!mkdtemp(pattern)) {
    printf("cache: unable to make a temporary folder\n");
    return 1;
  }
  std::string folder = pattern;
  std::vector<uint8_t> source(static_cast<size_t>(BENCH_SOURCE));
  std::mt19937 random(1);
  // Bytes from a fixed seed, so every run uses the same pattern.
  for (uint8_t& byte : source) byte = uint8_t(random());
  // Alternating passes, best of each, so that neither side pays alone for a cold system.
  double plainWrite = 1e30, plainRead = 1e30, cachedWrite = 1e30, cachedRead = 1e30;
  int ok = 1;
  for (int pass = 0; pass < BENCH_PASSES && ok; pass++) {
    double write = 0, read = 0;
    ok = Bench_Plain(Bench_Names(folder, "plain"), source, &write, &read);
    plainWrite = std::min(plainWrite, write);
    plainRead = std::min(plainRead, read);
    // The cached side runs only when the plain side succeeded.
    ok = ok && Bench_Cached(Bench_Names(folder, "cached"), source, &write, &read);
    cachedWrite = std::min(cachedWrite, write);
    cachedRead = std::min(cachedRead, read);
  }
  // The folder holding both sets of files is removed before the result is checked.
  std::filesystem::remove_all(folder);
  if (!ok) {
    printf("cache: a transfer failed or read back different bytes\n");
    return 1;
  }
  const int64_t total = Bench_Total();
  // Each ratio is plain time over cached time, so above 1 means the cached side was faster: 2.0 s
  // plain and 2.5 s cached give 0.80.
  printf(
      "cache write %lld MiB: random 16 KiB blocks through the cache %.1f MB/s, plain sequential %.1f MB/s, "
      "ratio %.2f\n",
      (long long)(total / BENCH_MIB), Bench_Rate(total, cachedWrite), Bench_Rate(total, plainWrite),
      plainWrite / cachedWrite);
  printf("cache read  %lld MiB: 16 KiB blocks through the cache %.1f MB/s, plain sequential %.1f MB/s, ratio %.2f\n",
         (long long)(total / BENCH_MIB), Bench_Rate(total, cachedRead), Bench_Rate(total, plainRead),
         plainRead / cachedRead);
  return 0;
}
