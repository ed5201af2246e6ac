// plaveth: downloads the content of one torrent: the one its attached settings name (or a loose
// settings document), or a TORRENT|URL given on the command line.
#include <cstdio>

#include "corelib/debug.h"
#include "corelib/ffs.h"
#include "corelib/file.h"
#include "corelib/os_process.h"
#include "corelib/socket.h"
#include "corelib/text.h"
#include "tools/download_command.h"
#include "tools/packed_run.h"
#include "tools/peer_endpoint.h"
#include "tools/tool_runtime.h"

namespace {

const char kUsage[] =
    "usage: plaveth TORRENT|URL [--save DIR] [--peer HOST:PORT]... [--port N] [--up-throttle KB] [--down-throttle KB]\n"
    "       [--yes] [--no-fast] [--no-resume] [--no-port-mapping] [--transport tcp|udt|any] [--seed] [-debug] [-window]\n"
    "       downloads the torrent's content into DIR (default: the current folder); --peer names a peer\n"
    "       to contact (repeatable), --port the listening port (default: any free one), --yes overwrites\n"
    "       files of another size, --no-fast turns the Fast extension off, --no-resume neither reads nor\n"
    "       writes the resume record (a later start then checks every piece), --no-port-mapping leaves\n"
    "       the internet gateway alone (by default the listening port is mapped there through UPnP or\n"
    "       NAT-PMP while the download runs), --transport limits listening and contacting to TCP or to UDT\n"
    "       (default any: both are listened on, peers are contacted over TCP and then over UDT), --seed\n"
    "       keeps uploading after completion until interrupted\n"
    "       plaveth [--settings FILE] [--save DIR] [--port N] [--up-throttle KB] [--down-throttle KB] [--yes] [--seed]\n"
    "       [--no-port-mapping] [--transport tcp|udt|any] [--headless]\n"
    "       (an executable made by plaveth-pack, or a loose settings document) downloads the torrent the\n"
    "       settings name, in the skin's window when there is a display (--headless: never); --yes\n"
    "       answers Yes to overwriting files of another size (with a window, a question box asks); the\n"
    "       throttles are KB/s from 0 (no limit) to 10000000; /SavePath, /Port, /UpThrottle and\n"
    "       /DownThrottle are the same switches in their other form\n"
    "       exit codes: 0 done, 1 transfer failed, 2 usage, 3 unusable metainfo or settings, 4 unusable save\n"
    "       folder, 5 interrupted before completion\n";

struct Options {
  DownloadOptions download;
  bool saveGiven = false;
  bool portGiven = false;
  bool transportGiven = false;
  char debugWords[128] = {};
};

ToolParse Refuse(const char* what, const char* argument) {
  std::fprintf(stderr, "plaveth: %s '%s'\n%s", what, argument, kUsage);
  return ToolParse::Bad;
}

bool Is(const char* argument, const char* option) { return Text_Compare(argument, option) == 0; }

// A port from 0 (any free one) to 65535, in decimal digits only.
bool ParsePort(const char* text, int* port) {
  int value = 0;
  for (const char* c = text; *c; c++) {
    if (*c < '0' || *c > '9' || value > 65535) return false;
    value = value * 10 + (*c - '0');
  }
  *port = value;
  return text[0] && value <= 65535;
}

ToolParse ParseOption(int argc, char** argv, int* i, Options* options) {
  const char* argument = argv[*i];
  DownloadOptions& download = options->download;
  if (ToolRuntime_TakeDebugWord(argument, options->debugWords, sizeof options->debugWords)) return ToolParse::Run;
  if (Is(argument, "--save")) {
    if (options->saveGiven) return Refuse("repeated option", argument);
    if (!(download.folder = ToolRuntime_ValueOf(argc, argv, i))) return Refuse("missing folder after", argument);
    options->saveGiven = true;
  } else if (Is(argument, "--peer")) {
    const char* peer = ToolRuntime_ValueOf(argc, argv, i);
    char name[HOST_NAME_SIZE];
    int port = 0;
    if (!peer) return Refuse("missing HOST:PORT after", argument);
    if (!PeerEndpoint_Parse(peer, name, sizeof name, &port)) return Refuse("not a peer address (HOST:PORT)", peer);
    download.peers.push_back(peer);
  } else if (Is(argument, "--port")) {
    const char* value = ToolRuntime_ValueOf(argc, argv, i);
    if (options->portGiven) return Refuse("repeated option", argument);
    if (!value) return Refuse("missing port after", argument);
    if (!ParsePort(value, &download.port)) return Refuse("not a port number (0 to 65535)", value);
    options->portGiven = true;
  } else if (Is(argument, "--transport")) {
    const char* value = ToolRuntime_ValueOf(argc, argv, i);
    if (options->transportGiven) return Refuse("repeated option", argument);
    if (!value) return Refuse("missing transport after", argument);
    if (!(download.transports = ToolRuntime_TransportMask(value))) return Refuse("not a transport (tcp, udt, any)", value);
    options->transportGiven = true;
  } else if (Is(argument, "--up-throttle") || Is(argument, "--down-throttle")) {
    const char*& throttle = Is(argument, "--up-throttle") ? download.upThrottle : download.downThrottle;
    if (throttle) return Refuse("repeated option", argument);
    if (!(throttle = ToolRuntime_ValueOf(argc, argv, i))) return Refuse("missing value after", argument);
    if (!ToolRuntime_IsThrottle(throttle)) return Refuse("not a rate in KB/s (0 to 10000000)", throttle);
  } else if (Is(argument, "--seed") || Is(argument, "--yes") || Is(argument, "--no-fast") || Is(argument, "--no-resume") ||
             Is(argument, "--no-port-mapping")) {
    bool& flag = Is(argument, "--seed")        ? download.seed
                 : Is(argument, "--yes")       ? download.yes
                 : Is(argument, "--no-fast")   ? download.noFast
                 : Is(argument, "--no-resume") ? download.noResume
                                               : download.noPortMapping;
    if (flag) return Refuse("repeated option", argument);
    flag = true;
  } else if (argument[0] == '-') {
    return Refuse("unknown option", argument);
  } else if (download.source) {
    return Refuse("unexpected argument", argument);
  } else {
    download.source = argument;
  }
  return ToolParse::Run;
}

// One source and each option at most once (--peer as often as wanted); anything else is refused.
ToolParse ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; i++) {
    if (Is(argv[i], "--help") || Is(argv[i], "-h")) return ToolParse::Help;
    if (ParseOption(argc, argv, &i, options) == ToolParse::Bad) return ToolParse::Bad;
  }
  if (!options->download.source) {
    std::fprintf(stderr, "%s", kUsage);
    return ToolParse::Bad;
  }
  return ToolParse::Run;
}

// The packed run's options: the Linux forms and the switches as the settings' publisher knows them
// (first character "/" or "-", letter case ignored).
const char** PackedValue(const char* argument, PackedOptions* o) {
  struct Name {
    const char* option;
    const char* name;
    const char** value;
  } names[] = {{"--save", "SavePath", &o->savePath},
               {"--port", "Port", &o->port},
               {"--up-throttle", "UpThrottle", &o->upThrottle},
               {"--down-throttle", "DownThrottle", &o->downThrottle},
               {"--transport", nullptr, &o->transport},
               {"--settings", nullptr, &o->settingsFile}};
  for (const Name& n : names)
    if (Is(argument, n.option) ||
        (n.name && (argument[0] == '/' || argument[0] == '-') && Text_CompareNoCase(argument + 1, n.name) == 0))
      return n.value;
  return nullptr;
}

ToolParse ParsePacked(int argc, char** argv, PackedOptions* o, char* debugWords, int size) {
  for (int i = 1; i < argc; i++) {
    const char* argument = argv[i];
    if (Is(argument, "--help") || Is(argument, "-h")) return ToolParse::Help;
    if (const char** value = PackedValue(argument, o)) {
      if (*value) return Refuse("repeated option", argument);
      if (!(*value = ToolRuntime_ValueOf(argc, argv, &i))) return Refuse("missing value after", argument);
    } else if (Is(argument, "--yes") || Is(argument, "--seed") || Is(argument, "--headless") ||
               Is(argument, "--no-port-mapping")) {
      bool& flag = Is(argument, "--yes")        ? o->yes
                   : Is(argument, "--seed")     ? o->seed
                   : Is(argument, "--headless") ? o->headless
                                                : o->noPortMapping;
      if (flag) return Refuse("repeated option", argument);
      flag = true;
    } else if (!ToolRuntime_TakeDebugWord(argument, debugWords, size)) {
      return Refuse(argument[0] == '-' || argument[0] == '/' ? "unknown option" : "unexpected argument", argument);
    }
  }
  int port = 0;
  if (o->port && !ParsePort(o->port, &port)) return Refuse("not a port number (0 to 65535)", o->port);
  if (!ToolRuntime_TransportMask(o->transport)) return Refuse("not a transport (tcp, udt, any)", o->transport);
  const char* throttles[] = {o->upThrottle, o->downThrottle};
  for (const char* throttle : throttles)
    if (throttle && !ToolRuntime_IsThrottle(throttle)) return Refuse("not a rate in KB/s (0 to 10000000)", throttle);
  return ToolParse::Run;
}

// A packed run: "--settings" is given, or the executable carries a container. An executable that
// is longer or shorter than its image was packed and then damaged (most likely cut short by a
// download): its packed run says so.
bool IsPacked(int argc, char** argv, char* self, int size) {
  for (int i = 1; i < argc; i++)
    if (Is(argv[i], "--settings")) return true;
  int found = 0;
  int64_t start = 0, image = 0, fileSize = 0;
  if (!Os_GetExecutablePath(self, size) || !Container_Locate(self, &found, &start)) return false;
  return found || (Os_GetImageSize(self, &image, &fileSize) && image != fileSize);
}

int MainPacked(int argc, char** argv, const char* self) {
  PackedOptions options;
  options.executable = self;
  char debugWords[128] = {};
  int code = ToolRuntime_ExitOf(ParsePacked(argc, argv, &options, debugWords, sizeof debugWords), kUsage);
  if (code != TOOL_RUN) return code;
  ToolRuntime_Start("plaveth.log", debugWords);
  int result = PackedRun_Main(&options);
  ToolRuntime_Stop();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  char self[FILE_NAME_SIZE] = "";
  if (IsPacked(argc, argv, self, sizeof self)) return MainPacked(argc, argv, self);
  Options options;
  int code = ToolRuntime_ExitOf(ParseOptions(argc, argv, &options), kUsage);
  if (code != TOOL_RUN) return code;
  ToolRuntime_Start("plaveth.log", options.debugWords);
  int result = DownloadCommand_Run(&options.download);
  ToolRuntime_Stop();
  return result;
}
