#include "common/ToneMap.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cmath>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixfmt.h>
}

namespace tonemap {

namespace {

constexpr float kReferenceWhite = 100.0f;  // cd/m² of linear 1.0

// Curves sampled on a grid and read with linear interpolation. Curves steep near 0 are
// sampled on the square root of their input, where they are smooth.
constexpr int kSteps = 4096;

struct Curve {
    std::array<float, kSteps + 1> v{};
    bool sqrtInput = false;
    float operator()(float x) const {
        x = std::clamp(x, 0.0f, 1.0f);
        const float p = (sqrtInput ? std::sqrt(x) : x) * kSteps;
        const int i = std::min(static_cast<int>(p), kSteps - 1);
        const float t = p - static_cast<float>(i);
        return v[i] + (v[i + 1] - v[i]) * t;
    }
};

template <typename F>
Curve Sample(F f, bool sqrtInput) {
    Curve c;
    c.sqrtInput = sqrtInput;
    for (int i = 0; i <= kSteps; ++i) {
        const double s = static_cast<double>(i) / kSteps;
        c.v[i] = static_cast<float>(f(sqrtInput ? s * s : s));
    }
    return c;
}

// SMPTE ST 2084: signal to cd/m², over the reference white. Signals past the top (a codec's
// overshoot) go on along the curve, as zimg takes them.
double PqToLinear(double e) {
    if (!(e > 0.0)) {
        return 0.0;
    }
    const double m1 = 2610.0 / 16384.0, m2 = 2523.0 / 4096.0 * 128.0;
    const double c1 = 3424.0 / 4096.0, c2 = 2413.0 / 4096.0 * 32.0, c3 = 2392.0 / 4096.0 * 32.0;
    const double p = std::pow(e, 1.0 / m2);
    const double den = std::max(c2 - c3 * p, 1e-30);
    return 10000.0 * std::pow(std::max(p - c1, 0.0) / den, 1.0 / m1) / kReferenceWhite;
}

// ARIB STD-B67: signal to display light over the reference white, for a 1,000 cd/m² display:
// scene light (0..1; past the top, on along the curve up to a signal of 1.5) to the system
// gamma 1.2, taken on each component, as zimg does.
double HlgToLinear(double e) {
    const double a = 0.17883277, b = 0.28466892, c = 0.55991073;
    if (!(e > 0.0)) {
        return 0.0;
    }
    e = std::min(e, 1.5);
    const double scene = e <= 0.5 ? e * e / 3.0 : (std::exp((e - c) / a) + b) / 12.0;
    return 1000.0 / kReferenceWhite * std::pow(scene, 1.2);
}

// A curve sampled over 0..1 and computed beyond.
struct Extended {
    Curve curve;
    double (*f)(double);
    float operator()(float x) const { return x > 1.0f ? static_cast<float>(f(x)) : curve(x); }
};

struct Curves {
    Extended pq{Sample(PqToLinear, false), PqToLinear};
    Extended hlg{Sample(HlgToLinear, false), HlgToLinear};
    Curve gamma = Sample([](double l) { return std::pow(l, 1.0 / 2.4); }, true);  // BT.1886
};

const Curves& TheCurves() {
    static const Curves curves;
    return curves;
}

struct Weights {
    float kr, kb;
};

Weights WeightsOf(int colorSpace) {
    switch (colorSpace) {
        case AVCOL_SPC_BT709:
            return {0.2126f, 0.0722f};
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            return {0.299f, 0.114f};
        default:  // BT.2020, and pictures that say nothing
            return {0.2627f, 0.0593f};
    }
}

// Linear BT.2020 RGB to linear BT.709 RGB, row by row.
constexpr float kBt2020To709[9] = {1.660491f,  -0.587641f, -0.072850f, -0.124550f, 1.132900f,
                                   -0.008349f, -0.018151f, -0.100579f, 1.118730f};

}  // namespace

Transfer TransferOf(int colorTrc) {
    switch (colorTrc) {
        case AVCOL_TRC_SMPTE2084:
            return Transfer::Pq;
        case AVCOL_TRC_ARIB_STD_B67:
            return Transfer::Hlg;
        default:
            return Transfer::Sdr;
    }
}

const char* TransferName(Transfer transfer) {
    switch (transfer) {
        case Transfer::Pq:
            return "pq";
        case Transfer::Hlg:
            return "hlg";
        default:
            return "sdr";
    }
}

float Hable(float x) {
    const float a = 0.15f, b = 0.50f, c = 0.10f, d = 0.20f, e = 0.02f, f = 0.30f;
    return (x * (x * a + b * c) + d * e) / (x * (x * a + b) + d * f) - e / f;
}

Params ParamsOf(const AVFrame* frame) {
    Params p;
    p.transfer = TransferOf(frame->color_trc);
    p.bt2020 = frame->color_primaries == AVCOL_PRI_BT2020 ||
               frame->color_primaries == AVCOL_PRI_UNSPECIFIED;
    // The peak as FFmpeg finds it: content light level, then the mastering display's.
    double peak = 0;
    if (const AVFrameSideData* sd =
            av_frame_get_side_data(frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL)) {
        peak = reinterpret_cast<const AVContentLightMetadata*>(sd->data)->MaxCLL / kReferenceWhite;
    }
    if (!(peak > 0)) {
        if (const AVFrameSideData* sd =
                av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
            const auto* m = reinterpret_cast<const AVMasteringDisplayMetadata*>(sd->data);
            if (m->has_luminance && m->max_luminance.den > 0) {
                peak = av_q2d(m->max_luminance) / kReferenceWhite;
            }
        }
    }
    if (!(peak > 0)) {
        peak = p.transfer == Transfer::Pq ? 100.0 : 10.0;
    }
    p.peak = static_cast<float>(peak);
    return p;
}

bool ToSdr(const AVFrame* frame, uint8_t* pixels, int stride, bool bgra) {
    if (!frame || frame->format != AV_PIX_FMT_YUV420P10 || !pixels) {
        return false;
    }
    const Params p = ParamsOf(frame);
    if (p.transfer == Transfer::Sdr) {
        return false;
    }
    const Curves& curves = TheCurves();
    const Weights w = WeightsOf(frame->colorspace);
    const float kg = 1.0f - w.kr - w.kb;
    const bool full = frame->color_range == AVCOL_RANGE_JPEG;
    const float yOffset = full ? 0.0f : 64.0f;
    const float yScale = full ? 1.0f / 1023.0f : 1.0f / 876.0f;
    const float cScale = full ? 1.0f / 1023.0f : 1.0f / 896.0f;
    const float rv = 2.0f * (1.0f - w.kr), bu = 2.0f * (1.0f - w.kb);
    const float gu = -2.0f * w.kb * (1.0f - w.kb) / kg, gv = -2.0f * w.kr * (1.0f - w.kr) / kg;
    const float toneScale = 1.0f / Hable(p.peak);
    const int ri = bgra ? 2 : 0, bi = bgra ? 0 : 2;
    // Chroma interpolated bilinearly as zimg does, each sample sited as MPEG-2 and H.264 put
    // it: level with the even luma columns, half way between two luma rows.
    const int cw = (frame->width + 1) / 2, ch = (frame->height + 1) / 2;
    const auto chromaRow = [&](int plane, int j) {
        return reinterpret_cast<const uint16_t*>(frame->data[plane] +
                                                 static_cast<ptrdiff_t>(std::clamp(j, 0, ch - 1)) *
                                                     frame->linesize[plane]);
    };
    // Bands of rows on a few threads: a 1080p picture costs about 60 ms on one. A band without
    // memory for its rows fails the picture; nothing leaves a helper thread.
    std::atomic<bool> failed{false};
    const auto band = [&](int from, int to) noexcept {
        std::vector<float> rowU, rowV;
        try {
            rowU.resize(static_cast<size_t>(frame->width));
            rowV.resize(rowU.size());
        } catch (const std::bad_alloc&) {
            failed = true;
            return;
        }
        for (int y = from; y < to; ++y) {
            const auto* ly =
                reinterpret_cast<const uint16_t*>(frame->data[0] + y * frame->linesize[0]);
            // Rows j and its neighbour towards y, a quarter and three quarters.
            const int j = y / 2;
            const int near = y % 2 ? j + 1 : j - 1;
            for (int plane = 1; plane <= 2; ++plane) {
                const uint16_t* a = chromaRow(plane, j);
                const uint16_t* b = chromaRow(plane, near);
                std::vector<float>& row = plane == 1 ? rowU : rowV;
                for (int x = 0; x < frame->width; ++x) {
                    const int k = x / 2;
                    const int k2 = x % 2 ? std::min(k + 1, cw - 1) : k;
                    const float va = 0.5f * (static_cast<float>(a[k]) + static_cast<float>(a[k2]));
                    const float vb = 0.5f * (static_cast<float>(b[k]) + static_cast<float>(b[k2]));
                    row[x] = 0.75f * va + 0.25f * vb;
                }
            }
            uint8_t* out = pixels + static_cast<ptrdiff_t>(y) * stride;
            for (int x = 0; x < frame->width; ++x, out += 4) {
                const float yy = (static_cast<float>(ly[x]) - yOffset) * yScale;
                const float cb = (rowU[x] - 512.0f) * cScale;
                const float cr = (rowV[x] - 512.0f) * cScale;
                float rgb[3] = {yy + rv * cr, yy + gu * cb + gv * cr, yy + bu * cb};
                const Extended& toLinear = p.transfer == Transfer::Pq ? curves.pq : curves.hlg;
                for (float& c : rgb) {
                    c = toLinear(c);
                }
                if (p.bt2020) {
                    const float r = rgb[0], g = rgb[1], b = rgb[2];
                    for (int i = 0; i < 3; ++i) {
                        rgb[i] = kBt2020To709[3 * i] * r + kBt2020To709[3 * i + 1] * g +
                                 kBt2020To709[3 * i + 2] * b;
                    }
                }
                const float sig = std::max(std::max(rgb[0], rgb[1]), std::max(rgb[2], 1e-6f));
                const float k = Hable(sig) * toneScale / sig;
                out[ri] = static_cast<uint8_t>(curves.gamma(rgb[0] * k) * 255.0f + 0.5f);
                out[1] = static_cast<uint8_t>(curves.gamma(rgb[1] * k) * 255.0f + 0.5f);
                out[bi] = static_cast<uint8_t>(curves.gamma(rgb[2] * k) * 255.0f + 0.5f);
                out[3] = 255;
            }
        }
    };
    const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1,
                                   std::min(4, std::max(1, frame->height / 64)));
    const int rows = (frame->height + threads - 1) / threads;
    // Helpers as many as start (no memory or address space for one: its band is done here).
    std::thread helpers[4];
    int started = 1;
    try {
        for (; started < threads; ++started) {
            helpers[started] =
                std::thread(band, started * rows, std::min(frame->height, (started + 1) * rows));
        }
    } catch (const std::exception&) {  // std::system_error, std::bad_alloc
    }
    band(0, std::min(frame->height, rows));
    for (int t = started; t < threads; ++t) {
        band(t * rows, std::min(frame->height, (t + 1) * rows));
    }
    for (int t = 1; t < started; ++t) {
        helpers[t].join();
    }
    return !failed;
}

}  // namespace tonemap
