// The swarm session's policy, seen from raw peers on loopback: the choke round, the slice and
// value time-outs, have suppression, the seed-mode switch and the refusals of incoming peers. The
// engine clock is moved on where time matters.
#include "BASE/bitbase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/bitfield.h"
#include "BASE/bitpeer.h"
#include "BASE/content.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/peerwire.h"
#include "tests/BASE/swarm_fixture.h"
#include "tests/clock.h"
#include "tests/engine.h"

namespace {

using engine_test::Msg;
using engine_test::RunningEngine;
using engine_test::TorrentFile;
using engine_test::WaitFor;
using engine_test::WirePeer;
using swarm_test::Engine;
using swarm_test::SwarmFixture;

constexpr int kPieces = 20;

std::string From(int index) { return "127.0.6." + std::to_string(index + 2); }

std::string InfoHashOf(Content* content) {
  uint8_t hash[20];
  Content_GetInfoHash(content, hash, sizeof hash);
  return std::string(reinterpret_cast<char*>(hash), 20);
}

std::string NoPieces(int pieces) { return Msg(PEERWIRE_BITFIELD, {}, std::string(size_t((pieces + 7) / 8), '\0')); }

std::string AllPieces(int pieces) {
  std::string field(size_t((pieces + 7) / 8), '\xFF');
  if (pieces % 8) field.back() = char(0xFF << (8 - pieces % 8));
  return Msg(PEERWIRE_BITFIELD, {}, field);
}

using Peers = std::vector<std::unique_ptr<WirePeer>>;

// Each peer takes in what the engine sent; the count of those it unchokes.
int Unchoked(Peers& peers) {
  int count = 0;
  for (auto& peer : peers) {
    peer->Drain(0.02);
    count += peer->unchoked;
  }
  return count;
}

// A leech of a torrent of kPieces pieces that holds piece 0, so that peers lacking it want it.
struct Leech {
  TempDir dir;
  std::vector<TorrentFile> torrents{TorrentFile(dir, "alpha", kPieces)};
  RunningEngine engine{torrents};
  Leech() {
    Content* content = Base_GetContent(engine.BaseOf(0));
    Bitfield_Set(Content_GetHave(content), 0);
    Content_RecomputeTotals(content);
  }
  BitBase* Swarm() { return Base_GetBitBase(engine.BaseOf(0)); }
  int64_t Read() {
    int64_t read = 0, sent = 0, confirmed = 0, corrupt = 0, discarded = 0;
    Base_GetTransferTotals(engine.BaseOf(0), &read, &sent, &confirmed, &corrupt, &discarded);
    return read;
  }
};

// Downloading, the four regular slots go to the peers that gave us the most bytes and one more
// is drawn; peers unchoked at once when they became interested lose their slot to better ones.
TEST(BitBaseChoke, ADownloadingRoundUnchokesTheFourThatGaveMostAndOneDrawn) {
  ClockReading clock(5000);
  Leech leech;
  std::string hash = leech.engine.InfoHash(0);
  Peers peers;
  constexpr int kPeers = 8;
  for (int i = 0; i < kPeers; i++) {
    peers.push_back(std::make_unique<WirePeer>(From(i).c_str(), leech.engine.Port()));
    ASSERT_TRUE(peers.back()->Handshake(hash)) << i;
    ASSERT_TRUE(peers.back()->client.Send(NoPieces(kPieces) + Msg(PEERWIRE_INTERESTED))) << i;
    // The first five take the free slots at once.
    if (i < BITBASE_UNCHOKE_SLOTS) {
      ASSERT_TRUE(peers.back()->DrainUntil([&] { return peers.back()->unchoked; })) << i;
    }
  }
  EXPECT_EQ(Unchoked(peers), BITBASE_UNCHOKE_SLOTS);
  // The last four give the most (peer i sends i × 100 Port messages of 7 bytes).
  int64_t before = leech.Read(), given = 0;
  for (int i = 1; i < kPeers; i++) {
    std::string bytes;
    for (int n = 0; n < i * 100; n++) bytes += Msg(PEERWIRE_PORT, {}, std::string("\x1A\xE1", 2));
    ASSERT_TRUE(peers[size_t(i)]->client.Send(bytes));
    given += int64_t(bytes.size());
  }
  ASSERT_TRUE(WaitFor([&] { return leech.Read() - before >= given; }));

  clock.Advance(BITBASE_UNCHOKE_INTERVAL + 1);
  Manager_Wake(leech.engine.manager);
  ASSERT_TRUE(WaitFor([&] {
    return Unchoked(peers) == BITBASE_UNCHOKE_SLOTS && peers[4]->unchoked && peers[5]->unchoked &&
           peers[6]->unchoked && peers[7]->unchoked;
  }));
  // One of the first four holds the drawn slot; the other three were choked.
  int early = 0;
  for (int i = 0; i < 4; i++) early += peers[size_t(i)]->unchoked;
  EXPECT_EQ(early, 1);
}

// Seeding, the slots go to the peers that waited longest since their last unchoke; a peer that is
// not interested is never unchoked.
TEST_F(SwarmFixture, ASeedingRoundUnchokesThoseThatWaitedLongest) {
  ClockReading clock(5000);
  Engine seed(torrent, SeedFolder("seed", false));
  ASSERT_TRUE(seed.Start());
  int pieces = Content_GetPieceCount(seed.content());
  std::string hash = InfoHashOf(seed.content());
  Peers peers;
  constexpr int kInterested = 7;
  for (int i = 0; i <= kInterested; i++) {
    peers.push_back(std::make_unique<WirePeer>(From(i).c_str(), seed.Port()));
    ASSERT_TRUE(peers.back()->Handshake(hash)) << i;
    ASSERT_TRUE(peers.back()->client.Send(NoPieces(pieces) + (i < kInterested ? Msg(PEERWIRE_INTERESTED) : ""))) << i;
    if (i < BITBASE_UNCHOKE_SLOTS) {
      ASSERT_TRUE(peers.back()->DrainUntil([&] { return peers.back()->unchoked; })) << i;
    }
  }
  EXPECT_EQ(Unchoked(peers), BITBASE_UNCHOKE_SLOTS);

  clock.Advance(BITBASE_UNCHOKE_INTERVAL + 1);
  Manager_Wake(seed.manager());
  ASSERT_TRUE(WaitFor([&] { return Unchoked(peers) == BITBASE_UNCHOKE_SLOTS && peers[5]->unchoked && peers[6]->unchoked; }));
  EXPECT_FALSE(peers[kInterested]->unchoked);
  // The next round ranks by the last unchoke: the four unchoked first of all hold the regular
  // slots, whether they kept theirs or lost it; the two unchoked last round wait.
  clock.Advance(BITBASE_UNCHOKE_INTERVAL + 1);
  Manager_Wake(seed.manager());
  EXPECT_TRUE(WaitFor([&] {
    return Unchoked(peers) == BITBASE_UNCHOKE_SLOTS && peers[0]->unchoked && peers[1]->unchoked &&
           peers[2]->unchoked && peers[3]->unchoked;
  }));
  EXPECT_FALSE(peers[kInterested]->unchoked);
}

// No activity time-out applies in the first 300 seconds of a connection. Past them, requests
// unanswered for 120 seconds end it (slice time-out), and so does a connection with no request
// and no data for 300 seconds (value time-out).
TEST(BitBaseTimeOuts, SliceAndValueTimeOutsFollowTheirGracePeriod) {
  ClockReading clock(5000);
  Leech leech;
  auto advance = [&](double seconds) {
    clock.Advance(seconds);
    Manager_Wake(leech.engine.manager);
  };
  std::string hash = leech.engine.InfoHash(0);
  WirePeer holder(From(0).c_str(), leech.engine.Port());
  ASSERT_TRUE(holder.Handshake(hash));
  ASSERT_TRUE(holder.client.Send(AllPieces(kPieces) + Msg(PEERWIRE_UNCHOKE)));
  ASSERT_TRUE(holder.DrainUntil([&] { return holder.requests > 0; }));

  advance(100);
  WirePeer idle(From(1).c_str(), leech.engine.Port());
  ASSERT_TRUE(idle.Handshake(hash));
  ASSERT_TRUE(idle.client.Send(NoPieces(kPieces)));
  ASSERT_TRUE(idle.DrainUntil([&] { return idle.messages > 0; }));  // our BitField: the connection is Good
  advance(BITBASE_VALUE_TIMEOUT - 100 - 10);  // the holder 290 s in, the idle peer 190 s
  EXPECT_FALSE(holder.client.ClosedWithin(1));
  EXPECT_FALSE(idle.client.ClosedWithin(0.1));

  advance(20);  // 310 s and 210 s
  EXPECT_TRUE(holder.client.ClosedWithin(5));
  EXPECT_FALSE(idle.client.ClosedWithin(1));

  advance(100);  // the idle peer 310 s in
  EXPECT_TRUE(idle.client.ClosedWithin(5));
}

// A seed drops a peer it unchoked that asked for nothing for the value time-out; one it never
// unchoked is kept.
TEST_F(SwarmFixture, ASeedDropsAnUnchokedPeerThatTakesNothing) {
  ClockReading clock(5000);
  Engine seed(torrent, SeedFolder("seed", false));
  ASSERT_TRUE(seed.Start());
  int pieces = Content_GetPieceCount(seed.content());
  std::string hash = InfoHashOf(seed.content());
  WirePeer taker(From(0).c_str(), seed.Port());
  ASSERT_TRUE(taker.Handshake(hash));
  ASSERT_TRUE(taker.client.Send(NoPieces(pieces) + Msg(PEERWIRE_INTERESTED)));
  ASSERT_TRUE(taker.DrainUntil([&] { return taker.unchoked; }));
  WirePeer bystander(From(1).c_str(), seed.Port());
  ASSERT_TRUE(bystander.Handshake(hash));
  ASSERT_TRUE(bystander.client.Send(NoPieces(pieces)));
  // The seed's BitField: the connection is Good, so the clock's jump cannot end its handshake.
  ASSERT_TRUE(bystander.DrainUntil([&] { return bystander.messages > 0; }));
  clock.Advance(BITBASE_VALUE_TIMEOUT - 10);
  Manager_Wake(seed.manager());
  EXPECT_FALSE(taker.client.ClosedWithin(1));
  clock.Advance(20);
  Manager_Wake(seed.manager());
  EXPECT_TRUE(taker.client.ClosedWithin(5));
  EXPECT_FALSE(bystander.client.ClosedWithin(1));
}

// A completed piece is announced to every peer, except (with have suppression) to a peer that
// already has it. The peer that has everything is dropped once the leech completes.
TEST_F(SwarmFixture, HaveSuppressionSkipsPeersThatHaveThePiece) {
  for (int suppress : {1, 0}) {
    SCOPED_TRACE(suppress ? "suppression on" : "suppression off");
    std::string name = suppress ? "on" : "off";
    Engine seed(torrent, SeedFolder("seed-" + name, false));
    Engine leech(torrent, dir / ("leech-" + name + "/"));
    BitBase_SetHaveSuppression(Base_GetBitBase(leech.Base()), suppress);
    ASSERT_TRUE(seed.Start());
    ASSERT_TRUE(leech.Start());
    int pieces = Content_GetPieceCount(leech.content());
    std::string hash = InfoHashOf(leech.content());
    // Both stay choking the leech: it fetches nothing from them.
    WirePeer complete(From(0).c_str(), leech.Port());
    ASSERT_TRUE(complete.Handshake(hash));
    ASSERT_TRUE(complete.client.Send(AllPieces(pieces)));
    WirePeer empty(From(1).c_str(), leech.Port());
    ASSERT_TRUE(empty.Handshake(hash));
    ASSERT_TRUE(empty.client.Send(NoPieces(pieces)));
    ASSERT_TRUE(complete.DrainUntil([&] { return complete.interested; }));
    leech.Contact(seed);
    ASSERT_TRUE(WaitFor([&] { return leech.Completed(); }, 30));
    ASSERT_TRUE(empty.DrainUntil([&] { return int(empty.haves.size()) == pieces; }));
    std::vector<uint32_t> announced = empty.haves;
    std::sort(announced.begin(), announced.end());
    for (int i = 0; i < pieces; i++) EXPECT_EQ(announced[size_t(i)], uint32_t(i));
    // The peer that has everything is dropped once the leech completes.
    EXPECT_TRUE(complete.DrainUntil([&] { return complete.Closed(); }));
    if (suppress)
      EXPECT_TRUE(complete.haves.empty());
    else
      EXPECT_FALSE(complete.haves.empty());
    EXPECT_FALSE(empty.client.ClosedWithin(0.2));
  }
}

// A leech that completes with pure source off stops instead of seeding.
TEST_F(SwarmFixture, ALeechThatIsNoPureSourceStopsOnCompletion) {
  Engine seed(torrent, SeedFolder("seed", false));
  Engine leech(torrent, dir / "leech/");
  BitBase_SetPureSource(Base_GetBitBase(leech.Base()), 0);
  ASSERT_TRUE(seed.Start());
  ASSERT_TRUE(leech.Start());
  int pieces = Content_GetPieceCount(leech.content());
  WirePeer empty(From(0).c_str(), leech.Port());
  ASSERT_TRUE(empty.Handshake(InfoHashOf(leech.content())));
  ASSERT_TRUE(empty.client.Send(NoPieces(pieces)));
  leech.Contact(seed);
  ASSERT_TRUE(WaitFor([&] { return leech.Completed(); }, 30));
  EXPECT_TRUE(WaitFor([&] { return Base_IsActive(leech.Base()) == 0; }));
  EXPECT_TRUE(empty.DrainUntil([&] { return empty.Closed(); }));
}

// Incoming peers are refused when the swarm is full of fresh peers, when their address already
// has a live connection (ports are not told apart without local peers allowed), and when their
// address is blocked.
TEST(BitBaseAdoption, IncomingPeersAreRefusedAtTheLimitTwiceFromOneAddressOrWhenBlocked) {
  Leech leech;
  std::string hash = leech.engine.InfoHash(0);
  BitBase_SetPeerLimit(leech.Swarm(), 2);
  WirePeer first(From(0).c_str(), leech.engine.Port());
  ASSERT_TRUE(first.Handshake(hash));
  WirePeer twin(From(0).c_str(), leech.engine.Port());
  EXPECT_FALSE(twin.Handshake(hash));
  EXPECT_TRUE(twin.client.ClosedWithin(5));
  WirePeer second(From(1).c_str(), leech.engine.Port());
  ASSERT_TRUE(second.Handshake(hash));
  WirePeer third(From(2).c_str(), leech.engine.Port());
  EXPECT_FALSE(third.Handshake(hash));
  EXPECT_TRUE(third.client.ClosedWithin(5));

  BitBase_SetPeerLimit(leech.Swarm(), 0);
  IPList* addresses = Base_GetIPList(leech.engine.BaseOf(0));
  IpAddress blocked{};
  Address_Parse(From(3).c_str(), &blocked);
  IPEntry* entry = nullptr;
  ASSERT_EQ(IPList_Add(addresses, blocked, 0, IPLIST_KIND_PEER, &entry), 1);
  IPList_SetState(addresses, entry, IPLIST_BLOCKED);
  WirePeer liar(From(3).c_str(), leech.engine.Port());
  EXPECT_FALSE(liar.Handshake(hash));
  EXPECT_TRUE(liar.client.ClosedWithin(5));
  WirePeer welcome(From(4).c_str(), leech.engine.Port());
  EXPECT_TRUE(welcome.Handshake(hash));
  EXPECT_FALSE(first.Closed() || second.Closed());
}

}  // namespace

namespace {

// An engine whose thread does not run, and connections handed to its swarm directly.
struct IdleEngine {
  TempDir dir;
  TorrentFile torrent{dir, "alpha", 5};
  Transport* listener = nullptr;
  std::vector<Socket*> clients;
  Manager* manager = nullptr;
  ManagerMember* member = nullptr;
  IdleEngine() {
    Transport_Init();
    Manager_Create(&manager);
    Manager_AddMember(manager, nullptr, &member);
    Content_SetSource(Base_GetContent(Base()), SOURCE_FILE, torrent.path.c_str());
    EXPECT_EQ(Content_Load(Base_GetContent(Base())), 1);
    Transport_Create(&listener);
    Transport_SetType(listener, TRANSPORT_NORMAL);
    Transport_Open(listener, SOCKET_KIND_TCP);
    Transport_Bind(listener, ADDRESS_LOOPBACK, 0);
    Transport_Listen(listener);
    Transport_SetTimeouts(listener, 5000, 5000, 5000);
  }
  ~IdleEngine() {
    Manager_ReleaseMember(manager, &member);
    Manager_Destroy(&manager);
    for (Socket*& client : clients) Socket_Destroy(&client);
    Transport_Destroy(&listener);
    Transport_Term();
  }
  ::Base* Base() { return Manager_GetBase(manager, member); }
  // A connection from the address, taken by the swarm; its peer, or none when refused.
  BitPeer* Adopt(const char* from) {
    IpAddress local{}, address{};
    int port = 0;
    Address_Parse(from, &local);
    Transport_GetLocalAddress(listener, &address, &port);
    clients.push_back(nullptr);
    Socket_Create(&clients.back());
    Socket_Open(clients.back(), SOCKET_KIND_TCP);
    Socket_Bind(clients.back(), local, 0);
    Socket_SetTimeouts(clients.back(), 5000, 5000, 0);
    Transport* accepted = nullptr;
    if (Socket_Connect(clients.back(), ADDRESS_LOOPBACK, port) != 1 || !Transport_Accept(listener, &accepted)) return nullptr;
    BitPeerManager record{};
    Manager_GetPeerRecord(manager, &record);
    BitPeer* peer = nullptr;
    BitPeer_Create(&peer);
    BitPeer_SetManager(peer, &record);
    BitPeer_SetTransport(peer, accepted);
    if (BitBase_InheritPeer(Base_GetBitBase(Base()), "", peer, accepted)) return peer;
    BitPeer_Destroy(&peer);
    Transport_Destroy(&accepted);
    return nullptr;
  }
};

}  // namespace

// Each connection adds 1 to the count of every piece it has; when an addition passes 250, every
// count above 1 is halved after that connection.
TEST(BitBaseAvailability, CountsAddUpPerConnectionAndHalveWhenOnePassesTheMost) {
  IdleEngine engine;
  BitBase* swarm = Base_GetBitBase(engine.Base());
  BitPeer* some = engine.Adopt("127.0.7.2");
  BitPeer* all = engine.Adopt("127.0.7.3");
  ASSERT_NE(some, nullptr);
  ASSERT_NE(all, nullptr);
  Bitfield_Set(BitPeer_GetPeerPieces(some), 0);
  Bitfield_Set(BitPeer_GetPeerPieces(some), 2);
  Bitfield_SetAll(BitPeer_GetPeerPieces(all));
  struct Case {
    const char* what;
    int clear;
    std::vector<uint8_t> before, after;
  } cases[] = {
      {"from zero", 1, {9, 9, 9, 9, 9}, {2, 1, 2, 1, 1}},
      {"added to", 0, {3, 0, 7, 1, 0}, {5, 1, 9, 2, 1}},
      // The complete peer comes first (newest first): 250 + 1 passes, all above 1 halve, then
      // the other peer adds its pieces to the halved counts.
      {"past the most", 0, {250, 250, 3, 1, 0}, {126, 125, 3, 1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> counts = c.before;
    EXPECT_EQ(BitBase_CountAvailability(swarm, c.clear, counts.data(), 5), 1) << c.what;
    EXPECT_EQ(counts, c.after) << c.what;
  }
}
