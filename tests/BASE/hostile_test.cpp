// Hostile parties on loopback against whole engines: raw peers that trickle, lie about block
// lengths, hold connections silent or take every peer slot, beside honest engines that must still
// download.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/peerwire.h"
#include "corelib/thread.h"
#include "tests/BASE/swarm_fixture.h"
#include "tests/clock.h"
#include "tests/engine.h"

namespace {

using engine_test::Be32;
using engine_test::Msg;
using engine_test::PeerClient;
using engine_test::Standard;
using engine_test::WaitFor;
using swarm_test::Engine;
using swarm_test::kPiece;
using swarm_test::SwarmFixture;

const std::string kHostileId = "-HH0001-hostilepeer1";

std::string InfoHash(Engine& engine) {
  uint8_t hash[20];
  Content_GetInfoHash(engine.content(), hash, sizeof hash);
  return std::string(reinterpret_cast<char*>(hash), 20);
}

uint32_t Field(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; i++) value = value << 8 | uint8_t(bytes[at + i]);
  return value;
}

// A raw peer connected to an engine: it handshakes as a peer of the engine's torrent and reads the
// engine's messages as they come.
struct RawPeer {
  PeerClient client;
  RawPeer(const char* from, Engine& engine) : client(from, engine.Port()) {}
  bool Handshake(Engine& engine) {
    return client.Send(Standard(InfoHash(engine), kHostileId)) &&
           client.Take(BITPEER_HANDSHAKE_SIZE).size() == size_t(BITPEER_HANDSHAKE_SIZE);
  }
  // The next message's body (id first); false when none came in time. A keep-alive is empty.
  bool Next(std::string* body, double seconds = 5) {
    std::string prefix = client.Take(4, seconds);
    if (prefix.empty()) return false;
    uint32_t length = Field(prefix, 0);
    *body = length ? client.Take(length, seconds) : "";
    return length == 0 || !body->empty();
  }
};

// A peer that claims every piece and unchokes, then answers the leech's requests with nothing
// usable: a block trickled a byte a second, or blocks of the wrong length.
struct Withholder {
  RawPeer peer;
  bool wrongLengths;
  std::vector<std::string> requests;  // index and begin of each request received
  double lastTrickle = 0;
  Withholder(const char* from, Engine& leech, bool wrong) : peer(from, leech), wrongLengths(wrong) {}

  bool Open(Engine& leech, int pieces) {
    std::string field(size_t((pieces + 7) / 8), '\xFF');
    if (pieces % 8) field.back() = char(0xFF << (8 - pieces % 8));
    return peer.Handshake(leech) && peer.client.Send(Msg(PEERWIRE_BITFIELD, {}, field) + Msg(PEERWIRE_UNCHOKE));
  }
  // Reads what came and answers it; true once at least `count` requests have come.
  bool Serve(size_t count) {
    std::string body;
    while (peer.Next(&body, 0.05)) {
      if (body.size() != 13 || body[0] != PEERWIRE_REQUEST) continue;
      requests.push_back(body.substr(1, 8));
      if (wrongLengths) peer.client.Send(Msg(PEERWIRE_PIECE, {Field(body, 1), Field(body, 5)}, std::string(100, 'w')));
    }
    if (!wrongLengths && !requests.empty() && Time_Seconds() - lastTrickle >= 1) {
      // The first request's block, one byte at a time.
      if (lastTrickle == 0)
        peer.client.Send(Be32(9 + 16384) + char(PEERWIRE_PIECE) + requests.front());
      peer.client.Send("t");
      lastTrickle = Time_Seconds();
    }
    return requests.size() >= count;
  }
};

// The last blocks held by a peer that never delivers them go to an honest seed as well (end game),
// and the download ends long before any time-out would free them.
TEST_F(SwarmFixture, BlocksAPeerWithholdsAreFetchedFromAnHonestSeedToo) {
  for (bool wrongLengths : {false, true}) {
    SCOPED_TRACE(wrongLengths ? "wrong-length blocks" : "a block trickled at 1 B/s");
    Engine seed(torrent, SeedFolder(wrongLengths ? "seed2" : "seed1", false));
    Engine leech(torrent, dir / (wrongLengths ? "leech2/" : "leech1/"));
    ASSERT_TRUE(seed.Start());
    ASSERT_TRUE(leech.Start());
    Withholder hostile("127.0.3.1", leech, wrongLengths);
    ASSERT_TRUE(hostile.Open(leech, Content_GetPieceCount(leech.content())));
    ASSERT_TRUE(WaitFor([&] { return hostile.Serve(4); }, 10));
    leech.Contact(seed);
    ASSERT_TRUE(WaitFor([&] {
      int64_t in = 0, out = 0;
      Base_GetConnectionCounts(leech.Base(), &in, &out);
      hostile.Serve(0);
      return out == 1;
    }));
    double start = Time_Seconds();
    // Without the end game they were held until the holder counts as stalled.
    ASSERT_TRUE(WaitFor(
        [&] {
          hostile.Serve(0);
          return leech.Completed();
        },
        BITBASE_STALLED / 2));
    EXPECT_LT(Time_Seconds() - start, BITBASE_STALLED / 2);
    std::string partial = dir / (wrongLengths ? "leech2/t/a.bin.partial" : "leech1/t/a.bin.partial");
    ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(partial); }, 10));
    ExpectSameFiles(leech);
  }
}

// Connections that never say a word, two from each of ten addresses and reopened as soon as they
// are closed, do not keep an honest leech out of a seed.
TEST_F(SwarmFixture, SilentConnectionsFromManyAddressesDoNotLockALeechOut) {
  Engine seed(torrent, SeedFolder("seed", false));
  Engine leech(torrent, dir / "leech/");
  ASSERT_TRUE(seed.Start());
  ASSERT_TRUE(leech.Start());
  constexpr int kSilent = 24;
  auto from = [](int i) { return "127.0.4." + std::to_string(10 + i % 10); };
  std::vector<std::unique_ptr<PeerClient>> silent;
  for (int i = 0; i < kSilent; i++) silent.push_back(std::make_unique<PeerClient>(from(i).c_str(), seed.Port()));
  ASSERT_TRUE(WaitFor([&] { return Manager_GetHandshakes(seed.manager()) >= MANAGER_HANDSHAKE_LIMIT; }));
  leech.Contact(seed);
  int reopened = 0;
  // Well within the time a silent connection used to be kept (30 s).
  EXPECT_TRUE(WaitFor(
      [&] {
        for (int i = 0; i < kSilent; i++) {
          if (!silent[size_t(i)]->ClosedWithin(0.001)) continue;
          silent[size_t(i)] = std::make_unique<PeerClient>(from(i).c_str(), seed.Port());
          reopened++;
        }
        return leech.Completed();
      },
      25));
  EXPECT_GT(reopened, 0);
  silent.clear();
  ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(dir / "leech/t/a.bin.partial"); }, 10));
  ExpectSameFiles(leech);
}

// Peers from one loopback address that handshake, say they are interested and then do nothing take
// every peer slot of a seed; the idlest of them makes room for an honest leech, which downloads.
TEST_F(SwarmFixture, IdlePeersHoldingEverySlotMakeRoomForAnHonestLeech) {
  ClockReading clock(5000);
  constexpr int kLimit = 8;
  Engine seed(torrent, SeedFolder("seed", false));
  Engine leech(torrent, dir / "leech/");
  BitBase_SetPeerLimit(Base_GetBitBase(seed.Base()), kLimit);
  ASSERT_TRUE(seed.Start());
  ASSERT_TRUE(leech.Start());
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (int i = 0; i < kLimit + 4; i++) {
    idle.push_back(std::make_unique<RawPeer>("127.0.5.5", seed));
    if (idle.back()->Handshake(seed)) idle.back()->client.Send(Msg(PEERWIRE_INTERESTED));
  }
  ASSERT_TRUE(WaitFor([&] { return seed.Connections() == kLimit; }));
  // A newcomer while they are fresh is refused.
  RawPeer early("127.0.5.6", seed);
  EXPECT_FALSE(early.Handshake(seed) && !early.client.ClosedWithin(1));
  EXPECT_EQ(seed.Connections(), kLimit);

  clock.Advance(BITBASE_REPLACE_IDLE + 1);
  leech.Contact(seed);
  // The idle peers hold the upload slots; a choke round (each due at once) unchokes the newcomer.
  bool completed = false;
  for (int round = 0; round < 4 && !completed; round++) {
    completed = WaitFor([&] { return leech.Completed(); }, 3);
    clock.Advance(BITBASE_UNCHOKE_INTERVAL + 1);
    Manager_Wake(seed.manager());
  }
  ASSERT_TRUE(completed || WaitFor([&] { return leech.Completed(); }, 20));
  ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(dir / "leech/t/a.bin.partial"); }, 10));
  ExpectSameFiles(leech);
}

}  // namespace
