/*
 * Appends whole pieces to a caller's buffer through TextWriter_Put and keeps it terminated after
 * each one; once a piece fails to fit, every later piece is refused as well.
 */
#include "corelib/textwriter.h"

#include <cstring>

#include "corelib/text.h"

TextWriter TextWriter_Start(char* out, int size) {
  if (size > 0) out[0] = 0;
  return TextWriter{out, size, 0, size <= 0};
}

void TextWriter_Put(TextWriter* writer, const char* text, int count) {
  // Each piece must leave room for the terminator: with size 8 and length 5, at most two more
  // characters fit.
  if (writer->cut || writer->length + count > writer->size - 1) {
    writer->cut = true;
    return;
  }
  std::memcpy(writer->out + writer->length, text, size_t(count));
  writer->length += count;
  writer->out[writer->length] = 0;
}

void TextWriter_PutText(TextWriter* writer, const char* text) { TextWriter_Put(writer, text, Text_Length(text)); }

void TextWriter_PutChar(TextWriter* writer, char c) { TextWriter_Put(writer, &c, 1); }

void TextWriter_PutEscaped(TextWriter* writer, unsigned char byte) {
  char escape[5] = "%";
  Text_ToHex(&byte, 1, escape + 1, int(sizeof escape) - 1);
  TextWriter_Put(writer, escape, 3);
}
