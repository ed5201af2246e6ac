// Port mapping: a worker thread keeps the engine's listening port forwarded on the internet
// gateway, for TCP and for UDP, through UPnP or, when no UPnP gateway answers, NAT-PMP. Each
// mapping has a finite lease that every check renews, so a crash leaves no port open for good;
// the worker removes its mappings when it stops. Mappings of other machines are never touched:
// when the wanted external port is taken, another one is used and named in the log.
#pragma once

#include "corelib/socket.h"

struct Manager;
struct NatPmp;
struct Traverse;
struct Upnp;

constexpr char TRAVERSE_DESCRIPTION[] = "VTN-Dynamic";
constexpr char TRAVERSE_GATEWAY_TYPE[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr int TRAVERSE_SEARCH_WAIT = 5;  // the MX of a search, seconds
constexpr int TRAVERSE_LEASE = 3600;     // seconds asked for each mapping
constexpr double TRAVERSE_CHECK_INTERVAL = 600;
constexpr double TRAVERSE_RESCAN_INTERVAL = 3600;
constexpr int TRAVERSE_PORT_TRIES = 8;        // external ports tried when the wanted one is taken
constexpr int TRAVERSE_STOP_WAIT_MS = 15000;  // the removal's time at a stop before it is cancelled

constexpr int TRAVERSE_NONE = 0;
constexpr int TRAVERSE_UPNP = 1;
constexpr int TRAVERSE_NATPMP = 2;

struct TraverseStatus {
  int method;          // how the gateway was reached; TRAVERSE_NONE while none answered
  int internalPort;    // the port mapped, 0 before the first check
  int externalTcp;     // the external ports of the mappings, 0 when there is none
  int externalUdp;
  IpAddress external;  // the gateway's external address; first byte 0 while unknown
};

int Traverse_Create(Traverse** traverse);
// Stops the worker first.
int Traverse_Destroy(Traverse** traverse);
// Once, before the worker starts: the manager whose listening port is mapped.
int Traverse_SetParent(Traverse* traverse, Manager* manager);
// Starts or stops the worker; the same value twice does nothing. A stop cancels the request in
// progress, gives the removal of the mappings up to TRAVERSE_STOP_WAIT_MS (settable), then
// cancels that too and joins the worker.
int Traverse_SetRunning(Traverse* traverse, int on);
int Traverse_IsRunning(Traverse* traverse);
// Any thread.
int Traverse_GetStatus(Traverse* traverse, TraverseStatus* status);
// Method names for the log and the values shown: "None", "UPnP", "NAT-PMP".
const char* Traverse_MethodName(int method);

// Before the worker starts. The port to map (0, the default: the parent's listening port), the
// check and rescan intervals in seconds, the removal's time at a stop, and the UPnP and NAT-PMP
// clients the worker uses (their search and gateway addresses can be aimed).
int Traverse_SetPort(Traverse* traverse, int port);
int Traverse_SetIntervals(Traverse* traverse, double check, double rescan);
int Traverse_SetStopWait(Traverse* traverse, int ms);
Upnp* Traverse_GetUpnp(Traverse* traverse);
NatPmp* Traverse_GetNatPmp(Traverse* traverse);
