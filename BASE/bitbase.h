// Swarm session: a torrent's BitTorrent connections. It contacts peers from the torrent's address
// list, takes over identified incoming connections from the manager, drives every connection's
// phases once per manager turn (a handshake phase that lasts too long fails), tries the next
// connection type after a failed handshake, and closes and removes connections. It runs on the
// manager thread; other threads only set its parameters and read its counts.
#pragma once
#include <cstdint>

struct Base;
struct BitBase;
struct Bitfield;
struct BitPeer;
struct SocketWatch;
struct Transport;

constexpr int BITBASE_PEER_LIMIT = 65536;
constexpr double BITBASE_CONTACT_INTERVAL = 5;     // seconds between contacts while peers are connected
constexpr int BITBASE_RAMP_PEERS = 10;            // below this many peers, contacts go at the ramp-up pace
constexpr double BITBASE_RAMP_INTERVAL = 0.1;     // seconds between contacts while ramping up
constexpr double BITBASE_HANDSHAKE_TIMEOUT = 20;   // seconds in one handshake phase
constexpr int BITBASE_LOG_SIZE = 320;
constexpr int BITBASE_HAVE_QUEUE_SIZE = 16;      // completed pieces collected before Haves go out
constexpr double BITBASE_HAVE_DELAY = 2;         // seconds a completed piece waits for its Have at most
constexpr int BITBASE_UNCHOKE_SLOTS = 5;         // the last one opportunistic
constexpr double BITBASE_UNCHOKE_INTERVAL = 30;  // seconds between choke evaluations
constexpr double BITBASE_KEEPALIVE_INTERVAL = 120;
constexpr double BITBASE_SLICE_TIMEOUT = 120;    // requests unanswered this long end a connection
constexpr double BITBASE_VALUE_TIMEOUT = 300;    // grace period, and the longest idle connection
constexpr double BITBASE_STALLED = 30;           // a connection without a block this long is stalled
constexpr double BITBASE_REPLACE_IDLE = 60;      // at the peer limit, a connection idle this long makes room

struct SliceQueue;

// Bytes read and sent, and bytes in pieces that verified, failed or were thrown away.
struct BitBaseTotals {
  int64_t read, sent, confirmed, corrupt, discarded;
};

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
int BitBase_Turn(BitBase* bitBase, double* due);  // *due: no later than the session's next deadline
// Takes an identified incoming connection and its transport (the manager's): 1 when taken, 0 when
// refused, the caller then closing it. At the peer limit the connection that moved no piece data
// either way for the longest (at least the replace time) is closed to make room.
int BitBase_InheritPeer(BitBase* bitBase, const char* peerIdText, BitPeer* peer, Transport* transport);
// A piece that verified outside the swarm (a web seed's): its Have goes out like those of the
// swarm's own pieces. On the manager thread.
int BitBase_AnnouncePiece(BitBase* bitBase, int32_t piece);
// Adds every connection's socket to the manager's wake-up (output too while a connect is under way
// or bytes wait to be sent).
int BitBase_Watch(BitBase* bitBase, SocketWatch* watch);

int BitBase_CountContacting(BitBase* bitBase);
// Current connections, and connections made since creation.
// Connections past the handshake that run over UDT.
int BitBase_CountUdt(BitBase* bitBase);
int BitBase_GetConnectionCounts(BitBase* bitBase, int64_t* incoming, int64_t* outgoing);
int BitBase_GetSessionConnections(BitBase* bitBase, int64_t* incoming, int64_t* outgoing);
// Closed connections of the session and the live ones.
int BitBase_GetTransferTotals(BitBase* bitBase, BitBaseTotals* totals);
// Piece data of the live connections in bytes per second (the other messages do not count).
int BitBase_GetIncomingRates(BitBase* bitBase, double* current, double* average, double* maximum);
int BitBase_GetOutgoingRates(BitBase* bitBase, double* current, double* average, double* maximum);
// The status line: one character per connection by its phase, with the flow of Good ones.
int BitBase_PrintStatus(BitBase* bitBase);
int BitBase_Log(BitBase* bitBase, const char* format, ...);
int BitBase_GetLastLog(BitBase* bitBase, char* text, int size);

// For the piece picker: the request queues that are not empty; per piece the count of connections
// that have it (at most 250, halved when one would pass); the hand-off of a slower or stalled
// connection's requests to the requester (cancelled there); the cancel of one piece everywhere.
void BitBase_ForEachRequestQueue(BitBase* bitBase, void (*visit)(void* arg, SliceQueue* queue), void* arg);
int BitBase_CountAvailability(BitBase* bitBase, int clear, uint8_t* counts, int32_t pieceCount);
int BitBase_HandOff(BitBase* bitBase, BitPeer* requester, SliceQueue* queue, int32_t* lastIndex);
int BitBase_CancelPiece(BitBase* bitBase, int32_t index);
// End game: the requests another Good connection has out for one piece that the requester has
// (pieces) and has not asked for are added to queue; 1 with *lastIndex that piece, 0 when none.
int BitBase_EndGame(BitBase* bitBase, BitPeer* requester, Bitfield* pieces, SliceQueue* queue, int32_t* lastIndex);

int BitBase_SetPeerLimit(BitBase* bitBase, int limit);  // 0 or less: no limit
int BitBase_SetPureSource(BitBase* bitBase, int on);    // 0: stop the base once complete
int BitBase_SetHaveSuppression(BitBase* bitBase, int on);
int BitBase_SetHandOffOnChoke(BitBase* bitBase, int on);
int BitBase_SetOrder(BitBase* bitBase, int order);
int BitBase_SetKeepAliveInterval(BitBase* bitBase, double seconds);
// Bytes per second for the whole session (0: none), applied to every connection at its next turn;
// divided among the connections when so set.
int BitBase_SetRateLimit(BitBase* bitBase, double download, double upload);
int BitBase_SetDivideLimits(BitBase* bitBase, int on);
int BitBase_SetContactInterval(BitBase* bitBase, double seconds);
int BitBase_SetHandshakeTimeout(BitBase* bitBase, double seconds);
int BitBase_GetCloseSeeds(BitBase* bitBase);
