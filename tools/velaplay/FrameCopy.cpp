/*
 * Turns a frame that is valid only for the length of a signal into an image the program owns, and
 * reads a number drawn in such a picture. copyFrame tells CPU images from GL ones by their dynamic
 * type and leaves the image null when the pixels can't be had, while still giving kind and size.
 * readBarNumber accepts that null image and answers -1, so the two can be chained without a check.
 */
#include "FrameCopy.h"

#include <GL/gl.h>
#include <velacompositor/VelaImage.h>
#include <velacompositor/VelaWGLImage.h>

namespace velaplay {

CopiedFrame copyFrame(const VelaImage* frame) {
    CopiedFrame out;
    if (!frame) {
        out.kind = QStringLiteral("unknown");
        return out;
    }
    out.width = frame->width();
    out.height = frame->height();
    if (const auto* mem = dynamic_cast<const VelaMemoryImage*>(frame)) {
        out.kind = QStringLiteral("memory");
        // A row needs four bytes per pixel, so 640 pixels need at least 2560; a shorter stride
        // would make the view read past the rows.
        if (mem->bits() && out.width > 0 && out.height > 0 &&
            mem->bitsPerLine() >= static_cast<unsigned>(out.width) * 4u) {
            // This QImage only borrows the frame's memory; copy() makes the deep copy that
            // outlives it.
            const QImage view(reinterpret_cast<const uchar*>(mem->bits()),
                              static_cast<int>(out.width), static_cast<int>(out.height),
                              static_cast<int>(mem->bitsPerLine()), QImage::Format_RGB32);
            out.image = view.copy();
        }
        return out;
    }
    if (const auto* glImage = dynamic_cast<const VelaWGLImage*>(frame)) {
        out.kind = QStringLiteral("gl");
        if (glImage->textureId() == 0 || out.width <= 0 || out.height <= 0) {
            return out;
        }
        // Binding the image as the framebuffer makes its context current here (the effect
        // stage's thread, which is ours) and leaves the texture untouched; the binder puts
        // the earlier framebuffer back. Reading does not change the image, hence the cast.
        auto binder = const_cast<VelaWGLImage*>(glImage)->bindAsFramebuffer();
        if (!binder.isBound()) {
            return out;
        }
        QImage image(static_cast<int>(out.width), static_cast<int>(out.height),
                     QImage::Format_RGB32);
        // Rows of four-byte pixels always end on a multiple of four, so GL adds no padding and the
        // rows match QImage's scan lines.
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glReadPixels(0, 0, image.width(), image.height(), GL_BGRA, GL_UNSIGNED_BYTE, image.bits());
        if (glGetError() == GL_NO_ERROR) {
            out.image = image;
        }
        return out;
    }
    out.kind = QStringLiteral("unknown");
    return out;
}

// Each bar is sampled at three columns that must agree: at width 320, bar 3 spans 60 to 80 and is
// read at 65, 70 and 75. Bars 0 and 2 bright give 1 + 4 = 5. An all-dark row is a valid 0, not -1.
int readBarNumber(const QImage& image) {
    const int w = image.width();
    if (image.isNull() || w < 32 || image.height() < 1) {
        return -1;
    }
    const QImage rgb =
        image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32
            ? image
            : image.convertToFormat(QImage::Format_RGB32);
    const auto* row = reinterpret_cast<const QRgb*>(rgb.constScanLine(rgb.height() / 16));
    auto level = [&](int x) {
        const QRgb p = row[x];
        const int v = (qRed(p) + qGreen(p) + qBlue(p)) / 3;
        return v >= 170 ? 1 : v <= 85 ? 0 : -1;
    };
    int number = 0;
    for (int bar = 0; bar < 16; ++bar) {
        const int left = bar * w / 16;
        const int right = (bar + 1) * w / 16;
        const int mid = (left + right) / 2;
        const int quarter = (right - left) / 4;
        int bit = -1;
        for (int x : {mid - quarter, mid, mid + quarter}) {
            const int l = level(x);
            if (l < 0 || (bit >= 0 && l != bit)) {
                return -1;
            }
            bit = l;
        }
        number |= bit << bar;
    }
    return number;
}

}  // namespace velaplay
