/*
 * Reads one response in stages. TakeHeader gathers bytes until it finds a header end, skipping
 * informational answers, and moves the bytes after the final header into pending. ParseStatus and
 * ParseFraming then read the status, Content-Length and Transfer-Encoding. TakePending and
 * TakeBody pass the body to the caller's sink. The body is framed in one of four ways: no body
 * because of the status, the chunked coding (decoded by a byte-at-a-time state machine kept in
 * chunk), a length, or everything until the stream ends. total counts the decoded bytes handed on
 * and is checked against maxBody before each handoff; Reset clears all per-response state so the
 * record can serve the next response.
 */
#include "corelib/httpresponse.h"

#include <cstring>

#include "corelib/debug.h"
#include "corelib/httpheader.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "corelib/httpresponse";
// Stored in structTag by Init and compared by CheckResponse on each public call, so a record that
// was never initialised is caught.
static const char HttpResponse_Tag[] = "HttpResponseStruct";

namespace {

// The trailer lines of a chunked body may add up to as many bytes as a whole header.
constexpr int kMaxTrailer = HTTPRESPONSE_MAX_HEADER;
constexpr int kValueSize = 512;

// The chunked body moves through these stages: a size line, its data, the line end after the data,
// then back to a size line. A zero size leads to the trailer lines, and the empty line after them
// leads to kChunkDone.
enum ChunkStage { kChunkSize, kChunkData, kChunkDataEnd, kChunkTrailer, kChunkDone };

void CheckResponse(const HttpResponse* response) {
  CHECK_POINTER(response);
  Debug_SetLocation(THIS_MODULE, __LINE__);
  Debug_CheckTag(response, response->structTag, HttpResponse_Tag);
}

int GetLine(const HttpResponse* r, const char* name, char* value, int size) {
  return HttpHeader_GetLine(ByteBuffer_Text(&r->header), r->header.length, name, value, size);
}

// ---------------------------------------------------------------------------------------------
// Header

// An informational answer (1xx other than 101) comes before the final one.
bool IsInterim(HttpResponse* r) { return HttpResponse_ParseStatus(r) && r->status / 100 == 1 && r->status != 101; }

// The final header ends at headerEnd; what follows it becomes the pending body bytes.
void KeepHeader(HttpResponse* r, int64_t headerEnd, int64_t bodyStart) {
  // Body bytes that arrived in the same read as the header's end are copied out before the
  // truncation below drops them from the buffer; TakePending hands them on later.
  r->pendingLength = r->header.length - bodyStart;
  std::memcpy(r->pending, r->header.data + bodyStart, size_t(r->pendingLength));
  ByteBuffer_Truncate(&r->header, headerEnd);
}

// Cuts the blanks at the end of a value; returns its new length.
int TrimEnd(char* value) {
  int length = Text_Length(value);
  while (length > 0 && value[length - 1] == ' ') value[--length] = 0;
  return length;
}

bool ParseContentLength(HttpResponse* r) {
  char value[64];
  // A missing Content-Length line is not an error; only a line that is present but is not plain
  // digits makes ParseFraming fail.
  if (!GetLine(r, "Content-Length", value, sizeof value)) return true;
  int length = TrimEnd(value);
  // More than 18 digits could pass the range of int64_t, so such a value is refused rather than
  // read; 18 nines still fit.
  if (length == 0 || length > 18) return false;
  for (int i = 0; i < length; i++)
    if (value[i] < '0' || value[i] > '9') return false;
  r->contentLength = Text_ToInteger(value);
  r->hasContentLength = 1;
  return true;
}

// Chunked when the last transfer coding named is "chunked".
void ParseTransferEncoding(HttpResponse* r) {
  char value[kValueSize];
  if (!GetLine(r, "Transfer-Encoding", value, sizeof value)) return;
  TrimEnd(value);
  // Only the last coding counts. For "gzip, chunked" the last ',' is at 4, so start becomes 5, the
  // blank moves it to 6, and "chunked" matches.
  int start = Text_FindLastChar(value, ',') + 1;
  while (value[start] == ' ') start++;
  r->chunked = Text_CompareNoCase(value + start, "chunked") == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Body

struct Delivery {
  int64_t maxBody;
  HttpResponseSink sink;
  void* context;
};

int Deliver(HttpResponse* r, const Delivery& d, const uint8_t* bytes, int64_t count) {
  // The cap is tested before total grows, so a refused handoff leaves total unchanged; total
  // counts decoded bytes only, never chunk framing.
  if (r->total + count > d.maxBody) {
    Debug_Print("Response body larger than %I64d bytes\n", d.maxBody);
    return HTTPRESPONSE_BODY_TOO_LARGE;
  }
  r->total += count;
  return d.sink(d.context, bytes, count) ? HTTPRESPONSE_BODY_TAKEN : HTTPRESPONSE_BODY_REFUSED;
}

int ChunkError(HttpResponse* r, const char* what) {
  HttpChunkState& s = r->chunk;
  // line has one byte beyond HTTPRESPONSE_CHUNK_LINE_MAX, so the terminator fits even when the
  // line is full.
  s.line[s.lineLength] = 0;
  Debug_Print("Chunked body malformed: %s [%s]\n", what, s.line);
  return HTTPRESPONSE_BODY_CHUNK_ERROR;
}

// Size line: hexadecimal digits, then optional blanks and an optional extension after ';'.
int64_t ChunkSize(const char* line) {
  int64_t size = 0;
  int digits = 0;
  const char* p = line;
  for (;; p++, digits++) {
    int value = Text_HexDigit(*p);
    if (value < 0) break;
    // At most 15 hexadecimal digits are accepted, so size stays below 2^60 and cannot overflow.
    // "1a;ext" gives 26.
    if (digits >= 15) return -1;
    size = size * 16 + value;
  }
  if (digits == 0) return -1;
  while (*p == ' ' || *p == '\t') p++;
  return (*p == 0 || *p == ';') ? size : -1;
}

// Collects one line into the chunk state; true when the line end has been taken.
bool TakeLineByte(HttpChunkState* s, uint8_t byte, bool* overflow) {
  if (byte == '\n') {
    // A CR before the LF is dropped, so both CRLF and a bare LF end a line.
    if (s->lineLength > 0 && s->line[s->lineLength - 1] == '\r') s->lineLength--;
    s->line[s->lineLength] = 0;
    return true;
  }
  if (s->lineLength >= HTTPRESPONSE_CHUNK_LINE_MAX) {
    *overflow = true;
    return false;
  }
  s->line[s->lineLength++] = char(byte);
  return false;
}

int ChunkLine(HttpResponse* r) {
  HttpChunkState& s = r->chunk;
  if (s.stage == kChunkSize) {
    int64_t size = ChunkSize(s.line);
    if (size < 0) {
      Debug_Print("Excessive chunked site [%d] (0x%s) = %I64d\n", s.lineLength, s.line, size);
      return ChunkError(r, "size line");
    }
    s.left = size;
    s.stage = size == 0 ? kChunkTrailer : kChunkData;
  } else if (s.stage == kChunkDataEnd) {
    // After a chunk's data only an empty line may follow; any other text means the data ran past
    // its announced size.
    if (s.lineLength != 0) return ChunkError(r, "data longer than its size");
    s.stage = kChunkSize;
  } else if (s.lineLength == 0) {
    s.stage = kChunkDone;
  } else if ((s.trailerBytes += s.lineLength) > kMaxTrailer) {
    return ChunkError(r, "trailer too large");
  }
  s.lineLength = 0;
  return HTTPRESPONSE_BODY_TAKEN;
}

int TakeChunked(HttpResponse* r, const Delivery& d, const uint8_t* bytes, int64_t count) {
  HttpChunkState& s = r->chunk;
  int64_t i = 0;
  while (i < count && s.stage != kChunkDone) {
    if (s.stage == kChunkData) {
      // Data bytes go to the sink in one piece, at most what is left of the chunk. With 100 bytes
      // in hand and left at 30, 30 go out and the other 70 are parsed as framing.
      int64_t take = count - i < s.left ? count - i : s.left;
      int taken = Deliver(r, d, bytes + i, take);
      if (taken != HTTPRESPONSE_BODY_TAKEN) return taken;
      s.left -= take;
      i += take;
      if (s.left == 0) s.stage = kChunkDataEnd;
      continue;
    }
    bool overflow = false;
    // Framing is parsed one byte at a time, so a size line split over two reads resumes from what
    // chunk.line already holds.
    bool ended = TakeLineByte(&s, bytes[i++], &overflow);
    if (overflow) return ChunkError(r, "line too long");
    if (!ended) continue;
    int line = ChunkLine(r);
    if (line != HTTPRESPONSE_BODY_TAKEN) return line;
  }
  // Bytes after the trailer's empty line are not delivered; they only mark surplus.
  if (i < count) r->surplus = 1;
  return HTTPRESPONSE_BODY_TAKEN;
}

}  // namespace

int HttpResponse_Init(HttpResponse* response) {
  CHECK_POINTER(response);
  *response = HttpResponse{};
  response->structTag = HttpResponse_Tag;
  ByteBuffer_Init(&response->header);
  response->version = 1.0;
  return 1;
}

int HttpResponse_Release(HttpResponse* response) {
  CheckResponse(response);
  ByteBuffer_Release(&response->header);
  return 1;
}

int HttpResponse_SetDebug(HttpResponse* response, int on) {
  CheckResponse(response);
  response->debug = on ? 1 : 0;
  return 1;
}

int HttpResponse_Reset(HttpResponse* response) {
  CheckResponse(response);
  HttpResponse& r = *response;
  // The buffer is cleared, not released, so its storage is reused. debug and structTag survive a
  // reset.
  ByteBuffer_Clear(&r.header);
  r.interimBytes = 0;
  r.version = 1.0;
  r.status = 0;
  r.contentLength = 0;
  r.hasContentLength = r.chunked = r.noBody = r.surplus = 0;
  r.chunk = HttpChunkState{};
  r.total = 0;
  r.pendingLength = 0;
  return 1;
}

int HttpResponse_TakeHeader(HttpResponse* response, const uint8_t* bytes, int count) {
  CheckResponse(response);
  CHECK_POINTER(bytes);
  CHECK_ASSERT(count >= 0 && count <= HTTPRESPONSE_READ_SIZE, "Header bytes out of range (%d)", count);
  HttpResponse* r = response;
  // The search restarts three bytes before the new data, so a terminator split across two reads is
  // still found.
  int64_t from = r->header.length > 3 ? r->header.length - 3 : 0;
  // The buffer may hold one read beyond the header cap, so a full read is accepted before the size
  // check below.
  ByteBuffer_Append(&r->header, bytes, count, HTTPRESPONSE_MAX_HEADER + HTTPRESPONSE_READ_SIZE);
  int64_t headerEnd = 0, bodyStart = 0;
  while (HttpHeader_FindEnd(r->header.data, from, r->header.length, &headerEnd, &bodyStart)) {
    // The limit counts the skipped interim answers too, so a run of 1xx answers cannot grow past
    // HTTPRESPONSE_MAX_HEADER.
    if (r->interimBytes + headerEnd > HTTPRESPONSE_MAX_HEADER) return HTTPRESPONSE_HEADER_TOO_LARGE;
    // IsInterim parses the status, so status and version of the final header are already set when
    // COMPLETE is returned. A 101 is not skipped; it ends the header.
    if (!IsInterim(r)) {
      KeepHeader(r, headerEnd, bodyStart);
      return HTTPRESPONSE_HEADER_COMPLETE;
    }
    if (r->debug) Debug_Print("Interim response %d skipped\n", r->status);
    // An interim answer is dropped whole, terminator included, and the search resumes from the
    // start of what follows it.
    r->interimBytes += bodyStart;
    ByteBuffer_Consume(&r->header, bodyStart);
    from = 0;
  }
  bool full = r->interimBytes + r->header.length >= HTTPRESPONSE_MAX_HEADER;
  return full ? HTTPRESPONSE_HEADER_TOO_LARGE : HTTPRESPONSE_HEADER_PARTIAL;
}

int HttpResponse_SetHeader(HttpResponse* response, const char* text, int64_t length) {
  CheckResponse(response);
  CHECK_POINTER(text);
  int64_t headerEnd = 0, bodyStart = 0;
  // Only the first HTTPRESPONSE_MAX_HEADER bytes are searched for the end. Unlike TakeHeader,
  // bytes after the end are not kept as pending body.
  if (length > HTTPRESPONSE_MAX_HEADER) length = HTTPRESPONSE_MAX_HEADER;
  if (!HttpHeader_FindEnd(reinterpret_cast<const uint8_t*>(text), 0, length, &headerEnd, &bodyStart)) {
    Debug_Print("Unable to find termination to header (%I64d)\n", length);
    return 0;
  }
  ByteBuffer_Clear(&response->header);
  return ByteBuffer_Append(&response->header, text, headerEnd, HTTPRESPONSE_MAX_HEADER);
}

int HttpResponse_ParseStatus(HttpResponse* response) {
  CheckResponse(response);
  if (!HttpHeader_ParseStatus(ByteBuffer_Text(&response->header), &response->version, &response->status)) return 0;
  if (response->debug) Debug_Print("HTTP Return value [%d][v%.1f]\n", response->status, response->version);
  return 1;
}

int HttpResponse_ParseFraming(HttpResponse* response) {
  CheckResponse(response);
  if (!ParseContentLength(response)) return 0;
  ParseTransferEncoding(response);
  // When both framings are named, chunked wins and the length is ignored.
  if (response->chunked) response->hasContentLength = 0;
  int status = response->status;
  // Any status below 200 counts as bodyless, 0 included.
  response->noBody = (status < 200 || status == 204 || status == 304) ? 1 : 0;
  return 1;
}

int HttpResponse_GetLine(const HttpResponse* response, const char* name, char* value, int size) {
  CheckResponse(response);
  return GetLine(response, name, value, size);
}

int HttpResponse_TakeBody(HttpResponse* response, const uint8_t* bytes, int64_t count, int64_t maxBody,
                          HttpResponseSink sink, void* context) {
  CheckResponse(response);
  CHECK_ASSERT(sink != nullptr, "No body sink");
  HttpResponse* r = response;
  if (r->noBody) {
    // A bodyless response delivers nothing; any bytes that arrive only set surplus.
    r->surplus = count > 0 ? 1 : r->surplus;
    return HTTPRESPONSE_BODY_TAKEN;
  }
  Delivery d{maxBody, sink, context};
  if (r->chunked) return TakeChunked(r, d, bytes, count);
  // Bytes past the announced length are cut off: with contentLength 100, total 90 and count 30, 10
  // are delivered and surplus is set. Without a length and without chunking, every byte is
  // delivered.
  if (r->hasContentLength && count > r->contentLength - r->total) {
    r->surplus = 1;
    count = r->contentLength - r->total;
  }
  return count == 0 ? HTTPRESPONSE_BODY_TAKEN : Deliver(r, d, bytes, count);
}

int HttpResponse_TakePending(HttpResponse* response, int64_t maxBody, HttpResponseSink sink, void* context) {
  CheckResponse(response);
  int64_t pending = response->pendingLength;
  // Cleared before the handoff, so a second call does not deliver the same bytes again.
  response->pendingLength = 0;
  return HttpResponse_TakeBody(response, response->pending, pending, maxBody, sink, context);
}

int HttpResponse_BodyComplete(const HttpResponse* response) {
  CheckResponse(response);
  if (response->noBody) return 1;
  if (response->chunked) return response->chunk.stage == kChunkDone ? 1 : 0;
  // A body framed only by the end of the stream never counts as complete here.
  return (response->hasContentLength && response->total == response->contentLength) ? 1 : 0;
}
