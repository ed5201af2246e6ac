// Our side of the check benchmarks: the data read once into the page cache, then loaded and checked as
// plaveth-meta --check does (without its progress thread).
#pragma once
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "BASE/bitfield.h"
#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/storage.h"

inline void BenchCheck_WarmPageCache(const std::filesystem::path& folder) {
  std::vector<char> buffer(1 << 20);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    while (in.read(buffer.data(), std::streamsize(buffer.size()))) {
    }
  }
}

// Checks the data of torrent in folder (under root); 1 when every piece passed, with the seconds spent
// loading the metainfo and checking the data.
inline int BenchCheck_Ours(const char* root, const char* torrent, const char* folder, double* loadSeconds,
                           double* checkSeconds) {
  using Clock = std::chrono::steady_clock;
  Storage* storage = nullptr;
  Cache* cache = nullptr;
  Content* content = nullptr;
  Storage_Create(&storage);
  Storage_SetRoot(storage, root);
  Storage_SetPartialExtension(storage, ".partial");
  Cache_Create(&cache);
  Cache_SetStorage(cache, storage);
  Content_Create(&content);
  Content_SetSource(content, SOURCE_FILE, torrent);
  int passed = 0;
  auto start = Clock::now();
  if (Content_Load(content) && Content_SetIo(content, cache, storage) && Content_SetDirectoryName(content, folder)) {
    auto loaded = Clock::now();
    passed = Content_CheckExisting(content, 1) &&
             Bitfield_Count(Content_GetHave(content)) == Content_GetPieceCount(content);
    *loadSeconds = std::chrono::duration<double>(loaded - start).count();
    *checkSeconds = std::chrono::duration<double>(Clock::now() - loaded).count();
  }
  Content_SetIo(content, nullptr, nullptr);
  Content_Destroy(&content);
  Cache_Destroy(&cache);
  Storage_Destroy(&storage);
  return passed;
}
