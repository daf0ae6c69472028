#include "output/PreviewWindow.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>

#include "output/SdlRuntime.h"

namespace output {

RectF ComputeDestRect(uint32_t clientWidth, uint32_t clientHeight, int videoWidth,
                      int videoHeight) {
    const float W = static_cast<float>(clientWidth);
    const float H = static_cast<float>(clientHeight);
    const float vw = static_cast<float>(videoWidth);
    const float vh = static_cast<float>(videoHeight);
    float dw = W;
    float dh = W * vh / vw;
    if (dh > H) {
        dw = H * vw / vh;
        dh = H;
    }
    RectF r;
    r.left = (W - dw) / 2;
    r.top = (H - dh) / 2;
    r.right = (W + dw) / 2;
    r.bottom = (H + dh) / 2;
    return r;
}

void ComputePreviewOrigin(const RectI& w, int* left, int* top) {
    *left = (w.right - w.left - kPreviewClientWidth) / 2;
    *top = (w.bottom - w.top - kPreviewClientHeight) / 2;
}

namespace {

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

// On the layer's thread, before SDL video starts. False when there is no Xlib to use.
bool InstallXErrorHandler() {
    const char* display = getenv("DISPLAY");
    if (!display || !*display || !Xlib().setErrorHandler) {
        return false;
    }
    gPreviousXHandler.store(Xlib().setErrorHandler(&OnXError));
    gPreviousXIOHandler.store(Xlib().setIOErrorHandler(&OnXIOError));
    return true;
}

// On the layer's thread, once SDL video has stopped: the handler found comes back, unless
// another one has replaced ours meanwhile (it stays).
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

// The one thread that makes every SDL video call of the process. Its state is shared with
// the thread itself, so the handle may go away on that very thread (a window destroyed from
// its own event callback) without the loop losing its footing.
class VideoThread {
public:
    using WindowHandler = std::function<void(const SDL_WindowEvent&)>;

    // The running thread, started on first use. Null when SDL video cannot start on a real
    // display.
    static std::shared_ptr<VideoThread> Acquire();
    ~VideoThread();

    void Post(std::function<void()> task);
    // Runs the task on the thread and waits for it (inline when already there).
    void RunSync(const std::function<void()>& task);
    bool OnThread() const { return std::this_thread::get_id() == state_->threadId; }

    // Only on the thread.
    void AddWindow(uint32_t id, WindowHandler handler) { state_->windows[id] = std::move(handler); }
    // The X11 window of a window added, once it is final (a GL renderer makes it anew).
    void SetNativeWindow(uint32_t id, unsigned long xid);
    void RemoveWindow(uint32_t id);
    // The X11 connection of the first window: from now on its errors and its loss are handled
    // here.
    void UseDisplay(Display* display);
    // Waits for the X server to have carried out every request made so far (the screen shows
    // what was presented).
    void SyncServer();
    // Only on the thread, right before SDL destroys the window. On a lost connection SDL would
    // wait for ever for the window to be unmapped (it takes the state it cannot read as mapped),
    // so the event it waits for is put in the connection's queue for it.
    void BeforeDestroyWindow(unsigned long xid);
    // The layer's thread, if it runs.
    static std::shared_ptr<VideoThread> Running();

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;               // start result, tasks or quit (once lost)
        std::deque<std::function<void()>> tasks;  // guarded by m
        bool wakePending = false;                 // guarded by m
        bool quit = false;                        // guarded by m
        bool withoutSdl = false;        // guarded by m: SDL video given up, wake by cv only
        int startResult = 0;            // guarded by m: 0 pending, 1 ok, -1 failed
        std::atomic<bool> lost{false};  // the X connection ended; SDL video is given up
        std::thread::id threadId;       // set before startResult
        uint32_t wakeEvent = 0;
        // The thread's own:
        std::unordered_map<uint32_t, WindowHandler> windows;
        std::unordered_map<unsigned long, uint32_t> natives;  // X11 window to SDL window id
        bool xHandler = false;                                // OnXError installed by this thread
        Display* display = nullptr;  // SDL's X11 connection, once UseDisplay had it
        bool videoUp = false;        // SDL video started here and not yet stopped
    };
    static void Loop(std::shared_ptr<State> s);
    // Wakes the loop, with s->m held.
    static void WakeLocked(State* s);
    // On the thread: a window event for every window, as if the user had closed it.
    static void CloseAll(State* s);
    // On the thread: the connection ended; SDL video stops, so that a new thread starts it
    // afresh, and this one serves its handles' calls without SDL until they are gone.
    static void GiveUpVideo(const std::shared_ptr<State>& s);
    // On the thread: stops SDL video and hands the X error handler back.
    static void StopVideo(State* s);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

std::mutex gVideoMutex;               // guards the three below
std::condition_variable gVideoEnded;  // gQuitting went down
std::weak_ptr<VideoThread> gVideo;    // the running thread, if any
int gQuitting = 0;                    // threads told to end that have not yet stopped SDL video
std::thread::id gEndingThread;        // the last thread told to end
uint32_t gWakeEvent = (uint32_t)-1;   // registered once

bool IsRealDisplayDriver(const char* name) {
    return name && (SDL_strcasecmp(name, "x11") == 0 || SDL_strcasecmp(name, "wayland") == 0);
}

std::shared_ptr<VideoThread> VideoThread::Acquire() {
    std::unique_lock<std::mutex> g(gVideoMutex);
    if (auto running = gVideo.lock()) {
        return running;
    }
    // A thread on its way out still holds SDL video: let it finish, so that video starts
    // afresh on the new thread. (Not from that thread itself, which would wait for itself.)
    const std::thread::id self = std::this_thread::get_id();
    gVideoEnded.wait(g, [&] { return gQuitting == 0 || self == gEndingThread; });
    if (gWakeEvent == (uint32_t)-1) {
        gWakeEvent = SDL_RegisterEvents(1);
        if (gWakeEvent == (uint32_t)-1) {
            return nullptr;
        }
    }
    std::shared_ptr<VideoThread> t(new VideoThread);
    t->state_ = std::make_shared<State>();
    t->state_->wakeEvent = gWakeEvent;
    t->thread_ = std::thread(&VideoThread::Loop, t->state_);
    bool ok;
    {
        std::unique_lock<std::mutex> sg(t->state_->m);
        t->state_->cv.wait(sg, [&] { return t->state_->startResult != 0; });
        ok = t->state_->startResult > 0;
    }
    if (!ok) {
        t->thread_.join();
        t->thread_ = std::thread();
        return nullptr;
    }
    gVideo = t;
    return t;
}

std::shared_ptr<VideoThread> VideoThread::Running() {
    std::lock_guard<std::mutex> g(gVideoMutex);
    return gVideo.lock();
}

VideoThread::~VideoThread() {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> g(gVideoMutex);
        ++gQuitting;
        gEndingThread = state_->threadId;
    }
    {
        // Woken under the lock: the thread sees `quit` (and stops SDL's event queue) only
        // after this push is done with that queue.
        std::lock_guard<std::mutex> g(state_->m);
        state_->quit = true;
        WakeLocked(state_.get());
    }
    if (OnThread()) {
        thread_.detach();  // the loop owns its state and ends after the running task
    } else {
        thread_.join();
    }
}

void VideoThread::WakeLocked(State* s) {
    s->cv.notify_all();
    if (!s->withoutSdl) {
        SDL_Event e;
        SDL_zero(e);
        e.type = s->wakeEvent;
        SDL_PushEvent(&e);
    }
}

void VideoThread::Post(std::function<void()> task) {
    std::lock_guard<std::mutex> g(state_->m);
    state_->tasks.push_back(std::move(task));
    if (!state_->wakePending) {
        state_->wakePending = true;
        WakeLocked(state_.get());
    }
}

void VideoThread::RemoveWindow(uint32_t id) {
    state_->windows.erase(id);
    for (auto it = state_->natives.begin(); it != state_->natives.end();) {
        it = it->second == id ? state_->natives.erase(it) : std::next(it);
    }
}

void VideoThread::SetNativeWindow(uint32_t id, unsigned long xid) {
    state_->natives[xid] = id;
    if (state_->xHandler) {
        std::lock_guard<std::mutex> g(gXMutex);
        gLayerWindows.push_back(xid);
    }
}

void VideoThread::UseDisplay(Display* display) {
    State* s = state_.get();
    if (s->display || !display || !s->xHandler) {
        return;
    }
    s->display = display;
    const bool exitHandler = Xlib().setIOErrorExitHandler != nullptr;
    {
        // (gXMutex is taken inside Xlib's handlers, with the display locked: no Xlib call
        // under it.)
        std::lock_guard<std::mutex> g(gXMutex);
        gLayerDisplay = display;
        gLayerLost = exitHandler ? &s->lost : nullptr;
    }
    if (exitHandler) {
        // Called, after OnXIOError, from inside the Xlib call that met the loss, on this
        // thread. Xlib then returns from that call, and later calls on the display do nothing.
        // (With an older Xlib a lost connection ends the process, as it did.)
        Xlib().setIOErrorExitHandler(
            display, [](Display*, void* state) { static_cast<State*>(state)->lost.store(true); },
            s);
    }
}

void VideoThread::StopVideo(State* s) {
    {
        std::lock_guard<std::mutex> g(sdl::RuntimeLock());
        sdl::QuitSubSystemLocked(SDL_INIT_VIDEO);
    }
    s->videoUp = false;
    s->display = nullptr;
    if (s->xHandler) {
        RemoveXErrorHandler();
        s->xHandler = false;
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

void VideoThread::CloseAll(State* s) {
    std::vector<uint32_t> ids;
    for (const auto& w : s->windows) {
        ids.push_back(w.first);
    }
    for (uint32_t id : ids) {
        auto it = s->windows.find(id);
        if (it != s->windows.end()) {
            SDL_WindowEvent e;
            SDL_zero(e);
            e.type = SDL_WINDOWEVENT;
            e.windowID = id;
            e.event = SDL_WINDOWEVENT_CLOSE;
            WindowHandler handler = it->second;  // it removes itself
            handler(e);
        }
    }
}

void VideoThread::GiveUpVideo(const std::shared_ptr<State>& s) {
    CloseAll(s.get());
    {
        std::lock_guard<std::mutex> g(gVideoMutex);
        if (auto running = gVideo.lock(); running && running->state_ == s) {
            gVideo.reset();  // new windows go to a new thread
        }
        ++gQuitting;
        gEndingThread = s->threadId;
    }
    {
        // From now on no caller pushes an SDL event: SDL video is going.
        std::lock_guard<std::mutex> g(s->m);
        s->withoutSdl = true;
    }
    StopVideo(s.get());
    std::lock_guard<std::mutex> g(gVideoMutex);
    --gQuitting;
    gVideoEnded.notify_all();
}

void VideoThread::RunSync(const std::function<void()>& task) {
    if (OnThread()) {
        task();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Post([&] {
        task();
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return done; });
}

void VideoThread::Loop(std::shared_ptr<State> s) {
    pthread_setname_np(pthread_self(), "vela-preview");
    bool ok = false;
    s->xHandler = InstallXErrorHandler();
    {
        std::lock_guard<std::mutex> g(sdl::RuntimeLock());
        // SDL takes the X11 class only from the environment, when its video driver starts.
        setenv("SDL_VIDEO_X11_WMCLASS", "AQ_VIDEO", 1);
        // A preview window is no reason to change the desktop's screen saver or compositing.
        SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
        SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
        SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
        if (sdl::InitSubSystemLocked(SDL_INIT_VIDEO)) {
            ok = IsRealDisplayDriver(SDL_GetCurrentVideoDriver());
            if (!ok) {
                sdl::QuitSubSystemLocked(SDL_INIT_VIDEO);
            }
        }
    }
    if (ok) {
        // Raw X events, for a window that another client destroys.
        SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    } else if (s->xHandler) {
        RemoveXErrorHandler();
        s->xHandler = false;
    }
    s->videoUp = ok;
    {
        std::lock_guard<std::mutex> g(s->m);
        s->threadId = std::this_thread::get_id();
        s->startResult = ok ? 1 : -1;
        s->cv.notify_all();
    }
    if (!ok) {
        SDL_TLSCleanup();
        return;
    }
    auto dispatch = [&s](const SDL_WindowEvent& e) {
        auto it = s->windows.find(e.windowID);
        if (it != s->windows.end()) {
            WindowHandler handler = it->second;  // it may remove itself
            handler(e);
        }
    };
    for (;;) {
        SDL_Event e;
        bool got = false;
        if (!s->videoUp) {
            // Without SDL: wait for the handles' calls.
            std::unique_lock<std::mutex> g(s->m);
            s->cv.wait(g, [&] { return !s->tasks.empty() || s->quit; });
        } else if (s->windows.empty()) {
            // With no window SDL can only poll for events (a wake every millisecond), so the
            // thread sleeps until a task comes, then takes what events there are.
            {
                std::unique_lock<std::mutex> g(s->m);
                s->cv.wait(g, [&] { return !s->tasks.empty() || s->quit; });
            }
            got = SDL_PollEvent(&e) != 0;
        } else {
            // No timeout: every task and the quit push an event that wakes this wait.
            got = SDL_WaitEvent(&e) != 0;
        }
        if (got) {
            do {
                if (e.type == SDL_WINDOWEVENT) {
                    dispatch(e.window);
                } else if (e.type == SDL_SYSWMEVENT && e.syswm.msg &&
                           e.syswm.msg->subsystem == SDL_SYSWM_X11 &&
                           e.syswm.msg->msg.x11.event.type == DestroyNotify) {
                    // Destroyed by another client: as if the user had closed it.
                    auto it = s->natives.find(e.syswm.msg->msg.x11.event.xdestroywindow.window);
                    if (it != s->natives.end()) {
                        SDL_WindowEvent close;
                        SDL_zero(close);
                        close.type = SDL_WINDOWEVENT;
                        close.windowID = it->second;
                        close.event = SDL_WINDOWEVENT_CLOSE;
                        dispatch(close);
                    }
                }
            } while (!s->lost.load() && SDL_PollEvent(&e));
        }
        if (s->lost.load() && s->videoUp) {
            GiveUpVideo(s);
        }
        std::deque<std::function<void()>> tasks;
        bool quit;
        {
            std::lock_guard<std::mutex> g(s->m);
            s->wakePending = false;
            tasks.swap(s->tasks);
            quit = s->quit;
        }
        for (auto& task : tasks) {
            task();
        }
        if (s->lost.load() && s->videoUp) {
            GiveUpVideo(s);  // met by a task
        }
        if (quit) {
            std::lock_guard<std::mutex> g(s->m);
            if (s->tasks.empty()) {
                break;
            }
        }
    }
    if (s->videoUp) {
        StopVideo(s.get());
    }
    SDL_TLSCleanup();  // SDL frees its per-thread data only on threads it made itself
    std::lock_guard<std::mutex> g(gVideoMutex);
    --gQuitting;
    gVideoEnded.notify_all();
}

}  // namespace

struct PreviewWindow::Impl {
    std::shared_ptr<VideoThread> thread;  // owner's thread only

    // The layer's thread only.
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    uint32_t windowId = 0;
    EventCallback callback;
    std::vector<uint8_t> uploadBuf;

    mutable std::mutex m;
    // Guarded by m:
    int videoWidth = 0;
    int videoHeight = 0;
    RectF dest;
    std::vector<uint8_t> staged;  // the latest frame uploaded, packed rows
    bool frameStaged = false;
    std::vector<uint8_t> toDraw;  // the frame the queued draw shows: the latest before Draw
    bool frameToDraw = false;
    bool drawQueued = false;

    std::atomic<bool> open{false};
    std::atomic<unsigned long> xid{0};

    void CreateOnThread(bool* ok) {
        SDL_Rect r;
        SDL_zero(r);
        if (SDL_GetDisplayUsableBounds(0, &r) != 0) {
            SDL_zero(r);
        }
        RectI work{r.x, r.y, r.x + r.w, r.y + r.h};
        int left = 0, top = 0;
        ComputePreviewOrigin(work, &left, &top);
        window = SDL_CreateWindow("", left, top, kPreviewClientWidth, kPreviewClientHeight,
                                  SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE);
        if (!window) {
            *ok = false;
            return;
        }
        windowId = SDL_GetWindowID(window);
        thread->AddWindow(windowId, [this](const SDL_WindowEvent& e) { OnWindowEvent(e); });
        open.store(true);
        renderer = SDL_CreateRenderer(window, -1, 0);
        *ok = renderer != nullptr;
        // Read after the renderer: a GL renderer re-creates the native window.
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
            thread->UseDisplay(info.info.x11.display);
            thread->SetNativeWindow(windowId, static_cast<unsigned long>(info.info.x11.window));
            xid.store(static_cast<unsigned long>(info.info.x11.window));
        }
    }

    void DestroyOnThread() {
        if (texture) {
            SDL_DestroyTexture(texture);
            texture = nullptr;
        }
        if (renderer) {
            SDL_DestroyRenderer(renderer);
            renderer = nullptr;
        }
        if (window) {
            thread->RemoveWindow(windowId);
            thread->BeforeDestroyWindow(xid.load());
            SDL_DestroyWindow(window);
            window = nullptr;
            windowId = 0;
        }
        open.store(false);
        xid.store(0);
    }

    void OnWindowEvent(const SDL_WindowEvent& e) {
        Event ev{};
        if (e.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
            ev = {EventKind::Resized, e.data1, e.data2};
        } else if (e.event == SDL_WINDOWEVENT_CLOSE) {
            // The close box destroys the window, as the default window procedure does.
            DestroyOnThread();
            ev = {EventKind::Destroyed, 0, 0};
        } else {
            return;
        }
        EventCallback cb = callback;  // the callback may destroy us and clear it
        if (cb) {
            cb(ev);
        }
    }

    void OpenVideoOnThread(int w, int h) {
        if (texture || !renderer || w <= 0 || h <= 0) {
            return;
        }
        texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STREAMING,
                                    w, h);
        if (!texture) {
            return;
        }
        SDL_SetTextureScaleMode(texture, SDL_ScaleModeLinear);
        SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);  // the alpha byte is ignored
        int cw = 0, ch = 0;
        SDL_GetWindowSize(window, &cw, &ch);
        std::lock_guard<std::mutex> g(m);
        videoWidth = w;
        videoHeight = h;
        dest = ComputeDestRect(static_cast<uint32_t>(cw), static_cast<uint32_t>(ch), w, h);
    }

    void DrawOnThread() {
        RectF d;
        bool upload;
        int w;
        {
            std::lock_guard<std::mutex> g(m);
            drawQueued = false;
            upload = frameToDraw;
            if (upload) {
                toDraw.swap(uploadBuf);
                frameToDraw = false;
            }
            d = dest;
            w = videoWidth;
        }
        if (!renderer || !texture) {
            return;
        }
        if (upload) {
            SDL_UpdateTexture(texture, nullptr, uploadBuf.data(), w * 4);
        }
        SDL_FRect dst{d.left, d.top, d.right - d.left, d.bottom - d.top};
        SDL_RenderCopyF(renderer, texture, nullptr, &dst);
        SDL_RenderPresent(renderer);
    }
};

PreviewWindow::PreviewWindow() : impl_(std::make_shared<Impl>()) {}

PreviewWindow::~PreviewWindow() {
    Destroy();
}

bool PreviewWindow::Create(EventCallback onEvent) {
    if (impl_->thread) {
        return false;  // already created
    }
    std::shared_ptr<VideoThread> t = VideoThread::Acquire();
    if (!t) {
        return false;
    }
    impl_->thread = t;
    bool ok = false;
    Impl* impl = impl_.get();
    t->RunSync([impl, &ok, &onEvent] {
        impl->callback = std::move(onEvent);
        impl->CreateOnThread(&ok);
    });
    if (!impl_->open.load()) {
        impl_->thread.reset();  // no window at all
    }
    return ok;
}

void PreviewWindow::OpenVideo(int videoWidth, int videoHeight) {
    if (!impl_->thread) {
        return;
    }
    Impl* impl = impl_.get();
    impl_->thread->RunSync(
        [impl, videoWidth, videoHeight] { impl->OpenVideoOnThread(videoWidth, videoHeight); });
}

void PreviewWindow::Resize(int clientWidth, int clientHeight) {
    if (clientWidth <= 0 || clientHeight <= 0) {
        return;
    }
    std::lock_guard<std::mutex> g(impl_->m);
    if (impl_->videoWidth <= 0 || impl_->videoHeight <= 0) {
        return;
    }
    impl_->dest =
        ComputeDestRect(static_cast<uint32_t>(clientWidth), static_cast<uint32_t>(clientHeight),
                        impl_->videoWidth, impl_->videoHeight);
}

void PreviewWindow::UploadFrame(const uint8_t* rgba, int width, int height, int lineSize) {
    if (!rgba) {
        return;
    }
    std::lock_guard<std::mutex> g(impl_->m);
    const int w = impl_->videoWidth;
    const int h = impl_->videoHeight;
    if (w <= 0 || width != w || height != h || lineSize < w * 4) {
        return;
    }
    const size_t row = static_cast<size_t>(w) * 4;
    impl_->staged.resize(row * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
        std::memcpy(impl_->staged.data() + row * y, rgba + static_cast<size_t>(lineSize) * y, row);
    }
    impl_->frameStaged = true;
}

void PreviewWindow::Draw() {
    if (!impl_->thread) {
        return;
    }
    {
        std::lock_guard<std::mutex> g(impl_->m);
        // The draw shows the frame uploaded before this call, whenever the layer's thread gets
        // to it: a frame uploaded meanwhile (the clock hands on the next one at once) waits for
        // the next draw.
        if (impl_->frameStaged) {
            impl_->staged.swap(impl_->toDraw);
            impl_->frameStaged = false;
            impl_->frameToDraw = true;
        }
        if (impl_->drawQueued) {
            return;
        }
        impl_->drawQueued = true;
    }
    Impl* impl = impl_.get();
    impl_->thread->Post([impl] { impl->DrawOnThread(); });
}

void PreviewWindow::Sync() {
    if (impl_->thread) {
        impl_->thread->SyncServer();
    }
}

void PreviewWindow::SyncAll() {
    if (std::shared_ptr<VideoThread> t = VideoThread::Running()) {
        t->SyncServer();
    }
}

void PreviewWindow::Destroy() {
    std::shared_ptr<VideoThread> t = impl_->thread;
    if (!t) {
        return;
    }
    Impl* impl = impl_.get();
    t->RunSync([impl] {
        impl->DestroyOnThread();
        impl->callback = nullptr;
    });
    impl_->thread.reset();
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->drawQueued = false;
    impl_->frameToDraw = false;
    // `t` goes last: with the last window the layer's thread ends and SDL video stops.
}

bool PreviewWindow::IsWindowOpen() const {
    return impl_->open.load();
}

RectF PreviewWindow::DestRect() const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->dest;
}

unsigned long PreviewWindow::NativeWindow() const {
    return impl_->xid.load();
}

}  // namespace output
