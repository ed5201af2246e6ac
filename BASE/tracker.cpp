#include "BASE/tracker.h"

#include <cstdarg>
#include <cstring>

#include "BASE/metafile.h"
#include "BASE/urllist.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "corelib/url.h"
#include "corelib/webget.h"

static const char THIS_MODULE[] = "BASE/tracker";
DEBUG_CLASS(Tracker_Class, "BASE/tracker");

namespace {

constexpr int kAnnounceSize = 1024;
constexpr int kStatusSize = 320;
constexpr int kWebTimeout = 15;
constexpr int kWebTimeLimitMs = 60000;
constexpr int kLogPreview = 256;

enum ContactStep { kWaiting, kBuilding, kRunning, kAnswered };

const char* const kStateNames[] = {"(idle)", "Starting", "Leeching", "Completed", "Seeding", "Stopping"};
const char* const kEvents[] = {nullptr, "started", nullptr, "completed", nullptr, "stopped"};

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

struct Tracker {
  const char* classHandle;
  int debug;
  int state;
  int step;
  int registered;
  UrlEntry* current;
  int fast;
  int interval;
  int minInterval;
  double lastContact;  // valid once a contact has been made
  int contactDue;      // contact at the next poll, whatever the interval says
  int wantPeers;       // the swarm ran out of peers: the next announce comes at the minimum interval
  char parameters[TRACKER_TEXT_SIZE];
  char failureReason[TRACKER_TEXT_SIZE];
  int failures;
  int maxFailures;
  int failureInterval;
  uint8_t trackerId[TRACKER_TEXT_SIZE];
  int trackerIdLength;
  char status[kStatusSize];
  int statusCount;
  int completedPending;
  int allFailed;
  int lastOk;
  char lastError[TRACKER_TEXT_SIZE];  // why the last contact failed; empty after a success
  Mutex* mutex;
  TrackerParent parent;
  int hasParent;
  WebGet* web;
  MetaFile* meta;
};

namespace {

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

int Clamp(int64_t value, int low, int high) { return int(value < low ? low : value > high ? high : value); }

// ---------------------------------------------------------------------------------------------
// Choosing a tracker and failing over

void PickTracker(Tracker* t) {
  UrlList* list = t->parent.trackers;
  UrlList_Log(list);
  UrlEntry* picked = nullptr;
  if (!UrlList_Pick(list, 1, &picked)) {
    Debug_Print("All trackers failed (%d)\n", t->maxFailures);
    UrlEntry* e = nullptr;
    for (int more = UrlList_First(list, &e); more; more = UrlList_Next(list, &e)) UrlList_SetEnabled(list, e, 1);
  } else if (UrlList_GetFailures(list, picked) > 0) {
    Debug_Print("Exceeded retry count on all trackers (%d)\n", t->maxFailures);
    UrlEntry* e = nullptr;
    for (int more = UrlList_First(list, &e); more; more = UrlList_Next(list, &e)) UrlList_SetFailures(list, e, 0);
  } else {
    t->current = picked;
    t->allFailed = 0;
    t->step = kBuilding;
    return;
  }
  t->lastContact = Time_Seconds();
  t->contactDue = 0;
  t->wantPeers = 0;
  t->interval = TRACKER_MAX_INTERVAL;
  t->allFailed = 1;
  Status(t, "Unable to contact a valid tracker - retry set to %d minutes.", TRACKER_MAX_INTERVAL / 60);
}

void GoIdle(Tracker* t, const char* status) {
  Status(t, "%s", status);
  t->state = TRACKER_IDLE;
  t->registered = 0;
  t->step = kWaiting;
}

void Failure(Tracker* t, bool returned) {
  t->lastOk = 0;
  if (returned)
    Text_Copy(t->lastError, t->failureReason[0] ? t->failureReason : "unusable answer", TRACKER_TEXT_SIZE);
  else
    WebGet_DescribeResult(t->web, t->lastError, TRACKER_TEXT_SIZE);
  if (t->state == TRACKER_STOPPING) return GoIdle(t, "Tracker forced to idle...");
  int count = t->failures + 1;
  Status(t,
         returned ? "Tracker returned failure (%d time%s) interval changed from %d secs to %d secs."
                  : "Failed to contact tracker (%d time%s) interval changed from %d secs to %d secs.",
         count, count == 1 ? "" : "s", t->interval, t->failureInterval);
  t->interval = t->failureInterval;
  t->failures = count;
  Debug_Print(returned ? "Tracker returned failure %d (max %d)\n" : "Tracker failure %d (max %d)\n", t->failures,
              t->maxFailures);
  t->step = kWaiting;
  if (t->failures < t->maxFailures) return;
  UrlList* list = t->parent.trackers;
  int entryFailures = UrlList_GetFailures(list, t->current) + 1;
  UrlList_SetFailures(list, t->current, entryFailures);
  Debug_Print("Hitting tracker list (%d)\n", entryFailures);
  if (returned) UrlList_SetEnabled(list, t->current, 0);
  t->failures = 0;
  t->state = TRACKER_STARTING;
  t->parameters[0] = 0;
}

// ---------------------------------------------------------------------------------------------
// The announce

bool AppendFormat(char* url, const char* format, ...) {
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

bool ComposeAnnounce(Tracker* t, const TrackerAnnounce& a, char* url) {
  const char* base = UrlList_GetUrl(t->parent.trackers, t->current);
  char infoHash[64];
  Url_EscapeBytes(a.infoHash, sizeof a.infoHash, infoHash, sizeof infoHash);
  bool fits = Text_Copy(url, base, kAnnounceSize);
  int fragment = Text_FindChar(url, '#');
  if (fragment >= 0) url[fragment] = 0;
  fits = fits && AppendFormat(url, "%sinfo_hash=%s", QuerySeparator(url), infoHash) &&
         AppendEscaped(url, "peer_id", a.peerId, sizeof a.peerId) &&
         AppendFormat(url, "&port=%d&uploaded=%I64d&downloaded=%I64d&left=%I64d&key=%.8X&compact=1", a.port, a.uploaded,
                      a.downloaded, a.left, a.key);
  if (t->trackerIdLength > 0) fits = fits && AppendEscaped(url, "trackerid", t->trackerId, t->trackerIdLength);
  if (kEvents[t->state]) fits = fits && AppendFormat(url, "&event=%s", kEvents[t->state]);
  for (int i = 0; i < TRACKER_COUNTER_COUNT; i++)
    if (Text_HasWord(t->parameters, ',', kCounters[i].token))
      fits = fits && AppendFormat(url, "&%s=%I64d", kCounters[i].parameter, a.counters[i]);
  return fits;
}

void Build(Tracker* t) {
  WebGet_ClearHeaders(t->web);
  t->lastContact = Time_Seconds();
  t->contactDue = 0;
  t->wantPeers = 0;
  TrackerAnnounce a{};
  t->parent.describe(t->parent.context, &a);
  if (t->state == TRACKER_LEECHING && a.complete) {
    t->state = TRACKER_COMPLETED;
    t->completedPending = 1;
  }
  Status(t, "Contacting tracker, notify of status '%s'...", kStateNames[t->state]);
  WebGet_SetDebug(t->web, t->debug);
  char url[kAnnounceSize];
  if (!ComposeAnnounce(t, a, url)) {
    Debug_Print("Announce URL longer than %d characters\n", kAnnounceSize - 1);
    return Failure(t, false);
  }
  if (a.userAgent[0]) WebGet_AddHeader(t->web, "User-Agent", a.userAgent);
  if (!WebGet_SetProxy(t->web, a.proxyUrl) || !WebGet_SetUrl(t->web, url)) return Failure(t, false);
  WebGet_SetMethod(t->web, WEBGET_METHOD_GET);
  t->step = kRunning;
}

// ---------------------------------------------------------------------------------------------
// The answer

struct Decode {
  Tracker* tracker;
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

void OfferPeer(Decode* d, IpAddress address, int port, const char* kind, const char* id) {
  const uint8_t* o = address.octet;
  Debug_Print("%s [%d.%d.%d.%d:%d] [%s]\n", kind, o[0], o[1], o[2], o[3], port, id);
  if (port < 1 || port > 65535 || !Address_IsUsablePeer(address)) {
    Debug_Print("Unusable peer address - skipping...\n");
    return;
  }
  if (Address_Equal(address, d->self.externalAddress) && port == d->self.port) {
    Debug_Print("Local IP - skipping...\n");
    return;
  }
  d->peers++;
  d->tracker->parent.addPeer(d->tracker->parent.context, address, port);
}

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

void ReadInterval(Decode* d, MetaMember* value, const char* line, int lowest, int* target) {
  int64_t seconds = 0;
  if (!MetaFile_GetInteger(d->meta, value, &seconds)) {
    Debug_Print("Tracker interval is not a number\n");
    return;
  }
  Debug_Print(line, Clamp(seconds, -1, 0x7fffffff));
  *target = Clamp(seconds, lowest, TRACKER_MAX_INTERVAL);
}

void FailureReason(Decode* d, MetaMember* value) {
  int length = 0;
  const char* data = TextOf(d, value, &length);
  Printable(data, length, d->tracker->failureReason, TRACKER_TEXT_SIZE);
  Debug_Print("Tracker request failed %d:[%s]\n", length, d->tracker->failureReason);
  d->failed = true;
}

void TrackerId(Decode* d, MetaMember* value) {
  int length = 0;
  const char* data = TextOf(d, value, &length);
  if (length > TRACKER_TEXT_SIZE) {
    Debug_Print("Tracker ID too long - ignored (%d)\n", length);
    return;
  }
  std::memcpy(d->tracker->trackerId, data, size_t(length));
  d->tracker->trackerIdLength = length;
  char shown[TRACKER_TEXT_SIZE];
  Printable(data, length, shown, sizeof shown);
  Debug_Print("Tracker ID set to (%d)[%s]\n", length, shown);
}

void CountLine(Decode* d, MetaMember* value, const char* line) {
  int64_t count = 0;
  MetaFile_GetInteger(d->meta, value, &count);
  char text[32];
  Text_Format(text, sizeof text, "%I64d", count);
  Debug_Print(line, text);
}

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
    ReadInterval(d, value, "Contact interval set to %d seconds\n", TRACKER_MIN_INTERVAL, &d->tracker->interval);
  } else if (MetaFile_IsNamed(m, key, "min interval")) {
    ReadInterval(d, value, "Minimum contact interval set to %d seconds\n", 0, &d->tracker->minInterval);
  } else if (MetaFile_IsNamed(m, key, "tracker id")) {
    TrackerId(d, value);
  } else if (MetaFile_IsNamed(m, key, "complete")) {
    CountLine(d, value, "Number of seed peers [%s]\n");
  } else if (MetaFile_IsNamed(m, key, "incomplete")) {
    CountLine(d, value, "Number of leechers peers [%s]\n");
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

bool DecodeAnswer(Tracker* t, const uint8_t* data, int64_t length) {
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
  Decode d{t, t->meta, {}, 0, false};
  if (MetaFile_TypeOf(t->meta, root) != MEMBER_DICTIONARY || !MetaFile_IsComplete(t->meta, root)) {
    Debug_Print("Unexpected first member type [%d]\n", MetaFile_TypeOf(t->meta, root));
    return false;
  }
  if (!MetaFile_FirstPair(t->meta, root, &key, &value)) {
    Debug_Print("Unable to get child\n");
    return false;
  }
  t->parent.describe(t->parent.context, &d.self);
  t->minInterval = 0;
  for (bool more = true; more; more = MetaFile_NextPair(t->meta, &key, &value))
    if (!Field(&d, key, value)) return false;
  if (t->interval < TRACKER_MIN_INTERVAL) t->interval = TRACKER_MIN_INTERVAL;
  if (t->interval < t->minInterval) t->interval = t->minInterval;
  if (d.peers > 0)
    Status(t, "Received %d peer%s.", d.peers, d.peers == 1 ? "" : "s");
  else
    Status(t, "Peer list is empty!");
  return true;
}

void ReadParameters(Tracker* t) {
  char value[TRACKER_TEXT_SIZE];
  if (WebGet_GetHeader(t->web, "X-TrackerParam", value, sizeof value)) {
    Text_Copy(t->parameters, value, TRACKER_TEXT_SIZE);
    Debug_Print("Tracker params set to [%s]\n", t->parameters);
  } else {
    t->parameters[0] = 0;
  }
  t->fast = Text_HasWord(t->parameters, ',', "UseFast") ? 1 : 0;
}

bool Evaluate(Tracker* t) {
  const uint8_t* data = nullptr;
  int64_t length = 0;
  WebGet_GetData(t->web, &data, &length);
  if (length == 0) {
    Debug_Print("Tracker answer is empty\n");
    return false;
  }
  ReadParameters(t);
  if (t->state == TRACKER_STOPPING) return true;
  t->failureReason[0] = 0;
  if (DecodeAnswer(t, data, length)) return true;
  Status(t, "Unable to decode tracker data...");
  if (t->failureReason[0]) {
    Status(t, "Tracker forced to idle...");
    t->registered = 0;
  }
  return false;
}

void Succeeded(Tracker* t) {
  t->failures = 0;
  t->lastOk = 1;
  t->lastError[0] = 0;
  UrlList_SetFailures(t->parent.trackers, t->current, 0);
  t->step = kWaiting;
  TrackerAnnounce a{};
  t->parent.describe(t->parent.context, &a);
  switch (t->state) {
    case TRACKER_IDLE:
      Status(t, "Tracker idle...");
      break;
    case TRACKER_STARTING:
      t->registered = 1;
      t->state = a.complete ? TRACKER_SEEDING : TRACKER_LEECHING;
      if (a.complete && t->completedPending) {
        t->state = TRACKER_COMPLETED;
        t->contactDue = 1;
      }
      break;
    case TRACKER_COMPLETED:
      t->completedPending = 0;
      t->state = TRACKER_SEEDING;
      break;
    case TRACKER_STOPPING:
      GoIdle(t, "Tracker idle...");
      break;
    default:
      break;
  }
}

void RunRequest(Tracker* t) {
  int success = 0;
  if (WebGet_Process(t->web, &success)) return;
  if (success) {
    t->step = kAnswered;
    return;
  }
  Failure(t, false);
}

// The wait before the next regular announce; while downloading without peers, the tracker's
// minimum interval (at least the least interval we keep) when that is sooner.
double NextInterval(const Tracker* t) {
  if (!t->wantPeers || t->state != TRACKER_LEECHING) return t->interval;
  int early = t->minInterval > TRACKER_MIN_INTERVAL ? t->minInterval : TRACKER_MIN_INTERVAL;
  return early < t->interval ? early : t->interval;
}

void Poll(Tracker* t) {
  if (t->state == TRACKER_IDLE) return;
  if (t->state == TRACKER_STOPPING && !t->registered) return GoIdle(t, "Never contacted tracker - set to idle...");
  switch (t->step) {
    case kWaiting:
      if (!t->contactDue && Time_Seconds() - t->lastContact < NextInterval(t)) return;
      PickTracker(t);
      if (t->step != kBuilding) return;
      [[fallthrough]];
    case kBuilding:
      Build(t);
      return;
    case kRunning:
      RunRequest(t);
      if (t->step != kAnswered) return;
      [[fallthrough]];
    default:
      if (Evaluate(t))
        Succeeded(t);
      else
        Failure(t, true);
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

int Tracker_Create(Tracker** tracker) {
  CHECK_POINTER(tracker);
  auto* made = static_cast<Tracker*>(MEMORY_ALLOC(sizeof(Tracker)));
  made->classHandle = Tracker_Class;
  made->maxFailures = 3;
  made->failureInterval = TRACKER_MIN_INTERVAL;
  Text_Copy(made->status, "Initialized", kStatusSize);
  Mutex_Create(&made->mutex);
  WebGet_Create(&made->web);
  WebGet_SetAttempts(made->web, 1);
  WebGet_SetTimeout(made->web, kWebTimeout);
  WebGet_SetTimeLimit(made->web, kWebTimeLimitMs);
  WebGet_SetBlocking(made->web, 0);
  WebGet_SetMaxBody(made->web, TRACKER_MAX_ANSWER);
  MetaFile_Create(&made->meta);
  MetaFile_SetStrict(made->meta, 1);
  *tracker = made;
  return 1;
}

int Tracker_Destroy(Tracker** tracker) {
  CHECK_POINTER(tracker);
  if (!*tracker) return 1;
  Tracker* t = *tracker;
  CHECK_OBJECT(t, Tracker_Class);
  if (!MUTEX_LOCK(t->mutex)) Debug_Print("Unable to lock tracker mutex\n");
  WebGet_Destroy(&t->web);
  MetaFile_Destroy(&t->meta);
  MUTEX_UNLOCK(t->mutex);
  Mutex_Destroy(&t->mutex);
  *tracker = static_cast<Tracker*>(MEMORY_FREE(t, sizeof(Tracker)));
  return 1;
}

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

int Tracker_SetFailureInterval(Tracker* tracker, int seconds) {
  CHECK_OBJECT(tracker, Tracker_Class);
  tracker->failureInterval = Clamp(seconds, 0, TRACKER_MAX_INTERVAL);
  return 1;
}

int Tracker_SetMaxFailures(Tracker* tracker, int count) {
  CHECK_OBJECT(tracker, Tracker_Class);
  tracker->maxFailures = count > 0 ? count : 1;
  return 1;
}

int Tracker_SetActive(Tracker* tracker, int on) {
  CHECK_OBJECT(tracker, Tracker_Class);
  MUTEX_LOCK(tracker->mutex);
  if (on && tracker->state == TRACKER_IDLE) {
    tracker->state = TRACKER_STARTING;
    tracker->parameters[0] = 0;
  } else if (!on && tracker->state != TRACKER_IDLE) {
    tracker->state = TRACKER_STOPPING;
  }
  tracker->interval = 0;
  tracker->contactDue = 1;
  tracker->step = kWaiting;
  MUTEX_UNLOCK(tracker->mutex);
  return 1;
}

int Tracker_IsActive(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  return Locked(tracker, [tracker] { return tracker->state != TRACKER_IDLE ? 1 : 0; });
}

int Tracker_GetState(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  return Locked(tracker, [tracker] { return tracker->state; });
}

int Tracker_ContactNow(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  MUTEX_LOCK(tracker->mutex);
  tracker->contactDue = 1;
  MUTEX_UNLOCK(tracker->mutex);
  return 1;
}

int Tracker_WantPeers(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  MUTEX_LOCK(tracker->mutex);
  int already = tracker->wantPeers;
  tracker->wantPeers = 1;
  if (!already && tracker->state == TRACKER_LEECHING)
    Debug_Print("Out of peers - next announce %d secs after the last\n", int(NextInterval(tracker)));
  MUTEX_UNLOCK(tracker->mutex);
  return 1;
}

int Tracker_Process(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  CHECK_ASSERT(tracker->hasParent, "Tracker has no parent\n");
  MUTEX_LOCK(tracker->mutex);
  Poll(tracker);
  MUTEX_UNLOCK(tracker->mutex);
  return 1;
}

int Tracker_Watch(Tracker* tracker, SocketWatch* watch, double* due) {
  CHECK_OBJECT(tracker, Tracker_Class);
  CHECK_POINTER(due);
  MUTEX_LOCK(tracker->mutex);
  Tracker* t = tracker;
  if (t->state != TRACKER_IDLE) {
    if (t->step == kRunning)
      WebGet_Watch(t->web, watch, due);
    else if (t->step == kWaiting && !t->contactDue && !(t->state == TRACKER_STOPPING && !t->registered))
      Time_NoteDue(due, t->lastContact + NextInterval(t));
    else
      Time_NoteDue(due, Time_Seconds());
  }
  MUTEX_UNLOCK(tracker->mutex);
  return 1;
}

int Tracker_DecodeAnswer(Tracker* tracker, const uint8_t* data, int64_t length) {
  CHECK_OBJECT(tracker, Tracker_Class);
  CHECK_POINTER(data);
  CHECK_ASSERT(tracker->hasParent, "Tracker has no parent\n");
  MUTEX_LOCK(tracker->mutex);
  int understood = DecodeAnswer(tracker, data, length) ? 1 : 0;
  MUTEX_UNLOCK(tracker->mutex);
  return understood;
}

int Tracker_GetFailureReason(Tracker* tracker, char* text, int size) {
  CHECK_OBJECT(tracker, Tracker_Class);
  CHECK_POINTER(text);
  return Locked(tracker, [&] { return Text_Copy(text, tracker->failureReason, size); });
}

int Tracker_UseFast(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  return Locked(tracker, [tracker] { return tracker->fast; });
}

int Tracker_GetStatus(Tracker* tracker, char* text, int size) {
  CHECK_OBJECT(tracker, Tracker_Class);
  CHECK_POINTER(text);
  return Locked(tracker, [&] { return Text_Copy(text, tracker->status, size); });
}

int Tracker_GetInterval(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  return Locked(tracker, [tracker] { return tracker->interval; });
}

int Tracker_IsRegistered(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  return Locked(tracker, [tracker] { return tracker->registered; });
}

int Tracker_AllFailed(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  return Locked(tracker, [tracker] { return tracker->allFailed; });
}

int Tracker_LastAnnounceSucceeded(Tracker* tracker) {
  CHECK_OBJECT(tracker, Tracker_Class);
  return Locked(tracker, [tracker] { return tracker->lastOk; });
}

int Tracker_GetView(Tracker* tracker, TrackerView* view) {
  CHECK_OBJECT(tracker, Tracker_Class);
  CHECK_POINTER(view);
  MUTEX_LOCK(tracker->mutex);
  *view = TrackerView{};
  if (tracker->current)
    Text_Copy(view->url, UrlList_GetUrl(tracker->parent.trackers, tracker->current), TRACKER_TEXT_SIZE);
  view->contacting = tracker->step == kRunning;
  view->succeeded = tracker->lastOk;
  view->allFailed = tracker->allFailed;
  Text_Copy(view->error, tracker->lastError, TRACKER_TEXT_SIZE);
  MUTEX_UNLOCK(tracker->mutex);
  return 1;
}
