// UDT sockets: reliable, connection-oriented streams carried in UDP datagrams, used by the
// transport selection exactly like TCP sockets. Sockets bound to one UDP port share a multiplexer:
// its channel (the UDP socket) and a worker thread that takes every datagram, routes it by
// destination socket ID (checked against the sender's address and port), and runs the timers of
// its sockets. The operations mirror the socket layer's; each returns 1 for success, 0 for
// failure with the calling thread's last error set (10035 would block, 10057 not connected, ...);
// connect, accept, read and write also return 1 with the code 10035 when nothing could be done
// without blocking.
#pragma once
#include <cstdint>

#include "corelib/socket.h"

constexpr int UDT_SET_CAPACITY = 100;
constexpr int UDT_DEFAULT_BACKLOG = 10;
constexpr int UDT_ERROR_NOT_LISTENING = 10038;  // neither listening nor connecting

// Socket status.
constexpr int UDT_INIT = 1;
constexpr int UDT_OPENED = 2;
constexpr int UDT_BOUND = 3;
constexpr int UDT_LISTENING = 4;
constexpr int UDT_CONNECTING = 5;
constexpr int UDT_CONNECT_FAILED = 6;
constexpr int UDT_CONNECTED = 7;
constexpr int UDT_CLOSING = 8;
constexpr int UDT_BROKEN = 9;
constexpr int UDT_BROKEN_CLOSING = 10;

struct UdtSocket;
struct UdtSet;

// Around every use (the transport start-up and shutdown call them); the pairs may nest, and the
// last Term ends every multiplexer.
int UdtLibrary_Init();
int UdtLibrary_Term();
// Told (on a multiplexer thread) whenever a UDT socket may have become readable or writable: the
// engines' wake-ups.
typedef void (*UdtWake)(void* context);
int UdtLibrary_AddWake(UdtWake wake, void* context);
int UdtLibrary_RemoveWake(UdtWake wake, void* context);

int UdtSocket_Create(UdtSocket** socket);
int UdtSocket_Destroy(UdtSocket** socket);
int UdtSocket_Open(UdtSocket* socket);
int UdtSocket_IsOpen(UdtSocket* socket);
int UdtSocket_IsConnected(UdtSocket* socket);  // an accepted socket
int UdtSocket_GetStatus(UdtSocket* socket);
int UdtSocket_Bind(UdtSocket* socket, IpAddress address, int port);
int UdtSocket_Connect(UdtSocket* socket, IpAddress address, int port);
int UdtSocket_Listen(UdtSocket* socket);
int UdtSocket_Accept(UdtSocket* socket, UdtSocket** accepted);
// Never blocks: a connection with data still to send lingers in the background.
int UdtSocket_Close(UdtSocket* socket);
int UdtSocket_Write(UdtSocket* socket, const void* data, int size, int* count);
int UdtSocket_Read(UdtSocket* socket, void* buffer, int size, int* count);
int UdtSocket_GetPeerName(UdtSocket* socket, IpAddress* address, int* port);
int UdtSocket_GetLocalAddress(UdtSocket* socket, IpAddress* address, int* port);
int UdtSocket_GetRemoteAddress(UdtSocket* socket, IpAddress* address, int* port);
int UdtSocket_FormatAddress(UdtSocket* socket, char* text, int size);
int UdtSocket_SetBlocking(UdtSocket* socket, int mode);
int UdtSocket_SetReuseAddress(UdtSocket* socket, int on);
int UdtSocket_SetLinger(UdtSocket* socket, int on, int seconds);
int UdtSocket_SetBacklog(UdtSocket* socket, int backlog);
int UdtSocket_SetSendBuffer(UdtSocket* socket, int bytes);
int UdtSocket_SetReceiveBuffer(UdtSocket* socket, int bytes);
int UdtSocket_SetTimeouts(UdtSocket* socket, int readMs, int connectMs, int acceptMs);
int UdtSocket_GetBacklog(UdtSocket* socket, int* backlog);
int UdtSocket_GetSendBuffer(UdtSocket* socket, int* bytes);
int UdtSocket_GetReceiveBuffer(UdtSocket* socket, int* bytes);
int UdtSocket_GetTimeouts(UdtSocket* socket, int* readMs, int* connectMs, int* acceptMs);
int UdtSocket_ResetStatistics(UdtSocket* socket);
int UdtSocket_GetTotals(UdtSocket* socket, uint64_t* bytesRead, uint64_t* bytesWritten);
int UdtSocket_GetAverageRates(UdtSocket* socket, double* readRate, double* writeRate);
int UdtSocket_GetPeakRates(UdtSocket* socket, double* readRate, double* writeRate);
int UdtSocket_GetCurrentRates(UdtSocket* socket, double* readRate, double* writeRate);
int UdtSocket_GetRateLimits(UdtSocket* socket, int* readLimit, int* writeLimit);
int UdtSocket_SetRateLimits(UdtSocket* socket, int readLimit, int writeLimit);
int UdtSocket_ReadDelay(UdtSocket* socket, int* ms);
int UdtSocket_WriteDelay(UdtSocket* socket, int* ms);
int UdtSocket_GetError(UdtSocket* socket);  // the calling thread's last UDT error
// The socket's ID (the destination of its packets) and its peer's; 0 before they are known.
int32_t UdtSocket_GetId(UdtSocket* socket);
int32_t UdtSocket_GetPeerId(UdtSocket* socket);
// Handles a datagram as if it had arrived from address:port on the socket's multiplexer: tests and
// fuzzing reach the routing and the connections' state this way. 0 when the socket has none.
int UdtSocket_Inject(UdtSocket* socket, IpAddress address, int port, const uint8_t* bytes, int length);
const char* UdtSocket_ErrorText(int code);
const char* UdtSocket_GetErrorText(UdtSocket* socket);

int UdtSet_Capacity(int* count);
int UdtSet_Create(UdtSet** set);
int UdtSet_Destroy(UdtSet** set);
int UdtSet_Copy(UdtSet* set, UdtSet* source);
int UdtSet_Clear(UdtSet* set);
int UdtSet_Add(UdtSet* set, UdtSocket* socket);
int UdtSet_Remove(UdtSet* set, UdtSocket* socket);
int UdtSet_IsSet(UdtSet* set, UdtSocket* socket);
// Marks the ready entries (a read entry: data to read, a connection to accept, or an error to
// report; a write entry: room to write, or an error; an error entry: a failed connect or a broken
// connection); 10022 without a read or write entry.
int UdtSocket_Wait(UdtSet* readSet, UdtSet* writeSet, UdtSet* errorSet, const int* cancel, int timeoutMs,
                   int* count);
