// libFuzzer target: XML parse, lookups, attribute and value decoding, write and re-read, and loading from a file.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "corelib/text.h"
#include "corelib/xml.h"
#include "tests/fuzz/fuzz_file.h"

namespace {

const char kTarget[] = "xml";

void Require(bool condition, const char* what) {
  if (!condition) FuzzFile_Fail(kTarget, what);
}

const char* const kAttributeNames[] = {"id", "name", "version", "a", "x"};

std::string Write(Xml* xml) {
  int64_t size = 0;
  Xml_EstimateSize(xml, &size);
  std::string out(size_t(size), '\0');
  int64_t length = 0;
  Require(Xml_Write(xml, out.data(), size, &length) == 1, "write does not fit its own estimate");
  Require(length >= 0 && length < size && out[size_t(length)] == 0, "write length out of range");
  out.resize(size_t(length));
  return out;
}

void CheckDecode(const char* raw) {
  char small[6];
  char large[512];
  int complete = Xml_DecodeValue(raw, large, sizeof large);
  Require(std::strlen(large) < sizeof large, "decoded value not terminated inside its output");
  if (Xml_DecodeValue(raw, small, sizeof small)) {
    Require(complete == 1 && std::strcmp(small, large) == 0, "small and large decoding differ");
  }
}

void CheckNode(Xml* xml, XmlNode* node) {
  const char *prefix, *name, *attributes, *value;
  Xml_GetNode(node, &prefix, &name, &attributes, &value);
  Require(name && name[0], "node without a name");
  if (value) CheckDecode(value);
  for (const char* attribute : kAttributeNames) {
    char small[4];
    char large[256];
    int found = Xml_GetAttribute(node, attribute, large, sizeof large);
    Require(found == 0 || attributes != nullptr, "attribute found without attribute text");
    Require(std::strlen(large) < sizeof large, "attribute not terminated inside its output");
    Require(Xml_GetAttribute(node, attribute, small, sizeof small) == found, "attribute found in one size only");
  }
  XmlNode* match = nullptr;
  Require(Xml_FindByName(xml, name, XML_ANY_DEPTH, 0, nullptr, &match) == 1, "a node's name is not found");
  const char* matchName = nullptr;
  Xml_GetName(match, &matchName);
  Require(Text_CompareNoCase(matchName, name) == 0, "FindByName returned another name");
  if (Xml_FindByName(xml, name, 2, 1, node, &match)) {
    Require(match != node, "skip-first returned the start node");
  }
}

// Visits every node without recursion; returns the deepest nesting met.
int Walk(Xml* xml) {
  std::vector<XmlNode*> pending;
  std::vector<int> depths;
  XmlNode* top = nullptr;
  if (Xml_GetTop(xml, &top)) {
    pending.push_back(top);
    depths.push_back(1);
  }
  int deepest = 0;
  int count = 0;
  while (!pending.empty()) {
    XmlNode* node = pending.back();
    int depth = depths.back();
    pending.pop_back();
    depths.pop_back();
    count++;
    if (depth > deepest) deepest = depth;
    CheckNode(xml, node);
    XmlNode* next = nullptr;
    if (Xml_NextSibling(node, &next)) {
      pending.push_back(next);
      depths.push_back(depth);
    }
    XmlNode* child = nullptr;
    if (Xml_FirstChild(node, &child)) {
      pending.push_back(child);
      depths.push_back(depth + 1);
    }
  }
  Require(count == Xml_GetNodeCount(xml), "walk count differs from the nodes made");
  return deepest;
}

}  // namespace

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzFile_Start(kTarget, "xml");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMemoryMark before = FuzzFile_MarkMemory();
  {
    std::string text(reinterpret_cast<const char*>(data), size);
    Xml* xml = nullptr;
    Xml_Create(&xml);
    if (Xml_Parse(xml, text.c_str())) {
      Require(Walk(xml) <= XML_MAX_NESTING, "tree deeper than the nesting limit");
      std::string first = Write(xml);
      XmlNode* node = nullptr;
      Xml_Find(xml, "a.b.c", &node);
      Xml_FindChildren(xml, "xml.a", &node);

      Require(Xml_Parse(xml, first.c_str()) == 1, "written document does not parse");
      Walk(xml);
      Require(Write(xml) == first, "writing the re-read document changes it");

      FuzzFile_Write(kTarget, data, size);
      Require(Xml_Load(xml, gFuzzFilePath) == 1, "load fails where parse succeeds");
      Require(Write(xml) == first, "loaded document differs from the parsed one");
    } else {
      Require(Xml_GetNodeCount(xml) == 0, "refused document keeps nodes");
    }
    Xml_Destroy(&xml);
  }
  FuzzFile_CheckMemory(kTarget, before);
  return 0;
}
