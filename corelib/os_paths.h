// Platform folders: the user's well-known folders, caches, the temporary and the runtime folder.
// Every folder given back is absolute and ends with '/'; 0 when it cannot be told or does not fit.
#pragma once
#include <cstdint>

// The user's folders of the desktop and of documents, music, videos and pictures.
constexpr int OS_FOLDER_DESKTOP = 0;
constexpr int OS_FOLDER_DOCUMENTS = 1;
constexpr int OS_FOLDER_MUSIC = 2;
constexpr int OS_FOLDER_VIDEOS = 3;
constexpr int OS_FOLDER_PICTURES = 4;

// As the user's folder settings name it; without a setting the usual folder under the home
// folder when it exists, else the home folder itself.
int Os_GetUserFolder(int folder, char* out, int size);
// The user's cache root ($XDG_CACHE_HOME, else ~/.cache); it may not exist yet.
int Os_GetCacheRoot(char* out, int size);
// $TMPDIR, else /tmp.
int Os_GetTempFolder(char* out, int size);
// This application's folder in the user's cache root, created (with the root) and kept private:
// a directory of the user's own with mode 0700.
int Os_GetPrivateCacheFolder(char* out, int size);
// This application's folder in $XDG_RUNTIME_DIR, created and kept private as above; 0 without one.
int Os_GetRuntimeFolder(char* out, int size);

// The value of key (such as "XDG_DESKTOP_DIR") in the text of a user-dirs.dirs file: the last
// line KEY="$HOME/..." or KEY="/..." that reads cleanly, with home in place of "$HOME" and
// backslash escapes undone. Other forms, "." or ".." parts and control characters are passed
// over. 1 when found and it fits in out.
int Os_ParseUserDirs(const char* text, int64_t length, const char* key, const char* home, char* out,
                     int size);
