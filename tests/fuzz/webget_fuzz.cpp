// libFuzzer target: the whole HTTP client, stepwise as its users poll it, fetching a real URL
// (host, path, query) from a server on a loopback connection whose answers the input plays: status
// lines, headers and cookies, redirects (relative or to the server again), ranges, chunked and cut
// bodies. The server answers each request with the next part of the input (parts are split at
// "~~next~~"), then hangs up when the part gives no length, or takes the next request on the same
// connection; it hangs up after the last part, and when no request follows an answer at once.
// The first byte chooses the setting:
//   bit 0     HTTP/1.1 with persistent connections (else HTTP/1.0)
//   bit 1     a byte range is asked for (bytes 100-1123)
//   bit 2     cookies are kept
//   bit 3     the body goes to a callback that refuses it after 2 KiB (else to memory)
//   bits 4-5  how answers are written: at once, or in pieces of 1, 7 or 200 bytes
// Every request the client sends must be one well-formed request line with the server's Host,
// the range when one was asked for, and a cookie only when an answer set one; the fetch must end
// within the time bound, the file name it reports must hold no separator, and no tracked memory is
// left. A redirect to a host name starts a name lookup; the resolver below answers at once that no
// name exists, so no input reaches the network.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/socket.h"
#include "corelib/thread.h"
#include "corelib/webget.h"
#include "tests/fuzz/fuzz_listener.h"
#include "tests/fuzz/fuzz_no_dns.h"

namespace {

constexpr double kRunLimitSeconds = 3;  // a fetch still running after this with the server gone is stuck
const std::string kSeparator = "~~next~~";
constexpr int64_t kRangeFirst = 100, kRangeLast = 1123;
constexpr int64_t kRefuseAfter = 2048;
// A client that asks nothing more this long after an answer waits for the answer's end.
constexpr double kIdleSeconds = 0.02;

Socket* gListener;
std::string gHost;  // 127.0.0.1:port

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "webget_fuzz: %s\n", what);
  std::abort();
}

bool HasNoCase(const std::string& text, const std::string& word) {
  auto lower = [](std::string s) {
    for (char& c : s) c = char(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
    return s;
  };
  return lower(text).find(lower(word)) != std::string::npos;
}

// The server's side: the connection it serves (a newer one replaces the older), the requests on
// it, and the parts of the input it answers them with.
struct Server {
  Socket* connection = nullptr;
  std::vector<std::string> parts;
  std::vector<std::string> requests;  // whole requests, in order
  std::string pending;                // a request still arriving
  size_t part = 0, at = 0;
  size_t chunk = 0;  // 0: all that is allowed at once
  double answeredAt = 0;

  ~Server() { Drop(); }
  void Drop() {
    if (connection) Socket_Destroy(&connection);
  }
  void Accept() {
    if (!AcceptReplacing(gListener, &connection)) return;
    pending.clear();
    at = 0;
  }
  bool Owing() const { return requests.size() > part; }

  void Turn() {
    Accept();
    if (!connection) return;
    char buffer[4096];
    int count = 0;
    while (Socket_Read(connection, buffer, sizeof buffer, &count) && count > 0) pending.append(buffer, size_t(count));
    for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos; pending.erase(0, end + 4))
      requests.push_back(pending.substr(0, end + 4));
    if (!Owing()) {
      if (part > 0 && Time_PreciseSeconds() - answeredAt > kIdleSeconds) Hangup();
      return;
    }
    if (part >= parts.size()) return Hangup();
    const std::string& text = parts[part];
    size_t size = text.size() - at;
    if (chunk && size > chunk) size = chunk;
    int written = 0;
    if (size > 0 && !Socket_Write(connection, text.data() + at, int(size), &written)) return Hangup();
    at += size_t(written);
    if (at < text.size()) return;
    part++, at = 0;
    answeredAt = Time_PreciseSeconds();
    // An answer that does not say how long it is ends where the connection does, as does the last.
    if (part == parts.size() || (!HasNoCase(text, "content-length") && !HasNoCase(text, "chunked"))) Hangup();
  }
  void Hangup() {
    Drop();
    part = std::max(part, requests.size());
  }
};

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = text.find(kSeparator, from)) != std::string::npos; from = at + kSeparator.size())
    parts.push_back(text.substr(from, at - from));
  parts.push_back(text.substr(from));
  return parts;
}

int RefuseLate(WebGet*, void* context, const uint8_t*, int64_t count, int* success) {
  auto* taken = static_cast<int64_t*>(context);
  *taken += count;
  *success = 1;
  return *taken <= kRefuseAfter;
}

// Each request line and header block as the client must send them.
void CheckRequests(const Server& server, const std::vector<std::string>& answers, bool range, bool cookies) {
  bool cookieSet = false;
  for (size_t i = 0; i < server.requests.size(); i++) {
    const std::string& request = server.requests[i];
    std::string line = request.substr(0, request.find("\r\n"));
    Require(line.rfind("GET /", 0) == 0, "request line of another shape");
    size_t space = line.find(' ', 4);
    Require(space != std::string::npos && line.compare(space, 8, " HTTP/1.") == 0 && space + 9 == line.size(),
            "request line of another shape");
    for (char c : line.substr(4, space - 4)) Require(c > ' ' && c < 127, "unescaped byte in the request line");
    Require(request.find("\r\nHost: " + gHost + "\r\n") != std::string::npos, "Host header missing or wrong");
    if (range)
      Require(request.find("\r\nRange: bytes=" + std::to_string(kRangeFirst) + "-" + std::to_string(kRangeLast) +
                           "\r\n") != std::string::npos,
              "range asked for but not sent");
    Require(cookieSet || !HasNoCase(request, "\r\nCookie:"), "cookie sent that no answer set");
    if (cookies && i < answers.size() && HasNoCase(answers[i], "\nSet-Cookie:")) cookieSet = true;
  }
}

void Run(uint8_t control, const std::string& input) {
  static const size_t kChunks[4] = {0, 1, 7, 200};
  bool range = control & 2, cookies = control & 4, refuse = control & 8;
  Server server;
  server.parts = Split(input);
  server.chunk = kChunks[control >> 4 & 3];
  WebGet* web = nullptr;
  WebGet_Create(&web);
  WebGet_SetBlocking(web, 0);
  WebGet_SetAttempts(web, 1);
  WebGet_SetMaxBody(web, 64 * 1024);
  WebGet_SetTimeLimit(web, int(kRunLimitSeconds * 1000 / 2));
  WebGet_SetPersistent(web, control & 1);
  WebGet_SetCookies(web, cookies);
  if (range) WebGet_SetRange(web, kRangeFirst, kRangeLast);
  int64_t taken = 0;
  if (refuse) WebGet_SetDataCallback(web, &taken, RefuseLate);
  Require(WebGet_SetUrl(web, ("http://" + gHost + "/dir/file.bin?x=1&y=%41").c_str()) == 1, "URL refused");
  int success = 0;
  double start = Time_PreciseSeconds();
  while (WebGet_Process(web, &success)) {
    Require(Time_PreciseSeconds() - start < kRunLimitSeconds, "fetch neither finished nor failed");
    server.Turn();
  }
  CheckRequests(server, server.parts, range, cookies);
  char name[WEBGET_TEXT_SIZE];
  if (WebGet_GetFileName(web, name, sizeof name))
    for (const char* c = name; *c; c++) Require(*c != '/' && *c != '\\', "file name with a separator");
  const uint8_t* bytes = nullptr;
  int64_t length = 0;
  WebGet_GetData(web, &bytes, &length);
  Require(length <= 64 * 1024, "body longer than the bound");
  WebGet_Destroy(&web);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_SetTracking(1);
  Memory_Init(MEMORY_MAXIMUM);
  Debug_Configure(nullptr, 0);
  Socket_Init();
  int port = 0;
  Require(OpenLoopbackListener(&gListener, &port), "no loopback listener");
  gHost = "127.0.0.1:" + std::to_string(port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int64_t bytesBefore = Memory_GetBytesInUse();
  Run(data[0], std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  Require(Memory_GetBytesInUse() == bytesBefore, "tracked memory leaked");
  return 0;
}
