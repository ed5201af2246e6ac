/*
 * Builds a lock, a manual-reset event and threads on std::mutex and std::condition_variable, and
 * reads the monotonic clock. A Mutex is a count of one guarded by its own std::mutex: Mutex_Lock
 * waits on released until available is 1 and takes it, and Mutex_Unlock gives it back and wakes
 * one waiter. The module and line of the last lock are kept for stall and unbalanced-release
 * reports. An Event stays set until Event_Set clears it, so every waiter passes. A Thread shares a
 * ThreadState with its running body, which marks it ended; Thread_Wait and Thread_Close read that
 * flag.
 */
#include "corelib/thread.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/os_clock.h"

static const char THIS_MODULE[] = "corelib/thread";
DEBUG_CLASS(Mutex_Class, "corelib/mutex");
DEBUG_CLASS(Event_Class, "corelib/event");
DEBUG_CLASS(Thread_Class, "corelib/thread");

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStallInterval = std::chrono::seconds(10);

// Deadlines use steady_clock, so changes to the wall clock neither shorten nor stretch a timed
// wait.
Clock::time_point DeadlineAfter(int timeoutMs) { return Clock::now() + std::chrono::milliseconds(timeoutMs); }

}  // namespace

struct Mutex {
  const char* classHandle = Mutex_Class;
  std::mutex guard;
  std::condition_variable released;
  // 1 when free and 0 when held; waiters counts the callers inside Mutex_Lock, so Mutex_Unlock
  // notifies only when one is there.
  int available = 1;
  int waiters = 0;
  // Where the lock was last taken; used only in reports.
  const char* lastModule = "Unknown";
  int lastLine = 0;
};

struct Event {
  const char* classHandle = Event_Class;
  std::mutex guard;
  std::condition_variable changed;
  bool set = false;
};

struct ThreadState {
  std::mutex guard;
  std::condition_variable finished;
  bool ended = false;
};

struct Thread {
  const char* classHandle = Thread_Class;
  std::shared_ptr<ThreadState> state;
  std::thread thread;
};

int Mutex_Create(Mutex** mutex) {
  CHECK_POINTER(mutex);
  *mutex = MEMORY_NEW(Mutex);
  return 1;
}

int Mutex_Destroy(Mutex** mutex) {
  CHECK_POINTER(mutex);
  if (*mutex) CHECK_OBJECT(*mutex, Mutex_Class);
  MEMORY_DELETE(*mutex);
  return 1;
}

// An infinite wait reports a stall every 10 s and its release once the lock is taken.
static int WaitForever(Mutex* mutex, std::unique_lock<std::mutex>& lock, const char* module, int line) {
  int stalls = 0;
  // Loops through spurious wakeups and timeouts alike; only the first stall is printed, but the
  // count goes into the release line, so a 25 s wait prints one stall and a release with 2.
  while (mutex->available < 1) {
    if (mutex->released.wait_for(lock, kStallInterval) == std::cv_status::timeout && mutex->available < 1) {
      stalls++;
      if (stalls == 1)
        Debug_Print("Mutex lock [%.8X] stall encountered (%d) %s/%d (previous %s/%d)\n", unsigned(uintptr_t(mutex)),
                    stalls, module, line, mutex->lastModule, mutex->lastLine);
    }
  }
  if (stalls)
    Debug_Print("Mutex lock [%.8X] stall released (%d) %s/%d (previous %s/%d)\n", unsigned(uintptr_t(mutex)), stalls,
                module, line, mutex->lastModule, mutex->lastLine);
  return 1;
}

int Mutex_Lock(Mutex* mutex, int timeoutMs, const char* module, int line) {
  CHECK_OBJECT(mutex, Mutex_Class);
  std::unique_lock<std::mutex> lock(mutex->guard);
  mutex->waiters++;
  // A timeout of 0 tests the lock once without waiting.
  if (timeoutMs < 0) {
    WaitForever(mutex, lock, module, line);
  } else {
    auto deadline = DeadlineAfter(timeoutMs);
    mutex->released.wait_until(lock, deadline, [mutex] { return mutex->available >= 1; });
  }
  mutex->waiters--;
  // A timed wait that ran out leaves available at 0, so the call returns 0 without taking the
  // lock.
  if (mutex->available < 1) return 0;
  mutex->available--;
  mutex->lastModule = module;
  mutex->lastLine = line;
  return 1;
}

int Mutex_Unlock(Mutex* mutex, const char* module, int line) {
  CHECK_OBJECT(mutex, Mutex_Class);
  std::unique_lock<std::mutex> lock(mutex->guard);
  // available already at 1 means the mutex is not held, so the release is refused and reported
  // after guard is let go.
  if (mutex->available + 1 > 1) {
    int waiters = mutex->waiters;
    lock.unlock();
    Debug_Print("Unbalanced mutex release (%d:%d:%d) from %s/%d (previous %s/%d)\n", waiters, 2, 1, module, line,
                mutex->lastModule, mutex->lastLine);
    return 0;
  }
  mutex->available++;
  bool someoneWaits = mutex->waiters > 0;
  // Notifying after guard is released lets the woken waiter take guard at once.
  lock.unlock();
  if (someoneWaits) mutex->released.notify_one();
  return 1;
}

int Event_Create(Event** event) {
  CHECK_POINTER(event);
  *event = MEMORY_NEW(Event);
  return 1;
}

int Event_Destroy(Event** event) {
  CHECK_POINTER(event);
  if (*event) CHECK_OBJECT(*event, Event_Class);
  MEMORY_DELETE(*event);
  return 1;
}

int Event_Set(Event* event, int state) {
  CHECK_OBJECT(event, Event_Class);
  {
    std::lock_guard<std::mutex> lock(event->guard);
    event->set = state != 0;
  }
  // Only setting wakes waiters, since clearing lets none of them pass.
  if (state) event->changed.notify_all();
  return 1;
}

// Returns 1 on timeout as well; whether the event was set is reported only through *signalled.
int Event_Wait(Event* event, int* signalled, int timeoutMs, const char*, int) {
  CHECK_OBJECT(event, Event_Class);
  CHECK_POINTER(signalled);
  std::unique_lock<std::mutex> lock(event->guard);
  if (timeoutMs < 0)
    event->changed.wait(lock, [event] { return event->set; });
  else
    event->changed.wait_until(lock, DeadlineAfter(timeoutMs), [event] { return event->set; });
  *signalled = event->set ? 1 : 0;
  return 1;
}

int Thread_Start(Thread** thread, void* argument, ThreadBody body) {
  CHECK_POINTER(thread);
  CHECK_POINTER(reinterpret_cast<void*>(body));
  Thread* made = MEMORY_NEW(Thread);
  // The lambda holds its own shared_ptr to the state, so a detached body can still mark ended
  // after the Thread has been deleted.
  made->state = std::make_shared<ThreadState>();
  try {
    made->thread = std::thread([state = made->state, argument, body] {
      body(argument);
      std::lock_guard<std::mutex> lock(state->guard);
      state->ended = true;
      state->finished.notify_all();
    });
  } catch (const std::system_error&) {
    MEMORY_DELETE(made);
    *thread = nullptr;
    return 0;
  }
  *thread = made;
  return 1;
}

// A thread still running when its handle is closed runs on detached.
int Thread_Close(Thread** thread) {
  CHECK_POINTER(thread);
  if (!*thread) return 1;
  CHECK_OBJECT(*thread, Thread_Class);
  Thread* t = *thread;
  // Not joinable once Thread_Wait has joined it. When ended is set the body has returned, so join
  // waits only for the lambda's last steps.
  if (t->thread.joinable()) {
    std::unique_lock<std::mutex> lock(t->state->guard);
    bool ended = t->state->ended;
    lock.unlock();
    if (ended)
      t->thread.join();
    else
      t->thread.detach();
  }
  MEMORY_DELETE(*thread);
  return 1;
}

int Thread_Wait(Thread* thread, int timeMs) {
  if (!thread) return 1;
  CHECK_OBJECT(thread, Thread_Class);
  std::unique_lock<std::mutex> lock(thread->state->guard);
  auto ended = [thread] { return thread->state->ended; };
  // Only THREAD_WAIT_FOREVER waits without limit; any negative time counts as 0, so the call
  // returns 0 unless the thread has already ended.
  if (timeMs == THREAD_WAIT_FOREVER)
    thread->state->finished.wait(lock, ended);
  else if (!thread->state->finished.wait_until(lock, DeadlineAfter(timeMs > 0 ? timeMs : 0), ended))
    return 0;
  lock.unlock();
  if (thread->thread.joinable()) thread->thread.join();
  return 1;
}

int Thread_Sleep(int timeMs) {
  Os_SleepMilliseconds(timeMs);
  return 1;
}

int Thread_Yield() {
  std::this_thread::yield();
  return 1;
}

int Thread_PumpMessages() { return Thread_Yield(); }

// Cut to whole milliseconds before scaling: 1234567891 ns gives 1234 ms, so 1.234 s.
double Time_Seconds() { return double(Os_MonotonicNanoseconds() / 1000000) * 0.001; }

double Time_PreciseSeconds() { return double(Os_MonotonicNanoseconds()) * 1e-9; }
