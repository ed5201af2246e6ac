// Socket layer: IPv4 TCP and UDP sockets with blocking or non-blocking use, time-outs
// enforced by polling so that a cancel flag can interrupt them, per-second byte budgets, byte and
// rate statistics, error texts and address functions. Every operation returns 1 for success and 0
// for failure unless noted; a system failure stores its code (the error-code table, the same on
// every platform) as the socket's last error. 1460 is a time-out of this layer.
#pragma once
#include <cstdint>

// Error codes that callers test for (the full table is in socket.cpp).
constexpr int SOCKET_OK = 0;
constexpr int SOCKET_ERROR_TIMEOUT = 1460;
constexpr int SOCKET_ERROR_WOULDBLOCK = 10035;
constexpr int SOCKET_ERROR_INPROGRESS = 10036;
constexpr int SOCKET_ERROR_INVALID = 10022;
constexpr int SOCKET_ERROR_ADDRINUSE = 10048;
constexpr int SOCKET_ERROR_ADDRNOTAVAIL = 10049;
constexpr int SOCKET_ERROR_NOBUFS = 10055;
constexpr int SOCKET_ERROR_NOTCONN = 10057;
constexpr int SOCKET_ERROR_TIMEDOUT = 10060;
constexpr int SOCKET_ERROR_REFUSED = 10061;
constexpr int SOCKET_ERROR_RESET = 10054;
constexpr int SOCKET_ERROR_HOST_NOT_FOUND = 11001;
constexpr int SOCKET_ERROR_TRY_AGAIN = 11002;
constexpr int SOCKET_ERROR_NO_RECOVERY = 11003;
constexpr int SOCKET_ERROR_NO_DATA = 11004;

// Socket kinds for Socket_Open (all IPv4). Only TCP and UDP are used by the system.
constexpr int SOCKET_KIND_TCP = 1;
constexpr int SOCKET_KIND_UDP = 2;
constexpr int SOCKET_KIND_PROTO3 = 3;
constexpr int SOCKET_KIND_ICMP = 4;
constexpr int SOCKET_KIND_DGRAM5 = 5;
constexpr int SOCKET_KIND_DGRAM6 = 6;
constexpr int SOCKET_KIND_RAW = 10;

constexpr int SOCKET_DEFAULT_TIMEOUT_MS = 300000;  // read and connect
constexpr int SOCKET_DEFAULT_BACKLOG = 5;
constexpr int SOCKET_SET_CAPACITY = 64;
constexpr int HOST_NAME_SIZE = 256;  // including the terminator
constexpr int ADDRESS_TEXT_SIZE = 24;  // "255.255.255.255:65535" and the terminator

// Four bytes, the first octet of the dotted form first (network order). Ports travel beside it
// as plain integers in host order.
struct IpAddress {
  uint8_t octet[4];
};

// The reserved in-band values. They are translated only where this layer binds (0.0.0.2 = any
// local address) or sets multicast options; a connect or a datagram send to any 0.0.0.0/8
// address is refused (error 10049), so an address learnt from outside never turns into
// "any" or the broadcast address. A caller that means broadcast on purpose translates the value
// with Address_ToSystem first.
constexpr IpAddress ADDRESS_NONE = {{0, 0, 0, 0}};
constexpr IpAddress ADDRESS_BROADCAST_INBAND = {{0, 0, 0, 1}};  // 255.255.255.255
constexpr IpAddress ADDRESS_ANY = {{0, 0, 0, 2}};               // 0.0.0.0, all interfaces
constexpr IpAddress ADDRESS_BROADCAST_INBAND2 = {{0, 0, 0, 3}};  // 255.255.255.255
constexpr IpAddress ADDRESS_LOOPBACK = {{127, 0, 0, 1}};

struct HostRecord {
  char name[HOST_NAME_SIZE];
  IpAddress address;
  int port;
};

struct Socket;
struct SocketSet;

// Process-wide. Init may be called more than once (counted); Term undoes one Init and, at the
// last one, waits a bounded time for name lookups still running.
int Socket_Init();
int Socket_Term();

// Object life.
int Socket_Create(Socket** socket);
int Socket_Destroy(Socket** socket);  // closes an open handle first; clears the pointer
int Socket_Open(Socket* socket, int kind);
int Socket_Close(Socket* socket);       // success at once when not open
int Socket_IsOpen(Socket* socket);      // 1 or 0
int Socket_Disconnect(Socket* socket);  // shuts down both directions of a stream, keeps it open

// The cancel flag: the only field another thread may write. 1 asks a blocking connect, read or
// accept in progress to give up (within a second; every 10 ms for accept).
int Socket_SetCancel(Socket* socket, int flag);
int Socket_GetCancel(Socket* socket);

// Options; each fails on a closed socket.
int Socket_SetBlocking(Socket* socket, int mode);  // 1 blocking, 0 non-blocking
int Socket_GetBlocking(Socket* socket, int* mode);
int Socket_SetTimeouts(Socket* socket, int readMs, int connectMs, int acceptMs);  // accept 0 = none
int Socket_GetTimeouts(Socket* socket, int* readMs, int* connectMs, int* acceptMs);
int Socket_SetBacklog(Socket* socket, int backlog);  // 0 means the default 5
int Socket_GetBacklog(Socket* socket, int* backlog);  // 0 when the backlog is the default 5
int Socket_SetReuseAddress(Socket* socket, int on);
int Socket_SetNagle(Socket* socket, int on);  // 1 leaves coalescing on; else sets no-delay
int Socket_SetSendBuffer(Socket* socket, int bytes);
int Socket_GetSendBuffer(Socket* socket, int* bytes);
int Socket_SetReceiveBuffer(Socket* socket, int bytes);
int Socket_GetReceiveBuffer(Socket* socket, int* bytes);
int Socket_SetMulticastInterface(Socket* socket, IpAddress address);
int Socket_JoinMulticastGroup(Socket* socket, IpAddress group, IpAddress interfaceAddress);
int Socket_SetBroadcast(Socket* socket, int on);  // needed to send to 255.255.255.255
int Socket_SetLinger(Socket* socket, int on, int seconds);
int Socket_SetRateLimits(Socket* socket, int readBytesPerSecond, int writeBytesPerSecond);
int Socket_GetRateLimits(Socket* socket, int* readBytesPerSecond, int* writeBytesPerSecond);

// Connections and data.
int Socket_Bind(Socket* socket, IpAddress address, int port);  // stores the bound address/port
int Socket_Listen(Socket* socket);
int Socket_Accept(Socket* listening, Socket** accepted);  // creates *accepted
// Blocking mode: waits up to the connect time-out (cancel flag honoured) and fails on refusal.
// Non-blocking mode: succeeds with the connection in progress; its end is found by waiting with
// the socket in the write set (a refused or failed connect is never reported writable: it shows
// in the error set, with the socket's last error set) or with Socket_CheckConnect.
int Socket_Connect(Socket* socket, IpAddress address, int port);
// State of a non-blocking connect without waiting: 1 with *connected 1 when the connection is
// made, 1 with *connected 0 while in progress, 0 when it failed (last error set, e.g. 10061).
int Socket_CheckConnect(Socket* socket, int* connected);
// Stream read. A blocking socket waits up to the read time-out (1460 on expiry). The peer
// closing the stream fails with last error 0; a non-blocking read without data succeeds with 0.
int Socket_Read(Socket* socket, void* buffer, int size, int* count);
// Stream write; never waits. Would-block and no-buffer-space succeed with count 0.
int Socket_Write(Socket* socket, const void* data, int size, int* count);
// Datagram read with the sender's address (also stored as the socket's address and port). A
// datagram of length 0 is a datagram: success with count 0 and the sender filled in. No datagram
// waiting on a non-blocking socket also succeeds with count 0 and the sender 0.0.0.0:0.
// Budgets never cut a datagram: while any of this second's budget is left, a whole one is read
// or sent; with none left both succeed with count 0.
int Socket_ReadIP(Socket* socket, IpAddress* address, int* port, void* buffer, int size,
                  int* count);
int Socket_WriteIP(Socket* socket, IpAddress address, int port, const void* data, int size,
                   int* count);

// Waits for readiness of the sockets in the given sets (any may be null); each given set is
// replaced by its ready members. cancel (may be null) is an int the caller owns, read once per
// slice of at most one second. No sockets in any set: 0 ready at once. A time-out of 0 polls once.
int Socket_Wait(SocketSet* readSet, SocketSet* writeSet, SocketSet* errorSet, const int* cancel,
                int timeoutMs, int* count);

int SocketSet_Create(SocketSet** set);
int SocketSet_Destroy(SocketSet** set);
int SocketSet_Clear(SocketSet* set);
int SocketSet_Add(SocketSet* set, Socket* socket);  // ignored for a closed socket or a 65th
int SocketSet_Remove(SocketSet* set, Socket* socket);
int SocketSet_IsSet(SocketSet* set, Socket* socket);  // 1 or 0
int SocketSet_Copy(SocketSet* set, SocketSet* source);
int SocketSet_Capacity(int* count);  // 64
int SocketSet_GetCount(SocketSet* set);

// A wait over any number of sockets, whatever their descriptor numbers, and a wake-up that any
// thread may signal. Each socket is watched for input and, when asked, for output (a connect
// under way, bytes waiting to go). A direction whose rate budget is spent for this second is left
// out of the watch, and the wait ends when that budget refills.
struct SocketWatch;
int SocketWatch_Create(SocketWatch** watch);
int SocketWatch_Destroy(SocketWatch** watch);
int SocketWatch_Clear(SocketWatch* watch);
int SocketWatch_Add(SocketWatch* watch, Socket* socket, int output);  // a closed socket is ignored
int SocketWatch_Count(SocketWatch* watch);
int SocketWatch_Wake(SocketWatch* watch);  // any thread: the current or next wait ends at once
// Waits up to timeoutMs (below 0: without limit) for a socket, the wake-up or a budget refill;
// *ready counts the sockets that are ready, and the wake-up when it was signalled.
int SocketWatch_Wait(SocketWatch* watch, int timeoutMs, int* ready);

// Queries.
int Socket_GetError(Socket* socket);             // the last error code
const char* Socket_GetErrorText(Socket* socket);  // text of the last error
const char* Socket_ErrorText(int code);           // never null; "Unknown error code" when unknown
int Socket_GetKind(Socket* socket, int* kind);    // fails when closed
int Socket_GetLocalAddress(Socket* socket, IpAddress* address, int* port);   // from the system
int Socket_GetRemoteAddress(Socket* socket, IpAddress* address, int* port);  // stored; closed fails
int Socket_GetPeerName(Socket* socket, IpAddress* address, int* port);       // from the system
int Socket_FormatAddress(Socket* socket, char* text, int size);  // "%d.%d.%d.%d:%d"
int Socket_IsConnected(Socket* socket);  // open and produced by Socket_Accept
int Socket_GetTotals(Socket* socket, uint64_t* bytesRead, uint64_t* bytesWritten);
int Socket_ResetStatistics(Socket* socket);
// Milliseconds until the next whole second when that direction's budget is used up, else 0.
int Socket_ReadDelay(Socket* socket, int* ms);
int Socket_WriteDelay(Socket* socket, int* ms);
int Socket_GetAverageRates(Socket* socket, double* readRate, double* writeRate);
int Socket_GetPeakRates(Socket* socket, double* readRate, double* writeRate);
int Socket_GetCurrentRates(Socket* socket, double* readRate, double* writeRate);

// Address functions (no socket needed).
// Dotted quad only: four decimal parts 0..255 separated by exactly three dots, at most 20
// characters; an empty part, a part above 255 or any other character fails.
int Address_Parse(const char* text, IpAddress* address);
int Address_ToHost32(IpAddress address, uint32_t* value);  // first octet most significant
IpAddress Address_FromHost32(uint32_t value);
IpAddress Address_Make(int a, int b, int c, int d);
int Address_Equal(IpAddress a, IpAddress b);  // 1 or 0
int Address_Format(IpAddress address, char* text, int size);  // "%d.%d.%d.%d"
// The address handed to the system for the in-band values: 0.0.0.2 -> 0.0.0.0, 0.0.0.1 and
// 0.0.0.3 -> 255.255.255.255, any other unchanged. Always succeeds.
int Address_ToSystem(IpAddress address, IpAddress* system);
// 1 when a peer address learnt from outside (tracker, peer exchange, DHT) may be contacted: not
// 0.0.0.0/8, not multicast 224.0.0.0/4, not 240.0.0.0/4 (which holds 255.255.255.255).
int Address_IsUsablePeer(IpAddress address);
// 1 for 10/8, 172.16/12 and 192.168/16.
int Address_IsPrivate(IpAddress address);
int Address_GetPrivate(IpAddress* address);  // a private address of this machine
// The index-th IPv4 address of this machine's interfaces (non-loopback first; loopback only
// when there is no other); fails when there are fewer.
int Address_GetLocal(int index, IpAddress* address);
// The gateway of the system's IPv4 default route; 0 when there is none.
int Address_GetDefaultGateway(IpAddress* address);
// Hardware address of the index-th adapter that has one (loopback excluded); length must be 6.
int Address_GetMac(int index, uint8_t* bytes, int length);

// Blocking name lookup: for callers off the engine's manager thread. A dotted quad is taken
// as it is (name unchanged); otherwise the system lookup gives the canonical name and the first
// IPv4 address. A failure leaves the record untouched. The port is not changed.
int Host_Lookup(HostRecord* record, const char* name);

// Asynchronous name lookup whose state the caller polls (the manager thread never blocks on a
// lookup). Start never waits: a dotted quad completes at once, a name goes to a worker thread.
constexpr int HOST_LOOKUP_PENDING = 0;
constexpr int HOST_LOOKUP_DONE = 1;
constexpr int HOST_LOOKUP_FAILED = 2;
struct HostLookup;
int Host_LookupStart(HostLookup** lookup, const char* name);
// Reports the state; returns 1 only when the lookup is DONE, with *record filled (its port
// set to 0). FAILED gives *error (may be null) the code, e.g. 11001 "Host not found".
int Host_LookupPoll(HostLookup* lookup, int* state, HostRecord* record, int* error);
// Never waits: a worker still running finishes alone and frees what it holds.
int Host_LookupDestroy(HostLookup** lookup);

// Byte order of 32-bit and 16-bit values on the wire.
uint32_t Socket_HostToNetwork32(uint32_t value);
uint32_t Socket_NetworkToHost32(uint32_t value);
uint16_t Socket_HostToNetwork16(uint16_t value);
uint16_t Socket_NetworkToHost16(uint16_t value);
