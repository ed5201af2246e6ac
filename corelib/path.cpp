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
