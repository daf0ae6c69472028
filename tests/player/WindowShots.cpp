/*
 * Takes pictures of screen rectangles through Xlib for the window tests, and finds, moves, maps
 * and unmaps windows there. Everything runs over one connection, gDpy, which the other functions
 * use unchecked, so Open must have succeeded first. Grab prefers the shared-memory image kept in
 * gShm and falls back to an ordinary XGetImage when that can't be set up. Close releases that
 * image before it ends the connection.
 */
#include "WindowShots.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

#include "../output/XServer.h"

namespace xshot {
namespace {
Display* gDpy = nullptr;

// A shared-memory image of one size, kept from shot to shot: the server writes the pixels
// straight into it, with no transfer over the connection and no large allocation per shot.
struct ShmImage {
    // Non-null only while the segment is attached on both sides; Release and Ensure go by it, so
    // the failure paths in Ensure set it back to null.
    XImage* img = nullptr;
    XShmSegmentInfo info{};

    void Release() {
        if (img) {
            XShmDetach(gDpy, &info);
            XDestroyImage(img);  // not the segment's memory, which shmdt releases
            shmdt(info.shmaddr);
            img = nullptr;
        }
    }
    bool Ensure(int w, int h) {
        // Only a change of size builds a new image. After a false return nothing is kept, and the
        // next call tries again.
        if (img && img->width == w && img->height == h) {
            return true;
        }
        Release();
        if (!XShmQueryExtension(gDpy)) {
            return false;
        }
        const int screen = DefaultScreen(gDpy);
        img =
            XShmCreateImage(gDpy, DefaultVisual(gDpy, screen), DefaultDepth(gDpy, screen), ZPixmap,
                            nullptr, &info, static_cast<unsigned>(w), static_cast<unsigned>(h));
        if (!img) {
            return false;
        }
        // Sized by bytes_per_line, not by w * 4, because the depth and row padding are the
        // server's choice.
        info.shmid =
            shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
        if (info.shmid < 0) {
            XDestroyImage(img);
            img = nullptr;
            return false;
        }
        // shmat reports failure as -1, not null, hence the comparison below, which also keeps the
        // server from being asked to attach a segment that isn't there.
        info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
        info.readOnly = False;
        const bool ok = info.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(gDpy, &info);
        // The attach request must have reached the server before the segment is marked for
        // removal, as a removed id may no longer be open to new attachments.
        XSync(gDpy, False);
        shmctl(info.shmid, IPC_RMID, nullptr);  // goes when both sides have let go
        if (!ok) {
            img->data = nullptr;
            XDestroyImage(img);
            img = nullptr;
        }
        return ok;
    }
};
ShmImage gShm;

// The mask's lowest set bit.
int Shift(unsigned long mask) {
    int s = 0;
    // A mask of 0xff0000 gives 16. The test for zero ends the loop for an empty mask, which gives
    // 0.
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}
}  // namespace

bool Open() {
    if (!gDpy) {
        // A null name means the DISPLAY variable, so the server must be running and DISPLAY set
        // before the first call. Later calls keep the open connection.
        gDpy = XOpenDisplay(nullptr);
        if (gDpy) {
            xtest::IgnoreErrorsOn(gDpy);
        }
    }
    return gDpy != nullptr;
}

void Close() {
    if (gDpy) {
        gShm.Release();
        XCloseDisplay(gDpy);
        gDpy = nullptr;
    }
}

unsigned long FindWindowOfClass(const char* cls) {
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    unsigned long found = 0;
    XSync(gDpy, False);
    // Looks only at direct children of the root, from the bottom of the stacking order up, and
    // returns the first match, or 0 for none. A window that vanishes during the scan has no class
    // hint and is skipped.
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

bool Grab(int x, int y, int w, int h, Pixels* out) {
    XSync(gDpy, False);
    XImage* img = nullptr;
    const bool shared = gShm.Ensure(w, h);
    if (shared) {
        if (!XShmGetImage(gDpy, DefaultRootWindow(gDpy), gShm.img, x, y, AllPlanes)) {
            return false;
        }
        img = gShm.img;
    } else {
        img = XGetImage(gDpy, DefaultRootWindow(gDpy), x, y, static_cast<unsigned>(w),
                        static_cast<unsigned>(h), AllPlanes, ZPixmap);
    }
    if (!img) {
        return false;
    }
    out->w = w;
    out->h = h;
    out->px.resize(static_cast<size_t>(w) * h);
    out->redMask = static_cast<uint32_t>(img->red_mask);
    out->greenMask = static_cast<uint32_t>(img->green_mask);
    out->blueMask = static_cast<uint32_t>(img->blue_mask);
    out->redShift = Shift(img->red_mask);
    out->greenShift = Shift(img->green_mask);
    out->blueShift = Shift(img->blue_mask);
    // In this layout a pixel in memory equals a uint32_t on a little-endian machine, so whole rows
    // can be copied; rows start bytes_per_line apart, which may exceed w * 4. Other layouts go
    // through XGetPixel.
    const bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst;
    for (int row = 0; row < h; ++row) {
        uint32_t* dst = out->px.data() + static_cast<size_t>(row) * w;
        if (direct) {
            std::memcpy(dst, img->data + static_cast<size_t>(row) * img->bytes_per_line,
                        static_cast<size_t>(w) * 4);
        } else {
            for (int col = 0; col < w; ++col) {
                dst[col] = static_cast<uint32_t>(XGetPixel(img, col, row));
            }
        }
    }
    // The shared image stays with gShm for the next shot; only one made by XGetImage belongs to
    // this call.
    if (!shared) {
        XDestroyImage(img);
    }
    return true;
}

void Move(unsigned long win, int x, int y) {
    XMoveWindow(gDpy, win, x, y);
    // Returns once the server has handled the move; the window's own program may not have
    // repainted yet.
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
