/*
 * Writes and checks the per-torrent resume record. Saving clears the one reused XML document,
 * fills it from the content's files, the exported pieces present and the info hash, then writes it
 * out. Loading or applying text fills the same document, and Verify walks the children of the Base
 * element through CheckMember. A Check value records which singletons and how many files were seen
 * and holds a candidate bit field. Only a record whose every child passed and which is complete
 * replaces the content's pieces present. The document and the bits buffer are shared, so the
 * public save, load and apply calls hold the lock throughout.
 */
#include "BASE/kickstrt.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "BASE/bitfield.h"
#include "BASE/content.h"
#include "BASE/filelist.h"
#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/memory.h"
#include "corelib/sha1.h"
#include "corelib/text.h"
#include "corelib/xml.h"

static const char THIS_MODULE[] = "BASE/kickstrt";
DEBUG_CLASS(Kickstart_Class, "BASE/kickstrt");

struct Kickstart {
  const char* classHandle = Kickstart_Class;
  std::mutex lock;  // the document and all record work
  // Only 0 or 1; SetOn turns any other value into 0.
  int on = 0;
  // Normalized, with its separator at the end; while empty, GetPath fails, so nothing is saved or
  // loaded.
  char directory[KICKSTART_FOLDER_SIZE] = "";
  Xml* document = nullptr;  // cleared and reused for every record
  std::vector<uint8_t> bits;  // sized to the torrent at each use
};

namespace {

constexpr int kNumberSize = 32;

// The buffer holds the raw value plus a terminator, and the result is cut at its first terminator.
std::string Decoded(XmlNode* node) {
  const char* raw = nullptr;
  Xml_GetValue(node, &raw);
  std::string out(std::strlen(raw) + 1, '\0');
  Xml_DecodeValue(raw, out.data(), int(out.size()));
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A nameless node gives the empty string, so it matches no expected name.
std::string NameOf(XmlNode* node) {
  const char* name = nullptr;
  Xml_GetName(node, &name);
  return name ? name : "";
}

// A whole decimal number, optionally negative, that fits in 64 bits.
bool ParseNumber(const std::string& text, int64_t* value) {
  size_t at = text[0] == '-' ? 1 : 0;
  if (at == text.size()) return false;
  int64_t n = 0;
  for (; at < text.size(); at++) {
    if (text[at] < '0' || text[at] > '9' || n > (INT64_MAX - (text[at] - '0')) / 10) return false;
    n = n * 10 + (text[at] - '0');
  }
  *value = text[0] == '-' ? -n : n;
  return true;
}

// Always 0, so a check can return its result directly; the detail fills the format's one %s.
int Reject(const char* format, const char* detail = "") {
  Debug_Print(format, detail);
  Debug_Print("Resume record rejected\n");
  return 0;
}

// Build passes a null parent for the document's top-level nodes, and a null value leaves the
// element empty.
XmlNode* Add(Xml* xml, XmlNode* parent, const char* name, const char* value) {
  XmlNode* node = nullptr;
  Xml_AddElement(xml, parent, nullptr, name, &node);
  if (value) Xml_SetValue(xml, node, value);
  return node;
}

// One "File" element: the member's name, its modification time and length on disk, and whether it
// is downloaded (pad members are not, and have no file).
bool AddFile(Xml* xml, XmlNode* top, FileList* files, FileMember* member) {
  XmlNode* file = Add(xml, top, "File", nullptr);
  Add(xml, file, "Name", FileList_GetMemberName(files, member));
  char number[kNumberSize];
  bool pad = FileList_IsMemberPad(files, member) == 1;
  if (!pad) {
    int found = 0;
    int64_t size = 0, modified = 0;
    // A member that cannot be stat'ed fails the whole build, so no record is written.
    if (!FileList_StatMember(files, member, &found, &size, &modified) || !found) {
      Debug_Print("Unable to stat [%s]\n", FileList_GetMemberName(files, member));
      return false;
    }
    Text_Format(number, sizeof number, "%I64d", modified);
    Add(xml, file, "Modified", number);
    Text_Format(number, sizeof number, "%I64d", size);
  } else {
    // A pad member records its torrent length and no Modified; CheckFile expects exactly that
    // shape.
    Text_Format(number, sizeof number, "%I64d", FileList_GetMemberLength(files, member));
  }
  Add(xml, file, "Size", number);
  Add(xml, file, "Include", pad ? "FALSE" : "TRUE");
  return true;
}

bool Build(Kickstart* k, Content* content) {
  Xml* xml = k->document;
  // The document is reused, so whatever the last save or load left in it is cleared first.
  Xml_Clear(xml);
  XmlNode* declaration = Add(xml, nullptr, "xml", nullptr);
  Xml_SetType(declaration, XML_PROCESSING);
  Xml_SetAttributes(xml, declaration, "version=\"1.0\"");
  XmlNode* top = Add(xml, nullptr, "Base", nullptr);
  char folder[FILE_NAME_SIZE];
  Content_GetDirectoryName(content, folder, sizeof folder);
  Add(xml, top, "OutputPath", folder);
  FileList* files = Content_GetFileList(content);
  FileMember* member = nullptr;
  for (int more = FileList_First(files, &member); more; more = FileList_Next(files, &member))
    if (!AddFile(xml, top, files, member)) return false;
  Bitfield* have = Content_GetHave(content);
  int32_t length = Bitfield_ByteLength(have);
  k->bits.assign(size_t(length), 0);
  Bitfield_Export(have, k->bits.data(), length);
  // Base64 output needs four characters for each started group of three bytes, plus a terminator:
  // 10 bytes gives 4 groups, 16 characters, 17 in all.
  std::string text(size_t((length + 2) / 3 * 4 + 1), '\0');
  Text_Base64Encode(k->bits.data(), length, text.data(), int64_t(text.size()));
  XmlNode* bits = Add(xml, top, "BitField", text.c_str());
  char size[kNumberSize];
  // The byte length, not the piece count; CheckBitField compares it with the content's current
  // byte length.
  Text_Format(size, sizeof size, "%d", length);
  Xml_SetAttribute(xml, bits, "Size", size);
  uint8_t hash[SHA1_DIGEST_SIZE];
  // A 20-byte digest gives 7 groups, so 28 characters plus a terminator.
  char hashText[(SHA1_DIGEST_SIZE + 2) / 3 * 4 + 1];
  Content_GetInfoHash(content, hash, sizeof hash);
  Text_Base64Encode(hash, sizeof hash, hashText, sizeof hashText);
  Add(xml, top, "InfoHash", hashText);
  return true;
}

// What a record must hold, gathered while its elements are checked.
struct Check {
  Kickstart* k;
  Content* content;
  FileList* files;
  FileMember* member = nullptr;  // the next member a "File" must name
  // Compared with the torrent's file count once every child has been checked.
  int filesSeen = 0;
  // Each singleton may appear once; a second one rejects the record.
  bool outputPath = false, infoHash = false, bitField = false;
  // Holds the decoded bits; it reaches the content only if the whole record passes.
  Bitfield* candidate = nullptr;
};

int CheckOutputPath(Check* c, XmlNode* node) {
  if (c->outputPath) return Reject("Duplicate OutputPath\n");
  c->outputPath = true;
  char folder[FILE_NAME_SIZE];
  Content_GetDirectoryName(c->content, folder, sizeof folder);
  std::string recorded = Decoded(node);
  // An exact string comparison: any difference in the folder rejects the record.
  if (recorded != folder) return Reject("Save path mismatch [%s]\n", recorded.c_str());
  return 1;
}

int CheckInfoHash(Check* c, XmlNode* node) {
  if (c->infoHash) return Reject("Duplicate InfoHash\n");
  c->infoHash = true;
  uint8_t recorded[SHA1_DIGEST_SIZE + 3], hash[SHA1_DIGEST_SIZE];
  int64_t length = 0;
  // The decoded value must be exactly one digest long.
  if (!Text_Base64Decode(Decoded(node).c_str(), recorded, sizeof recorded, &length) || length != SHA1_DIGEST_SIZE)
    return Reject("Unable to decode hash\n");
  Content_GetInfoHash(c->content, hash, sizeof hash);
  if (std::memcmp(recorded, hash, sizeof hash) != 0) return Reject("Info hash mismatch\n");
  return 1;
}

int CheckBitField(Check* c, XmlNode* node) {
  if (c->bitField) return Reject("Duplicate BitField\n");
  c->bitField = true;
  char size[kNumberSize];
  int64_t recorded = 0;
  Bitfield* have = Content_GetHave(c->content);
  int32_t length = Bitfield_ByteLength(have);
  if (!Xml_GetAttribute(node, "Size", size, sizeof size) || !ParseNumber(size, &recorded))
    return Reject("Unable to locate BitField size\n");
  // The recorded Size must equal the byte length the content would export now.
  if (recorded != length) return Reject("Bit sizes do not match [%s]\n", size);
  c->k->bits.assign(size_t(length) + 3, 0);
  int64_t decoded = 0;
  if (!Text_Base64Decode(Decoded(node).c_str(), c->k->bits.data(), int64_t(c->k->bits.size()), &decoded) ||
      decoded != length)
    return Reject("Unable to read bitfield\n");
  // The candidate takes the bit count of the pieces present before the bytes are imported into it.
  Bitfield_SetSize(c->candidate, Bitfield_Size(have));
  return Bitfield_ImportChecked(c->candidate, c->k->bits.data(), decoded) ? 1 : Reject("Unable to read bitfield\n");
}

struct FileEntry {
  std::string name;
  int64_t modified = 0, size = 0;
  // The has flags record which children appeared, so both repeats and gaps can be detected.
  bool hasName = false, hasModified = false, hasSize = false, hasInclude = false, include = false;
};

bool ReadFileEntry(XmlNode* node, FileEntry* entry) {
  XmlNode* child = nullptr;
  for (int more = Xml_FirstChild(node, &child); more; more = Xml_NextSibling(child, &child)) {
    std::string name = NameOf(child), value = Decoded(child);
    bool* seen = name == "Name" ? &entry->hasName
                 : name == "Modified" ? &entry->hasModified
                 : name == "Size" ? &entry->hasSize
                 : name == "Include" ? &entry->hasInclude
                                     : nullptr;
    // Only Name, Modified, Size and Include are allowed, each once; anything else rejects the
    // entry.
    if (!seen || *seen) return Reject("Unknown or repeated file member [%s]\n", name.c_str());
    *seen = true;
    if (name == "Name") entry->name = value;
    if (name == "Modified" && !ParseNumber(value, &entry->modified)) return Reject("Bad time [%s]\n", value.c_str());
    if (name == "Size" && !ParseNumber(value, &entry->size)) return Reject("Bad size [%s]\n", value.c_str());
    if (name == "Include" && value != "TRUE" && value != "FALSE") return Reject("Bad Include [%s]\n", value.c_str());
    if (name == "Include") entry->include = value == "TRUE";
  }
  return true;
}

// Files must appear in the torrent's own order: each File is matched against the next member, not
// looked up by name.
int CheckFile(Check* c, XmlNode* node) {
  FileEntry entry;
  if (!ReadFileEntry(node, &entry)) return 0;
  if (!c->member) return Reject("More files recorded than the torrent holds\n");
  FileMember* member = c->member;
  // After the last member this becomes null, so any further File counts as one too many.
  if (!FileList_Next(c->files, &c->member)) c->member = nullptr;
  c->filesSeen++;
  const char* name = FileList_GetMemberName(c->files, member);
  bool pad = FileList_IsMemberPad(c->files, member) == 1;
  // hasModified == pad rejects a pad entry that has Modified and a normal entry that lacks it.
  if (!entry.hasName || !entry.hasSize || !entry.hasInclude || entry.hasModified == pad)
    return Reject("Incomplete file entry [%s]\n", name);
  if (entry.name != name) return Reject("Unable to find list member for [%s]\n", entry.name.c_str());
  // Include must be the opposite of pad: TRUE for real files, FALSE for pads.
  if (entry.include == pad) return Reject("Include does not match on [%s]\n", name);
  if (entry.size != FileList_GetMemberLength(c->files, member)) return Reject("Filesizes do not match [%s]\n", name);
  // Pad members have no file on disk, so the recorded length is all there is to check.
  if (pad) return 1;
  int found = 0;
  int64_t size = 0, modified = 0;
  if (!FileList_StatMember(c->files, member, &found, &size, &modified) || !found)
    return Reject("Unable to stat [%s]\n", name);
  if (modified != entry.modified) return Reject("Last modified does not match on [%s]\n", name);
  // Both the torrent's length and the length on disk must equal the recorded size.
  if (size != entry.size) return Reject("Actual filesizes don't match [%s]\n", name);
  return 1;
}

int CheckMember(Check* c, XmlNode* node) {
  int type = 0;
  Xml_GetType(node, &type);
  std::string name = NameOf(node);
  // Any node that is not an element, whatever its name, rejects the record.
  if (type != XML_ELEMENT) return Reject("Unexpected node [%s]\n", name.c_str());
  if (name == "OutputPath") return CheckOutputPath(c, node);
  if (name == "InfoHash") return CheckInfoHash(c, node);
  if (name == "BitField") return CheckBitField(c, node);
  if (name == "File") return CheckFile(c, node);
  return Reject("Unknown base accelerator member [%s]\n", name.c_str());
}

// The "Base" element at the top of the document, after the declaration.
XmlNode* TopElement(Xml* xml) {
  XmlNode* node = nullptr;
  if (!Xml_GetTop(xml, &node)) return nullptr;
  int type = 0;
  Xml_GetType(node, &type);
  if (type == XML_PROCESSING && NameOf(node) == "xml") {
    XmlNode* inside = nullptr;
    // A declaration with children must be the only top-level node. Its first child is returned
    // without a name check, which Verify then makes.
    if (Xml_FirstChild(node, &inside)) return Xml_NextSibling(node, &node) ? nullptr : inside;
    if (!Xml_NextSibling(node, &node)) return nullptr;
    Xml_GetType(node, &type);
  }
  XmlNode* after = nullptr;
  if (type != XML_ELEMENT || NameOf(node) != "Base" || Xml_NextSibling(node, &after)) return nullptr;
  return node;
}

// Every member of the record is checked before any of it is used.
int Verify(Kickstart* k, Content* content) {
  XmlNode* top = TopElement(k->document);
  if (!top || NameOf(top) != "Base") return Reject("Unable to locate base member\n");
  Check c{k, content, Content_GetFileList(content)};
  FileList_First(c.files, &c.member);
  Bitfield_Create(&c.candidate);
  int passed = 1;
  XmlNode* node = nullptr;
  // The walk stops at the first failing child.
  for (int more = Xml_FirstChild(top, &node); more && passed; more = Xml_NextSibling(node, &node))
    passed = CheckMember(&c, node);
  // Every singleton must be present, and every torrent file must have been named.
  if (passed && (!c.outputPath || !c.infoHash || !c.bitField || c.filesSeen != FileList_GetCount(c.files)))
    passed = Reject("Record incomplete\n");
  if (passed) {
    // The content changes only here, after all checks, and its totals are recounted from the new
    // pieces.
    Bitfield_Copy(Content_GetHave(content), c.candidate);
    Content_RecomputeTotals(content);
  }
  // The candidate is freed whatever the outcome.
  Bitfield_Destroy(&c.candidate);
  return passed;
}

}  // namespace

int Kickstart_Create(Kickstart** kickstart) {
  CHECK_POINTER(kickstart);
  Kickstart* made = MEMORY_NEW(Kickstart);
  Xml_Create(&made->document);
  // Sets the indentation of the saved record.
  Xml_SetIndent(made->document, 2);
  *kickstart = made;
  return 1;
}

int Kickstart_Destroy(Kickstart** kickstart) {
  CHECK_POINTER(kickstart);
  // Destroying an already null handle succeeds.
  if (!*kickstart) return 1;
  Kickstart* k = *kickstart;
  CHECK_OBJECT(k, Kickstart_Class);
  Xml_Destroy(&k->document);
  MEMORY_DELETE(k);
  *kickstart = nullptr;
  return 1;
}

int Kickstart_SetDirectory(Kickstart* kickstart, const char* path) {
  CHECK_OBJECT(kickstart, Kickstart_Class);
  CHECK_POINTER(path);
  std::lock_guard<std::mutex> hold(kickstart->lock);
  char folder[KICKSTART_FOLDER_SIZE];
  // Works on a copy, so a path that is too long leaves the previous folder in place.
  if (!Text_Copy(folder, path, sizeof folder) || !File_NormalizePath(folder, sizeof folder, 1)) {
    Debug_Print("Accelerator folder too long [%s]\n", path);
    return 0;
  }
  return Text_Copy(kickstart->directory, folder, sizeof kickstart->directory);
}

int Kickstart_SetOn(Kickstart* kickstart, int on) {
  CHECK_OBJECT(kickstart, Kickstart_Class);
  std::lock_guard<std::mutex> hold(kickstart->lock);
  kickstart->on = on == 1 ? 1 : 0;
  return 1;
}

int Kickstart_IsOn(Kickstart* kickstart) {
  CHECK_OBJECT(kickstart, Kickstart_Class);
  std::lock_guard<std::mutex> hold(kickstart->lock);
  return kickstart->on;
}

int Kickstart_GetPath(Kickstart* kickstart, Content* content, char* out, int size) {
  CHECK_OBJECT(kickstart, Kickstart_Class);
  char hash[2 * SHA1_DIGEST_SIZE + 2];
  // 40 hexadecimal digits fit in this buffer with room to spare.
  if (!kickstart->directory[0] || !Content_GetInfoHashText(content, hash, sizeof hash)) return 0;
  // A result of size-1 characters or more is refused as well; SaveBase and LoadBase call this
  // while already holding the lock.
  return Text_Format(out, size, "%s%s.kick", kickstart->directory, hash) && Text_Length(out) < size - 1;
}

int Kickstart_SaveBase(Kickstart* kickstart, Content* content) {
  CHECK_OBJECT(kickstart, Kickstart_Class);
  std::lock_guard<std::mutex> hold(kickstart->lock);
  char path[FILE_NAME_SIZE];
  if (!Kickstart_GetPath(kickstart, content, path, sizeof path)) return 0;
  // The folder is created first; a failure to create it, to build or to save leaves 0 and writes
  // no record.
  if (!File_CreatePath(kickstart->directory, 0) || !Build(kickstart, content) ||
      !Xml_Save(kickstart->document, path)) {
    Debug_Print("Unable to save base file %s\n", path);
    return 0;
  }
  Debug_Print("Base accelerator saved [%s] (%d pieces)\n", path, Bitfield_Count(Content_GetHave(content)));
  return 1;
}

int Kickstart_LoadBase(Kickstart* kickstart, Content* content) {
  CHECK_OBJECT(kickstart, Kickstart_Class);
  std::lock_guard<std::mutex> hold(kickstart->lock);
  char path[FILE_NAME_SIZE];
  if (!Kickstart_GetPath(kickstart, content, path, sizeof path)) return 0;
  Debug_Print("Load accelerator '%s'\n", path);
  int exists = 0;
  File* file = nullptr;
  File_Create(&file);
  // Probing first lets a missing record be reported as absent instead of as a rejection.
  int probed = File_Probe(file, path, &exists);
  File_Destroy(&file);
  if (!probed || !exists) {
    Debug_Print("No resume record\n");
    return 0;
  }
  int accepted = Xml_Load(kickstart->document, path) ? Verify(kickstart, content)
                                                    : Reject("Unable to load base file %s\n", path);
  // Cleared after every load, accepted or not, so no record stays in the shared document.
  Xml_Clear(kickstart->document);
  return accepted;
}

int Kickstart_ApplyText(Kickstart* kickstart, Content* content, const char* text) {
  CHECK_OBJECT(kickstart, Kickstart_Class);
  CHECK_POINTER(text);
  std::lock_guard<std::mutex> hold(kickstart->lock);
  // A text that does not parse is rejected like an unreadable file; the document is cleared
  // afterwards either way.
  int accepted = Xml_Parse(kickstart->document, text) ? Verify(kickstart, content)
                                                      : Reject("Unable to parse the record\n");
  Xml_Clear(kickstart->document);
  return accepted;
}
