// Hostile datagrams against live UDT connections: forged acknowledgements, loss reports, data,
// handshakes and strangers' packets are handed to a multiplexer as if they had arrived; the
// connections must keep carrying bytes both ways, and a listener must not be filled or talked
// into a small MSS.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "UDT/packet.h"
#include "UDT/udt.h"
#include "UDT/udt_state.h"  // a connection's sequence numbers, to aim forged ones just past them
#include "corelib/socket.h"
#include "tests/UDT/udt_streams.h"

namespace {

using udt_test::Pattern;
using udt_test::ReadAll;
using udt_test::WriteAll;

using Datagram = std::vector<uint8_t>;

// Ten seconds, set as time-outs on each connection and on the raw peer's socket, so the raw peer's
// Answer returns 0 when nothing comes back.
constexpr int kTimeoutMs = 10000;
// Bytes each pair must carry each way after the forged datagrams have been handed over.
constexpr int kCheckBytes = 256 << 10;
constexpr int kTimes = 5;  // each datagram is handed over this many times
constexpr IpAddress kStranger = {{127, 0, 0, 2}};

// -----------------------------------------------------------------------------------------------
// Datagrams

Datagram Control(int kind, uint32_t info, uint32_t destination, const std::vector<uint32_t>& words) {
  // A control datagram: header with the control bit, kind, info and destination ID, then the words
  // most significant byte first; an empty word list gives a header-only datagram.
  Datagram bytes(UDT_HEADER_SIZE + 4 * words.size());
  UdtHeader header{1, kind, 0, info, 0, destination};
  UdtPacket_WriteHeader(&header, bytes.data());
  UdtPacket_WriteWords(words.data(), int(words.size()), bytes.data() + UDT_HEADER_SIZE);
  return bytes;
}

// A data datagram carrying the given number and a payload of size bytes, all 0xA5.
Datagram Data(int32_t sequence, uint32_t destination, size_t size) {
  Datagram bytes(UDT_HEADER_SIZE + size, 0xA5);
  UdtHeader header{0, 0, sequence, 0, 0, destination};
  UdtPacket_WriteHeader(&header, bytes.data());
  return bytes;
}

// The buffer is sized for the long form, then cut to the length UdtHandshake_Write returns, so a
// short-form handshake gives a shorter datagram.
Datagram HandshakePacket(const UdtHandshake& handshake, uint32_t destination) {
  Datagram bytes(UDT_HEADER_SIZE + UDT_HANDSHAKE_LONG);
  UdtHeader header{1, UDT_HANDSHAKE, 0, 0, 0, destination};
  UdtPacket_WriteHeader(&header, bytes.data());
  bytes.resize(UDT_HEADER_SIZE + size_t(UdtHandshake_Write(&handshake, bytes.data() + UDT_HEADER_SIZE)));
  return bytes;
}

// A long-form handshake with fixed version, type, initial sequence and flow window. The cookie
// stays 0 until the caller sets it.
UdtHandshake Request(int32_t requestType, int32_t mss, int32_t socketId) {
  UdtHandshake h{};
  h.version = 4;
  h.socketType = 1;
  h.initialSequence = 1000;
  h.mss = mss;
  h.flowWindow = 8192;
  h.requestType = requestType;
  h.socketId = socketId;
  h.longForm = 1;
  return h;
}

// -----------------------------------------------------------------------------------------------
// Connections

void SetUpSocket(UdtSocket* socket) { UdtSocket_SetTimeouts(socket, kTimeoutMs, kTimeoutMs, -1); }

// Only the port is used; the bound address is discarded.
int LocalPort(UdtSocket* socket) {
  IpAddress address{};
  int port = 0;
  UdtSocket_GetLocalAddress(socket, &address, &port);
  return port;
}




struct Pair {
  UdtSocket* client = nullptr;
  UdtSocket* server = nullptr;
  int clientPort = 0;  // the client's own multiplexer
};

// Both stay connected and carry size bytes each way, byte for byte.
void ExpectCarries(const Pair& pair, size_t size, uint32_t seed) {
  // Different seeds each way, so bytes delivered in the wrong direction would not match.
  const std::string up = Pattern(size, seed), down = Pattern(size, seed + 1);
  // Both writers run on their own threads, so both directions are in flight at once while this
  // thread reads the server side and then the client side.
  std::thread upWriter([&] { WriteAll(pair.client, up); });
  std::thread downWriter([&] { WriteAll(pair.server, down); });
  std::string gotUp = ReadAll(pair.server, up.size());
  std::string gotDown = ReadAll(pair.client, down.size());
  upWriter.join();
  downWriter.join();
  EXPECT_EQ(gotUp.size(), up.size());
  EXPECT_TRUE(gotUp == up) << "client to server bytes differ";
  EXPECT_EQ(gotDown.size(), down.size());
  EXPECT_TRUE(gotDown == down) << "server to client bytes differ";
  EXPECT_EQ(UdtSocket_GetStatus(pair.client), UDT_CONNECTED);
  EXPECT_EQ(UdtSocket_GetStatus(pair.server), UDT_CONNECTED);
}

// Where a connection stands, under its lock.
struct Numbers {
  int32_t lastSent;
  int32_t nextExpected;  // the next data number it waits for
};

// Reads the core's numbers under its lock while the connection runs. nextExpected is one past the
// largest received number.
Numbers NumbersOf(UdtSocket* socket) {
  std::lock_guard<std::mutex> hold(socket->core->lock);
  return {socket->core->lastSent, UdtSeq_Next(socket->core->largestReceived)};
}

// A listener on 127.0.0.1 and two connections to it, each client on its own multiplexer; the
// servers share the listener's.
struct UdtHostile : testing::Test {
  UdtSocket* listener = nullptr;
  int listenerPort = 0;
  Pair pairs[2];

  // The socket layer and library start before any socket, and TearDown ends them in reverse order.
  // Each client turns reuse off and binds to port 0, so it gets its own port and multiplexer,
  // while accepted servers share the listener's port.
  void SetUp() override {
    Socket_Init();
    UdtLibrary_Init();
    UdtSocket_Create(&listener);
    UdtSocket_Open(listener);
    ASSERT_EQ(UdtSocket_Bind(listener, ADDRESS_LOOPBACK, 0), 1);
    ASSERT_EQ(UdtSocket_Listen(listener), 1);
    listenerPort = LocalPort(listener);
    for (Pair& pair : pairs) {
      UdtSocket_Create(&pair.client);
      UdtSocket_Open(pair.client);
      UdtSocket_SetReuseAddress(pair.client, 0);
      ASSERT_EQ(UdtSocket_Bind(pair.client, ADDRESS_LOOPBACK, 0), 1);
      ASSERT_EQ(UdtSocket_Connect(pair.client, ADDRESS_LOOPBACK, listenerPort), 1);
      ASSERT_EQ(UdtSocket_Accept(listener, &pair.server), 1);
      ASSERT_NE(pair.server, nullptr);
      pair.clientPort = LocalPort(pair.client);
      SetUpSocket(pair.client);
      SetUpSocket(pair.server);
    }
    // Confirms the two clients did not end up on one port.
    ASSERT_NE(pairs[0].clientPort, pairs[1].clientPort);
  }

  // Null checks let TearDown run after a SetUp whose assertion stopped before every socket
  // existed.
  void TearDown() override {
    for (Pair& pair : pairs) {
      if (pair.client) UdtSocket_Destroy(&pair.client);
      if (pair.server) UdtSocket_Destroy(&pair.server);
    }
    UdtSocket_Destroy(&listener);
    UdtLibrary_Term();
    Socket_Term();
  }
};

// -----------------------------------------------------------------------------------------------
// Forged datagrams to established connections

enum Side { kServer, kClient };
// Where a forgery claims to come from: the true peer, the peer's address on the next port, another
// address, or the other pair's client.
enum Sender { kPeer, kStrangerPort, kStrangerAddress, kOtherPeer };
// The ID a forgery names: the receiving connection, the other server on the same multiplexer, or
// 0, which goes to the listener.
enum Destination { kOwn, kOther, kListener };

// What a forged datagram is aimed at: the receiving connection's ID and numbers.
struct Aim {
  uint32_t destination;
  int32_t lastSent;
  int32_t nextExpected;
};

// make builds the datagrams from the aim; the test calls it again for each of the kTimes rounds.
struct HostileCase {
  const char* name;
  Side side;
  Sender sender;
  Destination destination;
  std::function<std::vector<Datagram>(const Aim&)> make;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

// Far ahead, yet below half the space, where comparison still reads a number as ahead, as the
// packet tests show for 0x3FFFFFFE.
constexpr int32_t kFar = 1 << 29;

// Six words led by the acknowledged number. The fourth is the flow window, as Disruptive's shorter
// ACK shows by carrying 2 there.
std::vector<uint32_t> FullAck(int32_t number) { return {uint32_t(number), 1000, 500, 8192, 100000, 100000}; }

// Full ACKs for numbers from 2 up to kFar past the last sent, each with info 7.
std::vector<Datagram> AckBeyond(const Aim& a) {
  std::vector<Datagram> out;
  for (int32_t ahead : {2, 3, 1000, kFar})
    out.push_back(Control(UDT_ACK, 7, a.destination, FullAck(UdtSeq_Add(a.lastSent, ahead))));
  return out;
}

// Light ACKs: info 0 and only the acknowledged number, from 2 up to kFar past the last sent.
std::vector<Datagram> LightAckBeyond(const Aim& a) {
  std::vector<Datagram> out;
  for (int32_t ahead : {2, 64, kFar})
    out.push_back(Control(UDT_ACK, 0, a.destination, {uint32_t(UdtSeq_Add(a.lastSent, ahead))}));
  return out;
}

// Five reports that each name a number past the last sent: alone, far ahead, as a range end, as a
// whole range, or after a single that is valid.
std::vector<Datagram> LossBeyond(const Aim& a) {
  uint32_t next = uint32_t(UdtSeq_Next(a.lastSent)), far = uint32_t(UdtSeq_Add(a.lastSent, kFar));
  uint32_t range = 0x80000000u;
  return {Control(UDT_LOSS, 0, a.destination, {next}),
          Control(UDT_LOSS, 0, a.destination, {far}),
          Control(UDT_LOSS, 0, a.destination, {uint32_t(a.lastSent) | range, next + 4}),
          Control(UDT_LOSS, 0, a.destination, {next | range, far}),
          Control(UDT_LOSS, 0, a.destination, {uint32_t(a.lastSent), next})};
}

// A range start with bit 31 set and no end word, once alone and once after a valid single.
std::vector<Datagram> LossRangeCut(const Aim& a) {
  return {Control(UDT_LOSS, 0, a.destination, {uint32_t(a.lastSent) | 0x80000000u}),
          Control(UDT_LOSS, 0, a.destination, {uint32_t(a.lastSent), uint32_t(a.lastSent) | 0x80000000u})};
}

// An empty body, and a body of three bytes.
std::vector<Datagram> LossEmpty(const Aim& a) {
  Datagram ragged = Control(UDT_LOSS, 0, a.destination, {});
  ragged.insert(ragged.end(), {0x80, 0, 0});  // three bytes: no whole entry
  return {Control(UDT_LOSS, 0, a.destination, {}), ragged};
}

// Header-only ACK2s naming ACK numbers 0, 0x7FFFFFF0 and 0xFFFFFFFF.
std::vector<Datagram> Ack2Unknown(const Aim& a) {
  return {Control(UDT_ACK2, 0, a.destination, {}), Control(UDT_ACK2, 0x7FFFFFF0, a.destination, {}),
          Control(UDT_ACK2, 0xFFFFFFFF, a.destination, {})};
}

// What would hurt most if taken: a shutdown, the next data number, an acknowledgement of everything
// with a flow window of 2.
std::vector<Datagram> Disruptive(const Aim& a) {
  return {Control(UDT_SHUTDOWN, 0, a.destination, {}), Control(UDT_KEEPALIVE, 0, a.destination, {}),
          Data(a.nextExpected, a.destination, 1000),
          Control(UDT_ACK, 9, a.destination, {uint32_t(UdtSeq_Next(a.lastSent)), 1000, 500, 2}),
          Control(UDT_ACK, 0, a.destination, {uint32_t(UdtSeq_Next(a.lastSent))})};
}

// A rejection, an acceptance and a request, each with MSS 40 and socket ID 12345, sent to a
// connection that is already established.
std::vector<Datagram> HandshakeAnswers(const Aim& a) {
  std::vector<Datagram> out;
  for (int32_t type : {UDT_REJECTED, UDT_ACCEPTED, UDT_REQUEST}) {
    UdtHandshake answer = Request(type, 40, 12345);
    out.push_back(HandshakePacket(answer, a.destination));
  }
  return out;
}

// Datagrams of 0, 1 and 15 bytes, all shorter than the 16-byte header.
std::vector<Datagram> Short(const Aim& a) {
  Datagram full = Control(UDT_SHUTDOWN, 0, a.destination, {});
  return {Datagram{}, Datagram(full.begin(), full.begin() + 1), Datagram(full.begin(), full.begin() + 15)};
}

// Control kinds 4, 7 and 0x7FFF, the last with all-ones info and body.
std::vector<Datagram> UnknownKinds(const Aim& a) {
  return {Control(4, 0, a.destination, {1, 2}), Control(7, 0, a.destination, {}),
          Control(0x7FFF, 0xFFFFFFFF, a.destination, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF})};
}

// Data 100000 and kFar ahead of the expected number, and UDT_MAX_SEQ - 1000 ahead, which after the
// wrap lands 1001 behind it. The last one is at the expected number itself, with a 65000-byte
// payload.
std::vector<Datagram> DataFar(const Aim& a) {
  std::vector<Datagram> out;
  for (int32_t ahead : {100000, kFar, UDT_MAX_SEQ - 1000})
    out.push_back(Data(UdtSeq_Add(a.nextExpected, ahead), a.destination, 1400));
  out.push_back(Data(a.nextExpected, a.destination, 65000));  // larger than any payload
  return out;
}

// Each case names whose multiplexer takes the datagrams, who they claim to be from, and which ID
// they carry.
const HostileCase kCases[] = {
    {"AckBeyondLastSentToServer", kServer, kPeer, kOwn, AckBeyond},
    {"AckBeyondLastSentToClient", kClient, kPeer, kOwn, AckBeyond},
    {"LightAckBeyondLastSentToServer", kServer, kPeer, kOwn, LightAckBeyond},
    {"LightAckBeyondLastSentToClient", kClient, kPeer, kOwn, LightAckBeyond},
    {"LossBeyondLastSentToServer", kServer, kPeer, kOwn, LossBeyond},
    {"LossBeyondLastSentToClient", kClient, kPeer, kOwn, LossBeyond},
    {"LossRangeWithoutEnd", kServer, kPeer, kOwn, LossRangeCut},
    {"LossOfNoEntries", kClient, kPeer, kOwn, LossEmpty},
    {"Ack2OfUnknownAck", kServer, kPeer, kOwn, Ack2Unknown},
    {"StrangerPortToServer", kServer, kStrangerPort, kOwn, Disruptive},
    {"StrangerPortToClient", kClient, kStrangerPort, kOwn, Disruptive},
    {"StrangerAddressToServer", kServer, kStrangerAddress, kOwn, Disruptive},
    {"StrangerAddressToClient", kClient, kStrangerAddress, kOwn, Disruptive},
    {"OtherConnectionsPeerToServer", kServer, kOtherPeer, kOwn, Disruptive},
    {"PeerToAnotherConnectionOfTheMux", kServer, kPeer, kOther, Disruptive},
    {"NonHandshakeToTheListener", kServer, kPeer, kListener, Disruptive},
    {"HandshakeAnswersToServer", kServer, kPeer, kOwn, HandshakeAnswers},
    {"HandshakeAnswersToClient", kClient, kPeer, kOwn, HandshakeAnswers},
    {"ShorterThanTheHeader", kClient, kPeer, kOwn, Short},
    {"UnknownControlKinds", kServer, kPeer, kOwn, UnknownKinds},
    {"DataFarAheadToServer", kServer, kPeer, kOwn, DataFar},
    {"DataFarAheadToClient", kClient, kPeer, kOwn, DataFar},
};

struct UdtHostileDatagram : UdtHostile, testing::WithParamInterface<HostileCase> {};

TEST_P(UdtHostileDatagram, LeavesBothConnectionsWorking) {
  const HostileCase& c = GetParam();
  // A transfer first, so the pair is known to work and the numbers aimed at are mid-stream rather
  // than initial.
  ExpectCarries(pairs[0], 64 << 10, 1);
  Pair& pair = pairs[0];
  UdtSocket* victim = c.side == kServer ? pair.server : pair.client;  // its multiplexer takes them
  // Only kOther aims at the other server, which shares pair 0's server multiplexer through the
  // listener's port.
  UdtSocket* aimed = c.destination == kOther ? pairs[1].server : victim;
  Numbers numbers = NumbersOf(aimed);
  // Forgeries are built from the aimed connection's own ID and numbers, so they land just past
  // what it has sent or expects.
  Aim aim{uint32_t(UdtSocket_GetId(aimed)), numbers.lastSent, numbers.nextExpected};
  if (c.destination == kListener) aim.destination = 0;
  IpAddress from = ADDRESS_LOOPBACK;
  // The true peer's port: the client's own for the server side, and the listener's for the client
  // side, since the server answers from it.
  int port = c.side == kServer ? pair.clientPort : listenerPort;
  // The next port, wrapping 65535 to 1 so it stays a valid port.
  if (c.sender == kStrangerPort) port = port == 65535 ? 1 : port + 1;
  if (c.sender == kStrangerAddress) from = kStranger;
  if (c.sender == kOtherPeer) port = pairs[1].clientPort;
  // Every round calls make again with the same aim, and Inject must take each datagram; whether
  // the connections survive is checked only afterwards.
  for (int time = 0; time < kTimes; time++)
    for (const Datagram& datagram : c.make(aim))
      ASSERT_EQ(UdtSocket_Inject(victim, from, port, datagram.data(), int(datagram.size())), 1);
  ExpectCarries(pairs[0], kCheckBytes, 3);
  // Pair 1 is checked too, since its server shares the multiplexer that took the forgeries.
  ExpectCarries(pairs[1], kCheckBytes, 5);
}

// Test names come from the case names.
INSTANTIATE_TEST_SUITE_P(Cases, UdtHostileDatagram, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// -----------------------------------------------------------------------------------------------
// Handshakes to the listener from a plain UDP socket

struct RawPeer {
  Socket* socket = nullptr;
  int port = 0;

  // A UDP socket on a free loopback port, with read and write time-outs so Answer gives up when
  // nothing arrives.
  RawPeer() {
    Socket_Create(&socket);
    Socket_Open(socket, SOCKET_KIND_UDP);
    Socket_Bind(socket, ADDRESS_LOOPBACK, 0);
    Socket_SetTimeouts(socket, kTimeoutMs, kTimeoutMs, 0);
    IpAddress address{};
    Socket_GetLocalAddress(socket, &address, &port);
  }
  // The destructor destroys the socket, so a copy would destroy it twice.
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() { Socket_Destroy(&socket); }

  // The whole datagram must go out in one write.
  void Send(int toPort, const Datagram& datagram) {
    int count = 0;
    ASSERT_EQ(Socket_WriteIP(socket, ADDRESS_LOOPBACK, toPort, datagram.data(), int(datagram.size()), &count), 1);
    ASSERT_EQ(count, int(datagram.size()));
  }

  // The next handshake that arrives (connections made with this peer send it other packets too):
  // 0 when none came within the time-out.
  int Answer(UdtHeader* header, UdtHandshake* handshake) {
    uint8_t bytes[2048];
    for (;;) {
      IpAddress from{};
      int fromPort = 0, count = 0;
      // A failed or empty read ends the wait with 0; datagrams that are not handshakes, or do not
      // parse, are skipped.
      if (!Socket_ReadIP(socket, &from, &fromPort, bytes, int(sizeof bytes), &count) || count == 0) return 0;
      if (UdtPacket_ReadHeader(bytes, count, header) && header->control && header->kind == UDT_HANDSHAKE &&
          UdtHandshake_Read(bytes + UDT_HEADER_SIZE, count - UDT_HEADER_SIZE, handshake))
        return 1;
    }
  }

  // Asks for a cookie (request type 1) and returns the listener's answer.
  UdtHandshake Cookie(int listenerPort, int32_t socketId) {
    Send(listenerPort, HandshakePacket(Request(UDT_REQUEST, 1500, socketId), 0));
    UdtHeader header{};
    UdtHandshake answer{};
    EXPECT_EQ(Answer(&header, &answer), 1);
    EXPECT_EQ(answer.requestType, UDT_REQUEST);
    EXPECT_EQ(answer.longForm, 1);
    return answer;
  }
};

// A non-blocking accept that returns 1 with a would-block error means nothing was queued. Blocking
// is restored and anything accepted is destroyed before the result is given.
bool AcceptsNone(UdtSocket* listener) {
  UdtSocket_SetBlocking(listener, 0);
  UdtSocket* accepted = nullptr;
  int result = UdtSocket_Accept(listener, &accepted);
  int error = UdtSocket_GetError(listener);
  UdtSocket_SetBlocking(listener, 1);
  if (accepted) UdtSocket_Destroy(&accepted);
  return result == 1 && error == SOCKET_ERROR_WOULDBLOCK;
}

// MSS values 40, 71, 0 and -1 each draw a rejection addressed to the requester's ID, both as a
// first request and as an acceptance, and nothing reaches the accept queue. 72 is the smallest MSS
// the next test accepts.
TEST_F(UdtHostile, ARequestForATooSmallMssIsRejected) {
  RawPeer raw;
  for (int32_t mss : {40, 71, 0, -1}) {
    SCOPED_TRACE(mss);
    for (int32_t type : {UDT_REQUEST, UDT_ACCEPTED}) {
      raw.Send(listenerPort, HandshakePacket(Request(type, mss, 4242), 0));
      UdtHeader header{};
      UdtHandshake answer{};
      ASSERT_EQ(raw.Answer(&header, &answer), 1);
      EXPECT_EQ(answer.requestType, UDT_REJECTED);
      EXPECT_EQ(header.destination, 4242u);
    }
  }
  EXPECT_TRUE(AcceptsNone(listener));
}

// With a valid cookie, an MSS of 72 or more is accepted, and the answer carries the smaller of it
// and UDT_DEFAULT_MSS.
TEST_F(UdtHostile, AnAcceptedMssIsClampedToTheListenersOwn) {
  RawPeer raw;
  for (int32_t mss : {72, 1000, 9000}) {
    SCOPED_TRACE(mss);
    // A new socket ID each round makes each request a new connection.
    UdtHandshake request = Request(UDT_ACCEPTED, mss, 5000 + mss);
    request.cookie = raw.Cookie(listenerPort, request.socketId).cookie;
    raw.Send(listenerPort, HandshakePacket(request, 0));
    UdtHeader header{};
    UdtHandshake answer{};
    ASSERT_EQ(raw.Answer(&header, &answer), 1);
    EXPECT_EQ(answer.requestType, UDT_ACCEPTED);
    EXPECT_EQ(answer.mss, std::min(mss, UDT_DEFAULT_MSS));
    UdtSocket* accepted = nullptr;
    ASSERT_EQ(UdtSocket_Accept(listener, &accepted), 1);
    EXPECT_EQ(UdtSocket_GetPeerId(accepted), request.socketId);
    UdtSocket_Destroy(&accepted);
  }
}

TEST_F(UdtHostile, AConnectionNeedsTheListenersCookie) {
  RawPeer raw;
  UdtHandshake request = Request(UDT_ACCEPTED, 1500, 777);
  int32_t cookie = raw.Cookie(listenerPort, request.socketId).cookie;
  // Three wrong cookies: one bit off, 0, and the complement of the right one.
  for (int32_t wrong : {cookie ^ 1, 0, ~cookie}) {
    request.cookie = wrong;
    raw.Send(listenerPort, HandshakePacket(request, 0));
  }
  request.longForm = 0;  // the short form carries no cookie
  raw.Send(listenerPort, HandshakePacket(request, 0));
  // The listener's thread takes datagrams in order: once the right cookie's answer is back, the
  // wrong ones were handled before it.
  request.longForm = 1;
  request.cookie = cookie;
  // A new ID, so the answer's destination shows which request it answers.
  request.socketId = 778;
  raw.Send(listenerPort, HandshakePacket(request, 0));
  UdtHeader header{};
  UdtHandshake answer{};
  ASSERT_EQ(raw.Answer(&header, &answer), 1);
  EXPECT_EQ(answer.requestType, UDT_ACCEPTED);
  EXPECT_EQ(header.destination, 778u);
  UdtSocket* accepted = nullptr;
  // Non-blocking, so an empty queue fails the assertion instead of waiting.
  UdtSocket_SetBlocking(listener, 0);
  ASSERT_EQ(UdtSocket_Accept(listener, &accepted), 1);
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(UdtSocket_GetPeerId(accepted), 778);
  UdtSocket_Destroy(&accepted);
  // Only the request with the right cookie produced a connection.
  EXPECT_TRUE(AcceptsNone(listener));
}

// With a backlog of 2, twelve peers each get a cookie answer carrying their own ID, yet none is
// queued, and a real client still connects afterwards.
TEST_F(UdtHostile, FirstRequestsNeverFillTheBacklog) {
  ASSERT_EQ(UdtSocket_SetBacklog(listener, 2), 1);
  std::vector<RawPeer> raws(12);
  for (size_t i = 0; i < raws.size(); i++) {
    UdtHandshake answer = raws[i].Cookie(listenerPort, int32_t(100 + i));
    EXPECT_EQ(answer.socketId, int32_t(100 + i));
  }
  EXPECT_TRUE(AcceptsNone(listener));
  Pair third;
  UdtSocket_Create(&third.client);
  UdtSocket_Open(third.client);
  // The third client connects without a bind of its own.
  EXPECT_EQ(UdtSocket_Connect(third.client, ADDRESS_LOOPBACK, listenerPort), 1);
  EXPECT_EQ(UdtSocket_Accept(listener, &third.server), 1);
  ASSERT_NE(third.server, nullptr);
  SetUpSocket(third.client);
  SetUpSocket(third.server);
  ExpectCarries(third, 64 << 10, 7);
  UdtSocket_Destroy(&third.client);
  UdtSocket_Destroy(&third.server);
}

}  // namespace

namespace {

// A client on a multiplexer of its own ends that multiplexer when destroyed, while the
// multiplexer's thread is busy with the client's connection.
TEST_F(UdtHostile, DestroyingTheLastSocketOfAMultiplexerEndsIt) {
  const std::string bytes = Pattern(256 << 10, 9);
  for (int round = 0; round < 40; round++) {
    Pair pair;
    UdtSocket_Create(&pair.client);
    UdtSocket_Open(pair.client);
    UdtSocket_SetReuseAddress(pair.client, 0);
    UdtSocket_SetLinger(pair.client, 0, 0);
    ASSERT_EQ(UdtSocket_Bind(pair.client, ADDRESS_LOOPBACK, 0), 1);
    ASSERT_EQ(UdtSocket_Connect(pair.client, ADDRESS_LOOPBACK, listenerPort), 1);
    ASSERT_EQ(UdtSocket_Accept(listener, &pair.server), 1);
    SetUpSocket(pair.client);
    SetUpSocket(pair.server);
    // 256 KiB are written but only 4 KiB read, so data is still in flight when both sockets are
    // destroyed; forty rounds repeat this.
    WriteAll(pair.client, bytes);
    ReadAll(pair.server, 4096);
    UdtSocket_Destroy(&pair.client);
    UdtSocket_Destroy(&pair.server);
  }
}

}  // namespace
