// Piece hash checks on a worker thread of their own, so that checking a completed piece never
// stalls the engine loop. Pieces go in; verdicts come out in the order they finish and are applied
// by the engine thread. One verifier serves one torrent.
#pragma once
#include <cstdint>

struct Content;
struct Verifier;

int Verifier_Create(Verifier** verifier, Content* content);
// notify(context) runs on the worker after each verdict, so the engine thread can wake for it.
int Verifier_SetNotify(Verifier* verifier, void (*notify)(void* context), void* context);
// Stops the worker (the check under way ends first); verdicts not taken are dropped.
int Verifier_Destroy(Verifier** verifier);
// Queues a piece; the worker starts with the first one (when it cannot, the piece is checked at
// once on this thread).
int Verifier_Submit(Verifier* verifier, int32_t piece);
// One finished check: 1 with the piece and whether it matched its hash; 0 when none is ready.
int Verifier_Take(Verifier* verifier, int32_t* piece, int* matched);
