/*
 * Runs a real engine on loopback and checks the manager from outside: each test starts a
 * RunningEngine over temporary torrents, then either connects PeerClient sockets from distinct
 * 127.0.0.x addresses or lets the engine contact a ListeningPeer. It then checks the bytes
 * exchanged, the captured log text and the manager's and bases' counters. The helpers in the
 * anonymous namespace build the common steps: a handshake, reading the engine's empty bitfield,
 * and a Have that should draw an Interested. Counts and log lines show up only after the manager
 * thread acts, so most checks poll through WaitFor instead of reading once.
 */
#include "BASE/manager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "BASE/iplist.h"
#include "BASE/peerwire.h"
#include "BASE/tracker.h"
#include "tests/engine.h"
#include "tests/loopback.h"
#include "tests/process.h"

using namespace engine_test;

namespace {

// Twenty bytes, the size of a peer id in a handshake: the eight-byte "-XX1234-" prefix and twelve
// letters.
const std::string kRemoteId = "-XX1234-abcdefghijkl";
// With 20 pieces a bitfield takes (20 + 7) / 8 = 3 bytes, so the whole BitField message is 4 + 1 +
// 3 = 8 bytes.
constexpr int kPieces = 20;

// Each search resumes one byte after the last hit, so overlapping hits count; "aa" is found twice
// in "aaa". Used to count how often a log line appeared.
int Count(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
  return count;
}

// A loopback address of its own for each peer: 127.0.0.<index + 2>.
std::string From(int index) { return "127.0.0." + std::to_string(index + 2); }

// dir is declared before torrents, so it exists when the TorrentFile is built from it and is
// destroyed after it.
struct OneTorrent {
  TempDir dir;
  std::vector<TorrentFile> torrents{TorrentFile(dir, "alpha", kPieces)};
};

// Sends a standard handshake for the info hash and reads ours back; "" when it did not come.
std::string Handshake(PeerClient& peer, const std::string& infoHash) {
  // A failed send returns "" at once instead of waiting for a reply that cannot come.
  if (!peer.Send(Standard(infoHash, kRemoteId))) return "";
  return peer.Take(BITPEER_HANDSHAKE_SIZE);
}

// After the handshake: our BitField of a torrent with kPieces pieces and none held.
bool ReadsOurBitfield(PeerClient& peer) {
  // Expects exactly the 8 bytes for 20 pieces: length prefix, id, then three zero bytes, since the
  // engine holds no piece.
  return peer.Take(4 + 1 + (kPieces + 7) / 8) == Msg(PEERWIRE_BITFIELD, {}, std::string((kPieces + 7) / 8, '\0'));
}

// A Have of a piece the engine lacks makes it interested (once): the connection is served.
bool AnswersHave(PeerClient& peer, uint32_t piece) {
  // An Interested message is 5 bytes, a 4-byte length prefix and the id, with no payload.
  return peer.Send(Msg(PEERWIRE_HAVE, {piece})) && peer.Take(5, 5) == Msg(PEERWIRE_INTERESTED);
}

// A further Have of another piece is taken and the connection stays open.
bool KeptOpen(PeerClient& peer, uint32_t piece) {
  // Not closed within 0.2 seconds counts as kept open; each caller passes a piece not sent before,
  // because repeated Haves end a connection.
  return peer.Send(Msg(PEERWIRE_HAVE, {piece})) && !peer.ClosedWithin(0.2);
}

}  // namespace

// Port 0 asks the engine for a random port in the manager's range, which must then stay fixed
// until the listen-port setting changes.
TEST(ManagerListen, PortZeroTakesARandomPortThatStaysUntilTheSettingChanges) {
  LogCapture log;
  OneTorrent t;
  RunningEngine engine(t.torrents);
  int port = engine.Port();
  ASSERT_NE(port, 0);
  EXPECT_GE(port, MANAGER_RANDOM_PORT_LOW);
  EXPECT_LE(port, MANAGER_RANDOM_PORT_HIGH - 2);
  EXPECT_EQ(Manager_GetListenPort(engine.manager), port);
  // The pause gives a rebind time to log a second listen line, so a count of 1 shows the random
  // port was bound only once.
  Thread_Sleep(100);
  EXPECT_EQ(Count(log.Text(), "Manager Listening on TCP, 127.0.0.1:"), 1);

  int other = FreeLoopbackPort();
  // Changing the setting makes the engine rebind and log a second listen line; the old port must
  // then refuse connections.
  ASSERT_EQ(Manager_SetListenPort(engine.manager, other), 1);
  ASSERT_TRUE(WaitFor([&] { return engine.Port() == other; })) << log.Text();
  EXPECT_EQ(Count(log.Text(), "Manager Listening on TCP, 127.0.0.1:"), 2);
  EXPECT_FALSE(PeerClient(From(0).c_str(), port).Connected());
  PeerClient peer(From(0).c_str(), other);
  ASSERT_TRUE(peer.Connected());
  // In a standard handshake the info hash follows 1 length byte, 19 protocol bytes and 8 reserved
  // bytes, so it starts at byte 28 and runs for 20.
  EXPECT_EQ(Handshake(peer, engine.InfoHash(0)).substr(28, 20), engine.InfoHash(0));
}

// Another socket holds the asked-for port, so the engine must bind a port the system picks and
// keep using it.
TEST(ManagerListen, ABusyPortFallsBackToOneTheSystemChoosesAndKeepsIt) {
  LogCapture log;
  OneTorrent t;
  Socket* squatter = nullptr;
  Socket_Create(&squatter);
  Socket_Open(squatter, SOCKET_KIND_TCP);
  ASSERT_EQ(Socket_Bind(squatter, ADDRESS_LOOPBACK, 0), 1);
  Socket_Listen(squatter);
  IpAddress address{};
  int busy = 0;
  // Binding to port 0 let the system choose; the chosen port is read back into busy and given to
  // the engine.
  Socket_GetLocalAddress(squatter, &address, &busy);
  {
    RunningEngine engine(t.torrents, busy);
    ASSERT_NE(engine.Port(), 0);
    EXPECT_NE(engine.Port(), busy);
    EXPECT_EQ(Manager_GetListenPort(engine.manager), engine.Port());
    // 70000 does not fit in a 16-bit TCP port, so the setting is refused with 0 and no rebind or
    // second listen line follows.
    EXPECT_EQ(Manager_SetListenPort(engine.manager, 70000), 0);
    Thread_Sleep(100);
    std::string text = log.Text();
    EXPECT_EQ(Count(text, "Unable to TCP bind for listen (127.0.0.1:" + std::to_string(busy) + ")"), 1);
    EXPECT_EQ(Count(text, "Manager Listening on TCP"), 1);
  }
  // The squatter outlives the engine's scope, so the port stays taken for the engine's whole life.
  Socket_Destroy(&squatter);
}

TEST(ManagerListen, TheOpenHandleLimitIsRaisedAndSocketsAboveDescriptor1024AreServed) {
  rlimit limits{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limits), 0);
  // 1100 filler sockets plus the engine's own need a hard limit of at least about 1200
  // descriptors.
  if (limits.rlim_max != RLIM_INFINITY && limits.rlim_max < 1200) GTEST_SKIP() << "hard limit " << limits.rlim_max;
  rlimit lowered = limits;
  // With the soft limit lowered to 1024, creating a Manager must raise it to the hard limit, as
  // the check after it expects.
  lowered.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Manager* probe = nullptr;
  ASSERT_EQ(Manager_Create(&probe), 1);
  Manager_Destroy(&probe);
  rlimit raised{};
  getrlimit(RLIMIT_NOFILE, &raised);
  EXPECT_EQ(raised.rlim_cur, limits.rlim_max);

  // Descriptors below 1100 taken: the engine's listener and connections get higher ones.
  std::vector<Socket*> filler(1100, nullptr);
  for (Socket*& socket : filler) {
    Socket_Create(&socket);
    Socket_Open(socket, SOCKET_KIND_UDP);
  }
  {
    OneTorrent t;
    RunningEngine engine(t.torrents);
    PeerClient peer(From(0).c_str(), engine.Port());
    EXPECT_EQ(Handshake(peer, engine.InfoHash(0)), Standard(engine.InfoHash(0), engine.PeerId()));
    EXPECT_TRUE(ReadsOurBitfield(peer));
    EXPECT_TRUE(AnswersHave(peer, 0));
  }
  for (Socket*& socket : filler) Socket_Destroy(&socket);
  // Puts back the limits the process had before the test.
  setrlimit(RLIMIT_NOFILE, &limits);
}

// Two torrents in one engine: the info hash in an incoming handshake picks the member, and unknown
// openings are dropped.
TEST(ManagerIdentify, IncomingPeersFindTheirTorrentAmongTheMembersOrAreDropped) {
  LogCapture log;
  TempDir dir;
  std::vector<TorrentFile> torrents{TorrentFile(dir, "alpha", kPieces), TorrentFile(dir, "beta", kPieces)};
  RunningEngine engine(torrents);
  ASSERT_TRUE(engine.loaded);
  std::string ours = engine.PeerId();
  // The peer id starts with the manager's 8-byte prefix, and the ninth byte is zero.
  ASSERT_EQ(ours.substr(0, 8), MANAGER_PEER_ID_PREFIX);
  EXPECT_EQ(ours[8], '\0');

  // Standard for the second torrent, Munge for the first: answered in kind, then our pieces.
  PeerClient standard(From(0).c_str(), engine.Port());
  EXPECT_EQ(Handshake(standard, engine.InfoHash(1)), Standard(engine.InfoHash(1), ours));
  EXPECT_TRUE(ReadsOurBitfield(standard));
  PeerClient munge(From(1).c_str(), engine.Port());
  ASSERT_TRUE(munge.Send(Munge(engine.InfoHash(0), kRemoteId)));
  EXPECT_EQ(munge.Take(BITPEER_MUNGE_SIZE), Munge(engine.InfoHash(0), ours));
  EXPECT_TRUE(ReadsOurBitfield(munge));
  // Each base must count exactly one incoming peer, showing each handshake reached the member of
  // its own info hash.
  ASSERT_TRUE(WaitFor([&] {
    int64_t in0 = 0, out0 = 0, in1 = 0, out1 = 0;
    Base_GetConnectionCounts(engine.BaseOf(0), &in0, &out0);
    Base_GetConnectionCounts(engine.BaseOf(1), &in1, &out1);
    return in0 == 1 && in1 == 1;
  }));

  EXPECT_TRUE(WaitFor([&] { return log.Has("Active connections [In: 2] [Out: 0]"); }, 3));

  const std::string unknownHash(20, 'u');
  const std::string degenerateKey(BITPEER_KEY_SIZE, '\0');  // not a handshake: a key exchange's public value 0
  // Both an unknown info hash and a key-exchange value of zero must end in a close within 5
  // seconds.
  for (const std::string& opening : {Standard(unknownHash, kRemoteId), degenerateKey}) {
    PeerClient stranger(From(2).c_str(), engine.Port());
    ASSERT_TRUE(stranger.Send(opening));
    EXPECT_TRUE(stranger.ClosedWithin(5));
  }
  // The two identified peers are still served after the strangers were dropped.
  EXPECT_TRUE(AnswersHave(standard, 0));
  EXPECT_TRUE(AnswersHave(munge, 0));
}

TEST(ManagerIdentify, APeerThatNeverCompletesItsHandshakeIsClosedAfterTheTimeOut) {
  OneTorrent t;
  // The third argument is short here so that both unfinished connections are closed within the
  // test's waits.
  RunningEngine engine(t.torrents, 0, 0.3);
  PeerClient silent(From(0).c_str(), engine.Port());
  PeerClient partial(From(1).c_str(), engine.Port());
  // 30 bytes reach past the 28-byte header into the info hash but stop well short of a full
  // handshake.
  ASSERT_TRUE(partial.Send(Standard(engine.InfoHash(0), kRemoteId).substr(0, 30)));
  ASSERT_TRUE(WaitFor([&] { return Manager_GetPendingCount(engine.manager) == 2; }, 5));
  EXPECT_TRUE(silent.ClosedWithin(5));
  EXPECT_TRUE(partial.ClosedWithin(5));
  // The socket closes before the connection leaves the counts.
  EXPECT_TRUE(WaitFor([&] { return Manager_GetPendingCount(engine.manager) == 0; }, 5));
  // Handshakes in progress also drop back to 0 once both connections are gone.
  EXPECT_EQ(Manager_GetHandshakes(engine.manager), 0);
}

// A connection that sends nothing is closed sooner than one that began its handshake.
TEST(ManagerIdentify, ASilentConnectionIsClosedSoonerThanOneThatSpoke) {
  OneTorrent t;
  RunningEngine engine(t.torrents);
  PeerClient silent(From(0).c_str(), engine.Port());
  PeerClient partial(From(1).c_str(), engine.Port());
  ASSERT_TRUE(partial.Send(Standard(engine.InfoHash(0), kRemoteId).substr(0, 30)));
  // The silent one must close within the silent time-out plus 5 seconds, while the one that sent
  // part of a handshake is still open.
  EXPECT_TRUE(silent.ClosedWithin(MANAGER_SILENT_TIMEOUT + 5));
  EXPECT_FALSE(partial.ClosedWithin(0.5));
  EXPECT_EQ(Manager_GetPendingCount(engine.manager), 1);
}

// Every pending connection counts against the manager's handshake limit, and one address may hold
// only MANAGER_PENDING_PER_ADDRESS of them.
TEST(ManagerAccept, PendingConnectionsCountAgainstTheHandshakeLimitAndEachAddressGetsAFew) {
  LogCapture log;
  OneTorrent t;
  RunningEngine engine(t.torrents);
  std::vector<std::unique_ptr<PeerClient>> silent;
  // One unidentified connection more than the share of an address is refused.
  for (int i = 0; i < MANAGER_PENDING_PER_ADDRESS; i++)
    silent.push_back(std::make_unique<PeerClient>(From(0).c_str(), engine.Port()));
  ASSERT_TRUE(WaitFor([&] { return Manager_GetPendingCount(engine.manager) == MANAGER_PENDING_PER_ADDRESS; }));
  PeerClient beyond(From(0).c_str(), engine.Port());
  EXPECT_TRUE(beyond.ClosedWithin(5));
  EXPECT_TRUE(log.Has("Too many unidentified connections from [" + From(0) + "]"));

  // Up to the limit from other addresses; at the limit the oldest silent connection makes room
  // for the next one, which is served.
  for (int i = MANAGER_PENDING_PER_ADDRESS; i < MANAGER_HANDSHAKE_LIMIT; i++)
    silent.push_back(std::make_unique<PeerClient>(From(1 + i / MANAGER_PENDING_PER_ADDRESS).c_str(), engine.Port()));
  ASSERT_TRUE(WaitFor([&] { return Manager_GetPendingCount(engine.manager) == MANAGER_HANDSHAKE_LIMIT; }));
  EXPECT_EQ(Manager_GetHandshakes(engine.manager), MANAGER_HANDSHAKE_LIMIT);
  // A fresh address beyond the limit: the engine closes the oldest silent connection and serves
  // this one.
  PeerClient over(From(20).c_str(), engine.Port());
  EXPECT_TRUE(silent.front()->ClosedWithin(5));
  EXPECT_TRUE(log.Has("Silent since the accept - closed to make room"));
  EXPECT_EQ(Handshake(over, engine.InfoHash(0)).size(), size_t(BITPEER_HANDSHAKE_SIZE));
  // The newest silent connection is not the one closed.
  EXPECT_FALSE(silent.back()->ClosedWithin(0.1));

  // With every pending connection having spoken, the next one is refused.
  silent.clear();
  ASSERT_TRUE(WaitFor([&] { return Manager_GetPendingCount(engine.manager) == 0; }));
  std::vector<std::unique_ptr<PeerClient>> partial;
  // From(30 + ...) keeps these on addresses unused so far, a share per address; each sends 30
  // bytes so none is silent.
  for (int i = 0; i < MANAGER_HANDSHAKE_LIMIT; i++) {
    partial.push_back(std::make_unique<PeerClient>(From(30 + i / MANAGER_PENDING_PER_ADDRESS).c_str(), engine.Port()));
    ASSERT_TRUE(partial.back()->Send(Standard(engine.InfoHash(0), kRemoteId).substr(0, 30)));
  }
  // Once every pending connection has spoken, there is no silent one to close, so the next
  // connection is refused.
  ASSERT_TRUE(WaitFor([&] { return Manager_GetHandshakes(engine.manager) >= MANAGER_HANDSHAKE_LIMIT; }));
  PeerClient refused(From(60).c_str(), engine.Port());
  EXPECT_TRUE(refused.ClosedWithin(5));
  EXPECT_TRUE(log.Has("Handshake connects limit hit (21 > 20)"));
  partial.clear();

  // Once they are gone, a peer is served again.
  silent.clear();
  // Destroying the partial clients must empty the pending count before a fresh address is served
  // again.
  ASSERT_TRUE(WaitFor([&] { return Manager_GetPendingCount(engine.manager) == 0; }));
  PeerClient welcome(From(21).c_str(), engine.Port());
  EXPECT_EQ(Handshake(welcome, engine.InfoHash(0)).size(), size_t(BITPEER_HANDSHAKE_SIZE));
}

TEST(ManagerMembers, WalksSkipTaggedMembersAndAHeldMemberOutlivesItsRemoval) {
  TempDir dir;
  std::vector<TorrentFile> torrents{TorrentFile(dir, "alpha", kPieces), TorrentFile(dir, "beta", kPieces)};
  RunningEngine engine(torrents);
  Manager* m = engine.manager;
  int marker = 7;
  // Member data is an opaque pointer stored on the member and handed back unchanged.
  Manager_SetMemberData(m, engine.members[1], &marker);
  EXPECT_EQ(Manager_GetMemberData(m, engine.members[1]), &marker);

  ManagerMember* walked = nullptr;
  // A walk visits members in order; at the end NextMember returns 0 and sets the pointer to
  // nullptr.
  ASSERT_EQ(Manager_FirstMember(m, &walked), 1);
  EXPECT_EQ(walked, engine.members[0]);
  ASSERT_EQ(Manager_NextMember(m, &walked), 1);
  EXPECT_EQ(walked, engine.members[1]);
  EXPECT_EQ(Manager_NextMember(m, &walked), 0);
  EXPECT_EQ(walked, nullptr);

  // Removed while we and the walk's reference hold it: it stays, its base stopped, until released.
  std::string removedHash = engine.InfoHash(0);
  ASSERT_EQ(Manager_FirstMember(m, &walked), 1);
  // Removal stops the member's base at once even though references keep the member itself alive.
  Manager_RemoveMember(m, engine.members[0]);
  EXPECT_EQ(Base_IsActive(engine.BaseOf(0)), 0);
  // A copy of the walk's pointer: NextMember from the removed member must still reach the next
  // one.
  ManagerMember* next = walked;
  EXPECT_EQ(Manager_NextMember(m, &next), 1);
  EXPECT_EQ(next, engine.members[1]);
  Manager_ReleaseMember(m, &next);
  ManagerMember* first = nullptr;
  ASSERT_EQ(Manager_FirstMember(m, &first), 1);
  EXPECT_EQ(first, engine.members[1]);
  Manager_ReleaseMember(m, &first);
  // The pause gives any early release time to happen, so a count of 2 shows the held member is
  // still there.
  Thread_Sleep(50);
  EXPECT_EQ(Manager_GetMemberCount(m), 2);
  // Releasing the last reference lets the member count fall to 1; the vector entry is erased so it
  // no longer lists the released member.
  Manager_ReleaseMember(m, &engine.members[0]);
  engine.members.erase(engine.members.begin());
  EXPECT_TRUE(WaitFor([&] { return Manager_GetMemberCount(m) == 1; }));

  // An incoming peer of the removed torrent finds nobody.
  PeerClient late(From(0).c_str(), engine.Port());
  // The removed torrent's info hash no longer matches any member, so the peer is closed.
  ASSERT_TRUE(late.Send(Standard(removedHash, kRemoteId)));
  EXPECT_TRUE(late.ClosedWithin(5));
}

TEST(ManagerSharedBuffer, GrowsToTheLargestSizeAskedAndNeverShrinks) {
  Manager* m = nullptr;
  ASSERT_EQ(Manager_Create(&m), 1);
  uint8_t* buffer = nullptr;
  // Writing the last byte of each size checks that the buffer really holds that many bytes.
  ASSERT_EQ(Manager_AcquireSharedBuffer(m, 1000, &buffer), 1);
  buffer[999] = 1;
  Manager_ReleaseSharedBuffer(m);
  uint8_t* again = nullptr;
  // A smaller request returns the same pointer, since the buffer never shrinks.
  Manager_AcquireSharedBuffer(m, 10, &again);
  EXPECT_EQ(again, buffer);
  Manager_ReleaseSharedBuffer(m);
  Manager_AcquireSharedBuffer(m, 64 * 1024, &again);
  again[64 * 1024 - 1] = 2;
  Manager_ReleaseSharedBuffer(m);
  Manager_Destroy(&m);
  // Destroy also sets the caller's pointer to nullptr.
  EXPECT_EQ(m, nullptr);
}

TEST(ManagerPeers, AHostilePeerIsClosedWhileAnotherKeepsBeingServed) {
  OneTorrent t;
  RunningEngine engine(t.torrents);
  PeerClient good(From(0).c_str(), engine.Port());
  ASSERT_EQ(Handshake(good, engine.InfoHash(0)).size(), size_t(BITPEER_HANDSHAKE_SIZE));
  ASSERT_TRUE(ReadsOurBitfield(good));
  // Three zero bytes: a bitfield of 20 pieces with none held.
  std::string field((kPieces + 7) / 8, '\0');
  std::string flood;
  // 2000 requests, each of 16 bytes, with distinct piece and offset pairs: i = 25 asks piece 5 at
  // offset 16, and i = 1999 asks piece 19 at offset 1584.
  for (uint32_t i = 0; i < 2000; i++) flood += Msg(PEERWIRE_REQUEST, {i % kPieces, (i / kPieces) * 16, 16});
  struct Case {
    const char* what;
    std::string script;
  } cases[] = {
      {"oversized length", Be32(131086) + std::string(64, 'x')},
      {"Port of one byte", Msg(PEERWIRE_PORT, {}, "x")},
      {"Have beyond the pieces", Msg(PEERWIRE_HAVE, {kPieces})},
      {"Suggest beyond the pieces", Msg(PEERWIRE_SUGGEST, {0x80000000u})},
      {"AllowFast beyond the pieces", Msg(PEERWIRE_ALLOW_FAST, {kPieces + 1})},
      {"Request beyond the piece", Msg(PEERWIRE_REQUEST, {0, 16380, 16384})},
      {"second BitField that drops a piece", Msg(PEERWIRE_BITFIELD, {}, "\x80" + field.substr(1)) +
                                                 Msg(PEERWIRE_BITFIELD, {}, field)},
      {"flood of distinct requests", flood},
      {"unknown id", Msg(99, {}, "zz")},
  };
  // Each hostile case uses its own address, From(1 + i), so the good peer at From(0) is never
  // mistaken for it.
  for (size_t i = 0; i < std::size(cases); i++) {
    PeerClient hostile(From(1 + int(i)).c_str(), engine.Port());
    ASSERT_EQ(Handshake(hostile, engine.InfoHash(0)).size(), size_t(BITPEER_HANDSHAKE_SIZE)) << cases[i].what;
    ASSERT_TRUE(hostile.Send(cases[i].script)) << cases[i].what;
    EXPECT_TRUE(hostile.ClosedWithin(5)) << cases[i].what;
    // The good peer sends a Have of piece i, a new piece each round, so only the hostile peer's
    // behaviour is under test.
    EXPECT_TRUE(KeptOpen(good, uint32_t(i))) << cases[i].what;
  }
  int64_t in = 0, out = 0;
  // Only the good peer remains counted once every hostile peer is gone.
  ASSERT_TRUE(WaitFor([&] {
    Base_GetConnectionCounts(engine.BaseOf(0), &in, &out);
    return in == 1;
  }));
  EXPECT_EQ(Manager_GetHandshakes(engine.manager), 0);
}

// Repeated Haves of a piece already told and keep-alives many times a second are errors: a flood
// of either ends the connection well before it is spent, and no keep-alive is ever echoed.
TEST(ManagerPeers, AFloodOfRepeatedHavesOrKeepAlivesEndsTheConnection) {
  OneTorrent t;
  RunningEngine engine(t.torrents);
  constexpr int kFlood = 200;
  struct Case {
    const char* what;
    std::string message;
  } cases[] = {{"Have of a piece already told", Msg(PEERWIRE_HAVE, {3})}, {"keep-alive", Be32(0)}};
  for (size_t i = 0; i < std::size(cases); i++) {
    PeerClient hostile(From(int(i)).c_str(), engine.Port());
    ASSERT_EQ(Handshake(hostile, engine.InfoHash(0)).size(), size_t(BITPEER_HANDSHAKE_SIZE)) << cases[i].what;
    ASSERT_TRUE(ReadsOurBitfield(hostile)) << cases[i].what;
    std::string flood;
    for (int n = 0; n < kFlood; n++) flood += cases[i].message;
    ASSERT_TRUE(hostile.Send(flood)) << cases[i].what;
    EXPECT_TRUE(hostile.ClosedWithin(5)) << cases[i].what;
    // No message the engine sent back has length 0, so it echoed no keep-alive.
    for (uint32_t length : MessageLengths(hostile.Read(0, 0))) EXPECT_NE(length, 0u) << cases[i].what;
  }
}

// Only piece data counts as download speed: a stream of Haves (each of a new piece) moves none.
TEST(ManagerPeers, AHaveFloodShowsNoDownloadSpeed) {
  TempDir dir;
  // 24000 pieces give a 3000-byte bitfield, so the BitField message is 3005 bytes.
  constexpr uint32_t kMany = 24000;
  std::vector<TorrentFile> torrents{TorrentFile(dir, "many", int(kMany))};
  RunningEngine engine(torrents);
  ASSERT_TRUE(engine.loaded);
  PeerClient flooder(From(0).c_str(), engine.Port());
  ASSERT_EQ(Handshake(flooder, engine.InfoHash(0)).size(), size_t(BITPEER_HANDSHAKE_SIZE));
  ASSERT_EQ(flooder.Take(4 + 1 + (kMany + 7) / 8).size(), size_t(4 + 1 + (kMany + 7) / 8));
  double current = 0, average = 0, maximum = 0, highest = 0;
  // About 40 KB a second of Haves for three seconds, the engine's rate read throughout.
  for (uint32_t piece = 0; piece < kMany;) {
    std::string batch;
    // 60 batches of 400 nine-byte Haves, 3600 bytes each, with a 50 ms pause after each.
    for (int n = 0; n < 400 && piece < kMany; n++) batch += Msg(PEERWIRE_HAVE, {piece++});
    ASSERT_TRUE(flooder.Send(batch));
    Thread_Sleep(50);
    Base_GetIncomingRates(engine.BaseOf(0), &current, &average, &maximum);
    // The highest current rate seen during the flood must stay 0, because Haves are not piece
    // data.
    if (current > highest) highest = current;
  }
  EXPECT_FALSE(flooder.ClosedWithin(0.5));
  EXPECT_EQ(highest, 0);
  Base_GetIncomingRates(engine.BaseOf(0), &current, &average, &maximum);
  EXPECT_EQ(maximum, 0);
  EXPECT_EQ(average, 0);
}

// A peer of ours that listens on loopback: each connection's first bytes are read, then it answers
// with a script or hangs up.
class ListeningPeer {
 public:
  // Binds port 0 on loopback so the system picks a free port, then reads it back into port_.
  ListeningPeer() {
    Socket_Create(&listener_);
    Socket_Open(listener_, SOCKET_KIND_TCP);
    Socket_Bind(listener_, ADDRESS_LOOPBACK, 0);
    Socket_Listen(listener_);
    Socket_SetTimeouts(listener_, 5000, 5000, 10000);
    IpAddress address{};
    Socket_GetLocalAddress(listener_, &address, &port_);
  }
  ~ListeningPeer() { Socket_Destroy(&listener_); }
  int Port() const { return port_; }
  // The next connection's first `size` bytes, the reply sent; "" when none came.
  std::string Serve(size_t size, const std::string& reply, Socket** kept) {
    Socket* accepted = nullptr;
    if (!Socket_Accept(listener_, &accepted)) return "";
    Socket_SetTimeouts(accepted, 5000, 5000, 0);
    std::string got;
    char block[256];
    while (got.size() < size) {
      int count = 0;
      if (!Socket_Read(accepted, block, int(size - got.size()), &count)) break;
      got.append(block, size_t(count));
    }
    int sent = 0;
    // An empty reply sends nothing, so the engine sees no answer to its opening bytes.
    if (!reply.empty()) Socket_Write(accepted, reply.data(), int(reply.size()), &sent);
    // With kept the caller owns the accepted socket and must destroy it; otherwise it is closed
    // here.
    if (kept)
      *kept = accepted;
    else
      Socket_Destroy(&accepted);
    return got;
  }

 private:
  Socket* listener_ = nullptr;
  int port_ = 0;
};

TEST(ManagerPeers, APeerFromTheAddressListIsContactedPeFirstThenNormalThenMunge) {
  LogCapture log;
  OneTorrent t;
  RunningEngine engine(t.torrents);
  ListeningPeer remote;
  IPEntry* entry = nullptr;
  ASSERT_EQ(IPList_Add(Base_GetIPList(engine.BaseOf(0)), ADDRESS_LOOPBACK, remote.Port(), IPLIST_KIND_PEER, &entry), 1);
  std::string ours = engine.PeerId();
  std::string hash = engine.InfoHash(0);
  // No reply to the key exchange and a close make the PE attempt fail; the next connection must
  // carry a standard handshake.
  EXPECT_EQ(remote.Serve(BITPEER_KEY_SIZE, "", nullptr).size(), size_t(BITPEER_KEY_SIZE));  // a public value
  EXPECT_EQ(remote.Serve(BITPEER_HANDSHAKE_SIZE, "", nullptr), Standard(hash, ours));
  Socket* kept = nullptr;
  // Only the Munge attempt gets an answer, and its socket is kept open so the connection stays up.
  EXPECT_EQ(remote.Serve(BITPEER_MUNGE_SIZE, Munge(hash, kRemoteId), &kept), Munge(hash, ours));
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(WaitFor([&] { return IPList_GetState(Base_GetIPList(engine.BaseOf(0)), entry) == IPLIST_GOOD; }));
  int64_t in = 0, out = 0;
  Base_GetConnectionCounts(engine.BaseOf(0), &in, &out);
  // The one live connection counts as outgoing on the base.
  EXPECT_EQ(out, 1);
  EXPECT_TRUE(log.Has("Handshake of type [PE] failed: Key Exchange failed - connection closed"));
  EXPECT_TRUE(log.Has("Failed to connect using [PE], trying [Normal]"));
  EXPECT_TRUE(log.Has("Failed to connect using [Normal], trying [Munge]"));
  Socket_Destroy(&kept);
}

// A refused connect means the address is unreachable: one attempt, not one per handshake type.
TEST(ManagerPeers, AnAddressThatRefusesTheConnectIsTriedOnce) {
  LogCapture log;
  OneTorrent t;
  RunningEngine engine(t.torrents);
  // Nothing listens on this port, so the engine's connect is refused.
  int port = FreeLoopbackPort();
  IPEntry* entry = nullptr;
  IPList* addresses = Base_GetIPList(engine.BaseOf(0));
  ASSERT_EQ(IPList_Add(addresses, ADDRESS_LOOPBACK, port, IPLIST_KIND_PEER, &entry), 1);
  ASSERT_TRUE(WaitFor([&] { return IPList_GetState(addresses, entry) == IPLIST_FAILED; }));
  EXPECT_TRUE(WaitFor([&] { return BitBase_CountContacting(Base_GetBitBase(engine.BaseOf(0))) == 0; }));
  std::string text = log.Text(), contact = "Contacting peer [127.0.0.1:" + std::to_string(port) + "]";
  // The contact line appears once and no fallback is logged: a refused connect is not retried with
  // another handshake type.
  size_t first = text.find(contact);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find(contact, first + 1), std::string::npos);
  EXPECT_FALSE(log.Has("Failed to connect using"));
}

TEST(ManagerPeers, AHandshakeThatTimesOutIsRetriedWithTheNextConnectionType) {
  OneTorrent t;
  RunningEngine engine(t.torrents);
  // A 0.3-second handshake time-out keeps each stalled attempt short.
  BitBase_SetHandshakeTimeout(Base_GetBitBase(engine.BaseOf(0)), 0.3);
  ListeningPeer remote;
  IPEntry* entry = nullptr;
  ASSERT_EQ(IPList_Add(Base_GetIPList(engine.BaseOf(0)), ADDRESS_LOOPBACK, remote.Port(), IPLIST_KIND_PEER, &entry), 1);
  Socket* stalled = nullptr;
  // The socket is kept open with no answer, so the engine must time out instead of seeing a close.
  EXPECT_EQ(remote.Serve(BITPEER_KEY_SIZE, "", &stalled).size(), size_t(BITPEER_KEY_SIZE));  // a key exchange
  double start = Time_Seconds();
  Socket* silent = nullptr;
  std::string hash = engine.InfoHash(0);
  EXPECT_EQ(remote.Serve(BITPEER_HANDSHAKE_SIZE, "", &silent), Standard(hash, engine.PeerId()));
  // At least 0.2 seconds pass before the next attempt, showing it follows the time-out rather than
  // an early failure.
  EXPECT_GE(Time_Seconds() - start, 0.2);
  start = Time_Seconds();
  Socket* second = nullptr;
  EXPECT_EQ(remote.Serve(BITPEER_MUNGE_SIZE, "", &second), Munge(hash, engine.PeerId()));
  EXPECT_GE(Time_Seconds() - start, 0.2);
  // The last type timed out too: the address is left failed and nothing else is tried.
  EXPECT_TRUE(WaitFor([&] { return IPList_GetState(Base_GetIPList(engine.BaseOf(0)), entry) == IPLIST_FAILED; }));
  EXPECT_TRUE(WaitFor([&] { return BitBase_CountContacting(Base_GetBitBase(engine.BaseOf(0))) == 0; }));
  Socket_Destroy(&stalled);
  Socket_Destroy(&silent);
  Socket_Destroy(&second);
}

TEST(ManagerStop, StopsWithPeersConnectedAndWaitsForFinalAnnouncesAtMostTheDrainTime) {
  LogCapture log;
  std::atomic<int> stopped{0};
  // Answers every announce except event=stopped, which it holds unanswered until the server stops,
  // so stopping must wait out the drain time.
  LoopbackServer tracker([&](LoopbackConnection& c) {
    std::string request = c.ReadRequest();
    if (request.find("event=stopped") != std::string::npos) {
      stopped++;
      while (!c.Stopping()) Thread_Sleep(10);  // never answers
      return;
    }
    // A bencoded reply with an 1800-second interval and an empty peer list.
    c.Send("HTTP/1.0 200 OK\r\n\r\nd8:intervali1800e5:peers0:e");
  });
  TempDir dir;
  std::vector<TorrentFile> torrents{TorrentFile(dir, "alpha", kPieces, tracker.Url("/announce"))};
  auto engine = std::make_unique<RunningEngine>(torrents);
  Tracker* client = Base_GetTracker(engine->BaseOf(0));
  // A stopped announce follows only a registered tracker, so the test waits for registration
  // first.
  ASSERT_TRUE(WaitFor([&] { return Tracker_IsRegistered(client) == 1; }));
  PeerClient peer(From(0).c_str(), engine->Port());
  ASSERT_EQ(Handshake(peer, engine->InfoHash(0)).size(), size_t(BITPEER_HANDSHAKE_SIZE));

  // A 0.5-second drain bounds the wait for the unanswered stopped announce, as the "still busy"
  // log line shows.
  Manager_SetTrackerDrain(engine->manager, 0.5);
  double start = Time_Seconds();
  ASSERT_EQ(Manager_SetRunning(engine->manager, 0), 1);
  // Stopping returns within 10 seconds even though the tracker never answers.
  EXPECT_LT(Time_Seconds() - start, 10);
  EXPECT_EQ(Manager_IsRunning(engine->manager), 0);
  EXPECT_EQ(stopped, 1);
  EXPECT_TRUE(log.Has("Trackers still busy after 0.5 secs (1)"));
  EXPECT_TRUE(log.Has("Manager thread shut down successful"));
  EXPECT_TRUE(peer.ClosedWithin(5));
  // A stopped engine no longer listens, so its port reads 0.
  EXPECT_EQ(engine->Port(), 0);

  // Started again it listens again; destroyed while running, it stops first.
  ASSERT_EQ(Manager_SetRunning(engine->manager, 1), 1);
  EXPECT_TRUE(WaitFor([&] { return engine->Port() != 0; }));
  PeerClient second(From(1).c_str(), engine->Port());
  EXPECT_TRUE(second.Connected());
  // Destroying the engine while it runs must stop it and close the connected peer.
  engine.reset();
  EXPECT_TRUE(second.ClosedWithin(5));
}
