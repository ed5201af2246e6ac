#include "corelib/webget.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "corelib/memory.h"
#include "corelib/thread.h"
#include "corelib/url.h"
#include "tests/clock.h"
#include "tests/loopback.h"

namespace {

struct Outcome {
  int success;
  int result;
  std::string body;
};

// Replies with the same canned bytes to every request, then closes.
LoopbackServer::Handler Canned(const std::string& response) {
  return [response](LoopbackConnection& c) {
    if (!c.ReadRequest().empty()) c.Send(response);
  };
}

struct WebGetFixture : testing::Test {
  WebGet* web = nullptr;
  int64_t blocksBefore = 0;
  void SetUp() override {
    Socket_Init();
    blocksBefore = Memory_GetBlocksInUse();
    WebGet_Create(&web);
    WebGet_SetAttempts(web, 1);
    WebGet_SetRetryDelay(web, 0);
    WebGet_SetTimeout(web, 2);
  }
  void TearDown() override {
    WebGet_Destroy(&web);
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
    return o;
  }
};

// ------------------------------------------------------------------------------------------------
// Bodies: lengths, chunks, caps

TEST_F(WebGetFixture, BodiesAreDeliveredExactlyOrTheRequestFails) {
  struct Case {
    const char* name;
    std::string response;
    int success;
    int result;
    std::string body;
  } cases[] = {
      {"length", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 1, 200, "hello"},
      {"bare line ends", "HTTP/1.0 200 OK\nContent-Length: 2\n\nhi", 1, 200, "hi"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nto the end", 1, 200, "to the end"},
      {"bytes past the length are ignored", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 1, 200, "abc"},
      {"cut short", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nonly this", 0, WEBGET_SOCKET_ERROR, "only this"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", 1, 200,
       "Wikipedia"},
      {"chunked ignores Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 1, 200,
       "abc"},
      {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n", 0, WEBGET_SOCKET_ERROR,
       "Wiki"},
      {"bad size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nWiki\r\n0\r\n\r\n", 0,
       WEBGET_CHUNKED_ERROR, ""},
      {"length over the cap", "HTTP/1.0 200 OK\r\nContent-Length: 2000000\r\n\r\nx", 0, WEBGET_TOO_LARGE, ""},
      {"bad length", "HTTP/1.0 200 OK\r\nContent-Length: 12abc\r\n\r\nx", 0, WEBGET_BAD_RESPONSE, ""},
      {"no status line", "SPAM 200\r\n\r\nx", 0, WEBGET_BAD_RESPONSE, ""},
      {"not found", "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 0, 404, "nope"},
      {"empty body", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 0, 200, ""},
  };
  WebGet_SetMaxBody(web, 1024 * 1024);
  for (const Case& c : cases) {
    LoopbackServer server(Canned(c.response));
    Outcome o = Fetch(server.Url("/file"));
    EXPECT_EQ(o.success, c.success) << c.name;
    EXPECT_EQ(o.result, c.result) << c.name;
    EXPECT_EQ(o.body, c.body) << c.name;
  }
}

TEST_F(WebGetFixture, EndlessBodyStopsAtTheCap) {
  LogCapture log;
  LoopbackServer server([](LoopbackConnection& c) {
    if (c.ReadRequest().empty()) return;
    c.Send("HTTP/1.0 200 OK\r\n\r\n");
    std::string block(65536, 'x');
    while (c.Send(block)) {
    }
  });
  WebGet_SetMaxBody(web, 300000);
  Outcome o = Fetch(server.Url("/endless"));
  EXPECT_EQ(o.success, 0);
  EXPECT_EQ(o.result, WEBGET_TOO_LARGE);
  EXPECT_LE(o.body.size(), 300000u);
  EXPECT_TRUE(log.Has("Response body larger than 300000 bytes"));
}

TEST_F(WebGetFixture, EndlessHeaderStopsAtTheCap) {
  LogCapture log;
  LoopbackServer server([](LoopbackConnection& c) {
    if (c.ReadRequest().empty()) return;
    c.Send("HTTP/1.0 200 OK\r\n");
    while (c.Send("X-Filler: " + std::string(1000, 'y') + "\r\n")) {
    }
  });
  Outcome o = Fetch(server.Url("/"));
  EXPECT_EQ(o.success, 0);
  EXPECT_EQ(o.result, WEBGET_TOO_LARGE);
  EXPECT_TRUE(log.Has("Response header larger than 65536 bytes"));
}

TEST_F(WebGetFixture, ConnectionClosedInsideTheHeaderIsAFailure) {
  LogCapture log;
  LoopbackServer server(Canned("HTTP/1.0 200 OK\r\nContent-"));
  Outcome o = Fetch(server.Url("/"));
  EXPECT_EQ(o.success, 0);
  EXPECT_EQ(o.result, WEBGET_SOCKET_ERROR);
  EXPECT_TRUE(log.Has("Connection closed inside the response header"));
}

TEST_F(WebGetFixture, SilentServerTimesOut) {
  LogCapture log;
  LoopbackServer server([](LoopbackConnection& c) {
    c.ReadRequest();
    while (!c.Stopping()) Thread_Sleep(10);
  });
  WebGet_SetTimeout(web, 1);
  Outcome o = Fetch(server.Url("/slow"));
  EXPECT_EQ(o.success, 0);
  EXPECT_EQ(o.result, WEBGET_RESET);
  EXPECT_TRUE(log.Has("WebGet timeout on socket IO for request"));
}

// Servers that keep a request alive without finishing it: each is ended by the request's bounds.
TEST_F(WebGetFixture, TricklingOrEndlessServersEndAsTimedOut) {
  struct Case {
    const char* name;
    std::string header;
    std::string piece;  // sent every 50 ms; empty: nothing at all
    const char* line;
  } cases[] = {
      {"trickling body", "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n", "x", "under 1024 bytes/s"},
      {"trickling header", "HTTP/1.0 200 OK\r\n", "X", "under 1024 bytes/s"},
      {"silent", "", "", "under 1024 bytes/s"},
      {"fast but endless", "HTTP/1.0 200 OK\r\n\r\n", std::string(2000, 'y'), "over the limit of 1.0 s"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    LoopbackServer server([&c](LoopbackConnection& connection) {
      if (connection.ReadRequest().empty() || !connection.Send(c.header)) return;
      while (!connection.Stopping() && (c.piece.empty() || connection.Send(c.piece))) Thread_Sleep(50);
    });
    WebGet_SetLowSpeed(web, 1024, 300);
    WebGet_SetTimeLimit(web, 1000);
    WebGet_SetAttempts(web, 3);
    Outcome o = Fetch(server.Url("/slow"));
    EXPECT_EQ(o.success, 0) << c.name;
    EXPECT_EQ(o.result, WEBGET_TIMED_OUT) << c.name;
    EXPECT_TRUE(log.Has(std::string("Request timed out - ") + c.line)) << c.name;
  }
  char text[64];
  WebGet_ResultText(WEBGET_TIMED_OUT, text, sizeof text);
  EXPECT_STREQ(text, "Request timed out");
}

TEST_F(WebGetFixture, SteadyTransferOutlastsTheLowSpeedWindow) {
  LoopbackServer server([](LoopbackConnection& c) {
    if (c.ReadRequest().empty() || !c.Send("HTTP/1.0 200 OK\r\nContent-Length: 20000\r\n\r\n")) return;
    for (int i = 0; i < 20 && c.Send(std::string(1000, 'z')); i++) Thread_Sleep(50);
  });
  WebGet_SetLowSpeed(web, 1024, 300);
  Outcome o = Fetch(server.Url("/steady"));
  EXPECT_EQ(o.success, 1);
  EXPECT_EQ(o.body, std::string(20000, 'z'));
}

TEST_F(WebGetFixture, InterimAnswersBeforeTheFinalOneAreSkipped) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int result;
    std::string body;
  } cases[] = {
      {"100 Continue", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, 200, "ok"},
      {"several, in pieces",
       {"HTTP/1.1 100 Continue\r\n\r", "\nHTTP/1.1 102 Processing\r\n\r\n",
        "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n", "\r\nabc"},
       200,
       "abc"},
      {"final answer not found", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Nope\r\nContent-Length: 1\r\n\r\nn"}, 404,
       "n"},
      {"only interim", {"HTTP/1.1 100 Continue\r\n\r\n"}, WEBGET_SOCKET_ERROR, ""},
      {"endless interim", {std::string(), "HTTP/1.1 100 Continue\r\n\r\n"}, WEBGET_TOO_LARGE, ""},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&c](LoopbackConnection& connection) {
      if (connection.ReadRequest().empty()) return;
      if (c.pieces[0].empty()) {
        while (connection.Send(c.pieces[1])) {
        }
        return;
      }
      for (const std::string& piece : c.pieces) {
        if (!connection.Send(piece)) return;
        Thread_Sleep(20);
      }
    });
    Outcome o = Fetch(server.Url("/"));
    EXPECT_EQ(o.success, c.result == 200 ? 1 : 0) << c.name;
    EXPECT_EQ(o.result, c.result) << c.name;
    EXPECT_EQ(o.body, c.body) << c.name;
  }
}

TEST_F(WebGetFixture, RefusedConnectionUsesEveryAttempt) {
  LogCapture log;
  int port = 0;
  {
    LoopbackServer closed(Canned(""));
    port = closed.Port();
  }
  WebGet_SetAttempts(web, 3);
  Outcome o = Fetch("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(o.success, 0);
  EXPECT_EQ(o.result, WEBGET_RESET);
  std::string text = log.Text();
  int failures = 0;
  for (size_t at = 0; (at = text.find("Unable to connect [", at)) != std::string::npos; at++) failures++;
  EXPECT_EQ(failures, 3);
}

TEST_F(WebGetFixture, DataCallbackNeverSeesChunkFraming) {
  LoopbackServer server(
      Canned("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  std::string received;
  WebGet_SetDataCallback(web, &received, [](WebGet*, void* context, const uint8_t* bytes, int64_t count, int* success) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), size_t(count));
    *success = 1;
    return 1;
  });
  Outcome o = Fetch(server.Url("/"));
  EXPECT_EQ(o.success, 1);
  EXPECT_EQ(received, "abcde");
  EXPECT_EQ(o.body, "");
}

TEST_F(WebGetFixture, RefusingCallbacksEndTheRequestAtOnce) {
  LoopbackServer server(Canned("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc"));
  WebGet_SetContentCallback(web, nullptr, [](WebGet*, void*) { return 0; });
  WebGet_SetAttempts(web, 3);
  EXPECT_EQ(Fetch(server.Url("/")).result, WEBGET_USER_ABORT);
  WebGet_SetContentCallback(web, nullptr, nullptr);
  WebGet_SetDataCallback(web, nullptr, [](WebGet*, void*, const uint8_t*, int64_t, int*) { return 0; });
  EXPECT_EQ(Fetch(server.Url("/")).result, WEBGET_USER_ABORT);
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(WebGetFixture, StepwiseUseGivesTheSameResult) {
  LoopbackServer server(Canned("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nsteps"));
  WebGet_SetBlocking(web, 0);
  ASSERT_EQ(WebGet_SetUrl(web, server.Url("/").c_str()), 1);
  int success = 0, steps = 0;
  while (WebGet_Process(web, &success)) {
    steps++;
    Thread_Sleep(1);
  }
  EXPECT_GT(steps, 3);
  EXPECT_EQ(success, 1);
  EXPECT_EQ(WebGet_GetPhase(web), WEBGET_PHASE_DONE);
  EXPECT_EQ(WebGet_Process(web, &success), 0);
  EXPECT_EQ(success, 0);
}

// ------------------------------------------------------------------------------------------------
// Requests as composed

TEST_F(WebGetFixture, FirstRequestCarriesTheStandardLinesInOrder) {
  LoopbackServer server(Canned("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"));
  Fetch(server.Url("/a/b.txt"));
  Fetch(server.Url("/x/./y/../c"));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string host = "127.0.0.1:" + std::to_string(server.Port());
  EXPECT_EQ(requests[0],
            "GET /a/b.txt HTTP/1.0\r\nAccept: */*\r\nAccept-Language: en-us\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\nHost: " +
                host + "\r\nConnection: close\r\nPragma: no-cache\r\n\r\n");
  EXPECT_EQ(requests[1].substr(0, 20), "GET /x/c HTTP/1.0\r\nA");
  EXPECT_NE(requests[1].find("\r\nReferer: " + server.Url("/a/b.txt") + "\r\n"), std::string::npos);
}

TEST_F(WebGetFixture, CustomHeadersReplaceRemoveOrFollowTheStandardOnes) {
  LoopbackServer server(Canned("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"));
  EXPECT_EQ(WebGet_AddHeader(web, "User-Agent", ""), 1);
  EXPECT_EQ(WebGet_AddHeader(web, "Accept", "text/plain"), 1);
  EXPECT_EQ(WebGet_AddHeader(web, "X-Mine", "1"), 1);
  EXPECT_EQ(WebGet_AddHeader(web, "X-Evil", "1\r\nInjected: yes"), 0);
  EXPECT_EQ(WebGet_AddHeader(web, "Bad Name", "1"), 0);
  EXPECT_EQ(WebGet_AddHeader(web, "X:y", "1"), 0);
  Fetch(server.Url("/"));
  std::string request = server.Requests().at(0);
  EXPECT_EQ(request.find("User-Agent"), std::string::npos);
  EXPECT_EQ(request.find("Injected"), std::string::npos);
  EXPECT_EQ(request.find("\r\nAccept: text/plain\r\nAccept-Language"), request.find("\r\n"));
  EXPECT_NE(request.find("Pragma: no-cache\r\nX-Mine: 1\r\n\r\n"), std::string::npos);
}

TEST_F(WebGetFixture, PostSendsTheQueryAsItsBody) {
  LoopbackServer server(Canned("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"));
  WebGet_SetMethod(web, WEBGET_METHOD_POST);
  Fetch(server.Url("/p?x=1"));
  std::string data = "a=b&c=d";
  WebGet_SetPostData(web, data.data(), int64_t(data.size()));
  Fetch(server.Url("/q"));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].substr(0, 21), "POST /p HTTP/1.0\r\nAcc");
  EXPECT_NE(requests[0].find("Content-Length: 3\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].substr(requests[0].size() - 7), "\r\n\r\nx=1");
  EXPECT_EQ(requests[1].substr(requests[1].size() - 11), "\r\n\r\na=b&c=d");
}

TEST_F(WebGetFixture, RangeIsAskedAndDroppedWhenTheServerIgnoresIt) {
  LoopbackServer server(Canned("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc"));
  WebGet_SetRange(web, 10, 19);
  Fetch(server.Url("/"));
  WebGet_SetRange(web, 7, 0);
  Fetch(server.Url("/"));
  Fetch(server.Url("/"));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].find("\r\nRange: bytes=10-19\r\n"), std::string::npos);
  EXPECT_NE(requests[1].find("\r\nRange: bytes=7-\r\n"), std::string::npos);
  EXPECT_EQ(requests[2].find("Range"), std::string::npos);
}

// ------------------------------------------------------------------------------------------------
// Secrets

TEST_F(WebGetFixture, UserInformationGoesOnlyIntoAuthorizationForItsOwnHost) {
  LogCapture log;
  LoopbackServer other(Canned("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"), "127.0.0.2");
  LoopbackServer first(Canned("HTTP/1.0 302 Found\r\nLocation: " + other.Url("/landed") + "\r\n\r\n"));
  std::string url = "http://joe:hunter2@127.0.0.1:" + std::to_string(first.Port()) + "/start";
  WebGet_SetDebug(web, 1);
  Outcome o = Fetch(url);
  EXPECT_EQ(o.success, 1);
  std::string toFirst = first.Requests().at(0), toOther = other.Requests().at(0);
  EXPECT_NE(toFirst.find("\r\nHost: 127.0.0.1:" + std::to_string(first.Port()) + "\r\n"), std::string::npos);
  EXPECT_NE(toFirst.find("\r\nAuthorization: Basic am9lOmh1bnRlcjI=\r\n"), std::string::npos);
  EXPECT_EQ(toFirst.find("joe"), std::string::npos);
  EXPECT_EQ(toOther.find("Authorization"), std::string::npos);
  EXPECT_EQ(log.Text().find("hunter2"), std::string::npos);
}

TEST_F(WebGetFixture, ExplicitCredentialsStayWithTheirHost) {
  LoopbackServer other(Canned("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"), "127.0.0.2");
  LoopbackServer first(Canned("HTTP/1.0 301 Moved\r\nLocation: " + other.Url("/") + "\r\n\r\n"));
  WebGet_SetCredentials(web, "ann", "pw");
  EXPECT_EQ(Fetch(first.Url("/")).success, 1);
  EXPECT_NE(first.Requests().at(0).find("\r\nAuthorization: Basic YW5uOnB3\r\n"), std::string::npos);
  EXPECT_EQ(other.Requests().at(0).find("Authorization"), std::string::npos);
}

// The proxy sees whole URLs, so host names other than loopback ones can be used safely.
struct ProxyFixture : WebGetFixture {
  LoopbackServer proxy{[](LoopbackConnection& c) {
    std::string request = c.ReadRequest();
    if (request.rfind("GET http://www.a.com/", 0) == 0)
      c.Send(
          "HTTP/1.0 200 OK\r\nSet-Cookie: good=1; domain=.a.com; path=/\r\nSet-Cookie: evil=1; domain=evila.com\r\n"
          "Set-Cookie: hostonly=1\r\nSet-Cookie: sec=1; Secure\r\nSet-Cookie: broad=1; domain=com\r\n"
          "Content-Length: 1\r\n\r\nx");
    else
      c.Send("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx");
  }};
  std::string ProxyUrl(const char* credentials) {
    return std::string("http://") + credentials + "127.0.0.1:" + std::to_string(proxy.Port()) + "/";
  }
  std::string CookiesOf(size_t index) {
    std::string request = proxy.Requests().at(index);
    size_t at = request.find("\r\nCookie: ");
    if (at == std::string::npos) return "";
    return request.substr(at + 10, request.find("\r\n", at + 2) - at - 10);
  }
};

TEST_F(ProxyFixture, CookiesGoOnlyToDomainsThatMatch) {
  WebGet_SetProxy(web, ProxyUrl("").c_str());
  const char* urls[] = {"http://www.a.com/set", "http://a.com/x", "http://evila.com/x", "http://sub.www.a.com/x",
                        "http://b.com/x"};
  for (const char* url : urls) EXPECT_EQ(Fetch(url).success, 1) << url;
  EXPECT_EQ(CookiesOf(0), "");
  EXPECT_EQ(CookiesOf(1), "good=1");
  EXPECT_EQ(CookiesOf(2), "");
  EXPECT_EQ(CookiesOf(3), "good=1; hostonly=1");
  EXPECT_EQ(CookiesOf(4), "");
}

TEST_F(ProxyFixture, ProxyGetsTheWholeUrlAndItsCredentialsNeverReachTheLog) {
  LogCapture log;
  WebGet_SetDebug(web, 1);
  WebGet_SetProxy(web, ProxyUrl("pu:s3cret@").c_str());
  EXPECT_EQ(Fetch("http://user:pw@www.b.com:8080/path?q=1#f").success, 1);
  std::string request = proxy.Requests().at(0);
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET http://www.b.com:8080/path?q=1 HTTP/1.0");
  EXPECT_NE(request.find("\r\nProxy-Authorization: Basic cHU6czNjcmV0\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nHost: www.b.com:8080\r\n"), std::string::npos);
  std::string text = log.Text();
  EXPECT_NE(text.find("Proxy is currently -> Enabled"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find(":pw@"), std::string::npos);
}

// ------------------------------------------------------------------------------------------------
// Redirects

TEST_F(WebGetFixture, RedirectsAreFollowedAndLoopsEnd) {
  LogCapture log;
  LoopbackServer server([](LoopbackConnection& c) {
    std::string request = c.ReadRequest();
    std::string target = request.substr(4, request.find(' ', 4) - 4);
    if (target == "/a")
      c.Send("HTTP/1.0 302 Found\r\nLocation: /b\r\n\r\n");
    else if (target == "/b")
      c.Send("HTTP/1.0 301 Moved\r\nLocation: a\r\n\r\n");
    else if (target == "/self")
      c.Send("HTTP/1.0 302 Found\r\nLocation: /self\r\n\r\n");
    else if (target == "/go")
      c.Send("HTTP/1.0 302 Found\r\nLocation: /dir/../done\r\n\r\n");
    else
      c.Send("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ndone");
  });
  Outcome loop = Fetch(server.Url("/a"));
  EXPECT_EQ(loop.success, 0);
  EXPECT_TRUE(loop.result == 301 || loop.result == 302);
  EXPECT_TRUE(log.Has("HTTP Redirect limit reached (10)"));
  EXPECT_EQ(server.Connections(), WEBGET_MAX_REDIRECTS + 1);
  Outcome self = Fetch(server.Url("/self"));
  EXPECT_EQ(self.result, 302);
  EXPECT_TRUE(log.Has("HTTP Redirect loop detected"));
  Outcome followed = Fetch(server.Url("/go"));
  EXPECT_EQ(followed.success, 1);
  EXPECT_EQ(followed.body, "done");
}

// ------------------------------------------------------------------------------------------------
// Persistent connections

TEST_F(WebGetFixture, PersistentConnectionIsReused) {
  LoopbackServer server([](LoopbackConnection& c) {
    while (!c.ReadRequest().empty())
      if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
  });
  WebGet_SetPersistent(web, 1);
  EXPECT_EQ(Fetch(server.Url("/1")).success, 1);
  EXPECT_EQ(Fetch(server.Url("/2")).success, 1);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_NE(server.Requests().at(0).find("GET /1 HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(server.Requests().at(0).find("\r\nConnection: Keep-Alive\r\n"), std::string::npos);
}

TEST_F(WebGetFixture, APersistentConnectionServesOnlyItsOwnHostAfterARedirect) {
  auto keepAlive = [](LoopbackConnection& c) {
    while (!c.ReadRequest().empty())
      if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
  };
  LoopbackServer target(keepAlive);
  LoopbackServer origin([&](LoopbackConnection& c) {
    for (std::string request; !(request = c.ReadRequest()).empty();) {
      std::string answer = request.find("GET /moved ") == 0
                               ? "HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: " + target.Url("/there") + "\r\n\r\n"
                               : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      if (!c.Send(answer)) return;
    }
  });
  WebGet_SetPersistent(web, 1);
  EXPECT_EQ(Fetch(origin.Url("/moved")).success, 1);
  // The open connection reaches the target: a request to the origin needs its own.
  EXPECT_EQ(Fetch(origin.Url("/next")).success, 1);
  std::vector<std::string> atOrigin = origin.Requests(), atTarget = target.Requests();
  ASSERT_EQ(atOrigin.size(), 2u);
  EXPECT_EQ(atOrigin[1].find("GET /next HTTP/1.1\r\n"), 0u);
  ASSERT_EQ(atTarget.size(), 1u);
  EXPECT_EQ(atTarget[0].find("GET /there HTTP/1.1\r\n"), 0u);
}

TEST_F(WebGetFixture, ClosedPersistentConnectionIsMadeAgainAtOnce) {
  LoopbackServer server(Canned("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  WebGet_SetPersistent(web, 1);
  EXPECT_EQ(Fetch(server.Url("/1")).success, 1);
  Thread_Sleep(50);
  Outcome second = Fetch(server.Url("/2"));
  EXPECT_EQ(second.success, 1);
  EXPECT_EQ(second.body, "ok");
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(WebGetFixture, ResponsesThatCannotBeFramedCloseThePersistentConnection) {
  LoopbackServer server(Canned("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA"));
  WebGet_SetPersistent(web, 1);
  Outcome first = Fetch(server.Url("/1"));
  EXPECT_EQ(first.body, "ok");
  EXPECT_FALSE(Socket_IsOpen(WebGet_GetSocket(web)));
}

// ------------------------------------------------------------------------------------------------
// Header access

TEST_F(WebGetFixture, HeaderLinesParametersAndFileNames) {
  ASSERT_EQ(WebGet_SetUrl(web, "http://h/dir/my%20file.torrent?x=1"), 1);
  char name[WEBGET_TEXT_SIZE];
  WebGet_GetFileName(web, name, sizeof name);
  EXPECT_STREQ(name, "my file.torrent");
  std::string header =
      "HTTP/1.1 206 Partial\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nX-Empty:\r\n"
      "Content-Disposition: attachment; filename=\"../../etc/pass wd\"\r\n\r\nbody";
  ASSERT_EQ(WebGet_ParseHeader(web, header.data(), int64_t(header.size())), 1);
  EXPECT_EQ(WebGet_GetResult(web), 206);
  char value[WEBGET_TEXT_SIZE];
  ASSERT_EQ(WebGet_GetHeader(web, "content-type", value, sizeof value), 1);
  EXPECT_STREQ(value, "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(WebGet_GetHeader(web, "X-Empty", value, sizeof value), 0);
  EXPECT_EQ(WebGet_GetHeader(web, "Type", value, sizeof value), 0);
  char parameter[64];
  ASSERT_EQ(WebGet_GetHeaderParameter(web, "text/xml; Charset=utf-8; q=1", "charset", parameter, sizeof parameter), 1);
  EXPECT_STREQ(parameter, "utf-8");
  WebGet_GetFileName(web, name, sizeof name);
  EXPECT_STREQ(name, "pass wd");
  EXPECT_EQ(WebGet_ParseHeader(web, "HTTP/1.1 200 OK\r\nX: 1\r\n", 22), 0);
}

TEST_F(WebGetFixture, ResultTexts) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{200, "OK"},
               {404, "Object not found"},
               {955, "Chunked error"},
               {958, "Reset"},
               {418, "Internal server error 418"}};
  for (const Case& c : cases) {
    char text[64];
    WebGet_ResultText(c.code, text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
}

// ------------------------------------------------------------------------------------------------
// The one-call fetch

TEST_F(WebGetFixture, FetchToMemoryHandsOverTheBodyOrAClearFailure) {
  std::mutex lock;
  std::vector<std::string> requests;
  LoopbackServer server([&](LoopbackConnection& c) {
    std::string request = c.ReadRequest();
    {
      std::lock_guard<std::mutex> hold(lock);
      requests.push_back(request);
    }
    if (request.rfind("GET /x.torrent ", 0) == 0)
      c.Send("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nd1:e");
    else
      c.Send("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  uint8_t* body = nullptr;
  int64_t length = 0;
  char name[320], text[80];
  int status = 0;
  ASSERT_EQ(WebGet_FetchToMemory(server.Url("/x.torrent").c_str(), "Agent/1.0", 100, &body, &length, name, sizeof name,
                                 &status, text, sizeof text),
            1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(body), size_t(length)), "d1:e");
  EXPECT_STREQ(name, "x.torrent");
  EXPECT_EQ(status, 200);
  WebGet_FreeBody(&body, length);
  EXPECT_EQ(body, nullptr);
  Debug_ClearLastError();
  EXPECT_EQ(WebGet_FetchToMemory(server.Url("/missing").c_str(), nullptr, 100, &body, &length, name, sizeof name,
                                 &status, text, sizeof text),
            0);
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(status, 404);
  EXPECT_STREQ(text, "Object not found");
  char last[320];
  Debug_GetLastError(last, sizeof last);
  EXPECT_NE(std::string(last).find("Unable to fetch"), std::string::npos);
  EXPECT_EQ(WebGet_FetchToMemory(server.Url("/x.torrent").c_str(), nullptr, 3, &body, &length, name, sizeof name,
                                 &status, text, sizeof text),
            0);
  EXPECT_EQ(status, WEBGET_TOO_LARGE);
  // The agent given, else the client's own.
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[0].find("\r\nUser-Agent: Agent/1.0\r\n"), std::string::npos) << requests[0];
  EXPECT_EQ(requests[0].find("MSIE"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("\r\nUser-Agent: Mozilla/"), std::string::npos) << requests[1];
}

TEST_F(WebGetFixture, FetchToMemoryNamesTheSocketErrorOfAFailedConnection) {
  int port = 0;
  {
    LoopbackServer closed(Canned(""));
    port = closed.Port();
  }
  uint8_t* body = nullptr;
  int64_t length = 0;
  char text[80];
  int status = 0;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x.torrent";
  EXPECT_EQ(WebGet_FetchToMemory(url.c_str(), nullptr, 100, &body, &length, nullptr, 0, &status, text, sizeof text), 0);
  EXPECT_EQ(status, WEBGET_RESET);
  EXPECT_STREQ(text, "Reset - Connection refused");
}

TEST_F(WebGetFixture, FetchToMemoryNamesASchemeItCannotFetch) {
  uint8_t* body = nullptr;
  int64_t length = 0;
  char text[80];
  int status = 0;
  EXPECT_EQ(WebGet_FetchToMemory("ftp://127.0.0.1/x.torrent", nullptr, 100, &body, &length, nullptr, 0, &status, text,
                                 sizeof text),
            0);
  EXPECT_EQ(status, WEBGET_NO_TRANSPORT);
  EXPECT_STREQ(text, "Unable to establish transport - ftp is not supported");
}

// A failed connect is retried after the retry delay whatever the clock reads, zero included.
TEST_F(WebGetFixture, RetryDelayHoldsWithTheClockNearZero) {
  int port = 0;
  {
    LoopbackServer closed(Canned(""));
    port = closed.Port();
  }
  for (double reading : {-0.3, 0.0}) {
    ClockReading clock(reading);
    WebGet_SetAttempts(web, 2);
    WebGet_SetRetryDelay(web, 1);
    double start = Time_PreciseSeconds();
    Outcome o = Fetch("http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(o.result, WEBGET_RESET);
    EXPECT_GE(Time_PreciseSeconds() - start, 0.9) << reading;
  }
}

TEST_F(WebGetFixture, NothingIsLeftAllocated) {
  {
    LoopbackServer server(Canned("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Length: 2\r\n\r\nok"));
    WebGet_AddHeader(web, "X-A", "1");
    Fetch(server.Url("/"));
  }
  WebGet_Destroy(&web);
  EXPECT_EQ(Memory_GetBlocksInUse(), blocksBefore);
}

}  // namespace
