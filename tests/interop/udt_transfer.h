// The part the UDT transfer programs share: their command line, the time limit, and a transfer that
// sends one pattern stream while it receives and verifies another on one connection, from two
// threads.
//
//   PROGRAM [options] serve PORT BYTES SEED          listen on 127.0.0.1:PORT (0: any free port,
//                                                    printed as "listening PORT"), accept one
//                                                    connection; send pattern SEED, receive SEED+1
//   PROGRAM [options] connect HOST PORT BYTES SEED   send pattern SEED+1, receive SEED
//   options: --limit SECONDS (default 120: exit 1 after it)
//            --one-way (the serving side only sends, the connecting side only receives)
//
// The server ends with one byte more than BYTES (see Transfer_Run).
// Success prints "ok sent N received N" and exits 0; a failure prints "error: ..." on stderr and
// exits 1. Exit 2: a wrong command line.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/udt_pattern.h"

struct TransferArgs {
  bool serve = false;
  const char* host = "127.0.0.1";
  int port = 0;
  int64_t bytes = 0;
  uint64_t seed = 0;
  int limitSeconds = 120;
  bool oneWay = false;
};

// One connection's blocking stream operations: the bytes moved (more than 0), 0 when the peer
// closed the stream (receive only), or -1 with *error set.
struct TransferStream {
  void* context = nullptr;
  int (*send)(void* context, const uint8_t* data, int size, std::string* error) = nullptr;
  int (*receive)(void* context, uint8_t* buffer, int size, std::string* error) = nullptr;
};

struct TransferProgress {
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> received{0};
};

inline TransferProgress g_transferProgress;

[[noreturn]] inline void Transfer_Fail(const std::string& what) {
  std::fprintf(stderr, "error: %s (sent %lld, received %lld)\n", what.c_str(),
               (long long)g_transferProgress.sent.load(), (long long)g_transferProgress.received.load());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

inline bool Transfer_ParseNumber(const char* text, int64_t low, int64_t high, int64_t* value) {
  char* end = nullptr;
  long long parsed = std::strtoll(text, &end, 10);
  if (end == text || *end != 0 || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

// Options (those in extra are taken as flags and set to true when present) and the mode's
// positional arguments.
inline bool Transfer_ParseArgs(int argc, char** argv, TransferArgs* args, const char* extraFlag, bool* extra) {
  std::vector<const char*> words;
  for (int i = 1; i < argc; i++) {
    int64_t value = 0;
    if (std::strcmp(argv[i], "--limit") == 0) {
      if (i + 1 >= argc || !Transfer_ParseNumber(argv[++i], 1, 86400, &value)) return false;
      args->limitSeconds = int(value);
    } else if (std::strcmp(argv[i], "--one-way") == 0) {
      args->oneWay = true;
    } else if (extraFlag && std::strcmp(argv[i], extraFlag) == 0) {
      *extra = true;
    } else {
      words.push_back(argv[i]);
    }
  }
  int64_t port = 0, bytes = 0, seed = 0;
  size_t first = 1;
  if (words.size() == 4 && std::strcmp(words[0], "serve") == 0) {
    args->serve = true;
  } else if (words.size() == 5 && std::strcmp(words[0], "connect") == 0) {
    args->host = words[first++];
  } else {
    return false;
  }
  if (!Transfer_ParseNumber(words[first], args->serve ? 0 : 1, 65535, &port) ||
      !Transfer_ParseNumber(words[first + 1], 0, int64_t(1) << 40, &bytes) ||
      !Transfer_ParseNumber(words[first + 2], 0, int64_t(1) << 62, &seed))
    return false;
  args->port = int(port);
  args->bytes = bytes;
  args->seed = uint64_t(seed);
  return true;
}

// Ends the process with a failure once the limit has passed.
inline void Transfer_StartLimit(int seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    Transfer_Fail("time limit of " + std::to_string(seconds) + " s reached");
  }).detach();
}

// Write and read sizes cycle through these, so that the stream is cut differently at each end.
constexpr int TRANSFER_SEND_SIZES[] = {65536, 1, 100003, 1456, 7, 262144};
constexpr int TRANSFER_RECEIVE_SIZES[] = {262144, 3, 50000, 1500};
constexpr int TRANSFER_BUFFER = 262144;

inline void Transfer_Send(const TransferStream* stream, int64_t bytes, uint64_t seed) {
  UdtPattern pattern;
  UdtPattern_Start(&pattern, seed);
  std::vector<uint8_t> buffer(TRANSFER_BUFFER);
  for (size_t turn = 0; g_transferProgress.sent < bytes; turn++) {
    int64_t left = bytes - g_transferProgress.sent;
    int size = int(std::min<int64_t>(left, TRANSFER_SEND_SIZES[turn % std::size(TRANSFER_SEND_SIZES)]));
    UdtPattern_Fill(&pattern, buffer.data(), size);
    for (int done = 0; done < size;) {
      std::string error;
      int moved = stream->send(stream->context, buffer.data() + done, size - done, &error);
      if (moved <= 0) Transfer_Fail("send: " + error);
      done += moved;
      g_transferProgress.sent += moved;
    }
  }
}

inline void Transfer_Receive(const TransferStream* stream, int64_t bytes, uint64_t seed) {
  UdtPattern pattern;
  UdtPattern_Start(&pattern, seed);
  std::vector<uint8_t> buffer(TRANSFER_BUFFER), scratch(TRANSFER_BUFFER);
  for (size_t turn = 0; g_transferProgress.received < bytes; turn++) {
    int64_t left = bytes - g_transferProgress.received;
    int size = int(std::min<int64_t>(left, TRANSFER_RECEIVE_SIZES[turn % std::size(TRANSFER_RECEIVE_SIZES)]));
    std::string error;
    int moved = stream->receive(stream->context, buffer.data(), size, &error);
    if (moved == 0) Transfer_Fail("receive: the peer closed the stream early");
    if (moved < 0) Transfer_Fail("receive: " + error);
    uint64_t mismatch = 0;
    if (!UdtPattern_Check(&pattern, buffer.data(), moved, scratch.data(), &mismatch))
      Transfer_Fail("receive: wrong byte at offset " + std::to_string(mismatch));
    g_transferProgress.received += moved;
  }
}

// Both directions at once, until both are complete, then the ending: the server sends one byte once
// it has received everything and waits for the end of the stream; the connector closes once that
// byte has arrived. So neither end closes while the other may still need a byte of it (a closing
// program need not wait for what it sent to be acknowledged).
constexpr uint8_t TRANSFER_DONE = 'k';

inline void Transfer_Run(const TransferStream* stream, const TransferArgs* args) {
  int64_t sendBytes = args->oneWay && !args->serve ? 0 : args->bytes;
  int64_t receiveBytes = args->oneWay && args->serve ? 0 : args->bytes;
  uint64_t sendSeed = args->serve ? args->seed : args->seed + 1;
  uint64_t receiveSeed = args->serve ? args->seed + 1 : args->seed;
  std::thread sender(Transfer_Send, stream, sendBytes, sendSeed);
  Transfer_Receive(stream, receiveBytes, receiveSeed);
  sender.join();
  uint8_t byte = TRANSFER_DONE;
  std::string error;
  if (args->serve) {
    if (stream->send(stream->context, &byte, 1, &error) != 1) Transfer_Fail("send: " + error);
    if (stream->receive(stream->context, &byte, 1, &error) > 0) Transfer_Fail("receive: a byte after the stream");
  } else {
    int got = stream->receive(stream->context, &byte, 1, &error);
    if (got <= 0 || byte != TRANSFER_DONE) Transfer_Fail("receive: no end byte after the stream " + error);
  }
}

// After the connection closed.
inline void Transfer_SayOk() {
  std::printf("ok sent %lld received %lld\n", (long long)g_transferProgress.sent.load(),
              (long long)g_transferProgress.received.load());
  std::fflush(stdout);
}

inline void Transfer_SayListening(int port) {
  std::printf("listening %d\n", port);
  std::fflush(stdout);
}
