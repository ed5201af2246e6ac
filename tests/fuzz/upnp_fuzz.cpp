// libFuzzer target: what a gateway sends to the UPnP control point. The input holds up to four
// texts separated by NUL bytes: a search answer, a device description, a service description
// (SCPD) and a SOAP answer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corelib/memory.h"
#include "corelib/text.h"
#include "corelib/upnp.h"
#include "corelib/url.h"

namespace {

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "upnp_fuzz: %s\n", what);
  std::abort();
}

const IpAddress kDevice = {{192, 168, 1, 1}};
const char kKnownAnswer[] = "HTTP/1.1 200 OK\r\nLocation: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n";

std::vector<std::string> Split(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0 && parts.size() < 4) parts.emplace_back();
    else if (data[i] != 0) parts.back() += char(data[i]);
  }
  parts.resize(4);
  return parts;
}

// Every URL the tree keeps must lead back to the device, on any port, in
// any spelling the address parser reads as the same address (schemes are case-blind).
bool OnDevice(const char* url) {
  char scheme[URL_SCHEME_SIZE], host[HOST_NAME_SIZE];
  int port = 0;
  IpAddress named{};
  return Url_Split(url, scheme, sizeof scheme, host, sizeof host, &port, nullptr, 0, nullptr, 0, nullptr, 0,
                   nullptr, 0) &&
         Text_CompareNoCase(scheme, "http") == 0 && Address_Parse(host, &named) && Address_Equal(named, kDevice) &&
         port > 0;
}

void CheckService(UpnpService* service) {
  char url[UPNP_TEXT_SIZE];
  if (Upnp_GetControlUrl(service, url, sizeof url)) Require(OnDevice(url), "control URL off the device");
}

void ReadResults(Upnp* upnp, UpnpService* service) {
  static const char* const kActions[] = {"GetExternalIPAddress", "GetGenericPortMappingEntry", "AddPortMapping"};
  static const char* const kArguments[] = {"NewExternalIPAddress", "NewRemoteHost",   "NewExternalPort",
                                           "NewProtocol",          "NewInternalPort", "NewPortMappingDescription"};
  for (const char* name : kActions) {
    UpnpAction* action = nullptr;
    if (!Upnp_FindAction(service, name, &action)) continue;
    for (const char* argumentName : kArguments) {
      UpnpArgument* argument = nullptr;
      Upnp_FindArgument(action, argumentName, &argument);
      char value[16];
      if (Upnp_GetResult(upnp, action, argumentName, value, sizeof value))
        Require(std::string(value).size() < sizeof value, "result longer than its room");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_SetTracking(1);
  Memory_Init(MEMORY_MAXIMUM);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t bytesBefore = Memory_GetBytesInUse();
  std::vector<std::string> parts = Split(data, size);
  {
    Upnp* upnp = nullptr;
    Upnp_Create(&upnp);
    Upnp_ReadSearchAnswer(upnp, kDevice, parts[0].c_str(), int(parts[0].size()));
    Upnp_ReadSearchAnswer(upnp, kDevice, kKnownAnswer, int(sizeof kKnownAnswer - 1));
    UpnpBase* base = nullptr;
    Require(Upnp_FirstBase(upnp, &base) == 1, "known answer not taken");
    for (; base; Upnp_NextBase(base, &base)) {
      char location[UPNP_TEXT_SIZE];
      Upnp_GetLocation(base, location, sizeof location);
      Require(OnDevice(location), "base off the responder");
      Upnp_ImportDescription(upnp, base, parts[1].c_str());
      UpnpDevice* device = nullptr;
      int devices = 0;
      for (Upnp_FirstDevice(base, &device); device; Upnp_NextDevice(device, &device)) {
        Require(++devices <= UPNP_MAX_DEVICES, "too many devices");
        UpnpService* service = nullptr;
        int services = 0;
        for (Upnp_FirstService(device, &service); service; Upnp_NextService(service, &service)) {
          Require(++services <= UPNP_MAX_SERVICES, "too many services");
          CheckService(service);
          Upnp_ImportScpd(upnp, service, parts[2].c_str());
          Upnp_ReadAnswer(upnp, parts[3].c_str());
          ReadResults(upnp, service);
          int code = 0;
          char text[32];
          Upnp_GetFault(upnp, &code, text, sizeof text);
        }
      }
      Upnp_Print(upnp, base);
    }
    Upnp_Destroy(&upnp);
  }
  Require(Memory_GetBytesInUse() == bytesBefore, "memory leaked");
  return 0;
}
