// Check of existing data for a torrent of many small files: 100,000 files, 160 MB, 611 pieces of
// 256 KiB, in the page cache. Ours (loading the metainfo and checking) against python3-libtorrent's
// check of the same data in the same run; each side runs in a process of its own, whose peak
// resident set is taken when it ends.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_check.h"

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
    // Loading and checking, as plaveth-meta --check does.
    double loadSeconds = 0, checkSeconds = 0;
    if (!BenchCheck_Ours(kRoot.c_str(), argv[2], (kRoot / "data").c_str(), &loadSeconds, &checkSeconds)) return 1;
    std::printf("%f\n", loadSeconds + checkSeconds);
    return 0;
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
  BenchCheck_WarmPageCache(kRoot / "data");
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
