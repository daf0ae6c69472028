#pragma once

// A private X server for the window tests, and what the tests ask of it through Xlib (kept
// out of the test file: Xlib's macros clash with GoogleTest's names).

#include <string>

namespace xtest {

// Starts an Xvfb of 1920x1080x24 on a display number of its own choosing and points DISPLAY
// at it; opens a connection to it. False when either fails.
bool StartServer();
void StopServer();

void Sync();
// The window's client area: its top-left corner on the screen and its size.
bool ClientGeometry(unsigned long win, int* x, int* y, int* w, int* h);
bool IsMapped(unsigned long win);
bool WindowExists(unsigned long win);
void Resize(unsigned long win, int w, int h);
// What a window manager sends when the user clicks the close box.
void SendCloseBox(unsigned long win);
// Sets the root window's _NET_WORKAREA (x, y, width, height), or removes it for null.
void SetWorkArea(const long* xywh);

// Another client ends the window: destroys it, or ends the connection of the client that made
// it (what xkill does).
void DestroyWindow(unsigned long win);
void KillClient(unsigned long win);

// X errors on the tests' own connections (a window already gone) are answers, not reasons to
// end the process; one on any other connection goes to the handler installed before, Xlib's
// default, which ends the process, as it would end a host. `display` is a Display*.
void IgnoreErrorsOn(void* display);

}  // namespace xtest
