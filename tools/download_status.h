// The status line of a running download: progress, rates, peers and time left; and while no peer
// is connected, why: the addresses tried and the tracker's state or last error.
#pragma once
#include <cstdint>

#include "BASE/tracker.h"

constexpr int DOWNLOAD_STATUS_TIERS = 4;  // tiers a status line names

struct DownloadProgress {
  int64_t total;        // bytes of the content
  int64_t left;         // bytes still missing
  double downRate;      // bytes per second now
  double upRate;
  int64_t peers;        // connections, incoming and outgoing
  int addresses;        // peer addresses known
  int tried;            // of them, contacted at least once
  int trackers;                              // trackers the metainfo names
  TrackerView tiers[DOWNLOAD_STATUS_TIERS];  // the tracker in use by each tier
  int tierCount;
  int webSeeds;  // web seeds starting or fetching
  int64_t downLimit;  // throttles in bytes per second, 0: none
  int64_t upLimit;
  int64_t udtPeers;  // of the connections, those over UDT
};

constexpr int DOWNLOAD_STATUS_SIZE = 1024;
constexpr int DOWNLOAD_STATUS_TERMINAL_WIDTH = 79;  // a line redrawn in place must not wrap

// "NN.N%" never rounds up to 100.0% while a byte is missing.
int DownloadStatus_FormatPercent(int64_t total, int64_t left, char* text, int size);
// Decimal units: "512 B/s", "12.3 kB/s", "4.5 MB/s".
int DownloadStatus_FormatRate(double bytesPerSecond, char* text, int size);
// A rate with its throttle: "12.3 kB/s (limit 12 KB/s)" (KB of 1024 bytes, as the user gives it);
// the rate alone without one.
int DownloadStatus_FormatLimitedRate(double bytesPerSecond, int64_t limit, char* text, int size);
// "M:SS" or "H:MM:SS" at the given rate; "--" when the rate gives no useful estimate.
int DownloadStatus_FormatTimeLeft(int64_t left, double bytesPerSecond, char* text, int size);
// "NN.N%  down R  up R  peers N  left T", each rate with " (limit L KB/s)" after it when throttled,
// with "web seeds W" after the peers while any fetch; with
// no peer, no web seed and bytes missing "...  left T  no peers
// (T of A addresses tried), tracker URL: STATE[; tracker URL: STATE]..." (one per tier, the URLs'
// secrets masked).
int DownloadStatus_Format(const DownloadProgress* progress, char* text, int size);
// One tier's part: "no tracker", "tracker not contacted yet", "tracker URL: contacting",
// "...: working, N peers, next announce in S s" ("...: announced" with none planned), "...: ERROR",
// and once every tracker of the tier failed "...: ERROR; all failed, next round in S s".
int DownloadStatus_FormatTracker(int trackers, const TrackerView* tracker, char* text, int size);
// Every tier's part, joined by "; ".
int DownloadStatus_FormatTrackers(int trackers, const TrackerView* tiers, int count, char* text, int size);

struct Base;

// The line as shown: redrawn in place about once a second on a terminal, else a plain line every
// few seconds.
struct DownloadStatusLine {
  bool terminal;
  double nextAt;
  bool open;  // a line waits on the terminal for its end
};

int DownloadStatus_Begin(DownloadStatusLine* line);
// The base's progress now.
int DownloadStatus_Show(DownloadStatusLine* line, Base* base);
int DownloadStatus_ShowWhenDue(DownloadStatusLine* line, Base* base);
// Ends an open line so that the next output starts on a line of its own.
int DownloadStatus_End(DownloadStatusLine* line);
