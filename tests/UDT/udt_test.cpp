/*
 * Checks a UDT connection over the loopback address. The fixture starts the socket layer and then
 * the UDT library before each test, and stops them in the reverse order after it. Listen binds to
 * a port the system assigns and reports that port back. Connect dials it, and Accept on the
 * listener returns the server end. One test streams 8 MiB each way at the same time. The other
 * checks that Close returns at once while the reader still gets every byte before the connection
 * ends.
 */
#include "UDT/udt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "UDT/packet.h"
#include "corelib/socket.h"
#include "corelib/thread.h"
#include "tests/UDT/udt_streams.h"
#include "tests/testutil.h"

namespace {

using udt_test::Pattern;
using udt_test::ReadAll;
using udt_test::WriteAll;

struct UdtFixture : testing::Test {
  void SetUp() override {
    Socket_Init();
    // The UDT library is started after the socket layer and terminated before it, so its whole
    // lifetime falls inside the socket layer's.
    UdtLibrary_Init();
  }
  void TearDown() override {
    UdtLibrary_Term();
    Socket_Term();
  }
};

// A listener on 127.0.0.1 and its port.
UdtSocket* Listen(int* port) {
  UdtSocket* listener = nullptr;
  UdtSocket_Create(&listener);
  UdtSocket_Open(listener);
  // Binding to port 0 and then reading the local address back tells the caller which port was
  // assigned.
  EXPECT_EQ(UdtSocket_Bind(listener, ADDRESS_LOOPBACK, 0), 1);
  EXPECT_EQ(UdtSocket_Listen(listener), 1);
  IpAddress address{};
  UdtSocket_GetLocalAddress(listener, &address, port);
  return listener;
}

UdtSocket* Connect(int port) {
  UdtSocket* client = nullptr;
  UdtSocket_Create(&client);
  UdtSocket_Open(client);
  // The error text is sent to the stream only when the expectation fails.
  EXPECT_EQ(UdtSocket_Connect(client, ADDRESS_LOOPBACK, port), 1) << UdtSocket_GetErrorText(client);
  return client;
}




TEST_F(UdtFixture, AConnectionCarriesBytesBothWaysInOrder) {
  int port = 0;
  UdtSocket* listener = Listen(&port);
  UdtSocket* client = Connect(port);
  UdtSocket* server = nullptr;
  ASSERT_EQ(UdtSocket_Accept(listener, &server), 1);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(UdtSocket_GetStatus(server), UDT_CONNECTED);
  EXPECT_EQ(UdtSocket_IsConnected(server), 1);

  // 8 << 20 is 8,388,608 bytes in each direction. Different seeds give the two directions
  // different bytes, so crossed streams would fail the comparison.
  const std::string up = Pattern(8 << 20, 1), down = Pattern(8 << 20, 2);
  std::string gotUp, gotDown;
  // Each end reads and writes on separate threads, so neither side's writes wait on reads that
  // would only start later.
  std::thread reader([&] { gotUp = ReadAll(server, up.size()); });
  std::thread writer([&] { WriteAll(server, down); });
  WriteAll(client, up);
  gotDown = ReadAll(client, down.size());
  reader.join();
  writer.join();
  // Comparing with == inside EXPECT_TRUE stops gtest from printing megabytes of bytes if the check
  // fails.
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);

  UdtSocket_Destroy(&client);
  UdtSocket_Destroy(&server);
  UdtSocket_Destroy(&listener);
}

// Close returns at once while the data still goes out (the connection lingers on its
// multiplexer); the reader gets every byte before it learns of the shutdown.
TEST_F(UdtFixture, ACloseWithDataToSendDoesNotBlockAndTheDataArrivesBeforeTheEnd) {
  int port = 0;
  UdtSocket* listener = Listen(&port);
  UdtSocket* client = Connect(port);
  UdtSocket* server = nullptr;
  ASSERT_EQ(UdtSocket_Accept(listener, &server), 1);
  const std::string bytes = Pattern(900000, 3);  // within the send buffer: every write is taken
  WriteAll(client, bytes);
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(UdtSocket_Close(client), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  // The client is already back in UDT_INIT even though the server has not read any of the bytes
  // yet.
  EXPECT_EQ(UdtSocket_GetStatus(client), UDT_INIT);
  EXPECT_TRUE(ReadAll(server, bytes.size()) == bytes);
  char more[16];
  int count = 0;
  // The read fails with NOTCONN only after ReadAll has taken every byte that was sent.
  EXPECT_EQ(UdtSocket_Read(server, more, sizeof more, &count), 0);  // the shutdown, once all was read
  EXPECT_EQ(UdtSocket_GetError(server), SOCKET_ERROR_NOTCONN);
  UdtSocket_Destroy(&client);
  UdtSocket_Destroy(&server);
  UdtSocket_Destroy(&listener);
}

}  // namespace
