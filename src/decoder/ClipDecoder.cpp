/*
 * Opens the reader, then video, then audio, and starts the reader with the streams that opened, -1
 * standing for a failed side. The object deletes itself when Release brings its count, which
 * starts at 1, to 0.
 */
#include "decoder/ClipDecoder.h"

extern "C" {
#include <libavformat/avformat.h>
}

int ClipDecoder::AddRef() {
    return refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

int ClipDecoder::Release() {
    // Acquire-release ordering makes other threads' earlier writes visible to the one that
    // deletes.
    const int left = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

bool ClipDecoder::Open(const char* path, int width, int height, int sampleRate, bool useHardware,
                       bool convertToRgba) {
    if (!reader.Open(path)) {
        openError = OpenFailureOf(path);
        info.file = path ? path : "";
        return false;
    }
    const bool videoReady = video.Open(width, height, useHardware, convertToRgba);
    if (!videoReady) {
        // No decoder is asked for here, so a video stream nothing can decode still counts as
        // present.
        const bool hasVideo =
            av_find_best_stream(reader.Demuxer(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) >= 0;
        openError = hasVideo ? DecoderError::CannotDecodeVideo : DecoderError::NoVideoStream;
    }
    const bool audioReady = audio.Open(sampleRate, videoReady ? video.StreamIndex() : -1);
    reader.Start(videoReady ? video.StreamIndex() : -1, audioReady ? audio.StreamIndex() : -1);
    if (videoReady) {
        video.Describe(&streamInfo);
    }
    if (audioReady) {
        audio.Describe(&streamInfo);
    }
    info = ReadClipInfo(reader.Demuxer(), video.StreamIndex(), audio.StreamIndex());
    info.file = path;
    // Sound alone failing gives false but leaves openError at None.
    return videoReady && audioReady && reader.CanRead();
}

void ClipDecoder::Close() {
    audio.Close();
    video.Close();
    reader.Close();
}
