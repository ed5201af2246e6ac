#include "corelib/os_filemode.h"

#include <sys/stat.h>

int Os_FileCopyMode(const char* model, const char* path) {
  struct stat status;
  if (stat(model, &status) != 0) return 0;
  return chmod(path, status.st_mode & 07777) == 0;
}
