/*
 * Keeps the program's listening port reachable from outside by mapping it, for TCP and UDP, on the
 * local gateway through UPnP or, when no UPnP gateway is found, NAT-PMP. Traverse_SetRunning
 * starts a worker thread whose loop in Work follows the wanted port, searches for a gateway, and
 * at each check interval makes sure both mappings exist and renews their leases, rescanning at the
 * rescan interval. The fields after "The worker's own" are touched only by the worker; other
 * threads see its results through the copy Publish writes under statusLock. A stop sets the flag,
 * the stop event and the clients' cancels together under control; the worker then lifts the
 * cancels to remove its mappings, and the stop cancels again if that removal outlasts stopWaitMs.
 */
#include "BASE/traverse.h"

#include <mutex>
#include <vector>

#include "BASE/manager.h"
#include "BASE/natpmp.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "corelib/upnp.h"

static const char THIS_MODULE[] = "BASE/traverse";
DEBUG_CLASS(Traverse_Class, "BASE/traverse");

namespace {

constexpr int kLongestWaitMs = 1000;  // the worker looks at the listening port this often
constexpr int kFaultConflict = 718;   // ConflictInMappingEntry
// The UPnP fault for a gateway that accepts only permanent leases; AddEntry answers it by retrying
// with lease 0.
constexpr int kFaultOnlyPermanent = 725;
// NextPort wraps from 65535 back to this port, so stepping to a free external port never wraps
// into the ports below it.
constexpr int kLowestExternalPort = 1024;

// One per protocol, TCP at index 0 and UDP at index 1, the order Publish relies on.
struct Mapping {
  const char* protocol;  // "TCP" or "UDP"
  int opcode;            // NAT-PMP's
  // A nonzero value is asked for again at each renewal, so a mapping keeps its external port.
  int external;          // 0: none made
  int lease;             // what UPnP is asked for; 0 once the gateway refused finite leases
};

}  // namespace

struct Traverse {
  const char* classHandle;
  int debug;
  Manager* parent;
  std::mutex running;  // serializes Traverse_SetRunning
  std::mutex control;  // the stop flags and the cancels of the clients change together
  bool stopping;
  bool abandoned;  // the removal at the stop ran out of time
  // The worker waits on it between steps; setting it ends that wait at a stop.
  Event* stop;
  Thread* thread;
  // Both intervals are in seconds and are compared with differences of Time_Seconds.
  double checkInterval;
  double rescanInterval;
  // How long a stop waits for the worker's removal before cancelling the gateway clients.
  int stopWaitMs;
  // 0 means follow the manager's bound endpoint.
  int fixedPort;
  Upnp* upnp;
  NatPmp* natpmp;

  // The worker's own.
  int method;
  UpnpService* service;  // the gateway's connection service (UPnP)
  IpAddress local;       // our address as the gateway sees it (UPnP)
  char localText[ADDRESS_TEXT_SIZE];
  // The internal port mapped; 0 until a wanted port is first known.
  int port;
  Mapping mappings[2];
  IpAddress external;
  // Only the first successful UPnP search of a run clears entries left by earlier runs.
  bool searchedOnce;
  // "No gateway" is logged once per run, not at every failed search.
  bool reportedNone;

  std::mutex statusLock;
  TraverseStatus status;
};

namespace {

// -----------------------------------------------------------------------------------------------
// Stop and status

bool Stopping(Traverse* t) {
  // Read under control so the flag is seen in step with the cancels set beside it.
  std::lock_guard<std::mutex> hold(t->control);
  return t->stopping;
}

// Every caller holds control, so the stop flags and both clients' cancels change together.
void SetCancel(Traverse* t, int on) {
  Upnp_Cancel(t->upnp, on);
  NatPmp_Cancel(t->natpmp, on);
}

void Publish(Traverse* t) {
  std::lock_guard<std::mutex> hold(t->statusLock);
  t->status.method = t->method;
  t->status.internalPort = t->port;
  t->status.externalTcp = t->mappings[0].external;
  t->status.externalUdp = t->mappings[1].external;
  t->status.external = t->external;
}

// A fixed port wins; otherwise the manager's bound port, or 0 when there is no parent or no bound
// endpoint, which makes the worker skip its step.
int WantedPort(Traverse* t) {
  if (t->fixedPort || !t->parent) return t->fixedPort;
  IpAddress address{};
  int port = 0;
  return Manager_GetBoundEndpoint(t->parent, &address, &port) ? port : 0;
}

// 8000 gives 8001; 65535 wraps to 1024.
int NextPort(int port) { return port >= 65535 ? kLowestExternalPort : port + 1; }

// Logs only on a change, so lease renewals at the same port stay quiet.
void NoteMapping(Traverse* t, Mapping* m, int external) {
  if (m->external != external)
    Debug_Print("Port mapping: %s %d -> external %d via %s\n", m->protocol, t->port, external,
                Traverse_MethodName(t->method));
  m->external = external;
}

void NoteExternalAddress(Traverse* t, IpAddress address) {
  if (Address_Equal(address, t->external)) return;
  t->external = address;
  char text[ADDRESS_TEXT_SIZE];
  Address_Format(address, text, sizeof text);
  Debug_Print("Port mapping: external address %s\n", text);
}

// -----------------------------------------------------------------------------------------------
// UPnP

// The first connection service of any gateway found that can list, add and delete mappings.
bool FindConnectionService(Traverse* t) {
  // All three actions must exist on one service; the local address is kept as text because it is
  // sent as NewInternalClient and compared with the gateway's entries.
  UpnpBase* base = nullptr;
  for (Upnp_FirstBase(t->upnp, &base); base; Upnp_NextBase(base, &base)) {
    UpnpDevice* device = nullptr;
    for (Upnp_FirstDevice(base, &device); device; Upnp_NextDevice(device, &device)) {
      UpnpService* service = nullptr;
      for (Upnp_FirstService(device, &service); service; Upnp_NextService(service, &service)) {
        UpnpAction* action = nullptr;
        if (Upnp_FindAction(service, "GetGenericPortMappingEntry", &action) &&
            Upnp_FindAction(service, "AddPortMapping", &action) &&
            Upnp_FindAction(service, "DeletePortMapping", &action)) {
          t->service = service;
          Upnp_GetLocalAddress(base, &t->local);
          Address_Format(t->local, t->localText, sizeof t->localText);
          return true;
        }
      }
    }
  }
  return false;
}

// A call of the connection service; *fault is the UPnP error code, 0 when the gateway did not answer.
bool Call(Traverse* t, const char* name, const UpnpValue* values, int count, int* fault) {
  UpnpAction* action = nullptr;
  *fault = 0;
  // A missing action also leaves fault 0, so callers treat it like a gateway that did not answer.
  if (!Upnp_FindAction(t->service, name, &action)) return false;
  if (Upnp_Invoke(t->upnp, t->service, action, values, count)) return true;
  Upnp_GetFault(t->upnp, fault, nullptr, 0);
  return false;
}

// At most UPNP_MAX_MAPPINGS entries; the vector is cut to the count read, which stays 0 if nothing
// is read.
std::vector<UpnpMapping> ReadMappings(Traverse* t) {
  std::vector<UpnpMapping> entries(UPNP_MAX_MAPPINGS);
  int count = 0;
  Upnp_ReadMappings(t->upnp, t->service, entries.data(), int(entries.size()), &count);
  entries.resize(size_t(count));
  if (t->debug)
    for (size_t i = 0; i < entries.size(); i++) {
      const UpnpMapping& e = entries[i];
      Debug_Print("Map %d:%s [%s] [%s] (%s) /%s/ [%s] (%s) : %s\n", int(i), e.enabled, e.description, e.remoteHost,
                  e.externalPort, e.protocol, e.internalClient, e.internalPort, e.leaseDuration);
    }
  return entries;
}

// A port from a gateway's text; -1 when it is not one.
int PortOf(const char* text) {
  int64_t value = Text_ToInteger(text);
  return value >= 0 && value <= 65535 ? int(value) : -1;
}

// A textual comparison, so it matches only when the gateway writes the address in the form
// Address_Format gives.
bool IsOurMachine(Traverse* t, const UpnpMapping& e) { return Text_Compare(e.internalClient, t->localText) == 0; }

// Ours: to this machine's address and our listening port.
bool IsOurs(Traverse* t, const UpnpMapping& e) { return IsOurMachine(t, e) && PortOf(e.internalPort) == t->port; }

// Port compared as a number and protocol without case, so "tcp" and "TCP" match.
const UpnpMapping* FindEntry(const std::vector<UpnpMapping>& entries, int external, const char* protocol) {
  for (const UpnpMapping& e : entries)
    if (PortOf(e.externalPort) == external && Text_CompareNoCase(e.protocol, protocol) == 0) return &e;
  return nullptr;
}

bool DeleteEntry(Traverse* t, int external, const char* protocol) {
  char port[8];
  // Eight characters hold "65535" and the terminator.
  Text_Format(port, sizeof port, "%d", external);
  UpnpValue values[] = {{"NewRemoteHost", ""}, {"NewExternalPort", port}, {"NewProtocol", protocol}};
  int fault = 0;
  if (Call(t, "DeletePortMapping", values, 3, &fault)) return true;
  Debug_Print("Port mapping: unable to remove %s %d (%d)\n", protocol, external, fault);
  return false;
}

bool AddEntry(Traverse* t, Mapping* m, int external, int* fault) {
  char externalText[8], internalText[8], lease[16];
  Text_Format(externalText, sizeof externalText, "%d", external);
  Text_Format(internalText, sizeof internalText, "%d", t->port);
  Text_Format(lease, sizeof lease, "%d", m->lease);
  UpnpValue values[] = {
      {"NewRemoteHost", ""},
      {"NewExternalPort", externalText},
      {"NewProtocol", m->protocol},
      {"NewInternalPort", internalText},
      {"NewInternalClient", t->localText},
      {"NewEnabled", "1"},
      {"NewPortMappingDescription", TRAVERSE_DESCRIPTION},
      {"NewLeaseDuration", lease},
  };
  if (t->debug)
    Debug_Print("Member not found - adding [] [%s] [%s] [%s]\n", t->localText, externalText, m->protocol);
  if (Call(t, "AddPortMapping", values, int(std::size(values)), fault)) return true;
  // m->lease is set to 0 before the retry, so the retry cannot recurse again; the mapping keeps
  // lease 0 from then on.
  if (*fault == kFaultOnlyPermanent && m->lease) {
    Debug_Print("Port mapping: the gateway grants only permanent mappings\n");
    m->lease = 0;
    return AddEntry(t, m, external, fault);
  }
  return false;
}

// An entry an earlier run of ours left: to this machine under our description, another port.
bool IsOurStale(Traverse* t, const UpnpMapping& e) {
  return IsOurMachine(t, e) && Text_Compare(e.description, TRAVERSE_DESCRIPTION) == 0;
}

// Makes sure the mapping exists and renews its lease. false when the gateway did not answer.
bool EnsureUpnp(Traverse* t, Mapping* m) {
  std::vector<UpnpMapping> entries = ReadMappings(t);
  int wanted = m->external ? m->external : t->port;
  for (int tries = 0; tries < TRAVERSE_PORT_TRIES; tries++) {
    const UpnpMapping* e = FindEntry(entries, wanted, m->protocol);
    bool taken = e && !IsOurs(t, *e);
    if (taken && IsOurStale(t, *e)) {
      if (t->debug) Debug_Print("Dangling member found - removing\n");
      // Still taken only if the stale entry could not be deleted.
      taken = !DeleteEntry(t, wanted, m->protocol);
    }
    // Preset to a conflict so a taken port moves on without asking the gateway.
    int fault = taken ? kFaultConflict : 0;
    if (!taken && AddEntry(t, m, wanted, &fault)) {
      NoteMapping(t, m, wanted);
      return true;
    }
    // No fault means no answer, which sends the worker back to a search.
    if (fault == 0) return false;
    if (fault != kFaultConflict) {
      Debug_Print("Port mapping: the gateway refused %s %d (%d)\n", m->protocol, wanted, fault);
      return true;
    }
    Debug_Print("Port mapping: external port %d is mapped to another machine, using %d\n", wanted, NextPort(wanted));
    wanted = NextPort(wanted);
  }
  Debug_Print("Port mapping: no free external port for %s %d\n", m->protocol, t->port);
  return true;
}

// Removes our mappings: to our address and port, on the external ports made (any external port
// when made is 0, for those left by an earlier run under our description).
void RemoveUpnp(Traverse* t, bool earlierRuns) {
  // Only entries to our address and current internal port are considered; an earlier run's entry
  // must also carry our description.
  for (const UpnpMapping& e : ReadMappings(t)) {
    if (!IsOurs(t, e)) continue;
    int external = PortOf(e.externalPort);
    for (Mapping& m : t->mappings) {
      bool made = m.external == external;
      bool left = earlierRuns && Text_Compare(e.description, TRAVERSE_DESCRIPTION) == 0;
      if (Text_CompareNoCase(e.protocol, m.protocol) == 0 && (made || left)) {
        if (t->debug && left) Debug_Print("Dangling member found - removing\n");
        DeleteEntry(t, external, m.protocol);
      }
    }
  }
}

// Any failure is ignored and the last known external address stays.
void ReadExternalUpnp(Traverse* t) {
  UpnpAction* action = nullptr;
  char text[64];
  IpAddress address{};
  if (Upnp_FindAction(t->service, "GetExternalIPAddress", &action) &&
      Upnp_Invoke(t->upnp, t->service, action, nullptr, 0) &&
      Upnp_GetResult(t->upnp, action, "NewExternalIPAddress", text, sizeof text) && Address_Parse(text, &address))
    NoteExternalAddress(t, address);
}

// -----------------------------------------------------------------------------------------------
// NAT-PMP

bool EnsureNatPmp(Traverse* t, Mapping* m) {
  int external = 0, granted = 0;
  if (NatPmp_Map(t->natpmp, m->opcode, t->port, m->external ? m->external : t->port, TRAVERSE_LEASE, &external,
                 &granted)) {
    NoteMapping(t, m, external);
    return true;
  }
  int code = NatPmp_GetResultCode(t->natpmp);
  // A negative result code means no answer; a non-negative one is a refusal from a gateway that
  // did answer.
  if (code < 0) return false;
  Debug_Print("Port mapping: the gateway refused %s %d (NAT-PMP result %d)\n", m->protocol, t->port, code);
  return true;
}

// A NAT-PMP request with lease 0 deletes the mapping; only mappings actually made are sent.
void RemoveNatPmp(Traverse* t) {
  for (Mapping& m : t->mappings) {
    int external = 0, granted = 0;
    if (m.external && !NatPmp_Map(t->natpmp, m.opcode, t->port, 0, 0, &external, &granted))
      Debug_Print("Port mapping: unable to remove %s %d (NAT-PMP)\n", m.protocol, m.external);
  }
}

// -----------------------------------------------------------------------------------------------
// The worker's steps

void Remove(Traverse* t) {
  if (t->method == TRAVERSE_UPNP) RemoveUpnp(t, false);
  if (t->method == TRAVERSE_NATPMP) RemoveNatPmp(t);
  for (Mapping& m : t->mappings) m.external = 0;
  Publish(t);
}

// UPnP is tried first, NAT-PMP only when no UPnP connection service is found. The Stopping checks
// skip further gateway traffic once a stop was asked. t->port is already set, so the clearing of
// earlier entries matches the current port.
void Search(Traverse* t, int searches) {
  if (t->debug) Debug_Print("Traverse discovery started (%d)\n", searches);
  int before = t->method;
  Upnp_Clear(t->upnp);
  t->service = nullptr;
  t->method = TRAVERSE_NONE;
  IpAddress external{};
  if (Upnp_Discover(t->upnp, TRAVERSE_GATEWAY_TYPE) && FindConnectionService(t)) {
    t->method = TRAVERSE_UPNP;
    if (!t->searchedOnce) {
      if (t->debug) Debug_Print("Traverse clearing any previous entries\n");
      RemoveUpnp(t, true);
    }
    t->searchedOnce = true;
  } else if (!Stopping(t) && NatPmp_GetExternalAddress(t->natpmp, &external)) {
    t->method = TRAVERSE_NATPMP;
    NoteExternalAddress(t, external);
  } else if (!Stopping(t) && !t->reportedNone) {
    Debug_Print("Port mapping: no gateway answered (UPnP or NAT-PMP)\n");
    t->reportedNone = true;
  }
  // External ports made through one method mean nothing to the other.
  if (t->method != before)
    for (Mapping& m : t->mappings) m.external = 0;
  Publish(t);
}

// false when the gateway did not answer, so the next step searches again.
bool Check(Traverse* t) {
  if (t->debug) Debug_Print("Traverse check interval triggered\n");
  bool answered = true;
  // Once a mapping gets no answer the remaining one is skipped, as is the external address.
  for (Mapping& m : t->mappings)
    if (answered) answered = t->method == TRAVERSE_UPNP ? EnsureUpnp(t, &m) : EnsureNatPmp(t, &m);
  IpAddress external{};
  if (answered && t->method == TRAVERSE_UPNP) ReadExternalUpnp(t);
  if (answered && t->method == TRAVERSE_NATPMP && NatPmp_GetExternalAddress(t->natpmp, &external))
    NoteExternalAddress(t, external);
  Publish(t);
  return answered;
}

// The wait until the sooner of two due times, at most kLongestWaitMs.
int WaitMs(double first, double second) {
  double ms = ((first < second ? first : second) - Time_Seconds()) * 1000;
  return ms <= 0 ? 0 : ms >= kLongestWaitMs ? kLongestWaitMs : int(ms) + 1;
}

// Searches, then checks at the check interval; a check the gateway did not answer makes the next
// step search again, and a search after a failed check waits for the next interval to check.
void Work(Traverse* t) {
  // Both start due and waitMs starts at 0, so the first step searches and checks at once.
  bool searchDue = true, checkDue = true, lastCheckFailed = false;
  double lastCheck = 0, lastSearch = 0;  // read only once a check and a search happened
  int searches = 0, waitMs = 0;
  for (;;) {
    int signalled = 0;
    Event_Wait(t->stop, &signalled, waitMs, THIS_MODULE, __LINE__);
    if (signalled || Stopping(t)) return;
    waitMs = kLongestWaitMs;
    int port = WantedPort(t);
    // Nothing to map yet; look again after kLongestWaitMs.
    if (!port) continue;
    if (port != t->port) {
      // Removed while t->port still holds the old port, since removal matches entries on it.
      if (t->port) Remove(t);
      t->port = port;
      checkDue = true;
    }
    double now = Time_Seconds();
    if (!searchDue && now - lastSearch >= t->rescanInterval) {
      if (t->debug) Debug_Print("Traverse rescanning\n");
      searchDue = true;
    }
    if (now - lastCheck >= t->checkInterval) checkDue = true;
    bool searched = searchDue;
    if (searchDue) {
      Search(t, searches++);
      if (Stopping(t)) return;
      lastSearch = now;
      searchDue = false;
      // After a check failed at 100 s, the search at the next step that finds the gateway does not
      // check again until lastCheck plus checkInterval.
      checkDue = checkDue || (t->method != TRAVERSE_NONE && !lastCheckFailed);
    }
    if (checkDue) {
      // Without a gateway the check is a search, unless one just happened.
      if (t->method == TRAVERSE_NONE)
        searchDue = !searched;
      else
        lastCheckFailed = searchDue = !Check(t);
      lastCheck = now;
      checkDue = false;
    }
    // A due search runs at the next step without waiting; otherwise the wait runs to the sooner
    // check or rescan, capped so port changes are seen.
    waitMs = searchDue ? 0 : WaitMs(lastCheck + t->checkInterval, lastSearch + t->rescanInterval);
  }
}

// Resets the per-run state so a restart begins without mappings, and publishes it.
void Worker(void* argument) {
  Traverse* t = static_cast<Traverse*>(argument);
  if (t->debug) Debug_Print("Traverse thread running\n");
  Upnp_Clear(t->upnp);
  t->method = TRAVERSE_NONE;
  t->service = nullptr;
  t->port = 0;
  for (Mapping& m : t->mappings) m.external = 0;
  t->external = IpAddress{};
  t->searchedOnce = t->reportedNone = false;
  Publish(t);
  Work(t);
  {
    std::lock_guard<std::mutex> hold(t->control);
    // The cancels are lifted so the removal below can reach the gateway; after an abandoned stop
    // they stay set and the removal ends quickly.
    if (!t->abandoned) SetCancel(t, 0);
  }
  if (t->debug) Debug_Print("Shutting down active mapping\n");
  Remove(t);
  if (t->debug) Debug_Print("Traverse thread shutting down\n");
}

}  // namespace

// -------------------------------------------------------------------------------------------------

int Traverse_Create(Traverse** traverse) {
  CHECK_POINTER(traverse);
  // Debug output starts on, and the mappings start with finite leases.
  Traverse* made = MEMORY_NEW(Traverse);
  made->classHandle = Traverse_Class;
  made->debug = 1;
  made->checkInterval = TRAVERSE_CHECK_INTERVAL;
  made->rescanInterval = TRAVERSE_RESCAN_INTERVAL;
  made->stopWaitMs = TRAVERSE_STOP_WAIT_MS;
  made->mappings[0] = Mapping{"TCP", NATPMP_TCP, 0, TRAVERSE_LEASE};
  made->mappings[1] = Mapping{"UDP", NATPMP_UDP, 0, TRAVERSE_LEASE};
  Event_Create(&made->stop);
  Upnp_Create(&made->upnp);
  Upnp_SetWait(made->upnp, TRAVERSE_SEARCH_WAIT);
  NatPmp_Create(&made->natpmp);
  *traverse = made;
  return 1;
}

int Traverse_Destroy(Traverse** traverse) {
  CHECK_POINTER(traverse);
  CHECK_OBJECT(*traverse, Traverse_Class);
  Traverse* t = *traverse;
  // Stops the worker, removing its mappings, before the clients it uses are destroyed.
  Traverse_SetRunning(t, 0);
  NatPmp_Destroy(&t->natpmp);
  Upnp_Destroy(&t->upnp);
  Event_Destroy(&t->stop);
  MEMORY_DELETE(*traverse);
  return 1;
}

int Traverse_SetParent(Traverse* traverse, Manager* manager) {
  CHECK_OBJECT(traverse, Traverse_Class);
  CHECK_POINTER(manager);
  // The parent can be set only once.
  CHECK_ASSERT(!traverse->parent, "Parent handle already set\n");
  traverse->parent = manager;
  return 1;
}

int Traverse_SetRunning(Traverse* traverse, int on) {
  CHECK_OBJECT(traverse, Traverse_Class);
  Traverse* t = traverse;
  // Held for the whole stop, so Traverse_IsRunning blocks until the worker has ended.
  std::lock_guard<std::mutex> hold(t->running);
  // Already in the asked state: nothing to do.
  if ((t->thread != nullptr) == (on != 0)) return 1;
  if (on) {
    if (t->debug) Debug_Print("Starting traverse thread\n");
    {
      std::lock_guard<std::mutex> control(t->control);
      // Cleared before the thread starts so its first Stopping check sees a fresh run.
      t->stopping = t->abandoned = false;
      SetCancel(t, 0);
    }
    Event_Set(t->stop, 0);
    if (!Thread_Start(&t->thread, t, Worker)) {
      Debug_Print("Unable to create traverse thread\n");
      return 0;
    }
    return 1;
  }
  if (t->debug) Debug_Print("Shutting down traverse thread\n");
  {
    std::lock_guard<std::mutex> control(t->control);
    t->stopping = true;
    Event_Set(t->stop, 1);
    SetCancel(t, 1);
  }
  // The worker is still removing its mappings; marking it abandoned and cancelling again cuts its
  // gateway calls short, after which the wait below is unbounded.
  if (!Thread_Wait(t->thread, t->stopWaitMs)) {
    Debug_Print("Port mapping: removal cut short at the stop\n");
    std::lock_guard<std::mutex> control(t->control);
    t->abandoned = true;
    SetCancel(t, 1);
  }
  Thread_Wait(t->thread, THREAD_WAIT_FOREVER);
  Thread_Close(&t->thread);
  if (t->debug) Debug_Print("Traverse thread shut down successful\n");
  return 1;
}

int Traverse_IsRunning(Traverse* traverse) {
  CHECK_OBJECT(traverse, Traverse_Class);
  std::lock_guard<std::mutex> hold(traverse->running);
  return traverse->thread ? 1 : 0;
}

int Traverse_GetStatus(Traverse* traverse, TraverseStatus* status) {
  CHECK_OBJECT(traverse, Traverse_Class);
  CHECK_POINTER(status);
  // Copied under the lock so the fields form one snapshot of a single Publish.
  std::lock_guard<std::mutex> hold(traverse->statusLock);
  *status = traverse->status;
  return 1;
}

const char* Traverse_MethodName(int method) {
  // Any value other than UPnP or NAT-PMP gives "None".
  return method == TRAVERSE_UPNP ? "UPnP" : method == TRAVERSE_NATPMP ? "NAT-PMP" : "None";
}

int Traverse_SetPort(Traverse* traverse, int port) {
  CHECK_OBJECT(traverse, Traverse_Class);
  if (port < 0 || port > 65535) return 0;
  // The worker reads it at each step; 0 returns to following the manager.
  traverse->fixedPort = port;
  return 1;
}

int Traverse_SetIntervals(Traverse* traverse, double check, double rescan) {
  CHECK_OBJECT(traverse, Traverse_Class);
  // Both in seconds and both positive.
  if (check <= 0 || rescan <= 0) return 0;
  traverse->checkInterval = check;
  traverse->rescanInterval = rescan;
  return 1;
}

int Traverse_SetStopWait(Traverse* traverse, int ms) {
  CHECK_OBJECT(traverse, Traverse_Class);
  if (ms < 0) return 0;
  traverse->stopWaitMs = ms;
  return 1;
}

// Owned by this object and destroyed in Traverse_Destroy.
Upnp* Traverse_GetUpnp(Traverse* traverse) {
  CHECK_OBJECT(traverse, Traverse_Class);
  return traverse->upnp;
}

NatPmp* Traverse_GetNatPmp(Traverse* traverse) {
  CHECK_OBJECT(traverse, Traverse_Class);
  return traverse->natpmp;
}
