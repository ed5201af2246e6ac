/*
 * Parses a URL once into character offsets (Parse fills UrlParts) and builds every operation from
 * those offsets: splitting copies ranges out, normalising rewrites the path in place, and masking
 * rewrites pieces through a TextWriter. UrlResolver keeps three texts taken from its base: the
 * base cut after its last path '/', its origin (scheme and authority) and its last segment.
 * Resolve prepares and cleans a reference, takes an absolute one as it stands (adding "http:"
 * before a leading "//"), otherwise appends it to the origin or the base, and then normalises the
 * result.
 */
#include "corelib/url.h"

#include <cstring>

#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/socket.h"
#include "corelib/text.h"
#include "corelib/textwriter.h"

static const char THIS_MODULE[] = "corelib/url";
DEBUG_CLASS(UrlResolver_Class, "corelib/url");

namespace {

// When "://" starts more than 10 characters in, the URL has no scheme, and the text before it
// counts as authority or path.
constexpr int kMaxSchemeOffset = 10;
// Path segments shorter than this are never masked.
constexpr int kPasskeyMinimum = 16;
const char kMask[] = "***";

// Offsets of the pieces of one URL; -1 marks an absent piece.
struct UrlParts {
  int schemeEnd;  // offset of "://"
  int authStart;
  int authEnd;  // first '/', '?', '#' or the end
  int at;       // last '@' of the authority
  int hostStart;
  int hostEnd;
  int colon;       // ':' before the port
  int queryStart;  // first '?' or '#' after the authority, or the end
  int fragment;    // first '#' after the authority, or the end
  // Length of the URL without its terminator; absent query and fragment offsets equal it.
  int length;
};

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsUnreserved(unsigned char c) { return IsAlnum(char(c)) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool IsPathChar(unsigned char c) { return IsUnreserved(c) || std::strchr("!$&'()*+,;=:@/", c) != nullptr; }

int FindScheme(const char* url) {
  const char* mark = std::strstr(url, "://");
  if (!mark || mark == url || mark - url > kMaxSchemeOffset) return -1;
  for (const char* p = url; p < mark; p++)
    if (!IsSchemeChar(*p)) return -1;
  return int(mark - url);
}

// First index in [from, end) whose character is one of stops, or end when none is.
int FindFrom(const char* url, int from, int end, const char* stops) {
  int i = from;
  while (i < end && !std::strchr(stops, url[i])) i++;
  return i;
}

void Parse(const char* url, UrlParts* parts) {
  parts->length = Text_Length(url);
  parts->schemeEnd = FindScheme(url);
  // Without a scheme the authority starts at 0, so in "host/x" the host is "host".
  parts->authStart = parts->schemeEnd < 0 ? 0 : parts->schemeEnd + 3;
  parts->authEnd = FindFrom(url, parts->authStart, parts->length, "/?#");
  parts->at = -1;
  for (int i = parts->authStart; i < parts->authEnd; i++)
    if (url[i] == '@') parts->at = i;
  parts->hostStart = parts->at < 0 ? parts->authStart : parts->at + 1;
  parts->colon = -1;
  for (int i = parts->hostStart; i < parts->authEnd; i++)
    if (url[i] == ':') parts->colon = i;
  parts->hostEnd = parts->colon < 0 ? parts->authEnd : parts->colon;
  parts->queryStart = FindFrom(url, parts->authEnd, parts->length, "?#");
  parts->fragment = FindFrom(url, parts->authEnd, parts->length, "#");
}

// Copies [from, to), cut to size - 1, and always terminates. An absent piece (to of -1, or to
// before from) gives an empty text, so a URL without a scheme yields an empty scheme.
void CopyRange(const char* url, int from, int to, char* out, int size) {
  if (!out || size <= 0) return;
  int count = to - from;
  if (count < 0) count = 0;
  if (count > size - 1) count = size - 1;
  std::memcpy(out, url + from, size_t(count));
  out[count] = 0;
}

int DefaultPort(const char* url, const UrlParts& parts) {
  static const struct {
    const char* scheme;
    int port;
  } ports[] = {{"http", 80}, {"https", 443}, {"ftp", 21}, {"telnet", 23}, {"shout", 8000}};
  if (parts.schemeEnd < 0) return 0;
  for (const auto& entry : ports)
    if (Text_Length(entry.scheme) == parts.schemeEnd && Text_CompareNNoCase(url, entry.scheme, parts.schemeEnd) == 0)
      return entry.port;
  return 0;
}

// 1 with the port (default when none is given); 0 with port 0 for a port that is not 1..65535.
int ReadPort(const char* url, const UrlParts& parts, int* port) {
  *port = DefaultPort(url, parts);
  // A ':' with nothing after it, as in "h:/", keeps the default port.
  if (parts.colon < 0 || parts.colon + 1 == parts.authEnd) return 1;
  int64_t value = 0;
  for (int i = parts.colon + 1; i < parts.authEnd; i++) {
    // Testing before each digit is added keeps value below 655360, so a long run of digits cannot
    // overflow; "99999" passes this loop and then fails the range test below with port 0.
    if (url[i] < '0' || url[i] > '9' || value > 65535) {
      *port = 0;
      return 0;
    }
    value = value * 10 + (url[i] - '0');
  }
  *port = (value >= 1 && value <= 65535) ? int(value) : 0;
  return *port ? 1 : 0;
}

// End of the user name: the first ':' of the user information, its '@', or the authority start.
int UserEnd(const char* url, const UrlParts& parts) {
  if (parts.at < 0) return parts.authStart;
  for (int i = parts.authStart; i < parts.at; i++)
    if (url[i] == ':') return i;
  return parts.at;
}

// Last '/' between the authority and the query, or -1 when the path has none.
int LastSlash(const char* url, const UrlParts& parts) {
  int slash = -1;
  for (int i = parts.authEnd; i < parts.queryStart; i++)
    if (url[i] == '/') slash = i;
  return slash;
}

// Rewrites the path text [0, length) of buffer in place; returns the new length.
int RemoveDotSegments(char* path, int length) {
  int w = 0;
  int r = 0;
  while (r < length) {
    int segStart = r + 1;
    int segEnd = segStart;
    while (segEnd < length && path[segEnd] != '/') segEnd++;
    int segLength = segEnd - segStart;
    bool last = segEnd >= length;
    if (segLength == 1 && path[segStart] == '.') {
      if (last) path[w++] = '/';
    } else if (segLength == 2 && path[segStart] == '.' && path[segStart + 1] == '.') {
      while (w > 0 && path[w - 1] != '/') w--;
      if (w > 0) w--;
      if (last) path[w++] = '/';
    } else {
      std::memmove(path + w, path + r, size_t(segEnd - r));
      w += segEnd - r;
    }
    r = segEnd;
  }
  // "/a/.." removes everything, so the path becomes "/".
  if (w == 0) path[w++] = '/';
  return w;
}

// Lower-cased substring match on at most 63 characters, so "access_token" matches and so does
// "design" (it holds "sig").
bool NameSuggestsSecret(const char* name, int length) {
  static const char* const words[] = {"pass", "key", "auth", "token", "secret", "sig", "sid"};
  char lowered[64];
  if (length >= int(sizeof lowered)) length = int(sizeof lowered) - 1;
  for (int i = 0; i < length; i++) lowered[i] = (name[i] >= 'A' && name[i] <= 'Z') ? char(name[i] + 32) : name[i];
  lowered[length] = 0;
  for (const char* word : words)
    if (std::strstr(lowered, word)) return true;
  return false;
}

// At least 16 characters, only letters and digits, with at least one of each; "documentation123"
// matches as well.
bool LooksLikePasskey(const char* segment, int length) {
  if (length < kPasskeyMinimum) return false;
  bool digit = false, letter = false;
  for (int i = 0; i < length; i++) {
    if (!IsAlnum(segment[i])) return false;
    if (segment[i] >= '0' && segment[i] <= '9')
      digit = true;
    else
      letter = true;
  }
  return digit && letter;
}

// A path that starts with '/' gives an empty first segment, so the leading '/' is kept as it is.
void PutMaskedPath(TextWriter* w, const char* url, int from, int to) {
  int i = from;
  while (i < to) {
    int end = i;
    while (end < to && url[end] != '/') end++;
    if (LooksLikePasskey(url + i, end - i))
      TextWriter_Put(w, kMask, 3);
    else
      TextWriter_Put(w, url + i, end - i);
    if (end < to) TextWriter_PutChar(w, '/');
    i = end + 1;
  }
}

// Pairs end at '&' or ';', and that separator is kept. Only the value after the first '=' is
// masked; a pair without '=' is copied unchanged.
void PutMaskedQuery(TextWriter* w, const char* url, int from, int to) {
  int i = from;
  while (i < to) {
    int end = i;
    while (end < to && url[end] != '&' && url[end] != ';') end++;
    int equals = i;
    while (equals < end && url[equals] != '=') equals++;
    if (equals < end && NameSuggestsSecret(url + i, equals - i)) {
      TextWriter_Put(w, url + i, equals + 1 - i);
      TextWriter_Put(w, kMask, 3);
    } else {
      TextWriter_Put(w, url + i, end - i);
    }
    if (end < to) TextWriter_PutChar(w, url[end]);
    i = end + 1;
  }
}

}  // namespace

int Url_Split(const char* url, char* scheme, int schemeSize, char* host, int hostSize, int* port, char* path,
              int pathSize, char* file, int fileSize, char* user, int userSize, char* password, int passwordSize) {
  CHECK_POINTER(url);
  UrlParts parts;
  Parse(url, &parts);
  CopyRange(url, 0, parts.schemeEnd, scheme, schemeSize);
  CopyRange(url, parts.hostStart, parts.hostEnd, host, hostSize);
  int slash = LastSlash(url, parts);
  CopyRange(url, parts.authEnd, slash + 1, path, pathSize);
  CopyRange(url, slash < 0 ? parts.authEnd : slash + 1, parts.fragment, file, fileSize);
  int userEnd = UserEnd(url, parts);
  CopyRange(url, parts.authStart, userEnd, user, userSize);
  // Without a ':' userEnd equals at, and without '@' at is -1; both give an empty password.
  CopyRange(url, userEnd + 1, parts.at, password, passwordSize);
  int portValue = 0;
  // The pieces are filled even when the port is invalid.
  int valid = ReadPort(url, parts, &portValue);
  if (port) *port = portValue;
  return valid;
}

int Url_GetHostPort(const char* url, char* out, int size) {
  CHECK_POINTER(url);
  CHECK_POINTER(out);
  UrlParts parts;
  Parse(url, &parts);
  TextWriter w = TextWriter_Start(out, size);
  // Starts at the host, so any user information is left out, and the port text is kept.
  TextWriter_Put(&w, url + parts.hostStart, parts.authEnd - parts.hostStart);
  // On overflow the output is emptied rather than left cut.
  if (w.cut) {
    if (size > 0) out[0] = 0;
    return 0;
  }
  Text_Lower(out);
  return 1;
}

int Url_FindPath(const char* url) {
  CHECK_POINTER(url);
  UrlParts parts;
  Parse(url, &parts);
  // A '#' straight after the authority means no path, so the whole length is returned.
  return (url[parts.authEnd] == '/' || url[parts.authEnd] == '?') ? parts.authEnd : parts.length;
}

int Url_Normalize(char* url, int size) {
  CHECK_POINTER(url);
  CHECK_ASSERT(size > 0, "Invalid URL buffer size (%d)\n", size);
  UrlParts parts;
  Parse(url, &parts);
  // Only a path that starts with '/' after the authority is rewritten. With no scheme, the text
  // before the first '/' counts as authority, so "a/../b" becomes "a/b".
  if (url[parts.authEnd] != '/') return 1;
  char* path = url + parts.authEnd;
  int oldLength = parts.queryStart - parts.authEnd;
  int newLength = RemoveDotSegments(path, oldLength);
  // Moves the query, the fragment and the terminator (the +1) up against the rewritten path.
  std::memmove(path + newLength, path + oldLength, size_t(parts.length - parts.queryStart + 1));
  return 1;
}

int Url_EscapeBytes(const void* data, int length, char* out, int size) {
  CHECK_POINTER(data);
  CHECK_POINTER(out);
  TextWriter w = TextWriter_Start(out, size);
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (int i = 0; i < length && !w.cut; i++) {
    if (IsUnreserved(bytes[i]))
      TextWriter_PutChar(&w, char(bytes[i]));
    else
      TextWriter_PutEscaped(&w, bytes[i]);
  }
  return w.cut ? 0 : 1;
}

int Url_EscapePath(const char* path, char* out, int size) {
  CHECK_POINTER(path);
  CHECK_POINTER(out);
  TextWriter w = TextWriter_Start(out, size);
  for (const auto* p = reinterpret_cast<const unsigned char*>(path); *p && !w.cut; p++) {
    if (*p == '\\')
      TextWriter_PutChar(&w, '/');
    else if (IsPathChar(*p))
      TextWriter_PutChar(&w, char(*p));
    else
      TextWriter_PutEscaped(&w, *p);
  }
  return w.cut ? 0 : 1;
}

int Url_MaskSecrets(const char* url, char* out, int size) {
  CHECK_POINTER(url);
  CHECK_POINTER(out);
  UrlParts parts;
  Parse(url, &parts);
  TextWriter w = TextWriter_Start(out, size);
  // Scheme and "://" are copied unchanged.
  TextWriter_Put(&w, url, parts.authStart);
  int userEnd = UserEnd(url, parts);
  if (parts.at >= 0) {
    TextWriter_Put(&w, url + parts.authStart, userEnd - parts.authStart);
    // A ':' before '@' means a password is present, even an empty one: "u:@h" becomes "u:***@h".
    if (userEnd < parts.at) {
      TextWriter_PutChar(&w, ':');
      TextWriter_Put(&w, kMask, 3);
    }
    TextWriter_PutChar(&w, '@');
  }
  TextWriter_Put(&w, url + parts.hostStart, parts.authEnd - parts.hostStart);
  PutMaskedPath(&w, url, parts.authEnd, parts.queryStart);
  int queryEnd = parts.fragment;
  // queryStart points at the '#' when there is no '?', so then it equals fragment and nothing is
  // written here.
  if (parts.queryStart < queryEnd) {
    TextWriter_PutChar(&w, '?');
    PutMaskedQuery(&w, url, parts.queryStart + 1, queryEnd);
  }
  // The fragment is copied unmasked.
  TextWriter_Put(&w, url + queryEnd, parts.length - queryEnd);
  // Returns 1 even when the output was cut.
  return 1;
}

int Host_LookupUrl(HostRecord* record, const char* url) {
  CHECK_POINTER(record);
  CHECK_POINTER(url);
  char host[HOST_NAME_SIZE];
  int port = 0;
  if (!Url_Split(url, nullptr, 0, host, sizeof host, &port, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0)) {
    Debug_PrintError("Invalid port in URL\n");
    return 0;
  }
  // Works on a copy so a failed lookup leaves the caller's record unchanged.
  HostRecord found = *record;
  if (!Host_Lookup(&found, host)) return 0;
  // The URL's port replaces whatever the lookup set; it is 0 for an unknown scheme with no
  // explicit port.
  found.port = port;
  *record = found;
  return 1;
}

struct UrlResolver {
  const char* classHandle;
  char base[URL_TEXT_SIZE];
  char origin[URL_TEXT_SIZE];  // scheme and authority of the base
  // File part of the base, put in front of a reference that is only a query.
  char lastSegment[URL_TEXT_SIZE];
};

namespace {

// Steps that prepare a reference: '\' to '/' before the query, cut at quotes and brackets and
// at '#', leading blanks skipped. Returns the start of the prepared text inside work.
const char* PrepareReference(const char* reference, char* work, int size) {
  Text_Copy(work, reference, size);
  // Backslashes are turned into '/' only before the first '?' or control character.
  for (char* p = work; *p && *p != '?' && (unsigned char)*p >= ' '; p++)
    if (*p == '\\') *p = '/';
  // Each stop cuts at its first occurrence, so the text ends at the earliest of them: "a.html\"
  // class=x" becomes "a.html".
  for (char stop : {'"', '\'', '>', '<', '#'}) {
    char* cut = std::strchr(work, stop);
    if (cut) *cut = 0;
  }
  const char* start = work;
  while (*start && (unsigned char)*start < '!') start++;
  return start;
}

// A scheme without "//" (mailto:, urn:): ':' before any '.', '?' and the first '/', and that
// '/' not followed by another.
bool NamesOpaqueScheme(const char* text) {
  int colon = Text_FindChar(text, ':');
  if (colon <= 0) return false;
  for (int i = 0; i < colon; i++)
    if (text[i] == '.' || text[i] == '?' || text[i] == '/') return false;
  int slash = Text_FindChar(text, '/');
  return slash < 0 || text[slash + 1] != '/';
}

// Blanks become %20, runs of '/' shrink to one except in "://", at the start and in the query,
// trailing %20 groups go.
void CleanReference(const char* text, TextWriter* w) {
  bool query = false;
  for (const char* p = text; *p && (unsigned char)*p >= ' '; p++) {
    if (*p == '?') query = true;
    if (*p == ' ') {
      TextWriter_Put(w, "%20", 3);
      continue;
    }
    bool repeat = *p == '/' && w->length > 0 && w->out[w->length - 1] == '/';
    bool keep = query || w->length == 1 || (w->length >= 2 && w->out[w->length - 2] == ':');
    if (repeat && !keep) continue;
    TextWriter_PutChar(w, *p);
  }
  // Trailing blanks became "%20" above and are removed here, as is a literal "%20" at the end of
  // the reference.
  while (w->length >= 3 && std::strcmp(w->out + w->length - 3, "%20") == 0) {
    w->length -= 3;
    w->out[w->length] = 0;
  }
}

int ResolveAbsolute(const char* clean, int doubleSlash, char* out, int size) {
  TextWriter w = TextWriter_Start(out, size);
  // A reference starting with "//" is given the http scheme.
  if (doubleSlash == 0) TextWriter_Put(&w, "http:", 5);
  TextWriter_PutText(&w, clean);
  if (Url_FindPath(out) == Text_Length(out)) TextWriter_PutChar(&w, '/');
  if (w.cut) return 0;
  return Url_Normalize(out, size);
}

}  // namespace

int UrlResolver_Create(UrlResolver** resolver) {
  CHECK_POINTER(resolver);
  auto* made = static_cast<UrlResolver*>(MEMORY_ALLOC(sizeof(UrlResolver)));
  made->classHandle = UrlResolver_Class;
  // Until SetBase runs, references are resolved against "/".
  Text_Copy(made->base, "/", URL_TEXT_SIZE);
  *resolver = made;
  return 1;
}

int UrlResolver_Destroy(UrlResolver** resolver) {
  CHECK_POINTER(resolver);
  if (!*resolver) return 1;
  CHECK_OBJECT(*resolver, UrlResolver_Class);
  *resolver = static_cast<UrlResolver*>(MEMORY_FREE(*resolver, sizeof(UrlResolver)));
  return 1;
}

int UrlResolver_SetBase(UrlResolver* resolver, const char* base) {
  CHECK_OBJECT(resolver, UrlResolver_Class);
  CHECK_POINTER(base);
  Text_Copy(resolver->base, base, URL_TEXT_SIZE);
  UrlParts parts;
  Parse(resolver->base, &parts);
  // The base's query and fragment are dropped.
  resolver->base[parts.queryStart] = 0;
  CopyRange(resolver->base, 0, parts.authEnd, resolver->origin, URL_TEXT_SIZE);
  int slash = LastSlash(resolver->base, parts);
  if (slash < 0) {
    resolver->lastSegment[0] = 0;
    resolver->base[parts.authEnd] = 0;
    return Text_Append(resolver->base, "/", URL_TEXT_SIZE);
  }
  Text_Copy(resolver->lastSegment, resolver->base + slash + 1, URL_TEXT_SIZE);
  resolver->base[slash + 1] = 0;
  return 1;
}

int UrlResolver_Resolve(UrlResolver* resolver, const char* reference, char* out, int size) {
  CHECK_OBJECT(resolver, UrlResolver_Class);
  CHECK_POINTER(reference);
  CHECK_POINTER(out);
  // The output is emptied first, so every failure, and the "//" case below, leaves it empty.
  if (size > 0) out[0] = 0;
  // Tested on the raw reference, before leading blanks are skipped.
  if (Text_BeginsWithNoCase(reference, "javascript:")) return 0;
  char work[URL_TEXT_SIZE];
  const char* text = PrepareReference(reference, work, sizeof work);
  if (NamesOpaqueScheme(text)) {
    Text_Copy(out, text, size);
    return Url_Normalize(out, size);
  }
  if (!*text) return 0;
  char clean[URL_TEXT_SIZE];
  TextWriter cleaned = TextWriter_Start(clean, sizeof clean);
  CleanReference(text, &cleaned);
  int doubleSlash = Text_Find(clean, "//");
  if (doubleSlash >= 0) {
    char after = clean[doubleSlash + 2];
    // "//" with nothing or another '/' after it names no host: success with an empty result.
    if (after == 0 || after == '/') return 1;
    bool absolute = true;
    for (int i = 0; i < doubleSlash; i++)
      if (clean[i] == '/' || clean[i] == '.' || clean[i] == '?') absolute = false;
    if (absolute) return ResolveAbsolute(clean, doubleSlash, out, size);
  }
  TextWriter w = TextWriter_Start(out, size);
  const char* start = clean[0] == '/' ? resolver->origin : resolver->base;
  TextWriter_PutText(&w, start);
  if (clean[0] == '?') TextWriter_PutText(&w, resolver->lastSegment);
  TextWriter_PutText(&w, clean);
  if (w.cut) return 0;
  return Url_Normalize(out, size);
}
