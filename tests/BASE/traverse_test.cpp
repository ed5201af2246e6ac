/*
 * Drives a Traverse port mapper against gateways served on loopback and checks what it maps,
 * renews, logs and removes. NatPmpGateway answers NAT-PMP datagrams itself, while UpnpGateway and
 * SilentPort come from the fake_gateway helpers; AimTraverse takes the UPnP port first and the
 * NAT-PMP port second. Each fixture test starts the Traverse with Traverse_SetRunning(…, 1), waits
 * through Status() for the external ports, then stops it and inspects the gateway's entries and
 * the captured log. TearDown compares memory blocks in use with the count taken in SetUp, so every
 * test must leave nothing allocated. The last test reaches the same mapper through a Manager.
 */
#include "BASE/traverse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "BASE/manager.h"
#include "BASE/natpmp.h"
#include "BASE/trnsport.h"
#include "corelib/memory.h"
#include "corelib/upnp.h"
#include "tests/engine.h"
#include "tests/fake_gateway.h"

namespace {

using namespace fake_gateway;
using engine_test::WaitFor;

// Internal port for every fixture test; the expected log lines spell it out as 6881.
constexpr int kPort = 6881;

// A NAT-PMP gateway that grants every mapping, on external port internal + shift, for at most an
// hour. Its requests read as "TCP 6881 life 3600".
struct NatPmpGateway {
  int shift = 0;
  // Each datagram the server receives goes to Answer, and the replies it returns are sent back;
  // returning none leaves the request unanswered.
  LoopbackUdpServer server{[this](const std::string& in) { return Answer(in); }};

  std::vector<LoopbackUdpServer::Reply> Answer(const std::string& in) {
    auto byte = [&](size_t i) { return uint8_t(in[i]); };
    // Reply header: a zero byte, the request's opcode plus 128, two zero bytes, then four bytes
    // ending in 100.
    std::string out = {0, char(128 + byte(1)), 0, 0, 0, 0, 0, 100};
    // A 2-byte request with opcode 0 asks for the external address; its reply is the header
    // followed by four address bytes.
    if (in.size() == 2 && byte(1) == 0) return {{out + std::string("\xCB\x00\x71\x05", 4)}};  // 203.0.113.5
    // Only 12-byte mapping requests go further; any other size gets no reply.
    if (in.size() != 12) return {};
    int internal = byte(4) << 8 | byte(5);
    // The lifetime asked for at bytes 10-11 is capped at 3600, and a lifetime of 0 is a removal
    // answered with external port 0. With shift 10, a request for 6881 at 3600 gets external 6891
    // and lifetime 3600.
    int lifetime = std::min(byte(10) << 8 | byte(11), 3600);
    int external = lifetime ? internal + shift : 0;
    // Mapping reply: the header, the internal port echoed from bytes 4-5, the external port, then
    // the lifetime as four bytes, high byte first.
    return {{out + in.substr(4, 2) + char(external >> 8) + char(external) + std::string(2, 0) + char(lifetime >> 8) +
             char(lifetime)}};
  }
  std::vector<std::string> Requests() {
    std::vector<std::string> said;
    // Address requests are skipped; only 12-byte mapping requests are listed, with opcode byte 2
    // read as TCP and any other as UDP.
    for (const std::string& in : server.Requests())
      if (in.size() == 12)
        said.push_back((in[1] == 2 ? "TCP " : "UDP ") + std::to_string(uint8_t(in[4]) << 8 | uint8_t(in[5])) +
                       " life " + std::to_string(uint8_t(in[10]) << 8 | uint8_t(in[11])));
    return said;
  }
};

struct TraverseFixture : testing::Test {
  Traverse* traverse = nullptr;
  std::optional<LogCapture> log;
  int64_t blocksBefore = 0;

  void SetUp() override {
    Socket_Init();
    // The baseline is taken before the log capture and the Traverse exist, so TearDown's
    // comparison covers both.
    blocksBefore = Memory_GetBlocksInUse();
    log.emplace();
    Traverse_Create(&traverse);
    Traverse_SetPort(traverse, kPort);
    Traverse_SetIntervals(traverse, 0.3, 600);
    // Both gateway ports default to ones nobody answers on; a test that wants a gateway aims the
    // Traverse again before starting it.
    AimTraverse(traverse, SilentPort(), SilentPort());
  }
  void TearDown() override {
    // The Traverse is destroyed and the log released before the count is compared, so any block
    // still held shows as a difference from blocksBefore.
    Traverse_Destroy(&traverse);
    log.reset();
    EXPECT_EQ(Memory_GetBlocksInUse(), blocksBefore);
    Socket_Term();
  }
  TraverseStatus Status() {
    TraverseStatus status{};
    Traverse_GetStatus(traverse, &status);
    return status;
  }
  bool Mapped(int tcp, int udp) {
    // Polls the status until both external ports match, passing 15 to WaitFor as its limit.
    return WaitFor([&] { return Status().externalTcp == tcp && Status().externalUdp == udp; }, 15);
  }
  int Lines(const std::string& text) {
    std::string all = log->Text();
    int count = 0;
    // Searching again from one past each hit means overlapping occurrences are counted too.
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) count++;
    return count;
  }
};

// Matches on protocol, external port, client and internal port only; lease and description are
// ignored.
bool Has(const std::vector<Entry>& entries, const std::string& protocol, int external, const std::string& client,
         int internal) {
  return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
    return e.protocol == protocol && e.external == external && e.client == client && e.internal == internal;
  });
}

TEST_F(TraverseFixture, MapsTcpAndUdpWithAFiniteLeaseRenewsThemAndRemovesThemAtTheStop) {
  UpnpGateway gateway;
  AimTraverse(traverse, gateway.responder.Port(), SilentPort());
  Traverse_SetRunning(traverse, 1);

  ASSERT_TRUE(Mapped(kPort, kPort));
  std::vector<Entry> entries = gateway.Entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const Entry& e : entries) {
    EXPECT_EQ(e.client, "127.0.0.1");
    EXPECT_EQ(e.internal, kPort);
    EXPECT_EQ(e.lease, TRAVERSE_LEASE);
    EXPECT_EQ(e.description, TRAVERSE_DESCRIPTION);
  }
  EXPECT_TRUE(WaitFor([&] { return Status().external.octet[0] == 203; }));
  EXPECT_EQ(Status().method, TRAVERSE_UPNP);
  // Each check renews the lease.
  EXPECT_TRUE(WaitFor([&] { return gateway.Count("AddPortMapping UDP 6881") >= 3; }));

  // The gateway is checked right after this call without waiting, so stopping must have removed
  // both entries before it returns.
  Traverse_SetRunning(traverse, 0);
  EXPECT_TRUE(gateway.Entries().empty());
  EXPECT_EQ(Status().externalTcp, 0);
  // Each mapping and the external address are logged once, not again at each renewal.
  EXPECT_EQ(Lines("Port mapping: TCP 6881 -> external 6881 via UPnP"), 1);
  EXPECT_EQ(Lines("Port mapping: UDP 6881 -> external 6881 via UPnP"), 1);
  EXPECT_EQ(Lines("Port mapping: external address 203.0.113.9"), 1);
}

// Other machines' mappings are never touched; ours from an earlier run are replaced.
TEST_F(TraverseFixture, AnotherMachinesMappingIsLeftAloneAndTheNextExternalPortIsUsed) {
  struct Case {
    const char* name;
    std::vector<Entry> before;
    // Port the gateway is set to refuse while listing no entry for it, as in the "refused only"
    // case; 0 in the others.
    int hiddenConflict;
    int tcp;
    std::vector<Entry> after;  // what remains at the stop
  } cases[] = {
      {"listed", {{"TCP", kPort, "127.0.0.2", kPort, "other", 0}}, 0, kPort + 1,
       {{"TCP", kPort, "127.0.0.2", kPort, "other", 0}}},
      {"refused only", {}, kPort, kPort + 1, {}},
      {"ours from an earlier run",
       {{"TCP", kPort, "127.0.0.1", 7000, TRAVERSE_DESCRIPTION, 0},
        {"UDP", 6999, "127.0.0.1", kPort, TRAVERSE_DESCRIPTION, 0},
        {"UDP", 7001, "127.0.0.2", kPort, TRAVERSE_DESCRIPTION, 0},
        {"TCP", 7002, "127.0.0.1", 7002, "another program", 0}},
       0, kPort,
       {{"UDP", 7001, "127.0.0.2", kPort, TRAVERSE_DESCRIPTION, 0},
        {"TCP", 7002, "127.0.0.1", 7002, "another program", 0}}},
  };
  // One Traverse serves all cases; each case builds its own gateway, re-aims the Traverse at it
  // and stops it before that gateway goes out of scope.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpnpGateway gateway;
    gateway.entries = c.before;
    gateway.hiddenConflict = c.hiddenConflict;
    AimTraverse(traverse, gateway.responder.Port(), SilentPort());
    Traverse_SetRunning(traverse, 1);
    ASSERT_TRUE(Mapped(c.tcp, kPort));
    EXPECT_TRUE(Has(gateway.Entries(), "TCP", c.tcp, "127.0.0.1", kPort));
    Traverse_SetRunning(traverse, 0);
    std::vector<Entry> after = gateway.Entries();
    EXPECT_EQ(after.size(), c.after.size());
    for (const Entry& e : c.after) EXPECT_TRUE(Has(after, e.protocol, e.external, e.client, e.internal)) << e.external;
  }
  // Only the first two cases move to 6882, so each of these lines appears twice.
  EXPECT_EQ(Lines("Port mapping: external port 6881 is mapped to another machine, using 6882"), 2);
  EXPECT_EQ(Lines("Port mapping: TCP 6881 -> external 6882 via UPnP"), 2);
}

TEST_F(TraverseFixture, AGatewayOfPermanentMappingsOnlyGetsThem) {
  UpnpGateway gateway;
  gateway.onlyPermanent = true;
  AimTraverse(traverse, gateway.responder.Port(), SilentPort());
  Traverse_SetRunning(traverse, 1);
  ASSERT_TRUE(Mapped(kPort, kPort));
  for (const Entry& e : gateway.Entries()) EXPECT_EQ(e.lease, 0);
  Traverse_SetRunning(traverse, 0);
  EXPECT_TRUE(gateway.Entries().empty());
}

TEST_F(TraverseFixture, WithoutUpnpTheMappingIsMadeThroughNatPmpAndRemovedAtTheStop) {
  NatPmpGateway gateway;
  // With shift 10 every grant comes back on 6891, so the status must show the port the gateway
  // gave rather than the one asked for.
  gateway.shift = 10;
  AimTraverse(traverse, SilentPort(), gateway.server.Port());
  Traverse_SetRunning(traverse, 1);

  ASSERT_TRUE(Mapped(kPort + 10, kPort + 10));
  EXPECT_EQ(Status().method, TRAVERSE_NATPMP);
  EXPECT_TRUE(WaitFor([&] { return Status().external.octet[3] == 5; }));
  Traverse_SetRunning(traverse, 0);

  std::vector<std::string> requests = gateway.Requests();
  auto count = [&](const std::string& request) { return std::count(requests.begin(), requests.end(), request); };
  EXPECT_GE(count("TCP 6881 life 3600"), 1);
  EXPECT_GE(count("UDP 6881 life 3600"), 1);
  // The stop sends exactly one removal per protocol, and the check after it shows that nothing is
  // sent once they are done.
  EXPECT_EQ(count("TCP 6881 life 0"), 1);
  EXPECT_EQ(count("UDP 6881 life 0"), 1);
  EXPECT_EQ(requests.back().substr(requests.back().size() - 6), "life 0");
  EXPECT_EQ(Lines("Port mapping: TCP 6881 -> external 6891 via NAT-PMP"), 1);
}

TEST_F(TraverseFixture, WithoutAnyGatewayTheWorkerSaysSoOnceAndGoesOn) {
  Traverse_SetIntervals(traverse, 0.1, 0.3);
  Traverse_SetRunning(traverse, 1);
  ASSERT_TRUE(WaitFor([&] { return Lines("Traverse discovery started (2)") == 1; }));
  Traverse_SetRunning(traverse, 0);
  // A single line is expected however many rounds ran without any gateway, and the method stays
  // TRAVERSE_NONE.
  EXPECT_EQ(Lines("Port mapping: no gateway answered (UPnP or NAT-PMP)"), 1);
  EXPECT_EQ(Status().method, TRAVERSE_NONE);
}

// A gateway that stopped answering holds neither the check nor the removal beyond the stop's wait.
TEST_F(TraverseFixture, AStopCancelsARequestThatHangs) {
  UpnpGateway gateway;
  AimTraverse(traverse, gateway.responder.Port(), SilentPort());
  Traverse_SetStopWait(traverse, 300);
  Traverse_SetRunning(traverse, 1);
  ASSERT_TRUE(Mapped(kPort, kPort));
  // After hang is set, the test waits for one more HTTP request, so a request is known to be stuck
  // at the gateway when the stop comes.
  gateway.hang = true;
  size_t calls = gateway.http.server.Requests().size();
  ASSERT_TRUE(WaitFor([&] { return gateway.http.server.Requests().size() > calls; }));
  auto started = std::chrono::steady_clock::now();
  Traverse_SetRunning(traverse, 0);
  // The stop must return within 4 s even though the gateway never answers the request in progress.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_TRUE(log->Has("Port mapping: removal cut short at the stop"));
  gateway.hang = false;
}

// The engine maps the port it listens on while it runs.
TEST(TraverseEngine, TheManagerMapsItsListeningPortWhileItRuns) {
  // The manager needs both layers started; the inner block ends the gateway and manager before
  // they are terminated.
  Socket_Init();
  Transport_Init();
  {
    UpnpGateway gateway;
    Manager* manager = nullptr;
    Manager_Create(&manager);
    Manager_SetListenAddress(manager, ADDRESS_LOOPBACK);
    Traverse* traverse = Manager_GetTraverse(manager);
    AimTraverse(traverse, gateway.responder.Port(), SilentPort());
    Manager_SetRunning(manager, 1);
    IpAddress address{};
    int port = 0;
    // The port comes from the manager's bound endpoint, so the test assumes no fixed port.
    ASSERT_TRUE(WaitFor([&] { return Manager_GetBoundEndpoint(manager, &address, &port) == 1; }));
    // The UDP entry is awaited with a limit of 15; the TCP entry is then expected too, each with
    // external port equal to internal.
    ASSERT_TRUE(WaitFor([&] { return Has(gateway.Entries(), "UDP", port, "127.0.0.1", port); }, 15));
    EXPECT_TRUE(Has(gateway.Entries(), "TCP", port, "127.0.0.1", port));
    TraverseStatus status{};
    Manager_GetPortMapping(manager, &status);
    EXPECT_EQ(status.internalPort, port);
    Manager_SetRunning(manager, 0);
    EXPECT_TRUE(gateway.Entries().empty());
    Manager_Destroy(&manager);
  }
  Transport_Term();
  Socket_Term();
}

}  // namespace
