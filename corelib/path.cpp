#include "corelib/path.h"

int Path_IsSafeComponent(const char* text, int length) {
  if (!text || length <= 0) return 0;
  if (length == 1 && text[0] == '.') return 0;
  if (length == 2 && text[0] == '.' && text[1] == '.') return 0;
  bool letter = (text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z');
  if (length >= 2 && letter && text[1] == ':') return 0;
  for (int i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return 0;
  }
  return 1;
}

namespace {

// Length of the sequence that the lead byte starts and the least code point it may carry; 0 when
// the byte cannot lead one.
int SequenceLength(unsigned char lead, unsigned* least) {
  if (lead < 0x80) return *least = 0, 1;
  if (lead >= 0xC2 && lead <= 0xDF) return *least = 0x80, 2;
  if (lead >= 0xE0 && lead <= 0xEF) return *least = 0x800, 3;
  if (lead >= 0xF0 && lead <= 0xF4) return *least = 0x10000, 4;
  return 0;
}

}  // namespace

int Path_IsValidUtf8(const char* text, int length) {
  if (!text || length < 0) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (int i = 0; i < length;) {
    unsigned least = 0;
    int count = SequenceLength(bytes[i], &least);
    if (count == 0 || count > length - i) return 0;
    unsigned point = count == 1 ? bytes[i] : bytes[i] & (0x7Fu >> count);
    for (int k = 1; k < count; k++) {
      if ((bytes[i + k] & 0xC0) != 0x80) return 0;
      point = (point << 6) | (bytes[i + k] & 0x3F);
    }
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    i += count;
  }
  return 1;
}
