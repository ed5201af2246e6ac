// Download from one seed on loopback: plaveth against a python3-libtorrent leech, both fetching the
// same torrent (one file of random bytes, v1, 1 MiB pieces) from the same python3-libtorrent seed
// over TCP, in alternate rounds of one run. Medians of: both speeds and their ratio, our CPU seconds
// per GiB, our peak resident set and our time to the first verified pieces.
//
//   download_bench [--size MIB] [--rounds N] [--dir FOLDER] [--encrypted]   (defaults: 512, 5, /tmp)
//
// Without --encrypted the seed and the libtorrent leech refuse the key exchange, so both downloads run
// in clear (plaveth's first attempt, the exchange, is refused, and it reconnects with a standard
// handshake). With it they refuse standard handshakes and allow only RC4 after the exchange.
//
// The data and the torrent are made once under FOLDER/plaveth-download-bench/MIB and kept. plaveth
// is the one in PLAVETH_BIN_DIR when that variable is set, otherwise the one beside this program.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corelib/os_process.h"
#include "corelib/thread.h"

namespace {

namespace fs = std::filesystem;

constexpr double kChildSeconds = 900;  // the longest any one child may take
const char kFirstHaves[] = "Performing queued flush of ";

struct Options {
  int mib = 512;
  int rounds = 5;
  fs::path folder = "/tmp";
  bool encrypted = false;
};

// What one child printed and how it ended.
struct ChildRun {
  bool started = false;
  double seconds = 0;  // from its start to its end
  std::string output;
  std::vector<double> lineTimes;  // when each line of output arrived, from the start
  OsChildEnd end{-1, 0, 0, 0};
};

struct OurRound {
  double seconds, cpuSeconds, peakMiB, firstHaves;
  int firstHavesPieces;
};

struct TheirRound {
  double seconds, cpuSeconds, firstPiece, sixteenthPiece, processSeconds;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; i++) {
    std::string name = argv[i];
    if (name == "--encrypted") {
      options->encrypted = true;
      continue;
    }
    if (i + 1 == argc) return false;
    std::string value = argv[++i];
    if (name == "--size")
      options->mib = std::atoi(value.c_str());
    else if (name == "--rounds")
      options->rounds = std::atoi(value.c_str());
    else if (name == "--dir")
      options->folder = value;
    else
      return false;
  }
  return options->mib > 0 && options->rounds > 0;
}

// A command of the python3-libtorrent side; an encrypted session insists on RC4.
std::vector<std::string> LibtorrentCommand(const std::string& script, std::vector<std::string> arguments,
                                           bool encrypted) {
  arguments.insert(arguments.begin(), {"/usr/bin/python3", script});
  if (encrypted) arguments.push_back("rc4");
  return arguments;
}

// Runs a program to its end, or until it printed `until` (then it keeps running; *child holds it).
ChildRun RunChild(const std::vector<std::string>& arguments, OsChild* child, const char* until = nullptr) {
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  ChildRun run;
  double start = Time_PreciseSeconds();
  if (!(run.started = Os_StartChild(argv.data(), child))) return run;
  char buffer[4096];
  int got = 0;
  while (Os_ReadChild(child, buffer, sizeof buffer, 1000, &got)) {
    double now = Time_PreciseSeconds() - start;
    run.output.append(buffer, size_t(got));
    run.lineTimes.resize(size_t(std::count(run.output.begin(), run.output.end(), '\n')), now);
    if (until && run.output.find(until) != std::string::npos) return run;
    if (now > kChildSeconds) Os_KillChild(child);
  }
  Os_WaitChild(child, &run.end);
  run.seconds = Time_PreciseSeconds() - start;
  return run;
}

ChildRun Run(const std::vector<std::string>& arguments) {
  OsChild child{};
  return RunChild(arguments, &child);
}

bool Failed(const char* what, const ChildRun& run) {
  if (run.started && run.end.exitCode == 0) return false;
  std::string tail = run.output.substr(run.output.size() > 1500 ? run.output.size() - 1500 : 0);
  std::fprintf(stderr, "download_bench: %s failed (exit %d)\n%s\n", what, run.end.exitCode, tail.c_str());
  return true;
}

fs::path ProgramFolder() {
  if (const char* bin = std::getenv("PLAVETH_BIN_DIR")) return bin;
  char path[4096];
  return Os_GetExecutablePath(path, sizeof path) ? fs::path(path).parent_path() : fs::current_path();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

template <typename Round>
double MedianOf(const std::vector<Round>& rounds, double Round::*field) {
  std::vector<double> values;
  for (const Round& round : rounds) values.push_back(round.*field);
  return Median(values);
}

bool SameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
  std::vector<char> x(1 << 16), y(1 << 16);  // small: this program's resident set is a floor of its children's
  while (left && right) {
    left.read(x.data(), std::streamsize(x.size()));
    right.read(y.data(), std::streamsize(y.size()));
    if (left.gcount() != right.gcount() || !std::equal(x.begin(), x.begin() + left.gcount(), y.begin())) return false;
  }
  return !left && !right && fs::file_size(a) == fs::file_size(b);
}

// The first line of plaveth's debug output that sends Haves: it comes once 16 pieces are verified,
// or 2 s after the first one, whichever is sooner. Its time, and how many pieces it names.
bool FirstHaves(const ChildRun& run, double* seconds, int* pieces) {
  size_t at = run.output.find(kFirstHaves);
  if (at == std::string::npos) return false;
  size_t line = size_t(std::count(run.output.begin(), run.output.begin() + long(at), '\n'));
  if (line >= run.lineTimes.size()) return false;  // its line is not ended
  *seconds = run.lineTimes[line];
  *pieces = std::atoi(run.output.c_str() + at + sizeof kFirstHaves - 1);
  return true;
}

bool RunOurs(const fs::path& plaveth, const fs::path& torrent, const fs::path& folder, int seedPort,
             OurRound* round) {
  fs::remove_all(folder);
  ChildRun run = Run({plaveth.string(), torrent.string(), "--save", folder.string(), "--peer",
                      "127.0.0.1:" + std::to_string(seedPort), "-window"});
  if (Failed("plaveth", run)) return false;
  *round = {run.seconds, run.end.userSeconds + run.end.systemSeconds, double(run.end.peakResidentBytes) / (1 << 20),
            -1, 0};
  if (!FirstHaves(run, &round->firstHaves, &round->firstHavesPieces))
    std::fprintf(stderr, "download_bench: no Haves line in plaveth's output\n");
  return true;
}

bool RunTheirs(const std::string& script, const fs::path& torrent, const fs::path& folder, int seedPort,
               bool encrypted, TheirRound* round) {
  fs::remove_all(folder);
  ChildRun run =
      Run(LibtorrentCommand(script, {"leech", torrent.string(), folder.string(), std::to_string(seedPort)}, encrypted));
  fs::remove_all(folder);
  if (Failed("the libtorrent leech", run)) return false;
  round->processSeconds = run.seconds;
  if (std::sscanf(run.output.c_str(), "%lf %lf %lf %lf", &round->seconds, &round->cpuSeconds, &round->firstPiece,
                  &round->sixteenthPiece) == 4)
    return true;
  std::fprintf(stderr, "download_bench: unexpected answer of the libtorrent leech: %s\n", run.output.c_str());
  return false;
}

// The peak resident set that any child of this program reads, whatever it does.
double ChildFloorMiB() {
  ChildRun run = Run({"/bin/true"});
  return double(run.end.peakResidentBytes) / (1 << 20);
}

std::string LoadAverage() {
  std::string one, five;
  std::ifstream("/proc/loadavg") >> one >> five;
  return one + " " + five;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr, "usage: download_bench [--size MIB] [--rounds N] [--dir FOLDER] [--encrypted]\n");
    return 2;
  }
  fs::path root = options.folder / "plaveth-download-bench" / std::to_string(options.mib);
  fs::path torrent = root / "payload.torrent", data = root / "data", ours = root / "ours";
  fs::path plaveth = ProgramFolder() / "plaveth";
  std::string script = PLAVETH_SOURCE_DIR "/bench/lt_seed.py";
  fs::create_directories(root);
  if (Failed("making the data", Run({"/usr/bin/python3", script, "make", root.string(), std::to_string(options.mib)})))
    return 1;

  OsChild seed{};
  ChildRun seedStart =
      RunChild(LibtorrentCommand(script, {"seed", torrent.string(), data.string()}, options.encrypted), &seed, "\n");
  int seedPort = std::atoi(seedStart.output.c_str());
  if (seedPort <= 0) {
    Failed("the libtorrent seed", seedStart);
    return 1;
  }
  std::printf("download %d MiB (1 MiB pieces) from a python3-libtorrent seed on 127.0.0.1, TCP only, %s; %u cores, "
              "load %s at the start\n",
              options.mib, options.encrypted ? "RC4 only (the seed and the libtorrent leech insist)" : "in clear",
              std::thread::hardware_concurrency(), LoadAverage().c_str());

  std::vector<OurRound> ourRounds;
  std::vector<TheirRound> theirRounds;
  bool ok = true;
  double mb = double(options.mib) * (1 << 20) / 1e6, gib = double(options.mib) / 1024;
  for (int i = 0; ok && i < options.rounds; i++) {
    OurRound our{};
    TheirRound their{};
    ok = RunOurs(plaveth, torrent, ours, seedPort, &our);
    if (ok && i == 0 && !SameBytes(data / "payload.bin", ours / "payload.bin")) {
      std::fprintf(stderr, "download_bench: plaveth's download differs from the data\n");
      ok = false;
    }
    fs::remove_all(ours);
    ok = ok && RunTheirs(script, torrent, root / "theirs", seedPort, options.encrypted, &their);
    if (!ok) break;
    ourRounds.push_back(our);
    theirRounds.push_back(their);
    std::printf("round %d: plaveth %.2f s (%.1f MB/s, CPU %.2f s, peak RSS %.1f MiB, first Haves at %.3f s for %d "
                "pieces); libtorrent %.2f s (%.1f MB/s, CPU %.2f s, pieces 1 and 16 at %.3f and %.3f s, "
                "process %.2f s)\n",
                i + 1, our.seconds, mb / our.seconds, our.cpuSeconds, our.peakMiB, our.firstHaves,
                our.firstHavesPieces, their.seconds, mb / their.seconds, their.cpuSeconds, their.firstPiece,
                their.sixteenthPiece, their.processSeconds);
    std::fflush(stdout);
  }
  Os_KillChild(&seed);
  Os_WaitChild(&seed, &seedStart.end);
  if (!ok) return 1;

  double ourSpeed = mb / MedianOf(ourRounds, &OurRound::seconds);
  double theirSpeed = mb / MedianOf(theirRounds, &TheirRound::seconds);
  std::printf("medians of %d rounds: plaveth %.1f MB/s, libtorrent %.1f MB/s, ratio (ours / libtorrent) %.2f\n",
              options.rounds, ourSpeed, theirSpeed, ourSpeed / theirSpeed);
  std::printf("CPU: plaveth %.2f s/GiB, libtorrent's whole leech process %.2f s/GiB\n",
              MedianOf(ourRounds, &OurRound::cpuSeconds) / gib, MedianOf(theirRounds, &TheirRound::cpuSeconds) / gib);
  std::printf("plaveth's peak RSS %.1f MiB (any child of this bench reads at least %.1f MiB)\n",
              MedianOf(ourRounds, &OurRound::peakMiB), ChildFloorMiB());
  std::printf("first verified pieces: plaveth's first Have flush (16 pieces, or 2 s after the first) at %.3f s from "
              "its start; libtorrent's 1st piece at %.3f s and 16th at %.3f s from add_torrent\n",
              MedianOf(ourRounds, &OurRound::firstHaves), MedianOf(theirRounds, &TheirRound::firstPiece),
              MedianOf(theirRounds, &TheirRound::sixteenthPiece));
  std::printf("plaveth's download is byte for byte the data; load %s at the end\n", LoadAverage().c_str());
  return 0;
}
