#include "corelib/cgi.h"

#include <cstring>

#include "corelib/debug.h"
#include "corelib/text.h"
#include "corelib/textwriter.h"

static const char THIS_MODULE[] = "corelib/cgi";

namespace {

constexpr int kMaxLinkRun = 120;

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

void PutLink(TextWriter* w, const char* run, int length, bool www) {
  TextWriter_PutText(w, "<A href=\"");
  if (www) TextWriter_PutText(w, "http://");
  TextWriter_Put(w, run, length);
  TextWriter_PutText(w, "\">");
  TextWriter_Put(w, run, length);
  TextWriter_PutText(w, "</A>");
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
  TextWriter w = TextWriter_Start(out, size);
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p && !w.cut; p++) {
    if (IsAlnum(*p) || std::strchr("@*-_.", *p)) {
      TextWriter_PutChar(&w, char(*p));
    } else if (*p == ' ') {
      TextWriter_PutChar(&w, '+');
    } else {
      TextWriter_PutEscaped(&w, *p);
    }
  }
  return w.cut ? 0 : 1;
}

int Cgi_Unescape(const char* text, char* out, int size) {
  CHECK_POINTER(text);
  CHECK_POINTER(out);
  TextWriter w = TextWriter_Start(out, size);
  for (const char* p = text; *p && !w.cut; p++) {
    char c = *p;
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && Text_HexDigit(p[1]) >= 0 && Text_HexDigit(p[2]) >= 0) {
      c = char(Text_HexDigit(p[1]) * 16 + Text_HexDigit(p[2]));
      p += 2;
    }
    TextWriter_PutChar(&w, c);
  }
  return w.cut ? 0 : 1;
}

int Cgi_ToHtml(const char* text, char* out, int size, int link) {
  CHECK_POINTER(text);
  CHECK_POINTER(out);
  TextWriter w = TextWriter_Start(out, size);
  for (const char* p = text; *p && !w.cut;) {
    bool www = false;
    int run = link ? LinkRun(p, &www) : 0;
    if (run > 0 && run < kMaxLinkRun) {
      PutLink(&w, p, run, www);
      p += run;
    } else if (p[0] == '(' && (p[1] == 'c' || p[1] == 'C') && p[2] == ')') {
      TextWriter_PutText(&w, "&copy;");
      p += 3;
    } else {
      const char* entity = EntityOf(*p);
      if (entity)
        TextWriter_PutText(&w, entity);
      else
        TextWriter_PutChar(&w, *p);
      p++;
    }
  }
  return w.cut ? 0 : 1;
}
