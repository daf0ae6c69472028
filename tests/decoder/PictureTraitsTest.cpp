// Picture traits from files of other encoders (tests/clips/make_picture_traits.sh), held against
// FFmpeg's own decode and filters: colour matrices and ranges against libswscale's accurate
// conversion, PQ and HLG against FFmpeg's tone-mapping chain, alpha, mirrored display matrices,
// interlaced pictures against bwdif, and Theora whose index marks every picture a key frame.

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>

#include "decoder/DecodePictures.h"
#include "decoder/DecoderTestSupport.h"
#include "effect/ColourConvert.h"
#include "effect/EffectRenderer.h"
#include "mediafilter/mediafilter.h"
#include "velacompositor/VelaGLContext.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

std::string TraitClip(const std::string& name) {
    const char* dir = std::getenv("VELA_TEST_TRAIT_CLIPS");
    return std::string(dir ? dir : "traits") + "/" + name;
}

// Pictures as 4 bytes a pixel in one byte order (B, G, R, A from the CPU path, R, G, B, A
// from the GPU path and the references).
struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> px;
    bool bgra = false;
    int At(int x, int y, int channel) const {  // channel 0 red, 1 green, 2 blue, 3 alpha
        const int c = bgra && channel != 1 && channel != 3 ? 2 - channel : channel;
        return px[(static_cast<size_t>(y) * width + x) * 4 + c];
    }
};

// Per channel: the largest difference, the mean difference (the bias) and the PSNR of R, G, B
// together, over pictures of the same size.
struct Diff {
    int most[4] = {};
    double bias[4] = {};
    double psnr = 0;
};
Diff Compare(const Image& got, const Image& want, int channels = 3) {
    Diff d;
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    if (got.width != want.width || got.height != want.height || got.width == 0) {
        return d;
    }
    double square = 0;
    const double n = static_cast<double>(got.width) * got.height;
    for (int y = 0; y < got.height; ++y) {
        for (int x = 0; x < got.width; ++x) {
            for (int c = 0; c < channels; ++c) {
                const int e = got.At(x, y, c) - want.At(x, y, c);
                d.most[c] = std::max(d.most[c], std::abs(e));
                d.bias[c] += e / n;
                if (c < 3) {
                    square += static_cast<double>(e) * e;
                }
            }
        }
    }
    const double mse = square / (3 * n);
    d.psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
    return d;
}

Image CpuImage(const VelaAVFrameWrap& frame) {
    Image out;
    out.width = frame.GetWidth();
    out.height = frame.GetHeight();
    out.bgra = true;
    out.px.resize(static_cast<size_t>(out.width) * out.height * 4);
    EXPECT_EQ(colour::FrameToArgb(frame, out.px.data(), 4 * out.width, out.width, out.height), 0);
    return out;
}

// The decoder's RGBA output (window mode) as an image.
Image RgbaImage(const VelaAVFrameWrap& frame) {
    Image out;
    const AVFrame* f = frame.GetFrame();
    EXPECT_EQ(f->format, AV_PIX_FMT_RGBA);
    out.width = f->width;
    out.height = f->height;
    for (int y = 0; y < f->height; ++y) {
        const uint8_t* row = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
        out.px.insert(out.px.end(), row, row + 4 * f->width);
    }
    return out;
}

// The effect stage's GPU conversion, read back.
class Gpu {
public:
    Gpu() {
        VelaGLContext::Scoped scope(context);
        EXPECT_NE(mediafilter_init(), 0);
        renderer = std::make_unique<EffectRenderer>(&context, nullptr);
    }
    ~Gpu() {
        VelaGLContext::Scoped scope(context);
        renderer.reset();
    }
    Image Render(const VelaAVFrameWrap& frame) {
        renderer->render(0.0, frame);
        VelaWGLImage& image = *renderer->outputImage();
        Image out;
        out.width = static_cast<int>(image.width());
        out.height = static_cast<int>(image.height());
        out.px.resize(static_cast<size_t>(out.width) * out.height * 4);
        VelaGLContext::Scoped scope(context);
        auto binder = image.bindAsFramebuffer();
        EXPECT_TRUE(binder.isBound());
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, out.width, out.height, GL_RGBA, GL_UNSIGNED_BYTE, out.px.data());
        return out;
    }

private:
    VelaGLContext context;
    std::unique_ptr<EffectRenderer> renderer;
};

// FFmpeg's decode of picture `index`, converted by libswscale with accurate rounding and chroma
// at every pixel from the given matrix and range (the reference conversion), or as it comes
// (matrix < 0) to RGBA.
Image SwscaleReference(const std::string& path, int index, int matrix, bool full) {
    Image out;
    int n = 0;
    DecodePictures(
        path, [](AVCodecContext*) {},
        [&](AVFrame* f, AVFormatContext*, AVStream*) {
            if (n++ < index) {
                return true;
            }
            out.width = f->width;
            out.height = f->height;
            out.px.resize(static_cast<size_t>(f->width) * f->height * 4);
            SwsContext* s = sws_getContext(
                f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width, f->height,
                AV_PIX_FMT_RGBA, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                nullptr, nullptr);
            if (matrix >= 0) {
                sws_setColorspaceDetails(s, sws_getCoefficients(matrix), full,
                                         sws_getCoefficients(SWS_CS_ITU601), 1, 0, 1 << 16,
                                         1 << 16);
            }
            uint8_t* dst[4] = {out.px.data()};
            int stride[4] = {4 * f->width};
            sws_scale(s, f->data, f->linesize, 0, f->height, dst, stride);
            sws_freeContext(s);
            return false;
        });
    return out;
}

// A reference the clip maker wrote with FFmpeg's filters: packed RGB of the given size.
Image RgbFile(const std::string& path, int width, int height) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> rgb((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    Image out;
    out.width = width;
    out.height = height;
    EXPECT_GE(rgb.size(), static_cast<size_t>(width) * height * 3) << path;
    if (rgb.size() < static_cast<size_t>(width) * height * 3) {
        return Image();
    }
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
        out.px.insert(out.px.end(), {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], 255});
    }
    return out;
}

// (Open answers false for a file without sound, as specified, yet decodes its pictures.)
VelaAVFrameWrap FirstFrame(RecordingOwner& owner, OpenedDecoder& d) {
    EXPECT_TRUE(d->SeekAndDecode(0.0, 0.0));
    return owner.Last().frame;
}

}  // namespace

// The CPU path converts as libswscale does with accurate rounding, within a level per channel
// and without bias; the GPU path within a few levels (its chroma is not interpolated) and
// without bias. Untagged pictures are BT.709 from 1280x720 up, BT.601 below.
TEST(PictureColour, MatricesAndRangesMatchAccurateConversion) {
    const struct {
        const char* clip;
        int matrix;  // SWS_CS_*, as the reference converts
        bool full;
        int label;  // the frame's colorspace as the decoder labels it
    } cases[] = {
        {"c601_tv.mkv", SWS_CS_SMPTE170M, false, AVCOL_SPC_SMPTE170M},
        {"c601_pc.mkv", SWS_CS_SMPTE170M, true, AVCOL_SPC_SMPTE170M},
        {"c709_tv.mkv", SWS_CS_ITU709, false, AVCOL_SPC_BT709},
        {"c709_pc.mkv", SWS_CS_ITU709, true, AVCOL_SPC_BT709},
        {"c2020_tv.mkv", SWS_CS_BT2020, false, AVCOL_SPC_BT2020_NCL},
        {"c2020_pc.mkv", SWS_CS_BT2020, true, AVCOL_SPC_BT2020_NCL},
        {"untagged_hd.mkv", SWS_CS_ITU709, false, AVCOL_SPC_BT709},
        {"untagged_sd.mkv", SWS_CS_ITU601, false, AVCOL_SPC_BT470BG},
    };
    Gpu gpu;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        RecordingOwner owner;
        OpenedDecoder d(owner, TraitClip(c.clip));
        const VelaAVFrameWrap frame = FirstFrame(owner, d);
        ASSERT_TRUE(frame.GetFrame());
        EXPECT_EQ(frame.GetFrame()->colorspace, c.label);
        const Image want = SwscaleReference(TraitClip(c.clip), 0, c.matrix, c.full);
        const Diff cpu = Compare(CpuImage(frame), want);
        const Diff g = Compare(gpu.Render(frame), want);
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_LE(cpu.most[ch], 1) << "channel " << ch;
            EXPECT_LT(std::abs(cpu.bias[ch]), 0.1) << "channel " << ch;
            EXPECT_LE(g.most[ch], 4) << "channel " << ch;
            EXPECT_LT(std::abs(g.bias[ch]), 0.5) << "channel " << ch;
        }
        std::printf(
            "%-16s cpu %.1f dB bias %+.2f %+.2f %+.2f | gpu %.1f dB bias %+.2f %+.2f %+.2f\n",
            c.clip, cpu.psnr, cpu.bias[0], cpu.bias[1], cpu.bias[2], g.psnr, g.bias[0], g.bias[1],
            g.bias[2]);
    }
}

// PQ (x265, with mastering display and light level in the pictures, or the light level in the
// container only) and HLG (SVT-AV1): reported, kept in 10 bits with their labels, and
// tone-mapped on the CPU path, the GPU path and the window's RGBA as FFmpeg's zscale and
// tonemap filters do it, to the peak the stream gives. Shown as plain BT.2020 instead, they score
// about 15 dB.
TEST(PictureHdr, ToneMappedAsFfmpegsFilters) {
    const struct {
        const char* clip;
        const char* transfer;
    } cases[] = {{"pq.mkv", "pq"}, {"pq_stream.mkv", "pq"}, {"hlg.mp4", "hlg"}};
    Gpu gpu;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        RecordingOwner owner;
        OpenedDecoder d(owner, TraitClip(c.clip));
        EXPECT_EQ(d->Info().transfer, c.transfer);
        const VelaAVFrameWrap frame = FirstFrame(owner, d);
        ASSERT_TRUE(frame.GetFrame());
        EXPECT_EQ(frame.GetFormat(), AV_PIX_FMT_YUV420P10);
        const Image want = RgbFile(TraitClip(c.clip) + ".rgb", 320, 240);
        const Diff cpu = Compare(CpuImage(frame), want);
        const Diff g = Compare(gpu.Render(frame), want);
        RecordingOwner windowOwner;
        OpenedDecoder window(windowOwner, TraitClip(c.clip), 0, 0, 0, kSoftware, kRgba);
        const Diff rgba = Compare(RgbaImage(FirstFrame(windowOwner, window)), want);
        // Untouched, as the SDR conversion would show it.
        const Diff plain =
            Compare(SwscaleReference(TraitClip(c.clip), 0, SWS_CS_BT2020, false), want);
        std::printf("%-8s cpu %.1f dB, gpu %.1f dB, window %.1f dB; not tone-mapped %.1f dB\n",
                    c.clip, cpu.psnr, g.psnr, rgba.psnr, plain.psnr);
        EXPECT_GE(cpu.psnr, 38.0);
        EXPECT_GE(g.psnr, 38.0);
        EXPECT_GE(rgba.psnr, 38.0);
        EXPECT_LT(plain.psnr, 25.0);
    }
    RecordingOwner owner;
    OpenedDecoder sdr(owner, TraitClip("c709_tv.mkv"));
    EXPECT_EQ(sdr->Info().transfer, "sdr");
}

// Alpha reaches both paths as straight alpha: ProRes 4444 (10-bit 4:4:4 with alpha), QuickTime
// Animation (ARGB), VP9 with an alpha track (WebM's BlockAdditional, libvpx's decoder).
TEST(PictureAlpha, KeptOnBothPaths) {
    Gpu gpu;
    for (const char* clip : {"alpha_prores.mov", "alpha_qtrle.mov", "alpha_vp9.webm"}) {
        SCOPED_TRACE(clip);
        RecordingOwner owner;
        OpenedDecoder d(owner, TraitClip(clip));
        const VelaAVFrameWrap frame = FirstFrame(owner, d);
        ASSERT_TRUE(frame.GetFrame());
        EXPECT_EQ(frame.GetFormat(), AV_PIX_FMT_YUVA420P);
        // FFmpeg's own picture (its VP9 decoder drops the alpha track), with the alpha the
        // clip was made with: a ramp from 20 on the left to 235 on the right.
        Image want = SwscaleReference(TraitClip(clip), 0, -1, false);
        ASSERT_EQ(want.width, 320);
        for (int y = 0; y < want.height; ++y) {
            for (int x = 0; x < want.width; ++x) {
                want.px[(static_cast<size_t>(y) * want.width + x) * 4 + 3] =
                    static_cast<uint8_t>(20 + 215 * x / 320);
            }
        }
        const Diff cpu = Compare(CpuImage(frame), want, 4);
        const Diff g = Compare(gpu.Render(frame), want, 4);
        std::printf("%-16s cpu %.1f dB alpha max %d | gpu %.1f dB alpha max %d\n", clip, cpu.psnr,
                    cpu.most[3], g.psnr, g.most[3]);
        EXPECT_LE(cpu.most[3], 3);
        EXPECT_LE(g.most[3], 3);
        EXPECT_GE(cpu.psnr, 38.0);
        EXPECT_GE(g.psnr, 35.0);
    }
}

// A display matrix that mirrors is shown mirrored (not turned half way): flipped left to right,
// and flipped then turned (a transposed picture), as FFmpeg's hflip and transpose show them.
TEST(PictureMirror, DisplayMatrixFlipIsShown) {
    const struct {
        const char* clip;
        int rotation;
        int width, height;
    } cases[] = {{"mirror_h.mp4", 0, 320, 240}, {"mirror_t.mp4", 270, 240, 320}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        RecordingOwner owner;
        OpenedDecoder d(owner, TraitClip(c.clip));
        EXPECT_TRUE(d->Info().mirror);
        EXPECT_EQ(d->Info().rotation, c.rotation);
        EXPECT_EQ(d->Info().displayWidth, c.width);
        EXPECT_EQ(d->Info().displayHeight, c.height);
        const VelaAVFrameWrap frame = FirstFrame(owner, d);
        ASSERT_TRUE(frame.GetFrame());
        const Image want = RgbFile(TraitClip(c.clip) + ".rgb", c.width, c.height);
        const Diff cpu = Compare(CpuImage(frame), want);
        EXPECT_GE(cpu.psnr, 40.0);
        RecordingOwner windowOwner;
        OpenedDecoder window(windowOwner, TraitClip(c.clip), 0, 0, 0, kSoftware, kRgba);
        EXPECT_GE(Compare(RgbaImage(FirstFrame(windowOwner, window)), want).psnr, 38.0);
    }
}

namespace {

// The clip maker's raw 4:2:0 reference pictures of a clip (FFmpeg's decode, or its bwdif
// output), each with its luma and chroma planes in one block.
struct RawPictures {
    int width = 0, height = 0;
    std::vector<std::vector<uint8_t>> pictures;
};
RawPictures ReadRaw(const std::string& path, int width, int height) {
    RawPictures r{width, height, {}};
    std::ifstream in(path, std::ios::binary);
    const size_t size = static_cast<size_t>(width) * height * 3 / 2;
    std::vector<uint8_t> p(size);
    while (in.read(reinterpret_cast<char*>(p.data()), static_cast<std::streamsize>(size))) {
        r.pictures.push_back(p);
    }
    return r;
}

// The largest difference of any sample between a delivered 4:2:0 frame and a reference picture.
int MostApart(const VelaAVFrameWrap& frame, const std::vector<uint8_t>& want, int width,
              int height) {
    const AVFrame* f = frame.GetFrame();
    EXPECT_EQ(f->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(f->width, width);
    EXPECT_EQ(f->height, height);
    if (f->width != width || f->height != height) {
        return 255;
    }
    int most = 0;
    const uint8_t* w = want.data();
    for (int plane = 0; plane < 3; ++plane) {
        const int pw = plane ? width / 2 : width, ph = plane ? height / 2 : height;
        for (int y = 0; y < ph; ++y, w += pw) {
            const uint8_t* row = f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane];
            for (int x = 0; x < pw; ++x) {
                most = std::max(most, std::abs(row[x] - w[x]));
            }
        }
    }
    return most;
}

// FFmpeg's picture times of a clip, in seconds.
std::vector<double> PictureTimes(const std::string& path) {
    std::vector<double> times;
    DecodePictures(
        path, [](AVCodecContext*) {},
        [&](AVFrame* f, AVFormatContext*, AVStream* s) {
            times.push_back(f->best_effort_timestamp * av_q2d(s->time_base));
            return true;
        });
    return times;
}

}  // namespace

// Interlaced pictures (MPEG-2 from ffmpeg and from mpeg2enc, x264 MBAFF, both field orders) come
// out as FFmpeg's bwdif makes them, one for each decoded picture, at FFmpeg's times: played
// through, and after seeks into a group of pictures. The field order is reported.
TEST(PictureInterlaced, DeinterlacedAsBwdifDoesIt) {
    const struct {
        const char* clip;
        const char* order;
    } cases[] = {{"il_mpeg2_bff.mpg", "bff"},
                 {"il_mpeg2enc.mkv", "tff"},
                 {"il_h264_tff.mkv", "tff"},
                 {"il_h264_bff.mkv", "bff"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        const RawPictures want = ReadRaw(TraitClip(c.clip) + ".yuv", 352, 288);
        const std::vector<double> times = PictureTimes(TraitClip(c.clip));
        ASSERT_EQ(want.pictures.size(), 30u);
        ASSERT_EQ(times.size(), want.pictures.size());
        {
            RecordingOwner owner;
            OpenedDecoder d(owner, TraitClip(c.clip));
            EXPECT_TRUE(d->Info().interlaced);
            EXPECT_EQ(d->Info().fieldOrder, c.order);
            ASSERT_TRUE(d->SeekAndDecode(times[0], times[0]));
            std::vector<RecordingOwner::Frame> got = owner.Frames();
            VelaAVFrameWrap frame;
            double t = 0;
            for (int idle = 0; idle < 3;) {
                if (d->DecodeVideoFrame(&t, &frame)) {
                    got.push_back({t, frame, 0});
                    idle = 0;
                } else {
                    idle += owner.endOfFile > 0;
                    d->ReadPackets();
                }
            }
            ASSERT_EQ(got.size(), want.pictures.size());
            for (size_t i = 0; i < got.size(); ++i) {
                SCOPED_TRACE("picture " + std::to_string(i));
                EXPECT_NEAR(got[i].seconds, times[i], 1e-6);
                EXPECT_EQ(MostApart(got[i].frame, want.pictures[i], 352, 288), 0);
            }
        }
        // Seeks within a group (the pictures before the target decoded on the way) give
        // FFmpeg's picture exactly, however often and in whatever order, and so do the seeks
        // that stop reading at their picture (they read the one after it too).
        for (bool stop : {false, true}) {
            for (int target : {17, 5, 27, 17, 29}) {
                SCOPED_TRACE((stop ? "stopping seek to " : "seek to ") + std::to_string(target));
                RecordingOwner owner;
                OpenedDecoder d(owner, TraitClip(c.clip));
                ASSERT_TRUE(d->SeekAndDecode(times[target], times[target], stop));
                EXPECT_NEAR(owner.Last().seconds, times[target], 1e-6);
                EXPECT_EQ(MostApart(owner.Last().frame, want.pictures[target], 352, 288), 0);
            }
        }
    }
    // A progressive stream is reported so.
    RecordingOwner owner;
    OpenedDecoder d(owner, TraitClip("c709_tv.mkv"));
    EXPECT_FALSE(d->Info().interlaced);
}

// Theora in an AVI whose index calls every picture a key frame: a seek lands on a picture whose
// references the codec never had; it starts from a real key frame instead, so the same seek
// gives FFmpeg's picture every time (frame threads gave a different one from run to run).
TEST(PictureTheora, SeekGivesTheSamePictureEveryTime) {
    const RawPictures want = ReadRaw(TraitClip("theora_allkey.avi.yuv"), 320, 240);
    ASSERT_EQ(want.pictures.size(), 50u);
    RecordingOwner owner;
    OpenedDecoder d(owner, TraitClip("theora_allkey.avi"));
    for (int target : {17, 30, 17, 41, 5, 17, 47}) {
        SCOPED_TRACE("seek to " + std::to_string(target));
        ASSERT_TRUE(d->SeekAndDecode(target * 0.04, target * 0.04));
        EXPECT_NEAR(owner.Last().seconds, target * 0.04, 1e-6);
        EXPECT_EQ(MostApart(owner.Last().frame, want.pictures[target], 320, 240), 0);
    }
}
