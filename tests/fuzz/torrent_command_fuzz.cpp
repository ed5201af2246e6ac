// libFuzzer target: torrent command strings, read and then applied to a running engine. Every text
// read fits its field, a port and an order are in range, and a string read to the end reports no
// bad field. The command then makes the engine's member (Torrent_AddFromCommand on a manager that
// listens on loopback); the member is given a small torrent, and three peers connect to it. The
// engine must keep the command's source as given (or none when it is too long), keep its port (a
// running engine does not move), and hold as many of the peers as the peer limit lets it: all of
// them when the limit is 0 or below ("no limit"), never more than a positive limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "CLIENT/torrent.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "tests/engine.h"

using namespace engine_test;

namespace {

constexpr int kPeers = 3;
const char* const kPeerAddresses[kPeers] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};

struct Fixture {
  std::unique_ptr<TempDir> folder;
  std::unique_ptr<TorrentFile> torrent;
  Manager* manager = nullptr;
};
Fixture gFix;

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "torrent_command_fuzz: %s\n", what);
  std::abort();
}

void RequireFits(const char* text, size_t size) { Require(std::strlen(text) < size, "text does not fit"); }

void CheckParsed(int result, const TorrentCommand& parsed) {
  Require(result == (parsed.badField == -1), "result and bad field disagree");
  RequireFits(parsed.fileName, sizeof parsed.fileName);
  RequireFits(parsed.folder, sizeof parsed.folder);
  RequireFits(parsed.agent, sizeof parsed.agent);
  RequireFits(parsed.source, sizeof parsed.source);
  Require(!parsed.hasPort || (parsed.port >= 0 && parsed.port <= 65535), "port out of range");
  Require(!parsed.hasOrder || (parsed.order >= 0 && parsed.order <= 5), "order out of range");
  Require(!parsed.hasRateLimit || (parsed.downloadLimit >= 0 && parsed.uploadLimit >= 0), "negative limit");
  Require(parsed.sourceType == 0 || parsed.sourceType == SOURCE_FILE || parsed.sourceType == SOURCE_URL,
          "source type");
}

int Port() {
  IpAddress address{};
  int port = 0;
  Manager_GetBoundEndpoint(gFix.manager, &address, &port);
  return port;
}

// A URL source is kept as given, or not at all when it does not fit (a file's is normalized).
void CheckSource(Content* content, const TorrentCommand& parsed) {
  if (parsed.sourceType != SOURCE_URL) return;
  int type = 0;
  char path[TORRENT_COMMAND_SIZE];
  Content_GetSource(content, &type, path, sizeof path);
  Require(path[0] == 0 || (type == SOURCE_URL && std::strcmp(path, parsed.source) == 0), "URL source changed");
}

std::string PeerIdOf(int peer) { return "-FZ0001-peer" + std::to_string(peer) + std::string(7, 'p'); }

bool Settled() { return Manager_GetPendingCount(gFix.manager) == 0 && Manager_GetHandshakes(gFix.manager) == 0; }

int64_t Incoming(Base* base) {
  int64_t in = 0, out = 0;
  Base_GetConnectionCounts(base, &in, &out);
  return in;
}

// The peers connect one after the other; each is handed over (or turned away) before the next.
void ConnectPeers(Base* base, const TorrentCommand& parsed) {
  uint8_t hash[20];
  Content_GetInfoHash(Base_GetContent(base), hash, sizeof hash);
  std::string infoHash(reinterpret_cast<char*>(hash), sizeof hash);
  std::vector<std::unique_ptr<PeerClient>> peers;
  for (int i = 0; i < kPeers; i++) {
    int64_t accepted = Manager_GetAcceptedCount(gFix.manager);
    peers.push_back(std::make_unique<PeerClient>(kPeerAddresses[i], Port()));
    Require(peers.back()->Connected(), "engine refused a connection");
    peers.back()->Send(Standard(infoHash, PeerIdOf(i)));
    Require(WaitFor([&] { return Manager_GetAcceptedCount(gFix.manager) > accepted && Settled(); }),
            "handshake never settled");
  }
  int limit = parsed.hasPeerLimit ? parsed.peerLimit : TorrentSettings{}.peerLimit;
  if (limit <= 0 || limit >= kPeers)
    Require(WaitFor([&] { return Incoming(base) == kPeers; }), "a peer within the limit not kept");
  else
    Require(Incoming(base) <= limit, "more peers kept than the limit");
}

void Apply(const char* command, const TorrentCommand& parsed) {
  TorrentSettings settings;
  Torrent_SetDefaults(&settings);
  settings.listenAddress = ADDRESS_LOOPBACK;
  settings.listenPort = Manager_GetListenPort(gFix.manager);
  int port = Port();
  ManagerMember* member = nullptr;
  char fileName[TORRENT_TEXT_SIZE], folder[TORRENT_TEXT_SIZE];
  if (!Torrent_AddFromCommand(gFix.manager, command, &settings, &member, fileName, sizeof fileName, folder,
                              sizeof folder))
    return;
  Base* base = Manager_GetBase(gFix.manager, member);
  Content* content = Base_GetContent(base);
  CheckSource(content, parsed);
  Content_SetSource(content, SOURCE_FILE, gFix.torrent->path.c_str());
  Require(Content_Load(content) == 1, "fixture torrent does not load");
  Base_SetActive(base, 1);
  ConnectPeers(base, parsed);
  Require(Port() == port, "a running engine moved its port");
  Manager_RemoveMember(gFix.manager, member);
  Manager_ReleaseMember(gFix.manager, &member);
  Manager_SetPeerIdPrefix(gFix.manager, MANAGER_PEER_ID_PREFIX);
  Require(WaitFor([] { return Manager_GetMemberCount(gFix.manager) == 0; }), "member not freed");
}

void Stop() {
  Manager_Destroy(&gFix.manager);
  gFix.torrent.reset();
  gFix.folder.reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_Init(MEMORY_MAXIMUM);
  Debug_Configure(nullptr, 0);
  gFix.folder = std::make_unique<TempDir>();
  gFix.torrent = std::make_unique<TorrentFile>(*gFix.folder, "command", 3);
  Transport_Init();
  Manager_Create(&gFix.manager);
  Manager_SetPortMapping(gFix.manager, 0);
  Manager_SetListenAddress(gFix.manager, ADDRESS_LOOPBACK);
  Manager_SetListenPort(gFix.manager, 0);
  Manager_SetRunning(gFix.manager, 1);
  Require(WaitFor([] { return Port() != 0; }), "engine not listening");
  std::atexit(Stop);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string command(reinterpret_cast<const char*>(data), size);
  TorrentCommand parsed;
  CheckParsed(Torrent_ParseCommand(command.c_str(), &parsed), parsed);
  Apply(command.c_str(), parsed);
  return 0;
}
