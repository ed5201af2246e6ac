// Sequence arithmetic across the wrap, headers, handshakes and loss reports on the wire.
#include "UDT/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Serialises 32-bit words most significant byte first, to build expected wire bytes and forged
// bodies.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes;
  for (uint32_t w : words)
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(uint8_t(w >> shift));
  return bytes;
}

constexpr int32_t kTop = UDT_MAX_SEQ;

// Next, Previous and Add step across both ends of the space in either direction.
TEST(UdtSeq, NextAndPreviousWrapAtTheTopOfTheSpace) {
  EXPECT_EQ(UdtSeq_Next(kTop), 0);
  EXPECT_EQ(UdtSeq_Next(0), 1);
  EXPECT_EQ(UdtSeq_Previous(0), kTop);
  EXPECT_EQ(UdtSeq_Previous(kTop), kTop - 1);
  EXPECT_EQ(UdtSeq_Add(kTop, 1), 0);
  EXPECT_EQ(UdtSeq_Add(kTop - 2, 5), 2);
  EXPECT_EQ(UdtSeq_Add(5, kTop), 4);  // a whole lap less one
  EXPECT_EQ(UdtSeq_Add(7, 0), 7);
}

TEST(UdtSeq, CompareLengthAndOffsetAcrossTheWrap) {
  struct Case {
    int32_t a, b;
    int compareSign;  // sign of compare(a, b)
    int32_t length;   // length(a, b)
    int32_t offset;   // offset(a, b)
  };
  // Compare and offset take the shorter way round, so kTop comes before 1 with offset 2. Length
  // always counts forwards from a to b with both ends included, so 9 to 5 goes nearly a full lap.
  const Case cases[] = {
      {5, 9, -1, 5, 4},
      {9, 5, 1, 0x7FFFFFFC, -4},
      {7, 7, 0, 1, 0},
      {kTop, 1, -1, 3, 2},              // 0x7FFFFFFE, 0, 1
      {1, kTop, 1, 0x7FFFFFFE, -2},
      {kTop - 10, 10, -1, 22, 21},
      {0, 0x3FFFFFFE, -1, 0x3FFFFFFF, 0x3FFFFFFE},  // just inside half the space: plain difference
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
    int32_t compare = UdtSeq_Compare(c.a, c.b);
    EXPECT_EQ((compare > 0) - (compare < 0), c.compareSign);
    EXPECT_EQ(UdtSeq_Length(c.a, c.b), c.length);
    EXPECT_EQ(UdtSeq_Offset(c.a, c.b), c.offset);
    // Only forward offsets are checked against Add, since Add takes a distance to go forwards.
    if (c.offset > 0) {
      EXPECT_EQ(UdtSeq_Add(c.a, c.offset), c.b);
    }
  }
  EXPECT_GT(UdtSeq_Compare(1, kTop), 0);
}

// A control header's first word carries the control bit at the top and the kind in the upper half
// below it, then info, a zero word and the destination. A data header's first word is the sequence
// number with the top bit clear.
TEST(UdtPacket, HeaderRoundTripAndBitLayout) {
  uint8_t bytes[UDT_HEADER_SIZE];
  UdtHeader control = {1, UDT_ACK2, 0, 0x01020304, 0, 0xA0B0C0D0};
  UdtPacket_WriteHeader(&control, bytes);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 16),
            Words({0x80060000u, 0x01020304u, 0, 0xA0B0C0D0u}));
  UdtHeader read = {};
  ASSERT_EQ(UdtPacket_ReadHeader(bytes, 16, &read), 1);
  EXPECT_EQ(read.control, 1);
  EXPECT_EQ(read.kind, UDT_ACK2);
  EXPECT_EQ(read.info, 0x01020304u);
  EXPECT_EQ(read.destination, 0xA0B0C0D0u);

  UdtHeader data = {0, 0, kTop, 0, 0, 77};
  UdtPacket_WriteHeader(&data, bytes);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 16), Words({0x7FFFFFFEu, 0, 0, 77}));
  ASSERT_EQ(UdtPacket_ReadHeader(bytes, 16, &read), 1);
  EXPECT_EQ(read.control, 0);
  EXPECT_EQ(read.sequence, kTop);
  EXPECT_EQ(read.destination, 77u);
}

// A first word of 0x7FFFFFFF is a data number above kTop and is refused, and fifteen bytes are one
// short of the header.
TEST(UdtPacket, HeaderRefusesShortDatagramsAndNumbersOutsideTheSpace) {
  std::vector<uint8_t> bytes = Words({0x7FFFFFFFu, 0, 0, 1});
  UdtHeader read = {};
  EXPECT_EQ(UdtPacket_ReadHeader(bytes.data(), 16, &read), 0);
  bytes = Words({5, 0, 0, 1});
  EXPECT_EQ(UdtPacket_ReadHeader(bytes.data(), 15, &read), 0);
  EXPECT_EQ(UdtPacket_ReadHeader(bytes.data(), 16, &read), 1);
}

// ReadWords stops at the last whole word or at the maximum, whichever comes first, and reads
// nothing from a length under four or below zero.
TEST(UdtPacket, ReadWordsTakesWholeWordsUpToTheMaximum) {
  std::vector<uint8_t> body = Words({1, 2, 3, 4, 5, 6});
  uint32_t words[8] = {};
  EXPECT_EQ(UdtPacket_ReadWords(body.data(), 23, words, 8), 5);  // the sixth word is cut
  EXPECT_EQ(words[4], 5u);
  EXPECT_EQ(UdtPacket_ReadWords(body.data(), 24, words, 4), 4);
  EXPECT_EQ(UdtPacket_ReadWords(body.data(), 3, words, 8), 0);
  EXPECT_EQ(UdtPacket_ReadWords(body.data(), -4, words, 8), 0);
  uint8_t out[8];
  const uint32_t two[] = {0xDEADBEEFu, 7};
  UdtPacket_WriteWords(two, 2, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), Words({0xDEADBEEFu, 7}));
}

// The short form is seven words, with the negative requestType and socketId written in two's
// complement. Reading it over a buffer filled with 0xAB must still zero the cookie, the long-form
// flag and the peer address.
TEST(UdtHandshake, ShortAndLongFormsRoundTrip) {
  UdtHandshake sent = {4, 1, 0x12345678, 1500, 25600, UDT_ACCEPTED, -7, 0, {}, 0};
  uint8_t bytes[UDT_HANDSHAKE_LONG];
  ASSERT_EQ(UdtHandshake_Write(&sent, bytes), UDT_HANDSHAKE_SHORT);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 28),
            Words({4, 1, 0x12345678, 1500, 25600, 0xFFFFFFFFu, 0xFFFFFFF9u}));
  UdtHandshake read;
  std::memset(&read, 0xAB, sizeof read);
  ASSERT_EQ(UdtHandshake_Read(bytes, UDT_HANDSHAKE_SHORT, &read), 1);
  EXPECT_EQ(read.longForm, 0);
  EXPECT_EQ(read.cookie, 0);
  EXPECT_EQ(read.requestType, UDT_ACCEPTED);
  EXPECT_EQ(read.socketId, -7);
  EXPECT_EQ(read.peerAddress[15], 0);

  sent.longForm = 1;
  sent.cookie = 0x0BADF00D;
  for (int i = 0; i < 16; i++) sent.peerAddress[i] = uint8_t(i + 1);
  ASSERT_EQ(UdtHandshake_Write(&sent, bytes), UDT_HANDSHAKE_LONG);
  // The long form puts the cookie in the eighth word, straight after the short form's seven.
  EXPECT_EQ(std::vector<uint8_t>(bytes + 28, bytes + 32), Words({0x0BADF00Du}));
  ASSERT_EQ(UdtHandshake_Read(bytes, UDT_HANDSHAKE_LONG, &read), 1);
  EXPECT_EQ(read.longForm, 1);
  EXPECT_EQ(read.cookie, 0x0BADF00D);
  EXPECT_EQ(read.initialSequence, 0x12345678);
  EXPECT_EQ(read.mss, 1500);
  EXPECT_EQ(read.flowWindow, 25600);
  EXPECT_EQ(0, std::memcmp(read.peerAddress, sent.peerAddress, 16));

  // Between the forms the extra bytes are not a cookie; below the short form nothing is read.
  ASSERT_EQ(UdtHandshake_Read(bytes, UDT_HANDSHAKE_LONG - 1, &read), 1);
  EXPECT_EQ(read.longForm, 0);
  EXPECT_EQ(read.cookie, 0);
  EXPECT_EQ(UdtHandshake_Read(bytes, UDT_HANDSHAKE_SHORT - 1, &read), 0);
}

// A single number takes one word and a range two, its first word with bit 31 set. Read takes the
// last sent number as the upper bound, so the range kTop-3..2 passes with 9 as the last sent
// because order follows sequence comparison.
TEST(UdtLoss, SingleNumbersAndRangesRoundTrip) {
  const UdtLossRange ranges[] = {{kTop, kTop}, {kTop - 3, 2}, {9, 9}};
  uint8_t bytes[32];
  ASSERT_EQ(UdtLoss_Write(ranges, 3, bytes, sizeof bytes), 16);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 16), Words({0x7FFFFFFEu, 0x80000000u | (kTop - 3), 2, 9}));
  UdtLossRange read[4];
  int count = -1;
  ASSERT_EQ(UdtLoss_Read(bytes, 16, 9, read, 4, &count), 1);
  ASSERT_EQ(count, 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(read[i].first, ranges[i].first);
    EXPECT_EQ(read[i].last, ranges[i].last);
  }
  // A range of one number written with bit 31 is still one range.
  std::vector<uint8_t> one = Words({0x80000000u | 5, 5});
  ASSERT_EQ(UdtLoss_Read(one.data(), 8, 5, read, 4, &count), 1);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(read[0].first, 5);
  EXPECT_EQ(read[0].last, 5);
}

// Write returns the bytes used and stops at the first entry that does not fit whole, without going
// on to a later entry that would fit.
TEST(UdtLoss, WriteStopsBeforeAnEntryThatDoesNotFit) {
  const UdtLossRange ranges[] = {{1, 1}, {3, 8}, {10, 10}};
  uint8_t bytes[16] = {};
  EXPECT_EQ(UdtLoss_Write(ranges, 3, bytes, 11), 4);  // the range needs 8 bytes, 7 are left
  EXPECT_EQ(UdtLoss_Write(ranges, 3, bytes, 12), 12);
  EXPECT_EQ(UdtLoss_Write(ranges, 3, bytes, 3), 0);
  EXPECT_EQ(UdtLoss_Write(ranges, 3, bytes, 16), 16);
}

// A report is refused whole, with the count reset to 0, if any entry is cut short, reversed,
// beyond the last sent number, outside the space, or past the maximum count.
TEST(UdtLoss, MalformedReportsAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    int32_t lastSent;
    int maximum;
  };
  const Case cases[] = {
      {"empty", {}, 100, 8},
      {"shorter than a word", {0, 0, 1}, 100, 8},
      {"single beyond the last sent", Words({101}), 100, 8},
      {"range end beyond the last sent", Words({0x80000000u | 90, 101}), 100, 8},
      {"range start beyond the last sent", Words({0x80000000u | 101, 102}), 100, 8},
      {"range without its end", Words({7, 0x80000000u | 8}), 100, 8},
      {"range end cut short", {0x80, 0, 0, 8, 0, 0, 0}, 100, 8},
      {"range ends before it starts", Words({0x80000000u | 50, 40}), 100, 8},
      {"range end with bit 31", Words({0x80000000u | 50, 0x80000000u | 60}), 100, 8},
      {"single outside the space", Words({0x7FFFFFFFu}), 100, 8},
      {"beyond the last sent across the wrap", Words({3}), kTop, 8},
      {"more entries than the maximum", Words({1, 2, 3}), 100, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UdtLossRange ranges[8];
    int count = -1;
    EXPECT_EQ(UdtLoss_Read(c.body.data(), int(c.body.size()), c.lastSent, ranges, c.maximum, &count), 0);
    EXPECT_EQ(count, 0);
  }
  // The same entries are taken where they fit the rules.
  std::vector<uint8_t> wrapped = Words({0x80000000u | (kTop - 1), 3});
  UdtLossRange ranges[2];
  int count = 0;
  EXPECT_EQ(UdtLoss_Read(wrapped.data(), 8, 3, ranges, 2, &count), 1);
  // Two singles exactly fill a maximum of two.
  EXPECT_EQ(UdtLoss_Read(Words({1, 2}).data(), 8, 100, ranges, 2, &count), 1);
  EXPECT_EQ(count, 2);
}

}  // namespace
