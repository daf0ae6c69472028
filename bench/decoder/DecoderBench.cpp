// The clip decoder on the 1080p clip against the least work FFmpeg needs for the same result,
// measured side by side in one run:
//   - decode throughput: DecodeVideoFrame (with ReadPackets) against a plain read/send/receive
//     loop with the same thread settings, and the plain loop with 1, 2, 4 and 8 threads;
//   - frame-accurate seek: SeekAndDecode(t, t) against av_seek_frame to the key frame, a flush
//     and decoding forward to the first frame at or after t;
//   - StepBack(1) inside a key-frame interval and at a key frame (rebuild).
//
//   decoder_bench [clip] [repetitions]   (default: $VELA_TEST_CLIPS/h264_1080p.mp4, 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "decoder/ClipDecoder.h"
#include "decoder/DecoderThreads.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

double MedianMs(int repetitions, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The least FFmpeg needs: one demuxer, one decoder, no queues, no conversion.
class PlainDecoder {
public:
    PlainDecoder(const char* path, int threads) {
        avformat_open_input(&fmt, path, nullptr, nullptr);
        avformat_find_stream_info(fmt, nullptr);
        const AVCodec* dec = nullptr;
        stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &dec, 0);
        ctx = avcodec_alloc_context3(dec);
        avcodec_parameters_to_context(ctx, fmt->streams[stream]->codecpar);
        ctx->pkt_timebase = fmt->streams[stream]->time_base;
        ctx->thread_count = threads;
        ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        avcodec_open2(ctx, dec, nullptr);
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
    }
    ~PlainDecoder() {
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
    }
    // Decodes every frame from the start; returns how many.
    int DecodeAll() {
        av_seek_frame(fmt, stream, 0, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(ctx);
        int frames = 0;
        bool ended = false;
        for (;;) {
            const int r = avcodec_receive_frame(ctx, frame);
            if (r == 0) {
                ++frames;
                continue;
            }
            if (r == AVERROR_EOF) {
                return frames;
            }
            if (ended) {
                return frames;
            }
            if (!Feed()) {
                avcodec_send_packet(ctx, nullptr);
                ended = true;
            }
        }
    }
    // Seeks to the key frame at or before t and decodes to the first frame at or after t.
    bool Seek(double t) {
        const AVRational tb = fmt->streams[stream]->time_base;
        av_seek_frame(fmt, stream, av_rescale_q(static_cast<int64_t>(t * 1e6), {1, 1000000}, tb),
                      AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(ctx);
        bool ended = false;
        for (;;) {
            const int r = avcodec_receive_frame(ctx, frame);
            if (r == 0) {
                if (static_cast<double>(frame->best_effort_timestamp) * tb.num / tb.den >= t) {
                    return true;
                }
                continue;
            }
            if (r == AVERROR_EOF || ended) {
                return false;
            }
            if (!Feed()) {
                avcodec_send_packet(ctx, nullptr);
                ended = true;
            }
        }
    }

private:
    bool Feed() {
        while (av_read_frame(fmt, pkt) >= 0) {
            const bool video = pkt->stream_index == stream;
            const bool sent = video && avcodec_send_packet(ctx, pkt) == 0;
            av_packet_unref(pkt);
            if (sent) {
                return true;
            }
        }
        return false;
    }

    AVFormatContext* fmt = nullptr;
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;
};

// The decoder's owner as the engine is: it accepts every packet and keeps the last frame.
class BenchOwner : public IDecoderCallback {
public:
    void OnVideoStreamOpened(int, int, int) override {}
    void OnAudioStreamOpened(int, int, int, int) override {}
    bool OnVideoPacketQueued() override { return true; }
    bool OnAudioPacketQueued() override { return true; }
    void OnVideoFrame(double seconds, VelaAVFrameWrap frame) override {
        last = frame;
        lastSeconds = seconds;
        ++frames;
    }
    void OnEndOfFile() override { ++endOfFile; }

    VelaAVFrameWrap last;
    double lastSeconds = -1;
    int frames = 0;
    int endOfFile = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("VELA_TEST_CLIPS");
    const std::string path =
        argc > 1 ? argv[1] : std::string(dir ? dir : VELA_DEFAULT_CLIPS) + "/h264_1080p.mp4";
    const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const int threads = VideoDecodeThreads();
    std::printf("clip %s, %d repetitions (medians), decoder threads %d of %u cores\n\n",
                path.c_str(), reps, threads, std::thread::hardware_concurrency());

    BenchOwner owner;
    ClipDecoder* decoder = ClipDecoder::Create(&owner);
    if (!decoder->Open(path.c_str(), 0, 0, 0, false, false)) {
        std::fprintf(stderr, "cannot open %s (video and audio needed)\n", path.c_str());
        decoder->Close();
        decoder->Release();
        return 1;
    }

    // Decode throughput.
    int frames = 0;
    auto playAll = [&] {
        decoder->RecyclePackets();
        owner.endOfFile = 0;
        decoder->SeekAndDecode(0.0, 0.0);
        frames = 1;
        VelaAVFrameWrap frame;
        double t;
        int idle = 0;
        while (idle < 2) {
            if (decoder->DecodeVideoFrame(&t, &frame)) {
                ++frames;
                idle = 0;
                continue;
            }
            if (owner.endOfFile) {
                ++idle;
            }
            decoder->ReadPackets();
        }
    };
    playAll();  // warm-up
    std::printf("decode throughput (whole clip, frames per second)\n");
    int plainFrames = 0;
    for (int n : {1, 2, 4, 8}) {
        PlainDecoder plain(path.c_str(), n);
        plain.DecodeAll();
        const double ms = MedianMs(reps, [&] { plainFrames = plain.DecodeAll(); });
        std::printf("  plain FFmpeg loop, %d thread(s):  %7.1f fps\n", n, plainFrames * 1000 / ms);
    }
    // Side by side: each repetition times the plain loop and then the decoder.
    PlainDecoder plain(path.c_str(), threads);
    std::vector<double> a, b;
    for (int i = 0; i < reps; ++i) {
        b.push_back(MedianMs(1, [&] { plainFrames = plain.DecodeAll(); }));
        a.push_back(MedianMs(1, playAll));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    const double ours = frames * 1000 / a[a.size() / 2];
    const double base = plainFrames * 1000 / b[b.size() / 2];
    std::printf(
        "  side by side, %d thread(s): DecodeVideoFrame %7.1f fps (%d frames), plain "
        "%7.1f fps (%d frames): %.2f x, goal >= 0.95\n\n",
        threads, ours, frames, base, plainFrames, ours / base);

    // Seeks, side by side.
    std::printf("frame-accurate seek (ms; key frames every 2 s)\n");
    PlainDecoder plainSeek(path.c_str(), threads);
    for (double t : {0.0, 0.96, 1.96, 3.0, 3.96}) {
        std::vector<double> a, b;
        for (int i = 0; i < reps; ++i) {
            a.push_back(MedianMs(1, [&] {
                decoder->RecyclePackets();
                decoder->SeekAndDecode(t, t);
            }));
            b.push_back(MedianMs(1, [&] { plainSeek.Seek(t); }));
        }
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        const double ours = a[a.size() / 2], plain = b[b.size() / 2];
        std::printf("  t = %.2f s:  SeekAndDecode %7.2f   plain %7.2f   (%.3f x, goal <= 1.05)\n",
                    t, ours, plain, ours / plain);
    }

    // Steps back by one frame.
    std::printf("\nStepBack(1) (ms)\n");
    for (double t : {3.0, 2.0}) {
        std::vector<double> a;
        for (int i = 0; i < reps; ++i) {
            decoder->RecyclePackets();
            decoder->SeekAndDecode(t, t);
            decoder->RecyclePackets();
            a.push_back(MedianMs(1, [&] { decoder->StepBack(1); }));
        }
        std::sort(a.begin(), a.end());
        std::printf("  from the frame at %.2f s%s:  %7.2f  (delivered %.2f s)\n", t,
                    t == 2.0 ? " (a key frame: rebuild)" : "", a[a.size() / 2], owner.lastSeconds);
    }

    decoder->Close();
    decoder->Release();
    return 0;
}
