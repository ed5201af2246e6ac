/*
 * Wire encoding for UDT in big-endian 32-bit words, covering the header, control bodies, the
 * handshake and loss reports. It also does arithmetic on sequence numbers that wrap from
 * UDT_MAX_SEQ to 0. Readers refuse short or malformed input with 0, and header and loss-report
 * refusals are logged through Debug_Print. Loss reports are checked against the last sent number
 * before their ranges are returned.
 */
#include "UDT/packet.h"

#include <cstring>

#include "corelib/debug.h"

namespace {

constexpr int64_t kSpace = int64_t(UDT_MAX_SEQ) + 1;  // numbers in the sequence space
constexpr int64_t kHalf = 0x3FFFFFFF;
constexpr uint32_t kControlBit = 0x80000000u;
constexpr uint32_t kRangeBit = 0x80000000u;

// Big-endian: the first byte is the most significant.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void Put32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(value >> (24 - 8 * i));
}

int64_t Distance(int32_t a, int32_t b) {
  int64_t d = int64_t(a) - b;
  return d < 0 ? -d : d;
}

int IsNumber(uint32_t value) { return value <= uint32_t(UDT_MAX_SEQ); }

int RefuseLoss(const char* why, int entry) {
  Debug_Print("UDT: loss report refused at entry %d - %s\n", entry, why);
  return 0;
}

}  // namespace

int32_t UdtSeq_Next(int32_t a) { return a >= UDT_MAX_SEQ ? 0 : a + 1; }

int32_t UdtSeq_Previous(int32_t a) { return a <= 0 ? UDT_MAX_SEQ : a - 1; }

int32_t UdtSeq_Compare(int32_t a, int32_t b) {
  // When the numbers are within kHalf of each other, the plain difference holds. Farther apart
  // they have wrapped, so the sign flips and the numerically smaller one counts as later.
  return int32_t(Distance(a, b) < kHalf ? int64_t(a) - b : int64_t(b) - a);
}

int32_t UdtSeq_Length(int32_t a, int32_t b) {
  // Counts inclusively. Example: from UDT_MAX_SEQ to 1 wraps and gives 3 (UDT_MAX_SEQ, 0, 1).
  return int32_t(a <= b ? int64_t(b) - a + 1 : int64_t(b) - a + kSpace + 1);
}

int32_t UdtSeq_Offset(int32_t a, int32_t b) {
  int64_t d = int64_t(b) - a;
  // Gives the signed steps from a to b, taking the short way round the space; the result is
  // positive when b is later.
  if (Distance(a, b) < kHalf) return int32_t(d);
  return int32_t(a < b ? d - kSpace : d + kSpace);
}

int32_t UdtSeq_Add(int32_t a, int32_t count) { return int32_t((int64_t(a) + count) % kSpace); }

int UdtPacket_ReadHeader(const uint8_t* bytes, int length, UdtHeader* header) {
  if (length < UDT_HEADER_SIZE) return 0;
  uint32_t word = Get32(bytes);
  header->control = (word & kControlBit) ? 1 : 0;
  // A control word carries its kind in bits 16 to 30 and no number. A data word carries its number
  // in the low 31 bits.
  header->kind = header->control ? int(word >> 16 & 0x7FFF) : 0;
  header->sequence = header->control ? 0 : int32_t(word & ~kControlBit);
  header->info = Get32(bytes + 4);
  header->timestamp = Get32(bytes + 8);
  header->destination = Get32(bytes + 12);
  // Only data numbers are range-checked; control words pass unchecked.
  if (!header->control && !IsNumber(uint32_t(header->sequence))) {
    Debug_Print("UDT: data packet numbered 0x%08X refused\n", unsigned(header->sequence));
    return 0;
  }
  return 1;
}

void UdtPacket_WriteHeader(const UdtHeader* header, uint8_t* out) {
  uint32_t word = header->control ? kControlBit | uint32_t(header->kind & 0x7FFF) << 16
                                  : uint32_t(header->sequence) & ~kControlBit;
  Put32(out, word);
  Put32(out + 4, header->info);
  Put32(out + 8, header->timestamp);
  Put32(out + 12, header->destination);
}

int UdtPacket_ReadWords(const uint8_t* body, int length, uint32_t* words, int maximum) {
  // Only whole words are read, so trailing bytes are ignored. At most `maximum` words are read,
  // and none when `maximum` is not positive.
  int count = length > 0 ? length / 4 : 0;
  if (count > maximum) count = maximum > 0 ? maximum : 0;
  for (int i = 0; i < count; i++) words[i] = Get32(body + 4 * i);
  return count;
}

void UdtPacket_WriteWords(const uint32_t* words, int count, uint8_t* out) {
  for (int i = 0; i < count; i++) Put32(out + 4 * i, words[i]);
}

int UdtHandshake_Read(const uint8_t* body, int length, UdtHandshake* handshake) {
  if (length < UDT_HANDSHAKE_SHORT) return 0;
  int32_t* fields[] = {&handshake->version, &handshake->socketType, &handshake->initialSequence,
                       &handshake->mss,     &handshake->flowWindow, &handshake->requestType,
                       &handshake->socketId};
  for (int i = 0; i < 7; i++) *fields[i] = int32_t(Get32(body + 4 * i));
  // A short body leaves the cookie and the peer address zeroed, so no earlier values remain.
  handshake->longForm = length >= UDT_HANDSHAKE_LONG ? 1 : 0;
  handshake->cookie = handshake->longForm ? int32_t(Get32(body + 28)) : 0;
  std::memset(handshake->peerAddress, 0, sizeof handshake->peerAddress);
  if (handshake->longForm) std::memcpy(handshake->peerAddress, body + 32, sizeof handshake->peerAddress);
  return 1;
}

int UdtHandshake_Write(const UdtHandshake* handshake, uint8_t* out) {
  const int32_t fields[] = {handshake->version, handshake->socketType, handshake->initialSequence,
                            handshake->mss,     handshake->flowWindow, handshake->requestType,
                            handshake->socketId};
  for (int i = 0; i < 7; i++) Put32(out + 4 * i, uint32_t(fields[i]));
  // The return is the number of bytes written: the short size or the long size.
  if (!handshake->longForm) return UDT_HANDSHAKE_SHORT;
  Put32(out + 28, uint32_t(handshake->cookie));
  std::memcpy(out + 32, handshake->peerAddress, sizeof handshake->peerAddress);
  return UDT_HANDSHAKE_LONG;
}

int UdtLoss_Read(const uint8_t* body, int length, int32_t lastSent, UdtLossRange* ranges, int maximum, int* count) {
  *count = 0;
  // `count` stays 0 on any refusal, because it is set only after every entry has passed.
  int words = length > 0 ? length / 4 : 0;
  if (words == 0) return RefuseLoss("no entry", 0);
  int found = 0;
  for (int i = 0; i < words; i++) {
    uint32_t word = Get32(body + 4 * i);
    UdtLossRange range = {int32_t(word & ~kRangeBit), int32_t(word & ~kRangeBit)};
    // A set high bit marks a range start whose end is the next word. Otherwise the word is one
    // lost number.
    if (word & kRangeBit) {
      if (i + 1 >= words) return RefuseLoss("range without its end", found);
      uint32_t end = Get32(body + 4 * ++i);
      if (!IsNumber(end)) return RefuseLoss("range end out of the sequence space", found);
      range.last = int32_t(end);
      if (UdtSeq_Compare(range.last, range.first) < 0) return RefuseLoss("range ends before it starts", found);
    }
    if (!IsNumber(uint32_t(range.first))) return RefuseLoss("number out of the sequence space", found);
    // Numbers later than the last sent one cannot have been lost, so the whole report is refused.
    if (UdtSeq_Compare(range.first, lastSent) > 0 || UdtSeq_Compare(range.last, lastSent) > 0)
      return RefuseLoss("number beyond the last sent", found);
    if (found >= maximum) return RefuseLoss("too many entries", found);
    ranges[found++] = range;
  }
  *count = found;
  return 1;
}

int UdtLoss_Write(const UdtLossRange* ranges, int count, uint8_t* out, int room) {
  int written = 0;
  for (int i = 0; i < count; i++) {
    int single = ranges[i].first == ranges[i].last;
    int need = single ? 4 : 8;
    // Stops at the first entry that does not fit instead of skipping it, so the entries written
    // stay a prefix of the list.
    if (room - written < need) break;
    if (single) {
      Put32(out + written, uint32_t(ranges[i].first));
    } else {
      Put32(out + written, uint32_t(ranges[i].first) | kRangeBit);
      Put32(out + written + 4, uint32_t(ranges[i].last));
    }
    written += need;
  }
  return written;
}
