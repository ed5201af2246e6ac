#include "corelib/pool.h"

#include <cstdint>

#include "corelib/debug.h"
#include "corelib/memory.h"

static const char THIS_MODULE[] = "corelib/pool";
DEBUG_CLASS(Pool_Class, "corelib/pool");

namespace {

constexpr int kBuckets = 256;
constexpr int kAlignment = 16;

struct PoolRecord {
  unsigned char* member;
  PoolRecord* link;
};

struct PoolBlock {
  PoolBlock* next;
  int64_t size;
  int64_t fill;  // arena mode: bytes handed out
  int64_t memberCount;
};
static_assert(sizeof(PoolBlock) % kAlignment == 0);

int64_t RoundUp(int64_t value, int64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

}  // namespace

struct Pool {
  const char* classHandle;
  int arena;
  const char* creatorModule;
  int creatorLine;
  int memberSize;
  int roundedSize;
  int membersPerBlock;
  int inUse;
  int peak;
  PoolRecord* used[kBuckets];
  PoolRecord* freeList;
  PoolBlock* blocks;
};

namespace {

void FreeBlocks(Pool* pool) {
  while (pool->blocks) {
    PoolBlock* block = pool->blocks;
    pool->blocks = block->next;
    Memory_Free(block, block->size, 1, THIS_MODULE, __LINE__);
  }
  for (auto& bucket : pool->used) bucket = nullptr;
  pool->freeList = nullptr;
  pool->inUse = 0;
}

PoolBlock* AddBlock(Pool* pool, int64_t size) {
  auto* block = static_cast<PoolBlock*>(Memory_Alloc(size, 1, THIS_MODULE, __LINE__));
  block->size = size;
  block->next = pool->blocks;
  pool->blocks = block;
  return block;
}

int64_t MemberOffset(const Pool* pool) {
  return RoundUp(int64_t(sizeof(PoolBlock)) + int64_t(pool->membersPerBlock) * int64_t(sizeof(PoolRecord)),
                 kAlignment);
}

// Threads the records of one member block into the free list.
void ThreadBlock(Pool* pool, PoolBlock* block) {
  auto* records = reinterpret_cast<PoolRecord*>(block + 1);
  unsigned char* members = reinterpret_cast<unsigned char*>(block) + MemberOffset(pool);
  for (int64_t i = block->memberCount - 1; i >= 0; i--) {
    records[i].member = members + i * pool->roundedSize;
    records[i].link = pool->freeList;
    pool->freeList = &records[i];
  }
}

void AddMemberBlock(Pool* pool) {
  int64_t size = MemberOffset(pool) + int64_t(pool->roundedSize) * pool->membersPerBlock;
  PoolBlock* block = AddBlock(pool, size);
  block->memberCount = pool->membersPerBlock;
  CHECK_ASSERT(MemberOffset(pool) + block->memberCount * pool->roundedSize == block->size,
               "Pool corrupted (%d != %d) [%.8X %.8X]\n", int(block->size),
               int(MemberOffset(pool) + block->memberCount * pool->roundedSize), unsigned(uintptr_t(block)),
               unsigned(uintptr_t(pool)));
  ThreadBlock(pool, block);
}

void* ArenaAlloc(Pool* pool, int size) {
  int64_t wanted = RoundUp(size, kAlignment);
  PoolBlock* block = pool->blocks;
  if (!block || block->fill + wanted > block->size - int64_t(sizeof(PoolBlock))) {
    block = AddBlock(pool, int64_t(sizeof(PoolBlock)) + wanted + int64_t(pool->membersPerBlock) * 8);
  }
  unsigned char* member = reinterpret_cast<unsigned char*>(block + 1) + block->fill;
  block->fill += wanted;
  return member;
}

PoolRecord** Bucket(Pool* pool, const void* member) { return &pool->used[(uintptr_t(member) >> 3) & (kBuckets - 1)]; }

void CheckMemberSize(Pool* pool, int size, const char* module, int line) {
  if (size == pool->memberSize) return;
  Debug_SetLocation(module, line);
  Debug_Abort("Invalid pool member size (%d != %d) from (%s/%d)\n", size, pool->memberSize, module, line);
}

}  // namespace

int Pool_Create(Pool** pool, const char* module, int line) {
  CHECK_POINTER(pool);
  Pool* made = static_cast<Pool*>(MEMORY_ALLOC(sizeof(Pool)));
  made->classHandle = Pool_Class;
  made->creatorModule = module;
  made->creatorLine = line;
  made->membersPerBlock = 10;
  *pool = made;
  return 1;
}

int Pool_Destroy(Pool** pool) {
  CHECK_POINTER(pool);
  if (!*pool) return 1;
  CHECK_OBJECT(*pool, Pool_Class);
  Pool* p = *pool;
  if (p->inUse > 0 && !p->arena)
    Debug_Print("Not all pool memory was freed (%d) for (%s/%d)\n", p->inUse, p->creatorModule, p->creatorLine);
  FreeBlocks(p);
  *pool = static_cast<Pool*>(MEMORY_FREE(p, sizeof(Pool)));
  return 1;
}

int Pool_SetMemberSize(Pool* pool, int size) {
  CHECK_OBJECT(pool, Pool_Class);
  CHECK_ASSERT(size > 0, "Invalid pool member size (%d)\n", size);
  int rounded = int(RoundUp(size, kAlignment));
  if (rounded != pool->roundedSize) FreeBlocks(pool);
  pool->memberSize = size;
  pool->roundedSize = rounded;
  return 1;
}

int Pool_SetBlockCount(Pool* pool, int count) {
  CHECK_OBJECT(pool, Pool_Class);
  CHECK_ASSERT(count > 0, "Invalid pool block count (%d)\n", count);
  pool->membersPerBlock = count;
  return 1;
}

int Pool_SetArena(Pool* pool, int arena) {
  CHECK_OBJECT(pool, Pool_Class);
  pool->arena = arena ? 1 : 0;
  return 1;
}

void* Pool_Alloc(Pool* pool, int size, const char* module, int line) {
  CHECK_OBJECT(pool, Pool_Class);
  void* member;
  if (pool->arena) {
    CHECK_ASSERT(size > 0, "Invalid pool member size (%d != %d) from (%s/%d)\n", size, 0, module, line);
    member = ArenaAlloc(pool, size);
  } else {
    CheckMemberSize(pool, size, module, line);
    if (!pool->freeList) AddMemberBlock(pool);
    PoolRecord* record = pool->freeList;
    pool->freeList = record->link;
    PoolRecord** bucket = Bucket(pool, record->member);
    record->link = *bucket;
    *bucket = record;
    member = record->member;
  }
  if (++pool->inUse > pool->peak) pool->peak = pool->inUse;
  return member;
}

int Pool_Free(Pool* pool, void** member, int size, const char* module, int line) {
  CHECK_OBJECT(pool, Pool_Class);
  CHECK_POINTER(member);
  if (!*member) return 1;
  if (!pool->arena) {
    CheckMemberSize(pool, size, module, line);
    PoolRecord** link = Bucket(pool, *member);
    while (*link && (*link)->member != *member) link = &(*link)->link;
    if (!*link) {
      PoolRecord* freed = pool->freeList;
      while (freed && freed->member != *member) freed = freed->link;
      Debug_SetLocation(module, line);
      Debug_Abort("Unable to find member to free [%.8X] [%.8X]\n", unsigned(uintptr_t(*member)),
                  unsigned(uintptr_t(freed)));
    }
    PoolRecord* record = *link;
    *link = record->link;
    record->link = pool->freeList;
    pool->freeList = record;
  }
  pool->inUse--;
  *member = nullptr;
  return 1;
}

int Pool_Reset(Pool* pool) {
  CHECK_OBJECT(pool, Pool_Class);
  if (pool->arena) {
    FreeBlocks(pool);
    return 1;
  }
  for (auto& bucket : pool->used) bucket = nullptr;
  pool->freeList = nullptr;
  for (PoolBlock* block = pool->blocks; block; block = block->next) ThreadBlock(pool, block);
  pool->inUse = 0;
  return 1;
}

int Pool_GetCount(Pool* pool) {
  CHECK_OBJECT(pool, Pool_Class);
  return pool->inUse;
}

int Pool_GetPeak(Pool* pool) {
  CHECK_OBJECT(pool, Pool_Class);
  return pool->peak;
}
