#include "tools/download_engine.h"

#include <cstdio>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/tracker.h"
#include "BASE/urllist.h"
#include "corelib/os_process.h"
#include "corelib/os_signal.h"
#include "corelib/thread.h"
#include "tools/download_command.h"
#include "tools/download_status.h"
#include "tools/terminal_text.h"

namespace {

constexpr int kTurnMs = 100;
constexpr double kAnnounceWait = 10;     // seconds the end waits for the "completed" announce
constexpr double kRenameWait = 10;       // seconds complete content may keep partial file names
constexpr double kListenWait = 5;        // seconds the start waits to learn the listening port

struct Watch {
  Base* base;
  DownloadStatusLine line;
};

void EndStatusLine(Watch* watch) { DownloadStatus_End(&watch->line); }

// "complete: ..." with what this run moved; bytes of pieces that failed their check are counted apart.
void PrintCompletion(Base* base, const char* after) {
  int64_t read = 0, sent = 0, confirmed = 0, corrupt = 0, discarded = 0;
  Base_GetTransferTotals(base, &read, &sent, &confirmed, &corrupt, &discarded);
  std::printf("complete: %lld bytes received, %lld sent, %lld in pieces that failed their check%s\n",
              static_cast<long long>(read), static_cast<long long>(sent), static_cast<long long>(corrupt), after);
  std::fflush(stdout);
}

bool AllFilesFinal(Base* base) {
  BaseProgress progress{};
  Base_GetProgress(base, &progress);
  return progress.filesFinal == 1;
}

constexpr int kGoingOn = -1;

// The exit code when a failure of the base, partial file names left long after the completion,
// or a stop signal ends the run; kGoingOn otherwise.
int Ending(Watch* watch, bool seeding) {
  char failure[BASE_LOG_SIZE];
  double completed = 0;
  if (Base_GetFailure(watch->base, failure, sizeof failure)) {
    EndStatusLine(watch);
    TerminalText_PrintLine(stderr, "plaveth: transfer failed: ", failure);
    return DOWNLOAD_EXIT_FAILED;
  }
  if (!seeding && Base_GetCompleted(watch->base, &completed) && Time_Seconds() - completed > kRenameWait &&
      !AllFilesFinal(watch->base)) {
    EndStatusLine(watch);
    std::fprintf(stderr, "plaveth: the content is complete but files keep their .partial names\n");
    return DOWNLOAD_EXIT_FAILED;
  }
  if (!Os_GetStopSignal()) return kGoingOn;
  EndStatusLine(watch);
  if (seeding) {
    std::printf("seeding stopped\n");
    return DOWNLOAD_EXIT_DONE;
  }
  std::fprintf(stderr, "plaveth: interrupted; the same command resumes the download\n");
  return DOWNLOAD_EXIT_INTERRUPTED;
}

bool Complete(Base* base) {
  double when = 0;
  return Base_GetCompleted(base, &when) == 1 && AllFilesFinal(base);
}

// A tracker that took our "started" announce hears "completed" before the stop; bounded, and cut
// short by a stop signal.
void AwaitCompletedAnnounce(Base* base) {
  Tracker* tracker = Base_GetTracker(base);
  if (UrlList_Count(Content_GetTrackerList(Base_GetContent(base))) == 0) return;
  auto pending = [tracker] {
    int state = Tracker_GetState(tracker);
    return Tracker_IsRegistered(tracker) && !Tracker_AllFailed(tracker) &&
           (state == TRACKER_LEECHING || state == TRACKER_COMPLETED);
  };
  if (Tracker_GetState(tracker) == TRACKER_LEECHING) Tracker_ContactNow(tracker);
  for (double end = Time_Seconds() + kAnnounceWait; pending() && Time_Seconds() < end && !Os_GetStopSignal();)
    Thread_Sleep(kTurnMs / 2);
}

// Waits for the end of the run and returns its exit code.
int WatchRun(Watch* watch, bool seed) {
  BaseProgress progress{};
  Base_GetProgress(watch->base, &progress);
  bool seeding = progress.bytesLeft == 0;
  if (seeding) std::printf("complete; seeding until interrupted\n");
  std::fflush(stdout);
  for (;; Thread_Sleep(kTurnMs)) {
    int ending = Ending(watch, seeding);
    if (ending != kGoingOn) return ending;
    if (!seeding && Complete(watch->base)) {
      DownloadStatus_Show(&watch->line, watch->base);
      EndStatusLine(watch);
      PrintCompletion(watch->base, seed ? "; seeding until interrupted" : "");
      if (!seed) {
        AwaitCompletedAnnounce(watch->base);
        return DOWNLOAD_EXIT_DONE;
      }
      seeding = true;
    }
    DownloadStatus_ShowWhenDue(&watch->line, watch->base);
  }
}

// A port asked for that is taken leaves the engine listening on another one: said once.
void ReportListenPort(Manager* manager, int asked) {
  if (asked == 0) return;
  IpAddress bound{};
  int port = 0;
  for (double end = Time_Seconds() + kListenWait; !Manager_GetBoundEndpoint(manager, &bound, &port) && Time_Seconds() < end;)
    Thread_Sleep(kTurnMs / 2);
  if (port != 0 && port != asked)
    std::fprintf(stderr, "plaveth: port %d is in use; listening on port %d\n", asked, port);
}

}  // namespace

int DownloadEngine_Run(Manager* manager, Base* base, const std::vector<HostRecord>& peers, int port, bool seed) {
  Manager_SetRunning(manager, 1);
  ReportListenPort(manager, port);
  for (const HostRecord& peer : peers) Base_AddPeer(base, peer.address, peer.port);
  Base_SetActive(base, 1);
  Watch watch{base, {}};
  DownloadStatus_Begin(&watch.line);
  int result = WatchRun(&watch, seed);
  Base_SetActive(base, 0);
  Manager_SetRunning(manager, 0);
  return result;
}
