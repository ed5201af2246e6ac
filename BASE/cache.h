// Disk cache between the file lists and Storage: fixed-size blocks of one buffer, write-back
// of dirty blocks in ordered runs, read-ahead on misses.
#pragma once
#include <cstdint>

struct Cache;
struct Storage;

constexpr int32_t CACHE_DEFAULT_BLOCK_SIZE = 16384;
constexpr int32_t CACHE_MIN_BLOCK_SIZE = 1024;
constexpr int32_t CACHE_MAX_BLOCK_SIZE = 4 << 20;
constexpr int CACHE_MIN_BLOCKS = 10;
constexpr int64_t CACHE_MAX_BUFFER_SIZE = int64_t(1) << 30;
constexpr int CACHE_DEFAULT_FREE_COUNT = 20;

struct CacheStats {
  int64_t hits, misses, diskReads, blocksWritten, flushRuns, freedWithoutHit, dirtyBlocks;
  int64_t highestHits;
  int32_t blockCount, freeCount;
  int32_t writeFailures;  // blocks whose write-back failed, all files
  int32_t failedRanges;   // failed byte ranges not yet taken, all files
};

// All return 1 on success and 0 on failure (logged) unless noted; each holds the cache mutex for
// its whole duration (lock order: cache, then Storage).
int Cache_Create(Cache** cache);
// Writes everything back first; data that still cannot be written is reported and dropped.
int Cache_Destroy(Cache** cache);
// The Storage that does the disk I/O; set once, before any read or write.
int Cache_SetStorage(Cache* cache, Storage* storage);

// Configuration changes write every dirty block back and rebuild the blocks. A change is refused
// (0, nothing changed) while a dirty block cannot be written. Values outside what the cache
// supports are clamped with a log line: block size to CACHE_MIN..MAX_BLOCK_SIZE, buffer size to
// at most CACHE_MAX_BUFFER_SIZE and, unless 0, at least CACHE_MIN_BLOCKS blocks; free count to 1.
int Cache_SetBlockSize(Cache* cache, int32_t bytes);
// 0 disables the cache: reads and writes go straight to Storage.
int Cache_SetBufferSize(Cache* cache, int64_t bytes);
int64_t Cache_GetBufferSize(Cache* cache);
int Cache_SetFreeCount(Cache* cache, int count);
int Cache_SetWriteBack(Cache* cache, int writeBack);
int Cache_SetCleanAgeFactor(Cache* cache, double factor);
int Cache_SetReadMultiplier(Cache* cache, int multiplier);
// Releases every block after writing dirty ones back; file entries and their failure records stay.
int Cache_Reset(Cache* cache);

// A read past the file's known size fails. A write in write-back mode succeeds once the data is
// in the cache; its write-back failures surface through the failure operations below.
int Cache_Read(Cache* cache, const char* name, int64_t offset, void* buffer, int64_t length);
int Cache_Write(Cache* cache, const char* name, int64_t offset, const void* buffer, int64_t length);
// Disabled cache: nothing. Else records the file's size and piece length (0: not set).
int Cache_SetFile(Cache* cache, const char* name, int64_t size, int32_t pieceLength);

// 0 when a block in the range could not be written: its data stays cached and dirty, and is
// tried again at the next flush or eviction.
int Cache_FlushFile(Cache* cache, const char* name);
// Flushes the runs of the blocks that overlap [start, end).
int Cache_FlushRange(Cache* cache, const char* name, int64_t start, int64_t end);
int Cache_FlushAll(Cache* cache);
// Frees the file's blocks (writing dirty ones back) and drops its entry with its failure records.
// 0 when dirty data could not be written and was dropped.
int Cache_RemoveFile(Cache* cache, const char* name);

// Efficiency: used bytes over block capacity in percent (100 with no blocks); bytes: capacity.
int Cache_GetFileUsage(Cache* cache, const char* name, double* percent, int64_t* bytes);
// Blocks of the file whose write-back failed, since the entry was made (a count, not 1/0).
int Cache_GetWriteFailures(Cache* cache, const char* name);
// Hands out, and forgets, one byte range of the file whose write-back failed; 0 when none is
// left. Pieces overlapping it must not be counted as present.
int Cache_TakeFailedRange(Cache* cache, const char* name, int64_t* offset, int64_t* length);
int Cache_PrintFileStats(Cache* cache, const char* name);
int Cache_GetStats(Cache* cache, CacheStats* stats);
