#pragma once

// The preview layer's X11 side, for what SDL does not offer: Xlib loaded at run time, and X
// error and I/O-error handlers that keep errors about the layer's own windows, or the loss of
// its connection, from ending the host. Only the layer's thread calls these.

#include <SDL_syswm.h>

#include <atomic>

namespace output {
namespace preview {

// Xlib, for what SDL does not offer: the X error handlers and a round trip to the server. The
// component does not link it (SDL itself loads it only where it runs on X11); it is loaded
// where a DISPLAY is set, and never unloaded.
struct XlibCalls {
    using ErrorHandler = int (*)(Display*, XErrorEvent*);
    using IOErrorHandler = int (*)(Display*);
    using IOErrorExitHandler = void (*)(Display*, void*);
    ErrorHandler (*setErrorHandler)(ErrorHandler) = nullptr;
    IOErrorHandler (*setIOErrorHandler)(IOErrorHandler) = nullptr;
    int (*sync)(Display*, Bool) = nullptr;
    int (*putBackEvent)(Display*, XEvent*) = nullptr;
    // libX11 1.7 and later: after the I/O error handler, a lost connection calls this in place
    // of exit(). Where it is missing, a lost connection still ends the process.
    void (*setIOErrorExitHandler)(Display*, IOErrorExitHandler, void*) = nullptr;
};

const XlibCalls& Xlib();

// On the layer's thread, before SDL video starts. False when there is no Xlib to use.
bool InstallXErrorHandler();
// On the layer's thread, once SDL video has stopped: the handler found comes back, unless
// another one has replaced ours meanwhile (it stays).
void RemoveXErrorHandler();

// The connection of the layer's windows, and the flag set when it ends (null: not watched).
void SetLayerConnection(Display* display, std::atomic<bool>* lost);
// An X11 window the layer made on that connection: errors about it are the layer's.
void AddLayerWindow(unsigned long xid);

}  // namespace preview
}  // namespace output
