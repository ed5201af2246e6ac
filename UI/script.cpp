/*
 * Keeps the registered classes in a list in registration order, each class with its chain of
 * keywords drawn from a pool, and replaces tokens in text by calling the provider of the keyword
 * each token names. ScriptList_Process walks the input; at each open delimiter ReadToken splits a
 * token into class, keyword and argument. Lookup then finds the class and, within it, the keyword
 * or the class's wildcard. The provider writes its value straight into the output, usually through
 * ScriptList_FormatValue, which applies the argument's rule. All other characters are copied one
 * at a time. Registration and processing share the class list without a lock, so ScriptList_Add
 * and ScriptList_Clear calls must be finished before texts are processed.
 */
#include "UI/script.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "corelib/cgi.h"
#include "corelib/crc.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/pool.h"
#include "corelib/text.h"

// Tags the keyword pool's allocations with this file's name.
static const char THIS_MODULE[] = "UI/script";
DEBUG_CLASS(ScriptList_Class, "UI/script");

namespace {

// The keyword pool grows by blocks of this many members.
constexpr int kKeywordsPerBlock = 100;
constexpr int kNumberSize = 64;  // a formatted number never exceeds 55 characters

struct ScriptClass;

// One registered keyword, linked in its class's chain. crc and length are taken from the name at
// registration, so most lookups reject a name without comparing text. owner lets a provider's
// token reach the class's name.
struct ScriptKeyword {
  char name[SCRIPT_NAME_SIZE];
  uint32_t crc;
  int length;
  bool wildcard;
  ScriptProvider provider;
  ScriptClass* owner;
  ScriptKeyword* next;
};

struct ScriptClass {
  char name[SCRIPT_NAME_SIZE];
  uint32_t crc;
  int length;
  ScriptKeyword* keywords;
  ScriptClass* next;
};

// A name as a token or a registration spells it, with its quick identity.
struct Name {
  const char* text;
  uint32_t crc;
  int length;
};

// The parts of a token between its delimiters.
struct TokenText {
  char className[SCRIPT_TOKEN_MAX + 1];
  char keyword[SCRIPT_TOKEN_MAX + 1];
  char argument[SCRIPT_TOKEN_MAX + 1];
};

}  // namespace

struct ScriptToken {
  const ScriptKeyword* keyword;
  const char* requested;
};

// classHandle is what CHECK_OBJECT compares. The keywords pool holds every ScriptKeyword, while
// each ScriptClass is allocated on its own.
struct ScriptList {
  const char* classHandle;
  char open, close;
  int reportClasses, reportKeywords;
  ScriptClass* classes;  // in order of registration
  Pool* keywords;
};

namespace {

// Each token part is hashed once here, so a lookup compares only integers across the chain until a
// candidate matches.
Name NameOf(const char* text) { return Name{text, Crc_ComputeName(text, 0), Text_Length(text)}; }

// The CRC and length pick candidates quickly; the text decides.
bool SameName(const Name& name, const char* text, uint32_t crc, int length) {
  return name.crc == crc && name.length == length && Text_CompareNoCase(name.text, text) == 0;
}

ScriptClass* FindClass(ScriptList* list, const Name& name) {
  for (ScriptClass* c = list->classes; c; c = c->next)
    if (SameName(name, c->name, c->crc, c->length)) return c;
  return nullptr;
}

// The keyword of that name, else the class's wildcard, else null.
ScriptKeyword* FindKeyword(ScriptClass* owner, const Name& name) {
  // An exact name match wins even when the wildcard was registered earlier in the chain. Only the
  // first wildcard in the chain is kept.
  ScriptKeyword* wildcard = nullptr;
  for (ScriptKeyword* k = owner->keywords; k; k = k->next) {
    if (SameName(name, k->name, k->crc, k->length)) return k;
    if (k->wildcard && !wildcard) wildcard = k;
  }
  return wildcard;
}

bool NameFits(const char* what, const char* name) {
  int length = Text_Length(name);
  if (length == 0) {
    Debug_Print("%s keyword empty\n", what);
    return false;
  }
  // SCRIPT_NAME_MAX leaves room for the terminator in SCRIPT_NAME_SIZE, so an 80-character name is
  // refused.
  if (length <= SCRIPT_NAME_MAX) return true;
  Debug_Print("%s keyword too long (%.79s...) (%d > %d)\n", what, name, length, SCRIPT_NAME_SIZE);
  return false;
}

ScriptClass* AddClass(ScriptList* list, const Name& name) {
  auto* made = static_cast<ScriptClass*>(MEMORY_ALLOC(sizeof(ScriptClass)));
  Text_Copy(made->name, name.text, sizeof made->name);
  made->crc = name.crc;
  made->length = name.length;
  // Appending at the tail keeps classes in registration order.
  ScriptClass** tail = &list->classes;
  while (*tail) tail = &(*tail)->next;
  *tail = made;
  return made;
}

bool IsTokenChar(char c, const ScriptList* list) {
  auto code = static_cast<unsigned char>(c);
  // Token characters are printable ASCII other than space and the two delimiters, so a space or a
  // line break ends a would-be token.
  return code > ' ' && code < 0x80 && c != list->open && c != list->close;
}

bool IsKeywordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
}

// The token at text (which starts with the open delimiter) within available characters: its
// length including both delimiters, or 0 when it is not a token.
int ReadToken(const ScriptList* list, const char* text, int64_t available, TokenText* token) {
  // Example with delimiters '{' and '}': "{Download.Percent-Precision1}" has 27 inner characters
  // and its dot at 8. The keyword "Percent" ends at '-', the argument is "-Precision1", and 29 is
  // returned.
  int length = 0;
  while (length < SCRIPT_TOKEN_MAX && 1 + length < available && IsTokenChar(text[1 + length], list)) length++;
  // More than SCRIPT_TOKEN_MAX inner characters, running out of input, or a stop at any character
  // other than close all reject the token. So each part always fits its buffer of SCRIPT_TOKEN_MAX
  // + 1 bytes.
  if (1 + length >= available || text[1 + length] != list->close) return 0;
  const char* inner = text + 1;
  int dot = 0;
  while (dot < length && inner[dot] != '.') dot++;
  // The class name must be non-empty, and something must follow the first dot.
  if (dot == 0 || dot == length) return 0;
  int keywordEnd = dot + 1;
  while (keywordEnd < length && IsKeywordChar(inner[keywordEnd])) keywordEnd++;
  // At least one keyword character is required, so "{A.-x}" is not a token.
  if (keywordEnd == dot + 1) return 0;
  std::memcpy(token->className, inner, size_t(dot));
  token->className[dot] = 0;
  std::memcpy(token->keyword, inner + dot + 1, size_t(keywordEnd - dot - 1));
  token->keyword[keywordEnd - dot - 1] = 0;
  std::memcpy(token->argument, inner + keywordEnd, size_t(length - keywordEnd));
  token->argument[length - keywordEnd] = 0;
  return length + 2;
}

const ScriptKeyword* Lookup(ScriptList* list, const TokenText& token) {
  ScriptClass* owner = FindClass(list, NameOf(token.className));
  // An unknown class prints only when reportClasses is set; an unknown keyword of a known class is
  // governed by reportKeywords.
  if (!owner) {
    if (list->reportClasses)
      Debug_Print("Unknown class = '%s':'%s':'%s'\n", token.className, token.keyword, token.argument);
    return nullptr;
  }
  const ScriptKeyword* keyword = FindKeyword(owner, NameOf(token.keyword));
  if (!keyword && list->reportKeywords)
    Debug_Print("Unknown keyword = '%s':'%s':'%s'\n", token.className, token.keyword, token.argument);
  return keyword;
}

// Copies count characters, cut to the room (bytes, terminator included); returns those written.
int CopyCut(char* output, int room, const char* text, int64_t count) {
  int written = 0;
  // Stops at count, or when only the terminator's byte is left; with room 0 nothing is written at
  // all.
  while (written < count && written < room - 1) {
    output[written] = text[written];
    written++;
  }
  if (room > 0) output[written] = 0;
  return written;
}

// ---- Formats

int PutText(char* output, int room, const char* text) {
  // Always returns 1, so every format helper can pass its result on as ScriptList_FormatValue's
  // result.
  if (room > 0) Text_Copy(output, text, room);
  return 1;
}

int PutNumber(char* output, int room, int decimals, double value) {
  char text[kNumberSize];
  Text_Format(text, sizeof text, "%.*f", decimals, value);
  return PutText(output, room, text);
}

int DecimalsOf(char digit) { return digit >= '1' && digit <= '9' ? digit - '0' : 0; }

// A leading '+' of the value goes to the output first; the room that is left.
int CopyPlus(const char* value, char*& output, int room) {
  // The '+' is copied only when there is room for it and a terminator. The caller's output pointer
  // moves past it, so "+1234" under -Approx gives "+1,200".
  if (value[0] != '+' || room < 2) return room;
  *output++ = '+';
  return room - 1;
}

// A backslash before every double quote and every backslash; a pair is never cut in two.
int Escape(const char* value, char* output, int room) {
  int written = 0;
  for (const char* v = value; *v && written < room - 1; v++) {
    bool pair = *v == '"' || *v == '\\';
    // A pair that would leave no byte for the terminator is dropped whole. With room 3, value a"b
    // gives just "a".
    if (pair && written + 2 > room - 1) break;
    if (pair) output[written++] = '\\';
    output[written++] = *v;
  }
  if (room > 0) output[written] = 0;
  return 1;
}

// The first n characters and "..." when the value has n characters or more; a negative n counts as 0.
int Clip(const char* value, const char* count, char* output, int room) {
  int64_t n = Text_ToInteger(count);
  if (n < 0) n = 0;
  int64_t length = Text_Length(value);
  // With "-Clip10", a 12-character value gives its first 10 characters and "...". A value of
  // exactly 10 characters also gets "...", and a 9-character value is unchanged.
  if (length < n) return PutText(output, room, value);
  int written = CopyCut(output, room, value, n);
  if (room > written) Text_Copy(output + written, "...", room - written);
  return 1;
}

int Left(const char* value, char* output, int room) {
  int64_t v = Text_ToInteger(value);
  // 100 - v overflows only when v is below 100 - INT64_MAX, and such values give INT64_MAX. Value
  // "37" gives "63".
  int64_t left = v < 100 - INT64_MAX ? INT64_MAX : 100 - v;
  char text[kNumberSize];
  Text_Format(text, sizeof text, "%I64d", left);
  return PutText(output, room, text);
}

// Uppercase letters are powers of 1024 bytes. Each lowercase letter is its uppercase unit divided
// by eight, and 'b' is an eighth of a byte. Any other character, the terminator included, counts
// as one byte.
double UnitBytes(char unit) {
  switch (unit) {
    case 'b': return 1.0 / 8;
    case 'k': return 128;
    case 'm': return 131072;
    case 'g': return 134217728.0;
    case 't': return 137438953472.0;
    case 'K': return 1024;
    case 'M': return 1048576;
    case 'G': return 1073741824.0;
    case 'T': return 1099511627776.0;
    default: return 1;
  }
}

// Source unit, target unit and decimals, one character each; missing ones mean bytes and none.
int SizeConvert(const char* value, const char* units, char* output, int room) {
  char from = units[0];
  // Each character is read only when the one before it exists, so nothing is read past the
  // terminator. Example: "-SizeConvertKM2" on "1536" gives 1536 × 1024 / 1048576 = 1.5, printed
  // "1.50".
  char to = from ? units[1] : 0;
  char digits = to ? units[2] : 0;
  double bytes = double(Text_ToInteger(value)) * UnitBytes(from);
  return PutNumber(output, room, DecimalsOf(digits), bytes / UnitBytes(to));
}

// The rounding step of -Approx: the first bound above v gives it.
int64_t ApproxStep(int64_t v) {
  static const int64_t rows[][2] = {{100, 50},       {1000, 100},     {2000, 200},     {5000, 500},
                                    {10000, 1000},   {20000, 2000},   {50000, 5000},   {100000, 10000},
                                    {200000, 20000}, {500000, 50000}, {1000000, 100000}};
  // Every negative value rounds to 50s. Values of 1000000 and above round to 500000s.
  if (v < 0) return 50;
  for (const auto& row : rows)
    if (row[0] > v) return row[1];
  return 500000;
}

// ((v + step / 2) / step) x step with the division truncating, grouped by threes.
int Approx(const char* value, char* output, int room) {
  room = CopyPlus(value, output, room);
  int64_t v = Text_ToInteger(value);
  int64_t step = ApproxStep(v);
  // The quotient without overflow (every step is even); the product may pass the signed range,
  // never the unsigned one.
  int64_t steps = v < 0 ? (v + step / 2) / step : v / step + (v % step >= step / 2 ? 1 : 0);
  uint64_t magnitude = (steps < 0 ? 0 - uint64_t(steps) : uint64_t(steps)) * uint64_t(step);
  char text[kNumberSize];
  Text_Format(text, sizeof text, steps < 0 ? "-%'I64u" : "%'I64u", magnitude);
  return PutText(output, room, text);
}

int Comma(const char* value, char* output, int room) {
  room = CopyPlus(value, output, room);
  // The number is read after any '+', which CopyPlus has already written.
  const char* number = value[0] == '+' ? value + 1 : value;
  if (room > 0) Text_FromFloat(Text_ToFloat(number), 0, 0, output, room);
  return 1;
}

int Choose(const char* value, const char* rest, const char* word, char* output, int room) {
  // "-CheckedTCP" with value "tcp" gives "CHECKED"; any other value gives an empty text.
  return PutText(output, room, Text_CompareNoCase(rest, value) == 0 ? word : "");
}

}  // namespace

int ScriptList_Create(ScriptList** list) {
  CHECK_POINTER(list);
  auto* made = static_cast<ScriptList*>(MEMORY_ALLOC(sizeof(ScriptList)));
  made->classHandle = ScriptList_Class;
  // Default delimiters; both kinds of unknown token print until ScriptList_SetMessages changes
  // that.
  made->open = '&';
  made->close = ';';
  made->reportClasses = 1;
  made->reportKeywords = 1;
  Pool_Create(&made->keywords, THIS_MODULE, __LINE__);
  Pool_SetMemberSize(made->keywords, sizeof(ScriptKeyword));
  Pool_SetBlockCount(made->keywords, kKeywordsPerBlock);
  *list = made;
  return 1;
}

int ScriptList_Destroy(ScriptList** list) {
  CHECK_POINTER(list);
  // Destroying an already null list succeeds.
  if (!*list) return 1;
  ScriptList* l = *list;
  CHECK_OBJECT(l, ScriptList_Class);
  // The keywords go back to the pool before the pool itself is destroyed.
  ScriptList_Clear(l);
  Pool_Destroy(&l->keywords);
  *list = static_cast<ScriptList*>(MEMORY_FREE(l, sizeof(ScriptList)));
  return 1;
}

int ScriptList_SetMessages(ScriptList* list, int unknownClasses, int unknownKeywords) {
  CHECK_OBJECT(list, ScriptList_Class);
  list->reportClasses = unknownClasses ? 1 : 0;
  list->reportKeywords = unknownKeywords ? 1 : 0;
  return 1;
}

int ScriptList_SetDelimiters(ScriptList* list, char open, char close) {
  CHECK_OBJECT(list, ScriptList_Class);
  list->open = open;
  list->close = close;
  return 1;
}

int ScriptList_Add(ScriptList* list, const char* className, const char* keyword, int type, ScriptProvider provider) {
  CHECK_OBJECT(list, ScriptList_Class);
  CHECK_POINTER(className);
  CHECK_POINTER(keyword);
  CHECK_ASSERT(provider != nullptr, "ScriptList_Add without a provider (%s)\n", keyword);
  if (type != SCRIPT_TYPE_PROVIDER) {
    Debug_Print("Unknown ScriptList Add type (%d)\n", type);
    return 0;
  }
  // Both names are checked before anything is made, so a refused name creates nothing.
  if (!NameFits("Class", className) || !NameFits("Script", keyword)) return 0;
  Name name = NameOf(keyword);
  Name classTag = NameOf(className);
  ScriptClass* owner = FindClass(list, classTag);
  if (!owner) owner = AddClass(list, classTag);
  // FindKeyword also answers with the wildcard, so once a class has "*", every later keyword is
  // refused. A wildcard added after named keywords is accepted, and those keywords still match
  // first.
  if (const ScriptKeyword* found = FindKeyword(owner, name)) {
    Debug_Print("Matching quick CRC's and lengths (%s) and (%s)\n", keyword, found->name);
    return 0;
  }
  auto* made = static_cast<ScriptKeyword*>(Pool_Alloc(list->keywords, sizeof(ScriptKeyword), THIS_MODULE, __LINE__));
  *made = ScriptKeyword{};
  Text_Copy(made->name, keyword, sizeof made->name);
  made->crc = name.crc;
  made->length = name.length;
  // Only the exact name "*" makes a wildcard.
  made->wildcard = Text_Compare(keyword, SCRIPT_WILDCARD) == 0;
  made->provider = provider;
  made->owner = owner;
  ScriptKeyword** tail = &owner->keywords;
  while (*tail) tail = &(*tail)->next;
  *tail = made;
  return 1;
}

int ScriptList_Clear(ScriptList* list) {
  CHECK_OBJECT(list, ScriptList_Class);
  // Each keyword returns to the pool and each class to memory. The pool stays, so new keywords can
  // be registered afterwards.
  while (ScriptClass* c = list->classes) {
    list->classes = c->next;
    while (ScriptKeyword* k = c->keywords) {
      c->keywords = k->next;
      void* member = k;
      Pool_Free(list->keywords, &member, sizeof(ScriptKeyword), THIS_MODULE, __LINE__);
    }
    MEMORY_FREE(c, sizeof(ScriptClass));
  }
  return 1;
}

int ScriptList_Process(ScriptList* list, void* user, const char* input, int inputLength, int* consumed, char* output,
                       int outputSize, int* produced) {
  CHECK_OBJECT(list, ScriptList_Class);
  CHECK_POINTER(input);
  CHECK_POINTER(consumed);
  CHECK_POINTER(output);
  CHECK_POINTER(produced);
  // With a negative length, the terminator check in the loop is what ends the walk.
  int64_t end = inputLength < 0 ? INT_MAX : inputLength;
  int in = 0, out = 0;
  // Stops at the end of the input, at a terminator, or when only the terminator's byte is left in
  // the output.
  while (in < end && input[in] && out < outputSize - 1) {
    TokenText text;
    // A token is tried only where the open delimiter stands; any other character passes through as
    // one plain character.
    int used = input[in] == list->open ? ReadToken(list, input + in, end - in, &text) : 0;
    const ScriptKeyword* keyword = used ? Lookup(list, text) : nullptr;
    if (!keyword) {
      // Not a token, or one that names nothing: its characters pass through as they stand.
      int count = used ? used : 1;
      int written = CopyCut(output + out, outputSize - out, input + in, count);
      out += written;
      in += written;
      continue;
    }
    ScriptToken token{keyword, text.keyword};
    int room = outputSize - out;
    // Terminated beforehand, so a provider that writes nothing adds nothing.
    output[out] = 0;
    if (!keyword->provider(list, &token, text.argument, user, output + out, room)) {
      // On 0 the token is not consumed: in still points at its open delimiter, and whatever the
      // provider wrote is erased.
      output[out] = 0;
      break;
    }
    int written = 0;
    while (written < room - 1 && output[out + written]) written++;
    out += written;
    in += used;
  }
  // With outputSize 0 or less, the loop never runs and the output is left untouched.
  if (outputSize > 0) output[out] = 0;
  *consumed = in;
  *produced = out;
  return 1;
}

int ScriptList_ReadToken(ScriptList* list, const char* text, int available, int* known) {
  CHECK_OBJECT(list, ScriptList_Class);
  CHECK_POINTER(text);
  CHECK_POINTER(known);
  *known = 0;
  TokenText token;
  int used = available > 0 && text[0] == list->open ? ReadToken(list, text, available, &token) : 0;
  // Uses FindClass and FindKeyword directly rather than Lookup, so nothing is printed; a class's
  // wildcard counts as known.
  ScriptClass* owner = used ? FindClass(list, NameOf(token.className)) : nullptr;
  *known = owner && FindKeyword(owner, NameOf(token.keyword)) ? 1 : 0;
  return used;
}

int ScriptList_GetKeywordName(const ScriptToken* token, char* output, int size) {
  CHECK_POINTER(token);
  CHECK_POINTER(output);
  // For a wildcard, requested points at the keyword part kept on ScriptList_Process's stack, so it
  // is valid only during the provider call.
  return Text_Copy(output, token->keyword->wildcard ? token->requested : token->keyword->name, size);
}

int ScriptList_GetClassName(const ScriptToken* token, char* output, int size) {
  CHECK_POINTER(token);
  CHECK_POINTER(output);
  return Text_Copy(output, token->keyword->owner->name, size);
}

int ScriptList_FormatValue(const char* value, const char* argument, char* output, int room) {
  CHECK_POINTER(value);
  CHECK_POINTER(argument);
  CHECK_POINTER(output);
  if (argument[0] != '-') return PutText(output, room, value);
  const char* rule = argument + 1;
  // Rules are tried in order. Most match by prefix ignoring case, so "-Precision2" matches
  // "Precision"; YESNO, ONOFF and IsEmpty must match whole.
  auto begins = [rule](const char* word) { return Text_BeginsWithNoCase(rule, word) == 1; };
  auto equals = [rule](const char* word) { return Text_CompareNoCase(rule, word) == 0; };
  // rule + 7 skips "Checked", and the rest is compared with the value.
  if (begins("Checked")) return Choose(value, rule + 7, "CHECKED", output, room);
  if (begins("Selected")) return Choose(value, rule + 8, "SELECTED", output, room);
  if (begins("ESC")) return Escape(value, output, room);
  if (begins("CGI")) {
    Cgi_Escape(value, output, room);  // cut when full
    return 1;
  }
  if (begins("HTML")) {
    Cgi_ToHtml(value, output, room, 1);
    return 1;
  }
  // Only a first character of '1' counts as yes.
  if (equals("YESNO")) return PutText(output, room, value[0] == '1' ? "Yes" : "No");
  if (equals("ONOFF")) return PutText(output, room, value[0] == '1' ? "On" : "Off");
  if (equals("IsEmpty")) return PutText(output, room, value[0] ? "No" : "Yes");
  if (begins("Clip")) return Clip(value, rule + 4, output, room);
  if (begins("Left")) return Left(value, output, room);
  if (begins("SizeConvert")) return SizeConvert(value, rule + 11, output, room);
  // rule[9] is the character after "Precision"; when it is missing, 0 decimals are used.
  if (begins("Precision")) return PutNumber(output, room, DecimalsOf(rule[9]), Text_ToFloat(value));
  if (begins("Approx")) return Approx(value, output, room);
  if (begins("Comma")) return Comma(value, output, room);
  // An unknown rule prints a line and passes the value through unchanged.
  Debug_Print("Unknown argument [%s]\n", rule);
  return PutText(output, room, value);
}
