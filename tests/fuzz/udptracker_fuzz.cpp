// libFuzzer target: UDP tracker answers. The input is a run of datagrams (two length bytes, most
// significant first, a flag byte, then the datagram); a tracker on loopback answers each request of
// a tracker client with the next one, the request's transaction id written into it when the flag's
// low bit is set, so that connect, announce, scrape and error answers all reach the client. Every
// answer is also read alone as an announce answer and as a scrape answer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BASE/tracker.h"
#include "BASE/udptracker.h"
#include "BASE/urllist.h"
#include "corelib/memory.h"
#include "corelib/text.h"

namespace {

constexpr int kTurns = 64;

Socket* server = nullptr;
char url[64];

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "udptracker_fuzz: %s\n", what);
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

void ReadAlone(const uint8_t* datagram, int length) {
  UdpTrackerAnswer answer{};
  char refusal[UDPTRACKER_TEXT_SIZE];
  uint32_t transaction = length >= 8 ? uint32_t(datagram[4]) << 24 | datagram[5] << 16 | datagram[6] << 8 | datagram[7] : 0;
  UdpTrackerScrape scrape{};
  if (UdpTracker_ReadScrape(datagram, length, transaction, &scrape, refusal, sizeof refusal))
    Require(length >= 20 && scrape.seeders >= 0 && scrape.leechers >= 0, "scrape counts beyond the answer");
  if (!UdpTracker_ReadAnnounce(datagram, length, transaction, &answer, refusal, sizeof refusal)) return;
  Require(answer.peerCount >= 0 && 20 + int64_t(answer.peerCount) * 6 <= length, "more peers than the answer holds");
  Require(answer.peers == datagram + 20, "peers outside the answer");
}

// Answers the request waiting at the tracker, if any, with the next datagram; false when the
// input has none left.
bool Answer(const uint8_t** data, size_t* size) {
  uint8_t request[128];
  IpAddress from{};
  int fromPort = 0, count = 0;
  Socket_ReadIP(server, &from, &fromPort, request, sizeof request, &count);
  if (fromPort == 0) return true;
  if (*size < 3) return false;
  size_t length = size_t((*data)[0]) << 8 | (*data)[1];
  bool patch = ((*data)[2] & 1) != 0;
  *data += 3;
  *size -= 3;
  if (length > *size) length = *size;
  uint8_t datagram[UDPTRACKER_MAX_DATAGRAM + 64];
  if (length > sizeof datagram) length = sizeof datagram;
  std::memcpy(datagram, *data, length);
  *data += length;
  *size -= length;
  if (patch && length >= 8 && count >= 16) std::memcpy(datagram + 4, request + 12, 4);
  ReadAlone(datagram, int(length));
  int sent = 0;
  Socket_WriteIP(server, from, fromPort, datagram, int(length), &sent);
  return true;
}

// Requests of an earlier input's client, never answered.
void Drain() {
  uint8_t request[128];
  IpAddress from{};
  int fromPort = 0, count = 0;
  do Socket_ReadIP(server, &from, &fromPort, request, sizeof request, &count);
  while (fromPort != 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_SetTracking(1);
  Memory_Init(MEMORY_MAXIMUM);
  Socket_Init();
  Socket_Create(&server);
  Socket_Open(server, SOCKET_KIND_UDP);
  Socket_Bind(server, ADDRESS_LOOPBACK, 0);
  Socket_SetBlocking(server, 0);
  IpAddress bound{};
  int port = 0;
  Socket_GetLocalAddress(server, &bound, &port);
  Text_Format(url, sizeof url, "udp://127.0.0.1:%d/announce", port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t bytesBefore = Memory_GetBytesInUse();
  Drain();
  {
    UrlList* trackers = nullptr;
    Tracker* tracker = nullptr;
    UrlList_Create(&trackers);
    UrlList_Add(trackers, url);
    Tracker_Create(&tracker);
    Tracker_SetDebug(tracker, 0);
    Tracker_SetFailureInterval(tracker, 0);
    Tracker_SetUdpRetries(tracker, 1, 0.001);
    TrackerParent parent{nullptr, trackers, Describe, AddPeer, 0};
    Tracker_SetParent(tracker, &parent);
    Tracker_SetActive(tracker, 1);
    for (int turn = 0; turn < kTurns; turn++) {
      Tracker_Process(tracker);
      if (!Answer(&data, &size)) break;
      Tracker_Process(tracker);
    }
    int interval = Tracker_GetInterval(tracker);
    Require(interval >= 0 && interval <= TRACKER_MAX_INTERVAL, "interval out of range");
    Tracker_Destroy(&tracker);
    UrlList_Destroy(&trackers);
  }
  Require(Memory_GetBytesInUse() == bytesBefore, "tracked memory leaked");
  return 0;
}
