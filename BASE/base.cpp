// Content base: the parts of one torrent, their start and stop, the turn and the base log.
#include "BASE/base.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "BASE/assoclist.h"
#include "BASE/bitbase.h"
#include "BASE/bitfield.h"
#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/ipfilter.h"
#include "BASE/iplist.h"
#include "BASE/kickstrt.h"
#include "BASE/filelist.h"
#include "BASE/manager.h"
#include "BASE/piecepicker.h"
#include "BASE/storage.h"
#include "BASE/tracker.h"
#include "BASE/trafshap.h"
#include "BASE/webbase.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/random.h"
#include "corelib/text.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "BASE/base";
DEBUG_CLASS(Base_Class, "BASE/base");

// Buffer for the torrent's short name that prefixes verbose log lines, printed right-aligned in 10
// columns.
constexpr int kShortName = 10;
// Class the peers get when a throttle is set before any peer class was configured.
constexpr char kDefaultPeerClass[] = "Peers";
constexpr char kThrottleRoot[] = "Throttle";
// Rule set identifiers indexed by the direction value, the same index Base_SetThrottle uses for
// throttle[].
const char* const kThrottleSet[2] = {"Throttle.Outgoing", "Throttle.Incoming"};

struct Base {
  const char* classHandle;
  // Read and written under the lock, since the application starts and stops the base from other
  // threads.
  int active;
  int verbose;
  int fastWithoutTracker;
  Mutex* lock;
  // Set on every stop request and cleared on a start.
  Event* stop;
  Random* random;
  char logText[BASE_LOG_SIZE];
  // Counts every Base_Log call.
  int logCount;
  double startTime;
  double stopTime;
  double completionTime;
  int completed;      // in this run; completionTime holds its time
  int finishPending;  // stopped: the manager thread still finalises the files
  int started;        // once active: the check of the data had ended
  // SaveResumeWhenDue compares the clock and the bytes left against these two.
  double resumeSavedAt;    // the last resume record: when, and the bytes then missing
  int64_t resumeSavedLeft;
  // Keeps CheckDisk to one file walk per second.
  double diskCheckedAt;
  BaseProgress progress;  // under the lock
  // Reset to one second before the start, so the first check after completion runs at once.
  double filesCheckedAt;
  int failed;
  // The first reason only; later failures do not overwrite it.
  char failure[BASE_LOG_SIZE];
  PiecePicker* picker;
  Cache* cache;  // owned once adopted
  Storage* storage;
  Manager* manager;
  Content* content;
  IPList* addresses;
  Tracker* tracker;
  BitBase* bitBase;
  WebBase* webBase;
  TrafficShape* shaper;  // the base's own, when one was made
  char peerClass[TRAFFICSHAPE_ID_SIZE];  // under the lock
  AssocList* webClasses;  // web seed identifier -> class
  int64_t throttle[2];    // bytes per second by direction, 0: none; under the lock
};

namespace {

Base* Of(void* context) { return static_cast<Base*>(context); }

// Another thread changed what the engine thread acts on.
void Wake(Base* base) {
  // Before Base_SetParent there is no manager, and nothing is woken.
  if (base->manager) Manager_Wake(base->manager);
}

// What the tracker reports for us in each announce.
int DescribeForTracker(void* context, TrackerAnnounce* announce) {
  Base* base = Of(context);
  Manager* m = base->manager;
  // Fields not filled below, such as other counters, go out as zero.
  std::memset(announce, 0, sizeof *announce);
  Content_GetInfoHash(base->content, announce->infoHash, sizeof announce->infoHash);
  Manager_GetPeerId(m, announce->peerId, sizeof announce->peerId);
  IpAddress bound{};
  // The bound endpoint's port when there is one, else the manager's listen port.
  if (!Manager_GetBoundEndpoint(m, &bound, &announce->port)) announce->port = Manager_GetListenPort(m);
  BitBaseTotals totals{};
  BitBase_GetTransferTotals(base->bitBase, &totals);
  announce->downloaded = totals.read;
  announce->uploaded = totals.sent;
  announce->left = Content_GetBytesLeft(base->content);
  announce->key = Manager_GetAnnounceKey(m);
  Bitfield* have = Content_GetHave(base->content);
  // A torrent with no pieces yet (bitfield size 0) is never reported complete.
  announce->complete = Bitfield_Size(have) > 0 && Bitfield_IsFull(have);
  Manager_GetUserAgent(m, announce->userAgent, sizeof announce->userAgent);
  Manager_GetProxy(m, announce->proxyUrl, sizeof announce->proxyUrl);
  BitBase_GetConnectionCounts(base->bitBase, &announce->counters[TRACKER_IN_CONNECTIONS],
                              &announce->counters[TRACKER_OUT_CONNECTIONS]);
  return 1;
}

// Our own listening endpoint, as a tracker lists it back to us: on loopback or the bound address.
bool IsOwnEndpoint(Base* base, IpAddress address, int port) {
  IpAddress bound{};
  int boundPort = 0;
  // Without a bound endpoint, or on another port, nothing counts as ourselves.
  if (!Manager_GetBoundEndpoint(base->manager, &bound, &boundPort) || port != boundPort) return false;
  // Any 127.x.x.x address with our port counts as ourselves, as does the bound address.
  return address.octet[0] == 127 || Address_Equal(address, bound);
}

// A peer a tracker named: into the address list unless it is ourselves or the IP filter refuses it.
int AddTrackerPeer(void* context, IpAddress address, int port) {
  Base* base = Of(context);
  if (IsOwnEndpoint(base, address, port) || !IPFilter_Allow(Manager_GetIPFilter(base->manager), address)) return 0;
  IPEntry* entry = nullptr;
  if (!IPList_Add(base->addresses, address, port, IPLIST_KIND_PEER, &entry)) return 0;
  int heard = 0, attempts = 0, good = 0;
  IPList_GetCounts(base->addresses, entry, &heard, &attempts, &good);
  // The source is set only when this is the first time the entry was heard, so a peer known from
  // elsewhere keeps its source.
  if (heard == 1) IPList_SetSource(base->addresses, entry, IPLIST_SOURCE_TRACKER);
  Wake(base);  // the swarm's turn of this round has passed
  return 1;
}

BitBase* SwarmOf(void* context) { return Of(context)->bitBase; }

// The picker sees the swarm through these callbacks; context is the Base, and both the peers' and
// the web seeds' request queues are visited.
void PickerForEachQueue(void* context, void (*visit)(void* arg, SliceQueue* queue), void* arg) {
  BitBase_ForEachRequestQueue(SwarmOf(context), visit, arg);
  WebBase_ForEachRequestQueue(Of(context)->webBase, visit, arg);
}

int PickerWebSeedFetching(void* context, int32_t index) { return WebBase_IsFetching(Of(context)->webBase, index); }

int PickerCountAvailability(void* context, uint8_t* counts, int32_t pieceCount) {
  return Base_CountAvailability(Of(context), counts, pieceCount);
}

int PickerHandOff(void* context, void* requester, SliceQueue* queue, int32_t* lastIndex) {
  // Hand-off and end game take the requester as a swarm peer.
  return BitBase_HandOff(SwarmOf(context), static_cast<BitPeer*>(requester), queue, lastIndex);
}

void PickerCancelPiece(void* context, int32_t index) { BitBase_CancelPiece(SwarmOf(context), index); }

int PickerEndGame(void* context, void* requester, Bitfield* pieces, SliceQueue* queue, int32_t* lastIndex) {
  return BitBase_EndGame(SwarmOf(context), static_cast<BitPeer*>(requester), pieces, queue, lastIndex);
}

// Whole kibibytes, rounded down: 1535 bytes gives 1.
int64_t KiB(int64_t bytes) { return bytes / 1024; }

// Complete files take their own names; one that cannot is the transfer's failure, named.
bool NameCompletedFiles(Base* base) {
  // On failure the last recorded error becomes the reason and Base_Fail stops the base.
  if (FileList_MarkCompleted(Content_GetFileList(base->content), Content_GetHave(base->content), 0, 0)) return true;
  char reason[BASE_LOG_SIZE];
  Debug_GetLastError(reason, sizeof reason);
  Base_Fail(base, reason);
  return false;
}

// Completed files get their final names and every file is closed: on the manager thread after a
// stop, or at the destruction when no turn came.
void FinishFiles(Base* base) {
  // Cleared before the work, so the later of a turn after the stop and the destruction finds
  // nothing to do.
  if (!base->finishPending) return;
  base->finishPending = 0;
  NameCompletedFiles(base);
  FileList_SetLocked(Content_GetFileList(base->content), 0);
}

void LogCompletion(Base* base, double now) {
  char session[64];
  Text_FormatDuration(now - base->startTime, DURATION_HOURS | DURATION_MINUTES | DURATION_SECONDS, session,
                      sizeof session);
  Base_Log(base, "Download completed (session time %s)", session);
  BitBaseTotals t{};
  BitBase_GetTransferTotals(base->bitBase, &t);
  // The ratio line needs bytes read, which also keeps the division away from zero.
  if (t.read > 0)
    Base_Log(base, "Performance: %I64dk sent / %I64dk read / %I64dk confirmed / %I64dk corrupt / %I64dk discarded (Ratio %.2f:1)",
             KiB(t.sent), KiB(t.read), KiB(t.confirmed), KiB(t.corrupt), KiB(t.discarded), double(t.sent) / double(t.read));
  // A tracker still in the leeching state is contacted now rather than waiting for its next
  // contact.
  if (Tracker_GetState(base->tracker) == TRACKER_LEECHING) Tracker_ContactNow(base->tracker);
  // The seed mode line is logged only when every complete file took its final name.
  if (NameCompletedFiles(base)) Base_Log(base, "Active as pure content source (seed mode).");
}

void LogSummary(Base* base) {
  char operational[64];
  Text_FormatDuration(base->stopTime - base->startTime, DURATION_HOURS | DURATION_MINUTES | DURATION_SECONDS,
                      operational, sizeof operational);
  Base_Log(base, "Operational         : %s", operational);
  Base_Log(base, "Hash Failures       : %d", Content_GetFailedCount(base->content));
  BitBaseTotals t{};
  BitBase_GetTransferTotals(base->bitBase, &t);
  // A run that moved no bytes logs only its time and hash failures.
  if (t.read == 0 && t.sent == 0) return;
  Base_Log(base, "BitPeer Transfer    : %I64dk sent / %I64dk read / %I64dk confirmed / %I64dk corrupt / %I64dk discarded (%.1f%%)",
           KiB(t.sent), KiB(t.read), KiB(t.confirmed), KiB(t.corrupt), KiB(t.discarded), 100.0);
  // Index 1 holds the average and 2 the maximum, as the log line below reads them.
  double in[3] = {}, out[3] = {};
  BitBase_GetIncomingRates(base->bitBase, &in[0], &in[1], &in[2]);
  BitBase_GetOutgoingRates(base->bitBase, &out[0], &out[1], &out[2]);
  Base_Log(base, "BitPeer Performance : Overall (In: %.1fk  Out: %.1fk)  Max (In: %.1fk  Out: %.1fk)", in[1] / 1024,
           out[1] / 1024, in[2] / 1024, out[2] / 1024);
  int64_t incoming = 0, outgoing = 0;
  BitBase_GetSessionConnections(base->bitBase, &incoming, &outgoing);
  Base_Log(base, "BitPeer Connections : %I64d incoming / %I64d outgoing", incoming, outgoing);
}

bool AllFilesFinal(FileList* files) {
  FileMember* member = nullptr;
  for (int more = FileList_First(files, &member); more; more = FileList_Next(files, &member))
    if (!FileList_IsMemberPad(files, member) && !FileList_IsMemberCompleted(files, member)) return false;
  return true;
}

// Published for other threads; the file names are looked at once a second once complete.
void PublishProgress(Base* base, double now) {
  Bitfield* have = Content_GetHave(base->content);
  // filesFinal is carried over from the last published value, so once true it stays true without
  // walking the files again; a start resets it to 0.
  BaseProgress p{Content_GetTotalSize(base->content), Content_GetBytesLeft(base->content), base->progress.filesFinal,
                 Bitfield_Size(have), Bitfield_Count(have)};
  // The walk runs only after completion, while names are not yet final, and at most once a second.
  if (base->completed && !p.filesFinal && now - base->filesCheckedAt >= 1) {
    base->filesCheckedAt = now;
    p.filesFinal = AllFilesFinal(Content_GetFileList(base->content));
  }
  // The snapshot is built outside the lock; only the copy is made under it.
  MUTEX_LOCK(base->lock);
  base->progress = p;
  MUTEX_UNLOCK(base->lock);
}

// Write-back failures mean the disk refuses our data: the torrent pauses rather than fetch again.
// Looked at once a second (it walks the files).
void CheckDisk(Base* base, double now) {
  if (now - base->diskCheckedAt < 1) return;
  base->diskCheckedAt = now;
  if (FileList_GetWriteFailures(Content_GetFileList(base->content)) == 0) return;
  char reason[BASE_LOG_SIZE];
  Debug_GetLastError(reason, sizeof reason);
  // When no error text was recorded the generic reason is used.
  Base_Fail(base, reason[0] ? reason : "Unable to write to disk");
}

// The resume record, once the data of the pieces it names reached the files: cached data is written
// back first, and pieces whose write-back failed are no longer present.
void SaveResume(Base* base, double now) {
  Kickstart* kickstart = Content_GetKickstart(base->content);
  // Nothing is saved without an active kickstart, before the data check ended, or after a failure.
  if (!kickstart || !Kickstart_IsOn(kickstart) || !base->started || base->failed) return;
  // The time and bytes are recorded before the flush, so a failed flush is retried only at the
  // next due step.
  base->resumeSavedAt = now;
  base->resumeSavedLeft = Content_GetBytesLeft(base->content);
  // If cached data cannot all be written back, no record is made.
  if (base->cache && !Cache_FlushAll(base->cache)) return;
  // Pieces whose write-back failed are dropped from those present before the record could name
  // them.
  Content_ApplyWriteFailures(base->content);
  if (FileList_GetWriteFailures(Content_GetFileList(base->content)) > 0) {
    Debug_Print("Resume record skipped due to write failures\n");
    return;
  }
  Kickstart_SaveBase(kickstart, base->content);
}

// While downloading: every minute and every 5% of the content.
void SaveResumeWhenDue(Base* base, double now) {
  // A twentieth of the content, at least 1 byte: 1000 bytes gives 50, 10 bytes gives 1.
  int64_t step = std::max<int64_t>(Content_GetTotalSize(base->content) / 20, 1);
  // Example: saved with 600 bytes left, now 540 left, step 50: 60 >= 50, so a record is saved
  // before the minute is up.
  if (now - base->resumeSavedAt >= 60 || base->resumeSavedLeft - Content_GetBytesLeft(base->content) >= step)
    SaveResume(base, now);
}

// The base's own shaper, else the manager's.
TrafficShape* ShaperOf(Base* base) {
  if (base->shaper) return base->shaper;
  // Null when the base has no shaper and either no manager or a manager without one.
  return base->manager ? Manager_GetTrafficShape(base->manager) : nullptr;
}

void PeerClass(Base* base, char* name, int size) {
  // Copied under the lock because Base_SetShapeClass and Base_SetThrottle write peerClass from
  // other threads.
  MUTEX_LOCK(base->lock);
  Text_Copy(name, base->peerClass, size);
  MUTEX_UNLOCK(base->lock);
}

// A throttle's own rule set: a root over one leaf for the peers' class and one for each other web
// seed class, sharing the root alike and borrowing what the others leave.
TSRuleSet* MakeThrottleSet(Base* base, TrafficShape* shaper, int direction) {
  TSRuleSet* set = nullptr;
  int root = 0, leaf = 0;
  TrafficShape_AddRuleSet(shaper, kThrottleSet[direction], &set);
  TrafficShape_SetAllDay(shaper, set);
  TrafficShape_SetDirection(shaper, set, direction);
  TrafficShape_CreateRoot(shaper, set, kThrottleRoot, &root);
  std::vector<std::string> classes;
  char name[ASSOCLIST_TEXT_SIZE], key[ASSOCLIST_TEXT_SIZE];
  // The peers' class comes first, then each distinct web seed class once, in the order first set:
  // peers "Peers", seeds A and B "Web", seed C "Peers" gives leaves Peers and Web.
  PeerClass(base, name, sizeof name);
  classes.push_back(name);
  int position = 0;
  for (int more = AssocList_First(base->webClasses, &position); more; more = AssocList_Next(base->webClasses, &position))
    if (AssocList_GetEntry(base->webClasses, position, key, sizeof key, name, sizeof name) &&
        std::find(classes.begin(), classes.end(), name) == classes.end())
      classes.push_back(name);
  for (const std::string& leafClass : classes)
    if (TrafficShape_AddRule(shaper, set, root, leafClass.c_str(), &leaf)) TrafficShape_SetCeilingRate(shaper, set, leaf, 100);
  return set;
}

bool IsThrottleSet(TrafficShape* shaper, TSRuleSet* set, int direction) {
  char id[TRAFFICSHAPE_ID_SIZE];
  TrafficShape_GetRuleSetId(shaper, set, id, sizeof id);
  // A set is taken as the throttle's own only by its identifier.
  return Text_Compare(id, kThrottleSet[direction]) == 0;
}

// Under the shaper's lock. A configured set takes a throttle as its root rate and keeps its own
// rate without one; the throttle's own set admits everything at 0.
int ApplyThrottle(Base* base, TrafficShape* shaper, int direction, int64_t bytes) {
  TSRuleSet* set = nullptr;
  if (!TrafficShape_GetActiveRuleSet(shaper, direction, &set)) {
    // No active set and no throttle: nothing is built and the shaper is not enabled.
    if (bytes == 0) return 1;
    set = MakeThrottleSet(base, shaper, direction);
  }
  if (!IsThrottleSet(shaper, set, direction)) {
    // A configured set takes a positive throttle as its default bandwidth; at 0 its own rates stay
    // and are only recomputed.
    if (bytes > 0 && !TrafficShape_SetDefaultBandwidthBytes(shaper, direction, bytes)) return 0;
  } else {
    int rules = TrafficShape_GetRuleCount(shaper, set);
    // Rule 1 is the root; the leaves from 2 on are regulated only while a throttle is set, so at 0
    // everything passes.
    for (int index = 2; index <= rules; index++) TrafficShape_SetRegulated(shaper, set, index, bytes > 0);
    if (!TrafficShape_SetRootBandwidthBytes(shaper, set, 1, bytes)) return 0;
  }
  TrafficShape_ComputeRates(shaper, set);
  // A throttle of 0 does not disable the shaper.
  if (bytes > 0) TrafficShape_SetEnabled(shaper, 1);
  return 1;
}

}  // namespace

int Base_Create(Base** base) {
  CHECK_POINTER(base);
  auto* made = static_cast<Base*>(MEMORY_ALLOC(sizeof(Base)));
  made->classHandle = Base_Class;
  Mutex_Create(&made->lock);
  Event_Create(&made->stop);
  Text_Copy(made->logText, "Initialized", sizeof made->logText);
  IPList_Create(&made->addresses);
  AssocList_Create(&made->webClasses);
  BitBase_Create(&made->bitBase);
  WebBase_Create(&made->webBase);
  Random_Create(&made->random);
  // Seeded from the clock in milliseconds, cut to 32 bits.
  Random_Seed(made->random, uint32_t(Time_Seconds() * 1000));
  Tracker_Create(&made->tracker);
  Tracker_SetDebug(made->tracker, 1);
  Content_Create(&made->content);
  PiecePicker_Create(&made->picker);
  *base = made;
  return 1;
}

int Base_Destroy(Base** base) {
  CHECK_POINTER(base);
  if (!*base) return 1;
  Base* b = *base;
  CHECK_OBJECT(b, Base_Class);
  // Stopping first sets finishPending, so FinishFiles below names and closes the files when no
  // turn will come.
  Base_SetActive(b, 0);
  // Swarm and web seeds go before the files are finished and the resume record is written.
  WebBase_Destroy(&b->webBase);
  BitBase_Destroy(&b->bitBase);
  FinishFiles(b);
  // started is never cleared, so a base that ever ran saves its record here unless it failed.
  SaveResume(b, Time_Seconds());
  PiecePicker_Destroy(&b->picker);
  Tracker_Destroy(&b->tracker);
  // The content goes before the cache and storage it uses.
  Content_Destroy(&b->content);
  Cache_Destroy(&b->cache);
  Storage_Destroy(&b->storage);
  Random_Destroy(&b->random);
  IPList_Destroy(&b->addresses);
  TrafficShape_Destroy(&b->shaper);
  AssocList_Destroy(&b->webClasses);
  Event_Destroy(&b->stop);
  Mutex_Destroy(&b->lock);
  *base = static_cast<Base*>(MEMORY_FREE(b, sizeof(Base)));
  return 1;
}

int Base_SetParent(Base* base, Manager* manager) {
  CHECK_OBJECT(base, Base_Class);
  CHECK_POINTER(manager);
  // A second call is fatal.
  CHECK_ASSERT(!base->manager, "Parent handle already set\n");
  base->manager = manager;
  // Whether entries also match on port follows the manager's local address setting.
  IPList_SetMatchPort(base->addresses, Manager_GetAllowLocalIP(manager));
  // The picker's swarm callbacks all receive the base as their context.
  PickerSwarm swarm{base, base->content, base->random, PickerForEachQueue, PickerCountAvailability, PickerHandOff,
                    PickerCancelPiece, PickerWebSeedFetching, PickerEndGame};
  PiecePicker_SetParent(base->picker, &swarm);
  BitBase_SetParent(base->bitBase, base);
  WebBase_SetParent(base->webBase, base);
  TrackerParent parent{base, Content_GetTrackerList(base->content), DescribeForTracker, AddTrackerPeer, 1};
  Tracker_SetParent(base->tracker, &parent);
  return 1;
}

int Base_SetActive(Base* base, int active) {
  CHECK_OBJECT(base, Base_Class);
  // Any nonzero value means start.
  active = active ? 1 : 0;
  MUTEX_LOCK(base->lock);
  // The stop event is set even when already stopped, before the state check, so waiters see it at
  // once.
  if (!active) Event_Set(base->stop, 1);
  if (active != base->active) {
    base->active = active;
    if (active) {
      Event_Set(base->stop, 0);
      // A start resets all per-run state: times, progress, completion, failure and the resume
      // counters.
      base->startTime = base->diskCheckedAt = Time_Seconds();
      base->filesCheckedAt = base->startTime - 1;
      Bitfield* have = Content_GetHave(base->content);
      base->progress = BaseProgress{Content_GetTotalSize(base->content), Content_GetBytesLeft(base->content), 0,
                                    Bitfield_Size(have), Bitfield_Count(have)};
      base->completed = 0;
      base->failed = 0;
      base->finishPending = 0;
      base->started = 1;
      base->resumeSavedAt = base->startTime;
      base->resumeSavedLeft = Content_GetBytesLeft(base->content);
    } else {
      base->stopTime = Time_Seconds();
      LogSummary(base);
      // The next turn, or the destruction, names and closes the files.
      base->finishPending = 1;
    }
    // The parts are switched only on a real change, while the lock is held.
    BitBase_SetActive(base->bitBase, active);
    WebBase_SetActive(base->webBase, active);
    Tracker_SetActive(base->tracker, active);
  }
  MUTEX_UNLOCK(base->lock);
  // Woken after the lock is released.
  Wake(base);
  return 1;
}

int Base_IsActive(Base* base) {
  CHECK_OBJECT(base, Base_Class);
  MUTEX_LOCK(base->lock);
  int active = base->active;
  MUTEX_UNLOCK(base->lock);
  return active;
}

int Base_Turn(Base* base, double* due) {
  CHECK_OBJECT(base, Base_Class);
  CHECK_POINTER(due);
  // The shaper and the swarm get their turn even while stopped.
  if (base->shaper) TrafficShape_Tick(base->shaper);
  BitBase_Turn(base->bitBase, due);
  WebBase_Process(base->webBase);
  // A stopped base only finishes its files.
  if (!Base_IsActive(base)) {
    FinishFiles(base);
    return 1;
  }
  double now = Time_Seconds();
  CheckDisk(base, now);
  Bitfield* have = Content_GetHave(base->content);
  // Completion is handled once per run; a torrent with no pieces is never complete.
  if (!base->completed && Bitfield_Size(have) > 0 && Bitfield_IsFull(have)) {
    LogCompletion(base, now);
    // Under the lock because Base_GetCompleted reads both fields from other threads.
    MUTEX_LOCK(base->lock);
    base->completionTime = now;
    base->completed = 1;
    MUTEX_UNLOCK(base->lock);
    // A record is written at completion; afterwards the periodic saves stop.
    SaveResume(base, now);
  } else if (!base->completed) {
    SaveResumeWhenDue(base, now);
  }
  PublishProgress(base, now);
  return 1;
}

int Base_GetProgress(Base* base, BaseProgress* progress) {
  CHECK_OBJECT(base, Base_Class);
  CHECK_POINTER(progress);
  MUTEX_LOCK(base->lock);
  *progress = base->progress;
  MUTEX_UNLOCK(base->lock);
  return 1;
}

int Base_Fail(Base* base, const char* reason) {
  CHECK_OBJECT(base, Base_Class);
  CHECK_POINTER(reason);
  MUTEX_LOCK(base->lock);
  // Only the first reason is stored and logged, but every call stops the base.
  int first = !base->failed;
  if (first) Text_Copy(base->failure, reason, sizeof base->failure);
  base->failed = 1;
  MUTEX_UNLOCK(base->lock);
  if (first) Base_Log(base, "Transfer paused: %s", reason);
  return Base_SetActive(base, 0);
}

int Base_GetFailure(Base* base, char* text, int size) {
  CHECK_OBJECT(base, Base_Class);
  MUTEX_LOCK(base->lock);
  int failed = base->failed;
  // text is left untouched when the base has not failed.
  if (failed) Text_Copy(text, base->failure, size);
  MUTEX_UNLOCK(base->lock);
  return failed;
}

int Base_GetCompleted(Base* base, double* time) {
  CHECK_OBJECT(base, Base_Class);
  CHECK_POINTER(time);
  MUTEX_LOCK(base->lock);
  int completed = base->completed;
  // *time is written only when completed.
  if (completed) *time = base->completionTime;
  MUTEX_UNLOCK(base->lock);
  return completed;
}

int Base_GetTransferTotals(Base* base, int64_t* read, int64_t* sent, int64_t* confirmed, int64_t* corrupt,
                           int64_t* discarded) {
  CHECK_OBJECT(base, Base_Class);
  CHECK_POINTER(read);
  CHECK_POINTER(sent);
  CHECK_POINTER(confirmed);
  CHECK_POINTER(corrupt);
  CHECK_POINTER(discarded);
  BitBaseTotals t{};
  BitBase_GetTransferTotals(base->bitBase, &t);
  WebPeerTotals web{};
  WebBase_GetStatistics(base->webBase, &web);
  *read = t.read + web.received;
  *sent = t.sent;
  *confirmed = t.confirmed + web.confirmed;
  *corrupt = t.corrupt + web.corrupt;
  *discarded = t.discarded + web.discarded;
  return 1;
}

int Base_AdoptIo(Base* base, Cache* cache, Storage* storage) {
  CHECK_OBJECT(base, Base_Class);
  // Adopting twice is fatal.
  CHECK_ASSERT(!base->cache && !base->storage, "Base already owns its I/O\n");
  base->cache = cache;
  base->storage = storage;
  // Both are recorded before Content_SetIo, so the destruction frees them whatever it returns.
  return Content_SetIo(base->content, cache, storage);
}

int Base_AddPeer(Base* base, IpAddress address, int port) {
  CHECK_OBJECT(base, Base_Class);
  // Ports outside 1 to 65535 are refused.
  if (port <= 0 || port > 65535) {
    Debug_PrintError("Invalid peer port (%d)\n", port);
    return 0;
  }
  IPEntry* entry = nullptr;
  // Unlike a tracker's peer, no source is set here.
  if (!IPList_Add(base->addresses, address, port, IPLIST_KIND_PEER, &entry)) return 0;
  Wake(base);
  return 1;
}

int Base_CountAvailability(Base* base, uint8_t* counts, int32_t pieceCount) {
  CHECK_OBJECT(base, Base_Class);
  // 0 unless both the connections' counts and the web seeds' additions succeed.
  return BitBase_CountAvailability(base->bitBase, 1, counts, pieceCount) &&
                 WebBase_AddAvailability(base->webBase, counts, pieceCount, 0)
             ? 1
             : 0;
}

PiecePicker* Base_GetPicker(Base* base) {
  CHECK_OBJECT(base, Base_Class);
  return base->picker;
}

int Base_SetOrder(Base* base, int order) {
  CHECK_OBJECT(base, Base_Class);
  Base_Log(base, "Base chunk selection set to %s", PiecePicker_GetModeName(order));
  // The log names the requested mode, but Scissor reaches the peers as Backward.
  return BitBase_SetOrder(base->bitBase, order == PICKER_SCISSOR ? PICKER_BACKWARD : order);
}

int Base_SetRateLimit(Base* base, int on, double download, double upload) {
  CHECK_OBJECT(base, Base_Class);
  // Off passes 0 for both directions.
  int set = BitBase_SetRateLimit(base->bitBase, on ? download : 0, on ? upload : 0);
  Wake(base);
  return set;
}

int Base_SetVerbose(Base* base, int verbose) {
  CHECK_OBJECT(base, Base_Class);
  base->verbose = verbose;
  return 1;
}

int Base_SetFastWithoutTracker(Base* base, int on) {
  CHECK_OBJECT(base, Base_Class);
  base->fastWithoutTracker = on ? 1 : 0;
  return 1;
}

int Base_GetFastWithoutTracker(Base* base) {
  CHECK_OBJECT(base, Base_Class);
  return base->fastWithoutTracker;
}

int Base_Log(Base* base, const char* format, ...) {
  CHECK_OBJECT(base, Base_Class);
  CHECK_POINTER(format);
  va_list args;
  va_start(args, format);
  Text_FormatV(base->logText, sizeof base->logText, format, args);
  va_end(args);
  base->logCount++;
  if (base->verbose) {
    char name[kShortName];
    Content_GetSourceName(base->content, name, sizeof name);
    // The short name is right-aligned in 10 columns before the line.
    Debug_Print("%10s: %s\n", name, base->logText);
  }
  return 1;
}

int Base_GetLastLog(Base* base, char* text, int size) {
  CHECK_OBJECT(base, Base_Class);
  return Text_Copy(text, base->logText, size);
}

int Base_GetConnectionCounts(Base* base, int64_t* incoming, int64_t* outgoing) {
  CHECK_OBJECT(base, Base_Class);
  return BitBase_GetConnectionCounts(base->bitBase, incoming, outgoing);
}

int Base_GetIncomingRates(Base* base, double* current, double* average, double* maximum) {
  CHECK_OBJECT(base, Base_Class);
  double web[3] = {};
  WebBase_GetReadRates(base->webBase, &web[0], &web[1], &web[2]);
  BitBase_GetIncomingRates(base->bitBase, current, average, maximum);
  *current += web[0];
  *average += web[1];
  *maximum += web[2];
  return 1;
}

int Base_GetWebSeedCount(Base* base) {
  CHECK_OBJECT(base, Base_Class);
  return WebBase_GetWorkingCount(base->webBase);
}

int Base_GetOutgoingRates(Base* base, double* current, double* average, double* maximum) {
  CHECK_OBJECT(base, Base_Class);
  return BitBase_GetOutgoingRates(base->bitBase, current, average, maximum);
}

int Base_PrintStatus(Base* base) {
  CHECK_OBJECT(base, Base_Class);
  int printed = BitBase_PrintStatus(base->bitBase);
  if (WebBase_GetCount(base->webBase) > 0) WebBase_LogSummary(base->webBase);
  return printed;
}

Manager* Base_GetManager(Base* base) {
  CHECK_OBJECT(base, Base_Class);
  return base->manager;
}

Content* Base_GetContent(Base* base) {
  CHECK_OBJECT(base, Base_Class);
  return base->content;
}

IPList* Base_GetIPList(Base* base) {
  CHECK_OBJECT(base, Base_Class);
  return base->addresses;
}

WebBase* Base_GetWebBase(Base* base) {
  CHECK_OBJECT(base, Base_Class);
  return base->webBase;
}

BitBase* Base_GetBitBase(Base* base) {
  CHECK_OBJECT(base, Base_Class);
  return base->bitBase;
}

Tracker* Base_GetTracker(Base* base) {
  CHECK_OBJECT(base, Base_Class);
  return base->tracker;
}

Random* Base_GetRandom(Base* base) {
  CHECK_OBJECT(base, Base_Class);
  return base->random;
}

Event* Base_GetStopEvent(Base* base) {
  CHECK_OBJECT(base, Base_Class);
  return base->stop;
}

int Base_CreateTrafficShape(Base* base) {
  CHECK_OBJECT(base, Base_Class);
  // Made once; later calls keep the existing shaper.
  if (!base->shaper) TrafficShape_Create(&base->shaper);
  return 1;
}

TrafficShape* Base_GetTrafficShape(Base* base) {
  CHECK_OBJECT(base, Base_Class);
  return base->shaper;
}

int Base_SetShapeClass(Base* base, int kind, const char* id, const char* className) {
  CHECK_OBJECT(base, Base_Class);
  CHECK_POINTER(className);
  // For the peers' kind the identifier is not read.
  if (kind == BASE_SHAPE_PEER) {
    MUTEX_LOCK(base->lock);
    int copied = Text_Copy(base->peerClass, className, sizeof base->peerClass);
    MUTEX_UNLOCK(base->lock);
    return copied;
  }
  // A web seed class needs an identifier; any other kind gives 0.
  if (kind != BASE_SHAPE_WEBSEED || !id) return 0;
  return AssocList_Set(base->webClasses, id, className);
}

int Base_GetShapeHandle(Base* base, int kind, int direction, const char* id, int* handle) {
  CHECK_OBJECT(base, Base_Class);
  CHECK_POINTER(handle);
  *handle = 0;
  TrafficShape* shaper = ShaperOf(base);
  // Starts empty, so a class that is never found yields 0.
  char name[ASSOCLIST_TEXT_SIZE] = "";
  if (kind == BASE_SHAPE_PEER) {
    PeerClass(base, name, sizeof name);
  } else if (kind != BASE_SHAPE_WEBSEED) {
    return 0;
  } else if (!AssocList_Get(base->webClasses, id ? id : "", name, sizeof name)) {
    // An identifier without its own class takes the only class there is, or the peers'.
    char key[ASSOCLIST_TEXT_SIZE];
    // Zero web seed classes: the peers' class; exactly one: that class; two or more: 0, with no
    // class to choose.
    int count = AssocList_Count(base->webClasses);
    if (count == 0) PeerClass(base, name, sizeof name);
    if (count > 1 || (count == 1 && !AssocList_GetEntry(base->webClasses, 0, key, sizeof key, name, sizeof name)))
      return 0;
  }
  // No shaper, or an empty class name: 0 with handle 0.
  return shaper && name[0] ? TrafficShape_GetLookupHandleFromID(shaper, direction, name, handle) : 0;
}

int Base_AdmitShaped(Base* base, int kind, const char* id, int direction, int length, double* due) {
  CHECK_OBJECT(base, Base_Class);
  CHECK_POINTER(due);
  *due = Time_Seconds();
  int handle = 0;
  // Traffic with no class to bind is admitted unshaped.
  if (!Base_GetShapeHandle(base, kind, direction, id, &handle)) return 1;
  TrafficShape* shaper = ShaperOf(base);
  if (TrafficShape_AllowSend(shaper, handle, direction, length)) return 1;
  // Refused: the shaper sets *due to when these bytes would be admitted.
  TrafficShape_NextAdmission(shaper, handle, direction, length, due);
  return 0;
}

int Base_SetThrottle(Base* base, int direction, int64_t bytesPerSecond) {
  CHECK_OBJECT(base, Base_Class);
  // Only the two directions and non-negative rates are accepted.
  if ((direction != TRAFFICSHAPE_OUTGOING && direction != TRAFFICSHAPE_INCOMING) || bytesPerSecond < 0) {
    Debug_Print("Unable to apply throttle (%d, %I64d)\n", direction, bytesPerSecond);
    return 0;
  }
  // Throttles always go to the base's own shaper, never the manager's.
  Base_CreateTrafficShape(base);
  MUTEX_LOCK(base->lock);
  // Without a configured peer class the peers get "Peers", so the throttle set has a leaf for
  // them.
  if (!base->peerClass[0]) Text_Copy(base->peerClass, kDefaultPeerClass, sizeof base->peerClass);
  base->throttle[direction] = bytesPerSecond;
  MUTEX_UNLOCK(base->lock);
  TrafficShape* shaper = base->shaper;
  // The base lock is released first because MakeThrottleSet takes it again through PeerClass while
  // the shaper lock is held.
  TrafficShape_Lock(shaper);
  int applied = ApplyThrottle(base, shaper, direction, bytesPerSecond);
  TrafficShape_Unlock(shaper);
  // A new period starts once the rates are applied and the shaper lock is released.
  TrafficShape_NewPeriod(shaper);
  Wake(base);
  return applied;
}

int64_t Base_GetThrottle(Base* base, int direction) {
  CHECK_OBJECT(base, Base_Class);
  // An unknown direction reads as 0, the same as no limit.
  if (direction != TRAFFICSHAPE_OUTGOING && direction != TRAFFICSHAPE_INCOMING) return 0;
  MUTEX_LOCK(base->lock);
  int64_t throttle = base->throttle[direction];
  MUTEX_UNLOCK(base->lock);
  return throttle;
}
