// A download controller run from the command line: started, watched with its check and status on
// the terminal, its end reported in one line, and its exit code (tools/download_command.h) given.
#pragma once

#include "CLIENT/torrent.h"

struct Controller;
struct ControllerRun;
struct Manager;

struct ControllerRunOptions {
  const char* source = nullptr;  // the metainfo as the user named it; null: the "Torrent" setting
  int port = 0;                // a listening port asked for; 0 lets the system choose
  bool seed = false;           // keep uploading after completion until a stop signal
  bool yes = false;            // answer Yes to the overwrite questions
  bool demonstration = false;  // the controller's demonstration mode is on: ticks every 10 ms
  bool lockByInfoHash = false;  // one instance per torrent: the settings name no instance lock
  TorrentMessageHook ask = nullptr;  // asks the preparation's questions; null: answered by yes
  void* askValue = nullptr;
  TorrentLocationHook askLocation = nullptr;  // lets the user choose the save location; null: never asked
  void* askLocationValue = nullptr;
};

constexpr int CONTROLLER_RUN_GOING_ON = -1;
constexpr int CONTROLLER_RUN_TURN_MS = 100;
constexpr int CONTROLLER_RUN_DEMONSTRATION_TURN_MS = 10;  // the demonstration mode's timer

// Starts the controller on the manager (*code CONTROLLER_RUN_GOING_ON); or 0 with the line that
// says why it could not, and *code the exit code.
int ControllerRun_Begin(Controller* controller, Manager* manager, const ControllerRunOptions* options,
                        ControllerRun** run, int* code);
// One look at the transfer, once a turn: its progress on the terminal; the exit code once it ended
// (complete, failed, or stopped by a signal), else CONTROLLER_RUN_GOING_ON.
int ControllerRun_Step(ControllerRun* run);
// A complete transfer's trackers hear "completed" before the stop: bounded, cut short by a signal.
int ControllerRun_AwaitAnnounces(ControllerRun* run);
int ControllerRun_End(ControllerRun** run);

// Starts the controller on the manager and waits: until the content is complete with every file
// under its final name and the trackers told, or with seed until a stop signal, or until a stop
// signal or a failure. Destroys the controller at the end; the caller then destroys the manager.
int ControllerRun_Main(Controller** controller, Manager* manager, const ControllerRunOptions* options);
