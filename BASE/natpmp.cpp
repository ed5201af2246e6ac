/*
 * A NAT-PMP client that builds one request at a time, either for the external address or for a
 * port mapping, and sends it over UDP to the gateway. It retries with a doubling wait and stores
 * the fields of the accepted answer. NatPmp_GetExternalAddress and NatPmp_Map compose the request
 * with NatPmp_SetRequest, then run Exchange: find the gateway, open the socket, drain stale
 * datagrams, then transmit and await, with each datagram checked by NatPmp_ReadAnswer.
 * NatPmp_Cancel may be called from another thread; it sets the flag and wakes the wait in
 * progress.
 */
#include "BASE/natpmp.h"

#include <atomic>
#include <cstring>

#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "BASE/natpmp";
DEBUG_CLASS(NatPmp_Class, "BASE/natpmp");

namespace {

constexpr int kOpExternalAddress = 0;
constexpr int kOpAnswer = 128;  // added to the request's opcode
constexpr int kAddressRequestSize = 2;
constexpr int kMapRequestSize = 12;
constexpr int kAnswerHeaderSize = 8;  // version, opcode, result code, epoch
constexpr int kAddressAnswerSize = 12;
constexpr int kMapAnswerSize = 16;
constexpr int kDefaultTries = 4;
constexpr int kDefaultFirstWaitMs = 250;
constexpr int kMaxFirstWaitMs = 60000;
constexpr int kDatagramSize = 1100;  // the RFC's largest datagram and some
// Caps the reads in one pass of ReadWaiting or Drain, so a flood of datagrams cannot hold either
// loop forever.
constexpr int kReadsPerWake = 16;

// Big-endian reads, as the wire format uses; for example, bytes 00 00 01 2C give 300.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
int Get16(const uint8_t* p) { return p[0] << 8 | p[1]; }

void Put16(uint8_t* p, int value) {
  p[0] = uint8_t(value >> 8);
  p[1] = uint8_t(value);
}

void Put32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(value >> (24 - 8 * i));
}

}  // namespace

// One object holds one request and its answer; each exchange overwrites the request, result and
// answer fields, and every read reuses the datagram buffer.
struct NatPmp {
  const char* classHandle = NatPmp_Class;
  IpAddress gateway = ADDRESS_NONE;  // ADDRESS_NONE: the default gateway
  int port = NATPMP_PORT;
  int tries = kDefaultTries;
  int firstWaitMs = kDefaultFirstWaitMs;
  std::atomic<int> cancel{0};  // the only field another thread writes
  Socket* socket = nullptr;
  SocketWatch* watch = nullptr;
  IpAddress target = ADDRESS_NONE;  // where the request goes, resolved per request
  int targetPort = 0;
  uint8_t request[kMapRequestSize] = {};
  int requestLength = 0;  // 0: no request composed
  // -1 until an answer is accepted; Exchange resets it to -1 before each request.
  int resultCode = -1;
  uint32_t epoch = 0;
  IpAddress external = ADDRESS_NONE;
  int externalPort = 0;
  int lifetime = 0;
  uint8_t datagram[kDatagramSize] = {};
};

// The socket is created here but not opened; OpenSocket opens it on the first exchange and leaves
// it open for later ones.
int NatPmp_Create(NatPmp** natpmp) {
  CHECK_POINTER(natpmp);
  NatPmp* made = MEMORY_NEW(NatPmp);
  Socket_Create(&made->socket);
  SocketWatch_Create(&made->watch);
  *natpmp = made;
  return 1;
}

// A null *natpmp is accepted and returns 1.
int NatPmp_Destroy(NatPmp** natpmp) {
  CHECK_POINTER(natpmp);
  if (!*natpmp) return 1;
  NatPmp* n = *natpmp;
  CHECK_OBJECT(n, NatPmp_Class);
  Socket_Destroy(&n->socket);
  SocketWatch_Destroy(&n->watch);
  MEMORY_DELETE(*natpmp);
  return 1;
}

int NatPmp_SetGateway(NatPmp* natpmp, IpAddress gateway, int port) {
  CHECK_OBJECT(natpmp, NatPmp_Class);
  if (port < 1 || port > 65535) {
    Debug_Print("NAT-PMP: gateway port %d out of range\n", port);
    return 0;
  }
  natpmp->gateway = gateway;
  natpmp->port = port;
  return 1;
}

// Clamps rather than rejects: tries 0 becomes 1, firstWaitMs 0 becomes 250, and 90000 becomes
// 60000.
int NatPmp_SetRetries(NatPmp* natpmp, int tries, int firstWaitMs) {
  CHECK_OBJECT(natpmp, NatPmp_Class);
  natpmp->tries = tries < 1 ? 1 : tries > NATPMP_MAX_TRIES ? NATPMP_MAX_TRIES : tries;
  int wait = firstWaitMs <= 0 ? kDefaultFirstWaitMs : firstWaitMs;
  natpmp->firstWaitMs = wait > kMaxFirstWaitMs ? kMaxFirstWaitMs : wait;
  return 1;
}

// The flag stays set until this is called with 0, so every later Exchange fails at once; the wake
// makes a wait in progress return early.
int NatPmp_Cancel(NatPmp* natpmp, int on) {
  CHECK_OBJECT(natpmp, NatPmp_Class);
  natpmp->cancel.store(on ? 1 : 0);
  if (on) SocketWatch_Wake(natpmp->watch);
  return 1;
}

int NatPmp_GetResultCode(NatPmp* natpmp) {
  CHECK_OBJECT(natpmp, NatPmp_Class);
  return natpmp->resultCode;
}

// requestLength is cleared first, so a rejected request leaves none composed and NatPmp_ReadAnswer
// ignores every answer until a valid one is set.
int NatPmp_SetRequest(NatPmp* natpmp, int opcode, int internalPort, int suggestedExternal, int lifetime) {
  CHECK_OBJECT(natpmp, NatPmp_Class);
  NatPmp* n = natpmp;
  n->requestLength = 0;
  if (opcode == kOpExternalAddress) {
    n->request[0] = 0;
    n->request[1] = uint8_t(opcode);
    n->requestLength = kAddressRequestSize;
    return 1;
  }
  // A lifetime of 0 passes only with a suggested external port of 0.
  bool usable = (opcode == NATPMP_UDP || opcode == NATPMP_TCP) && internalPort >= 1 && internalPort <= 65535 &&
                suggestedExternal >= 0 && suggestedExternal <= 65535 && lifetime >= 0 &&
                (lifetime > 0 || suggestedExternal == 0);
  if (!usable) {
    Debug_Print("NAT-PMP: unusable request (opcode %d, port %d, external %d, lifetime %d)\n", opcode, internalPort,
                suggestedExternal, lifetime);
    return 0;
  }
  n->request[0] = 0;
  n->request[1] = uint8_t(opcode);
  Put16(n->request + 2, 0);  // reserved
  Put16(n->request + 4, internalPort);
  Put16(n->request + 6, suggestedExternal);
  Put32(n->request + 8, uint32_t(lifetime));
  n->requestLength = kMapRequestSize;
  return 1;
}

namespace {

// Returns 0, so callers can return it directly as "not the answer".
int Ignore(const char* why, int length) {
  Debug_Print("NAT-PMP: answer of %d bytes ignored - %s\n", length, why);
  return 0;
}

int ReadAddressAnswer(NatPmp* n, const uint8_t* bytes) {
  n->external = Address_Make(bytes[8], bytes[9], bytes[10], bytes[11]);
  char shown[ADDRESS_TEXT_SIZE];
  Address_Format(n->external, shown, sizeof shown);
  Debug_Print("NAT-PMP: external address %s (epoch %u)\n", shown, n->epoch);
  return 1;
}

int ReadMapAnswer(NatPmp* n, const uint8_t* bytes) {
  n->externalPort = Get16(bytes + 10);
  uint32_t lifetime = Get32(bytes + 12);
  // Clamps to fit an int: 0x80000000 becomes 0x7FFFFFFF.
  n->lifetime = lifetime > 0x7FFFFFFFu ? 0x7FFFFFFF : int(lifetime);
  Debug_Print("NAT-PMP: %s port %d mapped to %d for %d s (epoch %u)\n", n->request[1] == NATPMP_TCP ? "TCP" : "UDP",
              Get16(bytes + 8), n->externalPort, n->lifetime, n->epoch);
  return 1;
}

}  // namespace

// Checks run in order; a datagram passing all of them sets resultCode and epoch and returns 1,
// even when the gateway refused.
int NatPmp_ReadAnswer(NatPmp* natpmp, const uint8_t* bytes, int length) {
  CHECK_OBJECT(natpmp, NatPmp_Class);
  NatPmp* n = natpmp;
  if (n->requestLength == 0) return Ignore("no request sent", length);
  if (!bytes || length < kAnswerHeaderSize) return Ignore("too short", length);
  int opcode = n->request[1];
  bool mapping = opcode != kOpExternalAddress;
  int fullSize = mapping ? kMapAnswerSize : kAddressAnswerSize;
  if (bytes[0] != 0) return Ignore("not version 0", length);
  // The answer's opcode is the request's plus 128; an address request (0) expects 128.
  if (bytes[1] != kOpAnswer + opcode) return Ignore("not an answer to this opcode", length);
  int result = Get16(bytes + 2);
  // A refusal may be only the header (RFC 6886 3.5); a success has every field.
  if (length > fullSize || (result == 0 && length != fullSize)) return Ignore("wrong length", length);
  // The internal port is compared only when its bytes are present, so a header-only refusal skips
  // this check.
  if (mapping && length >= 10 && Get16(bytes + 8) != Get16(n->request + 4))
    return Ignore("another internal port", length);
  n->resultCode = result;
  n->epoch = Get32(bytes + 4);
  if (result != 0) {
    Debug_Print("NAT-PMP: opcode %d answered with result %d (epoch %u)\n", opcode, result, n->epoch);
    return 1;
  }
  return mapping ? ReadMapAnswer(n, bytes) : ReadAddressAnswer(n, bytes);
}

namespace {

bool Cancelled(NatPmp* n) {
  if (!n->cancel.load()) return false;
  Debug_Print("NAT-PMP: request cancelled\n");
  return true;
}

// An explicit gateway is used as given; ADDRESS_NONE asks the system for its default gateway on
// every request.
bool FindGateway(NatPmp* n) {
  n->targetPort = n->port;
  n->target = n->gateway;
  if (!Address_Equal(n->gateway, ADDRESS_NONE)) return true;
  if (Address_GetDefaultGateway(&n->target)) return true;
  Debug_Print("NAT-PMP: no default gateway\n");
  return false;
}

// Non-blocking, so reads with nothing waiting return at once; on any failure the socket is closed,
// so the next exchange tries again from scratch.
bool OpenSocket(NatPmp* n) {
  if (Socket_IsOpen(n->socket)) return true;
  if (Socket_Open(n->socket, SOCKET_KIND_UDP) && Socket_SetBlocking(n->socket, 0)) return true;
  Debug_Print("NAT-PMP: unable to open a UDP socket - %s\n", Socket_GetErrorText(n->socket));
  Socket_Close(n->socket);
  return false;
}

// Reads the datagrams waiting: 1 when one was the answer, 0 when none was, -1 on a read failure.
int ReadWaiting(NatPmp* n) {
  for (int reads = 0; reads < kReadsPerWake; reads++) {
    IpAddress from{};
    int fromPort = 0, count = 0;
    if (!Socket_ReadIP(n->socket, &from, &fromPort, n->datagram, sizeof n->datagram, &count)) {
      Debug_Print("NAT-PMP: receive failed - %s\n", Socket_GetErrorText(n->socket));
      return -1;
    }
    // No bytes from no port means nothing is waiting.
    if (count == 0 && fromPort == 0) return 0;
    // Only datagrams from the gateway's address and port are considered.
    if (!Address_Equal(from, n->target) || fromPort != n->targetPort) {
      char shown[ADDRESS_TEXT_SIZE];
      Address_Format(from, shown, sizeof shown);
      Debug_Print("NAT-PMP: datagram from %s:%d ignored\n", shown, fromPort);
      continue;
    }
    // A datagram that fails validation does not end the pass; the next one is read.
    if (NatPmp_ReadAnswer(n, n->datagram, count)) return 1;
  }
  // After 16 reads without the answer, AwaitAnswer waits again while time remains.
  return 0;
}

// Drops datagrams already waiting: a late answer to an earlier request is not this one's.
void Drain(NatPmp* n) {
  for (int reads = 0; reads < kReadsPerWake; reads++) {
    IpAddress from{};
    int fromPort = 0, count = 0;
    bool read = Socket_ReadIP(n->socket, &from, &fromPort, n->datagram, sizeof n->datagram, &count);
    if (!read || (count == 0 && fromPort == 0)) return;
    Debug_Print("NAT-PMP: stale datagram of %d bytes dropped\n", count);
  }
}

void Transmit(NatPmp* n, int attempt) {
  char shown[ADDRESS_TEXT_SIZE];
  Address_Format(n->target, shown, sizeof shown);
  const uint8_t* r = n->request;
  if (r[1] == kOpExternalAddress)
    Debug_Print("NAT-PMP: external address asked of %s:%d (try %d)\n", shown, n->targetPort, attempt + 1);
  else
    Debug_Print("NAT-PMP: %s port %d to %d for %u s asked of %s:%d (try %d)\n", r[1] == NATPMP_TCP ? "TCP" : "UDP",
                Get16(r + 4), Get16(r + 6), Get32(r + 8), shown, n->targetPort, attempt + 1);
  int sent = 0;
  if (!Socket_WriteIP(n->socket, n->target, n->targetPort, n->request, n->requestLength, &sent) ||
      sent != n->requestLength)
    Debug_Print("NAT-PMP: send failed - %s\n", Socket_GetErrorText(n->socket));
}

// Waits up to waitMs for the answer; true when it came.
bool AwaitAnswer(NatPmp* n, int64_t waitMs) {
  // Seconds; waitMs 250 sets the deadline 0.25 s from now.
  double deadline = Time_PreciseSeconds() + double(waitMs) / 1000;
  for (double now = Time_PreciseSeconds(); now < deadline && !Cancelled(n); now = Time_PreciseSeconds()) {
    // The watch is rebuilt on each pass.
    SocketWatch_Clear(n->watch);
    SocketWatch_Add(n->watch, n->socket, 0);
    int ready = 0;
    // The +1 keeps truncation from giving a zero wait while time remains: 0.0004 s left gives 1
    // ms. A failed wait ends this try, and Exchange moves on to the next one.
    if (!SocketWatch_Wait(n->watch, int((deadline - now) * 1000) + 1, &ready)) return false;
    int read = ReadWaiting(n);
    // -1 (read failure) gives false and 1 gives true; 0 keeps waiting.
    if (read != 0) return read > 0;
  }
  return false;
}

// Sends the composed request until the gateway answers; true when it answered with result 0.
bool Exchange(NatPmp* n) {
  // A failed exchange reports -1 unless an answer was accepted.
  n->resultCode = -1;
  if (Cancelled(n) || !FindGateway(n) || !OpenSocket(n)) return false;
  // Runs once, before the first transmit; answers to earlier tries of this request stay
  // acceptable.
  Drain(n);
  int64_t waitMs = n->firstWaitMs;
  // With the defaults the waits are 250, 500, 1000 and 2000 ms, 3.75 s in all.
  for (int attempt = 0; attempt < n->tries; attempt++, waitMs *= 2) {
    Transmit(n, attempt);
    // An accepted refusal ends the exchange without a retry; the result is false, and the refusal
    // code is left in resultCode.
    if (AwaitAnswer(n, waitMs)) return n->resultCode == 0;
    // Cancelling stops the retries without sending again.
    if (n->cancel.load()) return false;
  }
  Debug_Print("NAT-PMP: no answer after %d tries\n", n->tries);
  return false;
}

}  // namespace

int NatPmp_GetExternalAddress(NatPmp* natpmp, IpAddress* address) {
  CHECK_OBJECT(natpmp, NatPmp_Class);
  CHECK_POINTER(address);
  // An address request is always composed, so this call cannot fail.
  NatPmp_SetRequest(natpmp, kOpExternalAddress, 0, 0, 0);
  if (!Exchange(natpmp)) return 0;
  *address = natpmp->external;
  return 1;
}

int NatPmp_Map(NatPmp* natpmp, int protocol, int internalPort, int suggestedExternal, int lifetime,
               int* externalPort, int* lifetimeGranted) {
  CHECK_OBJECT(natpmp, NatPmp_Class);
  CHECK_POINTER(externalPort);
  CHECK_POINTER(lifetimeGranted);
  // Protocol 0 would compose an external-address request instead of a mapping.
  if (protocol == kOpExternalAddress) {
    Debug_Print("NAT-PMP: mapping of protocol 0 refused\n");
    return 0;
  }
  // The outputs are written only when the gateway granted the mapping.
  if (!NatPmp_SetRequest(natpmp, protocol, internalPort, suggestedExternal, lifetime) || !Exchange(natpmp)) return 0;
  *externalPort = natpmp->externalPort;
  *lifetimeGranted = natpmp->lifetime;
  return 1;
}
