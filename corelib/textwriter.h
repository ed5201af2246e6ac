// A bounded writer into a caller's text buffer: a piece that does not fit whole is left out and
// marks the writer cut, so an escape, an entity or a mask is never split.
#pragma once

struct TextWriter {
  char* out;
  int size;
  int length;
  bool cut;
};

// Empties out (when size > 0); a size below 1 starts cut.
TextWriter TextWriter_Start(char* out, int size);
void TextWriter_Put(TextWriter* writer, const char* text, int count);
void TextWriter_PutText(TextWriter* writer, const char* text);
void TextWriter_PutChar(TextWriter* writer, char c);
// %XX with upper-case digits.
void TextWriter_PutEscaped(TextWriter* writer, unsigned char byte);
