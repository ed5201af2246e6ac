// Platform layer for IPv4 sockets, readiness polling, name lookup and interface queries. No
// operating-system header is visible here. Addresses are four bytes, first octet first; ports
// are host-order integers. Every function returns 1 on success and 0 on failure with *error set
// to a code of the socket error table (Winsock numbering on every platform, so logs and
// results read the same everywhere); *error is 0 after a success.
#pragma once
#include <cstdint>

typedef intptr_t OsSocket;
constexpr OsSocket OS_SOCKET_NONE = -1;

constexpr int OS_SOCKET_STREAM = 1;
constexpr int OS_SOCKET_DGRAM = 2;
constexpr int OS_SOCKET_RAW = 3;

// Integer options for Os_SocketSetOption / Os_SocketGetOption. Buffer sizes read back as they
// were set (Linux reports twice the size it was given; the POSIX layer halves it).
constexpr int OS_OPTION_REUSEADDR = 1;
constexpr int OS_OPTION_NODELAY = 2;
constexpr int OS_OPTION_SNDBUF = 3;
constexpr int OS_OPTION_RCVBUF = 4;
constexpr int OS_OPTION_BROADCAST = 5;

// Poll events (requested and reported).
constexpr int OS_POLL_READ = 0x1;
constexpr int OS_POLL_WRITE = 0x2;
constexpr int OS_POLL_ERROR = 0x4;   // reported only: an error is pending
constexpr int OS_POLL_HANGUP = 0x8;  // reported only

struct OsPollEntry {
  OsSocket handle;
  int events;
  int revents;
};

int Os_SocketStartup(int* error);
int Os_SocketCleanup(int* error);

// The socket is created close-on-exec, in blocking mode; writes never raise a signal.
int Os_SocketOpen(int type, int protocol, OsSocket* handle, int* error);
int Os_SocketClose(OsSocket handle, int* error);
int Os_SocketShutdown(OsSocket handle, int* error);  // both directions
int Os_SocketSetNonBlocking(OsSocket handle, int on, int* error);
int Os_SocketSetOption(OsSocket handle, int option, int value, int* error);
int Os_SocketGetOption(OsSocket handle, int option, int* value, int* error);
int Os_SocketSetLinger(OsSocket handle, int on, int seconds, int* error);
int Os_SocketSetMulticastInterface(OsSocket handle, const uint8_t address[4], int* error);
int Os_SocketJoinGroup(OsSocket handle, const uint8_t group[4], const uint8_t interfaceAddress[4],
                       int* error);

int Os_SocketBind(OsSocket handle, const uint8_t address[4], int port, int* error);
int Os_SocketListen(OsSocket handle, int backlog, int* error);
// No pending connection: failure with 10035. The new socket is close-on-exec and blocking.
int Os_SocketAccept(OsSocket handle, OsSocket* accepted, uint8_t address[4], int* port,
                    int* error);
// A non-blocking connect that is under way fails with 10035 (would-block) on every platform.
int Os_SocketConnect(OsSocket handle, const uint8_t address[4], int port, int* error);
// The pending error of the socket (the outcome of a non-blocking connect): *pending 0 or a code.
int Os_SocketPendingError(OsSocket handle, int* pending, int* error);
int Os_SocketSend(OsSocket handle, const void* data, int size, int* sent, int* error);
// *received 0 with success: the peer closed the stream (or a datagram of length 0).
int Os_SocketReceive(OsSocket handle, void* buffer, int size, int* received, int* error);
int Os_SocketSendTo(OsSocket handle, const uint8_t address[4], int port, const void* data,
                    int size, int* sent, int* error);
int Os_SocketReceiveFrom(OsSocket handle, void* buffer, int size, int* received,
                         uint8_t address[4], int* port, int* error);
int Os_SocketGetLocalName(OsSocket handle, uint8_t address[4], int* port, int* error);
int Os_SocketGetPeerName(OsSocket handle, uint8_t address[4], int* port, int* error);

// Waits up to timeoutMs (0 polls once, below 0 without limit) for the entries, of any count and
// any descriptor number; *ready counts entries with revents. An interrupted wait succeeds with 0
// ready.
int Os_SocketPoll(OsPollEntry* entries, int count, int timeoutMs, int* ready, int* error);

// A wake-up handle that polls as readable once signalled, until drained. Any thread may signal it.
int Os_WakeupOpen(OsSocket* handle, int* error);
int Os_WakeupSignal(OsSocket handle);
int Os_WakeupDrain(OsSocket handle);
int Os_WakeupClose(OsSocket handle);

int Os_GetHostName(char* name, int size, int* error);
// IPv4 lookup of a name (blocking). canonical may be null. Failure codes: 11001 host not found,
// 11002 try again, 11003 non-recoverable, 11004 no address of this family.
int Os_LookupHost(const char* name, char* canonical, int canonicalSize, uint8_t addresses[][4],
                  int maximum, int* count, int* error);
// IPv4 addresses of the machine's interfaces that are up, non-loopback first.
int Os_GetInterfaceAddresses(uint8_t addresses[][4], int maximum, int* count, int* error);
// Hardware address of the index-th non-loopback adapter that has one.
int Os_GetAdapterMac(int index, uint8_t mac[6], int* error);
// The gateway of the IPv4 default route (the one of lowest metric); failure with 11004 when there
// is none.
int Os_GetDefaultGateway(uint8_t address[4], int* error);
// The same choice made on the text of a Linux routing table (the layout of /proc/net/route: a
// heading line, then Iface Destination Gateway Flags RefCnt Use Metric Mask ..., addresses as
// little-endian hex). 1 with the gateway, 0 when the text names none. Touches nothing else.
int Os_ParseRouteTable(const char* text, uint8_t address[4]);
