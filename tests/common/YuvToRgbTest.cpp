// The fixed-point YUV to BGRA conversion against libswscale with accurate rounding (bicubic,
// chroma at every pixel), the conversion it stands in for: every format it takes, the BT.601,
// BT.709 and BT.2020 matrices in both ranges, on pictures that stress its chroma filter.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/YuvToRgb.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

struct Frame {
    AVFrame* f = nullptr;
    Frame(int width, int height, AVPixelFormat format) {
        f = av_frame_alloc();
        f->width = width;
        f->height = height;
        f->format = format;
        EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
    }
    ~Frame() { av_frame_free(&f); }
};

enum class Content {
    Noise,     // every sample random: the chroma filter's overshoot everywhere
    Bars,      // saturated colour bars with hard edges, a grey ramp in luma
    Smooth,    // gentle gradients, as camera pictures are
    Extremes,  // 0 and 255 only
};

// Fills each plane of `f` with the content; the alpha plane, when there is one, with noise.
void Fill(AVFrame* f, Content content, unsigned seed) {
    std::mt19937 random(seed);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    for (int p = 0; p < 4 && f->data[p]; ++p) {
        const bool chroma = p == 1 || p == 2;
        const int w = chroma ? AV_CEIL_RSHIFT(f->width, d->log2_chroma_w) : f->width;
        const int h = chroma ? AV_CEIL_RSHIFT(f->height, d->log2_chroma_h) : f->height;
        for (int y = 0; y < h; ++y) {
            uint8_t* row = f->data[p] + static_cast<ptrdiff_t>(y) * f->linesize[p];
            for (int x = 0; x < w; ++x) {
                int v = 0;
                switch (content) {
                    case Content::Noise:
                        v = static_cast<int>(random() & 255);
                        break;
                    case Content::Bars:
                        v = !chroma ? 16 + 219 * x / w
                                    : ((x * 8 / w + y * 4 / h + p) % 3 == 0 ? 16 : 240);
                        break;
                    case Content::Smooth:
                        v = chroma ? 128 + (x * 3 + y * (p == 1 ? 1 : -2)) % 97 - 48
                                   : 30 + (x + 2 * y) % 190;
                        break;
                    case Content::Extremes:
                        v = (random() & 1) ? 255 : 0;
                        break;
                }
                row[x] = static_cast<uint8_t>(p == 3 ? random() & 255 : v);
            }
        }
    }
}

std::vector<uint8_t> Swscale(const AVFrame* f, int space, bool full) {
    std::vector<uint8_t> out(static_cast<size_t>(f->width) * f->height * 4);
    SwsContext* s = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                   f->width, f->height, AV_PIX_FMT_BGRA,
                                   SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                   nullptr, nullptr);
    EXPECT_NE(s, nullptr);
    sws_setColorspaceDetails(s, sws_getCoefficients(space), full,
                             sws_getCoefficients(SWS_CS_ITU601), 1, 0, 1 << 16, 1 << 16);
    uint8_t* dst[4] = {out.data()};
    int stride[4] = {4 * f->width};
    sws_scale(s, f->data, f->linesize, 0, f->height, dst, stride);
    sws_freeContext(s);
    return out;
}

// Whether libswscale's 32-bit sums wrapped for the pixel: its blue or red sum went past 2^31
// (bicubic overshoot of saturated chroma beside bright luma, as colour bars have) and it shows
// the channel as 0 where it saturates at 255, as this path shows it.
bool Wraps(const uint8_t* want, const uint8_t* got) {
    for (int c : {0, 2}) {
        if (want[c] == 0 && got[c] == 255) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(YuvToRgb, SameAsAccurateSwscale) {
    const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P,  AV_PIX_FMT_YUVA420P, AV_PIX_FMT_YUV422P,
                                     AV_PIX_FMT_YUVA422P, AV_PIX_FMT_YUV444P,  AV_PIX_FMT_YUVA444P};
    const int spaces[] = {SWS_CS_ITU601, SWS_CS_ITU709, SWS_CS_BT2020};
    const Content contents[] = {Content::Noise, Content::Bars, Content::Smooth, Content::Extremes};
    // Small sizes reach the edges' filters from both sides; the larger ones, the threads' bands.
    const struct {
        int width, height, threads;
    } sizes[] = {{2, 10, 1},  {6, 12, 1},    {16, 16, 1},  {18, 34, 1},
                 {34, 18, 2}, {320, 240, 3}, {640, 360, 4}};
    for (const auto& size : sizes) {
        for (AVPixelFormat format : formats) {
            Frame frame(size.width, size.height, format);
            for (Content content : contents) {
                Fill(frame.f, content, static_cast<unsigned>(size.width + format));
                for (int space : spaces) {
                    for (bool full : {false, true}) {
                        SCOPED_TRACE(testing::Message()
                                     << av_get_pix_fmt_name(format) << " " << size.width << "x"
                                     << size.height << " content " << static_cast<int>(content)
                                     << " matrix " << space << (full ? " full" : " limited"));
                        ASSERT_TRUE(yuvrgb::Takes(frame.f));
                        const std::vector<uint8_t> want = Swscale(frame.f, space, full);
                        std::vector<uint8_t> got(want.size());
                        ASSERT_TRUE(yuvrgb::ToBgra(frame.f, space, full, got.data(), 4 * size.width,
                                                   size.threads));
                        int most = 0, wraps = 0;
                        for (size_t i = 0; i < want.size(); i += 4) {
                            if (Wraps(&want[i], &got[i])) {
                                ++wraps;
                                continue;
                            }
                            for (int c = 0; c < 4; ++c) {
                                most = std::max(most, std::abs(want[i + c] - got[i + c]));
                            }
                        }
                        EXPECT_EQ(most, 0);
                        // Only saturated chroma beside bright luma reaches the wrap.
                        if (content == Content::Smooth) {
                            EXPECT_EQ(wraps, 0);
                        }
                    }
                }
            }
        }
    }
}

// What the path does not take, the caller converts otherwise.
TEST(YuvToRgb, RefusesOddSizesAndOtherFormats) {
    Frame odd(33, 18, AV_PIX_FMT_YUV420P);
    Frame oddRows(32, 17, AV_PIX_FMT_YUV444P);
    Frame deep(32, 18, AV_PIX_FMT_YUV420P10);
    Frame nv12(32, 18, AV_PIX_FMT_NV12);
    std::vector<uint8_t> out(33 * 18 * 4);
    for (const AVFrame* f : {odd.f, oddRows.f, deep.f, nv12.f}) {
        EXPECT_FALSE(yuvrgb::Takes(f));
        EXPECT_FALSE(yuvrgb::ToBgra(f, SWS_CS_ITU709, false, out.data(), 33 * 4, 1));
    }
}
