// XML documents: a forgiving in-place reader, dotted-path lookups and an indenting writer.
#include "corelib/xml.h"

#include <cstring>
#include <string>
#include <vector>

#include "corelib/crc.h"
#include "corelib/debug.h"
#include "corelib/file.h"
#include "corelib/memory.h"
#include "corelib/pool.h"
#include "corelib/text.h"
#include "corelib/thread.h"

static const char THIS_MODULE[] = "corelib/xml";
DEBUG_CLASS(Xml_Class, "corelib/xml");
static const char XmlNode_Tag[] = "XmlNodeStruct";

static const int XML_POOL_GROWTH = 100;
static const int XML_DEFAULT_INDENT = 4;
static const int XML_MAX_INDENT = 80;
static const int XML_CAPPED_INDENT = 70;
static const int XML_PARSE_SLACK = 10;
static const int XML_WRITE_MARGIN = 10;
static const char XML_LINE_END[] = "\n";
static const char XML_TEMPORARY_SUFFIX[] = ".tmp";

struct XmlNode {
  const char* structTag;
  char* prefix;
  char* name;
  char* attributes;
  uint32_t nameKey;
  int nameLength;
  int type;
  char* value;
  int64_t valueCapacity;  // size of an owned value buffer, 0 when the value points into the text
  XmlNode* firstChild;
  XmlNode* nextSibling;
  XmlNode* parent;
};

// Header of a text buffer owned by the document; the bytes follow it.
struct XmlText {
  XmlText* next;
  int64_t size;
};

struct Xml {
  const char* classHandle;
  int shortEmpty;
  File* file;
  char path[FILE_NAME_SIZE];
  int indentWidth;
  char indent[XML_MAX_INDENT + 1];
  int nodeCount;
  XmlNode* top;
  XmlText* texts;
  Pool* nodes;
};

#define CHECK_NODE(node)                                                     \
  do {                                                                       \
    CHECK_POINTER(node);                                                     \
    Debug_SetLocation(THIS_MODULE, __LINE__);                                \
    Debug_CheckTag((node), (node)->structTag, XmlNode_Tag);                  \
  } while (0)

namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) < '!'; }

const char* FindSequence(const char* from, const char* end, const char* sequence) {
  int64_t length = int64_t(std::strlen(sequence));
  for (const char* p = from; end - p >= length; p++)
    if (std::memcmp(p, sequence, size_t(length)) == 0) return p;
  return nullptr;
}

void CutTrailingBlanks(char* start, char* stop) {
  while (stop > start && IsBlank(stop[-1])) *--stop = 0;
}

// Owned texts

char* OwnText(Xml* xml, int64_t size) {
  auto* text = static_cast<XmlText*>(MEMORY_ALLOC(int64_t(sizeof(XmlText)) + size));
  text->size = size;
  text->next = xml->texts;
  xml->texts = text;
  return reinterpret_cast<char*>(text + 1);
}

char* CopyText(Xml* xml, const char* text, int64_t length) {
  char* copy = OwnText(xml, length + 1);
  std::memcpy(copy, text, size_t(length));
  return copy;
}

void FreeTexts(Xml* xml) {
  while (xml->texts) {
    XmlText* text = xml->texts;
    xml->texts = text->next;
    MEMORY_FREE(text, int64_t(sizeof(XmlText)) + text->size);
  }
}

// Nodes

void SetName(XmlNode* node, char* name) {
  char* colon = std::strchr(name, ':');
  if (colon) {
    *colon = 0;
    node->prefix = name;
    name = colon + 1;
  }
  node->name = name;
  node->nameLength = int(std::strlen(name));
  node->nameKey = Crc_ComputeName(name, 0);
}

bool IsNamed(const XmlNode* node, const char* name, uint32_t key, int length) {
  return node->nameKey == key && node->nameLength == length && Text_CompareNoCase(node->name, name) == 0;
}

XmlNode* LastOf(XmlNode* node) {
  while (node && node->nextSibling) node = node->nextSibling;
  return node;
}

// Links a new node after previous, or as the parent's (or the top level's) last child.
XmlNode* NewNode(Xml* xml, XmlNode* parent, XmlNode* previous) {
  auto* node = static_cast<XmlNode*>(Pool_Alloc(xml->nodes, int(sizeof(XmlNode)), THIS_MODULE, __LINE__));
  *node = XmlNode{};
  node->structTag = XmlNode_Tag;
  node->type = XML_ELEMENT;
  xml->nodeCount++;
  if (!previous) previous = LastOf(parent ? parent->firstChild : xml->top);
  if (previous) {
    node->parent = previous->parent;
    node->nextSibling = previous->nextSibling;
    previous->nextSibling = node;
  } else if (parent) {
    node->parent = parent;
    parent->firstChild = node;
  } else {
    xml->top = node;
  }
  return node;
}

bool HasValue(const XmlNode* node) { return node->value && node->value[0]; }

// Children of elements are one level deeper; processing instructions and declarations are transparent.
int LevelsBelow(const XmlNode* node) { return node->type == XML_ELEMENT ? 1 : 0; }

// Document order without recursion: the next node after node's subtree, climbing through parents
// (closed, in order, by leave) until one has a following sibling; null at the end of the walk.
template <class Leave>
XmlNode* NextAfterSubtree(XmlNode* node, const XmlNode* stopParent, Leave leave) {
  while (node && !node->nextSibling) {
    node = node->parent;
    if (node == stopParent) return nullptr;
    leave(node);
  }
  return node ? node->nextSibling : nullptr;
}

// Visits every node from top in document order with its depth while visit returns true; leave
// runs once a node's subtree is done (for a node without children, right after its visit).
template <class Visit, class Leave>
void WalkTree(XmlNode* top, Visit visit, Leave leave) {
  int depth = 0;
  for (XmlNode* node = top; node && visit(node, depth);) {
    if (node->firstChild) {
      depth += LevelsBelow(node);
      node = node->firstChild;
      continue;
    }
    leave(node, depth);
    node = NextAfterSubtree(node, nullptr, [&](XmlNode* parent) {
      depth -= LevelsBelow(parent);
      leave(parent, depth);
    });
  }
}

void IgnoreLeave(const XmlNode*, int) {}

// Tokenizer

struct Tag {
  char* text;       // the tag's text between "<" and ">", blanks trimmed, terminated
  char* following;  // the text after the tag, leading blanks skipped
};

struct Scanner {
  char* cursor;
  char* end;  // the terminator of the document's text
  char* run;  // the start of the text run before the next tag
  bool noDataEnd;  // no "]]>" follows the cursor
};

// Finds the next tag; the text run before it is ended (and its trailing blanks cut). 0 at the end.
int NextTag(Scanner* scanner, Tag* tag) {
  char* p = scanner->cursor;
  for (;;) {
    char* open = static_cast<char*>(std::memchr(p, '<', size_t(scanner->end - p)));
    if (!open) break;
    char* start = open + 1;
    while (start < scanner->end && IsBlank(*start)) start++;
    if (Text_BeginsWithNoCase(start, "![CDATA[") && !scanner->noDataEnd) {
      // Without an end the section is no section; later ones then have none either.
      const char* close = FindSequence(start, scanner->end, "]]>");
      scanner->noDataEnd = !close;
      if (close) {
        p = const_cast<char*>(close) + 3;
        continue;
      }
    }
    if (Text_BeginsWithNoCase(start, "BR>")) {
      p = start + 3;
      continue;
    }
    char* stop = start;
    while (stop < scanner->end && *stop != '>' && *stop != '<') stop++;
    if (stop == scanner->end) break;
    if (*stop == '<') {
      p = stop;
      continue;
    }
    *stop = 0;
    CutTrailingBlanks(start, stop);
    *open = 0;
    CutTrailingBlanks(scanner->run, open);
    char* following = stop + 1;
    while (following < scanner->end && IsBlank(*following)) following++;
    tag->text = start;
    tag->following = following;
    scanner->cursor = following;
    scanner->run = following;
    return 1;
  }
  CutTrailingBlanks(scanner->run, scanner->end);
  scanner->cursor = scanner->end;
  return 0;
}

struct TagParts {
  char* name;
  char* attributes;  // null when there are none
  int type;
  bool endTag;
  bool selfClosing;
};

char* SkipBlanks(char* text) {
  while (*text && IsBlank(*text)) text++;
  return text;
}

// A name must read back as the same kind of tag once written: not as an end tag, instruction,
// declaration, comment, character data or line break; not empty after a prefix; not ending in "/"
// (its end tag would be self-closing).
bool IsUsableName(const char* name, int type) {
  size_t length = std::strlen(name);
  if (!length || *name == '/' || *name == '?' || *name == '!') return false;
  if (type == XML_DECLARATION && (*name == '-' || *name == '[')) return false;
  const char* colon = std::strchr(name, ':');
  if (colon && !colon[1]) return false;
  return name[length - 1] != '/' && Text_CompareNoCase(name, "BR") != 0;
}

// Splits a tag's text in place; 0 for comments and tags without a usable name.
int SplitTag(char* text, TagParts* parts) {
  *parts = TagParts{};
  parts->type = XML_ELEMENT;
  if (Text_BeginsWithNoCase(text, "!--")) return 0;
  if (*text == '/') {
    parts->endTag = true;
    text++;
  } else if (*text == '?') {
    parts->type = XML_PROCESSING;
    text = SkipBlanks(text + 1);
    char* last = text + std::strlen(text);
    if (last > text && last[-1] == '?') {
      last[-1] = 0;
      CutTrailingBlanks(text, last - 1);
    }
  }
  if (!parts->endTag && *text == '!') {
    parts->type = XML_DECLARATION;
    text = SkipBlanks(text + 1);
  }
  char* name = text;
  while (*text && !IsBlank(*text)) text++;
  if (*text) {
    *text = 0;
    char* attributes = SkipBlanks(text + 1);
    for (char* last = attributes + std::strlen(attributes); last > attributes && last[-1] == '/';
         last = attributes + std::strlen(attributes)) {
      last[-1] = 0;
      CutTrailingBlanks(attributes, last - 1);
      parts->selfClosing = true;
    }
    if (*attributes) parts->attributes = attributes;
  } else if (text > name && text[-1] == '/') {
    text[-1] = 0;
    parts->selfClosing = true;
  }
  parts->name = name;
  return IsUsableName(name, parts->type);
}

// Parser

struct Level {
  XmlNode* parent;
  XmlNode* last;
};

// An end tag closes the innermost open element when the names match, and with it the processing
// instructions and declarations opened inside it (they have no end tags of their own).
bool CloseElement(std::vector<Level>* levels, const char* endName) {
  const char* colon = std::strchr(endName, ':');
  const char* name = colon ? colon + 1 : endName;
  size_t open = levels->size() - 1;
  while (open > 0 && (*levels)[open].parent->type != XML_ELEMENT) open--;
  if (open == 0 || !IsNamed((*levels)[open].parent, name, Crc_ComputeName(name, 0), Text_Length(name))) return false;
  levels->resize(open);
  return true;
}

int ParseText(Xml* xml, char* text, int64_t length) {
  Scanner scanner{text, text + length, text, false};
  std::vector<Level> levels{{nullptr, nullptr}};
  Tag tag;
  TagParts parts;
  while (NextTag(&scanner, &tag)) {
    if (!SplitTag(tag.text, &parts)) continue;
    if (parts.endTag && CloseElement(&levels, parts.name)) continue;
    if (int(levels.size()) > XML_MAX_NESTING) {
      Debug_PrintError("XML nested deeper than %d levels at offset %I64d\n", XML_MAX_NESTING,
                       int64_t(tag.text - text));
      return 0;
    }
    Level& level = levels.back();
    XmlNode* node = NewNode(xml, level.parent, level.last);
    SetName(node, parts.name);
    node->attributes = parts.attributes;
    node->type = parts.type;
    node->value = tag.following;
    level.last = node;
    if (parts.selfClosing && parts.type == XML_ELEMENT) continue;
    levels.push_back({node, nullptr});
  }
  return 1;
}

// Parses text of the given length in a buffer the document owns, with a terminator after it.
int ParseOwned(Xml* xml, char* text, int64_t length) {
  const void* terminator = std::memchr(text, 0, size_t(length));
  if (terminator) length = static_cast<const char*>(terminator) - text;
  if (ParseText(xml, text, length)) return 1;
  Xml_Clear(xml);
  return 0;
}

int RefuseSize(const char* what, int64_t size) {
  Debug_PrintError("XML %s too large (%I64d bytes, limit %I64d)\n", what, size, XML_MAX_TEXT);
  return 0;
}

int ReadAndParse(Xml* xml, const char* path) {
  int64_t size = int64_t(File_GetSize(xml->file));
  if (size < 0 || size > XML_MAX_TEXT) return RefuseSize("file", size);
  char* text = OwnText(xml, size + 1);
  int64_t done = 0;
  while (done < size) {
    int64_t got = 0;
    if (!File_Read(xml->file, text + done, size - done, &got) || got == 0) break;
    done += got;
  }
  if (done < size) {
    Debug_PrintError("Unable to read [%s] (%I64d of %I64d bytes)\n", path, done, size);
    return 0;
  }
  return ParseOwned(xml, text, size);
}

// Lookups

int FindByName(Xml* xml, const char* name, int depthLimit, int skipFirst, XmlNode* start, XmlNode** found) {
  *found = nullptr;
  XmlNode* node = start ? start : xml->top;
  const XmlNode* stopParent = node ? node->parent : nullptr;
  uint32_t key = Crc_ComputeName(name, 0);
  int length = Text_Length(name);
  int best = depthLimit;
  int depth = 0;
  while (node) {
    bool leaveList = false;
    if (!(skipFirst && node == start) && depth <= best && IsNamed(node, name, key, length)) {
      *found = node;
      best = depth;
      leaveList = true;
    } else if (node->firstChild && (depth < best || node->type == XML_PROCESSING)) {
      depth += LevelsBelow(node);
      node = node->firstChild;
      continue;
    }
    if (leaveList) {
      node = node->parent;
      if (node == stopParent) break;
      depth -= LevelsBelow(node);
    }
    node = NextAfterSubtree(node, stopParent, [&](XmlNode* parent) { depth -= LevelsBelow(parent); });
  }
  return *found != nullptr;
}

int FindPath(Xml* xml, const char* path, bool children, XmlNode** found) {
  *found = nullptr;
  XmlNode* node = xml->top;
  for (const char* component = path; node; component++) {
    int length = Text_FindChar(component, '.');
    if (length < 0) length = Text_Length(component);
    if (length >= XML_NAME_SIZE) {
      Debug_Print("XML path component too long [%s]\n", path);
      return 0;
    }
    char name[XML_NAME_SIZE];
    std::memcpy(name, component, size_t(length));
    name[length] = 0;
    XmlNode* match = nullptr;
    if (!FindByName(xml, name, 1, 0, node, &match)) return 0;
    component += length;
    node = children ? match->firstChild : match;
    if (!*component) {
      *found = node;
      return node != nullptr;
    }
  }
  return 0;
}

// Decoding

struct Entity {
  const char* name;
  char character;
};
const Entity ENTITIES[] = {{"gt;", '>'},    {"lt;", '<'},           {"amp;", '&'}, {"quot;", '"'},
                           {"nbsp;", ' '}, {"copy;", char(169)}, {"apos;", '\''}};

// An entity after "&" at text: its character and the characters it spans.
bool DecodeEntity(const char* text, char* character, int* span) {
  for (const Entity& entity : ENTITIES)
    if (Text_BeginsWithNoCase(text + 1, entity.name)) {
      *character = entity.character;
      *span = 1 + Text_Length(entity.name);
      return true;
    }
  if (text[1] != '#') return false;
  int digits = 0;
  int number = 0;
  while (digits < 4 && text[2 + digits] >= '0' && text[2 + digits] <= '9')
    number = number * 10 + (text[2 + digits++] - '0');
  if (digits < 1 || digits > 3 || text[2 + digits] != ';') return false;
  *character = char(number % 256);
  *span = 3 + digits;
  return true;
}

void ReportUnknown(const char* text) {
  char next[3] = {' ', ' ', ' '};
  for (int i = 0; i < 3 && text[1 + i]; i++) next[i] = text[1 + i];
  Debug_Print("Unknown escape character (%c)[%c%c%c]\n", text[0], next[0], next[1], next[2]);
}

struct Output {
  char* text;
  int size;
  int length;
  bool Put(char c) {
    if (length >= size - 1) return false;
    text[length++] = c;
    return true;
  }
};

// Copies CDATA content after "<![CDATA[" at text; returns where decoding goes on, null when full.
const char* CopyData(const char* text, Output* out) {
  const char* p = text + 9;
  const char* close = std::strstr(p, "]]>");
  const char* stop = close ? close : p + std::strlen(p);
  for (; p < stop; p++)
    if (!out->Put(*p)) return nullptr;
  return close ? close + 3 : stop;
}

// Encoding

void AppendCode(std::string* out, char c) {
  out->append("&#").append(std::to_string(static_cast<unsigned char>(c))).append(";");
}

// Escapes what the reader would take as markup or drop; an attribute value also its backslashes.
std::string Escape(const char* text, bool attribute) {
  std::string out;
  int64_t length = int64_t(std::strlen(text));
  int64_t first = 0;
  int64_t last = length - 1;
  if (!attribute) {
    while (first < length && IsBlank(text[first])) first++;
    while (last >= first && IsBlank(text[last])) last--;
  }
  for (int64_t i = 0; i < length; i++) {
    char c = text[i];
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else if (c == '\r' || c == '\n' || i < first || i > last || (attribute && c == '\\')) AppendCode(&out, c);
    else out += c;
  }
  return out;
}

// Attribute lookup: the value after a whole-word name outside quotes, optional blanks, "=" and blanks.
const char* FindAttributeValue(const char* attributes, const char* name) {
  bool quoted = false;
  bool wordStart = true;
  for (const char* p = attributes; *p; p++) {
    if (*p == '\\' && p[1]) {
      p++;
      wordStart = false;
      continue;
    }
    if (*p == '"') quoted = !quoted;
    if (quoted || *p == '"') {
      wordStart = false;
      continue;
    }
    if (IsBlank(*p)) {
      wordStart = true;
      continue;
    }
    if (wordStart && Text_BeginsWithNoCase(p, name)) {
      const char* after = p + std::strlen(name);
      while (*after && IsBlank(*after)) after++;
      if (*after == '=') {
        after++;
        while (*after && IsBlank(*after)) after++;
        return after;
      }
    }
    wordStart = false;
  }
  return nullptr;
}

// Writing

struct Writer {
  Xml* xml;
  char* buffer;
  int64_t size;
  int64_t length;
  bool cut;

  void Put(const char* text, int64_t count) {
    if (cut) return;
    int64_t room = size - 1 - length;
    if (count > room) {
      count = room;
      cut = true;
    }
    std::memcpy(buffer + length, text, size_t(count));
    length += count;
    buffer[length] = 0;
  }
  void Put(const char* text) { Put(text, int64_t(std::strlen(text))); }
  void Indent(int depth) {
    for (int i = 0; i < depth; i++) Put(xml->indent, xml->indentWidth);
  }
  void Name(const XmlNode* node) {
    if (node->prefix) {
      Put(node->prefix);
      Put(":");
    }
    Put(node->name);
  }
  void Boundary(int which) {
    if (length > size - XML_WRITE_MARGIN)
      Debug_Print("Buffer boundary hit %d (%d vs %d)\n", which, int(length), int(size - XML_WRITE_MARGIN));
  }
};

// A blank keeps a tag text that ends in "]" from forming "]]>", which would end character data
// opened before it; the reader cuts the blank again.
void CloseTag(Writer* w, const char* text) {
  size_t length = std::strlen(text);
  w->Put(length && text[length - 1] == ']' ? " >" : ">");
}

void WriteEndTag(Writer* w, const XmlNode* node) {
  w->Put("</");
  w->Name(node);
  CloseTag(w, node->name);
  w->Put(XML_LINE_END);
}

void WriteOpening(Writer* w, const XmlNode* node, int depth) {
  w->Indent(depth);
  w->Put(node->type == XML_PROCESSING ? "<?" : node->type == XML_DECLARATION ? "<!" : "<");
  w->Name(node);
  const char* last = node->name;
  if (node->attributes && node->attributes[0]) {
    w->Put(" ");
    w->Put(node->attributes);
    last = node->attributes;
  }
  if (node->type == XML_PROCESSING) {
    w->Put("?>");
    w->Put(XML_LINE_END);
  } else if (node->type == XML_DECLARATION) {
    CloseTag(w, last);
    w->Put(XML_LINE_END);
  } else if (!HasValue(node) && !node->firstChild && w->xml->shortEmpty) {
    w->Put(" />");
    w->Put(XML_LINE_END);
  } else {
    CloseTag(w, last);
    if (!HasValue(node) && !node->firstChild) WriteEndTag(w, node);
    else w->Put(HasValue(node) ? node->value : XML_LINE_END);
  }
}

void WriteClosing(Writer* w, const XmlNode* node, int depth) {
  if (node->type == XML_ELEMENT && (HasValue(node) || node->firstChild)) {
    if (!HasValue(node)) w->Indent(depth);
    WriteEndTag(w, node);
  }
  w->Boundary(2);
}

int64_t TextSize(const char* text) { return text ? int64_t(std::strlen(text)) : 0; }

}  // namespace

int Xml_Create(Xml** xml) {
  CHECK_POINTER(xml);
  Xml* made = static_cast<Xml*>(MEMORY_ALLOC(sizeof(Xml)));
  made->classHandle = Xml_Class;
  made->shortEmpty = 1;
  File_Create(&made->file);
  Pool_Create(&made->nodes, THIS_MODULE, __LINE__);
  Pool_SetMemberSize(made->nodes, int(sizeof(XmlNode)));
  Pool_SetBlockCount(made->nodes, XML_POOL_GROWTH);
  *xml = made;
  Xml_SetIndent(made, XML_DEFAULT_INDENT);
  return 1;
}

int Xml_Destroy(Xml** xml) {
  CHECK_POINTER(xml);
  CHECK_OBJECT(*xml, Xml_Class);
  Xml* object = *xml;
  Xml_Clear(object);
  Pool_Destroy(&object->nodes);
  File_Destroy(&object->file);
  *xml = static_cast<Xml*>(MEMORY_FREE(object, sizeof(Xml)));
  return 1;
}

int Xml_Clear(Xml* xml) {
  CHECK_OBJECT(xml, Xml_Class);
  Pool_Reset(xml->nodes);
  FreeTexts(xml);
  xml->top = nullptr;
  xml->nodeCount = 0;
  return 1;
}

int Xml_Load(Xml* xml, const char* path) {
  CHECK_OBJECT(xml, Xml_Class);
  CHECK_POINTER(path);
  Xml_Clear(xml);
  double started = Time_PreciseSeconds();
  if (!File_Open(xml->file, path, FILE_READ | FILE_TEXT)) return 0;
  int parsed = ReadAndParse(xml, path);
  File_Close(xml->file);
  if (!parsed) {
    Xml_Clear(xml);
    return 0;
  }
  Text_Copy(xml->path, path, FILE_NAME_SIZE);
  Debug_Print("XML-overall [%.4f secs]\n", Time_PreciseSeconds() - started);
  return 1;
}

int Xml_Parse(Xml* xml, const char* text) {
  CHECK_OBJECT(xml, Xml_Class);
  CHECK_POINTER(text);
  Xml_Clear(xml);
  int64_t length = int64_t(std::strlen(text));
  if (length > XML_MAX_TEXT) return RefuseSize("text", length);
  char* copy = OwnText(xml, length + XML_PARSE_SLACK);
  std::memcpy(copy, text, size_t(length));
  return ParseOwned(xml, copy, length);
}

static int WriteReplacing(Xml* xml, const char* path, const char* text, int64_t length) {
  char temporary[FILE_NAME_SIZE];
  if (Text_Length(path) + Text_Length(XML_TEMPORARY_SUFFIX) >= FILE_NAME_SIZE) {
    Debug_PrintError("Path too long [%s]\n", path);
    return 0;
  }
  Text_Copy(temporary, path, FILE_NAME_SIZE);
  Text_Append(temporary, XML_TEMPORARY_SUFFIX, FILE_NAME_SIZE);
  if (!File_Open(xml->file, temporary, FILE_WRITE | FILE_TEXT)) {
    Debug_PrintError("Unable to open [%s]\n", temporary);
    return 0;
  }
  int64_t done = 0;
  int written = File_Write(xml->file, text, length, &done) && done == length && File_Truncate(xml->file) &&
                File_Flush(xml->file);
  written = File_Close(xml->file) && written;
  if (written && File_Replace(xml->file, temporary, path)) return 1;
  File_Erase(xml->file, temporary);
  Debug_PrintError("Unable to save [%s]\n", path);
  return 0;
}

int Xml_Save(Xml* xml, const char* path) {
  CHECK_OBJECT(xml, Xml_Class);
  CHECK_POINTER(path);
  int64_t size = 0;
  Xml_EstimateSize(xml, &size);
  char* buffer = static_cast<char*>(MEMORY_ALLOC(size));
  int64_t length = 0;
  int saved = Xml_Write(xml, buffer, size, &length) && WriteReplacing(xml, path, buffer, length);
  MEMORY_FREE(buffer, size);
  if (saved) Text_Copy(xml->path, path, FILE_NAME_SIZE);
  return saved;
}

int Xml_Write(Xml* xml, char* buffer, int64_t size, int64_t* length) {
  CHECK_OBJECT(xml, Xml_Class);
  CHECK_POINTER(buffer);
  CHECK_POINTER(length);
  *length = 0;
  if (size < 1) return 0;
  Writer w{xml, buffer, size, 0, false};
  buffer[0] = 0;
  WalkTree(
      xml->top,
      [&](const XmlNode* node, int depth) {
        if (w.cut) return false;
        w.Boundary(1);
        WriteOpening(&w, node, depth);
        return true;
      },
      [&](const XmlNode* node, int depth) { WriteClosing(&w, node, depth); });
  *length = w.length;
  return !w.cut;
}

int Xml_EstimateSize(Xml* xml, int64_t* bytes) {
  CHECK_OBJECT(xml, Xml_Class);
  CHECK_POINTER(bytes);
  int64_t total = XML_WRITE_MARGIN;
  WalkTree(
      xml->top,
      [&](const XmlNode* node, int depth) {
        int64_t prefix = node->prefix ? TextSize(node->prefix) + 1 : 0;
        int64_t attributes = node->attributes ? TextSize(node->attributes) + 1 : 0;
        total += 2 * (int64_t(depth) * xml->indentWidth + 6 + prefix + node->nameLength) + attributes +
                 TextSize(node->value);
        return true;
      },
      IgnoreLeave);
  *bytes = total;
  return 1;
}

int Xml_Find(Xml* xml, const char* path, XmlNode** node) {
  CHECK_OBJECT(xml, Xml_Class);
  CHECK_POINTER(path);
  CHECK_POINTER(node);
  return FindPath(xml, path, false, node);
}

int Xml_FindChildren(Xml* xml, const char* path, XmlNode** node) {
  CHECK_OBJECT(xml, Xml_Class);
  CHECK_POINTER(path);
  CHECK_POINTER(node);
  return FindPath(xml, path, true, node);
}

int Xml_FindByName(Xml* xml, const char* name, int depthLimit, int skipFirst, XmlNode* start, XmlNode** node) {
  CHECK_OBJECT(xml, Xml_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(node);
  if (start) CHECK_NODE(start);
  return FindByName(xml, name, depthLimit, skipFirst, start, node);
}

int Xml_FindChild(XmlNode* parent, const char* name, int depthLimit, XmlNode** node) {
  CHECK_NODE(parent);
  CHECK_POINTER(name);
  CHECK_POINTER(node);
  *node = nullptr;
  if (!parent->firstChild) return 0;
  return FindByName(nullptr, name, depthLimit, 0, parent->firstChild, node);
}

int Xml_GetTop(Xml* xml, XmlNode** node) {
  CHECK_OBJECT(xml, Xml_Class);
  CHECK_POINTER(node);
  *node = xml->top;
  return *node != nullptr;
}

int Xml_FirstChild(XmlNode* node, XmlNode** child) {
  CHECK_NODE(node);
  CHECK_POINTER(child);
  *child = node->firstChild;
  return *child != nullptr;
}

int Xml_NextSibling(XmlNode* node, XmlNode** sibling) {
  CHECK_NODE(node);
  CHECK_POINTER(sibling);
  *sibling = node->nextSibling;
  return *sibling != nullptr;
}

int Xml_GetName(XmlNode* node, const char** name) {
  CHECK_NODE(node);
  CHECK_POINTER(name);
  *name = node->name;
  return 1;
}

int Xml_GetType(XmlNode* node, int* type) {
  CHECK_NODE(node);
  CHECK_POINTER(type);
  *type = node->type;
  return 1;
}

int Xml_GetValue(XmlNode* node, const char** value) {
  CHECK_NODE(node);
  CHECK_POINTER(value);
  *value = node->value ? node->value : "";
  return 1;
}

int Xml_GetNode(XmlNode* node, const char** prefix, const char** name, const char** attributes,
                const char** value) {
  CHECK_NODE(node);
  if (prefix) *prefix = node->prefix;
  if (name) *name = node->name;
  if (attributes) *attributes = node->attributes;
  if (value) *value = node->value;
  return 1;
}

int Xml_GetAttribute(XmlNode* node, const char* name, char* output, int size) {
  CHECK_NODE(node);
  CHECK_POINTER(name);
  CHECK_POINTER(output);
  if (size < 1) return 0;
  output[0] = 0;
  if (!node->attributes || !name[0]) return 0;
  const char* value = FindAttributeValue(node->attributes, name);
  if (!value) return 0;
  std::string raw;
  size_t limit = size_t(size >= 2 ? size - 2 : 0);
  bool quoted = false;
  for (const char* p = value; *p && raw.size() < limit; p++) {
    if (*p == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && IsBlank(*p)) break;
    if (*p == '\\' && p[1] && raw.size() + 1 < limit) raw += *p++;
    raw += *p;
  }
  Xml_DecodeValue(raw.c_str(), output, size);
  return 1;
}

int Xml_DecodeValue(const char* raw, char* output, int size) {
  CHECK_POINTER(raw);
  CHECK_POINTER(output);
  if (size < 1) return 0;
  Output out{output, size, 0};
  bool complete = true;
  for (const char* p = raw; complete && *p;) {
    char c = *p;
    int span = 1;
    if (c == '\r' || c == '\n') {
      p++;
      continue;
    }
    if (c == '<' && Text_BeginsWithNoCase(p + 1, "![CDATA[")) {
      p = CopyData(p, &out);
      complete = p != nullptr;
      continue;
    }
    if (c == '<' && Text_BeginsWithNoCase(p + 1, "br>")) {
      c = '\n';
      span = 4;
    } else if (c == '&' && !DecodeEntity(p, &c, &span)) {
      ReportUnknown(p);
    } else if (c == '<') {
      ReportUnknown(p);
    }
    complete = out.Put(c);
    p += span;
  }
  output[out.length] = 0;
  return complete;
}

int Xml_AddElement(Xml* xml, XmlNode* parent, XmlNode* previous, const char* name, XmlNode** node) {
  CHECK_OBJECT(xml, Xml_Class);
  CHECK_POINTER(name);
  CHECK_POINTER(node);
  if (parent) CHECK_NODE(parent);
  if (previous) CHECK_NODE(previous);
  XmlNode* made = NewNode(xml, parent, previous);
  SetName(made, CopyText(xml, name, Text_Length(name)));
  *node = made;
  return 1;
}

int Xml_SetType(XmlNode* node, int type) {
  CHECK_NODE(node);
  CHECK_ASSERT(type >= XML_ELEMENT && type <= XML_DECLARATION, "Invalid XML node type (%d)\n", type);
  node->type = type;
  return 1;
}

int Xml_SetAttributes(Xml* xml, XmlNode* node, const char* attributes) {
  CHECK_OBJECT(xml, Xml_Class);
  CHECK_NODE(node);
  CHECK_POINTER(attributes);
  node->attributes = CopyText(xml, attributes, Text_Length(attributes));
  return 1;
}

int Xml_SetAttribute(Xml* xml, XmlNode* node, const char* name, const char* value) {
  CHECK_OBJECT(xml, Xml_Class);
  CHECK_NODE(node);
  CHECK_POINTER(name);
  CHECK_POINTER(value);
  std::string text = node->attributes && node->attributes[0] ? std::string(node->attributes) + " " : "";
  text.append(name).append("=\"").append(Escape(value, true)).append("\"");
  node->attributes = CopyText(xml, text.c_str(), int64_t(text.size()));
  return 1;
}

int Xml_SetValue(Xml* xml, XmlNode* node, const char* value) {
  CHECK_OBJECT(xml, Xml_Class);
  CHECK_NODE(node);
  CHECK_POINTER(value);
  std::string escaped = Escape(value, false);
  int64_t needed = int64_t(escaped.size()) + 1;
  if (node->valueCapacity < needed) {
    node->value = OwnText(xml, needed);
    node->valueCapacity = needed;
  }
  std::memcpy(node->value, escaped.c_str(), size_t(needed));
  return 1;
}

int Xml_SetIndent(Xml* xml, int width) {
  CHECK_OBJECT(xml, Xml_Class);
  if (width > XML_MAX_INDENT) width = XML_CAPPED_INDENT;
  if (width < 0) width = 0;
  xml->indentWidth = width;
  std::memset(xml->indent, ' ', size_t(width));
  xml->indent[width] = 0;
  return 1;
}

int Xml_SetShortEmpty(Xml* xml, int flag) {
  CHECK_OBJECT(xml, Xml_Class);
  xml->shortEmpty = flag ? 1 : 0;
  return 1;
}

int Xml_GetPath(Xml* xml, char* out, int size) {
  CHECK_OBJECT(xml, Xml_Class);
  CHECK_POINTER(out);
  return Text_Copy(out, xml->path, size);
}

int Xml_GetNodeCount(Xml* xml) {
  CHECK_OBJECT(xml, Xml_Class);
  return xml->nodeCount;
}

int Xml_List(Xml* xml) {
  CHECK_OBJECT(xml, Xml_Class);
  Debug_Print("\nListing of [%s] ----\n", xml->path);
  WalkTree(
      xml->top,
      [&](const XmlNode* node, int depth) {
        std::string line;
        for (int i = 0; i < depth; i++) line += xml->indent;
        Debug_Print("%.8X:%.2d  %s(%s) %s (%d): (V:%s) [%3d] \"%s\"\n", unsigned(uintptr_t(node)), depth,
                    line.c_str(), node->prefix ? node->prefix : "", node->name, node->type,
                    node->attributes ? node->attributes : "NULL", int(node->valueCapacity),
                    node->value ? node->value : "NULL");
        return true;
      },
      IgnoreLeave);
  return 1;
}
