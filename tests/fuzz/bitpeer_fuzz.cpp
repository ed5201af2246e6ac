// libFuzzer target: a peer connection fed a peer's byte stream. The first byte chooses incoming or
// outgoing, the Munge or the standard type, whether and which torrent's info hash is spliced into
// the handshake (so that inputs reach the messages) and the seeding mode; the second byte
// chooses how many bytes each read delivers. Incoming connections are identified across two
// torrents (the second one complete) first. The next four bytes steer the rest: how much each write
// takes (and whether it stalls) and whether a choke hands our requests back, how far the clock
// moves before each turn, which of the traffic shaper's first answers refuse, and the picker's
// mode. Whatever arrives, the connection must stay within its torrent.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "corelib/memory.h"
#include "tests/fuzz/fuzz_peer.h"

using namespace fuzz_peer;

namespace {

struct Feed {
  const uint8_t* data;
  size_t size;
  size_t at;
  size_t chunk;
  int incoming;
  WriteRoom room;
};
Feed gFeed;

constexpr size_t kHeader = 6;

int Incoming(void*) { return gFeed.incoming; }
int Read(void*, void* buffer, int size, int* count) {
  size_t left = gFeed.size - gFeed.at;
  *count = int(std::min({left, gFeed.chunk, size_t(size)}));
  std::memcpy(buffer, gFeed.data + gFeed.at, size_t(*count));
  gFeed.at += size_t(*count);
  return 1;
}
int Write(void*, const void*, int size, int* count) {
  *count = gFeed.room.Take(size);
  return 1;
}
int Totals(void*, uint64_t* read, uint64_t* written) {
  *read = gFeed.at;
  *written = 0;
  return 1;
}

// A torrent's hash where the peer's handshake carries it.
std::string Splice(const uint8_t* data, size_t size, bool munge, Content* content) {
  std::string stream(reinterpret_cast<const char*>(data), size);
  uint8_t hash[20], key[20];
  Content_GetInfoHash(content, hash, sizeof hash);
  Content_GetInfoHashDigest(content, key, sizeof key);
  size_t at = munge ? 0 : 28;
  for (size_t i = 0; i < 20 && at + i < stream.size(); i++) stream[at + i] = char(munge ? hash[i] ^ key[i] : hash[i]);
  return stream;
}

void CheckWithinTorrent(BitPeer* peer, Content* content) {
  int32_t pieces = Content_GetPieceCount(content);
  Require(Bitfield_Count(BitPeer_GetPeerPieces(peer)) <= pieces, "peer has more pieces than the torrent");
  int32_t list[BITPEER_FAST_SET_SIZE];
  int count = 0;
  for (auto get : {BitPeer_GetFastSet, BitPeer_GetSuggested, BitPeer_GetPeerAllowedFast}) {
    get(peer, list, BITPEER_FAST_SET_SIZE, &count);
    for (int i = 0; i < count; i++) Require(list[i] >= 0 && list[i] < pieces, "listed piece outside the torrent");
  }
  uint8_t id[BITPEER_PEER_ID_SIZE];
  if (BitPeer_GetPhase(peer) == BITPEER_GOOD) Require(BitPeer_GetPeerId(peer, id, sizeof id) == 1, "Good without peer id");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_Init(MEMORY_MAXIMUM);
  InstallTransport(ScriptedIo{Read, Write, Incoming, Totals});
  LoadFixtures(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  bool incoming = data[0] & 1, munge = data[0] & 2, splice = data[0] & 8;
  Content* spliced = gContents[incoming && (data[0] & 4) ? 1 : 0];
  std::string stream = splice ? Splice(data + kHeader, size - kHeader, munge, spliced)
                              : std::string(reinterpret_cast<const char*>(data + kHeader), size - kHeader);
  WriteRoom room{(data[2] & 63) * 5, (data[2] & 64) != 0};
  gFeed =
      Feed{reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), 0, size_t(1 + data[1] % 97), incoming, room};

  FuzzPeer fuzz(munge ? BITPEER_MUNGE : BITPEER_NORMAL);
  BitPeer* peer = fuzz.peer;
  BitPeer_SetSeedingMode(peer, data[0] >> 4);
  Content* content = incoming ? Identify(peer, &gFeed.at) : gContents[0];
  if (!content) return 0;
  FuzzSwarm swarm(content, peer, data[4]);
  BitPeerSwarm record = swarm.Record(data[2] & 128);
  BitPeer_SetParent(peer, &record);
  BitPeer_SetOrder(peer, PickerMode(data[5]));
  if (incoming) BitPeer_SetPhase(peer, BITPEER_HANDOFF);
  TurnWhileMoving(
      peer, [] { return gFeed.at; },
      [&] {
        swarm.CheckReceived();
        CheckWithinTorrent(peer, content);
      },
      [&](int turn) { return ClockStep(data[3], turn); });
  return 0;
}
