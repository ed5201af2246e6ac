#include "BASE/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "BASE/bufferio.h"
#include "BASE/peerwire.h"
#include "BASE/trnsport.h"
#include "corelib/thread.h"
#include "tests/loopback.h"

namespace {

// A scripted peer behind a transport table: it delivers its bytes readChunk at a time (then
// nothing, or a failed read once it has closed) and accepts at most writeChunk bytes per send.
struct ScriptedPeer {
  std::string delivered;
  size_t readAt = 0;
  size_t readChunk = 1;
  bool closed = false;
  std::string received;
  int writeChunk = INT_MAX;
  bool failWrites = false;
  int reads = 0;
  int writes = 0;
  bool open = true;
};
ScriptedPeer gPeer;
int gHandle;

int P_Create(void** handle) {
  *handle = &gHandle;
  return 1;
}
int P_Destroy(void** handle) {
  *handle = nullptr;
  return 1;
}
int P_IsOpen(void*) { return gPeer.open ? 1 : 0; }
int P_Close(void*) {
  gPeer.open = false;
  return 1;
}
int P_Read(void*, void* buffer, int size, int* count) {
  gPeer.reads++;
  size_t left = gPeer.delivered.size() - gPeer.readAt;
  *count = int(std::min({left, gPeer.readChunk, size_t(size)}));
  if (*count == 0 && gPeer.closed) return 0;
  gPeer.delivered.copy(static_cast<char*>(buffer), size_t(*count), gPeer.readAt);
  gPeer.readAt += size_t(*count);
  return 1;
}
int P_Write(void*, const void* data, int size, int* count) {
  gPeer.writes++;
  *count = 0;
  if (gPeer.failWrites) return 0;
  *count = std::min(size, gPeer.writeChunk);
  gPeer.received.append(static_cast<const char*>(data), size_t(*count));
  return 1;
}

struct StreamFixture : testing::Test {
  TransportOperations scripted{};
  Transport* transport = nullptr;
  Stream* stream = nullptr;
  std::vector<std::string> logged;
  std::vector<std::string> traced;
  int tracing = 1;

  static void LogLine(void* context, const char* line) {
    static_cast<StreamFixture*>(context)->logged.push_back(line);
  }
  static void TraceLine(void* context, const char* line) {
    static_cast<StreamFixture*>(context)->traced.push_back(line);
  }
  static int Tracing(void* context) { return static_cast<StreamFixture*>(context)->tracing; }

  // A stream over the scripted peer, reached as a transport of the given type.
  void Open(int type) {
    gPeer = ScriptedPeer{};
    scripted = *Transport_GetOperations(type);
    scripted.create = P_Create;
    scripted.destroy = P_Destroy;
    scripted.isOpen = P_IsOpen;
    scripted.close = P_Close;
    scripted.read = P_Read;
    scripted.write = P_Write;
    Transport_SetOperations(type, &scripted);
    Transport_Create(&transport);
    ASSERT_EQ(Transport_SetType(transport, type), 1);
    Stream_Create(&stream);
    StreamParent parent{this, LogLine, TraceLine, Tracing};
    Stream_SetParent(stream, &parent);
    Stream_SetTransport(stream, transport);
  }
  void TearDown() override {
    Stream_Destroy(&stream);
    if (transport) Transport_Destroy(&transport);
    Transport_SetOperations(TRANSPORT_NORMAL, nullptr);
    Transport_SetOperations(TRANSPORT_UDT, nullptr);
  }
};

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes.push_back(char(value));
  return bytes;
}

TEST_F(StreamFixture, WritersPutEachMessageOnTheWireLogAndTraceIt) {
  Open(TRANSPORT_NORMAL);
  const uint8_t field[2] = {0xA5, 0x80};
  const uint8_t block[3] = {7, 8, 9};
  struct Case {
    std::function<int(Stream*)> write;
    std::string wire, log, trace;
  } cases[] = {
      {[](Stream* s) { return Stream_SendKeepAlive(s); }, Bytes({0, 0, 0, 0}), "[Write] Keep alive", ""},
      {[](Stream* s) { return Stream_SendFlow(s, 0); }, Bytes({0, 0, 0, 1, 0}), "[Write] Flow [0:Choke]",
       "[MSG] S Choke \n"},
      {[](Stream* s) { return Stream_SendFlow(s, 1); }, Bytes({0, 0, 0, 1, 1}), "[Write] Flow [1:Unchoke]",
       "[MSG] S Unchoke \n"},
      {[](Stream* s) { return Stream_SendFlow(s, 2); }, Bytes({0, 0, 0, 1, 2}), "[Write] Flow [2:Interested]",
       "[MSG] S Int \n"},
      {[](Stream* s) { return Stream_SendFlow(s, 3); }, Bytes({0, 0, 0, 1, 3}), "[Write] Flow [3:Not Interested]",
       "[MSG] S NotInt \n"},
      {[](Stream* s) { return Stream_SendHave(s, 258); }, Bytes({0, 0, 0, 5, 4, 0, 0, 1, 2}), "[Write] Have it [258]",
       "[MSG] S Have Index 258\n"},
      {[&](Stream* s) { return Stream_SendBitfield(s, field, 2); }, Bytes({0, 0, 0, 3, 5, 0xA5, 0x80}),
       "[Write] BitField [2]", "[MSG] S BitField \n"},
      {[&](Stream* s) { return Stream_SendPiece(s, 1, 16384, block, 3); },
       Bytes({0, 0, 0, 12, 7, 0, 0, 0, 1, 0, 0, 0x40, 0, 7, 8, 9}), "[Write] Send Piece (1:16384:3)",
       "[MSG] S Piece Index/Offset 1/16384\n"},
      {[](Stream* s) { return Stream_SendHaveAll(s); }, Bytes({0, 0, 0, 1, 14}), "[Write] Have all",
       "[MSG] S FastHaveAll \n"},
      {[](Stream* s) { return Stream_SendHaveNone(s); }, Bytes({0, 0, 0, 1, 15}), "[Write] Have none",
       "[MSG] S FastHaveNone \n"},
      {[](Stream* s) { return Stream_SendSuggest(s, 5); }, Bytes({0, 0, 0, 5, 13, 0, 0, 0, 5}), "[Write] Suggest [5]",
       "[MSG] S FastSuggest Index 5\n"},
      {[](Stream* s) { return Stream_SendReject(s, 2, 32768, 16384); },
       Bytes({0, 0, 0, 13, 16, 0, 0, 0, 2, 0, 0, 0x80, 0, 0, 0, 0x40, 0}), "[Write] Send Reject (2:32768:16384)",
       "[MSG] S FastReject 2/32768\n"},
      {[](Stream* s) { return Stream_SendAllowFast(s, 70000); }, Bytes({0, 0, 0, 5, 17, 0, 1, 0x11, 0x70}),
       "[Write] Allow Fast [70000]", "[MSG] S FastAllowFast 70000\n"},
      {[](Stream* s) { return Stream_SendRaw(s, "\x13" "Bit", 4); }, "\x13" "Bit", "[Write] Buffer [4]", ""},
  };
  for (const Case& c : cases) {
    gPeer.received.clear();
    logged.clear();
    traced.clear();
    ASSERT_EQ(c.write(stream), 1) << c.log;
    EXPECT_EQ(gPeer.received, c.wire) << c.log;
    EXPECT_EQ(logged, std::vector<std::string>{c.log});
    EXPECT_EQ(traced, c.trace.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.trace}) << c.log;
    EXPECT_EQ(BufferIO_Length(Stream_GetOut(stream)), 0) << c.log;
  }
  tracing = 0;  // with the trace off a writer still logs and sends, and traces nothing
  logged.clear();
  traced.clear();
  ASSERT_EQ(Stream_SendHave(stream, 258), 1);
  EXPECT_EQ(logged, std::vector<std::string>{"[Write] Have it [258]"});
  EXPECT_TRUE(traced.empty());
}

TEST_F(StreamFixture, RequestsAndCancelsWaitForTheNextFlush) {
  Open(TRANSPORT_NORMAL);
  ASSERT_EQ(Stream_SendRequest(stream, 1, 0, 16384), 1);
  ASSERT_EQ(Stream_SendRequest(stream, 1, 16384, 16384), 1);
  ASSERT_EQ(Stream_SendCancel(stream, 1, 0, 16384), 1);
  EXPECT_EQ(gPeer.writes, 0);
  EXPECT_EQ(logged, (std::vector<std::string>{"[Write] Looking for [1:0:16384]", "[Write] Looking for [1:16384:16384]",
                                               "[Write] Cancel [1:0:16384]"}));
  EXPECT_EQ(traced[0], "[MSG] S Request Index/Offset/Length 1/0/16384\n");
  EXPECT_EQ(traced[2], "[MSG] S Cancel Index/Offset/Length 1/0/16384\n");
  ASSERT_EQ(Stream_Flush(stream), 1);
  EXPECT_EQ(gPeer.writes, 1);
  EXPECT_EQ(gPeer.received, Bytes({0, 0, 0, 13, 6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0,    //
                                   0, 0, 0, 13, 6, 0, 0, 0, 1, 0, 0, 0x40, 0, 0, 0, 0x40, 0,  //
                                   0, 0, 0, 13, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0}));
  EXPECT_EQ(BufferIO_Total(Stream_GetOut(stream)), 51);
}

// Messages and a handshake's raw bytes arrive one byte per read, as a slow peer may send them.
TEST_F(StreamFixture, ByteByByteDeliveryIsFramedIntoWholeMessages) {
  Open(TRANSPORT_UDT);
  gPeer.delivered = "HS" + Bytes({0, 0, 0, 0}) + Bytes({0, 0, 0, 5, 4, 0, 0, 0, 3}) + Bytes({0, 0, 0, 1, 1}) +
                    Bytes({0, 0, 0, 3, 9, 0x1A, 0xE1});
  while (Stream_InLength(stream) < 2) ASSERT_EQ(Stream_Fill(stream), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Stream_InBytes(stream)), 2), "HS");
  ASSERT_EQ(Stream_Consume(stream, 2), 1);

  PeerWireRules rules{4, 16384, 16384, 0};
  std::vector<int> ids;
  std::vector<int32_t> heldWhenComplete;
  while (gPeer.readAt < gPeer.delivered.size()) {
    ASSERT_EQ(Stream_Fill(stream), 1);
    int complete = -1;
    ASSERT_EQ(Stream_HasMessage(stream, &complete), 1);
    if (Stream_InLength(stream) < 4) {
      EXPECT_EQ(complete, 0);
    }
    if (!complete) continue;
    heldWhenComplete.push_back(Stream_InLength(stream));
    PeerMessage message;
    char reason[PEERWIRE_REASON_SIZE];
    ASSERT_EQ(PeerWire_Parse(&rules, Stream_InBytes(stream), Stream_InLength(stream), &message, reason, sizeof reason),
              1)
        << reason;
    ids.push_back(message.id);
    ASSERT_EQ(Stream_ConsumeMessage(stream), 1);
  }
  EXPECT_EQ(ids, (std::vector<int>{PEERWIRE_KEEPALIVE, PEERWIRE_HAVE, PEERWIRE_UNCHOKE, PEERWIRE_PORT}));
  EXPECT_EQ(heldWhenComplete, (std::vector<int32_t>{4, 9, 5, 7}));
  EXPECT_EQ(Stream_InLength(stream), 0);
  EXPECT_EQ(BufferIO_Total(Stream_GetIn(stream)), int64_t(gPeer.delivered.size()));
  EXPECT_EQ(gPeer.reads, int(gPeer.delivered.size()));
}

TEST_F(StreamFixture, AnOversizedLengthEndsTheConnectionBeforeThePayload) {
  Open(TRANSPORT_UDT);
  LogCapture log;
  gPeer.readChunk = 64;
  gPeer.delivered = Bytes({0x00, 0x02, 0x00, 0x0D, 7});
  ASSERT_EQ(Stream_Fill(stream), 1);
  int complete = -1;
  EXPECT_EQ(Stream_HasMessage(stream, &complete), 1);  // the largest length waits for its bytes
  EXPECT_EQ(complete, 0);
  BufferIO_Clear(Stream_GetIn(stream));
  gPeer.delivered += Bytes({0x00, 0x02, 0x00, 0x0E});
  ASSERT_EQ(Stream_Fill(stream), 1);
  EXPECT_EQ(Stream_HasMessage(stream, &complete), 0);
  char expected[64];
  std::snprintf(expected, sizeof expected, "%.8X: Message too long (131086 > 131085)",
                unsigned(uintptr_t(transport)));
  EXPECT_TRUE(log.Has(expected)) << log.Text();
}

TEST_F(StreamFixture, AnOutBufferThatCannotDrainStopsGrowingAtItsLimit) {
  Open(TRANSPORT_NORMAL);
  gPeer.writeChunk = 0;
  BufferIO* out = Stream_GetOut(stream);
  std::string first(100, 'a'), second(10000, 'b');
  ASSERT_EQ(BufferIO_Append(out, transport, first.data(), 100), 1);
  ASSERT_EQ(BufferIO_Append(out, transport, second.data(), 10000), 1);
  EXPECT_EQ(BufferIO_Capacity(out), 5120 + 2 * 4096);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(BufferIO_Bytes(out)), 10100), first + second);

  LogCapture log;
  std::string big(200000, 'c');
  EXPECT_EQ(BufferIO_Append(out, transport, big.data(), 200000), 0);
  EXPECT_TRUE(log.Has("Buffer cannot grow larger (156672 >= 152576)"));
  EXPECT_EQ(BufferIO_Length(out), 10100);
  EXPECT_EQ(BufferIO_Capacity(out), 152576);
  // A largest Piece message still fits beside what is held.
  std::string block(131072, 'd');
  gPeer.writeChunk = INT_MAX;
  ASSERT_EQ(Stream_SendPiece(stream, 0, 0, reinterpret_cast<const uint8_t*>(block.data()), 131072), 1);
  EXPECT_EQ(gPeer.received.size(), size_t(10100 + 13 + 131072));
}

TEST_F(StreamFixture, TcpFlushesSendUntilEmptyOrStuckAndUdtSendsOnce) {
  for (int type : {TRANSPORT_NORMAL, TRANSPORT_UDT}) {
    Open(type);
    gPeer.writeChunk = 1000;
    std::string bytes(4500, 'x');
    BufferIO* out = Stream_GetOut(stream);
    ASSERT_EQ(BufferIO_Append(out, transport, bytes.data(), 4500), 1);
    ASSERT_EQ(Stream_Flush(stream), 1);
    EXPECT_EQ(gPeer.writes, type == TRANSPORT_NORMAL ? 5 : 1);
    EXPECT_EQ(BufferIO_Length(out), type == TRANSPORT_NORMAL ? 0 : 3500);
    EXPECT_EQ(BufferIO_Total(out), type == TRANSPORT_NORMAL ? 4500 : 1000);
    // What is appended next follows what is still held.
    std::string more(1000, 'y');
    ASSERT_EQ(BufferIO_Append(out, transport, more.data(), 1000), 1);
    std::string held(reinterpret_cast<const char*>(BufferIO_Bytes(out)), size_t(BufferIO_Length(out)));
    EXPECT_EQ(held, (type == TRANSPORT_NORMAL ? "" : std::string(3500, 'x')) + more);
    TearDown();
  }
}

TEST_F(StreamFixture, AFailedSendFailsTheFlushKeepingWhatWasNotSent) {
  Open(TRANSPORT_NORMAL);
  gPeer.writeChunk = 0;
  ASSERT_EQ(Stream_SendRequest(stream, 0, 0, 16384), 1);
  ASSERT_EQ(Stream_Flush(stream), 1);  // nothing taken: still held, not a failure
  EXPECT_EQ(BufferIO_Length(Stream_GetOut(stream)), 17);
  gPeer.failWrites = true;
  EXPECT_EQ(Stream_Flush(stream), 0);
  EXPECT_EQ(Stream_SendHave(stream, 1), 0);
  EXPECT_EQ(BufferIO_Length(Stream_GetOut(stream)), 26);
}

TEST_F(StreamFixture, TcpFillsReadUntilNothingComesAndAClosedPeerFailsKeepingItsBytes) {
  Open(TRANSPORT_NORMAL);
  gPeer.readChunk = 700;
  gPeer.delivered = std::string(10000, 'z');
  ASSERT_EQ(Stream_Fill(stream), 1);
  EXPECT_EQ(Stream_InLength(stream), 10000);  // the buffer grows while reads fill it
  EXPECT_GE(BufferIO_Capacity(Stream_GetIn(stream)), 10000);
  ASSERT_EQ(Stream_Consume(stream, 9000), 1);
  gPeer.closed = true;
  EXPECT_EQ(Stream_Fill(stream), 0);
  EXPECT_EQ(Stream_InLength(stream), 1000);
  EXPECT_EQ(BufferIO_Total(Stream_GetIn(stream)), 10000);
  EXPECT_EQ(Stream_Consume(stream, 1001), 0);
  EXPECT_EQ(Stream_InLength(stream), 1000);
  // More than the limit waiting: one fill stops there and the rest waits in the transport.
  gPeer.closed = false;
  gPeer.delivered = std::string(200000, 'y');
  ASSERT_EQ(Stream_Fill(stream), 1);
  EXPECT_EQ(Stream_InLength(stream), BUFFERIO_LIMIT);
}

TEST_F(StreamFixture, ClosingEmptiesTheBuffersAndClosesOnlyATcpTransport) {
  for (int type : {TRANSPORT_NORMAL, TRANSPORT_UDT}) {
    Open(type);
    gPeer.readChunk = 50;
    gPeer.delivered = std::string(50, 'q');
    Stream_Fill(stream);
    Stream_SendRequest(stream, 0, 0, 16384);
    ASSERT_EQ(Stream_Close(stream), 1);
    EXPECT_EQ(Stream_InLength(stream), 0);
    EXPECT_EQ(BufferIO_Length(Stream_GetOut(stream)), 0);
    EXPECT_EQ(gPeer.open, type == TRANSPORT_UDT);
    TearDown();
  }
}

TEST_F(StreamFixture, DestroyingAStreamWhoseTransportIsOpenSaysSo) {
  Open(TRANSPORT_NORMAL);
  LogCapture log;
  Stream_Destroy(&stream);
  EXPECT_EQ(logged, std::vector<std::string>{"Stream not closed on exit"});
  char expected[64];
  std::snprintf(expected, sizeof expected, "%.8X: Buffer (In:5k  Out:5k)", unsigned(uintptr_t(transport)));
  EXPECT_TRUE(log.Has(expected)) << log.Text();
}

// Two streams over a real loopback TCP connection.
TEST(StreamLoopback, ALargestPieceCrossesARealConnection) {
  ASSERT_EQ(Transport_Init(), 1);
  Transport* listener = nullptr;
  Transport* client = nullptr;
  Transport* accepted = nullptr;
  Transport_Create(&listener);
  Transport_Create(&client);
  Transport_SetType(listener, TRANSPORT_NORMAL);
  Transport_SetType(client, TRANSPORT_NORMAL);
  Transport_Open(listener, SOCKET_KIND_TCP);
  Transport_Bind(listener, ADDRESS_LOOPBACK, 0);
  Transport_Listen(listener);
  IpAddress address;
  int port = 0;
  Transport_GetLocalAddress(listener, &address, &port);
  Transport_Open(client, SOCKET_KIND_TCP);
  Transport_SetTimeouts(client, 5000, 5000, 5000);
  ASSERT_EQ(Transport_Connect(client, ADDRESS_LOOPBACK, port), 1);
  Transport_SetTimeouts(listener, 5000, 5000, 5000);
  ASSERT_EQ(Transport_Accept(listener, &accepted), 1);
  Transport_SetBlocking(client, 0);
  Transport_SetBlocking(accepted, 0);

  auto ignore = [](void*, const char*) {};
  StreamParent parent{nullptr, ignore, ignore, [](void*) { return 0; }};
  Stream* sender = nullptr;
  Stream* receiver = nullptr;
  Stream_Create(&sender);
  Stream_Create(&receiver);
  Stream_SetParent(sender, &parent);
  Stream_SetParent(receiver, &parent);
  Stream_SetTransport(sender, client);
  Stream_SetTransport(receiver, accepted);

  std::vector<uint8_t> block(131072);
  for (size_t i = 0; i < block.size(); i++) block[i] = uint8_t(i * 13 + i / 256);
  ASSERT_EQ(Stream_SendPiece(sender, 3, 131072, block.data(), 131072), 1);
  while (BufferIO_Length(Stream_GetOut(sender)) > 0) ASSERT_EQ(Stream_Flush(sender), 1);

  int complete = 0;
  for (int tries = 0; !complete && tries < 5000; tries++) {
    ASSERT_EQ(Stream_Fill(receiver), 1);
    ASSERT_EQ(Stream_HasMessage(receiver, &complete), 1);
    if (!complete) Thread_Sleep(1);
  }
  ASSERT_EQ(complete, 1);
  PeerWireRules rules{4, 262144, 262144, 0};
  PeerMessage message;
  char reason[PEERWIRE_REASON_SIZE];
  ASSERT_EQ(PeerWire_Parse(&rules, Stream_InBytes(receiver), Stream_InLength(receiver), &message, reason, sizeof reason),
            1)
      << reason;
  EXPECT_EQ(message.index, 3);
  EXPECT_EQ(message.begin, 131072);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), message.data));
  EXPECT_LE(BufferIO_Capacity(Stream_GetIn(receiver)), BUFFERIO_LIMIT);
  ASSERT_EQ(Stream_ConsumeMessage(receiver), 1);

  // The sender closes: the receiver's next fill fails.
  Stream_Close(sender);
  int filled = 1;
  for (int tries = 0; filled && tries < 5000; tries++) {
    filled = Stream_Fill(receiver);
    if (filled) Thread_Sleep(1);
  }
  EXPECT_EQ(filled, 0);

  Stream_Close(receiver);
  Stream_Destroy(&sender);
  Stream_Destroy(&receiver);
  Transport_Destroy(&accepted);
  Transport_Destroy(&client);
  Transport_Destroy(&listener);
  Transport_Term();
}

}  // namespace
