// Web seed: one HTTP server holding the torrent's files. Each of its persistent HTTP/1.1
// connections takes a run of pieces in a row from the piece picker, fetches their bytes with one
// ranged GET per file the run touches, and writes and verifies each piece like peer data as soon
// as its bytes are in. A server that ignores ranges is
// read file by file instead (whole files up to WEBPEER_MAX_WHOLE_FILE, held in memory). Failures
// back off; a server whose data fails its hash twice is dropped for the run. A web seed with a
// traffic shaping class asks for one piece at a time as the shaper admits it. Everything runs on
// the manager thread.
#pragma once
#include <cstdint>

struct Base;
struct SliceQueue;
struct SocketWatch;
struct WebPeer;

constexpr int WEBPEER_INACTIVE = 0;
constexpr int WEBPEER_STARTUP = 1;
constexpr int WEBPEER_CONTACT = 2;
constexpr int WEBPEER_GOOD = 3;
constexpr int WEBPEER_SHUTDOWN = 4;
constexpr int WEBPEER_FAILURE = 10;
constexpr int WEBPEER_CLOSE = 11;

constexpr int WEBPEER_STATUS_SIZE = 319;
constexpr int WEBPEER_ID_SIZE = 80;
constexpr int WEBPEER_REDIRECTS = 3;
constexpr int64_t WEBPEER_MAX_WHOLE_FILE = 64 << 20;  // a file read whole without ranges
constexpr double WEBPEER_FIRST_BACKOFF = 4;           // seconds after a first server or connection failure
constexpr double WEBPEER_LONGEST_BACKOFF = 3600;
constexpr int WEBPEER_HASH_FAILURE_LIMIT = 2;
constexpr int WEBPEER_MAX_CONNECTIONS = 8;
constexpr int WEBPEER_CONNECTIONS = 4;            // requests in flight to one server
constexpr int64_t WEBPEER_RUN_BYTES = 16 << 20;   // pieces in a row asked in one request, at least one

// Bytes received (body bytes), written to the content, and in pieces that verified, failed or
// were thrown away.
struct WebPeerTotals {
  int64_t received, written, confirmed, corrupt, discarded;
};

int WebPeer_Create(WebPeer** peer);
int WebPeer_Destroy(WebPeer** peer);
// Once only (fatal otherwise): content, picker, swarm and manager come from the base.
int WebPeer_SetParent(WebPeer* peer, Base* base);
int WebPeer_SetDebug(WebPeer* peer, int on);
int WebPeer_SetBaseUrl(WebPeer* peer, const char* url);
int WebPeer_SetId(WebPeer* peer, const char* id);
int WebPeer_SetReadMode(WebPeer* peer, int mode);
int WebPeer_SetState(WebPeer* peer, int state);
// Connections (requests in flight, 1 to WEBPEER_MAX_CONNECTIONS) and the bytes of pieces in a row
// one run may cover; taken when runs are next chosen.
int WebPeer_SetRequestShape(WebPeer* peer, int connections, int64_t runBytes);

// One pass of the state machine (several states may follow each other).
int WebPeer_Process(WebPeer* peer);
// The connection joins the watch while a request runs; *due becomes no later than the next retry
// or the time the traffic shaper gave a held run.
int WebPeer_Watch(WebPeer* peer, SocketWatch* watch, double* due);
// Closes the connection; failed: state Failure (retried after the retry delay when one is set),
// else Close.
int WebPeer_Close(WebPeer* peer, const char* reason, int failed);

int WebPeer_GetState(WebPeer* peer);
// "Inactive", "Startup", "Contact", "Good", "Shutdown", "Failure", "Close", else "Unknown".
const char* WebPeer_StateName(int state);
// I S C G X F D, else '?'.
char WebPeer_StateLetter(int state);
const char* WebPeer_GetBaseUrl(WebPeer* peer);
// The request queue of each connection that has one; whether any holds the piece; their slices.
int WebPeer_ForEachQueue(WebPeer* peer, void (*visit)(void* arg, SliceQueue* queue), void* arg);
int WebPeer_IsFetching(WebPeer* peer, int32_t index);
int32_t WebPeer_CountQueued(WebPeer* peer);
int WebPeer_GetReadMode(WebPeer* peer);
int WebPeer_GetTotals(WebPeer* peer, WebPeerTotals* totals);
// Seconds after the last activity before a failed web seed is tried again (0: never).
double WebPeer_GetRetryDelay(WebPeer* peer);
int WebPeer_GetStatus(WebPeer* peer, char* text, int size);

// The URL of one file on a web seed (BEP 19): a base ending in '/' is a folder holding the
// torrent's name and, for a torrent of several files, the file's path below it; otherwise a
// single-file torrent's base names the file itself, and a several-file torrent's base is read
// as if it ended in '/'. Names are percent-escaped outside A-Z a-z 0-9 - . _ ~, each path component apart.
// 0 when it does not fit.
int WebPeer_FileUrl(const char* base, int multiFile, const char* torrentName, const char* memberPath, char* out,
                    int size);
