/*
 * Announces one download to its trackers. Trackers are grouped into tiers taken from the parent's
 * URL list, and each tier keeps its own schedule and failover. Each Poll moves a tier through
 * waiting, building, running and answered: it picks an entry, composes an HTTP GET or a UDP
 * request from what the parent's describe callback reports, runs it without blocking, then decodes
 * the answer, passes peers to addPeer and moves the tier's announce state on. The mutex guards the
 * tiers, status and failure reason, which Process, Watch, SetActive and the getters share.
 * SetParent must come first, and SetActive(1) makes the tiers that Process then polls.
 */
#include "BASE/tracker.h"

#include <cstdarg>
#include <cstring>
#include <vector>

#include "BASE/metafile.h"
#include "BASE/tracked.h"
#include "BASE/udptracker.h"
#include "BASE/urllist.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/random.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "corelib/url.h"
#include "corelib/webget.h"

static const char THIS_MODULE[] = "BASE/tracker";
DEBUG_CLASS(Tracker_Class, "BASE/tracker");

namespace {

// Room for the whole announce URL with its terminator; a URL that does not fit fails the contact
// rather than being cut.
constexpr int kAnnounceSize = 1024;
constexpr int kStatusSize = 320;
constexpr int kWebTimeout = 15;
constexpr int kWebTimeLimitMs = 60000;
constexpr int kLogPreview = 256;

// kWaiting runs until the next contact is due; kBuilding composes the request; kRunning steps it;
// kAnswered evaluates the answer. Poll reaches kAnswered through its default case.
enum ContactStep { kWaiting, kBuilding, kRunning, kAnswered };

// How a contact failed: the tracker could not be reached (passed over at once for the next one of
// its tier), it could be reached but the exchange failed, or it answered with a refusal.
enum FailureKind { kUnreachable, kContactFailed, kReturned };

// These three tables are indexed by a tier's state, so the TRACKER_ states must run from 0 in this
// order. Only starting, completed and stopping send an event; the others announce with none.
const char* const kStateNames[] = {"(idle)", "Starting", "Leeching", "Completed", "Seeding", "Stopping"};
const char* const kEvents[] = {nullptr, "started", nullptr, "completed", nullptr, "stopped"};
const int kUdpEvents[] = {UDPTRACKER_EVENT_NONE,      UDPTRACKER_EVENT_STARTED, UDPTRACKER_EVENT_NONE,
                          UDPTRACKER_EVENT_COMPLETED, UDPTRACKER_EVENT_NONE,    UDPTRACKER_EVENT_STOPPED};

// token is the word the tracker lists in its X-TrackerParam header to ask for a counter; parameter
// is the query name sent with it. The order matches TrackerAnnounce's counters.
const struct {
  const char* token;
  const char* parameter;
} kCounters[TRACKER_COUNTER_COUNT] = {
    {"InConn", "InConn"},
    {"OutConn", "OutConn"},
    {"BitConfirm", "bitconfirm"},
    {"BitCorrupt", "bitcorrupt"},
    {"BitDiscard", "bitdiscard"},
    {"ReliableRead", "reliableread"},
    {"ReliableConfirm", "reliableconfirm"},
    {"ReliableCorrupt", "reliablecorrupt"},
    {"ReliableDiscard", "reliablediscard"},
};

}  // namespace

// One tier of the tracker list: its trackers stand in for each other, and it announces on its own
// schedule beside the other tiers. The entries are in the order they are tried.
struct Tier {
  int number;
  std::vector<UrlEntry*, TrackedAllocator<UrlEntry*>> entries;
  // A TRACKER_ state; step is a ContactStep.
  int state;
  int step;
  // Set when a "started" announce is answered, cleared by a refusal or by going idle; StateOf and
  // LeadingTier only look at registered tiers.
  int registered;
  // The entry being contacted; null until PickTracker first picks one.
  UrlEntry* current;
  int interval;
  int minInterval;
  double lastContact;  // valid once a contact has been made
  int contactDue;      // contact at the next poll, whatever the interval says
  int wantPeers;       // the swarm ran out of peers: the next announce comes at the minimum interval
  char parameters[TRACKER_TEXT_SIZE];
  // Failed contacts of the current tracker in a row; at the tracker's maxFailures it is hit on the
  // list.
  int failures;
  int refusals;  // trackers hit for their answers, not for being out of reach, in this round
  int rounds;    // rounds in a row in which no tracker of the tier could be reached
  // Given by the tracker and sent back escaped with each later announce of this tier.
  uint8_t trackerId[TRACKER_TEXT_SIZE];
  int trackerIdLength;
  // Set when the download completes during an announce, so the "completed" event is still sent
  // once the tier has registered.
  int completedPending;
  // Every tracker of the tier failed in the last round.
  int allFailed;
  int lastOk;
  int peers;                          // usable peers of the last answer
  char lastError[TRACKER_TEXT_SIZE];  // why the last contact failed; empty after a success
  int counted;                        // the counts below are the current tracker's
  int seeders;
  int leechers;
  int scraped;  // downloads is known
  int downloads;
  int scraping;        // a UDP scrape runs between announces
  double scrapeAfter;  // no scrape before: one per announce interval
  int usingUdp;
  WebGet* web;
  UdpTracker* udp;
};

struct Tracker {
  const char* classHandle;
  int debug;
  // The last refusal text from any tier; cleared before each decode so an old reason is never
  // taken for a new refusal.
  char failureReason[TRACKER_TEXT_SIZE];
  int maxFailures;
  int failureInterval;
  char status[kStatusSize];
  // Counts status changes so that readers can tell a new status from an unchanged one.
  int statusCount;
  int lastOk;
  Mutex* mutex;
  TrackerParent parent;
  int hasParent;
  // With TiersMatchList, lets SetActive rebuild the tiers only when the list has changed.
  int listed;  // entries of the list when the tiers were made
  int udpTries;
  double udpFirstWait;
  MetaFile* meta;
  std::vector<Tier*, TrackedAllocator<Tier*>> tiers;
};

namespace {

// Replaces the one status line; the message is cut to kStatusSize - 1 characters.
void Status(Tracker* t, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Text_FormatV(t->status, kStatusSize, format, args);
  va_end(args);
  t->statusCount++;
  if (t->debug) Debug_Print("%s\n", t->status);
}

// A text from the network as the log may show it: printable bytes only, at most size - 1.
void Printable(const char* data, int length, char* out, int size) {
  int w = 0;
  for (int i = 0; i < length && w < size - 1; i++)
    out[w++] = ((unsigned char)data[i] >= ' ' && (unsigned char)data[i] < 127) ? data[i] : '.';
  out[w] = 0;
}

// Takes an int64 so that values outside int range are clamped before the narrowing cast.
int Clamp(int64_t value, int low, int high) { return int(value < low ? low : value > high ? high : value); }

const char* UrlOf(Tracker* t, Tier* r) { return UrlList_GetUrl(t->parent.trackers, r->current); }

// ---------------------------------------------------------------------------------------------
// The tiers

Tier* NewTier(int number) {
  // Each tier owns its HTTP getter and UDP tracker, so tiers never share a request. The getter
  // makes one attempt, does not block, and caps the answer body.
  Tier* r = MEMORY_NEW(Tier);
  r->number = number;
  WebGet_Create(&r->web);
  WebGet_SetAttempts(r->web, 1);
  WebGet_SetTimeout(r->web, kWebTimeout);
  WebGet_SetTimeLimit(r->web, kWebTimeLimitMs);
  WebGet_SetBlocking(r->web, 0);
  WebGet_SetMaxBody(r->web, TRACKER_MAX_ANSWER);
  UdpTracker_Create(&r->udp);
  return r;
}

void DestroyTiers(Tracker* t) {
  for (Tier*& r : t->tiers) {
    WebGet_Destroy(&r->web);
    UdpTracker_Destroy(&r->udp);
    MEMORY_DELETE(r);
  }
  t->tiers.clear();
}

// Fisher-Yates with draws from the system's generator, which any thread may use.
void Shuffle(Tier* r) {
  for (size_t i = r->entries.size(); i > 1; i--) {
    uint32_t draw = 0;
    if (!Random_SecureBytes(&draw, sizeof draw)) return;
    size_t j = draw % i;
    UrlEntry* kept = r->entries[i - 1];
    r->entries[i - 1] = r->entries[j];
    r->entries[j] = kept;
  }
}

// The tiers in the order the list first names them; an empty list still makes one (empty) tier.
void MakeTiers(Tracker* t) {
  // Tiers come in the order the list first names them, each with its entries in list order before
  // any shuffle. For example, entries of tiers 1, 0, 1 give tier 1 holding the first and third and
  // tier 0 holding the second.
  DestroyTiers(t);
  UrlList* list = t->parent.trackers;
  t->listed = UrlList_Count(list);
  UrlEntry* e = nullptr;
  for (int more = UrlList_First(list, &e); more; more = UrlList_Next(list, &e)) {
    int number = UrlList_GetTier(list, e);
    Tier* home = nullptr;
    for (Tier* r : t->tiers)
      if (r->number == number) home = r;
    if (!home) t->tiers.push_back(home = NewTier(number));
    home->entries.push_back(e);
  }
  if (t->tiers.empty()) t->tiers.push_back(NewTier(0));
  for (Tier* r : t->tiers) {
    if (t->parent.shuffle) Shuffle(r);
    // New UDP trackers take the stored retry settings, which Tracker_SetUdpRetries may have
    // changed.
    UdpTracker_SetRetries(r->udp, t->udpTries, t->udpFirstWait);
  }
}

// The tiers were made from the list as it is now: the same entries, each in its tier.
bool TiersMatchList(Tracker* t) {
  // Needs the same count and each list entry in a tier of its current tier number; an entry that
  // moved tiers makes the tiers stale. The check is quadratic in the number of entries.
  UrlList* list = t->parent.trackers;
  if (t->tiers.empty() || t->listed != UrlList_Count(list)) return false;
  UrlEntry* e = nullptr;
  for (int more = UrlList_First(list, &e); more; more = UrlList_Next(list, &e)) {
    bool found = false;
    for (const Tier* r : t->tiers)
      for (const UrlEntry* in : r->entries) found = found || (in == e && r->number == UrlList_GetTier(list, e));
    if (!found) return false;
  }
  return true;
}

bool AllIdle(const Tracker* t) {
  for (const Tier* r : t->tiers)
    if (r->state != TRACKER_IDLE) return false;
  return true;
}

// The tier that stands for the whole tracker where one answer is asked for: the first that
// registered, else the first.
Tier* LeadingTier(Tracker* t) {
  for (Tier* r : t->tiers)
    if (r->registered) return r;
  return t->tiers.empty() ? nullptr : t->tiers.front();
}

// Shifts the entries before it back by one and keeps their order: [a, b, c] with c becomes [c, a,
// b]. An absent entry changes nothing.
void MoveToFront(Tier* r, UrlEntry* entry) {
  for (size_t i = 0; i < r->entries.size(); i++) {
    if (r->entries[i] != entry) continue;
    for (; i > 0; i--) r->entries[i] = r->entries[i - 1];
    r->entries[0] = entry;
    return;
  }
}

// ---------------------------------------------------------------------------------------------
// Choosing a tracker of a tier and failing over

// As UrlList_Pick of the enabled entries, over the tier's entries in their order.
UrlEntry* PickEntry(Tracker* t, Tier* r) {
  // Returns the enabled entry with the fewest failures, the earliest one on ties, and stops at the
  // first with none. It returns null when no entry is enabled.
  UrlList* list = t->parent.trackers;
  UrlEntry* picked = nullptr;
  for (UrlEntry* e : r->entries) {
    if (!UrlList_IsEnabled(list, e)) continue;
    if (!picked || UrlList_GetFailures(list, e) < UrlList_GetFailures(list, picked)) picked = e;
    if (UrlList_GetFailures(list, picked) <= 0) break;
  }
  return picked;
}

// The wait after a round in which every tracker of the tier failed: an hour when trackers
// answered with refusals (or there is none), else a back-off from the least interval that doubles
// each round.
int RoundWait(Tier* r) {
  // Waits TRACKER_MIN_INTERVAL shifted left by the rounds so far, with the shift capped at 8 and
  // the result clamped to TRACKER_MAX_INTERVAL. Rounds 0, 1, 2 give 1, 2 and 4 times the least
  // interval. A refusal round does not count toward the back-off.
  if (r->refusals > 0 || r->entries.empty()) return TRACKER_MAX_INTERVAL;
  int64_t wait = int64_t(TRACKER_MIN_INTERVAL) << (r->rounds < 8 ? r->rounds : 8);
  r->rounds++;
  return Clamp(wait, TRACKER_MIN_INTERVAL, TRACKER_MAX_INTERVAL);
}

// Counts of a tracker the tier no longer uses.
void ForgetCounts(Tier* r) {
  r->counted = 0;
  r->scraped = 0;
  r->scrapeAfter = 0;
}

// Uses the best entry only when it has no failures. When none is enabled, all are enabled again;
// when the best one has failed, all failures are reset. Either way the tier waits a round before
// the next attempt.
void PickTracker(Tracker* t, Tier* r) {
  UrlList* list = t->parent.trackers;
  UrlList_Log(list);
  UrlEntry* picked = PickEntry(t, r);
  if (!picked) {
    Debug_Print("All trackers failed (%d)\n", t->maxFailures);
    for (UrlEntry* e : r->entries) UrlList_SetEnabled(list, e, 1);
  } else if (UrlList_GetFailures(list, picked) > 0) {
    Debug_Print("Exceeded retry count on all trackers (%d)\n", t->maxFailures);
    for (UrlEntry* e : r->entries) UrlList_SetFailures(list, e, 0);
  } else {
    // A new tracker's counts would be mixed with the old one's, so they are dropped.
    if (picked != r->current) ForgetCounts(r);
    r->current = picked;
    r->allFailed = 0;
    r->step = kBuilding;
    return;
  }
  // The wait is counted from now, and the due and want-peers flags are cleared so the round wait
  // is not skipped.
  r->lastContact = Time_Seconds();
  r->contactDue = 0;
  r->wantPeers = 0;
  r->interval = RoundWait(r);
  r->refusals = 0;
  r->allFailed = 1;
  if (r->interval == TRACKER_MAX_INTERVAL)
    Status(t, "Unable to contact a valid tracker - retry set to %d minutes.", TRACKER_MAX_INTERVAL / 60);
  else
    Status(t, "Unable to reach a tracker - retry in %d secs.", r->interval);
}

void GoIdle(Tracker* t, Tier* r, const char* status) {
  Status(t, "%s", status);
  r->scraping = 0;
  r->state = TRACKER_IDLE;
  r->registered = 0;
  r->step = kWaiting;
}

// The tracker in use has failed for good this round: the tier goes on with its next one, which
// hears "started".
void HitList(Tracker* t, Tier* r, FailureKind kind) {
  // HitList leaves current as it is; the next PickTracker moves on, since this entry now has more
  // failures or is disabled. A refusal disables the entry until a round enables all again. The
  // state goes back to STARTING so the next tracker hears "started".
  UrlList* list = t->parent.trackers;
  int entryFailures = UrlList_GetFailures(list, r->current) + 1;
  UrlList_SetFailures(list, r->current, entryFailures);
  Debug_Print("Hitting tracker list (%d)\n", entryFailures);
  if (kind == kReturned) UrlList_SetEnabled(list, r->current, 0);
  if (kind != kUnreachable) r->refusals++;
  r->failures = 0;
  r->state = TRACKER_STARTING;
  r->parameters[0] = 0;
}

// An HTTP refusal shows the tracker's reason; any other failure shows what the UDP tracker or HTTP
// getter reported.
void DescribeError(Tier* r, FailureKind kind, const char* failureReason) {
  if (kind == kReturned && !r->usingUdp)
    Text_Copy(r->lastError, failureReason[0] ? failureReason : "unusable answer", TRACKER_TEXT_SIZE);
  else if (r->usingUdp)
    UdpTracker_GetError(r->udp, r->lastError, TRACKER_TEXT_SIZE);
  else
    WebGet_DescribeResult(r->web, r->lastError, TRACKER_TEXT_SIZE);
}

// A stopping tier goes idle at once with no retry. An unreachable tracker is hit and the next one
// is tried at the next poll. Other failures wait failureInterval and count toward maxFailures.
// With 3, the third failure in a row hits the list.
void Failure(Tracker* t, Tier* r, FailureKind kind) {
  r->lastOk = 0;
  t->lastOk = 0;
  DescribeError(r, kind, t->failureReason);
  char shown[TRACKER_TEXT_SIZE + 16];
  Url_MaskSecrets(UrlOf(t, r), shown, sizeof shown);
  Debug_Print("Tracker [%s] failed: %s\n", shown, r->lastError);
  r->step = kWaiting;
  if (r->state == TRACKER_STOPPING) return GoIdle(t, r, "Tracker forced to idle...");
  if (kind == kUnreachable) {
    Status(t, "Tracker out of reach - passed over (%s).", r->lastError);
    HitList(t, r, kind);
    r->contactDue = 1;
    return;
  }
  int count = r->failures + 1;
  bool returned = kind == kReturned;
  Status(t,
         returned ? "Tracker returned failure (%d time%s) interval changed from %d secs to %d secs."
                  : "Failed to contact tracker (%d time%s) interval changed from %d secs to %d secs.",
         count, count == 1 ? "" : "s", r->interval, t->failureInterval);
  r->interval = t->failureInterval;
  r->failures = count;
  Debug_Print(returned ? "Tracker returned failure %d (max %d)\n" : "Tracker failure %d (max %d)\n", r->failures,
              t->maxFailures);
  if (r->failures >= t->maxFailures) HitList(t, r, kind);
}

// ---------------------------------------------------------------------------------------------
// The announce

bool AppendFormat(char* url, const char* format, ...) {
  // A piece that filled its own buffer may have been cut, so it is refused; Text_Append must also
  // fit the whole URL in kAnnounceSize.
  char piece[kAnnounceSize];
  va_list args;
  va_start(args, format);
  int written = Text_FormatV(piece, sizeof piece, format, args);
  va_end(args);
  return written < int(sizeof piece) - 1 && Text_Append(url, piece, kAnnounceSize);
}

bool AppendEscaped(char* url, const char* name, const uint8_t* bytes, int length) {
  char escaped[kAnnounceSize];
  return Url_EscapeBytes(bytes, length, escaped, sizeof escaped) && AppendFormat(url, "&%s=%s", name, escaped);
}

// A URL that ends with '?' or '&' takes the parameters as they are, one with a query after '&'.
const char* QuerySeparator(const char* url) {
  int length = Text_Length(url);
  if (length > 0 && (url[length - 1] == '?' || url[length - 1] == '&')) return "";
  return Text_FindChar(url, '?') >= 0 ? "&" : "?";
}

// The fragment is cut first so the parameters land in the query, not after '#'. The key goes out
// as 8 hex digits. A counter is added only when the tracker's last parameters name its token.
bool ComposeAnnounce(Tracker* t, Tier* r, const TrackerAnnounce& a, char* url) {
  char infoHash[64];
  Url_EscapeBytes(a.infoHash, sizeof a.infoHash, infoHash, sizeof infoHash);
  bool fits = Text_Copy(url, UrlOf(t, r), kAnnounceSize);
  int fragment = Text_FindChar(url, '#');
  if (fragment >= 0) url[fragment] = 0;
  fits = fits && AppendFormat(url, "%sinfo_hash=%s", QuerySeparator(url), infoHash) &&
         AppendEscaped(url, "peer_id", a.peerId, sizeof a.peerId) &&
         AppendFormat(url, "&port=%d&uploaded=%I64d&downloaded=%I64d&left=%I64d&key=%.8X&compact=1", a.port, a.uploaded,
                      a.downloaded, a.left, a.key);
  if (r->trackerIdLength > 0) fits = fits && AppendEscaped(url, "trackerid", r->trackerId, r->trackerIdLength);
  if (kEvents[r->state]) fits = fits && AppendFormat(url, "&event=%s", kEvents[r->state]);
  for (int i = 0; i < TRACKER_COUNTER_COUNT; i++)
    if (Text_HasWord(r->parameters, ',', kCounters[i].token))
      fits = fits && AppendFormat(url, "&%s=%I64d", kCounters[i].parameter, a.counters[i]);
  return fits;
}

// A URL, proxy or setup failure is a failed contact, not an unreachable tracker, so it counts
// toward maxFailures instead of passing over at once.
void BuildHttp(Tracker* t, Tier* r, const TrackerAnnounce& a) {
  WebGet_ClearHeaders(r->web);
  WebGet_SetDebug(r->web, t->debug);
  char url[kAnnounceSize];
  if (!ComposeAnnounce(t, r, a, url)) {
    Debug_Print("Announce URL longer than %d characters\n", kAnnounceSize - 1);
    return Failure(t, r, kContactFailed);
  }
  if (a.userAgent[0]) WebGet_AddHeader(r->web, "User-Agent", a.userAgent);
  if (!WebGet_SetProxy(r->web, a.proxyUrl) || !WebGet_SetUrl(r->web, url)) return Failure(t, r, kContactFailed);
  WebGet_SetMethod(r->web, WEBGET_METHOD_GET);
  r->step = kRunning;
}

// A UDP start that fails is taken as unreachable, so the tier moves on to its next tracker at the
// next poll.
void BuildUdp(Tracker* t, Tier* r, const TrackerAnnounce& a) {
  UdpTrackerRequest request{};
  std::memcpy(request.infoHash, a.infoHash, sizeof request.infoHash);
  std::memcpy(request.peerId, a.peerId, sizeof request.peerId);
  request.downloaded = a.downloaded;
  request.left = a.left;
  request.uploaded = a.uploaded;
  request.event = kUdpEvents[r->state];
  request.key = a.key;
  request.port = a.port;
  if (!UdpTracker_Start(r->udp, UrlOf(t, r), &request)) return Failure(t, r, kUnreachable);
  r->step = kRunning;
}

// The UDP tracker object serves both scrape and announce, so a scrape still running is dropped. A
// leeching tier whose download is now complete announces "completed" with this contact.
void Build(Tracker* t, Tier* r) {
  if (r->scraping) Debug_Print("Scrape abandoned for an announce\n");
  r->scraping = 0;
  r->lastContact = Time_Seconds();
  r->contactDue = 0;
  r->wantPeers = 0;
  TrackerAnnounce a{};
  t->parent.describe(t->parent.context, &a);
  if (r->state == TRACKER_LEECHING && a.complete) {
    r->state = TRACKER_COMPLETED;
    r->completedPending = 1;
  }
  Status(t, "Contacting tracker, notify of status '%s'...", kStateNames[r->state]);
  r->usingUdp = Text_BeginsWithNoCase(UrlOf(t, r), "udp://");
  if (r->usingUdp)
    BuildUdp(t, r, a);
  else
    BuildHttp(t, r, a);
}

// ---------------------------------------------------------------------------------------------
// The answer

void Received(Tracker* t, Tier* r, int peers) {
  r->peers = peers;
  if (peers > 0)
    Status(t, "Received %d peer%s.", peers, peers == 1 ? "" : "s");
  else
    Status(t, "Peer list is empty!");
}

// State for walking one answer. self is our own announce description, used to skip our own
// address; failed marks a refusal.
struct Decode {
  Tracker* tracker;
  Tier* tier;
  MetaFile* meta;
  TrackerAnnounce self;
  int peers;
  bool failed;
};

const char* TextOf(Decode* d, MetaMember* member, int* length) {
  const char* data = "";
  MetaFile_GetData(d->meta, member, &data, length);
  return data;
}

// A peer from an answer: to the owner unless it cannot be contacted or is ourselves.
bool OfferPeer(Tracker* t, const TrackerAnnounce& self, IpAddress address, int port, const char* kind, const char* id) {
  const uint8_t* o = address.octet;
  Debug_Print("%s [%d.%d.%d.%d:%d] [%s]\n", kind, o[0], o[1], o[2], o[3], port, id);
  if (port < 1 || port > 65535 || !Address_IsUsablePeer(address)) {
    Debug_Print("Unusable peer address - skipping...\n");
    return false;
  }
  if (Address_Equal(address, self.externalAddress) && port == self.port) {
    Debug_Print("Local IP - skipping...\n");
    return false;
  }
  t->parent.addPeer(t->parent.context, address, port);
  return true;
}

void OfferPeer(Decode* d, IpAddress address, int port, const char* kind, const char* id) {
  if (OfferPeer(d->tracker, d->self, address, port, kind, id)) d->peers++;
}

// Six bytes a peer: four address bytes, then a big-endian port. Port bytes 0x1A 0xE1 give 6881. A
// trailing remainder of fewer than six bytes is ignored.
void CompactPeers(Decode* d, MetaMember* value) {
  int length = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(TextOf(d, value, &length));
  if (length % 6 != 0) Debug_Print("Compact peer list of %d bytes - last %d ignored\n", length, length % 6);
  for (int at = 0; at + 6 <= length; at += 6) {
    IpAddress address = Address_Make(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
    OfferPeer(d, address, bytes[at + 4] << 8 | bytes[at + 5], "Type2", "");
  }
}

// One dictionary of a peer list; false when the element is not one.
bool DictionaryPeer(Decode* d, MetaMember* element) {
  MetaMember *key = nullptr, *value = nullptr;
  if (MetaFile_TypeOf(d->meta, element) != MEMBER_DICTIONARY || !MetaFile_FirstPair(d->meta, element, &key, &value)) {
    Debug_Print("Unable to get child for peer list\n");
    return false;
  }
  IpAddress address = ADDRESS_NONE;
  int64_t port = 0;
  char id[64] = "";
  for (bool more = true; more; more = MetaFile_NextPair(d->meta, &key, &value)) {
    int keyLength = 0, length = 0;
    const char* name = TextOf(d, key, &keyLength);
    const char* data = TextOf(d, value, &length);
    char text[64];
    Printable(data, length, text, sizeof text);
    if (MetaFile_IsNamed(d->meta, key, "ip")) {
      if (!Address_Parse(text, &address)) Debug_Print("Unusable peer address [%s]\n", text);
    } else if (MetaFile_IsNamed(d->meta, key, "peer id")) {
      Text_Copy(id, text, sizeof id);
    } else if (MetaFile_IsNamed(d->meta, key, "port")) {
      MetaFile_GetInteger(d->meta, value, &port);
    } else {
      char shown[64];
      Printable(name, keyLength, shown, sizeof shown);
      Debug_Print("Unknown peer list field [T:%d] %d:[%s]\n", MetaFile_TypeOf(d->meta, value), keyLength, shown);
    }
  }
  OfferPeer(d, address, Clamp(port, 0, 65536), "Type1", id);
  return true;
}

// An empty list is accepted with no peers. One element that is not a dictionary fails the whole
// answer.
bool ListPeers(Decode* d, MetaMember* value) {
  MetaMember* element = nullptr;
  if (!MetaFile_GetChild(d->meta, value, &element)) {
    Debug_Print("Peer list section is empty!\n");
    return true;
  }
  for (bool more = true; more; more = MetaFile_GetNext(d->meta, element, &element))
    if (!DictionaryPeer(d, element)) return false;
  return true;
}

// The log shows the tracker's value clamped to -1..INT_MAX; the stored value is clamped to
// lowest..TRACKER_MAX_INTERVAL. A value that is not a number leaves the target as it was.
void ReadInterval(Decode* d, MetaMember* value, const char* line, int lowest, int* target) {
  int64_t seconds = 0;
  if (!MetaFile_GetInteger(d->meta, value, &seconds)) {
    Debug_Print("Tracker interval is not a number\n");
    return;
  }
  Debug_Print(line, Clamp(seconds, -1, 0x7fffffff));
  *target = Clamp(seconds, lowest, TRACKER_MAX_INTERVAL);
}

// Field returns false after this, so the remaining keys are not read and DecodeAnswer fails.
void FailureReason(Decode* d, MetaMember* value) {
  int length = 0;
  const char* data = TextOf(d, value, &length);
  Printable(data, length, d->tracker->failureReason, TRACKER_TEXT_SIZE);
  Debug_Print("Tracker request failed %d:[%s]\n", length, d->tracker->failureReason);
  d->failed = true;
}

// An ID as long as TRACKER_TEXT_SIZE is still kept, as raw bytes with their length, and sent
// escaped later.
void TrackerId(Decode* d, MetaMember* value) {
  int length = 0;
  const char* data = TextOf(d, value, &length);
  if (length > TRACKER_TEXT_SIZE) {
    Debug_Print("Tracker ID too long - ignored (%d)\n", length);
    return;
  }
  std::memcpy(d->tier->trackerId, data, size_t(length));
  d->tier->trackerIdLength = length;
  char shown[TRACKER_TEXT_SIZE];
  Printable(data, length, shown, sizeof shown);
  Debug_Print("Tracker ID set to (%d)[%s]\n", length, shown);
}

// A count of the swarm: logged, and kept for the tier's view.
void CountLine(Decode* d, MetaMember* value, const char* line, int* kept) {
  int64_t count = 0;
  MetaFile_GetInteger(d->meta, value, &count);
  char text[32];
  Text_Format(text, sizeof text, "%I64d", count);
  Debug_Print(line, text);
  *kept = Clamp(count, 0, 0x7fffffff);
  d->tier->counted = 1;
}

// Returns false only on a failure reason or a peer list with a bad element, which stops the walk.
// "private" is accepted silently.
bool Field(Decode* d, MetaMember* key, MetaMember* value) {
  MetaFile* m = d->meta;
  if (MetaFile_IsNamed(m, key, "failure reason")) {
    FailureReason(d, value);
    return false;
  }
  if (MetaFile_IsNamed(m, key, "warning message")) {
    int length = 0;
    char shown[TRACKER_TEXT_SIZE];
    const char* data = TextOf(d, value, &length);
    Printable(data, length, shown, sizeof shown);
    Debug_Print("Tracker reported a warning %d:[%s]\n", length, shown);
  } else if (MetaFile_IsNamed(m, key, "interval")) {
    ReadInterval(d, value, "Contact interval set to %d seconds\n", TRACKER_MIN_INTERVAL, &d->tier->interval);
  } else if (MetaFile_IsNamed(m, key, "min interval")) {
    ReadInterval(d, value, "Minimum contact interval set to %d seconds\n", 0, &d->tier->minInterval);
  } else if (MetaFile_IsNamed(m, key, "tracker id")) {
    TrackerId(d, value);
  } else if (MetaFile_IsNamed(m, key, "complete")) {
    CountLine(d, value, "Number of seed peers [%s]\n", &d->tier->seeders);
  } else if (MetaFile_IsNamed(m, key, "incomplete")) {
    CountLine(d, value, "Number of leechers peers [%s]\n", &d->tier->leechers);
  } else if (MetaFile_IsNamed(m, key, "peers")) {
    if (MetaFile_TypeOf(d->meta, value) == MEMBER_STRING) {
      CompactPeers(d, value);
    } else if (MetaFile_TypeOf(d->meta, value) == MEMBER_LIST) {
      return ListPeers(d, value);
    } else {
      Debug_Print("Unexpected peers type [%d]\n", MetaFile_TypeOf(d->meta, value));
    }
  } else if (!MetaFile_IsNamed(m, key, "private")) {
    int length = 0;
    char shown[64];
    const char* name = TextOf(d, key, &length);
    Printable(name, length, shown, sizeof shown);
    Debug_Print("Unknown tracker field [T:%d] %d:[%s]\n", MetaFile_TypeOf(d->meta, value), length, shown);
  }
  return true;
}

void LogUndecodable(const uint8_t* data, int64_t length) {
  char preview[kLogPreview + 1];
  Printable(reinterpret_cast<const char*>(data), int(length < kLogPreview ? length : kLogPreview), preview,
            sizeof preview);
  Debug_Print("Unable to get load buffer\n");
  Debug_Print("Metafile contents (%d) --\n", int(length));
  Debug_Print("%s\n\n", preview);
}

// The parser is strict, and the root must be a complete dictionary. minInterval is reset before
// the keys are read, so an answer without "min interval" leaves 0. Both bounds on interval are
// applied after all the keys, so their order in the answer does not matter. A missing "interval"
// keeps the last one.
bool DecodeAnswer(Tracker* t, Tier* r, const uint8_t* data, int64_t length) {
  Status(t, "Processing tracker data...");
  if (!MetaFile_ParseBuffer(t->meta, data, length)) {
    LogUndecodable(data, length);
    return false;
  }
  MetaMember *root = nullptr, *key = nullptr, *value = nullptr;
  if (!MetaFile_GetRoot(t->meta, &root)) {
    Debug_Print("Unable to get first member from buffer\n");
    return false;
  }
  Decode d{t, r, t->meta, {}, 0, false};
  if (MetaFile_TypeOf(t->meta, root) != MEMBER_DICTIONARY || !MetaFile_IsComplete(t->meta, root)) {
    Debug_Print("Unexpected first member type [%d]\n", MetaFile_TypeOf(t->meta, root));
    return false;
  }
  if (!MetaFile_FirstPair(t->meta, root, &key, &value)) {
    Debug_Print("Unable to get child\n");
    return false;
  }
  t->parent.describe(t->parent.context, &d.self);
  r->minInterval = 0;
  for (bool more = true; more; more = MetaFile_NextPair(t->meta, &key, &value))
    if (!Field(&d, key, value)) return false;
  if (r->interval < TRACKER_MIN_INTERVAL) r->interval = TRACKER_MIN_INTERVAL;
  if (r->interval < r->minInterval) r->interval = r->minInterval;
  Received(t, r, d.peers);
  return true;
}

// The header's comma-separated words pick the counters sent with the next announce and turn on
// UseFast. With no header, both are cleared.
void ReadParameters(Tier* r) {
  char value[TRACKER_TEXT_SIZE];
  if (WebGet_GetHeader(r->web, "X-TrackerParam", value, sizeof value)) {
    Text_Copy(r->parameters, value, TRACKER_TEXT_SIZE);
    Debug_Print("Tracker params set to [%s]\n", r->parameters);
  } else {
    r->parameters[0] = 0;
  }
}

// A refusal from the tracker leaves the tier unregistered.
void Refused(Tracker* t, Tier* r) {
  Status(t, "Tracker forced to idle...");
  r->registered = 0;
}

// An empty body fails. A stopping tier's answer is not decoded but counts as a success, which
// sends the tier idle. Only a decode that set a failure reason counts as a refusal.
bool EvaluateHttp(Tracker* t, Tier* r) {
  const uint8_t* data = nullptr;
  int64_t length = 0;
  WebGet_GetData(r->web, &data, &length);
  if (length == 0) {
    Debug_Print("Tracker answer is empty\n");
    return false;
  }
  ReadParameters(r);
  if (r->state == TRACKER_STOPPING) return true;
  t->failureReason[0] = 0;
  if (DecodeAnswer(t, r, data, length)) return true;
  Status(t, "Unable to decode tracker data...");
  if (t->failureReason[0]) Refused(t, r);
  return false;
}

// An announce answer over UDP: the same bounds and the same road for its peers as over HTTP.
void EvaluateUdp(Tracker* t, Tier* r) {
  // Refusals and failures are handled in RunRequest, so this only reads an answer. The interval is
  // clamped as over HTTP, and peers go through the same OfferPeer checks.
  r->parameters[0] = 0;
  UdpTrackerAnswer answer{};
  UdpTracker_GetAnswer(r->udp, &answer);
  if (r->state == TRACKER_STOPPING) return;
  Status(t, "Processing tracker data...");
  Debug_Print("Contact interval set to %d seconds\n", Clamp(answer.interval, -1, 0x7fffffff));
  r->interval = Clamp(answer.interval, TRACKER_MIN_INTERVAL, TRACKER_MAX_INTERVAL);
  r->minInterval = 0;
  r->counted = 1;
  r->seeders = Clamp(answer.seeders, 0, 0x7fffffff);
  r->leechers = Clamp(answer.leechers, 0, 0x7fffffff);
  Debug_Print("Number of seed peers [%d]\nNumber of leechers peers [%d]\n", r->seeders, r->leechers);
  TrackerAnnounce self{};
  t->parent.describe(t->parent.context, &self);
  int peers = 0;
  for (int i = 0; i < answer.peerCount; i++) {
    const uint8_t* p = answer.peers + 6 * i;
    if (OfferPeer(t, self, Address_Make(p[0], p[1], p[2], p[3]), p[4] << 8 | p[5], "Type2", "")) peers++;
  }
  Received(t, r, peers);
}

void FormatCounts(const Tier* r, char* text, int size) {
  TrackerView view{};
  view.counted = r->counted;
  view.seeders = r->seeders;
  view.leechers = r->leechers;
  view.scraped = r->scraped;
  view.downloads = r->downloads;
  Tracker_FormatCounts(&view, text, size);
}

// ---------------------------------------------------------------------------------------------
// The scrape: a UDP tracker's counts, asked once per announce interval after an announce answer.
// Its failure is logged and changes nothing else.

void StartScrape(Tracker* t, Tier* r, const TrackerAnnounce& a) {
  // Runs at most once per announce interval, counted from this contact. A start failure is only
  // logged.
  if (Time_Seconds() < r->scrapeAfter) return;
  r->scrapeAfter = r->lastContact + r->interval;
  if (UdpTracker_StartScrape(r->udp, UrlOf(t, r), a.infoHash)) {
    r->scraping = 1;
    return;
  }
  char error[UDPTRACKER_TEXT_SIZE];
  UdpTracker_GetError(r->udp, error, sizeof error);
  Debug_Print("Scrape failed: %s\n", error);
}

// One step of the scrape. Its result, good or bad, touches only the counts and never the announce
// state.
void RunScrape(Tracker* t, Tier* r) {
  int result = UDPTRACKER_RUNNING;
  UdpTracker_Process(r->udp, &result);
  if (result == UDPTRACKER_RUNNING) return;
  r->scraping = 0;
  char shown[TRACKER_TEXT_SIZE + 16];
  Url_MaskSecrets(UrlOf(t, r), shown, sizeof shown);
  UdpTrackerScrape counts{};
  if (!UdpTracker_GetScrape(r->udp, &counts)) {
    char error[UDPTRACKER_TEXT_SIZE];
    UdpTracker_GetError(r->udp, error, sizeof error);
    Debug_Print("Tracker [%s] scrape failed: %s\n", shown, error);
    return;
  }
  r->counted = 1;
  r->seeders = Clamp(counts.seeders, 0, 0x7fffffff);
  r->leechers = Clamp(counts.leechers, 0, 0x7fffffff);
  r->scraped = 1;
  r->downloads = Clamp(counts.completed, 0, 0x7fffffff);
  Debug_Print("Tracker [%s] scrape: %d seeds, %d leechers, %d downloads\n", shown, r->seeders, r->leechers,
              r->downloads);
}

// A success clears the tier's failures and back-off rounds, and moves the tracker to the front so
// it wins ties at the next pick. STARTING goes to LEECHING or SEEDING. It goes to COMPLETED
// instead when completion is pending, with contactDue set so "completed" is sent at the next poll.
// COMPLETED goes to SEEDING, and STOPPING goes idle.
void Succeeded(Tracker* t, Tier* r) {
  r->failures = 0;
  r->rounds = 0;
  r->lastOk = 1;
  t->lastOk = 1;
  r->lastError[0] = 0;
  UrlList_SetFailures(t->parent.trackers, r->current, 0);
  MoveToFront(r, r->current);
  r->step = kWaiting;
  TrackerAnnounce a{};
  t->parent.describe(t->parent.context, &a);
  switch (r->state) {
    case TRACKER_IDLE:
      Status(t, "Tracker idle...");
      break;
    case TRACKER_STARTING:
      r->registered = 1;
      r->state = a.complete ? TRACKER_SEEDING : TRACKER_LEECHING;
      if (a.complete && r->completedPending) {
        r->state = TRACKER_COMPLETED;
        r->contactDue = 1;
      }
      break;
    case TRACKER_COMPLETED:
      r->completedPending = 0;
      r->state = TRACKER_SEEDING;
      break;
    case TRACKER_STOPPING:
      GoIdle(t, r, "Tracker idle...");
      break;
    default:
      break;
  }
  char shown[TRACKER_TEXT_SIZE + 16], counts[96];
  Url_MaskSecrets(UrlOf(t, r), shown, sizeof shown);
  FormatCounts(r, counts, sizeof counts);
  if (r->state != TRACKER_IDLE)
    Debug_Print("Tracker [%s] working: %d peer%s%s, next announce in %d secs\n", shown, r->peers,
                r->peers == 1 ? "" : "s", counts, r->contactDue ? 0 : r->interval);
  // The scrape is only started while the tier stays active.
  if (r->usingUdp && r->state != TRACKER_IDLE && r->state != TRACKER_STOPPING) StartScrape(t, r, a);
}

// An HTTP request that ended without an answer: out of reach, or reached without an answer.
FailureKind HttpFailureKind(Tier* r) {
  // Only name, transport, reset and time-out failures pass over the tracker at once; any other
  // result is a failed contact that is counted.
  switch (WebGet_GetResult(r->web)) {
    case WEBGET_NO_DNS:
    case WEBGET_NO_TRANSPORT:
    case WEBGET_RESET:
    case WEBGET_TIMED_OUT:
      return kUnreachable;
    default:
      return kContactFailed;
  }
}

// One step of the request under way; true when an answer is in.
bool RunRequest(Tracker* t, Tier* r) {
  // Over UDP, FAILED counts as unreachable; REFUSED and any other finished result that is not an
  // answer count as returned, and a refusal also copies its text and unregisters the tier. Over
  // HTTP, a nonzero WebGet_Process means the request is still running.
  int result = 0;
  if (r->usingUdp) {
    UdpTracker_Process(r->udp, &result);
    if (result == UDPTRACKER_RUNNING) return false;
    if (result != UDPTRACKER_FAILED) t->failureReason[0] = 0;
    if (result == UDPTRACKER_ANSWERED) return true;
    if (result == UDPTRACKER_REFUSED) {
      UdpTracker_GetError(r->udp, t->failureReason, TRACKER_TEXT_SIZE);
      Debug_Print("Tracker request failed %d:[%s]\n", Text_Length(t->failureReason), t->failureReason);
      Refused(t, r);
    }
    Failure(t, r, result == UDPTRACKER_FAILED ? kUnreachable : kReturned);
    return false;
  }
  if (WebGet_Process(r->web, &result)) return false;
  if (result) return true;
  Failure(t, r, HttpFailureKind(r));
  return false;
}

// The wait before the next regular announce; while downloading without peers, the tracker's
// minimum interval (at least the least interval we keep) when that is sooner.
double NextInterval(const Tier* r) {
  // Only a leeching tier that is out of peers announces early. For example, with interval 1800,
  // minInterval 300 and TRACKER_MIN_INTERVAL at most 300, it waits 300.
  if (!r->wantPeers || r->state != TRACKER_LEECHING) return r->interval;
  int early = r->minInterval > TRACKER_MIN_INTERVAL ? r->minInterval : TRACKER_MIN_INTERVAL;
  return early < r->interval ? early : r->interval;
}

// A finished UDP request always succeeds here, because RunRequest has already handled its
// failures.
void Evaluate(Tracker* t, Tier* r) {
  if (r->usingUdp) {
    EvaluateUdp(t, r);
    return Succeeded(t, r);
  }
  if (EvaluateHttp(t, r))
    Succeeded(t, r);
  else
    Failure(t, r, kReturned);
}

// The fallthroughs let one poll go from due through building into the first request step with no
// wait in between. A stopping tier that never registered goes idle without contacting anyone.
void Poll(Tracker* t, Tier* r) {
  if (r->state == TRACKER_IDLE) return;
  if (r->state == TRACKER_STOPPING && !r->registered) return GoIdle(t, r, "Never contacted tracker - set to idle...");
  switch (r->step) {
    case kWaiting:
      if (r->scraping) RunScrape(t, r);
      if (!r->contactDue && Time_Seconds() - r->lastContact < NextInterval(r)) return;
      PickTracker(t, r);
      if (r->step != kBuilding) return;
      [[fallthrough]];
    case kBuilding:
      Build(t, r);
      if (r->step != kRunning) return;
      [[fallthrough]];
    case kRunning:
      if (!RunRequest(t, r)) return;
      r->step = kAnswered;
      [[fallthrough]];
    default:
      Evaluate(t, r);
  }
}

// A running request adds its sockets. A waiting tier adds the time its next announce is due. Any
// other tier, a due contact or a stopping unregistered tier asks to be polled now.
void Watch(Tier* r, SocketWatch* watch, double* due) {
  if (r->state == TRACKER_IDLE) return;
  if (r->scraping) UdpTracker_Watch(r->udp, watch, due);
  if (r->step == kRunning && r->usingUdp)
    UdpTracker_Watch(r->udp, watch, due);
  else if (r->step == kRunning)
    WebGet_Watch(r->web, watch, due);
  else if (r->step == kWaiting && !r->contactDue && !(r->state == TRACKER_STOPPING && !r->registered))
    Time_NoteDue(due, r->lastContact + NextInterval(r));
  else
    Time_NoteDue(due, Time_Seconds());
}

// The state of the whole tracker: stopping while a tier stops; otherwise the least advanced
// state among the tiers that registered and moved on from starting, or starting while none has.
int StateOf(const Tracker* t) {
  int state = TRACKER_IDLE;
  bool active = false;
  for (const Tier* r : t->tiers) {
    if (r->state == TRACKER_STOPPING) return TRACKER_STOPPING;
    if (r->state == TRACKER_IDLE) continue;
    active = true;
    if (r->registered && r->state != TRACKER_STARTING && (state == TRACKER_IDLE || r->state < state))
      state = r->state;
  }
  if (!active) return TRACKER_IDLE;
  return state == TRACKER_IDLE ? TRACKER_STARTING : state;
}

// nextAnnounce stays -1 unless the tier is waiting; otherwise it is the seconds left, rounded, and
// 0 when overdue or due now.
void ViewOf(Tracker* t, Tier* r, TrackerView* view) {
  *view = TrackerView{};
  if (r->current) Text_Copy(view->url, UrlOf(t, r), TRACKER_TEXT_SIZE);
  view->contacting = r->step == kRunning;
  view->succeeded = r->lastOk;
  view->allFailed = r->allFailed;
  Text_Copy(view->error, r->lastError, TRACKER_TEXT_SIZE);
  view->peers = r->peers;
  view->nextAnnounce = -1;
  view->counted = r->counted;
  view->seeders = r->seeders;
  view->leechers = r->leechers;
  view->scraped = r->scraped;
  view->downloads = r->downloads;
  if (r->state != TRACKER_IDLE && r->step == kWaiting) {
    double left = r->contactDue ? 0 : r->lastContact + NextInterval(r) - Time_Seconds();
    view->nextAnnounce = left > 0 ? int(left + 0.5) : 0;
  }
}

// A read of the fields the manager thread changes under the mutex.
template <class Read>
int Locked(Tracker* tracker, Read read) {
  MUTEX_LOCK(tracker->mutex);
  int value = read();
  MUTEX_UNLOCK(tracker->mutex);
  return value;
}

}  // namespace

// Starts with 3 failures per tracker, a failure wait of the least interval, and strict decoding of
// answers. No tier exists until SetActive(1) or DecodeAnswer.
int Tracker_Create(Tracker** tracker) {
  CHECK_POINTER(tracker);
  Tracker* made = MEMORY_NEW(Tracker);
  made->classHandle = Tracker_Class;
  made->maxFailures = 3;
  made->failureInterval = TRACKER_MIN_INTERVAL;
  made->udpTries = TRACKER_UDP_TRIES;
  made->udpFirstWait = TRACKER_UDP_FIRST_WAIT;
  Text_Copy(made->status, "Initialized", kStatusSize);
  Mutex_Create(&made->mutex);
  MetaFile_Create(&made->meta);
  MetaFile_SetStrict(made->meta, 1);
  *tracker = made;
  return 1;
}

// Tiers and the decoder are freed under the lock; a lock failure is logged and destruction goes
// on.
int Tracker_Destroy(Tracker** tracker) {
  CHECK_POINTER(tracker);
  if (!*tracker) return 1;
  Tracker* t = *tracker;
  CHECK_OBJECT(t, Tracker_Class);
  if (!MUTEX_LOCK(t->mutex)) Debug_Print("Unable to lock tracker mutex\n");
  DestroyTiers(t);
  MetaFile_Destroy(&t->meta);
  MUTEX_UNLOCK(t->mutex);
  Mutex_Destroy(&t->mutex);
  MEMORY_DELETE(*tracker);
  return 1;
}

// Allowed once. trackers, describe and addPeer are required because they are called without
// checks; shuffle is read as a flag.
int Tracker_SetParent(Tracker* tracker, const TrackerParent* parent) {
  CHECK_OBJECT(tracker, Tracker_Class);
  CHECK_POINTER(parent);
  CHECK_ASSERT(!tracker->hasParent, "Parent handle already set\n");
  CHECK_POINTER(parent->trackers);
  CHECK_POINTER(reinterpret_cast<const void*>(parent->describe));
  CHECK_POINTER(reinterpret_cast<const void*>(parent->addPeer));
  tracker->parent = *parent;
  tracker->hasParent = 1;
  return 1;
}

int Tracker_SetDebug(Tracker* tracker, int on) {
  CHECK_OBJECT(tracker, Tracker_Class);
  tracker->debug = on ? 1 : 0;
  return 1;
}

// Clamped to 0..TRACKER_MAX_INTERVAL; 0 retries a failed tracker at the next poll.
int Tracker_SetFailureInterval(Tracker* tracker, int seconds) {
  CHECK_OBJECT(tracker, Tracker_Class);
  tracker->failureInterval = Clamp(seconds, 0, TRACKER_MAX_INTERVAL);
  return 1;
}

// Values below 1 become 1, so one failure is enough to hit the list.
int Tracker_SetMaxFailures(Tracker* tracker, int count) {
  CHECK_OBJECT(tracker, Tracker_Class);
  tracker->maxFailures = count > 0 ? count : 1;
  return 1;
}

// Stored for tiers made later and applied to the tiers already made.
int Tracker_SetUdpRetries(Tracker* tracker, int tries, double firstWait) {
  CHECK_OBJECT(tracker, Tracker_Class);
  MUTEX_LOCK(tracker->mutex);
  tracker->udpTries = tries;
  tracker->udpFirstWait = firstWait;
  for (Tier* r : tracker->tiers) UdpTracker_SetRetries(r->udp, tries, firstWait);
  MUTEX_UNLOCK(tracker->mutex);
  return 1;
}

// Tiers are rebuilt only when all are idle and the list changed, so no request under way loses its
// tier. On turns idle tiers to starting; off turns active tiers to stopping. Each tier then
// contacts at its next poll.
int Tracker_SetActive(Tracker* tracker, int on) {
  CHECK_OBJECT(tracker, Tracker_Class);
  MUTEX_LOCK(tracker->mutex);
  Tracker* t = tracker;
  if (on && t->hasParent && AllIdle(t) && !TiersMatchList(t)) MakeTiers(t);
  for (Tier* r : t->tiers) {
    if (on && r->state == TRACKER_IDLE) {
      ForgetCounts(r);
      r->state = TRACKER_STARTING;
      r->parameters[0] = 0;
    } else if (!on && r->state != TRACKER_IDLE) {
      r->state = TRACKER_STOPPING;
    }
    r->interval = 0;
    r->contactDue = 1;
    r->step = kWaiting;
  }
  MUTEX_UNLOCK(tracker->mutex);
  return 1;
}

int Tracker_IsActive(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  return Locked(tracker, [tracker] { return AllIdle(tracker) ? 0 : 1; });
}

int Tracker_GetState(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  return Locked(tracker, [tracker] { return StateOf(tracker); });
}

int Tracker_ContactNow(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  MUTEX_LOCK(tracker->mutex);
  for (Tier* r : tracker->tiers) r->contactDue = 1;
  MUTEX_UNLOCK(tracker->mutex);
  return 1;
}

// Changes only the wait of leeching tiers, through NextInterval. The flag stays until the next
// announce or failed round clears it.
int Tracker_WantPeers(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  MUTEX_LOCK(tracker->mutex);
  for (Tier* r : tracker->tiers) {
    int already = r->wantPeers;
    r->wantPeers = 1;
    if (!already && r->state == TRACKER_LEECHING)
      Debug_Print("Out of peers - next announce %d secs after the last\n", int(NextInterval(r)));
  }
  MUTEX_UNLOCK(tracker->mutex);
  return 1;
}

// Polls each tier in order under the lock, so describe and addPeer run while the mutex is held.
int Tracker_Process(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  CHECK_ASSERT(tracker->hasParent, "Tracker has no parent\n");
  MUTEX_LOCK(tracker->mutex);
  for (Tier* r : tracker->tiers) Poll(tracker, r);
  MUTEX_UNLOCK(tracker->mutex);
  return 1;
}

int Tracker_Watch(Tracker* tracker, SocketWatch* watch, double* due) {
  CHECK_OBJECT(tracker, Tracker_Class);
  CHECK_POINTER(due);
  MUTEX_LOCK(tracker->mutex);
  for (Tier* r : tracker->tiers) Watch(r, watch, due);
  MUTEX_UNLOCK(tracker->mutex);
  return 1;
}

// Decodes an answer from outside into the leading tier. The tiers are made first when there are
// none, so there is always a tier to fill.
int Tracker_DecodeAnswer(Tracker* tracker, const uint8_t* data, int64_t length) {
  CHECK_OBJECT(tracker, Tracker_Class);
  CHECK_POINTER(data);
  CHECK_ASSERT(tracker->hasParent, "Tracker has no parent\n");
  MUTEX_LOCK(tracker->mutex);
  if (tracker->tiers.empty()) MakeTiers(tracker);
  int understood = DecodeAnswer(tracker, LeadingTier(tracker), data, length) ? 1 : 0;
  MUTEX_UNLOCK(tracker->mutex);
  return understood;
}

int Tracker_GetFailureReason(Tracker* tracker, char* text, int size) {
  CHECK_OBJECT(tracker, Tracker_Class);
  CHECK_POINTER(text);
  return Locked(tracker, [&] { return Text_Copy(text, tracker->failureReason, size); });
}

// 1 when any tier's last parameters name "UseFast".
int Tracker_UseFast(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  return Locked(tracker, [tracker] {
    for (Tier* r : tracker->tiers)
      if (Text_HasWord(r->parameters, ',', "UseFast")) return 1;
    return 0;
  });
}

int Tracker_GetStatus(Tracker* tracker, char* text, int size) {
  CHECK_OBJECT(tracker, Tracker_Class);
  CHECK_POINTER(text);
  return Locked(tracker, [&] { return Text_Copy(text, tracker->status, size); });
}

int Tracker_GetInterval(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  return Locked(tracker, [tracker] {
    Tier* r = LeadingTier(tracker);
    return r ? r->interval : 0;
  });
}

int Tracker_IsRegistered(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  return Locked(tracker, [tracker] {
    for (Tier* r : tracker->tiers)
      if (r->registered) return 1;
    return 0;
  });
}

// 1 only when each tier failed its last round; 0 with no tiers at all.
int Tracker_AllFailed(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  return Locked(tracker, [tracker] {
    for (Tier* r : tracker->tiers)
      if (!r->allFailed) return 0;
    return tracker->tiers.empty() ? 0 : 1;
  });
}

int Tracker_LastAnnounceSucceeded(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  return Locked(tracker, [tracker] { return tracker->lastOk; });
}

int Tracker_GetView(Tracker* tracker, TrackerView* view) {
  CHECK_OBJECT(tracker, Tracker_Class);
  CHECK_POINTER(view);
  MUTEX_LOCK(tracker->mutex);
  Tier* r = LeadingTier(tracker);
  if (r)
    ViewOf(tracker, r, view);
  else
    *view = TrackerView{};
  MUTEX_UNLOCK(tracker->mutex);
  return 1;
}

// Fills at most capacity views, in tier order; further tiers are left out, and *count is the
// number filled.
int Tracker_GetTierViews(Tracker* tracker, TrackerView* views, int capacity, int* count) {
  CHECK_OBJECT(tracker, Tracker_Class);
  CHECK_POINTER(count);
  MUTEX_LOCK(tracker->mutex);
  int n = 0;
  for (Tier* r : tracker->tiers)
    if (n < capacity) ViewOf(tracker, r, &views[n++]);
  *count = n;
  MUTEX_UNLOCK(tracker->mutex);
  return 1;
}

// Example: ", 5 seeds, 12 leechers, 40 downloads". Each part appears only when its flag is set,
// and the text is empty when neither is.
int Tracker_FormatCounts(const TrackerView* view, char* text, int size) {
  CHECK_POINTER(view);
  CHECK_POINTER(text);
  text[0] = 0;
  if (view->counted) Text_Format(text, size, ", %d seeds, %d leechers", view->seeders, view->leechers);
  int used = Text_Length(text);
  if (view->scraped) Text_Format(text + used, size - used, ", %d downloads", view->downloads);
  return 1;
}
