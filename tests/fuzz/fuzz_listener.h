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
