#include "tools/download_status.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Percent(int64_t total, int64_t left) {
  char text[16];
  EXPECT_EQ(DownloadStatus_FormatPercent(total, left, text, sizeof text), 1);
  return text;
}

std::string Rate(double rate) {
  char text[24];
  EXPECT_EQ(DownloadStatus_FormatRate(rate, text, sizeof text), 1);
  return text;
}

std::string TimeLeft(int64_t left, double rate) {
  char text[24];
  EXPECT_EQ(DownloadStatus_FormatTimeLeft(left, rate, text, sizeof text), 1);
  return text;
}

TEST(DownloadStatus, PercentShowsHundredOnlyWhenNothingIsMissing) {
  struct Case {
    int64_t total, left;
    const char* shown;
  } cases[] = {
      {1000, 1000, "0.0%"},     {1000, 999, "0.1%"},  {1000, 1, "99.9%"},
      {100000, 1, "99.9%"},     {1000, 0, "100.0%"},  {0, 0, "100.0%"},
      {int64_t(1) << 50, int64_t(1) << 49, "50.0%"},  {3, 2, "33.3%"},
  };
  for (const Case& c : cases) EXPECT_EQ(Percent(c.total, c.left), c.shown) << c.total << " " << c.left;
}

TEST(DownloadStatus, RatesInDecimalUnits) {
  EXPECT_EQ(Rate(0), "0 B/s");
  EXPECT_EQ(Rate(-5), "0 B/s");
  EXPECT_EQ(Rate(999), "999 B/s");
  EXPECT_EQ(Rate(1000), "1.0 kB/s");
  EXPECT_EQ(Rate(123456), "123.5 kB/s");
  EXPECT_EQ(Rate(4.5e6), "4.5 MB/s");
}

TEST(DownloadStatus, TimeLeftFromTheRateOrUnknown) {
  EXPECT_EQ(TimeLeft(0, 0), "0:00");
  EXPECT_EQ(TimeLeft(1000, 0), "--");
  EXPECT_EQ(TimeLeft(1000, 0.5), "--");
  EXPECT_EQ(TimeLeft(1000, 1000), "0:01");
  EXPECT_EQ(TimeLeft(1001, 1000), "0:02");
  EXPECT_EQ(TimeLeft(61000, 1000), "1:01");
  EXPECT_EQ(TimeLeft(3600000 + 59000, 1000), "1:00:59");
  EXPECT_EQ(TimeLeft(int64_t(1) << 40, 1000), "--");
}

TEST(DownloadStatus, LineCarriesEveryPart) {
  DownloadProgress progress{2000000, 500000, 250000, 1500, 3};
  char line[DOWNLOAD_STATUS_SIZE];
  ASSERT_EQ(DownloadStatus_Format(&progress, line, sizeof line), 1);
  EXPECT_EQ(std::string(line), " 75.0%  down 250.0 kB/s  up 1.5 kB/s  peers 3  left 0:02");
  progress.udtPeers = 1;
  ASSERT_EQ(DownloadStatus_Format(&progress, line, sizeof line), 1);
  EXPECT_EQ(std::string(line), " 75.0%  down 250.0 kB/s  up 1.5 kB/s  peers 3 (UDT 1)  left 0:02");
}

// A throttle stands beside its rate in the KB/s the user gave; an unthrottled rate stands alone.
TEST(DownloadStatus, ThrottlesStandBesideTheirRates) {
  DownloadProgress progress{2000000, 500000, 204800, 1500, 3};
  progress.downLimit = 200 * 1024;
  char line[DOWNLOAD_STATUS_SIZE];
  ASSERT_EQ(DownloadStatus_Format(&progress, line, sizeof line), 1);
  EXPECT_EQ(std::string(line), " 75.0%  down 204.8 kB/s (limit 200 KB/s)  up 1.5 kB/s  peers 3  left 0:03");
  progress.downLimit = 0;
  progress.upLimit = 1536;
  ASSERT_EQ(DownloadStatus_Format(&progress, line, sizeof line), 1);
  EXPECT_EQ(std::string(line), " 75.0%  down 204.8 kB/s  up 1.5 kB/s (limit 1.5 KB/s)  peers 3  left 0:03");
}

// Web seeds fetching stand beside the peers, and without any peer the plain line still shows.
TEST(DownloadStatus, WebSeedsStandBesidePeers) {
  DownloadProgress progress{2000000, 500000, 250000, 0, 3};
  progress.webSeeds = 2;
  char line[DOWNLOAD_STATUS_SIZE];
  ASSERT_EQ(DownloadStatus_Format(&progress, line, sizeof line), 1);
  EXPECT_EQ(std::string(line), " 75.0%  down 250.0 kB/s  up 0 B/s  peers 3  web seeds 2  left 0:02");
  progress.peers = 0;
  progress.trackers = 1;
  ASSERT_EQ(DownloadStatus_Format(&progress, line, sizeof line), 1);
  EXPECT_EQ(std::string(line), " 75.0%  down 250.0 kB/s  up 0 B/s  peers 0  web seeds 2  left 0:02");
}

// With no peer connected the line says why nothing moves: the addresses tried and the tracker's
// state or last error, its URL's secrets masked.
TEST(DownloadStatus, WithoutPeersTheLineSaysWhy) {
  struct Case {
    const char* what;
    int trackers;
    TrackerView tracker;
    const char* why;
  } cases[] = {
      {"no tracker in the metainfo", 0, {}, "no tracker"},
      {"not contacted yet", 1, {}, "tracker not contacted yet"},
      {"first contact under way", 1, {"http://t.example/announce", 1, 0, 0, ""},
       "tracker http://t.example/announce: contacting"},
      {"refused", 2, {"http://127.0.0.1:9/announce", 0, 0, 0, "Reset - Connection refused"},
       "tracker http://127.0.0.1:9/announce: Reset - Connection refused"},
      {"refused, trying again", 1, {"http://127.0.0.1:9/announce", 1, 0, 0, "Timed out"},
       "tracker http://127.0.0.1:9/announce: Timed out; contacting again"},
      {"its failure reason, passkey masked", 1,
       {"http://u:secret@t.example/a?passkey=hidden", 0, 0, 0, "unregistered torrent"},
       "tracker http://u:***@t.example/a?passkey=***: unregistered torrent"},
      {"answered", 1, {"http://t.example/announce", 0, 1, 0, "", 7, 1800},
       "tracker http://t.example/announce: working, 7 peers, next announce in 1800 s"},
      {"answered with one peer", 1, {"udp://t.example:80", 0, 1, 0, "", 1, 0},
       "tracker udp://t.example:80: working, 1 peer, next announce in 0 s"},
      {"answered, the tracker's counts known", 1, {"udp://t.example:80", 0, 1, 0, "", 3, 60, 1, 12, 40},
       "tracker udp://t.example:80: working, 3 peers, 12 seeds, 40 leechers, next announce in 60 s"},
      {"answered and scraped", 1, {"udp://t.example:80", 0, 1, 0, "", 3, 60, 1, 12, 40, 1, 0},
       "tracker udp://t.example:80: working, 3 peers, 12 seeds, 40 leechers, 0 downloads, next announce in 60 s"},
      {"stopped announce answered", 1, {"http://t.example/announce", 0, 1, 0, "", 0, -1},
       "tracker http://t.example/announce: announced"},
      {"every one failed", 3, {"http://t.example/announce", 0, 0, 1, "Timed out", 0, 240},
       "tracker http://t.example/announce: Timed out; all failed, next round in 240 s"},
  };
  for (const Case& c : cases) {
    DownloadProgress progress{2000000, 2000000, 0, 0, 0, 4, 3, c.trackers, {c.tracker}, 1};
    char line[DOWNLOAD_STATUS_SIZE];
    ASSERT_EQ(DownloadStatus_Format(&progress, line, sizeof line), 1);
    EXPECT_EQ(std::string(line),
              std::string("  0.0%  down 0 B/s  up 0 B/s  peers 0  left --  no peers (3 of 4 addresses tried), ") + c.why)
        << c.what;
  }
  // A connected peer, or nothing missing: the plain line.
  TrackerView refused{"http://127.0.0.1:9/announce", 0, 0, 0, "refused"};
  DownloadProgress connected{2000000, 2000000, 0, 0, 1, 4, 3, 1, {refused}, 1};
  DownloadProgress complete{2000000, 0, 0, 0, 0, 4, 3, 1, {refused}, 1};
  char line[DOWNLOAD_STATUS_SIZE];
  ASSERT_EQ(DownloadStatus_Format(&connected, line, sizeof line), 1);
  EXPECT_EQ(std::string(line), "  0.0%  down 0 B/s  up 0 B/s  peers 1  left --");
  ASSERT_EQ(DownloadStatus_Format(&complete, line, sizeof line), 1);
  EXPECT_EQ(std::string(line), "100.0%  down 0 B/s  up 0 B/s  peers 0  left 0:00");
}

// Each tier of trackers says its own state, in the order of the tiers.
TEST(DownloadStatus, EveryTierSaysItsState) {
  DownloadProgress progress{2000000, 2000000, 0, 0, 0, 4, 3, 3};
  progress.tiers[0] = TrackerView{"udp://127.0.0.1:9", 0, 0, 0, "No answer from tracker after 3 tries", 0, -1};
  progress.tiers[1] = TrackerView{"http://t.example/announce", 1, 0, 0, "", 0, -1};
  progress.tiers[2] = TrackerView{"http://u.example/announce", 0, 1, 0, "", 2, 60};
  progress.tierCount = 3;
  char line[DOWNLOAD_STATUS_SIZE];
  ASSERT_EQ(DownloadStatus_Format(&progress, line, sizeof line), 1);
  EXPECT_EQ(std::string(line),
            "  0.0%  down 0 B/s  up 0 B/s  peers 0  left --  no peers (3 of 4 addresses tried), "
            "tracker udp://127.0.0.1:9: No answer from tracker after 3 tries; "
            "tracker http://t.example/announce: contacting; "
            "tracker http://u.example/announce: working, 2 peers, next announce in 60 s");
}

}  // namespace
