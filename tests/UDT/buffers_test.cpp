// Send and receive buffers: packet boundaries, sealing, release, and the receive ring's limits.
#include "UDT/buffers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Views the string's characters as bytes; the pointer is valid while the string lives.
const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

std::string NextUnsent(UdtSendBuffer* buffer) {
  const uint8_t* data = nullptr;
  int length = -1;
  if (!UdtSendBuffer_NextUnsent(buffer, &data, &length)) return "<none>";
  return std::string(reinterpret_cast<const char*>(data), length);
}

// Offset 0 is the oldest packet still held, so offsets shift after a release.
std::string SentAt(const UdtSendBuffer* buffer, int offset) {
  const uint8_t* data = nullptr;
  int length = -1;
  if (!UdtSendBuffer_Sent(buffer, offset, &data, &length)) return "<none>";
  return std::string(reinterpret_cast<const char*>(data), length);
}

TEST(UdtSendBuffer, LimitInPacketsAndRoom) {
  UdtSendBuffer buffer;
  // Packet size 4 and capacity 3 give one packet; 13 gives 13 / 4 = 3 packets.
  UdtSendBuffer_Init(&buffer, 4, 3);  // less than a packet: still one
  EXPECT_EQ(buffer.limit, 1);
  UdtSendBuffer_Init(&buffer, 4, 13);
  EXPECT_EQ(buffer.limit, 3);
  EXPECT_EQ(UdtSendBuffer_Room(&buffer), 12);
  EXPECT_EQ(UdtSendBuffer_Append(&buffer, Bytes("abcdef"), 6), 6);
  EXPECT_EQ(UdtSendBuffer_Room(&buffer), 6);  // one free packet and two bytes of the last
  // Only 6 of the 10 bytes fit; Append returns how many it took.
  EXPECT_EQ(UdtSendBuffer_Append(&buffer, Bytes("ghijklmnop"), 10), 6);
  EXPECT_EQ(UdtSendBuffer_Room(&buffer), 0);
  // The 12 bytes fill three packets, none of them sent yet.
  EXPECT_EQ(UdtSendBuffer_Unsent(&buffer), 3);
}

TEST(UdtSendBuffer, AppendFillsTheLastPacketUntilItIsSentAndSealed) {
  UdtSendBuffer buffer;
  UdtSendBuffer_Init(&buffer, 4, 16);
  UdtSendBuffer_Append(&buffer, Bytes("ab"), 2);
  // "cd" completes the first packet and "ef" starts a second.
  UdtSendBuffer_Append(&buffer, Bytes("cdef"), 4);
  EXPECT_EQ(NextUnsent(&buffer), "abcd");
  // Sending a partly filled packet seals it, so later data cannot join it.
  EXPECT_EQ(NextUnsent(&buffer), "ef");  // sent as it is
  EXPECT_EQ(NextUnsent(&buffer), "<none>");
  // Of four packets two are in use, leaving two, 8 bytes.
  EXPECT_EQ(UdtSendBuffer_Room(&buffer), 8);  // the sealed packet's two bytes are not room
  UdtSendBuffer_Append(&buffer, Bytes("gh"), 2);
  // "gh" goes into a new packet of its own.
  EXPECT_EQ(UdtSendBuffer_Unsent(&buffer), 1);
  EXPECT_EQ(NextUnsent(&buffer), "gh");
  EXPECT_EQ(SentAt(&buffer, 1), "ef");  // what was sent stays as it was
}

TEST(UdtSendBuffer, RetransmitAndReleaseOnlyWhatWasSent) {
  UdtSendBuffer buffer;
  UdtSendBuffer_Init(&buffer, 2, 6);
  UdtSendBuffer_Append(&buffer, Bytes("aabbcc"), 6);
  NextUnsent(&buffer);
  NextUnsent(&buffer);
  EXPECT_EQ(SentAt(&buffer, 0), "aa");
  EXPECT_EQ(SentAt(&buffer, 1), "bb");
  EXPECT_EQ(SentAt(&buffer, 2), "<none>");  // held but never sent
  EXPECT_EQ(SentAt(&buffer, -1), "<none>");
  // Asks to release 5 packets, but only the two sent ones go.
  UdtSendBuffer_Release(&buffer, 5);  // held to the two sent
  EXPECT_EQ(UdtSendBuffer_IsEmpty(&buffer), 0);
  EXPECT_EQ(SentAt(&buffer, 0), "<none>");
  EXPECT_EQ(NextUnsent(&buffer), "cc");
  // The ring wraps: the released packets take new data.
  EXPECT_EQ(UdtSendBuffer_Append(&buffer, Bytes("ddee"), 4), 4);
  EXPECT_EQ(NextUnsent(&buffer), "dd");
  EXPECT_EQ(SentAt(&buffer, 0), "cc");
  EXPECT_EQ(SentAt(&buffer, 1), "dd");
  // A negative count releases nothing.
  UdtSendBuffer_Release(&buffer, -3);
  EXPECT_EQ(SentAt(&buffer, 0), "cc");
  UdtSendBuffer_Release(&buffer, 2);
  EXPECT_EQ(NextUnsent(&buffer), "ee");
  UdtSendBuffer_Release(&buffer, 1);
  EXPECT_EQ(UdtSendBuffer_IsEmpty(&buffer), 1);
}

TEST(UdtSendBuffer, PacketStorageIsReused) {
  UdtSendBuffer buffer;
  // Packet size 8 and capacity 16 give two packets, so their storage alternates between rounds.
  UdtSendBuffer_Init(&buffer, 8, 16);
  std::vector<const uint8_t*> seen;
  for (int round = 0; round < 6; round++) {
    UdtSendBuffer_Append(&buffer, Bytes("12345678"), 8);
    const uint8_t* data = nullptr;
    int length = 0;
    ASSERT_EQ(UdtSendBuffer_NextUnsent(&buffer, &data, &length), 1);
    if (round < 2) {
      seen.push_back(data);
    } else {
      EXPECT_EQ(data, seen[round % 2]);
    }
    UdtSendBuffer_Release(&buffer, 1);
  }
}

// Read returns how many bytes it copied; the string is cut to that length.
std::string ReadAll(UdtReceiveBuffer* buffer, int64_t size) {
  std::string out(size_t(size), '\0');
  int64_t count = UdtReceiveBuffer_Read(buffer, reinterpret_cast<uint8_t*>(out.data()), size);
  out.resize(size_t(count));
  return out;
}

TEST(UdtReceiveBuffer, StoresOutOfOrderAndReadsInOrderAcrossPackets) {
  UdtReceiveBuffer buffer;
  UdtReceiveBuffer_Init(&buffer, 4, 4);
  // Four slots give 3 free.
  EXPECT_EQ(UdtReceiveBuffer_Free(&buffer), 3);
  // Store takes an offset from the next expected packet, so packet 1 can arrive before packet 0.
  EXPECT_EQ(UdtReceiveBuffer_Store(&buffer, 1, Bytes("efg"), 3), 1);
  EXPECT_EQ(UdtReceiveBuffer_Store(&buffer, 0, Bytes("abcd"), 4), 1);
  EXPECT_EQ(UdtReceiveBuffer_Readable(&buffer), 0);  // nothing acknowledged yet
  EXPECT_EQ(ReadAll(&buffer, 10), "");
  // Acknowledging two packets makes their 4 + 3 = 7 bytes readable.
  UdtReceiveBuffer_Acknowledge(&buffer, 2);
  EXPECT_EQ(UdtReceiveBuffer_Readable(&buffer), 7);
  EXPECT_EQ(UdtReceiveBuffer_Free(&buffer), 1);
  EXPECT_EQ(ReadAll(&buffer, 3), "abc");
  EXPECT_EQ(UdtReceiveBuffer_Free(&buffer), 1);  // a partly read packet keeps its slot
  EXPECT_EQ(ReadAll(&buffer, 2), "de");
  // Once "abcd" is read in full, its slot frees.
  EXPECT_EQ(UdtReceiveBuffer_Free(&buffer), 2);
  EXPECT_EQ(ReadAll(&buffer, 10), "fg");
  EXPECT_EQ(UdtReceiveBuffer_Readable(&buffer), 0);
  EXPECT_EQ(UdtReceiveBuffer_Free(&buffer), 3);
  // Around the ring.
  for (int round = 0; round < 5; round++) {
    std::string text = std::to_string(round);
    text.insert(text.begin(), 'r');
    // Each round stores at offset 0 and reads it back, so five rounds over four slots wrap past
    // the end of the ring.
    ASSERT_EQ(UdtReceiveBuffer_Store(&buffer, 0, Bytes(text), int(text.size())), 1);
    UdtReceiveBuffer_Acknowledge(&buffer, 1);
    EXPECT_EQ(ReadAll(&buffer, 10), text);
  }
}

TEST(UdtReceiveBuffer, RefusesOffsetsOutOfRoomTakenSlotsAndLongPackets) {
  UdtReceiveBuffer buffer;
  UdtReceiveBuffer_Init(&buffer, 4, 4);
  EXPECT_EQ(UdtReceiveBuffer_Store(&buffer, 3, Bytes("a"), 1), 0);  // free is 3: offsets 0..2
  EXPECT_EQ(UdtReceiveBuffer_Store(&buffer, -1, Bytes("a"), 1), 0);
  // Five bytes exceed the 4-byte packet size.
  EXPECT_EQ(UdtReceiveBuffer_Store(&buffer, 0, Bytes("abcde"), 5), 0);
  // A negative length is refused.
  EXPECT_EQ(UdtReceiveBuffer_Store(&buffer, 0, Bytes("a"), -1), 0);
  EXPECT_EQ(UdtReceiveBuffer_Store(&buffer, 2, Bytes("x"), 1), 1);
  EXPECT_EQ(UdtReceiveBuffer_Store(&buffer, 2, Bytes("y"), 1), 0);  // taken
  EXPECT_EQ(UdtReceiveBuffer_Store(&buffer, 0, Bytes("a"), 1), 1);
  EXPECT_EQ(UdtReceiveBuffer_Store(&buffer, 1, Bytes("b"), 1), 1);
  UdtReceiveBuffer_Acknowledge(&buffer, 3);
  EXPECT_EQ(UdtReceiveBuffer_Free(&buffer), 0);
  EXPECT_EQ(UdtReceiveBuffer_Store(&buffer, 0, Bytes("c"), 1), 0);  // full
  UdtReceiveBuffer_Acknowledge(&buffer, 1);                         // nothing beyond the ring
  EXPECT_EQ(UdtReceiveBuffer_Readable(&buffer), 3);
  EXPECT_EQ(ReadAll(&buffer, 10), "abx");
  // Reading "abx" freed three slots, so offset 2 is within the free room again.
  EXPECT_EQ(UdtReceiveBuffer_Store(&buffer, 2, Bytes("z"), 1), 1);  // the read slots are free again
}

}  // namespace
