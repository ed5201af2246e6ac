#include "corelib/os_paths.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

namespace {

const char APPLICATION_FOLDER[] = "plaveth";
const int64_t USER_DIRS_MAX_BYTES = 64 * 1024;

struct UserFolder {
  const char* key;       // in user-dirs.dirs
  const char* fallback;  // under the home folder
};

const UserFolder USER_FOLDERS[] = {
    {"XDG_DESKTOP_DIR", "Desktop"}, {"XDG_DOCUMENTS_DIR", "Documents"}, {"XDG_MUSIC_DIR", "Music"},
    {"XDG_VIDEOS_DIR", "Videos"},   {"XDG_PICTURES_DIR", "Pictures"},
};

// An environment value as the XDG rules take it: set and absolute; an empty or relative one
// counts as unset.
const char* AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] == '/' ? value : nullptr;
}

// $HOME, else the password database's entry for the user.
bool HomeFolder(std::string* home) {
  if (const char* value = AbsoluteEnv("HOME")) {
    *home = value;
    return true;
  }
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/')
    return false;
  *home = found->pw_dir;
  return true;
}

// The environment's folder, else the folder under home.
bool BaseFolder(const char* variable, const char* underHome, std::string* folder) {
  if (const char* value = AbsoluteEnv(variable)) {
    *folder = value;
    return true;
  }
  std::string home;
  if (!HomeFolder(&home)) return false;
  *folder = home + "/" + underHome;
  return true;
}

int StoreFolder(std::string folder, char* out, int size) {
  if (folder.empty()) return 0;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.back() != '/') folder += '/';
  if (size < 1 || folder.size() >= size_t(size)) return 0;
  std::memcpy(out, folder.c_str(), folder.size() + 1);
  return 1;
}

bool IsDirectory(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Creates each missing folder on the way with mode 0700, as the XDG rules ask of base folders.
bool CreateParents(const std::string& folder) {
  for (size_t i = 1; i < folder.size(); i++) {
    if (folder[i] != '/') continue;
    if (mkdir(folder.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Creates the folder, or takes the one there when it is a real directory of the user's own, and
// makes its mode 0700.
bool MakePrivateFolder(const std::string& folder) {
  if (!CreateParents(folder)) return false;
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat status {};
  if (lstat(folder.c_str(), &status) != 0) return false;
  if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid()) {
    errno = EPERM;
    return false;
  }
  return (status.st_mode & 07777) == 0700 || chmod(folder.c_str(), 0700) == 0;
}

int PrivateFolder(const std::string& base, char* out, int size) {
  std::string folder = base + "/" + APPLICATION_FOLDER;
  return MakePrivateFolder(folder) ? StoreFolder(folder, out, size) : 0;
}

// At most USER_DIRS_MAX_BYTES of the file; empty when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  std::string text;
  int handle = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle < 0) return text;
  char buffer[4096];
  while (int64_t(text.size()) < USER_DIRS_MAX_BYTES) {
    ssize_t got = read(handle, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, size_t(got));
  }
  close(handle);
  return text;
}

std::string_view SkipBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// No "." or ".." part, no control character.
bool IsCleanPath(const std::string& path) {
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part = std::string_view(path).substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The path of one line KEY="value"; false when the line is not one of the accepted forms.
bool ParseUserDirsLine(std::string_view line, std::string_view key, const std::string& home,
                       std::string* path) {
  line = SkipBlanks(line);
  if (line.substr(0, key.size()) != key) return false;
  line = SkipBlanks(line.substr(key.size()));
  if (line.empty() || line.front() != '=') return false;
  line = SkipBlanks(line.substr(1));
  if (line.empty() || line.front() != '"') return false;
  line.remove_prefix(1);
  std::string value;
  if (line.substr(0, 5) == "$HOME") {
    line.remove_prefix(5);
    if (line.empty() || (line.front() != '/' && line.front() != '"')) return false;
    value = home;
  } else if (line.empty() || line.front() != '/') {
    return false;
  }
  for (size_t i = 0;; i++) {
    if (i == line.size()) return false;  // no closing quote
    if (line[i] == '"') break;
    if (line[i] == '\\' && ++i == line.size()) return false;
    value += line[i];
  }
  if (value.empty() || !IsCleanPath(value)) return false;
  *path = value;
  return true;
}

}  // namespace

int Os_ParseUserDirs(const char* text, int64_t length, const char* key, const char* home, char* out,
                     int size) {
  if (!text || length < 0 || !key || !home || home[0] != '/') return 0;
  std::string_view rest(text, size_t(length));
  std::string found;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::string path;
    if (ParseUserDirsLine(line, key, home, &path)) found = path;
  }
  return !found.empty() && StoreFolder(found, out, size);
}

int Os_GetUserFolder(int folder, char* out, int size) {
  if (folder < 0 || folder >= int(std::size(USER_FOLDERS))) return 0;
  const UserFolder& wanted = USER_FOLDERS[folder];
  std::string home, config;
  if (!HomeFolder(&home) || !BaseFolder("XDG_CONFIG_HOME", ".config", &config)) return 0;
  std::string text = ReadSmallFile(config + "/user-dirs.dirs");
  if (Os_ParseUserDirs(text.data(), int64_t(text.size()), wanted.key, home.c_str(), out, size))
    return 1;
  std::string usual = home + "/" + wanted.fallback;
  return StoreFolder(IsDirectory(usual) ? usual : home, out, size);
}

int Os_GetCacheRoot(char* out, int size) {
  std::string folder;
  return BaseFolder("XDG_CACHE_HOME", ".cache", &folder) && StoreFolder(folder, out, size);
}

int Os_GetTempFolder(char* out, int size) {
  const char* value = AbsoluteEnv("TMPDIR");
  return StoreFolder(value ? value : "/tmp", out, size);
}

int Os_GetPrivateCacheFolder(char* out, int size) {
  std::string base;
  return BaseFolder("XDG_CACHE_HOME", ".cache", &base) && PrivateFolder(base, out, size);
}

int Os_GetRuntimeFolder(char* out, int size) {
  const char* base = AbsoluteEnv("XDG_RUNTIME_DIR");
  if (!base || !IsDirectory(base)) return 0;
  return PrivateFolder(base, out, size);
}
