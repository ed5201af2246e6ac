#include "BASE/slicequ.h"

#include "BASE/content.h"
#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/pool.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "BASE/slicequ";
DEBUG_CLASS(SliceQueue_Class, "BASE/slicequ");

struct Slice {
  int32_t sent;
  int32_t index;
  int32_t begin;
  int32_t length;
  Slice* next;
};

struct SliceQueue {
  const char* classHandle;
  Mutex* mutex;
  Slice* head;
  Slice* tail;  // the last slice, or null when not known
  int32_t count;
  int32_t sentCount;
  int64_t totalBytes;
  Content* parent;
  Pool* slices;
};

namespace {

struct QueueLock {
  Mutex* mutex;
  explicit QueueLock(SliceQueue* queue) : mutex(queue->mutex) { MUTEX_LOCK(mutex); }
  ~QueueLock() { MUTEX_UNLOCK(mutex); }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;
};

Content* ParentOf(SliceQueue* queue) {
  CHECK_ASSERT(queue->parent != nullptr, "Slice queue has no parent\n");
  return queue->parent;
}

bool Equal(const Slice* slice, int32_t index, int32_t begin, int32_t length) {
  return slice->index == index && slice->begin == begin && slice->length == length;
}

void Link(SliceQueue* queue, Slice* after, int32_t index, int32_t begin, int32_t length) {
  auto* made = static_cast<Slice*>(Pool_Alloc(queue->slices, sizeof(Slice), THIS_MODULE, __LINE__));
  *made = Slice{0, index, begin, length, nullptr};
  Slice** link = after ? &after->next : &queue->head;
  made->next = *link;
  *link = made;
  if (!made->next) queue->tail = made;
  queue->count++;
  queue->totalBytes += length;
}

// An equal slice refuses the insertion (0). Otherwise the new slice goes after the last slice of
// its piece with a smaller begin, else before the first slice of its piece, else at the end. A
// slice that follows the last one of the queue in the same piece goes there at once (a piece's
// slices lie together, so nothing of it can follow); any other walks the whole queue.
int Insert(SliceQueue* queue, int32_t index, int32_t begin, int32_t length) {
  Slice* tail = queue->tail;
  if (tail && tail->index == index && tail->begin < begin) {
    Link(queue, tail, index, begin, length);
    return 1;
  }
  Slice* previous = nullptr;
  Slice* afterSmaller = nullptr;
  Slice* beforePiece = nullptr;
  bool pieceSeen = false;
  for (Slice* slice = queue->head; slice; previous = slice, slice = slice->next) {
    if (slice->index != index) continue;
    if (Equal(slice, index, begin, length)) return 0;
    if (!pieceSeen) beforePiece = previous;
    pieceSeen = true;
    if (slice->begin < begin) afterSmaller = slice;
  }
  queue->tail = previous;
  Link(queue, afterSmaller ? afterSmaller : pieceSeen ? beforePiece : previous, index, begin, length);
  return 1;
}

void Unlink(SliceQueue* queue, Slice** link) {
  Slice* slice = *link;
  *link = slice->next;
  if (queue->tail == slice) queue->tail = nullptr;
  if (slice->sent) queue->sentCount--;
  queue->count--;
  queue->totalBytes -= slice->length;
  Pool_Free(queue->slices, reinterpret_cast<void**>(&slice), sizeof(Slice), THIS_MODULE, __LINE__);
}

Slice** LinkOf(SliceQueue* queue, const Slice* wanted) {
  Slice** link = &queue->head;
  while (*link && *link != wanted) link = &(*link)->next;
  return *link ? link : nullptr;
}

int32_t SliceCount(int32_t pieceSize, int32_t sliceSize) {
  return int32_t((int64_t(pieceSize) + sliceSize - 1) / sliceSize);
}

}  // namespace

int SliceQueue_Create(SliceQueue** queue) {
  CHECK_POINTER(queue);
  auto* made = static_cast<SliceQueue*>(MEMORY_ALLOC(sizeof(SliceQueue)));
  made->classHandle = SliceQueue_Class;
  Mutex_Create(&made->mutex);
  Pool_Create(&made->slices, THIS_MODULE, __LINE__);
  Pool_SetMemberSize(made->slices, sizeof(Slice));
  Pool_SetBlockCount(made->slices, 10);
  *queue = made;
  return 1;
}

int SliceQueue_Destroy(SliceQueue** queue) {
  CHECK_POINTER(queue);
  if (!*queue) return 1;
  CHECK_OBJECT(*queue, SliceQueue_Class);
  SliceQueue* q = *queue;
  if (q->count != 0) Debug_Print("Member list count not empty (%d)\n", q->count);
  Pool_Reset(q->slices);
  Pool_Destroy(&q->slices);
  Mutex_Destroy(&q->mutex);
  *queue = static_cast<SliceQueue*>(MEMORY_FREE(q, sizeof(SliceQueue)));
  return 1;
}

int SliceQueue_SetParent(SliceQueue* queue, Content* content) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  CHECK_POINTER(content);
  CHECK_ASSERT(queue->parent == nullptr, "Parent handle already set\n");
  queue->parent = content;
  return 1;
}

int SliceQueue_Add(SliceQueue* queue, int32_t index, int32_t begin, int32_t length) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  QueueLock hold(queue);
  if (Insert(queue, index, begin, length)) return 1;
  Debug_Print("Duplicate request made [%d:%d:%d]\n", index, begin, length);
  return 0;
}

int SliceQueue_AddPiece(SliceQueue* queue, int32_t index) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  Content* content = ParentOf(queue);
  if (index < 0 || index >= Content_GetPieceCount(content)) {
    Debug_Print("Piece index outside the torrent (%d / %d)\n", index, Content_GetPieceCount(content));
    return 0;
  }
  int32_t pieceSize = Content_GetPieceSize(content, index);
  int32_t sliceSize = Content_GetSliceSize(content);
  QueueLock hold(queue);
  for (int32_t begin = 0; begin < pieceSize; begin += sliceSize) {
    int32_t length = pieceSize - begin < sliceSize ? pieceSize - begin : sliceSize;
    Insert(queue, index, begin, length);
  }
  return 1;
}

int SliceQueue_Remove(SliceQueue* queue, int32_t index, int32_t begin, int32_t length) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  QueueLock hold(queue);
  for (Slice** link = &queue->head; *link; link = &(*link)->next) {
    if (!Equal(*link, index, begin, length)) continue;
    Unlink(queue, link);
    return 1;
  }
  return 0;
}

int SliceQueue_RemoveNode(SliceQueue* queue, Slice* slice) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  CHECK_POINTER(slice);
  QueueLock hold(queue);
  Slice** link = LinkOf(queue, slice);
  if (!link) return 0;
  Unlink(queue, link);
  return 1;
}

int SliceQueue_Clear(SliceQueue* queue) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  for (;;) {
    QueueLock hold(queue);
    if (!queue->head) return 1;
    Unlink(queue, &queue->head);
  }
}

int SliceQueue_Find(SliceQueue* queue, int32_t index, int32_t begin, int32_t length, Slice** slice) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  CHECK_POINTER(slice);
  QueueLock hold(queue);
  for (*slice = queue->head; *slice && !Equal(*slice, index, begin, length); *slice = (*slice)->next) {
  }
  return *slice ? 1 : 0;
}

int SliceQueue_FindPiece(SliceQueue* queue, int32_t index, Slice** slice) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  CHECK_POINTER(slice);
  QueueLock hold(queue);
  for (*slice = queue->head; *slice && (*slice)->index != index; *slice = (*slice)->next) {
  }
  return *slice ? 1 : 0;
}

int SliceQueue_ContainsPiece(SliceQueue* queue, int32_t index) {
  Slice* slice = nullptr;
  return SliceQueue_FindPiece(queue, index, &slice);
}

int SliceQueue_First(SliceQueue* queue, Slice** slice) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  CHECK_POINTER(slice);
  QueueLock hold(queue);
  *slice = queue->head;
  return *slice ? 1 : 0;
}

int SliceQueue_Next(SliceQueue* queue, Slice** slice) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  CHECK_POINTER(slice);
  CHECK_POINTER(*slice);
  QueueLock hold(queue);
  *slice = (*slice)->next;
  return *slice ? 1 : 0;
}

int SliceQueue_NextUnsent(SliceQueue* queue, Slice** slice) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  CHECK_POINTER(slice);
  QueueLock hold(queue);
  Slice* at = *slice ? (*slice)->next : queue->head;
  while (at && at->sent) at = at->next;
  *slice = at;
  return at ? 1 : 0;
}

int SliceQueue_Get(SliceQueue* queue, Slice* slice, int32_t* index, int32_t* begin, int32_t* length) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  CHECK_POINTER(slice);
  CHECK_POINTER(index);
  CHECK_POINTER(begin);
  CHECK_POINTER(length);
  QueueLock hold(queue);
  *index = slice->index;
  *begin = slice->begin;
  *length = slice->length;
  return 1;
}

int SliceQueue_HeadPiece(SliceQueue* queue, int32_t* index) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  CHECK_POINTER(index);
  QueueLock hold(queue);
  *index = queue->head ? queue->head->index : -1;
  return queue->head ? 1 : 0;
}

int SliceQueue_SetSent(SliceQueue* queue, Slice* slice, int sent) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  CHECK_POINTER(slice);
  QueueLock hold(queue);
  int flag = sent ? 1 : 0;
  if (slice->sent == flag) return 1;
  slice->sent = flag;
  queue->sentCount += flag ? 1 : -1;
  return 1;
}

int SliceQueue_IsSent(SliceQueue* queue, Slice* slice) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  CHECK_POINTER(slice);
  QueueLock hold(queue);
  return slice->sent;
}

int SliceQueue_ResetSent(SliceQueue* queue) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  QueueLock hold(queue);
  for (Slice* slice = queue->head; slice; slice = slice->next) slice->sent = 0;
  queue->sentCount = 0;
  return 1;
}

int32_t SliceQueue_Count(SliceQueue* queue) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  QueueLock hold(queue);
  return queue->count;
}

int32_t SliceQueue_SentCount(SliceQueue* queue) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  QueueLock hold(queue);
  return queue->sentCount;
}

int64_t SliceQueue_TotalBytes(SliceQueue* queue) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  QueueLock hold(queue);
  return queue->totalBytes;
}

int32_t SliceQueue_CountPieces(SliceQueue* queue) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  QueueLock hold(queue);
  int32_t runs = 0;
  for (Slice* slice = queue->head; slice; slice = slice->next)
    if (!slice->next || slice->next->index != slice->index) runs++;
  return runs;
}

int SliceQueue_ForEachPiece(SliceQueue* queue, void (*visit)(void* arg, int32_t index), void* arg) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  CHECK_POINTER(reinterpret_cast<const void*>(visit));
  QueueLock hold(queue);
  for (Slice* slice = queue->head; slice; slice = slice->next)
    if (!slice->next || slice->next->index != slice->index) visit(arg, slice->index);
  return 1;
}

int SliceQueue_IsEmpty(SliceQueue* queue) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  QueueLock hold(queue);
  return queue->head ? 0 : 1;
}

int SliceQueue_IsValidRequest(SliceQueue* queue, int64_t index, int64_t begin, int64_t length) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  Content* content = ParentOf(queue);
  int32_t pieceCount = Content_GetPieceCount(content);
  if (index < 0 || index >= pieceCount) return 0;
  return Slice_IsValidRequest(index, begin, length, pieceCount, Content_GetPieceSize(content, int32_t(index)));
}

int32_t SliceQueue_SlicesInPiece(SliceQueue* queue, int32_t index) {
  CHECK_OBJECT(queue, SliceQueue_Class);
  Content* content = ParentOf(queue);
  if (index < 0 || index >= Content_GetPieceCount(content)) return 0;
  return SliceCount(Content_GetPieceSize(content, index), Content_GetSliceSize(content));
}

int Slice_IsValidRequest(int64_t index, int64_t begin, int64_t length, int32_t pieceCount, int32_t pieceSize) {
  if (index < 0 || index >= pieceCount) return 0;
  if (length <= 0 || length > SLICE_MAX_LENGTH) return 0;
  if (begin < 0 || begin > int64_t(pieceSize) - length) return 0;
  return 1;
}
