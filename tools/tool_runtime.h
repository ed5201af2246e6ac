// What every command-line program starts with and ends with: memory accounting and the debug log;
// and the pieces of reading its command line that the programs share.
#pragma once

// The debug log goes to logName with the debug words of the command line ("-debug -window ...").
int ToolRuntime_Start(const char* logName, const char* debugWords);
int ToolRuntime_Stop();

// How reading a command line ended.
enum class ToolParse { Run, Help, Bad };
constexpr int TOOL_RUN = -1;

// The exit code of a parse that ended in the usage (printed when asked for): 0 for help, 2 after a
// refusal; TOOL_RUN to go on.
int ToolRuntime_ExitOf(ToolParse parsed, const char* usage);
// 1 when the argument is a debug word (-debug, -unique, -window, -timestamp, -append, any letter
// case), then appended to words after a blank.
int ToolRuntime_TakeDebugWord(const char* argument, char* words, int size);
// The option's value after it (*i moves onto it), or null when none follows.
const char* ToolRuntime_ValueOf(int argc, char** argv, int* i);
// A throttle in KB/s: decimal digits with at most one point among them, from 0 (no limit) to
// TOOL_MAX_THROTTLE.
constexpr int TOOL_MAX_THROTTLE = 10000000;
int ToolRuntime_IsThrottle(const char* text);

// "tcp", "udt" or "any" (null: any) as TRANSPORT_MASK_* bits; 0 for any other text.
int ToolRuntime_TransportMask(const char* text);
