#include "tools/peer_command.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "BASE/bitfield.h"
#include "BASE/bitpeer.h"
#include "BASE/bitpeerid.h"
#include "BASE/content.h"
#include "BASE/trnsport.h"
#include "corelib/debug.h"
#include "corelib/random.h"
#include "corelib/socket.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "tools/peer_endpoint.h"
#include "tools/terminal_text.h"

namespace {

constexpr double kListenSeconds = 1;  // for messages after the handshake
constexpr int kWaitMs = 10;
// The key exchange first, as the engine contacts peers.
constexpr int kConnectTypes = BITPEER_ALL_TYPES;

// The engine around the one connection: what the manager and the swarm would give it.
struct Engine {
  uint8_t peerId[PEERID_SIZE];
  Random* random;
  int handshakes;
};

Engine* Of(void* context) { return static_cast<Engine*>(context); }
void AddHandshake(void* context) { Of(context)->handshakes++; }
void RemoveHandshake(void* context) { Of(context)->handshakes--; }
void GetPeerId(void* context, uint8_t peerId[BITPEER_PEER_ID_SIZE]) {
  std::memcpy(peerId, Of(context)->peerId, PEERID_SIZE);
}
int On(void*) { return 1; }
int Off(void*) { return 0; }
int NoIncoming(void*) { return 0; }
Random* GetRandom(void* context) { return Of(context)->random; }
void LogConnection(void*, const char* line) { Debug_Print("%s\n", line); }
int NoTwin(void*, BitPeer*) { return 0; }

struct Sets {
  TransportSet* read = nullptr;
  TransportSet* write = nullptr;
  TransportSet* error = nullptr;
  Sets() {
    for (TransportSet** set : {&read, &write, &error}) {
      TransportSet_Create(set);
      TransportSet_SetType(*set, TRANSPORT_NORMAL);
    }
  }
  ~Sets() {
    for (TransportSet** set : {&read, &write, &error}) TransportSet_Destroy(set);
  }
  // What the transport shows now, waiting a little: connect outcomes while in Contact, else input.
  int Poll(Transport* transport, bool contact) {
    for (TransportSet* set : {read, write, error}) TransportSet_Clear(set);
    TransportSet_Add(read, transport);
    if (contact) {
      TransportSet_Add(write, transport);
      TransportSet_Add(error, transport);
    }
    int count = 0;
    Transport_Wait(read, write, error, nullptr, kWaitMs, &count);
    return (TransportSet_IsSet(write, transport) ? BITPEER_WRITABLE : 0) |
           (TransportSet_IsSet(error, transport) ? BITPEER_BROKEN : 0);
  }
};

enum class Outcome { Learnt, HandshakeFailed, Failed };

// One attempt with one connection type, up to a second after the handshake.
Outcome Attempt(BitPeer* peer, Transport* transport, const HostRecord& host, int type) {
  BitPeer_SetConnectionType(peer, type);
  BitPeer_SetPhase(peer, BITPEER_CONTACT);
  if (!Transport_Open(transport, SOCKET_KIND_TCP) || !Transport_SetBlocking(transport, 0) ||
      !Transport_Connect(transport, host.address, host.port)) {
    BitPeer_Log(peer, "Unable to connect [%s]", Transport_GetErrorText(transport));
    BitPeer_Close(peer, "Connect failed", 1);
    return Outcome::HandshakeFailed;
  }
  Sets sets;
  double goodSince = 0;
  bool good = false;
  for (;;) {
    int ready = sets.Poll(transport, BitPeer_GetPhase(peer) == BITPEER_CONTACT);
    int handshakeFailed = 0;
    if (!BitPeer_Turn(peer, ready, &handshakeFailed)) {
      if (good) return BitPeer_ClosedByPeer(peer) ? Outcome::Learnt : Outcome::Failed;
      return handshakeFailed ? Outcome::HandshakeFailed : Outcome::Failed;
    }
    if (!good && BitPeer_GetPhase(peer) == BITPEER_GOOD) {
      good = true;
      goodSince = Time_Seconds();
    }
    if (good && Time_Seconds() - goodSince >= kListenSeconds) {
      BitPeer_Close(peer, "Peer pieces learnt", 0);
      return Outcome::Learnt;
    }
  }
}

void PrintPeer(BitPeer* peer, Content* content) {
  uint8_t peerId[BITPEER_PEER_ID_SIZE];
  BitPeer_GetPeerId(peer, peerId, sizeof peerId);
  TerminalText_PrintBytes(stdout, "peer_id: ", peerId, sizeof peerId);
  std::printf("peer_pieces: %d/%d\n", Bitfield_Count(BitPeer_GetPeerPieces(peer)), Content_GetPieceCount(content));
  std::printf("peer_fast: %d\n", BitPeer_GetFast(peer));
}

// Tries each connection type in turn; the failures of every type make the one reason.
int Contact(Engine* engine, Content* content, const HostRecord& host, const char* endpoint) {
  BitPeerManager manager{engine, AddHandshake, RemoveHandshake, GetPeerId, On, NoIncoming, On, GetRandom,
                         LogConnection};
  BitPeerSwarm swarm{engine, content, nullptr, On, Off, NoTwin};
  BitPeer* peer = nullptr;
  Transport* transport = nullptr;
  BitPeer_Create(&peer);
  BitPeer_SetVerbose(peer, 1);
  BitPeer_SetManager(peer, &manager);
  BitPeer_SetParent(peer, &swarm);
  Transport_Create(&transport);
  Transport_SetType(transport, TRANSPORT_NORMAL);
  BitPeer_SetTransport(peer, transport);
  char reasons[4 * BITPEER_LOG_SIZE] = "";
  Outcome outcome = Outcome::HandshakeFailed;
  for (int type = BitPeer_NextConnectType(0, kConnectTypes, 0); type && outcome == Outcome::HandshakeFailed;
       type = BitPeer_NextConnectType(type, kConnectTypes, 0)) {
    outcome = Attempt(peer, transport, host, type);
    if (outcome == Outcome::Learnt) break;
    char name[32], failure[BITPEER_LOG_SIZE], line[BITPEER_LOG_SIZE + 40];
    BitPeer_TypeText(type, name, sizeof name);
    BitPeer_GetFailure(peer, failure, sizeof failure);
    Text_Format(line, sizeof line, "%s%s: %s", reasons[0] ? "; " : "", name, failure);
    Text_Append(reasons, line, sizeof reasons);
  }
  if (outcome == Outcome::Learnt) PrintPeer(peer, content);
  BitPeer_Destroy(&peer);
  Transport_Destroy(&transport);
  if (outcome == Outcome::Learnt) return 0;
  Debug_PrintError("%s %s: %s\n", outcome == Outcome::Failed ? "connection failed with" : "no handshake with",
                   endpoint, reasons);
  return 1;
}

}  // namespace

int PeerCommand_Run(Content* content, const char* endpoint) {
  Engine engine{};
  uint32_t uniqueId = 0;
  if (!Random_SecureBytes(&uniqueId, sizeof uniqueId) ||
      !BitPeerId_Build(PEERID_DEFAULT_PREFIX, uniqueId, engine.peerId))
    return 1;
  Transport_Init();
  HostRecord host{};
  int result = 1;
  if (!PeerEndpoint_Resolve(endpoint, &host)) {
    Debug_PrintError("not a peer address (HOST:PORT): %s\n", endpoint);
  } else {
    Random_Create(&engine.random);
    result = Contact(&engine, content, host, endpoint);
    Random_Destroy(&engine.random);
  }
  Transport_Term();
  return result;
}
