// A tracker client under test on loopback: its owner (announce values, the peers it hears of), HTTP
// trackers scripted per request and a poll loop.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BASE/tracker.h"
#include "BASE/urllist.h"
#include "corelib/thread.h"
#include "tests/clock.h"
#include "tests/loopback.h"


inline std::string Str(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

inline std::string Http(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.0 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A tracker on loopback that answers every announce through a function of the request line.
struct FakeTracker {
  std::function<std::string(const std::string&)> answer;
  LoopbackServer server;
  explicit FakeTracker(std::function<std::string(const std::string&)> reply, const char* address = "127.0.0.1")
      : answer(std::move(reply)),
        server(
            [this](LoopbackConnection& c) {
              std::string request = c.ReadRequest();
              if (!request.empty()) c.Send(answer(request.substr(0, request.find("\r\n"))));
            },
            address) {}
  std::string Url(const std::string& path = "/announce") const { return server.Url(path); }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const std::string& request : server.Requests()) lines.push_back(request.substr(0, request.find("\r\n")));
    return lines;
  }
};

inline std::string Event(const std::string& line) {
  size_t at = line.find("&event=");
  if (at == std::string::npos) return "";
  return line.substr(at + 7, line.find_first_of("& ", at + 7) - at - 7);
}

// Every case runs with the clock of a machine that booted half a second ago.
struct TrackerFixture : testing::Test {
  ClockReading clock{0.5};
  UrlList* list = nullptr;
  Tracker* tracker = nullptr;
  TrackerAnnounce announce{};
  std::vector<std::string> peers;

  void SetUp() override {
    Socket_Init();
    UrlList_Create(&list);
    Tracker_Create(&tracker);
    Tracker_SetDebug(tracker, 1);
    Tracker_SetFailureInterval(tracker, 0);
    const uint8_t hash[20] = {0x00, ' ', '@', '+', 0xFF, 'a', '~',  '.',  '-', '_',
                              '*',  '/', '?', '&', '=',  '#', 0x7F, 0x80, 'Z', '9'};
    std::memcpy(announce.infoHash, hash, 20);
    std::memcpy(announce.peerId, "-VC0081-abcdefghijkl", 20);
    announce.port = 6881;
    announce.uploaded = 1;
    announce.downloaded = 2;
    announce.left = 3;
    announce.key = 0xABCD;
    TrackerParent parent{
        this, list,
        [](void* context, TrackerAnnounce* out) {
          *out = static_cast<TrackerFixture*>(context)->announce;
          return 1;
        },
        [](void* context, IpAddress address, int port) {
          char text[ADDRESS_TEXT_SIZE];
          Address_Format(address, text, sizeof text);
          static_cast<TrackerFixture*>(context)->peers.push_back(std::string(text) + ":" + std::to_string(port));
          return 1;
        }};
    Tracker_SetParent(tracker, &parent);
  }
  void TearDown() override {
    Tracker_Destroy(&tracker);
    UrlList_Destroy(&list);
    Socket_Term();
  }
  bool RunUntil(const std::function<bool()>& done, double seconds = 10) {
    double end = Time_Seconds() + seconds;
    while (Time_Seconds() < end) {
      Tracker_Process(tracker);
      if (done()) return true;
      Thread_Sleep(1);
    }
    return false;
  }
  bool Registered() {
    return RunUntil([this] { return Tracker_IsRegistered(tracker) && Tracker_GetState(tracker) != TRACKER_STARTING; });
  }
  // Runs until the tracker has sent count more announces and has the last answer in.
  bool Announces(FakeTracker& t, size_t count) {
    size_t target = t.server.Requests().size() + count;
    return RunUntil([&] { return t.server.Requests().size() >= target && !Contacting(); });
  }
  bool Contacting() {
    char status[320];
    Tracker_GetStatus(tracker, status, sizeof status);
    return std::string(status).rfind("Contacting", 0) == 0;
  }
};

// A port on 127.0.0.1 where nothing listens, for TCP and UDP alike: datagrams sent there vanish.
inline int ClosedPort() {
  LoopbackServer closed([](LoopbackConnection&) {});
  return closed.Port();
}

inline void AddToTier(UrlList* list, const std::string& url, int tier) {
  ASSERT_EQ(UrlList_Add(list, url.c_str()), 1);
  UrlEntry* last = nullptr;
  UrlList_Last(list, &last);
  UrlList_SetTier(list, last, tier);
}

inline std::vector<TrackerView> Views(Tracker* tracker) {
  TrackerView views[8];
  int count = 0;
  Tracker_GetTierViews(tracker, views, 8, &count);
  return std::vector<TrackerView>(views, views + count);
}
