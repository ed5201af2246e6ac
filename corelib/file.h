// Files: open with retries and sharing, sequential and positioned I/O, metadata and paths.
#pragma once
#include <cstdint>

constexpr int FILE_READ = 0x01;
constexpr int FILE_WRITE = 0x02;
constexpr int FILE_TEXT = 0x10;  // bytes pass unchanged on this platform
constexpr int FILE_APPEND = 0x20;
constexpr int FILE_SHARE_READ = 0x40;
constexpr int FILE_SHARE_WRITE = 0x80;

constexpr int FILE_SEEK_START = 0;
constexpr int FILE_SEEK_CURRENT = 1;
constexpr int FILE_SEEK_END = 2;

constexpr int FILE_NAME_SIZE = 4096;  // the system's path limit, including the terminator
constexpr int FILE_PRINT_SIZE = 4096;

struct File;

// All return 1 on success and 0 on failure unless noted.
int File_Create(File** file);
int File_Destroy(File** file);
int File_SetAttempts(File* file, int attempts);
int File_SetCreateDirs(File* file, int flag);
int File_SetVerbose(File* file, int flag);

int File_Open(File* file, const char* path, int mode);
int File_Close(File* file);
int File_IsOpen(File* file);
// Stores the name and reads its information; 1 when the file exists.
int File_SetName(File* file, const char* path);
// Reads the information of path into the object, keeping its name; directories count.
int File_Exists(File* file, const char* path);
// Like File_Exists, telling apart a path where nothing is (1, exists 0) from one that cannot be
// looked at: a name on the way that is not a folder, a name too long, no permission (0, reported).
int File_Probe(File* file, const char* path, int* exists);
// The information last read; an open file's is read from it at the first of these calls.
uint64_t File_GetSize(File* file);
int File_IsFolder(File* file);
int32_t File_GetModifiedStamp(File* file);  // minute stamp, UTC
// Nanoseconds since 1970 (UTC), to the file system's precision.
int64_t File_GetModifiedTime(File* file);

// A read at the end gives 0 bytes and fails without a report.
int File_Read(File* file, void* buffer, int64_t count, int64_t* done);
int File_Write(File* file, const void* buffer, int64_t count, int64_t* done);
// Positioned I/O leaves the file position alone; ReadAt stops early only at the end.
int File_ReadAt(File* file, int64_t offset, void* buffer, int64_t count, int64_t* done);
int File_WriteAt(File* file, int64_t offset, const void* buffer, int64_t count, int64_t* done);
// The last positioned write that failed in this process: 1 with the system's reason and *full set
// when the disk (or the user's quota) had no space left; 0 when none failed.
int File_GetLastWriteFailure(int* full, char* reason, int size);
// Formats at most FILE_PRINT_SIZE - 1 characters and writes them.
int File_Print(File* file, const char* format, ...);

int File_Seek(File* file, int64_t offset, int origin);
int File_SeekStart(File* file);
int File_SeekEnd(File* file, int64_t offset);  // offset relative to the end
int File_Tell(File* file, int64_t* position);
int File_Truncate(File* file);  // at the current position
int File_SetLength(File* file, int64_t length);
int File_Flush(File* file);

int File_Erase(File* file, const char* path);
// Renames or moves; never replaces an existing file.
int File_Rename(File* file, const char* oldPath, const char* newPath);
// Renames over an existing file in one step (never a moment without newPath).
int File_Replace(File* file, const char* oldPath, const char* newPath);

int File_CreatePath(const char* path, int verbose);
// Native separators; trailing 1 ensures one at the end, 0 removes one. 0 when it does not fit.
int File_NormalizePath(char* path, int size, int trailing);
// A folder as the user spells it (relative, ".", "..", doubled or trailing separators) made
// absolute and normal: no empty, "." or ".." component, one separator at the end. The names
// are otherwise taken as given. 0 for an empty name or one that does not fit.
int File_AbsoluteFolder(const char* path, char* out, int size);
// The part after the last separator or ':'; strip cuts at its last '.'. 1 when it fit.
int File_NamePart(const char* path, char* out, int size, int strip);
