// The table of transport type 2: the UDT sockets' operations on the handles the table passes.
#include "BASE/trnsport.h"
#include "UDT/udt.h"

namespace {

// Casts a table handle back to a UDT socket; every handle a slot receives must therefore be one
// made by this table's create or accept slot.
UdtSocket* S(void* handle) { return static_cast<UdtSocket*>(handle); }
// Same cast for sets: the set slots expect a UdtSet made by slot 7 (setCreate).
UdtSet* Set(void* set) { return static_cast<UdtSet*>(set); }

// The aggregate initializer fills TransportOperations in declaration order, so each lambda must
// sit at its slot number, from 0 (setCapacity) to 47 (destroy). Captureless lambdas convert to the
// plain function pointers the fields hold. Moving or dropping one entry shifts every later slot.
// Swapping two slots with the same signature, such as the average and peak rates, still compiles.
// Slot 9 ignores the kind argument: UdtSocket_Open takes none.
const TransportOperations kUdtOperations = {
    [](int* count) { return UdtSet_Capacity(count); },
    [](void* set, void* source) { return UdtSet_Copy(Set(set), Set(source)); },
    [](void* set) { return UdtSet_Clear(Set(set)); },
    [](void* set, void* handle) { return UdtSet_Add(Set(set), S(handle)); },
    [](void* set, void* handle) { return UdtSet_Remove(Set(set), S(handle)); },
    [](void* set, void* handle) { return UdtSet_IsSet(Set(set), S(handle)); },
    [](void* readSet, void* writeSet, void* errorSet, const int* cancel, int timeoutMs, int* count) {
      // Set() keeps null as null, so any of the three sets the caller leaves out reaches
      // UdtSocket_Wait as null. The cancel flag and timeout pass through unchanged.
      return UdtSocket_Wait(Set(readSet), Set(writeSet), Set(errorSet), cancel, timeoutMs, count);
    },
    [](void** set) { return UdtSet_Create(reinterpret_cast<UdtSet**>(set)); },
    [](void** set) { return UdtSet_Destroy(reinterpret_cast<UdtSet**>(set)); },
    [](void* handle, int) { return UdtSocket_Open(S(handle)); },
    [](void* handle) { return UdtSocket_IsOpen(S(handle)); },
    [](void* handle) { return UdtSocket_IsConnected(S(handle)); },
    [](void* handle, IpAddress address, int port) { return UdtSocket_Bind(S(handle), address, port); },
    [](void* handle, IpAddress address, int port) { return UdtSocket_Connect(S(handle), address, port); },
    [](void* handle) { return UdtSocket_Listen(S(handle)); },
    [](void* handle, void** accepted) { return UdtSocket_Accept(S(handle), reinterpret_cast<UdtSocket**>(accepted)); },
    [](void* handle) { return UdtSocket_Close(S(handle)); },
    [](void* handle, const void* data, int size, int* count) { return UdtSocket_Write(S(handle), data, size, count); },
    [](void* handle, void* buffer, int size, int* count) { return UdtSocket_Read(S(handle), buffer, size, count); },
    [](void* handle, IpAddress* address, int* port) { return UdtSocket_GetPeerName(S(handle), address, port); },
    [](void* handle, IpAddress* address, int* port) { return UdtSocket_GetLocalAddress(S(handle), address, port); },
    [](void* handle, IpAddress* address, int* port) { return UdtSocket_GetRemoteAddress(S(handle), address, port); },
    [](void* handle, char* text, int size) { return UdtSocket_FormatAddress(S(handle), text, size); },
    [](void* handle, int mode) { return UdtSocket_SetBlocking(S(handle), mode); },
    [](void* handle, int on) { return UdtSocket_SetReuseAddress(S(handle), on); },
    [](void* handle, int on, int seconds) { return UdtSocket_SetLinger(S(handle), on, seconds); },
    [](void* handle, int backlog) { return UdtSocket_SetBacklog(S(handle), backlog); },
    [](void* handle, int bytes) { return UdtSocket_SetSendBuffer(S(handle), bytes); },
    [](void* handle, int bytes) { return UdtSocket_SetReceiveBuffer(S(handle), bytes); },
    [](void* handle, int readMs, int connectMs, int acceptMs) {
      // Slot 29 takes the three timeouts in the order read, connect, accept. All three are int, so
      // passing them in the wrong order would still compile.
      return UdtSocket_SetTimeouts(S(handle), readMs, connectMs, acceptMs);
    },
    [](void* handle, int* backlog) { return UdtSocket_GetBacklog(S(handle), backlog); },
    [](void* handle, int* bytes) { return UdtSocket_GetSendBuffer(S(handle), bytes); },
    [](void* handle, int* bytes) { return UdtSocket_GetReceiveBuffer(S(handle), bytes); },
    [](void* handle, int* readMs, int* connectMs, int* acceptMs) {
      // Getter for slot 33, writing the same three timeouts through the caller's pointers in the
      // same order.
      return UdtSocket_GetTimeouts(S(handle), readMs, connectMs, acceptMs);
    },
    [](void* handle) { return UdtSocket_ResetStatistics(S(handle)); },
    [](void* handle, uint64_t* read, uint64_t* written) { return UdtSocket_GetTotals(S(handle), read, written); },
    [](void* handle, double* read, double* write) { return UdtSocket_GetAverageRates(S(handle), read, write); },
    [](void* handle, double* read, double* write) { return UdtSocket_GetPeakRates(S(handle), read, write); },
    [](void* handle, double* read, double* write) { return UdtSocket_GetCurrentRates(S(handle), read, write); },
    [](void* handle, int* read, int* write) { return UdtSocket_GetRateLimits(S(handle), read, write); },
    [](void* handle, int read, int write) { return UdtSocket_SetRateLimits(S(handle), read, write); },
    [](void* handle, int* ms) { return UdtSocket_ReadDelay(S(handle), ms); },
    [](void* handle, int* ms) { return UdtSocket_WriteDelay(S(handle), ms); },
    [](void* handle) { return UdtSocket_GetError(S(handle)); },
    [](int code) { return UdtSocket_ErrorText(code); },
    [](void* handle) { return UdtSocket_GetErrorText(S(handle)); },
    [](void** handle) { return UdtSocket_Create(reinterpret_cast<UdtSocket**>(handle)); },
    [](void** handle) { return UdtSocket_Destroy(reinterpret_cast<UdtSocket**>(handle)); },
};

}  // namespace

// Returns the address of the single static table, which lives for the whole program. Passing it to
// Transport_SetOperations for TRANSPORT_UDT replaces the "not available" table for type 2.
const TransportOperations* Transport_UdtOperations() { return &kUdtOperations; }
