// A growable byte buffer, always NUL-terminated after its bytes, that each caller bounds with its
// own limit. It starts at BYTEBUFFER_INITIAL bytes and doubles.
#pragma once
#include <cstdint>

constexpr int BYTEBUFFER_INITIAL = 10240;

// A plain record; the owner keeps it (usually inside its own object).
struct ByteBuffer {
  const char* structTag;
  uint8_t* data;  // null until the first reserve
  int64_t size;
  int64_t length;
};

int ByteBuffer_Init(ByteBuffer* buffer);
int ByteBuffer_Release(ByteBuffer* buffer);
// Room for needed bytes and the terminator; 0 when needed is over the limit.
int ByteBuffer_Reserve(ByteBuffer* buffer, int64_t needed, int64_t limit);
// 0 (nothing added) when the bytes would take the length over the limit.
int ByteBuffer_Append(ByteBuffer* buffer, const void* data, int64_t count, int64_t limit);
int ByteBuffer_AppendText(ByteBuffer* buffer, const char* text, int64_t limit);
// Drops the bytes from offset on.
int ByteBuffer_Truncate(ByteBuffer* buffer, int64_t length);
// Drops count bytes from the front.
int ByteBuffer_Consume(ByteBuffer* buffer, int64_t count);
int ByteBuffer_Clear(ByteBuffer* buffer);
// The bytes as text; "" before the first reserve.
const char* ByteBuffer_Text(const ByteBuffer* buffer);
