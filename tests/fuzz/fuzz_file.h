// Shared by the fuzz targets that also read their input from a file: tracked memory, one temporary
// file per process (removed at exit), and the check that an input left no tracked memory behind.
// target names the fuzz target in failure lines ("xml" reports as "xml_fuzz: ...").
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "corelib/memory.h"

inline char gFuzzFilePath[128];

struct FuzzMemoryMark {
  int64_t bytes;
  int64_t blocks;
};

[[noreturn]] inline void FuzzFile_Fail(const char* target, const char* what) {
  std::fprintf(stderr, "%s_fuzz: %s\n", target, what);
  std::abort();
}

// Tracks memory and names the temporary file /tmp/plaveth-TARGET-fuzz-PID.EXTENSION.
inline void FuzzFile_Start(const char* target, const char* extension) {
  Memory_SetTracking(1);
  Memory_Init(MEMORY_MAXIMUM);
  std::snprintf(gFuzzFilePath, sizeof gFuzzFilePath, "/tmp/plaveth-%s-fuzz-%d.%s", target, int(getpid()),
                extension);
  std::atexit([] { unlink(gFuzzFilePath); });
}

// Replaces the temporary file's content with the bytes.
inline void FuzzFile_Write(const char* target, const uint8_t* data, size_t size) {
  int fd = open(gFuzzFilePath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) FuzzFile_Fail(target, "cannot open the temporary file");
  for (size_t done = 0; done < size;) {
    ssize_t wrote = write(fd, data + done, size - done);
    if (wrote <= 0) FuzzFile_Fail(target, "cannot write the temporary file");
    done += size_t(wrote);
  }
  close(fd);
}

inline FuzzMemoryMark FuzzFile_MarkMemory() { return {Memory_GetBytesInUse(), Memory_GetBlocksInUse()}; }

inline void FuzzFile_CheckMemory(const char* target, FuzzMemoryMark before) {
  int64_t bytes = Memory_GetBytesInUse() - before.bytes;
  int64_t blocks = Memory_GetBlocksInUse() - before.blocks;
  if (bytes == 0 && blocks == 0) return;
  std::fprintf(stderr, "%s_fuzz: tracked memory leaked (%lld bytes, %lld blocks)\n", target,
               static_cast<long long>(bytes), static_cast<long long>(blocks));
  std::abort();
}
