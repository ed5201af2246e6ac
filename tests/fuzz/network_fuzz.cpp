// libFuzzer target: HTTP response headers and URL handling, both fed from the network.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corelib/memory.h"
#include "corelib/url.h"
#include "corelib/webget.h"

namespace {

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "network_fuzz: %s\n", what);
  std::abort();
}

bool Terminated(const char* text, int size) { return std::memchr(text, 0, size_t(size)) != nullptr; }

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
    if (WebGet_GetHeader(web, "Location", location, sizeof location))
      WebGet_ResolveLocation(web, location, sizeof location);
  }
  WebGet_Destroy(&web);
}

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
  if (text.size() < URL_TEXT_SIZE) {
    std::strcpy(out, text.c_str());
    Url_Normalize(out, sizeof out);
    Require(std::strlen(out) <= text.size(), "normalising made the URL longer");
  }
  char escaped[3 * URL_TEXT_SIZE];
  if (Url_EscapePath(text.c_str(), escaped, sizeof escaped))
    for (const char* c = escaped; *c; c++)
      Require(*c > ' ' && *c < 127 && *c != '?' && *c != '#', "escaped path holds a raw byte");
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
  std::string terminated = text.substr(0, text.find('\0'));
  ParseHeader(text);
  HandleUrl(terminated);
  Require(Memory_GetBytesInUse() == bytesBefore, "tracked memory leaked");
  return 0;
}
