// Check of existing data for a torrent of many small files: 100,000 files, 160 MB, 611 pieces of
// 256 KiB, in the page cache. Ours (loading the metainfo and checking) against python3-libtorrent's
// check of the same data in the same run; each side runs in a process of its own, whose peak
// resident set is taken when it ends.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

constexpr int kFiles = 100000;
constexpr int kFilesPerFolder = 1000;
constexpr int64_t kTotal = 160100000;
constexpr int kRuns = 3;
const std::filesystem::path kRoot = std::filesystem::temp_directory_path() / "plaveth-many-bench";

struct Side {
  double seconds = 1e9;
  double peakMiB = 0;
};

// Sizes from 400 to 2,802 bytes that add up to the total.
std::vector<int64_t> FileSizes() {
  std::vector<int64_t> sizes(kFiles);
  uint64_t state = 7;
  int64_t sum = 0;
  for (int64_t& size : sizes) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    sum += size = 400 + int64_t((state >> 33) % 2403);
  }
  for (int64_t i = 0; sum != kTotal; i = (i + 1) % kFiles) {
    int64_t step = sum < kTotal ? 1 : -1;
    sizes[size_t(i)] += step;
    sum += step;
  }
  return sizes;
}

void MakeData() {
  std::vector<int64_t> sizes = FileSizes();
  std::vector<char> bytes(4096);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < kFiles; i++) {
    char folder[16], name[16];
    std::snprintf(folder, sizeof folder, "d%03d", i / kFilesPerFolder);
    std::snprintf(name, sizeof name, "f%05d.bin", i);
    std::filesystem::create_directories(kRoot / "data" / folder);
    for (int64_t at = 0; at < sizes[size_t(i)]; at++)
      bytes[size_t(at)] = char((state = state * 6364136223846793005ull + 1442695040888963407ull) >> 56);
    std::ofstream(kRoot / "data" / folder / name, std::ios::binary).write(bytes.data(), sizes[size_t(i)]);
  }
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

void WarmPageCache() {
  std::vector<char> buffer(1 << 16);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kRoot / "data")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    while (in.read(buffer.data(), std::streamsize(buffer.size()))) {
    }
  }
}

// Loading and checking, as plaveth-meta --check does; seconds, or -1 when not every piece passed.
double OurCheck(const std::string& torrent) {
  Storage* storage = nullptr;
  Cache* cache = nullptr;
  Content* content = nullptr;
  Storage_Create(&storage);
  Storage_SetRoot(storage, kRoot.c_str());
  Storage_SetPartialExtension(storage, ".partial");
  Cache_Create(&cache);
  Cache_SetStorage(cache, storage);
  Content_Create(&content);
  Content_SetSource(content, SOURCE_FILE, torrent.c_str());
  auto start = std::chrono::steady_clock::now();
  double seconds = -1;
  if (Content_Load(content) && Content_SetIo(content, cache, storage) &&
      Content_SetDirectoryName(content, (kRoot / "data").c_str()) && Content_CheckExisting(content, 1) &&
      Bitfield_Count(Content_GetHave(content)) == Content_GetPieceCount(content))
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Content_SetIo(content, nullptr, nullptr);
  Content_Destroy(&content);
  Cache_Destroy(&cache);
  Storage_Destroy(&storage);
  return seconds;
}

// Runs a program in a fresh process that prints its seconds; its peak resident set comes from the
// kernel when it ends.
bool Measure(Side* side, std::vector<std::string> arguments) {
  int channel[2];
  if (pipe(channel) != 0) return false;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    dup2(channel[1], 1);
    close(channel[0]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(channel[1]);
  char answer[64] = {};
  ssize_t got = child > 0 ? read(channel[0], answer, sizeof answer - 1) : -1;
  close(channel[0]);
  int status = 0;
  rusage usage{};
  double seconds = got > 0 ? std::atof(answer) : -1;
  if (child <= 0 || wait4(child, &status, 0, &usage) != child || status != 0 || seconds <= 0) return false;
  side->seconds = std::min(side->seconds, seconds);
  side->peakMiB = std::max(side->peakMiB, double(usage.ru_maxrss) / 1024);
  return true;
}

// python3-libtorrent reads the metainfo, adds the torrent over the data in place and checks it.
std::string WriteReferenceScript() {
  std::string script = (kRoot / "reference.py").string();
  std::ofstream(script) << R"(import sys, time
import libtorrent as lt
ses = lt.session({'listen_interfaces': '127.0.0.1:0', 'enable_dht': False, 'enable_lsd': False,
                  'enable_upnp': False, 'enable_natpmp': False, 'hashing_threads': 2})
start = time.monotonic()
params = lt.add_torrent_params()
params.ti = lt.torrent_info(sys.argv[1])
params.save_path = sys.argv[2]
handle = ses.add_torrent(params)
checking = (lt.torrent_status.checking_files, lt.torrent_status.checking_resume_data)
while True:
    status = handle.status()
    if status.has_metadata and status.state not in checking:
        break
    time.sleep(0.002)
print(time.monotonic() - start if status.num_pieces == params.ti.num_pieces() else -1)
)";
  return script;
}

}  // namespace

// With "--ours TORRENT" this program is our side's process: it prints the seconds of its check.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--ours") {
    double seconds = OurCheck(argv[2]);
    std::printf("%f\n", seconds);
    return seconds > 0 ? 0 : 1;
  }
  std::string torrent = (kRoot / "data.torrent").string();
  if (!std::filesystem::exists(torrent)) {
    std::filesystem::remove_all(kRoot);
    MakeData();
    if (!Run("mktorrent -l 18 -o " + torrent + " " + (kRoot / "data").string() + " > /dev/null")) {
      std::fprintf(stderr, "many_files_bench: mktorrent failed\n");
      return 1;
    }
  }
  WarmPageCache();
  std::string script = WriteReferenceScript();
  Side ours, reference;
  bool referenceRan = false;
  for (int run = 0; run < kRuns; run++) {
    if (!Measure(&ours, {"/proc/self/exe", "--ours", torrent})) {
      std::fprintf(stderr, "many_files_bench: our check failed\n");
      return 1;
    }
    referenceRan |= Measure(&reference, {"/usr/bin/python3", script, torrent, kRoot.string()});
  }
  std::printf("check %d files (%.1f MB, 611 pieces): ours %.3f s, peak RSS %.1f MiB", kFiles, double(kTotal) / 1e6,
              ours.seconds, ours.peakMiB);
  if (referenceRan)
    std::printf("; libtorrent %.3f s, peak RSS %.1f MiB; speed ratio %.2f, memory ratio %.2f\n", reference.seconds,
                reference.peakMiB, reference.seconds / ours.seconds, reference.peakMiB / ours.peakMiB);
  else
    std::printf("; libtorrent not available\n");
  return 0;
}
