#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "decoder/IDecoderCallback.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVFormatContext;
struct AVPacket;
struct AVStream;

// A clip decoder's demuxer: it reads the file's packets into one queue per decoder and keeps
// the empty packet shells for reuse. Every packet it allocates is, at any moment, in exactly one
// place: the read slot, a queue, or the pool.
//
// Threads: Open, Start and Close run while no other thread uses the reader. The demuxer and the
// read slot belong to the reading thread (the engine's worker: ReadPackets, and the seeks and
// steps of the video decoder); the queues and the pool may be used from any thread.
// Lock order: a queue's lock, then poolLock; the two queue locks are never held together.
class PacketReader {
public:
    // One decoder's packets, demuxed ahead of it.
    struct Queue {
        std::mutex lock;
        std::deque<AVPacket*> packets;  // --- protected by lock
        // The decoder needs more packets: raised by the decoder when it runs dry and by
        // RecyclePackets, cleared by the reader when the owner says the side has enough.
        std::atomic<bool> wanted{true};
        // The stream of a side that decodes, else -1; set by Start, then read-only.
        int stream = -1;
        AVRational timeBase{0, 1};  // set by Start, then read-only
    };

    explicit PacketReader(IDecoderCallback* owner) : owner(owner) {}

    // Opens the demuxer on a regular file (symlinks resolved) with the file protocol only, and
    // reads its stream info. Any other path (a FIFO, a device, a folder, a protocol or network
    // address) is refused before anything is opened; so is every file the demuxer itself names
    // (a playlist's segments), and concat scripts are not read. False when refused or
    // unreadable.
    bool Open(const char* path);
    // Takes over a demuxer that Open made (on another reader) and TakeDemuxer gave up, as it
    // stood then; no file is read. False (and nothing taken) when this reader has one already.
    bool Adopt(AVFormatContext* opened);
    // Gives up the demuxer (the caller closes it, or a reader adopts it); the reader is then as
    // after a failed Open. Only while nothing was read.
    AVFormatContext* TakeDemuxer();
    // Enables the queues of the sides that decode (stream -1: none) and, when video decodes,
    // allocates the read slot: reading starts only then.
    // `pairStream` (-1: none) is a second sound stream read beside audioStream into
    // audioPair, whose wanted flag and drops follow the audio queue's.
    void Start(int videoStream, int audioStream, int pairStream = -1);
    void Close();

    AVFormatContext* Demuxer() const { return demuxer; }
    // A transport or program stream whose clock wrapped past 2^33 is made continuous by the
    // demuxer with the times before the wrap turned negative. The reader adds one wrap period
    // to every time it reads instead (and takes it off every seek), so that file times are
    // the stream's own clock, continuous and positive. Seconds; 0 for every other file.
    double TimeShift() const { return shiftSeconds; }
    // A stream's start_time with that shift (AV_NOPTS_VALUE stays).
    int64_t StartTime(int stream) const;
    // A stream of the file, or the made pictures' stream (see MakePictures).
    AVStream* Stream(int index) const;

    // For a file of sound alone: a stream of black pictures of width x height, kPictureRate a
    // second from the sound's start to its end, read between the sound's packets (each
    // picture once the sound up to its time was read) and sought with the sound. Call before
    // Start; the pictures' stream index is PictureStream(). False when it cannot be made.
    bool MakePictures(int audioStream, int width, int height);
    // The made pictures' stream index (one past the file's streams), -1 when none was made.
    int PictureStream() const { return pictures.stream ? pictures.index : -1; }
    static constexpr int kPictureRate = 25;
    bool CanRead() const { return readPacket != nullptr; }

    // Reads until both enabled sides have enough (the owner's OnVideoPacketQueued and
    // OnAudioPacketQueued, called with no decoder lock held) or the file ends (OnEndOfFile).
    void ReadPackets();
    // Empties both queues into the pool and raises both sides' wanted flags.
    void RecyclePackets();
    // Empties one queue into the pool (the audio queue with its pair); the flags stay.
    void Drop(Queue& queue);

    // Reads the next packet into the read slot, retrying a bounded number of times after errors
    // other than end of file. False at the end of the file (or when the errors persist).
    bool ReadPacket();
    AVPacket* Current() const { return readPacket; }
    void DropCurrent();
    // While a seek reads the file: moves the read packet to the audio queue if it is sound that
    // ends after `seconds`, so that sound resumes where the picture does. True when it was moved
    // (the read slot then holds a fresh shell, or null when none could be had).
    bool QueueAudioFrom(double seconds);
    // Seeks to the key frame at or before `seconds` of the stream, as the demuxer finds it
    // (it may land later, or fail, where the file has no usable index). Clears the end of file.
    bool SeekBackward(int stream, AVRational timeBase, double seconds);
    // Goes back to the start of the file: by time where the file has times, else by byte.
    // Clears the end of file.
    bool SeekToStart(int stream);
    // The same to a time stamp of the stream (as its index gives them).
    bool SeekBackwardTo(int stream, int64_t timestamp);

    // For the decoders: the next queued packet (null when none), and giving its shell back
    // after sending it to the codec.
    AVPacket* Pop(Queue& queue);
    void Recycle(AVPacket* packet);
    // The reader has reached the end of the file; set after the last packet was queued and
    // cleared by a seek, so a decoder that sees it and then an empty queue may drain its codec.
    bool AtEnd() const { return atEnd.load(std::memory_order_acquire); }

    Queue video;
    Queue audio;
    Queue audioPair;  // the right channel of two mono streams heard as stereo

private:
    friend class ClipDecoderProbe;  // tests: queue, pool and allocation counts

    // Moves the read packet to the queue and puts a fresh shell into the read slot; false when
    // none could be had.
    bool QueueCurrent(Queue& queue);
    AVPacket* TakeShell();

    // Puts the next made picture into the read slot when the sound read has reached its time
    // (or the file ended before the sound's end); false when it is not due.
    bool ReadPicture();
    // After a seek: the made pictures go on from the one at or before `seconds`.
    void SeekPictures(double seconds);
    bool IsPictures(int stream) const { return pictures.stream && stream == pictures.index; }

    // The made pictures (MakePictures); all of it belongs to the reading thread after Start.
    struct Pictures {
        AVFormatContext* holder = nullptr;  // owns the stream, holds no file
        AVStream* stream = nullptr;
        int index = -1;
        AVPacket* black = nullptr;  // one picture; each one read references its data
        int64_t first = 0;          // time of picture 0 in the stream's time base
        int64_t step = 0;           // between two pictures
        int64_t next = 0;           // number of the next picture read
        double soundRead = 0;       // end of the latest sound packet read (file seconds)
        bool anySound = false;      // a sound packet was read since the last seek
        bool fileEnded = false;     // the file's packets are all read
    } pictures;

    // Opens the demuxer and reads its stream info (longLook: much further into the file).
    bool OpenDemuxer(const std::string& url, bool longLook);
    // Adds the wrap shift of the read packet's stream to its times.
    void ShiftCurrent();
    int64_t ShiftOf(int stream) const;
    // Whether the start of a Matroska file is sought on its sound: it starts before `stream`.
    bool SoundLeadsInMatroska(int stream) const;

    IDecoderCallback* const owner;
    // The wrap shifts of the demuxer's streams (Open, Adopt).
    void NoteShifts();

    AVFormatContext* demuxer = nullptr;  // Access from the reading thread only (after Open)
    // The wrap shift of each stream, in its time base (set by Open, then read-only).
    std::vector<int64_t> shifts;
    double shiftSeconds = 0;
    AVPacket* readPacket = nullptr;  // Access from the reading thread only
    std::atomic<bool> atEnd{false};

    std::mutex poolLock;
    std::vector<AVPacket*> pool;           // --- protected by poolLock
    std::atomic<int> packetsAllocated{0};  // every shell made (the tests account for them)
};
