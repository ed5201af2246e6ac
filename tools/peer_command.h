// plaveth-meta FILE --peer HOST:PORT: one connection to one peer, as far as learning its pieces.
#pragma once

struct Content;

// Contacts the peer over TCP trying the connection types in the engine's order, exchanges
// bitfields (ours is the content's have field), reads what arrives for a second after the
// handshake and prints "peer_id: TEXT", "peer_pieces: N/M" and "peer_fast: 0|1". 0 on success;
// 1 on failure, with the reason kept as the thread's last error for the caller's stderr line.
int PeerCommand_Run(Content* content, const char* endpoint);
