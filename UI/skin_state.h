// The skin's records, shared by the files that load, build, script and check it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "UI/skin.h"

struct Bitmap;
struct Container;
struct Dialog;
struct FontSet;
struct ScriptList;
struct Xml;
struct XmlNode;

// A control as the skin knows it, with the properties its setters take together, so that an
// element that sets some of them keeps the others.
struct SkinControl {
  char id[SKIN_NAME_SIZE] = "";
  char contents[SKIN_CONTENTS_SIZE] = "";
  int number = 0;
  int type = 0;
  void* control = nullptr;  // owned by the dialog
  double pulseRate = 0, switchRate = 0, window = 1.0;
  int pulseBlend = 0, switchBlend = 0, transition = 3, reverse = 0, mode = 1;
  char font[32] = "Arial";
  int fontWidth = 6, fontHeight = 14, fontStyle = 0;
  int interpolate = 0, interpolateWindow = 1;
};

struct SkinDialog {
  Skin* skin = nullptr;
  char name[SKIN_NAME_SIZE] = "";
  Dialog* dialog = nullptr;
  SkinCommand handler = nullptr;
  void* data = nullptr;
  void* values = nullptr;  // for the keyword providers; null: data
  std::vector<std::unique_ptr<SkinControl>> controls;
};

struct Skin {
  const char* classHandle;
  Xml* xml = nullptr;
  ScriptList* scripts = nullptr;
  FontSet* fonts = nullptr;
  SkinMembers members{};
  Container* container = nullptr;
  std::string folder;
  std::string saveFolder;
  char language[SKIN_LANGUAGE_SIZE] = "US";
  std::vector<std::unique_ptr<SkinDialog>> dialogs;
  std::vector<std::string> faces;  // font names already looked up among the members

  std::mutex mutex;  // the dialog list, the thread count
  std::condition_variable threadsEnded;
  int threads = 0;
  // Scripts change the dialogs in the order they were started: each takes its turn, and gives it
  // up at its end or when it starts a program (which may run long).
  uint64_t nextTurn = 0;
  uint64_t turn = 0;
  std::condition_variable turnChanged;
  std::atomic<bool> stopping{false};
  std::atomic<bool> refused{false};

  // Set while Skin_Check runs: every problem also goes to the report.
  SkinReport report = nullptr;
  void* reportData = nullptr;
  int problems = 0;
};

// A problem with the skin's content: printed, counted and reported to a running check. path names
// the element ("Dialog[Main].Control.Button[OK]").
void Skin_Problem(Skin* skin, const std::string& path, const char* format, ...);

// Lookups (skin.cpp).
SkinDialog* Skin_FindDialogRecord(Skin* skin, const char* name);
// The user value of the keyword providers for the dialog's texts.
void* Skin_ValuesOf(SkinDialog* record);
int Skin_FindDialogElement(Skin* skin, const char* name, XmlNode** node);
int Skin_FindScript(Skin* skin, const char* key, XmlNode** node);
int Skin_LoadFace(Skin* skin, const char* name);
int Skin_LoadImageAt(Skin* skin, const char* name, Bitmap* bitmap, const std::string& path);
int Skin_MemberExists(Skin* skin, const char* name);

// Building (skin_build.cpp). The dialog is locked by the caller when it is shared.
int Skin_ApplyGeneral(Skin* skin, SkinDialog* record, XmlNode* setting, const std::string& path);
int Skin_ApplyControl(Skin* skin, SkinDialog* record, SkinControl* control, XmlNode* element, const std::string& path);
int Skin_ControlType(const char* element);  // CONTROL_*, 0 when unknown
// The dialog record built from the document, not added to the skin's list.
int Skin_MakeDialog(Skin* skin, const char* name, std::unique_ptr<SkinDialog>* made);
SkinControl* Skin_FindControl(SkinDialog* record, const char* id);
int Skin_Attribute(XmlNode* node, const char* name, char* output, int size);  // 0 when absent
int Skin_Value(XmlNode* node, char* output, int size);                        // decoded

// Values in arguments (skin_script.cpp): substitutes the keywords of one argument, refusing a
// value that leaves the save folder or is not a plain name where a name belongs.
int Skin_SubstituteArgument(Skin* skin, SkinDialog* record, const std::string& field, std::string* result);
// Splits parameters into fields: blanks separate, double quotes group, "" inside quotes is one quote.
