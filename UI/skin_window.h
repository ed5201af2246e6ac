// A skin dialog in a window of the display. Frames are composed on the refresh timer, only put on
// the window when they changed; the window takes the shape of the dialog's mask; the window's input
// reaches the dialog (a left press captures the pointer until its release, so a release outside
// clicks nothing); the window drags by the Move mask, or anywhere with move-all; the dialog's title
// and on-top setting, changed by scripts, are carried to the window.
//
// Every call on the window thread: the dialog's lock keeps script threads' changes apart.
#pragma once

struct Desktop;
struct DesktopEvent;
struct DesktopWindow;
struct DesktopWindowSetup;
struct Dialog;
struct SkinWindow;

// The window for the dialog, hidden, its size and shape the dialog's, centred over the owner (or
// the screen without one). 0 with a line when the dialog has no picture or the window cannot be made.
int SkinWindow_Create(Desktop* desktop, Dialog* dialog, SkinWindow* owner, SkinWindow** window);
int SkinWindow_Destroy(SkinWindow** window);
DesktopWindow* SkinWindow_GetWindow(SkinWindow* window);
Dialog* SkinWindow_GetDialog(SkinWindow* window);
// Hands an event of this window to the dialog; 0 when it belongs to another window.
int SkinWindow_HandleEvent(SkinWindow* window, const DesktopEvent* event, double now);
// The refresh timer at now: when a tick is due, a frame is composed if anything changed and put on
// the window. *due is lowered to the next tick's time.
int SkinWindow_Tick(SkinWindow* window, double now, double* due);
// The place of a window of setup's size: centred over the owner (the screen without one), kept on
// the screen.
int SkinWindow_PlaceOver(Desktop* desktop, SkinWindow* owner, DesktopWindowSetup* setup);
// Frames put on the window since it was made (for the tests and the benchmark's figures).
long SkinWindow_GetFramesPut(SkinWindow* window);
