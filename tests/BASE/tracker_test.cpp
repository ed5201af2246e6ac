#include "BASE/tracker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BASE/urllist.h"
#include "corelib/thread.h"
#include "tests/clock.h"
#include "tests/loopback.h"

namespace {

std::string Str(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

std::string Http(const std::string& body, const std::string& extra = "") {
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

std::string Event(const std::string& line) {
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

// ------------------------------------------------------------------------------------------------
// The announce

TEST_F(TrackerFixture, FirstAnnounceIsStartedWithEveryParameterEscaped) {
  FakeTracker server([](const std::string&) {
    return Http("d8:intervali10e5:peers13:" + std::string("\x0a\x00\x00\x01\x1a\xe1\x7f\x00\x00\x02\x00\x50\x09", 13) +
                "e");
  });
  UrlList_Add(list, server.Url().c_str());
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  ASSERT_EQ(server.Lines().size(), 1u);
  EXPECT_EQ(server.Lines()[0],
            "GET /announce?info_hash=%00%20%40%2B%FFa~.-_%2A%2F%3F%26%3D%23%7F%80Z9"
            "&peer_id=-VC0081-abcdefghijkl&port=6881&uploaded=1&downloaded=2&left=3&key=0000ABCD&compact=1"
            "&event=started HTTP/1.0");
  EXPECT_EQ(Tracker_GetState(tracker), TRACKER_LEECHING);
  EXPECT_EQ(Tracker_GetInterval(tracker), TRACKER_MIN_INTERVAL);
  EXPECT_EQ(peers, (std::vector<std::string>{"10.0.0.1:6881", "127.0.0.2:80"}));
  char status[320];
  Tracker_GetStatus(tracker, status, sizeof status);
  EXPECT_STREQ(status, "Received 2 peers.");
}

TEST_F(TrackerFixture, QueriesOfTrackerUrlsAreKept) {
  FakeTracker server([](const std::string&) { return Http("d8:intervali60ee"); });
  struct Case {
    std::string path;
    std::string target;
  } cases[] = {
      {"/a?", "/a?info_hash="},           {"/a?pk=1", "/a?pk=1&info_hash="}, {"?pk=1", "/?pk=1&info_hash="},
      {"/a?pk=1&", "/a?pk=1&info_hash="}, {"/a#frag", "/a?info_hash="},
  };
  for (const Case& c : cases) {
    UrlList_Clear(list);
    UrlList_Add(list, server.Url(c.path).c_str());
    Tracker_SetActive(tracker, 1);
    ASSERT_TRUE(Registered()) << c.path;
    EXPECT_EQ(server.Lines().back().substr(4, c.target.size()), c.target) << c.path;
    Tracker_SetActive(tracker, 0);
    ASSERT_TRUE(RunUntil([this] { return Tracker_GetState(tracker) == TRACKER_IDLE; }));
  }
}

TEST_F(TrackerFixture, IntervalsStayBetweenTheMinimumAndAnHour) {
  struct Case {
    std::string body;
    int interval;
  } cases[] = {
      {"d8:intervali10ee", 30},
      {"d8:intervali100000ee", 3600},
      {"d8:intervali-5ee", 30},
      {"d8:intervali60e12:min intervali120ee", 120},
      {"d8:intervali900e12:min intervali99999ee", 3600},
      {"d5:peers0:e", 30},
      {"d8:interval3:abce", 30},
  };
  for (const Case& c : cases) {
    FakeTracker server([&](const std::string&) { return Http(c.body); });
    UrlList_Clear(list);
    UrlList_Add(list, server.Url().c_str());
    Tracker_SetActive(tracker, 1);
    ASSERT_TRUE(Registered()) << c.body;
    EXPECT_EQ(Tracker_GetInterval(tracker), c.interval) << c.body;
    Tracker_SetActive(tracker, 0);
    ASSERT_TRUE(RunUntil([this] { return Tracker_GetState(tracker) == TRACKER_IDLE; }));
  }
}

TEST_F(TrackerFixture, UnusableAndOwnAddressesAreDropped) {
  announce.externalAddress = Address_Make(10, 9, 9, 9);
  std::string dictionaries =
      "d2:ip8:10.0.0.77:peer id3:abc4:porti6882ee"
      "d2:ip7:0.0.0.14:porti6881ee"
      "d2:ip7:0.0.0.24:porti6881ee"
      "d2:ip9:224.1.1.14:porti6881ee"
      "d2:ip15:255.255.255.2554:porti6881ee"
      "d2:ip11:example.org4:porti6881ee"
      "d2:ip8:10.0.0.84:porti0ee"
      "d2:ip8:10.0.0.84:porti70000ee"
      "d2:ip8:10.9.9.94:porti6881ee"
      "d2:ip8:10.0.0.94:porti1e5:extrai1ee";
  FakeTracker server([&](const std::string&) { return Http("d8:intervali60e5:peersl" + dictionaries + "ee"); });
  UrlList_Add(list, server.Url().c_str());
  LogCapture log;
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  EXPECT_EQ(peers, (std::vector<std::string>{"10.0.0.7:6882", "10.0.0.9:1"}));
  EXPECT_TRUE(log.Has("Local IP - skipping..."));
  EXPECT_TRUE(log.Has("Unknown peer list field [T:2] 5:[extra]"));
  EXPECT_TRUE(log.Has("Type1 [10.0.0.7:6882] [abc]"));
}

TEST_F(TrackerFixture, CompactListIsUsedUpToItsLastWholeEntry) {
  struct Case {
    std::string compact;
    std::vector<std::string> peers;
    std::string line;
  } cases[] = {
      {std::string("\x0b\x00\x00\x01\x1a\xe1\x0c", 7),
       {"11.0.0.1:6881"},
       "Compact peer list of 7 bytes - last 1 ignored"},
      {std::string("\x0b\x00\x00\x01\x1a", 5), {}, "Compact peer list of 5 bytes - last 5 ignored"},
      {std::string("\x0b\x00\x00\x01\x1a\xe1"
                   "\xe0\x00\x00\x01\x00\x50"
                   "\x00\x00\x00\x02\x00\x50"
                   "\x0c\x00\x00\x02\x00\x50",
                   24),
       {"11.0.0.1:6881", "12.0.0.2:80"},
       "Type2 [224.0.0.1:80] []"},
  };
  for (const Case& c : cases) {
    FakeTracker server([&](const std::string&) { return Http("d8:intervali60e5:peers" + Str(c.compact) + "e"); });
    UrlList_Clear(list);
    UrlList_Add(list, server.Url().c_str());
    peers.clear();
    LogCapture log;
    Tracker_SetActive(tracker, 1);
    ASSERT_TRUE(Registered());
    EXPECT_EQ(peers, c.peers) << c.line;
    EXPECT_TRUE(log.Has(c.line)) << c.line;
    Tracker_SetActive(tracker, 0);
    ASSERT_TRUE(RunUntil([this] { return Tracker_GetState(tracker) == TRACKER_IDLE; }));
  }
}

TEST_F(TrackerFixture, HostileAnswersFailCleanly) {
  struct Case {
    const char* name;
    std::string response;
    std::string line;
  } cases[] = {
      {"deep nesting", Http("d5:peers" + std::string(100000, 'l') + std::string(100000, 'e') + "e"),
       "Nesting too deep"},
      {"huge length", Http("d5:peers99999999999:xe"), "Unable to get load buffer"},
      {"huge integer", Http("d8:intervali99999999999999999999999ee"), "Failed on integer read"},
      {"not a dictionary", Http("li1ee"), "Unexpected first member type [4]"},
      {"cut off", Http("d8:intervali60e5:peers6:abcdef"), "Unexpected first member type"},
      {"binary junk", Http(std::string("\x01\x02\xff garbage", 11)), "Metafile contents (11) --"},
      {"empty", Http(""), "Tracker failure 1 (max 1)"},
      {"answer over the cap", Http(std::string(size_t(TRACKER_MAX_ANSWER) + 1, 'x')), "Response body larger than"},
      {"not found", "HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\nno", "Tracker failure 1 (max 1)"},
      {"failure reason", Http("d14:failure reason10:not\r\nknowne"), "Tracker request failed 10:[not..known]"},
  };
  for (const Case& c : cases) {
    FakeTracker server([&](const std::string&) { return c.response; });
    UrlList_Clear(list);
    UrlList_Add(list, server.Url().c_str());
    Tracker_SetMaxFailures(tracker, 1);
    LogCapture log;
    Tracker_SetActive(tracker, 1);
    EXPECT_TRUE(RunUntil([&] { return Tracker_AllFailed(tracker) == 1; })) << c.name;
    EXPECT_FALSE(Tracker_IsRegistered(tracker)) << c.name;
    EXPECT_TRUE(peers.empty()) << c.name;
    EXPECT_TRUE(log.Has(c.line)) << c.name;
    Tracker_SetActive(tracker, 0);
    ASSERT_TRUE(RunUntil([this] { return Tracker_GetState(tracker) == TRACKER_IDLE; }));
  }
  char reason[320];
  Tracker_GetFailureReason(tracker, reason, sizeof reason);
  EXPECT_STREQ(reason, "not..known");
}

TEST_F(TrackerFixture, TrackerParametersAskForCountersAndTheFastExtension) {
  int round = 0;
  FakeTracker server([&](const std::string&) {
    round++;
    return Http("d8:intervali60ee", round == 1 ? "X-TrackerParam: InConn,UseFast,ReliableRead\r\n" : "");
  });
  announce.counters[TRACKER_IN_CONNECTIONS] = 5;
  announce.counters[TRACKER_OUT_CONNECTIONS] = 6;
  announce.counters[TRACKER_RELIABLE_READ] = 7;
  UrlList_Add(list, server.Url().c_str());
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  EXPECT_EQ(Tracker_UseFast(tracker), 1);
  Tracker_ContactNow(tracker);
  ASSERT_TRUE(Announces(server, 1));
  Tracker_ContactNow(tracker);
  ASSERT_TRUE(Announces(server, 1));
  auto lines = server.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].find("InConn"), std::string::npos);
  EXPECT_NE(lines[1].find("&InConn=5&reliableread=7 "), std::string::npos);
  EXPECT_EQ(lines[1].find("OutConn"), std::string::npos);
  EXPECT_EQ(lines[2].find("InConn"), std::string::npos);
  EXPECT_EQ(Tracker_UseFast(tracker), 0);
  EXPECT_EQ(Event(lines[1]), "");
}

TEST_F(TrackerFixture, ContactNowAnnouncesAtOnceAndOtherwiseTheIntervalHolds) {
  FakeTracker server([](const std::string&) { return Http("d8:intervali1800ee"); });
  UrlList_Add(list, server.Url().c_str());
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  RunUntil([] { return false; }, 0.3);
  EXPECT_EQ(server.Lines().size(), 1u);
  for (int round = 0; round < 2; round++) {
    Tracker_ContactNow(tracker);
    ASSERT_TRUE(Announces(server, 1)) << round;
  }
  auto lines = server.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Event(lines[1]), "");
  EXPECT_EQ(Tracker_GetInterval(tracker), 1800);
}

TEST_F(TrackerFixture, TrackerIdIsSentBack) {
  FakeTracker server([](const std::string&) {
    return Http(
        "d8:intervali60e10:tracker id3:a b"
        "e");
  });
  UrlList_Add(list, server.Url().c_str());
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  Tracker_ContactNow(tracker);
  ASSERT_TRUE(Announces(server, 1));
  EXPECT_NE(server.Lines()[1].find("&compact=1&trackerid=a%20b "), std::string::npos);
}

// ------------------------------------------------------------------------------------------------
// Failing over

TEST_F(TrackerFixture, UnreachableTrackerIsLeftForTheNextWithStarted) {
  int deadPort = 0;
  {
    LoopbackServer closed([](LoopbackConnection&) {});
    deadPort = closed.Port();
  }
  FakeTracker live([](const std::string&) { return Http("d8:intervali60ee"); });
  UrlList_Add(list, ("http://127.0.0.1:" + std::to_string(deadPort) + "/announce").c_str());
  UrlList_Add(list, live.Url().c_str());
  LogCapture log;
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  EXPECT_EQ(Event(live.Lines().at(0)), "started");
  EXPECT_TRUE(log.Has("Tracker failure 3 (max 3)"));
  EXPECT_TRUE(log.Has("Hitting tracker list (1)"));
  UrlEntry* first = nullptr;
  UrlList_First(list, &first);
  EXPECT_EQ(UrlList_GetFailures(list, first), 1);
}

TEST_F(TrackerFixture, EveryTrackerFailedWaitsAnHourAndStartsOver) {
  LogCapture log;
  FakeTracker refusing([](const std::string&) { return Http("d14:failure reason2:noe"); });
  FakeTracker silent([](const std::string&) { return std::string("HTTP/1.0 500 Oops\r\n\r\n"); }, "127.0.0.2");
  UrlList_Add(list, refusing.Url().c_str());
  UrlList_Add(list, silent.Url().c_str());
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(RunUntil([this] { return Tracker_AllFailed(tracker) == 1; }));
  EXPECT_EQ(Tracker_GetInterval(tracker), 3600);
  EXPECT_EQ(refusing.Lines().size(), 3u);
  EXPECT_EQ(silent.Lines().size(), 3u);
  EXPECT_TRUE(log.Has("Exceeded retry count on all trackers (3)"));
  char status[320];
  Tracker_GetStatus(tracker, status, sizeof status);
  EXPECT_STREQ(status, "Unable to contact a valid tracker - retry set to 60 minutes.");
  UrlEntry* entry = nullptr;
  for (int more = UrlList_First(list, &entry); more; more = UrlList_Next(list, &entry))
    EXPECT_EQ(UrlList_GetFailures(list, entry), 0);
}

TEST_F(TrackerFixture, TrackerThatKeepsRefusingIsDisabledThenAllAreEnabledAgain) {
  LogCapture log;
  FakeTracker refusing([](const std::string&) { return Http("d14:failure reason2:noe"); });
  UrlList_Add(list, refusing.Url().c_str());
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(RunUntil([this] { return Tracker_AllFailed(tracker) == 1; }));
  EXPECT_EQ(refusing.Lines().size(), 3u);
  EXPECT_TRUE(log.Has("All trackers failed (3)"));
  EXPECT_EQ(Tracker_GetInterval(tracker), 3600);
  UrlEntry* picked = nullptr;
  EXPECT_EQ(UrlList_Pick(list, 1, &picked), 1);
}

TEST_F(TrackerFixture, CompletedEventSurvivesAFailOver) {
  int roundA = 0;
  FakeTracker a([&](const std::string&) {
    return ++roundA == 1 ? Http("d8:intervali60ee") : std::string("HTTP/1.0 503 Busy\r\nContent-Length: 0\r\n\r\n");
  });
  FakeTracker b([](const std::string&) { return Http("d8:intervali60ee"); }, "127.0.0.2");
  UrlList_Add(list, a.Url().c_str());
  UrlList_Add(list, b.Url().c_str());
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  announce.complete = 1;
  announce.left = 0;
  Tracker_ContactNow(tracker);
  ASSERT_TRUE(RunUntil([this] { return Tracker_GetState(tracker) == TRACKER_SEEDING; }));
  auto lines = b.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Event(lines[0]), "started");
  EXPECT_EQ(Event(lines[1]), "completed");
  EXPECT_EQ(Event(a.Lines().at(1)), "completed");
}

// ------------------------------------------------------------------------------------------------
// Stopping

TEST_F(TrackerFixture, StoppingSendsStoppedAndGoesIdle) {
  FakeTracker server([](const std::string& line) {
    return Event(line) == "stopped" ? Http("d8:intervali60ee") : Http("d8:intervali60e5:peers0:e");
  });
  UrlList_Add(list, server.Url().c_str());
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  Tracker_SetActive(tracker, 0);
  ASSERT_TRUE(RunUntil([this] { return Tracker_GetState(tracker) == TRACKER_IDLE; }));
  EXPECT_EQ(Event(server.Lines().at(1)), "stopped");
  EXPECT_EQ(Tracker_IsRegistered(tracker), 0);
  EXPECT_EQ(Tracker_LastAnnounceSucceeded(tracker), 1);
}

TEST_F(TrackerFixture, StoppingWithoutRegistrationContactsNobody) {
  FakeTracker server([](const std::string&) { return Http("d8:intervali60ee"); });
  UrlList_Add(list, server.Url().c_str());
  Tracker_SetActive(tracker, 1);
  Tracker_SetActive(tracker, 0);
  Tracker_Process(tracker);
  EXPECT_EQ(Tracker_GetState(tracker), TRACKER_IDLE);
  char status[320];
  Tracker_GetStatus(tracker, status, sizeof status);
  EXPECT_STREQ(status, "Never contacted tracker - set to idle...");
  EXPECT_EQ(server.server.Connections(), 0);
}

TEST_F(TrackerFixture, UnreachableStopGoesIdle) {
  int round = 0;
  FakeTracker server([&](const std::string&) {
    return ++round == 1 ? Http("d8:intervali60ee") : std::string("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  UrlList_Add(list, server.Url().c_str());
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  Tracker_SetActive(tracker, 0);
  ASSERT_TRUE(RunUntil([this] { return Tracker_GetState(tracker) == TRACKER_IDLE; }));
  EXPECT_EQ(Tracker_LastAnnounceSucceeded(tracker), 0);
  EXPECT_EQ(server.Lines().size(), 2u);
}

TEST_F(TrackerFixture, PasskeysNeverReachTheLog) {
  FakeTracker server([](const std::string&) { return Http("d8:intervali60ee"); });
  LogCapture log;
  UrlList_Add(list, server.Url("/announce?passkey=0123secret").c_str());
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  EXPECT_NE(server.Lines()[0].find("passkey=0123secret&info_hash"), std::string::npos);
  EXPECT_EQ(log.Text().find("0123secret"), std::string::npos);
  EXPECT_TRUE(log.Has("passkey=***"));
}

}  // namespace
