// The URLs of an HTTP request: the base that relative locations start from, the host and the file
// name it names, the form that a proxy or a Referer may see, and the resolution of a redirect's
// location against the request.
#pragma once

constexpr int HTTPURL_HOST_SIZE = 512;  // host[:port], terminator included

// The URL up to and including the last '/' of its path, without query or fragment.
int HttpUrl_GetBase(const char* url, char* out, int size);
// host[:port] as sent in a Host line; empty (0) when the URL has none or it does not fit.
int HttpUrl_GetHost(const char* url, char* out, int size);
// The last segment of the URL's path, unescaped, without its query; a safe file name.
int HttpUrl_GetFileName(const char* url, char* out, int size);
// The last segment of a name as a file name: no folders, no control characters, never "." or
// ".." (empty then).
int HttpUrl_SafeFileName(const char* name, char* out, int size);
// The URL without user information and fragment ("/" before a query right after the authority).
int HttpUrl_GetPublic(const char* url, char* out, int size);
// A location resolved against the request's host and base URL: blanks become %20; a location
// with "://", or with a ':' before its first '/', stays as it is; "//" gets "http:" in front, "/"
// "http://" and the host, anything else the base. The result is normalised; 0 when it does not
// fit. out may be location itself.
int HttpUrl_ResolveLocation(const char* location, const char* host, const char* base, char* out, int size);
