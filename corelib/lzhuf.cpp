// The container codec "Comp2" 1.00 (LZHUF): decoder, encoder and the container's codec entry.
#include "corelib/lzhuf.h"

#include <cstring>

#include "corelib/debug.h"
#include "corelib/ffs.h"
#include "corelib/memory.h"

static const char THIS_MODULE[] = "corelib/lzhuf";

DEBUG_CLASS(Lzhuf_Class, "corelib/lzhuf");

namespace {

constexpr int RING_SIZE = 4096;
constexpr int RING_MASK = RING_SIZE - 1;
constexpr int LONGEST = 60;
constexpr int SHORTEST = 4;
constexpr int RING_START = RING_SIZE - LONGEST;  // bytes before it start as blanks
constexpr int MATCH_BASE = 256 - SHORTEST;       // match symbol c is a length of c - 252
constexpr int SYMBOLS = 256 + LONGEST - SHORTEST + 1;
constexpr int NODES = 2 * SYMBOLS - 1;
constexpr int ROOT = NODES - 1;
constexpr uint32_t FREQ_LIMIT = 0x8000;
constexpr uint8_t TAG[4] = {'F', 'F', 'C', '@'};

static_assert(SYMBOLS == 313 && NODES == 625 && RING_START == 4036);

// The fixed code of a position's upper 6 bits: lengths 3 to 8 bits, assigned in ascending order
// (the published table), codes aligned to the top of a byte.
struct PositionTables {
  uint8_t length[64];
  uint8_t code[64];
  uint8_t upperOf[256];  // by the first 8 bits read
  uint8_t lengthOf[256];
};

constexpr PositionTables BuildPositionTables() {
  constexpr int lengthCounts[][2] = {{3, 1}, {4, 3}, {5, 8}, {6, 12}, {7, 24}, {8, 16}};
  PositionTables tables{};
  int upper = 0;
  int code = 0;  // in 8-bit units, top-aligned
  for (const auto& group : lengthCounts) {
    for (int i = 0; i < group[1]; i++, upper++) {
      int length = group[0];
      tables.length[upper] = uint8_t(length);
      tables.code[upper] = uint8_t(code);
      int span = 1 << (8 - length);
      for (int byte = code; byte < code + span; byte++) {
        tables.upperOf[byte] = uint8_t(upper);
        tables.lengthOf[byte] = uint8_t(length);
      }
      code += span;
    }
  }
  return tables;
}

constexpr PositionTables POSITION = BuildPositionTables();
static_assert(POSITION.code[1] == 0x20 && POSITION.code[4] == 0x50 && POSITION.code[12] == 0x90 &&
              POSITION.code[24] == 0xC0 && POSITION.code[48] == 0xF0 && POSITION.code[63] == 0xFF);

// Adaptive Huffman tree kept sorted by frequency. Node n's children are child[n] and child[n] + 1
// (always an even pair); child values of NODES and above are leaves (symbol + NODES).
// parent[NODES + symbol] is the symbol's leaf node.
struct HuffTree {
  uint32_t freq[NODES + 1];
  int parent[NODES + SYMBOLS];
  int child[NODES];
};

void Tree_Start(HuffTree* tree) {
  for (int i = 0; i < SYMBOLS; i++) {
    tree->freq[i] = 1;
    tree->child[i] = i + NODES;
    tree->parent[i + NODES] = i;
  }
  for (int i = 0, j = SYMBOLS; j <= ROOT; i += 2, j++) {
    tree->freq[j] = tree->freq[i] + tree->freq[i + 1];
    tree->child[j] = i;
    tree->parent[i] = tree->parent[i + 1] = j;
  }
  tree->freq[NODES] = 0xFFFF;  // stops the search for a node to swap with
  tree->parent[ROOT] = 0;
}

// Halves the frequencies and builds the tree again from the leaves.
void Tree_Rebuild(HuffTree* tree) {
  int leaves = 0;
  for (int i = 0; i < NODES; i++) {
    if (tree->child[i] >= NODES) {
      tree->freq[leaves] = (tree->freq[i] + 1) / 2;
      tree->child[leaves] = tree->child[i];
      leaves++;
    }
  }
  for (int i = 0, j = SYMBOLS; j < NODES; i += 2, j++) {
    uint32_t sum = tree->freq[i] + tree->freq[i + 1];
    int place = j;
    while (sum < tree->freq[place - 1]) place--;
    std::memmove(&tree->freq[place + 1], &tree->freq[place], sizeof(uint32_t) * size_t(j - place));
    std::memmove(&tree->child[place + 1], &tree->child[place], sizeof(int) * size_t(j - place));
    tree->freq[place] = sum;
    tree->child[place] = i;
  }
  for (int i = 0; i < NODES; i++) {
    int child = tree->child[i];
    tree->parent[child] = i;
    if (child < NODES) tree->parent[child + 1] = i;
  }
}

// Counts one more of symbol, swapping nodes upward so that frequencies stay in order.
void Tree_Update(HuffTree* tree, int symbol) {
  if (tree->freq[ROOT] == FREQ_LIMIT) Tree_Rebuild(tree);
  int node = tree->parent[symbol + NODES];
  do {
    uint32_t count = ++tree->freq[node];
    if (count > tree->freq[node + 1]) {
      int other = node + 1;
      while (count > tree->freq[other + 1]) other++;
      tree->freq[node] = tree->freq[other];
      tree->freq[other] = count;
      int mine = tree->child[node];
      int theirs = tree->child[other];
      tree->parent[mine] = other;
      if (mine < NODES) tree->parent[mine + 1] = other;
      tree->parent[theirs] = node;
      if (theirs < NODES) tree->parent[theirs + 1] = node;
      tree->child[other] = mine;
      tree->child[node] = theirs;
      node = other;
    }
    node = tree->parent[node];
  } while (node != 0);
}

// Bits most significant first; bits past the end read as 0.
struct BitReader {
  const uint8_t* data;
  int64_t length;
  int64_t next;     // next byte to load
  uint32_t buffer;  // bits waiting, top-aligned
  int count;
};

int BitReader_Get(BitReader* reader) {
  if (reader->count == 0) {
    reader->buffer = uint32_t(reader->next < reader->length ? reader->data[reader->next] : 0) << 24;
    reader->next++;
    reader->count = 8;
  }
  int bit = int(reader->buffer >> 31);
  reader->buffer <<= 1;
  reader->count--;
  return bit;
}

int BitReader_GetBits(BitReader* reader, int count) {
  int value = 0;
  for (int i = 0; i < count; i++) value = (value << 1) | BitReader_Get(reader);
  return value;
}

}  // namespace

struct LzhufEncoder;

struct Lzhuf {
  const char* classHandle = Lzhuf_Class;
  HuffTree tree;
  uint8_t ring[RING_SIZE];
  LzhufEncoder* encoder = nullptr;  // while a stream is encoded piece by piece
};

namespace {
void FreeEncoder(LzhufEncoder** encoder);
}  // namespace

int Lzhuf_Create(Lzhuf** codec) {
  CHECK_POINTER(codec);
  *codec = MEMORY_NEW(Lzhuf);
  return 1;
}

int Lzhuf_Destroy(Lzhuf** codec) {
  CHECK_POINTER(codec);
  CHECK_OBJECT(*codec, Lzhuf_Class);
  FreeEncoder(&(*codec)->encoder);
  MEMORY_DELETE(*codec);
  return 1;
}

static uint32_t ReadLittle32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

static void WriteLittle32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; i++) bytes[i] = uint8_t(value >> (8 * i));
}

int Lzhuf_HasTag(const uint8_t* data, int64_t length) {
  if (length < LZHUF_HEADER_SIZE) return 0;
  CHECK_POINTER(data);
  return std::memcmp(data, TAG, sizeof TAG) == 0;
}

int Lzhuf_GetSize(const uint8_t* header, int64_t streamLength, int64_t* size) {
  CHECK_POINTER(size);
  *size = 0;
  if (!Lzhuf_HasTag(header, streamLength)) return 0;
  int64_t announced = ~ReadLittle32(header + 4) & LZHUF_MAX_SIZE;
  if (announced == 0 || announced > LZHUF_MAX_EXPANSION * (streamLength - LZHUF_HEADER_SIZE)) {
    Debug_PrintError("Compressed size %I64d is not one %I64d bytes can hold\n", announced, streamLength);
    return 0;
  }
  *size = announced;
  return 1;
}

static int DecodeSymbol(HuffTree* tree, BitReader* reader) {
  int node = tree->child[ROOT];
  while (node < NODES) node = tree->child[node + BitReader_Get(reader)];
  int symbol = node - NODES;
  Tree_Update(tree, symbol);
  return symbol;
}

// The distance back, less one, of a match.
static int DecodePosition(BitReader* reader) {
  int first = BitReader_GetBits(reader, 8);
  int extra = POSITION.lengthOf[first] - 2;
  int low = first;
  for (int i = 0; i < extra; i++) low = (low << 1) | BitReader_Get(reader);
  return POSITION.upperOf[first] << 6 | (low & 0x3F);
}

static void StartRing(uint8_t* ring) {
  std::memset(ring, ' ', RING_START);
  std::memset(ring + RING_START, 0, RING_SIZE - RING_START);
}

int Lzhuf_Decompress(Lzhuf* codec, const uint8_t* data, int64_t length, uint8_t* out, int64_t size) {
  CHECK_OBJECT(codec, Lzhuf_Class);
  int64_t announced = 0;
  if (!Lzhuf_GetSize(data, length, &announced)) return 0;
  if (announced != size) {
    Debug_PrintError("Compressed size %I64d is not the size %I64d wanted\n", announced, size);
    return 0;
  }
  CHECK_POINTER(out);
  Tree_Start(&codec->tree);
  uint8_t* ring = codec->ring;
  StartRing(ring);
  BitReader reader = {data + LZHUF_HEADER_SIZE, length - LZHUF_HEADER_SIZE, 0, 0, 0};
  int r = RING_START;
  int64_t done = 0;
  while (done < size) {
    int symbol = DecodeSymbol(&codec->tree, &reader);
    if (symbol < 256) {
      out[done++] = ring[r] = uint8_t(symbol);
      r = (r + 1) & RING_MASK;
      continue;
    }
    int from = (r - DecodePosition(&reader) - 1) & RING_MASK;
    int64_t count = symbol - MATCH_BASE;
    if (count > size - done) count = size - done;  // a last match never runs past the size
    for (int64_t k = 0; k < count; k++) {
      out[done++] = ring[r] = ring[(from + k) & RING_MASK];
      r = (r + 1) & RING_MASK;
    }
  }
  return 1;
}

namespace {

// Bits most significant first into a buffer that goes to the sink whenever it fills. A stream that
// would pass the limit stops there (overflow); so does one whose sink failed.
struct BitWriter {
  uint8_t* out;  // LZHUF_OUTPUT_SIZE bytes
  int64_t used;
  uint32_t buffer;
  int count;
  int64_t sent;
  int64_t limit;
  LzhufSink sink;
  void* context;
  int overflow;
  int failed;
};

void BitWriter_Send(BitWriter* writer) {
  if (writer->used == 0 || writer->overflow || writer->failed) return;
  if (writer->sent + writer->used > writer->limit) {
    writer->overflow = 1;
    return;
  }
  writer->failed = !writer->sink(writer->context, writer->out, writer->used);
  writer->sent += writer->used;
  writer->used = 0;
}

void BitWriter_PutByte(BitWriter* writer, uint8_t byte) {
  if (writer->used == LZHUF_OUTPUT_SIZE) BitWriter_Send(writer);
  if (writer->used < LZHUF_OUTPUT_SIZE) writer->out[writer->used++] = byte;
}

void BitWriter_Put(BitWriter* writer, uint32_t bits, int count) {
  for (int i = count - 1; i >= 0; i--) {
    writer->buffer = (writer->buffer << 1) | ((bits >> i) & 1);
    if (++writer->count < 8) continue;
    BitWriter_PutByte(writer, uint8_t(writer->buffer));
    writer->buffer = 0;
    writer->count = 0;
  }
}

void BitWriter_Flush(BitWriter* writer) {
  if (writer->count) BitWriter_Put(writer, 0, 8 - writer->count);
  BitWriter_Send(writer);
}

void EncodeSymbol(HuffTree* tree, BitWriter* writer, int symbol) {
  uint8_t path[NODES];
  int depth = 0;
  for (int node = tree->parent[symbol + NODES]; node != ROOT; node = tree->parent[node]) path[depth++] = uint8_t(node & 1);
  while (depth > 0) BitWriter_Put(writer, path[--depth], 1);
  Tree_Update(tree, symbol);
}

void EncodePosition(BitWriter* writer, int position) {
  int upper = position >> 6;
  int length = POSITION.length[upper];
  BitWriter_Put(writer, uint32_t(POSITION.code[upper]) >> (8 - length), length);
  BitWriter_Put(writer, uint32_t(position & 0x3F), 6);
}

constexpr int HASH_BITS = 16;
constexpr int CHAIN_DEPTH = 512;
constexpr int LAZY_LIMIT = 32;  // a match this long is taken without looking one byte further

// Hash chains over the text: the blanks the ring starts with, then the data. Positions count from
// the text's start; the window holds the positions from base on, enough history for the ring (a
// candidate more than RING_SIZE back is gone from the decoder's ring) and the look-ahead.
struct MatchFinder {
  uint8_t* window;  // LZHUF_WINDOW_SIZE bytes
  int64_t base;
  int64_t available;  // positions below this are in the window
  int64_t end;        // the text's length once all data is given
  int64_t* head;      // last position of each hash, -1 for none
  int64_t* previous;  // by position & RING_MASK
  int64_t inserted;   // positions below this are in the chains
};

const uint8_t* Finder_At(const MatchFinder* finder, int64_t position) { return finder->window + (position - finder->base); }

uint32_t HashAt(const uint8_t* text) {
  uint32_t value = ReadLittle32(text);
  return (value * 2654435761u) >> (32 - HASH_BITS);
}

void Finder_InsertUpTo(MatchFinder* finder, int64_t position) {
  for (; finder->inserted < position && finder->inserted + SHORTEST <= finder->available; finder->inserted++) {
    uint32_t hash = HashAt(Finder_At(finder, finder->inserted));
    finder->previous[finder->inserted & RING_MASK] = finder->head[hash];
    finder->head[hash] = finder->inserted;
  }
}

struct Match {
  int length;
  int distance;
};

// The longest match at position, the nearest among equals; length 0 when none reaches SHORTEST.
Match Finder_Longest(MatchFinder* finder, int64_t position) {
  Match best = {0, 0};
  int64_t room = finder->end - position;
  if (room < SHORTEST) return best;
  int limit = room < LONGEST ? int(room) : LONGEST;
  Finder_InsertUpTo(finder, position);
  const uint8_t* here = Finder_At(finder, position);
  int64_t candidate = finder->head[HashAt(here)];
  for (int depth = 0; candidate >= 0 && position - candidate <= RING_SIZE && depth < CHAIN_DEPTH; depth++) {
    const uint8_t* there = Finder_At(finder, candidate);
    if (there[best.length] == here[best.length]) {
      int length = 0;
      while (length < limit && there[length] == here[length]) length++;
      if (length > best.length) {
        best = {length, int(position - candidate)};
        if (length == limit) break;
      }
    }
    int64_t older = finder->previous[candidate & RING_MASK];
    if (older >= candidate) break;
    candidate = older;
  }
  if (best.length < SHORTEST) best = {0, 0};
  return best;
}

}  // namespace

// One stream being encoded: the parse goes as far as the data given allows, so that the stream
// does not depend on how the data was cut into pieces.
struct LzhufEncoder {
  MatchFinder finder;
  BitWriter writer;
  int64_t position;  // next text position to encode
  Match match;       // the match at position, when known
  int matchKnown;
};

namespace {

// Greedy parse with one byte of lazy look-ahead, while the window holds the look-ahead of the
// position and the next one (all the rest once the data is complete).
void EncodeAvailable(HuffTree* tree, LzhufEncoder* e) {
  MatchFinder* finder = &e->finder;
  BitWriter* writer = &e->writer;
  while (e->position < finder->end && !writer->overflow && !writer->failed) {
    int64_t needed = e->position + LONGEST + 1;
    if (finder->available < (needed < finder->end ? needed : finder->end)) return;
    if (!e->matchKnown) e->match = Finder_Longest(finder, e->position);
    e->matchKnown = 0;
    Match match = e->match;
    if (match.length && match.length < LAZY_LIMIT) {
      Match next = Finder_Longest(finder, e->position + 1);
      if (next.length > match.length) {
        EncodeSymbol(tree, writer, *Finder_At(finder, e->position));
        e->position++;
        e->match = next;
        e->matchKnown = 1;
        continue;
      }
    }
    if (match.length) {
      EncodeSymbol(tree, writer, MATCH_BASE + match.length);
      EncodePosition(writer, match.distance - 1);
      e->position += match.length;
    } else {
      EncodeSymbol(tree, writer, *Finder_At(finder, e->position));
      e->position++;
    }
  }
}

// Drops the window's bytes that neither the ring's history nor the chains reach any more.
void SlideWindow(MatchFinder* finder, int64_t position) {
  int64_t oldest = (finder->inserted < position ? finder->inserted : position) - RING_SIZE;
  if (oldest <= finder->base) return;
  int64_t kept = finder->available - oldest;
  std::memmove(finder->window, Finder_At(finder, oldest), size_t(kept));
  finder->base = oldest;
}

void FreeEncoder(LzhufEncoder** encoder) {
  if (!*encoder) return;
  LzhufEncoder* e = *encoder;
  MEMORY_FREE(e->writer.out, LZHUF_OUTPUT_SIZE);
  MEMORY_FREE(e->finder.previous, sizeof(int64_t) * RING_SIZE);
  MEMORY_FREE(e->finder.head, sizeof(int64_t) << HASH_BITS);
  MEMORY_FREE(e->finder.window, LZHUF_WINDOW_SIZE);
  MEMORY_DELETE(*encoder);
}

}  // namespace

int64_t Lzhuf_CompressBound(int64_t length) {
  // A symbol's code is at most 24 bits deep in a tree whose root stays below 0x8000.
  return LZHUF_HEADER_SIZE + 3 * length + 8;
}

int Lzhuf_EncodeStart(Lzhuf* codec, int64_t length, int64_t limit, LzhufSink sink, void* context) {
  CHECK_OBJECT(codec, Lzhuf_Class);
  CHECK_ASSERT(sink != nullptr, "No sink for the stream\n");
  FreeEncoder(&codec->encoder);
  if (length <= 0 || length > LZHUF_MAX_SIZE || limit < LZHUF_HEADER_SIZE) return 0;
  LzhufEncoder* e = MEMORY_NEW(LzhufEncoder);
  codec->encoder = e;
  MatchFinder* finder = &e->finder;
  finder->window = static_cast<uint8_t*>(MEMORY_ALLOC(LZHUF_WINDOW_SIZE));
  finder->head = static_cast<int64_t*>(MEMORY_ALLOC(sizeof(int64_t) << HASH_BITS));
  finder->previous = static_cast<int64_t*>(MEMORY_ALLOC(sizeof(int64_t) * RING_SIZE));
  std::memset(finder->window, ' ', RING_START);
  std::memset(finder->head, 0xFF, sizeof(int64_t) << HASH_BITS);
  finder->available = RING_START;
  finder->end = RING_START + length;
  e->writer = BitWriter{static_cast<uint8_t*>(MEMORY_ALLOC(LZHUF_OUTPUT_SIZE)), 0, 0, 0, 0, limit, sink, context, 0, 0};
  std::memcpy(e->writer.out, TAG, sizeof TAG);
  WriteLittle32(e->writer.out + 4, ~uint32_t(length));
  e->writer.used = LZHUF_HEADER_SIZE;
  e->position = RING_START;
  Tree_Start(&codec->tree);
  return 1;
}

int Lzhuf_EncodeFeed(Lzhuf* codec, const uint8_t* data, int64_t length) {
  CHECK_OBJECT(codec, Lzhuf_Class);
  LzhufEncoder* e = codec->encoder;
  CHECK_ASSERT(e != nullptr, "No stream being encoded\n");
  MatchFinder* finder = &e->finder;
  if (length > finder->end - finder->available) {
    Debug_PrintError("More data than the stream announced (%I64d bytes)\n", finder->end - RING_START);
    e->writer.failed = 1;
  }
  while (length > 0 && !e->writer.overflow && !e->writer.failed) {
    if (finder->available - finder->base == LZHUF_WINDOW_SIZE) SlideWindow(finder, e->position);
    int64_t room = LZHUF_WINDOW_SIZE - (finder->available - finder->base);
    int64_t count = length < room ? length : room;
    std::memcpy(finder->window + (finder->available - finder->base), data, size_t(count));
    finder->available += count;
    data += count;
    length -= count;
    EncodeAvailable(&codec->tree, e);
  }
  return !e->writer.overflow && !e->writer.failed;
}

int Lzhuf_EncodeFinish(Lzhuf* codec, int64_t* written) {
  CHECK_OBJECT(codec, Lzhuf_Class);
  CHECK_POINTER(written);
  LzhufEncoder* e = codec->encoder;
  CHECK_ASSERT(e != nullptr, "No stream being encoded\n");
  *written = 0;
  if (e->finder.available != e->finder.end && !e->writer.failed && !e->writer.overflow) {
    Debug_PrintError("Less data than the stream announced (%I64d of %I64d bytes)\n", e->finder.available - RING_START,
                     e->finder.end - RING_START);
    e->writer.failed = 1;
  }
  BitWriter_Flush(&e->writer);
  int done = !e->writer.overflow && !e->writer.failed;
  if (done) *written = e->writer.sent;
  FreeEncoder(&codec->encoder);
  return done;
}

namespace {

struct BufferSink {
  uint8_t* out;
  int64_t used;
};

int WriteToBuffer(void* context, const uint8_t* data, int64_t length) {
  auto* buffer = static_cast<BufferSink*>(context);
  std::memcpy(buffer->out + buffer->used, data, size_t(length));
  buffer->used += length;
  return 1;
}

}  // namespace

int Lzhuf_Compress(Lzhuf* codec, const uint8_t* data, int64_t length, uint8_t* out, int64_t capacity,
                   int64_t* written) {
  CHECK_OBJECT(codec, Lzhuf_Class);
  CHECK_POINTER(written);
  *written = 0;
  BufferSink buffer = {out, 0};
  if (!Lzhuf_EncodeStart(codec, length, capacity, WriteToBuffer, &buffer)) return 0;
  CHECK_POINTER(data);
  CHECK_POINTER(out);
  Lzhuf_EncodeFeed(codec, data, length);
  return Lzhuf_EncodeFinish(codec, written);
}

namespace {

int Codec_Create(void** state) {
  Lzhuf* codec = nullptr;
  Lzhuf_Create(&codec);
  *state = codec;
  return 1;
}

int Codec_Destroy(void** state) {
  Lzhuf* codec = static_cast<Lzhuf*>(*state);
  *state = nullptr;
  return Lzhuf_Destroy(&codec);
}

int Codec_Decompress(void* state, const uint8_t* data, int64_t length, uint8_t* out, int64_t size) {
  return Lzhuf_Decompress(static_cast<Lzhuf*>(state), data, length, out, size);
}

int Codec_Size(void*, const uint8_t* head, int64_t storedSize, int64_t* size) {
  return Lzhuf_GetSize(head, storedSize, size);
}

int Codec_TagTest(void*, const uint8_t* data, int64_t length) { return Lzhuf_HasTag(data, length); }

}  // namespace

int Lzhuf_AddCodec(Container* container) {
  return Container_AddCodec(container, "Comp2", "1.00", Codec_Create, Codec_Destroy, Codec_Decompress, Codec_Size,
                            Codec_TagTest);
}
