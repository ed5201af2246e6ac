// Platform process services: own path and command line, console, fatal-report box, exit.
#pragma once

int Os_GetExecutablePath(char* out, int size);
int Os_GetCommandLine(char* out, int size);
int Os_ConsoleOpen(const char* title);
void Os_ConsoleWrite(const char* text, int length);
void Os_ShowErrorBox(const char* caption, const char* text);
[[noreturn]] void Os_Exit(int code);
int Os_LastError();
// The per-user folder for logs when the executable's folder is not writable; ends with '/'.
int Os_GetUserStateDir(char* out, int size);
int Os_IsDirectoryWritable(const char* path);
// 1 when standard output is a terminal.
int Os_IsTerminal();
