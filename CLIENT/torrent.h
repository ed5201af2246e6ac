// The torrent's settings record, the torrent command string that creates the manager's member, and
// the engine configuration taken from the record.
#pragma once
#include <cstdint>

#include "BASE/webpeer.h"
#include "corelib/socket.h"

struct Manager;
struct ManagerMember;
struct Storage;

constexpr int TORRENT_TEXT_SIZE = 320;      // settings texts: paths and names, with the terminator
constexpr int TORRENT_SHORT_SIZE = 80;      // mode and extension texts
constexpr int TORRENT_COMMAND_SIZE = 1024;  // the torrent command string and each of its fields
constexpr int TORRENT_DEFAULT_PORT = 6881;

// Answers of a question (a message box's): 0 the question could not be shown.
constexpr int TORRENT_ANSWER_NONE = 0;
constexpr int TORRENT_ANSWER_OK = 1;
constexpr int TORRENT_ANSWER_YES = 6;
constexpr int TORRENT_ANSWER_NO = 7;
constexpr uint32_t TORRENT_STYLE_OVERWRITE = 0x1134;  // system-modal, warning, Yes and No, No default
constexpr uint32_t TORRENT_STYLE_WARNING = 0x1030;    // system-modal, warning, OK

// Answers a question instead of a message box: window, text, caption (none), style, hook value.
using TorrentMessageHook = int (*)(void* window, const char* text, const char* caption, uint32_t style, void* value);
// Lets the user choose a location instead of a dialog: window, the dialog's title, the path (in: the
// suggestion, a folder ending with a separator or a file's whole path; out: the user's choice, as
// typed), its size, hook value. 1 when chosen, 0 when cancelled.
using TorrentLocationHook = int (*)(void* window, const char* title, char* path, int size, void* value);

struct TorrentSettings {
  int promptForSaveLocation = 1;
  int promptOnExit = 0;
  char savePath[TORRENT_TEXT_SIZE] = {};  // the desktop folder once Torrent_SetDefaults has run
  int appendTopLevelDirectory = 1;
  int suggestOutputPath = 1;
  IpAddress listenAddress = ADDRESS_NONE;
  int listenPort = TORRENT_DEFAULT_PORT;
  int openFiles = 10;
  int partialExtensionOn = 1;
  char partialExtension[TORRENT_SHORT_SIZE] = ".partial";
  int blockSizeExponent = 14;
  char mode[TORRENT_SHORT_SIZE] = "Normal";
  int order = 2;  // scarcity
  int peerLimit = 50;
  int haveSuppression = 1;
  int haveQueueSize = 16;
  int handOffOnChoke = 0;
  int peerLogFiles = 0;
  int pureSource = 1;
  double keepAliveInterval = 120;
  double contactInterval = 2;
  double connectTimeout = 15;
  int divideLimits = 1;
  double downloadLimitKB = 0;
  double uploadLimitKB = 0;
  int addressAttempts = 1;
  double addressRetryInterval = 120;
  int trackerFailures = 3;
  int trackerRetryInterval = 30;
  int dht = 0;
  int webSeedConnections = WEBPEER_CONNECTIONS;    // requests in flight to one web seed
  int64_t webSeedRunBytes = WEBPEER_RUN_BYTES;     // pieces in a row one web seed request may cover
  int fastWithoutTracker = 0;  // 1: Fast with every peer while the manager's switch is on
  int copyFromBrowserCache = 1;
  int autoDeleteThreshold = 0;  // per cent
  int autoDeleteWhenNothing = 0;
  int deleteMetainfoOnSuccess = 0;
  TorrentMessageHook hook = nullptr;
  void* hookValue = nullptr;
  TorrentLocationHook locationHook = nullptr;  // none: a dialog cannot be shown
  void* locationHookValue = nullptr;
};

// The defaults above with the save path set to the desktop folder (empty when there is none).
int Torrent_SetDefaults(TorrentSettings* settings);
// The hook's answer, or No when there is no hook.
int Torrent_Ask(const TorrentSettings* settings, void* window, const char* text, uint32_t style);

// The switches of a torrent command string, as read.
struct TorrentCommand {
  int pureSourceOff;
  int haveSuppression;
  int notStrict;
  char fileName[TORRENT_TEXT_SIZE];
  char folder[TORRENT_TEXT_SIZE];
  char agent[TORRENT_SHORT_SIZE];
  int sourceType;  // 0 none, else SOURCE_FILE or SOURCE_URL
  char source[TORRENT_COMMAND_SIZE];
  int hasPort, port;
  int hasRateLimit;
  int64_t downloadLimit, uploadLimit;  // bytes per second
  int hasOrder, order;
  int hasPeerLimit, peerLimit;
  int badField;  // index of the field that could not be read, -1 when all were
};

// Reads the fields after the first (blank-separated; double quotes group blanks into a field and
// "" inside them is one quote). A switch's first character is ignored and its name compares
// ignoring letter case; unknown switches are skipped. A field that cannot be read (unclosed quote,
// too long, missing or unusable value) ends the scan with "Couldn't get field (%d)\n"; the
// switches before it stay. 1 when every field was read.
int Torrent_ParseCommand(const char* command, TorrentCommand* parsed);
// A new member configured from the settings, then from the command string's switches. The file
// name and folder of "Filename" and "Path" come back, empty when absent. 0 only when the member
// cannot be made.
int Torrent_AddFromCommand(Manager* manager, const char* command, const TorrentSettings* settings,
                           ManagerMember** member, char* fileName, int fileNameSize, char* folder, int folderSize);
// Hands the settings record to the manager and the member's base, swarm, address list and tracker.
int Torrent_ConfigureEngine(Manager* manager, ManagerMember* member, const TorrentSettings* settings);
// The storage's partial extension (empty when the switch is off) and number of open files.
int Torrent_ConfigureStorage(Storage* storage, const TorrentSettings* settings);
