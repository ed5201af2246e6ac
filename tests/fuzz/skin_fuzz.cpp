// libFuzzer target: the skin loader. The input is a settings document up to its first NUL byte, then
// members, each a NUL-terminated name, a 2-byte little-endian size and that many bytes (cut at the
// input's end). The skin is loaded and checked, every dialog the document names is built and
// composed at a few times with the mouse over it, then everything is destroyed. No script runs:
// neither Startup scripts nor clicks, so nothing here starts a program.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "UI/dialog.h"
#include "UI/skin.h"
#include "corelib/xml.h"
#include "tests/fuzz/fuzz_file.h"

namespace {

const char kTarget[] = "skin";
constexpr size_t kMostMembers = 64;

void Require(bool condition, const char* what) {
  if (!condition) FuzzFile_Fail(kTarget, what);
}

struct Input {
  std::string document;
  std::map<std::string, std::string> members;
};

Input Split(const uint8_t* data, size_t size) {
  Input input;
  const char* text = reinterpret_cast<const char*>(data);
  size_t at = strnlen(text, size);
  input.document.assign(text, at);
  for (at++; at < size && input.members.size() < kMostMembers;) {
    size_t length = strnlen(text + at, size - at);
    std::string name(text + at, length);
    at += length + 1;
    size_t bytes = 0;
    if (at + 2 <= size) bytes = size_t(data[at]) | size_t(data[at + 1]) << 8;
    at += 2;
    if (at > size) at = size;
    if (bytes > size - at) bytes = size - at;
    input.members[name].assign(text + at, bytes);
    at += bytes;
  }
  return input;
}

int MemberSize(void* data, const char* name, int64_t* size) {
  auto& members = static_cast<Input*>(data)->members;
  auto found = members.find(name);
  if (found == members.end()) return 0;
  *size = int64_t(found->second.size());
  return 1;
}

int MemberRead(void* data, const char* name, void* buffer, int64_t size) {
  auto& members = static_cast<Input*>(data)->members;
  auto found = members.find(name);
  if (found == members.end() || int64_t(found->second.size()) != size) return 0;
  std::memcpy(buffer, found->second.data(), found->second.size());
  return 1;
}

// The Name of every Dialog element under Application.
std::vector<std::string> DialogNames(const std::string& document) {
  std::vector<std::string> names;
  Xml* xml = nullptr;
  Xml_Create(&xml);
  XmlNode* application = nullptr;
  XmlNode* child = nullptr;
  if (Xml_Parse(xml, document.c_str()) && Xml_Find(xml, "Application", &application)) {
    for (Xml_FirstChild(application, &child); child; Xml_NextSibling(child, &child)) {
      const char* element = nullptr;
      char name[SKIN_NAME_SIZE * 2];
      Xml_GetName(child, &element);
      if (element && std::strcmp(element, "Dialog") == 0 && Xml_GetAttribute(child, "Name", name, sizeof name))
        names.push_back(name);
    }
  }
  Xml_Destroy(&xml);
  return names;
}

void Compose(Dialog* dialog) {
  int width = 0, height = 0;
  Dialog_GetSize(dialog, &width, &height);
  Require(Dialog_Compose(dialog, 0) == 1, "compose failed");
  Bitmap* frame = Dialog_GetFrame(dialog);
  Require(frame == nullptr || (width > 0 && height > 0), "a frame without a size");
  Dialog_MouseMove(dialog, width / 2, height - 2);
  Dialog_Refresh(dialog, 0.1);
  Dialog_SetFocus(dialog, 0);
  Require(Dialog_Compose(dialog, 1.7) == 1, "compose failed");
  Dialog_Refresh(dialog, 1.7);
  Dialog_SetFocus(dialog, 1);
  std::vector<DialogRect> shape;
  Dialog_GetShape(dialog, &shape);
  for (const DialogRect& r : shape)
    Require(r.left >= 0 && r.width > 0 && r.left + r.width <= width && r.top >= 0 && r.top < height,
            "shape outside the dialog");
}

void Report(const char* path, const char* problem, void*) {
  Require(path && problem && problem[0], "a problem without a path or text");
}

}  // namespace

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Memory_SetTracking(1);
  Memory_Init(MEMORY_MAXIMUM);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input = Split(data, size);
  FuzzMemoryMark before = FuzzFile_MarkMemory();
  {
    Skin* skin = nullptr;
    Skin_Create(&skin);
    SkinMembers members = {&input, MemberSize, MemberRead};
    Skin_SetMembers(skin, &members);
    if (Skin_LoadText(skin, input.document.c_str())) {
      int problems = 0;
      int clean = Skin_Check(skin, Report, nullptr, &problems);
      Require(clean == (problems == 0), "check result and problem count disagree");
      for (const std::string& name : DialogNames(input.document)) {
        Dialog* dialog = nullptr;
        if (Skin_BuildDialog(skin, name.c_str(), &dialog)) Compose(dialog);
      }
    }
    Require(Skin_Destroy(&skin) == 1, "skin not destroyed");
  }
  FuzzFile_CheckMemory(kTarget, before);
  return 0;
}
