// HTTP client: one request at a time over its own TCP connection, driven through fixed phases,
// either to the end in one call (blocking use) or one step per call from a polling loop.
// http:// and https:// URLs are fetched (https with the server's certificate verified and no
// redirect back to http); HTTP/1.0 by default, HTTP/1.1 with persistent connections on
// request. Retries, redirects (at most WEBGET_MAX_REDIRECTS), cookies, a proxy with Basic
// credentials, byte ranges and the chunked transfer coding are handled here; informational (1xx)
// answers before the final one are skipped, and a whole request is bounded in speed and in time.
#pragma once
#include <cstdint>

#include "corelib/socket.h"

constexpr int WEBGET_PHASE_QUEUED = 1;
constexpr int WEBGET_PHASE_STARTUP = 2;
constexpr int WEBGET_PHASE_RESET = 3;
constexpr int WEBGET_PHASE_LOOKUP = 4;
constexpr int WEBGET_PHASE_CONNECT = 5;
constexpr int WEBGET_PHASE_REQUEST = 6;
constexpr int WEBGET_PHASE_HEADER = 7;
constexpr int WEBGET_PHASE_BODY = 8;
constexpr int WEBGET_PHASE_RETRY = 9;
constexpr int WEBGET_PHASE_EVALUATE = 10;
constexpr int WEBGET_PHASE_CLEANUP = 11;
constexpr int WEBGET_PHASE_DONE = 12;
constexpr int WEBGET_PHASE_IDLE = 13;

// Result codes beside the HTTP status codes.
constexpr int WEBGET_NO_DNS = 951;         // "No DNS entry found for host"
constexpr int WEBGET_NO_TRANSPORT = 952;   // "Unable to establish transport"
constexpr int WEBGET_SOCKET_ERROR = 953;   // "Socket error" (also a body cut short)
constexpr int WEBGET_BAD_RESPONSE = 954;   // "Invalid response"
constexpr int WEBGET_CHUNKED_ERROR = 955;  // "Chunked error"
constexpr int WEBGET_USER_ABORT = 956;     // "User abort"
constexpr int WEBGET_TOO_LARGE = 957;      // "Response too large"
constexpr int WEBGET_RESET = 958;          // "Reset": no response code known yet
constexpr int WEBGET_TIMED_OUT = 959;      // "Request timed out": too slow or too long overall
constexpr int WEBGET_TLS_ERROR = 960;      // "Secure connection failed": handshake or certificate

constexpr int WEBGET_METHOD_GET = 1;
constexpr int WEBGET_METHOD_POST = 2;

constexpr int WEBGET_TEXT_SIZE = 512;     // host, file name, header names and values
constexpr int WEBGET_MAX_HEADER = 65536;  // a response header larger than this is refused
constexpr int WEBGET_MAX_REDIRECTS = 10;
constexpr int WEBGET_MAX_COOKIES = 64;
constexpr int64_t WEBGET_DEFAULT_MAX_BODY = 16 * 1024 * 1024;
constexpr int WEBGET_DEFAULT_LOW_SPEED_BYTES = 1024;
constexpr int WEBGET_DEFAULT_LOW_SPEED_MS = 30000;
constexpr int WEBGET_DEFAULT_TIME_LIMIT_MS = 300000;

struct WebGet;

// Receives every block of body bytes (never chunk framing); returns nonzero to accept and sets
// *success to 1. A refusal ends the request with WEBGET_USER_ABORT.
typedef int (*WebGetDataCallback)(WebGet* web, void* context, const uint8_t* bytes, int64_t count, int* success);
// Asked once a non-redirect response header is in; 0 refuses the body.
typedef int (*WebGetContentCallback)(WebGet* web, void* context);

int WebGet_Create(WebGet** web);
int WebGet_Destroy(WebGet** web);

int WebGet_SetDebug(WebGet* web, int on);
int WebGet_SetBlocking(WebGet* web, int on);
int WebGet_SetPersistent(WebGet* web, int on);       // 1 also sets version 1.1
int WebGet_SetVersion(WebGet* web, double version);  // below 1.1 turns persistent off
int WebGet_SetAttempts(WebGet* web, int attempts);
int WebGet_SetRetryDelay(WebGet* web, int seconds);
int WebGet_SetTimeout(WebGet* web, int seconds);
int WebGet_SetMethod(WebGet* web, int method);
int WebGet_SetCookies(WebGet* web, int on);
// The largest body accepted (decoded bytes); a longer one ends the request with
// WEBGET_TOO_LARGE. Each use sets its own: tracker answers, metainfo, documents.
int WebGet_SetMaxBody(WebGet* web, int64_t bytes);
// Redirects followed per request, at most WEBGET_MAX_REDIRECTS (the default).
int WebGet_SetRedirectLimit(WebGet* web, int redirects);
// Bounds of a whole request, every attempt, redirect and pause included: it ends with
// WEBGET_TIMED_OUT when, once windowMs have passed, it has moved fewer than bytesPerSecond on
// average over the last windowMs, or when it has lasted longer than limitMs. 0 turns a bound off.
// Defaults: 1024 bytes/s over 30 s, 300 s.
int WebGet_SetLowSpeed(WebGet* web, int bytesPerSecond, int windowMs);
int WebGet_SetTimeLimit(WebGet* web, int limitMs);
// Empty turns the proxy off. Only http:// goes through a proxy: an https:// request with a proxy
// set fails with WEBGET_NO_TRANSPORT.
int WebGet_SetProxy(WebGet* web, const char* proxyUrl);
// Basic credentials, sent only to the host of the URL as set (never after a redirect elsewhere).
// A missing user or password clears them; 0 (and none kept) when they are too long to send.
int WebGet_SetCredentials(WebGet* web, const char* user, const char* password);
int WebGet_SetPostData(WebGet* web, const void* data, int64_t length);  // caller keeps it alive
int WebGet_SetRange(WebGet* web, int64_t first, int64_t last);
// Names and values with control characters (or names with blanks or ':') are refused.
int WebGet_AddHeader(WebGet* web, const char* name, const char* value);
int WebGet_ClearHeaders(WebGet* web);
int WebGet_SetDataCallback(WebGet* web, void* context, WebGetDataCallback callback);  // null: memory
int WebGet_SetContentCallback(WebGet* web, void* context, WebGetContentCallback callback);

int WebGet_SetUrl(WebGet* web, const char* url);
// Blocking: runs the request to its end and returns 0 with *success. Stepwise: one step per
// call, 1 while the request runs; the call that ends it returns 0 with *success.
int WebGet_Process(WebGet* web, int* success);
// A non-blocking request in progress: its socket joins the watch, and *due becomes no later than
// its next step without the socket (a lookup, a retry, a phase change, the time-outs).
int WebGet_Watch(WebGet* web, SocketWatch* watch, double* due);
int WebGet_CloseConnection(WebGet* web, int force);

int WebGet_GetPhase(WebGet* web);
int WebGet_GetResult(WebGet* web);
int WebGet_GetResultText(WebGet* web, char* text, int size);
int WebGet_ResultText(int result, char* text, int size);
// The result text with its cause when known ("Reset - Connection refused").
int WebGet_DescribeResult(WebGet* web, char* text, int size);
// The memory sink's bytes (NUL-terminated after the last byte) and their count.
int WebGet_GetData(WebGet* web, const uint8_t** bytes, int64_t* length);
int WebGet_GetUrl(WebGet* web, char* text, int size);
// The URL the request went to last: the one set, or where the redirects led.
int WebGet_GetFinalUrl(WebGet* web, char* text, int size);
// The last segment of the URL (unescaped) or the Content-Disposition name; never a path.
int WebGet_GetFileName(WebGet* web, char* text, int size);
// 1 only when the response header has the line and its value is not empty.
int WebGet_GetHeader(WebGet* web, const char* name, char* value, int size);
int WebGet_GetHeaderParameter(WebGet* web, const char* headerValue, const char* name, char* value, int size);
int WebGet_ParseHeader(WebGet* web, const char* text, int64_t length);
int WebGet_ResolveLocation(WebGet* web, char* url, int size);
Socket* WebGet_GetSocket(WebGet* web);
// The server last connected to or tried (port 0: none yet).
int WebGet_GetRemoteAddress(WebGet* web, IpAddress* address, int* port);
int WebGet_GetLocalAddress(WebGet* web, IpAddress* address, int* port);

// One blocking GET into memory for callers that want the body as their own, such as the
// metainfo download. Content_Load's URL source calls:
//   uint8_t* body; int64_t length; char name[320]; int status; char text[80];
//   if (WebGet_FetchToMemory(url, agent, 64 * 1024 * 1024, &body, &length, name, sizeof name,
//                            &status, text, sizeof text)) {
//     MetaFile_ParseBuffer(meta, body, length);  // name: the source name to show
//     WebGet_FreeBody(&body, length);
//   }
// 64 MiB is the cap for a metainfo. The default bounds apply (see WebGet_SetLowSpeed). On
// failure (status not 2xx, body cut short or too large, no connection, timed out) it returns 0
// with *body null, *status and statusText describing the result with its cause when known
// ("Reset - Connection refused", "Secure connection failed - certificate verify failed: certificate
// has expired"), and
// one Debug_PrintError line. The process must be able to use sockets (Socket_Init is
// counted; this call takes and releases its own). agent is the User-Agent sent; null or empty
// sends the client's own.
int WebGet_FetchToMemory(const char* url, const char* agent, int64_t maxBytes, uint8_t** body, int64_t* length, char* fileName,
                         int fileNameSize, int* status, char* statusText, int statusTextSize);
int WebGet_FreeBody(uint8_t** body, int64_t length);
