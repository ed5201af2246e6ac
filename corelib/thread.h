// Mutexes with stall reports, manual-reset events, threads and the engine clocks.
#pragma once
#include <cstdint>

constexpr int TIME_INFINITE = -1;
constexpr int THREAD_WAIT_FOREVER = 268435455;

struct Mutex;
int Mutex_Create(Mutex** mutex);
int Mutex_Destroy(Mutex** mutex);
int Mutex_Lock(Mutex* mutex, int timeoutMs, const char* module, int line);
int Mutex_Unlock(Mutex* mutex, const char* module, int line);

struct Event;
int Event_Create(Event** event);
int Event_Destroy(Event** event);
int Event_Set(Event* event, int state);
int Event_Wait(Event* event, int* signalled, int timeoutMs, const char* module, int line);

struct Thread;
typedef void (*ThreadBody)(void* argument);
int Thread_Start(Thread** thread, void* argument, ThreadBody body);
int Thread_Close(Thread** thread);
int Thread_Wait(Thread* thread, int timeMs);
int Thread_Sleep(int timeMs);
int Thread_Yield();
int Thread_PumpMessages();

// One 64-bit monotonic clock for the whole engine; neither wraps.
double Time_Seconds();
double Time_PreciseSeconds();

// When a module next needs a turn: each notes its deadline, the earliest one wins.
constexpr double TIME_NEVER = 1e300;
inline void Time_NoteDue(double* due, double when) {
  if (when < *due) *due = when;
}

#define MUTEX_LOCK(m) Mutex_Lock((m), TIME_INFINITE, THIS_MODULE, __LINE__)
#define MUTEX_UNLOCK(m) Mutex_Unlock((m), THIS_MODULE, __LINE__)
