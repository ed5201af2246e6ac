#include "corelib/os_signal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "corelib/file.h"
#include "tests/testutil.h"

namespace {

// The stop state is process-wide and a second signal ends the process: each case runs in a child.
// Its status as waitpid gives it; body returns the exit code (0 when every check held).
int InChild(const std::function<int()>& body) {
  pid_t id = fork();
  if (id == 0) _exit(body());
  int status = 0;
  waitpid(id, &status, 0);
  return status;
}

bool StopDescriptorReady() {
  struct pollfd wait = {Os_GetStopDescriptor(), POLLIN, 0};
  return poll(&wait, 1, 0) == 1;
}

// The first stop signal is recorded, wakes the stop descriptor and leaves a write to a pipe nobody
// reads failing with EPIPE; a second one, of either kind, ends the process by that signal.
TEST(OsSignal, FirstStopIsRecordedAndAnySecondOneEndsTheProcess) {
  const int orders[][2] = {{SIGINT, SIGINT}, {SIGTERM, SIGTERM}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}};
  for (const auto& order : orders) {
    int status = InChild([&order] {
      if (Os_GetStopSignal() != 0 || Os_GetStopDescriptor() != -1) return 10;
      if (Os_CatchStopSignals() != 1 || Os_GetStopSignal() != 0 || StopDescriptorReady()) return 11;
      raise(order[0]);
      if (Os_GetStopSignal() != order[0] || !StopDescriptorReady()) return 12;
      int ends[2];
      if (pipe(ends) != 0) return 13;
      close(ends[0]);
      errno = 0;
      if (write(ends[1], "x", 1) != -1 || errno != EPIPE) return 14;
      raise(order[1]);
      return 15;  // still running
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == order[1])
        << strsignal(order[0]) << " then " << strsignal(order[1]) << ": status " << status;
  }
}

// 'S' once the thread sleeps (in the open's wait).
char ThreadState(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// A FIFO opened for reading still waits for its writer's data; a stop request ends a wait for a
// writer that never comes, on whichever thread the signal lands.
TEST(OsSignal, StopEndsAnOpenWaitingForAFifosWriter) {
  TempDir dir;
  std::string fifo = (dir.path / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int status = InChild([&fifo] {
    Os_CatchStopSignals();
    std::string read;
    std::thread reader([&] {
      File* file = nullptr;
      File_Create(&file);
      char buffer[16] = {};
      int64_t done = 0;
      if (File_Open(file, fifo.c_str(), FILE_READ) && File_Read(file, buffer, sizeof buffer, &done)) read.assign(buffer, size_t(done));
      File_Destroy(&file);
    });
    int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
    if (writer < 0 || write(writer, "data", 4) != 4) return 20;
    close(writer);
    reader.join();
    if (read != "data") return 21;

    std::atomic<pid_t> waiting{0};
    std::atomic<int> opened{-1};
    std::thread blocked([&] {
      waiting = gettid();
      File* file = nullptr;
      File_Create(&file);
      opened = File_Open(file, fifo.c_str(), FILE_READ);
      File_Destroy(&file);
    });
    while (waiting == 0 || ThreadState(waiting) != 'S') std::this_thread::yield();
    raise(SIGINT);  // lands on this thread, not the waiting one
    blocked.join();
    return opened == 0 ? 0 : 22;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
