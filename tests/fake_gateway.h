// The UPnP side of an internet gateway for tests: its description and SCPD, SOAP answers and
// faults, an HTTP server for them, an SSDP responder on a loopback address, and a gateway that
// keeps a mapping table; and the aim of the port-mapping worker at them.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BASE/natpmp.h"
#include "BASE/traverse.h"
#include "corelib/socket.h"
#include "corelib/upnp.h"
#include "tests/loopback.h"

namespace fake_gateway {

// The device type that SearchAnswer puts in ST and USN by default; a search answer with another
// target can be built by passing that target instead.
inline const char kGatewayType[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
inline const char kIpConnection[] = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The default SCPD and control paths are the ones FakeHttp::Serve matches; a description that
// names other paths sends the client to URLs the server answers with 404.
inline std::string Description(const std::string& scpdUrl = "/x/scpd.xml", const std::string& controlUrl = "/ctl/IPConn") {
  return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
         "<specVersion><major>1</major><minor>0</minor></specVersion>"
         "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
         "<friendlyName>Test &amp; Gateway</friendlyName><manufacturer>Plaveth tests</manufacturer>"
         "<modelName>Fake</modelName><modelNumber>7</modelNumber>"
         "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
         "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
         "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
         "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
         "<controlURL>" +
         controlUrl + "</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>" + scpdUrl +
         "</SCPDURL></service></serviceList></device></deviceList></device></deviceList></device></root>";
}

// One SCPD argument element, e.g. Argument("NewProtocol", "in", "PortMappingProtocol") gives
// <argument><name>NewProtocol</name><direction>in</direction><relatedStateVariable>PortMappingProtocol</relatedStateVariable></argument>.
inline std::string Argument(const char* name, const char* direction, const char* variable) {
  return std::string("<argument><name>") + name + "</name><direction>" + direction +
         "</direction><relatedStateVariable>" + variable + "</relatedStateVariable></argument>";
}

// AddPortMapping lists its arguments in an order of its own, unlike any caller's.
inline std::string Scpd() {
  return "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><actionList>"
         "<action><name>AddPortMapping</name><argumentList>" +
         Argument("NewRemoteHost", "in", "RemoteHost") + Argument("NewExternalPort", "in", "ExternalPort") +
         Argument("NewProtocol", "in", "PortMappingProtocol") + Argument("NewInternalPort", "in", "InternalPort") +
         Argument("NewInternalClient", "in", "InternalClient") + Argument("NewEnabled", "in", "PortMappingEnabled") +
         Argument("NewPortMappingDescription", "in", "PortMappingDescription") +
         Argument("NewLeaseDuration", "in", "PortMappingLeaseDuration") +
         "</argumentList></action>"
         "<action><name>DeletePortMapping</name><argumentList>" +
         Argument("NewRemoteHost", "in", "RemoteHost") + Argument("NewExternalPort", "in", "ExternalPort") +
         Argument("NewProtocol", "in", "PortMappingProtocol") +
         "</argumentList></action>"
         "<action><name>GetExternalIPAddress</name><argumentList>" +
         Argument("NewExternalIPAddress", "out", "ExternalIPAddress") +
         "</argumentList></action>"
         "<action><name>GetGenericPortMappingEntry</name><argumentList>" +
         Argument("NewPortMappingIndex", "in", "PortMappingNumberOfEntries") +
         Argument("NewRemoteHost", "out", "RemoteHost") + Argument("NewExternalPort", "out", "ExternalPort") +
         Argument("NewProtocol", "out", "PortMappingProtocol") + Argument("NewInternalPort", "out", "InternalPort") +
         Argument("NewInternalClient", "out", "InternalClient") + Argument("NewEnabled", "out", "PortMappingEnabled") +
         Argument("NewPortMappingDescription", "out", "PortMappingDescription") +
         Argument("NewLeaseDuration", "out", "PortMappingLeaseDuration") +
         "</argumentList></action></actionList><serviceStateTable>"
         "<stateVariable sendEvents=\"no\"><name>ExternalPort</name><dataType>ui2</dataType></stateVariable>"
         "<stateVariable sendEvents=\"yes\"><name>ExternalIPAddress</name><dataType>string</dataType></stateVariable>"
         "</serviceStateTable></scpd>";
}

inline std::string Envelope(const std::string& body) {
  // Wraps a body in a SOAP envelope with the SOAP encoding style; Response and Fault both go
  // through it.
  return "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         body + "</s:Body></s:Envelope>";
}

inline std::string Response(const std::string& action, const std::string& arguments) {
  // The success body is an element named after the action plus "Response" in the WANIPConnection
  // namespace, e.g. "AddPortMapping" gives <u:AddPortMappingResponse xmlns:u="...">.
  return Envelope("<u:" + action + "Response xmlns:u=\"" + kIpConnection + "\">" + arguments + "</u:" + action +
                  "Response>");
}

// A SOAP Client fault whose detail carries the UPnP error code and description; Handle always
// sends it with HTTP status 500.
inline std::string Fault(int code, const std::string& text) {
  return Envelope(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
      std::to_string(code) + "</errorCode><errorDescription>" + text +
      "</errorDescription></UPnPError></detail></s:Fault>");
}

// Any status other than 200 gets the reason text "Internal Server Error", including the 404 that
// Serve sends. Content-Length comes from the body's size, and Connection: close marks each reply
// as the last on its connection.
inline std::string Http(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
         "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// An SSDP search reply; the USN is a fixed uuid joined to the target with "::", and the cache
// header defaults to a two-minute max-age.
inline std::string SearchAnswer(const std::string& location, const std::string& target = kGatewayType,
                         const std::string& cache = "max-age=120") {
  return "HTTP/1.1 200 OK\r\nCache-Control: " + cache + "\r\nEXT:\r\nLocation: " + location +
         "\r\nServer: Test/1.0 UPnP/1.0\r\nST: " + target + "\r\nUSN: uuid:1234::" + target + "\r\n\r\n";
}

// The HTTP side of a gateway: the description, the SCPD and a control URL whose answers the test
// chooses per action (by the SOAPAction header).
struct FakeHttp {
  // A test may replace this text to serve a different description at /desc.xml.
  std::string description = Description();
  // Left empty, POSTs to the control URL fall through to the 404 branch.
  std::function<std::string(const std::string& action, const std::string& request)> control;
  // Declared last so that the fields the handler reads are constructed before the server is.
  LoopbackServer server{[this](LoopbackConnection& c) { Serve(c); }};

  void Serve(LoopbackConnection& c) {
    std::string request = c.ReadRequest();
    if (request.empty()) return;
    // rfind at position 0 is a prefix test; the trailing space after the path keeps longer paths
    // such as "/desc.xml2" from matching.
    if (request.rfind("GET /desc.xml ", 0) == 0) {
      c.Send(Http(200, description));
    } else if (request.rfind("GET /x/scpd.xml ", 0) == 0) {
      c.Send(Http(200, Scpd()));
    } else if (request.rfind("POST /ctl/IPConn ", 0) == 0 && control) {
      // The action is the text between the first '#' and the next quote, e.g. SOAPAction:
      // "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping" gives "AddPortMapping".
      size_t at = request.find("#");
      size_t end = request.find("\"", at);
      c.Send(control(request.substr(at + 1, end - at - 1), request));
    } else {
      c.Send(Http(404, ""));
    }
  }
  // The description's URL, which the gateway's search answer carries as its Location.
  std::string Location() const { return server.Url("/desc.xml"); }
};

// The SSDP side of a gateway: a UDP server on a loopback address that answers each search with
// the answers set.
class FakeResponder {
 public:
  explicit FakeResponder(const char* address)
      : server_([this](const std::string&) { return Answers(); }, Parsed(address)) {}
  // Replaces the whole list; the mutex shares it with Answers, which the server's callback calls.
  void SetAnswers(const std::vector<std::string>& answers) {
    std::lock_guard<std::mutex> hold(lock_);
    answers_ = answers;
  }
  int Port() const { return server_.Port(); }
  // The search requests the server has received so far, for tests that check what was sent.
  std::vector<std::string> Searches() { return server_.Requests(); }

 private:
  // Static so that it can produce the bind address inside the constructor's initializer list.
  static IpAddress Parsed(const char* address) {
    IpAddress ip{};
    Address_Parse(address, &ip);
    return ip;
  }
  // Builds the replies under the lock, so a concurrent SetAnswers cannot change the list while it
  // is copied.
  std::vector<LoopbackUdpServer::Reply> Answers() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<LoopbackUdpServer::Reply> replies;
    for (const std::string& answer : answers_) replies.push_back({answer});
    return replies;
  }

  // The mutex and list are declared before server_, so they exist before its callback can run.
  std::mutex lock_;
  std::vector<std::string> answers_;
  LoopbackUdpServer server_;
};

// One row of the gateway's mapping table; Handle keys rows by protocol and external port.
struct Entry {
  std::string protocol;
  int external;
  std::string client;
  int internal;
  std::string description;
  int lease;
};

// The text between the first <name> and its closing tag, e.g.
// "<NewExternalPort>6881</NewExternalPort>" gives "6881"; empty when the opening tag is absent.
inline std::string Arg(const std::string& request, const std::string& name) {
  size_t at = request.find("<" + name + ">");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return request.substr(at, request.find("</" + name + ">", at) - at);
}

// A gateway that keeps a mapping table as a router does: a mapping of an external port to
// another client is a conflict (718), a delete of a missing one fails (714).
struct UpnpGateway {
  std::mutex lock;
  std::vector<Entry> entries;
  std::vector<std::string> calls;  // "Action protocol external" of each add and delete
  int hiddenConflict = 0;          // a TCP port refused with 718 though not listed
  // When set, any add with a nonzero lease is refused with 725.
  bool onlyPermanent = false;
  std::atomic<bool> hang{false};  // answers wait (up to 8 s) while set
  FakeHttp http;
  FakeResponder responder{"127.0.0.1"};

  // Routes control POSTs to Handle and makes every search answer point at this gateway's
  // description.
  UpnpGateway() {
    http.control = [this](const std::string& action, const std::string& request) { return Handle(action, request); };
    responder.SetAnswers({SearchAnswer(http.Location())});
  }
  std::string Handle(const std::string& action, const std::string& request) {
    // Waits in 20 ms steps before taking the lock, so a hanging answer leaves Entries and Count
    // free to run.
    for (int waited = 0; hang && waited < 8000; waited += 20) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> hold(lock);
    // Done for every action; requests without these arguments yield an empty protocol and port 0,
    // since atoi of "" is 0.
    std::string protocol = Arg(request, "NewProtocol");
    int external = std::atoi(Arg(request, "NewExternalPort").c_str());
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const Entry& e) { return e.protocol == protocol && e.external == external; });
    if (action == "GetGenericPortMappingEntry") {
      size_t index = size_t(std::atoi(Arg(request, "NewPortMappingIndex").c_str()));
      // A negative index such as "-1" becomes a huge size_t and also gets 713, as does any index
      // at or past the table's end.
      if (index >= entries.size()) return Http(500, Fault(713, "SpecifiedArrayIndexInvalid"));
      const Entry& e = entries[index];
      return Http(200, Response(action, "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(e.external) +
                                            "</NewExternalPort><NewProtocol>" + e.protocol +
                                            "</NewProtocol><NewInternalPort>" + std::to_string(e.internal) +
                                            "</NewInternalPort><NewInternalClient>" + e.client +
                                            "</NewInternalClient><NewEnabled>1</NewEnabled>"
                                            "<NewPortMappingDescription>" +
                                            e.description + "</NewPortMappingDescription><NewLeaseDuration>" +
                                            std::to_string(e.lease) + "</NewLeaseDuration>"));
    }
    // The two query actions return before being recorded in calls.
    if (action == "GetExternalIPAddress")
      return Http(200, Response(action, "<NewExternalIPAddress>203.0.113.9</NewExternalIPAddress>"));
    // Recorded before the outcome is known, so failed adds and deletes are counted too, e.g.
    // "AddPortMapping TCP 6881"; every action other than DeletePortMapping continues into the add
    // path below.
    calls.push_back(action + " " + protocol + " " + std::to_string(external));
    if (action == "DeletePortMapping") {
      if (found == entries.end()) return Http(500, Fault(714, "NoSuchEntryInArray"));
      entries.erase(found);
      return Http(200, Response(action, ""));
    }
    std::string client = Arg(request, "NewInternalClient");
    int lease = std::atoi(Arg(request, "NewLeaseDuration").c_str());
    // The conflict test comes before the lease test, so a conflicting request that is also not
    // permanent gets 718 rather than 725; a re-add by the same client passes and replaces the row.
    if ((protocol == "TCP" && external == hiddenConflict) || (found != entries.end() && found->client != client))
      return Http(500, Fault(718, "ConflictInMappingEntry"));
    if (onlyPermanent && lease != 0) return Http(500, Fault(725, "OnlyPermanentLeasesSupported"));
    Entry made{protocol, external, client, std::atoi(Arg(request, "NewInternalPort").c_str()),
               Arg(request, "NewPortMappingDescription"), lease};
    // Replacing in place keeps every row's index, which GetGenericPortMappingEntry walks.
    if (found != entries.end())
      *found = made;
    else
      entries.push_back(made);
    return Http(200, Response(action, ""));
  }
  // A copy taken under the lock, so a test can inspect it while requests keep arriving.
  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> hold(lock);
    return entries;
  }
  // Counts exact matches of the recorded form, e.g. Count("DeletePortMapping UDP 6881").
  int Count(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock);
    return int(std::count(calls.begin(), calls.end(), call));
  }
};

// A closed loopback UDP port: NAT-PMP requests to it go unanswered.
inline int SilentPort() {
  Socket* socket = nullptr;
  Socket_Create(&socket);
  Socket_Open(socket, SOCKET_KIND_UDP);
  Socket_Bind(socket, ADDRESS_LOOPBACK, 0);
  IpAddress bound{};
  int port = 0;
  Socket_GetLocalAddress(socket, &bound, &port);
  // Closing the socket releases the port before its number is returned, so nothing is listening on
  // it afterwards.
  Socket_Destroy(&socket);
  return port;
}

// The worker's search goes to the SSDP responder's port and its NAT-PMP requests to natPmpPort,
// both on 127.0.0.1, with short waits.
inline void AimTraverse(Traverse* t, int ssdpPort, int natPmpPort) {
  Upnp* upnp = Traverse_GetUpnp(t);
  IpAddress local = ADDRESS_LOOPBACK;
  // Loopback is the only local address the UPnP client is given.
  Upnp_SetLocalAddresses(upnp, &local, 1);
  Upnp_SetSearchAddress(upnp, ADDRESS_LOOPBACK, ssdpPort);
  Upnp_SetWait(upnp, 0);
  // Points NAT-PMP at the given loopback port, e.g. one from SilentPort so its requests go
  // unanswered.
  NatPmp_SetGateway(Traverse_GetNatPmp(t), ADDRESS_LOOPBACK, natPmpPort);
  NatPmp_SetRetries(Traverse_GetNatPmp(t), 2, 50);
}

}  // namespace fake_gateway
