/*
 * Tests the container reader on files built in memory by the container_image helpers: a header, a
 * directory of members keyed by a value computed from the name, optionally placed after a program
 * and found through a trailer at the file's end. The fixture writes the bytes to a temporary file,
 * opens them with Container_OpenAttached and registers the compression codec, which compressed
 * members need. Cases cover name normalising, locating, verified and unverified opens, damaged or
 * truncated input and size checks between directory, codec and caller, reading each failure's
 * message from the debug last-error store.
 */
#include "corelib/ffs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "corelib/crc.h"
#include "corelib/debug.h"
#include "corelib/lzhuf.h"
#include "tests/container_image.h"
#include "tests/testutil.h"

namespace {

using namespace container_image;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Packs the data with a freshly created codec that is destroyed again, so each call stands alone.
Bytes Compressed(const Bytes& data) {
  Lzhuf* codec = nullptr;
  Lzhuf_Create(&codec);
  Bytes out = container_image::Compressed(codec, data.data(), data.size());
  Lzhuf_Destroy(&codec);
  return out;
}

std::string LastError() {
  char text[512];
  Debug_GetLastError(text, sizeof text);
  return text;
}

const Bytes kSettings = Text("<Application><Option Name=\"x\"/></Application>\n");
// 20000 bytes repeating a 300-byte ramp in which each value appears three times in a row, so the
// codec has runs to shrink.
const Bytes kImage = [] {
  Bytes image;
  for (int i = 0; i < 20000; i++) image.push_back(uint8_t((i % 300) / 3));
  return image;
}();

std::vector<Member> SampleMembers() {
  // One stored XML member, one compressed member whose name uses backslashes and upper case, and a
  // one-byte member.
  return {{"settings.xml", kSettings}, {"IMAGES\\LOGO.BMP", Compressed(kImage)}, {"a", {'z'}}};
}

struct Fixture : ::testing::Test {
  TempDir dir;
  Container* container = nullptr;
  std::string path = dir / "packed.bin";
  void SetUp() override { Container_Create(&container); }
  void TearDown() override { Container_Destroy(&container); }

  // Returns 0 when the open fails, otherwise whether the codec was added, so reads of compressed
  // members can follow.
  int OpenBytes(const Bytes& bytes) {
    WriteWholeFile(path, std::string(bytes.begin(), bytes.end()));
    if (!Container_OpenAttached(container, path.c_str())) return 0;
    return Lzhuf_AddCodec(container);
  }

  // The member's bytes through GetSize and Read; empty when either fails.
  Bytes ReadMember(const char* name) {
    int64_t size = 0;
    if (!Container_GetSize(container, name, &size) || size <= 0) return {};
    Bytes out(static_cast<size_t>(size));
    if (!Container_Read(container, name, out.data(), size)) return {};
    return out;
  }
};

using Ffs = Fixture;

TEST_F(Ffs, OwnFileOpensAtZeroWithoutTrailer) {
  // Without a program part the container starts at offset 0 and OpenAttached needs no trailer.
  Bytes file = Build(SampleMembers(), CONTAINER_UPPER_NAMES);
  ASSERT_TRUE(OpenBytes(file));
  EXPECT_TRUE(ReadMember("settings.xml") == kSettings);
  EXPECT_TRUE(ReadMember("Settings.XML") == kSettings);  // names are upper-cased before hashing
  EXPECT_TRUE(ReadMember("images/logo.bmp") == kImage);  // "/" is read as "\", compressed member
  // A trailing separator is dropped before the key is computed.
  EXPECT_TRUE(ReadMember("images\\logo.bmp\\") == kImage);
  EXPECT_TRUE(ReadMember("a") == Bytes{'z'});
  int64_t size = 0;
  EXPECT_FALSE(Container_GetSize(container, "missing.bmp", &size));
  // After Close the directory is gone, so even a present member is no longer found.
  EXPECT_TRUE(Container_Close(container));
  EXPECT_FALSE(Container_GetSize(container, "a", &size));
}

TEST_F(Ffs, ExactCaseNamesWithoutTheFlag) {
  ASSERT_TRUE(OpenBytes(Build({{"Skin\\Back.bmp", {1, 2, 3}}}, 0)));
  EXPECT_TRUE(ReadMember("Skin/Back.bmp") == (Bytes{1, 2, 3}));
  EXPECT_TRUE(ReadMember("SKIN/BACK.BMP").empty());
}

TEST_F(Ffs, AttachedContainerIsLocatedThroughTheTrailer) {
  // The "FFS!" bytes inside the program must not be taken for the container start; only the
  // trailer's offset decides.
  Bytes program = Text(std::string(3000, 'P') + "FFS!");  // a tag inside the program is not the container
  Bytes file = Build(SampleMembers(), CONTAINER_UPPER_NAMES, program);
  WriteWholeFile(path, std::string(file.begin(), file.end()));
  int found = 0;
  int64_t start = 0;
  ASSERT_TRUE(Container_Locate(path.c_str(), &found, &start));
  EXPECT_EQ(found, 1);
  // The container begins right after the program, here at offset 3004.
  EXPECT_EQ(start, int64_t(program.size()));
  ASSERT_TRUE(OpenBytes(file));
  EXPECT_TRUE(ReadMember("images/logo.bmp") == kImage);
  ASSERT_TRUE(Container_Open(container, path.c_str(), start, 1));  // verification from the given start
  // One byte past the real start, the verified open fails and leaves a match error in the
  // last-error text.
  ASSERT_FALSE(Container_Open(container, path.c_str(), start + 1, 1));
  EXPECT_NE(LastError().find("FFS: CMatch2 Fail"), std::string::npos);

  int count = 0;
  ASSERT_TRUE(OpenBytes(file));
  ASSERT_TRUE(Container_GetMemberCount(container, &count));
  ASSERT_EQ(count, 3);
  int compressed = 0;
  for (int i = 0; i < count; i++) {
    ContainerMember member;
    ASSERT_TRUE(Container_GetMember(container, i, &member));
    // The directory is ordered by key rather than by build order, so members are told apart by
    // key.
    if (member.key == KeyOf("IMAGES\\LOGO.BMP", CONTAINER_UPPER_NAMES)) {
      compressed++;
      EXPECT_STREQ(member.codec, "Comp2");
      EXPECT_EQ(member.size, int64_t(kImage.size()));
      EXPECT_LT(member.storedSize, member.size);
    } else {
      EXPECT_STREQ(member.codec, "");
      EXPECT_EQ(member.size, member.storedSize);
    }
  }
  EXPECT_EQ(compressed, 1);
}

TEST_F(Ffs, NoContainerIsReportedCleanly) {
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"short", {1, 2, 3}},
      {"trailer points past the end", Text("programprogram\xff\xff\x00\x00xxxx")},
      {"trailer points at no tag", Text("programprogram\x02\x00\x00\x00xxxx")},
      {"trailer is zero", Text("programprogram\x00\x00\x00\x00xxxx")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(path, std::string(c.bytes.begin(), c.bytes.end()));
    int found = 1;
    int64_t start = 0;
    // On a readable file with no valid container, Locate still succeeds with found set to 0; only
    // a path that cannot be read makes Locate fail, as the absent file below shows.
    ASSERT_TRUE(Container_Locate(path.c_str(), &found, &start));
    EXPECT_EQ(found, 0);
    EXPECT_FALSE(Container_OpenAttached(container, path.c_str()));
  }
  int found = 1;
  int64_t start = 0;
  EXPECT_FALSE(Container_Locate((dir / "absent").c_str(), &found, &start));
  EXPECT_EQ(found, 0);
}

TEST_F(Ffs, EveryFlippedByteOfTheContainerFailsTheVerifiedOpen) {
  Bytes program = Text("#!program\n");
  std::vector<Member> members = {{"SETTINGS.XML", Text("<a/>")}, {"B", Compressed(Text("bbbbbbbbbbbbbbbbbbbbbb"))}};
  Bytes file = Build(members, CONTAINER_UPPER_NAMES, program);
  // Offset just past the container, where the trailer begins.
  size_t containerEnd = file.size() - CONTAINER_TRAILER_SIZE;
  for (size_t at = 0; at < file.size(); at++) {
    SCOPED_TRACE(at);
    Bytes damaged = file;
    damaged[at] ^= 0x10;
    // Bytes from the container start to its end and the first four trailer bytes are covered by
    // the verified open; flips in the program or in the rest of the trailer must still open.
    bool covered = at >= program.size() && at < containerEnd;
    bool trailerStart = at >= containerEnd && at < containerEnd + 4;
    EXPECT_EQ(OpenBytes(damaged), covered || trailerStart ? 0 : 1);
    // Unverified, a damaged container may open; reads then fail or give bytes, never more.
    if (Container_Open(container, path.c_str(), 0, 0) && Lzhuf_AddCodec(container)) {
      ReadMember("settings.xml");
      ReadMember("b");
    }
  }
}

TEST_F(Ffs, TruncatedEndFailsCleanly) {
  Bytes file = Build(SampleMembers(), CONTAINER_UPPER_NAMES, Text(std::string(100, 'P')));
  for (size_t size = 0; size < file.size(); size++) {
    SCOPED_TRACE(size);
    // Every shorter prefix, down to empty, must be refused.
    EXPECT_FALSE(OpenBytes(Bytes(file.begin(), file.begin() + long(size))));
  }
  EXPECT_TRUE(OpenBytes(file));
}

// Damage that a matching CRC does not catch (a builder's fault, or an unverified open).
TEST_F(Ffs, BadHeadersAndMembersAreMessagesNotCrashes) {
  Bytes good = Build(SampleMembers(), CONTAINER_UPPER_NAMES);
  // Offset of the first member's data: the header followed by three directory entries.
  const size_t firstMember = CONTAINER_HEADER_SIZE + 3 * CONTAINER_ENTRY_SIZE;
  const struct {
    const char* name;
    size_t at;
    uint32_t value;
    const char* message;
  } cases[] = {
      {"count complement", 8, 0, "FFS: CMatch Fail"},
      {"length complement", 16, 0, "FFS: SMatch Fail"},
      {"count beyond the length", 4, 0x10000000, "FFS: CMatch Fail"},
      {"directory offset", CONTAINER_HEADER_SIZE + 4, 4, "lies outside the container"},
      {"directory offset past the end", CONTAINER_HEADER_SIZE + 4, 0xFFFFFFF0, "lies outside the container"},
      {"directory key order", CONTAINER_HEADER_SIZE, 0xFFFFFFFF, "out of order"},
      {"member size past the end", firstMember + 4, 0x7FFFFFFF, "runs past the container"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good;
    // Each case overwrites one 32-bit field, then the checksum is rewritten to match, so the
    // damage passes the CRC and reaches the structural checks.
    Put32(&bad, c.at, c.value);
    FixCrc(&bad, 0);
    // Some damage only shows when members are read or listed, so every member is read and every
    // directory slot fetched before the message is checked.
    if (OpenBytes(bad)) {
      for (const Member& m : SampleMembers()) ReadMember(m.name.c_str());
      for (int i = 0; i < 3; i++) {
        ContainerMember member;
        Container_GetMember(container, i, &member);
      }
    }
    EXPECT_NE(LastError().find(c.message), std::string::npos) << LastError();
  }

  Bytes huge = good;  // count and complement agree, the directory does not fit the length
  Put32(&huge, 4, 0x10000000);
  Put32(&huge, 8, ~0x10000000u);
  FixCrc(&huge, 0);
  EXPECT_FALSE(OpenBytes(huge));
  EXPECT_NE(LastError().find("cannot hold"), std::string::npos);

  Bytes longer = good;  // the length reaches past the file
  Put32(&longer, 12, uint32_t(good.size() + 100));
  Put32(&longer, 16, ~uint32_t(good.size() + 100));
  EXPECT_FALSE(OpenBytes(longer));
  EXPECT_NE(LastError().find("runs past the end"), std::string::npos);
}

TEST_F(Ffs, CodecSizesAreChecked) {
  Bytes stream = Compressed(kImage);
  ASSERT_TRUE(OpenBytes(Build({{"IMG", stream}}, CONTAINER_UPPER_NAMES)));
  Bytes out(kImage.size() + 1);
  // Asking for one byte more than the member expands to fails, naming both sizes.
  EXPECT_FALSE(Container_Read(container, "img", out.data(), int64_t(kImage.size() + 1)));
  EXPECT_NE(LastError().find("[Comp2] Memory size not same (20000 != 20001)"), std::string::npos);

  // The stream keeps its size claim at offset 4 as a complement; the two claims are exactly
  // LZHUF_MAX_EXPANSION times the stream length and zero.
  for (uint32_t claim : {uint32_t(LZHUF_MAX_EXPANSION * int64_t(stream.size())), 0u}) {  // sizes no stream gives
    SCOPED_TRACE(claim);
    Bytes claims = stream;
    Put32(&claims, 4, ~claim);
    ASSERT_TRUE(OpenBytes(Build({{"IMG", claims}}, CONTAINER_UPPER_NAMES)));
    int64_t size = 1;
    EXPECT_FALSE(Container_GetSize(container, "img", &size));
    // A refused size still sets the output to 0.
    EXPECT_EQ(size, 0);
    EXPECT_NE(LastError().find("[Comp2] Unable to get size"), std::string::npos);
  }

  ASSERT_TRUE(OpenBytes(Build({{"RAW", {1, 2, 3, 4}}}, CONTAINER_UPPER_NAMES)));
  Bytes raw(5);
  // For an uncompressed member the requested length must equal the stored length exactly.
  EXPECT_FALSE(Container_Read(container, "raw", raw.data(), 5));
  EXPECT_NE(LastError().find("Incompatible sizes (4 != 5)"), std::string::npos);
}

TEST_F(Ffs, InOrderMembersAndOutOfOrderReads) {
  std::vector<Member> members = {{"ONE", Text("first")}, {"TWO", Compressed(Text("second second second"))},
                                 {"THREE", Text("third")}};
  // The in-order flag must not tie reads to build order; the sequence below goes back to ONE and
  // TWO.
  ASSERT_TRUE(OpenBytes(Build(members, CONTAINER_UPPER_NAMES | CONTAINER_IN_ORDER)));
  EXPECT_TRUE(ReadMember("one") == Text("first"));
  EXPECT_TRUE(ReadMember("two") == Text("second second second"));
  EXPECT_TRUE(ReadMember("one") == Text("first"));  // out of order: the directory finds it
  EXPECT_TRUE(ReadMember("three") == Text("third"));
  EXPECT_TRUE(ReadMember("two") == Text("second second second"));
}

TEST_F(Ffs, ZeroStoredSizeIsNotFound) {
  ASSERT_TRUE(OpenBytes(Build({{"EMPTY", {}}}, CONTAINER_UPPER_NAMES)));
  int64_t size = 0;
  EXPECT_FALSE(Container_GetSize(container, "empty", &size));
}

TEST(FfsKey, NamesNormalise) {
  uint32_t a = 0, b = 0;
  // Lower case, forward slashes and a trailing separator under the upper-case flag give the same
  // key as the already-normal name without the flag.
  ASSERT_TRUE(Container_KeyOf("skin/images/", CONTAINER_UPPER_NAMES, &a));
  ASSERT_TRUE(Container_KeyOf("SKIN\\IMAGES", 0, &b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, KeyOf("SKIN\\IMAGES", 0));
  std::string tooLong(5000, 'x');
  // A 5000-character name gets no key.
  EXPECT_FALSE(Container_KeyOf(tooLong.c_str(), 0, &a));
}

TEST(FfsDefault, OneProcessWideObject) {
  Container* first = Container_GetDefault();
  // Repeated calls return the same object; it is then released so no default outlives the test.
  EXPECT_EQ(first, Container_GetDefault());
  Container_DestroyDefault();
}

}  // namespace
