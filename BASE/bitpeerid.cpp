#include "BASE/bitpeerid.h"

#include "corelib/debug.h"
#include "corelib/random.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "BASE/bitpeerid";

namespace {

constexpr int kScrambled = 7;  // the unique id's four bytes and the build tag's three

// A running sum seeded from the key byte: each scrambled byte is the plain byte mixed with the
// sum and the key; every stored byte, filler included, is added to the sum.
struct Scrambler {
  uint8_t key;
  uint8_t sum;
  explicit Scrambler(uint8_t k) : key(k), sum(uint8_t(k ^ 0x5A)) {}
  uint8_t Hide(uint8_t plain) { return Keep(uint8_t(plain ^ sum ^ key)); }
  uint8_t Reveal(uint8_t stored) {
    uint8_t plain = uint8_t(stored ^ sum ^ key);
    Keep(stored);
    return plain;
  }
  uint8_t Keep(uint8_t stored) {
    sum = uint8_t(sum + stored);
    return stored;
  }
};

int PrefixLength(const char* prefix) {
  int length = Text_Length(prefix);
  return length < PEERID_PREFIX_MAX ? length : PEERID_PREFIX_MAX;
}

uint32_t PlainByte(uint32_t uniqueId, int i) {
  return i < 4 ? uniqueId >> (8 * i) : PEERID_BUILD_TAG >> (8 * (i - 4));
}

}  // namespace

int BitPeerId_Build(const char* prefix, uint32_t uniqueId, uint8_t peerId[PEERID_SIZE]) {
  CHECK_POINTER(prefix);
  CHECK_POINTER(peerId);
  uint8_t noise[PEERID_SIZE];
  if (!Random_SecureBytes(noise, sizeof noise)) return 0;
  int n = PrefixLength(prefix);
  for (int i = 0; i < n; i++) peerId[i] = uint8_t(prefix[i]);
  peerId[n] = 0;
  Scrambler scrambler(noise[n + 1]);
  peerId[n + 1] = scrambler.key;
  int at = n + 2;
  for (int i = 0; i < kScrambled; i++, at++) peerId[at] = scrambler.Hide(uint8_t(PlainByte(uniqueId, i)));
  for (; at < PEERID_SIZE - 1; at++) peerId[at] = scrambler.Keep(noise[at]);
  peerId[PEERID_SIZE - 1] = scrambler.sum;
  return 1;
}

int BitPeerId_Decode(const uint8_t peerId[PEERID_SIZE], int prefixLength, uint32_t* uniqueId, uint32_t* buildTag) {
  CHECK_POINTER(peerId);
  CHECK_POINTER(uniqueId);
  CHECK_POINTER(buildTag);
  CHECK_ASSERT(prefixLength >= 0 && prefixLength <= PEERID_PREFIX_MAX, "Invalid prefix length (%d)\n", prefixLength);
  *uniqueId = *buildTag = 0;
  if (peerId[prefixLength] != 0) return 0;
  Scrambler scrambler(peerId[prefixLength + 1]);
  int at = prefixLength + 2;
  for (int i = 0; i < kScrambled; i++, at++) {
    uint32_t plain = scrambler.Reveal(peerId[at]);
    if (i < 4)
      *uniqueId |= plain << (8 * i);
    else
      *buildTag |= plain << (8 * (i - 4));
  }
  for (; at < PEERID_SIZE - 1; at++) scrambler.Keep(peerId[at]);
  return peerId[PEERID_SIZE - 1] == scrambler.sum ? 1 : 0;
}

int BitPeerId_ClientText(const uint8_t peerId[PEERID_SIZE], char* text, int size) {
  CHECK_POINTER(peerId);
  CHECK_POINTER(text);
  char shown[PEERID_SIZE + 1 + 2 * PEERID_SIZE + 3];  // the hex writer keeps two characters spare
  int at = 0;
  while (at < PEERID_SIZE && peerId[at] >= 32 && peerId[at] <= 126) {
    shown[at] = char(peerId[at]);
    at++;
  }
  shown[at++] = ' ';
  Text_ToHex(peerId, PEERID_SIZE, shown + at, int(sizeof shown) - at);
  return Text_Copy(text, shown, size);
}
