// A small UPnP control point: finds devices of one type with SSDP, loads their descriptions and
// the descriptions (SCPD) of their services into a tree of bases, devices, services, actions and
// arguments, and invokes actions with SOAP. One thread at a time, except Upnp_Cancel.
//
// What a device sends is bounded: at most UPNP_MAX_BASES locations per search, documents of at
// most UPNP_MAX_DOCUMENT bytes, and only URLs whose host is the address the device answered
// from (the search answer's sender, then the description's server) are fetched.
#pragma once
#include <cstdint>

#include "corelib/socket.h"

constexpr int UPNP_TEXT_SIZE = 320;
constexpr int UPNP_DEFAULT_WAIT = 3;  // MX, seconds
constexpr int UPNP_MAX_WAIT = 120;
constexpr int UPNP_MAX_BASES = 16;
constexpr int UPNP_MAX_DEVICES = 16;   // per base, nested ones included
constexpr int UPNP_MAX_SERVICES = 16;  // per device
constexpr int UPNP_MAX_INTERFACES = 16;
constexpr int64_t UPNP_MAX_DOCUMENT = 128 * 1024;  // description, SCPD or SOAP answer
constexpr int UPNP_MAX_MAPPINGS = 256;             // entries read by one enumeration
constexpr int UPNP_SSDP_PORT = 1900;
constexpr IpAddress UPNP_SSDP_GROUP = {{239, 255, 255, 250}};

struct Upnp;
struct UpnpBase;
struct UpnpDevice;
struct UpnpService;
struct UpnpAction;
struct UpnpArgument;

// One argument given to an action.
struct UpnpValue {
  const char* name;
  const char* value;
};

// One forwarding entry of a gateway, as GetGenericPortMappingEntry reports it.
struct UpnpMapping {
  char remoteHost[64];
  char externalPort[8];
  char protocol[8];
  char internalClient[64];
  char internalPort[8];
  char enabled[8];
  char description[81];
  char leaseDuration[16];
};

int Upnp_Create(Upnp** upnp);
int Upnp_Destroy(Upnp** upnp);
int Upnp_SetDebug(Upnp* upnp, int on);
int Upnp_SetWait(Upnp* upnp, int seconds);  // the MX of a search, 0 to UPNP_MAX_WAIT
int Upnp_Clear(Upnp* upnp);                 // drops every base
// Any thread: while on, a search or request in progress ends at once (0) and new ones fail at once.
int Upnp_Cancel(Upnp* upnp, int on);
// Where a search is sent (the SSDP group and port by default) and from which local addresses
// (the machine's IPv4 interfaces when count is 0; at most UPNP_MAX_INTERFACES).
int Upnp_SetSearchAddress(Upnp* upnp, IpAddress address, int port);
int Upnp_SetLocalAddresses(Upnp* upnp, const IpAddress* addresses, int count);

// An SSDP search on every local address, then loading of every new base. 1 when at least one
// base is loaded.
int Upnp_Discover(Upnp* upnp, const char* searchTarget);

// The steps of discovery and control on texts already received (the search and the calls use
// them; so can a caller that has the texts). A search answer from sender adds a base when it is
// a 200 answer for the search target whose Location names the sender; a description fills the
// base's devices and services, an SCPD the actions of a service; a SOAP answer becomes the last
// answer (and its fault, if it is one).
int Upnp_ReadSearchAnswer(Upnp* upnp, IpAddress sender, const char* text, int length);
int Upnp_ImportDescription(Upnp* upnp, UpnpBase* base, const char* text);
int Upnp_ImportScpd(Upnp* upnp, UpnpService* service, const char* text);
int Upnp_ReadAnswer(Upnp* upnp, const char* text);

// Walking the tree; each returns 0 with null at the end.
int Upnp_FirstBase(Upnp* upnp, UpnpBase** base);
int Upnp_NextBase(UpnpBase* base, UpnpBase** next);
int Upnp_FirstDevice(UpnpBase* base, UpnpDevice** device);
int Upnp_NextDevice(UpnpDevice* device, UpnpDevice** next);
int Upnp_FirstService(UpnpDevice* device, UpnpService** service);
int Upnp_NextService(UpnpService* service, UpnpService** next);
int Upnp_FindAction(UpnpService* service, const char* name, UpnpAction** action);
int Upnp_FindArgument(UpnpAction* action, const char* name, UpnpArgument** argument);
int Upnp_IsLoaded(UpnpBase* base);  // 1 once its description (and SCPDs) were fetched
int Upnp_GetLocalAddress(UpnpBase* base, IpAddress* address);  // used to reach the device
int Upnp_GetLocation(UpnpBase* base, char* text, int size);
int Upnp_GetDeviceType(UpnpDevice* device, char* text, int size);
int Upnp_GetServiceType(UpnpService* service, char* text, int size);
// The absolute control URL of the service.
int Upnp_GetControlUrl(UpnpService* service, char* text, int size);
// The first service of that type in any device of any base.
int Upnp_FindService(Upnp* upnp, const char* serviceType, UpnpBase** base, UpnpDevice** device,
                     UpnpService** service);

// A SOAP call with the input arguments of the action in the order its SCPD gives; values for
// names the action does not have are not sent. 1 when the answer was 2xx and parsed; a fault
// answer gives 0 and its code through Upnp_GetFault.
int Upnp_Invoke(Upnp* upnp, UpnpService* service, UpnpAction* action, const UpnpValue* values,
                int count);
// The decoded value of an output argument of the last answer.
int Upnp_GetResult(Upnp* upnp, UpnpAction* action, const char* argument, char* value, int size);
// 1 when the last call ended in a UPnP fault: its errorCode (e.g. 718) and errorDescription.
int Upnp_GetFault(Upnp* upnp, int* code, char* description, int size);
// GetGenericPortMappingEntry from index 0 until it fails or UPNP_MAX_MAPPINGS (or maximum)
// entries are read.
int Upnp_ReadMappings(Upnp* upnp, UpnpService* service, UpnpMapping* mappings, int maximum,
                      int* count);
int Upnp_Print(Upnp* upnp, UpnpBase* base);
