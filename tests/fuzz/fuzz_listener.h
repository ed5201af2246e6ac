// A loopback listener for fuzz targets that play a server: one accept try per turn, no wait.
#pragma once
#include "corelib/socket.h"

inline bool OpenLoopbackListener(Socket** listener, int* port) {
  IpAddress address{};
  Socket_Create(listener);
  return Socket_Open(*listener, SOCKET_KIND_TCP) && Socket_Bind(*listener, ADDRESS_LOOPBACK, 0) &&
         Socket_Listen(*listener) && Socket_SetTimeouts(*listener, 1000, 1000, 1) &&
         Socket_GetLocalAddress(*listener, &address, port);
}

// A connection waiting on the listener, without waiting: it replaces *connection (which drops one
// left over from an earlier input) and is made non-blocking. False when none was waiting.
inline bool AcceptReplacing(Socket* listener, Socket** connection) {
  Socket* accepted = nullptr;
  if (!Socket_Accept(listener, &accepted) || !accepted) return false;
  if (*connection) Socket_Destroy(connection);
  *connection = accepted;
  Socket_SetBlocking(accepted, 0);
  return true;
}
