#include "corelib/cookies.h"

#include <cstring>

#include "corelib/debug.h"
#include "corelib/httpheader.h"
#include "corelib/memory.h"
#include "corelib/pool.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "corelib/cookies";
DEBUG_CLASS(Cookies_Class, "corelib/cookies");

struct CookieRecord {
  char name[COOKIES_TEXT_SIZE];
  char value[COOKIES_VALUE_SIZE];
  char path[COOKIES_TEXT_SIZE];
  char domain[COOKIES_TEXT_SIZE];
  int secure;
  CookieRecord* next;
};

struct Cookies {
  const char* classHandle;
  int debug;
  Pool* pool;
  CookieRecord* first;
  int count;
};

namespace {

// host equals domain, or ends with "." + domain.
bool DomainMatches(const char* host, const char* domain) {
  int hostLength = Text_Length(host), domainLength = Text_Length(domain);
  if (domainLength == 0 || domainLength > hostLength) return false;
  if (Text_CompareNoCase(host + hostLength - domainLength, domain) != 0) return false;
  return domainLength == hostLength || host[hostLength - domainLength - 1] == '.';
}

// The host without its port.
void HostName(const char* host, char* out, int size) {
  Text_Copy(out, host, size);
  int colon = Text_FindChar(out, ':');
  if (colon >= 0) out[colon] = 0;
}

void ReadAttribute(CookieRecord* cookie, const char* item, const char* end, bool* fits) {
  if (Text_BeginsWithNoCase(item, "secure")) cookie->secure = 1;
  const char* equals = static_cast<const char*>(std::memchr(item, '=', size_t(end - item)));
  if (!equals) return;
  if (Text_BeginsWithNoCase(item, "domain")) {
    *fits = *fits && HttpHeader_CopyItem(equals + 1, end, cookie->domain, COOKIES_TEXT_SIZE);
    while (cookie->domain[0] == '.') std::memmove(cookie->domain, cookie->domain + 1, Text_Length(cookie->domain));
  } else if (Text_BeginsWithNoCase(item, "path")) {
    *fits = *fits && HttpHeader_CopyItem(equals + 1, end, cookie->path, COOKIES_TEXT_SIZE);
  }
}

// Parses one Set-Cookie value: name=value, then attributes; false when it is unusable.
bool Parse(const char* text, CookieRecord* cookie) {
  const char* end = text + Text_Length(text);
  const char* cursor = text;
  const char *item = nullptr, *itemEnd = nullptr;
  if (!HttpHeader_NextItem(&cursor, end, &item, &itemEnd)) return false;
  const char* equals = static_cast<const char*>(std::memchr(item, '=', size_t(itemEnd - item)));
  if (!equals || equals == item) return false;
  bool fits = HttpHeader_CopyItem(item, equals, cookie->name, COOKIES_TEXT_SIZE) &&
              HttpHeader_CopyItem(equals + 1, itemEnd, cookie->value, COOKIES_VALUE_SIZE);
  while (HttpHeader_NextItem(&cursor, end, &item, &itemEnd)) ReadAttribute(cookie, item, itemEnd, &fits);
  return fits && cookie->name[0];
}

void Log(Cookies* cookies, const char* what, const CookieRecord* c) {
  if (cookies->debug)
    Debug_Print("Cookie %s [%s][%s](%s)(%s)[%d]\n", what, c->name, c->value, c->path, c->domain, c->secure);
}

void Store(Cookies* cookies, const CookieRecord& cookie) {
  for (CookieRecord* c = cookies->first; c; c = c->next) {
    if (Text_CompareNoCase(c->name, cookie.name) == 0 && Text_CompareNoCase(c->domain, cookie.domain) == 0) {
      CookieRecord* next = c->next;
      *c = cookie;
      c->next = next;
      return Log(cookies, "reset", c);
    }
  }
  if (cookies->count >= COOKIES_MAX) {
    Debug_Print("Cookie dropped - too many cookies (%d)\n", cookies->count);
    return;
  }
  auto* made = static_cast<CookieRecord*>(Pool_Alloc(cookies->pool, sizeof(CookieRecord), THIS_MODULE, __LINE__));
  *made = cookie;
  made->next = nullptr;
  CookieRecord** tail = &cookies->first;
  while (*tail) tail = &(*tail)->next;
  *tail = made;
  cookies->count++;
  Log(cookies, "set", made);
}

// One Set-Cookie value from host (without port).
void Take(Cookies* cookies, const char* host, const char* line) {
  CookieRecord cookie{};
  if (!Parse(line, &cookie)) {
    Debug_Print("Cookie dropped - unusable line\n");
    return;
  }
  if (!cookie.domain[0]) Text_Copy(cookie.domain, host, COOKIES_TEXT_SIZE);
  bool dotted = Text_FindChar(cookie.domain, '.') >= 0 || Text_CompareNoCase(cookie.domain, host) == 0;
  if (!dotted || !DomainMatches(host, cookie.domain)) {
    Debug_Print("Cookie rejected for domain [%s] from host [%s]\n", cookie.domain, host);
    return;
  }
  Store(cookies, cookie);
}

}  // namespace

int Cookies_Create(Cookies** cookies) {
  CHECK_POINTER(cookies);
  auto* made = static_cast<Cookies*>(MEMORY_ALLOC(sizeof(Cookies)));
  made->classHandle = Cookies_Class;
  Pool_Create(&made->pool, THIS_MODULE, __LINE__);
  Pool_SetMemberSize(made->pool, sizeof(CookieRecord));
  *cookies = made;
  return 1;
}

int Cookies_Destroy(Cookies** cookies) {
  CHECK_POINTER(cookies);
  if (!*cookies) return 1;
  Cookies* c = *cookies;
  CHECK_OBJECT(c, Cookies_Class);
  Pool_Reset(c->pool);
  Pool_Destroy(&c->pool);
  *cookies = static_cast<Cookies*>(MEMORY_FREE(c, sizeof(Cookies)));
  return 1;
}

int Cookies_SetDebug(Cookies* cookies, int on) {
  CHECK_OBJECT(cookies, Cookies_Class);
  cookies->debug = on ? 1 : 0;
  return 1;
}

int Cookies_TakeHeader(Cookies* cookies, const char* host, const char* header, int64_t length) {
  CHECK_OBJECT(cookies, Cookies_Class);
  CHECK_POINTER(host);
  CHECK_POINTER(header);
  char name[COOKIES_TEXT_SIZE];
  HostName(host, name, sizeof name);
  int64_t from = 0, value = 0, valueLength = 0;
  while (HttpHeader_FindLine(header, length, "Set-Cookie", from, &value, &valueLength)) {
    from = value + valueLength;
    char line[COOKIES_VALUE_SIZE + 2 * COOKIES_TEXT_SIZE];
    if (valueLength >= int64_t(sizeof line)) {
      Debug_Print("Cookie dropped - line too long (%I64d)\n", valueLength);
      continue;
    }
    std::memcpy(line, header + value, size_t(valueLength));
    line[valueLength] = 0;
    Take(cookies, name, line);
  }
  return 1;
}

int Cookies_GetRequestLine(Cookies* cookies, const char* host, char* out, int size) {
  CHECK_OBJECT(cookies, Cookies_Class);
  CHECK_POINTER(host);
  CHECK_POINTER(out);
  char name[COOKIES_TEXT_SIZE];
  HostName(host, name, sizeof name);
  out[0] = 0;
  for (CookieRecord* c = cookies->first; c; c = c->next) {
    if (c->secure || !DomainMatches(name, c->domain)) continue;
    char item[COOKIES_TEXT_SIZE + COOKIES_VALUE_SIZE + 4];
    Text_Format(item, sizeof item, "%s%s=%s", out[0] ? "; " : "", c->name, c->value);
    if (Text_Length(out) + Text_Length(item) >= size) break;
    Text_Append(out, item, size);
  }
  return 1;
}

int Cookies_GetCount(Cookies* cookies) {
  CHECK_OBJECT(cookies, Cookies_Class);
  return cookies->count;
}
