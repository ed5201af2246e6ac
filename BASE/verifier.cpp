/*
 * Runs piece hash checks on one worker thread per verifier, started by the first
 * UrlList-independent call to Verifier_Submit. Two queues share one mutex: pieces waiting for a
 * check and (piece, matched) verdicts waiting to be taken. The worker waits on the condition
 * variable, takes one piece, checks it with the mutex released, then queues the verdict and calls
 * the notify callback. Verifier_Take pops verdicts on the caller's thread. Verifier_Destroy sets
 * stop under the mutex, wakes the worker and joins it before freeing.
 */
#include "BASE/verifier.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "BASE/content.h"
#include "corelib/debug.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "BASE/verifier";
DEBUG_CLASS(Verifier_Class, "BASE/verifier");

struct Verifier {
  const char* classHandle = Verifier_Class;
  Content* content = nullptr;
  Thread* thread = nullptr;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::deque<int32_t> queued;                    // guarded by mutex
  std::deque<std::pair<int32_t, int>> verdicts;  // guarded by mutex
  void (*notify)(void*) = nullptr;
  void* notifyContext = nullptr;
};

namespace {

// One buffer of the piece length is allocated once and reused for every check this worker runs.
void Work(void* argument) {
  auto* v = static_cast<Verifier*>(argument);
  std::vector<uint8_t> buffer(size_t(Content_GetPieceLength(v->content)));
  std::unique_lock<std::mutex> hold(v->mutex);
  for (;;) {
    // The predicate guards against spurious wake-ups. stop is tested first, so pieces still queued
    // at destroy are never checked.
    v->wake.wait(hold, [v] { return v->stop || !v->queued.empty(); });
    if (v->stop) return;
    int32_t piece = v->queued.front();
    v->queued.pop_front();
    // The mutex is released for the check itself so that Submit and Take never wait on a hash.
    hold.unlock();
    int matched = Content_CheckPieceInto(v->content, piece, buffer.data());
    hold.lock();
    v->verdicts.emplace_back(piece, matched);
    // The callback runs while the mutex is held. If it called Submit, Take or SetNotify on this
    // verifier, it would try to lock the std::mutex this thread already holds.
    if (v->notify) v->notify(v->notifyContext);
  }
}

}  // namespace

int Verifier_Create(Verifier** verifier, Content* content) {
  CHECK_POINTER(verifier);
  CHECK_POINTER(content);
  auto* made = new Verifier;
  made->content = content;
  *verifier = made;
  return 1;
}

int Verifier_SetNotify(Verifier* verifier, void (*notify)(void* context), void* context) {
  CHECK_OBJECT(verifier, Verifier_Class);
  // Both fields change under the mutex, so the worker never calls a new callback with the old
  // context.
  std::lock_guard<std::mutex> hold(verifier->mutex);
  verifier->notify = notify;
  verifier->notifyContext = context;
  return 1;
}

int Verifier_Destroy(Verifier** verifier) {
  CHECK_POINTER(verifier);
  if (!*verifier) return 1;
  Verifier* v = *verifier;
  CHECK_OBJECT(v, Verifier_Class);
  if (v->thread) {
    {
      std::lock_guard<std::mutex> hold(v->mutex);
      // stop is set under the mutex so that the worker cannot test the predicate, miss the change
      // and then sleep through the notify.
      v->stop = true;
    }
    v->wake.notify_one();
    // Waits for the check under way to finish; the delete that follows drops both queues with
    // whatever is left in them.
    Thread_Wait(v->thread, THREAD_WAIT_FOREVER);
    Thread_Close(&v->thread);
  }
  delete v;
  *verifier = nullptr;
  return 1;
}

int Verifier_Submit(Verifier* verifier, int32_t piece) {
  CHECK_OBJECT(verifier, Verifier_Class);
  // The worker starts on the first submit. If Thread_Start fails, thread stays null, so every
  // later submit tries again before falling back.
  if (!verifier->thread && !Thread_Start(&verifier->thread, verifier, Work)) {
    // Without the worker the check runs here; its verdict is taken like any other.
    Debug_PrintError("Unable to start the piece check thread\n");
    std::vector<uint8_t> buffer(size_t(Content_GetPieceLength(verifier->content)));
    // In the fallback the check runs on the caller's thread and no notify is made; the verdict
    // only waits in the queue for Verifier_Take.
    int matched = Content_CheckPieceInto(verifier->content, piece, buffer.data());
    std::lock_guard<std::mutex> hold(verifier->mutex);
    verifier->verdicts.emplace_back(piece, matched);
    return 1;
  }
  {
    std::lock_guard<std::mutex> hold(verifier->mutex);
    verifier->queued.push_back(piece);
  }
  verifier->wake.notify_one();
  return 1;
}

int Verifier_Take(Verifier* verifier, int32_t* piece, int* matched) {
  CHECK_OBJECT(verifier, Verifier_Class);
  CHECK_POINTER(piece);
  CHECK_POINTER(matched);
  std::lock_guard<std::mutex> hold(verifier->mutex);
  // On an empty queue *piece and *matched are left untouched.
  if (verifier->verdicts.empty()) return 0;
  *piece = verifier->verdicts.front().first;
  *matched = verifier->verdicts.front().second;
  verifier->verdicts.pop_front();
  return 1;
}
