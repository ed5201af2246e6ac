// Socket layer tests: loopback only, ports chosen by binding to port 0.
#include "corelib/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "corelib/os_socket.h"
#include "corelib/thread.h"
#include "tests/testutil.h"

namespace {

// Seconds on the steady clock, used only for elapsed-time checks; this is a different clock from
// the Time_Seconds used by StartOfSecond.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Formats through Address_Format so tests compare addresses as dotted text.
std::string Text(IpAddress a) {
  char text[ADDRESS_TEXT_SIZE];
  Address_Format(a, text, sizeof text);
  return text;
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Socket_Init(), 1); }
  void TearDown() override {
    // Each socket made or adopted in a test is destroyed before Socket_Term; null entries are
    // skipped, and Destroy nulls each entry through the reference.
    for (Socket*& s : owned_)
      if (s) Socket_Destroy(&s);
    ASSERT_EQ(Socket_Term(), 1);
  }
  // Records the socket even when creation fails, so teardown handles whatever was made.
  Socket* Make() {
    Socket* s = nullptr;
    EXPECT_EQ(Socket_Create(&s), 1);
    owned_.push_back(s);
    return s;
  }
  Socket* Adopt(Socket* s) {
    owned_.push_back(s);
    return s;
  }
  // A TCP listener on 127.0.0.1 at a port the system chose.
  Socket* Listener(int* port) {
    Socket* s = Make();
    EXPECT_EQ(Socket_Open(s, SOCKET_KIND_TCP), 1);
    // Port 0 lets the system pick a free port, which is read back before listening.
    EXPECT_EQ(Socket_Bind(s, ADDRESS_LOOPBACK, 0), 1);
    IpAddress address;
    EXPECT_EQ(Socket_GetRemoteAddress(s, &address, port), 1);
    EXPECT_GT(*port, 0);
    EXPECT_EQ(Socket_Listen(s), 1);
    return s;
  }
  // A connected pair: client side and the accepted server side.
  void Pair(Socket** client, Socket** server) {
    int port = 0;
    Socket* listener = Listener(&port);
    *client = Make();
    ASSERT_EQ(Socket_Open(*client, SOCKET_KIND_TCP), 1);
    ASSERT_EQ(Socket_SetTimeouts(*client, 5000, 5000, 0), 1);
    // Connect completes against the listen backlog before Accept runs, so one thread can set up
    // both ends.
    ASSERT_EQ(Socket_Connect(*client, ADDRESS_LOOPBACK, port), 1);
    // The third timeout is the accept limit in milliseconds, with 0 meaning none, as
    // AcceptTimeoutAndCancel shows; five seconds turns a lost connection into a failure instead of
    // a hang.
    ASSERT_EQ(Socket_SetTimeouts(listener, 5000, 5000, 5000), 1);
    Socket* accepted = nullptr;
    // Accept hands back a new socket object, which the fixture adopts for teardown.
    ASSERT_EQ(Socket_Accept(listener, &accepted), 1);
    *server = Adopt(accepted);
  }
  // A port on 127.0.0.1 where nothing listens: bound by the system, then released.
  int ClosedPort() {
    Socket* s = Make();
    EXPECT_EQ(Socket_Open(s, SOCKET_KIND_TCP), 1);
    EXPECT_EQ(Socket_Bind(s, ADDRESS_LOOPBACK, 0), 1);
    IpAddress address;
    int port = 0;
    EXPECT_EQ(Socket_GetLocalAddress(s, &address, &port), 1);
    // Closing releases the port, while the object stays in owned_ for teardown.
    EXPECT_EQ(Socket_Close(s), 1);
    return port;
  }
  Socket* Udp() {
    Socket* s = Make();
    EXPECT_EQ(Socket_Open(s, SOCKET_KIND_UDP), 1);
    EXPECT_EQ(Socket_Bind(s, ADDRESS_LOOPBACK, 0), 1);
    // Three-second limits keep a lost datagram from stalling a test.
    EXPECT_EQ(Socket_SetTimeouts(s, 3000, 3000, 0), 1);
    return s;
  }
  static int PortOf(Socket* s) {
    IpAddress address;
    int port = 0;
    // The return value is ignored; the port stays 0 if the query fails.
    Socket_GetLocalAddress(s, &address, &port);
    return port;
  }
  // Waits until the seconds clock is early in a whole second, so a test of one second's budget
  // does not straddle two seconds.
  static void StartOfSecond() {
    while (Time_Seconds() - std::floor(Time_Seconds()) > 0.2) Thread_Sleep(5);
  }

  std::vector<Socket*> owned_;
};

TEST(SocketErrors, TableTexts) {
  EXPECT_STREQ(Socket_ErrorText(0), "No Error");
  EXPECT_STREQ(Socket_ErrorText(10061), "Connection refused");
  EXPECT_STREQ(Socket_ErrorText(10035), "Resource temporarily unavailable");
  EXPECT_STREQ(Socket_ErrorText(1460), "Timeout");
  EXPECT_STREQ(Socket_ErrorText(11001), "Host not found");
  EXPECT_STREQ(Socket_ErrorText(10110), "No more");
  // Any code outside the table gets the fallback text.
  EXPECT_STREQ(Socket_ErrorText(424242), "Unknown error code");
}

struct ParseCase {
  const char* text;
  // ok is the expected return value; a to d are read only when ok is 1.
  int ok;
  uint8_t a, b, c, d;
};

TEST(SocketAddress, ParseTable) {
  const ParseCase cases[] = {
      {"1.2.3.4", 1, 1, 2, 3, 4},
      {"0.0.0.0", 1, 0, 0, 0, 0},
      {"255.255.255.255", 1, 255, 255, 255, 255},
      {"192.168.1.44", 1, 192, 168, 1, 44},
      {"010.001.000.009", 1, 10, 1, 0, 9},
      {"127.0.0.1", 1, 127, 0, 0, 1},
      // Refused, never wrapped or guessed.
      {"192.168.1.300", 0},
      {"256.1.1.1", 0},
      {"1.2.3.256", 0},
      {"99999999999.1.1.1", 0},
      {"1.2.3", 0},
      {"1.2.3.4.5", 0},
      {"1.2.3.4.", 0},
      {"1.2.3.a", 0},
      {"1..2.3", 0},
      {".1.2.3", 0},
      {"1.2.3.", 0},
      {"...", 0},
      {"", 0},
      {" 1.2.3.4", 0},
      {"1.2.3.4 ", 0},
      {"1.2.3.-4", 0},
      {"1.2.3.4:80", 0},
      {"0001.0002.0003.00004", 1, 1, 2, 3, 4},   // 20 characters: still read
      {"00001.0002.0003.00004", 0},             // 21 characters: too long
      {"localhost", 0},
  };
  for (const ParseCase& c : cases) {
    IpAddress address = Address_Make(9, 9, 9, 9);
    EXPECT_EQ(Address_Parse(c.text, &address), c.ok) << "[" << c.text << "]";
    if (c.ok) {
      EXPECT_EQ(Text(address), Text(Address_Make(c.a, c.b, c.c, c.d))) << c.text;
    } else {
      EXPECT_EQ(Text(address), "9.9.9.9") << "a failed parse leaves the address: " << c.text;
    }
  }
}

TEST(SocketAddress, ConversionsAndByteOrder) {
  IpAddress a = Address_Make(192, 168, 1, 2);
  uint32_t value = 0;
  EXPECT_EQ(Address_ToHost32(a, &value), 1);
  // Octets pack most significant first: 192, 168, 1, 2 become 0xC0A80102.
  EXPECT_EQ(value, 0xC0A80102u);
  EXPECT_EQ(Address_Equal(Address_FromHost32(0xC0A80102u), a), 1);
  EXPECT_EQ(Address_Equal(a, Address_Make(192, 168, 1, 3)), 0);
  EXPECT_EQ(Text(a), "192.168.1.2");

  uint32_t wire = Socket_HostToNetwork32(0x01020304u);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&wire);
  // Network order puts the most significant byte first in memory, whatever the host order.
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[3], 4);
  EXPECT_EQ(Socket_NetworkToHost32(wire), 0x01020304u);
  uint16_t wire16 = Socket_HostToNetwork16(0x1A2B);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&wire16)[0], 0x1A);
  EXPECT_EQ(Socket_NetworkToHost16(wire16), 0x1A2B);
}

TEST(SocketAddress, InBandValuesTranslateOnlyOnRequest) {
  IpAddress system;
  Address_ToSystem(Address_Make(0, 0, 0, 2), &system);
  EXPECT_EQ(Text(system), "0.0.0.0");
  Address_ToSystem(Address_Make(0, 0, 0, 1), &system);
  EXPECT_EQ(Text(system), "255.255.255.255");
  Address_ToSystem(Address_Make(0, 0, 0, 3), &system);
  EXPECT_EQ(Text(system), "255.255.255.255");
  Address_ToSystem(Address_Make(0, 0, 0, 4), &system);
  EXPECT_EQ(Text(system), "0.0.0.4");
  Address_ToSystem(Address_Make(10, 0, 0, 1), &system);
  EXPECT_EQ(Text(system), "10.0.0.1");
}

TEST(SocketAddress, UsablePeerAddresses) {
  // Refused are the whole 0.x.x.x block, 224 to 239, 240 and above, and broadcast; the top of 223
  // is still usable.
  struct Case {
    IpAddress address;
    int usable;
  } cases[] = {
      {Address_Make(0, 0, 0, 0), 0},       {Address_Make(0, 0, 0, 1), 0},
      {Address_Make(0, 0, 0, 2), 0},       {Address_Make(0, 0, 0, 3), 0},
      {Address_Make(0, 200, 1, 1), 0},     {Address_Make(224, 0, 0, 1), 0},
      {Address_Make(239, 255, 255, 250), 0}, {Address_Make(240, 0, 0, 1), 0},
      {Address_Make(255, 255, 255, 255), 0}, {Address_Make(1, 2, 3, 4), 1},
      {Address_Make(127, 0, 0, 1), 1},     {Address_Make(10, 1, 2, 3), 1},
      {Address_Make(223, 255, 255, 255), 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Address_IsUsablePeer(c.address), c.usable) << Text(c.address);
  EXPECT_EQ(Address_IsPrivate(Address_Make(172, 16, 0, 1)), 1);
  // The private 172 block runs from 172.16 to 172.31, so 172.32 falls outside it.
  EXPECT_EQ(Address_IsPrivate(Address_Make(172, 32, 0, 1)), 0);
  EXPECT_EQ(Address_IsPrivate(Address_Make(192, 168, 0, 1)), 1);
  EXPECT_EQ(Address_IsPrivate(Address_Make(11, 0, 0, 1)), 0);
}

TEST(SocketAddress, LocalAddressesAndAdapter) {
  IpAddress first;
  ASSERT_EQ(Address_GetLocal(0, &first), 1);  // at least the loopback address
  IpAddress none;
  // Index 100000 is past any adapter list, so the lookup fails.
  EXPECT_EQ(Address_GetLocal(100000, &none), 0);
  uint8_t mac[6];
  // The 0xEE preset lets the branches show that a failed query zeroes all six bytes and a
  // successful one fills a nonzero address.
  std::memset(mac, 0xEE, sizeof mac);
  if (Address_GetMac(0, mac, 6)) {
    EXPECT_NE(mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5], 0);
  } else {
    for (uint8_t b : mac) EXPECT_EQ(b, 0);
  }
  EXPECT_EQ(Address_GetMac(1000, mac, 6), 0);
}

TEST(SocketAddress, DefaultGatewayFromARouteTable) {
  const std::string heading = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string local = "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
  // Fields are hex in reversed byte order: gateway 010200C0 reads as bytes C0 00 02 01, that is
  // 192.0.2.1. A default route needs destination and mask 00000000 and flags 0003; as the case
  // names show, 0001 lacks the gateway flag and 0002 is not up. The lowest metric wins, and among
  // equals the first is kept (eth0 over eth1 at 100). Lines with non-hex digits, nine-digit fields
  // or too few fields are skipped, while space-separated fields are still read.
  struct Case {
    const char* name;
    std::string lines;
    const char* gateway;  // null: none
  } cases[] = {
      {"one default route", "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" + local, "192.0.2.1"},
      {"only local routes", local, nullptr},
      {"empty table", "", nullptr},
      {"default without the gateway flag", "eth0\t00000000\t010200C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", nullptr},
      {"default that is not up", "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", nullptr},
      {"half of the space is no default", "tun0\t00000000\t0100000A\t0003\t0\t0\t0\t00000080\t0\t0\t0\n", nullptr},
      {"the lowest metric wins",
       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t0200000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "10.0.0.1"},
      {"broken lines are skipped",
       "eth0\t00000000\t01020XC0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t0102000C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t010200C0\t0003\n"
       "\n"
       "eth0 00000000 020200C0 0003 0 0 5 00000000 0 0 0",
       "192.0.2.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t found[4] = {9, 9, 9, 9};
    std::string text = heading + c.lines;
    // The heading is prepended because the parser treats the first line as one and skips it.
    ASSERT_EQ(Os_ParseRouteTable(text.c_str(), found), c.gateway ? 1 : 0);
    if (c.gateway) {
      EXPECT_EQ(Text(Address_Make(found[0], found[1], found[2], found[3])), c.gateway);
    }
  }
  // The heading alone is no route, even when it reads like one.
  uint8_t found[4];
  EXPECT_EQ(Os_ParseRouteTable("eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\n", found), 0);

  // This machine's own table, read through the socket layer, agrees with the parser.
  std::string table = ReadWholeFile("/proc/net/route");
  IpAddress gateway = ADDRESS_NONE;
  // ReadWholeFile reads the Linux route table; the parser and the socket layer must agree on
  // whether a default exists and, when it does, on its address.
  int has = Os_ParseRouteTable(table.c_str(), found);
  ASSERT_EQ(Address_GetDefaultGateway(&gateway), has);
  if (has) {
    EXPECT_TRUE(Address_Equal(gateway, Address_Make(found[0], found[1], found[2], found[3])));
  }
}

TEST_F(SocketTest, LifeOpenTwiceUnknownKindAndClosedCalls) {
  Socket* s = Make();
  EXPECT_EQ(Socket_IsOpen(s), 0);
  EXPECT_EQ(Socket_Close(s), 1);  // closing a closed socket succeeds
  int count = 0;
  char buffer[4];
  EXPECT_EQ(Socket_Read(s, buffer, 4, &count), 0);
  EXPECT_EQ(Socket_Write(s, "x", 1, &count), 0);
  EXPECT_EQ(Socket_SetBlocking(s, 0), 0);
  int kind = -1;
  EXPECT_EQ(Socket_GetKind(s, &kind), 0);
  // 7 is no known kind, so Open fails and the socket stays closed.
  EXPECT_EQ(Socket_Open(s, 7), 0);
  ASSERT_EQ(Socket_Open(s, SOCKET_KIND_TCP), 1);
  EXPECT_EQ(Socket_Open(s, SOCKET_KIND_TCP), 0);  // "Socket must be closed first!"
  EXPECT_EQ(Socket_GetKind(s, &kind), 1);
  EXPECT_EQ(kind, SOCKET_KIND_TCP);
  // A fresh socket reports backlog 0 and timeouts of 300000, 300000 and 0.
  int backlog = -1;
  EXPECT_EQ(Socket_GetBacklog(s, &backlog), 1);
  EXPECT_EQ(backlog, 0);
  EXPECT_EQ(Socket_SetBacklog(s, 20), 1);
  EXPECT_EQ(Socket_GetBacklog(s, &backlog), 1);
  EXPECT_EQ(backlog, 20);
  int r = 0, c = 0, a = -1;
  EXPECT_EQ(Socket_GetTimeouts(s, &r, &c, &a), 1);
  EXPECT_EQ(r, 300000);
  EXPECT_EQ(c, 300000);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(Socket_SetSendBuffer(s, 65536), 1);
  int bytes = 0;
  EXPECT_EQ(Socket_GetSendBuffer(s, &bytes), 1);
  // The system may adjust the requested size, so only at least half is required.
  EXPECT_GE(bytes, 65536 / 2);
  EXPECT_EQ(Socket_SetReuseAddress(s, 1), 1);
  EXPECT_EQ(Socket_SetNagle(s, 0), 1);
  EXPECT_EQ(Socket_SetLinger(s, 1, 0), 1);
  EXPECT_EQ(Socket_Close(s), 1);
  EXPECT_EQ(Socket_IsOpen(s), 0);
  // d is not in owned_, so it is created and destroyed within this test.
  Socket* d = nullptr;
  ASSERT_EQ(Socket_Create(&d), 1);
  ASSERT_EQ(Socket_Open(d, SOCKET_KIND_UDP), 1);
  ASSERT_EQ(Socket_Destroy(&d), 1);  // closes the open handle first
  EXPECT_EQ(d, nullptr);
}

TEST_F(SocketTest, TcpConnectAcceptReadWrite) {
  Socket* client = nullptr;
  Socket* server = nullptr;
  Pair(&client, &server);
  EXPECT_EQ(Socket_IsConnected(server), 1);
  EXPECT_EQ(Socket_IsConnected(client), 0);  // only accepted sockets count
  int kind = 0;
  EXPECT_EQ(Socket_GetKind(server, &kind), 1);
  EXPECT_EQ(kind, SOCKET_KIND_TCP);

  int count = 0;
  ASSERT_EQ(Socket_Write(client, "hello, peer", 11, &count), 1);
  EXPECT_EQ(count, 11);
  char buffer[64] = {};
  ASSERT_EQ(Socket_Read(server, buffer, sizeof buffer, &count), 1);
  EXPECT_EQ(std::string(buffer, size_t(count)), "hello, peer");
  ASSERT_EQ(Socket_Write(server, "back", 4, &count), 1);
  ASSERT_EQ(Socket_Read(client, buffer, sizeof buffer, &count), 1);
  EXPECT_EQ(std::string(buffer, size_t(count)), "back");

  uint64_t read = 0, written = 0;
  EXPECT_EQ(Socket_GetTotals(server, &read, &written), 1);
  // Totals are kept per socket: the server read 11 bytes and wrote 4.
  EXPECT_EQ(read, 11u);
  EXPECT_EQ(written, 4u);

  IpAddress address;
  int port = 0, clientPort = 0;
  EXPECT_EQ(Socket_GetLocalAddress(client, &address, &clientPort), 1);
  EXPECT_EQ(Socket_GetRemoteAddress(server, &address, &port), 1);
  EXPECT_EQ(Text(address), "127.0.0.1");
  // The server's remote port is the client's local port, which the system chose at connect.
  EXPECT_EQ(port, clientPort);
  EXPECT_EQ(Socket_GetPeerName(server, &address, &port), 1);
  EXPECT_EQ(port, clientPort);
  char text[ADDRESS_TEXT_SIZE];
  EXPECT_EQ(Socket_FormatAddress(server, text, sizeof text), 1);
  // FormatAddress gives the peer as address:port.
  EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(clientPort));

  // The peer closing the stream: the read fails with last error 0.
  ASSERT_EQ(Socket_Close(client), 1);
  // An orderly close fails the read with error 0, which sets it apart from a real error and from
  // the empty non-blocking read that succeeds.
  EXPECT_EQ(Socket_Read(server, buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(Socket_GetError(server), 0);
}

TEST_F(SocketTest, NonBlockingReadWithoutDataSucceedsWithZero) {
  Socket* client = nullptr;
  Socket* server = nullptr;
  Pair(&client, &server);
  ASSERT_EQ(Socket_SetBlocking(server, 0), 1);
  char buffer[16];
  int count = -1;
  // Here the return is 1, unlike a closed peer's 0; both leave error 0, so callers must go by the
  // return value.
  EXPECT_EQ(Socket_Read(server, buffer, sizeof buffer, &count), 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Socket_GetError(server), 0);
}

TEST_F(SocketTest, BlockingReadTimesOutWith1460) {
  Socket* client = nullptr;
  Socket* server = nullptr;
  Pair(&client, &server);
  // The read limit is 1.5 s; the bounds allow 0.1 s early and up to 1.5 s late.
  ASSERT_EQ(Socket_SetTimeouts(server, 1500, 1000, 0), 1);
  char buffer[16];
  int count = -1;
  double start = Now();
  EXPECT_EQ(Socket_Read(server, buffer, sizeof buffer, &count), 0);
  double elapsed = Now() - start;
  EXPECT_EQ(Socket_GetError(server), SOCKET_ERROR_TIMEOUT);
  EXPECT_STREQ(Socket_GetErrorText(server), "Timeout");
  EXPECT_GE(elapsed, 1.4);
  EXPECT_LT(elapsed, 3.0);
}

TEST_F(SocketTest, CancelFlagInterruptsBlockingRead) {
  Socket* client = nullptr;
  Socket* server = nullptr;
  Pair(&client, &server);
  // With a 20-second read limit, only the cancel can end the read within 2.5 s.
  ASSERT_EQ(Socket_SetTimeouts(server, 20000, 1000, 0), 1);
  // The thread only sets the flag, and it is joined before the socket is used again.
  std::thread canceller([server] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Socket_SetCancel(server, 1);
  });
  char buffer[16];
  int count = -1;
  double start = Now();
  EXPECT_EQ(Socket_Read(server, buffer, sizeof buffer, &count), 0);
  double elapsed = Now() - start;
  canceller.join();
  EXPECT_LT(elapsed, 2.5);  // within a slice of one second after the flag is set
  EXPECT_NE(Socket_GetError(server), SOCKET_ERROR_TIMEOUT);
  EXPECT_EQ(Socket_GetCancel(server), 0);  // cleared afterwards
  // The connection still works once the flag is clear.
  ASSERT_EQ(Socket_Write(client, "ok", 2, &count), 1);
  ASSERT_EQ(Socket_Read(server, buffer, sizeof buffer, &count), 1);
  EXPECT_EQ(count, 2);
}

TEST_F(SocketTest, AcceptTimeoutAndCancel) {
  int port = 0;
  Socket* listener = Listener(&port);
  // The accept limit is 300 ms; 0.25 s leaves room for coarse timing.
  ASSERT_EQ(Socket_SetTimeouts(listener, 1000, 1000, 300), 1);
  Socket* accepted = nullptr;
  double start = Now();
  EXPECT_EQ(Socket_Accept(listener, &accepted), 0);
  EXPECT_EQ(Socket_GetError(listener), SOCKET_ERROR_TIMEOUT);
  EXPECT_GE(Now() - start, 0.25);
  // A failed accept leaves the out pointer null, so nothing is adopted.
  EXPECT_EQ(accepted, nullptr);

  ASSERT_EQ(Socket_SetTimeouts(listener, 1000, 1000, 0), 1);  // no limit: only cancel ends it
  std::thread canceller([listener] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Socket_SetCancel(listener, 1);
  });
  start = Now();
  EXPECT_EQ(Socket_Accept(listener, &accepted), 0);
  canceller.join();
  EXPECT_LT(Now() - start, 2.0);
  EXPECT_EQ(Socket_GetCancel(listener), 0);
}

TEST_F(SocketTest, BlockingConnectToClosedPortIsRefused) {
  int port = ClosedPort();
  Socket* s = Make();
  ASSERT_EQ(Socket_Open(s, SOCKET_KIND_TCP), 1);
  ASSERT_EQ(Socket_SetTimeouts(s, 2000, 2000, 0), 1);
  EXPECT_EQ(Socket_Connect(s, ADDRESS_LOOPBACK, port), 0);
  // With a blocking connect, the refusal comes back from Connect itself.
  EXPECT_EQ(Socket_GetError(s), SOCKET_ERROR_REFUSED);
  EXPECT_STREQ(Socket_GetErrorText(s), "Connection refused");
  int mode = -1;
  EXPECT_EQ(Socket_GetBlocking(s, &mode), 1);
  // The failed connect leaves the socket in blocking mode.
  EXPECT_EQ(mode, 1);
}

TEST_F(SocketTest, NonBlockingConnectToClosedPortFails) {
  int port = ClosedPort();
  Socket* s = Make();
  ASSERT_EQ(Socket_Open(s, SOCKET_KIND_TCP), 1);
  ASSERT_EQ(Socket_SetBlocking(s, 0), 1);
  // On loopback the refusal may come at once or only after the connect has started; both outcomes
  // are accepted.
  int started = Socket_Connect(s, ADDRESS_LOOPBACK, port);
  if (!started) {
    EXPECT_EQ(Socket_GetError(s), SOCKET_ERROR_REFUSED);  // refused at once
    return;
  }
  SocketSet* writeSet = nullptr;
  SocketSet* errorSet = nullptr;
  ASSERT_EQ(SocketSet_Create(&writeSet), 1);
  ASSERT_EQ(SocketSet_Create(&errorSet), 1);
  SocketSet_Add(writeSet, s);
  SocketSet_Add(errorSet, s);
  int count = 0;
  // Socket_Wait keeps in each set only the sockets that became ready, and count is how many are
  // ready.
  ASSERT_EQ(Socket_Wait(nullptr, writeSet, errorSet, nullptr, 2000, &count), 1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(SocketSet_IsSet(writeSet, s), 0);  // a refused connect is never writable
  EXPECT_EQ(SocketSet_IsSet(errorSet, s), 1);
  EXPECT_EQ(Socket_GetError(s), SOCKET_ERROR_REFUSED);
  int connected = -1;
  // CheckConnect reports failure and stores 0; the refused error stays on the socket for later
  // calls such as Write.
  EXPECT_EQ(Socket_CheckConnect(s, &connected), 0);
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(Socket_GetError(s), SOCKET_ERROR_REFUSED);
  int sent = -1;
  EXPECT_EQ(Socket_Write(s, "x", 1, &sent), 0);
  EXPECT_EQ(Socket_GetError(s), SOCKET_ERROR_REFUSED);

  // Polling only for writability (as a stepwise HTTP client does) never reports success.
  Socket* t = Make();
  ASSERT_EQ(Socket_Open(t, SOCKET_KIND_TCP), 1);
  ASSERT_EQ(Socket_SetBlocking(t, 0), 1);
  // The writability poll is checked only if this connect also started.
  if (Socket_Connect(t, ADDRESS_LOOPBACK, port)) {
    // The pause lets the refusal arrive before the zero-timeout poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SocketSet_Clear(writeSet);
    SocketSet_Add(writeSet, t);
    ASSERT_EQ(Socket_Wait(nullptr, writeSet, nullptr, nullptr, 0, &count), 1);
    EXPECT_EQ(count, 0);
    // The poll reports nothing yet still records the refusal on t.
    EXPECT_EQ(Socket_GetError(t), SOCKET_ERROR_REFUSED);
    EXPECT_EQ(Socket_CheckConnect(t, &connected), 0);
  }
  SocketSet_Destroy(&writeSet);
  SocketSet_Destroy(&errorSet);
}

TEST_F(SocketTest, NonBlockingConnectSucceeds) {
  int port = 0;
  Socket* listener = Listener(&port);
  Socket* s = Make();
  ASSERT_EQ(Socket_Open(s, SOCKET_KIND_TCP), 1);
  ASSERT_EQ(Socket_SetBlocking(s, 0), 1);
  ASSERT_EQ(Socket_Connect(s, ADDRESS_LOOPBACK, port), 1);
  SocketSet* writeSet = nullptr;
  ASSERT_EQ(SocketSet_Create(&writeSet), 1);
  SocketSet_Add(writeSet, s);
  int count = 0;
  // On success the socket turns writable and CheckConnect confirms with connected 1.
  ASSERT_EQ(Socket_Wait(nullptr, writeSet, nullptr, nullptr, 2000, &count), 1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(SocketSet_IsSet(writeSet, s), 1);
  int connected = 0;
  EXPECT_EQ(Socket_CheckConnect(s, &connected), 1);
  EXPECT_EQ(connected, 1);
  Socket* accepted = nullptr;
  // The pending connection is accepted and adopted so teardown closes it.
  ASSERT_EQ(Socket_SetTimeouts(listener, 1000, 1000, 2000), 1);
  ASSERT_EQ(Socket_Accept(listener, &accepted), 1);
  Adopt(accepted);
  SocketSet_Destroy(&writeSet);
}

TEST_F(SocketTest, ConnectAndSendToInBandAddressesAreRefused) {
  Socket* s = Make();
  ASSERT_EQ(Socket_Open(s, SOCKET_KIND_TCP), 1);
  EXPECT_EQ(Socket_Connect(s, Address_Make(0, 0, 0, 2), 80), 0);
  EXPECT_EQ(Socket_GetError(s), SOCKET_ERROR_ADDRNOTAVAIL);
  Socket* u = Udp();
  int count = -1;
  EXPECT_EQ(Socket_WriteIP(u, Address_Make(0, 0, 0, 1), 9, "x", 1, &count), 0);
  EXPECT_EQ(Socket_GetError(u), SOCKET_ERROR_ADDRNOTAVAIL);
  EXPECT_EQ(count, 0);
}

TEST_F(SocketTest, BindToInBandAnyListensOnAllInterfaces) {
  Socket* listener = Make();
  ASSERT_EQ(Socket_Open(listener, SOCKET_KIND_TCP), 1);
  ASSERT_EQ(Socket_Bind(listener, ADDRESS_ANY, 0), 1);
  IpAddress address;
  int port = 0;
  ASSERT_EQ(Socket_GetLocalAddress(listener, &address, &port), 1);
  EXPECT_EQ(Text(address), "0.0.0.0");
  ASSERT_EQ(Socket_Listen(listener), 1);
  Socket* client = Make();
  ASSERT_EQ(Socket_Open(client, SOCKET_KIND_TCP), 1);
  ASSERT_EQ(Socket_SetTimeouts(client, 2000, 2000, 0), 1);
  EXPECT_EQ(Socket_Connect(client, ADDRESS_LOOPBACK, port), 1);
}

TEST_F(SocketTest, UdpDatagramsIncludingZeroLength) {
  Socket* a = Udp();
  Socket* b = Udp();
  int portA = PortOf(a), portB = PortOf(b);
  int count = -1;
  ASSERT_EQ(Socket_WriteIP(a, ADDRESS_LOOPBACK, portB, "datagram", 8, &count), 1);
  EXPECT_EQ(count, 8);
  char buffer[64];
  IpAddress from;
  int fromPort = 0;
  ASSERT_EQ(Socket_ReadIP(b, &from, &fromPort, buffer, sizeof buffer, &count), 1);
  EXPECT_EQ(std::string(buffer, size_t(count)), "datagram");
  EXPECT_EQ(Text(from), "127.0.0.1");
  EXPECT_EQ(fromPort, portA);
  IpAddress stored;
  int storedPort = 0;
  // ReadIP also stores the sender as the socket's remote address.
  EXPECT_EQ(Socket_GetRemoteAddress(b, &stored, &storedPort), 1);
  EXPECT_EQ(storedPort, portA);

  // A zero-length datagram is a datagram: success, count 0, sender known.
  ASSERT_EQ(Socket_WriteIP(a, ADDRESS_LOOPBACK, portB, "", 0, &count), 1);
  EXPECT_EQ(count, 0);
  count = -1;
  fromPort = 0;
  ASSERT_EQ(Socket_ReadIP(b, &from, &fromPort, buffer, sizeof buffer, &count), 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(fromPort, portA);
  EXPECT_EQ(Socket_GetError(b), 0);

  // Nothing waiting on a non-blocking socket: success with 0 and no sender.
  ASSERT_EQ(Socket_SetBlocking(b, 0), 1);
  ASSERT_EQ(Socket_ReadIP(b, &from, &fromPort, buffer, sizeof buffer, &count), 1);
  EXPECT_EQ(count, 0);
  // fromPort is reset to 0, which sets an empty queue apart from a zero-length datagram, where the
  // sender's port is filled in.
  EXPECT_EQ(fromPort, 0);

  // A blocking datagram read times out.
  ASSERT_EQ(Socket_SetBlocking(b, 1), 1);
  ASSERT_EQ(Socket_SetTimeouts(b, 300, 300, 0), 1);
  EXPECT_EQ(Socket_ReadIP(b, &from, &fromPort, buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(Socket_GetError(b), SOCKET_ERROR_TIMEOUT);
}

TEST_F(SocketTest, ReadBudgetCutsReadsWithinOneSecond) {
  Socket* client = nullptr;
  Socket* server = nullptr;
  Pair(&client, &server);
  std::vector<char> data(3000, 'z');
  int count = 0;
  ASSERT_EQ(Socket_Write(client, data.data(), 3000, &count), 1);
  ASSERT_EQ(count, 3000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The sleep lets all 3000 bytes arrive first; limits are bytes per second, with 0 meaning no
  // limit.
  ASSERT_EQ(Socket_SetRateLimits(server, 1000, 0), 1);
  int readLimit = 0, writeLimit = -1;
  EXPECT_EQ(Socket_GetRateLimits(server, &readLimit, &writeLimit), 1);
  EXPECT_EQ(readLimit, 1000);
  EXPECT_EQ(writeLimit, 0);
  char buffer[800];
  // Starting early in a second keeps all three reads within one budget window.
  StartOfSecond();
  ASSERT_EQ(Socket_Read(server, buffer, 800, &count), 1);
  EXPECT_EQ(count, 800);
  ASSERT_EQ(Socket_Read(server, buffer, 800, &count), 1);
  // The second read gets only what is left of the 1000: 1000 - 800 = 200.
  EXPECT_EQ(count, 200);
  count = -1;
  ASSERT_EQ(Socket_Read(server, buffer, 800, &count), 1);  // budget used up: 0, no system call
  EXPECT_EQ(count, 0);
  int delay = 0;
  // ReadDelay gives the milliseconds until the budget renews, above 0 and at most 1000.
  EXPECT_EQ(Socket_ReadDelay(server, &delay), 1);
  EXPECT_GT(delay, 0);
  EXPECT_LE(delay, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay + 20));
  ASSERT_EQ(Socket_Read(server, buffer, 800, &count), 1);  // a new second, a new budget
  EXPECT_EQ(count, 800);
}

TEST_F(SocketTest, WriteBudgetCutsWritesWithinOneSecond) {
  Socket* client = nullptr;
  Socket* server = nullptr;
  Pair(&client, &server);
  ASSERT_EQ(Socket_SetRateLimits(client, 0, 500), 1);
  std::vector<char> data(400, 'w');
  int count = 0;
  StartOfSecond();
  ASSERT_EQ(Socket_Write(client, data.data(), 400, &count), 1);
  EXPECT_EQ(count, 400);
  ASSERT_EQ(Socket_Write(client, data.data(), 400, &count), 1);
  // 500 - 400 leaves 100, so the second write is cut to 100.
  EXPECT_EQ(count, 100);
  ASSERT_EQ(Socket_Write(client, data.data(), 400, &count), 1);
  EXPECT_EQ(count, 0);
  int delay = 0;
  EXPECT_EQ(Socket_WriteDelay(client, &delay), 1);
  EXPECT_GT(delay, 0);
  uint64_t read = 0, written = 0;
  Socket_GetTotals(client, &read, &written);
  // Totals count only bytes actually sent: 400 + 100 = 500.
  EXPECT_EQ(written, 500u);
}

TEST_F(SocketTest, BudgetsNeverCutDatagrams) {
  Socket* sender = Make();
  Socket* receiver = Make();
  ASSERT_EQ(Socket_Open(sender, SOCKET_KIND_UDP), 1);
  ASSERT_EQ(Socket_Open(receiver, SOCKET_KIND_UDP), 1);
  ASSERT_EQ(Socket_Bind(receiver, ADDRESS_LOOPBACK, 0), 1);
  ASSERT_EQ(Socket_SetRateLimits(sender, 0, 500), 1);
  ASSERT_EQ(Socket_SetRateLimits(receiver, 500, 0), 1);
  std::vector<char> data(400, 'd');
  std::vector<char> buffer(1000);
  IpAddress from{};
  int port = 0, count = -1;
  StartOfSecond();
  // 500 bytes a second: the second datagram goes whole on the 100 bytes left, the third waits.
  for (int expected : {400, 400, 0}) {
    ASSERT_EQ(Socket_WriteIP(sender, ADDRESS_LOOPBACK, PortOf(receiver), data.data(), 400, &count), 1);
    EXPECT_EQ(count, expected);
  }
  for (int expected : {400, 400, 0}) {
    // Only two datagrams were sent, so the third read returns 0 from the spent budget rather than
    // blocking for the receiver's default 300000 ms.
    ASSERT_EQ(Socket_ReadIP(receiver, &from, &port, buffer.data(), int(buffer.size()), &count), 1);
    EXPECT_EQ(count, expected);
  }
}

TEST_F(SocketTest, WaitEdgeCasesAndSetCapacity) {
  SocketSet* set = nullptr;
  ASSERT_EQ(SocketSet_Create(&set), 1);
  int count = -1;
  double start = Now();
  // With no sockets in any set, the wait returns at once despite the 5000 ms limit.
  ASSERT_EQ(Socket_Wait(set, nullptr, nullptr, nullptr, 5000, &count), 1);  // no sockets
  EXPECT_EQ(count, 0);
  EXPECT_LT(Now() - start, 0.5);

  Socket* idle = Udp();
  SocketSet_Add(set, idle);
  start = Now();
  ASSERT_EQ(Socket_Wait(set, nullptr, nullptr, nullptr, 0, &count), 1);  // polls once
  EXPECT_EQ(count, 0);
  EXPECT_LT(Now() - start, 0.5);
  // The wait dropped idle, which was not ready, so the set is empty.
  EXPECT_EQ(SocketSet_GetCount(set), 0);

  // A cancel flag set before the wait reports nothing at once.
  int cancel = 1;
  // idle is added again because the previous wait emptied the set.
  SocketSet_Add(set, idle);
  start = Now();
  ASSERT_EQ(Socket_Wait(set, nullptr, nullptr, &cancel, 5000, &count), 1);
  EXPECT_EQ(count, 0);
  EXPECT_LT(Now() - start, 0.5);

  // 65 sockets: the 65th is ignored. A closed socket is not added.
  SocketSet_Clear(set);
  std::vector<Socket*> many;
  for (int i = 0; i < 65; i++) {
    Socket* s = Make();
    ASSERT_EQ(Socket_Open(s, SOCKET_KIND_UDP), 1);
    many.push_back(s);
    SocketSet_Add(set, s);
  }
  EXPECT_EQ(SocketSet_GetCount(set), 64);
  EXPECT_EQ(SocketSet_IsSet(set, many[64]), 0);
  int capacity = 0;
  SocketSet_Capacity(&capacity);
  // SocketSet_Capacity reports the same fixed limit of 64.
  EXPECT_EQ(capacity, 64);
  SocketSet* copy = nullptr;
  ASSERT_EQ(SocketSet_Create(&copy), 1);
  // Copy duplicates membership; later changes touch only the copy.
  SocketSet_Copy(copy, set);
  EXPECT_EQ(SocketSet_GetCount(copy), 64);
  SocketSet_Remove(copy, many[0]);
  EXPECT_EQ(SocketSet_GetCount(copy), 63);
  EXPECT_EQ(SocketSet_IsSet(copy, many[0]), 0);
  EXPECT_EQ(SocketSet_IsSet(copy, many[1]), 1);
  Socket* closed = Make();
  SocketSet_Clear(copy);
  SocketSet_Add(copy, closed);
  EXPECT_EQ(SocketSet_GetCount(copy), 0);

  // A readable socket is reported among idle ones.
  Socket* target = many[10];
  // Binding gives target a port to receive on, while the other 63 sockets stay idle.
  ASSERT_EQ(Socket_Bind(target, ADDRESS_LOOPBACK, 0), 1);
  int sent = 0;
  ASSERT_EQ(Socket_WriteIP(idle, ADDRESS_LOOPBACK, PortOf(target), "r", 1, &sent), 1);
  // After the wait only target remains in the set.
  ASSERT_EQ(Socket_Wait(set, nullptr, nullptr, nullptr, 2000, &count), 1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(SocketSet_GetCount(set), 1);
  EXPECT_EQ(SocketSet_IsSet(set, target), 1);
  SocketSet_Destroy(&copy);
  SocketSet_Destroy(&set);
  EXPECT_EQ(set, nullptr);
}

TEST_F(SocketTest, StatisticsRatesAndReset) {
  Socket* client = nullptr;
  Socket* server = nullptr;
  Pair(&client, &server);
  double r = -1, w = -1;
  EXPECT_EQ(Socket_GetAverageRates(client, &r, &w), 1);
  EXPECT_EQ(r, 0);  // fewer than 4 seconds: 0
  EXPECT_EQ(w, 0);
  int count = 0;
  StartOfSecond();
  ASSERT_EQ(Socket_Write(client, "12345", 5, &count), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(Socket_Write(client, "6", 1, &count), 1);  // the next second closes the first
  EXPECT_EQ(Socket_GetPeakRates(client, &r, &w), 1);
  // Peak and current both show the 5 bytes of the completed first second; the 1 byte sits in the
  // open second and does not count yet.
  EXPECT_EQ(w, 5.0);
  EXPECT_EQ(Socket_GetCurrentRates(client, &r, &w), 1);
  EXPECT_EQ(w, 5.0);  // the last completed second
  EXPECT_EQ(r, 0.0);
  // Reset sets the running totals back to zero.
  EXPECT_EQ(Socket_ResetStatistics(client), 1);
  uint64_t read = 1, written = 1;
  Socket_GetTotals(client, &read, &written);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(written, 0u);
}

TEST_F(SocketTest, BlockingLookups) {
  HostRecord record = {};
  record.port = 8080;
  // A dotted quad is taken as given for name and address, and the preset port stays.
  ASSERT_EQ(Host_Lookup(&record, "127.0.0.1"), 1);
  EXPECT_STREQ(record.name, "127.0.0.1");
  EXPECT_EQ(Text(record.address), "127.0.0.1");
  EXPECT_EQ(record.port, 8080);
  ASSERT_EQ(Host_Lookup(&record, "localhost"), 1);
  EXPECT_EQ(record.address.octet[0], 127);
  HostRecord untouched = record;
  // .invalid names never resolve; the failed lookup leaves the record unchanged byte for byte.
  EXPECT_EQ(Host_Lookup(&record, "nothing.invalid"), 0);
  EXPECT_EQ(std::memcmp(&record, &untouched, sizeof record), 0);
  EXPECT_EQ(Host_Lookup(&record, ""), 0);
  // Empty names and names with a space are refused.
  EXPECT_EQ(Host_Lookup(&record, "bad name"), 0);
}

int PollUntilFinished(HostLookup* lookup, HostRecord* record, int* error, double seconds) {
  double deadline = Now() + seconds;
  // The loop polls every 5 ms until the state leaves pending or the deadline passes; a timeout
  // returns pending, which fails the caller's check.
  int state = HOST_LOOKUP_PENDING;
  while (Now() < deadline) {
    Host_LookupPoll(lookup, &state, record, error);
    if (state != HOST_LOOKUP_PENDING) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return state;
}

TEST_F(SocketTest, AsynchronousLookups) {
  HostLookup* lookup = nullptr;
  HostRecord record = {};
  int error = -1;
  int state = -1;

  // A dotted quad needs no worker, so the first poll already reports done.
  ASSERT_EQ(Host_LookupStart(&lookup, "10.1.2.3"), 1);  // a dotted quad ends at once
  EXPECT_EQ(Host_LookupPoll(lookup, &state, &record, &error), 1);
  EXPECT_EQ(state, HOST_LOOKUP_DONE);
  EXPECT_EQ(Text(record.address), "10.1.2.3");
  ASSERT_EQ(Host_LookupDestroy(&lookup), 1);
  EXPECT_EQ(lookup, nullptr);

  double start = Now();
  ASSERT_EQ(Host_LookupStart(&lookup, "localhost"), 1);
  // The pending lookup runs elsewhere while this thread polls.
  EXPECT_LT(Now() - start, 0.5);  // the start never waits for the lookup
  EXPECT_EQ(PollUntilFinished(lookup, &record, &error, 20.0), HOST_LOOKUP_DONE);
  // Once done, Poll returns 1 again with the address and error 0.
  EXPECT_EQ(Host_LookupPoll(lookup, &state, &record, &error), 1);
  EXPECT_EQ(Text(record.address), "127.0.0.1");
  EXPECT_EQ(error, 0);
  Host_LookupDestroy(&lookup);

  ASSERT_EQ(Host_LookupStart(&lookup, "nothing.invalid"), 1);
  EXPECT_EQ(PollUntilFinished(lookup, &record, &error, 60.0), HOST_LOOKUP_FAILED);
  // Once failed, Poll returns 0 with a nonzero error that has text.
  EXPECT_EQ(Host_LookupPoll(lookup, &state, &record, &error), 0);
  EXPECT_NE(error, 0);
  EXPECT_STRNE(Socket_ErrorText(error), "");
  Host_LookupDestroy(&lookup);

  // Destroying a lookup still running does not wait; its worker finishes alone.
  ASSERT_EQ(Host_LookupStart(&lookup, "another.invalid"), 1);
  // Destroy returns without waiting and nulls the pointer while the worker is still running.
  Host_LookupDestroy(&lookup);
  EXPECT_EQ(lookup, nullptr);

  // An empty name is refused at start and no lookup object is made.
  EXPECT_EQ(Host_LookupStart(&lookup, ""), 0);
  EXPECT_EQ(lookup, nullptr);
}

}  // namespace
