/*
 * Drives a Controller from settings text through value lookup, demonstration mode and real
 * downloads over loopback, and reads back its state, last script, checked progress and failure.
 * Each fixture test pairs a fresh controller with a manager that listens on loopback with port
 * mapping off. The Swarm helper builds a seeding manager over files on disk and an HTTP server
 * that hands out the metainfo. The tests point the Torrent setting at that server, set the save
 * folder as a user value and add the seed as a peer before Controller_Start. They then poll the
 * state with WaitFor until it reaches complete or failed, because the work runs on the
 * controller's own download thread.
 */
#include "CLIENT/controller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/storage.h"
#include "BASE/trafshap.h"
#include "BASE/trnsport.h"
#include "CLIENT/torrent_prepare.h"
#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "tests/engine.h"
#include "tests/fake_gateway.h"
#include "tests/loopback.h"
#include "tests/testutil.h"
#include "tests/torrentutil.h"

namespace {

using engine_test::WaitFor;

// Builds an Application document with an Option, a User and a Language section; both arguments are
// pasted in raw, so callers pass XML fragments. The escaped ampersand in the Hello entry lets
// tests see that lookups return decoded text.
std::string Settings(const std::string& user, const std::string& option = "") {
  return "<?xml version=\"1.0\"?>\n<Application>\n<Option>" + option + "</Option>\n<User>" + user +
         "</User>\n<Language><US><Hello>Hello &amp; welcome</Hello></US></Language>\n</Application>\n";
}

std::string Value(Controller* c, const char* group, const char* name) {
  // Starts as "?" so a lookup that fails without writing shows up as "?" in the comparison, and
  // the message names the group.name pair that failed.
  char out[CONTROLLER_VALUE_SIZE] = "?";
  EXPECT_EQ(Controller_GetValue(c, group, name, out, sizeof out), 1) << group << "." << name;
  return out;
}

std::string LastScript(Controller* c) {
  // Read back as a C string, so this relies on Controller_GetLastScript always leaving a
  // terminated name, even before any script has run.
  char out[CONTROLLER_NAME_SIZE];
  Controller_GetLastScript(c, out, sizeof out);
  return out;
}

// Transport_Init comes before any object is created, and TearDown destroys the controller before
// the manager and ends the transport last. Port mapping 0 and the loopback listen address keep
// every fixture manager off the real network.
struct ControllerFixture : testing::Test {
  Controller* controller = nullptr;
  Manager* manager = nullptr;
  void SetUp() override {
    Transport_Init();
    Controller_Create(&controller);
    Manager_Create(&manager);
    Manager_SetPortMapping(manager, 0);
    Manager_SetListenAddress(manager, ADDRESS_LOOPBACK);
  }
  void TearDown() override {
    Controller_Destroy(&controller);
    Manager_Destroy(&manager);
    Transport_Term();
  }
};

TEST_F(ControllerFixture, SettingsOptionsAndUserValuesAreLookedUpByName) {
  ASSERT_EQ(Controller_LoadSettings(controller, Settings("<Torrent>http://x/a b.torrent</Torrent>",
                                                         "<UniqueName>Sample &lt;1&gt;</UniqueName><UseFastExtension>0</UseFastExtension>")
                                                    .c_str(),
                                    "settings.xml"),
            1);
  char out[CONTROLLER_VALUE_SIZE];
  // The option text "Sample &lt;1&gt;" comes back decoded as "Sample <1>".
  ASSERT_EQ(Controller_GetOption(controller, "UniqueName", out, sizeof out), 1);
  EXPECT_STREQ(out, "Sample <1>");
  // A present option wins over the default (0 over 1), and an absent one returns the default
  // unchanged (7).
  EXPECT_EQ(Controller_GetOptionInt(controller, "UseFastExtension", 1), 0);
  EXPECT_EQ(Controller_GetOptionInt(controller, "StartMinimized", 7), 7);
  // The name "torrent" finds the <Torrent> element, so setting names match regardless of case.
  ASSERT_EQ(Controller_GetSetting(controller, "torrent", out, sizeof out), 1);
  EXPECT_STREQ(out, "http://x/a b.torrent");
  EXPECT_EQ(Controller_GetSetting(controller, "Missing", out, sizeof out), 0);

  // User values are keyed without regard to case: the second call replaces the first, and
  // "USER.PORT" reads back 7001.
  Controller_SetUserValue(controller, "User.Port", "7000");
  Controller_SetUserValue(controller, "user.port", "7001");
  ASSERT_EQ(Controller_GetUserValue(controller, "USER.PORT", out, sizeof out), 1);
  EXPECT_STREQ(out, "7001");
  // Through Controller_GetValue the User group takes the full dotted name, and the Language group
  // reads the entry under US.
  EXPECT_EQ(Value(controller, "User", "User.Port"), "7001");
  EXPECT_EQ(Value(controller, "Language", "Hello"), "Hello & welcome");
  EXPECT_EQ(Controller_RemoveUserValue(controller, "User.Port"), 1);
  EXPECT_EQ(Controller_GetUserValue(controller, "User.Port", out, sizeof out), 0);
  // An unknown group gives 0, which is why the Value helper is not used here.
  EXPECT_EQ(Controller_GetValue(controller, "Nothing", "x", out, sizeof out), 0);
}

TEST_F(ControllerFixture, WithoutATorrentSettingNothingStartsAndTheNetworkErrorScriptRuns) {
  // An empty User section means there is no Torrent setting at all.
  Controller_LoadSettings(controller, Settings("").c_str(), "settings.xml");
  // Start refuses (0), runs the NetworkError script and leaves the state at CREATED; the progress
  // values still answer, with 0.0.
  EXPECT_EQ(Controller_Start(controller, manager), 0);
  EXPECT_EQ(LastScript(controller), "NetworkError");
  EXPECT_EQ(Controller_GetState(controller), CONTROLLER_CREATED);
  EXPECT_EQ(Value(controller, "Overall", "Percent"), "0.0");
}

// 2.5 s of checking, 10 s of downloading and 2.5 s complete at 10 ms a tick, then again.
TEST_F(ControllerFixture, DemonstrationModeCyclesThroughItsStagesWithoutTheNetwork) {
  // The URL points at port 9, but the demonstration never fetches it: the manager is still not
  // running at the end.
  Controller_LoadSettings(controller, Settings("<Torrent>http://127.0.0.1:9/none.torrent</Torrent>").c_str(), "s");
  Controller_SetDemonstration(controller, 1);
  ASSERT_EQ(Controller_Start(controller, manager), 1);
  // Start enters CHECKING at once and runs InitializeComplete without any tick.
  EXPECT_EQ(Controller_GetState(controller), CONTROLLER_CHECKING);
  EXPECT_EQ(LastScript(controller), "InitializeComplete");
  // Each stage ticks one more than its length (250 ticks for 2.5 s, 1000 for 10 s at 10 ms a
  // tick), so the stage change has taken place when the state is read.
  struct Stage {
    int ticks, state;
    const char* script;
  } stages[] = {
      {251, CONTROLLER_DOWNLOADING, "CheckComplete"},
      {1001, CONTROLLER_COMPLETE, "DownloadComplete"},
      {251, CONTROLLER_CHECKING, "InitializeComplete"},
  };
  for (const Stage& stage : stages) {
    for (int i = 0; i < stage.ticks; i++) Controller_DemoTick(controller);
    EXPECT_EQ(Controller_GetState(controller), stage.state) << stage.script;
    EXPECT_EQ(LastScript(controller), stage.script);
    // Read right after the switch to downloading: 400KB/Sec over the whole 10 s, so TimeLeft shows
    // all of it as "0:10 left".
    if (stage.state == CONTROLLER_DOWNLOADING) {
      EXPECT_EQ(Value(controller, "Transfer", "Speed"), "400KB/Sec");
      EXPECT_EQ(Value(controller, "System", "OutputFile"), "notepad.exe");
      EXPECT_EQ(Value(controller, "Transfer", "TimeLeft"), "0:10 left");
    }
  }
  // The demonstration never set the manager running.
  EXPECT_EQ(Manager_IsRunning(manager), 0);
}

// A seed on loopback serving the data and an HTTP server serving the metainfo.
struct Swarm {
  TempDir dir;
  // Two files, one in a subfolder, 370001 bytes in all; the download test expects that total as
  // the bytes left before the transfer, and 70001 leaves a short last piece at 32768 a piece.
  std::vector<SourceFile> files{{"a.bin", RandomBytes(300000, 1)}, {"sub/b.bin", RandomBytes(70001, 2)}};
  std::string metainfo = MakeTorrent("t", files, 32768);
  // Every connection gets the metainfo whatever path it asks for; the request is read only to
  // consume it, and Content-Length lets the client find the end of the body.
  LoopbackServer http{[this](LoopbackConnection& connection) {
    connection.ReadRequest();
    connection.Send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(metainfo.size()) + "\r\n\r\n" + metainfo);
  }};
  Manager* manager = nullptr;
  ManagerMember* member = nullptr;

  Swarm() {
    // The seed's data lies under seed/t/, "t" being the torrent's name as given to MakeTorrent.
    std::string folder = dir / "seed/";
    for (const SourceFile& f : files) {
      std::filesystem::create_directories(std::filesystem::path(folder + "t/" + f.path).parent_path());
      WriteWholeFile(folder + "t/" + f.path, f.bytes);
    }
    WriteWholeFile(dir / "t.torrent", metainfo);
    Manager_Create(&manager);
    Manager_SetPortMapping(manager, 0);
    Manager_SetListenAddress(manager, ADDRESS_LOOPBACK);
    // Local addresses are allowed so the seed can deal with a peer on 127.0.0.1.
    Manager_SetAllowLocalIP(manager, 1);
    Manager_AddMember(manager, nullptr, &member);
    Base* base = Manager_GetBase(manager, member);
    Content* content = Base_GetContent(base);
    // The seed's content comes from the metainfo file written just above, and its storage and
    // cache are rooted at the seed folder and handed to the base.
    Content_SetSource(content, SOURCE_FILE, (dir / "t.torrent").c_str());
    Content_Load(content);
    Storage* storage = nullptr;
    Cache* cache = nullptr;
    Storage_Create(&storage);
    Storage_SetRoot(storage, folder.c_str());
    Cache_Create(&cache);
    Cache_SetStorage(cache, storage);
    Base_AdoptIo(base, cache, storage);
    Content_SetDirectoryName(content, (folder + "t/").c_str());
    // The existing data is checked before the manager runs and the base turns active, so the seed
    // starts with pieces to offer.
    Content_CheckExisting(content, 1);
    Manager_SetRunning(manager, 1);
    Base_SetActive(base, 1);
  }
  ~Swarm() {
    // The manager stops running before its member is released and the manager destroyed.
    Manager_SetRunning(manager, 0);
    Manager_ReleaseMember(manager, &member);
    Manager_Destroy(&manager);
  }
  // Polls until the seed's manager has bound; if it never binds within the wait, the port stays 0.
  int Port() {
    IpAddress address{};
    int port = 0;
    WaitFor([&] { return Manager_GetBoundEndpoint(manager, &address, &port) == 1; }, 10);
    return port;
  }
  std::string Url() { return "http://127.0.0.1:" + std::to_string(http.Port()) + "/t.torrent"; }
};

// The whole headless path: settings name the metainfo's URL, the save folder comes from the user
// value, the download thread prepares, checks and starts the engine with the peer given by hand,
// and the controller notices the completion once.
TEST_F(ControllerFixture, ADownloadRunsFromTheSettingsToItsCompletion) {
  Swarm swarm;
  // The blank in the folder name has to survive the path handling.
  std::string save = swarm.dir / "my downloads/";
  Controller_LoadSettings(controller,
                          Settings("<Torrent>" + swarm.Url() + "</Torrent><AllowLocalIP>TRUE</AllowLocalIP>").c_str(),
                          "settings.xml");
  Controller_SetUserValue(controller, "User.SavePath", save.c_str());
  // A peer added before the start is accepted.
  ASSERT_EQ(Controller_AddPeer(controller, ADDRESS_LOOPBACK, swarm.Port()), 1);
  BaseProgress checked{};
  // Before the start there is no check result to return.
  EXPECT_EQ(Controller_GetChecked(controller, &checked), 0);
  ASSERT_EQ(Controller_Start(controller, manager), 1);
  // Once started the controller refuses new peers.
  EXPECT_EQ(Controller_AddPeer(controller, ADDRESS_LOOPBACK, 1), 0);
  // On a timeout the message shows the state and the last script, which tell where the run
  // stopped.
  ASSERT_TRUE(WaitFor([&] { return Controller_GetState(controller) == CONTROLLER_COMPLETE; }, 60))
      << Controller_GetState(controller) << " " << LastScript(controller);
  EXPECT_EQ(LastScript(controller), "DownloadComplete");
  // The check's result stays what was on disk before the transfer, however soon the transfer ends.
  ASSERT_EQ(Controller_GetChecked(controller, &checked), 1);
  BaseProgress now{};
  Base_GetProgress(Controller_GetBase(controller), &now);
  // Taken from the check before the transfer: the same piece count, none present, and all 370001
  // bytes left.
  EXPECT_EQ(checked.pieces, now.pieces);
  EXPECT_EQ(checked.piecesPresent, 0);
  EXPECT_EQ(checked.bytesLeft, 370001);
  EXPECT_EQ(now.piecesPresent, now.pieces);
  // The files land under the save folder plus the torrent's name "t/".
  for (const SourceFile& f : swarm.files) EXPECT_TRUE(ReadWholeFile(save + "t/" + f.path) == f.bytes) << f.path;
  EXPECT_EQ(Value(controller, "Download", "Percent"), "100");
  // A finished transfer shows its speed as a single blank.
  EXPECT_EQ(Value(controller, "Transfer", "Speed"), " ");
  // Pause deactivates the controller's base.
  EXPECT_EQ(Controller_Pause(controller), 1);
  EXPECT_EQ(Base_IsActive(Controller_GetBase(controller)), 0);
}

// A Torrent setting whose source field is empty or cannot be read is refused at the start, before
// anything is prepared.
TEST_F(ControllerFixture, ATorrentSettingNamingNoSourceIsRefusedAtTheStart) {
  // A lone quote, an empty quoted name, an unclosed quote, and an empty quoted name followed by a
  // switch; every one leaves the source field without a usable name.
  for (const char* torrent : {"\"", "\"\"", "\"unclosed name", "\"\" /MaxPeers 30"}) {
    Controller* one = nullptr;
    // A separate controller for each value, with only the Torrent setting set and no settings
    // document loaded.
    Controller_Create(&one);
    ASSERT_EQ(Controller_SetSetting(one, "Torrent", torrent), 1);
    EXPECT_EQ(Controller_Start(one, manager), 0) << torrent;
    EXPECT_EQ(LastScript(one), "NetworkError") << torrent;
    EXPECT_EQ(Controller_GetState(one), CONTROLLER_CREATED) << torrent;
    Controller_Destroy(&one);
  }
}

// The user refused the overwrite of a foreign file: the preparation is cancelled, the file is kept.
TEST_F(ControllerFixture, AForeignFileAtTheTargetIsKeptAndTheCloseScriptRuns) {
  Swarm swarm;
  // The target holds a.bin under the torrent's own name but with foreign contents and length.
  std::string save = swarm.dir / "target/";
  std::filesystem::create_directories(save + "t");
  WriteWholeFile(save + "t/a.bin", "not this torrent's file");
  Controller_LoadSettings(controller, Settings("<Torrent>" + swarm.Url() + "</Torrent>").c_str(), "settings.xml");
  Controller_SetUserValue(controller, "User.SavePath", save.c_str());
  ASSERT_EQ(Controller_Start(controller, manager), 1);
  // No hook answers the overwrite question here, and the run ends FAILED with the Close script and
  // error TORRENT_ERROR_CANCELLED, leaving the file untouched.
  ASSERT_TRUE(WaitFor([&] { return Controller_GetState(controller) == CONTROLLER_FAILED; }, 20));
  EXPECT_EQ(LastScript(controller), "Close");
  EXPECT_EQ(ReadWholeFile(save + "t/a.bin"), "not this torrent's file");
  int error = 0;
  char reason[DEBUG_LINE_MAX];
  ASSERT_EQ(Controller_GetFailure(controller, &error, reason, sizeof reason), 1);
  EXPECT_EQ(error, TORRENT_ERROR_CANCELLED);
}

// Settings made without a document. The setting is the source field and any switches after it: a
// quoted file name whose blanks, quotes and switch-like words stay in the name, or a URL followed
// by a switch.
TEST_F(ControllerFixture, ATorrentSettingNamesAFileOrAUrlFollowedBySwitches) {
  Swarm swarm;
  // The real file name holds quotes and a switch-like word that must stay part of the name.
  std::string file = swarm.dir / "my \"odd\" -SavePath elsewhere.torrent";
  WriteWholeFile(file, swarm.metainfo);
  // Inside the quoted field each quote of the name is written twice.
  std::string quoted = "\"" + std::string(swarm.dir / "my \"\"odd\"\" -SavePath elsewhere.torrent") + "\"";
  for (const std::string& torrent : {quoted, swarm.Url() + " /MaxPeers 30"}) {
    Controller* one = nullptr;
    Controller_Create(&one);
    // The folder is named from the setting's length so that the two runs keep apart.
    std::string save = swarm.dir / ("save " + std::to_string(torrent.size()) + "/");
    ASSERT_EQ(Controller_SetSetting(one, "Torrent", torrent.c_str()), 1);
    ASSERT_EQ(Controller_SetSetting(one, "AllowLocalIP", "TRUE"), 1);
    char value[CONTROLLER_VALUE_SIZE];
    ASSERT_EQ(Controller_GetSetting(one, "Torrent", value, sizeof value), 1);
    // The setting reads back exactly as it was set, switches included.
    EXPECT_EQ(value, torrent);
    Controller_SetUserValue(one, "User.SavePath", save.c_str());
    Controller_AddPeer(one, ADDRESS_LOOPBACK, swarm.Port());
    ASSERT_EQ(Controller_Start(one, manager), 1);
    // Any state at or past COMPLETE ends the wait, so a failure is reported by the check below
    // rather than as a timeout.
    ASSERT_TRUE(WaitFor([&] { return Controller_GetState(one) >= CONTROLLER_COMPLETE; }, 60));
    EXPECT_EQ(Controller_GetState(one), CONTROLLER_COMPLETE) << torrent << " " << LastScript(one);
    EXPECT_TRUE(ReadWholeFile(save + "t/a.bin") == swarm.files[0].bytes) << torrent;
    Controller_Destroy(&one);
  }
}

// A failed start names its cause: the metainfo, or the save folder.
TEST_F(ControllerFixture, AFailureKeepsItsErrorAndReason) {
  TempDir dir;
  // "plain" is a file, so no folder can be made below it.
  WriteWholeFile(dir / "plain", "x");
  Swarm swarm;
  struct Case {
    std::string torrent, save;
    int error;
    const char* reason;
  } cases[] = {
      {dir / "missing.torrent", dir / "save/", TORRENT_ERROR_METAINFO, "missing.torrent"},
      {swarm.Url(), dir / "plain/below/", CONTROLLER_ERROR_DATA, "cannot create the folder"},
  };
  for (const Case& c : cases) {
    Controller* one = nullptr;
    Controller_Create(&one);
    Controller_SetSetting(one, "Torrent", c.torrent.c_str());
    Controller_SetUserValue(one, "User.SavePath", c.save.c_str());
    // Start succeeds in both cases; the failure comes later from the download thread and is only
    // seen by polling for FAILED.
    ASSERT_EQ(Controller_Start(one, manager), 1);
    EXPECT_TRUE(WaitFor([&] { return Controller_GetState(one) == CONTROLLER_FAILED; }, 20)) << c.torrent;
    int error = 0;
    char reason[DEBUG_LINE_MAX] = "";
    EXPECT_EQ(Controller_GetFailure(one, &error, reason, sizeof reason), 1);
    EXPECT_EQ(error, c.error) << c.torrent;
    // The reason only has to contain the expected words: the missing file's name, or the folder
    // message.
    EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << reason;
    Controller_Destroy(&one);
  }
}

// Where the location hook answers, "PromptForOutput" TRUE asks for the folder, and the download
// goes where the user chose; without a hook nothing is asked and the suggested folder is taken.
int ChooseFolder(void*, const char* title, char* path, int size, void* value) {
  // Records the dialog's title with the suggested path in brackets, then answers with the first
  // element, the folder the caller placed there; Text_Copy's result becomes the hook's answer.
  auto* asked = static_cast<std::vector<std::string>*>(value);
  asked->push_back(std::string(title) + " [" + path + "]");
  return Text_Copy(path, asked->front().c_str(), size);
}

TEST_F(ControllerFixture, PromptForOutputAsksTheLocationHookWhenThereIsOne) {
  Swarm swarm;
  // "suggested" has no trailing slash, and the controller appends "/t/" to it.
  std::string suggested = swarm.dir / "suggested", chosen = swarm.dir / "chosen/";
  for (bool hook : {true, false}) {
    Controller* one = nullptr;
    Controller_Create(&one);
    Controller_LoadSettings(one,
                            Settings("<Torrent>" + swarm.Url() + "</Torrent><PromptForOutput>TRUE</PromptForOutput>" +
                                     "<SuggestedOutputPath>" + suggested + "</SuggestedOutputPath>")
                                .c_str(),
                            "settings.xml");
    // Holds the answer first; the hook appends each question after it.
    std::vector<std::string> asked{chosen};
    if (hook) Controller_SetLocationHook(one, ChooseFolder, &asked);
    ASSERT_EQ(Controller_Start(one, manager), 1);
    // Downloading is enough here, because the folder is fixed by the time the engine starts.
    ASSERT_TRUE(WaitFor([&] { return Controller_GetState(one) >= CONTROLLER_DOWNLOADING; }, 20)) << LastScript(one);
    char folder[FILE_NAME_SIZE];
    Content_GetDirectoryName(Base_GetContent(Controller_GetBase(one)), folder, sizeof folder);
    if (hook) {
      // One question, whose suggested path is the suggested folder plus the torrent's name.
      EXPECT_EQ(asked, (std::vector<std::string>{
                           chosen, "Please select the location for the downloaded files to be saved in: [" + suggested + "/t/]"}));
      // The chosen folder gets the torrent's name "t/" appended, and that folder is made on disk.
      EXPECT_EQ(folder, chosen + "t/");
      EXPECT_TRUE(std::filesystem::is_directory(chosen + "t"));
    } else {
      // Without a hook nothing was appended, and the suggested folder is taken as it stands.
      EXPECT_EQ(asked.size(), 1u);
      EXPECT_EQ(folder, suggested + "/t/");
    }
    Controller_Destroy(&one);
  }
}

}  // namespace

namespace {

// The user's cache root for one test.
struct CacheRoot {
  // The previous XDG_CACHE_HOME, if one was set, is restored by the destructor; otherwise the
  // variable is removed again, so later tests see the environment unchanged.
  std::string saved;
  bool had = false;
  explicit CacheRoot(const std::string& root) {
    const char* old = std::getenv("XDG_CACHE_HOME");
    had = old != nullptr;
    if (had) saved = old;
    // The variable belongs to the whole process, so it stays overridden until this object goes out
    // of scope.
    setenv("XDG_CACHE_HOME", root.c_str(), 1);
  }
  ~CacheRoot() {
    if (had)
      setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    else
      unsetenv("XDG_CACHE_HOME");
  }
};

// Runs one controller over the settings to completion (peer 0: none given); what its check found.
BaseProgress RunToCompletion(const std::string& settings, const std::string& save, int peer) {
  // Each run uses its own manager and controller, apart from the fixture's, so earlier runs leave
  // nothing behind for the next.
  Manager* manager = nullptr;
  Controller* controller = nullptr;
  Manager_Create(&manager);
  Manager_SetPortMapping(manager, 0);
  Manager_SetListenAddress(manager, ADDRESS_LOOPBACK);
  Controller_Create(&controller);
  Controller_LoadSettings(controller, settings.c_str(), "settings.xml");
  Controller_SetUserValue(controller, "User.SavePath", save.c_str());
  if (peer) Controller_AddPeer(controller, ADDRESS_LOOPBACK, peer);
  Controller_Start(controller, manager);
  // Filled with -1 so a run whose check result never arrives is told apart from a real zero.
  BaseProgress checked{-1, -1, -1, -1, -1};
  EXPECT_TRUE(WaitFor([&] { return Controller_GetState(controller) == CONTROLLER_COMPLETE; }, 60))
      << Controller_GetState(controller) << " " << LastScript(controller);
  Controller_GetChecked(controller, &checked);
  // The controller goes before the manager it was started on.
  Controller_Destroy(&controller);
  Manager_Destroy(&manager);
  return checked;
}

}  // namespace

// "AllowKickStart" 1: the finished run leaves its record in the private cache folder, and the next
// start takes every piece from it; without the option nothing is written there.
TEST_F(ControllerFixture, AllowKickStartKeepsAResumeRecordForTheNextStart) {
  Swarm swarm;
  CacheRoot cache(swarm.dir / "cache");
  std::string torrent = "<Torrent>" + swarm.Url() + "</Torrent><AllowLocalIP>TRUE</AllowLocalIP>";
  // The resume record is expected in the "plaveth" folder under the overridden cache root.
  std::string folder = swarm.dir / "cache/plaveth";

  // Without AllowKickStart the folder is either never made or left empty.
  RunToCompletion(Settings(torrent), swarm.dir / "plain/", swarm.Port());
  EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder));

  std::string settings = Settings(torrent, "<AllowKickStart>1</AllowKickStart>");
  std::string save = swarm.dir / "kick/";
  // The first run with the option finds nothing on disk.
  BaseProgress first = RunToCompletion(settings, save, swarm.Port());
  EXPECT_EQ(first.piecesPresent, 0);
  ASSERT_TRUE(std::filesystem::exists(folder));
  // Exactly one record, in a folder only its owner may read, write or enter.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

  // The data on disk is changed without its size or time: only a record taken without a check counts it.
  std::string firstFile = save + "t/" + swarm.files[0].path;
  // One bit of the first byte is flipped, and the old modification time is written back, so
  // neither size nor time shows the change.
  auto stamp = std::filesystem::last_write_time(firstFile);
  std::string bytes = swarm.files[0].bytes;
  bytes[0] ^= 1;
  WriteWholeFile(firstFile, bytes);
  std::filesystem::last_write_time(firstFile, stamp);
  // With no peer, this run can only complete from what it finds on disk. It counts every piece
  // present and nothing left, flipped byte included, so the pieces came from the record and not
  // from a check.
  BaseProgress second = RunToCompletion(settings, save, 0);
  EXPECT_EQ(second.piecesPresent, second.pieces);
  EXPECT_EQ(second.bytesLeft, 0);
}

// The web seed options of the settings reach the torrent's web base.
TEST_F(ControllerFixture, WebSeedOptionsShapeTheWebSeedRequests) {
  Swarm swarm;
  LogCapture log;
  std::string torrent = "<Torrent>" + swarm.Url() + "</Torrent><AllowLocalIP>TRUE</AllowLocalIP>";
  RunToCompletion(Settings(torrent, "<WebSeedConnections>3</WebSeedConnections><WebSeedRequestKB>64</WebSeedRequestKB>"),
                  swarm.dir / "shaped/", swarm.Port());
  // The 64 KB of the option arrives as 65536 bytes, and the 3 connections as the per-server count.
  EXPECT_TRUE(log.Has("WebBase requests: 3 connections per server, 65536 bytes of pieces in a row"));
}

namespace {

// A traffic-shaping section whose rule sets cover the whole day and bind the torrent's peers to the
// class given.
std::string ShapingSection(const std::string& peerClass) {
  // Two rule sets, 00:00 to 12:00 and from 12:00 on with no end time, so one of them covers any
  // hour the run happens in. Each offers the classes "settings" and "override" under a root of
  // 100000.
  std::string sets;
  for (const char* span : {"<StartTime>00:00</StartTime><EndTime>12:00</EndTime>", "<StartTime>12:00</StartTime>"})
    sets += std::string("<RuleSet><RuleRoot ID=\"Root\" Bandwidth=\"100000\"><Rule ID=\"settings\"/><Rule ID=\"override\"/>") +
            "</RuleRoot><TimeSpan>" + span + "</TimeSpan></RuleSet>";
  // The Torrent object binds metainfo t.torrent to the given class.
  return "<TrafficShape><Rules>" + sets + "</Rules><Objects><Torrent><MetaFile>t.torrent</MetaFile><TrafficShapeRule>" +
         peerClass + "</TrafficShapeRule></Torrent></Objects></TrafficShape>";
}

}  // namespace

// At start-up the base gets its own shaper, configured from the override document when the user
// value names one, else from the settings; without a section the controller says so and goes on.
TEST_F(ControllerFixture, TrafficShapingIsConfiguredAtStartUp) {
  Swarm swarm;
  // The override document offers its own section, which binds the class "override".
  std::string override = "<Application>" + ShapingSection("override") + "</Application>";
  LoopbackServer server([&](LoopbackConnection& connection) {
    connection.ReadRequest();
    connection.Send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(override.size()) + "\r\n\r\n" + override);
  });
  struct Case {
    std::string section, overrideUrl;
    const char* peerClass;  // "" when the configuration fails
  } cases[] = {
      {ShapingSection("settings"), "", "settings"},
      {ShapingSection("settings"), server.Url("/shape.xml"), "override"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Controller* one = nullptr;
    Controller_Create(&one);
    std::string torrent = "<Torrent>" + swarm.Url() + "</Torrent>";
    // Built without the Settings helper, so this document has no Option section.
    Controller_LoadSettings(one, ("<Application><User>" + torrent + "</User>" + c.section + "</Application>").c_str(), "s");
    Controller_SetUserValue(one, "User.SavePath", (swarm.dir / "shaped/").c_str());
    if (!c.overrideUrl.empty()) Controller_SetUserValue(one, "TrafficShapeOverride", c.overrideUrl.c_str());
    ASSERT_EQ(Controller_Start(one, manager), 1);
    ASSERT_TRUE(WaitFor([&] { return Controller_GetState(one) >= CONTROLLER_DOWNLOADING; }, 30)) << c.peerClass;
    TrafficShape* shaper = Base_GetTrafficShape(Controller_GetBase(one));
    // A shaper is present in every case, even when its configuration failed.
    ASSERT_NE(shaper, nullptr) << c.peerClass;
    int bound = 0, expected = 0;
    Base_GetShapeHandle(Controller_GetBase(one), BASE_SHAPE_PEER, TRAFFICSHAPE_OUTGOING, nullptr, &bound);
    // With no class expected, "expected" stays 0, so a failed configuration must leave the peers
    // bound to handle 0.
    if (c.peerClass[0]) TrafficShape_GetLookupHandleFromID(shaper, TRAFFICSHAPE_OUTGOING, c.peerClass, &expected);
    EXPECT_EQ(bound, expected) << c.peerClass;
    EXPECT_EQ(log.Has("Unable to configure traffic shaping"), !c.peerClass[0]) << c.peerClass;
    Controller_Destroy(&one);
  }
}

// The option turns the mapping on or off whatever the manager's own setting; the values show what
// the gateway gave.
TEST_F(ControllerFixture, AllowPortMappingDecidesAndTheNetworkValuesShowTheMapping) {
  Swarm swarm;
  fake_gateway::UpnpGateway gateway;
  struct Case {
    const char* option;
    int managerSetting;
    const char* shown;
  } cases[] = {
      {"<AllowPortMapping>1</AllowPortMapping>", 0, "UPnP"},
      {"<AllowPortMapping>0</AllowPortMapping>", 1, "Off"},
  };
  for (const Case& c : cases) {
    Manager* m = nullptr;
    Manager_Create(&m);
    Manager_SetListenAddress(m, ADDRESS_LOOPBACK);
    Manager_SetPortMapping(m, c.managerSetting);
    // The manager's traversal is aimed at the fake gateway's responder and at a port that never
    // answers.
    fake_gateway::AimTraverse(Manager_GetTraverse(m), gateway.responder.Port(), fake_gateway::SilentPort());
    Controller* one = nullptr;
    Controller_Create(&one);
    Controller_LoadSettings(one, Settings("<Torrent>" + swarm.Url() + "</Torrent>", c.option).c_str(), "s");
    Controller_SetUserValue(one, "User.SavePath", (swarm.dir / "mapped/").c_str());
    ASSERT_EQ(Controller_Start(one, m), 1);
    ASSERT_TRUE(WaitFor([&] { return Controller_GetState(one) >= CONTROLLER_DOWNLOADING; }, 30)) << c.shown;
    // Only the run where mapping is on waits for the external port to match the listen port, and
    // for the address the fake gateway gives.
    if (c.managerSetting == 0) {
      EXPECT_TRUE(WaitFor([&] {
        std::string external = Value(one, "Network", "ExternalPort");
        return !external.empty() && external == Value(one, "Network", "ListenPort");
      }, 15));
      EXPECT_EQ(Value(one, "Network", "ExternalAddress"), "203.0.113.9");
    }
    EXPECT_EQ(Value(one, "Network", "PortMapping"), c.shown);
    Controller_Destroy(&one);
    Manager_Destroy(&m);
  }
  // Once every controller and manager is destroyed, the gateway holds no mappings.
  EXPECT_TRUE(gateway.Entries().empty());
}
