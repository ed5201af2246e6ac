/*
 * Keeps the known IPv4 endpoints of peers and web seeds with their contact history, and picks
 * which one to contact next. Each entry sits in an address multimap and, by its state, in up to
 * two ordered sets: a per-kind ready or waiting set of contactable entries, and one set of
 * droppable entries ordered by last activity. Those sets order by the entries' own fields, so each
 * such field change goes through Update, which takes the entry out, applies the change and puts it
 * back. Entries come from a pool, and calls that read or change them hold the list mutex.
 */
#include "BASE/iplist.h"

#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "BASE/tracked.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/pool.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "BASE/iplist";
DEBUG_CLASS(IPList_Class, "BASE/iplist");

namespace {

enum Place { kNowhere, kReady, kWaiting };

}  // namespace

// One endpoint of one kind. Times are Time_Seconds values; attempts counts contacts since the
// endpoint was last heard of or reset, heard counts reports of it, good counts MarkGood calls, and
// goodTime sums finished spans spent Good.
struct IPEntry {
  IpAddress address;
  uint32_t numeric;
  int kind;
  int source;
  int port;
  int state;
  int heard;
  int attempts;
  int good;
  int64_t bytesRead;
  int64_t bytesSent;
  int attempted;  // lastAttempt holds a time
  int wasGood;    // lastGood holds a time
  double lastAttempt;
  double lastGood;
  double goodTime;
  double lastHeard;
  uint8_t peerId[20];
  uint64_t serial;  // creation order; makes every index key unique
  Place place;      // which contact index holds it
  int idle;         // held by the index of droppable entries
};

namespace {

// The latest time the entry holds; an entry never attempted or never Good contributes only
// lastHeard. Orders the droppable set and drives Expire.
double Activity(const IPEntry* e) {
  double latest = e->lastHeard;
  if (e->attempted && e->lastAttempt > latest) latest = e->lastAttempt;
  if (e->wasGood && e->lastGood > latest) latest = e->lastGood;
  return latest;
}

// Ready order: fewest attempts first, then lower address and port; serial breaks the remaining
// ties so distinct entries never compare equal and get lost from the set.
struct ByAttempts {
  bool operator()(const IPEntry* a, const IPEntry* b) const {
    if (a->attempts != b->attempts) return a->attempts < b->attempts;
    if (a->numeric != b->numeric) return a->numeric < b->numeric;
    if (a->port != b->port) return a->port < b->port;
    return a->serial < b->serial;
  }
};

// Waiting order: earliest attempt first, so Promote only needs to look at the front.
struct ByLastAttempt {
  bool operator()(const IPEntry* a, const IPEntry* b) const {
    if (a->lastAttempt != b->lastAttempt) return a->lastAttempt < b->lastAttempt;
    return a->serial < b->serial;
  }
};

// Droppable order: least recently active first, the first to go in MakeRoom and Expire.
struct ByActivity {
  bool operator()(const IPEntry* a, const IPEntry* b) const {
    double x = Activity(a), y = Activity(b);
    if (x != y) return x < y;
    return a->serial < b->serial;
  }
};

template <class Order>
using EntrySet = std::set<IPEntry*, Order, TrackedAllocator<IPEntry*>>;
using AddressIndex =
    std::multimap<uint32_t, IPEntry*, std::less<uint32_t>, TrackedAllocator<std::pair<const uint32_t, IPEntry*>>>;

constexpr int kKinds = 2;
constexpr double kPromoteMargin = 0.001;  // an entry waits strictly longer than the retry interval

}  // namespace

struct IPList {
  const char* classHandle = IPList_Class;
  Mutex* mutex = nullptr;
  int maxAttempts = 3;
  // Seconds an attempted entry waits before it is ready again.
  double retryInterval = 30;
  int matchPort = 0;
  int capacity = IPLIST_DEFAULT_CAPACITY;
  int count = 0;
  // Not reset by Clear, so serials stay unique for the life of the list.
  uint64_t nextSerial = 0;
  Pool* entries = nullptr;
  AddressIndex byAddress;                  // ascending by numeric address, then by age
  EntrySet<ByAttempts> ready[kKinds];      // may be contacted now
  EntrySet<ByLastAttempt> waiting[kKinds];  // may be contacted once the retry interval is over
  EntrySet<ByActivity> idle;                // neither contacting nor Good: may be dropped
};

namespace {

struct ListLock {
  Mutex* mutex;
  explicit ListLock(IPList* list) : mutex(list->mutex) { MUTEX_LOCK(mutex); }
  ~ListLock() { MUTEX_UNLOCK(mutex); }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;
};

// Checks the kind and gives its slot in ready and waiting, kind minus one; Index and Unindex
// compute the same slot without the check, relying on the kind having passed it in IPList_Add.
int KindSlot(int kind) {
  CHECK_ASSERT(kind == IPLIST_KIND_PEER || kind == IPLIST_KIND_WEBSEED, "Unknown address kind (%d)\n", kind);
  return kind - 1;
}

// An incoming peer's port is the source port of its connection, not one it listens on.
bool Contactable(const IPList* list, const IPEntry* e) {
  // A change to state, attempts, source or maxAttempts can change this answer, so it needs a
  // reindex.
  return (e->state == IPLIST_IDLE || e->state == IPLIST_FAILED) && e->attempts <= list->maxAttempts &&
         e->source != IPLIST_SOURCE_INCOMING;
}

// Every change of a field that an index orders by goes between these two.
void Unindex(IPList* list, IPEntry* e) {
  // Erases by the entry's current field values, so it must run before those fields change; erasing
  // after would miss the node and leave a stale pointer in the set.
  int slot = e->kind - 1;
  if (e->place == kReady) list->ready[slot].erase(e);
  if (e->place == kWaiting) list->waiting[slot].erase(e);
  if (e->idle) list->idle.erase(e);
  e->place = kNowhere;
  e->idle = 0;
}

void Index(IPList* list, IPEntry* e) {
  int slot = e->kind - 1;
  if (Contactable(list, e)) {
    // An entry ever attempted always goes to waiting, even when its retry interval is already
    // over; the next Promote moves it on to ready.
    e->place = e->attempted ? kWaiting : kReady;
    if (e->attempted)
      list->waiting[slot].insert(e);
    else
      list->ready[slot].insert(e);
  }
  // Failed, blocked and other states may be dropped even when not contactable; contacting and Good
  // entries never are.
  if (e->state != IPLIST_CONTACTING && e->state != IPLIST_GOOD) {
    e->idle = 1;
    list->idle.insert(e);
  }
}

template <class Change>
void Update(IPList* list, IPEntry* e, Change change) {
  Unindex(list, e);
  change();
  Index(list, e);
}

void ReindexAll(IPList* list) {
  // Recomputes every entry's sets after a setting that Contactable or the waiting rule depends on
  // has changed; each entry is taken out and put back unchanged.
  for (auto& item : list->byAddress) Update(list, item.second, [] {});
}

// Entries tried longer than the retry interval ago become ready.
void Promote(IPList* list, int slot, double now) {
  auto& waiting = list->waiting[slot];
  // Waiting is sorted by lastAttempt, so the loop stops at the first entry not yet due. Example:
  // with a retry interval of 30 and lastAttempt 100, the entry stays at now 130 (30 is not above
  // 30) and moves at 130.001.
  while (!waiting.empty() && now - (*waiting.begin())->lastAttempt > list->retryInterval) {
    IPEntry* e = *waiting.begin();
    waiting.erase(waiting.begin());
    e->place = kReady;
    list->ready[slot].insert(e);
  }
}

bool PortMatches(const IPList* list, const IPEntry* e, int port) {
  // The port tells entries apart only on loopback or private addresses with port matching on;
  // elsewhere one entry serves each address and kind. Port 0 on either side matches any port.
  return !IPList_PortTellsApart(list->matchPort, e->address) || port == 0 || e->port == 0 || e->port == port;
}

IPEntry* Match(IPList* list, uint32_t numeric, int port, int kind) {
  // Several entries can share an address (other kinds, or ports told apart); the multimap keeps
  // equal keys in insertion order, so the oldest match wins.
  auto range = list->byAddress.equal_range(numeric);
  for (auto it = range.first; it != range.second; ++it) {
    IPEntry* e = it->second;
    if (e->kind == kind && PortMatches(list, e, port)) return e;
  }
  return nullptr;
}

uint32_t Numeric(IpAddress address) {
  uint32_t value = 0;
  Address_ToHost32(address, &value);
  return value;
}

// The leading printable characters of a peer id.
void PrintableId(const uint8_t id[20], char text[21]) {
  // Copies bytes 32 to 126 and stops at the first other byte, so text holds at most 20 characters
  // and its terminator.
  int i = 0;
  while (i < 20 && id[i] >= 32 && id[i] <= 126) {
    text[i] = char(id[i]);
    i++;
  }
  text[i] = 0;
}

// -1 when the event never happened, else whole seconds truncated toward zero.
int SecondsSince(int happened, double when, double now) { return happened ? int(now - when) : -1; }

void Remove(IPList* list, IPEntry* e) {
  // The entry leaves the ordered sets while its fields are intact; then the exact pointer is
  // erased from its address range, as other entries may share the address.
  Unindex(list, e);
  auto range = list->byAddress.equal_range(e->numeric);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second != e) continue;
    list->byAddress.erase(it);
    break;
  }
  list->count--;
  Pool_Free(list->entries, reinterpret_cast<void**>(&e), sizeof(IPEntry), THIS_MODULE, __LINE__);
}

void Drop(IPList* list, IPEntry* e, const char* why, double now) {
  char id[21];
  PrintableId(e->peerId, id);
  const uint8_t* a = e->address.octet;
  Debug_Print("%s (%d/%d) [%d.%d.%d.%d:%d (%d)] (H:%d U:%d S:%.2X) [%s]\n", why,
              SecondsSince(e->attempted, e->lastAttempt, now), SecondsSince(e->wasGood, e->lastGood, now), a[0], a[1],
              a[2], a[3], e->port, e->port, e->heard, e->attempts, e->state, id);
  Remove(list, e);
}

// Drops the least recently active droppable entries until the list has room for extra more.
bool MakeRoom(IPList* list, int extra, double now) {
  // extra 1 makes room for one more entry, 0 only trims to capacity. Returns false when only
  // contacting and Good entries remain; entries already dropped stay dropped.
  while (list->count + extra > list->capacity) {
    if (list->idle.empty()) return false;
    Drop(list, *list->idle.begin(), "Address list full - dropped", now);
  }
  return true;
}

IPEntry* NewEntry(IPList* list, IpAddress address, uint32_t numeric, int port, int kind, double now) {
  auto* e = static_cast<IPEntry*>(Pool_Alloc(list->entries, sizeof(IPEntry), THIS_MODULE, __LINE__));
  // Zeroing sets counts, flags, times, totals, source and peer id bytes to zero; heard starts at 1
  // for this first report. The entry is added to byAddress and count before Index, so the caller
  // must have made room.
  std::memset(e, 0, sizeof(IPEntry));
  e->address = address;
  e->numeric = numeric;
  e->kind = kind;
  e->port = port;
  e->state = IPLIST_IDLE;
  e->heard = 1;
  e->lastHeard = now;
  e->serial = list->nextSerial++;
  list->byAddress.emplace(numeric, e);
  list->count++;
  Index(list, e);
  return e;
}

bool ValidState(int state) {
  return (state >= IPLIST_CONTACTING && state <= IPLIST_BLOCKED) || state == IPLIST_IDLE || state == IPLIST_FAILED;
}

void SetStateAt(IPList* list, IPEntry* e, int state, double now) {
  CHECK_ASSERT(ValidState(state), "Unknown address state (%d)\n", state);
  Update(list, e, [&] {
    // Leaving Good banks the span since lastGood. Example: Good at 100 and set failed at 160 adds
    // 60 to goodTime.
    if (e->state == IPLIST_GOOD && state != IPLIST_GOOD) e->goodTime += now - e->lastGood;
    e->state = state;
  });
}

}  // namespace

int IPList_Create(IPList** list) {
  CHECK_POINTER(list);
  IPList* made = MEMORY_NEW(IPList);
  Mutex_Create(&made->mutex);
  Pool_Create(&made->entries, THIS_MODULE, __LINE__);
  Pool_SetMemberSize(made->entries, sizeof(IPEntry));
  Pool_SetBlockCount(made->entries, 50);
  *list = made;
  return 1;
}

int IPList_Destroy(IPList** list) {
  CHECK_POINTER(list);
  if (!*list) return 1;
  CHECK_OBJECT(*list, IPList_Class);
  // Clear empties the sets before the pool that holds their entries is destroyed.
  IPList_Clear(*list);
  Pool_Destroy(&(*list)->entries);
  Mutex_Destroy(&(*list)->mutex);
  MEMORY_DELETE(*list);
  return 1;
}

int IPList_Add(IPList* list, IpAddress address, int port, int kind, IPEntry** entry) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_POINTER(entry);
  // Asserts the kind before taking the lock; the slot itself is not needed here.
  KindSlot(kind);
  ListLock hold(list);
  double now = Time_Seconds();
  uint32_t numeric = Numeric(address);
  *entry = Match(list, numeric, port, kind);
  if (IPEntry* e = *entry) {
    // Hearing of a known endpoint again gives it fresh attempts, which can make an entry that ran
    // out of attempts contactable again; a zero port keeps the stored one. The change goes through
    // Update because attempts and port order the ready set and lastHeard the droppable one.
    Update(list, e, [&] {
      if (port != 0) e->port = port;
      e->attempts = 0;
      e->heard++;
      e->lastHeard = now;
    });
    return 1;
  }
  // On refusal *entry is still null from the failed Match.
  if (!MakeRoom(list, 1, now)) {
    Debug_Print("Address list full (%d) - skipped [%d.%d.%d.%d:%d]\n", list->count, address.octet[0],
                address.octet[1], address.octet[2], address.octet[3], port);
    return 0;
  }
  *entry = NewEntry(list, address, numeric, port, kind, now);
  return 1;
}

int IPList_Find(IPList* list, IpAddress address, int port, int kind, IPEntry** entry) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_POINTER(entry);
  KindSlot(kind);
  ListLock hold(list);
  *entry = Match(list, Numeric(address), port, kind);
  return *entry ? 1 : 0;
}

int IPList_FindByPeerId(IPList* list, const uint8_t peerId[20], IPEntry** entry) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_POINTER(peerId);
  CHECK_POINTER(entry);
  ListLock hold(list);
  *entry = nullptr;
  for (auto& item : list->byAddress) {
    IPEntry* e = item.second;
    if (std::memcmp(e->peerId, peerId, sizeof e->peerId) != 0) continue;
    *entry = e;
    return 1;
  }
  return 0;
}

int IPList_NextToContact(IPList* list, int kind, IPEntry** entry) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_POINTER(entry);
  int slot = KindSlot(kind);
  ListLock hold(list);
  double now = Time_Seconds();
  // Due waiting entries are promoted first, so the ready front is the best choice now.
  Promote(list, slot, now);
  *entry = nullptr;
  if (list->ready[slot].empty()) return 0;
  IPEntry* e = *list->ready[slot].begin();
  // Contacting takes the entry out of ready and the droppable set until SetState or MarkGood moves
  // it on; being attempted, it then waits the retry interval in waiting.
  Update(list, e, [&] {
    e->state = IPLIST_CONTACTING;
    e->lastAttempt = now;
    e->attempted = 1;
    e->attempts++;
  });
  *entry = e;
  return 1;
}

int IPList_NextContactTime(IPList* list, int kind, double* when) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_POINTER(when);
  int slot = KindSlot(kind);
  ListLock hold(list);
  double now = Time_Seconds();
  Promote(list, slot, now);
  if (!list->ready[slot].empty()) {
    *when = now;
    return 1;
  }
  if (list->waiting[slot].empty()) return 0;
  *when = (*list->waiting[slot].begin())->lastAttempt + list->retryInterval + kPromoteMargin;
  return 1;
}

int IPList_SetState(IPList* list, IPEntry* entry, int state) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_POINTER(entry);
  ListLock hold(list);
  // Setting idle or failed returns an attempted entry to waiting; leaving Good banks its span.
  SetStateAt(list, entry, state, Time_Seconds());
  return 1;
}

int IPList_GetState(IPList* list, IPEntry* entry) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_POINTER(entry);
  ListLock hold(list);
  return entry->state;
}

int IPList_SetSource(IPList* list, IPEntry* entry, int source) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_POINTER(entry);
  CHECK_ASSERT(source >= IPLIST_SOURCE_TRACKER && source <= IPLIST_SOURCE_DHT, "Unknown address source (%d)\n",
               source);
  ListLock hold(list);
  // Source orders nothing, but an incoming source makes the entry not contactable, so the sets
  // must be recomputed.
  Update(list, entry, [&] { entry->source = source; });
  return 1;
}

int IPList_GetSource(IPList* list, IPEntry* entry) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_POINTER(entry);
  ListLock hold(list);
  return entry->source;
}

int IPList_MarkGood(IPList* list, IPEntry* entry) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_POINTER(entry);
  ListLock hold(list);
  double now = Time_Seconds();
  // An entry already Good banks its running span before lastGood moves, so no span is counted
  // twice. Good entries leave the droppable set, so MakeRoom and Expire never drop them.
  Update(list, entry, [&] {
    if (entry->state == IPLIST_GOOD) entry->goodTime += now - entry->lastGood;
    entry->state = IPLIST_GOOD;
    entry->lastGood = now;
    entry->wasGood = 1;
    entry->good++;
  });
  return 1;
}

int IPList_SetPeerId(IPList* list, IPEntry* entry, const uint8_t peerId[20]) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_POINTER(entry);
  CHECK_POINTER(peerId);
  ListLock hold(list);
  // No set orders by peer id, so no reindex is needed; the same holds for the totals.
  std::memcpy(entry->peerId, peerId, sizeof entry->peerId);
  return 1;
}

int IPList_GetTotals(IPList* list, IPEntry* entry, int64_t* bytesRead, int64_t* bytesSent) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_POINTER(entry);
  CHECK_POINTER(bytesRead);
  CHECK_POINTER(bytesSent);
  ListLock hold(list);
  *bytesRead = entry->bytesRead;
  *bytesSent = entry->bytesSent;
  return 1;
}

int IPList_SetTotals(IPList* list, IPEntry* entry, int64_t bytesRead, int64_t bytesSent) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_POINTER(entry);
  ListLock hold(list);
  entry->bytesRead = bytesRead;
  entry->bytesSent = bytesSent;
  return 1;
}

int IPList_GetEndpoint(IPList* list, IPEntry* entry, IpAddress* address, int* port) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_POINTER(entry);
  CHECK_POINTER(address);
  CHECK_POINTER(port);
  ListLock hold(list);
  *address = entry->address;
  *port = entry->port;
  return 1;
}

int IPList_GetCounts(IPList* list, IPEntry* entry, int* heard, int* attempts, int* good) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_POINTER(entry);
  CHECK_POINTER(heard);
  CHECK_POINTER(attempts);
  CHECK_POINTER(good);
  ListLock hold(list);
  *heard = entry->heard;
  *attempts = entry->attempts;
  *good = entry->good;
  return 1;
}

double IPList_GetGoodTime(IPList* list, IPEntry* entry) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_POINTER(entry);
  ListLock hold(list);
  // A running Good span is counted up to now without being banked.
  double current = entry->state == IPLIST_GOOD ? Time_Seconds() - entry->lastGood : 0;
  return entry->goodTime + current;
}

int IPList_ResetStates(IPList* list) {
  CHECK_OBJECT(list, IPList_Class);
  ListLock hold(list);
  for (auto& item : list->byAddress) {
    IPEntry* e = item.second;
    Update(list, e, [e] {
      // Clears attempts and counts but keeps attempted and lastAttempt, so tried entries go back
      // to waiting and untried ones to ready.
      e->attempts = 0;
      e->heard = 0;
      e->good = 0;
      e->state = IPLIST_IDLE;
    });
  }
  return 1;
}

int IPList_Expire(IPList* list) {
  CHECK_OBJECT(list, IPList_Class);
  ListLock hold(list);
  double now = Time_Seconds();
  // The droppable set is least active first, so the loop stops at the first entry active within
  // IPLIST_EXPIRY seconds; contacting and Good entries never expire.
  while (!list->idle.empty() && now - Activity(*list->idle.begin()) > IPLIST_EXPIRY)
    Drop(list, *list->idle.begin(), "Expire", now);
  return 1;
}

int IPList_Clear(IPList* list) {
  CHECK_OBJECT(list, IPList_Class);
  ListLock hold(list);
  // The sets hold pointers into the pool, so they are emptied before Pool_Reset.
  for (int slot = 0; slot < kKinds; slot++) {
    list->ready[slot].clear();
    list->waiting[slot].clear();
  }
  list->idle.clear();
  list->byAddress.clear();
  Pool_Reset(list->entries);
  list->count = 0;
  return 1;
}

int IPList_Count(IPList* list) {
  CHECK_OBJECT(list, IPList_Class);
  ListLock hold(list);
  return list->count;
}

int IPList_CountTried(IPList* list, int kind, int* known, int* tried) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_POINTER(known);
  CHECK_POINTER(tried);
  ListLock hold(list);
  *known = *tried = 0;
  for (auto& item : list->byAddress) {
    const IPEntry* e = item.second;
    // The kind is not asserted; an unknown kind counts nothing. tried counts entries ever
    // attempted, which ResetStates does not clear.
    if (e->kind != kind) continue;
    (*known)++;
    if (e->attempted) (*tried)++;
  }
  return 1;
}

int IPList_PortTellsApart(int matchPort, IpAddress address) {
  // Ports tell entries apart only when matching is on and the address is loopback (127.x) or
  // private.
  return matchPort && (address.octet[0] == 127 || Address_IsPrivate(address)) ? 1 : 0;
}

int IPList_SetMatchPort(IPList* list, int on) {
  CHECK_OBJECT(list, IPList_Class);
  ListLock hold(list);
  // Entries already held are neither merged nor split; only later matches follow the new setting.
  list->matchPort = on ? 1 : 0;
  return 1;
}

int IPList_SetRetryInterval(IPList* list, double seconds) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_ASSERT(seconds >= 0, "Invalid retry interval (%d)\n", int(seconds));
  ListLock hold(list);
  list->retryInterval = seconds;
  // Reindexing moves attempted ready entries back to waiting, where Promote judges them by the new
  // interval.
  ReindexAll(list);
  return 1;
}

int IPList_SetMaxAttempts(IPList* list, int attempts) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_ASSERT(attempts >= 0, "Invalid attempt count (%d)\n", attempts);
  ListLock hold(list);
  list->maxAttempts = attempts;
  // Contactability depends on maxAttempts, so every entry's sets are recomputed.
  ReindexAll(list);
  return 1;
}

int IPList_SetCapacity(IPList* list, int entries) {
  CHECK_OBJECT(list, IPList_Class);
  CHECK_ASSERT(entries >= 1, "Invalid address list capacity (%d)\n", entries);
  ListLock hold(list);
  list->capacity = entries;
  // Trims at once to the new capacity; when only contacting and Good entries remain, the count can
  // stay above it until some become droppable.
  MakeRoom(list, 0, Time_Seconds());
  return 1;
}
