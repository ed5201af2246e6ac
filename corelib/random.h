// R250 generator for peer selection, filler and ports; never for secrets, which come from the
// operating system's secure generator through Random_SecureBytes.
#pragma once
#include <cstdint>

struct Random;
int Random_Create(Random** random);
int Random_Destroy(Random** random);
int Random_Seed(Random* random, uint32_t seed);
uint32_t Random_Next(Random* random);
// Fills length bytes from the operating system's secure generator (keys, ids, anything an
// observer must not predict). 0, with a log line, when the system cannot give them.
int Random_SecureBytes(void* bytes, int length);
