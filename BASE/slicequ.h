// Slice request queue: an ordered list of block requests (piece index, begin, length), each with
// a sent flag, and the geometry that cuts a piece into slices. A piece's slices always lie
// together, in ascending order of begin. Every operation takes the queue's lock; a walk through
// First and Next is not atomic as a whole and belongs to the engine thread.
#pragma once
#include <cstdint>

constexpr int32_t SLICE_MAX_LENGTH = 131072;

struct Content;
struct Slice;
struct SliceQueue;

int SliceQueue_Create(SliceQueue** queue);
// A queue that still holds slices prints how many; they are freed with it.
int SliceQueue_Destroy(SliceQueue** queue);
// The content that gives the piece geometry; once only (a second call is fatal).
int SliceQueue_SetParent(SliceQueue* queue, Content* content);

// A slice equal in all three values is refused with a log line and 0.
int SliceQueue_Add(SliceQueue* queue, int32_t index, int32_t begin, int32_t length);
// Every slice of the piece in order of begin; those already queued are skipped. 0 only for an
// index outside the torrent.
int SliceQueue_AddPiece(SliceQueue* queue, int32_t index);
int SliceQueue_Remove(SliceQueue* queue, int32_t index, int32_t begin, int32_t length);
// 0 when the slice is not in this queue.
int SliceQueue_RemoveNode(SliceQueue* queue, Slice* slice);
int SliceQueue_Clear(SliceQueue* queue);

// Lookups give the slice through *slice (null when absent) and return 1 when found.
int SliceQueue_Find(SliceQueue* queue, int32_t index, int32_t begin, int32_t length, Slice** slice);
int SliceQueue_FindPiece(SliceQueue* queue, int32_t index, Slice** slice);
int SliceQueue_ContainsPiece(SliceQueue* queue, int32_t index);
int SliceQueue_First(SliceQueue* queue, Slice** slice);
// Moves *slice to the following slice.
int SliceQueue_Next(SliceQueue* queue, Slice** slice);
// Moves *slice to the first unsent slice after it (from the head when *slice is null).
int SliceQueue_NextUnsent(SliceQueue* queue, Slice** slice);
int SliceQueue_Get(SliceQueue* queue, Slice* slice, int32_t* index, int32_t* begin, int32_t* length);
// The head slice's piece; 0 when the queue is empty.
int SliceQueue_HeadPiece(SliceQueue* queue, int32_t* index);

// A change of the flag moves the sent count by one.
int SliceQueue_SetSent(SliceQueue* queue, Slice* slice, int sent);
int SliceQueue_IsSent(SliceQueue* queue, Slice* slice);
int SliceQueue_ResetSent(SliceQueue* queue);

int32_t SliceQueue_Count(SliceQueue* queue);
int32_t SliceQueue_SentCount(SliceQueue* queue);
int64_t SliceQueue_TotalBytes(SliceQueue* queue);
// Distinct pieces queued (runs of slices with the same index).
int32_t SliceQueue_CountPieces(SliceQueue* queue);
// Calls visit with the index of each run of slices of one piece, in queue order, under the lock
// (visit must not touch the queue): one locked walk instead of a First/Next walk.
int SliceQueue_ForEachPiece(SliceQueue* queue, void (*visit)(void* arg, int32_t index), void* arg);
int SliceQueue_IsEmpty(SliceQueue* queue);

// Geometry of the parent's torrent: a request from outside is checked in 64 bits; the slice count
// of a piece is 0 for an index outside the torrent.
int SliceQueue_IsValidRequest(SliceQueue* queue, int64_t index, int64_t begin, int64_t length);
int32_t SliceQueue_SlicesInPiece(SliceQueue* queue, int32_t index);

// The rule itself: 0 <= index < pieceCount, 0 < length <= 131072, 0 <= begin and
// begin + length <= pieceSize (the size of that piece).
int Slice_IsValidRequest(int64_t index, int64_t begin, int64_t length, int32_t pieceCount, int32_t pieceSize);
