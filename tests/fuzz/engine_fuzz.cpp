// libFuzzer target: a running engine manager with two torrents saved in a temporary folder (the
// first half there; the second whole, with the Fast extension) behind a shared cache, fed an
// incoming peer's bytes over a real loopback connection, so that they pass its accept step, the
// identification across its members, the hand-over to the swarm, the connection's handshake and
// message reading, and the transfer both ways.
// The first byte chooses what opens the stream: the input alone, a standard or Munge handshake for
// one of the torrents before it, or a key exchange played honestly up to the keys with the
// handshake as its initial payload; and how the peer leaves: at once, once the engine falls quiet,
// or only when the engine closes (within a bound). The second byte chooses the key exchange's
// offer (low bits: plaintext, RC4 or either) and the length of its pad. Whatever the engine sends
// back must be well framed and within what it has and was asked for; after each input it must
// have dropped the connection and hold nothing for it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "BASE/base.h"
#include "BASE/bitfield.h"
#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/storage.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "tests/engine.h"
#include "tests/fuzz/fuzz_mse.h"
#include "tests/torrentutil.h"

using namespace engine_test;

namespace {

const std::string kPeerId = "-FZ0001-fuzzfuzzfuzz";
constexpr int32_t kPieceLength = 16384;

struct Fixture {
  std::string folder;
  Manager* manager = nullptr;
  Cache* cache = nullptr;
  Storage* storage = nullptr;
  std::vector<ManagerMember*> members;
};
Fixture gFix;

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "engine_fuzz: %s\n", what);
  std::abort();
}

Content* ContentOf(size_t torrent) { return Base_GetContent(Manager_GetBase(gFix.manager, gFix.members[torrent])); }

std::string InfoHash(size_t torrent) {
  uint8_t hash[20];
  Content_GetInfoHash(ContentOf(torrent), hash, sizeof hash);
  return std::string(reinterpret_cast<char*>(hash), 20);
}

int Port() {
  IpAddress address{};
  int port = 0;
  Manager_GetBoundEndpoint(gFix.manager, &address, &port);
  return port;
}

// A torrent of pieces (the last one short) whose first `present` pieces are on disk; the rest is
// zeros there, which no hash matches. fast: the Fast extension with every peer.
void AddTorrent(const std::string& name, int pieces, int present, bool fast) {
  std::string bytes = RandomBytes(size_t(pieces) * kPieceLength - 100, unsigned(pieces));
  std::string metainfo = MakeTorrent(name, {{"data.bin", bytes}}, kPieceLength);
  std::string path = gFix.folder + "/" + name + ".torrent";
  WriteWholeFile(path, metainfo);
  std::filesystem::create_directories(gFix.folder + "/" + name);
  size_t kept = std::min(bytes.size(), size_t(present) * kPieceLength);
  bytes.replace(kept, std::string::npos, bytes.size() - kept, '\0');
  WriteWholeFile(gFix.folder + "/" + name + "/data.bin", bytes);

  ManagerMember* member = nullptr;
  Manager_AddMember(gFix.manager, nullptr, &member);
  gFix.members.push_back(member);
  Content* content = ContentOf(gFix.members.size() - 1);
  Content_SetSource(content, SOURCE_FILE, path.c_str());
  Require(Content_Load(content) == 1, "fixture torrent does not load");
  Content_SetIo(content, gFix.cache, gFix.storage);
  Content_SetDirectoryName(content, (gFix.folder + "/" + name).c_str());
  Require(Content_CheckExisting(content, 1) && Content_LayOutFiles(content), "fixture data not in place");
  Require(Bitfield_Count(Content_GetHave(content)) == present, "fixture pieces not found");
  Base_SetFastWithoutTracker(Manager_GetBase(gFix.manager, member), fast);
  Base_SetActive(Manager_GetBase(gFix.manager, member), 1);
}

void Stop() {
  Manager_SetRunning(gFix.manager, 0);
  std::filesystem::remove_all(gFix.folder);
}

bool EngineHoldsNothing() {
  if (Manager_GetPendingCount(gFix.manager) != 0 || Manager_GetHandshakes(gFix.manager) != 0) return false;
  for (ManagerMember* member : gFix.members) {
    int64_t in = 0, out = 0;
    Base_GetConnectionCounts(Manager_GetBase(gFix.manager, member), &in, &out);
    if (in != 0 || out != 0) return false;
  }
  return true;
}

uint32_t Be32At(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; i++) value = value << 8 | uint8_t(bytes[at + i]);
  return value;
}

// The whole messages of a stream that starts at a message: bodies without their length field.
std::vector<std::string> Messages(const std::string& stream) {
  std::vector<std::string> bodies;
  for (size_t at = 0; at + 4 <= stream.size();) {
    size_t length = Be32At(stream, at);
    if (length > stream.size() - at - 4) break;
    bodies.push_back(stream.substr(at + 4, length));
    at += 4 + length;
  }
  return bodies;
}

using Block = std::tuple<uint32_t, uint32_t, uint32_t>;

// What the engine sent after its handshake, against the torrent: every message well framed, only
// pieces it has, only blocks the peer asked for (as often as it asked).
void CheckReplies(const std::string& sent, const std::string& replies, Content* content) {
  std::map<Block, int> asked;
  for (const std::string& body : Messages(sent))
    if (body.size() == 13 && body[0] == 6) asked[{Be32At(body, 1), Be32At(body, 5), Be32At(body, 9)}]++;
  uint32_t pieces = uint32_t(Content_GetPieceCount(content));
  Bitfield* have = Content_GetHave(content);
  auto has = [&](uint32_t index) { return index < pieces && Bitfield_Test(have, int32_t(index)); };
  for (const std::string& body : Messages(replies)) {
    if (body.empty()) continue;
    size_t size = body.size();
    uint32_t index = size >= 5 ? Be32At(body, 1) : 0;
    switch (body[0]) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 0x0e:
      case 0x0f:
        Require(size == 1, "flow or have-all/none message of another length");
        if (body[0] == 0x0e) Require(Bitfield_Count(have) == int32_t(pieces), "HaveAll without every piece");
        break;
      case 4:
        Require(size == 5 && has(index), "Have of a piece the engine lacks");
        break;
      case 5:
        Require(size == 1 + (pieces + 7) / 8, "BitField of another length");
        for (uint32_t i = 0; i < (pieces + 7) / 8 * 8; i++)
          if (uint8_t(body[1 + i / 8]) >> (7 - i % 8) & 1) Require(has(i), "BitField claims a piece the engine lacks");
        break;
      case 6:
      case 8:
      case 0x10:
        Require(size == 13 && index < pieces, "request, cancel or reject malformed");
        break;
      case 7: {
        Require(size > 9 && has(index), "block of a piece the engine lacks");
        Block block{index, Be32At(body, 5), uint32_t(size - 9)};
        Require(asked[block]-- > 0, "block the peer did not ask for");
        break;
      }
      case 0x0d:
      case 0x11:
        Require(size == 5 && index < pieces, "suggest or allowed-fast outside the torrent");
        break;
      default:
        Require(false, "message of an unknown kind");
    }
  }
}

// How the peer leaves once its bytes are sent.
constexpr int kLeaveAtOnce = 0;
constexpr int kLeaveWhenQuiet = 1;
constexpr int kLeaveWhenClosed = 2;

// Everything the engine sent until the peer leaves: once no byte came for 50 ms, or once the
// engine closed (or sent nothing for half a second).
std::string Listen(PeerClient& peer, int leave) {
  if (leave == kLeaveAtOnce) return "";
  size_t held = peer.Read(0).size();
  double quietFor = leave == kLeaveWhenClosed ? 0.5 : 0.05;
  for (;;) {
    std::string got = peer.Read(held + 1, quietFor);
    if (got.size() == held) return got;
    held = got.size();
  }
}

// The plain or Munge opening, the peer's messages, and the checks of the engine's replies.
void RunPlain(const uint8_t* data, size_t size, size_t torrent, int leave) {
  bool munge = (data[0] & 3) == 2;
  bool fast = data[0] & 0x40;
  std::string opening = munge ? Munge(InfoHash(torrent), kPeerId, fast) : Standard(InfoHash(torrent), kPeerId, fast);
  std::string messages(reinterpret_cast<const char*>(data + 2), size - 2);
  PeerClient peer("127.0.0.1", Port());
  Require(peer.Connected(), "engine refused a connection");
  peer.Send(opening + messages);
  std::string replies = Listen(peer, leave);
  size_t handshake = opening.size();
  if (replies.size() < handshake) return;
  if (!munge) Require(replies.compare(28, 20, InfoHash(torrent)) == 0, "handshake for another torrent");
  CheckReplies(messages, replies.substr(handshake), ContentOf(torrent));
}

// The raw input after nothing: the engine decides what it is.
void RunRaw(const uint8_t* data, size_t size, int leave) {
  PeerClient peer("127.0.0.1", Port());
  Require(peer.Connected(), "engine refused a connection");
  peer.Send(std::string(reinterpret_cast<const char*>(data + 2), size - 2));
  Listen(peer, leave);
}

// The engine's reply to the key exchange after its public value, deciphered: crypto_select, the
// pad and what follows; false until they are all in.
bool ReadSelect(FuzzMse& mse, const std::string& stream, uint32_t* select, std::string* payload) {
  std::string plain;
  if (!mse.ReadReply(stream, &plain) || plain.size() < 6) return false;
  *select = Be32At(plain, 0);
  size_t pad = size_t(uint8_t(plain[4])) << 8 | uint8_t(plain[5]);
  Require(pad <= FUZZ_MSE_PAD_LIMIT, "padD longer than the limit");
  if (plain.size() < 6 + pad) return false;
  *payload = *select == FUZZ_MSE_RC4 ? plain.substr(6 + pad) : stream.substr(stream.size() - (plain.size() - 6 - pad));
  return true;
}

// An honest initiator of the key exchange: the handshake rides as the initial payload; once the
// engine has chosen, the messages follow enciphered or in the clear, and the engine's replies are
// deciphered and checked like plain ones.
void RunExchange(const uint8_t* data, size_t size, size_t torrent, int leave) {
  uint32_t provide = (data[1] & 3) ? data[1] & 3 : FUZZ_MSE_PLAIN | FUZZ_MSE_RC4;
  std::string messages(reinterpret_cast<const char*>(data + 2), size - 2);
  PeerClient peer("127.0.0.1", Port());
  Require(peer.Connected(), "engine refused a connection");
  FuzzMse mse;
  peer.Send(mse.PublicValue() + std::string(data[1] >> 2, 'p'));
  std::string theirs = peer.Read(FUZZ_MSE_KEY);
  if (theirs.size() < FUZZ_MSE_KEY) return;
  mse.Agree(theirs.substr(0, FUZZ_MSE_KEY), InfoHash(torrent));
  std::string handshake = Standard(InfoHash(torrent), kPeerId, data[0] & 0x40);
  std::string offer = Be32(provide) + std::string(2, '\0') + char(handshake.size() >> 8) + char(handshake.size());
  peer.Send(mse.Req1() + mse.Req2Req3() + mse.Send(std::string(8, '\0') + offer + handshake));
  uint32_t select = 0;
  std::string payload;
  for (size_t held = theirs.size();;) {
    std::string got = peer.Read(held + 1, 3);
    if (ReadSelect(mse, got.substr(FUZZ_MSE_KEY), &select, &payload)) break;
    if (got.size() == held) return;
    held = got.size();
  }
  Require(select == FUZZ_MSE_PLAIN || select == FUZZ_MSE_RC4, "crypto_select of another value");
  Require((select & provide) != 0, "crypto_select of a method not offered");
  peer.Send(select == FUZZ_MSE_RC4 ? mse.Send(messages) : messages);
  std::string replies = Listen(peer, leave == kLeaveAtOnce ? kLeaveWhenQuiet : leave);
  ReadSelect(mse, replies.substr(FUZZ_MSE_KEY), &select, &payload);
  if (payload.size() < 68) return;
  Require(payload.compare(28, 20, InfoHash(torrent)) == 0, "handshake for another torrent");
  CheckReplies(messages, payload.substr(68), ContentOf(torrent));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_Init(MEMORY_MAXIMUM);
  Debug_Configure(nullptr, 0);
  char folder[] = "/tmp/plaveth-engine-fuzz-XXXXXX";
  Require(mkdtemp(folder) != nullptr, "no temporary folder");
  gFix.folder = folder;
  Transport_Init();
  Manager_Create(&gFix.manager);
  Manager_SetPortMapping(gFix.manager, 0);
  Manager_SetListenAddress(gFix.manager, ADDRESS_LOOPBACK);
  Manager_SetListenPort(gFix.manager, 0);
  Manager_SetIdentifyTimeout(gFix.manager, 2);
  Storage_Create(&gFix.storage);
  Storage_SetRoot(gFix.storage, gFix.folder.c_str());
  Cache_Create(&gFix.cache);
  Cache_SetStorage(gFix.cache, gFix.storage);
  Manager_SetFastExtension(gFix.manager, 1);
  AddTorrent("first", 20, 10, false);
  AddTorrent("second", 3, 3, true);
  std::atexit(Stop);
  Manager_SetRunning(gFix.manager, 1);
  Require(WaitFor([] { return Port() != 0; }), "engine not listening");
  return 0;
}

// Polls every millisecond: the engine turns at least that often.
template <class Condition>
bool Soon(Condition condition) {
  for (int i = 0; i < 10000; i++, Thread_Sleep(1))
    if (condition()) return true;
  return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t torrent = data[0] >> 2 & 1;
  int leave = (data[0] >> 3 & 3) % 3;
  int64_t accepted = Manager_GetAcceptedCount(gFix.manager);
  switch (data[0] & 3) {
    case 0:
      RunRaw(data, size, leave);
      break;
    case 3:
      RunExchange(data, size, torrent, leave);
      break;
    default:
      RunPlain(data, size, torrent, leave);
      break;
  }
  Require(Soon([&] { return Manager_GetAcceptedCount(gFix.manager) > accepted; }), "connection not accepted");
  Require(Soon(EngineHoldsNothing), "connection still held after the peer left");
  return 0;
}
