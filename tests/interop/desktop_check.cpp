// desktop-check: opens a shaped window showing a test frame through the display backend and prints
// what happens to it, one line each, until its standard input closes. Commands arrive on standard
// input, one a line, from another thread (so every one goes through Desktop_Wake):
//   iconify | show | hide | drag (the next left press drags the window) | above 0|1 | tray |
//   untray | hastray | capture 0|1 | move X Y | position
// Each command is answered by "done COMMAND" once applied. At start it prints the shape it set
// ("shape LEFT TOP WIDTH HEIGHT" per rectangle), then "ready" once the first frame is shown.
// Pixel (x, y) of the frame is blue 5x, green 7y, red xy (each modulo 256).
// Exit code 3: no display.
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "UI/bitmap.h"
#include "UI/desktop.h"
#include "tools/tool_runtime.h"

namespace {

constexpr int WIDTH = 96;
constexpr int HEIGHT = 64;

struct Commands {
  std::mutex lock;
  std::deque<std::string> lines;
  bool closed = false;
};

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ReadCommands(Desktop* desktop, Commands* commands) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::lock_guard<std::mutex> hold(commands->lock);
    commands->lines.push_back(line);
    Desktop_Wake(desktop);
  }
  std::lock_guard<std::mutex> hold(commands->lock);
  commands->closed = true;
  Desktop_Wake(desktop);
}

void FillFrame(Bitmap* frame) {
  Bitmap_SetSize(frame, WIDTH, HEIGHT);
  for (int y = 0; y < HEIGHT; y++)
    for (int x = 0; x < WIDTH; x++) {
      uint8_t* p = Bitmap_PixelAt(frame, x, y);
      p[0] = uint8_t(5 * x);
      p[1] = uint8_t(7 * y);
      p[2] = uint8_t(x * y);
    }
}

// A ring: full rows at the top and bottom, two side pieces between them, and a square island.
std::vector<DialogRect> RingShape() {
  std::vector<DialogRect> shape;
  for (int y = 0; y < HEIGHT; y++) {
    if (y < 12 || y >= 52) {
      shape.push_back({0, y, WIDTH, 1});
    } else {
      shape.push_back({0, y, 20, 1});
      shape.push_back({76, y, 20, 1});
      if (y >= 28 && y < 36) shape.push_back({44, y, 8, 1});
    }
  }
  return shape;
}

// Two icons (16 and 32 pixels): opaque quarters of red, green, blue and white around a
// transparent centre.
std::vector<uint32_t> TestIcon() {
  std::vector<uint32_t> argb;
  for (int side : {16, 32}) {
    argb.push_back(uint32_t(side));
    argb.push_back(uint32_t(side));
    for (int y = 0; y < side; y++)
      for (int x = 0; x < side; x++) {
        int centre = x >= side / 4 && x < side * 3 / 4 && y >= side / 4 && y < side * 3 / 4;
        uint32_t colours[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
        argb.push_back(centre ? 0 : colours[(y >= side / 2) * 2 + (x >= side / 2)]);
      }
  }
  return argb;
}

void PrintEvent(const DesktopEvent& e) {
  switch (e.type) {
    case DESKTOP_MOTION: Say("motion %d %d", e.x, e.y); break;
    case DESKTOP_LEAVE: Say("leave"); break;
    case DESKTOP_PRESS:
    case DESKTOP_RELEASE:
      Say("%s %d %d %d %d %d %d", e.type == DESKTOP_PRESS ? "press" : "release", e.button, e.x, e.y,
          e.rootX, e.rootY, e.doubleClick);
      break;
    case DESKTOP_KEY_DOWN: Say("keydown %d %d", e.key, e.shift); break;
    case DESKTOP_KEY_UP: Say("keyup %d %d", e.key, e.shift); break;
    case DESKTOP_FOCUS_IN: Say("focusin"); break;
    case DESKTOP_FOCUS_OUT: Say("focusout"); break;
    case DESKTOP_CLOSE: Say("close"); break;
    case DESKTOP_EXPOSE: Say("expose"); break;
    case DESKTOP_ICONIFIED: Say("iconified"); break;
    case DESKTOP_RESTORED: Say("restored"); break;
    case DESKTOP_TRAY_PRESS:
    case DESKTOP_TRAY_RELEASE:
      Say("%s %d %d %d %d", e.type == DESKTOP_TRAY_PRESS ? "traypress" : "trayrelease", e.button,
          e.rootX, e.rootY, e.doubleClick);
      break;
    case DESKTOP_TRAY_GONE: Say("traygone"); break;
    case DESKTOP_TRAY_APPEARED: Say("trayappeared"); break;
    default: Say("unknown %d", e.type); break;
  }
}

struct Check {
  Desktop* desktop = nullptr;
  DesktopWindow* window = nullptr;
  Bitmap* frame = nullptr;
  int dragArmed = 0;
  int ready = 0;
};

void Apply(Check* c, const std::string& line) {
  char word[32] = "";
  int a = 0, b = 0;
  int count = std::sscanf(line.c_str(), "%31s %d %d", word, &a, &b);
  std::string name = word;
  if (name == "iconify") Desktop_Iconify(c->window);
  else if (name == "show") Desktop_Show(c->window);
  else if (name == "hide") Desktop_Hide(c->window);
  else if (name == "drag") c->dragArmed = 1;
  else if (name == "above" && count == 2) Desktop_SetAbove(c->window, a);
  else if (name == "tray") Say("tray %d", Desktop_AddTrayIcon(c->desktop, TestIcon(), "Check tip"));
  else if (name == "untray") Desktop_RemoveTrayIcon(c->desktop);
  else if (name == "hastray") Say("hastray %d", Desktop_HasTray(c->desktop));
  else if (name == "capture" && count == 2) Desktop_Capture(c->window, a);
  else if (name == "move" && count == 3) Desktop_Move(c->window, a, b);
  else if (name == "position" && Desktop_GetPosition(c->window, &a, &b)) Say("position %d %d", a, b);
  Say("done %s", word);
}

void Handle(Check* c, const DesktopEvent& e) {
  PrintEvent(e);
  if (e.type == DESKTOP_EXPOSE) {
    Desktop_PutFrame(c->window, c->frame);
    if (!c->ready) Say("ready");
    c->ready = 1;
  }
  if (e.type == DESKTOP_PRESS && e.button == 1 && c->dragArmed) {
    c->dragArmed = 0;
    Say("drag %d", Desktop_StartDrag(c->window, e.rootX, e.rootY, e.button));
  }
}

int Run() {
  Check c;
  if (!Desktop_Open(&c.desktop)) return 3;
  Bitmap_Create(&c.frame);
  FillFrame(c.frame);
  DesktopWindowSetup setup;
  setup.title = "Desktop check \xE2\x9C\x93";
  setup.className = "DesktopCheck";
  setup.x = 40;
  setup.y = 30;
  setup.width = WIDTH;
  setup.height = HEIGHT;
  Desktop_CreateWindow(c.desktop, &setup, &c.window);
  std::vector<DialogRect> shape = RingShape();
  for (const DialogRect& r : shape) Say("shape %d %d %d %d", r.left, r.top, r.width, r.height);
  Desktop_SetShape(c.window, shape);
  Desktop_SetIcon(c.window, TestIcon());
  Desktop_Show(c.window);

  Commands commands;
  std::thread reader(ReadCommands, c.desktop, &commands);
  for (;;) {
    DesktopEvent event;
    while (Desktop_NextEvent(c.desktop, &event)) Handle(&c, event);
    std::deque<std::string> lines;
    bool closed = false;
    {
      std::lock_guard<std::mutex> hold(commands.lock);
      lines.swap(commands.lines);
      closed = commands.closed;
    }
    for (const std::string& line : lines) Apply(&c, line);
    if (closed) break;
    if (lines.empty()) Desktop_Wait(c.desktop, -1);
  }
  reader.join();
  Desktop_DestroyWindow(&c.window);
  Bitmap_Destroy(&c.frame);
  Desktop_Close(&c.desktop);
  return 0;
}

}  // namespace

int main() {
  ToolRuntime_Start("desktop-check.log", "-window");
  int result = Run();
  ToolRuntime_Stop();
  return result;
}
