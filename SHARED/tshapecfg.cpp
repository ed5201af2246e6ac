/*
 * Loads the traffic-shaping section of an XML document into the base's shaper, then binds the
 * base's content to shape classes. Torrent_ConfigureTrafficShape uses a document fetched from the
 * override URL when that works, else the settings. ReadSection walks the section's child elements
 * under the shaper's lock, and ReadSwitch dispatches each one by name. "Rules" replaces the rule
 * sets, each a root holding nested rules to a limited depth. BindClasses then finds the "Objects"
 * entry whose MetaFile matches the content's source file name and sets the peer and web-seed
 * classes from it. Values that are absent, too long or out of range are logged or skipped; none of
 * them stops the reading.
 */
#include "SHARED/tshapecfg.h"

#include <climits>
#include <cstdint>

#include "BASE/assoclist.h"
#include "BASE/base.h"
#include "BASE/content.h"
#include "BASE/trafshap.h"
#include "corelib/debug.h"
#include "corelib/text.h"
#include "corelib/url.h"
#include "corelib/webget.h"
#include "corelib/xml.h"

static const char THIS_MODULE[] = "SHARED/tshapecfg";

namespace {

constexpr char kSection[] = "Application.TrafficShape";
constexpr char kObjects[] = "Application.TrafficShape.Objects";
constexpr int kTextSize = 1024;  // an attribute or a value is read this far before its length is judged

// ---- Document access --------------------------------------------------------------------------

const char* NameOf(XmlNode* node) {
  // An unnamed node gives "", so the name comparisons below never see null.
  const char* name = nullptr;
  Xml_GetName(node, &name);
  return name ? name : "";
}

const char* ValueOf(XmlNode* node) {
  // A null node gives "", which lets callers pass the result of Child directly, as for a missing
  // StartTime or EndTime.
  const char* value = "";
  if (node) Xml_GetValue(node, &value);
  return value;
}

bool IsElement(XmlNode* node) {
  int type = 0;
  Xml_GetType(node, &type);
  // Text and other non-element nodes fail this, so the walks below skip them.
  return type == XML_ELEMENT;
}

XmlNode* FirstChild(XmlNode* node) {
  XmlNode* child = nullptr;
  Xml_FirstChild(node, &child);
  return child;
}

XmlNode* Next(XmlNode* node) {
  XmlNode* sibling = nullptr;
  Xml_NextSibling(node, &sibling);
  return sibling;
}

// The first element from node on (node and its later siblings) named so, letter case ignored.
XmlNode* ElementFrom(XmlNode* node, const char* name) {
  for (; node; node = Next(node))
    if (IsElement(node) && Text_CompareNoCase(NameOf(node), name) == 0) return node;
  return nullptr;
}

XmlNode* Child(XmlNode* parent, const char* name) { return ElementFrom(FirstChild(parent), name); }

// A decoded attribute; false when it is absent, or too long for out (logged).
bool Attribute(XmlNode* node, const char* name, char* out, int size) {
  // The value is read into a larger buffer first, so a value too long for out can be logged and
  // told apart from an absent one.
  char text[kTextSize];
  out[0] = 0;
  if (!Xml_GetAttribute(node, name, text, sizeof text)) return false;
  if (Text_Copy(out, text, size)) return true;
  Debug_Print("Traffic shape %s too long, ignored [%.60s]\n", name, text);
  out[0] = 0;
  return false;
}

bool HasAttribute(XmlNode* node, const char* name) {
  char text[2];
  return Xml_GetAttribute(node, name, text, sizeof text) == 1;
}

// A decoded element text; false when it is too long for out (logged).
bool ElementText(XmlNode* node, char* out, int size) {
  if (Xml_DecodeValue(ValueOf(node), out, size)) return true;
  Debug_Print("Traffic shape %s too long, ignored [%.60s]\n", NameOf(node), out);
  out[0] = 0;
  return false;
}

// A decimal attribute between low and high; false when it is absent, or outside them (logged).
bool Number(XmlNode* node, const char* name, const char* rule, int64_t low, int64_t high, int64_t* value) {
  char text[kTextSize];
  if (!Xml_GetAttribute(node, name, text, sizeof text)) return false;
  *value = Text_ToInteger(text);
  // The bounds are inclusive: a CeilingRate of "-5" against a low of 0 is logged and the rate left
  // unset. value is written even then, but callers use it only on true.
  if (*value >= low && *value <= high) return true;
  Debug_Print("Traffic shape rule '%s': %s [%.60s] outside %I64d to %I64d, ignored\n", rule, name, text, low, high);
  return false;
}

// ---- Rules ------------------------------------------------------------------------------------

struct Rules {
  // The shaper and the rule set being read, passed together through the recursion.
  TrafficShape* shaper;
  TSRuleSet* set;
};

// A rule's class name; false (the rule skipped with its subtree) without one.
bool RuleId(XmlNode* node, char* id) { return Attribute(node, "ID", id, TRAFFICSHAPE_ID_SIZE); }

// Each flag changes only when its attribute is present; text that is not a flag counts as 1.
void ReadFlags(Rules& r, XmlNode* node, int index) {
  char text[kTextSize];
  if (Xml_GetAttribute(node, "AllowBorrow", text, sizeof text))
    TrafficShape_SetAllowBorrow(r.shaper, r.set, index, Text_ToFlag(text, 1));
  if (Xml_GetAttribute(node, "Regulated", text, sizeof text))
    TrafficShape_SetRegulated(r.shaper, r.set, index, Text_ToFlag(text, 1));
}

// Declared ahead because ReadRule and ReadChildren call each other.
void ReadChildren(Rules& r, XmlNode* parent, int parentIndex, int depth);

void ReadRule(Rules& r, XmlNode* node, int parentIndex, int depth) {
  char id[TRAFFICSHAPE_ID_SIZE];
  // The ID is read before the depth check so the log can name the skipped rule.
  if (!RuleId(node, id)) return;
  if (depth > TSHAPECFG_MAX_DEPTH) {
    Debug_Print("Traffic shape rule '%s' nested deeper than %d levels, skipped with the rules below it\n", id,
                TSHAPECFG_MAX_DEPTH);
    return;
  }
  int index = 0;
  // When the shaper refuses the rule, its attributes and every rule below it are skipped.
  if (!TrafficShape_AddRule(r.shaper, r.set, parentIndex, id, &index)) return;
  int64_t value = 0;
  // Both rates are limited to 0 through INT_MAX and the priority to the int range, so each cast to
  // int keeps the value.
  if (Number(node, "CeilingRate", id, 0, INT_MAX, &value)) TrafficShape_SetCeilingRate(r.shaper, r.set, index, int(value));
  if (Number(node, "AssuredRate", id, 0, INT_MAX, &value)) TrafficShape_SetAssuredRate(r.shaper, r.set, index, int(value));
  if (Number(node, "Priority", id, INT_MIN, INT_MAX, &value)) TrafficShape_SetPriority(r.shaper, r.set, index, int(value));
  ReadFlags(r, node, index);
  // The root's children start at depth 1, so a rule at depth TSHAPECFG_MAX_DEPTH + 1 is skipped
  // along with its subtree.
  ReadChildren(r, node, index, depth + 1);
}

void ReadChildren(Rules& r, XmlNode* parent, int parentIndex, int depth) {
  // Only elements named "Rule" (letter case ignored) are read; other siblings are passed over.
  for (XmlNode* node = Child(parent, "Rule"); node; node = ElementFrom(Next(node), "Rule"))
    ReadRule(r, node, parentIndex, depth);
}

void ReadRoot(Rules& r, XmlNode* node) {
  char id[TRAFFICSHAPE_ID_SIZE];
  int index = 0;
  // Without an ID, or when the root cannot be created, the set gets no rules, yet its rates are
  // still computed afterwards.
  if (!RuleId(node, id) || !TrafficShape_CreateRoot(r.shaper, r.set, id, &index)) return;
  int64_t kilobytes = 0;
  // The bandwidth is given in kilobytes and may use the full 64-bit range.
  if (Number(node, "Bandwidth", id, 0, INT64_MAX, &kilobytes)) TrafficShape_SetRootBandwidthKB(r.shaper, r.set, index, kilobytes);
  char text[kTextSize];
  int mode = 0;
  // A mode that does not parse is ignored without a log line.
  if (Xml_GetAttribute(node, "PriorityMode", text, sizeof text) && TrafficShape_ParsePriorityMode(text, &mode))
    TrafficShape_SetPriorityMode(r.shaper, r.set, mode);
  ReadFlags(r, node, index);
  ReadChildren(r, node, index, 1);
}

void ReadRuleSet(TrafficShape* shaper, XmlNode* node) {
  char id[TRAFFICSHAPE_ID_SIZE];
  // Attribute leaves id empty when it is absent or too long, so the set is then added with an
  // empty ID.
  Attribute(node, "ID", id, sizeof id);
  Rules r{shaper, nullptr};
  TrafficShape_AddRuleSet(shaper, id, &r.set);
  if (XmlNode* root = Child(node, "RuleRoot")) ReadRoot(r, root);
  // Rates are computed once every rule of the set is in, before the time span and direction are
  // set.
  TrafficShape_ComputeRates(shaper, r.set);
  if (XmlNode* span = Child(node, "TimeSpan"))
    TrafficShape_SetTimeSpan(shaper, r.set, ValueOf(Child(span, "StartTime")), ValueOf(Child(span, "EndTime")));
  int direction = 0;
  XmlNode* text = Child(node, "Direction");
  if (text && TrafficShape_ParseDirection(ValueOf(text), &direction)) TrafficShape_SetDirection(shaper, r.set, direction);
}

// Children that are rule sets replace every set; without a child element the sets stay.
void ReadRuleSets(TrafficShape* shaper, XmlNode* rules) {
  XmlNode* first = FirstChild(rules);
  while (first && !IsElement(first)) first = Next(first);
  if (!first) return;
  // The sets are cleared once before reading. Child elements not named exactly "RuleSet" are
  // ignored, yet they still count for clearing: a Rules element holding only <Foo/> removes every
  // set and adds none.
  TrafficShape_ClearRuleSets(shaper);
  for (XmlNode* node = first; node; node = Next(node))
    if (IsElement(node) && Text_Compare(NameOf(node), "RuleSet") == 0) ReadRuleSet(shaper, node);
}

void ReadSwitch(TrafficShape* shaper, XmlNode* node) {
  const char* name = NameOf(node);
  const char* value = ValueOf(node);
  // Names match with letter case ignored. Flags that do not parse count as off, except
  // AllowAssuredBorrow, which counts as on.
  if (Text_CompareNoCase(name, "Enabled") == 0) {
    TrafficShape_SetEnabled(shaper, Text_ToFlag(value, 0));
  } else if (Text_CompareNoCase(name, "Logging") == 0) {
    TrafficShape_SetLogging(shaper, Text_ToFlag(value, 0));
  } else if (Text_CompareNoCase(name, "Verbose") == 0) {
    TrafficShape_SetVerbose(shaper, Text_ToFlag(value, 0));
  } else if (Text_CompareNoCase(name, "AllowAssuredBorrow") == 0) {
    TrafficShape_SetAllowAssuredBorrow(shaper, Text_ToFlag(value, 1));
  } else if (Text_CompareNoCase(name, "StatusInterval") == 0) {
    TrafficShape_SetStatusInterval(shaper, Text_ToFloat(value));
  } else if (Text_CompareNoCase(name, "Rules") == 0) {
    ReadRuleSets(shaper, node);
  } else if (Text_CompareNoCase(name, "Objects") != 0) {  // the bindings, read on their own
    Debug_Print("Unknown config traffic shape function [%s]\n", name);
  }
}

// The section's first child element; null when the document has none.
XmlNode* SectionOf(Xml* document) {
  XmlNode* first = nullptr;
  // When the section path is not found, there is no section.
  if (!Xml_FindChildren(document, kSection, &first)) return nullptr;
  while (first && !IsElement(first)) first = Next(first);
  return first;
}

void ReadSection(TrafficShape* shaper, XmlNode* first) {
  // The lock is held across the whole section; the new period and the status print come after it
  // is released.
  TrafficShape_Lock(shaper);
  for (XmlNode* node = first; node; node = Next(node))
    if (IsElement(node)) ReadSwitch(shaper, node);
  TrafficShape_Unlock(shaper);
  TrafficShape_NewPeriod(shaper);
  TrafficShape_PrintStatus(shaper);
  Debug_Print("Successfully parsed traffic shape rules\n");
}

// ---- Classes ----------------------------------------------------------------------------------

// The file-name part of the content's source: after the last "/", ":" or "\".
void SourceFileName(Base* base, char* out, int size) {
  char path[CONTENT_TEXT_SIZE];
  int type = 0;
  Content_GetSource(Base_GetContent(base), &type, path, sizeof path);
  int start = 0;
  // For the source "C:\dir/file.torrent", start ends just after the last "/", giving
  // "file.torrent". A source ending in a separator gives "", which BindClasses reports.
  for (int i = 0; path[i]; i++)
    if (path[i] == '/' || path[i] == ':' || path[i] == '\\') start = i + 1;
  Text_Copy(out, path + start, size);
}

XmlNode* MatchingEntry(Xml* document, const char* fileName) {
  XmlNode* entry = nullptr;
  Xml_FindChildren(document, kObjects, &entry);
  for (; entry; entry = Next(entry)) {
    // Entries that are not elements, or that lack a MetaFile, are passed over. The first entry
    // whose MetaFile equals the name, letter case ignored, wins.
    XmlNode* meta = IsElement(entry) ? Child(entry, "MetaFile") : nullptr;
    char name[CONTENT_TEXT_SIZE];
    if (meta && ElementText(meta, name, sizeof name) && Text_CompareNoCase(name, fileName) == 0) return entry;
  }
  return nullptr;
}

// One "TrafficShapeRule": the peer class, or a web seed's class keyed by its name.
void CollectRule(XmlNode* node, char* peerClass, AssocList* sources) {
  char name[TRAFFICSHAPE_ID_SIZE];
  char type[kTextSize];
  char id[ASSOCLIST_TEXT_SIZE];
  if (!ElementText(node, name, sizeof name)) return;
  // A rule without Type is a peer rule. With several peer rules, the last one read sets the class,
  // and unknown types are ignored.
  if (!Xml_GetAttribute(node, "Type", type, sizeof type)) Text_Copy(type, "Peer", sizeof type);
  if (Text_Compare(type, "Peer") == 0) {
    Text_Copy(peerClass, name, TRAFFICSHAPE_ID_SIZE);
  } else if (Text_Compare(type, "ReliableSource") == 0) {
    // A ReliableSource without an ID uses its class name as the ID; one whose ID is too long is
    // dropped.
    if (!HasAttribute(node, "ID"))
      AssocList_Set(sources, name, name);
    else if (Attribute(node, "ID", id, sizeof id))
      AssocList_Set(sources, name, id);
  }
}

void BindEntry(Base* base, XmlNode* entry) {
  char peerClass[TRAFFICSHAPE_ID_SIZE] = "";
  AssocList* sources = nullptr;
  AssocList_Create(&sources);
  for (XmlNode* node = Child(entry, "TrafficShapeRule"); node; node = ElementFrom(Next(node), "TrafficShapeRule"))
    CollectRule(node, peerClass, sources);
  // The peer class is set even when no peer rule was found, and is then empty.
  Base_SetShapeClass(base, BASE_SHAPE_PEER, nullptr, peerClass);
  char className[ASSOCLIST_TEXT_SIZE], id[ASSOCLIST_TEXT_SIZE];
  int position = 0;
  for (int more = AssocList_First(sources, &position); more; more = AssocList_Next(sources, &position))
    if (AssocList_GetEntry(sources, position, className, sizeof className, id, sizeof id))
      Base_SetShapeClass(base, BASE_SHAPE_WEBSEED, id, className);
  AssocList_Destroy(&sources);
}

int BindClasses(Xml* document, Base* base) {
  char fileName[CONTENT_TEXT_SIZE];
  SourceFileName(base, fileName, sizeof fileName);
  if (!fileName[0]) {
    Debug_Print("Content does not contain source\n");
    return 0;
  }
  // An Objects list with no matching entry still counts as success; only a content without a
  // source name gives 0.
  if (XmlNode* entry = MatchingEntry(document, fileName)) BindEntry(base, entry);
  return 1;
}

// ---- The document -----------------------------------------------------------------------------

// The override document when it can be fetched, parses and holds the section; else null (logged).
Xml* FetchOverride(const char* url) {
  char shown[WEBGET_TEXT_SIZE];
  // The masked copy serves only the log lines; the fetch uses the full URL.
  Url_MaskSecrets(url, shown, sizeof shown);
  uint8_t* body = nullptr;
  int64_t length = 0;
  int status = 0;
  // The body is limited to XML_MAX_TEXT bytes.
  if (!WebGet_FetchToMemory(url, nullptr, XML_MAX_TEXT, &body, &length, nullptr, 0, &status, nullptr, 0)) {
    Debug_Print("Unable to WebGet() TrafficShapeOverride '%s'\n", shown);
    return nullptr;
  }
  Debug_Print("Retrieved TrafficShapeOverride '%s'\n", shown);
  Xml* document = nullptr;
  Xml_Create(&document);
  bool parsed = Xml_Parse(document, reinterpret_cast<const char*>(body)) == 1;
  // The body is freed whether or not it parsed.
  WebGet_FreeBody(&body, length);
  if (parsed && SectionOf(document)) return document;
  Debug_Print(parsed ? "TrafficShapeOverride '%s' has no traffic shape section, the settings serve\n"
                     : "TrafficShapeOverride '%s' does not parse, the settings serve\n",
              shown);
  Xml_Destroy(&document);
  return nullptr;
}

}  // namespace

int Torrent_ConfigureTrafficShape(Xml* settings, Base* base, const char* overrideUrl) {
  CHECK_POINTER(base);
  CHECK_POINTER(overrideUrl);
  // An empty URL skips the fetch, and a failed fetch falls back to the settings.
  Xml* fetched = overrideUrl[0] ? FetchOverride(overrideUrl) : nullptr;
  Xml* document = fetched ? fetched : settings;
  // Without any document, no shaper is created.
  if (!document) return 0;
  // The shaper is created even when the document turns out to have no section.
  Base_CreateTrafficShape(base);
  int result = 0;
  if (XmlNode* first = SectionOf(document)) {
    ReadSection(Base_GetTrafficShape(base), first);
    result = BindClasses(document, base);
  }
  // Only the fetched document is destroyed here; the settings are left to the caller.
  if (fetched) Xml_Destroy(&fetched);
  // The result is 0 both when the section is missing and when the content has no source name.
  if (!result) Debug_Print("No traffic shape rules detected\n");
  return result;
}
