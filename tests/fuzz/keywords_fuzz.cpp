// libFuzzer target: keyword substitution of skin texts. The first byte chooses the output size, the
// second the delimiters and the reports; the rest is the text. Every output is terminated inside its
// buffer, a text that fits comes out the same whatever the output's size, a text with nothing
// registered comes out as it went in, and a processor leaves no tracked memory behind.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "UI/script.h"
#include "tests/fuzz/fuzz_file.h"

namespace {

const char kTarget[] = "keywords";

void Require(bool condition, const char* what) {
  if (!condition) FuzzFile_Fail(kTarget, what);
}

int Number(ScriptList*, const ScriptToken*, const char* argument, void*, char* output, int room) {
  return ScriptList_FormatValue("+1234567.891", argument, output, room);
}

int Text(ScriptList*, const ScriptToken*, const char* argument, void*, char* output, int room) {
  return ScriptList_FormatValue("say \"hi\" to www.example.org & C:\\x {Overall.Percent}", argument, output, room);
}

// Every argument formats the keyword the token asked for and the caller's text.
int Echo(ScriptList*, const ScriptToken* token, const char* argument, void* user, char* output, int room) {
  char name[SCRIPT_NAME_SIZE];
  ScriptList_GetKeywordName(token, name, sizeof name);
  Require(std::strlen(name) <= SCRIPT_TOKEN_MAX, "keyword name longer than a token");
  std::string value = std::string(name) + static_cast<const char*>(user);
  return ScriptList_FormatValue(value.c_str(), argument, output, room);
}

int Long(ScriptList*, const ScriptToken*, const char* argument, void*, char* output, int room) {
  return ScriptList_FormatValue(std::string(1000, '7').c_str(), argument, output, room);
}

int StopAtStop(ScriptList*, const ScriptToken*, const char* argument, void*, char* output, int room) {
  ScriptList_FormatValue("x", argument, output, room);
  return std::strcmp(argument, "-Stop") != 0;
}

void Register(ScriptList* list) {
  ScriptList_Add(list, "Overall", "Percent", SCRIPT_TYPE_PROVIDER, Number);
  ScriptList_Add(list, "Transfer", "Speed", SCRIPT_TYPE_PROVIDER, Text);
  ScriptList_Add(list, "Transfer", "Long", SCRIPT_TYPE_PROVIDER, Long);
  ScriptList_Add(list, "User", SCRIPT_WILDCARD, SCRIPT_TYPE_PROVIDER, Echo);
  ScriptList_Add(list, "S", "S", SCRIPT_TYPE_PROVIDER, StopAtStop);
}

std::string Run(ScriptList* list, const std::string& text, int size, int* consumed) {
  std::vector<char> output(size_t(size) + 1, '#');
  char user[] = "|user";
  int produced = -1;
  Require(ScriptList_Process(list, user, text.c_str(), int(text.size()), consumed, output.data(), size, &produced) == 1,
          "processing failed");
  Require(output[size_t(size)] == '#', "written past the output");
  Require(produced >= 0 && produced < size && std::strlen(output.data()) == size_t(produced), "produced length wrong");
  Require(*consumed >= 0 && size_t(*consumed) <= text.size(), "consumed out of range");
  return std::string(output.data());
}

}  // namespace

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzFile_Start(kTarget, "txt");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int outputSize = 1 + data[0] * 2;
  uint8_t mode = data[1];
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  static const char delimiters[][2] = {{'{', '}'}, {'&', ';'}, {'%', '%'}, {'<', '>'}};
  FuzzMemoryMark before = FuzzFile_MarkMemory();
  {
    ScriptList* list = nullptr;
    ScriptList_Create(&list);
    ScriptList_SetDelimiters(list, delimiters[mode & 3][0], delimiters[mode & 3][1]);
    ScriptList_SetMessages(list, mode & 4, mode & 8);

    int consumed = 0;
    std::string plain = Run(list, text, outputSize, &consumed);
    std::string expected = text.substr(0, std::strlen(text.c_str())).substr(0, size_t(outputSize - 1));
    Require(plain == expected, "a text with nothing registered changed");

    Register(list);
    std::string small = Run(list, text, outputSize, &consumed);
    std::string large = Run(list, text, 16384, &consumed);
    if (large.size() < size_t(outputSize)) Require(small == large, "the output's size changed a text that fits");
    ScriptList_Destroy(&list);
  }
  FuzzFile_CheckMemory(kTarget, before);
  return 0;
}
