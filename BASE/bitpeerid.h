// The engine's peer id: the client prefix, a zero byte, then a scrambled tail that carries the
// engine's unique id and build tag and closes with a check byte. Every byte of the tail that is
// not derived comes from the operating system's secure generator; the unique id is the
// caller's, drawn at random for each run, never from the hardware.
#pragma once
#include <cstdint>

constexpr int PEERID_SIZE = 20;
constexpr int PEERID_PREFIX_MAX = 8;
constexpr char PEERID_DEFAULT_PREFIX[] = "-VC0081-";
constexpr uint32_t PEERID_BUILD_TAG = 0x000801;  // three bytes: version 0.80, build 1

// 0, with a log line, when the secure generator fails. A prefix longer than 8 characters is cut.
int BitPeerId_Build(const char* prefix, uint32_t uniqueId, uint8_t peerId[PEERID_SIZE]);
// Reads the unique id and the build tag back; 0 when the zero byte or the check byte does not match.
int BitPeerId_Decode(const uint8_t peerId[PEERID_SIZE], int prefixLength, uint32_t* uniqueId, uint32_t* buildTag);
// A peer id as logs show it: its leading printable characters, a blank and the 40 upper-case hex
// digits of all 20 bytes.
int BitPeerId_ClientText(const uint8_t peerId[PEERID_SIZE], char* text, int size);
