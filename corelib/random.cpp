#include "corelib/random.h"

#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/os_random.h"

static const char THIS_MODULE[] = "corelib/random";

DEBUG_CLASS(Random_Class, "corelib/random");

namespace {

constexpr int RANDOM_WORDS = 250;
constexpr int RANDOM_TAP = 147;  // word[i] ^= word[i - 147]
constexpr uint32_t SEED_MODULUS = 65071;
constexpr uint32_t SEED_MULTIPLIER = 5221;
constexpr uint32_t BUILT_IN_SEED = 1;

}  // namespace

struct Random {
  const char* classHandle;
  uint32_t words[RANDOM_WORDS];
  int index;
};

namespace {

// Each word takes two steps of a small congruential generator, high half first.
void Random_Fill(Random* random, uint32_t seed) {
  uint32_t state = ((seed & 0xFFFF) + (seed >> 16)) % SEED_MODULUS;
  for (uint32_t& word : random->words) {
    state = (SEED_MULTIPLIER * state + 1) % SEED_MODULUS;
    uint32_t high = state;
    state = (SEED_MULTIPLIER * state + 1) % SEED_MODULUS;
    word = high << 16 | state;
  }
  random->index = 0;
}

}  // namespace

int Random_Create(Random** random) {
  CHECK_POINTER(random);
  Random* created = MEMORY_NEW(Random, Random_Class);
  Random_Fill(created, BUILT_IN_SEED);
  *random = created;
  return 1;
}

int Random_Destroy(Random** random) {
  CHECK_POINTER(random);
  if (!*random) return 1;
  CHECK_OBJECT(*random, Random_Class);
  MEMORY_DELETE(*random);
  return 1;
}

int Random_Seed(Random* random, uint32_t seed) {
  CHECK_OBJECT(random, Random_Class);
  Random_Fill(random, seed);
  return 1;
}

uint32_t Random_Next(Random* random) {
  CHECK_OBJECT(random, Random_Class);
  int i = random->index;
  uint32_t& word = random->words[i];
  word ^= random->words[(i + RANDOM_WORDS - RANDOM_TAP) % RANDOM_WORDS];
  random->index = (i + 1) % RANDOM_WORDS;
  return word;
}

int Random_SecureBytes(void* bytes, int length) {
  CHECK_POINTER(bytes);
  if (Os_SecureRandom(bytes, length)) return 1;
  Debug_PrintError("Secure random generator unavailable (%d bytes)\n", length);
  return 0;
}
