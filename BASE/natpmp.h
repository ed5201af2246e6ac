// NAT-PMP (RFC 6886) client: asks the default gateway for its external address and for port
// mappings, one request at a time on a UDP socket of its own, retransmitting as the RFC says but
// fewer times. One thread at a time, except NatPmp_Cancel.
#pragma once
#include <cstdint>

#include "corelib/socket.h"

constexpr int NATPMP_PORT = 5351;
constexpr int NATPMP_UDP = 1;  // opcode of a UDP mapping
constexpr int NATPMP_TCP = 2;
constexpr int NATPMP_MAX_TRIES = 9;  // the RFC's count of sends

struct NatPmp;
int NatPmp_Create(NatPmp** natpmp);
int NatPmp_Destroy(NatPmp** natpmp);
// The gateway asked (default: the system's default gateway, port NATPMP_PORT). A zero address
// means the default gateway again.
int NatPmp_SetGateway(NatPmp* natpmp, IpAddress gateway, int port);
// Sends per request and the first wait (default 4 tries, 250 ms, the wait doubling each time).
// Tries are held to 1..NATPMP_MAX_TRIES, the wait to 1..60000 ms (0 or less: the default).
int NatPmp_SetRetries(NatPmp* natpmp, int tries, int firstWaitMs);
// Any thread: while on, a request in progress ends at once (0) and new ones fail at once.
int NatPmp_Cancel(NatPmp* natpmp, int on);
// Opcode 0. 1 with the address when the gateway answered with result 0.
int NatPmp_GetExternalAddress(NatPmp* natpmp, IpAddress* address);
// Opcode 1 or 2: maps internalPort, suggesting suggestedExternal, for lifetime seconds; lifetime 0
// removes the mapping (suggestedExternal must then be 0, as the RFC says). 1 when the gateway
// answered with result 0: *externalPort and *lifetimeGranted are what it assigned.
int NatPmp_Map(NatPmp* natpmp, int protocol, int internalPort, int suggestedExternal, int lifetime,
               int* externalPort, int* lifetimeGranted);
// The result code of the last answer (0 success, 1 unsupported version, 2 refused, 3 network
// failure, 4 out of resources, 5 unsupported opcode), -1 when none came.
int NatPmp_GetResultCode(NatPmp* natpmp);
// Composes a request of opcode 0, 1 or 2 as the request last sent, without sending it (the
// arguments as for NatPmp_Map; only the opcode counts for 0). 0 when they are out of range.
int NatPmp_SetRequest(NatPmp* natpmp, int opcode, int internalPort, int suggestedExternal, int lifetime);
// Reads one answer datagram for the request last sent (fuzzing and the request loop use it): 1
// when it is a well-formed answer to that request. Anything else is logged and ignored.
int NatPmp_ReadAnswer(NatPmp* natpmp, const uint8_t* bytes, int length);
