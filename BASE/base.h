// Content base: what the engine holds for one torrent: its content (metainfo and pieces), its peer
// address list, its tracker client and its swarm session of BitTorrent peers. Each manager member
// owns one. The manager thread gives it a turn per loop; the application starts and stops it.
#pragma once
#include <cstdint>

#include "corelib/socket.h"

struct Base;
struct BitBase;
struct Cache;
struct Storage;
struct Content;
struct Event;
struct IPList;
struct Manager;
struct PiecePicker;
struct Random;
struct Tracker;
struct TrafficShape;
struct WebBase;

constexpr int BASE_LOG_SIZE = 320;
constexpr int BASE_SHAPE_PEER = 1;     // traffic shaping class kinds: the torrent's peers,
constexpr int BASE_SHAPE_WEBSEED = 2;  // and one web seed by its identifier

int Base_Create(Base** base);
// Stops the base and destroys its parts.
int Base_Destroy(Base** base);
// Once only (fatal otherwise): hands the base to its content's tracker and swarm.
int Base_SetParent(Base* base, Manager* manager);
// Starts (1) or stops (0) the swarm and the tracker; a stop sets the stop event first.
int Base_SetActive(Base* base, int active);
int Base_IsActive(Base* base);
// One turn on the manager thread: the swarm's turn.
int Base_Turn(Base* base, double* due);  // *due: no later than the base's next deadline
int Base_SetVerbose(Base* base, int verbose);
// Before the base starts. 1: the Fast extension with every peer while the manager's switch is on
// (no tracker of ours sends "UseFast"); 0 (default): only while the tracker asks for it as well.
int Base_SetFastWithoutTracker(Base* base, int on);
int Base_GetFastWithoutTracker(Base* base);
// The piece order of the torrent's peers (the picker's modes; Scissor gives peers Backward).
int Base_SetOrder(Base* base, int order);
// Limits in bytes per second for the torrent's connections (both 0 when off).
int Base_SetRateLimit(Base* base, int on, double download, double upload);
// Formats into the last log line and, when verbose, prints it after the torrent's short name.
int Base_Log(Base* base, const char* format, ...);
int Base_GetLastLog(Base* base, char* text, int size);
int Base_GetConnectionCounts(Base* base, int64_t* incoming, int64_t* outgoing);
// Piece data of the connections and the web seeds, in bytes per second.
int Base_GetIncomingRates(Base* base, double* current, double* average, double* maximum);
// Web seeds starting or fetching (not failed or closed).
int Base_GetWebSeedCount(Base* base);
int Base_GetOutgoingRates(Base* base, double* current, double* average, double* maximum);
// For the piece picker: per piece the connections that have it plus the web seeds (each holds
// every piece), at most 250; 0 when a connection's pieces do not match the torrent.
int Base_CountAvailability(Base* base, uint8_t* counts, int32_t pieceCount);
// The swarm's status line, and the web seeds' beside it when the torrent has any.
int Base_PrintStatus(Base* base);
// 1 once the content is complete in this run, with the time it completed; 0 before.
int Base_GetCompleted(Base* base, double* time);
// What the manager thread last saw, for other threads: bytes still missing, and whether every
// file of the complete content has its final name.
struct BaseProgress {
  int64_t totalSize;
  int64_t bytesLeft;
  int filesFinal;
  int32_t pieces;
  int32_t piecesPresent;
};
int Base_GetProgress(Base* base, BaseProgress* progress);
// Bytes read, sent, confirmed (in pieces that verified), corrupt and discarded, by the closed and
// the live connections of this run and by the web seeds.
int Base_GetTransferTotals(Base* base, int64_t* read, int64_t* sent, int64_t* confirmed, int64_t* corrupt,
                           int64_t* discarded);
// 1 when the base paused itself on a failure of its own (a disk write), with the reason.
int Base_GetFailure(Base* base, char* text, int size);
// Records the failure (the first reason is kept) and stops the base.
int Base_Fail(Base* base, const char* reason);
// The content's cache and storage, owned by the base from now on: destroyed after the content,
// once nothing of the engine can reach them.
int Base_AdoptIo(Base* base, Cache* cache, Storage* storage);
// A peer named by hand: into the torrent's address list, contacted like a tracker's.
int Base_AddPeer(Base* base, IpAddress address, int port);

Manager* Base_GetManager(Base* base);
Content* Base_GetContent(Base* base);
IPList* Base_GetIPList(Base* base);
BitBase* Base_GetBitBase(Base* base);
WebBase* Base_GetWebBase(Base* base);
Tracker* Base_GetTracker(Base* base);
Random* Base_GetRandom(Base* base);
PiecePicker* Base_GetPicker(Base* base);
Event* Base_GetStopEvent(Base* base);

// Traffic shaping. The base's own shaper is made once and lives as long as the base; without one
// the manager's shaper serves it. Classes: kind BASE_SHAPE_PEER sets the class of every peer (the
// identifier is not read); BASE_SHAPE_WEBSEED the class of the web seed with that identifier.
int Base_CreateTrafficShape(Base* base);
TrafficShape* Base_GetTrafficShape(Base* base);  // null when the base has none of its own
int Base_SetShapeClass(Base* base, int kind, const char* id, const char* className);
// The shaper's handle of the class for that direction: a web seed without a class of its own takes
// the only web seed class there is, and without any web seed class the peers' class; 0 (handle 0)
// when there is no class to bind.
int Base_GetShapeHandle(Base* base, int kind, int direction, const char* id, int* handle);
// Whether the shaper serving the base lets length bytes of a class move now in the direction: 1
// admitted; 0 refused, with *due the engine time at which they would be. On the manager thread.
int Base_AdmitShaped(Base* base, int kind, const char* id, int direction, int length, double* due);
// The user's throttle of a direction in bytes per second (0: no limit), before the base starts or
// while it runs. It becomes the root rate of the direction's active rule set; without a rule set
// one is made: a root holding the throttle over a leaf for the peers' class and one for each web
// seed class. The base's own shaper is made and enabled for it.
int Base_SetThrottle(Base* base, int direction, int64_t bytesPerSecond);
int64_t Base_GetThrottle(Base* base, int direction);
