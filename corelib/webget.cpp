#include "corelib/webget.h"

#include <cstdarg>
#include <cstring>

#include "corelib/cgi.h"
#include "corelib/debug.h"
#include "corelib/fastsrch.h"
#include "corelib/memory.h"
#include "corelib/pool.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "corelib/url.h"

static const char THIS_MODULE[] = "corelib/webget";
DEBUG_CLASS(WebGet_Class, "corelib/webget");

namespace {

constexpr int kInitialBuffer = 10240;
constexpr int kReadSize = 16384;
constexpr int kPhaseCount = 14;
constexpr int kChunkLineMax = 256;
constexpr int kMaxTrailer = WEBGET_MAX_HEADER;
constexpr int kCookieValueSize = 1024;
constexpr int kBlockingWaitMs = 100;
constexpr int kMaxHeaderName = 250;
constexpr int kFetchAttempts = 3;
constexpr int kFetchRetryDelay = 2;
constexpr int kSpeedSlots = 10;

const char* const kPhaseNames[kPhaseCount] = {"Unknown",  "Queued",  "Startup", "Reset", "Lookup",
                                              "Connect",  "Request", "Header",  "Body",  "Retry",
                                              "Evaluate", "Cleanup", "Done",    "Idle"};

// Standard request headers that a custom header of the same name replaces in place.
const char* const kReplaceable[] = {
    "Accept",         "Accept-Language", "Range",  "Content-Type",  "User-Agent",         "Host",
    "Content-Length", "Connection",      "Pragma", "Authorization", "Proxy-Authorization"};

enum ChunkStage { kChunkSize, kChunkData, kChunkDataEnd, kChunkTrailer, kChunkDone };

struct ChunkState {
  int stage;
  int64_t left;
  char line[kChunkLineMax + 1];
  int lineLength;
  int64_t trailerBytes;
};

// Bytes moved in the last slots of the low-speed window, one slot per tenth of it.
struct SpeedWindow {
  int64_t slots[kSpeedSlots];
  int current;
  double slotStart;
};

// A growable byte buffer, always NUL-terminated after its length.
struct Bytes {
  uint8_t* data;
  int64_t size;
  int64_t length;
};

}  // namespace

struct WebHeader {
  char name[WEBGET_TEXT_SIZE];
  char value[WEBGET_TEXT_SIZE];
  WebHeader* next;
};

struct WebCookie {
  char name[WEBGET_TEXT_SIZE];
  char value[kCookieValueSize];
  char path[WEBGET_TEXT_SIZE];
  char domain[WEBGET_TEXT_SIZE];
  int secure;
  WebCookie* next;
};

struct WebGet {
  const char* classHandle;
  // Settings.
  int debug;
  int blocking;
  int persistent;
  double version;
  int attempts;
  int retryDelay;
  int timeout;
  int method;
  int cookiesOn;
  int64_t maxBody;
  int lowSpeedBytes;  // per second
  int lowSpeedMs;     // the window; 0 turns the rule off
  int timeLimitMs;    // 0: no limit
  char proxyUrl[URL_TEXT_SIZE];
  char credentials[WEBGET_TEXT_SIZE];
  char urlCredentials[WEBGET_TEXT_SIZE];
  char proxyCredentials[WEBGET_TEXT_SIZE];
  const uint8_t* postData;
  int64_t postLength;
  int64_t rangeFirst;
  int64_t rangeLast;
  Pool* headerPool;
  WebHeader* headers;
  Pool* cookiePool;
  WebCookie* cookies;
  int cookieCount;
  WebGetDataCallback dataCallback;
  void* dataContext;
  WebGetContentCallback contentCallback;
  void* contentContext;
  // The request.
  char url[URL_TEXT_SIZE];
  char requestUrl[URL_TEXT_SIZE];
  char attemptUrl[URL_TEXT_SIZE];
  char baseUrl[URL_TEXT_SIZE];
  char host[WEBGET_TEXT_SIZE];
  char previousHost[WEBGET_TEXT_SIZE];
  char fileName[WEBGET_TEXT_SIZE];
  int attempt;
  int redirects;
  int phase;
  int entering;
  double phaseStart;
  double phaseSeconds[kPhaseCount];
  double requestStart;
  SpeedWindow speed;
  double connectStart;  // valid when connectStarted
  int connectStarted;
  double attemptStart;  // valid when requestStarted
  int requestStarted;
  double lastIo;
  double endTime;
  int result;
  int socketError;  // the last socket error of this request, for the caller's message
  double responseVersion;
  int64_t contentLength;
  int hasContentLength;
  int chunked;
  int noBody;
  int surplus;
  int reused;
  ChunkState chunk;
  int64_t total;
  int64_t interimBytes;  // informational answers skipped before the final header
  int dataSuccess;
  int success;
  int64_t requestSent;
  int64_t postSent;
  int64_t postOffset;  // POST data already copied behind the request
  // Buffers.
  Bytes header;
  Bytes memory;
  uint8_t pending[kReadSize];
  int64_t pendingLength;
  // The connection.
  HostRecord lookedUp;
  char lookedUpHost[WEBGET_TEXT_SIZE];
  HostLookup* lookup;
  int port;
  Socket* socket;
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
  if (!web->debug) return;
  va_list args;
  va_start(args, format);
  Debug_PrintV(format, args);
  va_end(args);
}

const char* PhaseName(int phase) { return (phase > 0 && phase < kPhaseCount) ? kPhaseNames[phase] : "Unknown"; }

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
  explicit LogUrl(const char* url) { Url_MaskSecrets(url, text, sizeof text); }
};

bool Reserve(Bytes* bytes, int64_t needed, int64_t limit) {
  if (needed + 1 <= bytes->size) return true;
  if (needed > limit) return false;
  int64_t size = bytes->size ? bytes->size : kInitialBuffer;
  while (size < needed + 1) size *= 2;
  if (size > limit + 1) size = limit + 1;
  auto* grown = static_cast<uint8_t*>(MEMORY_ALLOC(size));
  if (bytes->length > 0) std::memcpy(grown, bytes->data, size_t(bytes->length));
  if (bytes->data) MEMORY_FREE(bytes->data, bytes->size);
  bytes->data = grown;
  bytes->size = size;
  return true;
}

bool Append(Bytes* bytes, const void* data, int64_t count, int64_t limit) {
  if (!Reserve(bytes, bytes->length + count, limit)) return false;
  if (count > 0) std::memcpy(bytes->data + bytes->length, data, size_t(count));
  bytes->length += count;
  bytes->data[bytes->length] = 0;
  return true;
}

bool AppendText(Bytes* bytes, const char* text, int64_t limit) { return Append(bytes, text, Text_Length(text), limit); }

void ReleaseBytes(Bytes* bytes) {
  if (bytes->data) MEMORY_FREE(bytes->data, bytes->size);
  *bytes = Bytes{};
}

void ClearBytes(Bytes* bytes) {
  bytes->length = 0;
  if (bytes->data) bytes->data[0] = 0;
}

const char* HeaderText(WebGet* web) { return web->header.data ? reinterpret_cast<const char*>(web->header.data) : ""; }

void Base64(const char* text, char* out, int size) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  int length = Text_Length(text);
  int w = 0;
  for (int i = 0; i < length && w + 4 < size; i += 3) {
    uint32_t group = uint32_t(in[i]) << 16;
    if (i + 1 < length) group |= uint32_t(in[i + 1]) << 8;
    if (i + 2 < length) group |= in[i + 2];
    out[w++] = alphabet[(group >> 18) & 63];
    out[w++] = alphabet[(group >> 12) & 63];
    out[w++] = i + 1 < length ? alphabet[(group >> 6) & 63] : '=';
    out[w++] = i + 2 < length ? alphabet[group & 63] : '=';
  }
  out[w] = 0;
}

void EncodeCredentials(const char* user, const char* password, char* out, int size) {
  char plain[320];
  Text_Format(plain, sizeof plain, "%s:%s", user, password);
  if (Text_Length(plain) * 4 / 3 + 4 >= size) {
    out[0] = 0;
    return;
  }
  Base64(plain, out, size);
}

bool HasControl(const char* text) {
  for (const char* p = text; *p; p++)
    if ((unsigned char)*p < ' ' && *p != '\t') return true;
  return false;
}

bool IsTokenName(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; p++)
    if ((unsigned char)*p <= ' ' || (unsigned char)*p >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", *p)) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Custom headers and the response header lines

WebHeader* FindCustom(WebGet* web, const char* name) {
  for (WebHeader* h = web->headers; h; h = h->next)
    if (Text_CompareNoCase(h->name, name) == 0) return h;
  return nullptr;
}

bool IsReplaceable(const char* name) {
  for (const char* standard : kReplaceable)
    if (Text_CompareNoCase(standard, name) == 0) return true;
  return false;
}

int SetCustom(WebGet* web, const char* name, const char* value) {
  WebHeader* found = FindCustom(web, name);
  if (found) return Text_Copy(found->value, value, WEBGET_TEXT_SIZE);
  auto* made = static_cast<WebHeader*>(Pool_Alloc(web->headerPool, sizeof(WebHeader), THIS_MODULE, __LINE__));
  *made = WebHeader{};
  Text_Copy(made->name, name, WEBGET_TEXT_SIZE);
  Text_Copy(made->value, value, WEBGET_TEXT_SIZE);
  WebHeader** tail = &web->headers;
  while (*tail) tail = &(*tail)->next;
  *tail = made;
  return 1;
}

// Finds a response header line "name:" at the start of a line from offset on; gives the offset
// of its value (after blanks) and the value's length (up to a control character).
bool FindHeaderLine(const char* text, int64_t length, const char* name, int64_t from, int64_t* value,
                    int64_t* valueLength) {
  char pattern[kMaxHeaderName + 2];
  if (Text_Length(name) > kMaxHeaderName) return false;
  Text_Format(pattern, sizeof pattern, "%s:", name);
  FastSearch search;
  if (!FastSearch_Init(&search, pattern, FASTSEARCH_CASE_BLIND)) return false;
  int64_t position = 0;
  while (from < length && FastSearch_Find(&search, text + from, length - from, &position)) {
    int64_t at = from + position;
    if (at > 0 && text[at - 1] == '\n') {
      int64_t v = at + Text_Length(pattern);
      while (v < length && (text[v] == ' ' || text[v] == '\t')) v++;
      int64_t end = v;
      while (end < length && (unsigned char)text[end] >= ' ') end++;
      *value = v;
      *valueLength = end - v;
      return true;
    }
    from = at + 1;
  }
  return false;
}

bool GetLine(WebGet* web, const char* name, char* out, int size) {
  out[0] = 0;
  int64_t value = 0, length = 0;
  if (!FindHeaderLine(HeaderText(web), web->header.length, name, 0, &value, &length)) return false;
  if (length > size - 1) length = size - 1;
  std::memcpy(out, HeaderText(web) + value, size_t(length));
  out[length] = 0;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Cookies

// host equals domain, or ends with "." + domain.
bool DomainMatches(const char* host, const char* domain) {
  int hostLength = Text_Length(host), domainLength = Text_Length(domain);
  if (domainLength == 0 || domainLength > hostLength) return false;
  if (Text_CompareNoCase(host + hostLength - domainLength, domain) != 0) return false;
  return domainLength == hostLength || host[hostLength - domainLength - 1] == '.';
}

// The request host without its port, for cookies.
void CookieHost(WebGet* web, char* out, int size) {
  Text_Copy(out, web->host, size);
  int colon = Text_FindChar(out, ':');
  if (colon >= 0) out[colon] = 0;
}

// Copies the item text [start, end) trimmed of blanks; false when it does not fit.
bool CopyItem(const char* start, const char* end, char* out, int size) {
  while (start < end && *start == ' ') start++;
  while (end > start && end[-1] == ' ') end--;
  if (end - start > size - 1) return false;
  std::memcpy(out, start, size_t(end - start));
  out[end - start] = 0;
  return true;
}

void ReadCookieAttribute(WebCookie* cookie, const char* item, const char* end, bool* fits) {
  while (item < end && *item == ' ') item++;
  if (Text_BeginsWithNoCase(item, "secure")) cookie->secure = 1;
  const char* equals = static_cast<const char*>(std::memchr(item, '=', size_t(end - item)));
  if (!equals) return;
  if (Text_BeginsWithNoCase(item, "domain")) {
    *fits = *fits && CopyItem(equals + 1, end, cookie->domain, WEBGET_TEXT_SIZE);
    while (cookie->domain[0] == '.') std::memmove(cookie->domain, cookie->domain + 1, Text_Length(cookie->domain));
  } else if (Text_BeginsWithNoCase(item, "path")) {
    *fits = *fits && CopyItem(equals + 1, end, cookie->path, WEBGET_TEXT_SIZE);
  }
}

// Parses one Set-Cookie value; false when it is unusable.
bool ParseCookie(const char* text, WebCookie* cookie) {
  const char* end = text + Text_Length(text);
  const char* p = text;
  while (*p == ' ' || *p == ';') p++;
  const char* itemEnd = p;
  while (itemEnd < end && *itemEnd != ';') itemEnd++;
  const char* equals = static_cast<const char*>(std::memchr(p, '=', size_t(itemEnd - p)));
  if (!equals || equals == p) return false;
  bool fits = CopyItem(p, equals, cookie->name, WEBGET_TEXT_SIZE) &&
              CopyItem(equals + 1, itemEnd, cookie->value, kCookieValueSize);
  while (itemEnd < end) {
    const char* item = itemEnd + 1;
    itemEnd = item;
    while (itemEnd < end && *itemEnd != ';') itemEnd++;
    ReadCookieAttribute(cookie, item, itemEnd, &fits);
  }
  return fits && cookie->name[0];
}

void StoreCookie(WebGet* web, const WebCookie& cookie) {
  for (WebCookie* c = web->cookies; c; c = c->next) {
    if (Text_CompareNoCase(c->name, cookie.name) == 0 && Text_CompareNoCase(c->domain, cookie.domain) == 0) {
      WebCookie* next = c->next;
      *c = cookie;
      c->next = next;
      DebugLine(web, "Cookie reset [%s][%s](%s)(%s)[%d]\n", c->name, c->value, c->path, c->domain, c->secure);
      return;
    }
  }
  if (web->cookieCount >= WEBGET_MAX_COOKIES) {
    Debug_Print("Cookie dropped - too many cookies (%d)\n", web->cookieCount);
    return;
  }
  auto* made = static_cast<WebCookie*>(Pool_Alloc(web->cookiePool, sizeof(WebCookie), THIS_MODULE, __LINE__));
  *made = cookie;
  made->next = nullptr;
  WebCookie** tail = &web->cookies;
  while (*tail) tail = &(*tail)->next;
  *tail = made;
  web->cookieCount++;
  DebugLine(web, "Cookie set [%s][%s](%s)(%s)[%d]\n", made->name, made->value, made->path, made->domain, made->secure);
}

void ReadCookies(WebGet* web) {
  char host[WEBGET_TEXT_SIZE];
  CookieHost(web, host, sizeof host);
  const char* text = HeaderText(web);
  int64_t from = 0, value = 0, length = 0;
  while (FindHeaderLine(text, web->header.length, "Set-Cookie", from, &value, &length)) {
    from = value + length;
    char line[kCookieValueSize + 2 * WEBGET_TEXT_SIZE];
    if (length >= int64_t(sizeof line)) {
      Debug_Print("Cookie dropped - line too long (%I64d)\n", length);
      continue;
    }
    std::memcpy(line, text + value, size_t(length));
    line[length] = 0;
    WebCookie cookie{};
    if (!ParseCookie(line, &cookie)) {
      Debug_Print("Cookie dropped - unusable line\n");
      continue;
    }
    if (!cookie.domain[0]) Text_Copy(cookie.domain, host, WEBGET_TEXT_SIZE);
    bool dotted = Text_FindChar(cookie.domain, '.') >= 0 || Text_CompareNoCase(cookie.domain, host) == 0;
    if (!dotted || !DomainMatches(host, cookie.domain)) {
      Debug_Print("Cookie rejected for domain [%s] from host [%s]\n", cookie.domain, host);
      continue;
    }
    StoreCookie(web, cookie);
  }
}

// "name=value; name=value" of the cookies that go to the request host.
void CookieLine(WebGet* web, char* out, int size) {
  char host[WEBGET_TEXT_SIZE];
  CookieHost(web, host, sizeof host);
  out[0] = 0;
  for (WebCookie* c = web->cookies; c; c = c->next) {
    if (c->secure || !DomainMatches(host, c->domain)) continue;
    char item[WEBGET_TEXT_SIZE + kCookieValueSize + 4];
    Text_Format(item, sizeof item, "%s%s=%s", out[0] ? "; " : "", c->name, c->value);
    if (Text_Length(out) + Text_Length(item) >= size) break;
    Text_Append(out, item, size);
  }
}

// ---------------------------------------------------------------------------------------------
// URL bookkeeping

void HostOf(const char* url, char* out, int size) {
  if (!Url_GetHostPort(url, out, size)) out[0] = 0;
}

// The safe last segment of a name: no folders, no control characters, never "." or "..".
void SafeFileName(const char* name, char* out, int size) {
  const char* start = name;
  for (const char* p = name; *p; p++)
    if (*p == '/' || *p == '\\') start = p + 1;
  int w = 0;
  for (const char* p = start; *p && w < size - 1; p++)
    if ((unsigned char)*p >= ' ' && *p != 127) out[w++] = *p;
  out[w] = 0;
  if (std::strcmp(out, ".") == 0 || std::strcmp(out, "..") == 0) out[0] = 0;
}

void FileNameOf(const char* url, char* out, int size) {
  char file[URL_TEXT_SIZE];
  Url_Split(url, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, file, sizeof file, nullptr, 0, nullptr, 0);
  int query = Text_FindChar(file, '?');
  if (query >= 0) file[query] = 0;
  char unescaped[URL_TEXT_SIZE];
  Cgi_Unescape(file, unescaped, sizeof unescaped);
  SafeFileName(unescaped, out, size);
}

// Base URL, host and file name of the request URL.
void DeriveFromRequest(WebGet* web) {
  Text_Copy(web->baseUrl, web->requestUrl, URL_TEXT_SIZE);
  int query = Url_FindPath(web->baseUrl);
  int cut = query;
  for (int i = query; web->baseUrl[i] && web->baseUrl[i] != '?' && web->baseUrl[i] != '#'; i++)
    if (web->baseUrl[i] == '/') cut = i + 1;
  web->baseUrl[cut] = 0;
  HostOf(web->requestUrl, web->host, WEBGET_TEXT_SIZE);
  FileNameOf(web->requestUrl, web->fileName, WEBGET_TEXT_SIZE);
}

// The URL without user information and fragment: what a proxy or a Referer may see.
void PublicUrl(const char* url, char* out, int size) {
  char scheme[URL_SCHEME_SIZE];
  Url_Split(url, scheme, sizeof scheme, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  char hostPort[WEBGET_TEXT_SIZE];
  HostOf(url, hostPort, sizeof hostPort);
  const char* path = url + Url_FindPath(url);
  Text_Format(out, size, "%s://%s%s", scheme[0] ? scheme : "http", hostPort, path[0] == '?' ? "/" : "");
  int length = Text_Length(out);
  for (const char* p = path; *p && *p != '#' && length < size - 1; p++) out[length++] = *p;
  out[length] = 0;
}

// ---------------------------------------------------------------------------------------------
// Connection

void CloseSocket(WebGet* web) {
  if (!Socket_IsOpen(web->socket)) return;
  Socket_Disconnect(web->socket);
  Socket_Close(web->socket);
}

void StopLookup(WebGet* web) {
  if (web->lookup) Host_LookupDestroy(&web->lookup);
}

void Fail(WebGet* web, int result) {
  if (result) web->result = result;
  SetPhase(web, WEBGET_PHASE_RETRY);
}

void EndNow(WebGet* web, int result) {
  web->result = result;
  SetPhase(web, WEBGET_PHASE_CLEANUP);
}

// ---------------------------------------------------------------------------------------------
// Bounds of the whole request

double SpeedSlotSeconds(WebGet* web) { return web->lowSpeedMs / 1000.0 / kSpeedSlots; }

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
  Text_Copy(web->previousHost, web->host, WEBGET_TEXT_SIZE);
  DeriveFromRequest(web);
  web->localAddress = ADDRESS_NONE;
  web->localPort = 0;
  web->responseVersion = 1.0;
  web->connectStarted = web->requestStarted = 0;
  web->contentLength = 0;
  web->hasContentLength = web->chunked = web->noBody = web->surplus = web->reused = 0;
  web->chunk = ChunkState{};
  web->total = web->interimBytes = 0;
  web->dataSuccess = web->success = 0;
  web->pendingLength = 0;
  ClearBytes(&web->memory);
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

void StepStartup(WebGet* web) {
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
  if (retry || !web->persistent || Text_CompareNoCase(web->host, web->previousHost) != 0) CloseSocket(web);
  if (Socket_IsOpen(web->socket)) {
    DebugLine(web, "Persistent connection in use - skipping connection phase\n");
    web->lastIo = Time_Seconds();
    web->reused = 1;
    SetPhase(web, WEBGET_PHASE_REQUEST);
  }
}

void TakeProxyCredentials(WebGet* web) {
  char user[WEBGET_TEXT_SIZE], password[WEBGET_TEXT_SIZE];
  Url_Split(web->proxyUrl, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, user, sizeof user, password,
            sizeof password);
  web->proxyCredentials[0] = 0;
  if (user[0] || password[0]) EncodeCredentials(user, password, web->proxyCredentials, WEBGET_TEXT_SIZE);
}

void LookupDone(WebGet* web, const char* hostName) {
  Text_Copy(web->lookedUpHost, hostName, WEBGET_TEXT_SIZE);
  StopLookup(web);
  SetPhase(web, WEBGET_PHASE_CONNECT);
}

void LookupFailed(WebGet* web, const char* target) {
  LogUrl shown(target);
  Debug_Print(web->proxyUrl[0] ? "Unable to get machine for Proxy URL '%s'\n" : "Unable to get machine for URL '%s'\n",
              shown.text);
  web->lookedUpHost[0] = 0;
  StopLookup(web);
  Fail(web, WEBGET_NO_DNS);
}

void StepLookup(WebGet* web) {
  const char* target = web->proxyUrl[0] ? web->proxyUrl : web->requestUrl;
  char hostName[URL_TEXT_SIZE];
  int valid = Url_Split(target, nullptr, 0, hostName, sizeof hostName, &web->port, nullptr, 0, nullptr, 0, nullptr, 0,
                        nullptr, 0) &&
              Text_Length(hostName) < HOST_NAME_SIZE;
  if (web->entering) {
    web->entering = 0;
    if (!Text_BeginsWithNoCase(web->requestUrl, "http://")) {
      LogUrl shown(web->requestUrl);
      Debug_Print("Unsupported transport type '%s'\n", shown.text);
      Fail(web, WEBGET_NO_TRANSPORT);
      return;
    }
    if (web->proxyUrl[0]) TakeProxyCredentials(web);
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

void StartConnect(WebGet* web) {
  const IpAddress& a = web->lookedUp.address;
  LogUrl shown(web->requestUrl);
  DebugLine(web, "Connecting %s (Attempt %d) to URL '%s' [%s] (C:%d) (%d.%d.%d.%d:%d)\n", "Normal", web->attempt,
            shown.text, web->host, web->cookieCount, a.octet[0], a.octet[1], a.octet[2], a.octet[3], web->port);
  web->connectStart = Time_Seconds();
  web->connectStarted = 1;
  int ms = web->timeout * 1000;
  if (!Socket_Open(web->socket, SOCKET_KIND_TCP) || !Socket_SetTimeouts(web->socket, ms, ms, ms) ||
      !Socket_SetBlocking(web->socket, 0) || !Socket_Connect(web->socket, a, web->port))
    ConnectFailed(web, "Failed on connect callback for URL '%s'\n");
}

void StepConnect(WebGet* web) {
  if (web->entering) {
    web->entering = 0;
    StartConnect(web);
    if (web->phase != WEBGET_PHASE_CONNECT) return;
  }
  int connected = 0;
  if (!Socket_CheckConnect(web->socket, &connected))
    return ConnectFailed(web, "Failed on connect callback for URL '%s'\n");
  if (connected) {
    web->lastIo = Time_Seconds();
    Socket_GetLocalAddress(web->socket, &web->localAddress, &web->localPort);
    Socket_GetRemoteAddress(web->socket, &web->remoteAddress, &web->remotePort);
    SetPhase(web, WEBGET_PHASE_REQUEST);
    return;
  }
  if (Time_Seconds() - web->connectStart > web->timeout) {
    CloseSocket(web);
    LogUrl shown(web->requestUrl);
    Debug_Print("Failed on connect timeout for URL '%s'\n", shown.text);
    Fail(web, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Request

struct Compose {
  Bytes* out;
  bool fits;
};

void PutText(Compose* c, const char* text) { c->fits = c->fits && AppendText(c->out, text, WEBGET_MAX_HEADER); }

void PutHeader(Compose* c, const char* name, const char* value) {
  if (!value || !value[0]) return;
  PutText(c, name);
  PutText(c, ": ");
  PutText(c, value);
  PutText(c, "\r\n");
}

void PutStandard(WebGet* web, Compose* c, const char* name, const char* value) {
  WebHeader* custom = FindCustom(web, name);
  PutHeader(c, name, custom ? custom->value : value);
}

// The request target with every blank, control character and byte above 126 escaped.
void PutTarget(Compose* c, const char* target, int length) {
  static const char digits[] = "0123456789ABCDEF";
  for (int i = 0; i < length && target[i] != '#'; i++) {
    auto b = static_cast<unsigned char>(target[i]);
    char piece[4] = {char(b), 0};
    if (b <= ' ' || b >= 127) {
      piece[0] = '%';
      piece[1] = digits[b >> 4];
      piece[2] = digits[b & 15];
      piece[3] = 0;
    }
    PutText(c, piece);
  }
}

// The query of a POST without POST data becomes its body: returns its offset in the request URL.
int PostQueryOffset(WebGet* web) {
  if (web->method != WEBGET_METHOD_POST || web->postData) return -1;
  int path = Url_FindPath(web->requestUrl);
  int query = path + Text_FindChar(web->requestUrl + path, '?');
  if (query < path) {
    LogUrl shown(web->requestUrl);
    Debug_Print("Post specified without an '?' [%s]...\n", shown.text);
    return -1;
  }
  return query;
}

void PutRequestLine(WebGet* web, Compose* c, int queryOffset) {
  char publicUrl[URL_TEXT_SIZE];
  PublicUrl(web->requestUrl, publicUrl, sizeof publicUrl);
  const char* target = publicUrl;
  if (!web->proxyUrl[0]) target = publicUrl + Url_FindPath(publicUrl);
  int length = Text_Length(target);
  if (queryOffset >= 0) length = Text_FindChar(target, '?') >= 0 ? Text_FindChar(target, '?') : length;
  PutText(c, web->method == WEBGET_METHOD_POST ? "POST " : "GET ");
  if (target[0] != '/' && !web->proxyUrl[0]) PutText(c, "/");
  PutTarget(c, target, length);
  char version[32];
  Text_Format(version, sizeof version, " HTTP/%.1f\r\n", web->version);
  PutText(c, version);
}

bool SameHostAsSet(WebGet* web) {
  char original[WEBGET_TEXT_SIZE];
  HostOf(web->url, original, sizeof original);
  return Text_CompareNoCase(original, web->host) == 0;
}

void PutRange(WebGet* web, Compose* c) {
  if (!web->rangeFirst && !web->rangeLast) return;
  char range[64];
  if (web->rangeLast)
    Text_Format(range, sizeof range, "bytes=%I64d-%I64d", web->rangeFirst, web->rangeLast);
  else
    Text_Format(range, sizeof range, "bytes=%I64d-", web->rangeFirst);
  PutStandard(web, c, "Range", range);
}

void PutAuthorization(WebGet* web, Compose* c) {
  const char* credentials = web->credentials[0] ? web->credentials : web->urlCredentials;
  char value[WEBGET_TEXT_SIZE + 8] = "";
  if (credentials[0] && SameHostAsSet(web)) Text_Format(value, sizeof value, "Basic %s", credentials);
  PutStandard(web, c, "Authorization", value);
  value[0] = 0;
  if (web->proxyUrl[0] && web->proxyCredentials[0]) Text_Format(value, sizeof value, "Basic %s", web->proxyCredentials);
  PutStandard(web, c, "Proxy-Authorization", value);
}

bool ComposeRequest(WebGet* web) {
  ClearBytes(&web->header);
  Compose c{&web->header, true};
  int queryOffset = PostQueryOffset(web);
  PutRequestLine(web, &c, queryOffset);
  PutStandard(web, &c, "Accept", "*/*");
  PutStandard(web, &c, "Accept-Language", "en-us");
  PutRange(web, &c);
  PutStandard(web, &c, "Content-Type", web->method == WEBGET_METHOD_POST ? "application/x-www-form-urlencoded" : "");
  PutStandard(web, &c, "User-Agent", "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)");
  PutStandard(web, &c, "Host", web->host);
  char length[32] = "";
  if (web->method == WEBGET_METHOD_POST) {
    int64_t bytes = web->postData      ? web->postLength
                    : queryOffset >= 0 ? Text_Length(web->requestUrl + queryOffset + 1)
                                       : 0;
    Text_Format(length, sizeof length, "%I64d", bytes);
  }
  PutStandard(web, &c, "Content-Length", length);
  PutStandard(web, &c, "Connection", web->persistent ? "Keep-Alive" : "close");
  char cookies[4096] = "";
  if (web->cookiesOn) CookieLine(web, cookies, sizeof cookies);
  PutHeader(&c, "Cookie", cookies);
  PutStandard(web, &c, "Pragma", "no-cache");
  PutAuthorization(web, &c);
  for (WebHeader* h = web->headers; h; h = h->next)
    if (!IsReplaceable(h->name)) PutHeader(&c, h->name, h->value);
  PutText(&c, "\r\n");
  if (queryOffset >= 0) PutText(&c, web->requestUrl + queryOffset + 1);
  web->postOffset = 0;
  if (web->postData && web->header.length + web->postLength <= WEBGET_MAX_HEADER) {
    c.fits = c.fits && Append(&web->header, web->postData, web->postLength, WEBGET_MAX_HEADER);
    web->postOffset = web->postLength;
  }
  return c.fits;
}

bool SendSome(WebGet* web, const uint8_t* data, int64_t length, int64_t* sent) {
  while (*sent < length) {
    int64_t chunk = length - *sent;
    if (chunk > kReadSize) chunk = kReadSize;
    int count = 0;
    if (!Socket_Write(web->socket, data + *sent, int(chunk), &count)) return false;
    if (count == 0) return true;
    *sent += count;
    CountIo(web, count);
  }
  return true;
}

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
  int64_t postLength = web->postData ? web->postLength - web->postOffset : 0;
  if (!SendSome(web, web->header.data, web->header.length, &web->requestSent) ||
      (web->requestSent == web->header.length &&
       !SendSome(web, web->postData ? web->postData + web->postOffset : nullptr, postLength, &web->postSent))) {
    web->socketError = Socket_GetError(web->socket);
    Debug_Print("Socket error occurred %d:[%s]\n", web->socketError, Socket_ErrorText(web->socketError));
    Fail(web, WEBGET_SOCKET_ERROR);
    return;
  }
  if (web->requestSent == web->header.length && web->postSent == postLength) {
    ClearBytes(&web->header);
    SetPhase(web, WEBGET_PHASE_HEADER);
  }
}

// ---------------------------------------------------------------------------------------------
// Response header

// Finds "\r\n\r\n" or "\n\n", whichever comes first, from offset on.
bool FindHeaderEnd(const uint8_t* data, int64_t from, int64_t length, int64_t* headerEnd, int64_t* bodyStart) {
  for (int64_t i = from; i < length; i++) {
    if (data[i] != '\n') continue;
    if (i + 1 < length && data[i + 1] == '\n') {
      *headerEnd = i + 1;
      *bodyStart = i + 2;
      return true;
    }
    if (i + 2 < length && data[i + 1] == '\r' && data[i + 2] == '\n') {
      *headerEnd = i + 1;
      *bodyStart = i + 3;
      return true;
    }
  }
  return false;
}

bool ParseStatus(WebGet* web) {
  const char* text = HeaderText(web);
  if (!Text_BeginsWithNoCase(text, "HTTP/")) return false;
  web->responseVersion = Text_ToFloat(text + 5);
  const char* p = text + 5;
  while (*p && *p != ' ' && (unsigned char)*p >= ' ') p++;
  while (*p == ' ') p++;
  if (!(p[0] >= '1' && p[0] <= '5' && p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9')) return false;
  if ((unsigned char)p[3] > ' ') return false;
  web->result = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
  DebugLine(web, "HTTP Return value [%d][v%.1f]\n", web->result, web->responseVersion);
  return true;
}

bool ParseContentLength(WebGet* web) {
  char value[64];
  if (!GetLine(web, "Content-Length", value, sizeof value)) return true;
  int length = Text_Length(value);
  while (length > 0 && value[length - 1] == ' ') value[--length] = 0;
  if (length == 0 || length > 18) return false;
  for (int i = 0; i < length; i++)
    if (value[i] < '0' || value[i] > '9') return false;
  web->contentLength = Text_ToInteger(value);
  web->hasContentLength = 1;
  return true;
}

// Chunked when the last transfer coding named is "chunked".
void ParseTransferEncoding(WebGet* web) {
  char value[WEBGET_TEXT_SIZE];
  if (!GetLine(web, "Transfer-Encoding", value, sizeof value)) return;
  int end = Text_Length(value);
  while (end > 0 && value[end - 1] == ' ') value[--end] = 0;
  int start = Text_FindLastChar(value, ',') + 1;
  while (value[start] == ' ') start++;
  web->chunked = Text_CompareNoCase(value + start, "chunked") == 0 ? 1 : 0;
}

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
  SafeFileName(name, web->fileName, WEBGET_TEXT_SIZE);
}

void CheckRange(WebGet* web) {
  if (!web->rangeFirst && !web->rangeLast) return;
  char contentRange[WEBGET_TEXT_SIZE];
  bool partial = web->result == 206 && GetLine(web, "Content-Range", contentRange, sizeof contentRange);
  if ((web->result >= 300 && web->result < 400) || partial) return;
  DebugLine(web, "Byterange mismatch %d:[%I64d-%I64d] - starting from 0\n", web->result, web->rangeFirst,
            web->rangeLast);
  web->rangeFirst = web->rangeLast = 0;
}

// Parses the header now in the header buffer; false (with the result set) when it is unusable.
bool ParseResponse(WebGet* web) {
  if (web->header.length == 0) {
    LogUrl shown(web->requestUrl);
    Debug_Print("Buffer header is not filled for '%s'\n", shown.text);
    web->result = WEBGET_BAD_RESPONSE;
    return false;
  }
  if (!ParseStatus(web)) {
    Debug_Print("Invalid status line in response\n");
    web->result = WEBGET_BAD_RESPONSE;
    return false;
  }
  if (web->cookiesOn) ReadCookies(web);
  if (!ParseContentLength(web)) {
    Debug_Print("Invalid Content-Length in response\n");
    web->result = WEBGET_BAD_RESPONSE;
    return false;
  }
  ParseTransferEncoding(web);
  if (web->chunked) web->hasContentLength = 0;
  ParseDisposition(web);
  CheckRange(web);
  web->noBody = (web->result < 200 || web->result == 204 || web->result == 304) ? 1 : 0;
  return true;
}

bool IsRedirect(WebGet* web) {
  char location[8];
  return (web->result == 301 || web->result == 302) && GetLine(web, "Location", location, sizeof location) &&
         location[0];
}

void FollowRedirect(WebGet* web) {
  char location[URL_TEXT_SIZE];
  int64_t value = 0, length = 0;
  FindHeaderLine(HeaderText(web), web->header.length, "Location", 0, &value, &length);
  CloseSocket(web);
  if (length < URL_TEXT_SIZE) {
    std::memcpy(location, HeaderText(web) + value, size_t(length));
    location[length] = 0;
  }
  if (length >= URL_TEXT_SIZE || !WebGet_ResolveLocation(web, location, sizeof location)) {
    Debug_Print("HTTP Redirect location unusable\n");
    SetPhase(web, WEBGET_PHASE_CLEANUP);
    return;
  }
  LogUrl shown(location);
  if (Text_Compare(location, web->attemptUrl) == 0) {
    Debug_Print("HTTP Redirect loop detected [%s]\n", shown.text);
    SetPhase(web, WEBGET_PHASE_CLEANUP);
    return;
  }
  if (++web->redirects > WEBGET_MAX_REDIRECTS) {
    Debug_Print("HTTP Redirect limit reached (%d) [%s]\n", WEBGET_MAX_REDIRECTS, shown.text);
    SetPhase(web, WEBGET_PHASE_CLEANUP);
    return;
  }
  DebugLine(web, "HTTP Redirect detected [%s]\n", shown.text);
  Text_Copy(web->requestUrl, location, URL_TEXT_SIZE);
  web->attempt = 0;
  SetPhase(web, WEBGET_PHASE_STARTUP);
}

void HeaderComplete(WebGet* web) {
  if (!ParseResponse(web)) {
    CloseSocket(web);
    SetPhase(web, WEBGET_PHASE_CLEANUP);
    return;
  }
  if (IsRedirect(web)) return FollowRedirect(web);
  if (web->hasContentLength && web->contentLength > web->maxBody) {
    Debug_Print("Response body larger than %I64d bytes (%I64d)\n", web->maxBody, web->contentLength);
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
  int error = Socket_GetError(web->socket);
  CloseSocket(web);
  if (error == 0) return false;
  web->socketError = error;
  Debug_Print("Socket error occurred %d:[%s]\n", error, Socket_ErrorText(error));
  return true;
}

// The header read failed: a reused connection that the server had closed before answering is
// made again at once; anything else is a failed attempt.
void HeaderReadFailed(WebGet* web) {
  bool nothingYet = web->header.length == 0 && web->interimBytes == 0;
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

// An informational answer (1xx other than 101) comes before the final one.
bool IsInterim(WebGet* web) { return ParseStatus(web) && web->result / 100 == 1 && web->result != 101; }

// Looks for header ends from offset on: interim answers are dropped, the final header is parsed
// and the bytes after it become the first body bytes.
void TakeHeader(WebGet* web, int64_t from) {
  int64_t headerEnd = 0, bodyStart = 0;
  while (FindHeaderEnd(web->header.data, from, web->header.length, &headerEnd, &bodyStart)) {
    if (web->interimBytes + headerEnd > WEBGET_MAX_HEADER) return HeaderTooLarge(web);
    if (!IsInterim(web)) {
      web->pendingLength = web->header.length - bodyStart;
      std::memcpy(web->pending, web->header.data + bodyStart, size_t(web->pendingLength));
      web->header.length = headerEnd;
      web->header.data[headerEnd] = 0;
      return HeaderComplete(web);
    }
    DebugLine(web, "Interim response %d skipped\n", web->result);
    web->result = WEBGET_RESET;
    web->interimBytes += bodyStart;
    web->header.length -= bodyStart;
    std::memmove(web->header.data, web->header.data + bodyStart, size_t(web->header.length));
    web->header.data[web->header.length] = 0;
    from = 0;
  }
  if (web->interimBytes + web->header.length >= WEBGET_MAX_HEADER) HeaderTooLarge(web);
}

void StepHeader(WebGet* web) {
  web->entering = 0;
  uint8_t block[kReadSize];
  int count = 0;
  if (!Socket_Read(web->socket, block, kReadSize, &count)) return HeaderReadFailed(web);
  if (count == 0) return;
  CountIo(web, count);
  int64_t from = web->header.length > 3 ? web->header.length - 3 : 0;
  Append(&web->header, block, count, WEBGET_MAX_HEADER + kReadSize);
  TakeHeader(web, from);
}

// ---------------------------------------------------------------------------------------------
// Body

bool Deliver(WebGet* web, const uint8_t* bytes, int64_t count) {
  if (web->total + count > web->maxBody) {
    Debug_Print("Response body larger than %I64d bytes\n", web->maxBody);
    web->result = WEBGET_TOO_LARGE;
    return false;
  }
  web->total += count;
  if (!web->dataCallback(web, web->dataContext, bytes, count, &web->dataSuccess)) {
    LogUrl shown(web->requestUrl);
    Debug_Print("HTTP data refused by callback [%s]\n", shown.text);
    web->result = WEBGET_USER_ABORT;
    return false;
  }
  return true;
}

bool ChunkError(WebGet* web, const char* what) {
  ChunkState& s = web->chunk;
  s.line[s.lineLength] = 0;
  Debug_Print("Chunked body malformed: %s [%s]\n", what, s.line);
  web->result = WEBGET_CHUNKED_ERROR;
  return false;
}

// Size line: hexadecimal digits, then optional blanks and an optional extension after ';'.
int64_t ChunkSize(const char* line) {
  int64_t size = 0;
  int digits = 0;
  const char* p = line;
  for (;; p++, digits++) {
    int value = (*p >= '0' && *p <= '9')   ? *p - '0'
                : (*p >= 'a' && *p <= 'f') ? *p - 'a' + 10
                : (*p >= 'A' && *p <= 'F') ? *p - 'A' + 10
                                           : -1;
    if (value < 0) break;
    if (digits >= 15) return -1;
    size = size * 16 + value;
  }
  if (digits == 0) return -1;
  while (*p == ' ' || *p == '\t') p++;
  return (*p == 0 || *p == ';') ? size : -1;
}

// Collects one line into the chunk state; true when the line end has been taken.
bool TakeLineByte(ChunkState* s, uint8_t byte, bool* overflow) {
  if (byte == '\n') {
    if (s->lineLength > 0 && s->line[s->lineLength - 1] == '\r') s->lineLength--;
    s->line[s->lineLength] = 0;
    return true;
  }
  if (s->lineLength >= kChunkLineMax) {
    *overflow = true;
    return false;
  }
  s->line[s->lineLength++] = char(byte);
  return false;
}

bool ChunkLine(WebGet* web) {
  ChunkState& s = web->chunk;
  if (s.stage == kChunkSize) {
    int64_t size = ChunkSize(s.line);
    if (size < 0) {
      Debug_Print("Excessive chunked site [%d] (0x%s) = %I64d\n", s.lineLength, s.line, size);
      return ChunkError(web, "size line");
    }
    s.left = size;
    s.stage = size == 0 ? kChunkTrailer : kChunkData;
  } else if (s.stage == kChunkDataEnd) {
    if (s.lineLength != 0) return ChunkError(web, "data longer than its size");
    s.stage = kChunkSize;
  } else if (s.lineLength == 0) {
    s.stage = kChunkDone;
  } else if ((s.trailerBytes += s.lineLength) > kMaxTrailer) {
    return ChunkError(web, "trailer too large");
  }
  s.lineLength = 0;
  return true;
}

bool TakeChunked(WebGet* web, const uint8_t* bytes, int64_t count) {
  ChunkState& s = web->chunk;
  int64_t i = 0;
  while (i < count && s.stage != kChunkDone) {
    if (s.stage == kChunkData) {
      int64_t take = count - i < s.left ? count - i : s.left;
      if (!Deliver(web, bytes + i, take)) return false;
      s.left -= take;
      i += take;
      if (s.left == 0) s.stage = kChunkDataEnd;
      continue;
    }
    bool overflow = false;
    bool ended = TakeLineByte(&s, bytes[i++], &overflow);
    if (overflow) return ChunkError(web, "line too long");
    if (ended && !ChunkLine(web)) return false;
  }
  if (i < count) web->surplus = 1;
  return true;
}

bool TakeBody(WebGet* web, const uint8_t* bytes, int64_t count) {
  if (web->noBody) {
    web->surplus = count > 0 ? 1 : web->surplus;
    return true;
  }
  if (web->chunked) return TakeChunked(web, bytes, count);
  if (web->hasContentLength && count > web->contentLength - web->total) {
    web->surplus = 1;
    count = web->contentLength - web->total;
  }
  return count == 0 || Deliver(web, bytes, count);
}

bool BodyComplete(WebGet* web) {
  if (web->noBody) return true;
  if (web->chunked) return web->chunk.stage == kChunkDone;
  return web->hasContentLength && web->total == web->contentLength;
}

void FinishBody(WebGet* web) {
  int error = Socket_GetError(web->socket);
  DebugLine(web, "Total Read [%d + %I64d (%I64d)] (%d:%s) (%d:%I64d) (%.2fsec)\n", int(web->header.length), web->total,
            web->memory.length, error, Socket_ErrorText(error), web->hasContentLength, web->contentLength,
            Time_Seconds() - web->attemptStart);
  SetPhase(web, WEBGET_PHASE_EVALUATE);
}

void BodyFailed(WebGet* web) {
  CloseSocket(web);
  SetPhase(web, WEBGET_PHASE_CLEANUP);
}

// The server closed the connection: the end of a body that has no length, else a cut.
void BodyClosed(WebGet* web) {
  if (Socket_GetError(web->socket) == 0 && !web->chunked && !web->hasContentLength) {
    CloseSocket(web);
    FinishBody(web);
    return;
  }
  if (!ReportReadError(web)) {
    LogUrl shown(web->requestUrl);
    if (web->chunked)
      Debug_Print("Body cut short (%I64d bytes, last chunk missing) [%s]\n", web->total, shown.text);
    else
      Debug_Print("Body cut short (%I64d of %I64d bytes) [%s]\n", web->total, web->contentLength, shown.text);
  }
  Fail(web, WEBGET_SOCKET_ERROR);
}

void StepBody(WebGet* web) {
  if (web->entering) {
    web->entering = 0;
    int64_t pending = web->pendingLength;
    web->pendingLength = 0;
    if (!TakeBody(web, web->pending, pending)) return BodyFailed(web);
    if (BodyComplete(web)) return FinishBody(web);
  }
  uint8_t block[kReadSize];
  int64_t wanted = kReadSize;
  if (web->hasContentLength && web->contentLength - web->total < wanted) wanted = web->contentLength - web->total;
  int count = 0;
  if (!Socket_Read(web->socket, block, int(wanted), &count)) return BodyClosed(web);
  if (count == 0) return;
  CountIo(web, count);
  if (!TakeBody(web, block, count)) return BodyFailed(web);
  if (BodyComplete(web)) FinishBody(web);
}

// ---------------------------------------------------------------------------------------------
// End of a request

void Evaluate(WebGet* web) {
  char referer[URL_TEXT_SIZE];
  PublicUrl(web->requestUrl, referer, sizeof referer);
  if (Text_Length(referer) < WEBGET_TEXT_SIZE) SetCustom(web, "Referer", referer);
  web->postData = nullptr;
  web->postLength = 0;
  web->rangeFirst = web->rangeLast = 0;
  web->success = (web->dataSuccess && web->result >= 200 && web->result <= 299) ? 1 : 0;
  LogUrl shown(web->requestUrl);
  DebugLine(web, "%s (%d) (C:%d) [%s]\n", web->success ? "Successful" : "Failure", web->result, web->cookieCount,
            shown.text);
  SetPhase(web, WEBGET_PHASE_CLEANUP);
}

bool KeepConnection(WebGet* web, char* reason, int size) {
  char connection[64];
  bool stated = GetLine(web, "Connection", connection, sizeof connection);
  Text_Copy(reason, web->success ? (stated ? connection : "Not specified") : "None", size);
  if (!web->success || web->surplus || (!web->chunked && !web->hasContentLength && !web->noBody)) return false;
  return stated ? Text_CompareNoCase(connection, "Keep-Alive") == 0 : web->responseVersion >= 1.1;
}

void LogTimes(WebGet* web) {
  if (!web->debug) return;
  for (int phase = WEBGET_PHASE_CONNECT; phase <= WEBGET_PHASE_DONE; phase++)
    if (web->phaseSeconds[phase] > 0) Debug_Print("%-10s : %.4fs\n", PhaseName(phase), web->phaseSeconds[phase]);
  Debug_Print("%-10s : %.4fs\n", "Trans", web->requestStarted ? web->endTime - web->attemptStart : 0.0);
  Debug_Print("%-10s : %.4fs\n", "Total", web->connectStarted ? web->endTime - web->connectStart : 0.0);
}

void Cleanup(WebGet* web) {
  StopLookup(web);
  web->endTime = Time_Seconds();
  char reason[64];
  bool keep = KeepConnection(web, reason, sizeof reason);
  if (web->persistent && !keep && Socket_IsOpen(web->socket))
    DebugLine(web, "Connection close forced [%.1f:%d:%s]\n", web->responseVersion, web->success, reason);
  if (!web->persistent || !keep) CloseSocket(web);
  SetPhase(web, WEBGET_PHASE_DONE);
  LogTimes(web);
}

void CloseIdle(WebGet* web) {
  if (!web->persistent || !Socket_IsOpen(web->socket)) return;
  double idle = Time_Seconds() - web->endTime;
  if (idle <= web->timeout) return;
  DebugLine(web, "Closing peristent connection due to timeout (%.1f)\n", idle);
  CloseSocket(web);
}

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

bool StepPhase(WebGet* web) {
  switch (web->phase) {
    case WEBGET_PHASE_QUEUED:
      Text_Copy(web->requestUrl, web->url, URL_TEXT_SIZE);
      web->attempt = web->redirects = web->socketError = 0;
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

void WaitForSocket(WebGet* web) {
  int phase = web->phase;
  bool reading = phase == WEBGET_PHASE_HEADER || phase == WEBGET_PHASE_BODY;
  bool writing = phase == WEBGET_PHASE_REQUEST || phase == WEBGET_PHASE_CONNECT;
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
  Socket_Wait(reading ? web->readSet : nullptr, writing ? web->writeSet : nullptr, writing ? web->readSet : nullptr,
              nullptr, kBlockingWaitMs, &ready);
}

int Deny(const char* what, const char* name) {
  Debug_PrintError("Header %s refused - control character or invalid name [%s]\n", what, name);
  return 0;
}

// The result's text and what caused it: the socket error, or the scheme that cannot be fetched.
void DescribeFailure(WebGet* web, char* text, int size) {
  WebGet_ResultText(web->result, text, size);
  char cause[96] = "";
  char scheme[URL_SCHEME_SIZE];
  if (web->result == WEBGET_NO_TRANSPORT &&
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

int MemorySink(WebGet* web, void*, const uint8_t* bytes, int64_t count, int* success) {
  if (!Append(&web->memory, bytes, count, web->maxBody)) return 0;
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
  made->lowSpeedBytes = WEBGET_DEFAULT_LOW_SPEED_BYTES;
  made->lowSpeedMs = WEBGET_DEFAULT_LOW_SPEED_MS;
  made->timeLimitMs = WEBGET_DEFAULT_TIME_LIMIT_MS;
  made->phase = WEBGET_PHASE_IDLE;
  made->result = WEBGET_RESET;
  made->dataCallback = MemorySink;
  Pool_Create(&made->headerPool, THIS_MODULE, __LINE__);
  Pool_SetMemberSize(made->headerPool, sizeof(WebHeader));
  Pool_Create(&made->cookiePool, THIS_MODULE, __LINE__);
  Pool_SetMemberSize(made->cookiePool, sizeof(WebCookie));
  Reserve(&made->header, kInitialBuffer - 1, WEBGET_MAX_HEADER);
  Reserve(&made->memory, kInitialBuffer - 1, kInitialBuffer);
  Socket_Create(&made->socket);
  SocketSet_Create(&made->readSet);
  SocketSet_Create(&made->writeSet);
  *web = made;
  return 1;
}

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
  ReleaseBytes(&w->header);
  ReleaseBytes(&w->memory);
  Pool_Reset(w->headerPool);
  Pool_Reset(w->cookiePool);
  Pool_Destroy(&w->headerPool);
  Pool_Destroy(&w->cookiePool);
  *web = static_cast<WebGet*>(MEMORY_FREE(w, sizeof(WebGet)));
  return 1;
}

int WebGet_SetDebug(WebGet* web, int on) {
  CHECK_OBJECT(web, WebGet_Class);
  web->debug = on ? 1 : 0;
  return 1;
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
  web->proxyCredentials[0] = 0;
  LogUrl shown(proxyUrl);
  DebugLine(web, "Proxy is currently -> %s:[%s]\n", proxyUrl[0] ? "Enabled" : "Disabled", shown.text);
  return 1;
}

int WebGet_SetCredentials(WebGet* web, const char* user, const char* password) {
  CHECK_OBJECT(web, WebGet_Class);
  web->credentials[0] = 0;
  if (user && password) EncodeCredentials(user, password, web->credentials, WEBGET_TEXT_SIZE);
  return 1;
}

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

int WebGet_AddHeader(WebGet* web, const char* name, const char* value) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(value);
  if (!IsTokenName(name) || Text_Length(name) >= WEBGET_TEXT_SIZE) return Deny("name", name);
  if (HasControl(value) || Text_Length(value) >= WEBGET_TEXT_SIZE) return Deny("value", name);
  return SetCustom(web, name, value);
}

int WebGet_ClearHeaders(WebGet* web) {
  CHECK_OBJECT(web, WebGet_Class);
  Pool_Reset(web->headerPool);
  web->headers = nullptr;
  return 1;
}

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
  if (user[0]) EncodeCredentials(user, password, web->urlCredentials, WEBGET_TEXT_SIZE);
  SetPhase(web, WEBGET_PHASE_QUEUED);
  return 1;
}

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
               {WEBGET_TIMED_OUT, "Request timed out"}};
  for (const auto& entry : texts)
    if (entry.code == result) return Text_Copy(text, entry.text, size);
  Text_Format(text, size, "Internal server error %d", result);
  return 1;
}

int WebGet_GetResultText(WebGet* web, char* text, int size) {
  CHECK_OBJECT(web, WebGet_Class);
  return WebGet_ResultText(web->result, text, size);
}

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

int WebGet_GetFileName(WebGet* web, char* text, int size) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(text);
  return Text_Copy(text, web->fileName, size);
}

int WebGet_GetHeader(WebGet* web, const char* name, char* value, int size) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(value);
  return (GetLine(web, name, value, size) && value[0]) ? 1 : 0;
}

int WebGet_GetHeaderParameter(WebGet* web, const char* headerValue, const char* name, char* value, int size) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(headerValue);
  CHECK_POINTER(name);
  CHECK_POINTER(value);
  value[0] = 0;
  int nameLength = Text_Length(name);
  for (const char* item = headerValue; *item;) {
    while (*item == ' ' || *item == ';') item++;
    const char* end = item;
    while (*end && *end != ';') end++;
    if (Text_CompareNNoCase(item, name, nameLength) == 0 && item[nameLength] == '=')
      return CopyItem(item + nameLength + 1, end, value, size) ? 1 : 0;
    item = end;
  }
  return 0;
}

int WebGet_ParseHeader(WebGet* web, const char* text, int64_t length) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(text);
  int64_t headerEnd = 0, bodyStart = 0;
  if (length > WEBGET_MAX_HEADER) length = WEBGET_MAX_HEADER;
  if (!FindHeaderEnd(reinterpret_cast<const uint8_t*>(text), 0, length, &headerEnd, &bodyStart)) {
    Debug_Print("Unable to find termination to header (%I64d)\n", length);
    return 0;
  }
  ClearBytes(&web->header);
  Append(&web->header, text, headerEnd, WEBGET_MAX_HEADER);
  return ParseResponse(web) ? 1 : 0;
}

int WebGet_ResolveLocation(WebGet* web, char* url, int size) {
  CHECK_OBJECT(web, WebGet_Class);
  CHECK_POINTER(url);
  char location[URL_TEXT_SIZE], resolved[URL_TEXT_SIZE];
  int w = 0;
  for (const char* p = url; *p && w < int(sizeof location) - 3; p++) {
    if (*p == ' ') {
      std::memcpy(location + w, "%20", 3);
      w += 3;
    } else {
      location[w++] = *p;
    }
  }
  location[w] = 0;
  int colon = Text_FindChar(location, ':'), slash = Text_FindChar(location, '/');
  bool fits;
  if (Text_Find(location, "://") >= 0 || (colon >= 0 && (slash < 0 || colon < slash)))
    fits = Text_Copy(resolved, location, sizeof resolved);
  else if (location[0] == '/' && location[1] == '/')
    fits = Text_Format(resolved, sizeof resolved, "http:%s", location) == Text_Length(location) + 5;
  else if (location[0] == '/')
    fits = Text_Format(resolved, sizeof resolved, "http://%s%s", web->host, location) ==
           Text_Length(web->host) + Text_Length(location) + 7;
  else
    fits = Text_Format(resolved, sizeof resolved, "%s%s", web->baseUrl, location) ==
           Text_Length(web->baseUrl) + Text_Length(location);
  if (!fits || !Url_Normalize(resolved, sizeof resolved)) return 0;
  return Text_Copy(url, resolved, size);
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

int WebGet_FetchToMemory(const char* url, int64_t maxBytes, uint8_t** body, int64_t* length, char* fileName,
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

int WebGet_FreeBody(uint8_t** body, int64_t length) {
  CHECK_POINTER(body);
  if (*body) MEMORY_FREE(*body, length + 1);
  *body = nullptr;
  return 1;
}
