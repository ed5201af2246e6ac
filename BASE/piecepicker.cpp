/*
 * Decides which piece or slices a connection should request next. Each choice rebuilds the
 * candidate bitfield: pieces the requester has, minus pieces the content has, pieces in other
 * connections' request queues and pieces being verified, kept only if wanted. PiecePicker_Choose
 * tries the priority list, then the partial list of unfinished slices, then a choice among
 * candidates by mode, then the swarm's hand-off and end-game callbacks. The swarm's callbacks and
 * content come from PiecePicker_SetParent, which must run before any call that reaches ContentOf.
 * A piece queued in full is taken off the partial list so it is not fetched twice.
 */
#include "BASE/piecepicker.h"

#include <bit>
#include <cstdarg>

#include "BASE/bitfield.h"
#include "BASE/content.h"
#include "BASE/slicequ.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/random.h"
#include "corelib/text.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "BASE/piecepicker";
DEBUG_CLASS(PiecePicker_Class, "BASE/piecepicker");

// The picker's state: settings, the last log line, the swarm callbacks, two slice lists and
// per-piece arrays sized by pieceCount.
struct PiecePicker {
  const char* classHandle;
  int verbose;
  int mode;
  // On by default; while off, SetPriority empties the priority list and Choose skips it.
  int priorityEnabled;
  // Where sequential choice starts looking; clamped to the torrent at each choice.
  int32_t sequentialStart;
  Mutex* logLock;  // SetPriority may log from the streamer's thread
  char lastLog[PICKER_LOG_SIZE];
  // Incremented once per Log call.
  int32_t logCount;
  PickerSwarm swarm;
  // Set once by SetParent; ContentOf asserts it.
  int parentSet;
  // Slices of pieces left unfinished, offered to later requesters as whole runs.
  SliceQueue* partial;
  // Pieces asked for by SetPriority, served before anything else.
  SliceQueue* priority;
  // One count per piece, filled by the swarm's countAvailability before a scarcity choice.
  uint8_t* availability;
  int32_t pieceCount;  // size of the availability array, the candidates and the verifying pieces
  // Scratch bitfield, rebuilt by BuildCandidates on every Choose and Claim.
  Bitfield* candidates;
  // Pieces being verified, kept out of the candidates.
  Bitfield* verifying;
};

namespace {

// Formats into lastLog under logLock so that GetLastLog on another thread copies a whole line. It
// prints only when verbose is set and content is known.
void Log(PiecePicker* picker, const char* format, ...) {
  MUTEX_LOCK(picker->logLock);
  va_list args;
  va_start(args, format);
  Text_FormatV(picker->lastLog, PICKER_LOG_SIZE, format, args);
  va_end(args);
  picker->logCount++;
  if (picker->verbose && picker->swarm.content) {
    char prefix[10];
    // The source name is cut to fit nine characters.
    Content_GetSourceName(picker->swarm.content, prefix, sizeof prefix);
    Debug_Print("%10s: %s\n", prefix, picker->lastLog);
  }
  MUTEX_UNLOCK(picker->logLock);
}

Content* ContentOf(PiecePicker* picker) {
  CHECK_ASSERT(picker->parentSet, "Piece picker has no parent\n");
  return picker->swarm.content;
}

// Follows the content's piece count; the verifying pieces are forgotten when it changes.
void FitToContent(PiecePicker* picker) {
  int32_t pieceCount = Content_GetPieceCount(ContentOf(picker));
  if (pieceCount == picker->pieceCount) return;
  // The old array is freed with its old size, before pieceCount is updated.
  if (picker->availability) MEMORY_FREE(picker->availability, picker->pieceCount);
  // A torrent with no pieces has no availability array.
  picker->availability = pieceCount ? static_cast<uint8_t*>(MEMORY_ALLOC(pieceCount)) : nullptr;
  Bitfield_SetSize(picker->candidates, pieceCount);
  Bitfield_SetSize(picker->verifying, pieceCount);
  picker->pieceCount = pieceCount;
}

bool InRange(PiecePicker* picker, int32_t index) { return index >= 0 && index < picker->pieceCount; }

// Bit walks over the packed bytes (piece 0 is the top bit of byte 0): one call per candidate
// through the bitfield's checked entries would dominate a choice among 100,000 pieces.
// Calls visit with each set bit from start on, in ascending order, until it returns false.
template <class Visit>
void ForEachSet(const uint8_t* bytes, int32_t bits, int32_t start, Visit visit) {
  // The first byte is masked so bits before start drop out: with start 11, byte 1 is masked with
  // 0xFF >> 3 and keeps only pieces 11 to 15.
  for (int32_t b = start / 8; b < (bits + 7) / 8; b++) {
    uint8_t byte = b == start / 8 ? uint8_t(bytes[b] & (0xFF >> (start % 8))) : bytes[b];
    while (byte) {
      // The count of leading zeros is the lowest piece in the byte. For 0x50 it is 1, then 3 once
      // bit 1 is cleared.
      int bit = std::countl_zero(byte);
      if (!visit(b * 8 + bit)) return;
      byte &= uint8_t(~(0x80 >> bit));
    }
  }
}

int32_t HighestSet(const uint8_t* bytes, int32_t bits) {
  for (int32_t b = (bits + 7) / 8 - 1; b >= 0; b--)
    if (bytes[b]) return b * 8 + 7 - std::countr_zero(bytes[b]);
  return -1;
}

// The n-th set bit (from 0) in ascending order.
int32_t NthSet(const uint8_t* bytes, int32_t bits, int32_t n) {
  int32_t b = 0;
  // Whole bytes are skipped by popcount first. With bytes C0 A0 and n = 2, byte 0 uses up two, n
  // becomes 0 and the walk from piece 8 finds 8. The result is -1 if fewer than n + 1 bits are
  // set.
  for (; b < (bits + 7) / 8 && n >= std::popcount(bytes[b]); b++) n -= std::popcount(bytes[b]);
  int32_t found = -1;
  ForEachSet(bytes, bits, b * 8, [&](int32_t i) {
    if (n-- != 0) return true;
    found = i;
    return false;
  });
  return found;
}

void ClearBusyPiece(void* arg, int32_t index) {
  auto* picker = static_cast<PiecePicker*>(arg);
  // Indexes outside the torrent from a request queue are ignored.
  if (InRange(picker, index)) Bitfield_Clear(picker->candidates, index);
}

struct BusyWalk {
  PiecePicker* picker;
  int busyQueues;
};

// Takes the pieces of one connection's requests out of the candidates.
void ClearBusyQueue(void* arg, SliceQueue* queue) {
  auto* walk = static_cast<BusyWalk*>(arg);
  // Counts the queues visited, for Choose's log line.
  walk->busyQueues++;
  SliceQueue_ForEachPiece(queue, ClearBusyPiece, walk->picker);
}

// The requester's (or every) missing wanted piece that nobody fetches or verifies yet; the
// number of connections with requests out. Pieces on the partial list stay: a listed piece that
// the requester has is always taken from the list before any candidate.
int BuildCandidates(PiecePicker* picker, Bitfield* pieces) {
  Content* content = ContentOf(picker);
  if (pieces) {
    // With no requester bitfield (Claim), every piece starts as a candidate.
    Bitfield_Copy(picker->candidates, pieces);
  } else {
    Bitfield_SetAll(picker->candidates);
  }
  Bitfield_Except(picker->candidates, Content_GetHave(content));
  BusyWalk walk{picker, 0};
  if (picker->swarm.forEachRequestQueue)
    picker->swarm.forEachRequestQueue(picker->swarm.context, ClearBusyQueue, &walk);
  // Each full pass recounts the bits: skipped when it cannot change anything.
  if (!Bitfield_IsEmpty(picker->verifying)) Bitfield_Except(picker->candidates, picker->verifying);
  Bitfield* wanted = Content_GetWanted(content);
  // The intersection is skipped when every piece is wanted.
  if (!Bitfield_IsFull(wanted)) Bitfield_Intersect(picker->candidates, wanted);
  return walk.busyQueues;
}

// Unlinks the slices of one piece that lie together from slice on, giving each (and whether its
// removal worked) to each.
template <class Each>
void UnlinkRun(SliceQueue* list, Slice* slice, Each each) {
  // -1 lets the first slice set the piece; the walk stops at the first slice of another piece.
  int32_t run = -1;
  while (slice) {
    int32_t index, begin, length;
    SliceQueue_Get(list, slice, &index, &begin, &length);
    if (run >= 0 && index != run) return;
    run = index;
    Slice* taken = slice;
    // The next slice is fetched before the taken one is unlinked, so the walk can go on from a
    // live node.
    SliceQueue_Next(list, &slice);
    each(index, begin, length, SliceQueue_RemoveNode(list, taken));
  }
}

// Moves the first run of one piece that the requester has from list into queue.
int TakeFromList(PiecePicker* picker, SliceQueue* list, const char* name, Bitfield* pieces, SliceQueue* queue,
                 int32_t* chosen) {
  if (SliceQueue_IsEmpty(list)) return 0;
  Log(picker, "Filling request queue from %s list", name);
  Slice* slice = nullptr;
  int32_t index = -1, begin, length, runIndex = -1;
  for (int more = SliceQueue_First(list, &slice); more; more = SliceQueue_Next(list, &slice)) {
    SliceQueue_Get(list, slice, &index, &begin, &length);
    // Only the first slice of each run is judged, so each run is logged at most once.
    if (index == runIndex) continue;
    runIndex = index;
    // With no requester bitfield, the first run qualifies.
    if (!pieces || (InRange(picker, index) && Bitfield_Test(pieces, index))) break;
    Log(picker, "Piece from %s list not available from peer [%d]", name, index);
  }
  if (!slice) return 0;
  // The run's slices go to queue in list order and leave the list.
  UnlinkRun(list, slice, [&](int32_t taken, int32_t takenBegin, int32_t takenLength, int removed) {
    if (!removed) Log(picker, "Unable to remove from %s list", name);
    SliceQueue_Add(queue, taken, takenBegin, takenLength);
    Log(picker, "Continuing %s request [%d:%d:%d]", name, taken, takenBegin, takenLength);
  });
  *chosen = index;
  return 1;
}

int32_t ChooseSequential(PiecePicker* picker) {
  int32_t start = picker->sequentialStart;
  // The start is clamped to 0..pieceCount-1: with 100 pieces, a start of 150 becomes 99. If no
  // candidate lies at or after it, the search wraps to 0.
  if (start > picker->pieceCount - 1) start = picker->pieceCount - 1;
  if (start < 0) start = 0;
  int32_t index = -1;
  if (!Bitfield_NextSet(picker->candidates, start, &index)) Bitfield_NextSet(picker->candidates, 0, &index);
  Log(picker, "Filling request queue sequentially (%d)", index);
  return index;
}

int32_t ChooseBackward(PiecePicker* picker) {
  // The highest-numbered candidate.
  int32_t index = HighestSet(Bitfield_Bytes(picker->candidates), picker->pieceCount);
  Log(picker, "Filling request queue backward (%d)", index);
  return index;
}

int32_t ChooseRandom(PiecePicker* picker) {
  uint32_t draw = Random_Next(picker->swarm.random);
  int32_t count = Bitfield_Count(picker->candidates);
  // Choose calls this only with a candidate, so count is never 0 here. When every piece is a
  // candidate, the draw mod count is the piece itself; otherwise it picks the n-th candidate. With
  // 5 candidates and a draw of 13, the fourth is taken.
  int32_t index = count == picker->pieceCount
                      ? int32_t(draw % uint32_t(count))
                      : NthSet(Bitfield_Bytes(picker->candidates), picker->pieceCount, int32_t(draw % uint32_t(count)));
  Log(picker, "Filling request queue randomly (%d)", index);
  return index;
}

// The scarcest candidate held by at least one source, ties broken at random; when no candidate
// is held by anyone, the first candidate.
int32_t ChooseScarcest(PiecePicker* picker) {
  Log(picker, "Filling request queue based on scarcity");
  if (picker->swarm.countAvailability)
    picker->swarm.countAvailability(picker->swarm.context, picker->availability, picker->pieceCount);
  Log(picker, "Scarcity calculated, selecting index");
  const uint8_t* bytes = Bitfield_Bytes(picker->candidates);
  const uint8_t* counts = picker->availability;
  int min = PICKER_MAX_AVAILABILITY, max = 0, ties = 0;
  int32_t first = 0;
  // First pass: the smallest nonzero count, the first candidate with it, how many share it, and
  // the largest count for the log.
  ForEachSet(bytes, picker->pieceCount, 0, [&](int32_t i) {
    if (counts[i] > max) max = counts[i];
    if (counts[i] == min) {
      ties++;
    } else if (counts[i] != 0 && counts[i] < min) {
      min = counts[i];
      first = i;
      ties = 1;
    }
    return true;
  });
  int32_t chosen = -1;
  if (ties > 0) {
    uint32_t skip = Random_Next(picker->swarm.random) % uint32_t(ties);
    // Second pass from first skips a random number of the tied pieces. If candidates 3, 7 and 9
    // have counts 2, 1 and 1, then min is 1, first is 7 and ties is 2; a skip of 1 gives 9.
    ForEachSet(bytes, picker->pieceCount, first, [&](int32_t i) {
      if (counts[i] != min || skip-- != 0) return true;
      chosen = i;
      return false;
    });
  } else {
    Bitfield_NextSet(picker->candidates, 0, &chosen);
  }
  Log(picker, "Frequency [%d min hits] [start at %d] [%d to %d] selected [%d (%d)]", ties, first, min, max, chosen,
      counts[chosen]);
  return chosen;
}

int32_t ChooseByMode(PiecePicker* picker) {
  // Ranged sequential chooses like sequential. A mode with no case here logs and gives -1, which
  // makes Choose return 0.
  switch (picker->mode) {
    case PICKER_SEQUENTIAL:
    case PICKER_SEQUENTIAL_RANGED:
      return ChooseSequential(picker);
    case PICKER_RANDOM:
      return ChooseRandom(picker);
    case PICKER_SCARCITY:
      return ChooseScarcest(picker);
    case PICKER_BACKWARD:
      return ChooseBackward(picker);
    default:
      Log(picker, "Unknown piece order mode (%d)", picker->mode);
      return -1;
  }
}

int HandOff(PiecePicker* picker, void* requester, SliceQueue* queue, int32_t* index, int* fromList) {
  Log(picker, "Evaluating handoff");
  int32_t last = -1;
  // The swarm's callback fills queue and reports the piece it used; that piece then leaves the
  // partial list. There is no hand-off without the callback.
  if (!picker->swarm.handOff || !picker->swarm.handOff(picker->swarm.context, requester, queue, &last)) return 0;
  *index = last;
  *fromList = 1;
  PiecePicker_RemovePartial(picker, last);
  return 1;
}

// Requests others have out, asked of the requester too.
int EndGame(PiecePicker* picker, void* requester, Bitfield* pieces, SliceQueue* queue, int32_t* index, int* fromList) {
  int32_t last = -1;
  // End game needs the requester's bitfield and the swarm's callback. The partial list is left
  // alone.
  if (!pieces || !picker->swarm.endGame || !picker->swarm.endGame(picker->swarm.context, requester, pieces, queue, &last))
    return 0;
  Log(picker, "End game: requesting piece %d from another peer too", last);
  *index = last;
  *fromList = 1;
  return 1;
}

}  // namespace

int PiecePicker_Create(PiecePicker** picker) {
  CHECK_POINTER(picker);
  auto* made = static_cast<PiecePicker*>(MEMORY_ALLOC(sizeof(PiecePicker)));
  made->classHandle = PiecePicker_Class;
  // Priority is on until PiecePicker_SetPriorityEnabled turns it off.
  made->priorityEnabled = 1;
  Text_Copy(made->lastLog, "Initialized", PICKER_LOG_SIZE);
  Mutex_Create(&made->logLock);
  SliceQueue_Create(&made->partial);
  SliceQueue_Create(&made->priority);
  Bitfield_Create(&made->candidates);
  Bitfield_Create(&made->verifying);
  *picker = made;
  return 1;
}

int PiecePicker_Destroy(PiecePicker** picker) {
  CHECK_POINTER(picker);
  // Destroying a null picker succeeds and does nothing.
  if (!*picker) return 1;
  CHECK_OBJECT(*picker, PiecePicker_Class);
  PiecePicker* p = *picker;
  if (p->availability) MEMORY_FREE(p->availability, p->pieceCount);
  SliceQueue_Clear(p->partial);
  SliceQueue_Clear(p->priority);
  SliceQueue_Destroy(&p->partial);
  SliceQueue_Destroy(&p->priority);
  Bitfield_Destroy(&p->candidates);
  Bitfield_Destroy(&p->verifying);
  Mutex_Destroy(&p->logLock);
  *picker = static_cast<PiecePicker*>(MEMORY_FREE(p, sizeof(PiecePicker)));
  return 1;
}

int PiecePicker_SetParent(PiecePicker* picker, const PickerSwarm* swarm) {
  CHECK_OBJECT(picker, PiecePicker_Class);
  CHECK_POINTER(swarm);
  CHECK_POINTER(swarm->content);
  CHECK_POINTER(swarm->random);
  // The parent may be set only once.
  CHECK_ASSERT(!picker->parentSet, "Parent handle already set\n");
  // The swarm is copied by value, so later changes to the caller's struct are not seen.
  picker->swarm = *swarm;
  picker->parentSet = 1;
  SliceQueue_SetParent(picker->partial, swarm->content);
  SliceQueue_SetParent(picker->priority, swarm->content);
  return 1;
}

int PiecePicker_SetMode(PiecePicker* picker, int mode) {
  CHECK_OBJECT(picker, PiecePicker_Class);
  // Not range-checked: an unknown mode shows up only when Choose runs.
  picker->mode = mode;
  return 1;
}

int PiecePicker_GetMode(PiecePicker* picker) {
  CHECK_OBJECT(picker, PiecePicker_Class);
  return picker->mode;
}

const char* PiecePicker_GetModeName(int mode) {
  static const char* const names[] = {"Sequential", "Random", "Scarcity", "Backward", "Scissor", "SequentialRanged"};
  // Indexed by mode; any other value gives "Unknown".
  return mode >= 0 && mode < int(sizeof names / sizeof names[0]) ? names[mode] : "Unknown";
}

int PiecePicker_SetPriorityEnabled(PiecePicker* picker, int enabled) {
  CHECK_OBJECT(picker, PiecePicker_Class);
  picker->priorityEnabled = enabled ? 1 : 0;
  return 1;
}

int PiecePicker_SetSequentialStart(PiecePicker* picker, int32_t index) {
  CHECK_OBJECT(picker, PiecePicker_Class);
  picker->sequentialStart = index;
  return 1;
}

int PiecePicker_SetVerbose(PiecePicker* picker, int verbose) {
  CHECK_OBJECT(picker, PiecePicker_Class);
  picker->verbose = verbose ? 1 : 0;
  return 1;
}

// Returns 1 with *fromList 1 for a list, hand-off or end-game choice, and with *fromList 0 for a
// whole piece chosen by mode.
int PiecePicker_Choose(PiecePicker* picker, void* requester, Bitfield* pieces, int partialAllowed, int handOffAllowed,
                       SliceQueue* queue, int32_t* index, int* fromList) {
  CHECK_OBJECT(picker, PiecePicker_Class);
  CHECK_POINTER(queue);
  CHECK_POINTER(index);
  CHECK_POINTER(fromList);
  Content* content = ContentOf(picker);
  FitToContent(picker);
  // A requester bitfield of another size than the torrent is refused before any list is touched.
  if (pieces && Bitfield_Size(pieces) != picker->pieceCount) {
    Log(picker, "Peer pieces do not match the torrent (%d != %d)", Bitfield_Size(pieces), picker->pieceCount);
    return 0;
  }
  int busyQueues = BuildCandidates(picker, pieces);
  Log(picker, "Choose next (%d or %d:%d/%d/%d) [%d:%d]", busyQueues, 1, partialAllowed, handOffAllowed,
      SliceQueue_Count(picker->partial), Bitfield_Count(Content_GetHave(content)), picker->pieceCount);
  // The priority list comes before the partial list and is used even when partialAllowed is 0.
  if (picker->priorityEnabled && TakeFromList(picker, picker->priority, "Priority", pieces, queue, index)) {
    *fromList = 1;
    return 1;
  }
  if (partialAllowed && TakeFromList(picker, picker->partial, "Partial", pieces, queue, index)) {
    *fromList = 1;
    return 1;
  }
  if (!Bitfield_IsEmpty(picker->candidates)) {
    int32_t chosen = ChooseByMode(picker);
    if (chosen < 0) return 0;
    *fromList = 0;
    Log(picker, "Building full request off index (%d)", chosen);
    // The whole piece is queued, and any partial slices of it are dropped so they are not
    // requested twice.
    SliceQueue_AddPiece(queue, chosen);
    PiecePicker_RemovePartial(picker, chosen);
    *index = chosen;
    return 1;
  }
  // Hand-off is tried before end game, and only when allowed.
  if (!handOffAllowed) return 0;
  return HandOff(picker, requester, queue, index, fromList) || EndGame(picker, requester, pieces, queue, index, fromList);
}

// Gives queue the first free piece in first..last. The range is clamped to the torrent: first -3
// and last 500 with 100 pieces become 0..99. Candidates are built as for every peer, and pieces on
// the priority list are passed over.
int PiecePicker_Claim(PiecePicker* picker, int32_t first, int32_t last, SliceQueue* queue, int32_t* claimed) {
  CHECK_OBJECT(picker, PiecePicker_Class);
  CHECK_POINTER(queue);
  CHECK_POINTER(claimed);
  FitToContent(picker);
  if (first < 0) first = 0;
  if (last >= picker->pieceCount) last = picker->pieceCount - 1;
  if (first > last) return 0;
  BuildCandidates(picker, nullptr);
  int32_t index = first;
  while (index <= last &&
         (!Bitfield_Test(picker->candidates, index) || SliceQueue_ContainsPiece(picker->priority, index)))
    index++;
  if (index > last) return 0;
  *claimed = index;
  Log(picker, "Claiming index (%d)", index);
  SliceQueue_AddPiece(queue, index);
  PiecePicker_RemovePartial(picker, index);
  return 1;
}

int PiecePicker_QueuePartialSlice(PiecePicker* picker, int32_t index, int32_t begin, int32_t length) {
  CHECK_OBJECT(picker, PiecePicker_Class);
  Log(picker, "Queuing partial request [%d:%d:%d]", index, begin, length);
  return SliceQueue_Add(picker->partial, index, begin, length);
}

// Copies every slice of queue into the partial list, then empties queue. The logged sizes in KiB
// estimate each piece from the slice count of piece 0.
int PiecePicker_QueuePartial(PiecePicker* picker, SliceQueue* queue) {
  CHECK_OBJECT(picker, PiecePicker_Class);
  CHECK_POINTER(queue);
  Content* content = ContentOf(picker);
  Slice* slice = nullptr;
  for (int more = SliceQueue_First(queue, &slice); more; more = SliceQueue_Next(queue, &slice)) {
    int32_t index, begin, length;
    SliceQueue_Get(queue, slice, &index, &begin, &length);
    PiecePicker_QueuePartialSlice(picker, index, begin, length);
  }
  int64_t sliceSize = Content_GetSliceSize(content);
  int32_t count = SliceQueue_Count(picker->partial);
  int32_t pieces = SliceQueue_CountPieces(picker->partial);
  Log(picker, "Queue contains %d members (%d unique pieces) (%lldk of %lldk)", count, pieces,
      (long long)(sliceSize * count / 1024),
      (long long)(sliceSize * SliceQueue_SlicesInPiece(picker->partial, 0) * pieces / 1024));
  return SliceQueue_Clear(queue);
}

int PiecePicker_SetPriority(PiecePicker* picker, int32_t index) {
  CHECK_OBJECT(picker, PiecePicker_Class);
  Content* content = ContentOf(picker);
  // While priority is off, any request just clears the list.
  if (!picker->priorityEnabled) return SliceQueue_Clear(picker->priority);
  if (index < 0 || index >= Content_GetPieceCount(content)) {
    Log(picker, "Priority piece outside the torrent (%d)", index);
    return 0;
  }
  if (Bitfield_Test(Content_GetHave(content), index)) {
    Log(picker, "Piece %d already available - skipping priority", index);
    return 1;
  }
  if (SliceQueue_ContainsPiece(picker->priority, index)) {
    Log(picker, "Piece %d already in list - skipping priority", index);
    return 1;
  }
  // The cancel callback runs before the web-seed check, so a piece skipped for the web seed has
  // still been cancelled.
  if (picker->swarm.cancelPiece) picker->swarm.cancelPiece(picker->swarm.context, index);
  if (picker->swarm.webSeedFetching && picker->swarm.webSeedFetching(picker->swarm.context, index)) {
    Log(picker, "Piece %d already in progress (web) - skipping priority", index);
    return 1;
  }
  if (!SliceQueue_AddPiece(picker->priority, index)) {
    Log(picker, "Unable to set priority for piece %d", index);
    return 0;
  }
  Log(picker, "Priority set for piece %d (%d other pieces ahead in queue)", index,
      SliceQueue_CountPieces(picker->priority));
  return 1;
}

int PiecePicker_RemovePartial(PiecePicker* picker, int32_t index) {
  CHECK_OBJECT(picker, PiecePicker_Class);
  Slice* slice = nullptr;
  // A piece with no partial slices succeeds. Only the run that begins at the first slice found is
  // unlinked.
  if (!SliceQueue_FindPiece(picker->partial, index, &slice)) return 1;
  UnlinkRun(picker->partial, slice, [&](int32_t removed, int32_t begin, int32_t length, int) {
    Log(picker, "Removing partial request [%d:%d:%d]", removed, begin, length);
  });
  return 1;
}

int PiecePicker_SetVerifying(PiecePicker* picker, int32_t index, int verifying) {
  CHECK_OBJECT(picker, PiecePicker_Class);
  FitToContent(picker);
  if (!InRange(picker, index)) {
    Log(picker, "Verifying piece outside the torrent (%d)", index);
    return 0;
  }
  // Pieces marked here stay out of the candidates until cleared.
  return verifying ? Bitfield_Set(picker->verifying, index) : Bitfield_Clear(picker->verifying, index);
}

int32_t PiecePicker_PartialCount(PiecePicker* picker) {
  CHECK_OBJECT(picker, PiecePicker_Class);
  // Counts slices, not pieces.
  return SliceQueue_Count(picker->partial);
}

int PiecePicker_GetLastLog(PiecePicker* picker, char* text, int size) {
  CHECK_OBJECT(picker, PiecePicker_Class);
  CHECK_POINTER(text);
  // Locked so a line that Log is writing is never copied half done.
  MUTEX_LOCK(picker->logLock);
  int fit = Text_Copy(text, picker->lastLog, size);
  MUTEX_UNLOCK(picker->logLock);
  return fit;
}
