// plaveth as a publisher ships it: the settings document travels in the container attached to the
// executable (or, for development, comes from a loose file), and the download controller runs the
// download it names: in the skin's window when there is a display, else headless (progress on the
// terminal, the stage scripts in the log).
#pragma once
#include <cstdint>

struct PackedOptions {
  const char* settingsFile = nullptr;  // a loose settings document instead of the container's
  const char* executable = nullptr;    // the executable whose container holds "settings.xml"
  const char* savePath = nullptr;
  const char* port = nullptr;
  const char* upThrottle = nullptr;    // KB/s
  const char* downThrottle = nullptr;  // KB/s
  bool yes = false;                    // answers Yes to the overwrite questions
  bool seed = false;                   // keep uploading after completion until a stop signal
  bool headless = false;               // no window even where there is a display
  bool noPortMapping = false;          // the listening port is not mapped on the internet gateway
  const char* transport = nullptr;     // "tcp", "udt" or "any" (the default)
};

// The container member that holds the settings document, and its largest size the program reads.
constexpr char PACKED_SETTINGS_MEMBER[] = "settings.xml";
constexpr int64_t PACKED_SETTINGS_MAX = 16 << 20;

// Runs the download the settings name and returns the exit code of tools/download_command.h.
int PackedRun_Main(const PackedOptions* options);
