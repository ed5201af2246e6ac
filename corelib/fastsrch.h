// Boyer-Moore-Horspool search of one prepared pattern, case-sensitive or case-blind.
#pragma once
#include <cstdint>

constexpr int FASTSEARCH_MAX_PATTERN = 254;
constexpr int FASTSEARCH_CASE_SENSITIVE = 0;
constexpr int FASTSEARCH_CASE_BLIND = 1;

// A plain record; the caller owns it (usually on the stack).
struct FastSearch {
  const char* structTag;
  int length;
  int caseBlind;
  unsigned char pattern[FASTSEARCH_MAX_PATTERN + 1];
  unsigned char skip[256];
};

// Fails (with a log line) for a pattern of 0 or more than 254 characters.
int FastSearch_Init(FastSearch* search, const char* pattern, int caseBlind);
// Offset of the first match in text[0, length), 1 when found.
int FastSearch_Find(const FastSearch* search, const char* text, int64_t length, int64_t* position);
