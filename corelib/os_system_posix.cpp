#include "corelib/os_system.h"

#include <sys/utsname.h>

#include <cstdio>

int Os_GetSystemVersion(OsSystemVersion* version) {
  utsname system{};
  if (uname(&system) != 0) return 0;
  std::snprintf(version->name, sizeof version->name, "%s", system.sysname);
  std::snprintf(version->release, sizeof version->release, "%s", system.release);
  std::snprintf(version->build, sizeof version->build, "%s", system.version);
  std::snprintf(version->machine, sizeof version->machine, "%s", system.machine);
  return 1;
}
