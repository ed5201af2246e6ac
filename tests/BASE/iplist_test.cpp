/*
 * Exercises IPList, a book of peer and web-seed endpoints, under a fake clock. Adding an endpoint
 * merges it with a known entry unless port matching keeps it apart. IPList_NextToContact hands out
 * due entries, fewest attempts first and then the lowest address, and marks them contacting. State
 * changes, retry interval, attempt limit, capacity and expiry decide what is handed out or kept.
 * The fixture starts each test at 1000 s, and the helpers wrap the C calls and render an entry as
 * "address:port".
 */
#include "BASE/iplist.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/clock.h"
#include "tests/loopback.h"

namespace {

IpAddress Ip(const char* text) {
  IpAddress address{};
  Address_Parse(text, &address);
  return address;
}

struct IPListFixture : testing::Test {
  // Holds the one fake clock reading. At() swaps it to move time.
  std::optional<ClockReading> clock;
  IPList* list = nullptr;

  void SetUp() override {
    At(1000);
    IPList_Create(&list);
  }
  void TearDown() override { IPList_Destroy(&list); }

  // Ends the old reading before the new one begins, so only one reading is alive at a time.
  void At(double seconds) {
    clock.reset();
    clock.emplace(seconds);
  }
  // Every add in these tests is expected to succeed and to yield the entry.
  IPEntry* Add(const char* address, int port, int kind = IPLIST_KIND_PEER) {
    IPEntry* entry = nullptr;
    EXPECT_EQ(IPList_Add(list, Ip(address), port, kind, &entry), 1) << address << ":" << port;
    return entry;
  }
  std::string Endpoint(IPEntry* entry) {
    if (!entry) return "none";
    IpAddress address;
    int port = 0;
    IPList_GetEndpoint(list, entry, &address, &port);
    char text[ADDRESS_TEXT_SIZE];
    Address_Format(address, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  // Checks that the return value agrees with whether an entry came back. "none" stands for no
  // entry due.
  std::string Next(int kind = IPLIST_KIND_PEER) {
    IPEntry* entry = nullptr;
    int found = IPList_NextToContact(list, kind, &entry);
    EXPECT_EQ(found, entry ? 1 : 0);
    return Endpoint(entry);
  }
  int Attempts(IPEntry* entry) {
    int heard, attempts, good;
    IPList_GetCounts(list, entry, &heard, &attempts, &good);
    return attempts;
  }
  int Heard(IPEntry* entry) {
    int heard, attempts, good;
    IPList_GetCounts(list, entry, &heard, &attempts, &good);
    return heard;
  }
};

TEST_F(IPListFixture, PeersBehindOneAddressAreOneEntryUnlessPortsAreMatched) {
  // Port matching starts off, so a second port at one address merges into the first entry: it
  // counts as heard twice and keeps the latest port.
  IPEntry* first = Add("10.0.0.1", 6881);
  IPEntry* second = Add("10.0.0.1", 6882);
  EXPECT_EQ(first, second);
  EXPECT_EQ(IPList_Count(list), 1);
  EXPECT_EQ(Heard(first), 2);
  EXPECT_EQ(Endpoint(first), "10.0.0.1:6882");  // the latest port given
  Add("10.0.0.1", 0);
  EXPECT_EQ(Endpoint(first), "10.0.0.1:6882");  // no port keeps the known one

  IPList_Clear(list);
  IPList_SetMatchPort(list, 1);
  // With matching on, an entry of port 0 matches any port and adopts the first real port given.
  // After that, a different port makes a separate entry.
  IPEntry* unknownPort = Add("127.0.0.1", 0);
  EXPECT_EQ(Add("127.0.0.1", 6881), unknownPort);  // port 0 matches any and takes the first one given
  EXPECT_EQ(Endpoint(unknownPort), "127.0.0.1:6881");
  IPEntry* other = Add("127.0.0.1", 6882);
  EXPECT_NE(other, unknownPort);
  EXPECT_EQ(IPList_Count(list), 2);

  IPEntry* found = nullptr;
  // Find needs the address, the port and the kind to match.
  ASSERT_EQ(IPList_Find(list, Ip("127.0.0.1"), 6882, IPLIST_KIND_PEER, &found), 1);
  EXPECT_EQ(found, other);
  EXPECT_EQ(IPList_Find(list, Ip("127.0.0.1"), 6883, IPLIST_KIND_PEER, &found), 0);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(IPList_Find(list, Ip("127.0.0.1"), 6881, IPLIST_KIND_WEBSEED, &found), 0);
  EXPECT_EQ(IPList_Find(list, Ip("127.0.0.2"), 6881, IPLIST_KIND_PEER, &found), 0);
}

// Port matching keeps apart the peers behind a loopback or private address only: an incoming and
// an outgoing connection to one public peer (different ports) are the same peer.
TEST_F(IPListFixture, PortsTellPeersApartOnlyAtLoopbackAndPrivateAddresses) {
  IPList_SetMatchPort(list, 1);
  // Private ranges here are 127/8, 10/8, 172.16 to 172.31 and 192.168/16. The false cases sit just
  // outside them, such as 172.15, 172.32 and 192.169.
  const struct {
    const char* address;
    bool apart;
  } cases[] = {{"127.0.0.1", true},    {"127.5.6.7", true},     {"10.1.2.3", true},      {"172.16.0.1", true},
               {"172.31.255.1", true}, {"192.168.1.1", true},   {"8.8.8.8", false},      {"172.32.0.1", false},
               {"172.15.0.1", false},  {"192.169.0.1", false},  {"11.0.0.1", false},     {"126.0.0.1", false}};
  for (const auto& c : cases) {
    IPList_Clear(list);
    IPEntry* first = Add(c.address, 6881);
    IPEntry* second = Add(c.address, 51413);
    EXPECT_EQ(first != second, c.apart) << c.address;
    EXPECT_EQ(IPList_Count(list), c.apart ? 2 : 1) << c.address;
    EXPECT_EQ(IPList_PortTellsApart(1, Ip(c.address)), c.apart ? 1 : 0) << c.address;
    // With matching off, the port never tells entries apart, whatever the address.
    EXPECT_EQ(IPList_PortTellsApart(0, Ip(c.address)), 0) << c.address;
  }
}

TEST_F(IPListFixture, ALoopbackSwarmIsContactedPeerByPeer) {
  IPList_SetMatchPort(list, 1);
  // The ports are added in descending order but handed out ascending. Each entry then stays
  // contacting, so a sixth call finds none.
  for (int port = 6885; port >= 6881; port--) Add("127.0.0.1", port);
  std::vector<std::string> contacted;
  for (int i = 0; i < 5; i++) contacted.push_back(Next());
  EXPECT_EQ(contacted, (std::vector<std::string>{"127.0.0.1:6881", "127.0.0.1:6882", "127.0.0.1:6883",
                                                 "127.0.0.1:6884", "127.0.0.1:6885"}));
  EXPECT_EQ(Next(), "none");
}

TEST_F(IPListFixture, TheLeastTriedAddressComesFirstLowestAddressAmongEquals) {
  IPList_SetRetryInterval(list, 120);
  IPEntry* c = Add("10.0.0.3", 1);
  IPEntry* a = Add("10.0.0.1", 1);
  Add("9.255.255.255", 1);
  EXPECT_EQ(Next(), "9.255.255.255:1");
  EXPECT_EQ(Next(), "10.0.0.1:1");
  IPList_SetState(list, a, IPLIST_FAILED);
  At(1200);
  Add("10.0.0.2", 1);
  // 10.0.0.1 is due again but was tried once; the untried ones go first.
  EXPECT_EQ(Next(), "10.0.0.2:1");
  EXPECT_EQ(Next(), "10.0.0.3:1");
  EXPECT_EQ(Attempts(c), 1);
  EXPECT_EQ(Next(), "10.0.0.1:1");
  EXPECT_EQ(Attempts(a), 2);
  EXPECT_EQ(Next(), "none");
}

TEST_F(IPListFixture, WithOneAttemptAnAddressIsHandedOutTwiceBetweenHearingsAndNeverWithinTheRetryInterval) {
  IPList_SetMaxAttempts(list, 1);
  IPList_SetRetryInterval(list, 120);
  IPEntry* peer = Add("192.0.2.7", 6881);
  EXPECT_EQ(Next(), "192.0.2.7:6881");
  EXPECT_EQ(IPList_GetState(list, peer), IPLIST_CONTACTING);
  EXPECT_EQ(Next(), "none");  // contacting
  IPList_SetState(list, peer, IPLIST_FAILED);
  // Failed at 1000, the entry is 119 s old at 1119, under the 120 s interval. At 1121 it is 121 s
  // old and due.
  At(1119);
  EXPECT_EQ(Next(), "none");  // within the retry interval
  At(1121);
  EXPECT_EQ(Next(), "192.0.2.7:6881");
  IPList_SetState(list, peer, IPLIST_FAILED);
  At(1500);
  // Two attempts exceed the limit of one, so no amount of waiting brings it back.
  EXPECT_EQ(Next(), "none");  // tried more than once
  Add("192.0.2.7", 6881);  // heard of again: the attempts start over
  EXPECT_EQ(Attempts(peer), 0);
  EXPECT_EQ(Next(), "192.0.2.7:6881");
}

TEST_F(IPListFixture, OnlyIdleAndFailedAddressesAreContacted) {
  struct Case {
    int state;
    bool contacted;
  } cases[] = {
      {IPLIST_CONTACTING, false}, {IPLIST_GOOD, false},   {IPLIST_CLOSED, false}, {IPLIST_FILTERED, false},
      {IPLIST_BLOCKED, false},    {IPLIST_IDLE, true},    {IPLIST_FAILED, true},
  };
  // Each state is set on a fresh entry, and only idle and failed ones are handed out.
  for (const Case& c : cases) {
    IPList_Clear(list);
    IPEntry* peer = Add("198.51.100.1", 80);
    IPList_SetState(list, peer, c.state);
    EXPECT_EQ(Next() != "none", c.contacted) << c.state;
  }
  // An incoming peer's port is its connection's source port: never dialled.
  IPList_Clear(list);
  // An entry marked as incoming is never handed out, even though it is idle.
  IPList_SetSource(list, Add("198.51.100.2", 40000), IPLIST_SOURCE_INCOMING);
  EXPECT_EQ(Next(), "none");
}

TEST_F(IPListFixture, KindsAreSeparateEntriesAndSeparateTurns) {
  // The same address under two kinds gives two entries, and each kind's turn hands out only its
  // own.
  IPEntry* peer = Add("203.0.113.5", 6881, IPLIST_KIND_PEER);
  IPEntry* seed = Add("203.0.113.5", 80, IPLIST_KIND_WEBSEED);
  EXPECT_NE(peer, seed);
  EXPECT_EQ(Next(IPLIST_KIND_WEBSEED), "203.0.113.5:80");
  EXPECT_EQ(Next(IPLIST_KIND_WEBSEED), "none");
  EXPECT_EQ(Next(IPLIST_KIND_PEER), "203.0.113.5:6881");
}

TEST_F(IPListFixture, AFullListDropsTheLeastRecentlyActiveEntryThatIsNotInUse) {
  IPList_SetCapacity(list, 3);
  // A good entry is in use, so it is never dropped to make room.
  IPEntry* good = Add("10.0.0.1", 1);
  IPList_MarkGood(list, good);
  At(1010);
  Add("10.0.0.2", 1);
  At(1020);
  Add("10.0.0.3", 1);
  At(1030);
  // Activity order is now .3 at 1020, .2 at 1030, and the good .1. Adding .4 therefore drops .3.
  Add("10.0.0.2", 1);  // heard again: now more recent than 10.0.0.3
  LogCapture log;
  Add("10.0.0.4", 1);
  EXPECT_EQ(IPList_Count(list), 3);
  IPEntry* found = nullptr;
  EXPECT_EQ(IPList_Find(list, Ip("10.0.0.3"), 1, IPLIST_KIND_PEER, &found), 0);
  EXPECT_EQ(IPList_Find(list, Ip("10.0.0.1"), 1, IPLIST_KIND_PEER, &found), 1);
  EXPECT_TRUE(log.Has("Address list full - dropped (-1/-1) [10.0.0.3:1 (1)]"));

  // With every entry in use a new address is refused.
  IPList_SetCapacity(list, 1);
  EXPECT_EQ(IPList_Count(list), 1);
  IPEntry* refused = nullptr;
  EXPECT_EQ(IPList_Add(list, Ip("10.0.0.9"), 1, IPLIST_KIND_PEER, &refused), 0);
  EXPECT_EQ(refused, nullptr);
  EXPECT_TRUE(log.Has("Address list full (1) - skipped [10.0.0.9:1]"));
  EXPECT_EQ(IPList_Find(list, Ip("10.0.0.1"), 1, IPLIST_KIND_PEER, &found), 1);
}

TEST_F(IPListFixture, EntriesExpireAfterAnHourWithoutActivityWhetherOrNotTheyWereEverGood) {
  Add("10.0.0.1", 1);
  IPEntry* failed = Add("10.0.0.2", 1);
  IPEntry* wasGood = Add("10.0.0.3", 1);
  IPEntry* stillGood = Add("10.0.0.4", 1);
  IPEntry* refreshed = Add("10.0.0.5", 1);
  IPEntry* contacting = Add("10.0.0.6", 1);
  // All six were added at 1000. At 1100, .1 and .2 are handed out, .2 fails, .3 is good and then
  // closed, .4 stays good, .6 is set contacting, and .5 is heard again at 3000.
  At(1100);
  ASSERT_EQ(Next(), "10.0.0.1:1");
  ASSERT_EQ(Next(), "10.0.0.2:1");
  IPList_SetState(list, failed, IPLIST_FAILED);
  IPList_MarkGood(list, wasGood);
  IPList_SetState(list, wasGood, IPLIST_CLOSED);
  IPList_MarkGood(list, stillGood);
  IPList_SetState(list, contacting, IPLIST_CONTACTING);
  At(3000);
  Add("10.0.0.5", 1);
  // 4701.5 is 3601.5 s after 1100, past the hour for .2 and .3. .5 is only 1701.5 s past its last
  // hearing, and .4 and .6 are in use. .1 and .6 are contacting, so four entries stay.
  At(4701.5);  // an hour and a second and a half after the last activity of the first three
  LogCapture log;
  IPList_Expire(list);
  EXPECT_EQ(IPList_Count(list), 4);
  IPEntry* found = nullptr;
  EXPECT_EQ(IPList_Find(list, Ip("10.0.0.2"), 1, IPLIST_KIND_PEER, &found), 0);
  EXPECT_EQ(IPList_Find(list, Ip("10.0.0.3"), 1, IPLIST_KIND_PEER, &found), 0);
  EXPECT_EQ(IPList_Find(list, Ip("10.0.0.4"), 1, IPLIST_KIND_PEER, &found), 1);
  EXPECT_EQ(found, stillGood);
  EXPECT_EQ(IPList_Find(list, Ip("10.0.0.5"), 1, IPLIST_KIND_PEER, &found), 1);
  EXPECT_EQ(found, refreshed);
  EXPECT_EQ(IPList_Find(list, Ip("10.0.0.6"), 1, IPLIST_KIND_PEER, &found), 1);
  EXPECT_TRUE(log.Has("Expire (3601/-1) [10.0.0.2:1 (1)] (H:1 U:1 S:65) []"));
  EXPECT_TRUE(log.Has("Expire (-1/3601) [10.0.0.3:1 (1)] (H:1 U:0 S:03) []"));
  // 10.0.0.1 was handed out, so it is contacting and stays.
  EXPECT_EQ(IPList_Find(list, Ip("10.0.0.1"), 1, IPLIST_KIND_PEER, &found), 1);
}

TEST_F(IPListFixture, ResetMakesEveryEntryIdleWithItsCountsCleared) {
  IPEntry* a = Add("10.0.0.1", 1);
  IPEntry* b = Add("10.0.0.2", 1);
  Next();
  IPList_MarkGood(list, a);
  IPList_SetState(list, b, IPLIST_BLOCKED);
  IPList_ResetStates(list);
  for (IPEntry* entry : {a, b}) {
    int heard, attempts, good;
    IPList_GetCounts(list, entry, &heard, &attempts, &good);
    // Heard, attempts and good are counted from zero, so the sum is zero only if all three were
    // cleared.
    EXPECT_EQ(heard + attempts + good, 0);
    EXPECT_EQ(IPList_GetState(list, entry), IPLIST_IDLE);
  }
  At(1100);
  // After the reset both are idle again and are handed out in address order.
  EXPECT_EQ(Next(), "10.0.0.1:1");
  EXPECT_EQ(Next(), "10.0.0.2:1");
}

TEST_F(IPListFixture, GoodTimeAddsUpOverConnections) {
  IPEntry* peer = Add("10.0.0.1", 1);
  // Good from 1000 to 1030 adds 30 s. The second connection, open since 1100, adds 10 s by 1110,
  // giving 40 s over two good connections.
  IPList_MarkGood(list, peer);
  At(1030);
  IPList_SetState(list, peer, IPLIST_CLOSED);
  At(1100);
  IPList_MarkGood(list, peer);
  At(1110);
  EXPECT_NEAR(IPList_GetGoodTime(list, peer), 40, 0.5);
  int heard, attempts, good;
  IPList_GetCounts(list, peer, &heard, &attempts, &good);
  EXPECT_EQ(good, 2);
}

TEST_F(IPListFixture, PeerIdsSourcesAndTotalsBelongToTheirEntry) {
  IPEntry* a = Add("10.0.0.1", 1);
  IPEntry* b = Add("10.0.0.2", 1);
  uint8_t id[20];
  for (int i = 0; i < 20; i++) id[i] = uint8_t(i * 7);
  IPEntry* found = nullptr;
  EXPECT_EQ(IPList_FindByPeerId(list, id, &found), 0);
  IPList_SetPeerId(list, b, id);
  ASSERT_EQ(IPList_FindByPeerId(list, id, &found), 1);
  EXPECT_EQ(found, b);
  IPList_SetSource(list, a, IPLIST_SOURCE_DHT);
  EXPECT_EQ(IPList_GetSource(list, a), IPLIST_SOURCE_DHT);
  // The total read is above 32 bits, so its value checks that the full 64-bit total is kept.
  IPList_SetTotals(list, a, int64_t(5) << 32, 7);
  int64_t read = 0, sent = 0;
  IPList_GetTotals(list, a, &read, &sent);
  EXPECT_EQ(read, int64_t(5) << 32);
  EXPECT_EQ(sent, 7);
  // Totals and peer ids set on one entry leave the other entry's untouched.
  IPList_GetTotals(list, b, &read, &sent);
  EXPECT_EQ(read + sent, 0);
}

// At clock 0 the attempt time is 0 and must still count as a real attempt. The entry stays within
// the 30 s retry interval, and expiry keeps it because its activity at 0 is not an hour old.
TEST(IPListClock, AClockNearZeroIsNotMistakenForNeverTried) {
  ClockReading clock(0);
  IPList* list = nullptr;
  IPList_Create(&list);
  IPList_SetRetryInterval(list, 30);
  IPEntry* entry = nullptr;
  IPList_Add(list, Ip("10.0.0.1"), 1, IPLIST_KIND_PEER, &entry);
  IPEntry* next = nullptr;
  ASSERT_EQ(IPList_NextToContact(list, IPLIST_KIND_PEER, &next), 1);
  IPList_SetState(list, next, IPLIST_FAILED);
  EXPECT_EQ(IPList_NextToContact(list, IPLIST_KIND_PEER, &next), 0);
  IPList_Expire(list);
  EXPECT_EQ(IPList_Count(list), 1);
  IPList_Destroy(&list);
}

TEST(IPListScale, ThousandsOfAddressesAreAddedFoundAndContactedOnce) {
  IPList* list = nullptr;
  IPList_Create(&list);
  IPList_SetCapacity(list, 20000);
  for (uint32_t i = 0; i < 20000; i++) {
    IPEntry* entry = nullptr;
    // 7919 shares no factor with 20000, so i * 7919 % 20000 visits each of 0 to 19999 once in
    // scrambled order. For example, i = 3 gives 23757 % 20000 = 3757. The 20000 adds are therefore
    // distinct addresses.
    ASSERT_EQ(IPList_Add(list, Address_FromHost32(0x0A000000 + i * 7919 % 20000), 6881, IPLIST_KIND_PEER, &entry), 1);
  }
  EXPECT_EQ(IPList_Count(list), 20000);
  uint32_t previous = 0;
  // Every entry has zero attempts, so they come out in strictly rising address order, and each
  // comes out once.
  for (int i = 0; i < 20000; i++) {
    IPEntry* entry = nullptr;
    ASSERT_EQ(IPList_NextToContact(list, IPLIST_KIND_PEER, &entry), 1);
    IpAddress address;
    int port;
    IPList_GetEndpoint(list, entry, &address, &port);
    uint32_t value = 0;
    Address_ToHost32(address, &value);
    if (i > 0) {
      ASSERT_GT(value, previous);
    }
    previous = value;
  }
  IPEntry* none = nullptr;
  EXPECT_EQ(IPList_NextToContact(list, IPLIST_KIND_PEER, &none), 0);
  IPList_Destroy(&list);
}

}  // namespace
