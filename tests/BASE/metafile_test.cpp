#include "BASE/metafile.h"

#include <gtest/gtest.h>

#include <string>

#include "corelib/memory.h"
#include "corelib/sha1.h"
#include "tests/loopback.h"

namespace {

struct MetaFixture : testing::Test {
  MetaFile* meta = nullptr;
  void SetUp() override { MetaFile_Create(&meta); }
  void TearDown() override { MetaFile_Destroy(&meta); }

  int Parse(const std::string& bytes) { return MetaFile_ParseBuffer(meta, bytes.data(), int64_t(bytes.size())); }
  MetaMember* Root() {
    MetaMember* root = nullptr;
    MetaFile_GetRoot(meta, &root);
    return root;
  }
  std::string Text(MetaMember* member) {
    const char* data;
    int length;
    MetaFile_GetData(meta, member, &data, &length);
    return std::string(data, size_t(length));
  }
  int Type(MetaMember* member) { return MetaFile_TypeOf(meta, member); }
  MetaMember* Child(MetaMember* member) {
    MetaMember* child = nullptr;
    MetaFile_GetChild(meta, member, &child);
    return child;
  }
  MetaMember* Next(MetaMember* member) {
    MetaMember* next = nullptr;
    MetaFile_GetNext(meta, member, &next);
    return next;
  }
  std::string Encode() {
    uint8_t out[4096];
    int64_t length = 0;
    if (!MetaFile_Encode(meta, out, sizeof out, &length)) return "<failed>";
    return std::string(reinterpret_cast<char*>(out), size_t(length));
  }
};

std::string Digest(const std::string& bytes) {
  uint8_t digest[SHA1_DIGEST_SIZE];
  Sha1_Compute(bytes.data(), int64_t(bytes.size()), digest);
  return std::string(reinterpret_cast<char*>(digest), SHA1_DIGEST_SIZE);
}

std::string HashOf(MetaFile* meta, MetaMember* member) {
  uint8_t digest[SHA1_DIGEST_SIZE];
  EXPECT_EQ(MetaFile_GetHash(meta, member, digest, sizeof digest), 1);
  return std::string(reinterpret_cast<char*>(digest), SHA1_DIGEST_SIZE);
}

TEST_F(MetaFixture, DictionaryKeepsPairsAndTheDigestOfItsBytes) {
  ASSERT_EQ(Parse("d3:fooi42ee"), 1);
  MetaMember* root = Root();
  EXPECT_EQ(Type(root), MEMBER_DICTIONARY);
  MetaMember* key = Child(root);
  EXPECT_EQ(Text(key), "foo");
  EXPECT_EQ(Type(Next(key)), MEMBER_INTEGER);
  EXPECT_EQ(Text(Next(key)), "42");
  EXPECT_EQ(HashOf(meta, root), Digest("d3:fooi42ee"));
  EXPECT_EQ(MetaFile_IsComplete(meta, root), 1);
}

// The listing is text: printable values as they are (URL secrets masked), any other in hex.
TEST_F(MetaFixture, ListingShowsBinaryValuesInHex) {
  std::string hashes = std::string("\x00\x01\xFF\x7F", 4) + "AB\n\x80" + std::string(12, '\x9c');
  ASSERT_EQ(Parse("d8:announce26:http://u:secret@h/announce4:name7:plain x6:pieces20:" + hashes + "e"), 1);
  LogCapture log;
  ASSERT_EQ(MetaFile_List(meta), 1);
  std::string text = log.Text();
  EXPECT_NE(text.find(":     20 hex:0001FF7F41420A809C9C9C9C9C9C9C9C9C9C9C9C\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(":      7[plain x]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("u:***@h"), std::string::npos) << text;
  for (char c : text) EXPECT_TRUE((c >= 0x20 && c <= 0x7E) || c == '\n') << int(uint8_t(c));
}

TEST_F(MetaFixture, IntegerTextIsKeptAsWritten) {
  for (std::string text : {"-0", "007", ""}) {
    ASSERT_EQ(Parse("i" + text + "e"), 1) << text;
    EXPECT_EQ(Text(Root()), text);
  }
  int64_t value = 0;
  Parse("i-12e");
  EXPECT_EQ(MetaFile_GetInteger(meta, Root(), &value), 1);
  EXPECT_EQ(value, -12);
  Parse("ie");
  EXPECT_EQ(MetaFile_GetInteger(meta, Root(), &value), 0);
}

TEST_F(MetaFixture, MalformedInputFails) {
  const char* bad[] = {
      "",                                    // empty
      "x",                                   // not a value
      "i12345678901234567e",                 // 17 characters in an integer
      "12345678901234567:x",                 // 17 digits of string length
      "9999999999999999:x",                  // length past the input
      "5:abc",                               // length past the input
      "i12",                                 // integer never ends
      "d3:fooi4x2ee",                        // stray byte inside an integer
      "l4:spam",                             // fine: unterminated list at the end (checked below)
  };
  for (int i = 0; i < 8; i++) EXPECT_EQ(Parse(bad[i]), 0) << bad[i];
  EXPECT_EQ(Parse(bad[8]), 1);
}

TEST_F(MetaFixture, CutOffContainerIsAcceptedButMarkedIncomplete) {
  ASSERT_EQ(Parse("d3:foo"), 1);
  EXPECT_EQ(HashOf(meta, Root()), Digest("d3:foo"));
  EXPECT_EQ(MetaFile_IsComplete(meta, Root()), 0);
}

TEST_F(MetaFixture, UnknownByteEndsLenientParseAndFailsStrictOne) {
  EXPECT_EQ(Parse("4:spamjunk"), 1);
  EXPECT_EQ(Text(Root()), "spam");
  ASSERT_EQ(Parse("d1:ali1ejunk"), 1);
  EXPECT_EQ(MetaFile_IsComplete(meta, Root()), 0);
  MetaFile_SetStrict(meta, 1);
  EXPECT_EQ(Parse("4:spamjunk"), 0);
}

TEST_F(MetaFixture, TopLevelEndStopsTheParse) {
  ASSERT_EQ(Parse("4:spame1:x"), 1);
  EXPECT_EQ(Next(Root()), nullptr);
}

TEST_F(MetaFixture, NestingIsLimited) {
  std::string fits = std::string(METAFILE_MAX_DEPTH, 'l') + std::string(METAFILE_MAX_DEPTH, 'e');
  EXPECT_EQ(Parse(fits), 1);
  std::string deeper = "l" + fits + "e";
  EXPECT_EQ(Parse(deeper), 0);
  EXPECT_EQ(Parse(std::string(1000000, 'l')), 0);
}

TEST_F(MetaFixture, MemberCountIsLimited) {
  auto lists = [](int inner) {
    std::string text = "l";
    for (int i = 0; i < inner; i++) text += "le";
    return text + "e";
  };
  EXPECT_EQ(Parse(lists(METAFILE_MAX_MEMBERS - 1)), 1);
  EXPECT_EQ(Parse(lists(METAFILE_MAX_MEMBERS)), 0);
}

TEST_F(MetaFixture, MembersCostLittleMemory) {
  constexpr int kItems = 100000;
  for (std::string item : {"le", "0:", "i0e", "1:x"}) {
    std::string input = "l";
    for (int i = 0; i < kItems; i++) input += item;
    input += "e";
    int64_t before = Memory_GetBytesInUse();
    ASSERT_EQ(Parse(input), 1) << item;
    int64_t perMember = (Memory_GetBytesInUse() - before) / (kItems + 1);
    EXPECT_LE(perMember, 24) << item << ": a 20-byte member and the input copy";
    MetaFile_Clear(meta);
  }
}

TEST_F(MetaFixture, DigestsCoverTheInputBytesAsTheyStood) {
  struct Case {
    std::string input;
    int childIndex;        // -1: the root, else that child of the root
    std::string covered;   // bytes the container's digest covers
  };
  const Case cases[] = {
      {"l4:spame", -1, "l4:spame"},                           // a string right before the closing e
      {"l4:spam3:eggi5ee", -1, "l4:spam3:eggi5ee"},           // strings followed by texts and an integer
      {"d4:infod1:a1:bee", 1, "d1:a1:be"},                    // inner container
      {"d1:ali1ejunk", -1, "d1:ali1e"},                       // lenient stop at an unknown byte
      {"d1:ali1ejunk", 1, "li1e"},                            // cut off before the junk too
      {"l1:xl2:yy", 1, "l2:yy"},                              // cut off by the end of input
      {"l03:abc00:i007ee", -1, "l03:abc00:i007ee"},           // lengths and integers with leading zeros
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " child " + std::to_string(c.childIndex));
    std::string input = c.input;
    ASSERT_EQ(Parse(input), 1);
    input.assign(input.size(), '#');  // the caller's buffer may go as soon as the parse returns
    MetaMember* container = Root();
    for (int i = 0; i <= c.childIndex; i++) container = i == 0 ? Child(container) : Next(container);
    EXPECT_EQ(HashOf(meta, container), Digest(c.covered));
  }
  ASSERT_EQ(Parse("d1:bi1e1:ai2ee"), 1);
  std::string sorted = Encode();
  EXPECT_EQ(sorted, "d1:ai2e1:bi1ee");
  EXPECT_EQ(HashOf(meta, Root()), Digest("d1:bi1e1:ai2ee")) << "the digest is of the input, not of the encoding";
  MetaMember *key, *value;
  MetaFile_AddString(meta, Root(), nullptr, &key, "c");
  MetaFile_AddInteger(meta, nullptr, key, &value, 3);
  EXPECT_EQ(Encode(), "d1:ai2e1:bi1e1:ci3ee");
  EXPECT_EQ(HashOf(meta, Root()), Digest("d1:bi1e1:ai2ee")) << "members added after the parse";
  MetaMember* built;
  MetaFile_Clear(meta);
  MetaFile_AddDictionary(meta, nullptr, nullptr, &built);
  EXPECT_EQ(HashOf(meta, built), std::string(SHA1_DIGEST_SIZE, '\0')) << "a built container has no input bytes";
}

TEST_F(MetaFixture, TextsAreTerminatedCopies) {
  std::string input = "l3:abci-12e0:d1:k1:vee";
  ASSERT_EQ(Parse(input), 1);
  input.assign(input.size(), '#');
  const char* expected[] = {"abc", "-12", ""};
  MetaMember* member = Child(Root());
  for (const char* text : expected) {
    const char* data;
    int length;
    MetaFile_GetData(meta, member, &data, &length);
    EXPECT_EQ(std::string(data, size_t(length)), text);
    EXPECT_EQ(data[length], 0) << text;
    member = Next(member);
  }
  EXPECT_EQ(Text(Child(member)), "k");
  EXPECT_EQ(Text(Next(Child(member))), "v");
}

TEST_F(MetaFixture, FindMatchesKeysIgnoringCaseButNeverValues) {
  ASSERT_EQ(Parse("d4:name6:length4:infod6:Lengthi5eee"), 1);
  MetaMember* found = nullptr;
  ASSERT_EQ(MetaFile_FindMember(meta, "length", 5, 0, nullptr, &found), 1);
  EXPECT_EQ(Text(Next(found)), "5");
  EXPECT_EQ(MetaFile_FindMember(meta, "length", 0, 0, nullptr, &found), 0);
  ASSERT_EQ(Parse("d1:ad1:bi1ee1:bi2ee"), 1);
  ASSERT_EQ(MetaFile_FindMember(meta, "B", 5, 0, nullptr, &found), 1);
  EXPECT_EQ(Text(Next(found)), "2") << "the shallowest key wins";
  ASSERT_EQ(Parse("d4:name1:x4:infod4:name1:yee"), 1);
  ASSERT_EQ(MetaFile_FindMember(meta, "name", 3, 0, nullptr, &found), 1);
  EXPECT_EQ(Text(Next(found)), "x");
  MetaMember* again = nullptr;
  ASSERT_EQ(MetaFile_FindMember(meta, "name", 3, 1, found, &again), 1) << "the next one after a member found";
  EXPECT_EQ(Text(Next(again)), "y");
  EXPECT_EQ(MetaFile_FindMember(meta, "x", 3, 0, Next(found), &again), 0) << "a value never matches";
}

TEST_F(MetaFixture, PathJoinsStringsAndRefusesOtherMembers) {
  char path[16];
  ASSERT_EQ(Parse("l3:dir4:namee"), 1);
  ASSERT_EQ(MetaFile_GetPath(meta, Root(), path, sizeof path), 1);
  EXPECT_STREQ(path, "dir/name");
  EXPECT_EQ(MetaFile_GetPath(meta, Root(), path, 8), 0);
  Parse("l3:diri1ee");
  EXPECT_EQ(MetaFile_GetPath(meta, Root(), path, sizeof path), 0);
  Parse("3:dir");
  EXPECT_EQ(MetaFile_GetPath(meta, Root(), path, sizeof path), 0);
}

TEST_F(MetaFixture, EncodeSortsKeysAsRawBytes) {
  MetaMember *dictionary, *key, *value;
  MetaFile_AddDictionary(meta, nullptr, nullptr, &dictionary);
  for (const char* name : {"b", "ab", "a"}) {
    MetaFile_AddString(meta, dictionary, nullptr, &key, name);
    MetaFile_AddInteger(meta, nullptr, key, &value, -7);
  }
  EXPECT_EQ(Encode(), "d1:ai-7e2:abi-7e1:bi-7ee");
}

TEST_F(MetaFixture, CanonicalInputEncodesToItself) {
  std::string canonical =
      "d4:infod5:filesld6:lengthi3e4:pathl1:aeee4:name1:xe3:numi0e5:piece3:" + std::string("\0\1\2", 3) + "e";
  ASSERT_EQ(Parse(canonical), 1);
  EXPECT_EQ(Encode(), canonical);
  ASSERT_EQ(Parse("d1:bi1e1:ai2ee"), 1);
  EXPECT_EQ(Encode(), "d1:ai2e1:bi1ee");
}

TEST_F(MetaFixture, KeyWithoutValueNeverPairsWithAnotherKey) {
  for (std::string input : {"d1:b1:x1:ae", "d1:c1:01:be"}) {
    ASSERT_EQ(Parse(input), 1);
    std::string once = Encode();
    EXPECT_EQ(once, input.substr(0, input.size() - 4) + "e") << input;
    ASSERT_EQ(Parse(once), 1);
    EXPECT_EQ(Encode(), once);
  }
}

TEST_F(MetaFixture, EncodeNeedsRoomBeforeEachMember) {
  ASSERT_EQ(Parse("i1e"), 1);
  uint8_t out[100];
  int64_t length = -1;
  EXPECT_EQ(MetaFile_Encode(meta, out, sizeof out, &length), 0);
  EXPECT_EQ(length, 0);
  MetaFile_Clear(meta);
  EXPECT_EQ(MetaFile_Encode(meta, out, sizeof out, &length), 0);
}

TEST_F(MetaFixture, PairWalkStopsAtAKeyWithoutValue) {
  ASSERT_EQ(Parse("d1:ai1e1:be"), 1);
  MetaMember *key, *value;
  int pairs = 0;
  for (int more = MetaFile_FirstPair(meta, Root(), &key, &value); more; more = MetaFile_NextPair(meta, &key, &value))
    pairs++;
  EXPECT_EQ(pairs, 1);
}

}  // namespace
