/*
 * Drives the tray-minimise controller through a fake host that records each request as a string,
 * so each test can compare the exact order of icon, window and posted-message calls. TrayFixture
 * builds a six-item menu whose two plain items report into a CallbackLog, and its helpers send
 * system-command, icon and menu-command messages through MinTray_HandleMessage, whose result says
 * whether the message was consumed. The tests cover item lookup and length limits, the restore
 * mode that picks single or double click, and the states the controller moves through as the
 * window is minimised, restored or exited and as the tray goes away and comes back.
 */
#include "SHARED/mintray.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/loopback.h"

namespace {

// Records what the tray asks of the window and the desktop; a tray is there while trayPresent.
struct FakeHost {
  // Read on each addIcon call and returned as its result, so a test can change it between messages
  // to make the next icon request fail or succeed.
  int trayPresent = 1;
  // Each host request appends one entry here, in call order; Take empties it.
  std::vector<std::string> calls;
  // Its data pointer is set to this object, so a copy of a FakeHost would still record into the
  // original.
  MinTrayHost host;

  // The host callbacks are lambdas without captures, which convert to plain function pointers; the
  // object comes back through the data pointer.
  static FakeHost* Of(void* data) { return static_cast<FakeHost*>(data); }

  FakeHost() {
    host.data = this;
    host.addIcon = [](void* d) {
      // A failed attempt is still recorded, under its own name, so tests can tell an attempt that
      // failed from no attempt at all.
      Of(d)->calls.push_back(Of(d)->trayPresent ? "addIcon" : "addIcon failed");
      return Of(d)->trayPresent;
    };
    host.removeIcon = [](void* d) { Of(d)->calls.push_back("removeIcon"); };
    host.hideWindow = [](void* d) { Of(d)->calls.push_back("hide"); };
    host.showWindow = [](void* d) { Of(d)->calls.push_back("show"); };
    host.iconifyWindow = [](void* d) { Of(d)->calls.push_back("iconify"); };
    host.post = [](void* d, int message, int first) {
      // Records the message and its first parameter as decimal numbers, the form POST_RESTORE and
      // POST_CLOSE are built in.
      Of(d)->calls.push_back("post " + std::to_string(message) + " " + std::to_string(first));
    };
    host.showMenu = [](void* d, MinTray*) { Of(d)->calls.push_back("menu"); };
  }
  // std::exchange hands back the recorded calls and leaves the list empty, so each check sees only
  // the calls made since the previous Take.
  std::vector<std::string> Take() { return std::exchange(calls, {}); }
};

// Built from the same constants the controller posts, so the expected record follows their values.
const std::string POST_RESTORE = "post " + std::to_string(MINTRAY_MSG_SYSCOMMAND) + " " +
                                 std::to_string(MINTRAY_SC_RESTORE);
// The close message carries 0 as its first parameter.
const std::string POST_CLOSE = "post " + std::to_string(MINTRAY_MSG_CLOSE) + " 0";

struct CallbackLog {
  std::vector<std::string> calls;
};

// Matches the item callback signature and records "name|text", for example "PauseMenuID|Pause
// Download".
void Record(MinTray*, const char* name, const char* text, void* context) {
  static_cast<CallbackLog*>(context)->calls.push_back(std::string(name) + "|" + text);
}

// A tray with the controller's menu: Show, -, PauseMenuID, ResumeMenuID (disabled), -, Exit.
struct TrayFixture {
  FakeHost fake;
  CallbackLog callbacks;
  MinTray* tray = nullptr;
  // Items take indexes in the order they are added: Show 0, separators 1 and 4, Pause 2, Resume 3,
  // Exit 5, the values named below.
  TrayFixture() {
    MinTray_Create(&tray);
    MinTray_SetHost(tray, &fake.host);
    MinTray_AddShow(tray, "Maximize/Restore Sample");
    MinTray_AddSeparator(tray);
    MinTray_AddItem(tray, "PauseMenuID", "Pause Download", &callbacks, Record);
    MinTray_AddItem(tray, "ResumeMenuID", "Resume Download", &callbacks, Record);
    // Resume starts disabled, which the first test reads back as an enabled flag of 0 at index 3.
    MinTray_EnableItem(MinTray_FindItem(tray, "ResumeMenuID"), 0);
    MinTray_AddSeparator(tray);
    MinTray_AddExit(tray, "Exit");
  }
  ~TrayFixture() { MinTray_Destroy(&tray); }
  // Returns 1 when the controller consumed the message and 0 when it leaves it to the window.
  int Send(int message, int first, int second = 0) { return MinTray_HandleMessage(tray, message, first, second); }
  int Minimise() { return Send(MINTRAY_MSG_SYSCOMMAND, MINTRAY_SC_MINIMIZE); }
  // The mouse event travels in the second parameter; the first is fixed for every icon message in
  // these tests.
  int Icon(int mouse) { return Send(MINTRAY_MSG_ICON, 300, mouse); }
  // A menu command carries MINTRAY_COMMAND_BASE plus the item's index, so Choose(EXIT) sends the
  // base plus 5.
  int Choose(int identifier) { return Send(MINTRAY_MSG_COMMAND, MINTRAY_COMMAND_BASE + identifier); }
};

// Indexes of the fixture's items; 1 and 4 are separators.
constexpr int SHOW = 0, PAUSE = 2, RESUME = 3, EXIT = 5;

TEST(MinTray, MenuItemsKeepTheirOrderNamesAndEnabling) {
  TrayFixture f;
  ASSERT_EQ(MinTray_GetItemCount(f.tray), 6);
  const char* expected[][2] = {{"Show", "Maximize/Restore Sample"}, {"-", "-"}, {"PauseMenuID", "Pause Download"},
                               {"ResumeMenuID", "Resume Download"}, {"-", "-"}, {"Exit", "Exit"}};
  for (int i = 0; i < 6; i++) {
    const char* name = nullptr;
    const char* text = nullptr;
    int enabled = -1;
    // Returns 1 for an index in range and fills in the name, text and enabled flag.
    ASSERT_EQ(MinTray_GetItem(f.tray, i, &name, &text, &enabled), 1);
    EXPECT_STREQ(name, expected[i][0]);
    EXPECT_STREQ(text, expected[i][1]);
    EXPECT_EQ(enabled, i == RESUME ? 0 : 1) << i;
  }
  // Indexes past either end give 0, and null output pointers are accepted there.
  EXPECT_EQ(MinTray_GetItem(f.tray, 6, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(MinTray_GetItem(f.tray, -1, nullptr, nullptr, nullptr), 0);

  // Found by name without regard to letter case, the first of equal names.
  MinTrayMenuItem* pause = MinTray_FindItem(f.tray, "pausemenuid");
  ASSERT_NE(pause, nullptr);
  EXPECT_EQ(MinTray_EnableItem(pause, 0), 1);
  int enabled = -1;
  MinTray_GetItem(f.tray, PAUSE, nullptr, nullptr, &enabled);
  EXPECT_EQ(enabled, 0);
  // Any nonzero value enables, and the flag reads back as 1, not 7.
  MinTray_EnableItem(MinTray_FindItem(f.tray, "RESUMEMENUID"), 7);
  MinTray_GetItem(f.tray, RESUME, nullptr, nullptr, &enabled);
  EXPECT_EQ(enabled, 1);
  // A prefix of a name does not match it.
  EXPECT_EQ(MinTray_FindItem(f.tray, "Pause"), nullptr);
  // Adds a second item whose name differs from Show's only in case; lookups still return the
  // first, and index 0 keeps its text.
  MinTray_AddItem(f.tray, "SHOW", "second", nullptr, nullptr);
  const char* text = nullptr;
  MinTray_GetItem(f.tray, SHOW, nullptr, &text, nullptr);
  EXPECT_EQ(MinTray_FindItem(f.tray, "show"), MinTray_FindItem(f.tray, "Show"));
  EXPECT_STREQ(text, "Maximize/Restore Sample");
}

TEST(MinTray, OverlongNamesTextsAndTipsAreRefusedWhole) {
  TrayFixture f;
  LogCapture log;
  // A 79-character name and a 319-character text are the longest accepted; one more character in
  // either is refused.
  std::string name79(79, 'n'), text319(319, 't');
  EXPECT_EQ(MinTray_AddItem(f.tray, name79.c_str(), text319.c_str(), nullptr, nullptr), 1);
  // Refused items are not added at all, so the count is the fixture's six plus the one accepted
  // here.
  EXPECT_EQ(MinTray_AddItem(f.tray, (name79 + "x").c_str(), "text", nullptr, nullptr), 0);
  EXPECT_EQ(MinTray_AddItem(f.tray, "Fine", (text319 + "x").c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(MinTray_GetItemCount(f.tray), 7);
  // The refusal of a name logs its length; the refusal of a text logs the item's name.
  EXPECT_TRUE(log.Has("MinTray item name too long (80 characters)\n"));
  EXPECT_TRUE(log.Has("MinTray item text too long [Fine]\n"));
  // A longer name is not cut into the 79-character one.
  ASSERT_NE(MinTray_FindItem(f.tray, name79.c_str()), nullptr);
  const char* text = nullptr;
  // The accepted item is the seventh, at index 6, and its text is kept in full.
  MinTray_GetItem(f.tray, 6, nullptr, &text, nullptr);
  EXPECT_EQ(std::string(text), text319);

  // MINTRAY_TEXT_SIZE holds the 319-character tip and its terminator.
  char tip[MINTRAY_TEXT_SIZE];
  EXPECT_EQ(MinTray_SetTip(f.tray, text319.c_str()), 1);
  // The refused tip leaves the earlier one in place, as the read below shows.
  EXPECT_EQ(MinTray_SetTip(f.tray, (text319 + "x").c_str()), 0);
  EXPECT_TRUE(log.Has("MinTray tip too long (320 characters)\n"));
  MinTray_GetTip(f.tray, tip, sizeof tip);
  EXPECT_EQ(std::string(tip), text319);
}

TEST(MinTray, RestoreModeIsParsedExactly) {
  struct Case {
    const char* text;
    int mode;
  } cases[] = {{"Single", 1}, {"Double", 2}, {"single", 0}, {"DOUBLE", 0}, {"Single ", 0}, {"", 0}, {"1", 0}};
  for (const Case& c : cases) {
    // A fresh capture per case, so each check sees only that case's log.
    LogCapture log;
    EXPECT_EQ(MinTray_ParseRestoreMode(c.text), c.mode) << c.text;
    // The complaint is logged exactly when the result is 0.
    EXPECT_EQ(log.Has("Invalid restore mode [" + std::string(c.text) + "]\n"), c.mode == 0) << c.text;
  }
}

// In mode 1 a left-button release restores and a double click passes through; mode 2 is the
// reverse, while a right-button release or a context-menu event opens the menu in either mode.
TEST(MinTray, IconMessagesFollowTheRestoreMode) {
  struct Case {
    int mode;
    int mouse;
    int consumed;
    std::vector<std::string> calls;
  } cases[] = {
      {1, MINTRAY_MOUSE_LBUTTONUP, 1, {POST_RESTORE}},
      {1, MINTRAY_MOUSE_LBUTTONDBLCLK, 0, {}},
      {2, MINTRAY_MOUSE_LBUTTONDBLCLK, 1, {POST_RESTORE}},
      {2, MINTRAY_MOUSE_LBUTTONUP, 0, {}},
      {1, MINTRAY_MOUSE_RBUTTONUP, 1, {"menu"}},
      {2, MINTRAY_MOUSE_CONTEXTMENU, 1, {"menu"}},
      {1, 0x0200, 0, {}},  // motion
      {1, 0x0201, 0, {}},  // left press
  };
  for (const Case& c : cases) {
    // A fresh fixture per case, so no call or mode carries over.
    TrayFixture f;
    MinTray_SetRestoreMode(f.tray, c.mode);
    EXPECT_EQ(f.Icon(c.mouse), c.consumed) << c.mode << " " << c.mouse;
    EXPECT_EQ(f.fake.Take(), c.calls) << c.mode << " " << c.mouse;
  }
}

TEST(MinTray, TheMenuShowsOnlyWhenEnabledAndFilledButTheClickIsConsumedEitherWay) {
  TrayFixture f;
  // With the menu switched off the right click is still consumed, but no menu is shown.
  MinTray_SetMenuEnabled(f.tray, 0);
  EXPECT_EQ(f.Icon(MINTRAY_MOUSE_RBUTTONUP), 1);
  EXPECT_TRUE(f.fake.Take().empty());

  // A tray with no items consumes the context-menu event too, and asks nothing of its host.
  FakeHost fake;
  MinTray* empty = nullptr;
  MinTray_Create(&empty);
  MinTray_SetHost(empty, &fake.host);
  EXPECT_EQ(MinTray_HandleMessage(empty, MINTRAY_MSG_ICON, 300, MINTRAY_MOUSE_CONTEXTMENU), 1);
  EXPECT_TRUE(fake.calls.empty());
  MinTray_Destroy(&empty);
}

TEST(MinTray, AnInvalidRestoreModeNeverRestoresAndComplainsAtEveryIconMessage) {
  TrayFixture f;
  // "single" parses to 0, so the tray runs with an invalid restore mode.
  MinTray_SetRestoreMode(f.tray, MinTray_ParseRestoreMode("single"));
  LogCapture log;
  int mice[] = {MINTRAY_MOUSE_LBUTTONUP, MINTRAY_MOUSE_LBUTTONDBLCLK, MINTRAY_MOUSE_RBUTTONUP, 0x0200};
  // Every one of the four icon messages logs the complaint, the mouse motion included.
  for (int mouse : mice) f.Icon(mouse);
  std::string text = log.Text();
  size_t lines = 0;
  // Each search starts one character past the previous hit, so every occurrence of the line is
  // counted once.
  for (size_t at = text.find("Invalid MinTray RESTOREMODE\n"); at != std::string::npos;
       at = text.find("Invalid MinTray RESTOREMODE\n", at + 1))
    lines++;
  EXPECT_EQ(lines, 4u);
  // Only the right click does anything; neither left-button event restores.
  EXPECT_EQ(f.fake.Take(), std::vector<std::string>{"menu"});
}

TEST(MinTray, MenuCommands) {
  struct Case {
    int first;
    int consumed;
    std::vector<std::string> calls;
    std::vector<std::string> callbacks;
  } cases[] = {
      {MINTRAY_COMMAND_BASE + SHOW, 1, {POST_RESTORE}, {}},
      {MINTRAY_COMMAND_BASE + EXIT, 1, {POST_CLOSE}, {}},
      {MINTRAY_COMMAND_BASE + PAUSE, 0, {}, {"PauseMenuID|Pause Download"}},
      {MINTRAY_COMMAND_BASE + RESUME, 0, {}, {"ResumeMenuID|Resume Download"}},
      {MINTRAY_COMMAND_BASE + 1, 0, {}, {}},  // a separator has no callback
      {MINTRAY_COMMAND_BASE + 6, 0, {}, {}},  // no such item
      {MINTRAY_COMMAND_BASE - 1, 0, {}, {}},
      {0x7F0000 | (MINTRAY_COMMAND_BASE + PAUSE), 0, {}, {"PauseMenuID|Pause Download"}},  // the low word
  };
  // A fresh fixture per case, so callbacks and host calls do not accumulate.
  for (const Case& c : cases) {
    TrayFixture f;
    EXPECT_EQ(f.Send(MINTRAY_MSG_COMMAND, c.first), c.consumed) << c.first;
    EXPECT_EQ(f.fake.Take(), c.calls) << c.first;
    EXPECT_EQ(f.callbacks.calls, c.callbacks) << c.first;
  }
}

// The Show and Exit actions follow the item names, compared without regard to case, and not the
// way the items were added.
TEST(MinTray, NamesShowAndExitActWithoutRegardToCase) {
  FakeHost fake;
  MinTray* tray = nullptr;
  MinTray_Create(&tray);
  MinTray_SetHost(tray, &fake.host);
  MinTray_AddItem(tray, "SHOW", "Restore", nullptr, nullptr);
  MinTray_AddItem(tray, "exit", "Quit", nullptr, nullptr);
  // "SHOW" is index 0 and "exit" index 1.
  EXPECT_EQ(MinTray_HandleMessage(tray, MINTRAY_MSG_COMMAND, MINTRAY_COMMAND_BASE, 0), 1);
  EXPECT_EQ(MinTray_HandleMessage(tray, MINTRAY_MSG_COMMAND, MINTRAY_COMMAND_BASE + 1, 0), 1);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{POST_RESTORE, POST_CLOSE}));
  MinTray_Destroy(&tray);
}

TEST(MinTray, WithMinimiseToTrayOffNothingIsConsumed) {
  TrayFixture f;
  // With minimising to the tray off, every message below returns 0, menu commands and their
  // callbacks included.
  MinTray_SetMinimizeToTray(f.tray, 0);
  struct Message {
    int message, first, second;
  } messages[] = {
      {MINTRAY_MSG_SYSCOMMAND, MINTRAY_SC_MINIMIZE, 0}, {MINTRAY_MSG_SYSCOMMAND, MINTRAY_SC_RESTORE, 0},
      {MINTRAY_MSG_ICON, 300, MINTRAY_MOUSE_LBUTTONUP}, {MINTRAY_MSG_ICON, 300, MINTRAY_MOUSE_RBUTTONUP},
      {MINTRAY_MSG_COMMAND, MINTRAY_COMMAND_BASE + SHOW, 0}, {MINTRAY_MSG_COMMAND, MINTRAY_COMMAND_BASE + EXIT, 0},
      {MINTRAY_MSG_COMMAND, MINTRAY_COMMAND_BASE + PAUSE, 0}, {MINTRAY_MSG_TRAY_GONE, 0, 0},
      {MINTRAY_MSG_TRAY_APPEARED, 0, 0},
  };
  for (const Message& m : messages) EXPECT_EQ(f.Send(m.message, m.first, m.second), 0) << m.message << " " << m.first;
  EXPECT_TRUE(f.fake.calls.empty());
  EXPECT_TRUE(f.callbacks.calls.empty());
  EXPECT_EQ(MinTray_IsInTray(f.tray), 0);
}

TEST(MinTray, MinimiseHidesTheWindowOnlyOnceTheIconShows) {
  TrayFixture f;
  // The icon is added before the window is hidden, so the window never goes out of sight with no
  // icon to restore it.
  EXPECT_EQ(f.Minimise(), 1);
  EXPECT_EQ(f.fake.Take(), (std::vector<std::string>{"addIcon", "hide"}));
  EXPECT_EQ(MinTray_IsInTray(f.tray), 1);
  // A click on the icon asks for the restore, which brings the window back and takes the icon away.
  EXPECT_EQ(f.Icon(MINTRAY_MOUSE_LBUTTONUP), 1);
  EXPECT_EQ(f.fake.Take(), std::vector<std::string>{POST_RESTORE});
  // Handling the restore takes the icon away first and then shows the window.
  EXPECT_EQ(f.Send(MINTRAY_MSG_SYSCOMMAND, MINTRAY_SC_RESTORE), 1);
  EXPECT_EQ(f.fake.Take(), (std::vector<std::string>{"removeIcon", "show"}));
  EXPECT_EQ(MinTray_IsInTray(f.tray), 0);
  // Other system commands (close, maximise, a minimise with flags) are the window's.
  EXPECT_EQ(f.Send(MINTRAY_MSG_SYSCOMMAND, 0xF060), 0);
  EXPECT_EQ(f.Send(MINTRAY_MSG_SYSCOMMAND, 0xF030), 0);
  // Only the exact minimise value is taken; with any other bit set the command is the window's.
  EXPECT_EQ(f.Send(MINTRAY_MSG_SYSCOMMAND, MINTRAY_SC_MINIMIZE | 1), 0);
  EXPECT_TRUE(f.fake.calls.empty());
}

TEST(MinTray, WithoutATrayMinimiseIsThePlainOneAndTheIconFollowsWhenATrayAppears) {
  TrayFixture f;
  f.fake.trayPresent = 0;
  LogCapture log;
  // With no tray the icon cannot be added, so the message returns 0 and the window does its own
  // minimise; the log says so.
  EXPECT_EQ(f.Minimise(), 0);
  EXPECT_EQ(f.fake.Take(), std::vector<std::string>{"addIcon failed"});
  EXPECT_EQ(MinTray_IsInTray(f.tray), 0);
  EXPECT_TRUE(log.Has("No tray for the icon: the window is minimised\n"));

  f.fake.trayPresent = 1;
  // The minimise still waits for a tray: when one appears the icon is added and the window hidden,
  // and the message is consumed.
  EXPECT_EQ(f.Send(MINTRAY_MSG_TRAY_APPEARED, 0), 1);
  EXPECT_EQ(f.fake.Take(), (std::vector<std::string>{"addIcon", "hide"}));
  EXPECT_EQ(MinTray_IsInTray(f.tray), 1);
}

TEST(MinTray, ATrayThatAppearsWhileTheWindowShowsChangesNothing) {
  TrayFixture f;
  // With the window shown and nothing pending, a new tray changes nothing and the message is not
  // consumed.
  EXPECT_EQ(f.Send(MINTRAY_MSG_TRAY_APPEARED, 0), 0);
  // Minimised without a tray, then restored from the task bar: the window no longer wants the tray.
  f.fake.trayPresent = 0;
  f.Minimise();
  // The restore is consumed and shows the window, but asks for no icon removal because none was
  // added.
  EXPECT_EQ(f.Send(MINTRAY_MSG_SYSCOMMAND, MINTRAY_SC_RESTORE), 1);
  f.fake.trayPresent = 1;
  EXPECT_EQ(f.Send(MINTRAY_MSG_TRAY_APPEARED, 0), 0);
  EXPECT_EQ(f.fake.Take(), (std::vector<std::string>{"addIcon failed", "show"}));
  // A tray that goes away while the window shows holds no icon of ours.
  EXPECT_EQ(f.Send(MINTRAY_MSG_TRAY_GONE, 0), 0);
  EXPECT_TRUE(f.fake.calls.empty());
}

// When the tray goes away while the icon is in it, the window is iconified with no removeIcon
// call, and the controller keeps waiting for a tray.
TEST(MinTray, WhenTheTrayGoesAwayTheWindowIsIconifiedAndReturnsToTheNextTray) {
  TrayFixture f;
  f.Minimise();
  f.fake.Take();
  f.fake.trayPresent = 0;
  EXPECT_EQ(f.Send(MINTRAY_MSG_TRAY_GONE, 0), 1);
  EXPECT_EQ(f.fake.Take(), std::vector<std::string>{"iconify"});
  EXPECT_EQ(MinTray_IsInTray(f.tray), 0);
  // A tray that refuses the icon leaves the window iconified; the next one takes it.
  EXPECT_EQ(f.Send(MINTRAY_MSG_TRAY_APPEARED, 0), 1);
  EXPECT_EQ(f.fake.Take(), std::vector<std::string>{"addIcon failed"});
  f.fake.trayPresent = 1;
  EXPECT_EQ(f.Send(MINTRAY_MSG_TRAY_APPEARED, 0), 1);
  EXPECT_EQ(f.fake.Take(), (std::vector<std::string>{"addIcon", "hide"}));
  EXPECT_EQ(MinTray_IsInTray(f.tray), 1);
}

TEST(MinTray, ExitFromTheTrayBringsTheWindowBackAndAsksItToClose) {
  TrayFixture f;
  f.Minimise();
  f.fake.Take();
  // Choosing Exit while in the tray is consumed.
  EXPECT_EQ(f.Choose(EXIT), 1);
  // The close may be declined (PromptOnExit): the window is left shown, not hidden without an icon.
  EXPECT_EQ(f.fake.Take(), (std::vector<std::string>{"removeIcon", "show", POST_CLOSE}));
  EXPECT_EQ(MinTray_IsInTray(f.tray), 0);
}

}  // namespace
