#pragma once

// The player's own preview window over SDL2: a 1280x720 client area centred in the work area,
// X11 class "AQ_VIDEO", no title, with an SDL renderer and a streaming RGBA texture of the
// programme's size, drawn letter-boxed into the destination rectangle.
//
// Every SDL video call runs on one thread of this layer, shared by all preview windows of the
// process (SDL's event queue is process-wide, so one thread pumps it for all). The calls
// below hand their work to that thread; those that must report a result wait for it. Window
// events come back through the owner's callback, called on that thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace output {

constexpr int kPreviewClientWidth = 1280;
constexpr int kPreviewClientHeight = 720;

struct RectF {
    float left = 0, top = 0, right = 0, bottom = 0;
};

struct RectI {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// Fits a video of videoWidth x videoHeight into a client area, centred, keeping its aspect
// ratio; all arithmetic in single precision.
RectF ComputeDestRect(uint32_t clientWidth, uint32_t clientHeight, int videoWidth, int videoHeight);

// Top-left corner of the preview's client area for a work area: centred by its size, the work
// area's own origin not added (integer division truncating toward zero).
void ComputePreviewOrigin(const RectI& workArea, int* left, int* top);

class PreviewWindow {
public:
    enum class EventKind {
        Resized,    // the client area changed size (width, height)
        Destroyed,  // the user closed the window, or another client destroyed it or ended the
                    // layer's connection: it is gone, drawing does nothing from now on
    };
    struct Event {
        EventKind kind;
        int width;
        int height;
    };
    // Called on the layer's thread. It may call any method of this class.
    using EventCallback = std::function<void(const Event&)>;

    PreviewWindow();
    ~PreviewWindow();  // Destroy()
    PreviewWindow(const PreviewWindow&) = delete;
    PreviewWindow& operator=(const PreviewWindow&) = delete;

    // Creates the window, visible, and its renderer. False when there is no display (SDL's
    // video driver is not a real one), or when the window or renderer cannot be made; a
    // window made without a renderer stays open and empty until Destroy.
    bool Create(EventCallback onEvent);

    // The first video stream: creates the texture of videoWidth x videoHeight and computes
    // the destination rectangle from the current client size. Once; later calls do nothing.
    void OpenVideo(int videoWidth, int videoHeight);

    // A new client size: the destination rectangle for it, used from the next Draw. Nothing
    // for a zero (minimised) or negative width or height, or before OpenVideo.
    void Resize(int clientWidth, int clientHeight);

    // Copies one RGBA frame of the OpenVideo size, its rows lineSize bytes apart, for the
    // next draw; the caller's buffer is free on return. The latest frame wins. Nothing for
    // a frame of another size, a line size below 4 x width, or before OpenVideo.
    void UploadFrame(const uint8_t* rgba, int width, int height, int lineSize);

    // Uploads the latest frame uploaded before this call and draws it into the destination
    // rectangle with linear filtering, then presents; a frame uploaded after the call waits for
    // the next draw. The bars outside are not cleared. Requests coalesce: the latest wins.
    void Draw();

    // Waits until the layer's thread has carried out everything asked of it before, and the
    // X server with it: the screen shows what was drawn.
    void Sync();
    // The same for every window of the process (the layer's one thread), for tools and tests
    // that reach no window of their own.
    static void SyncAll();

    // Destroys the window and its renderer. No callback runs after it returns; events that
    // the callback already passed on may still be on their way. Safe to repeat.
    void Destroy();

    bool IsWindowOpen() const;
    RectF DestRect() const;
    // The X11 window (for tools and tests); 0 when there is none or not on X11.
    unsigned long NativeWindow() const;

    struct Impl;  // state shared with the layer's thread

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace output
