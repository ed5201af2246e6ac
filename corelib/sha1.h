// SHA-1 (FIPS 180-1). The block function uses the processor's SHA instructions when present.
#pragma once
#include <cstdint>

constexpr int SHA1_DIGEST_SIZE = 20;

struct Sha1;
int Sha1_Create(Sha1** sha);
int Sha1_Destroy(Sha1** sha);
int Sha1_Reset(Sha1* sha);
int Sha1_Update(Sha1* sha, const void* data, int64_t length);
int Sha1_Final(Sha1* sha);
int Sha1_GetDigest(Sha1* sha, uint8_t* output, int size);
// One-shot digest of a buffer, without an object.
void Sha1_Compute(const void* data, int64_t length, uint8_t digest[SHA1_DIGEST_SIZE]);
// "shani" or "portable": the block function chosen at run time.
const char* Sha1_Implementation();
// Nonzero makes every later hash use the portable block function (tests and benchmarks).
void Sha1_ForcePortable(int on);
