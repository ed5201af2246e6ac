// plaveth-preview: checks a whole skin and composes one of its dialogs, as the window would show
// it, into a PNG file (and its window shape into a black-and-white one).
#include <cstdio>
#include <string>
#include <vector>

#include "BASE/manager.h"
#include "BASE/trnsport.h"
#include "CLIENT/controller.h"
#include "CLIENT/controller_values.h"
#include "UI/button.h"
#include "UI/dialog.h"
#include "UI/script.h"
#include "UI/skin.h"
#include "corelib/debug.h"
#include "corelib/ffs.h"
#include "corelib/lzhuf.h"
#include "corelib/text.h"
#include "tools/png_out.h"
#include "tools/tool_runtime.h"

namespace {

// Reads the command line into Options and copies its --value entries into givenValues, which
// GivenValue reads later. Then it loads the skin from a settings.xml or a packed container and
// registers the given values ahead of the controller's own providers. It checks the whole skin,
// advances the demonstration download by 10 ms ticks, then builds and composes the named dialog
// with any hover, press or lost focus. The frame, and the shape if asked for, are encoded as PNGs.
// A skin with problems exits with EXIT_SKIN and any other failure with EXIT_FAILED.
const char kUsage[] =
    "usage: plaveth-preview SOURCE [--dialog NAME] [--value CLASS.KEYWORD=TEXT]... [--time SECONDS]\n"
    "                       [--hover ID | --press ID] [--inactive] -o OUT.png [--shape SHAPE.png]\n"
    "  SOURCE is a packed plaveth or a settings.xml whose members are the files beside it. The whole\n"
    "  skin is checked first: each problem is one line and the exit is 3. Then the dialog (Main by\n"
    "  default) is composed at SECONDS after its first frame (0 by default): the keywords given take\n"
    "  their TEXT, the others the values of the demonstration download at that time. --inactive:\n"
    "  the window lost the focus at 0, so it dims over the skin's focus rate.\n";
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_SKIN = 3;
// This caps --time, so Demonstrate makes at most 3600 × 100 = 360000 DemoTick calls.
constexpr double MAX_SECONDS = 3600;
// Fractions of a tick are truncated: --time 0.004 gives 0.4, so no tick runs.
constexpr int DEMO_TICKS_PER_SECOND = 100;  // the demonstration's 10 ms ticks

// One --value entry. ParseValue limits each name to SCRIPT_NAME_MAX characters before copying it
// into these buffers.
struct KeywordValue {
  char group[SCRIPT_NAME_SIZE];
  char keyword[SCRIPT_NAME_SIZE];
  std::string text;
};

// The char pointers point into argv, and null means the option was not given; ParseArgument relies
// on that to refuse a repeated option. seconds is set from time only after every argument has been
// read.
struct Options {
  const char* source = nullptr;
  const char* dialog = nullptr;
  std::vector<KeywordValue> values;
  const char* time = nullptr;
  double seconds = 0;
  const char* hover = nullptr;
  const char* press = nullptr;
  bool inactive = false;
  const char* output = nullptr;
  const char* shape = nullptr;
  char debugWords[128] = {};
};

// The values given on the command line; read by their providers while the frame is composed.
std::vector<KeywordValue> givenValues;

// Prints the complaint and the usage, and returns Bad so callers can return its result directly.
ToolParse Refuse(const char* what, const char* argument) {
  std::fprintf(stderr, "plaveth-preview: %s '%s'\n%s", what, argument, kUsage);
  return ToolParse::Bad;
}

// CLASS.KEYWORD=TEXT: names of 1 to SCRIPT_NAME_MAX characters without delimiters or dots in the
// class; the text may be empty.
bool ParseValue(const char* argument, KeywordValue* value) {
  int dot = Text_FindChar(argument, '.');
  int equals = Text_FindChar(argument, '=');
  // Example "Net.Rate=5": dot is 3 and equals is 8, so the class is "Net", the keyword is the
  // 8-3-1 = 4 characters "Rate", and the text is "5". An empty class or keyword, or an '=' before
  // the first dot, fails here. The text may hold further dots and '='.
  if (dot <= 0 || equals <= dot + 1 || dot > SCRIPT_NAME_MAX || equals - dot - 1 > SCRIPT_NAME_MAX) return false;
  std::string group(argument, size_t(dot)), keyword(argument + dot + 1, size_t(equals - dot - 1));
  // A brace in either name refuses the whole value.
  for (const std::string* name : {&group, &keyword})
    if (name->find_first_of("{}") != std::string::npos) return false;
  Text_Copy(value->group, group.c_str(), sizeof value->group);
  Text_Copy(value->keyword, keyword.c_str(), sizeof value->keyword);
  value->text = argument + equals + 1;
  return true;
}

// Decimal digits with at most one point among them, up to MAX_SECONDS.
bool ParseSeconds(const char* text, double* seconds) {
  int digits = 0, points = 0;
  for (const char* c = text; *c; c++) {
    if (*c >= '0' && *c <= '9') digits++;
    else if (*c == '.') points++;
    else return false;
  }
  // "." alone has no digit and "1.5.2" has two points, so both fail. A sign or exponent fails in
  // the loop above, so the value is never negative.
  if (digits == 0 || points > 1) return false;
  *seconds = Text_ToFloat(text);
  return *seconds <= MAX_SECONDS;
}

// The option's slot for its value, or null for an option without one.
const char** SlotOf(const char* argument, Options* options) {
  if (Text_Compare(argument, "--dialog") == 0) return &options->dialog;
  if (Text_Compare(argument, "--time") == 0) return &options->time;
  if (Text_Compare(argument, "--hover") == 0) return &options->hover;
  if (Text_Compare(argument, "--press") == 0) return &options->press;
  if (Text_Compare(argument, "-o") == 0) return &options->output;
  if (Text_Compare(argument, "--shape") == 0) return &options->shape;
  return nullptr;
}

// i is passed by address, so the loop in ParseOptions continues from wherever ToolRuntime_ValueOf
// leaves it.
ToolParse ParseArgument(int argc, char** argv, int* i, Options* options) {
  const char* argument = argv[*i];
  if (const char** slot = SlotOf(argument, options)) {
    if (*slot) return Refuse("repeated option", argument);
    if (!(*slot = ToolRuntime_ValueOf(argc, argv, i))) return Refuse("missing value after", argument);
  } else if (Text_Compare(argument, "--value") == 0) {
    const char* text = ToolRuntime_ValueOf(argc, argv, i);
    KeywordValue value;
    if (!text) return Refuse("missing CLASS.KEYWORD=TEXT after", argument);
    if (!ParseValue(text, &value)) return Refuse("not CLASS.KEYWORD=TEXT:", text);
    options->values.push_back(value);
  } else if (Text_Compare(argument, "--inactive") == 0) {
    options->inactive = true;
  } else if (!ToolRuntime_TakeDebugWord(argument, options->debugWords, sizeof options->debugWords)) {
    if (argument[0] == '-' || options->source)
      return Refuse(argument[0] == '-' ? "unknown option" : "unexpected argument", argument);
    options->source = argument;
  }
  return ToolParse::Run;
}

ToolParse ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; i++) {
    // Help is checked one argument at a time: "--help --bogus" gives Help, while "--bogus --help"
    // gives Bad.
    if (Text_Compare(argv[i], "--help") == 0 || Text_Compare(argv[i], "-h") == 0) return ToolParse::Help;
    ToolParse parsed = ParseArgument(argc, argv, &i, options);
    if (parsed != ToolParse::Run) return parsed;
  }
  if (!options->source || !options->output) {
    std::fprintf(stderr, "plaveth-preview: SOURCE and -o are needed\n%s", kUsage);
    return ToolParse::Bad;
  }
  // These rules between options run only after every argument has been read, so the order of
  // options does not matter.
  if (options->hover && options->press) return Refuse("only one of --hover and --press:", options->press);
  if (options->inactive && (options->hover || options->press))
    return Refuse("an inactive window takes no input:", "--inactive");
  if (options->time && !ParseSeconds(options->time, &options->seconds))
    return Refuse("not a number of seconds from 0 to 3600:", options->time);
  if (!options->dialog) options->dialog = "Main";
  return ToolParse::Run;
}

// The provider called for each keyword registered by RegisterValues. It matches the token's class
// and keyword names against givenValues without regard to case and formats the first matching text
// with the token's argument. A keyword that matches none is formatted as empty text.
int GivenValue(ScriptList*, const ScriptToken* token, const char* argument, void*, char* output, int room) {
  char group[SCRIPT_NAME_SIZE], keyword[SCRIPT_NAME_SIZE];
  ScriptList_GetClassName(token, group, sizeof group);
  ScriptList_GetKeywordName(token, keyword, sizeof keyword);
  for (const KeywordValue& value : givenValues)
    if (Text_CompareNoCase(value.group, group) == 0 && Text_CompareNoCase(value.keyword, keyword) == 0)
      return ScriptList_FormatValue(value.text.c_str(), argument, output, room);
  return ScriptList_FormatValue("", argument, output, room);
}

// The given values first, so that the controller's providers of the same keywords are not added.
int RegisterValues(Skin* skin) {
  ScriptList* list = Skin_GetScriptList(skin);
  // The first Add that fails stops registration before ControllerValues_Register, and Preview then
  // exits with EXIT_FAILED before checking the skin.
  for (const KeywordValue& value : givenValues)
    if (!ScriptList_Add(list, value.group, value.keyword, SCRIPT_TYPE_PROVIDER, GivenValue)) {
      std::fprintf(stderr, "plaveth-preview: value given twice or not usable: %s.%s\n", value.group, value.keyword);
      return 0;
    }
  ControllerValues_Register(list);
  return 1;
}

// A name ending in ".xml", in any case, is read as settings and leaves the container unused.
// Anything else must open as an attached container, with the Lzhuf codec added before Skin_Load
// reads from it.
int LoadSkin(Skin* skin, Container* container, const char* source) {
  if (Text_EndsWithNoCase(source, ".xml")) return Skin_LoadSettingsFile(skin, source);
  if (!Container_OpenAttached(container, source) || !Lzhuf_AddCodec(container)) {
    std::fprintf(stderr, "plaveth-preview: %s: neither a settings.xml nor a packed program\n", source);
    return 0;
  }
  return Skin_Load(skin, container, nullptr);
}

// Problems go to stdout, one line each, while the count goes to stderr in Preview.
void PrintProblem(const char* path, const char* problem, void*) { std::printf("%s: %s\n", path, problem); }

// Only logs the command and returns 1. The controller passed as context by Preview is not used.
int IgnoreCommand(const char* dialog, const char* command, void*) {
  Debug_Print("Preview: command [%s] of [%s] not run\n", command, dialog);
  return 1;
}

// The demonstration download at the given time: its settings from the skin, a tick per 10 ms.
// 0 when the skin's settings cannot start one (no "Torrent" setting): the values then stay those
// of a download not yet started.
int Demonstrate(Skin* skin, Controller* controller, Manager* manager, double seconds) {
  std::vector<uint8_t> settings;
  if (!Skin_LoadFile(skin, SKIN_SETTINGS_MEMBER, &settings)) return 0;
  std::string text(settings.begin(), settings.end());
  if (!Controller_LoadSettings(controller, text.c_str(), SKIN_SETTINGS_MEMBER)) return 0;
  // Demonstration mode is set after the settings are loaded and before the start. Each earlier
  // failure returns 0, and Preview goes on with the values of a download not yet started.
  Controller_SetDemonstration(controller, 1);
  if (!Controller_Start(controller, manager)) return 0;
  // The ticks run back to back with no waiting: --time 2.5 gives 250 calls.
  long ticks = long(seconds * DEMO_TICKS_PER_SECOND);
  for (long tick = 0; tick < ticks; tick++) Controller_DemoTick(controller);
  return 1;
}

// A point of the dialog that lies on the button of that ID: the first of its rows, top down.
int ButtonPoint(Dialog* dialog, const char* id, int* x, int* y) {
  int type = 0, width = 0, height = 0;
  void* control = nullptr;
  if (!Dialog_FindControl(dialog, id, &type, &control) || type != CONTROL_BUTTON) {
    std::fprintf(stderr, "plaveth-preview: no button '%s' in the dialog\n", id);
    return 0;
  }
  Dialog_GetSize(dialog, &width, &height);
  // Row by row, so the point found is the leftmost one on the topmost row the button covers. This
  // takes up to width × height hit tests.
  for (*y = 0; *y < height; (*y)++)
    for (*x = 0; *x < width; (*x)++)
      if (Button_HitTest(static_cast<Button*>(control), *x, *y)) return 1;
  std::fprintf(stderr, "plaveth-preview: the button '%s' lies outside the dialog\n", id);
  return 0;
}

// The first frame at 0 with the input already given (so a button shows its state without a
// switch from Normal), then the frame at the time asked for.
int Compose(Dialog* dialog, const Options& o) {
  // The focus is set before any input and before the first Compose, so the frame at 0 already has
  // it.
  Dialog_SetFocus(dialog, o.inactive ? 0 : 1);
  const char* id = o.hover ? o.hover : o.press;
  int x = 0, y = 0;
  if (id && !ButtonPoint(dialog, id, &x, &y)) return 0;
  // A press also moves the mouse to the point first, so the button sees the pointer over it before
  // the button goes down.
  if (id) Dialog_MouseMove(dialog, x, y);
  if (o.press) Dialog_MouseDown(dialog, x, y);
  // ParseSeconds never yields a negative value, so the second Compose is skipped only for 0. The
  // dialog's frame is then the last one composed.
  return Dialog_Compose(dialog, 0) && (o.seconds <= 0 || Dialog_Compose(dialog, o.seconds));
}

int WriteOutputs(Dialog* dialog, const Options& o) {
  Bitmap* frame = Dialog_GetFrame(dialog);
  std::vector<DialogRect> shape;
  std::vector<uint8_t> png;
  int width = 0, height = 0;
  Dialog_GetSize(dialog, &width, &height);
  // A frame and a shape are both needed even without --shape.
  if (!frame || !Dialog_GetShape(dialog, &shape)) {
    std::fprintf(stderr, "plaveth-preview: the dialog '%s' has no picture\n", o.dialog);
    return 0;
  }
  if (!PngOut_Picture(frame, &png) || !PngOut_Save(o.output, png)) {
    std::fprintf(stderr, "plaveth-preview: %s cannot be written\n", o.output);
    return 0;
  }
  // The png vector is reused, and PngOut_Shape clears it before encoding the shape.
  if (o.shape && !(PngOut_Shape(width, height, shape, &png) && PngOut_Save(o.shape, png))) {
    std::fprintf(stderr, "plaveth-preview: %s cannot be written\n", o.shape);
    return 0;
  }
  // This summary goes to stdout after both files are written.
  std::printf("dialog %s: %dx%d, %d shape rectangles\n", o.dialog, width, height, int(shape.size()));
  return 1;
}

int Preview(Skin* skin, const Options& o) {
  int problems = 0;
  // Values are registered before Skin_Check, so the check runs with the given providers in the
  // list.
  if (!RegisterValues(skin)) return EXIT_FAILED;
  if (!Skin_Check(skin, PrintProblem, nullptr, &problems)) {
    std::fprintf(stderr, "plaveth-preview: %d problem%s in the skin\n", problems, problems == 1 ? "" : "s");
    return EXIT_SKIN;
  }
  Controller* controller = nullptr;
  Manager* manager = nullptr;
  // The controller and manager are created even when Demonstrate fails, and are destroyed on every
  // path below.
  Controller_Create(&controller);
  Manager_Create(&manager);
  if (!Demonstrate(skin, controller, manager, o.seconds))
    std::fprintf(stderr, "plaveth-preview: no demonstration download: values are those before a start\n");
  Dialog* dialog = nullptr;
  // The command handler is set only when the dialog was built. Both failures share the message
  // below.
  int done = Skin_BuildDialog(skin, o.dialog, &dialog) && Skin_SetCommandHandler(skin, o.dialog, IgnoreCommand, controller);
  if (!done) std::fprintf(stderr, "plaveth-preview: no dialog '%s' in the skin\n", o.dialog);
  done = done && Compose(dialog, o) && WriteOutputs(dialog, o);
  Controller_Destroy(&controller);
  Manager_Destroy(&manager);
  return done ? 0 : EXIT_FAILED;
}

int Run(const Options& o) {
  // Transport_Init comes before any skin or container exists, and Transport_Term comes after both
  // are destroyed.
  Transport_Init();
  Skin* skin = nullptr;
  Container* container = nullptr;
  Skin_Create(&skin);
  Container_Create(&container);
  // Stays EXIT_FAILED unless Preview runs and returns its own code.
  int result = EXIT_FAILED;
  if (LoadSkin(skin, container, o.source))
    result = Preview(skin, o);
  else
    std::fprintf(stderr, "plaveth-preview: %s: the skin cannot be read\n", o.source);
  Skin_Destroy(&skin);
  Container_Destroy(&container);
  Transport_Term();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int code = ToolRuntime_ExitOf(ParseOptions(argc, argv, &options), kUsage);
  if (code != TOOL_RUN) return code;
  // This copy must happen before Run, because GivenValue reads givenValues while frames are
  // composed.
  givenValues = options.values;
  // The log and debug words start only after the options parse, so usage errors return without
  // them.
  ToolRuntime_Start("plaveth-preview.log", options.debugWords);
  int result = Run(options);
  ToolRuntime_Stop();
  return result;
}
