#include "CLIENT/torrent_prepare.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "BASE/base.h"
#include "BASE/bitfield.h"
#include "BASE/content.h"
#include "BASE/filelist.h"
#include "BASE/manager.h"
#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/os_file.h"
#include "corelib/os_process.h"
#include "corelib/path.h"
#include "corelib/text.h"

namespace {

constexpr char THIS_MODULE[] = "CLIENT/torrent_prepare";
constexpr int kInfoHashSize = 20;
constexpr char kSaveTitle[] = "Please select the name/location for the downloaded file to be saved in:";
constexpr char kBrowseTitle[] = "Please select the path downloads should be placed in:";
constexpr char kLocationTitle[] = "Please select the location for the downloaded files to be saved in:";
constexpr char kOverwriteText[] =
    "You are about to overwrite files\nthat do not appear to be the\nsame file you are downloading.\n\nAre you sure?";
constexpr char kSameFileText[] =
    "Another download saves a file of the same name in the same folder.\n\nPlease choose another name or location.";

constexpr char kForeignText[] = "%s holds %I64d bytes, not the torrent's %I64d";

std::atomic<int> g_prepareError{0};

struct Preparation {
  void* window;
  Manager* manager;
  ManagerMember* member;
  TorrentSettings* settings;
  Content* content;
  int64_t total;
  uint64_t freeSpace;
  char fileName[TORRENT_TEXT_SIZE];
  bool nameChosen;  // the name is the user's, not the torrent's own
  char folder[FILE_NAME_SIZE];
  char base[FILE_NAME_SIZE];
  char createdTop[FILE_NAME_SIZE];      // the highest folder this run created, empty when none
  char createdDeepest[FILE_NAME_SIZE];  // the folder it was created for
};

// The files of the torrent found in a folder.
struct ExistingFiles {
  int64_t sum;
  int foreign;  // found under their final names with a length other than their own
  char first[FILE_NAME_SIZE + 96];  // the first of those, as the refusal names it
};

bool Fail(int code) {
  g_prepareError = code;
  return false;
}

// What a check made of a location.
enum class Check { kAccepted, kChooseAgain, kFailed };

// A dialog that would let the user choose again: nobody can answer it here.
bool DialogNotShown(const char* title) {
  Debug_Print("No dialog can be shown, taken as cancelled [%s]\n", title);
  return Fail(TORRENT_ERROR_CANCELLED);
}

// The location hook's answer in path, as the user typed it.
bool AskLocation(void* window, const TorrentSettings* settings, const char* title, char* path, int size) {
  if (!settings->locationHook) return DialogNotShown(title);
  if (!settings->locationHook(window, title, path, size, settings->locationHookValue)) {
    Debug_Print("Dialog cancelled [%s]\n", title);
    return Fail(TORRENT_ERROR_CANCELLED);
  }
  Debug_Print("Location chosen [%s] [%s]\n", title, path);
  return true;
}

bool JoinPath(char* out, int size, const char* folder, const char* name, const char* extension) {
  if (Text_Copy(out, folder, size) && Text_Append(out, name, size) && Text_Append(out, extension, size)) return true;
  Debug_Print("Path too long [%s%s%s]\n", folder, name, extension);
  return false;
}

bool FileSize(const char* path, int64_t* size) {
  OsFileInfo info;
  if (!Os_FileGetInfo(path, &info) || !info.exists || info.directory) return false;
  *size = int64_t(info.size);
  return true;
}

// The size of the file under its name or, when missing, under its working name (the name itself
// when the partial extension is off; *isWorking set: a file of our own, being downloaded); path is
// the name tried last.
bool FindFile(const char* folder, const char* name, const char* working, char* path, int size, int64_t* length,
              bool* isWorking) {
  *length = 0;
  *isWorking = false;
  if (!JoinPath(path, size, folder, name, "")) return false;
  if (FileSize(path, length)) return true;
  *isWorking = Text_Compare(name, working) != 0;
  return JoinPath(path, size, folder, working, "") && FileSize(path, length);
}

// The member's working name, relative to the torrent's folder.
void WorkingName(FileList* list, FileMember* member, const TorrentSettings* settings, char* out, int size) {
  FileList_GetWorkingName(list, member, settings->partialExtensionOn ? settings->partialExtension : "", out, size);
}

// The first file of the user's in the way, for the refusal's line.
void NoteForeign(ExistingFiles* found, const char* path, int64_t size, int64_t length) {
  Debug_Print("Existing file of another length [%s] [%I64d]\n", path, size);
  if (found->foreign++ == 0) Text_Format(found->first, sizeof found->first, kForeignText, path, size, length);
}

// A file under its final name of another length is the user's; one under its working name is ours
// and is resumed whatever its length.
void FindExisting(FileList* list, const char* folder, const TorrentSettings* settings, ExistingFiles* found) {
  *found = ExistingFiles{};
  char path[FILE_NAME_SIZE], working[FILE_NAME_SIZE];
  FileMember* member = nullptr;
  for (int more = FileList_First(list, &member); more; more = FileList_Next(list, &member)) {
    int64_t size = 0;
    bool isWorking = false;
    if (FileList_IsMemberPad(list, member)) continue;
    WorkingName(list, member, settings, working, sizeof working);
    if (!FindFile(folder, FileList_GetMemberName(list, member), working, path, sizeof path, &size, &isWorking))
      continue;
    found->sum += size;
    int64_t length = FileList_GetMemberLength(list, member);
    if (size != length && !isWorking) NoteForeign(found, path, size, length);
  }
}

void KiloText(int64_t bytes, char* out, int size) { Text_Format(out, size, "%'I64d", bytes / 1024); }

// Rounded up, so that a need a little above the free space never shows as equal to it.
void KiloTextUp(int64_t bytes, char* out, int size) { Text_Format(out, size, "%'I64d", (bytes + 1023) / 1024); }

// Without Yes the files stay: the user chooses again, or where no dialog can be shown, the first of
// them is the failure's reason.
Check ConfirmOverwrite(void* window, const TorrentSettings* settings, const char* dialogTitle,
                       const ExistingFiles& found) {
  int answer = Torrent_Ask(settings, window, kOverwriteText, TORRENT_STYLE_OVERWRITE);
  if (answer == TORRENT_ANSWER_YES) return Check::kAccepted;
  Debug_Print("Overwrite not confirmed (%d)\n", answer);
  if (settings->locationHook) return Check::kChooseAgain;
  DialogNotShown(dialogTitle);
  char reason[sizeof found.first + 64];
  if (found.foreign > 1)
    Text_Format(reason, sizeof reason, "%s (and %d more files of other lengths)", found.first, found.foreign - 1);
  else
    Text_Copy(reason, found.first, sizeof reason);
  Debug_SetLastError(reason);
  return Check::kFailed;
}

// Accepts the location when its free space is unknown or holds the missing bytes; otherwise warns,
// and the user chooses again.
Check CheckSpace(void* window, const TorrentSettings* settings, const char* folder, int64_t total, int64_t existing,
                 const char* dialogTitle, uint64_t* freeSpace) {
  *freeSpace = 0;
  if (!Torrent_GetFreeSpace(folder, freeSpace)) return Check::kAccepted;
  if (Torrent_HasEnoughSpace(*freeSpace, total, existing)) return Check::kAccepted;
  char totalText[32], freeText[32], neededText[32];
  KiloText(total, totalText, sizeof totalText);
  KiloText(int64_t(*freeSpace), freeText, sizeof freeText);
  KiloTextUp(total - existing, neededText, sizeof neededText);
  // Built without the formatter, which turns tabs into blanks.
  std::string text = std::string("The selected drive does not have enough free space.\n\n\tTotal filesize:\t") +
                     totalText + "k\n\tSpace needed:\t" + neededText + "k\n\tFree space:\t" + freeText + "k";
  if (Torrent_Ask(settings, window, text.c_str(), TORRENT_STYLE_WARNING) == TORRENT_ANSWER_NONE) {
    Fail(TORRENT_ERROR_CANCELLED);
    return Check::kFailed;
  }
  if (settings->locationHook) return Check::kChooseAgain;
  DialogNotShown(dialogTitle);
  return Check::kFailed;
}

bool MakeAbsolute(char* folder, int size) {
  char absolute[FILE_NAME_SIZE];
  if (!File_AbsoluteFolder(folder, absolute, sizeof absolute) || !Text_Copy(folder, absolute, size)) {
    Debug_Print("Unable to resolve folder [%s]\n", folder);
    return false;
  }
  return true;
}

// The folder browser: the folder the user chose, made absolute; one that cannot be is asked again.
bool BrowseFolder(void* window, const TorrentSettings* settings, const char* title, char* folder, int size) {
  while (AskLocation(window, settings, title, folder, size))
    if (MakeAbsolute(folder, size)) return true;
  return false;
}

bool IsFolder(const char* path) {
  OsFileInfo info;
  return Os_FileGetInfo(path, &info) && info.exists && info.directory;
}

// Splits the save-file dialog's path into its folder (absolute) and its name; a path that names a
// folder (an existing one, or ending with a separator, "." or "..") keeps the name there was.
bool SplitChosenFile(Preparation* p, const char* path) {
  int length = Text_Length(path);
  if (length == 0) return false;
  int cut = length;
  while (cut > 0 && path[cut - 1] != PATH_SEPARATOR) cut--;
  const char* last = path + cut;
  if (!last[0] || Text_Compare(last, ".") == 0 || Text_Compare(last, "..") == 0 || IsFolder(path)) {
    cut = length;
  } else {
    if (!Path_IsSafeComponent(path + cut, length - cut) || !Text_Copy(p->fileName, path + cut, sizeof p->fileName)) {
      Debug_Print("Unusable file name [%s]\n", path + cut);
      return false;
    }
  }
  std::string given = cut > 0 ? std::string(path, size_t(cut)) : ".";
  char folder[FILE_NAME_SIZE];
  if (!Text_Copy(folder, given.c_str(), sizeof folder) || !MakeAbsolute(folder, sizeof folder)) return false;
  return Text_Copy(p->folder, folder, sizeof p->folder) == 1;
}

// The save-file dialog over the folder and the name; a choice that cannot be used is asked again.
bool ChooseSaveFile(Preparation* p) {
  char path[FILE_NAME_SIZE], own[FILE_NAME_SIZE];
  if (!JoinPath(path, sizeof path, p->folder, p->fileName, "")) path[0] = 0;
  do {
    if (!AskLocation(p->window, p->settings, kSaveTitle, path, sizeof path)) return false;
  } while (!SplitChosenFile(p, path));
  Content_GetFileName(p->content, own, sizeof own);
  p->nameChosen = Text_Compare(p->fileName, own) != 0;
  return true;
}

// A name the user chose that ends in the partial extension names the working file of the name
// before it (the torrent's own name is always taken whole).
void StripPartialExtension(Preparation* p) {
  const char* extension = p->settings->partialExtension;
  int kept = Text_Length(p->fileName) - Text_Length(extension);
  if (!p->settings->partialExtensionOn || !extension[0] || !Text_EndsWithNoCase(p->fileName, extension) ||
      !Path_IsSafeComponent(p->fileName, kept))
    return;
  p->fileName[kept] = 0;
  Debug_Print("Partial extension removed from save file [%s] [%s]\n", p->fileName, extension);
}

// The single file's folder and name checked: the overwrite question, then the free space.
Check CheckSingleFile(Preparation* p) {
  // A torrent of one file holds no other name its working name could be.
  char path[FILE_NAME_SIZE], working[FILE_NAME_SIZE];
  int64_t existing = 0;
  const char* extension = p->settings->partialExtensionOn ? p->settings->partialExtension : "";
  if (!JoinPath(working, sizeof working, "", p->fileName, extension)) return Check::kFailed;
  bool isWorking = false;
  bool found = FindFile(p->folder, p->fileName, working, path, sizeof path, &existing, &isWorking);
  Debug_Print(found ? "Existing file [%s] [%I64d]\n" : "File doesn't exist [%s][%I64d]\n", path, existing);
  if (found && !isWorking && existing != p->total) {
    ExistingFiles foreign{};
    NoteForeign(&foreign, path, existing, p->total);
    Check overwrite = ConfirmOverwrite(p->window, p->settings, kSaveTitle, foreign);
    if (overwrite != Check::kAccepted) return overwrite;
  }
  return CheckSpace(p->window, p->settings, p->folder, p->total, existing, kSaveTitle, &p->freeSpace);
}

// Checks the folder and name, choosing again until they are accepted, and gives the name to the content.
bool SettleSingleFile(Preparation* p) {
  for (Check check; (check = CheckSingleFile(p)) != Check::kAccepted;)
    if (check == Check::kFailed || !ChooseSaveFile(p)) return false;
  Debug_Print("Save file [%s]\n", p->fileName);
  if (p->nameChosen) StripPartialExtension(p);
  return Content_SetFileName(p->content, p->fileName) == 1;
}

bool ChooseSingleFile(Preparation* p) {
  p->nameChosen = p->fileName[0] != 0;
  if (!p->nameChosen) Content_GetFileName(p->content, p->fileName, sizeof p->fileName);
  if (!p->folder[0]) Text_Copy(p->folder, p->base, sizeof p->folder);
  if (!p->nameChosen && p->settings->promptForSaveLocation) {
    if (!ChooseSaveFile(p)) return false;
  } else if (!MakeAbsolute(p->folder, sizeof p->folder)) {
    return false;
  }
  return SettleSingleFile(p);
}

// Creates the target's missing folders and remembers the highest one made.
void CreateSuggested(Preparation* p, const char* target) {
  char prefix[FILE_NAME_SIZE];
  Text_Copy(prefix, target, sizeof prefix);
  for (int i = 1; prefix[i]; i++) {
    if (prefix[i] != PATH_SEPARATOR) continue;
    prefix[i] = 0;
    OsFileInfo info;
    bool exists = Os_FileGetInfo(prefix, &info) && info.exists;
    prefix[i] = PATH_SEPARATOR;
    if (exists) continue;
    prefix[i + 1] = 0;
    break;
  }
  if (!File_CreatePath(target, 0)) return;
  Text_Copy(p->createdTop, prefix, sizeof p->createdTop);
  Text_Copy(p->createdDeepest, target, sizeof p->createdDeepest);
}

// Removes the folders this run created, deepest first, as long as each is empty.
void RemoveCreated(Preparation* p) {
  if (!p->createdTop[0]) return;
  Debug_Print("Removing temp [%s]\n", p->createdTop);
  char path[FILE_NAME_SIZE];
  Text_Copy(path, p->createdDeepest, sizeof path);
  int topLength = Text_Length(p->createdTop);
  while (Text_Length(path) >= topLength && Torrent_RemoveFolder(path)) {
    int length = Text_Length(path) - 1;  // the folder's own separator
    while (length > 0 && path[length - 1] != PATH_SEPARATOR) length--;
    path[length] = 0;
  }
  p->createdTop[0] = 0;
}

// The folder browser over a target not there yet: a folder other than the target gets the torrent's
// directory appended (when the settings append it), and the suggested folder, left empty, goes.
bool ChooseNewFolder(Preparation* p, const char* target, const char* directory) {
  if (!BrowseFolder(p->window, p->settings, kLocationTitle, p->folder, sizeof p->folder)) return false;
  if (Text_Compare(p->folder, target) == 0) return true;
  if (p->settings->appendTopLevelDirectory && !Text_Append(p->folder, directory, sizeof p->folder)) {
    Debug_Print("Path too long [%s%s]\n", p->folder, directory);
    return false;
  }
  if (Text_Compare(p->folder, target) != 0) RemoveCreated(p);
  return true;
}

bool ChooseFolder(Preparation* p) {
  FileList* list = Content_GetFileList(p->content);
  if (p->folder[0]) {
    if (!MakeAbsolute(p->folder, sizeof p->folder)) return false;
  } else {
    char target[FILE_NAME_SIZE], directory[FILE_NAME_SIZE];
    Text_Copy(target, p->base, sizeof target);
    if (!target[0] || !MakeAbsolute(target, sizeof target)) return false;
    Content_GetDirectoryName(p->content, directory, sizeof directory);
    if (p->settings->appendTopLevelDirectory && !Text_Append(target, directory, sizeof target)) {
      Debug_Print("Path too long [%s%s]\n", target, directory);
      return false;
    }
    Text_Copy(p->folder, target, sizeof p->folder);
    // Looked up without its separator, which a file there would not take.
    std::string named(target, size_t(std::max(Text_Length(target) - 1, 1)));
    OsFileInfo info;
    if (Os_FileGetInfo(named.c_str(), &info) && info.exists) {
      Debug_Print("Path 1 [%s][%s]\n", p->folder, target);
      // A folder there is taken unless the user is to be asked; the folder check below asks before
      // anything of another size there is overwritten. The chosen folder is used as it is.
      if ((!info.directory || p->settings->promptForSaveLocation) &&
          !BrowseFolder(p->window, p->settings, kBrowseTitle, p->folder, sizeof p->folder))
        return false;
    } else {
      if (p->settings->suggestOutputPath) CreateSuggested(p, target);
      if (p->settings->promptForSaveLocation && !ChooseNewFolder(p, target, directory)) return false;
    }
  }
  return Torrent_CheckFolder(list, p->total, p->folder, sizeof p->folder, p->window, p->settings, &p->freeSpace) == 1;
}

bool SameInfoHash(Content* a, Content* b) {
  uint8_t first[kInfoHashSize], second[kInfoHashSize];
  return Content_GetInfoHash(a, first, sizeof first) && Content_GetInfoHash(b, second, sizeof second) &&
         std::memcmp(first, second, sizeof first) == 0;
}

bool SameSaveFile(Content* a, Content* b) {
  char folderA[FILE_NAME_SIZE], folderB[FILE_NAME_SIZE], nameA[FILE_NAME_SIZE], nameB[FILE_NAME_SIZE];
  Content_GetDirectoryName(a, folderA, sizeof folderA);
  Content_GetDirectoryName(b, folderB, sizeof folderB);
  Content_GetFileName(a, nameA, sizeof nameA);
  Content_GetFileName(b, nameB, sizeof nameB);
  return nameA[0] && Text_Compare(folderA, folderB) == 0 && Text_Compare(nameA, nameB) == 0;
}

// 1 when another member's content matches ours by the test.
bool OtherMemberMatches(Preparation* p, bool (*same)(Content* a, Content* b)) {
  ManagerMember* other = nullptr;
  for (Manager_FirstMember(p->manager, &other); other; Manager_NextMember(p->manager, &other)) {
    if (other == p->member || !same(p->content, Base_GetContent(Manager_GetBase(p->manager, other)))) continue;
    Manager_ReleaseMember(p->manager, &other);
    return true;
  }
  return false;
}

bool LoadMetainfo(Preparation* p) {
  int type = 0;
  char source[CONTENT_TEXT_SIZE];
  Content_GetSource(p->content, &type, source, sizeof source);
  if (!source[0]) {
    Debug_Print("No source specified\n");
    return false;
  }
  int exponent = p->settings->blockSizeExponent;
  int32_t slice = exponent >= 0 && exponent < 31 ? int32_t(1) << exponent : 0;
  if (!Content_SetSliceSize(p->content, slice)) return false;
  char agent[MANAGER_TEXT_SIZE];
  if (Manager_GetUserAgent(p->manager, agent, sizeof agent)) Content_SetUserAgent(p->content, agent);
  if (!Content_Load(p->content)) return Fail(TORRENT_ERROR_METAINFO);
  p->total = Content_GetTotalSize(p->content);
  if (OtherMemberMatches(p, SameInfoHash)) {
    Debug_Print("Torrent already present\n");
    return Fail(TORRENT_ERROR_DUPLICATE);
  }
  return true;
}

bool IsSingleFile(Content* content) {
  char directory[FILE_NAME_SIZE];
  Content_GetDirectoryName(content, directory, sizeof directory);
  return Content_GetFileCount(content) < 2 && !directory[0];
}

bool SettleLocation(Preparation* p) {
  Text_Copy(p->base, p->settings->savePath, sizeof p->base);
  if (p->settings->promptForSaveLocation)
    Debug_Print("No resume accelerator: the last save folder is not looked up\n");
  if (!(IsSingleFile(p->content) ? ChooseSingleFile(p) : ChooseFolder(p))) return false;
  for (;;) {
    Debug_Print("Save path [%s]\n", p->folder);
    if (!Content_SetDirectoryName(p->content, p->folder)) return false;
    char totalText[32], freeText[32];
    KiloText(p->total, totalText, sizeof totalText);
    KiloText(int64_t(p->freeSpace), freeText, sizeof freeText);
    Debug_Print("Save space [%sk] [%sk]\n", totalText, freeText);
    if (!OtherMemberMatches(p, SameSaveFile)) return true;
    if (Torrent_Ask(p->settings, p->window, kSameFileText, TORRENT_STYLE_WARNING) == TORRENT_ANSWER_NONE)
      return Fail(TORRENT_ERROR_CANCELLED);
    if (!ChooseSaveFile(p) || !SettleSingleFile(p)) return false;
  }
}

bool Prepare(Preparation* p, const char* command) {
  char folder[TORRENT_TEXT_SIZE];
  if (!Torrent_AddFromCommand(p->manager, command, p->settings, &p->member, p->fileName, sizeof p->fileName, folder,
                              sizeof folder))
    return false;
  Text_Copy(p->folder, folder, sizeof p->folder);
  p->content = Base_GetContent(Manager_GetBase(p->manager, p->member));
  if (p->settings->dht) Debug_Print("No DHT node: the DHT switch is not applied (%d)\n", p->settings->dht);
  return LoadMetainfo(p) && SettleLocation(p);
}

void EraseFile(const char* path) {
  OsFileInfo info;
  if (!Os_FileGetInfo(path, &info) || !info.exists) return;
  Debug_Print("Erase file [%s]\n", path);
  if (!Os_FileRemove(path)) Debug_Print("Unable to erase [%s] (%d)\n", path, Os_LastError());
}

// A multi-file torrent's folder named after the torrent.
bool IsTorrentFolder(Content* content, const char* folder) {
  char fileName[FILE_NAME_SIZE], name[FILE_NAME_SIZE];
  Content_GetFileName(content, fileName, sizeof fileName);
  FileList_GetTorrentName(Content_GetFileList(content), name, sizeof name);
  int length = Text_Length(folder), nameLength = Text_Length(name);
  return !fileName[0] && nameLength > 0 && length > nameLength + 1 && folder[length - 1] == PATH_SEPARATOR &&
         folder[length - nameLength - 2] == PATH_SEPARATOR &&
         Text_CompareN(folder + length - nameLength - 1, name, nameLength) == 0;
}

// The member's folders below the content's folder, deepest first, as long as each is empty.
void EraseEmptyFolders(const char* folder, const char* name) {
  char path[FILE_NAME_SIZE];
  if (!JoinPath(path, sizeof path, folder, name, "")) return;
  int top = Text_Length(folder);
  for (int at = Text_Length(path) - 1; at > top; at--) {
    if (path[at] != '/' && path[at] != PATH_SEPARATOR) continue;
    path[at + 1] = 0;
    if (!Os_DirectoryRemove(path)) return;
  }
}

void EraseFiles(Content* content, const TorrentSettings* settings) {
  FileList* list = Content_GetFileList(content);
  char folder[FILE_NAME_SIZE], path[FILE_NAME_SIZE];
  Content_GetDirectoryName(content, folder, sizeof folder);
  FileMember* member = nullptr;
  for (int more = FileList_First(list, &member); more; more = FileList_Next(list, &member)) {
    if (FileList_IsMemberPad(list, member)) continue;
    const char* memberName = FileList_GetMemberName(list, member);
    char working[FILE_NAME_SIZE];
    WorkingName(list, member, settings, working, sizeof working);
    if (JoinPath(path, sizeof path, folder, memberName, "")) EraseFile(path);
    if (Text_Compare(working, memberName) != 0 && JoinPath(path, sizeof path, folder, working, "")) EraseFile(path);
    EraseEmptyFolders(folder, memberName);
  }
  if (IsTorrentFolder(content, folder) && Os_DirectoryRemove(folder)) Debug_Print("Erase directory [%s]\n", folder);
}

}  // namespace

int Torrent_Prepare(void* window, const char* command, Manager* manager, TorrentSettings* settings,
                    TorrentMessageHook hook, void* hookValue, ManagerMember** member) {
  CHECK_POINTER(command);
  CHECK_POINTER(manager);
  CHECK_POINTER(settings);
  CHECK_POINTER(member);
  g_prepareError = 0;
  settings->hook = hook;
  settings->hookValue = hookValue;
  auto p = std::make_unique<Preparation>();
  p->window = window;
  p->manager = manager;
  p->settings = settings;
  bool prepared = Prepare(p.get(), command);
  *member = nullptr;
  if (prepared) {
    *member = p->member;
    return 1;
  }
  RemoveCreated(p.get());
  if (p->member) {
    Manager_RemoveMember(manager, p->member);
    Manager_ReleaseMember(manager, &p->member);
  }
  return 0;
}

int Torrent_GetPrepareError() { return g_prepareError; }

int Torrent_CheckFolder(FileList* list, int64_t total, char* folder, int folderSize, void* window,
                        const TorrentSettings* settings, uint64_t* freeSpace) {
  CHECK_POINTER(list);
  CHECK_POINTER(folder);
  CHECK_POINTER(settings);
  CHECK_POINTER(freeSpace);
  for (;;) {
    ExistingFiles found;
    FindExisting(list, folder, settings, &found);
    Check check = found.foreign ? ConfirmOverwrite(window, settings, kBrowseTitle, found) : Check::kAccepted;
    if (check == Check::kAccepted) check = CheckSpace(window, settings, folder, total, found.sum, kBrowseTitle, freeSpace);
    if (check == Check::kAccepted) return 1;
    if (check == Check::kFailed || !BrowseFolder(window, settings, kBrowseTitle, folder, folderSize)) return 0;
  }
}

int Torrent_GetFreeSpace(const char* path, uint64_t* bytes) {
  CHECK_POINTER(path);
  CHECK_POINTER(bytes);
  *bytes = 0;
  bool drive = PATH_SEPARATOR == '\\' && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
               path[2] == PATH_SEPARATOR;
  if (path[0] != PATH_SEPARATOR && !drive) {
    Debug_Print("Path is invalid (%s)\n", path);
    return 0;
  }
  if (!Os_GetFreeSpace(path, bytes)) {
    Debug_Print("Unable to get the free space (%d) [%s]\n", Os_LastError(), path);
    return 0;
  }
  Debug_Print("Free Space Ex : (%I64d)\n", int64_t(*bytes));
  return 1;
}

int Torrent_HasEnoughSpace(uint64_t freeSpace, int64_t total, int64_t existing) {
  if (existing >= total) return 1;
  return freeSpace >= uint64_t(total - existing) ? 1 : 0;
}

int Torrent_RemoveFolder(const char* path) {
  CHECK_POINTER(path);
  if (Os_DirectoryRemove(path)) return 1;
  Debug_Print("Folder not removed (%d) [%s]\n", Os_LastError(), path);
  return 0;
}

int Torrent_Finish(Manager* manager, ManagerMember** member, const TorrentSettings* settings) {
  CHECK_POINTER(manager);
  CHECK_POINTER(member);
  CHECK_POINTER(*member);
  CHECK_POINTER(settings);
  Base* base = Manager_GetBase(manager, *member);
  Content* content = Base_GetContent(base);
  Debug_Print("Transfer stop\n");
  Base_SetActive(base, 0);
  int32_t present = Bitfield_Count(Content_GetHave(content));
  int32_t pieces = Content_GetPieceCount(content);
  int percent = pieces > 0 ? int(int64_t(present) * 100 / pieces) : 0;
  Debug_Print("Autodelete test (%d/%d:%d)[%d < %d]\n", pieces, present, settings->autoDeleteWhenNothing, percent,
              settings->autoDeleteThreshold);
  if (pieces > 0 && (percent < settings->autoDeleteThreshold || (present == 0 && settings->autoDeleteWhenNothing))) {
    Debug_Print("Autodelete activated\n");
    EraseFiles(content, settings);
  }
  int type = 0;
  char source[CONTENT_TEXT_SIZE];
  Content_GetSource(content, &type, source, sizeof source);
  if (pieces > 0 && present == pieces && settings->deleteMetainfoOnSuccess && type == SOURCE_FILE) {
    Debug_Print("Autodelete torrect on success\n");
    if (!Os_FileRemove(source)) Debug_Print("Unable to delete [%s] (%d)\n", source, Os_LastError());
  }
  Manager_RemoveMember(manager, *member);
  return Manager_ReleaseMember(manager, member);
}
