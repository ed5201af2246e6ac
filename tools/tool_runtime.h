// What every command-line program starts with and ends with: memory accounting and the debug log.
#pragma once

// The debug log goes to logName with the debug words of the command line ("-debug -window ...").
int ToolRuntime_Start(const char* logName, const char* debugWords);
int ToolRuntime_Stop();
