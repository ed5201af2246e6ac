// R250 generator for peer selection, filler and ports; never for secrets.
#pragma once
#include <cstdint>

struct Random;
int Random_Create(Random** random);
int Random_Destroy(Random** random);
int Random_Seed(Random* random, uint32_t seed);
uint32_t Random_Next(Random* random);
