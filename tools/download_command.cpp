#include "tools/download_command.h"

#include <cstdio>
#include <string>

#include "BASE/manager.h"
#include "BASE/trnsport.h"
#include "CLIENT/controller.h"
#include "corelib/os_signal.h"
#include "corelib/text.h"
#include "tools/controller_run.h"
#include "tools/peer_endpoint.h"
#include "tools/terminal_text.h"

namespace {

// The command line as the controller's settings: the metainfo, the save folder, the port and the
// peers named by hand. 0 when a peer cannot be found or the folder's name is too long.
int Configure(Controller* c, const DownloadOptions* options) {
  for (const char* text : options->peers) {
    HostRecord host{};
    if (!PeerEndpoint_Resolve(text, &host)) {
      TerminalText_PrintLine(stderr, "plaveth: peer not found: ", text);
      return 0;
    }
    Controller_AddPeer(c, host.address, host.port);
  }
  if (!Controller_SetUserValue(c, "User.SavePath", options->folder)) {
    TerminalText_PrintLine(stderr, "plaveth: save folder name too long: ", options->folder);
    return 0;
  }
  const char* throttles[][2] = {{"User.UpThrottle", options->upThrottle}, {"User.DownThrottle", options->downThrottle}};
  for (const auto& throttle : throttles)
    if (throttle[1] && !Controller_SetUserValue(c, throttle[0], throttle[1])) return 0;
  char port[16];
  Text_Format(port, sizeof port, "%d", options->port);
  // One quoted field ("" for a quote), so that no blank or switch in the name changes the command.
  std::string source = "\"";
  for (const char* at = options->source; *at; at++) source += *at == '"' ? "\"\"" : std::string(1, *at);
  source += '"';
  // Peers on one address are told apart by their ports, so loopback swarms work.
  return Controller_SetSetting(c, "Torrent", source.c_str()) && Controller_SetSetting(c, "AllowLocalIP", "TRUE") &&
         Controller_SetUserValue(c, "User.Port", port);
}

}  // namespace

int DownloadCommand_Run(const DownloadOptions* options) {
  Os_CatchStopSignals();
  Transport_Init();
  Manager* manager = nullptr;
  Controller* controller = nullptr;
  Manager_Create(&manager);
  Controller_Create(&controller);
  // No tracker of ours sends "UseFast": the manager's switch alone decides.
  Manager_SetFastExtension(manager, options->noFast ? 0 : 1);
  Manager_SetTransportTypes(manager, options->transports);
  Controller_SetFastWithoutTracker(controller, 1);
  Controller_SetResume(controller, options->noResume ? 0 : 1);
  if (options->noPortMapping) Controller_SetPortMapping(controller, 0);
  int result = DOWNLOAD_EXIT_USAGE;
  if (Configure(controller, options)) {
    // Data already at the target is checked and kept; a file of another length only with --yes.
    ControllerRunOptions run;
    run.source = options->source;
    run.port = options->port;
    run.seed = options->seed;
    run.yes = options->yes;
    result = ControllerRun_Main(&controller, manager, &run);
  }
  Controller_Destroy(&controller);
  // The engine's threads end first (a piece check may still read); the base then frees the
  // content, its cache (writing back what it still holds) and its storage.
  Manager_Destroy(&manager);
  Transport_Term();
  return result;
}
