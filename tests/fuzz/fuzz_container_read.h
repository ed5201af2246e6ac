// Shared by the container fuzz targets: every member listed must lie inside the file, and the known
// names are read whole; a breach fails the target named.
#pragma once
#include <cstdint>
#include <vector>

#include "corelib/ffs.h"
#include "tests/fuzz/fuzz_file.h"

inline void FuzzContainer_ReadEverything(const char* target, Container* container, int64_t start, int64_t fileSize) {
  static const char* const kNames[] = {"settings.xml", "a", "b", "images/logo.bmp"};
  int count = 0;
  Container_GetMemberCount(container, &count);
  for (int i = 0; i < count; i++) {
    ContainerMember member;
    if (!Container_GetMember(container, i, &member)) continue;
    if (member.offset < start || member.offset + member.storedSize > fileSize)
      FuzzFile_Fail(target, "member outside the file");
    if (member.storedSize <= 0 || member.size < 0) FuzzFile_Fail(target, "member sizes out of range");
  }
  for (const char* name : kNames) {
    int64_t size = 0;
    if (!Container_GetSize(container, name, &size)) continue;
    if (size <= 0 || size > (int64_t(1) << 30)) FuzzFile_Fail(target, "size out of range");
    std::vector<uint8_t> out(static_cast<size_t>(size));
    Container_Read(container, name, out.data(), size);
  }
}
