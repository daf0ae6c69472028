#include "output/PreviewX11.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "output/PreviewVideoThread.h"

namespace output {
namespace preview {

const XlibCalls& Xlib() {
    static const XlibCalls calls = [] {
        XlibCalls c;
        if (void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL)) {
            c.setErrorHandler =
                reinterpret_cast<decltype(c.setErrorHandler)>(dlsym(lib, "XSetErrorHandler"));
            c.setIOErrorHandler =
                reinterpret_cast<decltype(c.setIOErrorHandler)>(dlsym(lib, "XSetIOErrorHandler"));
            c.sync = reinterpret_cast<decltype(c.sync)>(dlsym(lib, "XSync"));
            c.putBackEvent =
                reinterpret_cast<decltype(c.putBackEvent)>(dlsym(lib, "XPutBackEvent"));
            c.setIOErrorExitHandler = reinterpret_cast<decltype(c.setIOErrorExitHandler)>(
                dlsym(lib, "XSetIOErrorExitHandler"));
            if (!c.setErrorHandler || !c.setIOErrorHandler || !c.sync || !c.putBackEvent) {
                c = XlibCalls();
            }
        }
        return c;
    }();
    return calls;
}

namespace {

// X errors about the layer's own windows most often come from a window that another client
// destroyed while a frame was on its way to it: never a reason to end the host, as Xlib's
// default handler would. The handler goes in before SDL video starts, so that SDL's own
// (which hands every error on to the one it found) stands in front of it, and SDL puts it back
// as it closes its connections, where the last errors come in. Besides its main connection SDL
// makes requests about the windows on a second one (to wake its event loop), so the windows
// are known by their ids too. Any other error goes to the handler found. The same holds for
// the connection itself ending (another client killing it, as xkill does): on the layer's
// connection its windows are gone, and the host goes on.
std::mutex gXMutex;                        // guards the three below
Display* gLayerDisplay = nullptr;          // the connection of the layer's windows
std::vector<unsigned long> gLayerWindows;  // every X11 window the layer made on it
std::atomic<bool>* gLayerLost = nullptr;   // set when that connection ends
std::atomic<XlibCalls::ErrorHandler> gPreviousXHandler{nullptr};
std::atomic<XlibCalls::IOErrorHandler> gPreviousXIOHandler{nullptr};

int OnXError(Display* display, XErrorEvent* error) {
    {
        std::lock_guard<std::mutex> g(gXMutex);
        if (display == gLayerDisplay || std::find(gLayerWindows.begin(), gLayerWindows.end(),
                                                  error->resourceid) != gLayerWindows.end()) {
            return 0;
        }
    }
    const XlibCalls::ErrorHandler previous = gPreviousXHandler.load();
    return previous ? previous(display, error) : 0;
}

int OnXIOError(Display* display) {
    {
        std::lock_guard<std::mutex> g(gXMutex);
        if (display == gLayerDisplay && gLayerLost) {
            // Xlib goes on to the display's exit handler, which returns too (UseDisplay).
            gLayerLost->store(true);
            return 0;
        }
    }
    const XlibCalls::IOErrorHandler previous = gPreviousXIOHandler.load();
    return previous ? previous(display) : 0;
}

}  // namespace

bool InstallXErrorHandler() {
    const char* display = getenv("DISPLAY");
    if (!display || !*display || !Xlib().setErrorHandler) {
        return false;
    }
    gPreviousXHandler.store(Xlib().setErrorHandler(&OnXError));
    gPreviousXIOHandler.store(Xlib().setIOErrorHandler(&OnXIOError));
    return true;
}

void RemoveXErrorHandler() {
    const XlibCalls::ErrorHandler current = Xlib().setErrorHandler(gPreviousXHandler.load());
    if (current != &OnXError) {
        Xlib().setErrorHandler(current);
    }
    const XlibCalls::IOErrorHandler io = Xlib().setIOErrorHandler(gPreviousXIOHandler.load());
    if (io != &OnXIOError) {
        Xlib().setIOErrorHandler(io);
    }
    std::lock_guard<std::mutex> g(gXMutex);
    gLayerDisplay = nullptr;
    gLayerWindows.clear();
    gLayerLost = nullptr;
}

void SetLayerConnection(Display* display, std::atomic<bool>* lost) {
    // (gXMutex is taken inside Xlib's handlers, with the display locked: no Xlib call under it.)
    std::lock_guard<std::mutex> g(gXMutex);
    gLayerDisplay = display;
    gLayerLost = lost;
}

void AddLayerWindow(unsigned long xid) {
    std::lock_guard<std::mutex> g(gXMutex);
    gLayerWindows.push_back(xid);
}

// ---- The video thread's dealings with its X11 connection ----

void VideoThread::SetNativeWindow(uint32_t id, unsigned long xid) {
    state_->natives[xid] = id;
    if (state_->xHandler) {
        AddLayerWindow(xid);
    }
}

void VideoThread::UseDisplay(Display* display) {
    State* s = state_.get();
    if (s->display || !display || !s->xHandler) {
        return;
    }
    s->display = display;
    const bool exitHandler = Xlib().setIOErrorExitHandler != nullptr;
    SetLayerConnection(display, exitHandler ? &s->lost : nullptr);
    if (exitHandler) {
        // Called, after OnXIOError, from inside the Xlib call that met the loss, on this
        // thread. Xlib then returns from that call, and later calls on the display do nothing.
        // (With an older Xlib a lost connection ends the process, as it did.)
        Xlib().setIOErrorExitHandler(
            display, [](Display*, void* state) { static_cast<State*>(state)->lost.store(true); },
            s);
    }
}

void VideoThread::BeforeDestroyWindow(unsigned long xid) {
    State* s = state_.get();
    if (!s->lost.load() || !s->display || xid == 0) {
        return;
    }
    XEvent e;
    SDL_zero(e);
    e.type = UnmapNotify;
    e.xunmap.display = s->display;
    e.xunmap.event = xid;
    e.xunmap.window = xid;
    Xlib().putBackEvent(s->display, &e);
}

void VideoThread::SyncServer() {
    State* s = state_.get();
    RunSync([s] {
        if (s->display && !s->lost.load()) {
            Xlib().sync(s->display, False);
        }
    });
}

}  // namespace preview
}  // namespace output
