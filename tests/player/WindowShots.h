#pragma once

// What the engine's window tests read off the X server besides tests/output/XServer.h: the
// engine's own window found by its class, the screen's pixels over an area, and mapping
// (kept out of the test file: Xlib's macros clash with GoogleTest's names).

#include <cstdint>
#include <vector>

namespace xshot {

// Connects to DISPLAY (the private server, once it runs). False when it cannot.
bool Open();
void Close();

// The top-level window whose X11 class is `cls`; 0 when there is none.
unsigned long FindWindowOfClass(const char* cls);

// The screen's pixels over (x, y, w, h) as the user sees them, read from the root window, as
// rows of R, G, B, 255. False when the area cannot be read.
bool Grab(int x, int y, int w, int h, std::vector<uint8_t>* rgba);

// Moves the window (the user dragging it), keeping its size.
void Move(unsigned long win, int x, int y);

// What a window manager does on minimise and restore: unmaps and maps the window.
void Unmap(unsigned long win);
void Map(unsigned long win);

}  // namespace xshot
