#pragma once

// What a host sees in an image of sigVideoFrame: the kind of image and the look of its middle
// row, where the test clips draw the frame number as bars. The marker effect sets red to full
// and keeps the bars in green; the invert effect turns the bars into their complement (its
// dark bars, black in limited range, come out at full red as well: the test clips' numbers
// stay below 0x8000, so a reading above that is the complement).
//
// A GL header must be included before this one (GLEW's where the test uses GLEW).

#include <cstdint>
#include <vector>

#include "support/FrameNumber.h"
#include "velacompositor/VelaGLContext.h"
#include "velacompositor/VelaImage.h"
#include "velacompositor/VelaWGLImage.h"

namespace effect_frames {

enum class Kind { Memory, Gl, Other };
enum class Look { Plain, Marked, Inverted, Unreadable };

inline const char* Name(Look look) {
    switch (look) {
        case Look::Plain:
            return "plain";
        case Look::Marked:
            return "marked";
        case Look::Inverted:
            return "inverted";
        default:
            return "unreadable";
    }
}

struct FrameLook {
    Kind kind = Kind::Other;
    long width = 0;
    long height = 0;
    int number = -1;
    Look look = Look::Unreadable;
    int alpha = -1;  // of the row's first pixel
};

// Reads one row of 4-byte pixels whose red and green bytes are at the given offsets.
inline void ClassifyRow(const uint8_t* row, int width, int red, int green, FrameLook* out) {
    out->alpha = row[3];
    bool redFull = true;
    std::vector<uint8_t> greens(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x) {
        redFull = redFull && row[4 * x + red] == 255;
        greens[x] = row[4 * x + green];
    }
    const int n =
        redFull ? FrameNumberFromLuma(greens.data(), width) : FrameNumberFromRgba(row, width);
    if (n < 0) {
        out->look = Look::Unreadable;
        out->number = -1;
    } else if (redFull && n <= 0x7fff) {  // an inverted frame of low number is all red too
        out->look = Look::Marked;
        out->number = n;
    } else if (n > 0x7fff) {
        out->look = Look::Inverted;
        out->number = ~n & 0xffff;
    } else {
        out->look = Look::Plain;
        out->number = n;
    }
}

// RGBA bytes of a GL image, first row first, read through its framebuffer on the given
// context, as a host that shows it would; empty when the image cannot be read.
inline std::vector<uint8_t> ReadBack(VelaGLContext& context, VelaWGLImage& image) {
    const long w = image.width(), h = image.height();
    if (w <= 0 || h <= 0) {
        return {};
    }
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
    VelaGLContext::Scoped scope(context);
    auto binder = image.bindAsFramebuffer();
    if (!binder.isBound()) {
        return {};
    }
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_UNSIGNED_BYTE,
                 rgba.data());
    if (glGetError() != GL_NO_ERROR) {
        return {};
    }
    return rgba;
}

// The look of a received image, read while the signal that carries it runs (the image is
// valid only then). A CPU image is B, G, R, A; a GL image is read back on `context`.
inline FrameLook LookAt(VelaGLContext& context, const VelaImage* image) {
    FrameLook s;
    s.width = image->width();
    s.height = image->height();
    const int w = static_cast<int>(s.width);
    if (auto* mem = dynamic_cast<const VelaMemoryImage*>(image)) {
        s.kind = Kind::Memory;
        if (mem->bits() && s.height > 0 && static_cast<long>(mem->bitsPerLine()) == 4 * s.width) {
            const auto* row = reinterpret_cast<const uint8_t*>(mem->bits()) +
                              static_cast<size_t>(s.height / 2) * mem->bitsPerLine();
            ClassifyRow(row, w, 2, 1, &s);
        }
    } else if (auto* gl = dynamic_cast<const VelaWGLImage*>(image)) {
        s.kind = Kind::Gl;
        const std::vector<uint8_t> rgba = ReadBack(context, const_cast<VelaWGLImage&>(*gl));
        if (!rgba.empty()) {
            ClassifyRow(rgba.data() + static_cast<size_t>(s.height / 2) * w * 4, w, 0, 1, &s);
        }
    }
    return s;
}

}  // namespace effect_frames
