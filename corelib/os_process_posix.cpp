#include "corelib/os_process.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

int Os_GetExecutablePath(char* out, int size) {
  if (size < 2) return 0;
  ssize_t length = readlink("/proc/self/exe", out, size_t(size));
  if (length <= 0 || length >= size) return 0;
  out[length] = 0;
  return 1;
}

namespace {

// The end of a table of count entries of entrySize bytes at offset.
uint64_t TableEnd(uint64_t offset, uint64_t count, uint64_t entrySize) { return count ? offset + count * entrySize : 0; }

// The furthest end of the file's sections, when their table can be read whole.
uint64_t SectionsEnd(int fd, const Elf64_Ehdr& header) {
  uint64_t end = 0;
  if (header.e_shentsize != sizeof(Elf64_Shdr)) return end;
  for (uint64_t i = 0; i < header.e_shnum; i++) {
    Elf64_Shdr section{};
    if (pread(fd, &section, sizeof section, off_t(header.e_shoff + i * sizeof section)) != ssize_t(sizeof section))
      return 0;
    if (section.sh_type != SHT_NOBITS && section.sh_offset + section.sh_size > end) end = section.sh_offset + section.sh_size;
  }
  return end;
}

}  // namespace

int Os_GetImageSize(const char* path, int64_t* image, int64_t* fileSize) {
  *image = *fileSize = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  Elf64_Ehdr header{};
  struct stat status {};
  bool elf = fstat(fd, &status) == 0 && pread(fd, &header, sizeof header, 0) == ssize_t(sizeof header) &&
             std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
             header.e_shnum < SHN_LORESERVE && header.e_shoff < (uint64_t(1) << 40) && header.e_phoff < (uint64_t(1) << 40);
  if (elf) {
    uint64_t end = std::max({uint64_t(sizeof header), TableEnd(header.e_phoff, header.e_phnum, header.e_phentsize),
                             TableEnd(header.e_shoff, header.e_shnum, header.e_shentsize), SectionsEnd(fd, header)});
    *image = int64_t(end);
    *fileSize = int64_t(status.st_size);
  }
  close(fd);
  return elf;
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
  size_t length = std::strlen(text);
  std::fprintf(stderr, "%s\n%s%s", caption, text, length && text[length - 1] == '\n' ? "" : "\n");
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

namespace {

// The exit code of a waited-for status: 128 + the signal's number when a signal ended it.
int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

int Os_StartChild(const char* const* argv, OsChild* child) {
  *child = OsChild{0, -1};
  int channel[2];
  // Close-on-exec, so that a later child does not hold this one's pipe open.
  if (pipe2(channel, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, channel[1], 1);
  posix_spawn_file_actions_adddup2(&actions, channel[1], 2);
  pid_t id = 0;
  int failed = posix_spawn(&id, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(channel[1]);
  if (failed) {
    close(channel[0]);
    return 0;
  }
  *child = OsChild{id, channel[0]};
  return 1;
}

int Os_ReadChild(OsChild* child, char* out, int size, int timeoutMs, int* got) {
  *got = 0;
  if (child->output < 0 || size < 1) return 0;
  pollfd watched{child->output, POLLIN, 0};
  int ready = poll(&watched, 1, timeoutMs);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return 1;
  ssize_t length = read(child->output, out, size_t(size));
  if (length < 0) return errno == EINTR || errno == EAGAIN;
  *got = int(length);
  return length > 0;
}

int Os_KillChild(OsChild* child) { return child->id > 0 && kill(child->id, SIGKILL) == 0; }

int Os_WaitChild(OsChild* child, OsChildEnd* end) {
  *end = OsChildEnd{-1, 0, 0, 0};
  if (child->output >= 0) close(child->output);
  child->output = -1;
  if (child->id <= 0) return 0;
  int status = 0;
  rusage usage{};
  pid_t waited;
  while ((waited = wait4(child->id, &status, 0, &usage)) < 0 && errno == EINTR) {
  }
  child->id = 0;
  if (waited <= 0) return 0;
  end->exitCode = ExitCodeOf(status);
  end->userSeconds = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6;
  end->systemSeconds = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) * 1e-6;
  end->peakResidentBytes = int64_t(usage.ru_maxrss) * 1024;  // the kernel counts kilobytes
  return 1;
}

int Os_StartProgram(const char* const* argv, int* id) {
  *id = 0;
  pid_t started = 0;
  int failed = posix_spawnp(&started, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (failed) {
    errno = failed;
    return 0;
  }
  *id = started;
  return 1;
}

namespace {

// Collects the program when it has ended.
int Collect(int id, int* ended, int* exitCode) {
  int status = 0;
  pid_t done = waitpid(id, &status, WNOHANG);
  if (done < 0 && errno != EINTR) return 0;
  if (done != id) return 1;
  *ended = 1;
  *exitCode = ExitCodeOf(status);
  return 1;
}

}  // namespace

int Os_WaitProgram(int id, int timeoutMs, int* ended, int* exitCode) {
  *ended = 0;
  *exitCode = -1;
  if (id <= 0) return 0;
  if (!Collect(id, ended, exitCode) || *ended) return *ended;
  // A process descriptor becomes readable when the process ends.
  int watch = int(syscall(SYS_pidfd_open, id, 0));
  if (watch >= 0) {
    pollfd watched{watch, POLLIN, 0};
    poll(&watched, 1, timeoutMs);
    close(watch);
    return Collect(id, ended, exitCode);
  }
  for (int waited = 0; waited < timeoutMs && !*ended; waited += 10) {
    usleep(10000);
    if (!Collect(id, ended, exitCode)) return 0;
  }
  return 1;
}
