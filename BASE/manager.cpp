// Engine manager: configuration, members, listening, accepting and identifying incoming peers,
// the thread loop and its orderly stop.
#include "BASE/manager.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/bitpeerid.h"
#include "BASE/content.h"
#include "BASE/ipfilter.h"
#include "BASE/kickstrt.h"
#include "BASE/iplist.h"
#include "BASE/tracked.h"
#include "BASE/tracker.h"
#include "BASE/trafshap.h"
#include "BASE/traverse.h"
#include "UDT/udt.h"
#include "BASE/webbase.h"
#include "BASE/trnsport.h"
#include "corelib/crc.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/os_limits.h"
#include "corelib/pool.h"
#include "corelib/random.h"
#include "corelib/text.h"
#include "corelib/thread.h"

// Module name passed with the line number to each pending-pool allocation and free.
static const char THIS_MODULE[] = "BASE/manager";
DEBUG_CLASS(Manager_Class, "BASE/manager");

namespace {

constexpr char kStage[] = "Beta";
constexpr char kBuildTag[] = "0.80.1";
// Byte count of the random engine identity; ComputeUniqueId hashes exactly this many bytes of
// adapter.
constexpr int kAdapterSize = 6;
// Block count given to the pending pool, whose member size is set to one Pending record.
constexpr int kPendingBlock = 10;
constexpr int kLongestWaitMs = 60000;  // a later deadline is waited for in steps of this
// Listen queue length, applied only to listeners of the normal transport type.
constexpr int kListenBacklog = 1000;
// How many random ports are tried when no port is set, before a system-chosen port is the
// fallback.
constexpr int kBindAttempts = 3;
constexpr int kAcceptBoundMs = 1;     // a listener never blocks in accept
constexpr double kListenRetry = 1;    // seconds between attempts after a failed set-up
constexpr int kConnectTypes = BITPEER_ALL_TYPES;
constexpr int kAcceptTypes = BITPEER_ALL_TYPES;

// An incoming connection waiting for its handshake to tell which torrent it wants.
struct Pending {
  // Peer object that runs the handshake on this connection until a torrent is matched.
  BitPeer* peer;
  // The accepted connection, also handed to the peer; both are destroyed together unless a base
  // inherits them.
  Transport* transport;
  // Remote address; PendingFrom counts these to cap unidentified connections per address.
  IpAddress address;
  // Time_Seconds at accept; both identification time-outs are measured from it.
  double accepted;
  // Next older entry: new connections are pushed at the head.
  Pending* next;
};

}  // namespace

// One engine member: a Base plus the caller's data, linked in insertion order and guarded by
// membersLock.
struct ManagerMember {
  // Holds taken by callers and by the thread's turns; Purge frees a tagged member only when this
  // is zero.
  int refs;
  // Set on removal or destruction; tagged members are skipped by iteration and freed by Purge.
  int tagged;
  Base* base;
  void* data;
  ManagerMember* next;
};

struct Manager {
  const char* classHandle = Manager_Class;
  int verbose = 0;
  // 1 from the start of a thread until it finishes or a stop stops waiting for it; changed under
  // runningLock.
  std::atomic<int> running{0};
  std::atomic<int> allowLocalIP{0};
  std::atomic<int> fastExtension{1};
  int messageTrace = 0;
  int connectingLimit = MANAGER_CONNECTING_LIMIT;
  int handshakeLimit = MANAGER_HANDSHAKE_LIMIT;
  int acceptPasses = MANAGER_ACCEPT_PASSES;
  double statisticsInterval = 1;
  int acceptTypes = kAcceptTypes;
  int connectTypes = kConnectTypes;
  std::atomic<int> transportTypes{TRANSPORT_MASK_NORMAL};  // contacting
  std::atomic<int> listenTypes{TRANSPORT_MASK_NORMAL | TRANSPORT_MASK_UDT};
  int incomingAllowed = 1;

  uint8_t adapter[kAdapterSize] = {};
  // CRC-derived id built into the peer id and checked after every rebuild.
  uint32_t uniqueId = 0;
  // Random word drawn once at creation and returned by Manager_GetAnnounceKey.
  uint32_t announceKey = 0;
  char uniqueName[MANAGER_TEXT_SIZE] = "";
  char peerIdPrefix[MANAGER_PREFIX_SIZE] = "";
  // Written whole under settings, so a reader never sees a half-built id.
  uint8_t peerId[PEERID_SIZE] = {};
  char proxy[CONTENT_TEXT_SIZE] = "";
  Kickstart* kickstart = nullptr;
  TrafficShape* shaper = nullptr;  // nothing configures it: it admits everything
  Traverse* traverse = nullptr;
  std::atomic<int> portMapping{1};

  // Settings the application changes while the thread runs.
  std::mutex settings;
  char userAgent[MANAGER_TEXT_SIZE] = "";
  IpAddress listenAddress = ADDRESS_NONE;
  int listenPort = 0;
  // Filled by SetUpListening from the primary listener; boundPort returns to 0 when the thread
  // stops.
  IpAddress boundAddress = ADDRESS_NONE;
  int boundPort = 0;
  // Seconds an accepted connection has to name its torrent before it is dropped.
  double identifyTimeout = MANAGER_IDENTIFY_TIMEOUT;
  // Seconds the stopping thread keeps turning members so their trackers can finish.
  double trackerDrain = MANAGER_TRACKER_DRAIN;

  // Manager thread only.
  Transport* tcpListener = nullptr;
  Transport* udtListener = nullptr;
  // Reusable set that polls only the TCP listener for readiness.
  TransportSet* acceptSet = nullptr;
  // Collects every socket the thread sleeps on; other threads cut the sleep short through
  // SocketWatch_Wake.
  SocketWatch* watch = nullptr;
  // Newest-first list of accepted connections not yet matched to a member.
  Pending* pending = nullptr;
  Pool* pendingPool = nullptr;
  // Atomic because Manager_GetHandshakes may read it from other threads.
  std::atomic<int> pendingCount{0};
  std::atomic<int64_t> acceptedCount{0};
  // Raised once per loop pass; read by Manager_GetTurns.
  std::atomic<int64_t> turns{0};

  ManagerMember* members = nullptr;
  int memberCount = 0;
  Mutex* membersLock = nullptr;
  // Serialises Manager_SetRunning so a start and a stop cannot interleave.
  Mutex* runningLock = nullptr;
  // Set by a stop request; WaitTurn checks it before sleeping and returns it afterwards.
  std::atomic<int> stopping{0};
  Thread* thread = nullptr;

  std::mutex bufferLock;
  // Single buffer lent out by Manager_AcquireSharedBuffer; it only grows.
  uint8_t* buffer = nullptr;
  int bufferSize = 0;

  // Count of outgoing contacts, rewritten by RecountConnecting on every pass.
  std::atomic<int> connecting{0};
  // Handshakes reported by peer objects; Manager_GetHandshakes adds the pending connections on
  // read.
  std::atomic<int> handshakes{0};
  IPFilter* filter = nullptr;
  Random* random = nullptr;
};

namespace {

using Members = std::vector<ManagerMember*, TrackedAllocator<ManagerMember*>>;
using Contents = std::vector<Content*, TrackedAllocator<Content*>>;

void VerbosePrint(Manager* m, const char* format, const char* text = "") {
  if (m->verbose) Debug_Print(format, text);
}

// Truncates the transport pointer to 32 bits as a log tag, so tags are not guaranteed unique.
unsigned Identity(Transport* transport) { return unsigned(uintptr_t(transport)); }

// A setting the engine thread reads while other threads may change it.
template <class T>
T Setting(Manager* m, const T& field) {
  // Returns a copy taken under settings, so the thread never reads a value while another thread
  // writes it.
  std::lock_guard<std::mutex> hold(m->settings);
  return field;
}

// ---------------------------------------------------------------------------------------------
// Identity of the engine

int ComputeUniqueId(Manager* m) {
  // The adapter bytes are random per run, so the id differs between runs; the CRC of the name is
  // folded in by XOR.
  m->uniqueId = Crc_Compute(m->adapter, kAdapterSize) ^ Crc_Compute(m->uniqueName, Text_Length(m->uniqueName));
  Debug_Print("Unique ID: %.8X\n", m->uniqueId);
  return 1;
}

// Builds into a local array first, so the shared peer id changes only after the check below
// passes.
int BuildPeerId(Manager* m) {
  uint8_t built[PEERID_SIZE];
  if (!BitPeerId_Build(m->peerIdPrefix, m->uniqueId, built)) return 0;
  char text[BITPEER_CLIENT_TEXT_SIZE];
  BitPeerId_ClientText(built, text, sizeof text);
  Debug_Print("Torrent Agent: %s\n", text);
  int prefixLength = Text_Length(m->peerIdPrefix);
  if (prefixLength > PEERID_PREFIX_MAX) prefixLength = PEERID_PREFIX_MAX;
  uint32_t uniqueId = 0, buildTag = 0;
  // Decodes the built id back, skipping the prefix capped at PEERID_PREFIX_MAX characters, to
  // confirm the unique id survives the encoding.
  int intact = BitPeerId_Decode(built, prefixLength, &uniqueId, &buildTag);
  Debug_Print("Using core (%.6X):%.8X\n", buildTag, uniqueId);
  // A mismatch aborts the process rather than advertise a peer id that does not carry this
  // engine's id.
  if (!intact || uniqueId != m->uniqueId) Debug_Abort("Torrent agent corrupted!\n");
  // Locked only for the copy, because Manager_GetPeerId reads under the same lock.
  std::lock_guard<std::mutex> hold(m->settings);
  std::memcpy(m->peerId, built, PEERID_SIZE);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Members

void DestroyMember(ManagerMember* member) {
  // The caller has already unlinked the member; its Base goes first, then the record.
  Base_Destroy(&member->base);
  MEMORY_FREE(member, sizeof(ManagerMember));
}

// Frees tagged members that nobody holds and whose tracker is idle (or busy, with force).
void Purge(Manager* m, int force) {
  MUTEX_LOCK(m->membersLock);
  // Walks by link pointer so an entry can be cut out in place without tracking the previous node.
  ManagerMember** link = &m->members;
  while (ManagerMember* member = *link) {
    if (!member->tagged) {
      link = &member->next;
      continue;
    }
    CHECK_ASSERT(member->refs >= 0, "Instance corruption (%d)\n", member->refs);
    // A busy tracker still has work in hand; without force such a member waits for a later purge.
    int busy = Tracker_IsActive(Base_GetTracker(member->base));
    if (member->refs != 0 || (busy && !force)) {
      link = &member->next;
      continue;
    }
    *link = member->next;
    // Unlinking only at zero holds and under the lock means no turn or caller iteration still
    // points at it.
    m->memberCount--;
    if (force && busy) Debug_Print("-- Forced close on [%.8X]\n", unsigned(uintptr_t(member)));
    DestroyMember(member);
  }
  MUTEX_UNLOCK(m->membersLock);
}

void PrintStatistics(Manager* m) {
  // Sums connection counts and current, average and peak rates over active members only.
  int64_t in = 0, out = 0;
  double inRates[3] = {}, outRates[3] = {};
  int active = 0;
  MUTEX_LOCK(m->membersLock);
  for (ManagerMember* member = m->members; member; member = member->next) {
    Base* base = member->base;
    if (!Base_IsActive(base)) continue;
    active++;
    int64_t baseIn = 0, baseOut = 0;
    double r[3] = {}, w[3] = {};
    Base_GetConnectionCounts(base, &baseIn, &baseOut);
    Base_GetIncomingRates(base, &r[0], &r[1], &r[2]);
    Base_GetOutgoingRates(base, &w[0], &w[1], &w[2]);
    in += baseIn;
    out += baseOut;
    for (int i = 0; i < 3; i++) {
      inRates[i] += r[i];
      outRates[i] += w[i];
    }
    Base_PrintStatus(base);
  }
  MUTEX_UNLOCK(m->membersLock);
  // With no active member the totals are not printed.
  if (!active) return;
  Debug_Print("Active connections [In: %I64d] [Out: %I64d]\n", in, out);
  // Rates are rounded half up: 12.5 prints as 13.
  Debug_Print("Bandwidth Incoming [Cur: %d] [Avg: %d] [Max: %d]\n", int(inRates[0] + 0.5), int(inRates[1] + 0.5),
              int(inRates[2] + 0.5));
  Debug_Print("Bandwidth Outgoing [Cur: %d] [Avg: %d] [Max: %d]\n", int(outRates[0] + 0.5), int(outRates[1] + 0.5),
              int(outRates[2] + 0.5));
}

// Every member's turn, tagged ones included, each protected by a reference while the lock is
// free. Returns the count of trackers still busy after their turn.
int MemberTurn(Manager* m, int statistics, double* due) {
  // Statistics print before the shaper tick and the member turns.
  if (statistics) PrintStatistics(m);
  TrafficShape_Tick(m->shaper);
  int busy = 0, anyTagged = 0;
  MUTEX_LOCK(m->membersLock);
  ManagerMember* member = m->members;
  while (member) {
    anyTagged |= member->tagged;
    // The hold stops Purge from freeing this member while the lock is released for its turn; next
    // is read only after the lock is retaken.
    member->refs++;
    MUTEX_UNLOCK(m->membersLock);
    // Base_Turn and the watch calls may lower *due to the member's own next deadline.
    Base_Turn(member->base, due);
    Tracker* tracker = Base_GetTracker(member->base);
    Tracker_Process(tracker);
    busy += Tracker_IsActive(tracker);
    // Tracker and web sockets join the watch here, which is why WaitTurn adds only the listener,
    // pending connections and bit bases.
    Tracker_Watch(tracker, m->watch, due);
    WebBase_Watch(Base_GetWebBase(member->base), m->watch, due);
    MUTEX_LOCK(m->membersLock);
    member->refs--;
    member = member->next;
  }
  MUTEX_UNLOCK(m->membersLock);
  // Purge without force: tagged members whose trackers are still busy survive until a later turn.
  if (anyTagged) Purge(m, 0);
  return busy;
}

// The untagged members and their contents, each with a reference taken.
void HoldMembers(Manager* m, Members* members, Contents* contents) {
  // members[i] and contents[i] always refer to the same member, which IdentifyOne relies on;
  // tagged members are left out so no new peer goes to a member being removed.
  MUTEX_LOCK(m->membersLock);
  for (ManagerMember* member = m->members; member; member = member->next) {
    if (member->tagged) continue;
    member->refs++;
    members->push_back(member);
    contents->push_back(Base_GetContent(member->base));
  }
  MUTEX_UNLOCK(m->membersLock);
}

// Must be given the vector HoldMembers filled, so each hold is dropped exactly once.
void ReleaseMembers(Manager* m, const Members& members) {
  MUTEX_LOCK(m->membersLock);
  for (ManagerMember* member : members) member->refs--;
  MUTEX_UNLOCK(m->membersLock);
}

// ---------------------------------------------------------------------------------------------
// Listening

int RandomPort(Manager* m) {
  // The remainder runs from 0 to span - 1, so ports fall from LOW to HIGH - 2 inclusive.
  uint32_t span = uint32_t(MANAGER_RANDOM_PORT_HIGH - MANAGER_RANDOM_PORT_LOW - 1);
  return int(uint32_t(MANAGER_RANDOM_PORT_LOW) + Random_Next(m->random) % span);
}

void LogBindFailure(Transport* t, const char* kind, IpAddress a, int port, const char* suffix) {
  Debug_Print("Unable to %s bind for listen (%d.%d.%d.%d:%d) [%s]%s\n", kind, a.octet[0], a.octet[1], a.octet[2],
              a.octet[3], port, Transport_GetErrorText(t), suffix);
}

// The set port, or three random ports, then any port the system chooses.
int BindListener(Manager* m, Transport* t, const char* kind, IpAddress address, int port) {
  // A set port gets one try; port 0 gets three random tries; either way failure falls through to a
  // bind on port 0, letting the system choose.
  if (port) {
    if (Transport_Bind(t, address, port)) return 1;
    LogBindFailure(t, kind, address, port, "");
  } else {
    for (int attempt = 1; attempt <= kBindAttempts; attempt++) {
      int tried = RandomPort(m);
      if (Transport_Bind(t, address, tried)) return 1;
      char suffix[32];
      Text_Format(suffix, sizeof suffix, " - attempt %d", attempt);
      LogBindFailure(t, kind, address, tried, suffix);
    }
  }
  if (Transport_Bind(t, address, 0)) return 1;
  LogBindFailure(t, kind, address, 0, " - final");
  return 0;
}

// Returns 0 so each failure path in OpenListener closes and reports failure in one statement.
int CloseListener(Transport* t) {
  Transport_Close(t);
  return 0;
}

// Opens, binds and listens; *port gets the port bound.
int OpenListener(Manager* m, Transport* t, const char* kind, IpAddress address, int* port) {
  if (!Transport_Open(t, SOCKET_KIND_TCP)) return 0;
  // Backlog and address reuse apply only to normal-type transports; a UDT listener keeps its
  // defaults.
  if (Transport_GetType(t) == TRANSPORT_NORMAL) {
    Transport_SetBacklog(t, kListenBacklog);
    Transport_SetReuseAddress(t, 1);
  }
  if (!BindListener(m, t, kind, address, *port)) return CloseListener(t);
  if (!Transport_Listen(t)) {
    Debug_Print("Unable to %s listen on (%d.%d.%d.%d:%d)\n", kind, address.octet[0], address.octet[1],
                address.octet[2], address.octet[3], *port);
    return CloseListener(t);
  }
  // Non-blocking so an accept returns at once when nothing waits.
  if (!Transport_SetBlocking(t, 0)) {
    Debug_Print("Unable to set %s listening port to non-blocking\n", kind);
    return CloseListener(t);
  }
  int readMs = 0, connectMs = 0, acceptMs = 0;
  Transport_GetTimeouts(t, &readMs, &connectMs, &acceptMs);
  // Keeps the read and connect time-outs and bounds accept to one millisecond.
  Transport_SetTimeouts(t, readMs, connectMs, kAcceptBoundMs);
  IpAddress bound{};
  // *port is overwritten with the bound port, so a request for port 0 comes back with the system's
  // choice.
  Transport_GetLocalAddress(t, &bound, port);
  // A zero first octet is taken as the wildcard address.
  if (bound.octet[0])
    Debug_Print("Manager Listening on %s, %d.%d.%d.%d:%d\n", kind, bound.octet[0], bound.octet[1], bound.octet[2],
                bound.octet[3], *port);
  else
    Debug_Print("Manager Listening on %s, all interfaces, port %d\n", kind, *port);
  if (!m->incomingAllowed) Debug_Print("Manager Listening %s (inbound) disabled for connections\n", kind);
  return 1;
}

// What the listeners were set up for; a change (or a closed TCP listener) calls for a new set-up.
struct ListenState {
  // Address, port and transport mask of the last successful set-up, compared on each pass with the
  // current settings.
  IpAddress address;
  int port;
  int types;
  // 1 after a successful set-up, 0 after a failed one, which forces another attempt.
  int listening;
  // tried and lastTry keep attempts kListenRetry seconds apart.
  int tried;
  double lastTry;
};

// The listener that sets the port: TCP's, or UDT's when TCP is not listened on.
Transport* PrimaryListener(Manager* m) {
  // The TCP listener whenever the listen mask includes the normal type, else the UDT listener.
  return m->listenTypes & TRANSPORT_MASK_NORMAL ? m->tcpListener : m->udtListener;
}

// *port: the port asked for, then the port bound, which becomes the setting unless it changed
// meanwhile. UDT binds to the port TCP took.
int SetUpListening(Manager* m, IpAddress address, int* port) {
  // Kept to tell afterwards whether another thread changed the port setting while this one was
  // binding.
  int requested = *port;
  int types = m->listenTypes;
  // Both listeners close first so a rebind can take the same port; UDT is closed only when it has
  // a handle.
  Transport_Close(m->tcpListener);
  if (Transport_GetHandle(m->udtListener)) Transport_Close(m->udtListener);
  // A zero first octet means all interfaces.
  IpAddress bindAddress = address.octet[0] ? address : ADDRESS_ANY;
  // TCP opens first and updates *port, so the UDT open below binds the same port number; a failure
  // of either fails the whole set-up.
  if ((types & TRANSPORT_MASK_NORMAL) && !OpenListener(m, m->tcpListener, "TCP", bindAddress, port)) return 0;
  if ((types & TRANSPORT_MASK_UDT) &&
      (!Transport_SetType(m->udtListener, TRANSPORT_UDT) || !OpenListener(m, m->udtListener, "UDT", bindAddress, port)))
    return 0;
  IpAddress bound{};
  int boundPort = 0;
  Transport_GetLocalAddress(PrimaryListener(m), &bound, &boundPort);
  std::lock_guard<std::mutex> hold(m->settings);
  m->boundAddress = bound;
  m->boundPort = boundPort;
  // Example: asked for 0 and bound 40000, the setting becomes 40000 and later passes see no
  // change; if another thread set 6000 meanwhile, that setting is kept and the next pass rebinds
  // to it.
  if (m->listenPort == requested) m->listenPort = *port;
  return 1;
}

// Rebuilds the listeners only when the settings changed, the primary listener closed or the last
// attempt failed.
void KeepListening(Manager* m, ListenState* state, double now, double* due) {
  IpAddress address;
  int port;
  {
    std::lock_guard<std::mutex> hold(m->settings);
    address = m->listenAddress;
    port = m->listenPort;
  }
  int types = m->listenTypes;
  // Any difference in address, port or mask, or a closed primary listener, calls for a new set-up.
  bool same = state->listening && Transport_IsOpen(PrimaryListener(m)) && Address_Equal(address, state->address) &&
              port == state->port && types == state->types;
  if (same) return;
  // Example: a set-up failed at 10.0 and this pass runs at 10.4, so nothing is tried and the due
  // time becomes 11.0.
  if (state->tried && now - state->lastTry < kListenRetry) return Time_NoteDue(due, state->lastTry + kListenRetry);
  state->tried = 1;
  state->lastTry = now;
  // port goes in as the setting and comes back as the bound port, which is what state stores.
  state->listening = SetUpListening(m, address, &port);
  if (!state->listening) {
    Debug_Print("Listen initialization failed\n");
    return Time_NoteDue(due, now + kListenRetry);
  }
  state->address = address;
  state->port = port;
  state->types = types;
}

// ---------------------------------------------------------------------------------------------
// Accepting and identifying

void FreeConnection(BitPeer** peer, Transport** transport) {
  BitPeer_Destroy(peer);
  Transport_Destroy(transport);
}

// Returns 1 so a refused connection still counts as taken and the accept loop keeps draining the
// queue.
int Refuse(Transport** transport) {
  Transport_Destroy(transport);
  return 1;
}

int PendingFrom(Manager* m, IpAddress address) {
  int count = 0;
  // Each Address_Equal result is added as a count.
  for (Pending* p = m->pending; p; p = p->next) count += Address_Equal(p->address, address);
  return count;
}

// Frees only the record; the peer and transport stay with whoever owns them now.
void Unlink(Manager* m, Pending** link) {
  Pending* p = *link;
  *link = p->next;
  m->pendingCount--;
  void* member = p;
  // Pool_Free takes the address of a void pointer, hence the local copy.
  Pool_Free(m->pendingPool, &member, sizeof(Pending), THIS_MODULE, __LINE__);
}

void DropPending(Manager* m, Pending** link) {
  FreeConnection(&(*link)->peer, &(*link)->transport);
  Unlink(m, link);
}

// Nothing has arrived on the connection yet.
bool Silent(const Pending* p) {
  // Only bytes read matter: what this side has sent does not make a connection non-silent.
  uint64_t read = 0, sent = 0;
  Transport_GetTotals(p->transport, &read, &sent);
  return read == 0;
}

// At the handshake limit the oldest pending connection that has sent nothing makes room for a new
// one (the list is newest first); 0 when every pending one has spoken.
int DropOldestSilent(Manager* m) {
  Pending** oldest = nullptr;
  // The last match on a newest-first walk is the oldest silent connection.
  for (Pending** link = &m->pending; *link; link = &(*link)->next)
    if (Silent(*link)) oldest = link;
  if (!oldest) return 0;
  Debug_Print("%.8X: Silent since the accept - closed to make room\n", Identity((*oldest)->transport));
  DropPending(m, oldest);
  return 1;
}

// Counts tagged members too: any member in the list makes this true.
int MembersPresent(Manager* m) {
  MUTEX_LOCK(m->membersLock);
  int present = m->memberCount > 0;
  MUTEX_UNLOCK(m->membersLock);
  return present;
}

// Takes one connection from a listener; 0 when there was none.
int AcceptOne(Manager* m, Transport* listener) {
  Transport* t = nullptr;
  // A failed accept, or one that returned nothing, ends the caller's accept loop.
  if (!Transport_Accept(listener, &t) || !t) return 0;
  if (!Transport_IsOpen(t) || !m->incomingAllowed) return Refuse(&t);
  IpAddress a{};
  int port = 0;
  Transport_GetRemoteAddress(t, &a, &port);
  unsigned id = Identity(t);
  // Every check refuses before any peer object exists, so a refused connection costs only its
  // transport.
  if (PendingFrom(m, a) >= MANAGER_PENDING_PER_ADDRESS) {
    Debug_Print("%.8X: Too many unidentified connections from [%d.%d.%d.%d]\n", id, a.octet[0], a.octet[1],
                a.octet[2], a.octet[3]);
    return Refuse(&t);
  }
  // The +1 counts this connection. Example: limit 50 with 30 peer handshakes and 20 pending gives
  // 51, so the connection stays only if a silent pending one can be dropped.
  int load = Manager_GetHandshakes(m) + 1;
  if (m->handshakeLimit > 0 && load > m->handshakeLimit && !DropOldestSilent(m)) {
    Debug_Print("Handshake connects limit hit (%d > %d)\n", load, m->handshakeLimit);
    return Refuse(&t);
  }
  char transport[16];
  Transport_GetTypeName(t, transport, sizeof transport);
  Debug_Print("%.8X: Accept [%d.%d.%d.%d:%d] [%s]\n", id, a.octet[0], a.octet[1], a.octet[2], a.octet[3], port,
              transport);
  if (!IPFilter_Allow(m->filter, a)) {
    Debug_Print("%.8X: Socket filtered by IP rule\n", id);
    return Refuse(&t);
  }
  // Without any member there is no torrent a handshake could match.
  if (!MembersPresent(m)) {
    Debug_Print("%.8X: No base object set\n", id);
    return Refuse(&t);
  }
  if (!Transport_SetBlocking(t, 0)) {
    Debug_Print("%.8X: Unable to set blocking\n", id);
    return Refuse(&t);
  }
  // The record gives the peer its callbacks, with this manager as their context.
  BitPeerManager record{};
  Manager_GetPeerRecord(m, &record);
  double timeout = Setting(m, m->identifyTimeout);
  auto* p = static_cast<Pending*>(Pool_Alloc(m->pendingPool, sizeof(Pending), THIS_MODULE, __LINE__));
  BitPeer_Create(&p->peer);
  BitPeer_SetManager(p->peer, &record);
  BitPeer_SetVerbose(p->peer, 1);
  BitPeer_SetHandshakeTimeout(p->peer, timeout);
  BitPeer_SetTransport(p->peer, t);
  BitPeer_SetPhase(p->peer, BITPEER_CONTACT);
  p->transport = t;
  p->address = a;
  // Stamped here rather than with the loop's time, so the time-outs start at the real accept.
  p->accepted = Time_Seconds();
  // Pushed at the head, keeping the list newest first as DropOldestSilent expects.
  p->next = m->pending;
  m->pending = p;
  m->pendingCount++;
  m->acceptedCount++;
  return 1;
}

// UDT listeners are asked without a wait: an accept that would block takes nothing.
void AcceptUdt(Manager* m) {
  // No handle means the UDT listener was never opened.
  if (!Transport_GetHandle(m->udtListener) || !Transport_IsOpen(m->udtListener)) return;
  // At most acceptPasses + 1 connections per pass; the loop stops at the first pass that takes
  // nothing.
  for (int pass = 0; pass <= m->acceptPasses && AcceptOne(m, m->udtListener); pass++) {
  }
}

void AcceptStep(Manager* m) {
  AcceptUdt(m);
  if (!Transport_IsOpen(m->tcpListener)) return;
  int passes = 0;
  for (int pass = 0; pass <= m->acceptPasses; pass++) {
    passes++;
    TransportSet_Clear(m->acceptSet);
    TransportSet_Add(m->acceptSet, m->tcpListener);
    int ready = 0;
    // A zero wait polls readiness without blocking.
    Transport_Wait(m->acceptSet, nullptr, nullptr, nullptr, 0, &ready);
    // Stops once the listener is not ready or the accept takes nothing.
    if (!TransportSet_IsSet(m->acceptSet, m->tcpListener) || !AcceptOne(m, m->tcpListener)) break;
  }
  // passes counts the final empty pass too: one accept followed by a not-ready poll logs 2.
  if (passes > 1) Debug_Print("Accept queue size of (%d)\n", passes);
}

// 1 when the pending connection has left the list.
int HandOver(Manager* m, Pending** link, ManagerMember* member) {
  // Returns 1 on both paths because the entry always leaves the list.
  Pending* p = *link;
  char address[ADDRESS_TEXT_SIZE] = "";
  Transport_FormatAddress(p->transport, address, sizeof address);
  char client[BITPEER_CLIENT_TEXT_SIZE];
  BitPeer_GetClientText(p->peer, client, sizeof client);
  unsigned id = Identity(p->transport);
  // On success the base owns the peer and transport, so only the record is freed; otherwise all
  // three are destroyed.
  if (BitBase_InheritPeer(Base_GetBitBase(member->base), client, p->peer, p->transport)) {
    Base_Log(member->base, "Inheriting peer [%s] [%.8X] [%s]", address, id, client);
    Unlink(m, link);
  } else {
    Base_Log(member->base, "Unable to inherit peer [%s] [%.8X] [%s]", address, id, client);
    DropPending(m, link);
  }
  return 1;
}

// 1 when the pending connection has left the list.
int IdentifyOne(Manager* m, Pending** link, const Members& members, const Contents& contents, double now,
                double timeout, double* due) {
  Pending* p = *link;
  // Example: with identifyTimeout at 30 and a shorter silent limit, a connection that has read
  // nothing is dropped at the silent limit, one that has spoken only at 30 seconds.
  double limit = Silent(p) && MANAGER_SILENT_TIMEOUT < timeout ? MANAGER_SILENT_TIMEOUT : timeout;
  if (now - p->accepted >= limit) {
    DropPending(m, link);
    return 1;
  }
  // The thread wakes by this deadline even if the socket stays quiet.
  Time_NoteDue(due, p->accepted + limit);
  Content* matched = nullptr;
  // A false return means the handshake failed; matched stays null while more bytes are still
  // needed.
  if (!BitPeer_Identify(p->peer, contents.data(), int(contents.size()), &matched)) {
    char address[ADDRESS_TEXT_SIZE] = "";
    Transport_FormatAddress(p->transport, address, sizeof address);
    Debug_Print("%.8X: Tagged to close/remove [%s]\n", Identity(p->transport), address);
    DropPending(m, link);
    return 1;
  }
  if (!matched) return 0;
  // contents[i] and members[i] pair up exactly as HoldMembers built them.
  for (size_t i = 0; i < contents.size(); i++)
    if (contents[i] == matched) return HandOver(m, link, members[i]);
  // A content outside the held list has no member to take the peer, so the connection is dropped.
  DropPending(m, link);
  return 1;
}

void IdentifyPending(Manager* m, double now, double* due) {
  // Skips taking member holds when nothing is pending.
  if (!m->pending) return;
  double timeout = Setting(m, m->identifyTimeout);
  Members members;
  Contents contents;
  // Holds keep the members alive while peers are handed to them without the lock.
  HoldMembers(m, &members, &contents);
  Pending** link = &m->pending;
  while (*link)
    if (!IdentifyOne(m, link, members, contents, now, timeout, due)) link = &(*link)->next;
  ReleaseMembers(m, members);
}

// Used at stop and at destruction: peers are destroyed, never handed over.
void DropAllPending(Manager* m) {
  while (m->pending) DropPending(m, &m->pending);
}

void RecountConnecting(Manager* m) {
  int count = 0;
  MUTEX_LOCK(m->membersLock);
  for (ManagerMember* member = m->members; member; member = member->next)
    if (!member->tagged) count += BitBase_CountContacting(Base_GetBitBase(member->base));
  MUTEX_UNLOCK(m->membersLock);
  // Overwrites any value set through Manager_SetConnecting.
  m->connecting = count;
}

// ---------------------------------------------------------------------------------------------
// The thread

// Milliseconds from now until due, and one more so that the millisecond clock reads it as passed;
// -1 when nothing is due.
int WaitMs(double due) {
  // TIME_NEVER means no deadline; -1 lets the wait block until something wakes it.
  if (due >= TIME_NEVER) return -1;
  double ms = std::ceil((due - Time_Seconds()) * 1000);
  if (ms <= 0) return 0;
  // Example: due 0.25 s ahead gives 250 and returns 251; due two minutes ahead is capped at 60000
  // and recomputed after; a passed due gives 0.
  return ms >= kLongestWaitMs ? kLongestWaitMs : int(ms) + 1;
}

// Sleeps until a socket of the engine is ready, another thread wakes the engine or the earliest
// deadline comes. The trackers' sockets were added by their turns. 1 when the manager stops.
int WaitTurn(Manager* m, double due) {
  // The UDT listener is not added here; Manager_SetRunning registers WakeFromUdt with the UDT
  // library instead.
  Transport_Watch(m->tcpListener, m->watch, 0);
  for (Pending* p = m->pending; p; p = p->next) Transport_Watch(p->transport, m->watch, 0);
  MUTEX_LOCK(m->membersLock);
  for (ManagerMember* member = m->members; member; member = member->next)
    BitBase_Watch(Base_GetBitBase(member->base), m->watch);
  MUTEX_UNLOCK(m->membersLock);
  int ready = 0;
  // A stop already requested skips the sleep.
  if (!m->stopping) SocketWatch_Wait(m->watch, WaitMs(due), &ready);
  // Cleared on every pass because each turn re-adds only the sockets it still has.
  SocketWatch_Clear(m->watch);
  return m->stopping;
}

void StopMembers(Manager* m) {
  VerbosePrint(m, "Shutting down active base members\n");
  MUTEX_LOCK(m->membersLock);
  for (ManagerMember* member = m->members; member; member = member->next) {
    // Stop events and deactivation let each member's tracker wind down while DrainTrackers keeps
    // turning them.
    Event_Set(Base_GetStopEvent(member->base), 1);
    if (Base_IsActive(member->base)) Base_SetActive(member->base, 0);
  }
  int count = m->memberCount;
  MUTEX_UNLOCK(m->membersLock);
  if (m->verbose) Debug_Print("Waiting for active trackers shutdown (%d)\n", count);
}

// Turns until every tracker has sent its final announce, for at most the drain time.
void DrainTrackers(Manager* m) {
  // The drain setting is read once; the deadline is start plus that many seconds.
  double start = Time_Seconds(), lastStatistics = start, limit = Setting(m, m->trackerDrain);
  for (;;) {
    // due restarts at the drain deadline on each pass; MemberTurn may bring it earlier.
    double now = Time_Seconds(), due = start + limit;
    int statistics = now - lastStatistics >= 1.0;
    if (statistics) lastStatistics = now;
    int busy = MemberTurn(m, statistics, &due);
    if (!busy) return;
    // Example: with a 5 s drain, a tracker still busy at 5.2 s is left behind.
    if (now - start >= limit) {
      Debug_Print("Trackers still busy after %.1f secs (%d) - stopping without them\n", limit, busy);
      return;
    }
    int ready = 0;
    // Sleeps only on sockets MemberTurn added; listeners and pending connections are gone by now.
    SocketWatch_Wait(m->watch, WaitMs(due), &ready);
    SocketWatch_Clear(m->watch);
  }
}

// WaitTurn sleeps; each pass then re-listens, accepts, identifies, recounts and turns the members,
// every step free to lower due for the next sleep.
void ManagerThread(void* argument) {
  auto* m = static_cast<Manager*>(argument);
  VerbosePrint(m, "Manager thread starting up\n");
  MUTEX_LOCK(m->membersLock);
  int count = m->memberCount;
  MUTEX_UNLOCK(m->membersLock);
  Debug_Print("Initializing objects (%d)\n", count);
  Debug_Print("Manager thread running\n");
  double start = Time_Seconds(), lastStatistics = start;
  ListenState listen{};
  // A due time already past makes the first wait return at once, so listening is set up without
  // delay.
  double due = start;
  while (!WaitTurn(m, due)) {
    double now = Time_Seconds();
    // Reset to never; each step below notes its own earliest deadline.
    due = TIME_NEVER;
    m->turns++;
    // Listening comes before accepting so a listener rebuilt on this pass is polled at once.
    KeepListening(m, &listen, now, &due);
    AcceptStep(m);
    IdentifyPending(m, now, &due);
    RecountConnecting(m);
    int statistics = now - lastStatistics >= m->statisticsInterval;
    if (statistics) lastStatistics = now;
    // The statistics deadline is noted only when a member exists; otherwise the thread sleeps
    // until woken.
    if (MembersPresent(m)) Time_NoteDue(&due, lastStatistics + m->statisticsInterval);
    MemberTurn(m, statistics, &due);
  }
  // The reported run time leaves out the shutdown steps below.
  double end = Time_Seconds();
  // Shutdown order: listeners close so nothing new arrives, the bound port is cleared, pending
  // connections drop, members stop, trackers drain, then tagged members are freed by force.
  Transport_Close(m->tcpListener);
  if (Transport_GetHandle(m->udtListener)) Transport_Close(m->udtListener);
  {
    std::lock_guard<std::mutex> hold(m->settings);
    m->boundPort = 0;
  }
  DropAllPending(m);
  StopMembers(m);
  DrainTrackers(m);
  Purge(m, 1);
  char ran[64];
  Text_FormatDuration(end - start, DURATION_HOURS | DURATION_MINUTES | DURATION_SECONDS, ran, sizeof ran);
  VerbosePrint(m, "Manager ran for %s\n", ran);
  VerbosePrint(m, "Manager thread shutting down\n");
  // Cleared only after all shutdown work has finished.
  m->running = 0;
}

// Waits without limit and closes the handle; does nothing without a thread.
void EndThread(Manager* m) {
  if (!m->thread) return;
  Thread_Wait(m->thread, THREAD_WAIT_FOREVER);
  Thread_Close(&m->thread);
}

// ---------------------------------------------------------------------------------------------
// What a peer connection asks of the manager

Manager* Of(void* context) { return static_cast<Manager*>(context); }
// Each callback treats its context as the manager, the context Manager_GetPeerRecord puts in the
// record.
void PeerAddHandshake(void* context) { Manager_AddHandshake(Of(context)); }
void PeerRemoveHandshake(void* context) { Manager_RemoveHandshake(Of(context)); }
void PeerGetPeerId(void* context, uint8_t peerId[BITPEER_PEER_ID_SIZE]) {
  Manager_GetPeerId(Of(context), peerId, BITPEER_PEER_ID_SIZE);
}
int PeerGetFast(void* context) { return Manager_GetFastExtension(Of(context)); }
int PeerGetAcceptTypes(void* context) { return Manager_GetAcceptTypes(Of(context)); }
int PeerGetTrace(void* context) { return Manager_GetMessageTrace(Of(context)); }
Random* PeerGetRandom(void* context) { return Manager_GetRandom(Of(context)); }
// The connection activity log is switched off in this system: its lines go nowhere.
void PeerLogConnection(void*, const char*) {}

}  // namespace

int Manager_Create(Manager** manager) {
  CHECK_POINTER(manager);
  *manager = nullptr;
  Manager* m = MEMORY_NEW(Manager);
  int64_t handles = 0;
  // Only logged: creation goes on when the handle limit cannot be raised.
  if (!Os_RaiseHandleLimit(&handles)) Debug_Print("Unable to raise the open handle limit (%I64d)\n", handles);
  Debug_Print("%s v%s (%s) in use (%s)\n", MANAGER_PRODUCT, MANAGER_VERSION, kStage, kBuildTag);
  uint32_t key[1];
  // The identity bytes and the announce key must come from the secure generator; without them
  // nothing is created.
  if (!Random_SecureBytes(m->adapter, kAdapterSize) || !Random_SecureBytes(key, sizeof key)) {
    MEMORY_DELETE(m);
    return 0;
  }
  m->announceKey = key[0];
  Debug_Print("Engine Identity [%.2X:%.2X:%.2X:%.2X:%.2X:%.2X] (random for this run)\n", m->adapter[0], m->adapter[1],
              m->adapter[2], m->adapter[3], m->adapter[4], m->adapter[5]);
  Mutex_Create(&m->runningLock);
  Kickstart_Create(&m->kickstart);
  TrafficShape_Create(&m->shaper);
  ComputeUniqueId(m);
  IPFilter_Create(&m->filter);
  Traverse_Create(&m->traverse);
  Traverse_SetParent(m->traverse, m);
  Random_Create(&m->random);
  // The general generator is seeded from the millisecond clock and serves ordinary picks such as
  // random ports.
  Random_Seed(m->random, uint32_t(Time_Seconds() * 1000));
  Manager_SetUserAgent(m, "Veltis Core/0.80");
  Text_Copy(m->peerIdPrefix, MANAGER_PEER_ID_PREFIX, sizeof m->peerIdPrefix);
  Mutex_Create(&m->membersLock);
  Pool_Create(&m->pendingPool, THIS_MODULE, __LINE__);
  Pool_SetMemberSize(m->pendingPool, sizeof(Pending));
  Pool_SetBlockCount(m->pendingPool, kPendingBlock);
  TransportSet_Create(&m->acceptSet);
  TransportSet_SetType(m->acceptSet, TRANSPORT_NORMAL);
  SocketWatch_Create(&m->watch);
  Transport_Create(&m->tcpListener);
  Transport_SetType(m->tcpListener, TRANSPORT_NORMAL);
  Transport_Create(&m->udtListener);
  *manager = m;
  // *manager is set before this, so Manager_Destroy can undo the partial set-up when the peer id
  // cannot be built.
  if (!BuildPeerId(m)) {
    Manager_Destroy(manager);
    return 0;
  }
  return 1;
}

int Manager_Destroy(Manager** manager) {
  CHECK_POINTER(manager);
  // A null object counts as already destroyed.
  if (!*manager) return 1;
  Manager* m = *manager;
  CHECK_OBJECT(m, Manager_Class);
  // Stops the thread first; if that stop timed out, EndThread below waits for it without limit.
  Manager_SetRunning(m, 0);
  if (m->thread) {
    Debug_Print("Waiting for the manager thread to end\n");
    EndThread(m);
  }
  MUTEX_LOCK(m->membersLock);
  for (ManagerMember* member = m->members; member; member = member->next) {
    if (member->refs != 0)
      Debug_Print("Manager member instance still in use (%.8X - %d:%d)\n", unsigned(uintptr_t(member)), member->tagged,
                  member->refs);
    // Every member is tagged and its holds cleared so the forced purge frees all of them; members
    // still held are logged first.
    member->tagged = 1;
    member->refs = 0;
  }
  MUTEX_UNLOCK(m->membersLock);
  Purge(m, 1);
  DropAllPending(m);
  Transport_Destroy(&m->tcpListener);
  Transport_Destroy(&m->udtListener);
  SocketWatch_Destroy(&m->watch);
  TransportSet_Destroy(&m->acceptSet);
  Pool_Destroy(&m->pendingPool);
  Mutex_Destroy(&m->membersLock);
  Mutex_Destroy(&m->runningLock);
  // Freed with the recorded size, as MEMORY_FREE is given a size.
  if (m->buffer) MEMORY_FREE(m->buffer, m->bufferSize);
  Random_Destroy(&m->random);
  TrafficShape_Destroy(&m->shaper);
  Traverse_Destroy(&m->traverse);
  IPFilter_Destroy(&m->filter);
  Kickstart_Destroy(&m->kickstart);
  MEMORY_DELETE(*manager);
  return 1;
}

// Read only when the thread starts, so a change while running takes effect at the next start.
int Manager_SetPortMapping(Manager* manager, int on) {
  CHECK_OBJECT(manager, Manager_Class);
  manager->portMapping = on ? 1 : 0;
  return 1;
}

int Manager_GetPortMapping(Manager* manager, TraverseStatus* status) {
  CHECK_OBJECT(manager, Manager_Class);
  return Traverse_GetStatus(manager->traverse, status);
}

Traverse* Manager_GetTraverse(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->traverse;
}

Kickstart* Manager_GetKickstart(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->kickstart;
}

// Registered with the UDT library while the thread runs, so UDT activity can cut the sleep short.
static void WakeFromUdt(void* manager) { Manager_Wake(static_cast<Manager*>(manager)); }

int Manager_SetRunning(Manager* manager, int running) {
  CHECK_OBJECT(manager, Manager_Class);
  Manager* m = manager;
  MUTEX_LOCK(m->runningLock);
  int result = 1;
  // A start while already running does nothing and returns 1.
  if (running && !m->running) {
    // A thread left over from a timed-out stop is joined before a new one is created.
    EndThread(m);  // one that outlived the timed wait of the last stop
    VerbosePrint(m, "Starting manager thread\n");
    // stopping is cleared before the thread starts, or its first WaitTurn would end the loop at
    // once.
    m->stopping = 0;
    m->running = 1;
    if (!Thread_Start(&m->thread, m, ManagerThread)) {
      Debug_Print("Unable to create Process thread (%d)\n", 0);
      m->running = 0;
      result = 0;
    } else {
      UdtLibrary_AddWake(WakeFromUdt, m);
      if (m->portMapping) Traverse_SetRunning(m->traverse, 1);
    }
  } else if (!running && m->thread) {
    VerbosePrint(m, "Shutting down manager thread\n");
    m->stopping = 1;
    SocketWatch_Wake(m->watch);
    // On time-out the handle is kept; the next start or Manager_Destroy waits for it.
    if (Thread_Wait(m->thread, MANAGER_STOP_WAIT_MS)) {
      Thread_Close(&m->thread);
      Debug_Print("Manager thread shut down successful\n");
    } else {
      Debug_Print("Timeout waiting on manager thread shutdown\n");
    }
    Traverse_SetRunning(m->traverse, 0);
    UdtLibrary_RemoveWake(WakeFromUdt, m);
    // running is cleared even when the thread has not yet finished.
    m->running = 0;
  }
  MUTEX_UNLOCK(m->runningLock);
  return result;
}

int Manager_IsRunning(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->running;
}

int Manager_AddMember(Manager* manager, void* data, ManagerMember** member) {
  CHECK_OBJECT(manager, Manager_Class);
  CHECK_POINTER(member);
  auto* made = static_cast<ManagerMember*>(MEMORY_ALLOC(sizeof(ManagerMember)));
  // Starts with one hold owned by the caller, released with Manager_ReleaseMember; Purge cannot
  // free the member before that.
  made->refs = 1;
  made->data = data;
  Base_Create(&made->base);
  Base_SetVerbose(made->base, 1);
  Base_SetParent(made->base, manager);
  MUTEX_LOCK(manager->membersLock);
  // Appended at the tail, so iteration follows insertion order.
  ManagerMember** link = &manager->members;
  while (*link) link = &(*link)->next;
  *link = made;
  manager->memberCount++;
  MUTEX_UNLOCK(manager->membersLock);
  *member = made;
  // Wakes the thread so the new member gets a turn without waiting for a deadline.
  Manager_Wake(manager);
  return 1;
}

int64_t Manager_GetTurns(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->turns;
}

int Manager_Wake(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return SocketWatch_Wake(manager->watch);
}

int Manager_RemoveMember(Manager* manager, ManagerMember* member) {
  CHECK_OBJECT(manager, Manager_Class);
  CHECK_POINTER(member);
  MUTEX_LOCK(manager->membersLock);
  // Once tagged, iteration and HoldMembers skip it at once; the memory goes when its holds reach
  // zero and its tracker is idle, or by force at stop.
  member->tagged = 1;
  Base_SetActive(member->base, 0);
  MUTEX_UNLOCK(manager->membersLock);
  Manager_Wake(manager);
  return 1;
}

namespace {

// Skips tagged members and takes a hold on the one returned; the caller holds membersLock.
ManagerMember* HoldUntagged(ManagerMember* from) {
  while (from && from->tagged) from = from->next;
  if (from) from->refs++;
  return from;
}

}  // namespace

int Manager_FirstMember(Manager* manager, ManagerMember** member) {
  CHECK_OBJECT(manager, Manager_Class);
  CHECK_POINTER(member);
  MUTEX_LOCK(manager->membersLock);
  *member = HoldUntagged(manager->members);
  MUTEX_UNLOCK(manager->membersLock);
  return *member ? 1 : 0;
}

// Drops the hold on the given member and takes one on the next untagged one, so a walk to the end
// leaves no holds; a walk stopped early must call Manager_ReleaseMember.
int Manager_NextMember(Manager* manager, ManagerMember** member) {
  CHECK_OBJECT(manager, Manager_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(*member);
  MUTEX_LOCK(manager->membersLock);
  ManagerMember* given = *member;
  // given->next is read after the decrement but still under the lock, so Purge cannot free given
  // in between.
  given->refs--;
  *member = HoldUntagged(given->next);
  MUTEX_UNLOCK(manager->membersLock);
  return *member ? 1 : 0;
}

int Manager_ReleaseMember(Manager* manager, ManagerMember** member) {
  CHECK_OBJECT(manager, Manager_Class);
  CHECK_POINTER(member);
  // A null member is accepted; the pointer is then cleared so the same variable cannot release
  // twice.
  if (!*member) return 1;
  MUTEX_LOCK(manager->membersLock);
  (*member)->refs--;
  CHECK_ASSERT((*member)->refs >= 0, "Instance corruption (%d)\n", (*member)->refs);
  MUTEX_UNLOCK(manager->membersLock);
  *member = nullptr;
  return 1;
}

int Manager_GetMemberCount(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  MUTEX_LOCK(manager->membersLock);
  int count = manager->memberCount;
  MUTEX_UNLOCK(manager->membersLock);
  return count;
}

// Once the member is removed, Purge may destroy this base as soon as its holds reach zero.
Base* Manager_GetBase(Manager* manager, ManagerMember* member) {
  CHECK_OBJECT(manager, Manager_Class);
  CHECK_POINTER(member);
  return member->base;
}

int Manager_SetMemberData(Manager* manager, ManagerMember* member, void* data) {
  CHECK_OBJECT(manager, Manager_Class);
  CHECK_POINTER(member);
  member->data = data;
  return 1;
}

void* Manager_GetMemberData(Manager* manager, ManagerMember* member) {
  CHECK_OBJECT(manager, Manager_Class);
  CHECK_POINTER(member);
  return member->data;
}

int Manager_SetListenAddress(Manager* manager, IpAddress address) {
  CHECK_OBJECT(manager, Manager_Class);
  {
    std::lock_guard<std::mutex> hold(manager->settings);
    manager->listenAddress = address;
  }
  // The wake lets KeepListening rebind on the thread's next pass.
  return Manager_Wake(manager);
}

IpAddress Manager_GetListenAddress(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return Setting(manager, manager->listenAddress);
}

int Manager_SetListenPort(Manager* manager, int port) {
  CHECK_OBJECT(manager, Manager_Class);
  // 0 is allowed and means random ports, then a system-chosen one.
  if (port < 0 || port > 65535) {
    Debug_Print("Invalid listen port (%d)\n", port);
    return 0;
  }
  {
    std::lock_guard<std::mutex> hold(manager->settings);
    manager->listenPort = port;
  }
  return Manager_Wake(manager);
}

int Manager_GetListenPort(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return Setting(manager, manager->listenPort);
}

int Manager_GetBoundEndpoint(Manager* manager, IpAddress* address, int* port) {
  CHECK_OBJECT(manager, Manager_Class);
  CHECK_POINTER(address);
  CHECK_POINTER(port);
  std::lock_guard<std::mutex> hold(manager->settings);
  *address = manager->boundAddress;
  *port = manager->boundPort;
  // 0 when nothing is bound: before the first set-up or after the thread stops.
  return manager->boundPort ? 1 : 0;
}

int Manager_SetUserAgent(Manager* manager, const char* agent) {
  CHECK_OBJECT(manager, Manager_Class);
  CHECK_POINTER(agent);
  std::lock_guard<std::mutex> hold(manager->settings);
  // The stored text may be cut to fit; Text_Copy's result is returned.
  int fit = Text_Copy(manager->userAgent, agent, sizeof manager->userAgent);
  Debug_Print("User Agent: %s\n", manager->userAgent);
  return fit;
}

int Manager_GetUserAgent(Manager* manager, char* text, int size) {
  CHECK_OBJECT(manager, Manager_Class);
  std::lock_guard<std::mutex> hold(manager->settings);
  return Text_Copy(text, manager->userAgent, size);
}

int Manager_SetPeerIdPrefix(Manager* manager, const char* prefix) {
  CHECK_OBJECT(manager, Manager_Class);
  CHECK_POINTER(prefix);
  Text_Copy(manager->peerIdPrefix, prefix, sizeof manager->peerIdPrefix);
  // Rebuilds and checks the peer id at once; a failed build leaves the previous id in place.
  return BuildPeerId(manager);
}

int Manager_GetPeerId(Manager* manager, uint8_t* peerId, int size) {
  CHECK_OBJECT(manager, Manager_Class);
  CHECK_POINTER(peerId);
  std::lock_guard<std::mutex> hold(manager->settings);
  // Copies at most PEERID_SIZE bytes; a smaller buffer gets the leading bytes.
  std::memcpy(peerId, manager->peerId, size_t(size < PEERID_SIZE ? size : PEERID_SIZE));
  return 1;
}

uint32_t Manager_GetUniqueId(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->uniqueId;
}

uint32_t Manager_GetAnnounceKey(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->announceKey;
}

int Manager_GetProxy(Manager* manager, char* text, int size) {
  CHECK_OBJECT(manager, Manager_Class);
  return Text_Copy(text, manager->proxy, size);
}

int Manager_SetFastExtension(Manager* manager, int on) {
  CHECK_OBJECT(manager, Manager_Class);
  manager->fastExtension = on ? 1 : 0;
  return 1;
}

int Manager_GetFastExtension(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->fastExtension;
}

int Manager_GetMessageTrace(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->messageTrace;
}

int Manager_GetAcceptTypes(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->acceptTypes;
}

int Manager_GetConnectTypes(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->connectTypes;
}

int Manager_SetTransportTypes(Manager* manager, int mask) {
  CHECK_OBJECT(manager, Manager_Class);
  // Only the two known bits survive: a mask of other bits becomes 0 and is refused.
  mask &= TRANSPORT_MASK_NORMAL | TRANSPORT_MASK_UDT;
  if (!mask) return 0;
  manager->transportTypes = mask;
  // Contacting and listening types are set together; the wake lets KeepListening see the new mask
  // and rebind.
  manager->listenTypes = mask;
  Manager_Wake(manager);
  return 1;
}

int Manager_GetTransportTypes(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->transportTypes;
}

int Manager_GetConnectingLimit(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->connectingLimit;
}

int Manager_GetHandshakeLimit(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->handshakeLimit;
}

int Manager_SetAllowLocalIP(Manager* manager, int allow) {
  CHECK_OBJECT(manager, Manager_Class);
  allow = allow ? 1 : 0;
  // exchange returns the old value, so an unchanged setting skips the member walk; otherwise each
  // untagged member's IP list follows.
  if (manager->allowLocalIP.exchange(allow) == allow) return 1;
  MUTEX_LOCK(manager->membersLock);
  for (ManagerMember* member = manager->members; member; member = member->next)
    if (!member->tagged) IPList_SetMatchPort(Base_GetIPList(member->base), allow);
  MUTEX_UNLOCK(manager->membersLock);
  return 1;
}

int Manager_GetAllowLocalIP(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->allowLocalIP;
}

int Manager_SetIdentifyTimeout(Manager* manager, double seconds) {
  CHECK_OBJECT(manager, Manager_Class);
  // Must be positive: IdentifyOne measures every pending connection against it.
  CHECK_ASSERT(seconds > 0, "Invalid identification time-out (%.3f)\n", seconds);
  std::lock_guard<std::mutex> hold(manager->settings);
  manager->identifyTimeout = seconds;
  return 1;
}

int Manager_SetTrackerDrain(Manager* manager, double seconds) {
  CHECK_OBJECT(manager, Manager_Class);
  // Zero is allowed: the drain then ends after a single turn.
  CHECK_ASSERT(seconds >= 0, "Invalid tracker drain (%.3f)\n", seconds);
  std::lock_guard<std::mutex> hold(manager->settings);
  manager->trackerDrain = seconds;
  return 1;
}

int Manager_AcquireSharedBuffer(Manager* manager, int size, uint8_t** buffer) {
  CHECK_OBJECT(manager, Manager_Class);
  CHECK_POINTER(buffer);
  CHECK_ASSERT(size >= 0, "Invalid shared buffer size (%d)\n", size);
  // The lock stays held on return: every acquire must be paired with Manager_ReleaseSharedBuffer,
  // and the buffer used only in between.
  manager->bufferLock.lock();
  // Grows only. Example: holding 64k and asked for 100k, the old buffer is freed and 100k
  // allocated without its bytes; asked for 32k, the 64k buffer is returned.
  if (manager->bufferSize < size) {
    Debug_Print("Resizing shared buffer from %dk to %dk\n", manager->bufferSize / 1024, size / 1024);
    if (manager->buffer) MEMORY_FREE(manager->buffer, manager->bufferSize);
    manager->buffer = static_cast<uint8_t*>(MEMORY_ALLOC(size));
    manager->bufferSize = size;
  }
  *buffer = manager->buffer;
  return 1;
}

int Manager_ReleaseSharedBuffer(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  // Unlocks the mutex taken by the acquire, so it must run on the same thread.
  manager->bufferLock.unlock();
  return 1;
}

int Manager_AddHandshake(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  manager->handshakes++;
  return 1;
}

int Manager_RemoveHandshake(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  int count = manager->handshakes.load();
  // Lowers the count by one but never below zero; compare_exchange_weak reloads count on each
  // failure.
  while (count > 0 && !manager->handshakes.compare_exchange_weak(count, count - 1)) {
  }
  return 1;
}

int Manager_GetHandshakes(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  // Pending connections count as handshakes, so the limit in AcceptOne covers both.
  return manager->handshakes + manager->pendingCount;
}

int Manager_GetConnecting(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->connecting;
}

int Manager_SetConnecting(Manager* manager, int count) {
  CHECK_OBJECT(manager, Manager_Class);
  manager->connecting = count;
  return 1;
}

int Manager_GetPendingCount(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->pendingCount;
}

// Fills the record with this manager as context and the forwarding callbacks defined above.
int Manager_GetPeerRecord(Manager* manager, BitPeerManager* record) {
  CHECK_OBJECT(manager, Manager_Class);
  CHECK_POINTER(record);
  *record = BitPeerManager{manager,        PeerAddHandshake, PeerRemoveHandshake, PeerGetPeerId, PeerGetFast,
                           PeerGetAcceptTypes, PeerGetTrace,  PeerGetRandom,       PeerLogConnection};
  return 1;
}

int64_t Manager_GetAcceptedCount(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->acceptedCount;
}

IPFilter* Manager_GetIPFilter(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->filter;
}

Random* Manager_GetRandom(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->random;
}

TrafficShape* Manager_GetTrafficShape(Manager* manager) {
  CHECK_OBJECT(manager, Manager_Class);
  return manager->shaper;
}
