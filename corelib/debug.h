// Process-wide diagnostics: the debug log, fatal reports and the checks that guard every public entry.
#pragma once
#include <cstdarg>
#include <cstdint>

constexpr uint32_t DEBUG_CONSOLE = 0x0001;
constexpr uint32_t DEBUG_FILE = 0x0002;
constexpr uint32_t DEBUG_VERBOSE = 0x0004;
constexpr uint32_t DEBUG_APPEND = 0x0008;
constexpr uint32_t DEBUG_TIMESTAMP = 0x0020;
constexpr uint32_t DEBUG_UNIQUE = 0x0040;
constexpr uint32_t DEBUG_ERRORLOG = 0x0080;

constexpr int DEBUG_BUFFER_SIZE = 4096;
constexpr int DEBUG_LINE_MAX = 4086;

uint32_t Debug_ParseOptions(const char* commandLine);
int TalvCore_Init(const char* logName, uint32_t flags);
int Debug_Configure(const char* logPath, uint32_t flags);
int TalvCore_Remove();
uint32_t Debug_GetFlags();
// The log file currently chosen for ordinary lines (empty when file output is off).
int Debug_GetLogPath(char* out, int size);
// The folder for log files: the executable's when writable, else the user's state folder.
int Debug_GetLogFolder(char* out, int size);

int Debug_Print(const char* format, ...);
int Debug_PrintV(const char* format, va_list args);
int Debug_PrintIndent(int level, const char* format, ...);
int Debug_PrintText(const char* text);
// Prints a failure like Debug_Print and keeps it, formatted, as this thread's last error.
int Debug_PrintError(const char* format, ...);
int Debug_GetLastError(char* out, int size);
// Makes a failure met on another thread this thread's last error (nothing is printed).
void Debug_SetLastError(const char* text);
void Debug_ClearLastError();
int Debug_PrintBanner(const char* title);
int Debug_PrintHex(int mode, const void* data, int length);

// Takes the print lock and records where the following check stands; the check releases it.
void Debug_SetLocation(const char* module, int line);
[[noreturn]] void Debug_Abort(const char* format, ...);
void Debug_Assert(bool condition, const char* format, ...);
void Debug_CheckPointer(const void* pointer);
void Debug_CheckClass(const void* object, const char* found, const char* expected);
void Debug_CheckTag(const void* record, const char* found, const char* expected);

// Print lock: recursive, shared by diagnostics and the tracked allocator.
void Debug_Lock();
void Debug_Unlock();

// Class handles are compared by identity; registration lets reports name a found handle.
const char* Debug_RegisterClass(const char* handle);

#define DEBUG_CLASS(name, text) \
  const char name[] = text;     \
  static const char* const name##_registered = Debug_RegisterClass(name)

#define CHECK_POINTER(p) (Debug_SetLocation(THIS_MODULE, __LINE__), Debug_CheckPointer(p))
#define CHECK_OBJECT(obj, handle)                                 \
  do {                                                            \
    CHECK_POINTER(obj);                                           \
    Debug_SetLocation(THIS_MODULE, __LINE__);                     \
    Debug_CheckClass((obj), (obj)->classHandle, (handle));        \
  } while (0)
#define CHECK_ASSERT(condition, ...) \
  (Debug_SetLocation(THIS_MODULE, __LINE__), Debug_Assert((condition), __VA_ARGS__))
