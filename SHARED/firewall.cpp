/*
 * Every Firewall holds one flag, starting at 0. Register only logs the name, and Unregister clears
 * the flag, so IsRegistered reports what Unregister last left.
 */
#include "SHARED/firewall.h"

#include "corelib/debug.h"

static const char THIS_MODULE[] = "SHARED/firewall";

struct Firewall {
  int registered = 0;  // this run added the program to the firewall's list
};

int Firewall_Create(Firewall** firewall) {
  CHECK_POINTER(firewall);
  *firewall = new Firewall;
  return 1;
}

int Firewall_Destroy(Firewall** firewall) {
  CHECK_POINTER(firewall);
  // Deleting a null pointer does nothing, so destroying twice through the same handle is harmless.
  delete *firewall;
  *firewall = nullptr;
  return 1;
}

int Firewall_Register(Firewall* firewall, const char* name) {
  CHECK_POINTER(firewall);
  Debug_Print("No firewall registration on this system [%s]\n", name ? name : "");
  return 1;
}

int Firewall_Unregister(Firewall* firewall) {
  CHECK_POINTER(firewall);
  firewall->registered = 0;
  return 1;
}

int Firewall_IsRegistered(Firewall* firewall) {
  CHECK_POINTER(firewall);
  return firewall->registered;
}
