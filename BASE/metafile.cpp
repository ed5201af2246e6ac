#include "BASE/metafile.h"

#include <algorithm>
#include <cstring>

#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/memory.h"
#include "corelib/pool.h"
#include "corelib/sha1.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "corelib/url.h"

static const char THIS_MODULE[] = "BASE/metafile";
DEBUG_CLASS(MetaFile_Class, "BASE/metafile");

namespace {

constexpr int kNameSize = 320;
constexpr int kArenaSlack = 8192;  // a new arena block has room for 8 * kArenaSlack bytes past the one that opened it
constexpr int kMaxDigits = 16;
constexpr int kEncodeReserve = 100;
constexpr int64_t kFirstTerminators = 1024;

}  // namespace

// Strings and integers parsed from input point into the kept input; the builder's copies live in the arena.
struct MetaMember {
  int32_t type;
  int32_t length;
  char* data;
  MetaMember* child;
  MetaMember* next;
  int32_t encodedStart;  // parsed containers: offset of the opening letter in the kept input
  int32_t encodedSize;   // parsed containers: bytes through the closing 'e' or the end of input; else 0
  int32_t complete;
};

// A zero written after a string or integer text in the kept input, and the byte it replaced.
struct Terminator {
  int32_t offset;
  uint8_t replaced;
};

struct MetaFile {
  const char* classHandle;
  char name[kNameSize];
  char separator;
  int strict;
  MetaMember* root;
  Pool* arena;
  Sha1* sha;
  uint8_t* input;  // the parsed bytes and one zero after them
  int64_t inputSize;
  Terminator* terminators;  // in offset order
  int64_t terminatorCount;
  int64_t terminatorCapacity;
};

namespace {

MetaMember* NewMember(MetaFile* meta, int type) {
  auto* member = static_cast<MetaMember*>(Pool_Alloc(meta->arena, sizeof(MetaMember), THIS_MODULE, __LINE__));
  std::memset(member, 0, sizeof *member);
  member->type = type;
  return member;
}

char* CopyToArena(MetaFile* meta, const void* bytes, int length) {
  auto* copy = static_cast<char*>(Pool_Alloc(meta->arena, length + 1, THIS_MODULE, __LINE__));
  if (length > 0) std::memcpy(copy, bytes, size_t(length));
  copy[length] = 0;
  return copy;
}

MetaMember* LastOf(MetaMember* first) {
  while (first && first->next) first = first->next;
  return first;
}

// Builder placement: after the previous sibling, else last child of the parent, else root or after it.
void Place(MetaFile* meta, MetaMember* parent, MetaMember* previous, MetaMember* member) {
  if (previous) {
    member->next = previous->next;
    previous->next = member;
  } else if (parent) {
    MetaMember* last = LastOf(parent->child);
    if (last)
      last->next = member;
    else
      parent->child = member;
  } else if (!meta->root) {
    meta->root = member;
  } else {
    LastOf(meta->root)->next = member;
  }
}

void ReleaseInput(MetaFile* meta) {
  if (meta->input) MEMORY_FREE(meta->input, meta->inputSize);
  if (meta->terminators) MEMORY_FREE(meta->terminators, meta->terminatorCapacity * int64_t(sizeof(Terminator)));
  meta->input = nullptr;
  meta->inputSize = 0;
  meta->terminators = nullptr;
  meta->terminatorCount = meta->terminatorCapacity = 0;
}

// Room for length bytes of input and the zero after them.
void KeepInput(MetaFile* meta, int64_t length) {
  meta->inputSize = length + 1;
  meta->input = static_cast<uint8_t*>(MEMORY_ALLOC(meta->inputSize));
}

void AddTerminator(MetaFile* meta, int64_t offset) {
  if (meta->terminatorCount == meta->terminatorCapacity) {
    int64_t capacity = meta->terminatorCapacity ? meta->terminatorCapacity * 2 : kFirstTerminators;
    auto* grown = static_cast<Terminator*>(MEMORY_ALLOC(capacity * int64_t(sizeof(Terminator))));
    if (meta->terminatorCount)
      std::memcpy(grown, meta->terminators, size_t(meta->terminatorCount) * sizeof(Terminator));
    if (meta->terminators) MEMORY_FREE(meta->terminators, meta->terminatorCapacity * int64_t(sizeof(Terminator)));
    meta->terminators = grown;
    meta->terminatorCapacity = capacity;
  }
  meta->terminators[meta->terminatorCount++] = Terminator{int32_t(offset), meta->input[offset]};
}

void WriteTerminators(MetaFile* meta) {
  for (int64_t i = 0; i < meta->terminatorCount; i++) meta->input[meta->terminators[i].offset] = 0;
}

// SHA-1 of a parsed container's bytes with the replaced bytes put back; zeros for any other member.
void DigestOf(MetaFile* meta, const MetaMember* member, uint8_t digest[SHA1_DIGEST_SIZE]) {
  if (member->encodedSize == 0) {
    std::memset(digest, 0, SHA1_DIGEST_SIZE);
    return;
  }
  int64_t at = member->encodedStart;
  int64_t end = at + member->encodedSize;
  const Terminator* first = meta->terminators;
  const Terminator* last = first + meta->terminatorCount;
  const Terminator* t = std::lower_bound(first, last, at,
                                         [](const Terminator& x, int64_t offset) { return x.offset < offset; });
  Sha1_Reset(meta->sha);
  for (; t < last && t->offset < end; ++t) {
    Sha1_Update(meta->sha, meta->input + at, t->offset - at);
    Sha1_Update(meta->sha, &t->replaced, 1);
    at = t->offset + 1;
  }
  Sha1_Update(meta->sha, meta->input + at, end - at);
  Sha1_Final(meta->sha);
  Sha1_GetDigest(meta->sha, digest, SHA1_DIGEST_SIZE);
}

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// One open container of the iterative parse.
struct Frame {
  MetaMember* container;
  MetaMember* last;
  int64_t start;
};

struct Parser {
  MetaFile* meta;
  const uint8_t* input;
  int64_t length;
  int64_t position;
  int64_t members;
  Frame frames[METAFILE_MAX_DEPTH + 1];
  int depth;  // frames[0] is the top level
};

// A new member placed after the last one of the current level; false past the member limit.
bool AddParsed(Parser& p, int type, MetaMember** added) {
  if (p.members >= METAFILE_MAX_MEMBERS) {
    Debug_PrintError("Too many members at %I64d (more than %d)\n", p.position, METAFILE_MAX_MEMBERS);
    return false;
  }
  p.members++;
  MetaMember* member = NewMember(p.meta, type);
  Frame& frame = p.frames[p.depth];
  if (frame.last)
    frame.last->next = member;
  else if (frame.container)
    frame.container->child = member;
  else
    p.meta->root = member;
  frame.last = member;
  *added = member;
  return true;
}

// Text of a string or integer: its bytes in the kept input, ended by a zero written after the parse.
void SetText(Parser& p, MetaMember* member, int64_t start, int64_t length) {
  member->data = reinterpret_cast<char*>(p.meta->input) + start;
  member->length = int32_t(length);
  if (start + length < p.length) AddTerminator(p.meta, start + length);
}

void CloseContainer(Parser& p, int64_t end, bool complete) {
  Frame& frame = p.frames[p.depth];
  frame.container->encodedStart = int32_t(frame.start);
  frame.container->encodedSize = int32_t(end - frame.start);
  frame.container->complete = complete ? 1 : 0;
  p.depth--;
}

void CloseAllOpen(Parser& p) {
  while (p.depth > 0) CloseContainer(p, p.position, false);
}

bool ReadString(Parser& p) {
  int64_t at = p.position;
  int digits = 0;
  while (at < p.length && IsDigit(p.input[at]) && digits <= kMaxDigits) {
    at++;
    digits++;
  }
  uint8_t found = at < p.length ? p.input[at] : 0;
  if (found != ':' || digits > kMaxDigits) {
    Debug_PrintError("Failed on string read [%d:%c]\n", digits, found ? found : '?');
    return false;
  }
  char text[kMaxDigits + 1];
  std::memcpy(text, p.input + p.position, size_t(digits));
  text[digits] = 0;
  int64_t size = Text_ToInteger(text);
  int64_t left = p.length - (at + 1);
  if (size > left || size > INT32_MAX - 1) {
    Debug_PrintError("Field length invalid [%I64d:%s] (%I64d bytes left)\n", size, text, left);
    return false;
  }
  MetaMember* member;
  if (!AddParsed(p, MEMBER_STRING, &member)) return false;
  SetText(p, member, at + 1, size);
  p.position = at + 1 + size;
  return true;
}

bool ReadInteger(Parser& p) {
  int64_t start = p.position + 1;
  int64_t at = start;
  if (at < p.length && p.input[at] == '-') at++;
  while (at < p.length && IsDigit(p.input[at]) && at - start <= kMaxDigits) at++;
  int scanned = int(at - start);
  uint8_t found = at < p.length ? p.input[at] : 0;
  if (found != 'e' || scanned > kMaxDigits) {
    Debug_PrintError("Failed on integer read [%d:%c]\n", scanned, found ? found : '?');
    return false;
  }
  MetaMember* member;
  if (!AddParsed(p, MEMBER_INTEGER, &member)) return false;
  SetText(p, member, start, scanned);
  p.position = at + 1;
  return true;
}

bool OpenContainer(Parser& p, int type) {
  if (p.depth >= METAFILE_MAX_DEPTH) {
    Debug_PrintError("Nesting too deep at %I64d (more than %d levels)\n", p.position, METAFILE_MAX_DEPTH);
    return false;
  }
  MetaMember* member;
  if (!AddParsed(p, type, &member)) return false;
  p.depth++;
  p.frames[p.depth] = Frame{member, nullptr, p.position};
  p.position++;
  return true;
}

// Returns 1 on success; stops early (successfully) at a top-level 'e' or, when lenient, at an unknown byte.
int Parse(Parser& p) {
  while (p.position < p.length) {
    uint8_t c = p.input[p.position];
    bool ok = true;
    if (IsDigit(c)) {
      ok = ReadString(p);
    } else if (c == 'i') {
      ok = ReadInteger(p);
    } else if (c == 'l' || c == 'd') {
      ok = OpenContainer(p, c == 'l' ? MEMBER_LIST : MEMBER_DICTIONARY);
    } else if (c == 'e') {
      if (p.depth == 0) return 1;
      CloseContainer(p, p.position + 1, true);
      p.position++;
    } else {
      Debug_PrintError("Unknown field type at %I64d [%d:%c]\n", p.position, c, (c >= 32 && c < 127) ? c : '?');
      Debug_Print("%I64d bytes from end of file\n", p.length - p.position);
      if (p.meta->strict) return 0;
      CloseAllOpen(p);
      return 1;
    }
    if (!ok) return 0;
  }
  CloseAllOpen(p);
  return 1;
}

// Parses the kept input in place: members point into it, and zeros end their texts once the parse is done.
int ParseKept(MetaFile* meta, int64_t length) {
  uint8_t first = length > 0 ? meta->input[0] : 0;
  if (!(IsDigit(first) || first == 'd' || first == 'i' || first == 'l')) {
    Debug_PrintError("Metafile appears to be corrupt [%d]\n", first);
    return 0;
  }
  auto* parser = static_cast<Parser*>(MEMORY_ALLOC(sizeof(Parser)));
  *parser = Parser{meta, meta->input, length, 0, 0, {}, 0};
  int result = Parse(*parser);
  MEMORY_FREE(parser, sizeof(Parser));
  WriteTerminators(meta);
  return result;
}

void SortDictionary(MetaMember* dictionary);

int CompareKeys(const MetaMember* a, const MetaMember* b) {
  int common = a->length < b->length ? a->length : b->length;
  int order = common > 0 ? std::memcmp(a->data, b->data, size_t(common)) : 0;
  if (order) return order;
  return a->length - b->length;
}

// Stable merge sort of a chain of key/value pairs, linked through the keys' value->next.
MetaMember* MergePairs(MetaMember* a, MetaMember* b) {
  MetaMember head{};
  MetaMember* tail = &head;
  while (a && b) {
    MetaMember*& taken = CompareKeys(b, a) < 0 ? b : a;
    MetaMember* value = taken->next;
    tail->next = taken;
    tail = value ? value : taken;
    taken = value ? value->next : nullptr;
  }
  tail->next = a ? a : b;
  return head.next;
}

MetaMember* SortPairs(MetaMember* chain, int pairs) {
  if (pairs < 2) return chain;
  int half = pairs / 2;
  MetaMember* cut = chain;
  for (int i = 1; i < half * 2; i++) cut = cut->next;
  MetaMember* rest = cut->next;
  cut->next = nullptr;
  return MergePairs(SortPairs(chain, half), SortPairs(rest, pairs - half));
}

void SortTree(MetaMember* member) {
  for (; member; member = member->next) {
    if (member->type == MEMBER_DICTIONARY) SortDictionary(member);
    if (member->type == MEMBER_DICTIONARY || member->type == MEMBER_LIST) SortTree(member->child);
  }
}

// A last key without a value stays last; the encoder leaves it out.
void SortDictionary(MetaMember* dictionary) {
  int count = 0;
  MetaMember* last = nullptr;
  for (MetaMember* m = dictionary->child; m; m = m->next) {
    count++;
    last = m;
  }
  MetaMember* dangling = nullptr;
  if (count % 2) {
    dangling = last;
    MetaMember** link = &dictionary->child;
    while (*link != dangling) link = &(*link)->next;
    *link = nullptr;
  }
  dictionary->child = SortPairs(dictionary->child, count / 2);
  if (dangling) {
    MetaMember* tail = LastOf(dictionary->child);
    if (tail)
      tail->next = dangling;
    else
      dictionary->child = dangling;
  }
}

struct Encoder {
  uint8_t* out;
  int64_t size;
  int64_t used;
};

bool Emit(Encoder& e, const void* bytes, int64_t count) {
  if (e.size - e.used < count) return false;
  std::memcpy(e.out + e.used, bytes, size_t(count));
  e.used += count;
  return true;
}

bool EncodeMember(Encoder& e, const MetaMember* member);

bool EncodeChain(Encoder& e, const MetaMember* member) {
  for (; member; member = member->next)
    if (!EncodeMember(e, member)) return false;
  return true;
}

// Key and value at a time, so a key without a value is never written.
bool EncodePairs(Encoder& e, const MetaMember* key) {
  for (; key && key->next; key = key->next->next)
    if (!EncodeMember(e, key) || !EncodeMember(e, key->next)) return false;
  return true;
}

bool EncodeMember(Encoder& e, const MetaMember* member) {
  int64_t remaining = e.size - e.used;
  if (remaining <= kEncodeReserve) {
    Debug_PrintError("Out of buffer space (%I64d <= %d)\n", remaining, kEncodeReserve);
    return false;
  }
  char prefix[32];
  int written;
  switch (member->type) {
    case MEMBER_STRING:
      written = Text_Format(prefix, sizeof prefix, "%d:", member->length);
      if (e.size - e.used - written <= member->length) {
        Debug_PrintError("Out of buffer space (%I64d <= %d)\n", e.size - e.used, member->length);
        return false;
      }
      Emit(e, prefix, written);
      Emit(e, member->data, member->length);
      break;
    case MEMBER_INTEGER:
      if (!Emit(e, "i", 1) || !Emit(e, member->data, member->length) || !Emit(e, "e", 1)) return false;
      break;
    case MEMBER_DICTIONARY:
      if (!Emit(e, "d", 1) || !EncodePairs(e, member->child) || !Emit(e, "e", 1)) return false;
      break;
    case MEMBER_LIST:
      if (!Emit(e, "l", 1) || !EncodeChain(e, member->child) || !Emit(e, "e", 1)) return false;
      break;
    default:
      break;
  }
  return true;
}

bool NameMatches(const MetaMember* member, const char* name) {
  return member->type == MEMBER_STRING && member->length > 0 && Text_CompareNoCase(member->data, name) == 0 &&
         Text_Length(member->data) == member->length;
}

// The member whose children include the given one; none for a top-level member.
MetaMember* ParentOf(MetaMember* chain, const MetaMember* member) {
  for (MetaMember* m = chain; m; m = m->next) {
    for (const MetaMember* child = m->child; child; child = child->next)
      if (child == member) return m;
    if (MetaMember* parent = ParentOf(m->child, member)) return parent;
  }
  return nullptr;
}

// Keys stand at even positions of a dictionary's chain.
bool StartsWithKey(const MetaMember* parent, const MetaMember* member) {
  int index = 0;
  for (const MetaMember* m = parent->child; m && m != member; m = m->next) index++;
  return index % 2 == 0;
}

void FindIn(MetaMember* chain, bool inDictionary, bool chainStartsWithKey, const char* name, int depth,
            int& bestDepth, bool skipFirst, MetaMember*& found) {
  bool keyPosition = chainStartsWithKey;
  for (MetaMember* m = chain; m; m = m->next, keyPosition = !keyPosition) {
    bool skipped = skipFirst && m == chain;
    if (!skipped && inDictionary && keyPosition && depth <= bestDepth && NameMatches(m, name)) {
      found = m;
      bestDepth = depth;
      return;
    }
    if (m->child && depth < bestDepth)
      FindIn(m->child, m->type == MEMBER_DICTIONARY, true, name, depth + 1, bestDepth, false, found);
  }
}

// A text member of the listing; URLs show with their secrets masked.
void ListText(const MetaMember* member, int depth) {
  char shown[URL_TEXT_SIZE];
  const char* text = member->data;
  if (Text_Find(text, "://") >= 0 && Url_MaskSecrets(text, shown, sizeof shown)) text = shown;
  Debug_PrintIndent(depth, "[%.8X] %d:%7d[%s]\n", unsigned(uintptr_t(member)), member->type, member->length, text);
}

void ListChain(MetaFile* meta, const MetaMember* member, int depth) {
  char hex[2 * SHA1_DIGEST_SIZE + 2];
  for (; member; member = member->next) {
    unsigned identity = unsigned(uintptr_t(member));
    if (member->type == MEMBER_DICTIONARY || member->type == MEMBER_LIST) {
      uint8_t digest[SHA1_DIGEST_SIZE];
      DigestOf(meta, member, digest);
      Text_ToHex(digest, SHA1_DIGEST_SIZE, hex, sizeof hex);
      Debug_PrintIndent(depth, "[%.8X] %d:%7d SHA1:%s\n", identity, member->type, member->length, hex);
      ListChain(meta, member->child, depth + 1);
    } else if (member->length > 999 || !member->data) {
      Debug_PrintIndent(depth, "[%.8X] %d:%7d\n", identity, member->type, member->length);
    } else {
      ListText(member, depth);
    }
  }
}

}  // namespace

int MetaFile_Create(MetaFile** meta) {
  CHECK_POINTER(meta);
  auto* made = static_cast<MetaFile*>(MEMORY_ALLOC(sizeof(MetaFile)));
  made->classHandle = MetaFile_Class;
  made->separator = '/';
  Pool_Create(&made->arena, THIS_MODULE, __LINE__);
  Pool_SetArena(made->arena, 1);
  Pool_SetBlockCount(made->arena, kArenaSlack);
  Sha1_Create(&made->sha);
  *meta = made;
  return 1;
}

int MetaFile_Destroy(MetaFile** meta) {
  CHECK_POINTER(meta);
  if (!*meta) return 1;
  CHECK_OBJECT(*meta, MetaFile_Class);
  MetaFile_Clear(*meta);
  Pool_Destroy(&(*meta)->arena);
  Sha1_Destroy(&(*meta)->sha);
  *meta = static_cast<MetaFile*>(MEMORY_FREE(*meta, sizeof(MetaFile)));
  return 1;
}

int MetaFile_Clear(MetaFile* meta) {
  CHECK_OBJECT(meta, MetaFile_Class);
  Pool_Reset(meta->arena);
  ReleaseInput(meta);
  meta->root = nullptr;
  return 1;
}

int MetaFile_SetName(MetaFile* meta, const char* name) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(name);
  Text_Copy(meta->name, name, sizeof meta->name);
  return 1;
}

int MetaFile_GetName(MetaFile* meta, char* out, int size) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(out);
  return Text_Copy(out, meta->name, size);
}

int MetaFile_SetStrict(MetaFile* meta, int strict) {
  CHECK_OBJECT(meta, MetaFile_Class);
  meta->strict = strict ? 1 : 0;
  return 1;
}

int MetaFile_SetSeparator(MetaFile* meta, char separator) {
  CHECK_OBJECT(meta, MetaFile_Class);
  meta->separator = separator;
  return 1;
}

int MetaFile_ParseBuffer(MetaFile* meta, const void* bytes, int64_t length) {
  CHECK_OBJECT(meta, MetaFile_Class);
  MetaFile_Clear(meta);
  if (!bytes || length <= 0) length = 0;
  if (length > METAFILE_MAX_FILE) {
    Debug_PrintError("Metafile too large (%I64d > %I64d)\n", length, METAFILE_MAX_FILE);
    return 0;
  }
  KeepInput(meta, length);
  if (length > 0) std::memcpy(meta->input, bytes, size_t(length));
  return ParseKept(meta, length);
}

int MetaFile_LoadFile(MetaFile* meta, const char* fileName) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(fileName);
  double started = Time_PreciseSeconds();
  MetaFile_Clear(meta);
  MetaFile_SetName(meta, fileName);
  File* file = nullptr;
  File_Create(&file);
  File_SetAttempts(file, 1);
  int result = 0;
  if (!File_Open(file, fileName, FILE_READ | FILE_SHARE_READ | FILE_SHARE_WRITE)) {
    Debug_PrintError("Unable to open datafile [%s]\n", fileName);
  } else if (File_GetSize(file) > uint64_t(METAFILE_MAX_FILE)) {
    Debug_PrintError("Metafile too large [%s] (%I64d > %I64d)\n", fileName, int64_t(File_GetSize(file)), METAFILE_MAX_FILE);
  } else {
    int64_t size = int64_t(File_GetSize(file));
    KeepInput(meta, size);
    int64_t done = 0;
    if (size == 0 || File_ReadAt(file, 0, meta->input, size, &done)) result = ParseKept(meta, done);
  }
  File_Close(file);
  File_Destroy(&file);
  Debug_Print("MetaFile-overall [%.4f secs]\n", Time_PreciseSeconds() - started);
  return result;
}

int MetaFile_GetRoot(MetaFile* meta, MetaMember** root) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(root);
  *root = meta->root;
  return meta->root ? 1 : 0;
}

int MetaFile_GetType(MetaFile* meta, MetaMember* member, int* type) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(type);
  *type = member->type;
  return 1;
}

int MetaFile_GetChild(MetaFile* meta, MetaMember* member, MetaMember** child) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(child);
  *child = member->child;
  return *child ? 1 : 0;
}

int MetaFile_GetNext(MetaFile* meta, MetaMember* member, MetaMember** next) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(next);
  *next = member->next;
  return *next ? 1 : 0;
}

int MetaFile_GetData(MetaFile* meta, MetaMember* member, const char** data, int* length) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(data);
  CHECK_POINTER(length);
  *data = member->data ? member->data : "";
  *length = member->length;
  return 1;
}

int MetaFile_GetInteger(MetaFile* meta, MetaMember* member, int64_t* value) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(value);
  *value = 0;
  if (member->type != MEMBER_INTEGER) return 0;
  int digits = member->length - (member->length > 0 && member->data[0] == '-' ? 1 : 0);
  if (digits < 1) return 0;
  *value = Text_ToInteger(member->data);
  return 1;
}

int MetaFile_GetHash(MetaFile* meta, MetaMember* member, uint8_t* out, int size) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(out);
  if (size < SHA1_DIGEST_SIZE) return 0;
  DigestOf(meta, member, out);
  return 1;
}

int MetaFile_IsComplete(MetaFile* meta, MetaMember* member) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(member);
  return member->complete;
}

int MetaFile_FindMember(MetaFile* meta, const char* name, int maxDepth, int skipFirst, MetaMember* start,
                        MetaMember** found) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(found);
  *found = nullptr;
  MetaMember* chain = start ? start : meta->root;
  if (!chain) return 0;
  MetaMember* parent = ParentOf(meta->root, chain);
  bool inDictionary = parent && parent->type == MEMBER_DICTIONARY;
  int bestDepth = maxDepth;
  FindIn(chain, inDictionary, inDictionary && StartsWithKey(parent, chain), name, 0, bestDepth, skipFirst != 0,
         *found);
  return *found ? 1 : 0;
}

int MetaFile_FirstPair(MetaFile* meta, MetaMember* dictionary, MetaMember** key, MetaMember** value) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(dictionary);
  CHECK_POINTER(key);
  CHECK_POINTER(value);
  *key = dictionary->child;
  *value = *key ? (*key)->next : nullptr;
  return *value ? 1 : 0;
}

int MetaFile_NextPair(MetaFile* meta, MetaMember** key, MetaMember** value) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(key);
  CHECK_POINTER(value);
  CHECK_POINTER(*value);
  *key = (*value)->next;
  *value = *key ? (*key)->next : nullptr;
  return *value ? 1 : 0;
}

int MetaFile_IsNamed(MetaFile* meta, MetaMember* member, const char* name) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(name);
  return NameMatches(member, name) ? 1 : 0;
}

int MetaFile_GetPath(MetaFile* meta, MetaMember* list, char* out, int size) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(list);
  CHECK_POINTER(out);
  if (list->type != MEMBER_LIST) {
    Debug_PrintError("Member is not a list\n");
    return 0;
  }
  int used = 0;
  for (MetaMember* part = list->child; part; part = part->next) {
    if (part->type != MEMBER_STRING) {
      Debug_PrintError("Invalid member type in path [%d]\n", part->type);
      return 0;
    }
    int needed = part->length + (used > 0 ? 1 : 0);
    if (int64_t(used) + needed + 1 > size) {
      Debug_PrintError("Out of path space\n");
      return 0;
    }
    if (used > 0) out[used++] = meta->separator;
    std::memcpy(out + used, part->data, size_t(part->length));
    used += part->length;
  }
  if (size > 0) out[used] = 0;
  return 1;
}

int MetaFile_AddMember(MetaFile* meta, MetaMember* parent, MetaMember* previous, MetaMember** added) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(added);
  *added = NewMember(meta, 0);
  Place(meta, parent, previous, *added);
  return 1;
}

int MetaFile_AddBytes(MetaFile* meta, MetaMember* parent, MetaMember* previous, MetaMember** added,
                      const void* bytes, int length) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(added);
  CHECK_ASSERT(length >= 0 && (bytes || length == 0), "Invalid byte string (%d)\n", length);
  MetaFile_AddMember(meta, parent, previous, added);
  (*added)->type = MEMBER_STRING;
  (*added)->data = CopyToArena(meta, bytes, length);
  (*added)->length = length;
  return 1;
}

int MetaFile_AddString(MetaFile* meta, MetaMember* parent, MetaMember* previous, MetaMember** added,
                       const char* text) {
  CHECK_POINTER(text);
  return MetaFile_AddBytes(meta, parent, previous, added, text, Text_Length(text));
}

int MetaFile_AddInteger(MetaFile* meta, MetaMember* parent, MetaMember* previous, MetaMember** added,
                        int64_t value) {
  char text[32];
  int length = Text_Format(text, sizeof text, "%I64d", value);
  MetaFile_AddBytes(meta, parent, previous, added, text, length);
  (*added)->type = MEMBER_INTEGER;
  return 1;
}

int MetaFile_AddDictionary(MetaFile* meta, MetaMember* parent, MetaMember* previous, MetaMember** added) {
  MetaFile_AddMember(meta, parent, previous, added);
  (*added)->type = MEMBER_DICTIONARY;
  return 1;
}

int MetaFile_SetType(MetaFile* meta, MetaMember* member, int type) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(member);
  member->type = type;
  return 1;
}

int MetaFile_Encode(MetaFile* meta, uint8_t* out, int64_t size, int64_t* length) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(out);
  CHECK_POINTER(length);
  *length = 0;
  if (!meta->root) {
    Debug_Print("MetaFile is empty\n");
    return 0;
  }
  SortTree(meta->root);
  Encoder encoder{out, size, 0};
  if (!EncodeChain(encoder, meta->root)) return 0;
  *length = encoder.used;
  return 1;
}

int MetaFile_List(MetaFile* meta) {
  CHECK_OBJECT(meta, MetaFile_Class);
  if (!meta->root) {
    Debug_Print("MetaFile is empty\n");
    return 0;
  }
  if (!(Debug_GetFlags() & (DEBUG_CONSOLE | DEBUG_FILE))) return 1;
  Debug_Print("\nListing of [%s] ----\n", meta->name);
  ListChain(meta, meta->root, 0);
  return 1;
}
