// libFuzzer target: a running engine manager with two torrents, fed an incoming peer's bytes over
// a real loopback connection, so that they pass its accept step, the identification across its
// members, the hand-over to the swarm and the connection's handshake and message reading. The
// first byte chooses what opens the stream: the input alone, or a standard or Munge handshake for
// one of the torrents before it. After each input the engine must have dropped the connection and
// hold nothing for it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/manager.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "tests/engine.h"

using namespace engine_test;

namespace {

const std::string kPeerId = "-FZ0001-fuzzfuzzfuzz";
TempDir* gDir;
RunningEngine* gEngine;

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "engine_fuzz: %s\n", what);
  std::abort();
}

bool EngineHoldsNothing() {
  if (Manager_GetPendingCount(gEngine->manager) != 0 || Manager_GetHandshakes(gEngine->manager) != 0) return false;
  for (size_t i = 0; i < gEngine->members.size(); i++) {
    int64_t in = 0, out = 0;
    Base_GetConnectionCounts(gEngine->BaseOf(i), &in, &out);
    if (in != 0 || out != 0) return false;
  }
  return true;
}

std::string Opening(uint8_t choice) {
  size_t torrent = choice >> 2 & 1;
  switch (choice & 3) {
    case 1: return Standard(gEngine->InfoHash(torrent), kPeerId);
    case 2: return Munge(gEngine->InfoHash(torrent), kPeerId);
    default: return "";
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_Init(MEMORY_MAXIMUM);
  Debug_Configure(nullptr, 0);
  gDir = new TempDir;
  std::vector<TorrentFile> torrents{TorrentFile(*gDir, "first", 20), TorrentFile(*gDir, "second", 3)};
  gEngine = new RunningEngine(torrents, 0, 2);
  Require(gEngine->loaded && gEngine->Port() != 0, "engine not listening");
  return 0;
}

// Polls every millisecond: the engine turns at least that often.
template <class Condition>
bool Soon(Condition condition) {
  for (int i = 0; i < 10000; i++, Thread_Sleep(1))
    if (condition()) return true;
  return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string stream = Opening(data[0]) + std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  int64_t accepted = Manager_GetAcceptedCount(gEngine->manager);
  {
    PeerClient peer("127.0.0.1", gEngine->Port());
    Require(peer.Connected(), "engine refused a connection");
    peer.Send(stream);
    Require(Soon([&] { return Manager_GetAcceptedCount(gEngine->manager) > accepted; }), "connection not accepted");
  }
  Require(Soon(EngineHoldsNothing), "connection still held after the peer left");
  return 0;
}
