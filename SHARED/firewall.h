// Registration of the program with the system's firewall, so that peers can reach its listening
// port. Linux has no per-program firewall list: registering is a logged no-op there, and nothing is
// registered that unregistering would have to remove.
#pragma once

struct Firewall;

int Firewall_Create(Firewall** firewall);
int Firewall_Destroy(Firewall** firewall);
// Both always give 1; a failure is only a line. Unregister removes only what Register added.
int Firewall_Register(Firewall* firewall, const char* name);
int Firewall_Unregister(Firewall* firewall);
// 1 while this run's registration stands.
int Firewall_IsRegistered(Firewall* firewall);
