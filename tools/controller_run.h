// A download controller run from the command line: started, watched with its check and status on
// the terminal, its end reported in one line, and its exit code (tools/download_command.h) given.
#pragma once

struct Controller;
struct Manager;

struct ControllerRunOptions {
  const char* source = nullptr;  // the metainfo as the user named it; null: the "Torrent" setting
  int port = 0;                // a listening port asked for; 0 lets the system choose
  bool seed = false;           // keep uploading after completion until a stop signal
  bool yes = false;            // answer Yes to the overwrite questions
  bool demonstration = false;  // the controller's demonstration mode is on: ticks every 10 ms
};

// Starts the controller on the manager and waits: until the content is complete with every file
// under its final name and the trackers told, or with seed until a stop signal, or until a stop
// signal or a failure. Destroys the controller at the end; the caller then destroys the manager.
int ControllerRun_Main(Controller** controller, Manager* manager, const ControllerRunOptions* options);
