// Peer connection: identification of incoming connections, the standard and the obfuscated
// handshake, the bitfield exchange with the allowed-fast set, and the turn through the phases.
#include <cstring>
#include <initializer_list>

#include "BASE/bitfield.h"
#include "BASE/bitpeer.h"
#include "BASE/bitpeer_state.h"
#include "BASE/bitpeerid.h"
#include "BASE/bufferio.h"
#include "BASE/content.h"
#include "BASE/iplist.h"
#include "BASE/peerwire.h"
#include "BASE/stream.h"
#include "BASE/trnsport.h"
#include "corelib/debug.h"
#include "corelib/random.h"
#include "corelib/text.h"
#include "corelib/thread.h"

// Drives one peer connection from its first bytes until piece messages flow. BitPeer_Identify
// classifies an incoming connection and picks its torrent. BitPeer_Turn then steps through the
// phases, calling Sync, SendHandshake and ReceiveHandshake; ReceiveHandshake records the peer's id
// and sends our bitfield and, with Fast, the allowed-fast set. Checks read the input buffer in
// place, and bytes are consumed only once a handshake is whole and accepted, so a split handshake
// is re-examined from its start on each call. Failures log and return 0; Turn also closes the peer
// and reports through *handshakeFailed whether the failure counts against the handshake.
static const char THIS_MODULE[] = "BASE/bitpeer";

namespace {

const char kProtocol[] = "BitTorrent protocol";
// 19 is both the length of kProtocol and the first byte of a standard handshake.
constexpr int kProtocolLength = 19;
constexpr int kReservedAt = 20;  // standard handshake: reserved bytes, info hash, peer id
// 28 = 1 length byte + 19 protocol bytes + 8 reserved bytes; the 20-byte hash then ends at 48,
// where the peer id starts.
constexpr int kHashAt = 28;
constexpr int kPeerIdAt = 48;
constexpr int kMungeReservedAt = 20;  // obfuscated handshake: hash, reserved bytes, peer id
// 28 = 20 obscured-hash bytes + 8 reserved bytes; every field after the obscured hash is XORed
// with the key.
constexpr int kMungePeerIdAt = 28;
constexpr uint8_t kFastBit = 0x04;  // in reserved byte 7
constexpr int kHash = 20;

struct Hashes {
  uint8_t infoHash[kHash];
  uint8_t key[kHash];  // SHA-1 of the info hash: the obfuscation key
  uint8_t obscured[kHash];  // info hash XOR key, how a Munge handshake opens
};

// Recomputed on every call; builders and checkers of both handshake forms take their values from
// here, so sending and receiving use the same derivation.
Hashes HashesOf(Content* content) {
  Hashes h;
  Content_GetInfoHash(content, h.infoHash, kHash);
  Content_GetInfoHashDigest(content, h.key, kHash);
  for (int i = 0; i < kHash; i++) h.obscured[i] = h.infoHash[i] ^ h.key[i];
  return h;
}

int Held(BitPeer* peer) { return Stream_InLength(peer->stream); }
const uint8_t* Bytes(BitPeer* peer) { return Stream_InBytes(peer->stream); }

// Compares what has arrived of a field (from offset at, length bytes) with what it must be.
bool PartMatches(BitPeer* peer, int at, const uint8_t* expected, int length) {
  // Example: 30 bytes held, at 28, length 20: only the 2 arrived bytes are compared; with 28 or
  // fewer held nothing is compared and the field counts as matching so far.
  int available = Held(peer) - at;
  if (available <= 0) return true;
  return std::memcmp(Bytes(peer) + at, expected, size_t(available < length ? available : length)) == 0;
}

// Reads bytes 0-19; BitPeer_Identify calls this only with BITPEER_MUNGE_SIZE bytes held, which by
// the Munge layout is at least 48.
bool IsStandardHeader(const uint8_t* bytes) {
  return bytes[0] == kProtocolLength && std::memcmp(bytes + 1, kProtocol, kProtocolLength) == 0;
}

void TypeText(BitPeer* peer, char* text, int size) { BitPeer_TypeText(peer->type, text, size); }

int Fail(BitPeer* peer, const char* line) {
  BitPeer_Log(peer, "%s", line);
  return 0;
}

// Measured from phaseStarted, so the limit applies to the current phase rather than to the whole
// handshake.
bool Expired(BitPeer* peer) { return Time_Seconds() - peer->phaseStarted >= peer->handshakeTimeout; }

// A tracker may list our own address; its handshake carries our own id.
bool IsOurOwnId(BitPeer* peer, const uint8_t* id) {
  uint8_t own[BITPEER_PEER_ID_SIZE];
  peer->manager.getPeerId(peer->manager.context, own);
  return std::memcmp(own, id, BITPEER_PEER_ID_SIZE) == 0;
}

void RecordPeerId(BitPeer* peer, const uint8_t* id) {
  std::memcpy(peer->peerId, id, BITPEER_PEER_ID_SIZE);
  peer->peerIdKnown = 1;
  BitPeerId_ClientText(peer->peerId, peer->clientText, sizeof peer->clientText);
  BitPeer_Log(peer, "Client type [%s]", peer->clientText);
  // Written to the address list only when this peer has an entry there.
  if (peer->swarm.addresses && peer->entry) IPList_SetPeerId(peer->swarm.addresses, peer->entry, peer->peerId);
}

// The other 7 reserved bytes stay zero from the memset.
void BuildStandard(BitPeer* peer, const Hashes& h, uint8_t out[BITPEER_HANDSHAKE_SIZE]) {
  std::memset(out, 0, BITPEER_HANDSHAKE_SIZE);
  out[0] = kProtocolLength;
  std::memcpy(out + 1, kProtocol, kProtocolLength);
  if (BitPeer_AdvertisesFast(peer)) out[kReservedAt + 7] = kFastBit;
  std::memcpy(out + kHashAt, h.infoHash, kHash);
  peer->manager.getPeerId(peer->manager.context, out + kPeerIdAt);
}

// Byte i of the reserved field and byte i of the peer id are both XORed with key[i], the same
// positions CheckMunge undoes.
void BuildMunge(BitPeer* peer, const Hashes& h, uint8_t out[BITPEER_MUNGE_SIZE]) {
  uint8_t reserved[8] = {};
  if (BitPeer_AdvertisesFast(peer)) reserved[7] = kFastBit;
  uint8_t peerId[BITPEER_PEER_ID_SIZE];
  peer->manager.getPeerId(peer->manager.context, peerId);
  std::memcpy(out, h.obscured, kHash);
  for (int i = 0; i < 8; i++) out[kMungeReservedAt + i] = reserved[i] ^ h.key[i];
  for (int i = 0; i < kHash; i++) out[kMungePeerIdAt + i] = peerId[i] ^ h.key[i];
}

// A whole handshake as read: its size, the peer's Fast bit and its peer id.
struct Received {
  int size;
  int fastBit;
  uint8_t peerId[BITPEER_PEER_ID_SIZE];
};

// 1 with *whole set once the handshake is whole; 0 when what arrived already fails.
int CheckMunge(BitPeer* peer, const Hashes& h, int* whole, Received* got) {
  // The obscured hash is compared as it arrives so a wrong torrent fails early; the reserved bytes
  // and peer id have no fixed value to compare.
  if (!PartMatches(peer, 0, h.obscured, kHash)) return Fail(peer, "Handshake failed on hash");
  *whole = Held(peer) >= BITPEER_MUNGE_SIZE;
  if (!*whole) return 1;
  const uint8_t* bytes = Bytes(peer);
  got->size = BITPEER_MUNGE_SIZE;
  got->fastBit = ((bytes[kMungeReservedAt + 7] ^ h.key[7]) & kFastBit) != 0;
  for (int i = 0; i < kHash; i++) got->peerId[i] = bytes[kMungePeerIdAt + i] ^ h.key[i];
  return 1;
}

int CheckStandard(BitPeer* peer, const Hashes& h, int* whole, Received* got) {
  const uint8_t* bytes = Bytes(peer);
  // ReceiveHandshake returns before calling this when nothing is held, so byte 0 exists here.
  if (bytes[0] != kProtocolLength) {
    BitPeer_Log(peer, "Handshake failed on protocol length (%d:%d)", peer->type, bytes[0]);
    return 0;
  }
  if (!PartMatches(peer, 1, reinterpret_cast<const uint8_t*>(kProtocol), kProtocolLength))
    return Fail(peer, "Handshake failed on protocol");
  if (!PartMatches(peer, kHashAt, h.infoHash, kHash)) return Fail(peer, "Handshake failed on hash");
  *whole = Held(peer) >= BITPEER_HANDSHAKE_SIZE;
  if (!*whole) return 1;
  got->size = BITPEER_HANDSHAKE_SIZE;
  got->fastBit = (bytes[kReservedAt + 7] & kFastBit) != 0;
  std::memcpy(got->peerId, bytes + kPeerIdAt, kHash);
  return 1;
}

// The chance, out of 100, that each piece stays set in a thinned seed bitfield; any mode other
// than Super or Stealth gets 90.
int SeedingPercent(int mode) {
  switch (mode) {
    case BITPEER_SEED_SUPER: return 5;
    case BITPEER_SEED_STEALTH: return 80;
    default: return 90;
  }
}

const char* SeedingName(int mode) {
  switch (mode) {
    case BITPEER_SEED_NORMAL: return "Normal";
    case BITPEER_SEED_SUPER: return "Super";
    case BITPEER_SEED_STEALTH: return "Stealth";
    default: return "Unknown";
  }
}

// A seed shows all of its pieces, or in the other modes a random share of them.
void BuildAdvertised(BitPeer* peer, Bitfield* have) {
  Bitfield_Copy(peer->advertised, have);
  int32_t count = Bitfield_Size(have);
  // Non-seeds and empty torrents advertise exactly what they have, with no log line.
  if (count == 0 || !Bitfield_IsFull(have)) return;
  if (peer->seedingMode != BITPEER_SEED_NORMAL) {
    Random* random = peer->manager.getRandom(peer->manager.context);
    uint32_t percent = uint32_t(SeedingPercent(peer->seedingMode));
    // A piece stays set when a draw mod 100 is below percent; with Super mode and 1000 pieces
    // about 50 stay set.
    for (int32_t piece = 0; piece < count; piece++)
      if (Random_Next(random) % 100 >= percent) Bitfield_Clear(peer->advertised, piece);
  }
  int32_t shown = Bitfield_Count(peer->advertised);
  BitPeer_Log(peer, "Seeding mode (%s) - %d of %d (%.2f%%)", SeedingName(peer->seedingMode), shown, count,
              100.0 * shown / count);
}

// BEP 6: the pieces the peer may ask for while we choke it, computed from the peer's address
// and kept; then suggestions for those of them that we show.
int GenerateFastSet(BitPeer* peer) {
  IpAddress address{};
  int port = 0;
  if (!Transport_GetRemoteAddress(peer->transport, &address, &port))
    return Fail(peer, "Allowed fast set failed - no peer address");
  Content* content = BitPeer_Content(peer);
  uint8_t infoHash[kHash];
  Content_GetInfoHash(content, infoHash, kHash);
  // Fills peer->fastSet and peer->fastSetCount from the peer's address, the info hash and the
  // piece count, with BITPEER_FAST_SET_SIZE as the requested size.
  PeerWire_AllowedFastSet(address, infoHash, Content_GetPieceCount(content), BITPEER_FAST_SET_SIZE, peer->fastSet,
                          &peer->fastSetCount);
  // Every AllowFast goes out before any Suggest; the first send that fails fails the whole call.
  for (int i = 0; i < peer->fastSetCount; i++)
    if (!Stream_SendAllowFast(peer->stream, peer->fastSet[i])) return 0;
  // Only pieces we advertise are suggested, so a thinned seed bitfield is not contradicted.
  for (int i = 0; i < peer->fastSetCount; i++)
    if (Bitfield_Test(peer->advertised, peer->fastSet[i]) && !Stream_SendSuggest(peer->stream, peer->fastSet[i]))
      return 0;
  return 1;
}

// handshake becomes the *handshakeFailed report: 1 for failures during the handshake, 0 for
// connect failures and read or write failures.
int Close(BitPeer* peer, const char* reason, int handshake, int* handshakeFailed) {
  BitPeer_Close(peer, reason, 1);
  *handshakeFailed = handshake;
  return 0;
}

int TurnIncomingContact(BitPeer* peer, int* handshakeFailed) {
  int filled = Stream_Fill(peer->stream);
  // With nothing held, keep waiting while the fill succeeds; a failed fill with nothing held means
  // the peer closed.
  if (Held(peer) == 0) return filled ? 1 : Close(peer, "Handshake Phase (Sync)", 1, handshakeFailed);
  // Encrypted types go straight to the key exchange; when identification already ran the
  // receiver's first steps, BitPeer_KeyExchangeStep continues from the keyStep left there.
  if (peer->type & (BITPEER_PLAINTEXT | BITPEER_PE)) return BitPeer_SetPhase(peer, BITPEER_KEYEXCHANGE);
  // Standard and Munge connections confirm the hash again before moving to SELECT, where our
  // handshake is sent.
  if (!BitPeer_Sync(peer, BITPEER_SELECT)) return Close(peer, "Handshake Phase (Sync)", 1, handshakeFailed);
  return 1;
}

int TurnOutgoingContact(BitPeer* peer, int ready, int* handshakeFailed) {
  // A failed connect reports 0, so it is not counted as a handshake failure.
  if (ready & BITPEER_BROKEN) {
    BitPeer_Log(peer, "Unable to connect [%s]", Transport_GetErrorText(peer->transport));
    return Close(peer, "Connect failed", 0, handshakeFailed);
  }
  // Writability means the connect finished; until then keep waiting.
  if (!(ready & BITPEER_WRITABLE)) return 1;
  if (!(peer->type & (BITPEER_PLAINTEXT | BITPEER_PE))) return BitPeer_SetPhase(peer, BITPEER_SELECT);
  if (!BitPeer_StartKeyExchange(peer)) return Close(peer, "Handshake Phase (KeyExchange)", 1, handshakeFailed);
  return BitPeer_SetPhase(peer, BITPEER_KEYEXCHANGE);
}

int TurnSelect(BitPeer* peer, int* handshakeFailed) {
  if (!Stream_Flush(peer->stream)) return Close(peer, "Handshake Phase (Select)", 1, handshakeFailed);
  // Our handshake is queued only after earlier output has fully drained.
  if (BufferIO_Length(Stream_GetOut(peer->stream)) > 0) return 1;
  if (!BitPeer_SendHandshake(peer)) return Close(peer, "Handshake Phase (Write)", 1, handshakeFailed);
  return BitPeer_SetPhase(peer, BITPEER_NEGOTIATE);
}

int TurnNegotiate(BitPeer* peer, int* handshakeFailed) {
  if (!BitPeer_ReceiveHandshake(peer, BITPEER_GOOD)) return Close(peer, "Handshake Phase (Read)", 1, handshakeFailed);
  // The address is marked good only when the handshake moved the peer to GOOD.
  if (peer->phase == BITPEER_GOOD && peer->swarm.addresses && peer->entry)
    IPList_MarkGood(peer->swarm.addresses, peer->entry);
  return 1;
}

// The torrent an incoming connection's first bytes name: the info hash of a standard handshake
// or the obscured hash a Munge handshake opens with.
Content* FindByHash(Content* const* contents, int count, const uint8_t* bytes, bool standard) {
  for (int i = 0; i < count; i++) {
    Hashes h = HashesOf(contents[i]);
    // A standard handshake names the torrent by the plain info hash at byte 28, a Munge one by the
    // obscured hash at byte 0; the first match in list order wins.
    if (standard ? std::memcmp(bytes + kHashAt, h.infoHash, kHash) == 0 : std::memcmp(bytes, h.obscured, kHash) == 0)
      return contents[i];
  }
  return nullptr;
}

int RefuseClosed(BitPeer* peer, Content* content, const char* outcome) {
  char name[CONTENT_TEXT_SIZE];
  Content_GetSourceName(content, name, sizeof name);
  BitPeer_Log(peer, "Closed torrent '%s' - %s", name, outcome);
  return 0;
}

int Take(BitPeer* peer, Content* content, int type, Content** matched) {
  peer->type = type;
  *matched = content;
  return 1;
}

}  // namespace

// Returns 1 both while waiting for bytes and after a match, 0 to reject; only a match sets
// *matched, so the caller tells waiting from matched by it. Expiry is checked first on every call.
int BitPeer_Identify(BitPeer* peer, Content* const* contents, int count, Content** matched) {
  CHECK_OBJECT(peer, BitPeer_Class);
  CHECK_POINTER(matched);
  CHECK_ASSERT(count == 0 || contents, "No torrent list\n");
  CHECK_ASSERT(peer->managerSet, "BitPeer without its manager\n");
  *matched = nullptr;
  if (Expired(peer)) return Fail(peer, "Identification timed out - connection closed");
  // Once a key exchange has begun, later calls continue it instead of classifying the bytes again.
  if (peer->phase == BITPEER_IDENTIFY) return BitPeer_IdentifyKeyExchange(peer, contents, count, matched);
  if (!Stream_Fill(peer->stream)) return Fail(peer, "Scan failed - connection closed");
  // BITPEER_MUNGE_SIZE bytes cover the standard header and hash (bytes 0-47) as well as the Munge
  // obscured hash, so classification waits for all of them.
  if (Held(peer) < BITPEER_MUNGE_SIZE) return 1;
  const uint8_t* bytes = Bytes(peer);
  int accepted = peer->manager.getAcceptTypes(peer->manager.context);
  if (IsStandardHeader(bytes)) {
    if (!(accepted & BITPEER_NORMAL)) return Fail(peer, "Identified as normal connection - not currently acceptable type");
    Content* found = FindByHash(contents, count, bytes, true);
    if (!found) return Fail(peer, "Unknown info hash - connection closed");
    // A closed torrent refuses both unencrypted forms; only an encrypted exchange can reach it.
    if (Content_GetClosed(found))
      return RefuseClosed(peer, found, "client rejected - attempting to contact as a non-secure connection");
    return Take(peer, found, BITPEER_NORMAL, matched);
  }
  if (Content* found = FindByHash(contents, count, bytes, false)) {
    if (!(accepted & BITPEER_MUNGE)) return Fail(peer, "Identified as munge connection - not currently acceptable type");
    if (Content_GetClosed(found)) return RefuseClosed(peer, found, "munge connection refused");
    return Take(peer, found, BITPEER_MUNGE, matched);
  }
  // Bytes that match neither form are taken as the opening of an encrypted exchange, and only when
  // that type is accepted.
  if (!(accepted & BITPEER_PE)) return Fail(peer, "Unable to identify acceptable connection type");
  if (!BitPeer_StartKeyExchange(peer)) return 0;
  BitPeer_SetPhase(peer, BITPEER_IDENTIFY);
  return BitPeer_IdentifyKeyExchange(peer, contents, count, matched);
}

int BitPeer_Sync(BitPeer* peer, int next) {
  CHECK_OBJECT(peer, BitPeer_Class);
  if (!Stream_Fill(peer->stream)) return Fail(peer, "Sync failed - connection closed");
  Hashes h = HashesOf(BitPeer_Content(peer));
  // Only the hash is compared, at byte 0 for Munge and byte 28 otherwise; the bytes stay buffered
  // for BitPeer_ReceiveHandshake.
  bool munge = peer->type == BITPEER_MUNGE;
  if (!(munge ? PartMatches(peer, 0, h.obscured, kHash) : PartMatches(peer, kHashAt, h.infoHash, kHash)))
    return Fail(peer, "Sync failed on hash");
  // The phase moves on only once as many bytes as a Munge handshake are held.
  if (Held(peer) < BITPEER_MUNGE_SIZE) return 1;
  char type[32];
  TypeText(peer, type, sizeof type);
  BitPeer_SetPhase(peer, next);
  return BitPeer_Log(peer, "Handshake Sync (%s)", type);
}

int BitPeer_SendHandshake(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  // Returns 1 without resending, because both TurnSelect and the key exchange's SendHashes and
  // ReadOffer reach this call.
  if (peer->handshakeSent) return 1;
  Hashes h = HashesOf(BitPeer_Content(peer));
  uint8_t bytes[BITPEER_HANDSHAKE_SIZE];
  // The buffer is sized for a standard handshake; for Munge only its first BITPEER_MUNGE_SIZE
  // bytes are filled and sent.
  int size = peer->type == BITPEER_MUNGE ? BITPEER_MUNGE_SIZE : BITPEER_HANDSHAKE_SIZE;
  if (peer->type == BITPEER_MUNGE)
    BuildMunge(peer, h, bytes);
  else
    BuildStandard(peer, h, bytes);
  if (!Stream_SendRaw(peer->stream, bytes, size)) return 0;
  peer->handshakeSent = 1;
  char type[32];
  TypeText(peer, type, sizeof type);
  BitPeer_Log(peer, "Handshake Sent (%s)", type);
  return BitPeer_Trace(peer, "Handshake sent: FastExtension(%d)\n", BitPeer_AdvertisesFast(peer));
}

int BitPeer_ReceiveHandshake(BitPeer* peer, int next) {
  CHECK_OBJECT(peer, BitPeer_Class);
  int filled = Stream_Fill(peer->stream);
  // With nothing held, keep waiting while the fill succeeds; a failed fill means the peer closed.
  if (Held(peer) == 0) return filled ? 1 : Fail(peer, "Handshake failed - connection closed");
  Hashes h = HashesOf(BitPeer_Content(peer));
  int whole = 0;
  Received got{};
  int fine = peer->type == BITPEER_MUNGE ? CheckMunge(peer, h, &whole, &got) : CheckStandard(peer, h, &whole, &got);
  if (!fine) return 0;
  // Data that matches so far but is incomplete waits for more, unless the connection has closed.
  if (!whole) return filled ? 1 : Fail(peer, "Handshake failed - connection closed");
  // Fast messages are used only when both sides set the bit.
  peer->fast = BitPeer_AdvertisesFast(peer) && got.fastBit;
  peer->lastMessage = Time_Seconds();
  BitPeer_Trace(peer, "Handshake received: FastExtension(%d)\n", got.fastBit);
  if (peer->swarm.hasGoodTwin(peer->swarm.context, peer)) {
    peer->entry = nullptr;  // the address entry is the live connection's
    return Fail(peer, "BitPeer already connected");
  }
  // The id is compared as received, before RecordPeerId stores it on the peer.
  if (IsOurOwnId(peer, got.peerId)) {
    peer->self = 1;
    return Fail(peer, "Connected to ourselves");
  }
  RecordPeerId(peer, got.peerId);
  // Consumed only after every check passed; bytes beyond the handshake stay buffered for the
  // message phase.
  if (!Stream_Consume(peer->stream, got.size)) return Fail(peer, "Handshake failed on pickup");
  if (peer->fast) BitPeer_Log(peer, "Fast extension support detected");
  // The bitfield depends on peer->fast set above and must go out before the phase changes.
  if (!BitPeer_SendBitfield(peer)) return 0;
  char type[32];
  TypeText(peer, type, sizeof type);
  BitPeer_SetPhase(peer, next);
  return BitPeer_Log(peer, "Handshake Verified (%s)", type);
}

int BitPeer_SendBitfield(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  Bitfield* have = Content_GetHave(BitPeer_Content(peer));
  BuildAdvertised(peer, have);
  int sent;
  // Without Fast the advertised bitfield is always sent; with Fast a complete or empty have set
  // goes out as HaveAll or HaveNone.
  if (!peer->fast)
    sent = Stream_SendBitfield(peer->stream, Bitfield_Bytes(peer->advertised), Bitfield_ByteLength(peer->advertised));
  else if (Bitfield_IsFull(have))
    sent = Stream_SendHaveAll(peer->stream);
  else if (Bitfield_IsEmpty(have))
    sent = Stream_SendHaveNone(peer->stream);
  else
    sent = Stream_SendBitfield(peer->stream, Bitfield_Bytes(peer->advertised), Bitfield_ByteLength(peer->advertised));
  // The allowed-fast set follows the bitfield; started is stamped only when both went out.
  if (!sent || (peer->fast && !GenerateFastSet(peer))) return 0;
  peer->started = Time_Seconds();
  return 1;
}

int BitPeer_NoteDue(BitPeer* peer, double* due) {
  CHECK_OBJECT(peer, BitPeer_Class);
  CHECK_POINTER(due);
  int phase = peer->phase;
  // SELECT and HANDOFF ask to run at once; the other handshake phases except IDENTIFY ask to run
  // at their timeout so BitPeer_Turn can expire them.
  if (phase == BITPEER_SELECT || phase == BITPEER_HANDOFF)
    Time_NoteDue(due, Time_Seconds());  // acts without waiting for the socket
  else if (phase > BITPEER_INACTIVE && phase != BITPEER_IDENTIFY && phase < BITPEER_GOOD)
    Time_NoteDue(due, peer->phaseStarted + peer->handshakeTimeout);
  // What the traffic shaper refused is asked for again when it said.
  for (const BitPeerHold* hold : {&peer->requestHold, &peer->serveHold})
    if (phase == BITPEER_GOOD && hold->held) Time_NoteDue(due, hold->until);
  return 1;
}

int BitPeer_Turn(BitPeer* peer, int ready, int* handshakeFailed) {
  CHECK_OBJECT(peer, BitPeer_Class);
  CHECK_POINTER(handshakeFailed);
  *handshakeFailed = 0;
  int phase = peer->phase;
  // INACTIVE, IDENTIFY (driven by BitPeer_Identify) and failed phases are left untouched.
  if (phase == BITPEER_INACTIVE || phase == BITPEER_IDENTIFY || phase >= BITPEER_FAILURE) return 1;
  if (phase != BITPEER_GOOD && Expired(peer)) {
    BitPeer_Log(peer, "Handshake timed out in phase %s after %.1f secs", BitPeer_PhaseName(phase),
                Time_Seconds() - peer->phaseStarted);
    // An address that never answered the connect is unreachable, whatever the handshake type.
    int connected = peer->incoming || phase != BITPEER_CONTACT;
    return Close(peer, connected ? "Handshake timeout" : "Connect timeout", connected, handshakeFailed);
  }
  switch (phase) {
    case BITPEER_CONTACT:
    case BITPEER_HANDOFF:
      // CONTACT and HANDOFF share one handler; the direction decides between reading first bytes
      // and waiting for the connect.
      return peer->incoming ? TurnIncomingContact(peer, handshakeFailed)
                            : TurnOutgoingContact(peer, ready, handshakeFailed);
    case BITPEER_SELECT:
      return TurnSelect(peer, handshakeFailed);
    case BITPEER_KEYEXCHANGE:
      // BitPeer_KeyExchangeStep moves the phase to NEGOTIATE itself once its last step is done.
      if (!BitPeer_KeyExchangeStep(peer, BITPEER_NEGOTIATE))
        return Close(peer, "Handshake Phase (KeyExchange)", 1, handshakeFailed);
      return 1;
    case BITPEER_NEGOTIATE:
      return TurnNegotiate(peer, handshakeFailed);
    // Any other phase, GOOD included, runs the message read and write ticks; their failures report
    // 0 for *handshakeFailed.
    default:
      if (!BitPeer_ReadTick(peer)) return Close(peer, "Read Handler", 0, handshakeFailed);
      return BitPeer_WriteTick(peer) ? 1 : Close(peer, "Write Handler", 0, handshakeFailed);
  }
}
