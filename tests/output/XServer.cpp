/*
 * Starts a private Xvfb as a child process and acts on its windows as a second X client, so that
 * tests can measure, resize, close or destroy a window from outside. StartServer must succeed
 * first: it sets DISPLAY for the whole process and opens gDpy, the connection the window helpers
 * share. Helpers that change something end with XSync, so the server has handled the request by
 * the time they return. StopServer ends both the connection and the child.
 */
#include "XServer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace xtest {
namespace {
Display* gDpy = nullptr;
pid_t gServer = -1;

Display* gOwn[4] = {};  // the tests' own connections
XErrorHandler gPrevious = nullptr;

// Xlib's default handler ends the process. Swallowing errors on the registered connections lets a
// query on a destroyed window simply return zero; errors on other connections still go to the
// earlier handler.
int OnError(Display* d, XErrorEvent* e) {
    for (Display* own : gOwn) {
        if (own && own == d) {
            return 0;
        }
    }
    return gPrevious ? gPrevious(d, e) : 0;
}
}  // namespace

// Takes the first free slot, or the one already holding this display, so registering twice uses
// one slot. With all four taken by others, the display is not recorded.
void IgnoreErrorsOn(void* display) {
    for (Display*& own : gOwn) {
        if (!own || own == display) {
            own = static_cast<Display*>(display);
            break;
        }
    }
    if (!gPrevious) {
        gPrevious = XSetErrorHandler(&OnError);
    }
}

bool StartServer() {
    // SDL loads the X and GL libraries when its video starts and unloads them when it stops;
    // keep them mapped, so that LeakSanitizer can name them in its suppressions.
    for (const char* lib : {"libX11.so.6", "libXext.so.6", "libXcursor.so.1", "libXi.so.6",
                            "libXrandr.so.2", "libXss.so.1", "libXfixes.so.3", "libGL.so.1",
                            "libGLX.so.0", "libGLX_mesa.so.0", "libEGL.so.1", "libEGL_mesa.so.0",
                            "libglapi.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
        dlopen(lib, RTLD_NOW | RTLD_NODELETE);
    }
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    gServer = fork();
    if (gServer == 0) {
        close(fds[0]);
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // the server goes with the test, however it ends
        // The pipe's write end stays open across exec, so Xvfb can write its display number to it.
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Without this close, the read below would never see end of file if Xvfb failed to start.
    close(fds[1]);
    std::string number;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') {
        number += ch;
    }
    close(fds[0]);
    if (number.empty()) {
        std::fprintf(stderr, "could not start Xvfb\n");
        return false;
    }
    // If the server writes "5" and a newline, DISPLAY becomes ":5".
    setenv("DISPLAY", (":" + number).c_str(), 1);
    gDpy = XOpenDisplay(nullptr);
    if (gDpy) {
        IgnoreErrorsOn(gDpy);
    }
    return gDpy != nullptr;
}

// Also copes with a start that failed halfway. The connection is closed while the server still
// lives, and waitpid reaps the child.
void StopServer() {
    if (gDpy) {
        XCloseDisplay(gDpy);
        gDpy = nullptr;
    }
    if (gServer > 0) {
        kill(gServer, SIGTERM);
        waitpid(gServer, nullptr, 0);
        gServer = -1;
    }
}

void Sync() {
    XSync(gDpy, False);
}

bool ClientGeometry(unsigned long win, int* x, int* y, int* w, int* h) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(gDpy, win, &a)) {
        return false;
    }
    Window child;
    // The attributes give a position relative to the parent, so the client area's corner is
    // translated to root coordinates.
    XTranslateCoordinates(gDpy, win, DefaultRootWindow(gDpy), 0, 0, x, y, &child);
    *w = a.width;
    *h = a.height;
    return true;
}

bool IsMapped(unsigned long win) {
    XWindowAttributes a;
    return XGetWindowAttributes(gDpy, win, &a) && a.map_state == IsViewable;
}

// Looks only at direct children of the root; a window reparented into a frame would not be found.
bool WindowExists(unsigned long win) {
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    bool found = false;
    if (XQueryTree(gDpy, DefaultRootWindow(gDpy), &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) {
            found = found || children[i] == win;
        }
        if (children) {
            XFree(children);
        }
    }
    return found;
}

void Resize(unsigned long win, int w, int h) {
    XResizeWindow(gDpy, win, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(gDpy, False);
}

void SendCloseBox(unsigned long win) {
    XEvent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win;
    ev.xclient.message_type = XInternAtom(gDpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(gDpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window.
    XSendEvent(gDpy, win, False, NoEventMask, &ev);
    XSync(gDpy, False);
}

void DestroyWindow(unsigned long win) {
    XDestroyWindow(gDpy, win);
    XSync(gDpy, False);
}

void KillClient(unsigned long win) {
    XKillClient(gDpy, win);
    XSync(gDpy, False);
}

void SetWorkArea(const long* xywh) {
    const Atom a = XInternAtom(gDpy, "_NET_WORKAREA", False);
    if (xywh) {
        // Format 32 means an array of C longs, even where a long has 64 bits.
        XChangeProperty(gDpy, DefaultRootWindow(gDpy), a, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(xywh), 4);
    } else {
        XDeleteProperty(gDpy, DefaultRootWindow(gDpy), a);
    }
    XSync(gDpy, False);
}

}  // namespace xtest
