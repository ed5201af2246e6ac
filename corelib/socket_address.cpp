// Socket layer: IPv4 address texts and tests, the machine's own addresses, byte order.
#include <cstring>

#include "corelib/debug.h"
#include "corelib/os_socket.h"
#include "corelib/socket.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "corelib/socket";

int Address_Parse(const char* text, IpAddress* address) {
  CHECK_POINTER(text);
  CHECK_POINTER(address);
  int length = Text_Length(text);
  if (length == 0 || length > 20) return 0;
  int parts[4] = {};
  int part = 0, digits = 0;
  for (int i = 0; i < length; i++) {
    char c = text[i];
    if (c == '.') {
      if (digits == 0 || part == 3) return 0;  // an empty part, or a fourth dot
      part++;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      parts[part] = parts[part] * 10 + (c - '0');
      if (parts[part] > 255) return 0;
      digits++;
    } else {
      return 0;
    }
  }
  if (part != 3 || digits == 0) return 0;
  for (int i = 0; i < 4; i++) address->octet[i] = uint8_t(parts[i]);
  return 1;
}

int Address_ToHost32(IpAddress address, uint32_t* value) {
  CHECK_POINTER(value);
  *value = (uint32_t(address.octet[0]) << 24) | (uint32_t(address.octet[1]) << 16) |
           (uint32_t(address.octet[2]) << 8) | uint32_t(address.octet[3]);
  return 1;
}

IpAddress Address_FromHost32(uint32_t value) {
  return IpAddress{{uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                    uint8_t(value)}};
}

// Each argument keeps only its low eight bits, so 256 becomes 0.
IpAddress Address_Make(int a, int b, int c, int d) {
  return IpAddress{{uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)}};
}

int Address_Equal(IpAddress a, IpAddress b) {
  return std::memcmp(a.octet, b.octet, 4) == 0;
}

// Text_Format cuts the text to size; 16 bytes hold the longest form and its terminator.
int Address_Format(IpAddress address, char* text, int size) {
  CHECK_POINTER(text);
  Text_Format(text, size, "%d.%d.%d.%d", address.octet[0], address.octet[1], address.octet[2],
              address.octet[3]);
  return 1;
}

int Address_ToSystem(IpAddress address, IpAddress* system) {
  CHECK_POINTER(system);
  *system = address;
  if (address.octet[0] == 0 && address.octet[1] == 0 && address.octet[2] == 0) {
    if (address.octet[3] == 2) *system = ADDRESS_NONE;
    if (address.octet[3] == 1 || address.octet[3] == 3) *system = Address_Make(255, 255, 255, 255);
  }
  return 1;
}

int Address_IsUsablePeer(IpAddress address) {
  if (address.octet[0] == 0) return 0;     // 0.0.0.0/8, the in-band values among them
  if (address.octet[0] >= 224) return 0;  // multicast 224/4, reserved 240/4, broadcast
  return 1;
}

int Address_IsPrivate(IpAddress address) {
  const uint8_t* o = address.octet;
  return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

namespace {

constexpr int LOCAL_ADDRESS_MAX = 64;

// Fills at most LOCAL_ADDRESS_MAX rows of four bytes in the order the system reports them; callers
// read only the first count rows. A failure is logged with its code and text.
int LocalAddresses(uint8_t addresses[][4], int* count) {
  int error = 0;
  if (!Os_GetInterfaceAddresses(addresses, LOCAL_ADDRESS_MAX, count, &error)) {
    Debug_Print("Unable to list local addresses (%d:%.8X) %s\n", error, unsigned(error),
                Socket_ErrorText(error));
    return 0;
  }
  return 1;
}

}  // namespace

// Takes the first private address in the interface order; with none the call fails without
// logging.
int Address_GetPrivate(IpAddress* address) {
  CHECK_POINTER(address);
  uint8_t list[LOCAL_ADDRESS_MAX][4];
  int count = 0;
  if (!LocalAddresses(list, &count)) return 0;
  for (int i = 0; i < count; i++) {
    IpAddress candidate = Address_Make(list[i][0], list[i][1], list[i][2], list[i][3]);
    if (Address_IsPrivate(candidate)) {
      *address = candidate;
      return 1;
    }
  }
  return 0;
}

int Address_GetLocal(int index, IpAddress* address) {
  CHECK_POINTER(address);
  uint8_t list[LOCAL_ADDRESS_MAX][4];
  int count = 0;
  // The index is tested before the list is read, so a negative index fails without asking the
  // system; an index at or past the count fails after listing.
  if (index < 0 || !LocalAddresses(list, &count) || index >= count) return 0;
  *address = Address_Make(list[index][0], list[index][1], list[index][2], list[index][3]);
  return 1;
}

int Address_GetDefaultGateway(IpAddress* address) {
  CHECK_POINTER(address);
  uint8_t bytes[4];
  int error = 0;
  if (!Os_GetDefaultGateway(bytes, &error)) {
    // 11004 stands for a routing table without a default route, so that case returns 0 quietly and
    // only other failures are logged.
    if (error != SOCKET_ERROR_NO_DATA)
      Debug_Print("Unable to read the routing table (%d:%.8X) %s\n", error, unsigned(error), Socket_ErrorText(error));
    return 0;
  }
  *address = Address_Make(bytes[0], bytes[1], bytes[2], bytes[3]);
  return 1;
}

int Address_GetMac(int index, uint8_t* bytes, int length) {
  CHECK_POINTER(bytes);
  CHECK_ASSERT(length == 6, "MAC addresses are 6 bytes in length (%d)\n", length);
  // Cleared first so that a failed lookup leaves six zero bytes instead of stale data.
  std::memset(bytes, 0, 6);
  int error = 0;
  if (!Os_GetAdapterMac(index, bytes, &error)) {
    Debug_Print("Unable to get Adapter info (%d)\n", error);
    return 0;
  }
  return 1;
}

// Byte order

uint32_t Socket_HostToNetwork32(uint32_t value) {
  // The bytes are laid out most significant first and copied into the result's storage, so the
  // value sits in network order on any host: 0x01020304 is stored as 01 02 03 04, a swap on a
  // little-endian machine and no change on a big-endian one.
  uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                      uint8_t(value)};
  uint32_t result;
  std::memcpy(&result, bytes, 4);
  return result;
}

uint32_t Socket_NetworkToHost32(uint32_t value) {
  uint8_t bytes[4];
  // Reads the stored bytes as a big-endian number, undoing Socket_HostToNetwork32.
  std::memcpy(bytes, &value, 4);
  return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
         uint32_t(bytes[3]);
}

uint16_t Socket_HostToNetwork16(uint16_t value) {
  // Same layout as the 32-bit form: 0x1F90 is stored as 1F 90.
  uint8_t bytes[2] = {uint8_t(value >> 8), uint8_t(value)};
  uint16_t result;
  std::memcpy(&result, bytes, 2);
  return result;
}

uint16_t Socket_NetworkToHost16(uint16_t value) {
  uint8_t bytes[2];
  std::memcpy(bytes, &value, 2);
  return uint16_t((uint32_t(bytes[0]) << 8) | uint32_t(bytes[1]));
}
