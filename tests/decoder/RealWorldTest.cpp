// Files as an editor meets them (tests/clips/make_realworld.sh): from other encoders and
// muxers, in 4:4:4, 10 bits, BT.709, full range, rotated, with non-square pixels, far from
// time 0, without time stamps or index, with multichannel or 96 kHz sound, one or two frames.
// Each clip's frames after seeks, steps and playing are held against FFmpeg's own decode of the
// same file (RealWorldReference.h): the frame FFmpeg shows at that place must be the best match
// among it and its neighbours, and within the colour tolerance; the sound's level against
// FFmpeg's; a few clips through the engine to the end of the programme.

#include <GL/glew.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "decoder/DecoderTestSupport.h"
#include "decoder/RealWorldReference.h"
#include "effect/ColourConvert.h"
#include "effect/EffectRenderer.h"
#include "mediafilter/mediafilter.h"
#include "platform/Platform.h"
#include "player/Player.h"
#include "velacompositor/VelaGLContext.h"

using namespace realworld;

namespace {

// Colour tolerance against FFmpeg's decode, in dB of PSNR. What costs decibels: the frame
// path's 8-bit 4:2:0 (10 bits rounded, 4:4:4 and 4:2:2 chroma halved), scaling in two steps
// where FFmpeg scales once, and libyuv's fixed-point matrices against libswscale's. The right
// frame reaches 42 to 52 dB here; BT.709 taken for BT.601 scores 34 dB, full range taken for
// limited 32 dB, a neighbouring frame 10 to 16 dB.
constexpr double kMinPsnr = 40.0;

struct Clip {
    const char* name;
    int rotation;       // clockwise, as FFmpeg shows it
    int width, height;  // as shown
    double minPsnr;
};

const Clip kClips[] = {
    {"h264_444.mkv", 0, 320, 240, kMinPsnr},        // x264, High 4:4:4 Predictive
    {"h264_10bit.mkv", 0, 320, 240, kMinPsnr},      // x264, High 10
    {"h264_709.mkv", 0, 320, 240, kMinPsnr},        // x264, BT.709
    {"raw.264", 0, 320, 240, kMinPsnr},             // no container, no times
    {"rgb.mkv", 0, 320, 240, kMinPsnr},             // x264, planar RGB
    {"hevc_12bit_422.mkv", 0, 320, 240, kMinPsnr},  // x265 12-bit 4:2:2
    {"alpha.mov", 0, 320, 240, kMinPsnr},           // RGBA pictures
    {"hevc_rot90.mp4", 270, 360, 640, kMinPsnr},    // x265 10-bit, display matrix
    {"h264_rot270.mp4", 90, 360, 640, kMinPsnr},    // display matrix the other way
    {"vp8.webm", 0, 640, 360, kMinPsnr},            // vpxenc
    {"vp8_gst.webm", 0, 640, 360, kMinPsnr},        // remuxed by GStreamer
    {"vp9_444.webm", 0, 320, 240, kMinPsnr},        // VP9 profile 1
    {"av1.webm", 0, 640, 360, kMinPsnr},            // aomenc
    {"theora_444.ogg", 0, 320, 240, kMinPsnr},      // GStreamer
    {"ps.mpg", 0, 352, 288, kMinPsnr},              // DVD: navigation stream first
    {"ts_3600.ts", 0, 320, 240, kMinPsnr},          // starts at 3,601 s
    {"cut.ts", 0, 320, 240, kMinPsnr},              // cut mid-GOP at 59,858 s
    {"frag_66.mp4", 0, 320, 240, kMinPsnr},         // fragments from 67 s
    {"bframes.avi", 0, 320, 240, kMinPsnr},         // packets without times
    {"noindex.avi", 0, 320, 240, kMinPsnr},         // and without index
    {"mjpeg_full.avi", 0, 320, 240, kMinPsnr},      // full range 4:2:2
    {"aac51.mp4", 0, 320, 240, kMinPsnr},
    {"flac96.mkv", 0, 320, 240, kMinPsnr},  // mkvmerge
    {"two_audio.mkv", 0, 320, 240, kMinPsnr},
    {"sar.mkv", 0, 320, 180, kMinPsnr},  // 240x180 stored, 4:3 pixels
    {"two_frames.mp4", 0, 320, 240, kMinPsnr},
    {"one_frame.webm", 0, 320, 240, kMinPsnr},
};

void PrintTo(const Clip& c, std::ostream* os) {
    *os << c.name;
}

// A delivered frame as 8-bit RGB: RGBA as it is, 4:2:0 through the effect stage's CPU path.
Rgb RgbOf(const VelaAVFrameWrap& frame) {
    Rgb out;
    const AVFrame* f = frame.GetFrame();
    if (!f || f->width <= 0 || f->height <= 0) {
        return out;
    }
    out.width = f->width;
    out.height = f->height;
    out.pixels.resize(static_cast<size_t>(f->width) * f->height * 3);
    std::vector<uint8_t> argb;
    const uint8_t* src = f->data[0];
    int stride = f->linesize[0];
    int r = 0, g = 1, b = 2;  // byte of each channel in a 4-byte pixel
    if (f->format != AV_PIX_FMT_RGBA) {
        argb.resize(static_cast<size_t>(f->width) * f->height * 4);
        stride = 4 * f->width;
        if (colour::FrameToArgb(frame, argb.data(), stride, f->width, f->height) != 0) {
            return Rgb();
        }
        src = argb.data();
        r = 2;
        b = 0;
    }
    for (int y = 0; y < f->height; ++y) {
        for (int x = 0; x < f->width; ++x) {
            const uint8_t* p = src + static_cast<ptrdiff_t>(y) * stride + 4 * x;
            uint8_t* q = &out.pixels[(static_cast<size_t>(y) * f->width + x) * 3];
            q[0] = p[r];
            q[1] = p[g];
            q[2] = p[b];
        }
    }
    return out;
}

// The clip's reference, made once per test run.
const std::vector<RefFrame>& Reference(const Clip& c) {
    static std::map<std::string, std::vector<RefFrame>> made;
    auto it = made.find(c.name);
    if (it == made.end()) {
        it = made.emplace(c.name, DecodeReference(RwClip(c.name), c.rotation, c.width, c.height))
                 .first;
    }
    return it->second;
}

// The first reference frame at or after t.
int FrameAt(const std::vector<RefFrame>& ref, double t) {
    for (size_t i = 0; i < ref.size(); ++i) {
        if (ref[i].time >= t - 1e-6) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The worst PSNR each clip reached, printed at the end.
std::map<std::string, double>& WorstPsnr() {
    static std::map<std::string, double> worst;
    return worst;
}

// The delivered frame is the reference's `expected` one: at its time and size, closer to it
// than to its neighbours, within the clip's colour tolerance.
void ExpectFrame(const Clip& c, const RecordingOwner::Frame& got, int expected,
                 const std::string& what) {
    SCOPED_TRACE(what + ", frame " + std::to_string(expected));
    const std::vector<RefFrame>& ref = Reference(c);
    ASSERT_GE(expected, 0);
    ASSERT_LT(expected, static_cast<int>(ref.size()));
    EXPECT_NEAR(got.seconds, ref[expected].time, 1e-3);
    const Rgb rgb = RgbOf(got.frame);
    ASSERT_EQ(rgb.width, c.width);
    ASSERT_EQ(rgb.height, c.height);
    const double own = Psnr(rgb, ref[expected].rgb);
    for (int n : {expected - 1, expected + 1}) {
        if (n >= 0 && n < static_cast<int>(ref.size())) {
            EXPECT_GT(own, Psnr(rgb, ref[n].rgb)) << "closer to frame " << n;
        }
    }
    EXPECT_GE(own, c.minPsnr);
    double& worst = WorstPsnr().emplace(c.name, 99.0).first->second;
    worst = std::min(worst, own);
}

class RealWorld : public ::testing::TestWithParam<Clip> {};

// The reference itself: FFmpeg decodes the clip, its pictures stand upright (their bars read
// the frame numbers in order), and the clip reports its shown size and turn.
TEST_P(RealWorld, OpensUprightAtItsShownSize) {
    const Clip& c = GetParam();
    const std::vector<RefFrame>& ref = Reference(c);
    ASSERT_FALSE(ref.empty());
    const int first = NumberOf(ref[0].rgb);
    ASSERT_GE(first, 0) << "the reference is not upright";
    for (size_t i = 1; i < ref.size(); ++i) {
        ASSERT_EQ(NumberOf(ref[i].rgb), first + static_cast<int>(i)) << "reference frame " << i;
    }
    RecordingOwner owner;
    OpenedDecoder d(owner, RwClip(c.name));
    EXPECT_EQ(owner.videoOpened, 1);
    EXPECT_EQ(owner.videoWidth, c.width);
    EXPECT_EQ(owner.videoHeight, c.height);
    const StreamInfo& info = d->GetStreamInfo();
    EXPECT_EQ(info.rotation, c.rotation);
    EXPECT_EQ(info.displayWidth, c.width);
    EXPECT_EQ(info.displayHeight, c.height);
    // The first frame after opening is the file's first frame, as FFmpeg shows it.
    ASSERT_TRUE(d->SeekAndDecode(0.0, 0.0));
    ExpectFrame(c, owner.Last(), 0, "seek to 0");
    EXPECT_EQ(NumberOf(RgbOf(owner.Last().frame)), first);
}

// Seeks forward and back, exactly on frames and between them, to the last frame and past it;
// then steps back (across a key frame) and forward, as the engine calls them.
TEST_P(RealWorld, SeeksAndStepsLandOnTheRightFrame) {
    const Clip& c = GetParam();
    const std::vector<RefFrame>& ref = Reference(c);
    const int n = static_cast<int>(ref.size());
    ASSERT_GT(n, 0);
    RecordingOwner owner;
    OpenedDecoder d(owner, RwClip(c.name));
    auto seek = [&](double t, const std::string& what) {
        const int expected = FrameAt(ref, t);
        d->RecyclePackets();
        const bool delivered = d->SeekAndDecode(t, t);
        if (expected < 0) {
            EXPECT_FALSE(delivered) << what;
            return;
        }
        ASSERT_TRUE(delivered) << what;
        ExpectFrame(c, owner.Last(), expected, what);
    };
    seek(ref[0].time, "the first frame's time");
    seek(ref[n * 2 / 3].time, "exactly on a frame");
    if (n > 2) {
        seek((ref[n / 3].time + ref[n / 3 - 1].time) / 2, "back, between two frames");
    }
    seek(ref[n - 1].time, "the last frame");
    if (n > 1) {
        d->RecyclePackets();
        ASSERT_TRUE(d->StepBack(1));
        ExpectFrame(c, owner.Last(), n - 2, "step back from the last frame");
    }
    seek(ref[n - 1].time + 1.0, "after the last frame");
    seek(ref[n / 2].time, "the middle again");

    const int k = n / 2;
    const struct {
        int count;  // > 0: back; 0: one forward
        int expected;
    } steps[] = {{1, k - 1}, {3, k - 4}, {0, k - 3}, {0, k - 2}, {n, 0}};
    for (const auto& s : steps) {
        if (s.expected < 0 || s.expected >= n) {
            continue;
        }
        bool direct = false;
        if (s.count > 0) {
            d->RecyclePackets();
            ASSERT_TRUE(d->StepBack(s.count)) << "step back " << s.count;
        } else {
            ASSERT_TRUE(d->DecodeNextFrame(&direct));
        }
        ExpectFrame(c, owner.Last(), s.expected,
                    s.count > 0 ? "step back " + std::to_string(s.count) : "step forward");
    }
}

// Playing from a seek gives every later frame once, in order, up to the file's last one.
TEST_P(RealWorld, PlaysEveryFrameToTheEnd) {
    const Clip& c = GetParam();
    const std::vector<RefFrame>& ref = Reference(c);
    const int n = static_cast<int>(ref.size());
    const int from = std::max(0, n - 30);
    RecordingOwner owner;
    OpenedDecoder d(owner, RwClip(c.name));
    ASSERT_TRUE(d->SeekAndDecode(ref[from].time, ref[from].time));
    ExpectFrame(c, owner.Last(), from, "the seek");
    VelaAVFrameWrap frame;
    int expected = from + 1;
    for (int idle = 0; idle < 3 && expected <= n;) {
        double t = -1;
        if (d->DecodeVideoFrame(&t, &frame)) {
            ASSERT_LT(expected, n) << "more frames than FFmpeg gives";
            ExpectFrame(c, {t, frame, -1}, expected++, "playing");
            idle = 0;
            continue;
        }
        idle += owner.endOfFile > 0;
        d->ReadPackets();
    }
    EXPECT_EQ(expected, n) << "frames missing at the end";
    EXPECT_GE(owner.endOfFile, 1);
}

// The window's frames: RGBA converted in the decoder with the stream's own matrix and range.
TEST_P(RealWorld, RgbaForTheWindowInTheStreamsColours) {
    const Clip& c = GetParam();
    RecordingOwner owner;
    OpenedDecoder d(owner, RwClip(c.name), 0, 0, 0, kSoftware, kRgba);
    const std::vector<RefFrame>& ref = Reference(c);
    const int k = static_cast<int>(ref.size()) / 2;
    ASSERT_TRUE(d->SeekAndDecode(ref[k].time, ref[k].time));
    ASSERT_EQ(owner.Last().frame.GetFormat(), AV_PIX_FMT_RGBA);
    ExpectFrame(c, owner.Last(), k, "rgba");
}

INSTANTIATE_TEST_SUITE_P(Clips, RealWorld, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<Clip>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

// A clip whose shape differs from the programme's frame: fitted inside it, shape kept,
// black around it (a 4:3 picture in 16:9, a portrait one in landscape, a wide one in 4:3).
TEST(RealWorldFit, OtherShapesAreFittedWithBlackAround) {
    const struct {
        const char* clip;
        int width, height;  // the programme's
        int x, y, w, h;     // where the picture lands
    } cases[] = {
        {"h264_709.mkv", 640, 360, 80, 0, 480, 360},
        {"hevc_rot90.mp4", 640, 360, 218, 0, 202, 360},  // 202.5 wide: the nearest even
        {"vp8.webm", 320, 240, 0, 30, 320, 180},
    };
    for (const auto& f : cases) {
        SCOPED_TRACE(f.clip);
        const Clip* c = nullptr;
        for (const Clip& k : kClips) {
            c = std::string(k.name) == f.clip ? &k : c;
        }
        ASSERT_TRUE(c);
        for (bool rgba : {false, true}) {
            SCOPED_TRACE(rgba ? "rgba" : "yuv");
            RecordingOwner owner;
            OpenedDecoder d(owner, RwClip(f.clip), f.width, f.height, 0, kSoftware, rgba);
            ASSERT_TRUE(d->SeekAndDecode(0.0, 0.0));
            const Rgb rgb = RgbOf(owner.Last().frame);
            ASSERT_EQ(rgb.width, f.width);
            ASSERT_EQ(rgb.height, f.height);
            // The picture, against the reference made at the fitted size.
            const std::vector<RefFrame> ref =
                DecodeReference(RwClip(f.clip), c->rotation, f.w, f.h);
            ASSERT_FALSE(ref.empty());
            EXPECT_GE(Psnr(Crop(rgb, f.x, f.y, f.w, f.h), ref[0].rgb), c->minPsnr - 4.0);
            // Black everywhere else, but for the four pixels next to the picture that its chroma,
            // interpolated to every pixel, reaches.
            int lit = 0;
            for (int y = 0; y < rgb.height; ++y) {
                for (int x = 0; x < rgb.width; ++x) {
                    if (x >= f.x - 4 && x < f.x + f.w + 4 && y >= f.y - 4 && y < f.y + f.h + 4) {
                        continue;
                    }
                    const uint8_t* p = &rgb.pixels[(static_cast<size_t>(y) * rgb.width + x) * 3];
                    lit += p[0] > 2 || p[1] > 2 || p[2] > 2;
                }
            }
            EXPECT_EQ(lit, 0) << "pixels outside the picture that are not black";
        }
    }
}

// The GPU path: the YUV shader converts with the frame's matrix and range.
TEST(RealWorldGpu, ShaderConvertsInTheStreamsColours) {
    VelaGLContext context;
    ASSERT_TRUE(context.isAvailable());
    std::unique_ptr<EffectRenderer> renderer;
    {
        VelaGLContext::Scoped scope(context);
        ASSERT_NE(mediafilter_init(), 0);
        renderer = std::make_unique<EffectRenderer>(&context, nullptr);
    }
    for (const char* name : {"h264_709.mkv", "mjpeg_full.avi", "h264_10bit.mkv", "ps.mpg"}) {
        SCOPED_TRACE(name);
        const Clip* c = nullptr;
        for (const Clip& k : kClips) {
            c = std::string(k.name) == name ? &k : c;
        }
        ASSERT_TRUE(c);
        RecordingOwner owner;
        OpenedDecoder d(owner, RwClip(name));
        const std::vector<RefFrame>& ref = Reference(*c);
        const int k = static_cast<int>(ref.size()) / 2;
        ASSERT_TRUE(d->SeekAndDecode(ref[k].time, ref[k].time));
        renderer->render(1000.0 * ref[k].time, owner.Last().frame);
        VelaWGLImage& image = *renderer->outputImage();
        ASSERT_EQ(image.width(), c->width);
        ASSERT_EQ(image.height(), c->height);
        std::vector<uint8_t> rgba(static_cast<size_t>(c->width) * c->height * 4);
        {
            VelaGLContext::Scoped scope(context);
            auto binder = image.bindAsFramebuffer();
            ASSERT_TRUE(binder.isBound());
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadPixels(0, 0, c->width, c->height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        }
        Rgb rgb;
        rgb.width = c->width;
        rgb.height = c->height;
        for (size_t i = 0; i < rgba.size(); i += 4) {
            rgb.pixels.insert(rgb.pixels.end(), &rgba[i], &rgba[i] + 3);
        }
        const double own = Psnr(rgb, ref[k].rgb);
        EXPECT_GE(own, c->minPsnr);
        std::printf("GPU %-16s %.1f dB\n", name, own);
    }
    VelaGLContext::Scoped scope(context);
    renderer.reset();
}

// Sound: the stream a player plays (the default one, after a data stream, ...) mixed down by
// its own layout, at FFmpeg's level for the same stream mixed down to stereo.
TEST(RealWorldSound, LevelMatchesFfmpegs) {
    const struct {
        const char* name;
        int stream, rate, channels;  // the stream chosen, as the clip's description gives it
    } clips[] = {
        {"ps.mpg", 2, 48000, 1},          // after a navigation stream and the video
        {"ts_3600.ts", 1, 48000, 1},      //
        {"cut.ts", 1, 48000, 1},          //
        {"frag_66.mp4", 1, 48000, 1},     //
        {"bframes.avi", 1, 48000, 1},     // MP3
        {"mjpeg_full.avi", 1, 11025, 1},  // 8-bit PCM
        {"aac51.mp4", 1, 48000, 6},       // 5.1 mixed down
        {"flac96.mkv", 1, 96000, 4},      // 24-bit quad: only its back channels sound
        {"two_audio.mkv", 2, 48000, 1},   // the second stream is the default one
        {"sar.mkv", 1, 48000, 1},
    };
    for (const auto& clip : clips) {
        const char* name = clip.name;
        SCOPED_TRACE(name);
        double expected = 0;
        std::ifstream(RwClip(std::string(name) + ".level")) >> expected;
        ASSERT_LT(expected, 0.0) << "no level for the clip";
        RecordingOwner owner;
        OpenedDecoder d(owner, RwClip(name));
        ASSERT_TRUE(d.opened);
        const StreamInfo& info = d->GetStreamInfo();
        EXPECT_EQ(info.audioStream, clip.stream);
        EXPECT_EQ(info.sampleRate, clip.rate);
        EXPECT_EQ(info.channels, clip.channels);
        EXPECT_EQ(owner.sampleRate, clip.rate);
        ASSERT_TRUE(d->SeekAndDecode(0.0, 0.0));
        double sum = 0;
        size_t count = 0;
        for (int idle = 0; idle < 3;) {
            int bytes = 0;
            double t = 0;
            const uint8_t* chunk = d->DecodeAudio(&t, &bytes);
            if (chunk) {
                ASSERT_LE(bytes, d->GetAudioBufferSize());
                const int16_t* s = reinterpret_cast<const int16_t*>(chunk);
                for (int i = 0; i < bytes / 2; ++i) {
                    sum += static_cast<double>(s[i]) * s[i];
                }
                count += static_cast<size_t>(bytes / 2);
                idle = 0;
                continue;
            }
            idle += owner.endOfFile > 0;
            d->ReadPackets();  // the video queue only grows: these clips are a few seconds
        }
        ASSERT_GT(count, 0u);
        const double level = 10.0 * std::log10(sum / count / (32768.0 * 32768.0));
        EXPECT_NEAR(level, expected, 0.5);
        std::printf("sound %-16s %.1f dBFS (FFmpeg %.1f)\n", name, level, expected);
    }
}

// Through the engine: an entry given in the file's own time plays its frames, in order, from
// the first at its start to the last before its end, and the programme ends.
class Host : public IPlayerCallback {
public:
    void OnLoadMetaData(Player*, int) override {}
    void OnPlay(Player*) override {}
    void OnPause(Player*) override {}
    void OnTimeUpdate(Player* player) override {
        const double t = player->GetCurrentTime();
        std::lock_guard<std::mutex> lock(mutex);
        if (!ended) {
            earliest = std::min(earliest, t);
            latest = std::max(latest, t);
        }
    }
    void OnSeekTimeUpdate(Player*, bool) override {}
    void OnAudioTime(double) override { ended = true; }
    void OnCacheFrame(VelaAVFrameWrap frame) override {
        const int number = NumberOf(RgbOf(frame));
        std::lock_guard<std::mutex> lock(mutex);
        if (!ended) {
            numbers.push_back(number);
        }
    }
    void OnShowFrame() override {}
    std::vector<int> Numbers() {
        std::lock_guard<std::mutex> lock(mutex);
        return numbers;
    }
    std::atomic<bool> ended{false};
    // The file times reported while playing (the host's progress).
    double earliest = 1e300;  // --- protected by mutex (read after Shutdown)
    double latest = -1e300;

private:
    std::mutex mutex;
    std::vector<int> numbers;
};

TEST(RealWorldEngine, EntriesInTheFilesOwnTimePlayToTheirEnd) {
    const struct {
        const char* clip;
        double from, to;  // after the clip's first frame
    } cases[] = {
        {"ts_3600.ts", 0.2, 1.2},     {"frag_66.mp4", 1.0, 2.0},    {"ps.mpg", 0.5, 1.5},
        {"bframes.avi", 2.0, 10.0},  // past its end: to its last frame
        {"vp8.webm", 0.0, 10.0},     // video only, to its last frame
        {"two_frames.mp4", 0.0, 1.0}, {"one_frame.webm", 0.0, 1.0},
    };
    for (const auto& e : cases) {
        SCOPED_TRACE(e.clip);
        const Clip* c = nullptr;
        for (const Clip& k : kClips) {
            c = std::string(k.name) == e.clip ? &k : c;
        }
        ASSERT_TRUE(c);
        const std::vector<RefFrame>& ref = Reference(*c);
        ASSERT_FALSE(ref.empty());
        const double start = ref[0].time + e.from;
        const double end = ref[0].time + e.to;
        const int first = FrameAt(ref, start);
        int last = FrameAt(ref, end);
        last = last < 0 ? static_cast<int>(ref.size()) - 1 : last - 1;
        Host host;
        Player player;
        player.Init(&host, false, false, false);
        ASSERT_TRUE(player.AppendVideo(RwClip(e.clip).c_str(), start, end));
        for (int waited = 0; !host.ended && waited < 20000; waited += 5) {
            platform::SleepAlertable(5);
        }
        EXPECT_TRUE(host.ended) << "the programme did not end";
        player.Shutdown();
        std::vector<int> numbers = host.Numbers();
        if (numbers.size() > 1 && numbers.back() == first) {
            numbers.pop_back();  // the rewind to the programme's start, shown before the end
        }
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(numbers.front(), first);
        EXPECT_EQ(numbers.back(), last);
        for (size_t i = 1; i < numbers.size(); ++i) {
            EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "frames out of order";
        }
        // The progress the host sees stays in the entry, in the file's own time.
        ASSERT_GE(host.latest, host.earliest) << "no progress reported";
        EXPECT_GE(host.earliest, start - 0.05);
        EXPECT_LE(host.latest, std::min(end, ref.back().time) + 0.05);
    }
}

// A file of one frame ends at the clock's first expiry after play starts, which may come as
// soon as the clock is started: the host still sees its progress, in the entry's time, before
// the programme ends. Many players in turn, so that the threads meet in different orders (on
// one core, time reports turned on only after the clock started lost it in the first rounds).
TEST(RealWorldEngine, OneFrameFileReportsItsProgressBeforeItEnds) {
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        Host host;
        Player player;
        player.Init(&host, false, false, false);
        ASSERT_TRUE(player.AppendVideo(RwClip("one_frame.webm").c_str(), 0, 1.0));
        for (int waited = 0; !host.ended && waited < 20000; waited += 5) {
            platform::SleepAlertable(5);
        }
        EXPECT_TRUE(host.ended) << "the programme did not end";
        player.Shutdown();
        ASSERT_GE(host.latest, host.earliest) << "no progress reported";
        EXPECT_GE(host.earliest, 0);
        EXPECT_LE(host.latest, 0.05);
    }
}

class PrintPsnr : public ::testing::Environment {
public:
    void TearDown() override {
        for (const auto& [clip, psnr] : WorstPsnr()) {
            std::printf("CPU %-16s worst %.1f dB\n", clip.c_str(), psnr);
        }
    }
};
const auto* const kPrintPsnr = ::testing::AddGlobalTestEnvironment(new PrintPsnr);

}  // namespace
