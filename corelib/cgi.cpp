#include "corelib/cgi.h"

#include <cstring>

#include "corelib/debug.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "corelib/cgi";

namespace {

constexpr int kMaxLinkRun = 120;

// A bounded writer that never cuts an escape or an entity in half.
struct Writer {
  char* out;
  int size;
  int length;
  bool full;
};

Writer StartWriter(char* out, int size) {
  if (size > 0) out[0] = 0;
  return Writer{out, size, 0, size <= 0};
}

void Put(Writer* w, const char* text, int count) {
  if (w->full || w->length + count > w->size - 1) {
    w->full = true;
    return;
  }
  std::memcpy(w->out + w->length, text, size_t(count));
  w->length += count;
  w->out[w->length] = 0;
}

void PutText(Writer* w, const char* text) { Put(w, text, Text_Length(text)); }

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsLinkChar(unsigned char c, bool comma) {
  if (IsAlnum(c)) return true;
  if (c == ',') return comma;
  return std::strchr("%&*+-./:=?@_~", c) != nullptr && c != 0;
}

// Length of the web address starting at text, or 0 when none starts there.
int LinkRun(const char* text, bool* www) {
  *www = false;
  bool scheme = Text_BeginsWithNoCase(text, "http://") || Text_BeginsWithNoCase(text, "ftp://");
  if (!scheme) {
    if (!Text_BeginsWithNoCase(text, "www.")) return 0;
    *www = true;
  }
  int run = 0;
  while (text[run] && IsLinkChar((unsigned char)text[run], !*www)) run++;
  return run;
}

void PutLink(Writer* w, const char* run, int length, bool www) {
  PutText(w, "<A href=\"");
  if (www) PutText(w, "http://");
  Put(w, run, length);
  PutText(w, "\">");
  Put(w, run, length);
  PutText(w, "</A>");
}

const char* EntityOf(char c) {
  switch (c) {
    case '\n':
      return "<BR>\n";
    case '\r':
      return "";
    case '"':
      return "&quot;";
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return nullptr;
  }
}

}  // namespace

int Cgi_Escape(const char* text, char* out, int size) {
  CHECK_POINTER(text);
  CHECK_POINTER(out);
  static const char digits[] = "0123456789ABCDEF";
  Writer w = StartWriter(out, size);
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p && !w.full; p++) {
    if (IsAlnum(*p) || std::strchr("@*-_.", *p)) {
      Put(&w, reinterpret_cast<const char*>(p), 1);
    } else if (*p == ' ') {
      Put(&w, "+", 1);
    } else {
      char escape[3] = {'%', digits[*p >> 4], digits[*p & 15]};
      Put(&w, escape, 3);
    }
  }
  return w.full ? 0 : 1;
}

int Cgi_Unescape(const char* text, char* out, int size) {
  CHECK_POINTER(text);
  CHECK_POINTER(out);
  Writer w = StartWriter(out, size);
  for (const char* p = text; *p && !w.full; p++) {
    char c = *p;
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && Text_HexDigit(p[1]) >= 0 && Text_HexDigit(p[2]) >= 0) {
      c = char(Text_HexDigit(p[1]) * 16 + Text_HexDigit(p[2]));
      p += 2;
    }
    Put(&w, &c, 1);
  }
  return w.full ? 0 : 1;
}

int Cgi_ToHtml(const char* text, char* out, int size, int link) {
  CHECK_POINTER(text);
  CHECK_POINTER(out);
  Writer w = StartWriter(out, size);
  for (const char* p = text; *p && !w.full;) {
    bool www = false;
    int run = link ? LinkRun(p, &www) : 0;
    if (run > 0 && run < kMaxLinkRun) {
      PutLink(&w, p, run, www);
      p += run;
    } else if (p[0] == '(' && (p[1] == 'c' || p[1] == 'C') && p[2] == ')') {
      PutText(&w, "&copy;");
      p += 3;
    } else {
      const char* entity = EntityOf(*p);
      if (entity)
        PutText(&w, entity);
      else
        Put(&w, p, 1);
      p++;
    }
  }
  return w.full ? 0 : 1;
}
