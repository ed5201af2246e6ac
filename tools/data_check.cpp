#include "tools/data_check.h"

#include <atomic>
#include <cstdio>

#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/storage.h"
#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/os_process.h"
#include "corelib/text.h"
#include "corelib/thread.h"

namespace {

struct CheckJob {
  Content* content;
  std::atomic<int> result{-1};
  char reason[DEBUG_LINE_MAX];  // the worker's last error, read once it has ended
};

void RunCheck(void* argument) {
  auto* job = static_cast<CheckJob*>(argument);
  Debug_ClearLastError();
  int result = Content_CheckExisting(job->content, 1);
  Debug_GetLastError(job->reason, sizeof job->reason);
  job->result = result;
}

// The torrent's own folder (empty for a single file) goes under the save folder.
bool PlaceUnder(Content* content, const char* saveFolder) {
  char path[FILE_NAME_SIZE], torrentFolder[FILE_NAME_SIZE];
  Content_GetDirectoryName(content, torrentFolder, sizeof torrentFolder);
  if (!Text_Copy(path, saveFolder, sizeof path) || !Text_Append(path, torrentFolder, sizeof path)) {
    Debug_PrintError("Folder name too long [%s%s]\n", saveFolder, torrentFolder);
    return false;
  }
  return Content_SetDirectoryName(content, path) == 1;
}

}  // namespace

int DataCheck_OpenIo(Content* content, const char* folder, char* saveFolder, int size, Cache** cache,
                     Storage** storage) {
  if (!folder[0]) {
    Debug_PrintError("The folder name is empty\n");
    return 0;
  }
  if (!File_AbsoluteFolder(folder, saveFolder, size)) {
    Debug_PrintError("Unable to resolve folder [%s]\n", folder);
    return 0;
  }
  Storage_Create(storage);
  Cache_Create(cache);
  Cache_SetStorage(*cache, *storage);
  if (Storage_SetRoot(*storage, saveFolder) && Storage_SetPartialExtension(*storage, ".partial") &&
      Content_SetIo(content, *cache, *storage) && PlaceUnder(content, saveFolder))
    return 1;
  DataCheck_CloseIo(content, cache, storage);
  return 0;
}

void DataCheck_CloseIo(Content* content, Cache** cache, Storage** storage) {
  Content_SetIo(content, nullptr, nullptr);
  Cache_Destroy(cache);
  Storage_Destroy(storage);
}

void DataCheck_ShowProgress(Content* content, double started) {
  int32_t done = Content_GetScanPosition(content);
  int32_t count = Content_GetPieceCount(content);
  double seconds = Time_PreciseSeconds() - started;
  double bytes = double(done) * Content_GetPieceLength(content);
  double speed = seconds > 0 ? bytes / seconds / 1e6 : 0;
  std::printf("\rchecked %d/%d pieces (%.1f%%) %.1f MB/s ", done, count, count ? 100.0 * done / count : 100.0, speed);
  std::fflush(stdout);
}

int DataCheck_Run(Content* content) {
  CheckJob job{content, {}, {}};
  Thread* thread = nullptr;
  if (!Thread_Start(&thread, &job, RunCheck)) return Content_CheckExisting(content, 1);
  bool terminal = Os_IsTerminal() == 1;
  double started = Time_PreciseSeconds();
  while (!Thread_Wait(thread, 200))
    if (terminal) DataCheck_ShowProgress(content, started);
  Thread_Close(&thread);
  if (terminal) {
    DataCheck_ShowProgress(content, started);
    std::printf("\n");
  }
  if (job.result != 1 && job.reason[0]) Debug_SetLastError(job.reason);
  return job.result == 1 ? 1 : 0;
}
