// A peer connection's byte stream: its transport with an in and an out buffer. It frames peer wire
// messages, writes every message type, tells when a whole message has arrived, and passes raw
// bytes through for the handshakes. Used only by the engine thread that drives its connection.
#pragma once
#include <cstdint>

struct BufferIO;
struct Stream;
struct Transport;

// The owning connection: its log (every message written is logged there) and its trace of wire
// messages ("[MSG] S <name> <detail>\n" lines, which it prints when the message trace is on).
struct StreamParent {
  void* context;
  void (*log)(void* context, const char* line);
  void (*trace)(void* context, const char* line);
  int (*tracing)(void* context);  // whether trace lines are wanted now
};

int Stream_Create(Stream** stream);
// Says so through the parent's log when the transport is still open, then prints the buffers'
// sizes. The transport itself belongs to the connection.
int Stream_Destroy(Stream** stream);
// Once only; a second call is fatal.
int Stream_SetParent(Stream* stream, const StreamParent* parent);
int Stream_SetTransport(Stream* stream, Transport* transport);
Transport* Stream_GetTransport(Stream* stream);
// Closes the transport (a UDT transport is closed by its owner) and empties both buffers.
int Stream_Close(Stream* stream);

// When the last message was written (the stream's creation before any).
double Stream_GetLastSendTime(Stream* stream);

int Stream_Fill(Stream* stream);
int Stream_Flush(Stream* stream);
// 1 with *complete 1 once a whole message is held; 0 (logged) when its length field is above the
// largest message, which ends the connection.
int Stream_HasMessage(Stream* stream, int* complete);
// Drops the whole message at the front; Consume drops n raw bytes (handshakes).
int Stream_ConsumeMessage(Stream* stream);
int Stream_Consume(Stream* stream, int32_t n);
const uint8_t* Stream_InBytes(Stream* stream);
int32_t Stream_InLength(Stream* stream);
BufferIO* Stream_GetIn(Stream* stream);
BufferIO* Stream_GetOut(Stream* stream);

// Appends and flushes raw bytes (handshakes, key exchange).
int Stream_SendRaw(Stream* stream, const void* bytes, int32_t n);

// Message writers; 0 when appending or flushing fails. Request and Cancel stay in the out buffer
// until the next flush; the others are flushed at once.
int Stream_SendKeepAlive(Stream* stream);
// 0 Choke, 1 Unchoke, 2 Interested, 3 Not interested.
int Stream_SendFlow(Stream* stream, int id);
int Stream_SendHave(Stream* stream, int32_t index);
int Stream_SendBitfield(Stream* stream, const uint8_t* bytes, int32_t length);
int Stream_SendRequest(Stream* stream, int32_t index, int32_t begin, int32_t length);
int Stream_SendCancel(Stream* stream, int32_t index, int32_t begin, int32_t length);
int Stream_SendPiece(Stream* stream, int32_t index, int32_t begin, const uint8_t* block, int32_t length);
// A Piece message whose block read() writes in place at the end of the out buffer, sent at the
// next flush. *sent is 0 when the buffer has no room for it now (nothing is read then); 0 when
// read() fails (nothing is appended).
using StreamBlockReader = int (*)(void* context, uint8_t* block);
int Stream_SendPieceFrom(Stream* stream, int32_t index, int32_t begin, int32_t length, StreamBlockReader read,
                         void* context, int* sent);
// Whether a Piece message of the block's length fits the out buffer now.
int Stream_HasRoomForPiece(Stream* stream, int32_t length);
int Stream_SendHaveAll(Stream* stream);
int Stream_SendHaveNone(Stream* stream);
int Stream_SendSuggest(Stream* stream, int32_t index);
int Stream_SendReject(Stream* stream, int32_t index, int32_t begin, int32_t length);
int Stream_SendAllowFast(Stream* stream, int32_t index);
