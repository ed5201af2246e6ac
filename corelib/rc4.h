// RC4 keystream (the message stream encryption's cipher); applying it enciphers and deciphers alike.
#pragma once
#include <cstdint>

struct Rc4 {
  uint8_t s[256];
  uint8_t i;
  uint8_t j;
};

// Keys the state; length 1 to 256 bytes (0 otherwise).
int Rc4_Key(Rc4* rc4, const uint8_t* key, int length);
// Advances the keystream by n bytes without using them.
void Rc4_Discard(Rc4* rc4, int64_t n);
// XORs n bytes in place with the next n keystream bytes.
void Rc4_Apply(Rc4* rc4, uint8_t* bytes, int64_t n);
