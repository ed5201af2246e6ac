// The HTTP client against nginx on 127.0.0.1: persistent connections, byte ranges, chunked
// bodies and redirects as a real server sends them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "corelib/webget.h"
#include "tests/process.h"
#include "tests/testutil.h"

namespace {

const char kNginx[] = "/usr/sbin/nginx";

std::string RandomBytes(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, 0);
  for (char& b : bytes) b = char(generator());
  return bytes;
}

// Text in which nginx's sub_filter replaces every "AAAA" by "BBBB" and so sends it chunked.
std::string FilteredText() {
  std::string text;
  for (int line = 0; line < 3000; line++) text += "line " + std::to_string(line) + " AAAA and more text\n";
  return text;
}

std::string Replaced(std::string text) {
  for (size_t at = 0; (at = text.find("AAAA", at)) != std::string::npos;) text.replace(at, 4, "BBBB");
  return text;
}

class NginxServer {
 public:
  NginxServer() {
    port_ = FreeLoopbackPort();
    std::filesystem::create_directories(dir_.path / "www" / "files");
    std::filesystem::create_directories(dir_.path / "www" / "chunked");
    std::filesystem::create_directories(dir_.path / "temp");
    WriteWholeFile(dir_ / "www/files/data.bin", RandomBytes(200000, 1));
    WriteWholeFile(dir_ / "www/files/large.bin", RandomBytes(4 * 1024 * 1024 + 7, 2));
    WriteWholeFile(dir_ / "www/chunked/text.txt", FilteredText());
    WriteWholeFile(dir_ / "nginx.conf", Config());
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{kNginx, "-p", dir_.path.string() + "/", "-c",
                                                                       dir_ / "nginx.conf", "-e", dir_ / "error.log"});
  }
  bool Ready() const { return process_->Running() && WaitForListener(port_); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string File(const std::string& name) const { return ReadWholeFile(dir_ / ("www/" + name)); }
  std::string AccessLog() const { return ReadWholeFile(dir_ / "access.log"); }

 private:
  std::string Config() const {
    std::string d = dir_.path.string();
    std::string temp = d + "/temp";
    std::ostringstream c;
    c << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n"
      << "  log_format plain '$request_uri $status $connection $connection_requests';\n"
      << "  access_log " << d << "/access.log plain;\n"
      << "  client_body_temp_path " << temp << "; proxy_temp_path " << temp << "; fastcgi_temp_path " << temp
      << "; uwsgi_temp_path " << temp << "; scgi_temp_path " << temp << ";\n"
      << "  default_type application/octet-stream;\n  keepalive_timeout 30;\n"
      << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << d << "/www;\n"
      << "    location /chunked/ { sub_filter 'AAAA' 'BBBB'; sub_filter_once off; sub_filter_types *; }\n"
      << "    location = /r301 { return 301 /files/data.bin; }\n"
      << "    location = /r302 { return 302 http://127.0.0.1:" << port_ << "/files/data.bin; }\n"
      << "    location = /relative { absolute_redirect off; return 302 /files/data.bin; }\n"
      << "    location = /loop1 { return 302 /loop2; }\n"
      << "    location = /loop2 { return 302 /loop1; }\n"
      << "  }\n}\n";
    return c.str();
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

struct NginxFixture : testing::Test {
  static NginxServer* server;
  WebGet* web = nullptr;

  static void SetUpTestSuite() {
    Socket_Init();
    if (Executable(kNginx)) server = new NginxServer();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
    Socket_Term();
  }
  void SetUp() override {
    if (!server) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(server->Ready());
    WebGet_Create(&web);
    WebGet_SetAttempts(web, 1);
    WebGet_SetTimeout(web, 5);
    WebGet_SetMaxBody(web, 8 * 1024 * 1024);
  }
  void TearDown() override { WebGet_Destroy(&web); }

  std::string Fetch(const std::string& path, int* success) {
    WebGet_SetUrl(web, server->Url(path).c_str());
    WebGet_Process(web, success);
    const uint8_t* bytes = nullptr;
    int64_t length = 0;
    WebGet_GetData(web, &bytes, &length);
    return std::string(reinterpret_cast<const char*>(bytes), size_t(length));
  }
};

NginxServer* NginxFixture::server = nullptr;

TEST_F(NginxFixture, PersistentConnectionCarriesSeveralRequests) {
  WebGet_SetPersistent(web, 1);
  int success = 0;
  EXPECT_EQ(Fetch("/files/data.bin", &success), server->File("files/data.bin"));
  EXPECT_EQ(success, 1);
  EXPECT_EQ(Fetch("/files/large.bin", &success), server->File("files/large.bin"));
  EXPECT_EQ(success, 1);
  Fetch("/files/data.bin?again", &success);
  EXPECT_EQ(success, 1);
  std::string log = server->AccessLog();
  std::istringstream lines(log);
  std::string uri, status, connection, requests, firstConnection;
  int count = 0;
  while (lines >> uri >> status >> connection >> requests) {
    if (uri.rfind("/files/", 0) != 0) continue;
    if (count == 0) firstConnection = connection;
    count++;
    EXPECT_EQ(connection, firstConnection) << log;
    EXPECT_EQ(requests, std::to_string(count)) << log;
  }
  EXPECT_EQ(count, 3) << log;
}

TEST_F(NginxFixture, ByteRangesGiveExactlyTheBytesAsked) {
  std::string data = server->File("files/data.bin");
  struct Case {
    int64_t first, last;
    int result;
    std::string body;
  } cases[] = {
      {1000, 1999, 206, data.substr(1000, 1000)},
      {199990, 0, 206, data.substr(199990)},
      {0, 0, 200, data},
      {500000, 0, 416, ""},
  };
  for (const Case& c : cases) {
    WebGet_SetRange(web, c.first, c.last);
    int success = 0;
    std::string body = Fetch("/files/data.bin", &success);
    EXPECT_EQ(WebGet_GetResult(web), c.result) << c.first;
    if (c.result == 416) {
      EXPECT_EQ(success, 0);
      continue;
    }
    EXPECT_EQ(success, 1) << c.first;
    EXPECT_EQ(body, c.body) << c.first;
  }
}

TEST_F(NginxFixture, ChunkedBodiesDecodeForEverySinkAndKeepTheConnectionUsable) {
  WebGet_SetPersistent(web, 1);
  int success = 0;
  std::string body = Fetch("/chunked/text.txt", &success);
  char encoding[64];
  ASSERT_EQ(WebGet_GetHeader(web, "Transfer-Encoding", encoding, sizeof encoding), 1);
  EXPECT_STREQ(encoding, "chunked");
  EXPECT_EQ(success, 1);
  EXPECT_EQ(body, Replaced(FilteredText()));
  std::string streamed;
  WebGet_SetDataCallback(web, &streamed, [](WebGet*, void* context, const uint8_t* bytes, int64_t count, int* ok) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), size_t(count));
    *ok = 1;
    return 1;
  });
  Fetch("/chunked/text.txt?second", &success);
  EXPECT_EQ(success, 1);
  EXPECT_EQ(streamed, Replaced(FilteredText()));
  EXPECT_NE(server->AccessLog().find("/chunked/text.txt?second 200 "), std::string::npos);
}

TEST_F(NginxFixture, RedirectsAreFollowedAndLoopsEnd) {
  std::string data = server->File("files/data.bin");
  for (const char* path : {"/r301", "/r302", "/relative"}) {
    int success = 0;
    EXPECT_EQ(Fetch(path, &success), data) << path;
    EXPECT_EQ(success, 1) << path;
  }
  int success = 1;
  Fetch("/loop1", &success);
  EXPECT_EQ(success, 0);
  EXPECT_EQ(WebGet_GetResult(web), 302);
}

TEST_F(NginxFixture, MissingFileIsAFailure) {
  int success = 1;
  Fetch("/files/none.bin", &success);
  EXPECT_EQ(success, 0);
  EXPECT_EQ(WebGet_GetResult(web), 404);
}

}  // namespace
