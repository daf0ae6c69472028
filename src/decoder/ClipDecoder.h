#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "common/VelaAVFrameWrap.h"
#include "decoder/IDecoderCallback.h"

struct AVBufferRef;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
struct SwsContext;

// One media file's demuxer and decoders, shared by every clip cut from the file.
// Reference counted; Close must come before the last Release.
//
// Threads: Open and Close run while no other thread uses the decoder. The demuxer and the read
// packet are used by one thread at a time (the worker: ReadPackets, RecyclePackets, the seeks and
// steps). DecodeVideoFrame may run on any thread; DecodeAudio on any thread.
// Lock order: codecLock, then audioLock, then a queue lock, then poolLock. No lock is held while
// the owner is called, except codecLock around OnVideoFrame.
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
    friend class ClipDecoderProbe;  // tests: queue, pool and flag inspection

    bool OpenVideo(int width, int height, bool useHardware, bool convertToRgba);
    bool OpenAudio(int sampleRate);

    // Reads the next packet into readPacket, retrying a bounded number of times after errors
    // other than end of file. False at end of file (or when the errors persist).
    bool ReadFrame();
    AVPacket* TakeShell();
    void ReturnShell(AVPacket* packet);
    AVPacket* PopPacket(std::mutex& lock, std::deque<AVPacket*>& queue);

    // The following need codecLock held.
    bool SeekLocked(double target, double minimum, bool* endOfFile);
    // Where ReceiveVideo takes packets from when the codec wants more.
    enum class Feed { Queue, File, QueueThenFile };
    // Receives the next frame into frame, feeding the codec as feed says; drains the codec at
    // the end of the file. 0 on success, else the last receive error.
    int ReceiveVideo(AVFrame* frame, Feed feed, bool* readDirectly);
    void DrainVideo();
    void FlushCodecs();
    // Hardware transfer and scaling; an empty wrapper when the picture cannot be delivered.
    VelaAVFrameWrap FinishFrame(const VelaAVFrameWrap& decoded);
    double FrameSeconds(const AVFrame* frame) const;
    double PacketSeconds(const AVPacket* packet) const;
    // While a seek reads the file: queues an audio packet at or after the seek's time instead
    // of dropping it, so that sound resumes where the picture does. True when it was queued
    // (readPacket is then a fresh shell, or null when none could be had).
    bool KeepAudioPacket();

    // The following need audioLock held.
    uint8_t* ConvertAudio(double* seconds, int* bytes);

    std::atomic<int> refCount{1};
    IDecoderCallback* owner;
    AVFormatContext* demuxer = nullptr;

    // Video codec, scaler, hardware frame and frame-time history.
    std::recursive_mutex codecLock;
    int videoStreamIndex = -1;
    AVBufferRef* hardwareDevice = nullptr;
    AVCodecContext* videoCodec = nullptr;  // set by Open; its use is under codecLock
    SwsContext* scaler = nullptr;          // codecLock
    AVFrame* hardwareFrame = nullptr;      // codecLock
    int scalerSourceWidth = 0;             // what the scaler was made for (codecLock)
    int scalerSourceHeight = 0;
    int scalerSourceFormat = -1;
    int outputWidth = 0;
    int outputHeight = 0;
    int outputFormat = -1;
    bool videoDrained = false;    // the empty packet was sent (codecLock)
    double keepAudioFrom = 0;     // a seek's time while it reads (codecLock; see KeepAudioPacket)
    bool keepAudio = false;       // codecLock
    std::vector<double> history;  // codecLock
    bool scalerWanted = false;    // Open made a scaler: never deliver unconverted frames
    std::atomic<bool> videoWanted{true};

    // Audio codec and resampler.
    std::mutex audioLock;  // serialises DecodeAudio and the audio flush
    int audioStreamIndex = -1;
    AVCodecContext* audioCodec = nullptr;  // audioLock after Open
    SwrContext* resampler = nullptr;       // audioLock after Open
    AVFrame* audioFrame = nullptr;         // audioLock
    int audioBufferSize = 0;               // bytes; set by Open, then read-only
    int audioCapacity = 0;                 // samples per chunk (audioBufferSize / 4)
    int outputSampleRate = 0;
    uint8_t* audioBuffer = nullptr;  // audioLock
    bool audioDrained = false;       // codec and resampler flushed at end (audioLock)
    double nextChunkSeconds = 0.0;   // time after the last chunk returned (audioLock)
    int audioInChannels = 0;         // what the resampler was made for
    int audioInFormat = -1;
    int audioInRate = 0;
    std::atomic<bool> audioWanted{true};

    // Packet queues and the pool of empty shells.
    std::mutex videoQueueLock;
    std::deque<AVPacket*> videoQueue;
    std::mutex audioQueueLock;
    std::deque<AVPacket*> audioQueue;
    std::mutex poolLock;
    std::vector<AVPacket*> pool;
    std::atomic<int> packetsAllocated{0};  // every shell the decoder has made

    AVPacket* readPacket = nullptr;  // worker only
    bool videoReady = false;         // the video side decodes; set by Open
    bool audioReady = false;         // the audio side decodes; set by Open
    // The reader has reached the end of the file; set after the last packet was queued and
    // cleared by a seek, so a consumer that sees it and then an empty queue may drain its codec.
    std::atomic<bool> readerAtEnd{false};
};
