// The connection record shared by the files of the peer connection (lifecycle, handshakes,
// message reading, transfer). Nothing outside them includes it.
#pragma once
#include <cstdint>

#include "BASE/bitpeer.h"
#include "BASE/slicequ.h"

struct Stream;

constexpr int BITPEER_CORRUPT_MEMORY = 16;

extern const char BitPeer_Class[];

// Piece data moved in one direction, counted by whole seconds of the clock for the rates.
struct BitPeerMeter {
  int64_t total;
  int64_t second;      // the whole second thisSecond belongs to
  int64_t thisSecond;  // bytes counted in it
  double lastRate;     // bytes of the last whole second counted
  double peakRate;
};

// What the traffic shaper refused waits until the time it gave (at most a second, so that new
// rates are seen soon) instead of being asked for again on every turn.
struct BitPeerHold {
  int held;
  double until;  // valid while held
};

struct BitPeer {
  const char* classHandle;
  int verbose;
  int seedingMode;
  int type;  // the type being attempted or, once identified, in use
  int fast;  // this connection uses the Fast extension
  int handshakeSent;
  int counted;  // counted by the manager as in a handshake
  int incoming;
  int phase;
  double handshakeTimeout;

  uint8_t peerId[BITPEER_PEER_ID_SIZE];
  int peerIdKnown;
  char clientText[BITPEER_CLIENT_TEXT_SIZE];

  int64_t received;
  int64_t sent;
  int64_t discarded;
  int64_t goodBytes;  // of pieces that verified
  int64_t corruptBytes;
  int goodPieces;
  int corruptPieces;

  double started;        // the attempt's start; again once our bitfield is sent
  double phaseStarted;   // the current phase's start
  double lastMessage;    // last message from the peer, its handshake included
  double unchokedAt;     // the peer's last unchoke of us
  double unchokedTotal;  // seconds the peer unchoked us
  double keepAliveAt;    // the peer's last keep-alive, valid once keepAliveSeen
  int keepAliveSeen;

  int peerChoking;
  int peerInterested;
  int weChoking;
  int weInterested;

  int32_t fastSet[BITPEER_FAST_SET_SIZE];  // granted to the peer
  int fastSetCount;
  int32_t peerAllowed[BITPEER_LIST_SIZE];  // granted by the peer
  int peerAllowedCount;
  int32_t suggested[BITPEER_LIST_SIZE];
  int suggestedCount;

  // Transfer
  SliceQueue* requests;     // our requests to the peer, each marked once sent
  int32_t lastChosen;       // the piece the picker gave last
  int order;                // piece order asked of the picker
  int cancelledInFlight;    // blocks cancelled after their request went out, still to arrive
  int32_t corrupt[BITPEER_CORRUPT_MEMORY];  // pieces this peer delivered that failed their hash
  int corruptCount;
  BitPeerMeter pieceIn;     // piece data received and served: the rates the swarm shows
  BitPeerMeter pieceOut;
  int64_t blocksReceived;
  double lastBlockAt;       // valid once blocksReceived > 0
  double receiveInterval;   // smoothed seconds between arriving blocks
  int64_t blocksServed;
  double lastServedAt;      // valid once blocksServed > 0
  double weUnchokedAt;      // valid once everUnchoked
  int everUnchoked;
  double errorsDecayedAt;
  BitPeerHold requestHold;  // unsent requests the shaper refused
  BitPeerHold serveHold;    // the upload queue's head block the shaper refused
  Bitfield* scratch;        // the peer's pieces less those it corrupted

  int piecesKnown;
  int closedByPeer;  // the peer ended a connection in Good
  int self;          // the other end is this engine
  int errors;
  char lastLog[BITPEER_LOG_SIZE];
  char failure[BITPEER_LOG_SIZE];

  // Key exchange of the current attempt (PE and PlainText).
  int keyStep;
  int32_t keyScanned;  // bytes held at the last search, so that a search reruns only on new bytes
  int keyOffered;      // outgoing: the crypto method we offered
  uint8_t keyPrivate[BITPEER_PRIVATE_SIZE];  // X, wiped once the shared secret is known
  uint8_t keyPublic[BITPEER_KEY_SIZE];       // Y
  uint8_t keyShared[BITPEER_KEY_SIZE];       // S
  uint8_t keyVc[BITPEER_VC_SIZE];            // outgoing: the enciphered verification constant expected

  SliceQueue* uploads;  // the peer's requests to us
  Bitfield* advertised;
  Bitfield* peerPieces;
  Stream* stream;
  Transport* transport;
  IPEntry* entry;

  BitPeerManager manager;
  int managerSet;
  BitPeerSwarm swarm;
  int parentSet;
};

// The torrent's content; a connection without its swarm is a programming error here.
Content* BitPeer_Content(BitPeer* peer);
// Whether we advertise the Fast extension: the manager's setting and the tracker's request.
int BitPeer_AdvertisesFast(BitPeer* peer);
// Both sides complete and the swarm drops such connections.
int BitPeer_BothComplete(BitPeer* peer);
// Whether the manager's message trace is on.
int BitPeer_Tracing(BitPeer* peer);
// A line of the wire trace, printed when the manager's message trace is on.
int BitPeer_Trace(BitPeer* peer, const char* format, ...);
unsigned BitPeer_Identity(const BitPeer* peer);
// Starts the key exchange of an attempt with a fresh key pair; 0 (logged) when none can be made.
int BitPeer_StartKeyExchange(BitPeer* peer);
// The receiver's first steps during identification: reads the peer's public value, sends ours,
// finds req1 and names the torrent whose req2 XOR req3 follows (type PE), leaving those 20 bytes
// buffered. As BitPeer_Identify.
int BitPeer_IdentifyKeyExchange(BitPeer* peer, Content* const* contents, int count, Content** matched);
// Counts n bytes of piece data at now.
void BitPeer_CountPiece(BitPeerMeter* meter, int64_t n, double now);
// A Piece message accepted by the reader.
int BitPeer_ReceiveSlice(BitPeer* peer, int32_t index, int32_t begin, const uint8_t* block, int32_t length);
// A Reject (Fast) of one of our requests: the slice goes back to the picker.
int BitPeer_ReceiveReject(BitPeer* peer, int32_t index, int32_t begin, int32_t length);
// The peer choked us: without Fast our requests count as unsent, or go back to the picker when so
// configured.
int BitPeer_ReceiveChoke(BitPeer* peer);
// The peer said it is interested: unchoke at once when the swarm has a free slot.
int BitPeer_ReceiveInterest(BitPeer* peer);

// Visits every slice of the queue with its values; the visitor may remove the slice it is given.
// 0 as soon as a visit returns 0.
template <class Visit>
int BitPeer_WalkSlices(SliceQueue* queue, Visit visit) {
  Slice* slice = nullptr;
  SliceQueue_First(queue, &slice);
  while (slice) {
    Slice* next = slice;
    SliceQueue_Next(queue, &next);
    int32_t index = 0, begin = 0, length = 0;
    SliceQueue_Get(queue, slice, &index, &begin, &length);
    if (!visit(slice, index, begin, length)) return 0;
    slice = next;
  }
  return 1;
}
