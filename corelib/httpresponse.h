// Reading one HTTP response from the bytes of its connection: the header up to its end, with
// informational (1xx) answers before the final one skipped; its status line and the lines that
// frame the body; and the body, framed by its length, the chunked coding or the end of the stream,
// handed on decoded (never chunk framing) under a cap on its size.
#pragma once
#include <cstdint>

#include "corelib/bytebuffer.h"

constexpr int HTTPRESPONSE_MAX_HEADER = 65536;  // the final header and the skipped answers together
constexpr int HTTPRESPONSE_READ_SIZE = 16384;   // the most a caller reads at once
constexpr int HTTPRESPONSE_CHUNK_LINE_MAX = 256;

// What HttpResponse_TakeHeader found.
constexpr int HTTPRESPONSE_HEADER_PARTIAL = 1;  // no end yet: more bytes wanted
constexpr int HTTPRESPONSE_HEADER_COMPLETE = 2;
constexpr int HTTPRESPONSE_HEADER_TOO_LARGE = 3;

// What HttpResponse_TakeBody made of the bytes.
constexpr int HTTPRESPONSE_BODY_TAKEN = 1;
constexpr int HTTPRESPONSE_BODY_CHUNK_ERROR = 2;
constexpr int HTTPRESPONSE_BODY_TOO_LARGE = 3;
constexpr int HTTPRESPONSE_BODY_REFUSED = 4;  // the sink refused them

// Receives decoded body bytes; 0 refuses them.
typedef int (*HttpResponseSink)(void* context, const uint8_t* bytes, int64_t count);

struct HttpChunkState {
  int stage;
  int64_t left;  // data bytes left in the current chunk
  char line[HTTPRESPONSE_CHUNK_LINE_MAX + 1];
  int lineLength;
  int64_t trailerBytes;
};

// A plain record; the owner keeps it inside its own object.
struct HttpResponse {
  const char* structTag;
  int debug;
  ByteBuffer header;     // the final header up to the first line end of its terminator
  int64_t interimBytes;  // informational answers skipped before it
  double version;
  int status;
  int64_t contentLength;
  int hasContentLength;
  int chunked;
  int noBody;   // the status allows no body (1xx, 204, 304)
  int surplus;  // bytes came after the end of the framed body
  HttpChunkState chunk;
  int64_t total;                            // decoded body bytes handed on
  uint8_t pending[HTTPRESPONSE_READ_SIZE];  // body bytes that came with the header
  int64_t pendingLength;
};

int HttpResponse_Init(HttpResponse* response);
int HttpResponse_Release(HttpResponse* response);
int HttpResponse_SetDebug(HttpResponse* response, int on);
// Ready for the next response: header, framing and body counters cleared, version 1.0.
int HttpResponse_Reset(HttpResponse* response);

// Adds bytes read from the connection (at most HTTPRESPONSE_READ_SIZE) and looks for the header's
// end. Informational answers are dropped; the bytes after the final header are kept as its first
// body bytes. TOO_LARGE when the header and the answers before it pass HTTPRESPONSE_MAX_HEADER.
int HttpResponse_TakeHeader(HttpResponse* response, const uint8_t* bytes, int count);
// A header handed in whole, found by its end as a received one; 0 (with a log line) without an end.
int HttpResponse_SetHeader(HttpResponse* response, const char* text, int64_t length);
// Reads the status line of the header (the version even when the status is unusable).
int HttpResponse_ParseStatus(HttpResponse* response);
// Reads Content-Length (digits only; 0 for anything else) and Transfer-Encoding (chunked when the
// last coding named is "chunked", which overrides a length), and whether the status allows a body.
int HttpResponse_ParseFraming(HttpResponse* response);
// The value of the header's first line "name:", cut to size; 1 when the line is there.
int HttpResponse_GetLine(const HttpResponse* response, const char* name, char* value, int size);

// Hands body bytes on to the sink, decoded, up to the end of the framed body; bytes past that end
// only set surplus. TOO_LARGE when the body would pass maxBody.
int HttpResponse_TakeBody(HttpResponse* response, const uint8_t* bytes, int64_t count, int64_t maxBody,
                          HttpResponseSink sink, void* context);
// The same for the body bytes that came with the header.
int HttpResponse_TakePending(HttpResponse* response, int64_t maxBody, HttpResponseSink sink, void* context);
// The framed body is all in: its length reached, or the last chunk and the trailer read.
int HttpResponse_BodyComplete(const HttpResponse* response);
