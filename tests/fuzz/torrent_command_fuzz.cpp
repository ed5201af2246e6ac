// libFuzzer target: torrent command strings. Every text read fits its field, a port and an order
// are in range, and a string read to the end reports no bad field.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BASE/content.h"
#include "CLIENT/torrent.h"

namespace {

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "torrent_command_fuzz: %s\n", what);
  std::abort();
}

void RequireFits(const char* text, size_t size) { Require(std::strlen(text) < size, "text does not fit"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string command(reinterpret_cast<const char*>(data), size);
  TorrentCommand parsed;
  int result = Torrent_ParseCommand(command.c_str(), &parsed);
  Require(result == (parsed.badField == -1), "result and bad field disagree");
  RequireFits(parsed.fileName, sizeof parsed.fileName);
  RequireFits(parsed.folder, sizeof parsed.folder);
  RequireFits(parsed.agent, sizeof parsed.agent);
  RequireFits(parsed.source, sizeof parsed.source);
  Require(!parsed.hasPort || (parsed.port >= 0 && parsed.port <= 65535), "port out of range");
  Require(!parsed.hasOrder || (parsed.order >= 0 && parsed.order <= 5), "order out of range");
  Require(!parsed.hasRateLimit || (parsed.downloadLimit >= 0 && parsed.uploadLimit >= 0), "negative limit");
  Require(parsed.sourceType == 0 || parsed.sourceType == SOURCE_FILE || parsed.sourceType == SOURCE_URL,
          "source type");
  return 0;
}
