// Peer wire messages (BEP 3 and the Fast extension, BEP 6): framing, the check of every message's
// length and fields against the torrent, message names, and the allowed-fast set. Pure functions
// over bytes; the connection applies what they accept to its own state.
#pragma once
#include <cstdint>

#include "corelib/socket.h"

// A Piece message with a 131,072-byte block and 13 bytes to spare.
constexpr int32_t PEERWIRE_MAX_LENGTH = 131085;
constexpr int PEERWIRE_PREFIX = 4;
constexpr int PEERWIRE_REASON_SIZE = 320;

constexpr int PEERWIRE_KEEPALIVE = -1;
constexpr int PEERWIRE_CHOKE = 0;
constexpr int PEERWIRE_UNCHOKE = 1;
constexpr int PEERWIRE_INTERESTED = 2;
constexpr int PEERWIRE_NOT_INTERESTED = 3;
constexpr int PEERWIRE_HAVE = 4;
constexpr int PEERWIRE_BITFIELD = 5;
constexpr int PEERWIRE_REQUEST = 6;
constexpr int PEERWIRE_PIECE = 7;
constexpr int PEERWIRE_CANCEL = 8;
constexpr int PEERWIRE_PORT = 9;
constexpr int PEERWIRE_SUGGEST = 13;
constexpr int PEERWIRE_HAVE_ALL = 14;
constexpr int PEERWIRE_HAVE_NONE = 15;
constexpr int PEERWIRE_REJECT = 16;
constexpr int PEERWIRE_ALLOW_FAST = 17;

// What a message is checked against: the torrent's geometry and whether the connection uses the
// Fast extension.
struct PeerWireRules {
  int32_t pieceCount;
  int32_t pieceLength;
  int32_t lastPieceSize;
  int fast;
};

// A message that passed the checks. index, begin and length are those of Have, Request, Cancel,
// Reject, Suggest and AllowFast (length: the requested length) and of Piece (length: the block's);
// data points into the message at the bitfield or the block.
struct PeerMessage {
  int id;  // PEERWIRE_KEEPALIVE for a keep-alive
  int32_t index;
  int32_t begin;
  int32_t length;
  int port;
  const uint8_t* data;
  int32_t dataLength;
};

// Framing of the bytes held: with fewer than 4 bytes *complete is 0 (three bytes are never a
// message, not even a keep-alive). Otherwise *length is the message's length field and *complete
// is 1 once all its bytes are held. 0 when the length field is above PEERWIRE_MAX_LENGTH (*length
// then shows it as a signed 32-bit value).
int PeerWire_Frame(const uint8_t* bytes, int64_t held, int* complete, int32_t* length);

// Checks one whole message (from its length field, size bytes held). 0 with the reason as the
// connection logs it when the message must end the connection.
int PeerWire_Parse(const PeerWireRules* rules, const uint8_t* message, int64_t size, PeerMessage* parsed,
                   char* reason, int reasonSize);

// The trace name of a message id ("Choke", "Int", "FastAllowFast", ...); "Unknown" for others.
const char* PeerWire_MessageName(int id);

// BEP 6: the k pieces a peer at the given IPv4 address may request while choked, in the order they
// are generated; every piece when the torrent has no more than k. *count is the set's size.
int PeerWire_AllowedFastSet(IpAddress peer, const uint8_t infoHash[20], int32_t pieceCount, int k, int32_t* set,
                            int* count);
