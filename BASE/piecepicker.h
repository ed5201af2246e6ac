// Piece picker: chooses the next piece a connection (or a web seed) fetches and puts that piece's
// slices into the requester's queue. Two lists come before any new piece: the priority list
// (pieces wanted urgently by the streamer) and the partial list (slices handed back by
// connections that closed or were choked). With nothing new left it can take over the requests
// of a slower connection (hand-off). The swarm is reached through one small record of callbacks,
// so the picker runs and is tested without a session. Choices run on the engine thread.
#pragma once
#include <cstdint>

struct Bitfield;
struct Content;
struct PiecePicker;
struct Random;
struct SliceQueue;

constexpr int PICKER_SEQUENTIAL = 0;
constexpr int PICKER_RANDOM = 1;
constexpr int PICKER_SCARCITY = 2;
constexpr int PICKER_BACKWARD = 3;
constexpr int PICKER_SCISSOR = 4;  // not a picker mode: the content base maps it
constexpr int PICKER_SEQUENTIAL_RANGED = 5;

constexpr int PICKER_MAX_AVAILABILITY = 250;
constexpr int PICKER_LOG_SIZE = 320;

// What the picker asks of the swarm. requester is the connection asking (opaque to the picker).
struct PickerSwarm {
  void* context;
  Content* content;
  Random* random;
  // Calls visit for the request queue of every connection whose queue is not empty.
  void (*forEachRequestQueue)(void* context, void (*visit)(void* arg, SliceQueue* queue), void* arg);
  // For each piece the number of connected sources that have it, at most 250; 0 on failure
  // (the picker then keeps its previous counts).
  int (*countAvailability)(void* context, uint8_t* counts, int32_t pieceCount);
  // Hand-off: moves every request of a faster holder of the requester's pieces into queue and
  // cancels them there; 1 with *lastIndex the piece of the last slice taken, 0 when none.
  int (*handOff)(void* context, void* requester, SliceQueue* queue, int32_t* lastIndex);
  // Every connection drops (and cancels) its requests for the piece.
  void (*cancelPiece)(void* context, int32_t index);
  // Whether a web seed is already fetching the piece (its first queued slice is of the piece).
  int (*webSeedFetching)(void* context, int32_t index);
  // End game: copies into queue the requests other connections have out for one piece that the
  // requester has (pieces) and has not asked for yet; 1 with *lastIndex that piece, 0 when none.
  // The first copy of a block to arrive cancels the others. May be null.
  int (*endGame)(void* context, void* requester, Bitfield* pieces, SliceQueue* queue, int32_t* lastIndex);
};

int PiecePicker_Create(PiecePicker** picker);
int PiecePicker_Destroy(PiecePicker** picker);
// Once only (fatal otherwise); gives both lists the content's geometry.
int PiecePicker_SetParent(PiecePicker* picker, const PickerSwarm* swarm);
int PiecePicker_SetMode(PiecePicker* picker, int mode);
int PiecePicker_GetMode(PiecePicker* picker);
// "Sequential", "Random", "Scarcity", "Backward", "Scissor", "SequentialRanged"; else "Unknown".
const char* PiecePicker_GetModeName(int mode);
int PiecePicker_SetPriorityEnabled(PiecePicker* picker, int enabled);
int PiecePicker_SetSequentialStart(PiecePicker* picker, int32_t index);
int PiecePicker_SetVerbose(PiecePicker* picker, int verbose);

// 1 when slices were queued for the requester: *index the chosen piece, *fromList 1 when they
// came from a list, a hand-off or the end game. pieces is the requester's (null: it has
// everything, a web seed). With every missing piece requested, hand-off and end game (when allowed)
// give the requester blocks others have out.
int PiecePicker_Choose(PiecePicker* picker, void* requester, Bitfield* pieces, int partialAllowed,
                       int handOffAllowed, SliceQueue* queue, int32_t* index, int* fromList);
// The first piece from first to last (a range of the torrent's) that nobody has, fetches or
// checks, that is wanted and not on the priority list: wholly into queue (a partial run of it
// leaves the partial list) and its index into *claimed; 0 when there is none.
int PiecePicker_Claim(PiecePicker* picker, int32_t first, int32_t last, SliceQueue* queue, int32_t* claimed);
// Moves every slice of queue into the partial list and empties queue.
int PiecePicker_QueuePartial(PiecePicker* picker, SliceQueue* queue);
// One slice into the partial list (a request the peer rejected).
int PiecePicker_QueuePartialSlice(PiecePicker* picker, int32_t index, int32_t begin, int32_t length);
int PiecePicker_SetPriority(PiecePicker* picker, int32_t index);
int PiecePicker_RemovePartial(PiecePicker* picker, int32_t index);
// A piece whose blocks have all arrived and whose hash is being checked is never chosen.
int PiecePicker_SetVerifying(PiecePicker* picker, int32_t index, int verifying);
// Slices on the partial list.
int32_t PiecePicker_PartialCount(PiecePicker* picker);
int PiecePicker_GetLastLog(PiecePicker* picker, char* text, int size);
