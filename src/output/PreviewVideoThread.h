#pragma once

// The preview layer's thread (private to the layer).

#include <SDL.h>
#include <SDL_syswm.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace output {
namespace preview {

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
    // On the thread as it starts: the X error handler, then SDL video on a real display; the
    // result goes to Acquire. False when there is no video to serve.
    static bool StartVideo(State* s);
    // On the thread: hands on `first` and the events queued after it (a window that another
    // client destroyed as a close), until the queue is empty or the connection is lost.
    static void HandleEvents(State* s, SDL_Event* first);
    // On the thread: a window event to its window's handler, if the window is still there.
    static void Dispatch(State* s, const SDL_WindowEvent& e);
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

}  // namespace preview
}  // namespace output
