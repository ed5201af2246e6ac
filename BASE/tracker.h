// Tracker client: announces one torrent to its HTTP and UDP trackers, feeds the peers they return
// to its owner and fails over along the tracker list. The list's tiers announce side by side, each
// to the first of its trackers that works; a tracker out of reach is passed over at once. A state
// machine polled by the manager thread.
#pragma once
#include <cstdint>

#include "corelib/socket.h"

struct UrlList;
struct Tracker;

constexpr int TRACKER_IDLE = 0;
constexpr int TRACKER_STARTING = 1;
constexpr int TRACKER_LEECHING = 2;
constexpr int TRACKER_COMPLETED = 3;
constexpr int TRACKER_SEEDING = 4;
constexpr int TRACKER_STOPPING = 5;

constexpr int TRACKER_TEXT_SIZE = 320;
constexpr int TRACKER_MIN_INTERVAL = 30;    // seconds
constexpr int TRACKER_MAX_INTERVAL = 3600;  // seconds
constexpr int64_t TRACKER_MAX_ANSWER = 256 * 1024;
// A UDP tracker hears each datagram this often, the first wait for its answer doubling each time.
constexpr int TRACKER_UDP_TRIES = 3;
constexpr double TRACKER_UDP_FIRST_WAIT = 1.5;  // seconds

// Counters a tracker may ask for through "X-TrackerParam", in the order of their tokens.
enum TrackerCounter {
  TRACKER_IN_CONNECTIONS,
  TRACKER_OUT_CONNECTIONS,
  TRACKER_BIT_CONFIRM,
  TRACKER_BIT_CORRUPT,
  TRACKER_BIT_DISCARD,
  TRACKER_RELIABLE_READ,
  TRACKER_RELIABLE_CONFIRM,
  TRACKER_RELIABLE_CORRUPT,
  TRACKER_RELIABLE_DISCARD,
  TRACKER_COUNTER_COUNT
};

// What the owner reports for each announce.
struct TrackerAnnounce {
  uint8_t infoHash[20];
  uint8_t peerId[20];
  int port;  // listening port of the transport, else the configured one
  int64_t uploaded;
  int64_t downloaded;
  int64_t left;
  uint32_t key;
  int complete;                      // 1 when the content is complete
  char userAgent[80];                // empty: the HTTP client's own
  char proxyUrl[TRACKER_TEXT_SIZE];  // empty: no proxy
  IpAddress externalAddress;         // our own address as others see it, to skip ourselves
  int64_t counters[TRACKER_COUNTER_COUNT];
};

// The owner (the content base): its tracker list and two operations. addPeer puts a peer into
// the torrent's address list with the tracker as its source (and applies the IP filter). With
// shuffle set, the trackers of each tier are shuffled once, when the tracker first starts.
struct TrackerParent {
  void* context;
  UrlList* trackers;
  int (*describe)(void* context, TrackerAnnounce* announce);
  int (*addPeer)(void* context, IpAddress address, int port);
  int shuffle;
};

int Tracker_Create(Tracker** tracker);
int Tracker_Destroy(Tracker** tracker);
// Once only; a second call is a programming error.
int Tracker_SetParent(Tracker* tracker, const TrackerParent* parent);
int Tracker_SetDebug(Tracker* tracker, int on);
int Tracker_SetFailureInterval(Tracker* tracker, int seconds);
int Tracker_SetMaxFailures(Tracker* tracker, int count);
int Tracker_SetUdpRetries(Tracker* tracker, int tries, double firstWait);
int Tracker_SetActive(Tracker* tracker, int on);
int Tracker_IsActive(Tracker* tracker);
int Tracker_GetState(Tracker* tracker);
int Tracker_ContactNow(Tracker* tracker);
// The swarm has no peer and no address left to try: while downloading, the next announce comes at
// the tracker's minimum interval instead of its regular one. Cleared by the next contact.
int Tracker_WantPeers(Tracker* tracker);
// One poll; returns 1.
int Tracker_Process(Tracker* tracker);
// After a turn: the request's socket joins the watch, and *due becomes no later than the next
// moment the tracker has something to do.
int Tracker_Watch(Tracker* tracker, SocketWatch* watch, double* due);
// Reads one announce answer as if the current tracker had sent it: usable peers reach the owner,
// the interval and failure reason are kept. 1 when the answer was understood.
int Tracker_DecodeAnswer(Tracker* tracker, const uint8_t* data, int64_t length);
int Tracker_GetFailureReason(Tracker* tracker, char* text, int size);
int Tracker_UseFast(Tracker* tracker);

int Tracker_GetStatus(Tracker* tracker, char* text, int size);
int Tracker_GetInterval(Tracker* tracker);  // seconds until the next regular contact
int Tracker_IsRegistered(Tracker* tracker);
// 1 when, in every tier, every tracker has failed and the tier waits before it starts over (an hour
// after refusals, a doubling wait from 30 s while no tracker could be reached).
int Tracker_AllFailed(Tracker* tracker);
// 1 when the last announce that ended (any event) was answered and understood.
int Tracker_LastAnnounceSucceeded(Tracker* tracker);

// The tracker in use by a tier, as a status line shows it.
struct TrackerView {
  char url[TRACKER_TEXT_SIZE];    // contacted now or last; empty before the first contact
  int contacting;                 // a request to it is under way
  int succeeded;                  // its last announce was answered and understood
  int allFailed;                  // every tracker of the tier failed; it waits for its next round
  char error[TRACKER_TEXT_SIZE];  // why the last contact failed; empty after a success
  int peers;                      // usable peers its last answer gave
  int nextAnnounce;               // seconds until the tier's next announce; -1 while none is planned
  int counted;                    // seeders and leechers are the tracker's, from an announce or a scrape
  int seeders;
  int leechers;
  int scraped;    // downloads is known: only a scrape tells it
  int downloads;  // peers that finished the torrent, as the tracker counts them
};
// The view's counts as a working line shows them (", S seeds, L leechers, D downloads"), or empty.
int Tracker_FormatCounts(const TrackerView* view, char* text, int size);
// The first tier that registered, else the first.
int Tracker_GetView(Tracker* tracker, TrackerView* view);
// One view per tier, in the list's order of tiers, at most capacity.
int Tracker_GetTierViews(Tracker* tracker, TrackerView* views, int capacity, int* count);
