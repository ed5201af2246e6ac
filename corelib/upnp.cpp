/*
 * Finds UPnP devices on the local network and calls actions on their services over SOAP.
 * Upnp_Discover sends an SSDP M-SEARCH from each local interface and keeps each answer that passes
 * its checks as a UpnpBase. It then fetches that base's description and each service's SCPD over
 * HTTP, building a tree of bases, devices, services, actions and arguments whose nodes point into
 * the parsed XML. Every request and search wait shares one WebGet, one SocketWatch and one work
 * buffer, so Upnp_Cancel is the only call meant to overlap another. Upnp_Invoke leaves the parsed
 * answer in the shared soap document, where Upnp_GetResult and Upnp_GetFault read it until the
 * next invoke.
 */
#include "corelib/upnp.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "corelib/debug.h"
#include "corelib/httpheader.h"
#include "corelib/memory.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "corelib/url.h"
#include "corelib/webget.h"
#include "corelib/xml.h"

static const char THIS_MODULE[] = "corelib/upnp";
DEBUG_CLASS(Upnp_Class, "corelib/upnp");

// The datagram buffer holds kDatagramSize bytes plus one for the NUL that Drain appends.
// kWorkMinimum is the starting size of the SOAP work buffer, which only ever grows.
static const int kDatagramSize = 4096;
static const int kWorkMinimum = 4096;
// Attempts, retry delay and timeout go straight to WebGet in Upnp_Create and apply to every
// description, SCPD and SOAP request.
static const int kAttempts = 5;
static const int kRetryDelay = 1;
static const int kRequestTimeout = 10;
static const double kLongestPause = 1.0;  // seconds a request waits without looking at its state
static const char kSoapEnvelope[] = "http://schemas.xmlsoap.org/soap/envelope/";
static const char kSoapEncoding[] = "http://schemas.xmlsoap.org/soap/encoding/";

// One argument of an action as read from the SCPD. node and stateVariable point into the service's
// scpd document, so they stay valid only until that document is parsed again. output is 1 only for
// direction "out", and any case is accepted.
struct UpnpArgument {
  XmlNode* node;
  char name[UPNP_TEXT_SIZE];
  int output;
  XmlNode* stateVariable;
};

// Owned through a pointer in its service's actions vector. Arguments keep the order of the SCPD's
// argumentList.
struct UpnpAction {
  XmlNode* node;
  char name[UPNP_TEXT_SIZE];
  std::vector<UpnpArgument> arguments;
};

// Linked into its device's list in description order. controlUrl is already resolved and checked
// against the responder, and stays empty when that fails. scpdUrl is kept as written in the
// description and is resolved only when FetchScpd runs.
struct UpnpService {
  XmlNode* node;
  char serviceType[UPNP_TEXT_SIZE];
  char controlUrl[UPNP_TEXT_SIZE];
  char scpdUrl[UPNP_TEXT_SIZE];
  Xml* scpd;
  std::vector<UpnpAction*> actions;
  UpnpService* next;
};

// A device of the description, whether the root device or one embedded in a deviceList. All of
// them sit in one flat list on the base, in the order ReadDevice meets them.
struct UpnpDevice {
  XmlNode* node;
  char deviceType[UPNP_TEXT_SIZE];
  UpnpService* services;
  UpnpDevice* next;
};

// One answering device found by a search. loaded becomes 1 only once its description has been
// imported. lifetime is the answer's max-age in seconds, or 0. local is the address this host used
// to reach the device.
struct UpnpBase {
  int loaded;
  double discovered;
  int lifetime;
  IpAddress remote;  // the responder; every URL of the base must name it
  IpAddress local;
  char location[UPNP_TEXT_SIZE];
  Xml* description;
  char friendlyName[UPNP_TEXT_SIZE];
  char manufacturer[UPNP_TEXT_SIZE];
  char manufacturerUrl[UPNP_TEXT_SIZE];
  char modelName[UPNP_TEXT_SIZE];
  char modelNumber[UPNP_TEXT_SIZE];
  UpnpDevice* devices;
  UpnpBase* next;
};

// The search settings, the list of bases, and the objects that every request reuses. bases is
// appended to in the order answers arrive. faultCode and faultText describe the last SOAP answer.
// cancelled is atomic so Upnp_Cancel can set it while another call is waiting.
struct Upnp {
  const char* classHandle;
  int debug;
  Xml* soap;
  UrlResolver* resolver;
  WebGet* web;
  char searchTarget[UPNP_TEXT_SIZE];
  UpnpBase* bases;
  int wait;
  IpAddress searchAddress;
  int searchPort;
  IpAddress locals[UPNP_MAX_INTERFACES];
  int localCount;
  std::vector<char> work;
  int faultCode;
  char faultText[UPNP_TEXT_SIZE];
  SocketWatch* watch;  // every wait of a search or a request; Upnp_Cancel wakes it
  std::atomic<int> cancelled;
};

namespace {

// -----------------------------------------------------------------------------------------------
// Tree

void FreeService(UpnpService* service) {
  // Actions are owned raw pointers, so they must be deleted before the vector goes away with the
  // service.
  for (UpnpAction*& action : service->actions) MEMORY_DELETE(action);
  Xml_Destroy(&service->scpd);
  MEMORY_DELETE(service);
}

void FreeDevices(UpnpBase* base) {
  // Frees every device and its services, but leaves the base and its description document in place
  // so a new import can refill them.
  while (UpnpDevice* device = base->devices) {
    base->devices = device->next;
    while (UpnpService* service = device->services) {
      device->services = service->next;
      FreeService(service);
    }
    MEMORY_DELETE(device);
  }
}

void FreeBase(UpnpBase* base) {
  FreeDevices(base);
  Xml_Destroy(&base->description);
  MEMORY_DELETE(base);
}

// Walks the whole list each time; used only to enforce UPNP_MAX_BASES when an answer is kept.
int CountBases(Upnp* upnp) {
  int count = 0;
  for (UpnpBase* base = upnp->bases; base; base = base->next) count++;
  return count;
}

// Walks to the last next pointer and links the item there, so lists keep their order of arrival at
// a cost linear in their length.
template <class T>
void Append(T** list, T* item) {
  while (*list) list = &(*list)->next;
  *list = item;
}

// The decoded value of the child element of that name; 0 when it is missing or does not fit.
int ChildText(XmlNode* parent, const char* name, char* out, int size) {
  // out is cleared first, so a missing child leaves an empty string and a result of 0.
  out[0] = 0;
  XmlNode* child = nullptr;
  const char* raw = nullptr;
  if (!Xml_FindChild(parent, name, 1, &child) || !Xml_GetValue(child, &raw)) return 0;
  return Xml_DecodeValue(raw, out, size);
}

// 1 when the URL is http:// to a dotted host equal to the address.
int UrlNames(const char* url, IpAddress address) {
  char scheme[URL_SCHEME_SIZE], host[HOST_NAME_SIZE];
  int port = 0;
  IpAddress named{};
  // Only the scheme, host and port are asked for. The host must parse as an address and equal the
  // given one, so a host name never matches, even if it would resolve to that address.
  if (!Url_Split(url, scheme, sizeof scheme, host, sizeof host, &port, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                 0))
    return 0;
  return Text_CompareNoCase(scheme, "http") == 0 && port > 0 && Address_Parse(host, &named) &&
         Address_Equal(named, address);
}

// Resolves a reference of the description against the base's location; the result must stay
// on the device.
int ResolveOnDevice(Upnp* upnp, UpnpBase* base, const char* reference, char* out, int size) {
  // The resolver is shared, so its base must be set again for each call. An empty result counts as
  // a failure.
  if (!UrlResolver_SetBase(upnp->resolver, base->location) ||
      !UrlResolver_Resolve(upnp->resolver, reference, out, size) || !out[0]) {
    Debug_Print("Unable to resolve [%s] against [%s]\n", reference, base->location);
    return 0;
  }
  // A resolved URL that points anywhere other than the responder is cleared and refused, so no
  // later request leaves the device that answered the search.
  if (!UrlNames(out, base->remote)) {
    Debug_Print("URL leaves the device -- ignored [%s]\n", out);
    out[0] = 0;
    return 0;
  }
  return 1;
}

// -----------------------------------------------------------------------------------------------
// HTTP

// Waits until the request's socket is ready or its next step is due, or a cancel.
void Pause(Upnp* upnp) {
  // WebGet_Watch adds the request's sockets and may bring the due time closer. The pause never
  // lasts longer than kLongestPause, so a cancel flag set without a wake is still seen within a
  // second.
  double now = Time_Seconds(), due = now + kLongestPause;
  SocketWatch_Clear(upnp->watch);
  WebGet_Watch(upnp->web, upnp->watch, &due);
  int ready = 0;
  // Rounds up by 1 ms so the wait never ends just short of the due time. For example, a step due
  // 0.25 s away gives a 251 ms wait, and a time already past gives 0, which only polls.
  SocketWatch_Wait(upnp->watch, due > now ? int((due - now) * 1000) + 1 : 0, &ready);
}

// A GET or POST of at most UPNP_MAX_DOCUMENT bytes, to its end or a cancel; the body,
// NUL-terminated, stays in the WebGet. *status is the HTTP result. 1 only for a 2xx answer.
int Fetch(Upnp* upnp, const char* url, const char** body, int* status) {
  WebGet* web = upnp->web;
  int success = 0;
  *body = "";
  // A cancel raised before the request starts ends it with WEBGET_USER_ABORT and no traffic.
  if (upnp->cancelled.load()) {
    Debug_Print("Request cancelled [%s]\n", url);
    *status = WEBGET_USER_ABORT;
    return 0;
  }
  // WebGet is non-blocking, so each Process call moves the request one step. The loop checks
  // cancel between steps, then sleeps in Pause until the sockets or the next step need attention.
  if (WebGet_SetUrl(web, url))
    while (WebGet_Process(web, &success)) {
      if (upnp->cancelled.load()) {
        WebGet_CloseConnection(web, 1);
        Debug_Print("Request cancelled [%s]\n", url);
        *status = WEBGET_USER_ABORT;
        return 0;
      }
      Pause(upnp);
    }
  *status = WebGet_GetResult(web);
  const uint8_t* bytes = nullptr;
  int64_t length = 0;
  // The body stays owned by the WebGet and is valid only until the next request starts.
  if (WebGet_GetData(web, &bytes, &length) && bytes) *body = reinterpret_cast<const char*>(bytes);
  if (!success) {
    char text[160];
    WebGet_DescribeResult(web, text, sizeof text);
    Debug_Print("Request failed [%s] (%d) %s\n", url, *status, text);
  }
  return success;
}

// Clears any SOAP headers and post method left behind by an earlier invoke, since the same WebGet
// serves every request.
void PrepareGet(Upnp* upnp) {
  WebGet_SetMethod(upnp->web, WEBGET_METHOD_GET);
  WebGet_ClearHeaders(upnp->web);
}

// -----------------------------------------------------------------------------------------------
// Descriptions

int ReadArgument(UpnpAction* action, XmlNode* stateTable, XmlNode* node) {
  // The argument is value-initialised, so stateVariable starts null and output starts 0.
  UpnpArgument argument{};
  argument.node = node;
  char direction[16], related[UPNP_TEXT_SIZE];
  // An argument with no name, or with one too long for the buffer, is skipped. The action itself
  // is still kept.
  if (!ChildText(node, "name", argument.name, sizeof argument.name) || !argument.name[0]) {
    Debug_Print("Unable to get name for argument in action [%s]\n", action->name);
    return 0;
  }
  ChildText(node, "direction", direction, sizeof direction);
  argument.output = Text_CompareNoCase(direction, "out") == 0;
  XmlNode* variable = nullptr;
  // The related state variable is looked up by name, ignoring case, among the children of
  // serviceStateTable, and the first match is kept. When the table, the reference or a match is
  // missing, stateVariable stays null.
  if (stateTable && ChildText(node, "relatedStateVariable", related, sizeof related) &&
      Xml_FirstChild(stateTable, &variable))
    for (; variable && !argument.stateVariable; Xml_NextSibling(variable, &variable)) {
      char name[UPNP_TEXT_SIZE];
      if (ChildText(variable, "name", name, sizeof name) && Text_CompareNoCase(name, related) == 0)
        argument.stateVariable = variable;
    }
  action->arguments.push_back(argument);
  return 1;
}

// An action is added to the service before its arguments are read, so an action with no
// argumentList is still kept with no arguments.
int ReadAction(UpnpService* service, XmlNode* stateTable, XmlNode* node) {
  char name[UPNP_TEXT_SIZE];
  if (!ChildText(node, "name", name, sizeof name) || !name[0]) {
    Debug_Print("Unable to get child for action\n");
    return 0;
  }
  UpnpAction* action = MEMORY_NEW(UpnpAction);
  action->node = node;
  Text_Copy(action->name, name, sizeof action->name);
  service->actions.push_back(action);
  XmlNode* list = nullptr;
  XmlNode* argument = nullptr;
  if (!Xml_FindChild(node, "argumentList", 1, &list) || !Xml_FirstChild(list, &argument)) return 1;
  // Only children named argument are read. Other elements, such as whitespace or comment nodes,
  // are passed over.
  for (; argument; Xml_NextSibling(argument, &argument)) {
    const char* element = nullptr;
    Xml_GetName(argument, &element);
    if (Text_CompareNoCase(element, "argument") == 0) ReadArgument(action, stateTable, argument);
  }
  return 1;
}

// The SCPD URL is resolved only now and must pass the same check that it stays on the device. A
// failed fetch leaves the service with no actions, and the base can still count as loaded.
void FetchScpd(Upnp* upnp, UpnpBase* base, UpnpService* service) {
  char url[UPNP_TEXT_SIZE];
  if (!ResolveOnDevice(upnp, base, service->scpdUrl, url, sizeof url)) return;
  PrepareGet(upnp);
  const char* body = nullptr;
  int status = 0;
  if (!Fetch(upnp, url, &body, &status)) {
    Debug_Print("Failed to get service info [%s] [%s]\n", service->serviceType, url);
    return;
  }
  if (upnp->debug) Debug_Print("Importing service data from [%s]\n", url);
  Upnp_ImportScpd(upnp, service, body);
}

int ReadService(Upnp* upnp, UpnpBase* base, UpnpDevice* device, XmlNode* node, int* services) {
  // The service count is kept per device. Returning 0 at the cap makes ReadDevice stop reading
  // that device's serviceList.
  if (*services >= UPNP_MAX_SERVICES) {
    Debug_Print("Too many services in [%s] -- rest ignored\n", base->location);
    return 0;
  }
  UpnpService* service = MEMORY_NEW(UpnpService);
  service->node = node;
  ChildText(node, "serviceType", service->serviceType, sizeof service->serviceType);
  char control[UPNP_TEXT_SIZE];
  if (ChildText(node, "controlURL", control, sizeof control))
    ResolveOnDevice(upnp, base, control, service->controlUrl, sizeof service->controlUrl);
  ChildText(node, "SCPDURL", service->scpdUrl, sizeof service->scpdUrl);
  // The scpd document is created here, even if it is never fetched, so FreeService and
  // Upnp_ImportScpd always have one to work with.
  Xml_Create(&service->scpd);
  Append(&device->services, service);
  (*services)++;
  if (upnp->debug) Debug_Print("Service [%s] [%s]\n", service->serviceType, service->controlUrl);
  return 1;
}

// devices is shared across the whole recursion, so UPNP_MAX_DEVICES caps the root device plus all
// the devices nested under it. Services are read before the nested devices, so every device lands
// in the list before any device it contains.
int ReadDevice(Upnp* upnp, UpnpBase* base, XmlNode* node, int* devices) {
  if (*devices >= UPNP_MAX_DEVICES) {
    Debug_Print("Too many devices in [%s] -- rest ignored\n", base->location);
    return 0;
  }
  char type[UPNP_TEXT_SIZE];
  // A device without a deviceType also returns 0, so the caller's loop stops there and any later
  // sibling devices are not read.
  if (!ChildText(node, "deviceType", type, sizeof type)) {
    Debug_Print("Unable to get find device type\n");
    return 0;
  }
  UpnpDevice* device = MEMORY_NEW(UpnpDevice);
  device->node = node;
  Text_Copy(device->deviceType, type, sizeof device->deviceType);
  Append(&base->devices, device);
  (*devices)++;
  if (upnp->debug) Debug_Print("Device [%s]\n", type);
  XmlNode* list = nullptr;
  XmlNode* child = nullptr;
  int services = 0;
  if (Xml_FindChild(node, "serviceList", 1, &list) && Xml_FirstChild(list, &child))
    for (; child; Xml_NextSibling(child, &child)) {
      const char* element = nullptr;
      Xml_GetName(child, &element);
      if (Text_CompareNoCase(element, "service") == 0 && !ReadService(upnp, base, device, child, &services)) break;
    }
  if (Xml_FindChild(node, "deviceList", 1, &list) && Xml_FirstChild(list, &child))
    for (; child; Xml_NextSibling(child, &child)) {
      const char* element = nullptr;
      Xml_GetName(child, &element);
      // Recurses into embedded devices. A 0 from the cap ends this list, and the same 0 comes back
      // up through each level as its counter stays at the cap.
      if (Text_CompareNoCase(element, "device") == 0 && !ReadDevice(upnp, base, child, devices)) break;
    }
  return 1;
}

void LoadBase(Upnp* upnp, UpnpBase* base) {
  PrepareGet(upnp);
  const char* body = nullptr;
  int status = 0;
  // base->location came from an answer that UrlNames already checked. With redirects turned off in
  // Upnp_Create, this request stays on the responder.
  if (!Fetch(upnp, base->location, &body, &status)) {
    Debug_Print("Failed to prepare base [%s]\n", base->location);
    return;
  }
  int port = 0;
  // Recorded after the fetch, while the WebGet still holds the connection it used, so it is the
  // address this host uses to reach the device.
  WebGet_GetLocalAddress(upnp->web, &base->local, &port);
  if (upnp->debug) Debug_Print("Importing %d from [%s]\n", Text_Length(body), base->location);
  if (!Upnp_ImportDescription(upnp, base, body)) return;
  for (UpnpDevice* device = base->devices; device; device = device->next)
    for (UpnpService* service = device->services; service; service = service->next)
      FetchScpd(upnp, base, service);
  // Set only after a successful import. A base that fails here stays unloaded, and the next
  // Upnp_Discover tries it again.
  base->loaded = 1;
}

// -----------------------------------------------------------------------------------------------
// SSDP

struct Searcher {
  // One UDP socket for each interface whose search was sent. count never exceeds
  // UPNP_MAX_INTERFACES because Search sends at most that many.
  Socket* sockets[UPNP_MAX_INTERFACES];
  int count;
};

void SendSearch(Upnp* upnp, Searcher* searcher, IpAddress local) {
  char shown[ADDRESS_TEXT_SIZE];
  Address_Format(local, shown, sizeof shown);
  Socket* socket = nullptr;
  Socket_Create(&socket);
  // The socket is bound to port 0 on the interface address, so the system picks the port and
  // answers come back to this socket.
  if (!Socket_Open(socket, SOCKET_KIND_UDP) || !Socket_SetReuseAddress(socket, 1) || !Socket_Bind(socket, local, 0)) {
    Debug_Print("Unable to bind to %s:0 (%s)\n", shown, Socket_GetErrorText(socket));
    Socket_Destroy(&socket);
    return;
  }
  // Failing to set the interface or to join the group is only logged. The send is still tried, and
  // it alone decides whether the socket is kept.
  if (!Socket_SetMulticastInterface(socket, local))
    Debug_Print("Unable to set interface to %s (%s)\n", shown, Socket_GetErrorText(socket));
  if (!Socket_JoinMulticastGroup(socket, UPNP_SSDP_GROUP, local))
    Debug_Print("Unable to set multicast relationship to 239.255.255.250 / %s (%s)\n", shown,
                Socket_GetErrorText(socket));
  char request[UPNP_TEXT_SIZE + 160];
  char group[ADDRESS_TEXT_SIZE];
  Address_Format(upnp->searchAddress, group, sizeof group);
  // MX carries upnp->wait, the number of seconds responders may spread their answers over. Listen
  // waits one second longer than that.
  int length = Text_Format(request, sizeof request,
                           "M-SEARCH * HTTP/1.1\r\nST: %s\r\nMX: %d\r\nMAN: \"ssdp:discover\"\r\nHOST: %s:%d\r\n\r\n",
                           upnp->searchTarget, upnp->wait, group, upnp->searchPort);
  int sent = 0;
  Socket_SetBlocking(socket, 0);
  // The socket is non-blocking, so a partial or refused send is treated as a failure and the
  // socket is closed rather than kept.
  if (!Socket_WriteIP(socket, upnp->searchAddress, upnp->searchPort, request, length, &sent) || sent != length) {
    Debug_Print("Unable to write to %s:%d (%s)\n", group, upnp->searchPort, Socket_GetErrorText(socket));
    Socket_Destroy(&socket);
    return;
  }
  Debug_Print("Send [%s:%d] (%d) from %s\n", group, upnp->searchPort, sent, shown);
  searcher->sockets[searcher->count++] = socket;
}

// Reads every datagram waiting on the socket.
void Drain(Upnp* upnp, Socket* socket) {
  char datagram[kDatagramSize + 1];
  for (;;) {
    IpAddress sender{};
    int port = 0, count = 0;
    if (!Socket_ReadIP(socket, &sender, &port, datagram, kDatagramSize, &count)) {
      Debug_Print("Unable to read search answer (%s)\n", Socket_GetErrorText(socket));
      return;
    }
    // A read with no bytes and no sender port means nothing is waiting, which ends the drain. Each
    // datagram is NUL-terminated before parsing, so the answer can be read as text.
    if (count == 0 && port == 0) return;
    datagram[count] = 0;
    Upnp_ReadSearchAnswer(upnp, sender, datagram, count);
  }
}

void Listen(Upnp* upnp, Searcher* searcher) {
  // For example, with wait 3 the loop listens for 4 seconds from now. A cancel, or a wait that
  // fails, ends it earlier.
  double deadline = Time_Seconds() + upnp->wait + 1;
  for (double now = Time_Seconds(); now < deadline && !upnp->cancelled.load(); now = Time_Seconds()) {
    SocketWatch_Clear(upnp->watch);
    // The watch is cleared and refilled on each round because Pause and Upnp_Cancel use the same
    // watch.
    for (int i = 0; i < searcher->count; i++) SocketWatch_Add(upnp->watch, searcher->sockets[i], 0);
    int ready = 0;
    if (!SocketWatch_Wait(upnp->watch, int((deadline - now) * 1000) + 1, &ready)) {
      Debug_Print("Unable to wait for search answers\n");
      break;
    }
    // Every socket is drained after every wake, since the watch result isn't used to tell which
    // socket is ready.
    for (int i = 0; i < searcher->count; i++) Drain(upnp, searcher->sockets[i]);
  }
  SocketWatch_Clear(upnp->watch);
}

void Search(Upnp* upnp) {
  IpAddress locals[UPNP_MAX_INTERFACES];
  int count = upnp->localCount;
  // When no addresses were set with Upnp_SetLocalAddresses, the system's local addresses are asked
  // for by index until one is missing or the cap is reached.
  std::memcpy(locals, upnp->locals, sizeof locals);
  if (count == 0)
    while (count < UPNP_MAX_INTERFACES && Address_GetLocal(count, &locals[count])) count++;
  Searcher searcher{};
  for (int i = 0; i < count; i++) {
    char shown[ADDRESS_TEXT_SIZE];
    Address_Format(locals[i], shown, sizeof shown);
    Debug_Print("%d:Local IP [%s:0]\n", i, shown);
    SendSearch(upnp, &searcher, locals[i]);
  }
  if (searcher.count == 0) {
    Debug_Print("No interface to search from\n");
    return;
  }
  Listen(upnp, &searcher);
  // The sockets are destroyed only after listening ends, so late answers within the window are
  // still read.
  for (int i = 0; i < searcher.count; i++) Socket_Destroy(&searcher.sockets[i]);
}

// -----------------------------------------------------------------------------------------------
// SOAP

int BuildRequest(Upnp* upnp, UpnpService* service, UpnpAction* action, const UpnpValue* values, int count) {
  Xml* xml = upnp->soap;
  // upnp->soap is cleared and reused, so building a request throws away any answer a previous
  // Upnp_GetResult could still have read.
  Xml_Clear(xml);
  XmlNode *declaration = nullptr, *envelope = nullptr, *body = nullptr, *call = nullptr;
  Xml_AddElement(xml, nullptr, nullptr, "xml", &declaration);
  Xml_SetType(declaration, XML_PROCESSING);
  Xml_SetAttributes(xml, declaration, "version=\"1.0\"");
  // Passing the declaration as the previous sibling places the Envelope after the processing
  // instruction at the top level.
  Xml_AddElement(xml, nullptr, declaration, "s:Envelope", &envelope);
  Xml_SetAttribute(xml, envelope, "xmlns:s", kSoapEnvelope);
  Xml_SetAttribute(xml, envelope, "s:encodingStyle", kSoapEncoding);
  Xml_AddElement(xml, envelope, nullptr, "s:Body", &body);
  std::string name = std::string("u:") + action->name;
  Xml_AddElement(xml, body, nullptr, name.c_str(), &call);
  Xml_SetAttribute(xml, call, "xmlns:u", service->serviceType);
  // Only input arguments are sent, in the SCPD's order. A value whose name matches no argument is
  // ignored. An input argument with no matching value is logged and left out, and the request is
  // still sent.
  for (const UpnpArgument& argument : action->arguments) {
    if (argument.output) continue;
    const UpnpValue* given = nullptr;
    for (int i = 0; i < count && !given; i++)
      if (Text_CompareNoCase(values[i].name, argument.name) == 0) given = &values[i];
    if (!given) {
      Debug_Print("Unable to find [%s] in argument list for [%s]\n", argument.name, action->name);
      continue;
    }
    XmlNode* element = nullptr;
    Xml_AddElement(xml, call, nullptr, argument.name, &element);
    Xml_SetValue(xml, element, given->value);
  }
  int64_t estimate = 0;
  Xml_EstimateSize(xml, &estimate);
  // Grows the buffer in whole kilobytes when it is too small. For example, an estimate of 5000
  // bytes needs 5001, so a 4096 buffer becomes (5000/1024+1)*1024 = 5120.
  if (estimate + 1 > int64_t(upnp->work.size())) upnp->work.resize(size_t((estimate / 1024 + 1) * 1024));
  int64_t length = 0;
  if (!Xml_Write(xml, upnp->work.data(), int64_t(upnp->work.size()), &length)) {
    Debug_Print("Unable to write SOAP request for [%s]\n", action->name);
    return 0;
  }
  if (upnp->debug) Debug_Print("SOAP request\n%s", upnp->work.data());
  return WebGet_SetPostData(upnp->web, upnp->work.data(), length);
}

int SetSoapHeaders(Upnp* upnp, UpnpService* service, UpnpAction* action) {
  // Holds the two texts plus two quotes, the hash and a NUL, which produces a header such as
  // "type#Action" in quotes.
  char soapAction[2 * UPNP_TEXT_SIZE + 4];
  Text_Format(soapAction, sizeof soapAction, "\"%s#%s\"", service->serviceType, action->name);
  WebGet_SetMethod(upnp->web, WEBGET_METHOD_POST);
  WebGet_ClearHeaders(upnp->web);
  return WebGet_AddHeader(upnp->web, "SOAPAction", soapAction) &&
         WebGet_AddHeader(upnp->web, "Content-Type", "text/xml; charset=\"utf-8\"") &&
         WebGet_AddHeader(upnp->web, "Cache-Control", "no-cache") &&
         WebGet_AddHeader(upnp->web, "Pragma", "no-cache");
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Object

int Upnp_Create(Upnp** upnp) {
  CHECK_POINTER(upnp);
  // MEMORY_NEW is relied on to zero the fields not set here, such as localCount, bases and
  // cancelled.
  Upnp* made = MEMORY_NEW(Upnp);
  made->classHandle = Upnp_Class;
  made->wait = UPNP_DEFAULT_WAIT;
  made->searchAddress = UPNP_SSDP_GROUP;
  made->searchPort = UPNP_SSDP_PORT;
  made->work.resize(kWorkMinimum);
  Xml_Create(&made->soap);
  Xml_SetIndent(made->soap, 0);
  Xml_SetShortEmpty(made->soap, 0);
  UrlResolver_Create(&made->resolver);
  SocketWatch_Create(&made->watch);
  WebGet_Create(&made->web);
  // Non-blocking, so Fetch can check for a cancel between steps.
  WebGet_SetBlocking(made->web, 0);
  WebGet_SetVersion(made->web, 1.1);
  WebGet_SetAttempts(made->web, kAttempts);
  WebGet_SetRetryDelay(made->web, kRetryDelay);
  WebGet_SetTimeout(made->web, kRequestTimeout);
  WebGet_SetMaxBody(made->web, UPNP_MAX_DOCUMENT);
  // A limit of 0 means no redirect is followed, so a device cannot move a request away from the
  // address that ResolveOnDevice checked.
  WebGet_SetRedirectLimit(made->web, 0);
  *upnp = made;
  return 1;
}

int Upnp_Destroy(Upnp** upnp) {
  CHECK_POINTER(upnp);
  CHECK_OBJECT(*upnp, Upnp_Class);
  Upnp* object = *upnp;
  // Bases are freed first, while the objects they were built with still exist.
  Upnp_Clear(object);
  WebGet_Destroy(&object->web);
  SocketWatch_Destroy(&object->watch);
  UrlResolver_Destroy(&object->resolver);
  Xml_Destroy(&object->soap);
  MEMORY_DELETE(*upnp);
  return 1;
}

int Upnp_SetDebug(Upnp* upnp, int on) {
  CHECK_OBJECT(upnp, Upnp_Class);
  upnp->debug = on ? 1 : 0;
  WebGet_SetDebug(upnp->web, upnp->debug);
  return 1;
}

int Upnp_SetWait(Upnp* upnp, int seconds) {
  CHECK_OBJECT(upnp, Upnp_Class);
  // Only values from 0 up to UPNP_MAX_WAIT are accepted. An out-of-range value is refused and the
  // old wait is kept.
  if (seconds < 0 || seconds > UPNP_MAX_WAIT) {
    Debug_Print("Search wait out of range (%d)\n", seconds);
    return 0;
  }
  upnp->wait = seconds;
  return 1;
}

int Upnp_Clear(Upnp* upnp) {
  CHECK_OBJECT(upnp, Upnp_Class);
  while (UpnpBase* base = upnp->bases) {
    upnp->bases = base->next;
    FreeBase(base);
  }
  return 1;
}

int Upnp_Cancel(Upnp* upnp, int on) {
  CHECK_OBJECT(upnp, Upnp_Class);
  // The flag stays set until Upnp_Cancel(upnp, 0) is called, so every later search or request ends
  // at once until then. Waking the watch cuts short any wait already running.
  upnp->cancelled.store(on ? 1 : 0);
  if (on) SocketWatch_Wake(upnp->watch);
  return 1;
}

int Upnp_SetSearchAddress(Upnp* upnp, IpAddress address, int port) {
  CHECK_OBJECT(upnp, Upnp_Class);
  if (port < 1 || port > 65535) return 0;
  upnp->searchAddress = address;
  upnp->searchPort = port;
  return 1;
}

int Upnp_SetLocalAddresses(Upnp* upnp, const IpAddress* addresses, int count) {
  CHECK_OBJECT(upnp, Upnp_Class);
  // A count of 0 is allowed with null addresses, and it makes Search fall back to the system's own
  // addresses.
  if (count < 0 || count > UPNP_MAX_INTERFACES || (count && !addresses)) return 0;
  for (int i = 0; i < count; i++) upnp->locals[i] = addresses[i];
  upnp->localCount = count;
  return 1;
}

// -------------------------------------------------------------------------------------------------
// Discovery

int Upnp_ReadSearchAnswer(Upnp* upnp, IpAddress sender, const char* text, int length) {
  CHECK_OBJECT(upnp, Upnp_Class);
  CHECK_POINTER(text);
  char from[ADDRESS_TEXT_SIZE];
  Address_Format(sender, from, sizeof from);
  if (upnp->debug) Debug_Print("Receive [%s] (%d) %.*s\n", from, length, length, text);
  double version = 0;
  int status = 0;
  char location[UPNP_TEXT_SIZE], target[UPNP_TEXT_SIZE], usn[UPNP_TEXT_SIZE], cache[UPNP_TEXT_SIZE];
  int64_t at = 0, size = 0;
  // Only HTTP 200 answers are taken.
  if (!HttpHeader_ParseStatus(text, &version, &status) || status != 200) return 0;
  // The Location length is checked before copying, so an oversize header is refused rather than
  // cut short.
  if (!HttpHeader_FindLine(text, length, "Location", 0, &at, &size) || size <= 0 || size >= UPNP_TEXT_SIZE) return 0;
  HttpHeader_GetLine(text, length, "Location", location, sizeof location);
  // The ST check is skipped when the answer has no ST line, or when the search target is ssdp:all.
  // Otherwise the target must match, ignoring case.
  if (HttpHeader_GetLine(text, length, "ST", target, sizeof target) &&
      Text_CompareNoCase(upnp->searchTarget, "ssdp:all") != 0 && Text_CompareNoCase(target, upnp->searchTarget) != 0) {
    Debug_Print("Answer for another target [%s] from %s -- ignored\n", target, from);
    return 0;
  }
  // The Location must be plain http to the sender's own address. Every later URL of the base is
  // held to the same rule through base->remote.
  if (!UrlNames(location, sender)) {
    Debug_Print("Location not on the responder %s -- ignored [%s]\n", from, location);
    return 0;
  }
  // Answers are matched by Location, ignoring case, so a device that answers on several
  // interfaces, or more than once, gives a single base.
  for (UpnpBase* base = upnp->bases; base; base = base->next)
    if (Text_CompareNoCase(base->location, location) == 0) {
      Debug_Print("Duplicate Base object -- skipping [%s] vs [%s]\n", location, base->location);
      return 0;
    }
  if (CountBases(upnp) >= UPNP_MAX_BASES) {
    Debug_Print("Too many devices -- ignored [%s]\n", location);
    return 0;
  }
  UpnpBase* base = MEMORY_NEW(UpnpBase);
  Text_Copy(base->location, location, sizeof base->location);
  base->remote = sender;
  base->discovered = Time_Seconds();
  char maxAge[16];
  if (HttpHeader_GetLine(text, length, "Cache-Control", cache, sizeof cache) &&
      HttpHeader_GetParameter(cache, "max-age", maxAge, sizeof maxAge)) {
    int64_t seconds = Text_ToInteger(maxAge);
    // max-age is kept only when it is above 0 and under one year. For example, "max-age=1800"
    // gives 1800, and 0, a negative value or a larger one gives 0.
    base->lifetime = seconds > 0 && seconds < 86400 * 365 ? int(seconds) : 0;
  } else {
    Debug_Print("Unable to decode timeout [%s]\n", cache);
  }
  Xml_Create(&base->description);
  Append(&upnp->bases, base);
  HttpHeader_GetLine(text, length, "USN", usn, sizeof usn);
  Debug_Print("Base [%s] [%d] [%s]\n", location, base->lifetime, usn);
  return 1;
}

int Upnp_ImportDescription(Upnp* upnp, UpnpBase* base, const char* text) {
  CHECK_OBJECT(upnp, Upnp_Class);
  CHECK_POINTER(base);
  CHECK_POINTER(text);
  // Any device tree already read is dropped first, so importing again replaces it instead of
  // adding to it.
  FreeDevices(base);
  if (!Xml_Parse(base->description, text)) {
    Debug_Print("Unable to parse XML\n");
    return 0;
  }
  XmlNode* root = nullptr;
  XmlNode* device = nullptr;
  if (!Xml_Find(base->description, "root", &root)) {
    Debug_Print("Unable to find root member\n");
    return 0;
  }
  if (!Xml_FindChild(root, "device", 1, &device)) {
    Debug_Print("Unable to get first device\n");
    return 0;
  }
  // Names and model fields come from the root device only. Fields that are missing or too long
  // stay empty.
  ChildText(device, "friendlyName", base->friendlyName, sizeof base->friendlyName);
  ChildText(device, "manufacturer", base->manufacturer, sizeof base->manufacturer);
  ChildText(device, "manufacturerURL", base->manufacturerUrl, sizeof base->manufacturerUrl);
  ChildText(device, "modelName", base->modelName, sizeof base->modelName);
  ChildText(device, "modelNumber", base->modelNumber, sizeof base->modelNumber);
  int devices = 0;
  return ReadDevice(upnp, base, device, &devices);
}

int Upnp_ImportScpd(Upnp* upnp, UpnpService* service, const char* text) {
  CHECK_OBJECT(upnp, Upnp_Class);
  CHECK_POINTER(service);
  CHECK_POINTER(text);
  // Actions from any earlier import are deleted before parsing, so a parse failure leaves the
  // service with no actions.
  for (UpnpAction*& action : service->actions) MEMORY_DELETE(action);
  service->actions.clear();
  if (!Xml_Parse(service->scpd, text)) {
    Debug_Print("Unable to parse SCPD XML\n");
    return 0;
  }
  XmlNode *list = nullptr, *stateTable = nullptr, *action = nullptr;
  if (!Xml_Find(service->scpd, "scpd.actionList", &list) || !Xml_FirstChild(list, &action)) {
    Debug_Print("No action list for service\n");
    return 0;
  }
  // The state table is optional. Without it, every argument's stateVariable stays null.
  Xml_Find(service->scpd, "scpd.serviceStateTable", &stateTable);
  for (; action; Xml_NextSibling(action, &action)) {
    const char* element = nullptr;
    Xml_GetName(action, &element);
    if (Text_CompareNoCase(element, "action") == 0) ReadAction(service, stateTable, action);
  }
  return 1;
}

int Upnp_Discover(Upnp* upnp, const char* searchTarget) {
  CHECK_OBJECT(upnp, Upnp_Class);
  CHECK_POINTER(searchTarget);
  if (!Text_Copy(upnp->searchTarget, searchTarget, sizeof upnp->searchTarget)) {
    Debug_Print("Search target too long [%s]\n", searchTarget);
    return 0;
  }
  Debug_Print("Discovering device [%s]\n", searchTarget);
  // Bases kept from earlier calls stay in the list. Only the ones not yet loaded are fetched
  // again, so the result counts old and new loaded bases alike.
  Search(upnp);
  int loaded = 0;
  for (UpnpBase* base = upnp->bases; base; base = base->next) {
    if (!base->loaded) {
      LoadBase(upnp, base);
      if (base->loaded) Upnp_Print(upnp, base);
    }
    loaded += base->loaded;
  }
  // Returns 1 when at least one base on the list is loaded, even if this search found nothing new.
  return loaded > 0;
}

// -------------------------------------------------------------------------------------------------
// Tree

int Upnp_FirstBase(Upnp* upnp, UpnpBase** base) {
  CHECK_OBJECT(upnp, Upnp_Class);
  CHECK_POINTER(base);
  *base = upnp->bases;
  return *base != nullptr;
}

int Upnp_NextBase(UpnpBase* base, UpnpBase** next) {
  CHECK_POINTER(base);
  CHECK_POINTER(next);
  *next = base->next;
  return *next != nullptr;
}

int Upnp_FirstDevice(UpnpBase* base, UpnpDevice** device) {
  CHECK_POINTER(base);
  CHECK_POINTER(device);
  *device = base->devices;
  return *device != nullptr;
}

int Upnp_NextDevice(UpnpDevice* device, UpnpDevice** next) {
  CHECK_POINTER(device);
  CHECK_POINTER(next);
  *next = device->next;
  return *next != nullptr;
}

int Upnp_FirstService(UpnpDevice* device, UpnpService** service) {
  CHECK_POINTER(device);
  CHECK_POINTER(service);
  *service = device->services;
  return *service != nullptr;
}

int Upnp_NextService(UpnpService* service, UpnpService** next) {
  CHECK_POINTER(service);
  CHECK_POINTER(next);
  *next = service->next;
  return *next != nullptr;
}

int Upnp_FindAction(UpnpService* service, const char* name, UpnpAction** action) {
  CHECK_POINTER(service);
  CHECK_POINTER(name);
  CHECK_POINTER(action);
  *action = nullptr;
  // Every action is compared and each match overwrites the last one, so when names repeat the last
  // one in the SCPD wins.
  for (UpnpAction* candidate : service->actions)
    if (Text_CompareNoCase(candidate->name, name) == 0) *action = candidate;
  return *action != nullptr;
}

int Upnp_FindArgument(UpnpAction* action, const char* name, UpnpArgument** argument) {
  CHECK_POINTER(action);
  CHECK_POINTER(name);
  CHECK_POINTER(argument);
  *argument = nullptr;
  for (UpnpArgument& candidate : action->arguments)
    if (!*argument && Text_CompareNoCase(candidate.name, name) == 0) *argument = &candidate;
  return *argument != nullptr;
}

int Upnp_IsLoaded(UpnpBase* base) {
  CHECK_POINTER(base);
  return base->loaded;
}

// base->local is filled only by a successful description fetch in LoadBase; before that it holds
// whatever the new base started with.
int Upnp_GetLocalAddress(UpnpBase* base, IpAddress* address) {
  CHECK_POINTER(base);
  CHECK_POINTER(address);
  *address = base->local;
  return 1;
}

int Upnp_GetLocation(UpnpBase* base, char* text, int size) {
  CHECK_POINTER(base);
  CHECK_POINTER(text);
  return Text_Copy(text, base->location, size);
}

int Upnp_GetDeviceType(UpnpDevice* device, char* text, int size) {
  CHECK_POINTER(device);
  CHECK_POINTER(text);
  return Text_Copy(text, device->deviceType, size);
}

int Upnp_GetServiceType(UpnpService* service, char* text, int size) {
  CHECK_POINTER(service);
  CHECK_POINTER(text);
  return Text_Copy(text, service->serviceType, size);
}

int Upnp_GetControlUrl(UpnpService* service, char* text, int size) {
  CHECK_POINTER(service);
  CHECK_POINTER(text);
  // Returns 0 for an empty URL, which is what is stored when the control URL was missing or failed
  // the on-device check.
  return Text_Copy(text, service->controlUrl, size) && text[0];
}

int Upnp_FindService(Upnp* upnp, const char* serviceType, UpnpBase** base, UpnpDevice** device,
                     UpnpService** service) {
  CHECK_OBJECT(upnp, Upnp_Class);
  CHECK_POINTER(serviceType);
  // A depth-first search in list order. The out pointers are left on the first match. With no
  // match, *base ends null.
  for (Upnp_FirstBase(upnp, base); *base; Upnp_NextBase(*base, base))
    for (Upnp_FirstDevice(*base, device); *device; Upnp_NextDevice(*device, device))
      for (Upnp_FirstService(*device, service); *service; Upnp_NextService(*service, service))
        if (Text_CompareNoCase((*service)->serviceType, serviceType) == 0) return 1;
  return 0;
}

// -------------------------------------------------------------------------------------------------
// Control

int Upnp_ReadAnswer(Upnp* upnp, const char* text) {
  CHECK_OBJECT(upnp, Upnp_Class);
  CHECK_POINTER(text);
  upnp->faultCode = 0;
  upnp->faultText[0] = 0;
  // Parses into the shared soap document, which Upnp_GetResult reads from afterwards.
  if (!Xml_Parse(upnp->soap, text)) {
    Debug_Print("Unable to parse XML\n");
    return 0;
  }
  XmlNode *fault = nullptr, *error = nullptr;
  // An answer with no Fault element anywhere counts as a success, with the fault fields left
  // cleared.
  if (!Xml_FindByName(upnp->soap, "Fault", XML_ANY_DEPTH, 0, nullptr, &fault)) return 1;
  char code[16] = "";
  // A UPnPError detail supplies both code and description. Otherwise only the SOAP faultstring is
  // taken, and the code stays empty.
  if (Xml_FindChild(fault, "UPnPError", XML_ANY_DEPTH, &error)) {
    ChildText(error, "errorCode", code, sizeof code);
    ChildText(error, "errorDescription", upnp->faultText, sizeof upnp->faultText);
  } else {
    ChildText(fault, "faultstring", upnp->faultText, sizeof upnp->faultText);
  }
  int64_t value = Text_ToInteger(code);
  // Any code outside 1..99999 is stored as -1, so a parsed fault always leaves faultCode nonzero
  // and Upnp_Invoke reports failure.
  upnp->faultCode = value > 0 && value < 100000 ? int(value) : -1;
  Debug_Print("SOAP fault (%d) [%s]\n", upnp->faultCode, upnp->faultText);
  return 1;
}

int Upnp_Invoke(Upnp* upnp, UpnpService* service, UpnpAction* action, const UpnpValue* values, int count) {
  CHECK_OBJECT(upnp, Upnp_Class);
  CHECK_POINTER(service);
  CHECK_POINTER(action);
  if (count) CHECK_POINTER(values);
  // The soap document and the fault fields are reset first, so a call that fails early leaves no
  // earlier answer for Upnp_GetResult or Upnp_GetFault to read.
  Xml_Clear(upnp->soap);
  upnp->faultCode = 0;
  upnp->faultText[0] = 0;
  if (!service->controlUrl[0]) {
    Debug_Print("Unable to get control URL\n");
    return 0;
  }
  if (upnp->debug)
    Debug_Print("Issuing service [%s] command [%s] to [%s]\n", service->serviceType, action->name, service->controlUrl);
  if (!BuildRequest(upnp, service, action, values, count) || !SetSoapHeaders(upnp, service, action)) return 0;
  const char* body = nullptr;
  int status = 0;
  int success = Fetch(upnp, service->controlUrl, &body, &status);
  // A body is parsed even when the request failed, since an error status can carry a SOAP fault
  // that Upnp_GetFault should report. An empty body is never parsed.
  int parsed = body[0] && Upnp_ReadAnswer(upnp, body);
  if (!success || !parsed || upnp->faultCode) {
    Debug_Print("Failed to process soap command [%s] [%s]\n", action->name, service->controlUrl);
    return 0;
  }
  return 1;
}

int Upnp_GetResult(Upnp* upnp, UpnpAction* action, const char* argument, char* value, int size) {
  CHECK_OBJECT(upnp, Upnp_Class);
  CHECK_POINTER(action);
  CHECK_POINTER(argument);
  CHECK_POINTER(value);
  if (size > 0) value[0] = 0;
  char name[UPNP_TEXT_SIZE + 16];
  // The answer element is the action name with "Response" added, searched at any depth of the last
  // parsed answer. Only its direct children are checked for the argument.
  Text_Format(name, sizeof name, "%sResponse", action->name);
  XmlNode* response = nullptr;
  if (!Xml_FindByName(upnp->soap, name, XML_ANY_DEPTH, 0, nullptr, &response)) {
    Debug_Print("Unable to find action response [%s]\n", action->name);
    return 0;
  }
  XmlNode* element = nullptr;
  const char* raw = nullptr;
  if (!Xml_FindChild(response, argument, 1, &element) || !Xml_GetValue(element, &raw)) {
    Debug_Print("Unable to find argument [%s] in action response [%s]\n", argument, action->name);
    return 0;
  }
  // A value too long for the caller's buffer is cleared and reported as a failure, never cut
  // short.
  if (!Xml_DecodeValue(raw, value, size)) {
    Debug_Print("Argument [%s] of [%s] too long\n", argument, action->name);
    value[0] = 0;
    return 0;
  }
  return 1;
}

int Upnp_GetFault(Upnp* upnp, int* code, char* description, int size) {
  CHECK_OBJECT(upnp, Upnp_Class);
  CHECK_POINTER(code);
  *code = upnp->faultCode;
  if (description && size > 0) Text_Copy(description, upnp->faultText, size);
  // Returns 1 when the last invoke met a SOAP fault.
  return upnp->faultCode != 0;
}

int Upnp_ReadMappings(Upnp* upnp, UpnpService* service, UpnpMapping* mappings, int maximum, int* count) {
  CHECK_OBJECT(upnp, Upnp_Class);
  CHECK_POINTER(service);
  CHECK_POINTER(mappings);
  CHECK_POINTER(count);
  *count = 0;
  UpnpAction* action = nullptr;
  if (!Upnp_FindAction(service, "GetGenericPortMappingEntry", &action)) return 0;
  // The caller's maximum is capped at UPNP_MAX_MAPPINGS. It is not checked against 0 or below.
  if (maximum > UPNP_MAX_MAPPINGS) maximum = UPNP_MAX_MAPPINGS;
  // Entries are asked for by index, counting up from 0, and the loop ends at the first invoke that
  // fails. Each entry is zeroed before it is read, so an output the answer lacks stays an empty
  // string.
  for (; *count < maximum; (*count)++) {
    char index[16];
    Text_Format(index, sizeof index, "%d", *count);
    UpnpValue value{"NewPortMappingIndex", index};
    if (!Upnp_Invoke(upnp, service, action, &value, 1)) break;
    UpnpMapping* m = &mappings[*count];
    *m = UpnpMapping{};
    Upnp_GetResult(upnp, action, "NewRemoteHost", m->remoteHost, sizeof m->remoteHost);
    Upnp_GetResult(upnp, action, "NewExternalPort", m->externalPort, sizeof m->externalPort);
    Upnp_GetResult(upnp, action, "NewProtocol", m->protocol, sizeof m->protocol);
    Upnp_GetResult(upnp, action, "NewInternalClient", m->internalClient, sizeof m->internalClient);
    Upnp_GetResult(upnp, action, "NewInternalPort", m->internalPort, sizeof m->internalPort);
    Upnp_GetResult(upnp, action, "NewEnabled", m->enabled, sizeof m->enabled);
    Upnp_GetResult(upnp, action, "NewPortMappingDescription", m->description, sizeof m->description);
    Upnp_GetResult(upnp, action, "NewLeaseDuration", m->leaseDuration, sizeof m->leaseDuration);
  }
  if (*count == maximum) Debug_Print("Mapping list cut at %d entries\n", maximum);
  // Returns 1 whenever the action exists, including when the first index already fails and *count
  // stays 0.
  return 1;
}

int Upnp_Print(Upnp* upnp, UpnpBase* base) {
  CHECK_OBJECT(upnp, Upnp_Class);
  CHECK_POINTER(base);
  Debug_Print("---------------------------------------------\n");
  Debug_Print("Base URL       [%s]\n", base->location);
  Debug_Print("Name           [%s]\n", base->friendlyName);
  Debug_Print("Manu Name      [%s]\n", base->manufacturer);
  Debug_Print("Manu URL       [%s]\n", base->manufacturerUrl);
  Debug_Print("Model Name     [%s]\n", base->modelName);
  Debug_Print("Model Number   [%s]\n", base->modelNumber);
  return 1;
}
