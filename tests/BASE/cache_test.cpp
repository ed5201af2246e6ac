/*
 * Exercises the block cache that sits between callers and Storage. Each test gets a fresh Storage
 * and Cache from the fixture, linked with Cache_SetStorage, and writes only under a temporary
 * directory. The tests check buffer and block size clamping and direct pass-through when the
 * buffer size is 0. They cover read misses that fill whole blocks, dirty blocks written back in
 * adjacent runs, write-through mode and the eviction order. They also cover failure records when
 * the target folder cannot be created, refused names, and write-back on destroy. Randomized
 * traffic is compared against an in-memory model of each file.
 */
#include "BASE/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BASE/storage.h"
#include "corelib/debug.h"
#include "corelib/thread.h"
#include "tests/testutil.h"

namespace {

namespace fs = std::filesystem;

// The clamping cases below imply 16384: ten blocks fill the 163840-byte minimum, and 1 << 20 bytes
// give 64 blocks.
constexpr int64_t kBlock = CACHE_DEFAULT_BLOCK_SIZE;

// The same length and seed always give the same bytes, so a test can rebuild the expected contents
// at any time instead of storing them.
std::string Pattern(int64_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size_t(length), '\0');
  for (char& c : bytes) c = char(random());
  return bytes;
}

// TearDown destroys the cache before the storage it was given, because destroying the cache writes
// dirty blocks back through that storage.
struct CacheFixture : testing::Test {
  TempDir dir;
  Storage* storage = nullptr;
  Cache* cache = nullptr;
  void SetUp() override {
    Storage_Create(&storage);
    Cache_Create(&cache);
    Cache_SetStorage(cache, storage);
  }
  void TearDown() override {
    Cache_Destroy(&cache);
    Storage_Destroy(&storage);
  }

  int Write(const std::string& name, int64_t offset, const std::string& bytes) {
    return Cache_Write(cache, name.c_str(), offset, bytes.data(), int64_t(bytes.size()));
  }
  // "<failed>" stands in for a failed read, so a failure shows up as a plain string mismatch in
  // the assertion output.
  std::string Read(const std::string& name, int64_t offset, int64_t length) {
    std::string bytes(size_t(length), '\0');
    if (!Cache_Read(cache, name.c_str(), offset, bytes.data(), length)) return "<failed>";
    return bytes;
  }
  CacheStats Stats() {
    CacheStats stats;
    Cache_GetStats(cache, &stats);
    return stats;
  }
  std::string LastError() {
    char text[400];
    Debug_GetLastError(text, sizeof text);
    return text;
  }
};

// Any positive size below ten blocks is raised to ten blocks (163840), and zero or a negative size
// turns the cache off with no blocks. A fresh buffer starts with every block free.
TEST_F(CacheFixture, SizesOutsideTheSupportedRangeAreClamped) {
  struct Case {
    int64_t asked, kept;
    int32_t blocks;
  } cases[] = {
      {163840, 163840, 10}, {163839, 163840, 10}, {1, 163840, 10}, {1 << 20, 1 << 20, 64}, {-5, 0, 0}, {0, 0, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Cache_SetBufferSize(cache, c.asked), 1) << c.asked;
    EXPECT_EQ(Cache_GetBufferSize(cache), c.kept) << c.asked;
    EXPECT_EQ(Stats().blockCount, c.blocks) << c.asked;
    EXPECT_EQ(Stats().freeCount, c.blocks) << c.asked;
  }
  // Back to ten default blocks, so the block-size checks start from a known buffer.
  Cache_SetBufferSize(cache, 163840);
  Debug_ClearLastError();
  // The call still succeeds but logs "out of range". 160 blocks in 163840 bytes means the block
  // size was set to 1024, not 100.
  ASSERT_EQ(Cache_SetBlockSize(cache, 100), 1);
  EXPECT_NE(LastError().find("out of range"), std::string::npos);
  EXPECT_EQ(Stats().blockCount, 160);
  // At 65536 bytes per block the old 163840-byte buffer would hold only 2 blocks, so the buffer
  // grows to 655360 to keep ten.
  ASSERT_EQ(Cache_SetBlockSize(cache, 65536), 1);
  EXPECT_EQ(Cache_GetBufferSize(cache), 655360);
  EXPECT_EQ(Stats().blockCount, 10);
  EXPECT_EQ(Cache_SetFreeCount(cache, 0), 1);
}

// The fixture sets no buffer size, so the cache is off and every call goes to Storage. The write
// at offset 3 leaves three zero bytes before "abc", and reading 3 bytes at offset 4 fails because
// the file has only 6 bytes. No usage or hit, miss or disk-read counts are recorded, and
// PrintFileStats returns 0.
TEST_F(CacheFixture, DisabledCachePassesStraightToStorage) {
  std::string name = dir / "plain.bin";
  ASSERT_EQ(Write(name, 3, "abc"), 1);
  EXPECT_EQ(ReadWholeFile(name), std::string("\0\0\0abc", 6));
  EXPECT_EQ(Read(name, 3, 3), "abc");
  EXPECT_EQ(Read(name, 4, 3), "<failed>");
  EXPECT_EQ(Cache_SetFile(cache, name.c_str(), 6, 16384), 1);
  double percent = 0;
  int64_t bytes = -1;
  Cache_GetFileUsage(cache, name.c_str(), &percent, &bytes);
  EXPECT_EQ(bytes, 0);
  CacheStats stats = Stats();
  EXPECT_EQ(stats.misses + stats.hits + stats.diskReads, 0);
  EXPECT_EQ(Cache_PrintFileStats(cache, name.c_str()), 0);
}

// In write-back mode the second write reuses the cached block, so usage stays at one block.
// Nothing reaches disk, and the file does not exist until the flush.
TEST_F(CacheFixture, RewritingABlockLeavesOneBlockWithTheNewData) {
  Cache_SetBufferSize(cache, 163840);
  std::string name = dir / "twice.bin";
  ASSERT_EQ(Write(name, 0, Pattern(kBlock, 1)), 1);
  ASSERT_EQ(Write(name, 0, Pattern(kBlock, 2)), 1);
  double percent = 0;
  int64_t bytes = 0;
  Cache_GetFileUsage(cache, name.c_str(), &percent, &bytes);
  EXPECT_EQ(bytes, kBlock);
  EXPECT_EQ(Stats().dirtyBlocks, 1);
  EXPECT_FALSE(fs::exists(name));
  ASSERT_EQ(Cache_FlushFile(cache, name.c_str()), 1);
  EXPECT_EQ(ReadWholeFile(name), Pattern(kBlock, 2));
  EXPECT_EQ(Stats().blocksWritten, 1);
}

// The 100-byte read misses and loads the whole first block, even though the file has only 1000
// bytes. Usage is therefore kBlock bytes, and percent is 1000 × 100 / 16384 ≈ 6.10. The read at
// offset 500 falls in the same block, so it is a hit with no second disk read.
TEST_F(CacheFixture, ReadMissFillsAWholeBlockAndLaterReadsHit) {
  Cache_SetBufferSize(cache, 163840);
  std::string name = dir / "small.bin";
  std::string data = Pattern(1000, 3);
  WriteWholeFile(name, data);
  EXPECT_EQ(Read(name, 0, 100), data.substr(0, 100));
  double percent = 0;
  int64_t bytes = 0;
  Cache_GetFileUsage(cache, name.c_str(), &percent, &bytes);
  EXPECT_EQ(bytes, kBlock);
  EXPECT_DOUBLE_EQ(percent, 1000.0 * 100.0 / double(kBlock));
  EXPECT_EQ(Read(name, 500, 100), data.substr(500, 100));
  CacheStats stats = Stats();
  EXPECT_EQ(stats.diskReads, 1);
  EXPECT_EQ(stats.misses, 1);
  EXPECT_EQ(stats.hits, 1);
  EXPECT_EQ(Cache_PrintFileStats(cache, name.c_str()), 1);
}

// The known size is 1000, so offset 900 with length 101 ends one byte past it and offset 1000
// starts at it. Both fail, as does a negative offset. A read ending exactly at byte 1000 succeeds,
// and a file with no size to retrieve fails before any read.
TEST_F(CacheFixture, ReadsPastTheKnownSizeFail) {
  Cache_SetBufferSize(cache, 163840);
  std::string name = dir / "short.bin";
  WriteWholeFile(name, Pattern(1000, 4));
  struct Case {
    int64_t offset, length;
    const char* reason;
  } cases[] = {{900, 101, "Read past the end"},
               {1000, 1, "Read past the end"},
               {5000, 10, "Read past the end"},
               {-1, 10, "Invalid cache range"}};
  for (const Case& c : cases) {
    Debug_ClearLastError();
    EXPECT_EQ(Read(name, c.offset, c.length), "<failed>") << c.offset;
    EXPECT_NE(LastError().find(c.reason), std::string::npos) << LastError();
  }
  EXPECT_EQ(Read(name, 900, 100), Pattern(1000, 4).substr(900));
  Debug_ClearLastError();
  EXPECT_EQ(Read(dir / "absent.bin", 0, 10), "<failed>");
  EXPECT_NE(LastError().find("Unable to retrieve size on read"), std::string::npos) << LastError();
}

// The writes arrive in block order 2, 0, 1, yet the flush finds the three blocks adjacent and
// writes them in a single run.
TEST_F(CacheFixture, AdjacentDirtyBlocksAreWrittenInOneRun) {
  Cache_SetBufferSize(cache, 163840);
  std::string name = dir / "run.bin";
  std::string data = Pattern(3 * kBlock, 5);
  for (int i : {2, 0, 1}) ASSERT_EQ(Write(name, i * kBlock, data.substr(size_t(i * kBlock), size_t(kBlock))), 1);
  ASSERT_EQ(Cache_FlushFile(cache, name.c_str()), 1);
  CacheStats stats = Stats();
  EXPECT_EQ(stats.blocksWritten, 3);
  EXPECT_EQ(stats.flushRuns, 1);
  EXPECT_EQ(stats.dirtyBlocks, 0);
  EXPECT_EQ(ReadWholeFile(name), data);
}

// Blocks 0 and 10 are not adjacent, so they form separate runs. A flush of byte range [0, 1)
// writes only block 0's run, and the file on disk stays one block long.
TEST_F(CacheFixture, FlushRangeWritesOnlyTheRunsItTouches) {
  Cache_SetBufferSize(cache, 163840);
  std::string name = dir / "ranges.bin";
  ASSERT_EQ(Write(name, 0, Pattern(kBlock, 6)), 1);
  ASSERT_EQ(Write(name, 10 * kBlock, Pattern(kBlock, 7)), 1);
  ASSERT_EQ(Cache_FlushRange(cache, name.c_str(), 0, 1), 1);
  EXPECT_EQ(Stats().blocksWritten, 1);
  EXPECT_EQ(Stats().dirtyBlocks, 1);
  EXPECT_EQ(ReadWholeFile(name), Pattern(kBlock, 6));
}

// With write-back off, the write reaches disk at once and leaves no dirty block. The written data
// also stays cached, so the next read is a hit with no disk read.
TEST_F(CacheFixture, WriteThroughPutsDataOnDiskAtOnce) {
  Cache_SetBufferSize(cache, 163840);
  Cache_SetWriteBack(cache, 0);
  std::string name = dir / "through.bin";
  ASSERT_EQ(Write(name, 0, Pattern(2 * kBlock, 8)), 1);
  EXPECT_EQ(ReadWholeFile(name), Pattern(2 * kBlock, 8));
  EXPECT_EQ(Stats().dirtyBlocks, 0);
  EXPECT_EQ(Read(name, 100, 200), Pattern(2 * kBlock, 8).substr(100, 200));
  EXPECT_EQ(Stats().hits, 1);
  EXPECT_EQ(Stats().diskReads, 0);
}

// Random-order writes of whole and odd-sized ranges over several files, read back through the
// cache and from the disk.
void CheckRandomTraffic(CacheFixture& f, int64_t bufferSize, int writeBack) {
  Cache_SetBufferSize(f.cache, bufferSize);
  Cache_SetWriteBack(f.cache, writeBack);
  // The seed mixes the buffer size and the mode, so each variant runs its own reproducible
  // sequence.
  std::mt19937 random(uint32_t(bufferSize + writeBack));
  std::vector<std::string> names = {f.dir / "a/one.bin", f.dir / "a/two.bin", f.dir / "three.bin"};
  std::vector<std::string> model = {Pattern(40 * kBlock + 123, 10), Pattern(17 * kBlock, 11), Pattern(5000, 12)};
  std::vector<std::pair<int, int64_t>> pieces;
  for (int file = 0; file < 3; file++) {
    // Each file's size is given up front and never changes, because the model below replaces bytes
    // without changing the length.
    Cache_SetFile(f.cache, names[size_t(file)].c_str(), int64_t(model[size_t(file)].size()), 4 * int32_t(kBlock));
    // Pieces start every kBlock bytes. The last piece of the first file holds only 123 bytes, and
    // substr clips it.
    for (int64_t at = 0; at < int64_t(model[size_t(file)].size()); at += kBlock) pieces.emplace_back(file, at);
  }
  // The first write of each block arrives in shuffled order across all three files.
  std::shuffle(pieces.begin(), pieces.end(), random);
  for (auto [file, at] : pieces) {
    const std::string& data = model[size_t(file)];
    ASSERT_EQ(f.Write(names[size_t(file)], at, data.substr(size_t(at), size_t(kBlock))), 1);
  }
  for (int i = 0; i < 300; i++) {
    int file = int(random() % 3);
    std::string& data = model[size_t(file)];
    int64_t at = int64_t(random() % data.size());
    // Lengths run from 1 to 3 × kBlock and are clipped at the end of the file, so no request
    // passes the known size.
    int64_t length = std::min<int64_t>(int64_t(random() % (3 * kBlock)) + 1, int64_t(data.size()) - at);
    // On a write, the model is updated first. On a read, the cache must return the model's current
    // bytes.
    if (random() % 2) {
      std::string bytes = Pattern(length, uint32_t(i));
      data.replace(size_t(at), size_t(length), bytes);
      ASSERT_EQ(f.Write(names[size_t(file)], at, bytes), 1);
    } else {
      ASSERT_EQ(f.Read(names[size_t(file)], at, length), data.substr(size_t(at), size_t(length))) << i;
    }
  }
  ASSERT_EQ(Cache_FlushAll(f.cache), 1);
  EXPECT_EQ(f.Stats().dirtyBlocks, 0);
  for (size_t file = 0; file < 3; file++) {
    EXPECT_EQ(ReadWholeFile(names[file]), model[file]) << file;
    EXPECT_EQ(Cache_GetWriteFailures(f.cache, names[file].c_str()), 0);
  }
}

// Ten blocks cannot hold about 59 blocks of file data, so blocks are evicted and written back
// throughout.
TEST_F(CacheFixture, RandomTrafficAtTheSmallestSizeReadsBackIdentically) { CheckRandomTraffic(*this, 10 * kBlock, 1); }

// 64 MiB holds every file at once, so nothing is evicted until the final flush.
TEST_F(CacheFixture, RandomTrafficInALargeCacheReadsBackIdentically) { CheckRandomTraffic(*this, 64 << 20, 1); }

TEST_F(CacheFixture, RandomTrafficWriteThroughReadsBackIdentically) { CheckRandomTraffic(*this, 10 * kBlock, 0); }

// Blocks with gaps between them, so that each dirty block is a run of its own.
TEST_F(CacheFixture, EvictionFreesTheOldestBlocksAndWritesDirtyOnesFirst) {
  // 30 blocks are written at even block indices 0, 2, …, 58. The 2 ms sleep gives each block a
  // distinct age for eviction.
  Cache_SetBufferSize(cache, 30 * kBlock);
  std::string name = dir / "pressure.bin";
  std::string onDisk(size_t(61 * kBlock), '\0');
  for (int i = 0; i < 31; i++) onDisk.replace(size_t(2 * i * kBlock), size_t(kBlock), Pattern(kBlock, uint32_t(i)));
  for (int i = 0; i < 30; i++) {
    ASSERT_EQ(Write(name, 2 * i * kBlock, Pattern(kBlock, uint32_t(i))), 1);
    Thread_Sleep(2);
  }
  EXPECT_EQ(Stats().freeCount, 0);
  // With no block free, the 31st write evicts the 20 oldest blocks, each written in its own run.
  // One freed block takes the new data, leaving 19 free and 11 dirty (10 old and 1 new). Disk then
  // holds blocks up to index 38, so the file is 39 blocks long.
  ASSERT_EQ(Write(name, 60 * kBlock, Pattern(kBlock, 30)), 1);
  CacheStats stats = Stats();
  EXPECT_EQ(stats.blocksWritten, 20);
  EXPECT_EQ(stats.flushRuns, 20);
  EXPECT_EQ(stats.freeCount, 19);
  EXPECT_EQ(stats.dirtyBlocks, 11);
  EXPECT_EQ(ReadWholeFile(name), onDisk.substr(0, size_t(39 * kBlock)));
  ASSERT_EQ(Cache_FlushFile(cache, name.c_str()), 1);
  EXPECT_EQ(ReadWholeFile(name), onDisk);
}

// "blocker" is a regular file, so blocker/data.bin can never be created. The write-back write
// still succeeds, because it only fills cache blocks.
TEST_F(CacheFixture, FailedWriteBackKeepsTheDataAndReportsTheRange) {
  Cache_SetBufferSize(cache, 163840);
  std::string blocker = dir / "blocker";
  WriteWholeFile(blocker, "a file where a folder should be");
  std::string name = blocker + "/data.bin";
  std::string data = Pattern(3 * kBlock, 14);
  ASSERT_EQ(Write(name, 0, data), 1);

  // The range touches only block 1, but the flush fails and returns 0.
  EXPECT_EQ(Cache_FlushRange(cache, name.c_str(), kBlock, kBlock + 1), 0);
  EXPECT_EQ(Cache_FlushFile(cache, name.c_str()), 0);
  // After the two failed flushes the three adjacent blocks show 3 write failures and a single
  // failed range of offset 0, length 3 × kBlock. Taking the range removes it, so a second take
  // returns 0. The data stays cached and dirty.
  EXPECT_EQ(Cache_GetWriteFailures(cache, name.c_str()), 3);
  EXPECT_EQ(Stats().failedRanges, 1);
  int64_t offset = -1, length = -1;
  ASSERT_EQ(Cache_TakeFailedRange(cache, name.c_str(), &offset, &length), 1);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(length, 3 * kBlock);
  EXPECT_EQ(Stats().failedRanges, 0);
  EXPECT_EQ(Cache_TakeFailedRange(cache, name.c_str(), &offset, &length), 0);
  EXPECT_EQ(Read(name, 0, 3 * kBlock), data);
  EXPECT_EQ(Stats().dirtyBlocks, 3);

  // One block wholly replaced, one patched in place.
  std::string whole = Pattern(kBlock, 15);
  std::string patch = Pattern(100, 16);
  ASSERT_EQ(Write(name, 0, whole), 1);
  ASSERT_EQ(Write(name, kBlock + 50, patch), 1);
  data.replace(0, size_t(kBlock), whole);
  data.replace(size_t(kBlock + 50), 100, patch);
  EXPECT_EQ(Read(name, 0, 3 * kBlock), data);
  // The reported range spans only the two blocks written after the earlier range was taken, not
  // block 2.
  EXPECT_EQ(Cache_FlushFile(cache, name.c_str()), 0);
  ASSERT_EQ(Cache_TakeFailedRange(cache, name.c_str(), &offset, &length), 1);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(length, 2 * kBlock);

  // Resizing is refused and the size is kept while dirty blocks cannot be written out.
  EXPECT_EQ(Cache_SetBufferSize(cache, 1 << 20), 0);
  EXPECT_EQ(Cache_GetBufferSize(cache), 163840);

  // With the file gone, the folder can be created, so the flush succeeds and resizing works again.
  // The failure count is not reset by success.
  fs::remove(blocker);
  ASSERT_EQ(Cache_FlushFile(cache, name.c_str()), 1);
  EXPECT_EQ(ReadWholeFile(name), data);
  EXPECT_EQ(Stats().dirtyBlocks, 0);
  EXPECT_EQ(Cache_SetBufferSize(cache, 1 << 20), 1);
  EXPECT_GE(Cache_GetWriteFailures(cache, name.c_str()), 3);
}

// Ten unwritable dirty blocks at even indices fill the whole cache. Freeing any block would need a
// write-back that fails, so the good file is written and read without taking a block.
TEST_F(CacheFixture, WithNothingFreeableRequestsBypassTheCache) {
  Cache_SetBufferSize(cache, 163840);
  std::string blocker = dir / "blocker";
  WriteWholeFile(blocker, "x");
  std::string stuck = blocker + "/stuck.bin";
  for (int i = 0; i < 10; i++) ASSERT_EQ(Write(stuck, i * 2 * kBlock, Pattern(kBlock, uint32_t(i))), 1);
  EXPECT_EQ(Stats().freeCount, 0);

  std::string good = dir / "good.bin";
  std::string data = Pattern(kBlock + 7, 20);
  ASSERT_EQ(Write(good, 0, data), 1);
  EXPECT_EQ(ReadWholeFile(good), data);
  EXPECT_EQ(Read(good, 5, kBlock), data.substr(5, size_t(kBlock)));
  EXPECT_EQ(Stats().blockCount, 10);
  EXPECT_EQ(Stats().freeCount, 0);
  EXPECT_EQ(Cache_GetWriteFailures(cache, stuck.c_str()), 10);

  Debug_ClearLastError();
  // Block 1 of the stuck file is not cached and no block can be freed, so this write fails with an
  // error. Cached block 2 still reads back.
  EXPECT_EQ(Write(stuck, kBlock, "more"), 0);
  EXPECT_NE(LastError(), "");
  EXPECT_EQ(Read(stuck, 2 * kBlock, 10), Pattern(kBlock, 1).substr(0, 10));

  EXPECT_EQ(Stats().failedRanges, 8);
  // Removing the file returns 0 with its data still unwritten. Its failure count and failed ranges
  // are cleared, and all ten blocks are freed.
  EXPECT_EQ(Cache_RemoveFile(cache, stuck.c_str()), 0);
  EXPECT_EQ(Cache_GetWriteFailures(cache, stuck.c_str()), 0);
  EXPECT_EQ(Stats().failedRanges, 0);
  EXPECT_EQ(Stats().freeCount, 10);
  EXPECT_EQ(Stats().dirtyBlocks, 0);
}

// A name with "..", one with an empty path component and one of STORAGE_NAME_SIZE characters are
// refused for writing and reading. No block is taken and nothing appears outside the temporary
// directory.
TEST_F(CacheFixture, UnsafeNamesAreRefusedBeforeAnyDataIsTaken) {
  Cache_SetBufferSize(cache, 163840);
  for (const std::string& name : {dir / "../escape.bin", dir / "a//b.bin", std::string(STORAGE_NAME_SIZE, 'n')}) {
    EXPECT_EQ(Write(name, 0, "data"), 0) << name;
    EXPECT_EQ(Read(name, 0, 1), "<failed>") << name;
  }
  EXPECT_EQ(Stats().freeCount, 10);
  EXPECT_EQ(Cache_FlushAll(cache), 1);
  EXPECT_FALSE(fs::exists(dir.path.parent_path() / "escape.bin"));
}

TEST_F(CacheFixture, DestroyWritesEverythingBack) {
  Cache_SetBufferSize(cache, 163840);
  std::string name = dir / "last.bin";
  ASSERT_EQ(Write(name, kBlock, Pattern(kBlock, 21)), 1);
  // Destroying the cache writes the dirty block and sets the pointer to null. Only the bytes from
  // kBlock onward are compared, since nothing was written to the first block.
  Cache_Destroy(&cache);
  EXPECT_EQ(cache, nullptr);
  EXPECT_EQ(ReadWholeFile(name).substr(size_t(kBlock)), Pattern(kBlock, 21));
  // A new cache gives TearDown an object to destroy.
  Cache_Create(&cache);
}

}  // namespace
