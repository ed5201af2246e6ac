/*
 * Builds and rewrites the URL texts of a request: the base directory of a URL, its host[:port], a
 * file name fit for saving, the public form without fragment, and the target of a redirect. Each
 * function writes into a caller's buffer of the given size, leaving the splitting, normalising and
 * unescaping to the url, cgi and text helpers.
 */
#include "corelib/httpurl.h"

#include <cstring>

#include "corelib/cgi.h"
#include "corelib/debug.h"
#include "corelib/text.h"
#include "corelib/url.h"

static const char THIS_MODULE[] = "corelib/httpurl";

namespace {

// Blanks become %20, as far as the escapes fit.
void EscapeBlanks(const char* text, char* out, int size) {
  int w = 0;
  // The loop stops at size - 3 for any byte, so a %20 plus the terminator always fits; with size
  // 8, at most 5 bytes are written.
  for (const char* p = text; *p && w < size - 3; p++) {
    if (*p == ' ') {
      std::memcpy(out + w, "%20", 3);
      w += 3;
    } else {
      out[w++] = *p;
    }
  }
  out[w] = 0;
}

bool NamesScheme(const char* location) {
  int colon = Text_FindChar(location, ':'), slash = Text_FindChar(location, '/');
  // A ':' before any '/' marks a scheme: "mailto:x" names one, "a/b:c" does not.
  return Text_Find(location, "://") >= 0 || (colon >= 0 && (slash < 0 || colon < slash));
}

}  // namespace

int HttpUrl_GetBase(const char* url, char* out, int size) {
  CHECK_POINTER(url);
  CHECK_POINTER(out);
  int fits = Text_Copy(out, url, size);
  int path = Url_FindPath(out);
  int cut = path;
  for (int i = path; out[i] && out[i] != '?' && out[i] != '#'; i++)
    if (out[i] == '/') cut = i + 1;
  out[cut] = 0;
  return fits;
}

int HttpUrl_GetHost(const char* url, char* out, int size) {
  CHECK_POINTER(url);
  CHECK_POINTER(out);
  if (Url_GetHostPort(url, out, size)) return 1;
  out[0] = 0;
  return 0;
}

int HttpUrl_SafeFileName(const char* name, char* out, int size) {
  CHECK_POINTER(name);
  CHECK_POINTER(out);
  const char* start = name;
  for (const char* p = name; *p; p++)
    if (*p == '/' || *p == '\\') start = p + 1;
  int w = 0;
  for (const char* p = start; *p && w < size - 1; p++)
    if ((unsigned char)*p >= ' ' && *p != 127) out[w++] = *p;
  out[w] = 0;
  if (std::strcmp(out, ".") == 0 || std::strcmp(out, "..") == 0) out[0] = 0;
  return 1;
}

int HttpUrl_GetFileName(const char* url, char* out, int size) {
  CHECK_POINTER(url);
  CHECK_POINTER(out);
  char file[URL_TEXT_SIZE];
  Url_Split(url, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, file, sizeof file, nullptr, 0, nullptr, 0);
  int query = Text_FindChar(file, '?');
  if (query >= 0) file[query] = 0;
  char unescaped[URL_TEXT_SIZE];
  // Unescaping comes before SafeFileName, so an escaped slash or control byte is also cut or
  // dropped there.
  Cgi_Unescape(file, unescaped, sizeof unescaped);
  return HttpUrl_SafeFileName(unescaped, out, size);
}

int HttpUrl_GetPublic(const char* url, char* out, int size) {
  CHECK_POINTER(url);
  CHECK_POINTER(out);
  char scheme[URL_SCHEME_SIZE];
  Url_Split(url, scheme, sizeof scheme, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
  char hostPort[HTTPURL_HOST_SIZE];
  HttpUrl_GetHost(url, hostPort, sizeof hostPort);
  const char* path = url + Url_FindPath(url);
  Text_Format(out, size, "%s://%s%s", scheme[0] ? scheme : "http", hostPort, path[0] == '?' ? "/" : "");
  int length = Text_Length(out);
  for (const char* p = path; *p && *p != '#' && length < size - 1; p++) out[length++] = *p;
  out[length] = 0;
  return 1;
}

int HttpUrl_ResolveLocation(const char* location, const char* host, const char* base, char* out, int size) {
  CHECK_POINTER(location);
  CHECK_POINTER(host);
  CHECK_POINTER(base);
  CHECK_POINTER(out);
  char escaped[URL_TEXT_SIZE], resolved[URL_TEXT_SIZE];
  // location is read into escaped before anything is written to out, which lets out be location
  // itself.
  EscapeBlanks(location, escaped, sizeof escaped);
  int length = Text_Length(escaped);
  // A location without a scheme keeps the base's (https stays https).
  const char* scheme = Text_BeginsWithNoCase(base, "https://") ? "https" : "http";
  int schemeLength = Text_Length(scheme);
  bool fits;
  if (NamesScheme(escaped))
    fits = Text_Copy(resolved, escaped, sizeof resolved);
  else if (escaped[0] == '/' && escaped[1] == '/')
    fits = Text_Format(resolved, sizeof resolved, "%s:%s", scheme, escaped) == schemeLength + 1 + length;
  else if (escaped[0] == '/')
    fits = Text_Format(resolved, sizeof resolved, "%s://%s%s", scheme, host, escaped) ==
           schemeLength + 3 + Text_Length(host) + length;
  else
    fits = Text_Format(resolved, sizeof resolved, "%s%s", base, escaped) == Text_Length(base) + length;
  // Normalising happens in resolved before the copy, so a failed normalisation leaves out
  // untouched.
  if (!fits || !Url_Normalize(resolved, sizeof resolved)) return 0;
  return Text_Copy(out, resolved, size);
}
