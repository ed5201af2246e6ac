/*
 * Implements the public UDT socket calls over connection cores. Each handle points at a UdtCore
 * guarded by its own lock, and the core's multiplexer (a shared UDP channel and worker thread)
 * moves its packets and runs its timers. Callers block on the core's receive and send conditions,
 * which the worker signals. Library-wide waits watch a generation counter that UdtLibrary_Notify
 * bumps. Locks are taken multiplexer first, then core, so calls drop a core's lock before entering
 * or leaving a multiplexer. Closing returns a handle to UDT_INIT for reuse, and a lingering
 * connection is moved off the handle onto a fresh core.
 */
#include "UDT/udt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "UDT/udt_state.h"
#include "corelib/debug.h"
#include "corelib/random.h"
#include "corelib/text.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "UDT/udt";
// Stored in every handle and compared by Debug_CheckTag in CoreOf before the core is touched.
static const char kSocketTag[] = "UDTSocketStruct";

struct UdtSet {
  // The ready flag is set by UdtSocket_Wait through WaitReady and read back by UdtSet_IsSet.
  std::vector<std::pair<UdtSocket*, int>> entries;  // socket, ready
};

namespace {

struct Library {
  std::mutex startLock;
  int started = 0;  // Init calls not yet matched by Term
  std::mutex idLock;
  // Counts down from a value seeded by Init; guarded by idLock.
  int32_t nextId = 0;
  UdtPeerHistory history;
  std::mutex wakeLock;
  std::condition_variable changed;
  // Bumped by every Notify, so a waiter can tell whether anything changed since it last scanned.
  uint64_t generation = 0;
  // Callbacks run under wakeLock on every Notify; duplicates are allowed.
  std::vector<std::pair<UdtWake, void*>> wakes;
};

Library gLibrary;
// Each thread sees only its own code, which is why the error getters ignore their socket argument.
thread_local int tLastError = 0;

int Fail(int code) {
  tLastError = code;
  return 0;
}

int Succeed() {
  tLastError = 0;
  return 1;
}

// Would block: 1 with the code, as the socket layer does.
int WouldBlock() {
  // The caller gets 1, so it must read the last error to tell "done" from "would block".
  tLastError = SOCKET_ERROR_WOULDBLOCK;
  return 1;
}

UdtCore* CoreOf(UdtSocket* socket) {
  // Every public call goes through here, so a pointer that is not a live handle fails the tag
  // check before its core is used.
  CHECK_POINTER(socket);
  Debug_CheckTag(socket, socket->tag, kSocketTag);
  return socket->core.get();
}

using Hold = std::unique_lock<std::mutex>;

// Waits on a condition up to ms (negative: without limit); false when the time ran out.
bool WaitOn(std::condition_variable& condition, Hold& hold, int ms) {
  if (ms < 0) {
    condition.wait(hold);
    return true;
  }
  return condition.wait_for(hold, std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
}

std::shared_ptr<UdtCore> FreshCore(const UdtSettings& settings) {
  // Used for new handles and to give a lingering handle a new core; the fresh ID keeps the two
  // cores apart in a multiplexer table.
  auto core = std::make_shared<UdtCore>();
  core->settings = settings;
  core->id = UdtLibrary_NextId();
  return core;
}

// Leaves the multiplexer's table and gives its reference back. Called without the core's lock.
void Detach(const std::shared_ptr<UdtCore>& core) {
  std::shared_ptr<UdtMux> mux;
  {
    std::lock_guard<std::mutex> hold(core->lock);
    mux = core->mux;
  }
  if (!mux) return;
  // Leaving the table first stops the worker from stepping or routing to this core before its
  // multiplexer reference is dropped.
  UdtMux_Leave(mux.get(), core->id);
  {
    std::lock_guard<std::mutex> hold(core->lock);
    core->mux.reset();
  }
  UdtMux_Release(&mux);  // without the core's lock: the multiplexer's thread takes them the other way
}

void CloseListener(UdtSocket* socket) {
  // Marks the listener closing, which ends any blocked Accept. Connections that were accepted but
  // never taken are then sent a shutdown, released and detached, since MakeAccepted gave each one
  // its own multiplexer reference.
  std::shared_ptr<UdtCore> core = socket->core;
  std::deque<std::shared_ptr<UdtCore>> waiting;
  {
    std::lock_guard<std::mutex> hold(core->lock);
    core->status = UDT_CLOSING;
    core->receiveCondition.notify_all();
    // The queue is swapped out under the listener's lock and drained outside it, locking one
    // accepted core at a time, so the listener and an accepted core are never locked together.
    waiting.swap(core->acceptQueue);
  }
  for (const std::shared_ptr<UdtCore>& accepted : waiting) {
    {
      std::lock_guard<std::mutex> hold(accepted->lock);
      UdtTransfer_SendShutdown(accepted.get());
      UdtTransfer_Release(accepted.get());
    }
    Detach(accepted);
  }
  // Clearing the slot makes later handshakes to destination 0 be ignored, and it happens before
  // Detach may release the multiplexer.
  if (core->mux) UdtMux_SetListener(core->mux.get(), nullptr);
  Detach(core);
}

// A connected socket: the connection lingers on its multiplexer while it has data to send (never
// blocking the caller); the handle gets a fresh connection.
void CloseConnected(UdtSocket* socket) {
  std::shared_ptr<UdtCore> core = socket->core;
  std::shared_ptr<UdtMux> mux;
  bool linger = false;
  {
    std::lock_guard<std::mutex> hold(core->lock);
    mux = core->mux;
    bool connected = core->status == UDT_CONNECTED;
    core->status = UDT_CLOSING;
    core->receiveCondition.notify_all();
    core->sendCondition.notify_all();
    // Lingers only when connected, with a positive linger time and unsent data. Linger 0, or an
    // empty send buffer, gives an immediate shutdown and release instead.
    linger = connected && core->settings.linger > 0 && !UdtSendBuffer_IsEmpty(&core->sendBuffer);
    if (linger) {
      core->lingering = 1;
      core->lingerUntil = Time_PreciseSeconds() + core->settings.linger;
      // Makes the send timer due now so the worker steps this core at once.
      if (core->due[UDT_TIMER_SEND] == UDT_NOT_DUE) core->due[UDT_TIMER_SEND] = Time_PreciseSeconds();
    } else {
      if (connected) UdtTransfer_SendShutdown(core.get());
      UdtTransfer_Release(core.get());
    }
  }
  if (linger) {
    if (mux) UdtMux_Wake(mux.get());
    // The lingering core stays in the table and keeps the multiplexer reference; UdtMux_Leave
    // gives that back when Step ends the linger. The handle takes a new core with the same
    // settings, so Close's final reset acts on that one.
    socket->core = FreshCore(core->settings);
    return;
  }
  Detach(core);
}

int WaitReady(UdtSet* set, int bit) {
  // Counts the entries whose readiness has the bit (1 readable, 2 writable, 4 error) and marks
  // them; a null set counts 0.
  int ready = 0;
  if (!set) return 0;
  for (auto& [socket, flag] : set->entries) {
    std::lock_guard<std::mutex> hold(socket->core->lock);
    if (UdtTransfer_Readiness(socket->core.get()) & bit) {
      flag = 1;
      ready++;
    }
  }
  return ready;
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Library

int32_t UdtLibrary_NextId() {
  std::lock_guard<std::mutex> hold(gLibrary.idLock);
  // IDs count down and skip 0, so each is positive and destination 0 stays free for the listener:
  // nextId 1 is returned, then nextId becomes 0x3FFFFFFF.
  int32_t id = gLibrary.nextId--;
  if (gLibrary.nextId <= 0) gLibrary.nextId = 0x3FFFFFFF;
  return id;
}

UdtPeerHistory* UdtLibrary_GetHistory() { return &gLibrary.history; }

void UdtLibrary_Notify() {
  // Callbacks run with wakeLock held, so a callback that calls Notify, AddWake or RemoveWake would
  // block on the same non-recursive mutex.
  std::lock_guard<std::mutex> hold(gLibrary.wakeLock);
  gLibrary.generation++;
  gLibrary.changed.notify_all();
  for (const auto& [wake, context] : gLibrary.wakes) wake(context);
}

int UdtLibrary_Init() {
  std::lock_guard<std::mutex> hold(gLibrary.startLock);
  // Only the first of nested Init calls seeds the IDs; later ones only count.
  if (gLibrary.started++ > 0) return 1;
  uint32_t random = 0;
  Random_SecureBytes(&random, sizeof random);
  std::lock_guard<std::mutex> ids(gLibrary.idLock);
  // From secure random bytes, the first ID falls in 1..0x3FFFFFFE.
  gLibrary.nextId = int32_t(1 + (random & 0x3FFFFFFF) % 0x3FFFFFFE);
  return 1;
}

int UdtLibrary_Term() {
  std::lock_guard<std::mutex> hold(gLibrary.startLock);
  CHECK_ASSERT(gLibrary.started > 0, "Do not call UDTSocket_Remove() if you have not called UDTSocket_Init()\n");
  // StopAll ends every multiplexer whatever its reference count, even with sockets still attached.
  if (--gLibrary.started == 0) UdtMux_StopAll();
  return 1;
}

int UdtLibrary_AddWake(UdtWake wake, void* context) {
  std::lock_guard<std::mutex> hold(gLibrary.wakeLock);
  gLibrary.wakes.emplace_back(wake, context);
  return 1;
}

int UdtLibrary_RemoveWake(UdtWake wake, void* context) {
  std::lock_guard<std::mutex> hold(gLibrary.wakeLock);
  auto& wakes = gLibrary.wakes;
  // Removes every registration equal to the pair.
  wakes.erase(std::remove(wakes.begin(), wakes.end(), std::make_pair(wake, context)), wakes.end());
  return 1;
}

// -------------------------------------------------------------------------------------------------
// Sockets

int UdtSocket_Create(UdtSocket** socket) {
  CHECK_POINTER(socket);
  *socket = new UdtSocket{kSocketTag, FreshCore(UdtSettings{})};
  return Succeed();
}

int UdtSocket_Destroy(UdtSocket** socket) {
  CHECK_POINTER(socket);
  // A null handle is not an error, and the last error is left as it was.
  if (!*socket) return 1;
  CoreOf(*socket);
  // Close runs before delete so that the core leaves its multiplexer or starts lingering.
  UdtSocket_Close(*socket);
  delete *socket;
  *socket = nullptr;
  return Succeed();
}

int UdtSocket_Open(UdtSocket* socket) {
  UdtCore* c = CoreOf(socket);
  std::lock_guard<std::mutex> hold(c->lock);
  // Only a closed or new handle opens, so reopening needs Close first.
  if (c->status != UDT_INIT) return Fail(SOCKET_ERROR_INVALID);
  c->bytesRead = c->bytesWritten = 0;
  c->statisticsStart = Time_PreciseSeconds();
  c->status = UDT_OPENED;
  return Succeed();
}

int UdtSocket_IsOpen(UdtSocket* socket) { return CoreOf(socket)->status != UDT_INIT; }

int UdtSocket_IsConnected(UdtSocket* socket) { return CoreOf(socket)->accepted; }

int UdtSocket_GetStatus(UdtSocket* socket) {
  UdtCore* c = CoreOf(socket);
  std::lock_guard<std::mutex> hold(c->lock);
  return c->status;
}

int UdtSocket_Bind(UdtSocket* socket, IpAddress address, int port) {
  UdtCore* c = CoreOf(socket);
  std::lock_guard<std::mutex> hold(c->lock);
  if (c->status != UDT_OPENED || port < 0 || port > 65535) return Fail(SOCKET_ERROR_INVALID);
  int error = 0;
  // Attach may share an existing multiplexer when reuse is on; port 0 leaves the port to the
  // channel.
  if (!UdtMux_Attach(c, address, port, &error)) return Fail(error ? error : SOCKET_ERROR_INVALID);
  c->status = UDT_BOUND;
  return Succeed();
}

int UdtSocket_Connect(UdtSocket* socket, IpAddress address, int port) {
  CoreOf(socket);
  std::shared_ptr<UdtCore> core = socket->core;
  Hold hold(core->lock);
  UdtCore* c = core.get();
  // Port 0 is refused here, unlike Bind.
  if (port < 1 || port > 65535) return Fail(SOCKET_ERROR_INVALID);
  if (c->status == UDT_OPENED) {
    int error = 0;
    // An opened socket is bound on the spot to any address and port.
    if (!UdtMux_Attach(c, ADDRESS_NONE, 0, &error)) return Fail(error ? error : SOCKET_ERROR_INVALID);
    c->status = UDT_BOUND;
  }
  if (c->status != UDT_BOUND) return Fail(SOCKET_ERROR_INVALID);
  c->peer = address;
  c->peerPort = port;
  uint32_t random = 0;
  Random_SecureBytes(&random, sizeof random);
  // The starting sequence lies in 0..UDT_MAX_SEQ-1.
  c->initialSequence = int32_t(random % uint32_t(UDT_MAX_SEQ));
  c->request = UdtHandshake{};
  c->request.version = 4;
  c->request.socketType = 1;
  c->request.initialSequence = c->initialSequence;
  c->request.mss = c->settings.mss;
  c->request.flowWindow = std::min(c->settings.receiveSlots, c->settings.flightFlag);
  c->request.requestType = UDT_REQUEST;
  c->request.socketId = c->id;
  c->request.longForm = 1;
  // Only the four IPv4 octets are copied; the other twelve stay zero from the reset above.
  std::memcpy(c->request.peerAddress, address.octet, 4);
  c->connectStart = Time_PreciseSeconds();
  c->lastHandshake = c->connectStart - 2;  // the first goes at once
  c->status = UDT_CONNECTING;
  std::shared_ptr<UdtMux> mux = c->mux;
  // The core's lock is dropped around Enter, which takes the multiplexer's lock; the worker takes
  // them in the opposite order.
  hold.unlock();
  UdtMux_Enter(mux.get(), core);
  hold.lock();
  // A non-blocking connect returns 1 with 10035 unless the worker has already finished it; Wait
  // reports the outcome later.
  if (!c->settings.blocking) return c->status == UDT_CONNECTED ? Succeed() : WouldBlock();
  while (c->status == UDT_CONNECTING) c->sendCondition.wait(hold);
  // The blocking wait has no limit of its own: ConnectTimer fails the attempt after 30 seconds and
  // signals sendCondition.
  if (c->status == UDT_CONNECTED) return Succeed();
  int error = c->status == UDT_CONNECT_FAILED ? c->connectError : SOCKET_ERROR_INVALID;
  // Back to UDT_BOUND, so the same handle can try Connect again.
  if (c->status == UDT_CONNECT_FAILED) c->status = UDT_BOUND;
  return Fail(error);
}

int UdtSocket_Listen(UdtSocket* socket) {
  CoreOf(socket);
  std::shared_ptr<UdtCore> core = socket->core;
  std::lock_guard<std::mutex> hold(core->lock);
  if (core->status == UDT_LISTENING) return Succeed();
  if (core->status != UDT_BOUND) return Fail(UDT_ERROR_NOT_LISTENING);
  // One listener per multiplexer; a second one gets address-in-use.
  if (!UdtMux_SetListener(core->mux.get(), core)) return Fail(SOCKET_ERROR_ADDRINUSE);
  core->status = UDT_LISTENING;
  return Succeed();
}

int UdtSocket_Accept(UdtSocket* socket, UdtSocket** accepted) {
  CHECK_POINTER(accepted);
  UdtCore* c = CoreOf(socket);
  Hold hold(c->lock);
  *accepted = nullptr;
  while (c->status == UDT_LISTENING) {
    if (!c->acceptQueue.empty()) {
      *accepted = new UdtSocket{kSocketTag, c->acceptQueue.front()};
      c->acceptQueue.pop_front();
      return Succeed();
    }
    if (!c->settings.blocking) return WouldBlock();
    // Woken by ListenerHandshake when a connection is queued and by CloseListener, which ends the
    // loop.
    c->receiveCondition.wait(hold);
  }
  return Fail(UDT_ERROR_NOT_LISTENING);
}

int UdtSocket_Close(UdtSocket* socket) {
  UdtCore* c = CoreOf(socket);
  int status = 0;
  {
    std::lock_guard<std::mutex> hold(c->lock);
    // The lock is dropped before closing because Detach and the close helpers take it themselves.
    status = c->status;
  }
  switch (status) {
    case UDT_INIT:
      return Succeed();
    case UDT_OPENED:
      break;
    case UDT_BOUND:
    case UDT_CONNECT_FAILED:
    case UDT_CONNECTING:
      // A connecting core sits in the table; a bound one only holds a multiplexer reference, and
      // Leave returns early when the ID is absent.
      Detach(socket->core);
      break;
    case UDT_LISTENING:
      CloseListener(socket);
      break;
    case UDT_CONNECTED:
    case UDT_BROKEN:
      CloseConnected(socket);
      break;
    default:
      return Fail(SOCKET_ERROR_INVALID);
  }
  // socket->core rather than c, because CloseConnected may have given the handle a new core.
  std::lock_guard<std::mutex> hold(socket->core->lock);
  socket->core->status = UDT_INIT;
  socket->core->accepted = 0;
  return Succeed();
}

int UdtSocket_Write(UdtSocket* socket, const void* data, int size, int* count) {
  CHECK_POINTER(count);
  UdtCore* c = CoreOf(socket);
  Hold hold(c->lock);
  *count = 0;
  if (size < 0 || (size > 0 && !data)) return Fail(SOCKET_ERROR_INVALID);
  for (;;) {
    if (c->status != UDT_CONNECTED) return Fail(SOCKET_ERROR_NOTCONN);
    // A zero-length write succeeds only while connected.
    if (size == 0) return Succeed();
    if (UdtSendBuffer_Room(&c->sendBuffer) > 0) break;
    // A send timeout of 0 never waits, a negative one waits without limit, and otherwise it waits
    // that many milliseconds; running out still returns 1 with 10035.
    if (!c->settings.blocking || c->settings.sendTimeout == 0) return WouldBlock();
    if (!WaitOn(c->sendCondition, hold, c->settings.sendTimeout)) return WouldBlock();
  }
  // Append may take fewer bytes than size, and *count reports what was taken.
  int64_t taken = UdtSendBuffer_Append(&c->sendBuffer, static_cast<const uint8_t*>(data), size);
  *count = int(taken);
  c->bytesWritten += uint64_t(taken);
  // The worker is woken only when the send timer was idle; a timer already due will be served
  // anyway.
  bool wake = c->due[UDT_TIMER_SEND] == UDT_NOT_DUE;
  if (wake) c->due[UDT_TIMER_SEND] = Time_PreciseSeconds();
  std::shared_ptr<UdtMux> mux = c->mux;
  // Unlocked before waking, following the multiplexer-then-core lock order.
  hold.unlock();
  if (wake && mux) UdtMux_Wake(mux.get());
  return Succeed();
}

// Data that arrived before a break is read before the break is reported.
int UdtSocket_Read(UdtSocket* socket, void* buffer, int size, int* count) {
  CHECK_POINTER(count);
  UdtCore* c = CoreOf(socket);
  Hold hold(c->lock);
  *count = 0;
  if (size < 0 || (size > 0 && !buffer)) return Fail(SOCKET_ERROR_INVALID);
  for (;;) {
    bool hasData = (c->status == UDT_CONNECTED || c->status == UDT_BROKEN) &&
                   UdtReceiveBuffer_Readable(&c->receiveBuffer) > 0;
    if (hasData) break;
    // A broken connection whose data is all read reports not connected.
    if (c->status != UDT_CONNECTED) return Fail(SOCKET_ERROR_NOTCONN);
    if (!c->settings.blocking || c->settings.receiveTimeout == 0) return WouldBlock();
    if (!WaitOn(c->receiveCondition, hold, c->settings.receiveTimeout)) return WouldBlock();
  }
  int64_t taken = UdtReceiveBuffer_Read(&c->receiveBuffer, static_cast<uint8_t*>(buffer), size);
  *count = int(taken);
  c->bytesRead += uint64_t(taken);
  // Readiness is told on changes only; a reader that left data is told again, as a poll would.
  bool more = UdtReceiveBuffer_Readable(&c->receiveBuffer) > 0;
  hold.unlock();
  // Notify runs after the unlock because it calls the wake callbacks.
  if (more) UdtLibrary_Notify();
  return Succeed();
}

int UdtSocket_GetPeerName(UdtSocket* socket, IpAddress* address, int* port) {
  UdtCore* c = CoreOf(socket);
  std::lock_guard<std::mutex> hold(c->lock);
  // Unlike GetRemoteAddress, this needs a live connection.
  if (c->status != UDT_CONNECTED) return Fail(SOCKET_ERROR_NOTCONN);
  *address = c->peer;
  *port = c->peerPort;
  return Succeed();
}

int UdtSocket_GetLocalAddress(UdtSocket* socket, IpAddress* address, int* port) {
  UdtCore* c = CoreOf(socket);
  std::lock_guard<std::mutex> hold(c->lock);
  if (!c->mux) return Fail(SOCKET_ERROR_NOTCONN);
  // Returns the shared UDP channel's address, the same for every socket on the multiplexer.
  return Socket_GetLocalAddress(c->mux->channel, address, port) ? Succeed() : Fail(SOCKET_ERROR_NOTCONN);
}

int UdtSocket_GetRemoteAddress(UdtSocket* socket, IpAddress* address, int* port) {
  UdtCore* c = CoreOf(socket);
  std::lock_guard<std::mutex> hold(c->lock);
  *address = c->peer;
  *port = c->peerPort;
  return Succeed();
}

int UdtSocket_FormatAddress(UdtSocket* socket, char* text, int size) {
  UdtCore* c = CoreOf(socket);
  std::lock_guard<std::mutex> hold(c->lock);
  Text_Format(text, size, "%d.%d.%d.%d:%d", c->peer.octet[0], c->peer.octet[1], c->peer.octet[2], c->peer.octet[3],
              c->peerPort);
  return Succeed();
}

namespace {

// A setting of the socket, under its lock; allowed only while the status is at most `until`.
template <class Change>
int Set(UdtSocket* socket, int until, Change change) {
  UdtCore* c = CoreOf(socket);
  std::lock_guard<std::mutex> hold(c->lock);
  // Statuses are ordered, so until UDT_OPENED allows only INIT and OPENED, and UDT_BROKEN_CLOSING,
  // the highest, allows any status.
  if (c->status > until) return Fail(SOCKET_ERROR_INVALID);
  return change(c) ? Succeed() : Fail(SOCKET_ERROR_INVALID);
}

}  // namespace

int UdtSocket_SetBlocking(UdtSocket* socket, int mode) {
  return Set(socket, UDT_BROKEN_CLOSING, [&](UdtCore* c) { return c->settings.blocking = mode ? 1 : 0, true; });
}

int UdtSocket_SetReuseAddress(UdtSocket* socket, int on) {
  return Set(socket, UDT_OPENED, [&](UdtCore* c) { return c->settings.reuse = on ? 1 : 0, true; });
}

int UdtSocket_SetLinger(UdtSocket* socket, int on, int seconds) {
  return Set(socket, UDT_BROKEN_CLOSING, [&](UdtCore* c) {
    c->settings.linger = on ? seconds : 0;
    return seconds >= 0;
  });
}

int UdtSocket_SetBacklog(UdtSocket* socket, int backlog) {
  // The assignment yields backlog, which is nonzero whenever backlog >= 1, so the change reports
  // success.
  return Set(socket, UDT_BROKEN_CLOSING, [&](UdtCore* c) { return backlog >= 1 && (c->settings.backlog = backlog); });
}

int UdtSocket_SetSendBuffer(UdtSocket* socket, int bytes) {
  return Set(socket, UDT_BOUND, [&](UdtCore* c) { return bytes >= 1 && (c->settings.sendLimit = bytes); });
}

int UdtSocket_SetReceiveBuffer(UdtSocket* socket, int bytes) {
  return Set(socket, UDT_BOUND, [&](UdtCore* c) {
    if (bytes < 1) return false;
    // With a payload of 1456 bytes, 100000 bytes gives 68 slots because 100000 > 46592. 10000
    // bytes gives the floor of 32 slots, which GetReceiveBuffer reports as 46592.
    c->settings.receiveSlots = bytes > 32 * c->payload ? bytes / c->payload : 32;
    return true;
  });
}

int UdtSocket_SetTimeouts(UdtSocket* socket, int readMs, int connectMs, int acceptMs) {
  return Set(socket, UDT_BROKEN_CLOSING, [&](UdtCore* c) {
    // Only a negative acceptMs is taken, since accept waits have no limit (GetTimeouts reports
    // -1). connectMs becomes the send timeout.
    if (acceptMs >= 0) return false;
    c->settings.receiveTimeout = readMs < 0 ? -1 : readMs;
    c->settings.sendTimeout = connectMs < 0 ? -1 : connectMs;
    return true;
  });
}

int UdtSocket_GetBacklog(UdtSocket* socket, int* backlog) {
  *backlog = CoreOf(socket)->settings.backlog;
  return Succeed();
}

int UdtSocket_GetSendBuffer(UdtSocket* socket, int* bytes) {
  *bytes = int(CoreOf(socket)->settings.sendLimit);
  return Succeed();
}

int UdtSocket_GetReceiveBuffer(UdtSocket* socket, int* bytes) {
  UdtCore* c = CoreOf(socket);
  *bytes = c->settings.receiveSlots * c->payload;
  return Succeed();
}

int UdtSocket_GetTimeouts(UdtSocket* socket, int* readMs, int* connectMs, int* acceptMs) {
  UdtCore* c = CoreOf(socket);
  *readMs = c->settings.receiveTimeout;
  *connectMs = c->settings.sendTimeout;
  *acceptMs = -1;
  return Succeed();
}

int UdtSocket_ResetStatistics(UdtSocket* socket) {
  UdtCore* c = CoreOf(socket);
  std::lock_guard<std::mutex> hold(c->lock);
  c->bytesRead = c->bytesWritten = 0;
  c->statisticsStart = Time_PreciseSeconds();
  return Succeed();
}

int UdtSocket_GetTotals(UdtSocket* socket, uint64_t* bytesRead, uint64_t* bytesWritten) {
  UdtCore* c = CoreOf(socket);
  std::lock_guard<std::mutex> hold(c->lock);
  *bytesRead = c->bytesRead;
  *bytesWritten = c->bytesWritten;
  return Succeed();
}

int UdtSocket_GetAverageRates(UdtSocket* socket, double* readRate, double* writeRate) {
  UdtCore* c = CoreOf(socket);
  std::lock_guard<std::mutex> hold(c->lock);
  double elapsed = Time_PreciseSeconds() - c->statisticsStart;
  *readRate = elapsed > 0 ? double(c->bytesRead) / elapsed : 0;
  *writeRate = elapsed > 0 ? double(c->bytesWritten) / elapsed : 0;
  return Succeed();
}

// The engine keeps its own rates per connection; these follow the average.
int UdtSocket_GetPeakRates(UdtSocket* socket, double* readRate, double* writeRate) {
  return UdtSocket_GetAverageRates(socket, readRate, writeRate);
}

int UdtSocket_GetCurrentRates(UdtSocket* socket, double* readRate, double* writeRate) {
  return UdtSocket_GetAverageRates(socket, readRate, writeRate);
}

int UdtSocket_GetRateLimits(UdtSocket* socket, int* readLimit, int* writeLimit) {
  UdtCore* c = CoreOf(socket);
  *readLimit = c->readLimit;
  *writeLimit = c->writeLimit;
  return Succeed();
}

int UdtSocket_SetRateLimits(UdtSocket* socket, int readLimit, int writeLimit) {
  UdtCore* c = CoreOf(socket);
  c->readLimit = readLimit;
  c->writeLimit = writeLimit;
  return Succeed();
}

int UdtSocket_ReadDelay(UdtSocket* socket, int* ms) {
  CoreOf(socket);
  *ms = 0;
  return Succeed();
}

int UdtSocket_WriteDelay(UdtSocket* socket, int* ms) {
  CoreOf(socket);
  *ms = 0;
  return Succeed();
}

int UdtSocket_GetError(UdtSocket*) { return tLastError; }

int32_t UdtSocket_GetId(UdtSocket* socket) { return CoreOf(socket)->id; }

int32_t UdtSocket_GetPeerId(UdtSocket* socket) {
  UdtCore* c = CoreOf(socket);
  std::lock_guard<std::mutex> hold(c->lock);
  return c->peerId;
}

int UdtSocket_Inject(UdtSocket* socket, IpAddress address, int port, const uint8_t* bytes, int length) {
  std::shared_ptr<UdtMux> mux;
  {
    // The multiplexer is copied under the core's lock, and routing runs outside it, since Route
    // takes the multiplexer's lock and then the core's.
    UdtCore* c = CoreOf(socket);
    std::lock_guard<std::mutex> hold(c->lock);
    mux = c->mux;
  }
  // Returns 0 without setting the last error.
  if (!mux || length < 0 || (length > 0 && !bytes)) return 0;
  UdtMux_Route(mux.get(), address, port, bytes, length);
  return 1;
}

const char* UdtSocket_ErrorText(int code) { return Socket_ErrorText(code); }

const char* UdtSocket_GetErrorText(UdtSocket*) { return Socket_ErrorText(tLastError); }

// -------------------------------------------------------------------------------------------------
// Sets and the wait

int UdtSet_Capacity(int* count) {
  *count = UDT_SET_CAPACITY;
  return 1;
}

int UdtSet_Create(UdtSet** set) {
  CHECK_POINTER(set);
  *set = new UdtSet;
  return 1;
}

int UdtSet_Destroy(UdtSet** set) {
  CHECK_POINTER(set);
  delete *set;
  *set = nullptr;
  return 1;
}

int UdtSet_Copy(UdtSet* set, UdtSet* source) {
  set->entries = source->entries;
  return 1;
}

int UdtSet_Clear(UdtSet* set) {
  set->entries.clear();
  return 1;
}

int UdtSet_Add(UdtSet* set, UdtSocket* socket) {
  CoreOf(socket);
  // At most UDT_SET_CAPACITY (100) entries; the same socket may be added twice.
  if (int(set->entries.size()) >= UDT_SET_CAPACITY) return Fail(SOCKET_ERROR_INVALID);
  set->entries.emplace_back(socket, 0);
  return 1;
}

int UdtSet_Remove(UdtSet* set, UdtSocket* socket) {
  // Removes the first match only; 0 when the socket is absent.
  for (auto entry = set->entries.begin(); entry != set->entries.end(); ++entry)
    if (entry->first == socket) {
      set->entries.erase(entry);
      return 1;
    }
  return 0;
}

int UdtSet_IsSet(UdtSet* set, UdtSocket* socket) {
  for (const auto& [entry, ready] : set->entries)
    if (entry == socket) return ready;
  return 0;
}

int UdtSocket_Wait(UdtSet* readSet, UdtSet* writeSet, UdtSet* errorSet, const int*, int timeoutMs, int* count) {
  CHECK_POINTER(count);
  *count = 0;
  bool empty = (!readSet || readSet->entries.empty()) && (!writeSet || writeSet->entries.empty());
  // An error set alone, or read and write sets that are both absent or empty, is invalid.
  if ((errorSet && !readSet && !writeSet) || empty) return Fail(SOCKET_ERROR_INVALID);
  // The deadline is fixed once, so the total wait over repeated wake-ups stays within timeoutMs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    // The generation is read before scanning. A Notify that lands between the scan and the wait
    // changes it, and the wait returns at once instead of sleeping through the change.
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> hold(gLibrary.wakeLock);
      generation = gLibrary.generation;
    }
    *count = WaitReady(readSet, 1) + WaitReady(writeSet, 2) + WaitReady(errorSet, 4);
    if (*count > 0) return Succeed();
    // A zero or negative timeout polls once and never waits.
    if (timeoutMs <= 0) return Fail(SOCKET_ERROR_WOULDBLOCK);
    std::unique_lock<std::mutex> hold(gLibrary.wakeLock);
    // Any change wakes the loop for a full rescan; only the deadline ends it with 10035.
    if (!gLibrary.changed.wait_until(hold, deadline, [&] { return gLibrary.generation != generation; }))
      return Fail(SOCKET_ERROR_WOULDBLOCK);
  }
}
