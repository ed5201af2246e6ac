#include "corelib/httprequest.h"

#include <cstring>

#include "corelib/debug.h"
#include "corelib/httpurl.h"
#include "corelib/pool.h"
#include "corelib/text.h"
#include "corelib/url.h"

static const char THIS_MODULE[] = "corelib/httprequest";

namespace {

constexpr int kPlainCredentials = 320;

// Standard request lines that a custom line of the same name replaces in place.
const char* const kReplaceable[] = {
    "Accept",         "Accept-Language", "Range",  "Content-Type",  "User-Agent",         "Host",
    "Content-Length", "Connection",      "Pragma", "Authorization", "Proxy-Authorization"};

// Header is HttpRequestHeader, const or not.
template <typename Header>
Header* FindHeader(Header* list, const char* name) {
  for (Header* h = list; h; h = h->next)
    if (Text_CompareNoCase(h->name, name) == 0) return h;
  return nullptr;
}

bool IsReplaceable(const char* name) {
  for (const char* standard : kReplaceable)
    if (Text_CompareNoCase(standard, name) == 0) return true;
  return false;
}

void Base64(const char* text, char* out, int size) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  int length = Text_Length(text);
  int w = 0;
  for (int i = 0; i < length && w + 4 < size; i += 3) {
    uint32_t group = uint32_t(in[i]) << 16;
    if (i + 1 < length) group |= uint32_t(in[i + 1]) << 8;
    if (i + 2 < length) group |= in[i + 2];
    out[w++] = alphabet[(group >> 18) & 63];
    out[w++] = alphabet[(group >> 12) & 63];
    out[w++] = i + 1 < length ? alphabet[(group >> 6) & 63] : '=';
    out[w++] = i + 2 < length ? alphabet[group & 63] : '=';
  }
  out[w] = 0;
}

struct Composer {
  const HttpRequest* request;
  ByteBuffer* out;
  bool fits;
};

void PutText(Composer* c, const char* text) {
  c->fits = c->fits && ByteBuffer_AppendText(c->out, text, HTTPREQUEST_MAX_SIZE);
}

void PutHeader(Composer* c, const char* name, const char* value) {
  if (!value || !value[0]) return;
  PutText(c, name);
  PutText(c, ": ");
  PutText(c, value);
  PutText(c, "\r\n");
}

void PutStandard(Composer* c, const char* name, const char* value) {
  const HttpRequestHeader* custom = FindHeader(c->request->custom, name);
  PutHeader(c, name, custom ? custom->value : value);
}

// The request target with every blank, control character and byte above 126 escaped.
void PutTarget(Composer* c, const char* target, int length) {
  for (int i = 0; i < length && target[i] != '#'; i++) {
    auto b = static_cast<unsigned char>(target[i]);
    char piece[5] = {char(b), 0};
    if (b <= ' ' || b >= 127) {
      piece[0] = '%';
      Text_ToHex(&b, 1, piece + 1, int(sizeof piece) - 1);
    }
    PutText(c, piece);
  }
}

// The query of a POST without POST data becomes its body: returns its offset in the URL.
int PostQueryOffset(const HttpRequest* r) {
  if (!r->post || r->postData) return -1;
  int path = Url_FindPath(r->url);
  int query = path + Text_FindChar(r->url + path, '?');
  if (query < path) {
    char shown[URL_TEXT_SIZE];
    Url_MaskSecrets(r->url, shown, sizeof shown);
    Debug_Print("Post specified without an '?' [%s]...\n", shown);
    return -1;
  }
  return query;
}

void PutRequestLine(Composer* c, int queryOffset) {
  const HttpRequest* r = c->request;
  char publicUrl[URL_TEXT_SIZE];
  HttpUrl_GetPublic(r->url, publicUrl, sizeof publicUrl);
  const char* target = publicUrl;
  if (!r->viaProxy) target = publicUrl + Url_FindPath(publicUrl);
  int length = Text_Length(target);
  if (queryOffset >= 0) length = Text_FindChar(target, '?') >= 0 ? Text_FindChar(target, '?') : length;
  PutText(c, r->post ? "POST " : "GET ");
  if (target[0] != '/' && !r->viaProxy) PutText(c, "/");
  PutTarget(c, target, length);
  char version[32];
  Text_Format(version, sizeof version, " HTTP/%.1f\r\n", r->version);
  PutText(c, version);
}

void PutRange(Composer* c) {
  const HttpRequest* r = c->request;
  if (!r->rangeFirst && !r->rangeLast) return;
  char range[64];
  if (r->rangeLast)
    Text_Format(range, sizeof range, "bytes=%I64d-%I64d", r->rangeFirst, r->rangeLast);
  else
    Text_Format(range, sizeof range, "bytes=%I64d-", r->rangeFirst);
  PutStandard(c, "Range", range);
}

void PutContentLength(Composer* c, int queryOffset) {
  const HttpRequest* r = c->request;
  char length[32] = "";
  if (r->post) {
    int64_t bytes = r->postData ? r->postLength : queryOffset >= 0 ? Text_Length(r->url + queryOffset + 1) : 0;
    Text_Format(length, sizeof length, "%I64d", bytes);
  }
  PutStandard(c, "Content-Length", length);
}

void PutBasic(Composer* c, const char* name, const char* credentials) {
  char value[HTTPREQUEST_TEXT_SIZE + 8] = "";
  if (credentials[0]) Text_Format(value, sizeof value, "Basic %s", credentials);
  PutStandard(c, name, value);
}

}  // namespace

int HttpRequest_Compose(const HttpRequest* request, ByteBuffer* out, int64_t* postCopied) {
  CHECK_POINTER(request);
  CHECK_POINTER(out);
  CHECK_POINTER(postCopied);
  const HttpRequest* r = request;
  ByteBuffer_Clear(out);
  Composer c{r, out, true};
  int queryOffset = PostQueryOffset(r);
  PutRequestLine(&c, queryOffset);
  PutStandard(&c, "Accept", "*/*");
  PutStandard(&c, "Accept-Language", "en-us");
  PutRange(&c);
  PutStandard(&c, "Content-Type", r->post ? "application/x-www-form-urlencoded" : "");
  PutStandard(&c, "User-Agent", "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)");
  PutStandard(&c, "Host", r->host);
  PutContentLength(&c, queryOffset);
  PutStandard(&c, "Connection", r->keepAlive ? "Keep-Alive" : "close");
  PutHeader(&c, "Cookie", r->cookies);
  PutStandard(&c, "Pragma", "no-cache");
  PutBasic(&c, "Authorization", r->credentials);
  PutBasic(&c, "Proxy-Authorization", r->proxyCredentials);
  for (const HttpRequestHeader* h = r->custom; h; h = h->next)
    if (!IsReplaceable(h->name)) PutHeader(&c, h->name, h->value);
  PutText(&c, "\r\n");
  if (queryOffset >= 0) PutText(&c, r->url + queryOffset + 1);
  *postCopied = 0;
  if (r->postData && out->length + r->postLength <= HTTPREQUEST_MAX_SIZE) {
    c.fits = c.fits && ByteBuffer_Append(out, r->postData, r->postLength, HTTPREQUEST_MAX_SIZE);
    *postCopied = r->postLength;
  }
  return c.fits ? 1 : 0;
}

int HttpRequest_SetHeader(HttpRequestHeader** list, Pool* pool, const char* name, const char* value) {
  CHECK_POINTER(list);
  CHECK_POINTER(pool);
  CHECK_POINTER(name);
  CHECK_POINTER(value);
  HttpRequestHeader* found = FindHeader(*list, name);
  if (found) return Text_Copy(found->value, value, HTTPREQUEST_TEXT_SIZE);
  auto* made = static_cast<HttpRequestHeader*>(Pool_Alloc(pool, sizeof(HttpRequestHeader), THIS_MODULE, __LINE__));
  *made = HttpRequestHeader{};
  Text_Copy(made->name, name, HTTPREQUEST_TEXT_SIZE);
  Text_Copy(made->value, value, HTTPREQUEST_TEXT_SIZE);
  HttpRequestHeader** tail = list;
  while (*tail) tail = &(*tail)->next;
  *tail = made;
  return 1;
}

int HttpRequest_IsHeaderName(const char* name) {
  CHECK_POINTER(name);
  if (!*name) return 0;
  for (const char* p = name; *p; p++)
    if ((unsigned char)*p <= ' ' || (unsigned char)*p >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", *p)) return 0;
  return 1;
}

int HttpRequest_IsHeaderValue(const char* value) {
  CHECK_POINTER(value);
  for (const char* p = value; *p; p++)
    if ((unsigned char)*p < ' ' && *p != '\t') return 0;
  return 1;
}

int HttpRequest_EncodeCredentials(const char* user, const char* password, char* out, int size) {
  CHECK_POINTER(user);
  CHECK_POINTER(password);
  CHECK_POINTER(out);
  out[0] = 0;
  int plainLength = Text_Length(user) + 1 + Text_Length(password);
  if (plainLength >= kPlainCredentials || plainLength * 4 / 3 + 4 >= size) {
    Debug_Print("Credentials too long (%d characters) - none sent\n", plainLength);
    return 0;
  }
  char plain[kPlainCredentials];
  Text_Format(plain, sizeof plain, "%s:%s", user, password);
  Base64(plain, out, size);
  return 1;
}
