/*
 * Fetches one HTTP or HTTPS URL at a time as a state machine of phases: queued, startup or retry,
 * host lookup, connect with an optional TLS handshake, request, response header, body, evaluate,
 * cleanup and done. WebGet_SetUrl only queues a request. WebGet_Process then advances it, either
 * looping with socket waits until the request ends (blocking) or taking one step per call, and
 * WebGet_Watch tells an outside event loop which socket and which time to wait for. All progress
 * lives in the WebGet record. SetPhase raises its entering flag so each step does its setup once,
 * and CheckBounds applies the overall time and speed limits after every step. Body bytes flow
 * through HttpResponse into the data callback, which collects into a memory buffer unless the
 * caller sets another. A persistent socket is kept for the next request to the same host and
 * scheme.
 */
#include "corelib/webget.h"

#include <cstdarg>
#include <cstring>

#include "corelib/cookies.h"
#include "corelib/debug.h"
#include "corelib/httpheader.h"
#include "corelib/httprequest.h"
#include "corelib/httpresponse.h"
#include "corelib/httpurl.h"
#include "corelib/memory.h"
#include "corelib/pool.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "corelib/tls.h"
#include "corelib/url.h"

static const char THIS_MODULE[] = "corelib/webget";
// The tag WebGet_Create stores in classHandle; each public call passes the object and this tag to
// CHECK_OBJECT.
DEBUG_CLASS(WebGet_Class, "corelib/webget");

// The public bounds are those of the modules that enforce them.
static_assert(WEBGET_TEXT_SIZE == HTTPREQUEST_TEXT_SIZE && WEBGET_TEXT_SIZE == HTTPURL_HOST_SIZE &&
              WEBGET_TEXT_SIZE == COOKIES_TEXT_SIZE);
static_assert(WEBGET_MAX_HEADER == HTTPRESPONSE_MAX_HEADER && WEBGET_MAX_HEADER == HTTPREQUEST_MAX_SIZE);
static_assert(WEBGET_MAX_COOKIES == COOKIES_MAX);

namespace {

// Upper bound for every single socket read and for each chunk SendSome writes; header and body
// blocks are this size.
constexpr int kReadSize = HTTPRESPONSE_READ_SIZE;
// Sizes both kPhaseNames and phaseSeconds, so every phase number that SetPhase may charge time to
// must be below it.
constexpr int kPhaseCount = 14;
// In blocking mode a socket wait never lasts longer than this, so time-outs and bounds are still
// checked while the socket is quiet.
constexpr int kBlockingWaitMs = 100;
// Used only by WebGet_FetchToMemory, which fixes its own attempts and retry delay (seconds).
constexpr int kFetchAttempts = 3;
constexpr int kFetchRetryDelay = 2;
constexpr int kSpeedSlots = 10;
// Room for the Cookie request line that ComposeRequest asks the cookie store for.
constexpr int kCookieLineSize = 4096;
constexpr double kLookupPollSeconds = 0.01;  // a name lookup runs on a worker of its own
constexpr double kBoundsCheckSeconds = 1;    // time-outs and speed bounds of a request in progress

// Indexed by phase number; PhaseName returns "Unknown" for 0 and for anything out of range.
const char* const kPhaseNames[kPhaseCount] = {"Unknown",  "Queued",  "Startup", "Reset", "Lookup",
                                              "Connect",  "Request", "Header",  "Body",  "Retry",
                                              "Evaluate", "Cleanup", "Done",    "Idle"};

// Bytes moved in the last slots of the low-speed window, one slot per tenth of it.
struct SpeedWindow {
  // Ring of byte counts: current is the slot being filled and slotStart the time it began. With
  // lowSpeedMs 5000 each slot spans 0.5 s.
  int64_t slots[kSpeedSlots];
  int current;
  double slotStart;
};

}  // namespace

// One request engine. The settings part survives from request to request. The request part is
// refilled by WebGet_SetUrl, the Queued step and ResetAttempt. The connection part can outlive a
// request when it is persistent.
struct WebGet {
  const char* classHandle;
  // Settings.
  int debug;
  // Set: WebGet_Process loops until the request ends. Clear: it returns after one step.
  int blocking;
  // Keeps the socket open for the next request. WebGet_SetPersistent and WebGet_SetVersion keep it
  // tied to version 1.1 or later.
  int persistent;
  double version;
  // Tries per URL; the count restarts when a redirect is followed.
  int attempts;
  // Seconds between the start of a failed attempt's connect (or request) and the next attempt.
  int retryDelay;
  // Seconds. Bounds the lookup, the connect and handshake, a quiet socket during request, header
  // and body, and an idle persistent socket.
  int timeout;
  int method;
  int cookiesOn;
  // Largest body accepted: checked against Content-Length in HeaderComplete, and passed into
  // HttpResponse and MemorySink for bodies without one.
  int64_t maxBody;
  int lowSpeedBytes;  // per second
  int lowSpeedMs;     // the window; 0 turns the rule off
  int timeLimitMs;    // 0: no limit
  // Empty means direct. Otherwise the lookup and connect go to this proxy, and https requests are
  // refused.
  char proxyUrl[URL_TEXT_SIZE];
  // Set by WebGet_SetCredentials and preferred over urlCredentials. Either one is sent only while
  // the request host equals the host of url.
  char credentials[WEBGET_TEXT_SIZE];
  char urlCredentials[WEBGET_TEXT_SIZE];
  char proxyCredentials[WEBGET_TEXT_SIZE];
  // Caller's bytes; only the pointer is stored. Evaluate clears it so the next request is not a
  // repeat of this one.
  const uint8_t* postData;
  int64_t postLength;
  // Both zero means no Range header. Cleared after each request, and when the server ignored the
  // range.
  int64_t rangeFirst;
  int64_t rangeLast;
  // Custom header nodes come from this pool. WebGet_ClearHeaders resets it instead of freeing
  // nodes one by one.
  Pool* headerPool;
  HttpRequestHeader* headers;
  Cookies* cookies;
  // MemorySink unless the caller set another.
  WebGetDataCallback dataCallback;
  void* dataContext;
  WebGetContentCallback contentCallback;
  void* contentContext;
  // The request.
  char url[URL_TEXT_SIZE];
  char requestUrl[URL_TEXT_SIZE];
  char attemptUrl[URL_TEXT_SIZE];
  // Redirect locations without a host are resolved against host and this base.
  char baseUrl[URL_TEXT_SIZE];
  char host[WEBGET_TEXT_SIZE];
  char connectedHost[WEBGET_TEXT_SIZE];  // the host the open socket reaches
  int connectedSecure;                   // ... and whether through TLS
  // From the URL's last path part, replaced by a Content-Disposition file name when the response
  // has one.
  char fileName[WEBGET_TEXT_SIZE];
  // Attempts made on the current requestUrl; StepStartup ends the request when it reaches
  // attempts.
  int attempt;
  int redirects;
  int maxRedirects;
  // entering is 1 right after SetPhase; the step functions do their one-time setup when they see
  // it and clear it.
  int phase;
  int entering;
  double phaseStart;
  // Seconds per phase over the whole request, summed by SetPhase, for LogTimes.
  double phaseSeconds[kPhaseCount];
  double requestStart;
  SpeedWindow speed;
  double connectStart;  // valid when connectStarted
  int connectStarted;
  double attemptStart;  // valid when requestStarted
  int requestStarted;
  // Time of the last byte moved or the connect; CheckIoTimeout measures quiet time from it.
  double lastIo;
  // Set in Cleanup; CloseIdle also measures a persistent socket's idle time from it.
  double endTime;
  // An HTTP status once a header is parsed; otherwise one of the WEBGET_ codes.
  int result;
  int socketError;  // the last socket error of this request, for the caller's message
  char cause[TLS_ERROR_TEXT_SIZE];  // what failed this attempt when no socket error says it
  // This attempt sent its request over the socket kept from the previous request, skipping lookup
  // and connect.
  int reused;
  // Written by the data callback through its last argument; success needs it as well as a 2xx
  // status.
  int dataSuccess;
  int success;
  // Bytes of the composed request and of the remaining POST data written so far, so StepRequest
  // can resume on the next step.
  int64_t requestSent;
  int64_t postSent;
  int64_t postOffset;  // POST data already copied behind the request
  // Buffers.
  ByteBuffer request;  // the composed request, with the POST data when it fits
  HttpResponse response;
  ByteBuffer memory;  // the memory sink
  // The connection.
  HostRecord lookedUp;
  char lookedUpHost[WEBGET_TEXT_SIZE];
  // Lookup in progress, null when none.
  HostLookup* lookup;
  // From the lookup target: the proxy's port when a proxy is set.
  int port;
  Socket* socket;
  TlsSession* tls;  // on the socket of an https:// request once its handshake began
  // Used only by WaitForSocket in blocking mode.
  SocketSet* readSet;
  SocketSet* writeSet;
  IpAddress remoteAddress;
  int remotePort;
  IpAddress localAddress;
  int localPort;
};

namespace {

// ---------------------------------------------------------------------------------------------
// Small helpers

void DebugLine(WebGet* web, const char* format, ...) {
  // Only debug output goes through here; failures are logged with Debug_Print whatever the debug
  // setting.
  if (!web->debug) return;
  va_list args;
  va_start(args, format);
  Debug_PrintV(format, args);
  va_end(args);
}

const char* PhaseName(int phase) { return (phase > 0 && phase < kPhaseCount) ? kPhaseNames[phase] : "Unknown"; }

// Charges the time since phaseStart to the phase being left. Example: Header entered at 10.0 and
// left at 10.3 adds 0.3 s to phaseSeconds[Header]. A phase of 0 or out of range is not charged.
// Every phase change goes through here so entering is raised for the new phase.
void SetPhase(WebGet* web, int phase) {
  double now = Time_Seconds();
  if (web->phase > 0 && web->phase < kPhaseCount) web->phaseSeconds[web->phase] += now - web->phaseStart;
  DebugLine(web, "Phase changed from [%s] to [%s]\n", PhaseName(web->phase), PhaseName(phase));
  web->phase = phase;
  web->phaseStart = now;
  web->entering = 1;
}

// The URL as the log may show it.
struct LogUrl {
  char text[URL_TEXT_SIZE];
  // Each URL that goes into the log is first passed through Url_MaskSecrets into this buffer.
  explicit LogUrl(const char* url) { Url_MaskSecrets(url, text, sizeof text); }
};

// ---------------------------------------------------------------------------------------------
// URL bookkeeping

// Base URL, host and file name of the request URL.
void DeriveFromRequest(WebGet* web) {
  // Called whenever requestUrl changes (WebGet_SetUrl, ResetAttempt), so host, base and file name
  // always describe the URL being fetched.
  HttpUrl_GetBase(web->requestUrl, web->baseUrl, URL_TEXT_SIZE);
  HttpUrl_GetHost(web->requestUrl, web->host, WEBGET_TEXT_SIZE);
  HttpUrl_GetFileName(web->requestUrl, web->fileName, WEBGET_TEXT_SIZE);
}

// ---------------------------------------------------------------------------------------------
// Connection

bool IsSecure(const char* url) { return Text_BeginsWithNoCase(url, "https://"); }

// The TLS session goes first because it sits on the socket. The Socket object is only closed,
// never destroyed, so the next connect reuses it.
void CloseSocket(WebGet* web) {
  Tls_Close(&web->tls);
  if (!Socket_IsOpen(web->socket)) return;
  Socket_Disconnect(web->socket);
  Socket_Close(web->socket);
}

void StopLookup(WebGet* web) {
  if (web->lookup) Host_LookupDestroy(&web->lookup);
}

// A zero result keeps the result already set. The Retry phase is handled by StepStartup, which
// then either starts a new attempt on a fresh socket or ends the request.
void Fail(WebGet* web, int result) {
  if (result) web->result = result;
  SetPhase(web, WEBGET_PHASE_RETRY);
}

// Skips any remaining attempts: the request goes straight to Cleanup with this result.
void EndNow(WebGet* web, int result) {
  web->result = result;
  SetPhase(web, WEBGET_PHASE_CLEANUP);
}

// ---------------------------------------------------------------------------------------------
// Bounds of the whole request

double SpeedSlotSeconds(WebGet* web) { return web->lowSpeedMs / 1000.0 / kSpeedSlots; }

// Called once per queued request, not per attempt or redirect, so the time limit and speed window
// span all of them.
void StartBounds(WebGet* web) {
  double now = Time_Seconds();
  web->requestStart = now;
  web->speed = SpeedWindow{};
  web->speed.slotStart = now;
}

// Moves the window on to now; the slots passed since are empty.
void AdvanceSpeed(WebGet* web, double now) {
  SpeedWindow& w = web->speed;
  double slot = SpeedSlotSeconds(web);
  if (slot <= 0 || now - w.slotStart < slot) return;
  int64_t passed = int64_t((now - w.slotStart) / slot);
  for (int64_t i = 0; i < passed && i < kSpeedSlots; i++) {
    w.current = (w.current + 1) % kSpeedSlots;
    w.slots[w.current] = 0;
  }
  w.slotStart += double(passed) * slot;
}

// Also marks the socket as active for CheckIoTimeout.
void CountIo(WebGet* web, int bytes) {
  double now = Time_Seconds();
  web->lastIo = now;
  AdvanceSpeed(web, now);
  web->speed.slots[web->speed.current] += bytes;
}

// Under the low-speed rate on average over the last window, once a whole window has passed.
bool TooSlow(WebGet* web, double now) {
  if (web->lowSpeedMs <= 0 || web->lowSpeedBytes <= 0 || now - web->requestStart < web->lowSpeedMs / 1000.0)
    return false;
  AdvanceSpeed(web, now);
  int64_t moved = 0;
  for (int64_t bytes : web->speed.slots) moved += bytes;
  double covered = (kSpeedSlots - 1) * SpeedSlotSeconds(web) + (now - web->speed.slotStart);
  return double(moved) < web->lowSpeedBytes * covered;
}

// A time-out ends the request without further attempts; the lookup and socket are dropped first.
void TimedOut(WebGet* web, const char* format, double value) {
  LogUrl shown(web->requestUrl);
  char why[128];
  Text_Format(why, sizeof why, format, value);
  Debug_Print("Request timed out - %s [%s]\n", why, shown.text);
  StopLookup(web);
  CloseSocket(web);
  EndNow(web, WEBGET_TIMED_OUT);
}

// Every phase from "Startup" to "Retry" is within the bounds.
void CheckBounds(WebGet* web) {
  if (web->phase < WEBGET_PHASE_STARTUP || web->phase > WEBGET_PHASE_RETRY) return;
  double now = Time_Seconds();
  double seconds = now - web->requestStart;
  if (web->timeLimitMs > 0 && seconds * 1000.0 > web->timeLimitMs)
    return TimedOut(web, "over the limit of %.1f s", web->timeLimitMs / 1000.0);
  if (TooSlow(web, now)) TimedOut(web, "under %.0f bytes/s on average", double(web->lowSpeedBytes));
}

// ---------------------------------------------------------------------------------------------
// Attempts

void ResetAttempt(WebGet* web) {
  Url_Normalize(web->requestUrl, URL_TEXT_SIZE);
  Text_Copy(web->attemptUrl, web->requestUrl, URL_TEXT_SIZE);
  DeriveFromRequest(web);
  web->localAddress = ADDRESS_NONE;
  web->localPort = 0;
  web->connectStarted = web->requestStarted = web->reused = 0;
  HttpResponse_Reset(&web->response);
  web->dataSuccess = web->success = 0;
  web->cause[0] = 0;
  ByteBuffer_Clear(&web->memory);
  web->result = WEBGET_RESET;
  web->attempt++;
  SetPhase(web, WEBGET_PHASE_LOOKUP);
}

// A failed attempt is repeated after the retry delay, counted from its connect (or its request on
// a reused connection); one that failed before connecting is repeated at once.
bool RetryFrom(WebGet* web, double* from) {
  if (web->reused && web->requestStarted) {
    *from = web->attemptStart;
    return true;
  }
  *from = web->connectStart;
  return web->connectStarted != 0;
}

// Runs on every step while a retry delay lasts; it returns without changing phase until the delay
// is over.
void StepStartup(WebGet* web) {
  // Read before ResetAttempt changes the phase: a retry never reuses the socket that just failed.
  bool retry = web->phase == WEBGET_PHASE_RETRY;
  StopLookup(web);
  if (web->attempt >= web->attempts) {
    CloseSocket(web);
    SetPhase(web, WEBGET_PHASE_CLEANUP);
    return;
  }
  double from = 0;
  if (web->attempt > 0 && RetryFrom(web, &from) && Time_Seconds() - from < web->retryDelay) return;
  DebugLine(web, "Attempt %d (of %d) : %d [%d]\n", web->attempt + 1, web->attempts, 1, web->retryDelay);
  ResetAttempt(web);
  // The open socket is kept only when it is persistent and reaches the same host with the same
  // scheme. Any open socket then jumps straight to Request.
  if (retry || !web->persistent || Text_CompareNoCase(web->host, web->connectedHost) != 0 ||
      web->connectedSecure != (IsSecure(web->requestUrl) ? 1 : 0))
    CloseSocket(web);
  if (Socket_IsOpen(web->socket)) {
    DebugLine(web, "Persistent connection in use - skipping connection phase\n");
    web->lastIo = Time_Seconds();
    web->reused = 1;
    SetPhase(web, WEBGET_PHASE_REQUEST);
  }
}

// A user or password in the proxy URL becomes the encoded proxy credentials that ComposeRequest
// sends when going through the proxy.
void TakeProxyCredentials(WebGet* web) {
  char user[WEBGET_TEXT_SIZE], password[WEBGET_TEXT_SIZE];
  Url_Split(web->proxyUrl, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, user, sizeof user, password,
            sizeof password);
  web->proxyCredentials[0] = 0;
  if (user[0] || password[0]) HttpRequest_EncodeCredentials(user, password, web->proxyCredentials, WEBGET_TEXT_SIZE);
}

// Remembers the name so a later request to the same host skips the lookup and reuses lookedUp.
void LookupDone(WebGet* web, const char* hostName) {
  Text_Copy(web->lookedUpHost, hostName, WEBGET_TEXT_SIZE);
  StopLookup(web);
  SetPhase(web, WEBGET_PHASE_CONNECT);
}

// The cached name is dropped so no later request trusts an address for this host.
void LookupFailed(WebGet* web, const char* target) {
  LogUrl shown(target);
  Debug_Print(web->proxyUrl[0] ? "Unable to get machine for Proxy URL '%s'\n" : "Unable to get machine for URL '%s'\n",
              shown.text);
  web->lookedUpHost[0] = 0;
  StopLookup(web);
  Fail(web, WEBGET_NO_DNS);
}

// The target is the proxy when one is set, else the request URL. It is split on every step because
// the poll path also needs the host name. Setup checks the scheme, refuses https through a proxy,
// then uses the cached address or starts a lookup on a worker. Later steps poll, and the lookup
// fails after timeout seconds in this phase.
void StepLookup(WebGet* web) {
  const char* target = web->proxyUrl[0] ? web->proxyUrl : web->requestUrl;
  char hostName[URL_TEXT_SIZE];
  int valid = Url_Split(target, nullptr, 0, hostName, sizeof hostName, &web->port, nullptr, 0, nullptr, 0, nullptr, 0,
                        nullptr, 0) &&
              Text_Length(hostName) < HOST_NAME_SIZE;
  if (web->entering) {
    web->entering = 0;
    if (!Text_BeginsWithNoCase(web->requestUrl, "http://") && !IsSecure(web->requestUrl)) {
      LogUrl shown(web->requestUrl);
      Debug_Print("Unsupported transport type '%s'\n", shown.text);
      Fail(web, WEBGET_NO_TRANSPORT);
      return;
    }
    if (IsSecure(web->requestUrl) && web->proxyUrl[0]) {
      LogUrl shown(web->requestUrl);
      Debug_Print("An https URL cannot go through the proxy (no CONNECT tunnel) '%s'\n", shown.text);
      Text_Copy(web->cause, "https through a proxy is not supported", sizeof web->cause);
      EndNow(web, WEBGET_NO_TRANSPORT);
      return;
    }
    // An unusable URL or a host name too long for HOST_NAME_SIZE counts as a failed lookup.
    if (!valid || !hostName[0]) return LookupFailed(web, target);
    if (web->lookedUpHost[0] && Text_CompareNoCase(hostName, web->lookedUpHost) == 0) return LookupDone(web, hostName);
    if (!Host_LookupStart(&web->lookup, hostName)) return LookupFailed(web, target);
  }
  int state = HOST_LOOKUP_PENDING, error = 0;
  HostRecord record{};
  Host_LookupPoll(web->lookup, &state, &record, &error);
  if (state == HOST_LOOKUP_DONE) {
    web->lookedUp = record;
    return LookupDone(web, hostName);
  }
  if (state == HOST_LOOKUP_FAILED || Time_Seconds() - web->phaseStart > web->timeout) LookupFailed(web, target);
}

// The socket error is taken before the socket is closed, since DescribeFailure reports it later.
// message is a format with one %s for the masked URL.
void ConnectFailed(WebGet* web, const char* message) {
  const IpAddress& a = web->lookedUp.address;
  web->socketError = Socket_GetError(web->socket);
  Debug_Print("Unable to connect [%s] to machine %d.%d.%d.%d:%d\n", Socket_GetErrorText(web->socket), a.octet[0],
              a.octet[1], a.octet[2], a.octet[3], web->port);
  CloseSocket(web);
  LogUrl shown(web->requestUrl);
  Debug_Print(message, shown.text);
  Fail(web, 0);
}

// The connect is non-blocking; StepConnect checks for its completion on later steps. The socket's
// own time-outs are set from timeout in milliseconds, e.g. 15 s gives 15000.
void StartConnect(WebGet* web) {
  const IpAddress& a = web->lookedUp.address;
  LogUrl shown(web->requestUrl);
  DebugLine(web, "Connecting %s (Attempt %d) to URL '%s' [%s] (C:%d) (%d.%d.%d.%d:%d)\n", "Normal", web->attempt,
            shown.text, web->host, Cookies_GetCount(web->cookies), a.octet[0], a.octet[1], a.octet[2], a.octet[3],
            web->port);
  web->connectStart = Time_Seconds();
  web->connectStarted = 1;
  web->remoteAddress = a;
  web->remotePort = web->port;
  int ms = web->timeout * 1000;
  if (!Socket_Open(web->socket, SOCKET_KIND_TCP) || !Socket_SetTimeouts(web->socket, ms, ms, ms) ||
      !Socket_SetBlocking(web->socket, 0) || !Socket_Connect(web->socket, a, web->port))
    ConnectFailed(web, "Failed on connect callback for URL '%s'\n");
}

// Records the host and scheme that StepStartup compares before reusing this socket.
void Connected(WebGet* web) {
  web->lastIo = Time_Seconds();
  Text_Copy(web->connectedHost, web->host, WEBGET_TEXT_SIZE);
  web->connectedSecure = web->tls != nullptr;
  SetPhase(web, WEBGET_PHASE_REQUEST);
}

// A handshake that failed: a certificate that cannot be verified ends the request (another
// attempt would meet the same certificate); anything else is a failed attempt.
void HandshakeFailed(WebGet* web) {
  int socketError = 0;
  int kind = Tls_GetError(web->tls, &socketError, web->cause, sizeof web->cause);
  web->socketError = socketError;
  LogUrl shown(web->requestUrl);
  Debug_Print("TLS handshake failed for URL '%s' - %s\n", shown.text, web->cause);
  CloseSocket(web);
  if (kind == TLS_ERROR_CERTIFICATE) return EndNow(web, WEBGET_TLS_ERROR);
  Fail(web, WEBGET_TLS_ERROR);
}

// The handshake may need several steps; done is set on the step that completes it.
void StepHandshake(WebGet* web) {
  int done = 0;
  if (!Tls_Handshake(web->tls, &done)) return HandshakeFailed(web);
  if (done) {
    DebugLine(web, "TLS session established with [%s]\n", web->host);
    return Connected(web);
  }
}

// The TCP connection is made: an https request goes on with its TLS handshake.
void ConnectionMade(WebGet* web) {
  Socket_GetLocalAddress(web->socket, &web->localAddress, &web->localPort);
  Socket_GetRemoteAddress(web->socket, &web->remoteAddress, &web->remotePort);
  if (!IsSecure(web->requestUrl)) return Connected(web);
  char hostName[URL_TEXT_SIZE];
  if (!Url_Split(web->requestUrl, nullptr, 0, hostName, sizeof hostName, nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                 nullptr, 0) ||
      !Tls_Open(&web->tls, web->socket, hostName)) {
    CloseSocket(web);
    Text_Copy(web->cause, "TLS session cannot be set up", sizeof web->cause);
    return EndNow(web, WEBGET_TLS_ERROR);
  }
  StepHandshake(web);
}

// The connect timeout runs from connectStart and covers both the TCP connect and the TLS
// handshake.
void StepConnect(WebGet* web) {
  if (web->entering) {
    web->entering = 0;
    StartConnect(web);
    if (web->phase != WEBGET_PHASE_CONNECT) return;
  }
  int connected = 0;
  if (web->tls)
    StepHandshake(web);
  else if (!Socket_CheckConnect(web->socket, &connected))
    return ConnectFailed(web, "Failed on connect callback for URL '%s'\n");
  else if (connected)
    ConnectionMade(web);
  if (web->phase != WEBGET_PHASE_CONNECT) return;
  if (Time_Seconds() - web->connectStart > web->timeout) {
    CloseSocket(web);
    LogUrl shown(web->requestUrl);
    Debug_Print("Failed on connect timeout for URL '%s'\n", shown.text);
    Fail(web, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Request

bool SameHostAsSet(WebGet* web) {
  char original[WEBGET_TEXT_SIZE];
  HttpUrl_GetHost(web->url, original, sizeof original);
  return Text_CompareNoCase(original, web->host) == 0;
}

// Fails only when the request does not fit WEBGET_MAX_HEADER. POST data is copied behind the
// request when it fits, and postOffset tells how much of it went in.
bool ComposeRequest(WebGet* web) {
  char cookies[kCookieLineSize] = "";
  if (web->cookiesOn) Cookies_GetRequestLine(web->cookies, web->host, cookies, sizeof cookies);
  const char* credentials = web->credentials[0] ? web->credentials : web->urlCredentials;
  HttpRequest request{.post = web->method == WEBGET_METHOD_POST ? 1 : 0,
                      .version = web->version,
                      .keepAlive = web->persistent,
                      .url = web->requestUrl,
                      .viaProxy = web->proxyUrl[0] ? 1 : 0,
                      .host = web->host,
                      .rangeFirst = web->rangeFirst,
                      .rangeLast = web->rangeLast,
                      .postData = web->postData,
                      .postLength = web->postLength,
                      .credentials = SameHostAsSet(web) ? credentials : "",
                      .proxyCredentials = web->proxyUrl[0] ? web->proxyCredentials : "",
                      .cookies = cookies,
                      .custom = web->headers};
  return HttpRequest_Compose(&request, &web->request, &web->postOffset) != 0;
}

// Once a TLS session exists, all traffic goes through it instead of the raw socket.
bool WriteSome(WebGet* web, const uint8_t* data, int size, int* count) {
  return (web->tls ? Tls_Write(web->tls, data, size, count) : Socket_Write(web->socket, data, size, count)) != 0;
}

bool ReadSome(WebGet* web, uint8_t* block, int size, int* count) {
  return (web->tls ? Tls_Read(web->tls, block, size, count) : Socket_Read(web->socket, block, size, count)) != 0;
}

// After a read or write failed: the socket's error, or 0 when the server ended the stream cleanly
// (for TLS, only with close_notify). A TLS failure without a socket error keeps its text as the cause.
int IoError(WebGet* web) {
  if (!web->tls) return Socket_GetError(web->socket);
  int socketError = 0;
  char text[TLS_ERROR_TEXT_SIZE];
  int kind = Tls_GetError(web->tls, &socketError, text, sizeof text);
  if (kind == TLS_ERROR_CLOSED || socketError) return socketError;
  Text_Copy(web->cause, text, sizeof web->cause);
  return -1;
}

// Logs what IoError found and keeps a socket error for the caller's message.
void NoteIoError(WebGet* web, int error) {
  if (error < 0) {
    Debug_Print("TLS failure: %s\n", web->cause);
    return;
  }
  web->socketError = error;
  Debug_Print("Socket error occurred %d:[%s]\n", error, Socket_ErrorText(error));
}

// A write that takes no bytes means the socket is not ready: it returns true with *sent showing
// what remains, and the next step resumes.
bool SendSome(WebGet* web, const uint8_t* data, int64_t length, int64_t* sent) {
  while (*sent < length) {
    int64_t chunk = length - *sent;
    if (chunk > kReadSize) chunk = kReadSize;
    int count = 0;
    if (!WriteSome(web, data + *sent, int(chunk), &count)) return false;
    if (count == 0) return true;
    *sent += count;
    CountIo(web, count);
  }
  return true;
}

// Composes once on entry, then may take several steps to send. The request buffer is sent first,
// then the part of the POST data not copied into it. Example: postLength 10000 with postOffset
// 4000 leaves 6000 bytes sent from postData. Header is entered only when both are complete.
void StepRequest(WebGet* web) {
  if (web->entering) {
    web->entering = 0;
    web->attemptStart = Time_Seconds();
    web->requestStarted = 1;
    web->requestSent = web->postSent = 0;
    if (!ComposeRequest(web)) {
      Debug_Print("Request too large for the header buffer (%d)\n", WEBGET_MAX_HEADER);
      CloseSocket(web);
      EndNow(web, WEBGET_TOO_LARGE);
      return;
    }
  }
  const ByteBuffer& request = web->request;
  int64_t postLength = web->postData ? web->postLength - web->postOffset : 0;
  if (!SendSome(web, request.data, request.length, &web->requestSent) ||
      (web->requestSent == request.length &&
       !SendSome(web, web->postData ? web->postData + web->postOffset : nullptr, postLength, &web->postSent))) {
    NoteIoError(web, IoError(web));
    Fail(web, WEBGET_SOCKET_ERROR);
    return;
  }
  if (web->requestSent == request.length && web->postSent == postLength) SetPhase(web, WEBGET_PHASE_HEADER);
}

// ---------------------------------------------------------------------------------------------
// Response header

bool GetLine(WebGet* web, const char* name, char* value, int size) {
  return HttpResponse_GetLine(&web->response, name, value, size) != 0;
}

// Takes the value after "filename=" (9 characters). Quotes are dropped and spaces or semicolons
// inside them are kept. Unquoted, it stops at ';' or ' '. Example: attachment; filename="a b.txt";
// size=3 gives a b.txt. The name is then passed through HttpUrl_SafeFileName.
void ParseDisposition(WebGet* web) {
  char value[WEBGET_TEXT_SIZE];
  if (!GetLine(web, "Content-Disposition", value, sizeof value)) return;
  int at = Text_FindNoCase(value, "filename=");
  if (at < 0) return;
  char name[WEBGET_TEXT_SIZE];
  int w = 0;
  bool quoted = false;
  for (const char* p = value + at + 9; *p && w < int(sizeof name) - 1; p++) {
    if (*p == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (*p == ';' || *p == ' ')) break;
    name[w++] = *p;
  }
  name[w] = 0;
  HttpUrl_SafeFileName(name, web->fileName, WEBGET_TEXT_SIZE);
}

// A range counts as honoured when the answer is 206 with a Content-Range line, or when it is a
// 3xx. Otherwise the body starts at byte 0 and the range settings are cleared.
void CheckRange(WebGet* web) {
  if (!web->rangeFirst && !web->rangeLast) return;
  char contentRange[WEBGET_TEXT_SIZE];
  bool partial = web->result == 206 && GetLine(web, "Content-Range", contentRange, sizeof contentRange);
  if ((web->result >= 300 && web->result < 400) || partial) return;
  DebugLine(web, "Byterange mismatch %d:[%I64d-%I64d] - starting from 0\n", web->result, web->rangeFirst,
            web->rangeLast);
  web->rangeFirst = web->rangeLast = 0;
}

bool BadResponse(WebGet* web, const char* line) {
  Debug_Print("%s", line);
  web->result = WEBGET_BAD_RESPONSE;
  return false;
}

// Parses the header now in the response; false (with the result set) when it is unusable.
bool ParseResponse(WebGet* web) {
  HttpResponse* r = &web->response;
  if (r->header.length == 0) {
    LogUrl shown(web->requestUrl);
    Debug_Print("Buffer header is not filled for '%s'\n", shown.text);
    web->result = WEBGET_BAD_RESPONSE;
    return false;
  }
  if (!HttpResponse_ParseStatus(r)) return BadResponse(web, "Invalid status line in response\n");
  web->result = r->status;
  if (web->cookiesOn) Cookies_TakeHeader(web->cookies, web->host, ByteBuffer_Text(&r->header), r->header.length);
  if (!HttpResponse_ParseFraming(r)) return BadResponse(web, "Invalid Content-Length in response\n");
  ParseDisposition(web);
  CheckRange(web);
  return true;
}

// Only 301 and 302 redirect, and only with a non-empty Location; the small buffer only needs to
// show whether the value is empty.
bool IsRedirect(WebGet* web) {
  char location[8];
  return (web->result == 301 || web->result == 302) && GetLine(web, "Location", location, sizeof location) &&
         location[0];
}

// Every refusal ends in Cleanup with the 301 or 302 status as the result. Only a Location equal to
// the URL just fetched counts as a loop; longer cycles end at maxRedirects. A followed redirect
// restarts the attempt count for the new URL.
void FollowRedirect(WebGet* web) {
  // Text_Length can reach URL_TEXT_SIZE only when the location did not fit a URL buffer; such a
  // location is refused rather than cut.
  char location[URL_TEXT_SIZE + 1];  // one more: a location that does not fit is refused, not cut
  GetLine(web, "Location", location, sizeof location);
  CloseSocket(web);
  if (Text_Length(location) >= URL_TEXT_SIZE ||
      !HttpUrl_ResolveLocation(location, web->host, web->baseUrl, location, URL_TEXT_SIZE)) {
    Debug_Print("HTTP Redirect location unusable\n");
    SetPhase(web, WEBGET_PHASE_CLEANUP);
    return;
  }
  LogUrl shown(location);
  if (IsSecure(web->requestUrl) && !IsSecure(location)) {
    Debug_Print("HTTP Redirect from https to another scheme refused [%s]\n", shown.text);
    SetPhase(web, WEBGET_PHASE_CLEANUP);
    return;
  }
  if (Text_Compare(location, web->attemptUrl) == 0) {
    Debug_Print("HTTP Redirect loop detected [%s]\n", shown.text);
    SetPhase(web, WEBGET_PHASE_CLEANUP);
    return;
  }
  if (++web->redirects > web->maxRedirects) {
    Debug_Print("HTTP Redirect limit reached (%d) [%s]\n", web->maxRedirects, shown.text);
    SetPhase(web, WEBGET_PHASE_CLEANUP);
    return;
  }
  DebugLine(web, "HTTP Redirect detected [%s]\n", shown.text);
  Text_Copy(web->requestUrl, location, URL_TEXT_SIZE);
  web->attempt = 0;
  SetPhase(web, WEBGET_PHASE_STARTUP);
}

// Only a declared Content-Length can be refused here; a body without one is bounded by maxBody as
// it arrives. The content callback sees the parsed header and can stop the request before any body
// is read.
void HeaderComplete(WebGet* web) {
  if (!ParseResponse(web)) {
    CloseSocket(web);
    SetPhase(web, WEBGET_PHASE_CLEANUP);
    return;
  }
  if (IsRedirect(web)) return FollowRedirect(web);
  const HttpResponse& r = web->response;
  if (r.hasContentLength && r.contentLength > web->maxBody) {
    Debug_Print("Response body larger than %I64d bytes (%I64d)\n", web->maxBody, r.contentLength);
    CloseSocket(web);
    EndNow(web, WEBGET_TOO_LARGE);
    return;
  }
  if (web->contentCallback && !web->contentCallback(web, web->contentContext)) {
    LogUrl shown(web->requestUrl);
    Debug_Print("HTTP content blocked due to callback response [%s]\n", shown.text);
    CloseSocket(web);
    EndNow(web, WEBGET_USER_ABORT);
    return;
  }
  SetPhase(web, WEBGET_PHASE_BODY);
}

// A read that failed; false when the server closed the stream without an error.
bool ReportReadError(WebGet* web) {
  int error = IoError(web);
  CloseSocket(web);
  if (error == 0) return false;
  NoteIoError(web, error);
  return true;
}

// The header read failed: a reused connection that the server had closed before answering is
// made again at once; anything else is a failed attempt.
void HeaderReadFailed(WebGet* web) {
  bool nothingYet = web->response.header.length == 0 && web->response.interimBytes == 0;
  if (web->reused && nothingYet) {
    DebugLine(web, "Persistent connection closed by the server - reconnecting\n");
    CloseSocket(web);
    web->reused = 0;
    SetPhase(web, WEBGET_PHASE_LOOKUP);
    return;
  }
  if (!ReportReadError(web)) {
    LogUrl shown(web->requestUrl);
    Debug_Print("Connection closed inside the response header [%s]\n", shown.text);
  }
  Fail(web, WEBGET_SOCKET_ERROR);
}

void HeaderTooLarge(WebGet* web) {
  Debug_Print("Response header larger than %d bytes\n", WEBGET_MAX_HEADER);
  CloseSocket(web);
  EndNow(web, WEBGET_TOO_LARGE);
}

// Bytes read past the end of the header stay with the response and reach the body through
// HttpResponse_TakePending when the Body phase starts.
void StepHeader(WebGet* web) {
  web->entering = 0;
  uint8_t block[kReadSize];
  int count = 0;
  if (!ReadSome(web, block, kReadSize, &count)) return HeaderReadFailed(web);
  if (count == 0) return;
  CountIo(web, count);
  int found = HttpResponse_TakeHeader(&web->response, block, count);
  if (found == HTTPRESPONSE_HEADER_TOO_LARGE) return HeaderTooLarge(web);
  if (found == HTTPRESPONSE_HEADER_COMPLETE) HeaderComplete(web);
}

// ---------------------------------------------------------------------------------------------
// Body

// The response's sink: the data callback.
int DeliverBody(void* context, const uint8_t* bytes, int64_t count) {
  auto* web = static_cast<WebGet*>(context);
  if (web->dataCallback(web, web->dataContext, bytes, count, &web->dataSuccess)) return 1;
  LogUrl shown(web->requestUrl);
  Debug_Print("HTTP data refused by callback [%s]\n", shown.text);
  return 0;
}

// What the response made of body bytes; false when that ends the request.
bool BodyTaken(WebGet* web, int taken) {
  if (taken == HTTPRESPONSE_BODY_TAKEN) return true;
  web->result = taken == HTTPRESPONSE_BODY_CHUNK_ERROR ? WEBGET_CHUNKED_ERROR
                : taken == HTTPRESPONSE_BODY_TOO_LARGE ? WEBGET_TOO_LARGE
                                                       : WEBGET_USER_ABORT;
  CloseSocket(web);
  SetPhase(web, WEBGET_PHASE_CLEANUP);
  return false;
}

// The socket stays open here; Cleanup decides whether a persistent connection is kept.
void FinishBody(WebGet* web) {
  const HttpResponse& r = web->response;
  int error = Socket_GetError(web->socket);
  DebugLine(web, "Total Read [%d + %I64d (%I64d)] (%d:%s) (%d:%I64d) (%.2fsec)\n", int(r.header.length), r.total,
            web->memory.length, error, Socket_ErrorText(error), r.hasContentLength, r.contentLength,
            Time_Seconds() - web->attemptStart);
  SetPhase(web, WEBGET_PHASE_EVALUATE);
}

// The server closed the connection: the end of a body that has no length, else a cut.
void BodyClosed(WebGet* web) {
  const HttpResponse& r = web->response;
  if (!r.chunked && !r.hasContentLength && IoError(web) == 0) {
    CloseSocket(web);
    FinishBody(web);
    return;
  }
  if (!ReportReadError(web)) {
    LogUrl shown(web->requestUrl);
    if (r.chunked)
      Debug_Print("Body cut short (%I64d bytes, last chunk missing) [%s]\n", r.total, shown.text);
    else
      Debug_Print("Body cut short (%I64d of %I64d bytes) [%s]\n", r.total, r.contentLength, shown.text);
  }
  Fail(web, WEBGET_SOCKET_ERROR);
}

// On entry the bytes already read with the header are delivered first; the body may already be
// complete, e.g. a Content-Length of 0. Reads are capped at the remaining Content-Length so
// nothing of a next response on a kept socket is consumed. Example: length 1000, 900 taken: at
// most 100 bytes are read.
void StepBody(WebGet* web) {
  HttpResponse* r = &web->response;
  if (web->entering) {
    web->entering = 0;
    if (!BodyTaken(web, HttpResponse_TakePending(r, web->maxBody, DeliverBody, web))) return;
    if (HttpResponse_BodyComplete(r)) return FinishBody(web);
  }
  uint8_t block[kReadSize];
  int64_t wanted = kReadSize;
  if (r->hasContentLength && r->contentLength - r->total < wanted) wanted = r->contentLength - r->total;
  int count = 0;
  if (!ReadSome(web, block, int(wanted), &count)) return BodyClosed(web);
  if (count == 0) return;
  CountIo(web, count);
  if (!BodyTaken(web, HttpResponse_TakeBody(r, block, count, web->maxBody, DeliverBody, web))) return;
  if (HttpResponse_BodyComplete(r)) FinishBody(web);
}

// ---------------------------------------------------------------------------------------------
// End of a request

void Evaluate(WebGet* web) {
  char referer[URL_TEXT_SIZE];
  HttpUrl_GetPublic(web->requestUrl, referer, sizeof referer);
  if (Text_Length(referer) < WEBGET_TEXT_SIZE)
    HttpRequest_SetHeader(&web->headers, web->headerPool, "Referer", referer);
  web->postData = nullptr;
  web->postLength = 0;
  web->rangeFirst = web->rangeLast = 0;
  web->success = (web->dataSuccess && web->result >= 200 && web->result <= 299) ? 1 : 0;
  LogUrl shown(web->requestUrl);
  DebugLine(web, "%s (%d) (C:%d) [%s]\n", web->success ? "Successful" : "Failure", web->result,
            Cookies_GetCount(web->cookies), shown.text);
  SetPhase(web, WEBGET_PHASE_CLEANUP);
}

// Fills reason for the log. The socket is kept only after success, with no surplus bytes and a
// framed body. An explicit Connection line must then say Keep-Alive; without one, the response
// version must be 1.1 or later.
bool KeepConnection(WebGet* web, char* reason, int size) {
  char connection[64];
  bool stated = GetLine(web, "Connection", connection, sizeof connection);
  Text_Copy(reason, web->success ? (stated ? connection : "Not specified") : "None", size);
  const HttpResponse& r = web->response;
  if (!web->success || r.surplus || (!r.chunked && !r.hasContentLength && !r.noBody)) return false;
  return stated ? Text_CompareNoCase(connection, "Keep-Alive") == 0 : r.version >= 1.1;
}

void LogTimes(WebGet* web) {
  if (!web->debug) return;
  for (int phase = WEBGET_PHASE_CONNECT; phase <= WEBGET_PHASE_DONE; phase++)
    if (web->phaseSeconds[phase] > 0) Debug_Print("%-10s : %.4fs\n", PhaseName(phase), web->phaseSeconds[phase]);
  Debug_Print("%-10s : %.4fs\n", "Trans", web->requestStarted ? web->endTime - web->attemptStart : 0.0);
  Debug_Print("%-10s : %.4fs\n", "Total", web->connectStarted ? web->endTime - web->connectStart : 0.0);
}

// Computes keep before closing; StepPhase returns false after this, which ends the loop in
// WebGet_Process.
void Cleanup(WebGet* web) {
  StopLookup(web);
  web->endTime = Time_Seconds();
  char reason[64];
  bool keep = KeepConnection(web, reason, sizeof reason);
  if (web->persistent && !keep && Socket_IsOpen(web->socket))
    DebugLine(web, "Connection close forced [%.1f:%d:%s]\n", web->response.version, web->success, reason);
  if (!web->persistent || !keep) CloseSocket(web);
  SetPhase(web, WEBGET_PHASE_DONE);
  LogTimes(web);
}

// Run by WebGet_Process when no request is active, so a persistent socket idle for more than
// timeout seconds gets closed.
void CloseIdle(WebGet* web) {
  if (!web->persistent || !Socket_IsOpen(web->socket)) return;
  double idle = Time_Seconds() - web->endTime;
  if (idle <= web->timeout) return;
  DebugLine(web, "Closing peristent connection due to timeout (%.1f)\n", idle);
  CloseSocket(web);
}

// Only Request, Header and Body are checked: lookup and connect have their own time-outs, and the
// quiet time counts from lastIo.
void CheckIoTimeout(WebGet* web) {
  if (web->phase != WEBGET_PHASE_REQUEST && web->phase != WEBGET_PHASE_HEADER && web->phase != WEBGET_PHASE_BODY)
    return;
  double quiet = Time_Seconds() - web->lastIo;
  if (quiet <= web->timeout) return;
  LogUrl shown(web->requestUrl);
  Debug_Print("WebGet timeout on socket IO for request '%s' (%.1f:%d) -- requesting retry\n", shown.text, quiet,
              web->attempt);
  CloseSocket(web);
  Fail(web, 0);
}

// Returns false only for Cleanup. Queued resets per-request state, including attempts, redirects,
// errors and phase times, then starts the bounds. Only the Request, Header and Body steps are
// followed by the IO time-out check.
bool StepPhase(WebGet* web) {
  switch (web->phase) {
    case WEBGET_PHASE_QUEUED:
      Text_Copy(web->requestUrl, web->url, URL_TEXT_SIZE);
      web->attempt = web->redirects = web->socketError = 0;
      web->cause[0] = 0;
      for (double& seconds : web->phaseSeconds) seconds = 0;
      StartBounds(web);
      SetPhase(web, WEBGET_PHASE_STARTUP);
      return true;
    case WEBGET_PHASE_STARTUP:
    case WEBGET_PHASE_RETRY:
      StepStartup(web);
      return true;
    case WEBGET_PHASE_LOOKUP:
      StepLookup(web);
      return true;
    case WEBGET_PHASE_CONNECT:
      StepConnect(web);
      return true;
    case WEBGET_PHASE_REQUEST:
      StepRequest(web);
      break;
    case WEBGET_PHASE_HEADER:
      StepHeader(web);
      break;
    case WEBGET_PHASE_BODY:
      StepBody(web);
      break;
    case WEBGET_PHASE_EVALUATE:
      Evaluate(web);
      return true;
    case WEBGET_PHASE_CLEANUP:
      Cleanup(web);
      return false;
    default:
      Debug_Print("Unknown phase [%d]\n", web->phase);
      SetPhase(web, WEBGET_PHASE_CLEANUP);
      return true;
  }
  CheckIoTimeout(web);
  return true;
}

// One step; true while the request is not finished.
bool Step(WebGet* web) {
  if (!StepPhase(web)) return false;
  CheckBounds(web);
  return true;
}

// Readiness the request waits for on its socket. TLS reads input during its handshake, and writes
// only what waits for the socket; bytes it holds already make a wait pointless (*stepNow).
void Readiness(WebGet* web, bool* reading, bool* writing, bool* stepNow) {
  int phase = web->phase;
  *reading = phase == WEBGET_PHASE_HEADER || phase == WEBGET_PHASE_BODY || (web->tls && phase == WEBGET_PHASE_CONNECT);
  *writing = web->tls ? Tls_WantsOutput(web->tls) : phase == WEBGET_PHASE_REQUEST || phase == WEBGET_PHASE_CONNECT;
  *stepNow = web->tls && (Tls_HasBuffered(web->tls) || (phase == WEBGET_PHASE_REQUEST && !*writing));
}

// With a setup step pending (entering) it returns at once. With no socket or no interest, as in
// lookup or a retry delay, it sleeps briefly instead of spinning.
void WaitForSocket(WebGet* web) {
  bool reading = false, writing = false, stepNow = false;
  Readiness(web, &reading, &writing, &stepNow);
  if (stepNow) return;
  if ((!reading && !writing) || !Socket_IsOpen(web->socket) || web->entering) {
    if (!web->entering) Thread_Sleep(1);
    return;
  }
  SocketSet_Clear(web->readSet);
  SocketSet_Clear(web->writeSet);
  SocketSet_Add(web->readSet, web->socket);
  SocketSet_Add(web->writeSet, web->socket);
  // While writing, the read set serves as the error set: a refused connect wakes the wait.
  int ready = 0;
  Socket_Wait(reading ? web->readSet : nullptr, writing ? web->writeSet : nullptr,
              writing && !reading ? web->readSet : nullptr, nullptr, kBlockingWaitMs, &ready);
}

// Logs the refused header and returns 0 for WebGet_AddHeader.
int Deny(const char* what, const char* name) {
  Debug_PrintError("Header %s refused - control character or invalid name [%s]\n", what, name);
  return 0;
}

// The result's text and what caused it: the TLS failure or refusal, the socket error, or the
// scheme that cannot be fetched.
void DescribeFailure(WebGet* web, char* text, int size) {
  WebGet_ResultText(web->result, text, size);
  char cause[TLS_ERROR_TEXT_SIZE] = "";
  char scheme[URL_SCHEME_SIZE];
  if (web->cause[0])
    Text_Copy(cause, web->cause, sizeof cause);
  else if (web->result == WEBGET_NO_TRANSPORT &&
      Url_Split(web->requestUrl, scheme, sizeof scheme, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, nullptr, 0,
                nullptr, 0) &&
      scheme[0])
    Text_Format(cause, sizeof cause, "%s is not supported", scheme);
  else if (web->socketError)
    Text_Copy(cause, Socket_ErrorText(web->socketError), sizeof cause);
  if (!cause[0]) return;
  Text_Append(text, " - ", size);
  Text_Append(text, cause, size);
}

// Default data callback: appends to the memory buffer with maxBody as the limit and refuses the
// bytes when they do not fit. Any accepted block marks the data as successful.
int MemorySink(WebGet* web, void*, const uint8_t* bytes, int64_t count, int* success) {
  if (!ByteBuffer_Append(&web->memory, bytes, count, web->maxBody)) return 0;
  *success = 1;
  return 1;
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Life and settings

int WebGet_Create(WebGet** web) {
  CHECK_POINTER(web);
  auto* made = static_cast<WebGet*>(MEMORY_ALLOC(sizeof(WebGet)));
  made->classHandle = WebGet_Class;
  made->blocking = 1;
  made->version = 1.0;
  made->attempts = 5;
  made->retryDelay = 5;
  made->timeout = 15;
  made->method = WEBGET_METHOD_GET;
  made->cookiesOn = 1;
  made->maxBody = WEBGET_DEFAULT_MAX_BODY;
  made->maxRedirects = WEBGET_MAX_REDIRECTS;
  made->lowSpeedBytes = WEBGET_DEFAULT_LOW_SPEED_BYTES;
  made->lowSpeedMs = WEBGET_DEFAULT_LOW_SPEED_MS;
  made->timeLimitMs = WEBGET_DEFAULT_TIME_LIMIT_MS;
  made->phase = WEBGET_PHASE_IDLE;
  made->result = WEBGET_RESET;
  made->dataCallback = MemorySink;
  Pool_Create(&made->headerPool, THIS_MODULE, __LINE__);
  Pool_SetMemberSize(made->headerPool, sizeof(HttpRequestHeader));
  Cookies_Create(&made->cookies);
  ByteBuffer_Init(&made->request);
  HttpResponse_Init(&made->response);
  ByteBuffer_Init(&made->memory);
  ByteBuffer_Reserve(&made->memory, BYTEBUFFER_INITIAL - 1, BYTEBUFFER_INITIAL);
  Socket_Create(&made->socket);
  SocketSet_Create(&made->readSet);
  SocketSet_Create(&made->writeSet);
  *web = made;
  return 1;
}

// A null *web is accepted. The lookup and the socket are stopped before their objects are
// destroyed, and the header pool is reset before it is freed.
int WebGet_Destroy(WebGet** web) {
  CHECK_POINTER(web);
  if (!*web) return 1;
  WebGet* w = *web;
  CHECK_OBJECT(w, WebGet_Class);
  StopLookup(w);
  CloseSocket(w);
  Socket_Destroy(&w->socket);
  SocketSet_Destroy(&w->readSet);
  SocketSet_Destroy(&w->writeSet);
  ByteBuffer_Release(&w->request);
  HttpResponse_Release(&w->response);
  ByteBuffer_Release(&w->memory);
  Cookies_Destroy(&w->cookies);
  Pool_Reset(w->headerPool);
  Pool_Destroy(&w->headerPool);
  *web = static_cast<WebGet*>(MEMORY_FREE(w, sizeof(WebGet)));
  return 1;
}

// Passes the debug setting to the response parser and the cookie store; the result is the cookie
// store's.
int WebGet_SetDebug(WebGet* web, int on) {
  CHECK_OBJECT(web, WebGet_Class);
  web->debug = on ? 1 : 0;
  HttpResponse_SetDebug(&web->response, on);
  return Cookies_SetDebug(web->cookies, on);
}

int WebGet_SetBlocking(WebGet* web, int on) {
  CHECK_OBJECT(web, WebGet_Class);
  web->blocking = on ? 1 : 0;
  return 1;
}

int WebGet_SetPersistent(WebGet* web, int on) {
  CHECK_OBJECT(web, WebGet_Class);
  web->persistent = on ? 1 : 0;
  if (on && web->version < 1.1) web->version = 1.1;
  return 1;
}

int WebGet_SetVersion(WebGet* web, double version) {
  CHECK_OBJECT(web, WebGet_Class);
  web->version = version;
  if (version < 1.1) web->persistent = 0;
  return 1;
}

// At least one attempt; the timeout below is at least one second, and the retry delay at least
// zero.
int WebGet_SetAttempts(WebGet* web, int attempts) {
  CHECK_OBJECT(web, WebGet_Class);
  web->attempts = attempts > 0 ? attempts : 1;
  return 1;
}

int WebGet_SetRetryDelay(WebGet* web, int seconds) {
  CHECK_OBJECT(web, WebGet_Class);
  web->retryDelay = seconds > 0 ? seconds : 0;
  return 1;
}

int WebGet_SetTimeout(WebGet* web, int seconds) {
  CHECK_OBJECT(web, WebGet_Class);
  web->timeout = seconds > 0 ? seconds : 1;
  return 1;
}

int WebGet_SetMethod(WebGet* web, int method) {
  CHECK_OBJECT(web, WebGet_Class);
  web->method = method == WEBGET_METHOD_POST ? WEBGET_METHOD_POST : WEBGET_METHOD_GET;
  return 1;
}

int WebGet_SetCookies(WebGet* web, int on) {
  CHECK_OBJECT(web, WebGet_Class);
  web->cookiesOn = on ? 1 : 0;
  return 1;
}

int WebGet_SetMaxBody(WebGet* web, int64_t bytes) {
  CHECK_OBJECT(web, WebGet_Class);
  web->maxBody = bytes > 0 ? bytes : 0;
  return 1;
}

// Clamped to 0 through WEBGET_MAX_REDIRECTS; 0 refuses every redirect.
int WebGet_SetRedirectLimit(WebGet* web, int redirects) {
  CHECK_OBJECT(web, WebGet_Class);
  web->maxRedirects = redirects < 0 ? 0 : redirects > WEBGET_MAX_REDIRECTS ? WEBGET_MAX_REDIRECTS : redirects;
  return 1;
}

// A zero rate or a zero window turns the low-speed rule off.
int WebGet_SetLowSpeed(WebGet* web, int bytesPerSecond, int windowMs) {
  CHECK_OBJECT(web, WebGet_Class);
  web->lowSpeedBytes = bytesPerSecond > 0 ? bytesPerSecond : 0;
  web->lowSpeedMs = windowMs > 0 ? windowMs : 0;
  return 1;
}

int WebGet_SetTimeLimit(WebGet* web, int limitMs) {
  CHECK_OBJECT(web, WebGet_Class);
  web->timeLimitMs = limitMs > 0 ? limitMs : 0;
  return 1;
}

// A changed proxy forgets the cached lookup, since the lookup target changes. A URL too long
// disables the proxy and returns 0. User and password in the URL become the proxy credentials.
int WebGet_SetProxy(WebGet* web, const char* proxyUrl) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(proxyUrl);
  if (Text_Length(proxyUrl) >= URL_TEXT_SIZE) {
    web->proxyUrl[0] = web->lookedUpHost[0] = 0;
    Debug_PrintError("Proxy URL too long - proxy disabled\n");
    return 0;
  }
  if (Text_Compare(web->proxyUrl, proxyUrl) != 0) web->lookedUpHost[0] = 0;
  Text_Copy(web->proxyUrl, proxyUrl, URL_TEXT_SIZE);
  TakeProxyCredentials(web);
  LogUrl shown(proxyUrl);
  DebugLine(web, "Proxy is currently -> %s:[%s]\n", proxyUrl[0] ? "Enabled" : "Disabled", shown.text);
  return 1;
}

// A null user or password leaves no credentials set, and returns 1.
int WebGet_SetCredentials(WebGet* web, const char* user, const char* password) {
  CHECK_OBJECT(web, WebGet_Class);
  web->credentials[0] = 0;
  if (!user || !password) return 1;
  return HttpRequest_EncodeCredentials(user, password, web->credentials, WEBGET_TEXT_SIZE);
}

// A length of 0 or less clears the POST data. Otherwise the pointer must stay valid until the
// request has been sent.
int WebGet_SetPostData(WebGet* web, const void* data, int64_t length) {
  CHECK_OBJECT(web, WebGet_Class);
  if (length > 0) CHECK_POINTER(data);
  web->postData = length > 0 ? static_cast<const uint8_t*>(data) : nullptr;
  web->postLength = length > 0 ? length : 0;
  return 1;
}

int WebGet_SetRange(WebGet* web, int64_t first, int64_t last) {
  CHECK_OBJECT(web, WebGet_Class);
  web->rangeFirst = first;
  web->rangeLast = last;
  return 1;
}

// Names and values are checked with the HttpRequest rules and must fit WEBGET_TEXT_SIZE; a refused
// header returns 0 and is not added.
int WebGet_AddHeader(WebGet* web, const char* name, const char* value) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(value);
  if (!HttpRequest_IsHeaderName(name) || Text_Length(name) >= WEBGET_TEXT_SIZE) return Deny("name", name);
  if (!HttpRequest_IsHeaderValue(value) || Text_Length(value) >= WEBGET_TEXT_SIZE) return Deny("value", name);
  return HttpRequest_SetHeader(&web->headers, web->headerPool, name, value);
}

// Also drops the Referer that Evaluate adds, since it lives in the same pool.
int WebGet_ClearHeaders(WebGet* web) {
  CHECK_OBJECT(web, WebGet_Class);
  Pool_Reset(web->headerPool);
  web->headers = nullptr;
  return 1;
}

// A null callback restores the memory sink.
int WebGet_SetDataCallback(WebGet* web, void* context, WebGetDataCallback callback) {
  CHECK_OBJECT(web, WebGet_Class);
  web->dataCallback = callback ? callback : MemorySink;
  web->dataContext = context;
  return 1;
}

int WebGet_SetContentCallback(WebGet* web, void* context, WebGetContentCallback callback) {
  CHECK_OBJECT(web, WebGet_Class);
  web->contentCallback = callback;
  web->contentContext = context;
  return 1;
}

// -----------------------------------------------------------------------------------------------
// Running

int WebGet_SetUrl(WebGet* web, const char* url) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(url);
  char work[URL_TEXT_SIZE];
  bool fits = Text_BeginsWithNoCase(url, "http://") || Text_Find(url, "://") >= 0
                  ? Text_Copy(work, url, sizeof work)
                  : Text_Format(work, sizeof work, "http://%s", url) == Text_Length(url) + 7;
  if (!fits) {
    Debug_PrintError("URL too long (%d characters)\n", Text_Length(url));
    return 0;
  }
  for (char* p = work; *p && *p != '?'; p++)
    if (*p == '\\') *p = '/';
  Url_Normalize(work, sizeof work);
  Text_Copy(web->url, work, URL_TEXT_SIZE);
  Text_Copy(web->requestUrl, work, URL_TEXT_SIZE);
  DeriveFromRequest(web);
  char user[WEBGET_TEXT_SIZE], password[WEBGET_TEXT_SIZE];
  Url_Split(work, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, user, sizeof user, password,
            sizeof password);
  web->urlCredentials[0] = 0;
  if (user[0]) HttpRequest_EncodeCredentials(user, password, web->urlCredentials, WEBGET_TEXT_SIZE);
  SetPhase(web, WEBGET_PHASE_QUEUED);
  return 1;
}

// Non-blocking: returns 1 after each step while the request runs and 0 once it has ended. success
// is set only at the end. Called with no request active, it only closes an idle persistent socket.
int WebGet_Process(WebGet* web, int* success) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(success);
  *success = 0;
  if (web->phase == WEBGET_PHASE_DONE || web->phase == WEBGET_PHASE_IDLE) {
    CloseIdle(web);
    return 0;
  }
  while (Step(web)) {
    if (!web->blocking) return 1;
    WaitForSocket(web);
  }
  *success = web->success;
  return 0;
}

// For an outside event loop: adds the socket with write interest when needed and notes when to
// call WebGet_Process again. A lookup is polled every 10 ms, a retry waits for its delay, and
// socket phases are still stepped every second for the bounds. Anything else is due now.
int WebGet_Watch(WebGet* web, SocketWatch* watch, double* due) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(watch);
  CHECK_POINTER(due);
  double now = Time_Seconds(), from = 0;
  switch (web->phase) {
    case WEBGET_PHASE_DONE:
    case WEBGET_PHASE_IDLE:
      return 1;
    case WEBGET_PHASE_LOOKUP:
      Time_NoteDue(due, now + kLookupPollSeconds);
      return 1;
    case WEBGET_PHASE_STARTUP:
    case WEBGET_PHASE_RETRY:
      Time_NoteDue(due, web->attempt > 0 && RetryFrom(web, &from) ? from + web->retryDelay : now);
      return 1;
    case WEBGET_PHASE_CONNECT:
    case WEBGET_PHASE_REQUEST:
    case WEBGET_PHASE_HEADER:
    case WEBGET_PHASE_BODY:
      if (!web->entering && Socket_IsOpen(web->socket)) {
        bool reading = false, writing = false, stepNow = false;
        Readiness(web, &reading, &writing, &stepNow);
        if (stepNow) break;
        SocketWatch_Add(watch, web->socket, writing);
        Time_NoteDue(due, now + kBoundsCheckSeconds);
        return 1;
      }
      break;
    default:
      break;
  }
  Time_NoteDue(due, now);
  return 1;
}

// Without force, a persistent socket is left open.
int WebGet_CloseConnection(WebGet* web, int force) {
  CHECK_OBJECT(web, WebGet_Class);
  if (force || !web->persistent) CloseSocket(web);
  return 1;
}

// -----------------------------------------------------------------------------------------------
// Results

int WebGet_GetPhase(WebGet* web) {
  CHECK_OBJECT(web, WebGet_Class);
  return web->phase;
}

int WebGet_GetResult(WebGet* web) {
  CHECK_OBJECT(web, WebGet_Class);
  return web->result;
}

// Codes not in the table are formatted as "Internal server error" with the number; known ones
// return Text_Copy's result.
int WebGet_ResultText(int result, char* text, int size) {
  CHECK_POINTER(text);
  static const struct {
    int code;
    const char* text;
  } texts[] = {{200, "OK"},
               {201, "Created"},
               {202, "Accepted"},
               {204, "No content"},
               {206, "Partial content"},
               {301, "Moved permanently"},
               {302, "Moved temporarily"},
               {304, "Not modified"},
               {400, "Bad request"},
               {401, "Authorization required"},
               {403, "Forbidden"},
               {404, "Object not found"},
               {500, "Internal server error"},
               {501, "Not implemented"},
               {502, "Bad gateway"},
               {503, "Service unavailable"},
               {WEBGET_NO_DNS, "No DNS entry found for host"},
               {WEBGET_NO_TRANSPORT, "Unable to establish transport"},
               {WEBGET_SOCKET_ERROR, "Socket error"},
               {WEBGET_BAD_RESPONSE, "Invalid response"},
               {WEBGET_CHUNKED_ERROR, "Chunked error"},
               {WEBGET_USER_ABORT, "User abort"},
               {WEBGET_TOO_LARGE, "Response too large"},
               {WEBGET_RESET, "Reset"},
               {WEBGET_TIMED_OUT, "Request timed out"},
               {WEBGET_TLS_ERROR, "Secure connection failed"}};
  for (const auto& entry : texts)
    if (entry.code == result) return Text_Copy(text, entry.text, size);
  Text_Format(text, size, "Internal server error %d", result);
  return 1;
}

int WebGet_DescribeResult(WebGet* web, char* text, int size) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(text);
  DescribeFailure(web, text, size);
  return 1;
}

int WebGet_GetResultText(WebGet* web, char* text, int size) {
  CHECK_OBJECT(web, WebGet_Class);
  return WebGet_ResultText(web->result, text, size);
}

// Valid only for the memory sink; the buffer is cleared at the start of the next attempt.
int WebGet_GetData(WebGet* web, const uint8_t** bytes, int64_t* length) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(bytes);
  CHECK_POINTER(length);
  *bytes = web->memory.data;
  *length = web->memory.length;
  return 1;
}

int WebGet_GetUrl(WebGet* web, char* text, int size) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(text);
  return Text_Copy(text, web->url, size);
}

// The URL after redirects, where WebGet_GetUrl gives the one the caller set.
int WebGet_GetFinalUrl(WebGet* web, char* text, int size) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(text);
  return Text_Copy(text, web->requestUrl, size);
}

int WebGet_GetFileName(WebGet* web, char* text, int size) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(text);
  return Text_Copy(text, web->fileName, size);
}

int WebGet_GetHeader(WebGet* web, const char* name, char* value, int size) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(value);
  // An empty value counts as no header.
  return (GetLine(web, name, value, size) && value[0]) ? 1 : 0;
}

int WebGet_GetHeaderParameter(WebGet* web, const char* headerValue, const char* name, char* value, int size) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(headerValue);
  CHECK_POINTER(name);
  CHECK_POINTER(value);
  return HttpHeader_GetParameter(headerValue, name, value, size);
}

// Parses a caller-supplied header exactly like a received one: result, cookies, file name and
// range check are all updated.
int WebGet_ParseHeader(WebGet* web, const char* text, int64_t length) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(text);
  return (HttpResponse_SetHeader(&web->response, text, length) && ParseResponse(web)) ? 1 : 0;
}

// Resolves in place against the current request's host and base URL.
int WebGet_ResolveLocation(WebGet* web, char* url, int size) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(url);
  return HttpUrl_ResolveLocation(url, web->host, web->baseUrl, url, size);
}

Socket* WebGet_GetSocket(WebGet* web) {
  CHECK_OBJECT(web, WebGet_Class);
  return web->socket;
}

int WebGet_GetRemoteAddress(WebGet* web, IpAddress* address, int* port) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(address);
  CHECK_POINTER(port);
  *address = web->remoteAddress;
  *port = web->remotePort;
  return 1;
}

int WebGet_GetLocalAddress(WebGet* web, IpAddress* address, int* port) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(address);
  CHECK_POINTER(port);
  *address = web->localAddress;
  *port = web->localPort;
  return 1;
}

// -----------------------------------------------------------------------------------------------
// One blocking fetch

int WebGet_FetchToMemory(const char* url, const char* agent, int64_t maxBytes, uint8_t** body, int64_t* length, char* fileName,
                         int fileNameSize, int* status, char* statusText, int statusTextSize) {
  CHECK_POINTER(url);
  CHECK_POINTER(body);
  CHECK_POINTER(length);
  CHECK_POINTER(status);
  *body = nullptr;
  *length = 0;
  if (fileName && fileNameSize > 0) fileName[0] = 0;
  Socket_Init();
  WebGet* web = nullptr;
  WebGet_Create(&web);
  WebGet_SetMaxBody(web, maxBytes);
  WebGet_SetAttempts(web, kFetchAttempts);
  WebGet_SetRetryDelay(web, kFetchRetryDelay);
  if (agent && agent[0]) WebGet_AddHeader(web, "User-Agent", agent);
  int success = 0;
  if (WebGet_SetUrl(web, url)) WebGet_Process(web, &success);
  *status = web->result;
  char text[160];
  if (success)
    WebGet_ResultText(web->result, text, sizeof text);
  else
    DescribeFailure(web, text, sizeof text);
  if (statusText) Text_Copy(statusText, text, statusTextSize);
  if (success) {
    *length = web->memory.length;
    *body = static_cast<uint8_t*>(MEMORY_ALLOC(*length + 1));
    std::memcpy(*body, web->memory.data, size_t(*length));
    if (fileName) Text_Copy(fileName, web->fileName, fileNameSize);
  } else {
    LogUrl shown(url);
    Debug_PrintError("Unable to fetch '%s' (%d %s)\n", shown.text, web->result, text);
  }
  WebGet_Destroy(&web);
  Socket_Term();
  return success;
}

// Takes the length given by WebGet_FetchToMemory and clears the caller's pointer; a null *body is
// accepted.
int WebGet_FreeBody(uint8_t** body, int64_t length) {
  CHECK_POINTER(body);
  if (*body) MEMORY_FREE(*body, length + 1);
  *body = nullptr;
  return 1;
}
