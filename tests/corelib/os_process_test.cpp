/*
 * Exercises child processes started from an argv array. Their standard output and error come
 * through one pipe, read by Os_ReadChild under a timeout. Os_WaitChild reaps a child once and
 * fills its exit code, peak resident bytes and CPU seconds, and Os_KillChild ends it.
 * Os_GetImageSize compares a program file's size with the image its header describes.
 */
#include "corelib/os_process.h"

#include <gtest/gtest.h>

#include <string>

#include "corelib/file.h"
#include "tests/testutil.h"

namespace {

// Everything the child writes, until its output ends or timeoutMs passes without any.
std::string ReadAll(OsChild* child, int timeoutMs) {
  std::string text;
  char buffer[256];
  int got = 0;
  // A read that succeeds with zero bytes also ends the loop, so this returns at end of output, on
  // a timeout with nothing read, or on a failed read.
  while (Os_ReadChild(child, buffer, sizeof buffer, timeoutMs, &got)) {
    if (got == 0) break;
    text.append(buffer, size_t(got));
  }
  return text;
}

TEST(OsChild, OutputAndErrorsReachThePipeAndTheExitCodeIsKept) {
  const char* const argv[] = {"/bin/sh", "-c", "read line; echo out \"$line\"; echo err >&2; exit 3", nullptr};
  OsChild child{};
  ASSERT_EQ(Os_StartChild(argv, &child), 1);
  // The empty line read from standard input leaves a trailing space after "out", and both streams
  // arrive in one text in the order written.
  EXPECT_EQ(ReadAll(&child, 10000), "out \nerr\n");  // standard input reads nothing
  OsChildEnd end{};
  ASSERT_EQ(Os_WaitChild(&child, &end), 1);
  EXPECT_EQ(end.exitCode, 3);
  // After the reap the output pipe is closed and marked -1, and a second wait returns 0.
  EXPECT_EQ(child.output, -1);
  EXPECT_EQ(Os_WaitChild(&child, &end), 0);
}

// 96 MiB touched by the child: its peak resident set counts them, in bytes; its CPU time is its own.
TEST(OsChild, PeakResidentSetAndCpuTimeOfTheChild) {
  // Writing one byte per 4096-byte page makes all 96 MiB resident; the counting loop gives
  // measurable user time.
  const char* const argv[] = {"/usr/bin/python3", "-c",
                              "b = bytearray(96 << 20)\nfor i in range(0, len(b), 4096): b[i] = 1\n"
                              "n = 0\nfor i in range(3000000): n += i",
                              nullptr};
  OsChild child{};
  ASSERT_EQ(Os_StartChild(argv, &child), 1);
  EXPECT_EQ(ReadAll(&child, 60000), "");
  OsChildEnd end{};
  ASSERT_EQ(Os_WaitChild(&child, &end), 1);
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_GE(end.peakResidentBytes, int64_t(96) << 20);
  EXPECT_LT(end.peakResidentBytes, int64_t(1) << 30);
  EXPECT_GT(end.userSeconds, 0.05);
  EXPECT_LT(end.userSeconds + end.systemSeconds, 60);
}

TEST(OsChild, SilentChildTimesOutAndIsKilled) {
  const char* const argv[] = {"/bin/sleep", "30", nullptr};
  OsChild child{};
  ASSERT_EQ(Os_StartChild(argv, &child), 1);
  char buffer[16];
  int got = -1;
  // A timeout is a success with no bytes, unlike end of output; after the kill the read fails
  // instead.
  EXPECT_EQ(Os_ReadChild(&child, buffer, sizeof buffer, 50, &got), 1);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(Os_KillChild(&child), 1);
  EXPECT_EQ(Os_ReadChild(&child, buffer, sizeof buffer, 10000, &got), 0);
  OsChildEnd end{};
  ASSERT_EQ(Os_WaitChild(&child, &end), 1);
  // A child killed by signal 9 reports 128 plus the signal number, and a kill after the reap
  // returns 0.
  EXPECT_EQ(end.exitCode, 128 + 9);
  EXPECT_EQ(Os_KillChild(&child), 0);
}

TEST(OsChild, MissingProgramIsNotStarted) {
  const char* const argv[] = {"/nonexistent/program", nullptr};
  OsChild child{};
  EXPECT_EQ(Os_StartChild(argv, &child), 0);
  EXPECT_EQ(child.id, 0);
  EXPECT_EQ(child.output, -1);
}

// A program's file holds its image; bytes appended after it or an end cut off show in the sizes.
TEST(OsImage, AppendedAndCutProgramsDifferFromTheirImage) {
  char self[FILE_NAME_SIZE];
  ASSERT_EQ(Os_GetExecutablePath(self, sizeof self), 1);
  std::string program = ReadWholeFile(self);
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    int result;
    int64_t extra;  // file size - image size
  };
  const Case cases[] = {
      {"whole", program, 1, 0},
      {"appended", program + std::string(100, 'x'), 1, 100},
      {"cut", program.substr(0, program.size() - 10), 1, -10},
      {"header only", program.substr(0, 64), 1, 64 - int64_t(program.size())},
      {"text", "#!/bin/sh\necho not an image\n", 0, 0},
      {"empty", "", 0, 0},
  };
  for (const Case& c : cases) {
    std::string path = (dir.path / c.name).string();
    WriteWholeFile(path, c.bytes);
    int64_t image = -1, fileSize = -1;
    // Cutting the file leaves the image size from the header unchanged, so extra goes negative, as
    // with the 64-byte header-only copy; text and empty files are not images and give 0.
    ASSERT_EQ(Os_GetImageSize(path.c_str(), &image, &fileSize), c.result) << c.name;
    if (c.result) {
      EXPECT_EQ(fileSize - image, c.extra) << c.name;
    }
  }
  int64_t image = 0, fileSize = 0;
  EXPECT_EQ(Os_GetImageSize((dir.path / "missing").c_str(), &image, &fileSize), 0);
}

}  // namespace
