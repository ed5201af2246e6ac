// The data path of an established UDT connection: the send step, acknowledgements and loss
// reports, the timers, RTT and rate measurement and the congestion control's inputs. Runs on the
// multiplexer thread under the connection's lock. Numbers from the peer are checked against what
// was sent before they move anything.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "UDT/udt_state.h"
#include "corelib/debug.h"
#include "corelib/thread.h"

namespace {

// StoreData sends a one-word light ACK each time this many data packets have been stored since the
// ACK timer last reset the count.
constexpr int kLightAckEvery = 64;
// Caps one SendStep call, so a send timer that fell far behind does not turn into an unbounded
// loop.
constexpr int kMaxBurst = 64;             // packets one send step may catch up with
// Clamp every RTT taken in, whether from the peer's ACK, an ACK2 sample or the peer history.
constexpr double kMinRtt = 0.0001;        // seconds: the bounds of a measured RTT
constexpr double kMaxRtt = 60;
// ExpireTimer breaks the connection after this much silence, or after kBrokenAfterExpiries seconds
// once more than 16 expiries have passed without a packet.
constexpr double kBrokenAfterSilence = 30;
constexpr double kBrokenAfterExpiries = 3;
// OnAck never lowers flowWindow below this.
constexpr int kMinFlowWindow = 2;

double Clamp(double value, double low, double high) { return value < low ? low : value > high ? high : value; }

// The retransmission bound: with the defaults rtt 0.1 and rttVariance 0.05 it is 0.1 + 4 × 0.05 =
// 0.3 s. It spaces repeated ACKs, the loss timer and the expiry backoff.
double RttBound(const UdtCore* c) { return c->rtt + 4 * c->rttVariance; }

// UDT_NOT_DUE unschedules the timer; UdtTransfer_Timers and UdtTransfer_NextDue skip it.
void Schedule(UdtCore* c, int timer, double when) { c->due[timer] = when; }

// Builds the whole datagram on the stack; a negative body length or one over 64 KiB is dropped
// without sending.
void SendPacket(UdtCore* c, const UdtHeader& header, const uint8_t* body, int length) {
  uint8_t packet[UDT_HEADER_SIZE + 65536];
  if (length < 0 || length > int(sizeof packet) - UDT_HEADER_SIZE) return;
  UdtPacket_WriteHeader(&header, packet);
  if (length) std::memcpy(packet + UDT_HEADER_SIZE, body, size_t(length));
  UdtMux_Send(c->mux.get(), c->peer, c->peerPort, packet, UDT_HEADER_SIZE + length);
}

// A data packet: control flag 0, the sequence number in the header, addressed to the peer's
// connection id.
void SendData(UdtCore* c, int32_t sequence, const uint8_t* data, int length) {
  UdtHeader header{0, 0, sequence, 0, 0, uint32_t(c->peerId)};
  SendPacket(c, header, data, length);
}

// The first number the receiver still misses: the loss list's first, else largest received + 1.
int32_t AckNumber(const UdtCore* c) {
  // Example: largestReceived 99 with an empty loss list gives 100; with 95 first in the loss list
  // it gives 95.
  int32_t first = 0;
  return UdtLossList_First(&c->receiveLoss, &first) ? first : UdtSeq_Next(c->largestReceived);
}

// -----------------------------------------------------------------------------------------------
// Sending

// Sends again the first lost packet, or new ones while the windows allow. 1 when something went.
bool SendOne(UdtCore* c) {
  // Retransmissions go first, one per call. A lost number before the send buffer's base, or one
  // the buffer no longer holds, was acknowledged meanwhile and is dropped from the list.
  int32_t lost = 0;
  while (UdtLossList_PopFirst(&c->sendLoss, &lost)) {
    int offset = UdtSeq_Offset(c->lastDataAck, lost);
    const uint8_t* data = nullptr;
    int length = 0;
    if (offset < 0 || !UdtSendBuffer_Sent(&c->sendBuffer, offset, &data, &length)) continue;  // acknowledged since
    SendData(c, lost, data, length);
    return true;
  }
  // New data is bounded by both the receiver's advertised flow window and the congestion window.
  int32_t window = std::min<int32_t>(c->flowWindow, int32_t(c->congestion.window));
  bool sent = false;
  // Loops while the span from the peer's last ACK through the next number to send fits the window.
  while (UdtSeq_Length(c->lastAck, UdtSeq_Next(c->lastSent)) <= window) {
    const uint8_t* data = nullptr;
    int length = 0;
    if (!UdtSendBuffer_NextUnsent(&c->sendBuffer, &data, &length)) break;
    c->lastSent = UdtSeq_Next(c->lastSent);
    UdtCongestion_OnSent(&c->congestion, c->lastSent);
    SendData(c, c->lastSent, data, length);
    sent = true;
    // Example: if lastSent becomes 32, the loop goes on and sends 33 at once, then stops. Any
    // other number stops after one packet, so a call sends at most two new packets.
    if ((c->lastSent & 0xF) != 0) break;  // a number that is a multiple of 16 starts a probe pair
  }
  return sent;
}

void SendStep(UdtCore* c, double now) {
  for (int burst = 0; burst < kMaxBurst && c->due[UDT_TIMER_SEND] != UDT_NOT_DUE && c->due[UDT_TIMER_SEND] <= now;
       burst++) {
    if (!SendOne(c)) {
      // OnAck, OnLoss and ExpireTimer restart the timer.
      Schedule(c, UDT_TIMER_SEND, UDT_NOT_DUE);  // nothing to send, or the window is full
      return;
    }
    double next = c->due[UDT_TIMER_SEND] + c->congestion.period;
    Schedule(c, UDT_TIMER_SEND, next < now - 0.01 ? now : next);
  }
}

// -----------------------------------------------------------------------------------------------
// Acknowledging

void SendLightAck(UdtCore* c) {
  // A single-word ACK with info 0. The peer's OnAck treats count 1 as light: it only moves lastAck
  // forward and shrinks the flow window.
  uint32_t word = uint32_t(AckNumber(c));
  UdtTransfer_SendControl(c, UDT_ACK, 0, &word, 1);
}

// Runs every UDT_SYN. It returns without sending when the ACK number went back, or when it is
// unchanged and the last ACK is younger than RttBound. Once an ACK2 has confirmed lastAckSent, no
// full ACK is sent until new data is acknowledged.
void AckTimer(UdtCore* c, double now) {
  Schedule(c, UDT_TIMER_ACK, now + UDT_SYN);
  c->packetsSinceAck = 0;
  int32_t ack = AckNumber(c);
  int32_t ahead = UdtSeq_Offset(c->lastAckSent, ack);
  if (ahead < 0 || (ahead == 0 && now - c->lastAckTime < RttBound(c))) return;
  if (ahead > 0) {
    UdtReceiveBuffer_Acknowledge(&c->receiveBuffer, ahead);
    c->lastAckSent = ack;
  }
  if (UdtSeq_Compare(c->lastAckSent, c->lastAck2) <= 0) return;
  // Wraps from INT32_MAX to 1, so an ACK sequence is never 0 or negative.
  c->ackSequence = c->ackSequence == INT32_MAX ? 1 : c->ackSequence + 1;
  // Words are the ACK number, RTT and variance in microseconds, and free receive slots (at least
  // 2). The arrival rate and capacity are added only when more than UDT_SYN has passed since the
  // last ACK.
  uint32_t words[6] = {uint32_t(ack), uint32_t(c->rtt * 1e6), uint32_t(c->rttVariance * 1e6),
                       uint32_t(std::max(2, UdtReceiveBuffer_Free(&c->receiveBuffer)))};
  int count = 4;
  if (now - c->lastAckTime > UDT_SYN) {
    words[4] = uint32_t(UdtTimeWindow_ArrivalRate(&c->timeWindow));
    words[5] = uint32_t(UdtTimeWindow_Capacity(&c->timeWindow));
    count = 6;
  }
  UdtTransfer_SendControl(c, UDT_ACK, uint32_t(c->ackSequence), words, count);
  // Stores the sequence and send time, so the matching ACK2 yields an RTT sample in OnAck2.
  UdtAckWindow_Store(&c->ackWindow, c->ackSequence, ack, now);
  c->lastAckTime = now;
}

// A loss report of as many of the ranges as fit in one payload.
void SendLoss(UdtCore* c, const UdtLossRange* ranges, int count) {
  uint8_t body[65536];
  // Ranges that do not fit in min(payload, 64 KiB) are left out of this report. The loss timer
  // sends the whole list again later.
  int written = UdtLoss_Write(ranges, count, body, std::min<int>(c->payload, int(sizeof body)));
  UdtHeader header{1, UDT_LOSS, 0, 0, 0, uint32_t(c->peerId)};
  SendPacket(c, header, body, written);
}

void LossTimer(UdtCore* c, double now) {
  // Resends the entire receive loss list every max(UDT_SYN, RttBound) until retransmissions empty
  // it.
  Schedule(c, UDT_TIMER_LOSS, now + std::max(UDT_SYN, RttBound(c)));
  if (!UdtLossList_IsEmpty(&c->receiveLoss))
    SendLoss(c, c->receiveLoss.ranges.data(), int(c->receiveLoss.ranges.size()));
}

// Stops every timer. Once the status leaves CONNECTED/CLOSING, UdtTransfer_Timers and
// UdtTransfer_Packet ignore the connection, and Readiness reports it failed.
void Break(UdtCore* c) {
  c->status = c->status == UDT_CLOSING ? UDT_BROKEN_CLOSING : UDT_BROKEN;
  for (double& due : c->due) due = UDT_NOT_DUE;
}

void ExpireTimer(UdtCore* c, double now) {
  double silent = now - c->lastPacketTime;
  // Example: 17 expiries and 3.5 s of silence break it; 5 expiries and 10 s do not.
  if ((c->expireCount > 16 && silent > kBrokenAfterExpiries) || silent > kBrokenAfterSilence) {
    Debug_Print("UDT connection %.8X broken: nothing from the peer for %.1f s\n", unsigned(c->id), silent);
    Break(c);
    return;
  }
  // Nothing outstanding sends a keep-alive. Otherwise every number from lastAck to lastSent is
  // queued again for retransmission.
  if (UdtSeq_Next(c->lastSent) == c->lastAck)
    UdtTransfer_SendControl(c, UDT_KEEPALIVE, 0, nullptr, 0);
  else
    UdtLossList_Insert(&c->sendLoss, c->lastAck, c->lastSent);
  if (!UdtSendBuffer_IsEmpty(&c->sendBuffer) && c->due[UDT_TIMER_SEND] == UDT_NOT_DUE) Schedule(c, UDT_TIMER_SEND, now);
  UdtCongestion_OnTimeout(&c->congestion);
  c->expireCount++;
  // The backoff grows linearly with expireCount. UdtTransfer_Packet resets the count to 1 on any
  // arrival.
  Schedule(c, UDT_TIMER_EXPIRE, now + RttBound(c) * c->expireCount + UDT_SYN);
}

// -----------------------------------------------------------------------------------------------
// Arrivals

void StoreData(UdtCore* c, int32_t sequence, const uint8_t* data, int length, double now) {
  // Recorded before any check, so dropped and duplicate packets still feed the arrival rate.
  UdtTimeWindow_Arrival(&c->timeWindow, sequence, now);
  int32_t offset = UdtSeq_Offset(c->lastAckSent, sequence);
  // Only numbers from the last sent ACK up to the free receive space are stored. Anything earlier
  // or beyond is dropped.
  if (offset < 0 || offset >= UdtReceiveBuffer_Free(&c->receiveBuffer)) return;
  if (!UdtReceiveBuffer_Store(&c->receiveBuffer, offset, data, length)) return;
  int32_t expected = UdtSeq_Next(c->largestReceived);
  // A jump past the next expected number is a gap, recorded and reported at once. Example:
  // largestReceived 99 and 103 arrives, so 100..102 go into the loss list and a loss report.
  if (UdtSeq_Compare(sequence, expected) > 0) {
    int32_t lastLost = UdtSeq_Previous(sequence);
    UdtLossList_Insert(&c->receiveLoss, expected, lastLost);
    UdtLossRange lost{expected, lastLost};
    SendLoss(c, &lost, 1);
  }
  // A number at or below the largest is a retransmission that fills a gap, so it leaves the loss
  // list.
  if (UdtSeq_Compare(sequence, c->largestReceived) <= 0)
    UdtLossList_Remove(&c->receiveLoss, sequence);
  else
    c->largestReceived = sequence;
  if (++c->packetsSinceAck >= kLightAckEvery) {
    SendLightAck(c);
    c->packetsSinceAck = 0;
  }
}

void OnAck(UdtCore* c, const UdtHeader* h, const uint32_t* words, int count, double now) {
  // Any ACK, even one ignored below, pushes back the loss and expiry timers.
  Schedule(c, UDT_TIMER_LOSS, now + std::max(UDT_SYN, RttBound(c)));
  Schedule(c, UDT_TIMER_EXPIRE, now + RttBound(c) * c->expireCount + UDT_SYN);
  int32_t number = int32_t(words[0] & 0x7FFFFFFF);
  // Nothing past what was sent can be acknowledged.
  if (UdtSeq_Compare(number, UdtSeq_Next(c->lastSent)) > 0) {
    Debug_Print("UDT connection %.8X: acknowledgement beyond the last sent ignored\n", unsigned(c->id));
    return;
  }
  if (count == 1) {
    int32_t ahead = UdtSeq_Offset(c->lastAck, number);
    if (ahead >= 0) {
      // Example: flowWindow 100 and a light ACK 10 ahead leave 90. A light ACK behind lastAck
      // changes nothing.
      c->flowWindow = std::max(kMinFlowWindow, c->flowWindow - ahead);
      c->lastAck = number;
    }
    return;
  }
  // Echoes the ACK sequence in an ACK2, so the peer can time the round trip in OnAck2.
  UdtTransfer_SendControl(c, UDT_ACK2, h->info, nullptr, 0);
  if (UdtSeq_Compare(number, c->lastAck) >= 0) {
    c->flowWindow = int32_t(Clamp(double(words[3]), kMinFlowWindow, c->settings.flightFlag));
    c->lastAck = number;
  }
  // Only an ACK past the send buffer's base frees data and updates the RTT, the rates and the
  // congestion control. A repeated full ACK just refreshes the flow window.
  int32_t released = UdtSeq_Offset(c->lastDataAck, number);
  if (released <= 0) return;
  c->lastDataAck = number;
  UdtSendBuffer_Release(&c->sendBuffer, released);
  UdtLossList_RemoveBefore(&c->sendLoss, number);
  c->rtt = Clamp(words[1] * 1e-6, kMinRtt, kMaxRtt);
  c->rttVariance = Clamp(words[2] * 1e-6, 0, kMaxRtt);
  UdtCongestion_SetRtt(&c->congestion, c->rtt);
  if (count >= 6) {
    // A 1/8 moving average. Example: bandwidth 800 with 1600 reported gives (1600 + 5600) / 8 =
    // 900; a reported 0 leaves it unchanged.
    if (words[5] > 0) c->bandwidth = int((int64_t(words[5] & 0x7FFFFFFF) + 7 * int64_t(c->bandwidth)) / 8);
    UdtCongestion_SetRates(&c->congestion, int(words[4] & 0x7FFFFFFF), c->bandwidth);
  }
  UdtCongestion_OnAck(&c->congestion, number, now);
  if (c->due[UDT_TIMER_SEND] == UDT_NOT_DUE) Schedule(c, UDT_TIMER_SEND, now);
}

void OnLoss(UdtCore* c, const uint8_t* body, int length, double now) {
  // Only the expiry timer is pushed back here.
  Schedule(c, UDT_TIMER_EXPIRE, now + RttBound(c) * c->expireCount + UDT_SYN);
  UdtLossRange ranges[512];
  int count = 0;
  // At most 512 ranges, read against lastSent. An unreadable or empty report changes nothing.
  if (!UdtLoss_Read(body, length, c->lastSent, ranges, int(std::size(ranges)), &count) || count == 0) {
    Debug_Print("UDT connection %.8X: loss report refused\n", unsigned(c->id));
    return;
  }
  UdtCongestion_OnLoss(&c->congestion, ranges[0].first);
  for (int i = 0; i < count; i++) {
    // Ranges wholly before lastAck are already acknowledged and skipped. A range straddling it is
    // clipped: lastAck 50 and 45..60 insert 50..60.
    if (UdtSeq_Compare(ranges[i].last, c->lastAck) < 0) continue;
    int32_t first = UdtSeq_Compare(ranges[i].first, c->lastAck) < 0 ? c->lastAck : ranges[i].first;
    UdtLossList_Insert(&c->sendLoss, first, ranges[i].last);
  }
  // lastAck itself is also queued whenever anything is outstanding.
  if (UdtSeq_Compare(c->lastAck, c->lastSent) <= 0) UdtLossList_Insert(&c->sendLoss, c->lastAck, c->lastAck);
  Schedule(c, UDT_TIMER_SEND, now);
}

void OnAck2(UdtCore* c, uint32_t ackSequence, double now) {
  Schedule(c, UDT_TIMER_LOSS, now + std::max(UDT_SYN, RttBound(c)));
  int32_t acknowledged = 0;
  double sent = 0;
  // An ACK sequence not in the window (too old, or never sent) gives no sample.
  if (!UdtAckWindow_Acknowledge(&c->ackWindow, int32_t(ackSequence), &acknowledged, &sent)) return;
  double sample = Clamp(now - sent, kMinRtt, kMaxRtt);
  // The variance uses the old RTT, so it is updated first. Example: rtt 0.1, variance 0.05, sample
  // 0.18 gives variance (0.08 + 0.15) / 4 = 0.0575 and rtt (0.18 + 0.7) / 8 = 0.11.
  c->rttVariance = Clamp((std::fabs(sample - c->rtt) + 3 * c->rttVariance) / 4, 0, kMaxRtt);
  c->rtt = Clamp((sample + 7 * c->rtt) / 8, kMinRtt, kMaxRtt);
  // lastAck2 only moves forward. AckTimer stops sending full ACKs once it reaches lastAckSent.
  if (UdtSeq_Compare(acknowledged, c->lastAck2) > 0) c->lastAck2 = acknowledged;
}

void OnControl(UdtCore* c, const UdtHeader* h, const uint8_t* body, int length, double now) {
  uint32_t words[6] = {};
  int count = UdtPacket_ReadWords(body, length, words, 6);
  switch (h->kind) {
    case UDT_ACK:
      // An ACK of 2 or 3 words is ignored.
      if (count == 1 || count >= 4) OnAck(c, h, words, count >= 6 ? 6 : count, now);
      break;
    case UDT_LOSS:
      // The loss report is parsed from the raw body, since it can hold more than six words.
      OnLoss(c, body, length, now);
      break;
    case UDT_ACK2:
      OnAck2(c, h->info, now);
      break;
    case UDT_SHUTDOWN:
      Debug_Print("UDT connection %.8X: the peer shut it down\n", unsigned(c->id));
      Break(c);
      break;
    // A keep-alive lands here. Its only effect is the refresh of lastPacketTime and expireCount in
    // UdtTransfer_Packet.
    default:
      break;
  }
}

}  // namespace

void UdtTransfer_SendControl(UdtCore* c, int kind, uint32_t info, const uint32_t* words, int count) {
  uint8_t body[4 * 16384];
  // Up to 16384 words. A negative or larger count sends nothing.
  if (count < 0 || count > int(sizeof body / 4)) return;
  UdtPacket_WriteWords(words, count, body);
  UdtHeader header{1, kind, 0, info, 0, uint32_t(c->peerId)};
  SendPacket(c, header, body, 4 * count);
}

void UdtTransfer_Establish(UdtCore* c, double now) {
  c->payload = c->settings.mss - UDT_IP_UDP_OVERHEAD - UDT_HEADER_SIZE;
  // Every ACK marker starts at initialSequence, with lastSent and largestReceived one before it.
  // So nothing is in flight, and AckNumber gives initialSequence.
  c->lastAck = c->lastDataAck = c->lastAckSent = c->lastAck2 = c->initialSequence;
  c->lastSent = c->largestReceived = UdtSeq_Previous(c->initialSequence);
  UdtSendBuffer_Init(&c->sendBuffer, c->payload, c->settings.sendLimit);
  UdtReceiveBuffer_Init(&c->receiveBuffer, c->payload, c->settings.receiveSlots);
  UdtLossList_Init(&c->sendLoss, c->settings.flightFlag);
  UdtLossList_Init(&c->receiveLoss, c->settings.receiveSlots);
  c->ackWindow = UdtAckWindow{};
  UdtTimeWindow_Init(&c->timeWindow);
  double rtt = 0;
  int bandwidth = 0;
  // The peer's IPv4 address as a big-endian 32-bit key, the same key UdtTransfer_Release stores
  // under.
  uint32_t address = uint32_t(c->peer.octet[0]) << 24 | uint32_t(c->peer.octet[1]) << 16 |
                     uint32_t(c->peer.octet[2]) << 8 | c->peer.octet[3];
  // Earlier connections to this address seed the RTT and bandwidth; otherwise the core's current
  // values stay.
  if (UdtPeerHistory_Find(UdtLibrary_GetHistory(), address, &rtt, &bandwidth)) {
    c->rtt = Clamp(rtt, kMinRtt, kMaxRtt);
    c->bandwidth = std::max(1, bandwidth);
  }
  UdtCongestion_Init(&c->congestion, c->lastSent, c->rtt, c->bandwidth, c->flowWindow, c->settings.mss, now);
  c->lastPacketTime = now;
  c->lastAckTime = now;
  c->expireCount = 1;
  // The send timer starts unscheduled; OnAck, OnLoss and ExpireTimer schedule it.
  Schedule(c, UDT_TIMER_SEND, UDT_NOT_DUE);
  Schedule(c, UDT_TIMER_ACK, now + UDT_SYN);
  Schedule(c, UDT_TIMER_LOSS, now + std::max(UDT_SYN, RttBound(c)));
  Schedule(c, UDT_TIMER_EXPIRE, now + RttBound(c) * c->expireCount + UDT_SYN);
  c->status = UDT_CONNECTED;
}

void UdtTransfer_Packet(UdtCore* c, const UdtHeader* h, const uint8_t* body, int length, double now) {
  // A broken or released connection ignores packets.
  if (c->status != UDT_CONNECTED && c->status != UDT_CLOSING) return;
  c->lastPacketTime = now;
  c->expireCount = 1;
  // With nothing outstanding, the expiry is pulled to one RttBound plus UDT_SYN from now.
  if (UdtSeq_Next(c->lastSent) == c->lastAck) Schedule(c, UDT_TIMER_EXPIRE, now + RttBound(c) + UDT_SYN);
  if (h->control)
    OnControl(c, h, body, length, now);
  else
    StoreData(c, h->sequence, body, length, now);
}

// Order matters: ExpireTimer may break the connection, so the status is checked again before the
// send step.
void UdtTransfer_Timers(UdtCore* c, double now) {
  if (c->status != UDT_CONNECTED && c->status != UDT_CLOSING) return;
  auto due = [&](int timer) { return c->due[timer] != UDT_NOT_DUE && c->due[timer] <= now; };
  if (due(UDT_TIMER_ACK)) AckTimer(c, now);
  if (due(UDT_TIMER_LOSS)) LossTimer(c, now);
  if (due(UDT_TIMER_EXPIRE)) ExpireTimer(c, now);
  if (c->status == UDT_CONNECTED || c->status == UDT_CLOSING) SendStep(c, now);
}

// The earliest scheduled timer, or UDT_NOT_DUE when none is.
double UdtTransfer_NextDue(const UdtCore* c) {
  double next = UDT_NOT_DUE;
  for (double due : c->due)
    if (due != UDT_NOT_DUE && (next == UDT_NOT_DUE || due < next)) next = due;
  return next;
}

void UdtTransfer_SendShutdown(UdtCore* c) { UdtTransfer_SendControl(c, UDT_SHUTDOWN, 0, nullptr, 0); }

void UdtTransfer_Release(UdtCore* c) {
  uint32_t address = uint32_t(c->peer.octet[0]) << 24 | uint32_t(c->peer.octet[1]) << 16 |
                     uint32_t(c->peer.octet[2]) << 8 | c->peer.octet[3];
  // Saved before the state is cleared, so the next UdtTransfer_Establish to this address starts
  // from these measurements.
  UdtPeerHistory_Store(UdtLibrary_GetHistory(), address, c->rtt, c->bandwidth);
  c->sendBuffer = UdtSendBuffer{};
  c->receiveBuffer = UdtReceiveBuffer{};
  c->sendLoss = UdtLossList{};
  c->receiveLoss = UdtLossList{};
  for (double& due : c->due) due = UDT_NOT_DUE;
  c->status = UDT_INIT;  // a packet that raced the release finds no buffers to touch
}

int UdtTransfer_Readiness(const UdtCore* c) {
  // Bit 0 readable, bit 1 writable, bit 2 failed; CONNECTING reports none of them.
  int readable = 0, writable = 0, failed = 0;
  switch (c->status) {
    case UDT_CONNECTED:
      readable = UdtReceiveBuffer_Readable(&c->receiveBuffer) > 0;
      writable = UdtSendBuffer_Room(&c->sendBuffer) > 0;
      break;
    case UDT_LISTENING:
      readable = !c->acceptQueue.empty();
      break;
    case UDT_CONNECTING:
      break;
    case UDT_CONNECT_FAILED:
    case UDT_BROKEN:
    case UDT_BROKEN_CLOSING:
      readable = writable = failed = 1;
      break;
    default:
      readable = writable = 1;  // so that a read or write reports the error
      break;
  }
  return readable | writable << 1 | failed << 2;
}
