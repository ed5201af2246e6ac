// Peer connection: message stream encryption. A 768-bit Diffie-Hellman exchange, the hashes that
// name the torrent, and RC4 keystreams for both directions, run before the BitTorrent handshake.
// The outgoing side is the initiator (A), the incoming side the receiver (B). Every step waits
// until all of its bytes have arrived, so segments may be split anywhere.
#include <cstring>

#include "BASE/bitpeer.h"
#include "BASE/bitpeer_state.h"
#include "BASE/bufferio.h"
#include "BASE/content.h"
#include "BASE/stream.h"
#include "corelib/bigint.h"
#include "corelib/debug.h"
#include "corelib/random.h"
#include "corelib/sha1.h"

static const char THIS_MODULE[] = "BASE/bitpeer";

namespace {

const char kPrime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A"
    "431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";
const char kGenerator[] = "2";
constexpr int kHash = BITPEER_HASH_SIZE;
constexpr int kHeaderSize = 14;  // VC, crypto field, pad length
constexpr int kCryptoAt = 8;
constexpr int kPadLengthAt = 12;
constexpr int kPadMask = 0x1FF;    // PadA and PadB: 0 to 511 bytes
constexpr int kVcWindow = 532;     // the initiator finds the VC starting before this offset
constexpr int kReq1Window = 608;   // the receiver finds req1 starting before this offset
constexpr int kReceiverIdentified = 3;  // the receiver's steps before this one run during identification
constexpr int kLastStep = 5;            // the step that moves to the next phase

// What a step did.
enum Step { kFailed, kAdvanced, kWaiting };

int Held(BitPeer* peer) { return Stream_InLength(peer->stream); }
const uint8_t* Bytes(BitPeer* peer) { return Stream_InBytes(peer->stream); }
BufferIO* In(BitPeer* peer) { return Stream_GetIn(peer->stream); }
BufferIO* Out(BitPeer* peer) { return Stream_GetOut(peer->stream); }

Step Failed(BitPeer* peer, const char* line) {
  BitPeer_Log(peer, "%s", line);
  return kFailed;
}

Step Advance(BitPeer* peer) {
  peer->keyStep++;
  return kAdvanced;
}

uint32_t Be32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}
int Be16(const uint8_t* bytes) { return bytes[0] << 8 | bytes[1]; }

void Hash(const char* name, const uint8_t* a, int aLength, const uint8_t* b, int bLength, uint8_t out[kHash]) {
  uint8_t joined[4 + BITPEER_KEY_SIZE + kHash];
  std::memcpy(joined, name, 4);
  std::memcpy(joined + 4, a, size_t(aLength));
  if (bLength > 0) std::memcpy(joined + 4 + aLength, b, size_t(bLength));
  Sha1_Compute(joined, 4 + aLength + bLength, out);
}

// A public value of 0, 1 or P-1 and above gives a secret an observer knows.
bool Degenerate(const uint8_t value[BITPEER_KEY_SIZE], const BigInt& prime) {
  uint8_t limit[BITPEER_KEY_SIZE];
  BigInt_StoreBytes(&prime, limit, BITPEER_KEY_SIZE);
  limit[BITPEER_KEY_SIZE - 1]--;  // P - 1: P is odd
  if (std::memcmp(value, limit, BITPEER_KEY_SIZE) >= 0) return true;
  for (int i = 0; i < BITPEER_KEY_SIZE - 1; i++)
    if (value[i]) return false;
  return value[BITPEER_KEY_SIZE - 1] <= 1;
}

// Our public value and a random pad of 0 to 511 bytes, sent raw.
Step SendPublic(BitPeer* peer) {
  uint8_t bytes[BITPEER_KEY_SIZE + kPadMask];
  uint8_t draw[2];
  if (!Random_SecureBytes(draw, sizeof draw)) return Failed(peer, "Key Exchange failed on random pad");
  int pad = (draw[0] << 8 | draw[1]) & kPadMask;
  std::memcpy(bytes, peer->keyPublic, BITPEER_KEY_SIZE);
  if (pad > 0 && !Random_SecureBytes(bytes + BITPEER_KEY_SIZE, pad))
    return Failed(peer, "Key Exchange failed on random pad");
  if (!Stream_SendRaw(peer->stream, bytes, BITPEER_KEY_SIZE + pad))
    return Failed(peer, "Key Exchange failed - connection closed");
  BitPeer_Log(peer, "Key Exchange Sent (%d PadA)", pad);
  return Advance(peer);
}

// The peer's public value and from it the shared secret; the peer's pad stays buffered.
Step ReadPublic(BitPeer* peer) {
  if (Held(peer) < BITPEER_KEY_SIZE) return kWaiting;
  BigInt prime, theirs, secret, exponent;
  BigInt_LoadHex(&prime, kPrime);
  if (Degenerate(Bytes(peer), prime)) return Failed(peer, "Key Exchange failed on the peer's public value");
  BigInt_LoadBytes(&theirs, Bytes(peer), BITPEER_KEY_SIZE);
  BigInt_LoadBytes(&exponent, peer->keyPrivate, BITPEER_PRIVATE_SIZE);
  if (!BigInt_ModExpBits(&secret, &theirs, &exponent, BITPEER_PRIVATE_SIZE * 8, &prime) ||
      !BigInt_StoreBytes(&secret, peer->keyShared, BITPEER_KEY_SIZE))
    return Failed(peer, "Key Exchange failed on the shared secret");
  std::memset(peer->keyPrivate, 0, sizeof peer->keyPrivate);
  BitPeer_Log(peer, "Key Exchange Read (%d PadB)", Held(peer) - BITPEER_KEY_SIZE);
  if (!Stream_Consume(peer->stream, BITPEER_KEY_SIZE)) return Failed(peer, "Handshake failed on pickup");
  return Advance(peer);
}

// The offset where pattern starts before window in the buffered bytes; -1 when it is not there.
// Searches again only when more bytes arrived; *hopeless once it cannot be there any more.
int Find(BitPeer* peer, const uint8_t* pattern, int length, int window, bool* hopeless) {
  int held = Held(peer);
  *hopeless = false;
  if (held == peer->keyScanned) return -1;
  peer->keyScanned = held;
  const uint8_t* bytes = Bytes(peer);
  for (int at = 0; at < window && at + length <= held; at++)
    if (std::memcmp(bytes + at, pattern, size_t(length)) == 0) return at;
  *hopeless = held >= window - 1 + length;
  return -1;
}

// VC, a crypto field and a pad length, deciphered in place (once) as soon as all 14 have arrived.
Step ReadHeader(BitPeer* peer, uint32_t* crypto, int* pad) {
  if (Held(peer) < kHeaderSize) return kWaiting;
  BufferIO_Decipher(In(peer), kHeaderSize);
  const uint8_t* b = Bytes(peer);
  for (int i = 0; i < BITPEER_VC_SIZE; i++) {
    if (b[i] == 0) continue;
    BitPeer_Log(peer, "VC is not zero'd out %.2X%.2X%.2X%.2X%.2X%.2X%.2X%.2X", b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                b[7]);
    return kFailed;
  }
  *crypto = Be32(b + kCryptoAt);
  *pad = Be16(b + kPadLengthAt);
  if (*pad > BITPEER_PAD_LIMIT) {
    BitPeer_Log(peer, "Key Exchanged failed on PadD skip (%d)", *pad);
    return kFailed;
  }
  return kAdvanced;
}

Step UnsupportedCrypto(BitPeer* peer, uint32_t crypto) {
  BitPeer_Log(peer, "Key Exchanged failed on unsupported crypto (%.8X)", crypto);
  return kFailed;
}

// Deciphers and consumes n bytes; with rc4 everything after them is deciphered from now on (bytes
// already deciphered, such as the receiver's initial payload, stay as they are).
Step TakeDeciphered(BitPeer* peer, int n, bool rc4) {
  BufferIO_Decipher(In(peer), n);
  if (!Stream_Consume(peer->stream, n)) {
    BitPeer_Log(peer, "Key Exchanged failed on PadD skip (%d)", n);
    return kFailed;
  }
  if (rc4) {
    BufferIO_Decipher(In(peer), Held(peer));
    BufferIO_SetCipher(In(peer), 1);
  }
  return kAdvanced;
}

// Enciphered: VC, the crypto field, no pad and, for the initiator, the length of our handshake
// as the initial payload.
int SendHeader(BitPeer* peer, uint32_t crypto, bool payload) {
  uint8_t header[kHeaderSize + 2] = {};
  for (int i = 0; i < 4; i++) header[kCryptoAt + i] = uint8_t(crypto >> (24 - 8 * i));
  header[kHeaderSize + 1] = BITPEER_HANDSHAKE_SIZE;
  BufferIO_SetCipher(Out(peer), 1);
  return Stream_SendRaw(peer->stream, header, payload ? kHeaderSize + 2 : kHeaderSize);
}

// Initiator, step 2: req1 and req2 XOR req3 in clear, then enciphered VC, the method offered (a
// closed torrent offers RC4 only), no PadC and our handshake as the initial payload.
Step SendHashes(BitPeer* peer) {
  bool closed = Content_GetClosed(BitPeer_Content(peer));
  uint32_t offer = peer->type == BITPEER_PE                     ? BITPEER_CRYPTO_RC4
                   : peer->type == BITPEER_PLAINTEXT && !closed ? BITPEER_CRYPTO_PLAIN
                                                                : 0;
  if (!offer) {
    BitPeer_Log(peer, "Unsupported encryption mode (%d)", peer->type);
    return kFailed;
  }
  uint8_t hashes[2 * kHash];
  BitPeer_ExchangeHashes(peer, nullptr, hashes, hashes + kHash);
  if (!Stream_SendRaw(peer->stream, hashes, sizeof hashes)) return Failed(peer, "Key Exchange failed - connection closed");
  BitPeer_KeyStream(peer, In(peer), "keyB");
  BitPeer_KeyStream(peer, Out(peer), "keyA");
  if (!SendHeader(peer, offer, true) || !BitPeer_SendHandshake(peer))
    return Failed(peer, "Key Exchange failed - connection closed");
  if (offer == BITPEER_CRYPTO_PLAIN) BufferIO_SetCipher(Out(peer), 0);
  BufferIO_PeekKeystream(In(peer), peer->keyVc, BITPEER_VC_SIZE);
  peer->keyOffered = int(offer);
  BitPeer_Log(peer, "Key Exchange Send Hash");
  return Advance(peer);
}

// Initiator, step 3: PadB ends where the enciphered VC starts.
Step FindVc(BitPeer* peer) {
  bool hopeless = false;
  int at = Find(peer, peer->keyVc, BITPEER_VC_SIZE, kVcWindow, &hopeless);
  if (hopeless) return Failed(peer, "Key Exchange failed - no VC within the pad");
  if (at < 0) return kWaiting;
  if (!Stream_Consume(peer->stream, at)) return Failed(peer, "Handshake failed on pickup");
  BitPeer_Log(peer, "Key Exchange VC (%d)", at);
  return Advance(peer);
}

// Initiator, step 4: the method the receiver selected (only the one offered) and padD.
Step ReadSelect(BitPeer* peer) {
  uint32_t select = 0;
  int pad = 0;
  Step header = ReadHeader(peer, &select, &pad);
  if (header != kAdvanced) return header;
  if (select != uint32_t(peer->keyOffered)) return UnsupportedCrypto(peer, select);
  if (Held(peer) < kHeaderSize + pad) return kWaiting;
  if (TakeDeciphered(peer, kHeaderSize + pad, select == BITPEER_CRYPTO_RC4) != kAdvanced) return kFailed;
  BitPeer_Log(peer, "Key Exchange Crypto Select");
  return Advance(peer);
}

// Receiver, step 2: PadA ends where req1 starts.
Step FindReq1(BitPeer* peer) {
  uint8_t req1[kHash];
  Hash("req1", peer->keyShared, BITPEER_KEY_SIZE, nullptr, 0, req1);
  bool hopeless = false;
  int at = Find(peer, req1, kHash, kReq1Window, &hopeless);
  if (hopeless) return Failed(peer, "Key Exchange failed - no req1 within the pad");
  if (at < 0) return kWaiting;
  if (!Stream_Consume(peer->stream, at + kHash)) return Failed(peer, "Handshake failed on pickup");
  BitPeer_Log(peer, "Key Exchange Req1");
  return Advance(peer);
}

// Receiver, step 3 after the hand-off: req2 XOR req3 of our own torrent, then the keys.
Step CheckOwnTorrent(BitPeer* peer) {
  if (Held(peer) < kHash) return kWaiting;
  uint8_t req1[kHash], expected[kHash];
  BitPeer_ExchangeHashes(peer, nullptr, req1, expected);
  if (std::memcmp(Bytes(peer), expected, kHash) != 0) return Failed(peer, "Key Exchange failed on req2 ^ req3");
  if (!Stream_Consume(peer->stream, kHash)) return Failed(peer, "Handshake failed on pickup");
  BitPeer_KeyStream(peer, In(peer), "keyA");
  BitPeer_KeyStream(peer, Out(peer), "keyB");
  BitPeer_Log(peer, "Key Exchange Req2 ^ Req3");
  return Advance(peer);
}

// The receiver's choice: plaintext whenever offered, else RC4; a closed torrent takes RC4 only.
uint32_t Choose(uint32_t provide, bool closed) {
  if (closed) return provide & BITPEER_CRYPTO_RC4;
  if (provide & BITPEER_CRYPTO_PLAIN) return BITPEER_CRYPTO_PLAIN;
  return provide & BITPEER_CRYPTO_RC4;
}

// Receiver, step 4: the offer, PadC and the initial payload (the peer's handshake, left buffered
// in clear); then our select and our handshake.
Step ReadOffer(BitPeer* peer) {
  uint32_t provide = 0;
  int pad = 0;
  Step header = ReadHeader(peer, &provide, &pad);
  if (header != kAdvanced) return header;
  uint32_t select = Choose(provide, Content_GetClosed(BitPeer_Content(peer)));
  if (!select) return UnsupportedCrypto(peer, provide);
  int lengthAt = kHeaderSize + pad;
  if (Held(peer) < lengthAt + 2) return kWaiting;
  BufferIO_Decipher(In(peer), lengthAt + 2);
  int payload = Be16(Bytes(peer) + lengthAt);
  if (Held(peer) < lengthAt + 2 + payload) return kWaiting;
  BufferIO_Decipher(In(peer), lengthAt + 2 + payload);
  bool rc4 = select == BITPEER_CRYPTO_RC4;
  if (TakeDeciphered(peer, lengthAt + 2, rc4) != kAdvanced) return kFailed;
  peer->type = rc4 ? BITPEER_PE : BITPEER_PLAINTEXT;
  if (!SendHeader(peer, select, false)) return Failed(peer, "Key Exchange failed - connection closed");
  if (!rc4) BufferIO_SetCipher(Out(peer), 0);
  if (!BitPeer_SendHandshake(peer)) return Failed(peer, "Key Exchange failed - connection closed");
  BitPeer_Log(peer, "Key Exchange Checked Hash");
  return Advance(peer);
}

Step InitiatorStep(BitPeer* peer) {
  switch (peer->keyStep) {
    case 0: return SendPublic(peer);
    case 1: return ReadPublic(peer);
    case 2: return SendHashes(peer);
    case 3: return FindVc(peer);
    default: return ReadSelect(peer);
  }
}

Step ReceiverStep(BitPeer* peer) {
  switch (peer->keyStep) {
    case 0: return ReadPublic(peer);
    case 1: return SendPublic(peer);
    case 2: return FindReq1(peer);
    case 3: return CheckOwnTorrent(peer);
    default: return ReadOffer(peer);
  }
}

// Sends what waits and takes what arrived; 0 (logged) when the connection broke.
int Exchange(BitPeer* peer) {
  if (Stream_Flush(peer->stream) && Stream_Fill(peer->stream)) return 1;
  BitPeer_Log(peer, "Key Exchange failed - connection closed");
  return 0;
}

}  // namespace

int BitPeer_GenerateKeys(BitPeer* peer) {
  CHECK_OBJECT(peer, BitPeer_Class);
  BigInt prime, generator, exponent, value;
  BigInt_LoadHex(&prime, kPrime);
  BigInt_LoadHex(&generator, kGenerator);
  if (!Random_SecureBytes(peer->keyPrivate, BITPEER_PRIVATE_SIZE)) {
    BitPeer_Log(peer, "Key generation failed - no random bytes");
    return 0;
  }
  BigInt_LoadBytes(&exponent, peer->keyPrivate, BITPEER_PRIVATE_SIZE);
  if (!BigInt_ModExpBits(&value, &generator, &exponent, BITPEER_PRIVATE_SIZE * 8, &prime) ||
      !BigInt_StoreBytes(&value, peer->keyPublic, BITPEER_KEY_SIZE)) {
    BitPeer_Log(peer, "Key generated too large (%d)", BigInt_ByteLength(&value));
    return 0;
  }
  return 1;
}

int BitPeer_ExchangeHashes(BitPeer* peer, Content* content, uint8_t req1[BITPEER_HASH_SIZE],
                           uint8_t req2req3[BITPEER_HASH_SIZE]) {
  CHECK_OBJECT(peer, BitPeer_Class);
  CHECK_POINTER(req1);
  CHECK_POINTER(req2req3);
  uint8_t skey[kHash], req2[kHash], req3[kHash];
  Content_GetInfoHash(content ? content : BitPeer_Content(peer), skey, kHash);
  Hash("req1", peer->keyShared, BITPEER_KEY_SIZE, nullptr, 0, req1);
  Hash("req2", skey, kHash, nullptr, 0, req2);
  Hash("req3", peer->keyShared, BITPEER_KEY_SIZE, nullptr, 0, req3);
  for (int i = 0; i < kHash; i++) req2req3[i] = req2[i] ^ req3[i];
  return 1;
}

int BitPeer_KeyStream(BitPeer* peer, BufferIO* buffer, const char* name) {
  CHECK_OBJECT(peer, BitPeer_Class);
  CHECK_POINTER(name);
  CHECK_ASSERT(std::strlen(name) == 4, "Invalid key name\n");
  uint8_t skey[kHash], key[kHash];
  Content_GetInfoHash(BitPeer_Content(peer), skey, kHash);
  Hash(name, peer->keyShared, BITPEER_KEY_SIZE, skey, kHash, key);
  return BufferIO_SetKey(buffer, key, kHash);
}

int BitPeer_StartKeyExchange(BitPeer* peer) {
  peer->keyStep = 0;
  peer->keyScanned = -1;
  peer->keyOffered = 0;
  return BitPeer_GenerateKeys(peer);
}

int BitPeer_KeyExchangeStep(BitPeer* peer, int next) {
  CHECK_OBJECT(peer, BitPeer_Class);
  if (!Exchange(peer)) return 0;
  while (peer->keyStep < kLastStep) {
    Step step = peer->incoming ? ReceiverStep(peer) : InitiatorStep(peer);
    if (step == kFailed) return 0;
    if (step == kWaiting) return 1;
  }
  return BitPeer_SetPhase(peer, next);
}

int BitPeer_IdentifyKeyExchange(BitPeer* peer, Content* const* contents, int count, Content** matched) {
  if (!Exchange(peer)) return 0;
  while (peer->keyStep < kReceiverIdentified) {
    Step step = ReceiverStep(peer);
    if (step == kFailed) return 0;
    if (step == kWaiting) return 1;
  }
  if (Held(peer) < kHash) return 1;
  uint8_t req1[kHash], req2req3[kHash];
  for (int i = 0; i < count; i++) {
    BitPeer_ExchangeHashes(peer, contents[i], req1, req2req3);
    if (std::memcmp(Bytes(peer), req2req3, kHash) != 0) continue;
    peer->type = BITPEER_PE;
    *matched = contents[i];
    return 1;
  }
  BitPeer_Log(peer, "Unable to find content match - connection closed");
  return 0;
}
