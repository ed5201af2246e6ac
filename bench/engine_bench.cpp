// Engine manager: the CPU an idle engine with one torrent listening costs, and how many incoming
// handshakes a second it identifies and answers; python3-libtorrent doing the same in the same run
// is the reference.
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BASE/manager.h"
#include "corelib/debug.h"
#include "corelib/random.h"
#include "tests/engine.h"

using namespace engine_test;

namespace {

constexpr double kIdleSeconds = 5;
constexpr int kClients = 8;
constexpr int kHandshakesPerClient = 250;

const char kReference[] = R"PY(
import os, sys, time
import libtorrent as lt
mode, torrent, folder = sys.argv[1], sys.argv[2], sys.argv[3]
s = lt.session({"listen_interfaces": "127.0.0.1:0", "enable_dht": False, "enable_lsd": False,
                "enable_upnp": False, "enable_natpmp": False, "enable_incoming_utp": False,
                "enable_outgoing_utp": False, "allow_multiple_connections_per_ip": True,
                "connections_limit": 2000})
h = s.add_torrent({"ti": lt.torrent_info(torrent), "save_path": folder})
while h.status().paused or h.status().state in (lt.torrent_status.checking_files,
                                                lt.torrent_status.checking_resume_data):
    time.sleep(0.05)
if mode == "idle":
    time.sleep(1)
    start = time.process_time()
    time.sleep(float(sys.argv[4]))
    print("%.6f" % ((time.process_time() - start) / float(sys.argv[4])), flush=True)
else:
    print(s.listen_port(), flush=True)
    stop = sys.argv[4]
    deadline = time.monotonic() + 300
    while not os.path.exists(stop) and time.monotonic() < deadline:
        time.sleep(0.05)
)PY";

double ProcessSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Share of one core the process used while the calling thread slept.
double OurIdleCpu() {
  Thread_Sleep(1000);
  double start = ProcessSeconds();
  Thread_Sleep(int(kIdleSeconds * 1000));
  return (ProcessSeconds() - start) / kIdleSeconds;
}

// Each client connects from its own loopback address, sends a handshake for the torrent, reads
// the 68-byte answer and hangs up, again and again. Returns handshakes answered per second.
double HandshakesPerSecond(int port, const std::string& infoHash, int* answered) {
  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  double start = Time_PreciseSeconds();
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      std::string from = "127.0.1." + std::to_string(c + 1);
      for (int i = 0; i < kHandshakesPerClient; i++) {
        std::string id = "-BN0001-" + std::to_string(1000000000000 + c * 100000 + i);
        PeerClient peer(from.c_str(), port);
        if (peer.Connected() && peer.Send(Standard(infoHash, id.substr(0, 20))) && peer.Take(68, 5).size() == 68) done++;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  *answered = done;
  return done / (Time_PreciseSeconds() - start);
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char line[256];
  if (fgets(line, sizeof line, pipe)) out = line;
  pclose(pipe);
  return out;
}

}  // namespace

int main() {
  Debug_Configure(nullptr, 0);
  TempDir dir;
  WriteWholeFile(dir / "reference.py", kReference);
  std::vector<TorrentFile> torrents{TorrentFile(dir, "bench", 64)};
  std::string python = "/usr/bin/python3 " + (dir / "reference.py") + " ";
  std::string common = torrents[0].path + " " + dir.path.string() + " ";

  double ourIdle = 0, ourRate = 0;
  int ourAnswered = 0;
  {
    RunningEngine engine(torrents);
    Manager_SetAllowLocalIP(engine.manager, 1);
    ourIdle = OurIdleCpu();
    ourRate = HandshakesPerSecond(engine.Port(), engine.InfoHash(0), &ourAnswered);
  }
  std::printf("idle engine, one torrent listening: plaveth %.3f%% of one core", 100 * ourIdle);
  std::string theirIdle = Shell(python + "idle " + common + std::to_string(kIdleSeconds));
  if (!theirIdle.empty()) std::printf(", libtorrent %.3f%%", 100 * std::atof(theirIdle.c_str()));
  std::printf("\n");

  std::printf("incoming handshakes identified: plaveth %.0f/s (%d of %d)", ourRate, ourAnswered,
              kClients * kHandshakesPerClient);
  std::string stop = dir / "stop";
  std::string command = python + "listen " + common + stop;
  FILE* reference = popen(command.c_str(), "r");
  char line[64] = "";
  if (reference && fgets(line, sizeof line, reference)) {
    int answered = 0;
    Transport_Init();
    uint8_t hash[20];
    Content* content = nullptr;
    Content_Create(&content);
    Content_SetSource(content, SOURCE_FILE, torrents[0].path.c_str());
    Content_Load(content);
    Content_GetInfoHash(content, hash, sizeof hash);
    Content_Destroy(&content);
    double rate = HandshakesPerSecond(std::atoi(line), std::string(reinterpret_cast<char*>(hash), 20), &answered);
    Transport_Term();
    std::printf(", libtorrent %.0f/s (%d of %d)", rate, answered, kClients * kHandshakesPerClient);
  }
  std::printf("\n");
  WriteWholeFile(stop, "");
  if (reference) pclose(reference);
  return 0;
}
