// Byte streams over UDT sockets for the tests: a deterministic pattern, and writing or reading a
// whole amount (stopping early when a call fails or waits out its time-out).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "UDT/udt.h"

namespace udt_test {

inline std::string Pattern(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    c = char(seed);
  }
  return bytes;
}

inline void WriteAll(UdtSocket* socket, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    int count = 0;
    if (!UdtSocket_Write(socket, bytes.data() + at, int(bytes.size() - at), &count) || count == 0) return;
    at += size_t(count);
  }
}

inline std::string ReadAll(UdtSocket* socket, size_t size) {
  std::string bytes;
  std::vector<char> block(65536);
  while (bytes.size() < size) {
    int count = 0;
    if (!UdtSocket_Read(socket, block.data(), int(block.size()), &count) || count == 0) break;
    bytes.append(block.data(), size_t(count));
  }
  return bytes;
}

}  // namespace udt_test
