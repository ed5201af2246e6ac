#include "corelib/platform.h"

#include <string>

#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/os_file.h"
#include "corelib/os_instance.h"
#include "corelib/os_paths.h"
#include "corelib/os_process.h"
#include "corelib/os_system.h"
#include "corelib/sha1.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "corelib/platform";

static_assert(PLATFORM_FOLDER_DESKTOP == OS_FOLDER_DESKTOP &&
              PLATFORM_FOLDER_DOCUMENTS == OS_FOLDER_DOCUMENTS &&
              PLATFORM_FOLDER_MUSIC == OS_FOLDER_MUSIC && PLATFORM_FOLDER_VIDEOS == OS_FOLDER_VIDEOS &&
              PLATFORM_FOLDER_PICTURES == OS_FOLDER_PICTURES);

namespace {

struct NamedFolder {
  const char* name;
  int folder;
};

const NamedFolder NAMED_FOLDERS[] = {
    {"UserDocuments", PLATFORM_FOLDER_DOCUMENTS}, {"UserDesktop", PLATFORM_FOLDER_DESKTOP},
    {"UserMusic", PLATFORM_FOLDER_MUSIC},         {"UserVideo", PLATFORM_FOLDER_VIDEOS},
    {"UserPictures", PLATFORM_FOLDER_PICTURES},
};

bool FolderByName(const std::string& name, int* folder) {
  for (const NamedFolder& named : NAMED_FOLDERS) {
    if (Text_CompareNoCase(named.name, name.c_str()) != 0) continue;
    *folder = named.folder;
    return true;
  }
  return false;
}

bool IsSafeNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

int Platform_GetModuleDir(char* out, int size) {
  CHECK_POINTER(out);
  char path[FILE_NAME_SIZE];
  if (!Os_GetExecutablePath(path, FILE_NAME_SIZE)) return 0;
  path[Text_FindLastChar(path, PATH_SEPARATOR) + 1] = 0;
  return Text_Copy(out, path, size);
}

int Platform_GetTempDir(char* out, int size) {
  CHECK_POINTER(out);
  return Os_GetTempFolder(out, size);
}

int Platform_GetCurrentDir(char* out, int size) {
  CHECK_POINTER(out);
  return Os_GetCurrentDirectory(out, size) && File_NormalizePath(out, size, 1);
}

int Platform_GetSpecialFolder(int folder, char* out, int size) {
  CHECK_POINTER(out);
  CHECK_ASSERT(folder >= PLATFORM_FOLDER_DESKTOP && folder <= PLATFORM_FOLDER_CACHE,
               "Unknown folder %d\n", folder);
  int found = folder == PLATFORM_FOLDER_CACHE ? Os_GetCacheRoot(out, size)
                                              : Os_GetUserFolder(folder, out, size);
  if (found) return 1;
  int error = Os_LastError();
  Debug_Print("Unable to get special folder (%d : %.8X)\n", error, error);
  return 0;
}

int Platform_GetUserCacheDir(char* out, int size) {
  CHECK_POINTER(out);
  if (Os_GetPrivateCacheFolder(out, size)) return 1;
  int error = Os_LastError();
  Debug_Print("Unable to get cache folder (%d : %.8X)\n", error, error);
  return 0;
}

int Platform_ExpandFolderNames(const char* text, char* out, int size) {
  CHECK_POINTER(text);
  CHECK_POINTER(out);
  std::string result;
  for (const char* c = text; *c; c++) {
    if (*c != '{') {
      result += *c;
      continue;
    }
    int close = Text_FindChar(c, '}');
    int folder = 0;
    if (close < 0 || !FolderByName(std::string(c + 1, size_t(close - 1)), &folder)) {
      Debug_Print("Unknown special folder\n");
      return 0;
    }
    char path[FILE_NAME_SIZE];
    if (!Platform_GetSpecialFolder(folder, path, FILE_NAME_SIZE)) return 0;
    result += path;
    c += close;
  }
  return !result.empty() && Text_Copy(out, result.c_str(), size) &&
         File_NormalizePath(out, size, 1);
}

void Platform_SafeName(const char* name, char* out, int size) {
  CHECK_POINTER(name);
  CHECK_POINTER(out);
  CHECK_ASSERT(size >= 3, "Name buffer of %d bytes\n", size);
  int limit = size - 1 < PLATFORM_SAFE_NAME_MAX ? size - 1 : PLATFORM_SAFE_NAME_MAX;
  int length = 0;
  for (; name[length] && length < limit; length++)
    out[length] = IsSafeNameChar(name[length]) ? name[length] : '_';
  out[length] = 0;
  if (length == 0 || Text_Compare(out, ".") == 0 || Text_Compare(out, "..") == 0) {
    Text_Copy(out, length == 2 ? "__" : "_", size);
  }
}

int Platform_GetOsName(int shortForm, char* out, int size) {
  CHECK_POINTER(out);
  OsSystemVersion version{};
  if (!Os_GetSystemVersion(&version)) {
    Text_Copy(out, "Unable to get version", size);
    return 0;
  }
  std::string name = std::string(version.name) + " " + version.release;
  if (!shortForm) name += std::string(" (") + version.build + ") " + version.machine;
  return Text_Copy(out, name.c_str(), size);
}

void Platform_InstanceLockName(const char* name, char* out, int size) {
  CHECK_POINTER(name);
  CHECK_ASSERT(size >= PLATFORM_LOCK_NAME_SIZE, "Lock name buffer of %d bytes\n", size);
  char safe[PLATFORM_SAFE_NAME_MAX + 1];
  Platform_SafeName(name, safe, sizeof safe);
  uint8_t digest[SHA1_DIGEST_SIZE];
  Sha1_Compute(name, Text_Length(name), digest);
  char hex[2 * SHA1_DIGEST_SIZE + 2];  // Text_ToHexLower keeps size - 2 characters
  Text_ToHexLower(digest, SHA1_DIGEST_SIZE, hex, sizeof hex);
  Text_Format(out, size, "%s-%s-EXCLUSIVE", safe, hex);
}

int Platform_CheckSingleInstance(const char* name, int message) {
  CHECK_POINTER(name);
  char lockName[PLATFORM_LOCK_NAME_SIZE];
  Platform_InstanceLockName(name, lockName, sizeof lockName);
  char folder[FILE_NAME_SIZE] = {};
  int found = Os_GetRuntimeFolder(folder, FILE_NAME_SIZE) ||
              Os_GetPrivateCacheFolder(folder, FILE_NAME_SIZE);
  std::string path = std::string(folder) + lockName;
  int taken = 0;
  if (!found || !Os_InstanceLock(path.c_str(), &taken)) {
    Os_ShowErrorBox(name, "Unable to lock instance count\n");
    return 0;
  }
  if (taken) return 0;
  if (message) Os_ShowErrorBox(name, "Only a single instance of this application can run\n");
  return 1;
}
