// libFuzzer target: tracker announce answers (bencoded peer lists, intervals, failure reasons).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "BASE/tracker.h"
#include "BASE/urllist.h"
#include "corelib/memory.h"

namespace {

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "tracker_fuzz: %s\n", what);
  std::abort();
}

int Describe(void*, TrackerAnnounce* announce) {
  *announce = TrackerAnnounce{};
  announce->port = 6881;
  return 1;
}

int AddPeer(void*, IpAddress address, int port) {
  Require(port >= 1 && port <= 65535, "peer with an unusable port");
  Require(Address_IsUsablePeer(address) == 1, "peer with an unusable address");
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_SetTracking(1);
  Memory_Init(MEMORY_MAXIMUM);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t bytesBefore = Memory_GetBytesInUse();
  {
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
  Require(Memory_GetBytesInUse() == bytesBefore, "tracked memory leaked");
  return 0;
}
