/*
 * Tests Torrent_ConfigureTrafficShape, which reads the TrafficShape section of a settings
 * document, or of a document fetched from an override URL, into a base's traffic shaper and binds
 * the torrent's peers and web seeds to the shaper's classes. Subject builds a base with a content
 * source, a shaper logging into a temporary directory and a settable time of day, and reads the
 * results back: leaf class handles by name, the handles bound on the base, the active rule set and
 * its ceilings in bytes. Document, Leaves and Entry build the XML. The cases cover entry matching
 * by file name, the rule tree and its rates, out-of-range numbers, the nesting cap, time spans,
 * switches, failures and the override fallbacks.
 */
#include "SHARED/tshapecfg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/trafshap.h"
#include "corelib/xml.h"
#include "tests/loopback.h"
#include "tests/testutil.h"

namespace {

// Short names for the two directions a rule set or a handle lookup takes.
constexpr int UP = TRAFFICSHAPE_OUTGOING;
constexpr int DOWN = TRAFFICSHAPE_INCOMING;

// The Objects element is written only when objects are given, so a document can have none.
std::string Document(const std::string& section, const std::string& objects = "") {
  return "<?xml version=\"1.0\"?>\n<Application><User/><TrafficShape>" + section +
         (objects.empty() ? "" : "<Objects>" + objects + "</Objects>") + "</TrafficShape></Application>";
}

// An outgoing set whose root of 100 KB/s holds the leaves peers, web, x, y and z.
std::string Leaves(const std::string& extra = "") {
  // Each leaf's ceiling is 20 percent of the 100 KB/s root, that is 20 × 1024 = 20480 bytes; the
  // five leaf names are the classes the binding cases refer to.
  return "<Enabled>TRUE</Enabled><Rules><RuleSet ID=\"Up\"><RuleRoot ID=\"Root\" Bandwidth=\"100\">"
         "<Rule ID=\"peers\" CeilingRate=\"20\"/><Rule ID=\"web\" CeilingRate=\"20\"/><Rule ID=\"x\" CeilingRate=\"20\"/>"
         "<Rule ID=\"y\" CeilingRate=\"20\"/><Rule ID=\"z\" CeilingRate=\"20\"/></RuleRoot></RuleSet></Rules>" +
         extra;
}

// The MetaFile text is matched against the file name of the torrent's source.
std::string Entry(const std::string& metaFile, const std::string& rules) {
  return "<Torrent><MetaFile>" + metaFile + "</MetaFile>" + rules + "</Torrent>";
}

// A base whose torrent came from ".../files/Movie.torrent", with its own shaper on a chosen time of
// day, and the settings document it is configured from.
struct Subject {
  TempDir dir;
  // Minute of the day the shaper's clock reports, noon by default; a test sets it before
  // Configure.
  int minute = 12 * 60;
  Base* base = nullptr;
  Xml* settings = nullptr;

  // Entries are matched against the last part of this source, "Movie.torrent"; an entry for
  // "Movie" does not match.
  explicit Subject(const char* source = "http://127.0.0.1:9/files/Movie.torrent") {
    Base_Create(&base);
    Content_SetSource(Base_GetContent(base), SOURCE_URL, source);
    Base_CreateTrafficShape(base);
    TrafficShape_SetLogPath(Shaper(), (dir / "trafficshape.log").c_str());
    // The lambda has no captures and reads the minute through its context pointer, so changing
    // minute changes the shaper's time.
    TrafficShape_SetClockOfDay(Shaper(), [](void* minute) { return *static_cast<int*>(minute); }, &minute);
    Xml_Create(&settings);
  }
  ~Subject() {
    Xml_Destroy(&settings);
    Base_Destroy(&base);
  }
  // Copies are deleted because the shaper's clock points at this object's minute field.
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  TrafficShape* Shaper() { return Base_GetTrafficShape(base); }
  // The document must parse; with no override URL an empty string is passed.
  int Configure(const std::string& document, const std::string& url = "") {
    EXPECT_EQ(Xml_Parse(settings, document.c_str()), 1);
    return Torrent_ConfigureTrafficShape(settings, base, url.c_str());
  }
  int ClassHandle(const char* name, int direction = UP) {
    // Stays 0 when the lookup finds nothing, so 0 means no leaf class of that name.
    int handle = 0;
    TrafficShape_GetLookupHandleFromID(Shaper(), direction, name, &handle);
    return handle;
  }
  // Tests expect 0 for a peer or web seed with no class bound.
  int Bound(int kind, const char* id = nullptr) {
    int handle = -1;
    Base_GetShapeHandle(base, kind, UP, id, &handle);
    return handle;
  }
  TSRuleSet* Active(int direction = UP) {
    TSRuleSet* set = nullptr;
    TrafficShape_GetActiveRuleSet(Shaper(), direction, &set);
    return set;
  }
  // Index 1 is the root and the rules follow in document order; -1 means no active set or no rule
  // at that index.
  int64_t Ceiling(int index, int direction = UP) {
    int64_t bytes = 0;
    TSRuleSet* set = Active(direction);
    return set && TrafficShape_GetCeilingBytes(Shaper(), set, index, &bytes) ? bytes : -1;
  }
  // Whether the shaper counts a request on the class: it does only while it shapes.
  bool Shapes(const char* name) {
    int handle = ClassHandle(name);
    // Asks to send 1000 bytes on the class; the requested counter grows only while the shaper
    // shapes.
    TrafficShape_AllowSend(Shaper(), handle, UP, 1000);
    int64_t allowed = 0, requested = 0;
    TrafficShape_GetHandleCounters(Shaper(), handle, &allowed, &requested);
    return requested > 0;
  }
};

// Where each peer and web seed is bound: a class name, or "" for none.
struct Binding {
  int kind;
  const char* id;
  // "" means the binding is expected to be empty, handle 0.
  const char* className;
};

TEST(TrafficShapeConfig, ObjectsEntryOfTheTorrentBindsPeersAndWebSeeds) {
  const int PEER = BASE_SHAPE_PEER, WEB = BASE_SHAPE_WEBSEED;
  struct Case {
    const char* what;
    std::string objects;
    std::vector<Binding> expected;
  } cases[] = {
      {"no Peer rule leaves the peers unclassed",
       Entry("Movie.torrent", "<TrafficShapeRule Type=\"ReliableSource\" ID=\"s\">web</TrafficShapeRule>"),
       {{PEER, nullptr, ""}, {WEB, "s", "web"}}},
      {"a rule without Type is the peers', a later one replaces it",
       Entry("Movie.torrent", "<TrafficShapeRule>x</TrafficShapeRule><TrafficShapeRule Type=\"Peer\">peers</TrafficShapeRule>"),
       {{PEER, nullptr, "peers"}}},
      {"one class, two identifiers: the later identifier only",
       Entry("Movie.torrent",
             "<TrafficShapeRule Type=\"ReliableSource\" ID=\"a\">web</TrafficShapeRule>"
             "<TrafficShapeRule Type=\"ReliableSource\" ID=\"b\">WEB</TrafficShapeRule>"
             "<TrafficShapeRule Type=\"ReliableSource\" ID=\"other\">z</TrafficShapeRule>"),
       {{WEB, "a", ""}, {WEB, "b", "web"}, {WEB, "other", "z"}}},
      {"two classes, one identifier: the later class",
       Entry("Movie.torrent",
             "<TrafficShapeRule Type=\"ReliableSource\" ID=\"s\">x</TrafficShapeRule>"
             "<TrafficShapeRule Type=\"ReliableSource\" ID=\"s\">y</TrafficShapeRule>"
             "<TrafficShapeRule Type=\"ReliableSource\" ID=\"other\">z</TrafficShapeRule>"),
       {{WEB, "s", "y"}, {WEB, "other", "z"}}},
      {"a web seed rule without ID binds the class name as identifier",
       Entry("Movie.torrent",
             "<TrafficShapeRule Type=\"ReliableSource\">web</TrafficShapeRule>"
             "<TrafficShapeRule Type=\"ReliableSource\" ID=\"other\">z</TrafficShapeRule>"),
       {{WEB, "web", "web"}, {WEB, "other", "z"}}},
      {"types compare exactly; others are ignored",
       Entry("Movie.torrent", "<TrafficShapeRule Type=\"peer\">x</TrafficShapeRule><TrafficShapeRule Type=\"Mirror\">y</TrafficShapeRule>"),
       {{PEER, nullptr, ""}, {WEB, "y", ""}}},
      {"only the first entry naming the torrent, letter case ignored",
       Entry("Other.torrent", "<TrafficShapeRule>x</TrafficShapeRule>") +
           Entry("movie.TORRENT", "<TrafficShapeRule>peers</TrafficShapeRule>") +
           Entry("Movie.torrent", "<TrafficShapeRule>y</TrafficShapeRule>"),
       {{PEER, nullptr, "peers"}}},
      {"no entry names the torrent: nothing bound", Entry("Movie", "<TrafficShapeRule>peers</TrafficShapeRule>"),
       {{PEER, nullptr, ""}}},
  };
  // Each case gets its own Subject, configured from the five Leaves classes plus the case's
  // Objects.
  for (const Case& c : cases) {
    Subject subject;
    EXPECT_EQ(subject.Configure(Document(Leaves(), c.objects)), 1) << c.what;
    for (const Binding& b : c.expected) {
      // The expected handle comes from the class lookup, so the test does not depend on how
      // handles are numbered.
      int expected = b.className[0] ? subject.ClassHandle(b.className) : 0;
      EXPECT_EQ(subject.Bound(b.kind, b.id), expected) << c.what << ": " << (b.id ? b.id : "peers");
    }
  }
}

TEST(TrafficShapeConfig, RulesBecomeTheShapersTreeWithTheirRates) {
  Subject subject;
  ASSERT_EQ(subject.Configure(Document(
                "<Enabled>yes</Enabled><Rules><RuleSet ID=\"Main\"><RuleRoot ID=\"Root\" Bandwidth=\"100\">"
                "<Rule ID=\"a\" CeilingRate=\"50\"/><Rule ID=\"b\" CeilingRate=\"50\"/></RuleRoot></RuleSet></Rules>")),
            1);
  // Bandwidth 100 gives the root 100 × 1024 = 102400 bytes; each 50 percent child gets 51200.
  EXPECT_EQ(subject.Ceiling(1), 102400);
  EXPECT_EQ(subject.Ceiling(2), 51200);
  EXPECT_EQ(subject.Ceiling(3), 51200);
  // "yes" switches shaping on, so a request on a leaf is counted.
  EXPECT_TRUE(subject.Shapes("a"));
}

// A rule without ID, or with one too long to keep whole, is skipped with everything below it; its
// siblings stay.
TEST(TrafficShapeConfig, ARuleWithoutIdDropsItsSubtree) {
  Subject subject;
  LogCapture log;
  // An ID of TRAFFICSHAPE_ID_SIZE characters leaves no room for a terminator and is refused.
  std::string longId(TRAFFICSHAPE_ID_SIZE, 'n');
  ASSERT_EQ(subject.Configure(Document(
                "<Rules><RuleSet><RuleRoot ID=\"Root\" Bandwidth=\"100\"><Rule ID=\"a\"><Rule ID=\"a1\"/></Rule>"
                "<Rule CeilingRate=\"50\"><Rule ID=\"lost\"/></Rule><Rule ID=\"" + longId + "\"><Rule ID=\"lost\"/></Rule>"
                "<Rule ID=\"b\"/></RuleRoot></RuleSet></Rules>")),
            1);
  EXPECT_TRUE(log.Has("Traffic shape ID too long"));
  // The ID is not cut down to fit: no class exists under its first TRAFFICSHAPE_ID_SIZE - 1
  // characters.
  EXPECT_EQ(subject.ClassHandle(longId.substr(0, TRAFFICSHAPE_ID_SIZE - 1).c_str()), 0);
  EXPECT_GT(subject.ClassHandle("a1"), 0);
  EXPECT_GT(subject.ClassHandle("b"), 0);
  // Both rules named "lost" sit below a skipped rule and are dropped with it.
  EXPECT_EQ(subject.ClassHandle("lost"), 0);
  EXPECT_EQ(subject.ClassHandle("a"), 0);  // not a leaf
  EXPECT_EQ(subject.Ceiling(5), -1);       // Root, a, a1, b: four rules
}

// The set's window and direction: "22:00" alone runs to midnight.
TEST(TrafficShapeConfig, TimeSpanAndDirectionChooseWhenAndWhereASetApplies) {
  struct {
    int minute;
    bool night;
  } times[] = {{21 * 60 + 59, false}, {22 * 60, true}, {23 * 60 + 30, true}, {23 * 60 + 59, true}, {0, false}, {6 * 60, false}};
  for (const auto& t : times) {
    Subject subject;
    subject.minute = t.minute;
    ASSERT_EQ(subject.Configure(Document(
                  "<Rules><RuleSet ID=\"Night\"><RuleRoot ID=\"Root\"/><TimeSpan><StartTime>22:00</StartTime></TimeSpan>"
                  "<Direction>incoming</Direction></RuleSet><RuleSet ID=\"Odd\"><RuleRoot ID=\"Root\"/>"
                  "<Direction>Sideways</Direction></RuleSet></Rules>")),
              1);
    // Only the Night set is incoming, so a set is active in that direction exactly while the
    // window is open.
    EXPECT_EQ(subject.Active(DOWN) != nullptr, t.night) << t.minute;
    if (t.minute == 22 * 60) {
      EXPECT_NE(subject.Active(UP), nullptr) << t.minute;  // an unknown direction stays Outgoing
    }
  }
}

TEST(TrafficShapeConfig, SwitchesFollowTheirWordsAndAbsenceKeepsTheDefaults) {
  struct Case {
    const char* switches;
    bool shapes;
  } cases[] = {
      {"", false},
      {"<Enabled>TRUE</Enabled>", true},
      {"<ENABLED>on</ENABLED>", true},
      {"<Enabled>maybe</Enabled>", false},
      {"<Enabled>1</Enabled><Enabled>0</Enabled>", false},
  };
  for (const Case& c : cases) {
    Subject subject;
    std::string rules = "<Rules><RuleSet><RuleRoot ID=\"Root\" Bandwidth=\"10\"><Rule ID=\"a\"/></RuleRoot></RuleSet></Rules>";
    ASSERT_EQ(subject.Configure(Document(c.switches + rules)), 1) << c.switches;
    EXPECT_EQ(subject.Shapes("a"), c.shapes) << c.switches;
  }
}

TEST(TrafficShapeConfig, UnknownSwitchesAreReportedAndEmptyRulesKeepTheSets) {
  Subject subject;
  LogCapture log;
  // The unknown Speed element is logged by name, Objects is not, and parsing still succeeds.
  ASSERT_EQ(subject.Configure(Document(Leaves("<Speed>3</Speed>"), Entry("x", ""))), 1);
  EXPECT_TRUE(log.Has("Unknown config traffic shape function [Speed]"));
  EXPECT_FALSE(log.Has("[Objects]"));
  EXPECT_TRUE(log.Has("Successfully parsed traffic shape rules"));
  // A Rules element holding only a comment keeps the sets from the previous configuration, so
  // "peers" is still found.
  ASSERT_EQ(subject.Configure(Document("<Rules><!-- none --></Rules>")), 1);
  EXPECT_GT(subject.ClassHandle("peers"), 0);
  // A Rules element with a child that is not a RuleSet leaves no active set.
  ASSERT_EQ(subject.Configure(Document("<Rules><Other/></Rules>")), 1);
  EXPECT_EQ(subject.Active(), nullptr);
}

// Numbers out of range are logged and left at the defaults (a ceiling of 0%); nothing else breaks.
TEST(TrafficShapeConfig, NumbersOutOfRangeAreLoggedAndIgnored) {
  struct Case {
    const char* attributes;  // of the second of two leaves, before its CeilingRate 50
    const char* logged;
    int64_t secondCeiling;
  } cases[] = {
      {"CeilingRate=\"-5\"", "CeilingRate [-5] outside", 0},
      {"AssuredRate=\"99999999999\"", "AssuredRate [99999999999] outside", 51200},
      {"Priority=\"-99999999999\"", "Priority [-99999999999] outside", 51200},
      {"CeilingRate=\"2000000\"", "rate 2000000% outside", 0},
  };
  for (const Case& c : cases) {
    Subject subject;
    LogCapture log;
    std::string rules = std::string("<Rules><RuleSet><RuleRoot ID=\"Root\" Bandwidth=\"100\"><Rule ID=\"a\" CeilingRate=\"50\"/>") +
                        "<Rule ID=\"b\" " + c.attributes + " CeilingRate=\"50\"/></RuleRoot></RuleSet></Rules>";
    ASSERT_EQ(subject.Configure(Document(rules)), 1) << c.attributes;
    EXPECT_TRUE(log.Has(c.logged)) << c.attributes << "\n" << log.Text();
    EXPECT_EQ(subject.Ceiling(3), c.secondCeiling) << c.attributes;
  }
  // Each bandwidth is refused and logged, leaving the root's ceiling at 0.
  for (const char* bandwidth : {"-1", "99999999999999999999", "9007199254740992"}) {
    Subject subject;
    LogCapture log;
    ASSERT_EQ(subject.Configure(Document(std::string("<Rules><RuleSet><RuleRoot ID=\"Root\" Bandwidth=\"") + bandwidth +
                                         "\"/></RuleSet></Rules>")),
              1);
    EXPECT_EQ(subject.Ceiling(1), 0) << bandwidth;
    EXPECT_TRUE(log.Has("outside")) << bandwidth;
  }
}

// Rules nest TSHAPECFG_MAX_DEPTH levels below the root; a deeper one goes with its subtree.
TEST(TrafficShapeConfig, RuleNestingIsCapped) {
  std::string chain;
  // Builds TSHAPECFG_MAX_DEPTH + 4 rules, each nested directly inside the previous one.
  for (int level = 1; level <= TSHAPECFG_MAX_DEPTH + 4; level++) chain += "<Rule ID=\"r" + std::to_string(level) + "\">";
  for (int level = 1; level <= TSHAPECFG_MAX_DEPTH + 4; level++) chain += "</Rule>";
  Subject subject;
  LogCapture log;
  ASSERT_EQ(subject.Configure(Document("<Rules><RuleSet><RuleRoot ID=\"Root\">" + chain + "</RuleRoot></RuleSet></Rules>")), 1);
  // r at TSHAPECFG_MAX_DEPTH is the deepest kept and, with its children gone, is a leaf with a
  // handle; the next level is skipped with everything under it.
  std::string deepest = "r" + std::to_string(TSHAPECFG_MAX_DEPTH);
  std::string skipped = "r" + std::to_string(TSHAPECFG_MAX_DEPTH + 1);
  EXPECT_GT(subject.ClassHandle(deepest.c_str()), 0);
  EXPECT_EQ(subject.ClassHandle(skipped.c_str()), 0);
  EXPECT_TRUE(log.Has("Traffic shape rule '" + skipped + "' nested deeper than"));
}

TEST(TrafficShapeConfig, WithoutTheSectionOrASourceNameConfigurationFails) {
  {
    Subject subject;
    LogCapture log;
    // With no settings document the call returns 0 without logging that no rules were found.
    EXPECT_EQ(Torrent_ConfigureTrafficShape(nullptr, subject.base, ""), 0);
    EXPECT_FALSE(log.Has("No traffic shape rules detected"));
  }
  {
    Subject subject;
    LogCapture log;
    // A TrafficShape section without Rules returns 0 and logs it.
    EXPECT_EQ(subject.Configure("<Application><TrafficShape/></Application>"), 0);
    EXPECT_TRUE(log.Has("No traffic shape rules detected"));
  }
  {
    // A base without a shaper gets an empty, disabled one of its own.
    Base* base = nullptr;
    Base_Create(&base);
    Xml* settings = nullptr;
    Xml_Create(&settings);
    Xml_Parse(settings, "<Application/>");
    // Returns 0, yet the base now has a shaper.
    EXPECT_EQ(Torrent_ConfigureTrafficShape(settings, base, ""), 0);
    EXPECT_NE(Base_GetTrafficShape(base), nullptr);
    Xml_Destroy(&settings);
    Base_Destroy(&base);
  }
  {
    // The rules stay in force, no class is bound.
    Subject subject("");
    LogCapture log;
    // The rules are applied but the binding cannot be, and the call returns 0.
    EXPECT_EQ(subject.Configure(Document(Leaves(), Entry("", "<TrafficShapeRule>peers</TrafficShapeRule>"))), 0);
    EXPECT_TRUE(log.Has("Content does not contain source"));
    EXPECT_GT(subject.ClassHandle("peers"), 0);
    EXPECT_EQ(subject.Bound(BASE_SHAPE_PEER), 0);
  }
}

// The override URL's document serves when it holds the section; every other answer falls back to
// the settings document.
TEST(TrafficShapeConfig, OverrideDocumentIsFetchedAndFallsBackToTheSettings) {
  std::string override = Document("<Rules><RuleSet><RuleRoot ID=\"Root\" Bandwidth=\"200\"/></RuleSet></Rules>");
  std::string nested;
  // More levels than XML_MAX_NESTING, so the fetched document fails to parse.
  for (int level = 0; level < XML_MAX_NESTING + 10; level++) nested += "<a>";
  LoopbackServer server([&](LoopbackConnection& connection) {
    std::string request = connection.ReadRequest();
    // rfind at position 0 tests whether the request line starts with the path; any other path gets
    // an empty body and a 404.
    std::string body = request.rfind("GET /override.xml ", 0) == 0 ? override
                       : request.rfind("GET /nested.xml ", 0) == 0 ? nested
                       : request.rfind("GET /plain.xml ", 0) == 0 ? std::string("<Application><User/></Application>")
                                                                   : std::string();
    connection.Send(body.empty() ? "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                                 : "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  struct Case {
    const char* path;
    int64_t rootBytes;
    const char* logged;
  } cases[] = {
      {"/override.xml", 200 * 1024, "Retrieved TrafficShapeOverride"},
      {"/missing.xml", 100 * 1024, "Unable to WebGet() TrafficShapeOverride"},
      {"/nested.xml", 100 * 1024, "does not parse, the settings serve"},
      {"/plain.xml", 100 * 1024, "has no traffic shape section, the settings serve"},
  };
  std::string settings = Document("<Rules><RuleSet><RuleRoot ID=\"Root\" Bandwidth=\"100\"/></RuleSet></Rules>");
  for (const Case& c : cases) {
    Subject subject;
    LogCapture log;
    EXPECT_EQ(subject.Configure(settings, server.Url(c.path)), 1) << c.path;
    EXPECT_EQ(subject.Ceiling(1), c.rootBytes) << c.path;
    EXPECT_TRUE(log.Has(c.logged)) << c.path << "\n" << log.Text();
  }
}

}  // namespace
