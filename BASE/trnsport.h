// Transport selection: a connection handle of type 1 "Normal" (TCP/UDP through the
// socket layer) or type 2 "UDT" (the reliable UDP transport), every
// operation dispatched through one table of operations per type. Until the UDT transport is
// registered, type 2 answers "not available": each of its operations logs one line and fails.
#pragma once
#include <cstdint>

#include "corelib/socket.h"

constexpr int TRANSPORT_NORMAL = 1;
constexpr int TRANSPORT_UDT = 2;
constexpr int TRANSPORT_OPERATION_COUNT = 48;
// Masks of transports, as the manager keeps them for listening and contacting.
constexpr int TRANSPORT_MASK_NORMAL = 1;
constexpr int TRANSPORT_MASK_UDT = 2;

// The table of one type, in slot order (the slot number is in each comment). Handles and sets
// are the implementation's own objects (a Socket and a SocketSet for type 1).
struct TransportOperations {
  int (*setCapacity)(int* count);                                               // 0
  int (*setCopy)(void* set, void* source);                                      // 1
  int (*setClear)(void* set);                                                   // 2
  int (*setAdd)(void* set, void* handle);                                       // 3
  int (*setRemove)(void* set, void* handle);                                    // 4
  int (*setIsSet)(void* set, void* handle);                                     // 5
  int (*wait)(void* readSet, void* writeSet, void* errorSet, const int* cancel, int timeoutMs,
              int* count);                                                      // 6
  int (*setCreate)(void** set);                                                 // 7
  int (*setDestroy)(void** set);                                                // 8
  int (*open)(void* handle, int kind);                                          // 9
  int (*isOpen)(void* handle);                                                  // 10
  int (*isConnected)(void* handle);                                             // 11
  int (*bind)(void* handle, IpAddress address, int port);                       // 12
  int (*connect)(void* handle, IpAddress address, int port);                    // 13
  int (*listen)(void* handle);                                                  // 14
  int (*accept)(void* handle, void** accepted);                                 // 15
  int (*close)(void* handle);                                                   // 16
  int (*write)(void* handle, const void* data, int size, int* count);           // 17
  int (*read)(void* handle, void* buffer, int size, int* count);                // 18
  int (*getPeerName)(void* handle, IpAddress* address, int* port);              // 19
  int (*getLocalAddress)(void* handle, IpAddress* address, int* port);          // 20
  int (*getRemoteAddress)(void* handle, IpAddress* address, int* port);         // 21
  int (*formatAddress)(void* handle, char* text, int size);                     // 22
  int (*setBlocking)(void* handle, int mode);                                   // 23
  int (*setReuseAddress)(void* handle, int on);                                 // 24
  int (*setLinger)(void* handle, int on, int seconds);                          // 25
  int (*setBacklog)(void* handle, int backlog);                                 // 26
  int (*setSendBuffer)(void* handle, int bytes);                                // 27
  int (*setReceiveBuffer)(void* handle, int bytes);                             // 28
  int (*setTimeouts)(void* handle, int readMs, int connectMs, int acceptMs);    // 29
  int (*getBacklog)(void* handle, int* backlog);                                // 30
  int (*getSendBuffer)(void* handle, int* bytes);                               // 31
  int (*getReceiveBuffer)(void* handle, int* bytes);                            // 32
  int (*getTimeouts)(void* handle, int* readMs, int* connectMs, int* acceptMs);  // 33
  int (*resetStatistics)(void* handle);                                         // 34
  int (*getTotals)(void* handle, uint64_t* bytesRead, uint64_t* bytesWritten);  // 35
  int (*getAverageRates)(void* handle, double* readRate, double* writeRate);    // 36
  int (*getPeakRates)(void* handle, double* readRate, double* writeRate);       // 37
  int (*getCurrentRates)(void* handle, double* readRate, double* writeRate);    // 38
  int (*getRateLimits)(void* handle, int* readLimit, int* writeLimit);          // 39
  int (*setRateLimits)(void* handle, int readLimit, int writeLimit);            // 40
  int (*readDelay)(void* handle, int* ms);                                      // 41
  int (*writeDelay)(void* handle, int* ms);                                     // 42
  int (*getError)(void* handle);                                                // 43
  const char* (*errorText)(int code);                                           // 44
  const char* (*getErrorText)(void* handle);                                    // 45
  int (*create)(void** handle);                                                 // 46
  int (*destroy)(void** handle);                                                // 47
};
static_assert(sizeof(TransportOperations) == TRANSPORT_OPERATION_COUNT * sizeof(void (*)()));

struct Transport;
struct TransportSet;

// Socket_Init then the UDT start-up (which installs the UDT table); Term the reverse pair.
int Transport_Init();
int Transport_Term();
// Installs the table of a type (2: the UDT transport, when it exists; tests use it too). Null
// puts back the built-in table ("not available" for type 2). Call before transports exist.
int Transport_SetOperations(int type, const TransportOperations* operations);
const TransportOperations* Transport_GetOperations(int type);
// The UDT sockets' table.
const TransportOperations* Transport_UdtOperations();

int Transport_Create(Transport** transport);  // no handle, no type
int Transport_Destroy(Transport** transport);
// Same type with a handle: nothing happens. Otherwise the old handle is destroyed through its
// table and a new one of the new type created (fails for an unavailable type, leaving none).
int Transport_SetType(Transport* transport, int type);
int Transport_GetType(Transport* transport);  // 0 when none set
int Transport_GetTypeName(Transport* transport, char* text, int size);  // "Normal" or "UDT"
// The underlying handle (a Socket* for type 1), or null.
void* Transport_GetHandle(Transport* transport);

// Adds a type-1 transport's socket to an engine-wide wake-up (watched for input, and for output
// when asked). 0 for any other type, whose readiness only its own wait reports.
int Transport_Watch(Transport* transport, SocketWatch* watch, int output);

int Transport_Open(Transport* transport, int kind);
int Transport_IsOpen(Transport* transport);
int Transport_IsConnected(Transport* transport);
int Transport_Bind(Transport* transport, IpAddress address, int port);
int Transport_Connect(Transport* transport, IpAddress address, int port);
int Transport_Listen(Transport* transport);
int Transport_Accept(Transport* listening, Transport** accepted);  // creates *accepted
int Transport_Close(Transport* transport);
int Transport_Write(Transport* transport, const void* data, int size, int* count);
int Transport_Read(Transport* transport, void* buffer, int size, int* count);
int Transport_GetPeerName(Transport* transport, IpAddress* address, int* port);
int Transport_GetLocalAddress(Transport* transport, IpAddress* address, int* port);
int Transport_GetRemoteAddress(Transport* transport, IpAddress* address, int* port);
int Transport_FormatAddress(Transport* transport, char* text, int size);
int Transport_SetBlocking(Transport* transport, int mode);
int Transport_SetReuseAddress(Transport* transport, int on);
int Transport_SetLinger(Transport* transport, int on, int seconds);
int Transport_SetBacklog(Transport* transport, int backlog);
int Transport_SetSendBuffer(Transport* transport, int bytes);
int Transport_SetReceiveBuffer(Transport* transport, int bytes);
int Transport_SetTimeouts(Transport* transport, int readMs, int connectMs, int acceptMs);
int Transport_GetTimeouts(Transport* transport, int* readMs, int* connectMs, int* acceptMs);
int Transport_ResetStatistics(Transport* transport);
int Transport_GetTotals(Transport* transport, uint64_t* bytesRead, uint64_t* bytesWritten);
int Transport_GetAverageRates(Transport* transport, double* readRate, double* writeRate);
int Transport_GetPeakRates(Transport* transport, double* readRate, double* writeRate);
int Transport_GetCurrentRates(Transport* transport, double* readRate, double* writeRate);
int Transport_GetRateLimits(Transport* transport, int* readLimit, int* writeLimit);
int Transport_SetRateLimits(Transport* transport, int readLimit, int writeLimit);
int Transport_ReadDelay(Transport* transport, int* ms);
int Transport_WriteDelay(Transport* transport, int* ms);
int Transport_GetError(Transport* transport);
const char* Transport_GetErrorText(Transport* transport);
// Type 1: the Socket kind (1 TCP, 2 UDP); type 2: always 1 (a stream).
int Transport_GetSocketKind(Transport* transport, int* kind);
// Type 1 only (any other type is a programming error): Socket_WriteIP and Socket_ReadIP.
int Transport_WriteIP(Transport* transport, IpAddress address, int port, const void* data,
                      int size, int* count);
int Transport_ReadIP(Transport* transport, IpAddress* address, int* port, void* buffer, int size,
                     int* count);

int TransportSet_Create(TransportSet** set);  // no type yet
int TransportSet_Destroy(TransportSet** set);
int TransportSet_SetType(TransportSet* set, int type);
int TransportSet_GetType(TransportSet* set);
int TransportSet_Clear(TransportSet* set);
int TransportSet_Add(TransportSet* set, Transport* transport);  // same type, else an assertion
int TransportSet_Remove(TransportSet* set, Transport* transport);
int TransportSet_IsSet(TransportSet* set, Transport* transport);
int TransportSet_Copy(TransportSet* set, TransportSet* source);
int TransportSet_Capacity(TransportSet* set, int* count);
// The given sets (any may be null) must all have the same type; calls that type's wait.
int Transport_Wait(TransportSet* readSet, TransportSet* writeSet, TransportSet* errorSet,
                   const int* cancel, int timeoutMs, int* count);
