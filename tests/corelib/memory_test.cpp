/*
 * Checks the tracked allocator and its pools. MEMORY_ALLOC blocks count in Memory_GetBytesInUse
 * with guard and rounding overhead, come back 16-byte aligned and zero-filled, and bad sizes,
 * guard overruns and leaks are reported. Fatal cases run as death tests, so tracking and logging
 * settings made inside them end with the child. Pool tests get a fresh pool from the fixture and
 * check member reuse, arena allocation and double frees.
 */
#include "corelib/memory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "corelib/debug.h"
#include "corelib/pool.h"
#include "tests/testutil.h"

static const char THIS_MODULE[] = "tests/memory";

namespace {

TEST(Memory, AccountsGuardsAndRounding) {
  struct Case {
    int64_t size;
    int64_t accounted;
  } cases[] = {{1, 12}, {4, 12}, {5, 16}, {8, 16}, {100, 108}};
  for (const Case& c : cases) {
    int64_t before = Memory_GetBytesInUse();
    void* block = MEMORY_ALLOC(c.size);
    EXPECT_EQ(Memory_GetBytesInUse() - before, c.accounted) << c.size;
    EXPECT_EQ(uintptr_t(block) % 16, 0u);
    MEMORY_FREE(block, c.size);
    EXPECT_EQ(Memory_GetBytesInUse(), before);
  }
}

TEST(Memory, BlocksAreZeroFilled) {
  auto* bytes = static_cast<unsigned char*>(MEMORY_ALLOC(64));
  for (int i = 0; i < 64; i++) ASSERT_EQ(bytes[i], 0);
  std::memset(bytes, 0xAB, 64);
  MEMORY_FREE(bytes, 64);
  // Reallocating after filling with 0xAB must again read zero, so zeroing happens on each
  // allocation, not only for fresh memory.
  bytes = static_cast<unsigned char*>(MEMORY_ALLOC(64));
  for (int i = 0; i < 64; i++) ASSERT_EQ(bytes[i], 0);
  MEMORY_FREE(bytes, 64);
}

TEST(MemoryDeathTest, WrongSizeAtReleaseIsFatal) {
  EXPECT_EXIT(
      {
        Memory_SetTracking(1);
        void* block = MEMORY_ALLOC(10);
        MEMORY_FREE(block, 11);
      },
      testing::ExitedWithCode(1), "Memory tracking mismatch");
}

TEST(MemoryDeathTest, OverrunIsReportedAtRelease) {
  EXPECT_EXIT(
      {
        Debug_Configure(nullptr, DEBUG_CONSOLE);
        auto* bytes = static_cast<unsigned char*>(MEMORY_ALLOC(10));
        bytes[10] = 1;  // inside the allocation's guard, so the sanitizer stays quiet
        MEMORY_FREE(bytes, 10);
      },
      testing::ExitedWithCode(1), "Memory corrupt \\(10\\).*Before:0 After:1");
}

TEST(MemoryDeathTest, InvalidSizeIsFatal) {
  EXPECT_EXIT(MEMORY_ALLOC(0), testing::ExitedWithCode(1), "Invalid Memory Size \\(0\\)");
}

// The block stays live while the log goes to a file, so Memory_Remove writes the leak report
// there; logging is turned off before the block is freed.
TEST(Memory, LeakReportNamesTheAllocatingLine) {
  TempDir dir;
  std::string log = dir / "debug.log";
  Memory_SetTracking(1);
  Memory_Init(MEMORY_MAXIMUM);
  void* leaked = MEMORY_ALLOC(100);
  Debug_Configure(log.c_str(), DEBUG_FILE);
  Memory_Remove();
  Debug_Configure(nullptr, 0);
  MEMORY_FREE(leaked, 100);
  std::string text = ReadWholeFile(log);
  // One block of 100 bytes accounts as 108, the same rounding as the first test.
  EXPECT_NE(text.find("Not all memory was free'd (1 / 108b)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("alloc'd from [Line "), std::string::npos);
  EXPECT_NE(text.find("/tests/memory] [100/0x00000001]"), std::string::npos) << text;
}

struct PoolFixture : testing::Test {
  Pool* pool = nullptr;
  void SetUp() override { Pool_Create(&pool, THIS_MODULE, __LINE__); }
  void TearDown() override { Pool_Destroy(&pool); }
};

TEST_F(PoolFixture, MembersComeFromOneBlockAndAreReused) {
  Pool_SetMemberSize(pool, 24);
  Pool_SetBlockCount(pool, 4);
  void* members[4];
  for (auto& m : members) m = Pool_Alloc(pool, 24, THIS_MODULE, __LINE__);
  // Members asked for as 24 bytes sit 32 bytes apart inside the block.
  for (int i = 1; i < 4; i++) EXPECT_EQ((char*)members[i] - (char*)members[i - 1], 32);
  EXPECT_EQ(Pool_GetCount(pool), 4);
  void* second = members[1];
  // Pool_Free takes the pointer's address and sets it to null; the next allocation hands back the
  // freed slot, and the peak stays 4.
  Pool_Free(pool, &members[1], 24, THIS_MODULE, __LINE__);
  EXPECT_EQ(members[1], nullptr);
  EXPECT_EQ(Pool_Alloc(pool, 24, THIS_MODULE, __LINE__), second);
  EXPECT_EQ(Pool_GetPeak(pool), 4);
  Pool_Reset(pool);
  EXPECT_EQ(Pool_GetCount(pool), 0);
}

TEST_F(PoolFixture, ArenaHandsOutAlignedDisjointSpace) {
  // In arena mode each call asks for a different size; the memsets check that each region is
  // writable without overlapping its neighbours, and Pool_Reset gives memory back, so bytes in use
  // drop.
  Pool_SetArena(pool, 1);
  Pool_SetBlockCount(pool, 2);
  char* a = static_cast<char*>(Pool_Alloc(pool, 5, THIS_MODULE, __LINE__));
  char* b = static_cast<char*>(Pool_Alloc(pool, 1000, THIS_MODULE, __LINE__));
  char* c = static_cast<char*>(Pool_Alloc(pool, 3, THIS_MODULE, __LINE__));
  std::memset(a, 1, 5);
  std::memset(b, 2, 1000);
  std::memset(c, 3, 3);
  EXPECT_EQ(a[4], 1);
  EXPECT_EQ(b[999], 2);
  for (char* p : {a, b, c}) EXPECT_EQ(uintptr_t(p) % 16, 0u);
  int64_t before = Memory_GetBytesInUse();
  Pool_Reset(pool);
  EXPECT_LT(Memory_GetBytesInUse(), before);
}

TEST_F(PoolFixture, DoubleFreeIsFatal) {
  Pool_SetMemberSize(pool, 24);
  // Pool_Free nulls member, so the second free goes through a copy of the same address, which the
  // pool no longer holds.
  EXPECT_EXIT(
      {
        void* member = Pool_Alloc(pool, 24, THIS_MODULE, __LINE__);
        void* copy = member;
        Pool_Free(pool, &member, 24, THIS_MODULE, __LINE__);
        Pool_Free(pool, &copy, 24, THIS_MODULE, __LINE__);
      },
      testing::ExitedWithCode(1), "Unable to find member to free");
}

}  // namespace
