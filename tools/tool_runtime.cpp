/*
 * Holds the start-up, shutdown and argument helpers shared by the command-line tools. Start
 * enables memory tracking and the core log, using debug options parsed from the words
 * TakeDebugWord collected. Stop releases both. ValueOf, IsThrottle and TransportMask read single
 * options during a parse, and ExitOf turns the parse's outcome into an exit code.
 */
#include "tools/tool_runtime.h"

#include <cstdio>

#include "BASE/trnsport.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"

namespace {

const char* const kDebugWords[] = {"-debug", "-unique", "-window", "-timestamp", "-append"};
constexpr int kLongestThrottle = 32;  // characters

}  // namespace

int ToolRuntime_Start(const char* logName, const char* debugWords) {
  Memory_SetTracking(1);
  Memory_Init(MEMORY_MAXIMUM);
  return TalvCore_Init(logName, Debug_ParseOptions(debugWords) | DEBUG_ERRORLOG);
}

int ToolRuntime_Stop() {
  Memory_Remove();
  TalvCore_Remove();
  return 1;
}

int ToolRuntime_ExitOf(ToolParse parsed, const char* usage) {
  if (parsed == ToolParse::Help) std::printf("%s", usage);
  // Run maps to TOOL_RUN, -1, which cannot collide with the exit codes 0 and 2, so the caller can
  // tell that it should go on.
  return parsed == ToolParse::Help ? 0 : parsed == ToolParse::Bad ? 2 : TOOL_RUN;
}

int ToolRuntime_TakeDebugWord(const char* argument, char* words, int size) {
  for (const char* word : kDebugWords)
    if (Text_CompareNoCase(argument, word) == 0) {
      // Each word is preceded by a blank, so two words build " -debug -window", the form
      // Debug_ParseOptions receives in ToolRuntime_Start.
      Text_Append(words, " ", size);
      Text_Append(words, argument, size);
      return 1;
    }
  return 0;
}

// With argc 3 and *i 1, *i becomes 2 and argv[2] is returned. With *i 2 nothing follows, and *i is
// left unchanged.
const char* ToolRuntime_ValueOf(int argc, char** argv, int* i) { return *i + 1 < argc ? argv[++*i] : nullptr; }

int ToolRuntime_IsThrottle(const char* text) {
  int digits = 0, points = 0, length = 0;
  // Any character other than a digit or a point ends the scan with 0, so signs, exponents and
  // blanks never reach Text_ToFloat.
  for (const char* c = text; *c; c++, length++) {
    if (*c == '.')
      points++;
    else if (*c >= '0' && *c <= '9')
      digits++;
    else
      return 0;
  }
  // "1.5" passes; "." fails for lack of a digit; "1.2.3" fails with two points; a 33-character
  // string fails before any conversion.
  return digits > 0 && points <= 1 && length <= kLongestThrottle && Text_ToFloat(text) <= TOOL_MAX_THROTTLE;
}

int ToolRuntime_TransportMask(const char* text) {
  if (!text || Text_Compare(text, "any") == 0) return TRANSPORT_MASK_NORMAL | TRANSPORT_MASK_UDT;
  if (Text_Compare(text, "tcp") == 0) return TRANSPORT_MASK_NORMAL;
  if (Text_Compare(text, "udt") == 0) return TRANSPORT_MASK_UDT;
  return 0;
}
