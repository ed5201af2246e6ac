// One bit per piece, packed as on the peer wire: piece 0 is the top bit of the first byte. The
// spare bits of the last byte are always clear; the count of set bits is kept current.
#pragma once
#include <cstdint>

struct Bitfield;

int Bitfield_Create(Bitfield** field);
int Bitfield_Destroy(Bitfield** field);
// No effect when unchanged; otherwise all bits clear.
int Bitfield_SetSize(Bitfield* field, int32_t bits);

// Indices from 0 to size - 1; any other is a programming error (fatal).
int Bitfield_Set(Bitfield* field, int32_t index);
int Bitfield_Clear(Bitfield* field, int32_t index);
int Bitfield_Test(Bitfield* field, int32_t index);
// The first set (clear) bit at or after start, 0 when none is left before the size.
int Bitfield_NextSet(Bitfield* field, int32_t start, int32_t* index);
int Bitfield_NextClear(Bitfield* field, int32_t start, int32_t* index);

int Bitfield_SetAll(Bitfield* field);
int Bitfield_ClearAll(Bitfield* field);
int Bitfield_Invert(Bitfield* field);
int Bitfield_IsFull(Bitfield* field);
int Bitfield_IsEmpty(Bitfield* field);
int32_t Bitfield_Count(Bitfield* field);
int32_t Bitfield_CountClear(Bitfield* field);
int32_t Bitfield_ByteLength(Bitfield* field);
int32_t Bitfield_Size(Bitfield* field);
const uint8_t* Bitfield_Bytes(Bitfield* field);

// Our own buffers: a length other than the packed length is a programming error (fatal).
int Bitfield_Export(Bitfield* field, uint8_t* buffer, int32_t length);
// Spare bits in the input are cleared.
int Bitfield_Import(Bitfield* field, const uint8_t* bytes, int32_t length);
// Bytes from outside (peer wire, files): a wrong length or set spare bits is refused with a log
// line and 0, leaving the field unchanged.
int Bitfield_ImportChecked(Bitfield* field, const uint8_t* bytes, int64_t length);

int Bitfield_Copy(Bitfield* destination, Bitfield* source);
// Sizes must match (fatal otherwise). a |= b, a &= ~b, a &= b.
int Bitfield_Combine(Bitfield* a, Bitfield* b);
int Bitfield_Except(Bitfield* a, Bitfield* b);
int Bitfield_Intersect(Bitfield* a, Bitfield* b);
int Bitfield_Recount(Bitfield* field);
// Bits set in a and clear in b (sizes must match, fatal otherwise); neither field changes.
int32_t Bitfield_CountExcept(Bitfield* a, Bitfield* b);
