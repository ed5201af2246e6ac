// libFuzzer target: a web seed's HTTP answers. A web peer fetches a small torrent of four files
// (one piece spans all of them) from a server on a loopback connection whose side is played by
// the input: status lines, headers, Content-Range, chunked or cut bodies, redirects, several
// answers on one persistent connection. Everything runs on this thread, the web peer's state
// machine turned by hand. The first byte chooses the setting:
//   bit 0     the peer starts reading whole files (as after a server that ignores ranges)
//   bits 1-3  the first piece asked for (modulo the piece count)
//   bits 4-5  how the answer is written: at once, or in pieces of 1, 7 or 200 bytes
//   bit 6     paced: the rest is split at "~~next~~" and each part goes out after one more request
//   bit 7     a request may cover up to four pieces in a row (else one); one connection either way
// A run must end with the peer failed or closed and its requests handed back, every piece it
// delivered true to the files, and no tracked memory left. A redirect to a host name starts a name
// lookup on a worker thread (the client has no seam for it); the resolver below answers at once that
// no name exists, so no input reaches the network or waits on it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/bitfield.h"
#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/piecepicker.h"
#include "BASE/slicequ.h"
#include "BASE/storage.h"
#include "BASE/webpeer.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/socket.h"
#include "corelib/thread.h"
#include "tests/fuzz/fuzz_listener.h"
#include "tests/fuzz/fuzz_no_dns.h"
#include "tests/testutil.h"
#include "tests/torrentutil.h"

namespace {

constexpr int kPieceLength = 1024;
constexpr double kRunLimitSeconds = 2;  // a peer still busy after this with the server gone is stuck
const std::string kSeparator = "~~next~~";
constexpr int kQuietTurns = 16;

TempDir* gDir;
std::string gTorrent;
std::string gData;  // the torrent's files joined
Manager* gManager;
Socket* gListener;
std::string gBaseUrl;

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "webseed_fuzz: %s\n", what);
  std::abort();
}

// The server's side: the connections the peer opens, its requests, the input written out.
struct Server {
  Socket* connection = nullptr;
  std::string requests;
  std::vector<std::string> parts;  // one part, or one per request when paced
  size_t part = 0, at = 0;
  size_t chunk = 0;  // 0: all that is allowed at once
  bool paced = false;
  bool closed = false;
  int quiet = 0;  // turns without a request while a paced part waits

  ~Server() { Drop(); }

  void Drop() {
    if (connection) Socket_Destroy(&connection);
  }

  // A newer connection replaces the old one; what is left of the input goes to it.
  void Accept() {
    if (!AcceptReplacing(gListener, &connection)) return;
    closed = false;
  }

  size_t RequestsSeen() const {
    size_t count = 0;
    for (size_t at = requests.find("\r\n\r\n"); at != std::string::npos; at = requests.find("\r\n\r\n", at + 4))
      count++;
    return count;
  }

  void Read() {
    char buffer[4096];
    int count = 0;
    while (Socket_Read(connection, buffer, sizeof buffer, &count) && count > 0) requests.append(buffer, size_t(count));
  }

  bool AllWritten() const { return part >= parts.size(); }

  // A paced part goes out once the peer has asked again, or has gone quiet without asking.
  void Write() {
    if (AllWritten()) return;
    if (paced && RequestsSeen() <= part && ++quiet < kQuietTurns) return;
    const std::string& text = parts[part];
    size_t size = text.size() - at;
    if (chunk && size > chunk) size = chunk;
    int written = 0;
    if (size > 0 && !Socket_Write(connection, text.data() + at, int(size), &written)) {
      part = parts.size();  // the peer is gone
      return;
    }
    at += size_t(written);
    if (at == text.size()) part++, at = 0, quiet = 0;
  }

  // One exchange: take a connection, read what the peer asked, answer, and hang up once all is said.
  void Turn() {
    Accept();
    if (!connection || closed) return;
    Read();
    Write();
    if (AllWritten()) {
      Socket_Disconnect(connection);
      closed = true;
    }
  }
};

std::vector<std::string> Split(const std::string& text, bool paced) {
  if (!paced) return {text};
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = text.find(kSeparator, from)) != std::string::npos; from = at + kSeparator.size())
    parts.push_back(text.substr(from, at - from));
  parts.push_back(text.substr(from));
  return parts;
}

Base* NewBase() {
  Base* base = nullptr;
  Base_Create(&base);
  Base_SetParent(base, gManager);
  Content* content = Base_GetContent(base);
  Content_SetSource(content, SOURCE_FILE, gTorrent.c_str());
  Require(Content_Load(content) == 1, "fixture torrent does not load");
  std::string folder = *gDir / "save/";
  Storage* storage = nullptr;
  Cache* cache = nullptr;
  Storage_Create(&storage);
  Storage_SetRoot(storage, folder.c_str());
  Cache_Create(&cache);
  Cache_SetStorage(cache, storage);
  Base_AdoptIo(base, cache, storage);
  Content_SetDirectoryName(content, (folder + "t/").c_str());
  Require(Content_CheckExisting(content, 0) == 1, "fixture content not set up");
  return base;
}

// Every piece the content holds now came from this peer: they must add up to its confirmed bytes
// and read back as the files' bytes.
void CheckDelivered(Content* content, const WebPeerTotals& totals) {
  Bitfield* have = Content_GetHave(content);
  int64_t held = 0;
  std::string piece(kPieceLength, 0);
  for (int32_t i = 0; i < Content_GetPieceCount(content); i++) {
    if (!Bitfield_Test(have, i)) continue;
    int32_t size = Content_GetPieceSize(content, i);
    held += size;
    Require(Content_ReadPiece(content, piece.data(), i) == 1, "a delivered piece does not read back");
    Require(piece.compare(0, size_t(size), gData, size_t(i) * kPieceLength, size_t(size)) == 0,
            "a delivered piece differs from the file");
  }
  Require(held == totals.confirmed, "confirmed bytes differ from the pieces held");
  Require(totals.confirmed <= totals.written && totals.written <= totals.received,
          "more written or confirmed than received");
}

void Run(uint8_t control, const std::string& answer) {
  Base* base = NewBase();
  Content* content = Base_GetContent(base);
  PiecePicker* picker = Base_GetPicker(base);
  PiecePicker_SetMode(picker, PICKER_SEQUENTIAL_RANGED);
  PiecePicker_SetSequentialStart(picker, (control >> 1 & 7) % Content_GetPieceCount(content));
  WebPeer* peer = nullptr;
  WebPeer_Create(&peer);
  WebPeer_SetParent(peer, base);
  WebPeer_SetBaseUrl(peer, gBaseUrl.c_str());
  WebPeer_SetReadMode(peer, control & 1 ? PICKER_SEQUENTIAL : PICKER_SCARCITY);
  WebPeer_SetRequestShape(peer, 1, control & 0x80 ? 4 * kPieceLength : kPieceLength);
  WebPeer_SetState(peer, WEBPEER_STARTUP);
  {
    static const size_t kChunks[4] = {0, 1, 7, 200};
    Server server;
    server.paced = control & 0x40;
    server.chunk = kChunks[control >> 4 & 3];
    server.parts = Split(answer, server.paced);
    double start = Time_PreciseSeconds();
    while (WebPeer_GetState(peer) < WEBPEER_FAILURE) {
      Require(Time_PreciseSeconds() - start < kRunLimitSeconds, "web peer neither finished nor failed");
      WebPeer_Process(peer);
      server.Turn();
    }
  }
  Require(WebPeer_CountQueued(peer) == 0, "requests not handed back");
  WebPeerTotals totals{};
  WebPeer_GetTotals(peer, &totals);
  CheckDelivered(content, totals);
  WebPeer_Destroy(&peer);
  Base_Destroy(&base);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_SetTracking(1);
  Memory_Init(MEMORY_MAXIMUM);
  Debug_Configure(nullptr, 0);
  Socket_Init();
  gDir = new TempDir;
  // Piece 2 ends a.bin and starts sub/b.bin; piece 3 spans the rest of b, all of c and the start of d.
  std::vector<SourceFile> files{{"a.bin", RandomBytes(2500, 1)},
                                {"sub/b.bin", RandomBytes(700, 2)},
                                {"c.bin", RandomBytes(3, 3)},
                                {"d.bin", RandomBytes(1300, 4)}};
  for (const SourceFile& f : files) gData += f.bytes;
  gTorrent = *gDir / "t.torrent";
  WriteWholeFile(gTorrent, MakeTorrent("t", files, kPieceLength));
  Require(Manager_Create(&gManager) == 1, "no manager");
  int port = 0;
  Require(OpenLoopbackListener(&gListener, &port), "no loopback listener");
  gBaseUrl = "http://127.0.0.1:" + std::to_string(port) + "/";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int64_t bytesBefore = Memory_GetBytesInUse();
  Run(data[0], std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  Require(Memory_GetBytesInUse() == bytesBefore, "tracked memory leaked");
  return 0;
}
