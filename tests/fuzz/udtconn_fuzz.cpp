// libFuzzer target: datagrams against a live UDT connection on loopback. The process makes one
// listener and a connected pair (the client on its own multiplexer). An input is a run of
// datagrams, each a length byte then that many bytes; the first of them chooses the multiplexer
// (client's or server's), the sender (the real peer's address and port, or a stranger) and the
// destination ID (the connection's own, the listener's 0, or as written); the rest is handed to
// the multiplexer as if it had arrived. Every few inputs the pair must still carry a message both
// ways. Only the real peer's shutdown or data may legitimately break or spoil the connection: after
// those the pair is made again, anything else that breaks it is a fault.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "UDT/packet.h"
#include "UDT/udt.h"
#include "corelib/socket.h"

namespace {

constexpr int kCheckEvery = 32;
constexpr int kTimeoutMs = 5000;
constexpr int kMessage = 3000;
constexpr IpAddress kStranger = {{127, 0, 0, 2}};

struct World {
  UdtSocket* listener = nullptr;
  UdtSocket* client = nullptr;
  UdtSocket* server = nullptr;
  int listenerPort = 0;
  int clientPort = 0;
  bool authentic = false;  // since the last check: the real peer's shutdown or data was handed over
  uint64_t inputs = 0;
  uint32_t round = 0;
};

World gWorld;

void Fail(const char* what) {
  std::fprintf(stderr, "udtconn_fuzz: %s\n", what);
  __builtin_trap();
}

int LocalPort(UdtSocket* socket) {
  IpAddress address{};
  int port = 0;
  UdtSocket_GetLocalAddress(socket, &address, &port);
  return port;
}

void Connect(World* w) {
  UdtSocket_Create(&w->client);
  UdtSocket_Open(w->client);
  UdtSocket_SetReuseAddress(w->client, 0);
  if (!UdtSocket_Bind(w->client, ADDRESS_LOOPBACK, 0) ||
      !UdtSocket_Connect(w->client, ADDRESS_LOOPBACK, w->listenerPort))
    Fail("the pair does not connect");
  UdtSocket_SetBlocking(w->listener, 1);
  if (!UdtSocket_Accept(w->listener, &w->server) || !w->server) Fail("the listener accepts nothing");
  w->clientPort = LocalPort(w->client);
  UdtSocket_SetTimeouts(w->client, kTimeoutMs, kTimeoutMs, -1);
  UdtSocket_SetTimeouts(w->server, kTimeoutMs, kTimeoutMs, -1);
}

void Start(World* w) {
  Socket_Init();
  UdtLibrary_Init();
  UdtSocket_Create(&w->listener);
  UdtSocket_Open(w->listener);
  if (!UdtSocket_Bind(w->listener, ADDRESS_LOOPBACK, 0) || !UdtSocket_Listen(w->listener)) Fail("no listener");
  w->listenerPort = LocalPort(w->listener);
  Connect(w);
}

// Takes what is readable now (forged data the connection took as its peer's).
void Drain(UdtSocket* socket) {
  UdtSocket_SetBlocking(socket, 0);
  char block[4096];
  int count = 0;
  while (UdtSocket_Read(socket, block, int(sizeof block), &count) && count > 0) {
  }
  UdtSocket_SetBlocking(socket, 1);
}

bool Send(UdtSocket* from, UdtSocket* to, const std::string& message) {
  for (size_t at = 0; at < message.size();) {
    int count = 0;
    if (!UdtSocket_Write(from, message.data() + at, int(message.size() - at), &count) || count == 0) return false;
    at += size_t(count);
  }
  std::string got;
  char block[4096];
  while (got.size() < message.size()) {
    int count = 0;
    if (!UdtSocket_Read(to, block, int(sizeof block), &count) || count == 0) return false;
    got.append(block, size_t(count));
  }
  return got == message;
}

bool Carries(World* w) {
  if (UdtSocket_GetStatus(w->client) != UDT_CONNECTED || UdtSocket_GetStatus(w->server) != UDT_CONNECTED) return false;
  Drain(w->client);
  Drain(w->server);
  std::string message(kMessage, '\0');
  for (size_t i = 0; i < message.size(); i++) message[i] = char(i * 131 + w->round);
  w->round++;
  return Send(w->client, w->server, message) && Send(w->server, w->client, message);
}

void Check(World* w) {
  bool carries = Carries(w);
  if (!carries && !w->authentic) Fail("a datagram that is not the peer's shutdown or data broke the connection");
  if (!carries) {
    UdtSocket_Destroy(&w->client);
    UdtSocket_Destroy(&w->server);
    Connect(w);
  }
  w->authentic = false;
}

void Hand(World* w, const uint8_t* bytes, int length) {
  if (length < 1) return;
  uint8_t choice = bytes[0];
  std::vector<uint8_t> datagram(bytes + 1, bytes + length);
  bool toServer = choice & 1;
  UdtSocket* target = toServer ? w->server : w->client;
  IpAddress from = ADDRESS_LOOPBACK;
  int port = toServer ? w->clientPort : w->listenerPort;
  int sender = choice >> 1 & 3;  // 0, 1: the real peer; 2: another port; 3: another address
  if (sender == 2) port = port == 65535 ? 1 : port + 1;
  if (sender == 3) from = kStranger;
  uint32_t own = uint32_t(UdtSocket_GetId(target));
  int destination = choice >> 3 & 3;  // 0: the connection's own; 1: the listener's; 2, 3: as written
  if (datagram.size() >= 16 && destination < 2) {
    uint32_t id = destination == 0 ? own : 0;
    for (int i = 0; i < 4; i++) datagram[12 + i] = uint8_t(id >> (24 - 8 * i));
  }
  if (sender < 2 && datagram.size() >= 16) {
    uint32_t word = uint32_t(datagram[0]) << 24 | uint32_t(datagram[1]) << 16;
    uint32_t to = 0;
    for (int i = 12; i < 16; i++) to = to << 8 | datagram[size_t(i)];
    bool shutdownOrData = !(word & 0x80000000u) || (word >> 16 & 0x7FFF) == UDT_SHUTDOWN;
    if (to == own && shutdownOrData) w->authentic = true;
  }
  UdtSocket_Inject(target, from, port, datagram.data(), int(datagram.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = (Start(&gWorld), true);
  (void)started;
  for (size_t at = 0; at < size;) {
    size_t length = data[at++];
    if (length > size - at) length = size - at;
    Hand(&gWorld, data + at, int(length));
    at += length;
  }
  if (gWorld.inputs++ % kCheckEvery == 0) Check(&gWorld);  // the first too, so that one input reproduces
  return 0;
}
