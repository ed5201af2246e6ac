#include "corelib/os_signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

// One process-wide state, so one test: the first stop signal is kept, later ones do not replace it,
// and a write to a pipe nobody reads fails with EPIPE instead of ending the process.
TEST(OsSignal, FirstStopSignalIsRecordedAndBrokenPipesFail) {
  EXPECT_EQ(Os_GetStopSignal(), 0);
  ASSERT_EQ(Os_CatchStopSignals(), 1);
  EXPECT_EQ(Os_GetStopSignal(), 0);
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_EQ(Os_GetStopSignal(), SIGTERM);
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(Os_GetStopSignal(), SIGTERM);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  errno = 0;
  EXPECT_EQ(write(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(ends[1]);
}

}  // namespace
