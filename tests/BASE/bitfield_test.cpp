/*
 * Tests a packed bit field whose bit 0 is the top bit of byte 0 and whose length in bytes rounds
 * the bit count up. A running count of set bits is checked after single-bit changes, whole-field
 * operations, imports, copies and set operations against a second field. The spare low bits of the
 * last byte must stay clear through all of them, and the checked import refuses input that breaks
 * that or has the wrong length, leaving the field as it was. Size and range mismatches on the
 * unchecked calls end the process with code 1 and a message.
 */
#include "BASE/bitfield.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corelib/debug.h"

namespace {

// Each test starts from a freshly created field of size 0.
struct BitfieldFixture : testing::Test {
  Bitfield* field = nullptr;
  void SetUp() override { Bitfield_Create(&field); }
  void TearDown() override { Bitfield_Destroy(&field); }

  // The buffer is sized to exactly ByteLength, since Export ends the process on any other length.
  std::vector<uint8_t> Exported(Bitfield* f) {
    std::vector<uint8_t> bytes(size_t(Bitfield_ByteLength(f)));
    Bitfield_Export(f, bytes.data(), int32_t(bytes.size()));
    return bytes;
  }
  std::vector<int32_t> SetBits(Bitfield* f) {
    std::vector<int32_t> found;
    // NextSet writes the found index into i and returns 0 when no set bit remains; the i++ resumes
    // just past it. With bits {0, 9}: start 0 finds 0, start 1 finds 9, start 10 ends.
    for (int32_t i = 0; Bitfield_NextSet(f, i, &i); i++) found.push_back(i);
    return found;
  }
};

using Bytes = std::vector<uint8_t>;

TEST_F(BitfieldFixture, SizesGiveThePackedLength) {
  EXPECT_EQ(Bitfield_Size(field), 0);
  EXPECT_EQ(Bitfield_ByteLength(field), 0);
  // An empty field of size 0 counts as both full and empty.
  EXPECT_TRUE(Bitfield_IsFull(field));
  EXPECT_TRUE(Bitfield_IsEmpty(field));
  for (int32_t bits : {1, 7, 8, 9, 10, 16, 17, 100000}) {
    Bitfield_SetSize(field, bits);
    // Length rounds up to whole bytes: 9 bits give 2 bytes, 100000 give 12500.
    EXPECT_EQ(Bitfield_ByteLength(field), (bits + 7) / 8) << bits;
    EXPECT_EQ(Bitfield_Count(field), 0);
    EXPECT_EQ(Bitfield_CountClear(field), bits);
  }
}

// Bits run from the most significant end: bit 0 is 0x80 of byte 0, and bit 9 is the second bit of
// byte 1, 0x40.
TEST_F(BitfieldFixture, FirstPieceIsTheTopBitOfTheFirstByte) {
  Bitfield_SetSize(field, 10);
  Bitfield_Set(field, 0);
  Bitfield_Set(field, 9);
  EXPECT_EQ(Exported(field), (Bytes{0x80, 0x40}));
  EXPECT_EQ(Bitfield_Test(field, 0), 1);
  EXPECT_EQ(Bitfield_Test(field, 1), 0);
  EXPECT_EQ(Bitfield_Test(field, 9), 1);
}

// The count only moves when a bit actually flips: setting a set bit or clearing a clear one leaves
// it alone.
TEST_F(BitfieldFixture, CountChangesOnlyWhenABitChanges) {
  Bitfield_SetSize(field, 10);
  Bitfield_Set(field, 3);
  Bitfield_Set(field, 3);
  EXPECT_EQ(Bitfield_Count(field), 1);
  Bitfield_Clear(field, 4);
  EXPECT_EQ(Bitfield_Count(field), 1);
  Bitfield_Clear(field, 3);
  Bitfield_Clear(field, 3);
  EXPECT_EQ(Bitfield_Count(field), 0);
  EXPECT_TRUE(Bitfield_IsEmpty(field));
}

TEST_F(BitfieldFixture, SpareBitsStayClearAfterEveryWholeFieldOperation) {
  Bitfield_SetSize(field, 10);
  Bitfield_SetAll(field);
  // With 10 bits, byte 1 carries bits 8 and 9 as 0xC0, and its six low bits are spare and must
  // read zero.
  EXPECT_EQ(Exported(field), (Bytes{0xFF, 0xC0}));
  EXPECT_EQ(Bitfield_Count(field), 10);
  EXPECT_TRUE(Bitfield_IsFull(field));

  Bitfield_ClearAll(field);
  Bitfield_Invert(field);
  EXPECT_EQ(Exported(field), (Bytes{0xFF, 0xC0}));
  EXPECT_EQ(Bitfield_Count(field), 10);

  Bitfield_Invert(field);
  EXPECT_EQ(Exported(field), (Bytes{0x00, 0x00}));
  EXPECT_EQ(Bitfield_Count(field), 0);

  const uint8_t ones[] = {0xFF, 0xFF};
  Bitfield_Import(field, ones, 2);
  // The unchecked import masks the spare bits, so all-ones input counts 10, not 16.
  EXPECT_EQ(Exported(field), (Bytes{0xFF, 0xC0}));
  EXPECT_EQ(Bitfield_Count(field), 10);

  const uint8_t exact[] = {0xFF, 0xC0};
  Bitfield_ClearAll(field);
  Bitfield_Import(field, exact, 2);
  EXPECT_EQ(Bitfield_Count(field), 10);

  Bitfield* copy = nullptr;
  Bitfield_Create(&copy);
  Bitfield_Copy(copy, field);
  EXPECT_EQ(Exported(copy), (Bytes{0xFF, 0xC0}));
  EXPECT_EQ(Bitfield_Count(copy), 10);
  Bitfield_Destroy(&copy);
}

TEST_F(BitfieldFixture, ScansNeverPassTheSize) {
  Bitfield_SetSize(field, 10);
  Bitfield_SetAll(field);
  EXPECT_EQ(SetBits(field), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  int32_t index = 0;
  // When no clear bit exists, NextClear returns 0 and writes -1 to the index.
  EXPECT_EQ(Bitfield_NextClear(field, 0, &index), 0);
  EXPECT_EQ(index, -1);

  Bitfield_Invert(field);
  EXPECT_TRUE(SetBits(field).empty());
  EXPECT_EQ(Bitfield_NextClear(field, 8, &index), 1);
  EXPECT_EQ(index, 8);
  // Starting at the size itself finds nothing, even though every bit is clear.
  EXPECT_EQ(Bitfield_NextClear(field, 10, &index), 0);
}

TEST_F(BitfieldFixture, ScansSkipWholeBytesAndFindSparseBits) {
  Bitfield_SetSize(field, 1000);
  // 63 and 64 sit on either side of a byte boundary and 999 is the last bit, so scans must cross
  // and stop at boundaries.
  for (int32_t i : {0, 63, 64, 500, 999}) Bitfield_Set(field, i);
  EXPECT_EQ(SetBits(field), (std::vector<int32_t>{0, 63, 64, 500, 999}));
  Bitfield_Invert(field);
  int32_t index = 0;
  ASSERT_EQ(Bitfield_NextClear(field, 1, &index), 1);
  EXPECT_EQ(index, 63);
  ASSERT_EQ(Bitfield_NextClear(field, 501, &index), 1);
  EXPECT_EQ(index, 999);
  // After inverting, the count is 1000 - 5 = 995.
  EXPECT_EQ(Bitfield_Count(field), 995);
}

// Each refusal names its reason in the last error and leaves the field as it was: bit 2 alone,
// exported as 0x20 0x00. The spare-bit text shows the offending bits: 0xE0 masked by the spare
// mask 0x3F gives 20.
TEST_F(BitfieldFixture, CheckedImportRefusesBadBytesAndKeepsTheField) {
  Bitfield_SetSize(field, 10);
  Bitfield_Set(field, 2);
  struct Case {
    Bytes bytes;
    const char* reason;
  } cases[] = {
      {{0xFF}, "length mismatch (2 != 1)"},
      {{0xFF, 0xC0, 0x00}, "length mismatch (2 != 3)"},
      {{0xFF, 0xE0}, "spare bits set (20)"},
      {{0x00, 0x01}, "spare bits set (01)"},
  };
  for (const Case& c : cases) {
    Debug_ClearLastError();
    EXPECT_EQ(Bitfield_ImportChecked(field, c.bytes.data(), int64_t(c.bytes.size())), 0) << c.reason;
    char text[320];
    Debug_GetLastError(text, sizeof text);
    EXPECT_NE(std::string(text).find(c.reason), std::string::npos) << text;
    EXPECT_EQ(Exported(field), (Bytes{0x20, 0x00}));
    EXPECT_EQ(Bitfield_Count(field), 1);
  }
  const uint8_t good[] = {0x81, 0x40};
  EXPECT_EQ(Bitfield_ImportChecked(field, good, 2), 1);
  // 0x81 is bits 0 and 7, and 0x40 in byte 1 is bit 9.
  EXPECT_EQ(SetBits(field), (std::vector<int32_t>{0, 7, 9}));

  // At 16 bits there are no spare bits, so all-ones is accepted.
  Bitfield_SetSize(field, 16);
  const uint8_t full[] = {0xFF, 0xFF};
  EXPECT_EQ(Bitfield_ImportChecked(field, full, 2), 1);
  EXPECT_TRUE(Bitfield_IsFull(field));
}

TEST_F(BitfieldFixture, SetOperationsRecount) {
  Bitfield* other = nullptr;
  Bitfield_Create(&other);
  Bitfield_SetSize(field, 12);
  Bitfield_SetSize(other, 12);
  for (int32_t i : {0, 1, 2, 11}) Bitfield_Set(field, i);
  for (int32_t i : {2, 3, 11}) Bitfield_Set(other, i);

  // CountExcept counts bits set in the first field and not in the second: {0,1,2,11} without
  // {2,3,11} leaves {0,1}, that is 2.
  EXPECT_EQ(Bitfield_CountExcept(field, other), 2);
  EXPECT_EQ(Bitfield_CountExcept(other, field), 1);
  EXPECT_EQ(Bitfield_CountExcept(field, field), 0);
  EXPECT_EQ(SetBits(field), (std::vector<int32_t>{0, 1, 2, 11})) << "counting changes neither field";
  EXPECT_EQ(SetBits(other), (std::vector<int32_t>{2, 3, 11}));

  Bitfield_Combine(field, other);
  EXPECT_EQ(SetBits(field), (std::vector<int32_t>{0, 1, 2, 3, 11}));
  EXPECT_EQ(Bitfield_Count(field), 5);

  // After Combine the field holds {0,1,2,3,11}; removing the other's {2,3,11} leaves {0,1}.
  Bitfield_Except(field, other);
  EXPECT_EQ(SetBits(field), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(Bitfield_Count(field), 2);

  Bitfield_SetAll(field);
  Bitfield_Intersect(field, other);
  EXPECT_EQ(SetBits(field), (std::vector<int32_t>{2, 3, 11}));
  EXPECT_EQ(Bitfield_Count(field), 3);
  EXPECT_EQ(Bitfield_CountClear(field), 9);
  Bitfield_Destroy(&other);
}

// Setting the same size keeps the bits; any other size clears all of them.
TEST_F(BitfieldFixture, SetSizeKeepsBitsOnlyWhenUnchanged) {
  Bitfield_SetSize(field, 10);
  Bitfield_Set(field, 4);
  Bitfield_SetSize(field, 10);
  EXPECT_EQ(Bitfield_Count(field), 1);
  Bitfield_SetSize(field, 11);
  EXPECT_EQ(Bitfield_Count(field), 0);
  EXPECT_EQ(Bitfield_Test(field, 4), 0);
  Bitfield_SetSize(field, 0);
  EXPECT_EQ(Bitfield_ByteLength(field), 0);
  // On a size of 0, SetAll still reports success and sets nothing.
  EXPECT_EQ(Bitfield_SetAll(field), 1);
  EXPECT_EQ(Bitfield_Count(field), 0);
}

using BitfieldDeathTest = BitfieldFixture;

// Each mismatch ends the process with code 1; the patterns match the messages' text exactly,
// brackets escaped.
TEST_F(BitfieldDeathTest, ProgrammingErrorsAreFatal) {
  Bitfield_SetSize(field, 10);
  uint8_t bytes[3] = {};
  EXPECT_EXIT(Bitfield_Import(field, bytes, 3), testing::ExitedWithCode(1), "Buffer mismatch on except \\(2 != 3\\)");
  EXPECT_EXIT(Bitfield_Export(field, bytes, 1), testing::ExitedWithCode(1), "Buffer mismatch on except \\(2 != 1\\)");
  EXPECT_EXIT(Bitfield_Set(field, 10), testing::ExitedWithCode(1), "Bit outside boundary 10 >= 10");
  EXPECT_EXIT(Bitfield_Test(field, -1), testing::ExitedWithCode(1), "Bit outside boundary -1 >= 10");
  Bitfield* other = nullptr;
  Bitfield_Create(&other);
  Bitfield_SetSize(other, 9);
  EXPECT_EXIT(Bitfield_Combine(field, other), testing::ExitedWithCode(1), "Bit mismatch on combine \\(10 != 9\\)");
  EXPECT_EXIT(Bitfield_Intersect(field, other), testing::ExitedWithCode(1), "Bit mismatch on except \\(10 != 9\\)");
  EXPECT_EXIT(Bitfield_CountExcept(field, other), testing::ExitedWithCode(1), "Bit mismatch on count \\(10 != 9\\)");
  Bitfield_Destroy(&other);
}

}  // namespace
