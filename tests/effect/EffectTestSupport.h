#pragma once

// Shared pieces of the renderer tests: synthetic I420 frames, read-back of a GL image, the
// colour conversion computed on the CPU, and a recorder of the filter library's log lines.

#include <GL/glew.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/VelaAVFrameWrap.h"
#include "mediafilter/mediafilter.h"
#include "velacompositor/VelaGLContext.h"
#include "velacompositor/VelaWGLImage.h"

namespace effect_test {

inline std::string sourceDir() {
    const char* dir = std::getenv("VELA_SOURCE_DIR");
    return dir ? dir : ".";
}

inline std::string package(const std::string& name) {
    return sourceDir() + "/tests/effect/packages/" + name;
}

// An I420 frame of w x h whose planes are at least `slack` bytes wider than the picture;
// every byte of the slack holds `slackValue`. The sample functions give Y at (x, y) and U, V
// at chroma (x, y).
using Sample = std::function<uint8_t(int x, int y)>;

inline VelaAVFrameWrap makeFrame(int w, int h, const Sample& y, const Sample& u, const Sample& v,
                                 int slack = 0, uint8_t slackValue = 255) {
    VelaAVFrameWrap frame(w + slack, h, AV_PIX_FMT_YUV420P);
    // The buffers are those of the wider picture; the frame reports the narrower one.
    frame.GetFrame()->width = w;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? h : ch;
        const int cols = plane == 0 ? w : cw;
        const Sample& s = plane == 0 ? y : (plane == 1 ? u : v);
        for (int r = 0; r < rows; ++r) {
            uint8_t* row = frame.GetData(plane) + r * frame.GetLineSize(plane);
            for (int c = 0; c < frame.GetLineSize(plane); ++c) {
                row[c] = c < cols ? s(c, r) : slackValue;
            }
        }
    }
    return frame;
}

inline uint8_t pseudoRandom(int x, int y, int seed) {
    unsigned n = static_cast<unsigned>(x) * 73856093u ^ static_cast<unsigned>(y) * 19349663u ^
                 static_cast<unsigned>(seed) * 83492791u;
    n ^= n >> 13;
    n *= 0x5bd1e995u;
    n ^= n >> 15;
    return static_cast<uint8_t>(n);
}

// A frame whose luma draws `number` as 16 bars (bright 235 for a set bit), chroma neutral.
inline VelaAVFrameWrap barsFrame(int number, int w = 320, int h = 32) {
    auto luma = [number, w](int x, int) -> uint8_t {
        return ((number >> (x * 16 / w)) & 1) ? 235 : 16;
    };
    auto neutral = [](int, int) -> uint8_t { return 128; };
    return makeFrame(w, h, luma, neutral, neutral);
}

// The conversion of the YUV program, in double precision, as 8-bit RGB.
inline void referenceRgb(uint8_t y, uint8_t u, uint8_t v, uint8_t out[3]) {
    // A frame that names no matrix or range: BT.601, limited range (as FFmpeg converts it).
    const double Y = (y - 16) / 219.0, U = (u - 128) / 224.0, V = (v - 128) / 224.0;
    const double rgb[3] = {Y + 1.402 * V, Y - 0.344136 * U - 0.714136 * V, Y + 1.772 * U};
    for (int i = 0; i < 3; ++i) {
        const double c = rgb[i] < 0 ? 0 : (rgb[i] > 1 ? 1 : rgb[i]);
        out[i] = static_cast<uint8_t>(std::lround(c * 255.0));
    }
}

// RGBA bytes of a GL image, first row first.
inline std::vector<uint8_t> readImage(VelaGLContext& context, VelaWGLImage& image) {
    VelaGLContext::Scoped scope(context);
    std::vector<uint8_t> pixels(static_cast<size_t>(image.width() * image.height() * 4));
    auto binder = image.bindAsFramebuffer();
    if (!binder.isBound()) {
        return {};
    }
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, static_cast<GLsizei>(image.width()), static_cast<GLsizei>(image.height()),
                 GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

// The filter library's log lines, recorded while an instance lives.
class MediaFilterLog {
public:
    MediaFilterLog() {
        {
            std::lock_guard<std::mutex> lock(mutex());
            lines().clear();
        }
        mediafilter_setLogCallBack(&MediaFilterLog::record);
    }
    ~MediaFilterLog() { mediafilter_setLogCallBack(nullptr); }

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex());
        std::vector<std::string> out;
        out.swap(lines());
        return out;
    }

    // The recorded lines that start with the prefix.
    std::vector<std::string> starting(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& line : take()) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void record(int, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(text);
    }
};

}  // namespace effect_test
