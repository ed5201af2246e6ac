#include "corelib/os_process.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int Os_GetExecutablePath(char* out, int size) {
  if (size < 2) return 0;
  ssize_t length = readlink("/proc/self/exe", out, size_t(size));
  if (length <= 0 || length >= size) return 0;
  out[length] = 0;
  return 1;
}

// The arguments joined by blanks, as one command-line text.
int Os_GetCommandLine(char* out, int size) {
  if (size < 1) return 0;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t length = read(fd, out, size_t(size - 1));
  close(fd);
  if (length < 0) return 0;
  while (length > 0 && out[length - 1] == 0) length--;
  for (ssize_t i = 0; i < length; i++)
    if (out[i] == 0) out[i] = ' ';
  out[length] = 0;
  return 1;
}

int Os_ConsoleOpen(const char* title) {
  if (isatty(STDOUT_FILENO)) std::fprintf(stdout, "\033]0;%s\007", title);
  return 1;
}

void Os_ConsoleWrite(const char* text, int length) {
  while (length > 0) {
    ssize_t done = write(STDOUT_FILENO, text, size_t(length));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    text += done;
    length -= int(done);
  }
}

void Os_ShowErrorBox(const char* caption, const char* text) {
  std::fprintf(stderr, "%s\n%s", caption, text);
  std::fflush(stderr);
}

void Os_Exit(int code) { _exit(code); }

int Os_LastError() { return errno; }

int Os_IsDirectoryWritable(const char* path) { return access(path, W_OK) == 0 ? 1 : 0; }

int Os_GetUserStateDir(char* out, int size) {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  int length;
  if (state && state[0] == '/')
    length = std::snprintf(out, size_t(size), "%s/plaveth/", state);
  else if (home && home[0] == '/')
    length = std::snprintf(out, size_t(size), "%s/.local/state/plaveth/", home);
  else
    return 0;
  if (length <= 0 || length >= size) return 0;
  for (int i = 1; i < length; i++) {
    if (out[i] != '/') continue;
    out[i] = 0;
    int made = mkdir(out, 0700);
    out[i] = '/';
    if (made != 0 && errno != EEXIST) return 0;
  }
  return 1;
}

int Os_IsTerminal() { return isatty(STDOUT_FILENO) ? 1 : 0; }
