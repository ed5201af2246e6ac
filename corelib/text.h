// Bounded text formatting, comparisons, number readers and hexadecimal and duration texts.
#pragma once
#include <cstdarg>
#include <cstdint>

// Conversions: d i u o x X b c s S f a p %, ld, lld, I64d, I64x; flags # - + ' 0; width and
// precision (digits or *); a tab pads to the next multiple of 4. At most size - 1 characters are
// written and the result is always terminated. Returns the number of characters written.
int Text_Format(char* buffer, int size, const char* format, ...);
int Text_FormatV(char* buffer, int size, const char* format, va_list args);
// As Text_FormatV, but a cut is only reported through *overflowed (1 when cut), never printed;
// for the debug printer's own buffers.
int Text_FormatQuietV(char* buffer, int size, const char* format, va_list args, int* overflowed);

int Text_Copy(char* destination, const char* source, int size);    // 1 when it fit, 0 when cut
int Text_Append(char* destination, const char* source, int size);  // 1 when it fit, 0 when cut
int Text_Length(const char* text);
void Text_Upper(char* text);
void Text_Lower(char* text);
void Text_Reverse(char* text);

// Comparisons return <0, 0 or >0 like strcmp; case-blind ones fold ASCII letters only.
int Text_Compare(const char* a, const char* b);
int Text_CompareNoCase(const char* a, const char* b);
int Text_CompareN(const char* a, const char* b, int count);
int Text_CompareNNoCase(const char* a, const char* b, int count);
int Text_BeginsWithNoCase(const char* text, const char* prefix);  // 1 or 0
int Text_EndsWithNoCase(const char* text, const char* suffix);    // 1 or 0
// Finds return the position, or -1 when absent.
int Text_FindChar(const char* text, char c);
int Text_FindLastChar(const char* text, char c);
int Text_Find(const char* text, const char* what);
int Text_FindNoCase(const char* text, const char* what);
int Text_FindLast(const char* text, const char* what);
int Text_FindLastNoCase(const char* text, const char* what);
int Text_HasWord(const char* text, char separator, const char* word);

// Two digits per byte; the text is cut to size - 2 characters. Returns the characters written.
int Text_ToHex(const void* bytes, int count, char* output, int size);
int Text_ToHexLower(const void* bytes, int count, char* output, int size);
// Reads at most length characters after an optional "0x": each pair of digits gives a byte (a
// non-hex first digit counts as 0); stops at a non-hex second digit. Returns the bytes written.
int Text_FromHex(const char* text, int length, void* output, int size);
// The value of one hexadecimal digit, either case; -1 for any other character.
int Text_HexDigit(char c);

int64_t Text_ToInteger(const char* text);
double Text_ToFloat(const char* text);
int Text_ToFlag(const char* text, int defaultValue);

// The next field of a command text: blanks separate fields, double quotes group blanks into one and
// "" inside them is one quote. *cursor moves past the field. Bad: it does not fit or a quote is left open.
enum TextField { TEXT_FIELD_END, TEXT_FIELD_READ, TEXT_FIELD_BAD };
TextField Text_NextField(const char** cursor, char* out, int size);
int Text_FromFloat(double value, int decimals, int trim, char* output, int size);

constexpr uint32_t DURATION_WEEKS = 0x1, DURATION_DAYS = 0x2, DURATION_HOURS = 0x4,
                   DURATION_MINUTES = 0x8, DURATION_SECONDS = 0x10, DURATION_MS = 0x20,
                   DURATION_SHORT = 0x100, DURATION_LONG = 0x200, DURATION_ZEROS = 0x400,
                   DURATION_CARRY = 0x800, DURATION_ZEROPAD = 0x1000;
int Text_FormatDuration(double seconds, uint32_t flags, char* output, int size);

int64_t Text_Base64EncodedSize(int64_t bytes);
int64_t Text_Base64DecodedSize(int64_t characters);
// RFC 4648 with padding. Encoding writes a terminated text; 0 when it does not fit.
int Text_Base64Encode(const uint8_t* bytes, int64_t length, char* output, int64_t size);
// Strict: groups of four alphabet characters, padding only at the end, nothing else (no blanks),
// and the canonical text only (unused bits before the padding are zero), so one value has one text.
// 0 for any other text or when the bytes do not fit; *length is the decoded length.
int Text_Base64Decode(const char* text, uint8_t* output, int64_t size, int64_t* length);
