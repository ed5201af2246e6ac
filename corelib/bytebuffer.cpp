#include "corelib/bytebuffer.h"

#include <cstring>

#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "corelib/bytebuffer";
static const char ByteBuffer_Tag[] = "ByteBufferStruct";

namespace {

void CheckBuffer(const ByteBuffer* buffer) {
  CHECK_POINTER(buffer);
  Debug_SetLocation(THIS_MODULE, __LINE__);
  Debug_CheckTag(buffer, buffer->structTag, ByteBuffer_Tag);
}

void Terminate(ByteBuffer* buffer) {
  if (buffer->data) buffer->data[buffer->length] = 0;
}

}  // namespace

int ByteBuffer_Init(ByteBuffer* buffer) {
  CHECK_POINTER(buffer);
  *buffer = ByteBuffer{};
  buffer->structTag = ByteBuffer_Tag;
  return 1;
}

int ByteBuffer_Release(ByteBuffer* buffer) {
  CheckBuffer(buffer);
  if (buffer->data) MEMORY_FREE(buffer->data, buffer->size);
  return ByteBuffer_Init(buffer);
}

int ByteBuffer_Reserve(ByteBuffer* buffer, int64_t needed, int64_t limit) {
  CheckBuffer(buffer);
  if (needed + 1 <= buffer->size) return 1;
  if (needed > limit) return 0;
  int64_t size = buffer->size ? buffer->size : BYTEBUFFER_INITIAL;
  while (size < needed + 1) size *= 2;
  if (size > limit + 1) size = limit + 1;
  auto* grown = static_cast<uint8_t*>(MEMORY_ALLOC(size));
  if (buffer->length > 0) std::memcpy(grown, buffer->data, size_t(buffer->length));
  if (buffer->data) MEMORY_FREE(buffer->data, buffer->size);
  buffer->data = grown;
  buffer->size = size;
  return 1;
}

int ByteBuffer_Append(ByteBuffer* buffer, const void* data, int64_t count, int64_t limit) {
  if (!ByteBuffer_Reserve(buffer, buffer->length + count, limit)) return 0;
  if (count > 0) std::memcpy(buffer->data + buffer->length, data, size_t(count));
  buffer->length += count;
  Terminate(buffer);
  return 1;
}

int ByteBuffer_AppendText(ByteBuffer* buffer, const char* text, int64_t limit) {
  CHECK_POINTER(text);
  return ByteBuffer_Append(buffer, text, Text_Length(text), limit);
}

int ByteBuffer_Truncate(ByteBuffer* buffer, int64_t length) {
  CheckBuffer(buffer);
  CHECK_ASSERT(length >= 0 && length <= buffer->length, "Truncate past the end (%I64d of %I64d)", length,
               buffer->length);
  buffer->length = length;
  Terminate(buffer);
  return 1;
}

int ByteBuffer_Consume(ByteBuffer* buffer, int64_t count) {
  CheckBuffer(buffer);
  CHECK_ASSERT(count >= 0 && count <= buffer->length, "Consume past the end (%I64d of %I64d)", count, buffer->length);
  buffer->length -= count;
  if (buffer->length > 0) std::memmove(buffer->data, buffer->data + count, size_t(buffer->length));
  Terminate(buffer);
  return 1;
}

int ByteBuffer_Clear(ByteBuffer* buffer) { return ByteBuffer_Truncate(buffer, 0); }

const char* ByteBuffer_Text(const ByteBuffer* buffer) {
  CheckBuffer(buffer);
  return buffer->data ? reinterpret_cast<const char*>(buffer->data) : "";
}
