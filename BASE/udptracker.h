// UDP tracker exchange: one announce to a "udp://host:port" tracker over a datagram socket of its
// own (or one scrape of a torrent's counts), a connect first unless the connection id is still fresh. Polled by the manager thread,
// never blocking: the host name goes to the asynchronous lookup, datagrams are sent again with a
// doubling wait and the exchange fails after a few tries. Answers count only when they come from
// the tracker's address and port and carry the transaction id of the request in flight.
#pragma once
#include <cstdint>

#include "corelib/socket.h"

struct UdpTracker;

constexpr int UDPTRACKER_EVENT_NONE = 0;
constexpr int UDPTRACKER_EVENT_COMPLETED = 1;
constexpr int UDPTRACKER_EVENT_STARTED = 2;
constexpr int UDPTRACKER_EVENT_STOPPED = 3;

constexpr int UDPTRACKER_RUNNING = 0;
constexpr int UDPTRACKER_ANSWERED = 1;
constexpr int UDPTRACKER_FAILED = 2;    // no answer, no address, no socket
constexpr int UDPTRACKER_REFUSED = 3;   // the tracker's error answer (action 3); its message is the error
constexpr int UDPTRACKER_UNUSABLE = 4;  // an answer to the request too short to read

constexpr int UDPTRACKER_TEXT_SIZE = 320;
constexpr int UDPTRACKER_MAX_DATAGRAM = 8192;  // longer answers are cut to their whole peers

struct UdpTrackerRequest {
  uint8_t infoHash[20];
  uint8_t peerId[20];
  int64_t downloaded;
  int64_t left;
  int64_t uploaded;
  int event;  // UDPTRACKER_EVENT_*
  uint32_t key;
  int port;
};

// An announce answer as read from the datagram; peers points into the datagram, six bytes each
// (address, then port most significant byte first), only whole entries counted.
struct UdpTrackerAnswer {
  int64_t interval;
  int64_t leechers;
  int64_t seeders;
  const uint8_t* peers;
  int peerCount;
};

// A scrape answer's counts for the one torrent asked about.
struct UdpTrackerScrape {
  int64_t seeders;
  int64_t completed;
  int64_t leechers;
};

int UdpTracker_Create(UdpTracker** udp);
int UdpTracker_Destroy(UdpTracker** udp);
// Tries per datagram and the first wait for its answer (seconds), doubled at each try.
int UdpTracker_SetRetries(UdpTracker* udp, int tries, double firstWait);
// Begins an announce; 0 with the error set when the URL is not a usable udp:// URL. A new host
// or port forgets the connection id.
int UdpTracker_Start(UdpTracker* udp, const char* url, const UdpTrackerRequest* request);
// Begins a scrape of one torrent, on the same terms as an announce; its answer comes through
// UdpTracker_GetScrape. Starting either exchange abandons one still running.
int UdpTracker_StartScrape(UdpTracker* udp, const char* url, const uint8_t infoHash[20]);
// One step; *result becomes one of the UDPTRACKER_ results above. Returns 1.
int UdpTracker_Process(UdpTracker* udp, int* result);
// While running: the socket joins the watch and *due becomes no later than the next resend.
int UdpTracker_Watch(UdpTracker* udp, SocketWatch* watch, double* due);
// The answer of the exchange that ended with UDPTRACKER_ANSWERED; valid until the next start.
int UdpTracker_GetAnswer(UdpTracker* udp, UdpTrackerAnswer* answer);
// The counts of the scrape that ended with UDPTRACKER_ANSWERED.
int UdpTracker_GetScrape(UdpTracker* udp, UdpTrackerScrape* scrape);
// Why the last exchange failed: the tracker's own message, a time-out or a socket error.
int UdpTracker_GetError(UdpTracker* udp, char* text, int size);

// Reads an announce answer to the given transaction. 1 for an announce answer; 0 for anything
// else, with *refusal (size bytes, may be null) holding the tracker's message of an error answer
// to that transaction, or empty.
int UdpTracker_ReadAnnounce(const uint8_t* data, int length, uint32_t transaction, UdpTrackerAnswer* answer,
                            char* refusal, int size);
// Reads a scrape answer to the given transaction: 1 with the counts of its first torrent; 0 for
// anything else, the refusal as for an announce.
int UdpTracker_ReadScrape(const uint8_t* data, int length, uint32_t transaction, UdpTrackerScrape* scrape,
                          char* refusal, int size);
