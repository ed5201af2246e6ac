// The display backend on X11: Xlib with the SHAPE and MIT-SHM extensions, the EWMH and ICCCM hints
// window managers read, and the system tray protocol with an XEmbed client window for the icon.
#include "UI/desktop.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corelib/debug.h"
#include "corelib/memory.h"
#include "corelib/os_socket.h"
#include "UI/bitmap.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

// Opens one X display, checks that its default visual stores 8-bit red, green and blue channels in
// 32-bit pixels, interns the atoms it needs, and turns X events into DesktopEvent values one at a
// time. Desktop holds the connection, the atom table, a singly linked list of DesktopWindow, and
// the state for drags done without a window manager, for double clicks and for one tray icon. Each
// DesktopWindow keeps its own frame image. Desktop_Wait blocks on the X connection and a wake-up
// socket, and Desktop_NextEvent drains Xlib's queue through Translate, which routes each event to
// the root, tray or window handlers. Frames go to the server as XImages, in shared memory when
// MIT-SHM is there and the server is local, and otherwise as plain copies.
static const char THIS_MODULE[] = "UI/desktop_x11";
DEBUG_CLASS(Desktop_Class, "UI/desktop");
DEBUG_CLASS(DesktopWindow_Class, "UI/desktopwindow");

namespace {

// Compared against the difference of two X server timestamps, which are in milliseconds. The
// distance is in root pixels and is checked on each axis separately.
constexpr int DOUBLE_CLICK_MS = 400;
constexpr int DOUBLE_CLICK_DISTANCE = 4;
// The icon window's starting side in pixels. It holds until the tray's ConfigureNotify gives
// another size.
constexpr int TRAY_ICON_SIZE = 22;
// These are protocol values: the _NET_WM_MOVERESIZE move direction, the tray's dock opcode, the
// XEmbed mapped flag, and the Motif hints flag that marks the decorations field as set.
constexpr long MOVERESIZE_MOVE = 8;
constexpr long SYSTEM_TRAY_REQUEST_DOCK = 0;
constexpr long XEMBED_MAPPED = 1;
constexpr long MWM_HINTS_DECORATIONS = 2;

// Indexes both ATOM_NAMES and Desktop::atoms, so its order must match ATOM_NAMES entry for entry.
// ATOM_COUNT sizes both arrays.
enum AtomIndex {
  ATOM_WM_PROTOCOLS,
  ATOM_WM_DELETE_WINDOW,
  ATOM_WM_STATE,
  ATOM_UTF8_STRING,
  ATOM_NET_WM_NAME,
  ATOM_NET_WM_PID,
  ATOM_NET_WM_ICON,
  ATOM_NET_WM_STATE,
  ATOM_NET_WM_STATE_ABOVE,
  ATOM_NET_WM_MOVERESIZE,
  ATOM_NET_ACTIVE_WINDOW,
  ATOM_NET_SUPPORTED,
  ATOM_NET_WM_WINDOW_TYPE,
  ATOM_NET_WM_WINDOW_TYPE_NORMAL,
  ATOM_NET_WM_WINDOW_TYPE_DIALOG,
  ATOM_NET_WM_WINDOW_TYPE_POPUP_MENU,
  ATOM_MOTIF_WM_HINTS,
  ATOM_MANAGER,
  ATOM_TRAY_SELECTION,
  ATOM_TRAY_OPCODE,
  ATOM_XEMBED_INFO,
  ATOM_WM_SELECTION,
  ATOM_COUNT
};

// The last X error's code, for the one request whose failure is expected (attaching shared
// memory to a remote server). Xlib's error handler is process-wide.
std::atomic<int> lastErrorCode{0};

// Desktop_Open installs this handler for the whole process. It records the code and prints the
// error, and returning from it lets the program carry on instead of exiting, which is what Xlib's
// default handler does.
int LogError(Display* display, XErrorEvent* error) {
  char text[160] = "";
  XGetErrorText(display, error->error_code, text, sizeof text);
  lastErrorCode = error->error_code;
  Debug_Print("X error %d (%s) on request %d.%d for 0x%lX\n", error->error_code, text,
              error->request_code, error->minor_code, error->resourceid);
  return 0;
}

}  // namespace

// Holds one of two kinds of image. A shared image sits in a SysV segment attached to the server,
// with shared set and size unused. A plain image holds size bytes from MEMORY_ALLOC. FreeImage
// chooses how to release it from shared.
struct DesktopImage {
  XImage* image = nullptr;
  XShmSegmentInfo shm = {};
  int shared = 0;
  int64_t size = 0;  // bytes of a plain image's pixels
};

// A node of the Desktop's windows list, linked through next with the newest window first.
// CHECK_OBJECT checks classHandle. A popup is created override-redirect, so no window manager
// handles it.
struct DesktopWindow {
  const char* classHandle = DesktopWindow_Class;
  Desktop* desktop = nullptr;
  DesktopWindow* next = nullptr;
  Window id = 0;
  int popup = 0;
  int shown = 0;      // mapped by Desktop_Show, until Desktop_Hide
  int mapsIconic = 0;  // its hints ask the window manager to map it iconified
  int iconified = 0;  // as last reported
  int focused = 0;    // as last reported
  // The requested always-on-top state. Desktop_SetAbove decides from shown whether to ask the
  // window manager or write the property.
  int above = 0;
  DesktopImage image;
};

// Desktop_Open creates this and Desktop_Close destroys it. The windows list, the drag and the tray
// fields all live here, so every window shares one connection and one event stream.
struct Desktop {
  const char* classHandle = Desktop_Class;
  Display* display = nullptr;
  int screen = 0;
  Window root = 0;
  Visual* visual = nullptr;
  int depth = 0;
  // Set by ReadVisual and read by PixelOf to place each 0..255 channel.
  int shift[3] = {};  // red, green, blue positions in a 32-bit pixel
  int shape = 0;      // the SHAPE extension is there
  int shm = 0;        // MIT-SHM is there and the server is local
  Atom atoms[ATOM_COUNT] = {};
  // Polled together with the X connection in Desktop_Wait, so that Desktop_Wake can end the wait.
  OsSocket wakeup = OS_SOCKET_NONE;
  // Put back by Desktop_Close after the display is closed.
  XErrorHandler previousHandler = nullptr;
  DesktopWindow* windows = nullptr;
  // The drag the backend performs itself, without a window manager's help.
  DesktopWindow* dragging = nullptr;
  // dragX and dragY hold the window's root position when the drag starts, and dragRootX and
  // dragRootY hold the pointer's root position then. FollowDrag adds the pointer's movement to the
  // starting position.
  int dragButton = 0, dragRootX = 0, dragRootY = 0, dragX = 0, dragY = 0;
  // The previous press, for double clicks.
  Window pressWindow = 0;
  // pressWasDouble marks that the stored press completed a double click, so the press after it
  // counts as a first click again.
  int pressButton = 0, pressRootX = 0, pressRootY = 0, pressWasDouble = 0;
  Time pressTime = 0;
  // The system tray and our icon in it.
  Window trayManager = 0;
  Window trayIcon = 0;
  // The icon's side in pixels, taken as the smaller side the tray gives the window.
  int traySize = TRAY_ICON_SIZE;
  // The validated icon list, kept so that the icon can be drawn again when the tray changes its
  // size.
  std::vector<uint32_t> trayArgb;
  DesktopImage trayImage;
  // A 1-bit pixmap of the opaque pixels. trayGc uses it as a clip mask, so PutImage only draws
  // those pixels.
  Pixmap trayMask = 0;
  GC trayGc = nullptr;
};

namespace {

// Two entries are printf formats. InternAtoms fills their %d with the screen number to name that
// screen's tray and window manager selections.
const char* const ATOM_NAMES[ATOM_COUNT] = {
    "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_STATE", "UTF8_STRING", "_NET_WM_NAME", "_NET_WM_PID",
    "_NET_WM_ICON", "_NET_WM_STATE", "_NET_WM_STATE_ABOVE", "_NET_WM_MOVERESIZE",
    "_NET_ACTIVE_WINDOW", "_NET_SUPPORTED", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_MOTIF_WM_HINTS", "MANAGER",
    "_NET_SYSTEM_TRAY_S%d", "_NET_SYSTEM_TRAY_OPCODE", "_XEMBED_INFO", "WM_S%d"};

// Builds the name list with the two per-screen names, then interns every atom in one round trip.
// only_if_exists is False, so any atom that does not exist yet is created. Returns 1 when
// XInternAtoms reports success.
int InternAtoms(Desktop* d) {
  char trayName[40], wmName[40];
  std::snprintf(trayName, sizeof trayName, ATOM_NAMES[ATOM_TRAY_SELECTION], d->screen);
  std::snprintf(wmName, sizeof wmName, ATOM_NAMES[ATOM_WM_SELECTION], d->screen);
  char* names[ATOM_COUNT];
  for (int i = 0; i < ATOM_COUNT; i++) names[i] = const_cast<char*>(ATOM_NAMES[i]);
  names[ATOM_TRAY_SELECTION] = trayName;
  names[ATOM_WM_SELECTION] = wmName;
  return XInternAtoms(d->display, names, ATOM_COUNT, False, d->atoms) != 0;
}

// Accepts only a full byte at bit 16, 8 or 0. For example, 0xFF00 gives 8. Any other mask, such as
// 0x3FF for a 10-bit channel, gives -1, and ReadVisual then refuses the visual.
int ChannelShift(unsigned long mask) {
  if (mask == 0xFF0000) return 16;
  if (mask == 0xFF00) return 8;
  if (mask == 0xFF) return 0;
  return -1;
}

// The default visual when its pixels are 8-bit channels in 32 bits, else 0 with a line.
int ReadVisual(Desktop* d) {
  d->visual = DefaultVisual(d->display, d->screen);
  d->depth = DefaultDepth(d->display, d->screen);
  int channels[3] = {ChannelShift(d->visual->red_mask), ChannelShift(d->visual->green_mask),
                     ChannelShift(d->visual->blue_mask)};
  // Bits per pixel come from the pixmap format entry that has the visual's depth. Depth 24 is
  // accepted only when it is stored in 32-bit pixels, because the image code writes one uint32_t
  // per pixel.
  int bits = 0;
  int formats = 0;
  XPixmapFormatValues* list = XListPixmapFormats(d->display, &formats);
  for (int i = 0; i < formats; i++)
    if (list[i].depth == d->depth) bits = list[i].bits_per_pixel;
  if (list) XFree(list);
  if (d->visual->c_class != TrueColor || (d->depth != 24 && d->depth != 32) || bits != 32 ||
      channels[0] < 0 || channels[1] < 0 || channels[2] < 0) {
    Debug_Print("Unsupported X visual (class %d, depth %d, %d bits per pixel)\n",
                d->visual->c_class, d->depth, bits);
    return 0;
  }
  for (int i = 0; i < 3; i++) d->shift[i] = channels[i];
  return 1;
}

// Shared memory only reaches a server on this machine.
int IsLocalDisplay(Display* display) {
  // A name such as ":0" or "unix:0" counts as local. Any name with a host part counts as remote,
  // and shared memory is then never tried.
  const char* name = DisplayString(display);
  return name[0] == ':' || std::strncmp(name, "unix:", 5) == 0;
}

// Searches the root's _NET_SUPPORTED list, reading at most 4096 atoms. A missing property or any
// format other than 32 gives 0. Nothing is cached, so each call is a round trip.
int WindowManagerSupports(Desktop* d, Atom feature) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int found = 0;
  if (XGetWindowProperty(d->display, d->root, d->atoms[ATOM_NET_SUPPORTED], 0, 4096, False,
                         XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    const Atom* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count && !found; i++) found = atoms[i] == feature;
  }
  if (data) XFree(data);
  return found;
}

// An ICCCM window manager owns the WM_Sn selection for its screen. A manager that never claims it
// counts here as no window manager.
int HasWindowManager(Desktop* d) {
  return XGetSelectionOwner(d->display, d->atoms[ATOM_WM_SELECTION]) != 0;
}

// Sends a 32-bit client message about window to the root with the substructure masks, which is how
// EWMH requests reach the window manager. The five longs fill data.l in order.
void SendToRoot(Desktop* d, Window window, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  long values[5] = {l0, l1, l2, l3, l4};
  for (int i = 0; i < 5; i++) event.xclient.data.l[i] = values[i];
  XSendEvent(d->display, d->root, False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
}

void SetText(Desktop* d, Window window, const char* text) {
  // text must not be null. Its UTF-8 bytes, without the terminator, go to both WM_NAME and
  // _NET_WM_NAME.
  int length = int(std::strlen(text));
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  XChangeProperty(d->display, window, XA_WM_NAME, d->atoms[ATOM_UTF8_STRING], 8, PropModeReplace,
                  bytes, length);
  XChangeProperty(d->display, window, d->atoms[ATOM_NET_WM_NAME], d->atoms[ATOM_UTF8_STRING], 8,
                  PropModeReplace, bytes, length);
}

// Xlib takes format-32 data as an array of long even where long is 64 bits, so values must be
// longs. count is the number of items, not bytes.
void SetLongs(Desktop* d, Window window, Atom property, Atom type, const long* values, int count) {
  XChangeProperty(d->display, window, property, type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values), count);
}

void WatchTrayManager(Desktop* d) {
  // Selecting StructureNotify on the manager window lets its DestroyNotify reach RootEvent.
  // trayManager is 0 when no tray owns the selection.
  d->trayManager = XGetSelectionOwner(d->display, d->atoms[ATOM_TRAY_SELECTION]);
  if (d->trayManager) XSelectInput(d->display, d->trayManager, StructureNotifyMask);
}

// --- images ---

void FreeImage(Desktop* d, DesktopImage* image) {
  // Does nothing for an empty image, so a second call is harmless. A shared image is detached and
  // synced before shmdt so that the server has stopped using the segment.
  if (!image->image) return;
  if (image->shared) {
    XShmDetach(d->display, &image->shm);
    XSync(d->display, False);
    shmdt(image->shm.shmaddr);
  } else {
    MEMORY_FREE(image->image->data, image->size);
  }
  // Cleared so that XDestroyImage does not free pixel memory it did not allocate.
  image->image->data = nullptr;
  XDestroyImage(image->image);
  *image = DesktopImage();
}

// An image in shared memory; 0 when the server cannot attach it (MIT-SHM is then left alone).
int CreateSharedImage(Desktop* d, DesktopImage* image, int width, int height) {
  // XShmCreateImage returns only the header. The segment is sized from the server's bytes_per_line
  // times height.
  image->image = XShmCreateImage(d->display, d->visual, unsigned(d->depth), ZPixmap, nullptr,
                                 &image->shm, unsigned(width), unsigned(height));
  if (!image->image) return 0;
  size_t bytes = size_t(image->image->bytes_per_line) * size_t(height);
  image->shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  void* address = image->shm.shmid >= 0 ? shmat(image->shm.shmid, nullptr, 0) : nullptr;
  // On failure the segment is marked for removal if it was created, and the image is reset to
  // empty.
  if (image->shm.shmid < 0 || address == reinterpret_cast<void*>(-1)) {
    if (image->shm.shmid >= 0) shmctl(image->shm.shmid, IPC_RMID, nullptr);
    XDestroyImage(image->image);
    *image = DesktopImage();
    return 0;
  }
  image->shm.shmaddr = image->image->data = static_cast<char*>(address);
  image->shm.readOnly = False;
  // Reset, then synced, so that any error the attach request causes has passed through LogError
  // before the check below.
  lastErrorCode = 0;
  int attached = XShmAttach(d->display, &image->shm);
  XSync(d->display, False);
  shmctl(image->shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach
  if (!attached || lastErrorCode != 0) {
    shmdt(address);
    image->image->data = nullptr;
    XDestroyImage(image->image);
    *image = DesktopImage();
    Debug_Print("Shared memory images are not available; frames are sent whole\n");
    // Turning MIT-SHM off makes every later PrepareImage go straight to plain images.
    d->shm = 0;
    return 0;
  }
  image->shared = 1;
  return 1;
}

int CreatePlainImage(Desktop* d, DesktopImage* image, int width, int height) {
  // Four bytes per pixel with rows exactly width * 4 long. For example, 100 x 50 takes 20000
  // bytes. The 32-bit pad matches that stride.
  int64_t bytes = int64_t(width) * height * 4;
  char* data = static_cast<char*>(MEMORY_ALLOC(bytes));
  image->image = XCreateImage(d->display, d->visual, unsigned(d->depth), ZPixmap, 0, data,
                              unsigned(width), unsigned(height), 32, width * 4);
  if (!image->image) {
    MEMORY_FREE(data, bytes);
    *image = DesktopImage();
    Debug_Print("Unable to create an X image of %d x %d\n", width, height);
    return 0;
  }
  image->size = bytes;
  return 1;
}

// An image of width x height, kept when it already has that size.
int PrepareImage(Desktop* d, DesktopImage* image, int width, int height, int mayShare) {
  // An image of the same size is reused. Otherwise the old one is freed, a shared image is tried
  // when allowed, and a plain image is the fallback. mayShare is 0 for the tray icon.
  if (image->image && image->image->width == width && image->image->height == height) return 1;
  FreeImage(d, image);
  if (!(mayShare && d->shm && CreateSharedImage(d, image, width, height)) &&
      !CreatePlainImage(d, image, width, height))
    return 0;
  // Pixels are written as native 32-bit words; Xlib swaps them when the server wants the other order.
  image->image->byte_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
  return 1;
}

// Channels must be 0..255. For example, with shifts 16, 8 and 0, red 0x12, green 0x34 and blue
// 0x56 give 0x00123456, and the top byte stays 0.
uint32_t PixelOf(Desktop* d, int red, int green, int blue) {
  return uint32_t(red) << d->shift[0] | uint32_t(green) << d->shift[1] |
         uint32_t(blue) << d->shift[2];
}

void PutImage(Desktop* d, Window window, GC gc, DesktopImage* image) {
  XImage* x = image->image;
  if (image->shared) {
    XShmPutImage(d->display, window, gc, x, 0, 0, 0, 0, unsigned(x->width), unsigned(x->height),
                 False);
    XSync(d->display, False);  // the buffer is written again by the next frame
  } else {
    // XPutImage copies the pixels into the request, so a flush is enough before the buffer is
    // reused.
    XPutImage(d->display, window, gc, x, 0, 0, 0, 0, unsigned(x->width), unsigned(x->height));
    XFlush(d->display);
  }
}

// --- windows ---

DesktopWindow* FindWindow(Desktop* d, Window id) {
  // A linear search. Ids that are not in the list, such as late events for a destroyed window,
  // give nullptr.
  for (DesktopWindow* w = d->windows; w; w = w->next)
    if (w->id == id) return w;
  return nullptr;
}

void SetSizeHints(DesktopWindow* window, int x, int y, int width, int height) {
  XSizeHints* hints = XAllocSizeHints();
  // The minimum and maximum equal the size, so window managers that honour the hints keep the user
  // from resizing. The position flags ask for x and y as given.
  hints->flags = USPosition | PPosition | PSize | PMinSize | PMaxSize;
  hints->x = x;
  hints->y = y;
  hints->width = hints->min_width = hints->max_width = width;
  hints->height = hints->min_height = hints->max_height = height;
  XSetWMNormalHints(window->desktop->display, window->id, hints);
  XFree(hints);
}

// The state the window manager gives the window when it is mapped from withdrawn.
void SetInitialState(DesktopWindow* window, int iconic) {
  XWMHints* hints = XAllocWMHints();
  // input True asks the window manager to give the window keyboard focus. mapsIconic lets
  // Desktop_Show undo an iconic request left by Desktop_Iconify.
  hints->flags = InputHint | StateHint;
  hints->input = True;
  hints->initial_state = iconic ? IconicState : NormalState;
  XSetWMHints(window->desktop->display, window->id, hints);
  XFree(hints);
  window->mapsIconic = iconic;
}

void SetWindowHints(DesktopWindow* window, const DesktopWindowSetup* setup) {
  // Written before the window is first mapped, when the window manager reads them.
  Desktop* d = window->desktop;
  XClassHint classHint;
  classHint.res_name = const_cast<char*>("plaveth");
  classHint.res_class = const_cast<char*>(setup->className);
  XSetClassHint(d->display, window->id, &classHint);
  SetInitialState(window, 0);
  SetText(d, window->id, setup->title);
  long pid = long(getpid());
  SetLongs(d, window->id, d->atoms[ATOM_NET_WM_PID], XA_CARDINAL, &pid, 1);
  Atom protocols[1] = {d->atoms[ATOM_WM_DELETE_WINDOW]};
  XSetWMProtocols(d->display, window->id, protocols, 1);
  // The decorations flag with decorations 0 asks for a window without a title bar or borders.
  long motif[5] = {MWM_HINTS_DECORATIONS, 0, 0, 0, 0};
  SetLongs(d, window->id, d->atoms[ATOM_MOTIF_WM_HINTS], d->atoms[ATOM_MOTIF_WM_HINTS], motif, 5);
  // A popup wins over an owner, and a window with neither is normal.
  long type = long(d->atoms[setup->popup   ? ATOM_NET_WM_WINDOW_TYPE_POPUP_MENU
                            : setup->owner ? ATOM_NET_WM_WINDOW_TYPE_DIALOG
                                          : ATOM_NET_WM_WINDOW_TYPE_NORMAL]);
  SetLongs(d, window->id, d->atoms[ATOM_NET_WM_WINDOW_TYPE], XA_ATOM, &type, 1);
  if (setup->owner) XSetTransientForHint(d->display, window->id, setup->owner->id);
  SetSizeHints(window, setup->x, setup->y, setup->width, setup->height);
}

// The window's state from its WM_STATE property: NormalState, IconicState or WithdrawnState.
long ReadWmState(Desktop* d, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // A missing property or one of another type leaves WithdrawnState.
  long state = WithdrawnState;
  if (XGetWindowProperty(d->display, window, d->atoms[ATOM_WM_STATE], 0, 2, False,
                         d->atoms[ATOM_WM_STATE], &type, &format, &count, &after,
                         &data) == Success &&
      data && format == 32 && count >= 1)
    state = reinterpret_cast<const long*>(data)[0];
  if (data) XFree(data);
  return state;
}

// Reports a change of the minimised state once, however many events tell of it.
int NoteIconified(DesktopWindow* w, int iconified, DesktopEvent* event) {
  // Hidden windows report nothing, and a repeated state is dropped. For example, the UnmapNotify
  // and the WM_STATE change after an iconify give one DESKTOP_ICONIFIED. Desktop_Hide clears shown
  // first, so withdrawing reports nothing.
  if (!w->shown || w->iconified == iconified) return 0;
  w->iconified = iconified;
  event->type = iconified ? DESKTOP_ICONIFIED : DESKTOP_RESTORED;
  return 1;
}

// --- input ---

int KeyOf(KeySym sym) {
  // Keypad and tab variants map to the same keys. Printable ASCII keysyms equal their character
  // codes and are returned as they are, so XK_a, 0x61, gives 'a'. Every other keysym gives 0.
  switch (sym) {
    case XK_BackSpace: return DESKTOP_KEY_BACKSPACE;
    case XK_Tab: case XK_ISO_Left_Tab: case XK_KP_Tab: return DESKTOP_KEY_TAB;
    case XK_Return: case XK_KP_Enter: return DESKTOP_KEY_RETURN;
    case XK_Escape: return DESKTOP_KEY_ESCAPE;
    case XK_KP_Space: return DESKTOP_KEY_SPACE;
    case XK_Left: case XK_KP_Left: return DESKTOP_ARROW_LEFT;
    case XK_Up: case XK_KP_Up: return DESKTOP_ARROW_UP;
    case XK_Right: case XK_KP_Right: return DESKTOP_ARROW_RIGHT;
    case XK_Down: case XK_KP_Down: return DESKTOP_ARROW_DOWN;
    default: return sym >= 0x20 && sym <= 0x7E ? int(sym) : 0;
  }
}

// The character a keysym types: Latin-1 keysyms are their code points, Unicode keysyms carry theirs;
// others (the legacy sets of other scripts) type nothing here.
int CharacterOf(KeySym sym) {
  if (sym == XK_KP_Space) return ' ';
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return int(sym);
  // Unicode keysyms are 0x01000000 plus the code point. For example, 0x010020AC gives 0x20AC. Code
  // points below 0x100 are already covered by the Latin-1 range.
  if (sym >= 0x01000100 && sym <= 0x0110FFFF) return int(sym - 0x01000000);
  return 0;
}

void ReadKey(XKeyEvent* key, DesktopEvent* event) {
  char text[8];
  KeySym sym = NoSymbol;
  // With no compose status, only the keysym after Shift and Lock is used. The text buffer is
  // filled but not read.
  XLookupString(key, text, sizeof text, &sym, nullptr);
  event->key = KeyOf(sym);
  event->character = CharacterOf(sym);
  // ISO_Left_Tab counts as shifted even when the state has no Shift bit.
  event->shift = (key->state & ShiftMask) || sym == XK_ISO_Left_Tab ? 1 : 0;
}

void NoteDoubleClick(Desktop* d, XButtonEvent* button, DesktopEvent* event) {
  // Example: a press at t=1000 at (100,100), then the same button in the same window at t=1300 at
  // (103,98), is a double click. A third press at t=1500 is not, because pressWasDouble is set,
  // and it becomes a new first press. A timestamp earlier than the stored one wraps the unsigned
  // difference, so it never counts.
  int near = std::abs(button->x_root - d->pressRootX) <= DOUBLE_CLICK_DISTANCE &&
             std::abs(button->y_root - d->pressRootY) <= DOUBLE_CLICK_DISTANCE;
  event->doubleClick = !d->pressWasDouble && d->pressWindow == button->window &&
                       d->pressButton == int(button->button) && near &&
                       button->time - d->pressTime <= Time(DOUBLE_CLICK_MS);
  d->pressWindow = button->window;
  d->pressButton = int(button->button);
  d->pressRootX = button->x_root;
  d->pressRootY = button->y_root;
  d->pressTime = button->time;
  d->pressWasDouble = event->doubleClick;
}

int ReadButton(Desktop* d, XButtonEvent* button, DesktopEvent* event) {
  // Only buttons 1 to 3 give events. X reports wheel steps as higher buttons, and those return 0.
  // Only presses update the double-click state.
  if (button->button < Button1 || button->button > Button3) return 0;
  event->button = int(button->button);
  event->x = button->x;
  event->y = button->y;
  event->rootX = button->x_root;
  event->rootY = button->y_root;
  if (button->type == ButtonPress) NoteDoubleClick(d, button, event);
  return 1;
}

// The latest of the queued motions of this window: one move per turn.
void SkipToLastMotion(Desktop* d, XEvent* event) {
  // Each match is taken off the queue and overwrites event, so the latest motion is left. Other
  // kinds of event keep their place.
  while (XCheckTypedWindowEvent(d->display, event->xmotion.window, MotionNotify, event)) {
  }
}

// The backend's own drag: the window follows the pointer until the button's release.
int FollowDrag(Desktop* d, XEvent* x) {
  // The new position is the start position plus the pointer's movement. For example, a window at
  // (200,150) dragged from root (250,160) with the pointer now at (270,200) moves to (220,190).
  // Every motion is consumed.
  if (x->type == MotionNotify) {
    SkipToLastMotion(d, x);
    XMoveWindow(d->display, d->dragging->id, d->dragX + x->xmotion.x_root - d->dragRootX,
                d->dragY + x->xmotion.y_root - d->dragRootY);
    XFlush(d->display);
    return 1;
  }
  // Only the drag's own button ends it. Other presses are swallowed, and a release of another
  // button returns 0, so Translate handles it as usual.
  if (x->type == ButtonRelease && int(x->xbutton.button) == d->dragButton) {
    XUngrabPointer(d->display, x->xbutton.time);
    XFlush(d->display);
    d->dragging = nullptr;
    return 1;
  }
  return x->type == ButtonPress;
}

// --- tray ---

void DestroyTrayIcon(Desktop* d) {
  // Each handle is reset after it is freed, so a second call does nothing.
  if (d->trayIcon) XDestroyWindow(d->display, d->trayIcon);
  d->trayIcon = 0;
  FreeImage(d, &d->trayImage);
  if (d->trayMask) XFreePixmap(d->display, d->trayMask);
  d->trayMask = 0;
  if (d->trayGc) XFreeGC(d->display, d->trayGc);
  d->trayGc = nullptr;
}

// The icon's image closest in size to side (the first of equal ones); its pixels and width.
const uint32_t* ChooseIcon(const std::vector<uint32_t>& argb, int side, int* width, int* height) {
  // Expects a list that IsIconList accepts. Distance is measured on the larger side. For example,
  // images of 16, 32 and 48 with side 22 give distances 6, 10 and 26, so the 16 x 16 image is
  // chosen. The strict comparison keeps the first of equal ones.
  const uint32_t* best = nullptr;
  int bestDistance = 0;
  for (size_t at = 0; at + 2 <= argb.size();) {
    int w = int(argb[at]), h = int(argb[at + 1]);
    int distance = std::abs(std::max(w, h) - side);
    if (!best || distance < bestDistance) {
      best = &argb[at + 2];
      bestDistance = distance;
      *width = w;
      *height = h;
    }
    at += 2 + size_t(w) * size_t(h);
  }
  return best;
}

// Whether argb holds whole images: width, height, then their pixels, one after the other.
int IsIconList(const std::vector<uint32_t>& argb) {
  size_t at = 0;
  // Each image must have both sides in 1..1024, and all its pixels must fit in what is left. For
  // example, {2,1,p,p} passes and {2,2,p} fails. An empty list is refused.
  while (at < argb.size()) {
    if (argb.size() - at < 2 || argb[at] == 0 || argb[at + 1] == 0 || argb[at] > 1024 ||
        argb[at + 1] > 1024)
      return 0;
    size_t pixels = size_t(argb[at]) * argb[at + 1];
    if (argb.size() - at - 2 < pixels) return 0;
    at += 2 + pixels;
  }
  return !argb.empty();
}

// The icon scaled (nearest pixel) to the icon window, and the mask of its opaque pixels, so that
// the tray's own background shows through the rest.
void RenderTrayIcon(Desktop* d) {
  // trayIcon must already exist, because the mask and the GC are created on it.
  int side = d->traySize, width = 0, height = 0;
  const uint32_t* pixels = ChooseIcon(d->trayArgb, side, &width, &height);
  // The image is plain, with mayShare 0, so its rows are exactly side * 4 bytes and out[y * side +
  // x] addresses them directly.
  if (!pixels || !PrepareImage(d, &d->trayImage, side, side, 0)) return;
  // XCreateBitmapFromData takes rows padded to whole bytes with the leftmost pixel in the low bit.
  // A side of 22 gives 3 bytes per row.
  int bytesPerRow = (side + 7) / 8;
  std::vector<char> mask(size_t(bytesPerRow) * size_t(side), 0);
  uint32_t* out = reinterpret_cast<uint32_t*>(d->trayImage.image->data);
  for (int y = 0; y < side; y++) {
    for (int x = 0; x < side; x++) {
      // Nearest sampling. With width 16 and side 22, output x 21 reads source x 21*16/22 = 15.
      uint32_t p = pixels[size_t(y * height / side) * size_t(width) + size_t(x * width / side)];
      out[y * side + x] = PixelOf(d, int(p >> 16 & 0xFF), int(p >> 8 & 0xFF), int(p & 0xFF));
      // Pixels with alpha of 128 or more are opaque in the mask. Alpha plays no other part.
      if (p >> 24 >= 128) mask[size_t(y * bytesPerRow + x / 8)] |= char(1 << (x % 8));
    }
  }
  if (d->trayMask) XFreePixmap(d->display, d->trayMask);
  d->trayMask = XCreateBitmapFromData(d->display, d->trayIcon, mask.data(), unsigned(side),
                                      unsigned(side));
  if (!d->trayGc) d->trayGc = XCreateGC(d->display, d->trayIcon, 0, nullptr);
  XSetClipMask(d->display, d->trayGc, d->trayMask);
}

void PaintTrayIcon(Desktop* d) {
  // Draws nothing until RenderTrayIcon has built the image.
  if (d->trayIcon && d->trayImage.image) PutImage(d, d->trayIcon, d->trayGc, &d->trayImage);
}

int TrayEvent(Desktop* d, XEvent* x, DesktopEvent* event) {
  switch (x->type) {
    case Expose:
      // Only the last Expose of a series repaints, and the whole icon is drawn each time.
      if (x->xexpose.count == 0) PaintTrayIcon(d);
      return 0;
    case ConfigureNotify:
      // The tray decides the icon's size. For example, a 24 x 32 window makes the side 24, and the
      // icon is drawn again at that size.
      if (std::min(x->xconfigure.width, x->xconfigure.height) != d->traySize &&
          std::min(x->xconfigure.width, x->xconfigure.height) > 0) {
        d->traySize = std::min(x->xconfigure.width, x->xconfigure.height);
        RenderTrayIcon(d);
        PaintTrayIcon(d);
      }
      return 0;
    case DestroyNotify:
      // The tray destroyed its container with our icon in it.
      if (x->xdestroywindow.window != d->trayIcon) return 0;
      // Cleared first, so DestroyTrayIcon does not destroy a window that is already gone.
      d->trayIcon = 0;
      DestroyTrayIcon(d);
      event->type = DESKTOP_TRAY_GONE;
      return 1;
    case ButtonPress:
    case ButtonRelease:
      if (!ReadButton(d, &x->xbutton, event)) return 0;
      event->type = x->type == ButtonPress ? DESKTOP_TRAY_PRESS : DESKTOP_TRAY_RELEASE;
      return 1;
    default:
      return 0;
  }
}

// The root's MANAGER message (a tray started) and the tray manager's end.
int RootEvent(Desktop* d, XEvent* x, DesktopEvent* event) {
  // A tray that starts announces its selection in data.l[1] of a MANAGER message to the root. The
  // root receives it because Desktop_Open selects StructureNotify on the root.
  if (x->type == ClientMessage && x->xclient.message_type == d->atoms[ATOM_MANAGER] &&
      Atom(x->xclient.data.l[1]) == d->atoms[ATOM_TRAY_SELECTION]) {
    WatchTrayManager(d);
    event->type = DESKTOP_TRAY_APPEARED;
    return 1;
  }
  if (x->type == DestroyNotify && d->trayManager &&
      x->xdestroywindow.window == d->trayManager) {
    d->trayManager = 0;
    int hadIcon = d->trayIcon != 0;
    DestroyTrayIcon(d);
    event->type = DESKTOP_TRAY_GONE;
    // DESKTOP_TRAY_GONE is reported only when an icon was docked. The type is written either way
    // but is ignored when 0 is returned.
    return hadIcon;
  }
  return 0;
}

int WindowEvent(Desktop* d, DesktopWindow* w, XEvent* x, DesktopEvent* event) {
  switch (x->type) {
    case MotionNotify:
      SkipToLastMotion(d, x);
      event->type = DESKTOP_MOTION;
      event->x = x->xmotion.x;
      event->y = x->xmotion.y;
      event->rootX = x->xmotion.x_root;
      event->rootY = x->xmotion.y_root;
      return 1;
    case LeaveNotify:
      event->type = DESKTOP_LEAVE;
      // Leaves caused by a grab, from Desktop_Capture or a drag, give no event.
      return x->xcrossing.mode != NotifyGrab;
    case ButtonPress:
    case ButtonRelease:
      event->type = x->type == ButtonPress ? DESKTOP_PRESS : DESKTOP_RELEASE;
      return ReadButton(d, &x->xbutton, event);
    case KeyPress:
    case KeyRelease:
      event->type = x->type == KeyPress ? DESKTOP_KEY_DOWN : DESKTOP_KEY_UP;
      ReadKey(&x->xkey, event);
      return 1;
    case FocusIn:
    case FocusOut: {
      int in = x->type == FocusIn;
      // Focus changes caused by grabs, pointer-detail events and repeats of the last reported
      // state are dropped, so the events alternate between in and out.
      if (x->xfocus.mode == NotifyGrab || x->xfocus.mode == NotifyUngrab ||
          x->xfocus.detail == NotifyPointer || w->focused == in)
        return 0;
      w->focused = in;
      event->type = in ? DESKTOP_FOCUS_IN : DESKTOP_FOCUS_OUT;
      return 1;
    }
    case Expose:
      event->type = DESKTOP_EXPOSE;
      // Only the last Expose of a series gives an event, and the caller redraws the whole frame.
      return x->xexpose.count == 0;
    case MapNotify:
      // Map and unmap cover window managers that iconify by unmapping. WM_STATE covers those that
      // keep the window mapped. NoteIconified merges both.
      return NoteIconified(w, 0, event);
    case UnmapNotify:
      return NoteIconified(w, 1, event);
    case PropertyNotify: {
      if (x->xproperty.atom != d->atoms[ATOM_WM_STATE]) return 0;
      long state = ReadWmState(d, w->id);
      // A withdrawn state comes from hiding, not from minimising, so it is ignored.
      return state != WithdrawnState && NoteIconified(w, state == IconicState, event);
    }
    case ClientMessage:
      event->type = DESKTOP_CLOSE;
      // Only WM_DELETE_WINDOW, which SetWindowHints offered, gives DESKTOP_CLOSE.
      return x->xclient.message_type == d->atoms[ATOM_WM_PROTOCOLS] &&
             Atom(x->xclient.data.l[0]) == d->atoms[ATOM_WM_DELETE_WINDOW];
    default:
      return 0;
  }
}

// One X event as ours: 1 when it gives one.
int Translate(Desktop* d, XEvent* x, DesktopEvent* event) {
  *event = DesktopEvent();
  // The keyboard's layout changed: keys are read with the new one.
  if (x->type == MappingNotify) {
    XRefreshKeyboardMapping(&x->xmapping);
    return 0;
  }
  // During the backend's drag, pointer events go to FollowDrag first, and the ones it consumes
  // give nothing.
  if (d->dragging && (x->type == MotionNotify || x->type == ButtonPress ||
                      x->type == ButtonRelease) && FollowDrag(d, x))
    return 0;
  Window id = x->xany.window;
  // The only events that arrive on the tray manager are its structure events, which
  // WatchTrayManager asked for.
  if (id == d->root || (d->trayManager && id == d->trayManager)) return RootEvent(d, x, event);
  if (d->trayIcon && id == d->trayIcon) return TrayEvent(d, x, event);
  DesktopWindow* w = FindWindow(d, id);
  // Every field the handlers do not set stays zero from the reset above.
  if (!w) return 0;
  event->window = w;
  return WindowEvent(d, w, x, event);
}

}  // namespace

int Desktop_Open(Desktop** desktop) {
  CHECK_POINTER(desktop);
  *desktop = nullptr;
  // The display comes from DISPLAY. An empty or unset name is told apart from a server that cannot
  // be reached.
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    const char* name = XDisplayName(nullptr);
    Debug_Print("No display: %s\n", name && *name ? "its server cannot be reached" : "DISPLAY is unset");
    return 0;
  }
  Desktop* d = MEMORY_NEW(Desktop);
  d->display = display;
  // Installed before any request, so errors from the checks below are logged instead of ending the
  // process.
  d->previousHandler = XSetErrorHandler(LogError);
  d->screen = DefaultScreen(display);
  d->root = RootWindow(display, d->screen);
  int error = 0;
  // On failure, Desktop_Close releases whatever was set up, and *desktop stays null.
  if (!ReadVisual(d) || !InternAtoms(d) || !Os_WakeupOpen(&d->wakeup, &error)) {
    if (error) Debug_Print("Unable to open the display's wake-up (%d)\n", error);
    Desktop_Close(&d);
    return 0;
  }
  int eventBase = 0, errorBase = 0;
  d->shape = XShapeQueryExtension(display, &eventBase, &errorBase);
  d->shm = XShmQueryExtension(display) && IsLocalDisplay(display);
  // With detectable auto-repeat, a held key gives repeated KeyPress events without a KeyRelease
  // between them.
  XkbSetDetectableAutoRepeat(display, True, nullptr);
  XSelectInput(display, d->root, StructureNotifyMask);
  // Finds a tray that is already running. Later ones are announced through the MANAGER message.
  WatchTrayManager(d);
  XFlush(display);
  *desktop = d;
  return 1;
}

int Desktop_Close(Desktop** desktop) {
  CHECK_POINTER(desktop);
  Desktop* d = *desktop;
  if (!d) return 1;
  CHECK_OBJECT(d, Desktop_Class);
  // Each Desktop_DestroyWindow unlinks the head of the list, so the loop ends.
  while (d->windows) {
    DesktopWindow* w = d->windows;
    Desktop_DestroyWindow(&w);
  }
  DestroyTrayIcon(d);
  if (d->wakeup != OS_SOCKET_NONE) Os_WakeupClose(d->wakeup);
  XCloseDisplay(d->display);
  // Restored after the display is closed, so errors raised while closing still reach LogError.
  XSetErrorHandler(d->previousHandler);
  MEMORY_DELETE(d);
  *desktop = nullptr;
  return 1;
}

int Desktop_GetScreenSize(Desktop* desktop, int* width, int* height) {
  CHECK_OBJECT(desktop, Desktop_Class);
  *width = DisplayWidth(desktop->display, desktop->screen);
  *height = DisplayHeight(desktop->display, desktop->screen);
  return 1;
}

int Desktop_GetPointer(Desktop* desktop, int* rootX, int* rootY) {
  CHECK_OBJECT(desktop, Desktop_Class);
  Window root = 0, child = 0;
  int x = 0, y = 0;
  unsigned mask = 0;
  // Returns 0 when the pointer is on another screen, which XQueryPointer reports as False.
  if (!XQueryPointer(desktop->display, desktop->root, &root, &child, rootX, rootY, &x, &y, &mask))
    return 0;
  return 1;
}

int Desktop_Wait(Desktop* desktop, int timeoutMs) {
  CHECK_OBJECT(desktop, Desktop_Class);
  // Xlib may already have read events into its queue, and then the socket would not turn readable.
  // Checking XPending first avoids blocking with events waiting.
  if (XPending(desktop->display) > 0) return 1;
  OsPollEntry entries[2] = {{OsSocket(ConnectionNumber(desktop->display)), OS_POLL_READ, 0},
                            {desktop->wakeup, OS_POLL_READ, 0}};
  int ready = 0, error = 0;
  if (!Os_SocketPoll(entries, 2, timeoutMs, &ready, &error)) {
    Debug_Print("Waiting for the display failed (%d)\n", error);
    return 0;
  }
  // Draining the wake-up lets the next wait block again. The result is 1 when either source is
  // ready, and 0 on timeout or failure.
  if (entries[1].revents) Os_WakeupDrain(desktop->wakeup);
  return ready > 0;
}

int Desktop_Wake(Desktop* desktop) {
  CHECK_OBJECT(desktop, Desktop_Class);
  // Makes the wake-up socket readable, so a Desktop_Wait in progress or the next one returns at
  // once.
  return Os_WakeupSignal(desktop->wakeup);
}

int Desktop_NextEvent(Desktop* desktop, DesktopEvent* event) {
  CHECK_OBJECT(desktop, Desktop_Class);
  // Never blocks. It reads only what is pending and consumes events that translate to nothing. It
  // returns 0 once the queue is empty.
  while (XPending(desktop->display) > 0) {
    XEvent x;
    XNextEvent(desktop->display, &x);
    if (Translate(desktop, &x, event)) return 1;
  }
  return 0;
}

int Desktop_CreateWindow(Desktop* desktop, const DesktopWindowSetup* setup, DesktopWindow** window) {
  CHECK_OBJECT(desktop, Desktop_Class);
  CHECK_POINTER(setup);
  CHECK_POINTER(window);
  *window = nullptr;
  // Sizes must fit X's 16-bit window dimensions.
  if (setup->width < 1 || setup->height < 1 || setup->width > 32767 || setup->height > 32767) {
    Debug_Print("Invalid window size (%d x %d)\n", setup->width, setup->height);
    return 0;
  }
  DesktopWindow* w = MEMORY_NEW(DesktopWindow);
  w->desktop = desktop;
  w->popup = setup->popup;
  XSetWindowAttributes attributes = {};
  // A background of None stops the server from clearing exposed areas, so old pixels stay until
  // the next frame.
  attributes.background_pixmap = 0;
  attributes.border_pixel = 0;
  attributes.override_redirect = setup->popup ? True : False;
  attributes.event_mask = PointerMotionMask | LeaveWindowMask | ButtonPressMask |
                          ButtonReleaseMask | KeyPressMask | KeyReleaseMask | FocusChangeMask |
                          ExposureMask | StructureNotifyMask | PropertyChangeMask;
  // The window is created unmapped. Desktop_Show maps it.
  w->id = XCreateWindow(desktop->display, desktop->root, setup->x, setup->y, unsigned(setup->width),
                        unsigned(setup->height), 0, CopyFromParent, InputOutput, CopyFromParent,
                        CWBackPixmap | CWBorderPixel | CWOverrideRedirect | CWEventMask,
                        &attributes);
  SetWindowHints(w, setup);
  w->next = desktop->windows;
  desktop->windows = w;
  *window = w;
  return 1;
}

int Desktop_DestroyWindow(DesktopWindow** window) {
  CHECK_POINTER(window);
  DesktopWindow* w = *window;
  if (!w) return 1;
  CHECK_OBJECT(w, DesktopWindow_Class);
  Desktop* d = w->desktop;
  // Unlinks w from anywhere in the list, and does nothing if w is not in it.
  for (DesktopWindow** at = &d->windows; *at; at = &(*at)->next) {
    if (*at == w) {
      *at = w->next;
      break;
    }
  }
  // A drag of this window releases the grab, so the pointer is not left grabbed after the window
  // is gone.
  if (d->dragging == w) {
    XUngrabPointer(d->display, CurrentTime);
    d->dragging = nullptr;
  }
  // The image is freed before the window is destroyed. A null *window is accepted.
  FreeImage(d, &w->image);
  XDestroyWindow(d->display, w->id);
  XFlush(d->display);
  MEMORY_DELETE(w);
  *window = nullptr;
  return 1;
}

int Desktop_Resize(DesktopWindow* window, int width, int height) {
  CHECK_OBJECT(window, DesktopWindow_Class);
  if (width < 1 || height < 1 || width > 32767 || height > 32767) {
    Debug_Print("Invalid window size (%d x %d)\n", width, height);
    return 0;
  }
  // The size hints pin the minimum and maximum to the size, so they are rewritten with the new
  // size before resizing, or the window manager could refuse it.
  int x = 0, y = 0;
  Desktop_GetPosition(window, &x, &y);
  SetSizeHints(window, x, y, width, height);
  XResizeWindow(window->desktop->display, window->id, unsigned(width), unsigned(height));
  XFlush(window->desktop->display);
  return 1;
}

// Rectangles are in window coordinates. Both the visible shape and the input shape are set, so
// clicks pass through the areas cut out. An empty list clears both, back to the full rectangle.
int Desktop_SetShape(DesktopWindow* window, const std::vector<DialogRect>& shape) {
  CHECK_OBJECT(window, DesktopWindow_Class);
  Desktop* d = window->desktop;
  if (!d->shape) {
    Debug_Print("The display has no SHAPE extension: the window stays rectangular\n");
    return 0;
  }
  std::vector<XRectangle> rectangles;
  rectangles.reserve(shape.size());
  for (const DialogRect& r : shape) {
    // Each value must fit XRectangle's 16-bit fields. One rectangle out of range leaves the shape
    // unchanged.
    if (r.left < -32768 || r.top < -32768 || r.left > 32767 || r.top > 32767 || r.width < 0 ||
        r.height < 0 || r.width > 65535 || r.height > 65535) {
      Debug_Print("Shape rectangle out of range (%d, %d, %d x %d)\n", r.left, r.top, r.width,
                  r.height);
      return 0;
    }
    rectangles.push_back({short(r.left), short(r.top), (unsigned short)(r.width),
                          (unsigned short)(r.height)});
  }
  for (int kind : {ShapeBounding, ShapeInput}) {
    if (rectangles.empty())
      XShapeCombineMask(d->display, window->id, kind, 0, 0, 0, ShapeSet);
    else
      XShapeCombineRectangles(d->display, window->id, kind, 0, 0, rectangles.data(),
                              int(rectangles.size()), ShapeSet, Unsorted);
  }
  XFlush(d->display);
  return 1;
}

int Desktop_PutFrame(DesktopWindow* window, Bitmap* frame) {
  CHECK_OBJECT(window, DesktopWindow_Class);
  Desktop* d = window->desktop;
  int width = 0, height = 0, rowSize = 0;
  // The frame is read as bottom-up rows of 3-byte blue, green, red pixels, rowSize bytes apart.
  Bitmap_GetSize(frame, &width, &height, &rowSize);
  const uint8_t* pixels = Bitmap_GetPixels(frame);
  if (!pixels || width < 1 || height < 1) return 0;
  if (!PrepareImage(d, &window->image, width, height, 1)) return 0;
  uint32_t* out = reinterpret_cast<uint32_t*>(window->image.image->data);
  // The stride comes from the image, because a shared image's rows use the server's
  // bytes_per_line.
  int stride = window->image.image->bytes_per_line / 4;
  for (int y = 0; y < height; y++) {
    // Rows are flipped. With height 3, output row 0 is read from input row 2.
    const uint8_t* in = pixels + int64_t(height - 1 - y) * rowSize;
    uint32_t* row = out + int64_t(y) * stride;
    for (int x = 0; x < width; x++, in += 3) row[x] = PixelOf(d, in[2], in[1], in[0]);
  }
  // A same-sized image is reused frame after frame, and only its pixels are rewritten.
  PutImage(d, window->id, DefaultGC(d->display, d->screen), &window->image);
  return 1;
}

int Desktop_SetTitle(DesktopWindow* window, const char* title) {
  CHECK_OBJECT(window, DesktopWindow_Class);
  SetText(window->desktop, window->id, title);
  XFlush(window->desktop->display);
  return 1;
}

int Desktop_SetAbove(DesktopWindow* window, int above) {
  CHECK_OBJECT(window, DesktopWindow_Class);
  Desktop* d = window->desktop;
  window->above = above ? 1 : 0;
  Atom state = d->atoms[ATOM_NET_WM_STATE], aboveAtom = d->atoms[ATOM_NET_WM_STATE_ABOVE];
  // A mapped window needs a _NET_WM_STATE request: action 1 adds, 0 removes, and the last 1 marks
  // a normal application as the source. A window that is not mapped gets the property, which the
  // window manager reads when the window is mapped.
  if (window->shown) {
    SendToRoot(d, window->id, state, window->above, long(aboveAtom), 0, 1, 0);
  } else if (window->above) {
    long value = long(aboveAtom);
    SetLongs(d, window->id, state, XA_ATOM, &value, 1);
  } else {
    XDeleteProperty(d->display, window->id, state);
  }
  XFlush(d->display);
  return 1;
}

int Desktop_SetIcon(DesktopWindow* window, const std::vector<uint32_t>& argb) {
  CHECK_OBJECT(window, DesktopWindow_Class);
  if (!IsIconList(argb)) {
    Debug_Print("Invalid window icon (%d values)\n", int(argb.size()));
    return 0;
  }
  // _NET_WM_ICON is a list of format-32 CARDINALs, so each value is widened to a long.
  std::vector<long> values(argb.begin(), argb.end());
  Desktop* d = window->desktop;
  SetLongs(d, window->id, d->atoms[ATOM_NET_WM_ICON], XA_CARDINAL, values.data(),
           int(values.size()));
  XFlush(d->display);
  return 1;
}

int Desktop_Show(DesktopWindow* window) {
  CHECK_OBJECT(window, DesktopWindow_Class);
  Desktop* d = window->desktop;
  window->shown = 1;
  // Clears an iconic start left by Desktop_Iconify, so the window comes back normal.
  if (window->mapsIconic) SetInitialState(window, 0);
  XMapRaised(d->display, window->id);
  // Popups and displays without a window manager get focus directly. Otherwise _NET_ACTIVE_WINDOW
  // asks the window manager, with 1 marking an application request.
  if (window->popup || !HasWindowManager(d))
    XSetInputFocus(d->display, window->id, RevertToParent, CurrentTime);
  else
    SendToRoot(d, window->id, d->atoms[ATOM_NET_ACTIVE_WINDOW], 1, CurrentTime, 0, 0, 0);
  XFlush(d->display);
  return 1;
}

int Desktop_Hide(DesktopWindow* window) {
  CHECK_OBJECT(window, DesktopWindow_Class);
  Desktop* d = window->desktop;
  // Cleared before withdrawing, so the resulting unmap does not report DESKTOP_ICONIFIED.
  window->shown = 0;
  XWithdrawWindow(d->display, window->id, d->screen);
  XFlush(d->display);
  return 1;
}

int Desktop_Iconify(DesktopWindow* window) {
  CHECK_OBJECT(window, DesktopWindow_Class);
  Desktop* d = window->desktop;
  // Without a window manager nobody hears the request: the window is unmapped instead and comes
  // back with Desktop_Show. A hidden (withdrawn) window is no longer the window manager's: it is
  // mapped again, asking to start iconified.
  if (!HasWindowManager(d)) {
    // shown stays as it was, so the UnmapNotify reports DESKTOP_ICONIFIED for a shown window.
    XUnmapWindow(d->display, window->id);
  } else if (window->shown) {
    XIconifyWindow(d->display, window->id, d->screen);
  } else {
    SetInitialState(window, 1);
    window->shown = 1;
    XMapWindow(d->display, window->id);
  }
  XFlush(d->display);
  return 1;
}

int Desktop_Move(DesktopWindow* window, int x, int y) {
  CHECK_OBJECT(window, DesktopWindow_Class);
  // Root coordinates. A window manager may move the window elsewhere.
  XMoveWindow(window->desktop->display, window->id, x, y);
  XFlush(window->desktop->display);
  return 1;
}

int Desktop_GetPosition(DesktopWindow* window, int* x, int* y) {
  CHECK_OBJECT(window, DesktopWindow_Class);
  Desktop* d = window->desktop;
  Window child = 0;
  // Translates the window's own origin, the area inside any frame, to root coordinates.
  return XTranslateCoordinates(d->display, window->id, d->root, 0, 0, x, y, &child) != 0;
}

int Desktop_StartDrag(DesktopWindow* window, int rootX, int rootY, int button) {
  CHECK_OBJECT(window, DesktopWindow_Class);
  Desktop* d = window->desktop;
  // Releases the implicit grab of the press that began the drag, so the window manager or the grab
  // below can take the pointer.
  XUngrabPointer(d->display, CurrentTime);
  // Popups are override-redirect, so no window manager moves them. The request carries the root
  // point, the move direction, the button and source 1.
  if (!window->popup && WindowManagerSupports(d, d->atoms[ATOM_NET_WM_MOVERESIZE])) {
    SendToRoot(d, window->id, d->atoms[ATOM_NET_WM_MOVERESIZE], rootX, rootY, MOVERESIZE_MOVE,
               button, 1);
    XFlush(d->display);
    return 1;
  }
  if (XGrabPointer(d->display, window->id, False, PointerMotionMask | ButtonReleaseMask,
                   GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime) != GrabSuccess) {
    Debug_Print("Unable to grab the pointer for a drag\n");
    return 0;
  }
  d->dragging = window;
  d->dragButton = button;
  d->dragRootX = rootX;
  d->dragRootY = rootY;
  // The start position recorded here is what FollowDrag adds the pointer's movement to.
  Desktop_GetPosition(window, &d->dragX, &d->dragY);
  return 1;
}

int Desktop_Capture(DesktopWindow* window, int on) {
  CHECK_OBJECT(window, DesktopWindow_Class);
  Desktop* d = window->desktop;
  // Turning capture off releases any grab this client holds, including a drag's.
  if (!on) {
    XUngrabPointer(d->display, CurrentTime);
    XFlush(d->display);
    return 1;
  }
  int result = XGrabPointer(d->display, window->id, False,
                            PointerMotionMask | ButtonPressMask | ButtonReleaseMask |
                                LeaveWindowMask,
                            GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime);
  if (result != GrabSuccess) Debug_Print("Unable to capture the pointer (%d)\n", result);
  return result == GrabSuccess;
}

int Desktop_HasTray(Desktop* desktop) {
  CHECK_OBJECT(desktop, Desktop_Class);
  // Asks the server each time and leaves trayManager unchanged.
  return XGetSelectionOwner(desktop->display, desktop->atoms[ATOM_TRAY_SELECTION]) != 0;
}

int Desktop_AddTrayIcon(Desktop* desktop, const std::vector<uint32_t>& argb, const char* tip) {
  CHECK_OBJECT(desktop, Desktop_Class);
  Desktop* d = desktop;
  if (!IsIconList(argb)) {
    Debug_Print("Invalid tray icon (%d values)\n", int(argb.size()));
    return 0;
  }
  // Any icon already docked is replaced.
  Desktop_RemoveTrayIcon(d);
  WatchTrayManager(d);
  if (!d->trayManager) {
    Debug_Print("No system tray to hold the icon\n");
    return 0;
  }
  d->trayArgb = argb;
  d->traySize = TRAY_ICON_SIZE;
  XSetWindowAttributes attributes = {};
  attributes.background_pixmap = 0;
  attributes.event_mask = ButtonPressMask | ButtonReleaseMask | ExposureMask | StructureNotifyMask;
  // Created on the root. The tray takes it after the dock request.
  d->trayIcon = XCreateWindow(d->display, d->root, 0, 0, unsigned(d->traySize),
                              unsigned(d->traySize), 0, CopyFromParent, InputOutput, CopyFromParent,
                              CWBackPixmap | CWEventMask, &attributes);
  XClassHint classHint;
  classHint.res_name = const_cast<char*>("plaveth");
  classHint.res_class = const_cast<char*>("Plaveth");
  XSetClassHint(d->display, d->trayIcon, &classHint);
  // tip must not be null. It becomes the window's name.
  SetText(d, d->trayIcon, tip);
  // XEmbed version 0 with the mapped flag asks the tray to map the icon.
  long info[2] = {0, XEMBED_MAPPED};
  SetLongs(d, d->trayIcon, d->atoms[ATOM_XEMBED_INFO], d->atoms[ATOM_XEMBED_INFO], info, 2);
  // Drawn before docking, so the first Expose has an image to paint.
  RenderTrayIcon(d);
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = d->trayManager;
  event.xclient.message_type = d->atoms[ATOM_TRAY_OPCODE];
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = SYSTEM_TRAY_REQUEST_DOCK;
  event.xclient.data.l[2] = long(d->trayIcon);
  // NoEventMask sends the dock request only to the client that owns the manager window.
  XSendEvent(d->display, d->trayManager, False, NoEventMask, &event);
  XFlush(d->display);
  return 1;
}

int Desktop_RemoveTrayIcon(Desktop* desktop) {
  CHECK_OBJECT(desktop, Desktop_Class);
  DestroyTrayIcon(desktop);
  // Clearing the list means a later size change draws nothing until Desktop_AddTrayIcon is called
  // again.
  desktop->trayArgb.clear();
  XFlush(desktop->display);
  return 1;
}
