/*
 * Checks peer wire messages held in a byte buffer. PeerWire_Frame reads the 4-byte big-endian
 * length prefix and says whether the whole message is held. PeerWire_Parse frames the message,
 * then finds its id in kLayouts to get the fixed length, the log prefix and which fields follow,
 * and ParseFields decodes those fields against the torrent's piece count and sizes. Every
 * rejection goes through Refuse, which returns 0 with the formatted reason.
 * PeerWire_AllowedFastSet builds the BEP 6 set from a chain of SHA-1 digests.
 */
#include "BASE/peerwire.h"

#include <cstdarg>
#include <cstring>

#include "BASE/slicequ.h"
#include "corelib/debug.h"
#include "corelib/sha1.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "BASE/peerwire";

namespace {

// Big-endian read of four bytes: 00 00 01 02 gives 258.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// What follows the id.
enum Fields { kNothing, kIndex, kBlock, kBitfield, kPiece, kPort };

struct Layout {
  int id;
  const char* prefix;    // of the connection's log lines about it
  const char* fastName;  // Fast extension messages only
  // The id byte plus fixed fields: Have is 5 (id and a 4-byte index), Request is 13 (id and three
  // 4-byte values).
  int32_t length;        // id and payload; 0 when it varies
  Fields fields;
};

const Layout kLayouts[] = {
    {PEERWIRE_CHOKE, "[Read]  Choke", nullptr, 1, kNothing},
    {PEERWIRE_UNCHOKE, "[Read]  Unchoke", nullptr, 1, kNothing},
    {PEERWIRE_INTERESTED, "[Read]  Interested", nullptr, 1, kNothing},
    {PEERWIRE_NOT_INTERESTED, "[Read]  Not Interested", nullptr, 1, kNothing},
    {PEERWIRE_HAVE, "[Read]  Have", nullptr, 5, kIndex},
    {PEERWIRE_BITFIELD, "[Read]  BitField", nullptr, 0, kBitfield},
    {PEERWIRE_REQUEST, "[Read]  Request", nullptr, 13, kBlock},
    {PEERWIRE_PIECE, "[Read]  Piece", nullptr, 0, kPiece},
    {PEERWIRE_CANCEL, "[Read]  Cancel", nullptr, 13, kBlock},
    {PEERWIRE_PORT, "[Read]  Port", nullptr, 3, kPort},
    {PEERWIRE_SUGGEST, "[Read] Fast-Suggest", "Suggest", 5, kIndex},
    {PEERWIRE_HAVE_ALL, "[Read] Fast-HaveAll", "HaveAll", 1, kNothing},
    {PEERWIRE_HAVE_NONE, "[Read] Fast-HaveNone", "HaveNone", 1, kNothing},
    {PEERWIRE_REJECT, "[Read] Fast-HaveReject", "Reject", 13, kBlock},
    {PEERWIRE_ALLOW_FAST, "[Read] Fast-HaveAllowFast", "AllowFast", 5, kIndex},
};

// Linear search over the table; ids it does not list, such as 10 to 12, give nullptr.
const Layout* LayoutOf(int id) {
  for (const Layout& layout : kLayouts)
    if (layout.id == id) return &layout;
  return nullptr;
}

// Always returns 0, so callers can write "return Refuse(...)" to reject and record the reason in
// one step.
int Refuse(char* reason, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Text_FormatV(reason, size, format, args);
  va_end(args);
  return 0;
}

// Only the index pieceCount - 1 gets lastPieceSize. With 10 pieces, index 9 is the short one and 0
// to 8 use pieceLength.
int32_t PieceSize(const PeerWireRules* rules, uint32_t index) {
  return int32_t(index) == rules->pieceCount - 1 ? rules->lastPieceSize : rules->pieceLength;
}

bool ValidBlock(const PeerWireRules* rules, uint32_t index, uint32_t begin, uint32_t length) {
  // The index is checked first so that PieceSize is only asked about a piece inside the torrent.
  if (index >= uint32_t(rules->pieceCount)) return false;
  return Slice_IsValidRequest(index, begin, length, rules->pieceCount, PieceSize(rules, index));
}

// Rounds up to whole bytes (10 pieces need 2 bytes). The 64-bit sum keeps +7 from overflowing near
// INT32_MAX.
int32_t BitfieldBytes(const PeerWireRules* rules) { return int32_t((int64_t(rules->pieceCount) + 7) / 8); }

bool SpareBitsClear(const PeerWireRules* rules, const uint8_t* bytes, int32_t length) {
  int used = rules->pieceCount % 8;
  // With 10 pieces, used is 2 and the mask 0xFF >> 2 = 0x3F, so the low six bits of the last byte
  // must be zero. The length test keeps an empty bitfield from reading bytes[-1].
  return used == 0 || length == 0 || (bytes[length - 1] & (0xFF >> used)) == 0;
}

// payload starts after the id byte, and length still counts that byte. For fixed layouts, Parse
// has already matched the length, so these reads stay inside the message.
int ParseFields(const PeerWireRules* rules, const Layout& layout, int32_t length, const uint8_t* payload,
                PeerMessage* parsed, char* reason, int size) {
  const char* prefix = layout.prefix;
  switch (layout.fields) {
    case kNothing:
      return 1;
    case kIndex: {
      uint32_t index = Get32(payload);
      parsed->index = int32_t(index);
      // The unsigned compare also rejects values whose top bit is set, which would be negative as
      // int32.
      if (index < uint32_t(rules->pieceCount)) return 1;
      return Refuse(reason, size, "%s (Failed; Index invalid (%d >= %d)", prefix, int32_t(index), rules->pieceCount);
    }
    case kBlock: {
      uint32_t index = Get32(payload), begin = Get32(payload + 4), wanted = Get32(payload + 8);
      *parsed = PeerMessage{parsed->id, int32_t(index), int32_t(begin), int32_t(wanted), 0, nullptr, 0};
      if (ValidBlock(rules, index, begin, wanted)) return 1;
      return Refuse(reason, size, "%s (Failed; Not valid %d:%d:%d)", prefix, int32_t(index), int32_t(begin),
                    int32_t(wanted));
    }
    case kBitfield: {
      // The bitfield's byte count excludes the id byte.
      int32_t bytes = length - 1;
      if (bytes != BitfieldBytes(rules))
        return Refuse(reason, size, "%s (Failed; Message length (%d != %d)", prefix, bytes, BitfieldBytes(rules));
      if (!SpareBitsClear(rules, payload, bytes)) return Refuse(reason, size, "%s (Failed; Spare bits set)", prefix);
      parsed->data = payload;
      parsed->dataLength = bytes;
      return 1;
    }
    case kPiece: {
      // A Piece message must hold at least the id, the index and the begin offset (1 + 4 + 4).
      if (length < 9) return Refuse(reason, size, "%s (Failed; Message length (%d < %d)", prefix, length, 9);
      uint32_t index = Get32(payload), begin = Get32(payload + 4);
      // A length field of 16393 leaves a block of 16384 bytes, starting at payload + 8.
      int32_t block = length - 9;
      *parsed = PeerMessage{parsed->id, int32_t(index), int32_t(begin), block, 0, payload + 8, block};
      if (ValidBlock(rules, index, begin, uint32_t(block))) return 1;
      return Refuse(reason, size, "%s (Failed; Not valid %d:%d:%d)", prefix, int32_t(index), int32_t(begin), block);
    }
    case kPort:
      // The DHT port, big-endian.
      parsed->port = payload[0] << 8 | payload[1];
      return 1;
  }
  // Reached only for a fields value outside the enum.
  return 0;
}

}  // namespace

// Both outputs are zeroed first, so every early return leaves them at 0.
int PeerWire_Frame(const uint8_t* bytes, int64_t held, int* complete, int32_t* length) {
  CHECK_POINTER(complete);
  CHECK_POINTER(length);
  *complete = 0;
  *length = 0;
  // Too few bytes to read a prefix is not an error: the caller waits for more.
  if (held < PEERWIRE_PREFIX) return 1;
  CHECK_POINTER(bytes);
  uint32_t field = Get32(bytes);
  *length = int32_t(field);
  // The field is compared as unsigned, so values with the top bit set are refused too. *length
  // already holds the field, so callers can report it.
  if (field > uint32_t(PEERWIRE_MAX_LENGTH)) return 0;
  *complete = held >= PEERWIRE_PREFIX + int64_t(field) ? 1 : 0;
  return 1;
}

int PeerWire_Parse(const PeerWireRules* rules, const uint8_t* message, int64_t size, PeerMessage* parsed,
                   char* reason, int reasonSize) {
  CHECK_POINTER(rules);
  CHECK_POINTER(parsed);
  CHECK_POINTER(reason);
  CHECK_ASSERT(rules->pieceCount >= 0 && rules->pieceLength > 0 &&
                   (rules->pieceCount == 0 || (rules->lastPieceSize > 0 && rules->lastPieceSize <= rules->pieceLength)),
               "Invalid message rules (%d:%d:%d)\n", rules->pieceCount, rules->pieceLength, rules->lastPieceSize);
  *parsed = PeerMessage{};
  // Emptied so that an accepted message leaves no stale reason behind.
  Text_Copy(reason, "", reasonSize);
  int complete = 0;
  int32_t length = 0;
  if (!PeerWire_Frame(message, size, &complete, &length))
    return Refuse(reason, reasonSize, "[Read]  Message too long (%u > %d)", uint32_t(length),
                  PEERWIRE_MAX_LENGTH);
  if (!complete) return Refuse(reason, reasonSize, "[Read]  Message incomplete (%d bytes held)", int(size));
  // A zero length field is a keep-alive, which has no id byte.
  if (length == 0) {
    parsed->id = PEERWIRE_KEEPALIVE;
    return 1;
  }
  parsed->id = message[PEERWIRE_PREFIX];
  const Layout* layout = LayoutOf(parsed->id);
  if (!layout) return Refuse(reason, reasonSize, "[Read]  Unknown [%d]", parsed->id);
  // Fast extension ids count as protocol errors unless rules->fast is set.
  if (layout->fastName && !rules->fast)
    return Refuse(reason, reasonSize,
                  "[Read] Fast-%s message received when FastExtension is not enabled on the connection",
                  layout->fastName);
  // A layout length of 0 marks a variable size (Bitfield, Piece), which ParseFields checks itself.
  if (layout->length && length != layout->length)
    return Refuse(reason, reasonSize, "%s (Failed; Message length (%d != %d)", layout->prefix, length,
                  layout->length);
  return ParseFields(rules, *layout, length, message + PEERWIRE_PREFIX + 1, parsed, reason, reasonSize);
}

const char* PeerWire_MessageName(int id) {
  static const char* const kNames[] = {"Choke",  "Unchoke", "Int",         "NotInt",      "Have",
                                       "BitField", "Request", "Piece",     "Cancel",      "Port",
                                       nullptr,  nullptr,   nullptr,       "FastSuggest", "FastHaveAll",
                                       "FastHaveNone", "FastReject", "FastAllowFast"};
  // Ids 10 to 12, ids past the table and negative ids (the keep-alive's -1 among them) all give
  // "Unknown".
  if (id < 0 || id >= int(sizeof kNames / sizeof kNames[0]) || !kNames[id]) return "Unknown";
  return kNames[id];
}

// set must have room for k entries. An empty torrent or k of 0 or less returns an empty set before
// set is checked.
int PeerWire_AllowedFastSet(IpAddress peer, const uint8_t infoHash[20], int32_t pieceCount, int k, int32_t* set,
                            int* count) {
  CHECK_POINTER(infoHash);
  CHECK_POINTER(count);
  *count = 0;
  if (pieceCount <= 0 || k <= 0) return 1;
  CHECK_POINTER(set);
  // A torrent with no more than k pieces gets every piece, in ascending order.
  if (pieceCount <= k) {
    for (int32_t piece = 0; piece < pieceCount; piece++) set[(*count)++] = piece;
    return 1;
  }
  // The seed is the address's first three octets, a zero byte, then the 20-byte info hash.
  uint8_t seed[4 + SHA1_DIGEST_SIZE] = {peer.octet[0], peer.octet[1], peer.octet[2], 0};
  std::memcpy(seed + 4, infoHash, SHA1_DIGEST_SIZE);
  uint8_t x[SHA1_DIGEST_SIZE];
  Sha1_Compute(seed, sizeof seed, x);
  for (;;) {
    for (int word = 0; word < 5; word++) {
      // Each digest yields five 32-bit words, each reduced mod pieceCount. With 256 pieces, the
      // word 0x00000105 gives piece 5.
      int32_t index = int32_t(Get32(x + 4 * word) % uint32_t(pieceCount));
      bool known = false;
      // Duplicates are skipped by a linear scan, so the set stays distinct.
      for (int i = 0; i < *count && !known; i++) known = set[i] == index;
      if (!known) set[(*count)++] = index;
      if (*count == k) return 1;
    }
    uint8_t previous[SHA1_DIGEST_SIZE];
    std::memcpy(previous, x, sizeof x);
    // The next digest is the SHA-1 of the previous one.
    Sha1_Compute(previous, sizeof previous, x);
  }
}
