// libFuzzer target: peer wire messages. The first three bytes choose the torrent (piece count and
// last piece size) and whether the connection uses the Fast extension; the rest is framed and
// parsed as a peer's byte stream would be. Accepted messages must hold only what the torrent allows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "BASE/peerwire.h"
#include "corelib/memory.h"

namespace {

// Size of every piece except the last.
constexpr int32_t kPieceLength = 32768;

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "peerwire_fuzz: %s\n", what);
  std::abort();
}

int32_t PieceSize(const PeerWireRules& rules, int32_t index) {
  return index == rules.pieceCount - 1 ? rules.lastPieceSize : rules.pieceLength;
}

// The end is computed in 64 bits so that begin + length cannot overflow. With a last piece of 257
// bytes, begin 200 and length 57 fit, but length 58 does not.
bool InsideTorrent(const PeerWireRules& rules, const PeerMessage& m) {
  if (m.index < 0 || m.index >= rules.pieceCount) return false;
  int64_t end = int64_t(m.begin) + m.length;
  return m.begin >= 0 && m.length > 0 && m.length <= 131072 && end <= PieceSize(rules, m.index);
}

// message points at the 4-byte length prefix, so end is one past the message body.
void Check(const PeerWireRules& rules, const PeerMessage& m, const uint8_t* message, int32_t length) {
  const uint8_t* end = message + 4 + length;
  switch (m.id) {
    case PEERWIRE_HAVE:
    case PEERWIRE_SUGGEST:
    case PEERWIRE_ALLOW_FAST:
      Require(m.index >= 0 && m.index < rules.pieceCount, "index outside the torrent");
      break;
    case PEERWIRE_REQUEST:
    case PEERWIRE_CANCEL:
    case PEERWIRE_REJECT:
      Require(InsideTorrent(rules, m), "block request outside its piece");
      break;
    case PEERWIRE_PIECE:
      Require(InsideTorrent(rules, m), "block outside its piece");
      // 13 = 4 prefix + 1 id + 4 index + 4 begin, so the block data must fill the rest of the
      // message exactly.
      Require(m.data == message + 13 && m.data + m.dataLength == end, "block beyond its message");
      break;
    case PEERWIRE_BITFIELD:
      // One bit per piece, rounded up: 10 pieces need 2 bytes.
      Require(m.dataLength == (rules.pieceCount + 7) / 8 && m.data + m.dataLength == end, "bitfield size");
      break;
    case PEERWIRE_PORT:
      // 3 = the id byte plus a 2-byte port.
      Require(length == 3 && m.port >= 0 && m.port <= 65535, "port message");
      break;
    case PEERWIRE_KEEPALIVE:
      Require(length == 0, "keep-alive with a body");
      break;
    // Any other id must be a bare id byte, and ids from PEERWIRE_SUGGEST upward are only accepted
    // with the Fast extension.
    default:
      Require(length == 1, "message without a body has one");
      Require(rules.fast || m.id < PEERWIRE_SUGGEST, "Fast message without the extension");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_Init(MEMORY_MAXIMUM);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  PeerWireRules rules{};
  // 14 bits give 0 to 16383 pieces; 0xC0 0x05 gives 5.
  rules.pieceCount = (data[0] << 8 | data[1]) & 0x3FFF;
  rules.pieceLength = kPieceLength;
  // Ranges from 1 to 1 + 127 * 256 = 32513, always below kPieceLength; it is 0 when there are no
  // pieces.
  rules.lastPieceSize = rules.pieceCount ? 1 + (data[2] & 0x7F) * 256 : 0;
  rules.fast = data[2] >> 7;
  const uint8_t* held = data + 3;
  int64_t left = int64_t(size) - 3;
  // Stops at the first incomplete frame or refused message; otherwise it moves past the prefix and
  // body to the next frame.
  for (;;) {
    int complete = 0;
    int32_t length = 0;
    if (!PeerWire_Frame(held, left, &complete, &length) || !complete) break;
    PeerMessage message;
    char reason[PEERWIRE_REASON_SIZE];
    if (!PeerWire_Parse(&rules, held, left, &message, reason, sizeof reason)) {
      Require(reason[0] != 0, "refusal without a reason");
      break;
    }
    Check(rules, message, held, length);
    held += 4 + length;
    left -= 4 + int64_t(length);
  }
  uint8_t infoHash[20];
  // Repeats the input's bytes cyclically; size is at least 3 here.
  for (size_t i = 0; i < sizeof infoHash; i++) infoHash[i] = data[i % size];
  int32_t set[16];
  int count = 0;
  IpAddress peer{{data[0], data[1], data[2], 7}};
  PeerWire_AllowedFastSet(peer, infoHash, rules.pieceCount, 16, set, &count);
  // The set must hold min(pieceCount, 16) distinct pieces inside the torrent; with 0 pieces it
  // holds none.
  Require(count == (rules.pieceCount < 16 ? rules.pieceCount : 16), "allowed-fast set size");
  for (int i = 0; i < count; i++) {
    Require(set[i] >= 0 && set[i] < rules.pieceCount, "allowed-fast piece outside the torrent");
    for (int j = 0; j < i; j++) Require(set[i] != set[j], "allowed-fast piece twice");
  }
  return 0;
}
