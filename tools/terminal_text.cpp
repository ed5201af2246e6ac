#include "tools/terminal_text.h"

namespace {

// The code point of an escaped UTF-8 sequence at c, or 0; *length gets its byte count.
unsigned EscapedCodePoint(const unsigned char* c, int* length) {
  // C2 80 to C2 9F encode U+0080 to U+009F, so the second byte is the code point itself: C2 9B
  // gives 0x9B. c[1] is read only after c[0] proved non-NUL.
  if (c[0] == 0xC2 && c[1] >= 0x80 && c[1] <= 0x9F) {
    *length = 2;
    return c[1];
  }
  // When c[1] is neither 0x80 nor 0x81 (including a terminating NUL), this returns before c[2] is
  // read.
  if (c[0] != 0xE2 || (c[1] != 0x80 && c[1] != 0x81) || (c[2] & 0xC0) != 0x80) return 0;
  // E2 80 AE gives 0x2000 | (0x00 << 6) | 0x2E = 0x202E; E2 81 A6 gives 0x2000 | (0x01 << 6) |
  // 0x26 = 0x2066.
  unsigned point = 0x2000u | (unsigned(c[1] & 0x3F) << 6) | unsigned(c[2] & 0x3F);
  if ((point < 0x202A || point > 0x202E) && (point < 0x2066 || point > 0x2069)) return 0;
  *length = 3;
  return point;
}

}  // namespace

void TerminalText_PrintLine(FILE* out, const char* label, const char* text) {
  std::fputs(label, out);
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c;) {
    int length = 1;
    // length stays 1 when nothing matched, so other multi-byte UTF-8 sequences pass through byte
    // by byte.
    if (unsigned point = EscapedCodePoint(c, &length))
      std::fprintf(out, "\\u%04X", point);
    else if (*c < 0x20 || *c == 0x7F)
      std::fprintf(out, "\\x%02X", *c);
    else
      std::fputc(*c, out);
    // Skipping the whole matched sequence keeps its continuation bytes from being printed raw
    // after the escape.
    c += length;
  }
  std::fputc('\n', out);
}

void TerminalText_PrintBytes(FILE* out, const char* label, const void* bytes, int length) {
  std::fputs(label, out);
  const unsigned char* c = static_cast<const unsigned char*>(bytes);
  for (int i = 0; i < length; i++) {
    if (c[i] >= 0x20 && c[i] < 0x7F)
      std::fputc(c[i], out);
    else
      std::fprintf(out, "\\x%02X", c[i]);
  }
  std::fputc('\n', out);
}
