// What the peer-connection fuzz targets share: a transport whose reads and writes the target
// scripts, the manager's and the swarm's records (with a piece picker, and a traffic shaper the
// input steers), two fixture torrents stored behind a cache in a temporary folder (the second
// complete and, on request, closed), a clock the input moves on, and a connection over the
// transport with its turn loop.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BASE/bitfield.h"
#include "BASE/bitpeer.h"
#include "BASE/bitpeerid.h"
#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/piecepicker.h"
#include "BASE/slicequ.h"
#include "BASE/storage.h"
#include "BASE/trnsport.h"
#include "corelib/os_clock.h"
#include "corelib/random.h"
#include "corelib/thread.h"

namespace fuzz_peer {

inline Content* gContents[2];
inline uint8_t gPeerId[PEERID_SIZE];
inline Random* gRandom;
inline int gHandle;
inline Cache* gCache;
inline Storage* gStorage;
inline std::string gFolder;
inline int64_t gClockOffset;  // only grows: the clock never runs back across inputs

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
  scripted.getCurrentRates = Rates;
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

// Moves the engine clock on by the seconds.
inline void AdvanceClock(double seconds) {
  gClockOffset += int64_t(seconds * 1e9);
  Os_SetMonotonicOffset(gClockOffset);
}

// The swarm around one connection for one input: a fresh picker over the content that knows the
// connection's requests, the pieces whose blocks all arrived (to be checked after the turn), and
// the shaper's answers: bit i of refusals refuses the i-th question (from the 8th on, none).
struct FuzzSwarm {
  Content* content;
  BitPeer* peer;
  PiecePicker* picker = nullptr;
  std::vector<int32_t> received;
  uint8_t refusals;
  int asked = 0;
  FuzzSwarm(Content* torrent, BitPeer* connection, uint8_t refuse)
      : content(torrent), peer(connection), refusals(refuse) {
    PiecePicker_Create(&picker);
    PickerSwarm swarm{this, content, gRandom, [](void* c, void (*visit)(void*, SliceQueue*), void* arg) {
                        SliceQueue* queue = BitPeer_GetRequests(Of(c)->peer);
                        if (SliceQueue_Count(queue) > 0) visit(arg, queue);
                      }};
    PiecePicker_SetParent(picker, &swarm);
  }
  ~FuzzSwarm() { PiecePicker_Destroy(&picker); }
  FuzzSwarm(const FuzzSwarm&) = delete;
  FuzzSwarm& operator=(const FuzzSwarm&) = delete;
  static FuzzSwarm* Of(void* context) { return static_cast<FuzzSwarm*>(context); }

  BitPeerSwarm Record(bool handOffOnChoke) {
    return BitPeerSwarm{this,
                        content,
                        nullptr,
                        [](void*) { return 1; },
                        [](void*) { return 0; },
                        [](void*, BitPeer*) { return 0; },
                        picker,
                        [](void*, BitPeer*, int32_t) {},
                        [](void* c, BitPeer*, int32_t index) { Of(c)->received.push_back(index); },
                        [](void*, int32_t, int32_t) {},
                        [](void*, BitPeer*, int32_t index) { return index & 1; },
                        [](void*, BitPeer*) { return 1; },
                        handOffOnChoke,
                        nullptr,
                        [](void* c, int, int32_t, double* due) {
                          FuzzSwarm* swarm = Of(c);
                          int question = swarm->asked++;
                          if (question >= 8 || !(swarm->refusals >> question & 1)) return 1;
                          *due = Time_Seconds() + 1;
                          return 0;
                        }};
  }
  // The check of every piece that arrived whole: even pieces match their hash, odd ones do not.
  void CheckReceived() {
    for (int32_t index : received)
      BitPeer_PieceChecked(peer, index, (index & 1) == 0, 1, Content_GetPieceSize(content, index));
    received.clear();
  }
};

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
  Content_SetIo(content, gCache, gStorage);
  Content_SetDirectoryName(content, folder.c_str());
  Require(Content_CheckExisting(content, 0) && Content_LayOutFiles(content), "fixture files not laid out");
  return content;
}

// Two torrents stored in a temporary folder (removed at exit): 37 pieces with piece 3 present,
// and 5 pieces all present (closed when asked); our peer id and the random generator.
inline void LoadFixtures(bool secondClosed) {
  char folder[] = "/tmp/peer-fuzz-XXXXXX";
  Require(mkdtemp(folder) != nullptr, "no temporary folder");
  gFolder = folder;
  std::atexit([] { std::filesystem::remove_all(gFolder); });
  Storage_Create(&gStorage);
  Storage_SetRoot(gStorage, folder);
  Cache_Create(&gCache);
  Cache_SetStorage(gCache, gStorage);
  gContents[0] = LoadTorrent(folder, "a.bin", 37, false);
  gContents[1] = LoadTorrent(folder, "b.bin", 5, secondClosed);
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
// held; check runs after every turn, and the clock moves on by step(turn) seconds before each.
template <class Moved, class Check, class Step>
void TurnWhileMoving(BitPeer* peer, Moved moved, Check check, Step step) {
  for (int idle = 0, turn = 0; idle < 4 && BitPeer_GetPhase(peer) < BITPEER_FAILURE; turn++) {
    size_t before = moved();
    int handshakeFailed = 0;
    AdvanceClock(step(turn));
    BitPeer_Turn(peer, BITPEER_WRITABLE, &handshakeFailed);
    check();
    idle = moved() == before ? idle + 1 : 0;
  }
}

// What a write takes of the bytes offered: all (0), at most `most`, or (with stall) nothing every
// other time, as a socket without room would.
struct WriteRoom {
  int most = 0;
  bool stall = false;
  int calls = 0;
  int Take(int size) {
    if (stall && calls++ % 2 == 0) return 0;
    return most > 0 && most < size ? most : size;
  }
};

// Seconds the clock moves on before a turn, by the input's choice: none, a moment, or past the
// keep-alive and the time-outs.
// The choice holds one step for even turns (low half) and one for odd ones (high half).
inline double ClockStep(uint8_t choice, int turn) {
  static const double kSteps[8] = {0.01, 0.25, 1, 3, 6, 25, 130, 400};
  int half = choice >> (turn % 2 * 4) & 15;
  return half & 8 ? kSteps[half & 7] : 0;
}

// The picker mode an input byte names.
inline int PickerMode(uint8_t choice) {
  static const int kModes[5] = {PICKER_SEQUENTIAL, PICKER_RANDOM, PICKER_SCARCITY, PICKER_BACKWARD,
                                PICKER_SEQUENTIAL_RANGED};
  return kModes[choice % 5];
}

}  // namespace fuzz_peer
