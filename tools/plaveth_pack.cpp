// plaveth-pack: appends the packed container (settings.xml and the skin's files) to a copy of the
// plaveth program, and lists or extracts the members of a packed program.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "CLIENT/controller_values.h"
#include "UI/skin.h"
#include "corelib/crc.h"
#include "corelib/debug.h"
#include "corelib/ffs.h"
#include "corelib/file.h"
#include "corelib/lzhuf.h"
#include "corelib/os_filemode.h"
#include "corelib/os_process.h"
#include "corelib/text.h"
#include "corelib/xml.h"
#include "tools/packed_run.h"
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
const char kTemporarySuffix[] = ".plaveth-pack";
constexpr int64_t MAX_FILE_SIZE = int64_t(1) << 30;
constexpr int64_t MAX_OFFSET = 0xFFFFFFFFLL;
constexpr int64_t COPY_PIECE = int64_t(1) << 20;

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

void Append32(Bytes* bytes, uint32_t value) {
  for (int k = 0; k < 4; k++) bytes->push_back(uint8_t(value >> (8 * k)));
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

// Opens path for reading: *size bytes, at most MAX_FILE_SIZE and (for a member) at least 1.
int OpenInput(File* file, const char* path, int64_t* size) {
  if (!File_Open(file, path, FILE_READ | FILE_SHARE_READ)) return Fail(path, "cannot be opened");
  *size = int64_t(File_GetSize(file));
  if (*size == 0) return Fail(path, "empty; a member of 0 bytes cannot be read back");
  return *size <= MAX_FILE_SIZE || Fail(path, "larger than 1 GiB");
}

int ReadExactly(File* file, int64_t offset, void* buffer, int64_t count) {
  int64_t done = 0;
  return File_ReadAt(file, offset, buffer, count, &done) && done == count;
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

// The settings as the program reads them: text of at most PACKED_SETTINGS_MAX bytes, XML whose top
// element is "Application" (where the program looks for every setting).
int CheckSettings(const char* path) {
  File* file = nullptr;
  File_Create(&file);
  int64_t size = 0;
  std::string text;
  int read = OpenInput(file, path, &size);
  if (read && size > PACKED_SETTINGS_MAX) {
    read = Fail(path, "larger than the 16 MiB of settings the program reads");
  } else if (read) {
    text.assign(size_t(size), '\0');
    read = ReadExactly(file, 0, text.data(), size) || Fail(path, "read failed");
  }
  File_Destroy(&file);
  if (!read) return 0;
  Xml* document = nullptr;
  Xml_Create(&document);
  XmlNode* top = nullptr;
  int usable = text.find('\0') == std::string::npos && Xml_Parse(document, text.c_str()) &&
               Xml_Find(document, "Application", &top);
  Xml_Destroy(&document);
  return usable || Fail(path, "not a settings document (XML with an <Application> element)");
}

// The members as the packed program reads them: settings.xml and the added files, by name (letter
// case ignored, as the container's keys do).
const char* PathOfMember(const Options* options, const char* name) {
  if (Text_CompareNoCase(name, PACKED_SETTINGS_MEMBER) == 0) return options->settings;
  for (const AddedFile& added : options->added)
    if (Text_CompareNoCase(name, added.name) == 0) return added.path;
  return nullptr;
}

int MemberSize(void* data, const char* name, int64_t* size) {
  const char* path = PathOfMember(static_cast<const Options*>(data), name);
  File* file = nullptr;
  File_Create(&file);
  int found = path && OpenInput(file, path, size);
  File_Destroy(&file);
  return found;
}

int MemberRead(void* data, const char* name, void* buffer, int64_t size) {
  const char* path = PathOfMember(static_cast<const Options*>(data), name);
  File* file = nullptr;
  File_Create(&file);
  int64_t length = 0;
  int read = path && OpenInput(file, path, &length) && length == size && ReadExactly(file, 0, buffer, size);
  File_Destroy(&file);
  return read;
}

void PrintSkinProblem(const char* path, const char* problem, void*) {
  std::fprintf(stderr, "plaveth-pack: %s: %s\n", path, problem);
}

// The skin as the packed program will read it: every dialog, control, picture, script and keyword.
int CheckSkin(const Options* options) {
  Skin* skin = nullptr;
  Skin_Create(&skin);
  SkinMembers members = {const_cast<Options*>(options), MemberSize, MemberRead};
  std::vector<uint8_t> text;
  int problems = 0;
  Skin_SetMembers(skin, &members);
  ControllerValues_Register(Skin_GetScriptList(skin));
  int loaded = Skin_LoadFile(skin, PACKED_SETTINGS_MEMBER, &text);
  text.push_back(0);
  loaded = loaded && Skin_LoadText(skin, reinterpret_cast<const char*>(text.data()));
  int sound = loaded && Skin_Check(skin, PrintSkinProblem, nullptr, &problems);
  Skin_Destroy(&skin);
  if (!loaded) return Fail(options->settings, "the skin cannot be read");
  if (!sound) std::fprintf(stderr, "plaveth-pack: %d problem%s in the skin; nothing packed\n", problems, problems == 1 ? "" : "s");
  return sound;
}

// The packed file while it is written: a temporary beside the output, renamed over it once complete.
struct Output {
  File* file = nullptr;
  const char* name = nullptr;  // as given
  char path[FILE_NAME_SIZE] = {};
  int64_t size = 0;  // the next byte written sequentially goes here
  bool failed = false;
};

int Output_Write(Output* out, const void* data, int64_t length) {
  int64_t done = 0;
  if (!out->failed && File_Write(out->file, data, length, &done) && done == length) {
    out->size += length;
    return 1;
  }
  out->failed = true;
  return 0;
}

int WriteToOutput(void* context, const uint8_t* data, int64_t length) {
  return Output_Write(static_cast<Output*>(context), data, length);
}

int Output_WriteAt(Output* out, int64_t offset, const Bytes& bytes) {
  int64_t done = 0;
  out->failed = out->failed || !File_WriteAt(out->file, offset, bytes.data(), int64_t(bytes.size()), &done) ||
                done != int64_t(bytes.size());
  return !out->failed;
}

// Copies count bytes of input from offset 0 to the output.
int CopyInput(Output* out, File* input, const char* path, int64_t count, Bytes* piece) {
  for (int64_t at = 0; at < count;) {
    int64_t length = std::min(count - at, int64_t(piece->size()));
    if (!ReadExactly(input, at, piece->data(), length)) return Fail(path, "read failed");
    if (!Output_Write(out, piece->data(), length)) return 0;
    at += length;
  }
  return 1;
}

// Streams the input through the encoder into the output; 0 when the stream would not be below
// limit bytes, or when reading or writing failed (out->failed for the output; a read that failed
// is said when the caller reads the input again to store it).
int CompressInput(Output* out, Lzhuf* codec, File* input, int64_t size, int64_t limit, Bytes* piece,
                  int64_t* stored) {
  if (!Lzhuf_EncodeStart(codec, size, limit, WriteToOutput, out)) return 0;
  bool fed = true;
  for (int64_t at = 0; fed && at < size;) {
    int64_t length = std::min(size - at, int64_t(piece->size()));
    fed = ReadExactly(input, at, piece->data(), length) && Lzhuf_EncodeFeed(codec, piece->data(), length);
    at += length;
  }
  return Lzhuf_EncodeFinish(codec, stored) && fed;
}

struct PackedMember {
  uint32_t key;
  int64_t offset;  // of its key
  int64_t storedSize;
};

// The member's bytes compressed when that is smaller; data that begins with the codec's tag is
// always compressed, since stored it would read as a stream. Key and stored size go before them.
int WriteMember(Output* out, Lzhuf* codec, const char* path, PackedMember* member, Bytes* piece) {
  File* input = nullptr;
  File_Create(&input);
  int64_t size = 0;
  uint8_t head[LZHUF_HEADER_SIZE] = {};
  int written = OpenInput(input, path, &size) &&
                ReadExactly(input, 0, head, std::min(size, int64_t(LZHUF_HEADER_SIZE)));
  member->offset = out->size;
  Bytes placeholder(CONTAINER_MEMBER_HEAD, 0);
  written = written && Output_Write(out, placeholder.data(), CONTAINER_MEMBER_HEAD);
  int64_t dataStart = out->size;
  int64_t limit = Lzhuf_HasTag(head, size) ? Lzhuf_CompressBound(size) : size - 1;
  if (written && !CompressInput(out, codec, input, size, limit, piece, &member->storedSize)) {
    // Not smaller (or the input failed: storing reads it again and says so).
    written = !out->failed && File_Seek(out->file, dataStart, FILE_SEEK_START);
    out->size = dataStart;
    member->storedSize = size;
    written = written && CopyInput(out, input, path, size, piece);
  }
  File_Destroy(&input);
  Bytes memberHead;
  Append32(&memberHead, member->key);
  Append32(&memberHead, uint32_t(member->storedSize));
  return written && Output_WriteAt(out, member->offset, memberHead);
}

// Header and directory ascending by key, in front of the members.
Bytes HeaderOf(std::vector<PackedMember> members, int64_t length) {
  uint32_t count = uint32_t(members.size());
  Bytes out = {'F', 'F', 'S', '!'};
  Append32(&out, count);
  Append32(&out, ~count);
  Append32(&out, uint32_t(length));
  Append32(&out, ~uint32_t(length));
  Append32(&out, CONTAINER_IN_ORDER | CONTAINER_UPPER_NAMES);
  std::sort(members.begin(), members.end(),
            [](const PackedMember& a, const PackedMember& b) { return a.key < b.key; });
  for (const PackedMember& member : members) {
    Append32(&out, member.key);
    Append32(&out, uint32_t(member.offset));
  }
  return out;
}

// The CRC of the output's bytes from start on, read back from the file.
int CrcFrom(Output* out, int64_t start, Bytes* piece, uint32_t* crc) {
  *crc = 0;
  for (int64_t at = start; at < out->size;) {
    int64_t length = std::min(out->size - at, int64_t(piece->size()));
    if (!ReadExactly(out->file, at, piece->data(), length)) return 0;
    *crc = Crc_Continue(*crc, piece->data(), length);
    at += length;
  }
  return 1;
}

// Header, directory, members in the order given, CRC, trailer: written after the program's
// start bytes, the header and directory last, once the members' places are known.
int WriteContainer(Output* out, const std::vector<const char*>& paths, std::vector<PackedMember>* members) {
  Bytes piece(static_cast<size_t>(COPY_PIECE));
  int64_t start = out->size;
  Bytes placeholder(size_t(CONTAINER_HEADER_SIZE + CONTAINER_ENTRY_SIZE * int64_t(members->size())), 0);
  if (!Output_Write(out, placeholder.data(), int64_t(placeholder.size()))) return 0;
  Lzhuf* codec = nullptr;
  Lzhuf_Create(&codec);
  int written = 1;
  for (size_t i = 0; written && i < members->size(); i++) written = WriteMember(out, codec, paths[i], &(*members)[i], &piece);
  Lzhuf_Destroy(&codec);
  if (!written) return 0;
  if (out->size + 4 + CONTAINER_TRAILER_SIZE > MAX_OFFSET) return Fail(out->name, "would exceed 4 GiB");
  uint32_t crc = 0;
  Bytes trailer;
  if (!Output_WriteAt(out, start, HeaderOf(*members, out->size + 4 - start))) return 0;
  if (!CrcFrom(out, start, &piece, &crc)) return Fail(out->name, "cannot be read back");
  Append32(&trailer, crc);
  Append32(&trailer, uint32_t(start));
  Append32(&trailer, 0);
  return Output_Write(out, trailer.data(), int64_t(trailer.size()));
}

// The plaveth beside this program.
int DefaultProgram(char* path, int size) {
  if (!Os_GetExecutablePath(path, size)) return Fail("plaveth-pack", "cannot find its own path");
  path[Text_FindLastChar(path, '/') + 1] = 0;
  return Text_Append(path, "plaveth", size) || Fail(path, "path too long");
}

// The program's bytes without any container it holds, copied to the output; what follows the
// image of a program whose container lost its end (a download cut short) is dropped too.
int CopyProgram(Output* out, const char* path) {
  int found = 0;
  int64_t start = 0, image = 0, fileSize = 0;
  if (!Container_Locate(path, &found, &start)) return FailWithLastError(path, "cannot be read");
  bool imaged = !found && Os_GetImageSize(path, &image, &fileSize);
  if (imaged && image > fileSize) return Fail(path, "cut short: the program is incomplete");
  File* input = nullptr;
  File_Create(&input);
  int copied = File_Open(input, path, FILE_READ | FILE_SHARE_READ) || Fail(path, "cannot be opened");
  int64_t size = found ? start : imaged ? image : int64_t(File_GetSize(input));
  Bytes piece(static_cast<size_t>(COPY_PIECE));
  copied = copied && (size > 0 || Fail(path, "holds no program")) && CopyInput(out, input, path, size, &piece);
  File_Destroy(&input);
  return copied;
}

int OpenOutput(Output* out, const char* output) {
  out->name = output;
  if (!Text_Copy(out->path, output, sizeof out->path) || !Text_Append(out->path, kTemporarySuffix, sizeof out->path))
    return Fail(output, "path too long");
  File_SetCreateDirs(out->file, 0);
  return (File_Open(out->file, out->path, FILE_READ | FILE_WRITE) && File_SetLength(out->file, 0)) ||
         Fail(output, "cannot be written");
}

int Pack(const Options& options) {
  char program[FILE_NAME_SIZE];
  if (!options.from && !DefaultProgram(program, sizeof program)) return 0;
  if (options.from && !Text_Copy(program, options.from, sizeof program)) return Fail(options.from, "path too long");
  std::vector<const char*> paths = {options.settings};
  std::vector<PackedMember> members(options.added.size() + 1);
  for (size_t i = 0; i < members.size(); i++) {
    const char* name = i ? options.added[i - 1].name : PACKED_SETTINGS_MEMBER;
    if (i) paths.push_back(options.added[i - 1].path);
    if (!Container_KeyOf(name, CONTAINER_UPPER_NAMES, &members[i].key)) return Fail(name, "name too long");
    for (size_t j = 0; j < i; j++)
      if (members[i].key == members[j].key) return Fail(name, "has the key of an earlier member");
  }
  if (!CheckSettings(options.settings) || !CheckSkin(&options)) return 0;
  Output out;
  File_Create(&out.file);
  int packed = OpenOutput(&out, options.output) && CopyProgram(&out, program) && WriteContainer(&out, paths, &members);
  if (out.failed) Fail(options.output, "cannot be written");
  packed = File_Close(out.file) && packed && !out.failed;
  packed = packed && (Os_FileCopyMode(program, out.path) || Fail(options.output, "permissions not copied"));
  packed = packed && (File_Replace(out.file, out.path, options.output) || Fail(options.output, "cannot be written"));
  if (!packed && File_Exists(out.file, out.path)) File_Erase(out.file, out.path);
  File_Destroy(&out.file);
  return packed;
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
