#include "corelib/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "tests/clock.h"

static const char THIS_MODULE[] = "tests/thread";

namespace {

struct MutexFixture : testing::Test {
  Mutex* mutex = nullptr;
  void SetUp() override { Mutex_Create(&mutex); }
  void TearDown() override { Mutex_Destroy(&mutex); }
};

TEST_F(MutexFixture, ZeroTimeoutOnAHeldMutexFailsAtOnce) {
  ASSERT_EQ(MUTEX_LOCK(mutex), 1);
  double start = Time_PreciseSeconds();
  EXPECT_EQ(Mutex_Lock(mutex, 0, THIS_MODULE, __LINE__), 0);
  EXPECT_EQ(Mutex_Lock(mutex, 50, THIS_MODULE, __LINE__), 0);
  EXPECT_GE(Time_PreciseSeconds() - start, 0.045);
  EXPECT_EQ(MUTEX_UNLOCK(mutex), 1);
  EXPECT_EQ(Mutex_Lock(mutex, 0, THIS_MODULE, __LINE__), 1);
  EXPECT_EQ(MUTEX_UNLOCK(mutex), 1);
}

TEST_F(MutexFixture, UnbalancedReleaseIsRefusedAndExclusionHolds) {
  EXPECT_EQ(MUTEX_UNLOCK(mutex), 0);
  ASSERT_EQ(MUTEX_LOCK(mutex), 1);
  EXPECT_EQ(Mutex_Lock(mutex, 0, THIS_MODULE, __LINE__), 0);
  EXPECT_EQ(MUTEX_UNLOCK(mutex), 1);
}

struct Counter {
  Mutex* mutex;
  int64_t value;
  int rounds;
};

void CountUnderLock(void* argument) {
  auto* counter = static_cast<Counter*>(argument);
  for (int i = 0; i < counter->rounds; i++) {
    MUTEX_LOCK(counter->mutex);
    counter->value++;
    MUTEX_UNLOCK(counter->mutex);
  }
}

TEST_F(MutexFixture, TwoThreadsNeverLoseAnIncrement) {
  Counter counter{mutex, 0, 100000};
  Thread *a = nullptr, *b = nullptr;
  ASSERT_EQ(Thread_Start(&a, &counter, CountUnderLock), 1);
  ASSERT_EQ(Thread_Start(&b, &counter, CountUnderLock), 1);
  EXPECT_EQ(Thread_Wait(a, THREAD_WAIT_FOREVER), 1);
  EXPECT_EQ(Thread_Wait(b, THREAD_WAIT_FOREVER), 1);
  Thread_Close(&a);
  Thread_Close(&b);
  EXPECT_EQ(counter.value, 200000);
  EXPECT_EQ(Mutex_Lock(mutex, 0, THIS_MODULE, __LINE__), 1);
  EXPECT_EQ(MUTEX_UNLOCK(mutex), 1);
}

TEST(Event, WaitTellsWhetherItWasSignalled) {
  Event* event = nullptr;
  Event_Create(&event);
  int signalled = -1;
  EXPECT_EQ(Event_Wait(event, &signalled, 0, THIS_MODULE, __LINE__), 1);
  EXPECT_EQ(signalled, 0);
  Event_Set(event, 1);
  EXPECT_EQ(Event_Wait(event, &signalled, 0, THIS_MODULE, __LINE__), 1);
  EXPECT_EQ(signalled, 1);
  EXPECT_EQ(Event_Wait(event, &signalled, -1, THIS_MODULE, __LINE__), 1);
  EXPECT_EQ(signalled, 1);
  Event_Set(event, 0);
  EXPECT_EQ(Event_Wait(event, &signalled, 20, THIS_MODULE, __LINE__), 1);
  EXPECT_EQ(signalled, 0);
  Event_Destroy(&event);
  EXPECT_EQ(event, nullptr);
}

void SetAfterDelay(void* argument) {
  Thread_Sleep(30);
  Event_Set(static_cast<Event*>(argument), 1);
}

TEST(Event, SetFromAnotherThreadWakesAnInfiniteWait) {
  Event* event = nullptr;
  Event_Create(&event);
  Thread* thread = nullptr;
  Thread_Start(&thread, event, SetAfterDelay);
  int signalled = 0;
  EXPECT_EQ(Event_Wait(event, &signalled, -1, THIS_MODULE, __LINE__), 1);
  EXPECT_EQ(signalled, 1);
  EXPECT_EQ(Thread_Wait(thread, 5000), 1);
  Thread_Close(&thread);
  Event_Destroy(&event);
}

void WaitForEvent(void* argument) {
  int signalled = 0;
  Event_Wait(static_cast<Event*>(argument), &signalled, -1, THIS_MODULE, __LINE__);
}

TEST(Thread, WaitGivesUpAtItsDeadlineAndSucceedsOnceEnded) {
  Event* release = nullptr;
  Event_Create(&release);
  Thread* thread = nullptr;
  ASSERT_EQ(Thread_Start(&thread, release, WaitForEvent), 1);
  double start = Time_PreciseSeconds();
  EXPECT_EQ(Thread_Wait(thread, 200), 0);
  EXPECT_GE(Time_PreciseSeconds() - start, 0.19);
  Event_Set(release, 1);
  EXPECT_EQ(Thread_Wait(thread, 5000), 1);
  Thread_Close(&thread);
  EXPECT_EQ(thread, nullptr);
  EXPECT_EQ(Thread_Wait(nullptr, 10), 1);
  Event_Destroy(&release);
}

TEST(Clock, ShortSleepsLastTheirOwnLength) {
  double start = Time_PreciseSeconds();
  Thread_Sleep(20);
  double slept = Time_PreciseSeconds() - start;
  EXPECT_GE(slept, 0.019);
  EXPECT_LT(slept, 0.2);
  EXPECT_LE(Time_Seconds(), Time_PreciseSeconds() + 0.001);
}

TEST(Clock, BothClocksFollowTheTestOffsetAndStillRun) {
  for (double reading : {0.0, 2.5, -3.0}) {
    ClockReading clock(reading);
    double seconds = Time_Seconds(), precise = Time_PreciseSeconds();
    EXPECT_NEAR(seconds, reading, 0.05) << reading;
    EXPECT_NEAR(precise, reading, 0.05) << reading;
    Thread_Sleep(20);
    EXPECT_GE(Time_PreciseSeconds() - precise, 0.019) << reading;
  }
  double steady = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(Time_PreciseSeconds(), steady, 0.05);
}

}  // namespace
