// POSIX implementation of the file platform layer.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corelib/os_file.h"
#include "corelib/os_signal.h"
#include "corelib/text.h"


#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

// Bounds one system call so its byte count fits ssize_t everywhere.
static const int64_t OS_CHUNK = int64_t{1} << 30;

static size_t ChunkOf(int64_t count) {
  return static_cast<size_t>(count < OS_CHUNK ? count : OS_CHUNK);
}

uint32_t Os_FileFlags(int access) {
  int flags = O_RDONLY;
  if ((access & OS_ACCESS_READ) && (access & OS_ACCESS_WRITE)) {
    flags = O_RDWR;
  } else if (access & OS_ACCESS_WRITE) {
    flags = O_WRONLY;
  }
  if (access & OS_ACCESS_CREATE) flags |= O_CREAT;
  return static_cast<uint32_t>(flags | O_CLOEXEC);
}

static int FailClosing(int fd, int error) {
  close(fd);
  errno = error;
  return 0;
}

// A FIFO opened for reading without waiting waits here for its first data or its writer's end, so
// that a stop request ends the wait (EINTR); then it reads, as every file, blocking.
static int AwaitReadable(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return 0;
  if (S_ISFIFO(status.st_mode)) {
    struct pollfd waits[2] = {{fd, POLLIN, 0}, {Os_GetStopDescriptor(), POLLIN, 0}};
    for (;;) {
      int ready = poll(waits, 2, -1);
      if (ready < 0 && errno != EINTR) return 0;
      if (waits[1].revents || (ready < 0 && Os_GetStopSignal())) {
        errno = EINTR;
        return 0;
      }
      if (ready > 0) break;
    }
  }
  int mode = fcntl(fd, F_GETFL);
  return mode >= 0 && fcntl(fd, F_SETFL, mode & ~O_NONBLOCK) == 0;
}

int Os_FileOpen(const char* path, uint32_t flags, int lock, int* handle) {
  *handle = OS_FILE_NONE;
  bool reading = (flags & O_ACCMODE) == O_RDONLY;
  int fd = open(path, static_cast<int>(flags) | (reading ? O_NONBLOCK : 0), 0666);
  if (fd < 0) return 0;
  if (reading && !AwaitReadable(fd)) return FailClosing(fd, errno);
  if (lock != OS_LOCK_NONE) {
    int operation = (lock == OS_LOCK_EXCLUSIVE ? LOCK_EX : LOCK_SH) | LOCK_NB;
    if (flock(fd, operation) != 0) return FailClosing(fd, errno);
  }
  *handle = fd;
  return 1;
}

int Os_FileClose(int handle) {
  return close(handle) == 0;
}

int Os_FileRead(int handle, void* buffer, int64_t count, int64_t* done) {
  ssize_t result;
  do {
    result = read(handle, buffer, ChunkOf(count));
  } while (result < 0 && errno == EINTR);
  *done = result < 0 ? 0 : result;
  return result >= 0;
}

int Os_FileWrite(int handle, const void* buffer, int64_t count) {
  const char* bytes = static_cast<const char*>(buffer);
  while (count > 0) {
    ssize_t result = write(handle, bytes, ChunkOf(count));
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return 0;
    bytes += result;
    count -= result;
  }
  return 1;
}

int Os_FileReadAt(int handle, int64_t offset, void* buffer, int64_t count, int64_t* done) {
  char* bytes = static_cast<char*>(buffer);
  *done = 0;
  while (*done < count) {
    ssize_t result = pread(handle, bytes + *done, ChunkOf(count - *done), offset + *done);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) return 0;
    if (result == 0) break;
    *done += result;
  }
  return 1;
}

int Os_FileWriteAt(int handle, int64_t offset, const void* buffer, int64_t count) {
  const char* bytes = static_cast<const char*>(buffer);
  int64_t written = 0;
  while (written < count) {
    ssize_t result = pwrite(handle, bytes + written, ChunkOf(count - written), offset + written);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return 0;
    written += result;
  }
  return 1;
}

int Os_FileSeek(int handle, int64_t offset, int origin, int64_t* position) {
  int whence = origin == OS_SEEK_END ? SEEK_END : origin == OS_SEEK_CURRENT ? SEEK_CUR : SEEK_SET;
  off_t result = lseek(handle, offset, whence);
  *position = result < 0 ? 0 : result;
  return result >= 0;
}

int Os_FileTruncate(int handle, int64_t length) {
  return ftruncate(handle, length) == 0;
}

int Os_FileSync(int handle) {
  return fdatasync(handle) == 0;
}

static void FillInfo(const struct stat& status, OsFileInfo* info) {
  info->exists = 1;
  info->directory = S_ISDIR(status.st_mode) ? 1 : 0;
  info->size = static_cast<uint64_t>(status.st_size);
  info->modifiedSeconds = status.st_mtim.tv_sec;
  info->modifiedNanoseconds = int32_t(status.st_mtim.tv_nsec);
}

int Os_FileGetInfo(const char* path, OsFileInfo* info) {
  *info = OsFileInfo{};
  struct stat status;
  if (stat(path, &status) != 0) return 0;
  FillInfo(status, info);
  return 1;
}

int Os_FileGetHandleInfo(int handle, OsFileInfo* info) {
  *info = OsFileInfo{};
  struct stat status;
  if (fstat(handle, &status) != 0) return 0;
  FillInfo(status, info);
  return 1;
}

int Os_FileErrorKind(int error) {
  if (error == ENOENT) return OS_FILE_ERROR_MISSING;
  if (error == ENOTDIR) return OS_FILE_ERROR_NOT_FOLDER;
  if (error == EINTR) return OS_FILE_ERROR_STOPPED;
  if (error == ENOSPC || error == EDQUOT) return OS_FILE_ERROR_FULL;
  return OS_FILE_ERROR_OTHER;
}

void Os_FileErrorText(int error, char* out, int size) {
  char text[256];
  // The GNU strerror_r returns the text, which may not be the buffer it was given.
  Text_Copy(out, strerror_r(error, text, sizeof text), size);
}

int Os_FileRemove(const char* path) {
  return unlink(path) == 0;
}

// For filesystems without the no-replace rename: a hard link refuses an existing target.
static int RenameByLink(const char* from, const char* to) {
  struct stat status;
  if (lstat(from, &status) != 0) return 0;
  if (S_ISDIR(status.st_mode)) {
    if (lstat(to, &status) == 0) {
      errno = EEXIST;
      return 0;
    }
    return rename(from, to) == 0;
  }
  if (link(from, to) != 0) return 0;
  if (unlink(from) == 0) return 1;
  int error = errno;
  unlink(to);
  errno = error;
  return 0;
}

int Os_FileRenameNoReplace(const char* from, const char* to) {
#ifdef SYS_renameat2
  if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 1;
  if (errno != EINVAL && errno != ENOSYS) return 0;
#endif
  return RenameByLink(from, to);
}

int Os_FileReplace(const char* from, const char* to) {
  return rename(from, to) == 0;
}

int Os_DirectoryCreate(const char* path) {
  if (mkdir(path, 0777) == 0) return 1;
  if (errno != EEXIST) return 0;
  struct stat status;
  if (stat(path, &status) == 0 && S_ISDIR(status.st_mode)) return 1;
  errno = EEXIST;
  return 0;
}

int Os_DirectoryRemove(const char* path) {
  return rmdir(path) == 0;
}

int Os_GetCurrentDirectory(char* out, int size) {
  return size > 0 && getcwd(out, static_cast<size_t>(size)) != nullptr;
}

// Cuts the last component off a path with its separators ("/a/b/" becomes "/a"); 0 when
// nothing is left to cut.
static int CutLastComponent(char* path) {
  size_t length = std::strlen(path);
  size_t end = length;
  while (end > 1 && path[end - 1] == '/') end--;
  while (end > 0 && path[end - 1] != '/') end--;
  while (end > 1 && path[end - 1] == '/') end--;
  if (end == 0 || end == length) return 0;
  path[end] = 0;
  return 1;
}

int Os_GetFreeSpace(const char* path, uint64_t* bytes) {
  char folder[4096];
  if (!Text_Copy(folder, path, sizeof folder) || !folder[0]) {
    errno = ENAMETOOLONG;
    return 0;
  }
  struct statvfs status;
  while (statvfs(folder, &status) != 0)
    if (errno != ENOENT || !CutLastComponent(folder)) return 0;
  *bytes = uint64_t(status.f_bavail) * uint64_t(status.f_frsize);
  return 1;
}

int Os_DirectoryCreateTemp(char* out, int size) {
  const char* base = getenv("TMPDIR");
  if (!base || !*base) base = "/tmp";
  int length = Text_Format(out, size, "%s/plaveth-XXXXXX", base);
  if (length != Text_Length(base) + 15) {
    errno = ENAMETOOLONG;
    return 0;
  }
  return mkdtemp(out) != nullptr;
}

void Os_FileTimeToUtc(int64_t epochSeconds, int* year, int* month1to12, int* day, int* hour,
                      int* minute) {
  time_t seconds = static_cast<time_t>(epochSeconds);
  struct tm parts = {};
  gmtime_r(&seconds, &parts);
  *year = parts.tm_year + 1900;
  *month1to12 = parts.tm_mon + 1;
  *day = parts.tm_mday;
  *hour = parts.tm_hour;
  *minute = parts.tm_min;
}
