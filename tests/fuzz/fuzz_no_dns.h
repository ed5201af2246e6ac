// Included by one file of a fuzz target that may be handed host names: no name resolves, so an input
// never sends a query off this machine (and the system resolver's own state never shows as a leak).
#pragma once
#include <netdb.h>

extern "C" int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** result) {
  *result = nullptr;
  return EAI_NONAME;
}
