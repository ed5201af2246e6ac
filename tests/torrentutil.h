// Torrents made in memory for tests: multi-file metainfo over given bytes, with real piece hashes.
#pragma once
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "corelib/sha1.h"

struct SourceFile {
  std::string path;  // inside the torrent folder
  std::string bytes;
  bool pad = false;  // a BEP 47 pad file: zeros, never on disk
};

inline std::string Str(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

// A multi-file metainfo over the files, with piece hashes of their joined bytes.
inline std::string MakeTorrent(const std::string& name, const std::vector<SourceFile>& files, int pieceLength) {
  std::string all, list;
  for (const SourceFile& f : files) {
    all += f.bytes;
    std::string parts;
    for (size_t at = 0, slash; at <= f.path.size(); at = slash + 1) {
      slash = f.path.find('/', at);
      if (slash == std::string::npos) slash = f.path.size();
      parts += Str(f.path.substr(at, slash - at));
    }
    list += std::string("d") + (f.pad ? "4:attr1:p" : "") + "6:lengthi" + std::to_string(f.bytes.size()) +
            "e4:pathl" + parts + "ee";
  }
  std::string hashes;
  for (size_t at = 0; at < all.size(); at += size_t(pieceLength)) {
    uint8_t digest[SHA1_DIGEST_SIZE];
    Sha1_Compute(all.data() + at, int64_t(std::min(all.size() - at, size_t(pieceLength))), digest);
    hashes.append(reinterpret_cast<char*>(digest), SHA1_DIGEST_SIZE);
  }
  return "d4:infod5:filesl" + list + "e4:name" + Str(name) + "12:piece lengthi" + std::to_string(pieceLength) +
         "e6:pieces" + Str(hashes) + "ee";
}

inline std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, 0);
  for (char& c : bytes) c = char(generator());
  return bytes;
}
