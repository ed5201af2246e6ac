// Bencode parse speed over a large metainfo (10,000 files, 1,000,000 pieces), with python3-libtorrent
// timed on the same bytes as a reference when it is importable.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BASE/content.h"
#include "BASE/metafile.h"
#include "corelib/memory.h"
#include "corelib/sha1.h"

namespace {

constexpr int kFiles = 10000;
constexpr int64_t kPieces = 1000000;
constexpr int64_t kPieceLength = 16384;
constexpr int64_t kFileLength = kPieces * kPieceLength / kFiles;
constexpr int kRuns = 7;

void Text(std::string& out, const std::string& text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

void Integer(std::string& out, int64_t value) {
  out += 'i';
  out += std::to_string(value);
  out += 'e';
}

std::string BuildMetainfo() {
  std::string out;
  out.reserve(size_t(kPieces * 20 + kFiles * 80 + 4096));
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
  out += std::to_string(kPieces * 20) + ':';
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

// Best time of kRuns for one call, in seconds.
template <class F>
double Best(F&& once) {
  double best = 1e9;
  for (int i = 0; i < kRuns; i++) {
    double start = Now();
    once();
    double took = Now() - start;
    if (took < best) best = took;
  }
  return best;
}

// Runs python3-libtorrent over the file; fills the two times in seconds, false when it is unavailable.
bool TimeLibtorrent(const char* path, double* bdecode, double* torrentInfo) {
  std::string command =
      "/usr/bin/python3 -c \"\n"
      "import sys, time\n"
      "try:\n"
      "    import libtorrent as lt\n"
      "except Exception:\n"
      "    sys.exit(3)\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "def best(f):\n"
      "    b = 1e9\n"
      "    for _ in range(" + std::to_string(kRuns) + "):\n"
      "        t = time.perf_counter(); f(); b = min(b, time.perf_counter() - t)\n"
      "    return b\n"
      "print(best(lambda: lt.bdecode(data)), best(lambda: lt.torrent_info(data)))\n"
      "\" '" + std::string(path) + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  int got = std::fscanf(pipe, "%lf %lf", bdecode, torrentInfo);
  int status = pclose(pipe);
  return got == 2 && status == 0;
}

}  // namespace

int main() {
  Memory_Init(MEMORY_MAXIMUM);
  std::string bytes = BuildMetainfo();
  double megabytes = double(bytes.size()) / (1024.0 * 1024.0);
  std::printf("metainfo: %.1f MB, %d files, %lld pieces (SHA-1: %s)\n", megabytes, kFiles,
              static_cast<long long>(kPieces), Sha1_Implementation());

  MetaFile* meta = nullptr;
  MetaFile_Create(&meta);
  MetaFile_SetStrict(meta, 1);
  if (!MetaFile_ParseBuffer(meta, bytes.data(), int64_t(bytes.size()))) {
    std::fprintf(stderr, "parse failed\n");
    return 1;
  }
  double parse = Best([&] { MetaFile_ParseBuffer(meta, bytes.data(), int64_t(bytes.size())); });
  MetaFile_Destroy(&meta);
  std::printf("MetaFile_ParseBuffer:          %8.2f ms  %8.1f MB/s\n", parse * 1e3, megabytes / parse);

  char path[] = "/tmp/plaveth-bencode-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
    std::fprintf(stderr, "cannot write %s\n", path);
    return 1;
  }
  close(fd);

  Content* content = nullptr;
  Content_Create(&content);
  Content_SetSource(content, SOURCE_FILE, path);
  if (!Content_Load(content) || Content_GetFileCount(content) != kFiles || Content_GetPieceCount(content) != kPieces) {
    std::fprintf(stderr, "Content_Load failed or disagrees\n");
    unlink(path);
    return 1;
  }
  double load = Best([&] { Content_Load(content); });
  Content_Destroy(&content);
  std::printf("Content_Load (file):           %8.2f ms  %8.1f MB/s\n", load * 1e3, megabytes / load);

  double bdecode = 0, torrentInfo = 0;
  if (TimeLibtorrent(path, &bdecode, &torrentInfo)) {
    std::printf("libtorrent bdecode (python):   %8.2f ms  %8.1f MB/s  (libtorrent / ours %.2f)\n", bdecode * 1e3,
                megabytes / bdecode, bdecode / parse);
    std::printf("libtorrent torrent_info(bytes):%8.2f ms  %8.1f MB/s  (libtorrent / ours %.2f)\n", torrentInfo * 1e3,
                megabytes / torrentInfo, torrentInfo / parse);
  } else {
    std::printf("python3-libtorrent not available: no reference\n");
  }
  unlink(path);
  return 0;
}
