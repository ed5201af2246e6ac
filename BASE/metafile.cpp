/*
 * Parses bencoded data (strings, integers, lists, dictionaries) into a tree of small numbered
 * members, builds new trees, and encodes a tree back to bytes. A parse copies the input into a
 * kept buffer and works in place. Each string or integer member points at its bytes there, ended
 * by a zero written over the byte that follows it. Each container records the byte range it spans,
 * so a SHA-1 digest of a container can be taken over the original bytes. Builder calls add members
 * whose texts are copied into an arena. Clear, ParseBuffer and LoadFile discard all members, texts
 * and input, so any member pointer taken before them is stale afterwards.
 */
#include "BASE/metafile.h"

#include <cstring>
#include <vector>

#include "BASE/tracked.h"
#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/memory.h"
#include "corelib/pool.h"
#include "corelib/sha1.h"
#include "corelib/text.h"
#include "corelib/thread.h"
#include "corelib/url.h"

static const char THIS_MODULE[] = "BASE/metafile";
// The class handle stored in each MetaFile and checked by CHECK_OBJECT on every public call.
DEBUG_CLASS(MetaFile_Class, "BASE/metafile");

namespace {

// Bytes of the name buffer, set by SetName and by LoadFile to the file name.
constexpr int kNameSize = 320;
constexpr int kArenaSlack = 8192;  // a new arena block has room for 8 * kArenaSlack bytes past the one that opened it
// Most characters read for a string's length prefix or an integer's text, the minus sign included;
// a 17th character fails the read.
constexpr int kMaxDigits = 16;
// Free output bytes EncodeMember needs before it writes any member; with fewer left the encode
// fails even when the member itself would fit.
constexpr int kEncodeReserve = 100;
// Member n (counted from 1) is at block (n - 1) >> 10, slot (n - 1) & 1023: member 1025 is block
// 1, slot 0.
constexpr int kBlockShift = 10;
constexpr uint32_t kBlockMembers = 1u << kBlockShift;  // members per block of the member table

// Where a member's bytes are.
enum Source : uint8_t {
  kNoText,      // a fresh builder member or a built container
  kInputText,   // a parsed string's or integer's text in the kept input
  kBuiltText,   // the builder's copy of a text, in the arena
  kInputRange,  // a parsed container's encoded bytes in the kept input
};

}  // namespace

// Bytes are found by offset and relatives by number (0 for none), so a member takes 20 bytes: a
// torrent of 100,000 files (about 700,000 members) costs 14 MB of members.
struct MetaMember {
  uint32_t offset;  // kInputText, kInputRange: offset in the kept input; kBuiltText: number of the built text
  int32_t length;   // text bytes; kInputRange: bytes through the closing 'e' or the end of input
  // Number of the next sibling; 0 ends the chain.
  uint32_t next;
  // Number of a container's first child; 0 when it has none.
  uint32_t child;
  uint8_t type;
  uint8_t source;
  // Set to 1 only for a parsed container closed by its own 'e'; 0 when the end of input or an
  // unknown byte closed it.
  uint8_t complete;
  uint8_t replaced;  // kInputText: the input byte under the zero that ends the text
};
static_assert(sizeof(MetaMember) == 20, "members are kept small: a large torrent has millions");

struct MetaFile {
  const char* classHandle = MetaFile_Class;
  char name[kNameSize] = {};
  // Put between path parts by GetPath.
  char separator = '/';
  // When set, an unknown byte fails the parse; otherwise the parse ends there with success.
  int strict = 0;
  // Number of the first top-level member; further top-level members follow it through next.
  uint32_t root = 0;
  std::vector<MetaMember*, TrackedAllocator<MetaMember*>> blocks;  // member n is at index n - 1
  uint32_t count = 0;                                               // members made
  // DigestOf relies on this order to binary-search these members by offset.
  uint32_t parsed = 0;  // members 1 to parsed came from the input, in input order
  // Indexed by a built member's offset; the vector holds only pointers, the texts are in the
  // arena.
  std::vector<const char*, TrackedAllocator<const char*>> builtTexts;
  // Holds the built texts until Clear resets it as a whole.
  Pool* arena = nullptr;
  Sha1* sha = nullptr;
  uint8_t* input = nullptr;  // the parsed bytes and one zero after them
  int64_t inputSize = 0;
};

namespace {

// Number 0 gives null, which ends every walk over next and child; a number must not exceed count.
MetaMember* At(const MetaFile* meta, uint32_t number) {
  if (!number) return nullptr;
  uint32_t index = number - 1;
  return meta->blocks[index >> kBlockShift] + (index & (kBlockMembers - 1));
}

// Adds a block of 1024 members when every slot is taken (count 1024 with one block gives member
// 1025 in a new block); only type is set here, the caller fills the rest.
MetaMember* NewMember(MetaFile* meta, int type, uint32_t* number) {
  if (meta->count == meta->blocks.size() * kBlockMembers)
    meta->blocks.push_back(static_cast<MetaMember*>(MEMORY_ALLOC(int64_t(kBlockMembers * sizeof(MetaMember)))));
  *number = ++meta->count;
  MetaMember* member = At(meta, *number);
  member->type = uint8_t(type);
  return member;
}

// Frees the member blocks only; the built texts go with the arena reset in Clear.
void FreeMembers(MetaFile* meta) {
  for (MetaMember* block : meta->blocks) MEMORY_FREE(block, int64_t(kBlockMembers * sizeof(MetaMember)));
  // Swapping with an empty vector gives back the capacity, which clear() would keep.
  decltype(meta->blocks)().swap(meta->blocks);
  decltype(meta->builtTexts)().swap(meta->builtTexts);
  meta->count = meta->parsed = meta->root = 0;
}

// The builder's copy of a text, ended by a zero; its number among the built texts.
uint32_t KeepBuiltText(MetaFile* meta, const void* bytes, int length) {
  // One extra byte for the ending zero, so a length of 0 gives an empty text.
  auto* copy = static_cast<char*>(Pool_Alloc(meta->arena, length + 1, THIS_MODULE, __LINE__));
  if (length > 0) std::memcpy(copy, bytes, size_t(length));
  copy[length] = 0;
  meta->builtTexts.push_back(copy);
  return uint32_t(meta->builtTexts.size() - 1);
}

// Containers and members without text give an empty text, never null.
const char* TextOf(const MetaFile* meta, const MetaMember* member) {
  switch (member->source) {
    case kInputText:
      return reinterpret_cast<const char*>(meta->input) + member->offset;
    case kBuiltText:
      return meta->builtTexts[member->offset];
    default:
      return "";
  }
}

// Containers report 0, so their byte range never reads as text.
int TextLength(const MetaMember* member) {
  return member->source == kInputText || member->source == kBuiltText ? member->length : 0;
}

// Walks the whole chain; null when first is 0.
MetaMember* LastOf(MetaFile* meta, uint32_t first) {
  MetaMember* member = At(meta, first);
  while (member && member->next) member = At(meta, member->next);
  return member;
}

// Builder placement: after the previous sibling, else last child of the parent, else root or after it.
void Place(MetaFile* meta, MetaMember* parent, MetaMember* previous, MetaMember* member, uint32_t number) {
  // With a previous sibling the parent is ignored and the member is spliced in before whatever
  // followed previous.
  if (previous) {
    member->next = previous->next;
    previous->next = number;
  } else if (parent) {
    // Appending walks the whole child chain, so adding n children with no previous costs about
    // n²/2 steps.
    MetaMember* last = LastOf(meta, parent->child);
    if (last)
      last->next = number;
    else
      parent->child = number;
  } else if (!meta->root) {
    meta->root = number;
  } else {
    LastOf(meta, meta->root)->next = number;
  }
}

void ReleaseInput(MetaFile* meta) {
  if (meta->input) MEMORY_FREE(meta->input, meta->inputSize);
  meta->input = nullptr;
  meta->inputSize = 0;
}

// Room for length bytes of input and the zero after them.
void KeepInput(MetaFile* meta, int64_t length) {
  // inputSize counts the extra byte, and ReleaseInput hands the same size back to MEMORY_FREE.
  meta->inputSize = length + 1;
  meta->input = static_cast<uint8_t*>(MEMORY_ALLOC(meta->inputSize));
}

// The first parsed member that starts after the offset (parsed members start in increasing order).
uint32_t FirstParsedAfter(const MetaFile* meta, uint32_t offset) {
  // Searches members 1 to parsed and returns parsed + 1 when none starts after the offset.
  uint32_t low = 1, high = meta->parsed + 1;
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    if (At(meta, middle)->offset <= offset)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

// SHA-1 of a parsed container's bytes, with the input bytes under the texts' ending zeros put back;
// zeros for any other member. The zeros in the container's bytes end the texts inside it and the
// text just before it (its zero stands on the opening letter).
void DigestOf(MetaFile* meta, const MetaMember* member, uint8_t digest[SHA1_DIGEST_SIZE]) {
  if (member->source != kInputRange) {
    std::memset(digest, 0, SHA1_DIGEST_SIZE);
    return;
  }
  // For "d3:abci5ee" (the dictionary spans 0 to 10), abc has its zero at 6 over 'i' and 5 has its
  // zero at 8 over 'e', so the hash takes bytes 0-5, 'i', byte 7, 'e', byte 9: the original ten
  // bytes.
  int64_t begin = member->offset, end = begin + member->length, at = begin;
  uint32_t first = FirstParsedAfter(meta, member->offset);
  Sha1_Reset(meta->sha);
  // Member first - 1 is the container itself, and first - 2 is the text just before it, whose zero
  // may stand on begin; a member's zero lies at or before the next member's start, so earlier
  // members end before begin.
  for (uint32_t n = first > 2 ? first - 2 : 1; n <= meta->parsed; n++) {
    const MetaMember* inner = At(meta, n);
    if (inner->offset >= end) break;
    int64_t zero = int64_t(inner->offset) + inner->length;
    // Only texts leave a zero to undo; a text ending at the input's end has its zero at or past
    // every container's end and is skipped.
    if (inner->source != kInputText || zero < begin || zero >= end) continue;
    Sha1_Update(meta->sha, meta->input + at, zero - at);
    Sha1_Update(meta->sha, &inner->replaced, 1);
    at = zero + 1;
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
};

struct Parser {
  MetaFile* meta;
  uint8_t* input;
  int64_t length;
  int64_t position;
  // Members made by this parse, counted against METAFILE_MAX_MEMBERS.
  int64_t members;
  int64_t pendingZero;  // where the last text's ending zero goes once the parse has read past it; -1 for none
  Frame frames[METAFILE_MAX_DEPTH + 1];
  int depth;  // frames[0] is the top level
};

// A new member placed after the last one of the current level; false past the member limit.
bool AddParsed(Parser& p, int type, MetaMember** added) {
  // A failure here leaves the members made so far in place.
  if (p.members >= METAFILE_MAX_MEMBERS) {
    Debug_PrintError("Too many members at %I64d (more than %d)\n", p.position, METAFILE_MAX_MEMBERS);
    return false;
  }
  p.members++;
  uint32_t number;
  MetaMember* member = NewMember(p.meta, type, &number);
  Frame& frame = p.frames[p.depth];
  if (frame.last)
    frame.last->next = number;
  else if (frame.container)
    frame.container->child = number;
  else
    p.meta->root = number;
  frame.last = member;
  *added = member;
  return true;
}

// Text of a string or integer: its bytes in the kept input. The zero that ends it replaces the
// byte after it, which starts the next item: that byte is kept for the digests, and the zero is
// written once the parse has read the next item.
void SetText(Parser& p, MetaMember* member, int64_t start, int64_t length) {
  member->source = kInputText;
  member->offset = uint32_t(start);
  member->length = int32_t(length);
  // A text reaching the input's end has no following byte, so no zero is written and replaced is
  // left unset.
  if (start + length == p.length) return;
  member->replaced = p.input[start + length];
  p.pendingZero = start + length;
}

// end is one past the 'e' when complete, else the position where the parse stopped.
void CloseContainer(Parser& p, int64_t end, bool complete) {
  Frame& frame = p.frames[p.depth];
  frame.container->source = kInputRange;
  frame.container->length = int32_t(end - frame.container->offset);
  frame.container->complete = complete ? 1 : 0;
  p.depth--;
}

void CloseAllOpen(Parser& p) {
  while (p.depth > 0) CloseContainer(p, p.position, false);
}

bool ReadString(Parser& p) {
  int64_t at = p.position;
  int digits = 0;
  // The loop stops after 17 digits, so a long run of digits is caught by the check below without
  // scanning it all.
  while (at < p.length && IsDigit(p.input[at]) && digits <= kMaxDigits) {
    at++;
    digits++;
  }
  // 0 at the end of input, which fails the ':' test.
  uint8_t found = at < p.length ? p.input[at] : 0;
  if (found != ':' || digits > kMaxDigits) {
    Debug_PrintError("Failed on string read [%d:%c]\n", digits, found ? found : '?');
    return false;
  }
  char text[kMaxDigits + 1];
  std::memcpy(text, p.input + p.position, size_t(digits));
  text[digits] = 0;
  int64_t size = Text_ToInteger(text);
  // Bytes after the colon: for "4:spam" (6 bytes) at is 1, left is 4, size 4 fits and the position
  // moves to 6.
  int64_t left = p.length - (at + 1);
  // The second bound keeps the length within the member's int32 field.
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
  // The text starts after the 'i'.
  int64_t start = p.position + 1;
  int64_t at = start;
  if (at < p.length && p.input[at] == '-') at++;
  while (at < p.length && IsDigit(p.input[at]) && at - start <= kMaxDigits) at++;
  // Counts the sign; "ie" and "i-e" are accepted with no digits, and GetInteger later reports them
  // as failures.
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
  // The offset of the opening letter starts the container's byte range and is what the digest
  // search compares.
  member->offset = uint32_t(p.position);
  p.depth++;
  p.frames[p.depth] = Frame{member, nullptr};
  p.position++;
  return true;
}

enum class Step { kGoOn, kDone, kFailed };

// An unknown byte fails a strict parse and ends a lenient one there.
Step StopAtUnknown(Parser& p, uint8_t c) {
  Debug_PrintError("Unknown field type at %I64d [%d:%c]\n", p.position, c, (c >= 32 && c < 127) ? c : '?');
  Debug_Print("%I64d bytes from end of file\n", p.length - p.position);
  if (p.meta->strict) return Step::kFailed;
  CloseAllOpen(p);
  return Step::kDone;
}

// Reads one item at the position; done at a top-level 'e'.
Step ReadItem(Parser& p) {
  uint8_t c = p.input[p.position];
  bool read = true;
  if (IsDigit(c)) {
    read = ReadString(p);
  } else if (c == 'i') {
    read = ReadInteger(p);
  } else if (c == 'l' || c == 'd') {
    read = OpenContainer(p, c == 'l' ? MEMBER_LIST : MEMBER_DICTIONARY);
  } else if (c == 'e') {
    // A top-level 'e' ends the parse with success; any bytes after it are ignored.
    if (p.depth == 0) return Step::kDone;
    CloseContainer(p, p.position + 1, true);
    p.position++;
  } else {
    return StopAtUnknown(p, c);
  }
  return read ? Step::kGoOn : Step::kFailed;
}

// Returns 1 on success; stops early (successfully) at a top-level 'e' or, when lenient, at an unknown byte.
int Parse(Parser& p) {
  while (p.position < p.length) {
    int64_t zero = p.pendingZero;
    p.pendingZero = -1;
    Step step = ReadItem(p);
    // The previous text's zero is written only after ReadItem has read the byte it covers, which
    // starts this item; writing it earlier would erase the letter or digit ReadItem dispatches on.
    if (zero >= 0) p.input[zero] = 0;
    if (step != Step::kGoOn) return step == Step::kDone ? 1 : 0;
  }
  CloseAllOpen(p);
  return 1;
}

// Parses the kept input in place: members point into it, and a zero ends each text.
int ParseKept(MetaFile* meta, int64_t length) {
  // An empty input gives 0 here and fails as corrupt.
  uint8_t first = length > 0 ? meta->input[0] : 0;
  if (!(IsDigit(first) || first == 'd' || first == 'i' || first == 'l')) {
    Debug_PrintError("Metafile appears to be corrupt [%d]\n", first);
    return 0;
  }
  // The parser, with its METAFILE_MAX_DEPTH + 1 frames, lives in allocated memory for this parse
  // only.
  auto* parser = static_cast<Parser*>(MEMORY_ALLOC(sizeof(Parser)));
  *parser = Parser{meta, meta->input, length, 0, 0, -1, {}, 0};
  int result = Parse(*parser);
  // The last text read still has its zero pending: the loop writes a zero only after reading the
  // item that follows.
  if (parser->pendingZero >= 0) meta->input[parser->pendingZero] = 0;
  MEMORY_FREE(parser, sizeof(Parser));
  // Set even after a failure, so members made before it stay reachable and DigestOf can search
  // them.
  meta->parsed = meta->count;
  return result;
}

// Orders by bytes as memcmp does, then shorter first: "ab" < "abc" < "b".
int CompareKeys(const MetaFile* meta, const MetaMember* a, const MetaMember* b) {
  int lengthA = TextLength(a), lengthB = TextLength(b);
  int common = lengthA < lengthB ? lengthA : lengthB;
  int order = common > 0 ? std::memcmp(TextOf(meta, a), TextOf(meta, b), size_t(common)) : 0;
  if (order) return order;
  return lengthA - lengthB;
}

// Stable merge of two sorted chains of key/value pairs, linked through the values' next.
uint32_t MergePairs(MetaFile* meta, uint32_t a, uint32_t b) {
  uint32_t head = 0;
  uint32_t* link = &head;
  while (a && b) {
    // b is taken only when strictly smaller, so equal keys keep their order.
    uint32_t& taken = CompareKeys(meta, At(meta, b), At(meta, a)) < 0 ? b : a;
    MetaMember* key = At(meta, taken);
    MetaMember* value = At(meta, key->next);
    *link = taken;
    // A key without a value is its own tail.
    MetaMember* tail = value ? value : key;
    link = &tail->next;
    // taken refers to a or b, so this advances the chain the pair came from.
    taken = tail->next;
  }
  *link = a ? a : b;
  return head;
}

// For 3 pairs: half is 1, the cut is the second member (the first pair's value), and rest starts
// at the third member.
uint32_t SortPairs(MetaFile* meta, uint32_t chain, int pairs) {
  if (pairs < 2) return chain;
  int half = pairs / 2;
  MetaMember* cut = At(meta, chain);
  for (int i = 1; i < half * 2; i++) cut = At(meta, cut->next);
  uint32_t rest = cut->next;
  cut->next = 0;
  return MergePairs(meta, SortPairs(meta, chain, half), SortPairs(meta, rest, pairs - half));
}

// A last key without a value stays last; the encoder leaves it out.
void SortDictionary(MetaFile* meta, MetaMember* dictionary) {
  int count = 0;
  MetaMember *last = nullptr, *beforeLast = nullptr;
  for (MetaMember* m = At(meta, dictionary->child); m; m = At(meta, m->next)) {
    count++;
    beforeLast = last;
    last = m;
  }
  uint32_t dangling = 0;
  if (count % 2) {
    // With a single child the link is the dictionary's own child field.
    uint32_t& link = beforeLast ? beforeLast->next : dictionary->child;
    dangling = link;
    link = 0;
  }
  dictionary->child = SortPairs(meta, dictionary->child, count / 2);
  if (!dangling) return;
  MetaMember* tail = LastOf(meta, dictionary->child);
  if (tail)
    tail->next = dangling;
  else
    dictionary->child = dangling;
}

// Recurses once per level of nesting, the same depth the parse allowed.
void SortTree(MetaFile* meta, uint32_t first) {
  for (MetaMember* member = At(meta, first); member; member = At(meta, member->next)) {
    if (member->type == MEMBER_DICTIONARY) SortDictionary(meta, member);
    if (member->type == MEMBER_DICTIONARY || member->type == MEMBER_LIST) SortTree(meta, member->child);
  }
}

struct Encoder {
  MetaFile* meta;
  uint8_t* out;
  int64_t size;
  int64_t used;
};

// Fails without writing anything when the rest of the buffer is too small.
bool Emit(Encoder& e, const void* bytes, int64_t count) {
  if (e.size - e.used < count) return false;
  std::memcpy(e.out + e.used, bytes, size_t(count));
  e.used += count;
  return true;
}

bool EncodeMember(Encoder& e, const MetaMember* member);

bool EncodeChain(Encoder& e, uint32_t first) {
  for (const MetaMember* member = At(e.meta, first); member; member = At(e.meta, member->next))
    if (!EncodeMember(e, member)) return false;
  return true;
}

// Key and value at a time, so a key without a value is never written.
bool EncodePairs(Encoder& e, uint32_t first) {
  const MetaMember* key = At(e.meta, first);
  while (key && key->next) {
    const MetaMember* value = At(e.meta, key->next);
    if (!EncodeMember(e, key) || !EncodeMember(e, value)) return false;
    key = At(e.meta, value->next);
  }
  return true;
}

bool EncodeMember(Encoder& e, const MetaMember* member) {
  int64_t remaining = e.size - e.used;
  if (remaining <= kEncodeReserve) {
    Debug_PrintError("Out of buffer space (%I64d <= %d)\n", remaining, kEncodeReserve);
    return false;
  }
  const char* text = TextOf(e.meta, member);
  int length = TextLength(member);
  char prefix[32];
  int written;
  switch (member->type) {
    case MEMBER_STRING:
      written = Text_Format(prefix, sizeof prefix, "%d:", length);
      // Needs strictly more room than the prefix and text together.
      if (e.size - e.used - written <= length) {
        Debug_PrintError("Out of buffer space (%I64d <= %d)\n", e.size - e.used, length);
        return false;
      }
      Emit(e, prefix, written);
      Emit(e, text, length);
      break;
    case MEMBER_INTEGER:
      if (!Emit(e, "i", 1) || !Emit(e, text, length) || !Emit(e, "e", 1)) return false;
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

// Compares without case; the length check rejects a text with a zero inside it, which the compare
// would see cut short.
bool NameMatches(const MetaFile* meta, const MetaMember* member, const char* name) {
  if (member->type != MEMBER_STRING || TextLength(member) <= 0) return false;
  const char* text = TextOf(meta, member);
  return Text_CompareNoCase(text, name) == 0 && Text_Length(text) == member->length;
}

// The member whose children include the given one; none for a top-level member.
MetaMember* ParentOf(MetaFile* meta, uint32_t chain, const MetaMember* member) {
  // Searches the whole tree below the chain, so each call costs time in proportion to the members
  // it reaches.
  for (MetaMember* m = At(meta, chain); m; m = At(meta, m->next)) {
    for (const MetaMember* child = At(meta, m->child); child; child = At(meta, child->next))
      if (child == member) return m;
    if (MetaMember* parent = ParentOf(meta, m->child, member)) return parent;
  }
  return nullptr;
}

// Keys stand at even positions of a dictionary's chain.
bool StartsWithKey(MetaFile* meta, const MetaMember* parent, const MetaMember* member) {
  int index = 0;
  for (const MetaMember* m = At(meta, parent->child); m && m != member; m = At(meta, m->next)) index++;
  return index % 2 == 0;
}

struct Search {
  MetaFile* meta;
  const char* name;
  // Starts as the caller's maxDepth, counted from the start chain at 0.
  int bestDepth;
  MetaMember* found;
};

// A key in a dictionary matches only at a depth no greater than the best so far, and descent
// continues only above that depth, so a shallower match found later replaces a deeper one. A match
// ends the walk of its own chain, but the chains around it go on. skipFirst keeps the chain's
// first member from matching; its children are still searched.
void FindIn(Search& s, MetaMember* chain, bool inDictionary, bool chainStartsWithKey, int depth, bool skipFirst) {
  bool keyPosition = chainStartsWithKey;
  for (MetaMember* m = chain; m; m = At(s.meta, m->next), keyPosition = !keyPosition) {
    bool skipped = skipFirst && m == chain;
    if (!skipped && inDictionary && keyPosition && depth <= s.bestDepth && NameMatches(s.meta, m, s.name)) {
      s.found = m;
      s.bestDepth = depth;
      return;
    }
    if (m->child && depth < s.bestDepth)
      FindIn(s, At(s.meta, m->child), m->type == MEMBER_DICTIONARY, true, depth + 1, false);
  }
}

// Only ASCII 0x20 to 0x7E counts, so any byte outside it lists the whole text in hex.
bool IsPrintable(const char* text, int length) {
  for (int i = 0; i < length; i++)
    if (uint8_t(text[i]) < 0x20 || uint8_t(text[i]) > 0x7E) return false;
  return true;
}

// A text member of the listing (at most 999 bytes); URLs show with their secrets masked, and a
// text that is not printable (piece hashes, binary keys) in hex.
void ListText(MetaFile* meta, const MetaMember* member, int depth) {
  char shown[URL_TEXT_SIZE];
  static_assert(URL_TEXT_SIZE >= 2 * 999 + 2, "room for a listed text in hex");
  const char* text = TextOf(meta, member);
  int length = TextLength(member);
  // Low 32 bits of the member's address, to tell members apart in the listing.
  unsigned identity = unsigned(uintptr_t(member));
  if (!IsPrintable(text, length)) {
    Text_ToHex(text, length, shown, sizeof shown);
    Debug_PrintIndent(depth, "[%.8X] %d:%7d hex:%s\n", identity, member->type, length, shown);
    return;
  }
  if (Text_Find(text, "://") >= 0 && Url_MaskSecrets(text, shown, sizeof shown)) text = shown;
  Debug_PrintIndent(depth, "[%.8X] %d:%7d[%s]\n", identity, member->type, length, text);
}

void ListChain(MetaFile* meta, uint32_t first, int depth) {
  char hex[2 * SHA1_DIGEST_SIZE + 2];
  for (const MetaMember* member = At(meta, first); member; member = At(meta, member->next)) {
    unsigned identity = unsigned(uintptr_t(member));
    if (member->type == MEMBER_DICTIONARY || member->type == MEMBER_LIST) {
      uint8_t digest[SHA1_DIGEST_SIZE];
      DigestOf(meta, member, digest);
      Text_ToHex(digest, SHA1_DIGEST_SIZE, hex, sizeof hex);
      // Containers show length 0, and a built container shows a zero digest.
      Debug_PrintIndent(depth, "[%.8X] %d:%7d SHA1:%s\n", identity, member->type, TextLength(member), hex);
      ListChain(meta, member->child, depth + 1);
    } else if (TextLength(member) > 999 || member->source == kNoText) {
      Debug_PrintIndent(depth, "[%.8X] %d:%7d\n", identity, member->type, TextLength(member));
    } else {
      ListText(meta, member, depth);
    }
  }
}

}  // namespace

int MetaFile_Create(MetaFile** meta) {
  CHECK_POINTER(meta);
  MetaFile* made = MEMORY_NEW(MetaFile);
  Pool_Create(&made->arena, THIS_MODULE, __LINE__);
  // The arena settings let texts be freed all at once by Pool_Reset.
  Pool_SetArena(made->arena, 1);
  Pool_SetBlockCount(made->arena, kArenaSlack);
  Sha1_Create(&made->sha);
  *meta = made;
  return 1;
}

int MetaFile_Destroy(MetaFile** meta) {
  CHECK_POINTER(meta);
  // A null *meta is accepted and left as it is.
  if (!*meta) return 1;
  CHECK_OBJECT(*meta, MetaFile_Class);
  MetaFile_Clear(*meta);
  Pool_Destroy(&(*meta)->arena);
  Sha1_Destroy(&(*meta)->sha);
  MEMORY_DELETE(*meta);
  return 1;
}

int MetaFile_Clear(MetaFile* meta) {
  CHECK_OBJECT(meta, MetaFile_Class);
  FreeMembers(meta);
  // Frees every built text at once; their pointers in builtTexts went with FreeMembers.
  Pool_Reset(meta->arena);
  ReleaseInput(meta);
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
  // Null bytes or a non-positive length parse as empty input, which fails as corrupt.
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
  // One open attempt, so a missing or locked file fails at once.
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
    // Parses the bytes actually read; an empty file parses as empty input and fails as corrupt.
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
  *root = At(meta, meta->root);
  // 0 when nothing was parsed or built.
  return *root ? 1 : 0;
}

int MetaFile_GetType(MetaFile* meta, MetaMember* member, int* type) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(type);
  *type = member->type;
  return 1;
}

int MetaFile_TypeOf(MetaFile* meta, MetaMember* member) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(member);
  return member->type;
}

int MetaFile_GetChild(MetaFile* meta, MetaMember* member, MetaMember** child) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(child);
  *child = At(meta, member->child);
  return *child ? 1 : 0;
}

int MetaFile_GetNext(MetaFile* meta, MetaMember* member, MetaMember** next) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(next);
  *next = At(meta, member->next);
  return *next ? 1 : 0;
}

int MetaFile_GetData(MetaFile* meta, MetaMember* member, const char** data, int* length) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(data);
  CHECK_POINTER(length);
  *data = TextOf(meta, member);
  *length = TextLength(member);
  return 1;
}

int MetaFile_GetInteger(MetaFile* meta, MetaMember* member, int64_t* value) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(value);
  *value = 0;
  if (member->type != MEMBER_INTEGER) return 0;
  const char* text = TextOf(meta, member);
  int length = TextLength(member);
  // Counts digits without the sign, so an empty or sign-only integer returns 0 with *value 0.
  int digits = length - (length > 0 && text[0] == '-' ? 1 : 0);
  if (digits < 1) return 0;
  *value = Text_ToInteger(text);
  return 1;
}

int MetaFile_GetHash(MetaFile* meta, MetaMember* member, uint8_t* out, int size) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(out);
  // Too small a buffer returns 0 and writes nothing; any member that is not a parsed container
  // gives 20 zero bytes.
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
  // From the root: with maxDepth 1 a key such as "info" directly in the root dictionary matches at
  // depth 1; with maxDepth 0 nothing is found, since the root chain is not inside a dictionary.
  MetaMember* chain = start ? start : At(meta, meta->root);
  if (!chain) return 0;
  MetaMember* parent = ParentOf(meta, meta->root, chain);
  bool inDictionary = parent && parent->type == MEMBER_DICTIONARY;
  Search search{meta, name, maxDepth, nullptr};
  // Keys are matched only when the start's chain lies in a dictionary and alternates from a key.
  FindIn(search, chain, inDictionary, inDictionary && StartsWithKey(meta, parent, chain), 0, skipFirst != 0);
  *found = search.found;
  return *found ? 1 : 0;
}

int MetaFile_FirstPair(MetaFile* meta, MetaMember* dictionary, MetaMember** key, MetaMember** value) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(dictionary);
  CHECK_POINTER(key);
  CHECK_POINTER(value);
  *key = At(meta, dictionary->child);
  *value = *key ? At(meta, (*key)->next) : nullptr;
  // Returns 0 with *key set when the dictionary ends with a key that has no value.
  return *value ? 1 : 0;
}

int MetaFile_NextPair(MetaFile* meta, MetaMember** key, MetaMember** value) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(key);
  CHECK_POINTER(value);
  CHECK_POINTER(*value);
  *key = At(meta, (*value)->next);
  *value = *key ? At(meta, (*key)->next) : nullptr;
  return *value ? 1 : 0;
}

int MetaFile_IsNamed(MetaFile* meta, MetaMember* member, const char* name) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(member);
  CHECK_POINTER(name);
  return NameMatches(meta, member, name) ? 1 : 0;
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
  for (MetaMember* part = At(meta, list->child); part; part = At(meta, part->next)) {
    if (part->type != MEMBER_STRING) {
      Debug_PrintError("Invalid member type in path [%d]\n", part->type);
      return 0;
    }
    int length = TextLength(part);
    int needed = length + (used > 0 ? 1 : 0);
    // Parts "a" and "bc" with '/' give "a/bc", which needs a size of 5 for the ending zero.
    if (int64_t(used) + needed + 1 > size) {
      Debug_PrintError("Out of path space\n");
      return 0;
    }
    if (used > 0) out[used++] = meta->separator;
    std::memcpy(out + used, TextOf(meta, part), size_t(length));
    used += length;
  }
  if (size > 0) out[used] = 0;
  return 1;
}

int MetaFile_AddMember(MetaFile* meta, MetaMember* parent, MetaMember* previous, MetaMember** added) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(added);
  uint32_t number;
  *added = NewMember(meta, 0, &number);
  Place(meta, parent, previous, *added, number);
  return 1;
}

int MetaFile_AddBytes(MetaFile* meta, MetaMember* parent, MetaMember* previous, MetaMember** added,
                      const void* bytes, int length) {
  CHECK_OBJECT(meta, MetaFile_Class);
  CHECK_POINTER(added);
  CHECK_ASSERT(length >= 0 && (bytes || length == 0), "Invalid byte string (%d)\n", length);
  MetaFile_AddMember(meta, parent, previous, added);
  (*added)->type = MEMBER_STRING;
  (*added)->source = kBuiltText;
  (*added)->offset = KeepBuiltText(meta, bytes, length);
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
  // Kept as decimal text, as a parsed integer is.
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
  CHECK_ASSERT(type >= 0 && type <= MEMBER_LIST, "Invalid member type (%d)\n", type);
  member->type = uint8_t(type);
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
  // Reorders every dictionary's children in place, so later walks over the tree see keys sorted;
  // digests of parsed containers still hash the input bytes.
  SortTree(meta, meta->root);
  Encoder encoder{meta, out, size, 0};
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
  // Returns 1 without listing when debug output goes neither to the console nor to a file.
  if (!(Debug_GetFlags() & (DEBUG_CONSOLE | DEBUG_FILE))) return 1;
  Debug_Print("\nListing of [%s] ----\n", meta->name);
  ListChain(meta, meta->root, 0);
  return 1;
}
