// Whole engines on loopback for the swarm tests: an engine with one torrent saved under its own
// folder, and a fixture with a small torrent of three files and seeds of it.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/manager.h"
#include "BASE/storage.h"
#include "BASE/trnsport.h"
#include "tests/engine.h"
#include "tests/testutil.h"
#include "tests/torrentutil.h"

namespace swarm_test {

using engine_test::WaitFor;

// One engine with one torrent saved under its own folder.
class Engine {
 public:
  Engine(const std::string& torrent, const std::string& folder) : folder_(folder) {
    std::filesystem::create_directories(folder);
    Manager_Create(&manager_);
    Manager_SetPortMapping(manager_, 0);
    Manager_SetListenAddress(manager_, ADDRESS_LOOPBACK);
    Manager_SetAllowLocalIP(manager_, 1);
    Manager_AddMember(manager_, nullptr, &member_);
    content_ = Base_GetContent(Base());
    Content_SetSource(content_, SOURCE_FILE, torrent.c_str());
    loaded_ = Content_Load(content_) == 1;
    Storage_Create(&storage_);
    Storage_SetRoot(storage_, folder.c_str());
    Storage_SetPartialExtension(storage_, ".partial");
    Cache_Create(&cache_);
    Cache_SetStorage(cache_, storage_);
    Content_SetIo(content_, cache_, storage_);
    char name[CONTENT_TEXT_SIZE];
    Content_GetDirectoryName(content_, name, sizeof name);
    Content_SetDirectoryName(content_, (folder + name).c_str());
  }
  ~Engine() {
    Base_SetActive(Base(), 0);
    Manager_SetRunning(manager_, 0);
    Manager_ReleaseMember(manager_, &member_);
    Manager_Destroy(&manager_);
    Cache_Destroy(&cache_);
    Storage_Destroy(&storage_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Checks what is there, lays the files out and starts listening and the torrent.
  bool Start() {
    if (!loaded_ || !Content_CheckExisting(content_, 1) || !Content_LayOutFiles(content_)) return false;
    Manager_SetRunning(manager_, 1);
    Base_SetActive(Base(), 1);
    return WaitFor([this] { return Port() != 0; }, 10);
  }
  int Port() {
    IpAddress address{};
    int port = 0;
    Manager_GetBoundEndpoint(manager_, &address, &port);
    return port;
  }
  void Contact(Engine& other) { Base_AddPeer(Base(), ADDRESS_LOOPBACK, other.Port()); }
  bool Completed() {
    double at = 0;
    return Base_GetCompleted(Base(), &at) == 1;
  }
  int64_t Connections() {
    int64_t in = 0, out = 0;
    Base_GetConnectionCounts(Base(), &in, &out);
    return in + out;
  }
  ::Base* Base() { return Manager_GetBase(manager_, member_); }
  Manager* manager() { return manager_; }
  Content* content() { return content_; }
  std::string File(const std::string& path) { return ReadWholeFile(folder_ + "t/" + path); }

 private:
  std::string folder_;
  Manager* manager_ = nullptr;
  ManagerMember* member_ = nullptr;
  Content* content_ = nullptr;
  Storage* storage_ = nullptr;
  Cache* cache_ = nullptr;
  bool loaded_ = false;
};

constexpr int kPiece = 32768;

struct SwarmFixture : testing::Test {
  TempDir dir;
  std::vector<SourceFile> files{{"a.bin", RandomBytes(700000, 1)},
                                {"empty", ""},
                                {"sub/b.bin", RandomBytes(300001, 2)}};
  std::string torrent = dir / "t.torrent";

  void SetUp() override {
    Transport_Init();
    WriteWholeFile(torrent, MakeTorrent("t", files, kPiece));
  }
  void TearDown() override { Transport_Term(); }

  // A seed folder holding the files; `corrupt` flips a byte in every piece.
  std::string SeedFolder(const std::string& name, bool corrupt) {
    std::string folder = dir / name + "/";
    for (const SourceFile& f : files) {
      std::string bytes = f.bytes;
      for (size_t at = 0; corrupt && at < bytes.size(); at += kPiece / 2) bytes[at] = char(~bytes[at]);
      std::filesystem::create_directories(std::filesystem::path(folder + "t/" + f.path).parent_path());
      WriteWholeFile(folder + "t/" + f.path, bytes);
    }
    return folder;
  }
  void ExpectSameFiles(Engine& leech) {
    for (const SourceFile& f : files) EXPECT_TRUE(leech.File(f.path) == f.bytes) << f.path;
  }
};

}  // namespace swarm_test
