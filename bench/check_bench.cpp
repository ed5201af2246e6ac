// Check of existing data: a 1 GiB multi-file torrent in the page cache, ours against
// python3-libtorrent's check of the same data in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BASE/bitfield.h"
#include "BASE/cache.h"
#include "BASE/content.h"
#include "BASE/storage.h"

namespace {

constexpr int kFiles = 8;
constexpr int64_t kFileSize = 128 << 20;
const std::filesystem::path kRoot = std::filesystem::temp_directory_path() / "plaveth-check-bench";

void MakeData() {
  std::filesystem::create_directories(kRoot / "data");
  std::vector<uint64_t> block(1 << 17);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < kFiles; i++) {
    auto path = kRoot / "data" / ("part" + std::to_string(i) + ".bin");
    if (std::filesystem::exists(path) && int64_t(std::filesystem::file_size(path)) == kFileSize) continue;
    std::ofstream out(path, std::ios::binary);
    for (int64_t written = 0; written < kFileSize; written += int64_t(block.size() * 8)) {
      for (auto& word : block) word = (state = state * 6364136223846793005ull + 1442695040888963407ull);
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
    }
  }
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

void WarmPageCache() {
  std::vector<char> buffer(1 << 20);
  for (const auto& entry : std::filesystem::directory_iterator(kRoot / "data")) {
    std::ifstream in(entry.path(), std::ios::binary);
    while (in.read(buffer.data(), std::streamsize(buffer.size()))) {
    }
  }
}

double OurCheck(const std::string& torrent) {
  Storage* storage = nullptr;
  Cache* cache = nullptr;
  Content* content = nullptr;
  Storage_Create(&storage);
  Storage_SetRoot(storage, kRoot.c_str());
  Cache_Create(&cache);
  Cache_SetStorage(cache, storage);
  Content_Create(&content);
  Content_SetSource(content, SOURCE_FILE, torrent.c_str());
  double seconds = -1;
  if (Content_Load(content) && Content_SetIo(content, cache, storage) &&
      Content_SetDirectoryName(content, (kRoot / "data").c_str())) {
    auto start = std::chrono::steady_clock::now();
    int checked = Content_CheckExisting(content, 1);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!checked || Bitfield_Count(Content_GetHave(content)) != Content_GetPieceCount(content)) seconds = -1;
  }
  Content_Destroy(&content);
  Cache_Destroy(&cache);
  Storage_Destroy(&storage);
  return seconds;
}

// python3-libtorrent adds the torrent over the data in place and reports how long checking took.
double ReferenceCheck(const std::string& torrent) {
  std::string script = (kRoot / "reference.py").string();
  std::ofstream(script) << R"(import sys, time
import libtorrent as lt
ses = lt.session({'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,
                  'enable_upnp': False, 'enable_natpmp': False, 'hashing_threads': 2})
params = lt.add_torrent_params()
params.ti = lt.torrent_info(sys.argv[1])
params.save_path = sys.argv[2]
start = time.monotonic()
handle = ses.add_torrent(params)
while True:
    status = handle.status()
    if status.state in (lt.torrent_status.seeding, lt.torrent_status.finished):
        break
    time.sleep(0.002)
print(time.monotonic() - start)
)";
  std::string output = (kRoot / "reference.out").string();
  if (!Run("/usr/bin/python3 " + script + " " + torrent + " " + kRoot.string() + " > " + output)) return -1;
  double seconds = -1;
  std::ifstream(output) >> seconds;
  return seconds;
}

}  // namespace

int main() {
  MakeData();
  std::string torrent = (kRoot / "data.torrent").string();
  if (!std::filesystem::exists(torrent) &&
      !Run("mktorrent -l 20 -o " + torrent + " " + (kRoot / "data").string() + " > /dev/null")) {
    std::fprintf(stderr, "check_bench: mktorrent failed\n");
    return 1;
  }
  WarmPageCache();
  double gib = double(kFiles) * double(kFileSize) / double(1 << 30);
  double ours = 1e9, reference = 1e9;
  for (int run = 0; run < 3; run++) {
    double seconds = OurCheck(torrent);
    if (seconds < 0) {
      std::fprintf(stderr, "check_bench: our check failed\n");
      return 1;
    }
    ours = std::min(ours, seconds);
    double theirs = ReferenceCheck(torrent);
    if (theirs > 0) reference = std::min(reference, theirs);
  }
  std::printf("check 1 GiB: ours %.3f s (%.2f GB/s)", ours, gib * 1.073741824 / ours);
  if (reference < 1e9)
    std::printf(", libtorrent %.3f s (%.2f GB/s), speed ratio %.2f\n", reference, gib * 1.073741824 / reference,
                reference / ours);
  else
    std::printf(", libtorrent not available\n");
  return 0;
}
