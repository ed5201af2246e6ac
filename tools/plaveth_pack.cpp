// plaveth-pack: appends the packed container (settings.xml and the skin's files) to a copy of the
// plaveth program, and lists or extracts the members of a packed program.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "corelib/crc.h"
#include "corelib/debug.h"
#include "corelib/ffs.h"
#include "corelib/file.h"
#include "corelib/lzhuf.h"
#include "corelib/os_filemode.h"
#include "corelib/os_process.h"
#include "corelib/text.h"
#include "tools/tool_runtime.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kUsage[] =
    "usage: plaveth-pack --settings FILE [--add FILE[=NAME]]... [--from EXECUTABLE] -o OUT\n"
    "       plaveth-pack --list PACKED\n"
    "       plaveth-pack --extract PACKED NAME [-o FILE]\n"
    "  Members are stored in the order given, settings.xml first; list them in the order the skin\n"
    "  reads them. EXECUTABLE defaults to the plaveth beside plaveth-pack; a container it already\n"
    "  holds is replaced. Strip the program before packing: strip and objcopy drop the container.\n";
const char kSettingsName[] = "settings.xml";
constexpr int64_t MAX_FILE_SIZE = int64_t(1) << 30;
constexpr int64_t MAX_OFFSET = 0xFFFFFFFFLL;

enum class Mode { Pack, List, Extract };

struct AddedFile {
  char path[FILE_NAME_SIZE];
  char name[FILE_NAME_SIZE];
};

struct Options {
  Mode mode = Mode::Pack;
  const char* settings = nullptr;
  std::vector<AddedFile> added;
  const char* from = nullptr;
  const char* output = nullptr;
  const char* packed = nullptr;
  const char* member = nullptr;
};

ToolParse Refuse(const char* what, const char* argument) {
  std::fprintf(stderr, "plaveth-pack: %s '%s'\n%s", what, argument, kUsage);
  return ToolParse::Bad;
}

// FILE or FILE=NAME; the name defaults to the file's own name.
bool ParseAdded(const char* argument, AddedFile* added) {
  if (!Text_Copy(added->path, argument, sizeof added->path)) return false;
  int equals = Text_FindChar(argument, '=');
  if (equals < 0) return File_NamePart(argument, added->name, sizeof added->name, 0) && added->name[0];
  added->path[equals] = 0;
  return equals > 0 && Text_Copy(added->name, argument + equals + 1, sizeof added->name) && added->name[0];
}

// The option's slot for its value, or null for an option without one.
const char** SlotOf(const char* argument, Options* options, Mode* mode) {
  if (Text_Compare(argument, "--settings") == 0) return &options->settings;
  if (Text_Compare(argument, "--from") == 0) return &options->from;
  if (Text_Compare(argument, "-o") == 0) return &options->output;
  if (Text_Compare(argument, "--list") == 0) *mode = Mode::List;
  if (Text_Compare(argument, "--extract") == 0) *mode = Mode::Extract;
  return *mode != Mode::Pack ? &options->packed : nullptr;
}

// Each option once (--add any number of times); one mode; anything else is refused.
ToolParse ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; i++) {
    const char* argument = argv[i];
    if (Text_Compare(argument, "--help") == 0 || Text_Compare(argument, "-h") == 0) return ToolParse::Help;
    Mode mode = Mode::Pack;
    const char** slot = SlotOf(argument, options, &mode);
    if (slot) {
      if (*slot) return Refuse("repeated option", argument);
      if (!(*slot = ToolRuntime_ValueOf(argc, argv, &i))) return Refuse("missing value after", argument);
      options->mode = mode == Mode::Pack ? options->mode : mode;
      if (mode == Mode::Extract && !(options->member = ToolRuntime_ValueOf(argc, argv, &i)))
        return Refuse("missing NAME after", argument);
    } else if (Text_Compare(argument, "--add") == 0) {
      const char* value = ToolRuntime_ValueOf(argc, argv, &i);
      if (!value) return Refuse("missing FILE after", argument);
      AddedFile added = {};
      if (!ParseAdded(value, &added)) return Refuse("unusable member", value);
      options->added.push_back(added);
    } else {
      return Refuse(argument[0] == '-' ? "unknown option" : "unexpected argument", argument);
    }
  }
  bool packing = options->settings || !options->added.empty() || options->from;
  if (options->mode == Mode::Pack && !(options->settings && options->output)) {
    std::fprintf(stderr, "plaveth-pack: packing needs --settings and -o\n%s", kUsage);
    return ToolParse::Bad;
  }
  if (options->mode != Mode::Pack && packing) return Refuse("not with --list or --extract:", "--settings/--add/--from");
  if (options->mode == Mode::List && options->output) return Refuse("not with --list:", "-o");
  return ToolParse::Run;
}

int Fail(const char* subject, const char* reason) {
  std::fprintf(stderr, "plaveth-pack: %s: %s\n", subject, reason);
  return 0;
}

int FailWithLastError(const char* subject, const char* fallback) {
  char reason[512];
  Debug_GetLastError(reason, sizeof reason);
  return Fail(subject, reason[0] ? reason : fallback);
}

int ReadWhole(const char* path, Bytes* bytes) {
  File* file = nullptr;
  File_Create(&file);
  int read = 0;
  if (File_Open(file, path, FILE_READ | FILE_SHARE_READ)) {
    int64_t size = int64_t(File_GetSize(file));
    int64_t done = 0;
    if (size > MAX_FILE_SIZE) {
      Fail(path, "larger than 1 GiB");
    } else {
      bytes->resize(size_t(size));
      read = size == 0 || (File_ReadAt(file, 0, bytes->data(), size, &done) && done == size);
      if (!read) Fail(path, "read failed");
    }
    File_Close(file);
  } else {
    Fail(path, "cannot be opened");
  }
  File_Destroy(&file);
  return read;
}

int WriteWhole(const char* path, const Bytes& bytes) {
  File* file = nullptr;
  File_Create(&file);
  File_SetCreateDirs(file, 0);
  int64_t done = 0;
  int written = File_Open(file, path, FILE_WRITE) && File_Write(file, bytes.data(), int64_t(bytes.size()), &done) &&
                done == int64_t(bytes.size());
  written = File_Close(file) && written;
  File_Destroy(&file);
  return written || Fail(path, "cannot be written");
}

void Append32(Bytes* bytes, uint32_t value) {
  for (int k = 0; k < 4; k++) bytes->push_back(uint8_t(value >> (8 * k)));
}

void Put32(Bytes* bytes, size_t at, uint32_t value) {
  for (int k = 0; k < 4; k++) (*bytes)[at + k] = uint8_t(value >> (8 * k));
}

struct PackedMember {
  uint32_t key;
  Bytes stored;
};

// The member's bytes compressed when that is smaller; data that begins with the codec's tag is
// always compressed, since stored it would read as a stream.
int MakeMember(Lzhuf* codec, const char* path, const char* name, PackedMember* member) {
  Bytes data;
  if (!ReadWhole(path, &data)) return 0;
  if (data.empty()) return Fail(path, "empty; a member of 0 bytes cannot be read back");
  if (!Container_KeyOf(name, CONTAINER_UPPER_NAMES, &member->key)) return Fail(name, "name too long");
  bool tagged = Lzhuf_HasTag(data.data(), int64_t(data.size()));
  int64_t capacity = tagged ? Lzhuf_CompressBound(int64_t(data.size())) : int64_t(data.size()) - 1;
  member->stored.resize(size_t(capacity > LZHUF_HEADER_SIZE ? capacity : LZHUF_HEADER_SIZE));
  int64_t written = 0;
  if (Lzhuf_Compress(codec, data.data(), int64_t(data.size()), member->stored.data(), capacity, &written)) {
    member->stored.resize(size_t(written));
  } else {
    member->stored = std::move(data);
  }
  return 1;
}

// Header, directory ascending by key, members in the order given, CRC, trailer.
Bytes BuildContainer(const std::vector<PackedMember>& members, int64_t start) {
  uint32_t count = uint32_t(members.size());
  Bytes out = {'F', 'F', 'S', '!'};
  Append32(&out, count);
  Append32(&out, ~count);
  Append32(&out, 0);
  Append32(&out, 0);
  Append32(&out, CONTAINER_IN_ORDER | CONTAINER_UPPER_NAMES);
  std::vector<std::pair<uint32_t, uint32_t>> directory;
  size_t offset = out.size() + CONTAINER_ENTRY_SIZE * members.size();
  for (const PackedMember& member : members) {
    directory.push_back({member.key, uint32_t(start + int64_t(offset))});
    offset += CONTAINER_MEMBER_HEAD + member.stored.size();
  }
  std::sort(directory.begin(), directory.end());
  for (const auto& entry : directory) {
    Append32(&out, entry.first);
    Append32(&out, entry.second);
  }
  for (const PackedMember& member : members) {
    Append32(&out, member.key);
    Append32(&out, uint32_t(member.stored.size()));
    out.insert(out.end(), member.stored.begin(), member.stored.end());
  }
  uint32_t length = uint32_t(out.size() + 4);
  Put32(&out, 12, length);
  Put32(&out, 16, ~length);
  Append32(&out, Crc_Compute(out.data(), int64_t(out.size())));
  Append32(&out, uint32_t(start));
  Append32(&out, 0);
  return out;
}

// The plaveth beside this program.
int DefaultProgram(char* path, int size) {
  if (!Os_GetExecutablePath(path, size)) return Fail("plaveth-pack", "cannot find its own path");
  path[Text_FindLastChar(path, '/') + 1] = 0;
  return Text_Append(path, "plaveth", size) || Fail(path, "path too long");
}

// The program's bytes without any container it holds.
int ReadProgram(const char* path, Bytes* program) {
  int found = 0;
  int64_t start = 0;
  if (!Container_Locate(path, &found, &start)) return FailWithLastError(path, "cannot be read");
  if (!ReadWhole(path, program)) return 0;
  if (found) program->resize(size_t(start));
  return !program->empty() || Fail(path, "holds no program");
}

int Pack(const Options& options) {
  char program[FILE_NAME_SIZE];
  if (!options.from && !DefaultProgram(program, sizeof program)) return 0;
  if (options.from && !Text_Copy(program, options.from, sizeof program)) return Fail(options.from, "path too long");
  Bytes out;
  if (!ReadProgram(program, &out)) return 0;
  Lzhuf* codec = nullptr;
  Lzhuf_Create(&codec);
  std::vector<PackedMember> members(options.added.size() + 1);
  int made = MakeMember(codec, options.settings, kSettingsName, &members[0]);
  for (size_t i = 0; made && i < options.added.size(); i++)
    made = MakeMember(codec, options.added[i].path, options.added[i].name, &members[i + 1]);
  Lzhuf_Destroy(&codec);
  if (!made) return 0;
  for (size_t i = 0; i < members.size(); i++)
    for (size_t j = 0; j < i; j++)
      if (members[i].key == members[j].key)
        return Fail(i ? options.added[i - 1].name : kSettingsName, "has the key of an earlier member");
  Bytes container = BuildContainer(members, int64_t(out.size()));
  if (int64_t(out.size() + container.size()) > MAX_OFFSET) return Fail(options.output, "would exceed 4 GiB");
  out.insert(out.end(), container.begin(), container.end());
  if (!WriteWhole(options.output, out)) return 0;
  return Os_FileCopyMode(program, options.output) || Fail(options.output, "permissions not copied");
}

int OpenPacked(Container* container, const char* path) {
  if (!Container_OpenAttached(container, path) || !Lzhuf_AddCodec(container))
    return FailWithLastError(path, "no usable container");
  return 1;
}

int List(Container* container, const char* path) {
  if (!OpenPacked(container, path)) return 0;
  int count = 0;
  Container_GetMemberCount(container, &count);
  std::printf("members: %d\n", count);
  for (int i = 0; i < count; i++) {
    ContainerMember member;
    if (!Container_GetMember(container, i, &member)) return FailWithLastError(path, "damaged member");
    std::printf("%.8X %10lld %10lld %s\n", member.key, static_cast<long long>(member.storedSize),
                static_cast<long long>(member.size), member.codec[0] ? member.codec : "stored");
  }
  return 1;
}

int Extract(Container* container, const Options& options) {
  if (!OpenPacked(container, options.packed)) return 0;
  int64_t size = 0;
  if (!Container_GetSize(container, options.member, &size)) return FailWithLastError(options.member, "no such member");
  if (size > MAX_FILE_SIZE) return Fail(options.member, "larger than 1 GiB");
  Bytes data(static_cast<size_t>(size));
  if (!Container_Read(container, options.member, data.data(), size))
    return FailWithLastError(options.member, "cannot be read");
  if (options.output) return WriteWhole(options.output, data);
  return std::fwrite(data.data(), 1, data.size(), stdout) == data.size() || Fail("stdout", "write failed");
}

int Run(const Options& options) {
  if (options.mode == Mode::Pack) return Pack(options);
  Container* container = nullptr;
  Container_Create(&container);
  int done = options.mode == Mode::List ? List(container, options.packed) : Extract(container, options);
  Container_Destroy(&container);
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int code = ToolRuntime_ExitOf(ParseOptions(argc, argv, &options), kUsage);
  if (code != TOOL_RUN) return code;
  ToolRuntime_Start("plaveth-pack.log", "");
  int done = Run(options);
  ToolRuntime_Stop();
  return done ? 0 : 1;
}
