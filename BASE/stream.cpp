/*
 * Wraps one peer connection's transport with an in buffer filled from it and an out buffer flushed
 * to it. Outgoing messages are built as a big-endian header (length field, id, up to three 32-bit
 * fields), appended to the out buffer, logged and traced through the parent, and most are flushed
 * at once. Incoming bytes are framed with PeerWire_Frame, so HasMessage must report a whole
 * message before ConsumeMessage drops it. SetParent must come before any send, because every
 * writer logs and Log asserts that a parent is set.
 */
#include "BASE/stream.h"

#include <cstdarg>
#include <cstring>

#include "BASE/bufferio.h"
#include "BASE/peerwire.h"
#include "BASE/slicequ.h"
#include "BASE/trnsport.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/text.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "BASE/stream";
DEBUG_CLASS(Stream_Class, "BASE/stream");

// The transport is borrowed and never freed here. lastSend starts at creation and moves with each
// append, so idle time can be measured before anything is sent.
struct Stream {
  const char* classHandle;
  Transport* transport;
  StreamParent parent;
  int parentSet;
  BufferIO* in;
  BufferIO* out;
  double lastSend;
};

namespace {

// Holds one formatted log or trace line, terminator included; longer text is cut by Text_FormatV.
constexpr int kLineSize = 320;

// Tags debug lines with the transport's address cut to 32 bits, so every line about one connection
// carries the same tag; the value is only a tag.
unsigned Identity(const Stream* stream) { return unsigned(uintptr_t(stream->transport)); }

// A message header: the length field, the id and up to three 32-bit fields.
struct Header {
  // 17 bytes is the largest header written: 4 for the length field, 1 for the id and 3 fields of
  // 4.
  uint8_t bytes[17];
  int32_t size = 0;

  // Writes most significant byte first. For example 0x0102 becomes 00 00 01 02 and moves size on
  // by 4.
  void Put32(uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes[size++] = uint8_t(value >> shift);
  }
  // The length counts the id and what follows it, not the 4-byte length field itself. A Have
  // header is Header(5, id) plus one field: 9 bytes in all.
  Header(int32_t length, int id) {
    Put32(uint32_t(length));
    bytes[size++] = uint8_t(id);
  }
};

// Asserts that a parent is set before its log callback is called, so no writer may run before
// Stream_SetParent.
void Log(Stream* stream, const char* format, ...) {
  CHECK_ASSERT(stream->parentSet, "Stream has no parent\n");
  char line[kLineSize];
  va_list args;
  va_start(args, format);
  Text_FormatV(line, sizeof line, format, args);
  va_end(args);
  stream->parent.log(stream->parent.context, line);
}

// Asks the parent first so nothing is formatted while tracing is off. The "S" marks the message as
// sent.
void Trace(Stream* stream, int id, const char* format, ...) {
  if (!stream->parent.tracing(stream->parent.context)) return;
  char detail[kLineSize], line[kLineSize];
  va_list args;
  va_start(args, format);
  Text_FormatV(detail, sizeof detail, format, args);
  va_end(args);
  Text_Format(line, sizeof line, "[MSG] %s %s %s\n", "S", PeerWire_MessageName(id), detail);
  stream->parent.trace(stream->parent.context, line);
}

// The send time is stamped before the append, so it moves even when BufferIO_Append fails.
int Append(Stream* stream, const void* bytes, int32_t n) {
  stream->lastSend = Time_Seconds();
  return BufferIO_Append(stream->out, stream->transport, bytes, n);
}

int AppendHeader(Stream* stream, const Header& header) { return Append(stream, header.bytes, header.size); }

// Flushes only when the append succeeded; the && stops at the first failure.
int SendHeader(Stream* stream, const Header& header) {
  return AppendHeader(stream, header) && Stream_Flush(stream);
}

// Length 13 is the id plus three 4-byte fields, giving a 17-byte message with no payload.
Header BlockMessage(int id, int32_t index, int32_t begin, int32_t length) {
  Header header(13, id);
  header.Put32(uint32_t(index));
  header.Put32(uint32_t(begin));
  header.Put32(uint32_t(length));
  return header;
}

// Length 5 is the id plus one 4-byte index.
Header IndexMessage(int id, int32_t index) {
  Header header(5, id);
  header.Put32(uint32_t(index));
  return header;
}

}  // namespace

int Stream_Create(Stream** stream) {
  CHECK_POINTER(stream);
  auto* made = static_cast<Stream*>(MEMORY_ALLOC(sizeof(Stream)));
  made->classHandle = Stream_Class;
  made->lastSend = Time_Seconds();
  BufferIO_Create(&made->in);
  BufferIO_Create(&made->out);
  *stream = made;
  return 1;
}

// A null *stream counts as destroyed. Only the two buffers are freed; the transport is left to its
// owner.
int Stream_Destroy(Stream** stream) {
  CHECK_POINTER(stream);
  if (!*stream) return 1;
  CHECK_OBJECT(*stream, Stream_Class);
  Stream* s = *stream;
  if (s->transport && Transport_IsOpen(s->transport) && s->parentSet) Log(s, "Stream not closed on exit");
  Debug_Print("%.8X: Buffer (In:%dk  Out:%dk)\n", Identity(s), BufferIO_Capacity(s->in) / 1024,
              BufferIO_Capacity(s->out) / 1024);
  BufferIO_Destroy(&s->in);
  BufferIO_Destroy(&s->out);
  *stream = static_cast<Stream*>(MEMORY_FREE(s, sizeof(Stream)));
  return 1;
}

// All three callbacks are required because Log and Trace call them without checking them.
int Stream_SetParent(Stream* stream, const StreamParent* parent) {
  CHECK_OBJECT(stream, Stream_Class);
  CHECK_POINTER(parent);
  CHECK_ASSERT(parent->log && parent->trace && parent->tracing, "Stream parent without its log\n");
  CHECK_ASSERT(!stream->parentSet, "Parent handle already set\n");
  stream->parent = *parent;
  stream->parentSet = 1;
  return 1;
}

int Stream_SetTransport(Stream* stream, Transport* transport) {
  CHECK_OBJECT(stream, Stream_Class);
  stream->transport = transport;
  return 1;
}

Transport* Stream_GetTransport(Stream* stream) {
  CHECK_OBJECT(stream, Stream_Class);
  return stream->transport;
}

int Stream_Close(Stream* stream) {
  CHECK_OBJECT(stream, Stream_Class);
  // A UDT transport is left open here; any other type is closed before both buffers are emptied.
  if (stream->transport && Transport_GetType(stream->transport) != TRANSPORT_UDT) Transport_Close(stream->transport);
  BufferIO_Clear(stream->in);
  BufferIO_Clear(stream->out);
  return 1;
}

double Stream_GetLastSendTime(Stream* stream) {
  CHECK_OBJECT(stream, Stream_Class);
  return stream->lastSend;
}

int Stream_Fill(Stream* stream) {
  CHECK_OBJECT(stream, Stream_Class);
  return BufferIO_Fill(stream->in, stream->transport);
}

int Stream_Flush(Stream* stream) {
  CHECK_OBJECT(stream, Stream_Class);
  return BufferIO_Flush(stream->out, stream->transport);
}

// PeerWire_Frame returns 0 only when the length field is too large; *complete stays 0 while the
// message is still arriving.
int Stream_HasMessage(Stream* stream, int* complete) {
  CHECK_OBJECT(stream, Stream_Class);
  CHECK_POINTER(complete);
  int32_t length = 0;
  if (PeerWire_Frame(BufferIO_Bytes(stream->in), BufferIO_Length(stream->in), complete, &length)) return 1;
  Debug_Print("%.8X: Message too long (%u > %d)\n", Identity(stream), uint32_t(length), PEERWIRE_MAX_LENGTH);
  return 0;
}

// The frame is read again here instead of being passed in, so the length dropped matches what
// HasMessage saw. Calling this without a whole message is fatal.
int Stream_ConsumeMessage(Stream* stream) {
  CHECK_OBJECT(stream, Stream_Class);
  int complete = 0;
  int32_t length = 0;
  PeerWire_Frame(BufferIO_Bytes(stream->in), BufferIO_Length(stream->in), &complete, &length);
  CHECK_ASSERT(complete, "No whole message to consume\n");
  // Drops the length prefix together with the body, e.g. 4 + 5 bytes for a Have.
  return BufferIO_Consume(stream->in, PEERWIRE_PREFIX + length);
}

int Stream_Consume(Stream* stream, int32_t n) {
  CHECK_OBJECT(stream, Stream_Class);
  return BufferIO_Consume(stream->in, n);
}

const uint8_t* Stream_InBytes(Stream* stream) {
  CHECK_OBJECT(stream, Stream_Class);
  return BufferIO_Bytes(stream->in);
}

int32_t Stream_InLength(Stream* stream) {
  CHECK_OBJECT(stream, Stream_Class);
  return BufferIO_Length(stream->in);
}

BufferIO* Stream_GetIn(Stream* stream) {
  CHECK_OBJECT(stream, Stream_Class);
  return stream->in;
}

BufferIO* Stream_GetOut(Stream* stream) {
  CHECK_OBJECT(stream, Stream_Class);
  return stream->out;
}

int Stream_SendRaw(Stream* stream, const void* bytes, int32_t n) {
  CHECK_OBJECT(stream, Stream_Class);
  Log(stream, "[Write] Buffer [%d]", n);
  return Append(stream, bytes, n) && Stream_Flush(stream);
}

int Stream_SendKeepAlive(Stream* stream) {
  CHECK_OBJECT(stream, Stream_Class);
  Log(stream, "[Write] Keep alive");
  // A length field of 0 with no id; the four bytes are the whole message.
  static const uint8_t kKeepAlive[4] = {0, 0, 0, 0};
  return Append(stream, kKeepAlive, sizeof kKeepAlive) && Stream_Flush(stream);
}

int Stream_SendFlow(Stream* stream, int id) {
  CHECK_OBJECT(stream, Stream_Class);
  // Indexed by id, so the flow ids must be 0 to 3 in this order, which the assert below bounds.
  static const char* const kFlowNames[] = {"Choke", "Unchoke", "Interested", "Not Interested"};
  CHECK_ASSERT(id >= PEERWIRE_CHOKE && id <= PEERWIRE_NOT_INTERESTED, "Unknown flow [%d]\n", id);
  Log(stream, "[Write] Flow [%d:%s]", id, kFlowNames[id]);
  Trace(stream, id, "");
  return SendHeader(stream, Header(1, id));
}

int Stream_SendHave(Stream* stream, int32_t index) {
  CHECK_OBJECT(stream, Stream_Class);
  Log(stream, "[Write] Have it [%d]", index);
  Trace(stream, PEERWIRE_HAVE, "Index %d", index);
  return SendHeader(stream, IndexMessage(PEERWIRE_HAVE, index));
}

// A bitfield of n bytes is sent as a header of length 1 + n, followed by the bytes, with one flush
// after both appends.
int Stream_SendBitfield(Stream* stream, const uint8_t* bytes, int32_t length) {
  CHECK_OBJECT(stream, Stream_Class);
  CHECK_ASSERT(length >= 0 && length < PEERWIRE_MAX_LENGTH, "Invalid bitfield length (%d)\n", length);
  Log(stream, "[Write] BitField [%d]", length);
  Trace(stream, PEERWIRE_BITFIELD, "");
  return AppendHeader(stream, Header(1 + length, PEERWIRE_BITFIELD)) && Append(stream, bytes, length) &&
         Stream_Flush(stream);
}

// Appended only: requests collect in the out buffer and go out together at the caller's next
// Stream_Flush.
int Stream_SendRequest(Stream* stream, int32_t index, int32_t begin, int32_t length) {
  CHECK_OBJECT(stream, Stream_Class);
  Log(stream, "[Write] Looking for [%d:%d:%d]", index, begin, length);
  Trace(stream, PEERWIRE_REQUEST, "Index/Offset/Length %d/%d/%d", index, begin, length);
  return AppendHeader(stream, BlockMessage(PEERWIRE_REQUEST, index, begin, length));
}

int Stream_SendCancel(Stream* stream, int32_t index, int32_t begin, int32_t length) {
  CHECK_OBJECT(stream, Stream_Class);
  Log(stream, "[Write] Cancel [%d:%d:%d]", index, begin, length);
  Trace(stream, PEERWIRE_CANCEL, "Index/Offset/Length %d/%d/%d", index, begin, length);
  return AppendHeader(stream, BlockMessage(PEERWIRE_CANCEL, index, begin, length));
}

// Length 9 + n counts the id, index, begin and the n block bytes.
int Stream_SendPiece(Stream* stream, int32_t index, int32_t begin, const uint8_t* block, int32_t length) {
  CHECK_OBJECT(stream, Stream_Class);
  CHECK_ASSERT(length > 0 && length <= SLICE_MAX_LENGTH, "Invalid block length (%d)\n", length);
  Log(stream, "[Write] Send Piece (%d:%d:%d)", index, begin, length);
  Trace(stream, PEERWIRE_PIECE, "Index/Offset %d/%d", index, begin);
  Header header(9 + length, PEERWIRE_PIECE);
  header.Put32(uint32_t(index));
  header.Put32(uint32_t(begin));
  return AppendHeader(stream, header) && Append(stream, block, length) && Stream_Flush(stream);
}

// Reserves room for the header and block together, lets read() fill the block in place, then
// writes the header in front of it. Commit comes only after a successful read, so a failed read
// leaves the out buffer as it was. Running out of room is no error: it returns 1 with *sent 0.
int Stream_SendPieceFrom(Stream* stream, int32_t index, int32_t begin, int32_t length, StreamBlockReader read,
                         void* context, int* sent) {
  CHECK_OBJECT(stream, Stream_Class);
  CHECK_ASSERT(length > 0 && length <= SLICE_MAX_LENGTH, "Invalid block length (%d)\n", length);
  CHECK_POINTER(sent);
  *sent = 0;
  Header header(9 + length, PEERWIRE_PIECE);
  header.Put32(uint32_t(index));
  header.Put32(uint32_t(begin));
  uint8_t* at = nullptr;
  // No room now: nothing is read, and the caller learns this from *sent.
  if (!BufferIO_Reserve(stream->out, header.size + length, &at)) return 1;
  if (!read(context, at + header.size)) return 0;
  std::memcpy(at, header.bytes, size_t(header.size));
  BufferIO_Commit(stream->out, header.size + length);
  stream->lastSend = Time_Seconds();
  *sent = 1;
  Log(stream, "[Write] Send Piece (%d:%d:%d)", index, begin, length);
  Trace(stream, PEERWIRE_PIECE, "Index/Offset %d/%d", index, begin);
  return 1;
}

// 13 header bytes plus the block give the size of the whole Piece message Stream_SendPieceFrom
// would reserve.
int Stream_HasRoomForPiece(Stream* stream, int32_t length) {
  CHECK_OBJECT(stream, Stream_Class);
  constexpr int32_t kPieceHeader = 13;  // length, id, index and begin
  return BufferIO_HasRoom(stream->out, kPieceHeader + length);
}

int Stream_SendHaveAll(Stream* stream) {
  CHECK_OBJECT(stream, Stream_Class);
  Log(stream, "[Write] Have all");
  Trace(stream, PEERWIRE_HAVE_ALL, "");
  return SendHeader(stream, Header(1, PEERWIRE_HAVE_ALL));
}

int Stream_SendHaveNone(Stream* stream) {
  CHECK_OBJECT(stream, Stream_Class);
  Log(stream, "[Write] Have none");
  Trace(stream, PEERWIRE_HAVE_NONE, "");
  return SendHeader(stream, Header(1, PEERWIRE_HAVE_NONE));
}

int Stream_SendSuggest(Stream* stream, int32_t index) {
  CHECK_OBJECT(stream, Stream_Class);
  Log(stream, "[Write] Suggest [%d]", index);
  Trace(stream, PEERWIRE_SUGGEST, "Index %d", index);
  return SendHeader(stream, IndexMessage(PEERWIRE_SUGGEST, index));
}

int Stream_SendReject(Stream* stream, int32_t index, int32_t begin, int32_t length) {
  CHECK_OBJECT(stream, Stream_Class);
  Log(stream, "[Write] Send Reject (%d:%d:%d)", index, begin, length);
  Trace(stream, PEERWIRE_REJECT, "%d/%d", index, begin);
  return SendHeader(stream, BlockMessage(PEERWIRE_REJECT, index, begin, length));
}

int Stream_SendAllowFast(Stream* stream, int32_t index) {
  CHECK_OBJECT(stream, Stream_Class);
  Log(stream, "[Write] Allow Fast [%d]", index);
  Trace(stream, PEERWIRE_ALLOW_FAST, "%d", index);
  return SendHeader(stream, IndexMessage(PEERWIRE_ALLOW_FAST, index));
}
