// The container codec "Comp2" 1.00: LZSS over a 4,096-byte ring with adaptive Huffman coding of
// symbols and a fixed code for the upper bits of match positions. A stream is the tag "FFC@", the
// uncompressed size complemented (32-bit little-endian), then the bit stream.
#pragma once
#include <cstdint>

constexpr int LZHUF_HEADER_SIZE = 8;
// A symbol takes at least 1 bit and a match of at most 60 bytes at least 10, so one stream byte
// gives at most 48 bytes of output.
constexpr int64_t LZHUF_MAX_EXPANSION = 48;
constexpr int64_t LZHUF_MAX_SIZE = 0xFFFFFFFFLL;

struct Lzhuf;
struct Container;

// The codec state: the Huffman tree and the ring.
int Lzhuf_Create(Lzhuf** codec);
int Lzhuf_Destroy(Lzhuf** codec);

// 1 when data begins with the tag.
int Lzhuf_HasTag(const uint8_t* data, int64_t length);
// The uncompressed size that a stream of streamLength bytes announces in its header (the first 8
// bytes, all that is read); fails for 0 and for a size no stream of that length can give.
int Lzhuf_GetSize(const uint8_t* header, int64_t streamLength, int64_t* size);
// Fills out with exactly size bytes; size must equal the announced size (so it is above 0).
int Lzhuf_Decompress(Lzhuf* codec, const uint8_t* data, int64_t length, uint8_t* out, int64_t size);

// Room that always holds the stream of length bytes.
int64_t Lzhuf_CompressBound(int64_t length);
// Writes the stream of data into out; 0 when it does not fit in capacity (no log line: the caller
// then stores the data as it is) or when length is 0 or above LZHUF_MAX_SIZE.
int Lzhuf_Compress(Lzhuf* codec, const uint8_t* data, int64_t length, uint8_t* out, int64_t capacity,
                   int64_t* written);

// Encoding piece by piece, in bounded memory: the encoder holds LZHUF_WINDOW_SIZE bytes of the data
// and hands the stream to the sink in pieces of at most LZHUF_OUTPUT_SIZE bytes. The stream is the
// one Lzhuf_Compress writes, however the data is cut into pieces.
constexpr int64_t LZHUF_WINDOW_SIZE = int64_t(1) << 16;
constexpr int64_t LZHUF_OUTPUT_SIZE = int64_t(1) << 16;
// Takes the next piece of the stream; 0 stops the encoding.
typedef int (*LzhufSink)(void* context, const uint8_t* data, int64_t length);
// Begins the stream of length bytes (the header announces it). Fails as Lzhuf_Compress does for a
// length of 0 or above LZHUF_MAX_SIZE and for a limit below the header.
int Lzhuf_EncodeStart(Lzhuf* codec, int64_t length, int64_t limit, LzhufSink sink, void* context);
// The next bytes of the data; 0 once the stream would pass limit bytes (no log line), the sink
// failed, or more data came than announced. Later pieces are then ignored.
int Lzhuf_EncodeFeed(Lzhuf* codec, const uint8_t* data, int64_t length);
// Ends the stream; 1 with its length when every announced byte came, the sink took it all and it
// kept within the limit. Either way the encoder's memory is freed.
int Lzhuf_EncodeFinish(Lzhuf* codec, int64_t* written);

// Registers "Comp2", "1.00" with the container (after it was opened).
int Lzhuf_AddCodec(Container* container);
