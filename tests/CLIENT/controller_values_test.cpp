/*
 * Checks that the values ControllerValues registers in a ScriptList replace {Group.Name} tokens
 * with what a controller publishes. The controller comes in as the user pointer of each Process
 * call, and a null pointer must give empty values. The demonstration ticks move the numbers, so
 * expectations are taken at known tick counts.
 */
#include "CLIENT/controller_values.h"

#include <gtest/gtest.h>

#include <string>

#include "BASE/manager.h"
#include "BASE/trnsport.h"
#include "CLIENT/controller.h"
#include "UI/script.h"
#include "tests/loopback.h"

namespace {

const char kSettings[] =
    "<?xml version=\"1.0\"?>\n<Application><User><Torrent>http://127.0.0.1:9/none.torrent</Torrent>"
    "<FakeInstaller>setup.bin</FakeInstaller></User>"
    "<Language><US><Title>Sample &amp; more</Title></US></Language></Application>\n";

struct ControllerValuesFixture : testing::Test {
  Controller* controller = nullptr;
  Manager* manager = nullptr;
  ScriptList* list = nullptr;
  void SetUp() override {
    Transport_Init();
    Controller_Create(&controller);
    Manager_Create(&manager);
    ScriptList_Create(&list);
    ScriptList_SetDelimiters(list, '{', '}');
    ScriptList_SetMessages(list, 0, 1);
    ASSERT_EQ(ControllerValues_Register(list), 1);
    ASSERT_EQ(Controller_LoadSettings(controller, kSettings, "settings.xml"), 1);
  }
  void TearDown() override {
    ScriptList_Destroy(&list);
    Controller_Destroy(&controller);
    Manager_Destroy(&manager);
    Transport_Term();
  }
  // The text is processed whole (length -1) into a 512-byte buffer, and the result is read back as
  // a C string.
  std::string Show(const char* text, void* user) {
    char out[512];
    int consumed = 0, produced = 0;
    ScriptList_Process(list, user, text, -1, &consumed, out, sizeof out, &produced);
    return out;
  }
  std::string Show(const char* text) { return Show(text, controller); }
  void Ticks(int count) {
    for (int i = 0; i < count; i++) Controller_DemoTick(controller);
  }
};

TEST_F(ControllerValuesFixture, ASkinTextShowsTheDemonstrationDownload) {
  Controller_SetDemonstration(controller, 1);
  ASSERT_EQ(Controller_Start(controller, manager), 1);
  // Checking gains 4 percent a tick: 100 ticks give 40.0, and the download itself is still 0.0.
  Ticks(100);  // checking: 4 a tick
  EXPECT_EQ(Show("{Scanning.Percent} {Download.Percent} {Overall.Percent}"), "40.0 0.0 40.0");
  EXPECT_EQ(Show("[{Transfer.Speed}][{Transfer.TimeLeft}]"), "[ ][ ]");
  // 151 ticks end the 250 of checking and step past them; 500 of the 1000 download ticks make
  // half.
  Ticks(151 + 500);  // into the download, then half of it
  ASSERT_EQ(Controller_GetState(controller), CONTROLLER_DOWNLOADING);
  EXPECT_EQ(Show("Downloaded {Download.Percent}% at {Transfer.Speed}, {Transfer.TimeLeft}"),
            "Downloaded 50.0% at 400KB/Sec, 0:5 left");
  // Halfway: 200.0 MB are left of a total of 400.
  EXPECT_EQ(Show("{download.percent-Precision0} {Transfer.MBytesLeft} of {Transfer.TotalMBytes} MB"),
            "50 200.0 of 400 MB");
  // Incrementor shows the 500 ticks spent in the download.
  EXPECT_EQ(Show("{Scanning.Percent-Left} {System.Incrementor} {System.Percent-Precision2}"), "0 500 50.00");
  // OutputFile comes from the FakeInstaller user setting; OutputPath is empty.
  EXPECT_EQ(Show("{System.OutputFile} [{System.OutputPath}]"), "setup.bin []");
  EXPECT_EQ(Show("{Language.Title}"), "Sample & more");
}

TEST_F(ControllerValuesFixture, UserValuesAreNamedAsTheTokenSpellsThem) {
  Controller_SetUserValue(controller, "User.SavePath", "/home/me/Downloads");
  // Clip5 keeps five characters and adds "..."; an absent user value is empty, and IsEmpty answers
  // "No" for a set one.
  EXPECT_EQ(Show("{User.SavePath-Clip5} [{User.Missing}] {User.SavePath-IsEmpty}"), "/home... [] No");
}

TEST_F(ControllerValuesFixture, BeforeATransferStartsNothingIsDownloaded) {
  EXPECT_EQ(Show("{Download.Percent}|{Overall.Percent}|{Transfer.Speed}|{Transfer.TimeLeft}"), "0.0|0.0| | ");
}

TEST_F(ControllerValuesFixture, OnlyWhatTheControllerPublishesIsReplaced) {
  LogCapture log;
  const char text[] = "{Download.Speed} {System.Nothing} {Transfer.Percent}";
  // Unknown tokens stay in the text as written, and each is logged with its parts.
  EXPECT_EQ(Show(text), text);
  EXPECT_TRUE(log.Has("Unknown keyword = 'Download':'Speed':''\n")) << log.Text();
  // Without a controller the values are empty, never a crash.
  EXPECT_EQ(Show("[{Download.Percent}][{User.SavePath}]", nullptr), "[][]");
}

}  // namespace
