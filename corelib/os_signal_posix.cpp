#include "corelib/os_signal.h"

#include <signal.h>

#include <atomic>

namespace {

std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free atomics");

void RecordStop(int number) {
  int none = 0;
  stopSignal.compare_exchange_strong(none, number);
}

int Catch(int number) {
  struct sigaction action = {};
  action.sa_handler = RecordStop;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  return sigaction(number, &action, nullptr) == 0;
}

}  // namespace

int Os_CatchStopSignals() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  int ok = sigaction(SIGPIPE, &ignore, nullptr) == 0;
  ok = Catch(SIGINT) && ok;
  ok = Catch(SIGTERM) && ok;
  return ok ? 1 : 0;
}

int Os_GetStopSignal() { return stopSignal.load(); }
