// Transport selection: one table of operations per transport type.
#include "BASE/trnsport.h"

#include "UDT/udt.h"

#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"

// Module name that CHECK_SET passes to Debug_SetLocation with the line number, so a failed set
// check is reported against this file.
static const char THIS_MODULE[] = "BASE/trnsport";

// Class handle stored in every Transport and tested by CHECK_OBJECT on each public Transport_
// call.
DEBUG_CLASS(Transport_Class, "BASE/trnsport");
// Sets are checked by a tag string, not a class handle: CHECK_SET compares the set's tag field
// with this value.
static const char TransportSet_Tag[] = "TransportSelectStruct";

// Pairs an opaque handle with the type whose operation table made it. Type 0 means no type has
// been set, and types 1 and 2 select gOperations[type - 1]. The handle is owned here and is
// destroyed through the table of its type, either in Transport_Destroy or when Transport_SetType
// changes the type.
struct Transport {
  const char* classHandle = Transport_Class;
  void* handle = nullptr;
  // May be nonzero while handle is null, because Transport_SetType stores the type before it
  // creates the handle and keeps the type when creation fails.
  int type = 0;
};

// Follows the Transport scheme for a set of handles: set is made by the type's setCreate and
// destroyed by its setDestroy, and type 0 means no set has been made yet.
struct TransportSet {
  const char* tag = TransportSet_Tag;
  void* set = nullptr;
  int type = 0;
};

// The do/while makes the macro act as one statement after an if. The pointer is checked before its
// tag is read.
#define CHECK_SET(s)                                          \
  do {                                                        \
    CHECK_POINTER(s);                                         \
    Debug_SetLocation(THIS_MODULE, __LINE__);                 \
    Debug_CheckTag((s), (s)->tag, TransportSet_Tag);          \
  } while (0)

// ---------------------------------------------------------------------------------------------
// Type 1: the socket layer

namespace {

// Casts between the table's void pointers and the socket layer's types, so every N_ function can
// call the socket layer with its own signatures.
Socket* S(void* handle) { return static_cast<Socket*>(handle); }
SocketSet* SS(void* set) { return static_cast<SocketSet*>(set); }

// The capacity entry takes no set, because the socket layer reports one capacity for all its sets.
int N_SetCapacity(int* count) { return SocketSet_Capacity(count); }
int N_SetCopy(void* set, void* source) { return SocketSet_Copy(SS(set), SS(source)); }
int N_SetClear(void* set) { return SocketSet_Clear(SS(set)); }
int N_SetAdd(void* set, void* handle) { return SocketSet_Add(SS(set), S(handle)); }
int N_SetRemove(void* set, void* handle) { return SocketSet_Remove(SS(set), S(handle)); }
int N_SetIsSet(void* set, void* handle) { return SocketSet_IsSet(SS(set), S(handle)); }
// Transport_Wait passes null for each absent set, and SS keeps it null.
int N_Wait(void* r, void* w, void* e, const int* cancel, int timeoutMs, int* count) {
  return Socket_Wait(SS(r), SS(w), SS(e), cancel, timeoutMs, count);
}
// Goes through a typed local because a SocketSet** cannot be passed as void**. The result is
// stored even when creation fails, so the caller sees whatever SocketSet_Create left in it.
int N_SetCreate(void** set) {
  SocketSet* made = nullptr;
  int ok = SocketSet_Create(&made);
  *set = made;
  return ok;
}
// Destroys through a typed copy of the handle, then writes back what SocketSet_Destroy left, so
// the caller's void pointer matches the typed one.
int N_SetDestroy(void** set) {
  SocketSet* object = SS(*set);
  int ok = SocketSet_Destroy(&object);
  *set = object;
  return ok;
}
int N_Open(void* h, int kind) { return Socket_Open(S(h), kind); }
int N_IsOpen(void* h) { return Socket_IsOpen(S(h)); }
int N_IsConnected(void* h) { return Socket_IsConnected(S(h)); }
int N_Bind(void* h, IpAddress a, int port) { return Socket_Bind(S(h), a, port); }
int N_Connect(void* h, IpAddress a, int port) { return Socket_Connect(S(h), a, port); }
int N_Listen(void* h) { return Socket_Listen(S(h)); }
int N_Accept(void* h, void** accepted) {
  Socket* made = nullptr;
  int ok = Socket_Accept(S(h), &made);
  *accepted = made;
  return ok;
}
int N_Close(void* h) { return Socket_Close(S(h)); }
int N_Write(void* h, const void* data, int size, int* count) {
  return Socket_Write(S(h), data, size, count);
}
int N_Read(void* h, void* buffer, int size, int* count) {
  return Socket_Read(S(h), buffer, size, count);
}
int N_GetPeerName(void* h, IpAddress* a, int* port) { return Socket_GetPeerName(S(h), a, port); }
int N_GetLocalAddress(void* h, IpAddress* a, int* port) {
  return Socket_GetLocalAddress(S(h), a, port);
}
int N_GetRemoteAddress(void* h, IpAddress* a, int* port) {
  return Socket_GetRemoteAddress(S(h), a, port);
}
int N_FormatAddress(void* h, char* text, int size) { return Socket_FormatAddress(S(h), text, size); }
int N_SetBlocking(void* h, int mode) { return Socket_SetBlocking(S(h), mode); }
int N_SetReuseAddress(void* h, int on) { return Socket_SetReuseAddress(S(h), on); }
int N_SetLinger(void* h, int on, int seconds) { return Socket_SetLinger(S(h), on, seconds); }
int N_SetBacklog(void* h, int backlog) { return Socket_SetBacklog(S(h), backlog); }
int N_SetSendBuffer(void* h, int bytes) { return Socket_SetSendBuffer(S(h), bytes); }
int N_SetReceiveBuffer(void* h, int bytes) { return Socket_SetReceiveBuffer(S(h), bytes); }
int N_SetTimeouts(void* h, int r, int c, int a) { return Socket_SetTimeouts(S(h), r, c, a); }
int N_GetBacklog(void* h, int* backlog) { return Socket_GetBacklog(S(h), backlog); }
int N_GetSendBuffer(void* h, int* bytes) { return Socket_GetSendBuffer(S(h), bytes); }
int N_GetReceiveBuffer(void* h, int* bytes) { return Socket_GetReceiveBuffer(S(h), bytes); }
int N_GetTimeouts(void* h, int* r, int* c, int* a) { return Socket_GetTimeouts(S(h), r, c, a); }
int N_ResetStatistics(void* h) { return Socket_ResetStatistics(S(h)); }
int N_GetTotals(void* h, uint64_t* r, uint64_t* w) { return Socket_GetTotals(S(h), r, w); }
int N_GetAverageRates(void* h, double* r, double* w) { return Socket_GetAverageRates(S(h), r, w); }
int N_GetPeakRates(void* h, double* r, double* w) { return Socket_GetPeakRates(S(h), r, w); }
int N_GetCurrentRates(void* h, double* r, double* w) { return Socket_GetCurrentRates(S(h), r, w); }
int N_GetRateLimits(void* h, int* r, int* w) { return Socket_GetRateLimits(S(h), r, w); }
int N_SetRateLimits(void* h, int r, int w) { return Socket_SetRateLimits(S(h), r, w); }
int N_ReadDelay(void* h, int* ms) { return Socket_ReadDelay(S(h), ms); }
int N_WriteDelay(void* h, int* ms) { return Socket_WriteDelay(S(h), ms); }
int N_GetError(void* h) { return Socket_GetError(S(h)); }
const char* N_ErrorText(int code) { return Socket_ErrorText(code); }
const char* N_GetErrorText(void* h) { return Socket_GetErrorText(S(h)); }
// Uses the same typed-local pattern as N_SetCreate and N_Accept, for a single socket.
int N_Create(void** h) {
  Socket* made = nullptr;
  int ok = Socket_Create(&made);
  *h = made;
  return ok;
}
int N_Destroy(void** h) {
  Socket* object = S(*h);
  int ok = Socket_Destroy(&object);
  *h = object;
  return ok;
}

// Positional initialisation, so the entries must follow the field order of TransportOperations.
// There are 48 of them, and kUnavailableOperations keeps the same order.
const TransportOperations kNormalOperations = {
    N_SetCapacity,     N_SetCopy,         N_SetClear,         N_SetAdd,          N_SetRemove,
    N_SetIsSet,        N_Wait,            N_SetCreate,        N_SetDestroy,      N_Open,
    N_IsOpen,          N_IsConnected,     N_Bind,             N_Connect,         N_Listen,
    N_Accept,          N_Close,           N_Write,            N_Read,            N_GetPeerName,
    N_GetLocalAddress, N_GetRemoteAddress, N_FormatAddress,   N_SetBlocking,     N_SetReuseAddress,
    N_SetLinger,       N_SetBacklog,      N_SetSendBuffer,    N_SetReceiveBuffer, N_SetTimeouts,
    N_GetBacklog,      N_GetSendBuffer,   N_GetReceiveBuffer, N_GetTimeouts,     N_ResetStatistics,
    N_GetTotals,       N_GetAverageRates, N_GetPeakRates,     N_GetCurrentRates, N_GetRateLimits,
    N_SetRateLimits,   N_ReadDelay,       N_WriteDelay,       N_GetError,        N_ErrorText,
    N_GetErrorText,    N_Create,          N_Destroy,
};

// ---------------------------------------------------------------------------------------------
// Type 2 until the UDT transport exists: every operation is a clean, logged failure.

const char kUnavailable[] = "UDT transport not available";
constexpr int UNAVAILABLE_CODE = 10045;  // "Operation not supported"

// Logs the unavailable message with the operation's name and returns 0, the failure value of the
// table's int operations. Most U_ functions end here after zeroing their outputs.
int Unavailable(const char* operation) {
  Debug_Print("%s (%s)\n", kUnavailable, operation);
  return 0;
}

// The output is zeroed before the failure, so a caller that ignores the return reads 0 rather than
// an old value. The other U_ functions with outputs do the same.
int U_SetCapacity(int* count) {
  *count = 0;
  return Unavailable("set capacity");
}
int U_SetCopy(void*, void*) { return Unavailable("set copy"); }
int U_SetClear(void*) { return Unavailable("set clear"); }
int U_SetAdd(void*, void*) { return Unavailable("set add"); }
int U_SetRemove(void*, void*) { return Unavailable("set remove"); }
// U_SetIsSet, U_IsOpen and U_IsConnected are queries that answer 0 without logging, meaning "no"
// rather than a logged failure.
int U_SetIsSet(void*, void*) { return 0; }
int U_Wait(void*, void*, void*, const int*, int, int* count) {
  *count = 0;
  return Unavailable("wait");
}
int U_SetCreate(void** set) {
  *set = nullptr;
  return Unavailable("set create");
}
// U_SetDestroy, U_Close and U_Destroy return 1 without logging, so tearing down a type 2 object
// never writes to the log.
int U_SetDestroy(void** set) {
  *set = nullptr;
  return 1;
}
int U_Open(void*, int) { return Unavailable("open"); }
int U_IsOpen(void*) { return 0; }
int U_IsConnected(void*) { return 0; }
int U_Bind(void*, IpAddress, int) { return Unavailable("bind"); }
int U_Connect(void*, IpAddress, int) { return Unavailable("connect"); }
int U_Listen(void*) { return Unavailable("listen"); }
int U_Accept(void*, void** accepted) {
  *accepted = nullptr;
  return Unavailable("accept");
}
int U_Close(void*) { return 1; }
int U_Write(void*, const void*, int, int* count) {
  *count = 0;
  return Unavailable("write");
}
int U_Read(void*, void*, int, int* count) {
  *count = 0;
  return Unavailable("read");
}
// One function fills the peer, local and remote address entries of the table: ADDRESS_NONE and
// port 0 for each.
int U_Address(void*, IpAddress* a, int* port) {
  *a = ADDRESS_NONE;
  *port = 0;
  return Unavailable("address");
}
// Copying an empty string leaves no stale address text in the caller's buffer before the failure
// is returned.
int U_FormatAddress(void*, char* text, int size) {
  Text_Copy(text, "", size);
  return Unavailable("format address");
}
// Serves every entry that sets one int option: blocking, reuse address, backlog, send buffer and
// receive buffer.
int U_Int(void*, int) { return Unavailable("option"); }
int U_Linger(void*, int, int) { return Unavailable("linger"); }
int U_SetTimeouts(void*, int, int, int) { return Unavailable("time-outs"); }
// Serves getBacklog, getSendBuffer, getReceiveBuffer, readDelay and writeDelay, each of which
// reports 0.
int U_GetInt(void*, int* value) {
  *value = 0;
  return Unavailable("option");
}
int U_GetTimeouts(void*, int* r, int* c, int* a) {
  *r = *c = *a = 0;
  return Unavailable("time-outs");
}
int U_ResetStatistics(void*) { return Unavailable("statistics"); }
int U_GetTotals(void*, uint64_t* r, uint64_t* w) {
  *r = *w = 0;
  return Unavailable("totals");
}
int U_Rates(void*, double* r, double* w) {
  *r = *w = 0;
  return Unavailable("rates");
}
int U_GetRateLimits(void*, int* r, int* w) {
  *r = *w = 0;
  return Unavailable("rate limits");
}
int U_SetRateLimits(void*, int, int) { return Unavailable("rate limits"); }
// A fixed code that needs no handle; U_ErrorText and U_GetErrorText give the matching fixed text.
int U_GetError(void*) { return UNAVAILABLE_CODE; }
const char* U_ErrorText(int) { return kUnavailable; }
const char* U_GetErrorText(void*) { return kUnavailable; }
// Always fails. With this table, Transport_SetType with type 2 returns 0 and leaves the transport
// typed but without a handle, so every FORWARD call on it then logs "no handle" and returns 0.
int U_Create(void** h) {
  *h = nullptr;
  return Unavailable("create");
}
int U_Destroy(void** h) {
  *h = nullptr;
  return 1;
}

// The table held by slot 1 until Transport_Init or Transport_SetOperations replaces it. Its 48
// entries follow kNormalOperations' order, with several positions sharing U_Address, U_Int,
// U_GetInt and U_Rates.
const TransportOperations kUnavailableOperations = {
    U_SetCapacity, U_SetCopy,       U_SetClear,      U_SetAdd,      U_SetRemove,
    U_SetIsSet,    U_Wait,          U_SetCreate,     U_SetDestroy,  U_Open,
    U_IsOpen,      U_IsConnected,   U_Bind,          U_Connect,     U_Listen,
    U_Accept,      U_Close,         U_Write,         U_Read,        U_Address,
    U_Address,     U_Address,       U_FormatAddress, U_Int,         U_Int,
    U_Linger,      U_Int,           U_Int,           U_Int,         U_SetTimeouts,
    U_GetInt,      U_GetInt,        U_GetInt,        U_GetTimeouts, U_ResetStatistics,
    U_GetTotals,   U_Rates,         U_Rates,         U_Rates,       U_GetRateLimits,
    U_SetRateLimits, U_GetInt,      U_GetInt,        U_GetError,    U_ErrorText,
    U_GetErrorText, U_Create,       U_Destroy,
};

// Process-wide and indexed by type - 1: slot 0 for type 1 and slot 1 for type 2. Transports look
// up their table on every call, so a table installed later also serves handles made earlier,
// including when they are destroyed.
const TransportOperations* gOperations[2] = {&kNormalOperations, &kUnavailableOperations};
// Names for the log and Transport_GetTypeName, indexed the same way as gOperations.
const char* const kTypeNames[2] = {"Normal", "UDT"};

// Type 1 gives index 0 and type 2 gives index 1, once the assert has accepted the type.
int IndexOf(int type) {
  CHECK_ASSERT(type == TRANSPORT_NORMAL || type == TRANSPORT_UDT, "Unknown transport type (%d)\n",
               type);
  return type - 1;
}

// The table of a transport or set whose type has been set.
const TransportOperations* OpsOfType(int type) { return gOperations[type - 1]; }

// The table of a transport that has a handle; a transport without one (no type yet, or a type
// that could not make a handle) is a logged failure, never a crash.
const TransportOperations* OpsOf(Transport* transport, const char* operation) {
  // The lookup happens at call time, so a replaced table takes effect for existing handles.
  if (transport->handle) return OpsOfType(transport->type);
  Debug_Print("Transport has no handle (%s)\n", operation);
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Process-wide

int Transport_Init() {
  // The socket layer must start first. If it fails, 0 is returned before the UDT library init and
  // the table swap.
  if (!Socket_Init()) return 0;
  UdtLibrary_Init();
  // Only the built-in placeholder is swapped for the UDT table. A table installed earlier through
  // Transport_SetOperations is kept, and a second Init finds nothing left to swap.
  if (gOperations[1] == &kUnavailableOperations) gOperations[1] = Transport_UdtOperations();
  return 1;
}

// Shuts down in the reverse order of Transport_Init and returns the socket layer's result.
int Transport_Term() {
  UdtLibrary_Term();
  return Socket_Term();
}

// A null table restores the slot's built-in default: the socket table for type 1, and for type 2
// the unavailable table rather than the table Transport_Init installs. From then on, existing
// handles are served by whatever table the slot now holds.
int Transport_SetOperations(int type, const TransportOperations* operations) {
  int index = IndexOf(type);
  if (operations) {
    gOperations[index] = operations;
  } else {
    gOperations[index] = index == 0 ? &kNormalOperations : &kUnavailableOperations;
  }
  return 1;
}

// Returns what the slot holds now; for type 2 before Transport_Init, that is the unavailable
// table.
const TransportOperations* Transport_GetOperations(int type) {
  return gOperations[IndexOf(type)];
}

// ---------------------------------------------------------------------------------------------
// Transports

int Transport_Create(Transport** transport) {
  // The new transport has no type and no handle, so no forwarded operation succeeds until
  // Transport_SetType has made a handle.
  CHECK_POINTER(transport);
  *transport = MEMORY_NEW(Transport);
  return 1;
}

int Transport_Destroy(Transport** transport) {
  CHECK_POINTER(transport);
  CHECK_OBJECT(*transport, Transport_Class);
  Transport* object = *transport;
  // Destroys the handle through the table of its current type, then frees the object. A transport
  // whose handle creation failed is only freed.
  if (object->handle) OpsOfType(object->type)->destroy(&object->handle);
  MEMORY_DELETE(*transport);
  return 1;
}

int Transport_SetType(Transport* transport, int type) {
  CHECK_OBJECT(transport, Transport_Class);
  int index = IndexOf(type);
  // Setting the same type again keeps the existing handle. A typed transport without a handle,
  // left by an earlier failed creation, retries creation instead.
  if (transport->handle && transport->type == type) return 1;
  // The old handle is destroyed with the old type's table before the type field changes, so each
  // handle goes back to the table serving its own type.
  if (transport->handle) OpsOfType(transport->type)->destroy(&transport->handle);
  transport->handle = nullptr;
  // The type is stored before creation. With the unavailable table, type 2 therefore ends with
  // type 2, a null handle and a return of 0.
  transport->type = type;
  void* made = nullptr;
  // A table that reports success but leaves the handle null is treated as a failure too.
  if (!gOperations[index]->create(&made) || !made) {
    Debug_Print("Unable to create a transport of type %d (%s)\n", type, kTypeNames[index]);
    return 0;
  }
  transport->handle = made;
  return 1;
}

int Transport_GetType(Transport* transport) {
  CHECK_OBJECT(transport, Transport_Class);
  return transport->type;
}

// Returns 0 with an empty string for an untyped transport. Otherwise it returns Text_Copy's result
// for "Normal" or "UDT".
int Transport_GetTypeName(Transport* transport, char* text, int size) {
  CHECK_OBJECT(transport, Transport_Class);
  CHECK_POINTER(text);
  if (transport->type == 0) {
    Text_Copy(text, "", size);
    return 0;
  }
  return Text_Copy(text, kTypeNames[transport->type - 1], size);
}

void* Transport_GetHandle(Transport* transport) {
  CHECK_OBJECT(transport, Transport_Class);
  return transport->handle;
}

// Only socket-layer handles can join a SocketWatch. The test compares pointers with the built-in
// socket table, so a type 1 transport served by a table installed through Transport_SetOperations
// returns 0 here.
int Transport_Watch(Transport* transport, SocketWatch* watch, int output) {
  CHECK_OBJECT(transport, Transport_Class);
  CHECK_POINTER(watch);
  if (!transport->handle || OpsOfType(transport->type) != &kNormalOperations) return 0;
  return SocketWatch_Add(watch, S(transport->handle), output);
}

// Body shared by the forwarding functions. It checks the object and gets the table through OpsOf,
// which logs and gives null when there is no handle; it then returns 0, or else the named call's
// result on the handle, unchanged.
#define FORWARD(name, call)                                        \
  CHECK_OBJECT(transport, Transport_Class);                        \
  const TransportOperations* ops = OpsOf(transport, name);         \
  if (!ops) return 0;                                              \
  return ops->call

int Transport_Open(Transport* transport, int kind) {
  FORWARD("open", open(transport->handle, kind));
}
// IsOpen, IsConnected, Close and GetError skip FORWARD, so a transport without a handle gets a
// quiet answer instead of a log line: not open, not connected, closed with success, error 0.
int Transport_IsOpen(Transport* transport) {
  CHECK_OBJECT(transport, Transport_Class);
  if (!transport->handle) return 0;
  return OpsOfType(transport->type)->isOpen(transport->handle);
}
int Transport_IsConnected(Transport* transport) {
  CHECK_OBJECT(transport, Transport_Class);
  if (!transport->handle) return 0;
  return OpsOfType(transport->type)->isConnected(transport->handle);
}
int Transport_Bind(Transport* transport, IpAddress address, int port) {
  FORWARD("bind", bind(transport->handle, address, port));
}
int Transport_Connect(Transport* transport, IpAddress address, int port) {
  FORWARD("connect", connect(transport->handle, address, port));
}
int Transport_Listen(Transport* transport) {
  FORWARD("listen", listen(transport->handle));
}

// The accepted transport is made only when accept succeeds with a non-null handle; on any failure
// *accepted stays null. It takes the listening transport's type, and the caller frees it with
// Transport_Destroy.
int Transport_Accept(Transport* listening, Transport** accepted) {
  CHECK_OBJECT(listening, Transport_Class);
  CHECK_POINTER(accepted);
  *accepted = nullptr;
  const TransportOperations* ops = OpsOf(listening, "accept");
  if (!ops) return 0;
  void* handle = nullptr;
  if (!ops->accept(listening->handle, &handle) || !handle) return 0;
  Transport* made = MEMORY_NEW(Transport);
  made->handle = handle;
  made->type = listening->type;
  *accepted = made;
  return 1;
}

int Transport_Close(Transport* transport) {
  CHECK_OBJECT(transport, Transport_Class);
  if (!transport->handle) return 1;
  return OpsOfType(transport->type)->close(transport->handle);
}
int Transport_Write(Transport* transport, const void* data, int size, int* count) {
  FORWARD("write", write(transport->handle, data, size, count));
}
int Transport_Read(Transport* transport, void* buffer, int size, int* count) {
  FORWARD("read", read(transport->handle, buffer, size, count));
}
int Transport_GetPeerName(Transport* transport, IpAddress* address, int* port) {
  FORWARD("peer name", getPeerName(transport->handle, address, port));
}
int Transport_GetLocalAddress(Transport* transport, IpAddress* address, int* port) {
  FORWARD("local address", getLocalAddress(transport->handle, address, port));
}
int Transport_GetRemoteAddress(Transport* transport, IpAddress* address, int* port) {
  FORWARD("remote address", getRemoteAddress(transport->handle, address, port));
}
int Transport_FormatAddress(Transport* transport, char* text, int size) {
  FORWARD("format address", formatAddress(transport->handle, text, size));
}
int Transport_SetBlocking(Transport* transport, int mode) {
  FORWARD("blocking", setBlocking(transport->handle, mode));
}
int Transport_SetReuseAddress(Transport* transport, int on) {
  FORWARD("reuse address", setReuseAddress(transport->handle, on));
}
int Transport_SetLinger(Transport* transport, int on, int seconds) {
  FORWARD("linger", setLinger(transport->handle, on, seconds));
}
int Transport_SetBacklog(Transport* transport, int backlog) {
  FORWARD("backlog", setBacklog(transport->handle, backlog));
}
int Transport_SetSendBuffer(Transport* transport, int bytes) {
  FORWARD("send buffer", setSendBuffer(transport->handle, bytes));
}
int Transport_SetReceiveBuffer(Transport* transport, int bytes) {
  FORWARD("receive buffer", setReceiveBuffer(transport->handle, bytes));
}
int Transport_SetTimeouts(Transport* transport, int readMs, int connectMs, int acceptMs) {
  FORWARD("time-outs", setTimeouts(transport->handle, readMs, connectMs, acceptMs));
}
int Transport_GetTimeouts(Transport* transport, int* readMs, int* connectMs, int* acceptMs) {
  FORWARD("time-outs", getTimeouts(transport->handle, readMs, connectMs, acceptMs));
}
int Transport_ResetStatistics(Transport* transport) {
  FORWARD("statistics", resetStatistics(transport->handle));
}
int Transport_GetTotals(Transport* transport, uint64_t* bytesRead, uint64_t* bytesWritten) {
  FORWARD("totals", getTotals(transport->handle, bytesRead, bytesWritten));
}
int Transport_GetAverageRates(Transport* transport, double* readRate, double* writeRate) {
  FORWARD("average rates", getAverageRates(transport->handle, readRate, writeRate));
}
int Transport_GetPeakRates(Transport* transport, double* readRate, double* writeRate) {
  FORWARD("peak rates", getPeakRates(transport->handle, readRate, writeRate));
}
int Transport_GetCurrentRates(Transport* transport, double* readRate, double* writeRate) {
  FORWARD("current rates", getCurrentRates(transport->handle, readRate, writeRate));
}
int Transport_GetRateLimits(Transport* transport, int* readLimit, int* writeLimit) {
  FORWARD("rate limits", getRateLimits(transport->handle, readLimit, writeLimit));
}
int Transport_SetRateLimits(Transport* transport, int readLimit, int writeLimit) {
  FORWARD("rate limits", setRateLimits(transport->handle, readLimit, writeLimit));
}
int Transport_ReadDelay(Transport* transport, int* ms) {
  FORWARD("read delay", readDelay(transport->handle, ms));
}
int Transport_WriteDelay(Transport* transport, int* ms) {
  FORWARD("write delay", writeDelay(transport->handle, ms));
}

int Transport_GetError(Transport* transport) {
  CHECK_OBJECT(transport, Transport_Class);
  if (!transport->handle) return 0;
  return OpsOfType(transport->type)->getError(transport->handle);
}

// Without a handle, a fixed text is returned; otherwise the text comes from the type's table.
const char* Transport_GetErrorText(Transport* transport) {
  CHECK_OBJECT(transport, Transport_Class);
  if (!transport->handle) return "Transport has no handle";
  return OpsOfType(transport->type)->getErrorText(transport->handle);
}

// A type 2 transport is reported as TCP whether or not it has a handle. A type 1 transport asks
// the socket layer, and one without a handle gives kind 0 and a return of 0.
int Transport_GetSocketKind(Transport* transport, int* kind) {
  CHECK_OBJECT(transport, Transport_Class);
  CHECK_POINTER(kind);
  if (transport->type == TRANSPORT_UDT) {
    *kind = SOCKET_KIND_TCP;
    return 1;
  }
  if (!transport->handle) {
    *kind = 0;
    return 0;
  }
  return Socket_GetKind(S(transport->handle), kind);
}

// Addressed datagram I/O exists only in the socket layer, so this calls it directly instead of
// going through the table. The assert requires type 1 with a handle.
int Transport_WriteIP(Transport* transport, IpAddress address, int port, const void* data,
                      int size, int* count) {
  CHECK_OBJECT(transport, Transport_Class);
  CHECK_ASSERT(transport->type == TRANSPORT_NORMAL && transport->handle,
               "Transport_WriteIP on a transport of type %d\n", transport->type);
  return Socket_WriteIP(S(transport->handle), address, port, data, size, count);
}

int Transport_ReadIP(Transport* transport, IpAddress* address, int* port, void* buffer, int size,
                     int* count) {
  CHECK_OBJECT(transport, Transport_Class);
  CHECK_ASSERT(transport->type == TRANSPORT_NORMAL && transport->handle,
               "Transport_ReadIP on a transport of type %d\n", transport->type);
  return Socket_ReadIP(S(transport->handle), address, port, buffer, size, count);
}

// ---------------------------------------------------------------------------------------------
// Sets

int TransportSet_Create(TransportSet** set) {
  // A set starts untyped, like a transport; TransportSet_SetType creates its handle set.
  CHECK_POINTER(set);
  *set = MEMORY_NEW(TransportSet);
  return 1;
}

int TransportSet_Destroy(TransportSet** set) {
  CHECK_POINTER(set);
  CHECK_SET(*set);
  TransportSet* object = *set;
  if (object->set) OpsOfType(object->type)->setDestroy(&object->set);
  MEMORY_DELETE(*set);
  return 1;
}

// Follows Transport_SetType: the same type with a set is a no-op, a type change destroys the old
// set with the old table, and the type is stored even when setCreate fails.
int TransportSet_SetType(TransportSet* set, int type) {
  CHECK_SET(set);
  int index = IndexOf(type);
  if (set->set && set->type == type) return 1;
  if (set->set) OpsOfType(set->type)->setDestroy(&set->set);
  set->set = nullptr;
  set->type = type;
  void* made = nullptr;
  if (!gOperations[index]->setCreate(&made) || !made) {
    Debug_Print("Unable to create a transport set of type %d (%s)\n", type, kTypeNames[index]);
    return 0;
  }
  set->set = made;
  return 1;
}

int TransportSet_GetType(TransportSet* set) {
  CHECK_SET(set);
  return set->type;
}

int TransportSet_Clear(TransportSet* set) {
  CHECK_SET(set);
  if (!set->set) return 0;
  return OpsOfType(set->type)->setClear(set->set);
}

// Add and Remove assert that the set and the transport share a type, since one table's handles
// cannot go into another table's sets. A missing set or handle returns 0 without a log.
int TransportSet_Add(TransportSet* set, Transport* transport) {
  CHECK_SET(set);
  CHECK_OBJECT(transport, Transport_Class);
  CHECK_ASSERT(set->type == transport->type, "Transport type mismatch (%d != %d)\n", set->type,
               transport->type);
  if (!set->set || !transport->handle) return 0;
  return OpsOfType(set->type)->setAdd(set->set, transport->handle);
}

int TransportSet_Remove(TransportSet* set, Transport* transport) {
  CHECK_SET(set);
  CHECK_OBJECT(transport, Transport_Class);
  CHECK_ASSERT(set->type == transport->type, "Transport type mismatch (%d != %d)\n", set->type,
               transport->type);
  if (!set->set || !transport->handle) return 0;
  return OpsOfType(set->type)->setRemove(set->set, transport->handle);
}

int TransportSet_IsSet(TransportSet* set, Transport* transport) {
  CHECK_SET(set);
  CHECK_OBJECT(transport, Transport_Class);
  // IsSet is a query, so a type mismatch counts as "not set" instead of failing the assert.
  if (!set->set || !transport->handle || set->type != transport->type) return 0;
  return OpsOfType(set->type)->setIsSet(set->set, transport->handle);
}

// Both sets must share a type and have handle sets; the copy then goes through their table.
int TransportSet_Copy(TransportSet* set, TransportSet* source) {
  CHECK_SET(set);
  CHECK_SET(source);
  CHECK_ASSERT(set->type == source->type, "Transport type mismatch (%d != %d)\n", set->type,
               source->type);
  if (!set->set || !source->set) return 0;
  return OpsOfType(set->type)->setCopy(set->set, source->set);
}

// An untyped set reports 0. Otherwise the type's capacity is returned, which does not depend on
// this set.
int TransportSet_Capacity(TransportSet* set, int* count) {
  CHECK_SET(set);
  CHECK_POINTER(count);
  *count = 0;
  if (set->type == 0) return 0;
  return OpsOfType(set->type)->setCapacity(count);
}

// Waits on up to three sets of one type with a single call to that type's wait. Null sets are
// skipped, and all the others must share a type. Example: a read set of type 1, a null write set
// and an error set of type 1 give type 1, so gOperations[0]->wait is called with a null write set.
int Transport_Wait(TransportSet* readSet, TransportSet* writeSet, TransportSet* errorSet,
                   const int* cancel, int timeoutMs, int* count) {
  CHECK_POINTER(count);
  *count = 0;
  int type = 0;
  for (TransportSet* set : {readSet, writeSet, errorSet}) {
    if (!set) continue;
    CHECK_SET(set);
    CHECK_ASSERT(type == 0 || set->type == type, "Transport set type mismatch (%d != %d)\n",
                 set->type, type);
    type = set->type;
  }
  // No set given, or every given set untyped: there is nothing to wait on, so the function returns
  // success with count 0 and never calls a wait.
  if (type == 0) return 1;
  int index = IndexOf(type);
  // A set with no handle set fails here with a log, before the wait. This also catches an untyped
  // set listed before typed ones, which the type check above lets through.
  for (TransportSet* set : {readSet, writeSet, errorSet})
    if (set && !set->set) return Unavailable("wait on a set without a handle set");
  // Absent sets go to the wait as null, and count is whatever the type's wait reports.
  return gOperations[index]->wait(readSet ? readSet->set : nullptr,
                                  writeSet ? writeSet->set : nullptr,
                                  errorSet ? errorSet->set : nullptr, cancel, timeoutMs, count);
}
