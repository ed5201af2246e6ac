// The skin: one XML document that holds the application's settings, options, texts per language,
// its dialogs with their controls, and scripts. Dialogs are built from the document with pictures
// read from the skin's members (a packed container, or the files beside a settings.xml); scripts
// run on threads of their own and start programs, delete files, push buttons and change controls.
//
// Everything a skin holds is checked as it is read: a missing picture, a control without an ID, a
// dialog or control that is not there are a line and a 0 result, never a fatal check. Skin_Check
// reports every such problem of a whole skin before it ships.
#pragma once
#include <cstdint>
#include <vector>

struct Container;
struct Bitmap;
struct Dialog;
struct ScriptList;
struct Skin;

constexpr int SKIN_NAME_SIZE = 81;       // dialog names, control IDs, script keys
constexpr int SKIN_CONTENTS_SIZE = 321;  // a control's contents
constexpr int SKIN_LANGUAGE_SIZE = 5;    // up to 4 characters
constexpr int SKIN_DESTROY_WAIT_MS = 10000;
constexpr int SKIN_INFO_HASH_SIZE = 20;
constexpr char SKIN_SETTINGS_MEMBER[] = "settings.xml";
constexpr char SKIN_PENDING_DELETES[] = "pending-deletes";  // in the private cache folder

// Where the skin reads its members from. getSize gives a member's size, read fills exactly size
// bytes; each 0 when the member is not there.
struct SkinMembers {
  void* data;
  int (*getSize)(void* data, const char* name, int64_t* size);
  int (*read)(void* data, const char* name, void* buffer, int64_t size);
};

// The application's handler of a dialog's "Command" steps.
typedef int (*SkinCommand)(const char* dialog, const char* command, void* data);
// One problem found by Skin_Check: the path of the element at fault (such as
// "Dialog[Main].Control.Button[OK].Image") and what is wrong.
typedef void (*SkinReport)(const char* path, const char* problem, void* data);

// An empty document, a script processor with "{" and "}", language "US".
int Skin_Create(Skin** skin);
// Waits up to SKIN_DESTROY_WAIT_MS for the script threads (a line each second). Threads still
// running then stop waiting for their programs; a skin whose threads do not end even so is left
// allocated, with a line, rather than freed under them.
int Skin_Destroy(Skin** skin);

// Members from a container (not owned; null: the default container), from the files of a folder
// (path ending in '/'), or through the caller's reader.
int Skin_SetContainer(Skin* skin, Container* container);
int Skin_SetMemberFolder(Skin* skin, const char* folder);
int Skin_SetMembers(Skin* skin, const SkinMembers* members);
// Reads the member (SKIN_SETTINGS_MEMBER when name is null) from the container and parses it.
// 0 with a line when it cannot be read or parsed.
int Skin_Load(Skin* skin, Container* container, const char* name);
// Reads a settings.xml file; its members are the files in the same folder.
int Skin_LoadSettingsFile(Skin* skin, const char* path);
// Parses a document held in memory; the members stay as set.
int Skin_LoadText(Skin* skin, const char* text);
// The bytes of a member; 0 with a line when it is missing or cannot be read.
int Skin_LoadFile(Skin* skin, const char* name, std::vector<uint8_t>* data);
// A member decoded as a picture: JPEG for names ending in ".jpg", BMP otherwise. 0 with a line
// for a missing member or one that does not decode.
int Skin_LoadImage(Skin* skin, const char* name, Bitmap* bitmap);

int Skin_SetLanguage(Skin* skin, const char* code);
// The processor the application registers its keywords with.
ScriptList* Skin_GetScriptList(Skin* skin);
// The user's save folder (absolute, ending in '/'): keyword values that name paths must stay in it.
int Skin_SetSaveFolder(Skin* skin, const char* folder);
// 1 when the skin pins no torrent ("Application.Option.InfoHash", 40 hexadecimal digits) or the
// pinned one is hash; 0 with a line otherwise, and no script runs on this skin from then on.
int Skin_CheckInfoHash(Skin* skin, const uint8_t* hash);

// Lookups: decoded values, 0 with a line when missing.
int Skin_GetSetting(Skin* skin, const char* name, char* output, int size);
int Skin_GetOption(Skin* skin, const char* name, char* output, int size);
int Skin_GetOptionFlag(Skin* skin, const char* name, int defaultValue);
// The text of a language in the current language, run through the keyword processor with the
// dialog's command data as its user value. 0 with a line for an unknown dialog or text.
int Skin_GetString(Skin* skin, const char* dialog, const char* name, char* output, int size);
// Decodes the text in place and runs it through the keyword processor (at most size - 1 characters).
int Skin_ProcessText(Skin* skin, const char* dialog, char* text, int size);
int Skin_SetCommandHandler(Skin* skin, const char* dialog, SkinCommand handler, void* data);
// The user value the keyword providers get for the dialog's texts; by default the command
// handler's data.
int Skin_SetValues(Skin* skin, const char* dialog, void* values);

// 1 when the skin has a dialog of that name.
int Skin_HasDialog(Skin* skin, const char* name);
// Builds the dialog from its "General" and "Control" sections (once; later calls give the same
// dialog, owned by the skin). Controls of an unknown kind are skipped; 0 with a line when the
// dialog or a part the skin needs (a picture, a control's ID) is missing.
int Skin_BuildDialog(Skin* skin, const char* name, Dialog** dialog);
// Builds the dialog and starts its "Startup" script.
int Skin_StartDialog(Skin* skin, const char* name, Dialog** dialog);
// Starts the dialog's "Shutdown" script.
int Skin_StopDialog(Skin* skin, const char* name);
// Brings the dialog's control texts and values up to date, as before each frame (the dialog does
// this itself when composing).
int Skin_Paint(Skin* skin, const char* dialog);
// As a click of the button; 0 when the control is not a button of a built dialog.
int Skin_PushControl(Skin* skin, const char* dialog, const char* id);
int Skin_SetChecked(Skin* skin, const char* dialog, const char* id, int checked);

// Starts the script dialog + script on a thread of its own; 0 with a line when it cannot start.
int Skin_RunScript(Skin* skin, const char* dialog, const char* script);
// Waits until no script thread runs; 0 when some still run after timeoutMs.
int Skin_WaitScripts(Skin* skin, int timeoutMs);
// Starts the program argv[0] (null-terminated vector, no shell); with wait, until it ends. 1 when
// it started and (waited for) exited with code 0; *exitCode is the code (-1 when not known).
int Skin_Execute(Skin* skin, const char* const* argv, int wait, int* exitCode);

// Deletes the files that "Delete" steps left for the next start, and empties the list.
int Skin_ProcessPendingDeletes();

// Checks the whole skin: every dialog and control builds, every picture member exists and decodes,
// every control has an ID, every script a button or step names exists, every keyword is known.
// Each problem is one report; *problems counts them. 1 when there is none.
int Skin_Check(Skin* skin, SkinReport report, void* data, int* problems);
