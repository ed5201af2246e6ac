/*
 * Turns a torrent's settings record and command string into engine configuration.
 * Torrent_AddFromCommand adds a manager member and applies the settings record through
 * Torrent_ConfigureEngine. It then parses the command with Torrent_ParseCommand and applies the
 * switches it found over those settings, before handing back the save name and folder. Parsing
 * walks the command field by field, matches switch names against a table, and lets each switch's
 * reader fill a TorrentCommand. Torrent_ConfigureStorage sets the storage's partial-file extension
 * and open-file count, and Torrent_Ask passes questions to the settings' hook.
 */
#include "CLIENT/torrent.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/content.h"
#include "BASE/iplist.h"
#include "BASE/manager.h"
#include "BASE/metafile.h"
#include "BASE/piecepicker.h"
#include "BASE/storage.h"
#include "BASE/tracker.h"
#include "BASE/webbase.h"
#include "corelib/debug.h"
#include "corelib/platform.h"
#include "corelib/text.h"

namespace {

constexpr char THIS_MODULE[] = "CLIENT/torrent";

using SwitchValues = char[2][TORRENT_COMMAND_SIZE];

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A whole decimal number within the bounds.
bool ReadDecimal(const char* text, int64_t low, int64_t high, int64_t* value) {
  // An empty text would otherwise pass as 0, because strtoll reads nothing and leaves end on the
  // terminator. A leading blank is refused because strtoll would silently skip it.
  if (!text[0] || IsBlank(text[0])) return false;
  char* end = nullptr;
  errno = 0;
  // errno catches overflow of long long, and *end refuses trailing characters such as "12k" or a
  // trailing space. For example, "65536" with bounds 0..65535 fails on the range test.
  long long read = std::strtoll(text, &end, 10);
  if (errno || *end || read < low || read > high) return false;
  *value = read;
  return true;
}

bool ReadInt(const char* text, int low, int high, int* value) {
  int64_t read = 0;
  // The bounds passed are int bounds, so the narrowing below cannot change the value.
  if (!ReadDecimal(text, low, high, &read)) return false;
  *value = int(read);
  return true;
}

// The whole text or nothing.
bool CopyWhole(char* out, const char* text, int size) {
  if (Text_Copy(out, text, size)) return true;
  // Clearing on failure means a caller never keeps part of a name or path.
  out[0] = 0;
  return false;
}

bool SetPureSourceOff(TorrentCommand* parsed, SwitchValues) {
  parsed->pureSourceOff = 1;
  return true;
}

bool SetFileName(TorrentCommand* parsed, SwitchValues values) {
  return CopyWhole(parsed->fileName, values[0], sizeof parsed->fileName);
}

bool SetFolder(TorrentCommand* parsed, SwitchValues values) {
  return CopyWhole(parsed->folder, values[0], sizeof parsed->folder);
}

bool SetAgent(TorrentCommand* parsed, SwitchValues values) {
  return CopyWhole(parsed->agent, values[0], sizeof parsed->agent);
}

bool SetSource(TorrentCommand* parsed, int type, const char* path) {
  // The type is stored even when the path fails to fit. The source is then empty, and the parse
  // marks this field bad.
  parsed->sourceType = type;
  return CopyWhole(parsed->source, path, sizeof parsed->source);
}

bool SetMetaFile(TorrentCommand* parsed, SwitchValues values) { return SetSource(parsed, SOURCE_FILE, values[0]); }

bool SetMetaUrl(TorrentCommand* parsed, SwitchValues values) { return SetSource(parsed, SOURCE_URL, values[0]); }

bool SetPort(TorrentCommand* parsed, SwitchValues values) {
  // A failed read leaves hasPort 0, so ApplyCommand leaves the listen port alone.
  parsed->hasPort = ReadInt(values[0], 0, 65535, &parsed->port);
  return parsed->hasPort;
}

bool SetRateLimit(TorrentCommand* parsed, SwitchValues values) {
  // Both values must parse. If the upload value is bad, hasRateLimit is 0 even though
  // downloadLimit may already be written.
  parsed->hasRateLimit = ReadDecimal(values[0], 0, INT64_MAX, &parsed->downloadLimit) &&
                         ReadDecimal(values[1], 0, INT64_MAX, &parsed->uploadLimit);
  return parsed->hasRateLimit;
}

bool SetOrder(TorrentCommand* parsed, SwitchValues values) {
  // Only orders from PICKER_SEQUENTIAL to PICKER_SEQUENTIAL_RANGED are accepted, the same range
  // Torrent_ConfigureEngine checks.
  parsed->hasOrder = ReadInt(values[0], PICKER_SEQUENTIAL, PICKER_SEQUENTIAL_RANGED, &parsed->order);
  return parsed->hasOrder;
}

// The table gives this switch one value field, which is consumed but not read.
bool SetHaveSuppression(TorrentCommand* parsed, SwitchValues) {
  parsed->haveSuppression = 1;
  return true;
}

bool SetMaxPeers(TorrentCommand* parsed, SwitchValues values) {
  // Any int is accepted, including zero and negative counts.
  parsed->hasPeerLimit = ReadInt(values[0], INT_MIN, INT_MAX, &parsed->peerLimit);
  return parsed->hasPeerLimit;
}

bool SetNotStrict(TorrentCommand* parsed, SwitchValues) {
  parsed->notStrict = 1;
  return true;
}

// values is how many fields follow the switch name, 0 to 2, matching SwitchValues. read returns
// false to mark the switch's last field bad.
struct CommandSwitch {
  const char* name;
  int values;
  bool (*read)(TorrentCommand* parsed, SwitchValues values);
};

constexpr CommandSwitch kSwitches[] = {
    {"NotPureSource", 0, SetPureSourceOff}, {"Filename", 1, SetFileName},
    {"Path", 1, SetFolder},                 {"TorrentAgent", 1, SetAgent},
    {"MetaFile", 1, SetMetaFile},           {"MetaURL", 1, SetMetaUrl},
    {"Port", 1, SetPort},                   {"RateLimit", 2, SetRateLimit},
    {"Order", 1, SetOrder},                 {"HaveSuppression", 1, SetHaveSuppression},
    {"MaxPeers", 1, SetMaxPeers},           {"NoStrictEnforcement", 0, SetNotStrict},
};

const CommandSwitch* FindSwitch(const char* field) {
  // The field's first character is skipped unread, so "/Port" and "-Port" both match "Port",
  // ignoring case.
  if (!field[0]) return nullptr;
  for (const CommandSwitch& entry : kSwitches)
    if (Text_CompareNoCase(field + 1, entry.name) == 0) return &entry;
  return nullptr;
}

// This runs after Torrent_ConfigureEngine, so each switch present overrides the settings record;
// for example, "Order" replaces settings->order.
void ApplyCommand(Manager* manager, Base* base, int managerRunning, const TorrentCommand* parsed) {
  BitBase* bitBase = Base_GetBitBase(base);
  Content* content = Base_GetContent(base);
  if (parsed->pureSourceOff) BitBase_SetPureSource(bitBase, 0);
  if (parsed->agent[0]) Manager_SetPeerIdPrefix(manager, parsed->agent);
  if (parsed->sourceType) Content_SetSource(content, parsed->sourceType, parsed->source);
  // The listen port is changed only when the manager was not running before configuration.
  if (parsed->hasPort && !managerRunning) Manager_SetListenPort(manager, parsed->port);
  if (parsed->hasRateLimit)
    Base_SetRateLimit(base, 1, double(parsed->downloadLimit), double(parsed->uploadLimit));
  if (parsed->hasOrder) Base_SetOrder(base, parsed->order);
  if (parsed->haveSuppression) BitBase_SetHaveSuppression(bitBase, 1);
  if (parsed->hasPeerLimit) BitBase_SetPeerLimit(bitBase, parsed->peerLimit);
  if (parsed->notStrict) MetaFile_SetStrict(Content_GetMetaFile(content), 0);
}

}  // namespace

int Torrent_SetDefaults(TorrentSettings* settings) {
  CHECK_POINTER(settings);
  *settings = TorrentSettings{};
  // On failure only the save path is cleared; the other defaults stay in place and 0 is returned.
  if (Platform_GetSpecialFolder(PLATFORM_FOLDER_DESKTOP, settings->savePath, sizeof settings->savePath)) return 1;
  settings->savePath[0] = 0;
  return 0;
}

int Torrent_Ask(const TorrentSettings* settings, void* window, const char* text, uint32_t style) {
  CHECK_POINTER(settings);
  CHECK_POINTER(text);
  // Without a hook every question is answered No.
  if (!settings->hook) return TORRENT_ANSWER_NO;
  return settings->hook(window, text, nullptr, style, settings->hookValue);
}

int Torrent_ParseCommand(const char* command, TorrentCommand* parsed) {
  CHECK_POINTER(command);
  CHECK_POINTER(parsed);
  *parsed = TorrentCommand{};
  SwitchValues values;
  char field[TORRENT_COMMAND_SIZE];
  const char* cursor = command;
  int index = 0;
  // The first field is read but never matched as a switch. index counts fields from 0, so it names
  // the field being read.
  TextField result = Text_NextField(&cursor, field, sizeof field);
  while (result == TEXT_FIELD_READ) {
    index++;
    result = Text_NextField(&cursor, field, sizeof field);
    // Running out of text between switches ends the loop with TEXT_FIELD_END, the only outcome
    // that returns 1; an empty command ends the same way.
    if (result != TEXT_FIELD_READ) break;
    const CommandSwitch* entry = FindSwitch(field);
    // An unknown field is skipped, and the field after it is then tried as a switch name.
    if (!entry) continue;
    for (int value = 0; value < entry->values && result == TEXT_FIELD_READ; value++) {
      index++;
      result = Text_NextField(&cursor, values[value], sizeof values[value]);
      // A switch that runs out of values is bad; in "app -Port" the missing number fails.
      if (result == TEXT_FIELD_END) result = TEXT_FIELD_BAD;
    }
    if (result == TEXT_FIELD_READ && !entry->read(parsed, values)) result = TEXT_FIELD_BAD;
  }
  // On failure badField is the index of the failing field. In "app -Port x", "app" is 0, "-Port" 1
  // and "x" 2, so the bad port gives 2.
  parsed->badField = result == TEXT_FIELD_END ? -1 : index;
  if (result == TEXT_FIELD_END) return 1;
  Debug_Print("Couldn't get field (%d)\n", index);
  return 0;
}

int Torrent_AddFromCommand(Manager* manager, const char* command, const TorrentSettings* settings,
                           ManagerMember** member, char* fileName, int fileNameSize, char* folder, int folderSize) {
  CHECK_POINTER(manager);
  CHECK_POINTER(command);
  CHECK_POINTER(settings);
  CHECK_POINTER(member);
  CHECK_POINTER(fileName);
  CHECK_POINTER(folder);
  fileName[0] = 0;
  folder[0] = 0;
  if (!Manager_AddMember(manager, nullptr, member)) return 0;
  Base* base = Manager_GetBase(manager, *member);
  // Whether the manager runs is sampled before configuration, and it decides whether a "Port"
  // switch applies.
  int managerRunning = Manager_IsRunning(manager);
  Torrent_ConfigureEngine(manager, *member, settings);
  TorrentCommand parsed;
  // The parse result is not checked, so switches read before a bad field are still applied.
  Torrent_ParseCommand(command, &parsed);
  ApplyCommand(manager, base, managerRunning, &parsed);
  // If the name or folder does not fit, the new member is removed and released before 0 is
  // returned.
  if (Text_Copy(fileName, parsed.fileName, fileNameSize) && Text_Copy(folder, parsed.folder, folderSize)) return 1;
  Debug_Print("Save name too long [%s] [%s]\n", parsed.folder, parsed.fileName);
  Manager_RemoveMember(manager, *member);
  Manager_ReleaseMember(manager, member);
  return 0;
}

int Torrent_ConfigureEngine(Manager* manager, ManagerMember* member, const TorrentSettings* settings) {
  CHECK_POINTER(manager);
  CHECK_POINTER(member);
  CHECK_POINTER(settings);
  Base* base = Manager_GetBase(manager, member);
  BitBase* bitBase = Base_GetBitBase(base);
  IPList* addresses = Base_GetIPList(base);
  Base_SetVerbose(base, 1);
  Base_SetFastWithoutTracker(base, settings->fastWithoutTracker);
  Tracker_SetFailureInterval(Base_GetTracker(base), settings->trackerRetryInterval);
  Tracker_SetMaxFailures(Base_GetTracker(base), settings->trackerFailures);
  // Only the listen port's result is returned; the other setters' results are not read.
  int result = Manager_SetListenPort(manager, settings->listenPort);
  Manager_SetListenAddress(manager, settings->listenAddress);
  // These three settings are only logged.
  Debug_Print("Not applied by this engine: mode [%s], have queue size %d, per-peer log files %d\n", settings->mode,
              settings->haveQueueSize, settings->peerLogFiles);
  // An order outside the accepted range is logged, and the base's order is left as it was.
  if (settings->order >= PICKER_SEQUENTIAL && settings->order <= PICKER_SEQUENTIAL_RANGED)
    Base_SetOrder(base, settings->order);
  else
    Debug_Print("Unknown piece order (%d)\n", settings->order);
  BitBase_SetHaveSuppression(bitBase, settings->haveSuppression);
  BitBase_SetHandOffOnChoke(bitBase, settings->handOffOnChoke);
  // The kilobyte limits become bytes; for example, 50 becomes 51200.
  BitBase_SetRateLimit(bitBase, settings->downloadLimitKB * 1024, settings->uploadLimitKB * 1024);
  BitBase_SetDivideLimits(bitBase, settings->divideLimits);
  BitBase_SetPureSource(bitBase, settings->pureSource);
  BitBase_SetPeerLimit(bitBase, settings->peerLimit);
  BitBase_SetKeepAliveInterval(bitBase, settings->keepAliveInterval);
  IPList_SetMaxAttempts(addresses, settings->addressAttempts);
  IPList_SetRetryInterval(addresses, settings->addressRetryInterval);
  BitBase_SetHandshakeTimeout(bitBase, settings->connectTimeout);
  BitBase_SetContactInterval(bitBase, settings->contactInterval);
  WebBase_SetRequestShape(Base_GetWebBase(base), settings->webSeedConnections, settings->webSeedRunBytes);
  return result;
}

int Torrent_ConfigureStorage(Storage* storage, const TorrentSettings* settings) {
  CHECK_POINTER(storage);
  CHECK_POINTER(settings);
  // With partialExtensionOn 0 the empty text is set. If that fails, 0 is returned and the
  // open-file count is not set.
  if (!Storage_SetPartialExtension(storage, settings->partialExtensionOn ? settings->partialExtension : "")) return 0;
  return Storage_SetMemberCount(storage, settings->openFiles);
}
