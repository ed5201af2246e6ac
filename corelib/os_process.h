// Platform process services: own path and command line, console, fatal-report box, exit, child processes.
#pragma once
#include <cstdint>

int Os_GetExecutablePath(char* out, int size);
// The bytes of the program image at path as its headers lay it out (the header tables and the
// sections), and the file's size: a file longer than its image has data appended, a shorter one
// was cut. 0 when the file cannot be read or holds no image of this platform's format.
int Os_GetImageSize(const char* path, int64_t* image, int64_t* fileSize);
int Os_GetCommandLine(char* out, int size);
int Os_ConsoleOpen(const char* title);
void Os_ConsoleWrite(const char* text, int length);
void Os_ShowErrorBox(const char* caption, const char* text);
[[noreturn]] void Os_Exit(int code);
int Os_LastError();
// The per-user folder for logs when the executable's folder is not writable; ends with '/'.
int Os_GetUserStateDir(char* out, int size);
int Os_IsDirectoryWritable(const char* path);
// 1 when standard output is a terminal.
int Os_IsTerminal();

// A child process whose standard output and errors go to a pipe that the parent reads.
struct OsChild {
  int id;      // process id; 0 once waited for
  int output;  // read end of the pipe; -1 once closed
};

// How a child ended and what it used.
struct OsChildEnd {
  int exitCode;  // 128 + the signal's number when a signal ended it
  double userSeconds;
  double systemSeconds;
  // The kernel counts the parent's peak resident set at the start as the child's: the figure is
  // the child's own only when that is larger.
  int64_t peakResidentBytes;
};

// Starts the program at path argv[0] with the arguments (null-terminated); it reads nothing.
int Os_StartChild(const char* const* argv, OsChild* child);
// Waits up to timeoutMs for output and reads what came, *got bytes (0 when none came in time);
// 0 once the output has ended.
int Os_ReadChild(OsChild* child, char* out, int size, int timeoutMs, int* got);
// Ends the child at once; Os_WaitChild still collects it.
int Os_KillChild(OsChild* child);
// Closes the pipe (a child still writing meets a broken pipe), then waits for the child's end.
int Os_WaitChild(OsChild* child, OsChildEnd* end);

// Starts a program that runs on its own: argv[0] (searched in PATH when it holds no '/') with the
// arguments (null-terminated), no shell, the standard streams of this process. *id: its process id,
// to be collected with Os_WaitProgram. 0 with errno kept for Os_LastError when it cannot start.
int Os_StartProgram(const char* const* argv, int* id);
// Waits up to timeoutMs for the program's end: *ended 1 and *exitCode its code (128 + the signal's
// number when a signal ended it) once it has ended and been collected.
int Os_WaitProgram(int id, int timeoutMs, int* ended, int* exitCode);
