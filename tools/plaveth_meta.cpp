// plaveth-meta FILE|URL: loads a torrent metainfo and prints what the engine reads from it.
#include <cstdio>

#include "BASE/content.h"
#include "tools/announce_command.h"
#include "tools/check_command.h"
#include "tools/peer_command.h"
#include "BASE/filelist.h"
#include "BASE/urllist.h"
#include "corelib/debug.h"
#include "corelib/text.h"
#include "corelib/url.h"
#include "tools/terminal_text.h"
#include "tools/tool_runtime.h"

namespace {

// Passwords and passkeys in tracker and web-seed URLs never reach the terminal.
void PrintUrls(const char* label, UrlList* list) {
  UrlEntry* entry = nullptr;
  char masked[2 * CONTENT_TEXT_SIZE];
  for (int more = UrlList_First(list, &entry); more; more = UrlList_Next(list, &entry)) {
    Url_MaskSecrets(UrlList_GetUrl(list, entry), masked, sizeof masked);
    TerminalText_PrintLine(stdout, label, masked);
  }
}

void PrintContent(Content* content) {
  uint8_t hash[20];
  char text[CONTENT_TEXT_SIZE];
  Content_GetInfoHash(content, hash, sizeof hash);
  Text_ToHexLower(hash, sizeof hash, text, sizeof text);
  std::printf("info_hash: %s\n", text);
  FileList* files = Content_GetFileList(content);
  FileList_GetTorrentName(files, text, sizeof text);
  TerminalText_PrintLine(stdout, "name: ", text);
  std::printf("piece_length: %d\n", Content_GetPieceLength(content));
  std::printf("piece_count: %d\n", Content_GetPieceCount(content));
  std::printf("total_size: %lld\n", static_cast<long long>(Content_GetTotalSize(content)));
  std::printf("private: %d\n", Content_GetPrivate(content));
  PrintUrls("tracker: ", Content_GetTrackerList(content));
  PrintUrls("source: ", Content_GetReliableList(content));
  FileMember* member = nullptr;
  for (int more = FileList_First(files, &member); more; more = FileList_Next(files, &member)) {
    const char* label = FileList_IsMemberPad(files, member) ? "pad" : "file";
    std::printf("%s: %lld ", label, static_cast<long long>(FileList_GetMemberLength(files, member)));
    TerminalText_PrintLine(stdout, "", FileList_GetMemberName(files, member));
  }
}

const char kUsage[] =
    "usage: plaveth-meta FILE|URL [--check DIR] [--peer HOST:PORT] [--announce] [-debug] [-window] [-unique] "
    "[-timestamp] [-append]\n"
    "       --announce stands alone; --check DIR with --peer gives the peer the pieces found in DIR\n";

struct Options {
  const char* source = nullptr;
  const char* checkFolder = nullptr;
  const char* peer = nullptr;
  bool announce = false;
  char debugWords[128] = {};
};

ToolParse Refuse(const char* what, const char* argument) {
  std::fprintf(stderr, "plaveth-meta: %s '%s'\n%s", what, argument, kUsage);
  return ToolParse::Bad;
}

bool Conflicts(const char* argument, const Options* options) {
  if (Text_Compare(argument, "--check") == 0) return options->checkFolder || options->announce;
  if (Text_Compare(argument, "--peer") == 0) return options->peer || options->announce;
  if (Text_Compare(argument, "--announce") == 0) return options->checkFolder || options->peer || options->announce;
  return false;
}

// One source, --check and --peer at most once each or --announce alone, and debug words; anything
// else is refused.
ToolParse ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; i++) {
    const char* argument = argv[i];
    if (Text_Compare(argument, "--help") == 0 || Text_Compare(argument, "-h") == 0) return ToolParse::Help;
    if (Conflicts(argument, options)) return Refuse("conflicting option", argument);
    if (ToolRuntime_TakeDebugWord(argument, options->debugWords, sizeof options->debugWords)) continue;
    if (Text_Compare(argument, "--check") == 0) {
      if (!(options->checkFolder = ToolRuntime_ValueOf(argc, argv, &i))) return Refuse("missing folder after", argument);
    } else if (Text_Compare(argument, "--peer") == 0) {
      if (!(options->peer = ToolRuntime_ValueOf(argc, argv, &i))) return Refuse("missing HOST:PORT after", argument);
    } else if (Text_Compare(argument, "--announce") == 0) {
      options->announce = true;
    } else if (argument[0] == '-') {
      return Refuse("unknown option", argument);
    } else if (options->source) {
      return Refuse("unexpected argument", argument);
    } else {
      options->source = argument;
    }
  }
  if (!options->source) {
    std::fprintf(stderr, "%s", kUsage);
    return ToolParse::Bad;
  }
  return ToolParse::Run;
}

// The one stderr line of a failure; a URL's password and secret query values never show.
void PrintFailure(const char* source, int type) {
  char shown[CONTENT_TEXT_SIZE];
  if (type != SOURCE_URL || !Url_MaskSecrets(source, shown, sizeof shown)) Text_Copy(shown, source, sizeof shown);
  char reason[CONTENT_TEXT_SIZE];
  Debug_GetLastError(reason, sizeof reason);
  char line[2 * CONTENT_TEXT_SIZE];
  Text_Format(line, sizeof line, "plaveth-meta: %s: %s", shown, reason[0] ? reason : "unusable metainfo");
  TerminalText_PrintLine(stderr, "", line);
}

int Run(const Options& options) {
  const char* source = options.source;
  Content* content = nullptr;
  Content_Create(&content);
  Debug_ClearLastError();
  bool url = Text_BeginsWithNoCase(source, "http://") || Text_BeginsWithNoCase(source, "https://");
  int type = url ? SOURCE_URL : SOURCE_FILE;
  int loaded = Content_SetSource(content, type, source) && Content_Load(content);
  int result = loaded ? 0 : 1;
  if (loaded && (options.checkFolder || options.peer)) {
    if (options.checkFolder) result = CheckCommand_Run(content, options.checkFolder);
    if (!result && options.peer) result = PeerCommand_Run(content, options.peer);
  } else if (loaded && options.announce) {
    result = AnnounceCommand_Run(content);
  } else if (loaded) {
    PrintContent(content);
  }
  if (result) PrintFailure(source, type);
  Content_Destroy(&content);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int code = ToolRuntime_ExitOf(ParseOptions(argc, argv, &options), kUsage);
  if (code != TOOL_RUN) return code;
  ToolRuntime_Start("plaveth-meta.log", options.debugWords);
  int result = Run(options);
  ToolRuntime_Stop();
  return result;
}
