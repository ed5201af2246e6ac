// libFuzzer target: HTTP responses (header lines, cookies, framing, body decoding) and URL handling,
// all fed from the network.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corelib/httpresponse.h"
#include "corelib/memory.h"
#include "corelib/url.h"
#include "corelib/webget.h"

namespace {

// Aborts with the target's name and the broken rule, so libFuzzer keeps the input as a crash.
void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "network_fuzz: %s\n", what);
  std::abort();
}

// True when the library left a NUL somewhere inside the fixed buffer, so the value can be read as
// a C string without running past it.
bool Terminated(const char* text, int size) { return std::memchr(text, 0, size_t(size)) != nullptr; }

// The whole raw input, NULs included, is handed over with its full size; the headers are only
// queried when the parse succeeds.
void ParseHeader(const std::string& text) {
  WebGet* web = nullptr;
  WebGet_Create(&web);
  if (WebGet_ParseHeader(web, text.c_str(), int64_t(text.size()))) {
    char value[64], parameter[32], location[URL_TEXT_SIZE];
    for (const char* name : {"Content-Length", "Transfer-Encoding", "Location", "Content-Disposition"}) {
      if (!WebGet_GetHeader(web, name, value, sizeof value)) continue;
      Require(Terminated(value, sizeof value), "header value not terminated");
      WebGet_GetHeaderParameter(web, value, "filename", parameter, sizeof parameter);
    }
    // Location is fetched again into a URL-sized buffer, larger than the 64-byte value, and
    // resolved in that same buffer.
    if (WebGet_GetHeader(web, "Location", location, sizeof location))
      WebGet_ResolveLocation(web, location, sizeof location);
  }
  WebGet_Destroy(&web);
}

// Adds each delivered body chunk to the int64_t behind context, so the total can be compared with
// response.total afterwards.
int CountBody(void* context, const uint8_t*, int64_t count) {
  *static_cast<int64_t*>(context) += count;
  return 1;
}

// The input after its first byte as a response arriving in pieces of 1 to 64 bytes, as that byte chooses.
void ReadResponse(const uint8_t* data, size_t size) {
  if (size == 0) return;
  // Byte 0 only sets the piece size and is not part of the response; for example 200 % 64 = 8
  // gives 9-byte pieces.
  const size_t piece = 1 + data[0] % 64;
  const int64_t maxBody = 4096;
  HttpResponse response;
  HttpResponse_Init(&response);
  int64_t delivered = 0;
  bool inBody = false;
  // Header pieces are taken until the header is complete. The body bytes that arrived with it are
  // then passed on through TakePending, and every later piece goes through TakeBody. Any other
  // outcome ends the read.
  for (size_t at = 1; at < size; at += piece) {
    // The last piece is whatever remains: with size 20 and piece 9, the counts are 9, 9 and 1.
    int count = int(size - at < piece ? size - at : piece);
    int taken = HTTPRESPONSE_BODY_TAKEN;
    if (inBody) {
      taken = HttpResponse_TakeBody(&response, data + at, count, maxBody, CountBody, &delivered);
    } else {
      int found = HttpResponse_TakeHeader(&response, data + at, count);
      if (found == HTTPRESPONSE_HEADER_TOO_LARGE) break;
      if (found == HTTPRESPONSE_HEADER_PARTIAL) continue;
      if (!HttpResponse_ParseStatus(&response) || !HttpResponse_ParseFraming(&response)) break;
      inBody = true;
      taken = HttpResponse_TakePending(&response, maxBody, CountBody, &delivered);
    }
    if (taken != HTTPRESPONSE_BODY_TAKEN) break;
  }
  // These hold however the loop ended, whether the response was complete, truncated or refused.
  Require(response.header.length <= HTTPRESPONSE_MAX_HEADER, "header over its cap");
  Require(delivered == response.total && delivered <= maxBody, "body miscounted or over its cap");
  Require(!response.hasContentLength || delivered <= response.contentLength, "body past its length");
  HttpResponse_Release(&response);
}

// Receives the input cut at its first NUL, so c_str() and size() describe the same text.
void HandleUrl(const std::string& text) {
  char scheme[16], host[64], path[URL_TEXT_SIZE], file[URL_TEXT_SIZE], user[64], password[64];
  int port = 0;
  Url_Split(text.c_str(), scheme, sizeof scheme, host, sizeof host, &port, path, sizeof path, file, sizeof file, user,
            sizeof user, password, sizeof password);
  Require(port >= 0 && port <= 65535, "port out of range");
  char out[URL_TEXT_SIZE];
  Url_GetHostPort(text.c_str(), out, sizeof out);
  Url_MaskSecrets(text.c_str(), out, sizeof out);
  Require(Terminated(out, sizeof out), "masked URL not terminated");
  // Copies only when the text and its terminator fit in out; normalising in place must never
  // lengthen it.
  if (text.size() < URL_TEXT_SIZE) {
    std::strcpy(out, text.c_str());
    Url_Normalize(out, sizeof out);
    Require(std::strlen(out) <= text.size(), "normalising made the URL longer");
  }
  // Only checked when escaping reports success: every byte left must be printable ASCII other than
  // space, '?' and '#'.
  char escaped[3 * URL_TEXT_SIZE];
  if (Url_EscapePath(text.c_str(), escaped, sizeof escaped))
    for (const char* c = escaped; *c; c++)
      Require(*c > ' ' && *c < 127 && *c != '?' && *c != '#', "escaped path holds a raw byte");
  // At most 1000 bytes are escaped.
  Url_EscapeBytes(text.data(), int(text.size() < 1000 ? text.size() : 1000), escaped, sizeof escaped);
  UrlResolver* resolver = nullptr;
  UrlResolver_Create(&resolver);
  UrlResolver_SetBase(resolver, "http://base.example/a/b/c.html");
  UrlResolver_Resolve(resolver, text.c_str(), out, sizeof out);
  UrlResolver_Destroy(&resolver);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_SetTracking(1);
  Memory_Init(MEMORY_MAXIMUM);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t bytesBefore = Memory_GetBytesInUse();
  std::string text(reinterpret_cast<const char*>(data), size);
  // When there is no NUL, find returns npos and substr keeps the whole text.
  std::string terminated = text.substr(0, text.find('\0'));
  ParseHeader(text);
  ReadResponse(data, size);
  HandleUrl(terminated);
  // Every tracked allocation made by the three passes must have been freed.
  Require(Memory_GetBytesInUse() == bytesBefore, "tracked memory leaked");
  return 0;
}
