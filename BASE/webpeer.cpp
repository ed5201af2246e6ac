// Web seed: the state machine, the requests per file segment, the checks of each answer and the
// delivery of whole pieces.
#include "BASE/webpeer.h"

#include <cstdarg>
#include <cstring>

#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitfield.h"
#include "BASE/content.h"
#include "BASE/filelist.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/piecepicker.h"
#include "BASE/slicequ.h"
#include "BASE/urllist.h"
#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/memory.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "corelib/url.h"
#include "corelib/webget.h"

static const char THIS_MODULE[] = "BASE/webpeer";
DEBUG_CLASS(WebPeer_Class, "BASE/webpeer");

namespace {
constexpr int kStepsPerPass = 256;   // WebGet steps in one pass while they make progress
constexpr int kTimeoutSeconds = 30;  // connect and quiet time of one request
}  // namespace

struct WebPeer {
  const char* classHandle;
  int debug;
  int readMode;  // PICKER_SEQUENTIAL: the server ignores ranges, files are read whole
  WebPeerTotals totals;
  int64_t reported;         // bytes received that the address list has been given
  int64_t requestReceived;  // body bytes of the current request
  int64_t requestSize;      // bytes the current request must bring
  double created;
  double lastDelivery;
  int state;
  int failures;        // consecutive
  double retryDelay;   // 0: never
  double backoff;      // the next server or connection failure's delay
  double lastActivity;
  int32_t piecesConfirmed, piecesFailed;
  int hashFailures;
  int dropped;  // closed for good at the end of the current request
  char baseUrl[URL_SIZE];
  char id[WEBPEER_ID_SIZE];
  char status[WEBPEER_STATUS_SIZE];
  int statusCount;
  int errorCount;
  int answer;            // the HTTP status of a refused answer (0: none)
  double retryAfter;     // the server's Retry-After in seconds (0: none)
  int32_t piece;
  SliceQueue* queue;
  int64_t wanted;        // bytes of the current piece
  FileMember* member;    // the current request's file
  int64_t memberOffset;  // where the current request starts in it
  uint8_t* buffer;       // the current piece, from its first byte
  int64_t bufferSize;
  int64_t fill;
  uint8_t* whole;        // a file read whole (no ranges), held while its pieces are taken
  int64_t wholeSize;
  int64_t wholeHeld;
  FileMember* wholeMember;
  WebGet* web;
  Base* base;
  Content* content;
  FileList* files;
};

namespace {

WebPeer* Of(void* context) { return static_cast<WebPeer*>(context); }

int Status(WebPeer* peer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Text_FormatV(peer->status, sizeof peer->status, format, args);
  va_end(args);
  peer->statusCount++;
  if (peer->debug) Debug_Print("%.8X: %s\n", uint32_t(reinterpret_cast<uintptr_t>(peer)), peer->status);
  return 1;
}

bool Ranged(const WebPeer* peer) { return peer->readMode != PICKER_SEQUENTIAL; }

bool ContentComplete(WebPeer* peer) {
  Bitfield* have = Content_GetHave(peer->content);
  return Bitfield_Size(have) > 0 && Bitfield_IsFull(have);
}

void ForgetWholeFile(WebPeer* peer) {
  if (peer->whole) MEMORY_FREE(peer->whole, size_t(peer->wholeSize));
  peer->whole = nullptr;
  peer->wholeSize = peer->wholeHeld = 0;
  peer->wholeMember = nullptr;
}

void GiveBackSlices(WebPeer* peer) {
  if (SliceQueue_IsEmpty(peer->queue)) return;
  Status(peer, "Reliable source tagged as invalid, queuing outstanding read");
  PiecePicker_QueuePartial(Base_GetPicker(peer->base), peer->queue);
  peer->fill = 0;
}

bool AppendText(char* out, int size, int* at, const char* text) {
  int length = Text_Length(text);
  if (*at + length >= size) return false;
  std::memcpy(out + *at, text, size_t(length) + 1);
  *at += length;
  return true;
}

// Each '/'-separated component escaped on its own.
bool AppendEscapedPath(char* out, int size, int* at, const char* path) {
  while (*path) {
    const char* slash = std::strchr(path, '/');
    int length = slash ? int(slash - path) : Text_Length(path);
    if (!Url_EscapeBytes(path, length, out + *at, size - *at)) return false;
    *at += Text_Length(out + *at);
    if (!slash) break;
    if (!AppendText(out, size, at, "/")) return false;
    path = slash + 1;
  }
  return true;
}

// "bytes FIRST-LAST/TOTAL" with decimal numbers; false for anything else.
bool ParseNumber(const char** p, int64_t* value) {
  int digits = 0;
  *value = 0;
  for (; **p >= '0' && **p <= '9'; (*p)++, digits++) {
    if (*value > (INT64_MAX - 9) / 10) return false;
    *value = *value * 10 + (**p - '0');
  }
  return digits > 0;
}

bool ParseContentRange(const char* text, int64_t* first, int64_t* last, int64_t* total) {
  if (Text_CompareNNoCase(text, "bytes ", 6) != 0) return false;
  const char* p = text + 6;
  while (*p == ' ') p++;
  if (!ParseNumber(&p, first) || *p++ != '-' || !ParseNumber(&p, last) || *p++ != '/' || !ParseNumber(&p, total))
    return false;
  while (*p == ' ') p++;
  return *p == 0;
}

// Retry-After in seconds (a date is not taken): 0 when absent or unreadable.
double ReadRetryAfter(WebGet* web) {
  char text[64];
  int64_t seconds = 0;
  const char* p = text;
  if (!WebGet_GetHeader(web, "Retry-After", text, sizeof text) || !ParseNumber(&p, &seconds) || *p) return 0;
  return seconds < 1 ? 1 : seconds > WEBPEER_LONGEST_BACKOFF ? WEBPEER_LONGEST_BACKOFF : double(seconds);
}

int64_t MemberLength(WebPeer* peer, FileMember* member) { return FileList_GetMemberLength(peer->files, member); }

// The answer to a ranged request: 206 whose Content-Range is the range asked of a file of the
// length we know, or 200 with the whole file (this server ignores ranges).
int CheckRangedAnswer(WebPeer* peer, int result) {
  int64_t length = MemberLength(peer, peer->member);
  if (result == 200) {
    if (length > WEBPEER_MAX_WHOLE_FILE) {
      Status(peer, "Webserver ignores byte ranges and the file is too large to read whole (%I64d)", length);
      peer->dropped = 1;
      return 0;
    }
    Status(peer, "Webserver appears to only support sequential reads - reconfiguring");
    peer->readMode = PICKER_SEQUENTIAL;
    return 1;
  }
  char text[128];
  int64_t first = -1, last = -1, total = -1;
  if (result != 206 || !WebGet_GetHeader(peer->web, "Content-Range", text, sizeof text) ||
      !ParseContentRange(text, &first, &last, &total) || first != peer->memberOffset ||
      last != peer->memberOffset + peer->requestSize - 1 || total != length) {
    Status(peer, "Webserver answered another range (%d) [%I64d-%I64d/%I64d] for [%I64d-%I64d/%I64d]", result, first,
           last, total, peer->memberOffset, peer->memberOffset + peer->requestSize - 1, length);
    return 0;
  }
  return 1;
}

// Asked once the answer's header is in.
int ContentCallback(WebGet* web, void* context) {
  WebPeer* peer = Of(context);
  int result = WebGet_GetResult(web);
  if (result < 200 || result > 299) {
    peer->answer = result;
    peer->retryAfter = ReadRetryAfter(web);
    return 0;
  }
  if (Ranged(peer)) return CheckRangedAnswer(peer, result);
  if (result != 200) {
    Status(peer, "Webserver answered %d to a whole file request", result);
    return 0;
  }
  return 1;
}

bool TakeIntoWhole(WebPeer* peer, const uint8_t* bytes, int64_t count) {
  int64_t length = MemberLength(peer, peer->member);
  if (peer->wholeMember != peer->member) {
    ForgetWholeFile(peer);
    peer->whole = static_cast<uint8_t*>(MEMORY_ALLOC(size_t(length > 0 ? length : 1)));
    peer->wholeSize = length > 0 ? length : 1;
    peer->wholeMember = peer->member;
  }
  if (count > length - peer->wholeHeld) return false;
  std::memcpy(peer->whole + peer->wholeHeld, bytes, size_t(count));
  peer->wholeHeld += count;
  return true;
}

int DataCallback(WebGet*, void* context, const uint8_t* bytes, int64_t count, int* success) {
  WebPeer* peer = Of(context);
  *success = 0;
  if (count == 0) {
    *success = 1;
    return 1;
  }
  if (peer->state != WEBPEER_GOOD) return 0;
  if (Ranged(peer)) {
    if (count > peer->requestSize - peer->requestReceived) {
      Status(peer, "Webserver sent more than the range asked (%I64d)", peer->requestSize);
      return 0;
    }
    std::memcpy(peer->buffer + peer->fill + peer->requestReceived, bytes, size_t(count));
  } else if (!TakeIntoWhole(peer, bytes, count)) {
    Status(peer, "Webserver sent more than the file holds");
    return 0;
  }
  peer->requestReceived += count;
  peer->totals.received += count;
  *success = 1;
  return 1;
}

// After a redirect the base follows the server that answered: when the last request's final URL
// (query ignored) no longer starts with the base and ends with what the file's URL adds to the
// base, the base becomes the rest of it.
void FollowRedirectedBase(WebPeer* peer) {
  char final[URL_TEXT_SIZE], url[URL_TEXT_SIZE], torrentName[FILE_NAME_SIZE];
  WebGet_GetFinalUrl(peer->web, final, sizeof final);
  int query = Text_Find(final, "?");
  if (query >= 0) final[query] = 0;
  FileList_GetTorrentName(peer->files, torrentName, sizeof torrentName);
  if (Text_BeginsWithNoCase(final, peer->baseUrl) ||
      !WebPeer_FileUrl(peer->baseUrl, FileList_IsMultiFile(peer->files), torrentName,
                       FileList_GetMemberName(peer->files, peer->member), url, sizeof url))
    return;
  const char* added = url + Text_Length(peer->baseUrl);
  int keep = Text_Length(final) - Text_Length(added);
  if (keep <= 0 || keep >= URL_SIZE || Text_Compare(final + keep, added) != 0) return;
  final[keep] = 0;
  char from[URL_SIZE], to[URL_SIZE];
  Url_MaskSecrets(peer->baseUrl, from, sizeof from);
  Url_MaskSecrets(final, to, sizeof to);
  Status(peer, "Reliable source redirected from [%s] to [%s]", from, to);
  Text_Copy(peer->baseUrl, final, sizeof peer->baseUrl);
}

// Every queued slice of the piece into the content, then the piece's check.
void DeliverPiece(WebPeer* peer) {
  Content* content = peer->content;
  Slice* slice = nullptr;
  while (SliceQueue_First(peer->queue, &slice)) {
    int32_t index, begin, length;
    SliceQueue_Get(peer->queue, slice, &index, &begin, &length);
    if (peer->debug) Debug_Print("Deliver %d:%d:%d (%d) (%d)\n", index, begin, length, SliceQueue_Count(peer->queue), 0);
    SliceQueue_RemoveNode(peer->queue, slice);
    if (index != peer->piece || !Content_Write(content, peer->buffer + begin, index, begin, length)) {
      Status(peer, "Deliver unable to write (%d)", ++peer->errorCount);
      continue;
    }
    peer->totals.written += length;
  }
  peer->lastDelivery = Time_Seconds();
  FollowRedirectedBase(peer);
  int64_t size = Content_GetPieceSize(content, peer->piece);
  int failed = 0;
  if (Content_AuthenticatePiece(content, peer->piece, &failed)) {
    peer->piecesConfirmed++;
    peer->totals.confirmed += size;
    BitBase_AnnouncePiece(Base_GetBitBase(peer->base), peer->piece);
    return;
  }
  peer->piecesFailed++;
  peer->totals.corrupt += size;
  ForgetWholeFile(peer);  // a file read whole that gave a bad piece is fetched again, not reused
  if (++peer->hashFailures < WEBPEER_HASH_FAILURE_LIMIT) return;
  char shown[URL_SIZE];
  Url_MaskSecrets(peer->baseUrl, shown, sizeof shown);
  Debug_Print("Dropping web seed [%s]: its data failed the hash check %d times\n", shown, peer->hashFailures);
  peer->retryDelay = 0;
  WebPeer_Close(peer, "Corrupt content", 1);
}

bool ChoosePiece(WebPeer* peer) {
  PiecePicker* picker = Base_GetPicker(peer->base);
  int mode = PiecePicker_GetMode(picker);
  PiecePicker_SetMode(picker, peer->readMode == PICKER_SEQUENTIAL ? PICKER_SEQUENTIAL : mode);
  int fromList = 0;
  int32_t index = -1;
  int chosen = PiecePicker_Choose(picker, peer, nullptr, 1, 0, peer->queue, &index, &fromList);
  PiecePicker_SetMode(picker, mode);
  int32_t head = -1;
  if (!chosen || !SliceQueue_HeadPiece(peer->queue, &head) || head != index) {
    SliceQueue_Clear(peer->queue);
    return false;
  }
  SliceQueue_AddPiece(peer->queue, index);  // a run from the partial list becomes the whole piece
  peer->piece = index;
  peer->wanted = Content_GetPieceSize(peer->content, index);
  peer->fill = 0;
  return true;
}

void RequestFailed(WebPeer* peer, const char* reason) {
  GiveBackSlices(peer);
  WebPeer_Close(peer, reason, 1);
}

// The part of the current segment held in the file read whole.
bool TakeFromWhole(WebPeer* peer) {
  if (Ranged(peer) || peer->wholeMember != peer->member ||
      peer->wholeHeld != MemberLength(peer, peer->member))
    return false;
  std::memcpy(peer->buffer + peer->fill, peer->whole + peer->memberOffset, size_t(peer->requestSize));
  peer->fill += peer->requestSize;
  return true;
}

bool StartRequest(WebPeer* peer) {
  char url[URL_TEXT_SIZE], torrentName[FILE_NAME_SIZE], proxy[URL_TEXT_SIZE] = "", agent[128] = "";
  FileList_GetTorrentName(peer->files, torrentName, sizeof torrentName);
  if (!WebPeer_FileUrl(peer->baseUrl, FileList_IsMultiFile(peer->files), torrentName,
                       FileList_GetMemberName(peer->files, peer->member), url, sizeof url)) {
    Status(peer, "File URL too long for reliable source");
    return false;
  }
  Manager* manager = Base_GetManager(peer->base);
  Manager_GetProxy(manager, proxy, sizeof proxy);
  Manager_GetUserAgent(manager, agent, sizeof agent);
  WebGet_ClearHeaders(peer->web);
  if (agent[0]) WebGet_AddHeader(peer->web, "User-Agent", agent);
  if (Ranged(peer)) {
    // A server that ignores ranges answers with the whole file: taken when it is small enough.
    int64_t length = MemberLength(peer, peer->member);
    WebGet_SetRange(peer->web, peer->memberOffset, peer->memberOffset + peer->requestSize - 1);
    WebGet_SetMaxBody(peer->web, length <= WEBPEER_MAX_WHOLE_FILE ? length : peer->requestSize);
  } else {
    WebGet_SetRange(peer->web, 0, 0);
    WebGet_SetMaxBody(peer->web, MemberLength(peer, peer->member));
    peer->wholeHeld = 0;
    peer->wholeMember = nullptr;
  }
  if (!WebGet_SetProxy(peer->web, proxy) || !WebGet_SetUrl(peer->web, url)) return false;
  peer->requestReceived = 0;
  peer->answer = 0;
  peer->retryAfter = 0;
  if (peer->debug) {
    char shown[URL_TEXT_SIZE];
    Url_MaskSecrets(url, shown, sizeof shown);
    Debug_Print("Offsets [%I64d] [%I64d] Size [%I64d] [%s]\n", int64_t(peer->piece) * Content_GetPieceLength(peer->content),
                peer->memberOffset, peer->requestSize, shown);
  }
  return true;
}

// The next segment of the current piece: its file, where it starts there and its size.
bool NextSegment(WebPeer* peer) {
  int64_t position = int64_t(peer->piece) * Content_GetPieceLength(peer->content) + peer->fill;
  if (!FileList_FindMember(peer->files, position, &peer->member)) return false;
  peer->memberOffset = position - FileList_GetMemberStart(peer->files, peer->member);
  int64_t left = MemberLength(peer, peer->member) - peer->memberOffset;
  peer->requestSize = peer->wanted - peer->fill < left ? peer->wanted - peer->fill : left;
  return peer->requestSize > 0;
}

void Contact(WebPeer* peer) {
  if (SliceQueue_IsEmpty(peer->queue) && !ChoosePiece(peer)) {
    peer->retryDelay = Content_GetBytesLeft(peer->content) > 0 ? 30 : 0;
    peer->lastActivity = Time_Seconds();
    WebPeer_Close(peer, "Unable to get next piece", 1);
    return;
  }
  for (Slice* slice = nullptr; SliceQueue_NextUnsent(peer->queue, &slice);) SliceQueue_SetSent(peer->queue, slice, 1);
  while (peer->fill < peer->wanted) {
    if (!NextSegment(peer)) {
      Status(peer, "No file holds piece %d at %I64d", peer->piece, peer->fill);
      return RequestFailed(peer, "No subsequent members");
    }
    if (TakeFromWhole(peer)) continue;
    if (!StartRequest(peer)) return RequestFailed(peer, "Invalid request");
    WebPeer_SetState(peer, WEBPEER_GOOD);
    return;
  }
  DeliverPiece(peer);
}

void BackOff(WebPeer* peer, int result, const char* text) {
  double delay = peer->retryAfter > 0 ? peer->retryAfter : peer->backoff;
  peer->backoff = peer->backoff * 2 < WEBPEER_LONGEST_BACKOFF ? peer->backoff * 2 : WEBPEER_LONGEST_BACKOFF;
  peer->retryDelay = delay;
  Status(peer, "Failed to contact reliable source (%d:%s) - retrying in %d s", result, text, int(delay));
  RequestFailed(peer, "Unable to contact source");
}

void RequestEnded(WebPeer* peer, int success) {
  int result = peer->answer ? peer->answer : WebGet_GetResult(peer->web);
  char text[WEBGET_TEXT_SIZE];
  WebGet_ResultText(result, text, sizeof text);
  peer->lastActivity = Time_Seconds();
  bool whole = !Ranged(peer) && peer->wholeMember == peer->member &&
               peer->wholeHeld == MemberLength(peer, peer->member);
  if (success && (Ranged(peer) ? peer->requestReceived == peer->requestSize : whole)) {
    peer->failures = 0;
    peer->backoff = WEBPEER_FIRST_BACKOFF;
    if (Ranged(peer)) {
      peer->fill += peer->requestSize;
    } else {
      TakeFromWhole(peer);
    }
    WebPeer_SetState(peer, WEBPEER_CONTACT);
    return;
  }
  peer->failures++;
  WebGet_CloseConnection(peer->web, 1);
  if (result >= 400 && result <= 499) {
    Status(peer, "Unable to locate content from reliable source (%d:%s)", result, text);
    peer->retryDelay = 3600;
    return RequestFailed(peer, "Missing source");
  }
  if (result == WEBGET_TOO_LARGE && Ranged(peer)) {
    Status(peer, "Webserver ignores byte ranges and the file is too large to read whole (%I64d)",
           MemberLength(peer, peer->member));
    peer->dropped = 1;
  }
  if ((result >= 500 && result <= 599) || result == WEBGET_NO_TRANSPORT || result == WEBGET_NO_DNS || result == WEBGET_RESET ||
      result == WEBGET_TIMED_OUT || result == WEBGET_TLS_ERROR)
    return BackOff(peer, result, text);
  if (success || result == WEBGET_SOCKET_ERROR)
    Status(peer, "Request size/delivered mismatch (%I64d:%I64d)", peer->requestSize, peer->requestReceived);
  // A cut or unusable answer: the server is asked again after a pause, and given up after a few.
  peer->retryDelay = peer->dropped ? 0 : peer->failures > 3 ? 3600 : WEBPEER_FIRST_BACKOFF;
  RequestFailed(peer, peer->dropped ? "Webserver ignores byte ranges" : "Unusable answer");
}

void Good(WebPeer* peer) {
  peer->lastActivity = Time_Seconds();
  int success = 0;
  for (int steps = 0; steps < kStepsPerPass; steps++) {
    int phase = WebGet_GetPhase(peer->web);
    int64_t received = peer->requestReceived;
    if (!WebGet_Process(peer->web, &success)) return RequestEnded(peer, success);
    if (phase == WebGet_GetPhase(peer->web) && received == peer->requestReceived) return;
  }
}

void Startup(WebPeer* peer) {
  WebGet_CloseConnection(peer->web, 1);
  ForgetWholeFile(peer);
  int64_t pieceLength = Content_GetPieceLength(peer->content);
  if (peer->bufferSize != pieceLength) {
    if (peer->buffer) MEMORY_FREE(peer->buffer, size_t(peer->bufferSize));
    peer->buffer = static_cast<uint8_t*>(MEMORY_ALLOC(size_t(pieceLength)));
    peer->bufferSize = pieceLength;
  }
  peer->fill = 0;
  peer->hashFailures = peer->dropped = 0;
  peer->backoff = WEBPEER_FIRST_BACKOFF;
  WebPeer_SetState(peer, WEBPEER_CONTACT);
}

// The server's entry in the torrent's address list: its state at the close and the bytes
// received since the last close.
void UpdateEntry(WebPeer* peer, int failed) {
  IpAddress address{};
  int port = 0;
  WebGet_GetRemoteAddress(peer->web, &address, &port);
  IPList* list = Base_GetIPList(peer->base);
  IPEntry* entry = nullptr;
  if (port == 0 || (!IPList_Find(list, address, port, IPLIST_KIND_WEBSEED, &entry) &&
                    !IPList_Add(list, address, port, IPLIST_KIND_WEBSEED, &entry)))
    return;
  int64_t read = 0, sent = 0;
  IPList_GetTotals(list, entry, &read, &sent);
  IPList_SetTotals(list, entry, read + peer->totals.received - peer->reported, sent);
  peer->reported = peer->totals.received;
  IPList_SetState(list, entry, failed ? IPLIST_FAILED : IPLIST_CLOSED);
}

bool RetryDue(WebPeer* peer) {
  return peer->retryDelay > 0 && Time_Seconds() - peer->lastActivity >= peer->retryDelay;
}

void Shutdown(WebPeer* peer) {
  GiveBackSlices(peer);
  WebPeer_Close(peer, "Shutdown", 0);
}

void Failure(WebPeer* peer) {
  GiveBackSlices(peer);
  if (!RetryDue(peer) || ContentComplete(peer)) return;
  peer->failures = 0;
  WebPeer_SetState(peer, WEBPEER_CONTACT);
}

void Step(WebPeer* peer) {
  switch (peer->state) {
    case WEBPEER_STARTUP:
      return Startup(peer);
    case WEBPEER_CONTACT:
      if (ContentComplete(peer)) return Shutdown(peer);
      return Contact(peer);
    case WEBPEER_GOOD:
      return Good(peer);
    case WEBPEER_SHUTDOWN:
      return Shutdown(peer);
    case WEBPEER_FAILURE:
      return Failure(peer);
    case WEBPEER_CLOSE:
      return GiveBackSlices(peer);
    default:
      return;
  }
}

}  // namespace

int WebPeer_Create(WebPeer** peer) {
  CHECK_POINTER(peer);
  auto* made = static_cast<WebPeer*>(MEMORY_ALLOC(sizeof(WebPeer)));
  made->classHandle = WebPeer_Class;
  made->readMode = PICKER_SCARCITY;
  made->state = WEBPEER_CONTACT;
  made->created = made->lastActivity = Time_Seconds();
  made->backoff = WEBPEER_FIRST_BACKOFF;
  Text_Copy(made->status, "Initialized", sizeof made->status);
  SliceQueue_Create(&made->queue);
  WebGet_Create(&made->web);
  WebGet_SetDebug(made->web, 1);
  WebGet_SetBlocking(made->web, 0);
  WebGet_SetPersistent(made->web, 1);
  WebGet_SetMethod(made->web, WEBGET_METHOD_GET);
  WebGet_SetAttempts(made->web, 1);
  WebGet_SetTimeout(made->web, kTimeoutSeconds);
  WebGet_SetTimeLimit(made->web, 0);
  WebGet_SetRedirectLimit(made->web, WEBPEER_REDIRECTS);
  WebGet_SetDataCallback(made->web, made, DataCallback);
  WebGet_SetContentCallback(made->web, made, ContentCallback);
  *peer = made;
  return 1;
}

int WebPeer_Destroy(WebPeer** peer) {
  CHECK_POINTER(peer);
  if (!*peer) return 1;
  WebPeer* p = *peer;
  CHECK_OBJECT(p, WebPeer_Class);
  WebGet_Destroy(&p->web);
  SliceQueue_Clear(p->queue);
  SliceQueue_Destroy(&p->queue);
  ForgetWholeFile(p);
  if (p->buffer) MEMORY_FREE(p->buffer, size_t(p->bufferSize));
  *peer = static_cast<WebPeer*>(MEMORY_FREE(p, sizeof(WebPeer)));
  return 1;
}

int WebPeer_SetParent(WebPeer* peer, Base* base) {
  CHECK_OBJECT(peer, WebPeer_Class);
  CHECK_POINTER(base);
  CHECK_ASSERT(!peer->base, "Parent handle already set\n");
  peer->base = base;
  peer->content = Base_GetContent(base);
  peer->files = Content_GetFileList(peer->content);
  SliceQueue_SetParent(peer->queue, peer->content);
  return 1;
}

int WebPeer_SetDebug(WebPeer* peer, int on) {
  CHECK_OBJECT(peer, WebPeer_Class);
  peer->debug = on ? 1 : 0;
  return 1;
}

int WebPeer_SetBaseUrl(WebPeer* peer, const char* url) {
  CHECK_OBJECT(peer, WebPeer_Class);
  return Text_Copy(peer->baseUrl, url, sizeof peer->baseUrl);
}

int WebPeer_SetId(WebPeer* peer, const char* id) {
  CHECK_OBJECT(peer, WebPeer_Class);
  return Text_Copy(peer->id, id ? id : "", sizeof peer->id);
}

int WebPeer_SetReadMode(WebPeer* peer, int mode) {
  CHECK_OBJECT(peer, WebPeer_Class);
  peer->readMode = mode;
  return 1;
}

int WebPeer_SetState(WebPeer* peer, int state) {
  CHECK_OBJECT(peer, WebPeer_Class);
  if (state != peer->state)
    Status(peer, "State changed from (%s to %s)", WebPeer_StateName(peer->state), WebPeer_StateName(state));
  peer->state = state;
  return 1;
}

int WebPeer_Process(WebPeer* peer) {
  CHECK_OBJECT(peer, WebPeer_Class);
  CHECK_ASSERT(peer->base, "Web peer has no parent\n");
  for (int steps = 0; steps < 8; steps++) {
    int state = peer->state;
    int64_t fill = peer->fill;
    Step(peer);
    if (peer->state == state && peer->fill == fill) break;
  }
  return 1;
}

int WebPeer_Watch(WebPeer* peer, SocketWatch* watch, double* due) {
  CHECK_OBJECT(peer, WebPeer_Class);
  CHECK_POINTER(due);
  if (peer->state == WEBPEER_GOOD) return WebGet_Watch(peer->web, watch, due);
  if (peer->state == WEBPEER_FAILURE && peer->retryDelay > 0) Time_NoteDue(due, peer->lastActivity + peer->retryDelay);
  if (peer->state == WEBPEER_STARTUP || peer->state == WEBPEER_CONTACT || peer->state == WEBPEER_SHUTDOWN)
    Time_NoteDue(due, Time_Seconds());
  return 1;
}

int WebPeer_Close(WebPeer* peer, const char* reason, int failed) {
  CHECK_OBJECT(peer, WebPeer_Class);
  CHECK_POINTER(reason);
  if (peer->state >= WEBPEER_FAILURE) return 1;
  WebGet_CloseConnection(peer->web, 1);
  Status(peer, "Closing at [%s] [R:%I64dk W:%I64dk] [SR:%d SW:%d] [E:%d]", reason, peer->totals.received / 1024,
         peer->totals.written / 1024, SliceQueue_Count(peer->queue), 0, peer->errorCount);
  UpdateEntry(peer, failed);
  return WebPeer_SetState(peer, failed ? WEBPEER_FAILURE : WEBPEER_CLOSE);
}

int WebPeer_GetState(WebPeer* peer) {
  CHECK_OBJECT(peer, WebPeer_Class);
  return peer->state;
}

const char* WebPeer_StateName(int state) {
  switch (state) {
    case WEBPEER_INACTIVE: return "Inactive";
    case WEBPEER_STARTUP: return "Startup";
    case WEBPEER_CONTACT: return "Contact";
    case WEBPEER_GOOD: return "Good";
    case WEBPEER_SHUTDOWN: return "Shutdown";
    case WEBPEER_FAILURE: return "Failure";
    case WEBPEER_CLOSE: return "Close";
    default: return "Unknown";
  }
}

char WebPeer_StateLetter(int state) {
  switch (state) {
    case WEBPEER_INACTIVE: return 'I';
    case WEBPEER_STARTUP: return 'S';
    case WEBPEER_CONTACT: return 'C';
    case WEBPEER_GOOD: return 'G';
    case WEBPEER_SHUTDOWN: return 'X';
    case WEBPEER_FAILURE: return 'F';
    case WEBPEER_CLOSE: return 'D';
    default: return '?';
  }
}

const char* WebPeer_GetBaseUrl(WebPeer* peer) {
  CHECK_OBJECT(peer, WebPeer_Class);
  return peer->baseUrl;
}

SliceQueue* WebPeer_GetQueue(WebPeer* peer) {
  CHECK_OBJECT(peer, WebPeer_Class);
  return peer->queue;
}

int WebPeer_GetReadMode(WebPeer* peer) {
  CHECK_OBJECT(peer, WebPeer_Class);
  return peer->readMode;
}

int WebPeer_GetTotals(WebPeer* peer, WebPeerTotals* totals) {
  CHECK_OBJECT(peer, WebPeer_Class);
  CHECK_POINTER(totals);
  *totals = peer->totals;
  return 1;
}

double WebPeer_GetRetryDelay(WebPeer* peer) {
  CHECK_OBJECT(peer, WebPeer_Class);
  return peer->retryDelay;
}

int WebPeer_GetStatus(WebPeer* peer, char* text, int size) {
  CHECK_OBJECT(peer, WebPeer_Class);
  return Text_Copy(text, peer->status, size);
}

int WebPeer_FileUrl(const char* base, int multiFile, const char* torrentName, const char* memberPath, char* out,
                    int size) {
  CHECK_POINTER(base);
  CHECK_POINTER(torrentName);
  CHECK_POINTER(memberPath);
  CHECK_POINTER(out);
  int at = 0;
  int length = Text_Length(base);
  bool folder = length > 0 && base[length - 1] == '/';
  if (!AppendText(out, size, &at, base)) return 0;
  if (!folder && !multiFile) return 1;
  if (!folder && !AppendText(out, size, &at, "/")) return 0;
  if (!AppendEscapedPath(out, size, &at, torrentName)) return 0;
  if (!multiFile) return 1;
  return AppendText(out, size, &at, "/") && AppendEscapedPath(out, size, &at, memberPath) ? 1 : 0;
}
