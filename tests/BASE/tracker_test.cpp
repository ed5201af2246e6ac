/*
 * Tests the tracker client against FakeTracker servers on loopback, each scripted per request. The
 * groups cover the announce line it builds, how it reads answers (intervals, counts, peer lists,
 * broken bodies), failing over between URLs, stopping, and tiers that announce side by side. Most
 * cases call Tracker_SetActive, then drive Tracker_Process through the fixture's RunUntil until a
 * state or request count is reached. Cases that loop over inputs deactivate and wait for
 * TRACKER_IDLE before the next input, so every input starts from a fresh started announce.
 */
#include "BASE/tracker.h"

#include <set>

#include "tests/BASE/tracker_fixture.h"

namespace {

// ------------------------------------------------------------------------------------------------
// The announce

TEST_F(TrackerFixture, FirstAnnounceIsStartedWithEveryParameterEscaped) {
  // Six bytes per compact entry make 12 of the 13 bytes into the two expected peers; the last byte
  // is left over.
  FakeTracker server([](const std::string&) {
    return Http("d8:intervali10e5:peers13:" + std::string("\x0a\x00\x00\x01\x1a\xe1\x7f\x00\x00\x02\x00\x50\x09", 13) +
                "e");
  });
  UrlList_Add(list, server.Url().c_str());
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  ASSERT_EQ(server.Lines().size(), 1u);
  // Every byte of the binary info hash outside the unreserved set is percent-escaped in uppercase
  // hex. The key goes out as eight hex digits, and the first announce carries event=started.
  EXPECT_EQ(server.Lines()[0],
            "GET /announce?info_hash=%00%20%40%2B%FFa~.-_%2A%2F%3F%26%3D%23%7F%80Z9"
            "&peer_id=-VC0081-abcdefghijkl&port=6881&uploaded=1&downloaded=2&left=3&key=0000ABCD&compact=1"
            "&event=started HTTP/1.0");
  EXPECT_EQ(Tracker_GetState(tracker), TRACKER_LEECHING);
  // The answer asked for 10 seconds, which is raised to the minimum.
  EXPECT_EQ(Tracker_GetInterval(tracker), TRACKER_MIN_INTERVAL);
  EXPECT_EQ(peers, (std::vector<std::string>{"10.0.0.1:6881", "127.0.0.2:80"}));
  char status[320];
  Tracker_GetStatus(tracker, status, sizeof status);
  EXPECT_STREQ(status, "Received 2 peers.");
}

TEST_F(TrackerFixture, QueriesOfTrackerUrlsAreKept) {
  FakeTracker server([](const std::string&) { return Http("d8:intervali60ee"); });
  // Each path's query must survive ahead of info_hash: an empty query adds nothing, a trailing '&'
  // is not doubled, a bare "?pk=1" gains the root path and a fragment is dropped.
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
    // Skipping "GET " (4 characters) compares the start of the request target.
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

// The swarm's counts of an HTTP answer reach the tier's view, held within an int.
TEST_F(TrackerFixture, AnswersCountsReachTheView) {
  struct Case {
    std::string body;
    int counted, seeders, leechers;
  } cases[] = {
      {"d8:completei5e10:incompletei7e8:intervali60ee", 1, 5, 7},
      {"d8:completei-3e10:incompletei99999999999e8:intervali60ee", 1, 0, 2147483647},
      {"d8:intervali60ee", 0, 0, 0},  // no counts: none shown
  };
  for (const Case& c : cases) {
    FakeTracker server([&](const std::string&) { return Http(c.body); });
    UrlList_Clear(list);
    UrlList_Add(list, server.Url().c_str());
    Tracker_SetActive(tracker, 1);
    ASSERT_TRUE(Registered()) << c.body;
    TrackerView view = Views(tracker).at(0);
    EXPECT_EQ(view.counted, c.counted) << c.body;
    if (c.counted) {
      EXPECT_EQ(view.seeders, c.seeders) << c.body;
      EXPECT_EQ(view.leechers, c.leechers) << c.body;
    }
    Tracker_SetActive(tracker, 0);
    ASSERT_TRUE(RunUntil([this] { return Tracker_GetState(tracker) == TRACKER_IDLE; }));
  }
}

TEST_F(TrackerFixture, UnusableAndOwnAddressesAreDropped) {
  announce.externalAddress = Address_Make(10, 9, 9, 9);
  // Only the first entry and the last survive: the zero-prefixed addresses, multicast, broadcast,
  // a host name, port 0 and port 70000 are dropped. The last entry's unknown "extra" key is
  // logged, not fatal.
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
    // peers is cleared so each case sees only its own announce.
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
    // One failure is enough to exhaust the only URL, so each case ends quickly.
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
  // The failure reason kept is the last case's, with its CR LF shown as two dots.
  char reason[320];
  Tracker_GetFailureReason(tracker, reason, sizeof reason);
  EXPECT_STREQ(reason, "not..known");
}

TEST_F(TrackerFixture, TrackerParametersAskForCountersAndTheFastExtension) {
  int round = 0;
  // Only the first answer carries the X-TrackerParam header; the later ones omit it.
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
  // The announce after that answer carries the counters it named (InConn and ReliableRead, not
  // OutConn). The next answer lacks the header, so the third announce drops them and the fast
  // extension is off again.
  EXPECT_NE(lines[1].find("&InConn=5&reliableread=7 "), std::string::npos);
  EXPECT_EQ(lines[1].find("OutConn"), std::string::npos);
  EXPECT_EQ(lines[2].find("InConn"), std::string::npos);
  EXPECT_EQ(Tracker_UseFast(tracker), 0);
  // A forced announce carries no event.
  EXPECT_EQ(Event(lines[1]), "");
}

TEST_F(TrackerFixture, ContactNowAnnouncesAtOnceAndOtherwiseTheIntervalHolds) {
  FakeTracker server([](const std::string&) { return Http("d8:intervali1800ee"); });
  UrlList_Add(list, server.Url().c_str());
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  // With an interval of 1800 seconds, 0.3 seconds of processing must send nothing more.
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
  // The tracker id from the answer is escaped and sent after compact=1 on the next announce.
  EXPECT_NE(server.Lines()[1].find("&compact=1&trackerid=a%20b "), std::string::npos);
}

// ------------------------------------------------------------------------------------------------
// Failing over

TEST_F(TrackerFixture, UnreachableTrackerIsLeftAtOnceForTheNextWithStarted) {
  int deadPort = 0;
  {
    LoopbackServer closed([](LoopbackConnection&) {});
    deadPort = closed.Port();
  }
  FakeTracker live([](const std::string&) { return Http("d8:intervali60ee"); });
  UrlList_Add(list, ("http://127.0.0.1:" + std::to_string(deadPort) + "/announce").c_str());
  UrlList_Add(list, live.Url().c_str());
  LogCapture log;
  // A failure interval of 600 seconds would stall the test if a refused connection waited for it.
  Tracker_SetFailureInterval(tracker, 600);
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  EXPECT_EQ(Event(live.Lines().at(0)), "started");
  // Passed over after its first refused connection, without waiting for the failure interval.
  EXPECT_TRUE(log.Has("Tracker out of reach - passed over"));
  EXPECT_FALSE(log.Has("Tracker failure 1 (max 3)"));
  EXPECT_TRUE(log.Has("Hitting tracker list (1)"));
  UrlEntry* first = nullptr;
  UrlList_First(list, &first);
  // The dead URL keeps one counted failure.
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
  // Each tracker is asked three times before the client gives up on all of them.
  EXPECT_EQ(refusing.Lines().size(), 3u);
  EXPECT_EQ(silent.Lines().size(), 3u);
  EXPECT_TRUE(log.Has("Exceeded retry count on all trackers (3)"));
  char status[320];
  Tracker_GetStatus(tracker, status, sizeof status);
  EXPECT_STREQ(status, "Unable to contact a valid tracker - retry set to 60 minutes.");
  // After giving up, every URL's failure count is reset to 0 for the next round.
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
  // Picking again finds an entry, so the refusing tracker is usable once more after the wait.
  EXPECT_EQ(UrlList_Pick(list, 1, &picked), 1);
}

TEST_F(TrackerFixture, CompletedEventSurvivesAFailOver) {
  int roundA = 0;
  // a registers the client, then answers 503 to everything after.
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
  // b never heard started from a, so it gets started before completed.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Event(lines[0]), "started");
  EXPECT_EQ(Event(lines[1]), "completed");
  EXPECT_EQ(Event(a.Lines().at(1)), "completed");
}

// ------------------------------------------------------------------------------------------------
// Stopping

TEST_F(TrackerFixture, StoppingSendsStoppedAndGoesIdle) {
  FakeTracker server([](const std::string& line) {
    // Only the stop answer lacks the peers key, which tells the two announces apart.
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
  // Deactivating before any Process call means no announce was ever sent.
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
    // The second answer, the stop, has an empty body and so counts as failed.
    return ++round == 1 ? Http("d8:intervali60ee") : std::string("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  UrlList_Add(list, server.Url().c_str());
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  Tracker_SetActive(tracker, 0);
  ASSERT_TRUE(RunUntil([this] { return Tracker_GetState(tracker) == TRACKER_IDLE; }));
  EXPECT_EQ(Tracker_LastAnnounceSucceeded(tracker), 0);
  // A failed stop is not retried: exactly two requests arrive.
  EXPECT_EQ(server.Lines().size(), 2u);
}

TEST_F(TrackerFixture, PasskeysNeverReachTheLog) {
  FakeTracker server([](const std::string&) { return Http("d8:intervali60ee"); });
  LogCapture log;
  UrlList_Add(list, server.Url("/announce?passkey=0123secret").c_str());
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  // The passkey stays in the query ahead of info_hash, while the log shows it masked.
  EXPECT_NE(server.Lines()[0].find("passkey=0123secret&info_hash"), std::string::npos);
  EXPECT_EQ(log.Text().find("0123secret"), std::string::npos);
  EXPECT_TRUE(log.Has("passkey=***"));
}

// ------------------------------------------------------------------------------------------------
// Tiers

TEST_F(TrackerFixture, SilentTierNeverDelaysTheNext) {
  // One six-byte compact entry gives the one expected peer.
  FakeTracker live([](const std::string&) { return Http("d8:intervali60e5:peers6:" + std::string("\x0a\0\0\x01\x1a\xe1", 6) + "e"); });
  // A UDP announce to a port with no listener gets no answer, so tier 0 stays waiting.
  AddToTier(list, "udp://127.0.0.1:" + std::to_string(ClosedPort()) + "/announce", 0);
  AddToTier(list, live.Url(), 1);
  LogCapture log;
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(RunUntil([&] { return !live.Lines().empty() && Tracker_GetState(tracker) == TRACKER_LEECHING; }));
  EXPECT_TRUE(log.Has("Tracker [" + live.Url() + "] working: 1 peer, next announce in 60 secs"));
  EXPECT_EQ(Event(live.Lines()[0]), "started");
  EXPECT_EQ(peers, std::vector<std::string>{"10.0.0.1:6881"});
  // The first tier still waits for its answer while the second already works.
  std::vector<TrackerView> views = Views(tracker);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].contacting, 1);
  EXPECT_EQ(views[1].succeeded, 1);
  EXPECT_EQ(views[1].peers, 1);
  EXPECT_EQ(views[1].nextAnnounce, 60);
  EXPECT_EQ(Tracker_IsRegistered(tracker), 1);
}

TEST_F(TrackerFixture, EveryTierHearsStartedCompletedAndStopped) {
  auto reply = [](const std::string&) { return Http("d8:intervali60ee"); };
  FakeTracker a(reply), b(reply, "127.0.0.2");
  AddToTier(list, a.Url(), 0);
  AddToTier(list, b.Url(), 1);
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(RunUntil([&] { return a.Lines().size() == 1 && b.Lines().size() == 1 && !Contacting(); }));
  ASSERT_TRUE(RunUntil([&] { return Tracker_GetState(tracker) == TRACKER_LEECHING; }));
  announce.complete = 1;
  announce.left = 0;
  Tracker_ContactNow(tracker);
  // Regular announces (an empty event) may come between, as a slow machine's timing allows.
  auto events = [](FakeTracker& t) {
    std::vector<std::string> said;
    for (const std::string& line : t.Lines())
      if (!Event(line).empty()) said.push_back(Event(line));
    return said;
  };
  ASSERT_TRUE(RunUntil([&] { return events(a).size() == 2 && events(b).size() == 2 && !Contacting(); }));
  ASSERT_TRUE(RunUntil([this] { return Tracker_GetState(tracker) == TRACKER_SEEDING; }));
  Tracker_SetActive(tracker, 0);
  ASSERT_TRUE(RunUntil([this] { return Tracker_GetState(tracker) == TRACKER_IDLE; }));
  for (FakeTracker* t : {&a, &b})
    EXPECT_EQ(events(*t), (std::vector<std::string>{"started", "completed", "stopped"})) << t->Url();
}

// While one tier has yet to send "completed", the whole tracker still owes it.
TEST_F(TrackerFixture, CompletedIsOwedUntilEveryRegisteredTierSentIt) {
  int roundB = 0;
  FakeTracker a([](const std::string&) { return Http("d8:intervali60ee"); });
  // b answers the started announce, then 503 for the rest.
  FakeTracker b([&](const std::string&) {
    return ++roundB == 1 ? Http("d8:intervali60ee") : std::string("HTTP/1.0 503 Busy\r\nContent-Length: 0\r\n\r\n");
  }, "127.0.0.2");
  AddToTier(list, a.Url(), 0);
  AddToTier(list, b.Url(), 1);
  // A failure interval of 600 keeps b from being retried within the test.
  Tracker_SetFailureInterval(tracker, 600);
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(RunUntil([this] { return Tracker_GetState(tracker) == TRACKER_LEECHING; }));
  ASSERT_TRUE(RunUntil([&] { return a.Lines().size() == 1 && b.Lines().size() == 1 && !Contacting(); }));
  announce.complete = 1;
  Tracker_ContactNow(tracker);
  ASSERT_TRUE(RunUntil([&] { return a.Lines().size() == 2 && b.Lines().size() == 2 && !Contacting(); }));
  EXPECT_EQ(Event(a.Lines()[1]), "completed");
  // a has sent completed but b has not, so the state stays TRACKER_COMPLETED instead of seeding.
  EXPECT_EQ(Tracker_GetState(tracker), TRACKER_COMPLETED);
}

TEST_F(TrackerFixture, TheTrackerThatAnsweredLeadsItsTier) {
  FakeTracker live([](const std::string&) { return Http("d8:intervali60ee"); });
  std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/announce";
  UrlList_Add(list, dead.c_str());
  UrlList_Add(list, live.Url().c_str());
  LogCapture log;
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  Tracker_SetActive(tracker, 0);
  ASSERT_TRUE(RunUntil([this] { return Tracker_GetState(tracker) == TRACKER_IDLE; }));
  // Every count is back to 0; the tracker that answered is still tried first.
  UrlEntry* e = nullptr;
  // Failure counts are zeroed so that only the order of the URLs decides which one is tried first.
  for (int more = UrlList_First(list, &e); more; more = UrlList_Next(list, &e)) UrlList_SetFailures(list, e, 0);
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  std::string text = log.Text();
  size_t first = text.find("Tracker out of reach");
  ASSERT_NE(first, std::string::npos);
  // Only one "out of reach" line: the second start goes straight to the URL that answered.
  EXPECT_EQ(text.find("Tracker out of reach", first + 1), std::string::npos) << text;
  // The live tracker saw started, stopped and started again.
  EXPECT_EQ(live.Lines().size(), 3u);
  EXPECT_EQ(Event(live.Lines()[2]), "started");
}

TEST(TrackerTiers, TrackersOfATierAreShuffledOnceWhenTheOwnerAsks) {
  Socket_Init();
  std::set<std::string> firsts;
  for (int round = 0; round < 16; round++) {
    UrlList* list = nullptr;
    Tracker* tracker = nullptr;
    UrlList_Create(&list);
    // Four URLs in one tier, differing only by port.
    for (int i = 1; i <= 4; i++) UrlList_Add(list, ("udp://127.0.0.1:" + std::to_string(i) + "/announce").c_str());
    Tracker_Create(&tracker);
    TrackerParent parent{nullptr, list, [](void*, TrackerAnnounce* a) {
                           *a = TrackerAnnounce{};
                           return 1;
                         },
                         [](void*, IpAddress, int) { return 1; }, 1};
    Tracker_SetParent(tracker, &parent);
    Tracker_SetActive(tracker, 1);
    // One Process call is enough to pick the first URL, which the view reports.
    Tracker_Process(tracker);
    TrackerView view{};
    Tracker_GetView(tracker, &view);
    firsts.insert(view.url);
    Tracker_Destroy(&tracker);
    UrlList_Destroy(&list);
  }
  Socket_Term();
  // Sixteen rounds that all start with the same of four trackers: about one chance in 10^8.
  EXPECT_GT(firsts.size(), 1u);
}

// Trackers out of reach are tried again after 30 s, then 60 s, 120 s, ...; an answer ends the
// back-off.
TEST_F(TrackerFixture, UnreachableTiersBackOffFromTheLeastInterval) {
  UrlList_Add(list, ("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/announce").c_str());
  Tracker_SetActive(tracker, 1);
  for (int wait : {30, 60, 120, 240}) {
    ASSERT_TRUE(RunUntil([this] { return Tracker_AllFailed(tracker) == 1; }));
    // Each round doubles the retry interval, starting at 30 seconds.
    EXPECT_EQ(Tracker_GetInterval(tracker), wait);
    char status[320];
    Tracker_GetStatus(tracker, status, sizeof status);
    EXPECT_EQ(std::string(status), "Unable to reach a tracker - retry in " + std::to_string(wait) + " secs.");
    // Advancing the test clock by the retry interval triggers the next attempt without real
    // waiting.
    clock.Advance(wait);
    ASSERT_TRUE(RunUntil([this] { return Tracker_AllFailed(tracker) == 0; }));
  }
}

}  // namespace
