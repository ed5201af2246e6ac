/*
 * Text helpers over NUL-terminated char buffers: a printf-like formatter, comparisons and
 * searches, hex and Base64 conversion, number reading, field splitting, and number and duration
 * texts. Text_FormatQuietV walks the format; Format_Conversion reads a field's flags, width,
 * precision and size, one of the Format_ helpers builds the digits, and Format_Number or
 * Output_Padded writes them through Output_Put into a FormatOutput. Output_Put never writes past
 * size minus one and marks the overflow instead, which ends the walk, so any output that has a
 * buffer is terminated. Besides the usual conversions the formatter takes ' for grouping, %b for
 * binary, %a for 16.16 fixed point and the I64 prefix, expands tabs to four-column stops, and
 * prints an upper-case conversion in capitals.
 */
#include "corelib/text.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "corelib/debug.h"

static const char THIS_MODULE[] = "corelib/text";

namespace {

constexpr int NUMBER_MAX = 55;        // longest text one number conversion may produce
constexpr int FIELD_LIMIT = 1000000;  // width and precision stop growing here
constexpr int FLOAT_DECIMALS_MAX = 9;
constexpr int BODY_SIZE = 352;  // fixed-point text of the largest double with 9 decimals
constexpr int READ_MAX = 69;    // number readers look at no more characters than this
// Durations are clamped to this many seconds before they become integers.
constexpr double DURATION_MAX = 1e15;
constexpr char LOWER_DIGITS[] = "0123456789abcdef";
constexpr char UPPER_DIGITS[] = "0123456789ABCDEF";

// ASCII only; every other byte, including those above 127, passes unchanged.
char Char_Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
char Char_Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
bool Char_IsDigit(char c) { return c >= '0' && c <= '9'; }


// ---- Formatter

struct FormatOutput {
  char* buffer;
  // 0 when the caller gave no buffer, so every character overflows and nothing is written.
  int size;
  // Characters written so far; stays below size so the terminator always fits.
  int length;
  // Set by the first character that did not fit; the format walk stops there.
  bool overflowed;
};

enum class ArgumentSize { Int, Long, LongLong, Size };

struct FormatField {
  // upper comes from the case of the conversion letter, not from a flag.
  bool alternate, left, plus, group, zero, upper;
  int width;
  int precision;  // -1 when absent
  // Int unless the format carries l, ll, I64 or z.
  ArgumentSize argumentSize;
};

void Output_Put(FormatOutput* out, char c) {
  if (out->length < out->size - 1)
    out->buffer[out->length++] = c;
  else
    out->overflowed = true;
}

// A count of zero or less writes nothing, which is the case when the text already fills the width.
void Output_Repeat(FormatOutput* out, char c, int count) {
  for (int i = 0; i < count && !out->overflowed; i++) Output_Put(out, c);
}

// Text padded with blanks to the width, on the right when left-justified.
void Output_Padded(FormatOutput* out, const FormatField& field, int width, const char* text, int length) {
  if (!field.left) Output_Repeat(out, ' ', width - length);
  // The upper flag capitalises everything written here, so %X with # prints 0X and %S upper-cases
  // the text.
  for (int i = 0; i < length && !out->overflowed; i++) Output_Put(out, field.upper ? Char_Upper(text[i]) : text[i]);
  if (field.left) Output_Repeat(out, ' ', width - length);
}

// An asterisk takes the next int argument as it is, possibly negative. Digits stop growing once
// the value reaches FIELD_LIMIT but are all consumed, so the largest result is 9999999, which
// callers cap.
int Format_ReadCount(const char** cursor, va_list* args) {
  const char* p = *cursor;
  if (*p == '*') {
    *cursor = p + 1;
    return va_arg(*args, int);
  }
  int value = 0;
  for (; Char_IsDigit(*p); p++)
    if (value < FIELD_LIMIT) value = value * 10 + (*p - '0');
  *cursor = p;
  return value;
}

// Flags, width, precision and size prefix; returns the position of the conversion letter.
const char* Format_ReadField(const char* p, va_list* args, FormatField* field) {
  *field = {};
  // Flags may come in any order and may repeat.
  for (;; p++) {
    if (*p == '#') field->alternate = true;
    else if (*p == '-') field->left = true;
    else if (*p == '+') field->plus = true;
    else if (*p == '\'') field->group = true;
    else if (*p == '0') field->zero = true;
    else break;
  }
  int width = Format_ReadCount(&p, args);
  // A negative width from an asterisk means left-justify with its magnitude; values below
  // -FIELD_LIMIT are capped before negation so INT_MIN is never negated.
  if (width < 0) {
    field->left = true;
    width = width < -FIELD_LIMIT ? FIELD_LIMIT : -width;
  }
  field->width = width < FIELD_LIMIT ? width : FIELD_LIMIT;
  field->precision = -1;
  if (*p == '.') {
    p++;
    int precision = Format_ReadCount(&p, args);
    // A negative precision from an asterisk leaves the precision absent.
    if (precision >= 0) field->precision = precision < FIELD_LIMIT ? precision : FIELD_LIMIT;
  }
  // ll and I64 are tested before l so that "ll" is not read as one l and a conversion letter l.
  if (p[0] == 'l' && p[1] == 'l') {
    field->argumentSize = ArgumentSize::LongLong;
    p += 2;
  } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
    field->argumentSize = ArgumentSize::LongLong;
    p += 3;
  } else if (*p == 'l') {
    field->argumentSize = ArgumentSize::Long;
    p++;
  } else if (*p == 'z') {
    field->argumentSize = ArgumentSize::Size;
    p++;
  }
  return p;
}

// "l" stays 32 bits whatever the width of long; "ll", "I64" and "z" take 64 bits.
int64_t Format_ReadSigned(va_list* args, ArgumentSize size) {
  switch (size) {
    case ArgumentSize::Long: return int32_t(va_arg(*args, long));
    case ArgumentSize::LongLong: return va_arg(*args, long long);
    case ArgumentSize::Size: return va_arg(*args, ptrdiff_t);
    default: return va_arg(*args, int);
  }
}

uint64_t Format_ReadUnsigned(va_list* args, ArgumentSize size) {
  switch (size) {
    case ArgumentSize::Long: return uint32_t(va_arg(*args, unsigned long));
    case ArgumentSize::LongLong: return va_arg(*args, unsigned long long);
    case ArgumentSize::Size: return va_arg(*args, size_t);
    default: return va_arg(*args, unsigned);
  }
}

// Digits of value in base, zero-filled to at least minDigits (at most 64); returns their count.
int Format_Digits(uint64_t value, unsigned base, int minDigits, const char* alphabet, char* text) {
  char reversed[64];
  int count = 0;
  // The do-while emits one digit for 0, so even precision 0 prints "0"; an absent precision of -1
  // adds no fill. 255 in base 16 with minDigits 4 gives "00ff".
  do {
    reversed[count++] = alphabet[value % base];
    value /= base;
  } while (value);
  int length = 0;
  for (int i = count; i < minDigits && i < 64; i++) text[length++] = '0';
  while (count) text[length++] = reversed[--count];
  text[length] = 0;
  return length;
}

// Sign, prefix, zero fill and body, whose leading digits may be grouped by threes; padded to the
// width and never longer than NUMBER_MAX characters.
void Format_Number(FormatOutput* out, const FormatField& field, char sign, const char* prefix, const char* body) {
  int bodyLength = int(std::strlen(body));
  int wholeDigits = 0;
  while (Char_IsDigit(body[wholeDigits])) wholeDigits++;
  // Grouping covers only the digits before the first non-digit, such as a point; (digits - 1) / 3
  // commas are added, so seven digits take two.
  bool group = field.group && wholeDigits > 0;
  int width = field.width < NUMBER_MAX ? field.width : NUMBER_MAX;
  int content = (sign ? 1 : 0) + int(std::strlen(prefix)) + bodyLength + (group ? (wholeDigits - 1) / 3 : 0);
  char text[NUMBER_MAX];
  int length = 0;
  auto put = [&](char c) {
    if (length < NUMBER_MAX) text[length++] = c;
  };
  if (sign) put(sign);
  for (const char* p = prefix; *p; p++) put(*p);
  // Zero fill goes after the sign and prefix and before the digits, and only when right-justified:
  // -42 at width 8 gives -0000042.
  if (field.zero && !field.left)
    for (int i = content; i < width; i++) put('0');
  for (int i = 0; i < bodyLength; i++) {
    put(body[i]);
    int remaining = wholeDigits - 1 - i;
    // A comma follows a digit when a positive multiple of three whole digits remain: 1234567
    // becomes 1,234,567.
    if (group && remaining > 0 && remaining % 3 == 0) put(',');
  }
  // Padding uses the width capped at NUMBER_MAX, so a number field never grows wider than that.
  Output_Padded(out, field, width, text, length);
}

void Format_Signed(FormatOutput* out, const FormatField& field, int64_t value) {
  char body[72];
  // Negating in unsigned arithmetic gives INT64_MIN its magnitude 9223372036854775808, which
  // int64_t cannot hold.
  uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
  Format_Digits(magnitude, 10, field.precision, LOWER_DIGITS, body);
  // There is no space flag: a non-negative value gets '+' only with the plus flag, otherwise no
  // sign.
  Format_Number(out, field, value < 0 ? '-' : field.plus ? '+' : 0, "", body);
}

void Format_Unsigned(FormatOutput* out, const FormatField& field, uint64_t value, unsigned base) {
  char body[72];
  Format_Digits(value, base, field.precision, LOWER_DIGITS, body);
  const char* prefix = "";
  // Prefixes are added only for nonzero values, and binary never gets one.
  if (field.alternate && value != 0 && base == 8) prefix = "0";
  if (field.alternate && value != 0 && base == 16) prefix = "0x";
  Format_Number(out, field, 0, prefix, body);
}

void Format_Float(FormatOutput* out, const FormatField& field, double value) {
  // Six decimals when the precision is absent and nine at most, so %.12f prints nine.
  int decimals = field.precision < 0 ? 6 : field.precision;
  if (decimals > FLOAT_DECIMALS_MAX) decimals = FLOAT_DECIMALS_MAX;
  char body[BODY_SIZE];
  // The magnitude is formatted so the sign is decided here: a value that rounds to all zeros, such
  // as -0.0001 at two decimals, prints 0.00 without a minus.
  std::snprintf(body, sizeof body, "%.*f", decimals, std::fabs(value));
  bool nonZero = false;
  for (const char* p = body; *p; p++) nonZero |= *p >= '1' && *p <= '9';
  char sign = value < 0 && nonZero ? '-' : field.plus ? '+' : 0;
  Format_Number(out, field, sign, "", body);
}

// 16.16 fixed point: whole part, a point and six decimals of the fraction.
void Format_Fixed(FormatOutput* out, const FormatField& field, int32_t value) {
  // 0x00018000 gives 1.500000: the high 16 bits are the whole part, and the low 16 bits times
  // 1000000 shifted right by 16 give six truncated decimals. Unsigned negation lets INT32_MIN
  // print as -32768.000000.
  uint32_t magnitude = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
  char body[32];
  int length = Format_Digits(magnitude >> 16, 10, 1, LOWER_DIGITS, body);
  body[length++] = '.';
  Format_Digits((uint64_t(magnitude & 0xFFFF) * 1000000) >> 16, 10, 6, LOWER_DIGITS, body + length);
  Format_Number(out, field, value < 0 ? '-' : field.plus ? '+' : 0, "", body);
}

void Format_Text(FormatOutput* out, const FormatField& field, const char* text) {
  // A null pointer prints as NULL; reading stops at the precision, so no character past it is
  // examined.
  if (!text) text = "NULL";
  int length = 0;
  while (text[length] && (field.precision < 0 || length < field.precision)) length++;
  // Text fields pad to the full width, which is not capped at NUMBER_MAX.
  Output_Padded(out, field, field.width, text, length);
}

// One conversion; p follows the '%'. Returns the position after it.
const char* Format_Conversion(FormatOutput* out, const char* p, va_list* args) {
  FormatField field;
  p = Format_ReadField(p, args, &field);
  char letter = *p;
  // A format ending right after '%' returns the terminator's position so the caller's loop ends
  // there.
  if (!letter) return p;
  field.upper = letter >= 'A' && letter <= 'Z';
  // Letters match case-insensitively; an unknown letter, '%' among them, is printed itself, so
  // "%%" gives "%".
  switch (Char_Lower(letter)) {
    case 'd':
    case 'i': Format_Signed(out, field, Format_ReadSigned(args, field.argumentSize)); break;
    case 'u': Format_Unsigned(out, field, Format_ReadUnsigned(args, field.argumentSize), 10); break;
    case 'o': Format_Unsigned(out, field, Format_ReadUnsigned(args, field.argumentSize), 8); break;
    case 'x': Format_Unsigned(out, field, Format_ReadUnsigned(args, field.argumentSize), 16); break;
    case 'b': Format_Unsigned(out, field, Format_ReadUnsigned(args, field.argumentSize), 2); break;
    case 'f': Format_Float(out, field, va_arg(*args, double)); break;
    case 'a': Format_Fixed(out, field, int32_t(va_arg(*args, int))); break;
    case 's': Format_Text(out, field, va_arg(*args, const char*)); break;
    case 'c': {
      char c = char(va_arg(*args, int));
      Output_Padded(out, field, field.width, &c, 1);
      break;
    }
    case 'p': {
      char body[16];
      // Only the low 32 bits of a pointer are printed, as eight upper-case hex digits after 0x.
      Format_Digits(uint32_t(uintptr_t(va_arg(*args, void*))), 16, 8, UPPER_DIGITS, body);
      Format_Number(out, field, 0, "0x", body);
      break;
    }
    default: Output_Put(out, letter);
  }
  return p + 1;
}

// ---- Comparisons and searches

int Text_CompareUpTo(const char* a, const char* b, int64_t count, bool fold) {
  // Compares unsigned byte values, lower-cased first when fold is set, and stops at the first
  // difference, at a terminator both share, or after count characters; the sign of the result
  // tells whether a sorts before or after b.
  for (int64_t i = 0; i < count; i++) {
    int x = (unsigned char)(fold ? Char_Lower(a[i]) : a[i]);
    int y = (unsigned char)(fold ? Char_Lower(b[i]) : b[i]);
    if (x != y || x == 0) return x - y;
  }
  return 0;
}

// An empty what matches anywhere; a shorter text fails at its terminator before anything past it
// is read.
bool Text_MatchesAt(const char* text, const char* what, bool fold) {
  for (int i = 0; what[i]; i++)
    if (fold ? Char_Lower(text[i]) != Char_Lower(what[i]) : text[i] != what[i]) return false;
  return true;
}

int Text_FindFirst(const char* text, const char* what, bool fold) {
  CHECK_POINTER(text);
  CHECK_POINTER(what);
  // Each start is tried before the terminator test, so an empty what is found at 0.
  for (int i = 0;; i++) {
    if (Text_MatchesAt(text + i, what, fold)) return i;
    if (!text[i]) return -1;
  }
}

int Text_FindFinal(const char* text, const char* what, bool fold) {
  CHECK_POINTER(what);
  // Starts at the terminator's position, so an empty what returns the text's length.
  for (int i = Text_Length(text); i >= 0; i--)
    if (Text_MatchesAt(text + i, what, fold)) return i;
  return -1;
}

// A space, any control character or the separator ends a word.
bool Text_IsWordEdge(char c, char separator) { return c == separator || (unsigned char)c < '!'; }

// Returns 1 when the whole source fit and 0 when it was cut or size is not positive: "abc" into 3
// bytes gives "ab" and 0.
int Text_CopyBounded(char* destination, const char* source, int size) {
  if (size <= 0) return 0;
  int i = 0;
  for (; i < size - 1 && source[i]; i++) destination[i] = source[i];
  destination[i] = 0;
  return source[i] == 0;
}

// Copies a finished text out, cut to the buffer; returns the characters written.
int Text_Deliver(const char* text, char* output, int size) {
  if (size <= 0) return 0;
  Text_CopyBounded(output, text, size);
  return int(std::strlen(output));
}

// Two characters per byte, high nibble first, stopping early when the buffer is short; the output
// is terminated whenever size is positive.
int Text_HexWith(const void* bytes, int count, char* output, int size, const char* alphabet) {
  CHECK_POINTER(output);
  if (count > 0) CHECK_POINTER(bytes);
  if (size <= 0) return 0;
  const uint8_t* data = static_cast<const uint8_t*>(bytes);
  int length = 0;
  for (int64_t i = 0; i < int64_t(count) * 2 && length < size - 2; i++)
    output[length++] = alphabet[i % 2 == 0 ? data[i / 2] >> 4 : data[i / 2] & 0xF];
  output[length] = 0;
  return length;
}

}  // namespace

// va_copy leaves the caller's list unconsumed. The result counts the characters written, not the
// length the whole text would need; a null buffer writes nothing, gets no terminator and returns
// 0. overflowed receives 1 when the text was cut.
int Text_FormatQuietV(char* buffer, int size, const char* format, va_list args, int* overflowed) {
  FormatOutput out = {buffer, buffer ? size : 0, 0, false};
  if (format) {
    va_list local;
    va_copy(local, args);
    for (const char* p = format; *p && !out.overflowed;) {
      if (*p == '%') {
        p = Format_Conversion(&out, p + 1, &local);
      } else if (*p == '\t') {
        do Output_Put(&out, ' ');
        while (out.length % 4 != 0 && !out.overflowed);
        p++;
      } else {
        Output_Put(&out, *p++);
      }
    }
    va_end(local);
  }
  // Output_Put keeps length below size, so the terminator always lands inside the buffer.
  if (out.size > 0) buffer[out.length] = 0;
  if (overflowed) *overflowed = out.overflowed;
  return out.length;
}

int Text_FormatV(char* buffer, int size, const char* format, va_list args) {
  CHECK_POINTER(buffer);
  CHECK_POINTER(format);
  int overflowed = 0;
  int length = Text_FormatQuietV(buffer, size, format, args, &overflowed);
  // The text stays cut and terminated; the format string is printed to the debug output to show
  // which call overran.
  if (overflowed) {
    Debug_PrintText("\n\nERROR: The next string overran the print buffer!\nLINE: ");
    Debug_PrintText(format);
  }
  return length;
}

int Text_Format(char* buffer, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = Text_FormatV(buffer, size, format, args);
  va_end(args);
  return length;
}

int Text_Copy(char* destination, const char* source, int size) {
  CHECK_POINTER(destination);
  CHECK_POINTER(source);
  return Text_CopyBounded(destination, source, size);
}

// The end of destination is searched only within size - 1 characters, so a buffer with no
// terminator there is cut at its last byte; returns 1 when all of source was appended.
int Text_Append(char* destination, const char* source, int size) {
  CHECK_POINTER(destination);
  CHECK_POINTER(source);
  int used = 0;
  while (used < size - 1 && destination[used]) used++;
  return Text_CopyBounded(destination + used, source, size - used);
}

int Text_Length(const char* text) {
  CHECK_POINTER(text);
  return int(std::strlen(text));
}

void Text_Upper(char* text) {
  CHECK_POINTER(text);
  for (; *text; text++) *text = Char_Upper(*text);
}

void Text_Lower(char* text) {
  CHECK_POINTER(text);
  for (; *text; text++) *text = Char_Lower(*text);
}

void Text_Reverse(char* text) {
  for (int i = 0, j = Text_Length(text) - 1; i < j; i++, j--) {
    char c = text[i];
    text[i] = text[j];
    text[j] = c;
  }
}

int Text_Compare(const char* a, const char* b) {
  CHECK_POINTER(a);
  CHECK_POINTER(b);
  // INT64_MAX as the count compares up to the terminator.
  return Text_CompareUpTo(a, b, INT64_MAX, false);
}

int Text_CompareNoCase(const char* a, const char* b) {
  CHECK_POINTER(a);
  CHECK_POINTER(b);
  return Text_CompareUpTo(a, b, INT64_MAX, true);
}

int Text_CompareN(const char* a, const char* b, int count) {
  CHECK_POINTER(a);
  CHECK_POINTER(b);
  return Text_CompareUpTo(a, b, count, false);
}

int Text_CompareNNoCase(const char* a, const char* b, int count) {
  CHECK_POINTER(a);
  CHECK_POINTER(b);
  return Text_CompareUpTo(a, b, count, true);
}

int Text_BeginsWithNoCase(const char* text, const char* prefix) {
  // A text shorter than prefix reaches its terminator, differs there and gives 0.
  return Text_CompareNNoCase(text, prefix, Text_Length(prefix)) == 0;
}

int Text_EndsWithNoCase(const char* text, const char* suffix) {
  int textLength = Text_Length(text);
  int suffixLength = Text_Length(suffix);
  // The length test keeps text + textLength - suffixLength inside the text.
  return suffixLength <= textLength && Text_CompareNoCase(text + textLength - suffixLength, suffix) == 0;
}

// A terminator as c is never found, since the loop stops before it.
int Text_FindChar(const char* text, char c) {
  CHECK_POINTER(text);
  for (int i = 0; text[i]; i++)
    if (text[i] == c) return i;
  return -1;
}

int Text_FindLastChar(const char* text, char c) {
  for (int i = Text_Length(text) - 1; i >= 0; i--)
    if (text[i] == c) return i;
  return -1;
}

int Text_Find(const char* text, const char* what) { return Text_FindFirst(text, what, false); }
int Text_FindNoCase(const char* text, const char* what) { return Text_FindFirst(text, what, true); }
int Text_FindLast(const char* text, const char* what) { return Text_FindFinal(text, what, false); }
int Text_FindLastNoCase(const char* text, const char* what) { return Text_FindFinal(text, what, true); }

int Text_HasWord(const char* text, char separator, const char* word) {
  int length = Text_Length(word);
  if (length == 0) return 0;
  // Each pass searches from start case-insensitively, accepts a match bounded by edge characters
  // or the ends of the text, and otherwise restarts one past the match: in "foobar, bar" with ','
  // the word "bar" first matches inside "foobar" and is accepted at 8.
  for (int start = 0;; start++) {
    int found = Text_FindNoCase(text + start, word);
    if (found < 0) return 0;
    int at = start + found;
    if ((at == 0 || Text_IsWordEdge(text[at - 1], separator)) &&
        (text[at + length] == 0 || Text_IsWordEdge(text[at + length], separator)))
      return 1;
    start = at;
  }
}

int Text_ToHex(const void* bytes, int count, char* output, int size) {
  return Text_HexWith(bytes, count, output, size, UPPER_DIGITS);
}

int Text_ToHexLower(const void* bytes, int count, char* output, int size) {
  return Text_HexWith(bytes, count, output, size, LOWER_DIGITS);
}

int Text_HexDigit(char c) {
  if (Char_IsDigit(c)) return c - '0';
  c = Char_Lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

int Text_FromHex(const char* text, int length, void* output, int size) {
  CHECK_POINTER(text);
  CHECK_POINTER(output);
  uint8_t* bytes = static_cast<uint8_t*>(output);
  // An optional 0x or 0X prefix is skipped.
  int i = length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
  int written = 0;
  // Reads pairs while both characters lie within length and the text, stopping at size bytes or at
  // a pair whose second character is not hex; "0x1A2" with length 5 gives the byte 0x1A and leaves
  // the odd '2'.
  for (; written < size && i + 1 < length && text[i] && Text_HexDigit(text[i + 1]) >= 0; i += 2) {
    int high = Text_HexDigit(text[i]);
    bytes[written++] = uint8_t((high < 0 ? 0 : high) << 4 | Text_HexDigit(text[i + 1]));
  }
  return written;
}

int64_t Text_ToInteger(const char* text) {
  CHECK_POINTER(text);
  int i = 0;
  unsigned base = 10;
  bool negative = false;
  // A 0x prefix selects hex and allows no sign; otherwise one '+' or '-' may lead a decimal
  // number.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  } else if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  // Overflow saturates and the magnitude then stays at limit, so "99999999999999999999" gives
  // INT64_MAX and "-9223372036854775808" gives INT64_MIN. Reading stops at the first non-digit or
  // after READ_MAX characters from the start, and a text without digits gives 0.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t magnitude = 0;
  for (; i < READ_MAX; i++) {
    int digit = base == 16 ? Text_HexDigit(text[i]) : Char_IsDigit(text[i]) ? text[i] - '0' : -1;
    if (digit < 0) break;
    magnitude = magnitude > (limit - unsigned(digit)) / base ? limit : magnitude * base + unsigned(digit);
  }
  return negative ? int64_t(0 - magnitude) : int64_t(magnitude);
}

double Text_ToFloat(const char* text) {
  CHECK_POINTER(text);
  // Only '-' is taken as a sign, there is no exponent form, and a second point ends the number.
  bool negative = text[0] == '-';
  bool point = false;
  uint64_t mantissa = 0;
  int significant = 0;
  int exponent = 0;
  for (int i = negative ? 1 : 0; i < READ_MAX; i++) {
    char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (!Char_IsDigit(c)) break;
    // The first 19 significant digits form the mantissa; leading zeros do not count, further
    // digits before the point raise the exponent and further ones after it are dropped. "12.50"
    // gives 1250 with exponent -2, that is 12.5.
    if (significant < 19) {
      mantissa = mantissa * 10 + unsigned(c - '0');
      if (mantissa) significant++;
      if (point) exponent--;
    } else if (!point) {
      exponent++;
    }
  }
  double scale = std::pow(10.0, exponent < 0 ? -exponent : exponent);
  double value = exponent < 0 ? double(mantissa) / scale : double(mantissa) * scale;
  return negative ? -value : value;
}

// Skips blanks, then copies one field up to the next blank outside quotes. Quotes only group and
// are dropped, and inside quotes a doubled quote gives one: the text say "a ""b"" c" yields say
// and then a "b" c. A field that with its terminator does not fit in size gives TEXT_FIELD_BAD
// with the cursor unmoved; a quote still open at the end also gives TEXT_FIELD_BAD, with the
// cursor moved to the end.
TextField Text_NextField(const char** cursor, char* out, int size) {
  CHECK_POINTER(cursor);
  CHECK_POINTER(out);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  const char* at = *cursor;
  while (blank(*at)) at++;
  if (!*at) return TEXT_FIELD_END;
  int length = 0;
  bool quoted = false;
  for (; *at && (quoted || !blank(*at)); at++) {
    char c = *at;
    if (c == '"') {
      if (!quoted || at[1] != '"') {
        quoted = !quoted;
        continue;
      }
      at++;
    }
    if (length + 1 >= size) return TEXT_FIELD_BAD;
    out[length++] = c;
  }
  out[length] = 0;
  *cursor = at;
  return quoted ? TEXT_FIELD_BAD : TEXT_FIELD_READ;
}

// Compares the first seven characters upper-cased, so "yes" and "Off" are recognised; anything
// else, an empty text included, returns defaultValue.
int Text_ToFlag(const char* text, int defaultValue) {
  static const char* const onWords[] = {"1", "TRUE", "YES", "ON"};
  static const char* const offWords[] = {"0", "FALSE", "NO", "OFF"};
  CHECK_POINTER(text);
  char word[8];
  int length = 0;
  for (; length < 7 && text[length]; length++) word[length] = Char_Upper(text[length]);
  word[length] = 0;
  for (const char* on : onWords)
    if (std::strcmp(word, on) == 0) return 1;
  for (const char* off : offWords)
    if (std::strcmp(word, off) == 0) return 0;
  return defaultValue;
}

int Text_FromFloat(double value, int decimals, int trim, char* output, int size) {
  CHECK_POINTER(output);
  // Decimals outside 0 to 8 fall back to 0; the ' flag groups the whole digits with commas.
  if (decimals < 0 || decimals > 8) decimals = 0;
  char text[NUMBER_MAX + 1];
  int length = Text_Format(text, sizeof text, "%'.*f", decimals, value);
  // Only texts with a point are trimmed, so "1,000" keeps its zeros; 1234.5 with three decimals
  // and trim gives "1,234.5", and 2.0 gives "2".
  if (trim && Text_FindChar(text, '.') >= 0) {
    while (text[length - 1] == '0') length--;
    if (text[length - 1] == '.') length--;
    text[length] = 0;
  }
  return Text_Deliver(text, output, size);
}

int Text_FormatDuration(double seconds, uint32_t flags, char* output, int size) {
  static const uint32_t unitFlags[] = {DURATION_WEEKS, DURATION_DAYS,    DURATION_HOURS,
                                       DURATION_MINUTES, DURATION_SECONDS, DURATION_MS};
  static const int64_t perLarger[] = {7, 24, 60, 60, 1000};  // units of the next one in one of these
  static const int widths[] = {2, 0, 2, 2, 2, 4};
  static const char* const longNames[] = {" week", " day", " hour", " minute", " second", " millisecond"};
  static const char* const shortNames[] = {"w", "d", "h", "m", "s", "ms"};
  CHECK_POINTER(output);
  // Negative values and NaN become 0, larger ones 1e15.
  double value = seconds > 0 ? (seconds < DURATION_MAX ? seconds : DURATION_MAX) : 0;
  int64_t whole = std::llround(value);
  int64_t milliseconds = std::llround((value - std::floor(value)) * 1000);
  int64_t amounts[] = {whole / 604800,   whole / 86400 % 7, whole / 3600 % 24,
                       whole / 60 % 60, whole % 60,        milliseconds < 999 ? milliseconds : 999};
  // With DURATION_CARRY each unit not asked for passes its amount down to the next smaller one,
  // largest first, so carries cascade: 90061 seconds (one day, hour, minute and second) asked in
  // hours and minutes gives 25 and 1, and DURATION_SHORT with DURATION_ZEROPAD prints "25h 01m".
  if (flags & DURATION_CARRY)
    for (int i = 0; i < 5; i++)
      if (!(flags & unitFlags[i])) amounts[i + 1] += amounts[i] * perLarger[i];
  char text[256];
  int length = 0;
  text[0] = 0;
  for (int i = 0; i < 6; i++) {
    // A unit is printed only when requested and, without DURATION_ZEROS, only when positive.
    if (!(flags & unitFlags[i]) || (amounts[i] <= 0 && !(flags & DURATION_ZEROS))) continue;
    const char* name = (flags & DURATION_LONG) ? longNames[i] : (flags & DURATION_SHORT) ? shortNames[i] : "";
    const char* plural = (flags & DURATION_LONG) && amounts[i] != 1 ? "s" : "";
    // Milliseconds are always zero-filled to four digits; days have no minimum width.
    bool zeros = i == 5 || (flags & DURATION_ZEROPAD);
    length += Text_Format(text + length, int(sizeof text) - length, zeros ? "%0*lld%s%s " : "%*lld%s%s ", widths[i],
                          (long long)amounts[i], name, plural);
  }
  // Drops the space written after the last unit.
  if (length > 0) text[--length] = 0;
  return Text_Deliver(text, output, size);
}

int64_t Text_Base64EncodedSize(int64_t bytes) { return ((bytes - bytes % 3 + 3) / 3) * 4; }

// Four characters give at most three bytes; padding makes the real count smaller.
int64_t Text_Base64DecodedSize(int64_t characters) { return (characters / 4) * 3; }

namespace {
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  // NUL is excluded explicitly because strchr would otherwise find the alphabet's own terminator.
  const char* at = c ? std::strchr(kBase64, c) : nullptr;
  return at ? int(at - kBase64) : -1;
}
}  // namespace

int Text_Base64Encode(const uint8_t* bytes, int64_t length, char* output, int64_t size) {
  CHECK_POINTER(output);
  // Needs four characters per started group of three bytes plus a terminator; too small a buffer,
  // a negative length or null bytes with a positive length fail with nothing written.
  if (length < 0 || (length > 0 && !bytes) || size < (length + 2) / 3 * 4 + 1) return 0;
  int64_t w = 0;
  for (int64_t i = 0; i < length; i += 3) {
    uint32_t group = uint32_t(bytes[i]) << 16;
    if (i + 1 < length) group |= uint32_t(bytes[i + 1]) << 8;
    if (i + 2 < length) group |= bytes[i + 2];
    output[w++] = kBase64[(group >> 18) & 63];
    output[w++] = kBase64[(group >> 12) & 63];
    // A missing second or third byte becomes '=' padding: a final single byte gives two characters
    // and "==", two bytes give three and "=".
    output[w++] = i + 1 < length ? kBase64[(group >> 6) & 63] : '=';
    output[w++] = i + 2 < length ? kBase64[group & 63] : '=';
  }
  output[w] = 0;
  return 1;
}

int Text_Base64Decode(const char* text, uint8_t* output, int64_t size, int64_t* length) {
  CHECK_POINTER(text);
  CHECK_POINTER(length);
  *length = 0;
  int64_t characters = int64_t(std::strlen(text));
  // An empty text decodes to zero bytes with success.
  if (characters % 4 != 0) return 0;
  for (int64_t i = 0; i < characters; i += 4) {
    bool last = i + 4 == characters;
    int pads = (text[i + 3] == '=') + (text[i + 2] == '=');
    // Padding is accepted only in the last group, as one '=' in the fourth place or two in the
    // third and fourth; a lone '=' in the third place fails.
    if (pads && (!last || (text[i + 2] == '=' && text[i + 3] != '='))) return 0;
    uint32_t group = 0;
    for (int k = 0; k < 4 - pads; k++) {
      int value = Base64Value(text[i + k]);
      if (value < 0) return 0;
      group = group << 6 | uint32_t(value);
    }
    group <<= 6 * pads;
    if (group & ((1u << (8 * pads)) - 1)) return 0;  // bits beyond the last byte: not canonical
    int bytes = 3 - pads;
    // On this or any other failure the bytes already decoded stay in output and *length counts
    // them.
    if (*length + bytes > size) return 0;
    for (int k = 0; k < bytes; k++) output[(*length)++] = uint8_t(group >> (16 - 8 * k));
  }
  return 1;
}
