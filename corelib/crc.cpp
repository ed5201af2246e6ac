#include "corelib/crc.h"

#include "corelib/debug.h"

static const char THIS_MODULE[] = "corelib/crc";

namespace {

struct CrcTable {
  uint32_t entries[256];
};

constexpr CrcTable Crc_BuildTable() {
  CrcTable table{};
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table.entries[n] = c;
  }
  return table;
}

constexpr CrcTable CRC_TABLE = Crc_BuildTable();

uint32_t Crc_Step(uint32_t crc, uint8_t byte) { return CRC_TABLE.entries[(crc ^ byte) & 0xFF] ^ (crc >> 8); }

}  // namespace

uint32_t Crc_Compute(const void* data, int64_t length) { return Crc_Continue(0, data, length); }

uint32_t Crc_Continue(uint32_t crc, const void* data, int64_t length) {
  if (length <= 0) return crc;
  CHECK_POINTER(data);
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  crc = ~crc;
  for (int64_t i = 0; i < length; i++) crc = Crc_Step(crc, bytes[i]);
  return ~crc;
}

uint32_t Crc_ComputeName(const char* text, int exact) {
  CHECK_POINTER(text);
  uint32_t crc = 0xFFFFFFFFu;
  for (; *text; text++) {
    char c = *text;
    if (!exact && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    crc = Crc_Step(crc, uint8_t(c));
  }
  return ~crc;
}
