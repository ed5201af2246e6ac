/*
 * Hands out zero-filled, 16-byte-aligned blocks, each laid out as a BlockRecord, the caller's
 * bytes and a 4-byte back guard, with both guards computed from the block's address. One global
 * Allocator counts accounted bytes and blocks against the limit from Memory_Init, keeps their
 * peaks, and widens an address span that Memory_Free uses to reject pointers outside every block.
 * While tracking is on, new blocks are pushed onto a doubly linked list that Memory_List prints.
 * Freeing checks the links, the recorded size and both guards, then clears and releases the block,
 * aborting through the debug module on any mismatch. Memory_Free must get the size the block was
 * allocated with.
 */
#include "corelib/memory.h"

#include <cstdlib>
#include <cstring>

#include "corelib/debug.h"


namespace {

// Every block: a record (its last 4 bytes are the front guard), the caller's bytes, the back guard.
struct BlockRecord {
  int line;
  int flags;
  const char* module;
  int64_t size;
  unsigned char* block;
  BlockRecord* next;
  BlockRecord* previous;
  // Where pointers are 8 bytes, the fields take 48 bytes, and the padding brings the record to 64,
  // so frontGuard sits directly before the caller's bytes.
  unsigned char padding[12];
  unsigned char frontGuard[4];
};
// The caller's bytes start sizeof(BlockRecord) past a 16-aligned block, so they keep that
// alignment only while the size is a multiple of 16.
static_assert(sizeof(BlockRecord) % 16 == 0, "user data must stay 16-byte aligned");
constexpr int kGuardSize = 4;

struct Allocator {
  int64_t limit = MEMORY_MAXIMUM;
  int64_t bytes = 0, blocks = 0, peakBytes = 0, peakBlocks = 0;
  bool tracking = false;
  BlockRecord* tracked = nullptr;
  // The span only widens, even on free, so InRange is a coarse test over every address ever handed
  // out.
  uintptr_t lowest = UINTPTR_MAX, highest = 0;
};
Allocator allocator;

struct PrintLockGuard {
  PrintLockGuard() { Debug_Lock(); }
  ~PrintLockGuard() { Debug_Unlock(); }
};

// The amount counted against the limit, not the amount allocated: size plus 11, rounded down to a
// multiple of 4, so 1 gives 12, 5 gives 16 and 8 gives 16.
int64_t AccountedSize(int64_t size) { return (size + 11) & ~int64_t(3); }

// Byte i is the address shifted right by i bits, XORed with 0xCC, keeping the low 8 bits. Blocks
// at different addresses therefore get different guards.
void GuardWord(const void* block, unsigned char guard[4]) {
  uintptr_t address = uintptr_t(block);
  for (int i = 0; i < 4; i++) guard[i] = (unsigned char)(((address >> i) ^ 0xCC) & 0xFF);
}

// aligned_alloc takes a size that is a multiple of the alignment. With a 64-byte record, size 1
// gives 64 + 1 + 4 = 69, rounded up to 80.
int64_t AllocationSize(int64_t size) {
  int64_t total = int64_t(sizeof(BlockRecord)) + size + kGuardSize;
  return (total + 15) & ~int64_t(15);
}

[[noreturn]] void FatalAt(const char* module, int line, const char* format, int64_t a, int64_t b, int64_t c) {
  Debug_SetLocation(module, line);
  Debug_Abort(format, a, b, c);
}

bool InRange(const void* address) {
  uintptr_t value = uintptr_t(address);
  return value >= allocator.lowest && value <= allocator.highest;
}

// Pushes onto the front of the list, so Memory_List prints the newest block first.
void Link(BlockRecord* record) {
  record->next = allocator.tracked;
  record->previous = nullptr;
  if (allocator.tracked) allocator.tracked->previous = record;
  allocator.tracked = record;
}

// Each pointer is range-checked before it is followed. Those failures report the location "Unsafe"
// instead of the caller's.
void CheckAndUnlink(BlockRecord* record, int64_t size, const char* module, int line) {
  auto fail = [&](const char* format, const void* a, const void* b, const void* c) {
    Memory_List();
    Debug_SetLocation("Unsafe", 0);
    Debug_Abort(format, unsigned(uintptr_t(a)), unsigned(uintptr_t(b)), unsigned(uintptr_t(c)));
  };
  if (!InRange(record)) fail("Tracker invalid address <%.8X>\n", record, nullptr, nullptr);
  if (record->next && !InRange(record->next))
    fail("Tracker next invalid address <%.8X->%.8X>\n", record, record->next, nullptr);
  if (record->previous && !InRange(record->previous))
    fail("Tracker prev invalid address <%.8X->%.8X>\n", record, record->previous, nullptr);
  if (!InRange(record->block)) fail("Tracker pointer invalid address <%.8X->%.8X>\n", record, record->block, nullptr);
  bool nextLinks = !record->next || record->next->previous == record;
  // The head has no previous record, so it must be the list's start.
  bool previousLinks = record->previous ? record->previous->next == record : allocator.tracked == record;
  // Memory_Alloc stores the block's own start in block, and the record sits at that start.
  if (!nextLinks || !previousLinks || record->size != size || record->block != (unsigned char*)record) {
    Memory_List();
    Debug_SetLocation(module, line);
    if (!nextLinks)
      Debug_Abort("Tracker next invalid link <%.8X->%.8X->%.8X>\n", unsigned(uintptr_t(record)),
                  unsigned(uintptr_t(record->next)), unsigned(uintptr_t(record->next->previous)));
    if (!previousLinks)
      Debug_Abort("Tracker prev invalid link <%.8X->%.8X->%.8X>\n", unsigned(uintptr_t(record)),
                  unsigned(uintptr_t(record->previous)),
                  unsigned(uintptr_t(record->previous ? record->previous->next : nullptr)));
    Debug_Abort("Memory tracking mismatch (%d / %d) [%.8X / %.8X]\n", int(size), int(record->size),
                unsigned(uintptr_t(record)), unsigned(uintptr_t(record->block)));
  }
  // Runs only after every check has passed, so a failed check leaves the list as it was.
  if (record->next) record->next->previous = record->previous;
  if (record->previous)
    record->previous->next = record->next;
  else
    allocator.tracked = record->next;
}

void PrintBytes(const char* title, const unsigned char* bytes) {
  Debug_Print("%s %.2X %.2X %.2X %.2X %.2X %.2X %.2X %.2X\n", title, bytes[0], bytes[1], bytes[2], bytes[3],
              bytes[4], bytes[5], bytes[6], bytes[7]);
}

void CheckGuards(BlockRecord* record, unsigned char* user, int64_t size, const char* module, int line) {
  unsigned char guard[4];
  GuardWord(record, guard);
  int before = 0, after = 0;
  for (int i = 0; i < 4; i++) {
    before += record->frontGuard[i] != guard[i];
    after += user[size + i] != guard[i];
  }
  if (!before && !after) return;
  const char* format = "Memory corrupt (%d) <Addr:%.8X Before:%d After:%d Max:%d>\n";
  Debug_Print(format, int(size), unsigned(uintptr_t(user)), before, after, 4);
  // Prints the 4 padding bytes before the front guard and the guard itself. The back dump is the
  // last 4 caller bytes and the back guard.
  if (before) PrintBytes("Prior corruption:", record->frontGuard - 4);
  if (after) PrintBytes("After corruption:", user + size - 4);
  Memory_List();
  Debug_SetLocation(module, line);
  Debug_Abort(format, int(size), unsigned(uintptr_t(user)), before, after, 4);
}

}  // namespace

// Only blocks allocated after this call are linked or left out. Already allocated blocks stay as
// they are.
void Memory_SetTracking(int on) {
  PrintLockGuard guard;
  allocator.tracking = on != 0;
}

// Resets the counters and the limit but not the tracked list or the address span.
int Memory_Init(int64_t limit) {
  PrintLockGuard guard;
  allocator.bytes = allocator.blocks = allocator.peakBytes = allocator.peakBlocks = 0;
  allocator.limit = limit;
  if (Debug_GetFlags() & DEBUG_VERBOSE) {
    Debug_PrintBanner("Memory Init");
    if (limit == MEMORY_MAXIMUM)
      Debug_Print("Memory Initialized (Maximum)\n");
    else
      Debug_Print("Memory Initialized (limit %dk)\n", int(limit / 1024));
    Debug_PrintBanner(nullptr);
  }
  return 1;
}

void* Memory_Alloc(int64_t size, uint32_t flags, const char* module, int line) {
  PrintLockGuard guard;
  // The lock is held by guard while FatalAt runs.
  if (size < 1) FatalAt(module, line, "Invalid Memory Size (%I64d)\n", size, 0, 0);
  int64_t accounted = AccountedSize(size);
  if (allocator.bytes + accounted > allocator.limit)
    FatalAt(module, line, "Memory exceeds limit ((%I64d + %I64d) / %I64d)\n", allocator.bytes, accounted,
            allocator.limit);
  int64_t total = AllocationSize(size);
  auto* block = static_cast<unsigned char*>(std::aligned_alloc(16, size_t(total)));
  if (!block)
    FatalAt(module, line, (flags & MEMORY_LOCAL) ? "No Local Memory available (%I64d / %I64d)\n"
                                                 : "No Memory available (%I64d / %I64d)\n",
            size, accounted, 0);
  // Zeroing leaves next and previous null, which Memory_Free reads to tell untracked blocks apart.
  std::memset(block, 0, size_t(total));
  auto* record = reinterpret_cast<BlockRecord*>(block);
  *record = BlockRecord{line, int(flags), module, size, block, nullptr, nullptr, {}, {}};
  unsigned char* user = block + sizeof(BlockRecord);
  // Written after the record is assigned, because the assignment fills frontGuard with zeros.
  GuardWord(block, record->frontGuard);
  GuardWord(block, user + size);
  if (allocator.tracking) Link(record);
  if (uintptr_t(block) < allocator.lowest) allocator.lowest = uintptr_t(block);
  if (uintptr_t(block + total - 1) > allocator.highest) allocator.highest = uintptr_t(block + total - 1);
  allocator.blocks++;
  allocator.bytes += accounted;
  if (allocator.bytes > allocator.peakBytes) allocator.peakBytes = allocator.bytes;
  if (allocator.blocks > allocator.peakBlocks) allocator.peakBlocks = allocator.blocks;
  return user;
}

void* Memory_Free(void* address, int64_t size, uint32_t, const char* module, int line) {
  PrintLockGuard guard;
  if (size < 1) FatalAt(module, line, "Invalid Memory Size (%I64d)\n", size, 0, 0);
  int64_t accounted = AccountedSize(size);
  if (!address) FatalAt(module, line, "No Memory address to free (%I64d / %I64d)\n", size, accounted, 0);
  unsigned char* user = static_cast<unsigned char*>(address);
  auto* record = reinterpret_cast<BlockRecord*>(user - sizeof(BlockRecord));
  if (!InRange(record) || !InRange(user + size + kGuardSize - 1)) {
    Memory_List();
    Debug_SetLocation(module, line);
    Debug_Abort("Invalid memory address (%d) <From:%.8X To:%.8X>\n", int(size), unsigned(uintptr_t(user)),
                unsigned(uintptr_t(user + size)));
  }
  // A block with no links that is not the head was never linked, so it gets only the size check. A
  // lone tracked block is the head and is still checked and unlinked.
  if (allocator.tracking && (record->next || record->previous || allocator.tracked == record))
    CheckAndUnlink(record, size, module, line);
  else if (record->size != size)
    FatalAt(module, line, "Memory tracking mismatch (%I64d / %I64d)\n", size, record->size, 0);
  CheckGuards(record, user, size, module, line);
  // Clears the whole block before release, so the bytes no longer hold the record or the caller's
  // data.
  std::memset(record, 0, size_t(AllocationSize(size)));
  std::free(record);
  // The peaks are not lowered here. Memory_Remove reports them.
  allocator.blocks--;
  allocator.bytes -= accounted;
  return nullptr;
}

// Prints the caller's address for each block, the newest first. It prints nothing while no block
// was ever linked.
int Memory_List() {
  PrintLockGuard guard;
  for (BlockRecord* record = allocator.tracked; record; record = record->next)
    Debug_Print("Memory Tracking: 0x%.8X alloc'd from [Line %d/%s] [%I64d/0x%.8X]\n",
                unsigned(uintptr_t(record->block + sizeof(BlockRecord))), record->line, record->module,
                record->size, unsigned(record->flags));
  return 1;
}

// Reports blocks still counted but frees none of them. It returns 1 either way.
int Memory_Remove() {
  PrintLockGuard guard;
  if (Debug_GetFlags() & DEBUG_VERBOSE) {
    Debug_PrintBanner("Memory Remove");
    Debug_Print("Maximum Memory in use (%I64d / %I64dk)\n", allocator.peakBlocks, allocator.peakBytes / 1024);
  }
  if (allocator.bytes > 0) {
    if (allocator.bytes >= 1024)
      Debug_Print("Not all memory was free'd (%I64d / %I64dk)\n", allocator.blocks, allocator.bytes / 1024);
    else
      Debug_Print("Not all memory was free'd (%I64d / %I64db)\n", allocator.blocks, allocator.bytes);
    Memory_List();
  }
  return 1;
}

int64_t Memory_GetBytesInUse() {
  PrintLockGuard guard;
  return allocator.bytes;
}

int64_t Memory_GetBlocksInUse() {
  PrintLockGuard guard;
  return allocator.blocks;
}
