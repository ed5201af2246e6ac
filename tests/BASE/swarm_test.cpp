// Whole engines on loopback: a leech downloads from seeds run by other engines in this process.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitfield.h"
#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/storage.h"
#include "BASE/tracker.h"
#include "BASE/trnsport.h"
#include "corelib/thread.h"
#include "tests/BASE/swarm_fixture.h"
#include "tests/engine.h"
#include "tests/testutil.h"
#include "tests/torrentutil.h"

namespace {

using engine_test::WaitFor;
using swarm_test::Engine;
using swarm_test::kPiece;
using swarm_test::SwarmFixture;

TEST_F(SwarmFixture, ALeechDownloadsEveryFileFromASeedAndBothCountTheBytes) {
  Engine seed(torrent, SeedFolder("seed", false));
  Engine leech(torrent, dir / "leech/");
  Base_SetRateLimit(leech.Base(), 1, 1e300, 1e300);  // beyond any cap: no limit
  ASSERT_TRUE(seed.Start());
  ASSERT_TRUE(leech.Start());
  EXPECT_TRUE(seed.Completed() || WaitFor([&] { return seed.Completed(); }, 5));
  leech.Contact(seed);
  ASSERT_TRUE(WaitFor([&] { return leech.Completed(); }, 60));
  ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(dir / "leech/t/a.bin.partial"); }, 10));
  ExpectSameFiles(leech);
  int64_t read = 0, sent = 0, confirmed = 0, corrupt = 0, discarded = 0;
  Base_GetTransferTotals(leech.Base(), &read, &sent, &confirmed, &corrupt, &discarded);
  EXPECT_EQ(confirmed, 1000001);
  EXPECT_EQ(corrupt, 0);
  EXPECT_GE(read, confirmed);
  Base_GetTransferTotals(seed.Base(), &read, &sent, &confirmed, &corrupt, &discarded);
  EXPECT_GE(sent, 1000001);
}

// Over UDT alone, and from a leech that contacts over TCP first to a seed that listens only on
// UDT: the refused TCP connect falls back to UDT.
TEST_F(SwarmFixture, ATorrentPassesOverUdt) {
  struct Case {
    const char* name;
    int seedTransports, leechTransports;
  } cases[] = {
      {"UDT only", TRANSPORT_MASK_UDT, TRANSPORT_MASK_UDT},
      {"TCP refused, then UDT", TRANSPORT_MASK_UDT, TRANSPORT_MASK_NORMAL | TRANSPORT_MASK_UDT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "udt-leech/");
    Engine seed(torrent, SeedFolder("seed", false));
    Engine leech(torrent, dir / "udt-leech/");
    Manager_SetTransportTypes(seed.manager(), c.seedTransports);
    Manager_SetTransportTypes(leech.manager(), c.leechTransports);
    ASSERT_TRUE(seed.Start());
    ASSERT_TRUE(leech.Start());
    leech.Contact(seed);
    int udt = 0;
    ASSERT_TRUE(WaitFor([&] {
      udt = std::max(udt, BitBase_CountUdt(Base_GetBitBase(leech.Base())));
      return leech.Completed();
    }, 60));
    EXPECT_EQ(udt, 1);
    ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(dir / "udt-leech/t/a.bin.partial"); }, 10));
    for (const SourceFile& f : files)
      EXPECT_TRUE(ReadWholeFile(dir / "udt-leech/t/" + f.path) == f.bytes) << f.path;
  }
}

// A seed whose every piece fails its hash is dropped and its address blocked after two corrupt
// pieces; the pieces come again from an honest seed, and nothing corrupt is kept.
TEST_F(SwarmFixture, CorruptPiecesAreFetchedAgainFromAnHonestSeedAndTheLiarIsBlocked) {
  Engine liar(torrent, SeedFolder("liar", true));
  Engine honest(torrent, SeedFolder("honest", false));
  Engine leech(torrent, dir / "leech/");
  ASSERT_TRUE(liar.Start());
  // The liar's check finds nothing; it claims every piece all the same.
  Bitfield_SetAll(Content_GetHave(liar.content()));
  Content_RecomputeTotals(liar.content());
  ASSERT_TRUE(honest.Start());
  ASSERT_TRUE(leech.Start());
  leech.Contact(liar);
  ASSERT_TRUE(WaitFor([&] { return Content_GetFailedCount(leech.content()) >= 2 && leech.Connections() == 0; }, 30));
  IPEntry* entry = nullptr;
  IPList* addresses = Base_GetIPList(leech.Base());
  ASSERT_EQ(IPList_Find(addresses, ADDRESS_LOOPBACK, liar.Port(), IPLIST_KIND_PEER, &entry), 1);
  EXPECT_EQ(IPList_GetState(addresses, entry), IPLIST_BLOCKED);
  EXPECT_EQ(Bitfield_Count(Content_GetHave(leech.content())), 0);

  leech.Contact(honest);
  ASSERT_TRUE(WaitFor([&] { return leech.Completed(); }, 60));
  ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(dir / "leech/t/a.bin.partial"); }, 10));
  ExpectSameFiles(leech);
}

// The middle engine uploads what it has while it downloads: the last one, which reaches only it,
// learns of every piece through its Haves and completes.
TEST_F(SwarmFixture, PiecesPassAlongAChainOfLeechesThroughTheirHaves) {
  Engine seed(torrent, SeedFolder("seed", false));
  Engine middle(torrent, dir / "middle/");
  Engine last(torrent, dir / "last/");
  Base_SetRateLimit(seed.Base(), 1, 0, 400000);
  ASSERT_TRUE(seed.Start());
  ASSERT_TRUE(middle.Start());
  ASSERT_TRUE(last.Start());
  middle.Contact(seed);
  last.Contact(middle);
  ASSERT_TRUE(WaitFor([&] { return last.Completed(); }, 60));
  EXPECT_TRUE(middle.Completed());
  ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(dir / "last/t/a.bin.partial"); }, 10));
  ExpectSameFiles(last);
  int64_t read = 0, sent = 0, confirmed = 0, corrupt = 0, discarded = 0;
  Base_GetTransferTotals(middle.Base(), &read, &sent, &confirmed, &corrupt, &discarded);
  EXPECT_GE(sent, 1000001);
}

// A limit holds: 1 MB at 250 KB/s cannot arrive in much less than four seconds.
TEST_F(SwarmFixture, AnUploadLimitHoldsTheTransferToItsRate) {
  Engine seed(torrent, SeedFolder("seed", false));
  Engine leech(torrent, dir / "leech/");
  Base_SetRateLimit(seed.Base(), 1, 0, 250000);
  ASSERT_TRUE(seed.Start());
  ASSERT_TRUE(leech.Start());
  double start = Time_Seconds();
  leech.Contact(seed);
  ASSERT_TRUE(WaitFor([&] { return leech.Completed(); }, 60));
  EXPECT_GE(Time_Seconds() - start, 2.5);
  ExpectSameFiles(leech);
}

// A tracker's list that names our own endpoint adds only the others; an address that leads back
// to us anyway ends at the handshake, which carries our own id, and is not tried again.
TEST_F(SwarmFixture, AnEngineNeverKeepsAConnectionToItself) {
  Engine engine(torrent, dir / "self/");
  ASSERT_TRUE(engine.Start());
  auto compact = [](int port) {
    return std::string("\x7f\x00\x00\x01", 4) + char(port >> 8) + char(port & 0xFF);
  };
  std::string answer = "d8:intervali1800e5:peers12:" + compact(engine.Port()) + compact(7) + "e";
  Tracker* tracker = Base_GetTracker(engine.Base());
  ASSERT_EQ(Tracker_DecodeAnswer(tracker, reinterpret_cast<const uint8_t*>(answer.data()), int64_t(answer.size())), 1);
  IPList* addresses = Base_GetIPList(engine.Base());
  IPEntry* entry = nullptr;
  EXPECT_EQ(IPList_Find(addresses, ADDRESS_LOOPBACK, engine.Port(), IPLIST_KIND_PEER, &entry), 0);
  EXPECT_EQ(IPList_Find(addresses, ADDRESS_LOOPBACK, 7, IPLIST_KIND_PEER, &entry), 1);

  engine.Contact(engine);
  ASSERT_EQ(IPList_Find(addresses, ADDRESS_LOOPBACK, engine.Port(), IPLIST_KIND_PEER, &entry), 1);
  ASSERT_TRUE(WaitFor([&] { return IPList_GetState(addresses, entry) == IPLIST_FILTERED; }, 30));
  EXPECT_TRUE(WaitFor([&] { return engine.Connections() == 0; }, 10));
}

// A disk that refuses our data pauses the torrent with the reason; the peer is not blamed and
// what failed to reach the disk is never counted as present.
TEST_F(SwarmFixture, ADiskThatRefusesWritesPausesTheTorrentWithTheReason) {
  Engine seed(torrent, SeedFolder("seed", false));
  Engine leech(torrent, dir / "leech/");
  ASSERT_TRUE(seed.Start());
  ASSERT_TRUE(leech.Start());
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  limited.rlim_cur = 300000;
  setrlimit(RLIMIT_FSIZE, &limited);
  leech.Contact(seed);
  char reason[BASE_LOG_SIZE] = "";
  bool failed = WaitFor([&] { return Base_GetFailure(leech.Base(), reason, sizeof reason) == 1; }, 30);
  setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_TRUE(failed);
  EXPECT_NE(std::string(reason), "");
  EXPECT_EQ(Base_IsActive(leech.Base()), 0);
  EXPECT_FALSE(leech.Completed());
  EXPECT_LT(Bitfield_Count(Content_GetHave(leech.content())), Content_GetPieceCount(leech.content()));
  EXPECT_EQ(Content_GetFailedCount(leech.content()), 0);
}

// A complete file that cannot take its own name (a folder of that name appeared while it was being
// downloaded) fails the transfer with its name: the download is never taken as done.
TEST_F(SwarmFixture, AFailedRenameFailsTheTransferNamingTheFile) {
  Engine seed(torrent, SeedFolder("seed", false));
  Engine leech(torrent, dir / "leech/");
  ASSERT_TRUE(seed.Start());
  ASSERT_TRUE(leech.Start());
  std::filesystem::create_directories(dir / "leech/t/sub/b.bin/in the way");
  leech.Contact(seed);
  char reason[BASE_LOG_SIZE] = "";
  ASSERT_TRUE(WaitFor([&] { return Base_GetFailure(leech.Base(), reason, sizeof reason) == 1; }, 60));
  EXPECT_NE(std::string(reason).find("sub/b.bin"), std::string::npos) << reason;
  EXPECT_EQ(Base_IsActive(leech.Base()), 0);
  EXPECT_EQ(leech.File("a.bin"), files[0].bytes);
  EXPECT_EQ(leech.File("sub/b.bin.partial"), files[2].bytes);
  BaseProgress progress{};
  Base_GetProgress(leech.Base(), &progress);
  EXPECT_EQ(progress.filesFinal, 0);
}

}  // namespace
