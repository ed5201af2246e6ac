// Fixtures of the peer connection tests: torrents, the manager and swarm around a connection,
// scripted peers and connections on loopback, and the peer wire bytes they exchange.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BASE/bitfield.h"
#include "BASE/bitpeer.h"
#include "BASE/bitpeerid.h"
#include "BASE/content.h"
#include "BASE/iplist.h"
#include "BASE/peerwire.h"
#include "BASE/piecepicker.h"
#include "BASE/slicequ.h"
#include "BASE/trnsport.h"
#include "corelib/random.h"
#include "corelib/sha1.h"
#include "corelib/thread.h"
#include "tests/engine.h"
#include "tests/loopback.h"
#include "tests/process.h"
#include "tests/testutil.h"
#include "tests/torrentutil.h"

namespace {

// Matches the piece length written into every torrent Torrent builds.
constexpr int32_t kPieceLength = 16384;
// The key exchange's 768-bit prime.
constexpr char kMsePrime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A"
    "431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";
// Twenty bytes, the length of a peer id.
const std::string kRemoteId = "-XX1234-abcdefghijkl";

using engine_test::Be32;
using engine_test::Msg;
using engine_test::Munge;
using engine_test::Sha1Of;
using engine_test::Standard;
using engine_test::WaitFor;
using engine_test::Xor;

// Reads two hex digits per byte, so "0aFF" gives 0x0A 0xFF; a trailing odd digit is dropped, and a
// non-hex pair makes std::stoi throw.
inline std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t at = 0; at + 1 < hex.size(); at += 2) bytes.push_back(char(std::stoi(hex.substr(at, 2), nullptr, 16)));
  return bytes;
}

// The largest public value that is still degenerate.
inline std::string PrimeMinusOne() {
  // Read as a big-endian number, lowering the final byte by one subtracts one from the value, as
  // long as that byte is not zero.
  std::string prime = FromHex(kMsePrime);
  prime.back() = char(prime.back() - 1);
  return prime;
}

// A loaded single-file torrent of whole 16 KiB pieces but a short last one.
struct Torrent {
  TempDir dir;
  Content* content = nullptr;
  // The file is 100 bytes short of whole pieces, so 3 pieces give 3 × 16384 - 100 = 49052 bytes.
  // Each piece gets 20 identical hash bytes, and the keys are written in the sorted order
  // bencoding requires, with "closed" placed before "length".
  explicit Torrent(int pieces, const std::string& name = "file.bin", bool closed = false) {
    std::string info = std::string("d") + (closed ? "6:closedi1e" : "") + "6:lengthi" +
                       std::to_string(int64_t(pieces) * kPieceLength - 100) + "e4:name" + Str(name) +
                       "12:piece lengthi16384e6:pieces" + Str(std::string(size_t(pieces) * 20, 'h')) + "e";
    // The outer dictionary holds only the info dictionary.
    WriteWholeFile(dir / "t.torrent", "d4:info" + info + "e");
    Content_Create(&content);
    Content_SetSource(content, SOURCE_FILE, (dir / "t.torrent").c_str());
    EXPECT_EQ(Content_Load(content), 1);
  }
  ~Torrent() { Content_Destroy(&content); }
  std::string InfoHash() const {
    uint8_t hash[20];
    Content_GetInfoHash(content, hash, sizeof hash);
    return std::string(reinterpret_cast<char*>(hash), 20);
  }
  // Sets bits in the content's have field only; nothing here recomputes the content's totals.
  void Have(std::initializer_list<int32_t> pieces) {
    for (int32_t piece : pieces) Bitfield_Set(Content_GetHave(content), piece);
  }
};

// The manager and the swarm around one connection, with what they were told.
struct Engine {
  // handshakes counts the handshakes running now and mostHandshakes the peak; fast, accept, twin
  // and closeSeeds are what the callbacks report, so tests change behaviour by setting them.
  uint8_t peerId[PEERID_SIZE];
  int handshakes = 0;
  int mostHandshakes = 0;
  int fast = 1;
  int accept = BITPEER_ALL_TYPES;
  int twin = 0;
  int closeSeeds = 0;
  Random* random = nullptr;
  std::vector<std::string> activity;

  Engine() {
    BitPeerId_Build(PEERID_DEFAULT_PREFIX, 1, peerId);
    Random_Create(&random);
  }
  ~Engine() {
    PiecePicker_Destroy(&picker);
    Random_Destroy(&random);
  }
  std::string PeerId() const { return std::string(reinterpret_cast<const char*>(peerId), PEERID_SIZE); }

  static Engine* Of(void* context) { return static_cast<Engine*>(context); }
  // The callbacks are positional and get this Engine as context, so the Engine must stay in place
  // for as long as a peer holds the record. The first raises the running count and records the
  // peak, the second lowers it, and another always answers 0.
  BitPeerManager Manager() {
    return BitPeerManager{
        this,
        [](void* c) { Of(c)->mostHandshakes = std::max(Of(c)->mostHandshakes, ++Of(c)->handshakes); },
        [](void* c) { Of(c)->handshakes--; },
        [](void* c, uint8_t id[BITPEER_PEER_ID_SIZE]) { std::memcpy(id, Of(c)->peerId, PEERID_SIZE); },
        [](void* c) { return Of(c)->fast; },
        [](void* c) { return Of(c)->accept; },
        [](void*) { return 0; },
        [](void* c) { return Of(c)->random; },
        [](void* c, const char* line) { Of(c)->activity.push_back(line); }};
  }
  // The picker pointer is read when the record is built, so Transfer must come before Adopt for
  // the connection to have a picker.
  BitPeerSwarm Swarm(Content* content, IPList* addresses = nullptr) {
    return BitPeerSwarm{this,
                        content,
                        addresses,
                        [](void*) { return 1; },
                        [](void* c) { return Of(c)->closeSeeds; },
                        [](void* c, BitPeer*) { return Of(c)->twin; },
                        picker,
                        [](void*, BitPeer*, int32_t) {},
                        [](void*, BitPeer*, int32_t) {},
                        [](void*, int32_t, int32_t) {},
                        [](void*, BitPeer*, int32_t) { return 0; },
                        [](void*, BitPeer*) { return 0; }};
  }
  // Our connection requests pieces: a picker over the content, which lives as long as this.
  void Transfer(Content* content) {
    // The picker is destroyed in ~Engine.
    PiecePicker_Create(&picker);
    PickerSwarm swarm{this, content, random};
    PiecePicker_SetParent(picker, &swarm);
  }
  PiecePicker* picker = nullptr;
};

// A peer on loopback that waits for the given number of our bytes, sends its script and keeps
// what we send until we close, or hangs up once it holds hangUp bytes of ours.
class ScriptedPeer {
 public:
  // With the default hangUp of SIZE_MAX the peer keeps reading until we close.
  ScriptedPeer(size_t expect, std::string reply, size_t hangUp = SIZE_MAX)
      : expect_(expect), reply_(std::move(reply)), hangUp_(hangUp) {}
  int Port() const { return server_.Port(); }
  std::string Received() {
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
  }
  // Our messages after the handshake of the given size.
  std::vector<std::string> Messages(size_t handshake) {
    // Splits on the 4-byte big-endian length prefix, keeping each prefix: 00 00 00 01 02 is one
    // 5-byte message. A trailing message not yet complete is left out.
    std::string bytes = Received();
    std::vector<std::string> messages;
    size_t at = handshake;
    while (at + 4 <= bytes.size()) {
      size_t length = size_t(uint8_t(bytes[at])) << 24 | size_t(uint8_t(bytes[at + 1])) << 16 |
                      size_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
      if (at + 4 + length > bytes.size()) break;
      messages.push_back(bytes.substr(at, 4 + length));
      at += 4 + length;
    }
    return messages;
  }

 private:
  // If we close before sending expect bytes, the reply is never sent; received_ always holds
  // everything read so far.
  void Serve(LoopbackConnection& connection) {
    std::string got;
    while (got.size() < expect_ && connection.ReadSome(&got)) Keep(got);
    Keep(got);
    if (got.size() >= expect_) connection.Send(reply_);
    while (got.size() < hangUp_ && connection.ReadSome(&got)) Keep(got);
    Keep(got);
  }
  void Keep(const std::string& got) {
    std::lock_guard<std::mutex> hold(lock_);
    received_ = got;
  }

  size_t expect_;
  std::string reply_;
  size_t hangUp_;
  std::mutex lock_;
  std::string received_;
  // Declared last, so it is built after and destroyed before the lock and buffer its handler uses.
  LoopbackServer server_{[this](LoopbackConnection& connection) { Serve(connection); }};
};

// Declared first in Connection and Incoming, so the transport layer starts before their other
// members and stops only after their destructors have run.
struct TransportScope {
  TransportScope() { Transport_Init(); }
  ~TransportScope() { Transport_Term(); }
};

// One connection of ours, polled as the swarm would poll it.
struct Connection {
  TransportScope scope;
  Engine engine;
  BitPeer* peer = nullptr;
  Transport* transport = nullptr;
  // The read, write and error sets passed to Transport_Wait, in that order.
  TransportSet* sets[3] = {};
  int handshakeFailed = 0;

  Connection() {
    BitPeer_Create(&peer);
    BitPeerManager manager = engine.Manager();
    BitPeer_SetManager(peer, &manager);
    Transport_Create(&transport);
    Transport_SetType(transport, TRANSPORT_NORMAL);
    for (TransportSet*& set : sets) {
      TransportSet_Create(&set);
      TransportSet_SetType(set, TRANSPORT_NORMAL);
    }
  }
  ~Connection() {
    BitPeer_Destroy(&peer);
    Transport_Destroy(&transport);
    for (TransportSet*& set : sets) TransportSet_Destroy(&set);
  }
  void Adopt(Content* content, IPList* addresses = nullptr) {
    BitPeerSwarm swarm = engine.Swarm(content, addresses);
    BitPeer_SetParent(peer, &swarm);
  }
  // An outgoing attempt of the given type to a peer on loopback.
  void Contact(Content* content, int port, int type, IPList* addresses = nullptr, IPEntry* entry = nullptr) {
    Adopt(content, addresses);
    BitPeer_SetAddressEntry(peer, entry);
    ASSERT_EQ(Transport_Open(transport, SOCKET_KIND_TCP), 1);
    Transport_SetBlocking(transport, 0);
    ASSERT_EQ(Transport_Connect(transport, ADDRESS_LOOPBACK, port), 1);
    BitPeer_SetTransport(peer, transport);
    BitPeer_SetConnectionType(peer, type);
    BitPeer_SetPhase(peer, BITPEER_CONTACT);
  }
  int Phase() { return BitPeer_GetPhase(peer); }
  bool Closed() { return Phase() >= BITPEER_FAILURE; }
  // One turn, after waiting up to 5 ms for the transport.
  void Step() {
    // Read readiness is always waited on but not passed in ready; writability and errors are
    // watched only during contact and reported as BITPEER_WRITABLE and BITPEER_BROKEN.
    bool contact = Phase() == BITPEER_CONTACT;
    for (TransportSet* set : sets) TransportSet_Clear(set);
    TransportSet_Add(sets[0], transport);
    if (contact) TransportSet_Add(sets[1], transport);
    if (contact) TransportSet_Add(sets[2], transport);
    int count = 0;
    Transport_Wait(sets[0], sets[1], sets[2], nullptr, 5, &count);
    int ready = (TransportSet_IsSet(sets[1], transport) ? BITPEER_WRITABLE : 0) |
                (TransportSet_IsSet(sets[2], transport) ? BITPEER_BROKEN : 0);
    BitPeer_Turn(peer, ready, &handshakeFailed);
  }
  // Turns until done() holds or the connection closes; false when neither happens within 10 s.
  bool Run(const std::function<bool()>& done) {
    for (double end = Time_Seconds() + 10; Time_Seconds() < end;) {
      // Closure counts as finishing too, so callers that need a particular phase check it again
      // afterwards.
      if (Closed() || done()) return true;
      Step();
    }
    return false;
  }
  bool RunToGood() { return Run([this] { return Phase() == BITPEER_GOOD; }) && Phase() == BITPEER_GOOD; }
  bool RunToClose() { return Run([] { return false; }) && Closed(); }
  std::string Failure() {
    char text[BITPEER_LOG_SIZE];
    BitPeer_GetFailure(peer, text, sizeof text);
    return text;
  }
};

// An accepted connection and the client that made it.
struct Incoming {
  TransportScope scope;
  Transport* listener = nullptr;
  Transport* accepted = nullptr;
  Socket* client = nullptr;
  // The client blocks with 5 s time-outs while the accepted side is made non-blocking, so the
  // peer's reads return when no bytes are waiting.
  Incoming() {
    Transport_Create(&listener);
    Transport_SetType(listener, TRANSPORT_NORMAL);
    Transport_Open(listener, SOCKET_KIND_TCP);
    Transport_Bind(listener, ADDRESS_LOOPBACK, 0);
    Transport_Listen(listener);
    Transport_SetTimeouts(listener, 5000, 5000, 5000);
    IpAddress address{};
    int port = 0;
    Transport_GetLocalAddress(listener, &address, &port);
    Socket_Create(&client);
    Socket_Open(client, SOCKET_KIND_TCP);
    Socket_SetTimeouts(client, 5000, 5000, 0);
    EXPECT_EQ(Socket_Connect(client, ADDRESS_LOOPBACK, port), 1);
    EXPECT_EQ(Transport_Accept(listener, &accepted), 1);
    Transport_SetBlocking(accepted, 0);
  }
  ~Incoming() {
    Socket_Destroy(&client);
    if (accepted) Transport_Destroy(&accepted);
    Transport_Destroy(&listener);
  }
  void Send(const std::string& bytes) {
    int count = 0;
    EXPECT_EQ(Socket_Write(client, bytes.data(), int(bytes.size()), &count), 1);
    EXPECT_EQ(count, int(bytes.size()));
  }
  std::string Read(size_t size) {
    std::string got;
    char block[512];
    // Stops early when a read fails or returns nothing, so the result can be shorter than size.
    while (got.size() < size) {
      int count = 0;
      int wanted = int(std::min(sizeof block, size - got.size()));
      if (!Socket_Read(client, block, wanted, &count) || count == 0) break;
      got.append(block, size_t(count));
    }
    return got;
  }
};

// result and matched are from the last Identify call; type, phase and log are read from the peer
// afterwards.
struct Identified {
  int result;
  Content* matched;
  int type;
  int phase;
  std::string log;
};

// Identifies what the client sent among the torrents, asking again while more bytes are needed.
inline Identified Identify(Incoming& link, Engine& engine, BitPeer* peer, std::vector<Content*> torrents) {
  BitPeerManager manager = engine.Manager();
  BitPeer_SetManager(peer, &manager);
  BitPeer_SetTransport(peer, link.accepted);
  BitPeer_SetPhase(peer, BITPEER_CONTACT);
  Identified outcome{1, nullptr, 0, 0, ""};
  // Starts with result 1 so the loop runs at least once; a nonzero result without a match means
  // more bytes are needed, so it retries every millisecond up to 1000 times, and 0 stops it.
  for (int tries = 0; tries < 1000 && outcome.result && !outcome.matched; tries++) {
    outcome.result = BitPeer_Identify(peer, torrents.data(), int(torrents.size()), &outcome.matched);
    Thread_Sleep(1);
  }
  outcome.type = BitPeer_GetConnectionType(peer);
  outcome.phase = BitPeer_GetPhase(peer);
  char text[BITPEER_LOG_SIZE];
  BitPeer_GetLastLog(peer, text, sizeof text);
  outcome.log = text;
  return outcome;
}

}  // namespace
