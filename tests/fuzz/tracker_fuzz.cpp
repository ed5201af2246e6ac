// libFuzzer target: tracker announce answers (bencoded peer lists, intervals, failure reasons).
// An input that starts with "HTTP/" is the whole answer of an HTTP tracker on a loopback
// connection instead: the tracker announces to it, reads the answer with its headers
// ("X-TrackerParam") and, once the announce succeeded, announces again at once. That second
// request must be a well-formed request line whose tracker id came from the answer and whose
// counters are the ones the answer asked for, with our values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BASE/tracker.h"
#include "BASE/urllist.h"
#include "corelib/memory.h"
#include "corelib/socket.h"
#include "corelib/thread.h"
#include "tests/fuzz/fuzz_listener.h"
#include "tests/fuzz/fuzz_no_dns.h"

namespace {

constexpr double kRunLimitSeconds = 2;  // a loopback exchange takes milliseconds
constexpr int64_t kCounterBase = 1000;  // counter i is reported as 1000 + i
// The query parameters of the counters, in the order of TrackerCounter.
const char* const kCounterParameters[TRACKER_COUNTER_COUNT] = {"InConn",          "OutConn",         "bitconfirm",
                                                               "bitcorrupt",      "bitdiscard",      "reliableread",
                                                               "reliableconfirm", "reliablecorrupt", "reliablediscard"};

Socket* gListener;
std::string gAnnounceUrl;

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "tracker_fuzz: %s\n", what);
  std::abort();
}

int Describe(void*, TrackerAnnounce* announce) {
  *announce = TrackerAnnounce{};
  announce->port = 6881;
  for (int i = 0; i < TRACKER_COUNTER_COUNT; i++) announce->counters[i] = kCounterBase + i;
  return 1;
}

int AddPeer(void*, IpAddress address, int port) {
  Require(port >= 1 && port <= 65535, "peer with an unusable port");
  Require(Address_IsUsablePeer(address) == 1, "peer with an unusable address");
  return 1;
}

// The tracker's side: every connection it takes (a newer one replaces the older, which drops
// connections left over from an earlier input) gets the answer once its request is whole; the
// server hangs up after it.
struct Server {
  Socket* connection = nullptr;
  std::string request;  // on the current connection
  std::string answer;
  size_t at = 0;
  int answered = 0;

  explicit Server(std::string text) : answer(std::move(text)) {}
  ~Server() { Drop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Drop() {
    if (connection) Socket_Destroy(&connection);
  }
  void Accept() {
    if (!AcceptReplacing(gListener, &connection)) return;
    request.clear();
    at = 0;
  }
  bool RequestWhole() const { return request.find("\r\n\r\n") != std::string::npos; }

  void Turn() {
    Accept();
    if (!connection || at > answer.size()) return;
    char buffer[4096];
    int count = 0;
    while (Socket_Read(connection, buffer, sizeof buffer, &count) && count > 0) request.append(buffer, size_t(count));
    if (!RequestWhole()) return;
    if (at < answer.size()) {
      int written = 0;
      if (Socket_Write(connection, answer.data() + at, int(answer.size() - at), &written))
        at += size_t(written);
      else
        at = answer.size();  // the tracker client hung up
      if (at < answer.size()) return;
    }
    Socket_Disconnect(connection);
    at = answer.size() + 1;  // said
    answered++;
  }
};

// Turns the tracker and the server until the condition holds or the time is up.
template <class Condition>
bool Exchange(Tracker* tracker, Server& server, Condition condition) {
  for (double start = Time_PreciseSeconds(); Time_PreciseSeconds() - start < kRunLimitSeconds;) {
    Tracker_Process(tracker);
    server.Turn();
    if (condition()) return true;
  }
  return false;
}

int FromHex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The value of a query parameter, unescaped; false when the query lacks it.
bool QueryValue(const std::string& query, const std::string& name, std::string* value) {
  size_t at = query.find("&" + name + "=");
  if (at == std::string::npos) return false;
  value->clear();
  for (size_t i = at + name.size() + 2; i < query.size() && query[i] != '&'; i++) {
    if (query[i] == '%' && i + 2 < query.size()) {
      value->push_back(char(FromHex(query[i + 1]) << 4 | FromHex(query[i + 2])));
      i += 2;
    } else {
      value->push_back(query[i]);
    }
  }
  return true;
}

bool ContainsNoCase(const std::string& text, const std::string& word) {
  auto lower = [](std::string s) {
    for (char& c : s) c = char(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
    return s;
  };
  return lower(text).find(lower(word)) != std::string::npos;
}

// The announce that followed an answer: a request line of printable bytes, a tracker id out of the
// answer, counters only as the answer asked for them and with our values.
void CheckAnnounce(const std::string& request, const std::string& answer) {
  size_t end = request.find("\r\n");
  Require(end != std::string::npos, "request line not ended");
  std::string line = request.substr(0, end);
  Require(line.rfind("GET /announce?info_hash=", 0) == 0, "request line of another shape");
  size_t space = line.find(' ', 4);
  Require(space != std::string::npos && line.compare(space, 8, " HTTP/1.") == 0 && space + 9 == line.size(),
          "request line of another shape");
  std::string query = line.substr(4, space - 4);
  for (char c : query) Require(c > ' ' && c < 127, "unescaped byte in the announce");
  std::string value;
  if (QueryValue(query, "trackerid", &value))
    Require(answer.find(value) != std::string::npos, "tracker id not from the answer");
  bool asked = ContainsNoCase(answer, "X-TrackerParam");
  for (int i = 0; i < TRACKER_COUNTER_COUNT; i++) {
    if (!QueryValue(query, kCounterParameters[i], &value)) continue;
    Require(asked, "counter the tracker did not ask for");
    Require(value == std::to_string(kCounterBase + i), "counter of another value");
  }
}

void RunHttp(const std::string& answer) {
  UrlList* trackers = nullptr;
  Tracker* tracker = nullptr;
  UrlList_Create(&trackers);
  UrlList_Add(trackers, gAnnounceUrl.c_str());
  Tracker_Create(&tracker);
  TrackerParent parent{nullptr, trackers, Describe, AddPeer};
  Tracker_SetParent(tracker, &parent);
  Tracker_SetActive(tracker, 1);
  {
    Server first(answer);
    TrackerView view{};
    bool ended = Exchange(tracker, first, [&] {
      Tracker_GetView(tracker, &view);
      return first.answered > 0 && !view.contacting;
    });
    if (ended && Tracker_LastAnnounceSucceeded(tracker)) {
      Server second("");
      Tracker_ContactNow(tracker);
      Require(Exchange(tracker, second, [&] { return second.RequestWhole(); }), "no announce after a success");
      CheckAnnounce(second.request, answer);
    }
  }
  Tracker_Destroy(&tracker);
  UrlList_Destroy(&trackers);
}

void RunDecode(const uint8_t* data, size_t size) {
  UrlList* trackers = nullptr;
  Tracker* tracker = nullptr;
  UrlList_Create(&trackers);
  UrlList_Add(trackers, "http://127.0.0.1:6969/announce");
  Tracker_Create(&tracker);
  TrackerParent parent{nullptr, trackers, Describe, AddPeer};
  Tracker_SetParent(tracker, &parent);
  Tracker_DecodeAnswer(tracker, data, int64_t(size));
  int interval = Tracker_GetInterval(tracker);
  Require(interval >= 0 && interval <= TRACKER_MAX_INTERVAL, "interval out of range");
  Tracker_Destroy(&tracker);
  UrlList_Destroy(&trackers);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_SetTracking(1);
  Memory_Init(MEMORY_MAXIMUM);
  Socket_Init();
  int port = 0;
  Require(OpenLoopbackListener(&gListener, &port), "no loopback listener");
  gAnnounceUrl = "http://127.0.0.1:" + std::to_string(port) + "/announce";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t bytesBefore = Memory_GetBytesInUse();
  std::string input(reinterpret_cast<const char*>(data), size);
  if (input.rfind("HTTP/", 0) == 0)
    RunHttp(input);
  else
    RunDecode(data, size);
  Require(Memory_GetBytesInUse() == bytesBefore, "tracked memory leaked");
  return 0;
}
