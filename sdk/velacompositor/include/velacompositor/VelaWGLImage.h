#pragma once

#include <memory>

#include "velacompositor/Export.h"
#include "velacompositor/VelaImage.h"

class VelaGLContext;

// A GL 2D texture image in a VelaGLContext: the context current on the constructing thread
// (through VelaGLContext::Scoped), or failing that the one current at the first size.
// Every operation makes that context current itself, so the image can be used outside any
// scope. The texture is made at the first size; until then textureId() is 0.
//
// Three kinds:
//  - VelaWGLImage(): RGBA, 8 bits a channel, can be rendered into;
//  - VelaWGLImage(format, type): pixels of that GL format and type, e.g. GL_RED with
//    GL_UNSIGNED_BYTE for a single-channel 8-bit plane (GL_UNSIGNED_SHORT: 16-bit);
//  - VelaWGLImage(SharedWithDirectX): RGBA that can be rendered into and that another context
//    opens through an EGL image (eglImage(), EGL_KHR_gl_texture_2D_image; import it with
//    glEGLImageTargetTexture2DOES in a context of the same EGL display). The EGL image is made
//    anew whenever the size changes.
class VELACOMPOSITOR_API VelaWGLImage : public VelaImage {
public:
    enum SharedWithDirectXFlag { SharedWithDirectX = 0 };

    VelaWGLImage();
    VelaWGLImage(unsigned format, unsigned type);
    explicit VelaWGLImage(SharedWithDirectXFlag flag);
    ~VelaWGLImage() override;

    // A texture parameter as for glTexParameteri; kept for the texture across size changes.
    void setParameter(unsigned name, int value);

    // Texture storage of that size, contents undefined. The same size again keeps the storage.
    void setSize(long width, long height) override;
    // Texture storage of that size filled from data: rows back to back, tightly packed (for a
    // single-channel 8-bit image exactly `width` bytes a row). Null data behaves as setSize(w, h).
    void setSize(long width, long height, const void* data);

    // GL texture name, valid in the image's context; 0 before the first size.
    unsigned textureId() const;

    // The image's context, or null when none was found yet.
    VelaGLContext* context() const;

    // For the shared kind: the EGLImage of the current storage and its EGLDisplay; null for
    // the other kinds and before the first size.
    void* eglImage() const;
    void* eglDisplay() const;

    // While a binder lives, a framebuffer with this image as colour attachment 0 is bound as
    // GL_FRAMEBUFFER and the viewport covers the whole image; its destruction restores the
    // framebuffer and viewport bound before. Keeps the image's context current meanwhile.
    class VELACOMPOSITOR_API FramebufferBinder {
    public:
        FramebufferBinder(FramebufferBinder&& other) noexcept;
        ~FramebufferBinder();
        FramebufferBinder(const FramebufferBinder&) = delete;
        FramebufferBinder& operator=(const FramebufferBinder&) = delete;
        FramebufferBinder& operator=(FramebufferBinder&&) = delete;

        // True when the framebuffer is complete and bound.
        bool isBound() const;

    private:
        friend class VelaWGLImage;
        struct State;
        explicit FramebufferBinder(std::unique_ptr<State> state);
        std::unique_ptr<State> m_state;
    };

    FramebufferBinder bindAsFramebuffer();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
