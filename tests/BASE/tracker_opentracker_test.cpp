// The tracker client against opentracker on 127.0.0.1, over HTTP and over UDP (it serves both on
// one port): started, completed and stopped as the tracker records them, and the peers of a second
// client learnt from the compact list.
#include "BASE/tracker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BASE/urllist.h"
#include "corelib/text.h"
#include "corelib/url.h"
#include "corelib/webget.h"
#include "tests/clock.h"
#include "tests/process.h"
#include "tests/testutil.h"

namespace {

const char kOpentracker[] = "/usr/bin/opentracker";
const uint8_t kInfoHash[20] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                               0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x01, 0x02, 0x03, 0x04};

struct ScrapeCounts {
  int64_t complete = -1, downloaded = -1, incomplete = -1;
};

int64_t CountAfter(const std::string& text, const std::string& key) {
  size_t at = text.find(key + "i");
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size() + 1));
}

// One client of the swarm: a tracker object and what it reports and learns.
struct Client {
  UrlList* list = nullptr;
  Tracker* tracker = nullptr;
  TrackerAnnounce announce{};
  std::vector<std::string> peers;

  Client(const std::string& url, int port, char idByte) {
    UrlList_Create(&list);
    UrlList_Add(list, url.c_str());
    Tracker_Create(&tracker);
    Tracker_SetDebug(tracker, 1);
    std::memcpy(announce.infoHash, kInfoHash, 20);
    std::memcpy(announce.peerId, "-VC0081-000000000000", 20);
    announce.peerId[19] = uint8_t(idByte);
    announce.port = port;
    announce.left = 1000;
    TrackerParent parent{
        this, list,
        [](void* context, TrackerAnnounce* out) {
          *out = static_cast<Client*>(context)->announce;
          return 1;
        },
        [](void* context, IpAddress address, int peerPort) {
          char text[ADDRESS_TEXT_SIZE];
          Address_Format(address, text, sizeof text);
          static_cast<Client*>(context)->peers.push_back(std::string(text) + ":" + std::to_string(peerPort));
          return 1;
        }};
    Tracker_SetParent(tracker, &parent);
  }
  ~Client() {
    Tracker_Destroy(&tracker);
    UrlList_Destroy(&list);
  }
  bool RunUntil(const std::function<bool()>& done) {
    for (double end = Time_Seconds() + 20; Time_Seconds() < end; Thread_Sleep(1)) {
      Tracker_Process(tracker);
      if (done()) return true;
    }
    return false;
  }
  bool ReachState(int state) {
    return RunUntil([&] { return Tracker_GetState(tracker) == state; });
  }
  bool HasPeer(const std::string& peer) const {
    for (const std::string& p : peers)
      if (p == peer) return true;
    return false;
  }
};

// The clients run with the clock of a machine that booted half a second ago; the parameter is the
// scheme of the announce URL.
struct OpentrackerFixture : testing::TestWithParam<const char*> {
  ClockReading clock{0.5};
  TempDir dir;
  int port = 0;
  std::unique_ptr<ChildProcess> process;

  void SetUp() override {
    if (!Executable(kOpentracker)) GTEST_SKIP() << "opentracker is not installed";
    Socket_Init();
    char hex[48];
    Text_ToHexLower(kInfoHash, 20, hex, sizeof hex);
    WriteWholeFile(dir / "whitelist", std::string(hex) + "\n");
    // Started as root, opentracker reads its whitelist after dropping to an unprivileged user.
    std::filesystem::permissions(dir.path, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    port = FreeLoopbackPort();
    std::string p = std::to_string(port);
    process = std::make_unique<ChildProcess>(std::vector<std::string>{kOpentracker, "-i", "127.0.0.1", "-p", p, "-P", p,
                                                                      "-d", dir.path.string(), "-w", "whitelist"},
                                             dir.path.string());
    ASSERT_TRUE(WaitForListener(port));
    ASSERT_TRUE(WhitelistLoaded());
  }
  // Announces a throw-away peer until the tracker accepts the torrent (it refuses it until it has
  // read its whitelist), then takes that peer out again.
  bool WhitelistLoaded() {
    char hash[64];
    Url_EscapeBytes(kInfoHash, 20, hash, sizeof hash);
    std::string probe = Url("/announce?info_hash=" + std::string(hash) + "&peer_id=-XX0000-000000000000&port=9&left=0");
    for (int tries = 0; tries < 100; tries++, Thread_Sleep(50)) {
      std::string answer = Get(probe + "&event=started");
      if (answer.empty() || answer.find("failure reason") != std::string::npos) continue;
      return !Get(probe + "&event=stopped").empty();
    }
    return false;
  }
  std::string Get(const std::string& url) {
    uint8_t* body = nullptr;
    int64_t length = 0;
    int status = 0;
    if (!WebGet_FetchToMemory(url.c_str(), nullptr, 65536, &body, &length, nullptr, 0, &status, nullptr, 0)) return "";
    std::string text(reinterpret_cast<char*>(body), size_t(length));
    WebGet_FreeBody(&body, length);
    return text;
  }
  void TearDown() override {
    process.reset();
    if (Executable(kOpentracker)) Socket_Term();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::string AnnounceUrl() const {
    return std::string(GetParam()) + "://127.0.0.1:" + std::to_string(port) + "/announce";
  }

  ScrapeCounts Scrape() {
    char hash[64];
    Url_EscapeBytes(kInfoHash, 20, hash, sizeof hash);
    std::string text = Get(Url("/scrape?info_hash=" + std::string(hash)));
    ScrapeCounts counts;
    counts.complete = CountAfter(text, "8:complete");
    counts.downloaded = CountAfter(text, "10:downloaded");
    counts.incomplete = CountAfter(text, "10:incomplete");
    return counts;
  }
};

TEST_P(OpentrackerFixture, StartedCompletedAndStoppedAreRecorded) {
  Client first(AnnounceUrl(), 7001, 'a');
  Tracker_SetActive(first.tracker, 1);
  ASSERT_TRUE(first.ReachState(TRACKER_LEECHING));
  int interval = Tracker_GetInterval(first.tracker);
  EXPECT_GE(interval, TRACKER_MIN_INTERVAL);
  EXPECT_LE(interval, TRACKER_MAX_INTERVAL);
  EXPECT_EQ(Scrape().incomplete, 1);

  Client second(AnnounceUrl(), 7002, 'b');
  Tracker_SetActive(second.tracker, 1);
  ASSERT_TRUE(second.ReachState(TRACKER_LEECHING));
  EXPECT_TRUE(second.HasPeer("127.0.0.1:7001"));

  first.announce.complete = 1;
  first.announce.left = 0;
  first.announce.downloaded = 1000;
  Tracker_ContactNow(first.tracker);
  ASSERT_TRUE(first.ReachState(TRACKER_SEEDING));
  ScrapeCounts afterCompleted = Scrape();
  EXPECT_EQ(afterCompleted.complete, 1);
  EXPECT_EQ(afterCompleted.downloaded, 1);
  EXPECT_EQ(afterCompleted.incomplete, 1);

  Tracker_SetActive(first.tracker, 0);
  ASSERT_TRUE(first.ReachState(TRACKER_IDLE));
  EXPECT_EQ(Tracker_LastAnnounceSucceeded(first.tracker), 1);
  ScrapeCounts afterStopped = Scrape();
  EXPECT_EQ(afterStopped.complete, 0);
  EXPECT_EQ(afterStopped.incomplete, 1);

  Tracker_SetActive(second.tracker, 0);
  ASSERT_TRUE(second.ReachState(TRACKER_IDLE));
  EXPECT_EQ(Scrape().incomplete, 0);
}

TEST_P(OpentrackerFixture, UnlistedTorrentIsRefusedWithTheTrackersReason) {
  Client stranger(AnnounceUrl(), 7003, 'c');
  stranger.announce.infoHash[0] ^= 0xFF;
  Tracker_SetMaxFailures(stranger.tracker, 1);
  Tracker_SetFailureInterval(stranger.tracker, 0);
  Tracker_SetActive(stranger.tracker, 1);
  ASSERT_TRUE(stranger.RunUntil([&] { return Tracker_AllFailed(stranger.tracker) == 1; }));
  char reason[TRACKER_TEXT_SIZE];
  Tracker_GetFailureReason(stranger.tracker, reason, sizeof reason);
  TrackerView view{};
  Tracker_GetView(stranger.tracker, &view);
  if (std::string(GetParam()) == "http") {
    EXPECT_STREQ(reason, "Requested download is not authorized for use with this tracker.");
  } else {
    // Over UDP it says no more than an announce answer of 8 bytes, without interval or counts.
    EXPECT_STREQ(view.error, "Announce answer cut short (8 bytes)");
  }
  EXPECT_EQ(Tracker_IsRegistered(stranger.tracker), 0);
}

INSTANTIATE_TEST_SUITE_P(Schemes, OpentrackerFixture, testing::Values("http", "udp"));

}  // namespace
