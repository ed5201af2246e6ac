// One direction of a peer connection's bytes: a buffer that fills from a transport or drains into
// it. Held bytes are always at the front. The buffer starts at 5,120 bytes, grows in 4,096-byte
// steps and never beyond 152,576 bytes. Each buffer carries an RC4 keystream and a cipher switch:
// while it is on, bytes appended (out) or received (in) pass through the keystream. Every held
// byte of an in buffer passes through it at most once: the buffer keeps how far from the front its
// bytes are deciphered.
#pragma once
#include <cstdint>

constexpr int32_t BUFFERIO_INITIAL = 5120;
constexpr int32_t BUFFERIO_STEP = 4096;
constexpr int32_t BUFFERIO_LIMIT = 152576;

struct BufferIO;
struct Transport;

int BufferIO_Create(BufferIO** buffer);
int BufferIO_Destroy(BufferIO** buffer);
// When fewer than n bytes are free the held bytes are flushed first, then the buffer grows until
// n fit; 0 when the flush fails or the buffer would pass its limit.
int BufferIO_Append(BufferIO* buffer, Transport* transport, const void* bytes, int32_t n);
// Sends the held bytes: one send on a UDT transport; on TCP sends until all are gone, a send
// takes nothing, or a send fails (0). Bytes sent leave the front.
int BufferIO_Flush(BufferIO* buffer, Transport* transport);
// Grows first when fewer than 4,096 bytes are free, then receives into the free space: one call on
// a UDT transport; on TCP until a call brings nothing, growing while reads fill it (up to the limit).
// 0 when the buffer cannot grow or a receive fails (the peer closed), keeping what arrived.
int BufferIO_Fill(BufferIO* buffer, Transport* transport);
// Room for n more bytes without growing past the limit.
int BufferIO_HasRoom(BufferIO* buffer, int32_t n);
// n bytes at the end, for the caller to write in place before Commit; 0 when they do not fit.
int BufferIO_Reserve(BufferIO* buffer, int32_t n, uint8_t** at);
int BufferIO_Commit(BufferIO* buffer, int32_t n);
// 0 when fewer than n bytes are held.
int BufferIO_Consume(BufferIO* buffer, int32_t n);
// Empties the buffer and switches its cipher off, for a new connection.
int BufferIO_Clear(BufferIO* buffer);

// Keys the keystream (1 to 256 bytes) and discards its first 1,024 bytes; the switch stays as it is.
int BufferIO_SetKey(BufferIO* buffer, const uint8_t* key, int length);
// Out: bytes appended from now on are enciphered. In: every fill deciphers the held bytes not yet
// deciphered. Held bytes stay as they are until then (BufferIO_Decipher deciphers them at once).
int BufferIO_SetCipher(BufferIO* buffer, int on);
// In: deciphers the held bytes before offset end that are not yet deciphered; 0 when fewer than end
// bytes are held.
int BufferIO_Decipher(BufferIO* buffer, int32_t end);
// The next n keystream bytes, without using them.
int BufferIO_PeekKeystream(BufferIO* buffer, uint8_t* out, int n);

const uint8_t* BufferIO_Bytes(BufferIO* buffer);
int32_t BufferIO_Length(BufferIO* buffer);
int32_t BufferIO_Capacity(BufferIO* buffer);
// Bytes moved through the transport since creation.
int64_t BufferIO_Total(BufferIO* buffer);
