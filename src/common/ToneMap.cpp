#include "common/ToneMap.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "common/RowLoop.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixfmt.h>
}

namespace tonemap {

namespace {

constexpr float kReferenceWhite = 100.0f;  // cd/m² of linear 1.0

// The curves to linear light, sampled on a grid of this many steps a unit and read with linear
// interpolation.
constexpr int kSteps = 4096;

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

// A curve sampled over 0..2 (signals past 1 are a codec's overshoot; 10-bit
// samples reach about 1.94) and computed beyond.
constexpr int kTop = 2;
struct Extended {
    explicit Extended(double (*f)(double)) : f(f), v(kTop * kSteps + 1) {
        for (int i = 0; i <= kTop * kSteps; ++i) {
            v[i] = static_cast<float>(f(static_cast<double>(i) / kSteps));
        }
    }
    double (*f)(double);
    std::vector<float> v;
};

// BT.1886 (1/2.4) straight to 8 bits: linear light in 0..1 to the level, from a table on the
// square root of the light (fine enough that the level is within a hair of the exact one's).
constexpr int kGammaSteps = 16384;
struct Gamma {
    Gamma() : level(kGammaSteps + 1) {
        for (int i = 0; i <= kGammaSteps; ++i) {
            const double root = static_cast<double>(i) / kGammaSteps;
            level[i] = static_cast<int32_t>(std::lround(255.0 * std::pow(root * root, 1.0 / 2.4)));
        }
    }
    std::vector<int32_t> level;
};

struct Curves {
    Extended pq{PqToLinear};
    Extended hlg{HlgToLinear};
    Gamma gamma;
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

// Hable's curve as FFmpeg's `tonemap` filter draws it, unscaled.
inline float HableOf(float x) {
    const float a = 0.15f, b = 0.50f, c = 0.10f, d = 0.20f, e = 0.02f, f = 0.30f;
    return (x * (x * a + b * c) + d * e) / (x * (x * a + b) + d * f) - e / f;
}

// A curve over a row of values: `in` clamped to 0..top and read from the table with linear
// interpolation.
VELA_ROW_LOOP void ReadCurve(const float* __restrict table, int top, const float* __restrict in,
                             float* __restrict out, int n) {
    const float most = static_cast<float>(top);
    const int last = top * kSteps - 1;
    for (int i = 0; i < n; ++i) {
        const float x = std::min(std::max(in[i], 0.0f), most);
        const float p = x * kSteps;
        const int k = std::min(static_cast<int>(p), last);
        const float t = p - static_cast<float>(k);
        out[i] = table[k] + (table[k + 1] - table[k]) * t;
    }
}

// Chroma of one output row at every pixel: rows a (the nearer, three quarters) and b blended,
// then each sample level with an even column, and half way to the next one at the odd columns.
VELA_ROW_LOOP void ChromaRow(const uint16_t* __restrict a, const uint16_t* __restrict b,
                             float* __restrict blended, float* __restrict out, int samples,
                             int width) {
    for (int k = 0; k < samples; ++k) {
        blended[k] = 0.75f * static_cast<float>(a[k]) + 0.25f * static_cast<float>(b[k]);
    }
    blended[samples] = blended[samples - 1];
    for (int k = 0; k < width / 2; ++k) {
        out[2 * k] = blended[k];
        out[2 * k + 1] = 0.5f * (blended[k] + blended[k + 1]);
    }
    if (width % 2) {
        out[width - 1] = blended[samples - 1];
    }
}

struct Matrix {
    float yOffset, yScale, cScale, rv, gu, gv, bu;
};

// Luma and chroma into non-linear R, G, B.
VELA_ROW_LOOP void ToRgb(const uint16_t* __restrict luma, const float* __restrict u,
                         const float* __restrict v, const Matrix m, float* __restrict r,
                         float* __restrict g, float* __restrict b, int width) {
    for (int x = 0; x < width; ++x) {
        const float yy = (static_cast<float>(luma[x]) - m.yOffset) * m.yScale;
        const float cb = (u[x] - 512.0f) * m.cScale;
        const float cr = (v[x] - 512.0f) * m.cScale;
        r[x] = yy + m.rv * cr;
        g[x] = yy + m.gu * cb + m.gv * cr;
        b[x] = yy + m.bu * cb;
    }
}

// Linear BT.2020 to BT.709 (when `convert`) and the curve, scaled to the peak, on each pixel by
// its largest component.
VELA_ROW_LOOP void Tone(float* __restrict r, float* __restrict g, float* __restrict b, bool convert,
                        float toneScale, int width) {
    const float* c = kBt2020To709;
    for (int x = 0; x < width; ++x) {
        float rr = r[x], gg = g[x], bb = b[x];
        if (convert) {
            const float r0 = rr, g0 = gg, b0 = bb;
            rr = c[0] * r0 + c[1] * g0 + c[2] * b0;
            gg = c[3] * r0 + c[4] * g0 + c[5] * b0;
            bb = c[6] * r0 + c[7] * g0 + c[8] * b0;
        }
        const float sig = std::max(std::max(rr, gg), std::max(bb, 1e-6f));
        const float k = HableOf(sig) * toneScale / sig;
        r[x] = rr * k;
        g[x] = gg * k;
        b[x] = bb * k;
    }
}

// Linear R, G, B in 0..1 into 8-bit pixels, B, G, R, A in memory (`bgra`) or R, G, B, A.
VELA_ROW_LOOP void Encode(const float* __restrict r, const float* __restrict g,
                          const float* __restrict b, const int32_t* __restrict level, bool bgra,
                          uint32_t* __restrict out, int width) {
    const float* low = bgra ? b : r;
    const float* high = bgra ? r : b;
    const auto at = [level](float x) {
        const float root = std::sqrt(std::min(std::max(x, 0.0f), 1.0f));
        return static_cast<uint32_t>(level[static_cast<int>(root * kGammaSteps + 0.5f)]);
    };
    for (int x = 0; x < width; ++x) {
        out[x] = at(low[x]) | at(g[x]) << 8 | at(high[x]) << 16 | 0xff000000u;
    }
}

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
    return HableOf(x);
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
    // Chroma interpolated bilinearly as zimg does, each sample sited as MPEG-2 and H.264 put
    // it: level with the even luma columns, half way between two luma rows.
    const int cw = (frame->width + 1) / 2, ch = (frame->height + 1) / 2;
    const auto chromaRow = [&](int plane, int j) {
        return reinterpret_cast<const uint16_t*>(frame->data[plane] +
                                                 static_cast<ptrdiff_t>(std::clamp(j, 0, ch - 1)) *
                                                     frame->linesize[plane]);
    };
    const Matrix m{yOffset, yScale, cScale, rv, gu, gv, bu};
    const Extended& toLinear = p.transfer == Transfer::Pq ? curves.pq : curves.hlg;
    // Bands of rows on a few threads, each row in passes over the row that vectorise: chroma,
    // the matrix, the curve to linear light (from its table; past the top, computed), the tone
    // curve, BT.1886. A band without memory for its rows fails the picture; nothing leaves a
    // helper thread.
    std::atomic<bool> failed{false};
    const auto band = [&](int from, int to) noexcept {
        const size_t w = static_cast<size_t>(frame->width);
        std::vector<float> blended, rowU, rowV, nonLinear[3], light[3];
        try {
            blended.resize(static_cast<size_t>(cw) + 1);
            for (std::vector<float>* row : {&rowU, &rowV, &nonLinear[0], &nonLinear[1],
                                            &nonLinear[2], &light[0], &light[1], &light[2]}) {
                row->resize(w);
            }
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
            ChromaRow(chromaRow(1, j), chromaRow(1, near), blended.data(), rowU.data(), cw,
                      frame->width);
            ChromaRow(chromaRow(2, j), chromaRow(2, near), blended.data(), rowV.data(), cw,
                      frame->width);
            ToRgb(ly, rowU.data(), rowV.data(), m, nonLinear[0].data(), nonLinear[1].data(),
                  nonLinear[2].data(), frame->width);
            for (int c = 0; c < 3; ++c) {
                ReadCurve(toLinear.v.data(), kTop, nonLinear[c].data(), light[c].data(),
                          frame->width);
                for (int x = 0; x < frame->width; ++x) {
                    if (nonLinear[c][x] > kTop) {  // along the curve
                        light[c][x] = static_cast<float>(toLinear.f(nonLinear[c][x]));
                    }
                }
            }
            Tone(light[0].data(), light[1].data(), light[2].data(), p.bt2020, toneScale,
                 frame->width);
            Encode(light[0].data(), light[1].data(), light[2].data(), curves.gamma.level.data(),
                   bgra, reinterpret_cast<uint32_t*>(pixels + static_cast<ptrdiff_t>(y) * stride),
                   frame->width);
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
