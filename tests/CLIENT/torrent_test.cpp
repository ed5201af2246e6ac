#include "CLIENT/torrent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/storage.h"
#include "corelib/text.h"
#include "tests/loopback.h"
#include "tests/testutil.h"

namespace {

struct ParseCase {
  const char* command;
  int result;
  int badField;
  const char* folder;
  const char* source;
  int peerLimit;  // -1: not given
};

TEST(TorrentCommand, FieldsAndSwitches) {
  const ParseCase cases[] = {
      {"Dravik /MetaURL http://host/a.torrent", 1, -1, "", "http://host/a.torrent", -1},
      {"Dravik /MetaURL http://host/a.torrent /MaxPeers 7", 1, -1, "", "http://host/a.torrent", 7},
      {"Dravik /MetaURL x /Path \"/home/u/My Downloads/\" /maxpeers 3", 1, -1, "/home/u/My Downloads/", "x", 3},
      {"Dravik -PATH \"say \"\"hi\"\"\"", 1, -1, "say \"hi\"", "", -1},
      {"Dravik /Path a\" b\"c", 1, -1, "a bc", "", -1},
      {"Dravik /Bogus /MaxPeers 5 /Other 9", 1, -1, "", "", 5},
      {"Dravik\t/MaxPeers\t4  ", 1, -1, "", "", 4},
      {"Dravik /MaxPeers", 0, 2, "", "", -1},
      {"Dravik /MaxPeers 2 /Path \"unclosed", 0, 4, "", "", 2},
      {"Dravik /MaxPeers many /Path p", 0, 2, "", "", -1},
      {"Dravik /MaxPeers 12x", 0, 2, "", "", -1},
      {"Dravik /Path p /MaxPeers 99999999999", 0, 4, "p", "", -1},
      {"", 1, -1, "", "", -1},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.command);
    TorrentCommand parsed;
    EXPECT_EQ(Torrent_ParseCommand(c.command, &parsed), c.result);
    EXPECT_EQ(parsed.badField, c.badField);
    EXPECT_STREQ(parsed.folder, c.folder);
    EXPECT_STREQ(parsed.source, c.source);
    EXPECT_EQ(parsed.hasPeerLimit ? parsed.peerLimit : -1, c.peerLimit);
  }
}

TEST(TorrentCommand, EverySwitch) {
  TorrentCommand parsed;
  ASSERT_EQ(Torrent_ParseCommand("Dravik /NotPureSource /Filename \"a b.iso\" /TorrentAgent -XY0001- "
                                 "/MetaFile /t/a.torrent /Port 7001 /RateLimit 1000 2000 /Order 0 "
                                 "/HaveSuppression 0 /NoStrictEnforcement",
                                 &parsed),
            1);
  EXPECT_EQ(parsed.pureSourceOff, 1);
  EXPECT_STREQ(parsed.fileName, "a b.iso");
  EXPECT_STREQ(parsed.agent, "-XY0001-");
  EXPECT_EQ(parsed.sourceType, SOURCE_FILE);
  EXPECT_STREQ(parsed.source, "/t/a.torrent");
  EXPECT_EQ(parsed.hasPort, 1);
  EXPECT_EQ(parsed.port, 7001);
  EXPECT_EQ(parsed.hasRateLimit, 1);
  EXPECT_EQ(parsed.downloadLimit, 1000);
  EXPECT_EQ(parsed.uploadLimit, 2000);
  EXPECT_EQ(parsed.hasOrder, 1);
  EXPECT_EQ(parsed.order, 0);
  EXPECT_EQ(parsed.haveSuppression, 1);
  EXPECT_EQ(parsed.notStrict, 1);
}

TEST(TorrentCommand, UnreadableValuesAreRefused) {
  const char* commands[] = {"Dravik /Port 65536", "Dravik /Port -1", "Dravik /Order 6", "Dravik /RateLimit 5",
                            "Dravik /RateLimit -1 5", "Dravik /Port \"\""};
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    TorrentCommand parsed;
    EXPECT_EQ(Torrent_ParseCommand(command, &parsed), 0);
    EXPECT_EQ(parsed.hasPort + parsed.hasOrder + parsed.hasRateLimit, 0);
  }
}

TEST(TorrentCommand, OverlongFieldIsReportedWithItsIndex) {
  LogCapture log;
  std::string command = "Dravik /Path " + std::string(TORRENT_COMMAND_SIZE, 'a');
  TorrentCommand parsed;
  EXPECT_EQ(Torrent_ParseCommand(command.c_str(), &parsed), 0);
  EXPECT_EQ(parsed.badField, 2);
  EXPECT_TRUE(log.Has("Couldn't get field (2)\n"));
  std::string folder = "Dravik /Path " + std::string(TORRENT_TEXT_SIZE, 'a');
  EXPECT_EQ(Torrent_ParseCommand(folder.c_str(), &parsed), 0);
  EXPECT_STREQ(parsed.folder, "");
}

struct ManagerFixture : ::testing::Test {
  Manager* manager = nullptr;
  TorrentSettings settings;
  void SetUp() override {
    ASSERT_EQ(Manager_Create(&manager), 1);
    Torrent_SetDefaults(&settings);
  }
  void TearDown() override { Manager_Destroy(&manager); }
};

using TorrentAdd = ManagerFixture;

TEST_F(TorrentAdd, SwitchesReachTheEngineAfterTheSettings) {
  settings.listenPort = 6999;
  ManagerMember* member = nullptr;
  char fileName[TORRENT_TEXT_SIZE], folder[TORRENT_TEXT_SIZE];
  ASSERT_EQ(Torrent_AddFromCommand(manager,
                                   "Dravik /MetaFile \"/t/my torrents/a.torrent\" /Path \"/d/my folder/\" "
                                   "/Filename x.bin /Port 7001 /TorrentAgent -ZZ0001-",
                                   &settings, &member, fileName, sizeof fileName, folder, sizeof folder),
            1);
  EXPECT_STREQ(fileName, "x.bin");
  EXPECT_STREQ(folder, "/d/my folder/");
  int type = 0;
  char source[CONTENT_TEXT_SIZE];
  Content_GetSource(Base_GetContent(Manager_GetBase(manager, member)), &type, source, sizeof source);
  EXPECT_EQ(type, SOURCE_FILE);
  EXPECT_STREQ(source, "/t/my torrents/a.torrent");
  EXPECT_EQ(Manager_GetListenPort(manager), 7001);
  uint8_t peerId[20];
  ASSERT_EQ(Manager_GetPeerId(manager, peerId, sizeof peerId), 1);
  EXPECT_EQ(std::memcmp(peerId, "-ZZ0001-", 8), 0);
  EXPECT_EQ(Manager_GetMemberCount(manager), 1);
  Manager_RemoveMember(manager, member);
  Manager_ReleaseMember(manager, &member);
}

TEST_F(TorrentAdd, SettingsPortWhenTheCommandHasNone) {
  settings.listenPort = 6999;
  ManagerMember* member = nullptr;
  char fileName[TORRENT_TEXT_SIZE], folder[TORRENT_TEXT_SIZE];
  ASSERT_EQ(Torrent_AddFromCommand(manager, "Dravik /MetaURL http://h/a.torrent", &settings, &member, fileName,
                                   sizeof fileName, folder, sizeof folder),
            1);
  EXPECT_EQ(Manager_GetListenPort(manager), 6999);
  EXPECT_STREQ(fileName, "");
  EXPECT_STREQ(folder, "");
  Manager_RemoveMember(manager, member);
  Manager_ReleaseMember(manager, &member);
}

TEST_F(TorrentAdd, NameThatDoesNotFitTheCallerAddsNothing) {
  ManagerMember* member = nullptr;
  char fileName[8], folder[TORRENT_TEXT_SIZE];
  EXPECT_EQ(Torrent_AddFromCommand(manager, "Dravik /Filename longer-than-eight.bin", &settings, &member, fileName,
                                   sizeof fileName, folder, sizeof folder),
            0);
  EXPECT_EQ(member, nullptr);
  ManagerMember* first = nullptr;
  EXPECT_EQ(Manager_FirstMember(manager, &first), 0);
}

TEST(TorrentStorage, PartialExtensionAndOpenFilesFromTheSettings) {
  Storage* storage = nullptr;
  ASSERT_EQ(Storage_Create(&storage), 1);
  TorrentSettings settings;
  settings.openFiles = 3;
  char extension[TORRENT_SHORT_SIZE];
  ASSERT_EQ(Torrent_ConfigureStorage(storage, &settings), 1);
  Storage_GetPartialExtension(storage, extension, sizeof extension);
  EXPECT_STREQ(extension, ".partial");
  EXPECT_EQ(Storage_GetMemberCount(storage), 3);
  settings.partialExtensionOn = 0;
  ASSERT_EQ(Torrent_ConfigureStorage(storage, &settings), 1);
  Storage_GetPartialExtension(storage, extension, sizeof extension);
  EXPECT_STREQ(extension, "");
  Text_Copy(settings.partialExtension, "bad/name", sizeof settings.partialExtension);
  settings.partialExtensionOn = 1;
  EXPECT_EQ(Torrent_ConfigureStorage(storage, &settings), 0);
  Storage_Destroy(&storage);
}

TEST(TorrentAnswer, NoHookAnswersNo) {
  TorrentSettings settings;
  EXPECT_EQ(Torrent_Ask(&settings, nullptr, "Are you sure?", TORRENT_STYLE_OVERWRITE), TORRENT_ANSWER_NO);
  settings.hook = [](void*, const char* text, const char* caption, uint32_t style, void* value) {
    return caption == nullptr && style == TORRENT_STYLE_WARNING && std::strcmp(text, "t") == 0 ? *(int*)value : -1;
  };
  int answer = TORRENT_ANSWER_OK;
  settings.hookValue = &answer;
  EXPECT_EQ(Torrent_Ask(&settings, nullptr, "t", TORRENT_STYLE_WARNING), TORRENT_ANSWER_OK);
}

}  // namespace
