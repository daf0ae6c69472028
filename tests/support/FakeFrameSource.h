#pragma once

// A frame source of made-up files for driving the engine without media: each file is a run of
// numbered pictures at a fixed rate, a key frame every few, no sound. Pictures carry their number
// as the test clips do (FrameNumber.h), so the engine's reports read the same. It keeps the
// decoder's contract as the engine uses it (ClipDecoder): packets queued one by one by
// ReadPackets, frames in order from DecodeVideoFrame, exact seeks from the key frame before
// with the passed frames reported, steps back through what was decoded since the seek, groups
// decoded before a frame, spans for reverse play, and requests superseded between frames.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "decoder/ClipDecoder.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

struct FakeClip {
    int frames = 50;
    double fps = 25;
    int keyEvery = 10;   // a key frame at every multiple
    int numberFrom = 0;  // the number the first picture carries
    // A packet of sound after each picture's (silence, in chunks the engine's ring takes one a
    // buffer; with no device open the ring fills and stays full).
    bool sound = false;
    // The reader's note that the clock wants video is lost: as when a read that ended on a
    // video packet clears it just after the clock, finding no frame, has set it.
    bool videoWantLost = false;
};

// The files the fake sources open, by path. Made before the player, outlives it.
class FakeFiles {
public:
    void Add(const std::string& path, FakeClip clip) {
        std::lock_guard<std::mutex> lock(mutex);
        clips[path] = clip;
    }
    bool Find(const std::string& path, FakeClip* clip) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = clips.find(path);
        if (it == clips.end()) {
            return false;
        }
        *clip = it->second;
        return true;
    }
    // Seeks made from the file (SeekAndDecode, DecodeBefore, DecodeSpan, StepBack that reads
    // again): what the frame cache spares.
    std::atomic<int> seeks{0};

private:
    std::mutex mutex;
    std::map<std::string, FakeClip> clips;
};

class FakeFrameSource final : public ClipDecoder {
public:
    static constexpr int kWidth = 64;
    static constexpr int kHeight = 16;

    FakeFrameSource(IDecoderCallback* owner, FakeFiles& files) : owner(owner), files(files) {}

    int AddRef() override { return refs.fetch_add(1) + 1; }
    int Release() override {
        const int left = refs.fetch_sub(1) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    bool Open(const char* path, int, int, int, bool, bool, AVFormatContext*) override {
        info.file = path ? path : "";
        if (!path || !files.Find(path, &clip)) {
            error = DecoderError::NotFound;
            return false;
        }
        info.codec = "fake";
        info.frameRate = clip.fps;
        info.frameDuration = 1 / clip.fps;
        info.codedWidth = info.displayWidth = kWidth;
        info.codedHeight = info.displayHeight = kHeight;
        info.fileDuration = clip.frames / clip.fps;
        stream.videoStream = 0;
        stream.videoCodecName = "fake";
        stream.codedWidth = stream.displayWidth = kWidth;
        stream.codedHeight = stream.displayHeight = kHeight;
        stream.frameRate = clip.fps;
        stream.duration = clip.frames / clip.fps;
        owner->OnVideoStreamOpened(0, kWidth, kHeight);
        return true;
    }
    void Close() override {}
    AVFormatContext* TakeDemuxer() override { return nullptr; }
    void OpenToDescribeOnly() override {}
    const ClipInfo& Info() const override { return info; }
    DecoderError Error() const override { return error; }
    const StreamInfo& GetStreamInfo() const override { return stream; }

    void ReadPackets() override {
        for (;;) {
            bool soundPacket = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                soundPacket = clip.sound && soundNext;
                if (soundPacket) {
                    soundQueue.push_back(TimeOf(readTo - 1));
                    soundNext = false;
                } else if (readTo >= clip.frames) {
                    break;
                } else {
                    ++readTo;
                    soundNext = clip.sound;
                }
            }
            // As the real reader: a side that has enough is not wanted until its consumer
            // asks again; reading stops when neither side is wanted.
            if (soundPacket) {
                if (owner->OnAudioPacketQueued()) {
                    soundWanted = false;
                    if (!videoWanted) {
                        return;
                    }
                }
            } else if (owner->OnVideoPacketQueued()) {
                videoWanted = false;
                if (!clip.sound || !soundWanted) {
                    return;
                }
            }
        }
        owner->OnEndOfFile();
    }
    void RecyclePackets() override {
        std::lock_guard<std::mutex> lock(mutex);
        readTo = next;
        soundQueue.clear();
        soundNext = false;
        videoWanted = soundWanted = true;
    }
    bool DecodeVideoFrame(double* seconds, VelaAVFrameWrap* frame) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (next >= readTo) {
            if (!clip.videoWantLost) {
                videoWanted = true;
            }
            return false;
        }
        *seconds = TimeOf(next);
        *frame = Picture(next);
        Decoded(next);
        ++next;
        return true;
    }

    bool SeekAndDecode(double target, double minimum, bool stopAtTarget,
                       Interim* /*interim*/) override {
        ++files.seeks;
        int want = IndexAt(std::max(target, minimum));
        std::unique_lock<std::mutex> lock(mutex);
        historyFrom = KeyAtOrBefore(std::min(want, clip.frames - 1));
        for (int i = historyFrom; i < std::min(want, clip.frames); ++i) {
            if (owner->RequestSuperseded()) {
                return Stopped();
            }
            Pass(i);
        }
        if (want >= clip.frames) {
            // Past the last picture: nothing delivered; a step back of 0 gives the last one.
            lastDecoded = clip.frames - 1;
            next = readTo = clip.frames;
            lock.unlock();
            owner->OnEndOfFile();
            return false;
        }
        if (owner->RequestSuperseded()) {
            return Stopped();
        }
        Deliver(want);
        if (stopAtTarget) {
            // The decoder then stands nowhere: a few frames after it are passed, and the next
            // picture is not the one after the frame delivered.
            for (int i = want + 1; i < std::min(want + 3, clip.frames); ++i) {
                Pass(i);
            }
            next = readTo = std::min(want + 3, clip.frames);
        }
        return true;
    }
    bool ShowKeyFrame(double, double, double, double*) override { return false; }
    void ReleaseSeekCodec() override {}
    void PrepareSeekCodec() override {}
    bool StepBack(int count) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (lastDecoded < 0) {
            return false;
        }
        const int want = std::max(0, lastDecoded - count);
        if (want < historyFrom) {
            ++files.seeks;  // the group before is decoded again
            historyFrom = KeyAtOrBefore(want);
        }
        Deliver(want);
        return true;
    }
    bool DecodeNextFrame(bool* readDirectly) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (next >= clip.frames) {
            return false;
        }
        if (next >= readTo) {
            *readDirectly = true;
        }
        Deliver(next);
        return true;
    }
    bool DecodeSpan(double from, double to, const FrameSink& sink, double* first) override {
        ++files.seeks;
        std::lock_guard<std::mutex> lock(mutex);
        const int key = KeyAtOrBefore(std::min(IndexAtOrBefore(from), clip.frames - 1));
        *first = TimeOf(key);
        int i = key;
        for (; i < clip.frames && TimeOf(i) <= to + kEpsilon * kEpsilon; ++i) {
            if (!sink(TimeOf(i), Picture(i))) {
                ++i;
                break;
            }
        }
        historyFrom = i;  // the step history is left empty
        lastDecoded = -1;
        next = readTo = i;
        return i > key;
    }
    bool DecodeBefore(double before, bool /*resume*/, int after) override {
        std::lock_guard<std::mutex> lock(mutex);
        const int at = std::min(IndexAt(before), clip.frames);
        if (at <= 0) {
            return false;
        }
        ++files.seeks;
        historyFrom = KeyAtOrBefore(at - 1);
        for (int i = historyFrom; i < at; ++i) {
            if (owner->RequestSuperseded()) {
                return Stopped();
            }
            Pass(i);
        }
        for (int i = at; i <= at + after && i < clip.frames; ++i) {
            if (owner->RequestSuperseded()) {
                break;  // the frames after are a bonus: still a success
            }
            Pass(i);
        }
        return true;
    }
    bool PreviousFrameTime(double t, double* previous) override {
        std::lock_guard<std::mutex> lock(mutex);
        const int i = IndexAt(t);
        if (i <= historyFrom || i > lastDecoded + 1 || i >= clip.frames) {
            return false;
        }
        *previous = TimeOf(i - 1);
        return true;
    }

    uint8_t* DecodeAudio(double* seconds, int* bytes) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (soundQueue.empty()) {
            soundWanted = true;
            return nullptr;
        }
        *seconds = soundQueue.front();
        soundQueue.pop_front();
        *bytes = static_cast<int>(sizeof(silence));
        return silence;
    }
    // A chunk fills what is left of a buffer: each one goes out as a buffer of its own.
    int GetAudioBufferSize() override { return clip.sound ? 64 * 1024 : 0; }
    double DecodedSoundEnd() const override { return -HUGE_VAL; }
    double StatedSoundEnd() const override { return -HUGE_VAL; }

    // The picture of frame `i`, numbered from the clip's numberFrom.
    VelaAVFrameWrap Picture(int i) const { return NumberedPicture(clip.numberFrom + i); }
    // A picture carrying `n`: 16 bars, bar k bright when bit k of n is set (luma 235 and 16).
    static VelaAVFrameWrap NumberedPicture(int n) {
        VelaAVFrameWrap wrap(kWidth, kHeight, AV_PIX_FMT_YUV420P);
        AVFrame* f = wrap.GetFrame();
        if (!f) {
            return wrap;
        }
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                f->data[0][y * f->linesize[0] + x] = ((n >> (x * 16 / kWidth)) & 1) ? 235 : 16;
            }
        }
        for (int plane = 1; plane < 3; ++plane) {
            for (int y = 0; y < kHeight / 2; ++y) {
                std::fill_n(f->data[plane] + y * f->linesize[plane], kWidth / 2, 128);
            }
        }
        return wrap;
    }

private:
    ~FakeFrameSource() override = default;
    static constexpr double kEpsilon = 1e-6;

    double TimeOf(int i) const { return i / clip.fps; }
    // The first frame at or after t.
    int IndexAt(double t) const {
        return std::max(0, static_cast<int>(std::ceil(t * clip.fps - kEpsilon * clip.fps)));
    }
    // The last frame at or before t.
    int IndexAtOrBefore(double t) const {
        return std::max(0, static_cast<int>(std::floor(t * clip.fps + kEpsilon * clip.fps)));
    }
    int KeyAtOrBefore(int i) const { return std::max(0, i) / clip.keyEvery * clip.keyEvery; }
    void Decoded(int i) { lastDecoded = i; }
    // Mutex held, as the real decoder holds its codec lock around its reports.
    void Pass(int i) {
        Decoded(i);
        if (owner->WantsPassedFrames()) {
            owner->OnFramePassed(TimeOf(i), i > historyFrom ? TimeOf(i - 1) : NAN, Picture(i));
        }
    }
    void Deliver(int i) {
        Decoded(i);
        next = readTo = i + 1;
        owner->OnVideoFrame(TimeOf(i), Picture(i));
    }
    bool Stopped() {
        next = readTo = lastDecoded + 1;
        return false;
    }

    IDecoderCallback* const owner;
    FakeFiles& files;
    std::atomic<int> refs{1};
    FakeClip clip;
    ClipInfo info;
    StreamInfo stream;
    DecoderError error = DecoderError::None;

    std::mutex mutex;  // guards what follows
    int readTo = 0;    // packets read up to here (exclusive)
    int next = 0;      // the next frame DecodeVideoFrame gives
    int lastDecoded = -1;
    int historyFrom = 0;            // the first frame decoded since the last seek
    std::deque<double> soundQueue;  // times of the sound packets read and not yet decoded
    bool soundNext = false;         // the next packet read is the last picture's sound
    std::atomic<bool> videoWanted{true};
    std::atomic<bool> soundWanted{true};
    uint8_t silence[4096] = {};
};
