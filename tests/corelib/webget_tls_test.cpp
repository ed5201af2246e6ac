// The HTTP client over TLS against a loopback server of the test's own, with an authority and
// certificates made at run time and named to the client through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "corelib/memory.h"
#include "corelib/thread.h"
#include "corelib/webget.h"
#include "tests/loopback.h"
#include "tests/tls_peer.h"

namespace {

// Sets an environment variable while it lives.
class EnvSetting {
 public:
  EnvSetting(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvSetting() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

struct Outcome {
  int success;
  int result;
  std::string body;
  std::string described;
};

// One authority the client trusts (and only it), one it does not.
struct Authorities {
  std::unique_ptr<TestCertificate> trusted{TestCertificate::Authority("trusted test authority")};
  std::unique_ptr<TestCertificate> unknown{TestCertificate::Authority("unknown test authority")};
  TempDir dir;
  EnvSetting file{"SSL_CERT_FILE", Written(dir / "ca.pem", trusted->Pem())};
  EnvSetting folder{"SSL_CERT_DIR", dir.path.string()};

  static std::string Written(const std::string& path, const std::string& text) {
    WriteWholeFile(path, text);
    return path;
  }
};

// A loopback server that speaks TLS with the given certificate and hands each session to a handler.
class TlsServer {
 public:
  using Handler = std::function<void(TlsServerSession&)>;
  TlsServer(const TestCertificate& certificate, Handler handler)
      : context_(certificate.ServerContext()), handler_(std::move(handler)) {
    server_ = std::make_unique<LoopbackServer>([this](LoopbackConnection& c) {
      TlsServerSession session(c, context_);
      if (!session.Handshake()) return;
      names_.push_back(session.ServerName());
      handler_(session);
    });
  }
  ~TlsServer() {
    server_.reset();
    SSL_CTX_free(context_);
  }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(server_->Port()) + path;
  }
  int Connections() const { return server_->Connections(); }
  // The SNI names of the sessions made (read once the requests are done).
  const std::vector<std::string>& Names() const { return names_; }

 private:
  SSL_CTX* context_;
  Handler handler_;
  std::vector<std::string> names_;
  std::unique_ptr<LoopbackServer> server_;
};

TlsServer::Handler Answer(const std::string& response) {
  return [response](TlsServerSession& s) {
    while (!s.ReadRequest().empty())
      if (!s.Send(response)) return;
  };
}

std::string RandomText(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, 0);
  for (char& b : bytes) b = char(generator());
  return bytes;
}

struct WebGetTlsFixture : testing::Test {
  Authorities authorities;
  std::unique_ptr<TestCertificate> good{
      TestCertificate::Server(*authorities.trusted, "IP:127.0.0.1,DNS:localhost")};
  WebGet* web = nullptr;
  int64_t blocksBefore = 0;
  void SetUp() override {
    Socket_Init();
    blocksBefore = Memory_GetBlocksInUse();
    WebGet_Create(&web);
    WebGet_SetAttempts(web, 3);
    WebGet_SetRetryDelay(web, 0);
    WebGet_SetTimeout(web, 2);
  }
  void TearDown() override {
    WebGet_Destroy(&web);
    EXPECT_EQ(Memory_GetBlocksInUse(), blocksBefore);
    Socket_Term();
  }
  Outcome Fetch(const std::string& url) {
    Outcome o{};
    EXPECT_EQ(WebGet_SetUrl(web, url.c_str()), 1);
    WebGet_Process(web, &o.success);
    o.result = WebGet_GetResult(web);
    const uint8_t* bytes = nullptr;
    int64_t length = 0;
    WebGet_GetData(web, &bytes, &length);
    o.body.assign(reinterpret_cast<const char*>(bytes), size_t(length));
    char text[256];
    WebGet_DescribeResult(web, text, sizeof text);
    o.described = text;
    return o;
  }
};

TEST_F(WebGetTlsFixture, VerifiedServerIsReachedByAddressAndByNameWithSni) {
  TlsServer server(*good, Answer("HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nsecret"));
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Outcome o = Fetch(server.Url("/a", host));
    EXPECT_EQ(o.success, 1) << host << " " << o.described;
    EXPECT_EQ(o.body, "secret") << host;
  }
  ASSERT_EQ(server.Names().size(), 2u);
  EXPECT_EQ(server.Names()[0], "");  // an address is never sent as SNI
  EXPECT_EQ(server.Names()[1], "localhost");
}

// A certificate that cannot be verified ends the request at once, its reason logged and described.
TEST_F(WebGetTlsFixture, UnverifiableCertificatesFailWithTheirReason) {
  std::unique_ptr<TestCertificate> otherHost{TestCertificate::Server(*authorities.trusted, "DNS:other.example")};
  std::unique_ptr<TestCertificate> unknownCa{
      TestCertificate::Server(*authorities.unknown, "IP:127.0.0.1,DNS:localhost")};
  std::unique_ptr<TestCertificate> expired{
      TestCertificate::Server(*authorities.trusted, "IP:127.0.0.1,DNS:localhost", -86400 * 3, -86400)};
  std::unique_ptr<TestCertificate> selfSigned{TestCertificate::Authority("127.0.0.1")};
  struct Case {
    const char* name;
    const TestCertificate* certificate;
    const char* host;
    const char* reason;
  } cases[] = {
      {"wrong address", otherHost.get(), "127.0.0.1", "IP address mismatch"},
      {"wrong name", otherHost.get(), "localhost", "hostname mismatch"},
      {"unknown authority", unknownCa.get(), "127.0.0.1", "unable to get local issuer certificate"},
      {"expired", expired.get(), "localhost", "certificate has expired"},
      {"self-signed", selfSigned.get(), "127.0.0.1", "self-signed certificate"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    TlsServer server(*c.certificate, Answer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nno"));
    Outcome o = Fetch(server.Url("/", c.host));
    std::string reason = std::string("certificate verify failed: ") + c.reason;
    EXPECT_EQ(o.success, 0) << c.name;
    EXPECT_EQ(o.result, WEBGET_TLS_ERROR) << c.name;
    EXPECT_EQ(o.body, "") << c.name;
    EXPECT_EQ(o.described, "Secure connection failed - " + reason) << c.name;
    EXPECT_TRUE(log.Has("TLS handshake failed for URL 'https://" + std::string(c.host))) << c.name;
    EXPECT_TRUE(log.Has(reason)) << c.name << "\n" << log.Text();
    EXPECT_EQ(server.Connections(), 1) << c.name;  // no further attempt
  }
}

// Servers that do not complete a handshake fail each attempt with a line naming what happened.
TEST_F(WebGetTlsFixture, BrokenHandshakesFailEveryAttempt) {
  struct Case {
    const char* name;
    LoopbackServer::Handler handler;
    const char* reason;
  } cases[] = {
      {"cut after the client hello",
       [](LoopbackConnection& c) {
         std::string hello;
         c.ReadSome(&hello);
       },
       "connection closed during the TLS handshake"},
      {"plain HTTP instead of TLS",
       [](LoopbackConnection& c) {
         std::string hello;
         if (c.ReadSome(&hello)) c.Send("HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
       },
       "TLS error: "},
      {"random bytes",
       [](LoopbackConnection& c) {
         std::string hello;
         if (c.ReadSome(&hello)) c.Send(RandomText(3000, 7));
       },
       "TLS error: "},
  };
  for (const Case& c : cases) {
    LogCapture log;
    LoopbackServer server(c.handler);
    Outcome o = Fetch("https://127.0.0.1:" + std::to_string(server.Port()) + "/");
    EXPECT_EQ(o.success, 0) << c.name;
    EXPECT_EQ(o.result, WEBGET_TLS_ERROR) << c.name;
    EXPECT_NE(o.described.find(std::string("Secure connection failed - ") + c.reason), std::string::npos)
        << c.name << ": " << o.described;
    EXPECT_TRUE(log.Has(c.reason)) << c.name;
    EXPECT_EQ(server.Connections(), 3) << c.name;
  }
}

TEST_F(WebGetTlsFixture, BigChunkedBodyArrivesWhole) {
  std::string body = RandomText(3 * 1024 * 1024 + 11, 3);
  TlsServer server(*good, [&body](TlsServerSession& s) {
    if (s.ReadRequest().empty()) return;
    std::string framed = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::mt19937 generator(5);
    for (size_t at = 0; at < body.size();) {
      size_t size = std::min(body.size() - at, size_t(generator() % 70000 + 1));
      char line[32];
      std::snprintf(line, sizeof line, "%zx\r\n", size);
      framed += line + body.substr(at, size) + "\r\n";
      at += size;
    }
    framed += "0\r\n\r\n";
    s.Send(framed, 1000);  // records that split chunk lines and data
  });
  WebGet_SetMaxBody(web, 8 * 1024 * 1024);
  Outcome o = Fetch(server.Url("/big"));
  EXPECT_EQ(o.success, 1) << o.described;
  EXPECT_TRUE(o.body == body) << o.body.size();
}

// A body framed by the end of the stream is whole only when the server ends the session cleanly.
TEST_F(WebGetTlsFixture, BodyUntilCloseNeedsCloseNotify) {
  for (bool notify : {true, false}) {
    LogCapture log;
    TlsServer server(*good, [notify](TlsServerSession& s) {
      if (s.ReadRequest().empty() || !s.Send("HTTP/1.0 200 OK\r\n\r\nto the end")) return;
      if (notify) s.CloseNotify();
    });
    WebGet_SetAttempts(web, 1);
    Outcome o = Fetch(server.Url("/"));
    EXPECT_EQ(o.success, notify ? 1 : 0) << o.described;
    EXPECT_EQ(o.body, "to the end");
    EXPECT_EQ(o.described, notify ? "OK" : "Socket error - connection closed without TLS close_notify");
  }
}

TEST_F(WebGetTlsFixture, PersistentSessionIsReused) {
  TlsServer server(*good, Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  WebGet_SetPersistent(web, 1);
  for (const char* path : {"/1", "/2", "/3"}) {
    Outcome o = Fetch(server.Url(path));
    EXPECT_EQ(o.success, 1) << path;
    EXPECT_EQ(o.body, "ok") << path;
  }
  EXPECT_EQ(server.Connections(), 1);
}

// http to https and https to https are followed; https to http is a downgrade and refused.
TEST_F(WebGetTlsFixture, RedirectsNeverLeaveTls) {
  TlsServer secure(*good, [](TlsServerSession& s) {
    std::string request;
    while (!(request = s.ReadRequest()).empty()) {
      bool moved = request.find("GET /moved ") != std::string::npos;
      if (!s.Send(moved ? "HTTP/1.1 302 Found\r\nLocation: /here\r\nContent-Length: 0\r\n\r\n"
                        : "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhere"))
        return;
    }
  });
  LoopbackServer plain([&secure](LoopbackConnection& c) {
    std::string request = c.ReadRequest();
    if (request.find("GET /up ") != std::string::npos)
      c.Send("HTTP/1.0 302 Found\r\nLocation: " + secure.Url("/moved") + "\r\n\r\n");
    else if (!request.empty())
      c.Send("HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nplain");
  });
  WebGet_SetPersistent(web, 1);
  Outcome up = Fetch(plain.Url("/up"));
  EXPECT_EQ(up.success, 1) << up.described;
  EXPECT_EQ(up.body, "here");
  char final[256];
  WebGet_GetFinalUrl(web, final, sizeof final);
  EXPECT_EQ(std::string(final), secure.Url("/here"));

  LogCapture log;
  TlsServer down(*good, Answer("HTTP/1.0 302 Found\r\nLocation: " + plain.Url("/plain") + "\r\n\r\n"));
  int plainRequests = int(plain.Requests().size());
  Outcome refused = Fetch(down.Url("/down"));
  EXPECT_EQ(refused.success, 0);
  EXPECT_EQ(refused.result, 302);
  EXPECT_TRUE(log.Has("HTTP Redirect from https to another scheme refused"));
  EXPECT_EQ(int(plain.Requests().size()), plainRequests);
}

TEST_F(WebGetTlsFixture, HttpsThroughAProxyIsRefusedClearly) {
  LogCapture log;
  LoopbackServer proxy([](LoopbackConnection& c) { c.ReadRequest(); });
  WebGet_SetProxy(web, proxy.Url("/").c_str());
  Outcome o = Fetch("https://127.0.0.1:1/x");
  EXPECT_EQ(o.result, WEBGET_NO_TRANSPORT);
  EXPECT_EQ(o.described, "Unable to establish transport - https through a proxy is not supported");
  EXPECT_TRUE(log.Has("An https URL cannot go through the proxy"));
  EXPECT_EQ(proxy.Connections(), 0);
}

// Stepwise use as the manager thread drives it: every wait ends on the socket or the due time the
// request asked for, and the request advances without spinning.
TEST_F(WebGetTlsFixture, StepwiseRequestWaitsOnlyForWhatTlsNeeds) {
  std::string body = RandomText(400000, 9);
  TlsServer server(*good, [&body](TlsServerSession& s) {
    if (s.ReadRequest().empty()) return;
    Thread_Sleep(300);  // a pause the client must sleep through, not poll
    s.Send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 5000);
  });
  SocketWatch* watch = nullptr;
  SocketWatch_Create(&watch);
  WebGet_SetBlocking(web, 0);
  ASSERT_EQ(WebGet_SetUrl(web, server.Url("/step").c_str()), 1);
  int success = 0, turns = 0;
  while (WebGet_Process(web, &success)) {
    turns++;
    SocketWatch_Clear(watch);
    double now = Time_Seconds(), due = now + 10;
    WebGet_Watch(web, watch, &due);
    int ready = 0;
    SocketWatch_Wait(watch, due <= now ? 0 : int((due - now) * 1000) + 1, &ready);
  }
  SocketWatch_Destroy(&watch);
  EXPECT_EQ(success, 1);
  const uint8_t* bytes = nullptr;
  int64_t length = 0;
  WebGet_GetData(web, &bytes, &length);
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(bytes), size_t(length)) == body);
  EXPECT_LT(turns, 400);  // the 300 ms pause alone would cost thousands of turns if it spun
}

TEST_F(WebGetTlsFixture, FetchToMemoryNamesTheCertificateProblem) {
  std::unique_ptr<TestCertificate> unknownCa{TestCertificate::Server(*authorities.unknown, "IP:127.0.0.1")};
  TlsServer server(*unknownCa, Answer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nno"));
  LogCapture log;
  uint8_t* body = nullptr;
  int64_t length = 0;
  char text[192];
  int status = 0;
  EXPECT_EQ(WebGet_FetchToMemory(server.Url("/x.torrent").c_str(), nullptr, 100, &body, &length, nullptr, 0, &status,
                                 text, sizeof text),
            0);
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(status, WEBGET_TLS_ERROR);
  EXPECT_STREQ(text, "Secure connection failed - certificate verify failed: unable to get local issuer certificate");
  EXPECT_TRUE(log.Has("Unable to fetch 'https://127.0.0.1:"));
}

}  // namespace
