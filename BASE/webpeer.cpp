// Web seed: the state machine, the requests per file segment, the checks of each answer and the
// delivery of whole pieces.
#include "BASE/webpeer.h"

#include <algorithm>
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
#include "BASE/trafshap.h"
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
constexpr double kLongestHold = 1;   // seconds a refusal of the traffic shaper holds at most
constexpr int64_t kShapedRequest = 64 << 10;  // bytes a shaped web seed asks for at once
}  // namespace

// One connection to the server and the run of pieces it is fetching: a ranged request covers the
// run's bytes up to the end of a file, and each piece is delivered as soon as its bytes are in.
struct WebFetch {
  WebGet* web;
  SliceQueue* queue;     // the run's pieces not yet delivered
  int32_t piece;         // the piece being filled (-1: no run)
  int32_t last;          // the run's last piece
  int64_t wanted;        // bytes of the current piece
  int64_t fill;          // of them in the buffer
  uint8_t* buffer;       // the current piece, from its first byte
  int64_t bufferSize;
  FileMember* member;    // the current request's file
  int64_t memberOffset;  // where the current request starts in it
  int64_t requestSize;   // bytes the current request must bring
  int64_t requestReceived;
  int answer;            // the HTTP status of a refused answer (0: none)
  double retryAfter;     // the server's Retry-After in seconds (0: none)
  int busy;              // a request is out
  int held;              // the traffic shaper refused the next request
  double heldUntil;      // valid while held: when it is asked again
  WebPeer* peer;
};

struct WebPeer {
  const char* classHandle;
  int debug;
  int readMode;  // PICKER_SEQUENTIAL: the server ignores ranges, files are read whole
  WebPeerTotals totals;
  int64_t reported;  // bytes received that the address list has been given
  double created;
  double lastDelivery;
  int state;
  int failures;        // consecutive
  double retryDelay;   // 0: never
  double backoff;      // the next server or connection failure's delay
  double lastActivity;
  double nextRefill;   // when idle connections next look for a run while others fetch
  int32_t piecesConfirmed, piecesFailed;
  int hashFailures;
  const char* dropped;  // why the server is closed for good at the end of the current request
  int connections;      // requests in flight at once
  int64_t runBytes;     // bytes one run of pieces may cover
  char baseUrl[URL_SIZE];
  char id[WEBPEER_ID_SIZE];
  char status[WEBPEER_STATUS_SIZE];
  int statusCount;
  int errorCount;
  WebFetch fetches[WEBPEER_MAX_CONNECTIONS];
  uint8_t* whole;  // a file read whole (no ranges), held while its pieces are taken
  int64_t wholeSize;
  int64_t wholeHeld;
  FileMember* wholeMember;
  Base* base;
  Content* content;
  FileList* files;
};

namespace {

WebFetch* Of(void* context) { return static_cast<WebFetch*>(context); }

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

// The connections in use: a server read file by file gets one.
int ActiveFetches(const WebPeer* peer) { return Ranged(peer) ? peer->connections : 1; }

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

int32_t QueuedSlices(WebPeer* peer) {
  int32_t count = 0;
  for (WebFetch& fetch : peer->fetches) count += SliceQueue_Count(fetch.queue);
  return count;
}

void CloseFetch(WebFetch* fetch) {
  WebGet_CloseConnection(fetch->web, 1);
  fetch->busy = 0;
}

// The run's pieces not delivered go back to the piece picker.
void DropRun(WebFetch* fetch) {
  fetch->piece = -1;
  fetch->fill = 0;
  fetch->held = 0;
  if (!SliceQueue_IsEmpty(fetch->queue)) PiecePicker_QueuePartial(Base_GetPicker(fetch->peer->base), fetch->queue);
}

void GiveBackSlices(WebPeer* peer) {
  if (QueuedSlices(peer) == 0) return;
  Status(peer, "Reliable source tagged as invalid, queuing outstanding read");
  for (WebFetch& fetch : peer->fetches) DropRun(&fetch);
}

bool AnyBusy(const WebPeer* peer) {
  for (const WebFetch& fetch : peer->fetches)
    if (fetch.busy) return true;
  return false;
}

bool AnyRun(const WebPeer* peer) {
  for (const WebFetch& fetch : peer->fetches)
    if (fetch.piece >= 0) return true;
  return false;
}

// Whether a refusal of the traffic shaper still holds the connection's run; one whose time came is
// let go.
bool Held(WebFetch* fetch, double now) {
  if (fetch->held && now < fetch->heldUntil) return true;
  fetch->held = 0;
  return false;
}

// The earliest time a held run is asked for again; TIME_NEVER when none is held.
double HeldUntil(const WebPeer* peer) {
  double until = TIME_NEVER;
  for (const WebFetch& fetch : peer->fetches)
    if (fetch.held && fetch.piece >= 0) until = std::min(until, fetch.heldUntil);
  return until;
}

// Every run waits for the traffic shaper, none for a request or the next pass.
bool OnlyHeldRuns(const WebPeer* peer) {
  bool any = false;
  for (const WebFetch& fetch : peer->fetches) {
    if (fetch.busy || (fetch.piece >= 0 && !fetch.held)) return false;
    any = any || fetch.held;
  }
  return any;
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

int64_t PieceStart(WebPeer* peer, int32_t piece) { return int64_t(piece) * Content_GetPieceLength(peer->content); }

// The server ignores ranges: this connection reads the file whole, the others stop.
void BecomeSequential(WebFetch* fetch) {
  WebPeer* peer = fetch->peer;
  Status(peer, "Webserver appears to only support sequential reads - reconfiguring");
  peer->readMode = PICKER_SEQUENTIAL;
  for (WebFetch& other : peer->fetches) {
    if (&other == fetch) continue;
    CloseFetch(&other);
    DropRun(&other);
  }
}

// The answer to a ranged request: 206 whose Content-Range is the range asked of a file of the
// length we know, or 200 with the whole file (this server ignores ranges).
int CheckRangedAnswer(WebFetch* fetch, int result) {
  WebPeer* peer = fetch->peer;
  int64_t length = MemberLength(peer, fetch->member);
  if (result == 200) {
    if (length > WEBPEER_MAX_WHOLE_FILE) {
      Status(peer, "Webserver ignores byte ranges and the file is too large to read whole (%I64d)", length);
      peer->dropped = "Webserver ignores byte ranges";
      return 0;
    }
    BecomeSequential(fetch);
    return 1;
  }
  char text[128];
  int64_t first = -1, last = -1, total = -1;
  int64_t asked = fetch->memberOffset + fetch->requestSize - 1;
  if (result != 206 || !WebGet_GetHeader(fetch->web, "Content-Range", text, sizeof text) ||
      !ParseContentRange(text, &first, &last, &total) || first != fetch->memberOffset || last != asked ||
      total != length) {
    Status(peer, "Webserver answered another range (%d) [%I64d-%I64d/%I64d] for [%I64d-%I64d/%I64d]", result, first,
           last, total, fetch->memberOffset, asked, length);
    return 0;
  }
  return 1;
}

// Asked once the answer's header is in.
int ContentCallback(WebGet* web, void* context) {
  WebFetch* fetch = Of(context);
  int result = WebGet_GetResult(web);
  if (result < 200 || result > 299) {
    fetch->answer = result;
    fetch->retryAfter = ReadRetryAfter(web);
    return 0;
  }
  if (Ranged(fetch->peer)) return CheckRangedAnswer(fetch, result);
  if (result != 200) {
    Status(fetch->peer, "Webserver answered %d to a whole file request", result);
    return 0;
  }
  return 1;
}

bool TakeIntoWhole(WebFetch* fetch, const uint8_t* bytes, int64_t count) {
  WebPeer* peer = fetch->peer;
  int64_t length = MemberLength(peer, fetch->member);
  if (peer->wholeMember != fetch->member) {
    ForgetWholeFile(peer);
    peer->whole = static_cast<uint8_t*>(MEMORY_ALLOC(size_t(length > 0 ? length : 1)));
    peer->wholeSize = length > 0 ? length : 1;
    peer->wholeMember = fetch->member;
  }
  if (count > length - peer->wholeHeld) {
    Status(peer, "Webserver sent more than the file holds");
    return false;
  }
  std::memcpy(peer->whole + peer->wholeHeld, bytes, size_t(count));
  peer->wholeHeld += count;
  fetch->requestReceived += count;
  return true;
}

// After a redirect the base follows the server that answered: when the last request's final URL
// (query ignored) no longer starts with the base and ends with what the file's URL adds to the
// base, the base becomes the rest of it.
void FollowRedirectedBase(WebFetch* fetch) {
  WebPeer* peer = fetch->peer;
  char final[URL_TEXT_SIZE], url[URL_TEXT_SIZE], torrentName[FILE_NAME_SIZE];
  WebGet_GetFinalUrl(fetch->web, final, sizeof final);
  int query = Text_Find(final, "?");
  if (query >= 0) final[query] = 0;
  FileList_GetTorrentName(peer->files, torrentName, sizeof torrentName);
  if (Text_BeginsWithNoCase(final, peer->baseUrl) ||
      !WebPeer_FileUrl(peer->baseUrl, FileList_IsMultiFile(peer->files), torrentName,
                       FileList_GetMemberName(peer->files, fetch->member), url, sizeof url))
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

// The current piece's slices into the content, then its check. False when the server's data
// failed too often: it is closed for good at the end of the request.
bool DeliverPiece(WebFetch* fetch) {
  WebPeer* peer = fetch->peer;
  Content* content = peer->content;
  Slice* slice = nullptr;
  while (SliceQueue_First(fetch->queue, &slice)) {
    int32_t index, begin, length;
    SliceQueue_Get(fetch->queue, slice, &index, &begin, &length);
    if (index != fetch->piece) break;
    if (peer->debug)
      Debug_Print("Deliver %d:%d:%d (%d) (%d)\n", index, begin, length, SliceQueue_Count(fetch->queue), 0);
    SliceQueue_RemoveNode(fetch->queue, slice);
    if (!Content_Write(content, fetch->buffer + begin, index, begin, length)) {
      Status(peer, "Deliver unable to write (%d)", ++peer->errorCount);
      continue;
    }
    peer->totals.written += length;
  }
  peer->lastDelivery = Time_Seconds();
  FollowRedirectedBase(fetch);
  int64_t size = Content_GetPieceSize(content, fetch->piece);
  int failed = 0;
  if (Content_AuthenticatePiece(content, fetch->piece, &failed)) {
    peer->piecesConfirmed++;
    peer->totals.confirmed += size;
    BitBase_AnnouncePiece(Base_GetBitBase(peer->base), fetch->piece);
    return true;
  }
  peer->piecesFailed++;
  peer->totals.corrupt += size;
  ForgetWholeFile(peer);  // a file read whole that gave a bad piece is fetched again, not reused
  if (++peer->hashFailures < WEBPEER_HASH_FAILURE_LIMIT) return true;
  char shown[URL_SIZE];
  Url_MaskSecrets(peer->baseUrl, shown, sizeof shown);
  Debug_Print("Dropping web seed [%s]: its data failed the hash check %d times\n", shown, peer->hashFailures);
  peer->dropped = "Corrupt content";
  return false;
}

// The current piece is whole: delivered, and the run moves to its next piece.
bool PieceFilled(WebFetch* fetch) {
  bool kept = DeliverPiece(fetch);
  fetch->fill = 0;
  if (fetch->piece < fetch->last) {
    fetch->piece++;
    fetch->wanted = Content_GetPieceSize(fetch->peer->content, fetch->piece);
  } else {
    fetch->piece = -1;
  }
  return kept;
}

// Body bytes of a ranged answer fill the pieces of the run in turn.
bool TakeIntoRun(WebFetch* fetch, const uint8_t* bytes, int64_t count) {
  if (count > fetch->requestSize - fetch->requestReceived) {
    Status(fetch->peer, "Webserver sent more than the range asked (%I64d)", fetch->requestSize);
    return false;
  }
  while (count > 0) {
    int64_t part = fetch->wanted - fetch->fill < count ? fetch->wanted - fetch->fill : count;
    std::memcpy(fetch->buffer + fetch->fill, bytes, size_t(part));
    fetch->fill += part;
    fetch->requestReceived += part;
    bytes += part;
    count -= part;
    if (fetch->fill == fetch->wanted && !PieceFilled(fetch)) return false;
  }
  return true;
}

int DataCallback(WebGet*, void* context, const uint8_t* bytes, int64_t count, int* success) {
  WebFetch* fetch = Of(context);
  WebPeer* peer = fetch->peer;
  *success = 0;
  if (count == 0) {
    *success = 1;
    return 1;
  }
  if (peer->state != WEBPEER_GOOD || !fetch->busy) return 0;
  int64_t before = fetch->requestReceived;
  bool taken = Ranged(peer) ? TakeIntoRun(fetch, bytes, count) : TakeIntoWhole(fetch, bytes, count);
  peer->totals.received += fetch->requestReceived - before;
  *success = taken ? 1 : 0;
  return *success;
}

// Pieces one run may hold: as many as fit the run's bytes, but no more than an eighth of those
// still missing (or 4), so one run never keeps most of the rest from the other sources; one for a
// file read whole.
int32_t RunPieces(WebPeer* peer) {
  constexpr int64_t kFewest = 4;
  if (!Ranged(peer)) return 1;
  int32_t count = Content_GetPieceCount(peer->content);
  int64_t fit = peer->runBytes / Content_GetPieceLength(peer->content);
  int64_t share = (count - Bitfield_Count(Content_GetHave(peer->content))) / 8;
  return int32_t(std::clamp<int64_t>(std::min(fit, std::max(share, kFewest)), 1, count));
}

void StartRun(WebFetch* fetch, int32_t index) {
  fetch->piece = fetch->last = index;
  fetch->wanted = Content_GetPieceSize(fetch->peer->content, index);
  fetch->fill = 0;
}

// A server read file by file: a free piece of the file held whole, so that each file is read once
// even when pieces handed back by other connections lie elsewhere.
bool ClaimFromWhole(WebFetch* fetch) {
  WebPeer* peer = fetch->peer;
  FileMember* member = peer->wholeMember;
  if (Ranged(peer) || !member || peer->wholeHeld != MemberLength(peer, member)) return false;
  int64_t pieceLength = Content_GetPieceLength(peer->content);
  int64_t start = FileList_GetMemberStart(peer->files, member), end = start + MemberLength(peer, member);
  int32_t claimed = -1;
  if (!PiecePicker_Claim(Base_GetPicker(peer->base), int32_t(start / pieceLength), int32_t((end - 1) / pieceLength),
                         fetch->queue, &claimed))
    return false;
  StartRun(fetch, claimed);
  return true;
}

// A piece from the piece picker and, for a server read by ranges, the free pieces after it up to
// the run's size.
bool ChooseRun(WebFetch* fetch) {
  if (ClaimFromWhole(fetch)) return true;
  WebPeer* peer = fetch->peer;
  PiecePicker* picker = Base_GetPicker(peer->base);
  int mode = PiecePicker_GetMode(picker);
  PiecePicker_SetMode(picker, Ranged(peer) ? mode : PICKER_SEQUENTIAL);
  int fromList = 0;
  int32_t index = -1;
  int chosen = PiecePicker_Choose(picker, peer, nullptr, 1, 0, fetch->queue, &index, &fromList);
  PiecePicker_SetMode(picker, mode);
  int32_t head = -1;
  if (!chosen || !SliceQueue_HeadPiece(fetch->queue, &head) || head != index) {
    SliceQueue_Clear(fetch->queue);
    return false;
  }
  SliceQueue_AddPiece(fetch->queue, index);  // a run from the partial list becomes the whole piece
  StartRun(fetch, index);
  int32_t longest = RunPieces(peer);
  int32_t next = -1;
  while (fetch->last - index + 1 < longest &&
         PiecePicker_Claim(picker, fetch->last + 1, fetch->last + 1, fetch->queue, &next))
    fetch->last = next;
  return true;
}

// The part of the current segment held in the file read whole.
bool TakeFromWhole(WebFetch* fetch) {
  WebPeer* peer = fetch->peer;
  if (Ranged(peer) || peer->wholeMember != fetch->member || peer->wholeHeld != MemberLength(peer, fetch->member))
    return false;
  std::memcpy(fetch->buffer + fetch->fill, peer->whole + fetch->memberOffset, size_t(fetch->requestSize));
  fetch->fill += fetch->requestSize;
  return true;
}

bool StartRequest(WebFetch* fetch) {
  WebPeer* peer = fetch->peer;
  WebGet* web = fetch->web;
  char url[URL_TEXT_SIZE], torrentName[FILE_NAME_SIZE], proxy[URL_TEXT_SIZE] = "", agent[128] = "";
  FileList_GetTorrentName(peer->files, torrentName, sizeof torrentName);
  if (!WebPeer_FileUrl(peer->baseUrl, FileList_IsMultiFile(peer->files), torrentName,
                       FileList_GetMemberName(peer->files, fetch->member), url, sizeof url)) {
    Status(peer, "File URL too long for reliable source");
    return false;
  }
  Manager* manager = Base_GetManager(peer->base);
  Manager_GetProxy(manager, proxy, sizeof proxy);
  Manager_GetUserAgent(manager, agent, sizeof agent);
  WebGet_ClearHeaders(web);
  if (agent[0]) WebGet_AddHeader(web, "User-Agent", agent);
  int64_t length = MemberLength(peer, fetch->member);
  if (Ranged(peer)) {
    // A server that ignores ranges answers with the whole file: taken when it is small enough.
    WebGet_SetRange(web, fetch->memberOffset, fetch->memberOffset + fetch->requestSize - 1);
    WebGet_SetMaxBody(web, length <= WEBPEER_MAX_WHOLE_FILE ? length : fetch->requestSize);
  } else {
    WebGet_SetRange(web, 0, 0);
    WebGet_SetMaxBody(web, length);
    peer->wholeHeld = 0;
    peer->wholeMember = nullptr;
  }
  if (!WebGet_SetProxy(web, proxy) || !WebGet_SetUrl(web, url)) return false;
  fetch->requestReceived = 0;
  fetch->answer = 0;
  fetch->retryAfter = 0;
  if (peer->debug) {
    char shown[URL_TEXT_SIZE];
    Url_MaskSecrets(url, shown, sizeof shown);
    Debug_Print("Offsets [%I64d] [%I64d] Size [%I64d] [%s]\n", PieceStart(peer, fetch->piece) + fetch->fill,
                fetch->memberOffset, fetch->requestSize, shown);
  }
  return true;
}

// The next segment: from the first byte missing to the end of the run (of the piece for a file
// read whole) or of the file holding that byte, whichever comes first.
bool NextSegment(WebFetch* fetch) {
  WebPeer* peer = fetch->peer;
  int64_t position = PieceStart(peer, fetch->piece) + fetch->fill;
  int32_t end = Ranged(peer) ? fetch->last : fetch->piece;
  int64_t upTo = PieceStart(peer, end) + Content_GetPieceSize(peer->content, end);
  if (!FileList_FindMember(peer->files, position, &fetch->member)) return false;
  fetch->memberOffset = position - FileList_GetMemberStart(peer->files, fetch->member);
  int64_t left = MemberLength(peer, fetch->member) - fetch->memberOffset;
  fetch->requestSize = upTo - position < left ? upTo - position : left;
  return fetch->requestSize > 0;
}

// A web seed bound to a traffic shaping class reads by ranges of at most kShapedRequest bytes of
// one piece, each admitted by the shaper first, so that it asks as often and as evenly as a peer;
// a refusal holds the run until the shaper's time for it. A server read file by file is not
// shaped: one request brings the whole file.
bool AdmitSegment(WebFetch* fetch) {
  WebPeer* peer = fetch->peer;
  int handle = 0;
  if (!Ranged(peer) || !Base_GetShapeHandle(peer->base, BASE_SHAPE_WEBSEED, TRAFFICSHAPE_INCOMING, peer->id, &handle))
    return true;
  fetch->requestSize = std::min({fetch->requestSize, fetch->wanted - fetch->fill, kShapedRequest});
  double due = 0;
  if (Base_AdmitShaped(peer->base, BASE_SHAPE_WEBSEED, peer->id, TRAFFICSHAPE_INCOMING, int(fetch->requestSize), &due))
    return true;
  fetch->held = 1;
  fetch->heldUntil = std::min(due, Time_Seconds() + kLongestHold);
  return false;
}

void RequestFailed(WebPeer* peer, const char* reason) {
  GiveBackSlices(peer);
  WebPeer_Close(peer, reason, 1);
}

// Closed for good: the server's data failed too often, or it cannot serve ranges of a large file.
bool Drop(WebPeer* peer) {
  peer->retryDelay = 0;
  RequestFailed(peer, peer->dropped);
  return false;
}

// Moves the run on: pieces held in a file read whole are delivered, else the next request goes
// out once the traffic shaper admits it. False when the web peer closed.
bool Advance(WebFetch* fetch) {
  WebPeer* peer = fetch->peer;
  while (fetch->piece >= 0) {
    if (fetch->fill == fetch->wanted) {
      if (!PieceFilled(fetch)) return Drop(peer);
      continue;
    }
    if (!NextSegment(fetch)) {
      Status(peer, "No file holds piece %d at %I64d", fetch->piece, fetch->fill);
      RequestFailed(peer, "No subsequent members");
      return false;
    }
    if (TakeFromWhole(fetch)) continue;
    if (!AdmitSegment(fetch)) return true;
    if (!StartRequest(fetch)) {
      RequestFailed(peer, "Invalid request");
      return false;
    }
    fetch->busy = 1;
    return true;
  }
  return true;
}

void EnsureBuffer(WebFetch* fetch) {
  int64_t pieceLength = Content_GetPieceLength(fetch->peer->content);
  if (fetch->bufferSize == pieceLength) return;
  if (fetch->buffer) MEMORY_FREE(fetch->buffer, size_t(fetch->bufferSize));
  fetch->buffer = static_cast<uint8_t*>(MEMORY_ALLOC(size_t(pieceLength)));
  fetch->bufferSize = pieceLength;
}

// Every idle connection in use takes a run and starts on it; a server read file by file has one
// request out at a time, whichever connection found that it ignores ranges. False when the web
// peer closed.
bool Fill(WebPeer* peer) {
  constexpr int kRunsPerPass = 64;  // runs served from a file read whole in one pass
  if (!Ranged(peer) && AnyBusy(peer)) return true;
  double now = Time_Seconds();
  for (int i = 0; i < ActiveFetches(peer); i++) {
    WebFetch* fetch = &peer->fetches[i];
    for (int runs = 0; !fetch->busy && !Held(fetch, now) && runs < kRunsPerPass; runs++) {
      if (fetch->piece < 0) {
        EnsureBuffer(fetch);
        if (!ChooseRun(fetch)) return true;
      }
      if (!Advance(fetch)) return false;
    }
  }
  return true;
}

void Contact(WebPeer* peer) {
  if (!Fill(peer)) return;
  if (AnyBusy(peer)) {
    WebPeer_SetState(peer, WEBPEER_GOOD);
    return;
  }
  if (AnyRun(peer)) return;  // more of a file read whole at the next pass
  peer->retryDelay = Content_GetBytesLeft(peer->content) > 0 ? 30 : 0;
  peer->lastActivity = Time_Seconds();
  WebPeer_Close(peer, "Unable to get next piece", 1);
}

void BackOff(WebPeer* peer, const WebFetch* fetch, int result, const char* text) {
  double delay = fetch->retryAfter > 0 ? fetch->retryAfter : peer->backoff;
  peer->backoff = peer->backoff * 2 < WEBPEER_LONGEST_BACKOFF ? peer->backoff * 2 : WEBPEER_LONGEST_BACKOFF;
  peer->retryDelay = delay;
  Status(peer, "Failed to contact reliable source (%d:%s) - retrying in %d s", result, text, int(delay));
  RequestFailed(peer, "Unable to contact source");
}

bool Answered(WebFetch* fetch, int success) {
  WebPeer* peer = fetch->peer;
  if (!success) return false;
  if (Ranged(peer)) return fetch->requestReceived == fetch->requestSize;
  return peer->wholeMember == fetch->member && peer->wholeHeld == MemberLength(peer, fetch->member);
}

// One request ended. False when the web peer closed.
bool RequestEnded(WebFetch* fetch, int success) {
  WebPeer* peer = fetch->peer;
  fetch->busy = 0;
  peer->lastActivity = Time_Seconds();
  if (peer->dropped) return Drop(peer);
  if (Answered(fetch, success)) {
    peer->failures = 0;
    peer->backoff = WEBPEER_FIRST_BACKOFF;
    return Advance(fetch);
  }
  int result = fetch->answer ? fetch->answer : WebGet_GetResult(fetch->web);
  char text[WEBGET_TEXT_SIZE];
  WebGet_ResultText(result, text, sizeof text);
  peer->failures++;
  if (result >= 400 && result <= 499) {
    Status(peer, "Unable to locate content from reliable source (%d:%s)", result, text);
    peer->retryDelay = 3600;
    RequestFailed(peer, "Missing source");
    return false;
  }
  if (result == WEBGET_TOO_LARGE && Ranged(peer)) {
    Status(peer, "Webserver ignores byte ranges and the file is too large to read whole (%I64d)",
           MemberLength(peer, fetch->member));
    peer->dropped = "Webserver ignores byte ranges";
    return Drop(peer);
  }
  if ((result >= 500 && result <= 599) || result == WEBGET_NO_TRANSPORT || result == WEBGET_NO_DNS ||
      result == WEBGET_RESET || result == WEBGET_TIMED_OUT || result == WEBGET_TLS_ERROR) {
    BackOff(peer, fetch, result, text);
    return false;
  }
  if (success || result == WEBGET_SOCKET_ERROR)
    Status(peer, "Request size/delivered mismatch (%I64d:%I64d)", fetch->requestSize, fetch->requestReceived);
  // A cut or unusable answer: the server is asked again after a pause, and given up after a few.
  peer->retryDelay = peer->failures > 3 ? 3600 : WEBPEER_FIRST_BACKOFF;
  RequestFailed(peer, "Unusable answer");
  return false;
}

// WebGet steps while they make progress. False when the web peer closed.
bool StepFetch(WebFetch* fetch, bool* ended) {
  int success = 0;
  for (int steps = 0; steps < kStepsPerPass; steps++) {
    int phase = WebGet_GetPhase(fetch->web);
    int64_t received = fetch->requestReceived;
    if (!WebGet_Process(fetch->web, &success)) {
      *ended = true;
      return RequestEnded(fetch, success);
    }
    if (phase == WebGet_GetPhase(fetch->web) && received == fetch->requestReceived) break;
  }
  return true;
}

void Good(WebPeer* peer) {
  double now = Time_Seconds();
  peer->lastActivity = now;
  bool ended = false;
  for (WebFetch& fetch : peer->fetches)
    if (fetch.busy && !StepFetch(&fetch, &ended)) return;
  if (ended || now >= peer->nextRefill || now >= HeldUntil(peer)) {
    peer->nextRefill = now + 1;
    if (!Fill(peer)) return;
  }
  if (!AnyBusy(peer)) WebPeer_SetState(peer, WEBPEER_CONTACT);
}

void Startup(WebPeer* peer) {
  for (WebFetch& fetch : peer->fetches) {
    CloseFetch(&fetch);
    DropRun(&fetch);
  }
  ForgetWholeFile(peer);
  peer->hashFailures = 0;
  peer->dropped = nullptr;
  peer->backoff = WEBPEER_FIRST_BACKOFF;
  WebPeer_SetState(peer, WEBPEER_CONTACT);
}

// The server's entry in the torrent's address list: its state at the close and the bytes
// received since the last close.
void UpdateEntry(WebPeer* peer, int failed) {
  IpAddress address{};
  int port = 0;
  for (int i = 0; i < WEBPEER_MAX_CONNECTIONS && port == 0; i++)
    WebGet_GetRemoteAddress(peer->fetches[i].web, &address, &port);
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

// The connections' average and peak rates in KB/s, summed.
void LogPerformance(WebPeer* peer) {
  double average[2] = {0, 0}, peak[2] = {0, 0};
  for (WebFetch& fetch : peer->fetches) {
    Socket* socket = WebGet_GetSocket(fetch.web);
    double read = 0, write = 0;
    if (!socket) continue;
    if (Socket_GetAverageRates(socket, &read, &write)) average[0] += read, average[1] += write;
    if (Socket_GetPeakRates(socket, &read, &write)) peak[0] += read, peak[1] += write;
  }
  Status(peer, "Web Performance summary [Overall R:%.2fk W:%.2fk] [Max R:%.2fk W:%.2fk] ", average[0] / 1024,
         average[1] / 1024, peak[0] / 1024, peak[1] / 1024);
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
  made->connections = WEBPEER_CONNECTIONS;
  made->runBytes = WEBPEER_RUN_BYTES;
  Text_Copy(made->status, "Initialized", sizeof made->status);
  for (WebFetch& fetch : made->fetches) {
    fetch.peer = made;
    fetch.piece = -1;
    SliceQueue_Create(&fetch.queue);
    WebGet_Create(&fetch.web);
    WebGet_SetDebug(fetch.web, 1);
    WebGet_SetBlocking(fetch.web, 0);
    WebGet_SetPersistent(fetch.web, 1);
    WebGet_SetMethod(fetch.web, WEBGET_METHOD_GET);
    WebGet_SetAttempts(fetch.web, 1);
    WebGet_SetTimeout(fetch.web, kTimeoutSeconds);
    WebGet_SetTimeLimit(fetch.web, 0);
    WebGet_SetRedirectLimit(fetch.web, WEBPEER_REDIRECTS);
    WebGet_SetDataCallback(fetch.web, &fetch, DataCallback);
    WebGet_SetContentCallback(fetch.web, &fetch, ContentCallback);
  }
  *peer = made;
  return 1;
}

int WebPeer_Destroy(WebPeer** peer) {
  CHECK_POINTER(peer);
  if (!*peer) return 1;
  WebPeer* p = *peer;
  CHECK_OBJECT(p, WebPeer_Class);
  for (WebFetch& fetch : p->fetches) {
    WebGet_Destroy(&fetch.web);
    SliceQueue_Clear(fetch.queue);
    SliceQueue_Destroy(&fetch.queue);
    if (fetch.buffer) MEMORY_FREE(fetch.buffer, size_t(fetch.bufferSize));
  }
  ForgetWholeFile(p);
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
  for (WebFetch& fetch : peer->fetches) SliceQueue_SetParent(fetch.queue, peer->content);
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

int WebPeer_SetRequestShape(WebPeer* peer, int connections, int64_t runBytes) {
  CHECK_OBJECT(peer, WebPeer_Class);
  peer->connections = connections < 1 ? 1 : connections > WEBPEER_MAX_CONNECTIONS ? WEBPEER_MAX_CONNECTIONS : connections;
  peer->runBytes = runBytes > 0 ? runBytes : 1;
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
    Step(peer);
    if (peer->state == state) break;
  }
  return 1;
}

int WebPeer_Watch(WebPeer* peer, SocketWatch* watch, double* due) {
  CHECK_OBJECT(peer, WebPeer_Class);
  CHECK_POINTER(due);
  if (peer->state == WEBPEER_GOOD) {
    for (WebFetch& fetch : peer->fetches)
      if (fetch.busy) WebGet_Watch(fetch.web, watch, due);
    for (int i = 0; i < ActiveFetches(peer); i++)
      if (!peer->fetches[i].busy) Time_NoteDue(due, peer->nextRefill);
    Time_NoteDue(due, HeldUntil(peer));
  }
  if (peer->state == WEBPEER_FAILURE && peer->retryDelay > 0) Time_NoteDue(due, peer->lastActivity + peer->retryDelay);
  if (peer->state == WEBPEER_CONTACT && OnlyHeldRuns(peer))
    Time_NoteDue(due, HeldUntil(peer));
  else if (peer->state == WEBPEER_STARTUP || peer->state == WEBPEER_CONTACT || peer->state == WEBPEER_SHUTDOWN)
    Time_NoteDue(due, Time_Seconds());
  return 1;
}

int WebPeer_Close(WebPeer* peer, const char* reason, int failed) {
  CHECK_OBJECT(peer, WebPeer_Class);
  CHECK_POINTER(reason);
  if (peer->state >= WEBPEER_FAILURE) return 1;
  LogPerformance(peer);
  for (WebFetch& fetch : peer->fetches) CloseFetch(&fetch);
  Status(peer, "Closing at [%s] [R:%I64dk W:%I64dk] [SR:%d SW:%d] [E:%d]", reason, peer->totals.received / 1024,
         peer->totals.written / 1024, QueuedSlices(peer), 0, peer->errorCount);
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

int WebPeer_ForEachQueue(WebPeer* peer, void (*visit)(void* arg, SliceQueue* queue), void* arg) {
  CHECK_OBJECT(peer, WebPeer_Class);
  for (WebFetch& fetch : peer->fetches)
    if (!SliceQueue_IsEmpty(fetch.queue)) visit(arg, fetch.queue);
  return 1;
}

int WebPeer_IsFetching(WebPeer* peer, int32_t index) {
  CHECK_OBJECT(peer, WebPeer_Class);
  for (WebFetch& fetch : peer->fetches)
    if (SliceQueue_ContainsPiece(fetch.queue, index)) return 1;
  return 0;
}

int32_t WebPeer_CountQueued(WebPeer* peer) {
  CHECK_OBJECT(peer, WebPeer_Class);
  return QueuedSlices(peer);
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
