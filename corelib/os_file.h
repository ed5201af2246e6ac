// Platform layer for files and directories: handles, metadata, locks and path operations.
#pragma once
#include <cstdint>

constexpr char PATH_SEPARATOR = '/';
constexpr int OS_FILE_NONE = -1;

// Access bits for Os_FileFlags.
constexpr int OS_ACCESS_READ = 0x1;
constexpr int OS_ACCESS_WRITE = 0x2;
constexpr int OS_ACCESS_CREATE = 0x4;

// Advisory lock taken at open; a conflicting holder makes the open fail at once.
constexpr int OS_LOCK_NONE = 0;
constexpr int OS_LOCK_SHARED = 1;
constexpr int OS_LOCK_EXCLUSIVE = 2;

constexpr int OS_SEEK_START = 0;
constexpr int OS_SEEK_CURRENT = 1;
constexpr int OS_SEEK_END = 2;

struct OsFileInfo {
  int exists;
  int directory;
  uint64_t size;
  int64_t modifiedSeconds;  // since 1970, UTC
  int32_t modifiedNanoseconds;  // within that second
};

// What a failed call's error code says about the path.
constexpr int OS_FILE_ERROR_OTHER = 0;
constexpr int OS_FILE_ERROR_MISSING = 1;     // nothing has that name
constexpr int OS_FILE_ERROR_NOT_FOLDER = 2;  // a name on the way is not a folder
constexpr int OS_FILE_ERROR_STOPPED = 3;     // a wait for a writer (a FIFO) ended by a stop request
constexpr int OS_FILE_ERROR_FULL = 4;        // no space left on the disk, or in the user's quota

// Functions return 1 on success, 0 on failure with Os_LastError (os_process.h) set.
uint32_t Os_FileFlags(int access);
// Opening reads no information; a folder opened for reading fails at its first read. A FIFO opened
// for reading waits for data or its writer's end; a stop request (os_signal.h) ends the wait.
int Os_FileOpen(const char* path, uint32_t flags, int lock, int* handle);
int Os_FileClose(int handle);
int Os_FileRead(int handle, void* buffer, int64_t count, int64_t* done);  // done 0 at the end
int Os_FileWrite(int handle, const void* buffer, int64_t count);          // all or failure
int Os_FileReadAt(int handle, int64_t offset, void* buffer, int64_t count, int64_t* done);
int Os_FileWriteAt(int handle, int64_t offset, const void* buffer, int64_t count);
int Os_FileSeek(int handle, int64_t offset, int origin, int64_t* position);
int Os_FileTruncate(int handle, int64_t length);
int Os_FileSync(int handle);

// 1 when the path exists; info is zeroed when it does not.
int Os_FileGetInfo(const char* path, OsFileInfo* info);
int Os_FileGetHandleInfo(int handle, OsFileInfo* info);
int Os_FileErrorKind(int error);
void Os_FileErrorText(int error, char* out, int size);
int Os_FileRemove(const char* path);
// Never replaces an existing target.
int Os_FileRenameNoReplace(const char* from, const char* to);
// Replaces an existing target in one step.
int Os_FileReplace(const char* from, const char* to);
// 1 when created or already a directory.
int Os_DirectoryCreate(const char* path);
int Os_DirectoryRemove(const char* path);
// The process's current directory, absolute.
int Os_GetCurrentDirectory(char* out, int size);
// Bytes an unprivileged user may still write on the file system that holds the path, or would hold
// it: a path that does not exist yet is measured at its nearest existing folder.
int Os_GetFreeSpace(const char* path, uint64_t* bytes);
// Creates a fresh, uniquely named directory under the system temporary folder.
int Os_DirectoryCreateTemp(char* out, int size);

void Os_FileTimeToUtc(int64_t epochSeconds, int* year, int* month1to12, int* day, int* hour,
                      int* minute);
