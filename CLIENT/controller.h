// Download controller: between the application and the engine. It reads the settings document,
// builds the torrent's settings record and command string, prepares the torrent and checks its data
// on a download thread of its own, starts the engine, notices the completion, publishes progress
// values and runs (headless: logs) the stage scripts. A demonstration mode shows a scripted
// download without any network activity.
#pragma once
#include <cstdint>

#include "CLIENT/torrent.h"
#include "corelib/socket.h"

struct Controller;
struct Manager;

constexpr int CONTROLLER_CREATED = 0;
constexpr int CONTROLLER_CHECKING = 2;
constexpr int CONTROLLER_DOWNLOADING = 3;
constexpr int CONTROLLER_COMPLETE = 4;
constexpr int CONTROLLER_FAILED = 6;

// Why the transfer failed: the preparation's error (TORRENT_ERROR_*, 0 when it has none) or this.
constexpr int CONTROLLER_ERROR_DATA = 2000;  // the save folder, or the check or layout of the files

constexpr int CONTROLLER_VALUE_SIZE = 320;
constexpr int CONTROLLER_NAME_SIZE = 80;
constexpr double CONTROLLER_TIME_LEFT_UNKNOWN = 604800;

int Controller_Create(Controller** controller);
// Cancels and joins the download thread first, then stops the torrent and runs the post-transfer
// step; frees everything.
int Controller_Destroy(Controller** controller);
// The settings document's text (from the container or a loose file); name is for the log line of a
// document that cannot be read.
int Controller_LoadSettings(Controller* controller, const char* text, const char* name);
// "Application.Option.%s" and "Application.User.%s": decoded values; 0 when absent or longer than
// the output (logged).
int Controller_GetOption(Controller* controller, const char* name, char* out, int size);
int Controller_GetOptionInt(Controller* controller, const char* name, int fallback);
int Controller_GetSetting(Controller* controller, const char* name, char* out, int size);
// "Application.%s.%s" of any section (such as "ContextMenu").
int Controller_GetEntry(Controller* controller, const char* section, const char* name, char* out, int size);
// Sets "Application.User.%s", making the document and its elements when missing.
int Controller_SetSetting(Controller* controller, const char* name, const char* value);
// Names compare ignoring ASCII letter case; names up to 79 characters, values up to 319: a longer
// one is not kept (0).
int Controller_SetUserValue(Controller* controller, const char* name, const char* value);
int Controller_GetUserValue(Controller* controller, const char* name, char* out, int size);
int Controller_RemoveUserValue(Controller* controller, const char* name);
// The answers to the preparation's questions (headless: a command-line flag); none answers No.
int Controller_SetMessageHook(Controller* controller, TorrentMessageHook hook, void* value);
// Before Controller_Start: where the user chooses the save location (the window's box). With one,
// "PromptForOutput" TRUE shows the save dialogs; without one (headless) prompting is off and a dialog
// the preparation needs counts as cancelled.
int Controller_SetLocationHook(Controller* controller, TorrentLocationHook hook, void* value);
// A stage script to run ("CheckComplete", ...), on the window's skin; without a hook the script is
// only named in the log. Called on the download thread and the demonstration's timer.
typedef void (*ControllerScriptHook)(const char* script, void* value);
int Controller_SetScriptHook(Controller* controller, ControllerScriptHook hook, void* value);
int Controller_SetDemonstration(Controller* controller, int on);
// A peer contacted as soon as the transfer starts; before Controller_Start.
int Controller_AddPeer(Controller* controller, IpAddress address, int port);
// Before Controller_Start. 1: the Fast extension with every peer while the manager's switch is on,
// for torrents whose trackers never send "UseFast"; 0 (default): only when the tracker asks.
int Controller_SetFastWithoutTracker(Controller* controller, int on);
// Before Controller_Start: the resume accelerator on (1) or off (0); by default (-1) it follows the
// option "AllowKickStart". Its records live in the user's private cache folder.
int Controller_SetResume(Controller* controller, int on);

// Before Controller_Start: port mapping on the internet gateway on (1) or off (0); by default (-1)
// the option "AllowPortMapping" decides when the settings have it, else the manager's setting.
int Controller_SetPortMapping(Controller* controller, int on);

// Starts the transfer once: the settings record, the command string and the download thread.
// 0 without a "Torrent" setting, or with one whose source field is empty or cannot be read (an
// unclosed quote), each with the script "NetworkError"; 0 when already started.
int Controller_Start(Controller* controller, Manager* manager);
// Start / stop the torrent's base; 0 when there is no member.
int Controller_Resume(Controller* controller);
int Controller_Pause(Controller* controller);
int Controller_GetPeersActive(Controller* controller);
int Controller_SetPeersActive(Controller* controller, int active);
int Controller_GetState(Controller* controller);
// Once the state is CONTROLLER_FAILED: the error and the reason logged last by the download thread.
int Controller_GetFailure(Controller* controller, int* error, char* reason, int size);
// What the check of the data on disk found before the transfer began; 0 before the check ended
// (and in the demonstration mode).
int Controller_GetChecked(Controller* controller, struct BaseProgress* checked);
// The base of the transfer's member, or null before the preparation made it.
struct Base* Controller_GetBase(Controller* controller);
// The last stage script run ("" before any), for the log and the tests.
int Controller_GetLastScript(Controller* controller, char* out, int size);
// A value for the skin's scripts: groups "System", "Overall", "Download", "Scanning", "Transfer",
// "Network" (PortMapping, ExternalAddress, ExternalPort, ListenPort), "User", "Language". 0 for an unknown group.
int Controller_GetValue(Controller* controller, const char* group, const char* name, char* out, int size);
// One 10 ms tick of the demonstration mode; nothing when the mode is off.
int Controller_DemoTick(Controller* controller);
