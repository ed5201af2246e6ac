/*
 * Parses a metainfo's info dictionary into an ordered list of members laid end to end in one
 * content space, and carries reads, writes, flushes and completion of those members through the
 * Cache and Storage. Names are packed once into one zero-separated text and members refer to them
 * by offset, so a name stays valid as more texts are appended. Loading fills the members and the
 * sorted names. Setting the active path marks the full names final and publishes to the storage
 * any working name that needs a number. Every path handed to the cache or storage is the active
 * path followed by the member's name. Files are then created or looked for, read and written by
 * content offset, and marked completed once all their pieces are present. Working names published
 * to storage are withdrawn before the names, the folder or the storage change, so storage never
 * keeps a mapping for a path the list has dropped.
 */
#include "BASE/filelist.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "BASE/bitfield.h"
#include "BASE/cache.h"
#include "BASE/metafile.h"
#include "BASE/storage.h"
#include "BASE/tracked.h"
#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/memory.h"
#include "corelib/path.h"
#include "corelib/text.h"
#include "corelib/thread.h"

// Passed to Event_Wait by StopAsked to tag the wait.
static const char THIS_MODULE[] = "BASE/filelist";
DEBUG_CLASS(FileList_Class, "BASE/filelist");

namespace {
// Restored by FileList_Reset; Clear keeps whatever length was set.
constexpr int32_t kDefaultPieceLength = 65536;
using Text = std::basic_string<char, std::char_traits<char>, TrackedAllocator<char>>;
}  // namespace

// One file of the content; its name lives in the list's names, sized to its content. A pad file
// (BEP 47) only aligns the next file: it is never on disk and its bytes are zeros.
struct FileMember {
  // Content offset of the member's first byte: the sum of the lengths of every member before it,
  // pad files included.
  int64_t start;
  int64_t length;
  uint32_t name;  // offset of the name on disk, relative to the active path
  // Set for each non-pad member on load; only selected members are ever marked completed.
  uint8_t selected;
  // Set by FileList_MarkCompleted once the flush and the closing with 1 both succeed; only Clear
  // drops it, with the members.
  uint8_t completed;
  uint8_t pad;
};

// Shared by every FileList_ call: members and names come from FileList_Load, the I/O pair from
// FileList_SetIo and the folder from FileList_SetActivePath.
struct FileList {
  const char* classHandle = FileList_Class;
  // Helper for probing, existence checks and erasing, made in FileList_Create and freed in
  // FileList_Destroy.
  File* file = nullptr;
  Cache* cache = nullptr;
  Storage* storage = nullptr;
  // FileList_SetLocked closes every file when this changes; Clear sets it back to 1.
  int locked = 1;
  int32_t pieceLength = kDefaultPieceLength;
  // 1 after a multi-file load, so FileList_Erase also removes the torrent's folder;
  // FileList_SetActivePath sets it back to 0.
  int eraseDirectory = 0;
  bool multiFile = false;  // the metainfo lists files under the torrent's folder
  bool placed = false;  // the active path was set: the members' full names are final
  std::vector<FileMember, TrackedAllocator<FileMember>> members;  // metainfo order, so by start
  std::vector<int64_t, TrackedAllocator<int64_t>> found;          // per member: bytes on disk when last looked
  // Holds name offsets, not member indices; searched by IsTorrentPath while choosing working
  // names.
  std::vector<uint32_t, TrackedAllocator<uint32_t>> sorted;       // the names of the files on disk, in order
  std::vector<uint32_t, TrackedAllocator<uint32_t>> renamed;      // members whose working names storage was told
  Text names;                                                     // texts, each ended by a zero
  Text torrentName;
  // Joined directly in front of each member's name by FullName: the torrent name and '/' after a
  // multi-file load, empty for a single file, or the resolved folder once set.
  Text activePath;
  // Grows through AddLength only, so it never overflows and each member ends at or below it.
  int64_t total = 0;
};

namespace {

using MemberIndex = size_t;

// Drops the length: only for logging.
const char* TextOf(MetaFile* meta, MetaMember* member) {
  const char* text;
  int length;
  MetaFile_GetData(meta, member, &text, &length);
  return text;
}

void LogUnknown(MetaFile* meta, const char* format, MetaMember* key, MetaMember* value) {
  const char* text;
  int length;
  MetaFile_GetData(meta, key, &text, &length);
  Debug_Print(format, MetaFile_TypeOf(meta, value), length, text);
}

bool ReadLength(MetaFile* meta, MetaMember* value, int64_t* length) {
  // A negative length is refused so that starts, ends and the total stay non-negative.
  if (MetaFile_GetInteger(meta, value, length) && *length >= 0) return true;
  Debug_PrintError("Invalid file length [%s]\n", TextOf(meta, value));
  return false;
}

bool AddLength(FileList* list, int64_t length) {
  // Written as a subtraction so the test itself cannot overflow: with total INT64_MAX - 10, a
  // length of 11 gives 11 > 10 and is refused.
  if (length > INT64_MAX - list->total) {
    Debug_PrintError("Total size overflows (%I64d + %I64d)\n", list->total, length);
    return false;
  }
  list->total += length;
  return true;
}

const char* NameOf(const FileList* list, const FileMember& member) { return list->names.c_str() + member.name; }

// Keeps a text in the names; false when the names would pass what an offset can reach.
bool StoreText(FileList* list, std::string_view text, uint32_t* offset) {
  // The comparison is >= so the trailing zero also fits and every offset, taken before the append,
  // stays below UINT32_MAX.
  if (list->names.size() + text.size() >= UINT32_MAX) {
    Debug_PrintError("File names too long (%I64d bytes)\n", int64_t(list->names.size() + text.size()));
    return false;
  }
  *offset = uint32_t(list->names.size());
  list->names.append(text);
  list->names.push_back(0);
  return true;
}

// The start is the total before this member is added, so the members tile the content: lengths
// 100, 0 and 50 give starts 0, 100 and 100.
bool AppendMember(FileList* list, std::string_view path, int64_t length, bool pad) {
  FileMember member = {};
  member.start = list->total;
  if (!StoreText(list, path, &member.name) || !AddLength(list, length)) return false;
  member.length = length;
  member.pad = pad;
  // A pad file is never selected, so it is never completed.
  member.selected = !pad;
  list->members.push_back(member);
  return true;
}

bool IsSafeName(const char* text, int length) {
  // The length test refuses texts with a zero byte inside, since names are kept zero-terminated
  // and would be cut there.
  return Path_IsSafeComponent(text, length) && Text_Length(text) == length;
}

// A name fit for the disk; one given as UTF-8 must be well-formed too.
bool IsUsableName(MetaFile* meta, MetaMember* member, bool utf8) {
  const char* text;
  int length = 0;
  MetaFile_GetData(meta, member, &text, &length);
  return MetaFile_TypeOf(meta, member) == MEMBER_STRING && IsSafeName(text, length) &&
         (!utf8 || Path_IsValidUtf8(text, length));
}

// Joins the checked components of a "path" list with '/'; on failure bad is the component that
// failed (null when the path is not a list of names).
bool ReadPath(MetaFile* meta, MetaMember* pathList, bool utf8, std::string* path, const char** bad) {
  MetaMember* part = nullptr;
  *bad = nullptr;
  path->clear();
  // Also fails on an empty list, so a path has at least one component.
  if (MetaFile_TypeOf(meta, pathList) != MEMBER_LIST || !MetaFile_GetChild(meta, pathList, &part)) return false;
  for (; part; MetaFile_GetNext(meta, part, &part)) {
    const char* text;
    int length;
    MetaFile_GetData(meta, part, &text, &length);
    if (!IsUsableName(meta, part, utf8)) {
      *bad = text;
      return false;
    }
    // Components are joined with '/': ["a", "b.txt"] becomes "a/b.txt".
    if (!path->empty()) path->push_back('/');
    path->append(text, size_t(length));
  }
  return true;
}

// A usable "path.utf-8" is preferred, as other clients do; else "path", which must be usable.
bool ChoosePath(MetaFile* meta, MetaMember* pathList, MetaMember* utf8List, std::string* path) {
  const char* bad = nullptr;
  // ReadPath clears the path first, so a failed UTF-8 attempt leaves nothing behind for the "path"
  // attempt.
  if (utf8List && ReadPath(meta, utf8List, true, path, &bad)) return true;
  if (utf8List) Debug_Print("Ignored path.utf-8 [%s]\n", bad ? bad : "not a list of names");
  if (!pathList) {
    Debug_PrintError("File entry without path\n");
    return false;
  }
  if (ReadPath(meta, pathList, false, path, &bad)) return true;
  if (bad)
    Debug_PrintError("Unsafe file path component [%s]\n", bad);
  else
    Debug_PrintError("File path is not a list of names\n");
  return false;
}

// "attr" holds one letter per attribute; 'p' marks a pad file.
bool IsPadAttribute(MetaFile* meta, MetaMember* value) {
  const char* text;
  int length = 0;
  MetaFile_GetData(meta, value, &text, &length);
  return MetaFile_TypeOf(meta, value) == MEMBER_STRING &&
         std::string_view(text, size_t(length)).find('p') != std::string_view::npos;
}

// Reads one "files" entry. Keys may come in any order, so "path" and "path.utf-8" are only kept
// during the walk and chosen after it.
bool LoadFileEntry(FileList* list, MetaFile* meta, MetaMember* entry, std::string* path) {
  MetaMember *key, *value, *pathList = nullptr, *utf8List = nullptr;
  if (MetaFile_TypeOf(meta, entry) != MEMBER_DICTIONARY || !MetaFile_FirstPair(meta, entry, &key, &value)) {
    Debug_PrintError("Unable to get child for file list\n");
    return false;
  }
  // -1 stands for "no length key seen"; ReadLength only stores values of 0 or more.
  int64_t length = -1;
  bool pad = false;
  do {
    if (MetaFile_IsNamed(meta, key, "length")) {
      if (!ReadLength(meta, value, &length)) return false;
    } else if (MetaFile_IsNamed(meta, key, "md5sum")) {
      Debug_Print("MD5 Sum %d:[%s]\n", Text_Length(TextOf(meta, value)), TextOf(meta, value));
    } else if (MetaFile_IsNamed(meta, key, "path")) {
      pathList = value;
    } else if (MetaFile_IsNamed(meta, key, "path.utf-8")) {
      utf8List = value;
    } else if (MetaFile_IsNamed(meta, key, "attr")) {
      // A later "attr" key replaces an earlier one's verdict.
      pad = IsPadAttribute(meta, value);
    } else {
      LogUnknown(meta, "Unknown files field [T:%d] %d:[%s]\n", key, value);
    }
  } while (MetaFile_NextPair(meta, &key, &value));
  if (length < 0) {
    Debug_PrintError("File entry without length\n");
    return false;
  }
  if (!ChoosePath(meta, pathList, utf8List, path)) return false;
  Debug_Print("Path name [%s]%s\n", path->c_str(), pad ? " (pad)" : "");
  return AppendMember(list, *path, length, pad);
}

// The bytes an entry's path takes in the names, to size them once.
size_t PathSpace(MetaFile* meta, MetaMember* entry) {
  MetaMember *key, *value, *part = nullptr;
  // Starts at 1 for the terminator; each component adds its length and one byte for a separator.
  // Only "path" is counted, so the total is an estimate: appends still grow the names as needed.
  size_t space = 1;
  if (MetaFile_TypeOf(meta, entry) != MEMBER_DICTIONARY || !MetaFile_FirstPair(meta, entry, &key, &value)) return space;
  do {
    if (!MetaFile_IsNamed(meta, key, "path") || MetaFile_TypeOf(meta, value) != MEMBER_LIST) continue;
    for (MetaFile_GetChild(meta, value, &part); part; MetaFile_GetNext(meta, part, &part)) {
      const char* text;
      int length = 0;
      MetaFile_GetData(meta, part, &text, &length);
      space += size_t(length) + 1;
    }
  } while (MetaFile_NextPair(meta, &key, &value));
  return space;
}

bool LoadFiles(FileList* list, MetaFile* meta, MetaMember* files) {
  MetaMember* entry = nullptr;
  if (MetaFile_TypeOf(meta, files) != MEMBER_LIST || !MetaFile_GetChild(meta, files, &entry)) {
    Debug_PrintError("Unable to get child for file list\n");
    return false;
  }
  size_t count = 0, space = 0;
  // A first walk counts the entries and their name space so the members and names are sized once.
  for (MetaMember* e = entry; e; MetaFile_GetNext(meta, e, &e), count++) space += PathSpace(meta, e);
  list->members.reserve(count);
  // Capped because StoreText refuses names past UINT32_MAX anyway.
  list->names.reserve(std::min(space, size_t(UINT32_MAX)));
  // One buffer is reused across entries; ChoosePath clears it each time.
  std::string path;
  for (; entry; MetaFile_GetNext(meta, entry, &entry))
    if (!LoadFileEntry(list, meta, entry, &path)) return false;
  return true;
}

// The view ends at the text's zero, so it holds exactly one stored name.
std::string_view TextAt(const FileList* list, uint32_t offset) { return list->names.c_str() + offset; }

// Orders the names of the files that are on disk; pad files never are, and often share a name.
void SortNames(FileList* list) {
  list->sorted.clear();
  list->sorted.reserve(list->members.size());
  for (const FileMember& m : list->members)
    if (!m.pad) list->sorted.push_back(m.name);
  // Byte-wise order of the texts, which IsTorrentPath's binary searches rely on.
  std::sort(list->sorted.begin(), list->sorted.end(),
            [list](uint32_t a, uint32_t b) { return TextAt(list, a) < TextAt(list, b); });
}

// Two members may not map to one path, nor may one member's path be another's folder.
bool PathsAreDistinct(FileList* list) {
  SortNames(list);
  // Compares neighbours in sorted order: "dir" followed by "dir/x" or two equal names stop the
  // load.
  for (size_t i = 1; i < list->sorted.size(); i++) {
    std::string_view a = TextAt(list, list->sorted[i - 1]), b = TextAt(list, list->sorted[i]);
    // The '/' test keeps a plain prefix allowed: "a" next to "ab" passes, "a" next to "a/b" does
    // not.
    if (a == b || (b.size() > a.size() && b.substr(0, a.size()) == a && b[a.size()] == '/')) {
      Debug_PrintError("Two files map to one path [%s] [%s]\n", std::string(a).c_str(), std::string(b).c_str());
      return false;
    }
  }
  return true;
}

// A usable "name.utf-8" is preferred, as other clients do; else "name", which must be usable.
bool ChooseName(FileList* list, MetaFile* meta, MetaMember* name, MetaMember* utf8Name) {
  // The UTF-8 name is used only when usable; otherwise "name" must be, or loading fails.
  bool utf8 = utf8Name && IsUsableName(meta, utf8Name, true);
  if (utf8Name && !utf8) Debug_Print("Ignored name.utf-8 [%s]\n", TextOf(meta, utf8Name));
  MetaMember* chosen = utf8 ? utf8Name : name;
  if (!chosen) {
    Debug_PrintError("Torrent has no name\n");
    return false;
  }
  const char* text;
  int length = 0;
  MetaFile_GetData(meta, chosen, &text, &length);
  if (!utf8 && !IsUsableName(meta, chosen, false)) {
    Debug_PrintError("Unsafe torrent name [%s]\n", text);
    return false;
  }
  list->torrentName.assign(text, size_t(length));
  Debug_Print("File name %d:[%s]\n", length, text);
  return true;
}

bool LoadInfo(FileList* list, MetaFile* meta, MetaMember* info) {
  MetaMember *key, *value;
  if (MetaFile_TypeOf(meta, info) != MEMBER_DICTIONARY || !MetaFile_FirstPair(meta, info, &key, &value)) {
    Debug_PrintError("Unable to get child for peer list\n");
    return false;
  }
  MetaMember *files = nullptr, *name = nullptr, *utf8Name = nullptr;
  int64_t singleLength = -1;
  do {
    const char* text = TextOf(meta, value);
    // Not file-list keys: skipped without logging.
    if (MetaFile_IsNamed(meta, key, "piece length") || MetaFile_IsNamed(meta, key, "pieces") ||
        MetaFile_IsNamed(meta, key, "private")) {
      continue;
    } else if (MetaFile_IsNamed(meta, key, "length")) {
      if (!ReadLength(meta, value, &singleLength)) return false;
      Debug_Print("File Length %d:[%s]\n", Text_Length(text), text);
    } else if (MetaFile_IsNamed(meta, key, "md5sum")) {
      Debug_Print("MD5 Sum %d:[%s]\n", Text_Length(text), text);
    } else if (MetaFile_IsNamed(meta, key, "name")) {
      name = value;
    } else if (MetaFile_IsNamed(meta, key, "name.utf-8")) {
      utf8Name = value;
    } else if (MetaFile_IsNamed(meta, key, "files")) {
      files = value;
    } else {
      LogUnknown(meta, "Unknown info field [T:%d] %d:[%s]\n", key, value);
    }
  } while (MetaFile_NextPair(meta, &key, &value));
  if (!ChooseName(list, meta, name, utf8Name)) return false;
  // A "files" list makes the torrent multi-file and any top-level "length" is then ignored.
  if (files) {
    if (!LoadFiles(list, meta, files) || !PathsAreDistinct(list)) return false;
    (list->activePath = list->torrentName) += '/';
    list->eraseDirectory = 1;
    list->multiFile = true;
    return true;
  }
  if (singleLength < 0) {
    Debug_PrintError("Torrent has neither length nor files\n");
    return false;
  }
  // A single file takes the torrent's name and the whole total.
  if (!AppendMember(list, list->torrentName, singleLength, false)) return false;
  // Needed even for one file: WorkingNameOf searches the sorted names.
  SortNames(list);
  return true;
}

bool FullName(const FileList* list, const FileMember& member, char* out, int size) {
  std::string_view name = NameOf(list, member);
  // Leaves room for the terminator: with a 10-byte folder and a 5-byte name, 15 < 16 fits in 16
  // bytes.
  if (list->activePath.size() + name.size() >= size_t(size)) {
    Debug_PrintError("Path too long [%s%s]\n", list->activePath.c_str(), name.data());
    return false;
  }
  std::memcpy(out, list->activePath.data(), list->activePath.size());
  // Copies the name with its zero, so the result is terminated.
  std::memcpy(out + list->activePath.size(), name.data(), name.size() + 1);
  return true;
}

// 1 when the path, relative to the active path, is a file or a folder of the torrent.
bool IsTorrentPath(const FileList* list, std::string_view path) {
  auto before = [list](uint32_t name, std::string_view text) { return TextAt(list, name) < text; };
  // Finds the first stored name not below the path, which is that path when it is a file.
  auto file = std::lower_bound(list->sorted.begin(), list->sorted.end(), path, before);
  if (file != list->sorted.end() && TextAt(list, *file) == path) return true;
  // Then looks for a name starting with the path and '/': for "a" and the names ["a/b"], "a/"
  // finds "a/b" and the path counts as a folder.
  std::string folder = std::string(path) + '/';
  // Searched from the first hit onward, since "a/" never sorts before "a".
  auto inside = std::lower_bound(file, list->sorted.end(), folder, before);
  return inside != list->sorted.end() && TextAt(list, *inside).starts_with(folder);
}

// A member's name on disk until it is complete: its name and the extension, then "-1", "-2"...
// while that is a file or folder of the torrent. Each ending is the extension, which begins with a
// '.', and maybe a number after a '-', which hold none; so no ending is the end of another, and no
// two members share a working name.
std::string WorkingNameOf(const FileList* list, const FileMember& member, const char* extension) {
  // With the name "x.mkv" and the extension "part" the first try is "x.mkv.part"; while that is a
  // torrent path, "x.mkv.part-1", "x.mkv.part-2" and so on follow.
  std::string working(NameOf(list, member));
  if (extension[0] != '.') working += '.';
  working += extension;
  // Each numbered try replaces the previous number instead of adding to it.
  size_t plain = working.size();
  for (uint32_t number = 1; IsTorrentPath(list, working); number++) {
    working.resize(plain);
    working.append("-").append(std::to_string(number));
  }
  return working;
}

// Takes back the working names the storage was told.
void WithdrawWorkingNames(FileList* list) {
  for (uint32_t index : list->renamed) {
    char name[FILE_NAME_SIZE];
    // An empty working name is what is handed to storage to undo a published one.
    if (FullName(list, list->members[index], name, sizeof name)) Storage_SetWorkingName(list->storage, name, "");
  }
  list->renamed.clear();
}

// Tells the storage the working names that are not the name and its extension (none for most
// torrents) once the full names are final; call WithdrawWorkingNames before the names, the folder
// or the storage change.
bool PublishWorkingNames(FileList* list) {
  char extension[STORAGE_EXTENSION_SIZE];
  // Nothing is published before the names are final, without storage, or when storage reports no
  // extension; all three count as success.
  if (!list->placed || !list->storage || !Storage_GetPartialExtension(list->storage, extension, sizeof extension) ||
      !extension[0])
    return true;
  size_t extensionLength = std::strlen(extension);
  for (uint32_t index = 0; index < list->members.size(); index++) {
    const FileMember& member = list->members[index];
    if (member.pad) continue;
    std::string working = WorkingNameOf(list, member, extension);
    // A working name exactly as long as the name and the extension got neither an added '.' nor a
    // number, so storage is not told about it.
    if (working.size() == TextAt(list, member.name).size() + extensionLength) continue;
    char name[FILE_NAME_SIZE];
    // The same active-path prefix as FullName, so storage gets both names in one form.
    std::string full = std::string(list->activePath) + working;
    if (!FullName(list, member, name, sizeof name) || !Storage_SetWorkingName(list->storage, name, full.c_str()))
      return false;
    Debug_Print("Working name [%s] for [%s]: the torrent holds the plain one\n", working.c_str(), NameOf(list, member));
    // Recorded so WithdrawWorkingNames can take back exactly these.
    list->renamed.push_back(index);
  }
  return true;
}

int32_t FirstPiece(const FileList* list, const FileMember& member) {
  // With a piece length of 65536, a start of 100000 falls in piece 1.
  return int32_t(member.start / list->pieceLength);
}

// An empty member holds no piece: its last piece comes before its first.
int32_t LastPiece(const FileList* list, const FileMember& member) {
  if (member.length == 0) return FirstPiece(list, member) - 1;
  // The piece of the last byte: start 100000 and length 40000 end at byte 139999, in piece 2, so
  // the member spans pieces 1 and 2.
  return int32_t((member.start + member.length - 1) / list->pieceLength);
}

// The first member that ends after the offset; the members are ordered by start and by end.
MemberIndex FirstEndingAfter(const FileList* list, int64_t offset) {
  // Valid because members are contiguous, so ends rise with starts. An empty member at the offset
  // ends there and is passed over; an offset at or past the total gives members.size().
  auto found = std::partition_point(list->members.begin(), list->members.end(),
                                    [offset](const FileMember& m) { return m.start + m.length <= offset; });
  return MemberIndex(found - list->members.begin());
}

// The members overlapping a content range: [*first, *last).
void MembersIn(const FileList* list, int64_t offset, int64_t length, MemberIndex* first, MemberIndex* last) {
  *first = FirstEndingAfter(list, offset);
  *last = *first;
  while (*last < list->members.size() && list->members[*last].start < offset + length) (*last)++;
}

void MembersOfPiece(const FileList* list, int32_t piece, MemberIndex* first, MemberIndex* last) {
  // The last piece's range may reach past the total; MembersIn stops at the last member anyway.
  MembersIn(list, int64_t(piece) * list->pieceLength, list->pieceLength, first, last);
}

bool PiecesPresent(const FileList* list, Bitfield* have, const FileMember& member) {
  // An empty member has no pieces, so it is always present.
  for (int32_t piece = FirstPiece(list, member); piece <= LastPiece(list, member); piece++)
    if (!Bitfield_Test(have, piece)) return false;
  return true;
}

// Sets one member's file to its length, keeping what it holds (an empty member gets an empty
// file); 1 when the file was there with data.
int PrepareMember(FileList* list, const FileMember& member, const char* name, bool* ok) {
  int64_t size = 0;
  bool present = Storage_GetSize(list->storage, name, &size) == 1;
  // A file already at its length is left untouched.
  if (present && size == member.length) return member.length > 0 ? 1 : 0;
  // A failure is recorded in ok and the caller moves on to the next member.
  if (!Storage_SetLength(list->storage, name, member.length)) {
    Debug_PrintError("Failure writing to [%s]\n", name);
    *ok = false;
  }
  return present && size > 0 && member.length > 0 ? 1 : 0;
}

void CloseAll(FileList* list) {
  // Without storage no file of this list was opened through it.
  if (!list->storage) return;
  for (const FileMember& member : list->members) {
    char name[FILE_NAME_SIZE];
    if (member.pad || !FullName(list, member, name, sizeof name)) continue;
    // Flushed first so the cache's writes reach the file before it is closed; closing here passes
    // 0 where FileList_MarkCompleted passes 1.
    Cache_FlushFile(list->cache, name);
    Storage_Close(list->storage, name, 0);
  }
}

enum class Direction { kRead, kWrite };

int Transfer(FileList* list, Direction direction, uint8_t* buffer, int64_t offset, int64_t length) {
  if (!list->cache) {
    Debug_PrintError("No storage for the content\n");
    return 0;
  }
  // Checked as a subtraction so the sum cannot overflow: with total 1000, offset 900 and length
  // 200, 200 > 100 is refused.
  if (offset < 0 || length < 0 || length > list->total - offset) {
    Debug_PrintError("Location exceeds total size (%I64d > %I64d)\n", offset + length, list->total);
    return 0;
  }
  if (length == 0) return 1;
  MemberIndex index = FirstEndingAfter(list, offset);
  // The position inside the first member; every later member is entered at 0.
  int64_t within = offset - (index < list->members.size() ? list->members[index].start : 0);
  for (; length > 0; index++, within = 0) {
    if (index >= list->members.size()) {
      Debug_PrintError("Unable to move to next member (%I64d)\n", length);
      return 0;
    }
    const FileMember& member = list->members[index];
    int64_t chunk = std::min(member.length - within, length);
    // Skips empty members between the offset and the data.
    if (chunk <= 0) continue;
    char name[FILE_NAME_SIZE];
    int done = 1;
    // Pad bytes read as zeros and are dropped on write, so pad files never touch the disk.
    if (member.pad) {
      if (direction == Direction::kRead) std::memset(buffer, 0, size_t(chunk));
    } else if (!FullName(list, member, name, sizeof name)) {
      return 0;
    } else {
      done = direction == Direction::kRead ? Cache_Read(list->cache, name, within, buffer, chunk)
                                           : Cache_Write(list->cache, name, within, buffer, chunk);
    }
    if (!done) {
      Debug_PrintError("I/O failed (%s) (%I64d)\n", NameOf(list, member), chunk);
      return 0;
    }
    buffer += chunk;
    length -= chunk;
  }
  return 1;
}

// Removes the empty folders between a member's folder and the active path, deepest first.
void EraseFolders(FileList* list, char* folder) {
  int activeLength = int(list->activePath.size());
  // For the active path "/x/t/" and the folder "/x/t/a/b/", erases "/x/t/a/b" then "/x/t/a" and
  // stops at the cut in "/x/t/", so the active path itself stays; the first failed erase stops the
  // climb.
  for (int cut = Text_FindLastChar(folder, '/'); cut >= activeLength; cut = Text_FindLastChar(folder, '/')) {
    folder[cut] = 0;
    Debug_Print("Erase path [%s]\n", folder);
    if (!File_Erase(list->file, folder)) return;
  }
}

// Forgets the files and their names; the piece length stays.
void Clear(FileList* list) {
  // Closing and withdrawing come first because both need the names about to be dropped.
  CloseAll(list);
  WithdrawWorkingNames(list);
  // Swapping with empty containers also releases their memory.
  decltype(list->members)().swap(list->members);
  decltype(list->found)().swap(list->found);
  decltype(list->sorted)().swap(list->sorted);
  Text().swap(list->names);
  list->torrentName.clear();
  list->activePath.clear();
  list->total = 0;
  list->eraseDirectory = 0;
  list->multiFile = false;
  list->placed = false;
  list->locked = 1;
}

bool StopAsked(Event* stop) {
  int signalled = 0;
  // A zero timeout only polls: a null event or an unsignalled one lets the loop go on.
  return stop && Event_Wait(stop, &signalled, 0, THIS_MODULE, __LINE__) && signalled;
}

FileMember* Checked(FileList* list, FileMember* member) {
  // Every public call taking a member pointer goes through here, so the pointer must come from
  // this list's current members.
  CHECK_ASSERT(member >= list->members.data() && member < list->members.data() + list->members.size(),
               "Member not of this list\n");
  return member;
}

}  // namespace

// The piece length starts at the default and the list is locked until FileList_SetLocked says
// otherwise.
int FileList_Create(FileList** list) {
  CHECK_POINTER(list);
  FileList* made = MEMORY_NEW(FileList);
  File_Create(&made->file);
  *list = made;
  return 1;
}

int FileList_Destroy(FileList** list) {
  CHECK_POINTER(list);
  if (!*list) return 1;
  // Reset closes files and withdraws working names while the storage and the helper still exist.
  FileList_Reset(*list);
  File_Destroy(&(*list)->file);
  MEMORY_DELETE(*list);
  return 1;
}

int FileList_Reset(FileList* list) {
  CHECK_OBJECT(list, FileList_Class);
  Clear(list);
  // Unlike Clear, a reset also forgets the piece length set.
  list->pieceLength = kDefaultPieceLength;
  return 1;
}

int FileList_SetPieceLength(FileList* list, int32_t pieceLength) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_ASSERT(pieceLength > 0, "Invalid piece length (%d)\n", pieceLength);
  // Changes the piece span of every member at once; nothing else is recomputed, as pieces are
  // derived on each call.
  list->pieceLength = pieceLength;
  return 1;
}

int FileList_SetIo(FileList* list, Cache* cache, Storage* storage) {
  CHECK_OBJECT(list, FileList_Class);
  // Closed and withdrawn against the old storage before the switch, then published to the new one.
  CloseAll(list);
  WithdrawWorkingNames(list);
  list->cache = cache;
  list->storage = storage;
  return PublishWorkingNames(list) ? 1 : 0;
}

int FileList_SetActivePath(FileList* list, const char* path) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(path);
  char absolute[FILE_NAME_SIZE] = {};
  // An empty path leaves the active path empty, as absolute starts zeroed.
  if (path[0] && !File_AbsoluteFolder(path, absolute, sizeof absolute)) {
    Debug_PrintError("Unable to resolve folder [%s]\n", path);
    return 0;
  }
  WithdrawWorkingNames(list);
  list->activePath = absolute;
  // A folder given from outside is never erased by FileList_Erase.
  list->eraseDirectory = 0;
  // From here the full names are final, so working names can be published.
  list->placed = true;
  return PublishWorkingNames(list) ? 1 : 0;
}

int FileList_CreateFiles(FileList* list, Event* stop, int* existing) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(existing);
  CHECK_POINTER(list->storage);
  *existing = 0;
  bool ok = true;
  for (const FileMember& member : list->members) {
    if (StopAsked(stop)) {
      Debug_Print("FileList creation aborted\n");
      return 0;
    }
    char name[FILE_NAME_SIZE];
    if (member.pad) continue;
    if (!FullName(list, member, name, sizeof name)) return 0;
    *existing += PrepareMember(list, member, name, &ok);
    // Every file is registered with the cache, even one whose length could not be set.
    Cache_SetFile(list->cache, name, member.length, list->pieceLength);
  }
  return ok ? 1 : 0;
}

int FileList_FindExisting(FileList* list, Event* stop, int* existing) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(existing);
  CHECK_POINTER(list->storage);
  *existing = 0;
  // Filled in a local vector and swapped in only at the end, so a stopped or failed search keeps
  // the previous results.
  decltype(list->found) found(list->members.size(), 0);
  for (size_t i = 0; i < list->members.size(); i++) {
    if (StopAsked(stop)) {
      Debug_Print("FileList search aborted\n");
      return 0;
    }
    const FileMember& member = list->members[i];
    char name[FILE_NAME_SIZE];
    int there = 0;
    if (member.pad) {
      // A pad file counts as wholly there, so FileList_HasData never waits on it.
      found[i] = member.length;
      continue;
    }
    if (!FullName(list, member, name, sizeof name) || !Storage_Locate(list->storage, name, &there, &found[i]))
      return 0;
    if (found[i] > 0 && member.length > 0) (*existing)++;
  }
  list->found.swap(found);
  return 1;
}

int FileList_StatMember(FileList* list, FileMember* member, int* found, int64_t* size, int64_t* modified) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(member);
  *found = 0;
  *size = *modified = 0;
  char name[FILE_NAME_SIZE], mapped[FILE_NAME_SIZE];
  // A pad file or a list without storage has nothing to stat; the name is mapped by storage before
  // probing.
  if (member->pad || !list->storage || !FullName(list, *member, name, sizeof name) ||
      !Storage_MapName(list->storage, name, mapped, sizeof mapped) || !File_Probe(list->file, mapped, found))
    return 0;
  if (*found && File_IsFolder(list->file)) {
    Debug_PrintError("Not a file [%s]\n", mapped);
    return 0;
  }
  // A missing file still succeeds, with found, size and modified all 0.
  if (!*found) return 1;
  *size = int64_t(File_GetSize(list->file));
  *modified = File_GetModifiedTime(list->file);
  return 1;
}

int FileList_HasData(FileList* list, int64_t offset, int64_t length) {
  CHECK_OBJECT(list, FileList_Class);
  MemberIndex first, last;
  MembersIn(list, offset, length, &first, &last);
  // With no search done, found is empty and any range that holds a member has no data.
  if (last > list->found.size()) return 0;
  for (MemberIndex i = first; i < last; i++) {
    const FileMember& member = list->members[i];
    // Needs the bytes from the member's start to the range's end: with 60 bytes found, a range
    // ending at 70 in a 100-byte member starting at 0 has no data.
    if (list->found[i] < std::min(member.length, offset + length - member.start)) return 0;
  }
  return 1;
}

int FileList_Read(FileList* list, void* buffer, int64_t offset, int64_t length) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(buffer);
  return Transfer(list, Direction::kRead, static_cast<uint8_t*>(buffer), offset, length);
}

int FileList_Write(FileList* list, const void* buffer, int64_t offset, int64_t length) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(buffer);
  // The cast only lets both directions share Transfer, which hands the buffer to Cache_Write when
  // writing.
  return Transfer(list, Direction::kWrite, static_cast<uint8_t*>(const_cast<void*>(buffer)), offset, length);
}

int FileList_ReadMember(FileList* list, FileMember* member, void* buffer, int64_t offset, int64_t length) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(buffer);
  const FileMember& m = *Checked(list, member);
  // Offset and length are relative to the member; the check keeps the range inside it before
  // turning it into a content offset.
  if (offset < 0 || length < 0 || length > m.length - offset) {
    Debug_PrintError("Length beyond file size (%I64d > (%I64d - %I64d)\n", length, m.length, offset);
    return 0;
  }
  return Transfer(list, Direction::kRead, static_cast<uint8_t*>(buffer), m.start + offset, length);
}

int FileList_Erase(FileList* list) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(list->storage);
  int result = 1;
  // previous holds the last folder climbed, so consecutive files in one folder climb it once.
  char name[FILE_NAME_SIZE], mapped[FILE_NAME_SIZE], previous[FILE_NAME_SIZE] = "";
  // Files go first so the folder pass finds them gone; each is dropped from the cache and closed
  // before it is erased.
  for (const FileMember& member : list->members) {
    if (member.pad) continue;
    if (!FullName(list, member, name, sizeof name)) return 0;
    Cache_RemoveFile(list->cache, name);
    Storage_Close(list->storage, name, 0);
    if (!Storage_MapName(list->storage, name, mapped, sizeof mapped) || !File_Exists(list->file, mapped)) continue;
    Debug_Print("Erase file [%s]\n", mapped);
    if (!File_Erase(list->file, mapped)) result = 0;
  }
  for (const FileMember& member : list->members) {
    if (member.pad) continue;
    if (!FullName(list, member, name, sizeof name)) return 0;
    // Cuts after the last '/', keeping the member's folder with its '/'.
    name[Text_FindLastChar(name, '/') + 1] = 0;
    // Skips folders no longer than the active path, which includes the active path itself and
    // single-file torrents.
    if (Text_Length(name) <= int(list->activePath.size()) || Text_Compare(name, previous) == 0) continue;
    Text_Copy(previous, name, sizeof previous);
    EraseFolders(list, name);
  }
  // Only the torrent's own folder from a multi-file load; a folder set by FileList_SetActivePath
  // stays.
  if (list->eraseDirectory && !list->activePath.empty()) {
    Debug_Print("Erase directory [%s]\n", list->activePath.c_str());
    if (!File_Erase(list->file, list->activePath.c_str())) result = 0;
  }
  return result;
}

int FileList_MarkCompleted(FileList* list, Bitfield* have, int onlyPiece, int32_t piece) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(have);
  MemberIndex first = 0, last = list->members.size();
  // With onlyPiece set, only members touching that piece are looked at; otherwise every member.
  if (onlyPiece) MembersOfPiece(list, piece, &first, &last);
  int result = 1;
  for (MemberIndex i = first; i < last; i++) {
    FileMember& member = list->members[i];
    // A member that fails stays incomplete and is tried again on a later call.
    if (!member.selected || member.completed || !PiecesPresent(list, have, member)) continue;
    char name[FILE_NAME_SIZE];
    if (!FullName(list, member, name, sizeof name)) return 0;
    // Flushed before the closing with 1, so a file whose data could not be written is not given
    // its final name.
    bool written = Cache_FlushFile(list->cache, name) == 1;
    if (!written || !Storage_Close(list->storage, name, 1)) {
      Debug_PrintError(written ? "File [%s] keeps its working name: the rename to its own name failed\n"
                               : "File [%s] not completed: its data could not be written\n",
                       NameOf(list, member));
      result = 0;
      continue;
    }
    Debug_Print("File [%s] now marked as completed\n", NameOf(list, member));
    member.completed = 1;
  }
  return result;
}

// Flushes, per member, only the part the piece covers.
int FileList_FlushPiece(FileList* list, int32_t piece) {
  CHECK_OBJECT(list, FileList_Class);
  int64_t start = int64_t(piece) * list->pieceLength;
  MemberIndex first, last;
  MembersOfPiece(list, piece, &first, &last);
  int result = 1;
  for (MemberIndex i = first; i < last; i++) {
    const FileMember& member = list->members[i];
    if (member.length == 0 || member.pad) continue;
    char name[FILE_NAME_SIZE];
    if (!FullName(list, member, name, sizeof name)) return 0;
    // With piece 1 of 65536 bytes: a member at 100000 of 40000 bytes flushes 0 to 31072; a member
    // at 0 of 70000 bytes flushes 65536 to 70000.
    int64_t from = std::max(start - member.start, int64_t(0));
    int64_t to = std::min(start + list->pieceLength - member.start, member.length);
    if (!Cache_FlushRange(list->cache, name, from, to)) result = 0;
  }
  return result;
}

int FileList_SetLocked(FileList* list, int state) {
  CHECK_OBJECT(list, FileList_Class);
  if (state == list->locked) return 1;
  // Every file is closed before the state changes.
  CloseAll(list);
  list->locked = state;
  Debug_Print("All files %s\n", state == 1 ? "Locked" : "Unlocked");
  return 1;
}

int FileList_GetWriteFailures(FileList* list) {
  CHECK_OBJECT(list, FileList_Class);
  int failures = 0;
  for (const FileMember& member : list->members) {
    char name[FILE_NAME_SIZE];
    if (list->cache && !member.pad && FullName(list, member, name, sizeof name))
      failures += Cache_GetWriteFailures(list->cache, name);
  }
  return failures;
}

int FileList_TakeFailedRange(FileList* list, int64_t* offset, int64_t* length) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(offset);
  CHECK_POINTER(length);
  CacheStats stats{};
  // The stats spare a per-file search when no range has failed.
  if (!list->cache || !Cache_GetStats(list->cache, &stats) || !stats.failedRanges) return 0;
  for (const FileMember& member : list->members) {
    char name[FILE_NAME_SIZE];
    if (member.pad || !FullName(list, member, name, sizeof name)) continue;
    // Takes one range per call; its offset is made a content offset by adding the member's start.
    if (Cache_TakeFailedRange(list->cache, name, offset, length)) {
      *offset += member.start;
      return 1;
    }
  }
  return 0;
}

int FileList_Load(FileList* list, MetaFile* meta) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(meta);
  // Any earlier load's files are closed and forgotten first.
  Clear(list);
  MetaMember *root = nullptr, *key, *value;
  if (!MetaFile_GetRoot(meta, &root)) {
    Debug_PrintError("Unable to get first member from buffer\n");
    return 0;
  }
  if (MetaFile_TypeOf(meta, root) != MEMBER_DICTIONARY) {
    Debug_PrintError("Unexpected first member type [%d]\n", MetaFile_TypeOf(meta, root));
    return 0;
  }
  if (!MetaFile_FirstPair(meta, root, &key, &value)) {
    Debug_PrintError("Unable to get child\n");
    return 0;
  }
  MetaMember* info = nullptr;
  do {
    // Only "info" matters at this level; a later "info" key replaces an earlier one.
    if (MetaFile_IsNamed(meta, key, "info")) info = value;
  } while (MetaFile_NextPair(meta, &key, &value));
  if (!info) {
    Debug_PrintError("Metainfo has no info dictionary\n");
    return 0;
  }
  if (LoadInfo(list, meta, info)) return 1;
  // A failed parse leaves no partial members, names or paths behind.
  Clear(list);
  return 0;
}

int FileList_Print(FileList* list) {
  CHECK_OBJECT(list, FileList_Class);
  if (!list->activePath.empty()) Debug_Print("Active path: %s\n", list->activePath.c_str());
  Debug_Print("Files:\n");
  int position = 1;
  for (const FileMember& m : list->members)
    Debug_Print("%3d %d:[%6d - %6d] [%6d] [%I64d] %s\n", position++, m.selected, FirstPiece(list, m),
                LastPiece(list, m), LastPiece(list, m) - FirstPiece(list, m) + 1, m.length, NameOf(list, m));
  Debug_Print("Total: %I64dM (%d files)\n\n", list->total / (1024 * 1024), FileList_GetCount(list));
  return 1;
}

int FileList_GetCount(FileList* list) {
  CHECK_OBJECT(list, FileList_Class);
  return int(list->members.size());
}

int64_t FileList_GetTotalSize(FileList* list) {
  CHECK_OBJECT(list, FileList_Class);
  return list->total;
}

int FileList_GetTorrentName(FileList* list, char* out, int size) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(out);
  return Text_Copy(out, list->torrentName.c_str(), size);
}

int FileList_GetActivePath(FileList* list, char* out, int size) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(out);
  return Text_Copy(out, list->activePath.c_str(), size);
}

int FileList_First(FileList* list, FileMember** member) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(member);
  *member = list->members.empty() ? nullptr : list->members.data();
  return *member ? 1 : 0;
}

int FileList_Next(FileList* list, FileMember** member) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(member);
  FileMember* next = Checked(list, *member) + 1;
  *member = next < list->members.data() + list->members.size() ? next : nullptr;
  return *member ? 1 : 0;
}

int FileList_IsMultiFile(FileList* list) {
  CHECK_OBJECT(list, FileList_Class);
  return list->multiFile ? 1 : 0;
}

int FileList_FindMember(FileList* list, int64_t offset, FileMember** member) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(member);
  // A negative offset finds no member; an offset at or past the total finds none either.
  MemberIndex found = offset >= 0 ? FirstEndingAfter(list, offset) : list->members.size();
  *member = found < list->members.size() ? &list->members[found] : nullptr;
  return *member ? 1 : 0;
}

const char* FileList_GetMemberName(FileList* list, FileMember* member) {
  CHECK_OBJECT(list, FileList_Class);
  return NameOf(list, *Checked(list, member));
}

int64_t FileList_GetMemberLength(FileList* list, FileMember* member) {
  CHECK_OBJECT(list, FileList_Class);
  return Checked(list, member)->length;
}

int64_t FileList_GetMemberStart(FileList* list, FileMember* member) {
  CHECK_OBJECT(list, FileList_Class);
  return Checked(list, member)->start;
}

int FileList_IsMemberPad(FileList* list, FileMember* member) {
  CHECK_OBJECT(list, FileList_Class);
  return Checked(list, member)->pad;
}

int FileList_IsMemberCompleted(FileList* list, FileMember* member) {
  CHECK_OBJECT(list, FileList_Class);
  return Checked(list, member)->completed;
}

int FileList_GetWorkingName(FileList* list, FileMember* member, const char* extension, char* out, int size) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(extension);
  CHECK_POINTER(out);
  const FileMember& m = *Checked(list, member);
  // An empty extension gives the plain name.
  return Text_Copy(out, extension[0] ? WorkingNameOf(list, m, extension).c_str() : NameOf(list, m), size);
}

int FileList_SetMemberName(FileList* list, FileMember* member, const char* name) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(name);
  Checked(list, member);
  if (!IsSafeName(name, Text_Length(name))) {
    Debug_PrintError("Unsafe file name [%s]\n", name);
    return 0;
  }
  // The same name changes nothing and keeps the published working names.
  if (Text_Compare(NameOf(list, *member), name) == 0) return 1;
  WithdrawWorkingNames(list);
  // The new name is appended; the old text stays in the names, unreferenced.
  bool stored = StoreText(list, name, &member->name);
  // Re-sorted so IsTorrentPath sees the new name before working names are published again.
  SortNames(list);
  return stored && PublishWorkingNames(list) ? 1 : 0;
}

int FileList_GetMemberPieces(FileList* list, FileMember* member, int32_t* first, int32_t* last) {
  CHECK_OBJECT(list, FileList_Class);
  CHECK_POINTER(first);
  CHECK_POINTER(last);
  *first = FirstPiece(list, *Checked(list, member));
  *last = LastPiece(list, *member);
  return 1;
}
