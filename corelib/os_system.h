// Platform system information: the operating system's name and version.
#pragma once

struct OsSystemVersion {
  char name[65];     // such as "Linux"
  char release[65];  // the kernel's release
  char build[65];    // the kernel's build text
  char machine[65];  // such as "x86_64"
};

int Os_GetSystemVersion(OsSystemVersion* version);
