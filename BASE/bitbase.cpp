// Swarm session: the connection list, contacting peers, inheriting incoming ones, the turn through
// every connection's phases, the fallback through connection types, totals, rates and status.
#include "BASE/bitbase.h"

#include <algorithm>
#include <cstdarg>
#include <limits>
#include <unordered_map>
#include <vector>

#include "BASE/base.h"
#include "BASE/bitfield.h"
#include "BASE/bitpeer.h"
#include "BASE/content.h"
#include "BASE/ipfilter.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/piecepicker.h"
#include "BASE/slicequ.h"
#include "BASE/tracker.h"
#include "BASE/trnsport.h"
#include "BASE/verifier.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/random.h"
#include "corelib/text.h"
#include "corelib/thread.h"

// Module name string for this file; it is not referenced in the functions below.
static const char THIS_MODULE[] = "BASE/bitbase";
DEBUG_CLASS(BitBase_Class, "BASE/bitbase");

namespace {

// Limit on the length of the connection part of a status line; PrintStatus appends "..." once the
// next part would pass it, and the line buffer has 8 spare characters for that.
constexpr int kStatusCharacters = 300;
// Buffer size for the content's source name, terminator included; it is printed right-aligned in a
// field of 10 by the log and status lines.
constexpr int kShortName = 10;

// One connection of the session.
struct BitNode {
  BitNode* prev;
  BitNode* next;
  // FreeRemoved frees a removed node only while this is 0, unless it is forced.
  int refs;
  // Set by Settle. A removed node stays in the list until FreeRemoved unlinks it, so every walk
  // over the list has to skip it.
  int removed;
  // 1 for a connection handed in by InheritPeer, 0 for one started by Connect. It picks the
  // counter that Settle lowers, and only outgoing connections fall back to another type or
  // transport.
  int incoming;
  uint64_t serial;  // names the connection in the records of pieces it wrote blocks of
  // For an incoming connection this is the transport's remote address. For an outgoing one it is
  // the address list entry that was contacted. SameEndpoint compares it.
  IpAddress address;
  int port;
  // Owned by the node: DestroyNode destroys both the peer and the transport when FreeRemoved frees
  // it.
  BitPeer* peer;
  Transport* transport;
};

// Indices into inRates, outRates and the per-connection rate arrays in UpdateRates.
enum { kCurrent, kAverage, kMaximum };

struct HaveEntry {
  // Time the have was queued. FlushHaves skips connections whose start time is later than this,
  // and FlushHavesWhenDue measures the delay from the front entry.
  int32_t piece;
  double time;
};

// What the engine thread keeps beside the record: the connections that wrote blocks of each
// piece not yet checked, and the completed pieces not yet announced.
struct Ledger {
  // Keyed by piece index. Each vector holds distinct serials and is erased once the piece's
  // verdict has been applied.
  std::unordered_map<int32_t, std::vector<uint64_t>> writers;
  // In queue order, so the front entry is the oldest.
  std::vector<HaveEntry> haves;
};

}  // namespace

// State of one swarm session. The engine thread drives it through BitBase_Turn, while the fields
// under lock are also read through the getters.
struct BitBase {
  const char* classHandle;
  int active;
  int verbose;
  Mutex* lock;  // the connection list, counts, totals and rates
  int contactEnabled;
  // 1: connections to peers with every piece are closed on entering seed mode. Connections also
  // read it through SwarmCloseSeeds.
  int closeSeeds;
  // A limit of 0 or less means no limit; every check tests peerLimit > 0 first.
  int peerLimit;
  double contactInterval;
  // Passed to each connection by Configure when it joins.
  double handshakeTimeout;
  double lastContact;
  int contacted;  // lastContact holds a time

  // Transfer
  int seedMode;
  // 1: seeding continues after completion; 0: SwitchToSeedMode deactivates the base instead.
  int pureSource;
  // 1: a queued have is not sent to a peer that already has the piece.
  int haveSuppression;
  int handOffOnChoke;
  // 1: a connection may unchoke a peer between evaluations, as long as fewer than slots peers are
  // unchoked (SwarmMayUnchoke).
  int immediateUnchoke;
  int haveQueueSize;
  double haveDelay;
  // Piece selection order; SetOrder pushes it to every connection in the list, Configure to each
  // new one.
  int order;
  int slots;  // the last one opportunistic
  // Array of slots entries, cleared and refilled by each EvaluateChokes. The last entry is the
  // drawn slot.
  BitNode** slot;
  double unchokeInterval;
  double lastUnchoke;
  int unchokeEvaluated;  // lastUnchoke holds a time
  double keepAliveInterval;
  double lastKeepAlive;
  // Earliest time CheckKeepAlives has work to do; 0 forces a check on the next turn.
  double nextKeepAliveCheck;
  // 0 or less turns the matching time-out off in CheckActivity.
  double sliceTimeout;
  double valueTimeout;
  double downloadLimit;  // bytes per second for the session, 0: none
  double uploadLimit;
  int divideLimits;  // each connection gets its share of the limits
  // Pre-incremented in AddNode, so serials start at 1 and are never reused. A serial left in the
  // ledger after its node is freed finds nothing in NodeBySerial.
  uint64_t nextSerial;
  // Counts of connections that have been settled. SetActive clears them on activation.
  int64_t closedConfirmed;
  int64_t closedCorrupt;
  int64_t closedDiscarded;
  // Recomputed from the connections still open by each UpdateRates.
  int64_t liveConfirmed;
  int64_t liveCorrupt;
  int64_t liveDiscarded;
  // Created in SetParent. It hands back verdicts through Verifier_Take and wakes the manager when
  // one is ready.
  Verifier* verifier;
  Ledger* ledger;
  PiecePicker* picker;

  // Includes removed nodes until FreeRemoved unlinks them.
  BitNode* nodes;  // newest first
  // Nodes not yet settled: raised by AddNode, lowered by Settle. Limits, the cap division and the
  // replace logic all use this count.
  int connected;
  // incoming and outgoing count current connections; the session counters only ever grow.
  int64_t incoming;
  int64_t outgoing;
  int64_t sessionIncoming;
  int64_t sessionOutgoing;
  int64_t closedRead;
  int64_t closedSent;
  int64_t liveRead;
  int64_t liveSent;
  // Current and average are replaced on each turn. The maximum only rises and is never reset.
  double inRates[3];
  double outRates[3];

  // Last formatted log message, kept even when verbose is 0.
  char logText[BITBASE_LOG_SIZE];
  int logCount;
  // Indexed by transport type minus 1. DriveConnections and Create rely on the two types being 1
  // and 2.
  TransportSet* sets[2][3];  // per transport type (Normal, UDT): read, write, error
  // Work bitfield for SwarmPieces, so the union of pieces needs no allocation on each status
  // print.
  Bitfield* scratch;

  Base* base;
  Manager* manager;
  Content* content;
  IPList* addresses;
};

namespace {

// The transport's pointer, cut to unsigned, tags a connection in log lines.
unsigned Identity(Transport* transport) { return unsigned(uintptr_t(transport)); }

int PhaseOf(const BitNode* node) { return BitPeer_GetPhase(node->peer); }

// Relies on the phase order: FAILURE and every later phase count as closed.
bool Closed(const BitNode* node) { return PhaseOf(node) >= BITPEER_FAILURE; }

int Lock(BitBase* b) { return MUTEX_LOCK(b->lock); }
int Unlock(BitBase* b) { return MUTEX_UNLOCK(b->lock); }

// The same peer: the same address, and the same port where peers behind one address are told
// apart (loopback and private addresses when local peers are allowed).
bool SameEndpoint(BitBase* b, const BitNode* node, IpAddress address, int port) {
  // Addresses must match first. The port decides only where IPList says it tells peers apart.
  if (!Address_Equal(node->address, address)) return false;
  return !IPList_PortTellsApart(Manager_GetAllowLocalIP(b->manager), address) || node->port == port;
}

// A live connection to the same peer.
BitNode* FindSame(BitBase* b, IpAddress address, int port, const BitPeer* except) {
  // Skips removed nodes, the excepted peer and connections in the FAILURE phase.
  for (BitNode* node = b->nodes; node; node = node->next) {
    if (node->removed || node->peer == except || PhaseOf(node) == BITPEER_FAILURE) continue;
    if (SameEndpoint(b, node, address, port)) return node;
  }
  return nullptr;
}

BitNode* NodeOf(BitBase* b, const BitPeer* peer) {
  // Also finds removed nodes, since a removed peer can still call back before it is freed.
  for (BitNode* node = b->nodes; node; node = node->next)
    if (node->peer == peer) return node;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// What a connection asks of its swarm

BitBase* Of(void* context) { return static_cast<BitBase*>(context); }

void WakeManager(void* manager) { Manager_Wake(static_cast<Manager*>(manager)); }

// Fast extension is allowed when the base permits it without a tracker, or when the tracker says
// to use it.
int SwarmUseFast(void* context) {
  Base* base = Of(context)->base;
  return Base_GetFastWithoutTracker(base) || Tracker_UseFast(Base_GetTracker(base));
}

int SwarmCloseSeeds(void* context) { return Of(context)->closeSeeds; }

// Shaping runs through the base in the peer category. Any wait it sets comes back through due.
int SwarmAdmit(void* context, int direction, int32_t length, double* due) {
  return Base_AdmitShaped(Of(context)->base, BASE_SHAPE_PEER, nullptr, direction, length, due);
}

// 1 when another Good connection reaches the same endpoint as this peer. 0 when the peer has no
// node.
int SwarmHasGoodTwin(void* context, BitPeer* peer) {
  BitBase* b = Of(context);
  BitNode* own = NodeOf(b, peer);
  if (!own) return 0;
  for (BitNode* node = b->nodes; node; node = node->next) {
    if (node == own || node->removed || PhaseOf(node) != BITPEER_GOOD) continue;
    if (SameEndpoint(b, node, own->address, own->port)) return 1;
  }
  return 0;
}

// Verdicts arrive later than the blocks they judge, so writers are kept by serial rather than by
// pointer: a freed node then simply goes unmatched.
BitNode* NodeBySerial(BitBase* b, uint64_t serial) {
  for (BitNode* node = b->nodes; node; node = node->next)
    if (node->serial == serial) return node;
  return nullptr;
}

// Records each connection once per piece. For example, blocks from serials 3, 3 and 5 leave {3,
// 5}. operator[] creates the piece's entry on the first block.
void SwarmBlockWritten(void* context, BitPeer* peer, int32_t index) {
  BitBase* b = Of(context);
  BitNode* node = NodeOf(b, peer);
  if (!node) return;
  std::vector<uint64_t>& writers = b->ledger->writers[index];
  for (uint64_t serial : writers)
    if (serial == node->serial) return;
  writers.push_back(node->serial);
}

// The picker marks the piece as under verification only when the verifier accepted it;
// ApplyVerdict clears the mark.
void SwarmPieceReceived(void* context, BitPeer*, int32_t index) {
  BitBase* b = Of(context);
  if (!Verifier_Submit(b->verifier, index)) return;
  PiecePicker_SetVerifying(b->picker, index, 1);
}

void SwarmWriteFailed(void* context, int32_t index, int32_t begin) {
  BitBase* b = Of(context);
  // The error text is read before logging, so the log call cannot replace it. An empty text falls
  // back to a fixed reason for Base_Fail.
  char reason[BITBASE_LOG_SIZE];
  Debug_GetLastError(reason, sizeof reason);
  BitBase_Log(b, "Unable to write piece %d at %d - pausing [%s]", index, begin, reason);
  Base_Fail(b->base, reason[0] ? reason : "Unable to write to disk");
}

bool Good(const BitNode* node) { return !node->removed && PhaseOf(node) == BITPEER_GOOD; }

// A block arrived: other connections that were asked for it too (end game) cancel it.
void SwarmBlockArrived(void* context, BitPeer* peer, int32_t index, int32_t begin, int32_t length) {
  // A connection that cannot cancel the slice is closed.
  for (BitNode* node = Of(context)->nodes; node; node = node->next)
    if (node->peer != peer && Good(node) && !BitPeer_CancelSlice(node->peer, index, begin, length))
      BitPeer_Close(node->peer, "Slice cancel", 1);
}

// 1 as soon as one other Good connection's peer has the piece.
int SwarmOthersHave(void* context, BitPeer* peer, int32_t index) {
  for (BitNode* node = Of(context)->nodes; node; node = node->next)
    if (node->peer != peer && Good(node) && Bitfield_Test(BitPeer_GetPeerPieces(node->peer), index)) return 1;
  return 0;
}

int CountUnchoked(BitBase* b) {
  // The defaults count a connection as choked when its flow cannot be read.
  int count = 0;
  for (BitNode* node = b->nodes; node; node = node->next) {
    int peerChoking = 1, peerInterested = 0, weChoking = 1, weInterested = 0;
    if (Good(node) && BitPeer_GetFlow(node->peer, &peerChoking, &peerInterested, &weChoking, &weInterested))
      count += !weChoking;
  }
  return count;
}

int SwarmMayUnchoke(void* context, BitPeer*) {
  BitBase* b = Of(context);
  // 1 only when immediate unchoke is on and fewer than slots Good peers are unchoked right now.
  return b->immediateUnchoke && CountUnchoked(b) < b->slots;
}

// Shared by both paths into the list, Connect and InheritPeer. The callback table gives the
// connection the session's content, addresses, picker and the Swarm functions above, with the
// session as their context.
void Configure(BitBase* b, BitPeer* peer) {
  BitPeer_SetVerbose(peer, 0);
  BitPeerSwarm swarm{b,           b->content,        b->addresses,     SwarmUseFast,     SwarmCloseSeeds,
                     SwarmHasGoodTwin, b->picker,    SwarmBlockWritten, SwarmPieceReceived, SwarmWriteFailed,
                     SwarmOthersHave,  SwarmMayUnchoke, b->handOffOnChoke, SwarmBlockArrived, SwarmAdmit};
  BitPeer_SetParent(peer, &swarm);
  BitPeer_SetHandshakeTimeout(peer, b->handshakeTimeout);
  BitPeer_SetOrder(peer, b->order);
}

// ---------------------------------------------------------------------------------------------
// The list

void AddNode(BitBase* b, BitPeer* peer, Transport* transport, IpAddress address, int port, int incoming) {
  // The serial is taken outside the lock because only the engine thread adds nodes. The list and
  // the counts change under the lock, where the getters read them.
  auto* node = static_cast<BitNode*>(MEMORY_ALLOC(sizeof(BitNode)));
  node->peer = peer;
  node->transport = transport;
  node->address = address;
  node->port = port;
  node->incoming = incoming;
  node->serial = ++b->nextSerial;
  Lock(b);
  node->next = b->nodes;
  if (b->nodes) b->nodes->prev = node;
  b->nodes = node;
  b->connected++;
  if (incoming) {
    b->incoming++;
    b->sessionIncoming++;
  } else {
    b->outgoing++;
    b->sessionOutgoing++;
  }
  Unlock(b);
}

// A closed connection: its bytes go to the session totals and it leaves the live counts.
void Settle(BitBase* b, BitNode* node) {
  // The connection's totals move into the closed totals. Every caller settles only a node that is
  // not yet removed, so connected drops once per connection.
  int64_t read = 0, sent = 0, confirmed = 0, corrupt = 0, discarded = 0;
  BitPeer_GetTotals(node->peer, &read, &sent);
  BitPeer_GetCounts(node->peer, &confirmed, &corrupt, &discarded);
  Lock(b);
  b->closedRead += read;
  b->closedSent += sent;
  b->closedConfirmed += confirmed;
  b->closedCorrupt += corrupt;
  b->closedDiscarded += discarded;
  node->removed = 1;
  b->connected--;
  if (node->incoming)
    b->incoming--;
  else
    b->outgoing--;
  Unlock(b);
}

// Called only after the node has left the list.
void DestroyNode(BitNode* node) {
  BitPeer_Destroy(&node->peer);
  Transport_Destroy(&node->transport);
  MEMORY_FREE(node, sizeof(BitNode));
}

// Frees removed connections nobody holds (all of them with force).
void FreeRemoved(BitBase* b, int force) {
  BitNode* freed = nullptr;
  Lock(b);
  for (BitNode* node = b->nodes; node;) {
    BitNode* next = node->next;
    if (node->removed && (node->refs == 0 || force)) {
      if (node->prev) node->prev->next = node->next;
      if (node->next) node->next->prev = node->prev;
      if (b->nodes == node) b->nodes = node->next;
      node->next = freed;
      freed = node;
    }
    node = next;
  }
  Unlock(b);
  while (freed) {
    BitNode* next = freed->next;
    DestroyNode(freed);
    freed = next;
  }
}

// ---------------------------------------------------------------------------------------------
// Contacting peers

void TypeText(int type, char* text, int size) { BitPeer_TypeText(type, text, size); }

// 0 when no connection type is left for the manager's settings and the content; Connect then
// refuses.
int FirstType(BitBase* b) {
  return BitPeer_NextConnectType(0, Manager_GetConnectTypes(b->manager), Content_GetClosed(b->content));
}

// Opens the transport and starts a non-blocking connect.
int OpenAndConnect(BitBase* b, Transport* t, IpAddress a, int port) {
  if (!Transport_Open(t, SOCKET_KIND_TCP) || !Transport_SetBlocking(t, 0)) {
    Transport_Close(t);
    return 0;
  }
  char transport[16];
  Transport_GetTypeName(t, transport, sizeof transport);
  BitBase_Log(b, "Contacting peer [%d.%d.%d.%d:%d] [%.8X] [%s]", a.octet[0], a.octet[1], a.octet[2], a.octet[3], port,
              Identity(t), transport);
  Manager_SetConnecting(b->manager, Manager_GetConnecting(b->manager) + 1);
  if (Transport_Connect(t, a, port)) return 1;
  BitBase_Log(b, "Unable to contact peer [%s]", Transport_GetErrorText(t));
  Transport_Close(t);
  return 0;
}

// TCP when the manager contacts over it, else UDT.
int FirstTransport(BitBase* b) {
  return Manager_GetTransportTypes(b->manager) & TRANSPORT_MASK_NORMAL ? TRANSPORT_NORMAL : TRANSPORT_UDT;
}

// Refuses when no type is available, the peer limit is reached or a live connection already
// reaches the endpoint. The peer is created only after the connect started. It starts in CONTACT,
// where DriveConnections watches it for write and error.
int Connect(BitBase* b, IPEntry* entry, IpAddress a, int port) {
  int type = FirstType(b);
  if (!type || (b->peerLimit > 0 && b->connected >= b->peerLimit) || FindSame(b, a, port, nullptr)) return 0;
  Transport* t = nullptr;
  Transport_Create(&t);
  if (!Transport_SetType(t, FirstTransport(b))) {
    Transport_Destroy(&t);
    return 0;
  }
  if (!OpenAndConnect(b, t, a, port)) {
    Transport_Destroy(&t);
    return 0;
  }
  BitPeerManager record{};
  Manager_GetPeerRecord(b->manager, &record);
  BitPeer* peer = nullptr;
  BitPeer_Create(&peer);
  BitPeer_SetManager(peer, &record);
  Configure(b, peer);
  BitPeer_SetTransport(peer, t);
  BitPeer_SetConnectionType(peer, type);
  BitPeer_SetAddressEntry(peer, entry);
  BitPeer_SetPhase(peer, BITPEER_CONTACT);
  char text[32];
  TypeText(type, text, sizeof text);
  BitBase_Log(b, "Attempting connection type [%s]", text);
  AddNode(b, peer, t, a, port, 0);
  return 1;
}

// While the session is short of peers it contacts at the ramp-up pace, bounded by the manager's
// connecting limit; with enough peers, at the contact interval.
double ContactPace(BitBase* b) {
  return b->connected < BITBASE_RAMP_PEERS && b->contactInterval > BITBASE_RAMP_INTERVAL ? BITBASE_RAMP_INTERVAL
                                                                                          : b->contactInterval;
}

// When the next contact is due; without peers and without an address to try now, the tracker is
// asked for more early.
void NoteNextContact(BitBase* b, double now, double* due) {
  // The due time is the later of when an address is ready and when the pace allows. For example,
  // an address ready at 105 with the last contact at 100 and a pace of 10 gives 110.
  double when = TIME_NEVER;
  int waiting = IPList_NextContactTime(b->addresses, IPLIST_KIND_PEER, &when);
  if (b->connected == 0 && when > now) Tracker_WantPeers(Base_GetTracker(b->base));
  if (!waiting || !b->contactEnabled || (b->peerLimit > 0 && b->connected >= b->peerLimit)) return;
  Time_NoteDue(due, std::max(when, b->lastContact + ContactPace(b)));
}

// lastContact moves on every attempt past the pace, even one that then stops at a limit, so limits
// do not turn into a busy loop. The manager limits are compared with >, so the count may reach
// each limit. A filtered address is marked so it is not picked again, and one that Connect refused
// goes back to idle.
void ContactNewPeer(BitBase* b, double now) {
  if (b->contacted && now - b->lastContact < ContactPace(b)) return;
  b->lastContact = now;
  b->contacted = 1;
  IPList_Expire(b->addresses);
  if (!b->contactEnabled || (b->peerLimit > 0 && b->connected >= b->peerLimit)) return;
  Manager* m = b->manager;
  int limit = Manager_GetConnectingLimit(m);
  if (limit > 0 && Manager_GetConnecting(m) > limit) return;
  limit = Manager_GetHandshakeLimit(m);
  int handshakes = Manager_GetHandshakes(m);
  if (limit > 0 && handshakes > limit) {
    Debug_Print("Handshake connects limit hit (%d > %d)\n", handshakes, limit);
    return;
  }
  IPEntry* entry = nullptr;
  if (!IPList_NextToContact(b->addresses, IPLIST_KIND_PEER, &entry)) return;
  IpAddress a{};
  int port = 0;
  IPList_GetEndpoint(b->addresses, entry, &a, &port);
  if (!IPFilter_Allow(Manager_GetIPFilter(m), a)) {
    IPList_SetState(b->addresses, entry, IPLIST_FILTERED);
    return;
  }
  if (!Connect(b, entry, a, port)) IPList_SetState(b->addresses, entry, IPLIST_IDLE);
}

// After a TCP connect that failed, when the manager contacts over UDT too: the same connection
// type over UDT to the same endpoint.
void TransportFallback(BitBase* b, BitNode* node) {
  if (Transport_GetType(node->transport) != TRANSPORT_NORMAL ||
      !(Manager_GetTransportTypes(b->manager) & TRANSPORT_MASK_UDT))
    return;
  BitBase_Log(b, "Failed to connect over TCP, trying UDT");
  if (!Transport_SetType(node->transport, TRANSPORT_UDT) || !OpenAndConnect(b, node->transport, node->address, node->port))
    return;
  IPEntry* entry = nullptr;
  if (IPList_Find(b->addresses, node->address, node->port, IPLIST_KIND_PEER, &entry)) {
    IPList_SetState(b->addresses, entry, IPLIST_CONTACTING);
    BitPeer_SetAddressEntry(node->peer, entry);
  }
  BitPeer_SetPhase(node->peer, BITPEER_CONTACT);
}

// After a failed handshake of an outgoing connection: the next connection type, on a new
// connection to the same endpoint.
void Fallback(BitBase* b, BitNode* node) {
  int type = BitPeer_GetConnectionType(node->peer);
  int next = BitPeer_NextConnectType(type, Manager_GetConnectTypes(b->manager), Content_GetClosed(b->content));
  if (!next) return;
  char old[32], text[32], why[BITBASE_LOG_SIZE];
  TypeText(type, old, sizeof old);
  TypeText(next, text, sizeof text);
  BitPeer_GetFailure(node->peer, why, sizeof why);
  BitBase_Log(b, "Handshake of type [%s] failed: %s", old, why);
  BitBase_Log(b, "Failed to connect using [%s], trying [%s]", old, text);
  if (!OpenAndConnect(b, node->transport, node->address, node->port)) return;
  IPEntry* entry = nullptr;
  if (IPList_Find(b->addresses, node->address, node->port, IPLIST_KIND_PEER, &entry)) {
    IPList_SetState(b->addresses, entry, IPLIST_CONTACTING);
    BitPeer_SetAddressEntry(node->peer, entry);
  }
  BitPeer_SetConnectionType(node->peer, next);
  BitPeer_SetPhase(node->peer, BITPEER_CONTACT);
}

// ---------------------------------------------------------------------------------------------
// Completed pieces: verdicts, haves, seed mode

template <class Visit>
void ForEachGood(BitBase* b, Visit visit) {
  // Goodness is tested as each node is reached, so a visitor that closes a node does not stop the
  // walk.
  for (BitNode* node = b->nodes; node; node = node->next)
    if (Good(node)) visit(node);
}

void CloseFailed(BitNode* node, const char* reason) { BitPeer_Close(node->peer, reason, 1); }

// Each Good connection gets every have queued before it started, minus suppressed ones. A failed
// send closes that connection and ends its loop only. The queue is cleared afterwards in every
// case.
void FlushHaves(BitBase* b) {
  std::vector<HaveEntry>& haves = b->ledger->haves;
  if (haves.empty()) return;
  char line[BITBASE_LOG_SIZE];
  Text_Format(line, sizeof line, "Performing queued flush of %d members:", int(haves.size()));
  for (const HaveEntry& entry : haves) {
    char number[16];
    Text_Format(number, sizeof number, " %d", entry.piece);
    Text_Append(line, number, sizeof line);
  }
  BitBase_Log(b, "%s", line);
  ForEachGood(b, [&](BitNode* node) {
    Bitfield* pieces = BitPeer_GetPeerPieces(node->peer);
    for (const HaveEntry& entry : haves) {
      if (entry.time < BitPeer_GetStartTime(node->peer)) continue;
      if (b->haveSuppression && Bitfield_Test(pieces, entry.piece)) {
        BitPeer_Log(node->peer, "Global Have supressed (%d)", entry.piece);
      } else if (!BitPeer_SendHave(node->peer, entry.piece)) {
        CloseFailed(node, "Tell Piece Have");
        return;
      }
    }
  });
  haves.clear();
}

// Haves are collected, and sent when the queue is full or its oldest entry is due.
void FlushHavesWhenDue(BitBase* b, double now, double* due) {
  std::vector<HaveEntry>& haves = b->ledger->haves;
  if (haves.empty()) return;
  if (int(haves.size()) >= b->haveQueueSize || now - haves.front().time >= b->haveDelay)
    FlushHaves(b);
  else
    Time_NoteDue(due, haves.front().time + b->haveDelay);
}

// The verdict reaches every connection that wrote a block of the piece; one that sent too many
// corrupt pieces on its own is closed and its address blocked.
void CreditWriters(BitBase* b, int32_t piece, int good) {
  auto found = b->ledger->writers.find(piece);
  if (found == b->ledger->writers.end()) return;
  int64_t bytes = Content_GetPieceSize(b->content, piece);
  int alone = found->second.size() == 1;
  for (uint64_t serial : found->second) {
    BitNode* node = NodeBySerial(b, serial);
    if (!node || node->removed) continue;
    BitPeer_PieceChecked(node->peer, piece, good, alone, bytes);
    if (!good && BitPeer_IsBlocked(node->peer)) CloseFailed(node, "Corrupt content");
  }
  b->ledger->writers.erase(found);
}

// A new piece can only end our interest, never start it.
void UpdateInterests(BitBase* b) {
  ForEachGood(b, [](BitNode* node) {
    int peerChoking = 1, peerInterested = 0, weChoking = 1, weInterested = 0;
    BitPeer_GetFlow(node->peer, &peerChoking, &peerInterested, &weChoking, &weInterested);
    if (weInterested && !BitPeer_UpdateInterest(node->peer)) BitPeer_Close(node->peer, "Update Interest", 0);
  });
}

// The verifying mark is cleared first so a failed piece can be picked again. Writers are credited
// by whether the content accepted the piece, which can differ from the raw match. A failed piece
// queues no have.
void ApplyVerdict(BitBase* b, int32_t piece, int matched, double now) {
  PiecePicker_SetVerifying(b->picker, piece, 0);
  int failed = 0;
  int present = Content_AcceptPiece(b->content, piece, matched, &failed);
  CreditWriters(b, piece, present);
  if (present) {
    b->ledger->haves.push_back(HaveEntry{piece, now});
  } else {
    BitBase_Log(b, "Piece %d failed its hash check - fetching it again", piece);
  }
  UpdateInterests(b);
}

// Drains every verdict that is waiting, then sends haves if they are due, so haves from this turn
// can go out at once.
void CollectVerdicts(BitBase* b, double now, double* due) {
  int32_t piece = 0;
  int matched = 0;
  while (Verifier_Take(b->verifier, &piece, &matched)) ApplyVerdict(b, piece, matched, now);
  FlushHavesWhenDue(b, now, due);
}

// An empty have bitfield, meaning no pieces are known yet, counts as incomplete.
bool ContentComplete(BitBase* b) {
  Bitfield* have = Content_GetHave(b->content);
  return Bitfield_Size(have) > 0 && Bitfield_IsFull(have);
}

// Once the content is complete: haves out, complete peers dropped, nothing more requested.
void SwitchToSeedMode(BitBase* b) {
  double completed = 0;
  if (b->seedMode || !ContentComplete(b) || !Base_GetCompleted(b->base, &completed)) return;
  FlushHaves(b);
  b->seedMode = 1;
  for (BitNode* node = b->nodes; node; node = node->next)
    if (b->closeSeeds && !node->removed && Bitfield_IsFull(BitPeer_GetPeerPieces(node->peer)))
      BitPeer_Close(node->peer, "Close all seeds", 0);
  if (!b->pureSource) {
    BitBase_Log(b, "Seed mode disabled, shutting down transfer.");
    Base_SetActive(b->base, 0);
    return;
  }
  BitBase_Log(b, "Active as pure content source (seed mode).");
  ForEachGood(b, [](BitNode* node) {
    SliceQueue_Clear(BitPeer_GetRequests(node->peer));
    if (!BitPeer_SendFlow(node->peer, BITPEER_FLOW_NOT_INTERESTED)) CloseFailed(node, "Seed Not Interested");
  });
}

// ---------------------------------------------------------------------------------------------
// Choking: every unchoke interval the slots go to the interested peers that gave us the most
// (downloading) or waited longest since their last unchoke (seeding); the last slot is drawn.

int64_t BytesFrom(BitNode* node) {
  uint64_t read = 0, sent = 0;
  Transport_GetTotals(node->transport, &read, &sent);
  return int64_t(read);
}

// 0 for a peer never unchoked.
double UnchokeTime(BitNode* node) {
  double time = 0;
  return BitPeer_GetLastUnchoke(node->peer, &time) ? time : 0;
}

// The peer is interested and lacks something we have.
bool Candidate(BitBase* b, BitNode* node, bool seeding) {
  int peerChoking = 1, peerInterested = 0, weChoking = 1, weInterested = 0;
  BitPeer_GetFlow(node->peer, &peerChoking, &peerInterested, &weChoking, &weInterested);
  Bitfield* pieces = BitPeer_GetPeerPieces(node->peer);
  if (!peerInterested || Bitfield_IsFull(pieces)) return false;
  return seeding || Bitfield_CountExcept(Content_GetHave(b->content), pieces) > 0;
}

// Whether a is weaker than b: fewer bytes given (downloading), later unchoke (seeding).
bool Weaker(BitNode* a, BitNode* b, bool seeding) {
  return seeding ? UnchokeTime(a) > UnchokeTime(b) : BytesFrom(a) < BytesFrom(b);
}

// Takes the first empty regular slot, or the weakest holder. For example, with 4 slots and regular
// holders at 100, 50 and 80 bytes, a candidate at 60 replaces the 50. A candidate at 40 changes
// nothing.
void Compete(BitBase* b, BitNode* candidate, bool seeding) {
  int regular = b->slots - 1;
  int weakest = 0;
  for (int i = 0; i < regular; i++) {
    if (!b->slot[i]) {
      weakest = i;
      break;
    }
    if (b->slot[weakest] && Weaker(b->slot[i], b->slot[weakest], seeding)) weakest = i;
  }
  BitNode* holder = b->slot[weakest];
  if (!holder || Weaker(holder, candidate, seeding)) {
    if (holder && !seeding) BitBase_Log(b, "--- Awarded bucket %d", weakest);
    b->slot[weakest] = candidate;
  }
}

// The drawn number indexes the candidates in list order. The second pass walks the same Good
// connections in the same order with no sends in between, so it finds the same candidates.
// Everyone outside the slots is choked first; holders are rechecked as Good before being unchoked.
void EvaluateChokes(BitBase* b, double now, double* due) {
  if (b->connected == 0) return;
  if (b->unchokeEvaluated && now - b->lastUnchoke < b->unchokeInterval)
    return Time_NoteDue(due, b->lastUnchoke + b->unchokeInterval);
  Time_NoteDue(due, now + b->unchokeInterval);
  BitBase_Log(b, "Unchoke check (%.2f) %.2f %d : %d", b->unchokeEvaluated ? now - b->lastUnchoke : 0.0, now,
              int(b->unchokeInterval), b->slots);
  b->lastUnchoke = now;
  b->unchokeEvaluated = 1;
  for (int i = 0; i < b->slots; i++) b->slot[i] = nullptr;
  bool seeding = ContentComplete(b);
  int candidates = 0;
  ForEachGood(b, [&](BitNode* node) { candidates += Candidate(b, node, seeding); });
  int lucky = candidates > 0 ? int(Random_Next(Base_GetRandom(b->base)) % uint32_t(candidates)) : 0;
  BitBase_Log(b, "Potentially %d members (%d total, %d unchoked, %d max) evaluated, opportunistically unchoking member %d",
              candidates, b->connected, CountUnchoked(b), b->slots, lucky);
  int k = 0;
  ForEachGood(b, [&](BitNode* node) {
    if (!Candidate(b, node, seeding)) return;
    if (k++ == lucky)
      b->slot[b->slots - 1] = node;
    else
      Compete(b, node, seeding);
  });
  auto holds = [b](BitNode* node) {
    for (int i = 0; i < b->slots; i++)
      if (b->slot[i] == node) return true;
    return false;
  };
  ForEachGood(b, [&](BitNode* node) {
    if (!holds(node) && !BitPeer_SendFlow(node->peer, BITPEER_FLOW_CHOKE)) CloseFailed(node, "Choke Evaluation");
  });
  for (int i = 0; i < b->slots; i++)
    if (b->slot[i] && Good(b->slot[i]) && !BitPeer_SendFlow(b->slot[i]->peer, BITPEER_FLOW_UNCHOKE))
      CloseFailed(b->slot[i], "Eval Unchoke");
}

// ---------------------------------------------------------------------------------------------
// Rate limits: the transports hold each connection to its cap within every second.

// A limit past what a transport's cap holds (an int of bytes per second) is no limit.
int Cap(BitBase* b, double limit) {
  // A limit of 0 or less, or NaN, means no cap.
  if (!(limit > 0)) return 0;
  // With divideLimits on, for example, 1000 bytes per second over 3 connections gives 333 each. A
  // share below 1 becomes 1, so a tiny limit never turns into no cap.
  double share = b->divideLimits && b->connected > 1 ? limit / b->connected : limit;
  if (share >= double(std::numeric_limits<int>::max())) return 0;
  return share < 1 ? 1 : int(share);
}

void ApplyCaps(BitBase* b, BitNode* node) {
  int read = Cap(b, b->downloadLimit), write = Cap(b, b->uploadLimit), oldRead = 0, oldWrite = 0;
  Transport_GetRateLimits(node->transport, &oldRead, &oldWrite);
  // Set only on a change, because caps are applied on every step and the share follows the
  // connection count.
  if (read != oldRead || write != oldWrite) Transport_SetRateLimits(node->transport, read, write);
}

// ---------------------------------------------------------------------------------------------
// Time-outs

// The last time anything moved on the connection that shows the peer is there: a message from it,
// or a block we sent it.
double LastSignOfLife(BitNode* node) {
  // Falls back to the last message time when no block was sent or the last one is older.
  double last = BitPeer_GetLastMessageTime(node->peer), served = 0;
  if (BitPeer_GetLastBlockSent(node->peer, &served) && served > last) last = served;
  return last;
}

// Each connection we have been silent on for the interval gets a keep-alive; one where nothing
// moved either way for three intervals is closed. Checked when the earliest of them is due.
void CheckKeepAlives(BitBase* b, double now, double* due) {
  double interval = b->keepAliveInterval;
  if (now < b->nextKeepAliveCheck) return Time_NoteDue(due, b->nextKeepAliveCheck);
  char name[kShortName];
  Content_GetSourceName(b->content, name, sizeof name);
  Debug_Print("%10s: KeepAlive check (%.2f) %.2f %.2f\n", name, now - b->lastKeepAlive, now, b->lastKeepAlive);
  b->lastKeepAlive = now;
  double next = now + interval;
  ForEachGood(b, [&](BitNode* node) {
    double lastSent = BitPeer_GetLastSendTime(node->peer), alive = LastSignOfLife(node);
    if (now - alive >= 3 * interval) return CloseFailed(node, "KeepAlive timeout");
    if (now - lastSent >= interval) {
      if (!BitPeer_SendKeepAlive(node->peer)) return CloseFailed(node, "KeepAlive Not OK");
      lastSent = now;
    }
    next = std::min(next, std::min(lastSent + interval, alive + 3 * interval));
  });
  b->nextKeepAliveCheck = next;
  Time_NoteDue(due, next);
}

// A Good connection that moves nothing: past the grace period, requests unanswered for the
// slice time-out, or no block either way for the value time-out, end it.
void CheckActivity(BitBase* b, BitNode* node, double now) {
  BitPeer* peer = node->peer;
  double start = BitPeer_GetStartTime(peer);
  // Until the grace period has passed, nothing is checked.
  if (b->valueTimeout > 0 && now - start < b->valueTimeout) return;
  int connectedFor = int(now - start);
  double last = start;
  // Seeding judges by blocks sent. The value time-out then applies only to a peer unchoked at
  // least once.
  if (b->seedMode) {
    BitPeer_GetLastBlockSent(peer, &last);
    int32_t pending = BitPeer_UploadQueueSize(peer);
    double unchoked = 0;
    if (b->sliceTimeout > 0 && pending > 0 && now - last > b->sliceTimeout) {
      BitPeer_Log(peer, "No slice activity (seed) in %d/%d secs (%d slices)", connectedFor, int(now - last), pending);
      CloseFailed(node, "Slice timeout");
    } else if (b->valueTimeout > 0 && BitPeer_GetLastUnchoke(peer, &unchoked) && now - last > b->valueTimeout) {
      BitPeer_Log(peer, "No actual transfer activity (seed) in %d/%d secs", connectedFor, int(now - last));
      CloseFailed(node, "Value timeout");
    }
    return;
  }
  // Downloading judges by blocks received. The value time-out applies only while no request is
  // outstanding, since outstanding requests fall under the slice time-out.
  BitPeer_GetLastBlockReceived(peer, &last);
  int32_t pending = SliceQueue_SentCount(BitPeer_GetRequests(peer));
  if (b->sliceTimeout > 0 && pending > 0 && now - last > b->sliceTimeout) {
    BitPeer_Log(peer, "No slice activity (client) in %d/%d secs (%d slices)", connectedFor, int(now - last), pending);
    CloseFailed(node, "Slice timeout");
  } else if (b->valueTimeout > 0 && pending == 0 && now - last > b->valueTimeout) {
    BitPeer_Log(peer, "No actual transfer activity (client) in %d/%d secs", connectedFor, int(now - last));
    CloseFailed(node, "Value timeout");
  }
}

// When piece data last moved either way on a Good connection (its start when none did).
double LastData(BitNode* node) {
  double last = BitPeer_GetStartTime(node->peer), received = 0, sent = 0;
  if (BitPeer_GetLastBlockReceived(node->peer, &received) && received > last) last = received;
  if (BitPeer_GetLastBlockSent(node->peer, &sent) && sent > last) last = sent;
  return last;
}

// A full swarm makes room for a new peer: the Good connection that moved no data for the longest
// goes, when that is at least the replace time. 1 when one went.
int ReplaceLeastUseful(BitBase* b, double now) {
  BitNode* least = nullptr;
  for (BitNode* node = b->nodes; node; node = node->next)
    if (Good(node) && (!least || LastData(node) < LastData(least))) least = node;
  if (!least || now - LastData(least) < BITBASE_REPLACE_IDLE) return 0;
  BitPeer_Log(least->peer, "No data either way in %d secs - replaced by a new peer", int(now - LastData(least)));
  BitPeer_Close(least->peer, "Replaced", 0);
  Settle(b, least);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// The turn

bool Connecting(const BitNode* node) { return !node->incoming && PhaseOf(node) == BITPEER_CONTACT; }

// While paused every live connection is closed. DriveConnections settles it on a later pass. The
// phase is read before the turn so a change can be noticed.
void Step(BitBase* b, TransportSet* const* sets, BitNode* node, int active, double now, double* due) {
  if (!active) {
    BitPeer_Close(node->peer, "Paused", 0);
    return;
  }
  ApplyCaps(b, node);
  if (PhaseOf(node) == BITPEER_GOOD) {
    CheckActivity(b, node, now);
    if (Closed(node)) return;
  }
  int ready = (TransportSet_IsSet(sets[1], node->transport) ? BITPEER_WRITABLE : 0) |
              (TransportSet_IsSet(sets[2], node->transport) ? BITPEER_BROKEN : 0);
  int handshakeFailed = 0, phase = PhaseOf(node);
  // Only an outgoing connection whose turn failed falls back: first to the next connection type
  // after a failed handshake, else to UDT when a TCP connect broke.
  if (!BitPeer_Turn(node->peer, ready, &handshakeFailed) && !node->incoming) {
    if (handshakeFailed)
      Fallback(b, node);
    else if (phase == BITPEER_CONTACT && (ready & BITPEER_BROKEN))
      TransportFallback(b, node);
  }
  // A new phase may act on bytes that arrived with the last one: it gets a turn at once.
  if (PhaseOf(node) != phase) Time_NoteDue(due, now);
  // The connection adds its own next due time.
  BitPeer_NoteDue(node->peer, due);
}

// Every connection in batches that fit one set, per transport type: closed ones are settled, the
// others polled without waiting and stepped.
void DriveConnections(BitBase* b, int type, int active, double now, double* due) {
  TransportSet* const* sets = b->sets[type - 1];
  int capacity = 0;
  TransportSet_Capacity(sets[0], &capacity);
  BitNode* batch[SOCKET_SET_CAPACITY];
  int batchSize = capacity - 1 < SOCKET_SET_CAPACITY ? capacity - 1 : SOCKET_SET_CAPACITY;
  BitNode* node = b->nodes;
  while (node) {
    int count = 0;
    for (int i = 0; i < 3; i++) TransportSet_Clear(sets[i]);
    for (; node && count < batchSize; node = node->next) {
      if (node->removed || Transport_GetType(node->transport) != type) continue;
      if (Closed(node)) {
        Settle(b, node);
        continue;
      }
      TransportSet_Add(sets[0], node->transport);
      if (Connecting(node)) {
        TransportSet_Add(sets[1], node->transport);
        TransportSet_Add(sets[2], node->transport);
      }
      batch[count++] = node;
    }
    // An empty batch means the list is exhausted, so this ends the loop.
    if (count == 0) continue;
    int ready = 0;
    Transport_Wait(sets[0], sets[1], sets[2], nullptr, 0, &ready);
    for (int i = 0; i < count; i++) Step(b, sets, batch[i], active, now, due);
  }
}

// Covers connections still open; settled ones are already in the closed totals. Current and
// average rates are summed, while the maximum is the largest of any single connection.
void UpdateRates(BitBase* b) {
  double in[3] = {}, out[3] = {};
  int64_t read = 0, sent = 0, confirmed = 0, corrupt = 0;
  for (BitNode* node = b->nodes; node; node = node->next) {
    if (node->removed || Closed(node)) continue;
    double r[3] = {}, w[3] = {};
    BitPeer_GetPieceRates(node->peer, &r[kCurrent], &r[kAverage], &r[kMaximum], 0);
    BitPeer_GetPieceRates(node->peer, &w[kCurrent], &w[kAverage], &w[kMaximum], 1);
    in[kCurrent] += r[kCurrent];
    out[kCurrent] += w[kCurrent];
    in[kAverage] += r[kAverage];
    out[kAverage] += w[kAverage];
    if (r[kMaximum] > in[kMaximum]) in[kMaximum] = r[kMaximum];
    if (w[kMaximum] > out[kMaximum]) out[kMaximum] = w[kMaximum];
    uint64_t nodeRead = 0, nodeSent = 0;
    Transport_GetTotals(node->transport, &nodeRead, &nodeSent);
    read += int64_t(nodeRead);
    sent += int64_t(nodeSent);
    int64_t good = 0, bad = 0, discarded = 0;
    BitPeer_GetCounts(node->peer, &good, &bad, &discarded);
    confirmed += good;
    corrupt += bad;
  }
  Lock(b);
  for (int i = kCurrent; i <= kAverage; i++) {
    b->inRates[i] = in[i];
    b->outRates[i] = out[i];
  }
  if (in[kMaximum] > b->inRates[kMaximum]) b->inRates[kMaximum] = in[kMaximum];
  if (out[kMaximum] > b->outRates[kMaximum]) b->outRates[kMaximum] = out[kMaximum];
  b->liveRead = read;
  b->liveSent = sent;
  b->liveConfirmed = confirmed;
  b->liveCorrupt = corrupt;
  // Discarded bytes are derived as everything read minus confirmed and corrupt bytes, protocol
  // bytes included.
  b->liveDiscarded = read - confirmed - corrupt;
  Unlock(b);
}

void CloseAll(BitBase* b, const char* reason) {
  for (BitNode* node = b->nodes; node; node = node->next)
    if (!node->removed) BitPeer_Close(node->peer, reason, 0);
}

// ---------------------------------------------------------------------------------------------
// Status

char StateCharacter(const BitNode* node) {
  // A Good incoming connection shows g, an outgoing one G.
  switch (PhaseOf(node)) {
    case BITPEER_INACTIVE: return 'I';
    case BITPEER_CONTACT: return 'C';
    case BITPEER_HANDOFF: return 'H';
    case BITPEER_SELECT: return 'S';
    case BITPEER_NEGOTIATE: return 'N';
    case BITPEER_GOOD: return node->incoming ? 'g' : 'G';
    case BITPEER_FAILURE: return 'F';
    case BITPEER_CLOSE: return 'D';
    default: return 'U';
  }
}

// The flow of a Good connection: the peer's share of pieces, its interest and ours, uploads.
void FlowCharacters(BitBase* b, BitNode* node, char out[6]) {
  Bitfield* pieces = BitPeer_GetPeerPieces(node->peer);
  int32_t size = Content_GetPieceCount(b->content);
  int peerChoking = 1, peerInterested = 0, weChoking = 1, weInterested = 0;
  BitPeer_GetFlow(node->peer, &peerChoking, &peerInterested, &weChoking, &weInterested);
  out[0] = size > 0 && Bitfield_IsFull(pieces) ? 'X' : char('0' + (size > 0 ? 10 * Bitfield_Count(pieces) / size : 0) % 10);
  out[1] = !peerInterested ? '-' : weChoking ? 'r' : 'R';
  out[2] = !weInterested ? '-' : peerChoking ? 'l' : 'L';
  out[3] = BitPeer_UploadQueueSize(node->peer) > 0 && out[1] == 'R' ? 'U' : '-';
  out[4] = SliceQueue_SentCount(BitPeer_GetRequests(node->peer)) > 0 && out[2] == 'L' ? 'D' : '-';
  out[5] = 0;
}

// Pieces we have or a Good peer has.
int32_t SwarmPieces(BitBase* b) {
  Bitfield* have = Content_GetHave(b->content);
  Bitfield_Copy(b->scratch, have);
  for (BitNode* node = b->nodes; node && !Bitfield_IsFull(b->scratch); node = node->next)
    if (!node->removed && PhaseOf(node) == BITPEER_GOOD) Bitfield_Combine(b->scratch, BitPeer_GetPeerPieces(node->peer));
  return Bitfield_Count(b->scratch);
}

}  // namespace

// Sets the defaults. The verifier is created later by SetParent, since it needs the content. The
// slot array is sized by the slot count here and freed with the same size.
int BitBase_Create(BitBase** bitBase) {
  CHECK_POINTER(bitBase);
  auto* b = static_cast<BitBase*>(MEMORY_ALLOC(sizeof(BitBase)));
  b->classHandle = BitBase_Class;
  b->verbose = 1;
  b->contactEnabled = 1;
  b->closeSeeds = 1;
  b->peerLimit = BITBASE_PEER_LIMIT;
  b->contactInterval = BITBASE_CONTACT_INTERVAL;
  b->handshakeTimeout = BITBASE_HANDSHAKE_TIMEOUT;
  b->pureSource = 1;
  b->immediateUnchoke = 1;
  b->handOffOnChoke = 1;  // a choked request stays stuck no longer: other peers may fetch its piece
  b->haveQueueSize = BITBASE_HAVE_QUEUE_SIZE;
  b->haveDelay = BITBASE_HAVE_DELAY;
  b->order = PICKER_SCARCITY;
  b->slots = BITBASE_UNCHOKE_SLOTS;
  b->slot = static_cast<BitNode**>(MEMORY_ALLOC(sizeof(BitNode*) * size_t(b->slots)));
  b->unchokeInterval = BITBASE_UNCHOKE_INTERVAL;
  b->keepAliveInterval = BITBASE_KEEPALIVE_INTERVAL;
  b->lastKeepAlive = Time_Seconds();
  b->sliceTimeout = BITBASE_SLICE_TIMEOUT;
  b->valueTimeout = BITBASE_VALUE_TIMEOUT;
  b->ledger = new Ledger;
  Mutex_Create(&b->lock);
  Text_Copy(b->logText, "Initialized", sizeof b->logText);
  for (int type : {TRANSPORT_NORMAL, TRANSPORT_UDT})
    for (TransportSet*& set : b->sets[type - 1]) {
      TransportSet_Create(&set);
      TransportSet_SetType(set, type);
    }
  Bitfield_Create(&b->scratch);
  *bitBase = b;
  return 1;
}

// Deactivates and closes every connection, then settles those not yet settled so the counters
// balance. Forced freeing drops the rest even while refs is nonzero, and only then are the
// verifier and sets torn down.
int BitBase_Destroy(BitBase** bitBase) {
  CHECK_POINTER(bitBase);
  if (!*bitBase) return 1;
  BitBase* b = *bitBase;
  CHECK_OBJECT(b, BitBase_Class);
  BitBase_SetActive(b, 0);
  CloseAll(b, "Close all");
  for (BitNode* node = b->nodes; node; node = node->next) {
    if (node->refs != 0) Debug_Print("BitBase member instance still in use (%d:%d)\n", node->removed, node->refs);
    if (!node->removed) Settle(b, node);
  }
  FreeRemoved(b, 1);
  Verifier_Destroy(&b->verifier);
  delete b->ledger;
  MEMORY_FREE(b->slot, sizeof(BitNode*) * size_t(b->slots));
  for (auto& trio : b->sets)
    for (TransportSet*& set : trio) TransportSet_Destroy(&set);
  Bitfield_Destroy(&b->scratch);
  Mutex_Destroy(&b->lock);
  *bitBase = static_cast<BitBase*>(MEMORY_FREE(b, sizeof(BitBase)));
  return 1;
}

// Allowed once. It caches the base's parts and starts the verifier, whose notification wakes the
// manager so verdicts are collected without waiting for a time-out.
int BitBase_SetParent(BitBase* bitBase, Base* base) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  CHECK_POINTER(base);
  CHECK_ASSERT(!bitBase->base, "Parent handle already set\n");
  bitBase->base = base;
  bitBase->manager = Base_GetManager(base);
  bitBase->content = Base_GetContent(base);
  bitBase->addresses = Base_GetIPList(base);
  bitBase->picker = Base_GetPicker(base);
  Verifier_Create(&bitBase->verifier, bitBase->content);
  Verifier_SetNotify(bitBase->verifier, WakeManager, bitBase->manager);
  return 1;
}

// Only the change from inactive to active resets the closed totals, seed mode and the address
// states. The manager is woken outside the lock so the change takes effect on the next turn.
int BitBase_SetActive(BitBase* bitBase, int active) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  BitBase* b = bitBase;
  Lock(b);
  if (active && !b->active) {
    b->closedRead = b->closedSent = b->closedConfirmed = b->closedCorrupt = b->closedDiscarded = 0;
    b->seedMode = 0;
    if (b->addresses) IPList_ResetStates(b->addresses);
  }
  b->active = active ? 1 : 0;
  Unlock(b);
  if (b->manager) Manager_Wake(b->manager);
  return 1;
}

int BitBase_IsActive(BitBase* bitBase) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  Lock(bitBase);
  int active = bitBase->active;
  Unlock(bitBase);
  return active;
}

// Verdicts are collected even while inactive. Contacting, chokes and keep-alives run only while
// active. Both transport types are driven either way, which closes everything while paused. Each
// step notes its next due time in due, and removed nodes are freed last.
int BitBase_Turn(BitBase* bitBase, double* due) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  CHECK_POINTER(due);
  BitBase* b = bitBase;
  if (!b->base) return 1;
  int active = BitBase_IsActive(b);
  double now = Time_Seconds();
  CollectVerdicts(b, now, due);
  if (active) {
    SwitchToSeedMode(b);
    active = BitBase_IsActive(b);
  }
  if (active) {
    ContactNewPeer(b, now);
    EvaluateChokes(b, now, due);
    CheckKeepAlives(b, now, due);
  }
  for (int type : {TRANSPORT_NORMAL, TRANSPORT_UDT}) DriveConnections(b, type, active, now, due);
  if (active) NoteNextContact(b, now, due);
  UpdateRates(b);
  FreeRemoved(b, 0);
  return 1;
}

int BitBase_InheritPeer(BitBase* bitBase, const char* peerIdText, BitPeer* peer, Transport* transport) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  CHECK_POINTER(peerIdText);
  CHECK_POINTER(peer);
  CHECK_POINTER(transport);
  BitBase* b = bitBase;
  CHECK_ASSERT(b->base, "BitBase without its base\n");
  // A full swarm first tries to make room by replacing its least useful connection.
  if (b->peerLimit > 0 && b->connected >= b->peerLimit && !ReplaceLeastUseful(b, Time_Seconds())) {
    BitBase_Log(b, "Too many connected peers (%d >= %d)", b->connected, b->peerLimit);
    return 0;
  }
  IpAddress a{};
  int port = 0;
  Transport_GetRemoteAddress(transport, &a, &port);
  if (BitNode* same = FindSame(b, a, port, nullptr)) {
    int phase = PhaseOf(same);
    // A connection in SELECT through GOOD wins, and the newcomer is refused. Any other existing
    // connection to the endpoint is closed and settled, and the newcomer takes its place.
    const char* action = phase >= BITPEER_SELECT && phase <= BITPEER_GOOD ? "Already connected" : "Overriding existing connection";
    BitBase_Log(b, "%s [%d.%d.%d.%d:%d] [%d:%s]", action, same->address.octet[0], same->address.octet[1],
                same->address.octet[2], same->address.octet[3], same->port, phase, BitPeer_PhaseName(phase));
    if (phase >= BITPEER_SELECT && phase <= BITPEER_GOOD) return 0;
    BitPeer_Close(same->peer, "Connect override", 1);
    Settle(b, same);
  }
  IPEntry* entry = nullptr;
  // An unknown address is added, with the incoming source.
  if (!IPList_Find(b->addresses, a, port, IPLIST_KIND_PEER, &entry)) {
    if (!IPList_Add(b->addresses, a, port, IPLIST_KIND_PEER, &entry)) return 0;
    IPList_SetSource(b->addresses, entry, IPLIST_SOURCE_INCOMING);
  }
  int state = IPList_GetState(b->addresses, entry);
  if (state == IPLIST_FILTERED || state == IPLIST_BLOCKED) {
    BitBase_Log(b, "This peer has been blocked or filtered");
    return 0;
  }
  IPList_SetState(b->addresses, entry, IPLIST_CONTACTING);
  Configure(b, peer);
  BitPeer_SetAddressEntry(peer, entry);
  // Enters at HANDOFF rather than CONTACT, because the connection already exists.
  BitPeer_SetPhase(peer, BITPEER_HANDOFF);
  AddNode(b, peer, transport, a, port, 1);
  return 1;
}

// Queues a have without going through the verifier, then rechecks our interest on every Good
// connection.
int BitBase_AnnouncePiece(BitBase* bitBase, int32_t piece) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  bitBase->ledger->haves.push_back(HaveEntry{piece, Time_Seconds()});
  UpdateInterests(bitBase);
  return 1;
}

// Write readiness is watched while a connect is pending or the connection has something to send.
int BitBase_Watch(BitBase* bitBase, SocketWatch* watch) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  for (BitNode* node = bitBase->nodes; node; node = node->next)
    if (!node->removed && !Closed(node))
      Transport_Watch(node->transport, watch, Connecting(node) || BitPeer_WantsToWrite(node->peer));
  return 1;
}

int BitBase_CountContacting(BitBase* bitBase) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  int count = 0;
  Lock(bitBase);
  for (BitNode* node = bitBase->nodes; node; node = node->next) count += !node->removed && Connecting(node);
  Unlock(bitBase);
  return count;
}

int BitBase_CountUdt(BitBase* bitBase) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  int count = 0;
  Lock(bitBase);
  for (BitNode* node = bitBase->nodes; node; node = node->next)
    count += !node->removed && PhaseOf(node) == BITPEER_GOOD && Transport_GetType(node->transport) == TRANSPORT_UDT;
  Unlock(bitBase);
  return count;
}

int BitBase_GetConnectionCounts(BitBase* bitBase, int64_t* incoming, int64_t* outgoing) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  CHECK_POINTER(incoming);
  CHECK_POINTER(outgoing);
  Lock(bitBase);
  *incoming = bitBase->incoming;
  *outgoing = bitBase->outgoing;
  Unlock(bitBase);
  return 1;
}

int BitBase_GetSessionConnections(BitBase* bitBase, int64_t* incoming, int64_t* outgoing) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  CHECK_POINTER(incoming);
  CHECK_POINTER(outgoing);
  Lock(bitBase);
  *incoming = bitBase->sessionIncoming;
  *outgoing = bitBase->sessionOutgoing;
  Unlock(bitBase);
  return 1;
}

// The live part is refreshed once per turn by UpdateRates.
int BitBase_GetTransferTotals(BitBase* bitBase, BitBaseTotals* totals) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  CHECK_POINTER(totals);
  BitBase* b = bitBase;
  Lock(b);
  totals->read = b->closedRead + b->liveRead;
  totals->sent = b->closedSent + b->liveSent;
  totals->confirmed = b->closedConfirmed + b->liveConfirmed;
  totals->corrupt = b->closedCorrupt + b->liveCorrupt;
  totals->discarded = b->closedDiscarded + b->liveDiscarded;
  Unlock(b);
  return 1;
}

namespace {

// The three values are read together under the lock that UpdateRates writes them under.
int GetRates(BitBase* b, const double* rates, double* current, double* average, double* maximum) {
  CHECK_POINTER(current);
  CHECK_POINTER(average);
  CHECK_POINTER(maximum);
  Lock(b);
  *current = rates[kCurrent];
  *average = rates[kAverage];
  *maximum = rates[kMaximum];
  Unlock(b);
  return 1;
}

}  // namespace

int BitBase_GetIncomingRates(BitBase* bitBase, double* current, double* average, double* maximum) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  return GetRates(bitBase, bitBase->inRates, current, average, maximum);
}

int BitBase_GetOutgoingRates(BitBase* bitBase, double* current, double* average, double* maximum) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  return GetRates(bitBase, bitBase->outRates, current, average, maximum);
}

// Prints the source name, pieces held over pieces in the swarm (or Complete), download and upload
// averages and current rates in units of 1024 bytes per second, then connected, complete peers and
// one part per connection. The tracker's status fills the line when no connection is shown and the
// tracker is idle.
int BitBase_PrintStatus(BitBase* bitBase) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  BitBase* b = bitBase;
  if (!b->base) return 0;
  char line[kStatusCharacters + 8] = "";
  int complete = 0, shown = 0;
  for (BitNode* node = b->nodes; node; node = node->next) {
    if (node->removed) continue;
    char part[8] = {StateCharacter(node), 0};
    if (PhaseOf(node) == BITPEER_GOOD) {
      FlowCharacters(b, node, part + 1);
      complete += part[1] == 'X';
    }
    if (Text_Length(line) + Text_Length(part) + 1 > kStatusCharacters) {
      Text_Append(line, "...", sizeof line);
      break;
    }
    if (shown++) Text_Append(line, " ", sizeof line);
    Text_Append(line, part, sizeof line);
  }
  if (!shown && !Tracker_IsActive(Base_GetTracker(b->base))) Tracker_GetStatus(Base_GetTracker(b->base), line, sizeof line);
  Bitfield* have = Content_GetHave(b->content);
  char pieces[24];
  if (Bitfield_Size(have) > 0 && Bitfield_IsFull(have))
    Text_Copy(pieces, "   Complete", sizeof pieces);
  else
    Text_Format(pieces, sizeof pieces, "%5d/%5d", Bitfield_Count(have), SwarmPieces(b));
  char name[kShortName];
  Content_GetSourceName(b->content, name, sizeof name);
  double in[3], out[3];
  BitBase_GetIncomingRates(b, &in[0], &in[1], &in[2]);
  BitBase_GetOutgoingRates(b, &out[0], &out[1], &out[2]);
  return Debug_Print("%10s: %s = D:%4d/%4d U:%4d/%4d [%3d/%3d:%s]\n", name, pieces, int(in[kAverage] / 1024),
                     int(in[kCurrent] / 1024), int(out[kAverage] / 1024), int(out[kCurrent] / 1024), b->connected,
                     complete, line);
}

// The message is kept and counted even when verbose is 0, so GetLastLog always returns the latest
// message.
int BitBase_Log(BitBase* bitBase, const char* format, ...) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  CHECK_POINTER(format);
  va_list args;
  va_start(args, format);
  Text_FormatV(bitBase->logText, sizeof bitBase->logText, format, args);
  va_end(args);
  bitBase->logCount++;
  if (!bitBase->verbose) return 1;
  char name[kShortName] = "Unmapped";
  if (bitBase->content) Content_GetSourceName(bitBase->content, name, sizeof name);
  return Debug_Print("%10s: %s\n", name, bitBase->logText);
}

int BitBase_GetLastLog(BitBase* bitBase, char* text, int size) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  return Text_Copy(text, bitBase->logText, size);
}

// 0 or less turns the limit off.
int BitBase_SetPeerLimit(BitBase* bitBase, int limit) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  bitBase->peerLimit = limit;
  return 1;
}

// 0 is accepted, so contacts are paced only by the ramp and manager limits.
int BitBase_SetContactInterval(BitBase* bitBase, double seconds) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  CHECK_ASSERT(seconds >= 0, "Invalid contact interval (%.3f)\n", seconds);
  bitBase->contactInterval = seconds;
  return 1;
}

// Only connections configured afterwards receive the new value.
int BitBase_SetHandshakeTimeout(BitBase* bitBase, double seconds) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  CHECK_ASSERT(seconds > 0, "Invalid handshake time-out (%.3f)\n", seconds);
  bitBase->handshakeTimeout = seconds;
  return 1;
}

int BitBase_GetCloseSeeds(BitBase* bitBase) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  return bitBase->closeSeeds;
}

// Visits removed nodes not at all, and others in any phase as long as they have requests queued.
void BitBase_ForEachRequestQueue(BitBase* bitBase, void (*visit)(void* arg, SliceQueue* queue), void* arg) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  CHECK_ASSERT(visit != nullptr, "No visitor\n");
  for (BitNode* node = bitBase->nodes; node; node = node->next) {
    SliceQueue* queue = BitPeer_GetRequests(node->peer);
    if (!node->removed && !SliceQueue_IsEmpty(queue)) visit(arg, queue);
  }
}

namespace {

// Adds 1 to the count of each piece the connection has; true when an addition passed the most.
bool AddPieces(Bitfield* pieces, uint8_t* counts, int32_t pieceCount, int most) {
  bool over = false;
  auto add = [&](int32_t i) { over |= ++counts[i] > most; };
  if (Bitfield_IsFull(pieces)) {
    for (int32_t i = 0; i < pieceCount; i++) add(i);
  } else {
    for (int32_t at = 0, index = 0; Bitfield_NextSet(pieces, at, &index); at = index + 1) add(index);
  }
  return over;
}

// Counts of 1 stay 1, so a piece somebody has never drops to 0. For example, 251 becomes 125, and
// 0 stays 0.
void Halve(uint8_t* counts, int32_t pieceCount) {
  for (int32_t i = 0; i < pieceCount; i++)
    if (counts[i] > 1) counts[i] = uint8_t(counts[i] / 2);
}

}  // namespace

// Counts are capped below the uint8 range: as soon as one passes 250 all are halved, keeping their
// relative order. With clear 0, counts add to what the caller passed. A size mismatch returns 0
// with counts partly updated.
int BitBase_CountAvailability(BitBase* bitBase, int clear, uint8_t* counts, int32_t pieceCount) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  CHECK_POINTER(counts);
  constexpr int kMost = 250;
  if (clear) std::fill(counts, counts + pieceCount, uint8_t(0));
  for (BitNode* node = bitBase->nodes; node; node = node->next) {
    if (node->removed) continue;
    Bitfield* pieces = BitPeer_GetPeerPieces(node->peer);
    if (Bitfield_Size(pieces) != pieceCount) {
      Debug_Print("Scarcity failed on bit comparision (%d != %d)\n", Bitfield_Size(pieces), pieceCount);
      return 0;
    }
    if (!Bitfield_IsEmpty(pieces) && AddPieces(pieces, counts, pieceCount, kMost)) Halve(counts, pieceCount);
  }
  return 1;
}

namespace {

// A connection whose requests the requester may take over: the requester is more than twice as
// fast, or the connection's last block is older than the stall limit. The slowest such wins.
BitNode* FindSlowerHolder(BitBase* b, BitPeer* requester, double now) {
  double own = BitPeer_GetReceiveInterval(requester);
  Bitfield* pieces = BitPeer_GetPeerPieces(requester);
  BitNode* best = nullptr;
  double bestScore = 0;
  for (BitNode* node = b->nodes; node; node = node->next) {
    if (node->peer == requester || !Good(node)) continue;
    int32_t head = 0;
    if (!SliceQueue_HeadPiece(BitPeer_GetRequests(node->peer), &head) || !Bitfield_Test(pieces, head)) continue;
    double interval = BitPeer_GetReceiveInterval(node->peer);
    double last = BitPeer_GetStartTime(node->peer);
    BitPeer_GetLastBlockReceived(node->peer, &last);
    bool stalled = now - last > BITBASE_STALLED;
    if (!stalled && !(own > 0 && own * 2 < interval)) continue;
    double score = stalled ? std::numeric_limits<double>::infinity() : interval;
    if (!best || score > bestScore) {
      best = node;
      bestScore = score;
    }
  }
  return best;
}

}  // namespace

// Copies all of the holder's requests into queue, with lastIndex set to the last one copied. The
// holder then cancels them all, and it is closed if that fails.
int BitBase_HandOff(BitBase* bitBase, BitPeer* requester, SliceQueue* queue, int32_t* lastIndex) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  CHECK_POINTER(queue);
  CHECK_POINTER(lastIndex);
  BitNode* holder = FindSlowerHolder(bitBase, requester, Time_Seconds());
  if (!holder) return 0;
  SliceQueue* from = BitPeer_GetRequests(holder->peer);
  BitBase_Log(bitBase, "Instructing peer [%.8X] to cancel", Identity(holder->transport));
  Slice* slice = nullptr;
  for (SliceQueue_First(from, &slice); slice; SliceQueue_Next(from, &slice)) {
    int32_t index = 0, begin = 0, length = 0;
    SliceQueue_Get(from, slice, &index, &begin, &length);
    SliceQueue_Add(queue, index, begin, length);
    *lastIndex = index;
  }
  if (!BitPeer_CancelAll(holder->peer)) BitPeer_Close(holder->peer, "Piece handoff", 1);
  return 1;
}

// Takes slices from the first other Good connection holding a request for a piece in pieces that
// queue lacks. Only the first such piece is copied, and slices already in queue are skipped. The
// duplicates are cancelled by SwarmBlockArrived once a block arrives.
int BitBase_EndGame(BitBase* bitBase, BitPeer* requester, Bitfield* pieces, SliceQueue* queue, int32_t* lastIndex) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  CHECK_POINTER(pieces);
  CHECK_POINTER(queue);
  CHECK_POINTER(lastIndex);
  for (BitNode* node = bitBase->nodes; node; node = node->next) {
    if (node->peer == requester || !Good(node)) continue;
    SliceQueue* from = BitPeer_GetRequests(node->peer);
    int32_t piece = -1;
    Slice* slice = nullptr;
    for (SliceQueue_First(from, &slice); slice; SliceQueue_Next(from, &slice)) {
      int32_t index = 0, begin = 0, length = 0;
      SliceQueue_Get(from, slice, &index, &begin, &length);
      if ((piece >= 0 && index != piece) || !Bitfield_Test(pieces, index)) continue;
      Slice* held = nullptr;
      if (!SliceQueue_Find(queue, index, begin, length, &held) && SliceQueue_Add(queue, index, begin, length)) piece = index;
    }
    if (piece >= 0) {
      *lastIndex = piece;
      return 1;
    }
  }
  return 0;
}

// Every Good connection cancels its requests for the piece; one that cannot is closed.
int BitBase_CancelPiece(BitBase* bitBase, int32_t index) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  for (BitNode* node = bitBase->nodes; node; node = node->next)
    if (Good(node) && !BitPeer_CancelPiece(node->peer, index)) BitPeer_Close(node->peer, "Piece cancel", 1);
  return 1;
}

int BitBase_SetPureSource(BitBase* bitBase, int on) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  bitBase->pureSource = on ? 1 : 0;
  return 1;
}

int BitBase_SetHaveSuppression(BitBase* bitBase, int on) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  bitBase->haveSuppression = on ? 1 : 0;
  return 1;
}

// Configure passes the value to each connection as it joins. Connections already in the list are
// not told, unlike with SetOrder.
int BitBase_SetHandOffOnChoke(BitBase* bitBase, int on) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  bitBase->handOffOnChoke = on ? 1 : 0;
  return 1;
}

int BitBase_SetOrder(BitBase* bitBase, int order) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  bitBase->order = order;
  BitBase_Log(bitBase, "BitBase chunk selection set to %s", PiecePicker_GetModeName(order));
  for (BitNode* node = bitBase->nodes; node; node = node->next) BitPeer_SetOrder(node->peer, order);
  return 1;
}

int BitBase_SetKeepAliveInterval(BitBase* bitBase, double seconds) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  CHECK_ASSERT(seconds > 0, "Invalid keep-alive interval (%.3f)\n", seconds);
  bitBase->keepAliveInterval = seconds;
  // A check on the next turn rebuilds the schedule with the new interval.
  bitBase->nextKeepAliveCheck = 0;
  return 1;
}

int BitBase_SetRateLimit(BitBase* bitBase, double download, double upload) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  // 0 or less means no limit. ApplyCaps carries the change to each connection on its next step.
  bitBase->downloadLimit = download > 0 ? download : 0;
  bitBase->uploadLimit = upload > 0 ? upload : 0;
  return 1;
}

int BitBase_SetDivideLimits(BitBase* bitBase, int on) {
  CHECK_OBJECT(bitBase, BitBase_Class);
  // Takes effect as ApplyCaps recomputes each connection's share on its next step.
  bitBase->divideLimits = on ? 1 : 0;
  return 1;
}
