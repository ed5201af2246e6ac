#include "tools/download_command.h"

#include <cstdarg>
#include <cstdio>

#include "BASE/base.h"
#include "BASE/bitfield.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/trnsport.h"
#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/os_file.h"
#include "corelib/os_process.h"
#include "corelib/os_signal.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "corelib/url.h"
#include "tools/data_check.h"
#include "tools/download_engine.h"
#include "tools/peer_endpoint.h"
#include "tools/terminal_text.h"

namespace {

constexpr double kTrackerDrain = 5;  // seconds the stop waits for the "stopped" announces

// One stderr line: "plaveth: " and the text, escaped for the terminal.
int Fail(int code, const char* format, ...) {
  char line[DEBUG_LINE_MAX];
  va_list args;
  va_start(args, format);
  Text_FormatV(line, sizeof line, format, args);
  va_end(args);
  TerminalText_PrintLine(stderr, "plaveth: ", line);
  return code;
}

const char* LastError(char* reason, int size, const char* otherwise) {
  Debug_GetLastError(reason, size);
  return reason[0] ? reason : otherwise;
}

int LoadMetainfo(Content* content, const char* source) {
  bool url = Text_BeginsWithNoCase(source, "http://") || Text_BeginsWithNoCase(source, "https://");
  int type = url ? SOURCE_URL : SOURCE_FILE;
  Debug_ClearLastError();
  if (Content_SetSource(content, type, source) && Content_Load(content)) return DOWNLOAD_EXIT_DONE;
  char shown[CONTENT_TEXT_SIZE], reason[DEBUG_LINE_MAX];
  if (!url || !Url_MaskSecrets(source, shown, sizeof shown)) Text_Copy(shown, source, sizeof shown);
  return Fail(DOWNLOAD_EXIT_METAINFO, "%s: %s", shown, LastError(reason, sizeof reason, "unusable metainfo"));
}

int FindPeers(const DownloadOptions* options, std::vector<HostRecord>* peers) {
  for (const char* text : options->peers) {
    HostRecord host{};
    if (!PeerEndpoint_Resolve(text, &host)) return Fail(DOWNLOAD_EXIT_USAGE, "peer not found: %s", text);
    peers->push_back(host);
  }
  return DOWNLOAD_EXIT_DONE;
}

// The save folder exists and takes new files.
int PrepareFolder(const char* saveFolder) {
  if (!File_CreatePath(saveFolder, 0)) return Fail(DOWNLOAD_EXIT_FOLDER, "cannot create the folder %s", saveFolder);
  if (!Os_IsDirectoryWritable(saveFolder))
    return Fail(DOWNLOAD_EXIT_FOLDER, "cannot write in the folder %s", saveFolder);
  return DOWNLOAD_EXIT_DONE;
}

int CheckData(Content* content, Event* stop) {
  Debug_ClearLastError();
  if (DataCheck_Run(content, stop)) return DOWNLOAD_EXIT_DONE;
  if (Os_GetStopSignal()) return Fail(DOWNLOAD_EXIT_INTERRUPTED, "interrupted while checking the data");
  char reason[DEBUG_LINE_MAX];
  return Fail(DOWNLOAD_EXIT_FOLDER, "cannot check the data: %s", LastError(reason, sizeof reason, "unknown reason"));
}

int CheckFreeSpace(Content* content, const char* saveFolder) {
  uint64_t free = 0;
  int64_t missing = Content_GetBytesLeft(content);
  if (!Os_GetFreeSpace(saveFolder, &free))
    return Fail(DOWNLOAD_EXIT_FOLDER, "cannot tell the free space of %s (error %d)", saveFolder, Os_LastError());
  if (missing > 0 && uint64_t(missing) > free)
    return Fail(DOWNLOAD_EXIT_FOLDER, "not enough free space in %s: %lld bytes needed, %llu available", saveFolder,
                static_cast<long long>(missing), static_cast<unsigned long long>(free));
  return DOWNLOAD_EXIT_DONE;
}

int LayOut(Content* content) {
  Debug_ClearLastError();
  if (Content_LayOutFiles(content)) return DOWNLOAD_EXIT_DONE;
  char reason[DEBUG_LINE_MAX];
  return Fail(DOWNLOAD_EXIT_FOLDER, "cannot lay out the files: %s", LastError(reason, sizeof reason, "unknown reason"));
}

void PrintPresent(Content* content) {
  std::printf("present: %d/%d pieces, %lld of %lld bytes to download\n", Bitfield_Count(Content_GetHave(content)),
              Content_GetPieceCount(content), static_cast<long long>(Content_GetBytesLeft(content)),
              static_cast<long long>(Content_GetTotalSize(content)));
  std::fflush(stdout);
}

// Folder, check, space and layout. The content's cache and storage go to the base, which frees
// them after the content, once the engine's threads have ended.
int PrepareData(Base* base, const char* folder, Event* stop) {
  Content* content = Base_GetContent(base);
  char saveFolder[FILE_NAME_SIZE], reason[DEBUG_LINE_MAX];
  Cache* cache = nullptr;
  Storage* storage = nullptr;
  Debug_ClearLastError();
  if (!DataCheck_OpenIo(content, folder, saveFolder, sizeof saveFolder, &cache, &storage))
    return Fail(DOWNLOAD_EXIT_FOLDER, "%s: %s", folder, LastError(reason, sizeof reason, "unusable folder"));
  Base_AdoptIo(base, cache, storage);
  Content_SetStopEvent(content, stop);
  int result = PrepareFolder(saveFolder);
  if (result == DOWNLOAD_EXIT_DONE) result = CheckData(content, stop);
  if (result == DOWNLOAD_EXIT_DONE) result = CheckFreeSpace(content, saveFolder);
  if (result == DOWNLOAD_EXIT_DONE) result = LayOut(content);
  return result;
}

// Everything up to the engine's start; then the engine's run, unless there is nothing to do.
int Download(Manager* manager, Base* base, const DownloadOptions* options, Event* stop) {
  Content* content = Base_GetContent(base);
  int result = LoadMetainfo(content, options->source);
  std::vector<HostRecord> peers;
  if (result == DOWNLOAD_EXIT_DONE) result = FindPeers(options, &peers);
  if (result == DOWNLOAD_EXIT_DONE) result = PrepareData(base, options->folder, stop);
  if (result != DOWNLOAD_EXIT_DONE) return result;
  PrintPresent(content);
  if (Os_GetStopSignal()) return Fail(DOWNLOAD_EXIT_INTERRUPTED, "interrupted before the transfer started");
  if (Content_GetBytesLeft(content) > 0 || options->seed) return DownloadEngine_Run(manager, base, peers, options->port, options->seed);
  std::printf("complete: nothing to download\n");
  return DOWNLOAD_EXIT_DONE;
}

}  // namespace

int DownloadCommand_Run(const DownloadOptions* options) {
  Os_CatchStopSignals();
  Transport_Init();
  Manager* manager = nullptr;
  Manager_Create(&manager);
  Manager_SetAllowLocalIP(manager, 1);
  Manager_SetListenPort(manager, options->port);
  Manager_SetTrackerDrain(manager, kTrackerDrain);
  ManagerMember* member = nullptr;
  Manager_AddMember(manager, nullptr, &member);
  Event* stop = nullptr;
  Event_Create(&stop);
  int result = Download(manager, Manager_GetBase(manager, member), options, stop);
  Manager_ReleaseMember(manager, &member);
  // The engine's threads end first (a piece check may still read); the base then frees the
  // content, its cache (writing back what it still holds) and its storage.
  Manager_Destroy(&manager);
  Event_Destroy(&stop);
  Transport_Term();
  return result;
}
