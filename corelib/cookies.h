// The cookies an HTTP client keeps between requests: taken from the Set-Cookie lines of responses
// (refused when their domain does not cover the host that answered), sent to every host their
// domain covers unless marked secure; at most COOKIES_MAX, in arrival order.
#pragma once
#include <cstdint>

constexpr int COOKIES_MAX = 64;
constexpr int COOKIES_TEXT_SIZE = 512;  // name, path, domain
constexpr int COOKIES_VALUE_SIZE = 1024;

struct Cookies;

int Cookies_Create(Cookies** cookies);
int Cookies_Destroy(Cookies** cookies);
int Cookies_SetDebug(Cookies* cookies, int on);
// Takes every Set-Cookie line of a response header from host (host[:port]). A cookie replaces the
// one of the same name and domain; lines that are too long or unusable are dropped with a log line.
int Cookies_TakeHeader(Cookies* cookies, const char* host, const char* header, int64_t length);
// "name=value; name=value" of the cookies that go to host (host[:port]), whole cookies up to size.
int Cookies_GetRequestLine(Cookies* cookies, const char* host, char* out, int size);
int Cookies_GetCount(Cookies* cookies);
