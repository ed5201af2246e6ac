// Web base: the member list of web peers, the switch acted on by the manager thread, the sums.
#include "BASE/webbase.h"

#include <cstring>

#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/content.h"
#include "BASE/piecepicker.h"
#include "BASE/slicequ.h"
#include "BASE/urllist.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "corelib/url.h"

static const char THIS_MODULE[] = "BASE/webbase";
DEBUG_CLASS(WebBase_Class, "BASE/webbase");

namespace {
constexpr int kSummaryCharacters = 300;
constexpr int kShortName = 10;
// Cap for the per-piece availability bytes filled by WebBase_AddAvailability, below the uint8_t
// limit of 255.
constexpr int kMostAvailable = 250;
}  // namespace

// Bytes per second: over the last second or so, since the start, and the most seen.
struct WebRates {
  double current, average, peak;
};

// uses counts the walks (WebBase_First/Next) holding this member; removed marks it for Purge,
// which frees it once uses is 0. Members form a doubly linked chain.
struct WebMember {
  int uses;
  int removed;
  WebPeer* peer;
  WebMember* next;
  WebMember* previous;
};

// wanted records what WebBase_SetActive asked, from any thread; active is changed only by
// ApplySwitch on the manager thread, and a difference between the two is what starts or stops the
// members.
struct WebBase {
  const char* classHandle;
  int active;  // as last applied by a pass
  int wanted;  // as last asked
  Mutex* lock;
  int readMode;
  int connections;   // given to new web peers
  int64_t runBytes;
  WebPeerTotals closed;       // of members already purged
  WebPeerTotals totals;       // closed and current members as of the last pass, under the lock
  int working;                // members fetching as of the last pass, under the lock
  double startedAt;           // of the counters
  WebPeerTotals startTotals;  // the sums then
  double ratesAt;             // when the rates were last taken
  WebPeerTotals ratesTotals;  // the sums then
  WebRates read, write;       // under the lock
  // Newest first, since AddMember pushes at the head; removed members stay chained until purged.
  WebMember* members;
  // Members not marked removed; raised by AddMember and lowered by WebBase_ScanSources.
  int live;
  Base* parent;
  Content* content;
};

namespace {

void Unlink(WebBase* web, WebMember* member) {
  if (member->previous) member->previous->next = member->next;
  if (member->next) member->next->previous = member->previous;
  if (web->members == member) web->members = member->next;
}

void AddTotals(WebPeerTotals* sum, const WebPeerTotals& more) {
  sum->received += more.received;
  sum->written += more.written;
  sum->confirmed += more.confirmed;
  sum->corrupt += more.corrupt;
  sum->discarded += more.discarded;
}

// Removed members no walk holds are freed; their totals stay in the sums.
void Purge(WebBase* web, bool all) {
  MUTEX_LOCK(web->lock);
  for (WebMember* member = web->members; member;) {
    WebMember* next = member->next;
    if (member->removed && (member->uses == 0 || all)) {
      WebPeerTotals totals{};
      WebPeer_GetTotals(member->peer, &totals);
      // The member's totals go into closed before it is destroyed, so the sums do not fall when it
      // is purged.
      AddTotals(&web->closed, totals);
      Unlink(web, member);
      WebPeer_Destroy(&member->peer);
      MEMORY_FREE(member, sizeof(WebMember));
    }
    member = next;
  }
  MUTEX_UNLOCK(web->lock);
}

// Case-blind and skipping removed members, so a URL removed and then listed again gets a new
// member.
WebMember* FindLive(WebBase* web, const char* url) {
  for (WebMember* member = web->members; member; member = member->next)
    if (!member->removed && Text_CompareNoCase(WebPeer_GetBaseUrl(member->peer), url) == 0) return member;
  return nullptr;
}

bool Listed(UrlList* list, const char* url) {
  UrlEntry* entry = nullptr;
  for (int more = UrlList_First(list, &entry); more; more = UrlList_Next(list, &entry))
    if (Text_CompareNoCase(UrlList_GetUrl(list, entry), url) == 0) return true;
  return false;
}

// The URL as the log may show it.
struct Shown {
  char text[URL_SIZE];
  explicit Shown(const char* url) { Url_MaskSecrets(url, text, sizeof text); }
};

void AddMember(WebBase* web, const char* url, const char* id) {
  Debug_Print("Adding reliable source [%s] [%s]\n", Shown(url).text, id);
  auto* member = static_cast<WebMember*>(MEMORY_ALLOC(sizeof(WebMember)));
  // The peer is fully set up before the lock is taken, so a walk on another thread only ever finds
  // complete members.
  WebPeer_Create(&member->peer);
  WebPeer_SetParent(member->peer, web->parent);
  WebPeer_SetReadMode(member->peer, web->readMode);
  WebPeer_SetRequestShape(member->peer, web->connections, web->runBytes);
  WebPeer_SetDebug(member->peer, 1);
  WebPeer_SetBaseUrl(member->peer, url);
  WebPeer_SetId(member->peer, id);
  WebPeer_SetState(member->peer, WEBPEER_STARTUP);
  MUTEX_LOCK(web->lock);
  member->next = web->members;
  if (web->members) web->members->previous = member;
  web->members = member;
  web->live++;
  MUTEX_UNLOCK(web->lock);
}

// The purged members' totals and every current member's, on the manager thread (the members
// change their counters there); *working counts the live ones fetching.
WebPeerTotals SumMembers(WebBase* web, int* working) {
  // Removed members not yet purged are still summed here, since their totals reach closed only at
  // purge.
  WebPeerTotals sum = web->closed;
  for (WebMember* member = web->members; member; member = member->next) {
    WebPeerTotals more{};
    WebPeer_GetTotals(member->peer, &more);
    AddTotals(&sum, more);
    int state = WebPeer_GetState(member->peer);
    // Counts live members whose state lies between WEBPEER_STARTUP and WEBPEER_GOOD inclusive.
    if (working) *working += !member->removed && state >= WEBPEER_STARTUP && state <= WEBPEER_GOOD;
  }
  return sum;
}

void SetEveryState(WebBase* web, int state) {
  for (WebMember* member = web->members; member; member = member->next)
    if (!member->removed) WebPeer_SetState(member->peer, state);
}

// The switch as last asked, applied on the manager thread.
void ApplySwitch(WebBase* web) {
  MUTEX_LOCK(web->lock);
  int wanted = web->wanted;
  int changed = wanted != web->active;
  web->active = wanted;
  // On each switch from off to on, closed is zeroed first and then the start and rate baselines
  // are taken from the current sums, with the rates cleared. Averages and the peak therefore count
  // from this switch.
  if (changed && wanted) {
    web->closed = WebPeerTotals{};
    web->startedAt = web->ratesAt = Time_Seconds();
    web->startTotals = web->ratesTotals = SumMembers(web, nullptr);
    web->read = web->write = WebRates{};
  }
  MUTEX_UNLOCK(web->lock);
  // The scan and the state changes run after the unlock; WebBase_ScanSources and AddMember take
  // the lock themselves.
  if (!changed) return;
  if (wanted) {
    // The scan drops members whose URL is no longer listed and adds the newly listed ones, before
    // every live member is sent to WEBPEER_STARTUP.
    WebBase_ScanSources(web);
    SetEveryState(web, WEBPEER_STARTUP);
  } else {
    SetEveryState(web, WEBPEER_SHUTDOWN);
  }
}

// Example: 300000 bytes since the last take over 1.5 s give current 200000 bytes per second. peak
// only rises until the next switch on clears it.
void TakeRate(WebRates* rates, int64_t sinceLast, int64_t sinceStart, double lastSeconds, double startSeconds) {
  rates->current = double(sinceLast) / lastSeconds;
  rates->average = double(sinceStart) / startSeconds;
  if (rates->current > rates->peak) rates->peak = rates->current;
}

// What other threads read, taken on the manager thread after the members' steps: the sums, the
// working count and, once a second at most, the rates.
void TakeSnapshot(WebBase* web) {
  int working = 0;
  WebPeerTotals sum = SumMembers(web, &working);
  double now = Time_Seconds();
  MUTEX_LOCK(web->lock);
  web->totals = sum;
  web->working = working;
  // Rates are taken at most once a second. Example with ratesAt 10.0: at 10.4 they are skipped; at
  // 11.2 last is 1.2 s, and the baseline then moves to 11.2.
  if (now - web->ratesAt >= 1) {
    double last = now - web->ratesAt, start = now - web->startedAt;
    TakeRate(&web->read, sum.received - web->ratesTotals.received, sum.received - web->startTotals.received, last,
             start);
    TakeRate(&web->write, sum.written - web->ratesTotals.written, sum.written - web->startTotals.written, last,
             start);
    web->ratesAt = now;
    web->ratesTotals = sum;
  }
  MUTEX_UNLOCK(web->lock);
}

}  // namespace

int WebBase_Create(WebBase** web) {
  CHECK_POINTER(web);
  auto* made = static_cast<WebBase*>(MEMORY_ALLOC(sizeof(WebBase)));
  made->classHandle = WebBase_Class;
  made->readMode = PICKER_SCARCITY;
  made->connections = WEBPEER_CONNECTIONS;
  made->runBytes = WEBPEER_RUN_BYTES;
  Mutex_Create(&made->lock);
  *web = made;
  return 1;
}

int WebBase_Destroy(WebBase** web) {
  CHECK_POINTER(web);
  if (!*web) return 1;
  WebBase* w = *web;
  CHECK_OBJECT(w, WebBase_Class);
  MUTEX_LOCK(w->lock);
  // Every member is marked removed and Purge(all) frees it even when a walk still holds it; the
  // log lines only report such members.
  for (WebMember* member = w->members; member; member = member->next) {
    if (member->uses > 0) {
      Debug_Print("WebBase member instance still in use (%d)\n", member->uses);
      Debug_Print("WebPeer [%s]\n", Shown(WebPeer_GetBaseUrl(member->peer)).text);
    }
    member->removed = 1;
  }
  MUTEX_UNLOCK(w->lock);
  Purge(w, true);
  Mutex_Destroy(&w->lock);
  *web = static_cast<WebBase*>(MEMORY_FREE(w, sizeof(WebBase)));
  return 1;
}

int WebBase_SetParent(WebBase* web, Base* base) {
  CHECK_OBJECT(web, WebBase_Class);
  CHECK_POINTER(base);
  // The parent is set once, and the content comes from it; WebBase_Process does nothing until
  // then.
  CHECK_ASSERT(!web->parent, "Parent handle already set\n");
  web->parent = base;
  web->content = Base_GetContent(base);
  return 1;
}

// Only records the request; members start or stop at the next WebBase_Process on the manager
// thread.
int WebBase_SetActive(WebBase* web, int active) {
  CHECK_OBJECT(web, WebBase_Class);
  MUTEX_LOCK(web->lock);
  web->wanted = active ? 1 : 0;
  MUTEX_UNLOCK(web->lock);
  return 1;
}

int WebBase_SetReadMode(WebBase* web, int mode) {
  CHECK_OBJECT(web, WebBase_Class);
  web->readMode = mode;
  Debug_Print("WebBase chunk selection set to %s\n", PiecePicker_GetModeName(mode));
  return 1;
}

int WebBase_SetRequestShape(WebBase* web, int connections, int64_t runBytes) {
  CHECK_OBJECT(web, WebBase_Class);
  web->connections = connections;
  web->runBytes = runBytes;
  Debug_Print("WebBase requests: %d connections per server, %I64d bytes of pieces in a row\n", connections, runBytes);
  return 1;
}

int WebBase_ScanSources(WebBase* web) {
  CHECK_OBJECT(web, WebBase_Class);
  CHECK_ASSERT(web->parent, "WebBase has no parent\n");
  UrlList* list = Content_GetReliableList(web->content);
  Debug_Print("Scanning reliable sources (%d)\n", UrlList_Count(list));
  MUTEX_LOCK(web->lock);
  // First pass, under the lock: each live member whose URL is no longer listed (compared
  // case-blind) is closed, marked removed and taken off the live count.
  for (WebMember* member = web->members; member; member = member->next) {
    if (member->removed || Listed(list, WebPeer_GetBaseUrl(member->peer))) continue;
    Debug_Print("Removing reliable source [%s]\n", Shown(WebPeer_GetBaseUrl(member->peer)).text);
    WebPeer_Close(member->peer, "Removed", 0);
    member->removed = 1;
    web->live--;
  }
  MUTEX_UNLOCK(web->lock);
  UrlEntry* entry = nullptr;
  for (int more = UrlList_First(list, &entry); more; more = UrlList_Next(list, &entry)) {
    const char* url = UrlList_GetUrl(list, entry);
    // Second pass: one member for each listed URL that is not empty and has no live member yet.
    if (url[0] && !FindLive(web, url)) AddMember(web, url, UrlList_GetId(list, entry));
  }
  return 1;
}

int WebBase_Process(WebBase* web) {
  CHECK_OBJECT(web, WebBase_Class);
  if (!web->parent) return 1;
  // Order of a step: apply the switch, step each live member, publish the sums and rates, then
  // free removed members no walk holds.
  ApplySwitch(web);
  for (WebMember* member = web->members; member; member = member->next)
    if (!member->removed) WebPeer_Process(member->peer);
  TakeSnapshot(web);
  Purge(web, false);
  return 1;
}

int WebBase_Watch(WebBase* web, SocketWatch* watch, double* due) {
  CHECK_OBJECT(web, WebBase_Class);
  for (WebMember* member = web->members; member; member = member->next)
    if (!member->removed) WebPeer_Watch(member->peer, watch, due);
  return 1;
}

int WebBase_First(WebBase* web, WebMember** member) {
  CHECK_OBJECT(web, WebBase_Class);
  CHECK_POINTER(member);
  MUTEX_LOCK(web->lock);
  // The member returned has its uses raised, so Purge keeps it while held. A walk that stops
  // before the end must call WebBase_Release on it.
  WebMember* found = web->members;
  while (found && found->removed) found = found->next;
  if (found) found->uses++;
  MUTEX_UNLOCK(web->lock);
  *member = found;
  return found ? 1 : 0;
}

int WebBase_Next(WebBase* web, WebMember** member) {
  CHECK_OBJECT(web, WebBase_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(*member);
  MUTEX_LOCK(web->lock);
  // The next member is held before the current one is let go, both under one lock, so neither can
  // be purged in between. A removed member is still chained, so its next stays usable.
  WebMember* found = (*member)->next;
  while (found && found->removed) found = found->next;
  if (found) found->uses++;
  (*member)->uses--;
  MUTEX_UNLOCK(web->lock);
  *member = found;
  return found ? 1 : 0;
}

int WebBase_Release(WebBase* web, WebMember* member) {
  CHECK_OBJECT(web, WebBase_Class);
  // Null is accepted, which is what a walk that ran to its end holds.
  if (!member) return 1;
  MUTEX_LOCK(web->lock);
  member->uses--;
  MUTEX_UNLOCK(web->lock);
  return 1;
}

WebPeer* WebBase_PeerOf(WebMember* member) {
  CHECK_POINTER(member);
  return member->peer;
}

int WebBase_GetCount(WebBase* web) {
  CHECK_OBJECT(web, WebBase_Class);
  MUTEX_LOCK(web->lock);
  int live = web->live;
  MUTEX_UNLOCK(web->lock);
  return live;
}

int WebBase_GetWorkingCount(WebBase* web) {
  CHECK_OBJECT(web, WebBase_Class);
  MUTEX_LOCK(web->lock);
  int working = web->working;
  MUTEX_UNLOCK(web->lock);
  return working;
}

int WebBase_GetStatistics(WebBase* web, WebPeerTotals* totals) {
  CHECK_OBJECT(web, WebBase_Class);
  CHECK_POINTER(totals);
  MUTEX_LOCK(web->lock);
  *totals = web->totals;
  MUTEX_UNLOCK(web->lock);
  return 1;
}

void WebBase_ForEachRequestQueue(WebBase* web, void (*visit)(void* arg, SliceQueue* queue), void* arg) {
  CHECK_OBJECT(web, WebBase_Class);
  for (WebMember* member = web->members; member; member = member->next)
    if (!member->removed) WebPeer_ForEachQueue(member->peer, visit, arg);
}

int WebBase_IsFetching(WebBase* web, int32_t index) {
  CHECK_OBJECT(web, WebBase_Class);
  for (WebMember* member = web->members; member; member = member->next)
    if (!member->removed && WebPeer_IsFetching(member->peer, index)) return 1;
  return 0;
}

int WebBase_AddAvailability(WebBase* web, uint8_t* counts, int32_t size, int clear) {
  CHECK_OBJECT(web, WebBase_Class);
  CHECK_POINTER(counts);
  if (clear) std::memset(counts, 0, size_t(size));
  // Each piece's count rises by the live member count, up to kMostAvailable; counts already at the
  // cap are skipped. Example: 240 with 15 live members gives 255, stored as 250 and logged once
  // for the call. With no live members the counts stay as they are, apart from the clearing.
  int live = WebBase_GetCount(web);
  if (live == 0) return 1;
  bool capped = false;
  for (int32_t i = 0; i < size; i++) {
    if (counts[i] >= kMostAvailable) continue;
    int sum = counts[i] + live;
    counts[i] = uint8_t(sum < kMostAvailable ? sum : kMostAvailable);
    capped |= sum >= kMostAvailable;
  }
  if (capped && web->parent)
    BitBase_Log(Base_GetBitBase(web->parent), "Availability reached %d with the web seeds (%d)", kMostAvailable, live);
  return 1;
}

namespace {

int GetRates(WebBase* web, const WebRates& rates, double* current, double* average, double* peak) {
  CHECK_POINTER(current);
  CHECK_POINTER(average);
  CHECK_POINTER(peak);
  MUTEX_LOCK(web->lock);
  *current = rates.current;
  *average = rates.average;
  *peak = rates.peak;
  MUTEX_UNLOCK(web->lock);
  return 1;
}

}  // namespace

int WebBase_GetReadRates(WebBase* web, double* current, double* average, double* peak) {
  CHECK_OBJECT(web, WebBase_Class);
  return GetRates(web, web->read, current, average, peak);
}

int WebBase_GetWriteRates(WebBase* web, double* current, double* average, double* peak) {
  CHECK_OBJECT(web, WebBase_Class);
  return GetRates(web, web->write, current, average, peak);
}

int WebBase_LogSummary(WebBase* web) {
  CHECK_OBJECT(web, WebBase_Class);
  if (!web->parent) return 0;
  // One state letter per live member, separated by spaces. When the next letter would pass
  // kSummaryCharacters, "..." is appended and the rest are left out.
  char letters[kSummaryCharacters + 8] = "";
  int shown = 0;
  MUTEX_LOCK(web->lock);
  for (WebMember* member = web->members; member; member = member->next) {
    if (member->removed) continue;
    char part[2] = {WebPeer_StateLetter(WebPeer_GetState(member->peer)), 0};
    if (Text_Length(letters) + Text_Length(part) + 1 > kSummaryCharacters) {
      Text_Append(letters, "...", sizeof letters);
      break;
    }
    if (shown++) Text_Append(letters, " ", sizeof letters);
    Text_Append(letters, part, sizeof letters);
  }
  int live = web->live;
  WebRates read = web->read;
  MUTEX_UNLOCK(web->lock);
  char name[kShortName];
  Content_GetSourceName(web->content, name, sizeof name);
  // Read rates are shown in units of 1024 bytes per second, truncated to whole numbers: average
  // first, then current.
  return Debug_Print("%10s:         Web = D:%4d/%4d      [%3d    :%s]\n", name, int(read.average / 1024),
                     int(read.current / 1024), live, letters);
}
