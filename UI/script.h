// Keyword substitution: fills live values into skin texts. A token names a class and a keyword
// between two delimiter characters, such as {Transfer.Speed}, and may carry an argument that
// formats the value, such as {Download.Percent-Precision1}. A provider registered per class and
// keyword writes each value; tokens that name nothing registered, and all other text, pass
// through unchanged. Values written by providers are never processed again. The processor has no
// lock: keywords are registered first, then texts may be processed on several threads at once.
#pragma once

struct ScriptList;
// One token being replaced: the registered keyword and the keyword the token asked for (which
// differs from the registered name only for a class's wildcard). It lives for one provider call.
struct ScriptToken;

constexpr int SCRIPT_NAME_MAX = 79;   // characters of a class or keyword name
constexpr int SCRIPT_NAME_SIZE = SCRIPT_NAME_MAX + 1;
constexpr int SCRIPT_TOKEN_MAX = 80;  // characters between the delimiters
constexpr int SCRIPT_TYPE_PROVIDER = 1;
constexpr char SCRIPT_WILDCARD[] = "*";  // the keyword name that takes every keyword of its class

// Writes the token's value at output as a terminated text of at most room - 1 characters (through
// ScriptList_FormatValue, which applies the argument). Returns 1 to go on, 0 to end the processing
// there (what it wrote is dropped).
using ScriptProvider = int (*)(ScriptList* list, const ScriptToken* token, const char* argument, void* user,
                               char* output, int room);

// Delimiters '&' and ';', both kinds of unknown token reported.
int ScriptList_Create(ScriptList** list);
int ScriptList_Destroy(ScriptList** list);
// Whether a token whose class, or whose keyword, is not registered prints a line.
int ScriptList_SetMessages(ScriptList* list, int unknownClasses, int unknownKeywords);
int ScriptList_SetDelimiters(ScriptList* list, char open, char close);
// Registers one keyword of a class (made at its first keyword); type is SCRIPT_TYPE_PROVIDER.
// Names compare ignoring letter case. 0 with a line for an empty or over-long name, another type,
// or a keyword its class already answers (the same name, or any name once the class has a wildcard).
int ScriptList_Add(ScriptList* list, const char* className, const char* keyword, int type, ScriptProvider provider);
int ScriptList_Clear(ScriptList* list);  // drops every class and keyword
// Copies the input (up to inputLength characters, or to its terminator when inputLength is negative) to
// the output with every token of a registered keyword replaced by its provider's text. The output
// holds at most outputSize - 1 characters and is always terminated. consumed: the input
// characters used; produced: the output's length. Always 1.
int ScriptList_Process(ScriptList* list, void* user, const char* input, int inputLength, int* consumed, char* output,
                       int outputSize, int* produced);
// The length of the token at text (which starts with the open delimiter) within available
// characters, 0 when it is not a token; *known 1 when it names a registered keyword. Prints nothing.
int ScriptList_ReadToken(ScriptList* list, const char* text, int available, int* known);
// The keyword the token asked for (bounded copy); the class's registered name.
int ScriptList_GetKeywordName(const ScriptToken* token, char* output, int size);
int ScriptList_GetClassName(const ScriptToken* token, char* output, int size);
// The value with the argument applied ("-Precision2", "-Clip10", "-YESNO", ...; an argument not
// starting with '-' leaves the value as it is), at most room - 1 characters. Always 1.
int ScriptList_FormatValue(const char* value, const char* argument, char* output, int room);
