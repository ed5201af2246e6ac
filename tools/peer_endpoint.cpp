#include "tools/peer_endpoint.h"

#include <cstring>

#include "corelib/socket.h"
#include "corelib/text.h"

int PeerEndpoint_Parse(const char* text, char* name, int size, int* port) {
  int colon = Text_FindLastChar(text, ':');
  if (colon <= 0 || colon >= size) return 0;
  const char* digits = text + colon + 1;
  int value = 0;
  for (const char* c = digits; *c; c++) {
    if (*c < '0' || *c > '9' || value > 65535) return 0;
    value = value * 10 + (*c - '0');
  }
  if (!digits[0] || value < 1 || value > 65535) return 0;
  std::memcpy(name, text, size_t(colon));
  name[colon] = 0;
  *port = value;
  return 1;
}

int PeerEndpoint_Resolve(const char* text, HostRecord* host) {
  char name[HOST_NAME_SIZE];
  int port = 0;
  if (!PeerEndpoint_Parse(text, name, sizeof name, &port) || !Host_Lookup(host, name)) return 0;
  host->port = port;
  return 1;
}
