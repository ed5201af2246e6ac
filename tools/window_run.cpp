/*
 * Runs a download behind the skin's main window on one event loop. Each pass of Loop steps the
 * controller on a timer and takes the requests queued by other threads. It then dispatches display
 * events to the question box, tray, About and main windows, ticks the skin windows and sleeps
 * until the next deadline or a Desktop_Wake. Script commands, tray posts and download-thread
 * questions cross threads through App's mutex-guarded queues and its single Question pointer.
 * Answers return through the condition variable. Shutdown sets closing so that a blocked Ask
 * returns No, then takes down the windows before WindowRun_Main destroys the controller and the
 * run.
 */
#include "tools/window_run.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/content.h"
#include "CLIENT/controller.h"
#include "SHARED/firewall.h"
#include "SHARED/mintray.h"
#include "UI/desktop.h"
#include "UI/dialog.h"
#include "UI/fontset.h"
#include "UI/icon.h"
#include "UI/skin.h"
#include "UI/skin_window.h"
#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/os_signal.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "tools/controller_run.h"
#include "tools/download_command.h"
#include "tools/window_question.h"
#include "tools/window_tray.h"

static const char THIS_MODULE[] = "tools/window_run";

namespace {

constexpr char kMain[] = "Main";
constexpr char kAbout[] = "About";
constexpr char kExitQuestion[] = "Are you sure you want to exit?";

// A question of the download thread, answered on the window thread.
struct Question {
  // A Question lives on Ask's stack, and app->question points to it only while Ask waits.
  std::string text;
  std::string caption;
  bool yesNo = true;
  int answer = TORRENT_ANSWER_NONE;
  // TakeRequests sets asked so that a question gets one box, even though app->question stays set
  // until it is answered.
  bool asked = false;
};

// A command of a skin's script, carried out on the window thread.
struct Command {
  std::string dialog;
  std::string name;
};

struct App {
  const WindowRunSetup* setup;
  Desktop* desktop;
  Skin* skin;
  Controller* controller;
  Manager* manager;
  const ControllerRunOptions* options;
  ControllerRun* run = nullptr;
  // Stays CONTROLLER_RUN_GOING_ON until a step returns an outcome, after which the run is not
  // stepped again.
  int result = CONTROLLER_RUN_GOING_ON;  // the exit code once the transfer ended
  SkinWindow* main = nullptr;
  Skin* aboutSkin = nullptr;
  SkinWindow* about = nullptr;
  FontSet* fonts = nullptr;  // the tray menu's and the question boxes'
  WindowTray* tray = nullptr;
  Firewall* firewall = nullptr;
  std::vector<uint32_t> icon;
  char name[CONTROLLER_VALUE_SIZE] = "";  // the unique name: the questions' caption
  // These two settings act only when they are exactly 1.
  int minimizeOnClose = 0;
  int promptOnExit = 0;
  bool hashChecked = false;
  bool quit = false;
  // The box on screen: the exit question (the window's own) or the download thread's.
  WindowQuestion* box = nullptr;
  // Tells Answered whether the answer closes the window or goes back to Ask.
  bool boxIsExit = false;
  // Between threads.
  std::mutex lock;
  std::condition_variable answered;
  std::deque<Command> commands;
  std::deque<int> posted;  // tray messages: MINTRAY_SC_RESTORE, MINTRAY_MSG_CLOSE
  // Read and written only under lock.
  Question* question = nullptr;
  // Set once, by Shutdown; after it Ask refuses new questions.
  bool closing = false;
};

int OnCommand(const char* dialog, const char* command, void* data) {
  auto* app = static_cast<App*>(data);
  Debug_Print("Command sent [%s]\n", command);
  {
    std::lock_guard<std::mutex> hold(app->lock);
    // Commands are queued, not run here. The wake ends the loop's Desktop_Wait so TakeRequests
    // handles them without delay.
    app->commands.push_back(Command{dialog, command});
  }
  Desktop_Wake(app->desktop);
  return 1;
}

// Paths in the stage scripts' steps must stay in the content's folder, known once the download began.
void OnStageScript(const char* script, void* value) {
  auto* app = static_cast<App*>(value);
  char folder[FILE_NAME_SIZE];
  Base* base = Controller_GetBase(app->controller);
  // The save folder is updated only when the content reports a directory; before a base exists,
  // the script runs without it being set.
  if (base && Content_GetDirectoryName(Base_GetContent(base), folder, sizeof folder)) Skin_SetSaveFolder(app->skin, folder);
  Skin_RunScript(app->skin, kMain, script);
}

// The download thread waits here until the window thread has an answer (No once the window closes).
int Ask(void*, const char* text, const char* caption, uint32_t style, void* value) {
  auto* app = static_cast<App*>(value);
  Question question;
  question.text = text;
  // A missing or empty caption falls back to the unique name.
  question.caption = caption && caption[0] ? caption : app->name;
  // A warning gets an OK-only box, and every other style gets Yes and No.
  question.yesNo = style != TORRENT_STYLE_WARNING;
  std::unique_lock<std::mutex> hold(app->lock);
  // After Shutdown no box can be shown, so the answer is No at once.
  if (app->closing) return TORRENT_ANSWER_NO;
  app->question = &question;
  Desktop_Wake(app->desktop);
  // Waiting releases the lock so the window thread can store the answer. The predicate also covers
  // spurious wake-ups and shutdown.
  app->answered.wait(hold, [&] { return question.answer != TORRENT_ANSWER_NONE || app->closing; });
  // Cleared before returning, because question is a local about to go out of scope.
  app->question = nullptr;
  return question.answer != TORRENT_ANSWER_NONE ? question.answer : TORRENT_ANSWER_NO;
}

void PostToWindow(void* data, int message) {
  auto* app = static_cast<App*>(data);
  std::lock_guard<std::mutex> hold(app->lock);
  // Only queued, with no wake; the message is handled on the loop's next pass.
  app->posted.push_back(message);
}

// logo.ico: every image, for the window manager and the tray to choose from.
void LoadIcon(App* app) {
  std::vector<uint8_t> data;
  if (!Skin_LoadFile(app->skin, "logo.ico", &data)) {
    Debug_Print("Unable to locate default icon\n");
    return;
  }
  Icon* icon = nullptr;
  Icon_Create(&icon);
  IconImage* image = nullptr;
  // When Icon_Load fails, image is still null and the loop adds nothing.
  if (!Icon_Load(icon, data.data(), int64_t(data.size())) || !Icon_First(icon, &image)) Debug_Print("Unable to load icon buffer\n");
  for (; image; Icon_Next(icon, image, &image)) {
    int width = 0, height = 0, depth = 0;
    Icon_GetInfo(icon, image, &width, &height, &depth);
    std::vector<uint32_t> pixels(size_t(width) * size_t(height));
    // Width and height are pushed only after conversion succeeds, so a failed image leaves no
    // header behind.
    if (!Icon_MakeArgb(icon, image, pixels.data(), int64_t(pixels.size()))) continue;
    app->icon.push_back(uint32_t(width));
    app->icon.push_back(uint32_t(height));
    app->icon.insert(app->icon.end(), pixels.begin(), pixels.end());
  }
  Icon_Destroy(&icon);
}

void CloseBox(App* app) {
  WindowQuestion_Destroy(&app->box);
  app->boxIsExit = false;
}

bool DownloadUnfinished(App* app) {
  int state = Controller_GetState(app->controller);
  // Without a base nothing has started yet, so there is nothing unfinished to ask about.
  return Controller_GetBase(app->controller) && state != CONTROLLER_COMPLETE && state != CONTROLLER_FAILED;
}

// "Close": asks first when the settings want it and the download is unfinished.
void Close(App* app) {
  // Only one box may be open, so a close request during a question is dropped, not queued.
  if (app->box) return;  // a question is open: it is answered first
  if (app->promptOnExit == 1 && DownloadUnfinished(app)) {
    // boxIsExit is true only when the box appeared; if it cannot be shown, this falls through and
    // quits without asking.
    app->boxIsExit = WindowQuestion_Create(app->desktop, app->main, app->fonts, kExitQuestion, app->name, 1, &app->box);
    if (app->boxIsExit) return;
  }
  app->quit = true;
}

void ShowMain(App* app) { Desktop_Show(SkinWindow_GetWindow(app->main)); }

void Minimize(App* app) {
  // A 0 from MinTray means the tray did not take the minimise, so the window manager iconifies the
  // window instead.
  if (!MinTray_HandleMessage(WindowTray_GetTray(app->tray), MINTRAY_MSG_SYSCOMMAND, MINTRAY_SC_MINIMIZE, 0))
    Desktop_Iconify(SkinWindow_GetWindow(app->main));
}

void Restore(App* app) {
  if (!MinTray_HandleMessage(WindowTray_GetTray(app->tray), MINTRAY_MSG_SYSCOMMAND, MINTRAY_SC_RESTORE, 0)) ShowMain(app);
}

void CloseAbout(App* app) {
  if (!app->about) return;
  // The dialog is stopped before its window and skin are destroyed.
  Skin_StopDialog(app->aboutSkin, kAbout);
  SkinWindow_Destroy(&app->about);
  Skin_Destroy(&app->aboutSkin);
}

// The "About" dialog: a skin object of its own, over the main window.
void OpenAbout(App* app) {
  if (app->about) return;
  Dialog* dialog = nullptr;
  Skin_Create(&app->aboutSkin);
  // The chain stops at the first failure; app->about is set only by the last step, so after a
  // failure About stays closed and its skin is destroyed.
  bool built = app->setup->loadSkin(app->aboutSkin, app->setup->loadData) &&
               Skin_BuildDialog(app->aboutSkin, kAbout, &dialog) &&
               SkinWindow_Create(app->desktop, dialog, app->main, &app->about);
  if (!built) {
    Debug_Print("Unable to open about dialog\n");
    Skin_Destroy(&app->aboutSkin);
    return;
  }
  Skin_SetCommandHandler(app->aboutSkin, kAbout, OnCommand, app);
  Skin_SetValues(app->aboutSkin, kAbout, app->controller);
  if (Controller_GetBase(app->controller))
    Skin_SetChecked(app->aboutSkin, kAbout, "HTTPOnlyButton", !Controller_GetPeersActive(app->controller));
  Skin_RunScript(app->aboutSkin, kAbout, "Startup");
  Desktop_Show(SkinWindow_GetWindow(app->about));
}

void MainCommand(App* app, const char* command) {
  // Command names match regardless of letter case.
  auto is = [command](const char* name) { return Text_CompareNoCase(command, name) == 0; };
  if (is("Close"))
    Close(app);
  else if (is("Restore") || is("Maximize"))
    Restore(app);
  else if (is("Minimize"))
    Minimize(app);
  else if (is("About"))
    OpenAbout(app);
  else if (is("Start") || is("StartScan"))
    Controller_Resume(app->controller);
  else if (is("Stop") || is("StopScan"))
    Controller_Pause(app->controller);
  else
    Debug_Print("Unknown command [%s]\n", command);
}

void AboutCommand(App* app, const char* command) {
  if (Text_CompareNoCase(command, "Close") == 0)
    CloseAbout(app);
  else if (Text_CompareNoCase(command, "HTTPOnlyToggle") == 0)
    Controller_SetPeersActive(app->controller, !Controller_GetPeersActive(app->controller));
  else
    Debug_Print("Unknown command [%s]\n", command);
}

// Commands of the scripts, the tray's posted messages, and the download thread's question.
void TakeRequests(App* app) {
  // Both queues are swapped out under the lock and handled after it is released, so handlers that
  // queue more work leave it for the next pass.
  std::deque<Command> commands;
  std::deque<int> posted;
  bool ask = false;
  {
    std::lock_guard<std::mutex> hold(app->lock);
    commands.swap(app->commands);
    posted.swap(app->posted);
    // A question is boxed only when no box is on screen; otherwise asked stays false and it waits
    // for a later pass.
    ask = app->question && !app->question->asked && !app->box;
    if (ask) app->question->asked = true;
  }
  for (const Command& c : commands) {
    if (Text_CompareNoCase(c.dialog.c_str(), kAbout) == 0)
      AboutCommand(app, c.name.c_str());
    else
      MainCommand(app, c.name.c_str());
  }
  // Every message other than MINTRAY_MSG_CLOSE restores the window.
  for (int message : posted) message == MINTRAY_MSG_CLOSE ? Close(app) : Restore(app);
  if (ask) {
    Question* q = app->question;
    // q stays valid because Ask remains blocked until its answer is set. If the box cannot be
    // shown, Ask is answered No and woken.
    if (!WindowQuestion_Create(app->desktop, app->main, app->fonts, q->text.c_str(), q->caption.c_str(), q->yesNo, &app->box)) {
      std::lock_guard<std::mutex> hold(app->lock);
      q->answer = TORRENT_ANSWER_NO;
      app->answered.notify_all();
    }
  }
}

void Answered(App* app, int answer) {
  // Read before CloseBox resets it.
  bool exitQuestion = app->boxIsExit;
  CloseBox(app);
  if (exitQuestion) {
    // Only Yes quits; any other answer to the exit question keeps running.
    if (answer == TORRENT_ANSWER_YES) app->quit = true;
    return;
  }
  std::lock_guard<std::mutex> hold(app->lock);
  if (app->question) app->question->answer = answer;
  // The waiting Ask wakes and checks for its answer.
  app->answered.notify_all();
}

void MainEvent(App* app, const DesktopEvent* e, double now) {
  if (e->type == DESKTOP_CLOSE) {
    // With MinimizeOnClose exactly 1, the close box minimises instead of closing.
    if (app->minimizeOnClose == 1)
      Minimize(app);
    else
      Close(app);
    return;
  }
  // Minimised or restored by the window manager (its task bar): the tray follows.
  MinTray* tray = WindowTray_GetTray(app->tray);
  // An iconify or restore done by the window manager is forwarded to the tray as the matching
  // command while the window is not in the tray. It goes no further.
  if ((e->type == DESKTOP_ICONIFIED || e->type == DESKTOP_RESTORED) && !MinTray_IsInTray(tray)) {
    MinTray_HandleMessage(tray, MINTRAY_MSG_SYSCOMMAND, e->type == DESKTOP_ICONIFIED ? MINTRAY_SC_MINIMIZE : MINTRAY_SC_RESTORE, 0);
    return;
  }
  // A question or the "About" dialog is modal: the main window takes no input meanwhile.
  bool input = e->type >= DESKTOP_MOTION && e->type <= DESKTOP_KEY_UP;
  if (!(input && (app->box || app->about))) SkinWindow_HandleEvent(app->main, e, now);
}

void Dispatch(App* app, const DesktopEvent* e, double now) {
  int answer = TORRENT_ANSWER_NONE;
  // The box claims only its own window's events; a 0 lets the event go on to the tray and the
  // other windows.
  if (app->box && WindowQuestion_HandleEvent(app->box, e, &answer)) {
    if (answer != TORRENT_ANSWER_NONE) Answered(app, answer);
  } else if (WindowTray_HandleEvent(app->tray, e)) {
  } else if (app->about && e->window == SkinWindow_GetWindow(app->about)) {
    // The About window can still be closed while a question is open, but takes no other events.
    if (e->type == DESKTOP_CLOSE)
      CloseAbout(app);
    else if (!app->box)
      SkinWindow_HandleEvent(app->about, e, now);
  } else if (e->window == SkinWindow_GetWindow(app->main)) {
    MainEvent(app, e, now);
  }
}

// A skin that pins a torrent runs no script once the metainfo shows another.
void CheckPinnedTorrent(App* app) {
  Base* base = Controller_GetBase(app->controller);
  uint8_t hash[SKIN_INFO_HASH_SIZE];
  // Until the content reports its hash this is retried each step; after the first check it is
  // never repeated.
  if (app->hashChecked || !base || !Content_GetInfoHash(Base_GetContent(base), hash, sizeof hash)) return;
  app->hashChecked = true;
  Skin_CheckInfoHash(app->skin, hash);
}

void Step(App* app, double now, double* nextStep, double* due) {
  // The run is stepped at most once per turn. due is pulled down to the next step so the loop's
  // wait ends in time.
  if (now >= *nextStep) {
    if (app->result == CONTROLLER_RUN_GOING_ON) app->result = ControllerRun_Step(app->run);
    CheckPinnedTorrent(app);
    WindowTray_Refresh(app->tray, app->controller);
    // The demonstration's fast timer only while its download plays.
    bool playing = app->options->demonstration && app->result == CONTROLLER_RUN_GOING_ON;
    // The turn is in milliseconds, so 500 ms sets the next step 0.5 s after now.
    int turn = playing ? CONTROLLER_RUN_DEMONSTRATION_TURN_MS : CONTROLLER_RUN_TURN_MS;
    *nextStep = now + turn / 1000.0;
  }
  *due = std::min(*due, *nextStep);
}

void Loop(App* app) {
  // Starting at 0 makes the first pass step at once.
  double nextStep = 0;
  while (!app->quit && !Os_GetStopSignal()) {
    double now = Time_PreciseSeconds();
    // Even with nothing due, the loop waits at most one second.
    double due = now + 1;
    Step(app, now, &nextStep, &due);
    TakeRequests(app);
    DesktopEvent event;
    while (Desktop_NextEvent(app->desktop, &event)) Dispatch(app, &event, now);
    SkinWindow_Tick(app->main, now, &due);
    if (app->about) SkinWindow_Tick(app->about, now, &due);
    // A quit seen in this pass ends the loop without sleeping first.
    if (app->quit) break;
    // Rounded up to whole milliseconds so the wait does not end before due; a past deadline is
    // clamped to 0.
    double wait = std::ceil((due - Time_PreciseSeconds()) * 1000);
    Desktop_Wait(app->desktop, int(std::max(0.0, wait)));
  }
}

bool OpenMain(App* app) {
  Dialog* dialog = nullptr;
  // The main window has no owner.
  if (!Skin_BuildDialog(app->skin, kMain, &dialog) || !SkinWindow_Create(app->desktop, dialog, nullptr, &app->main)) return false;
  Skin_SetCommandHandler(app->skin, kMain, OnCommand, app);
  Skin_SetValues(app->skin, kMain, app->controller);
  DesktopWindow* window = SkinWindow_GetWindow(app->main);
  LoadIcon(app);
  // LoadIcon runs before the tray is created because the tray receives app->icon when it is made.
  if (!app->icon.empty()) Desktop_SetIcon(window, app->icon);
  char title[CONTROLLER_VALUE_SIZE] = "";
  Dialog_GetTitle(dialog, title, sizeof title);
  WindowTray_Create(app->desktop, window, title, app->skin, app->controller, app->fonts, app->icon, PostToWindow, app,
                    &app->tray);
  Skin_RunScript(app->skin, kMain, "Startup");
  return true;
}

void Start(App* app) {
  Controller_SetScriptHook(app->controller, OnStageScript, app);
  if (!ControllerRun_Begin(app->controller, app->manager, app->options, &app->run, &app->result))
    Skin_RunScript(app->skin, kMain, "NetworkError");
  ShowMain(app);
  // StartMinimized acts only when it is exactly 1.
  if (Controller_GetOptionInt(app->controller, "StartMinimized", 0) == 1) Minimize(app);
}

// Everything the window holds goes, then the download; a question still waiting is answered No.
void Shutdown(App* app) {
  {
    std::lock_guard<std::mutex> hold(app->lock);
    // closing is set and waiters are notified before the windows go, so a blocked Ask returns No.
    app->closing = true;
    app->answered.notify_all();
  }
  CloseBox(app);
  CloseAbout(app);
  Skin_StopDialog(app->skin, kMain);
  WindowTray_Destroy(&app->tray);
  SkinWindow_Destroy(&app->main);
  // Announces are awaited only for a run that ended done.
  if (app->run && app->result == DOWNLOAD_EXIT_DONE) ControllerRun_AwaitAnnounces(app->run);
  Firewall_Unregister(app->firewall);
  // The hook is removed so OnStageScript, which uses this stack-held App, is not called after
  // WindowRun_Main returns.
  Controller_SetScriptHook(app->controller, nullptr, nullptr);
}

}  // namespace

int WindowRun_CanShow(Skin* skin) { return Skin_HasDialog(skin, kMain); }

int WindowRun_Main(const WindowRunSetup* setup, Controller** controller, Manager* manager,
                   const ControllerRunOptions* options) {
  CHECK_POINTER(setup);
  CHECK_POINTER(controller);
  // Aggregate initialisation fills App's first six members in order; the rest keep their defaults.
  App app{setup, setup->desktop, setup->skin, *controller, manager, options};
  // A copy of the options routes questions to Ask with this App, leaving the caller's options
  // unchanged.
  ControllerRunOptions asking = *options;
  asking.ask = Ask;
  asking.askValue = &app;
  app.options = &asking;
  Controller_GetOption(app.controller, "UniqueName", app.name, sizeof app.name);
  app.minimizeOnClose = Controller_GetOptionInt(app.controller, "MinimizeOnClose", 0);
  char prompt[CONTROLLER_VALUE_SIZE];
  // PromptOnExit is read as text and converted; when it is absent, promptOnExit stays 0 and Close
  // never asks.
  if (Controller_GetSetting(app.controller, "PromptOnExit", prompt, sizeof prompt)) app.promptOnExit = int(Text_ToInteger(prompt));
  FontSet_Create(&app.fonts);
  Firewall_Create(&app.firewall);
  Firewall_Register(app.firewall, app.name);
  if (OpenMain(&app)) {
    Start(&app);
    Loop(&app);
    // A failure or the completion reached before the window closed is the run's outcome.
    if (app.result == CONTROLLER_RUN_GOING_ON) app.result = ControllerRun_Step(app.run);
  } else {
    Debug_Print("Unable to open the main window\n");
  }
  Shutdown(&app);
  int result = app.result;
  // A window closed before the run reached an outcome counts as interrupted.
  if (result == CONTROLLER_RUN_GOING_ON) result = DOWNLOAD_EXIT_INTERRUPTED;
  Controller_Destroy(controller);
  ControllerRun_End(&app.run);
  Firewall_Destroy(&app.firewall);
  FontSet_Destroy(&app.fonts);
  return result;
}
