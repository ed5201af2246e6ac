// plaveth-meta --announce against a tracker on loopback: what it announces about itself.
#include "tools/announce_command.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "BASE/content.h"
#include "corelib/random.h"
#include "tests/loopback.h"

namespace {

std::string Str(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

std::string Parameter(const std::string& requestLine, const std::string& name) {
  size_t at = requestLine.find("&" + name + "=");
  if (at == std::string::npos) return "";
  size_t start = at + name.size() + 2;
  return requestLine.substr(start, requestLine.find_first_of("& ", start) - start);
}

// Every peer id tail the R250 generator gives from one of its seeds, as a clock-seeded id would be.
std::set<std::string> SeededPeerIdTails() {
  static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::set<std::string> tails;
  Random* random = nullptr;
  Random_Create(&random);
  for (uint32_t seed = 0; seed < 65071; seed++) {
    Random_Seed(random, seed);
    std::string tail;
    for (int i = 0; i < 12; i++) tail += alphabet[Random_Next(random) % 62];
    tails.insert(tail);
  }
  Random_Destroy(&random);
  return tails;
}

struct SocketsOn {
  SocketsOn() { Socket_Init(); }
  ~SocketsOn() { Socket_Term(); }
};

struct AnnounceFixture : testing::Test {
  SocketsOn sockets;
  LoopbackServer tracker{[](LoopbackConnection& c) {
    std::string request = c.ReadRequest();
    std::string body = request.find("&event=stopped") != std::string::npos
                           ? "d8:intervali60ee"
                           : "d8:intervali60e5:peers" + Str(std::string("\x0a\x01\x02\x03\x1a\xe1", 6)) + "e";
    c.Send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }};
  TempDir dir;
  Content* content = nullptr;

  void SetUp() override {
    std::string info = "d6:lengthi5e4:name1:x12:piece lengthi16384e6:pieces" + Str(std::string(20, 'h')) + "e";
    std::string path = dir / "a.torrent";
    WriteWholeFile(path, "d8:announce" + Str(tracker.Url("/announce")) + "4:info" + info + "e");
    Content_Create(&content);
    Content_SetSource(content, SOURCE_FILE, path.c_str());
    ASSERT_EQ(Content_Load(content), 1);
  }
  void TearDown() override { Content_Destroy(&content); }

  std::vector<std::string> RequestLines() {
    std::vector<std::string> lines;
    for (const std::string& request : tracker.Requests()) lines.push_back(request.substr(0, request.find("\r\n")));
    return lines;
  }
};

TEST_F(AnnounceFixture, StartedThenStoppedWithPeerIdAndKeyFromTheSecureGenerator) {
  for (int run = 0; run < 2; run++) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(AnnounceCommand_Run(content), 0) << run;
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("peer: 10.1.2.3:6881\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("interval: 60\n"), std::string::npos) << printed;
  }
  std::vector<std::string> lines = RequestLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Parameter(lines[0], "event"), "started");
  EXPECT_EQ(Parameter(lines[1], "event"), "stopped");
  std::set<std::string> seeded = SeededPeerIdTails();
  for (size_t run = 0; run < 2; run++) {
    std::string peerId = Parameter(lines[2 * run], "peer_id"), key = Parameter(lines[2 * run], "key");
    ASSERT_EQ(peerId.size(), 20u) << peerId;
    EXPECT_EQ(peerId.substr(0, 8), "-VC0081-");
    for (char c : peerId.substr(8)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << peerId;
    EXPECT_EQ(seeded.count(peerId.substr(8)), 0u) << peerId;
    EXPECT_EQ(key.size(), 8u) << key;
    EXPECT_EQ(Parameter(lines[2 * run + 1], "peer_id"), peerId);
    EXPECT_EQ(Parameter(lines[2 * run + 1], "key"), key);
  }
  EXPECT_NE(Parameter(lines[0], "peer_id"), Parameter(lines[2], "peer_id"));
  EXPECT_NE(Parameter(lines[0], "key"), Parameter(lines[2], "key"));
}

// plaveth-meta -debug URL --announce: the metainfo's source, trackers and web seeds reach the log
// (listing, URL lists, HTTP client, tracker client) with their passwords and passkeys masked.
TEST(AnnounceSecrets, NoUrlSecretReachesTheLogOrTheOutput) {
  SocketsOn sockets;
  std::string torrent;
  LoopbackServer server([&torrent](LoopbackConnection& c) {
    std::string request = c.ReadRequest();
    std::string body = request.rfind("GET /meta.torrent ", 0) == 0 ? torrent : "d8:intervali60ee";
    c.Send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  std::string authority = "127.0.0.1:" + std::to_string(server.Port());
  std::string announce = "http://bob:s3cret@" + authority + "/announce?passkey=0f1e2d3c4b5a69788796a5b4";
  std::string seed = "http://ws:wspass@" + authority + "/f.txt";
  torrent = "d8:announce" + Str(announce) + "8:url-listl" + Str(seed) + "e4:infod6:lengthi5e4:name1:x" +
            "12:piece lengthi16384e6:pieces" + Str(std::string(20, 'h')) + "ee";
  LogCapture log;
  Content* content = nullptr;
  Content_Create(&content);
  Content_SetSource(content, SOURCE_URL, ("http://meta:metapass@" + authority + "/meta.torrent").c_str());
  ASSERT_EQ(Content_Load(content), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(AnnounceCommand_Run(content), 0);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Content_SetSource(content, SOURCE_URL, ("http://u:longpass@h/" + std::string(400, 'a')).c_str()), 0);
  Content_Destroy(&content);
  std::string text = log.Text();
  EXPECT_NE(text.find("bob:***@"), std::string::npos) << text;
  EXPECT_NE(text.find("Listing of"), std::string::npos);
  for (const char* secret : {"s3cret", "0f1e2d3c4b5a69788796a5b4", "wspass", "metapass", "longpass"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
