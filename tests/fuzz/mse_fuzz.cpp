// libFuzzer target: the key exchange of a peer connection fed a peer's byte stream. The first byte
// chooses incoming (receiver) or outgoing (initiator), whether the harness plays an honest other end
// up to the keys (so that inputs reach the steps after them), which torrent it names and whether it
// leads with the verification constant; the second byte chooses how many bytes each read delivers,
// the next two the length of the harness's pad, and the four after them steer the transfer as in
// the bitpeer target (write room and hand-off, clock, shaper, picker mode). An honest other end
// sends its public value and pad, then (receiver) req1 and req2 XOR req3, and the rest of the input
// enciphered with the keystream that our side deciphers it with. Whatever arrives, the connection
// must stay within its torrent.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "corelib/bigint.h"
#include "corelib/memory.h"
#include "corelib/rc4.h"
#include "corelib/sha1.h"
#include "tests/fuzz/fuzz_mse.h"
#include "tests/fuzz/fuzz_peer.h"

using namespace fuzz_peer;

namespace {

const char kPrime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A"
    "431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";
constexpr int kKey = BITPEER_KEY_SIZE;

// The other end: what it sends (built once our public value is known) and what we sent it.
struct Feed {
  std::string input;   // the fuzzed bytes after the mode bytes
  std::string stream;  // honest: its public value and pad, the rest once Build ran
  size_t at;
  size_t chunk;
  int incoming;
  bool honest;
  bool built;
  bool leadVc;
  Content* named;
  std::string written;
  WriteRoom room;
};

constexpr size_t kHeader = 8;
Feed gFeed;
BigInt gPrime, gSecret;
std::string gPublic;  // the harness's public value

std::string Sha1Of(const std::string& bytes) { return FuzzMse_Sha1(bytes); }
std::string Power(const std::string& base) { return FuzzMse_Power(base, gSecret, gPrime); }

std::string InfoHash(Content* content) {
  uint8_t hash[20];
  Content_GetInfoHash(content, hash, sizeof hash);
  return std::string(reinterpret_cast<char*>(hash), 20);
}

// The rest of the input enciphered as the honest other end would send it.
std::string Encipher(const std::string& secret, const char* name, std::string bytes) {
  std::string key = Sha1Of(name + secret + InfoHash(gFeed.named));
  Rc4 rc4;
  Rc4_Key(&rc4, reinterpret_cast<const uint8_t*>(key.data()), int(key.size()));
  Rc4_Discard(&rc4, 1024);
  Rc4_Apply(&rc4, reinterpret_cast<uint8_t*>(bytes.data()), int64_t(bytes.size()));
  return bytes;
}

// Once our public value has been written: the rest of the honest other end's stream.
void Build() {
  gFeed.built = true;
  std::string secret = Power(gFeed.written.substr(0, kKey));
  std::string tail = (gFeed.leadVc ? std::string(8, '\0') : "") + gFeed.input;
  if (gFeed.incoming) {
    std::string req2 = Sha1Of("req2" + InfoHash(gFeed.named)), req3 = Sha1Of("req3" + secret);
    for (size_t i = 0; i < req2.size(); i++) req2[i] = char(req2[i] ^ req3[i]);
    gFeed.stream += Sha1Of("req1" + secret) + req2 + Encipher(secret, "keyA", tail);
  } else {
    gFeed.stream += Encipher(secret, "keyB", tail);
  }
}

int Incoming(void*) { return gFeed.incoming; }
int Read(void*, void* buffer, int size, int* count) {
  if (gFeed.honest && !gFeed.built && gFeed.written.size() >= size_t(kKey)) Build();
  size_t left = gFeed.stream.size() - gFeed.at;
  *count = int(std::min({left, gFeed.chunk, size_t(size)}));
  std::memcpy(buffer, gFeed.stream.data() + gFeed.at, size_t(*count));
  gFeed.at += size_t(*count);
  return 1;
}
int Write(void*, const void* bytes, int size, int* count) {
  *count = gFeed.written.size() < size_t(kKey) ? size : gFeed.room.Take(size);
  if (gFeed.written.size() < size_t(kKey)) gFeed.written.append(static_cast<const char*>(bytes), size_t(*count));
  return 1;
}
int Totals(void*, uint64_t* read, uint64_t* written) {
  *read = gFeed.at;
  *written = 0;
  return 1;
}
// exchanged: the connection runs the key exchange (an incoming one may be a plain handshake).
void CheckWithinTorrent(BitPeer* peer, Content* content, bool exchanged) {
  int32_t pieces = Content_GetPieceCount(content);
  Require(Bitfield_Count(BitPeer_GetPeerPieces(peer)) <= pieces, "peer has more pieces than the torrent");
  int phase = BitPeer_GetPhase(peer);
  if (!exchanged || phase < BITPEER_NEGOTIATE || phase >= BITPEER_FAILURE) return;
  int type = BitPeer_GetConnectionType(peer);
  Require(type == BITPEER_PE || type == BITPEER_PLAINTEXT, "key exchange ended in another type");
  Require(!Content_GetClosed(content) || type == BITPEER_PE, "closed torrent without RC4");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_Init(MEMORY_MAXIMUM);
  InstallTransport(ScriptedIo{Read, Write, Incoming, Totals});
  LoadFixtures(true);
  BigInt_LoadHex(&gPrime, kPrime);
  BigInt_LoadHex(&gSecret, "5A17C3E0F00D2B6E9A4C81D3B5E7092A4C6E8F10");
  gPublic = Power(std::string(1, '\2'));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  int incoming = data[0] & 1;
  bool honest = data[0] & 2;
  Content* named = gContents[(data[0] >> 2) & 1];
  std::string input(reinterpret_cast<const char*>(data + kHeader), size - kHeader);
  int pad = std::min(int(size - kHeader), (data[2] << 8 | data[3]) % 700);
  std::string opening = honest ? gPublic + input.substr(0, size_t(pad)) : input;
  WriteRoom room{(data[4] & 63) * 5, (data[4] & 64) != 0};
  gFeed =
      Feed{input, opening, 0, size_t(1 + data[1] % 97), incoming, honest, false, (data[0] & 8) == 0, named, "", room};

  FuzzPeer fuzz((data[0] & 16) ? BITPEER_PLAINTEXT : BITPEER_PE);
  BitPeer* peer = fuzz.peer;
  // An incoming connection opens with a public value, never with a handshake.
  Content* content = incoming ? Identify(peer, &gFeed.at) : named;
  if (!content) return 0;
  bool exchanged = BitPeer_GetConnectionType(peer) & (BITPEER_PE | BITPEER_PLAINTEXT);
  FuzzSwarm swarm(content, peer, data[6]);
  BitPeerSwarm record = swarm.Record(data[4] & 128);
  BitPeer_SetParent(peer, &record);
  BitPeer_SetOrder(peer, PickerMode(data[7]));
  if (incoming) BitPeer_SetPhase(peer, BITPEER_HANDOFF);
  TurnWhileMoving(
      peer, [] { return gFeed.at + gFeed.written.size(); },
      [&] {
        swarm.CheckReceived();
        CheckWithinTorrent(peer, content, exchanged);
      },
      [&](int turn) { return ClockStep(data[5], turn); });
  return 0;
}
