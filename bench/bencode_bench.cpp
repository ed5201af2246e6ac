// Bencode parse and metainfo load speed over a large metainfo (10,000 files, 1,000,000 pieces), each against
// python3-libtorrent doing the same work on the same file when it is importable: MetaFile_ParseBuffer against
// bdecode (which also builds Python objects), Content_Load against torrent_info, both loads reading the file.
// Every round times each contender once, in turn, and the figures are medians over the rounds.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BASE/content.h"
#include "BASE/metafile.h"
#include "bench/bench_child.h"
#include "corelib/memory.h"
#include "corelib/sha1.h"

namespace {

constexpr int kFiles = 10000;
constexpr int64_t kPieces = 1000000;
constexpr int64_t kPieceLength = 16384;
// Each file is 1,000,000 × 16,384 / 10,000 = 1,638,400 bytes, so the files add up to exactly the
// pieces' total length.
constexpr int64_t kFileLength = kPieces * kPieceLength / kFiles;
constexpr int kRounds = 9;

// A bencoded byte string: the length in decimal, a colon, then the bytes, as in 8:announce.
void Text(std::string& out, const std::string& text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// A bencoded integer: 16384 becomes i16384e.
void Integer(std::string& out, int64_t value) {
  out += 'i';
  out += std::to_string(value);
  out += 'e';
}

std::string BuildMetainfo() {
  std::string out;
  // An estimate of 20 hash bytes per piece plus an allowance per file entry, reserved so the
  // string grows without repeated reallocation.
  out.reserve(size_t(kPieces * 20 + kFiles * 80 + 4096));
  // The keys of each dictionary are written in sorted byte order, as bencode requires.
  out += 'd';
  Text(out, "announce");
  Text(out, "http://tracker.example/announce");
  Text(out, "announce-list");
  out += "ll";
  Text(out, "http://tracker.example/announce");
  out += "el";
  Text(out, "udp://backup.example:6969");
  out += "ee";
  Text(out, "comment");
  Text(out, "benchmark metainfo");
  Text(out, "creation date");
  Integer(out, 1700000000);
  Text(out, "info");
  out += 'd';
  Text(out, "files");
  out += 'l';
  for (int i = 0; i < kFiles; i++) {
    out += 'd';
    Text(out, "length");
    Integer(out, kFileLength);
    Text(out, "path");
    out += 'l';
    // Four path levels: file 1234 lands in top1/middle2/leaf3/file1234.bin, and each leaf folder
    // holds 10 files.
    Text(out, "top" + std::to_string(i / 1000));
    Text(out, "middle" + std::to_string(i / 100 % 10));
    Text(out, "leaf" + std::to_string(i / 10 % 10));
    Text(out, "file" + std::to_string(i) + ".bin");
    out += "ee";
  }
  out += 'e';
  Text(out, "name");
  Text(out, "benchmark");
  Text(out, "piece length");
  Integer(out, kPieceLength);
  Text(out, "pieces");
  // One byte string of 20 bytes per piece, 20,000,000 bytes here.
  out += std::to_string(kPieces * 20) + ':';
  // A xorshift generator from a fixed seed, taking the top byte of each state, gives the same hash
  // bytes on every run.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int64_t i = 0; i < kPieces * 20; i++) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    out += char(state >> 56);
  }
  out += "ee";
  return out;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F>
double Seconds(F&& once) {
  double start = Now();
  once();
  return Now() - start;
}

// Sorts a copy; with 9 rounds it returns the fifth smallest, and with an even count the upper of
// the middle two.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// python3-libtorrent in a child: "bdecode" times lt.bdecode of the file's bytes, "torrent_info" the load of the
// file into lt.torrent_info (its size limits raised to fit); each answer is the time in seconds.
const char kReference[] = R"(
import sys, time
try:
    import libtorrent as lt
except Exception:
    sys.exit(3)
path = sys.argv[1]
data = open(path, 'rb').read()
limits = {'max_buffer_size': 1 << 30, 'max_pieces': 1 << 24, 'max_decode_tokens': 1 << 24}
for line in sys.stdin:
    start = time.perf_counter()
    result = lt.bdecode(data) if line.startswith('bdecode') else lt.torrent_info(path, limits)
    print(time.perf_counter() - start, flush=True)
    del result
)";

struct Timings {
  std::vector<double> ours, theirs;
};

void PrintLine(const char* ours, const char* theirs, const Timings& t, double megabytes, bool referenced) {
  double mine = Median(t.ours);
  if (!referenced) {
    std::printf("%s: %8.2f ms %8.1f MiB/s\n", ours, mine * 1e3, megabytes / mine);
    return;
  }
  std::vector<double> ratios;
  // The figure is the median of per-round ratios, so each pair of times, taken back to back, is
  // compared with itself.
  for (size_t i = 0; i < t.ours.size(); i++) ratios.push_back(t.theirs[i] / t.ours[i]);
  std::printf("%s vs %s: %.2f ms vs %.2f ms, %.1f MiB/s vs %.1f MiB/s (ours %.2f times as fast)\n", ours, theirs,
              mine * 1e3, Median(t.theirs) * 1e3, megabytes / mine, megabytes / Median(t.theirs), Median(ratios));
}

}  // namespace

int main() {
  Memory_Init(MEMORY_MAXIMUM);
  std::string bytes = BuildMetainfo();
  double megabytes = double(bytes.size()) / (1024.0 * 1024.0);
  std::printf("metainfo: %.1f MiB, %d files, %lld pieces (SHA-1: %s); %d rounds, medians\n", megabytes, kFiles,
              static_cast<long long>(kPieces), Sha1_Implementation(), kRounds);

  char path[] = "/tmp/plaveth-bencode-bench-XXXXXX";
  int fd = mkstemp(path);
  // One write call must take the whole file; a short write counts as failure.
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
    std::fprintf(stderr, "cannot write %s\n", path);
    return 1;
  }
  close(fd);

  MetaFile* meta = nullptr;
  MetaFile_Create(&meta);
  MetaFile_SetStrict(meta, 1);
  Content* content = nullptr;
  Content_Create(&content);
  Content_SetSource(content, SOURCE_FILE, path);
  int result = 0;
  // One untimed parse and load first check that both succeed and agree on the file and piece
  // counts before anything is timed.
  if (!MetaFile_ParseBuffer(meta, bytes.data(), int64_t(bytes.size())) || !Content_Load(content) ||
      Content_GetFileCount(content) != kFiles || Content_GetPieceCount(content) != kPieces) {
    std::fprintf(stderr, "parse or load failed or disagrees\n");
    result = 1;
  } else {
    char python[] = "/usr/bin/python3", dashC[] = "-c";
    std::string script = kReference;
    // execv needs writable char*, hence the arrays and the string copy of the script; the path
    // becomes sys.argv[1].
    char* const arguments[] = {python, dashC, script.data(), path, nullptr};
    BenchChild reference;
    double probe = 0;
    // A probe request comes first: when libtorrent cannot be imported the script exits, no answer
    // can be read and no reference is taken.
    bool referenced = BenchChild_Start(&reference, arguments, nullptr, nullptr) &&
                      BenchChild_Ask(&reference, "bdecode", &probe);
    Timings parse, load;
    // Ours and theirs alternate within each round, so slow drift of the machine falls on both.
    for (int round = 0; round < kRounds; round++) {
      double theirs = 0;
      parse.ours.push_back(Seconds([&] { MetaFile_ParseBuffer(meta, bytes.data(), int64_t(bytes.size())); }));
      // After one failed answer the child is not asked again, and its figures are not printed.
      if (referenced) referenced = BenchChild_Ask(&reference, "bdecode", &theirs);
      parse.theirs.push_back(theirs);
      load.ours.push_back(Seconds([&] { Content_Load(content); }));
      if (referenced) referenced = BenchChild_Ask(&reference, "torrent_info", &theirs);
      load.theirs.push_back(theirs);
    }
    BenchChild_Stop(&reference);
    if (!referenced) std::printf("python3-libtorrent not available: no reference\n");
    PrintLine("MetaFile_ParseBuffer", "libtorrent bdecode (python)", parse, megabytes, referenced);
    PrintLine("Content_Load (file)", "libtorrent torrent_info (file)", load, megabytes, referenced);
  }
  Content_Destroy(&content);
  MetaFile_Destroy(&meta);
  // The temporary file is removed on either outcome.
  unlink(path);
  return result;
}
