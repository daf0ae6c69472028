#pragma once

// What the decoder tests share: the decoder's owner (it records every report), a look inside
// the decoder's queues and flags, the clips with ffprobe's list of their frame times, and a
// listening socket that counts connections.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "decoder/FileDecoder.h"
#include "support/Clips.h"
#include "support/FrameNumber.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

// Names for the two flags of Open at the call sites.
constexpr bool kHardware = true;
constexpr bool kSoftware = false;
constexpr bool kRgba = true;
constexpr bool kCodecFormat = false;

// A file's bytes ("" when it cannot be read), and writing them.
inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline bool WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Index of the first frame at or after t (ffprobe prints six decimals), or -1.
inline int FirstFrameAtOrAfter(const std::vector<double>& times, double t) {
    for (size_t i = 0; i < times.size(); ++i) {
        if (times[i] >= t - 5e-7) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The frame number drawn into a delivered picture (planar YUV or packed RGBA), or -1.
inline int NumberOf(const VelaAVFrameWrap& frame) {
    const AVFrame* f = frame.GetFrame();
    if (!f || !f->data[0] || f->width <= 0 || f->height <= 0) {
        return -1;
    }
    const uint8_t* row = f->data[0] + static_cast<ptrdiff_t>(f->height / 2) * f->linesize[0];
    if (f->format == AV_PIX_FMT_RGBA) {
        return FrameNumberFromRgba(row, f->width);
    }
    if (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_NV12) {
        return FrameNumberFromLuma(row, f->width);
    }
    return -1;
}

// The decoder's owner: records what the decoder reports; answers the reading questions with
// the functions a test sets. Safe to call from several threads.
class RecordingOwner : public IDecoderCallback {
public:
    struct Frame {
        double seconds;
        VelaAVFrameWrap frame;
        int number;
    };

    std::function<bool()> videoAnswer = [] { return true; };
    std::function<bool()> audioAnswer = [] { return true; };
    // Runs inside OnVideoFrame (the decoder's codec lock is held: it must not call the
    // decoder's video operations).
    std::function<void(double, const VelaAVFrameWrap&)> onFrame;

    int videoCodec = -1, videoWidth = 0, videoHeight = 0, videoOpened = 0;
    int channels = 0, sampleRate = 0, bytesPerSample = 0, bufferBytes = 0, audioOpened = 0;
    std::atomic<int> videoPackets{0}, audioPackets{0}, endOfFile{0};

    void OnVideoStreamOpened(int codec, int width, int height) override {
        videoCodec = codec;
        videoWidth = width;
        videoHeight = height;
        ++videoOpened;
    }
    void OnAudioStreamOpened(int ch, int rate, int bps, int bytes) override {
        channels = ch;
        sampleRate = rate;
        bytesPerSample = bps;
        bufferBytes = bytes;
        ++audioOpened;
    }
    bool OnVideoPacketQueued() override {
        ++videoPackets;
        return videoAnswer();
    }
    bool OnAudioPacketQueued() override {
        ++audioPackets;
        return audioAnswer();
    }
    void OnVideoFrame(double seconds, VelaAVFrameWrap frame) override {
        if (onFrame) {
            onFrame(seconds, frame);
        }
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back({seconds, frame, NumberOf(frame)});
    }
    void OnEndOfFile() override { ++endOfFile; }

    std::vector<Frame> Frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
    Frame Last() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.empty() ? Frame{-1, VelaAVFrameWrap(), -1} : frames.back();
    }
    size_t FrameCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
    void ClearFrames() {
        std::lock_guard<std::mutex> lock(mutex);
        frames.clear();
    }

private:
    std::mutex mutex;
    std::vector<Frame> frames;
};

// Reads the decoder's private state (it names this class its friend).
class ClipDecoderProbe {
public:
    // The decoder of real files (ClipDecoder::Create).
    explicit ClipDecoderProbe(ClipDecoder* d) : d(static_cast<FileDecoder*>(d)) {}
    size_t VideoQueued() { return Queued(reader().video); }
    size_t AudioQueued() { return Queued(reader().audio); }
    size_t Pooled() {
        std::lock_guard<std::mutex> lock(reader().poolLock);
        return reader().pool.size();
    }
    // True when every pooled shell holds no data.
    bool PoolEmptyShells() {
        std::lock_guard<std::mutex> lock(reader().poolLock);
        for (AVPacket* p : reader().pool) {
            if (p->data || p->size || p->buf) {
                return false;
            }
        }
        return true;
    }
    int Allocated() const { return reader().packetsAllocated; }
    bool HasReadPacket() const { return reader().readPacket != nullptr; }
    bool VideoWanted() const { return reader().video.wanted; }
    bool AudioWanted() const { return reader().audio.wanted; }
    bool HasScaler() const { return video().converter.Converts(); }
    bool HasHardwareDevice() const { return video().hardwareDevice != nullptr; }
    int VideoThreads() const { return video().codec ? video().codec->thread_count : 0; }
    // The threads of the codec that stopping seeks decode with; 0 while it is not open.
    int SeekThreads() const { return video().seekCodec ? video().seekCodec->thread_count : 0; }
    bool FrameThreaded() const {
        return video().codec && (video().codec->active_thread_type & FF_THREAD_FRAME);
    }
    std::vector<double> History() {
        std::lock_guard<std::mutex> lock(video().codecLock);
        return video().history;
    }
    bool IsClosed() const {
        return !reader().demuxer && !video().codec && !d->audio.codec && !reader().readPacket &&
               !d->audio.resampler && !d->audio.buffer && !video().converter.Converts() &&
               reader().pool.empty();
    }

private:
    static size_t Queued(PacketReader::Queue& q) {
        std::lock_guard<std::mutex> lock(q.lock);
        return q.packets.size();
    }
    PacketReader& reader() const { return d->reader; }
    VideoDecoder& video() const { return d->video; }
    FileDecoder* d;
};

// A decoder opened on a clip for one test; closed and released at the end.
class OpenedDecoder {
public:
    OpenedDecoder(RecordingOwner& owner, const std::string& path, int width = 0, int height = 0,
                  int rate = 0, bool hardware = false, bool rgba = false)
        : decoder(ClipDecoder::Create(&owner)) {
        opened = decoder->Open(path.c_str(), width, height, rate, hardware, rgba);
    }
    ~OpenedDecoder() {
        decoder->Close();
        EXPECT_TRUE(ClipDecoderProbe(decoder).IsClosed());
        decoder->Close();  // a second Close does nothing
        EXPECT_EQ(decoder->Release(), 0);
    }
    OpenedDecoder(const OpenedDecoder&) = delete;
    OpenedDecoder& operator=(const OpenedDecoder&) = delete;
    ClipDecoder* operator->() const { return decoder; }
    ClipDecoder* get() const { return decoder; }
    ClipDecoderProbe probe() const { return ClipDecoderProbe(decoder); }

    bool opened = false;

private:
    ClipDecoder* decoder;
};

// Plays the video side as the engine's clock does: DecodeVideoFrame, and when it has nothing,
// ReadPackets, until end of file. Returns the frame numbers and times in order.
struct Played {
    std::vector<int> numbers;
    std::vector<double> times;
};
inline Played PlayVideo(ClipDecoder* decoder, RecordingOwner& owner, int limit = 100000) {
    Played played;
    VelaAVFrameWrap frame;
    int idle = 0;
    while (static_cast<int>(played.numbers.size()) < limit && idle < 3) {
        double t = -1;
        if (decoder->DecodeVideoFrame(&t, &frame)) {
            played.numbers.push_back(NumberOf(frame));
            played.times.push_back(t);
            idle = 0;
            continue;
        }
        if (owner.endOfFile > 0) {
            ++idle;  // the codec has been drained: nothing more comes
        }
        decoder->ReadPackets();
    }
    return played;
}

// A listening socket on 127.0.0.1 that tells whether anybody connected.
class Listener {
public:
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd, 8), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool Connected() const {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 100) > 0;
    }
    // Accepts (and closes) every connection made so far; a connect to the loopback address has
    // completed in the kernel by the time the connecting call returns, so nothing is missed.
    int Accepted() {
        int n = 0;
        for (int c; (c = accept(fd, nullptr, nullptr)) >= 0; ++n) {
            close(c);
        }
        return n;
    }
    int port = 0;

private:
    int fd = -1;
};
