// The skin: its document and members, lookups, dialogs built on request, painting and clicks.
#include "UI/skin.h"

#include <chrono>
#include <cstdarg>
#include <cstring>

#include "UI/animation.h"
#include "UI/bitmap.h"
#include "UI/button.h"
#include "UI/dialog.h"
#include "UI/fontset.h"
#include "UI/jpeg.h"
#include "UI/progress.h"
#include "UI/script.h"
#include "UI/skin_state.h"
#include "UI/static.h"
#include "corelib/debug.h"
#include "corelib/ffs.h"
#include "corelib/memory.h"
#include "corelib/os_file.h"
#include "corelib/text.h"
#include "corelib/xml.h"

// Names this file in debug output.
static const char THIS_MODULE[] = "UI/skin";
DEBUG_CLASS(Skin_Class, "UI/skin");

namespace {

// Skin_LoadFile refuses larger members before allocating anything.
constexpr int64_t kMaxMember = 64 << 20;  // larger members are refused
constexpr char kFontExtension[] = ".ttf";

// Member access through the skin's container, or through the default container while none is set;
// data is the Skin.
int ContainerSize(void* data, const char* name, int64_t* size) {
  auto* skin = static_cast<Skin*>(data);
  Container* container = skin->container ? skin->container : Container_GetDefault();
  return Container_GetSize(container, name, size);
}

int ContainerRead(void* data, const char* name, void* buffer, int64_t size) {
  auto* skin = static_cast<Skin*>(data);
  Container* container = skin->container ? skin->container : Container_GetDefault();
  return Container_Read(container, name, buffer, size);
}

// A member of a folder: a plain name, never a path out of it.
bool FolderPath(Skin* skin, const char* name, std::string* path) {
  // Empty names, names with either kind of slash, and "." or ".." are refused, so a name can only
  // reach a file directly inside skin->folder.
  if (!name[0] || std::strchr(name, '/') || std::strchr(name, '\\') || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0)
    return false;
  *path = skin->folder + name;
  return true;
}

int FolderSize(void* data, const char* name, int64_t* size) {
  std::string path;
  OsFileInfo info{};
  // A directory does not count as a member.
  if (!FolderPath(static_cast<Skin*>(data), name, &path) || !Os_FileGetInfo(path.c_str(), &info) || info.directory)
    return 0;
  *size = int64_t(info.size);
  return 1;
}

int FolderRead(void* data, const char* name, void* buffer, int64_t size) {
  std::string path;
  int handle = OS_FILE_NONE;
  if (!FolderPath(static_cast<Skin*>(data), name, &path) ||
      !Os_FileOpen(path.c_str(), Os_FileFlags(OS_ACCESS_READ), OS_LOCK_NONE, &handle))
    return 0;
  int64_t done = 0;
  // Success needs the whole member read in one call from offset 0; a short read counts as failure.
  int read = Os_FileReadAt(handle, 0, buffer, size, &done) && done == size;
  Os_FileClose(handle);
  return read;
}

// The value of a lookup path, decoded; 0 when the path names nothing.
int LookupValue(Skin* skin, const char* path, char* output, int size) {
  XmlNode* node = nullptr;
  // The path is dotted, such as "Application.Option.InfoHash". Decoding writes at most size bytes.
  if (size < 1 || !Xml_Find(skin->xml, path, &node)) return 0;
  const char* raw = nullptr;
  Xml_GetValue(node, &raw);
  Xml_DecodeValue(raw, output, size);
  return 1;
}

void FreeDialog(SkinDialog* record) { Dialog_Destroy(&record->dialog); }

// Runs as the dialog's paint hook and from Skin_Paint under the dialog's lock. Every control with
// contents gets its text again on each paint, so values change without rebuilding the dialog.
void Paint(Dialog* dialog, void* data) {
  auto* record = static_cast<SkinDialog*>(data);
  (void)dialog;
  for (auto& control : record->controls) {
    if (!control->contents[0] || !control->control) continue;
    char text[SKIN_CONTENTS_SIZE];
    char path[SKIN_CONTENTS_SIZE + 40];
    // The contents name a text of the language; contents that name none are shown themselves.
    Text_Format(path, sizeof path, "Application.Language.%s.%s", record->skin->language, control->contents);
    if (!LookupValue(record->skin, path, text, sizeof text)) Text_Copy(text, control->contents, sizeof text);
    // Tokens are filled with the values of this dialog through Skin_ProcessText.
    Skin_ProcessText(record->skin, record->name, text, sizeof text);
    switch (control->type) {
      case CONTROL_STATIC:
        Static_SetText(static_cast<Static*>(control->control), text);
        break;
      case CONTROL_BUTTON:
        // Buttons take no text here.
        break;
      case CONTROL_PROGRESS:
        // Progress and animation controls read the processed text as a number.
        Progress_SetPercentage(static_cast<Progress*>(control->control), Text_ToFloat(text));
        break;
      case CONTROL_ANIMATION:
        Animation_SetValue(static_cast<Animation*>(control->control), Text_ToFloat(text));
        break;
      default:
        Debug_Print("Unknown control type for prepaint (%d:%s:%s)\n", control->type, record->name, control->id);
    }
  }
}

// The control number is mapped back to the control's id, and the script named by that id runs; an
// unknown number only prints a line.
void Click(Dialog* dialog, int number, const char* id, void* data) {
  auto* record = static_cast<SkinDialog*>(data);
  (void)dialog;
  (void)id;
  for (auto& control : record->controls)
    if (control->number == number) {
      Skin_RunScript(record->skin, record->name, control->id);
      return;
    }
  Debug_Print("Unable to find control for callback (%d)\n", number);
}

// Finds a built dialog's button under the skin's lock; a control of any other type is treated as
// missing.
int ControlOf(Skin* skin, const char* dialog, const char* id, Button** button, SkinDialog** found) {
  std::lock_guard<std::mutex> guard(skin->mutex);
  SkinDialog* record = Skin_FindDialogRecord(skin, dialog);
  if (!record) {
    Debug_Print("Unable to find dialog [%s]\n", dialog);
    return 0;
  }
  SkinControl* control = Skin_FindControl(record, id);
  if (!control || control->type != CONTROL_BUTTON) {
    Debug_Print("Unable to find control [%s:%s]\n", dialog, id);
    return 0;
  }
  *button = static_cast<Button*>(control->control);
  *found = record;
  return 1;
}

}  // namespace

// Every problem prints. Only with a report hook does it count in problems and go to the hook, with
// its trailing line break removed. The text is formatted into a 1024-byte buffer.
void Skin_Problem(Skin* skin, const std::string& path, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  Text_FormatV(text, sizeof text, format, args);
  va_end(args);
  Debug_Print("%s", text);
  if (!skin->report) return;
  skin->problems++;
  int length = Text_Length(text);
  if (length > 0 && text[length - 1] == '\n') text[length - 1] = 0;
  skin->report(path.c_str(), text, skin->reportData);
}

int Skin_Create(Skin** skin) {
  CHECK_POINTER(skin);
  Skin* s = MEMORY_NEW(Skin);
  s->classHandle = Skin_Class;
  Xml_Create(&s->xml);
  ScriptList_Create(&s->scripts);
  ScriptList_SetDelimiters(s->scripts, '{', '}');
  // Skins use braces as token delimiters, and only unknown keywords print; unknown classes stay
  // silent.
  ScriptList_SetMessages(s->scripts, 0, 1);
  FontSet_Create(&s->fonts);
  // Members come from the container, which is the default one until Skin_SetContainer sets
  // another.
  s->members = SkinMembers{s, ContainerSize, ContainerRead};
  *skin = s;
  return 1;
}

int Skin_Destroy(Skin** skin) {
  CHECK_POINTER(skin);
  Skin* s = *skin;
  if (!s) return 1;
  CHECK_OBJECT(s, Skin_Class);
  *skin = nullptr;
  {
    std::unique_lock<std::mutex> lock(s->mutex);
    // Waits in one-second steps up to SKIN_DESTROY_WAIT_MS. Each wait ends early when threadsEnded
    // is signalled, and the count is checked again under the lock.
    for (int waited = 0; s->threads > 0 && waited < SKIN_DESTROY_WAIT_MS; waited += 1000) {
      Debug_Print("Waiting for skin threads to clear (%d)\n", s->threads);
      s->threadsEnded.wait_for(lock, std::chrono::seconds(1));
    }
    if (s->threads > 0) {
      // Scripts waiting for programs stop waiting; the programs go on.
      Debug_Print("Skin threads still running after %d s (%d): no longer waiting for their programs\n",
                  SKIN_DESTROY_WAIT_MS / 1000, s->threads);
      // stopping is set only after the first wait, and is followed by a further 2 s that ends once
      // threads reaches 0.
      s->stopping = true;
      s->threadsEnded.wait_for(lock, std::chrono::seconds(2), [s] { return s->threads == 0; });
    }
    if (s->threads > 0) {
      Debug_Print("Skin threads did not end (%d): the skin is left in memory\n", s->threads);
      // Returns 0 without freeing anything.
      return 0;
    }
  }
  // Dialogs, fonts, scripts and the document are freed only after the thread count has reached 0.
  for (auto& record : s->dialogs) FreeDialog(record.get());
  s->dialogs.clear();
  FontSet_Destroy(&s->fonts);
  ScriptList_Destroy(&s->scripts);
  Xml_Destroy(&s->xml);
  MEMORY_DELETE(s);
  return 1;
}

int Skin_SetContainer(Skin* skin, Container* container) {
  CHECK_OBJECT(skin, Skin_Class);
  skin->container = container;
  // Setting a container always switches member reads back to it, even after a folder was set.
  skin->members = SkinMembers{skin, ContainerSize, ContainerRead};
  return 1;
}

int Skin_SetMemberFolder(Skin* skin, const char* folder) {
  CHECK_OBJECT(skin, Skin_Class);
  CHECK_POINTER(folder);
  skin->folder = folder;
  // The trailing '/' lets FolderPath join the folder and a name directly.
  if (skin->folder.empty() || skin->folder.back() != '/') skin->folder += '/';
  skin->members = SkinMembers{skin, FolderSize, FolderRead};
  return 1;
}

int Skin_SetMembers(Skin* skin, const SkinMembers* members) {
  CHECK_OBJECT(skin, Skin_Class);
  CHECK_POINTER(members);
  // The accessors are copied, and data is passed back to each call.
  skin->members = *members;
  return 1;
}

int Skin_LoadFile(Skin* skin, const char* name, std::vector<uint8_t>* data) {
  CHECK_OBJECT(skin, Skin_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(data);
  data->clear();
  int64_t size = 0;
  if (!skin->members.getSize(skin->members.data, name, &size)) {
    Debug_Print("Unable to get size [%s]\n", name);
    return 0;
  }
  if (size < 0 || size > kMaxMember) {
    Debug_Print("Member too large [%s] (%lld bytes)\n", name, (long long)size);
    return 0;
  }
  data->resize(size_t(size));
  // A zero-size member gives an empty vector and success without calling read.
  if (size > 0 && !skin->members.read(skin->members.data, name, data->data(), size)) {
    Debug_Print("Unable to load [%s]\n", name);
    // On failure, data is always left empty.
    data->clear();
    return 0;
  }
  return 1;
}

int Skin_LoadText(Skin* skin, const char* text) {
  CHECK_OBJECT(skin, Skin_Class);
  CHECK_POINTER(text);
  if (!Xml_Parse(skin->xml, text)) {
    Debug_Print("Unable to read XML [%s]\n", "text");
    return 0;
  }
  return 1;
}

namespace {

// Reads the member and parses it as the skin's document; shown names it in the failure line.
int ParseMember(Skin* skin, const char* member, const char* shown) {
  std::vector<uint8_t> data;
  if (!Skin_LoadFile(skin, member, &data)) return 0;
  // A terminator is appended because Xml_Parse takes a terminated text.
  data.push_back(0);
  if (Xml_Parse(skin->xml, reinterpret_cast<const char*>(data.data()))) return 1;
  Debug_Print("Unable to read XML [%s]\n", shown);
  return 0;
}

}  // namespace

int Skin_Load(Skin* skin, Container* container, const char* name) {
  CHECK_OBJECT(skin, Skin_Class);
  // A null name reads SKIN_SETTINGS_MEMBER, and the member source switches to the given container.
  if (!name) name = SKIN_SETTINGS_MEMBER;
  Skin_SetContainer(skin, container);
  return ParseMember(skin, name, name);
}

int Skin_LoadSettingsFile(Skin* skin, const char* path) {
  CHECK_OBJECT(skin, Skin_Class);
  CHECK_POINTER(path);
  const char* slash = std::strrchr(path, '/');
  // "skins/blue/settings.xml" makes "skins/blue/" the folder and reads the member "settings.xml";
  // a path with no '/' reads from "./". The temporary string lives through the call, which copies
  // it.
  Skin_SetMemberFolder(skin, slash ? std::string(path, size_t(slash - path + 1)).c_str() : "./");
  return ParseMember(skin, slash ? slash + 1 : path, path);
}

int Skin_MemberExists(Skin* skin, const char* name) {
  int64_t size = 0;
  return skin->members.getSize(skin->members.data, name, &size);
}

int Skin_LoadImageAt(Skin* skin, const char* name, Bitmap* bitmap, const std::string& path) {
  std::vector<uint8_t> data;
  if (!Skin_LoadFile(skin, name, &data)) {
    Skin_Problem(skin, path, "Failed to load required object [%s]\n", name);
    return 0;
  }
  // A name ending in ".jpg", in any letter case, decodes as JPEG; every other name decodes as BMP.
  if (Text_EndsWithNoCase(name, ".jpg")) {
    if (Jpeg_Decode(data.data(), int64_t(data.size()), bitmap)) return 1;
    Skin_Problem(skin, path, "Failed to decode jpg [%s]:%d\n", name, int(data.size()));
    return 0;
  }
  if (Bitmap_LoadBmp(bitmap, data.data(), int64_t(data.size()))) return 1;
  Skin_Problem(skin, path, "Failed to decode bitmap [%s]:%d\n", name, int(data.size()));
  return 0;
}

int Skin_LoadImage(Skin* skin, const char* name, Bitmap* bitmap) {
  CHECK_OBJECT(skin, Skin_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(bitmap);
  return Skin_LoadImageAt(skin, name, bitmap, name);
}

int Skin_LoadFace(Skin* skin, const char* name) {
  // Each face is recorded before it is loaded, so a second request returns 1 at once, even if the
  // first one failed. A face with no ".ttf" member is not an error.
  for (const std::string& face : skin->faces)
    if (Text_CompareNoCase(face.c_str(), name) == 0) return 1;
  skin->faces.push_back(name);
  std::string member = std::string(name) + kFontExtension;
  if (!Skin_MemberExists(skin, member.c_str())) return 1;
  std::vector<uint8_t> data;
  return Skin_LoadFile(skin, member.c_str(), &data) &&
         FontSet_AddFace(skin->fonts, name, data.data(), int64_t(data.size()));
}

int Skin_SetLanguage(Skin* skin, const char* code) {
  CHECK_OBJECT(skin, Skin_Class);
  CHECK_POINTER(code);
  // A code that is empty, for which Text_Copy returns 0, or that contains '.' (which would split
  // the dotted lookup path) leaves "US" in place and returns 0.
  if (!code[0] || !Text_Copy(skin->language, code, sizeof skin->language) || std::strchr(code, '.')) {
    Debug_Print("Unusable language code [%s]\n", code);
    Text_Copy(skin->language, "US", sizeof skin->language);
    return 0;
  }
  return 1;
}

ScriptList* Skin_GetScriptList(Skin* skin) {
  CHECK_OBJECT(skin, Skin_Class);
  return skin->scripts;
}

int Skin_SetSaveFolder(Skin* skin, const char* folder) {
  CHECK_OBJECT(skin, Skin_Class);
  CHECK_POINTER(folder);
  // Only a path starting with '/' is accepted. It is stored under the mutex with a trailing '/'.
  if (folder[0] != '/') {
    Debug_Print("Save folder is not absolute [%s]\n", folder);
    return 0;
  }
  std::lock_guard<std::mutex> guard(skin->mutex);
  skin->saveFolder = folder;
  if (skin->saveFolder.back() != '/') skin->saveFolder += '/';
  return 1;
}

int Skin_CheckInfoHash(Skin* skin, const uint8_t* hash) {
  CHECK_OBJECT(skin, Skin_Class);
  CHECK_POINTER(hash);
  char pinned[2 * SKIN_INFO_HASH_SIZE + 2];
  // With no pinned hash, every torrent is accepted.
  if (!LookupValue(skin, "Application.Option.InfoHash", pinned, sizeof pinned)) return 1;
  uint8_t want[SKIN_INFO_HASH_SIZE];
  // The pinned value must be exactly twice SKIN_INFO_HASH_SIZE hex digits; a malformed one refuses
  // every hash.
  bool wellFormed = Text_Length(pinned) == 2 * SKIN_INFO_HASH_SIZE;
  for (int i = 0; wellFormed && i < 2 * SKIN_INFO_HASH_SIZE; i++) wellFormed = Text_HexDigit(pinned[i]) >= 0;
  if (wellFormed) Text_FromHex(pinned, 2 * SKIN_INFO_HASH_SIZE, want, sizeof want);
  if (wellFormed && std::memcmp(want, hash, SKIN_INFO_HASH_SIZE) == 0) return 1;
  char got[2 * SKIN_INFO_HASH_SIZE + 1];
  Text_ToHex(hash, SKIN_INFO_HASH_SIZE, got, sizeof got + 1);
  Debug_Print("Torrent refused: the skin is made for info hash [%s], not [%s]\n", pinned, got);
  // refused records on the skin that a torrent was turned away.
  skin->refused = true;
  return 0;
}

namespace {

// "Application.<section>.<name>", decoded; a line naming what was missing otherwise.
int LookupEntry(Skin* skin, const char* section, const char* kind, const char* name, char* output, int size) {
  // Section "User" with name "Port" reads "Application.User.Port".
  std::string path = std::string("Application.") + section + "." + name;
  if (LookupValue(skin, path.c_str(), output, size)) return 1;
  Debug_Print("Unable to find %s [%s]\n", kind, name);
  return 0;
}

}  // namespace

int Skin_GetSetting(Skin* skin, const char* name, char* output, int size) {
  CHECK_OBJECT(skin, Skin_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(output);
  return LookupEntry(skin, "User", "setting", name, output, size);
}

int Skin_GetOption(Skin* skin, const char* name, char* output, int size) {
  CHECK_OBJECT(skin, Skin_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(output);
  return LookupEntry(skin, "Option", "option", name, output, size);
}

int Skin_GetOptionFlag(Skin* skin, const char* name, int defaultValue) {
  char value[SKIN_CONTENTS_SIZE];
  if (!Skin_GetOption(skin, name, value, sizeof value)) return defaultValue;
  // A missing option gives the default; Text_ToFlag decides for any value found.
  return Text_ToFlag(value, defaultValue);
}

int Skin_GetString(Skin* skin, const char* dialog, const char* name, char* output, int size) {
  CHECK_OBJECT(skin, Skin_Class);
  CHECK_POINTER(dialog);
  CHECK_POINTER(name);
  CHECK_POINTER(output);
  if (size < 1) return 0;
  output[0] = 0;
  // Language strings sit under Application.Language.<code>.<name>; the text found is then
  // processed with the dialog's values.
  std::string path = std::string("Application.Language.") + skin->language + "." + name;
  if (!LookupValue(skin, path.c_str(), output, size)) {
    Debug_Print("Unable to find string [%s][%s]\n", skin->language, name);
    return 0;
  }
  std::string raw = output;
  Text_Copy(output, raw.c_str(), size);
  return Skin_ProcessText(skin, dialog, output, size);
}

int Skin_ProcessText(Skin* skin, const char* dialog, char* text, int size) {
  CHECK_OBJECT(skin, Skin_Class);
  CHECK_POINTER(dialog);
  CHECK_POINTER(text);
  if (size < 1) return 0;
  void* user = nullptr;
  {
    // Only finding the dialog's values is locked; processing runs outside the skin's lock. An
    // unknown dialog leaves user null.
    std::lock_guard<std::mutex> guard(skin->mutex);
    if (SkinDialog* record = Skin_FindDialogRecord(skin, dialog)) user = Skin_ValuesOf(record);
  }
  // Entities are decoded into a copy one byte larger than size, so ScriptList_Process can write
  // its result back into text.
  std::vector<char> decoded(size_t(size) + 1);
  Xml_DecodeValue(text, decoded.data(), size);
  int consumed = 0, produced = 0;
  return ScriptList_Process(skin->scripts, user, decoded.data(), -1, &consumed, text, size, &produced);
}

namespace {

// Changes a built dialog's record under the skin's lock; 0 with a line when it was not built.
template <class Change>
int ChangeRecord(Skin* skin, const char* dialog, Change change) {
  CHECK_OBJECT(skin, Skin_Class);
  CHECK_POINTER(dialog);
  std::lock_guard<std::mutex> guard(skin->mutex);
  SkinDialog* record = Skin_FindDialogRecord(skin, dialog);
  if (!record) {
    Debug_Print("Unable to find dialog [%s]\n", dialog);
    return 0;
  }
  // change runs with skin->mutex held, so it must not lock that mutex again.
  change(record);
  return 1;
}

}  // namespace

int Skin_SetCommandHandler(Skin* skin, const char* dialog, SkinCommand handler, void* data) {
  return ChangeRecord(skin, dialog, [&](SkinDialog* record) {
    record->handler = handler;
    record->data = data;
  });
}

int Skin_SetValues(Skin* skin, const char* dialog, void* values) {
  return ChangeRecord(skin, dialog, [&](SkinDialog* record) { record->values = values; });
}

// Values set by Skin_SetValues win; otherwise the command handler's data is used.
void* Skin_ValuesOf(SkinDialog* record) { return record->values ? record->values : record->data; }

// Takes no lock; the callers in this file hold skin->mutex when they call it.
SkinDialog* Skin_FindDialogRecord(Skin* skin, const char* name) {
  for (auto& record : skin->dialogs)
    if (Text_CompareNoCase(record->name, name) == 0) return record.get();
  return nullptr;
}

// Scans Application's direct children for a Dialog element whose Name attribute matches, both
// compared ignoring case. Name is read into SKIN_NAME_SIZE bytes.
int Skin_FindDialogElement(Skin* skin, const char* name, XmlNode** node) {
  XmlNode* application = nullptr;
  XmlNode* child = nullptr;
  *node = nullptr;
  if (!Xml_Find(skin->xml, "Application", &application) || !Xml_FirstChild(application, &child)) return 0;
  for (; child; Xml_NextSibling(child, &child)) {
    const char* element = nullptr;
    char found[SKIN_NAME_SIZE];
    Xml_GetName(child, &element);
    if (element && Text_CompareNoCase(element, "Dialog") == 0 &&
        Xml_GetAttribute(child, "Name", found, sizeof found) && Text_CompareNoCase(found, name) == 0) {
      *node = child;
      return 1;
    }
  }
  return 0;
}

int Skin_FindScript(Skin* skin, const char* key, XmlNode** node) {
  XmlNode* scripts = nullptr;
  *node = nullptr;
  // key names a direct child of Application.Script.
  return Xml_Find(skin->xml, "Application.Script", &scripts) && Xml_FindChild(scripts, key, 0, node);
}

int Skin_HasDialog(Skin* skin, const char* name) {
  CHECK_OBJECT(skin, Skin_Class);
  CHECK_POINTER(name);
  XmlNode* node = nullptr;
  std::lock_guard<std::mutex> guard(skin->mutex);
  return Skin_FindDialogElement(skin, name, &node);
}

int Skin_BuildDialog(Skin* skin, const char* name, Dialog** dialog) {
  CHECK_OBJECT(skin, Skin_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(dialog);
  *dialog = nullptr;
  {
    std::lock_guard<std::mutex> guard(skin->mutex);
    // A dialog that is already built is returned as is. Skin_MakeDialog runs outside the lock.
    if (SkinDialog* record = Skin_FindDialogRecord(skin, name)) {
      *dialog = record->dialog;
      return 1;
    }
  }
  std::unique_ptr<SkinDialog> made;
  if (!Skin_MakeDialog(skin, name, &made)) return 0;
  // The hooks get the record's address, which stays fixed because the vector holds unique_ptrs.
  Dialog_SetPaint(made->dialog, Paint, made.get());
  Dialog_SetClick(made->dialog, Click, made.get());
  std::lock_guard<std::mutex> guard(skin->mutex);
  *dialog = made->dialog;
  skin->dialogs.push_back(std::move(made));
  return 1;
}

int Skin_StartDialog(Skin* skin, const char* name, Dialog** dialog) {
  // The Startup script runs only when building succeeded.
  return Skin_BuildDialog(skin, name, dialog) && Skin_RunScript(skin, name, "Startup");
}

int Skin_StopDialog(Skin* skin, const char* name) { return Skin_RunScript(skin, name, "Shutdown"); }

int Skin_Paint(Skin* skin, const char* dialog) {
  CHECK_OBJECT(skin, Skin_Class);
  CHECK_POINTER(dialog);
  SkinDialog* record = nullptr;
  {
    std::lock_guard<std::mutex> guard(skin->mutex);
    record = Skin_FindDialogRecord(skin, dialog);
  }
  // Returns 0 when the dialog was never built, or when its lock was not obtained within
  // DIALOG_LOCK_WAIT_MS.
  if (!record || !Dialog_Lock(record->dialog, DIALOG_LOCK_WAIT_MS)) return 0;
  Paint(record->dialog, record);
  Dialog_Unlock(record->dialog);
  return 1;
}

int Skin_PushControl(Skin* skin, const char* dialog, const char* id) {
  CHECK_OBJECT(skin, Skin_Class);
  CHECK_POINTER(dialog);
  CHECK_POINTER(id);
  Button* button = nullptr;
  SkinDialog* record = nullptr;
  if (!ControlOf(skin, dialog, id, &button, &record) || !Dialog_Lock(record->dialog, DIALOG_LOCK_WAIT_MS)) return 0;
  // The button is activated under the dialog's lock; its script runs after the unlock, as it does
  // for a click.
  Button_Activate(button);
  Dialog_Unlock(record->dialog);
  return Skin_RunScript(skin, record->name, id);
}

int Skin_SetChecked(Skin* skin, const char* dialog, const char* id, int checked) {
  CHECK_OBJECT(skin, Skin_Class);
  CHECK_POINTER(dialog);
  CHECK_POINTER(id);
  Button* button = nullptr;
  SkinDialog* record = nullptr;
  if (!ControlOf(skin, dialog, id, &button, &record) || !Dialog_Lock(record->dialog, DIALOG_LOCK_WAIT_MS)) return 0;
  // Only the check state changes; no script runs.
  Button_SetChecked(button, checked);
  Dialog_Unlock(record->dialog);
  return 1;
}
