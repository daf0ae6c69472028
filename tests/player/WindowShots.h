#pragma once

// What the engine's window tests read off the X server besides tests/output/XServer.h: the
// engine's own window found by its class, the screen's pixels over an area, and mapping
// (kept out of the test file: Xlib's macros clash with GoogleTest's names).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace xshot {

// Connects to DISPLAY (the private server, once it runs). False when it cannot.
bool Open();
void Close();

// The top-level window whose X11 class is `cls`; 0 when there is none.
unsigned long FindWindowOfClass(const char* cls);

// The screen's pixels over (x, y, w, h) as the user sees them, read from the root window.
struct Pixels {
    int w = 0, h = 0;
    std::vector<uint32_t> px;  // rows of pixel values, split by the masks below
    uint32_t redMask = 0, greenMask = 0, blueMask = 0;
    int redShift = 0, greenShift = 0, blueShift = 0;

    // The mean of red, green and blue (0 to 255).
    int Level(int x, int y) const {
        const uint32_t p = px[static_cast<size_t>(y) * w + x];
        return static_cast<int>(((p & redMask) >> redShift) + ((p & greenMask) >> greenShift) +
                                ((p & blueMask) >> blueShift)) /
               3;
    }
};
// False when the area cannot be read (it must lie on the screen).
bool Grab(int x, int y, int w, int h, Pixels* out);

// Moves the window (the user dragging it), keeping its size.
void Move(unsigned long win, int x, int y);

// What a window manager does on minimise and restore: unmaps and maps the window.
void Unmap(unsigned long win);
void Map(unsigned long win);

}  // namespace xshot
