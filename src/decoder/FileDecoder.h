#pragma once

#include <atomic>
#include <cstdint>

#include "decoder/AudioDecoder.h"
#include "decoder/ClipDecoder.h"
#include "decoder/PacketReader.h"
#include "decoder/VideoDecoder.h"

// The decoder of real files: a packet reader, a video decoder and an audio decoder behind one
// object (FFmpeg). The calls are ClipDecoder's, with its threads.
// Locks, always taken in this order: the video decoder's codecLock, the audio decoder's
// audioLock, one of the reader's queue locks, the reader's poolLock. No lock is held while the
// owner is called, except codecLock around OnVideoFrame.
class FileDecoder final : public ClipDecoder {
public:
    explicit FileDecoder(IDecoderCallback* owner)
        : reader(owner), audio(owner, reader), video(owner, reader, audio) {}

    int AddRef() override;
    int Release() override;

    bool Open(const char* path, int width, int height, int sampleRate, bool useHardware,
              bool convertToRgba, AVFormatContext* opened = nullptr) override;
    void Close() override;
    AVFormatContext* TakeDemuxer() override { return reader.TakeDemuxer(); }
    void OpenToDescribeOnly() override { video.OpenOnOneThread(); }

    const ClipInfo& Info() const override { return info; }
    DecoderError Error() const override {
        if (openError != DecoderError::None) {
            return openError;
        }
        return video.Undecodable() ? DecoderError::CannotDecodeVideo : DecoderError::None;
    }
    const StreamInfo& GetStreamInfo() const override { return streamInfo; }

    void ReadPackets() override { reader.ReadPackets(); }
    void RecyclePackets() override { reader.RecyclePackets(); }
    bool DecodeVideoFrame(double* seconds, VelaAVFrameWrap* frame) override {
        return video.DecodeVideoFrame(seconds, frame);
    }

    bool SeekAndDecode(double target, double minimum, bool stopAtTarget = false,
                       Interim* interim = nullptr) override {
        return video.SeekAndDecode(target, minimum, stopAtTarget, interim);
    }
    bool ShowKeyFrame(double target, double earliest, double notAt, double* shown) override {
        return video.ShowKeyFrame(target, earliest, notAt, shown);
    }
    void ReleaseSeekCodec() override { video.ReleaseSeekCodec(); }
    void PrepareSeekCodec() override { video.PrepareSeekCodec(); }
    bool StepBack(int count) override { return video.StepBack(count); }
    bool DecodeNextFrame(bool* readDirectly) override {
        return video.DecodeNextFrame(readDirectly);
    }
    bool DecodeSpan(double from, double to, const FrameSink& sink, double* first) override {
        return video.DecodeSpan(from, to, sink, first);
    }
    bool DecodeBefore(double before, bool resume = false, int after = 0) override {
        return video.DecodeBefore(before, resume, after);
    }
    bool PreviousFrameTime(double t, double* previous) override {
        return video.PreviousFrameTime(t, previous);
    }

    uint8_t* DecodeAudio(double* seconds, int* bytes) override {
        return audio.DecodeAudio(seconds, bytes);
    }
    int GetAudioBufferSize() override { return audio.GetAudioBufferSize(); }
    double DecodedSoundEnd() const override { return audio.DecodedEnd(); }
    double StatedSoundEnd() const override { return audio.StatedEnd(); }

private:
    ~FileDecoder() override = default;
    friend class ClipDecoderProbe;  // tests: queue, pool and flag inspection

    std::atomic<int> refCount{1};
    // Set by Open, then read-only.
    ClipInfo info;
    DecoderError openError = DecoderError::None;
    // Declared in the order they depend on each other: the decoders read from the reader, and
    // the video decoder flushes the audio decoder at seeks.
    PacketReader reader;
    AudioDecoder audio;
    VideoDecoder video;
    StreamInfo streamInfo;  // set by Open, then read-only
};
