/*
 * Exercises an IPFilter rule table through its public calls: each test gets a fresh filter, adds
 * inclusive address ranges with allow or deny verdicts and asks whether single addresses pass. The
 * expected answers pin down the lookup rule: the narrowest range holding the address decides,
 * equally narrow ranges go to the lower start, and with no covering rule the default verdict
 * applies. Re-adding a range replaces only its verdict, and malformed rules are refused. A
 * randomized test checks the filter against a plain scan of every rule.
 */
#include "BASE/ipfilter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/loopback.h"

namespace {

IpAddress Ip(const char* text) {
  IpAddress address{};
  Address_Parse(text, &address);
  return address;
}

// The filter is created in SetUp and destroyed through its address in TearDown, so every test
// starts with no rules and a default that allows.
struct IPFilterFixture : testing::Test {
  IPFilter* filter = nullptr;
  void SetUp() override { IPFilter_Create(&filter); }
  void TearDown() override { IPFilter_Destroy(&filter); }
  int Rule(const char* start, const char* end, int verdict, const char* label = "test") {
    return IPFilter_AddRule(filter, Ip(start), Ip(end), verdict, label);
  }
  int Allow(const char* address) { return IPFilter_Allow(filter, Ip(address)); }
};

TEST_F(IPFilterFixture, WithoutRulesEveryAddressGetsTheDefault) {
  // With the default untouched every address passes, including both ends of the address space.
  for (const char* address : {"0.0.0.0", "10.1.2.3", "255.255.255.255"}) EXPECT_EQ(Allow(address), 1) << address;
  IPFilter_SetDefault(filter, IPFILTER_DENY);
  for (const char* address : {"0.0.0.0", "10.1.2.3", "255.255.255.255"}) EXPECT_EQ(Allow(address), 0) << address;
}

TEST_F(IPFilterFixture, TheNarrowestRuleHoldingTheAddressDecides) {
  Rule("10.0.0.0", "10.255.255.255", IPFILTER_DENY);
  Rule("10.1.0.0", "10.1.255.255", IPFILTER_ALLOW);
  Rule("10.1.2.0", "10.1.2.255", IPFILTER_DENY);
  Rule("0.0.0.0", "255.255.255.255", IPFILTER_ALLOW);
  // The catch-all allow covers every address, so this default deny never decides any case below.
  IPFilter_SetDefault(filter, IPFILTER_DENY);
  struct Case {
    const char* address;
    int allowed;
  } cases[] = {
      {"10.1.2.3", 0},   {"10.1.3.0", 1},        {"10.2.0.1", 0},        {"10.0.0.0", 0},
      {"10.255.255.255", 0}, {"10.1.0.0", 1},    {"10.1.255.255", 1},    {"10.1.2.0", 0},
      {"10.1.2.255", 0}, {"9.255.255.255", 1},   {"11.0.0.0", 1},        {"255.255.255.255", 1},
      {"0.0.0.0", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(Allow(c.address), c.allowed) << c.address;
}

TEST_F(IPFilterFixture, EquallyNarrowRulesGoToTheLowerStartAndEdgesAreExact) {
  Rule("192.168.0.0", "192.168.0.15", IPFILTER_DENY);
  Rule("192.168.0.8", "192.168.0.23", IPFILTER_ALLOW);
  Rule("255.255.255.255", "255.255.255.255", IPFILTER_DENY);
  Rule("0.0.0.0", "0.0.0.0", IPFILTER_DENY);
  struct Case {
    const char* address;
    int allowed;
  } cases[] = {
      {"192.168.0.7", 0},  {"192.168.0.8", 0},  {"192.168.0.15", 0}, {"192.168.0.16", 1},
      {"192.168.0.23", 1}, {"192.168.0.24", 1}, {"255.255.255.255", 0}, {"255.255.255.254", 1},
      {"0.0.0.0", 0},      {"0.0.0.1", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(Allow(c.address), c.allowed) << c.address;
}

TEST_F(IPFilterFixture, TheSameRangeAgainOnlyReplacesTheVerdict) {
  Rule("10.0.0.0", "10.0.0.255", IPFILTER_ALLOW, "first");
  EXPECT_EQ(Allow("10.0.0.5"), 1);  // looked up once before the change
  Rule("10.0.0.0", "10.0.0.255", IPFILTER_DENY, "second");
  // The second add with the same bounds leaves one rule. The print below shows the new verdict but
  // still the first label.
  EXPECT_EQ(IPFilter_Count(filter), 1);
  EXPECT_EQ(Allow("10.0.0.5"), 0);
  LogCapture log;
  IPFilter_Print(filter);
  EXPECT_TRUE(log.Has("Filter [10.0.0.0 to 10.0.0.255] [Deny] [first]"));
}

TEST_F(IPFilterFixture, RulesFromOutsideAreCheckedBeforeTheyCount) {
  LogCapture log;
  // A start above its end is refused with 0 and only logged, not stored.
  EXPECT_EQ(Rule("10.0.0.9", "10.0.0.1", IPFILTER_DENY), 0);
  EXPECT_TRUE(log.Has("Filter range reversed - skipped [10.0.0.9 to 10.0.0.1]"));
  // A 64-character label is refused and a 63-character one accepted, so only the second add below
  // counts.
  EXPECT_EQ(Rule("10.0.0.1", "10.0.0.9", IPFILTER_DENY, std::string(64, 'x').c_str()), 0);
  EXPECT_EQ(Rule("10.0.0.1", "10.0.0.9", IPFILTER_DENY, std::string(63, 'x').c_str()), 1);
  EXPECT_EQ(IPFilter_Count(filter), 1);
  // Clearing drops every rule, so the address falls back to the default, which allows.
  IPFilter_Clear(filter);
  EXPECT_EQ(IPFilter_Count(filter), 0);
  EXPECT_EQ(Allow("10.0.0.5"), 1);
}

TEST_F(IPFilterFixture, LocalAddressesAreDenied) {
  IpAddress local;
  // The machine must have at least one local address. Denying locals adds at least one rule, and
  // that address is then refused.
  ASSERT_EQ(Address_GetLocal(0, &local), 1);
  IPFilter_DenyLocalAddresses(filter);
  EXPECT_GE(IPFilter_Count(filter), 1);
  EXPECT_EQ(IPFilter_Allow(filter, local), 0);
}

// Many overlapping random ranges: the lookup table answers as a scan of every rule would.
TEST_F(IPFilterFixture, LookupsAgreeWithAScanOfEveryRule) {
  // Host-order mirror of each rule for the brute-force model.
  struct Plain {
    uint32_t start, end;
    int verdict;
  };
  std::vector<Plain> rules;
  // A fixed seed gives the same ranges on every run.
  std::mt19937 random(7);
  for (int i = 0; i < 400; i++) {
    // Every third rule may span up to 2047 addresses and the rest fewer than 64. Starts lie below
    // 4096, so ends stay below 6143 and many ranges overlap.
    uint32_t start = random() % 4096, width = random() % (i % 3 == 0 ? 2048 : 64);
    Plain rule{start, start + width, int(random() % 2)};
    bool duplicate = false;
    // Bounds seen before only take the new verdict in the model, as the filter does with a
    // repeated range.
    for (Plain& known : rules)
      if (known.start == rule.start && known.end == rule.end) {
        known.verdict = rule.verdict;
        duplicate = true;
      }
    if (!duplicate) rules.push_back(rule);
    IPFilter_AddRule(filter, Address_FromHost32(rule.start), Address_FromHost32(rule.end), rule.verdict, "r");
  }
  IPFilter_SetDefault(filter, IPFILTER_DENY);
  // Going up to 6199 also covers addresses above every rule, where the default deny must give 0.
  for (uint32_t address = 0; address < 6200; address++) {
    const Plain* best = nullptr;
    for (const Plain& rule : rules) {
      if (rule.start > address || rule.end < address) continue;
      uint32_t width = rule.end - rule.start;
      if (!best || width < best->end - best->start ||
          (width == best->end - best->start && rule.start < best->start))
        best = &rule;
    }
    int expected = best ? best->verdict : 0;
    ASSERT_EQ(IPFilter_Allow(filter, Address_FromHost32(address)), expected) << address;
  }
}

}  // namespace
