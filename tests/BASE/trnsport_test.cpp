// Transport selection tests: TCP through the table of type 1 on loopback, the "not available"
// answer of type 2, and dispatch of type 2 to whatever table is installed for it.
#include "BASE/trnsport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Transport_Init(), 1); }
  // Clears any table installed for type 2 before Transport_Term, so a table one test installs is
  // not used by the next.
  void TearDown() override {
    Transport_SetOperations(TRANSPORT_UDT, nullptr);
    ASSERT_EQ(Transport_Term(), 1);
  }
};

TEST_F(TransportTest, NormalTransportsCarryTcpThroughTheTable) {
  Transport* listener = nullptr;
  ASSERT_EQ(Transport_Create(&listener), 1);
  // A new transport has type 0 and is not open until a type is set and Open is called.
  EXPECT_EQ(Transport_GetType(listener), 0);
  EXPECT_EQ(Transport_IsOpen(listener), 0);
  ASSERT_EQ(Transport_SetType(listener, TRANSPORT_NORMAL), 1);
  char name[16];
  ASSERT_EQ(Transport_GetTypeName(listener, name, sizeof name), 1);
  EXPECT_STREQ(name, "Normal");
  ASSERT_EQ(Transport_Open(listener, SOCKET_KIND_TCP), 1);
  ASSERT_EQ(Transport_SetReuseAddress(listener, 1), 1);
  // Port 0 lets the system choose; the real port is read back next and is the one the client
  // connects to.
  ASSERT_EQ(Transport_Bind(listener, ADDRESS_LOOPBACK, 0), 1);
  IpAddress address;
  int port = 0;
  ASSERT_EQ(Transport_GetLocalAddress(listener, &address, &port), 1);
  ASSERT_GT(port, 0);
  ASSERT_EQ(Transport_SetBacklog(listener, 8), 1);
  ASSERT_EQ(Transport_Listen(listener), 1);
  ASSERT_EQ(Transport_SetTimeouts(listener, 2000, 2000, 2000), 1);

  Transport* client = nullptr;
  ASSERT_EQ(Transport_Create(&client), 1);
  ASSERT_EQ(Transport_SetType(client, TRANSPORT_NORMAL), 1);
  void* handle = Transport_GetHandle(client);
  ASSERT_EQ(Transport_SetType(client, TRANSPORT_NORMAL), 1);
  EXPECT_EQ(Transport_GetHandle(client), handle);  // the same type keeps the handle
  ASSERT_EQ(Transport_Open(client, SOCKET_KIND_TCP), 1);
  int kind = 0;
  ASSERT_EQ(Transport_GetSocketKind(client, &kind), 1);
  EXPECT_EQ(kind, SOCKET_KIND_TCP);
  ASSERT_EQ(Transport_SetTimeouts(client, 2000, 2000, 0), 1);
  // The listener already listens, so the connection is made before Accept is called and waits to
  // be taken.
  ASSERT_EQ(Transport_Connect(client, ADDRESS_LOOPBACK, port), 1);

  Transport* accepted = nullptr;
  // Accept hands back a new transport of the listener's type, already connected.
  ASSERT_EQ(Transport_Accept(listener, &accepted), 1);
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(Transport_GetType(accepted), TRANSPORT_NORMAL);
  EXPECT_EQ(Transport_IsConnected(accepted), 1);

  int count = 0;
  ASSERT_EQ(Transport_Write(client, "piece", 5, &count), 1);
  EXPECT_EQ(count, 5);

  TransportSet* readSet = nullptr;
  ASSERT_EQ(TransportSet_Create(&readSet), 1);
  ASSERT_EQ(TransportSet_SetType(readSet, TRANSPORT_NORMAL), 1);
  int capacity = 0;
  ASSERT_EQ(TransportSet_Capacity(readSet, &capacity), 1);
  // A set of type Normal reports room for 64 transports.
  EXPECT_EQ(capacity, 64);
  ASSERT_EQ(TransportSet_Clear(readSet), 1);
  ASSERT_EQ(TransportSet_Add(readSet, accepted), 1);
  // Only a read set is given; a count of 1 says the accepted transport has data waiting, which
  // IsSet confirms.
  ASSERT_EQ(Transport_Wait(readSet, nullptr, nullptr, nullptr, 2000, &count), 1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(TransportSet_IsSet(readSet, accepted), 1);

  char buffer[16] = {};
  ASSERT_EQ(Transport_Read(accepted, buffer, sizeof buffer, &count), 1);
  EXPECT_EQ(std::string(buffer, size_t(count)), "piece");
  uint64_t read = 0, written = 0;
  // The read total counts the five bytes just read; the written total is not checked.
  ASSERT_EQ(Transport_GetTotals(accepted, &read, &written), 1);
  EXPECT_EQ(read, 5u);
  char text[ADDRESS_TEXT_SIZE];
  ASSERT_EQ(Transport_FormatAddress(accepted, text, sizeof text), 1);
  // The formatted address must begin with the loopback address and a colon.
  EXPECT_EQ(std::string(text).rfind("127.0.0.1:", 0), 0u);
  ASSERT_EQ(Transport_SetRateLimits(accepted, 100, 200), 1);
  int readLimit = 0, writeLimit = 0;
  ASSERT_EQ(Transport_GetRateLimits(accepted, &readLimit, &writeLimit), 1);
  EXPECT_EQ(readLimit, 100);
  EXPECT_EQ(writeLimit, 200);
  EXPECT_STREQ(Transport_GetErrorText(accepted), "No Error");

  ASSERT_EQ(Transport_Close(client), 1);
  EXPECT_EQ(Transport_IsOpen(client), 0);
  TransportSet_Destroy(&readSet);
  // Destroy functions take the pointer's address and set it to null.
  EXPECT_EQ(readSet, nullptr);
  Transport_Destroy(&accepted);
  Transport_Destroy(&client);
  Transport_Destroy(&listener);
  EXPECT_EQ(listener, nullptr);
}

TEST_F(TransportTest, NormalDatagramsThroughTransport) {
  Transport* a = nullptr;
  Transport* b = nullptr;
  ASSERT_EQ(Transport_Create(&a), 1);
  ASSERT_EQ(Transport_Create(&b), 1);
  ASSERT_EQ(Transport_SetType(a, TRANSPORT_NORMAL), 1);
  ASSERT_EQ(Transport_SetType(b, TRANSPORT_NORMAL), 1);
  ASSERT_EQ(Transport_Open(a, SOCKET_KIND_UDP), 1);
  ASSERT_EQ(Transport_Open(b, SOCKET_KIND_UDP), 1);
  ASSERT_EQ(Transport_Bind(a, ADDRESS_LOOPBACK, 0), 1);
  ASSERT_EQ(Transport_Bind(b, ADDRESS_LOOPBACK, 0), 1);
  ASSERT_EQ(Transport_SetTimeouts(b, 2000, 2000, 0), 1);
  int kind = 0;
  ASSERT_EQ(Transport_GetSocketKind(a, &kind), 1);
  EXPECT_EQ(kind, SOCKET_KIND_UDP);
  IpAddress address;
  int portB = 0;
  // Both ends bound to port 0; b's chosen port is read so a can address its datagram.
  ASSERT_EQ(Transport_GetLocalAddress(b, &address, &portB), 1);
  int count = 0;
  ASSERT_EQ(Transport_WriteIP(a, ADDRESS_LOOPBACK, portB, "udp", 3, &count), 1);
  char buffer[8];
  int port = 0;
  // ReadIP also reports the sender's address and port, overwriting address.
  ASSERT_EQ(Transport_ReadIP(b, &address, &port, buffer, sizeof buffer, &count), 1);
  EXPECT_EQ(std::string(buffer, size_t(count)), "udp");
  Transport_Destroy(&a);
  Transport_Destroy(&b);
}

TEST_F(TransportTest, TypeTwoIsAUdtSocket) {
  Transport* t = nullptr;
  ASSERT_EQ(Transport_Create(&t), 1);
  ASSERT_EQ(Transport_SetType(t, TRANSPORT_NORMAL), 1);
  // Setting Normal on a fresh transport creates its socket, checked non-null before the change to
  // type 2.
  void* socket = Transport_GetHandle(t);
  ASSERT_NE(socket, nullptr);
  // Changing to type 2 replaces the socket with a UDT socket; the same type again keeps it.
  ASSERT_EQ(Transport_SetType(t, TRANSPORT_UDT), 1);
  void* udt = Transport_GetHandle(t);
  ASSERT_NE(udt, nullptr);
  ASSERT_EQ(Transport_SetType(t, TRANSPORT_UDT), 1);
  EXPECT_EQ(Transport_GetHandle(t), udt);
  char name[16];
  ASSERT_EQ(Transport_GetTypeName(t, name, sizeof name), 1);
  EXPECT_STREQ(name, "UDT");
  int kind = 0;
  EXPECT_EQ(Transport_GetSocketKind(t, &kind), 1);
  EXPECT_EQ(kind, 1);  // a UDT transport is a stream
  // Open with the TCP kind is accepted for type 2 as well.
  EXPECT_EQ(Transport_Open(t, SOCKET_KIND_TCP), 1);
  int count = -1;
  EXPECT_EQ(Transport_Write(t, "x", 1, &count), 0);  // not connected
  EXPECT_EQ(Transport_GetError(t), SOCKET_ERROR_NOTCONN);

  // The wait of a UDT set is UDT's: with no entry at all it is refused.
  TransportSet* set = nullptr;
  ASSERT_EQ(TransportSet_Create(&set), 1);
  ASSERT_EQ(TransportSet_SetType(set, TRANSPORT_UDT), 1);
  EXPECT_EQ(Transport_Wait(set, nullptr, nullptr, nullptr, 0, &count), 0);
  EXPECT_EQ(count, 0);
  TransportSet_Destroy(&set);
  Transport_Destroy(&t);
}

// A fake table for type 2 that records which slots were called.
int gCalls[TRANSPORT_OPERATION_COUNT];
// Handles created minus handles destroyed; back at 0 at the end shows the transport destroyed each
// handle it made.
int gFakeHandles = 0;
int gFakeHandle = 42;
// Only the addresses of these two matter: the fakes hand them out and later compare against them.
int gFakeSet = 7;

int F_Create(void** h) {
  // Each fake bumps its own gCalls slot: 46 create, 47 destroy, 7 and 8 set create and destroy, 3
  // set add, 6 wait, 9 open, 18 read.
  gCalls[46]++;
  gFakeHandles++;
  *h = &gFakeHandle;
  return 1;
}
int F_Destroy(void** h) {
  gCalls[47]++;
  gFakeHandles--;
  *h = nullptr;
  return 1;
}
int F_SetCreate(void** s) {
  gCalls[7]++;
  *s = &gFakeSet;
  return 1;
}
int F_SetDestroy(void** s) {
  gCalls[8]++;
  *s = nullptr;
  return 1;
}
int F_SetAdd(void*, void*) {
  gCalls[3]++;
  return 1;
}
int F_Wait(void* r, void*, void*, const int*, int, int* count) {
  gCalls[6]++;
  *count = r == &gFakeSet ? 3 : 0;
  return 1;
}
int F_Open(void* h, int kind) {
  gCalls[9]++;
  // Succeeds only for the fake handle and kind 1, so a pass shows both were forwarded as given.
  return h == &gFakeHandle && kind == 1;
}
int F_Read(void*, void*, int, int* count) {
  gCalls[18]++;
  *count = 11;
  return 1;
}

TEST_F(TransportTest, TypeTwoDispatchesToItsOwnTable) {
  std::memset(gCalls, 0, sizeof gCalls);
  // Slots not replaced below keep the table's current entries.
  TransportOperations fake = *Transport_GetOperations(TRANSPORT_UDT);  // "not available" base
  fake.create = F_Create;
  fake.destroy = F_Destroy;
  fake.setCreate = F_SetCreate;
  fake.setDestroy = F_SetDestroy;
  fake.setAdd = F_SetAdd;
  fake.wait = F_Wait;
  fake.open = F_Open;
  fake.read = F_Read;
  // Installed before the transport changes to type 2, so that change already creates its handle
  // through F_Create.
  ASSERT_EQ(Transport_SetOperations(TRANSPORT_UDT, &fake), 1);

  Transport* t = nullptr;
  ASSERT_EQ(Transport_Create(&t), 1);
  // Normal first, so the change to type 2 replaces a real socket.
  ASSERT_EQ(Transport_SetType(t, TRANSPORT_NORMAL), 1);
  ASSERT_EQ(Transport_SetType(t, TRANSPORT_UDT), 1);  // the socket goes, a UDT handle comes
  EXPECT_EQ(Transport_GetHandle(t), &gFakeHandle);
  EXPECT_EQ(gCalls[46], 1);
  ASSERT_EQ(Transport_SetType(t, TRANSPORT_UDT), 1);  // same type: kept
  EXPECT_EQ(gCalls[46], 1);
  EXPECT_EQ(Transport_Open(t, 1), 1);
  EXPECT_EQ(gCalls[9], 1);
  char buffer[4];
  int count = 0;
  EXPECT_EQ(Transport_Read(t, buffer, sizeof buffer, &count), 1);
  EXPECT_EQ(count, 11);
  EXPECT_EQ(gCalls[18], 1);

  TransportSet* set = nullptr;
  ASSERT_EQ(TransportSet_Create(&set), 1);
  ASSERT_EQ(TransportSet_SetType(set, TRANSPORT_UDT), 1);
  // Setting the set's type to 2 makes its underlying set through slot 7.
  EXPECT_EQ(gCalls[7], 1);
  EXPECT_EQ(TransportSet_Add(set, t), 1);
  EXPECT_EQ(gCalls[3], 1);
  // A wait on a set of type 2 uses the UDT wait, not the socket wait.
  ASSERT_EQ(Transport_Wait(set, nullptr, nullptr, nullptr, 0, &count), 1);
  EXPECT_EQ(gCalls[6], 1);
  EXPECT_EQ(count, 3);
  // Changing the set's type replaces its underlying set through slots 8 and 7.
  ASSERT_EQ(TransportSet_SetType(set, TRANSPORT_NORMAL), 1);
  EXPECT_EQ(gCalls[8], 1);
  TransportSet_Destroy(&set);

  Transport_Destroy(&t);
  // Destroying the transport releases the handle through slot 47, bringing gFakeHandles back to 0.
  EXPECT_EQ(gCalls[47], 1);
  EXPECT_EQ(gFakeHandles, 0);
}

}  // namespace
