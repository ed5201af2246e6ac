// Packed containers laid out as the packer writes them (header, directory by key, members, CRC, then
// the trailer that points back at the start when a program comes first), for the unit tests and the
// fuzz targets that read them; the project's own encoder for members stored compressed.
#pragma once
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "corelib/crc.h"
#include "corelib/ffs.h"
#include "corelib/lzhuf.h"

namespace container_image {

using Bytes = std::vector<uint8_t>;

struct Member {
  std::string name;  // backslashes, any case
  Bytes stored;
};

inline uint32_t Little32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

inline void Put32(Bytes* bytes, size_t at, uint32_t value) {
  for (int k = 0; k < 4; k++) (*bytes)[at + k] = uint8_t(value >> (8 * k));
}

inline void Append32(Bytes* bytes, uint32_t value) {
  bytes->resize(bytes->size() + 4);
  Put32(bytes, bytes->size() - 4, value);
}

// A member's directory key: the CRC of its name, upper-cased under CONTAINER_UPPER_NAMES.
inline uint32_t KeyOf(const std::string& name, uint32_t flags) {
  std::string text = name;
  if (flags & CONTAINER_UPPER_NAMES)
    for (char& c : text) c = char(std::toupper(uint8_t(c)));
  return Crc_Compute(text.data(), int64_t(text.size()));
}

// The container after prefix; the trailer follows when there is a prefix.
inline Bytes Build(const std::vector<Member>& members, uint32_t flags, const Bytes& prefix = {}) {
  Bytes out = prefix;
  size_t start = out.size();
  uint32_t count = uint32_t(members.size());
  out.insert(out.end(), CONTAINER_TAG, CONTAINER_TAG + 4);
  Append32(&out, count);
  Append32(&out, ~count);
  Append32(&out, 0);
  Append32(&out, 0);
  Append32(&out, flags);
  size_t directory = out.size();
  out.resize(out.size() + CONTAINER_ENTRY_SIZE * members.size());
  std::vector<std::pair<uint32_t, uint32_t>> entries;
  for (const Member& member : members) {
    uint32_t key = KeyOf(member.name, flags);
    entries.push_back({key, uint32_t(out.size())});
    Append32(&out, key);
    Append32(&out, uint32_t(member.stored.size()));
    out.insert(out.end(), member.stored.begin(), member.stored.end());
  }
  std::sort(entries.begin(), entries.end());
  for (size_t i = 0; i < entries.size(); i++) {
    Put32(&out, directory + CONTAINER_ENTRY_SIZE * i, entries[i].first);
    Put32(&out, directory + CONTAINER_ENTRY_SIZE * i + 4, entries[i].second);
  }
  uint32_t length = uint32_t(out.size() + 4 - start);
  Put32(&out, start + 12, length);
  Put32(&out, start + 16, ~length);
  Append32(&out, Crc_Compute(out.data() + start, int64_t(out.size() - start)));
  if (!prefix.empty()) {
    Append32(&out, uint32_t(start));
    Append32(&out, 0);
  }
  return out;
}

// After a deliberate change inside the container at start, its CRC made right again (when the length
// it states lies inside the bytes).
inline void FixCrc(Bytes* bytes, size_t start) {
  if (bytes->size() < start + CONTAINER_HEADER_SIZE) return;
  uint32_t length = Little32(bytes->data() + start + 12);
  if (length < 4 || length > bytes->size() - start) return;
  Put32(bytes, start + length - 4, Crc_Compute(bytes->data() + start, length - 4));
}

// The encoder's stream of data; empty when it refuses.
inline Bytes Compressed(Lzhuf* codec, const uint8_t* data, size_t size) {
  Bytes out(static_cast<size_t>(Lzhuf_CompressBound(int64_t(size))));
  int64_t written = 0;
  if (!Lzhuf_Compress(codec, data, int64_t(size), out.data(), int64_t(out.size()), &written)) return {};
  out.resize(size_t(written));
  return out;
}

}  // namespace container_image
