// Check of existing data: a 1 GiB multi-file torrent in the page cache, ours against
// python3-libtorrent's check of the same data in the same run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_check.h"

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
  BenchCheck_WarmPageCache(kRoot / "data");
  double gib = double(kFiles) * double(kFileSize) / double(1 << 30);
  double ours = 1e9, reference = 1e9;
  for (int run = 0; run < 3; run++) {
    double loadSeconds = 0, seconds = 0;
    if (!BenchCheck_Ours(kRoot.c_str(), torrent.c_str(), (kRoot / "data").c_str(), &loadSeconds, &seconds)) {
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
