#include "WindowShots.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace xshot {
namespace {
Display* gDpy = nullptr;

// The mask's lowest set bit, and the byte value of a pixel under it.
int Shift(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}
}  // namespace

bool Open() {
    if (!gDpy) {
        gDpy = XOpenDisplay(nullptr);
    }
    return gDpy != nullptr;
}

void Close() {
    if (gDpy) {
        XCloseDisplay(gDpy);
        gDpy = nullptr;
    }
}

unsigned long FindWindowOfClass(const char* cls) {
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    unsigned long found = 0;
    XSync(gDpy, False);
    if (XQueryTree(gDpy, DefaultRootWindow(gDpy), &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i) {
            XClassHint hint{};
            if (XGetClassHint(gDpy, children[i], &hint)) {
                if (hint.res_class && std::strcmp(hint.res_class, cls) == 0) {
                    found = children[i];
                }
                XFree(hint.res_name);
                XFree(hint.res_class);
            }
        }
        if (children) {
            XFree(children);
        }
    }
    return found;
}

bool Grab(int x, int y, int w, int h, std::vector<uint8_t>* rgba) {
    XSync(gDpy, False);
    XImage* img = XGetImage(gDpy, DefaultRootWindow(gDpy), x, y, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!img) {
        return false;
    }
    const int rs = Shift(img->red_mask), gs = Shift(img->green_mask), bs = Shift(img->blue_mask);
    rgba->resize(static_cast<size_t>(w) * h * 4);
    for (int row = 0; row < h; ++row) {
        uint8_t* out = rgba->data() + static_cast<size_t>(row) * w * 4;
        for (int col = 0; col < w; ++col) {
            unsigned long p;
            if (img->bits_per_pixel == 32 && img->byte_order == LSBFirst) {
                const uint8_t* q = reinterpret_cast<const uint8_t*>(img->data) +
                                   static_cast<size_t>(row) * img->bytes_per_line + col * 4;
                p = static_cast<unsigned long>(q[0]) | static_cast<unsigned long>(q[1]) << 8 |
                    static_cast<unsigned long>(q[2]) << 16;
            } else {
                p = XGetPixel(img, col, row);
            }
            out[col * 4] = static_cast<uint8_t>((p & img->red_mask) >> rs);
            out[col * 4 + 1] = static_cast<uint8_t>((p & img->green_mask) >> gs);
            out[col * 4 + 2] = static_cast<uint8_t>((p & img->blue_mask) >> bs);
            out[col * 4 + 3] = 255;
        }
    }
    XDestroyImage(img);
    return true;
}

void Move(unsigned long win, int x, int y) {
    XMoveWindow(gDpy, win, x, y);
    XSync(gDpy, False);
}

void Unmap(unsigned long win) {
    XUnmapWindow(gDpy, win);
    XSync(gDpy, False);
}

void Map(unsigned long win) {
    XMapWindow(gDpy, win);
    XSync(gDpy, False);
}

}  // namespace xshot
