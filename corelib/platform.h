// Desktop services asked of the system: the program's own folder, well-known folders, the user's
// cache and the single-instance guard. Every folder given back ends with a path separator.
#pragma once

// Folders for Platform_GetSpecialFolder.
constexpr int PLATFORM_FOLDER_DESKTOP = 0;
constexpr int PLATFORM_FOLDER_DOCUMENTS = 1;
constexpr int PLATFORM_FOLDER_MUSIC = 2;
constexpr int PLATFORM_FOLDER_VIDEOS = 3;
constexpr int PLATFORM_FOLDER_PICTURES = 4;
constexpr int PLATFORM_FOLDER_CACHE = 5;  // the user's cache root

// Longest name Platform_SafeName gives.
constexpr int PLATFORM_SAFE_NAME_MAX = 79;
// Room for an instance lock's file name: the safe name, '-', 40 hex digits, "-EXCLUSIVE".
constexpr int PLATFORM_LOCK_NAME_SIZE = PLATFORM_SAFE_NAME_MAX + 1 + 40 + 10 + 1;

// All return 1 on success and 0 on failure unless noted.
// The folder of the running executable.
int Platform_GetModuleDir(char* out, int size);
int Platform_GetTempDir(char* out, int size);
int Platform_GetCurrentDir(char* out, int size);
int Platform_GetSpecialFolder(int folder, char* out, int size);
// This application's private folder in the user's cache (resume data), created when missing.
int Platform_GetUserCacheDir(char* out, int size);
// Copies text with each "{Name}" replaced by that folder: "UserDocuments", "UserDesktop",
// "UserMusic", "UserVideo", "UserPictures" (letter case ignored). The result ends with a
// separator; 0 for an unknown or unclosed name, an empty result or one that does not fit.
int Platform_ExpandFolderNames(const char* text, char* out, int size);
// The name as one file name: characters other than letters, digits, '.', '_' and '-' become
// '_', at most PLATFORM_SAFE_NAME_MAX of them, never empty, "." or "..". size is at least 3.
void Platform_SafeName(const char* name, char* out, int size);
// The operating system's name and kernel release ("Linux 6.1.0-18-amd64"); the long form adds
// the kernel's build and the machine. On failure the output is "Unable to get version".
int Platform_GetOsName(int shortForm, char* out, int size);
// The file name of the name's instance lock: Platform_SafeName for the reader, then the SHA-1 of
// the whole name in hex, so that names differing anywhere (also where the safe name cuts or
// replaces characters) never share a lock. size is at least PLATFORM_LOCK_NAME_SIZE.
void Platform_InstanceLockName(const char* name, char* out, int size);
// 1 when another process holds the instance lock of the name; otherwise this process takes it
// and keeps it until it ends, and the result is 0. With message 1 a second instance is told so.
// The lock is the file Platform_InstanceLockName in this application's runtime folder, else in
// its private cache folder; when it cannot be taken, "Unable to lock instance count" and 0.
int Platform_CheckSingleInstance(const char* name, int message);
