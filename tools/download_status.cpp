#include "tools/download_status.h"

#include <cmath>
#include <cstdio>

#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/content.h"
#include "BASE/iplist.h"
#include "BASE/trafshap.h"
#include "BASE/urllist.h"
#include "corelib/os_process.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "corelib/url.h"

namespace {

constexpr double kLongestEstimate = 100.0 * 3600;  // seconds; beyond it the estimate says nothing
constexpr double kSlowestRate = 1;                 // bytes per second
constexpr double kTerminalInterval = 1;            // seconds between status lines on a terminal
constexpr double kPlainInterval = 5;               // and elsewhere

}  // namespace

int DownloadStatus_FormatPercent(int64_t total, int64_t left, char* text, int size) {
  int64_t done = total - left;
  int64_t tenths = total > 0 && left > 0 ? (done > 0 ? done * 1000 / total : 0) : 1000;
  if (left > 0 && tenths >= 1000) tenths = 999;
  return Text_Format(text, size, "%d.%d%%", int(tenths / 10), int(tenths % 10)) > 0;
}

int DownloadStatus_FormatRate(double bytesPerSecond, char* text, int size) {
  double rate = bytesPerSecond > 0 ? bytesPerSecond : 0;
  if (rate < 1000) return Text_Format(text, size, "%d B/s", int(rate)) > 0;
  if (rate < 1e6) return Text_Format(text, size, "%.1f kB/s", rate / 1e3) > 0;
  return Text_Format(text, size, "%.1f MB/s", rate / 1e6) > 0;
}

int DownloadStatus_FormatLimitedRate(double bytesPerSecond, int64_t limit, char* text, int size) {
  char rate[24];
  DownloadStatus_FormatRate(bytesPerSecond, rate, sizeof rate);
  if (limit <= 0) return Text_Copy(text, rate, size);
  double kilobytes = double(limit) / 1024;
  const char* format = kilobytes == std::floor(kilobytes) ? "%s (limit %.0f KB/s)" : "%s (limit %.1f KB/s)";
  return Text_Format(text, size, format, rate, kilobytes) > 0;
}

int DownloadStatus_FormatTimeLeft(int64_t left, double bytesPerSecond, char* text, int size) {
  if (left <= 0) return Text_Copy(text, "0:00", size);
  if (!(bytesPerSecond >= kSlowestRate) || double(left) / bytesPerSecond > kLongestEstimate)
    return Text_Copy(text, "--", size);
  int64_t seconds = int64_t(std::ceil(double(left) / bytesPerSecond));
  int hours = int(seconds / 3600), minutes = int(seconds / 60 % 60), rest = int(seconds % 60);
  if (hours) return Text_Format(text, size, "%d:%.2d:%.2d", hours, minutes, rest) > 0;
  return Text_Format(text, size, "%d:%.2d", minutes, rest) > 0;
}

int DownloadStatus_FormatTracker(int trackers, const TrackerView* tracker, char* text, int size) {
  char url[TRACKER_TEXT_SIZE];
  if (trackers <= 0) return Text_Copy(text, "no tracker", size);
  if (!tracker->url[0]) return Text_Copy(text, "tracker not contacted yet", size);
  if (!Url_MaskSecrets(tracker->url, url, sizeof url)) Text_Copy(url, "(URL too long)", sizeof url);
  if (tracker->allFailed)
    return Text_Format(text, size, "tracker %s: %s; all failed, next round in %d s", url,
                       tracker->error[0] ? tracker->error : "no answer", tracker->nextAnnounce) > 0;
  if (!tracker->error[0] && !tracker->contacting && tracker->succeeded && tracker->nextAnnounce >= 0) {
    char counts[96];
    Tracker_FormatCounts(tracker, counts, sizeof counts);
    return Text_Format(text, size, "tracker %s: working, %d peer%s%s, next announce in %d s", url, tracker->peers,
                       tracker->peers == 1 ? "" : "s", counts, tracker->nextAnnounce) > 0;
  }
  const char* state = tracker->error[0] ? tracker->error : tracker->contacting ? "contacting" : "announced";
  if (tracker->error[0] && tracker->contacting)
    return Text_Format(text, size, "tracker %s: %s; contacting again", url, state) > 0;
  return Text_Format(text, size, "tracker %s: %s", url, state) > 0;
}

int DownloadStatus_FormatTrackers(int trackers, const TrackerView* tiers, int count, char* text, int size) {
  TrackerView none{};
  if (count <= 0) return DownloadStatus_FormatTracker(trackers, &none, text, size);
  text[0] = 0;
  for (int i = 0; i < count; i++) {
    char part[DOWNLOAD_STATUS_SIZE / 2];
    DownloadStatus_FormatTracker(trackers, &tiers[i], part, sizeof part);
    if ((i > 0 && !Text_Append(text, "; ", size)) || !Text_Append(text, part, size)) return 0;
  }
  return 1;
}

int DownloadStatus_Format(const DownloadProgress* progress, char* text, int size) {
  char percent[16], down[64], up[64], timeLeft[24];
  DownloadStatus_FormatPercent(progress->total, progress->left, percent, sizeof percent);
  DownloadStatus_FormatLimitedRate(progress->downRate, progress->downLimit, down, sizeof down);
  DownloadStatus_FormatLimitedRate(progress->upRate, progress->upLimit, up, sizeof up);
  DownloadStatus_FormatTimeLeft(progress->left, progress->downRate, timeLeft, sizeof timeLeft);
  char webSeeds[32] = "", udt[32] = "";
  if (progress->webSeeds > 0) Text_Format(webSeeds, sizeof webSeeds, "  web seeds %d", progress->webSeeds);
  if (progress->udtPeers > 0) Text_Format(udt, sizeof udt, " (UDT %d)", int(progress->udtPeers));
  if (progress->peers > 0 || progress->webSeeds > 0 || progress->left == 0)
    return Text_Format(text, size, "%6s  down %s  up %s  peers %d%s%s  left %s", percent, down, up,
                       int(progress->peers), udt, webSeeds, timeLeft) > 0;
  char tracker[DOWNLOAD_STATUS_SIZE / 2];
  DownloadStatus_FormatTrackers(progress->trackers, progress->tiers, progress->tierCount, tracker, sizeof tracker);
  return Text_Format(text, size, "%6s  down %s  up %s  peers 0  left %s  no peers (%d of %d addresses tried), %s",
                     percent, down, up, timeLeft, progress->tried, progress->addresses, tracker) > 0;
}

int DownloadStatus_Begin(DownloadStatusLine* line) {
  *line = DownloadStatusLine{Os_IsTerminal() == 1, Time_Seconds(), false};
  return 1;
}

int DownloadStatus_Show(DownloadStatusLine* line, Base* base) {
  BaseProgress now{};
  Base_GetProgress(base, &now);
  DownloadProgress progress{now.totalSize, now.bytesLeft};
  double average = 0, maximum = 0;
  Base_GetIncomingRates(base, &progress.downRate, &average, &maximum);
  Base_GetOutgoingRates(base, &progress.upRate, &average, &maximum);
  int64_t incoming = 0, outgoing = 0;
  Base_GetConnectionCounts(base, &incoming, &outgoing);
  progress.peers = incoming + outgoing;
  progress.udtPeers = BitBase_CountUdt(Base_GetBitBase(base));
  progress.webSeeds = Base_GetWebSeedCount(base);
  progress.downLimit = Base_GetThrottle(base, TRAFFICSHAPE_INCOMING);
  progress.upLimit = Base_GetThrottle(base, TRAFFICSHAPE_OUTGOING);
  IPList_CountTried(Base_GetIPList(base), IPLIST_KIND_PEER, &progress.addresses, &progress.tried);
  progress.trackers = UrlList_Count(Content_GetTrackerList(Base_GetContent(base)));
  Tracker_GetTierViews(Base_GetTracker(base), progress.tiers, DOWNLOAD_STATUS_TIERS, &progress.tierCount);
  char text[DOWNLOAD_STATUS_SIZE];
  DownloadStatus_Format(&progress, text, sizeof text);
  if (line->terminal) {
    text[DOWNLOAD_STATUS_TERMINAL_WIDTH] = 0;
    std::printf("\r%-*s", DOWNLOAD_STATUS_TERMINAL_WIDTH, text);
    line->open = true;
  } else {
    std::printf("%s\n", text);
  }
  std::fflush(stdout);
  return 1;
}

int DownloadStatus_ShowWhenDue(DownloadStatusLine* line, Base* base) {
  double now = Time_Seconds();
  if (now < line->nextAt) return 1;
  line->nextAt = now + (line->terminal ? kTerminalInterval : kPlainInterval);
  return DownloadStatus_Show(line, base);
}

int DownloadStatus_End(DownloadStatusLine* line) {
  if (!line->open) return 1;
  std::printf("\n");
  std::fflush(stdout);
  line->open = false;
  return 1;
}
