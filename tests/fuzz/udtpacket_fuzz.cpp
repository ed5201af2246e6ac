// libFuzzer target: UDT datagrams. The input is 4 bytes of the last number sent, 2 bytes of the
// loss list's capacity, then one datagram: its header, its body read as control words, as a
// handshake and as a loss report, whose ranges (clipped to the capacity behind the last number
// sent, as a sender does) feed a loss list that must stay ordered and counted.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "UDT/losslist.h"
#include "UDT/packet.h"

namespace {

constexpr int kMaxEntries = 512;

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "udtpacket_fuzz: %s\n", what);
  std::abort();
}

uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void CheckHeader(const uint8_t* datagram, int length) {
  UdtHeader header;
  int taken = UdtPacket_ReadHeader(datagram, length, &header);
  if (length < UDT_HEADER_SIZE) {
    Require(!taken, "a short header taken");
    return;
  }
  uint32_t word = Get32(datagram);
  Require(taken == ((word & 0x80000000u) || word <= uint32_t(UDT_MAX_SEQ)), "a data number outside the space");
  if (!taken) return;
  uint8_t written[UDT_HEADER_SIZE];
  UdtPacket_WriteHeader(&header, written);
  if (header.control) word &= 0xFFFF0000u;
  Require(Get32(written) == word, "word 0 does not round-trip");
  Require(std::memcmp(written + 4, datagram + 4, 12) == 0, "words 1-3 do not round-trip");
}

void CheckHandshake(const uint8_t* body, int length) {
  UdtHandshake handshake;
  int taken = UdtHandshake_Read(body, length, &handshake);
  Require(taken == (length >= UDT_HANDSHAKE_SHORT), "handshake length rule broken");
  if (!taken) return;
  uint8_t written[UDT_HANDSHAKE_LONG];
  int size = UdtHandshake_Write(&handshake, written);
  Require(size == (length >= UDT_HANDSHAKE_LONG ? UDT_HANDSHAKE_LONG : UDT_HANDSHAKE_SHORT), "wrong form");
  Require(std::memcmp(written, body, size) == 0, "handshake does not round-trip");
}

void CheckList(const UdtLossList& list) {
  int64_t count = 0;
  for (size_t i = 0; i < list.ranges.size(); i++) {
    const UdtLossRange& r = list.ranges[i];
    Require(UdtSeq_Compare(r.first, r.last) <= 0, "a range ends before it starts");
    if (i > 0)
      Require(UdtSeq_Compare(list.ranges[i - 1].last, UdtSeq_Previous(r.first)) < 0, "ranges out of order or touching");
    count += UdtSeq_Length(r.first, r.last);
  }
  Require(count == list.count, "count does not match the ranges");
  Require(count <= list.capacity, "capacity passed");
}

void CheckLoss(const uint8_t* body, int length, int32_t lastSent, int capacity) {
  static UdtLossRange ranges[kMaxEntries];
  static UdtLossRange again[kMaxEntries];
  static uint8_t written[kMaxEntries * 8];
  int count = -1;
  if (!UdtLoss_Read(body, length, lastSent, ranges, kMaxEntries, &count)) {
    Require(count == 0, "a refused report has entries");
    return;
  }
  Require(count >= 1 && count <= kMaxEntries, "entry count out of bounds");
  for (int i = 0; i < count; i++) {
    Require(UdtSeq_Compare(ranges[i].first, ranges[i].last) <= 0, "a range taken in reverse");
    Require(UdtSeq_Compare(ranges[i].last, lastSent) <= 0, "an entry beyond the last sent");
  }
  int size = UdtLoss_Write(ranges, count, written, int(sizeof written));
  int countAgain = 0;
  Require(UdtLoss_Read(written, size, lastSent, again, kMaxEntries, &countAgain) == 1 && countAgain == count,
          "a written report is not read back");
  Require(std::memcmp(again, ranges, sizeof(UdtLossRange) * count) == 0, "loss report does not round-trip");

  UdtLossList list;
  UdtLossList_Init(&list, capacity);
  int32_t oldest = UdtSeq_Add(lastSent, UDT_MAX_SEQ + 1 - capacity);  // capacity behind the last sent
  for (int i = 0; i < count; i++) {
    if (UdtSeq_Compare(ranges[i].last, oldest) < 0) continue;
    int32_t first = UdtSeq_Compare(ranges[i].first, oldest) < 0 ? oldest : ranges[i].first;
    int64_t before = list.count;
    int64_t added = UdtLossList_Insert(&list, first, ranges[i].last);
    Require(list.count == before + added, "insert miscounted");
    CheckList(list);
  }
  for (int i = 0; i < count; i += 2) {
    UdtLossList_Remove(&list, ranges[i].last);
    CheckList(list);
  }
  UdtLossList_RemoveBefore(&list, ranges[count / 2].first);
  CheckList(list);
  int32_t number = 0;
  while (UdtLossList_PopFirst(&list, &number)) CheckList(list);
  Require(list.count == 0, "an empty list still counts numbers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  int32_t lastSent = int32_t(Get32(data) % (uint32_t(UDT_MAX_SEQ) + 1));
  int capacity = 1 + (data[4] << 8 | data[5]) % 4096;
  data += 6;
  size -= 6;
  int length = int(size < 65536 ? size : 65536);
  CheckHeader(data, length);
  const uint8_t* body = data + (length >= UDT_HEADER_SIZE ? UDT_HEADER_SIZE : length);
  int bodyLength = length - int(body - data);
  uint32_t words[16];
  int count = UdtPacket_ReadWords(body, bodyLength, words, 16);
  Require(count == (bodyLength / 4 < 16 ? bodyLength / 4 : 16), "word count");
  for (int i = 0; i < count; i++) Require(words[i] == Get32(body + 4 * i), "word misread");
  CheckHandshake(body, bodyLength);
  CheckLoss(body, bodyLength, lastSent, capacity);
  return 0;
}
