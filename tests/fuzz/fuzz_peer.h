// What the peer-connection fuzz targets share: a transport whose reads and writes the target
// scripts, the manager's and the swarm's records, two fixture torrents (the second complete and,
// on request, closed), and a connection over the transport with its turn loop.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BASE/bitfield.h"
#include "BASE/bitpeer.h"
#include "BASE/bitpeerid.h"
#include "BASE/content.h"
#include "BASE/trnsport.h"
#include "corelib/random.h"

namespace fuzz_peer {

inline Content* gContents[2];
inline uint8_t gPeerId[PEERID_SIZE];
inline Random* gRandom;
inline int gHandle;

inline void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz target: %s\n", what);
  std::abort();
}

inline int Create(void** handle) {
  *handle = &gHandle;
  return 1;
}
inline int Destroy(void** handle) {
  *handle = nullptr;
  return 1;
}
inline int Yes(void*) { return 1; }
inline int RemoteAddress(void*, IpAddress* address, int* port) {
  *address = ADDRESS_LOOPBACK;
  *port = 6881;
  return 1;
}
inline int Rates(void*, double* read, double* write) {
  *read = *write = 0;
  return 1;
}

// The target's side of the transport: what the peer sends, what we send, the direction, the totals.
struct ScriptedIo {
  int (*read)(void*, void*, int, int*);
  int (*write)(void*, const void*, int, int*);
  int (*incoming)(void*);
  int (*totals)(void*, uint64_t*, uint64_t*);
};

inline void InstallTransport(const ScriptedIo& io) {
  static TransportOperations scripted = *Transport_GetOperations(TRANSPORT_NORMAL);
  scripted.create = Create;
  scripted.destroy = Destroy;
  scripted.isOpen = Yes;
  scripted.isConnected = io.incoming;
  scripted.close = Yes;
  scripted.read = io.read;
  scripted.write = io.write;
  scripted.getRemoteAddress = RemoteAddress;
  scripted.getTotals = io.totals;
  scripted.getAverageRates = Rates;
  scripted.getPeakRates = Rates;
  Transport_SetOperations(TRANSPORT_NORMAL, &scripted);
}

inline BitPeerManager Manager() {
  return BitPeerManager{nullptr,
                        [](void*) {},
                        [](void*) {},
                        [](void*, uint8_t id[BITPEER_PEER_ID_SIZE]) { std::memcpy(id, gPeerId, PEERID_SIZE); },
                        [](void*) { return 1; },
                        [](void*) { return BITPEER_ALL_TYPES; },
                        [](void*) { return 0; },
                        [](void*) { return gRandom; },
                        [](void*, const char*) {}};
}

inline BitPeerSwarm Swarm(Content* content) {
  return BitPeerSwarm{nullptr, content, nullptr, [](void*) { return 1; }, [](void*) { return 0; },
                      [](void*, BitPeer*) { return 0; }};
}

inline Content* LoadTorrent(const std::string& folder, const std::string& name, int pieces, bool closed) {
  std::string hashes(size_t(pieces) * 20, 'h');
  std::string info = std::string("d") + (closed ? "6:closedi1e" : "") + "6:lengthi" +
                     std::to_string(pieces * 16384 - 77) + "e4:name" + std::to_string(name.size()) + ":" + name +
                     "12:piece lengthi16384e6:pieces" + std::to_string(hashes.size()) + ":" + hashes + "e";
  std::string path = folder + "/" + name + ".torrent";
  FILE* file = std::fopen(path.c_str(), "wb");
  std::string bytes = "d4:info" + info + "e";
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  Content* content = nullptr;
  Content_Create(&content);
  Content_SetSource(content, SOURCE_FILE, path.c_str());
  Require(Content_Load(content) == 1, "fixture torrent does not load");
  std::remove(path.c_str());
  return content;
}

// Two torrents: 37 pieces with piece 3 present, and 5 pieces all present (closed when asked);
// our peer id and the random generator.
inline void LoadFixtures(bool secondClosed) {
  char folder[] = "/tmp/peer-fuzz-XXXXXX";
  Require(mkdtemp(folder) != nullptr, "no temporary folder");
  gContents[0] = LoadTorrent(folder, "a.bin", 37, false);
  gContents[1] = LoadTorrent(folder, "b.bin", 5, secondClosed);
  rmdir(folder);
  Bitfield_Set(Content_GetHave(gContents[0]), 3);
  Bitfield_SetAll(Content_GetHave(gContents[1]));
  BitPeerId_Build(PEERID_DEFAULT_PREFIX, 1, gPeerId);
  Random_Create(&gRandom);
}

// Identification of an incoming connection while the peer's bytes keep coming (read counts them);
// the torrent it asked for, or null.
inline Content* Identify(BitPeer* peer, const size_t* read) {
  Content* matched = nullptr;
  size_t before = SIZE_MAX;
  while (!matched && before != *read) {
    before = *read;
    if (!BitPeer_Identify(peer, gContents, 2, &matched)) return nullptr;
  }
  return matched;
}

// A connection of the type over a fresh scripted transport, at its first phase.
struct FuzzPeer {
  Transport* transport = nullptr;
  BitPeer* peer = nullptr;
  explicit FuzzPeer(int type) {
    Transport_Create(&transport);
    Transport_SetType(transport, TRANSPORT_NORMAL);
    BitPeer_Create(&peer);
    BitPeerManager manager = Manager();
    BitPeer_SetManager(peer, &manager);
    BitPeer_SetTransport(peer, transport);
    BitPeer_SetConnectionType(peer, type);
    BitPeer_SetPhase(peer, BITPEER_CONTACT);
  }
  ~FuzzPeer() {
    BitPeer_Destroy(&peer);
    Transport_Destroy(&transport);
  }
  FuzzPeer(const FuzzPeer&) = delete;
  FuzzPeer& operator=(const FuzzPeer&) = delete;
};

// Turns the connection while bytes move (moved counts them), then a few more to settle what is
// held; check runs after every turn.
template <class Moved, class Check>
void TurnWhileMoving(BitPeer* peer, Moved moved, Check check) {
  for (int idle = 0; idle < 4 && BitPeer_GetPhase(peer) < BITPEER_FAILURE;) {
    size_t before = moved();
    int handshakeFailed = 0;
    BitPeer_Turn(peer, BITPEER_WRITABLE, &handshakeFailed);
    check();
    idle = moved() == before ? idle + 1 : 0;
  }
}

}  // namespace fuzz_peer
