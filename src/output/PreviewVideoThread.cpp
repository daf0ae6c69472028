#include "output/PreviewVideoThread.h"

#include <pthread.h>
#include <stdlib.h>

#include <vector>

#include "output/PreviewX11.h"
#include "output/SdlRuntime.h"

namespace output {
namespace preview {

namespace {

std::mutex gVideoMutex;               // guards the three below
std::condition_variable gVideoEnded;  // gQuitting went down
std::weak_ptr<VideoThread> gVideo;    // the running thread, if any
int gQuitting = 0;                    // threads told to end that have not yet stopped SDL video
std::thread::id gEndingThread;        // the last thread told to end
uint32_t gWakeEvent = (uint32_t)-1;   // registered once

bool IsRealDisplayDriver(const char* name) {
    return name && (SDL_strcasecmp(name, "x11") == 0 || SDL_strcasecmp(name, "wayland") == 0);
}

}  // namespace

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
    try {
        t->thread_ = std::thread(&VideoThread::Loop, t->state_);
    } catch (const std::exception&) {  // no thread to be had: no preview, as when SDL fails
        return nullptr;
    }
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

bool VideoThread::StartVideo(State* s) {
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
    return ok;
}

void VideoThread::Dispatch(State* s, const SDL_WindowEvent& e) {
    auto it = s->windows.find(e.windowID);
    if (it != s->windows.end()) {
        WindowHandler handler = it->second;  // it may remove itself
        handler(e);
    }
}

void VideoThread::HandleEvents(State* s, SDL_Event* first) {
    SDL_Event& e = *first;
    do {
        if (e.type == SDL_WINDOWEVENT) {
            Dispatch(s, e.window);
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
                Dispatch(s, close);
            }
        }
    } while (!s->lost.load() && SDL_PollEvent(&e));
}

void VideoThread::Loop(std::shared_ptr<State> s) {
    pthread_setname_np(pthread_self(), "vela-preview");
    if (!StartVideo(s.get())) {
        SDL_TLSCleanup();
        return;
    }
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
            HandleEvents(s.get(), &e);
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

}  // namespace preview
}  // namespace output
