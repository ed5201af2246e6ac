// The whole-skin check a publisher runs before shipping: every dialog built, every script a button
// or a step names present, every control a step names there, every keyword known.
#include <cstring>

#include "UI/bitmap.h"
#include "UI/dialog.h"
#include "UI/script.h"
#include "UI/skin_state.h"
#include "corelib/debug.h"
#include "corelib/text.h"
#include "corelib/xml.h"

static const char THIS_MODULE[] = "UI/skin_check";

namespace {

// Step names a script may hold, matched without regard to case; any other element in a script is
// reported as an unknown step and its other checks are skipped.
constexpr const char* kSteps[] = {"Execute", "IsChecked", "Delete", "Push", "Open",
                                  "Explore", "Command",   "Control", "General"};

const char* NameOf(XmlNode* node) {
  const char* name = nullptr;
  Xml_GetName(node, &name);
  return name ? name : "";
}

bool IsElement(XmlNode* node) {
  int type = XML_ELEMENT;
  Xml_GetType(node, &type);
  return type == XML_ELEMENT;
}

// Keys join the dialog name and the script name, so "Main" and "Ok" give "MainOk". A key of
// SKIN_NAME_SIZE characters or more counts as missing without a lookup, the same limit
// Skin_RunScript applies.
bool ScriptExists(Skin* skin, const std::string& key) {
  XmlNode* script = nullptr;
  return key.size() < SKIN_NAME_SIZE && Skin_FindScript(skin, key.c_str(), &script);
}

// Whether the dialog's "Control" section has a control of that ID.
bool ControlExists(XmlNode* dialog, const char* id) {
  // False when there is no Control section; only element children count, and IDs compare without
  // regard to case.
  XmlNode* section = nullptr;
  XmlNode* child = nullptr;
  if (!Xml_FindChild(dialog, "Control", 0, &section)) return false;
  for (Xml_FirstChild(section, &child); child; Xml_NextSibling(child, &child)) {
    char found[SKIN_NAME_SIZE];
    if (IsElement(child) && Skin_Attribute(child, "ID", found, sizeof found) && Text_CompareNoCase(found, id) == 0)
      return true;
  }
  return false;
}

// Every dialog of the document, by its Name.
std::vector<std::string> DialogNames(Skin* skin) {
  // The buffer is one character longer than SKIN_NAME_SIZE, so a Name of exactly SKIN_NAME_SIZE
  // characters is read whole and caught by the length test instead of being cut to a shorter name
  // that would pass.
  std::vector<std::string> names;
  XmlNode* application = nullptr;
  XmlNode* child = nullptr;
  // Without an Application element, one problem is reported and the list is empty, so the
  // per-dialog checks have nothing to run over.
  if (!Xml_Find(skin->xml, "Application", &application)) {
    Skin_Problem(skin, "Application", "The skin has no Application element\n");
    return names;
  }
  for (Xml_FirstChild(application, &child); child; Xml_NextSibling(child, &child)) {
    if (Text_CompareNoCase(NameOf(child), "Dialog") != 0) continue;
    char name[SKIN_NAME_SIZE + 1] = "";
    if (!Skin_Attribute(child, "Name", name, sizeof name) || !name[0] || Text_Length(name) >= SKIN_NAME_SIZE)
      Skin_Problem(skin, "Dialog", "Dialog needs a Name of at most %d characters\n", SKIN_NAME_SIZE - 1);
    else
      names.push_back(name);
  }
  return names;
}

// Each Button with a non-empty ID needs a script keyed by dialog name plus ID; a Button without an
// ID is passed over without a report.
void CheckButtonScripts(Skin* skin, const std::string& dialog, XmlNode* element) {
  XmlNode* section = nullptr;
  XmlNode* child = nullptr;
  if (!Xml_FindChild(element, "Control", 0, &section)) return;
  for (Xml_FirstChild(section, &child); child; Xml_NextSibling(child, &child)) {
    char id[SKIN_NAME_SIZE];
    if (Text_CompareNoCase(NameOf(child), "Button") != 0 || !Skin_Attribute(child, "ID", id, sizeof id) || !id[0])
      continue;
    if (!ScriptExists(skin, dialog + id))
      Skin_Problem(skin, "Dialog[" + dialog + "].Control.Button[" + id + "]", "Unable to find script [%s%s]\n",
                   dialog.c_str(), id);
  }
}

// The dialog a script belongs to: the longest dialog name its key begins with.
const std::string* OwnerOf(const std::vector<std::string>& dialogs, const char* key) {
  // With dialogs "Main" and "MainSetup", the key "MainSetupNext" begins with both, and the longer
  // one wins. The result points into dialogs and is null when no name matches.
  const std::string* owner = nullptr;
  for (const std::string& name : dialogs)
    if (Text_BeginsWithNoCase(key, name.c_str()) && (!owner || name.size() > owner->size())) owner = &name;
  return owner;
}

// Depth first over every descendant, Image elements included; each Image's decoded value is loaded
// so that Skin_LoadImageAt can report a bad image at its dotted path, and the bitmap is then
// thrown away.
void CheckImages(Skin* skin, XmlNode* node, const std::string& path) {
  XmlNode* child = nullptr;
  for (Xml_FirstChild(node, &child); child; Xml_NextSibling(child, &child)) {
    std::string at = path + "." + NameOf(child);
    if (Text_CompareNoCase(NameOf(child), "Image") == 0) {
      char member[SKIN_CONTENTS_SIZE];
      Skin_Value(child, member, sizeof member);
      Bitmap* picture = nullptr;
      Bitmap_Create(&picture);
      Skin_LoadImageAt(skin, member, picture, at);
      Bitmap_Destroy(&picture);
    }
    CheckImages(skin, child, at);
  }
}

void CheckStep(Skin* skin, const std::string& dialog, XmlNode* element, XmlNode* step, const std::string& path) {
  const char* name = NameOf(step);
  bool known = false;
  for (const char* word : kSteps) known |= Text_CompareNoCase(word, name) == 0;
  if (!known) {
    Skin_Problem(skin, path, "Unknown step [%s]\n", name);
    return;
  }
  // Next scripts are keyed with the owner dialog's name in front, as Skin_RunScript joins them.
  for (const char* attribute : {"SuccessScript", "FailureScript"}) {
    char next[SKIN_NAME_SIZE];
    if (Skin_Attribute(step, attribute, next, sizeof next) && next[0] && !ScriptExists(skin, dialog + next))
      Skin_Problem(skin, path, "Unable to find script [%s%s]\n", dialog.c_str(), next);
  }
  // An IsChecked with no ID is still looked up with an empty ID, so it is reported; an empty Push
  // value is not checked.
  char id[SKIN_NAME_SIZE] = "";
  if (Text_CompareNoCase(name, "IsChecked") == 0) Skin_Attribute(step, "ID", id, sizeof id);
  if (Text_CompareNoCase(name, "Push") == 0) Skin_Value(step, id, sizeof id);
  if ((id[0] || Text_CompareNoCase(name, "IsChecked") == 0) && !ControlExists(element, id))
    Skin_Problem(skin, path, "Unable to find control [%s:%s]\n", dialog.c_str(), id);
  // The same ID rules that ChangeDialog applies when the script runs.
  if (Text_CompareNoCase(name, "Control") == 0) {
    XmlNode* child = nullptr;
    for (Xml_FirstChild(step, &child); child; Xml_NextSibling(child, &child)) {
      if (!IsElement(child)) continue;
      char target[SKIN_NAME_SIZE] = "";
      if (!Skin_Attribute(child, "ID", target, sizeof target) || !target[0])
        Skin_Problem(skin, path, "Control needs an ID [%s:%s]\n", dialog.c_str(), NameOf(child));
      else if (!ControlExists(element, target))
        Skin_Problem(skin, path, "Control hasn't been initialized [%s:%s]\n", dialog.c_str(), target);
    }
  }
  CheckImages(skin, step, path);
}

void CheckScripts(Skin* skin, const std::vector<std::string>& dialogs) {
  XmlNode* scripts = nullptr;
  XmlNode* script = nullptr;
  if (!Xml_Find(skin->xml, "Application.Script", &scripts)) return;
  for (Xml_FirstChild(scripts, &script); script; Xml_NextSibling(script, &script)) {
    if (!IsElement(script)) continue;
    std::string path = std::string("Script.") + NameOf(script);
    // A script that begins with no dialog name, or whose owner's element cannot be found, is
    // reported once and its steps go unchecked.
    const std::string* owner = OwnerOf(dialogs, NameOf(script));
    XmlNode* element = nullptr;
    if (!owner || !Skin_FindDialogElement(skin, owner->c_str(), &element)) {
      Skin_Problem(skin, path, "Script of no dialog [%s]\n", NameOf(script));
      continue;
    }
    XmlNode* step = nullptr;
    for (Xml_FirstChild(script, &step); step; Xml_NextSibling(step, &step))
      if (IsElement(step)) CheckStep(skin, *owner, element, step, path + "." + NameOf(step));
  }
}

// ScriptList_ReadToken gives the length of the token at a '{', or 0, and sets known. The search
// goes on one character later, so a '{' inside a token is looked at too. Null text is skipped.
void CheckTokens(Skin* skin, const char* text, const std::string& path) {
  for (const char* p = text ? std::strchr(text, '{') : nullptr; p; p = std::strchr(p + 1, '{')) {
    int known = 0;
    int length = ScriptList_ReadToken(skin->scripts, p, Text_Length(p), &known);
    if (length && !known) Skin_Problem(skin, path, "Unknown keyword [%.*s]\n", length, p);
  }
}

// Covers node, its later siblings and all their descendants, scanning attribute text and values;
// paths join names with dots.
void CheckKeywords(Skin* skin, XmlNode* node, const std::string& parent) {
  for (; node; Xml_NextSibling(node, &node)) {
    const char* prefix = nullptr;
    const char* name = nullptr;
    const char* attributes = nullptr;
    const char* value = nullptr;
    Xml_GetNode(node, &prefix, &name, &attributes, &value);
    std::string path = parent.empty() ? std::string(name ? name : "") : parent + "." + (name ? name : "");
    CheckTokens(skin, attributes, path);
    CheckTokens(skin, value, path);
    XmlNode* child = nullptr;
    if (Xml_FirstChild(node, &child)) CheckKeywords(skin, child, path);
  }
}

}  // namespace

// The report is set for the run so that Skin_Problem passes problems on, and it is cleared
// afterwards. Returns 1 only when nothing was counted.
int Skin_Check(Skin* skin, SkinReport report, void* data, int* problems) {
  CHECK_POINTER(skin);
  CHECK_POINTER(problems);
  skin->report = report;
  skin->reportData = data;
  skin->problems = 0;
  std::vector<std::string> dialogs = DialogNames(skin);
  for (const std::string& name : dialogs) {
    std::unique_ptr<SkinDialog> made;
    // Building surfaces building problems; the record stays off the skin's list and is freed with
    // made.
    if (Skin_MakeDialog(skin, name.c_str(), &made)) Dialog_Destroy(&made->dialog);
    XmlNode* element = nullptr;
    if (Skin_FindDialogElement(skin, name.c_str(), &element)) CheckButtonScripts(skin, name, element);
  }
  CheckScripts(skin, dialogs);
  XmlNode* top = nullptr;
  if (Xml_GetTop(skin->xml, &top)) CheckKeywords(skin, top, "");
  *problems = skin->problems;
  skin->report = nullptr;
  skin->reportData = nullptr;
  return *problems == 0;
}
