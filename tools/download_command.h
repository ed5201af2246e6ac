// plaveth TORRENT|URL: downloads one torrent's content into a save folder, and seeds on request.
#pragma once
#include <vector>

constexpr int DOWNLOAD_EXIT_DONE = 0;
constexpr int DOWNLOAD_EXIT_FAILED = 1;       // the transfer failed (a disk write)
constexpr int DOWNLOAD_EXIT_USAGE = 2;        // options, or a peer that cannot be found
constexpr int DOWNLOAD_EXIT_METAINFO = 3;     // the metainfo cannot be read or used
constexpr int DOWNLOAD_EXIT_FOLDER = 4;       // the save folder cannot be used, or lacks the space
constexpr int DOWNLOAD_EXIT_INTERRUPTED = 5;  // a stop signal came before completion

struct DownloadOptions {
  const char* source = nullptr;  // metainfo file or http URL
  const char* folder = ".";      // the save folder in any spelling
  std::vector<const char*> peers;  // HOST:PORT texts
  int port = 0;                  // listening port; 0 picks one
  bool seed = false;             // keep uploading after completion until a stop signal
  bool yes = false;              // overwrite files of another length where the download goes
  bool noFast = false;           // the Fast extension off
  bool noResume = false;         // no resume record is read or written
  bool noPortMapping = false;    // the listening port is not mapped on the internet gateway
  int transports = 3;            // TRANSPORT_MASK_* listened on and contacted over
  const char* upThrottle = nullptr;    // KB/s, 0: no limit
  const char* downThrottle = nullptr;
};

// Loads the metainfo, checks the data under the folder, runs the engine until the content is
// complete (or, seeding, until a stop signal) and stops everything in order. Progress goes to
// stdout, a failure as one line to stderr. Returns one of the exit codes above.
int DownloadCommand_Run(const DownloadOptions* options);
