#include "corelib/fastsrch.h"

#include "corelib/debug.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "corelib/fastsrch";
static const char FastSearch_Tag[] = "FastSearchStruct";

namespace {

unsigned char Upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool Same(const FastSearch* search, unsigned char a, unsigned char b) {
  return a == b || (search->caseBlind && Upper(a) == Upper(b));
}

void CheckSearch(const FastSearch* search) {
  CHECK_POINTER(search);
  Debug_SetLocation(THIS_MODULE, __LINE__);
  Debug_CheckTag(search, search->structTag, FastSearch_Tag);
}

int FindOneCaseBlind(const FastSearch* search, const unsigned char* text, int64_t length, int64_t* position) {
  for (int64_t i = 0; i < length; i++)
    if (Upper(text[i]) == Upper(search->pattern[0])) {
      *position = i;
      return 1;
    }
  return 0;
}

bool MatchesAt(const FastSearch* search, const unsigned char* window) {
  for (int k = search->length - 2; k >= 0; k--)
    if (!Same(search, window[k], search->pattern[k])) return false;
  return true;
}

}  // namespace

int FastSearch_Init(FastSearch* search, const char* pattern, int caseBlind) {
  CHECK_POINTER(search);
  CHECK_POINTER(pattern);
  int length = Text_Length(pattern);
  if (length < 1 || length > FASTSEARCH_MAX_PATTERN) {
    Debug_PrintError("Search pattern length out of range (%d)\n", length);
    return 0;
  }
  search->structTag = FastSearch_Tag;
  search->length = length;
  search->caseBlind = caseBlind ? 1 : 0;
  Text_Copy(reinterpret_cast<char*>(search->pattern), pattern, sizeof search->pattern);
  for (auto& entry : search->skip) entry = static_cast<unsigned char>(length);
  for (int k = 0; k < length; k++) {
    unsigned char c = search->pattern[k];
    auto distance = static_cast<unsigned char>(length - k - 1);
    search->skip[c] = distance;
    if (search->caseBlind) search->skip[Upper(c)] = search->skip[Lower(c)] = distance;
  }
  return 1;
}

int FastSearch_Find(const FastSearch* search, const char* text, int64_t length, int64_t* position) {
  CheckSearch(search);
  CHECK_POINTER(text);
  CHECK_POINTER(position);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  if (search->length == 1 && search->caseBlind) return FindOneCaseBlind(search, bytes, length, position);
  int64_t last = search->length - 1;
  int64_t start = 0;
  while (start + last < length) {
    unsigned char c = bytes[start + last];
    int skip = search->skip[c];
    if (skip == 0 && Same(search, c, search->pattern[last]) && MatchesAt(search, bytes + start)) {
      *position = start;
      return 1;
    }
    start += skip ? skip : 1;
  }
  return 0;
}
