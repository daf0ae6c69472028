// The compositor library on Mesa's surfaceless EGL: context scopes, GL images and CPU images.
#include <gtest/gtest.h>

#include <GL/glew.h>
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "velacompositor/VelaCompositor.h"
#include "velacompositor/VelaGLContext.h"
#include "velacompositor/VelaImage.h"
#include "velacompositor/VelaWGLImage.h"

namespace {

// Reads an image's pixels as RGBA bytes through its framebuffer.
std::vector<uint8_t> readBack(VelaWGLImage& image) {
    // Four bytes a pixel, so a 5 by 3 image gives 60 bytes; pixel (x, y) starts at byte 4 * (y *
    // width + x).
    std::vector<uint8_t> pixels(static_cast<size_t>(image.width() * image.height() * 4));
    // The binder has to live until the pixels are read. It holds the framebuffer binding and, for
    // a caller outside any scope, the current context too.
    auto binder = image.bindAsFramebuffer();
    EXPECT_TRUE(binder.isBound());
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, static_cast<GLsizei>(image.width()), static_cast<GLsizei>(image.height()),
                 GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

class CompositorTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests below use the context
    // without checking it. It is not current yet: a test takes a scope itself.
    void SetUp() override { ASSERT_TRUE(context.isAvailable()); }
    VelaGLContext context;
};

}  // namespace

TEST(MemoryImage, SizesAndStorage) {
    VelaMemoryImage image;
    EXPECT_EQ(image.width(), 0);
    EXPECT_EQ(image.height(), 0);
    EXPECT_EQ(image.bits(), nullptr);
    image.setSize(3, 2);
    ASSERT_NE(image.bits(), nullptr);
    EXPECT_EQ(image.width(), 3);
    EXPECT_EQ(image.height(), 2);
    // Rows carry no padding: 3 pixels * 4 bytes = 12, and two rows make the 24 zeroed bytes
    // checked next.
    EXPECT_EQ(image.bitsPerLine(), 12u);
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(image.bits()[i], 0);
    }
    image.bits()[23] = 7;  // the last byte of the last row is ours
    // A resize through the base reference must reach the same storage, so the stride read through
    // `image` becomes 5 * 4 = 20.
    VelaImage& base = image;
    base.setSize(5, 1);
    EXPECT_EQ(image.bitsPerLine(), 20u);
    // A width of zero or less empties the image altogether: the height reads 0 although 4 was
    // passed, and the storage goes too.
    for (long bad : {0L, -1L}) {
        image.setSize(bad, 4);
        EXPECT_EQ(image.width(), 0);
        EXPECT_EQ(image.height(), 0);
        EXPECT_EQ(image.bits(), nullptr);
        EXPECT_EQ(image.bitsPerLine(), 0u);
    }
}

TEST(Compositor, SupportAndHiddenFeatures) {
    // Asked again below once the variable is set, so the answer has to follow the environment at
    // the time of the call, not a result kept from the first one.
    EXPECT_TRUE(VelaCompositor::isNoRedirectionBitmapSupported());
    {
        VelaGLContext context;
        ASSERT_TRUE(context.isAvailable());
        EXPECT_TRUE(context.hasEglExtension("EGL_KHR_gl_texture_2D_image"));
        EXPECT_TRUE(context.hasEglExtension("EGL_KHR_surfaceless_context"));
        EXPECT_FALSE(context.hasEglExtension("EGL_KHR_gl_texture"));  // a prefix is no match
        // A plain substring search would find the empty name in any list, so it needs its own
        // refusal.
        EXPECT_FALSE(context.hasEglExtension(""));
    }
    // The list is split at commas and mixes a feature name with an extension name. Hiding these
    // two leaves the context itself available.
    setenv("VELACOMPOSITOR_HIDE", "noredirection,EGL_KHR_gl_texture_2D_image", 1);
    EXPECT_FALSE(VelaCompositor::isNoRedirectionBitmapSupported());
    {
        VelaGLContext context;
        EXPECT_TRUE(context.isAvailable());
        EXPECT_FALSE(context.hasEglExtension("EGL_KHR_gl_texture_2D_image"));
    }
    setenv("VELACOMPOSITOR_HIDE", "context", 1);
    {
        VelaGLContext context;
        EXPECT_FALSE(context.isAvailable());
        EXPECT_EQ(context.eglDisplay(), nullptr);
        // The scope is still recorded although there is no EGL context behind it, so a non-null
        // current() does not prove that GL can be called.
        VelaGLContext::Scoped scope(context);  // harmless
        EXPECT_EQ(VelaGLContext::current(), &context);
    }
    // The environment belongs to the whole process: left set, it would make the contexts of later
    // tests unavailable.
    unsetenv("VELACOMPOSITOR_HIDE");
}

TEST_F(CompositorTest, ScopesNestAndRelease) {
    // Two views are compared throughout: current() is the library's own record,
    // eglGetCurrentContext() is what EGL holds. Creating the fixture's context must leave both
    // empty.
    EXPECT_EQ(VelaGLContext::current(), nullptr);
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    {
        VelaGLContext::Scoped outer(context);
        EXPECT_EQ(eglGetCurrentContext(), context.eglContext());
        const GLubyte* version = glGetString(GL_SHADING_LANGUAGE_VERSION);
        ASSERT_NE(version, nullptr);
        {
            // Ending this scope must not release the context, because `outer` still needs it.
            VelaGLContext::Scoped inner(context);
            EXPECT_EQ(eglGetCurrentContext(), context.eglContext());
            VelaGLContext other;
            {
                VelaGLContext::Scoped third(other);
                EXPECT_EQ(eglGetCurrentContext(), other.eglContext());
                EXPECT_EQ(VelaGLContext::current(), &other);
            }
            EXPECT_EQ(eglGetCurrentContext(), context.eglContext());
        }
        // `other` has been destroyed by now, and its teardown must not have displaced the context
        // that `outer` holds.
        EXPECT_EQ(eglGetCurrentContext(), context.eglContext());
        EXPECT_EQ(VelaGLContext::current(), &context);
    }
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_EQ(VelaGLContext::current(), nullptr);
}

TEST_F(CompositorTest, ThreadsTakeTheContextInTurn) {
    // Each thread needs the context for a while; the scopes serialise them, and a scope
    // taken on a thread that never bound an API still gets desktop GL.
    std::vector<std::thread> threads;
    // A thread writes just its own element, so the counts need no lock; join() makes them visible
    // to the main thread.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t, &ok] {
            for (int i = 0; i < 20; ++i) {
                VelaGLContext::Scoped scope(context);
                // The bound API is per-thread EGL state that starts as OpenGL ES, so the scope has
                // to bind desktop GL on each new thread.
                if (eglGetCurrentContext() == context.eglContext() &&
                    eglQueryAPI() == EGL_OPENGL_API && glGetString(GL_VERSION) != nullptr) {
                    ++ok[t];
                }
            }
            // A context can be current on one thread at a time, so one left behind here would shut
            // the others out. The -1 replaces the count and fails the comparison with 20.
            if (eglGetCurrentContext() != EGL_NO_CONTEXT) {
                ok[t] = -1;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(ok, std::vector<int>(4, 20));
}

TEST_F(CompositorTest, SingleChannelUploadOutsideAnyScope) {
    std::unique_ptr<VelaWGLImage> image;
    {
        VelaGLContext::Scoped scope(context);
        image = std::make_unique<VelaWGLImage>(GL_RED, GL_UNSIGNED_BYTE);
    }
    // No texture exists until the first setSize, which here runs after the scope has ended and so
    // has to make the context current itself.
    EXPECT_EQ(image->textureId(), 0u);
    EXPECT_EQ(image->width(), 0);
    // An odd width: rows are tightly packed, not aligned to 4 bytes.
    const int w = 5, h = 3;
    // 15 bytes, 5 a row. With GL's default unpack alignment of 4 the second row would be taken
    // from plane[8] instead of plane[5].
    std::vector<uint8_t> plane(w * h);
    for (int i = 0; i < w * h; ++i) {
        // Values run 1, 11, ... 141, all different and within a byte, so a shifted row shows up as
        // a wrong value.
        plane[i] = static_cast<uint8_t>(10 * i + 1);
    }
    image->setSize(w, h, plane.data());
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_NE(image->textureId(), 0u);
    EXPECT_EQ(image->width(), w);
    EXPECT_EQ(image->height(), h);
    std::vector<uint8_t> pixels = readBack(*image);
    for (int i = 0; i < w * h; ++i) {
        // The single channel comes back as red; alpha, which the format lacks, reads as 1.0, that
        // is 255.
        EXPECT_EQ(pixels[i * 4], plane[i]) << i;
        EXPECT_EQ(pixels[i * 4 + 3], 255) << i;
    }
    // Same size again updates the contents in place.
    const unsigned texture = image->textureId();
    std::fill(plane.begin(), plane.end(), 99);
    image->setSize(w, h, plane.data());
    EXPECT_EQ(image->textureId(), texture);
    // Index 4 * 14 = 56 is the red byte of the last pixel, so the update reached the end of the
    // plane.
    EXPECT_EQ(readBack(*image)[4 * (w * h - 1)], 99);
    VelaGLContext::Scoped scope(context);
    image.reset();
}

TEST_F(CompositorTest, ParametersSurviveSizeChanges) {
    VelaGLContext::Scoped scope(context);
    VelaWGLImage image;
    // Set before there is any storage, so the image has to remember the values and apply them to
    // the texture that setSize makes.
    image.setParameter(GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    image.setParameter(GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    image.setParameter(GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    // Grows, then shrinks to an odd size. A fresh texture would start with linear magnification, a
    // mipmap minification filter and repeat wrapping, so a value that was not reapplied is
    // noticed.
    for (long side : {4L, 16L, 3L}) {
        image.setSize(side, side);
        glBindTexture(GL_TEXTURE_2D, image.textureId());
        GLint mag = 0, min = 0, wrap = 0, width = 0;
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrap);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        glBindTexture(GL_TEXTURE_2D, 0);
        EXPECT_EQ(mag, GL_NEAREST);
        EXPECT_EQ(min, GL_NEAREST);
        EXPECT_EQ(wrap, GL_CLAMP_TO_EDGE);
        EXPECT_EQ(width, side);
    }
    // GL keeps an error flag until it is read, so one check covers all three rounds.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(CompositorTest, FramebufferBinderCoversTheImageAndRestores) {
    VelaGLContext::Scoped scope(context);
    VelaWGLImage image;
    image.setSize(7, 5);
    // Unlike both the image's size and an origin of zero, so a viewport that was not restored
    // cannot pass for this one.
    glViewport(1, 2, 3, 4);
    {
        auto binder = image.bindAsFramebuffer();
        ASSERT_TRUE(binder.isBound());
        GLint viewport[4];
        glGetIntegerv(GL_VIEWPORT, viewport);
        EXPECT_EQ(viewport[0], 0);
        EXPECT_EQ(viewport[1], 0);
        EXPECT_EQ(viewport[2], 7);
        EXPECT_EQ(viewport[3], 5);
        glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        // `moved` is destroyed first and restores the state; the emptied `binder` must then do
        // nothing.
        auto moved = std::move(binder);  // the binding lives on in the moved-to binder
        GLint fb = 0;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fb);
        EXPECT_NE(fb, 0);
    }
    GLint fb = -1, viewport[4];
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fb);
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(fb, 0);
    EXPECT_EQ(viewport[0], 1);
    EXPECT_EQ(viewport[3], 4);
    std::vector<uint8_t> pixels = readBack(image);
    EXPECT_EQ(pixels[0], 0);
    EXPECT_EQ(pixels[1], 255);
    // 7 * 5 * 4 = 140 bytes, and byte 137 is the green of the last pixel: the clear covered the
    // whole image.
    EXPECT_EQ(pixels[pixels.size() - 3], 255);
    // An image without storage binds nothing.
    VelaWGLImage empty;
    EXPECT_FALSE(empty.bindAsFramebuffer().isBound());
}

TEST_F(CompositorTest, SharedImageOpensInAnotherContext) {
    std::unique_ptr<VelaWGLImage> image;
    {
        VelaGLContext::Scoped scope(context);
        image = std::make_unique<VelaWGLImage>(VelaWGLImage::SharedWithDirectX);
        EXPECT_EQ(image->eglImage(), nullptr);
        image->setSize(8, 4);
        ASSERT_NE(image->eglImage(), nullptr);
        auto binder = image->bindAsFramebuffer();
        glClearColor(1.0f, 0.0f, 0.5f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        // The other context does not wait for commands queued in this one, so the clear has to be
        // finished before the pixels are read there.
        glFinish();
    }
    // A host's own context on the same display, sharing nothing with ours.
    EGLDisplay display = static_cast<EGLDisplay>(image->eglDisplay());
    ASSERT_EQ(display, context.eglDisplay());
    // eglCreateContext makes a context for the API bound on the calling thread, so desktop GL is
    // bound first.
    eglBindAPI(EGL_OPENGL_API);
    EGLContext host = eglCreateContext(display, nullptr, EGL_NO_CONTEXT, nullptr);
    ASSERT_NE(host, EGL_NO_CONTEXT);
    ASSERT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, host));
    auto targetTexture = reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(
        eglGetProcAddress("glEGLImageTargetTexture2DOES"));
    ASSERT_NE(targetTexture, nullptr);
    GLuint texture = 0, fb = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // The texture takes the EGL image's storage as its own. Texture names mean nothing across
    // unshared contexts; the EGL image is what crosses over.
    targetTexture(GL_TEXTURE_2D, image->eglImage());
    glGenFramebuffers(1, &fb);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER),
              static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    uint8_t pixel[4] = {0, 0, 0, 0};
    glReadPixels(7, 3, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    EXPECT_EQ(pixel[0], 255);
    EXPECT_EQ(pixel[1], 0);
    // 0.5 * 255 is 127.5, which may be stored as 127 or 128.
    EXPECT_NEAR(pixel[2], 128, 1);
    glDeleteFramebuffers(1, &fb);
    glDeleteTextures(1, &texture);
    // Destroying a context that is still current is put off until it is released, so it is
    // released first.
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, host);

    // A new size makes a new EGL image of the new storage.
    image->setSize(16, 16);
    EXPECT_NE(image->eglImage(), nullptr);
    EXPECT_EQ(image->width(), 16);
    image.reset();  // outside any scope: the image makes its context current itself
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
}

namespace {
// Owns a context and a GL image until static destruction at process exit, as the effect
// manager does; the main thread's own objects are gone by then.
struct ExitTimeUser {
    // The image's texture lives in this context, so the destructor resets the image first, inside
    // the scopes, and the context after they end.
    std::unique_ptr<VelaGLContext> context;
    std::unique_ptr<VelaWGLImage> image;
    ~ExitTimeUser() {
        bool ok = false;
        {
            VelaGLContext::Scoped outer(*context);
            VelaGLContext::Scoped inner(*context);
            ok = eglGetCurrentContext() == context->eglContext() &&
                 VelaGLContext::current() == context.get();
            image.reset();
        }
        ok = ok && eglGetCurrentContext() == EGL_NO_CONTEXT && !VelaGLContext::current();
        context.reset();
        if (!ok) {
            std::fprintf(stderr, "context scope failed during static destruction\n");
            // The test results are already out by now, so the exit status is the one way left to
            // report a failure. _Exit leaves at once without running further static destructors.
            std::_Exit(3);
        }
    }
};
}  // namespace

TEST(CompositorExit, ScopesWorkDuringStaticDestruction) {
    // Statics are destroyed in reverse order of construction, so library statics first made after
    // this line are gone before this object's destructor runs.
    static ExitTimeUser user;
    user.context = std::make_unique<VelaGLContext>();
    ASSERT_TRUE(user.context->isAvailable());
    VelaGLContext::Scoped scope(*user.context);
    user.image = std::make_unique<VelaWGLImage>();
    user.image->setSize(4, 4);
}
