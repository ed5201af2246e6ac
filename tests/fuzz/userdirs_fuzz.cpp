// libFuzzer target: user-dirs.dirs texts. A folder found is absolute, ends with '/', fits, and
// holds no control character and no "." or ".." part.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corelib/os_paths.h"

namespace {

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "userdirs_fuzz: %s\n", what);
  std::abort();
}

void CheckFolder(const char* folder, int size) {
  int length = int(std::strlen(folder));
  Require(length > 0 && length < size, "folder does not fit");
  Require(folder[0] == '/' && folder[length - 1] == '/', "folder not absolute or not ending with '/'");
  for (int i = 0; i < length; i++) Require(static_cast<unsigned char>(folder[i]) >= 0x20, "control character");
  std::string path = std::string(folder) + "/";
  Require(path.find("/./") == std::string::npos && path.find("/../") == std::string::npos,
          "'.' or '..' part");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  for (const char* key : {"XDG_DESKTOP_DIR", "XDG_MUSIC_DIR"}) {
    char folder[64];
    if (Os_ParseUserDirs(text, int64_t(size), key, "/home/user", folder, sizeof folder))
      CheckFolder(folder, sizeof folder);
  }
  return 0;
}
