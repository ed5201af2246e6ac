#include "corelib/httpheader.h"

#include <cstring>

#include "corelib/debug.h"
#include "corelib/fastsrch.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "corelib/httpheader";

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int HttpHeader_FindEnd(const uint8_t* data, int64_t from, int64_t length, int64_t* headerEnd, int64_t* bodyStart) {
  CHECK_POINTER(data);
  CHECK_POINTER(headerEnd);
  CHECK_POINTER(bodyStart);
  for (int64_t i = from; i < length; i++) {
    if (data[i] != '\n') continue;
    if (i + 1 < length && data[i + 1] == '\n') {
      *headerEnd = i + 1;
      *bodyStart = i + 2;
      return 1;
    }
    if (i + 2 < length && data[i + 1] == '\r' && data[i + 2] == '\n') {
      *headerEnd = i + 1;
      *bodyStart = i + 3;
      return 1;
    }
  }
  return 0;
}

int HttpHeader_ParseStatus(const char* text, double* version, int* status) {
  CHECK_POINTER(text);
  CHECK_POINTER(version);
  CHECK_POINTER(status);
  if (!Text_BeginsWithNoCase(text, "HTTP/")) return 0;
  *version = Text_ToFloat(text + 5);
  const char* p = text + 5;
  while (*p && *p != ' ' && (unsigned char)*p >= ' ') p++;
  while (*p == ' ') p++;
  if (!(p[0] >= '1' && p[0] <= '5' && IsDigit(p[1]) && IsDigit(p[2]))) return 0;
  if ((unsigned char)p[3] > ' ') return 0;
  *status = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
  return 1;
}

int HttpHeader_FindLine(const char* text, int64_t length, const char* name, int64_t from, int64_t* value,
                        int64_t* valueLength) {
  CHECK_POINTER(text);
  CHECK_POINTER(name);
  CHECK_POINTER(value);
  CHECK_POINTER(valueLength);
  char pattern[HTTPHEADER_MAX_NAME + 2];
  if (Text_Length(name) > HTTPHEADER_MAX_NAME) return 0;
  Text_Format(pattern, sizeof pattern, "%s:", name);
  FastSearch search;
  if (!FastSearch_Init(&search, pattern, FASTSEARCH_CASE_BLIND)) return 0;
  int64_t position = 0;
  while (from < length && FastSearch_Find(&search, text + from, length - from, &position)) {
    int64_t at = from + position;
    if (at > 0 && text[at - 1] == '\n') {
      int64_t v = at + Text_Length(pattern);
      while (v < length && IsBlank(text[v])) v++;
      int64_t end = v;
      while (end < length && (unsigned char)text[end] >= ' ') end++;
      *value = v;
      *valueLength = end - v;
      return 1;
    }
    from = at + 1;
  }
  return 0;
}

int HttpHeader_GetLine(const char* text, int64_t length, const char* name, char* out, int size) {
  CHECK_POINTER(out);
  out[0] = 0;
  int64_t value = 0, valueLength = 0;
  if (!HttpHeader_FindLine(text, length, name, 0, &value, &valueLength)) return 0;
  if (valueLength > size - 1) valueLength = size - 1;
  std::memcpy(out, text + value, size_t(valueLength));
  out[valueLength] = 0;
  return 1;
}

int HttpHeader_NextItem(const char** cursor, const char* end, const char** item, const char** itemEnd) {
  CHECK_POINTER(cursor);
  CHECK_POINTER(item);
  CHECK_POINTER(itemEnd);
  const char* p = *cursor;
  while (p < end && (*p == ' ' || *p == ';')) p++;
  if (p >= end) return 0;
  const char* stop = p;
  while (stop < end && *stop != ';') stop++;
  *item = p;
  *itemEnd = *cursor = stop;
  return 1;
}

int HttpHeader_CopyItem(const char* start, const char* end, char* out, int size) {
  CHECK_POINTER(out);
  while (start < end && *start == ' ') start++;
  while (end > start && end[-1] == ' ') end--;
  if (end - start > size - 1) return 0;
  std::memcpy(out, start, size_t(end - start));
  out[end - start] = 0;
  return 1;
}

int HttpHeader_GetParameter(const char* value, const char* name, char* out, int size) {
  CHECK_POINTER(value);
  CHECK_POINTER(name);
  CHECK_POINTER(out);
  out[0] = 0;
  int nameLength = Text_Length(name);
  const char* cursor = value;
  const char *item = nullptr, *itemEnd = nullptr;
  while (HttpHeader_NextItem(&cursor, value + Text_Length(value), &item, &itemEnd))
    if (Text_CompareNNoCase(item, name, nameLength) == 0 && item[nameLength] == '=')
      return HttpHeader_CopyItem(item + nameLength + 1, itemEnd, out, size);
  return 0;
}
