#include "tools/controller_run.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/tracker.h"
#include "BASE/urllist.h"
#include "CLIENT/controller.h"
#include "CLIENT/torrent_prepare.h"
#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/os_process.h"
#include "corelib/os_signal.h"
#include "corelib/platform.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "corelib/url.h"
#include "tools/data_check.h"
#include "tools/download_command.h"
#include "tools/download_status.h"
#include "tools/terminal_text.h"

static const char THIS_MODULE[] = "tools/controller_run";

namespace {

constexpr double kTrackerDrain = 5;       // seconds the stop waits for the "stopped" announces
constexpr double kAnnounceWait = 10;      // seconds the end waits for the "completed" announce
constexpr double kRenameWait = 10;        // seconds complete content may keep partial file names
constexpr char kKeptLabel[] = "plaveth: a file of another length is in the way, kept (--yes overwrites it): ";

// The preparation's questions: answered by the --yes flag, the last one kept for the failure line.
struct Answers {
  bool yes;
  TorrentMessageHook ask;
  void* askValue;
  TorrentLocationHook askLocation;
  void* askLocationValue;
  std::mutex lock;
  std::string last;
  uint32_t style = 0;
  bool locationCancelled = false;
};

int Answer(void* window, const char* text, const char* caption, uint32_t style, void* value) {
  auto* answers = static_cast<Answers*>(value);
  std::string flat;
  for (const char* at = text; *at; at++) {
    bool blank = *at == '\n' || *at == '\t' || *at == ' ';
    if (!blank || (!flat.empty() && flat.back() != ' ')) flat += blank ? ' ' : *at;
  }
  {
    std::lock_guard<std::mutex> hold(answers->lock);
    answers->last = flat;
    answers->style = style;
  }
  if (answers->ask) return answers->ask(window, text, caption, style, answers->askValue);
  return answers->yes ? TORRENT_ANSWER_YES : TORRENT_ANSWER_NO;
}

int Locate(void* window, const char* title, char* path, int size, void* value) {
  auto* answers = static_cast<Answers*>(value);
  int chosen = answers->askLocation(window, title, path, size, answers->askLocationValue);
  std::lock_guard<std::mutex> hold(answers->lock);
  answers->locationCancelled = !chosen;
  return chosen;
}

}  // namespace

struct ControllerRun {
  Controller* controller;
  Manager* manager;
  const ControllerRunOptions* options;
  Answers answers;
  DownloadStatusLine line{};
  double checkStarted = 0;
  bool checkShown = false;  // the check's progress is drawn on the terminal
  bool present = false;     // the check's result was shown
  bool seeding = false;
  bool portShown = false;
  bool completed = false;  // this run completed the transfer
  bool locked = false;     // the torrent's instance lock is held (lockByInfoHash)
};

namespace {

using Run = ControllerRun;

int Fail(Run* run, int code, const char* label, const char* text) {
  DownloadStatus_End(&run->line);
  TerminalText_PrintLine(stderr, label, text);
  return code;
}

// The line and exit code of a failed preparation or check.
int Failed(Run* run) {
  int error = 0;
  char reason[DEBUG_LINE_MAX] = "", line[DEBUG_LINE_MAX + CONTROLLER_VALUE_SIZE];
  Controller_GetFailure(run->controller, &error, reason, sizeof reason);
  if (error == TORRENT_ERROR_METAINFO) {
    char source[CONTROLLER_VALUE_SIZE], shown[CONTROLLER_VALUE_SIZE];
    if (!run->options->source || !Text_Copy(source, run->options->source, sizeof source))
      Controller_GetSetting(run->controller, "Torrent", source, sizeof source);
    if (!Url_MaskSecrets(source, shown, sizeof shown)) Text_Copy(shown, source, sizeof shown);
    Text_Format(line, sizeof line, "%s: %s", shown, reason[0] ? reason : "unusable metainfo");
    return Fail(run, DOWNLOAD_EXIT_METAINFO, "plaveth: ", line);
  }
  if (error == TORRENT_ERROR_CANCELLED) {
    std::lock_guard<std::mutex> hold(run->answers.lock);
    if (run->answers.locationCancelled)
      return Fail(run, DOWNLOAD_EXIT_FOLDER, "plaveth: ", "the choice of the save location was cancelled");
    bool overwrite = run->answers.style == TORRENT_STYLE_OVERWRITE;
    if (overwrite && reason[0] && !run->answers.yes)
      return Fail(run, DOWNLOAD_EXIT_FOLDER, kKeptLabel, reason);
    Text_Format(line, sizeof line, "%s%s", run->answers.last.c_str(),
                overwrite && !run->answers.yes ? " (answered No; --yes answers Yes)" : "");
    return Fail(run, DOWNLOAD_EXIT_FOLDER, "plaveth: the save location was refused: ", line);
  }
  return Fail(run, DOWNLOAD_EXIT_FOLDER, "plaveth: ", reason[0] ? reason : "the save folder cannot be used");
}

// "complete: ..." with what this run moved; bytes of pieces that failed their check are counted apart.
void PrintCompletion(Base* base, const char* after) {
  int64_t read = 0, sent = 0, confirmed = 0, corrupt = 0, discarded = 0;
  Base_GetTransferTotals(base, &read, &sent, &confirmed, &corrupt, &discarded);
  std::printf("complete: %lld bytes received, %lld sent, %lld in pieces that failed their check%s\n",
              static_cast<long long>(read), static_cast<long long>(sent), static_cast<long long>(corrupt), after);
  std::fflush(stdout);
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
  if (Tracker_GetState(tracker) == TRACKER_LEECHING) {
    Tracker_ContactNow(tracker);
    Manager_Wake(Base_GetManager(base));
  }
  for (double end = Time_Seconds() + kAnnounceWait; pending() && Time_Seconds() < end && !Os_GetStopSignal();)
    Thread_Sleep(CONTROLLER_RUN_TURN_MS / 2);
}

// A port asked for that is taken leaves the engine listening on another one: said once.
void ShowListenPort(Run* run) {
  IpAddress bound{};
  int port = 0;
  if (run->portShown || run->options->port == 0 || !Manager_GetBoundEndpoint(run->manager, &bound, &port)) return;
  run->portShown = true;
  if (port != run->options->port)
    std::fprintf(stderr, "plaveth: port %d is in use; listening on port %d\n", run->options->port, port);
}

// What the check found before the transfer began, once it has ended; 0 when it found everything
// and nothing is to be seeded.
bool ShowPresent(Run* run) {
  BaseProgress progress{};
  if (!Controller_GetChecked(run->controller, &progress)) return true;
  run->present = true;
  if (run->checkShown) std::printf("\n");
  std::printf("present: %d/%d pieces, %lld of %lld bytes to download\n", progress.piecesPresent, progress.pieces,
              static_cast<long long>(progress.bytesLeft), static_cast<long long>(progress.totalSize));
  if (progress.bytesLeft > 0) return true;
  std::printf(run->options->seed ? "complete; seeding until interrupted\n" : "complete: nothing to download\n");
  std::fflush(stdout);
  run->seeding = run->options->seed;
  return run->seeding;
}

constexpr int kGoingOn = CONTROLLER_RUN_GOING_ON;

// The base's failure with the system's reason for the last write that failed: a full disk first.
int TransferFailed(Run* run, const char* failure) {
  int full = 0;
  char reason[128], line[BASE_LOG_SIZE + 160];
  if (!File_GetLastWriteFailure(&full, reason, sizeof reason))
    Text_Copy(line, failure, sizeof line);
  else if (full)
    Text_Format(line, sizeof line, "the disk is full (%s): %s", reason, failure);
  else
    Text_Format(line, sizeof line, "%s (%s)", failure, reason);
  return Fail(run, DOWNLOAD_EXIT_FAILED, "plaveth: transfer failed: ", line);
}

// The exit code once a failure or a stop signal ends the run; kGoingOn otherwise.
int Stopped(Run* run, int state, Base* base) {
  char failure[BASE_LOG_SIZE];
  double completed = 0;
  if (base && Base_GetFailure(base, failure, sizeof failure)) return TransferFailed(run, failure);
  // A stop ends a wait of the preparation (a metainfo FIFO nobody writes) as a failure: the stop wins.
  if (Os_GetStopSignal()) {
    DownloadStatus_End(&run->line);
    if (!run->seeding) return Fail(run, DOWNLOAD_EXIT_INTERRUPTED, "plaveth: ", "interrupted; running it again resumes the download");
    std::printf("seeding stopped\n");
    return DOWNLOAD_EXIT_DONE;
  }
  if (state == CONTROLLER_FAILED) return Failed(run);
  if (base && !run->seeding && state == CONTROLLER_DOWNLOADING && Base_GetCompleted(base, &completed) &&
      Time_Seconds() - completed > kRenameWait)
    return Fail(run, DOWNLOAD_EXIT_FAILED, "plaveth: ", "the content is complete but files keep their .partial names");
  return kGoingOn;
}

// The exit code once the completion ends the run (or, seeding, kGoingOn).
int Completed(Run* run, int state, Base* base) {
  if (state != CONTROLLER_COMPLETE || run->seeding) return kGoingOn;
  if (!base) {
    std::printf("complete\n");
    return DOWNLOAD_EXIT_DONE;
  }
  DownloadStatus_Show(&run->line, base);
  DownloadStatus_End(&run->line);
  PrintCompletion(base, run->options->seed ? "; seeding until interrupted" : "");
  run->completed = true;
  if (!run->options->seed) return DOWNLOAD_EXIT_DONE;
  run->seeding = true;
  return kGoingOn;
}

// Another instance that downloads the same torrent holds its lock: this one ends.
bool AnotherHasTheTorrent(Run* run, Base* base) {
  char hash[2 * 20 + 1] = "";
  if (!run->options->lockByInfoHash || run->locked || !base ||
      !Content_GetInfoHashText(Base_GetContent(base), hash, sizeof hash))
    return false;
  run->locked = true;
  if (Platform_CheckSingleInstance(hash, 0) != 1) return false;
  DownloadStatus_End(&run->line);
  std::printf("another instance is downloading this torrent; this one ends\n");
  return true;
}

}  // namespace

int ControllerRun_Begin(Controller* controller, Manager* manager, const ControllerRunOptions* options,
                        ControllerRun** run, int* code) {
  CHECK_POINTER(run);
  CHECK_POINTER(code);
  auto* r = new ControllerRun{controller, manager, options, {}};
  r->answers.yes = options->yes;
  r->answers.ask = options->ask;
  r->answers.askValue = options->askValue;
  r->answers.askLocation = options->askLocation;
  r->answers.askLocationValue = options->askLocationValue;
  r->checkStarted = Time_PreciseSeconds();
  Controller_SetMessageHook(controller, Answer, &r->answers);
  if (options->askLocation) Controller_SetLocationHook(controller, Locate, &r->answers);
  Manager_SetTrackerDrain(manager, kTrackerDrain);
  char torrent[CONTROLLER_VALUE_SIZE] = "";
  *code = DOWNLOAD_EXIT_METAINFO;
  if (Controller_Start(controller, manager)) {
    *code = CONTROLLER_RUN_GOING_ON;
    DownloadStatus_Begin(&r->line);
    *run = r;
    return 1;
  }
  if (options->source)
    TerminalText_PrintLine(stderr, "plaveth: not a metainfo file or URL: ", options->source);
  else if (Controller_GetSetting(controller, "Torrent", torrent, sizeof torrent) && torrent[0])
    TerminalText_PrintLine(stderr, "plaveth: the Torrent setting names no metainfo file or URL: ", torrent);
  else
    TerminalText_PrintLine(stderr, "plaveth: ", "the settings name no torrent");
  // The run stays until the controller is destroyed: the download thread may still ask.
  *run = r;
  return 0;
}

int ControllerRun_Step(ControllerRun* run) {
  CHECK_POINTER(run);
  Controller_DemoTick(run->controller);
  int state = Controller_GetState(run->controller);
  Base* base = Controller_GetBase(run->controller);
  int ending = Stopped(run, state, base);
  if (ending != kGoingOn) return ending;
  if (AnotherHasTheTorrent(run, base)) return DOWNLOAD_EXIT_DONE;
  bool engine = base && !run->options->demonstration;
  if (engine && state == CONTROLLER_CHECKING && run->line.terminal) {
    DataCheck_ShowProgress(Base_GetContent(base), run->checkStarted);
    run->checkShown = true;
  }
  if (engine && state >= CONTROLLER_DOWNLOADING && !run->present && !ShowPresent(run)) return DOWNLOAD_EXIT_DONE;
  if ((ending = Completed(run, state, base)) != kGoingOn) return ending;
  if (!engine || state < CONTROLLER_DOWNLOADING) return kGoingOn;
  ShowListenPort(run);
  DownloadStatus_ShowWhenDue(&run->line, base);
  return kGoingOn;
}

int ControllerRun_AwaitAnnounces(ControllerRun* run) {
  CHECK_POINTER(run);
  Base* base = Controller_GetBase(run->controller);
  if (base && run->completed) AwaitCompletedAnnounce(base);
  return 1;
}

int ControllerRun_End(ControllerRun** run) {
  CHECK_POINTER(run);
  delete *run;
  *run = nullptr;
  return 1;
}

int ControllerRun_Main(Controller** controller, Manager* manager, const ControllerRunOptions* options) {
  ControllerRun* run = nullptr;
  int result = DOWNLOAD_EXIT_METAINFO;
  if (ControllerRun_Begin(*controller, manager, options, &run, &result)) {
    int turn = options->demonstration ? CONTROLLER_RUN_DEMONSTRATION_TURN_MS : CONTROLLER_RUN_TURN_MS;
    while ((result = ControllerRun_Step(run)) == kGoingOn) Thread_Sleep(turn);
    if (result == DOWNLOAD_EXIT_DONE) ControllerRun_AwaitAnnounces(run);
  }
  // The download thread may still ask a question until the controller has joined it.
  Controller_Destroy(controller);
  ControllerRun_End(&run);
  return result;
}
