// UDT packets on the wire: a 16-byte header of four big-endian words, then the body (data, or the
// words of a control packet); and the arithmetic of sequence numbers, which run from 0 to
// UDT_MAX_SEQ and wrap to 0. Everything read from a datagram is bounded by its length.
#pragma once
#include <cstdint>

constexpr int UDT_HEADER_SIZE = 16;
constexpr int32_t UDT_MAX_SEQ = 0x7FFFFFFE;
constexpr int UDT_IP_UDP_OVERHEAD = 28;  // IPv4 and UDP headers, counted in the MSS
constexpr int UDT_MIN_MSS = 72;          // a smaller MSS is refused
constexpr int UDT_DEFAULT_MSS = 1500;

// Control kinds.
constexpr int UDT_HANDSHAKE = 0;
constexpr int UDT_KEEPALIVE = 1;
constexpr int UDT_ACK = 2;
constexpr int UDT_LOSS = 3;
constexpr int UDT_SHUTDOWN = 5;
constexpr int UDT_ACK2 = 6;

// Handshake: 7 words at least; UDT4's long form adds the cookie and the peer's address (12 words).
constexpr int UDT_HANDSHAKE_SHORT = 28;
constexpr int UDT_HANDSHAKE_LONG = 48;
constexpr int32_t UDT_REQUEST = 1;
constexpr int32_t UDT_ACCEPTED = -1;
constexpr int32_t UDT_REJECTED = 1002;

struct UdtHeader {
  int control;        // 1: a control packet
  int kind;           // control kind (bits 16-30 of word 0)
  int32_t sequence;   // a data packet's number (bits 0-30 of word 0)
  uint32_t info;      // word 1: the ACK sequence number of an ACK or ACK2
  uint32_t timestamp; // word 2
  uint32_t destination;
};

struct UdtHandshake {
  int32_t version;
  int32_t socketType;
  int32_t initialSequence;
  int32_t mss;
  int32_t flowWindow;
  int32_t requestType;
  int32_t socketId;
  int32_t cookie;          // long form only (0 in the short form)
  uint8_t peerAddress[16]; // long form only: the receiver's address as its sender saw it
  int longForm;            // 1 when read from (or to be written as) 48 bytes
};

// Sequence numbers.
int32_t UdtSeq_Next(int32_t a);
int32_t UdtSeq_Previous(int32_t a);
int32_t UdtSeq_Compare(int32_t a, int32_t b);  // > 0 when a is later than b
int32_t UdtSeq_Length(int32_t a, int32_t b);   // numbers from a to b inclusive
int32_t UdtSeq_Offset(int32_t a, int32_t b);   // signed distance from a to b
int32_t UdtSeq_Add(int32_t a, int32_t count);  // a moved on by count (0 <= count <= UDT_MAX_SEQ)

// Header. Read: 0 when the datagram is shorter than the header, or when a data packet's number is
// outside 0..UDT_MAX_SEQ. Write: 16 bytes.
int UdtPacket_ReadHeader(const uint8_t* bytes, int length, UdtHeader* header);
void UdtPacket_WriteHeader(const UdtHeader* header, uint8_t* out);
// The big-endian words of a control body: up to maximum, as many whole words as the body holds.
int UdtPacket_ReadWords(const uint8_t* body, int length, uint32_t* words, int maximum);
void UdtPacket_WriteWords(const uint32_t* words, int count, uint8_t* out);

// Handshake body: read needs UDT_HANDSHAKE_SHORT bytes (0 otherwise); write gives 28 or 48 bytes
// as longForm says and returns the count.
int UdtHandshake_Read(const uint8_t* body, int length, UdtHandshake* handshake);
int UdtHandshake_Write(const UdtHandshake* handshake, uint8_t* out);

// A loss report's entries: a single number as itself, a range as its first number with bit 31 set
// then its last. Read checks every entry against lastSent (nothing beyond it, a range in order
// and whole inside the body, at least one entry, at most maximum): 0 on any fault, else the ranges
// (a single number has first == last).
struct UdtLossRange {
  int32_t first;
  int32_t last;
};
int UdtLoss_Read(const uint8_t* body, int length, int32_t lastSent, UdtLossRange* ranges, int maximum, int* count);
// Writes ranges as entries, whole entries only, while room bytes last; returns the bytes written.
int UdtLoss_Write(const UdtLossRange* ranges, int count, uint8_t* out, int room);
