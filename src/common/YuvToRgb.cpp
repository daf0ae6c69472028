#include "common/YuvToRgb.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "common/RowLoop.h"

namespace yuvrgb {

namespace {

// libswscale's bicubic filter (B = 0, C = 0.6) for doubling chroma, built as libswscale builds
// it, so that its taps come out the same to the unit: its fixed-point kernel over a window of five
// samples (whose start it rounds towards zero, which drops a tap near the first sample), taps
// beyond the edges merged into the edge sample, then normalised to `one` with error diffusion.
// Taps of output sample i: weights for samples first[i], first[i] + 1, ...
struct Filter {
    static constexpr int kTaps = 5;
    std::vector<int> first;
    std::vector<std::array<int, kTaps>> weights;
};

int64_t BicubicKernel(int64_t d) {  // d: distance at 2^30 a sample
    const int64_t c = static_cast<int64_t>(0.6 * (1 << 24));
    if (d >= 1LL << 31) {
        return 0;
    }
    const int64_t dd = (d * d) >> 30;
    const int64_t ddd = (dd * d) >> 30;
    if (d < 1LL << 30) {
        return (12 * (1LL << 24) - 6 * c) * ddd + (-18 * (1LL << 24) + 6 * c) * dd +
               6 * (1LL << 24) * (1LL << 30);
    }
    return -6 * c * ddd + 30 * c * dd - 48 * c * d + 24 * c * (1LL << 30);
}

int64_t RoundedDiv(int64_t a, int64_t b) {
    return (a >= 0 ? a + (b >> 1) : a - (b >> 1)) / b;
}

Filter DoublingFilter(int samples, int outputs, int one) {
    Filter f;
    f.first.resize(outputs);
    f.weights.resize(outputs);
    const int64_t step = ((static_cast<int64_t>(samples) << 16) + outputs / 2) / outputs;
    // Both sited at the sample's centre (128 of 256): the output's first sample a quarter of a
    // chroma sample before the first chroma sample, at 2^17 a sample.
    int64_t at = ((128 * step) >> 7) - ((128 * 0x10000LL) >> 7);
    const int taps = std::max(std::min(Filter::kTaps, samples - 2), 1);
    for (int i = 0; i < outputs; ++i, at += 2 * step) {
        const int64_t start = (at - (taps - 2) * (1LL << 16)) / (1 << 17);  // towards zero
        int64_t raw[Filter::kTaps] = {};
        int64_t sum = 0;
        const int lo = static_cast<int>(std::clamp<int64_t>(start, 0, samples - 1));
        for (int j = 0; j < taps; ++j) {
            const int64_t d = std::abs((start + j) * (1LL << 17) - at) << 13;
            const int64_t c = BicubicKernel(d);
            const int64_t s = std::clamp<int64_t>(start + j, 0, samples - 1);
            raw[std::min<int64_t>(s - lo, Filter::kTaps - 1)] += c;
            sum += c;
        }
        sum = std::max<int64_t>((sum + one / 2) / one, 1);
        int64_t error = 0;
        f.first[i] = lo;
        for (int j = 0; j < Filter::kTaps; ++j) {
            const int64_t v = raw[j] + error;
            const int64_t w = RoundedDiv(v, sum);
            f.weights[i][j] = static_cast<int>(w);
            error = v - w * sum;
        }
    }
    return f;
}

// The taps of the filter away from the edges, the same for every even and every odd output:
// even output 2k from samples k-2 .. k+1, odd output 2k+1 from k-1 .. k+2.
constexpr int kEvenAcross[4] = {-461, 3943, 14284, -1382};
constexpr int kOddAcross[4] = {-1382, 14284, 3943, -461};

// Whether the filter has those taps from output `from` to output `to`.
bool RegularAcross(const Filter& f, int from, int to) {
    for (int i = from; i < to; ++i) {
        const int* want = i % 2 ? kOddAcross : kEvenAcross;
        const int first = i / 2 - (i % 2 ? 1 : 2);
        // Leading zero taps shift the window; compare by sample.
        for (int j = 0; j < Filter::kTaps; ++j) {
            const int sample = f.first[i] + j;
            const int k = sample - first;
            const int expected = k >= 0 && k < 4 ? want[k] : 0;
            if (f.weights[i][j] != expected) {
                return false;
            }
        }
    }
    return true;
}

// libswscale's integer matrix (its yuv2rgb coefficients at 13 bits), from the same tables.
struct Matrix {
    int yOffset;  // 16 in limited range, 0 in full
    int y, v2r, v2g, u2g, u2b;
};

int RoundToInt16(int64_t f) {
    const int64_t r = (f + (1 << 15)) >> 16;
    return static_cast<int>(std::clamp<int64_t>(r, -0x7fff, 0x7fff));
}

Matrix MatrixFor(int colorSpace, bool full) {
    const int* inv = sws_getCoefficients(colorSpace);
    int64_t crv = inv[0], cbu = inv[1], cgu = -inv[2], cgv = -inv[3];
    int64_t cy = 1 << 16;
    if (!full) {
        cy = (cy * 255) / 219;
    } else {
        crv = (crv * 224) / 255;
        cbu = (cbu * 224) / 255;
        cgu = (cgu * 224) / 255;
        cgv = (cgv * 224) / 255;
    }
    return {full ? 0 : 16,
            RoundToInt16(cy * 8192),
            RoundToInt16(crv * 8192),
            RoundToInt16(cgv * 8192),
            RoundToInt16(cgu * 8192),
            RoundToInt16(cbu * 8192)};
}

struct Layout {
    bool halfAcross, halfDown, alpha;
};

bool LayoutOf(int format, Layout& l) {
    switch (format) {
        case AV_PIX_FMT_YUV420P:
            l = {true, true, false};
            return true;
        case AV_PIX_FMT_YUVA420P:
            l = {true, true, true};
            return true;
        case AV_PIX_FMT_YUV422P:
            l = {true, false, false};
            return true;
        case AV_PIX_FMT_YUVA422P:
            l = {true, false, true};
            return true;
        case AV_PIX_FMT_YUV444P:
            l = {false, false, false};
            return true;
        case AV_PIX_FMT_YUVA444P:
            l = {false, false, true};
            return true;
        default:
            return false;
    }
}

// One chroma row to every pixel across, in libswscale's 15-bit intermediate (sample << 7),
// clipped at its top as it clips, with the taps away from the edges. `padded` holds the row with
// two samples before it and two after.
VELA_ROW_LOOP void DoubleAcross(const int16_t* __restrict padded, int16_t* __restrict even,
                                int16_t* __restrict odd, int samples) {
    for (int k = 0; k < samples; ++k) {
        const int e = kEvenAcross[0] * padded[k] + kEvenAcross[1] * padded[k + 1] +
                      kEvenAcross[2] * padded[k + 2] + kEvenAcross[3] * padded[k + 3];
        const int o = kOddAcross[0] * padded[k + 1] + kOddAcross[1] * padded[k + 2] +
                      kOddAcross[2] * padded[k + 3] + kOddAcross[3] * padded[k + 4];
        even[k] = static_cast<int16_t>(std::min(e >> 7, 32767));
        odd[k] = static_cast<int16_t>(std::min(o >> 7, 32767));
    }
}

// Interleaves the even and odd samples into one row.
VELA_ROW_LOOP void Interleave(const int16_t* __restrict even, const int16_t* __restrict odd,
                              int16_t* __restrict out, int samples) {
    for (int k = 0; k < samples; ++k) {
        out[2 * k] = even[k];
        out[2 * k + 1] = odd[k];
    }
}

// Four 15-bit rows down into chroma at 9 bits about 128 (libswscale's vertical step).
VELA_ROW_LOOP void FilterDown(const int16_t* __restrict r0, const int16_t* __restrict r1,
                              const int16_t* __restrict r2, const int16_t* __restrict r3,
                              const std::array<int, 4> w, int* __restrict out, int width) {
    // The taps fit 16 bits (at most 4096 and a little): products of 16 by 16 bits vectorise
    // as multiply-adds of pairs.
    const int16_t w0 = static_cast<int16_t>(w[0]), w1 = static_cast<int16_t>(w[1]);
    const int16_t w2 = static_cast<int16_t>(w[2]), w3 = static_cast<int16_t>(w[3]);
    for (int x = 0; x < width; ++x) {
        const int s = w0 * r0[x] + w1 * r1[x] + w2 * r2[x] + w3 * r3[x];
        out[x] = (s + 512 - (128 << 19)) >> 10;
    }
}

// Luma and 9-bit chroma into B, G, R, A. libswscale sums at 2^22 a level, with 1 << 21 for
// rounding; luma's term is a multiple of 2^9, so the sums are taken at 2^13 a level (no
// overflow) with the same result.
VELA_ROW_LOOP void MatrixRow(const uint8_t* __restrict luma, const uint8_t* __restrict alpha,
                             const int* __restrict u, const int* __restrict v, const Matrix m,
                             uint32_t* __restrict out, int width) {
    const int yOffset = m.yOffset, cy = m.y, v2r = m.v2r, v2g = m.v2g, u2g = m.u2g, u2b = m.u2b;
    for (int x = 0; x < width; ++x) {
        const int yc = (luma[x] - yOffset) * cy + 4096;
        const int r = std::clamp((yc + ((v[x] * v2r) >> 9)) >> 13, 0, 255);
        const int g = std::clamp((yc + ((v[x] * v2g + u[x] * u2g) >> 9)) >> 13, 0, 255);
        const int b = std::clamp((yc + ((u[x] * u2b) >> 9)) >> 13, 0, 255);
        out[x] = static_cast<uint32_t>(b) | static_cast<uint32_t>(g) << 8 |
                 static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(alpha[x]) << 24;
    }
}

// The filters of one picture size, shared by its bands.
struct Filters {
    Filter across, down;
    int edge = 0;  // outputs at each end across that take the filter's own taps
};

Filters FiltersFor(const AVFrame* f, const Layout& l) {
    Filters s;
    if (l.halfAcross) {
        s.across = DoublingFilter(f->width / 2, f->width, 1 << 14);
        s.edge = f->width;
        for (int edge = 8; edge < f->width / 2; edge += 8) {
            if (RegularAcross(s.across, edge, f->width - edge)) {
                s.edge = edge;
                break;
            }
        }
    }
    if (l.halfDown) {
        s.down = DoublingFilter(f->height / 2, f->height, 1 << 12);
    }
    return s;
}

// Converts rows [from, to) of the frame.
class Band {
public:
    Band(const AVFrame* f, const Layout& l, const Matrix& m, const Filters& filters)
        : f(f), l(l), m(m), filters(filters) {
        const size_t w = static_cast<size_t>(f->width);
        for (auto& slot : slots) {
            slot.u.resize(w);
            slot.v.resize(w);
        }
        padded.resize(w / 2 + 4);
        even.resize(w / 2);
        odd.resize(w / 2);
        u9.resize(w);
        v9.resize(w);
        zero.assign(w, 0);
        opaque.assign(w, 255);
    }

    void Run(int from, int to, uint8_t* bgra, int stride) {
        for (int y = from; y < to; ++y) {
            if (l.halfDown) {
                // The row's taps (at most four that are not zero: the kernel spans four rows).
                const int16_t* u[4] = {zero.data(), zero.data(), zero.data(), zero.data()};
                const int16_t* v[4] = {zero.data(), zero.data(), zero.data(), zero.data()};
                std::array<int, 4> w = {0, 0, 0, 0};
                int n = 0;
                for (int j = 0; j < Filter::kTaps; ++j) {
                    const int weight = filters.down.weights[y][j];
                    if (weight == 0 || n == 4) {
                        continue;
                    }
                    const Slot& s = Across(std::min(filters.down.first[y] + j, f->height / 2 - 1));
                    u[n] = s.u.data();
                    v[n] = s.v.data();
                    w[n++] = weight;
                }
                FilterDown(u[0], u[1], u[2], u[3], w, u9.data(), f->width);
                FilterDown(v[0], v[1], v[2], v[3], w, v9.data(), f->width);
            } else {
                const Slot& s = Across(y);
                const std::array<int, 4> w = {4096, 0, 0, 0};
                FilterDown(s.u.data(), zero.data(), zero.data(), zero.data(), w, u9.data(),
                           f->width);
                FilterDown(s.v.data(), zero.data(), zero.data(), zero.data(), w, v9.data(),
                           f->width);
            }
            const uint8_t* luma = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
            const uint8_t* alpha =
                l.alpha ? f->data[3] + static_cast<ptrdiff_t>(y) * f->linesize[3] : opaque.data();
            MatrixRow(luma, alpha, u9.data(), v9.data(), m,
                      reinterpret_cast<uint32_t*>(bgra + static_cast<ptrdiff_t>(y) * stride),
                      f->width);
        }
    }

private:
    struct Slot {
        int row = -1;
        std::vector<int16_t> u, v;
    };

    // Chroma row `row` across every pixel, kept while the next rows need it.
    const Slot& Across(int row) {
        Slot& s = slots[row & 7];
        if (s.row == row) {
            return s;
        }
        s.row = row;
        for (int plane = 1; plane <= 2; ++plane) {
            const uint8_t* src = f->data[plane] + static_cast<ptrdiff_t>(row) * f->linesize[plane];
            int16_t* out = plane == 1 ? s.u.data() : s.v.data();
            if (!l.halfAcross) {
                for (int x = 0; x < f->width; ++x) {
                    out[x] = static_cast<int16_t>(src[x] << 7);
                }
                continue;
            }
            const int samples = f->width / 2;
            padded[0] = padded[1] = src[0];
            for (int k = 0; k < samples; ++k) {
                padded[k + 2] = src[k];
            }
            padded[samples + 2] = padded[samples + 3] = src[samples - 1];
            DoubleAcross(padded.data(), even.data(), odd.data(), samples);
            Interleave(even.data(), odd.data(), out, samples);
            // The outputs near the edges with the filter's own taps.
            const Filter& across = filters.across;
            const auto exact = [&](int x) {
                int sum = 0;
                for (int j = 0; j < Filter::kTaps; ++j) {
                    const int k = std::min(across.first[x] + j, samples - 1);
                    sum += across.weights[x][j] * src[k];
                }
                out[x] = static_cast<int16_t>(std::min(sum >> 7, 32767));
            };
            for (int x = 0; x < std::min(filters.edge, f->width); ++x) {
                exact(x);
            }
            for (int x = std::max(f->width - filters.edge, filters.edge); x < f->width; ++x) {
                exact(x);
            }
        }
        return s;
    }

    const AVFrame* f;
    Layout l;
    Matrix m;
    const Filters& filters;
    Slot slots[8];
    std::vector<int16_t> padded, even, odd, zero;
    std::vector<uint8_t> opaque;  // alpha of pictures without it
    std::vector<int> u9, v9;
};

}  // namespace

bool Takes(const AVFrame* frame) {
    Layout l{};
    // Below five chroma rows libswscale filters down with two taps, in another way.
    return frame && frame->data[0] && frame->width >= 2 && frame->height >= 2 &&
           frame->width % 2 == 0 && frame->height % 2 == 0 && LayoutOf(frame->format, l) &&
           (!l.halfDown || frame->height >= 10);
}

bool ToBgra(const AVFrame* frame, int colorSpace, bool fullRange, uint8_t* bgra, int stride,
            int threads) {
    Layout l{};
    if (!Takes(frame) || !bgra || !LayoutOf(frame->format, l)) {
        return false;
    }
    const Matrix m = MatrixFor(colorSpace, fullRange);
    const Filters filters = FiltersFor(frame, l);
    threads = std::clamp(threads, 1, std::max(1, frame->height / 64));
    const int rows = ((frame->height + threads - 1) / threads + 1) & ~1;
    std::atomic<bool> failed{false};
    const auto band = [&](int from) {
        try {
            Band b(frame, l, m, filters);
            b.Run(from, std::min(frame->height, from + rows), bgra, stride);
        } catch (const std::exception&) {
            failed = true;  // out of memory
        }
    };
    // Bands on helper threads; a band whose thread cannot start is done here.
    std::vector<std::thread> helpers;
    for (int from = rows; from < frame->height; from += rows) {
        try {
            helpers.emplace_back(band, from);
        } catch (const std::exception&) {
            band(from);
        }
    }
    band(0);
    for (std::thread& h : helpers) {
        h.join();
    }
    return !failed;
    return true;
}

}  // namespace yuvrgb
