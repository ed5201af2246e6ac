// The send and receive buffers of a UDT connection: packets of the payload size, reused.
// Send buffer: what the application wrote and the peer has not acknowledged, in packets numbered
// from the last data ack; a cursor marks the first never sent. Receive buffer: a ring of slots,
// a packet stored at its offset from the last acknowledgement sent; data from the read position up
// to the acknowledged position can be read.
#pragma once
#include <cstdint>
#include <vector>

struct UdtSendBuffer {
  int payload = 0;     // bytes per packet
  int limit = 0;       // packets at most
  std::vector<std::vector<uint8_t>> packets;  // ring of `limit` packets
  std::vector<int> lengths;
  int first = 0;       // ring index of the oldest unacknowledged packet
  int used = 0;        // packets holding data (the last may be partly filled)
  int sent = 0;        // packets sent at least once, from the oldest
};

// limit = max(1, limitBytes / payload).
void UdtSendBuffer_Init(UdtSendBuffer* buffer, int payload, int64_t limitBytes);
// Bytes that fit: the free packets' room plus what the last partly filled one has left.
int64_t UdtSendBuffer_Room(const UdtSendBuffer* buffer);
// Appends up to count bytes (fills the last packet first); returns the bytes taken.
int64_t UdtSendBuffer_Append(UdtSendBuffer* buffer, const uint8_t* data, int64_t count);
// The next packet never sent (0 when none: nothing waiting), moving the cursor on. A partly filled
// packet is sent as it is and sealed: later writes start a new packet.
int UdtSendBuffer_NextUnsent(UdtSendBuffer* buffer, const uint8_t** data, int* length);
// The packet at offset from the oldest unacknowledged one, to send again; 0 when beyond what was sent.
int UdtSendBuffer_Sent(const UdtSendBuffer* buffer, int offset, const uint8_t** data, int* length);
// Drops the oldest count packets (acknowledged); count is held to those sent.
void UdtSendBuffer_Release(UdtSendBuffer* buffer, int count);
int UdtSendBuffer_Unsent(const UdtSendBuffer* buffer);   // packets holding data never sent
int UdtSendBuffer_IsEmpty(const UdtSendBuffer* buffer);  // nothing unacknowledged

struct UdtReceiveBuffer {
  int payload = 0;
  int size = 0;             // slots
  std::vector<std::vector<uint8_t>> slots;
  std::vector<int> lengths; // -1: empty slot
  int start = 0;            // ring index of the read position
  int readOffset = 0;       // bytes already read from the packet at the read position
  int acknowledged = 0;     // slots from the read position that may be read
  int64_t readable = 0;     // bytes in those slots not yet read
};

void UdtReceiveBuffer_Init(UdtReceiveBuffer* buffer, int payload, int slots);
// Slots a packet may still take at offsets 0.. from the acknowledged position: size - used - 1.
int UdtReceiveBuffer_Free(const UdtReceiveBuffer* buffer);
// Stores a packet offset slots after the acknowledged position; 0 when the offset is out of room,
// the slot is taken or the packet is longer than the payload.
int UdtReceiveBuffer_Store(UdtReceiveBuffer* buffer, int offset, const uint8_t* data, int length);
// The next count slots after the acknowledged position become readable.
void UdtReceiveBuffer_Acknowledge(UdtReceiveBuffer* buffer, int count);
int64_t UdtReceiveBuffer_Readable(const UdtReceiveBuffer* buffer);  // bytes
// Copies up to size readable bytes in order; returns the count.
int64_t UdtReceiveBuffer_Read(UdtReceiveBuffer* buffer, uint8_t* out, int64_t size);
