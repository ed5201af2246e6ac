// UDT multiplexers: one UDP channel per port and the thread that serves its connections. Every
// datagram is routed by its destination socket ID and taken only from that connection's peer
// address and port; a listener answers a first request with a cookie of the requester's address,
// port and the minute (as UDT4 does) and makes a connection only for a request that returns it,
// so spoofed requests cannot fill its backlog.
#include <algorithm>
#include <cstring>
#include <vector>

#include "UDT/udt_state.h"
#include "corelib/debug.h"
#include "corelib/random.h"
#include "corelib/sha1.h"
#include "corelib/thread.h"

namespace {

// Requested for both the channel's send and receive buffers.
constexpr int kSystemBuffer = 1048576;
// Large enough for any UDP datagram, so none is cut short on reading.
constexpr int kDatagram = 65536;
constexpr double kHandshakeResend = 1.0;
// Handshakes are resent every second until an answer comes, and a connect fails 30 seconds after
// it began.
constexpr double kConnectTimeout = 30.0;
// The worker sleeps at most this long between timer passes, even with nothing due.
constexpr int kLongestWaitMs = 100;

std::mutex gMuxesLock;
// Every live multiplexer, for reuse lookups and StopAll. gMuxesLock is always taken before a
// multiplexer's lock.
std::vector<std::shared_ptr<UdtMux>> gMuxes;

int32_t Cookie(UdtMux* mux, IpAddress address, int port, int64_t minute) {
  // The secret, the four address octets, the port as four little-endian bytes and the minute as
  // eight. The fixed offsets assume a 16-byte secret.
  uint8_t text[sizeof mux->cookieSecret + 4 + 4 + 8];
  std::memcpy(text, mux->cookieSecret, sizeof mux->cookieSecret);
  std::memcpy(text + 16, address.octet, 4);
  for (int i = 0; i < 4; i++) text[20 + i] = uint8_t(port >> (8 * i));
  for (int i = 0; i < 8; i++) text[24 + i] = uint8_t(minute >> (8 * i));
  uint8_t digest[SHA1_DIGEST_SIZE];
  Sha1_Compute(text, sizeof text, digest);
  // The first four digest bytes read big-endian. The same requester in the same minute always gets
  // the same cookie, so the listener keeps no state between the two steps.
  return int32_t(uint32_t(digest[0]) << 24 | uint32_t(digest[1]) << 16 | uint32_t(digest[2]) << 8 | digest[3]);
}

// Whole minutes of Time_Seconds; cookies are bound to this value.
int64_t Minute() { return int64_t(Time_Seconds() / 60); }

void SendHandshake(UdtMux* mux, IpAddress to, int port, int32_t destination, const UdtHandshake& handshake) {
  uint8_t packet[UDT_HEADER_SIZE + UDT_HANDSHAKE_LONG];
  // A handshake header with zero sequence, info and timestamp; the body is 28 or 48 bytes as
  // longForm says.
  UdtHeader header{1, UDT_HANDSHAKE, 0, 0, 0, uint32_t(destination)};
  UdtPacket_WriteHeader(&header, packet);
  int body = UdtHandshake_Write(&handshake, packet + UDT_HEADER_SIZE);
  UdtMux_Send(mux, to, port, packet, UDT_HEADER_SIZE + body);
}

void Reject(UdtMux* mux, IpAddress from, int port, UdtHandshake answer) {
  answer.requestType = UDT_REJECTED;
  // Addressed to the requester's socket ID, so its ConnectAnswer sees the rejection and fails with
  // refused.
  SendHandshake(mux, from, port, answer.socketId, answer);
}

// An accepted connection of this peer for this request, made earlier (its answer was lost).
std::shared_ptr<UdtCore> FindAccepted(UdtMux* mux, IpAddress from, int port, const UdtHandshake& request) {
  // A linear scan of the table for a match on address, port, peer ID and initial sequence, so a
  // repeated second step gets the same connection, not a duplicate.
  for (auto& [id, core] : mux->table)
    if (core->accepted && Address_Equal(core->peer, from) && core->peerPort == port &&
        core->peerId == request.socketId && core->initialSequence == request.initialSequence)
      return core;
  return nullptr;
}

UdtHandshake AnswerOf(const UdtHandshake& request, const UdtCore* core, IpAddress from) {
  UdtHandshake answer = request;
  // The core's initial sequence was copied from the request, and ConnectAnswer drops any answer
  // that does not echo it.
  answer.initialSequence = core->initialSequence;
  answer.mss = core->settings.mss;
  answer.flowWindow = std::min(core->settings.receiveSlots, core->settings.flightFlag);
  answer.socketId = core->id;
  answer.requestType = UDT_ACCEPTED;
  std::memset(answer.peerAddress, 0, sizeof answer.peerAddress);
  // Tells the requester its address as seen here; only the IPv4 octets are set.
  std::memcpy(answer.peerAddress, from.octet, 4);
  return answer;
}

std::shared_ptr<UdtCore> MakeAccepted(UdtMux* mux, const std::shared_ptr<UdtCore>& listener, IpAddress from, int port,
                                      const UdtHandshake& request, double now) {
  auto core = std::make_shared<UdtCore>();
  core->settings = listener->settings;
  // Both ends use the smaller MSS.
  core->settings.mss = std::min(listener->settings.mss, request.mss);
  core->id = UdtLibrary_NextId();
  core->peer = from;
  core->peerPort = port;
  core->peerId = request.socketId;
  core->initialSequence = request.initialSequence;
  core->accepted = 1;
  // Clamped to at least 2: a request for 8192 with flightFlag 25600 gives 8192.
  core->flowWindow = std::max(2, std::min(request.flowWindow, core->settings.flightFlag));
  core->statisticsStart = now;
  core->mux = listener->mux;
  // Counted under the multiplexer's lock, which the caller holds. The handle later gives the
  // reference back through Detach.
  mux->references++;
  std::lock_guard<std::mutex> hold(core->lock);
  UdtTransfer_Establish(core.get(), now);
  return core;
}

// A handshake for the listener (destination 0). Called with the multiplexer's lock held.
void ListenerHandshake(UdtMux* mux, IpAddress from, int port, const UdtHandshake& request, double now) {
  std::shared_ptr<UdtCore> listener = mux->listener;
  if (!listener) return;
  // Refuses versions, socket types, MSS below 72 and flow windows below 2 that this code does not
  // handle.
  if (request.version != 4 || request.socketType != 1 || request.mss < UDT_MIN_MSS || request.flowWindow < 2) {
    Reject(mux, from, port, request);
    return;
  }
  int64_t minute = Minute();
  if (request.requestType == UDT_REQUEST) {
    // The first step changes no state: the request is echoed with a cookie, so spoofed senders
    // never see the answer and cannot go on.
    UdtHandshake answer = request;
    answer.longForm = 1;
    answer.cookie = Cookie(mux, from, port, minute);
    SendHandshake(mux, from, port, request.socketId, answer);
    return;
  }
  // The cookie must match the current or the previous minute, so it stays good for 60 to 120
  // seconds after it was issued.
  if (request.requestType != UDT_ACCEPTED ||
      (request.cookie != Cookie(mux, from, port, minute) && request.cookie != Cookie(mux, from, port, minute - 1))) {
    Debug_Print("UDT handshake without a valid cookie ignored\n");
    return;
  }
  std::shared_ptr<UdtCore> core = FindAccepted(mux, from, port, request);
  if (!core) {
    // The listener's lock is taken inside the multiplexer's, keeping the multiplexer-then-core
    // order.
    std::lock_guard<std::mutex> hold(listener->lock);
    // A full backlog is refused outright; the requester stops retrying when it sees the rejection.
    if (listener->status != UDT_LISTENING || int(listener->acceptQueue.size()) >= listener->settings.backlog) {
      Reject(mux, from, port, request);
      return;
    }
    core = MakeAccepted(mux, listener, from, port, request, now);
    mux->table[core->id] = core;
    listener->acceptQueue.push_back(core);
    listener->receiveCondition.notify_all();
    // Wakes Wait callers, since the listener has become readable.
    UdtLibrary_Notify();
  }
  // Sent again for a repeated request whose earlier answer was lost.
  SendHandshake(mux, from, port, request.socketId, AnswerOf(request, core.get(), from));
}

// A handshake answer for a connecting socket. Under its lock.
void ConnectAnswer(UdtMux* mux, UdtCore* c, const UdtHandshake& answer, double now) {
  // Stale answers, or answers to another attempt, are ignored.
  if (c->status != UDT_CONNECTING || answer.initialSequence != c->request.initialSequence) return;
  if (answer.requestType == UDT_REQUEST && answer.longForm) {
    c->request.requestType = UDT_ACCEPTED;  // UDT4's second step: the request again, with the cookie
    c->request.cookie = answer.cookie;
    c->request.longForm = 1;
    SendHandshake(mux, c->peer, c->peerPort, 0, c->request);
    c->lastHandshake = now;
    return;
  }
  // Any answer that is not an acceptance with MSS of at least 72, such as UDT_REJECTED, fails the
  // connect as refused.
  if (answer.requestType == UDT_ACCEPTED && answer.mss >= UDT_MIN_MSS) {
    c->settings.mss = std::min(c->settings.mss, answer.mss);
    c->flowWindow = std::max(2, std::min(answer.flowWindow, c->settings.flightFlag));
    c->peerId = answer.socketId;
    UdtTransfer_Establish(c, now);
  } else {
    c->connectError = SOCKET_ERROR_REFUSED;
    c->status = UDT_CONNECT_FAILED;
  }
  // Wakes a blocking Connect whatever the outcome.
  c->sendCondition.notify_all();
  UdtLibrary_Notify();
}

void ConnectTimer(UdtMux* mux, UdtCore* c, double now) {
  // Checked before any resend, so no handshake goes out after the attempt has failed.
  if (now - c->connectStart >= kConnectTimeout) {
    c->connectError = SOCKET_ERROR_TIMEDOUT;
    c->status = UDT_CONNECT_FAILED;
    c->sendCondition.notify_all();
    UdtLibrary_Notify();
  } else if (now - c->lastHandshake >= kHandshakeResend) {
    SendHandshake(mux, c->peer, c->peerPort, 0, c->request);
    c->lastHandshake = now;
  }
}

// One step of a connection on a timer, with the waiters woken when it became readable or
// writable. 1 when the connection leaves the table (connect failed, lingering ended).
bool Step(UdtMux* mux, const std::shared_ptr<UdtCore>& core, double now, double* next) {
  // Runs without the multiplexer's lock, holding only this core's.
  std::lock_guard<std::mutex> hold(core->lock);
  UdtCore* c = core.get();
  int before = UdtTransfer_Readiness(c), status = c->status;
  if (c->status == UDT_CONNECTING) {
    ConnectTimer(mux, c, now);
    double due = c->lastHandshake + kHandshakeResend;
    // A connecting core is next due at its next resend.
    if (*next == UDT_NOT_DUE || due < *next) *next = due;
  } else {
    UdtTransfer_Timers(c, now);
    double due = UdtTransfer_NextDue(c);
    if (due != UDT_NOT_DUE && (*next == UDT_NOT_DUE || due < *next)) *next = due;
  }
  int after = UdtTransfer_Readiness(c);
  // Only rising bits count: readiness 2 becoming 3 signals readers alone. A status change wakes
  // both sides.
  if ((after & ~before & 1) || c->status != status) c->receiveCondition.notify_all();
  if ((after & ~before & 2) || c->status != status) c->sendCondition.notify_all();
  if (after & ~before || c->status != status) UdtLibrary_Notify();
  // A linger ends when the buffer drains, the deadline passes, or the status leaves UDT_CLOSING
  // (for example, the connection broke). The shutdown goes out only while the status is still
  // closing.
  if (c->lingering && (UdtSendBuffer_IsEmpty(&c->sendBuffer) || now >= c->lingerUntil || c->status != UDT_CLOSING)) {
    if (c->status == UDT_CLOSING) UdtTransfer_SendShutdown(c);
    UdtTransfer_Release(c);
    return true;
  }
  // A failed connect leaves the table, but its handle keeps the multiplexer reference because
  // Leave returns early for a core that is not lingering.
  return c->status == UDT_CONNECT_FAILED;
}

void Route(UdtMux* mux, IpAddress from, int port, const uint8_t* bytes, int length, double now) {
  UdtHeader header{};
  if (!UdtPacket_ReadHeader(bytes, length, &header)) return;
  const uint8_t* body = bytes + UDT_HEADER_SIZE;
  int bodyLength = length - UDT_HEADER_SIZE;
  UdtHandshake handshake{};
  // A handshake whose body is shorter than 28 bytes is treated as no handshake.
  bool isHandshake = header.control && header.kind == UDT_HANDSHAKE && UdtHandshake_Read(body, bodyLength, &handshake);
  std::shared_ptr<UdtCore> core;
  {
    std::lock_guard<std::mutex> hold(mux->lock);
    // Listener handshakes are handled entirely under the multiplexer's lock.
    if (header.destination == 0) {
      if (isHandshake) ListenerHandshake(mux, from, port, handshake, now);
      return;
    }
    auto found = mux->table.find(int32_t(header.destination));
    if (found == mux->table.end()) return;
    // The copy keeps the core alive after the multiplexer's lock is dropped, even if it leaves the
    // table in between.
    core = found->second;
  }
  std::lock_guard<std::mutex> hold(core->lock);
  // Packets whose address or port differ from the connection's peer are dropped, whatever their
  // destination ID.
  if (!Address_Equal(core->peer, from) || core->peerPort != port) return;  // not from its peer
  int before = UdtTransfer_Readiness(core.get());
  // A handshake with an unreadable body, sent to a connection, is dropped rather than passed to
  // the transfer code.
  if (isHandshake)
    ConnectAnswer(mux, core.get(), handshake, now);
  else if (!(header.control && header.kind == UDT_HANDSHAKE))
    UdtTransfer_Packet(core.get(), &header, body, bodyLength, now);
  int after = UdtTransfer_Readiness(core.get());
  if (after & ~before & 1) core->receiveCondition.notify_all();
  if (after & ~before & 2) core->sendCondition.notify_all();
  if (after & ~before) UdtLibrary_Notify();
}

void Drain(UdtMux* mux, std::vector<uint8_t>& datagram) {
  // At most 4096 datagrams per pass, so a flood cannot starve the timers.
  for (int taken = 0; taken < 4096; taken++) {
    IpAddress from{};
    int port = 0, count = 0;
    // Stops once the non-blocking read finds nothing, or a datagram reports port 0.
    if (!Socket_ReadIP(mux->channel, &from, &port, datagram.data(), int(datagram.size()), &count) || port == 0) return;
    Route(mux, from, port, datagram.data(), count, Time_PreciseSeconds());
  }
}

void Serve(UdtMux* mux) {
  std::vector<uint8_t> datagram(kDatagram);
  std::vector<std::shared_ptr<UdtCore>> cores;
  for (;;) {
    {
      // A snapshot of the table, so Step and Leave run without the multiplexer's lock held.
      std::lock_guard<std::mutex> hold(mux->lock);
      if (mux->stopping) return;
      cores.clear();
      for (auto& [id, core] : mux->table) cores.push_back(core);
    }
    double now = Time_PreciseSeconds(), next = UDT_NOT_DUE;
    for (const std::shared_ptr<UdtCore>& core : cores)
      if (Step(mux, core, now, &next)) UdtMux_Leave(mux, core->id);
    cores.clear();
    // When the next timer is due 37.5 ms ahead, the wait is 37 ms. A past-due timer gives 0, and
    // nothing due gives the 100 ms cap.
    double wait = next == UDT_NOT_DUE ? kLongestWaitMs : (next - Time_PreciseSeconds()) * 1000;
    int waitMs = wait <= 0 ? 0 : wait >= kLongestWaitMs ? kLongestWaitMs : int(wait);
    // The watch is rebuilt each pass with only the channel; Wake and EndMux interrupt the wait.
    SocketWatch_Clear(mux->watch);
    SocketWatch_Add(mux->watch, mux->channel, 0);
    int ready = 0;
    SocketWatch_Wait(mux->watch, waitMs, &ready);
    Drain(mux, datagram);
  }
}

std::shared_ptr<UdtMux> MakeMux(const UdtCore* core, IpAddress address, int port, int* error) {
  auto mux = std::make_shared<UdtMux>();
  Socket_Create(&mux->channel);
  // A request for any address and port skips Bind here; the channel is bound after it is set up.
  bool bound = Socket_Open(mux->channel, SOCKET_KIND_UDP) &&
               (port == 0 && address.octet[0] == 0 ? true : Socket_Bind(mux->channel, address, port)) &&
               Socket_SetBlocking(mux->channel, 0);
  if (!bound) {
    *error = Socket_GetError(mux->channel);
    Socket_Destroy(&mux->channel);
    return nullptr;
  }
  if (port == 0 && address.octet[0] == 0) Socket_Bind(mux->channel, ADDRESS_NONE, 0);
  Socket_SetSendBuffer(mux->channel, kSystemBuffer);
  Socket_SetReceiveBuffer(mux->channel, kSystemBuffer);
  IpAddress local{};
  // Reads back the real port, which Attach compares for reuse.
  Socket_GetLocalAddress(mux->channel, &local, &mux->port);
  Random_SecureBytes(mux->cookieSecret, sizeof mux->cookieSecret);
  SocketWatch_Create(&mux->watch);
  mux->references = 1;
  mux->reuse = core->settings.reuse;
  // e.g. an MSS of 1500 gives 1500 - 28 - 16 = 1456 bytes.
  mux->payload = core->settings.mss - UDT_IP_UDP_OVERHEAD - UDT_HEADER_SIZE;
  // The thread gets a raw pointer, and EndMux joins it before the channel and watch are destroyed.
  mux->thread = std::thread(Serve, mux.get());
  return mux;
}

void EndMux(const std::shared_ptr<UdtMux>& mux) {
  {
    std::lock_guard<std::mutex> hold(mux->lock);
    // Clearing the table and listener drops this multiplexer's shared pointers to cores.
    mux->stopping = true;
    mux->table.clear();
    mux->listener.reset();
  }
  // Wakes the worker so it sees stopping without waiting out its current wait.
  SocketWatch_Wake(mux->watch);
  // The join is skipped on the worker's own thread, since a thread cannot join itself.
  if (mux->thread.joinable() && mux->thread.get_id() != std::this_thread::get_id()) mux->thread.join();
  Socket_Destroy(&mux->channel);
  SocketWatch_Destroy(&mux->watch);
}

}  // namespace

int UdtMux_Attach(UdtCore* core, IpAddress address, int port, int* error) {
  std::lock_guard<std::mutex> hold(gMuxesLock);
  int payload = core->settings.mss - UDT_IP_UDP_OVERHEAD - UDT_HEADER_SIZE;
  // Shares a reusing multiplexer with the same payload that is not stopping, on the same port, or
  // on any port when port is 0.
  if (core->settings.reuse)
    for (const std::shared_ptr<UdtMux>& mux : gMuxes) {
      std::lock_guard<std::mutex> muxHold(mux->lock);
      if (mux->reuse && mux->payload == payload && !mux->stopping && (port == 0 || mux->port == port)) {
        mux->references++;
        core->mux = mux;
        return 1;
      }
    }
  std::shared_ptr<UdtMux> mux = MakeMux(core, address, port, error);
  if (!mux) return 0;
  gMuxes.push_back(mux);
  core->mux = mux;
  return 1;
}

void UdtMux_Release(std::shared_ptr<UdtMux>* mux) {
  // Moved out, so the caller's pointer is empty whether or not this was the last reference.
  std::shared_ptr<UdtMux> held = std::move(*mux);
  if (!held) return;
  {
    std::lock_guard<std::mutex> hold(gMuxesLock);
    std::lock_guard<std::mutex> muxHold(held->lock);
    // The lock order is the registry, then the multiplexer, as in Attach and Leave.
    if (--held->references > 0) return;
    gMuxes.erase(std::remove(gMuxes.begin(), gMuxes.end(), held), gMuxes.end());
  }
  // Ended outside both locks, because joining the worker can wait on a thread that needs them.
  EndMux(held);
}

void UdtMux_Enter(UdtMux* mux, const std::shared_ptr<UdtCore>& core) {
  {
    std::lock_guard<std::mutex> hold(mux->lock);
    // An entry with the same ID is replaced.
    mux->table[core->id] = core;
  }
  // Wakes the worker so a new connect sends its first handshake at once.
  SocketWatch_Wake(mux->watch);
}

void UdtMux_Leave(UdtMux* mux, int32_t id) {
  std::shared_ptr<UdtCore> leaving;
  {
    std::lock_guard<std::mutex> hold(mux->lock);
    auto found = mux->table.find(id);
    if (found == mux->table.end()) return;
    leaving = found->second;
    mux->table.erase(found);
  }
  std::shared_ptr<UdtMux> reference;
  {
    std::lock_guard<std::mutex> hold(leaving->lock);
    if (!leaving->lingering) return;  // its handle still holds it and releases the multiplexer
    reference = std::move(leaving->mux);
  }
  // A lingering connection that ended gives its reference back; the last one ends the thread
  // from another thread than its own.
  std::lock_guard<std::mutex> hold(gMuxesLock);
  std::lock_guard<std::mutex> muxHold(reference->lock);
  reference->references--;
}

int UdtMux_SetListener(UdtMux* mux, const std::shared_ptr<UdtCore>& core) {
  std::lock_guard<std::mutex> hold(mux->lock);
  // Only one listener at a time; nullptr always clears the slot.
  if (core && mux->listener) return 0;
  mux->listener = core;
  return 1;
}

void UdtMux_Wake(UdtMux* mux) { SocketWatch_Wake(mux->watch); }

void UdtMux_Route(UdtMux* mux, IpAddress address, int port, const uint8_t* bytes, int length) {
  Route(mux, address, port, bytes, length, Time_PreciseSeconds());
}

void UdtMux_Send(UdtMux* mux, IpAddress address, int port, const uint8_t* packet, int length) {
  int sent = 0;
  // The send result is ignored; lost handshakes are covered by the resend timer.
  Socket_WriteIP(mux->channel, address, port, packet, length, &sent);
}

void UdtMux_StopAll() {
  std::vector<std::shared_ptr<UdtMux>> all;
  {
    std::lock_guard<std::mutex> hold(gMuxesLock);
    // The registry is emptied first, so Attach cannot find a multiplexer that is being ended.
    all.swap(gMuxes);
  }
  for (const std::shared_ptr<UdtMux>& mux : all) EndMux(mux);
}
