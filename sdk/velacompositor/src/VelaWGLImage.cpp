/*
 * Keeps an image as a GL texture and lets callers fill it, share it through EGL or draw into it.
 * Sizing runs from setSize through a context lookup to Impl::specify, the one place that creates
 * the texture and gives it storage. Drawing goes through bindAsFramebuffer, whose returned binder
 * holds the context current until it is destroyed. GL work runs inside a VelaGLContext::Scoped,
 * and the texture, unpack and framebuffer bindings it disturbs are put back. A size must be set
 * before binding, since without a texture the binder is empty.
 */
#include "velacompositor/VelaWGLImage.h"

#include <GL/glew.h>
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <utility>
#include <vector>

#include "velacompositor/VelaGLContext.h"

namespace {

// Upper bound for either side. It is checked before the long sizes are narrowed to GLsizei, so the
// casts cannot lose bits.
constexpr long kMaxSide = 16384;

}  // namespace

// A nonzero texture implies a non-null context, because only specify generates one and setSize
// reaches it after ensureContext succeeds. The context is a plain pointer that is not owned: once
// a texture exists, the context has to outlive the image, whose destructor enters it again.
struct VelaWGLImage::Impl {
    VelaGLContext* context = nullptr;
    GLenum format = GL_RGBA;
    GLenum type = GL_UNSIGNED_BYTE;
    GLint internalFormat = GL_RGBA8;
    bool shared = false;
    GLuint texture = 0;
    GLuint framebuffer = 0;
    EGLImageKHR eglImage = EGL_NO_IMAGE_KHR;
    // Holds one entry per parameter name, replayed when the texture is generated.
    std::vector<std::pair<GLenum, GLint>> parameters;

    // The image's context, taken from the calling thread's scope when it had none yet.
    VelaGLContext* ensureContext() {
        // Once found, the context never changes, even if a later caller is inside another
        // context's scope. A context that is not available is remembered too, but null is returned
        // for it.
        if (!context) {
            context = VelaGLContext::current();
        }
        return context && context->isAvailable() ? context : nullptr;
    }

    void destroyEglImage() {
        if (eglImage != EGL_NO_IMAGE_KHR) {
            auto destroyImage = reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(
                eglGetProcAddress("eglDestroyImageKHR"));
            if (destroyImage) {
                destroyImage(static_cast<EGLDisplay>(context->eglDisplay()), eglImage);
            }
            eglImage = EGL_NO_IMAGE_KHR;
        }
    }

    void createEglImage() {
        // Without the extension or its entry point eglImage stays null, while the texture itself
        // remains usable in its own context.
        if (!context->hasEglExtension("EGL_KHR_gl_texture_2D_image")) {
            return;
        }
        auto createImage =
            reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
        if (!createImage) {
            return;
        }
        // The storage must be complete before EGL takes it.
        glFlush();
        const EGLint attribs[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
        eglImage = createImage(
            static_cast<EGLDisplay>(context->eglDisplay()),
            static_cast<EGLContext>(context->eglContext()), EGL_GL_TEXTURE_2D_KHR,
            reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(texture)), attribs);
    }

    // Specifies the texture's storage; the image's context is current.
    void specify(long width, long height, const void* data, bool resize) {
        // The caller may have its own texture bound in this context, so that binding is saved here
        // and restored at the end.
        GLint previous = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
        if (texture == 0) {
            glGenTextures(1, &texture);
            glBindTexture(GL_TEXTURE_2D, texture);
            // Without mipmaps a texture is complete only with a non-mipmap minifying filter.
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            // Replayed after the default filter, so a stored GL_TEXTURE_MIN_FILTER wins over
            // GL_LINEAR.
            for (const auto& p : parameters) {
                glTexParameteri(GL_TEXTURE_2D, p.first, p.second);
            }
        } else {
            glBindTexture(GL_TEXTURE_2D, texture);
        }
        GLint alignment = 4;
        GLint rowLength = 0;
        // Rows are tightly packed, which the default alignment of 4 would misread: a GL_RED byte
        // image 5 pixels wide has 5-byte rows, but GL would step 8 bytes from row to row.
        if (data) {
            glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
            glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        }
        // With an unpack buffer bound, GL takes the data pointer as an offset into that buffer,
        // and null would mean offset 0 instead of "no data". It is therefore unbound even when
        // there is nothing to upload.
        GLint unpackBuffer = 0;
        glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpackBuffer);
        if (unpackBuffer) {
            glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        }
        if (resize) {
            // The EGL image refers to the storage about to be replaced, so it goes first and a new
            // one is made from the new storage. Handles obtained from eglImage() before a resize
            // are no longer valid.
            if (shared) {
                destroyEglImage();
            }
            glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, static_cast<GLsizei>(width),
                         static_cast<GLsizei>(height), 0, format, type, data);
            if (shared) {
                createEglImage();
            }
        } else if (data) {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width),
                            static_cast<GLsizei>(height), format, type, data);
        }
        if (unpackBuffer) {
            glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpackBuffer));
        }
        if (data) {
            glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
            glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
        }
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    }
};

VelaWGLImage::VelaWGLImage() : m_impl(std::make_unique<Impl>()) {
    m_impl->context = VelaGLContext::current();
}

// Picks a sized internal format for the listed pairs, so GL_RED with GL_UNSIGNED_SHORT is stored
// as GL_R16. Other pairs pass the format itself, which leaves the stored precision to the driver.
VelaWGLImage::VelaWGLImage(unsigned format, unsigned type) : VelaWGLImage() {
    m_impl->format = format;
    m_impl->type = type;
    if (format == GL_RED && type == GL_UNSIGNED_BYTE) {
        m_impl->internalFormat = GL_R8;
    } else if (format == GL_RED && type == GL_UNSIGNED_SHORT) {
        m_impl->internalFormat = GL_R16;
    } else if (format == GL_RG && type == GL_UNSIGNED_BYTE) {
        m_impl->internalFormat = GL_RG8;
    } else if (format == GL_RGB && type == GL_UNSIGNED_BYTE) {
        m_impl->internalFormat = GL_RGB8;
    } else {
        m_impl->internalFormat = static_cast<GLint>(format);
    }
}

VelaWGLImage::VelaWGLImage(SharedWithDirectXFlag) : VelaWGLImage() {
    m_impl->shared = true;
}

VelaWGLImage::~VelaWGLImage() {
    // An image that never got storage owns no GL object and makes no GL call.
    if (m_impl->texture == 0 && m_impl->framebuffer == 0) {
        return;
    }
    VelaGLContext::Scoped scope(*m_impl->context);
    m_impl->destroyEglImage();
    if (m_impl->framebuffer) {
        glDeleteFramebuffers(1, &m_impl->framebuffer);
    }
    if (m_impl->texture) {
        glDeleteTextures(1, &m_impl->texture);
    }
}

void VelaWGLImage::setParameter(unsigned name, int value) {
    bool replaced = false;
    for (auto& p : m_impl->parameters) {
        if (p.first == name) {
            p.second = value;
            replaced = true;
        }
    }
    if (!replaced) {
        m_impl->parameters.emplace_back(name, value);
    }
    // Before the first size the value is only recorded and no context is needed.
    if (m_impl->texture) {
        VelaGLContext::Scoped scope(*m_impl->context);
        GLint previous = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
        glBindTexture(GL_TEXTURE_2D, m_impl->texture);
        glTexParameteri(GL_TEXTURE_2D, name, value);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    }
}

void VelaWGLImage::setSize(long width, long height) {
    setSize(width, height, nullptr);
}

void VelaWGLImage::setSize(long width, long height, const void* data) {
    VelaGLContext* context = m_impl->ensureContext();
    if (!context) {
        return;
    }
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        // Nothing to hold: the image reads as empty; its texture, if any, is kept for reuse.
        setDimensions(0, 0);
        return;
    }
    // Compared with the recorded size, not the texture's real storage. After 640x360, then 0x0,
    // then 640x360 again, the recorded width is 0, so the storage is specified anew under the same
    // texture name.
    const bool resize = m_impl->texture == 0 || width != this->width() || height != this->height();
    if (!resize && !data) {
        return;
    }
    VelaGLContext::Scoped scope(*context);
    m_impl->specify(width, height, data, resize);
    setDimensions(width, height);
}

unsigned VelaWGLImage::textureId() const {
    return m_impl->texture;
}

VelaGLContext* VelaWGLImage::context() const {
    return m_impl->context;
}

void* VelaWGLImage::eglImage() const {
    return m_impl->eglImage == EGL_NO_IMAGE_KHR ? nullptr : m_impl->eglImage;
}

void* VelaWGLImage::eglDisplay() const {
    return m_impl->shared && m_impl->context ? m_impl->context->eglDisplay() : nullptr;
}

// Lives on the heap because the thread's scope chain points at the Scoped inside it; moving a
// binder moves only the pointer. Binders and scopes on a thread must end in reverse order of their
// creation.
struct VelaWGLImage::FramebufferBinder::State {
    VelaGLContext::Scoped scope;
    GLint previousFramebuffer = 0;
    GLint previousViewport[4] = {0, 0, 0, 0};
    bool bound = false;

    explicit State(VelaGLContext& context) : scope(context) {}
};

VelaWGLImage::FramebufferBinder::FramebufferBinder(std::unique_ptr<State> state)
    : m_state(std::move(state)) {}

VelaWGLImage::FramebufferBinder::FramebufferBinder(FramebufferBinder&& other) noexcept = default;

VelaWGLImage::FramebufferBinder::~FramebufferBinder() {
    // A moved-from binder, or one made without a texture, has no state and restores nothing.
    if (!m_state) {
        return;
    }
    // Runs while m_state still holds the scope, so the calls reach the image's context; the scope
    // ends afterwards, when the member is destroyed.
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(m_state->previousFramebuffer));
    glViewport(m_state->previousViewport[0], m_state->previousViewport[1],
               m_state->previousViewport[2], m_state->previousViewport[3]);
}

bool VelaWGLImage::FramebufferBinder::isBound() const {
    return m_state && m_state->bound;
}

VelaWGLImage::FramebufferBinder VelaWGLImage::bindAsFramebuffer() {
    VelaGLContext* context = m_impl->ensureContext();
    if (!context || m_impl->texture == 0) {
        return FramebufferBinder(nullptr);
    }
    // The scope has to be entered before the queries below, or they would read the state of
    // whatever context the caller had current.
    auto state = std::make_unique<FramebufferBinder::State>(*context);
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &state->previousFramebuffer);
    glGetIntegerv(GL_VIEWPORT, state->previousViewport);
    if (m_impl->framebuffer == 0) {
        glGenFramebuffers(1, &m_impl->framebuffer);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, m_impl->framebuffer);
    // Attached on every binding: a new size re-specifies the texture's storage.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_impl->texture, 0);
    glViewport(0, 0, static_cast<GLsizei>(width()), static_cast<GLsizei>(height()));
    // An incomplete framebuffer stays bound until the binder ends, so callers should test
    // isBound() before drawing.
    state->bound = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    return FramebufferBinder(std::move(state));
}
