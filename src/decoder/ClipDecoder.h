#pragma once

#include <cstdint>

#include "common/VelaAVFrameWrap.h"
#include "decoder/ClipInfo.h"
#include "decoder/DecodeTypes.h"
#include "decoder/DecoderError.h"
#include "decoder/IDecoderCallback.h"
#include "decoder/StreamInfo.h"

struct AVFormatContext;

// What the engine reads one media file's pictures and sound through, shared by every clip cut
// from the file. The decoder of real files is FileDecoder (Create); tests drive the engine with
// sources of their own. Reference counted; Close must come before the last Release.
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
// The owner's OnVideoFrame runs with the decoder's video lock held: it must not call back into
// the video side.
class ClipDecoder {
public:
    // The decoder of real files (FileDecoder), with one reference.
    static ClipDecoder* Create(IDecoderCallback* owner);

    virtual int AddRef() = 0;
    virtual int Release() = 0;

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
    virtual bool Open(const char* path, int width, int height, int sampleRate, bool useHardware,
                      bool convertToRgba, AVFormatContext* opened = nullptr) = 0;
    virtual void Close() = 0;
    // After Open: gives up the demuxer, unread, to the caller (for a decoder of the same file
    // opened later); Close then leaves it open. Null when there is none to give.
    virtual AVFormatContext* TakeDemuxer() = 0;
    // Before Open: the decoder is opened only to be described and closed again, so its video
    // codec opens on one thread (frame threads cost their start and join, and decode nothing).
    virtual void OpenToDescribeOnly() = 0;

    // What the file says about its streams (set by Open, read-only afterwards: any thread).
    virtual const ClipInfo& Info() const = 0;
    // Why the file gives no pictures: the failure of Open, else CannotDecodeVideo while the
    // latest seek or step back decoded no frame at all (None again once one delivers). Any
    // thread.
    virtual DecoderError Error() const = 0;
    // What Open learned of the file: streams, picture geometry, sound. Filled by Open before
    // the decoder is shared, read-only afterwards, so any thread may read it.
    virtual const StreamInfo& GetStreamInfo() const = 0;

    // Packet reading and video decoding for the playback clock. ReadPackets reads ahead,
    // reporting each packet queued (OnVideoPacketQueued, OnAudioPacketQueued: false stops the
    // reading) and the end of the file (OnEndOfFile).
    virtual void ReadPackets() = 0;
    // Empties both packet queues and raises both sides' wanted flags; the codecs are not
    // touched.
    virtual void RecyclePackets() = 0;
    // The next frame from the queued packets, in presentation order; false when the packets
    // queued give none yet (or the codec is drained at the end of the file).
    virtual bool DecodeVideoFrame(double* seconds, VelaAVFrameWrap* frame) = 0;

    // Seeking and stepping; the frame found goes to OnVideoFrame.
    // The first frame at or after `minimum` from a seek to `target` (see
    // VideoDecoder::SeekAndDecode for stopAtTarget and interim). False when none came, or a
    // newer request stopped it (RequestSuperseded; a newer seek of the same entry may be taken
    // over on the way: NewerSeekTarget, AcceptNewerSeek).
    using Interim = SeekInterim;
    virtual bool SeekAndDecode(double target, double minimum, bool stopAtTarget = false,
                               Interim* interim = nullptr) = 0;
    // The key frame of a seek's landing alone (see VideoDecoder::ShowKeyFrame).
    virtual bool ShowKeyFrame(double target, double earliest, double notAt, double* shown) = 0;
    // Frees the codec of seeks that stop at their frame (see VideoDecoder::SeekAndDecode).
    virtual void ReleaseSeekCodec() = 0;
    // Opens it ahead of need (see VideoDecoder::PrepareSeekCodec).
    virtual void PrepareSeekCodec() = 0;
    // Delivers the frame `count` frames before the last one delivered.
    virtual bool StepBack(int count) = 0;
    // Decodes and delivers the next frame from the video queue, or straight from the file when
    // the queue is empty; then readDirectly is set to true (it is never set to false), as the
    // sound passed over in the file was dropped.
    virtual bool DecodeNextFrame(bool* readDirectly) = 0;
    // Reverse play: the frames from the key frame at or before `from` up to `to` (see
    // VideoDecoder::DecodeSpan). The reading thread only.
    virtual bool DecodeSpan(double from, double to, const FrameSink& sink, double* first) = 0;
    // Decodes the group of pictures before the frame at `before` into the owner's
    // OnFramePassed (see VideoDecoder::DecodeBefore).
    virtual bool DecodeBefore(double before, bool resume = false, int after = 0) = 0;
    // The time of the frame decoded just before the one at `t` since the last seek.
    virtual bool PreviousFrameTime(double t, double* previous) = 0;

    // Audio: the next converted chunk (see AudioDecoder); null when none is queued.
    virtual uint8_t* DecodeAudio(double* seconds, int* bytes) = 0;
    virtual int GetAudioBufferSize() = 0;
    // Where the sound ends, in file time: as decoded (NaN until the sound was decoded to its
    // end) and as the file says (see AudioDecoder). -infinity without sound. Any thread.
    virtual double DecodedSoundEnd() const = 0;
    virtual double StatedSoundEnd() const = 0;

protected:
    ClipDecoder() = default;
    virtual ~ClipDecoder() = default;
    ClipDecoder(const ClipDecoder&) = delete;
    ClipDecoder& operator=(const ClipDecoder&) = delete;
};
