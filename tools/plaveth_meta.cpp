// plaveth-meta FILE|URL: loads a torrent metainfo and prints what the engine reads from it.
#include <cstdio>

#include "BASE/content.h"
#include "tools/announce_command.h"
#include "tools/check_command.h"
#include "BASE/filelist.h"
#include "BASE/urllist.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"

namespace {

// Texts from a metainfo are shown with control characters escaped, so they cannot steer a terminal.
void PrintLine(FILE* out, const char* label, const char* text) {
  std::fprintf(out, "%s", label);
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; c++) {
    if (*c < 0x20 || *c == 0x7F)
      std::fprintf(out, "\\x%02X", *c);
    else
      std::fputc(*c, out);
  }
  std::fputc('\n', out);
}

void PrintUrls(const char* label, UrlList* list) {
  UrlEntry* entry = nullptr;
  for (int more = UrlList_First(list, &entry); more; more = UrlList_Next(list, &entry))
    PrintLine(stdout, label, UrlList_GetUrl(list, entry));
}

void PrintContent(Content* content) {
  uint8_t hash[20];
  char text[CONTENT_TEXT_SIZE];
  Content_GetInfoHash(content, hash, sizeof hash);
  Text_ToHexLower(hash, sizeof hash, text, sizeof text);
  std::printf("info_hash: %s\n", text);
  FileList* files = Content_GetFileList(content);
  FileList_GetTorrentName(files, text, sizeof text);
  PrintLine(stdout, "name: ", text);
  std::printf("piece_length: %d\n", Content_GetPieceLength(content));
  std::printf("piece_count: %d\n", Content_GetPieceCount(content));
  std::printf("total_size: %lld\n", static_cast<long long>(Content_GetTotalSize(content)));
  std::printf("private: %d\n", Content_GetPrivate(content));
  PrintUrls("tracker: ", Content_GetTrackerList(content));
  PrintUrls("source: ", Content_GetReliableList(content));
  FileMember* member = nullptr;
  for (int more = FileList_First(files, &member); more; more = FileList_Next(files, &member)) {
    std::printf("file: %lld ", static_cast<long long>(FileList_GetMemberLength(files, member)));
    PrintLine(stdout, "", FileList_GetMemberName(files, member));
  }
}

int Usage() {
  std::fprintf(stderr, "usage: plaveth-meta FILE|URL [--check DIR | --announce] [-debug] [-window]\n");
  return 2;
}

struct Options {
  const char* source;
  const char* checkFolder;
  bool announce;
  char debugWords[1024];
};

// Options of our own are taken out; what remains goes to the debug-word parser.
bool ParseOptions(int argc, char** argv, Options* options) {
  *options = Options{argv[1], nullptr, false, {}};
  for (int i = 2; i < argc; i++) {
    if (Text_Compare(argv[i], "--check") == 0) {
      if (++i >= argc) return false;
      options->checkFolder = argv[i];
    } else if (Text_Compare(argv[i], "--announce") == 0) {
      options->announce = true;
    } else {
      Text_Append(options->debugWords, " ", sizeof options->debugWords);
      Text_Append(options->debugWords, argv[i], sizeof options->debugWords);
    }
  }
  return true;
}

int Run(const Options& options) {
  const char* source = options.source;
  Content* content = nullptr;
  Content_Create(&content);
  Debug_ClearLastError();
  int type = Text_BeginsWithNoCase(source, "http://") ? SOURCE_URL : SOURCE_FILE;
  int loaded = Content_SetSource(content, type, source) && Content_Load(content);
  int result = loaded ? 0 : 1;
  if (loaded && options.checkFolder) {
    result = CheckCommand_Run(content, options.checkFolder);
  } else if (loaded && options.announce) {
    result = AnnounceCommand_Run(content);
  } else if (loaded) {
    PrintContent(content);
  }
  if (result) {
    char reason[CONTENT_TEXT_SIZE];
    Debug_GetLastError(reason, sizeof reason);
    char line[2 * CONTENT_TEXT_SIZE];
    Text_Format(line, sizeof line, "plaveth-meta: %s: %s", source, reason[0] ? reason : "unusable metainfo");
    PrintLine(stderr, "", line);
  }
  Content_Destroy(&content);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (argc < 2 || argv[1][0] == '-' || !ParseOptions(argc, argv, &options)) return Usage();
  Memory_SetTracking(1);
  Memory_Init(MEMORY_MAXIMUM);
  TalvCore_Init("plaveth-meta.log", Debug_ParseOptions(options.debugWords) | DEBUG_ERRORLOG);
  int result = Run(options);
  Memory_Remove();
  TalvCore_Remove();
  return result;
}
