/*
 * Tests the UDP tracker client at two levels. Big-endian helpers and answer builders compose the
 * datagrams, and FakeUdpTracker, a loopback UDP server, answers each request through a script;
 * Serving gives the script of a tracker that behaves. The TrackerFixture tests go through the
 * tracker client, moving the engine clock with clock.Advance and waiting with RunUntil, to cover
 * connecting, announcing, scraping, connection id expiry, ignored datagrams, bounds and failures.
 * The UdpTracker tests drive the exchange and its answer parsers directly.
 */
#include "BASE/udptracker.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/BASE/tracker_fixture.h"

namespace {

// Writes the most significant byte first: 0x01020304 gives the bytes 01 02 03 04.
std::string Be32(uint32_t value) {
  std::string bytes(4, 0);
  for (int i = 0; i < 4; i++) bytes[size_t(i)] = char(value >> (24 - 8 * i));
  return bytes;
}
std::string Be64(uint64_t value) { return Be32(uint32_t(value >> 32)) + Be32(uint32_t(value)); }
uint32_t Get32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  // bytes.at throws on a datagram shorter than at + 4, failing the test instead of reading past
  // the end.
  for (size_t i = 0; i < 4; i++) value = value << 8 | uint8_t(bytes.at(at + i));
  return value;
}
uint64_t Get64(const std::string& bytes, size_t at) { return uint64_t(Get32(bytes, at)) << 32 | Get32(bytes, at + 4); }

// Polls until the condition holds, for at most 10 s of real time (the engine clock may be moved).
bool Until(const std::function<bool()>& condition) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    Thread_Sleep(1);
  }
  return false;
}

// The value a connect request must begin with, checked on the first request of the announce test.
constexpr uint64_t kProtocolId = 0x41727101980ULL;
// The connection id the scripted trackers hand out and then require on announces and scrapes.
constexpr uint64_t kConnectionId = 0x1122334455667788ULL;

// Both requests carry their action at 8 and their transaction id at 12.
uint32_t ActionOf(const std::string& request) { return Get32(request, 8); }
std::string TransactionOf(const std::string& request) { return request.substr(12, 4); }

// Connect answer: action 0, the request's transaction id, then the 8-byte connection id, 16 bytes
// in all.
std::string ConnectAnswer(const std::string& request, uint64_t id = kConnectionId) {
  return Be32(0) + TransactionOf(request) + Be64(id);
}
// Announce answer: action 1, transaction, interval and two counts make a 20-byte header, followed
// by 6-byte peers.
std::string AnnounceAnswer(const std::string& request, uint32_t interval, const std::string& peers) {
  return Be32(1) + TransactionOf(request) + Be32(interval) + Be32(5) + Be32(7) + peers;
}
// Scrape answer: action 2, transaction, then seeders, completed and leechers, 20 bytes for one
// torrent.
std::string ScrapeAnswer(const std::string& request, uint32_t seeders, uint32_t completed, uint32_t leechers) {
  return Be32(2) + TransactionOf(request) + Be32(seeders) + Be32(completed) + Be32(leechers);
}
// Error answer: action 3, transaction, then the message text with no terminator.
std::string ErrorAnswer(const std::string& request, const std::string& message) {
  return Be32(3) + TransactionOf(request) + message;
}
std::string Peer(int a, int b, int c, int d, int port) {
  // Six bytes: the address, then the port high byte first, so port 6881 becomes 0x1A 0xE1.
  return std::string{char(a), char(b), char(c), char(d), char(port >> 8), char(port & 0xFF)};
}

// A UDP tracker on 127.0.0.1 whose answers a function gives for each request; an answer may come
// from a second socket of its own (another port) instead.
struct FakeUdpTracker : LoopbackUdpServer {
  using LoopbackUdpServer::LoopbackUdpServer;
  std::string Url() const { return "udp://127.0.0.1:" + std::to_string(Port()) + "/announce"; }
  std::vector<std::string> Announces() {
    std::vector<std::string> found;
    for (const std::string& r : Requests())
      if (r.size() >= 16 && ActionOf(r) == 1) found.push_back(r);
    return found;
  }
};

// A tracker that connects any client and answers each announce with the given peers (5 leechers,
// 7 seeders) and each scrape with 4 seeders, 9 downloads and 6 leechers, as long as the request
// carries the connection id it handed out.
FakeUdpTracker::Script Serving(const std::string& peers, uint32_t interval = 1800) {
  return [=](const std::string& request) -> std::vector<FakeUdpTracker::Reply> {
    // Requests are told apart by exact size: 16 connect, 98 announce, 36 scrape. An announce or
    // scrape with any other connection id, and any other datagram, gets the "bad request" error.
    if (request.size() == 16 && ActionOf(request) == 0) return {{ConnectAnswer(request)}};
    if (request.size() == 98 && ActionOf(request) == 1 && Get64(request, 0) == kConnectionId)
      return {{AnnounceAnswer(request, interval, peers)}};
    if (request.size() == 36 && ActionOf(request) == 2 && Get64(request, 0) == kConnectionId)
      return {{ScrapeAnswer(request, 4, 9, 6)}};
    return {{ErrorAnswer(request, "bad request")}};
  };
}

// ------------------------------------------------------------------------------------------------
// Through the tracker client

TEST_F(TrackerFixture, UdpAnnounceConnectsFirstAndItsPeersTakeTheHttpRoad) {
  announce.externalAddress = Address_Make(10, 0, 0, 9);
  FakeUdpTracker server(Serving(Peer(10, 0, 0, 1, 6881) + Peer(127, 0, 0, 2, 80) + Peer(224, 0, 0, 1, 80) +
                                    Peer(10, 0, 0, 9, 6881) + Peer(10, 0, 0, 3, 0) + "\x01\x02\x03",
                                10));
  UrlList_Add(list, server.Url().c_str());
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  std::vector<std::string> requests = server.Requests();
  ASSERT_GE(requests.size(), 2u);  // a scrape may follow
  EXPECT_EQ(requests[0].size(), 16u);
  // The connect carries the protocol id where later requests carry the connection id, and action
  // 0.
  EXPECT_EQ(Get64(requests[0], 0), kProtocolId);
  EXPECT_EQ(ActionOf(requests[0]), 0u);
  const std::string& a = requests[1];
  ASSERT_EQ(a.size(), 98u);
  EXPECT_EQ(Get64(a, 0), kConnectionId);
  EXPECT_EQ(ActionOf(a), 1u);
  // Bytes 16 to 56 hold the info hash and the peer id, followed by the three 8-byte totals taken
  // from the fixture's announce.
  EXPECT_EQ(a.substr(16, 20), std::string(reinterpret_cast<const char*>(announce.infoHash), 20));
  EXPECT_EQ(a.substr(36, 20), "-VC0081-abcdefghijkl");
  EXPECT_EQ(Get64(a, 56), 2u);  // downloaded
  EXPECT_EQ(Get64(a, 64), 3u);  // left
  EXPECT_EQ(Get64(a, 72), 1u);  // uploaded
  EXPECT_EQ(Get32(a, 80), 2u);  // started
  EXPECT_EQ(Get32(a, 84), 0u);  // our address: as the tracker sees it
  EXPECT_EQ(Get32(a, 88), 0xABCDu);
  EXPECT_EQ(Get32(a, 92), 0xFFFFFFFFu);
  EXPECT_EQ(uint8_t(a[96]) << 8 | uint8_t(a[97]), 6881);
  // Multicast, ourselves and port 0 are dropped as from an HTTP tracker; the stray 3 bytes are no peer.
  EXPECT_EQ(peers, (std::vector<std::string>{"10.0.0.1:6881", "127.0.0.2:80"}));
  // The interval of 10 from the tracker is raised to TRACKER_MIN_INTERVAL.
  EXPECT_EQ(Tracker_GetInterval(tracker), TRACKER_MIN_INTERVAL);
  char status[320];
  Tracker_GetStatus(tracker, status, sizeof status);
  // The status counts only the two peers kept.
  EXPECT_STREQ(status, "Received 2 peers.");
}

TEST_F(TrackerFixture, UdpConnectionIdServesItsMinuteOnly) {
  FakeUdpTracker server(Serving(""));
  UrlList_Add(list, server.Url().c_str());
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  // Waits for the first scrape, so the requests so far are connect, announce and scrape.
  ASSERT_TRUE(RunUntil([&] { return Views(tracker).at(0).scraped == 1; }));
  auto actions = [&] {
    std::vector<uint32_t> found;
    for (const std::string& r : server.Requests()) found.push_back(ActionOf(r));
    return found;
  };
  // 50 s after the connect the id is still used: the early announce goes out with no new connect
  // and no scrape.
  clock.Advance(50);
  Tracker_ContactNow(tracker);
  ASSERT_TRUE(RunUntil([&] { return server.Announces().size() == 2 && !Contacting(); }));
  EXPECT_EQ(actions(), (std::vector<uint32_t>{0, 1, 2, 1}));  // one scrape per announce interval
  // 11 s more makes 61 s since the connect, so a new connect precedes the announce.
  clock.Advance(11);
  Tracker_ContactNow(tracker);
  ASSERT_TRUE(RunUntil([&] { return server.Announces().size() == 3 && !Contacting(); }));
  EXPECT_EQ(actions(), (std::vector<uint32_t>{0, 1, 2, 1, 0, 1}));
  EXPECT_EQ(Get32(server.Announces()[1], 80), 0u);  // no event after started
}

// Each case sends a datagram that is not the answer before the answer: only the answer counts.
TEST_F(TrackerFixture, UdpDatagramsNotAnsweringTheRequestAreIgnored) {
  using Reply = FakeUdpTracker::Reply;
  // A peer that would appear in peers if any decoy datagram were taken as the answer.
  const std::string decoy = Peer(10, 9, 9, 9, 1);
  struct Case {
    const char* what;
    uint32_t action;  // the request it comes before the answer to
    std::function<Reply(const std::string& request)> before;
  } cases[] = {
      {"an announce answer to another transaction", 1,
       [&](const std::string& r) {
         std::string wrong = AnnounceAnswer(r, 60, decoy);
         // Flipping the low bit of byte 7, the last byte of the transaction id, makes the answer
         // belong to another request.
         wrong[7] = char(wrong[7] ^ 1);
         return Reply{wrong};
       }},
      {"an announce answer from another port", 1, [&](const std::string& r) { return Reply{AnnounceAnswer(r, 60, decoy), LoopbackUdpServer::kOtherPort}; }},
      {"a connect answer while announcing", 1, [&](const std::string& r) { return Reply{ConnectAnswer(r, 0xBAD)}; }},
      {"an error to another transaction", 1,
       [&](const std::string& r) { return Reply{Be32(3) + Be32(Get32(r, 12) ^ 0x100) + "go away"}; }},
      {"an empty datagram", 1, [&](const std::string&) { return Reply{""}; }},
      {"a connect answer to another transaction", 0,
       [&](const std::string& r) {
         std::string wrong = ConnectAnswer(r, 0xBAD);
         // Byte 4 is the first byte of the transaction id; its top bit is flipped.
         wrong[4] = char(wrong[4] ^ 0x80);
         return Reply{wrong};
       }},
      {"a connect answer from another port", 0, [&](const std::string& r) { return Reply{ConnectAnswer(r, 0xBAD), LoopbackUdpServer::kOtherPort}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUdpTracker::Script honest = Serving(Peer(10, 0, 0, 1, 6881));
    FakeUdpTracker server([&](const std::string& request) {
      std::vector<Reply> replies = honest(request);
      // The decoy goes first among the replies to the chosen action, with the honest answer after
      // it.
      if (ActionOf(request) == c.action) replies.insert(replies.begin(), c.before(request));
      return replies;
    });
    // Cases share the fixture's tracker, so each resets the URL list and the collected peers, and
    // deactivates and waits for idle before the next.
    UrlList_Clear(list);
    UrlList_Add(list, server.Url().c_str());
    peers.clear();
    Tracker_SetActive(tracker, 1);
    ASSERT_TRUE(Registered());
    EXPECT_EQ(peers, std::vector<std::string>{"10.0.0.1:6881"});
    // A single announce shows the decoy caused no resend; had a connect decoy's id 0xBAD been
    // taken, the announce would carry it and get the error answer.
    EXPECT_EQ(server.Announces().size(), 1u);
    Tracker_SetActive(tracker, 0);
    ASSERT_TRUE(RunUntil([this] { return Tracker_GetState(tracker) == TRACKER_IDLE; }));
  }
}

TEST_F(TrackerFixture, UdpPeerListsAndIntervalsAreBoundedByTheAnswer) {
  std::string many;
  for (int i = 0; i < 1500; i++) many += Peer(10, 1, i >> 8, i & 0xFF, 6881);
  // Case one: the five trailing bytes make no whole peer, and interval 0 becomes the minimum. Case
  // two: only what fits in UDPTRACKER_MAX_DATAGRAM bytes after the 20-byte header is read, at 6
  // bytes a peer, and the largest interval is cut to the maximum. Case three keeps 900.
  struct Case {
    const char* what;
    std::string peers;
    uint32_t interval;
    size_t expectedPeers;
    int expectedInterval;
  } cases[] = {
      {"two whole peers and five bytes", Peer(10, 0, 0, 1, 1) + Peer(10, 0, 0, 2, 2) + "12345", 0, 2,
       TRACKER_MIN_INTERVAL},
      {"more peers than a datagram we read holds", many, 0xFFFFFFFFu,
       size_t(UDPTRACKER_MAX_DATAGRAM - 20) / 6, TRACKER_MAX_INTERVAL},
      {"no peer", "", 900, 0, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUdpTracker server(Serving(c.peers, c.interval));
    UrlList_Clear(list);
    UrlList_Add(list, server.Url().c_str());
    peers.clear();
    Tracker_SetActive(tracker, 1);
    ASSERT_TRUE(Registered());
    EXPECT_EQ(peers.size(), c.expectedPeers);
    EXPECT_EQ(Tracker_GetInterval(tracker), c.expectedInterval);
    Tracker_SetActive(tracker, 0);
    ASSERT_TRUE(RunUntil([this] { return Tracker_GetState(tracker) == TRACKER_IDLE; }));
  }
}

// An error answer is the tracker's refusal with its message; an announce answer too short to read
// is an unusable answer. Both count as answers, never as silence.
TEST_F(TrackerFixture, UdpErrorAndUnusableAnswersAreTheTrackersFailures) {
  struct Case {
    const char* what;
    uint32_t action;
    std::function<std::string(const std::string& request)> reply;
    // The expected failure reason and the view's error text; a control byte in an error message
    // reads as a dot.
    const char* reason;
    const char* error;
  } cases[] = {
      {"refused at connect", 0, [](const std::string& r) { return ErrorAnswer(r, "unregistered torrent\x01"); },
       "unregistered torrent.", "unregistered torrent."},
      {"refused at announce", 1, [](const std::string& r) { return ErrorAnswer(r, "unregistered torrent\x01"); },
       "unregistered torrent.", "unregistered torrent."},
      {"announce answer cut short", 1, [](const std::string& r) { return AnnounceAnswer(r, 60, "").substr(0, 19); },
       "", "Announce answer cut short (19 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUdpTracker::Script honest = Serving("");
    FakeUdpTracker server([&](const std::string& request) -> std::vector<FakeUdpTracker::Reply> {
      // Only requests with the chosen action get the case's reply; the others are answered
      // honestly.
      if (ActionOf(request) == c.action) return {{c.reply(request)}};
      return honest(request);
    });
    UrlList_Clear(list);
    UrlList_Add(list, server.Url().c_str());
    LogCapture log;
    Tracker_SetActive(tracker, 1);
    ASSERT_TRUE(RunUntil([&] { return log.Has("Tracker returned failure "); }));
    EXPECT_FALSE(log.Has("No answer from tracker"));
    char reason[320];
    Tracker_GetFailureReason(tracker, reason, sizeof reason);
    EXPECT_STREQ(reason, c.reason);
    EXPECT_EQ(Tracker_IsRegistered(tracker), 0);
    // A cut-short answer leaves the failure reason empty and puts its description only in the
    // view's error.
    EXPECT_EQ(Views(tracker).at(0).error, std::string(c.error));
    Tracker_SetActive(tracker, 0);
    ASSERT_TRUE(RunUntil([this] { return Tracker_GetState(tracker) == TRACKER_IDLE; }));
  }
}

TEST_F(TrackerFixture, UdpScrapeOnTheAnnouncesConnectionOncePerIntervalItsCountsInTheView) {
  FakeUdpTracker server(Serving("", 60));
  UrlList_Add(list, server.Url().c_str());
  LogCapture log;
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  ASSERT_TRUE(RunUntil([&] { return Views(tracker).at(0).scraped == 1; }));
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);  // connect, announce, scrape: no second connect
  const std::string& s = requests[2];
  ASSERT_EQ(s.size(), 36u);
  EXPECT_EQ(Get64(s, 0), kConnectionId);
  EXPECT_EQ(ActionOf(s), 2u);
  // The scrape gets a transaction id of its own.
  EXPECT_NE(TransactionOf(s), TransactionOf(requests[1]));
  EXPECT_EQ(s.substr(16, 20), std::string(reinterpret_cast<const char*>(announce.infoHash), 20));
  TrackerView view = Views(tracker).at(0);
  EXPECT_EQ(view.succeeded, 1);
  EXPECT_EQ(view.counted, 1);
  EXPECT_EQ(view.seeders, 4);
  EXPECT_EQ(view.leechers, 6);
  EXPECT_EQ(view.downloads, 9);
  EXPECT_TRUE(log.Has("Tracker [" + server.Url() + "] working: 0 peers, 7 seeds, 5 leechers, next announce in 60 secs"));
  EXPECT_TRUE(log.Has("Tracker [" + server.Url() + "] scrape: 4 seeds, 6 leechers, 9 downloads"));
  char counts[96];
  Tracker_FormatCounts(&view, counts, sizeof counts);
  EXPECT_STREQ(counts, ", 4 seeds, 6 leechers, 9 downloads");

  // An early announce is not followed by a scrape; its counts replace the scrape's, the downloads stay.
  clock.Advance(20);
  // 20 s after the first contact the id is still valid, so the early announce goes out alone.
  Tracker_ContactNow(tracker);
  ASSERT_TRUE(RunUntil([&] { return server.Announces().size() == 2 && !Contacting(); }));
  view = Views(tracker).at(0);
  EXPECT_EQ(view.seeders, 7);
  EXPECT_EQ(view.leechers, 5);
  EXPECT_EQ(view.downloads, 9);
  // The regular announce an interval later is.
  clock.Advance(61);
  // 81 s in, the regular announce needs a new connect and is followed by a scrape: seven requests
  // in all.
  ASSERT_TRUE(RunUntil([&] { return server.Requests().size() == 7 && Views(tracker).at(0).seeders == 4; }));
  std::vector<uint32_t> actions;
  for (const std::string& r : server.Requests()) actions.push_back(ActionOf(r));
  EXPECT_EQ(actions, (std::vector<uint32_t>{0, 1, 2, 1, 0, 1, 2}));  // the connection id has expired
}

// A scrape that fails in any way is logged; the counts of the last good one stay, the tracker
// keeps working and the next announce comes on time.
TEST_F(TrackerFixture, FailedUdpScrapeChangesNothingButTheLog) {
  using Reply = FakeUdpTracker::Reply;
  struct Case {
    const char* what;
    std::function<std::vector<Reply>(const std::string& request)> reply;
    const char* logged;
  } cases[] = {
      {"refused", [](const std::string& r) { return std::vector<Reply>{{ErrorAnswer(r, "no scrapes")}}; },
       "scrape failed: no scrapes"},
      {"silent", [](const std::string&) { return std::vector<Reply>{}; },
       "scrape failed: No answer from tracker after 2 tries"},
      {"cut short", [](const std::string& r) { return std::vector<Reply>{{ScrapeAnswer(r, 1, 1, 1).substr(0, 19)}}; },
       "scrape failed: Scrape answer cut short (19 bytes)"},
      {"another transaction",
       [](const std::string& r) {
         std::string wrong = ScrapeAnswer(r, 1, 1, 1);
         wrong[7] = char(wrong[7] ^ 1);
         return std::vector<Reply>{{wrong}};
       },
       "scrape failed: No answer from tracker after 2 tries"},
      {"from another port", [](const std::string& r) { return std::vector<Reply>{{ScrapeAnswer(r, 1, 1, 1), LoopbackUdpServer::kOtherPort}}; },
       "scrape failed: No answer from tracker after 2 tries"},
  };
  // Two tries, so a silent scrape fails with the "after 2 tries" text the cases expect.
  Tracker_SetUdpRetries(tracker, 2, 0.05);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUdpTracker::Script honest = Serving(Peer(10, 0, 0, 1, 6881), 60);
    std::atomic<int> scrapes{0};
    FakeUdpTracker server([&](const std::string& request) {
      // The first scrape is answered honestly so the view holds counts to keep; every later scrape
      // gets the case's reply.
      if (ActionOf(request) == 2 && scrapes++ > 0) return c.reply(request);
      return honest(request);
    });
    UrlList_Clear(list);
    UrlList_Add(list, server.Url().c_str());
    LogCapture log;
    Tracker_SetActive(tracker, 1);
    ASSERT_TRUE(Registered());
    ASSERT_TRUE(RunUntil([&] { return Views(tracker).at(0).scraped == 1; }));
    // 61 s on, the regular announce is due and is followed by the scrape that fails.
    clock.Advance(61);
    ASSERT_TRUE(RunUntil([&] { return log.Has(c.logged); }));
    TrackerView view = Views(tracker).at(0);
    EXPECT_EQ(view.succeeded, 1);
    EXPECT_STREQ(view.error, "");
    EXPECT_EQ(view.seeders, 7);  // the second announce's
    EXPECT_EQ(view.leechers, 5);
    EXPECT_EQ(view.downloads, 9);  // the first scrape's
    EXPECT_EQ(Tracker_IsRegistered(tracker), 1);
    EXPECT_EQ(Tracker_LastAnnounceSucceeded(tracker), 1);
    EXPECT_FALSE(log.Has("] failed:") || log.Has("Tracker failure") || log.Has("Tracker returned failure"));
    EXPECT_NEAR(Tracker_GetInterval(tracker), 60, 1);
    clock.Advance(61);
    ASSERT_TRUE(RunUntil([&] { return server.Announces().size() == 3 && !Contacting(); }));
    EXPECT_EQ(Views(tracker).at(0).succeeded, 1);
    Tracker_SetActive(tracker, 0);
    ASSERT_TRUE(RunUntil([this] { return Tracker_GetState(tracker) == TRACKER_IDLE; }));
  }
}

TEST_F(TrackerFixture, SilentUdpTrackerIsPassedOverForTheNextOfItsTier) {
  FakeUdpTracker silent([](const std::string&) { return std::vector<FakeUdpTracker::Reply>{}; });
  FakeTracker live([](const std::string&) { return Http("d8:intervali60ee"); });
  UrlList_Add(list, silent.Url().c_str());
  UrlList_Add(list, live.Url().c_str());
  // The UDP tracker never answers; after two tries the next URL, an HTTP tracker, receives the
  // announce with the started event.
  Tracker_SetUdpRetries(tracker, 2, 0.05);
  LogCapture log;
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  EXPECT_EQ(Event(live.Lines().at(0)), "started");
  EXPECT_TRUE(log.Has("Tracker [" + silent.Url() + "] failed: No answer from tracker after 2 tries"));
  // The same connect sent twice: a retransmission, not a new request.
  std::vector<std::string> sent = silent.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
}

TEST_F(TrackerFixture, UdpTrackerByHostNameAndUnusableUdpUrls) {
  FakeUdpTracker server(Serving(Peer(10, 0, 0, 1, 6881)));
  // Without a port the first URL is rejected and logged; the next URL names the host, which must
  // be resolved to reach the server.
  UrlList_Add(list, "udp://127.0.0.1/announce");  // no port
  UrlList_Add(list, ("udp://localhost:" + std::to_string(server.Port()) + "/announce").c_str());
  LogCapture log;
  Tracker_SetActive(tracker, 1);
  ASSERT_TRUE(Registered());
  EXPECT_TRUE(log.Has("Not a usable udp:// tracker URL"));
  EXPECT_EQ(peers, std::vector<std::string>{"10.0.0.1:6881"});
}

// ------------------------------------------------------------------------------------------------
// The exchange alone

TEST(UdpTracker, SilenceIsAskedAgainAfterDoublingWaitsThenGivenUp) {
  ClockReading clock(0.5);
  Socket_Init();
  {
    FakeUdpTracker silent([](const std::string&) { return std::vector<FakeUdpTracker::Reply>{}; });
    UdpTracker* udp = nullptr;
    UdpTracker_Create(&udp);
    UdpTrackerRequest request{};
    ASSERT_EQ(UdpTracker_Start(udp, silent.Url().c_str(), &request), 1);
    int result = -1;
    for (size_t tries = 1; tries <= 3; tries++) {
      // The wait doubles with each try: TRACKER_UDP_FIRST_WAIT, twice it, then four times it.
      double wait = TRACKER_UDP_FIRST_WAIT * double(1 << (tries - 1));
      ASSERT_TRUE(Until([&] {
        // Process is polled until the request of this try has arrived.
        UdpTracker_Process(udp, &result);
        return silent.Requests().size() == tries;
      }));
      // Starts far in the future, so the deadline read back comes from Watch.
      double due = 1e300;
      UdpTracker_Watch(udp, nullptr, &due);
      EXPECT_NEAR(due - Time_Seconds(), wait, 0.5) << tries;
      EXPECT_EQ(result, UDPTRACKER_RUNNING);
      // Moving the clock by the whole wait makes the next try due.
      clock.Advance(wait);
    }
    // The clock reads whole milliseconds: the wait is over once the next one begins.
    ASSERT_TRUE(Until([&] {
      UdpTracker_Process(udp, &result);
      return result != UDPTRACKER_RUNNING;
    }));
    EXPECT_EQ(result, UDPTRACKER_FAILED);
    char error[UDPTRACKER_TEXT_SIZE];
    UdpTracker_GetError(udp, error, sizeof error);
    EXPECT_STREQ(error, "No answer from tracker after 3 tries");
    // No fourth request is sent after giving up.
    EXPECT_EQ(silent.Requests().size(), 3u);
    UdpTracker_Destroy(&udp);
  }
  Socket_Term();
}

TEST(UdpTracker, AnnounceAnswersAreReadToTheirLastWholePeer) {
  // The request these answers reply to: connection id, action 1 and transaction 0xCAFE, which
  // ReadAnnounce is given as the expected transaction.
  std::string request = Be64(kConnectionId) + Be32(1) + Be32(0xCAFE);
  struct Case {
    const char* what;
    std::string datagram;
    int read;
    int peers;
    const char* refusal;
  } cases[] = {
      {"header only", AnnounceAnswer(request, 60, ""), 1, 0, ""},
      {"one peer and a byte", AnnounceAnswer(request, 60, Peer(1, 2, 3, 4, 5) + "x"), 1, 1, ""},
      {"header cut short", AnnounceAnswer(request, 60, "").substr(0, 19), 0, 0, ""},
      {"another transaction", Be32(1) + Be32(0xCAFF) + Be32(60) + Be32(0) + Be32(0), 0, 0, ""},
      {"an error", ErrorAnswer(request, std::string("no\nway", 6)), 0, 0, "no.way"},
      {"a scrape answer", Be32(2) + Be32(0xCAFE) + Be32(1) + Be32(2) + Be32(3), 0, 0, ""},
      {"seven bytes", std::string("\0\0\0\x01\0\0\xCA", 7), 0, 0, ""},
  };
  for (const Case& c : cases) {
    UdpTrackerAnswer answer{};
    // Prefilled, so an expected empty refusal shows the parser cleared it.
    char refusal[64] = "unchanged";
    int read = UdpTracker_ReadAnnounce(reinterpret_cast<const uint8_t*>(c.datagram.data()), int(c.datagram.size()),
                                       0xCAFE, &answer, refusal, sizeof refusal);
    // A 19-byte answer is shorter than the 20-byte header, and a newline in an error message reads
    // as a dot.
    EXPECT_EQ(read, c.read) << c.what;
    EXPECT_EQ(answer.peerCount, c.peers) << c.what;
    EXPECT_STREQ(refusal, c.refusal) << c.what;
    if (read) {
      EXPECT_EQ(answer.interval, 60) << c.what;
    }
  }
}

TEST(UdpTracker, ScrapeAnswersAreReadWhenTheyHoldOneTorrentsCounts) {
  std::string request = Be64(kConnectionId) + Be32(2) + Be32(0xCAFE);
  struct Case {
    const char* what;
    std::string datagram;
    int read;
    const char* refusal;
  } cases[] = {
      {"one torrent", ScrapeAnswer(request, 4, 9, 6), 1, ""},
      {"two torrents: the first counts", ScrapeAnswer(request, 4, 9, 6) + Be32(1) + Be32(1) + Be32(1), 1, ""},
      {"cut short", ScrapeAnswer(request, 4, 9, 6).substr(0, 19), 0, ""},
      {"another transaction", Be32(2) + Be32(0xCAFF) + Be32(4) + Be32(9) + Be32(6), 0, ""},
      {"an announce answer", Be32(1) + Be32(0xCAFE) + Be32(4) + Be32(9) + Be32(6), 0, ""},
      {"an error", ErrorAnswer(request, "not here"), 0, "not here"},
  };
  for (const Case& c : cases) {
    // Counts start at -1 so a parse that writes nothing cannot pass for one that read 4, 9 and 6.
    UdpTrackerScrape scrape{-1, -1, -1};
    char refusal[64] = "unchanged";
    int read = UdpTracker_ReadScrape(reinterpret_cast<const uint8_t*>(c.datagram.data()), int(c.datagram.size()),
                                     0xCAFE, &scrape, refusal, sizeof refusal);
    EXPECT_EQ(read, c.read) << c.what;
    EXPECT_STREQ(refusal, c.refusal) << c.what;
    if (read) {
      EXPECT_EQ(scrape.seeders, 4) << c.what;
      EXPECT_EQ(scrape.completed, 9) << c.what;
      EXPECT_EQ(scrape.leechers, 6) << c.what;
    }
  }
}

}  // namespace
