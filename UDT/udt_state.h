// The state behind a UDT socket handle, shared by the socket operations (udt.cpp), the
// multiplexers (udt_mux.cpp) and the data path (udt_transfer.cpp).
//
// A handle owns a connection (UdtCore). A multiplexer's table holds its connections too, so a
// connection that is closed with data still to send stays there, lingering, after its handle was
// given a fresh connection or destroyed: closing never blocks.
#pragma once
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "UDT/buffers.h"
#include "UDT/congestion.h"
#include "UDT/losslist.h"
#include "UDT/measure.h"
#include "UDT/packet.h"
#include "UDT/udt.h"

struct UdtMux;

constexpr int UDT_TIMER_SEND = 0;
constexpr int UDT_TIMER_ACK = 1;
constexpr int UDT_TIMER_LOSS = 2;
constexpr int UDT_TIMER_EXPIRE = 3;
constexpr int UDT_TIMER_COUNT = 4;
constexpr double UDT_NOT_DUE = -1;  // a timer that is not scheduled

struct UdtSettings {
  int mss = UDT_DEFAULT_MSS;
  int blocking = 1;
  int flightFlag = 25600;
  int64_t sendLimit = 1000000;  // bytes
  int receiveSlots = 25600;
  int linger = 180;
  int sendTimeout = -1;
  int receiveTimeout = -1;
  int reuse = 1;
  int backlog = UDT_DEFAULT_BACKLOG;
};

struct UdtCore {
  std::mutex lock;
  std::condition_variable sendCondition;
  std::condition_variable receiveCondition;

  UdtSettings settings;
  int payload = UDT_DEFAULT_MSS - UDT_IP_UDP_OVERHEAD - UDT_HEADER_SIZE;
  int status = UDT_INIT;
  int32_t id = 0;
  int32_t peerId = 0;
  IpAddress peer{};
  int peerPort = 0;
  int accepted = 0;
  std::shared_ptr<UdtMux> mux;

  // Connecting.
  double connectStart = 0;
  double lastHandshake = 0;
  int connectError = 0;
  UdtHandshake request{};

  // Listening: accepted connections not yet taken, oldest first.
  std::deque<std::shared_ptr<UdtCore>> acceptQueue;

  // The data path.
  UdtSendBuffer sendBuffer;
  UdtReceiveBuffer receiveBuffer;
  UdtLossList sendLoss;
  UdtLossList receiveLoss;
  UdtAckWindow ackWindow;
  UdtTimeWindow timeWindow;
  UdtCongestion congestion{};
  int32_t initialSequence = 0;
  int32_t lastAck = 0;        // the peer's last acknowledgement
  int32_t lastDataAck = 0;    // the send buffer's base
  int32_t lastSent = 0;
  int32_t flowWindow = 0;
  int32_t lastAckSent = 0;
  int32_t lastAck2 = 0;       // the last number an ACK2 confirmed
  int32_t largestReceived = 0;
  int32_t ackSequence = 0;
  double lastAckTime = 0;
  int expireCount = 1;
  double lastPacketTime = 0;
  int packetsSinceAck = 0;
  double rtt = 0.1;
  double rttVariance = 0.05;
  int bandwidth = 1;
  double due[UDT_TIMER_COUNT] = {UDT_NOT_DUE, UDT_NOT_DUE, UDT_NOT_DUE, UDT_NOT_DUE};
  int lingering = 0;          // closed by its handle, sending what it holds
  double lingerUntil = 0;

  // Statistics.
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;
  double statisticsStart = 0;
  int readLimit = 0;
  int writeLimit = 0;
};

struct UdtSocket {
  const char* tag;
  std::shared_ptr<UdtCore> core;
};

// A multiplexer: one UDP channel and the thread that serves every connection on it.
struct UdtMux {
  std::mutex lock;  // the table, the listener and the references
  std::map<int32_t, std::shared_ptr<UdtCore>> table;
  std::shared_ptr<UdtCore> listener;
  int references = 0;
  int reuse = 1;
  int payload = 0;
  int port = 0;
  Socket* channel = nullptr;
  SocketWatch* watch = nullptr;
  std::thread thread;
  bool stopping = false;
  uint32_t cookieSecret[4] = {};
};

// The library's side (udt.cpp).
int32_t UdtLibrary_NextId();
UdtPeerHistory* UdtLibrary_GetHistory();
// Tells the waiters (the engine's wake-up and UdtSocket_Wait) that a socket may be ready.
void UdtLibrary_Notify();

// Multiplexers (udt_mux.cpp). Attach finds a reusable one (same payload, that port when port is
// not 0) or makes one bound to address:port; 0 with the channel's error.
int UdtMux_Attach(UdtCore* core, IpAddress address, int port, int* error);
void UdtMux_Release(std::shared_ptr<UdtMux>* mux);
void UdtMux_Enter(UdtMux* mux, const std::shared_ptr<UdtCore>& core);
void UdtMux_Leave(UdtMux* mux, int32_t id);
// 0 when the multiplexer already has a listener.
int UdtMux_SetListener(UdtMux* mux, const std::shared_ptr<UdtCore>& core);
void UdtMux_Wake(UdtMux* mux);
// Handles one datagram from address:port as the multiplexer's thread does.
void UdtMux_Route(UdtMux* mux, IpAddress address, int port, const uint8_t* bytes, int length);
// Sends one packet from the multiplexer's channel.
void UdtMux_Send(UdtMux* mux, IpAddress address, int port, const uint8_t* packet, int length);
// Stops every multiplexer's thread (the library's end).
void UdtMux_StopAll();

// The data path (udt_transfer.cpp), under the core's lock unless said otherwise.
void UdtTransfer_Establish(UdtCore* core, double now);
void UdtTransfer_Packet(UdtCore* core, const UdtHeader* header, const uint8_t* body, int length, double now);
void UdtTransfer_Timers(UdtCore* core, double now);
double UdtTransfer_NextDue(const UdtCore* core);
void UdtTransfer_SendShutdown(UdtCore* core);
// Frees the buffers and stops the timers; the connection takes no more packets (UDT_INIT).
void UdtTransfer_Release(UdtCore* core);
void UdtTransfer_SendControl(UdtCore* core, int kind, uint32_t info, const uint32_t* words, int count);
// Readiness for the waits: bit 0 readable (or an error to report), bit 1 writable, bit 2 failed
// (the connect or the connection).
int UdtTransfer_Readiness(const UdtCore* core);
