/*
 * Tests folder lookup, safe names, the single-instance lock and kernel facts on Linux. A fixture
 * gives each test its own temporary home folder and clears the XDG and TMPDIR variables through an
 * Environment object, which puts back every variable it changed when it is destroyed. Folder cases
 * feed user-dirs.dirs lines, environment values and brace names, and check which are taken and
 * which fall back. Lock cases start child processes that take the lock, so the lock can be tested
 * from outside the process holding it.
 */
#include "corelib/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "corelib/file.h"
#include "tests/testutil.h"

namespace {

// Environment variables set for one test and restored after it.
class Environment {
 public:
  // Only the first Set of a name records the old value, so repeated Sets in one test still restore
  // the value from before it; a null value unsets.
  void Set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // nullopt keeps an unset variable apart from one set to an empty string, so the destructor
      // can unset it again.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~Environment() {
    for (const auto& [name, old] : saved_) old ? setenv(name.c_str(), old->c_str(), 1) : unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A home folder of its own with Desktop and Documents (no Music, Videos or Pictures), and no
// XDG variables; "@" in a text stands for the test's root folder.
class PlatformFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root.path / "home/Desktop");
    std::filesystem::create_directories(root.path / "home/Documents");
    env.Set("HOME", At("@/home").c_str());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"})
      env.Set(name, nullptr);
  }
  std::string At(std::string text) const {
    // Each search starts from the text's beginning, so every '@' is replaced.
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, root.path.string());
    return text;
  }
  void WriteUserDirs(const std::string& folder, const std::string& text) const {
    std::filesystem::create_directories(At(folder));
    WriteWholeFile(At(folder) + "/user-dirs.dirs", text);
  }

  TempDir root;
  Environment env;
};

std::string Folder(int folder) {
  char out[FILE_NAME_SIZE];
  // A failed lookup becomes a text of its own, so the mismatch shows in the test's message.
  return Platform_GetSpecialFolder(folder, out, sizeof out) ? out : "(failed)";
}

TEST_F(PlatformFolders, UserFoldersFromUserDirsFileOrTheUsualFolders) {
  struct Case {
    const char* lines;  // user-dirs.dirs in ~/.config; null: no file
    int folder;
    const char* expected;
  };
  // Values are taken only as absolute paths or $HOME followed by nothing or a slash, inside double
  // quotes with backslash escapes, and the result ends with a separator. A missing usual folder
  // such as ~/Music gives the home folder. When a key appears twice the last accepted line wins,
  // and a later line that is passed over leaves an earlier accepted one in place.
  const Case cases[] = {
      {nullptr, PLATFORM_FOLDER_DESKTOP, "@/home/Desktop/"},
      {nullptr, PLATFORM_FOLDER_DOCUMENTS, "@/home/Documents/"},
      {nullptr, PLATFORM_FOLDER_MUSIC, "@/home/"},  // no ~/Music
      {"XDG_MUSIC_DIR=\"$HOME/Tunes\"\n", PLATFORM_FOLDER_MUSIC, "@/home/Tunes/"},
      {"XDG_VIDEOS_DIR=\"/srv/videos/\"\n", PLATFORM_FOLDER_VIDEOS, "/srv/videos/"},
      {"XDG_DESKTOP_DIR=\"$HOME\"\n", PLATFORM_FOLDER_DESKTOP, "@/home/"},
      {"XDG_PICTURES_DIR=\"$HOME/My \\\"Pics\\\"\"\r\n", PLATFORM_FOLDER_PICTURES, "@/home/My \"Pics\"/"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\n  XDG_DOCUMENTS_DIR = \"$HOME/b\"", PLATFORM_FOLDER_DOCUMENTS,
       "@/home/b/"},
      {"XDG_DESKTOP_DIR=\"$HOME/x\"\nXDG_DESKTOP_DIR=\"elsewhere\"\n", PLATFORM_FOLDER_DESKTOP, "@/home/x/"},
      // Lines passed over: the usual folder stays.
      {"XDG_DESKTOP_DIR=\"Desktop2\"\n", PLATFORM_FOLDER_DESKTOP, "@/home/Desktop/"},
      {"XDG_DESKTOP_DIR=\"\"\n", PLATFORM_FOLDER_DESKTOP, "@/home/Desktop/"},
      {"XDG_DESKTOP_DIR=\"$HOMEX/a\"\n", PLATFORM_FOLDER_DESKTOP, "@/home/Desktop/"},
      {"XDG_DESKTOP_DIR=\"$HOME/../../etc\"\n", PLATFORM_FOLDER_DESKTOP, "@/home/Desktop/"},
      {"XDG_DESKTOP_DIR=\"/a/./b\"\n", PLATFORM_FOLDER_DESKTOP, "@/home/Desktop/"},
      {"XDG_DESKTOP_DIR=\"$HOME/a\n", PLATFORM_FOLDER_DESKTOP, "@/home/Desktop/"},
      {"XDG_DESKTOP_DIR=\"$HOME/a\\", PLATFORM_FOLDER_DESKTOP, "@/home/Desktop/"},
      {"XDG_DESKTOP_DIR=$HOME/a\n", PLATFORM_FOLDER_DESKTOP, "@/home/Desktop/"},
      {"# XDG_DESKTOP_DIR=\"$HOME/a\"\n", PLATFORM_FOLDER_DESKTOP, "@/home/Desktop/"},
      {"XDG_DESKTOP_DIRS=\"$HOME/a\"\n", PLATFORM_FOLDER_DESKTOP, "@/home/Desktop/"},
      {"XDG_DESKTOP_DIR=\"$HOME/a\tb\"\n", PLATFORM_FOLDER_DESKTOP, "@/home/Desktop/"},
      {"XDG_DESKTOP_DIR=\"$(rm -rf ~)\"\n", PLATFORM_FOLDER_DESKTOP, "@/home/Desktop/"},
  };
  for (const Case& c : cases) {
    // The config folder is removed before each case, so no file carries over and a null entry
    // means no file at all.
    std::filesystem::remove_all(At("@/home/.config"));
    if (c.lines) WriteUserDirs("@/home/.config", c.lines);
    EXPECT_EQ(Folder(c.folder), At(c.expected)) << (c.lines ? c.lines : "(no file)");
  }
}

TEST_F(PlatformFolders, ConfigCacheAndTempFoldersTakeOnlyAbsoluteValues) {
  WriteUserDirs("@/home/.config", "XDG_MUSIC_DIR=\"$HOME/home-config\"\n");
  WriteUserDirs("@/config", "XDG_MUSIC_DIR=\"$HOME/own-config\"\n");
  passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  std::string passwdCache = std::string(entry->pw_dir) + "/.cache/";
  struct Case {
    const char* variable;
    const char* value;
    int folder;  // -1: the temporary folder
    const char* expected;
  };
  // Relative or empty XDG_CONFIG_HOME, XDG_CACHE_HOME and TMPDIR values are ignored in favour of
  // ~/.config, ~/.cache and /tmp, and a relative HOME falls back to the home folder in the
  // password entry; repeated trailing slashes collapse to one.
  const Case cases[] = {
      {"XDG_CONFIG_HOME", "@/config", PLATFORM_FOLDER_MUSIC, "@/home/own-config/"},
      {"XDG_CONFIG_HOME", "config", PLATFORM_FOLDER_MUSIC, "@/home/home-config/"},
      {"XDG_CONFIG_HOME", "", PLATFORM_FOLDER_MUSIC, "@/home/home-config/"},
      {"XDG_CACHE_HOME", nullptr, PLATFORM_FOLDER_CACHE, "@/home/.cache/"},
      {"XDG_CACHE_HOME", "@/c//", PLATFORM_FOLDER_CACHE, "@/c/"},
      {"XDG_CACHE_HOME", "c", PLATFORM_FOLDER_CACHE, "@/home/.cache/"},
      {"XDG_CACHE_HOME", "", PLATFORM_FOLDER_CACHE, "@/home/.cache/"},
      {"HOME", "home", PLATFORM_FOLDER_CACHE, passwdCache.c_str()},
      {"TMPDIR", nullptr, -1, "/tmp/"},
      {"TMPDIR", "@/t", -1, "@/t/"},
      {"TMPDIR", "t", -1, "/tmp/"},
      {"TMPDIR", "", -1, "/tmp/"},
  };
  for (const Case& c : cases) {
    // A local Environment restores the variable after each case, so no case sees another's value.
    Environment local;
    local.Set(c.variable, c.value ? At(c.value).c_str() : nullptr);
    char out[FILE_NAME_SIZE] = {};
    int got = c.folder < 0 ? Platform_GetTempDir(out, sizeof out) : Platform_GetSpecialFolder(c.folder, out, sizeof out);
    EXPECT_EQ(got, 1) << c.variable << "=" << (c.value ? c.value : "(unset)");
    EXPECT_EQ(std::string(out), At(c.expected)) << c.variable << "=" << (c.value ? c.value : "(unset)");
  }
}

TEST_F(PlatformFolders, FolderNamesExpandToFoldersEndingWithASeparator) {
  struct Case {
    const char* text;
    const char* expected;  // null: fails
  };
  // Brace names match regardless of case, backslashes become slashes and the result ends with a
  // separator; unknown, unclosed or empty names and an empty text fail.
  const Case cases[] = {
      {"{UserDesktop}Games", "@/home/Desktop/Games/"},
      {"{userdocuments}a\\b", "@/home/Documents/a/b/"},
      {"{UserMusic}", "@/home/"},
      {"/srv/x", "/srv/x/"},
      {"{Downloads}x", nullptr},
      {"{UserDesktop", nullptr},
      {"{}", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    char out[FILE_NAME_SIZE] = {};
    int got = Platform_ExpandFolderNames(c.text, out, sizeof out);
    EXPECT_EQ(got, c.expected ? 1 : 0) << c.text;
    if (c.expected) {
      EXPECT_EQ(std::string(out), At(c.expected)) << c.text;
    }
  }
  // An eight-byte buffer cannot hold the expanded folder, so the call fails instead of cutting it.
  char small[8];
  EXPECT_EQ(Platform_ExpandFolderNames("{UserDesktop}", small, sizeof small), 0);
}

TEST(PlatformSafeName, OnlySafeCharactersBoundedNeverEmptyOrDots) {
  struct Case {
    std::string name;
    int size;
    std::string expected;
  };
  // Bytes other than letters, digits, '.', '-' and '_' become '_', one per byte, so the two-byte é
  // gives two. The size counts the terminator: 3 keeps two characters. Names of only one or two
  // dots become underscores after cutting, so "..x" with size 3 cuts to ".." and then becomes
  // "__".
  const Case cases[] = {
      {"Plaveth-1.0_beta", 80, "Plaveth-1.0_beta"},
      {"My App/2", 80, "My_App_2"},
      {"../etc/passwd", 80, ".._etc_passwd"},
      {"a\nb\\c:d*\xC3\xA9", 80, "a_b_c_d___"},
      {"", 80, "_"},
      {".", 80, "_"},
      {"..", 80, "__"},
      {"...", 80, "..."},
      {std::string(200, 'x'), 200, std::string(PLATFORM_SAFE_NAME_MAX, 'x')},
      {"abcdef", 3, "ab"},
      {"..x", 3, "__"},
  };
  for (const Case& c : cases) {
    char out[200];
    Platform_SafeName(c.name.c_str(), out, c.size);
    EXPECT_EQ(std::string(out), c.expected) << c.name;
  }
}

int Mode(const std::string& path) {
  // lstat reports a link itself rather than its target; only permission bits are kept, and -1
  // means no entry.
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

TEST_F(PlatformFolders, UserCacheFolderIsCreatedAndKeptPrivate) {
  // Under umask 022 created folders would be 0755; the cache folder and the parent it creates both
  // come out 0700, and a later 0755 is set back to 0700.
  mode_t oldMask = umask(022);
  env.Set("XDG_CACHE_HOME", At("@/cache/deep").c_str());
  char out[FILE_NAME_SIZE] = {};
  ASSERT_EQ(Platform_GetUserCacheDir(out, sizeof out), 1);
  EXPECT_EQ(std::string(out), At("@/cache/deep/plaveth/"));
  EXPECT_EQ(Mode(At("@/cache/deep/plaveth")), 0700);
  EXPECT_EQ(Mode(At("@/cache")), 0700);

  chmod(out, 0755);
  ASSERT_EQ(Platform_GetUserCacheDir(out, sizeof out), 1);
  EXPECT_EQ(Mode(At("@/cache/deep/plaveth")), 0700);

  // A link or a file in its place is not taken.
  std::filesystem::create_directories(At("@/elsewhere"));
  std::filesystem::create_directories(At("@/linked"));
  std::filesystem::create_directory_symlink(At("@/elsewhere"), At("@/linked/plaveth"));
  env.Set("XDG_CACHE_HOME", At("@/linked").c_str());
  // A symlink in the cache folder's place makes the call fail without touching the target, whose
  // mode stays 0755 from the umask; a plain file there fails too.
  EXPECT_EQ(Platform_GetUserCacheDir(out, sizeof out), 0);
  EXPECT_EQ(Mode(At("@/elsewhere")), 0755);
  std::filesystem::create_directories(At("@/filed"));
  WriteWholeFile(At("@/filed/plaveth"), "");
  env.Set("XDG_CACHE_HOME", At("@/filed").c_str());
  EXPECT_EQ(Platform_GetUserCacheDir(out, sizeof out), 0);
  umask(oldMask);
}

// 1 when the file is locked through another open file, in this process or another.
bool LockedElsewhere(const std::string& path) {
  // flock locks belong to the open file, so this fresh open conflicts even with a lock held in
  // this process; LOCK_NB fails at once instead of waiting.
  int handle = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle < 0) return false;
  bool locked = flock(handle, LOCK_EX | LOCK_NB) != 0;
  close(handle);
  return locked;
}

// A child process that takes the instance lock and reports the result through a pipe; it keeps
// running until it is let go.
class LockHolder {
 public:
  explicit LockHolder(const char* name) {
    int ready[2], hold[2];
    // If a pipe cannot be made, id_ stays -1, so Result gives 0 and Release does nothing.
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    id_ = fork();
    if (id_ == 0) {
      close(ready[0]);
      close(hold[1]);
      char result = char('0' + Platform_CheckSingleInstance(name, 0));
      if (write(ready[1], &result, 1) != 1) _exit(1);
      char any;
      // The child holds its lock until the parent closes the hold pipe's write end, which ends
      // this read with end of file.
      while (read(hold[0], &any, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    release_ = hold[1];
    // A child that dies before writing gives end of file here, so result_ is 0 rather than a
    // digit.
    if (read(ready[0], &result_, 1) != 1) result_ = 0;
    close(ready[0]);
  }
  ~LockHolder() { Release(); }
  char Result() const { return result_; }
  // waitpid with WNOHANG returns 0 only while the child is still running.
  bool Running() const { return id_ > 0 && waitpid(id_, nullptr, WNOHANG) == 0; }
  void Release() {
    if (id_ <= 0) return;
    close(release_);
    waitpid(id_, nullptr, 0);
    // Marking id_ -1 makes the destructor's Release do nothing after an explicit call.
    id_ = -1;
  }

 private:
  pid_t id_ = -1;
  int release_ = -1;
  char result_ = 0;
};

TEST_F(PlatformFolders, SecondInstanceIsRefusedWhileTheFirstHoldsTheLock) {
  struct Case {
    const char* runtime;  // XDG_RUNTIME_DIR
    const char* name;
    const char* lockFile;
  };
  // The lock file lies under XDG_RUNTIME_DIR when that is absolute, else under the user cache
  // folder; its name joins the safe name, a hex text and an -EXCLUSIVE suffix.
  const Case cases[] = {
      {"@/run", "Test App/1", "@/run/plaveth/Test_App_1-68b7755f2fed1f82ca152aa48cf38e2e553300c3-EXCLUSIVE"},
      {nullptr, "Test App/2", "@/home/.cache/plaveth/Test_App_2-cafa02a2819b883ca318b4dc9bf1a1092232087b-EXCLUSIVE"},
      {"run", "Test App/3", "@/home/.cache/plaveth/Test_App_3-59d1b1e353a31e6bac090944928a9b3a6d687f5f-EXCLUSIVE"},
  };
  std::filesystem::create_directories(At("@/run"));
  for (const Case& c : cases) {
    env.Set("XDG_RUNTIME_DIR", c.runtime ? At(c.runtime).c_str() : nullptr);
    LockHolder first(c.name);
    ASSERT_EQ(first.Result(), '0') << c.name;
    EXPECT_TRUE(LockedElsewhere(At(c.lockFile))) << c.lockFile;
    // Platform_CheckSingleInstance returns 0 when it takes the lock and 1 while another process
    // holds it.
    EXPECT_EQ(Platform_CheckSingleInstance(c.name, 1), 1) << c.name;
    EXPECT_TRUE(first.Running());
    first.Release();
    EXPECT_FALSE(LockedElsewhere(At(c.lockFile))) << c.lockFile;
    // Freed with the first process: this one takes it, and keeps it.
    EXPECT_EQ(Platform_CheckSingleInstance(c.name, 0), 0) << c.name;
    // Asking again in the process that already holds the lock still gives 0.
    EXPECT_EQ(Platform_CheckSingleInstance(c.name, 0), 0) << c.name;
    EXPECT_TRUE(LockedElsewhere(At(c.lockFile))) << c.lockFile;
  }
}

TEST_F(PlatformFolders, DistinctNamesNeverShareALock) {
  struct Case {
    std::string held;   // taken by another process
    std::string other;  // then asked for here
  };
  // Names whose safe forms match, or that cut to the same length, must still lock different files.
  const Case cases[] = {
      {"\xE6\x98\xA0\xE7\x94\xBB", "\xE9\x9F\xB3\xE6\xA5\xBD"},  // two names of unsafe characters only
      {"Hostile One", "Hostile_One"},
      {"a/b", "a\\b"},
      {std::string(PLATFORM_SAFE_NAME_MAX, 'x') + "1", std::string(PLATFORM_SAFE_NAME_MAX, 'x') + "2"},
      {"", "_"},
      {"..", "__"},
  };
  env.Set("XDG_RUNTIME_DIR", root.path.c_str());
  for (const Case& c : cases) {
    LockHolder first(c.held.c_str());
    ASSERT_EQ(first.Result(), '0') << c.held;
    EXPECT_EQ(Platform_CheckSingleInstance(c.other.c_str(), 0), 0) << c.held << " locked out " << c.other;
    EXPECT_EQ(Platform_CheckSingleInstance(c.held.c_str(), 0), 1) << c.held;
  }
}

TEST_F(PlatformFolders, ProgramsStartedByTheHolderDoNotKeepTheLock) {
  env.Set("XDG_RUNTIME_DIR", root.path.c_str());
  int ready[2];
  // With O_CLOEXEC the child's write end closes when it starts sleep, and the parent closes its
  // own copy below, so the second read sees end of file.
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t id = fork();
  if (id == 0) {
    char result = char('0' + Platform_CheckSingleInstance("Starter", 0));
    if (write(ready[1], &result, 1) != 1) _exit(1);
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(1);
  }
  close(ready[1]);
  char result = 0;
  ASSERT_EQ(read(ready[0], &result, 1), 1);
  EXPECT_EQ(result, '0');
  EXPECT_EQ(read(ready[0], &result, 1), 0);  // the pipe closes with the program's start
  close(ready[0]);
  EXPECT_EQ(waitpid(id, nullptr, WNOHANG), 0);
  // The child still runs sleep, yet the lock is free, so the lock's descriptor does not survive
  // the exec.
  EXPECT_EQ(Platform_CheckSingleInstance("Starter", 0), 0);
  kill(id, SIGKILL);
  waitpid(id, nullptr, 0);
}

TEST(PlatformOsName, ShortAndLongFormsFromTheKernel) {
  utsname system{};
  ASSERT_EQ(uname(&system), 0);
  std::string name = std::string(system.sysname) + " " + system.release;
  char out[320] = {};
  ASSERT_EQ(Platform_GetOsName(1, out, sizeof out), 1);
  EXPECT_EQ(std::string(out), name);
  ASSERT_EQ(Platform_GetOsName(0, out, sizeof out), 1);
  // The short form is sysname and release; the long one adds the version in parentheses and the
  // machine.
  EXPECT_EQ(std::string(out), name + " (" + system.version + ") " + system.machine);
}

TEST(PlatformModuleDir, FolderOfTheRunningProgram) {
  char out[FILE_NAME_SIZE] = {};
  ASSERT_EQ(Platform_GetModuleDir(out, sizeof out), 1);
  // The expected folder is the parent of /proc/self/exe with a trailing slash; a four-byte buffer
  // is too small and fails.
  std::string expected = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
  EXPECT_EQ(std::string(out), expected);
  char small[4];
  EXPECT_EQ(Platform_GetModuleDir(small, sizeof small), 0);
}

}  // namespace
