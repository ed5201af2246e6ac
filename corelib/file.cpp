// Files: open with retries and sharing, sequential and positioned I/O, metadata and paths.
#include "corelib/file.h"

#include <atomic>
#include <cstdarg>
#include <string>

#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/os_file.h"
#include "corelib/os_process.h"
#include "corelib/stamp.h"
#include "corelib/text.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "corelib/file";

DEBUG_CLASS(File_Class, "file");

static_assert(FILE_SEEK_START == OS_SEEK_START && FILE_SEEK_CURRENT == OS_SEEK_CURRENT &&
              FILE_SEEK_END == OS_SEEK_END);

static const int FILE_DEFAULT_ATTEMPTS = 20;
static const int FILE_RETRY_MS = 100;

// The system's error of the last positioned write that failed, in any thread; 0 before any.
static std::atomic<int> g_lastWriteError{0};

struct File {
  const char* classHandle = File_Class;
  int handle = OS_FILE_NONE;
  int attempts = FILE_DEFAULT_ATTEMPTS;
  int createDirs = 1;
  int verbose = 0;
  char* printBuffer = nullptr;
  OsFileInfo info = {};
  int infoPending = 0;  // an open file's information is read at its first use
  char name[FILE_NAME_SIZE] = {};
};

static int IsSeparator(char c) {
  return c == '/' || c == '\\';
}

static int LastSeparator(const char* path) {
  int slash = Text_FindLastChar(path, '/');
  int backslash = Text_FindLastChar(path, '\\');
  return slash > backslash ? slash : backslash;
}

// Reads information about path with one trailing separator removed.
static int ReadInfo(const char* path, OsFileInfo* info) {
  char copy[FILE_NAME_SIZE];
  if (!Text_Copy(copy, path, FILE_NAME_SIZE)) {
    *info = OsFileInfo{};
    return 0;
  }
  int length = Text_Length(copy);
  if (length > 1 && IsSeparator(copy[length - 1])) copy[length - 1] = 0;
  return Os_FileGetInfo(copy, info);
}

static int StoreName(File* file, const char* path) {
  if (Text_Length(path) >= FILE_NAME_SIZE) {
    Debug_Print("Path too long [%s]\n", path);
    return 0;
  }
  Text_Copy(file->name, path, FILE_NAME_SIZE);
  return 1;
}

static int ReportPrevious(File* file, const char* path) {
  Debug_Print("Previous file [%s] must be closed before opening [%s]\n", file->name, path);
  return 0;
}

static int HasHandle(File* file, const char* action) {
  if (file->handle != OS_FILE_NONE) return 1;
  Debug_Print("No file handle is open - cannot %s\n", action);
  return 0;
}

static int OpenFor(File* file, const char* action, int64_t count) {
  if (file->handle != OS_FILE_NONE) return 1;
  Debug_Print("File not opened for %s [%s](%I64d)\n", action, file->name, count);
  return 0;
}

int File_Create(File** file) {
  CHECK_POINTER(file);
  *file = MEMORY_NEW(File);
  return 1;
}

int File_Destroy(File** file) {
  CHECK_POINTER(file);
  CHECK_OBJECT(*file, File_Class);
  File* object = *file;
  if (object->handle != OS_FILE_NONE) {
    Debug_Print("File not properly closed on delete [%s]\n", object->name);
    File_Close(object);
  }
  if (object->printBuffer) MEMORY_FREE(object->printBuffer, FILE_PRINT_SIZE);
  MEMORY_DELETE(*file);
  return 1;
}

int File_SetAttempts(File* file, int attempts) {
  CHECK_OBJECT(file, File_Class);
  file->attempts = attempts;
  return 1;
}

int File_SetCreateDirs(File* file, int flag) {
  CHECK_OBJECT(file, File_Class);
  file->createDirs = flag == 1;
  return 1;
}

int File_SetVerbose(File* file, int flag) {
  CHECK_OBJECT(file, File_Class);
  file->verbose = flag == 1;
  return 1;
}

static int AccessOf(int mode) {
  return ((mode & FILE_READ) ? OS_ACCESS_READ : 0) | ((mode & FILE_WRITE) ? OS_ACCESS_WRITE : 0);
}

// Writers without sharing hold the file alone; readers keep writers out.
static int LockOf(int mode) {
  if (!(mode & FILE_WRITE)) return OS_LOCK_SHARED;
  return (mode & (FILE_SHARE_READ | FILE_SHARE_WRITE)) ? OS_LOCK_NONE : OS_LOCK_EXCLUSIVE;
}

// Opens the named file, moves to the end for append and empties what follows for write-only;
// the information kept is the file's before it was emptied.
static int OpenHandle(File* file, uint32_t flags, int mode, int* error) {
  int handle = OS_FILE_NONE;
  if (!Os_FileOpen(file->name, flags, LockOf(mode), &handle)) {
    *error = Os_LastError();
    return 0;
  }
  bool empties = !(mode & FILE_READ);
  file->infoPending = !empties;
  int64_t position = 0;
  if ((empties && !Os_FileGetHandleInfo(handle, &file->info)) ||
      ((mode & FILE_APPEND) && !Os_FileSeek(handle, 0, OS_SEEK_END, &position)) ||
      (empties && !Os_FileTruncate(handle, position))) {
    *error = Os_LastError();
    Os_FileClose(handle);
    return 0;
  }
  file->handle = handle;
  return 1;
}

static const OsFileInfo& InfoOf(File* file) {
  if (file->infoPending && file->handle != OS_FILE_NONE) {
    Os_FileGetHandleInfo(file->handle, &file->info);
    file->infoPending = 0;
  }
  return file->info;
}

static void CreateParent(const char* name) {
  char parent[FILE_NAME_SIZE];
  Text_Copy(parent, name, FILE_NAME_SIZE);
  int cut = LastSeparator(parent);
  if (cut <= 0) return;
  parent[cut] = 0;
  File_CreatePath(parent, 0);
}

enum { ATTEMPT_OPENED, ATTEMPT_RETRY, ATTEMPT_STOP };

// A file that is there but cannot be opened now is tried again (not a FIFO whose wait a stop
// request ended); a missing one is created for writing, with its folders when that is set.
static int OpenAttempt(File* file, int mode, int first, uint32_t* flags, int* error) {
  *flags = Os_FileFlags(AccessOf(mode));
  if (OpenHandle(file, *flags, mode, error)) return ATTEMPT_OPENED;
  int kind = Os_FileErrorKind(*error);
  if (kind == OS_FILE_ERROR_OTHER) return ATTEMPT_RETRY;
  if (!(mode & FILE_WRITE) || kind != OS_FILE_ERROR_MISSING) return ATTEMPT_STOP;
  if (first && file->createDirs) CreateParent(file->name);
  *flags = Os_FileFlags(AccessOf(mode) | OS_ACCESS_CREATE);
  return OpenHandle(file, *flags, mode, error) ? ATTEMPT_OPENED : ATTEMPT_STOP;
}

int File_Open(File* file, const char* path, int mode) {
  CHECK_OBJECT(file, File_Class);
  CHECK_POINTER(path);
  if (file->handle != OS_FILE_NONE) return ReportPrevious(file, path);
  if (!AccessOf(mode)) {
    Debug_Print("Unknown mode [%d]\n", mode);
    return 0;
  }
  if (!StoreName(file, path)) return 0;
  uint32_t flags = Os_FileFlags(AccessOf(mode));
  int error = 0;
  for (int attempt = 0; attempt < file->attempts; attempt++) {
    int outcome = OpenAttempt(file, mode, attempt == 0, &flags, &error);
    if (outcome == ATTEMPT_OPENED) return 1;
    if (outcome == ATTEMPT_STOP) break;
    if (attempt + 1 < file->attempts) Thread_Sleep(FILE_RETRY_MS);
  }
  Debug_Print("Unable to open file [%s][%.8X](%d : %.8X)\n", file->name, flags, error, error);
  return 0;
}

int File_Close(File* file) {
  CHECK_OBJECT(file, File_Class);
  if (file->handle == OS_FILE_NONE) return 1;
  int handle = file->handle;
  file->handle = OS_FILE_NONE;
  if (Os_FileClose(handle)) return 1;
  int error = Os_LastError();
  Debug_Print("Unable to close file [%s](%d : %.8X)\n", file->name, error, error);
  return 0;
}

int File_IsOpen(File* file) {
  CHECK_OBJECT(file, File_Class);
  return file->handle != OS_FILE_NONE;
}

int File_SetName(File* file, const char* path) {
  CHECK_OBJECT(file, File_Class);
  CHECK_POINTER(path);
  if (file->handle != OS_FILE_NONE) return ReportPrevious(file, path);
  if (!StoreName(file, path)) return 0;
  return ReadInfo(file->name, &file->info);
}

int File_Exists(File* file, const char* path) {
  CHECK_OBJECT(file, File_Class);
  CHECK_POINTER(path);
  file->infoPending = 0;
  return ReadInfo(path, &file->info);
}

int File_Probe(File* file, const char* path, int* exists) {
  CHECK_OBJECT(file, File_Class);
  CHECK_POINTER(path);
  CHECK_POINTER(exists);
  file->infoPending = 0;
  file->info = OsFileInfo{};
  *exists = 0;
  if (Text_Length(path) >= FILE_NAME_SIZE) {
    Debug_PrintError("File name too long [%s]\n", path);
    return 0;
  }
  if (Os_FileGetInfo(path, &file->info)) {
    *exists = 1;
    return 1;
  }
  int error = Os_LastError();
  if (Os_FileErrorKind(error) == OS_FILE_ERROR_MISSING) return 1;
  char reason[200];
  Os_FileErrorText(error, reason, sizeof reason);
  Debug_PrintError("%s, cannot look at [%s]\n", reason, path);
  return 0;
}

uint64_t File_GetSize(File* file) {
  CHECK_OBJECT(file, File_Class);
  return InfoOf(file).size;
}

int File_IsFolder(File* file) {
  CHECK_OBJECT(file, File_Class);
  return InfoOf(file).directory;
}

int32_t File_GetModifiedStamp(File* file) {
  CHECK_OBJECT(file, File_Class);
  int year, month, day, hour, minute;
  Os_FileTimeToUtc(InfoOf(file).modifiedSeconds, &year, &month, &day, &hour, &minute);
  return Time_ToMinuteStamp(hour, minute, month - 1, day, year - 1900);
}

int64_t File_GetModifiedTime(File* file) {
  CHECK_OBJECT(file, File_Class);
  const OsFileInfo& info = InfoOf(file);
  return info.modifiedSeconds * 1000000000 + info.modifiedNanoseconds;
}

static void CheckTransfer(File* file, const void* buffer, int64_t count, int64_t* done) {
  CHECK_OBJECT(file, File_Class);
  CHECK_POINTER(buffer);
  CHECK_POINTER(done);
  CHECK_ASSERT(count >= 0, "Negative byte count %I64d\n", count);
  *done = 0;
}

int File_Read(File* file, void* buffer, int64_t count, int64_t* done) {
  CheckTransfer(file, buffer, count, done);
  if (!OpenFor(file, "read", count)) return 0;
  if (!Os_FileRead(file->handle, buffer, count, done)) {
    Debug_Print("Failed on File_Read [%s] %I64d (%d)\n", file->name, count, Os_LastError());
    return 0;
  }
  return *done > 0;
}

int File_Write(File* file, const void* buffer, int64_t count, int64_t* done) {
  CheckTransfer(file, buffer, count, done);
  if (!OpenFor(file, "write", count)) return 0;
  if (!Os_FileWrite(file->handle, buffer, count)) {
    Debug_Print("Failed on File_Write [%s] %I64d (%d)\n", file->name, count, Os_LastError());
    return 0;
  }
  *done = count;
  return 1;
}

int File_ReadAt(File* file, int64_t offset, void* buffer, int64_t count, int64_t* done) {
  CheckTransfer(file, buffer, count, done);
  if (!OpenFor(file, "read", count)) return 0;
  if (!Os_FileReadAt(file->handle, offset, buffer, count, done)) {
    Debug_Print("Failed on File_ReadAt [%s] %I64d (%d)\n", file->name, count, Os_LastError());
    *done = 0;
    return 0;
  }
  return *done > 0;
}

int File_WriteAt(File* file, int64_t offset, const void* buffer, int64_t count, int64_t* done) {
  CheckTransfer(file, buffer, count, done);
  if (!OpenFor(file, "write", count)) return 0;
  if (!Os_FileWriteAt(file->handle, offset, buffer, count)) {
    int error = Os_LastError();
    g_lastWriteError = error;
    Debug_Print("Failed on File_WriteAt [%s] %I64d (%d)\n", file->name, count, error);
    return 0;
  }
  *done = count;
  return 1;
}

int File_GetLastWriteFailure(int* full, char* reason, int size) {
  CHECK_POINTER(full);
  CHECK_POINTER(reason);
  int error = g_lastWriteError;
  *full = error && Os_FileErrorKind(error) == OS_FILE_ERROR_FULL;
  if (size > 0) reason[0] = 0;
  if (!error) return 0;
  Os_FileErrorText(error, reason, size);
  return 1;
}

int File_Print(File* file, const char* format, ...) {
  CHECK_OBJECT(file, File_Class);
  CHECK_POINTER(format);
  if (file->handle == OS_FILE_NONE) {
    Debug_Print("File not opened for print [%s](%s)\n", file->name, format);
    return 0;
  }
  if (!file->printBuffer) file->printBuffer = static_cast<char*>(MEMORY_ALLOC(FILE_PRINT_SIZE));
  va_list args;
  va_start(args, format);
  int length = Text_FormatV(file->printBuffer, FILE_PRINT_SIZE, format, args);
  va_end(args);
  int64_t done = 0;
  if (File_Write(file, file->printBuffer, length, &done)) return 1;
  if (file->verbose) Debug_Print("Failed on write [%s](%d)\n", file->name, length);
  return 0;
}

int File_Seek(File* file, int64_t offset, int origin) {
  CHECK_OBJECT(file, File_Class);
  CHECK_ASSERT(origin >= FILE_SEEK_START && origin <= FILE_SEEK_END, "Bad origin %d\n", origin);
  if (!HasHandle(file, "seek")) return 0;
  int64_t position = 0;
  if (Os_FileSeek(file->handle, offset, origin, &position)) return 1;
  Debug_Print("Failed to seek [%s] (%d:%I64d) (%d)\n", file->name, origin, offset, Os_LastError());
  return 0;
}

int File_SeekStart(File* file) {
  return File_Seek(file, 0, FILE_SEEK_START);
}

int File_SeekEnd(File* file, int64_t offset) {
  return File_Seek(file, offset, FILE_SEEK_END);
}

int File_Tell(File* file, int64_t* position) {
  CHECK_OBJECT(file, File_Class);
  CHECK_POINTER(position);
  *position = 0;
  if (!HasHandle(file, "tell")) return 0;
  return Os_FileSeek(file->handle, 0, OS_SEEK_CURRENT, position);
}

static int ReportTruncate(File* file, int64_t length) {
  int error = Os_LastError();
  Debug_Print("Unable to truncate file [%s] [%I64d] [%d:%.8X]\n", file->name, length, error,
              error);
  return 0;
}

int File_Truncate(File* file) {
  CHECK_OBJECT(file, File_Class);
  if (!HasHandle(file, "truncate")) return 0;
  int64_t position = 0;
  if (Os_FileSeek(file->handle, 0, OS_SEEK_CURRENT, &position) &&
      Os_FileTruncate(file->handle, position)) {
    return 1;
  }
  return ReportTruncate(file, position);
}

int File_SetLength(File* file, int64_t length) {
  CHECK_OBJECT(file, File_Class);
  if (!HasHandle(file, "truncate")) return 0;
  if (Os_FileTruncate(file->handle, length)) return 1;
  return ReportTruncate(file, length);
}

int File_Flush(File* file) {
  CHECK_OBJECT(file, File_Class);
  if (!HasHandle(file, "flush")) return 0;
  if (Os_FileSync(file->handle)) return 1;
  int error = Os_LastError();
  Debug_Print("Unable to flush file [%s] [%d:%.8X]\n", file->name, error, error);
  return 0;
}

int File_Erase(File* file, const char* path) {
  CHECK_OBJECT(file, File_Class);
  CHECK_POINTER(path);
  OsFileInfo info;
  if (!ReadInfo(path, &info)) {
    Debug_Print("Unable to get info to erase [%s]\n", path);
    return 0;
  }
  int directory = info.directory;
  if (directory ? Os_DirectoryRemove(path) : Os_FileRemove(path)) return 1;
  int error = Os_LastError();
  Debug_Print(directory ? "Unable to erase directory [%s] [%d:%.8X]\n"
                        : "Unable to erase file [%s] [%d:%.8X]\n",
              path, error, error);
  return 0;
}

int File_Rename(File* file, const char* oldPath, const char* newPath) {
  CHECK_OBJECT(file, File_Class);
  CHECK_POINTER(oldPath);
  CHECK_POINTER(newPath);
  if (Os_FileRenameNoReplace(oldPath, newPath)) return 1;
  int error = Os_LastError();
  Debug_Print("Unable to rename file [%s] to [%s] [%d:%.8X]\n", oldPath, newPath, error, error);
  return 0;
}

int File_Replace(File* file, const char* oldPath, const char* newPath) {
  CHECK_OBJECT(file, File_Class);
  CHECK_POINTER(oldPath);
  CHECK_POINTER(newPath);
  if (Os_FileReplace(oldPath, newPath)) return 1;
  int error = Os_LastError();
  Debug_Print("Unable to replace file [%s] with [%s] [%d:%.8X]\n", newPath, oldPath, error, error);
  return 0;
}

static int CreateDirectory(const char* path, int verbose) {
  OsFileInfo info;
  if (Os_FileGetInfo(path, &info) && info.directory) return 1;
  if (Os_DirectoryCreate(path)) {
    if (verbose) Debug_Print("Create Dir = %s\n", path);
    return 1;
  }
  int error = Os_LastError();
  Debug_Print("Unable to create [%d:%.8X] Dir = %s\n", error, error, path);
  return 0;
}

int File_CreatePath(const char* path, int verbose) {
  CHECK_POINTER(path);
  if (verbose) Debug_Print("Check dir [%s]\n", path);
  char buffer[FILE_NAME_SIZE];
  if (!Text_Copy(buffer, path, FILE_NAME_SIZE)) {
    Debug_Print("Path too long [%s]\n", path);
    return 0;
  }
  if (!buffer[0]) return 1;
  File_NormalizePath(buffer, FILE_NAME_SIZE, 0);
  // Each ancestor in turn, then the path itself.
  for (int i = 1; buffer[i]; i++) {
    if (buffer[i] != PATH_SEPARATOR) continue;
    char kept = buffer[i];
    buffer[i] = 0;
    int created = CreateDirectory(buffer, verbose);
    buffer[i] = kept;
    if (!created) return 0;
  }
  return CreateDirectory(buffer, verbose);
}

int File_NormalizePath(char* path, int size, int trailing) {
  CHECK_POINTER(path);
  int length = Text_Length(path);
  if (length == 0) return 1;
  int ends = IsSeparator(path[length - 1]);
  if (trailing && !ends && length + 2 > size) return 0;
  for (char* c = path; *c; c++) {
    if (*c == '\\') *c = PATH_SEPARATOR;
  }
  if (trailing && !ends) {
    path[length] = PATH_SEPARATOR;
    path[length + 1] = 0;
  } else if (!trailing && ends && length > 1) {
    path[length - 1] = 0;
  }
  return 1;
}

namespace {

// Appends one component of a folder path to an absolute, normal one that ends with a separator.
void AppendComponent(std::string& folder, const std::string& part) {
  if (part.empty() || part == ".") return;
  if (part != "..") {
    folder += part;
    folder += PATH_SEPARATOR;
  } else if (folder.size() > 1) {
    folder.pop_back();
    folder.resize(folder.rfind(PATH_SEPARATOR) + 1);
  }
}

}  // namespace

int File_AbsoluteFolder(const char* path, char* out, int size) {
  CHECK_POINTER(path);
  CHECK_POINTER(out);
  if (!path[0]) return 0;
  std::string whole;
  if (path[0] != PATH_SEPARATOR) {
    char current[FILE_NAME_SIZE];
    if (!Os_GetCurrentDirectory(current, sizeof current)) return 0;
    (whole = current) += PATH_SEPARATOR;
  }
  whole += path;
  std::string folder(1, PATH_SEPARATOR);
  for (size_t at = 0, end; at <= whole.size(); at = end + 1) {
    end = whole.find(PATH_SEPARATOR, at);
    if (end == std::string::npos) end = whole.size();
    AppendComponent(folder, whole.substr(at, end - at));
  }
  return Text_Copy(out, folder.c_str(), size);
}

int File_NamePart(const char* path, char* out, int size, int strip) {
  CHECK_POINTER(path);
  CHECK_POINTER(out);
  int start = 0;
  for (int i = 0; path[i]; i++) {
    if (IsSeparator(path[i]) || path[i] == ':') start = i + 1;
  }
  int fit = Text_Copy(out, path + start, size);
  int dot = strip ? Text_FindLastChar(out, '.') : -1;
  if (dot >= 0) out[dot] = 0;
  return fit;
}
