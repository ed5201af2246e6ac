#include "corelib/debug.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "corelib/os_clock.h"
#include "corelib/os_process.h"
#include "corelib/text.h"

namespace {

constexpr int kPathSize = 320;
constexpr const char kVersion[] = "0.50";
constexpr const char kRevision[] = "8.40F.0B2D.38";
constexpr const char kCutMarker[] = " ...[line cut]\n";
constexpr int kMaxClasses = 256;

struct DebugState {
  std::recursive_mutex printLock;
  std::atomic<uint32_t> flags{0};
  bool started = false;
  char logPath[kPathSize] = {};
  char openName[kPathSize] = {};
  FILE* openFile = nullptr;
  bool logFailed = false;  // reported once; file output stays off until reconfigured
  bool consoleOpen = false;
  char buffer[DEBUG_BUFFER_SIZE] = {};
  std::mutex classLock;
  const char* classes[kMaxClasses] = {};
  int classCount = 0;
};

DebugState& State() {
  static DebugState state;
  return state;
}

struct Location {
  const char* module;
  int line;
};
thread_local Location recordedLocation = {nullptr, 0};
thread_local char lastError[kPathSize];

void CloseOpenLog(DebugState& s) {
  if (s.openFile) std::fclose(s.openFile);
  s.openFile = nullptr;
  s.openName[0] = 0;
}

// Date-stamped name: stem-MMDDYY.ext, so the file changes at midnight.
void UniqueLogName(const char* path, char* out, int size) {
  char stem[kPathSize];
  char extension[18] = "log";
  Text_Copy(stem, path, sizeof stem);
  int dot = Text_FindLastChar(stem, '.');
  int slash = Text_FindLastChar(stem, '/');
  if (dot > slash) {
    Text_Copy(extension, stem + dot + 1, sizeof extension);
    stem[dot] = 0;
  }
  OsCalendar now;
  Os_LocalNow(&now);
  int year = now.year - 1900;
  if (year > 100) year -= 100;
  Text_Format(out, size, "%s-%.2d%.2d%.2d.%s", stem, now.month, now.day, year, extension);
}

// debug.log becomes debug.err; a name without an extension is replaced by error.log.
void ErrorLogName(const char* path, char* out, int size) {
  Text_Copy(out, path, size);
  for (int i = Text_Length(out) - 1; i >= 0; i--) {
    if (out[i] == '.') {
      out[i + 1] = 0;
      Text_Append(out, "err", size);
      return;
    }
    if (out[i] == '/' || out[i] == '\\') {
      out[i + 1] = 0;
      Text_Append(out, "error.log", size);
      return;
    }
  }
  Text_Copy(out, "error.log", size);
}

void TimePrefix(char* out, int size) {
  OsCalendar now;
  Os_LocalNow(&now);
  Text_Format(out, size, "%.2d/%.2d/%.4d %.2d:%.2d:%.2d ", now.month, now.day, now.year, now.hour,
              now.minute, now.second);
}

FILE* OpenLog(DebugState& s, const char* name, bool append) {
  if (s.openFile && Text_CompareNoCase(name, s.openName) == 0) return s.openFile;
  CloseOpenLog(s);
  FILE* file = std::fopen(name, append ? "a" : "w");
  if (!file) return nullptr;
  s.openFile = file;
  Text_Copy(s.openName, name, sizeof s.openName);
  return file;
}

void ReportLogFailure(DebugState& s, const char* name, const char* text) {
  char message[DEBUG_BUFFER_SIZE + kPathSize + 100];
  Text_Format(message, sizeof message, "Unable to create log file [%s] due to error [%d]\n -- String [%s]",
              name, Os_LastError(), text);
  Os_ShowErrorBox("Internal error...", message);
  s.logFailed = true;
}

void OutputLine(DebugState& s, const char* text, bool fatal) {
  uint32_t flags = s.flags.load();
  if (flags & DEBUG_CONSOLE) Os_ConsoleWrite(text, Text_Length(text));
  char name[kPathSize];
  bool append = (flags & DEBUG_APPEND) != 0;
  bool stamp = (flags & DEBUG_TIMESTAMP) != 0;
  if (fatal && (flags & DEBUG_ERRORLOG)) {
    ErrorLogName(s.logPath, name, sizeof name);
    append = stamp = true;
  } else {
    if (!(flags & DEBUG_FILE) || s.logFailed || !s.logPath[0]) return;
    if (flags & DEBUG_UNIQUE)
      UniqueLogName(s.logPath, name, sizeof name);
    else
      Text_Copy(name, s.logPath, sizeof name);
  }
  FILE* file = OpenLog(s, name, append);
  if (!file) {
    if (!fatal) ReportLogFailure(s, name, text);
    return;
  }
  if (stamp) {
    char prefix[40];
    TimePrefix(prefix, sizeof prefix);
    std::fputs(prefix, file);
  }
  std::fputs(text, file);
  std::fflush(file);
}

// Formats into the shared buffer after the indentation; a line too long is cut with a marker.
void FormatLine(DebugState& s, int indent, const char* format, va_list args) {
  int limit = DEBUG_LINE_MAX - int(sizeof kCutMarker);
  if (indent > limit / 2) indent = limit / 2;
  std::memset(s.buffer, ' ', size_t(indent));
  int overflowed = 0;
  int length = indent + Text_FormatQuietV(s.buffer + indent, limit - indent + 1, format, args, &overflowed);
  if (overflowed) Text_Copy(s.buffer + length, kCutMarker, DEBUG_BUFFER_SIZE - length);
}

bool OutputEnabled(const DebugState& s) { return (s.flags.load() & (DEBUG_CONSOLE | DEBUG_FILE)) != 0; }

const char* ClassText(const char* handle) {
  if (!handle) return "NULL";
  DebugState& s = State();
  std::lock_guard<std::mutex> guard(s.classLock);
  for (int i = 0; i < s.classCount; i++)
    if (s.classes[i] == handle) return handle;
  return "Unknown";
}

[[noreturn]] void FatalReport(const char* header, const char* format, va_list args) {
  DebugState& s = State();
  s.printLock.lock();
  char message[DEBUG_BUFFER_SIZE];
  int overflowed = 0;
  Text_FormatQuietV(message, sizeof message, format, args, &overflowed);
  const char* module = recordedLocation.module ? recordedLocation.module : "Unknown";
  Text_Format(s.buffer, sizeof s.buffer, "\n\n%s%s       (%s/%d)\n", header, message, module,
              recordedLocation.line);
  OutputLine(s, s.buffer, true);
  Os_ShowErrorBox("Internal error...", s.buffer + 2);
  CloseOpenLog(s);
  Os_Exit(1);
}

}  // namespace

uint32_t Debug_ParseOptions(const char* commandLine) {
  static const struct {
    const char* word;
    uint32_t bits;
  } options[] = {
      {"debug", DEBUG_FILE | DEBUG_VERBOSE},
      {"unique", DEBUG_FILE | DEBUG_VERBOSE | DEBUG_APPEND | DEBUG_UNIQUE},
      {"window", DEBUG_CONSOLE},
      {"timestamp", DEBUG_TIMESTAMP},
      {"append", DEBUG_APPEND},
  };
  uint32_t flags = 0;
  if (!commandLine) return 0;
  for (int i = 0; commandLine[i]; i++) {
    if (commandLine[i] != '-' && commandLine[i] != '/') continue;
    const char* word = commandLine + i + 1;
    for (const auto& option : options) {
      int length = Text_Length(option.word);
      char after = word[length < Text_Length(word) ? length : Text_Length(word)];
      if (Text_CompareNNoCase(word, option.word, length) == 0 && (after == 0 || after == ' '))
        flags |= option.bits;
    }
  }
  return flags;
}

int Debug_GetLogFolder(char* out, int size) {
  char folder[kPathSize] = {};
  if (Os_GetExecutablePath(folder, sizeof folder)) folder[Text_FindLastChar(folder, '/') + 1] = 0;
  if (folder[0] && Os_IsDirectoryWritable(folder)) return Text_Copy(out, folder, size);
  char state[kPathSize] = {};
  if (Os_GetUserStateDir(state, sizeof state)) return Text_Copy(out, state, size);
  return Text_Copy(out, folder, size) && folder[0];
}

int TalvCore_Init(const char* logName, uint32_t flags) {
  DebugState& s = State();
  if (s.started) Debug_Abort("Talvcore already initialized\n");
  char commandLine[64];
  if (!Os_GetCommandLine(commandLine, sizeof commandLine)) Debug_Abort("Unable to retrieve commandline!\n");
  s.started = true;
  const char* name = (logName && Text_Length(logName) >= 2) ? logName : "debug.log";
  char path[kPathSize] = {};
  bool absolute = name[0] == '/' || name[0] == '\\' || (name[0] && name[1] == ':');
  if (absolute) {
    Text_Copy(path, name, sizeof path);
  } else {
    char folder[kPathSize] = {}, chosen[kPathSize] = {};
    if (Os_GetExecutablePath(folder, sizeof folder)) folder[Text_FindLastChar(folder, '/') + 1] = 0;
    Debug_GetLogFolder(chosen, sizeof chosen);
    bool moved = Text_Compare(chosen, folder) != 0;
    Text_Format(path, sizeof path, "%s%s", chosen, name);
    // Told where the log went instead; a log that cannot be written at all is reported at its first line.
    if (moved && (flags & DEBUG_FILE))
      std::fprintf(stderr, "debug log: %s is not writable; the log is %s\n", folder[0] ? folder : "the program's folder", path);
  }
  return Debug_Configure(path, flags);
}

int Debug_Configure(const char* logPath, uint32_t flags) {
  DebugState& s = State();
  {
    std::lock_guard<std::recursive_mutex> guard(s.printLock);
    s.flags = flags;
    if (logPath) Text_Copy(s.logPath, logPath, sizeof s.logPath);
    CloseOpenLog(s);
    s.logFailed = false;
    if ((flags & DEBUG_CONSOLE) && !s.consoleOpen) s.consoleOpen = Os_ConsoleOpen(s.logPath) == 1;
  }
  if (flags & DEBUG_VERBOSE) {
    if (kRevision[0] == '?')
      Debug_Print("TalvCore v%s\n", kVersion);
    else
      Debug_Print("TalvCore v%s (rev: %s)\n", kVersion, kRevision);
  }
  return 1;
}

int TalvCore_Remove() {
  DebugState& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.printLock);
  CloseOpenLog(s);
  s.flags = 0;
  s.started = false;
  return 1;
}

uint32_t Debug_GetFlags() { return State().flags.load(); }

int Debug_GetLogPath(char* out, int size) {
  DebugState& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.printLock);
  return Text_Copy(out, (s.flags.load() & DEBUG_FILE) ? s.logPath : "", size);
}

void Debug_Lock() { State().printLock.lock(); }
void Debug_Unlock() { State().printLock.unlock(); }

int Debug_PrintV(const char* format, va_list args) {
  DebugState& s = State();
  if (!OutputEnabled(s)) return 1;
  std::lock_guard<std::recursive_mutex> guard(s.printLock);
  FormatLine(s, 0, format, args);
  OutputLine(s, s.buffer, false);
  return 1;
}

int Debug_Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Debug_PrintV(format, args);
  va_end(args);
  return 1;
}

int Debug_PrintError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int overflowed = 0;
  int length = Text_FormatQuietV(lastError, sizeof lastError, format, copy, &overflowed);
  va_end(copy);
  while (length > 0 && (lastError[length - 1] == '\n' || lastError[length - 1] == '\r')) lastError[--length] = 0;
  Debug_PrintV(format, args);
  va_end(args);
  return 1;
}

int Debug_GetLastError(char* out, int size) { return Text_Copy(out, lastError, size); }

void Debug_SetLastError(const char* text) { Text_Copy(lastError, text, sizeof lastError); }

void Debug_ClearLastError() { lastError[0] = 0; }

int Debug_PrintIndent(int level, const char* format, ...) {
  DebugState& s = State();
  if (!OutputEnabled(s)) return 1;
  std::lock_guard<std::recursive_mutex> guard(s.printLock);
  va_list args;
  va_start(args, format);
  FormatLine(s, level > 0 ? 4 * (level < 512 ? level : 512) : 0, format, args);
  va_end(args);
  OutputLine(s, s.buffer, false);
  return 1;
}

int Debug_PrintText(const char* text) {
  DebugState& s = State();
  if (!s.flags.load() || !text) return 1;
  std::lock_guard<std::recursive_mutex> guard(s.printLock);
  OutputLine(s, text, false);
  return 1;
}

int Debug_PrintBanner(const char* title) {
  char line[81] = "====";
  if (title) {
    Text_Append(line, "[", 80);
    Text_Append(line, title, 80);
    Text_Append(line, "]", 80);
  }
  int length = Text_Length(line);
  while (length < 79) line[length++] = '=';
  line[79] = '\n';
  line[80] = 0;
  return Debug_Print("%s", line);
}

int Debug_PrintHex(int mode, const void* data, int length) {
  DebugState& s = State();
  if (!OutputEnabled(s) || !data || length <= 0) return 1;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  int shown = length;
  if (mode == 1) {
    char line[DEBUG_BUFFER_SIZE];
    int room = (DEBUG_LINE_MAX - 4) / 2;
    shown = length < room ? length : room;
    int at = 0;
    for (int i = 0; i < shown; i++) {
      line[at++] = (bytes[i] >= 32 && bytes[i] <= 126) ? char(bytes[i]) : ' ';
      line[at++] = ' ';
    }
    if (shown < length) {
      Text_Copy(line + at, "...", 4);
      at += 3;
    }
    line[at++] = '\n';
    line[at] = 0;
    Debug_Print("%s", line);
  } else if (shown > DEBUG_LINE_MAX / 2 - 1) {
    shown = DEBUG_LINE_MAX / 2 - 1;
  }
  char hex[DEBUG_BUFFER_SIZE];
  Text_ToHex(bytes, shown, hex, sizeof hex);
  return Debug_Print("%s\n", hex);
}

void Debug_SetLocation(const char* module, int line) { recordedLocation = {module, line}; }

void Debug_Abort(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FatalReport("ABORT: ", format, args);
}

void Debug_Assert(bool condition, const char* format, ...) {
  if (condition) return;
  va_list args;
  va_start(args, format);
  FatalReport("ASSERT:", format, args);
}

void Debug_CheckPointer(const void* pointer) { Debug_Assert(pointer != nullptr, "Pointer is NULL...\n"); }

void Debug_CheckClass(const void*, const char* found, const char* expected) {
  if (found == expected && found) return;
  Debug_Assert(false, "Class mismatch (%.8X:%s != %.8X:%s)...\n", unsigned(uintptr_t(found)), ClassText(found),
               unsigned(uintptr_t(expected)), expected ? expected : "NULL");
}

void Debug_CheckTag(const void* record, const char* found, const char* expected) {
  if (found == expected && found) return;
  const char* module = recordedLocation.module ? recordedLocation.module : "Unknown";
  Debug_Assert(false, "Struct mismatch pointer (%.8X:%s != %s) File [%s] Line %d\n", unsigned(uintptr_t(record)),
               ClassText(found), expected ? expected : "NULL", module, recordedLocation.line);
}

const char* Debug_RegisterClass(const char* handle) {
  DebugState& s = State();
  std::lock_guard<std::mutex> guard(s.classLock);
  if (s.classCount < kMaxClasses) s.classes[s.classCount++] = handle;
  return handle;
}
