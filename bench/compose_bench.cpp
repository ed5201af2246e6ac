// Composing the sample skin's Main dialog: frames per second and CPU per frame while its values
// change every frame, the cost of a refresh at rest (values still, the activity animation hidden),
// and two references on the same frame: ImageMagick's convert laying the bar, the animation frame
// and the three buttons over the background (a process per frame, decoding the JPEG each time; no
// masks, no text, so less work than ours), and a plain copy of the frame as the floor.
//   compose_bench [SETTINGS.XML]   (default: the repository's samples/settings.xml)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "UI/animation.h"
#include "UI/bitmap.h"
#include "UI/dialog.h"
#include "UI/script.h"
#include "UI/skin.h"
#include "corelib/memory.h"

namespace {

constexpr int kFrames = 400;
constexpr int kRestFrames = 100000;
constexpr int kMagickFrames = 20;
constexpr int kCopies = 20000;
constexpr double kFrameSeconds = 0.05;

long gFrame = 0;  // drives the values the providers give

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Cpu() { return double(std::clock()) / CLOCKS_PER_SEC; }

double ChildrenCpu() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Download.* and Transfer.* values that move with the frame counter.
int Value(ScriptList*, const ScriptToken* token, const char* argument, void*, char* output, int room) {
  char keyword[SCRIPT_NAME_SIZE];
  char value[64] = "";
  ScriptList_GetKeywordName(token, keyword, sizeof keyword);
  if (std::strcmp(keyword, "Percent") == 0)
    std::snprintf(value, sizeof value, "%.3f", double(gFrame % 1000) / 10);
  else if (std::strcmp(keyword, "Speed") == 0)
    std::snprintf(value, sizeof value, "%ld.%ld MB/s", 3 + gFrame % 7, gFrame % 10);
  else if (std::strcmp(keyword, "TimeLeft") == 0)
    std::snprintf(value, sizeof value, "%ld min %02ld s left", 40 - gFrame / 60 % 40, 59 - gFrame % 60);
  return ScriptList_FormatValue(value, argument, output, room);
}

struct Figures {
  double fps, cpuPerFrame;
  int composed;
};

// frames refreshes at 20 per second of the dialog's clock, the values moving when moving.
Figures Run(Dialog* dialog, int frames, bool moving, double clock) {
  int composed = 0;
  double cpu = Cpu(), wall = Now();
  for (int i = 0; i < frames; i++) {
    if (moving) gFrame++;
    composed += Dialog_Refresh(dialog, clock + i * kFrameSeconds);
  }
  wall = Now() - wall;
  cpu = Cpu() - cpu;
  return {frames / wall, cpu / frames, composed};
}

// The frame as ImageMagick composes it from the sample's pictures, once per run of convert.
bool Magick(Skin* skin, const std::string& folder, double* perFrame, double* cpuPerFrame) {
  std::vector<std::string> words = {"convert", folder + "main.jpg"};
  const struct {
    const char* picture;
    const char* at;
  } layers[] = {{"bar-full.bmp", "+34+126"},     {"anim1.bmp", "+434+32"},    {"about-normal.bmp", "+22+250"},
                {"ok-normal.bmp", "+244+250"},   {"cancel-normal.bmp", "+354+250"}};
  for (const auto& layer : layers) {
    words.push_back(folder + layer.picture);
    words.insert(words.end(), {"-geometry", layer.at, "-composite"});
  }
  words.push_back("BMP3:/tmp/plaveth-compose-bench.bmp");
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  double cpu = ChildrenCpu(), wall = Now();
  for (int i = 0; i < kMagickFrames; i++) {
    int code = -1;
    if (!Skin_Execute(skin, argv.data(), 1, &code)) return false;
  }
  *perFrame = (Now() - wall) / kMagickFrames;
  *cpuPerFrame = (ChildrenCpu() - cpu) / kMagickFrames;
  std::remove("/tmp/plaveth-compose-bench.bmp");
  return true;
}

double CopySeconds(Bitmap* frame) {
  int height = 0, rowSize = 0;
  Bitmap_GetSize(frame, nullptr, &height, &rowSize);
  size_t bytes = size_t(height) * size_t(rowSize);
  std::vector<uint8_t> out(bytes);
  double wall = Now();
  for (int i = 0; i < kCopies; i++) {
    std::memcpy(out.data(), Bitmap_GetPixels(frame), bytes);
    __asm__ volatile("" : : "r"(out.data()) : "memory");
  }
  return (Now() - wall) / kCopies;
}

}  // namespace

int main(int argc, char** argv) {
  Memory_Init(MEMORY_MAXIMUM);
  std::string settings = argc > 1 ? argv[1] : PLAVETH_SOURCE_DIR "/samples/settings.xml";
  std::string folder = settings.substr(0, settings.find_last_of('/') + 1);
  Skin* skin = nullptr;
  Skin_Create(&skin);
  ScriptList_Add(Skin_GetScriptList(skin), "Download", SCRIPT_WILDCARD, SCRIPT_TYPE_PROVIDER, Value);
  ScriptList_Add(Skin_GetScriptList(skin), "Transfer", SCRIPT_WILDCARD, SCRIPT_TYPE_PROVIDER, Value);
  Dialog* dialog = nullptr;
  if (!Skin_LoadSettingsFile(skin, settings.c_str()) || !Skin_BuildDialog(skin, "Main", &dialog)) {
    std::fprintf(stderr, "compose_bench: cannot build the Main dialog of %s\n", settings.c_str());
    return 1;
  }
  int width = 0, height = 0;
  Dialog_GetSize(dialog, &width, &height);
  std::printf("Main dialog of %s: %dx%d\n", settings.c_str(), width, height);

  Run(dialog, 20, true, 0);  // warm: fonts, glyphs, the first frame
  Figures moving = Run(dialog, kFrames, true, 10);
  std::printf("values changing every frame:   %8.0f frames/s  %8.1f us CPU/frame  (%d of %d composed)\n",
              moving.fps, moving.cpuPerFrame * 1e6, moving.composed, kFrames);
  Figures animated = Run(dialog, kFrames, false, 100);
  std::printf("values still, animation runs:  %8.0f frames/s  %8.1f us CPU/frame  (%d of %d composed)\n",
              animated.fps, animated.cpuPerFrame * 1e6, animated.composed, kFrames);
  Animation* activity = nullptr;
  Dialog_FindControl(dialog, "Activity", nullptr, reinterpret_cast<void**>(&activity));
  Dialog_Lock(dialog, DIALOG_LOCK_WAIT_MS);
  if (activity) Animation_SetVisible(activity, 0);
  Dialog_Unlock(dialog);
  Run(dialog, 1, false, 200);
  Figures rest = Run(dialog, kRestFrames, false, 300);
  std::printf("at rest (animation hidden):    %8.0f refreshes/s  %6.2f us CPU/refresh  (%d of %d composed)\n",
              rest.fps, rest.cpuPerFrame * 1e6, rest.composed, kRestFrames);

  double magick = 0, magickCpu = 0;
  if (Magick(skin, folder, &magick, &magickCpu))
    std::printf("reference ImageMagick convert: %8.1f frames/s  %8.1f us CPU/frame  (background + 5 pictures, a process each)\n",
                1 / magick, magickCpu * 1e6);
  else
    std::printf("reference ImageMagick convert: not run (convert not found)\n");
  double copy = CopySeconds(Dialog_GetFrame(dialog));
  std::printf("floor, memcpy of the frame:    %8.0f frames/s  %8.1f us/frame\n", 1 / copy, copy * 1e6);
  Skin_Destroy(&skin);
  return 0;
}
