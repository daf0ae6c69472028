#pragma once

// FFmpeg's own decode of a real-world clip, as the reference the decoder's frames are held
// against: every picture of the file's best video stream from its start, in presentation
// order, converted by libswscale to RGB with the picture's own matrix and range (what FFmpeg
// gives with sws_setColorspaceDetails), at the size it is shown, and turned upright by quarter
// turns as the test's table says. Also the pixel comparisons (PSNR) and the pictures' numbers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder/DecodePictures.h"
#include "support/FrameNumber.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace realworld {

// Paths of the clips made by tests/clips/make_realworld.sh.
inline std::string RwClip(const std::string& name) {
    const char* dir = std::getenv("VELA_TEST_RW_CLIPS");
    return std::string(dir ? dir : "clips-realworld") + "/" + name;
}

// Packed 8-bit RGB, first row first, no padding.
struct Rgb {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

struct RefFrame {
    double time;
    Rgb rgb;
};

// Turns an image clockwise by 0, 90, 180 or 270 degrees.
inline Rgb Turned(const Rgb& in, int degrees) {
    if (degrees == 0) {
        return in;
    }
    Rgb out;
    const bool swap = degrees == 90 || degrees == 270;
    out.width = swap ? in.height : in.width;
    out.height = swap ? in.width : in.height;
    out.pixels.resize(in.pixels.size());
    for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < in.width; ++x) {
            int ox = x, oy = y;
            if (degrees == 90) {  // the top row becomes the right column
                ox = in.height - 1 - y;
                oy = x;
            } else if (degrees == 180) {
                ox = in.width - 1 - x;
                oy = in.height - 1 - y;
            } else if (degrees == 270) {
                ox = y;
                oy = in.width - 1 - x;
            }
            std::copy_n(&in.pixels[(static_cast<size_t>(y) * in.width + x) * 3], 3,
                        &out.pixels[(static_cast<size_t>(oy) * out.width + ox) * 3]);
        }
    }
    return out;
}

inline bool IsJpegFormat(int f) {
    return f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P || f == AV_PIX_FMT_YUVJ444P;
}

// libswscale's RGB of a picture at w x h, with the picture's matrix and range.
inline Rgb ToRgb(const AVFrame* f, int w, int h) {
    Rgb out;
    out.width = w;
    out.height = h;
    out.pixels.resize(static_cast<size_t>(w) * h * 3);
    SwsContext* sws = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), w,
                                     h, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws) {
        return Rgb();
    }
    const bool full = f->color_range == AVCOL_RANGE_JPEG ||
                      (f->color_range == AVCOL_RANGE_UNSPECIFIED && IsJpegFormat(f->format));
    sws_setColorspaceDetails(sws, sws_getCoefficients(f->colorspace), full,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
    int stride[4] = {3 * w, 0, 0, 0};
    sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
    sws_freeContext(sws);
    return out;
}

// Every picture of the clip, shown at width x height (upright) after turning by `rotation`.
// A picture without a time stamp follows the one before by one frame (the first starts at
// the stream's start, or 0).
inline std::vector<RefFrame> DecodeReference(const std::string& path, int rotation, int width,
                                             int height) {
    std::vector<RefFrame> frames;
    const bool swap = rotation == 90 || rotation == 270;
    double step = 0.04;
    double start = 0.0;
    bool first = true;
    DecodePictures(
        path, [](AVCodecContext*) {},
        [&](const AVFrame* f, AVFormatContext* fmt, AVStream* st) {
            if (first) {
                first = false;
                const AVRational rate = av_guess_frame_rate(fmt, st, nullptr);
                step = rate.num > 0 ? av_q2d(av_inv_q(rate)) : 0.04;
                start =
                    st->start_time != AV_NOPTS_VALUE ? st->start_time * av_q2d(st->time_base) : 0.0;
            }
            const AVRational tb = st->time_base;
            double t = f->best_effort_timestamp != AV_NOPTS_VALUE
                           ? static_cast<double>(f->best_effort_timestamp) * tb.num / tb.den
                           : (frames.empty() ? start : frames.back().time + step);
            if (!frames.empty() && t <= frames.back().time) {
                t = frames.back().time + step;
            }
            frames.push_back(
                {t, Turned(ToRgb(f, swap ? height : width, swap ? width : height), rotation)});
            return true;
        });
    return frames;
}

// PSNR in dB of two images of one size over the three channels; 99 when they are equal.
inline double Psnr(const Rgb& a, const Rgb& b) {
    if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size() ||
        a.pixels.empty()) {
        return 0.0;
    }
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        const double d = static_cast<double>(a.pixels[i]) - b.pixels[i];
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.pixels.size());
    return mse <= 0 ? 99.0 : std::min(99.0, 10.0 * std::log10(255.0 * 255.0 / mse));
}

// The rectangle of an image, as an image of its own.
inline Rgb Crop(const Rgb& in, int x, int y, int w, int h) {
    Rgb out;
    out.width = w;
    out.height = h;
    out.pixels.resize(static_cast<size_t>(w) * h * 3);
    for (int r = 0; r < h; ++r) {
        std::copy_n(&in.pixels[(static_cast<size_t>(y + r) * in.width + x) * 3],
                    static_cast<size_t>(w) * 3, &out.pixels[static_cast<size_t>(r) * w * 3]);
    }
    return out;
}

// The frame number drawn in the top half of a picture of the real-world clips.
inline int NumberOf(const Rgb& img) {
    if (img.width < 32 || img.height < 4) {
        return -1;
    }
    std::vector<uint8_t> rgba(static_cast<size_t>(img.width) * 4);
    const uint8_t* row = &img.pixels[static_cast<size_t>(img.height / 4) * img.width * 3];
    for (int x = 0; x < img.width; ++x) {
        std::copy_n(row + 3 * x, 3, &rgba[4 * static_cast<size_t>(x)]);
    }
    return FrameNumberFromRgba(rgba.data(), img.width);
}

}  // namespace realworld
