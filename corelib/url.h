// URLs: splitting, path normalisation, percent-escaping of bytes and paths, masking of secrets
// for the log, and the resolver of references found in documents.
#pragma once
#include <cstdint>

struct HostRecord;

constexpr int URL_TEXT_SIZE = 2048;  // including the terminator
constexpr int URL_SCHEME_SIZE = 16;

// Fills the pieces of a URL; any piece may be null (with size 0). The scheme is the text before
// "://" when that starts at most 10 characters in and is made of scheme characters. The authority
// ends at the first '/', '?' or '#'; it may hold user[:password]@ before the host (the last '@'
// counts) and :port after it. path runs from the authority's '/' to the last '/' before the query,
// file is the rest up to the fragment (query included). Without an explicit port the scheme's
// default applies (http 80, https 443, ftp 21, telnet 23, shout 8000, else 0). Pieces that do not
// fit are cut. Returns 0 (port 0) when an explicit port is not a number from 1 to 65535.
int Url_Split(const char* url, char* scheme, int schemeSize, char* host, int hostSize, int* port, char* path,
              int pathSize, char* file, int fileSize, char* user, int userSize, char* password, int passwordSize);

// The authority as sent in a Host header: host[:port] without user information, lower case.
// 0 when it does not fit.
int Url_GetHostPort(const char* url, char* out, int size);
// Offset of the path (its '/', or the '?' of a query right after the authority); the length of
// the URL when it has neither.
int Url_FindPath(const char* url);

// Removes whole "." and ".." segments from the path of an absolute or relative URL, in place.
// The query and fragment are left as they are; nothing else changes.
int Url_Normalize(char* url, int size);

// Percent-escapes bytes for a query value: only A-Z a-z 0-9 - . _ ~ stay; every other byte
// becomes %XX. An escape is never cut in half. 1 when everything fitted.
int Url_EscapeBytes(const void* data, int length, char* out, int size);
// Turns a stored file path into a URL path: backslashes become '/', the characters RFC 3986
// allows in a path stay, everything else (blank, '%', '?', '#', controls, bytes above 127)
// becomes %XX. 1 when everything fitted.
int Url_EscapePath(const char* path, char* out, int size);
// The URL as it may be written to the log: a password in the user information, query values
// whose names suggest secrets (pass, key, auth, token, secret, sig, sid) and long mixed
// letter-and-digit path segments (tracker passkeys) are replaced by "***". Always succeeds.
int Url_MaskSecrets(const char* url, char* out, int size);

// Splits the URL, looks its host up (blocking) and sets the record's port to the URL's port.
int Host_LookupUrl(HostRecord* record, const char* url);

// Turns references found in a document into absolute URLs against a base.
struct UrlResolver;
int UrlResolver_Create(UrlResolver** resolver);
int UrlResolver_Destroy(UrlResolver** resolver);
int UrlResolver_SetBase(UrlResolver* resolver, const char* base);
// Fails for "javascript:" and empty references; a reference naming a scheme is taken as it is.
// Success with an empty result for references such as "//" that name no host.
int UrlResolver_Resolve(UrlResolver* resolver, const char* reference, char* out, int size);
