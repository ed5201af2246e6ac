// The status line of a running download: progress, rates, peers and time left.
#pragma once
#include <cstdint>

struct DownloadProgress {
  int64_t total;        // bytes of the content
  int64_t left;         // bytes still missing
  double downRate;      // bytes per second now
  double upRate;
  int64_t peers;        // connections, incoming and outgoing
};

constexpr int DOWNLOAD_STATUS_SIZE = 128;

// "NN.N%" never rounds up to 100.0% while a byte is missing.
int DownloadStatus_FormatPercent(int64_t total, int64_t left, char* text, int size);
// Decimal units: "512 B/s", "12.3 kB/s", "4.5 MB/s".
int DownloadStatus_FormatRate(double bytesPerSecond, char* text, int size);
// "M:SS" or "H:MM:SS" at the given rate; "--" when the rate gives no useful estimate.
int DownloadStatus_FormatTimeLeft(int64_t left, double bytesPerSecond, char* text, int size);
// "NN.N%  down R  up R  peers N  left T".
int DownloadStatus_Format(const DownloadProgress* progress, char* text, int size);

struct Base;

// The line as shown: redrawn in place about once a second on a terminal, else a plain line every
// few seconds.
struct DownloadStatusLine {
  bool terminal;
  double nextAt;
  bool open;  // a line waits on the terminal for its end
};

int DownloadStatus_Begin(DownloadStatusLine* line);
// The base's progress now.
int DownloadStatus_Show(DownloadStatusLine* line, Base* base);
int DownloadStatus_ShowWhenDue(DownloadStatusLine* line, Base* base);
// Ends an open line so that the next output starts on a line of its own.
int DownloadStatus_End(DownloadStatusLine* line);
