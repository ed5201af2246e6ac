// Association list, and the traffic shaping classes of a base bound through it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BASE/assoclist.h"
#include "BASE/base.h"
#include "BASE/trafshap.h"

namespace {

// Set matches keys without regard to case, so "MIRROR" replaces the value of "Mirror" and the
// count stays at 2, while Get compares keys exactly.
TEST(AssocList, KeysSetAgainIgnoringCaseReplaceTheValueAndLookupsAreExact) {
  AssocList* list = nullptr;
  AssocList_Create(&list);
  AssocList_Set(list, "Mirror", "web");
  AssocList_Set(list, "other", "x");
  AssocList_Set(list, "MIRROR", "fast");  // replaces, keeps its place and its first spelling
  EXPECT_EQ(AssocList_Count(list), 2);
  // Seeded with "stale" so the miss below shows that Get writes an empty string rather than
  // leaving the buffer as it was.
  char value[ASSOCLIST_TEXT_SIZE] = "stale";
  EXPECT_EQ(AssocList_Get(list, "Mirror", value, sizeof value), 1);
  EXPECT_STREQ(value, "fast");
  // Only Set folds case: the lowercase spelling finds nothing, so Get returns 0 and empties the
  // value.
  EXPECT_EQ(AssocList_Get(list, "mirror", value, sizeof value), 0);
  EXPECT_STREQ(value, "");
  std::vector<std::string> walked;
  // First puts the cursor on the first entry and returns nonzero while one exists, and Next moves
  // it on; the walk order shows the replaced key kept first place.
  for (int at = 0, more = AssocList_First(list, &at); more; more = AssocList_Next(list, &at)) {
    char key[ASSOCLIST_TEXT_SIZE];
    ASSERT_TRUE(AssocList_GetEntry(list, at, key, sizeof key, value, sizeof value));
    walked.push_back(std::string(key) + "=" + value);
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"Mirror=fast", "other=x"}));
  // Destroy takes the pointer's address so it can null the caller's copy.
  AssocList_Destroy(&list);
  EXPECT_EQ(list, nullptr);
}

// A base's own shaper with the leaves "peers", "web" and "mirror" downstream.
struct ShapeClasses : testing::Test {
  Base* base = nullptr;
  // The rule set is built before ComputeRates: incoming direction, a root of 100 KB, then the
  // three leaves under it, so the rates cover every leaf.
  void SetUp() override {
    Base_Create(&base);
    Base_CreateTrafficShape(base);
    TrafficShape* shaper = Base_GetTrafficShape(base);
    TrafficShape_SetClockOfDay(shaper, [](void*) { return 10 * 60; }, nullptr);  // inside the default window
    TSRuleSet* set = nullptr;
    int root = 0, leaf = 0;
    TrafficShape_AddRuleSet(shaper, "Down", &set);
    TrafficShape_SetDirection(shaper, set, TRAFFICSHAPE_INCOMING);
    TrafficShape_CreateRoot(shaper, set, "Root", &root);
    TrafficShape_SetRootBandwidthKB(shaper, set, root, 100);
    for (const char* id : {"peers", "web", "mirror"}) TrafficShape_AddRule(shaper, set, root, id, &leaf);
    TrafficShape_ComputeRates(shaper, set);
  }
  void TearDown() override { Base_Destroy(&base); }
  // Preset to -1 so a call that writes nothing can be told apart from the 0 it reports for a kind
  // with no class bound.
  int Handle(int kind, const char* id) {
    int handle = -1;
    Base_GetShapeHandle(base, kind, TRAFFICSHAPE_INCOMING, id, &handle);
    return handle;
  }
};

// A peer class ignores the id; an unknown web seed id falls back to a web seed class only while
// exactly one exists.
TEST_F(ShapeClasses, PeersAndWebSeedsBindToTheirClasses) {
  EXPECT_EQ(Handle(BASE_SHAPE_PEER, nullptr), 0);  // no class yet
  Base_SetShapeClass(base, BASE_SHAPE_PEER, nullptr, "peers");
  Base_SetShapeClass(base, BASE_SHAPE_WEBSEED, "m1", "mirror");
  int peers = Handle(BASE_SHAPE_PEER, nullptr);
  EXPECT_GT(peers, 0);
  // Peer classes are not kept per id, so any id, or none, gives the same handle.
  EXPECT_EQ(Handle(BASE_SHAPE_PEER, "ignored"), peers);
  int mirror = Handle(BASE_SHAPE_WEBSEED, "m1");
  EXPECT_GT(mirror, 0);
  EXPECT_NE(mirror, peers);
  EXPECT_EQ(Handle(BASE_SHAPE_WEBSEED, "unknown"), mirror);  // the only web seed class
  Base_SetShapeClass(base, BASE_SHAPE_WEBSEED, "w1", "web");
  EXPECT_EQ(Handle(BASE_SHAPE_WEBSEED, "unknown"), 0);  // two classes: none is taken for it
  EXPECT_NE(Handle(BASE_SHAPE_WEBSEED, "w1"), mirror);
  // Kind 3 is not a kind Base_SetShapeClass binds: the call returns 0 and no handle is given for
  // it.
  EXPECT_EQ(Base_SetShapeClass(base, 3, "x", "peers"), 0);
  EXPECT_EQ(Handle(3, "x"), 0);
}

}  // namespace
