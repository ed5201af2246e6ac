// The engine manager against python3-libtorrent on 127.0.0.1: libtorrent contacts our listening
// engine, and our engine contacts libtorrent from its address list; libtorrent's peer list must
// show us with our peer id, the handshake done and our (empty) bitfield received.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "BASE/bitbase.h"
#include "BASE/iplist.h"
#include "tests/engine.h"

using namespace engine_test;

namespace {

// libtorrent's view of our engine, one JSON line from tests/interop/engine_peer.py.
class LibtorrentPeer {
 public:
  LibtorrentPeer(const TorrentFile& torrent, const std::string& folder, const std::string& mode) {
    std::string command = std::string("/usr/bin/python3 ") + PLAVETH_SOURCE_DIR + "/tests/interop/engine_peer.py " +
                          torrent.path + " " + folder + " " + mode;
    pipe_ = popen(command.c_str(), "r");
    port_ = std::atoi(Line().c_str());
  }
  ~LibtorrentPeer() {
    if (pipe_) pclose(pipe_);
  }
  int Port() const { return port_; }
  std::string Line() {
    char line[1024] = "";
    if (!pipe_ || !fgets(line, sizeof line, pipe_)) return "";
    return line;
  }

 private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
};

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// What libtorrent saw of us: our peer id, the handshake done, our bitfield of 20 pieces, none held.
void ExpectHandshakeSeen(const std::string& view, const std::string& peerId, bool libtorrentContacted) {
  EXPECT_NE(view.find("\"pid\": \"" + Hex(peerId) + "\""), std::string::npos) << view;
  EXPECT_EQ(Hex(peerId).substr(0, 18), Hex(std::string("-VC0081-") + '\0'));
  EXPECT_NE(view.find(std::string("\"outgoing\": ") + (libtorrentContacted ? "true" : "false")), std::string::npos)
      << view;
  EXPECT_NE(view.find("\"pieces_known\": 20, \"pieces_held\": 0"), std::string::npos) << view;
  EXPECT_NE(view.find("\"still_connected\": true"), std::string::npos) << view;
}

}  // namespace

TEST(ManagerLibtorrent, LibtorrentContactsOurListeningEngineAndCompletesTheHandshake) {
  TempDir dir;
  std::vector<TorrentFile> torrents{TorrentFile(dir, "shared", 20)};
  RunningEngine engine(torrents);
  ASSERT_NE(engine.Port(), 0);
  LibtorrentPeer libtorrent(torrents[0], dir.path.string(), "connect " + std::to_string(engine.Port()));
  ASSERT_NE(libtorrent.Port(), 0);
  ExpectHandshakeSeen(libtorrent.Line(), engine.PeerId(), true);
  int64_t in = 0, out = 0;
  BitBase_GetSessionConnections(Base_GetBitBase(engine.BaseOf(0)), &in, &out);
  EXPECT_EQ(in, 1);
  EXPECT_EQ(out, 0);
}

TEST(ManagerLibtorrent, OurEngineContactsLibtorrentFromItsAddressList) {
  TempDir dir;
  std::vector<TorrentFile> torrents{TorrentFile(dir, "shared", 20)};
  RunningEngine engine(torrents);
  LibtorrentPeer libtorrent(torrents[0], dir.path.string(), "listen");
  ASSERT_NE(libtorrent.Port(), 0);
  IPList* addresses = Base_GetIPList(engine.BaseOf(0));
  IPEntry* entry = nullptr;
  ASSERT_EQ(IPList_Add(addresses, ADDRESS_LOOPBACK, libtorrent.Port(), IPLIST_KIND_PEER, &entry), 1);
  ExpectHandshakeSeen(libtorrent.Line(), engine.PeerId(), false);
  EXPECT_EQ(IPList_GetState(addresses, entry), IPLIST_GOOD);
}
