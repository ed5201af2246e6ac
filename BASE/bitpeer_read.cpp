// Peer connection: the messages that arrive once the handshake is done. Each is checked by the
// wire parser against the torrent before it touches the connection's state.
#include "BASE/bitfield.h"
#include "BASE/bitpeer.h"
#include "BASE/bitpeer_state.h"
#include "BASE/content.h"
#include "BASE/peerwire.h"
#include "BASE/slicequ.h"
#include "BASE/stream.h"
#include "corelib/debug.h"
#include "corelib/text.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "BASE/bitpeer";

namespace {

// Builds the parser's limits from the torrent: the piece count, the nominal piece length, the size
// of the last piece (which may be shorter) and whether Fast is in use. With no pieces the last
// size is 0, so Content_GetPieceSize is never asked for index -1.
PeerWireRules RulesOf(BitPeer* peer) {
  Content* content = BitPeer_Content(peer);
  int32_t count = Content_GetPieceCount(content);
  return PeerWireRules{count, Content_GetPieceLength(content), count > 0 ? Content_GetPieceSize(content, count - 1) : 0,
                       peer->fast};
}

// Formats a received message only while the manager's trace is on. The detail starts empty, so
// kinds without fields print just their name.
void TraceReceived(BitPeer* peer, const PeerMessage& m) {
  if (!BitPeer_Tracing(peer)) return;
  char detail[64] = "";
  switch (m.id) {
    case PEERWIRE_HAVE:
    case PEERWIRE_SUGGEST:
      Text_Format(detail, sizeof detail, "Index %d", m.index);
      break;
    case PEERWIRE_REQUEST:
    case PEERWIRE_CANCEL:
      Text_Format(detail, sizeof detail, "Index/Offset/Length %d/%d/%d", m.index, m.begin, m.length);
      break;
    case PEERWIRE_PIECE:
      Text_Format(detail, sizeof detail, "Index/Offset %d/%d", m.index, m.begin);
      break;
    case PEERWIRE_REJECT:
      Text_Format(detail, sizeof detail, "%d/%d", m.index, m.begin);
      break;
    case PEERWIRE_ALLOW_FAST:
      Text_Format(detail, sizeof detail, "%d", m.index);
      break;
    case PEERWIRE_PORT:
      Text_Format(detail, sizeof detail, "Port %d", m.port);
      break;
    default:
      break;
  }
  // "R" marks the line as received, so it can be told apart from sent messages in the same trace.
  BitPeer_Trace(peer, "[MSG] %s %s %s\n", "R", PeerWire_MessageName(m.id), detail);
}

// Sends a Fast Reject that echoes the request's index, begin and length, and returns the stream's
// result.
int Reject(BitPeer* peer, const PeerMessage& m) { return Stream_SendReject(peer->stream, m.index, m.begin, m.length); }

// A refused request or block: rejected with Fast, then the reason is logged (it stays the last
// line when the connection ends) and the connection ends (keep 0) or goes on.
int Refuse(BitPeer* peer, const PeerMessage& m, int keep, const char* format) {
  // rejected is 1 when there is nothing to send (a peer without Fast) or the Reject went out. A
  // failed send ends the connection whatever keep says: for example, a Fast peer with a full
  // upload queue (keep 1) whose Reject fails gets 0.
  int rejected = !peer->fast || Reject(peer, m);
  BitPeer_Log(peer, format, m.index, m.begin, m.length);
  return rejected ? keep : 0;
}

// The pieces the peer still lacks are the clear bits of its bitfield.
int32_t Needed(BitPeer* peer) { return Bitfield_CountClear(peer->peerPieces); }

// The peer has stated its pieces once a BitField, HaveAll or HaveNone set piecesKnown, or once any
// Have set a bit.
bool PiecesAlreadyTold(BitPeer* peer) { return peer->piecesKnown || !Bitfield_IsEmpty(peer->peerPieces); }

// Appends piece unless it is already listed. Once the list holds BITPEER_LIST_SIZE entries,
// further pieces are dropped without notice.
void AddOnce(int32_t* list, int* count, int32_t piece) {
  for (int i = 0; i < *count; i++)
    if (list[i] == piece) return;
  if (*count < BITPEER_LIST_SIZE) list[(*count)++] = piece;
}

// A keep-alive is never answered with one; more than one per few seconds is an error.
int ReadKeepAlive(BitPeer* peer, double now) {
  // keepAliveSeen guards the first keep-alive, since keepAliveAt means nothing before it. A
  // keep-alive that comes too soon costs an error, yet the connection goes on.
  if (peer->keepAliveSeen && now - peer->keepAliveAt < BITPEER_KEEPALIVE_GAP) {
    peer->errors++;
    BitPeer_Log(peer, "[Read]  KeepAlive (Failed; %.2f secs after the last)", now - peer->keepAliveAt);
  }
  peer->keepAliveSeen = 1;
  peer->keepAliveAt = now;
  return 1;
}

int ReadChoke(BitPeer* peer, double now) {
  // The unchoked stretch is added only on a change from unchoked to choked, so repeated Chokes
  // never count it twice. For example, unchoked at 100 and choked at 130 adds 30 seconds.
  if (!peer->peerChoking) peer->unchokedTotal += now - peer->unchokedAt;
  peer->peerChoking = 1;
  BitPeer_Log(peer, "[Read]  Choke (Successful, unchoked total %d secs)", int(peer->unchokedTotal));
  return BitPeer_ReceiveChoke(peer);
}

int ReadUnchoke(BitPeer* peer, double now) {
  // A repeated Unchoke keeps the earlier start, so the stretch is measured from the first one.
  if (peer->peerChoking) peer->unchokedAt = now;
  peer->peerChoking = 0;
  BitPeer_Log(peer, "[Read]  Unchoke (Successful)");
  return BitPeer_UpdateInterest(peer);
}

int ReadHave(BitPeer* peer, int32_t index) {
  // A Have for a piece already marked counts as an error and changes no state.
  if (Bitfield_Test(peer->peerPieces, index)) {
    peer->errors++;
    return BitPeer_Log(peer, "[Read]  Have (Index already set as having (%d))", index);
  }
  Bitfield_Set(peer->peerPieces, index);
  // When this piece leaves both sides complete, 0 ends the connection before interest is
  // recomputed.
  if (BitPeer_BothComplete(peer)) {
    BitPeer_Log(peer, "[Read]  Have (Disconnect; Both peers complete %d)", index);
    return 0;
  }
  BitPeer_Log(peer, "[Read]  Have (Successful %d, %d left)", index, Needed(peer));
  return BitPeer_UpdateInterest(peer);
}

// A later BitField (some clients send one in place of a batch of Haves) is taken when it keeps
// every piece already told; one that drops a piece is refused.
int ReadBitfield(BitPeer* peer, const PeerMessage& m) {
  // The bitfield is parsed into scratch first, so peerPieces stays as it was when the bitfield is
  // unusable or refused.
  if (!Bitfield_ImportChecked(peer->scratch, m.data, m.dataLength)) {
    BitPeer_Log(peer, "[Read]  BitField (Failed; Unusable bitfield)");
    return 0;
  }
  // A first bitfield is taken as it is; only one that follows a piece statement is compared with
  // the pieces already known.
  if (PiecesAlreadyTold(peer) && Bitfield_CountExcept(peer->peerPieces, peer->scratch) > 0) {
    BitPeer_Log(peer, "[Read]  BitField (Failed; BitPeer has nothing)");
    return 0;
  }
  Bitfield_Copy(peer->peerPieces, peer->scratch);
  peer->piecesKnown = 1;
  if (BitPeer_BothComplete(peer)) {
    BitPeer_Log(peer, "[Read]  BitField (Disconnect; Both peers complete)");
    return 0;
  }
  BitPeer_Log(peer, "[Read]  BitField (Successful; needs %d pieces)", Needed(peer));
  return BitPeer_UpdateInterest(peer);
}

int ReadHaveAll(BitPeer* peer) {
  // HaveAll and HaveNone are valid only as the first statement of pieces; after any Have or
  // BitField they end the connection.
  if (PiecesAlreadyTold(peer)) {
    BitPeer_Log(peer, "[Read] Fast-HaveAll (Failed; Pieces already known)");
    return 0;
  }
  Bitfield_SetAll(peer->peerPieces);
  peer->piecesKnown = 1;
  if (BitPeer_BothComplete(peer)) {
    BitPeer_Log(peer, "[Read]  BitField (Disconnect; Both peers complete)");
    return 0;
  }
  BitPeer_Log(peer, "[Read]  HaveAll (Successful; needs 0 pieces)");
  return BitPeer_UpdateInterest(peer);
}

int ReadHaveNone(BitPeer* peer) {
  if (PiecesAlreadyTold(peer)) {
    BitPeer_Log(peer, "[Read] Fast-HaveNone (Failed; Pieces already known)");
    return 0;
  }
  peer->piecesKnown = 1;
  // Nothing was known before, so peerPieces is already empty and every piece is needed. For
  // example, with 500 pieces the log says 500.
  BitPeer_Log(peer, "[Read]  HaveNone (Successful; needs %d pieces)", Bitfield_Size(peer->peerPieces));
  return BitPeer_UpdateInterest(peer);
}

// While we choke a Fast peer, only pieces of the allowed-fast set we granted may be requested.
int ReadRequest(BitPeer* peer, const PeerMessage& m) {
  // The checks run in order: interest, our having the piece, choking, queue room, duplicates. The
  // first two end the connection even after a Fast Reject is sent.
  if (!peer->peerInterested) return Refuse(peer, m, 0, "[Read]  Request (Failed; BitPeer not interested %d:%d:%d)");
  if (!Bitfield_Test(Content_GetHave(BitPeer_Content(peer)), m.index))
    return Refuse(peer, m, 0, "[Read]  Request (Failed; Not available %d:%d:%d)");
  // Pieces of the allowed-fast set get past our choke. A Fast peer's choked request is rejected
  // and the connection kept; for a peer without Fast it costs an error and is dropped silently.
  if (peer->weChoking && (!peer->fast || !BitPeer_IsAllowedFast(peer, m.index))) {
    if (peer->fast) return Reject(peer, m);
    peer->errors++;
    BitPeer_Log(peer, "[Read]  Request (Failed; BitPeer is choked %d:%d:%d)", m.index, m.begin, m.length);
    return 1;
  }
  // keep is peer->fast, so a full queue rejects a Fast peer and keeps it, but ends a connection
  // without Fast.
  if (SliceQueue_Count(peer->uploads) >= BITPEER_UPLOAD_QUEUE_LIMIT)
    return Refuse(peer, m, peer->fast, "[Read]  Request (Failed; Upload queue full %d:%d:%d)");
  // SliceQueue_Add failing is taken as a duplicate request: it counts an error, yet the connection
  // is kept.
  if (!SliceQueue_Add(peer->uploads, m.index, m.begin, m.length)) {
    peer->errors++;
    return Refuse(peer, m, 1, "[Read]  Request (Failed; Duplicate %d:%d:%d)");
  }
  return BitPeer_Log(peer, "[Read]  Request (Successful %d:%d:%d)", m.index, m.begin, m.length);
}


// A Fast peer's cancel is answered with a reject of the request it withdraws.
int ReadCancel(BitPeer* peer, const PeerMessage& m) {
  // Without Fast, a cancel from a peer that is not interested ends the connection. A Fast peer may
  // cancel at any time.
  if (!peer->fast && !peer->peerInterested) {
    BitPeer_Log(peer, "[Read]  Cancel (Failed; BitPeer not interested)");
    return 0;
  }
  if (SliceQueue_Remove(peer->uploads, m.index, m.begin, m.length)) {
    BitPeer_Log(peer, "[Read]  Cancel (Success %d:%d:%d)", m.index, m.begin, m.length);
    return peer->fast ? Reject(peer, m) : 1;
  }
  // A Fast peer's cancel of a request not in the queue is ignored. Without Fast it counts an
  // error.
  if (peer->fast) return 1;
  peer->errors++;
  return BitPeer_Log(peer, "[Read]  Cancel (Failed; Unable to remove %d:%d:%d %d [%d])", m.index, m.begin, m.length,
                     peer->errors, SliceQueue_Count(peer->uploads));
}

// A Fast peer's dropped requests are each rejected.
int ReadNotInterested(BitPeer* peer) {
  peer->peerInterested = 0;
  BitPeer_Log(peer, "[Read]  Not Interested (Successful)");
  if (!peer->fast) return 1;
  // BitPeer_WalkSlices takes the next slice before the visit, so each slice can be removed while
  // it is visited. The walk stops, and the connection ends, at the first Reject that fails to
  // send.
  return BitPeer_WalkSlices(peer->uploads, [peer](Slice* slice, int32_t index, int32_t begin, int32_t length) {
    SliceQueue_RemoveNode(peer->uploads, slice);
    return Stream_SendReject(peer->stream, index, begin, length);
  });
}

// Each minute halves the count of errors, so that only a steady stream of them ends a connection.
void DecayErrors(BitPeer* peer, double now) {
  // The count halves by integer division, so 9 errors become 4 and 1 becomes 0.
  if (now - peer->errorsDecayedAt < BITPEER_ERROR_DECAY) return;
  peer->errorsDecayedAt = now;
  peer->errors /= 2;
}

int Handle(BitPeer* peer, const PeerMessage& m) {
  // The clock is read once per message, and every handler uses that same time.
  double now = Time_Seconds();
  peer->lastMessage = now;
  DecayErrors(peer, now);
  // Keep-alives bypass the trace and the switch, as they carry no id-specific fields.
  if (m.id == PEERWIRE_KEEPALIVE) return ReadKeepAlive(peer, now);
  TraceReceived(peer, m);
  switch (m.id) {
    case PEERWIRE_CHOKE:
      return ReadChoke(peer, now);
    case PEERWIRE_UNCHOKE:
      return ReadUnchoke(peer, now);
    case PEERWIRE_INTERESTED:
      peer->peerInterested = 1;
      BitPeer_Log(peer, "[Read]  Interested (Successful)");
      return BitPeer_ReceiveInterest(peer);
    case PEERWIRE_NOT_INTERESTED:
      return ReadNotInterested(peer);
    case PEERWIRE_HAVE:
      return ReadHave(peer, m.index);
    case PEERWIRE_BITFIELD:
      return ReadBitfield(peer, m);
    case PEERWIRE_REQUEST:
      return ReadRequest(peer, m);
    case PEERWIRE_PIECE:
      // The bytes are counted for the rate meter before the slice is handed on, whatever
      // ReceiveSlice then does with them.
      BitPeer_CountPiece(&peer->pieceIn, m.dataLength, now);
      return BitPeer_ReceiveSlice(peer, m.index, m.begin, m.data, m.dataLength);
    case PEERWIRE_CANCEL:
      return ReadCancel(peer, m);
    case PEERWIRE_PORT:
      return BitPeer_Log(peer, "[Read]  Port (Successful %d)", m.port);
    case PEERWIRE_SUGGEST:
      AddOnce(peer->suggested, &peer->suggestedCount, m.index);
      return BitPeer_Log(peer, "[Read] Fast-Suggest (Successful %d)", m.index);
    case PEERWIRE_HAVE_ALL:
      return ReadHaveAll(peer);
    case PEERWIRE_HAVE_NONE:
      return ReadHaveNone(peer);
    case PEERWIRE_REJECT:
      return BitPeer_ReceiveReject(peer, m.index, m.begin, m.length);
    // Every id not listed above is handled as Allowed Fast. Interest is recomputed only while the
    // peer chokes us, the one time an allowed piece can be requested.
    default:
      AddOnce(peer->peerAllowed, &peer->peerAllowedCount, m.index);
      BitPeer_Log(peer, "[Read] Fast-AllowFast (Successful %d)", m.index);
      return peer->peerChoking ? BitPeer_UpdateInterest(peer) : 1;
  }
}

// Records that the peer closed the connection, so the caller can tell that from a local failure,
// and returns 0 to end it.
int HungUp(BitPeer* peer) {
  peer->closedByPeer = 1;
  BitPeer_Log(peer, "[Read]  Connection closed by the peer");
  return 0;
}

// A flood of messages that are errors ends the connection as soon as the count passes the most.
bool TooManyErrors(BitPeer* peer) {
  // Only a count strictly above BITPEER_MAX_ERRORS ends the connection.
  if (peer->errors <= BITPEER_MAX_ERRORS) return false;
  BitPeer_Log(peer, "[Read]  Too many errors (%d)", peer->errors);
  return true;
}

}  // namespace

int BitPeer_ReadTick(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  // Checking before reading lets errors counted since the last tick end the connection before more
  // bytes are taken.
  if (TooManyErrors(peer)) return 0;
  int filled = Stream_Fill(peer->stream);
  PeerWireRules rules = RulesOf(peer);
  for (;;) {
    int complete = 0;
    // The loop ends when the stream holds the start of a message but not all of it. A Fill that
    // returned 0 is then taken as the peer closing.
    if (Stream_HasMessage(peer->stream, &complete) && !complete) return filled || HungUp(peer);
    PeerMessage message;
    char reason[PEERWIRE_REASON_SIZE];
    // A message the parser refuses ends the connection, and the parser's reason is logged.
    if (!PeerWire_Parse(&rules, Stream_InBytes(peer->stream), Stream_InLength(peer->stream), &message, reason,
                        sizeof reason)) {
      BitPeer_Log(peer, "%s", reason);
      return 0;
    }
    // A message is consumed only after Handle accepts it. Errors are checked after every message,
    // so a burst of bad messages ends the connection partway through the buffer.
    if (!Handle(peer, message) || !Stream_ConsumeMessage(peer->stream) || TooManyErrors(peer)) return 0;
  }
}

// Sends a keep-alive on the stream after checking that peer is a BitPeer object.
int BitPeer_SendKeepAlive(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return Stream_SendKeepAlive(peer->stream);
}
