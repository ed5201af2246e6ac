// One connection to another BitTorrent peer, incoming or outgoing: its phases from first contact
// through the standard or the obfuscated (Munge) handshake, optionally after a key exchange that
// enciphers the connection (PE) or only its handshake (PlainText), to the message exchange, the bitfield
// exchange with the Fast extension's allowed-fast set, the reading of the peer's messages, and
// the close with its statistics. The engine manager and the torrent's swarm are reached through
// two small records of callbacks, so that a connection runs without either.
// Every operation runs on the thread that drives the connection.
#pragma once
#include <cstdint>

#include "corelib/socket.h"

constexpr int BITPEER_INACTIVE = 0;
constexpr int BITPEER_CONTACT = 1;
constexpr int BITPEER_IDENTIFY = 2;
constexpr int BITPEER_HANDOFF = 3;
constexpr int BITPEER_SELECT = 4;
constexpr int BITPEER_KEYEXCHANGE = 5;
constexpr int BITPEER_NEGOTIATE = 6;
constexpr int BITPEER_GOOD = 7;
constexpr int BITPEER_FAILURE = 10;
constexpr int BITPEER_CLOSE = 11;

// Connection types (bits of a mask).
constexpr int BITPEER_NORMAL = 1;     // standard handshake
constexpr int BITPEER_MUNGE = 2;      // obfuscated handshake
constexpr int BITPEER_PLAINTEXT = 4;  // key exchange, then plaintext
constexpr int BITPEER_PE = 8;         // key exchange, then RC4
constexpr int BITPEER_ALL_TYPES = 15;

constexpr int BITPEER_HANDSHAKE_SIZE = 68;
constexpr int BITPEER_MUNGE_SIZE = 48;
constexpr int BITPEER_PEER_ID_SIZE = 20;
constexpr double BITPEER_HANDSHAKE_TIMEOUT = 20;  // seconds in one handshake phase
constexpr int BITPEER_FAST_SET_SIZE = 16;         // allowed-fast pieces we grant (BEP 6 k)
constexpr int BITPEER_LIST_SIZE = 15;             // suggested and allowed-fast pieces kept from the peer
constexpr int BITPEER_MAX_ERRORS = 64;
constexpr double BITPEER_ERROR_DECAY = 60;  // seconds between halvings of the error count
constexpr double BITPEER_KEEPALIVE_GAP = 5;  // a keep-alive sooner after the last is an error
// The peer's requests held at once; one more is rejected with Fast, else ends the connection.
constexpr int BITPEER_UPLOAD_QUEUE_LIMIT = 2000;
constexpr int BITPEER_LOG_SIZE = 320;
constexpr int BITPEER_CLIENT_TEXT_SIZE = 64;  // printable prefix, blank, 40 hex digits

// Message stream encryption.
constexpr int BITPEER_KEY_SIZE = 96;      // public values and the shared secret, big-endian
constexpr int BITPEER_PRIVATE_SIZE = 20;  // the private key X
constexpr int BITPEER_VC_SIZE = 8;
constexpr int BITPEER_HASH_SIZE = 20;
constexpr int BITPEER_PAD_LIMIT = 512;  // longest PadC or PadD accepted
constexpr uint32_t BITPEER_CRYPTO_PLAIN = 0x01;
constexpr uint32_t BITPEER_CRYPTO_RC4 = 0x02;

constexpr int BITPEER_SEED_NORMAL = 0;
constexpr int BITPEER_SEED_SUPER = 1;
constexpr int BITPEER_SEED_STEALTH = 2;

struct BitPeer;
struct BufferIO;
struct Content;
struct IPEntry;
struct IPList;
struct Random;
struct Transport;
struct Bitfield;
struct PiecePicker;
struct SliceQueue;

// What a connection asks of the engine manager.
struct BitPeerManager {
  void* context;
  // The count of connections in a handshake phase.
  void (*addHandshake)(void* context);
  void (*removeHandshake)(void* context);
  void (*getPeerId)(void* context, uint8_t peerId[BITPEER_PEER_ID_SIZE]);
  int (*getFastExtension)(void* context);
  int (*getAcceptTypes)(void* context);  // connection types accepted from incoming peers
  int (*getMessageTrace)(void* context);
  Random* (*getRandom)(void* context);
  // One line for the connection activity log, written when a connection that moved bytes closes.
  void (*logConnection)(void* context, const char* line);
};

// What a connection asks of its torrent's swarm.
struct BitPeerSwarm {
  void* context;
  Content* content;
  IPList* addresses;  // may be null
  int (*useFast)(void* context);     // the tracker asked for the Fast extension
  int (*closeSeeds)(void* context);  // drop a peer once both sides are complete
  // Whether another live connection in Good reaches the same endpoint as this one.
  int (*hasGoodTwin)(void* context, BitPeer* peer);
  // The rest is for the transfer; a record without a picker only exchanges messages and requests
  // nothing (the callbacks below may then be null).
  PiecePicker* picker;
  // A block of the piece was written through this connection.
  void (*blockWritten)(void* context, BitPeer* peer, int32_t index);
  // No request of this connection is left for the piece: its hash is checked off this thread and
  // the swarm calls BitPeer_PieceChecked for every connection that wrote a block of it.
  void (*pieceReceived)(void* context, BitPeer* peer, int32_t index);
  // A write to the content failed: the torrent pauses; the peer is not to blame.
  void (*writeFailed)(void* context, int32_t index, int32_t begin);
  // Whether another connection in Good has the piece.
  int (*othersHave)(void* context, BitPeer* peer, int32_t index);
  // Whether a peer that became interested may be unchoked at once (a free upload slot).
  int (*mayUnchoke)(void* context, BitPeer* peer);
  int handOffOnChoke;  // give requests back to the picker when the peer chokes us
  // A block was written through this connection: others asked for it too drop it. May be null.
  void (*blockArrived)(void* context, BitPeer* peer, int32_t index, int32_t begin, int32_t length);
  // The traffic shaper's word on length bytes in a direction (a request to write: Incoming; a block
  // to send: Outgoing): 1 now; 0 refused, with *due the engine time they would be admitted. Null:
  // everything moves.
  int (*admit)(void* context, int direction, int32_t length, double* due);
};

int BitPeer_Create(BitPeer** peer);
// Lowers the handshake count when the connection is still counted and closes its transport
// (except UDT); the Transport object itself belongs to whoever made it.
int BitPeer_Destroy(BitPeer** peer);
// The manager record: before any phase is set. The swarm record: once only (fatal otherwise);
// sizes the piece fields to the torrent.
int BitPeer_SetManager(BitPeer* peer, const BitPeerManager* manager);
int BitPeer_SetParent(BitPeer* peer, const BitPeerSwarm* swarm);
int BitPeer_SetTransport(BitPeer* peer, Transport* transport);
Transport* BitPeer_GetTransport(BitPeer* peer);
int BitPeer_SetConnectionType(BitPeer* peer, int type);
int BitPeer_GetConnectionType(BitPeer* peer);
// The peer's entry in the torrent's address list: gets the peer id and, at the close, the state
// and the byte totals.
int BitPeer_SetAddressEntry(BitPeer* peer, IPEntry* entry);
int BitPeer_SetVerbose(BitPeer* peer, int verbose);
int BitPeer_SetSeedingMode(BitPeer* peer, int mode);
int BitPeer_SetHandshakeTimeout(BitPeer* peer, double seconds);

// Moves the connection to a phase, keeping the manager's handshake count: a connection leaving
// Contact or Handoff for Identify, Select or KeyExchange is counted until it reaches Contact,
// Good, Failure or Close. A move to Contact starts a fresh attempt.
int BitPeer_SetPhase(BitPeer* peer, int phase);
int BitPeer_GetPhase(BitPeer* peer);
const char* BitPeer_PhaseName(int phase);
// "Normal/PE", ... in the order Normal, PE, Munge, PlainText; "All" for every type.
int BitPeer_TypeText(int mask, char* text, int size);
// The type to try after type (0: the first) among the mask: PE, Normal, Munge, then PlainText (for
// a peer that insists on the key exchange but refuses RC4). A closed torrent allows PE only. 0 when
// none is left.
int BitPeer_NextConnectType(int type, int mask, int closedTorrent);

int BitPeer_IsIncoming(BitPeer* peer);
int BitPeer_GetFast(BitPeer* peer);
// 0 until the peer's handshake was read.
int BitPeer_GetPeerId(BitPeer* peer, uint8_t* peerId, int size);
int BitPeer_GetClientText(BitPeer* peer, char* text, int size);
// The pieces the peer has; BitPeer_PiecesKnown tells whether it sent BitField, HaveAll or HaveNone.
Bitfield* BitPeer_GetPeerPieces(BitPeer* peer);
int BitPeer_PiecesKnown(BitPeer* peer);
// The peer closed the connection after the handshake, every message it sent being handled.
int BitPeer_ClosedByPeer(BitPeer* peer);
int BitPeer_GetFlow(BitPeer* peer, int* peerChoking, int* peerInterested, int* weChoking, int* weInterested);
// When the peer's last message arrived (its handshake counts); meaningful once in Good.
double BitPeer_GetLastMessageTime(BitPeer* peer);
int BitPeer_GetErrors(BitPeer* peer);
int BitPeer_GetLastLog(BitPeer* peer, char* text, int size);
// What made the last failure close: the line logged just before it.
int BitPeer_GetFailure(BitPeer* peer, char* text, int size);
int BitPeer_GetTotals(BitPeer* peer, int64_t* received, int64_t* sent);
// The allowed-fast set we granted (computed from the peer's address); and whether a piece is in it.
int BitPeer_GetFastSet(BitPeer* peer, int32_t* pieces, int size, int* count);
int BitPeer_IsAllowedFast(BitPeer* peer, int32_t piece);
// The pieces the peer suggested and allowed us.
int BitPeer_GetSuggested(BitPeer* peer, int32_t* pieces, int size, int* count);
int BitPeer_GetPeerAllowedFast(BitPeer* peer, int32_t* pieces, int size, int* count);
int32_t BitPeer_UploadQueueSize(BitPeer* peer);

// Identification of an incoming connection across the torrents: 0 to drop it; 1 with *matched
// null while more bytes are needed; 1 with *matched the torrent it asked for (the connection
// type is then set). A standard handshake for no known torrent is dropped at once, a closed
// torrent refuses standard and Munge handshakes, and the wait is bounded by the handshake time-out.
// Anything else opens a key exchange (phase Identify): the torrent is the one whose req2 XOR req3
// follows req1, which names type PE until the peer's offer is read after the hand-off.
int BitPeer_Identify(BitPeer* peer, Content* const* contents, int count, Content** matched);
// Key exchange of PE and PlainText connections (before the handshake). A fresh private key X
// (160 bits from the system's secure generator) and its public value; 0 (logged) on failure.
int BitPeer_GenerateKeys(BitPeer* peer);
// HASH("req1", S) and HASH("req2", SKEY) XOR HASH("req3", S) for a torrent (null: the connection's).
int BitPeer_ExchangeHashes(BitPeer* peer, Content* content, uint8_t req1[BITPEER_HASH_SIZE],
                           uint8_t req2req3[BITPEER_HASH_SIZE]);
// Keys a buffer of the connection's stream with HASH(name, S, SKEY): name is "keyA" or "keyB".
int BitPeer_KeyStream(BitPeer* peer, BufferIO* buffer, const char* name);
// The steps of the exchange for the connection's direction, as far as the bytes at hand allow; the
// phase becomes next at the end. 0 when the exchange fails; 1 also while waiting for bytes.
int BitPeer_KeyExchangeStep(BitPeer* peer, int next);
// Incoming Normal or Munge after the hand-off: checks the peer's handshake against the torrent as
// it arrives and moves to next once it is whole.
int BitPeer_Sync(BitPeer* peer, int next);
// Once per attempt: the standard handshake, or the obfuscated one for Munge.
int BitPeer_SendHandshake(BitPeer* peer);
// Reads and checks the peer's handshake, records its peer id, sends our bitfield and moves to next.
int BitPeer_ReceiveHandshake(BitPeer* peer, int next);
// Our pieces as the seeding mode shows them: BitField, or with Fast HaveAll or HaveNone when
// they apply, then the allowed-fast set and suggestions.
int BitPeer_SendBitfield(BitPeer* peer);
int BitPeer_SendKeepAlive(BitPeer* peer);

// Transfer, once in Good.
constexpr int BITPEER_FLOW_CHOKE = 0;
constexpr int BITPEER_FLOW_UNCHOKE = 1;
constexpr int BITPEER_FLOW_INTERESTED = 2;
constexpr int BITPEER_FLOW_NOT_INTERESTED = 3;
constexpr int BITPEER_MIN_DEPTH = 3;        // requests kept in flight at least
constexpr int BITPEER_MAX_DEPTH = 250;      // and at most
constexpr double BITPEER_DEPTH_SECONDS = 2;  // in flight: about this long at the peer's rate

// Sends what is waiting, serves the peer's requests while the out buffer has room, and tops our
// requests up (honouring the peer's choke). 0 when the connection must end.
int BitPeer_WriteTick(BitPeer* peer);
// After anything that may change what either side wants: Interested or Not interested, and the
// requests that follow. 0 when both sides are complete and the swarm drops such connections.
int BitPeer_UpdateInterest(BitPeer* peer);
// Bytes wait to be sent, or requests of the peer to be served that the traffic shaper does not
// hold back: worth waking for the socket's room.
int BitPeer_WantsToWrite(BitPeer* peer);
// Sends Choke, Unchoke, Interested or Not interested when the state changes; nothing otherwise.
int BitPeer_SendFlow(BitPeer* peer, int kind);
int BitPeer_SendHave(BitPeer* peer, int32_t index);
// Cancels (at the peer) and drops our requests: all of them, or those of one piece.
int BitPeer_CancelAll(BitPeer* peer);
int BitPeer_CancelPiece(BitPeer* peer, int32_t index);
// The same for one block, when it is among our requests.
int BitPeer_CancelSlice(BitPeer* peer, int32_t index, int32_t begin, int32_t length);
// Gives our outstanding requests back to the picker's partial list.
int BitPeer_HandOffQueue(BitPeer* peer);
// The hash check of a piece this connection wrote blocks of (alone: no other connection did): counts
// it good or corrupt; a corrupt piece is not asked of this peer again while another has it. A
// corrupt piece that others wrote blocks of too cannot be blamed on this one and counts towards
// blocking only when it wrote the piece alone.
int BitPeer_PieceChecked(BitPeer* peer, int32_t index, int good, int alone, int64_t bytes);
// More than one corrupt piece and more corrupt pieces than good ones.
int BitPeer_IsBlocked(const BitPeer* peer);
int BitPeer_SetOrder(BitPeer* peer, int order);
SliceQueue* BitPeer_GetRequests(BitPeer* peer);
// Requests we may keep in flight now: about two seconds at the peer's rate, 3 to 250.
int BitPeer_QueueDepth(BitPeer* peer);
// The same from the rate (bytes per second): 10 while fewer than 4 blocks arrived and the rate
// asks for no more.
int BitPeer_DepthFor(double rate, int32_t sliceSize, int64_t blocksReceived);
// Piece data only (not the other messages), received and served: bytes of the last whole second,
// bytes per second since the connection started, and the highest whole second.
int BitPeer_GetPieceRates(BitPeer* peer, double* current, double* average, double* peak, int served);
// Smoothed seconds between the blocks that arrive; 0 until two arrived.
double BitPeer_GetReceiveInterval(BitPeer* peer);
// When the last block arrived / was sent: 0 when none yet (then *time is unchanged).
int BitPeer_GetLastBlockReceived(BitPeer* peer, double* time);
int BitPeer_GetLastBlockSent(BitPeer* peer, double* time);
// Whether we ever unchoked this peer; when the last unchoke was.
int BitPeer_GetLastUnchoke(BitPeer* peer, double* time);
// When the connection sent its bitfield: pieces completed before are known to the peer.
double BitPeer_GetStartTime(BitPeer* peer);
int BitPeer_GetCounts(BitPeer* peer, int64_t* goodBytes, int64_t* corruptBytes, int64_t* discarded);

// What this turn's poll of the transport showed.
constexpr int BITPEER_WRITABLE = 1;  // an outgoing connect has completed
constexpr int BITPEER_BROKEN = 2;    // an outgoing connect has failed

// One turn of the phases. A handshake phase that lasts longer than the handshake time-out fails.
// 0 when this turn closed the connection; *handshakeFailed is then 1 when a connection was made
// and its handshake failed (a time-out too), which calls for the next connection type. A connect
// that was refused or never completed leaves it 0: the address is unreachable.
int BitPeer_Turn(BitPeer* peer, int ready, int* handshakeFailed);
// *due becomes no later than the connection's own next deadline: now in a phase that acts without
// waiting for the socket, else its handshake time-out; in Good, when the traffic shaper admits
// what it refused.
int BitPeer_NoteDue(BitPeer* peer, double* due);
// When we last wrote a message to the peer.
double BitPeer_GetLastSendTime(BitPeer* peer);
// Handles every whole message that has arrived; 0 when one of them ends the connection or the
// count of errors passes the most (a flood is cut short).
int BitPeer_ReadTick(BitPeer* peer);
// Nothing when already closed. Logs the statistics and the reason, writes the activity line,
// updates the address entry and closes the stream.
int BitPeer_Close(BitPeer* peer, const char* reason, int failure);
int BitPeer_Log(BitPeer* peer, const char* format, ...);
