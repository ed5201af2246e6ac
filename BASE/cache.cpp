/*
 * Puts a block cache in front of Storage. One buffer is cut into fixed-size blocks; each block is
 * either on a LIFO free list or held by a file entry's offset-ordered map, and blocks never
 * overlap. Reads take cached blocks, load gaps from Storage with read-ahead, and read Storage
 * directly when no block can be freed. Writes drop or patch overlapping blocks and copy the data
 * in, marking blocks dirty in write-back mode. Dirty blocks are written in runs of adjacent blocks
 * at flush or eviction, and failures become per-entry byte ranges. Each public call holds the
 * cache mutex, and every configuration change flushes everything and rebuilds the blocks.
 */
#include "BASE/cache.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <string>

#include "BASE/storage.h"
#include "BASE/tracked.h"
#include "corelib/crc.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "BASE/cache";
// Cache_Class is stored as classHandle by Cache_Create and passed to CHECK_OBJECT by each public
// function.
DEBUG_CLASS(Cache_Class, "BASE/cache");

namespace {

// Capacity of each entry's failed-range table; a full table widens its last range instead of
// growing.
constexpr int kFailedRanges = 8;
constexpr int kMaxReadMultiplier = 64;

using Name = std::basic_string<char, std::char_traits<char>, TrackedAllocator<char>>;

// Kept once per cache and once per entry, and Count moves both together; dirtyBlocks is a current
// count, the rest only grow (highestHits is raised in Release). BuildBlocks resets only the
// cache's copy.
struct CacheCounters {
  int64_t hits, misses, diskReads, blocksWritten, flushRuns, freedWithoutHit, dirtyBlocks, highestHits;
};

struct FailedRange {
  int64_t offset, length;
};

}  // namespace

struct CacheEntry;

// Lives in cache->blocks; data points at its slice of the buffer. Bytes [offset, offset + used)
// are valid, with used at most blockSize; nextFree matters only on the free list.
struct CacheBlock {
  int dirty;
  int failed;  // its write-back failed; it stays dirty until a later write-back succeeds
  double lastAccess;
  // Set to 1 by a write fill and raised by each read; a block released with 0 counts as
  // freedWithoutHit.
  int64_t hits;
  int64_t offset;
  uint8_t* data;
  int32_t used;
  CacheEntry* entry;  // null while free
  CacheBlock* nextFree;
};

using BlockIndex =
    std::map<int64_t, CacheBlock*, std::less<int64_t>, TrackedAllocator<std::pair<const int64_t, CacheBlock*>>>;

// One per file name, in a list in creation order with lastEntry as its tail; key is the name's
// CRC, checked before the full name compare.
struct CacheEntry {
  Name name;
  uint32_t key;
  int64_t size;  // -1 when unknown
  // When nonzero, reads on a miss load at least this many bytes ahead.
  int32_t pieceLength;
  BlockIndex blocks;  // by offset; blocks never overlap
  double lastTouch;
  CacheCounters counters;
  int32_t writeFailures;
  // The first failedCount slots are valid; Cache_TakeFailedRange hands them out from the front.
  FailedRange failed[kFailedRanges];
  int failedCount;
  CacheEntry* next;
};

namespace {
// An eviction candidate; age -1 marks an empty slot, so any real block with age 0 or more replaces
// it.
struct Victim {
  double age;
  CacheBlock* block;
};
}  // namespace

struct Cache {
  const char* classHandle;
  Mutex* mutex;
  Storage* storage;
  // 0 sends writes to Storage at once, and newly filled blocks then stay clean.
  int writeBack;
  // Multiplies the age of clean blocks during eviction; at 10, a clean block idle 3 s (age 30)
  // goes before a dirty one idle 20 s.
  double cleanAgeFactor;
  int readMultiplier;
  int32_t blockSize;
  int64_t bufferSize;
  // How many blocks one eviction round tries to free; also the slot count of victims.
  int freeCount;
  uint8_t* buffer;
  CacheBlock* blocks;
  int32_t blockCount;
  CacheBlock* freeList;
  int32_t freeListCount;
  Victim* victims;
  CacheEntry* entries;
  CacheEntry* lastEntry;
  CacheCounters counters;
  int32_t writeFailures;
  int32_t failedRanges;  // of all entries, not yet taken
};

namespace {

struct CacheLock {
  Mutex* mutex;
  explicit CacheLock(Cache* cache) : mutex(cache->mutex) { MUTEX_LOCK(mutex); }
  ~CacheLock() { MUTEX_UNLOCK(mutex); }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
};

// Adds delta to the same counter in both places, e.g. Count(cache, entry, &CacheCounters::misses,
// 1).
void Count(Cache* cache, CacheEntry* entry, int64_t CacheCounters::*counter, int64_t delta) {
  cache->counters.*counter += delta;
  entry->counters.*counter += delta;
}

int64_t EndOf(const CacheBlock* block) { return block->offset + block->used; }

// Rejects negative values and an end past INT64_MAX, e.g. offset INT64_MAX - 1 with length 2.
bool RangeIsValid(const char* name, int64_t offset, int64_t length) {
  if (offset >= 0 && length >= 0 && offset <= INT64_MAX - length) return true;
  Debug_PrintError("Invalid cache range (%s) (%I64d:%I64d)\n", name, offset, length);
  return false;
}

// ---- file entries

CacheEntry* FindEntry(Cache* cache, const char* name) {
  // A linear scan; a hit refreshes lastTouch, which PrintFileStats reports.
  if (!cache->entries) return nullptr;
  uint32_t key = Crc_ComputeName(name, 1);
  for (CacheEntry* entry = cache->entries; entry; entry = entry->next) {
    if (entry->key != key || Text_Compare(entry->name.c_str(), name) != 0) continue;
    entry->lastTouch = Time_Seconds();
    return entry;
  }
  return nullptr;
}

CacheEntry* FindOrMakeEntry(Cache* cache, const char* name) {
  if (CacheEntry* entry = FindEntry(cache, name)) return entry;
  char mapped[STORAGE_NAME_SIZE];
  // No entry is made for a name that Storage_MapName refuses.
  if (!Storage_MapName(cache->storage, name, mapped, sizeof mapped)) return nullptr;
  CacheEntry* entry = MEMORY_NEW(CacheEntry);
  entry->name = name;
  entry->key = Crc_ComputeName(name, 1);
  // -1 when Storage cannot tell; SizeCovers asks again on a later read.
  if (!Storage_GetSize(cache->storage, name, &entry->size)) entry->size = -1;
  entry->lastTouch = Time_Seconds();
  if (cache->lastEntry)
    cache->lastEntry->next = entry;
  else
    cache->entries = entry;
  cache->lastEntry = entry;
  return entry;
}

// The entry must be in the list; the tail pointer moves back when the tail is removed.
void UnlinkEntry(Cache* cache, CacheEntry* entry) {
  CacheEntry* previous = nullptr;
  for (CacheEntry* e = cache->entries; e != entry; e = e->next) previous = e;
  (previous ? previous->next : cache->entries) = entry->next;
  if (cache->lastEntry == entry) cache->lastEntry = previous;
}

// Makes range cover both spans and any gap between them: [100,150) with [300,350) gives [100,350).
void Widen(FailedRange& range, int64_t offset, int64_t end) {
  int64_t merged = std::max(end, range.offset + range.length);
  range.offset = std::min(offset, range.offset);
  range.length = merged - range.offset;
}

// Keeps the failed ranges few: neighbours merge, and a full table widens its last range.
void RecordFailedRange(Cache* cache, CacheEntry* entry, int64_t offset, int64_t length) {
  // Touching ranges count as neighbours too: [100,150) then [150,200) becomes [100,200). Only the
  // first matching slot widens, so slots that come to overlap later are not merged, and
  // cache->failedRanges grows only when a new slot is used.
  int64_t end = offset + length;
  for (int i = 0; i < entry->failedCount; i++) {
    FailedRange& range = entry->failed[i];
    if (offset <= range.offset + range.length && end >= range.offset) return Widen(range, offset, end);
  }
  if (entry->failedCount == kFailedRanges) return Widen(entry->failed[kFailedRanges - 1], offset, end);
  entry->failed[entry->failedCount++] = FailedRange{offset, length};
  cache->failedRanges++;
}

// ---- block lookup

CacheBlock* BlockAt(CacheEntry* entry, int64_t offset) {
  // upper_bound finds the first block starting after offset, so only the block before it can cover
  // offset. With blocks at 0 (used 100) and 200, offset 150 finds block 0, which ends at 100, so
  // the result is null.
  auto it = entry->blocks.upper_bound(offset);
  if (it == entry->blocks.begin()) return nullptr;
  CacheBlock* block = std::prev(it)->second;
  return offset < EndOf(block) ? block : nullptr;
}

// Bounds a new block so it never runs into the next one; INT64_MAX when none follows.
int64_t NextBlockStart(CacheEntry* entry, int64_t offset) {
  auto it = entry->blocks.upper_bound(offset);
  return it == entry->blocks.end() ? INT64_MAX : it->first;
}

// Yields the block covering offset, else the first block starting after it.
BlockIndex::iterator FirstOverlap(CacheEntry* entry, int64_t offset) {
  auto it = entry->blocks.upper_bound(offset);
  if (it != entry->blocks.begin() && EndOf(std::prev(it)->second) > offset) --it;
  return it;
}

// ---- write-back

void MarkFailed(Cache* cache, CacheEntry* entry, CacheBlock* block) {
  // A block is counted once until it is written successfully or refilled, which clears failed.
  if (block->failed) return;
  block->failed = 1;
  entry->writeFailures++;
  cache->writeFailures++;
  RecordFailedRange(cache, entry, block->offset, block->used);
}

bool WriteBlock(Cache* cache, CacheEntry* entry, CacheBlock* block) {
  if (Storage_Write(cache->storage, entry->name.c_str(), block->offset, block->data, block->used)) {
    // Only dirty blocks reach here, so dirtyBlocks drops by exactly one.
    block->dirty = 0;
    block->failed = 0;
    Count(cache, entry, &CacheCounters::dirtyBlocks, -1);
    Count(cache, entry, &CacheCounters::blocksWritten, 1);
    return true;
  }
  MarkFailed(cache, entry, block);
  Debug_PrintError("******** IO Failure, write not successfully performed [%I64d:%d] (%d) (%s)\n", block->offset,
                   block->used, entry->writeFailures, entry->name.c_str());
  return false;
}

// Walks back while the previous block is dirty and ends exactly where this one starts. Dirty
// blocks at 0..16384 and 16384..32768 give a run starting at 0.
BlockIndex::iterator RunStart(CacheEntry* entry, BlockIndex::iterator it) {
  while (it != entry->blocks.begin()) {
    auto previous = std::prev(it);
    if (!previous->second->dirty || EndOf(previous->second) != it->first) break;
    it = previous;
  }
  return it;
}

// Writes the dirty blocks that follow each other without a gap, from it on. After a failure the
// rest of the run stays dirty and counts as failed too. Returns the first block past the run.
BlockIndex::iterator WriteRun(Cache* cache, CacheEntry* entry, BlockIndex::iterator it) {
  // The run is written in offset order. After the first failure, later blocks are not tried, so
  // data is never written beyond a hole. flushRuns counts each call even if nothing was written.
  int64_t expected = it->first;
  bool writing = true;
  for (; it != entry->blocks.end() && it->second->dirty && it->first == expected; ++it) {
    if (writing)
      writing = WriteBlock(cache, entry, it->second);
    else
      MarkFailed(cache, entry, it->second);
    expected = EndOf(it->second);
  }
  Count(cache, entry, &CacheCounters::flushRuns, 1);
  return it;
}

// The block must be in its entry's map. Neighbours in the same run are written too; the result
// tells only whether this block is now clean.
bool WriteRunAround(Cache* cache, CacheBlock* block) {
  if (!block->dirty) return true;
  CacheEntry* entry = block->entry;
  WriteRun(cache, entry, RunStart(entry, entry->blocks.find(block->offset)));
  return !block->dirty;
}

// 1 when no block overlapping [start, end) is left dirty.
bool FlushBlocks(Cache* cache, CacheEntry* entry, int64_t start, int64_t end) {
  // A run may start before start or end after end, so blocks outside the range can be written too.
  // The second pass checks only the range itself.
  for (auto it = FirstOverlap(entry, start); it != entry->blocks.end() && it->first < end;)
    it = it->second->dirty ? WriteRun(cache, entry, RunStart(entry, it)) : std::next(it);
  for (auto it = FirstOverlap(entry, start); it != entry->blocks.end() && it->first < end; ++it)
    if (it->second->dirty) return false;
  return true;
}

bool FlushAll(Cache* cache) {
  bool flushed = true;
  for (CacheEntry* entry = cache->entries; entry; entry = entry->next)
    flushed = FlushBlocks(cache, entry, 0, INT64_MAX) && flushed;
  return flushed;
}

// ---- free list

void PushFree(Cache* cache, CacheBlock* block) {
  // Does not touch entry->blocks; the caller must already have erased the block, or never placed
  // it.
  block->entry = nullptr;
  block->used = 0;
  block->hits = 0;
  block->dirty = 0;
  block->failed = 0;
  block->nextFree = cache->freeList;
  cache->freeList = block;
  cache->freeListCount++;
}

// Takes the block out of its file without writing it; dirty data in it is discarded.
void Release(Cache* cache, CacheBlock* block) {
  CacheEntry* entry = block->entry;
  // Erased by offset, which is unique because blocks never overlap.
  entry->blocks.erase(block->offset);
  if (block->dirty) Count(cache, entry, &CacheCounters::dirtyBlocks, -1);
  if (!block->hits) Count(cache, entry, &CacheCounters::freedWithoutHit, 1);
  entry->counters.highestHits = std::max(entry->counters.highestHits, block->hits);
  cache->counters.highestHits = std::max(cache->counters.highestHits, block->hits);
  PushFree(cache, block);
}

bool FreeBlock(Cache* cache, CacheBlock* block) {
  // A block whose run could not be written stays cached and dirty.
  if (!WriteRunAround(cache, block)) return false;
  Release(cache, block);
  return true;
}

// Frees up to free-count blocks of greatest age; clean blocks look older by the clean-age factor.
// Blocks whose write-back failed are left to the flushes.
void EvictRound(Cache* cache) {
  // Keeps the freeCount oldest blocks seen. youngest indexes the slot with the smallest age, and a
  // new block replaces it only if older. After each replacement the scan finds the new smallest
  // slot.
  for (int i = 0; i < cache->freeCount; i++) cache->victims[i] = Victim{-1.0, nullptr};
  double now = Time_Seconds();
  int youngest = 0;
  for (int32_t i = 0; i < cache->blockCount; i++) {
    CacheBlock* block = &cache->blocks[i];
    // Free blocks and blocks with a failed write are never picked, so an unwritable block is not
    // retried on every miss.
    if (!block->entry || block->failed) continue;
    double age = now - block->lastAccess;
    if (!block->dirty) age *= cache->cleanAgeFactor;
    if (age <= cache->victims[youngest].age) continue;
    cache->victims[youngest] = Victim{age, block};
    for (int j = 0; j < cache->freeCount; j++)
      if (cache->victims[j].age < cache->victims[youngest].age) youngest = j;
  }
  for (int i = 0; i < cache->freeCount; i++)
    if (cache->victims[i].block) FreeBlock(cache, cache->victims[i].block);
}

// Last resort after a round that freed nothing: any clean block.
void FreeAnyClean(Cache* cache) {
  Debug_Print("*** Failed into random free\n");
  // Frees one block, the first clean one in array order. Failed blocks are dirty and are skipped
  // here as well.
  for (int32_t i = 0; i < cache->blockCount; i++) {
    CacheBlock* block = &cache->blocks[i];
    if (block->entry && !block->dirty) {
      Release(cache, block);
      return;
    }
  }
}

// Null when nothing can be freed: the caller then goes to Storage directly.
CacheBlock* TakeFreeBlock(Cache* cache) {
  // Eviction runs only when the free list is empty, and the fallback only if eviction freed
  // nothing.
  if (!cache->freeList) EvictRound(cache);
  if (!cache->freeList) FreeAnyClean(cache);
  CacheBlock* block = cache->freeList;
  if (!block) return nullptr;
  cache->freeList = block->nextFree;
  cache->freeListCount--;
  block->nextFree = nullptr;
  return block;
}

// The caller keeps used at or below blockSize and ensures no block starts at offset, since emplace
// would not replace one.
void PlaceBlock(CacheEntry* entry, CacheBlock* block, int64_t offset, int64_t used, int dirty, double now) {
  block->entry = entry;
  block->offset = offset;
  block->used = int32_t(used);
  block->dirty = dirty;
  block->failed = 0;
  block->lastAccess = now;
  entry->blocks.emplace(offset, block);
}

// ---- configuration

// Drops every block and the buffer; dirty data still in it is lost.
int DropBlocks(Cache* cache) {
  // Returns how many dirty blocks are lost. Entries and their failure records stay.
  int dropped = 0;
  for (CacheEntry* entry = cache->entries; entry; entry = entry->next) {
    for (auto& [offset, block] : entry->blocks) dropped += block->dirty;
    entry->blocks.clear();
    entry->counters.dirtyBlocks = 0;
  }
  // Sizes come from the current blockCount, blockSize and freeCount, so the settings must change
  // only after this call, as Rebuild does.
  if (cache->buffer) MEMORY_FREE(cache->buffer, int64_t(cache->blockCount) * cache->blockSize);
  if (cache->blocks) MEMORY_FREE(cache->blocks, int64_t(cache->blockCount) * int64_t(sizeof(CacheBlock)));
  if (cache->victims) MEMORY_FREE(cache->victims, int64_t(cache->freeCount) * int64_t(sizeof(Victim)));
  cache->buffer = nullptr;
  cache->blocks = nullptr;
  cache->victims = nullptr;
  cache->blockCount = 0;
  cache->freeList = nullptr;
  cache->freeListCount = 0;
  return dropped;
}

void BuildBlocks(Cache* cache) {
  // Any remainder is left unused: 1 MiB at 16384-byte blocks gives 64 blocks.
  cache->blockCount = int32_t(cache->bufferSize / cache->blockSize);
  cache->victims = static_cast<Victim*>(MEMORY_ALLOC(int64_t(cache->freeCount) * int64_t(sizeof(Victim))));
  if (cache->blockCount) {
    cache->buffer = static_cast<uint8_t*>(MEMORY_ALLOC(int64_t(cache->blockCount) * cache->blockSize));
    cache->blocks = static_cast<CacheBlock*>(MEMORY_ALLOC(int64_t(cache->blockCount) * int64_t(sizeof(CacheBlock))));
  }
  // Pushed in reverse so that blocks[0] ends up at the head of the free list.
  for (int32_t i = cache->blockCount - 1; i >= 0; i--) {
    cache->blocks[i].data = cache->buffer + int64_t(i) * cache->blockSize;
    PushFree(cache, &cache->blocks[i]);
  }
  // Failure totals and failed-range counts survive the reset of the other cache counters.
  int32_t failures = cache->writeFailures;
  cache->counters = CacheCounters{};
  cache->writeFailures = failures;
}

// Rebuilds the blocks with new settings once every dirty block is on disk.
int Rebuild(Cache* cache, int32_t blockSize, int64_t bufferSize, int freeCount) {
  // Flushing first keeps a change from losing data; on failure the blocks and settings are left as
  // they were.
  if (!FlushAll(cache)) {
    Debug_PrintError("Cache change refused: %I64d blocks could not be written\n", cache->counters.dirtyBlocks);
    return 0;
  }
  DropBlocks(cache);
  cache->blockSize = blockSize;
  cache->bufferSize = bufferSize;
  cache->freeCount = freeCount;
  BuildBlocks(cache);
  return 1;
}

int64_t ClampBufferSize(int64_t bytes, int32_t blockSize) {
  int64_t minimum = int64_t(CACHE_MIN_BLOCKS) * blockSize;
  // 0 or less disables the cache. Otherwise the floor is CACHE_MIN_BLOCKS blocks, e.g. 100000
  // bytes at 16384-byte blocks becomes 163840.
  int64_t clamped = bytes <= 0 ? 0 : std::clamp(bytes, minimum, CACHE_MAX_BUFFER_SIZE);
  if (clamped != bytes) Debug_PrintError("Cache size %I64d out of range, using %I64d\n", bytes, clamped);
  return clamped;
}

// ---- reads and writes

// Data of [offset, offset + length) into the entry's blocks; blocks whose old data could not be
// written are patched in place. Without a free block the bytes go to Storage directly.
int FillBlocks(Cache* cache, CacheEntry* entry, int64_t offset, const uint8_t* data, int64_t length) {
  double now = Time_Seconds();
  // Each pass fills from one block or one gap. 40000 bytes at offset 0 with no blocks uses pieces
  // of 16384, 16384 and 7232.
  for (int64_t done = 0; done < length;) {
    int64_t at = offset + done;
    int64_t take;
    // A kept block survived FreeOverlap because its write-back failed. Without write-back Storage
    // already has the data, so a clean block stays clean.
    if (CacheBlock* kept = BlockAt(entry, at)) {
      take = std::min(length - done, EndOf(kept) - at);
      std::memcpy(kept->data + (at - kept->offset), data + done, size_t(take));
      kept->lastAccess = now;
      kept->failed = 0;  // new data: a later failure is reported afresh
      if (cache->writeBack && !kept->dirty) {
        kept->dirty = 1;
        Count(cache, entry, &CacheCounters::dirtyBlocks, 1);
      }
    } else {
      // Taken before NextBlockStart is computed, because eviction may remove blocks of this entry.
      CacheBlock* block = TakeFreeBlock(cache);
      take = std::min({length - done, int64_t(cache->blockSize), NextBlockStart(entry, at) - at});
      if (!block) {
        // Without write-back, Cache_Write already stored these bytes.
        if (cache->writeBack && !Storage_Write(cache->storage, entry->name.c_str(), at, data + done, take)) return 0;
      } else {
        PlaceBlock(entry, block, at, take, cache->writeBack, now);
        block->hits = 1;
        std::memcpy(block->data, data + done, size_t(take));
        Count(cache, entry, &CacheCounters::misses, 1);
        if (block->dirty) Count(cache, entry, &CacheCounters::dirtyBlocks, 1);
      }
    }
    done += take;
  }
  return 1;
}

// Frees the blocks that overlap the range. Blocks wholly inside it are superseded and dropped
// unwritten; one whose write-back fails stays and is patched by the write.
void FreeOverlap(Cache* cache, CacheEntry* entry, int64_t offset, int64_t end) {
  // The iterator moves on before the block is released, because Release erases its map node.
  for (auto it = FirstOverlap(entry, offset); it != entry->blocks.end() && it->first < end;) {
    CacheBlock* block = (it++)->second;
    // A block only partly inside the range still holds unsuperseded bytes, so it is written back
    // before it goes.
    if (block->offset >= offset && EndOf(block) <= end)
      Release(cache, block);
    else
      FreeBlock(cache, block);
  }
}

// The entry's size covers end, asking Storage again when it does not.
bool SizeCovers(Cache* cache, CacheEntry* entry, int64_t end) {
  // Storage is asked only when the known size falls short. The size never shrinks, and it includes
  // the last cached block, which may hold written data not yet on disk.
  if (entry->size < end) {
    int64_t size = 0;
    if (Storage_GetSize(cache->storage, entry->name.c_str(), &size)) entry->size = std::max(entry->size, size);
    if (!entry->blocks.empty()) entry->size = std::max(entry->size, EndOf(entry->blocks.rbegin()->second));
  }
  if (entry->size < 0) {
    Debug_PrintError("Unable to retrieve size on read [%s]\n", entry->name.c_str());
    return false;
  }
  if (entry->size < end) {
    Debug_PrintError("Read past the end of [%s] (%I64d > %I64d)\n", entry->name.c_str(), end, entry->size);
    return false;
  }
  return true;
}

// Without a piece length, small requests read multiplier times their length and large ones the
// rest of the file. With size 1,000,000, offset 0 and multiplier 4, a request of 1000 gives 4000,
// rounded up to 16384; a request of 300000 exceeds 250000 and gives 1,000,000. The result is never
// below length, so it covers the whole request.
int64_t ReadAhead(Cache* cache, CacheEntry* entry, int64_t offset, int64_t length) {
  int64_t available = entry->size - offset;
  int64_t ahead = available;
  if (entry->pieceLength)
    ahead = std::max(length, int64_t(entry->pieceLength));
  else if (length <= available / cache->readMultiplier)
    ahead = length * cache->readMultiplier;
  ahead = std::min(ahead, available);
  if (ahead % cache->blockSize && ahead <= INT64_MAX - cache->blockSize)
    ahead += cache->blockSize - ahead % cache->blockSize;
  return std::min(ahead, available);
}

// A block for the gap at offset, read from disk; null when no block is free or the read failed.
CacheBlock* LoadBlock(Cache* cache, CacheEntry* entry, int64_t offset, int64_t ahead, bool* failed) {
  CacheBlock* block = TakeFreeBlock(cache);
  if (!block) return nullptr;
  // At least 1, because ahead stays at or above the bytes still requested.
  int64_t used = std::min({int64_t(cache->blockSize), ahead, NextBlockStart(entry, offset) - offset});
  if (!Storage_Read(cache->storage, entry->name.c_str(), offset, block->data, used)) {
    // The block was never placed, so it goes straight back to the free list.
    PushFree(cache, block);
    *failed = true;
    return nullptr;
  }
  PlaceBlock(entry, block, offset, used, 0, Time_Seconds());
  Count(cache, entry, &CacheCounters::misses, 1);
  Count(cache, entry, &CacheCounters::diskReads, 1);
  return block;
}

int ReadBlocks(Cache* cache, CacheEntry* entry, int64_t offset, uint8_t* out, int64_t length) {
  int64_t ahead = ReadAhead(cache, entry, offset, length);
  // ahead falls with each piece so that read-ahead spans the whole request, not each block.
  for (int64_t done = 0; done < length;) {
    int64_t at = offset + done;
    CacheBlock* block = BlockAt(entry, at);
    bool failed = false;
    if (block) {
      Count(cache, entry, &CacheCounters::hits, 1);
    } else if (!(block = LoadBlock(cache, entry, at, ahead, &failed))) {
      // A failed disk read ends the call; bytes already copied to out stay there.
      if (failed) return 0;
      // No block could be freed, so the gap up to the next cached block is read directly.
      int64_t take = std::min(length - done, NextBlockStart(entry, at) - at);
      if (!Storage_Read(cache->storage, entry->name.c_str(), at, out + done, take)) return 0;
      done += take;
      ahead -= take;
      continue;
    }
    int64_t take = std::min(length - done, EndOf(block) - at);
    std::memcpy(out + done, block->data + (at - block->offset), size_t(take));
    block->hits++;
    block->lastAccess = Time_Seconds();
    done += take;
    ahead -= take;
  }
  return 1;
}

// Counts whole blocks, not the bytes they use.
int64_t CapacityOf(Cache* cache, CacheEntry* entry) { return int64_t(entry->blocks.size()) * cache->blockSize; }

double EfficiencyOf(Cache* cache, CacheEntry* entry) {
  if (entry->blocks.empty()) return 100.0;
  int64_t used = 0;
  for (auto& [offset, block] : entry->blocks) used += block->used;
  // Two blocks of 16384 using 16384 and 8192 bytes give 75%.
  return double(used) * 100.0 / double(CapacityOf(cache, entry));
}

}  // namespace

int Cache_Create(Cache** cache) {
  CHECK_POINTER(cache);
  // Storage must be set with Cache_SetStorage before Cache_Read or Cache_Write, both of which
  // check it.
  auto* made = static_cast<Cache*>(MEMORY_ALLOC(sizeof(Cache)));
  made->classHandle = Cache_Class;
  Mutex_Create(&made->mutex);
  made->writeBack = 1;
  made->cleanAgeFactor = 10.0;
  made->readMultiplier = 4;
  made->blockSize = CACHE_DEFAULT_BLOCK_SIZE;
  made->freeCount = CACHE_DEFAULT_FREE_COUNT;
  BuildBlocks(made);
  *cache = made;
  return 1;
}

int Cache_Destroy(Cache** cache) {
  CHECK_POINTER(cache);
  if (!*cache) return 1;
  Cache* c = *cache;
  CHECK_OBJECT(c, Cache_Class);
  {
    CacheLock lock(c);
    // Without a Storage nothing can be written, so all dirty data is dropped.
    if (c->storage) FlushAll(c);
    if (int dropped = DropBlocks(c)) Debug_PrintError("Cache dropped %d blocks that could not be written\n", dropped);
    while (CacheEntry* entry = c->entries) {
      c->entries = entry->next;
      MEMORY_DELETE(entry);
    }
  }
  Mutex_Destroy(&c->mutex);
  *cache = static_cast<Cache*>(MEMORY_FREE(c, sizeof(Cache)));
  return 1;
}

int Cache_SetStorage(Cache* cache, Storage* storage) {
  CHECK_OBJECT(cache, Cache_Class);
  CHECK_POINTER(storage);
  CacheLock lock(cache);
  CHECK_ASSERT(!cache->storage, "Storage handle already set\n");
  cache->storage = storage;
  return 1;
}

int Cache_SetBlockSize(Cache* cache, int32_t bytes) {
  CHECK_OBJECT(cache, Cache_Class);
  CacheLock lock(cache);
  int32_t clamped = std::clamp(bytes, CACHE_MIN_BLOCK_SIZE, CACHE_MAX_BLOCK_SIZE);
  if (clamped != bytes) Debug_PrintError("Cache block size %d out of range, using %d\n", bytes, clamped);
  if (clamped == cache->blockSize) return 1;
  // The buffer size is clamped again because its floor scales with the block size: 4 MiB blocks
  // need at least 40 MiB.
  return Rebuild(cache, clamped, ClampBufferSize(cache->bufferSize, clamped), cache->freeCount);
}

int Cache_SetBufferSize(Cache* cache, int64_t bytes) {
  CHECK_OBJECT(cache, Cache_Class);
  CacheLock lock(cache);
  int64_t clamped = ClampBufferSize(bytes, cache->blockSize);
  if (clamped == cache->bufferSize) return 1;
  return Rebuild(cache, cache->blockSize, clamped, cache->freeCount);
}

int64_t Cache_GetBufferSize(Cache* cache) {
  CHECK_OBJECT(cache, Cache_Class);
  CacheLock lock(cache);
  return cache->bufferSize;
}

int Cache_SetFreeCount(Cache* cache, int count) {
  CHECK_OBJECT(cache, Cache_Class);
  CacheLock lock(cache);
  if (count < 1) {
    Debug_PrintError("An invalid free count size was specified (%d), using 1\n", count);
    count = 1;
  }
  if (count == cache->freeCount) return 1;
  // A rebuild is needed because the victims array is sized by freeCount.
  return Rebuild(cache, cache->blockSize, cache->bufferSize, count);
}

int Cache_SetWriteBack(Cache* cache, int writeBack) {
  CHECK_OBJECT(cache, Cache_Class);
  CacheLock lock(cache);
  // Existing dirty blocks stay dirty until a flush or eviction writes them.
  cache->writeBack = writeBack ? 1 : 0;
  return 1;
}

int Cache_SetCleanAgeFactor(Cache* cache, double factor) {
  CHECK_OBJECT(cache, Cache_Class);
  CacheLock lock(cache);
  // A factor of 0 or less falls back to 1, which treats clean and dirty blocks alike.
  cache->cleanAgeFactor = factor > 0 ? factor : 1.0;
  return 1;
}

int Cache_SetReadMultiplier(Cache* cache, int multiplier) {
  CHECK_OBJECT(cache, Cache_Class);
  CacheLock lock(cache);
  cache->readMultiplier = std::clamp(multiplier, 1, kMaxReadMultiplier);
  return 1;
}

int Cache_Reset(Cache* cache) {
  CHECK_OBJECT(cache, Cache_Class);
  CacheLock lock(cache);
  return Rebuild(cache, cache->blockSize, cache->bufferSize, cache->freeCount);
}

int Cache_Read(Cache* cache, const char* name, int64_t offset, void* buffer, int64_t length) {
  CHECK_OBJECT(cache, Cache_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(buffer);
  CHECK_POINTER(cache->storage);
  CacheLock lock(cache);
  if (!RangeIsValid(name, offset, length)) return 0;
  // A disabled cache makes no entry and skips the size check.
  if (!cache->blockCount) return Storage_Read(cache->storage, name, offset, buffer, length);
  // The entry is made before the zero-length check, so even an empty read registers the file.
  CacheEntry* entry = FindOrMakeEntry(cache, name);
  if (!entry) return 0;
  if (!length) return 1;
  if (!SizeCovers(cache, entry, offset + length)) return 0;
  return ReadBlocks(cache, entry, offset, static_cast<uint8_t*>(buffer), length);
}

int Cache_Write(Cache* cache, const char* name, int64_t offset, const void* buffer, int64_t length) {
  CHECK_OBJECT(cache, Cache_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(buffer);
  CHECK_POINTER(cache->storage);
  CacheLock lock(cache);
  if (!RangeIsValid(name, offset, length)) return 0;
  if (!cache->blockCount) return Storage_Write(cache->storage, name, offset, buffer, length);
  CacheEntry* entry = FindOrMakeEntry(cache, name);
  if (!entry) return 0;
  // Old cached data is removed first so that it cannot shadow the new bytes.
  FreeOverlap(cache, entry, offset, offset + length);
  // In write-through mode a failed Storage write fails the call, with the overlapping blocks
  // already gone.
  if (!cache->writeBack && !Storage_Write(cache->storage, name, offset, buffer, length)) return 0;
  if (!FillBlocks(cache, entry, offset, static_cast<const uint8_t*>(buffer), length)) return 0;
  // A size of -1 stays unknown; SizeCovers learns it later.
  if (entry->size >= 0) entry->size = std::max(entry->size, offset + length);
  return 1;
}

int Cache_SetFile(Cache* cache, const char* name, int64_t size, int32_t pieceLength) {
  CHECK_OBJECT(cache, Cache_Class);
  CHECK_POINTER(name);
  CacheLock lock(cache);
  if (!cache->blockCount) return 1;
  CacheEntry* entry = FindOrMakeEntry(cache, name);
  if (!entry) return 0;
  // A negative size keeps the size already known.
  if (size >= 0) entry->size = size;
  entry->pieceLength = std::max(pieceLength, 0);
  return 1;
}

int Cache_FlushFile(Cache* cache, const char* name) { return Cache_FlushRange(cache, name, 0, INT64_MAX); }

int Cache_FlushRange(Cache* cache, const char* name, int64_t start, int64_t end) {
  CHECK_OBJECT(cache, Cache_Class);
  CHECK_POINTER(name);
  CacheLock lock(cache);
  CacheEntry* entry = FindEntry(cache, name);
  // An unknown file has nothing dirty, so it counts as flushed.
  return !entry || FlushBlocks(cache, entry, start, end) ? 1 : 0;
}

int Cache_FlushAll(Cache* cache) {
  CHECK_OBJECT(cache, Cache_Class);
  CacheLock lock(cache);
  return FlushAll(cache) ? 1 : 0;
}

int Cache_RemoveFile(Cache* cache, const char* name) {
  CHECK_OBJECT(cache, Cache_Class);
  CHECK_POINTER(name);
  CacheLock lock(cache);
  CacheEntry* entry = FindEntry(cache, name);
  if (!entry) return 1;
  bool flushed = FlushBlocks(cache, entry, 0, INT64_MAX);
  if (!flushed)
    Debug_PrintError("Cache dropped %I64d blocks of [%s] that could not be written\n", entry->counters.dirtyBlocks,
                     name);
  while (!entry->blocks.empty()) Release(cache, entry->blocks.begin()->second);
  // The global count must drop by the ranges never taken before the entry goes.
  cache->failedRanges -= entry->failedCount;
  UnlinkEntry(cache, entry);
  MEMORY_DELETE(entry);
  return flushed ? 1 : 0;
}

int Cache_GetFileUsage(Cache* cache, const char* name, double* percent, int64_t* bytes) {
  CHECK_OBJECT(cache, Cache_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(percent);
  CHECK_POINTER(bytes);
  CacheLock lock(cache);
  CacheEntry* entry = FindEntry(cache, name);
  *percent = entry ? EfficiencyOf(cache, entry) : 100.0;
  *bytes = entry ? CapacityOf(cache, entry) : 0;
  return 1;
}

int Cache_GetWriteFailures(Cache* cache, const char* name) {
  CHECK_OBJECT(cache, Cache_Class);
  CHECK_POINTER(name);
  CacheLock lock(cache);
  CacheEntry* entry = FindEntry(cache, name);
  return entry ? entry->writeFailures : 0;
}

int Cache_TakeFailedRange(Cache* cache, const char* name, int64_t* offset, int64_t* length) {
  CHECK_OBJECT(cache, Cache_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(offset);
  CHECK_POINTER(length);
  CacheLock lock(cache);
  *offset = *length = 0;
  CacheEntry* entry = FindEntry(cache, name);
  if (!entry || !entry->failedCount) return 0;
  *offset = entry->failed[0].offset;
  *length = entry->failed[0].length;
  entry->failedCount--;
  cache->failedRanges--;
  // Shifts the remaining ranges down so the next call returns the next oldest.
  std::memmove(entry->failed, entry->failed + 1, sizeof(FailedRange) * size_t(entry->failedCount));
  return 1;
}

int Cache_PrintFileStats(Cache* cache, const char* name) {
  CHECK_OBJECT(cache, Cache_Class);
  CHECK_POINTER(name);
  CacheLock lock(cache);
  CacheEntry* entry = FindEntry(cache, name);
  if (!entry) return 0;
  const CacheCounters& c = entry->counters;
  // The average printed is lookups per disk transfer, i.e. hits plus misses over reads plus
  // writes.
  int64_t lookups = c.hits + c.misses;
  int64_t transfers = c.blocksWritten + c.diskReads;
  if (lookups > 0 && transfers > 0)
    Debug_Print(
        "Cache ran at %.2f%% efficiency with a %.2f%% hit rate (%I64d hits, %I64d misses, %d avg), "
        "last touch %d seconds ago\n",
        EfficiencyOf(cache, entry), double(c.hits) * 100.0 / double(lookups), c.hits, c.misses,
        int(lookups / transfers), int(Time_Seconds() - entry->lastTouch));
  if (c.flushRuns > 0)
    Debug_Print(
        "Cache write averaged combining %.1f pieces, highest single hit was %I64d "
        "(%I64d writes, %I64d reads)\n",
        double(c.blocksWritten) / double(c.flushRuns), c.highestHits, c.blocksWritten, c.diskReads);
  int64_t bytes = CapacityOf(cache, entry);
  // Utilization is this file's block capacity over the whole buffer size.
  if (bytes > 0)
    Debug_Print("Cache utilization was %.1f%%, or %.1f megs (block size of %dk)\n",
                double(bytes) * 100.0 / double(cache->bufferSize), double(bytes) / 1048576.0,
                entry->pieceLength / 1024);
  return 1;
}

int Cache_GetStats(Cache* cache, CacheStats* stats) {
  CHECK_OBJECT(cache, Cache_Class);
  CHECK_POINTER(stats);
  CacheLock lock(cache);
  const CacheCounters& c = cache->counters;
  *stats = CacheStats{
      c.hits,        c.misses,      c.diskReads,       c.blocksWritten,      c.flushRuns,         c.freedWithoutHit,
      c.dirtyBlocks, c.highestHits, cache->blockCount, cache->freeListCount, cache->writeFailures,
      cache->failedRanges};
  return 1;
}
