#pragma once

#include <atomic>
#include <cstdint>

#include "common/VelaAVFrameWrap.h"
#include "decoder/AudioDecoder.h"
#include "decoder/ClipInfo.h"
#include "decoder/DecoderError.h"
#include "decoder/StreamInfo.h"
#include "decoder/IDecoderCallback.h"
#include "decoder/PacketReader.h"
#include "decoder/VideoDecoder.h"

struct AVFormatContext;

// One media file's demuxer and decoders, shared by every clip cut from the file: a packet
// reader, a video decoder and an audio decoder behind one object. Reference counted; Close must
// come before the last Release.
//
// Threads (the engine's use in brackets):
// - Open and Close: while no other thread uses the decoder (Open on the creating thread, Close
//   at shutdown after the worker has ended).
// - ReadPackets, RecyclePackets, SeekAndDecode, StepBack, DecodeNextFrame, DecodeBefore: the
//   reading thread, one at a time (the worker); they alone use the demuxer.
// - DecodeVideoFrame, PreviousFrameTime: any thread (the clock's timer thread, and the worker
//   inside OnVideoPacketQueued).
// - DecodeAudio, GetAudioBufferSize: any thread (the worker).
// - AddRef, Release: any thread.
// Locks, always taken in this order: the video decoder's codecLock, the audio decoder's
// audioLock, one of the reader's queue locks, the reader's poolLock. No lock is held while the
// owner is called, except codecLock around OnVideoFrame.
class ClipDecoder {
public:
    explicit ClipDecoder(IDecoderCallback* owner)
        : reader(owner), audio(owner, reader), video(owner, reader, audio) {}

    int AddRef();
    int Release();

    // The pictures of a file of sound alone when the programme has no size yet.
    static constexpr int kSoundOnlyWidth = 1280;
    static constexpr int kSoundOnlyHeight = 720;

    // Opens the file and both streams and reports them (OnVideoStreamOpened,
    // OnAudioStreamOpened). True only when video and audio both decode; a file whose video
    // decodes but whose audio does not (or that has none) still plays, silently. A file of
    // sound alone gets black pictures of width x height (see PacketReader::MakePictures),
    // which are not reported as a video stream. Only regular
    // files are opened (see PacketReader::Open). Frames come out upright, in square pixels, at
    // width x height (fitted inside it when their shape differs), or at their size as shown
    // where those are 0; 8-bit 4:2:0 labelled with their matrix and range, or RGBA.
    // With `opened`, the demuxer a probe of the same path opened (TakeDemuxer) is taken over
    // instead of opening the file again; it is this decoder's (closed with it) either way.
    bool Open(const char* path, int width, int height, int sampleRate, bool useHardware,
              bool convertToRgba, AVFormatContext* opened = nullptr);
    void Close();
    // After Open: gives up the demuxer, unread, to the caller (for a decoder of the same file
    // opened later); Close then leaves it open.
    AVFormatContext* TakeDemuxer() { return reader.TakeDemuxer(); }
    // Before Open: the decoder is opened only to be described and closed again, so its video
    // codec opens on one thread (frame threads cost their start and join, and decode nothing).
    void OpenToDescribeOnly() { video.OpenOnOneThread(); }

    // What the file says about its streams (set by Open, read-only afterwards: any thread).
    const ClipInfo& Info() const { return info; }
    // Why the file gives no pictures: the failure of Open, else CannotDecodeVideo while the
    // latest seek or step back decoded no frame at all (None again once one delivers). Any
    // thread.
    DecoderError Error() const {
        if (openError != DecoderError::None) {
            return openError;
        }
        return video.Undecodable() ? DecoderError::CannotDecodeVideo : DecoderError::None;
    }
    // What Open learned of the file: streams, picture geometry, sound. Filled by Open before
    // the decoder is shared, read-only afterwards, so any thread may read it.
    const StreamInfo& GetStreamInfo() const { return streamInfo; }

    // Packet reading and video decoding for the playback clock.
    void ReadPackets() { reader.ReadPackets(); }
    // Empties both packet queues (their packets go back to the pool) and raises both sides'
    // wanted flags; the codecs are not touched.
    void RecyclePackets() { reader.RecyclePackets(); }
    bool DecodeVideoFrame(double* seconds, VelaAVFrameWrap* frame) {
        return video.DecodeVideoFrame(seconds, frame);
    }

    // Seeking and stepping; the frame found goes to OnVideoFrame.
    using Interim = VideoDecoder::Interim;
    bool SeekAndDecode(double target, double minimum, bool stopAtTarget = false,
                       Interim* interim = nullptr) {
        return video.SeekAndDecode(target, minimum, stopAtTarget, interim);
    }
    // The key frame of a seek's landing alone (see VideoDecoder::ShowKeyFrame).
    bool ShowKeyFrame(double target, double earliest, double notAt, double* shown) {
        return video.ShowKeyFrame(target, earliest, notAt, shown);
    }
    // Frees the codec of seeks that stop at their frame (see VideoDecoder::SeekAndDecode).
    void ReleaseSeekCodec() { video.ReleaseSeekCodec(); }
    // Opens it ahead of need (see VideoDecoder::PrepareSeekCodec).
    void PrepareSeekCodec() { video.PrepareSeekCodec(); }
    bool StepBack(int count) { return video.StepBack(count); }
    // Decodes and delivers the next frame from the video queue, or straight from the file when
    // the queue is empty; then readDirectly is set to true (it is never set to false), as the
    // sound passed over in the file was dropped.
    bool DecodeNextFrame(bool* readDirectly) { return video.DecodeNextFrame(readDirectly); }
    // Reverse play: the frames from the key frame at or before `from` up to `to` (see
    // VideoDecoder::DecodeSpan). The reading thread only.
    bool DecodeSpan(double from, double to, const VideoDecoder::FrameSink& sink, double* first) {
        return video.DecodeSpan(from, to, sink, first);
    }
    // Decodes the group of pictures before the frame at `before` into the owner's
    // OnFramePassed (see VideoDecoder::DecodeBefore).
    bool DecodeBefore(double before, bool resume = false, int after = 0) {
        return video.DecodeBefore(before, resume, after);
    }
    bool PreviousFrameTime(double t, double* previous) {
        return video.PreviousFrameTime(t, previous);
    }

    // Audio: the next converted chunk (see AudioDecoder).
    uint8_t* DecodeAudio(double* seconds, int* bytes) { return audio.DecodeAudio(seconds, bytes); }
    int GetAudioBufferSize() { return audio.GetAudioBufferSize(); }
    // Where the sound ends, in file time: as decoded (NaN until the sound was decoded to its
    // end) and as the file says (see AudioDecoder). -infinity without sound. Any thread.
    double DecodedSoundEnd() const { return audio.DecodedEnd(); }
    double StatedSoundEnd() const { return audio.StatedEnd(); }

private:
    ~ClipDecoder() = default;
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
