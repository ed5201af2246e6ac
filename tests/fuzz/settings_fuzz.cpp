// libFuzzer target: a publisher's settings document as the packed program reads it. The input is
// the document; it is packed behind a program (stored as it is, then compressed by the project's
// encoder), read back through the attached container, and handed to a controller: the options the
// start-up reads, the settings record and command string of a start (in the demonstration mode, so
// that no download begins; with the save folder's names expanded) and the values the skin asks for.
// The container must give the document back unchanged; every value must fit its buffer; a start
// must run the script its outcome calls for.
#include <cstdint>
#include <cstring>
#include <string>

#include "BASE/manager.h"
#include "CLIENT/controller.h"
#include "corelib/debug.h"
#include "corelib/platform.h"
#include "corelib/text.h"
#include "tests/container_image.h"
#include "tests/fuzz/fuzz_file.h"

using namespace container_image;

namespace {

const char kTarget[] = "settings";
const char kMember[] = "settings.xml";
constexpr int64_t kLargestDocument = 16 << 20;
Manager* gManager = nullptr;
Lzhuf* gCodec = nullptr;

void Require(bool condition, const char* what) {
  if (!condition) FuzzFile_Fail(kTarget, what);
}

void RequireFits(const char* text, size_t size) { Require(std::strlen(text) < size, "value does not fit"); }

// The member as the packed program reads its settings: through the attached container.
bool ReadPacked(const Bytes& file, std::string* text) {
  FuzzFile_Write(kTarget, file.data(), file.size());
  Container* container = nullptr;
  Container_Create(&container);
  int64_t size = 0;
  bool read = Container_OpenAttached(container, gFuzzFilePath) && Lzhuf_AddCodec(container) &&
              Container_GetSize(container, kMember, &size) && size > 0 && size <= kLargestDocument;
  if (read) {
    text->assign(size_t(size), '\0');
    read = Container_Read(container, kMember, text->data(), size) == 1;
  }
  Container_Destroy(&container);
  return read;
}

// The document packed both ways comes back as it went in (a document that begins like a
// compressed stream is not stored as it is).
void CheckPacking(const uint8_t* data, size_t size) {
  const Bytes program = {'#', '!', 'p', 'r', 'o', 'g', 'r', 'a', 'm', '\n'};
  Bytes document(data, data + size);
  std::string text;
  if (!Lzhuf_HasTag(data, int64_t(size))) {
    Require(ReadPacked(Build({{"SETTINGS.XML", document}}, CONTAINER_UPPER_NAMES, program), &text),
            "stored document not read");
    Require(text.size() == size && std::memcmp(text.data(), data, size) == 0, "stored document changed");
  }
  Bytes packed = Compressed(gCodec, data, size);
  if (packed.empty()) return;
  Require(ReadPacked(Build({{"SETTINGS.XML", packed}}, CONTAINER_UPPER_NAMES, program), &text),
          "compressed document not read");
  Require(text.size() == size && std::memcmp(text.data(), data, size) == 0, "compressed document changed");
}

// What the packed program's start-up reads before it runs the transfer.
void ReadStartOptions(Controller* c) {
  char value[CONTROLLER_VALUE_SIZE];
  for (const char* option : {"UniqueName", "UseFastExtension", "AllowKickStart", "AllowPortMapping",
                             "AppendTopLevelDirectory", "WebSeedConnections", "WebSeedRequestKB"}) {
    Controller_GetOption(c, option, value, sizeof value);
    RequireFits(value, sizeof value);
  }
  if (Controller_GetOption(c, "UseFastExtension", value, sizeof value))
    Manager_SetFastExtension(gManager, int(Text_ToInteger(value)));
  Controller_GetSetting(c, "FakeDownload", value, sizeof value);
  RequireFits(value, sizeof value);
}

// The save folder's special names, expanded as the start expands them.
void ExpandSaveFolder(Controller* c) {
  char value[CONTROLLER_VALUE_SIZE];
  if (!Controller_GetSetting(c, "SuggestedOutputPath", value, sizeof value)) return;
  char expanded[TORRENT_TEXT_SIZE];
  if (Platform_ExpandFolderNames(value, expanded, sizeof expanded)) {
    RequireFits(expanded, sizeof expanded);
    Require(expanded[0] != 0, "expanded to nothing");
  }
}

void Start(Controller* c) {
  char torrent[TORRENT_COMMAND_SIZE];
  bool named = Controller_GetSetting(c, "Torrent", torrent, sizeof torrent) && torrent[0];
  Controller_SetDemonstration(c, 1);
  int started = Controller_Start(c, gManager);
  Require(!started || named, "started without a torrent");
  char script[CONTROLLER_NAME_SIZE];
  Controller_GetLastScript(c, script, sizeof script);
  Require(std::strcmp(script, started ? "InitializeComplete" : "NetworkError") == 0, "start ran another script");
  Require(Controller_GetState(c) == (started ? CONTROLLER_CHECKING : CONTROLLER_CREATED), "start left another state");
  for (int tick = 0; tick < 3; tick++) Controller_DemoTick(c);
}

// The values a skin's scripts and texts ask for.
void ReadValues(Controller* c) {
  const char* const values[][2] = {
      {"System", "OutputFile"}, {"System", "OutputPath"}, {"System", "Incrementor"}, {"Overall", "Percent"},
      {"Download", "Percent"},  {"Scanning", "Percent"},  {"Transfer", "Speed"},     {"Transfer", "TimeLeft"},
      {"Transfer", "TotalMBytes"}, {"Language", "Title"}, {"Language", "Percent"},  {"User", "SavePath"},
      {"Network", "ListenPort"},
  };
  for (const auto& value : values) {
    char out[CONTROLLER_VALUE_SIZE];
    Require(Controller_GetValue(c, value[0], value[1], out, sizeof out) == 1, "known group refused");
    RequireFits(out, sizeof out);
  }
  char out[CONTROLLER_VALUE_SIZE];
  for (const char* name : {"Enabled", "Name"}) {
    Controller_GetEntry(c, "ContextMenu", name, out, sizeof out);
    RequireFits(out, sizeof out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzFile_Start(kTarget, "exe");
  Debug_Configure(nullptr, 0);
  Lzhuf_Create(&gCodec);
  Manager_Create(&gManager);
  Manager_SetPortMapping(gManager, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  CheckPacking(data, size);
  std::string text(reinterpret_cast<const char*>(data), size);
  Controller* controller = nullptr;
  Controller_Create(&controller);
  if (Controller_LoadSettings(controller, text.c_str(), kMember)) {
    ReadStartOptions(controller);
    ExpandSaveFolder(controller);
    Start(controller);
    ReadValues(controller);
  }
  Controller_Destroy(&controller);
  return 0;
}
