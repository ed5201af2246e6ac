/*
 * Runs one UDP tracker exchange at a time without blocking: a host lookup, a connect request that
 * obtains a connection id, then an announce (asking for peers) or a scrape (asking for counts).
 * UdpTracker_Start or UdpTracker_StartScrape stores the request and begins the exchange. The
 * caller then calls UdpTracker_Process repeatedly until the result leaves UDPTRACKER_RUNNING,
 * using UdpTracker_Watch to learn which socket to wait on and when the next lookup poll or resend
 * is due. The phase field decides what each Process turn does. A connection id younger than
 * kConnectionLife is reused by the next exchange to the same host and port, which skips both
 * lookup and connect.
 */
#include "BASE/udptracker.h"

#include <cstring>

#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/random.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "corelib/url.h"

static const char THIS_MODULE[] = "BASE/udptracker";
DEBUG_CLASS(UdpTracker_Class, "BASE/udptracker");

namespace {

// Every connect request opens with this fixed value in place of a connection id; SendConnect
// writes it as the first eight bytes.
constexpr uint64_t kProtocolId = 0x41727101980ULL;
constexpr uint32_t kActionConnect = 0;
constexpr uint32_t kActionAnnounce = 1;
constexpr uint32_t kActionScrape = 2;
constexpr uint32_t kActionError = 3;
// A connect request is id 8 + action 4 + transaction 4 = 16 bytes. An announce adds a 20-byte
// hash, a 20-byte peer id, three 8-byte counters, four 4-byte fields and a 2-byte port:
// 16+40+24+16+2 = 98. A scrape is 16 plus one 20-byte hash = 36.
constexpr int kConnectSize = 16;
constexpr int kAnnounceSize = 98;
constexpr int kScrapeSize = 36;
// An announce answer starts with five 4-byte fields (action, transaction, interval, leechers,
// seeders) = 20 bytes, followed by 6-byte peer entries.
constexpr int kAnswerHeader = 20;
constexpr int kScrapeAnswerSize = 20;  // the header and one torrent's counts
constexpr int kPeerSize = 6;
constexpr double kConnectionLife = 60;      // seconds a connection id may be used
constexpr double kLookupPollSeconds = 0.01;  // the lookup runs on a worker of its own
// Caps the datagrams drained per Process call, so a stream of stray datagrams cannot hold up the
// caller.
constexpr int kReadsPerTurn = 16;
constexpr int kDefaultTries = 3;
constexpr double kDefaultFirstWait = 1.5;

enum Phase { kIdle, kLookup, kConnecting, kAnnouncing, kScraping };

// Reads big-endian: the bytes 00 00 00 03 give 3 (kActionError).
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

uint8_t* Put32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(value >> (24 - 8 * i));
  return p + 4;
}

uint8_t* Put64(uint8_t* p, uint64_t value) { return Put32(Put32(p, uint32_t(value >> 32)), uint32_t(value)); }

void Printable(const uint8_t* data, int length, char* out, int size) {
  int w = 0;
  // Copies at most size-1 bytes and turns each non-printable byte into '.'. With size 1, only the
  // terminator is written.
  for (int i = 0; i < length && w < size - 1; i++) out[w++] = (data[i] >= ' ' && data[i] < 127) ? char(data[i]) : '.';
  out[w] = 0;
}

}  // namespace

struct UdpTracker {
  const char* classHandle;
  int tries;
  double firstWait;
  char host[HOST_NAME_SIZE];
  int port;
  HostLookup* lookup;
  IpAddress address;
  Socket* socket;
  uint64_t connectionId;
  double connectedAt;  // valid while hasConnection
  int hasConnection;
  UdpTrackerRequest request;
  int scrape;  // the exchange asks for counts, not for peers
  int phase;
  int result;
  // Random per request; Refusal, Read and Receive accept only answers that echo it.
  uint32_t transaction;
  // Sized for the largest request (the announce) and kept unchanged so Resend can transmit it
  // again.
  uint8_t sent[kAnnounceSize];
  int sentLength;
  // The number of resends of the current request; each one doubles AnswerWait.
  int attempt;
  double sentAt;
  uint8_t datagram[UDPTRACKER_MAX_DATAGRAM];
  UdpTrackerAnswer answer;
  UdpTrackerScrape counts;
  char error[UDPTRACKER_TEXT_SIZE];
};

namespace {

// Records the message, returns to idle and ends the exchange with the given result
// (UDPTRACKER_FAILED by default). The format takes one %s.
void Fail(UdpTracker* u, const char* format, const char* detail, int result = UDPTRACKER_FAILED) {
  Text_Format(u->error, UDPTRACKER_TEXT_SIZE, format, detail);
  Debug_Print("UDP tracker %s: %s\n", u->host, u->error);
  u->phase = kIdle;
  u->result = result;
}

// Sends the datagram composed in u->sent; the wait for its answer starts now.
void Transmit(UdpTracker* u) {
  int count = 0;
  // Stamped before the write, so a send that fails is retried by Resend after the wait, like a
  // lost datagram.
  u->sentAt = Time_Seconds();
  if (!Socket_WriteIP(u->socket, u->address, u->port, u->sent, u->sentLength, &count))
    Debug_Print("UDP tracker %s: send failed - %s\n", u->host, Socket_GetErrorText(u->socket));
}

bool NewTransaction(UdpTracker* u) {
  u->attempt = 0;
  // Each request gets a fresh transaction and restarts the attempt count. Without random bytes,
  // the exchange fails.
  if (Random_SecureBytes(&u->transaction, sizeof u->transaction)) return true;
  Fail(u, "%s", "no transaction id");
  return false;
}

void SendConnect(UdpTracker* u) {
  if (!NewTransaction(u)) return;
  uint8_t* p = Put64(u->sent, kProtocolId);
  p = Put32(Put32(p, kActionConnect), u->transaction);
  u->sentLength = int(p - u->sent);
  u->phase = kConnecting;
  Transmit(u);
}

void SendAnnounce(UdpTracker* u) {
  if (!NewTransaction(u)) return;
  const UdpTrackerRequest& r = u->request;
  uint8_t* p = Put64(u->sent, u->connectionId);
  p = Put32(Put32(p, kActionAnnounce), u->transaction);
  std::memcpy(p, r.infoHash, 20);
  std::memcpy(p + 20, r.peerId, 20);
  // The three counters start after the hash and peer id, at byte 56, as 64-bit big-endian values.
  p = Put64(Put64(Put64(p + 40, uint64_t(r.downloaded)), uint64_t(r.left)), uint64_t(r.uploaded));
  p = Put32(Put32(Put32(p, uint32_t(r.event)), 0), r.key);
  p = Put32(p, 0xFFFFFFFFu);  // as many peers as the tracker likes
  p[0] = uint8_t(r.port >> 8);
  p[1] = uint8_t(r.port);
  // p + 2 counts the two port bytes, giving 98.
  u->sentLength = int(p + 2 - u->sent);
  u->phase = kAnnouncing;
  Transmit(u);
}

void SendScrape(UdpTracker* u) {
  if (!NewTransaction(u)) return;
  uint8_t* p = Put64(u->sent, u->connectionId);
  p = Put32(Put32(p, kActionScrape), u->transaction);
  std::memcpy(p, u->request.infoHash, 20);
  u->sentLength = kScrapeSize;
  u->phase = kScraping;
  Transmit(u);
}

// The request the exchange is for, once connected.
void SendQuery(UdpTracker* u) {
  if (u->scrape)
    SendScrape(u);
  else
    SendAnnounce(u);
}

// Example: with an id received at t=100, a request at t=159.9 reuses it, while one at t=160 sends
// a new connect.
bool Connected(const UdpTracker* u) { return u->hasConnection && Time_Seconds() - u->connectedAt < kConnectionLife; }

void SendRequest(UdpTracker* u) {
  if (Connected(u)) return SendQuery(u);
  // Cleared so an expired id can never be reused.
  u->hasConnection = 0;
  SendConnect(u);
}

bool AwaitingAnswer(const UdpTracker* u) {
  return u->phase == kConnecting || u->phase == kAnnouncing || u->phase == kScraping;
}

void PollLookup(UdpTracker* u) {
  int state = HOST_LOOKUP_PENDING, error = 0;
  HostRecord record{};
  Host_LookupPoll(u->lookup, &state, &record, &error);
  if (state == HOST_LOOKUP_PENDING) return;
  // The finished lookup is destroyed before either outcome is handled, leaving u->lookup null.
  Host_LookupDestroy(&u->lookup);
  if (state == HOST_LOOKUP_FAILED) return Fail(u, "No DNS entry found for host - %s", Socket_ErrorText(error));
  u->address = record.address;
  SendRequest(u);
}

// An error answer (action 3) to the request in flight ends the exchange with its message.
bool Refusal(UdpTracker* u, int length) {
  if (length < 8 || Get32(u->datagram) != kActionError || Get32(u->datagram + 4) != u->transaction) return false;
  char message[UDPTRACKER_TEXT_SIZE];
  Printable(u->datagram + 8, length - 8, message, sizeof message);
  // A rejected request drops the connection id, so the next exchange connects again.
  u->hasConnection = 0;
  Fail(u, "%s", message, UDPTRACKER_REFUSED);
  return true;
}

// An answer of the request's action to the request in flight, too short to read.
bool CutShort(UdpTracker* u, int length) {
  // Reached only after the full parse has failed, so a matching header here means the body was too
  // short.
  uint32_t action = u->scrape ? kActionScrape : kActionAnnounce;
  if (length < 8 || Get32(u->datagram) != action || Get32(u->datagram + 4) != u->transaction) return false;
  char bytes[16];
  Text_Format(bytes, sizeof bytes, "%d", length);
  Fail(u, u->scrape ? "Scrape answer cut short (%s bytes)" : "Announce answer cut short (%s bytes)", bytes,
       UDPTRACKER_UNUSABLE);
  return true;
}

bool Answered(UdpTracker* u) {
  u->phase = kIdle;
  u->result = UDPTRACKER_ANSWERED;
  return true;
}

// The answer to the announce or scrape in flight; false when the datagram is none.
bool Read(UdpTracker* u, int length) {
  if (u->phase == kAnnouncing && UdpTracker_ReadAnnounce(u->datagram, length, u->transaction, &u->answer, nullptr, 0))
    return Answered(u);
  if (u->phase == kScraping && UdpTracker_ReadScrape(u->datagram, length, u->transaction, &u->counts, nullptr, 0))
    return Answered(u);
  return (u->phase == kAnnouncing || u->phase == kScraping) && CutShort(u, length);
}

// One datagram from the tracker's endpoint: the answer to the request in flight, or ignored.
void Receive(UdpTracker* u, int length) {
  if (Refusal(u, length) || Read(u, length)) return;
  if (u->phase == kConnecting && length >= kConnectSize && Get32(u->datagram) == kActionConnect &&
      Get32(u->datagram + 4) == u->transaction) {
    // A connect answer is action, transaction and then the 8-byte id, at offsets 8 to 15.
    u->connectionId = uint64_t(Get32(u->datagram + 8)) << 32 | Get32(u->datagram + 12);
    u->hasConnection = 1;
    u->connectedAt = Time_Seconds();
    // Sends the query at once; it gets a new transaction, so a late duplicate connect answer is
    // ignored.
    return SendQuery(u);
  }
  Debug_Print("UDP tracker %s: answer of %d bytes not for this request - ignored\n", u->host, length);
}

void ReadAnswers(UdpTracker* u) {
  // Stops as soon as the exchange ends, even partway through the loop.
  for (int reads = 0; reads < kReadsPerTurn && u->result == UDPTRACKER_RUNNING; reads++) {
    IpAddress from{};
    int fromPort = 0, count = 0;
    if (!Socket_ReadIP(u->socket, &from, &fromPort, u->datagram, sizeof u->datagram, &count)) {
      Debug_Print("UDP tracker %s: receive failed - %s\n", u->host, Socket_GetErrorText(u->socket));
      return;
    }
    // Zero bytes from port 0 is taken to mean nothing more is waiting on the non-blocking socket.
    if (count == 0 && fromPort == 0) return;
    // Datagrams from any other endpoint are skipped but still count toward kReadsPerTurn.
    if (!Address_Equal(from, u->address) || fromPort != u->port) {
      char shown[ADDRESS_TEXT_SIZE];
      Address_Format(from, shown, sizeof shown);
      Debug_Print("UDP tracker %s: datagram from %s:%d ignored\n", u->host, shown, fromPort);
      continue;
    }
    Receive(u, count);
  }
}

// firstWait times 2^attempt: with the default 1.5, waits of 1.5, 3 and 6 seconds.
double AnswerWait(const UdpTracker* u) { return u->firstWait * double(1 << u->attempt); }

void Resend(UdpTracker* u) {
  if (Time_Seconds() - u->sentAt < AnswerWait(u)) return;
  // With 3 tries: sent at 0, resent at 1.5 and 4.5, and failed at 10.5 seconds, when attempt
  // reaches 3. Each resend repeats the same bytes and transaction.
  if (++u->attempt >= u->tries) {
    u->hasConnection = 0;
    char tries[16];
    Text_Format(tries, sizeof tries, "%d", u->tries);
    return Fail(u, "No answer from tracker after %s tries", tries);
  }
  Debug_Print("UDP tracker %s: no answer - sent again (%d)\n", u->host, u->attempt + 1);
  Transmit(u);
}

bool OpenSocket(UdpTracker* u) {
  if (Socket_IsOpen(u->socket)) return true;
  // Opened once and made non-blocking; it stays open across exchanges.
  if (Socket_Open(u->socket, SOCKET_KIND_UDP) && Socket_SetBlocking(u->socket, 0)) return true;
  Fail(u, "Unable to open a UDP socket - %s", Socket_GetErrorText(u->socket));
  // Closed again, so the next Begin retries the open.
  Socket_Close(u->socket);
  return false;
}

}  // namespace

int UdpTracker_Create(UdpTracker** udp) {
  CHECK_POINTER(udp);
  auto* made = static_cast<UdpTracker*>(MEMORY_ALLOC(sizeof(UdpTracker)));
  made->classHandle = UdpTracker_Class;
  made->tries = kDefaultTries;
  made->firstWait = kDefaultFirstWait;
  Socket_Create(&made->socket);
  *udp = made;
  return 1;
}

int UdpTracker_Destroy(UdpTracker** udp) {
  CHECK_POINTER(udp);
  if (!*udp) return 1;
  UdpTracker* u = *udp;
  CHECK_OBJECT(u, UdpTracker_Class);
  if (u->lookup) Host_LookupDestroy(&u->lookup);
  Socket_Destroy(&u->socket);
  *udp = static_cast<UdpTracker*>(MEMORY_FREE(u, sizeof(UdpTracker)));
  return 1;
}

int UdpTracker_SetRetries(UdpTracker* udp, int tries, double firstWait) {
  CHECK_OBJECT(udp, UdpTracker_Class);
  // Clamped to 1 through 8. With 8 tries and a 1.5-second first wait, the last wait is 1.5 * 2^7 =
  // 192 seconds.
  udp->tries = tries < 1 ? 1 : tries > 8 ? 8 : tries;
  udp->firstWait = firstWait > 0 ? firstWait : kDefaultFirstWait;
  return 1;
}

namespace {

// Begins the exchange set up in u->request and u->scrape.
int Begin(UdpTracker* u, const char* url) {
  if (u->lookup) Host_LookupDestroy(&u->lookup);
  u->result = UDPTRACKER_RUNNING;
  u->error[0] = 0;
  u->answer = UdpTrackerAnswer{};
  u->counts = UdpTrackerScrape{};
  char scheme[URL_SCHEME_SIZE], host[HOST_NAME_SIZE];
  int port = 0;
  Url_Split(url, scheme, sizeof scheme, host, sizeof host, &port, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  if (Text_CompareNoCase(scheme, "udp") != 0 || !host[0] || port < 1 || port > 65535) {
    Fail(u, "%s", "Not a usable udp:// tracker URL (host and port needed)");
    return 0;
  }
  // A different endpoint makes the stored connection id unusable.
  if (Text_Compare(host, u->host) != 0 || port != u->port) u->hasConnection = 0;
  Text_Copy(u->host, host, sizeof u->host);
  u->port = port;
  if (!OpenSocket(u)) return 0;
  if (Connected(u)) {
    SendQuery(u);
    // SendQuery can already have failed if no transaction id could be made.
    return u->result == UDPTRACKER_RUNNING ? 1 : 0;
  }
  u->phase = kLookup;
  if (!Host_LookupStart(&u->lookup, host)) {
    Fail(u, "No DNS entry found for host - %s", host);
    return 0;
  }
  return 1;
}

}  // namespace

int UdpTracker_Start(UdpTracker* udp, const char* url, const UdpTrackerRequest* request) {
  CHECK_OBJECT(udp, UdpTracker_Class);
  CHECK_POINTER(url);
  CHECK_POINTER(request);
  udp->request = *request;
  udp->scrape = 0;
  return Begin(udp, url);
}

int UdpTracker_StartScrape(UdpTracker* udp, const char* url, const uint8_t infoHash[20]) {
  CHECK_OBJECT(udp, UdpTracker_Class);
  CHECK_POINTER(url);
  CHECK_POINTER(infoHash);
  udp->request = UdpTrackerRequest{};
  std::memcpy(udp->request.infoHash, infoHash, sizeof udp->request.infoHash);
  udp->scrape = 1;
  return Begin(udp, url);
}

int UdpTracker_Process(UdpTracker* udp, int* result) {
  CHECK_OBJECT(udp, UdpTracker_Class);
  CHECK_POINTER(result);
  UdpTracker* u = udp;
  // The lookup can send the connect in the same turn. Reading before resending keeps an answer
  // that arrived in time from triggering a needless resend.
  if (u->phase == kLookup) PollLookup(u);
  if (AwaitingAnswer(u)) ReadAnswers(u);
  if (AwaitingAnswer(u)) Resend(u);
  *result = u->result;
  return 1;
}

int UdpTracker_Watch(UdpTracker* udp, SocketWatch* watch, double* due) {
  CHECK_OBJECT(udp, UdpTracker_Class);
  CHECK_POINTER(due);
  // A lookup offers no socket to wait on, so Process must be called again after
  // kLookupPollSeconds.
  if (udp->phase == kLookup) Time_NoteDue(due, Time_Seconds() + kLookupPollSeconds);
  if (!AwaitingAnswer(udp)) return 1;
  if (watch) SocketWatch_Add(watch, udp->socket, 0);
  // The next resend, or the final failure, is due when the current wait ends.
  Time_NoteDue(due, udp->sentAt + AnswerWait(udp));
  return 1;
}

int UdpTracker_GetAnswer(UdpTracker* udp, UdpTrackerAnswer* answer) {
  CHECK_OBJECT(udp, UdpTracker_Class);
  CHECK_POINTER(answer);
  if (udp->result != UDPTRACKER_ANSWERED || udp->scrape) return 0;
  *answer = udp->answer;
  return 1;
}

int UdpTracker_GetScrape(UdpTracker* udp, UdpTrackerScrape* scrape) {
  CHECK_OBJECT(udp, UdpTracker_Class);
  CHECK_POINTER(scrape);
  if (udp->result != UDPTRACKER_ANSWERED || !udp->scrape) return 0;
  *scrape = udp->counts;
  return 1;
}

int UdpTracker_GetError(UdpTracker* udp, char* text, int size) {
  CHECK_OBJECT(udp, UdpTracker_Class);
  CHECK_POINTER(text);
  return Text_Copy(text, udp->error, size);
}

namespace {

// The action of an answer to the transaction; an error answer's message goes to refusal.
uint32_t ActionOf(const uint8_t* data, int length, uint32_t transaction, char* refusal, int size) {
  if (refusal && size > 0) refusal[0] = 0;
  // A short datagram or a wrong transaction yields kActionError with refusal left empty; neither
  // reader accepts that action.
  if (!data || length < 8 || Get32(data + 4) != transaction) return kActionError;
  uint32_t action = Get32(data);
  if (action == kActionError && refusal && size > 0) Printable(data + 8, length - 8, refusal, size);
  return action;
}

}  // namespace

int UdpTracker_ReadAnnounce(const uint8_t* data, int length, uint32_t transaction, UdpTrackerAnswer* answer,
                            char* refusal, int size) {
  CHECK_POINTER(answer);
  if (ActionOf(data, length, transaction, refusal, size) != kActionAnnounce || length < kAnswerHeader) return 0;
  answer->interval = Get32(data + 8);
  answer->leechers = Get32(data + 12);
  answer->seeders = Get32(data + 16);
  answer->peers = data + kAnswerHeader;
  // Rounds down, so a trailing partial entry is dropped: 38 bytes give (38-20)/6 = 3 peers.
  answer->peerCount = (length - kAnswerHeader) / kPeerSize;
  return 1;
}

int UdpTracker_ReadScrape(const uint8_t* data, int length, uint32_t transaction, UdpTrackerScrape* scrape,
                          char* refusal, int size) {
  CHECK_POINTER(scrape);
  // Only one torrent's counts are read: 20 bytes after the 8-byte header.
  if (ActionOf(data, length, transaction, refusal, size) != kActionScrape || length < kScrapeAnswerSize) return 0;
  scrape->seeders = Get32(data + 8);
  scrape->completed = Get32(data + 12);
  scrape->leechers = Get32(data + 16);
  return 1;
}
