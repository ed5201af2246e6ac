// Peer connection: moving data once in Good. Interest follows what the peer has that we lack; our
// requests come from the piece picker and are kept in flight at a depth that follows the peer's
// rate; arriving blocks are written and a piece without requests left goes to its hash check;
// the peer's requests are served straight into the out buffer while it has room.
#include <algorithm>
#include <cmath>

#include "BASE/bitfield.h"
#include "BASE/bitpeer.h"
#include "BASE/bitpeer_state.h"
#include "BASE/bufferio.h"
#include "BASE/content.h"
#include "BASE/piecepicker.h"
#include "BASE/slicequ.h"
#include "BASE/stream.h"
#include "BASE/trafshap.h"
#include "BASE/trnsport.h"
#include "corelib/debug.h"
#include "corelib/text.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "BASE/bitpeer";

namespace {

constexpr int kEarlyBlocks = 4;
constexpr int kEarlyDepth = 10;
constexpr double kLongestHold = 1;  // seconds

bool Transfers(const BitPeer* peer) { return peer->parentSet && peer->swarm.picker != nullptr; }

Bitfield* Have(BitPeer* peer) { return Content_GetHave(BitPeer_Content(peer)); }

bool Complete(Bitfield* field) { return Bitfield_Size(field) > 0 && Bitfield_IsFull(field); }

bool InList(const int32_t* list, int count, int32_t piece) {
  for (int i = 0; i < count; i++)
    if (list[i] == piece) return true;
  return false;
}

// Pieces the peer has that we want and lack.
bool PeerHasWhatWeLack(BitPeer* peer) {
  Content* content = BitPeer_Content(peer);
  if (Bitfield_IsFull(Content_GetWanted(content)))
    return Bitfield_CountExcept(peer->peerPieces, Content_GetHave(content)) > 0;
  Bitfield_Copy(peer->scratch, peer->peerPieces);
  Bitfield_Except(peer->scratch, Content_GetHave(content));
  Bitfield_Intersect(peer->scratch, Content_GetWanted(content));
  return !Bitfield_IsEmpty(peer->scratch);
}

// The peer's pieces, less those it delivered corrupt while another peer has them.
Bitfield* PiecesToAsk(BitPeer* peer) {
  if (peer->corruptCount == 0) return peer->peerPieces;
  Bitfield_Copy(peer->scratch, peer->peerPieces);
  for (int i = 0; i < peer->corruptCount; i++)
    if (peer->swarm.othersHave(peer->swarm.context, peer, peer->corrupt[i])) Bitfield_Clear(peer->scratch, peer->corrupt[i]);
  return peer->scratch;
}

int Pick(BitPeer* peer) {
  PiecePicker* picker = peer->swarm.picker;
  PiecePicker_SetMode(picker, peer->order);
  int32_t index = -1;
  int fromList = 0;
  if (!PiecePicker_Choose(picker, peer, PiecesToAsk(peer), 1, 1, peer->requests, &index, &fromList)) return 0;
  peer->lastChosen = index;
  return 1;
}

// While the peer chokes a Fast connection only pieces it allowed us may be asked for.
bool MaySend(BitPeer* peer, int32_t index) {
  return !peer->peerChoking || InList(peer->peerAllowed, peer->peerAllowedCount, index);
}

// Whether a refusal still holds; one whose time came is let go.
bool Held(BitPeerHold* hold) {
  if (hold->held && Time_Seconds() < hold->until) return true;
  hold->held = 0;
  return false;
}

// Asks the traffic shaper; a refusal holds until the shaper's time for these bytes.
bool Admit(BitPeer* peer, int direction, int32_t length, BitPeerHold* hold) {
  double due = 0;
  if (!peer->swarm.admit || peer->swarm.admit(peer->swarm.context, direction, length, &due)) return true;
  double now = Time_Seconds();
  *hold = BitPeerHold{1, std::min(due, now + kLongestHold)};
  return false;
}

// Appends unsent requests up to the depth, each as the traffic shaper admits it; when every
// queued one is out and the peer does not choke us, asks the picker for another piece and goes on.
// The next flush sends them.
int QueueRequests(BitPeer* peer) {
  if (!Transfers(peer) || Held(&peer->requestHold) || (peer->peerChoking && !peer->fast)) return 1;
  int depth = BitPeer_QueueDepth(peer);
  for (;;) {
    int inFlight = SliceQueue_SentCount(peer->requests);
    Slice* slice = nullptr;
    while (inFlight < depth && SliceQueue_NextUnsent(peer->requests, &slice)) {
      int32_t index = 0, begin = 0, length = 0;
      SliceQueue_Get(peer->requests, slice, &index, &begin, &length);
      if (!MaySend(peer, index)) continue;
      if (!Admit(peer, TRAFFICSHAPE_INCOMING, length, &peer->requestHold)) return 1;
      if (!Stream_SendRequest(peer->stream, index, begin, length)) return 0;
      SliceQueue_SetSent(peer->requests, slice, 1);
      inFlight++;
    }
    if (inFlight >= depth || peer->peerChoking || !Pick(peer)) return 1;
  }
}

int SendRequests(BitPeer* peer) { return QueueRequests(peer) && Stream_Flush(peer->stream); }

// The pieces a Fast peer allowed us while it chokes us: queued whole, as far as the depth goes.
void QueueAllowedFast(BitPeer* peer) {
  Content* content = BitPeer_Content(peer);
  int room = BitPeer_QueueDepth(peer) - SliceQueue_Count(peer->requests);
  for (int i = 0; i < peer->peerAllowedCount && room > 0; i++) {
    int32_t piece = peer->peerAllowed[i];
    if (Bitfield_Test(Content_GetHave(content), piece) || !Bitfield_Test(peer->peerPieces, piece) ||
        !Bitfield_Test(Content_GetWanted(content), piece) || SliceQueue_ContainsPiece(peer->requests, piece))
      continue;
    SliceQueue_AddPiece(peer->requests, piece);
    room -= SliceQueue_SlicesInPiece(peer->requests, piece);
  }
}

// The interval is the running average of the gaps between blocks.
void NoteBlockReceived(BitPeer* peer, double now) {
  if (peer->blocksReceived > 0) {
    double gap = now - peer->lastBlockAt;
    peer->receiveInterval = peer->receiveInterval > 0 ? (peer->receiveInterval + gap) / 2 : gap;
  }
  peer->lastBlockAt = now;
  peer->blocksReceived++;
}

struct BlockRead {
  Content* content;
  int32_t index, begin, length;
};

int ReadBlock(void* context, uint8_t* block) {
  auto* read = static_cast<BlockRead*>(context);
  return Content_Read(read->content, block, read->index, read->begin, read->length);
}

// Serves the peer's requests in order while the out buffer has room for the next block and the
// traffic shaper admits it.
int ServeUploads(BitPeer* peer) {
  Content* content = BitPeer_Content(peer);
  if (Held(&peer->serveHold)) return 1;
  for (;;) {
    Slice* slice = nullptr;
    if (!SliceQueue_First(peer->uploads, &slice)) return 1;
    BlockRead read{content, 0, 0, 0};
    SliceQueue_Get(peer->uploads, slice, &read.index, &read.begin, &read.length);
    if (!Stream_HasRoomForPiece(peer->stream, read.length)) return 1;
    if (!Admit(peer, TRAFFICSHAPE_OUTGOING, read.length, &peer->serveHold)) return 1;
    int sent = 0;
    if (!Stream_SendPieceFrom(peer->stream, read.index, read.begin, read.length, ReadBlock, &read, &sent)) {
      BitPeer_Log(peer, "Response unable to read piece (%d:%d)", read.index, read.begin);
      return 0;
    }
    if (!sent) return 1;
    SliceQueue_RemoveNode(peer->uploads, slice);
    peer->lastServedAt = Time_Seconds();
    peer->blocksServed++;
    BitPeer_CountPiece(&peer->pieceOut, read.length, peer->lastServedAt);
  }
}

// A choke of a Fast peer rejects the requests it drops; allowed-fast ones stay.
int DropUploadsOnChoke(BitPeer* peer) {
  return BitPeer_WalkSlices(peer->uploads, [peer](Slice* slice, int32_t index, int32_t begin, int32_t length) {
    if (peer->fast && BitPeer_IsAllowedFast(peer, index)) return 1;
    SliceQueue_RemoveNode(peer->uploads, slice);
    return !peer->fast || Stream_SendReject(peer->stream, index, begin, length) ? 1 : 0;
  });
}

// Cancels (when sent) and drops every request that matches.
template <class Matches>
int CancelWhere(BitPeer* peer, Matches matches) {
  int cancelled = BitPeer_WalkSlices(peer->requests, [&](Slice* slice, int32_t index, int32_t begin, int32_t length) {
    if (!matches(index, begin, length)) return 1;
    if (SliceQueue_IsSent(peer->requests, slice)) {
      if (!Stream_SendCancel(peer->stream, index, begin, length)) {
        BitPeer_Log(peer, "Failed to cancel request (%d:%d:%d)", index, begin, length);
        return 0;
      }
      peer->cancelledInFlight++;
    }
    SliceQueue_RemoveNode(peer->requests, slice);
    return 1;
  });
  return cancelled && Stream_Flush(peer->stream);
}

}  // namespace

void BitPeer_CountPiece(BitPeerMeter* meter, int64_t n, double now) {
  int64_t second = int64_t(std::floor(now));
  meter->total += n;
  if (second == meter->second) {
    meter->thisSecond += n;
    return;
  }
  meter->lastRate = second - meter->second > 1 ? 0 : double(meter->thisSecond);
  if (double(meter->thisSecond) > meter->peakRate) meter->peakRate = double(meter->thisSecond);
  meter->second = second;
  meter->thisSecond = n;
}

int BitPeer_GetPieceRates(BitPeer* peer, double* current, double* average, double* peak, int served) {
  CHECK_OBJECT(peer, BitPeer_Class);
  CHECK_POINTER(current);
  CHECK_POINTER(average);
  CHECK_POINTER(peak);
  const BitPeerMeter& meter = served ? peer->pieceOut : peer->pieceIn;
  double now = Time_Seconds();
  int64_t second = int64_t(std::floor(now));
  // The last whole second: the one counting now ended, or nothing moved since.
  *current = second == meter.second ? meter.lastRate : second - meter.second == 1 ? double(meter.thisSecond) : 0;
  double elapsed = now - peer->started;
  *average = elapsed > 1 ? double(meter.total) / elapsed : 0;
  *peak = meter.peakRate > *current ? meter.peakRate : *current;
  return 1;
}

int BitPeer_UpdateInterest(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  if (!Transfers(peer)) return 1;
  if (Complete(Have(peer))) {
    if (BitPeer_BothComplete(peer)) {
      BitPeer_Log(peer, "Disconnect; Both peers complete");
      return 0;
    }
    return BitPeer_SendFlow(peer, BITPEER_FLOW_NOT_INTERESTED);
  }
  if (!PeerHasWhatWeLack(peer)) return BitPeer_SendFlow(peer, BITPEER_FLOW_NOT_INTERESTED);
  if (peer->fast && peer->peerChoking) QueueAllowedFast(peer);
  return BitPeer_SendFlow(peer, BITPEER_FLOW_INTERESTED) && SendRequests(peer);
}

int BitPeer_WriteTick(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  if (!Stream_Flush(peer->stream)) return 0;
  if (!Transfers(peer)) return 1;
  if (!ServeUploads(peer) || !SendRequests(peer)) return 0;
  return Stream_Flush(peer->stream);
}

int BitPeer_WantsToWrite(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  if (BufferIO_Length(Stream_GetOut(peer->stream)) > 0) return 1;
  return Transfers(peer) && !SliceQueue_IsEmpty(peer->uploads) && !Held(&peer->serveHold);
}

int BitPeer_SendFlow(BitPeer* peer, int kind) {
  CHECK_OBJECT(peer, BitPeer_Class);
  double now = Time_Seconds();
  switch (kind) {
    case BITPEER_FLOW_CHOKE:
      if (peer->weChoking) return 1;
      peer->weChoking = 1;
      return DropUploadsOnChoke(peer) && Stream_SendFlow(peer->stream, kind);
    case BITPEER_FLOW_UNCHOKE:
      if (!peer->weChoking) return 1;
      peer->weChoking = 0;
      peer->weUnchokedAt = now;
      peer->everUnchoked = 1;
      return Stream_SendFlow(peer->stream, kind);
    case BITPEER_FLOW_INTERESTED:
    case BITPEER_FLOW_NOT_INTERESTED: {
      int interested = kind == BITPEER_FLOW_INTERESTED;
      if (peer->weInterested == interested) return 1;
      peer->weInterested = interested;
      return Stream_SendFlow(peer->stream, kind);
    }
    default:
      Debug_Print("Unknown flow [%d]\n", kind);
      return 0;
  }
}

int BitPeer_SendHave(BitPeer* peer, int32_t index) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return Stream_SendHave(peer->stream, index);
}

int BitPeer_ReceiveSlice(BitPeer* peer, int32_t index, int32_t begin, const uint8_t* block, int32_t length) {
  CHECK_OBJECT(peer, BitPeer_Class);
  Slice* slice = nullptr;
  if (!Transfers(peer) || !SliceQueue_Find(peer->requests, index, begin, length, &slice)) {
    if (peer->cancelledInFlight > 0) {
      peer->cancelledInFlight--;
      return BitPeer_Log(peer, "Receiver discarding cancelled %d:%d:%d", index, begin, length);
    }
    peer->errors++;
    return BitPeer_Log(peer, "Receiver unable to remove from queue (%d)", peer->errors);
  }
  SliceQueue_RemoveNode(peer->requests, slice);
  double now = Time_Seconds();
  NoteBlockReceived(peer, now);
  if (Bitfield_Test(Have(peer), index)) {
    BitPeer_Log(peer, "Receiver discarding %d bytes", length);
    return QueueRequests(peer);
  }
  if (!Content_Write(BitPeer_Content(peer), block, index, begin, length)) {
    BitPeer_Log(peer, "Receiver unable to write (%d)", index);
    peer->swarm.writeFailed(peer->swarm.context, index, begin);
    // The piece misses a block: it is never checked, so the peer is not blamed for it.
    return BitPeer_CancelPiece(peer, index);
  }
  peer->swarm.blockWritten(peer->swarm.context, peer, index);
  if (peer->swarm.blockArrived) peer->swarm.blockArrived(peer->swarm.context, peer, index, begin, length);
  if (!SliceQueue_ContainsPiece(peer->requests, index)) peer->swarm.pieceReceived(peer->swarm.context, peer, index);
  return QueueRequests(peer);
}

int BitPeer_ReceiveReject(BitPeer* peer, int32_t index, int32_t begin, int32_t length) {
  CHECK_OBJECT(peer, BitPeer_Class);
  Slice* slice = nullptr;
  if (!Transfers(peer) || !SliceQueue_Find(peer->requests, index, begin, length, &slice))
    return BitPeer_Log(peer, "[Read] Fast-Reject (Ignored; not queued %d:%d:%d)", index, begin, length);
  SliceQueue_RemoveNode(peer->requests, slice);
  PiecePicker_QueuePartialSlice(peer->swarm.picker, index, begin, length);
  return BitPeer_Log(peer, "[Read] Fast-Reject (Successful %d:%d:%d)", index, begin, length);
}

int BitPeer_ReceiveChoke(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  if (!Transfers(peer) || peer->fast) return 1;
  if (peer->swarm.handOffOnChoke) return BitPeer_HandOffQueue(peer);
  return SliceQueue_ResetSent(peer->requests);
}

int BitPeer_ReceiveInterest(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  if (!peer->weChoking || !Transfers(peer) || !peer->swarm.mayUnchoke(peer->swarm.context, peer)) return 1;
  return BitPeer_SendFlow(peer, BITPEER_FLOW_UNCHOKE);
}

int BitPeer_CancelAll(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return CancelWhere(peer, [](int32_t, int32_t, int32_t) { return true; });
}

int BitPeer_CancelPiece(BitPeer* peer, int32_t index) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return CancelWhere(peer, [index](int32_t piece, int32_t, int32_t) { return piece == index; });
}

int BitPeer_CancelSlice(BitPeer* peer, int32_t index, int32_t begin, int32_t length) {
  CHECK_OBJECT(peer, BitPeer_Class);
  Slice* slice = nullptr;
  if (!SliceQueue_Find(peer->requests, index, begin, length, &slice)) return 1;
  return CancelWhere(peer, [&](int32_t i, int32_t b, int32_t l) { return i == index && b == begin && l == length; });
}

int BitPeer_HandOffQueue(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  if (!Transfers(peer) || SliceQueue_IsEmpty(peer->requests)) return 1;
  BitPeer_Log(peer, "Handing off slice queue [%d]", peer->lastChosen);
  return PiecePicker_QueuePartial(peer->swarm.picker, peer->requests);
}

int BitPeer_PieceChecked(BitPeer* peer, int32_t index, int good, int alone, int64_t bytes) {
  CHECK_OBJECT(peer, BitPeer_Class);
  if (good) {
    peer->goodPieces++;
    peer->goodBytes += bytes;
    return 1;
  }
  if (alone) peer->corruptPieces++;
  peer->corruptBytes += bytes;
  if (!InList(peer->corrupt, peer->corruptCount, index)) {
    int slot = peer->corruptCount < BITPEER_CORRUPT_MEMORY ? peer->corruptCount++ : index % BITPEER_CORRUPT_MEMORY;
    peer->corrupt[slot] = index;
  }
  return BitPeer_Log(peer, "Piece failed its hash check (%d) [Good:%d Corrupt:%d]", index, peer->goodPieces,
                     peer->corruptPieces);
}

int BitPeer_SetOrder(BitPeer* peer, int order) {
  CHECK_OBJECT(peer, BitPeer_Class);
  peer->order = order;
  return 1;
}

SliceQueue* BitPeer_GetRequests(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return peer->requests;
}

int BitPeer_QueueDepth(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  double readRate = 0, writeRate = 0;
  if (peer->transport) Transport_GetCurrentRates(peer->transport, &readRate, &writeRate);
  return BitPeer_DepthFor(readRate, Content_GetSliceSize(BitPeer_Content(peer)), peer->blocksReceived);
}

int BitPeer_DepthFor(double rate, int32_t sliceSize, int64_t blocksReceived) {
  double q = (rate > 0 ? rate : 0) * BITPEER_DEPTH_SECONDS / (sliceSize > 0 ? sliceSize : 1) + 2;
  if (blocksReceived < kEarlyBlocks && q <= kEarlyDepth) return kEarlyDepth;
  if (q < BITPEER_MIN_DEPTH) return BITPEER_MIN_DEPTH;
  return q > BITPEER_MAX_DEPTH ? BITPEER_MAX_DEPTH : int(q);
}

double BitPeer_GetReceiveInterval(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return peer->receiveInterval;
}

int BitPeer_GetLastBlockReceived(BitPeer* peer, double* time) {
  CHECK_OBJECT(peer, BitPeer_Class);
  CHECK_POINTER(time);
  if (peer->blocksReceived == 0) return 0;
  *time = peer->lastBlockAt;
  return 1;
}

int BitPeer_GetLastBlockSent(BitPeer* peer, double* time) {
  CHECK_OBJECT(peer, BitPeer_Class);
  CHECK_POINTER(time);
  if (peer->blocksServed == 0) return 0;
  *time = peer->lastServedAt;
  return 1;
}

int BitPeer_GetLastUnchoke(BitPeer* peer, double* time) {
  CHECK_OBJECT(peer, BitPeer_Class);
  CHECK_POINTER(time);
  if (!peer->everUnchoked) return 0;
  *time = peer->weUnchokedAt;
  return 1;
}

double BitPeer_GetStartTime(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return peer->started;
}

int BitPeer_GetCounts(BitPeer* peer, int64_t* goodBytes, int64_t* corruptBytes, int64_t* discarded) {
  CHECK_OBJECT(peer, BitPeer_Class);
  CHECK_POINTER(goodBytes);
  CHECK_POINTER(corruptBytes);
  CHECK_POINTER(discarded);
  *goodBytes = peer->goodBytes;
  *corruptBytes = peer->corruptBytes;
  *discarded = peer->discarded;
  return 1;
}
