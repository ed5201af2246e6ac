#include "BASE/bufferio.h"

#include <cstring>

#include "BASE/trnsport.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/rc4.h"

static const char THIS_MODULE[] = "BASE/bufferio";
constexpr int64_t kKeyDiscard = 1024;  // keystream bytes dropped after keying
DEBUG_CLASS(BufferIO_Class, "BASE/bufferio");

// The held bytes start at an offset that consuming moves forward; they go back to the front only
// when the space behind them is needed, so taking many small messages costs no copying.
struct BufferIO {
  const char* classHandle;
  uint8_t* data;
  int32_t capacity;
  int32_t start;
  int32_t length;
  int64_t total;
  Rc4 rc4;
  int cipher;
  int32_t deciphered;  // held bytes from the front that went through the keystream
};

namespace {

int32_t FreeSpace(const BufferIO* buffer) { return buffer->capacity - buffer->length; }

void Compact(BufferIO* buffer) {
  if (buffer->start == 0) return;
  std::memmove(buffer->data, buffer->data + buffer->start, size_t(buffer->length));
  buffer->start = 0;
}

int Grow(BufferIO* buffer) {
  int64_t grown = int64_t(buffer->capacity) + BUFFERIO_STEP;
  if (grown > BUFFERIO_LIMIT) {
    Debug_Print("Buffer cannot grow larger (%d >= %d)\n", int(grown), BUFFERIO_LIMIT);
    return 0;
  }
  auto* data = static_cast<uint8_t*>(MEMORY_ALLOC(grown));
  std::memcpy(data, buffer->data + buffer->start, size_t(buffer->length));
  MEMORY_FREE(buffer->data, buffer->capacity);
  buffer->data = data;
  buffer->capacity = int32_t(grown);
  buffer->start = 0;
  return 1;
}

void Drop(BufferIO* buffer, int32_t n) {
  buffer->start += n;
  buffer->length -= n;
  buffer->deciphered = buffer->deciphered > n ? buffer->deciphered - n : 0;
  if (buffer->length == 0) buffer->start = 0;
}

uint8_t* Tail(BufferIO* buffer) { return buffer->data + buffer->start + buffer->length; }

// Deciphers the held bytes from the mark up to end.
void DecipherTo(BufferIO* buffer, int32_t end) {
  if (end <= buffer->deciphered) return;
  Rc4_Apply(&buffer->rc4, buffer->data + buffer->start + buffer->deciphered, end - buffer->deciphered);
  buffer->deciphered = end;
}

bool IsUdt(Transport* transport) { return Transport_GetType(transport) == TRANSPORT_UDT; }

}  // namespace

int BufferIO_Create(BufferIO** buffer) {
  CHECK_POINTER(buffer);
  auto* made = static_cast<BufferIO*>(MEMORY_ALLOC(sizeof(BufferIO)));
  made->classHandle = BufferIO_Class;
  made->data = static_cast<uint8_t*>(MEMORY_ALLOC(BUFFERIO_INITIAL));
  made->capacity = BUFFERIO_INITIAL;
  *buffer = made;
  return 1;
}

int BufferIO_Destroy(BufferIO** buffer) {
  CHECK_POINTER(buffer);
  if (!*buffer) return 1;
  CHECK_OBJECT(*buffer, BufferIO_Class);
  MEMORY_FREE((*buffer)->data, (*buffer)->capacity);
  *buffer = static_cast<BufferIO*>(MEMORY_FREE(*buffer, sizeof(BufferIO)));
  return 1;
}

int BufferIO_Append(BufferIO* buffer, Transport* transport, const void* bytes, int32_t n) {
  CHECK_OBJECT(buffer, BufferIO_Class);
  CHECK_ASSERT(n >= 0, "Invalid append size (%d)\n", n);
  if (n == 0) return 1;
  CHECK_POINTER(bytes);
  if (FreeSpace(buffer) < n && !BufferIO_Flush(buffer, transport)) return 0;
  while (FreeSpace(buffer) < n)
    if (!Grow(buffer)) return 0;
  if (buffer->capacity - buffer->start - buffer->length < n) Compact(buffer);
  std::memcpy(Tail(buffer), bytes, size_t(n));
  if (buffer->cipher) Rc4_Apply(&buffer->rc4, Tail(buffer), n);
  buffer->length += n;
  return 1;
}

int BufferIO_Flush(BufferIO* buffer, Transport* transport) {
  CHECK_OBJECT(buffer, BufferIO_Class);
  if (buffer->length == 0) return 1;
  bool once = IsUdt(transport);
  int ok = 1;
  while (buffer->length > 0) {
    int count = 0;
    ok = Transport_Write(transport, buffer->data + buffer->start, buffer->length, &count);
    if (!ok || count <= 0) break;
    Drop(buffer, count);
    buffer->total += count;
    if (once) break;
  }
  return ok;
}

int BufferIO_Fill(BufferIO* buffer, Transport* transport) {
  CHECK_OBJECT(buffer, BufferIO_Class);
  if (FreeSpace(buffer) < BUFFERIO_STEP && !Grow(buffer)) return 0;
  Compact(buffer);
  bool once = IsUdt(transport);
  int ok = 1;
  // A buffer that a read fills grows, up to the limit, while the transport has more.
  while (FreeSpace(buffer) > 0 || (buffer->capacity < BUFFERIO_LIMIT && Grow(buffer))) {
    int count = 0;
    ok = Transport_Read(transport, Tail(buffer), FreeSpace(buffer), &count);
    if (!ok || count <= 0) break;
    buffer->length += count;
    buffer->total += count;
    if (once) break;
  }
  if (buffer->cipher) DecipherTo(buffer, buffer->length);
  return ok;
}

int BufferIO_HasRoom(BufferIO* buffer, int32_t n) {
  CHECK_OBJECT(buffer, BufferIO_Class);
  return n >= 0 && int64_t(n) <= int64_t(BUFFERIO_LIMIT) - buffer->length;
}

int BufferIO_Reserve(BufferIO* buffer, int32_t n, uint8_t** at) {
  CHECK_POINTER(at);
  if (!BufferIO_HasRoom(buffer, n)) return 0;
  while (FreeSpace(buffer) < n)
    if (!Grow(buffer)) return 0;
  if (buffer->capacity - buffer->start - buffer->length < n) Compact(buffer);
  *at = Tail(buffer);
  return 1;
}

int BufferIO_Commit(BufferIO* buffer, int32_t n) {
  CHECK_OBJECT(buffer, BufferIO_Class);
  CHECK_ASSERT(n >= 0 && n <= buffer->capacity - buffer->start - buffer->length, "Invalid commit (%d)\n", n);
  if (buffer->cipher) Rc4_Apply(&buffer->rc4, Tail(buffer), n);
  buffer->length += n;
  return 1;
}

int BufferIO_Consume(BufferIO* buffer, int32_t n) {
  CHECK_OBJECT(buffer, BufferIO_Class);
  if (n < 0 || n > buffer->length) return 0;
  Drop(buffer, n);
  return 1;
}

int BufferIO_Clear(BufferIO* buffer) {
  CHECK_OBJECT(buffer, BufferIO_Class);
  buffer->start = 0;
  buffer->length = 0;
  buffer->cipher = 0;
  buffer->deciphered = 0;
  return 1;
}

int BufferIO_SetKey(BufferIO* buffer, const uint8_t* key, int length) {
  CHECK_OBJECT(buffer, BufferIO_Class);
  CHECK_POINTER(key);
  int keyed = Rc4_Key(&buffer->rc4, key, length);
  CHECK_ASSERT(keyed, "Invalid key length (%d)\n", length);
  Rc4_Discard(&buffer->rc4, kKeyDiscard);
  return 1;
}

int BufferIO_SetCipher(BufferIO* buffer, int on) {
  CHECK_OBJECT(buffer, BufferIO_Class);
  buffer->cipher = on ? 1 : 0;
  return 1;
}

int BufferIO_Decipher(BufferIO* buffer, int32_t end) {
  CHECK_OBJECT(buffer, BufferIO_Class);
  if (end < 0 || end > buffer->length) return 0;
  DecipherTo(buffer, end);
  return 1;
}

int BufferIO_PeekKeystream(BufferIO* buffer, uint8_t* out, int n) {
  CHECK_OBJECT(buffer, BufferIO_Class);
  CHECK_POINTER(out);
  CHECK_ASSERT(n >= 0, "Invalid keystream size (%d)\n", n);
  Rc4 copy = buffer->rc4;
  std::memset(out, 0, size_t(n));
  Rc4_Apply(&copy, out, n);
  return 1;
}

const uint8_t* BufferIO_Bytes(BufferIO* buffer) {
  CHECK_OBJECT(buffer, BufferIO_Class);
  return buffer->data + buffer->start;
}

int32_t BufferIO_Length(BufferIO* buffer) {
  CHECK_OBJECT(buffer, BufferIO_Class);
  return buffer->length;
}

int32_t BufferIO_Capacity(BufferIO* buffer) {
  CHECK_OBJECT(buffer, BufferIO_Class);
  return buffer->capacity;
}

int64_t BufferIO_Total(BufferIO* buffer) {
  CHECK_OBJECT(buffer, BufferIO_Class);
  return buffer->total;
}
