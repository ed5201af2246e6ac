#include "corelib/upnp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corelib/memory.h"
#include "tests/fake_gateway.h"

namespace {

using namespace fake_gateway;

struct UpnpFixture : testing::Test {
  Upnp* upnp = nullptr;
  int64_t blocksBefore = 0;
  void SetUp() override {
    Socket_Init();
    blocksBefore = Memory_GetBlocksInUse();
    Upnp_Create(&upnp);
    Upnp_SetWait(upnp, 0);
    IpAddress local = ADDRESS_LOOPBACK;
    Upnp_SetLocalAddresses(upnp, &local, 1);
  }
  void TearDown() override {
    Upnp_Destroy(&upnp);
    EXPECT_EQ(Memory_GetBlocksInUse(), blocksBefore);
    Socket_Term();
  }
  void Aim(FakeResponder& responder, const char* address) {
    IpAddress ip{};
    Address_Parse(address, &ip);
    Upnp_SetSearchAddress(upnp, ip, responder.Port());
  }
  int CountBases() {
    int count = 0;
    UpnpBase* base = nullptr;
    for (Upnp_FirstBase(upnp, &base); base; Upnp_NextBase(base, &base)) count++;
    return count;
  }
};

// ------------------------------------------------------------------------------------------------
// Discovery

TEST_F(UpnpFixture, DiscoveryFindsTheConnectionServiceAndItsControlUrl) {
  FakeHttp http;
  FakeResponder responder("127.0.0.1");
  // A router answering twice (once per interface, say) still makes one base.
  responder.SetAnswers({SearchAnswer(http.Location()), SearchAnswer(http.Location())});
  Aim(responder, "127.0.0.1");
  LogCapture log;

  ASSERT_EQ(Upnp_Discover(upnp, kGatewayType), 1);

  ASSERT_EQ(responder.Searches().size(), 1u);
  const std::string search = responder.Searches()[0];
  EXPECT_EQ(search.rfind("M-SEARCH * HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(search.find(std::string("\r\nST: ") + kGatewayType + "\r\n"), std::string::npos);
  EXPECT_NE(search.find("\r\nMX: 0\r\n"), std::string::npos);
  EXPECT_NE(search.find("\r\nMAN: \"ssdp:discover\"\r\n"), std::string::npos);
  EXPECT_EQ(search.substr(search.size() - 4), "\r\n\r\n");

  EXPECT_EQ(CountBases(), 1);
  UpnpBase* base = nullptr;
  UpnpDevice* device = nullptr;
  UpnpService* service = nullptr;
  ASSERT_EQ(Upnp_FindService(upnp, kIpConnection, &base, &device, &service), 1);
  EXPECT_EQ(Upnp_IsLoaded(base), 1);
  char text[UPNP_TEXT_SIZE];
  Upnp_GetDeviceType(device, text, sizeof text);
  EXPECT_STREQ(text, "urn:schemas-upnp-org:device:WANConnectionDevice:1");
  ASSERT_EQ(Upnp_GetControlUrl(service, text, sizeof text), 1);
  EXPECT_EQ(std::string(text), http.server.Url("/ctl/IPConn"));
  IpAddress local{};
  Upnp_GetLocalAddress(base, &local);
  EXPECT_EQ(Address_Equal(local, ADDRESS_LOOPBACK), 1);

  // The relative SCPD URL was fetched from the device and gave the actions and arguments.
  UpnpAction* action = nullptr;
  UpnpArgument* argument = nullptr;
  ASSERT_EQ(Upnp_FindAction(service, "GetGenericPortMappingEntry", &action), 1);
  EXPECT_EQ(Upnp_FindArgument(action, "NewPortMappingIndex", &argument), 1);
  EXPECT_EQ(Upnp_FindAction(service, "SetConnectionType", &action), 0);
  EXPECT_TRUE(log.Has("Name           [Test & Gateway]"));
  EXPECT_TRUE(log.Has("Model Number   [7]"));
}

TEST_F(UpnpFixture, SearchAnswersAreTakenOnlyFromTheDeviceTheyName) {
  const IpAddress sender = Address_Make(192, 168, 1, 1);
  struct Case {
    const char* name;
    std::string answer;
    int taken;
  } cases[] = {
      {"plain", SearchAnswer("http://192.168.1.1:5000/rootDesc.xml"), 1},
      {"no max-age", SearchAnswer("http://192.168.1.1:5000/a.xml", kGatewayType, "no-cache"), 1},
      {"another host", SearchAnswer("http://192.168.1.7:5000/rootDesc.xml"), 0},
      {"a name for a host", SearchAnswer("http://router.lan:5000/rootDesc.xml"), 0},
      {"not http", SearchAnswer("https://192.168.1.1:5000/rootDesc.xml"), 0},
      {"relative", SearchAnswer("/rootDesc.xml"), 0},
      {"another target", SearchAnswer("http://192.168.1.1:5000/b.xml", "upnp:rootdevice"), 0},
      {"not found", "HTTP/1.1 404 Not Found\r\nLocation: http://192.168.1.1:5000/c.xml\r\n\r\n", 0},
      {"no location", "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n", 0},
      {"location too long", SearchAnswer("http://192.168.1.1:5000/" + std::string(400, 'a')), 0},
  };
  // The target is set by a search; nothing answers this one.
  FakeResponder silent("127.0.0.1");
  Aim(silent, "127.0.0.1");
  Upnp_Discover(upnp, kGatewayType);
  for (const Case& c : cases) {
    Upnp_Clear(upnp);
    EXPECT_EQ(Upnp_ReadSearchAnswer(upnp, sender, c.answer.c_str(), int(c.answer.size())), c.taken) << c.name;
    EXPECT_EQ(CountBases(), c.taken) << c.name;
  }
}

TEST_F(UpnpFixture, TheNumberOfDevicesIsCapped) {
  FakeResponder silent("127.0.0.1");
  Aim(silent, "127.0.0.1");
  Upnp_Discover(upnp, kGatewayType);
  const IpAddress sender = Address_Make(10, 0, 0, 1);
  for (int i = 0; i < UPNP_MAX_BASES + 5; i++) {
    std::string answer = SearchAnswer("http://10.0.0.1:80/d" + std::to_string(i) + ".xml");
    Upnp_ReadSearchAnswer(upnp, sender, answer.c_str(), int(answer.size()));
  }
  EXPECT_EQ(CountBases(), UPNP_MAX_BASES);
}

TEST_F(UpnpFixture, ALocationOnAnotherHostIsNeverFetched) {
  FakeHttp http;  // on 127.0.0.1
  FakeResponder responder("127.0.0.3");
  responder.SetAnswers({SearchAnswer(http.Location())});
  Aim(responder, "127.0.0.3");
  LogCapture log;

  EXPECT_EQ(Upnp_Discover(upnp, kGatewayType), 0);
  EXPECT_EQ(responder.Searches().size(), 1u);
  EXPECT_EQ(CountBases(), 0);
  EXPECT_EQ(http.server.Connections(), 0);
  EXPECT_TRUE(log.Has("Location not on the responder 127.0.0.3"));
}

TEST_F(UpnpFixture, DescriptionsThatAreTooLargeOrPointElsewhereAreRefused) {
  struct Case {
    const char* name;
    std::string description;
    bool loaded;
    bool controlUrl;
  } cases[] = {
      {"oversized", Description() + "<!--" + std::string(size_t(UPNP_MAX_DOCUMENT), 'x') + "-->", false, false},
      {"control URL on another host", Description("/x/scpd.xml", "http://127.0.0.9:80/ctl"), true, false},
      {"no root", "<html><body>router</body></html>", false, false},
  };
  for (const Case& c : cases) {
    Upnp_Clear(upnp);
    FakeHttp http;
    http.description = c.description;
    FakeResponder responder("127.0.0.1");
    responder.SetAnswers({SearchAnswer(http.Location())});
    Aim(responder, "127.0.0.1");
    EXPECT_EQ(Upnp_Discover(upnp, kGatewayType), c.loaded ? 1 : 0) << c.name;
    UpnpBase* base = nullptr;
    ASSERT_EQ(Upnp_FirstBase(upnp, &base), 1) << c.name;
    EXPECT_EQ(Upnp_IsLoaded(base), c.loaded ? 1 : 0) << c.name;
    UpnpDevice* device = nullptr;
    UpnpService* service = nullptr;
    char text[UPNP_TEXT_SIZE];
    int found = Upnp_FindService(upnp, kIpConnection, &base, &device, &service);
    EXPECT_EQ(found && Upnp_GetControlUrl(service, text, sizeof text), c.controlUrl ? 1 : 0) << c.name;
  }
}

// ------------------------------------------------------------------------------------------------
// Control

// The gateway lives between SetUp and TearDown so that the blocks of its sockets are counted
// apart from the client's.
struct UpnpControlFixture : UpnpFixture {
  std::optional<FakeHttp> gateway;
  std::optional<FakeResponder> responder;
  UpnpBase* base = nullptr;
  UpnpDevice* device = nullptr;
  UpnpService* service = nullptr;

  void SetUp() override {
    UpnpFixture::SetUp();
    gateway.emplace();
    responder.emplace("127.0.0.1");
    responder->SetAnswers({SearchAnswer(gateway->Location())});
    Aim(*responder, "127.0.0.1");
    ASSERT_EQ(Upnp_Discover(upnp, kGatewayType), 1);
    ASSERT_EQ(Upnp_FindService(upnp, kIpConnection, &base, &device, &service), 1);
  }
  void TearDown() override {
    responder.reset();
    gateway.reset();
    UpnpFixture::TearDown();
  }
  UpnpAction* Action(const char* name) {
    UpnpAction* action = nullptr;
    EXPECT_EQ(Upnp_FindAction(service, name, &action), 1) << name;
    return action;
  }
  std::string LastRequest() {
    std::vector<std::string> requests = gateway->server.Requests();
    return requests.empty() ? "" : requests.back();
  }
};

TEST_F(UpnpControlFixture, AddPortMappingSendsItsArgumentsInTheServiceOrder) {
  gateway->control = [](const std::string& action, const std::string&) { return Http(200, Response(action, "")); };
  UpnpAction* add = Action("AddPortMapping");
  // Given in another order, with one the action does not have and a value that needs escaping.
  UpnpValue values[] = {
      {"NewPortMappingDescription", "VTN<&>"}, {"NewInternalClient", "127.0.0.1"}, {"NewLeaseDuration", "3600"},
      {"NewProtocol", "TCP"},                  {"NewExternalPort", "6881"},       {"NewInternalPort", "6881"},
      {"NewEnabled", "1"},                     {"NewRemoteHost", ""},             {"NewUnknown", "x"},
  };
  ASSERT_EQ(Upnp_Invoke(upnp, service, add, values, int(std::size(values))), 1);

  std::string request = LastRequest();
  EXPECT_EQ(request.rfind("POST /ctl/IPConn HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(request.find("\r\nSOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"),
            std::string::npos);
  EXPECT_NE(request.find("\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"), std::string::npos);
  std::string body = request.substr(request.find("\r\n\r\n") + 4);
  EXPECT_NE(body.find("<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"),
            std::string::npos);
  EXPECT_NE(body.find("<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                      "\n<NewRemoteHost></NewRemoteHost>\n<NewExternalPort>6881</NewExternalPort>\n"
                      "<NewProtocol>TCP</NewProtocol>\n<NewInternalPort>6881</NewInternalPort>\n"
                      "<NewInternalClient>127.0.0.1</NewInternalClient>\n<NewEnabled>1</NewEnabled>\n"
                      "<NewPortMappingDescription>VTN&lt;&amp;&gt;</NewPortMappingDescription>\n"
                      "<NewLeaseDuration>3600</NewLeaseDuration>\n</u:AddPortMapping>"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("NewUnknown"), std::string::npos);
  int code = 0;
  EXPECT_EQ(Upnp_GetFault(upnp, &code, nullptr, 0), 0);
}

TEST_F(UpnpControlFixture, ResultsAndFaultsAreRead) {
  gateway->control = [](const std::string& action, const std::string&) {
    if (action == "GetExternalIPAddress")
      return Http(200, Response(action, "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>"));
    return Http(500, Fault(718, "ConflictInMappingEntry"));
  };
  UpnpAction* external = Action("GetExternalIPAddress");
  ASSERT_EQ(Upnp_Invoke(upnp, service, external, nullptr, 0), 1);
  std::string request = LastRequest();
  EXPECT_NE(request.find("SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\""),
            std::string::npos);
  // An output argument is never sent.
  EXPECT_EQ(request.find("<NewExternalIPAddress>"), std::string::npos);
  char value[64];
  ASSERT_EQ(Upnp_GetResult(upnp, external, "NewExternalIPAddress", value, sizeof value), 1);
  EXPECT_STREQ(value, "203.0.113.7");
  EXPECT_EQ(Upnp_GetResult(upnp, external, "NewLeaseDuration", value, sizeof value), 0);

  UpnpAction* remove = Action("DeletePortMapping");
  UpnpValue values[] = {{"NewRemoteHost", ""}, {"NewExternalPort", "6881"}, {"NewProtocol", "UDP"}};
  EXPECT_EQ(Upnp_Invoke(upnp, service, remove, values, 3), 0);
  request = LastRequest();
  EXPECT_NE(request.find("SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#DeletePortMapping\""),
            std::string::npos);
  EXPECT_NE(request.find("<NewRemoteHost></NewRemoteHost>\n<NewExternalPort>6881</NewExternalPort>\n"
                         "<NewProtocol>UDP</NewProtocol>"),
            std::string::npos);
  int code = 0;
  char text[64];
  ASSERT_EQ(Upnp_GetFault(upnp, &code, text, sizeof text), 1);
  EXPECT_EQ(code, 718);
  EXPECT_STREQ(text, "ConflictInMappingEntry");
  // The fault's answer is not taken for a result.
  EXPECT_EQ(Upnp_GetResult(upnp, external, "NewExternalIPAddress", value, sizeof value), 0);
}

TEST_F(UpnpControlFixture, MappingsAreReadUntilTheListEndsOrTheCap) {
  int entries = 3;
  gateway->control = [&entries](const std::string& action, const std::string& request) {
    size_t at = request.find("<NewPortMappingIndex>") + 21;
    int index = std::stoi(request.substr(at));
    if (action != "GetGenericPortMappingEntry" || index >= entries)
      return Http(500, Fault(713, "SpecifiedArrayIndexInvalid"));
    std::string port = std::to_string(6000 + index);
    return Http(200, Response(action, "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + port +
                                          "</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalPort>" + port +
                                          "</NewInternalPort><NewInternalClient>192.168.1.20</NewInternalClient>"
                                          "<NewEnabled>1</NewEnabled><NewPortMappingDescription>peer " +
                                          std::to_string(index) +
                                          "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>"));
  };
  std::vector<UpnpMapping> mappings(8);
  int count = 0;
  ASSERT_EQ(Upnp_ReadMappings(upnp, service, mappings.data(), int(mappings.size()), &count), 1);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(mappings[2].externalPort, "6002");
  EXPECT_STREQ(mappings[2].protocol, "UDP");
  EXPECT_STREQ(mappings[2].internalClient, "192.168.1.20");
  EXPECT_STREQ(mappings[2].description, "peer 2");
  EXPECT_STREQ(mappings[0].leaseDuration, "0");

  // A gateway whose list never ends is read only up to the room given.
  entries = 1000;
  ASSERT_EQ(Upnp_ReadMappings(upnp, service, mappings.data(), int(mappings.size()), &count), 1);
  EXPECT_EQ(count, 8);
  EXPECT_STREQ(mappings[7].description, "peer 7");
}

// A stop must not wait for a gateway that went quiet: a request without answer and the search's
// wait both end at the cancel, and calls fail until it is lifted.
TEST_F(UpnpControlFixture, ACancelEndsTheRequestAndTheSearchInProgress) {
  std::atomic<bool> released{false};
  gateway->control = [&released](const std::string& action, const std::string&) {
    for (int i = 0; i < 300 && !released; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Http(200, Response(action, "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>"));
  };
  UpnpAction* external = Action("GetExternalIPAddress");
  auto cancelled = [this](const std::function<int()>& call) {
    auto started = std::chrono::steady_clock::now();
    int result = -1;
    std::thread caller([&] { result = call(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Upnp_Cancel(upnp, 1);
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    return result;
  };
  EXPECT_EQ(cancelled([&] { return Upnp_Invoke(upnp, service, external, nullptr, 0); }), 0);
  EXPECT_EQ(Upnp_Invoke(upnp, service, external, nullptr, 0), 0);
  Upnp_Cancel(upnp, 0);
  released = true;
  EXPECT_EQ(Upnp_Invoke(upnp, service, external, nullptr, 0), 1);

  Upnp_Clear(upnp);
  Upnp_SetWait(upnp, 60);
  responder->SetAnswers({});
  EXPECT_EQ(cancelled([&] { return Upnp_Discover(upnp, kGatewayType); }), 0);
  EXPECT_EQ(CountBases(), 0);
}

}  // namespace
