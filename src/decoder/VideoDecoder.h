#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/VelaAVFrameWrap.h"
#include "decoder/AudioDecoder.h"
#include "decoder/DecodeBuffers.h"
#include "decoder/DecodeTypes.h"
#include "decoder/Deinterlacer.h"
#include "decoder/StreamInfo.h"
#include "decoder/FrameConverter.h"
#include "decoder/IDecoderCallback.h"
#include "decoder/PacketReader.h"

extern "C" {
#include <libavutil/rational.h>
}

struct AVBufferRef;
struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVStream;

// A clip decoder's pictures: the best video stream, decoded (on a VA-API device when asked and
// available) from the reader's video queue or straight from the file, turned upright and
// converted to the output size and format (FrameConverter), and delivered by the playback path
// (DecodeVideoFrame) or by the seeks and steps (to the owner's OnVideoFrame).
//
// Times: a picture's time is its best-effort time stamp; a picture without one, or whose stamp
// would go back, takes the previous picture's time plus one frame. Seeks are exact in every
// container: where the demuxer lands after the target, on a picture without a time, or cannot
// seek, the seek is tried again from earlier and at last from the start of the file.
//
// Threads: Open and Close run while no other thread uses the decoder. DecodeVideoFrame may run on
// any thread (the engine's clock timer and its worker), as may PreviousFrameTime; SeekAndDecode,
// StepBack, DecodeNextFrame, DecodeSpan and DecodeBefore read the file and run on the reading
// thread only (the worker). codecLock serialises all of them; it is not recursive: the owner's
// OnVideoFrame, called with it held, must not call back into the video side. Lock order: codecLock,
// then the audio decoder's audioLock, then the reader's queue locks, then its pool lock.
class VideoDecoder {
public:
    VideoDecoder(IDecoderCallback* owner, PacketReader& reader, AudioDecoder& audio)
        : owner(owner), reader(reader), audio(audio) {}

    // Opens the best video stream of the reader's demuxer and reports it (OnVideoStreamOpened,
    // with the picture's size as shown: upright, square pixels). Frames come out at width x
    // height, or at the size as shown where those are 0 or less. False when there is no
    // stream, it cannot be opened, or the stream info gives it no pixel format or size (a
    // codec tag that does not match the data): such a stream decodes no frame, and a scaler
    // made for it would abort in libswscale. Then nothing stays set up.
    bool Open(int width, int height, bool useHardware, bool convertToRgba);
    void Close();
    // Before Open: the codec gets one thread (a decoder opened only to be described).
    void OpenOnOneThread() { oneThread = true; }

    // The stream chosen by Open; -1 when none decodes.
    int StreamIndex() const { return streamIndex; }
    // The latest seek (or step back) decoded no frame at all: the video does not decode there.
    // Any thread.
    bool Undecodable() const { return undecodable.load(std::memory_order_relaxed); }
    // Fills the video fields of the description (after Open).
    void Describe(StreamInfo* info) const;

    bool DecodeVideoFrame(double* seconds, VelaAVFrameWrap* frame);
    // With `stopAtTarget`, the seek stops reading once every packet its frame and the next
    // kSettledAfterStop frames need was sent, and drains the codec: the frame comes out without
    // the packets that frame threads would otherwise want first. Those next frames then go to
    // the owner's OnFramePassed (when it wants passed frames), and the decoder stands nowhere:
    // the owner seeks it again before it decodes on. In software such a seek decodes with a
    // codec of its own (SeekDecodeThreads frame threads), opened by PrepareSeekCodec and kept
    // until ReleaseSeekCodec or Close; until it is open, such seeks decode on the playback
    // codec.
    // For paused seeks that come faster than they decode (a drag), a stopping seek given
    // `interim` delivers, when a newer request stops it before its frame, the last frame it
    // decoded (whole, every frame it refers to decoded), if that lies at or after `from` (the
    // entry's start) and is not `onShow`, the frame on show. Such a seek counts as delivered.
    using Interim = SeekInterim;
    bool SeekAndDecode(double target, double minimum, bool stopAtTarget = false,
                       Interim* interim = nullptr);
    // For the same: decodes only the key frame a seek to `target` lands on, alone on the
    // stopping seeks' codec (one frame's decode, not a group's), and delivers it when it lies
    // between `earliest` and `target`; its time goes to `shown`. A key frame at `notAt` (the
    // frame on show) is not decoded again: false, with its time in `shown`. False as well for
    // hardware decoding, untimed pictures, or a landing outside that span. The decoder then
    // stands nowhere (as after a stopping seek). Reading thread.
    bool ShowKeyFrame(double target, double earliest, double notAt, double* shown);
    static constexpr int kSettledAfterStop = 2;
    // Frees the stopping seeks' codec (the next one opens it again); its threads are joined
    // without codecLock held. Reading thread.
    void ReleaseSeekCodec();
    // Whether the stopping seeks' codec is open. Any thread.
    bool SeekCodecOpen();
    // Opens the stopping seeks' codec ahead of need (an idle paused player). A stopping seek
    // that finds it closed decodes on the playback codec rather than wait for its threads to
    // start. Reading thread.
    void PrepareSeekCodec();
    bool StepBack(int count);
    bool DecodeNextFrame(bool* readDirectly);
    // For reverse play: seeks to the key frame at or before `from` and decodes on, handing
    // every frame up to `to` (inclusive) to `sink` in presentation order, then stops; it stops
    // early when the sink returns false. `first` gets the time of the first frame decoded
    // (which may be past `to`). False when the seek failed or no frame came. The sink runs with
    // codecLock held and must only keep the frame.
    // The step history is left empty: a step afterwards needs a seek first.
    using FrameSink = ::FrameSink;
    bool DecodeSpan(double from, double to, const FrameSink& sink, double* first);

    // Decodes the group of pictures before `before` (from the previous key frame, found in
    // the stream's index) up to the last frame before it, passing each frame to the owner's
    // OnFramePassed; delivers none. Reading thread only. False when no frame comes before
    // `before` (it is the file's first), or a newer request replaced the one behind it. The
    // demuxer then stands anywhere: the next operation seeks. With `resume`, a call that was
    // stopped goes on where it stopped (nothing else may have used the decoder since). With
    // `after`, that many frames after the one at `before` are passed on too (a newer request
    // stops them; the call is then still a success).
    bool DecodeBefore(double before, bool resume = false, int after = 0);
    // The time of the frame decoded just before the one at `t` since the last seek; false
    // when none is known. Any thread.
    bool PreviousFrameTime(double t, double* previous);

private:
    friend class ClipDecoderProbe;  // tests: codec settings, scaler, history

    // Where ReceiveVideo takes packets from when the codec wants more.
    enum class Feed { Queue, File, QueueThenFile };

    // A picture on its way out of the decoder.
    struct Picture {
        VelaAVFrameWrap frame;  // finished for the frame path; empty when none came
        double seconds = 0;
        bool readFromFile = false;  // the feed had to read the file itself
        bool superseded = false;    // a newer request replaced this one: nothing delivered
        // When superseded: the time of the picture left in the decode target, if any.
        std::optional<double> left;
    };

    // The set-up steps of Open.
    bool OpenCodec(bool useHardware, const AVCodec** decoder);
    void AttachHardware();
    // Rotation, pixel shape and size as shown, frame rate and start, from the stream.
    void ReadGeometry(const AVStream* stream);

    // The following need codecLock held.

    // The one loop through which every picture leaves the decoder, whoever asked for it:
    // receives frames into `decoded` (fed as `feed` says), notes each time in the history,
    // passes over frames before `minimum`, and finishes the first one at or after it.
    // `received`: the time of a picture already received into `decoded` (by a seek's landing),
    // taken first.
    Picture NextPicture(Feed feed, double minimum, VelaAVFrameWrap& decoded,
                        std::optional<double> received = std::nullopt);
    // Receives the next frame, feeding the codec as feed says; drains the codec at the end of
    // the file. 0 on success, else the last receive error. Interlaced streams come out
    // deinterlaced (one picture for each decoded, each with its own time), a picture once the
    // next one was decoded or the codec drained.
    int ReceiveVideo(AVFrame* frame, Feed feed, bool* readFromFile);
    // The same straight from the codec.
    int ReceiveDecoded(AVFrame* frame, Feed feed, bool* readFromFile);
    // Pictures decoded after one before it comes out whole: 1 while deinterlacing.
    size_t LookAhead() const { return deinterlace ? 1 : 0; }
    // Whether a video packet goes to the codec (see needKeyPicture); clears needKeyPicture at
    // a key picture.
    bool WantsPacket(const AVPacket* packet);
    // Reads the file up to the next video packet the codec accepts, keeping the sound a seek
    // wants and dropping other packets. False when the file gives no more.
    bool SendFromFile();
    // Where a decoded frame becomes the frame handed on: hardware transfer, turning upright,
    // scaling and fitting, with the picture's time written into it. An empty wrapper when the
    // picture cannot be delivered.
    VelaAVFrameWrap FinishFrame(const VelaAVFrameWrap& decoded, double seconds);
    // The time of a decoded picture (see the class comment); `stamped` tells whether the
    // picture carried a time stamp of its own.
    double PictureTime(const AVFrame* frame, bool* stamped);
    // Flushes both codecs after the file was sought; the next picture starts a new sequence
    // of times.
    void FlushCodecs();
    // Seeks so that decoding starts at or before `target` and receives the first picture
    // there into `decoded`, with its time. False when no seek gives a picture.
    bool Land(double target, VelaAVFrameWrap& decoded, double* firstTime);
    bool SeekLocked(double target, double minimum, bool* endOfFile, bool stopAtTarget = false,
                    Interim* interim = nullptr);
    bool ShowsAsInterim(const Interim& interim, double t) const;
    // Opens seekCodec like the playback codec, in software with SeekDecodeThreads threads.
    bool OpenSeekCodec();
    // A stopping seek: true when `packet` is decoded after every frame it waits for, else notes
    // its presentation time among stopFrames.
    bool StopBefore(const AVPacket* packet);
    // A stopping seek: passes on the frames after the delivered one that the packets sent hold
    // complete (see stopFrames).
    void PassSettledFrames(double delivered);
    bool StepBackLocked(int count, bool* endOfFile);
    // Refills the history with the times of the pictures from the key frame of the group before
    // `first` (a second before it where the stream has no index) up to it, sorted: the video
    // packets' times read without decoding where the file gives them reliably (ScanPacketTimes),
    // else the pictures decoded (not converted) from an exact seek. When nothing comes before
    // `first`, it is the file's first picture: the history holds it alone and the result is true.
    // The history is left empty when no seek succeeds or the file ends first.
    bool RebuildHistory(double first, bool* endOfFile);
    // The packet times from `from` (the key frame of the group before `first`, or a second
    // before it) up to `first`; none when a packet has no time or the demuxer did not land on
    // a key frame at or before `from`, or the file ended before `first` (then endOfFile is set).
    std::optional<std::vector<double>> ScanPacketTimes(double from, double first, bool* endOfFile);
    // Seeks to the key frame of the group of pictures before the frame at `t`: from the
    // stream's index (the key frame at or before t, or the one before that when t is itself
    // a key frame), or, for a file without an index, one, two, four then eight seconds back.
    // The demuxer then stands on that key frame, whose time goes to keyTime. False when no
    // frame comes before t.
    bool SeekKeyFrameBefore(double t, double* keyTime = nullptr);
    // The time of the first video packet read from where the demuxer stands (false: none).
    bool PeekVideoPacketTime(double* seconds);
    bool DecodeBeforeLocked(double before, bool resume, int after);
    // A seek that stands after `decoded` and is asked to go on to `target` does so when no key
    // frame lies between them (the stream's index tells; without an index, within a second).
    bool WorthGoingOn(double decoded, double target);

    IDecoderCallback* const owner;
    PacketReader& reader;
    AudioDecoder& audio;  // flushed with the video codec

    // Set by Open, then read-only.
    int streamIndex = -1;
    AVRational timeBase{0, 1};
    AVBufferRef* hardwareDevice = nullptr;
    StreamInfo description;      // the video fields
    double frameSeconds = 0.04;  // nominal length of one picture
    double streamStart = 0;      // the stream's own start, as the demuxer estimates it
    bool oneThread = false;      // set before Open

    std::mutex codecLock;
    AVCodecContext* codec = nullptr;   // non-null only when opened; used under codecLock
    DecodeBuffers buffers;             // the software codec's pictures (locks of its own)
    FrameConverter converter;          // --- protected by codecLock
    AVFrame* hardwareFrame = nullptr;  // transfer target, reused (codecLock)
    // Interlaced streams (the stream says so, or a picture came flagged interlaced): pictures
    // pass through the deinterlacer, `woven` holding each on its way in (codecLock).
    bool deinterlace = false;
    Deinterlacer deinterlacer;
    AVFrame* woven = nullptr;
    // Theora and VP3 pictures decoded after a seek but before a picture that really is a key
    // frame (the container's marks may be wrong) refer to pictures the codec never had: such
    // packets are not sent (codecLock).
    bool needKeyPicture = false;
    bool drained = false;  // the empty packet was sent (codecLock)
    // Picture times (codecLock): the last picture's, and whether there is one since the last
    // seek.
    double previousTime = 0;
    bool havePrevious = false;
    // The first picture of the file, once a seek from the start has seen it (codecLock).
    std::optional<double> firstPictureTime;
    // A landing on a picture without a time stamp was seen: seeks go from the start (codecLock).
    bool seekFromStartOnly = false;
    // While a seek reads the file: the time from which its sound is kept (codecLock).
    std::optional<double> keepAudioFrom;
    // While a seek whose passed-over frames go nowhere reads the file: packets presented
    // before this time are sent with the codec told to skip them when no other frame refers
    // to them (codecLock). The history of such a seek starts at the frame it delivers.
    std::optional<double> skipBefore;
    // A stopping seek whose passed-over frames are kept skips only up to this long before its
    // target: an immediate step back finds the frames just before it (codecLock).
    static constexpr double kSkipWindow = 0.25;
    double skipWindow = 0;  // kSkipWindow or 0, while skipBefore is set (codecLock)
    // While a stopping seek reads the file: the frame time from which it counts, and the
    // smallest presentation times at or after it among the video packets sent, at most
    // stopWanted of them (codecLock). Once they are that many and a packet comes that is
    // decoded after the last, every frame shown up to it was sent.
    std::optional<double> stopFrom;
    std::vector<double> stopFrames;
    size_t stopWanted = 1;
    // The stopping seeks' codec, when open (codecLock); while one of them runs it is `codec`.
    AVCodecContext* seekCodec = nullptr;
    bool seekCodecFailed = false;  // it could not be opened like the playback codec (codecLock)
    // A picture without a time stamp came while frames were skipped (codecLock); once one has,
    // seeks in this file skip none.
    bool untimedWhileSkipping = false;
    bool skipNever = false;
    // Times of the frames decoded since the last seek, oldest first (codecLock).
    std::vector<double> history;
    std::atomic<bool> undecodable{false};  // written under codecLock
};
