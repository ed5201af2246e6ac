// Texts from a metainfo, a peer or a server shown on a terminal, escaped so that they cannot steer it.
#pragma once
#include <cstdio>

// Writes label, then text with control characters as \xHH and C1 controls and bidirectional
// embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069) as \uHHHH, then a line feed.
void TerminalText_PrintLine(FILE* out, const char* label, const char* text);
// Bytes that need not be text (a peer id): printable ASCII as it is, every other byte as \xHH.
void TerminalText_PrintBytes(FILE* out, const char* label, const void* bytes, int length);
