#pragma once

#include <memory>

#include "velacompositor/Export.h"

// An OpenGL context of its own for off-screen drawing: EGL on Mesa's surfaceless platform,
// desktop OpenGL in the compatibility profile (GLSL 1.20 shaders run), no window surface.
// GL entry points come from GLEW, which the first context initialises for the process.
//
// A context is current on one thread at a time. Scoped makes it current on the calling thread
// for its lifetime; scopes nest, and the outermost one waits while another thread holds the
// context, then restores whatever was current on the thread before.
class VELACOMPOSITOR_API VelaGLContext {
public:
    VelaGLContext();
    ~VelaGLContext();
    VelaGLContext(const VelaGLContext&) = delete;
    VelaGLContext& operator=(const VelaGLContext&) = delete;

    // True when the context was made and offers what the effect stage needs
    // (OpenGL 2.1 with GLSL 1.20 and framebuffer objects).
    bool isAvailable() const;

    // True when the context's EGL display lists the extension, for instance
    // "EGL_KHR_gl_texture_2D_image" (textures shared through EGL images). False when the
    // context is not available.
    bool hasEglExtension(const char* name) const;

    // The EGL handles (EGLDisplay, EGLContext), for hosts that share images with their own
    // context on the same display. Null when the context is not available.
    void* eglDisplay() const;
    void* eglContext() const;

    // The context that the innermost Scoped of the calling thread made current, or null.
    static VelaGLContext* current();

    class VELACOMPOSITOR_API Scoped {
    public:
        explicit Scoped(VelaGLContext& context);
        ~Scoped();
        Scoped(const Scoped&) = delete;
        Scoped& operator=(const Scoped&) = delete;

    private:
        VelaGLContext& m_context;
        friend class VelaGLContext;
        Scoped* m_outer;  // the thread's scope around this one
        bool m_owner;     // this scope made the context current and holds it
        // What the thread had current before the outermost scope.
        unsigned m_previousApi = 0;
        void* m_previousDisplay = nullptr;
        void* m_previousContext = nullptr;
        void* m_previousDraw = nullptr;
        void* m_previousRead = nullptr;
    };

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
