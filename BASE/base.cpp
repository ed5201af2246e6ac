// Content base: the parts of one torrent, their start and stop, the turn and the base log.
#include "BASE/base.h"

#include <cstdarg>
#include <cstring>

#include "BASE/bitbase.h"
#include "BASE/bitfield.h"
#include "BASE/content.h"
#include "BASE/ipfilter.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/tracker.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/random.h"
#include "corelib/text.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "BASE/base";
DEBUG_CLASS(Base_Class, "BASE/base");

constexpr int kShortName = 10;

struct Base {
  const char* classHandle;
  int active;
  int verbose;
  Mutex* lock;
  Event* stop;
  Random* random;
  char logText[BASE_LOG_SIZE];
  int logCount;
  double startTime;
  double stopTime;
  Manager* manager;
  Content* content;
  IPList* addresses;
  Tracker* tracker;
  BitBase* bitBase;
};

namespace {

Base* Of(void* context) { return static_cast<Base*>(context); }

// What the tracker reports for us in each announce.
int DescribeForTracker(void* context, TrackerAnnounce* announce) {
  Base* base = Of(context);
  Manager* m = base->manager;
  std::memset(announce, 0, sizeof *announce);
  Content_GetInfoHash(base->content, announce->infoHash, sizeof announce->infoHash);
  Manager_GetPeerId(m, announce->peerId, sizeof announce->peerId);
  IpAddress bound{};
  if (!Manager_GetBoundEndpoint(m, &bound, &announce->port)) announce->port = Manager_GetListenPort(m);
  BitBase_GetTransferTotals(base->bitBase, &announce->downloaded, &announce->uploaded);
  announce->left = Content_GetBytesLeft(base->content);
  announce->key = Manager_GetAnnounceKey(m);
  Bitfield* have = Content_GetHave(base->content);
  announce->complete = Bitfield_Size(have) > 0 && Bitfield_IsFull(have);
  Manager_GetUserAgent(m, announce->userAgent, sizeof announce->userAgent);
  Manager_GetProxy(m, announce->proxyUrl, sizeof announce->proxyUrl);
  BitBase_GetConnectionCounts(base->bitBase, &announce->counters[TRACKER_IN_CONNECTIONS],
                              &announce->counters[TRACKER_OUT_CONNECTIONS]);
  return 1;
}

// A peer a tracker named: into the address list unless the IP filter refuses it.
int AddTrackerPeer(void* context, IpAddress address, int port) {
  Base* base = Of(context);
  if (!IPFilter_Allow(Manager_GetIPFilter(base->manager), address)) return 0;
  IPEntry* entry = nullptr;
  if (!IPList_Add(base->addresses, address, port, IPLIST_KIND_PEER, &entry)) return 0;
  int heard = 0, attempts = 0, good = 0;
  IPList_GetCounts(base->addresses, entry, &heard, &attempts, &good);
  if (heard == 1) IPList_SetSource(base->addresses, entry, IPLIST_SOURCE_TRACKER);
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
  BitBase_Create(&made->bitBase);
  Random_Create(&made->random);
  Random_Seed(made->random, uint32_t(Time_Seconds() * 1000));
  Tracker_Create(&made->tracker);
  Tracker_SetDebug(made->tracker, 1);
  Content_Create(&made->content);
  *base = made;
  return 1;
}

int Base_Destroy(Base** base) {
  CHECK_POINTER(base);
  if (!*base) return 1;
  Base* b = *base;
  CHECK_OBJECT(b, Base_Class);
  Base_SetActive(b, 0);
  BitBase_Destroy(&b->bitBase);
  Tracker_Destroy(&b->tracker);
  Content_Destroy(&b->content);
  Random_Destroy(&b->random);
  IPList_Destroy(&b->addresses);
  Event_Destroy(&b->stop);
  Mutex_Destroy(&b->lock);
  *base = static_cast<Base*>(MEMORY_FREE(b, sizeof(Base)));
  return 1;
}

int Base_SetParent(Base* base, Manager* manager) {
  CHECK_OBJECT(base, Base_Class);
  CHECK_POINTER(manager);
  CHECK_ASSERT(!base->manager, "Parent handle already set\n");
  base->manager = manager;
  IPList_SetMatchPort(base->addresses, Manager_GetAllowLocalIP(manager));
  BitBase_SetParent(base->bitBase, base);
  TrackerParent parent{base, Content_GetTrackerList(base->content), DescribeForTracker, AddTrackerPeer};
  Tracker_SetParent(base->tracker, &parent);
  return 1;
}

int Base_SetActive(Base* base, int active) {
  CHECK_OBJECT(base, Base_Class);
  active = active ? 1 : 0;
  MUTEX_LOCK(base->lock);
  if (!active) Event_Set(base->stop, 1);
  if (active != base->active) {
    base->active = active;
    if (active) {
      Event_Set(base->stop, 0);
      base->startTime = Time_Seconds();
    } else {
      base->stopTime = Time_Seconds();
      char operational[64];
      Text_FormatDuration(base->stopTime - base->startTime, DURATION_HOURS | DURATION_MINUTES | DURATION_SECONDS,
                          operational, sizeof operational);
      Base_Log(base, "Operational         : %s", operational);
    }
    BitBase_SetActive(base->bitBase, active);
    Tracker_SetActive(base->tracker, active);
  }
  MUTEX_UNLOCK(base->lock);
  return 1;
}

int Base_IsActive(Base* base) {
  CHECK_OBJECT(base, Base_Class);
  MUTEX_LOCK(base->lock);
  int active = base->active;
  MUTEX_UNLOCK(base->lock);
  return active;
}

int Base_Turn(Base* base) {
  CHECK_OBJECT(base, Base_Class);
  return BitBase_Turn(base->bitBase);
}

int Base_SetVerbose(Base* base, int verbose) {
  CHECK_OBJECT(base, Base_Class);
  base->verbose = verbose;
  return 1;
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
  return BitBase_GetIncomingRates(base->bitBase, current, average, maximum);
}

int Base_GetOutgoingRates(Base* base, double* current, double* average, double* maximum) {
  CHECK_OBJECT(base, Base_Class);
  return BitBase_GetOutgoingRates(base->bitBase, current, average, maximum);
}

int Base_PrintStatus(Base* base) {
  CHECK_OBJECT(base, Base_Class);
  return BitBase_PrintStatus(base->bitBase);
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
