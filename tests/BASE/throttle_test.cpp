// Throttles: the user's rates become the root of the base's traffic shaper, and a throttled engine
// moves its data at that rate, evenly, sleeping between admissions.
#include <gtest/gtest.h>

#include <string>

#include "BASE/base.h"
#include "BASE/manager.h"
#include "BASE/trafshap.h"
#include "corelib/thread.h"
#include "tests/BASE/swarm_fixture.h"
#include "tests/engine.h"

namespace {

using engine_test::WaitFor;
using swarm_test::Engine;
using swarm_test::SwarmFixture;

constexpr int kBlock = 16384;

// A base of its own (no manager), its shaper at ten in the morning, inside every default window.
struct BaseThrottle : testing::Test {
  Base* base = nullptr;
  void SetUp() override {
    Base_Create(&base);
    Base_CreateTrafficShape(base);
    TrafficShape_SetClockOfDay(Base_GetTrafficShape(base), [](void*) { return 10 * 60; }, nullptr);
  }
  void TearDown() override { Base_Destroy(&base); }
  TrafficShape* Shaper() { return Base_GetTrafficShape(base); }
  int Admit(int kind, const char* id, int direction, int length, double* due) {
    return Base_AdmitShaped(base, kind, id, direction, length, due);
  }
  std::string ActiveSet(int direction) {
    TSRuleSet* set = nullptr;
    char id[TRAFFICSHAPE_ID_SIZE] = "";
    if (TrafficShape_GetActiveRuleSet(Shaper(), direction, &set)) TrafficShape_GetRuleSetId(Shaper(), set, id, sizeof id);
    return id;
  }
  int64_t RootCeiling(int direction) {
    TSRuleSet* set = nullptr;
    int64_t bytes = -1;
    if (TrafficShape_GetActiveRuleSet(Shaper(), direction, &set)) TrafficShape_GetCeilingBytes(Shaper(), set, 1, &bytes);
    return bytes;
  }
  // Blocks admitted in a row before the first refusal, up to the given count.
  int AdmittedInARow(int kind, const char* id, int count) {
    double due = 0;
    int admitted = 0;
    while (admitted < count && Admit(kind, id, TRAFFICSHAPE_INCOMING, kBlock, &due)) admitted++;
    return admitted;
  }
};

// The throttle's own rule set holds at every minute, the day's last one too, and is made once.
TEST_F(BaseThrottle, AThrottleSetAtTheDaysLastMinuteHoldsAtOnce) {
  TrafficShape_SetClockOfDay(Shaper(), [](void*) { return 23 * 60 + 59; }, nullptr);
  ASSERT_EQ(Base_SetThrottle(base, TRAFFICSHAPE_INCOMING, 64 * 1024), 1);
  EXPECT_EQ(ActiveSet(TRAFFICSHAPE_INCOMING), "Throttle.Incoming");
  EXPECT_EQ(RootCeiling(TRAFFICSHAPE_INCOMING), 64 * 1024);
  ASSERT_EQ(Base_SetThrottle(base, TRAFFICSHAPE_INCOMING, 32 * 1024), 1);
  EXPECT_EQ(RootCeiling(TRAFFICSHAPE_INCOMING), 32 * 1024);
  EXPECT_LT(AdmittedInARow(BASE_SHAPE_PEER, nullptr, 64), 64);
}

// Without rules a throttle makes its own: peers and web seeds share one limited class, a refusal
// names a time within the second, and 0 lifts the limit again.
TEST_F(BaseThrottle, WithoutRulesAThrottleLimitsPeersAndWebSeedsTogetherAndZeroLiftsIt) {
  EXPECT_EQ(AdmittedInARow(BASE_SHAPE_PEER, nullptr, 64), 64);  // nothing configured: nothing held
  ASSERT_EQ(Base_SetThrottle(base, TRAFFICSHAPE_INCOMING, 64 * 1024), 1);
  EXPECT_EQ(Base_GetThrottle(base, TRAFFICSHAPE_INCOMING), 64 * 1024);
  EXPECT_EQ(Base_GetThrottle(base, TRAFFICSHAPE_OUTGOING), 0);
  EXPECT_EQ(RootCeiling(TRAFFICSHAPE_INCOMING), 64 * 1024);
  int peers = 0, web = 0;
  ASSERT_EQ(Base_GetShapeHandle(base, BASE_SHAPE_PEER, TRAFFICSHAPE_INCOMING, nullptr, &peers), 1);
  ASSERT_EQ(Base_GetShapeHandle(base, BASE_SHAPE_WEBSEED, TRAFFICSHAPE_INCOMING, "mirror", &web), 1);
  EXPECT_EQ(web, peers);

  // A tenth of a second is released at the start: a whole block waits for more.
  double now = Time_Seconds(), due = 0;
  EXPECT_EQ(Admit(BASE_SHAPE_PEER, nullptr, TRAFFICSHAPE_INCOMING, kBlock, &due), 0);
  EXPECT_GT(due, now);
  EXPECT_LE(due, Time_Seconds() + 1);
  EXPECT_EQ(Admit(BASE_SHAPE_WEBSEED, "mirror", TRAFFICSHAPE_INCOMING, kBlock, &due), 0);  // the same class
  EXPECT_EQ(Admit(BASE_SHAPE_WEBSEED, "mirror", TRAFFICSHAPE_INCOMING, 4096, &due), 1);
  EXPECT_EQ(Admit(BASE_SHAPE_PEER, nullptr, TRAFFICSHAPE_OUTGOING, kBlock, &due), 1);  // not throttled

  ASSERT_EQ(Base_SetThrottle(base, TRAFFICSHAPE_INCOMING, 0), 1);
  EXPECT_EQ(AdmittedInARow(BASE_SHAPE_PEER, nullptr, 64), 64);
  EXPECT_EQ(AdmittedInARow(BASE_SHAPE_WEBSEED, "mirror", 64), 64);
  ASSERT_EQ(Base_SetThrottle(base, TRAFFICSHAPE_INCOMING, 32 * 1024), 1);
  EXPECT_LT(AdmittedInARow(BASE_SHAPE_PEER, nullptr, 64), 2);
  EXPECT_EQ(Base_SetThrottle(base, 2, 1024), 0);
  EXPECT_EQ(Base_SetThrottle(base, TRAFFICSHAPE_OUTGOING, -1), 0);
}

// A configured rule set keeps its tree and takes the throttle as its root; a direction without one
// gets the throttle's own set, with a leaf for the peers' class and one for each web seed class.
TEST_F(BaseThrottle, AConfiguredSetTakesTheThrottleAsItsRootAndAnotherDirectionGetsItsOwn) {
  TSRuleSet* set = nullptr;
  int root = 0, leaf = 0;
  TrafficShape_AddRuleSet(Shaper(), "Down", &set);
  TrafficShape_SetDirection(Shaper(), set, TRAFFICSHAPE_INCOMING);
  TrafficShape_CreateRoot(Shaper(), set, "Root", &root);
  TrafficShape_SetRootBandwidthKB(Shaper(), set, root, 100);
  TrafficShape_AddRule(Shaper(), set, root, "swarm", &leaf);
  TrafficShape_AddRule(Shaper(), set, root, "mirrors", &leaf);
  TrafficShape_ComputeRates(Shaper(), set);
  Base_SetShapeClass(base, BASE_SHAPE_PEER, nullptr, "swarm");
  Base_SetShapeClass(base, BASE_SHAPE_WEBSEED, "m1", "mirrors");

  ASSERT_EQ(Base_SetThrottle(base, TRAFFICSHAPE_INCOMING, 50 * 1024), 1);
  EXPECT_EQ(ActiveSet(TRAFFICSHAPE_INCOMING), "Down");
  EXPECT_EQ(RootCeiling(TRAFFICSHAPE_INCOMING), 50 * 1024);
  // 0 leaves the configured rate as it is.
  ASSERT_EQ(Base_SetThrottle(base, TRAFFICSHAPE_INCOMING, 0), 1);
  EXPECT_EQ(RootCeiling(TRAFFICSHAPE_INCOMING), 50 * 1024);

  EXPECT_EQ(ActiveSet(TRAFFICSHAPE_OUTGOING), "");
  ASSERT_EQ(Base_SetThrottle(base, TRAFFICSHAPE_OUTGOING, 30 * 1024), 1);
  EXPECT_NE(ActiveSet(TRAFFICSHAPE_OUTGOING), "");
  EXPECT_EQ(RootCeiling(TRAFFICSHAPE_OUTGOING), 30 * 1024);
  int peers = 0, mirror = 0;
  EXPECT_EQ(Base_GetShapeHandle(base, BASE_SHAPE_PEER, TRAFFICSHAPE_OUTGOING, nullptr, &peers), 1);
  EXPECT_EQ(Base_GetShapeHandle(base, BASE_SHAPE_WEBSEED, TRAFFICSHAPE_OUTGOING, "m1", &mirror), 1);
  EXPECT_NE(mirror, peers);
  // The two leaves share the root, each borrowing what the other leaves: never more than the root.
  double due = 0;
  int admitted = 0;
  for (int i = 0; i < 8; i++) admitted += Admit(BASE_SHAPE_PEER, nullptr, TRAFFICSHAPE_OUTGOING, 1024, &due);
  for (int i = 0; i < 8; i++) admitted += Admit(BASE_SHAPE_WEBSEED, "m1", TRAFFICSHAPE_OUTGOING, 1024, &due);
  EXPECT_GE(admitted, 2);
  EXPECT_LE(admitted, 6);  // at the start, a tenth of 30 KiB and what a period carries over
}

// Piece data per second between two samples of a base's totals.
struct RateProbe {
  Base* base;
  bool upload;
  int64_t Bytes() {
    int64_t read = 0, sent = 0, confirmed = 0, corrupt = 0, discarded = 0;
    Base_GetTransferTotals(base, &read, &sent, &confirmed, &corrupt, &discarded);
    return upload ? sent : read;
  }
};

// The rate over the steady part of a 1 MB transfer (from its first 64 KiB to its last 64 KiB), and
// the manager's turns per second meanwhile.
struct Measured {
  double rate = 0;
  double turnsPerSecond = 0;
};

Measured MeasureTransfer(RateProbe probe, Manager* manager, int64_t total) {
  Measured measured;
  constexpr int64_t kEdge = 65536;
  if (!WaitFor([&] { return probe.Bytes() >= kEdge; }, 30)) return measured;
  double start = Time_Seconds();
  int64_t from = probe.Bytes(), turns = Manager_GetTurns(manager);
  if (!WaitFor([&] { return probe.Bytes() >= total - kEdge; }, 60)) return measured;
  double seconds = Time_Seconds() - start;
  measured.rate = double(probe.Bytes() - from) / seconds;
  measured.turnsPerSecond = double(Manager_GetTurns(manager) - turns) / seconds;
  return measured;
}

// A throttle on a base whose shaper reads ten in the morning, inside every default window.
bool Throttle(Base* base, int direction, int64_t bytesPerSecond) {
  Base_CreateTrafficShape(base);
  TrafficShape_SetClockOfDay(Base_GetTrafficShape(base), [](void*) { return 10 * 60; }, nullptr);
  return Base_SetThrottle(base, direction, bytesPerSecond) == 1;
}

// A throttled leech takes the limit's rate from an unthrottled seed; its engine turns for the
// blocks and their admissions, not on every refusal.
TEST_F(SwarmFixture, ADownloadThrottleHoldsTheLeechAtItsRateWhileItsEngineSleepsBetweenAdmissions) {
  constexpr int64_t kLimit = 256 * 1024;
  Engine seed(torrent, SeedFolder("seed", false));
  Engine leech(torrent, dir / "leech/");
  ASSERT_TRUE(Throttle(leech.Base(), TRAFFICSHAPE_INCOMING, kLimit));
  ASSERT_TRUE(seed.Start());
  ASSERT_TRUE(leech.Start());
  leech.Contact(seed);
  Measured m = MeasureTransfer(RateProbe{leech.Base(), false}, leech.manager(), 1000001);
  EXPECT_NEAR(m.rate, double(kLimit), 0.1 * double(kLimit));
  EXPECT_LT(m.turnsPerSecond, 8.0 * double(kLimit) / kBlock);
  ASSERT_TRUE(WaitFor([&] { return leech.Completed(); }, 30));
  ExpectSameFiles(leech);
}

// A throttled seed serves an unthrottled leech at the limit's rate; blocks the shaper holds back do
// not keep the engine awake for the socket's room.
TEST_F(SwarmFixture, AnUploadThrottleHoldsTheSeedAtItsRateWhileItsEngineSleepsBetweenAdmissions) {
  constexpr int64_t kLimit = 256 * 1024;
  Engine seed(torrent, SeedFolder("seed", false));
  Engine leech(torrent, dir / "leech/");
  ASSERT_TRUE(Throttle(seed.Base(), TRAFFICSHAPE_OUTGOING, kLimit));
  ASSERT_TRUE(seed.Start());
  ASSERT_TRUE(leech.Start());
  leech.Contact(seed);
  Measured m = MeasureTransfer(RateProbe{seed.Base(), true}, seed.manager(), 1000001);
  EXPECT_NEAR(m.rate, double(kLimit), 0.1 * double(kLimit));
  EXPECT_LT(m.turnsPerSecond, 8.0 * double(kLimit) / kBlock);
  ASSERT_TRUE(WaitFor([&] { return leech.Completed(); }, 30));
  ExpectSameFiles(leech);
}

}  // namespace
