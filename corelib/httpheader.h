// The text of an HTTP header: where it ends, its status line, its lines by name and the
// ';'-separated items of a line's value.
#pragma once
#include <cstdint>

constexpr int HTTPHEADER_MAX_NAME = 250;  // a longer line name is never found

// Finds the first "\r\n\r\n" or "\n\n" in data[from, length): the header ends after the first line
// end of it (headerEnd) and the body starts after the whole of it (bodyStart).
int HttpHeader_FindEnd(const uint8_t* data, int64_t from, int64_t length, int64_t* headerEnd, int64_t* bodyStart);
// "HTTP/" (any case), a version, then a three-digit status from 100 to 599 standing alone. The
// version is set even when the status is unusable (0 returned).
int HttpHeader_ParseStatus(const char* text, double* version, int* status);
// Finds the line "name:" (name in any case) at the start of a line of text[from, length): the
// offset of its value (after blanks) and the value's length (up to a control character).
int HttpHeader_FindLine(const char* text, int64_t length, const char* name, int64_t from, int64_t* value,
                        int64_t* valueLength);
// The value of the first line "name:", cut to size; 1 when the line is there, its value may be empty.
int HttpHeader_GetLine(const char* text, int64_t length, const char* name, char* out, int size);
// The next item of a ';'-separated value from *cursor on, blanks and ';' before it skipped:
// [*item, *itemEnd). 0 when none is left.
int HttpHeader_NextItem(const char** cursor, const char* end, const char** item, const char** itemEnd);
// Copies text[start, end) trimmed of blanks; 0 (nothing copied) when it does not fit.
int HttpHeader_CopyItem(const char* start, const char* end, char* out, int size);
// The value of the item "name=value" (name in any case) of a ';'-separated value; 0 (out empty)
// when there is none, 0 when it does not fit.
int HttpHeader_GetParameter(const char* value, const char* name, char* out, int size);
