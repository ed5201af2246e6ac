// plaveth with its window: the skin's "Main" dialog shows the download live, answers the mouse and
// keyboard and runs the skin's scripts and commands; the window minimises to the tray icon; the
// preparation's questions are asked in a box; closing shuts everything down in order.
#pragma once

struct Controller;
struct ControllerRunOptions;
struct Desktop;
struct Manager;
struct Skin;

// Loads a fresh skin object from where the main one came from (the "About" dialog has its own).
typedef int (*WindowSkinLoader)(Skin* skin, void* data);

struct WindowRunSetup {
  Desktop* desktop;
  Skin* skin;  // loaded, its keywords registered
  WindowSkinLoader loadSkin;
  void* loadData;
};

// 1 when the skin can be shown: it has a "Main" dialog.
int WindowRun_CanShow(Skin* skin);
// Runs the download with its window until the window closes or a stop signal; destroys the
// controller; the exit code of tools/download_command.h (interrupted when closed before the end).
int WindowRun_Main(const WindowRunSetup* setup, Controller** controller, Manager* manager,
                   const ControllerRunOptions* options);
