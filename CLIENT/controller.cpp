/*
 * Drives one torrent transfer for a skinned front end. It holds an XML settings document and a
 * list of user name/value pairs. On Start it builds the torrent settings and a command line from
 * them, then runs a download thread that prepares the torrent in the manager, applies traffic
 * shaping and throttles, checks existing files through a storage and cache, activates the base and
 * polls for completion, running stage scripts along the way. The atomic state and member pointer
 * are shared between that thread and callers on other threads; no base is visible until
 * preparation publishes the member. Controller_GetValue answers skin queries by group, from the
 * base or, in demonstration mode, from a counter that Controller_DemoTick advances instead of any
 * thread.
 */
#include "CLIENT/controller.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitfield.h"
#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/kickstrt.h"
#include "BASE/manager.h"
#include "BASE/storage.h"
#include "BASE/trafshap.h"
#include "BASE/traverse.h"
#include "CLIENT/torrent_prepare.h"
#include "SHARED/tshapecfg.h"
#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/os_paths.h"
#include "corelib/os_process.h"
#include "corelib/platform.h"
#include "corelib/random.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "corelib/xml.h"

// Passed with __LINE__ to Event_Wait in the completion loop.
static const char THIS_MODULE[] = "CLIENT/controller";
DEBUG_CLASS(Controller_Class, "CLIENT/controller");

namespace {

// Filled with the source kind and the raw Torrent setting, e.g. a setting of a.torrent gives
// "Dravik /MetaFile a.torrent", which Torrent_ParseCommand then splits.
constexpr char kCommand[] = "Dravik /%s %s";
// Language lookups read Application.Language.US.<name>.
constexpr char kLanguage[] = "US";
// The completion loop polls progress at most this long apart, so a cancel is seen within about 50
// ms even if it misses the stop event.
constexpr int kWatchMs = 50;
// Values above this are rejected with the failure message, not clamped; 1e9 KB times 1024 still
// fits an int64.
constexpr double kLargestThrottleKB = 1e9;   // a root rate holds no more
// TimeLeft shows "Estimating Time..." until more than 60 s have passed since downloading began.
constexpr double kEstimateAfter = 60;        // seconds before a time left is estimated
// Together with the elapsed time: at least 1 MiB must have been read before an estimate is shown.
constexpr int64_t kEstimateBytes = 1048576;  // and bytes read

// One front-end value; names match without regard to case.
struct UserValue {
  std::string name, value;
};

// A peer given before Start, handed to the base only once the check of existing files has
// finished.
struct PeerAddress {
  IpAddress address;
  int port;
};

}  // namespace

// One transfer: settings and hooks set before Start, then state written by the download thread (or
// by DemoTick) and read by value getters on other threads.
struct Controller {
  // Holds Controller_Class, the class that each CHECK_OBJECT call in this file names.
  const char* classHandle = Controller_Class;
  Xml* settingsDocument = nullptr;
  Random* random = nullptr;
  std::mutex lock;  // user values, the last script, the damped speed
  // A name that is set again keeps its place and takes the new value.
  std::vector<UserValue> userValues;  // newest first
  char lastScript[CONTROLLER_NAME_SIZE] = "";
  double damped = 0;
  // Passed to Torrent_Prepare; replaced by AnswerOtherThanYes when User.SuppressMessageBox is 1.
  TorrentMessageHook hook = nullptr;
  void* hookValue = nullptr;
  // Copied into the settings; with none, promptForSaveLocation is forced off.
  TorrentLocationHook locationHook = nullptr;
  void* locationHookValue = nullptr;
  // RunScript calls it with each stage name; without it the name is only logged.
  ControllerScriptHook scriptHook = nullptr;
  void* scriptValue = nullptr;
  // When set, Start runs no thread and every displayed value comes from counter.
  int demonstration = 0;
  // Demonstration progress from 0 to 1000 in tenths of a percent; also the "Incrementor" system
  // value.
  int counter = 0;
  // Ticks spent so far in the demonstration's complete state.
  int ticks = 0;

  // The transfer
  bool started = false;
  // Set once by Start; the controller never destroys it.
  Manager* manager = nullptr;
  // Atomic because the download thread publishes it after Torrent_Prepare while getters read it
  // through BaseOf; Destroy swaps it to null before finishing the torrent.
  std::atomic<ManagerMember*> member{nullptr};
  std::atomic<int> state{CONTROLLER_CREATED};
  // Set only by Destroy; stops the completion loop and fails a run whose check was cut short.
  std::atomic<bool> cancel{false};
  Event* stop = nullptr;  // wakes the download thread and ends a check under way
  // Written by BuildSettings before the thread starts, then read by the thread.
  TorrentSettings settings;
  char command[TORRENT_COMMAND_SIZE] = "";
  // Stored before DOWNLOADING, so TimeLeft never measures from zero.
  double startTime = 0;
  int64_t cacheSize = 0;  // bytes; 0 leaves the cache off
  int fastWithoutTracker = 0;
  int resume = -1;  // -1: as the option "AllowKickStart" says
  int portMapping = -1;  // -1: as the option "AllowPortMapping" says, when the settings have it
  BaseProgress checked{};  // what the check found, written before the downloading state
  // Filled only before Start; Controller_AddPeer refuses afterwards.
  std::vector<PeerAddress> peers;
  // Stays null in demonstration mode and when Start fails before the thread.
  Thread* thread = nullptr;
  int error = 0;                     // written by the download thread before the failed state
  // Copied from the debug layer's last error when the run fails.
  char reason[DEBUG_LINE_MAX] = "";
};

namespace {

// Null until the download thread stores the member and again after Destroy clears it, so every
// value getter must handle no base.
Base* BaseOf(Controller* c) {
  ManagerMember* member = c->member.load();
  return member ? Manager_GetBase(c->manager, member) : nullptr;
}

// Reads Application.<kind>.<name>, e.g. "Option" and "AllowKickStart" give
// Application.Option.AllowKickStart. Returns 0 with out emptied when there is no document, the
// path does not fit, the element or its value is missing, or the decoded value is too long.
int Lookup(Controller* c, const char* kind, const char* name, char* out, int size) {
  if (size > 0) out[0] = 0;
  char path[TORRENT_TEXT_SIZE];
  XmlNode* node = nullptr;
  const char* raw = nullptr;
  if (!c->settingsDocument || !Text_Format(path, sizeof path, "Application.%s.%s", kind, name) ||
      !Xml_Find(c->settingsDocument, path, &node) || !Xml_GetValue(node, &raw))
    return 0;
  if (Xml_DecodeValue(raw, out, size)) return 1;
  Debug_Print("Setting too long, ignored [%s]\n", path);
  // Emptied again so a value that failed to decode reaches the caller as empty, whatever the
  // decode left in out.
  if (size > 0) out[0] = 0;
  return 0;
}

// The window runs a stage script; headless, it has no window to act on and is named in the log.
void RunScript(Controller* c, const char* script) {
  {
    // Stored under the lock so Controller_GetLastScript on another thread reads a whole name; the
    // hook runs after the lock is released, so it may call getters that take the lock.
    std::lock_guard<std::mutex> hold(c->lock);
    Text_Copy(c->lastScript, script, sizeof c->lastScript);
  }
  if (c->scriptHook)
    c->scriptHook(script, c->scriptValue);
  else
    Debug_Print("Script [%s] of [Main] (no window: window steps skipped)\n", script);
}

// Error and reason are written before the atomic state becomes FAILED, so a caller that sees
// FAILED in Controller_GetFailure reads both.
void Fail(Controller* c, int error) {
  c->error = error;
  Debug_GetLastError(c->reason, sizeof c->reason);
  c->state = CONTROLLER_FAILED;
}

// Fails with a reason of its own, logged.
int Refuse(const char* format, const char* path) {
  // The reason is cut to DEBUG_LINE_MAX, the size of the controller's own reason.
  char line[DEBUG_LINE_MAX];
  Text_Format(line, sizeof line, format, path);
  Debug_Print("%s\n", line);
  // Fail reads the last error, so this text becomes the reason a failed check reports.
  Debug_SetLastError(line);
  // Always 0, so callers can return its result as their failure.
  return 0;
}

// A message hook that answers every prompt with TORRENT_ANSWER_NO, used when message boxes are
// suppressed.
int AnswerOtherThanYes(void*, const char*, const char*, uint32_t, void*) { return TORRENT_ANSWER_NO; }

// The user's throttles, in KB/s (0: no limit), become the root rates of the base's traffic shaper.
void ApplyThrottles(Controller* c, Base* base) {
  // Each user value, its shaper direction and the text logged when it cannot be applied.
  struct Throttle {
    const char* name;
    int direction;
    const char* failure;
  } throttles[] = {{"User.UpThrottle", TRAFFICSHAPE_OUTGOING, "Unable to apply UpThrottle\n"},
                   {"User.DownThrottle", TRAFFICSHAPE_INCOMING, "Unable to apply DownThrottle\n"}};
  for (const Throttle& throttle : throttles) {
    char value[CONTROLLER_VALUE_SIZE];
    // A value that is absent leaves that direction's rate as the shaper configuration set it.
    if (Controller_GetUserValue(c, throttle.name, value, sizeof value) != 1) continue;
    double kilobytes = Text_ToFloat(value);
    // Written as a negated test so that NaN from unreadable text is rejected too.
    if (!(kilobytes >= 0 && kilobytes <= kLargestThrottleKB)) {
      Debug_Print("%s", throttle.failure);
      continue;
    }
    // KB/s to bytes/s, rounded: 1.5 gives 1536, and 0 stays 0, which means no limit.
    if (!Base_SetThrottle(base, throttle.direction, int64_t(std::llround(kilobytes * 1024)))) Debug_Print("%s", throttle.failure);
  }
  if (Base_GetTrafficShape(base)) TrafficShape_PrintStatus(Base_GetTrafficShape(base));
}

// Storage rooted at the content's folder and a cache over it, owned by the base from now on.
int OpenIo(Controller* c, Base* base) {
  Content* content = Base_GetContent(base);
  char folder[FILE_NAME_SIZE];
  Content_GetDirectoryName(content, folder, sizeof folder);
  Storage* storage = nullptr;
  Cache* cache = nullptr;
  // The cache sits over the storage, and the base adopts both.
  Storage_Create(&storage);
  Cache_Create(&cache);
  Cache_SetStorage(cache, storage);
  // A size of 0 or less leaves the cache's own buffer setting.
  if (c->cacheSize > 0) Cache_SetBufferSize(cache, c->cacheSize);
  // Until Base_AdoptIo the controller owns both objects, so a failure here destroys them.
  if (!Storage_SetRoot(storage, folder) || !Torrent_ConfigureStorage(storage, &c->settings)) {
    Cache_Destroy(&cache);
    Storage_Destroy(&storage);
    return 0;
  }
  // Lets Destroy's Event_Set end a check under way.
  Content_SetStopEvent(content, c->stop);
  return Base_AdoptIo(base, cache, storage);
}

// The content's folder exists and takes new files.
int PrepareFolder(Content* content) {
  char folder[FILE_NAME_SIZE];
  Content_GetDirectoryName(content, folder, sizeof folder);
  // Each refusal sets the last error, which becomes the reason of the failed run.
  if (!File_CreatePath(folder, 0)) return Refuse("cannot create the folder %s", folder);
  if (!Os_IsDirectoryWritable(folder)) return Refuse("cannot write in the folder %s", folder);
  return 1;
}

// The accelerator of the manager, switched on with its folder when this run uses it.
void ConfigureResume(Controller* c) {
  // An explicit Controller_SetResume wins; otherwise the option must be exactly 1, and a missing
  // option means off.
  int on = c->resume >= 0 ? c->resume : Controller_GetOptionInt(c, "AllowKickStart", 0) == 1;
  Kickstart* kickstart = Manager_GetKickstart(c->manager);
  char folder[FILE_NAME_SIZE];
  // Without a private cache folder the accelerator cannot work, so it is switched off rather than
  // failing the run.
  if (on && (!Os_GetPrivateCacheFolder(folder, sizeof folder) || !Kickstart_SetDirectory(kickstart, folder))) {
    Debug_Print("Resume accelerator off: no private cache folder\n");
    on = 0;
  }
  Kickstart_SetOn(kickstart, on);
  Debug_Print("Resume accelerator %s\n", on ? "on" : "off");
}

// The run's choice, else the option "AllowPortMapping" when the settings have it; otherwise the
// manager's own setting (on unless its owner turned it off) stays.
void ConfigurePortMapping(Controller* c) {
  char value[CONTROLLER_VALUE_SIZE];
  // E.g. portMapping -1 with the option "0" switches mapping off; with no option at all the
  // manager is not touched.
  int on = c->portMapping;
  if (on < 0 && Controller_GetOption(c, "AllowPortMapping", value, sizeof value)) on = Text_ToInteger(value) != 0;
  if (on < 0) return;
  Manager_SetPortMapping(c->manager, on);
  Debug_Print("Port mapping %s\n", on ? "on" : "off");
}

int CheckExisting(Controller* c, Base* base) {
  Content* content = Base_GetContent(base);
  // The accelerator is handed to the content before the check so the check can use it.
  Content_SetKickstart(content, Manager_GetKickstart(c->manager));
  // Folder, I/O, check and layout in that order, each only if the previous one succeeded; cancel
  // is tested after the check because the stop event can end a check early.
  if (PrepareFolder(content) && OpenIo(c, base) && Content_CheckExisting(content, 1) == 1 && !c->cancel &&
      Content_LayOutFiles(content))
    return 1;
  Debug_Print("Failure in check of existing files\n");
  return 0;
}

void WatchForCompletion(Controller* c, Base* base) {
  while (!c->cancel) {
    BaseProgress progress{};
    Base_GetProgress(base, &progress);
    int downloading = CONTROLLER_DOWNLOADING;
    // The compare-exchange moves only DOWNLOADING to COMPLETE, so the script runs once although
    // the loop goes on, and a failed or other state is never overwritten.
    if (progress.bytesLeft == 0 && progress.filesFinal &&
        c->state.compare_exchange_strong(downloading, CONTROLLER_COMPLETE))
      RunScript(c, "DownloadComplete");
    int signalled = 0;
    // Returns early when the stop event is set; signalled is not examined because cancel decides
    // the loop.
    Event_Wait(c->stop, &signalled, kWatchMs, THIS_MODULE, __LINE__);
  }
}

// The download thread: everything from preparation to completion runs here, so Start returns at
// once.
void Download(void* argument) {
  auto* c = static_cast<Controller*>(argument);
  char value[CONTROLLER_VALUE_SIZE];
  // Only the exact value 1 suppresses message boxes.
  if (Controller_GetUserValue(c, "User.SuppressMessageBox", value, sizeof value) && int(Text_ToInteger(value)) == 1) {
    c->hook = AnswerOtherThanYes;
    c->hookValue = nullptr;
  }
  ConfigureResume(c);
  ConfigurePortMapping(c);
  ManagerMember* member = nullptr;
  // Cleared so a failed preparation reports only its own reason.
  Debug_ClearLastError();
  if (!Torrent_Prepare(nullptr, c->command, c->manager, &c->settings, c->hook, c->hookValue, &member)) {
    int error = Torrent_GetPrepareError();
    Fail(c, error);  // before the script, which may close the window at once
    // A cancelled preparation closes the window; any other failure shows the network error stage.
    RunScript(c, error == TORRENT_ERROR_CANCELLED ? "Close" : "NetworkError");
    return;
  }
  // From here on BaseOf finds the base, so skin values start reading real progress.
  c->member = member;
  c->state = CONTROLLER_CHECKING;
  Base* base = Manager_GetBase(c->manager, member);
  // The setting is only logged; web seeds are not taken from it.
  if (Controller_GetSetting(c, "ReliableURL", value, sizeof value)) Debug_Print("Web seeds not available [%s]\n", value);
  // When absent, value is emptied and passed on as an empty override.
  Controller_GetUserValue(c, "TrafficShapeOverride", value, sizeof value);
  if (!Torrent_ConfigureTrafficShape(c->settingsDocument, base, value)) Debug_Print("Unable to configure traffic shaping\n");
  ApplyThrottles(c, base);
  RunScript(c, "InitializeComplete");
  // A cancel during the check fails the run with CONTROLLER_ERROR_DATA too.
  if (!CheckExisting(c, base) || c->cancel) {
    Fail(c, CONTROLLER_ERROR_DATA);
    return;
  }
  Content* content = Base_GetContent(base);
  Bitfield* have = Content_GetHave(content);
  // Taken before DOWNLOADING is stored, so Controller_GetChecked, which answers only from
  // DOWNLOADING on, always reads a finished record.
  c->checked = BaseProgress{Content_GetTotalSize(content), Content_GetBytesLeft(content), 0, Bitfield_Size(have),
                            Bitfield_Count(have)};
  if (!Manager_IsRunning(c->manager)) Manager_SetRunning(c->manager, 1);
  // Peers are added only after the check, once the base knows which pieces are present.
  for (const PeerAddress& peer : c->peers) Base_AddPeer(base, peer.address, peer.port);
  Base_SetActive(base, 1);
  c->startTime = Time_Seconds();
  c->state = CONTROLLER_DOWNLOADING;
  RunScript(c, "CheckComplete");
  WatchForCompletion(c, base);
}

// The settings record from its defaults, the settings document and the user values.
int BuildSettings(Controller* c, char* torrent, int size) {
  // Defaults first, then options, then the Torrent setting, then user values and settings that
  // override earlier ones.
  TorrentSettings* s = &c->settings;
  Torrent_SetDefaults(s);
  s->listenPort = Manager_GetListenPort(c->manager);
  s->listenAddress = Manager_GetListenAddress(c->manager);
  s->appendTopLevelDirectory = Controller_GetOptionInt(c, "AppendTopLevelDirectory", 1);
  s->suggestOutputPath = Controller_GetOptionInt(c, "SuggestOutputPath", 1);
  s->webSeedConnections = Controller_GetOptionInt(c, "WebSeedConnections", WEBPEER_CONNECTIONS);
  // The option is in KB, e.g. 1024 gives 1048576 bytes; without it the default is 16384 KB,
  // matching WEBPEER_RUN_BYTES.
  s->webSeedRunBytes = int64_t(Controller_GetOptionInt(c, "WebSeedRequestKB", int(WEBPEER_RUN_BYTES / 1024))) * 1024;
  s->fastWithoutTracker = c->fastWithoutTracker;
  // Without a non-empty Torrent setting nothing else is read and Start fails.
  if (!Controller_GetSetting(c, "Torrent", torrent, size) || !torrent[0]) return 0;
  char value[CONTROLLER_VALUE_SIZE];
  if (Controller_GetUserValue(c, "User.Port", value, sizeof value)) s->listenPort = int(Text_ToInteger(value));
  char expanded[TORRENT_TEXT_SIZE];
  // Taken only when its folder names expand; a user save or output path below still replaces it.
  if (Controller_GetSetting(c, "SuggestedOutputPath", value, sizeof value) &&
      Platform_ExpandFolderNames(value, expanded, sizeof expanded))
    Text_Copy(s->savePath, expanded, sizeof s->savePath);
  // A save path from the user wins over everything and turns prompting off.
  if (Controller_GetUserValue(c, "User.SavePath", value, sizeof value)) {
    s->promptForSaveLocation = 0;
    Text_Copy(s->savePath, value, sizeof s->savePath);
  } else if (Controller_GetSetting(c, "PromptForOutput", value, sizeof value)) {
    // Any value other than TRUE means no prompt, and then the path is User.OutputPath, else the
    // temporary folder.
    s->promptForSaveLocation = Text_CompareNoCase(value, "TRUE") == 0;
    if (!s->promptForSaveLocation && !Controller_GetUserValue(c, "User.OutputPath", s->savePath, sizeof s->savePath))
      Platform_GetTempDir(s->savePath, sizeof s->savePath);
  }
  if (Controller_GetSetting(c, "PromptOnExit", value, sizeof value)) s->promptOnExit = int(Text_ToInteger(value));
  if (Controller_GetSetting(c, "AllowLocalIP", value, sizeof value) && Text_CompareNoCase(value, "TRUE") == 0)
    Manager_SetAllowLocalIP(c->manager, 1);
  // The value is in bytes; it reaches the cache in OpenIo.
  if (Controller_GetSetting(c, "CacheSize", value, sizeof value)) c->cacheSize = Text_ToInteger(value);
  // Without a window to prompt in, the save path is taken as the settings and the command line give it.
  s->locationHook = c->locationHook;
  s->locationHookValue = c->locationHookValue;
  if (!s->locationHook) s->promptForSaveLocation = 0;
  return 1;
}

// The setting is the command's source field (quoted when it holds blanks) and any switches after
// it; the source is loaded as a URL when it starts with a scheme, else as a file.
bool StartsWithUrl(const char* torrent) {
  // Skips one opening quote, then needs a letter followed by letters, digits, '+', '.' or '-' and
  // then "://". "C:\a.torrent" stops at ':' followed by '\', so a drive path is read as a file.
  const char* at = torrent + (torrent[0] == '"');
  if (!std::isalpha(static_cast<unsigned char>(*at))) return false;
  while (std::isalnum(static_cast<unsigned char>(*at)) || *at == '+' || *at == '.' || *at == '-') at++;
  return std::strncmp(at, "://", 3) == 0;
}

// 0 when the setting is too long, or its source field is empty or cannot be read (an unclosed quote).
int BuildCommand(const char* torrent, char* command, int size) {
  const char* kind = StartsWithUrl(torrent) ? "MetaURL" : "MetaFile";
  // A command that fills the buffer to its last character is treated as cut off.
  if (!Text_Format(command, size, kCommand, kind, torrent) || Text_Length(command) >= size - 1) {
    Debug_Print("Torrent setting too long [%s]\n", torrent);
    return 0;
  }
  auto parsed = std::make_unique<TorrentCommand>();
  Torrent_ParseCommand(command, parsed.get());
  // A source field that parses empty, such as one left by an unclosed quote, fails the setting.
  if (parsed->source[0]) return 1;
  Debug_Print("Torrent setting names no metainfo [%s]\n", torrent);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Values for the skin

int Put(char* out, int size, const char* format, double value) { return Text_Format(out, size, format, value); }

// During the check, the scan position counts instead of the pieces present: 250 of 1000 pieces
// gives 25.0.
double PiecesPercent(Controller* c, bool scanned) {
  Base* base = BaseOf(c);
  if (!base) return 0;
  BaseProgress p{};
  Base_GetProgress(base, &p);
  int32_t pieces = Content_GetPieceCount(Base_GetContent(base));
  // A content with no pieces reads as 0 rather than dividing by zero.
  if (pieces <= 0) return 0;
  int32_t done = scanned ? Content_GetScanPosition(Base_GetContent(base)) : p.piecesPresent;
  return double(done) * 100 / pieces;
}

int OverallPercent(Controller* c, char* out, int size) {
  // The demonstration counter runs 0 to 1000, shown as 0.0 to 100.0.
  if (c->demonstration) return Put(out, size, "%.1f", c->counter * 0.1);
  int state = c->state;
  if (!BaseOf(c) || state == CONTROLLER_CREATED) return Text_Copy(out, "0.0", size);
  // Any other state once a base exists shows 100.
  if (state == CONTROLLER_CHECKING || state == CONTROLLER_DOWNLOADING)
    return Put(out, size, "%.1f", PiecesPercent(c, state == CONTROLLER_CHECKING));
  return Text_Copy(out, "100", size);
}

int DownloadPercent(Controller* c, char* out, int size) {
  int state = c->state;
  // In demonstration mode the download share stays 0.0 until checking is over.
  if (c->demonstration) return state > CONTROLLER_CHECKING ? Put(out, size, "%.1f", c->counter * 0.1) : Text_Copy(out, "0.0", size);
  if (!BaseOf(c) || state == CONTROLLER_CREATED || state == CONTROLLER_CHECKING) return Text_Copy(out, "0.0", size);
  if (state == CONTROLLER_DOWNLOADING) return Put(out, size, "%.1f", PiecesPercent(c, false));
  return Text_Copy(out, "100", size);
}

int ScanningPercent(Controller* c, char* out, int size) {
  int state = c->state;
  if (c->demonstration) return state < CONTROLLER_DOWNLOADING ? Put(out, size, "%.1f", c->counter * 0.1) : Text_Copy(out, "100", size);
  // Outside the check, only CREATED shows 0.0; every later state shows 100.
  if (state == CONTROLLER_CHECKING) return Put(out, size, "%.1f", PiecesPercent(c, true));
  return Text_Copy(out, state == CONTROLLER_CREATED ? "0.0" : "100", size);
}

int Speed(Controller* c, bool damped, char* out, int size) {
  Base* base = BaseOf(c);
  if (c->demonstration) return Text_Copy(out, c->state == CONTROLLER_DOWNLOADING ? "400KB/Sec" : " ", size);
  // Blank once complete, so the skin shows no speed at the end.
  if (!base || c->state == CONTROLLER_COMPLETE) return Text_Copy(out, " ", size);
  double current = 0, average = 0, maximum = 0;
  Base_GetIncomingRates(base, &current, &average, &maximum);
  if (damped) {
    std::lock_guard<std::mutex> hold(c->lock);
    // Each call moves the damped value 10% toward the average, so the rate of calls sets the
    // smoothing: 0 then an average of 100 KB/s gives 10, 19, 27.1 KB/s.
    c->damped = 0.9 * c->damped + 0.1 * average;
    average = c->damped;
  }
  // Rates of 0.1 KB/s or less are shown as a blank.
  return average / 1024 > 0.1 ? Put(out, size, "%.1f KB/Sec ", average / 1024) : Text_Copy(out, " ", size);
}

int TimeLeft(Controller* c, char* out, int size) {
  if (c->demonstration) {
    if (c->state != CONTROLLER_DOWNLOADING) return Text_Copy(out, " ", size);
    // Counter 0 to 1000 gives "0:10 left" down to "0:0 left".
    return Text_Format(out, size, "0:%d left", 10 - c->counter / 100);
  }
  Base* base = BaseOf(c);
  BaseProgress p{};
  if (base) Base_GetProgress(base, &p);
  if (c->state != CONTROLLER_DOWNLOADING || !base || p.bytesLeft == 0) return Text_Copy(out, " ", size);
  int64_t read = 0, sent = 0, confirmed = 0, corrupt = 0, discarded = 0;
  Base_GetTransferTotals(base, &read, &sent, &confirmed, &corrupt, &discarded);
  double elapsed = Time_Seconds() - c->startTime;
  if (elapsed <= kEstimateAfter || read < kEstimateBytes) return Text_Copy(out, "Estimating Time...", size);
  double current = 0, average = 0, maximum = 0;
  Base_GetIncomingRates(base, &current, &average, &maximum);
  // Blends 10% of the current average rate with 90% of the mean since downloading began: a 0.5
  // MiB/s mean and a 1 MiB/s average give 0.55 MiB/s, so 33 MiB left takes 60 s and is formatted
  // as a duration.
  double rate = 0.1 * average + 0.9 * (double(read) / elapsed);
  double estimate = rate > 0 ? double(p.bytesLeft) / rate : CONTROLLER_TIME_LEFT_UNKNOWN;
  if (estimate < 60) return Text_Copy(out, "Less than a minute", size);
  char duration[CONTROLLER_NAME_SIZE];
  Text_FormatDuration(estimate, DURATION_WEEKS | DURATION_DAYS | DURATION_HOURS | DURATION_MINUTES | DURATION_SHORT | DURATION_ZEROS,
                      duration, sizeof duration);
  return Text_Format(out, size, "%s left", duration);
}

int SystemValue(Controller* c, const char* name, char* out, int size) {
  if (Text_CompareNoCase(name, "Random") == 0) return Text_Format(out, size, "%d", int(Random_Next(c->random)));
  if (Text_CompareNoCase(name, "Incrementor") == 0) return Text_Format(out, size, "%d", c->counter);
  // Cycles 0 to 100.0 as the counter passes each multiple of 1001.
  if (Text_CompareNoCase(name, "Percent") == 0) return Put(out, size, "%f", (c->counter % 1001) * 0.1);
  if (Text_CompareNoCase(name, "InstallFile") == 0) return Os_GetExecutablePath(out, size);
  Base* base = BaseOf(c);
  if (Text_CompareNoCase(name, "OutputFile") == 0) {
    if (c->demonstration) {
      // The FakeInstaller setting is read into at most 80 bytes; without it the name falls back to
      // notepad.exe.
      if (!Controller_GetSetting(c, "FakeInstaller", out, size > 80 ? 80 : size)) Text_Copy(out, "notepad.exe", size);
      return 1;
    }
    return base ? Content_GetFileName(Base_GetContent(base), out, size) : Text_Copy(out, " ", size);
  }
  if (Text_CompareNoCase(name, "OutputPath") == 0)
    return base && !c->demonstration ? Content_GetDirectoryName(Base_GetContent(base), out, size) : Text_Copy(out, "", size);
  return Text_Copy(out, "", size);
}

int TransferValue(Controller* c, const char* name, char* out, int size) {
  if (Text_CompareNoCase(name, "Speed") == 0) return Speed(c, false, out, size);
  if (Text_CompareNoCase(name, "DampedSpeed") == 0) return Speed(c, true, out, size);
  if (Text_CompareNoCase(name, "TimeLeft") == 0) return TimeLeft(c, out, size);
  bool downloading = c->state == CONTROLLER_DOWNLOADING;
  if (c->demonstration) {
    if (!downloading) return Text_Copy(out, " ", size);
    if (Text_CompareNoCase(name, "TotalMBytes") == 0) return Text_Copy(out, "400", size);
    // Counter 0 to 1000 gives 0 to 400 MB, the demonstration's total.
    return Put(out, size, "%.1f", c->counter * 0.4);
  }
  Base* base = BaseOf(c);
  BaseProgress p{};
  if (base) Base_GetProgress(base, &p);
  // Sizes are shown in MiB (1048576 bytes) with one decimal.
  if (Text_CompareNoCase(name, "TotalMBytes") == 0) return Put(out, size, "%.1f", double(p.totalSize) / 1048576);
  if (Text_CompareNoCase(name, "MBytesLeft") == 0) return Put(out, size, "%.1f", double(p.bytesLeft) / 1048576);
  return Text_Copy(out, "", size);
}

// What the port mapping found: "PortMapping" (the method, or "Off"), "ExternalAddress",
// "ExternalPort" (TCP's) and "ListenPort"; empty before the engine runs.
int NetworkValue(Controller* c, const char* name, char* out, int size) {
  TraverseStatus status{};
  IpAddress bound{};
  int listening = 0;
  // Before the manager runs every network value is empty.
  if (!c->manager || !Manager_IsRunning(c->manager)) return Text_Copy(out, "", size);
  Manager_GetPortMapping(c->manager, &status);
  Manager_GetBoundEndpoint(c->manager, &bound, &listening);
  // "Off" whenever traversal is not running, whatever method the status names.
  if (Text_CompareNoCase(name, "PortMapping") == 0)
    return Text_Copy(out, Traverse_IsRunning(Manager_GetTraverse(c->manager)) ? Traverse_MethodName(status.method) : "Off",
                     size);
  if (Text_CompareNoCase(name, "ExternalAddress") == 0)
    return status.external.octet[0] ? Address_Format(status.external, out, size) : Text_Copy(out, "", size);
  if (Text_CompareNoCase(name, "ExternalPort") == 0)
    return status.externalTcp ? Text_Format(out, size, "%d", status.externalTcp) : Text_Copy(out, "", size);
  if (Text_CompareNoCase(name, "ListenPort") == 0)
    return listening ? Text_Format(out, size, "%d", listening) : Text_Copy(out, "", size);
  return Text_Copy(out, "", size);
}

}  // namespace

int Controller_Create(Controller** controller) {
  CHECK_POINTER(controller);
  auto* c = new Controller;
  Random_Create(&c->random);
  // Seeded from the time in milliseconds, so each run's "Random" values differ.
  Random_Seed(c->random, uint32_t(Time_Seconds() * 1000));
  // The stop event both wakes the completion loop and, through the content, ends a check under
  // way.
  Event_Create(&c->stop);
  *controller = c;
  return 1;
}

int Controller_Destroy(Controller** controller) {
  CHECK_POINTER(controller);
  if (!*controller) return 1;
  Controller* c = *controller;
  CHECK_OBJECT(c, Controller_Class);
  c->userValues.clear();
  // Cancel and the stop event together make the thread leave either the check or the completion
  // loop.
  c->cancel = true;
  Event_Set(c->stop, 1);
  if (c->thread) {
    // The thread is joined before the torrent is finished, so it no longer uses the base when
    // Torrent_Finish runs.
    Thread_Wait(c->thread, THREAD_WAIT_FOREVER);
    Thread_Close(&c->thread);
  }
  // Swapped to null so BaseOf sees no base from here on, and the torrent is finished at most once.
  ManagerMember* member = c->member.exchange(nullptr);
  if (member) Torrent_Finish(c->manager, &member, &c->settings);
  if (c->settingsDocument) Xml_Destroy(&c->settingsDocument);
  Event_Destroy(&c->stop);
  Random_Destroy(&c->random);
  delete c;
  *controller = nullptr;
  return 1;
}

int Controller_LoadSettings(Controller* controller, const char* text, const char* name) {
  CHECK_OBJECT(controller, Controller_Class);
  CHECK_POINTER(text);
  CHECK_POINTER(name);
  Xml* document = nullptr;
  Xml_Create(&document);
  // On a parse failure the previous document stays in place.
  if (!Xml_Parse(document, text)) {
    Debug_PrintError("Unable to read XML [%s]\n", name);
    Xml_Destroy(&document);
    return 0;
  }
  if (controller->settingsDocument) Xml_Destroy(&controller->settingsDocument);
  controller->settingsDocument = document;
  return 1;
}

int Controller_GetOption(Controller* controller, const char* name, char* out, int size) {
  CHECK_OBJECT(controller, Controller_Class);
  return Lookup(controller, "Option", name, out, size);
}

int Controller_GetOptionInt(Controller* controller, const char* name, int fallback) {
  char value[CONTROLLER_VALUE_SIZE];
  return Controller_GetOption(controller, name, value, sizeof value) ? int(Text_ToInteger(value)) : fallback;
}

int Controller_GetSetting(Controller* controller, const char* name, char* out, int size) {
  CHECK_OBJECT(controller, Controller_Class);
  return Lookup(controller, "User", name, out, size);
}

int Controller_SetSetting(Controller* controller, const char* name, const char* value) {
  CHECK_OBJECT(controller, Controller_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(value);
  Controller* c = controller;
  // With no document yet, an empty Application document is made first.
  if (!c->settingsDocument && !Controller_LoadSettings(c, "<Application/>", "settings")) return 0;
  XmlNode* node = nullptr;
  XmlNode* parent = nullptr;
  const char* path[] = {"Application", "User", name};
  std::string dotted;
  for (const char* part : path) {
    if (!dotted.empty()) dotted += '.';
    dotted += part;
    // Each level of Application.User.<name> is found by its dotted path or added under the level
    // above it.
    if (!Xml_Find(c->settingsDocument, dotted.c_str(), &node) &&
        !Xml_AddElement(c->settingsDocument, parent, nullptr, part, &node))
      return 0;
    parent = node;
  }
  return Xml_SetValue(c->settingsDocument, node, value);
}

int Controller_SetUserValue(Controller* controller, const char* name, const char* value) {
  CHECK_OBJECT(controller, Controller_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(value);
  // Limits keep every stored value within the CONTROLLER_NAME_SIZE and CONTROLLER_VALUE_SIZE
  // buffers that getters copy into.
  if (Text_Length(name) >= CONTROLLER_NAME_SIZE || Text_Length(value) >= CONTROLLER_VALUE_SIZE) {
    Debug_Print("User value too long, not kept [%s]\n", name);
    return 0;
  }
  std::lock_guard<std::mutex> hold(controller->lock);
  for (UserValue& v : controller->userValues)
    if (Text_CompareNoCase(v.name.c_str(), name) == 0) {
      v.value = value;
      return 1;
    }
  // A new name goes to the front of the list.
  controller->userValues.insert(controller->userValues.begin(), UserValue{name, value});
  return 1;
}

int Controller_GetUserValue(Controller* controller, const char* name, char* out, int size) {
  CHECK_OBJECT(controller, Controller_Class);
  CHECK_POINTER(name);
  std::lock_guard<std::mutex> hold(controller->lock);
  for (const UserValue& v : controller->userValues)
    if (Text_CompareNoCase(v.name.c_str(), name) == 0) {
      Text_Copy(out, v.value.c_str(), size);
      return 1;
    }
  // A missing value leaves out empty, which callers such as the traffic-shape override rely on.
  if (size > 0) out[0] = 0;
  return 0;
}

int Controller_RemoveUserValue(Controller* controller, const char* name) {
  CHECK_OBJECT(controller, Controller_Class);
  std::lock_guard<std::mutex> hold(controller->lock);
  auto& values = controller->userValues;
  for (auto it = values.begin(); it != values.end(); ++it)
    if (Text_CompareNoCase(it->name.c_str(), name) == 0) {
      values.erase(it);
      return 1;
    }
  return 0;
}

int Controller_SetMessageHook(Controller* controller, TorrentMessageHook hook, void* value) {
  CHECK_OBJECT(controller, Controller_Class);
  controller->hook = hook;
  controller->hookValue = value;
  return 1;
}

int Controller_SetLocationHook(Controller* controller, TorrentLocationHook hook, void* value) {
  CHECK_OBJECT(controller, Controller_Class);
  controller->locationHook = hook;
  controller->locationHookValue = value;
  return 1;
}

int Controller_SetScriptHook(Controller* controller, ControllerScriptHook hook, void* value) {
  CHECK_OBJECT(controller, Controller_Class);
  controller->scriptHook = hook;
  controller->scriptValue = value;
  return 1;
}

int Controller_GetEntry(Controller* controller, const char* section, const char* name, char* out, int size) {
  CHECK_OBJECT(controller, Controller_Class);
  return Lookup(controller, section, name, out, size);
}

int Controller_SetDemonstration(Controller* controller, int on) {
  CHECK_OBJECT(controller, Controller_Class);
  controller->demonstration = on ? 1 : 0;
  return 1;
}

int Controller_AddPeer(Controller* controller, IpAddress address, int port) {
  CHECK_OBJECT(controller, Controller_Class);
  // Peers and the run options below are accepted only before Start.
  if (controller->started) return 0;
  controller->peers.push_back(PeerAddress{address, port});
  return 1;
}

int Controller_SetFastWithoutTracker(Controller* controller, int on) {
  CHECK_OBJECT(controller, Controller_Class);
  if (controller->started) return 0;
  controller->fastWithoutTracker = on ? 1 : 0;
  return 1;
}

int Controller_SetPortMapping(Controller* controller, int on) {
  CHECK_OBJECT(controller, Controller_Class);
  if (controller->started) return 0;
  // Any value other than 0 or 1 returns to following the option.
  controller->portMapping = on == 0 || on == 1 ? on : -1;
  return 1;
}

int Controller_SetResume(Controller* controller, int on) {
  CHECK_OBJECT(controller, Controller_Class);
  if (controller->started) return 0;
  // Any value other than 0 or 1 returns to following the AllowKickStart option.
  controller->resume = on == 0 || on == 1 ? on : -1;
  return 1;
}

int Controller_Start(Controller* controller, Manager* manager) {
  CHECK_OBJECT(controller, Controller_Class);
  Controller* c = controller;
  if (c->started || !manager) return 0;
  // Marked started even if the steps below fail, so a second Start is refused.
  c->started = true;
  c->manager = manager;
  char torrent[TORRENT_COMMAND_SIZE];
  if (!BuildSettings(c, torrent, sizeof torrent)) {
    RunScript(c, "NetworkError");
    return 0;
  }
  if (!BuildCommand(torrent, c->command, sizeof c->command)) {
    RunScript(c, "NetworkError");
    return 0;
  }
  // Demonstration mode starts no thread; from here Controller_DemoTick drives the state.
  if (c->demonstration) {
    c->state = CONTROLLER_CHECKING;
    RunScript(c, "InitializeComplete");
    return 1;
  }
  return Thread_Start(&c->thread, c, Download);
}

int Controller_Resume(Controller* controller) {
  CHECK_OBJECT(controller, Controller_Class);
  Base* base = BaseOf(controller);
  // Returns 0 until the download thread has published a base.
  return base ? Base_SetActive(base, 1) : 0;
}

int Controller_Pause(Controller* controller) {
  CHECK_OBJECT(controller, Controller_Class);
  Base* base = BaseOf(controller);
  return base ? Base_SetActive(base, 0) : 0;
}

int Controller_GetPeersActive(Controller* controller) {
  CHECK_OBJECT(controller, Controller_Class);
  Base* base = BaseOf(controller);
  return base ? BitBase_IsActive(Base_GetBitBase(base)) : 0;
}

int Controller_SetPeersActive(Controller* controller, int active) {
  CHECK_OBJECT(controller, Controller_Class);
  Base* base = BaseOf(controller);
  return base ? BitBase_SetActive(Base_GetBitBase(base), active) : 0;
}

int Controller_GetState(Controller* controller) {
  CHECK_OBJECT(controller, Controller_Class);
  return controller->state;
}

int Controller_GetFailure(Controller* controller, int* error, char* reason, int size) {
  CHECK_OBJECT(controller, Controller_Class);
  CHECK_POINTER(error);
  // Answers only in the failed state; otherwise error and reason are left untouched.
  if (controller->state != CONTROLLER_FAILED) return 0;
  *error = controller->error;
  return Text_Copy(reason, controller->reason, size);
}

int Controller_GetChecked(Controller* controller, BaseProgress* checked) {
  CHECK_OBJECT(controller, Controller_Class);
  CHECK_POINTER(checked);
  int state = controller->state;
  // The check record is only shown for a real run that has reached downloading.
  if (controller->demonstration || (state != CONTROLLER_DOWNLOADING && state != CONTROLLER_COMPLETE)) return 0;
  *checked = controller->checked;
  return 1;
}

Base* Controller_GetBase(Controller* controller) {
  CHECK_OBJECT(controller, Controller_Class);
  return BaseOf(controller);
}

int Controller_GetLastScript(Controller* controller, char* out, int size) {
  CHECK_OBJECT(controller, Controller_Class);
  std::lock_guard<std::mutex> hold(controller->lock);
  return Text_Copy(out, controller->lastScript, size);
}

int Controller_GetValue(Controller* controller, const char* group, const char* name, char* out, int size) {
  CHECK_OBJECT(controller, Controller_Class);
  CHECK_POINTER(group);
  CHECK_POINTER(name);
  Controller* c = controller;
  // A known group always returns 1, even when the value inside it was empty or not found; only an
  // unknown group gives 0.
  if (Text_CompareNoCase(group, "System") == 0) {
    SystemValue(c, name, out, size);
  } else if (Text_CompareNoCase(group, "Overall") == 0) {
    OverallPercent(c, out, size);
  } else if (Text_CompareNoCase(group, "Download") == 0) {
    DownloadPercent(c, out, size);
  } else if (Text_CompareNoCase(group, "Scanning") == 0) {
    ScanningPercent(c, out, size);
  } else if (Text_CompareNoCase(group, "Transfer") == 0) {
    TransferValue(c, name, out, size);
  } else if (Text_CompareNoCase(group, "Network") == 0) {
    NetworkValue(c, name, out, size);
  } else if (Text_CompareNoCase(group, "User") == 0) {
    Controller_GetUserValue(c, name, out, size);
  } else if (Text_CompareNoCase(group, "Language") == 0) {
    char key[TORRENT_TEXT_SIZE];
    // E.g. the name "Title" is looked up as Application.Language.US.Title.
    Text_Format(key, sizeof key, "%s.%s", kLanguage, name);
    Lookup(c, "Language", key, out, size);
  } else {
    return 0;
  }
  return 1;
}

// 2.5 s of checking, 10 s of downloading, 2.5 s complete, forever.
int Controller_DemoTick(Controller* controller) {
  CHECK_OBJECT(controller, Controller_Class);
  Controller* c = controller;
  if (!c->demonstration) return 1;
  int state = c->state;
  if (state == CONTROLLER_COMPLETE) {
    // Held at 1000 so percentages show 100 while complete.
    c->counter = 1000;
    // The complete state lasts 250 ticks before the cycle restarts from checking.
    if (++c->ticks <= 250) return 1;
    c->counter = 0;
    RunScript(c, "Reset");
    c->state = CONTROLLER_CHECKING;
    RunScript(c, "InitializeComplete");
    return 1;
  }
  // Checking gains 4 per tick and downloading 1, so checking takes 250 ticks and downloading 1000,
  // a quarter of the time.
  c->counter += state == CONTROLLER_CHECKING ? 4 : 1;
  if (c->counter <= 1000) return 1;
  c->counter = 0;
  if (state == CONTROLLER_CHECKING) {
    RunScript(c, "CheckComplete");
    c->state = CONTROLLER_DOWNLOADING;
  } else if (state == CONTROLLER_DOWNLOADING) {
    RunScript(c, "DownloadComplete");
    c->state = CONTROLLER_COMPLETE;
    c->ticks = 0;
  }
  return 1;
}
