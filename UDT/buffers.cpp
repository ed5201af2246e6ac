/*
 * Two packet rings for a UDT connection. On the send side, Append fills packets, NextUnsent hands
 * each out once, Sent serves resends by offset and Release frees acknowledged packets; every index
 * wraps from `first` modulo `limit`, and `sent` never exceeds `used`. On the receive side, Store
 * places packets past the acknowledged position, Acknowledge makes slots readable and Read drains
 * them from `start`, resetting each slot to -1 for reuse.
 */
#include "UDT/buffers.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// Packet storage is made on first use and kept for the buffer's life.
uint8_t* Storage(std::vector<uint8_t>* packet, int payload) {
  // Storage only grows, so the vector in a ring slot is kept and reused by later packets.
  if (int(packet->size()) < payload) packet->resize(payload);
  return packet->data();
}

int SendIndex(const UdtSendBuffer* buffer, int position) { return (buffer->first + position) % buffer->limit; }

// The last packet takes more bytes while it is partly filled and never sent.
int LastOpenRoom(const UdtSendBuffer* buffer) {
  // Nothing is open when no packet holds data or when NextUnsent has already handed out every
  // packet, because handing a packet out seals it.
  if (buffer->used == 0 || buffer->used == buffer->sent) return 0;
  return buffer->payload - buffer->lengths[SendIndex(buffer, buffer->used - 1)];
}

int ReceiveIndex(const UdtReceiveBuffer* buffer, int position) { return (buffer->start + position) % buffer->size; }

}  // namespace

void UdtSendBuffer_Init(UdtSendBuffer* buffer, int payload, int64_t limitBytes) {
  buffer->payload = std::max(1, payload);
  // Example: payload 1000 and limitBytes 5500 give 5 packets. A limit under one packet still gives
  // 1, and the int range caps it.
  buffer->limit = int(std::clamp<int64_t>(limitBytes / buffer->payload, 1, INT_MAX));
  buffer->packets.assign(buffer->limit, {});
  buffer->lengths.assign(buffer->limit, 0);
  buffer->first = 0;
  buffer->used = 0;
  buffer->sent = 0;
}

int64_t UdtSendBuffer_Room(const UdtSendBuffer* buffer) {
  // Example: limit 4, payload 1000, used 2, sent 1 and a last packet holding 300 bytes give 2 *
  // 1000 + 700 = 2700.
  return int64_t(buffer->limit - buffer->used) * buffer->payload + LastOpenRoom(buffer);
}

int64_t UdtSendBuffer_Append(UdtSendBuffer* buffer, const uint8_t* data, int64_t count) {
  int64_t taken = 0;
  while (taken < count) {
    // A new packet is opened only when the last one is full or sealed. When the ring is full the
    // loop stops and returns a partial count.
    if (LastOpenRoom(buffer) == 0) {
      if (buffer->used == buffer->limit) break;
      buffer->lengths[SendIndex(buffer, buffer->used++)] = 0;
    }
    int index = SendIndex(buffer, buffer->used - 1);
    int part = int(std::min<int64_t>(LastOpenRoom(buffer), count - taken));
    std::memcpy(Storage(&buffer->packets[index], buffer->payload) + buffer->lengths[index], data + taken, part);
    buffer->lengths[index] += part;
    taken += part;
  }
  return taken;
}

int UdtSendBuffer_NextUnsent(UdtSendBuffer* buffer, const uint8_t** data, int* length) {
  if (buffer->sent >= buffer->used) return 0;
  int index = SendIndex(buffer, buffer->sent++);
  *data = buffer->packets[index].data();
  *length = buffer->lengths[index];
  return 1;
}

int UdtSendBuffer_Sent(const UdtSendBuffer* buffer, int offset, const uint8_t** data, int* length) {
  if (offset < 0 || offset >= buffer->sent) return 0;
  int index = SendIndex(buffer, offset);
  *data = buffer->packets[index].data();
  *length = buffer->lengths[index];
  return 1;
}

void UdtSendBuffer_Release(UdtSendBuffer* buffer, int count) {
  // Only sent packets can be released, so unsent data is never dropped. Their storage stays
  // allocated.
  count = std::clamp(count, 0, buffer->sent);
  buffer->first = SendIndex(buffer, count);
  buffer->used -= count;
  buffer->sent -= count;
}

int UdtSendBuffer_Unsent(const UdtSendBuffer* buffer) { return buffer->used - buffer->sent; }

int UdtSendBuffer_IsEmpty(const UdtSendBuffer* buffer) { return buffer->used == 0 ? 1 : 0; }

void UdtReceiveBuffer_Init(UdtReceiveBuffer* buffer, int payload, int slots) {
  buffer->payload = std::max(1, payload);
  buffer->size = std::max(2, slots);
  buffer->slots.assign(buffer->size, {});
  buffer->lengths.assign(buffer->size, -1);
  buffer->start = 0;
  buffer->readOffset = 0;
  buffer->acknowledged = 0;
  buffer->readable = 0;
}

// One slot is always kept out of use. Example: 8 slots with 3 acknowledged leave offsets 0 to 3.
int UdtReceiveBuffer_Free(const UdtReceiveBuffer* buffer) { return buffer->size - buffer->acknowledged - 1; }

int UdtReceiveBuffer_Store(UdtReceiveBuffer* buffer, int offset, const uint8_t* data, int length) {
  if (offset < 0 || offset >= UdtReceiveBuffer_Free(buffer)) return 0;
  if (length < 0 || length > buffer->payload) return 0;
  int index = ReceiveIndex(buffer, buffer->acknowledged + offset);
  // A length of 0 or more means the slot is already taken, so a duplicate is refused and the first
  // copy is kept.
  if (buffer->lengths[index] >= 0) return 0;
  if (length > 0) std::memcpy(Storage(&buffer->slots[index], buffer->payload), data, length);
  buffer->lengths[index] = length;
  return 1;
}

void UdtReceiveBuffer_Acknowledge(UdtReceiveBuffer* buffer, int count) {
  // The count is held to the free slots so that the acknowledged run never reaches the read
  // position.
  count = std::clamp(count, 0, UdtReceiveBuffer_Free(buffer));
  for (int i = 0; i < count; i++) {
    int index = ReceiveIndex(buffer, buffer->acknowledged++);
    if (buffer->lengths[index] < 0) buffer->lengths[index] = 0;  // never arrived: read as empty
    buffer->readable += buffer->lengths[index];
  }
}

int64_t UdtReceiveBuffer_Readable(const UdtReceiveBuffer* buffer) { return buffer->readable; }

int64_t UdtReceiveBuffer_Read(UdtReceiveBuffer* buffer, uint8_t* out, int64_t size) {
  int64_t copied = 0;
  while (buffer->acknowledged > 0) {
    int index = buffer->start;
    // `left` may be 0 for an empty or never-arrived packet. Such a slot is consumed without
    // copying, even when `out` is already full.
    int left = buffer->lengths[index] - buffer->readOffset;
    int part = int(std::min<int64_t>(left, size - copied));
    if (part > 0) std::memcpy(out + copied, buffer->slots[index].data() + buffer->readOffset, part);
    copied += part;
    buffer->readOffset += part;
    buffer->readable -= part;
    // When `out` fills mid-packet, `readOffset` keeps the place. Example: slots of 5 and 3 bytes
    // read into 6 bytes copy 5, free the first slot, then copy 1 and stop with `readOffset` 1.
    if (part < left) break;
    buffer->lengths[index] = -1;
    buffer->readOffset = 0;
    buffer->start = ReceiveIndex(buffer, 1);
    buffer->acknowledged--;
  }
  return copied;
}
