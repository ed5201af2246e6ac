// Comp2 (LZHUF) encode and decode speed and ratio on text and on random data, against zlib
// (deflate level 6, inflate) on the same bytes. Every round times each contender once, in turn;
// the figures are medians over the rounds, so load on the machine falls on both sides alike.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "corelib/lzhuf.h"
#include "corelib/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kCorpusSize = size_t(8) << 20;
constexpr int kRounds = 5;
const char kTextFolder[] = "/usr/share/common-licenses";

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The licence texts, in name order, repeated to the corpus size.
Bytes TextCorpus() {
  std::vector<std::filesystem::path> names;
  for (const auto& entry : std::filesystem::directory_iterator(kTextFolder))
    if (entry.is_regular_file()) names.push_back(entry.path());
  std::sort(names.begin(), names.end());
  Bytes one;
  for (const auto& name : names) {
    std::ifstream in(name, std::ios::binary);
    one.insert(one.end(), std::istreambuf_iterator<char>(in), {});
  }
  Bytes corpus;
  while (!one.empty() && corpus.size() < kCorpusSize) corpus.insert(corpus.end(), one.begin(), one.end());
  corpus.resize(std::min(corpus.size(), kCorpusSize));
  return corpus;
}

Bytes RandomCorpus() {
  std::mt19937_64 random(1);
  Bytes corpus(kCorpusSize);
  for (auto& b : corpus) b = uint8_t(random());
  return corpus;
}

struct Figures {
  std::vector<double> encode, decode;  // MB/s of uncompressed bytes
  size_t compressed = 0;
};

bool LzhufRound(Lzhuf* codec, const Bytes& data, Figures* figures) {
  Bytes stream(size_t(Lzhuf_CompressBound(int64_t(data.size()))));
  int64_t written = 0;
  double start = Now();
  if (!Lzhuf_Compress(codec, data.data(), int64_t(data.size()), stream.data(), int64_t(stream.size()), &written))
    return false;
  double middle = Now();
  Bytes back(data.size());
  if (!Lzhuf_Decompress(codec, stream.data(), written, back.data(), int64_t(back.size()))) return false;
  double end = Now();
  figures->encode.push_back(double(data.size()) / 1e6 / (middle - start));
  figures->decode.push_back(double(data.size()) / 1e6 / (end - middle));
  figures->compressed = size_t(written);
  return back == data;
}

bool ZlibRound(const Bytes& data, Figures* figures) {
  uLongf length = compressBound(uLong(data.size()));
  Bytes stream(length);
  double start = Now();
  if (compress2(stream.data(), &length, data.data(), uLong(data.size()), 6) != Z_OK) return false;
  double middle = Now();
  Bytes back(data.size());
  uLongf backLength = uLongf(back.size());
  if (uncompress(back.data(), &backLength, stream.data(), length) != Z_OK) return false;
  double end = Now();
  figures->encode.push_back(double(data.size()) / 1e6 / (middle - start));
  figures->decode.push_back(double(data.size()) / 1e6 / (end - middle));
  figures->compressed = length;
  return back == data;
}

void Print(const char* corpus, const char* name, const Figures& figures, size_t size) {
  std::printf("%-6s %-6s decode %8.1f MB/s  encode %7.1f MB/s  ratio %5.1f%%\n", corpus, name, Median(figures.decode),
              Median(figures.encode), 100.0 * double(figures.compressed) / double(size));
}

bool Run(const char* label, const Bytes& data, Lzhuf* codec) {
  Figures ours, zlib;
  for (int round = 0; round < kRounds; round++) {
    if (!LzhufRound(codec, data, &ours) || !ZlibRound(data, &zlib)) {
      std::printf("%s: a round trip failed\n", label);
      return false;
    }
  }
  Print(label, "comp2", ours, data.size());
  Print(label, "zlib", zlib, data.size());
  return true;
}

}  // namespace

int main() {
  Memory_Init(MEMORY_MAXIMUM);
  Bytes text = TextCorpus();
  if (text.empty()) {
    std::printf("no text under %s\n", kTextFolder);
    return 1;
  }
  std::printf("%zu bytes each, median of %d rounds\n", kCorpusSize, kRounds);
  Lzhuf* codec = nullptr;
  Lzhuf_Create(&codec);
  bool good = Run("text", text, codec) && Run("random", RandomCorpus(), codec);
  Lzhuf_Destroy(&codec);
  return good ? 0 : 1;
}
