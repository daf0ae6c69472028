#include "decoder/ClipDecoder.h"

int ClipDecoder::AddRef() {
    return refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

int ClipDecoder::Release() {
    const int left = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

bool ClipDecoder::Open(const char* path, int width, int height, int sampleRate, bool useHardware,
                       bool convertToRgba) {
    if (!reader.Open(path)) {
        return false;
    }
    const bool videoReady = video.Open(width, height, useHardware, convertToRgba);
    const bool audioReady = audio.Open(sampleRate, videoReady ? video.StreamIndex() : -1);
    reader.Start(videoReady ? video.StreamIndex() : -1, audioReady ? audio.StreamIndex() : -1);
    if (videoReady) {
        video.Describe(&streamInfo);
    }
    if (audioReady) {
        audio.Describe(&streamInfo);
    }
    return videoReady && audioReady && reader.CanRead();
}

void ClipDecoder::Close() {
    audio.Close();
    video.Close();
    reader.Close();
}
