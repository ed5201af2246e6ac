/*
 * Exercises a Skin loaded from an XML document. The skin builds dialogs from member files in a
 * folder and runs named scripts on threads, whose Command steps reach a per-dialog handler and
 * whose tokens are expanded through the skin's ScriptList. Scripts are named by dialog and script
 * together, so running Go in Main executes MainGo. SkinTest writes two BMP members into a
 * temporary folder, registers two {Test.*} providers, and has Load install Record as Main's
 * handler, so each test compares the commands Record collected. Further tests cover launching
 * programs, deletes held for the next start, pinned info hashes, settings, option flags and the
 * document checker.
 */
#include "UI/skin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "UI/button.h"
#include "UI/dialog.h"
#include "UI/progress.h"
#include "UI/script.h"
#include "UI/static.h"
#include "tests/testutil.h"

namespace {

// A 24-bit BMP file of one colour.
std::string Bmp(int width, int height, uint8_t blue, uint8_t green, uint8_t red) {
  // Each pixel row is padded up to a multiple of four bytes: width 5 needs 15 bytes and takes 16,
  // while widths 20 and 4 need no padding.
  int row = (width * 3 + 3) & ~3;
  // 54 bytes of headers: a 14-byte file header and the 40-byte info header written at offset 14.
  int size = 54 + row * height;
  std::string file(size_t(size), '\0');
  // Writes value little-endian, in `bytes` bytes, starting at offset `at`.
  auto put = [&](int at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++) file[size_t(at + i)] = char((value >> (8 * i)) & 0xFF);
  };
  file[0] = 'B';
  file[1] = 'M';
  put(2, uint32_t(size), 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, uint32_t(width), 4);
  put(22, uint32_t(height), 4);
  // One colour plane and 24 bits per pixel; with every pixel the same, the row order does not
  // matter.
  put(26, 1, 2);
  put(28, 24, 2);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      size_t at = size_t(54 + y * row + x * 3);
      file[at] = char(blue);
      file[at + 1] = char(green);
      file[at + 2] = char(red);
    }
  return file;
}

// A dialog "Main" of 20 x 10 with a button OK at (2, 2); more controls and the scripts are given.
std::string Document(const std::string& controls, const std::string& scripts, const std::string& extra = "") {
  // extra goes in before the Dialog, so Language, Option and User sections become its siblings.
  return "<Application>" + extra +
         "<Dialog Name=\"Main\"><General><Image Mode=\"Normal\">back.bmp</Image></General><Control>"
         "<Button ID=\"OK\"><Position X=\"2\" Y=\"2\"/><Image Mode=\"Normal\">button.bmp</Image></Button>" +
         controls + "</Control></Dialog><Script>" + scripts + "</Script></Application>";
}

// What the scripts hand to the dialog's command handler.
struct Commands {
  // Record runs on script threads, so pushes into seen are made under this mutex.
  std::mutex lock;
  std::vector<std::string> seen;
};

int Record(const char* dialog, const char* command, void* data) {
  auto* commands = static_cast<Commands*>(data);
  std::lock_guard<std::mutex> guard(commands->lock);
  commands->seen.push_back(std::string(dialog) + ":" + command);
  return 1;
}

// The value every {Test.File} token gives, set by the test.
std::string g_file;

int FileValue(ScriptList* list, const ScriptToken*, const char* argument, void*, char* output, int room) {
  (void)list;
  return ScriptList_FormatValue(g_file.c_str(), argument, output, room);
}

int PercentValue(ScriptList*, const ScriptToken*, const char* argument, void*, char* output, int room) {
  return ScriptList_FormatValue("50", argument, output, room);
}

class SkinTest : public ::testing::Test {
 protected:
  TempDir dir;
  Skin* skin = nullptr;
  Commands commands;

  void SetUp() override {
    // back.bmp is 20 x 10, the dialog size the settings-file test expects; button.bmp is 4 x 4.
    WriteWholeFile(dir / "back.bmp", Bmp(20, 10, 10, 20, 30));
    WriteWholeFile(dir / "button.bmp", Bmp(4, 4, 200, 0, 0));
    Skin_Create(&skin);
    // Members named in the document, such as back.bmp, are read from this folder.
    Skin_SetMemberFolder(skin, dir.path.string().c_str());
    ScriptList_Add(Skin_GetScriptList(skin), "Test", "File", SCRIPT_TYPE_PROVIDER, FileValue);
    ScriptList_Add(Skin_GetScriptList(skin), "Test", "Percent", SCRIPT_TYPE_PROVIDER, PercentValue);
    // The trailing slash belongs to the folder name; the Execute test refuses file values that
    // point outside this folder.
    Skin_SetSaveFolder(skin, (dir / "save/").c_str());
  }
  // TearDown also runs after a test has destroyed the skin itself and left the pointer null, and
  // still expects 1.
  void TearDown() override { EXPECT_EQ(Skin_Destroy(&skin), 1); }

  Dialog* Load(const std::string& document) {
    EXPECT_EQ(Skin_LoadText(skin, document.c_str()), 1);
    Dialog* dialog = nullptr;
    EXPECT_EQ(Skin_BuildDialog(skin, "Main", &dialog), 1);
    EXPECT_NE(dialog, nullptr);
    // The handler is set by dialog name after the dialog is built.
    Skin_SetCommandHandler(skin, "Main", Record, &commands);
    return dialog;
  }
  // A shell program written into the test folder.
  std::string Program(const std::string& name, const std::string& body) {
    std::string path = dir / name;
    WriteWholeFile(path, "#!/bin/sh\n" + body + "\n");
    // Owner-only execute permission, enough for the skin to start the file by its path.
    chmod(path.c_str(), 0700);
    return path;
  }
  // Waits up to 20 s for every running script, then returns every command recorded so far, not
  // only this script's.
  std::vector<std::string> Run(const char* script) {
    EXPECT_EQ(Skin_RunScript(skin, "Main", script), 1);
    EXPECT_EQ(Skin_WaitScripts(skin, 20000), 1);
    return commands.seen;
  }
};

using Seen = std::vector<std::string>;

TEST_F(SkinTest, AClickOnOkInMainRunsMainOk) {
  Dialog* dialog = Load(Document("", "<MainOK><Command>clicked {Test.Percent}</Command></MainOK>"));
  // Focus, move, press and release all fall inside the 4 x 4 button placed at (2, 2), which makes
  // a click.
  Dialog_SetFocus(dialog, 1);
  Dialog_MouseMove(dialog, 3, 3);
  Dialog_MouseDown(dialog, 3, 3);
  EXPECT_EQ(Dialog_MouseUp(dialog, 3, 3), 0);
  EXPECT_EQ(Skin_WaitScripts(skin, 20000), 1);
  // The click ran MainOK, and {Test.Percent} in its command was expanded to 50.
  EXPECT_EQ(commands.seen, Seen{"Main:clicked 50"});
  // A push from the application is the same click.
  EXPECT_EQ(Skin_PushControl(skin, "Main", "OK"), 1);
  EXPECT_EQ(Skin_WaitScripts(skin, 20000), 1);
  EXPECT_EQ(commands.seen, (Seen{"Main:clicked 50", "Main:clicked 50"}));
  // No control of that name exists in Main, so nothing is pushed.
  EXPECT_EQ(Skin_PushControl(skin, "Main", "Nothing"), 0);
}

TEST_F(SkinTest, ContentsAreRunThroughTheLanguageTextsBeforeEachFrame) {
  Dialog* dialog = Load(Document(
      "<Static ID=\"Label\"><Contents>Done</Contents><Size Width=\"10\" Height=\"10\"/></Static>"
      "<Progress ID=\"Bar\"><Contents>{Test.Percent}</Contents><Image Mode=\"Full\">button.bmp</Image>"
      "<Image Mode=\"Empty\">button.bmp</Image></Progress>",
      "", "<Language><US><Done>{Test.Percent} per cent</Done></US></Language>"));
  // Compose runs Contents through the Language section first: Done becomes "{Test.Percent} per
  // cent", whose token then becomes 50.
  ASSERT_EQ(Dialog_Compose(dialog, 0), 1);
  int type = 0;
  void* control = nullptr;
  ASSERT_EQ(Dialog_FindControl(dialog, "Label", &type, &control), 1);
  char text[64];
  Static_GetText(static_cast<Static*>(control), text, sizeof text);
  EXPECT_STREQ(text, "50 per cent");
  char string[64];
  EXPECT_EQ(Skin_GetString(skin, "Main", "Done", string, sizeof string), 1);
  EXPECT_STREQ(string, "50 per cent");
  EXPECT_EQ(Skin_GetString(skin, "Main", "Missing", string, sizeof string), 0);
}

TEST_F(SkinTest, ExecuteWithoutWaitingSucceedsOnceStarted) {
  // Waited for, this program would fail.
  std::string slow = Program("slow", "sleep 1; exit 1");
  Load(Document("", "<MainGo><Execute WaitForClose=\"no\" SuccessScript=\"Yes\" FailureScript=\"No\">" + slow +
                        "</Execute></MainGo><MainYes><Command>yes</Command></MainYes>"
                        "<MainNo><Command>no</Command></MainNo>"));
  // With WaitForClose="no" the step succeeds once the program starts, so Yes runs although the
  // program later exits 1.
  EXPECT_EQ(Run("Go"), Seen{"Main:yes"});
}

TEST_F(SkinTest, ExitCodeOneRunsTheFailureScriptAndEndsTheScript) {
  std::string fail = Program("fail", "exit 1");
  Load(Document("", "<MainGo><Execute FailureScript=\"Retry\">" + fail +
                        "</Execute><Command>after</Command></MainGo><MainRetry><Command>retry</Command></MainRetry>"));
  // Exit code 1 runs Retry and ends MainGo, so "after" is never sent.
  EXPECT_EQ(Run("Go"), Seen{"Main:retry"});
}

TEST_F(SkinTest, ValuesReachProgramsAsWholeArgumentsOrAreRefused) {
  std::string out = dir / "argv";
  // record writes each argument followed by '|', so how the values were split into arguments shows
  // in the file.
  std::string record = Program("record", "for a in \"$@\"; do printf '%s|' \"$a\"; done > " + out);
  struct Case {
    std::string value;
    std::string parameters;
    std::string expected;  // empty: refused
  };
  std::string save = dir / "save/";
  // Accepted values arrive as one argument each, with quotes, backticks and $() kept as literal
  // text. A value that climbs or slashes its way out of a path, names a path outside the save
  // folder, holds a line break or starts with '-' is refused: No runs and the program never writes
  // its file.
  const Case cases[] = {
      {"\"; rm -rf ~; \"", "{Test.File} &quot;two words&quot;", "\"; rm -rf ~; \"|two words|"},
      {"`touch pwned`;$(touch pwned)", "x{Test.File}", "x`touch pwned`;$(touch pwned)|"},
      {save + "film.mkv", "--file={Test.File}", "--file=" + save + "film.mkv|"},
      {"../../etc", "/tmp/{Test.File}", ""},
      {"a/b", "/tmp/{Test.File}", ""},
      {"/etc/passwd", "{Test.File}", ""},
      {save + "../x", "{Test.File}", ""},
      {"line\nbreak", "{Test.File}", ""},
      {"-rf", "{Test.File}", ""},
  };
  Load(Document("", ""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::filesystem::remove(out);
    commands.seen.clear();
    g_file = c.value;
    // The document is reloaded per case so the new g_file value and the Execute step go together.
    std::string text = Document("", "<MainGo><Execute Parameters=\"" + c.parameters + "\" FailureScript=\"No\">" +
                                        record + "</Execute></MainGo><MainNo><Command>refused</Command></MainNo>");
    ASSERT_EQ(Skin_LoadText(skin, text.c_str()), 1);
    Run("Go");
    if (c.expected.empty()) {
      EXPECT_EQ(commands.seen, Seen{"Main:refused"});
      EXPECT_FALSE(std::filesystem::exists(out));
    } else {
      EXPECT_EQ(commands.seen, Seen{});
      EXPECT_EQ(ReadWholeFile(out), c.expected);
    }
  }
  // A relative path: checks that no shell ran the backtick or $() text in the current directory.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(SkinTest, DestroyDoesNotWaitForAProgramForEver) {
  std::string pidFile = dir / "pid";
  std::string hang = Program("hang", "echo $$ > " + pidFile + "; exec sleep 120");
  Load(Document("", "<MainGo><Execute>" + hang + "</Execute></MainGo>"));
  ASSERT_EQ(Skin_RunScript(skin, "Main", "Go"), 1);
  // The program sleeps 120 s, so a 200 ms wait ends with 0 and the script still running.
  EXPECT_EQ(Skin_WaitScripts(skin, 200), 0);  // waiting on the program
  // Destroy returns after a bounded wait instead of waiting the full 120 s.
  EXPECT_EQ(Skin_Destroy(&skin), 1);           // after its bounded wait
  EXPECT_EQ(skin, nullptr);
  // The program was left running, not killed.
  std::string pid = ReadWholeFile(pidFile);
  ASSERT_FALSE(pid.empty());
  // Signal 0 only checks that the process still exists; the SIGKILL after it ends it.
  EXPECT_EQ(kill(std::stoi(pid), 0), 0);
  kill(std::stoi(pid), SIGKILL);
}

TEST_F(SkinTest, AnUnknownControlIsSkippedAndTheOthersBuilt) {
  // Slider is not a control the skin builds, so only OK and Label exist afterwards.
  Dialog* dialog = Load(Document("<Slider ID=\"S\"/><Static ID=\"Label\"><Contents>x</Contents></Static>", ""));
  int type = 0;
  void* control = nullptr;
  EXPECT_EQ(Dialog_FindControl(dialog, "OK", &type, &control), 1);
  EXPECT_EQ(Dialog_FindControl(dialog, "Label", &type, &control), 1);
  EXPECT_EQ(Dialog_FindControl(dialog, "S", &type, &control), 0);
}

TEST_F(SkinTest, FaultsOfTheSkinAreALineAndNoDialog) {
  // Each fault alone must stop the build: a missing image, a button without an ID, an unknown
  // image mode, a Hover image of another size than Normal, and a negative width.
  const std::string faults[] = {
      "<Button ID=\"B\"><Image Mode=\"Normal\">missing.bmp</Image></Button>",
      "<Button><Image Mode=\"Normal\">button.bmp</Image></Button>",
      "<Button ID=\"B\"><Image Mode=\"Sideways\">button.bmp</Image></Button>",
      "<Button ID=\"B\"><Image Mode=\"Normal\">button.bmp</Image><Image Mode=\"Hover\">back.bmp</Image></Button>",
      "<Static ID=\"T\"><Size Width=\"-4\" Height=\"2\"/></Static>",
  };
  for (const std::string& fault : faults) {
    SCOPED_TRACE(fault);
    Skin* broken = nullptr;
    Skin_Create(&broken);
    Skin_SetMemberFolder(broken, dir.path.string().c_str());
    ASSERT_EQ(Skin_LoadText(broken, Document(fault, "").c_str()), 1);
    // A non-null start value shows that a failed build sets the pointer to null.
    Dialog* dialog = reinterpret_cast<Dialog*>(1);
    EXPECT_EQ(Skin_BuildDialog(broken, "Main", &dialog), 0);
    EXPECT_EQ(dialog, nullptr);
    EXPECT_EQ(Skin_BuildDialog(broken, "Other", &dialog), 0);
    EXPECT_EQ(Skin_RunScript(broken, "Main", "OK"), 1);  // runs, finds no dialog, ends
    EXPECT_EQ(Skin_Destroy(&broken), 1);
  }
  Skin* unparsable = nullptr;
  Skin_Create(&unparsable);
  std::string deep;
  // 1000 nested elements, which LoadText refuses to parse.
  for (int i = 0; i < 1000; i++) deep += "<a>";
  EXPECT_EQ(Skin_LoadText(unparsable, deep.c_str()), 0);
  Skin_Destroy(&unparsable);
}

TEST_F(SkinTest, DeleteOnRebootKeepsThePathForTheNextStart) {
  std::string cache = dir / "cache";
  // Points the cache at the test folder, so the pending-delete list is written there.
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  std::filesystem::create_directories(dir / "save");
  std::string later = dir / "save/later", now = dir / "save/now";
  WriteWholeFile(later, "x");
  WriteWholeFile(now, "x");
  // The carriage return makes the third Delete's path invalid; the list is expected to hold only
  // the first path.
  g_file = "bad\rname";
  Load(Document("", "<MainGo><Delete>" + later + "</Delete><Delete OnReboot=\"no\">" + now + "</Delete><Delete>" +
                        dir / "save/" + "{Test.File}</Delete></MainGo>"));
  Run("Go");
  EXPECT_TRUE(std::filesystem::exists(later));
  EXPECT_FALSE(std::filesystem::exists(now));
  std::string list = cache + "/plaveth/" + SKIN_PENDING_DELETES;
  EXPECT_EQ(ReadWholeFile(list), later + "\n");
  // The list's folder is created with permissions for its owner only.
  EXPECT_EQ(std::filesystem::status(cache + "/plaveth").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // Processing the list deletes each recorded path and then removes the list itself.
  EXPECT_EQ(Skin_ProcessPendingDeletes(), 1);
  EXPECT_FALSE(std::filesystem::exists(later));
  EXPECT_FALSE(std::filesystem::exists(list));
  unsetenv("XDG_CACHE_HOME");
}

TEST_F(SkinTest, APinnedInfoHashRefusesAnotherTorrentBeforeAnyScript) {
  Load(Document("", "<MainGo><Command>ran</Command></MainGo>",
                "<Option><InfoHash>0102030405060708090a0b0c0d0e0f1011121314</InfoHash></Option>"));
  uint8_t hash[SKIN_INFO_HASH_SIZE];
  // Bytes 1 to 20 match the pinned hex text.
  for (int i = 0; i < SKIN_INFO_HASH_SIZE; i++) hash[i] = uint8_t(i + 1);
  EXPECT_EQ(Skin_CheckInfoHash(skin, hash), 1);
  Run("Go");
  // Flipping one bit makes the check fail, and after that RunScript refuses to start any script,
  // so "ran" appears only once.
  hash[19] ^= 1;
  EXPECT_EQ(Skin_CheckInfoHash(skin, hash), 0);
  EXPECT_EQ(Skin_RunScript(skin, "Main", "Go"), 0);
  EXPECT_EQ(commands.seen, Seen{"Main:ran"});
}

TEST_F(SkinTest, LookupsOfSettingsAndOptions) {
  Load(Document("", "", "<User><SavePath>/data/</SavePath></User><Option><Tray>yes</Tray><Odd>maybe</Odd></Option>"));
  char value[32];
  EXPECT_EQ(Skin_GetSetting(skin, "SavePath", value, sizeof value), 1);
  EXPECT_STREQ(value, "/data/");
  EXPECT_EQ(Skin_GetSetting(skin, "Missing", value, sizeof value), 0);
  EXPECT_EQ(Skin_GetOptionFlag(skin, "Tray", 0), 1);
  // Only "yes" counts as set: "maybe" gives 0 whatever the default, and a missing option returns
  // the default passed in.
  EXPECT_EQ(Skin_GetOptionFlag(skin, "Odd", 0), 0);
  EXPECT_EQ(Skin_GetOptionFlag(skin, "Missing", 1), 1);
}

TEST_F(SkinTest, ASettingsFileReadsItsMembersFromItsFolder) {
  WriteWholeFile(dir / "settings.xml", Document("", "<MainOK><Command>x</Command></MainOK>"));
  Skin* other = nullptr;
  Skin_Create(&other);
  // The member folder is taken from the settings file's own folder, so back.bmp is found there.
  ASSERT_EQ(Skin_LoadSettingsFile(other, (dir / "settings.xml").c_str()), 1);
  Dialog* dialog = nullptr;
  EXPECT_EQ(Skin_BuildDialog(other, "Main", &dialog), 1);
  int width = 0, height = 0;
  Dialog_GetSize(dialog, &width, &height);
  EXPECT_EQ(width, 20);
  EXPECT_EQ(height, 10);
  std::vector<uint8_t> data;
  // A member path that leaves the folder is refused.
  EXPECT_EQ(Skin_LoadFile(other, "../settings.xml", &data), 0);
  Skin_Destroy(&other);
}

struct Reports {
  std::vector<std::string> lines;
};

void Collect(const char* path, const char* problem, void* data) {
  static_cast<Reports*>(data)->lines.push_back(std::string(path) + ": " + problem);
}

TEST_F(SkinTest, TheCheckReportsEachPlantedMistakeOnce) {
  std::string good = Document("<Static ID=\"T\"><Contents>{Test.Percent}</Contents></Static>",
                              "<MainOK><Command>x</Command></MainOK>");
  ASSERT_EQ(Skin_LoadText(skin, good.c_str()), 1);
  Reports clean;
  int problems = -1;
  // Check returns 1 and a count of 0 when the document has no problems.
  EXPECT_EQ(Skin_Check(skin, Collect, &clean, &problems), 1);
  EXPECT_EQ(problems, 0);
  EXPECT_EQ(clean.lines, std::vector<std::string>{});

  std::string bad = Document(
      "<Button ID=\"Go\"><Image Mode=\"Normal\">missing.bmp</Image></Button><Static><Contents>x</Contents></Static>",
      "<MainOK><Command>x</Command></MainOK><MainGo><Command>x</Command></MainGo>"
      "<MainLater><Execute FailureScript=\"Nowhere\">/bin/true</Execute></MainLater>");
  ASSERT_EQ(Skin_LoadText(skin, bad.c_str()), 1);
  Reports found;
  // Each planted mistake is reported once with its path: the missing image, the Static without an
  // ID, and a failure script that does not exist.
  EXPECT_EQ(Skin_Check(skin, Collect, &found, &problems), 0);
  ASSERT_EQ(found.lines.size(), 3u) << ::testing::PrintToString(found.lines);
  EXPECT_EQ(problems, 3);
  EXPECT_EQ(found.lines[0], "Dialog[Main].Control.Button[Go].Image: Failed to load required object [missing.bmp]");
  EXPECT_EQ(found.lines[1], "Dialog[Main].Control.Static: Control needs an ID [Main:Static]");
  EXPECT_EQ(found.lines[2], "Script.MainLater.Execute: Unable to find script [MainNowhere]");
}

TEST_F(SkinTest, TheCheckNamesUnknownKeywordsStepsAndControls) {
  std::string text = Document("<Static ID=\"T\"><Contents>{Test.Nothing}</Contents></Static>",
                              "<MainOK><Launch>x</Launch><Push>Missing</Push></MainOK>");
  ASSERT_EQ(Skin_LoadText(skin, text.c_str()), 1);
  Reports found;
  int problems = 0;
  EXPECT_EQ(Skin_Check(skin, Collect, &found, &problems), 0);
  // Checker lines come in this order: script problems first, then unknown keywords in contents.
  EXPECT_EQ(found.lines, (std::vector<std::string>{
                             "Script.MainOK.Launch: Unknown step [Launch]",
                             "Script.MainOK.Push: Unable to find control [Main:Missing]",
                             "Application.Dialog.Control.Static.Contents: Unknown keyword [{Test.Nothing}]",
                         }));
}

}  // namespace

// Script threads change the dialog in the order they were started: a later script waits while an
// earlier one is still at its steps (here held in its command).
TEST_F(SkinTest, ScriptsTakeTurnsInTheOrderTheyStarted) {
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> seen;
    bool open = false;
  } gate;
  Dialog* dialog = Load(Document("<Static ID=\"Label\"><Size Width=\"10\" Height=\"10\"/></Static>",
                                 "<MainFirst><Command>first</Command>"
                                 "<Control><Static ID=\"Label\"><Contents>one</Contents></Static></Control></MainFirst>"
                                 "<MainSecond><Control><Static ID=\"Label\"><Contents>two</Contents></Static></Control>"
                                 "<Command>second</Command></MainSecond>",
                                 "<Language><US><one>1</one><two>2</two></US></Language>"));
  // Records the command, wakes the test, then blocks until open, which keeps the first script
  // inside its Command step.
  auto held = [](const char*, const char* command, void* data) {
    auto* g = static_cast<Gate*>(data);
    std::unique_lock<std::mutex> hold(g->lock);
    g->seen.push_back(command);
    g->changed.notify_all();
    g->changed.wait(hold, [g] { return g->open; });
    return 1;
  };
  Skin_SetCommandHandler(skin, "Main", held, &gate);
  ASSERT_EQ(Skin_RunScript(skin, "Main", "First"), 1);
  ASSERT_EQ(Skin_RunScript(skin, "Main", "Second"), 1);
  {
    std::unique_lock<std::mutex> hold(gate.lock);
    // Waits up to 20 s for the first script to reach its command.
    ASSERT_TRUE(gate.changed.wait_for(hold, std::chrono::seconds(20), [&] { return !gate.seen.empty(); }));
    // Given the time to overtake, the second script still waits.
    gate.changed.wait_for(hold, std::chrono::milliseconds(300), [&] { return gate.seen.size() > 1; });
    EXPECT_EQ(gate.seen, std::vector<std::string>{"first"});
    gate.open = true;
    gate.changed.notify_all();
  }
  ASSERT_EQ(Skin_WaitScripts(skin, 20000), 1);
  EXPECT_EQ(gate.seen, (std::vector<std::string>{"first", "second"}));
  void* control = nullptr;
  ASSERT_EQ(Dialog_FindControl(dialog, "Label", nullptr, &control), 1);
  ASSERT_EQ(Dialog_Compose(dialog, 0), 1);
  char text[16];
  Static_GetText(static_cast<Static*>(control), text, sizeof text);
  // Label ends as 2: First set "one" and Second then set "two", and Language turns that into 2.
  EXPECT_STREQ(text, "2");
}
