/*
 * Shows video frames in a desktop window, with the SDL window and drawing calls made on the
 * layer's one video thread. Create and OpenVideo build the window, renderer and texture there and
 * wait for the result. After that a frame passes through three buffers: UploadFrame copies it into
 * staged, Draw swaps it into toDraw and posts a task, and DrawOnThread swaps it into uploadBuf for
 * SDL. The mutex m guards the first two buffers, their flags, the video size and the destination
 * rectangle. Frames that arrive before OpenVideo has set a size are dropped.
 */
#include "output/PreviewWindow.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <cstring>

#include "output/PreviewVideoThread.h"

namespace output {

using preview::VideoThread;

// Fits the video to the client width first and falls back to the full height if that is too tall,
// then centres it. An 800x300 client with 400x300 video first gives dh = 600, above 300, so dw
// becomes 400 and the rectangle runs from left 200 to right 600. The video sizes are divisors and
// must be above zero; both callers check this.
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

struct PreviewWindow::Impl {
    std::shared_ptr<VideoThread> thread;  // owner's thread only

    // The layer's thread only.
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    uint32_t windowId = 0;
    EventCallback callback;
    // Touched outside m, so the slow texture upload does not hold up UploadFrame or Draw.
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

    // Atomic because the layer's thread writes them while IsWindowOpen and NativeWindow read them
    // without m.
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
        // The handler holds a bare this, so RemoveWindow has to run before the Impl goes away.
        thread->AddWindow(windowId, [this](const SDL_WindowEvent& e) { OnWindowEvent(e); });
        // Set before the renderer exists: if the renderer fails, Create returns false but still
        // sees a window and keeps the thread, so that Destroy can remove it.
        open.store(true);
        renderer = SDL_CreateRenderer(window, -1, 0);
        *ok = renderer != nullptr;
        // Read after the renderer: a GL renderer re-creates the native window.
        SDL_SysWMinfo info;
        // SDL_GetWindowWMInfo checks this version field, so it must be filled in before the call.
        SDL_VERSION(&info.version);
        if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
            thread->UseDisplay(info.info.x11.display);
            thread->SetNativeWindow(windowId, static_cast<unsigned long>(info.info.x11.window));
            xid.store(static_cast<unsigned long>(info.info.x11.window));
        }
    }

    // Runs for the close box and again for Destroy; the null checks make the second run harmless.
    // The texture goes before its renderer, because SDL frees a renderer's textures along with it
    // and the pointer would then dangle.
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

    // A size change is only reported; dest stays as it is until Resize is called. Destroyed is
    // reported after the window has gone, so IsWindowOpen is already false inside the callback.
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
        // On a little-endian machine ABGR8888 lies in memory as R, G, B, A, the byte order
        // UploadFrame receives. An existing texture is kept, so a second OpenVideo changes
        // nothing.
        texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STREAMING,
                                    w, h);
        if (!texture) {
            return;
        }
        SDL_SetTextureScaleMode(texture, SDL_ScaleModeLinear);
        SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);  // the alpha byte is ignored
        int cw = 0, ch = 0;
        SDL_GetWindowSize(window, &cw, &ch);
        // The size is published only once the texture exists, and UploadFrame accepts frames of
        // exactly this size.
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
            // Cleared before drawing, and before the early return below, so a Draw made from here
            // on posts a new task.
            drawQueued = false;
            upload = frameToDraw;
            if (upload) {
                // The swap also gives the old storage back for reuse, so no pixels are copied
                // under the lock.
                toDraw.swap(uploadBuf);
                frameToDraw = false;
            }
            d = dest;
            w = videoWidth;
        }
        if (!renderer || !texture) {
            return;
        }
        // Without a new frame the texture keeps its earlier picture, which is drawn again at the
        // current dest.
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
    // The thread handle stays set after the user closes the window, so Destroy must come before
    // another Create.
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
    // Capturing locals by reference works because RunSync returns only after the task has run.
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

// Does not touch the window itself; the new rectangle shows at the next draw.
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
    // The last test also rejects a negative lineSize, so bottom-up images are not taken.
    if (w <= 0 || width != w || height != h || lineSize < w * 4) {
        return;
    }
    const size_t row = static_cast<size_t>(w) * 4;
    impl_->staged.resize(row * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
        // Drops the padding at the end of source rows: with w = 100 and lineSize = 448, row 2 is
        // read at byte 896 and written at 800.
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
        // One waiting task serves several calls: with A uploaded and drawn, then B, before the
        // layer's thread runs, toDraw holds B and only B is shown.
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
    // Running does not start a thread, so this does nothing when no preview exists.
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
    // Left true, this flag would make every Draw after a new Create return without posting.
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
