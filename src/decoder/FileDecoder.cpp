/*
 * Joins the packet reader and the two stream decoders into one reference-counted clip decoder.
 * Open gets a demuxer, opens the video decoder, then the audio decoder, and starts the reader on
 * the streams they chose; a file without video gets generated pictures to go with its sound. Close
 * takes the parts down again, the reader last, since the decoders read from it.
 */
#include "decoder/FileDecoder.h"

extern "C" {
#include <libavformat/avformat.h>
}

ClipDecoder* ClipDecoder::Create(IDecoderCallback* owner) {
    return new FileDecoder(owner);
}

int FileDecoder::AddRef() {
    return refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

int FileDecoder::Release() {
    // The thread that deletes must see all that other threads wrote before their own Release,
    // hence acquire-release. The object may be gone afterwards, so the count is returned from a
    // local.
    const int left = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        delete this;
    }
    return left;
}

bool FileDecoder::Open(const char* path, int width, int height, int sampleRate, bool useHardware,
                       bool convertToRgba, AVFormatContext* opened) {
    // A demuxer the reader does not adopt is closed here, and the path is opened if the reader
    // still has none.
    if (opened && !reader.Adopt(opened)) {
        avformat_close_input(&opened);
    }
    if (!reader.Demuxer() && !reader.Open(path)) {
        openError = OpenFailureOf(path);
        info.file = path ? path : "";
        return false;
    }
    const bool hasVideo =
        av_find_best_stream(reader.Demuxer(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) >= 0;
    bool videoReady = hasVideo && video.Open(width, height, useHardware, convertToRgba);
    bool audioReady = false;
    if (hasVideo) {
        openError = videoReady ? DecoderError::None : DecoderError::CannotDecodeVideo;
        audioReady = audio.Open(sampleRate, videoReady ? video.StreamIndex() : -1);
    } else {
        // Sound alone plays with black pictures of the programme's size (until a programme
        // has one, kSoundOnlyWidth x kSoundOnlyHeight). A file with neither has no video.
        audioReady = audio.Open(sampleRate, -1);
        // The sound must be open first, because the generated pictures are made with its stream
        // index.
        videoReady = audioReady &&
                     reader.MakePictures(audio.StreamIndex(), width > 0 ? width : kSoundOnlyWidth,
                                         height > 0 ? height : kSoundOnlyHeight) &&
                     video.Open(0, 0, false, convertToRgba);
        openError = videoReady ? DecoderError::None : DecoderError::NoVideoStream;
    }
    reader.Start(videoReady ? video.StreamIndex() : -1, audioReady ? audio.StreamIndex() : -1,
                 audioReady ? audio.PairStreamIndex() : -1);
    if (videoReady) {
        video.Describe(&streamInfo);
    }
    if (audioReady) {
        audio.Describe(&streamInfo);
    }
    // A sound-only file passes -1 for its video here, not the index of its generated pictures.
    info = ReadClipInfo(reader.Demuxer(), hasVideo ? video.StreamIndex() : -1, audio.StreamIndex(),
                        reader.TimeShift());
    info.file = path;
    return videoReady && audioReady && reader.CanRead();
}

void FileDecoder::Close() {
    audio.Close();
    video.Close();
    reader.Close();
}
