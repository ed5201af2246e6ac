// CRC-32 (IEEE 802.3, reflected 0xEDB88320, initial all ones, final complement).
#pragma once
#include <cstdint>

uint32_t Crc_Compute(const void* data, int64_t length);
// The CRC of the bytes whose CRC is crc followed by data: Crc_Continue(0, ...) is Crc_Compute.
uint32_t Crc_Continue(uint32_t crc, const void* data, int64_t length);
uint32_t Crc_ComputeName(const char* text, int exact);
