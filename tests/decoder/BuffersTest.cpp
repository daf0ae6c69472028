// The decoder's own picture buffers (DecodeBuffers) against FFmpeg's default get_buffer2: the
// same layout for every pixel format the clips use, the same pixels from real decodes (frame
// threads calling in from their own threads), pictures that outlive their codec, and the
// memory given back once the last picture is released.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "decoder/DecodeBuffers.h"
#include "decoder/DecodePictures.h"
#include "decoder/DecoderThreads.h"
#include "support/Clips.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace {

std::string RealWorldClip(const std::string& name) {
    const char* dir = std::getenv("VELA_TEST_RW_CLIPS");
    return std::string(dir ? dir : "clips-realworld") + "/" + name;
}

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

Frame NewFrame(int format, int width, int height) {
    Frame f(av_frame_alloc());
    f->format = format;
    f->width = width;
    f->height = height;
    return f;
}

// An opened decoder context whose pixel format the test sets: get_buffer2 is called on it
// directly, as a codec would.
struct OpenedCodec {
    explicit OpenedCodec(AVCodecID id) {
        const AVCodec* decoder = avcodec_find_decoder(id);
        ctx = avcodec_alloc_context3(decoder);
        opened = ctx && avcodec_open2(ctx, decoder, nullptr) == 0;
    }
    ~OpenedCodec() { avcodec_free_context(&ctx); }
    AVCodecContext* ctx = nullptr;
    bool opened = false;
};

// Whether the frame's planes are all cut from one buffer of ours (the default gives each
// plane a buffer of its own).
bool FromOwnBuffer(const AVFrame* f) {
    return f->buf[0] && !f->buf[1];
}

struct LayoutCase {
    AVCodecID codec;
    AVPixelFormat format;
    int width;
    int height;
};

class Layout : public ::testing::TestWithParam<LayoutCase> {};

// Same lines as the default's, every plane at least as large as the default's buffer for it
// (its padding included), planes apart and aligned; the picture's whole extent writable.
TEST_P(Layout, MatchesTheDefault) {
    const LayoutCase c = GetParam();
    OpenedCodec codec(c.codec);
    ASSERT_TRUE(codec.opened);
    codec.ctx->pix_fmt = c.format;
    DecodeBuffers buffers;
    codec.ctx->opaque = &buffers;

    Frame theirs = NewFrame(c.format, c.width, c.height);
    ASSERT_EQ(avcodec_default_get_buffer2(codec.ctx, theirs.get(), 0), 0);
    const size_t mapped = DecodeBuffers::MappedBytes();
    Frame ours = NewFrame(c.format, c.width, c.height);
    ASSERT_EQ(DecodeBuffers::GetBuffer(codec.ctx, ours.get(), 0), 0);
    ASSERT_TRUE(FromOwnBuffer(ours.get()));
    EXPECT_GT(DecodeBuffers::MappedBytes(), mapped);
    const AVBufferRef* buf = ours->buf[0];
    EXPECT_EQ(ours->extended_data, ours->data);
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ours->linesize[i], theirs->linesize[i]);
        ASSERT_EQ(ours->data[i] != nullptr, theirs->data[i] != nullptr);
        if (!ours->data[i]) {
            continue;
        }
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ours->data[i]) % 64, 0u);
        // Room up to the next plane (or the buffer's end) covers the default's plane buffer.
        const uint8_t* end = buf->data + buf->size;
        if (i + 1 < AV_NUM_DATA_POINTERS && ours->data[i + 1]) {
            end = ours->data[i + 1];
        }
        ASSERT_GE(end, ours->data[i]);
        EXPECT_GE(static_cast<size_t>(end - ours->data[i]), theirs->buf[i]->size);
        // New memory reads as zero, as the default's zeroed buffers do; the default's extent
        // of the plane can all be written.
        const size_t room = theirs->buf[i]->size;
        EXPECT_TRUE(
            std::all_of(ours->data[i], ours->data[i] + room, [](uint8_t b) { return b == 0; }));
        std::fill_n(ours->data[i], room, static_cast<uint8_t>(0xA5));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Layout,
    ::testing::Values(LayoutCase{AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, 1920, 1088},
                      LayoutCase{AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, 321, 241},
                      LayoutCase{AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P10LE, 320, 240},
                      LayoutCase{AV_CODEC_ID_H264, AV_PIX_FMT_YUV444P, 320, 240},
                      LayoutCase{AV_CODEC_ID_H264, AV_PIX_FMT_GBRP, 318, 238},
                      LayoutCase{AV_CODEC_ID_HEVC, AV_PIX_FMT_YUV422P12LE, 320, 240},
                      LayoutCase{AV_CODEC_ID_HEVC, AV_PIX_FMT_YUV420P10LE, 360, 640},
                      LayoutCase{AV_CODEC_ID_VP9, AV_PIX_FMT_YUV444P, 320, 240},
                      LayoutCase{AV_CODEC_ID_VP8, AV_PIX_FMT_YUVA420P, 640, 360},
                      LayoutCase{AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ422P, 320, 240},
                      LayoutCase{AV_CODEC_ID_MJPEG, AV_PIX_FMT_GRAY8, 17, 9},
                      LayoutCase{AV_CODEC_ID_PNG, AV_PIX_FMT_RGBA, 320, 240},
                      LayoutCase{AV_CODEC_ID_PNG, AV_PIX_FMT_RGB48BE, 7, 5},
                      LayoutCase{AV_CODEC_ID_MPEG4, AV_PIX_FMT_YUV420P, 1, 1},
                      LayoutCase{AV_CODEC_ID_MPEG2VIDEO, AV_PIX_FMT_YUV420P, 352, 288},
                      LayoutCase{AV_CODEC_ID_H264, AV_PIX_FMT_NV12, 1280, 720}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) {
        const LayoutCase& c = info.param;
        return std::string(avcodec_get_name(c.codec)) + "_" + av_get_pix_fmt_name(c.format) + "_" +
               std::to_string(c.width) + "x" + std::to_string(c.height);
    });

// A paletted picture keeps the default (its palette plane has a buffer of its own), and so
// does a codec that decodes without get_buffer2's buffers.
TEST(Buffers, UnusualFormatsAndCodecsKeepTheDefault) {
    OpenedCodec codec(AV_CODEC_ID_PNG);
    ASSERT_TRUE(codec.opened);
    codec.ctx->pix_fmt = AV_PIX_FMT_PAL8;
    DecodeBuffers buffers;
    codec.ctx->opaque = &buffers;
    const size_t mapped = DecodeBuffers::MappedBytes();
    Frame f = NewFrame(AV_PIX_FMT_PAL8, 64, 64);
    ASSERT_EQ(DecodeBuffers::GetBuffer(codec.ctx, f.get(), 0), 0);
    EXPECT_FALSE(FromOwnBuffer(f.get()));
    EXPECT_EQ(DecodeBuffers::MappedBytes(), mapped);

    const AVCodec* raw = avcodec_find_decoder(AV_CODEC_ID_RAWVIDEO);
    AVCodecContext* ctx = avcodec_alloc_context3(raw);
    ASSERT_FALSE(raw->capabilities & AV_CODEC_CAP_DR1);
    EXPECT_FALSE(buffers.Attach(ctx));
    EXPECT_TRUE(ctx->get_buffer2 == avcodec_default_get_buffer2);
    avcodec_free_context(&ctx);
}

// Pictures of an earlier size stay valid after the size changed and after the pool was let go;
// the memory goes back when the last of them is released.
TEST(Buffers, PicturesOutliveTheirPoolAndGiveTheMemoryBack) {
    const size_t mapped = DecodeBuffers::MappedBytes();
    std::vector<Frame> kept;
    {
        OpenedCodec codec(AV_CODEC_ID_H264);
        ASSERT_TRUE(codec.opened);
        codec.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
        DecodeBuffers buffers;
        codec.ctx->opaque = &buffers;
        // More pictures than one mapping holds, of two sizes, the first size again after.
        for (const int width : {1920, 640, 1920}) {
            for (int i = 0; i < 10; ++i) {
                Frame f = NewFrame(AV_PIX_FMT_YUV420P, width, width * 9 / 16);
                ASSERT_EQ(DecodeBuffers::GetBuffer(codec.ctx, f.get(), 0), 0);
                ASSERT_TRUE(FromOwnBuffer(f.get()));
                std::fill_n(f->data[0], f->linesize[0] * f->height, static_cast<uint8_t>(i));
                kept.push_back(std::move(f));
            }
        }
        EXPECT_GT(DecodeBuffers::MappedBytes(), mapped);
        buffers.Release();
    }
    EXPECT_GT(DecodeBuffers::MappedBytes(), mapped);
    for (size_t k = 0; k < kept.size(); ++k) {
        const AVFrame* f = kept[k].get();
        const uint8_t* last = f->data[0] + f->linesize[0] * f->height - 1;
        EXPECT_EQ(*f->data[0], k % 10);
        EXPECT_EQ(*last, k % 10);
    }
    // Released in another order than taken: mappings go back as they empty.
    std::reverse(kept.begin(), kept.begin() + 15);
    kept.clear();
    EXPECT_EQ(DecodeBuffers::MappedBytes(), mapped);
}

// Pictures released while the pool lives go back to the system, but for a few kept for the
// codec to decode into again: frames the cache let go of do not stay with the process.
TEST(Buffers, ReleasedPicturesBeyondAFewGoBackToTheSystem) {
    const size_t resident = DecodeBuffers::ResidentBytes();
    OpenedCodec codec(AV_CODEC_ID_H264);
    ASSERT_TRUE(codec.opened);
    codec.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    DecodeBuffers buffers;
    codec.ctx->opaque = &buffers;
    std::vector<Frame> kept;
    for (int i = 0; i < 40; ++i) {
        Frame f = NewFrame(AV_PIX_FMT_YUV420P, 1920, 1080);
        ASSERT_EQ(DecodeBuffers::GetBuffer(codec.ctx, f.get(), 0), 0);
        ASSERT_TRUE(FromOwnBuffer(f.get()));
        kept.push_back(std::move(f));
    }
    const size_t picture = (DecodeBuffers::ResidentBytes() - resident) / 40;
    EXPECT_GE(picture, 1920u * 1080 * 3 / 2);
    kept.clear();
    EXPECT_LE(DecodeBuffers::ResidentBytes() - resident, 8 * picture);
    EXPECT_GT(DecodeBuffers::ResidentBytes(), resident);  // the few kept for reuse

    // Those kept are decoded into again, holding their earlier picture.
    Frame again = NewFrame(AV_PIX_FMT_YUV420P, 1920, 1080);
    ASSERT_EQ(DecodeBuffers::GetBuffer(codec.ctx, again.get(), 0), 0);
    EXPECT_LE(DecodeBuffers::ResidentBytes() - resident, 8 * picture);
    again.reset();
    buffers.Release();
    EXPECT_EQ(DecodeBuffers::ResidentBytes(), resident);
}

// Several threads take pictures of alternating sizes at once (each change replaces the pool)
// and release them on other threads.
TEST(Buffers, ConcurrentPicturesAndPoolChanges) {
    const size_t mapped = DecodeBuffers::MappedBytes();
    OpenedCodec codec(AV_CODEC_ID_H264);
    ASSERT_TRUE(codec.opened);
    codec.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    {
        DecodeBuffers buffers;
        codec.ctx->opaque = &buffers;
        constexpr int kThreads = 4;
        std::vector<std::vector<Frame>> handed(kThreads);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 60; ++i) {
                    const int width = (i / 20 + t) % 2 ? 320 : 352;
                    Frame f = NewFrame(AV_PIX_FMT_YUV420P, width, 240);
                    if (DecodeBuffers::GetBuffer(codec.ctx, f.get(), 0) != 0) {
                        ++failures;
                        continue;
                    }
                    f->data[0][0] = static_cast<uint8_t>(t);
                    f->data[2][f->linesize[2] * 120 - 1] = static_cast<uint8_t>(i);
                    handed[t].push_back(std::move(f));
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
        EXPECT_EQ(failures, 0);
        // Each thread releases the pictures another one took.
        threads.clear();
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] { handed[(t + 1) % kThreads].clear(); });
        }
        for (auto& th : threads) {
            th.join();
        }
    }
    EXPECT_EQ(DecodeBuffers::MappedBytes(), mapped);
}

// The visible pixels of every plane, packed.
std::vector<uint8_t> Pixels(const AVFrame* f) {
    const auto format = static_cast<AVPixelFormat>(f->format);
    const int size = av_image_get_buffer_size(format, f->width, f->height, 1);
    std::vector<uint8_t> out(size > 0 ? static_cast<size_t>(size) : 0);
    if (size > 0) {
        av_image_copy_to_buffer(out.data(), size, f->data, f->linesize, format, f->width, f->height,
                                1);
    }
    return out;
}

// Every picture of the file's best video stream (at most `limit`), decoded with frame threads,
// with the decoder's own buffers or FFmpeg's. `own` tells whether the codec took ours.
std::vector<Frame> DecodeAll(const std::string& path, bool useOwn, size_t limit, bool* own) {
    std::vector<Frame> frames;
    DecodeBuffers buffers;
    DecodePictures(
        path,
        [&](AVCodecContext* ctx) {
            ctx->thread_count = std::min(VideoDecodeThreads(), 4);
            ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
            *own = useOwn && buffers.Attach(ctx);
        },
        [&](const AVFrame* f, AVFormatContext*, AVStream*) {
            frames.emplace_back(av_frame_clone(f));
            return frames.size() < limit;
        });
    // The pictures outlive the codec and the pool.
    buffers.Release();
    return frames;
}

struct ClipCase {
    std::string path;
    bool own;  // the codec takes the decoder's buffers
    size_t limit = 1000;
};

class SameAsDefault : public ::testing::TestWithParam<ClipCase> {};

TEST_P(SameAsDefault, EveryPicture) {
    const ClipCase c = GetParam();
    const size_t mapped = DecodeBuffers::MappedBytes();
    bool own = false;
    bool none = false;
    std::vector<Frame> ours = DecodeAll(c.path, true, c.limit, &own);
    EXPECT_EQ(own, c.own);
    // Our pictures hold their mappings after the codec is gone.
    EXPECT_EQ(DecodeBuffers::MappedBytes() > mapped, c.own);
    const std::vector<Frame> theirs = DecodeAll(c.path, false, c.limit, &none);
    ASSERT_FALSE(theirs.empty());
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(i);
        const AVFrame* a = ours[i].get();
        const AVFrame* b = theirs[i].get();
        ASSERT_EQ(a->format, b->format);
        ASSERT_EQ(a->width, b->width);
        ASSERT_EQ(a->height, b->height);
        if (c.own) {
            EXPECT_TRUE(FromOwnBuffer(a));
        }
        EXPECT_EQ(a->pts, b->pts);
        ASSERT_TRUE(Pixels(a) == Pixels(b)) << av_get_pix_fmt_name(AVPixelFormat(a->format));
    }
    ours.clear();
    EXPECT_EQ(DecodeBuffers::MappedBytes(), mapped);
}

std::string CaseName(const ::testing::TestParamInfo<ClipCase>& info) {
    std::string name = info.param.path.substr(info.param.path.find_last_of('/') + 1);
    std::replace_if(
        name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    Clips, SameAsDefault,
    ::testing::Values(
        ClipCase{ClipPath("h264_aac.mp4"), true}, ClipCase{ClipPath("h264_1080p.mp4"), true, 30},
        ClipCase{ClipPath("mpeg4.avi"), true}, ClipCase{RealWorldClip("h264_10bit.mkv"), true},
        ClipCase{RealWorldClip("h264_444.mkv"), true}, ClipCase{RealWorldClip("rgb.mkv"), true},
        ClipCase{RealWorldClip("hevc_12bit_422.mkv"), true},
        ClipCase{RealWorldClip("hevc_rot90.mp4"), true},
        ClipCase{RealWorldClip("vp9_444.webm"), true}, ClipCase{RealWorldClip("vp8.webm"), true},
        ClipCase{RealWorldClip("theora_444.ogg"), true},
        ClipCase{RealWorldClip("mjpeg_full.avi"), true}, ClipCase{RealWorldClip("alpha.mov"), true},
        ClipCase{RealWorldClip("ps.mpg"), true}, ClipCase{RealWorldClip("bframes.avi"), true},
        // Starts with pictures whose references are missing (concealed).
        ClipCase{RealWorldClip("cut.ts"), true}, ClipCase{RealWorldClip("av1.webm"), false}),
    CaseName);

}  // namespace
