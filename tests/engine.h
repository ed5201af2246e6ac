// A running engine manager listening on 127.0.0.1 with torrents of its own, and raw peers that
// connect to it from chosen loopback addresses, for tests and benchmarks of the engine.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/trnsport.h"
#include "corelib/sha1.h"
#include "corelib/socket.h"
#include "corelib/thread.h"
#include "tests/testutil.h"

namespace engine_test {

inline std::string Be32(uint32_t value) {
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(char(value >> shift));
  return bytes;
}

// A peer wire message: length field, id, 32-bit fields and a tail.
inline std::string Msg(int id, std::vector<uint32_t> fields = {}, const std::string& tail = "") {
  std::string body(1, char(id));
  for (uint32_t field : fields) body += Be32(field);
  return Be32(uint32_t(body.size() + tail.size())) + body + tail;
}

// The lengths of the peer wire messages in a stream that starts at a message (0: a keep-alive).
inline std::vector<uint32_t> MessageLengths(const std::string& stream) {
  std::vector<uint32_t> lengths;
  for (size_t at = 0; at + 4 <= stream.size();) {
    uint32_t length = 0;
    for (int i = 0; i < 4; i++) length = length << 8 | uint8_t(stream[at + size_t(i)]);
    lengths.push_back(length);
    at += 4 + size_t(length);
  }
  return lengths;
}

inline std::string Sha1Of(const std::string& bytes) {
  uint8_t digest[20];
  Sha1_Compute(bytes.data(), int64_t(bytes.size()), digest);
  return std::string(reinterpret_cast<char*>(digest), 20);
}

inline std::string Xor(const std::string& a, const std::string& b) {
  std::string out = a;
  for (size_t i = 0; i < out.size(); i++) out[i] = char(out[i] ^ b[i]);
  return out;
}

// The handshake's reserved bytes, with the Fast extension's bit when asked.
inline std::string Reserved(bool fast) { return std::string(7, '\0') + char(fast ? 0x04 : 0); }

inline std::string Standard(const std::string& infoHash, const std::string& peerId, bool fast = false) {
  return std::string(1, char(19)) + "BitTorrent protocol" + Reserved(fast) + infoHash + peerId;
}

inline std::string Munge(const std::string& infoHash, const std::string& peerId, bool fast = false) {
  std::string key = Sha1Of(infoHash);
  return Xor(infoHash, key) + Xor(Reserved(fast), key.substr(0, 8)) + Xor(peerId, key);
}

template <class Condition>
bool WaitFor(Condition condition, double seconds = 10) {
  for (double end = Time_Seconds() + seconds; Time_Seconds() < end; Thread_Sleep(5))
    if (condition()) return true;
  return condition();
}

// A single-file torrent of 16 KiB pieces (hashes that no data matches), written to a file.
struct TorrentFile {
  std::string path;
  int pieces;
  TorrentFile(const TempDir& dir, const std::string& name, int pieceCount, const std::string& announce = "")
      : path(dir / (name + ".torrent")), pieces(pieceCount) {
    auto str = [](const std::string& text) { return std::to_string(text.size()) + ":" + text; };
    std::string info = "d6:lengthi" + std::to_string(int64_t(pieces) * 16384 - 100) + "e4:name" + str(name) +
                       "12:piece lengthi16384e6:pieces" + str(std::string(size_t(pieces) * 20, 'h')) + "e";
    std::string top = announce.empty() ? "" : "8:announce" + str(announce);
    WriteWholeFile(path, "d" + top + "4:info" + info + "e");
  }
};

// A manager listening on 127.0.0.1 (port 0 unless given) with one active member per torrent.
class RunningEngine {
 public:
  explicit RunningEngine(const std::vector<TorrentFile>& torrents, int port = 0, double identifyTimeout = 0) {
    Transport_Init();
    Manager_Create(&manager);
    Manager_SetPortMapping(manager, 0);  // tests reach no gateway
    Manager_SetListenAddress(manager, ADDRESS_LOOPBACK);
    Manager_SetListenPort(manager, port);
    if (identifyTimeout > 0) Manager_SetIdentifyTimeout(manager, identifyTimeout);
    for (const TorrentFile& torrent : torrents) {
      ManagerMember* member = nullptr;
      Manager_AddMember(manager, nullptr, &member);
      Content* content = Base_GetContent(Manager_GetBase(manager, member));
      Content_SetSource(content, SOURCE_FILE, torrent.path.c_str());
      loaded &= Content_Load(content) == 1;
      Base_SetActive(Manager_GetBase(manager, member), 1);
      members.push_back(member);
    }
    Manager_SetRunning(manager, 1);
    WaitFor([this] { return Port() != 0; });
  }
  ~RunningEngine() {
    for (ManagerMember*& member : members) Manager_ReleaseMember(manager, &member);
    Manager_Destroy(&manager);
    Transport_Term();
  }
  RunningEngine(const RunningEngine&) = delete;
  RunningEngine& operator=(const RunningEngine&) = delete;

  int Port() {
    IpAddress address{};
    int port = 0;
    Manager_GetBoundEndpoint(manager, &address, &port);
    return port;
  }
  Base* BaseOf(size_t index) { return Manager_GetBase(manager, members[index]); }
  std::string InfoHash(size_t index) {
    uint8_t hash[20];
    Content_GetInfoHash(Base_GetContent(BaseOf(index)), hash, sizeof hash);
    return std::string(reinterpret_cast<char*>(hash), 20);
  }
  std::string PeerId() {
    uint8_t id[20];
    Manager_GetPeerId(manager, id, sizeof id);
    return std::string(reinterpret_cast<char*>(id), 20);
  }

  Manager* manager = nullptr;
  std::vector<ManagerMember*> members;
  bool loaded = true;
};

// A raw peer connected from a loopback address of its choice to 127.0.0.1:port.
class PeerClient {
 public:
  PeerClient(const char* from, int port) {
    IpAddress local{};
    Address_Parse(from, &local);
    Socket_Create(&socket_);
    Socket_Open(socket_, SOCKET_KIND_TCP);
    Socket_Bind(socket_, local, 0);
    Socket_SetTimeouts(socket_, 2000, 2000, 0);
    connected_ = Socket_Connect(socket_, ADDRESS_LOOPBACK, port) == 1;
    Socket_SetBlocking(socket_, 0);
    SocketSet_Create(&set_);
  }
  ~PeerClient() {
    SocketSet_Destroy(&set_);
    Socket_Destroy(&socket_);
  }
  PeerClient(const PeerClient&) = delete;
  PeerClient& operator=(const PeerClient&) = delete;

  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      int count = 0;
      if (!Socket_Write(socket_, bytes.data() + sent, int(bytes.size() - sent), &count)) return false;
      if (count == 0) Thread_Sleep(1);
      sent += size_t(count);
    }
    return true;
  }
  // What arrives until `size` bytes are held in all, the engine closes, or the time is up.
  std::string Read(size_t size, double seconds = 10) {
    for (double end = Time_Seconds() + seconds; held_.size() < size && !closed_ && Time_Seconds() < end;) ReadSome();
    return held_;
  }
  // Takes `size` bytes from the front of what arrived; empty when they did not arrive in time.
  std::string Take(size_t size, double seconds = 10) {
    if (Read(size, seconds).size() < size) return "";
    std::string front = held_.substr(0, size);
    held_.erase(0, size);
    return front;
  }
  // True once the engine has closed the connection; waits up to the time given.
  bool ClosedWithin(double seconds) {
    for (double end = Time_Seconds() + seconds; !closed_ && Time_Seconds() < end;) ReadSome();
    return closed_;
  }

 private:
  void ReadSome() {
    SocketSet_Clear(set_);
    SocketSet_Add(set_, socket_);
    int ready = 0;
    Socket_Wait(set_, nullptr, nullptr, nullptr, 20, &ready);
    char block[4096];
    int count = 0;
    if (Socket_Read(socket_, block, sizeof block, &count))
      held_.append(block, size_t(count));
    else
      closed_ = true;
  }

  Socket* socket_ = nullptr;
  SocketSet* set_ = nullptr;
  bool connected_ = false;
  bool closed_ = false;
  std::string held_;
};

// A raw peer that reads an engine's messages as they come and keeps what they told it.
class WirePeer {
 public:
  WirePeer(const char* from, int port) : client(from, port) {}

  // A standard handshake for the torrent; true once the engine's came back.
  bool Handshake(const std::string& infoHash, const std::string& peerId = "-WP0001-wirepeer0001") {
    return client.Send(Standard(infoHash, peerId)) && client.Take(68).size() == 68;
  }
  // Takes every whole message that arrives within the time given.
  void Drain(double seconds = 0.05) {
    for (double end = Time_Seconds() + seconds;;) {
      std::string held = client.Read(4, end - Time_Seconds());
      if (held.size() < 4) return;
      uint32_t length = 0;
      for (int i = 0; i < 4; i++) length = length << 8 | uint8_t(held[size_t(i)]);
      if (client.Read(4 + size_t(length), end - Time_Seconds()).size() < 4 + size_t(length)) return;
      Handle(client.Take(4 + size_t(length)).substr(4));
    }
  }
  // Drains until the condition holds; false when it did not within the time given.
  template <class Condition>
  bool DrainUntil(Condition condition, double seconds = 10) {
    for (double end = Time_Seconds() + seconds; !condition();) {
      if (Time_Seconds() >= end || client.ClosedWithin(0)) return condition();
      Drain(0.05);
    }
    return true;
  }
  bool Closed() { return client.ClosedWithin(0); }

  PeerClient client;
  bool unchoked = false;  // the engine unchokes us
  bool interested = false;  // the engine is interested in us
  int requests = 0;
  int messages = 0;  // all but keep-alives
  std::vector<uint32_t> haves;

 private:
  void Handle(const std::string& body) {
    if (body.empty()) return;
    messages++;
    uint32_t field = 0;
    for (size_t i = 1; i < 5 && i < body.size(); i++) field = field << 8 | uint8_t(body[i]);
    switch (body[0]) {
      case 0: unchoked = false; break;
      case 1: unchoked = true; break;
      case 2: interested = true; break;
      case 3: interested = false; break;
      case 4: haves.push_back(field); break;
      case 6: requests++; break;
      default: break;
    }
  }
};

}  // namespace engine_test
