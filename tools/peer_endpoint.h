// A peer named on the command line as HOST:PORT.
#pragma once

struct HostRecord;

// 1 when the text is a host (a dotted quad or a name) and a port from 1 to 65535 after the last ':';
// the host part goes to name. Looks nothing up.
int PeerEndpoint_Parse(const char* text, char* name, int size, int* port);
// Parse, then the host looked up (blocking; a dotted quad is taken as it is) with the port set.
int PeerEndpoint_Resolve(const char* text, HostRecord* host);
