#include <cstdio>

#include "corelib/os_fonts.h"

namespace {

// Liberation 2: metric-compatible with Arial, Times New Roman and Courier New.
const char FONT_FOLDER[] = "/usr/share/fonts/truetype/liberation2/";
const char* const FAMILY_FILES[] = {"LiberationSans", "LiberationSerif", "LiberationMono"};
const char* const STYLE_SUFFIXES[] = {"Regular", "Italic", "Bold", "BoldItalic"};

}  // namespace

int Os_GetFontFile(int family, int bold, int italic, char* out, int size) {
  if (family < OS_FONT_SANS || family > OS_FONT_MONO || size <= 0) return 0;
  const char* suffix = STYLE_SUFFIXES[(bold ? 2 : 0) + (italic ? 1 : 0)];
  int length = std::snprintf(out, size_t(size), "%s%s-%s.ttf", FONT_FOLDER, FAMILY_FILES[family], suffix);
  return length > 0 && length < size;
}
