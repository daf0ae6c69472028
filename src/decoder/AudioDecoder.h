#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "decoder/StreamInfo.h"
#include "decoder/IDecoderCallback.h"
#include "decoder/PacketReader.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVAudioFifo;
struct AVCodecContext;
struct AVFrame;
struct SwrContext;

extern "C" {
#include <libavutil/channel_layout.h>
}

// A clip decoder's sound: the file's default audio stream (else the best one, in the video's
// program) decoded from the reader's audio queue and resampled to interleaved 16-bit stereo at
// the output rate, one chunk of at most GetAudioBufferSize() bytes per call. Several channels
// are mixed down by the stream's own channel layout; any sample format and rate is taken.
//
// Threads: Open and Close run while no other thread uses the decoder. DecodeAudio and Flush may
// be called from any thread; audioLock keeps them from overlapping.
// Lock order: audioLock, then the reader's audio queue lock, then its pool lock.
class AudioDecoder {
public:
    AudioDecoder(IDecoderCallback* owner, PacketReader& reader) : owner(owner), reader(reader) {}

    // Opens the audio stream of the reader's demuxer (the one marked default, else the best
    // one, in the program of `videoStream` when that is 0 or more) and reports it
    // (OnAudioStreamOpened). False when there is none or it cannot be decoded and resampled;
    // then nothing stays set up.
    bool Open(int sampleRate, int videoStream = -1);
    void Close();

    // The stream chosen by Open; -1 when none decodes.
    int StreamIndex() const { return streamIndex; }
    // The right channel's stream where two mono streams are heard as stereo, else -1.
    int PairStreamIndex() const { return pairIndex; }
    // Fills the audio fields of the description (after Open).
    void Describe(StreamInfo* info) const;
    // The next chunk, in the decoder's own buffer (valid until the next call), with its time
    // and length; null when no sound could be produced (seconds and bytes then untouched).
    uint8_t* DecodeAudio(double* seconds, int* bytes);
    // Bytes of the largest chunk; 0 without a decoding audio side.
    int GetAudioBufferSize() const { return bufferSize; }
    // Forgets the sound before a seek: the codec's and the resampler's.
    void Flush();
    // File time where the sound ends as decoded to its end: NaN until it was (kept across
    // seeks), -infinity without sound. Any thread.
    double DecodedEnd() const { return decodedEnd.load(); }
    // Where the file says the sound ends (the stream's length, else the file's): +infinity
    // when it says nothing, -infinity without sound. Set by Open.
    double StatedEnd() const { return statedEnd; }

private:
    friend class ClipDecoderProbe;  // tests: what Close freed

    // The set-up steps of Open; each false on failure.
    bool OpenCodec(int videoStream);
    bool OpenResampler(int sampleRate);
    // (Re)makes the resampler for input of this layout, format and rate; needs audioLock (or
    // Open).
    bool MakeResampler(const AVChannelLayout& layout, int format, int rate);
    // The next chunk's length in samples and its start; needs audioLock.
    bool Convert(int* samples, double* start);
    // Two mono streams: makes `frame` (the left channel's) planar stereo with as many samples
    // of the right channel (silence once that has ended). False while the right channel's
    // packets are still to be read; needs audioLock.
    bool JoinPair();

    IDecoderCallback* const owner;
    PacketReader& reader;

    // Set by Open, then read-only.
    int streamIndex = -1;
    AVRational timeBase{0, 1};
    int bufferSize = 0;  // bytes of the largest chunk
    int capacity = 0;    // samples of the largest chunk (bufferSize / 4)
    int outputRate = 0;
    int streamRate = 0;            // the codec's own rate, as reported
    StreamInfo description;        // the audio fields
    double statedEnd = -HUGE_VAL;  // the end the file states (see SoundEnd)
    // The end of the sound as decoded to its end (NaN from Open until then, -infinity without
    // sound); kept across seeks.
    std::atomic<double> decodedEnd{-HUGE_VAL};

    // What the resampler was made for (audioLock after Open): a stream may change its layout,
    // format or rate as it goes (broadcast programmes do).
    AVChannelLayout inputLayout{};
    int inputFormat = -1;
    int inputRate = 0;

    std::mutex audioLock;
    // Non-null only when the whole set-up succeeded (Open frees a partial one), so a decoder
    // that failed to open is never flushed or read.
    AVCodecContext* codec = nullptr;  // --- protected by audioLock (after Open)
    SwrContext* resampler = nullptr;  // --- protected by audioLock (after Open)
    AVFrame* frame = nullptr;         // --- protected by audioLock
    uint8_t* buffer = nullptr;        // --- protected by audioLock
    bool drained = false;             // codec and resampler flushed at end (audioLock)
    double nextChunkSeconds = 0.0;    // time after the last chunk returned (audioLock)
    bool decodedSinceFlush = false;   // a chunk was returned since the last flush (audioLock)
    // Two mono streams heard as one stereo stream: the right channel's stream and decoder
    // (set by Open), the right channel's samples decoded ahead, the left channel's frame that
    // waits for them, and the frames they are made of (audioLock after Open).
    int pairIndex = -1;
    AVCodecContext* pairCodec = nullptr;
    AVAudioFifo* pairFifo = nullptr;
    AVFrame* waiting = nullptr;
    AVFrame* pairFrame = nullptr;
    AVFrame* stereoFrame = nullptr;
    bool pairDrained = false;
};
