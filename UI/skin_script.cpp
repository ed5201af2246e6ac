// Skin scripts: each runs on a thread of its own, step by step. Programs are started with an
// argument vector, never through a shell, and keyword values that reach a program, a document to
// open or a file to delete are checked before they are used.
#include <cstring>
#include <thread>

#include "UI/button.h"
#include "UI/dialog.h"
#include "UI/script.h"
#include "UI/skin_state.h"
#include "corelib/debug.h"
#include "corelib/os_file.h"
#include "corelib/os_paths.h"
#include "corelib/os_process.h"
#include "corelib/text.h"
#include "corelib/xml.h"

static const char THIS_MODULE[] = "UI/skin_script";

namespace {

// Skin_Execute waits in slices of this length, so a stop request is seen within about half a
// second.
constexpr int kWaitSliceMs = 500;
constexpr int kValueSize = 4096;
// The program that Open and Explore steps run, with the path as its only argument.
constexpr char kOpener[] = "xdg-open";

const char* NameOf(XmlNode* node) {
  const char* name = nullptr;
  Xml_GetName(node, &name);
  return name ? name : "";
}

bool Is(const char* step, const char* name) { return Text_CompareNoCase(step, name) == 0; }

// Matches whole '/'-separated components: "a/../b" holds "..", and "a..b" does not. An empty value
// holds nothing.
bool HasComponent(const char* value, const char* component) {
  size_t length = std::strlen(component);
  for (const char* p = value; *p;) {
    const char* end = std::strchr(p, '/');
    size_t part = end ? size_t(end - p) : std::strlen(p);
    if (part == length && std::strncmp(p, component, length) == 0) return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

// Whether a keyword's value may stand in an argument after the text before it.
bool ValueAllowed(Skin* skin, const std::string& before, const char* value) {
  for (const char* p = value; *p; p++)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) {
      Debug_Print("Value refused: it holds a control character\n");
      return false;
    }
  if (HasComponent(value, "..")) {
    Debug_Print("Value refused: it holds \"..\" [%s]\n", value);
    return false;
  }
  if (before.empty() && value[0] == '-') {
    Debug_Print("Value refused: it would read as an option [%s]\n", value);
    return false;
  }
  if (!std::strchr(value, '/')) return true;
  if (!before.empty() && before.back() == '/') {
    Debug_Print("Value refused: a name holds a separator [%s]\n", value);
    return false;
  }
  // Copied under the lock, so the test below works on one value while the lock is not held.
  std::string folder;
  {
    std::lock_guard<std::mutex> guard(skin->mutex);  // the application sets it once the content is known
    folder = skin->saveFolder;
  }
  bool inside = !folder.empty() && (std::strncmp(value, folder.c_str(), folder.size()) == 0 ||
                                    std::string(value) + "/" == folder);
  if (!inside) Debug_Print("Value refused: the path leaves the save folder [%s]\n", value);
  return inside;
}

// Substitutes one argument; *usedValue 1 when a keyword's value is in it.
int Substitute(Skin* skin, SkinDialog* record, const std::string& field, std::string* result, bool* usedValue) {
  result->clear();
  *usedValue = false;
  for (size_t i = 0; i < field.size();) {
    int known = 0;
    int length = ScriptList_ReadToken(skin->scripts, field.c_str() + i, int(field.size() - i), &known);
    if (!length || !known) {
      result->append(field, i, length ? size_t(length) : 1);
      i += length ? size_t(length) : 1;
      continue;
    }
    char value[kValueSize];
    int consumed = 0, produced = 0;
    ScriptList_Process(skin->scripts, Skin_ValuesOf(record), field.c_str() + i, length, &consumed, value, sizeof value,
                       &produced);
    if (!ValueAllowed(skin, *result, value)) return 0;
    *result += value;
    *usedValue = true;
    i += size_t(length);
  }
  return 1;
}

// The path a file step acts on: a value may be in it only as checked above, and relative paths
// are not taken.
int StepPath(Skin* skin, SkinDialog* record, XmlNode* step, std::string* path) {
  char raw[kValueSize];
  Skin_Value(step, raw, sizeof raw);
  bool usedValue = false;
  if (!Substitute(skin, record, raw, path, &usedValue)) return 0;
  if (path->empty() || ((*path)[0] != '/' && usedValue)) {
    Debug_Print("Path refused [%s]\n", path->c_str());
    return 0;
  }
  return 1;
}

// The list sits in the private cache folder. This fails when that folder is unavailable or the
// formatted name reaches size - 1.
int Pending(char* list, int size) {
  char folder[1024];
  return Os_GetPrivateCacheFolder(folder, sizeof folder) &&
         Text_Format(list, size, "%s%s", folder, SKIN_PENDING_DELETES) < size - 1;
}

// The list keeps one path per line, so a CR or LF would split an entry; only absolute paths are
// kept. The file is created if absent, locked exclusively, appended to by seeking to its end, and
// closed whether or not the write worked.
int AddPendingDelete(const std::string& path) {
  if (path.find_first_of("\r\n") != std::string::npos || path.empty() || path[0] != '/') {
    Debug_Print("Path refused for deletion at the next start [%s]\n", path.c_str());
    return 0;
  }
  char list[1100];
  int handle = OS_FILE_NONE;
  int64_t end = 0;
  if (!Pending(list, sizeof list) ||
      !Os_FileOpen(list, Os_FileFlags(OS_ACCESS_WRITE | OS_ACCESS_CREATE), OS_LOCK_EXCLUSIVE, &handle)) {
    Debug_Print("Unable to keep [%s] for deletion at the next start\n", path.c_str());
    return 0;
  }
  std::string line = path + "\n";
  int ok = Os_FileSeek(handle, 0, OS_SEEK_END, &end) && Os_FileWrite(handle, line.data(), int64_t(line.size()));
  Os_FileClose(handle);
  Debug_Print("%s [%s] for deletion at the next start\n", ok ? "Kept" : "Unable to keep", path.c_str());
  return ok;
}

// argv points into arguments, which outlives the call; the null entry ends the vector.
int RunProgram(Skin* skin, const std::vector<std::string>& arguments, int wait, int* exitCode) {
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  return Skin_Execute(skin, argv.data(), wait, exitCode);
}

// Each parameter field is substituted on its own, so a value can never spread into a second
// argument. A quote left open runs nothing. With waiting, success means exit code 0; without it,
// success means the program started.
int Execute(Skin* skin, SkinDialog* record, XmlNode* step) {
  char program[kValueSize], parameters[kValueSize] = "", waitText[16] = "";
  Skin_Value(step, program, sizeof program);
  Skin_Attribute(step, "Parameters", parameters, sizeof parameters);
  Skin_Attribute(step, "WaitForClose", waitText, sizeof waitText);
  std::vector<std::string> arguments(1);
  bool usedValue = false;
  if (!Substitute(skin, record, program, &arguments[0], &usedValue)) return 0;
  // When a keyword value went into the program text, the result must hold a '/'.
  if (arguments[0].empty() || (usedValue && arguments[0].find('/') == std::string::npos)) {
    Debug_Print("Program refused [%s]\n", arguments[0].c_str());
    return 0;
  }
  const char* cursor = parameters;
  char field[kValueSize];
  TextField read;
  while ((read = Text_NextField(&cursor, field, sizeof field)) == TEXT_FIELD_READ) {
    arguments.emplace_back();
    if (!Substitute(skin, record, field, &arguments.back(), &usedValue)) return 0;
  }
  if (read == TEXT_FIELD_BAD) {
    Debug_Print("Unclosed quote in parameters [%s]\n", parameters);
    return 0;
  }
  int exitCode = -1;
  return RunProgram(skin, arguments, Text_ToFlag(waitText, 1), &exitCode);
}

// missing is set when the control is absent or is not a button, which ends the script. A failed
// lock returns 0 and so counts as unchecked.
int IsChecked(SkinDialog* record, XmlNode* step, bool* missing) {
  char id[SKIN_NAME_SIZE] = "";
  Skin_Attribute(step, "ID", id, sizeof id);
  SkinControl* control = Skin_FindControl(record, id);
  if (!control || control->type != CONTROL_BUTTON) {
    Debug_Print("Unable to find control [%s:%s]\n", record->name, id);
    *missing = true;
    return 0;
  }
  if (!Dialog_Lock(record->dialog, DIALOG_LOCK_WAIT_MS)) return 0;
  int checked = Button_IsChecked(static_cast<Button*>(control->control));
  Dialog_Unlock(record->dialog);
  return checked;
}

int Delete(Skin* skin, SkinDialog* record, XmlNode* step) {
  std::string path;
  char onReboot[16] = "";
  Skin_Attribute(step, "OnReboot", onReboot, sizeof onReboot);
  if (!StepPath(skin, record, step, &path)) return 0;
  // With OnReboot the path goes to the pending list and is removed by Skin_ProcessPendingDeletes
  // at the next start.
  if (Text_ToFlag(onReboot, 1)) return AddPendingDelete(path);
  int removed = Os_FileRemove(path.c_str());
  if (!removed) Debug_Print("Unable to delete [%s]\n", path.c_str());
  return removed;
}

int Open(Skin* skin, SkinDialog* record, XmlNode* step) {
  std::vector<std::string> arguments{kOpener, ""};
  int exitCode = -1;
  // Waits for the opener to exit; a refused path runs nothing.
  return StepPath(skin, record, step, &arguments[1]) && RunProgram(skin, arguments, 1, &exitCode);
}

// Applies the children of a "Control" or "General" step to the built dialog.
int ChangeDialog(Skin* skin, SkinDialog* record, XmlNode* step, bool controls) {
  std::string path = std::string("Dialog[") + record->name + "].Script";
  XmlNode* child = nullptr;
  int ok = 1;
  for (Xml_FirstChild(step, &child); ok && child; Xml_NextSibling(child, &child)) {
    int type = XML_ELEMENT;
    Xml_GetType(child, &type);
    if (type != XML_ELEMENT) continue;
    char id[SKIN_NAME_SIZE] = "";
    SkinControl* control = nullptr;
    if (controls && (!Skin_Attribute(child, "ID", id, sizeof id) || !id[0])) {
      Debug_Print("Control needs an ID [%s:%s]\n", record->name, NameOf(child));
      return 0;
    }
    if (controls && !(control = Skin_FindControl(record, id))) {
      Debug_Print("Control hasn't been initialized [%s:%s]\n", record->name, id);
      return 0;
    }
    if (!Dialog_Lock(record->dialog, DIALOG_LOCK_WAIT_MS)) return 0;
    ok = controls ? Skin_ApplyControl(skin, record, control, child, path) : Skin_ApplyGeneral(skin, record, child, path);
    Dialog_Unlock(record->dialog);
  }
  return ok;
}

// A script thread's turn at changing the dialogs.
struct ScriptTurn {
  Skin* skin;
  uint64_t ticket;
  bool held = false;
};

void TakeTurn(ScriptTurn* t) {
  std::unique_lock<std::mutex> lock(t->skin->mutex);
  // Tickets are handed out in start order, so scripts change the dialogs one at a time in that
  // order.
  t->skin->turnChanged.wait(lock, [t] { return t->skin->turn == t->ticket; });
  t->held = true;
}

void GiveTurn(ScriptTurn* t) {
  if (!t->held) return;
  std::lock_guard<std::mutex> guard(t->skin->mutex);
  // Moving turn on wakes the holder of the next ticket; notify_all because each waiter waits for
  // its own ticket.
  t->skin->turn++;
  t->held = false;
  t->skin->turnChanged.notify_all();
}

// Runs the steps of one script. Returns when a step ends it or the steps run out.
void RunSteps(Skin* skin, SkinDialog* record, XmlNode* script, ScriptTurn* turn) {
  XmlNode* step = nullptr;
  for (Xml_FirstChild(script, &step); step; Xml_NextSibling(step, &step)) {
    int type = XML_ELEMENT;
    Xml_GetType(step, &type);
    if (type != XML_ELEMENT) continue;
    const char* name = NameOf(step);
    const char* raw = nullptr;
    Xml_GetValue(step, &raw);
    Debug_Print("Perform [%s][%s]\n", name, raw ? raw : "");
    char text[SKIN_CONTENTS_SIZE];
    Skin_Value(step, text, sizeof text);
    int success = 0;
    bool missing = false;
    // The turn is given up before a program starts, so a long-running program does not hold back
    // later scripts.
    if (Is(name, "Execute") || Is(name, "Open") || Is(name, "Explore")) GiveTurn(turn);
    if (Is(name, "Execute")) {
      success = Execute(skin, record, step);
    } else if (Is(name, "IsChecked")) {
      success = IsChecked(record, step, &missing);
      if (missing) return;
    } else if (Is(name, "Delete")) {
      Delete(skin, record, step);
    } else if (Is(name, "Push")) {
      Skin_ProcessText(skin, record->name, text, sizeof text);
      Skin_PushControl(skin, record->name, text);
    } else if (Is(name, "Open") || Is(name, "Explore")) {
      Open(skin, record, step);
    } else if (Is(name, "Command")) {
      Skin_ProcessText(skin, record->name, text, sizeof text);
      if (record->handler) record->handler(record->name, text, record->data);
    } else if (Is(name, "Control") || Is(name, "General")) {
      if (!ChangeDialog(skin, record, step, Is(name, "Control"))) return;
    }
    // Only Execute and IsChecked branch: their result picks SuccessScript or FailureScript, which
    // starts as a new script with a later ticket while this one ends. Without that attribute the
    // steps go on.
    if (!Is(name, "Execute") && !Is(name, "IsChecked")) continue;
    char next[SKIN_NAME_SIZE];
    if (Skin_Attribute(step, success ? "SuccessScript" : "FailureScript", next, sizeof next) && next[0]) {
      Debug_Print("%s %s script [%s]\n", name, success ? "success" : "failure", next);
      Skin_RunScript(skin, record->name, next);
      return;
    }
  }
}

// Strings are taken by value because the thread is detached and outlives the caller's arguments.
// The turn is given back and the count lowered even when the dialog or script is missing, so later
// tickets and Skin_WaitScripts do not stall.
void ScriptThread(Skin* skin, std::string dialog, std::string key, uint64_t ticket) {
  ScriptTurn turn{skin, ticket};
  TakeTurn(&turn);
  Debug_Print("Locating script [%s]\n", key.c_str());
  SkinDialog* record = nullptr;
  {
    std::lock_guard<std::mutex> guard(skin->mutex);
    record = Skin_FindDialogRecord(skin, dialog.c_str());
  }
  XmlNode* script = nullptr;
  if (!record)
    Debug_Print("Unable to find dialog [%s]\n", dialog.c_str());
  else if (!Skin_FindScript(skin, key.c_str(), &script))
    Debug_Print("Unable to find script [%s]\n", key.c_str());
  else
    RunSteps(skin, record, script, &turn);
  GiveTurn(&turn);
  std::lock_guard<std::mutex> guard(skin->mutex);
  skin->threads--;
  skin->threadsEnded.notify_all();
}

}  // namespace

int Skin_SubstituteArgument(Skin* skin, SkinDialog* record, const std::string& field, std::string* result) {
  bool usedValue = false;
  return Substitute(skin, record, field, result, &usedValue);
}

int Skin_RunScript(Skin* skin, const char* dialog, const char* script) {
  CHECK_POINTER(skin);
  CHECK_POINTER(dialog);
  CHECK_POINTER(script);
  std::string key = std::string(dialog) + script;
  if (key.size() >= SKIN_NAME_SIZE) {
    Debug_Print("Script name over %d characters [%s]\n", SKIN_NAME_SIZE - 1, key.c_str());
    return 0;
  }
  if (skin->refused || skin->stopping) {
    Debug_Print("Script [%s] not run: %s\n", key.c_str(), skin->refused ? "the torrent was refused" : "stopping");
    return 0;
  }
  // The lock is held from thread start to the counter update, and a new thread's TakeTurn needs
  // it, so threads is raised before the thread can lower it and tickets follow start order. When
  // creating the thread throws, no ticket is used.
  std::lock_guard<std::mutex> guard(skin->mutex);
  try {
    std::thread(ScriptThread, skin, std::string(dialog), key, skin->nextTurn).detach();
  } catch (const std::system_error&) {
    Debug_Print("Unable to create script thread\n");
    return 0;
  }
  skin->nextTurn++;
  skin->threads++;
  return 1;
}

int Skin_WaitScripts(Skin* skin, int timeoutMs) {
  CHECK_POINTER(skin);
  std::unique_lock<std::mutex> lock(skin->mutex);
  // 1 when every script thread ended within timeoutMs, 0 on timeout.
  return skin->threadsEnded.wait_for(lock, std::chrono::milliseconds(timeoutMs), [skin] { return skin->threads == 0; });
}

// exitCode stays -1 unless waiting ends with the program's exit. A stop request ends the wait with
// 0 but leaves the program running.
int Skin_Execute(Skin* skin, const char* const* argv, int wait, int* exitCode) {
  CHECK_POINTER(skin);
  CHECK_POINTER(argv);
  CHECK_POINTER(exitCode);
  *exitCode = -1;
  int id = 0;
  if (!Os_StartProgram(argv, &id)) {
    std::string parameters;
    for (int i = 1; argv[i]; i++) parameters += std::string(i > 1 ? " " : "") + argv[i];
    Debug_Print("Unable to execute '%s' '%s' 0x%.8X\n", argv[0], parameters.c_str(), unsigned(Os_LastError()));
    return 0;
  }
  if (!wait) return 1;
  int ended = 0;
  while (!ended) {
    if (skin->stopping) {
      Debug_Print("No longer waiting for program %d [%s]\n", id, argv[0]);
      return 0;
    }
    if (!Os_WaitProgram(id, kWaitSliceMs, &ended, exitCode)) {
      Debug_Print("Failed to get exit code (%d) (0x%.8X)\n", id, unsigned(Os_LastError()));
      return 0;
    }
  }
  return *exitCode == 0;
}

int Skin_ProcessPendingDeletes() {
  char list[1100];
  int handle = OS_FILE_NONE;
  if (!Pending(list, sizeof list)) return 0;
  OsFileInfo info{};
  // No list file means nothing to delete, which is success.
  if (!Os_FileGetInfo(list, &info)) return 1;
  // A list over 1 MiB is not read.
  if (info.size > (1 << 20) || !Os_FileOpen(list, Os_FileFlags(OS_ACCESS_READ), OS_LOCK_EXCLUSIVE, &handle)) {
    Debug_Print("Unable to read the list of files to delete [%s]\n", list);
    return 0;
  }
  std::string text(size_t(info.size), '\0');
  int64_t done = 0;
  int read = Os_FileReadAt(handle, 0, text.data(), int64_t(text.size()), &done);
  Os_FileClose(handle);
  // The list is removed before its entries are used, even when the read failed, so no entry is
  // tried twice.
  Os_FileRemove(list);
  if (!read) return 0;
  text.resize(size_t(done));
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string path = text.substr(start, end - start);
    start = end + 1;
    // The rules of AddPendingDelete apply again to each line; the last line may lack its newline.
    // Failed deletions are logged, and the result is still 1.
    if (path.empty() || path[0] != '/' || path.find('\r') != std::string::npos) continue;
    Debug_Print("%s [%s]\n", Os_FileRemove(path.c_str()) ? "Deleted" : "Unable to delete", path.c_str());
  }
  return 1;
}
