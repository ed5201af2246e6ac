// Peer connection: the record's life, its parents, phases, log and close.
#include "BASE/bitpeer.h"

#include <cstdarg>
#include <cstring>

#include "BASE/bitfield.h"
#include "BASE/bitpeer_state.h"
#include "BASE/content.h"
#include "BASE/iplist.h"
#include "BASE/piecepicker.h"
#include "BASE/slicequ.h"
#include "BASE/stream.h"
#include "BASE/trnsport.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "BASE/bitpeer";
DEBUG_CLASS(BitPeer_Class, "BASE/bitpeer");

namespace {

// These adapters are handed to the stream in BitPeer_Create with the peer as context. Stream log
// lines land in lastLog, and stream tracing follows the manager's message-trace flag.
void StreamLog(void* context, const char* line) { BitPeer_Log(static_cast<BitPeer*>(context), "%s", line); }

void StreamTrace(void*, const char* line) { Debug_Print("%s", line); }

int StreamTracing(void* context) { return BitPeer_Tracing(static_cast<BitPeer*>(context)); }

// Handoff and Negotiate appear in neither list. A counted connection passing through them
// therefore stays counted, and an uncounted one stays uncounted.
bool InHandshake(int phase) {
  return phase == BITPEER_IDENTIFY || phase == BITPEER_SELECT || phase == BITPEER_KEYEXCHANGE;
}

bool EndsHandshake(int phase) {
  return phase == BITPEER_CONTACT || phase == BITPEER_GOOD || phase == BITPEER_FAILURE || phase == BITPEER_CLOSE;
}

// A fresh attempt forgets what the last one learnt of the peer.
void StartAttempt(BitPeer* peer) {
  peer->started = Time_Seconds();
  peer->fast = 0;
  peer->peerIdKnown = 0;
  peer->piecesKnown = 0;
  peer->closedByPeer = 0;
  peer->fastSetCount = 0;
  peer->peerAllowedCount = 0;
  peer->suggestedCount = 0;
  if (peer->parentSet) Bitfield_ClearAll(peer->peerPieces);
}

// Copies up to size entries and returns 1 only when the whole list fit. For example, with
// listCount 5 and size 3, three entries are copied, *count is 3 and the result is 0.
int CountList(const int32_t* list, int listCount, int32_t* pieces, int size, int* count) {
  CHECK_POINTER(count);
  *count = 0;
  for (int i = 0; i < listCount && i < size; i++) pieces[(*count)++] = list[i];
  return *count == listCount ? 1 : 0;
}

double KiB(double bytesPerSecond) { return bytesPerSecond / 1024; }

void LogSummary(BitPeer* peer, double now) {
  double readAverage = 0, writeAverage = 0, readPeak = 0, writePeak = 0;
  Transport_GetAverageRates(peer->transport, &readAverage, &writeAverage);
  Transport_GetPeakRates(peer->transport, &readPeak, &writePeak);
  BitPeer_Log(peer, "Bit Performance summary [Overall R:%.2fk W:%.2fk] [Max R:%.2fk W:%.2fk]", KiB(readAverage),
              KiB(writeAverage), KiB(readPeak), KiB(writePeak));
  // While the peer is not choking us at close, the open stretch since unchokedAt is added. For
  // example, unchokedTotal 30, unchoked at 100 and closing at 110 gives 40.
  double unchoked = peer->unchokedTotal + (peer->peerChoking ? 0 : now - peer->unchokedAt);
  BitPeer_Log(peer, "Time [T:%d R%d:%d W%d]", int(now - peer->started), peer->peerChoking, int(unchoked),
              peer->weChoking);
  BitPeer_Log(peer, "Piece results [Good:%d Corrupt:%d] Errors=%d%s", peer->goodPieces, peer->corruptPieces,
              peer->errors, BitPeer_IsBlocked(peer) ? " *Blocked*" : "");
  BitPeer_Log(peer, "Total [R:%I64dk W:%I64dk] [SW:%d]", peer->received / 1024, peer->sent / 1024,
              SliceQueue_Count(peer->uploads));
}

void LogActivity(BitPeer* peer, double now) {
  // Needs the swarm for the info hash. The line carries the hash, the client text or "-", the
  // direction, address:port, received, sent, good, corrupt and discarded bytes, and the seconds
  // since the attempt started.
  if (!peer->parentSet) return;
  char hash[48];
  Content_GetInfoHashText(peer->swarm.content, hash, sizeof hash);
  IpAddress address{};
  int port = 0;
  Transport_GetRemoteAddress(peer->transport, &address, &port);
  char line[BITPEER_LOG_SIZE + 128];
  Text_Format(line, sizeof line, "%s %s %s %d.%d.%d.%d:%d %I64d %I64d %I64d %I64d %I64d %d", hash,
              peer->peerIdKnown ? peer->clientText : "-", peer->incoming ? "In" : "Out", address.octet[0],
              address.octet[1], address.octet[2], address.octet[3], port, peer->received, peer->sent,
              peer->goodBytes, peer->corruptBytes, peer->discarded, int(now - peer->started));
  peer->manager.logConnection(peer->manager.context, line);
}

void UpdateEntry(BitPeer* peer, int failure) {
  IPList* list = peer->parentSet ? peer->swarm.addresses : nullptr;
  if (!list || !peer->entry) return;
  // Precedence runs from our own id (filtered), then blocked, then failed, then plain closed.
  int state = peer->self                ? IPLIST_FILTERED
              : BitPeer_IsBlocked(peer) ? IPLIST_BLOCKED
              : failure                 ? IPLIST_FAILED
                                        : IPLIST_CLOSED;
  int64_t read = 0, sent = 0;
  IPList_GetTotals(list, peer->entry, &read, &sent);
  // Totals are added to those already on the entry, so repeated connections to one address
  // accumulate there.
  IPList_SetTotals(list, peer->entry, read + peer->received, sent + peer->sent);
  IPList_SetState(list, peer->entry, state);
  peer->entry = nullptr;  // no longer guaranteed to live once it left the connected states
}

}  // namespace

int BitPeer_Create(BitPeer** peer) {
  CHECK_POINTER(peer);
  auto* made = static_cast<BitPeer*>(MEMORY_ALLOC(sizeof(BitPeer)));
  made->classHandle = BitPeer_Class;
  made->handshakeTimeout = BITPEER_HANDSHAKE_TIMEOUT;
  made->peerChoking = 1;
  made->weChoking = 1;
  made->order = PICKER_SCARCITY;
  made->lastChosen = -1;
  // Both sides start choking, pieces are picked by scarcity, and lastChosen -1 stands for no piece
  // yet. The three piece fields stay at size 0 until SetParent.
  made->requestHold = made->serveHold = BitPeerHold{0, 0};
  Text_Copy(made->lastLog, "Initialized", sizeof made->lastLog);
  SliceQueue_Create(&made->uploads);
  SliceQueue_Create(&made->requests);
  Bitfield_Create(&made->scratch);
  Bitfield_Create(&made->advertised);
  Bitfield_Create(&made->peerPieces);
  Stream_Create(&made->stream);
  StreamParent parent{made, StreamLog, StreamTrace, StreamTracing};
  Stream_SetParent(made->stream, &parent);
  // These three share one clock reading.
  made->started = made->phaseStarted = made->errorsDecayedAt = Time_Seconds();
  *peer = made;
  return 1;
}

int BitPeer_Destroy(BitPeer** peer) {
  CHECK_POINTER(peer);
  if (!*peer) return 1;
  BitPeer* p = *peer;
  CHECK_OBJECT(p, BitPeer_Class);
  // counted is 1 only between the add and remove in SetPhase. This call keeps the manager's count
  // balanced for a peer destroyed mid-handshake.
  if (p->counted) p->manager.removeHandshake(p->manager.context);
  if (p->transport) Stream_Close(p->stream);
  Stream_Destroy(&p->stream);
  SliceQueue_Destroy(&p->uploads);
  SliceQueue_Destroy(&p->requests);
  Bitfield_Destroy(&p->scratch);
  Bitfield_Destroy(&p->advertised);
  Bitfield_Destroy(&p->peerPieces);
  *peer = static_cast<BitPeer*>(MEMORY_FREE(p, sizeof(BitPeer)));
  return 1;
}

int BitPeer_SetManager(BitPeer* peer, const BitPeerManager* manager) {
  CHECK_OBJECT(peer, BitPeer_Class);
  CHECK_POINTER(manager);
  CHECK_ASSERT(manager->addHandshake && manager->removeHandshake && manager->getPeerId &&
                   manager->getFastExtension && manager->getAcceptTypes && manager->getMessageTrace &&
                   manager->getRandom && manager->logConnection,
               "Incomplete manager record\n");
  // The record is copied whole. A change while counted is refused, because the new manager never
  // saw the addHandshake the old one got.
  CHECK_ASSERT(!peer->counted, "Manager changed during a handshake\n");
  peer->manager = *manager;
  peer->managerSet = 1;
  return 1;
}

int BitPeer_SetParent(BitPeer* peer, const BitPeerSwarm* swarm) {
  CHECK_OBJECT(peer, BitPeer_Class);
  CHECK_POINTER(swarm);
  CHECK_ASSERT(!peer->parentSet, "Parent handle already set\n");
  CHECK_POINTER(swarm->content);
  CHECK_ASSERT(swarm->useFast && swarm->closeSeeds && swarm->hasGoodTwin, "Incomplete swarm record\n");
  peer->swarm = *swarm;
  peer->parentSet = 1;
  // The transfer callbacks are checked only when a picker is given, so a picker-less swarm may
  // leave them null.
  CHECK_ASSERT(!swarm->picker || (swarm->blockWritten && swarm->pieceReceived && swarm->writeFailed &&
                                   swarm->othersHave && swarm->mayUnchoke),
               "Incomplete swarm record\n");
  SliceQueue_SetParent(peer->uploads, swarm->content);
  SliceQueue_SetParent(peer->requests, swarm->content);
  int32_t pieces = Content_GetPieceCount(swarm->content);
  // All three fields take the torrent's piece count. A size change discards their earlier bits.
  for (Bitfield* field : {peer->advertised, peer->peerPieces, peer->scratch}) Bitfield_SetSize(field, pieces);
  return 1;
}

int BitPeer_SetTransport(BitPeer* peer, Transport* transport) {
  CHECK_OBJECT(peer, BitPeer_Class);
  peer->transport = transport;
  // Direction is inferred from whether the transport is already connected at this moment. A null
  // transport counts as outgoing.
  peer->incoming = transport && Transport_IsConnected(transport) ? 1 : 0;
  Stream_SetTransport(peer->stream, transport);
  return 1;
}

Transport* BitPeer_GetTransport(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return peer->transport;
}

int BitPeer_SetConnectionType(BitPeer* peer, int type) {
  CHECK_OBJECT(peer, BitPeer_Class);
  // type is a mask over the four connection bits, 0 to 15.
  CHECK_ASSERT(type >= 0 && type <= BITPEER_ALL_TYPES, "Invalid connection type (%d)\n", type);
  peer->type = type;
  return 1;
}

int BitPeer_GetConnectionType(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return peer->type;
}

int BitPeer_SetAddressEntry(BitPeer* peer, IPEntry* entry) {
  CHECK_OBJECT(peer, BitPeer_Class);
  peer->entry = entry;
  return 1;
}

int BitPeer_SetVerbose(BitPeer* peer, int verbose) {
  CHECK_OBJECT(peer, BitPeer_Class);
  peer->verbose = verbose;
  return 1;
}

int BitPeer_SetSeedingMode(BitPeer* peer, int mode) {
  CHECK_OBJECT(peer, BitPeer_Class);
  peer->seedingMode = mode;
  return 1;
}

int BitPeer_SetHandshakeTimeout(BitPeer* peer, double seconds) {
  CHECK_OBJECT(peer, BitPeer_Class);
  CHECK_ASSERT(seconds > 0, "Invalid handshake time-out (%.3f)\n", seconds);
  peer->handshakeTimeout = seconds;
  return 1;
}

int BitPeer_SetPhase(BitPeer* peer, int phase) {
  CHECK_OBJECT(peer, BitPeer_Class);
  int old = peer->phase;
  if (phase == old) return 1;
  CHECK_ASSERT(peer->managerSet, "BitPeer without its manager\n");
  // Counting starts only when coming from Contact or Handoff, so a move from Inactive straight to
  // Identify is not counted. The flag keeps add and remove paired, and ending a handshake also
  // clears handshakeSent for the next attempt.
  if (!peer->counted && (old == BITPEER_CONTACT || old == BITPEER_HANDOFF) && InHandshake(phase)) {
    peer->counted = 1;
    peer->manager.addHandshake(peer->manager.context);
  } else if (peer->counted && EndsHandshake(phase)) {
    peer->counted = 0;
    peer->handshakeSent = 0;
    peer->manager.removeHandshake(peer->manager.context);
  }
  // Runs before the phase is stored. A repeated Contact never reaches here, because the unchanged
  // phase returned above without logging.
  if (phase == BITPEER_CONTACT) StartAttempt(peer);
  peer->phase = phase;
  peer->phaseStarted = Time_Seconds();
  // This line also becomes lastLog. Close copies its failure reason from lastLog before calling
  // here.
  BitPeer_Log(peer, "BitPeer State changed from (%s to %s)", BitPeer_PhaseName(old), BitPeer_PhaseName(phase));
  return 1;
}

int BitPeer_GetPhase(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return peer->phase;
}

const char* BitPeer_PhaseName(int phase) {
  switch (phase) {
    case BITPEER_INACTIVE: return "Inactive";
    case BITPEER_CONTACT: return "Contact";
    case BITPEER_IDENTIFY: return "Identify";
    case BITPEER_HANDOFF: return "Handoff";
    case BITPEER_SELECT: return "Select";
    case BITPEER_KEYEXCHANGE: return "KeyExchange";
    case BITPEER_NEGOTIATE: return "Negotiate";
    case BITPEER_GOOD: return "Good";
    case BITPEER_FAILURE: return "Failure";
    case BITPEER_CLOSE: return "Close";
    default: return "Unknown";
  }
}

int BitPeer_TypeText(int mask, char* text, int size) {
  CHECK_POINTER(text);
  // The result combines each Text_Append's return. With mask 9 the text is "Normal/PE", and bits
  // above the four types are ignored.
  if ((mask & BITPEER_ALL_TYPES) == BITPEER_ALL_TYPES) return Text_Copy(text, "All", size);
  static const struct {
    int bit;
    const char* name;
  } kNames[] = {{BITPEER_NORMAL, "Normal"}, {BITPEER_PE, "PE"}, {BITPEER_MUNGE, "Munge"}, {BITPEER_PLAINTEXT, "PlainText"}};
  Text_Copy(text, "", size);
  int fit = 1;
  for (const auto& entry : kNames) {
    if (!(mask & entry.bit)) continue;
    if (text[0]) fit &= Text_Append(text, "/", size);
    fit &= Text_Append(text, entry.name, size);
  }
  return fit;
}

int BitPeer_NextConnectType(int type, int mask, int closedTorrent) {
  // A closed torrent offers PE only as the first try, so any later call returns 0.
  if (closedTorrent) return type == 0 && (mask & BITPEER_PE) ? BITPEER_PE : 0;
  static const int kOrder[] = {BITPEER_PE, BITPEER_NORMAL, BITPEER_MUNGE, BITPEER_PLAINTEXT};
  int at = 0;
  // The scan resumes just after the given type. With type Normal and mask 15 it returns Munge. A
  // type not in kOrder runs at to 4 and yields 0.
  if (type != 0) {
    while (at < 4 && kOrder[at] != type) at++;
    at++;
  }
  for (; at < 4; at++)
    if (mask & kOrder[at]) return kOrder[at];
  return 0;
}

int BitPeer_IsIncoming(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return peer->incoming;
}

int BitPeer_GetFast(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return peer->fast;
}

int BitPeer_GetPeerId(BitPeer* peer, uint8_t* peerId, int size) {
  CHECK_OBJECT(peer, BitPeer_Class);
  CHECK_POINTER(peerId);
  // Needs room for the full 20-byte id, and returns 0 before the peer's handshake set peerIdKnown.
  if (!peer->peerIdKnown || size < BITPEER_PEER_ID_SIZE) return 0;
  std::memcpy(peerId, peer->peerId, BITPEER_PEER_ID_SIZE);
  return 1;
}

int BitPeer_GetClientText(BitPeer* peer, char* text, int size) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return Text_Copy(text, peer->peerIdKnown ? peer->clientText : "", size);
}

Bitfield* BitPeer_GetPeerPieces(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return peer->peerPieces;
}

int BitPeer_PiecesKnown(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return peer->piecesKnown;
}

int BitPeer_ClosedByPeer(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return peer->closedByPeer;
}

int BitPeer_GetFlow(BitPeer* peer, int* peerChoking, int* peerInterested, int* weChoking, int* weInterested) {
  CHECK_OBJECT(peer, BitPeer_Class);
  CHECK_POINTER(peerChoking);
  CHECK_POINTER(peerInterested);
  CHECK_POINTER(weChoking);
  CHECK_POINTER(weInterested);
  *peerChoking = peer->peerChoking;
  *peerInterested = peer->peerInterested;
  *weChoking = peer->weChoking;
  *weInterested = peer->weInterested;
  return 1;
}

double BitPeer_GetLastMessageTime(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return peer->lastMessage;
}

double BitPeer_GetLastSendTime(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return Stream_GetLastSendTime(peer->stream);
}

int BitPeer_GetErrors(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return peer->errors;
}

int BitPeer_GetLastLog(BitPeer* peer, char* text, int size) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return Text_Copy(text, peer->lastLog, size);
}

int BitPeer_GetFailure(BitPeer* peer, char* text, int size) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return Text_Copy(text, peer->failure, size);
}

int BitPeer_GetTotals(BitPeer* peer, int64_t* received, int64_t* sent) {
  CHECK_OBJECT(peer, BitPeer_Class);
  CHECK_POINTER(received);
  CHECK_POINTER(sent);
  *received = peer->received;
  *sent = peer->sent;
  return 1;
}

int BitPeer_GetFastSet(BitPeer* peer, int32_t* pieces, int size, int* count) {
  CHECK_OBJECT(peer, BitPeer_Class);
  // Through CountList, returns 0 when the caller's array was too small for the whole list. The
  // same applies to the suggested and peer-allowed lists below.
  return CountList(peer->fastSet, peer->fastSetCount, pieces, size, count);
}

int BitPeer_IsAllowedFast(BitPeer* peer, int32_t piece) {
  CHECK_OBJECT(peer, BitPeer_Class);
  for (int i = 0; i < peer->fastSetCount; i++)
    if (peer->fastSet[i] == piece) return 1;
  return 0;
}

int BitPeer_GetSuggested(BitPeer* peer, int32_t* pieces, int size, int* count) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return CountList(peer->suggested, peer->suggestedCount, pieces, size, count);
}

int BitPeer_GetPeerAllowedFast(BitPeer* peer, int32_t* pieces, int size, int* count) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return CountList(peer->peerAllowed, peer->peerAllowedCount, pieces, size, count);
}

int32_t BitPeer_UploadQueueSize(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  return SliceQueue_Count(peer->uploads);
}

int BitPeer_Close(BitPeer* peer, const char* reason, int failure) {
  CHECK_OBJECT(peer, BitPeer_Class);
  CHECK_POINTER(reason);
  // Closing twice does nothing, so the statistics, activity line and address entry are written
  // only once.
  if (peer->phase == BITPEER_FAILURE || peer->phase == BITPEER_CLOSE) return 1;
  // Copied before any logging below, so the failure holds the line that preceded the close.
  if (failure) Text_Copy(peer->failure, peer->lastLog, sizeof peer->failure);
  BitPeer_HandOffQueue(peer);
  double now = Time_Seconds();
  uint64_t read = 0, written = 0;
  if (peer->transport && Transport_GetTotals(peer->transport, &read, &written)) {
    // Transport bytes not accounted for as good or corrupt piece data count as discarded. For
    // example, reading 1000 with 600 good and 100 corrupt adds 300. received and sent are then
    // replaced by the transport's totals.
    peer->discarded += int64_t(read) - (peer->goodBytes + peer->corruptBytes);
    peer->received = int64_t(read);
    peer->sent = int64_t(written);
  }
  if (peer->received > 0) LogSummary(peer, now);
  BitPeer_Log(peer, "Closing at [%s]", reason);
  if (peer->received > 0 || peer->sent > 0) LogActivity(peer, now);
  // The entry is updated before the phase change. The move to Failure or Close then lowers the
  // handshake count if the connection was still counted.
  UpdateEntry(peer, failure);
  BitPeer_SetPhase(peer, failure ? BITPEER_FAILURE : BITPEER_CLOSE);
  Stream_Close(peer->stream);
  return 1;
}

int BitPeer_Log(BitPeer* peer, const char* format, ...) {
  CHECK_OBJECT(peer, BitPeer_Class);
  CHECK_POINTER(format);
  va_list args;
  va_start(args, format);
  // Every line overwrites lastLog. It is printed only when verbose, tagged with BitPeer_Identity.
  Text_FormatV(peer->lastLog, sizeof peer->lastLog, format, args);
  va_end(args);
  if (peer->verbose) Debug_Print("%.8X: %s\n", BitPeer_Identity(peer), peer->lastLog);
  return 1;
}

int BitPeer_Tracing(BitPeer* peer) {
  // managerSet is tested before the callback is used, so this may be asked before SetManager.
  return peer->managerSet && peer->manager.getMessageTrace(peer->manager.context);
}

int BitPeer_Trace(BitPeer* peer, const char* format, ...) {
  // Formatting is skipped entirely unless tracing is on.
  if (!BitPeer_Tracing(peer)) return 1;
  char line[BITPEER_LOG_SIZE];
  va_list args;
  va_start(args, format);
  Text_FormatV(line, sizeof line, format, args);
  va_end(args);
  return Debug_Print("%s", line);
}

Content* BitPeer_Content(BitPeer* peer) {
  CHECK_ASSERT(peer->parentSet, "BitPeer without its swarm\n");
  return peer->swarm.content;
}

int BitPeer_AdvertisesFast(BitPeer* peer) {
  // Fast is advertised only when both the engine and the swarm allow it.
  return peer->manager.getFastExtension(peer->manager.context) && peer->swarm.useFast(peer->swarm.context);
}

int BitPeer_BothComplete(BitPeer* peer) {
  Bitfield* have = Content_GetHave(BitPeer_Content(peer));
  // The size test matters because an empty field has count 0 equal to bits and would otherwise
  // read as full.
  return Bitfield_Size(have) > 0 && Bitfield_IsFull(have) && Bitfield_IsFull(peer->peerPieces) &&
         peer->swarm.closeSeeds(peer->swarm.context);
}

int BitPeer_IsBlocked(const BitPeer* peer) {
  // One corrupt piece never blocks. Two corrupt against one good does, and three against three
  // does not.
  return peer->corruptPieces > 1 && peer->corruptPieces > peer->goodPieces;
}

// The transport pointer converted to unsigned, so it reflects whichever transport is attached at
// the moment.
unsigned BitPeer_Identity(const BitPeer* peer) { return unsigned(uintptr_t(peer->transport)); }
