#pragma once

#include "common/VelaAVFrameWrap.h"

// How a ClipDecoder reports to its owner. Called on whatever thread the decoder runs on.
class IDecoderCallback {
public:
    // Codec id is the library's AVCodecID; width and height are the coded size.
    virtual void OnVideoStreamOpened(int codec, int width, int height) = 0;
    // Channels and bytes per sample are always 2; rate is the stream's own rate.
    virtual void OnAudioStreamOpened(int channels, int sampleRate, int bytesPerSample,
                                     int bufferBytes) = 0;
    // True when reading may stop as far as this side is concerned.
    virtual bool OnVideoPacketQueued() = 0;
    virtual bool OnAudioPacketQueued() = 0;
    // A frame delivered by a seek or a step; called with the decoder's codec lock held.
    virtual void OnVideoFrame(double seconds, VelaAVFrameWrap frame) = 0;
    virtual void OnEndOfFile() = 0;
    virtual ~IDecoderCallback() = default;
};
