#include "corelib/xml.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corelib/file.h"
#include "tests/loopback.h"
#include "tests/testutil.h"

namespace {

struct XmlFixture : testing::Test {
  Xml* xml = nullptr;
  void SetUp() override { Xml_Create(&xml); }
  void TearDown() override { Xml_Destroy(&xml); }

  XmlNode* Find(const char* path) {
    XmlNode* node = nullptr;
    return Xml_Find(xml, path, &node) ? node : nullptr;
  }
  std::string Raw(XmlNode* node) {
    const char* value = nullptr;
    Xml_GetValue(node, &value);
    return value;
  }
  std::string Decoded(XmlNode* node) {
    char out[256];
    EXPECT_EQ(Xml_DecodeValue(Raw(node).c_str(), out, sizeof out), 1);
    return out;
  }
  std::string Name(XmlNode* node) {
    const char* name = nullptr;
    Xml_GetName(node, &name);
    return name;
  }
  std::string Attribute(XmlNode* node, const char* name, int size = 64) {
    std::vector<char> out(size_t(size), 'x');
    if (!Xml_GetAttribute(node, name, out.data(), size)) return "<none>";
    return out.data();
  }
  std::string Written() {
    int64_t size = 0;
    Xml_EstimateSize(xml, &size);
    std::string out(size_t(size), '\0');
    int64_t length = 0;
    EXPECT_EQ(Xml_Write(xml, out.data(), size, &length), 1);
    out.resize(size_t(length));
    return out;
  }
  XmlNode* Add(XmlNode* parent, const char* name, const char* value = nullptr) {
    XmlNode* node = nullptr;
    Xml_AddElement(xml, parent, nullptr, name, &node);
    if (value) Xml_SetValue(xml, node, value);
    return node;
  }
};

std::string Nested(int depth, const char* open, const char* close) {
  std::string text;
  for (int i = 0; i < depth; i++) text += open;
  for (int i = 0; i < depth; i++) text += close;
  return text;
}

TEST_F(XmlFixture, SettingsDocumentSurvivesSaveAndLoad) {
  XmlNode* declaration = Add(nullptr, "xml");
  Xml_SetType(declaration, XML_PROCESSING);
  Xml_SetAttributes(xml, declaration, "version=\"1.0\"");
  XmlNode* application = Add(nullptr, "Application");
  XmlNode* user = Add(application, "User");
  Add(user, "Name", "Tom & \"Jerry\" <cat>");
  Add(user, "Folder", "  /tmp/a b/\n");
  XmlNode* window = Add(application, "Window");
  Xml_SetAttribute(xml, window, "title", "say \"hi\" & <go>\\");
  Xml_SetAttribute(xml, window, "width", "640");
  Add(window, "Empty");
  Add(application, "Percent", "100% of %s");

  TempDir dir;
  std::string path = dir / "settings.xml";
  ASSERT_EQ(Xml_Save(xml, path.c_str()), 1);
  ASSERT_EQ(Xml_Load(xml, path.c_str()), 1);
  char loaded[FILE_NAME_SIZE];
  Xml_GetPath(xml, loaded, sizeof loaded);
  EXPECT_EQ(loaded, path);

  EXPECT_EQ(Decoded(Find("Application.User.Name")), "Tom & \"Jerry\" <cat>");
  EXPECT_EQ(Decoded(Find("application.user.folder")), "  /tmp/a b/\n");
  EXPECT_EQ(Decoded(Find("Application.Percent")), "100% of %s");
  XmlNode* loadedWindow = Find("Application.Window");
  ASSERT_NE(loadedWindow, nullptr);
  EXPECT_EQ(Attribute(loadedWindow, "title"), "say \"hi\" & <go>\\");
  EXPECT_EQ(Attribute(loadedWindow, "WIDTH"), "640");
  EXPECT_NE(Find("Application.Window.Empty"), nullptr);
  EXPECT_EQ(ReadWholeFile(path),
            "<?xml version=\"1.0\"?>\n"
            "<Application>\n"
            "    <User>\n"
            "        <Name>Tom &amp; &quot;Jerry&quot; &lt;cat&gt;</Name>\n"
            "        <Folder>&#32;&#32;/tmp/a b/&#10;</Folder>\n"
            "    </User>\n"
            "    <Window title=\"say &quot;hi&quot; &amp; &lt;go&gt;&#92;\" width=\"640\">\n"
            "        <Empty />\n"
            "    </Window>\n"
            "    <Percent>100% of %s</Percent>\n"
            "</Application>\n");
}

TEST_F(XmlFixture, WriterFollowsIndentPrefixAndEmptyElementSettings) {
  XmlNode* envelope = Add(nullptr, "s:Envelope");
  XmlNode* body = Add(envelope, "s:Body");
  Add(body, "u:Call");
  Xml_SetIndent(xml, 0);
  Xml_SetShortEmpty(xml, 0);
  EXPECT_EQ(Written(), "<s:Envelope>\n<s:Body>\n<u:Call></u:Call>\n</s:Body>\n</s:Envelope>\n");

  Xml_SetIndent(xml, 100);
  Xml_SetShortEmpty(xml, 1);
  std::string indent(70, ' ');
  EXPECT_EQ(Written(), "<s:Envelope>\n" + indent + "<s:Body>\n" + indent + indent + "<u:Call />\n" + indent +
                           "</s:Body>\n</s:Envelope>\n");
}

TEST_F(XmlFixture, ElementValueIsTheTextBeforeItsFirstChild) {
  ASSERT_EQ(Xml_Parse(xml, "<a> x <b>y</b>z</a>"), 1);
  XmlNode* a = Find("a");
  XmlNode* b = Find("a.b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Raw(a), "x");
  EXPECT_EQ(Raw(b), "y");
  EXPECT_EQ(Xml_GetNodeCount(xml), 2);
}

TEST_F(XmlFixture, DottedPathsLookThroughTheXmlInstruction) {
  ASSERT_EQ(Xml_Parse(xml,
                      "<?xml version=\"1.0\"?>\n<Application><Other/><User><Name>n</Name></User>"
                      "<Skin><Title>skin</Title></Skin></Application>"),
            1);
  XmlNode* name = Find("Application.User.Name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(Decoded(name), "n");
  EXPECT_EQ(Decoded(Find("Application.Skin.Title")), "skin");
  EXPECT_EQ(Find("Application.Missing"), nullptr);
  EXPECT_EQ(Find("Application..User"), nullptr);
  EXPECT_EQ(Find(std::string(400, 'a').c_str()), nullptr);

  XmlNode* first = nullptr;
  ASSERT_EQ(Xml_FindChildren(xml, "Application", &first), 1);
  EXPECT_EQ(Name(first), "Other");
  XmlNode* none = nullptr;
  EXPECT_EQ(Xml_FindChildren(xml, "Application.Other", &none), 0);
}

TEST_F(XmlFixture, FindByNamePrefersTheShallowestMatchAndStepsThroughSiblings) {
  ASSERT_EQ(Xml_Parse(xml, "<r><deep><item>1</item></deep><item>2</item><item>3</item><x><item>4</item></x></r>"),
            1);
  XmlNode* r = Find("r");
  XmlNode* item = nullptr;
  ASSERT_EQ(Xml_FindChild(r, "ITEM", XML_ANY_DEPTH, &item), 1);
  EXPECT_EQ(Raw(item), "2");
  XmlNode* next = nullptr;
  ASSERT_EQ(Xml_FindByName(xml, "item", 0, 1, item, &next), 1);
  EXPECT_EQ(Raw(next), "3");
  EXPECT_EQ(Xml_FindByName(xml, "item", 0, 1, next, &next), 0);
  XmlNode* deep = nullptr;
  ASSERT_EQ(Xml_FindByName(xml, "deep", XML_ANY_DEPTH, 0, nullptr, &deep), 1);
  ASSERT_EQ(Xml_FindChild(deep, "item", 0, &item), 1);
  EXPECT_EQ(Raw(item), "1");
  EXPECT_EQ(Xml_FindByName(xml, "item", 0, 0, nullptr, &item), 0);
  ASSERT_EQ(Xml_FindByName(xml, "item", XML_ANY_DEPTH, 0, nullptr, &item), 1);
  EXPECT_EQ(Raw(item), "2");
}

TEST_F(XmlFixture, DecodingEntitiesBreaksAndCharacterData) {
  struct Case {
    const char* raw;
    const char* decoded;
    const char* logged;
  } cases[] = {
      {"&#65;", "A", nullptr},
      {"&#0065;", "&#0065;", "Unknown escape character (&)[#00]"},
      {"&AMP;&lt;&GT;&quot;&apos;&nbsp;", "&<>\"' ", nullptr},
      {"&copy;", "\xA9", nullptr},
      {"&#321;", "A", nullptr},
      {"a\r\nb<BR>c", "ab\nc", nullptr},
      {"<![CDATA[<b>&amp;</b>]]>!", "<b>&amp;</b>!", nullptr},
      {"<![CDATA[open", "open", nullptr},
      {"5 < 6", "5 < 6", "Unknown escape character (<)[ 6 ]"},
      {"tail&", "tail&", "Unknown escape character (&)[   ]"},
      {"&#;", "&#;", "Unknown escape character (&)[#; ]"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    char out[64];
    EXPECT_EQ(Xml_DecodeValue(c.raw, out, sizeof out), 1) << c.raw;
    EXPECT_EQ(std::string(out), c.decoded) << c.raw;
    if (c.logged) {
      EXPECT_TRUE(log.Has(c.logged)) << c.raw << ": " << log.Text();
    }
  }
  char small[4];
  EXPECT_EQ(Xml_DecodeValue("&lt;abcdef", small, sizeof small), 0);
  EXPECT_STREQ(small, "<ab");
  EXPECT_EQ(Xml_DecodeValue("<![CDATA[abcdef]]>", small, sizeof small), 0);
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(Xml_DecodeValue("abc", small, sizeof small), 1);
}

TEST_F(XmlFixture, AttributeNamesMatchOnlyAsWholeNamesBeforeAnEqualsSign) {
  ASSERT_EQ(Xml_Parse(xml,
                      "<a width=\"10\" id=\"5\" title=\"a name=b\" xname=\"x\" name = \"c d\" "
                      "plain=bare next=\"1\" esc=\"&lt;&amp;&quot;\" slash=\"q\\\"r\" flag/>"),
            1);
  XmlNode* a = Find("a");
  ASSERT_NE(a, nullptr);
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"id", "5"},      {"th", "<none>"},  {"width", "10"},   {"name", "c d"},      {"NAME", "c d"},
      {"plain", "bare"}, {"esc", "<&\""},  {"slash", "q\\\"r"}, {"flag", "<none>"}, {"missing", "<none>"},
      {"", "<none>"},    {"a", "<none>"},  {"b", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Attribute(a, c.name), c.value) << c.name;
  EXPECT_EQ(Attribute(a, "title", 5), "a n");

  XmlNode* bare = nullptr;
  ASSERT_EQ(Xml_Parse(xml, "<b>text</b>"), 1);
  ASSERT_TRUE((bare = Find("b")));
  EXPECT_EQ(Attribute(bare, "id"), "<none>");
}

TEST_F(XmlFixture, MalformedTextIsRecoveredAsFarAsItGoes) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"", ""},
      {"plain text", ""},
      {"<", ""},
      {"<a", ""},
      {"<a>", "<a />\n"},
      {"<a>text", "<a>text</a>\n"},
      {"</a>", "<a />\n"},
      {"<a></b>x</a>", "<a>\n    <b>x        <a />\n</b>\n</a>\n"},
      {"<a b=\"1>2\">v</a>", "<a b=\"1>2\">v</a>\n"},
      {"<a <b>x</b>", "<b>x</b>\n"},
      {"<a><!-- c > d --></a>", "<a />\n"},
      {"<a><![CDATA[<b>]]></a>", "<a><![CDATA[<b>]]></a>\n"},
      {"<a><![CDATA[<b>", "<a><![CDATA[    <b />\n</a>\n"},
      {"< br>x", ""},
      {"<>< /><//x></?y><!><?" "?><a:><y/ z><br x><! --x><! [CDATA[ x]]>", ""},
      {"<a/><b /><c x=\"1\" / / >", "<a />\n<b />\n<c x=\"1\" />\n"},
      {"<!d x/><e/>", "<!d x>\n<e />\n"},
      {"<x]]><y a=]] >v</y>", "<x]] >\n    <y a=]] >v</y>\n</x]] >\n"},
      {"<ns:a>1</ns:a>", "<ns:a>1</ns:a>\n"},
      {"<!DOCTYPE html><p>x</p>", "<!DOCTYPE html>\n<p>x</p>\n"},
      {"<a><?p?><b/></a><c/>", "<a>\n    <?p?>\n    <b />\n</a>\n<c />\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Xml_Parse(xml, c.text), 1) << c.text;
    EXPECT_EQ(Written(), c.written) << c.text;
  }
}

TEST_F(XmlFixture, EveryTruncationOfADocumentParsesWithinItsBuffer) {
  const std::string document =
      "<?xml version=\"1.0\"?><!DOCTYPE x><Application a=\"1\" b='2'><User><Name>n &amp; m</Name>"
      "<![CDATA[ raw ]]><!-- note --><Empty/></User><s:Body>&#65;<BR></s:Body></Application>";
  TempDir dir;
  std::string path = dir / "cut.xml";
  for (size_t length = 0; length <= document.size(); length++) {
    std::string cut = document.substr(0, length);
    ASSERT_EQ(Xml_Parse(xml, cut.c_str()), 1) << cut;
    std::string written = Written();
    WriteWholeFile(path, cut);
    ASSERT_EQ(Xml_Load(xml, path.c_str()), 1) << cut;
    EXPECT_EQ(Written(), written) << cut;
    XmlNode* name = Find("Application.User.Name");
    if (length == document.size()) {
      EXPECT_EQ(Decoded(name), "n & m");
    }
  }
}

TEST_F(XmlFixture, NestingBeyondTheLimitIsRefusedWithoutRecursion) {
  struct Case {
    int depth;
    const char* open;
    const char* close;
    int result;
  } cases[] = {
      {XML_MAX_NESTING, "<a>", "</a>", 1},
      {XML_MAX_NESTING + 1, "<a>", "</a>", 0},
      {XML_MAX_NESTING - 1, "<a>", "<b/>", 1},
      {XML_MAX_NESTING, "<a>", "<b/>", 0},
      {100000, "<a>", "</a>", 0},
      {100000, "<a>", "", 0},
      {100000, "<?p?>", "", 0},
      {100000, "<!d>", "", 0},
      {50000, "</a></b>", "", 0},
      {100000, "<a/>", "", 1},
  };
  for (const Case& c : cases) {
    LogCapture log;
    std::string text = Nested(c.depth, c.open, c.close);
    EXPECT_EQ(Xml_Parse(xml, text.c_str()), c.result) << c.depth << c.open;
    if (c.result) {
      EXPECT_GT(Xml_GetNodeCount(xml), 0);
      EXPECT_FALSE(Written().empty());
    } else {
      EXPECT_EQ(Xml_GetNodeCount(xml), 0);
      EXPECT_TRUE(log.Has("XML nested deeper than 256 levels at offset")) << log.Text();
    }
  }
  std::string deepest = Nested(XML_MAX_NESTING, "<a>", "</a>");
  Xml_Parse(xml, deepest.c_str());
  std::string path = "a";
  for (int i = 2; i < XML_MAX_NESTING; i++) path += ".a";
  XmlNode* innermost = nullptr;
  ASSERT_EQ(Xml_FindChildren(xml, path.c_str(), &innermost), 1);
  EXPECT_EQ(Xml_FirstChild(innermost, &innermost), 0);
  EXPECT_EQ(Xml_FindChildren(xml, (path + ".a").c_str(), &innermost), 0);
}

TEST_F(XmlFixture, LoadRefusesMissingAndOversizeFiles) {
  TempDir dir;
  ASSERT_EQ(Xml_Parse(xml, "<keep/>"), 1);
  EXPECT_EQ(Xml_Load(xml, (dir / "missing.xml").c_str()), 0);
  EXPECT_EQ(Xml_GetNodeCount(xml), 0);

  std::string big = dir / "big.xml";
  WriteWholeFile(big, "<a>");
  std::filesystem::resize_file(big, uint64_t(XML_MAX_TEXT) + 1);
  LogCapture log;
  EXPECT_EQ(Xml_Load(xml, big.c_str()), 0);
  EXPECT_TRUE(log.Has("XML file too large (16777217 bytes, limit 16777216)")) << log.Text();
  std::filesystem::resize_file(big, uint64_t(XML_MAX_TEXT));
  EXPECT_EQ(Xml_Load(xml, big.c_str()), 1);
  EXPECT_NE(Find("a"), nullptr);

  EXPECT_EQ(Xml_Load(xml, dir.path.c_str()), 0);
}

TEST_F(XmlFixture, LoadedTextEndsAtItsFirstZeroByte) {
  TempDir dir;
  std::string path = dir / "zero.xml";
  WriteWholeFile(path, std::string("<a>x</a>\0<b>y</b>", 17));
  ASSERT_EQ(Xml_Load(xml, path.c_str()), 1);
  EXPECT_EQ(Raw(Find("a")), "x");
  EXPECT_EQ(Find("b"), nullptr);
}

TEST_F(XmlFixture, SaveReplacesTheTargetWholeOrLeavesItAlone) {
  TempDir dir;
  std::string path = dir / "settings.xml";
  WriteWholeFile(path, "old content that is longer than the new document");
  Add(nullptr, "New", "1");
  ASSERT_EQ(Xml_Save(xml, path.c_str()), 1);
  EXPECT_EQ(ReadWholeFile(path), "<New>1</New>\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  std::string folder = dir / "folder.xml";
  std::filesystem::create_directories(folder + "/inside");
  LogCapture log;
  EXPECT_EQ(Xml_Save(xml, folder.c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/inside"));
  EXPECT_FALSE(std::filesystem::exists(folder + ".tmp"));
  EXPECT_TRUE(log.Has("Unable to save [" + folder + "]")) << log.Text();
}

TEST_F(XmlFixture, WriteIntoASmallBufferFailsAndStaysInside) {
  XmlNode* root = Add(nullptr, "Root");
  for (int i = 0; i < 20; i++) Add(root, "Item", "value");
  int64_t size = 0;
  Xml_EstimateSize(xml, &size);
  std::string whole = Written();
  EXPECT_LE(int64_t(whole.size()), size);
  for (int64_t small : {int64_t(1), int64_t(8), int64_t(whole.size())}) {
    std::string buffer(size_t(small) + 1, '#');
    int64_t length = -1;
    EXPECT_EQ(Xml_Write(xml, buffer.data(), small, &length), 0) << small;
    EXPECT_EQ(length, small - 1);
    EXPECT_EQ(buffer[size_t(small) - 1], '\0');
    EXPECT_EQ(buffer[size_t(small)], '#');
    EXPECT_EQ(whole.compare(0, size_t(length), buffer.c_str()), 0);
  }
}

TEST_F(XmlFixture, BuiltNodesLinkWhereTheyAreAsked) {
  XmlNode* root = Add(nullptr, "root");
  XmlNode* b = Add(root, "b");
  XmlNode* a = nullptr;
  Xml_AddElement(xml, root, nullptr, "d", &a);
  XmlNode* c = nullptr;
  Xml_AddElement(xml, nullptr, b, "c", &c);
  Xml_SetValue(xml, c, "a fairly long value");
  Xml_SetValue(xml, c, "short");
  Add(nullptr, "second");
  EXPECT_EQ(Written(), "<root>\n    <b />\n    <c>short</c>\n    <d />\n</root>\n<second />\n");
  XmlNode* first = nullptr;
  XmlNode* next = nullptr;
  ASSERT_EQ(Xml_FirstChild(root, &first), 1);
  EXPECT_EQ(Name(first), "b");
  ASSERT_EQ(Xml_NextSibling(first, &next), 1);
  EXPECT_EQ(next, c);
  EXPECT_EQ(Xml_FirstChild(c, &first), 0);
  const char *prefix = "x", *name = nullptr, *attributes = "x", *value = nullptr;
  Xml_GetNode(c, &prefix, &name, &attributes, &value);
  EXPECT_EQ(prefix, nullptr);
  EXPECT_EQ(attributes, nullptr);
  EXPECT_STREQ(value, "short");
}

}  // namespace
