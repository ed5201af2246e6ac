// SHA-1 (FIPS 180-1). The block function uses the processor's SHA or vector instructions when present.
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
// The block function in use: "shani", "avx2", "ssse3" or "portable".
const char* Sha1_Implementation();
// Makes every later hash use the named block function (tests and benchmarks); 0 when the processor lacks it
// or the name is unknown. A null name goes back to the fastest one the processor runs.
int Sha1_SelectImplementation(const char* name);
