#pragma once

#include "common/VelaAVFrameWrap.h"

// How a ClipDecoder reports to its owner. Each call runs on the thread that called the decoder
// operation behind it; the engine's threads are named in brackets. DecodeVideoFrame and
// DecodeAudio make no call, so the clock's timer thread never receives one.
class IDecoderCallback {
public:
    // From Open, on the thread that opens the decoder before it is shared (the creating thread,
    // inside AppendVideo and InsertVideo); no decoder lock held.
    // Codec id is the library's AVCodecID; width and height are the picture's size as shown
    // (turned upright by the stream's display matrix, stretched to square pixels).
    virtual void OnVideoStreamOpened(int codec, int width, int height) = 0;
    // Channels and bytes per sample are always 2; rate is the stream's own rate.
    virtual void OnAudioStreamOpened(int channels, int sampleRate, int bytesPerSample,
                                     int bufferBytes) = 0;

    // From ReadPackets, on the reading thread (the worker), with no decoder lock held: the owner
    // may call DecodeVideoFrame and DecodeAudio from here. True when reading may stop as far as
    // this side is concerned.
    virtual bool OnVideoPacketQueued() = 0;
    virtual bool OnAudioPacketQueued() = 0;

    // A frame delivered by SeekAndDecode, StepBack or DecodeNextFrame, on the reading thread (the
    // worker), with the decoder's codec lock held. That lock is not recursive: the owner must not
    // call the decoder's video operations from here, nor wait for a thread that does (the
    // clock's); DecodeAudio is allowed.
    virtual void OnVideoFrame(double seconds, VelaAVFrameWrap frame) = 0;

    // The file ended: from ReadPackets when the demuxer reports the end, and from SeekAndDecode
    // and StepBack after any read failure or when the decoder can give no frame at all (so the
    // owner passes over its entry). On the reading thread (the worker), no decoder lock held.
    virtual void OnEndOfFile() = 0;

    // Between the frames a seek or a step decodes from the file, on the reading thread (the
    // worker) with the codec lock held: true when a newer request has replaced the one behind
    // it. The decoder then stops at once, delivers nothing and reports no end of file.
    virtual bool RequestSuperseded() { return false; }
    // When a seek is superseded: the newer request, if it is a seek in the same file, gives
    // its target here. When going on decoding to it costs less than seeking again (no key
    // frame between), the decoder takes it over with AcceptNewerSeek (false when that request
    // changed meanwhile: the seek then stops) and goes on. Same thread and lock as
    // RequestSuperseded.
    virtual bool NewerSeekTarget(double* /*target*/) { return false; }
    virtual bool AcceptNewerSeek(double /*target*/) { return false; }
    // Frames a seek decodes on its way to its target (and every frame DecodeBefore decodes),
    // finished as delivered frames are, for an owner that keeps them. `previous` is the time
    // of the frame decoded just before this one since the seek (NaN: none). Reading thread,
    // codec lock held; the same limits as OnVideoFrame. A seek passes them only when finishing
    // costs nothing (no conversion), so a seek is never slowed by it.
    virtual bool WantsPassedFrames() { return false; }
    virtual void OnFramePassed(double /*seconds*/, double /*previous*/,
                               const VelaAVFrameWrap& /*frame*/) {}

    virtual ~IDecoderCallback() = default;
};
