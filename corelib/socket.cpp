// Socket layer over the platform layer of os_socket.h.
#include "corelib/socket.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/os_clock.h"
#include "corelib/os_socket.h"
#include "corelib/text.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "corelib/socket";

// Each of these handles is stored in the classHandle field of its objects and passed to
// CHECK_OBJECT by every call that takes such an object.
DEBUG_CLASS(Socket_Class, "corelib/socket");
DEBUG_CLASS(SocketSet_Class, "corelib/socket/set");
DEBUG_CLASS(HostLookup_Class, "corelib/socket/lookup");
DEBUG_CLASS(SocketWatch_Class, "corelib/socket/watch");

namespace {

// The length of one poll in AcceptWaiting, and also the amount taken from the accept time-out per
// round. With a 100 ms accept time-out, the tenth failed accept leaves 0, which is not below zero,
// so the eleventh reports the time-out after about ten slices.
constexpr int ACCEPT_SLICE_MS = 10;
// The longest single poll in WaitSets, so a cancel request is noticed within about a second even
// under a long time-out.
constexpr int WAIT_SLICE_MS = 1000;
// The most detached lookup threads that may run at once; StartWorker refuses to start more.
constexpr int MAX_LOOKUP_WORKERS = 32;
// How long Socket_Term waits for running lookup threads before it goes on with the platform
// cleanup.
constexpr int LOOKUP_DRAIN_MS = 10000;

// One direction's traffic accounting: the total since the last reset, the bytes of the current
// whole second, an optional per-second byte budget, the rate of the last finished second and the
// highest such rate seen.
struct Direction {
  uint64_t total = 0;
  int64_t second = 0;  // whole second of the seconds clock the counter belongs to
  // Bytes counted within the second named by the field above; ApplyBudget and BudgetDelay compare
  // it with limit only while that second is still the current one.
  int thisSecond = 0;
  // Bytes per second allowed, 0 for no budget. Socket_SetRateLimits stores negatives as 0, and
  // ResetStatistics leaves the limit as it is.
  int limit = 0;
  // The byte count of the last second that was rolled over. CurrentRate reports 0 once it is more
  // than four seconds old.
  double lastRate = 0;
  double peakRate = 0;
};

// A null flag reads as 0, so WaitSets can run without a cancel flag. The acquire load pairs with
// the release store below, because the flag is set from other threads.
int LoadFlag(const int* flag) { return flag ? __atomic_load_n(flag, __ATOMIC_ACQUIRE) : 0; }
void StoreFlag(int* flag, int value) { __atomic_store_n(flag, value, __ATOMIC_RELEASE); }

}  // namespace

// The state of one socket object. Most calls clear lastError first, check the handle and record
// the system code on failure.
struct Socket {
  const char* classHandle = Socket_Class;
  int cancel = 0;  // written by other threads through Socket_SetCancel (atomic access)
  // OS_SOCKET_NONE marks a closed socket. IsClosed rejects it, and the query calls still return
  // stored values but report 0.
  OsSocket handle = OS_SOCKET_NONE;
  int lastError = 0;
  // The mode the caller asked for. Accept and Connect switch the system socket to non-blocking for
  // their own waits and put it back afterwards, so this field does not always match the system
  // mode during those calls.
  int blocking = 1;
  // Set only on objects made by Socket_Accept. Socket_IsConnected depends on it.
  int accepted = 0;
  // The wait in milliseconds before a blocking Read or ReadIP. A value of 0 or less becomes a
  // single zero-time poll in WaitSets.
  int readTimeout = SOCKET_DEFAULT_TIMEOUT_MS;
  int connectTimeout = SOCKET_DEFAULT_TIMEOUT_MS;
  // 0 means Socket_Accept waits until a connection arrives or a cancel request comes.
  int acceptTimeout = 0;
  int backlog = SOCKET_DEFAULT_BACKLOG;
  // The SOCKET_KIND_ value given to Socket_Open; it is 0 while closed.
  int kind = 0;
  // The remote end after Connect, Accept or ReadIP, and the local end after Bind.
  // Socket_GetRemoteAddress and Socket_FormatAddress report whichever was stored last.
  IpAddress address = {};
  int port = 0;
  int connecting = 0;    // a non-blocking connect is under way
  int connectError = 0;  // the code a non-blocking connect failed with, 0 otherwise
  // The Time_Seconds value of the last reset; Socket_GetAverageRates divides the totals by the
  // time since then.
  double statisticsStart = 0;
  Direction read;
  Direction write;
};

// A bounded list of distinct sockets that it does not own. WaitSets rewrites it in place so that
// only the ready members remain.
struct SocketSet {
  const char* classHandle = SocketSet_Class;
  int count = 0;
  // Only the first count slots are in use; Clear, Remove and KeepReady set the slots beyond count
  // to null.
  Socket* members[SOCKET_SET_CAPACITY] = {};
};

// ---------------------------------------------------------------------------------------------
// Error texts

namespace {

struct ErrorRow {
  int code;
  const char* text;
};

// Socket_ErrorText searches this table in order, so the position of a row does not matter as long
// as each code appears once.
const ErrorRow kErrorTable[] = {
    {0, "No Error"},
    {10013, "Permission denied"},
    {10048, "Address already in use"},
    {10049, "Cannot assign requested address"},
    {10047, "Address family not supported by protocol family"},
    {10037, "Operation already in progress"},
    {10009, "Bad file number"},
    {10103, "Cancelled"},
    {10053, "Software caused connection abort"},
    {10061, "Connection refused"},
    {10054, "Connection reset by peer"},
    {10039, "Destination address required"},
    {10101, "Graceful shutdown in progress"},
    {10069, "Disk quota"},
    {10014, "Bad address"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10036, "Operation now in progress"},
    {10004, "Interrupted function call"},
    {10022, "Invalid argument"},
    {10104, "Invalid proctable"},
    {10105, "Invalid provider"},
    {10056, "Socket is already connected"},
    {10062, "Loop"},
    {10024, "Too many open files"},
    {10040, "Message too long"},
    {10063, "Name too long"},
    {10050, "Network is down"},
    {10052, "Network dropped connection on reset"},
    {10051, "Network is unreachable"},
    {10055, "No buffer space available"},
    {10102, "No more"},
    {10042, "Bad protocol option"},
    {10057, "Socket is not connected"},
    {10066, "Directory not empty"},
    {10038, "Socket operation on non-socket"},
    {10045, "Operation not supported"},
    {10046, "Protocol family not supported"},
    {10067, "Too many processes"},
    {10043, "Protocol not supported"},
    {10041, "Protocol wrong type for socket"},
    {10106, "Provider failed to init"},
    {10112, "Refused"},
    {10071, "Remote"},
    {10058, "Cannot send after socket shutdown"},
    {10044, "Socket type not supported"},
    {10070, "Stale"},
    {10060, "Connection timed out"},
    {10059, "Too many references"},
    {10068, "Too many users"},
    {10035, "Resource temporarily unavailable"},
    {11001, "Host not found"},
    {10093, "Successful WSAStartup not yet performed"},
    {11004, "Valid name, no data record of requested type"},
    {11003, "This is a non-recoverable error"},
    {10108, "Service not found"},
    {10107, "Network subsystem call failed"},
    {10091, "Network subsystem is unavailable"},
    {11002, "Non-authoritative host not found"},
    {10109, "Type not found"},
    {10092, "WINSOCK.DLL version out of range"},
    {10111, "Cancelled"},
    {10110, "No more"},
    {1460, "Timeout"},
};
// Stops the build when rows are added or removed without this count being changed.
static_assert(sizeof kErrorTable / sizeof kErrorTable[0] == 64);

}  // namespace

// A linear search that never returns null. An unknown code is printed in decimal and hex, and a
// generic text is returned.
const char* Socket_ErrorText(int code) {
  for (const ErrorRow& row : kErrorTable)
    if (row.code == code) return row.text;
  Debug_Print("\nUnknown (%d) (0x%.8X)\n", code, unsigned(code));
  return "Unknown error code";
}

int Socket_GetError(Socket* socket) {
  CHECK_OBJECT(socket, Socket_Class);
  return socket->lastError;
}

const char* Socket_GetErrorText(Socket* socket) {
  CHECK_OBJECT(socket, Socket_Class);
  return Socket_ErrorText(socket->lastError);
}

// ---------------------------------------------------------------------------------------------
// Statistics and budgets

namespace {

// Floors the clock value, so 12.7 s and 12.0 s both fall in second 12. Byte counters are keyed by
// this value.
int64_t WholeSecond(double now) { return int64_t(std::floor(now)); }

// Restarts both directions at the current second. Limits are left alone, so a rate limit set
// before Socket_Connect survives the reset that Connect performs.
void ResetStatistics(Socket* socket) {
  double now = Time_Seconds();
  socket->statisticsStart = now;
  for (Direction* d : {&socket->read, &socket->write}) {
    d->total = 0;
    d->second = WholeSecond(now);
    d->thisSecond = 0;
    d->lastRate = 0;
    d->peakRate = 0;
  }
}

// Adds to the current second while the clock stays in it. The first count in a later second closes
// the old one. For example, 300 bytes in second 100 and then 50 at 101.2 give lastRate 300,
// thisSecond 50 and second 101. If the next count comes at 106 instead, the gap of 5 still updates
// the peak with 300, but lastRate becomes 0.
void CountBytes(Direction* d, int n) {
  int64_t second = WholeSecond(Time_Seconds());
  d->total += uint64_t(n);
  if (second == d->second) {
    d->thisSecond += n;
    return;
  }
  d->lastRate = d->thisSecond;
  if (d->lastRate > d->peakRate) d->peakRate = d->lastRate;
  // A finished second older than four seconds no longer stands for the present rate; the peak
  // above has already taken it into account.
  if (second - d->second > 4) d->lastRate = 0;
  d->second = second;
  d->thisSecond = n;
}

// Cuts a request down to what is left of this second's budget. With limit 1000 and 700 already
// counted this second, a request of 500 becomes 300. Once the clock has moved to a new second the
// full 1000 is available, because thisSecond still belongs to the old one. The callers treat a
// result of 0 as "nothing now" and report success.
int ApplyBudget(const Direction* d, int size) {
  if (d->limit <= 0) return size;
  int64_t allowed = d->limit;
  if (WholeSecond(Time_Seconds()) == d->second) allowed -= d->thisSecond;
  if (allowed < 0) allowed = 0;
  return size < allowed ? size : int(allowed);
}

// The milliseconds until the next whole second, but only when this second's budget is used up. For
// example, at 100.25 s with the budget spent, the result is (1 - 0.25) * 1000 = 750. Without a
// limit, or with budget left, the result is 0.
int BudgetDelay(const Direction* d) {
  if (d->limit <= 0) return 0;
  double now = Time_Seconds();
  if (WholeSecond(now) != d->second || d->thisSecond < d->limit) return 0;
  int ms = int((1.0 - (now - double(d->second))) * 1000.0);
  return ms > 0 ? ms : 0;
}

// Uses the same four-second staleness rule as CountBytes, so a direction with no recent traffic
// reports 0 even though lastRate still holds an old value.
double CurrentRate(const Direction* d) {
  if (WholeSecond(Time_Seconds()) - d->second > 4) return 0;
  return d->lastRate;
}

// Sets lastError as a side effect. The callers clear lastError before calling it, so the code
// survives the call.
int IsClosed(Socket* socket) {
  if (socket->handle != OS_SOCKET_NONE) return 0;
  socket->lastError = 10038;  // as the system answers for an invalid socket
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Process-wide start-up

namespace {

// Serialises Socket_Init and Socket_Term, including Term's wait for lookup threads.
std::mutex gInitLock;
// The number of successful Socket_Init calls not yet matched by Socket_Term.
int gInitCount = 0;
// The number of detached lookup threads running. StartWorker increments it and LookupWorker
// decrements it as its last step.
std::atomic<int> gLookupWorkers{0};

}  // namespace

// Counts only startups that succeed; a failed one leaves the count as it was and returns 0.
int Socket_Init() {
  std::lock_guard<std::mutex> hold(gInitLock);
  int error = 0;
  if (!Os_SocketStartup(&error)) {
    Debug_Print("WSAStartup failed (%s)\n", Socket_ErrorText(error));
    return 0;
  }
  gInitCount++;
  return 1;
}

// The count is lowered without going below zero. Only when it reaches zero does Term wait, in 5 ms
// steps for up to LOOKUP_DRAIN_MS, for lookup threads to end. The platform cleanup runs on every
// call.
int Socket_Term() {
  std::lock_guard<std::mutex> hold(gInitLock);
  if (gInitCount > 0) gInitCount--;
  if (gInitCount == 0) {
    // Name lookups run on worker threads that touch nothing of the caller; let them end.
    double deadline = Time_Seconds() + LOOKUP_DRAIN_MS / 1000.0;
    while (gLookupWorkers.load() > 0 && Time_Seconds() < deadline) Os_SleepMilliseconds(5);
    if (gLookupWorkers.load() > 0)
      Debug_Print("Name lookups still running at socket shutdown (%d)\n", gLookupWorkers.load());
  }
  int error = 0;
  if (!Os_SocketCleanup(&error)) {
    Debug_Print("WSACleanup failed (%s)\n", Socket_ErrorText(error));
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Object life

int Socket_Create(Socket** socket) {
  CHECK_POINTER(socket);
  *socket = MEMORY_NEW(Socket);
  // Statistics are measured from creation. The handle stays OS_SOCKET_NONE until Socket_Open.
  ResetStatistics(*socket);
  return 1;
}

int Socket_Destroy(Socket** socket) {
  CHECK_POINTER(socket);
  CHECK_OBJECT(*socket, Socket_Class);
  // The socket is closed before the object is freed, so the system handle is released together
  // with it.
  Socket_Close(*socket);
  MEMORY_DELETE(*socket);
  return 1;
}

// Refuses an object that is already open. Timeouts, backlog and rate limits set during an earlier
// use of the object are carried over.
int Socket_Open(Socket* socket, int kind) {
  CHECK_OBJECT(socket, Socket_Class);
  socket->lastError = 0;
  if (socket->handle != OS_SOCKET_NONE) {
    Debug_Print("Socket must be closed first!\n");
    return 0;
  }
  int type = 0, protocol = 0;
  // Maps the kind to a socket type and protocol number. An unknown kind fails with only a debug
  // message, and lastError stays 0.
  switch (kind) {
    case SOCKET_KIND_TCP: type = OS_SOCKET_STREAM; protocol = 6; break;
    case SOCKET_KIND_UDP: type = OS_SOCKET_DGRAM; protocol = 17; break;
    case SOCKET_KIND_PROTO3: type = OS_SOCKET_DGRAM; protocol = 3; break;
    case SOCKET_KIND_ICMP: type = OS_SOCKET_DGRAM; protocol = 1; break;
    case SOCKET_KIND_DGRAM5:
    case SOCKET_KIND_DGRAM6: type = OS_SOCKET_DGRAM; protocol = 0; break;
    case SOCKET_KIND_RAW: type = OS_SOCKET_RAW; protocol = 0; break;
    default: Debug_Print("Unknown socket protocol '%d'\n", kind); return 0;
  }
  // Clears the cancel and connect state left over from an earlier use. blocking is set to 1 to
  // match a newly opened system socket, which blocks by default.
  StoreFlag(&socket->cancel, 0);
  socket->blocking = 1;
  socket->connecting = 0;
  socket->connectError = 0;
  socket->accepted = 0;
  int error = 0;
  if (!Os_SocketOpen(type, protocol, &socket->handle, &error)) {
    // The platform call may have written to the handle before it failed, so it is set back to the
    // closed mark.
    socket->handle = OS_SOCKET_NONE;
    socket->lastError = error;
    Debug_Print("Unable to open socket of kind %d (%d:%.8X) %s\n", kind, error, unsigned(error),
                Socket_ErrorText(error));
    return 0;
  }
  socket->kind = kind;
  ResetStatistics(socket);
  return 1;
}

// Closing a closed socket succeeds. The handle and connect state are cleared even when the system
// close fails, so the object can be opened again; lastError then holds the failure.
int Socket_Close(Socket* socket) {
  CHECK_OBJECT(socket, Socket_Class);
  socket->lastError = 0;
  if (socket->handle == OS_SOCKET_NONE) return 1;
  int error = 0;
  int ok = Os_SocketClose(socket->handle, &error);
  socket->handle = OS_SOCKET_NONE;
  socket->accepted = 0;
  socket->kind = 0;
  socket->connecting = 0;
  socket->connectError = 0;
  if (!ok) socket->lastError = error;
  return ok;
}

int Socket_IsOpen(Socket* socket) {
  CHECK_OBJECT(socket, Socket_Class);
  return socket->handle != OS_SOCKET_NONE;
}

// Shuts the connection down but keeps the handle, so the object still counts as open until
// Socket_Close.
int Socket_Disconnect(Socket* socket) {
  CHECK_OBJECT(socket, Socket_Class);
  socket->lastError = 0;
  if (IsClosed(socket)) return 0;
  int error = 0;
  if (!Os_SocketShutdown(socket->handle, &error)) {
    socket->lastError = error;
    return 0;
  }
  return 1;
}

// Meant for another thread to end a wait. Any nonzero value is stored as 1, because the waits
// compare the flag with 1.
int Socket_SetCancel(Socket* socket, int flag) {
  CHECK_OBJECT(socket, Socket_Class);
  StoreFlag(&socket->cancel, flag ? 1 : 0);
  return 1;
}

int Socket_GetCancel(Socket* socket) {
  CHECK_OBJECT(socket, Socket_Class);
  return LoadFlag(&socket->cancel);
}

// ---------------------------------------------------------------------------------------------
// Options

namespace {

// Changes only the system mode and leaves socket->blocking alone. Accept and Connect rely on this
// to switch the mode temporarily.
int SystemNonBlocking(Socket* socket, int nonBlocking) {
  int error = 0;
  if (!Os_SocketSetNonBlocking(socket->handle, nonBlocking, &error)) {
    socket->lastError = error;
    return 0;
  }
  return 1;
}

int SetIntOption(Socket* socket, int option, int value) {
  socket->lastError = 0;
  if (IsClosed(socket)) return 0;
  int error = 0;
  if (!Os_SocketSetOption(socket->handle, option, value, &error)) {
    socket->lastError = error;
    return 0;
  }
  return 1;
}

int GetIntOption(Socket* socket, int option, int* value) {
  socket->lastError = 0;
  if (IsClosed(socket)) return 0;
  int error = 0;
  if (!Os_SocketGetOption(socket->handle, option, value, &error)) {
    socket->lastError = error;
    return 0;
  }
  return 1;
}

}  // namespace

// Makes no system call when the mode is unchanged. The stored mode changes only after the system
// call succeeds.
int Socket_SetBlocking(Socket* socket, int mode) {
  CHECK_OBJECT(socket, Socket_Class);
  socket->lastError = 0;
  if (IsClosed(socket)) return 0;
  mode = mode ? 1 : 0;
  if (mode == socket->blocking) return 1;
  if (!SystemNonBlocking(socket, !mode)) return 0;
  socket->blocking = mode;
  return 1;
}

// Reports the stored mode even for a closed socket; the return value tells whether it is open.
int Socket_GetBlocking(Socket* socket, int* mode) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(mode);
  *mode = socket->blocking;
  return socket->handle != OS_SOCKET_NONE;
}

// The values are only stored, not passed to the system. WaitOne reads them when a blocking call
// waits.
int Socket_SetTimeouts(Socket* socket, int readMs, int connectMs, int acceptMs) {
  CHECK_OBJECT(socket, Socket_Class);
  socket->lastError = 0;
  if (IsClosed(socket)) return 0;
  socket->readTimeout = readMs;
  socket->connectTimeout = connectMs;
  socket->acceptTimeout = acceptMs;
  return 1;
}

int Socket_GetTimeouts(Socket* socket, int* readMs, int* connectMs, int* acceptMs) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(readMs);
  CHECK_POINTER(connectMs);
  CHECK_POINTER(acceptMs);
  *readMs = socket->readTimeout;
  *connectMs = socket->connectTimeout;
  *acceptMs = socket->acceptTimeout;
  return socket->handle != OS_SOCKET_NONE;
}

// A backlog of 0 or less means the default. The value is used at the next Socket_Listen.
int Socket_SetBacklog(Socket* socket, int backlog) {
  CHECK_OBJECT(socket, Socket_Class);
  socket->lastError = 0;
  if (IsClosed(socket)) return 0;
  socket->backlog = backlog > 0 ? backlog : SOCKET_DEFAULT_BACKLOG;
  return 1;
}

int Socket_GetBacklog(Socket* socket, int* backlog) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(backlog);
  *backlog = socket->backlog == SOCKET_DEFAULT_BACKLOG ? 0 : socket->backlog;
  return socket->handle != OS_SOCKET_NONE;
}

// Only the value 1 turns the option on; 2 turns it off, for example.
int Socket_SetReuseAddress(Socket* socket, int on) {
  CHECK_OBJECT(socket, Socket_Class);
  return SetIntOption(socket, OS_OPTION_REUSEADDR, on == 1 ? 1 : 0);
}

// The option is inverted: on == 1 clears the no-delay option, which leaves Nagle's algorithm in
// use, and any other value sets it.
int Socket_SetNagle(Socket* socket, int on) {
  CHECK_OBJECT(socket, Socket_Class);
  return SetIntOption(socket, OS_OPTION_NODELAY, on == 1 ? 0 : 1);
}

int Socket_SetSendBuffer(Socket* socket, int bytes) {
  CHECK_OBJECT(socket, Socket_Class);
  return SetIntOption(socket, OS_OPTION_SNDBUF, bytes);
}

int Socket_GetSendBuffer(Socket* socket, int* bytes) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(bytes);
  return GetIntOption(socket, OS_OPTION_SNDBUF, bytes);
}

int Socket_SetReceiveBuffer(Socket* socket, int bytes) {
  CHECK_OBJECT(socket, Socket_Class);
  return SetIntOption(socket, OS_OPTION_RCVBUF, bytes);
}

int Socket_GetReceiveBuffer(Socket* socket, int* bytes) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(bytes);
  return GetIntOption(socket, OS_OPTION_RCVBUF, bytes);
}

int Socket_SetBroadcast(Socket* socket, int on) {
  CHECK_OBJECT(socket, Socket_Class);
  return SetIntOption(socket, OS_OPTION_BROADCAST, on == 1 ? 1 : 0);
}

// The address is converted with Address_ToSystem before its octets go to the platform call, as
// Bind and JoinMulticastGroup also do.
int Socket_SetMulticastInterface(Socket* socket, IpAddress address) {
  CHECK_OBJECT(socket, Socket_Class);
  socket->lastError = 0;
  if (IsClosed(socket)) return 0;
  IpAddress system;
  Address_ToSystem(address, &system);
  int error = 0;
  if (!Os_SocketSetMulticastInterface(socket->handle, system.octet, &error)) {
    socket->lastError = error;
    return 0;
  }
  return 1;
}

int Socket_JoinMulticastGroup(Socket* socket, IpAddress group, IpAddress interfaceAddress) {
  CHECK_OBJECT(socket, Socket_Class);
  socket->lastError = 0;
  if (IsClosed(socket)) return 0;
  IpAddress systemGroup, systemInterface;
  Address_ToSystem(group, &systemGroup);
  Address_ToSystem(interfaceAddress, &systemInterface);
  int error = 0;
  if (!Os_SocketJoinGroup(socket->handle, systemGroup.octet, systemInterface.octet, &error)) {
    socket->lastError = error;
    return 0;
  }
  return 1;
}

int Socket_SetLinger(Socket* socket, int on, int seconds) {
  CHECK_OBJECT(socket, Socket_Class);
  socket->lastError = 0;
  if (IsClosed(socket)) return 0;
  int error = 0;
  if (!Os_SocketSetLinger(socket->handle, on == 1, seconds, &error)) {
    socket->lastError = error;
    return 0;
  }
  return 1;
}

// The limits can be set only on an open socket, but they stay with the object through Close and
// Open. Negative values turn the budget off.
int Socket_SetRateLimits(Socket* socket, int readBytesPerSecond, int writeBytesPerSecond) {
  CHECK_OBJECT(socket, Socket_Class);
  socket->lastError = 0;
  if (IsClosed(socket)) return 0;
  socket->read.limit = readBytesPerSecond > 0 ? readBytesPerSecond : 0;
  socket->write.limit = writeBytesPerSecond > 0 ? writeBytesPerSecond : 0;
  return 1;
}

int Socket_GetRateLimits(Socket* socket, int* readBytesPerSecond, int* writeBytesPerSecond) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(readBytesPerSecond);
  CHECK_POINTER(writeBytesPerSecond);
  *readBytesPerSecond = socket->read.limit;
  *writeBytesPerSecond = socket->write.limit;
  return socket->handle != OS_SOCKET_NONE;
}

// ---------------------------------------------------------------------------------------------
// Waiting

namespace {

// One socket merged from up to three sets. The in flags say which sets it came from; the ready
// flags hold the results of the current round.
struct WaitEntry {
  Socket* socket;
  int inRead, inWrite, inError;
  int readReady, writeReady, errorReady;
};

// Settles a connect under way from the poll result: a connection made becomes writable, a failed
// one is an error (never writable) with the code kept in the socket.
void SettleConnect(Socket* socket, int revents) {
  // Only sockets with a connect under way are settled, and only when the poll reported
  // writability, an error or a hang-up.
  if (!socket->connecting) return;
  if (!(revents & (OS_POLL_WRITE | OS_POLL_ERROR | OS_POLL_HANGUP))) return;
  int pending = 0, error = 0;
  // If the pending error cannot be read, the code of that failed query counts as the connect
  // error.
  if (!Os_SocketPendingError(socket->handle, &pending, &error)) pending = error;
  if (pending == 0 && !(revents & OS_POLL_WRITE)) pending = 10057;  // hung up, never connected
  // connecting is cleared in every case that reaches this point, success included. After that,
  // writability is reported normally.
  socket->connecting = 0;
  if (pending != 0) {
    socket->connectError = pending;
    socket->lastError = pending;
  }
}

// Deduplicates by pointer, so a socket in both the read and write sets gets one poll entry
// carrying both events. Each set holds at most SOCKET_SET_CAPACITY members, so three sets never
// exceed the array.
void AddEntries(WaitEntry* entries, int* count, SocketSet* set, int which) {
  if (!set) return;
  for (int i = 0; i < set->count; i++) {
    Socket* socket = set->members[i];
    int slot = -1;
    for (int j = 0; j < *count; j++)
      if (entries[j].socket == socket) slot = j;
    if (slot < 0) {
      slot = (*count)++;
      entries[slot] = WaitEntry{socket, 0, 0, 0, 0, 0, 0};
    }
    if (which == 0) entries[slot].inRead = 1;
    if (which == 1) entries[slot].inWrite = 1;
    if (which == 2) entries[slot].inError = 1;
  }
}

// Compacts the set in place, keeping the original order of the ready members, and nulls the slots
// it frees.
void KeepReady(SocketSet* set, const WaitEntry* entries, int count, int which) {
  if (!set) return;
  int kept = 0;
  for (int i = 0; i < set->count; i++) {
    Socket* socket = set->members[i];
    for (int j = 0; j < count; j++) {
      if (entries[j].socket != socket) continue;
      int ready = which == 0   ? entries[j].readReady
                  : which == 1 ? entries[j].writeReady
                               : entries[j].errorReady;
      if (ready) set->members[kept++] = socket;
      break;
    }
  }
  for (int i = kept; i < set->count; i++) set->members[i] = nullptr;
  set->count = kept;
}

// Socket waits in slices of at most a second, the cancel flag read before each slice.
// owner (may be null) receives the error of a failed poll.
int WaitSets(const char* name, SocketSet* readSet, SocketSet* writeSet, SocketSet* errorSet,
             const int* cancel, int timeoutMs, int* count, Socket* owner) {
  *count = 0;
  // Sized for the worst case: three full sets with no members in common.
  WaitEntry entries[3 * SOCKET_SET_CAPACITY];
  int entryCount = 0;
  AddEntries(entries, &entryCount, readSet, 0);
  AddEntries(entries, &entryCount, writeSet, 1);
  AddEntries(entries, &entryCount, errorSet, 2);
  // With no sockets at all the call returns at once with count 0, without sleeping for the
  // time-out.
  if (entryCount == 0) return 1;

  OsPollEntry polls[3 * SOCKET_SET_CAPACITY];
  // The deadline is fixed once. A time-out of 0 or less makes the deadline "now", so the loop runs
  // one zero-time poll and then returns.
  double deadline = Time_PreciseSeconds() + (timeoutMs > 0 ? timeoutMs : 0) / 1000.0;
  for (;;) {
    // A cancel empties all sets and reports success with count 0. The flag is left set; WaitOne
    // reads and clears it.
    if (LoadFlag(cancel) == 1) {
      for (SocketSet* set : {readSet, writeSet, errorSet})
        if (set) set->count = 0;
      return 1;
    }
    // Rounded up, so 0.4 ms left still gives a 1 ms poll rather than a zero-time one.
    int remaining = int(std::ceil((deadline - Time_PreciseSeconds()) * 1000.0));
    if (remaining < 0) remaining = 0;
    int slice = remaining < WAIT_SLICE_MS ? remaining : WAIT_SLICE_MS;

    int ready = 0;
    for (int i = 0; i < entryCount; i++) {
      WaitEntry& e = entries[i];
      e.readReady = e.writeReady = e.errorReady = 0;
      Socket* socket = e.socket;
      // A socket whose connect already failed is settled: an error, never writable.
      if (socket->handle != OS_SOCKET_NONE && socket->connectError != 0) {
        e.errorReady = e.inError;
        e.readReady = e.inRead;
      }
      polls[i].handle = socket->handle;
      polls[i].events = (e.inRead ? OS_POLL_READ : 0) | (e.inWrite ? OS_POLL_WRITE : 0);
      polls[i].revents = 0;
      // Sockets already settled as failed count as ready before the poll, so the poll below runs
      // with a zero time-out instead of sleeping a slice.
      if (e.errorReady || e.readReady) ready++;
    }
    int polled = 0, error = 0;
    if (!Os_SocketPoll(polls, entryCount, ready ? 0 : slice, &polled, &error)) {
      Debug_Print("Select failed [%s: %s]\n", name, Socket_ErrorText(error));
      if (owner) owner->lastError = error;
      return 0;
    }
    ready = 0;
    for (int i = 0; i < entryCount; i++) {
      WaitEntry& e = entries[i];
      Socket* socket = e.socket;
      // Closed sockets are polled with OS_SOCKET_NONE and are never reported ready.
      if (socket->handle == OS_SOCKET_NONE) continue;
      int revents = polls[i].revents;
      // Only write or error waits settle a connect, so a read-only wait leaves a connect in
      // progress untouched.
      if (e.inWrite || e.inError) SettleConnect(socket, revents);
      if (socket->connectError != 0) {
        e.readReady = e.inRead;
        e.writeReady = 0;
        e.errorReady = e.inError;
      } else {
        if (e.inRead && (revents & (OS_POLL_READ | OS_POLL_ERROR | OS_POLL_HANGUP)))
          e.readReady = 1;
        // Writability is held back while a connect is still under way.
        if (e.inWrite && !socket->connecting &&
            (revents & (OS_POLL_WRITE | OS_POLL_ERROR | OS_POLL_HANGUP)))
          e.writeReady = 1;
        if (e.inError && (revents & OS_POLL_ERROR)) e.errorReady = 1;
      }
      // The count adds up readiness across the three sets, so a socket that is both readable and
      // writable counts twice.
      ready += e.readReady + e.writeReady + e.errorReady;
    }
    if (ready > 0) {
      KeepReady(readSet, entries, entryCount, 0);
      KeepReady(writeSet, entries, entryCount, 1);
      KeepReady(errorSet, entries, entryCount, 2);
      *count = ready;
      return 1;
    }
    // The deadline is checked only after a poll, so every wait polls at least once.
    if (Time_PreciseSeconds() >= deadline) {
      for (SocketSet* set : {readSet, writeSet, errorSet})
        if (set) set->count = 0;
      return 1;
    }
    Thread_Yield();
  }
}

// A one-socket wait on the socket's own cancel flag. Returns 1 ready, 0 nothing ready (cancel or
// time-out, already reported and the flag cleared), -1 when the wait itself failed.
int WaitOne(Socket* socket, const char* name, int forWrite, int timeoutMs, const char* cancelText,
            const char* timeoutText, int* isError) {
  // Local sets holding only this socket. A write wait also puts it in the error set, so a failed
  // connect is seen as an error rather than as nothing ready.
  SocketSet primary, errors;
  primary.members[primary.count++] = socket;
  errors.members[errors.count++] = socket;
  int count = 0;
  *isError = 0;
  if (!WaitSets(name, forWrite ? nullptr : &primary, forWrite ? &primary : nullptr,
                forWrite ? &errors : nullptr, &socket->cancel, timeoutMs, &count, socket))
    return -1;
  if (count > 0) {
    *isError = forWrite && errors.count > 0;
    return 1;
  }
  // Since WaitSets leaves the flag set, a value of 1 here tells a cancel apart from a time-out.
  if (LoadFlag(&socket->cancel) == 1) {
    Debug_Print(cancelText);
  } else {
    socket->lastError = SOCKET_ERROR_TIMEOUT;
    Debug_Print(timeoutText, timeoutMs);
  }
  // The flag is cleared after a cancel or time-out, so the next call on the socket is not
  // cancelled at once.
  StoreFlag(&socket->cancel, 0);
  return 0;
}

}  // namespace

// A null owner means a failed poll is only printed, not stored in any socket.
int Socket_Wait(SocketSet* readSet, SocketSet* writeSet, SocketSet* errorSet, const int* cancel,
                int timeoutMs, int* count) {
  CHECK_POINTER(count);
  if (readSet) CHECK_OBJECT(readSet, SocketSet_Class);
  if (writeSet) CHECK_OBJECT(writeSet, SocketSet_Class);
  if (errorSet) CHECK_OBJECT(errorSet, SocketSet_Class);
  return WaitSets("Wait", readSet, writeSet, errorSet, cancel, timeoutMs, count, nullptr);
}

int SocketSet_Create(SocketSet** set) {
  CHECK_POINTER(set);
  *set = MEMORY_NEW(SocketSet);
  return 1;
}

int SocketSet_Destroy(SocketSet** set) {
  CHECK_POINTER(set);
  CHECK_OBJECT(*set, SocketSet_Class);
  MEMORY_DELETE(*set);
  return 1;
}

int SocketSet_Clear(SocketSet* set) {
  CHECK_OBJECT(set, SocketSet_Class);
  for (int i = 0; i < set->count; i++) set->members[i] = nullptr;
  set->count = 0;
  return 1;
}

// A closed socket, a duplicate or a full set is ignored, and the call still reports success.
int SocketSet_Add(SocketSet* set, Socket* socket) {
  CHECK_OBJECT(set, SocketSet_Class);
  CHECK_OBJECT(socket, Socket_Class);
  if (socket->handle == OS_SOCKET_NONE) return 1;
  for (int i = 0; i < set->count; i++)
    if (set->members[i] == socket) return 1;
  if (set->count >= SOCKET_SET_CAPACITY) return 1;
  set->members[set->count++] = socket;
  return 1;
}

// Later members are shifted down so the order is kept. Removing a socket that is not in the set
// also succeeds.
int SocketSet_Remove(SocketSet* set, Socket* socket) {
  CHECK_OBJECT(set, SocketSet_Class);
  CHECK_POINTER(socket);
  for (int i = 0; i < set->count; i++) {
    if (set->members[i] != socket) continue;
    for (int j = i + 1; j < set->count; j++) set->members[j - 1] = set->members[j];
    set->members[--set->count] = nullptr;
    return 1;
  }
  return 1;
}

int SocketSet_IsSet(SocketSet* set, Socket* socket) {
  CHECK_OBJECT(set, SocketSet_Class);
  CHECK_POINTER(socket);
  for (int i = 0; i < set->count; i++)
    if (set->members[i] == socket) return 1;
  return 0;
}

// Copies every slot, including the null tail, so the copy matches the source exactly.
int SocketSet_Copy(SocketSet* set, SocketSet* source) {
  CHECK_OBJECT(set, SocketSet_Class);
  CHECK_OBJECT(source, SocketSet_Class);
  set->count = source->count;
  for (int i = 0; i < SOCKET_SET_CAPACITY; i++) set->members[i] = source->members[i];
  return 1;
}

int SocketSet_Capacity(int* count) {
  CHECK_POINTER(count);
  *count = SOCKET_SET_CAPACITY;
  return 1;
}

int SocketSet_GetCount(SocketSet* set) {
  CHECK_OBJECT(set, SocketSet_Class);
  return set->count;
}

// A growable poll list rebuilt by the caller through Clear and Add before each Wait. The entries
// array is owned by the watch and keeps its size across Clear.
struct SocketWatch {
  const char* classHandle = SocketWatch_Class;
  OsPollEntry* entries = nullptr;
  int count = 0;
  int capacity = 0;
  int refillMs = -1;  // the earliest budget refill of a left-out direction, -1: none
  OsSocket wakeup = OS_SOCKET_NONE;
};

namespace {

// Grows from 16 by doubling, copying the used entries. The old block is freed with the byte size
// it was allocated with.
void AddEntry(SocketWatch* w, OsSocket handle, int events) {
  if (w->count == w->capacity) {
    int capacity = w->capacity ? 2 * w->capacity : 16;
    auto* grown = static_cast<OsPollEntry*>(MEMORY_ALLOC(int64_t(capacity) * int64_t(sizeof(OsPollEntry))));
    for (int i = 0; i < w->count; i++) grown[i] = w->entries[i];
    if (w->entries) MEMORY_FREE(w->entries, int64_t(w->capacity) * int64_t(sizeof(OsPollEntry)));
    w->entries = grown;
    w->capacity = capacity;
  }
  w->entries[w->count++] = OsPollEntry{handle, events, 0};
}

// The direction's events, or 0 with the refill noted when its budget is spent.
int Admitted(SocketWatch* w, const Direction* d, int events) {
  // A budget with time left until refill drops the events. The shortest such delay across all
  // added directions is kept, so Wait can return when the first budget refills.
  int ms = BudgetDelay(d);
  if (ms <= 0) return events;
  if (w->refillMs < 0 || ms < w->refillMs) w->refillMs = ms;
  return 0;
}

// A negative value means no limit. For example, Earliest(-1, 250) is 250 and Earliest(1000, 250)
// is 250.
int Earliest(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

}  // namespace

// A wake-up that cannot be opened is not fatal: the watch still works, but Wake then fails and
// only sockets or time end a Wait.
int SocketWatch_Create(SocketWatch** watch) {
  CHECK_POINTER(watch);
  *watch = MEMORY_NEW(SocketWatch);
  int error = 0;
  if (!Os_WakeupOpen(&(*watch)->wakeup, &error))
    Debug_Print("Unable to create the wake-up [%s] - waits end only on sockets and time\n", Socket_ErrorText(error));
  return 1;
}

int SocketWatch_Destroy(SocketWatch** watch) {
  CHECK_POINTER(watch);
  // A null object is accepted and succeeds.
  if (!*watch) return 1;
  CHECK_OBJECT(*watch, SocketWatch_Class);
  SocketWatch* w = *watch;
  if (w->wakeup != OS_SOCKET_NONE) Os_WakeupClose(w->wakeup);
  if (w->entries) MEMORY_FREE(w->entries, int64_t(w->capacity) * int64_t(sizeof(OsPollEntry)));
  MEMORY_DELETE(*watch);
  return 1;
}

// Keeps the entries allocation for the next round and forgets the refill note.
int SocketWatch_Clear(SocketWatch* watch) {
  CHECK_OBJECT(watch, SocketWatch_Class);
  watch->count = 0;
  watch->refillMs = -1;
  return 1;
}

// A socket whose admitted directions are all out of budget gets no entry. For example, a spent
// read budget with 400 ms to the next second and output 0 gives events 0, no entry and refillMs
// 400.
int SocketWatch_Add(SocketWatch* watch, Socket* socket, int output) {
  CHECK_OBJECT(watch, SocketWatch_Class);
  CHECK_OBJECT(socket, Socket_Class);
  if (socket->handle == OS_SOCKET_NONE) return 1;
  int events = Admitted(watch, &socket->read, OS_POLL_READ) | (output ? Admitted(watch, &socket->write, OS_POLL_WRITE) : 0);
  if (events) AddEntry(watch, socket->handle, events);
  return 1;
}

int SocketWatch_Count(SocketWatch* watch) {
  CHECK_OBJECT(watch, SocketWatch_Class);
  return watch->count;
}

// Makes the wake-up readable, so a Wait in progress, or the next one, returns. It fails when there
// is no wake-up.
int SocketWatch_Wake(SocketWatch* watch) {
  CHECK_OBJECT(watch, SocketWatch_Class);
  return watch->wakeup != OS_SOCKET_NONE && Os_WakeupSignal(watch->wakeup);
}

// The wake-up is appended as the last entry for this call only; count is restored afterwards, so
// repeated Waits do not pile up wake-up entries.
int SocketWatch_Wait(SocketWatch* watch, int timeoutMs, int* ready) {
  CHECK_OBJECT(watch, SocketWatch_Class);
  CHECK_POINTER(ready);
  int sockets = watch->count;
  if (watch->wakeup != OS_SOCKET_NONE) AddEntry(watch, watch->wakeup, OS_POLL_READ);
  else if (timeoutMs < 0 && watch->refillMs < 0) timeoutMs = 1000;  // nothing else could end the wait
  int error = 0;
  // Waits until the earlier of the caller's time-out and the first budget refill. A time-out of -1
  // with a refill at 400 ms waits 400 ms.
  int polled = Os_SocketPoll(watch->entries, watch->count, Earliest(timeoutMs, watch->refillMs), ready, &error);
  watch->count = sockets;
  if (!polled) {
    Debug_Print("Select failed [Watch: %s]\n", Socket_ErrorText(error));
    return 0;
  }
  // The wake-up is drained after it fired, so the next Wait does not return at once.
  if (watch->wakeup != OS_SOCKET_NONE && watch->entries[sockets].revents) Os_WakeupDrain(watch->wakeup);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Connections and data

namespace {

// 0.0.0.0/8 is never a destination: the in-band values are not translated for connect or send.
int RefuseDestination(Socket* socket, IpAddress address, int port, const char* action) {
  // Only the first octet decides; any address in that range is refused before the system is asked.
  if (address.octet[0] != 0) return 0;
  socket->lastError = SOCKET_ERROR_ADDRNOTAVAIL;
  Debug_Print("Socket %s refused for address %d.%d.%d.%d:%d\n", action, address.octet[0],
              address.octet[1], address.octet[2], address.octet[3], port);
  return 1;
}

// Prints socket->lastError, so the callers set it before calling.
void ReportConnectFailure(Socket* socket, IpAddress address, int port) {
  Debug_Print("Socket connect to %d.%d.%d.%d:%d failed (%d:%.8X) %s\n", address.octet[0],
              address.octet[1], address.octet[2], address.octet[3], port, socket->lastError,
              unsigned(socket->lastError), Socket_ErrorText(socket->lastError));
}

// Only a caller that was blocking had its system mode changed, so only that case is switched back.
void RestoreMode(Socket* socket, int wasBlocking) {
  if (wasBlocking) SystemNonBlocking(socket, 0);
}

// Takes and clears a cancel request on a listening socket; true when there was one.
bool AcceptCancelled(Socket* listening) {
  if (LoadFlag(&listening->cancel) != 1) return false;
  Debug_Print("Socket accept cancelled\n");
  StoreFlag(&listening->cancel, 0);
  return true;
}

// Only the handle, kind and peer are taken from the accept. Timeouts, backlog, blocking flag and
// rate limits keep their field defaults rather than the listener's values.
Socket* NewAccepted(const Socket* listening, OsSocket handle, IpAddress address, int port) {
  Socket* made = MEMORY_NEW(Socket);
  made->handle = handle;
  made->accepted = 1;
  made->kind = listening->kind;
  made->address = address;
  made->port = port;
  ResetStatistics(made);
  return made;
}

// Accepts on a non-blocking listening socket, waiting in slices until a connection, an error,
// the accept time-out or a cancel request.
int AcceptWaiting(Socket* listening, Socket** accepted) {
  // Each round first takes any cancel request, then tries an accept. A would-block outcome spends
  // one slice against the time-out.
  int remaining = listening->acceptTimeout;
  while (!AcceptCancelled(listening)) {
    OsSocket handle = OS_SOCKET_NONE;
    IpAddress address = {};
    int port = 0, error = 0;
    if (Os_SocketAccept(listening->handle, &handle, address.octet, &port, &error)) {
      *accepted = NewAccepted(listening, handle, address, port);
      return 1;
    }
    if (error != SOCKET_ERROR_WOULDBLOCK) {
      listening->lastError = error;
      return 0;
    }
    if (listening->acceptTimeout != 0 && (remaining -= ACCEPT_SLICE_MS) < 0) {
      listening->lastError = SOCKET_ERROR_TIMEOUT;
      Debug_Print("Socket accept timeout (%d)\n", listening->acceptTimeout);
      return 0;
    }
    // A slice's sleep, ended early when a connection arrives.
    OsPollEntry entry = {listening->handle, OS_POLL_READ, 0};
    int ready = 0;
    // The poll only shortens the sleep; its result is not checked, and the next accept attempt
    // decides the outcome.
    Os_SocketPoll(&entry, 1, ACCEPT_SLICE_MS, &ready, &error);
  }
  return 0;
}

}  // namespace

// Port 0 passes the range check. The actual address and port are read back from the system after
// the bind, so a system-chosen port is stored.
int Socket_Bind(Socket* socket, IpAddress address, int port) {
  CHECK_OBJECT(socket, Socket_Class);
  socket->lastError = 0;
  if (IsClosed(socket)) return 0;
  if (port < 0 || port > 65535) {
    socket->lastError = SOCKET_ERROR_INVALID;
    Debug_Print("Socket bind to an invalid port (%d)\n", port);
    return 0;
  }
  IpAddress system;
  Address_ToSystem(address, &system);
  int error = 0;
  if (!Os_SocketBind(socket->handle, system.octet, port, &error)) {
    socket->lastError = error;
    Debug_Print("Unable to bind to %d.%d.%d.%d:%d (%d:%.8X) %s\n", system.octet[0],
                system.octet[1], system.octet[2], system.octet[3], port, error, unsigned(error),
                Socket_ErrorText(error));
    return 0;
  }
  // This value is kept if the local name query below fails.
  socket->address = system;
  socket->port = port;
  IpAddress bound;
  int boundPort = 0;
  if (Os_SocketGetLocalName(socket->handle, bound.octet, &boundPort, &error)) {
    socket->address = bound;
    socket->port = boundPort;
  }
  return 1;
}

int Socket_Listen(Socket* socket) {
  CHECK_OBJECT(socket, Socket_Class);
  socket->lastError = 0;
  if (IsClosed(socket)) return 0;
  int error = 0;
  if (!Os_SocketListen(socket->handle, socket->backlog, &error)) {
    socket->lastError = error;
    Debug_Print("Unable to listen (%d:%.8X) %s\n", error, unsigned(error), Socket_ErrorText(error));
    return 0;
  }
  return 1;
}

// The listener is made non-blocking for the call so that cancel requests and the time-out can be
// checked between slices. The mode is restored whatever the result.
int Socket_Accept(Socket* listening, Socket** accepted) {
  CHECK_OBJECT(listening, Socket_Class);
  CHECK_POINTER(accepted);
  listening->lastError = 0;
  if (IsClosed(listening)) return 0;
  int wasBlocking = listening->blocking;
  if (wasBlocking && !SystemNonBlocking(listening, 1)) return 0;
  int result = AcceptWaiting(listening, accepted);
  RestoreMode(listening, wasBlocking);
  return result;
}

int Socket_Connect(Socket* socket, IpAddress address, int port) {
  CHECK_OBJECT(socket, Socket_Class);
  socket->lastError = 0;
  if (IsClosed(socket)) return 0;
  // This check runs before the port check, so a refused address is reported even when the port is
  // also bad.
  if (RefuseDestination(socket, address, port, "connect")) return 0;
  // Unlike Bind, port 0 is rejected here.
  if (port <= 0 || port > 65535) {
    socket->lastError = SOCKET_ERROR_INVALID;
    Debug_Print("Socket connect to an invalid port (%d)\n", port);
    return 0;
  }
  // Each connect restarts the byte statistics and clears the outcome of any earlier connect.
  ResetStatistics(socket);
  socket->connecting = 0;
  socket->connectError = 0;
  int wasBlocking = socket->blocking;
  if (wasBlocking && !SystemNonBlocking(socket, 1)) return 0;
  int error = 0;
  if (Os_SocketConnect(socket->handle, address.octet, port, &error)) {
    RestoreMode(socket, wasBlocking);
    socket->address = address;
    socket->port = port;
    return 1;
  }
  if (error != SOCKET_ERROR_WOULDBLOCK) {
    socket->lastError = error;
    RestoreMode(socket, wasBlocking);
    ReportConnectFailure(socket, address, port);
    return 0;
  }
  // A non-blocking caller gets 1 with the connect still under way. Socket_CheckConnect or a write
  // wait in Socket_Wait later settles it.
  if (!wasBlocking) {
    socket->address = address;
    socket->port = port;
    socket->connecting = 1;
    return 1;
  }
  // A blocking caller waits up to connectTimeout through WaitOne, which settles the connect and
  // can be cancelled.
  socket->connecting = 1;
  int isError = 0;
  int result = WaitOne(socket, "Connect", 1, socket->connectTimeout, "Socket connect cancelled\n",
                       "Socket connect timeout (%d)\n", &isError);
  RestoreMode(socket, wasBlocking);
  if (result != 1 || isError || socket->connectError != 0) {
    // A time-out, cancel or failed wait clears connecting. A failure settled by the wait leaves
    // connectError set, and Read and Write then fail with that code until the next Connect, Open
    // or Close.
    if (result != 1) socket->connecting = 0;
    if (socket->connectError != 0) {
      socket->lastError = socket->connectError;
      ReportConnectFailure(socket, address, port);
    }
    return 0;
  }
  socket->connecting = 0;
  socket->address = address;
  socket->port = port;
  return 1;
}

// Returns 1 with connected 0 while the connect is still under way, and 0 after a failure. An open
// socket with no connect in progress reports connected 1.
int Socket_CheckConnect(Socket* socket, int* connected) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(connected);
  *connected = 0;
  if (IsClosed(socket)) return 0;
  if (socket->connectError != 0) {
    socket->lastError = socket->connectError;
    return 0;
  }
  if (socket->connecting) {
    // A zero-time poll, so the check never blocks.
    OsPollEntry entry = {socket->handle, OS_POLL_WRITE, 0};
    int ready = 0, error = 0;
    if (!Os_SocketPoll(&entry, 1, 0, &ready, &error)) {
      socket->lastError = error;
      return 0;
    }
    SettleConnect(socket, entry.revents);
    if (socket->connectError != 0) return 0;
    if (socket->connecting) return 1;
  }
  socket->lastError = 0;
  *connected = 1;
  return 1;
}

int Socket_Read(Socket* socket, void* buffer, int size, int* count) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(count);
  CHECK_ASSERT(size >= 0, "Negative read size (%d)\n", size);
  if (size > 0) CHECK_POINTER(buffer);
  *count = 0;
  socket->lastError = 0;
  if (IsClosed(socket)) return 0;
  if (socket->connectError != 0) {
    socket->lastError = socket->connectError;
    return 0;
  }
  // The requested size is cut to the read budget left for this second.
  size = ApplyBudget(&socket->read, size);
  // A spent budget reports success with count 0, without waiting.
  if (size == 0) return 1;
  // Blocking sockets wait for readability first, so the receive below finds data, an error or a
  // closed stream instead of blocking past readTimeout.
  if (socket->blocking) {
    int isError = 0;
    int waited = WaitOne(socket, "Read", 0, socket->readTimeout, "Socket Read cancelled\n",
                         "Socket Read timeout (%d)\n", &isError);
    if (waited != 1) return 0;
  }
  int received = 0, error = 0;
  if (!Os_SocketReceive(socket->handle, buffer, size, &received, &error)) {
    // On a non-blocking socket with nothing to read, the call succeeds with count 0.
    if (error == SOCKET_ERROR_WOULDBLOCK) return 1;
    socket->lastError = error;
    return 0;
  }
  // A return of 0 with lastError 0 tells a closed stream apart from a failure, which sets
  // lastError.
  if (received == 0) return 0;  // the peer closed the stream; last error 0
  // Received data shows the connection is up, so any pending connect mark is dropped.
  socket->connecting = 0;
  CountBytes(&socket->read, received);
  *count = received;
  return 1;
}

int Socket_Write(Socket* socket, const void* data, int size, int* count) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(count);
  CHECK_ASSERT(size >= 0, "Negative write size (%d)\n", size);
  if (size > 0) CHECK_POINTER(data);
  *count = 0;
  socket->lastError = 0;
  if (IsClosed(socket)) return 0;
  if (socket->connectError != 0) {
    socket->lastError = socket->connectError;
    return 0;
  }
  // As in Read, the size is cut to the budget left; a short count means the caller sends the rest
  // later.
  size = ApplyBudget(&socket->write, size);
  if (size == 0) return 1;
  // No readiness wait is made here, even for blocking sockets.
  int sent = 0, error = 0;
  if (!Os_SocketSend(socket->handle, data, size, &sent, &error)) {
    // A would-block or no-buffer outcome reports success with count 0, so the caller retries.
    if (error == SOCKET_ERROR_WOULDBLOCK || error == SOCKET_ERROR_NOBUFS) return 1;
    socket->lastError = error;
    return 0;
  }
  // Only a positive count proves the connection and adds to the statistics.
  if (sent > 0) {
    socket->connecting = 0;
    CountBytes(&socket->write, sent);
  }
  *count = sent;
  return 1;
}

int Socket_ReadIP(Socket* socket, IpAddress* address, int* port, void* buffer, int size,
                  int* count) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(address);
  CHECK_POINTER(port);
  CHECK_POINTER(count);
  CHECK_ASSERT(size >= 0, "Negative read size (%d)\n", size);
  if (size > 0) CHECK_POINTER(buffer);
  *count = 0;
  *address = ADDRESS_NONE;
  *port = 0;
  socket->lastError = 0;
  if (IsClosed(socket)) return 0;
  if (ApplyBudget(&socket->read, size) == 0) return 1;  // any budget left takes a whole datagram
  if (socket->blocking) {
    int isError = 0;
    int waited = WaitOne(socket, "ReadIP", 0, socket->readTimeout, "Socket ReadIP cancelled\n",
                         "Socket ReadIP timeout (%d)\n", &isError);
    if (waited != 1) return 0;
  }
  IpAddress from = {};
  int fromPort = 0, received = 0, error = 0;
  if (!Os_SocketReceiveFrom(socket->handle, buffer, size, &received, from.octet, &fromPort,
                            &error)) {
    if (error == SOCKET_ERROR_WOULDBLOCK) return 1;
    socket->lastError = error;
    return 0;
  }
  // On a stream a zero-length receive means the peer closed. On datagram kinds it is an empty
  // datagram and returns success with count 0.
  if (received == 0 && socket->kind == SOCKET_KIND_TCP) return 0;  // stream closed
  *address = from;
  *port = fromPort;
  // The stored address follows the last sender, so Socket_GetRemoteAddress reports it.
  socket->address = from;
  socket->port = fromPort;
  if (received > 0) CountBytes(&socket->read, received);
  *count = received;
  return 1;
}

int Socket_WriteIP(Socket* socket, IpAddress address, int port, const void* data, int size,
                   int* count) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(count);
  CHECK_ASSERT(size >= 0, "Negative write size (%d)\n", size);
  if (size > 0) CHECK_POINTER(data);
  *count = 0;
  socket->lastError = 0;
  if (IsClosed(socket)) return 0;
  if (RefuseDestination(socket, address, port, "send")) return 0;
  if (ApplyBudget(&socket->write, size) == 0 && size > 0) return 1;  // any budget left sends it whole
  int sent = 0, error = 0;
  if (!Os_SocketSendTo(socket->handle, address.octet, port, data, size, &sent, &error)) {
    if (error == SOCKET_ERROR_WOULDBLOCK) return 1;
    socket->lastError = error;
    return 0;
  }
  // A zero-length send succeeds with count 0 and is not counted.
  if (sent > 0) CountBytes(&socket->write, sent);
  *count = sent;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Queries

int Socket_GetKind(Socket* socket, int* kind) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(kind);
  *kind = socket->kind;
  return socket->handle != OS_SOCKET_NONE;
}

// Asks the system for one end's address of the connection.
static int QueryName(Socket* socket, IpAddress* address, int* port,
                     int (*query)(OsSocket, uint8_t*, int*, int*)) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(address);
  CHECK_POINTER(port);
  socket->lastError = 0;
  if (IsClosed(socket)) return 0;
  int error = 0;
  // The octets are filled directly by the query, without the Address_ToSystem conversion used on
  // the way in.
  if (!query(socket->handle, address->octet, port, &error)) {
    socket->lastError = error;
    return 0;
  }
  return 1;
}

int Socket_GetLocalAddress(Socket* socket, IpAddress* address, int* port) {
  return QueryName(socket, address, port, Os_SocketGetLocalName);
}

// Returns the stored value without asking the system; after Bind this is the local address.
int Socket_GetRemoteAddress(Socket* socket, IpAddress* address, int* port) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(address);
  CHECK_POINTER(port);
  *address = socket->address;
  *port = socket->port;
  return socket->handle != OS_SOCKET_NONE;
}

int Socket_GetPeerName(Socket* socket, IpAddress* address, int* port) {
  return QueryName(socket, address, port, Os_SocketGetPeerName);
}

int Socket_FormatAddress(Socket* socket, char* text, int size) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(text);
  const IpAddress& a = socket->address;
  Text_Format(text, size, "%d.%d.%d.%d:%d", a.octet[0], a.octet[1], a.octet[2], a.octet[3],
              socket->port);
  return socket->handle != OS_SOCKET_NONE;
}

// True only for sockets made by Socket_Accept, not for ones connected with Socket_Connect.
int Socket_IsConnected(Socket* socket) {
  CHECK_OBJECT(socket, Socket_Class);
  return socket->handle != OS_SOCKET_NONE && socket->accepted;
}

int Socket_GetTotals(Socket* socket, uint64_t* bytesRead, uint64_t* bytesWritten) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(bytesRead);
  CHECK_POINTER(bytesWritten);
  *bytesRead = socket->read.total;
  *bytesWritten = socket->write.total;
  return 1;
}

int Socket_ResetStatistics(Socket* socket) {
  CHECK_OBJECT(socket, Socket_Class);
  ResetStatistics(socket);
  return 1;
}

int Socket_ReadDelay(Socket* socket, int* ms) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(ms);
  *ms = BudgetDelay(&socket->read);
  return 1;
}

int Socket_WriteDelay(Socket* socket, int* ms) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(ms);
  *ms = BudgetDelay(&socket->write);
  return 1;
}

int Socket_GetAverageRates(Socket* socket, double* readRate, double* writeRate) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(readRate);
  CHECK_POINTER(writeRate);
  // Averages are 0 for the first four seconds after a reset. After that, 8000 bytes over 10 s give
  // 800 bytes per second.
  double elapsed = Time_Seconds() - socket->statisticsStart;
  if (elapsed < 4.0) {
    *readRate = 0;
    *writeRate = 0;
  } else {
    *readRate = double(socket->read.total) / elapsed;
    *writeRate = double(socket->write.total) / elapsed;
  }
  return 1;
}

int Socket_GetPeakRates(Socket* socket, double* readRate, double* writeRate) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(readRate);
  CHECK_POINTER(writeRate);
  *readRate = socket->read.peakRate;
  *writeRate = socket->write.peakRate;
  return 1;
}

int Socket_GetCurrentRates(Socket* socket, double* readRate, double* writeRate) {
  CHECK_OBJECT(socket, Socket_Class);
  CHECK_POINTER(readRate);
  CHECK_POINTER(writeRate);
  *readRate = CurrentRate(&socket->read);
  *writeRate = CurrentRate(&socket->write);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Name lookups

namespace {

// A dotted quad needs no lookup: the record is filled from the text itself.
bool TakeDottedQuad(const char* name, HostRecord* record) {
  IpAddress parsed;
  if (!Address_Parse(name, &parsed)) return false;
  Text_Copy(record->name, name, HOST_NAME_SIZE);
  record->address = parsed;
  return true;
}

// The outcome of one lookup, or the parse of a dotted quad. error 0 on success.
int ResolveName(const char* name, HostRecord* record, int* error) {
  *error = 0;
  if (TakeDottedQuad(name, record)) return 1;
  // Room for a single address is given to the lookup, so only the first address found is kept.
  uint8_t addresses[1][4];
  int count = 0;
  char canonical[HOST_NAME_SIZE] = {};
  if (!Os_LookupHost(name, canonical, HOST_NAME_SIZE, addresses, 1, &count, error)) return 0;
  // Uses the system's canonical name when one came back, otherwise the name as given.
  Text_Copy(record->name, canonical[0] ? canonical : name, HOST_NAME_SIZE);
  record->address = Address_Make(addresses[0][0], addresses[0][1], addresses[0][2],
                                 addresses[0][3]);
  return 1;
}

// Accepts names of 1 to HOST_NAME_SIZE - 1 characters with no spaces, control characters or DEL.
// "my host" is rejected, for example. The message prints at most 80 characters of the name.
bool NameIsLookable(const char* name) {
  int length = Text_Length(name);
  bool lookable = length > 0 && length < HOST_NAME_SIZE;
  for (int i = 0; i < length && lookable; i++) {
    unsigned char c = (unsigned char)name[i];
    lookable = c > ' ' && c != 127;
  }
  if (!lookable) Debug_Print("Unable to look up host name '%.80s'\n", name);
  return lookable;
}

// Shared by the caller's HostLookup and its worker thread; the last one to let go frees it.
struct LookupState {
  // One reference for the caller's HostLookup and one for the worker thread. Host_LookupStart
  // lowers it to 1 when no thread runs.
  std::atomic<int> references{2};
  // Written by the worker only after record and error, so a poll that reads DONE or FAILED also
  // sees them.
  std::atomic<int> state{HOST_LOOKUP_PENDING};
  int error = 0;
  HostRecord record = {};
  // A copy of the name, so the caller's string need not outlive the call.
  char name[HOST_NAME_SIZE] = {};
};

// fetch_sub returns the value before the decrement, so the holder that sees 1 is the last one and
// frees the state.
void ReleaseState(LookupState* state) {
  if (state->references.fetch_sub(1) == 1) MEMORY_DELETE(state);
}

// Resolves into a local record and copies it into the shared state before publishing the outcome
// through the state field.
void LookupWorker(LookupState* state) {
  int error = 0;
  HostRecord record = {};
  int ok = ResolveName(state->name, &record, &error);
  if (ok) state->record = record;
  state->error = ok ? 0 : error;
  state->state.store(ok ? HOST_LOOKUP_DONE : HOST_LOOKUP_FAILED);
  ReleaseState(state);
  // Decremented last, so Socket_Term's drain waits until the worker has released its reference.
  gLookupWorkers.fetch_sub(1);
}

// Starts the worker thread; false, the worker count as it was, when too many run or none starts.
bool StartWorker(LookupState* state) {
  // fetch_add returns the count before the increment. With 32 already running it returns 32, so
  // the slot just taken is given back and the start is refused.
  if (gLookupWorkers.fetch_add(1) >= MAX_LOOKUP_WORKERS) {
    gLookupWorkers.fetch_sub(1);
    Debug_Print("Too many name lookups in progress for '%s'\n", state->name);
    return false;
  }
  try {
    // The thread is detached; its life is tracked only through gLookupWorkers and the state's
    // reference count.
    std::thread(LookupWorker, state).detach();
  } catch (const std::system_error&) {
    gLookupWorkers.fetch_sub(1);
    Debug_Print("Unable to start a name lookup for '%s'\n", state->name);
    return false;
  }
  return true;
}

}  // namespace

// The caller's handle on an asynchronous lookup, holding one reference to the shared state.
struct HostLookup {
  const char* classHandle = HostLookup_Class;
  LookupState* state = nullptr;
};

// A synchronous lookup that blocks the caller.
int Host_Lookup(HostRecord* record, const char* name) {
  CHECK_POINTER(record);
  CHECK_POINTER(name);
  if (!NameIsLookable(name)) return 0;
  // Works on a copy of the caller's record, so the record is untouched on failure and keeps the
  // fields that the lookup does not set.
  HostRecord result = *record;
  int error = 0;
  if (!ResolveName(name, &result, &error)) {
    Debug_Print("Unable to look up host '%s' (%d:%.8X) %s\n", name, error, unsigned(error),
                Socket_ErrorText(error));
    return 0;
  }
  *record = result;
  return 1;
}

int Host_LookupStart(HostLookup** lookup, const char* name) {
  CHECK_POINTER(lookup);
  CHECK_POINTER(name);
  *lookup = nullptr;
  if (!NameIsLookable(name)) return 0;
  LookupState* state = MEMORY_NEW(LookupState);
  Text_Copy(state->name, name, HOST_NAME_SIZE);
  // A dotted quad is complete at once: no thread starts and the caller holds the only reference.
  if (TakeDottedQuad(name, &state->record)) {
    state->state.store(HOST_LOOKUP_DONE);
    state->references.store(1);
  } else if (!StartWorker(state)) {
    // No worker took a reference, so the state is freed here and *lookup stays null.
    MEMORY_DELETE(state);
    return 0;
  }
  HostLookup* made = MEMORY_NEW(HostLookup);
  made->state = state;
  *lookup = made;
  return 1;
}

// Returns 1 only when the lookup is done. The error is filled only after a failure and is 0 while
// pending. The port is always returned as 0.
int Host_LookupPoll(HostLookup* lookup, int* state, HostRecord* record, int* error) {
  CHECK_OBJECT(lookup, HostLookup_Class);
  CHECK_POINTER(state);
  CHECK_POINTER(record);
  LookupState* shared = lookup->state;
  *state = shared->state.load();
  if (error) *error = *state == HOST_LOOKUP_FAILED ? shared->error : 0;
  if (*state != HOST_LOOKUP_DONE) return 0;
  *record = shared->record;
  record->port = 0;
  return 1;
}

// May be called while the lookup is still pending. The worker keeps its own reference and frees
// the state when it finishes.
int Host_LookupDestroy(HostLookup** lookup) {
  CHECK_POINTER(lookup);
  CHECK_OBJECT(*lookup, HostLookup_Class);
  ReleaseState((*lookup)->state);
  MEMORY_DELETE(*lookup);
  return 1;
}
