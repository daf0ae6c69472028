#pragma once

#include <cstdint>

#include "decoder/VelaAVFrameWrap.h"
#include "player/IDecoderCallback.h"

// One media file's demuxer and decoders, shared by every clip cut from the file.
// Reference counted; Close must come before the last Release.
class ClipDecoder {
public:
    explicit ClipDecoder(IDecoderCallback* owner);

    int AddRef();
    int Release();

    bool Open(const char* path, int width, int height, int sampleRate, bool useHardware,
              bool convertToRgba);
    void Close();

    // Packet reading and video decoding (worker thread; DecodeVideoFrame also on the clock).
    void ReadPackets();
    void RecyclePackets();
    bool DecodeVideoFrame(double* seconds, VelaAVFrameWrap* frame);

    // Seeking and stepping (worker thread); results go to OnVideoFrame.
    bool SeekAndDecode(double target, double minimum);
    bool StepBack(int count);
    bool DecodeNextFrame(bool* readDirectly);

    // Audio (one caller at a time is guaranteed by the decoder itself).
    uint8_t* DecodeAudio(double* seconds, int* bytes);
    int GetAudioBufferSize();

private:
    ~ClipDecoder();
    // Private fields: added by the decoder implementation.
};
