#include "velacompositor/VelaCompositor.h"
#include "velacompositor/VelaGLContext.h"

#include <GL/glew.h>
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "Internal.h"

namespace {

bool hasWord(const char* list, const char* word) {
    if (!list || !word || !*word) {
        return false;
    }
    const size_t n = std::strlen(word);
    for (const char* p = list; (p = std::strstr(p, word)) != nullptr; p += n) {
        const bool startOk = p == list || p[-1] == ' ';
        const bool endOk = p[n] == '\0' || p[n] == ' ';
        if (startOk && endOk) {
            return true;
        }
    }
    return false;
}

// The surfaceless display of the process. EGL hands every caller the same display for the same
// platform, and it stays initialised until the process ends: terminating it would pull it from
// under every other user (other contexts, a host sharing images on it).
EGLDisplay surfacelessDisplay() {
    static EGLDisplay display = [] {
        const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
        if (!hasWord(client, "EGL_EXT_platform_base") ||
            !hasWord(client, "EGL_MESA_platform_surfaceless")) {
            return EGL_NO_DISPLAY;
        }
        auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!getPlatformDisplay) {
            return EGL_NO_DISPLAY;
        }
        EGLDisplay d =
            getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (d == EGL_NO_DISPLAY) {
            return EGL_NO_DISPLAY;
        }
        EGLint major = 0;
        EGLint minor = 0;
        if (!eglInitialize(d, &major, &minor)) {
            return EGL_NO_DISPLAY;
        }
        return d;
    }();
    return display;
}

// The innermost scope of the calling thread. A plain pointer (no destructor), so scopes work
// during static destruction at process exit too, after the thread's own objects are gone.
thread_local VelaGLContext::Scoped* t_top = nullptr;

}  // namespace

namespace velacompositor {

bool featureHidden(const char* name) {
    // VELACOMPOSITOR_HIDE lists features this library reports missing, separated by commas:
    // "noredirection", "context", or an EGL extension name. It lets a host be tried on a
    // platform that lacks them.
    const char* hide = std::getenv("VELACOMPOSITOR_HIDE");
    if (!hide || !*hide) {
        return false;
    }
    std::string list = std::string(",") + hide + ",";
    return list.find(std::string(",") + name + ",") != std::string::npos;
}

}  // namespace velacompositor

struct VelaGLContext::Impl {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    bool available = false;
    // Held by the outermost scope of the thread that has the context current.
    std::recursive_mutex owner;
};

bool VelaCompositor::isNoRedirectionBitmapSupported() {
    if (velacompositor::featureHidden("noredirection")) {
        return false;
    }
    return surfacelessDisplay() != EGL_NO_DISPLAY;
}

VelaGLContext::VelaGLContext() : m_impl(std::make_unique<Impl>()) {
    if (velacompositor::featureHidden("context")) {
        return;
    }
    EGLDisplay display = surfacelessDisplay();
    if (display == EGL_NO_DISPLAY) {
        return;
    }
    const char* ext = eglQueryString(display, EGL_EXTENSIONS);
    if (!hasWord(ext, "EGL_KHR_surfaceless_context")) {
        return;
    }
    EGLenum previousApi = eglQueryAPI();
    if (!eglBindAPI(EGL_OPENGL_API)) {
        return;
    }
    EGLConfig config = nullptr;
    if (!hasWord(ext, "EGL_KHR_no_config_context") &&
        !hasWord(ext, "EGL_MESA_configless_context")) {
        const EGLint attribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
        EGLint count = 0;
        if (!eglChooseConfig(display, attribs, &config, 1, &count) || count < 1) {
            eglBindAPI(previousApi);
            return;
        }
    }
    // A context without version attributes is the compatibility profile of the highest
    // version the driver offers, so GLSL 1.20 shaders and fixed names keep working.
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    eglBindAPI(previousApi);
    if (context == EGL_NO_CONTEXT) {
        return;
    }
    m_impl->display = display;
    m_impl->context = context;

    Scoped scope(*this);
    if (eglGetCurrentContext() != context) {
        return;
    }
    // GLEW's function pointers are process-wide; load them once. Debian's GLEW is built for
    // GLX and answers GLEW_ERROR_NO_GLX_DISPLAY under EGL after loading every GL entry point.
    static GLenum glewResult = [] {
        glewExperimental = GL_TRUE;
        return glewInit();
    }();
    if (glewResult != GLEW_OK && glewResult != GLEW_ERROR_NO_GLX_DISPLAY) {
        return;
    }
    const bool framebuffers = GLEW_VERSION_3_0 || GLEW_ARB_framebuffer_object;
    m_impl->available = GLEW_VERSION_2_1 && framebuffers && glGenFramebuffers != nullptr;
}

VelaGLContext::~VelaGLContext() {
    if (m_impl->context != EGL_NO_CONTEXT) {
        std::lock_guard<std::recursive_mutex> lock(m_impl->owner);
        // A context destroyed while current on this thread stays alive until released.
        if (eglGetCurrentContext() == m_impl->context) {
            eglMakeCurrent(m_impl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        eglDestroyContext(m_impl->display, m_impl->context);
    }
}

bool VelaGLContext::isAvailable() const {
    return m_impl->available;
}

bool VelaGLContext::hasEglExtension(const char* name) const {
    if (!m_impl->available || velacompositor::featureHidden(name)) {
        return false;
    }
    return hasWord(eglQueryString(m_impl->display, EGL_EXTENSIONS), name);
}

void* VelaGLContext::eglDisplay() const {
    return m_impl->available ? m_impl->display : nullptr;
}

void* VelaGLContext::eglContext() const {
    return m_impl->available ? m_impl->context : nullptr;
}

VelaGLContext* VelaGLContext::current() {
    return t_top ? &t_top->m_context : nullptr;
}

VelaGLContext::Scoped::Scoped(VelaGLContext& context)
    : m_context(context), m_outer(t_top), m_owner(!t_top || &t_top->m_context != &context) {
    t_top = this;
    if (!m_owner) {
        return;
    }
    context.m_impl->owner.lock();
    m_previousApi = eglQueryAPI();
    m_previousDisplay = eglGetCurrentDisplay();
    m_previousContext = eglGetCurrentContext();
    m_previousDraw = eglGetCurrentSurface(EGL_DRAW);
    m_previousRead = eglGetCurrentSurface(EGL_READ);
    if (context.m_impl->context != EGL_NO_CONTEXT) {
        // The bound API is per thread; the context is a desktop GL one.
        eglBindAPI(EGL_OPENGL_API);
        eglMakeCurrent(context.m_impl->display, EGL_NO_SURFACE, EGL_NO_SURFACE,
                       context.m_impl->context);
    }
}

VelaGLContext::Scoped::~Scoped() {
    t_top = m_outer;
    if (!m_owner) {
        return;
    }
    if (m_context.m_impl->context != EGL_NO_CONTEXT) {
        if (m_previousContext != EGL_NO_CONTEXT) {
            eglBindAPI(m_previousApi);
            eglMakeCurrent(m_previousDisplay, m_previousDraw, m_previousRead, m_previousContext);
        } else {
            eglMakeCurrent(m_context.m_impl->display, EGL_NO_SURFACE, EGL_NO_SURFACE,
                           EGL_NO_CONTEXT);
            eglBindAPI(m_previousApi);
        }
    }
    m_context.m_impl->owner.unlock();
}
