/*
 * Packs one bit per index into a byte array, with index 0 in the top bit of byte 0, and keeps a
 * running count of set bits beside it. Single-bit operations change the count only when a bit
 * actually flips. SetAll, ClearAll, Invert and Copy set the count directly, while Import and the
 * set operations rescan it with Recount. The spare bits of the last byte are masked off after
 * anything that could set them, so byte popcounts and the full test stay exact. Storage comes only
 * from SetSize, so it must run before any indexed access.
 */
#include "BASE/bitfield.h"

#include <bit>
#include <cstring>

#include "corelib/debug.h"
#include "corelib/memory.h"

static const char THIS_MODULE[] = "BASE/bitfield";
DEBUG_CLASS(Bitfield_Class, "BASE/bitfield");

// CHECK_OBJECT compares classHandle on every entry. byteLength is bits rounded up to whole bytes.
// count mirrors the set bits and is what Count, IsFull and IsEmpty read instead of scanning.
struct Bitfield {
  const char* classHandle;
  uint8_t* bytes;
  int32_t byteLength;
  int32_t bits;
  int32_t count;
};

namespace {

// The sum is done in 64 bits so a size near INT32_MAX cannot overflow the +7. For example, 9 bits
// give 2 bytes, 8 give 1 and 0 give 0.
int32_t BytesFor(int32_t bits) { return int32_t((int64_t(bits) + 7) / 8); }

// Bits of the last byte that belong to the field.
uint8_t LastByteMask(int32_t bits) {
  // With 10 bits, used is 2 and the mask is 0xC0, keeping the top two bits. A multiple of 8 uses
  // the whole last byte.
  int used = bits % 8;
  return used ? uint8_t(0xFF << (8 - used)) : uint8_t(0xFF);
}

// Needed after any whole-byte write: a spare bit left set would be counted by CountBits and push
// count past bits. An empty field has no last byte to touch.
void ClearSpare(Bitfield* field) {
  if (field->byteLength) field->bytes[field->byteLength - 1] &= LastByteMask(field->bits);
}

int32_t CountBits(const uint8_t* bytes, int32_t length) {
  int32_t total = 0;
  for (int32_t i = 0; i < length; i++) total += std::popcount(bytes[i]);
  return total;
}

void CheckIndex(Bitfield* field, int32_t index) {
  CHECK_ASSERT(index >= 0 && index < field->bits, "Bit outside boundary %d >= %d\n", index, field->bits);
}

// Index 0 maps to 0x80 of byte 0 and index 9 to 0x40 of byte 1.
uint8_t BitOf(int32_t index) { return uint8_t(0x80 >> (index % 8)); }

// Scans for the first bit equal to want; whole bytes without one are skipped.
int FindBit(Bitfield* field, int32_t start, int want, int32_t* index) {
  CHECK_OBJECT(field, Bitfield_Class);
  CHECK_POINTER(index);
  *index = -1;
  // A negative start is read as 0. A start at or past the size finds nothing, leaving *index at -1
  // and returning 0.
  if (start < 0) start = 0;
  // A search for set bits can skip a zero byte, and a search for clear bits can skip a 0xFF byte.
  uint8_t skip = want ? 0x00 : 0xFF;
  for (int32_t i = start; i < field->bits;) {
    // Skipping happens only on a byte boundary. For example, a start of 3 tests bits 3 to 7 one at
    // a time, then jumps from 8 to 16 if byte 1 is a skip byte. A jump past the size simply ends
    // the loop.
    if (i % 8 == 0 && field->bytes[i / 8] == skip) {
      i += 8;
      continue;
    }
    if (((field->bytes[i / 8] & BitOf(i)) != 0) == (want != 0)) {
      *index = i;
      return 1;
    }
    i++;
  }
  return 0;
}

void CheckSameSize(Bitfield* a, Bitfield* b, const char* format) {
  CHECK_OBJECT(a, Bitfield_Class);
  CHECK_OBJECT(b, Bitfield_Class);
  // format receives the two sizes in the order a, b.
  CHECK_ASSERT(a->bits == b->bits, format, a->bits, b->bits);
}

}  // namespace

int Bitfield_Create(Bitfield** field) {
  CHECK_POINTER(field);
  auto* made = static_cast<Bitfield*>(MEMORY_ALLOC(sizeof(Bitfield)));
  made->classHandle = Bitfield_Class;
  *field = made;
  return 1;
}

int Bitfield_Destroy(Bitfield** field) {
  CHECK_POINTER(field);
  if (!*field) return 1;
  Bitfield_SetSize(*field, 0);
  *field = static_cast<Bitfield*>(MEMORY_FREE(*field, sizeof(Bitfield)));
  return 1;
}

int Bitfield_SetSize(Bitfield* field, int32_t bits) {
  CHECK_OBJECT(field, Bitfield_Class);
  CHECK_ASSERT(bits >= 0, "Invalid bitfield size %d\n", bits);
  // The same size returns before touching storage, so the contents and count survive. Any other
  // size discards the old bytes, and size 0 leaves bytes null, which Destroy uses to free them.
  if (bits == field->bits) return 1;
  if (field->bytes) MEMORY_FREE(field->bytes, field->byteLength);
  field->byteLength = BytesFor(bits);
  field->bytes = field->byteLength ? static_cast<uint8_t*>(MEMORY_ALLOC(field->byteLength)) : nullptr;
  field->bits = bits;
  field->count = 0;
  return 1;
}

int Bitfield_Set(Bitfield* field, int32_t index) {
  CHECK_OBJECT(field, Bitfield_Class);
  CheckIndex(field, index);
  uint8_t& byte = field->bytes[index / 8];
  // Count moves only on a real flip, so setting a bit that is already set leaves it unchanged.
  if (!(byte & BitOf(index))) {
    byte |= BitOf(index);
    field->count++;
  }
  return 1;
}

int Bitfield_Clear(Bitfield* field, int32_t index) {
  CHECK_OBJECT(field, Bitfield_Class);
  CheckIndex(field, index);
  uint8_t& byte = field->bytes[index / 8];
  if (byte & BitOf(index)) {
    byte &= uint8_t(~BitOf(index));
    field->count--;
  }
  return 1;
}

int Bitfield_Test(Bitfield* field, int32_t index) {
  CHECK_OBJECT(field, Bitfield_Class);
  CheckIndex(field, index);
  return (field->bytes[index / 8] & BitOf(index)) ? 1 : 0;
}

int Bitfield_NextSet(Bitfield* field, int32_t start, int32_t* index) { return FindBit(field, start, 1, index); }

int Bitfield_NextClear(Bitfield* field, int32_t start, int32_t* index) { return FindBit(field, start, 0, index); }

int Bitfield_SetAll(Bitfield* field) {
  CHECK_OBJECT(field, Bitfield_Class);
  if (!field->byteLength) return 1;
  std::memset(field->bytes, 0xFF, size_t(field->byteLength));
  // With 10 bits, this leaves bytes 0xFF 0xC0 and a count of 10.
  ClearSpare(field);
  field->count = field->bits;
  return 1;
}

int Bitfield_ClearAll(Bitfield* field) {
  CHECK_OBJECT(field, Bitfield_Class);
  if (!field->byteLength) return 1;
  std::memset(field->bytes, 0, size_t(field->byteLength));
  field->count = 0;
  return 1;
}

int Bitfield_Invert(Bitfield* field) {
  CHECK_OBJECT(field, Bitfield_Class);
  for (int32_t i = 0; i < field->byteLength; i++) field->bytes[i] = uint8_t(~field->bytes[i]);
  ClearSpare(field);
  // Inverting also sets the spare bits, which ClearSpare removes first. The count becomes the
  // complement: 10 bits with 3 set gives 7.
  field->count = field->bits - field->count;
  return 1;
}

int Bitfield_IsFull(Bitfield* field) {
  CHECK_OBJECT(field, Bitfield_Class);
  return field->count == field->bits;
}

int Bitfield_IsEmpty(Bitfield* field) {
  CHECK_OBJECT(field, Bitfield_Class);
  return field->count <= 0;
}

int32_t Bitfield_Count(Bitfield* field) {
  CHECK_OBJECT(field, Bitfield_Class);
  return field->count;
}

int32_t Bitfield_CountClear(Bitfield* field) {
  CHECK_OBJECT(field, Bitfield_Class);
  return field->bits - field->count;
}

int32_t Bitfield_ByteLength(Bitfield* field) {
  CHECK_OBJECT(field, Bitfield_Class);
  return field->byteLength;
}

int32_t Bitfield_Size(Bitfield* field) {
  CHECK_OBJECT(field, Bitfield_Class);
  return field->bits;
}

const uint8_t* Bitfield_Bytes(Bitfield* field) {
  CHECK_OBJECT(field, Bitfield_Class);
  return field->bytes;
}

int Bitfield_Export(Bitfield* field, uint8_t* buffer, int32_t length) {
  CHECK_OBJECT(field, Bitfield_Class);
  // The length must equal byteLength exactly. The buffer is only required when that length is
  // nonzero.
  CHECK_ASSERT(length == field->byteLength, "Buffer mismatch on except (%d != %d)\n", field->byteLength, length);
  if (length) {
    CHECK_POINTER(buffer);
    std::memcpy(buffer, field->bytes, size_t(length));
  }
  return 1;
}

int Bitfield_Import(Bitfield* field, const uint8_t* bytes, int32_t length) {
  CHECK_OBJECT(field, Bitfield_Class);
  CHECK_ASSERT(length == field->byteLength, "Buffer mismatch on except (%d != %d)\n", field->byteLength, length);
  if (!length) return 1;
  CHECK_POINTER(bytes);
  std::memcpy(field->bytes, bytes, size_t(length));
  // Input spare bits are dropped before the rescan, so the count never exceeds bits.
  ClearSpare(field);
  return Bitfield_Recount(field);
}

int Bitfield_ImportChecked(Bitfield* field, const uint8_t* bytes, int64_t length) {
  CHECK_OBJECT(field, Bitfield_Class);
  // Unlike Import, a bad input here is logged and returns 0. Both checks run before any byte is
  // copied, so a refused input leaves the field untouched.
  if (length != field->byteLength) {
    Debug_PrintError("Bitfield length mismatch (%d != %I64d)\n", field->byteLength, length);
    return 0;
  }
  if (!length) return 1;
  CHECK_POINTER(bytes);
  // The bits outside the field's mask: with 10 bits, the low six bits of the last byte must be
  // clear, so 0xC1 gives a spare value of 0x01 and is refused.
  uint8_t spare = uint8_t(bytes[length - 1] & ~LastByteMask(field->bits));
  if (spare) {
    Debug_PrintError("Bitfield has spare bits set (%.2X) for %d pieces\n", spare, field->bits);
    return 0;
  }
  return Bitfield_Import(field, bytes, int32_t(length));
}

int Bitfield_Copy(Bitfield* destination, Bitfield* source) {
  CHECK_OBJECT(destination, Bitfield_Class);
  CHECK_OBJECT(source, Bitfield_Class);
  if (destination == source) return 1;
  // This resize drops the destination's contents when the sizes differ. The bytes and count are
  // then copied straight across with no rescan.
  Bitfield_SetSize(destination, source->bits);
  if (source->byteLength) std::memcpy(destination->bytes, source->bytes, size_t(source->byteLength));
  destination->count = source->count;
  return 1;
}

int Bitfield_Combine(Bitfield* a, Bitfield* b) {
  CheckSameSize(a, b, "Bit mismatch on combine (%d != %d)\n");
  // An OR of two fields whose spare bits are clear keeps them clear, so only the recount is
  // needed. The same holds for Except and Intersect.
  for (int32_t i = 0; i < a->byteLength; i++) a->bytes[i] |= b->bytes[i];
  return Bitfield_Recount(a);
}

int Bitfield_Except(Bitfield* a, Bitfield* b) {
  CheckSameSize(a, b, "Bit mismatch on except (%d != %d)\n");
  for (int32_t i = 0; i < a->byteLength; i++) a->bytes[i] &= uint8_t(~b->bytes[i]);
  return Bitfield_Recount(a);
}

int Bitfield_Intersect(Bitfield* a, Bitfield* b) {
  CheckSameSize(a, b, "Bit mismatch on except (%d != %d)\n");
  for (int32_t i = 0; i < a->byteLength; i++) a->bytes[i] &= b->bytes[i];
  return Bitfield_Recount(a);
}

int Bitfield_Recount(Bitfield* field) {
  CHECK_OBJECT(field, Bitfield_Class);
  field->count = CountBits(field->bytes, field->byteLength);
  return 1;
}

int32_t Bitfield_CountExcept(Bitfield* a, Bitfield* b) {
  CheckSameSize(a, b, "Bit mismatch on count (%d != %d)\n");
  int32_t total = 0;
  // This counts a & ~b byte by byte without writing. Since the spare bits of a are clear, ~b
  // contributes nothing there. For example, a 0xF0 and b 0x30 give 0xC0, which is two bits.
  for (int32_t i = 0; i < a->byteLength; i++) total += std::popcount(uint8_t(a->bytes[i] & ~b->bytes[i]));
  return total;
}
