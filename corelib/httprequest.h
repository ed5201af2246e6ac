// The bytes of an HTTP/1.x request: the request line, the standard header lines in a fixed order,
// each replaced (or, with an empty value, removed) by a custom line of the same name, the cookies,
// the other custom lines and the body of a POST; the list of custom lines a client keeps; and the
// text of Basic credentials.
#pragma once
#include <cstdint>

#include "corelib/bytebuffer.h"

struct Pool;

constexpr int HTTPREQUEST_TEXT_SIZE = 512;   // custom line names and values, credentials
constexpr int HTTPREQUEST_MAX_SIZE = 65536;  // a request whose header does not fit is refused

// A custom header line; the list keeps the order in which the names were first set.
struct HttpRequestHeader {
  char name[HTTPREQUEST_TEXT_SIZE];
  char value[HTTPREQUEST_TEXT_SIZE];
  HttpRequestHeader* next;
};

// What one request says. Texts are never null; an empty one is left out.
struct HttpRequest {
  int post;  // POST, else GET
  double version;
  int keepAlive;
  const char* url;  // the request URL
  int viaProxy;     // the target is the whole public URL, not only its path
  const char* host;
  int64_t rangeFirst;       // both 0: no range
  int64_t rangeLast;        // 0: to the end
  const uint8_t* postData;  // null: a POST sends the query of its URL as its body
  int64_t postLength;
  const char* credentials;       // Base64, for Authorization
  const char* proxyCredentials;  // Base64, for Proxy-Authorization
  const char* cookies;           // the value of the Cookie line
  const HttpRequestHeader* custom;
};

// Composes the request into out (cleared first). The POST data goes behind the header when the
// whole fits into HTTPREQUEST_MAX_SIZE; *postCopied tells how many of its bytes did (all or none).
// 0 when the header itself does not fit.
int HttpRequest_Compose(const HttpRequest* request, ByteBuffer* out, int64_t* postCopied);

// Gives the custom line of that name (any case) the value, or appends it, allocated from pool.
int HttpRequest_SetHeader(HttpRequestHeader** list, Pool* pool, const char* name, const char* value);
// A name is a token: no blank, control character or separator such as ':'.
int HttpRequest_IsHeaderName(const char* name);
// A value holds no control character other than tab.
int HttpRequest_IsHeaderValue(const char* value);
// Base64 of "user:password"; empty when it does not fit.
int HttpRequest_EncodeCredentials(const char* user, const char* password, char* out, int size);
