#include "BASE/peerwire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void Put32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; i++) out[i] = uint8_t(value >> (24 - 8 * i));
}

// A length field and exactly the given body bytes (for wrong lengths).
Bytes Raw(uint32_t length, const Bytes& body) {
  Bytes message(4 + body.size());
  Put32(message.data(), length);
  std::copy(body.begin(), body.end(), message.begin() + 4);
  return message;
}

// A message with the given id, 32-bit fields and trailing bytes; the length field counts them.
Bytes Message(int id, std::initializer_list<uint32_t> fields = {}, const Bytes& tail = {}) {
  Bytes body(1 + 4 * fields.size() + tail.size());
  body[0] = uint8_t(id);
  uint8_t* at = body.data() + 1;
  for (uint32_t field : fields) {
    Put32(at, field);
    at += 4;
  }
  std::copy(tail.begin(), tail.end(), at);
  return Raw(uint32_t(body.size()), body);
}

// Ten pieces of 32 KiB, the last one 1,000 bytes.
constexpr PeerWireRules kFast{10, 32768, 1000, 1};
constexpr PeerWireRules kPlain{10, 32768, 1000, 0};

struct Outcome {
  int ok;
  PeerMessage message;
  std::string reason;
};

Outcome Parse(const PeerWireRules& rules, const Bytes& bytes) {
  Outcome outcome{};
  char reason[PEERWIRE_REASON_SIZE];
  outcome.ok = PeerWire_Parse(&rules, bytes.data(), int64_t(bytes.size()), &outcome.message, reason, sizeof reason);
  outcome.reason = reason;
  return outcome;
}

TEST(PeerWire, FramingWaitsForWholeMessagesAndRefusesOversizedOnes) {
  struct Case {
    Bytes held;
    int ok, complete;
    int32_t length;
  } cases[] = {
      {{}, 1, 0, 0},
      {{0, 0, 0}, 1, 0, 0},  // three bytes are never a message, not even a keep-alive
      {{0, 0, 0, 0}, 1, 1, 0},
      {{0, 0, 0, 5, 4, 0, 0}, 1, 0, 5},
      {{0, 0, 0, 5, 4, 0, 0, 0, 9}, 1, 1, 5},
      {{0, 0, 0, 5, 4, 0, 0, 0, 9, 0, 0}, 1, 1, 5},   // the next message's bytes do not matter
      {{0x00, 0x02, 0x00, 0x0D}, 1, 0, 131085},       // the largest length is accepted
      {{0x00, 0x02, 0x00, 0x0E}, 0, 0, 131086},       // one more ends the connection at once
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0, 0, -1},
  };
  for (const Case& c : cases) {
    int complete = -1;
    int32_t length = -7;
    EXPECT_EQ(PeerWire_Frame(c.held.data(), int64_t(c.held.size()), &complete, &length), c.ok) << c.held.size();
    EXPECT_EQ(complete, c.complete) << c.held.size();
    EXPECT_EQ(length, c.length) << c.held.size();
  }
}

TEST(PeerWire, MessagesArriveWholeWhenDeliveredOneByteAtATime) {
  std::vector<Bytes> messages = {Message(PEERWIRE_UNCHOKE), Raw(0, {}), Message(PEERWIRE_HAVE, {3}),
                                 Message(PEERWIRE_PIECE, {9, 0}, Bytes(1000, 0xAB)), Raw(0, {})};
  Bytes stream;
  for (const Bytes& m : messages) stream.insert(stream.end(), m.begin(), m.end());
  Bytes held;
  std::vector<int> ids;
  for (uint8_t byte : stream) {
    held.push_back(byte);
    int complete = 0;
    int32_t length = 0;
    ASSERT_EQ(PeerWire_Frame(held.data(), int64_t(held.size()), &complete, &length), 1);
    if (!complete) continue;
    ASSERT_EQ(held.size(), size_t(length) + 4);
    Outcome outcome = Parse(kFast, held);
    ASSERT_EQ(outcome.ok, 1) << outcome.reason;
    ids.push_back(outcome.message.id);
    held.clear();
  }
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(ids, (std::vector<int>{PEERWIRE_UNCHOKE, PEERWIRE_KEEPALIVE, PEERWIRE_HAVE, PEERWIRE_PIECE,
                                   PEERWIRE_KEEPALIVE}));
}

TEST(PeerWire, AcceptedMessagesCarryTheirFields) {
  Outcome have = Parse(kPlain, Message(PEERWIRE_HAVE, {9}));
  ASSERT_EQ(have.ok, 1) << have.reason;
  EXPECT_EQ(have.message.index, 9);

  Bytes field{0xFF, 0xC0};
  Bytes bitfieldBytes = Message(PEERWIRE_BITFIELD, {}, field);
  Outcome bitfield = Parse(kPlain, bitfieldBytes);
  ASSERT_EQ(bitfield.ok, 1) << bitfield.reason;
  ASSERT_EQ(bitfield.message.dataLength, 2);
  EXPECT_EQ(Bytes(bitfield.message.data, bitfield.message.data + 2), field);

  Outcome request = Parse(kPlain, Message(PEERWIRE_REQUEST, {9, 500, 500}));
  ASSERT_EQ(request.ok, 1) << request.reason;
  EXPECT_EQ(request.message.index, 9);
  EXPECT_EQ(request.message.begin, 500);
  EXPECT_EQ(request.message.length, 500);

  Bytes block(1000);
  for (size_t i = 0; i < block.size(); i++) block[i] = uint8_t(i * 31);
  Bytes pieceBytes = Message(PEERWIRE_PIECE, {9, 0}, block);
  Outcome piece = Parse(kPlain, pieceBytes);
  ASSERT_EQ(piece.ok, 1) << piece.reason;
  EXPECT_EQ(piece.message.length, 1000);
  EXPECT_EQ(piece.message.data, pieceBytes.data() + 13);
  EXPECT_EQ(Bytes(piece.message.data, piece.message.data + 1000), block);

  Bytes portBytes = Raw(3, {PEERWIRE_PORT, 0x1A, 0xE1});
  Outcome port = Parse(kPlain, portBytes);
  ASSERT_EQ(port.ok, 1) << port.reason;
  EXPECT_EQ(port.message.port, 6881);

  Outcome reject = Parse(kFast, Message(PEERWIRE_REJECT, {2, 16384, 16384}));
  ASSERT_EQ(reject.ok, 1) << reject.reason;
  EXPECT_EQ(reject.message.begin, 16384);

  // The largest block in the largest piece.
  PeerWireRules big{4, 262144, 262144, 0};
  Outcome largest = Parse(big, Message(PEERWIRE_PIECE, {3, 131072}, Bytes(131072, 1)));
  EXPECT_EQ(largest.ok, 1) << largest.reason;
}

// Every message checked against ten pieces, the last one 1,000 bytes long.
TEST(PeerWire, HostileMessagesAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    PeerWireRules rules;
    Bytes bytes;
    int ok;
    int id;
    std::string reason;
  } cases[] = {
      {"keep-alive", kPlain, Raw(0, {}), 1, PEERWIRE_KEEPALIVE, ""},
      {"choke", kPlain, Message(PEERWIRE_CHOKE), 1, PEERWIRE_CHOKE, ""},
      {"long choke", kPlain, Raw(2, {0, 0}), 0, 0, "[Read]  Choke (Failed; Message length (2 != 1)"},
      {"long unchoke", kPlain, Raw(5, {1, 0, 0, 0, 0}), 0, 0, "[Read]  Unchoke (Failed; Message length (5 != 1)"},
      {"long interested", kPlain, Raw(2, {2, 0}), 0, 0, "[Read]  Interested (Failed; Message length (2 != 1)"},
      {"long not interested", kPlain, Raw(2, {3, 0}), 0, 0,
       "[Read]  Not Interested (Failed; Message length (2 != 1)"},
      {"have last", kPlain, Message(PEERWIRE_HAVE, {9}), 1, PEERWIRE_HAVE, ""},
      {"have count", kPlain, Message(PEERWIRE_HAVE, {10}), 0, 0, "[Read]  Have (Failed; Index invalid (10 >= 10)"},
      {"have negative", kPlain, Message(PEERWIRE_HAVE, {0xFFFFFFFF}), 0, 0,
       "[Read]  Have (Failed; Index invalid (-1 >= 10)"},
      {"short have", kPlain, Raw(4, {4, 0, 0, 1}), 0, 0, "[Read]  Have (Failed; Message length (4 != 5)"},
      {"long bitfield", kPlain, Message(PEERWIRE_BITFIELD, {}, {0xFF, 0xC0, 0}), 0, 0,
       "[Read]  BitField (Failed; Message length (3 != 2)"},
      {"short bitfield", kPlain, Message(PEERWIRE_BITFIELD, {}, {0xFF}), 0, 0,
       "[Read]  BitField (Failed; Message length (1 != 2)"},
      {"bitfield spare bits", kPlain, Message(PEERWIRE_BITFIELD, {}, {0xFF, 0xE0}), 0, 0,
       "[Read]  BitField (Failed; Spare bits set)"},
      {"request last byte", kPlain, Message(PEERWIRE_REQUEST, {9, 999, 1}), 1, PEERWIRE_REQUEST, ""},
      {"request past piece", kPlain, Message(PEERWIRE_REQUEST, {9, 0, 1001}), 0, 0,
       "[Read]  Request (Failed; Not valid 9:0:1001)"},
      {"request index", kPlain, Message(PEERWIRE_REQUEST, {10, 0, 16384}), 0, 0,
       "[Read]  Request (Failed; Not valid 10:0:16384)"},
      {"request empty", kPlain, Message(PEERWIRE_REQUEST, {0, 0, 0}), 0, 0, "[Read]  Request (Failed; Not valid 0:0:0)"},
      {"request huge", kPlain, Message(PEERWIRE_REQUEST, {0, 0, 131073}), 0, 0,
       "[Read]  Request (Failed; Not valid 0:0:131073)"},
      {"request negative begin", kPlain, Message(PEERWIRE_REQUEST, {0, 0x80000000, 16384}), 0, 0,
       "[Read]  Request (Failed; Not valid 0:-2147483648:16384)"},
      {"request wrapping", kPlain, Message(PEERWIRE_REQUEST, {0, 0xFFFFC000, 16384}), 0, 0,
       "[Read]  Request (Failed; Not valid 0:-16384:16384)"},
      {"long request", kPlain, Message(PEERWIRE_REQUEST, {0, 0, 16384, 0}), 0, 0,
       "[Read]  Request (Failed; Message length (17 != 13)"},
      {"piece id only", kPlain, Raw(1, {7}), 0, 0, "[Read]  Piece (Failed; Message length (1 < 9)"},
      {"piece without begin", kPlain, Raw(8, {7, 0, 0, 0, 1, 0, 0, 0}), 0, 0,
       "[Read]  Piece (Failed; Message length (8 < 9)"},
      {"piece empty block", kPlain, Message(PEERWIRE_PIECE, {0, 0}), 0, 0, "[Read]  Piece (Failed; Not valid 0:0:0)"},
      {"piece index", kPlain, Message(PEERWIRE_PIECE, {10, 0}, Bytes(16, 0)), 0, 0,
       "[Read]  Piece (Failed; Not valid 10:0:16)"},
      {"piece past piece", kPlain, Message(PEERWIRE_PIECE, {9, 990}, Bytes(16, 0)), 0, 0,
       "[Read]  Piece (Failed; Not valid 9:990:16)"},
      {"cancel", kPlain, Message(PEERWIRE_CANCEL, {1, 16384, 16384}), 1, PEERWIRE_CANCEL, ""},
      {"cancel index", kPlain, Message(PEERWIRE_CANCEL, {0xFFFFFFFF, 0, 16384}), 0, 0,
       "[Read]  Cancel (Failed; Not valid -1:0:16384)"},
      {"short cancel", kPlain, Raw(12, {8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x40, 0}), 0, 0,
       "[Read]  Cancel (Failed; Message length (12 != 13)"},
      {"port", kPlain, Raw(3, {9, 0x1A, 0xE1}), 1, PEERWIRE_PORT, ""},
      {"short port", kPlain, Raw(2, {9, 0x1A}), 0, 0, "[Read]  Port (Failed; Message length (2 != 3)"},
      {"long port", kPlain, Raw(5, {9, 0, 0, 0x1A, 0xE1}), 0, 0, "[Read]  Port (Failed; Message length (5 != 3)"},
      {"suggest", kFast, Message(PEERWIRE_SUGGEST, {9}), 1, PEERWIRE_SUGGEST, ""},
      {"suggest index", kFast, Message(PEERWIRE_SUGGEST, {10}), 0, 0,
       "[Read] Fast-Suggest (Failed; Index invalid (10 >= 10)"},
      {"long suggest", kFast, Message(PEERWIRE_SUGGEST, {1, 1}), 0, 0,
       "[Read] Fast-Suggest (Failed; Message length (9 != 5)"},
      {"have all", kFast, Message(PEERWIRE_HAVE_ALL), 1, PEERWIRE_HAVE_ALL, ""},
      {"long have all", kFast, Raw(2, {14, 0}), 0, 0, "[Read] Fast-HaveAll (Failed; Message length (2 != 1)"},
      {"long have none", kFast, Raw(2, {15, 0}), 0, 0, "[Read] Fast-HaveNone (Failed; Message length (2 != 1)"},
      {"reject index", kFast, Message(PEERWIRE_REJECT, {10, 0, 16384}), 0, 0,
       "[Read] Fast-HaveReject (Failed; Not valid 10:0:16384)"},
      {"short reject", kFast, Message(PEERWIRE_REJECT, {1, 0}), 0, 0,
       "[Read] Fast-HaveReject (Failed; Message length (9 != 13)"},
      {"allow fast", kFast, Message(PEERWIRE_ALLOW_FAST, {0}), 1, PEERWIRE_ALLOW_FAST, ""},
      {"allow fast index", kFast, Message(PEERWIRE_ALLOW_FAST, {0x80000000}), 0, 0,
       "[Read] Fast-HaveAllowFast (Failed; Index invalid (-2147483648 >= 10)"},
      {"short allow fast", kFast, Raw(3, {17, 0, 0}), 0, 0,
       "[Read] Fast-HaveAllowFast (Failed; Message length (3 != 5)"},
      {"suggest without fast", kPlain, Message(PEERWIRE_SUGGEST, {1}), 0, 0,
       "[Read] Fast-Suggest message received when FastExtension is not enabled on the connection"},
      {"have all without fast", kPlain, Message(PEERWIRE_HAVE_ALL), 0, 0,
       "[Read] Fast-HaveAll message received when FastExtension is not enabled on the connection"},
      {"have none without fast", kPlain, Message(PEERWIRE_HAVE_NONE), 0, 0,
       "[Read] Fast-HaveNone message received when FastExtension is not enabled on the connection"},
      {"reject without fast", kPlain, Message(PEERWIRE_REJECT, {1, 0, 16384}), 0, 0,
       "[Read] Fast-Reject message received when FastExtension is not enabled on the connection"},
      {"allow fast without fast", kPlain, Message(PEERWIRE_ALLOW_FAST, {1}), 0, 0,
       "[Read] Fast-AllowFast message received when FastExtension is not enabled on the connection"},
      {"unknown 10", kFast, Message(10), 0, 0, "[Read]  Unknown [10]"},
      {"unknown 12", kFast, Message(12, {1}), 0, 0, "[Read]  Unknown [12]"},
      {"unknown 18", kFast, Message(18), 0, 0, "[Read]  Unknown [18]"},
      {"extended", kFast, Message(20, {}, {0, 'd', 'e'}), 0, 0, "[Read]  Unknown [20]"},
      {"unknown 255", kFast, Message(255), 0, 0, "[Read]  Unknown [255]"},
      {"too long", kFast, Raw(131086, {}), 0, 0, "[Read]  Message too long (131086 > 131085)"},
      {"longest prefix", kFast, Raw(0xFFFFFFFF, {}), 0, 0, "[Read]  Message too long (4294967295 > 131085)"},
      {"above 2^31", kFast, Raw(0x80000000, {}), 0, 0, "[Read]  Message too long (2147483648 > 131085)"},
      {"cut short", kFast, Raw(13, {6, 0, 0}), 0, 0, "[Read]  Message incomplete (7 bytes held)"},
  };
  for (const Case& c : cases) {
    Outcome outcome = Parse(c.rules, c.bytes);
    EXPECT_EQ(outcome.ok, c.ok) << c.what;
    EXPECT_EQ(outcome.reason, c.reason) << c.what;
    if (c.ok) {
      EXPECT_EQ(outcome.message.id, c.id) << c.what;
    }
  }
}

TEST(PeerWire, ATorrentWithoutPiecesAcceptsOnlyItsEmptyBitfield) {
  PeerWireRules none{0, 16384, 0, 1};
  EXPECT_EQ(Parse(none, Message(PEERWIRE_BITFIELD)).ok, 1);
  EXPECT_EQ(Parse(none, Message(PEERWIRE_HAVE, {0})).reason, "[Read]  Have (Failed; Index invalid (0 >= 0)");
  EXPECT_EQ(Parse(none, Message(PEERWIRE_REQUEST, {0, 0, 1})).ok, 0);
}

TEST(PeerWire, MessageNamesFollowTheTrace) {
  EXPECT_STREQ(PeerWire_MessageName(PEERWIRE_CHOKE), "Choke");
  EXPECT_STREQ(PeerWire_MessageName(PEERWIRE_INTERESTED), "Int");
  EXPECT_STREQ(PeerWire_MessageName(PEERWIRE_NOT_INTERESTED), "NotInt");
  EXPECT_STREQ(PeerWire_MessageName(PEERWIRE_BITFIELD), "BitField");
  EXPECT_STREQ(PeerWire_MessageName(PEERWIRE_PORT), "Port");
  EXPECT_STREQ(PeerWire_MessageName(PEERWIRE_ALLOW_FAST), "FastAllowFast");
  for (int id : {-1, 10, 11, 12, 18, 20}) EXPECT_STREQ(PeerWire_MessageName(id), "Unknown") << id;
}

std::vector<int32_t> FastSet(const char* address, uint8_t hashByte, int32_t pieces, int k) {
  IpAddress ip{};
  Address_Parse(address, &ip);
  uint8_t hash[20];
  for (uint8_t& byte : hash) byte = hashByte;
  std::vector<int32_t> set(size_t(k > 0 ? k : 1), -1);
  int count = -1;
  EXPECT_EQ(PeerWire_AllowedFastSet(ip, hash, pieces, k, set.data(), &count), 1);
  set.resize(size_t(count));
  return set;
}

// The published example: 1313 pieces, info hash 0xAA repeated, peer 80.4.4.200.
TEST(PeerWire, AllowedFastSetsMatchThePublishedExample) {
  EXPECT_EQ(FastSet("80.4.4.200", 0xAA, 1313, 7), (std::vector<int32_t>{1059, 431, 808, 1217, 287, 376, 1188}));
  EXPECT_EQ(FastSet("80.4.4.200", 0xAA, 1313, 9),
            (std::vector<int32_t>{1059, 431, 808, 1217, 287, 376, 1188, 353, 508}));
  // Only the first three octets count.
  EXPECT_EQ(FastSet("80.4.4.1", 0xAA, 1313, 7), FastSet("80.4.4.200", 0xAA, 1313, 7));
  EXPECT_NE(FastSet("80.4.5.200", 0xAA, 1313, 7), FastSet("80.4.4.200", 0xAA, 1313, 7));
  EXPECT_NE(FastSet("80.4.4.200", 0xAB, 1313, 7), FastSet("80.4.4.200", 0xAA, 1313, 7));
}

TEST(PeerWire, SmallTorrentsAllowEveryPieceAndLargerOnesDistinctPieces) {
  EXPECT_EQ(FastSet("10.0.0.1", 1, 10, 16), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(FastSet("10.0.0.1", 1, 16, 16).size(), 16u);
  EXPECT_TRUE(FastSet("10.0.0.1", 1, 0, 16).empty());
  EXPECT_TRUE(FastSet("10.0.0.1", 1, 100, 0).empty());
  for (int32_t pieces : {17, 18, 100, 100000}) {
    std::vector<int32_t> set = FastSet("192.0.2.44", 0x5C, pieces, 16);
    ASSERT_EQ(set.size(), 16u) << pieces;
    EXPECT_EQ(std::set<int32_t>(set.begin(), set.end()).size(), 16u) << pieces;
    for (int32_t index : set) EXPECT_TRUE(index >= 0 && index < pieces) << pieces;
  }
}

}  // namespace
