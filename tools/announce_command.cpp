#include "tools/announce_command.h"

#include <cstdio>
#include <cstring>

#include "BASE/bitpeerid.h"
#include "BASE/content.h"
#include "BASE/tracker.h"
#include "BASE/urllist.h"
#include "corelib/debug.h"
#include "corelib/random.h"
#include "corelib/socket.h"
#include "corelib/text.h"
#include "corelib/thread.h"

namespace {

constexpr int kPort = 6881;
constexpr int kFailureInterval = 2;  // seconds between tries of one tracker
constexpr double kStartLimit = 600;  // seconds for the started announce, failing over included
constexpr double kStopLimit = 60;

struct Announcer {
  Content* content;
  TrackerAnnounce announce;
};

int Describe(void* context, TrackerAnnounce* out) {
  *out = static_cast<Announcer*>(context)->announce;
  return 1;
}

int PrintPeer(void*, IpAddress address, int port) {
  char text[ADDRESS_TEXT_SIZE];
  Address_Format(address, text, sizeof text);
  std::printf("peer: %s:%d\n", text, port);
  return 1;
}

// The peer id's tail and the key are secrets the tracker ties to us: they come from the
// operating system's secure generator.
bool Prepare(Announcer* a) {
  static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  constexpr size_t kPrefix = sizeof PEERID_DEFAULT_PREFIX - 1;
  uint8_t noise[sizeof a->announce.peerId - kPrefix + 4];
  if (!Random_SecureBytes(noise, sizeof noise)) return false;
  Content_GetInfoHash(a->content, a->announce.infoHash, sizeof a->announce.infoHash);
  std::memcpy(a->announce.peerId, PEERID_DEFAULT_PREFIX, kPrefix);
  for (size_t i = kPrefix; i < sizeof a->announce.peerId; i++)
    a->announce.peerId[i] = uint8_t(alphabet[noise[i - kPrefix] % (sizeof alphabet - 1)]);
  const uint8_t* key = noise + sizeof noise - 4;
  a->announce.key = uint32_t(key[0]) << 24 | uint32_t(key[1]) << 16 | uint32_t(key[2]) << 8 | key[3];
  a->announce.port = kPort;
  a->announce.left = Content_GetTotalSize(a->content);
  return true;
}

// Turns the tracker until done() holds or the time is up, sleeping on its socket and deadline in
// between; false on time-out.
template <class Done>
bool PollUntil(Tracker* tracker, double seconds, Done done) {
  double end = Time_Seconds() + seconds;
  SocketWatch* watch = nullptr;
  SocketWatch_Create(&watch);
  bool finished = true;
  while (!done()) {
    double now = Time_Seconds();
    if (now > end) {
      finished = false;
      break;
    }
    Tracker_Process(tracker);
    if (done()) break;
    double due = end;
    Tracker_Watch(tracker, watch, &due);
    int ready = 0;
    SocketWatch_Wait(watch, due > now ? int((due - now) * 1000) + 1 : 0, &ready);
    SocketWatch_Clear(watch);
  }
  SocketWatch_Destroy(&watch);
  return finished;
}

int Fail(Tracker* tracker, const char* what) {
  char reason[TRACKER_TEXT_SIZE];
  Tracker_GetFailureReason(tracker, reason, sizeof reason);
  if (!reason[0]) Tracker_GetStatus(tracker, reason, sizeof reason);
  Debug_PrintError("%s: %s\n", what, reason);
  return 1;
}

int Announce(Tracker* tracker) {
  Tracker_SetActive(tracker, 1);
  bool answered = PollUntil(tracker, kStartLimit, [tracker] {
    int state = Tracker_GetState(tracker);
    return Tracker_AllFailed(tracker) || (Tracker_IsRegistered(tracker) && state != TRACKER_STARTING);
  });
  if (!answered || !Tracker_IsRegistered(tracker)) return Fail(tracker, "announce failed");
  std::printf("interval: %d\n", Tracker_GetInterval(tracker));
  std::fflush(stdout);
  Tracker_SetActive(tracker, 0);
  bool stopped = PollUntil(tracker, kStopLimit, [tracker] { return Tracker_GetState(tracker) == TRACKER_IDLE; });
  if (!stopped || !Tracker_LastAnnounceSucceeded(tracker)) return Fail(tracker, "stopped announce failed");
  return 0;
}

}  // namespace

int AnnounceCommand_Run(Content* content) {
  Announcer announcer{content, {}};
  UrlList* trackers = Content_GetTrackerList(content);
  if (UrlList_Count(trackers) == 0) {
    Debug_PrintError("the torrent names no tracker\n");
    return 1;
  }
  if (!Prepare(&announcer)) return 1;
  Socket_Init();
  Tracker* tracker = nullptr;
  Tracker_Create(&tracker);
  Tracker_SetDebug(tracker, 1);
  Tracker_SetFailureInterval(tracker, kFailureInterval);
  TrackerParent parent{&announcer, trackers, Describe, PrintPeer};
  Tracker_SetParent(tracker, &parent);
  int result = Announce(tracker);
  Tracker_Destroy(&tracker);
  Socket_Term();
  return result;
}
