/*
 * Unit tests for the traffic shaper's C-style API, run against a simulated clock and an injected
 * minute of day. Each test gets a fresh Shaper fixture. Tree builds a rule set, Enable turns
 * shaping on, Bind turns a class name into a handle, Step advances the clock and ticks, and Drain
 * and Contend ask for blocks until refused. Tests check normalised ceilings, daily windows, handle
 * numbering, borrowing between siblings, pacing within a period, admission times and the log file.
 */
#include "BASE/trafshap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corelib/thread.h"
#include "tests/clock.h"
#include "tests/testutil.h"

namespace {

// Direction selectors, passed wherever the API takes a direction; Bind and Drain default to UP.
constexpr int UP = TRAFFICSHAPE_OUTGOING;
constexpr int DOWN = TRAFFICSHAPE_INCOMING;
// One simulated tick of 10 ms, used by Step and by the pacing loops.
constexpr double TICK = 0.01;

// One child of the root as Tree builds it; id doubles as the class name that Bind looks up.
struct Leaf {
  const char* id;
  int ceiling;  // per cent
  int assured;  // per cent
};

// A shaper on a simulated clock and time of day, with one rule set per direction built by Tree.
struct Shaper : testing::Test {
  // Simulated clock, starting at 1000; Step advances it, and the loops in TickUntilAdmitted show
  // Time_Seconds follows it.
  ClockReading clock{1000};
  // Minute of day that the shaper reads through the callback set in SetUp; it starts at noon, and
  // tests assign it to move between rule-set windows.
  int minuteOfDay = 12 * 60;
  TempDir dir;
  // Created in SetUp and destroyed in TearDown, so every test starts with no rule sets, shaping
  // disabled and logging off.
  TrafficShape* shaper = nullptr;

  void SetUp() override {
    TrafficShape_Create(&shaper);
    TrafficShape_SetLogPath(shaper, (dir / "trafficshape.log").c_str());
    // The lambda captures nothing so that it converts to a plain function pointer, so the minute
    // reaches it only through the void* context.
    TrafficShape_SetClockOfDay(shaper, [](void* minute) { return *static_cast<int*>(minute); }, &minuteOfDay);
  }
  void TearDown() override { TrafficShape_Destroy(&shaper); }

  // A root of the given bytes per second with leaves directly below it, rates computed.
  TSRuleSet* Tree(int direction, int64_t rootBytes, const std::vector<Leaf>& leaves) {
    TSRuleSet* set = nullptr;
    int root = 0, index = 0;
    // The rule set is named by direction and given that direction; the root gets index 1 and
    // leaves follow from 2 in the order given, which the tests rely on when they address rules by
    // number.
    TrafficShape_AddRuleSet(shaper, direction == UP ? "Up" : "Down", &set);
    TrafficShape_SetDirection(shaper, set, direction);
    TrafficShape_CreateRoot(shaper, set, "Root", &root);
    TrafficShape_SetRootBandwidthBytes(shaper, set, root, rootBytes);
    for (const Leaf& leaf : leaves) {
      EXPECT_EQ(TrafficShape_AddRule(shaper, set, root, leaf.id, &index), 1);
      TrafficShape_SetCeilingRate(shaper, set, index, leaf.ceiling);
      TrafficShape_SetAssuredRate(shaper, set, index, leaf.assured);
    }
    // Ceilings and assured amounts are turned into bytes only here, so any later change to a rate
    // needs another ComputeRates.
    TrafficShape_ComputeRates(shaper, set);
    return set;
  }

  // Enabled, with a first tick: the period clock runs from here.
  void Enable() {
    TrafficShape_SetEnabled(shaper, 1);
    TrafficShape_Tick(shaper);
  }

  // Returns 0 when the class is unknown in that direction or names an inner rule, because handle
  // starts at 0 and failed lookups leave it at 0.
  int Bind(const char* name, int direction = UP) {
    int handle = 0;
    TrafficShape_GetLookupHandleFromID(shaper, direction, name, &handle);
    return handle;
  }

  // The clock moves before the tick, so the tick sees the elapsed time; the default is one TICK.
  void Step(double seconds = TICK) {
    clock.Advance(seconds);
    TrafficShape_Tick(shaper);
  }

  // Asks for blocks on the handle until one is refused; the bytes admitted.
  int64_t Drain(int handle, int block, int direction = UP) {
    // The loop stops at the first refusal, and that refused block is still counted as requested in
    // the handle counters.
    int64_t admitted = 0;
    while (TrafficShape_AllowSend(shaper, handle, direction, block)) admitted += block;
    return admitted;
  }

  // Both outputs start at -1, so a call that writes nothing is visible to the caller.
  std::pair<int64_t, int64_t> Counters(int handle) {
    int64_t allowed = -1, requested = -1;
    TrafficShape_GetHandleCounters(shaper, handle, &allowed, &requested);
    return {allowed, requested};
  }
};

// ---- Rates ------------------------------------------------------------------------------------

struct RateCase {
  std::vector<Leaf> leaves;
  std::vector<int64_t> ceilings;
};

// Each leaf's share is its percent over the sum of its siblings' percents, times the root's 102400
// bytes; for 30 and 70 that is 30/100 × 102400 = 30720, and a lone 10% leaf gets all 102400.
TEST_F(Shaper, LeafCeilingsAreSharesOfTheRootNormalisedAmongSiblings) {
  const RateCase cases[] = {
      {{{"A", 50, 0}, {"B", 50, 0}}, {51200, 51200}},
      {{{"A", 25, 0}, {"B", 25, 0}}, {51200, 51200}},
      {{{"A", 10, 0}}, {102400}},
      {{{"A", 30, 0}, {"B", 70, 0}}, {30720, 71680}},
      {{{"A", 100, 0}, {"B", 100, 0}, {"C", 200, 0}}, {25600, 25600, 51200}},
  };
  for (const RateCase& c : cases) {
    // Clearing first lets each case build a new set whose leaves again start at index 2.
    TrafficShape_ClearRuleSets(shaper);
    TSRuleSet* set = Tree(UP, 100 * 1024, c.leaves);
    for (size_t i = 0; i < c.ceilings.size(); i++) {
      int64_t bytes = 0;
      EXPECT_EQ(TrafficShape_GetCeilingBytes(shaper, set, int(i) + 2, &bytes), 1);
      EXPECT_EQ(bytes, c.ceilings[i]) << "leaf " << c.leaves[i].id << " of " << c.leaves.size();
    }
  }
}

// Group and Other split the 102400 root half each, then A and B split Group's 51200 half each,
// giving 25600.
TEST_F(Shaper, InnerRuleSharesItsCeilingAmongItsChildren) {
  TSRuleSet* set = nullptr;
  int root = 0, group = 0, a = 0, b = 0, other = 0;
  TrafficShape_AddRuleSet(shaper, "Up", &set);
  TrafficShape_CreateRoot(shaper, set, "Root", &root);
  TrafficShape_SetRootBandwidthKB(shaper, set, root, 100);
  TrafficShape_AddRule(shaper, set, root, "Group", &group);
  TrafficShape_AddRule(shaper, set, root, "Other", &other);
  TrafficShape_AddRule(shaper, set, group, "A", &a);
  TrafficShape_AddRule(shaper, set, group, "B", &b);
  for (int rule : {group, other, a, b}) TrafficShape_SetCeilingRate(shaper, set, rule, 50);
  TrafficShape_ComputeRates(shaper, set);
  int64_t bytes = 0;
  TrafficShape_GetCeilingBytes(shaper, set, a, &bytes);
  EXPECT_EQ(bytes, 25600);
  TrafficShape_GetCeilingBytes(shaper, set, other, &bytes);
  EXPECT_EQ(bytes, 51200);
}

// Parents 0, -1 and 1000 are out of range, and 2 does not exist yet; each try must fail, set index
// to 0 and leave slot 2 free for the first real child.
TEST_F(Shaper, AddRuleUnderAnUnknownParentFailsAndAddsNothing) {
  TSRuleSet* set = nullptr;
  int root = 0, index = -1;
  TrafficShape_AddRuleSet(shaper, "Up", &set);
  TrafficShape_CreateRoot(shaper, set, "Root", &root);
  for (int parent : {0, 2, -1, 1000}) {
    EXPECT_EQ(TrafficShape_AddRule(shaper, set, parent, "Orphan", &index), 0) << parent;
    EXPECT_EQ(index, 0);
  }
  int64_t bytes = 0;
  EXPECT_EQ(TrafficShape_GetCeilingBytes(shaper, set, 2, &bytes), 0);
  EXPECT_EQ(TrafficShape_AddRule(shaper, set, root, "Child", &index), 1);
  EXPECT_EQ(index, 2);
}

// 16 KB is 16384 bytes at the Down root, so leaf A, at half, gets 8192 once the rates are
// recomputed.
TEST_F(Shaper, DefaultBandwidthSetsTheRootOfTheDirection) {
  TSRuleSet* set = Tree(DOWN, 100 * 1024, {{"A", 50, 0}, {"B", 50, 0}});
  EXPECT_EQ(TrafficShape_SetDefaultBandwidthKB(shaper, DOWN, 16), 1);
  TrafficShape_ComputeRates(shaper, set);
  int64_t bytes = 0;
  TrafficShape_GetCeilingBytes(shaper, set, 2, &bytes);
  EXPECT_EQ(bytes, 8192);
  EXPECT_EQ(TrafficShape_SetDefaultBandwidthKB(shaper, UP, 16), 0);  // no Outgoing set
}

// ---- Windows ----------------------------------------------------------------------------------

struct WindowCase {
  const char* start;
  const char* end;
  int hour, minute;
  bool active;
  bool allDay = false;  // no time span: the whole day
};

// The start is inclusive and the end exclusive; a window wraps past midnight when end is before
// start, an empty end runs to midnight, and equal start and end match nothing. The odd hour and
// minute values are covered only by the outcomes in the table.
TEST_F(Shaper, RuleSetIsActiveInsideItsDailyWindow) {
  const WindowCase cases[] = {
      {"22:00", "06:00", 23, 30, true}, {"22:00", "06:00", 5, 59, true},  {"22:00", "06:00", 6, 0, false},
      {"22:00", "06:00", 21, 59, false}, {"22:00", "06:00", 22, 0, true}, {"22:00", "", 23, 59, true},
      {"22:00", "", 0, 0, false},       {"22:00", "", 12, 0, false},      {"00:00", "23:59", 23, 58, true},
      {"00:00", "23:59", 23, 59, false}, {"08:00", "17:30", 17, 29, true}, {"08:00", "17:30", 17, 30, false},
      {"25:00", "06:00", 0, 0, true},   {"12:60", "14:00", 13, 0, true},  {"12:60", "14:00", 12, 59, false},
      {"24:00", "01:00", 0, 30, true},  {"10:00", "10:00", 10, 0, false}, {"", "", 23, 59, true, true},
      {"", "", 0, 0, true, true},
  };
  for (const WindowCase& c : cases) {
    TrafficShape* fresh = nullptr;
    TrafficShape_Create(&fresh);
    int now = c.hour * 60 + c.minute;
    // A separate shaper per case keeps each window check away from the fixture's sets and from the
    // set last made active.
    TrafficShape_SetClockOfDay(fresh, [](void* minute) { return *static_cast<int*>(minute); }, &now);
    TSRuleSet* set = nullptr;
    TSRuleSet* active = nullptr;
    TrafficShape_AddRuleSet(fresh, "Night", &set);
    if (c.allDay) {
      TrafficShape_SetAllDay(fresh, set);
    } else {
      TrafficShape_SetTimeSpan(fresh, set, c.start, c.end);
    }
    EXPECT_EQ(TrafficShape_GetActiveRuleSet(fresh, UP, &active), c.active ? 1 : 0)
        << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute;
    TrafficShape_Destroy(&fresh);
  }
}

// At 07:00 and 21:00 neither window fits, and the set that was active before stays active.
TEST_F(Shaper, ActiveSetFollowsTheTimeOfDayAndStaysWhenNoneFits) {
  TSRuleSet* night = Tree(UP, 10000, {{"Peer", 100, 0}});
  TSRuleSet* day = Tree(UP, 20000, {{"Peer", 100, 0}});
  TrafficShape_SetTimeSpan(shaper, night, "22:00", "06:00");
  TrafficShape_SetTimeSpan(shaper, day, "08:00", "20:00");
  TSRuleSet* active = nullptr;
  // The order matters, since each step where nothing fits expects the set chosen by the step
  // before it.
  const std::pair<int, TSRuleSet*> steps[] = {{23 * 60, night}, {7 * 60, night}, {9 * 60, day}, {21 * 60, day}, {5 * 60, night}};
  for (auto [minute, expected] : steps) {
    minuteOfDay = minute;
    EXPECT_EQ(TrafficShape_GetActiveRuleSet(shaper, UP, &active), 1);
    EXPECT_EQ(active, expected) << minute;
  }
}

// At 23:00 the night set gives 1000 bytes per period; once the clock reads 07:00, the same handle
// draws from the day set's Peer leaf at 1000000.
TEST_F(Shaper, HandleFollowsTheLeafOfTheNewlyActiveSet) {
  TSRuleSet* night = Tree(UP, 1000, {{"Peer", 100, 0}});
  TSRuleSet* day = Tree(UP, 1000000, {{"Peer", 100, 0}});
  TrafficShape_SetTimeSpan(shaper, night, "22:00", "06:00");
  TrafficShape_SetTimeSpan(shaper, day, "06:00", "22:00");
  minuteOfDay = 23 * 60;
  Enable();
  int peer = Bind("Peer");
  Step(0.95);
  EXPECT_EQ(Drain(peer, 100), 1000);
  minuteOfDay = 7 * 60;
  Step(0.1);  // the day set, its first period
  EXPECT_GT(Drain(peer, 100), 50000);
}

// ---- Switches and handles ---------------------------------------------------------------------

TEST_F(Shaper, DisabledShaperAdmitsEverythingAndCountsNothing) {
  // Shaping is never enabled here, so AllowSend admits every request and the counters stay at
  // zero.
  Tree(UP, 1000, {{"Peer", 100, 0}});
  int peer = Bind("Peer");
  ASSERT_NE(peer, 0);
  for (int i = 0; i < 50; i++) EXPECT_EQ(TrafficShape_AllowSend(shaper, peer, UP, 131072), 1);
  EXPECT_EQ(Counters(peer), std::make_pair(int64_t(0), int64_t(0)));
  double due = 0;
  TrafficShape_NextAdmission(shaper, peer, UP, 131072, &due);
  EXPECT_LE(due, Time_Seconds());
}

// After the one 1000-byte block uses the whole period, lengths of 0 and below are still admitted
// and change neither counter.
TEST_F(Shaper, ZeroLengthIsAdmittedUncountedWhenTokensAreSpent) {
  Tree(UP, 1000, {{"Peer", 100, 0}});
  Enable();
  int peer = Bind("Peer");
  Step(0.95);
  EXPECT_EQ(Drain(peer, 1000), 1000);
  auto spent = Counters(peer);
  EXPECT_EQ(TrafficShape_AllowSend(shaper, peer, UP, 0), 1);
  EXPECT_EQ(TrafficShape_AllowSend(shaper, peer, UP, -5), 1);
  EXPECT_EQ(Counters(peer), spent);
}

// Handles go to class names in the order they are first bound, starting at 1, and the same number
// serves a name in either direction where that set has such a leaf.
TEST_F(Shaper, HandlesAreNumberedByClassAndServeBothDirections) {
  int root = 0, group = 0, leaf = 0;
  TSRuleSet* up = Tree(UP, 100000, {{"Peer", 50, 0}, {"Web", 50, 0}});
  TrafficShape_GetRootIndex(shaper, up, &root);
  TrafficShape_AddRule(shaper, up, root, "Group", &group);
  TrafficShape_AddRule(shaper, up, group, "Inner", &leaf);
  Tree(DOWN, 100000, {{"Web", 100, 0}});
  EXPECT_EQ(Bind("Peer"), 1);
  EXPECT_EQ(Bind("Web"), 2);
  EXPECT_EQ(Bind("Peer"), 1);
  EXPECT_EQ(Bind("Web", DOWN), 2);
  EXPECT_EQ(Bind("Peer", DOWN), 0);  // no such class in the Incoming set
  EXPECT_EQ(Bind("Missing"), 0);
  int handle = -1;
  // An inner rule is not a class, so the lookup fails and writes 0; direction 7 is neither
  // direction and fails too.
  EXPECT_EQ(TrafficShape_GetLookupHandleFromID(shaper, UP, "Group", &handle), 0);
  EXPECT_EQ(handle, 0);
  EXPECT_EQ(TrafficShape_GetLookupHandleFromID(shaper, 7, "Peer", &handle), 0);
  int64_t allowed = -1, requested = -1;
  // Handle 3 was never bound; the call fails and the two outputs sum to zero from their -1 starts.
  EXPECT_EQ(TrafficShape_GetHandleCounters(shaper, 3, &allowed, &requested), 0);
  EXPECT_EQ(allowed + requested, 0);
}

// Handle 0, and 42, which was never bound, are not shaped; both get 20 blocks of 128 KiB against a
// 1000-byte root, and nothing is counted.
TEST_F(Shaper, RequestsOnHandleZeroOrAnInnerRuleAreAdmitted) {
  TSRuleSet* set = Tree(UP, 1000, {{"Peer", 100, 0}});
  int root = 0, group = 0, leaf = 0;
  TrafficShape_GetRootIndex(shaper, set, &root);
  TrafficShape_AddRule(shaper, set, root, "Group", &group);
  TrafficShape_AddRule(shaper, set, group, "Inner", &leaf);
  TrafficShape_ComputeRates(shaper, set);
  Enable();
  EXPECT_EQ(Bind("Group"), 0);
  for (int handle : {0, 42})
    for (int i = 0; i < 20; i++) EXPECT_EQ(TrafficShape_AllowSend(shaper, handle, UP, 131072), 1) << handle;
  EXPECT_EQ(Counters(0), std::make_pair(int64_t(0), int64_t(0)));
}

TEST_F(Shaper, UnregulatedLeafIsAdmittedUncounted) {
  TSRuleSet* set = Tree(UP, 1000, {{"Peer", 100, 0}});
  // Leaf 2 is Peer; with regulation off its requests pass the same way as on an unknown handle.
  TrafficShape_SetRegulated(shaper, set, 2, 0);
  Enable();
  int peer = Bind("Peer");
  for (int i = 0; i < 20; i++) EXPECT_EQ(TrafficShape_AllowSend(shaper, peer, UP, 131072), 1);
  EXPECT_EQ(Counters(peer), std::make_pair(int64_t(0), int64_t(0)));
}

// Fast's share of a 2^40 root lets three blocks of 2^31 - 1 bytes through, and their sum is above
// 32 bits.
TEST_F(Shaper, HandleCountersHold64BitTotalsAndRefusalsCountAsRequestedOnly) {
  Tree(UP, int64_t(1) << 40, {{"Fast", 50, 0}, {"Slow", 50, 0}});
  TSRuleSet* down = Tree(DOWN, 1000, {{"Slow", 100, 0}});
  // Index 1 is the Down root, the only parent in that set.
  TrafficShape_SetAllowBorrow(shaper, down, 1, 0);
  Enable();
  int fast = Bind("Fast");
  int slow = Bind("Slow", DOWN);
  const int block = 2147483647;
  for (int i = 0; i < 3; i++) ASSERT_EQ(TrafficShape_AllowSend(shaper, fast, UP, block), 1);
  EXPECT_EQ(Counters(fast), std::make_pair(int64_t(3) * block, int64_t(3) * block));
  EXPECT_EQ(TrafficShape_AllowSend(shaper, slow, DOWN, 1000), 0);  // a tenth of the period is released
  EXPECT_EQ(TrafficShape_AllowSend(shaper, slow, DOWN, 100), 1);
  // The refused 1000 bytes count only as requested: 100 allowed against 1000 + 100 requested.
  EXPECT_EQ(Counters(slow), std::make_pair(int64_t(100), int64_t(1100)));
}

// ---- Borrowing --------------------------------------------------------------------------------

TEST_F(Shaper, LenderMustSpareMoreThanTheRequest) {
  // Both leaves get 51200 of the 102400 root, and a full period is released by the Step below.
  Tree(UP, 100 * 1024, {{"A", 50, 0}, {"B", 50, 0}});
  Enable();
  int a = Bind("A"), b = Bind("B");
  Step(0.95);  // the whole period is released
  EXPECT_EQ(TrafficShape_AllowSend(shaper, b, UP, 51200), 1);
  // A has exactly 51200 unspent; a loan needs the lender to spare strictly more than the request,
  // so 51199 passes.
  EXPECT_EQ(TrafficShape_AllowSend(shaper, b, UP, 51200), 0);  // A spares exactly 51,200
  EXPECT_EQ(TrafficShape_AllowSend(shaper, b, UP, 51199), 1);
  // The 51199 lent to B was charged to A, leaving A 1 byte, so 2 is refused and 1 passes.
  EXPECT_EQ(TrafficShape_AllowSend(shaper, a, UP, 2), 0);      // A was charged all it lent
  EXPECT_EQ(TrafficShape_AllowSend(shaper, a, UP, 1), 1);
}

TEST_F(Shaper, RootAssuredAmountIsKeptOutOfLending) {
  TSRuleSet* set = Tree(UP, 100 * 1024, {{"A", 50, 0}, {"B", 50, 0}});
  // At the root the assured value is taken as bytes, not percent.
  TrafficShape_SetAssuredRate(shaper, set, 1, 10000);  // bytes at the root
  TrafficShape_ComputeRates(shaper, set);
  Enable();
  int b = Bind("B");
  Step(0.95);
  EXPECT_EQ(TrafficShape_AllowSend(shaper, b, UP, 51200), 1);
  // A's spare 51200 less the root's 10000 assured leaves 41200, and the loan again needs strictly
  // more than the request.
  EXPECT_EQ(TrafficShape_AllowSend(shaper, b, UP, 41200), 0);
  EXPECT_EQ(TrafficShape_AllowSend(shaper, b, UP, 41199), 1);
}

TEST_F(Shaper, BorrowingIsOffForARuleThatDoesNotAllowIt) {
  TSRuleSet* set = Tree(UP, 100 * 1024, {{"A", 50, 0}, {"B", 50, 0}});
  // Leaf 2 is A; with its flag off B gets only its own 51200 in 1024-byte blocks.
  TrafficShape_SetAllowBorrow(shaper, set, 2, 0);
  Enable();
  int b = Bind("B");
  Step(0.95);
  EXPECT_EQ(Drain(b, 1024), 51200);
}

// Ticks every 10 ms for the seconds given; each turn every handle in order asks for blocks until
// refused. The bytes admitted per handle.
std::vector<int64_t> Contend(Shaper& s, const std::vector<int>& handles, double seconds, int block = 1024) {
  std::vector<int64_t> admitted(handles.size(), 0);
  // seconds / TICK turns, each ticking once; handles ask in the order given, so earlier handles
  // get first claim on what siblings can lend.
  for (int turn = 0; turn < int(seconds / TICK); turn++) {
    s.Step();
    for (size_t i = 0; i < handles.size(); i++) admitted[i] += s.Drain(handles[i], block);
  }
  return admitted;
}

TEST_F(Shaper, IdleSiblingLendsItsShare) {
  Tree(UP, 100 * 1024, {{"A", 50, 0}, {"B", 50, 0}});
  Enable();
  Bind("A");
  int b = Bind("B");
  std::vector<int64_t> admitted = Contend(*this, {b}, 5);
  // B alone, with A bound but silent, should move about the whole root rate: 512000 bytes over 5
  // s, within 10%.
  EXPECT_GT(admitted[0], 5 * 102400 * 9 / 10);
  EXPECT_LT(admitted[0], 5 * 102400 * 11 / 10);
}

TEST_F(Shaper, ContendingLeavesGetAtLeastTheirAssuredShares) {
  // B asks first on every turn and borrows from the idle C; a charge that reached A's assured
  // tokens would leave A short.
  Tree(UP, 100 * 1024, {{"B", 40, 0}, {"A", 20, 20}, {"C", 40, 0}});
  Enable();
  int a = Bind("A"), b = Bind("B");
  std::vector<int64_t> admitted = Contend(*this, {b, a}, 5);
  // A's assured 20% is 20480 bytes a second; over 5 s it must keep at least 95% of that even
  // though B asks first each turn.
  EXPECT_GE(admitted[1], 5 * 20480 * 95 / 100);
  EXPECT_GE(admitted[0], 5 * (40960 + 20480) * 9 / 10);  // C lends what exceeds the root's assured amount
  EXPECT_LT(admitted[0] + admitted[1], 5 * 102400 * 11 / 10);
}

// ---- Pacing and large blocks ------------------------------------------------------------------

TEST_F(Shaper, AdmissionIsSpreadOverThePeriod) {
  // A lone 100% Down leaf, so the whole 102400-byte period is its own.
  Tree(DOWN, 100 * 1024, {{"Peer", 100, 0}});
  Enable();
  int peer = Bind("Peer", DOWN);
  int64_t admitted = Drain(peer, 1024, DOWN);
  for (int turn = 1; turn < 100; turn++) {
    Step();
    admitted += Drain(peer, 1024, DOWN);
    double elapsed = turn * TICK;
    // A tenth of the period is free at once and the rest arrives in proportion to time, capped at
    // the full period; after 0.4 s that is 102400 × 0.5 = 51200, within three blocks.
    double expected = 102400 * std::min(elapsed + 0.1, 1.0);
    EXPECT_NEAR(double(admitted), expected, 3 * 1024) << "after " << elapsed << " s";
  }
}

struct BlockCase {
  int64_t rate;
  int block;
};

TEST_F(Shaper, BlocksLargerThanAPeriodMoveAtTheAverageRate) {
  // Each case's block is bigger than one period's rate; at 1000 B/s a 16384-byte block needs over
  // 16 s.
  const BlockCase cases[] = {{8192, 16384}, {8192, 131072}, {1000, 16384}, {102400, 131072}};
  for (const BlockCase& c : cases) {
    TrafficShape_ClearRuleSets(shaper);
    Tree(DOWN, c.rate, {{"Peer", 100, 0}});
    Enable();
    int peer = Bind("Peer", DOWN);
    const double seconds = 20;
    int64_t admitted = 0;
    double firstAdmission = -1, lastAdmission = 0, longestGap = 0;
    for (int turn = 0; turn < int(seconds / TICK); turn++) {
      Step();
      while (TrafficShape_AllowSend(shaper, peer, DOWN, c.block)) {
        admitted += c.block;
        if (firstAdmission < 0) firstAdmission = turn * TICK;
        longestGap = std::max(longestGap, turn * TICK - lastAdmission);
        lastAdmission = turn * TICK;
      }
    }
    std::string label = std::to_string(c.rate) + " B/s, blocks of " + std::to_string(c.block);
    // The total over 20 s must be within one block of 20 × rate; for 1000 B/s that allows 3616 to
    // 36384 bytes, so one or two blocks.
    EXPECT_GE(admitted, int64_t(seconds) * c.rate - c.block) << label;
    EXPECT_LE(admitted, int64_t(seconds) * c.rate + c.block) << label;
    EXPECT_GE(firstAdmission, 0) << label;
    // A block bigger than the period is admitted at once by running into debt, not by waiting to
    // save up.
    EXPECT_LT(firstAdmission, 1.0) << label;  // the transfer starts at once, against a debt
    // lastAdmission starts at 0, so the wait before the first admission counts as a gap too; gaps
    // must stay near one block's time at the rate, plus 1.1 s.
    EXPECT_LE(longestGap, double(c.block) / double(c.rate) + 1.1) << label;
  }
}

// ---- Admission times --------------------------------------------------------------------------

// Ticks every 10 ms until the request is admitted; the engine time it was.
double TickUntilAdmitted(Shaper& s, int handle, int direction, int length, double limit) {
  // Each turn advances the clock one TICK, so the loop ends after limit seconds and returns
  // TIME_NEVER if no admission came.
  for (double end = Time_Seconds() + limit; Time_Seconds() < end;) {
    s.Step();
    if (TrafficShape_AllowSend(s.shaper, handle, direction, length)) return Time_Seconds();
  }
  return TIME_NEVER;
}

struct DueCase {
  const char* what;
  int64_t rate;
  std::vector<Leaf> leaves;
  double at;   // into the period
  int spend;   // admitted first
  int length;  // then asked for
};

TEST_F(Shaper, RefusedRequestIsAdmittedWhenItsAdmissionWasDue) {
  // Each case spends first and then asks for more than remains: within the period, after the full
  // period is out, after a debt of one large block, or beyond Peer's 10% ceiling so it must borrow
  // from Idle.
  const DueCase cases[] = {
      {"within the period", 100 * 1024, {{"Peer", 100, 0}}, 0.1, 10240, 20000},
      {"after the period's end", 100 * 1024, {{"Peer", 100, 0}}, 0.95, 10240, 102400},
      {"after a debt is repaid", 8192, {{"Peer", 100, 0}}, 0.95, 131072, 131072},
      {"borrowing from a sibling", 100 * 1024, {{"Peer", 10, 0}, {"Idle", 90, 0}}, 0.1, 1024, 30000},
  };
  for (const DueCase& c : cases) {
    TrafficShape_ClearRuleSets(shaper);
    Tree(DOWN, c.rate, c.leaves);
    Enable();
    int peer = Bind("Peer", DOWN);
    Step(c.at);
    ASSERT_EQ(TrafficShape_AllowSend(shaper, peer, DOWN, c.spend), 1) << c.what;
    ASSERT_EQ(TrafficShape_AllowSend(shaper, peer, DOWN, c.length), 0) << c.what;
    double due = 0;
    TrafficShape_NextAdmission(shaper, peer, DOWN, c.length, &due);
    ASSERT_LT(due, TIME_NEVER) << c.what;
    // A refused request cannot be due now, so the due time must lie in the future.
    EXPECT_GT(due, Time_Seconds()) << c.what;
    double admitted = TickUntilAdmitted(*this, peer, DOWN, c.length, 40);
    // Ticks come only every 10 ms, so the admission may lag the due time by up to one TICK; the
    // 0.002 s slack on each side covers rounding.
    EXPECT_GE(admitted, due - 0.002) << c.what;
    EXPECT_LE(admitted, due + TICK + 0.002) << c.what;
  }
}

TEST_F(Shaper, AdmissionIsDueNowWhenAdmittedNowAndNeverWithoutBandwidth) {
  TSRuleSet* set = Tree(DOWN, 100 * 1024, {{"Peer", 100, 0}});
  Enable();
  int peer = Bind("Peer", DOWN);
  double due = 0;
  TrafficShape_NextAdmission(shaper, peer, DOWN, 1024, &due);
  EXPECT_LE(due, Time_Seconds());
  // Handle 0 is not shaped, so even 1 GiB is due now.
  TrafficShape_NextAdmission(shaper, 0, DOWN, 1 << 30, &due);
  EXPECT_LE(due, Time_Seconds());
  // With the root at zero bytes, the recomputed rates and a new period leave nothing to release,
  // so no time is due.
  TrafficShape_SetRootBandwidthBytes(shaper, set, 1, 0);
  TrafficShape_ComputeRates(shaper, set);
  TrafficShape_NewPeriod(shaper);
  TrafficShape_NextAdmission(shaper, peer, DOWN, 1024, &due);
  EXPECT_EQ(due, TIME_NEVER);
}

// ---- The shaping log --------------------------------------------------------------------------

TEST_F(Shaper, LogRecordsAdmissionsAndTheStatusReport) {
  // A 1000-byte root with one leaf, so a full period allows one 600-byte request and refuses the
  // second.
  Tree(UP, 1000, {{"Peer", 100, 0}});
  TrafficShape_SetLogging(shaper, 1);
  Enable();
  int peer = Bind("Peer");
  Step(0.95);
  TrafficShape_AllowSend(shaper, peer, UP, 600);
  TrafficShape_AllowSend(shaper, peer, UP, 600);
  // The next period starts here, before the status report is written.
  Step(1.0);  // the next period, all of it released, with the 400 left over as the largest block allows
  TrafficShape_PrintStatus(shaper);
  std::string log = ReadWholeFile(dir / "trafficshape.log");
  EXPECT_EQ(log.find("TrafficShape_InternalDebugPrint::First\n"), 0u) << log;
  EXPECT_NE(log.find("TrafficShape_InternalAllowSend leaf success 'Peer' Length 600\n"), std::string::npos) << log;
  EXPECT_NE(log.find("TrafficShape_InternalAllowSend leaf fail 'Peer' Length 600\n"), std::string::npos) << log;
  EXPECT_NE(log.find("TR,Peer,600,"), std::string::npos) << log;
  // Rate shows 600 admitted of 1200 requested, matching the sent and dropped totals.
  EXPECT_NE(log.find("'Up' Direction Outgoing Rate 600/1200 Bytes sent 600 Bytes dropped 600\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ID 'Root' CR/AR/PRIO(1000/0/2147483647)"), std::string::npos) << log;
  // The leaf line repeats those totals with the 50.00% ratio; CT/AT show 1400, the period's 1000
  // plus the 400 carried over.
  EXPECT_NE(log.find("\tID 'Peer' CR/AR/PRIO(1000/0/2147483647) CT/AT(1400/1400) Rate-600/1200-50.00% 600/1200 M-Yellow\n"),
            std::string::npos)
      << log;
}

}  // namespace
