// Open-file pool for all content I/O: files by full name, partial naming until a file completes.
#pragma once
#include <cstdint>

#include "corelib/file.h"

constexpr int STORAGE_NAME_SIZE = FILE_NAME_SIZE;  // names, including the terminator
constexpr int STORAGE_EXTENSION_SIZE = 81;          // partial extension with its leading '.'
constexpr int STORAGE_DEFAULT_MEMBERS = 10;
constexpr int STORAGE_MAX_MEMBERS = 256;

struct Storage;

// All return 1 on success and 0 on failure (logged) unless noted. Every operation holds the
// storage mutex for its whole duration.
int Storage_Create(Storage** storage);
int Storage_Destroy(Storage** storage);

// Names are checked before any disk access: no "", "." or ".." component (separators '/' and
// '\\'), no control character, and the full name plus the partial extension must fit. When a
// root folder is set (empty: none), every name must lie under it and only the part below the
// root is checked. The folder is taken in any spelling and made absolute and normal.
int Storage_SetRoot(Storage* storage, const char* folder);
// Empty: no partial naming. "partial" and ".partial" give the same result. A text holding a
// separator or control character, or longer than 80 characters, is refused.
int Storage_SetPartialExtension(Storage* storage, const char* text);
int Storage_GetPartialExtension(Storage* storage, char* out, int size);
// A file that is not complete is on disk under its working name: its name with the partial
// extension, or the working name set here for it (a content whose own files or folders include that
// name gives it another). An empty working name goes back to the extension. Working names hold
// under the extension they were set for; both names are refused like any other.
int Storage_SetWorkingName(Storage* storage, const char* name, const char* working);
// Number of files open at once; outside 1..STORAGE_MAX_MEMBERS it is clamped with a log line.
int Storage_SetMemberCount(Storage* storage, int count);
int Storage_GetMemberCount(Storage* storage);
int Storage_GetOpenCount(Storage* storage);
// 1 when a member holds the name open (names compare exactly).
int Storage_IsOpen(Storage* storage, const char* name);

// The name on disk: the name itself when it exists or no partial extension is set, else its working
// name. 0 for a refused name.
int Storage_MapName(Storage* storage, const char* name, char* mapped, int size);

// Whole-length positioned I/O; anything short fails. A read never passes the end of the file.
int Storage_Write(Storage* storage, const char* name, int64_t offset, const void* buffer, int64_t length);
int Storage_Read(Storage* storage, const char* name, int64_t offset, void* buffer, int64_t length);
// Sets the file's length (sparse where the file system allows), creating it when missing.
int Storage_SetLength(Storage* storage, const char* name, int64_t length);

// Without finalize: 1 when a member had the name open and closed it, else 0.
// With finalize: closes it and gives the file its final name; 1 when no file is left under the
// partial name (renamed now, already final, or never created), 0 when the close or the rename
// failed: the file keeps its partial name and a later call tries again.
int Storage_Close(Storage* storage, const char* name, int finalize);

// Looks for the file on disk under its final name, then its working one, opening and changing
// nothing: found 0 when neither is there. 0 (reported) when the name is refused, a name on the way
// is not a folder, the name is too long for the system, it cannot be looked at, or is a folder.
int Storage_Locate(Storage* storage, const char* name, int* found, int64_t* size);
// The size recorded in the open member (kept current by writes), else the size on disk of the
// mapped name. 0 when neither exists.
int Storage_GetSize(Storage* storage, const char* name, int64_t* size);
// Minute stamp of the open member's last write or opening, else the mapped file's on disk.
int Storage_GetTime(Storage* storage, const char* name, int32_t* stamp);
int Storage_Print(Storage* storage);
