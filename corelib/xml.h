// XML documents: a forgiving in-place reader, dotted-path lookups and an indenting writer.
#pragma once
#include <cstdint>

constexpr int XML_ELEMENT = 1;
constexpr int XML_PROCESSING = 2;   // <?name ...?>: transparent to lookups, no end tag
constexpr int XML_DECLARATION = 3;  // <!name ...>: no end tag

constexpr int XML_ANY_DEPTH = 0x0FFFFFFF;
constexpr int XML_NAME_SIZE = 321;          // a dotted-path component, with its terminator
constexpr int XML_MAX_NESTING = 256;        // levels of nodes a parsed document may hold
constexpr int64_t XML_MAX_TEXT = 16 << 20;  // largest file or text a document is parsed from

struct Xml;
struct XmlNode;

// All return 1 on success and 0 on failure unless noted; lookups return 0 when nothing matched.
int Xml_Create(Xml** xml);
int Xml_Destroy(Xml** xml);
int Xml_Clear(Xml* xml);

// Each replaces the document. A file or text above XML_MAX_TEXT or nested deeper than
// XML_MAX_NESTING is refused with a log line and leaves the document empty.
int Xml_Load(Xml* xml, const char* path);
int Xml_Parse(Xml* xml, const char* text);
// Writes a temporary file beside path and renames it over path once every byte is on disk.
int Xml_Save(Xml* xml, const char* path);
// 0 when the tree did not fit; the buffer then holds the part that did, terminated.
int Xml_Write(Xml* xml, char* buffer, int64_t size, int64_t* length);
int Xml_EstimateSize(Xml* xml, int64_t* bytes);

int Xml_Find(Xml* xml, const char* path, XmlNode** node);
int Xml_FindChildren(Xml* xml, const char* path, XmlNode** node);
int Xml_FindByName(Xml* xml, const char* name, int depthLimit, int skipFirst, XmlNode* start, XmlNode** node);
int Xml_FindChild(XmlNode* parent, const char* name, int depthLimit, XmlNode** node);
int Xml_GetTop(Xml* xml, XmlNode** node);  // the first node of the top level
int Xml_FirstChild(XmlNode* node, XmlNode** child);
int Xml_NextSibling(XmlNode* node, XmlNode** sibling);

// Texts stay owned by the document. The value is raw (entities not decoded), "" when there is none;
// Xml_GetNode gives null for a missing prefix, attribute text or value.
int Xml_GetName(XmlNode* node, const char** name);
int Xml_GetType(XmlNode* node, int* type);
int Xml_GetValue(XmlNode* node, const char** value);
int Xml_GetNode(XmlNode* node, const char** prefix, const char** name, const char** attributes, const char** value);
// The decoded value of the first attribute of that name (a whole word followed by optional blanks
// and "="); at most size - 2 raw characters are taken.
int Xml_GetAttribute(XmlNode* node, const char* name, char* output, int size);
// 1 when the whole text was decoded, 0 when it was cut at the output size.
int Xml_DecodeValue(const char* raw, char* output, int size);

// Builders copy every text into the document. "prefix:name" sets both. Values are plain text,
// stored escaped so that the written document reads back the same.
int Xml_AddElement(Xml* xml, XmlNode* parent, XmlNode* previous, const char* name, XmlNode** node);
int Xml_SetType(XmlNode* node, int type);
// Attribute text as markup (name="value" pairs), stored as given.
int Xml_SetAttributes(Xml* xml, XmlNode* node, const char* attributes);
// Appends name="value" with the value escaped.
int Xml_SetAttribute(Xml* xml, XmlNode* node, const char* name, const char* value);
int Xml_SetValue(Xml* xml, XmlNode* node, const char* value);
int Xml_SetIndent(Xml* xml, int width);
int Xml_SetShortEmpty(Xml* xml, int flag);

int Xml_GetPath(Xml* xml, char* out, int size);
int Xml_GetNodeCount(Xml* xml);
int Xml_List(Xml* xml);
