#include "corelib/os_signal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> stopSignal{0};
std::atomic<int> stopWriter{-1};
std::atomic<int> stopReader{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free atomics");

// The first stop is recorded and wakes the waits on the stop descriptor; any later one ends the
// process at once, as the signal's default action (it is delivered when the handler returns).
void RecordStop(int number) {
  int none = 0;
  if (!stopSignal.compare_exchange_strong(none, number)) {
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(number, &fallback, nullptr);
    raise(number);
    return;
  }
  int saved = errno;
  [[maybe_unused]] ssize_t written = write(stopWriter.load(), "s", 1);  // once, into an empty pipe
  errno = saved;
}

int Catch(int number) {
  struct sigaction action = {};
  action.sa_handler = RecordStop;
  sigemptyset(&action.sa_mask);
  return sigaction(number, &action, nullptr) == 0;
}

}  // namespace

int Os_CatchStopSignals() {
  int ends[2];
  if (stopReader.load() < 0 && pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    stopWriter.store(ends[1]);
    stopReader.store(ends[0]);
  }
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  int ok = stopReader.load() >= 0 && sigaction(SIGPIPE, &ignore, nullptr) == 0;
  ok = Catch(SIGINT) && ok;
  ok = Catch(SIGTERM) && ok;
  return ok ? 1 : 0;
}

int Os_GetStopSignal() { return stopSignal.load(); }

int Os_GetStopDescriptor() { return stopReader.load(); }
