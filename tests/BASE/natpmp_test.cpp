// NAT-PMP client against a scripted gateway on 127.0.0.2 (a second address, 127.0.0.3, and a
// second port play strangers).
#include "BASE/natpmp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corelib/thread.h"
#include "tests/engine.h"
#include "tests/loopback.h"

namespace {

std::string Be16(int value) { return std::string{char(value >> 8), char(value & 0xFF)}; }
std::string Be32(uint32_t value) { return Be16(int(value >> 16)) + Be16(int(value & 0xFFFF)); }
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes += char(v);
  return bytes;
}

constexpr uint32_t kEpoch = 0x01020304;

std::string AddressAnswer(int result, IpAddress address) {
  return Bytes({0, 128}) + Be16(result) + Be32(kEpoch) +
         Bytes({address.octet[0], address.octet[1], address.octet[2], address.octet[3]});
}
std::string MapAnswer(int opcode, int result, int internalPort, int externalPort, uint32_t lifetime) {
  return Bytes({0, 128 + opcode}) + Be16(result) + Be32(kEpoch) + Be16(internalPort) + Be16(externalPort) +
         Be32(lifetime);
}

// The gateway on 127.0.0.1; strangers answer from another port of it or from 127.0.0.2.
using FakeGateway = LoopbackUdpServer;

// Answers the external address request with 203.0.113.7 and every mapping with external port 7001
// for 1800 s (removals with 0 and 0), after the given replies.
FakeGateway::Script Answering(std::vector<FakeGateway::Reply> before = {}) {
  return [=](const std::string& request) {
    std::vector<FakeGateway::Reply> replies = before;
    if (request.size() == 2) replies.push_back({AddressAnswer(0, Address_Make(203, 0, 113, 7))});
    if (request.size() == 12) {
      int port = uint8_t(request[4]) << 8 | uint8_t(request[5]);
      bool removal = request.substr(8) == std::string(4, 0);
      replies.push_back({MapAnswer(request[1], 0, port, removal ? 0 : 7001, removal ? 0 : 1800)});
    }
    return replies;
  };
}

FakeGateway::Script Silent() {
  return [](const std::string&) { return std::vector<FakeGateway::Reply>{}; };
}

class NatPmpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Socket_Init();
    NatPmp_Create(&natpmp);
  }
  void TearDown() override {
    NatPmp_Destroy(&natpmp);
    Socket_Term();
  }
  void Use(const FakeGateway& gateway) { ASSERT_EQ(NatPmp_SetGateway(natpmp, gateway.Address(), gateway.Port()), 1); }
  int Map(int protocol, int port, int suggested, int lifetime) {
    return NatPmp_Map(natpmp, protocol, port, suggested, lifetime, &externalPort, &lifetime_);
  }

  NatPmp* natpmp = nullptr;
  int externalPort = -1;
  int lifetime_ = -1;
};

TEST_F(NatPmpTest, RequestsAreTheRfcBytesAndAnswersAreRead) {
  FakeGateway gateway(Answering());
  Use(gateway);
  IpAddress external{};
  ASSERT_EQ(NatPmp_GetExternalAddress(natpmp, &external), 1);
  EXPECT_TRUE(Address_Equal(external, Address_Make(203, 0, 113, 7)));
  EXPECT_EQ(NatPmp_GetResultCode(natpmp), 0);

  ASSERT_EQ(Map(NATPMP_UDP, 6881, 7000, 3600), 1);
  EXPECT_EQ(externalPort, 7001);  // the gateway's choice, not the suggestion
  EXPECT_EQ(lifetime_, 1800);
  ASSERT_EQ(Map(NATPMP_TCP, 0xBEEF, 0xCAFE, 0x12345678), 1);
  ASSERT_EQ(Map(NATPMP_TCP, 6881, 0, 0), 1);  // removal
  EXPECT_EQ(externalPort, 0);
  EXPECT_EQ(lifetime_, 0);

  std::vector<std::string> requests = gateway.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], Bytes({0, 0}));
  EXPECT_EQ(requests[1], Bytes({0, 1, 0, 0, 0x1A, 0xE1, 0x1B, 0x58, 0, 0, 0x0E, 0x10}));
  EXPECT_EQ(requests[2], Bytes({0, 2, 0, 0, 0xBE, 0xEF, 0xCA, 0xFE, 0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(requests[3], Bytes({0, 2, 0, 0, 0x1A, 0xE1, 0, 0, 0, 0, 0, 0}));
}

TEST_F(NatPmpTest, UnusableMappingsAreRefusedWithoutSending) {
  FakeGateway gateway(Answering());
  Use(gateway);
  struct Case {
    int protocol, port, suggested, lifetime;
  } cases[] = {
      {0, 6881, 0, 3600},      // opcode 0 is no mapping
      {3, 6881, 0, 3600},      // no such protocol
      {NATPMP_UDP, 0, 0, 3600},
      {NATPMP_UDP, 65536, 0, 3600},
      {NATPMP_UDP, 6881, 65536, 3600},
      {NATPMP_UDP, 6881, -1, 3600},
      {NATPMP_UDP, 6881, 0, -1},
      {NATPMP_TCP, 6881, 6881, 0},  // a removal suggests no port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.protocol << " " << c.port << " " << c.suggested << " " << c.lifetime);
    EXPECT_EQ(Map(c.protocol, c.port, c.suggested, c.lifetime), 0);
  }
  IpAddress external{};
  ASSERT_EQ(NatPmp_GetExternalAddress(natpmp, &external), 1);  // the first datagram it sent
  EXPECT_EQ(gateway.Requests(), std::vector<std::string>{Bytes({0, 0})});
}

TEST_F(NatPmpTest, DatagramsThatAreNotTheAnswerAreIgnored) {
  std::string good = MapAnswer(NATPMP_TCP, 0, 6881, 1111, 60);  // right but for who sends it
  struct Case {
    const char* name;
    FakeGateway::Reply reply;
  } cases[] = {
      {"from another port", {good, FakeGateway::kOtherPort}},
      {"from another address", {good, FakeGateway::kOtherAddress}},
      {"answer to UDP", {MapAnswer(NATPMP_UDP, 0, 6881, 1111, 60)}},
      {"answer to the address request", {AddressAnswer(0, Address_Make(1, 1, 1, 1))}},
      {"the request echoed", {Bytes({0, 2, 0, 0, 0x1A, 0xE1, 0, 0, 0, 0, 0, 60})}},
      {"opcode 130 without the answer bit", {Bytes({0, 2}) + good.substr(2)}},
      {"version 1", {Bytes({1}) + good.substr(1)}},
      {"one byte short", {good.substr(0, 15)}},
      {"one byte long", {good + Bytes({0})}},
      {"a refusal longer than an answer", {MapAnswer(NATPMP_TCP, 2, 6881, 0, 0) + Bytes({0})}},
      {"header cut", {good.substr(0, 7)}},
      {"empty", {""}},
      {"another internal port", {MapAnswer(NATPMP_TCP, 0, 6882, 1111, 60)}},
      {"a refusal for another internal port", {MapAnswer(NATPMP_TCP, 2, 6882, 0, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeGateway gateway(Answering({c.reply}));
    Use(gateway);
    EXPECT_EQ(Map(NATPMP_TCP, 6881, 6881, 3600), 1);
    EXPECT_EQ(externalPort, 7001);
    EXPECT_EQ(lifetime_, 1800);
    EXPECT_EQ(NatPmp_GetResultCode(natpmp), 0);
    EXPECT_TRUE(log.Has("ignored")) << log.Text();
  }
}

TEST_F(NatPmpTest, NonZeroResultCodesFailTheRequest) {
  for (int code = 1; code <= 5; code++) {
    SCOPED_TRACE(code);
    // A refusal of the address request is the header alone, as the RFC's unsupported version
    // answer; one of a mapping has every field.
    FakeGateway gateway([code](const std::string& request) {
      std::string answer = request.size() == 2 ? AddressAnswer(code, ADDRESS_NONE).substr(0, 8)
                                               : MapAnswer(request[1], code, 6881, 0, 0);
      return std::vector<FakeGateway::Reply>{{answer}};
    });
    Use(gateway);
    IpAddress external = Address_Make(9, 9, 9, 9);
    EXPECT_EQ(NatPmp_GetExternalAddress(natpmp, &external), 0);
    EXPECT_TRUE(Address_Equal(external, Address_Make(9, 9, 9, 9)));
    EXPECT_EQ(NatPmp_GetResultCode(natpmp), code);
    EXPECT_EQ(Map(NATPMP_UDP, 6881, 6881, 3600), 0);
    EXPECT_EQ(NatPmp_GetResultCode(natpmp), code);
    EXPECT_EQ(gateway.Requests().size(), 2u);  // an answer, even a refusal, ends the request
  }
}

TEST_F(NatPmpTest, SendsTheSameRequestAgainThenGivesUp) {
  FakeGateway gateway(Silent());
  Use(gateway);
  NatPmp_SetRetries(natpmp, 3, 10);
  EXPECT_EQ(Map(NATPMP_UDP, 6881, 6881, 3600), 0);
  EXPECT_EQ(NatPmp_GetResultCode(natpmp), -1);
  ASSERT_TRUE(engine_test::WaitFor([&] { return gateway.Requests().size() >= 3; }));
  std::vector<std::string> requests = gateway.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1], requests[0]);
  EXPECT_EQ(requests[2], requests[0]);
}

TEST_F(NatPmpTest, AnAnswerToALaterTryCompletesTheRequest) {
  std::atomic<int> seen{0};
  FakeGateway::Script answering = Answering();
  FakeGateway gateway([&](const std::string& request) {
    return ++seen < 3 ? std::vector<FakeGateway::Reply>{} : answering(request);
  });
  Use(gateway);
  NatPmp_SetRetries(natpmp, 5, 10);
  ASSERT_EQ(Map(NATPMP_UDP, 6881, 6881, 3600), 1);
  EXPECT_EQ(externalPort, 7001);
  EXPECT_EQ(gateway.Requests().size(), 3u);
}

TEST_F(NatPmpTest, CancelEndsARequestInProgressAndRefusesNewOnesWhileOn) {
  std::atomic<bool> answer{false};
  FakeGateway::Script answering = Answering();
  FakeGateway gateway([&](const std::string& request) {
    return answer ? answering(request) : std::vector<FakeGateway::Reply>{};
  });
  Use(gateway);
  NatPmp_SetRetries(natpmp, 1, 60000);
  auto running = std::async(std::launch::async, [&] { return Map(NATPMP_TCP, 6881, 6881, 3600); });
  ASSERT_TRUE(engine_test::WaitFor([&] { return gateway.Requests().size() == 1; }));
  NatPmp_Cancel(natpmp, 1);
  // Far less than the minute the request would otherwise wait.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(running.get(), 0);

  answer = true;
  IpAddress external{};
  EXPECT_EQ(NatPmp_GetExternalAddress(natpmp, &external), 0);
  EXPECT_EQ(Map(NATPMP_TCP, 6881, 6881, 3600), 0);
  NatPmp_Cancel(natpmp, 0);
  EXPECT_EQ(NatPmp_GetExternalAddress(natpmp, &external), 1);
  EXPECT_EQ(gateway.Requests().size(), 2u);  // nothing was sent while cancelled
}

}  // namespace
