// Dialogs and controls built from the skin's "General" and "Control" sections: the words a skin
// uses for modes, blends, transitions, alignment and styles mapped to the dialog's numbers.
#include <cstring>

#include "UI/animation.h"
#include "UI/bitmap.h"
#include "UI/button.h"
#include "UI/dialog.h"
#include "UI/font.h"
#include "UI/progress.h"
#include "UI/skin_state.h"
#include "UI/static.h"
#include "corelib/debug.h"
#include "corelib/text.h"
#include "corelib/xml.h"

static const char THIS_MODULE[] = "UI/skin_build";

namespace {

// One entry of a word table: a word a skin writes in its XML and the number the dialog code takes
// for it. Lookup compares the word without regard to case.
struct Word {
  const char* text;
  int value;
};

// The element names allowed under a dialog's "Control" section. Skin_ControlType gives 0 for any
// other name, and BuildControl reports that element and skips it.
constexpr Word kControlTypes[] = {
    {"Static", CONTROL_STATIC}, {"Button", CONTROL_BUTTON}, {"Progress", CONTROL_PROGRESS}, {"Animation", CONTROL_ANIMATION}};
constexpr Word kDialogModes[] = {{"Normal", DIALOG_NORMAL}, {"Move", DIALOG_MOVE}, {"Pulse", DIALOG_PULSE}};
constexpr Word kButtonModes[] = {{"Normal", BUTTON_NORMAL},   {"Checked", BUTTON_CHECKED},
                                 {"Clicked", BUTTON_CLICKED}, {"Disabled", BUTTON_DISABLED},
                                 {"Hover", BUTTON_HOVER},     {"HoverChecked", BUTTON_HOVER_CHECKED},
                                 {"Focus", BUTTON_FOCUS},     {"Pulse", BUTTON_PULSE},
                                 {"Hit", BUTTON_HIT}};
constexpr Word kProgressModes[] = {{"Empty", PROGRESS_EMPTY}, {"Full", PROGRESS_FULL}, {"Done", PROGRESS_DONE},
                                   {"Flow", PROGRESS_FLOW},   {"Edge", PROGRESS_EDGE}, {"Pulse", PROGRESS_PULSE}};
constexpr Word kButtonTypes[] = {{"Normal", BUTTON_TYPE_NORMAL}, {"Checkbox", BUTTON_TYPE_CHECKBOX}};
// The blend numbers are passed as they stand to Button_SetPulse, Button_SetSwitch and
// Animation_SetSwitch.
constexpr Word kBlends[] = {{"None", 0},       {"Opacity", 2}, {"Lighten", 3},   {"Darken", 4},     {"Difference", 5},
                            {"Screen", 6},     {"Multiply", 7}, {"Exclusion", 8}, {"Color Dodge", 9}};
constexpr Word kTransitions[] = {{"Square", 1}, {"Sawtooth", 2}, {"Triangle", 3}, {"Random", 4}};
constexpr Word kAnimationModes[] = {
    {"Rate", ANIMATION_RATE}, {"Value", ANIMATION_VALUE}, {"Manual", ANIMATION_MANUAL}};
// "Left" and "Down" map to 0, so Bits accepts them without adding a bit. For example, "Left, Up"
// gives FONT_ALIGN_UP alone.
constexpr Word kAlignments[] = {{"Right", FONT_ALIGN_RIGHT},         {"Up", FONT_ALIGN_UP},
                                {"CenterX", FONT_ALIGN_CENTERX},     {"CenterY", FONT_ALIGN_CENTERY},
                                {"Multiline", FONT_ALIGN_MULTILINE}, {"Wordbreak", FONT_ALIGN_WORDBREAK},
                                {"Left", 0},                         {"Down", 0}};
constexpr Word kStyles[] = {{"Italic", FONT_STYLE_ITALIC}, {"Bold", FONT_STYLE_BOLD}, {"Underline", FONT_STYLE_UNDERLINE}};

// A linear search in which the first case-insensitive match wins. On no match *value is not
// touched, and callers rely on that: an unknown or empty Mode word leaves the mode at 0.
template <size_t N>
bool Lookup(const Word (&table)[N], const char* text, int* value) {
  for (const Word& word : table)
    if (Text_CompareNoCase(word.text, text) == 0) {
      *value = word.value;
      return true;
    }
  return false;
}

// The bits of comma-separated words; an unknown word is a problem with the skin.
template <size_t N>
int Bits(Skin* skin, const std::string& path, const Word (&table)[N], const char* text, const char* what) {
  // Collects the bits of every known word. Spaces are dropped inside words too, so "Bo ld" reads
  // as "Bold". Empty words from ",,", a trailing comma or empty text are skipped without a report.
  // For example, "Italic,,Bold" gives FONT_STYLE_ITALIC | FONT_STYLE_BOLD. An unknown word is
  // reported, but the other words still count.
  int bits = 0;
  std::string word;
  // The loop also visits the terminating zero, so the last word is looked up before the return.
  for (const char* p = text;; p++) {
    if (*p && *p != ',') {
      if (*p != ' ') word += *p;
      continue;
    }
    int value = 0;
    if (Lookup(table, word.c_str(), &value))
      bits |= value;
    else if (!word.empty())
      Skin_Problem(skin, path, "Unknown %s [%s]\n", what, word.c_str());
    word.clear();
    if (!*p) return bits;
  }
}

// Gives "" instead of null, so Is, path concatenation and the %s in reports never receive a null
// name.
const char* NameOf(XmlNode* node) {
  const char* name = nullptr;
  Xml_GetName(node, &name);
  return name ? name : "";
}

bool Is(XmlNode* node, const char* name) { return Text_CompareNoCase(NameOf(node), name) == 0; }

// type starts as XML_ELEMENT, so a node whose type Xml_GetType does not write counts as an
// element. Callers use this to skip non-element children such as text.
bool IsElement(XmlNode* node) {
  int type = XML_ELEMENT;
  Xml_GetType(node, &type);
  return type == XML_ELEMENT;
}

// Attribute readers keep the given value when the attribute is absent.
void Number(XmlNode* node, const char* name, int* value) {
  char text[64];
  if (Skin_Attribute(node, name, text, sizeof text)) *value = int(Text_ToInteger(text));
}

void Real(XmlNode* node, const char* name, double* value) {
  char text[64];
  if (Skin_Attribute(node, name, text, sizeof text)) *value = Text_ToFloat(text);
}

// The current value is passed as Text_ToFlag's default.
void Flag(XmlNode* node, const char* name, int* value) {
  char text[64];
  if (Skin_Attribute(node, name, text, sizeof text)) *value = Text_ToFlag(text, *value);
}

// A word attribute: unknown words print the message and give false.
template <size_t N>
bool WordAttribute(Skin* skin, const std::string& path, XmlNode* node, const char* name, const Word (&table)[N],
                   const char* message, int* value) {
  // The message is a format whose single %s gets the unknown word. After a false result *value is
  // unchanged, because Lookup found no match.
  char text[SKIN_NAME_SIZE];
  if (!Skin_Attribute(node, name, text, sizeof text)) return true;
  if (Lookup(table, text, value)) return true;
  Skin_Problem(skin, path, message, text);
  return false;
}

// Skin_Value decodes a missing value as an empty string, so text always holds a decoded string
// before Text_ToFlag reads it.
int ValueFlag(XmlNode* node, int defaultValue) {
  char text[64];
  Skin_Value(node, text, sizeof text);
  return Text_ToFlag(text, defaultValue);
}

// Sets the dialog's picture for the mode named by "Mode". An unknown mode word is not reported and
// gives mode 0. The bitmap is created and destroyed within this call on every path. A refusal by
// Dialog_SetImage is reported here, so Skin_MakeDialog adds no second "Unusable setting" line.
int GeneralImage(Skin* skin, SkinDialog* record, XmlNode* setting, const std::string& path) {
  char member[SKIN_CONTENTS_SIZE], modeText[SKIN_NAME_SIZE];
  int mode = 0, alpha = 0;
  Skin_Value(setting, member, sizeof member);
  if (Skin_Attribute(setting, "Mode", modeText, sizeof modeText)) Lookup(kDialogModes, modeText, &mode);
  Flag(setting, "Alpha", &alpha);
  Bitmap* picture = nullptr;
  Bitmap_Create(&picture);
  int ok = Skin_LoadImageAt(skin, member, picture, path);
  if (ok && !Dialog_SetImage(record->dialog, mode, alpha, picture)) {
    Skin_Problem(skin, path, "Unusable dialog image [%s] (mode %d)\n", member, mode);
    ok = 0;
  }
  Bitmap_Destroy(&picture);
  return ok;
}

// Sets a control's picture of a mode or frame; 0 when it cannot be read or does not fit.
int ControlImage(Skin* skin, SkinControl* control, XmlNode* child, const std::string& path) {
  // modeText starts empty, so a missing Mode attribute looks up "", which matches no word and
  // leaves the mode at 0.
  char member[SKIN_CONTENTS_SIZE], modeText[SKIN_NAME_SIZE] = "";
  int alpha = 0, mode = 0;
  Skin_Value(child, member, sizeof member);
  Skin_Attribute(child, "Mode", modeText, sizeof modeText);
  Flag(child, "Alpha", &alpha);
  // On a static control the image is reported but 1 is returned, so the dialog still builds and
  // the picture is never loaded.
  if (control->type == CONTROL_STATIC) {
    Skin_Problem(skin, path, "Static text takes no image [%s]\n", member);
    return 1;
  }
  Bitmap* picture = nullptr;
  Bitmap_Create(&picture);
  int ok = Skin_LoadImageAt(skin, member, picture, path);
  if (ok && control->type == CONTROL_BUTTON) {
    Lookup(kButtonModes, modeText, &mode);
    ok = Button_SetImage(static_cast<Button*>(control->control), mode, alpha, picture);
  } else if (ok && control->type == CONTROL_PROGRESS) {
    Lookup(kProgressModes, modeText, &mode);
    ok = Progress_SetImage(static_cast<Progress*>(control->control), mode, alpha, picture);
  } else if (ok) {
    // For an animation the "Frame" attribute, not "Mode", picks the slot, held in the same mode
    // variable; with no Frame it is frame 0. The frame start is set only when "Start" is present.
    auto* animation = static_cast<Animation*>(control->control);
    double start = 0;
    Number(child, "Frame", &mode);
    ok = Animation_SetFrame(animation, mode, alpha, picture);
    char text[64];
    if (ok && Skin_Attribute(child, "Start", text, sizeof text)) {
      Real(child, "Start", &start);
      Animation_SetFrameStart(animation, mode, start);
    }
  }
  // The Bitmap_HasPixels test limits this report to a picture that holds pixels and was still
  // refused by the control's setter.
  if (!ok && Bitmap_HasPixels(picture))
    Skin_Problem(skin, path, "Unusable image [%s] (mode [%s], frame or size)\n", member, modeText);
  Bitmap_Destroy(&picture);
  return ok;
}

// The properties every kind of control has; 1 when the child was one of them.
int Common(SkinControl* control, XmlNode* child, int* ok) {
  void* c = control->control;
  char text[SKIN_CONTENTS_SIZE];
  int type = control->type;
  if (Is(child, "Name")) {
    Skin_Value(child, text, sizeof text);
    *ok = type == CONTROL_BUTTON     ? Button_SetName(static_cast<Button*>(c), text)
          : type == CONTROL_STATIC   ? Static_SetName(static_cast<Static*>(c), text)
          : type == CONTROL_PROGRESS ? Progress_SetName(static_cast<Progress*>(c), text)
                                     : Animation_SetName(static_cast<Animation*>(c), text);
  } else if (Is(child, "Visible") || Is(child, "Disabled")) {
    bool visible = Is(child, "Visible");
    // An empty or unreadable value gives visible for "Visible" and not disabled for "Disabled".
    int on = ValueFlag(child, visible ? 1 : 0);
    if (type == CONTROL_BUTTON)
      visible ? Button_SetVisible(static_cast<Button*>(c), on) : Button_SetDisabled(static_cast<Button*>(c), on);
    else if (type == CONTROL_STATIC)
      visible ? Static_SetVisible(static_cast<Static*>(c), on) : Static_SetDisabled(static_cast<Static*>(c), on);
    else if (type == CONTROL_PROGRESS)
      visible ? Progress_SetVisible(static_cast<Progress*>(c), on) : Progress_SetDisabled(static_cast<Progress*>(c), on);
    else
      visible ? Animation_SetVisible(static_cast<Animation*>(c), on)
              : Animation_SetDisabled(static_cast<Animation*>(c), on);
  } else if (Is(child, "Position")) {
    int x = 0, y = 0;
    Number(child, "X", &x);
    Number(child, "Y", &y);
    if (type == CONTROL_BUTTON) Button_SetPosition(static_cast<Button*>(c), x, y);
    if (type == CONTROL_STATIC) Static_SetPosition(static_cast<Static*>(c), x, y);
    if (type == CONTROL_PROGRESS) Progress_SetPosition(static_cast<Progress*>(c), x, y);
    if (type == CONTROL_ANIMATION) Animation_SetPosition(static_cast<Animation*>(c), x, y);
  } else {
    return 0;
  }
  return 1;
}

int ButtonProperty(Skin* skin, SkinControl* control, XmlNode* child, const std::string& path) {
  auto* button = static_cast<Button*>(control->control);
  // The comma operator drops the setter's result, so Focused and Checked always count as done.
  if (Is(child, "Focused")) return Button_SetFocused(button, ValueFlag(child, 0)), 1;
  if (Is(child, "Checked")) return Button_SetChecked(button, ValueFlag(child, 0)), 1;
  if (Is(child, "Type")) {
    char text[SKIN_NAME_SIZE];
    int type = 0;
    Skin_Value(child, text, sizeof text);
    // An unknown type word is reported but returns 1, so the control still builds.
    if (Lookup(kButtonTypes, text, &type)) return Button_SetType(button, type);
    Skin_Problem(skin, path, "Unknown button type mode [%s]\n", text);
    return 1;
  }
  // Rate and blend start from the values stored in the control, so a Pulse element without Rate
  // keeps the earlier rate. Both are stored only after the blend is accepted. With an unknown
  // blend, neither the control nor the button changes.
  if (Is(child, "Pulse")) {
    double rate = control->pulseRate;
    int blend = control->pulseBlend;
    Real(child, "Rate", &rate);
    if (!WordAttribute(skin, path, child, "Blend", kBlends, "Unknown pulse blend mode [%s]\n", &blend)) return 1;
    control->pulseRate = rate;
    control->pulseBlend = blend;
    return Button_SetPulse(button, rate, blend);
  }
  // Unlike Pulse, each attribute here writes straight into the control. An unknown transition or
  // blend is reported, yet Button_SetSwitch still runs with the value that field held before.
  if (Is(child, "Switch")) {
    Real(child, "Rate", &control->switchRate);
    Flag(child, "Reverse", &control->reverse);
    WordAttribute(skin, path, child, "Transition", kTransitions, "Unknown transition mode [%s]\n", &control->transition);
    WordAttribute(skin, path, child, "Blend", kBlends, "Unknown switch blend mode [%s]\n", &control->switchBlend);
    return Button_SetSwitch(button, control->switchRate, control->switchBlend, control->transition, control->reverse);
  }
  Skin_Problem(skin, path, "Unknown button property [%s]\n", NameOf(child));
  return 1;
}

int StaticProperty(Skin* skin, SkinControl* control, XmlNode* child, const std::string& path) {
  auto* text = static_cast<Static*>(control->control);
  // The Foreground number has its lowest and third bytes swapped, and the top byte is dropped. For
  // example, 0x112233 becomes (0x33 << 16) | 0x2200 | 0x11 = 0x332211.
  if (Is(child, "Color")) {
    int rgb = 0;
    Number(child, "Foreground", &rgb);
    auto value = uint32_t(rgb);
    return Static_SetColour(text, ((value & 0xFF) << 16) | (value & 0xFF00) | ((value >> 16) & 0xFF));
  }
  if (Is(child, "Size")) {
    int width = 0, height = 0;
    Number(child, "Width", &width);
    Number(child, "Height", &height);
    return Static_SetSize(text, width, height);
  }
  // Name, Width, Height and Style are kept in the control, so a later Font element that gives only
  // Height keeps the earlier name and width. Align is applied to the static at once and not kept.
  // A name too long for control->font fails this property.
  if (Is(child, "Font")) {
    char words[SKIN_CONTENTS_SIZE];
    if (Skin_Attribute(child, "Name", words, sizeof words) && !Text_Copy(control->font, words, sizeof control->font)) {
      Skin_Problem(skin, path, "Font name too long [%s]\n", words);
      return 0;
    }
    Number(child, "Width", &control->fontWidth);
    Number(child, "Height", &control->fontHeight);
    if (Skin_Attribute(child, "Style", words, sizeof words)) control->fontStyle = Bits(skin, path, kStyles, words, "font style");
    if (Skin_Attribute(child, "Align", words, sizeof words))
      Static_SetAlign(text, Bits(skin, path, kAlignments, words, "alignment"));
    Skin_LoadFace(skin, control->font);
    return Static_SetFont(text, control->font, control->fontWidth, control->fontHeight, control->fontStyle);
  }
  Skin_Problem(skin, path, "Unknown static property [%s]\n", NameOf(child));
  return 1;
}

int ProgressProperty(Skin* skin, SkinControl* control, XmlNode* child, const std::string& path) {
  auto* bar = static_cast<Progress*>(control->control);
  // The element's text gives the interpolate flag, with the current setting as its default. The
  // Window attribute gives its size.
  if (Is(child, "AlphaInterpolate")) {
    control->interpolate = ValueFlag(child, control->interpolate);
    Number(child, "Window", &control->interpolateWindow);
    return Progress_SetInterpolate(bar, control->interpolate, control->interpolateWindow);
  }
  if (Is(child, "Edge")) {
    int width = 0;
    Number(child, "Width", &width);
    return Progress_SetEdge(bar, width);
  }
  Skin_Problem(skin, path, "Unknown progress property [%s]\n", NameOf(child));
  return 1;
}

int AnimationProperty(Skin* skin, SkinControl* control, XmlNode* child, const std::string& path) {
  auto* animation = static_cast<Animation*>(control->control);
  // Mode and blend are checked before anything is stored. Either unknown word reports, returns 1
  // and leaves the control as it was. Because of ||, an unknown Mode means Blend is not checked,
  // so only one line is printed.
  if (Is(child, "Switch")) {
    int mode = control->mode, blend = control->switchBlend;
    if (!WordAttribute(skin, path, child, "Mode", kAnimationModes, "Unknown switch mode [%s]\n", &mode) ||
        !WordAttribute(skin, path, child, "Blend", kBlends, "Unknown pulse blend mode [%s]\n", &blend))
      return 1;
    control->mode = mode;
    control->switchBlend = blend;
    Real(child, "Rate", &control->switchRate);
    Real(child, "Window", &control->window);
    Flag(child, "Reverse", &control->reverse);
    return Animation_SetSwitch(animation, mode, control->switchRate, control->window, blend, control->reverse);
  }
  Skin_Problem(skin, path, "Unknown animation property [%s]\n", NameOf(child));
  return 1;
}

}  // namespace

int Skin_Attribute(XmlNode* node, const char* name, char* output, int size) {
  return Xml_GetAttribute(node, name, output, size);
}

// A null value is decoded as "", so output is always written by Xml_DecodeValue.
int Skin_Value(XmlNode* node, char* output, int size) {
  const char* raw = nullptr;
  Xml_GetValue(node, &raw);
  return Xml_DecodeValue(raw ? raw : "", output, size);
}

// 0 marks a name that is not in kControlTypes.
int Skin_ControlType(const char* element) {
  int type = 0;
  return Lookup(kControlTypes, element, &type) ? type : 0;
}

// IDs match without regard to case, so "ok" and "OK" name the same control. The search is linear
// and the first match wins.
SkinControl* Skin_FindControl(SkinDialog* record, const char* id) {
  for (auto& control : record->controls)
    if (Text_CompareNoCase(control->id, id) == 0) return control.get();
  return nullptr;
}

// Applies one child of the dialog's "General" section. The value is decoded before the dispatch,
// even for settings that read only attributes. An unknown setting is reported but returns 1.
int Skin_ApplyGeneral(Skin* skin, SkinDialog* record, XmlNode* setting, const std::string& parent) {
  std::string path = parent + "." + NameOf(setting);
  Dialog* dialog = record->dialog;
  char text[SKIN_CONTENTS_SIZE];
  Skin_Value(setting, text, sizeof text);
  if (Is(setting, "Title")) return Dialog_SetTitle(dialog, text);
  if (Is(setting, "Refresh")) {
    if (Dialog_SetRefresh(dialog, int(Text_ToInteger(text)))) return 1;
    Skin_Problem(skin, path, "Unusable refresh [%s]\n", text);
    return 0;
  }
  if (Is(setting, "Focus")) {
    double rate = 0, percent = 0;
    Real(setting, "Rate", &rate);
    Real(setting, "Percent", &percent);
    return Dialog_SetFocusDim(dialog, rate, percent);
  }
  if (Is(setting, "Disabled")) {
    int disabled = Text_ToFlag(text, 0);
    Debug_Print("Disable [%d]\n", disabled);
    return Dialog_SetDisabled(dialog, disabled);
  }
  // The bits are local to this branch. For example, "MoveAll, AlwaysOnTop" gives 3: move-all on
  // and on-top on. Only Dialog_SetOnTop's result is returned.
  if (Is(setting, "Style")) {
    constexpr Word kStyleWords[] = {{"MoveAll", 1}, {"AlwaysOnTop", 2}};
    int bits = Bits(skin, path, kStyleWords, text, "dialog style");
    Dialog_SetMoveAll(dialog, bits & 1);
    return Dialog_SetOnTop(dialog, (bits & 2) != 0);
  }
  if (Is(setting, "Image")) return GeneralImage(skin, record, setting, path);
  Skin_Problem(skin, path, "Unknown dialog setting [%s]\n", NameOf(setting));
  return 1;
}

// Every element child is handled even after one fails, and ok keeps the AND of all results, so a
// single pass reports each bad property. The problem count taken before each child lets the
// generic "Unusable property" line appear only when a handler failed without a report of its own.
int Skin_ApplyControl(Skin* skin, SkinDialog* record, SkinControl* control, XmlNode* element, const std::string& path) {
  (void)record;
  int ok = 1;
  XmlNode* child = nullptr;
  for (Xml_FirstChild(element, &child); child; Xml_NextSibling(child, &child)) {
    if (!IsElement(child)) continue;
    std::string at = path + "." + NameOf(child);
    int reported = skin->problems;
    int done = 1;
    if (Is(child, "Contents")) {
      // The buffer is one byte larger than SKIN_CONTENTS_SIZE, so a decoded text longer than the
      // contents field can reach Text_Copy and be reported there.
      char text[SKIN_CONTENTS_SIZE + 1];
      Skin_Value(child, text, sizeof text);
      if (!Text_Copy(control->contents, text, sizeof control->contents)) {
        Skin_Problem(skin, at, "Contents over %d characters\n", SKIN_CONTENTS_SIZE - 1);
        done = 0;
      }
    } else if (Is(child, "Image")) {
      done = ControlImage(skin, control, child, at);
    } else if (!Common(control, child, &done)) {
      switch (control->type) {
        case CONTROL_BUTTON:
          done = ButtonProperty(skin, control, child, at);
          break;
        case CONTROL_STATIC:
          done = StaticProperty(skin, control, child, at);
          break;
        case CONTROL_PROGRESS:
          done = ProgressProperty(skin, control, child, at);
          break;
        default:
          done = AnimationProperty(skin, control, child, at);
      }
    }
    if (!done && skin->problems == reported) Skin_Problem(skin, at, "Unusable property [%s]\n", NameOf(child));
    ok &= done;
  }
  return ok;
}

namespace {

// Builds one control element of the "Control" section; 0 when the skin is at fault.
int BuildControl(Skin* skin, SkinDialog* record, XmlNode* element, const std::string& section) {
  const char* kind = NameOf(element);
  int type = Skin_ControlType(kind);
  char id[SKIN_NAME_SIZE + 1] = "";
  if (!type) {
    Skin_Problem(skin, section + "." + kind, "Unknown control type [%s]\n", kind);
    return 1;
  }
  if (!Skin_Attribute(element, "ID", id, sizeof id) || !id[0] || Text_Length(id) >= SKIN_NAME_SIZE) {
    Skin_Problem(skin, section + "." + kind, "Control needs an ID [%s:%s]\n", record->name, kind);
    return 0;
  }
  std::string path = section + "." + kind + "[" + id + "]";
  SkinControl* control = Skin_FindControl(record, id);
  if (!control) {
    auto made = std::make_unique<SkinControl>();
    Text_Copy(made->id, id, sizeof made->id);
    made->type = type;
    // Numbers follow the order in which IDs first appear: 0, 1, 2 and so on. If Dialog_AddControl
    // fails, made is freed here.
    made->number = int(record->controls.size());
    if (!Dialog_AddControl(record->dialog, type, made->number, id, &made->control)) {
      Skin_Problem(skin, path, "Unable to setup control [%s:%s]\n", record->name, id);
      return 0;
    }
    control = made.get();
    record->controls.push_back(std::move(made));
  } else if (control->type != type) {
    Skin_Problem(skin, path, "Control [%s:%s] given again as another kind\n", record->name, id);
    return 0;
  }
  return Skin_ApplyControl(skin, record, control, element, path);
}

}  // namespace

// Finds the dialog's element, then applies its "General" section and after it its "Control"
// section. A missing section is reported and the other section is still read, so every problem
// shows. *made is set only on success.
int Skin_MakeDialog(Skin* skin, const char* name, std::unique_ptr<SkinDialog>* made) {
  std::string path = std::string("Dialog[") + name + "]";
  XmlNode* element = nullptr;
  if (!Skin_FindDialogElement(skin, name, &element)) {
    Skin_Problem(skin, path, "Unable to find dialog [%s]\n", name);
    return 0;
  }
  auto record = std::make_unique<SkinDialog>();
  record->skin = skin;
  // The name is checked before Dialog_Create, so this early return has no dialog to destroy.
  if (!Text_Copy(record->name, name, sizeof record->name)) {
    Skin_Problem(skin, path, "Dialog name over %d characters\n", SKIN_NAME_SIZE - 1);
    return 0;
  }
  Dialog_Create(&record->dialog);
  Dialog_SetName(record->dialog, record->name);
  Dialog_SetFonts(record->dialog, skin->fonts);
  int ok = 1;
  const char* sections[] = {"General", "Control"};
  for (const char* section : sections) {
    XmlNode* node = nullptr;
    XmlNode* child = nullptr;
    if (!Xml_FindChild(element, section, 0, &node)) {
      Skin_Problem(skin, path, "Unable to find section [%s] for dialog [%s]\n", section, name);
      ok = 0;
      continue;
    }
    std::string at = path + "." + section;
    for (Xml_FirstChild(node, &child); child; Xml_NextSibling(child, &child)) {
      if (!IsElement(child)) continue;
      int reported = skin->problems;
      // Comparing pointers is enough to pick the handler, because section is taken from the
      // sections array itself.
      int done = section == sections[0] ? Skin_ApplyGeneral(skin, record.get(), child, at)
                                        : BuildControl(skin, record.get(), child, at);
      if (!done && skin->problems == reported) Skin_Problem(skin, at, "Unusable setting [%s]\n", NameOf(child));
      ok &= done;
    }
  }
  // The dialog is destroyed, and record, with its control entries, is freed when it goes out of
  // scope. *made keeps whatever it held before.
  if (!ok) {
    Debug_Print("Dialog [%s] not built\n", name);
    Dialog_Destroy(&record->dialog);
    return 0;
  }
  *made = std::move(record);
  return 1;
}
