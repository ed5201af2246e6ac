#include "tools/packed_run.h"

#include <cstdio>
#include <string>

#include "BASE/manager.h"
#include "BASE/trnsport.h"
#include "CLIENT/controller.h"
#include "CLIENT/controller_values.h"
#include "UI/desktop.h"
#include "UI/skin.h"
#include "corelib/debug.h"
#include "corelib/ffs.h"
#include "corelib/file.h"
#include "corelib/lzhuf.h"
#include "corelib/os_signal.h"
#include "corelib/platform.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "tools/controller_run.h"
#include "tools/download_command.h"
#include "tools/terminal_text.h"
#include "tools/tool_runtime.h"
#include "tools/window_run.h"

namespace {

constexpr char kProduct[] = "Plaveth";
constexpr char kVersion[] = "0.839";
constexpr char kBuild[] = "Beta";

int Refuse(int code, const char* line, const char* detail = "") {
  TerminalText_PrintLine(stderr, line, detail);
  return code;
}

bool ReadMember(Container* container, const char* name, std::string* text) {
  int64_t size = 0;
  if (!Container_GetSize(container, name, &size) || size <= 0 || size > PACKED_SETTINGS_MAX) return false;
  text->assign(size_t(size), '\0');
  return Container_Read(container, name, text->data(), size) == 1;
}

bool ReadFile(const char* path, std::string* text) {
  File* file = nullptr;
  File_Create(&file);
  int64_t size = 0, done = 0;
  bool read = File_Open(file, path, FILE_READ) && File_SeekEnd(file, 0) && File_Tell(file, &size) && size > 0 &&
              size <= PACKED_SETTINGS_MAX;
  if (read) {
    text->assign(size_t(size), '\0');
    read = File_ReadAt(file, 0, text->data(), size, &done) && done == size;
  }
  File_Destroy(&file);
  return read;
}

// The settings document: the loose file, or the member of the executable's container.
bool ReadSettings(const PackedOptions* o, std::string* text) {
  if (o->settingsFile) return ReadFile(o->settingsFile, text);
  Container* container = nullptr;
  Container_Create(&container);
  bool read = Container_OpenAttached(container, o->executable) && Lzhuf_AddCodec(container) &&
              ReadMember(container, PACKED_SETTINGS_MEMBER, text);
  Container_Destroy(&container);
  return read;
}

// 0 when a value is too long to be kept (said on stderr).
bool SetUserValues(Controller* c, const PackedOptions* o) {
  const char* values[][2] = {{"User.SavePath", o->savePath},
                             {"User.Port", o->port},
                             {"User.UpThrottle", o->upThrottle},
                             {"User.DownThrottle", o->downThrottle}};
  for (const auto& value : values)
    if (value[1] && !Controller_SetUserValue(c, value[0], value[1])) {
      TerminalText_PrintLine(stderr, "plaveth: value too long: ", value[1]);
      return false;
    }
  return true;
}

// The options the start-up reads: a second instance ends here (1 returned through *another).
void ApplyOptions(Controller* c, Manager* m, bool* another, ControllerRunOptions* run) {
  char value[CONTROLLER_VALUE_SIZE];
  // Without a name of its own the run locks its torrent, once the metainfo is known.
  run->lockByInfoHash = !Controller_GetOption(c, "UniqueName", value, sizeof value) || !value[0];
  *another = !run->lockByInfoHash && Platform_CheckSingleInstance(value, 1) == 1;
  if (Controller_GetOption(c, "UseFastExtension", value, sizeof value))
    Manager_SetFastExtension(m, int(Text_ToInteger(value)));
  if (Controller_GetSetting(c, "FakeDownload", value, sizeof value) && Text_CompareNoCase(value, "TRUE") == 0)
    run->demonstration = Controller_SetDemonstration(c, 1) == 1;
  if (Controller_GetSetting(c, "Torrent", value, sizeof value)) Debug_Print("Torrent [%s]\n", value);
}

// Where the skin's members come from: the loose settings file's folder or the container.
struct SkinSource {
  const PackedOptions* options;
  Container* container;
};

int LoadSkin(Skin* skin, void* data) {
  auto* source = static_cast<SkinSource*>(data);
  bool loaded = source->options->settingsFile ? Skin_LoadSettingsFile(skin, source->options->settingsFile)
                                              : Skin_Load(skin, source->container, nullptr);
  return loaded && ControllerValues_Register(Skin_GetScriptList(skin));
}

// The download in the skin's window; headless (said in a line) without a display or a "Main" dialog.
int RunShown(const PackedOptions* o, Controller** controller, Manager* manager, const ControllerRunOptions* run) {
  Desktop* desktop = nullptr;
  if (o->headless || !Desktop_Open(&desktop)) {
    if (!o->headless) std::printf("no display: running without a window\n");
    return ControllerRun_Main(controller, manager, run);
  }
  Container* container = nullptr;
  Skin* skin = nullptr;
  Container_Create(&container);
  Skin_Create(&skin);
  SkinSource source{o, container};
  bool opened = o->settingsFile || (Container_OpenAttached(container, o->executable) && Lzhuf_AddCodec(container));
  int result = DOWNLOAD_EXIT_METAINFO;
  if (!opened || !LoadSkin(skin, &source)) {
    Refuse(result, "plaveth: the skin cannot be read");
    Controller_Destroy(controller);
  } else if (!WindowRun_CanShow(skin)) {
    std::printf("the skin has no Main dialog: running without a window\n");
    result = ControllerRun_Main(controller, manager, run);
  } else {
    Skin_ProcessPendingDeletes();
    WindowRunSetup setup{desktop, skin, LoadSkin, &source};
    result = WindowRun_Main(&setup, controller, manager, run);
  }
  Skin_Destroy(&skin);
  Container_Destroy(&container);
  Desktop_Close(&desktop);
  return result;
}

int Run(const PackedOptions* o, const std::string& settings) {
  Manager* manager = nullptr;
  Controller* controller = nullptr;
  Manager_Create(&manager);
  Manager_SetListenPort(manager, 0);
  Manager_SetTransportTypes(manager, ToolRuntime_TransportMask(o->transport));
  Controller_Create(&controller);
  if (o->noPortMapping) Controller_SetPortMapping(controller, 0);
  int result = DOWNLOAD_EXIT_METAINFO;
  bool another = false;
  ControllerRunOptions run;
  run.port = o->port ? int(Text_ToInteger(o->port)) : 0;
  run.seed = o->seed;
  run.yes = o->yes;
  if (!Controller_LoadSettings(controller, settings.c_str(), o->settingsFile ? o->settingsFile : PACKED_SETTINGS_MEMBER)) {
    Refuse(result, "plaveth: the settings document cannot be read");
  } else if (ApplyOptions(controller, manager, &another, &run), another) {
    std::printf("another instance is running; this one ends\n");
    result = DOWNLOAD_EXIT_DONE;
  } else if (!SetUserValues(controller, o)) {
    result = DOWNLOAD_EXIT_USAGE;
  } else {
    result = RunShown(o, &controller, manager, &run);
  }
  Controller_Destroy(&controller);
  Manager_Destroy(&manager);
  return result;
}

}  // namespace

int PackedRun_Main(const PackedOptions* options) {
  char system[TORRENT_TEXT_SIZE] = "";
  Platform_GetOsName(1, system, sizeof system);
  Debug_Print("%s Version %s (%s)\n", kProduct, kVersion, kBuild);
  Debug_Print("Running on %s\n", system);
  std::string settings;
  if (!ReadSettings(options, &settings))
    return Refuse(DOWNLOAD_EXIT_METAINFO, options->settingsFile ? "plaveth: cannot read the settings file "
                                                                 : "plaveth: the attached container is damaged; get the program again",
                  options->settingsFile ? options->settingsFile : "");
  Os_CatchStopSignals();
  Transport_Init();
  int result = Run(options, settings);
  Transport_Term();
  Debug_Print("Successful Exit...\n");
  return result;
}
