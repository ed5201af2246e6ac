// The engine thread sleeps until something is due: its turns follow its sockets, its deadlines and
// the work other threads post, never a fixed tick. What is paced by time (contacts, keep-alives)
// keeps its pace.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/peerwire.h"
#include "tests/engine.h"
#include "tests/process.h"

using namespace engine_test;

namespace {

const std::string kRemoteId = "-XX1234-mnopqrstuvwx";
constexpr int kPieces = 20;

struct OneTorrent {
  TempDir dir;
  std::vector<TorrentFile> torrents{TorrentFile(dir, "turns", kPieces)};
};

// Handshakes as a raw peer and reads the engine's handshake and BitField.
bool Join(PeerClient& peer, RunningEngine& engine) {
  size_t bitfield = 4 + 1 + (kPieces + 7) / 8;
  return peer.Connected() && peer.Send(Standard(engine.InfoHash(0), kRemoteId)) &&
         peer.Take(BITPEER_HANDSHAKE_SIZE).size() == BITPEER_HANDSHAKE_SIZE && peer.Take(bitfield).size() == bitfield;
}

// Takes the whole messages that arrived and counts the keep-alives among them.
int KeepAlivesIn(PeerClient& peer, double seconds) {
  std::string bytes = peer.Read(1 << 20, seconds);
  int count = 0;
  size_t at = 0;
  for (; at + 4 <= bytes.size(); ) {
    uint32_t length = uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
                      uint32_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
    if (at + 4 + length > bytes.size()) break;
    count += length == 0;
    at += 4 + length;
  }
  peer.Take(at, 0);
  return count;
}

// A listening socket on a loopback address of its own, counting the connections it was offered.
class Listener {
 public:
  explicit Listener(const std::string& address) {
    Address_Parse(address.c_str(), &address_);
    Socket_Create(&socket_);
    Socket_Open(socket_, SOCKET_KIND_TCP);
    Socket_Bind(socket_, address_, 0);
    Socket_Listen(socket_);
    Socket_SetTimeouts(socket_, 0, 0, 10);
    IpAddress bound{};
    Socket_GetLocalAddress(socket_, &bound, &port_);
  }
  ~Listener() {
    for (Socket*& s : accepted_) Socket_Destroy(&s);
    Socket_Destroy(&socket_);
  }
  bool Contacted() {
    Socket* accepted = nullptr;
    if (Socket_Accept(socket_, &accepted) && accepted) accepted_.push_back(accepted);
    return !accepted_.empty();
  }
  IpAddress address_{};
  int port_ = 0;

 private:
  Socket* socket_ = nullptr;
  std::vector<Socket*> accepted_;
};

}  // namespace

TEST(ManagerTurns, AnIdleEngineSleepsBetweenItsDeadlines) {
  OneTorrent t;
  RunningEngine engine(t.torrents);
  ASSERT_NE(engine.Port(), 0);
  Thread_Sleep(500);
  int64_t before = Manager_GetTurns(engine.manager);
  Thread_Sleep(2000);
  // The statistics once a second, and a few more for the tracker's and the swarm's first rounds;
  // a fixed 1 ms tick would take about 2,000.
  EXPECT_LE(Manager_GetTurns(engine.manager) - before, 10);

  // Work posted from another thread wakes it: a new peer is contacted at once, not at the next
  // statistics second.
  Listener peer("127.0.3.1");
  before = Manager_GetTurns(engine.manager);
  ASSERT_EQ(Base_AddPeer(engine.BaseOf(0), peer.address_, peer.port_), 1);
  EXPECT_TRUE(WaitFor([&] { return peer.Contacted(); }, 5));
  EXPECT_GE(Manager_GetTurns(engine.manager) - before, 1);
}

TEST(ManagerTurns, PeersLearntTogetherAreContactedAtARampUpPaceNotOneAnInterval) {
  OneTorrent t;
  RunningEngine engine(t.torrents);
  BitBase_SetContactInterval(Base_GetBitBase(engine.BaseOf(0)), 5);
  std::vector<std::unique_ptr<Listener>> peers;
  for (int i = 0; i < 8; i++) {
    peers.push_back(std::make_unique<Listener>("127.0.4." + std::to_string(i + 1)));
    ASSERT_EQ(Base_AddPeer(engine.BaseOf(0), peers.back()->address_, peers.back()->port_), 1);
  }
  // Every one within a couple of seconds: at one contact per 5 s interval it would take 35 s.
  EXPECT_TRUE(WaitFor(
      [&] {
        int contacted = 0;
        for (auto& peer : peers) contacted += peer->Contacted();
        return contacted == int(peers.size());
      },
      5));
}

TEST(ManagerTurns, WeSendKeepAlivesWhenWeHaveBeenSilentEvenWhileThePeerTalks) {
  OneTorrent t;
  RunningEngine engine(t.torrents);
  BitBase_SetKeepAliveInterval(Base_GetBitBase(engine.BaseOf(0)), 0.3);
  PeerClient peer("127.0.5.1", engine.Port());
  ASSERT_TRUE(Join(peer, engine));
  // The peer tells a new piece every 0.1 s; we answer the first with Interested and then have
  // nothing to say, so a keep-alive follows each 0.3 s of our silence.
  int keepAlives = 0;
  for (int piece = 0; piece < 15; piece++) {
    ASSERT_TRUE(peer.Send(Msg(PEERWIRE_HAVE, {uint32_t(piece)})));
    keepAlives += KeepAlivesIn(peer, 0.1);
  }
  EXPECT_GE(keepAlives, 2);
  EXPECT_LE(keepAlives, 6);
}

TEST(ManagerTurns, AConnectionSilentBothWaysForThreeIntervalsIsClosed) {
  OneTorrent t;
  RunningEngine engine(t.torrents);
  BitBase_SetKeepAliveInterval(Base_GetBitBase(engine.BaseOf(0)), 0.3);
  PeerClient peer("127.0.5.2", engine.Port());
  ASSERT_TRUE(Join(peer, engine));
  double start = Time_Seconds();
  EXPECT_TRUE(peer.ClosedWithin(10));
  EXPECT_GE(Time_Seconds() - start, 0.8);
}

TEST(ManagerTurns, StoppingWithATrackerNeverReachedDoesNotWaitOutTheDrain) {
  TempDir dir;
  std::vector<TorrentFile> torrents{
      TorrentFile(dir, "unreached", kPieces, "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/announce")};
  RunningEngine engine(torrents);
  ASSERT_NE(engine.Port(), 0);
  Thread_Sleep(300);
  double start = Time_Seconds();
  Manager_SetRunning(engine.manager, 0);
  // The drain waits for final announces up to 15 s; a tracker that never took a "started" needs none.
  EXPECT_LT(Time_Seconds() - start, MANAGER_TRACKER_DRAIN / 3);
}
