// Swarm session: a torrent's BitTorrent connections. It contacts peers from the torrent's address
// list, takes over identified incoming connections from the manager, drives every connection's
// phases once per manager turn (a handshake phase that lasts too long fails), tries the next
// connection type after a failed handshake, and closes and removes connections. It runs on the
// manager thread; other threads only set its parameters and read its counts.
#pragma once
#include <cstdint>

struct Base;
struct BitBase;
struct BitPeer;
struct SocketWatch;
struct Transport;

constexpr int BITBASE_PEER_LIMIT = 65536;
constexpr double BITBASE_CONTACT_INTERVAL = 5;     // seconds between contacts while peers are connected
constexpr double BITBASE_HANDSHAKE_TIMEOUT = 20;   // seconds in one handshake phase
constexpr int BITBASE_LOG_SIZE = 320;

int BitBase_Create(BitBase** bitBase);
// Closes and frees every connection.
int BitBase_Destroy(BitBase** bitBase);
// Once only (fatal otherwise): takes the manager, content and address list from the base.
int BitBase_SetParent(BitBase* bitBase, Base* base);
// Start: session totals to 0 and every address idle again. Stop: the next turn closes every
// connection ("Paused").
int BitBase_SetActive(BitBase* bitBase, int active);
int BitBase_IsActive(BitBase* bitBase);
// One turn: contact a new peer, then every connection's phase step; closed ones are removed.
int BitBase_Turn(BitBase* bitBase);
// Takes an identified incoming connection and its transport (the manager's): 1 when taken, 0 when
// refused, the caller then closing it.
int BitBase_InheritPeer(BitBase* bitBase, const char* peerIdText, BitPeer* peer, Transport* transport);
// Adds every connection's socket to the manager's wake-up (output too while a connect is under way
// or bytes wait to be sent).
int BitBase_Watch(BitBase* bitBase, SocketWatch* watch);

int BitBase_CountContacting(BitBase* bitBase);
// Current connections, and connections made since creation.
int BitBase_GetConnectionCounts(BitBase* bitBase, int64_t* incoming, int64_t* outgoing);
int BitBase_GetSessionConnections(BitBase* bitBase, int64_t* incoming, int64_t* outgoing);
// Bytes read and sent by closed connections of the session and by the live ones.
int BitBase_GetTransferTotals(BitBase* bitBase, int64_t* read, int64_t* sent);
int BitBase_GetIncomingRates(BitBase* bitBase, double* current, double* average, double* maximum);
int BitBase_GetOutgoingRates(BitBase* bitBase, double* current, double* average, double* maximum);
// The status line: one character per connection by its phase, with the flow of Good ones.
int BitBase_PrintStatus(BitBase* bitBase);
int BitBase_Log(BitBase* bitBase, const char* format, ...);
int BitBase_GetLastLog(BitBase* bitBase, char* text, int size);

int BitBase_SetPeerLimit(BitBase* bitBase, int limit);  // 0 or less: no limit
int BitBase_SetContactInterval(BitBase* bitBase, double seconds);
int BitBase_SetHandshakeTimeout(BitBase* bitBase, double seconds);
int BitBase_GetCloseSeeds(BitBase* bitBase);
