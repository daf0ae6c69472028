#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/VelaAVFrameWrap.h"
#include "decoder/ClipInfo.h"
#include "decoder/DecoderError.h"
#include "decoder/IDecoderCallback.h"
#include "output/AudioDevice.h"
#include "output/PreviewWindow.h"
#include "platform/Platform.h"
#include "decoder/IDecoderCallback.h"
#include "common/IPlayerCallback.h"
#include "player/FrameCache.h"
#include "player/DecoderPool.h"
#include "player/PlayerCommand.h"
#include "player/PlayerTempo.h"
#include "player/Preroller.h"
#include "player/ReverseFrames.h"
#include "player/Timeline.h"
#include "player/TransportState.h"

class ClipDecoder;

// Bits of Player::statusFlags. Every change is an atomic read-modify-write of the whole word,
// so a bit set by one thread is never lost to another thread's change of a different bit.
enum PlayerStatus : uint32_t {
    // The clock found no decoded frame and its timer is not armed: whoever runs the clock next
    // takes this bit by test-and-clear (the hand-off described at ClockTick).
    // Set: ClockTick without a frame (clock timer or worker). Taken: OnVideoPacketQueued and
    // the end-of-file hand-off (worker). Initially set: the first packet ever queued runs it.
    FramePending = 2,
    // No audio buffer is queued on the device; the next buffer submitted re-anchors the clock.
    // Set: OnWaveDone (device notification thread). Taken: SubmitFilled (worker).
    RingDrained = 4,
    // The worker must read packets from the current decoder.
    // Set: ClockTick without a frame (clock timer or worker); RefillAudio when the audio queue
    // runs dry (worker). Taken: the worker, before ReadPackets.
    ReadWanted = 8,
    // The timer callback may report the time.
    // Set: the worker, after a command batch. Cleared: the worker, before a batch;
    // GoVideoTime (creating thread). Read with a plain load by OnClockTimer (clock timer).
    ReportTime = 16,
    // A buffer came back from the device: the worker refills the ring.
    // Set: OnWaveDone (device notification thread). Taken: the worker.
    RefillWanted = 32,
    // Reverse play needs the segment before the frames it holds.
    // Set: the clock's runners, when one segment is left (ReverseFrames). Taken: the worker.
    ReverseWanted = 64,
    // The clock reached the end of its entry and the next one is ready: the worker makes the
    // cut. Set: the clock (timer or worker). Taken: the worker.
    CutWanted = 128,
    // The entry is over and no cut is prepared: the worker seeks into the next entry (or has
    // the creating thread end the programme), unless a seek came since (advanceFor).
    // Set: EndEntry, MakeCut (clock or worker). Taken: the worker.
    AdvanceWanted = 256,
    // Reverse play reached its entry's start: the worker seeks to the end of the one before
    // (or pauses at the programme's start), unless a seek came since (advanceFor).
    // Set: the clock's runners. Taken: the worker.
    ReversePreviousWanted = 512,
    // A seek's or step's frame lies past its entry's end (before its start): the worker goes
    // on into the next entry's first frame (the previous one's last), unless a seek came since
    // (crossFor). Set: OnVideoFrame (worker). Taken: the worker, after the batch.
    NextEntryWanted = 1024,
    PreviousEntryWanted = 2048,
};

// The playback engine: timeline, worker thread with its command queue, playback clock.
//
// Threads that run engine code:
// - creating thread: every request and edit, and every queued call (APC): ShowFrameApc,
//   AdvanceClip, SeekPreviousClipEnd, SeekNextClipStart, PreviewResizedApc, DeliverErrors;
// - worker: command batches, pause and play transitions, packet reading with the clock ticks
//   and audio feed it causes, the ring refill;
// - clock timer thread: OnClockTimer;
// - the audio device's notification thread: OnWaveDone;
// - the preview window layer's thread: the window's event callback (CreatePreview);
// - the pre-roll thread (Preroller, its own unit): seeks the next entry's decoder ahead of a
//   cut, and wakes the worker when a seek is done.
// - the opening thread (OpeningProc): probes the files that edits add, one at a time, in the
//   order of the edits; the stream reports (OnVideoStreamOpened, OnAudioStreamOpened) run there.
// The worker, the timer callback and the queued calls each survive a failed allocation: it
// drops that unit of work only (see RunGuarded).
//
// Decoder callbacks (IDecoderCallback: OnVideoFrame, OnFramePassed, RequestSuperseded,
// NewerSeekTarget, AcceptNewerSeek, OnVideoPacketQueued, OnEndOfFile) run on the thread that
// called the decoder (the worker, or the pre-roll thread through the Preroller's sink) with the
// decoder's codec lock held.
//
// Locks, outermost first; a lock is only ever taken with those before it held, never after:
//   1. a decoder's codec lock (its callbacks take what follows);
//   2. commandLock, then frontSeek's own lock (the queue's front is published under it);
//      reverseFrames' own lock, then frameCache's (the reverse run's room is reserved there);
//   3. leaves, under which nothing is taken: timelineLock, frontSeek's, frameCache's, the
//      Preroller's, audioLock, errorLock, apcLock,
//      openingLock.
// No engine lock is held across a call into the host (IPlayerCallback) or the audio device.
class Player : public IDecoderCallback {
public:
    using Position = Timeline::Position;

    Player();
    ~Player() override;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    bool Init(IPlayerCallback* callback, bool useHardware, bool windowMode, bool dropLateFrames);
    // Before Init (creating thread): what makes the decoders the files are read through (the
    // decoder of real files when not set; tests give frame sources of their own).
    void SetDecoderFactory(std::function<ClipDecoder*(IDecoderCallback* reports)> make) {
        decoderFactory = std::move(make);
    }
    void Shutdown();

    // Requests (creating thread).
    void Play();
    void Pause();
    void GoVideoTime(int index, double time);
    void SetCurrentTime(double time);
    void SetTotalProgress(double time);
    void GoPrevFrame();
    void GoNextFrame();
    bool GetPaused() const { return paused.load(); }
    // The playing position as one value (any thread): the facade's reports read it once.
    Position GetPosition();
    double GetCurrentTime() { return GetPosition().fileTime; }
    double GetProgrammeTime() { return GetPosition().programmeTime; }
    int GetCurrentIndex() { return GetPosition().index; }

    // Timeline edits (creating thread).
    bool AppendVideo(const char* path, double startTime, double endTime);
    bool InsertVideo(int index, const char* path, double startTime, double endTime);
    bool RemoveVideo(int index);
    // Moves the entry at oldIndex into the gap before newIndex; it exchanges nothing.
    void SwapVideo(int oldIndex, int newIndex);
    void SplitVideo(int index, double time);
    void MergeVideo(int index);
    double GetDuration();
    // The programme's picture size (creating thread). While the files added so far are still
    // being probed and none has fixed the size yet, this waits for the probes (telling the
    // host what they found first, in order), so it answers as once every edit is opened.
    int GetVideoWidth();
    int GetVideoHeight();
    // Entry `index`: its in and out points and what its file says (creating thread). False
    // when the index names no entry. Waits for the entry's probe as GetVideoWidth does.
    bool GetClipInfo(int index, ClipInfo* clip, double* startTime, double* endTime);

    // Audio settings (creating thread), applied by the device as the sound leaves for it.
    void SetVolume(float v);
    float GetVolume() const { return volume.load(); }
    void SetMuted(bool m);
    bool GetMuted() const { return muted.load(); }

    // Playback rate (creating thread): file seconds per second, -8 to 8 (clamped); 0 and
    // values that are not finite are refused (false, nothing changes). Negative rates play
    // backwards. From 0.5 to 2 the sound is time-stretched with its pitch kept; at other rates
    // it is silent. A change while playing takes effect at once, through a seek to the
    // current position; while paused, on play.
    bool SetPlaybackRate(double rate);
    double GetPlaybackRate() const { return rateRequested.load(); }
    // Transport settings (creating thread). The frame cache's limit in megabytes (0: off);
    // the most frames a second playback hands on (0: every frame).
    void SetFrameCacheLimit(int megabytes);
    void SetMaxFrameRate(double fps);

    // IDecoderCallback. The stream reports come on the opening thread, inside the probe (on the
    // creating thread, inside the edit, for an engine that was not started); the others on the
    // worker, from the decoder calls it makes.
    void OnVideoStreamOpened(int codec, int width, int height) override;
    void OnAudioStreamOpened(int channels, int sampleRate, int bytesPerSample,
                             int bufferBytes) override;
    bool OnVideoPacketQueued() override;
    bool OnAudioPacketQueued() override;
    void OnVideoFrame(double seconds, VelaAVFrameWrap frame) override;
    void OnEndOfFile() override;
    bool RequestSuperseded() override;
    bool NewerSeekTarget(double* target) override;
    bool AcceptNewerSeek(double target) override;
    bool WantsPassedFrames() override;
    void OnFramePassed(double seconds, double previous, const VelaAVFrameWrap& frame) override;

    friend struct PlayerProbe;       // tests: tests/support/PlayerProbe.h
    friend struct PlayerAudioProbe;  // the sync benchmark reads the device beside the clock
    friend struct PlayerRateProbe;   // tests: what reverse play holds

private:
    // What the engine's threads read of an entry and the position, copied under timelineLock.
    struct Current {
        bool valid = false;
        int index = -1;
        uint64_t entry = 0;             // the entry's identity
        MediaSource* source = nullptr;  // alive while the lock is held (the entry holds it)
        double startTime = 0;
        double endTime = 0;
        double fileTime = 0;   // the position's file time (in the current entry)
        double clipStart = 0;  // the entry's programme start
        int count = 0;
        // The nearest entries after and before it that have a length (-1: none). Entries of no
        // length between are passed over, by play, cuts, seeks, steps and reverse play alike.
        int next = -1;
        int previous = -1;
        // The entry's file is probed and the host was told what the edit that added it had to
        // tell (EntryOpenedLocked): the worker may enter the entry.
        bool opened = false;
        uint64_t ticket = 0;  // the entry's opening ticket
    };
    Current CurrentEntry();
    Current EntryAt(int index);
    Current EntryLocked(int index) const;  // timelineLock held

    // Lifecycle and queued calls (Player.cpp).
    // Runs one unit of work of an engine thread. A failed allocation drops that unit only:
    // it is logged and false is returned, and the thread goes on with its next unit.
    template <typename Work>
    static bool RunGuarded(const char* function, Work&& work) {
        try {
            work();
            return true;
        } catch (const std::bad_alloc&) {
            LogDroppedWork(function);
            return false;
        }
    }
    static void LogDroppedWork(const char* function);
    // Queues Fn(this) to the creating thread, guarded as above.
    template <void (*Fn)(void*)>
    void QueueApc() {
        QueueCall([](void* player) { RunGuarded("Player::QueueApc", [player] { Fn(player); }); });
    }
    void QueueCall(void (*fn)(void*));
    // GoVideoTime, or with lastBefore a seek to the last frame before the time.
    void QueueSeekTo(int index, double time, bool lastBefore);

    // Worker (PlayerWorker.cpp): one pass per wake-up, a flat list of steps.
    void WorkerProc();
    void WorkerPass();
    bool RunCommandBatch(ClipDecoder** decoder);  // false: no command was queued
    void RunCommand(const PlayerCommand& cmd, ClipDecoder** decoder);
    void StepForward(ClipDecoder* decoder, int frames);
    bool SeekLastFrameBefore(ClipDecoder* decoder, double time);  // false: no frame came
    void ApplyPauseRequest();
    void ServiceReading(ClipDecoder* decoder);
    void ReleaseUnusedDecoders();
    void RecoverDroppedPass();
    bool PopCommand(PlayerCommand* cmd);

    // Clock (PlayerClock.cpp).
    enum class Arm : bool { No, Yes };     // arm the timer for the frame handed on
    enum class Resync : bool { No, Yes };  // the clock waited for data: take the next frame
    // Worker only: the clock runs from the current position, or stops (timer idle, device
    // paused; StopClock waits for a running timer callback).
    void StartClock();
    void StopClock();
    // Fetches the next frame due, hands it on and, with Arm::Yes, arms the timer for its time.
    // It has two runners, which may overlap:
    // - the clock timer thread (OnClockTimer), on every expiry: Arm::Yes while playing,
    //   Resync::No;
    // - the worker, when the timer's run has stopped for want of a frame: OnVideoPacketQueued
    //   as packets arrive, and ServiceReading when reading reached the end of the file
    //   instead; Arm::Yes, Resync::Yes (the frame is taken whatever its time, and the clock is
    //   re-anchored on it when it is late).
    // FramePending hands the clock from one runner to the other: a tick without a frame sets
    // it (with ReadWanted) and does not arm the timer; the worker takes it by test-and-clear,
    // so only one runner restarts the timer. While paused the bit stays set until play.
    enum class Tick {
        HandedOn,    // a frame was handed on (and the timer armed for it, with Arm::Yes)
        NoFrame,     // none yet: FramePending and ReadWanted are set (or no entry is current)
        EntryEnded,  // the decoder is drained at the end of its file: the entry is over
        // The next frame lies at or past the entry's end: nothing was handed on, the position
        // stands at the end, and (with Arm::Yes) the timer is armed for the end's time, when
        // the cut is made.
        CutDue,
        // The pictures are over but the sound goes on: the last picture stays, the position
        // follows the clock, and (with Arm::Yes) the timer is armed to report the time.
        Held,
    };
    Tick ClockTick(Arm arm, Resync resync);
    // At the end of the pictures: whether the last one is held (and the timer armed for the
    // next time report) because the entry and its sound go on past the clock.
    bool HoldLastPicture(const ClipDecoder* decoder, const Current& c, double clock, int64_t now,
                         Arm arm);
    // Whether the frame at t is passed over to keep within the most frames a second (see
    // cadence::PassedOver), after the frame last shown.
    bool OffCadence(const ClipDecoder* decoder, double t, bool reverse) const;
    bool SkipFrame(const ClipDecoder* decoder, double t, double clock, double entryEnd) const;
    bool Thinned(const ClipDecoder* decoder, double t, double entryEnd) const;
    void ArmFor(double t, int64_t now, Resync resync);
    void RunClockTimer();  // the timer's callback: OnClockTimer, guarded
    void OnClockTimer();
    // The position of a frame at `fileTime` in entry `c`, under the current seek serial.
    FramePosition PositionOf(const Current& c, double fileTime) const;
    // Hands a frame on to the host or the window, ahead of its show. With Show::Later it waits
    // for its moment (the next expiry, or a pause); the position moves to it when it is shown.
    enum class Show : bool { Now, Later };
    void HandOn(const VelaAVFrameWrap& frame, const FramePosition& position, Show show);
    // Shows the frame handed on last: the position becomes its own (unless a seek was
    // requested since it was handed on), and the host or the window is told.
    void ShowHandedOnFrame();
    // A pause or a step from play: the frame handed on ahead is shown now, so that the
    // picture on show is the one the position names and the next step is the frame after it.
    void ShowPendingFrame();
    void DropPendingFrame();  // a seek replaces the frame handed on ahead: it is never shown
    FramePosition ShownPosition();
    static void FrameShownApc(void* player);
    void MovePosition(double fileTime);  // takes timelineLock
    static void ShowFrameApc(void* player);
    static void AdvanceClip(void* player);
    void QueueAdvance();  // asks the worker to go on from the entry the clock has now
    // Worker: the moves between entries that the flags above ask for, each a seek request of
    // the engine's own (no round trip through the creating thread).
    void ServiceEntryMoves();

    // Seeks and steps through the frame cache (PlayerTransport.cpp), worker only. A frame
    // served from the cache leaves the decoder where it was: it is "out of position" until
    // Reposition seeks it back to the frame shown, before it next decodes for playback.
    // False when no frame was shown (as the decoder's SeekAndDecode and StepBack).
    bool SeekInEntry(ClipDecoder* decoder, double time);
    bool StepBackInEntry(ClipDecoder* decoder, int frames);
    // Frees the seek codec that paused seeks opened (seekCodecDecoder's), if any.
    void ReleaseSeekCodec();
    // Something else moved the decoder (a seek of its own, reverse play, the pre-roll): what
    // was noted of its position no longer holds.
    void ForgetPosition(const ClipDecoder* decoder);
    // The pool closes the decoder: its frames and position notes go.
    void ForgetDecoder(const ClipDecoder* decoder);
    bool StepForwardFromCache(ClipDecoder* decoder);
    void ShowCached(ClipDecoder* decoder, double t, const VelaAVFrameWrap& frame);
    void LinkDelivered(ClipDecoder* decoder);
    void Reposition(ClipDecoder* decoder);
    // While paused and idle: decodes the group of pictures before the playhead into the cache,
    // once per position, so that the next step back across a key frame is served at once.
    void PrefetchBehind(ClipDecoder* decoder);
    // While paused and idle (after PrefetchBehind): opens the codec that paused seeks decode
    // with for the decoder, so that the next seek does not wait for its threads to start.
    void PrepareSeekCodec(ClipDecoder* decoder);
    static constexpr double kPrefetchReach = 1.0;  // seconds of known frames behind the playhead
    // DecodeBefore, going on with a stopped one for the same group; `after` frames after the
    // one at `before` go into the cache too.
    bool FillBefore(ClipDecoder* decoder, double before, int after = 0);
    // A step back's fill goes on this many frames past the frame on show: the steps forward
    // that follow are served from the cache, not from a decoder still busy with the fill.
    static constexpr int kFillAfter = 2;
    // Before a step forward decodes: the decoder's pictures go on from the frame shown.
    void PositionForStep(ClipDecoder* decoder);
    // A frame the clock or a delivery shows goes into the cache with its order link. While
    // playing forwards only the last kPlayedWindow seconds shown (times the rate) keep their
    // pixels: the decoder's buffers are then recycled instead of new memory taken for every
    // frame, and what a pause or a step back wants at once is still kept. A quarter second:
    // playing 1080p then holds about as much as mpv does (bench/memory); steps further back
    // decode the group before.
    void CacheShown(ClipDecoder* decoder, double t, const VelaAVFrameWrap& frame);
    static constexpr double kPlayedWindow = 0.25;
    // Playback rate (PlayerRate.cpp). The clock's rate is taken from the request before each
    // command of a batch (each change queues one), while the clock is stopped.
    void ApplyRate();
    // The feed's next chunk at the clock's rate: as decoded at rate 1, stretched from 0.5 to
    // 2, none (the decoded sound dropped) at other rates.
    const uint8_t* NextAudioChunk(ClipDecoder* decoder, double* seconds, int* bytes);
    bool SoundSilent() const;
    void DropAudio(ClipDecoder* decoder);

    // Reverse play (PlayerReverse.cpp).
    bool Reversing() const { return reverseActive.load(); }
    // Worker: the batch is to start the clock backwards (the seek then decodes nothing: the
    // run does, from the position).
    bool ReverseWillPlay() const { return clockRate.load() < 0 && !pauseRequested; }
    void BeginReverse();  // from StartClock: the first segment behind the position
    void EndReverse();    // at a command batch and when the clock runs forwards
    void ServiceReverse();
    std::vector<ReverseFrames::Frame> DecodeReverseSegment(bool* last, bool* abandoned);
    // The next segment from the frames the cache keeps, leaving a frame's room of `room` bytes
    // (one frame at least); false when it keeps not even the newest frame wanted.
    bool ReverseSegmentFromCache(int64_t room, std::vector<ReverseFrames::Frame>* segment,
                                 bool* last);
    void NoteReverseSegment(const std::vector<ReverseFrames::Frame>& segment);
    // Clock: a frame taken from the run (shown or passed over) goes into the cache.
    void KeepReversed(const ReverseFrames::Frame& frame, double newer);
    bool RequestWaiting();  // a pause, play or command waits for the worker
    Tick ReverseTick(Arm arm, Resync resync);
    bool SkipReverseFrame(double t, double clock) const;
    void RepositionAfterReverse(ClipDecoder* decoder);
    void ReversePrevious();
    static void ReverseEnded(void* player);
    // Queues ReversePreviousClip, as QueueAdvance does, with the time the clock reaches the
    // start of the entry left (`entryStart`), where the entry before takes it on.
    void QueueReversePrevious(double entryStart);
    // Pre-roll and cuts (PlayerPreroll.cpp).
    // The prepared decoder's sound was read before the cut (worker; the Preroller's hook).
    bool OnPreparedSound();
    // Worker: prepares the next entry's decoder when the next entry is not the one prepared.
    void UpdatePreroll();
    // Worker: forgets what was prepared, unless the pre-roll thread is seeking it. Returns the
    // decoder that thread is seeking (left to it), else null. One look under the lock decides
    // both: a seek that ends between two looks would leave its decoder neither discarded nor
    // known as busy, still reporting to the pre-roll, and a seek on it would show nothing.
    ClipDecoder* DiscardPreroll();
    ClipDecoder* PrerollDecoder();  // the decoder prepared or being prepared, or null
    // Clock: the frame at or past the entry's end starts the next entry (`next`) when it
    // continues the same file there; it is kept for the cut.
    void OfferContinuation(int next, double t, const VelaAVFrameWrap& frame);
    // Clock: the entry is over; the worker cuts to the prepared entry, or else the cut seeks.
    void EndEntry(int index);
    bool PrerollReadyFor(int index);
    // Worker: the cut without a seek. The clock goes on from the end of the entry.
    void MakeCut();

    // Timeline edits (PlayerTimeline.cpp).
    void ApplyEdit(const Timeline::Actions& a);
    void RewindProgrammeTime();

    // Opening files (PlayerOpening.cpp). Every edit that adds an entry takes the next ticket
    // (creating thread) and the entry keeps it. The opening thread takes the tickets in order:
    // it probes a file that is new (the only slow part of an edit), notes what the edit has to
    // tell the host (the first video stream's sigLoadMetaData, a file that does not play), and
    // the creating thread tells it from its event loop (DeliverOpenings), in ticket order.
    // The worker enters an entry only once its ticket is told (EntryOpenedLocked), so that
    // the host hears of the file before any report of its playing; a seek into an entry not yet
    // opened waits at the front of the command queue (commandWaits).
    struct OpeningJob {
        MediaSource* source = nullptr;  // one reference
        uint64_t ticket = 0;
        uint64_t entry = 0;  // the entry the edit made (its identity)
        bool probe = false;  // the source is new: probe it
    };
    struct AudioStream {
        int channels = 0;  // 0: none
        int sampleRate = 0;
        int bytesPerSample = 0;
    };
    struct HostReport {
        uint64_t ticket = 0;
        bool metaData = false;  // OnLoadMetaData(codec)
        AudioStream audio;      // or the first sound stream: the audio device opens
        int codec = 0;          // else OnError for `entry`
        uint64_t entry = 0;
        std::string file;
        DecoderError error = DecoderError::None;
    };
    // Creating thread: the source of a path for a new entry, and the ticket the entry takes.
    MediaSource* SourceFor(const char* path, bool* isNew, uint64_t* ticket);
    // Creating thread, after the edit put the entry (identity `entry`) in place with `ticket`.
    void OpenEntry(MediaSource* source, bool isNew, uint64_t ticket, uint64_t entry);
    void StartOpening();
    void StopOpening();  // before the worker ends: the probe in progress finishes, the rest go
    void OpeningProc();
    // Probes (when asked) and notes the job's reports; `queueDelivery`: queue DeliverOpenings
    // to the creating thread when a report waits (the opening thread).
    void RunOpeningJob(const OpeningJob& job, bool queueDelivery);
    // Creating thread: tells the host what the opened tickets have to tell, in order. Not
    // re-entered: a call from a host receiver inside it returns at once.
    void DeliverOpenings();
    static void DeliverOpeningsApc(void* player);
    // Creating thread: waits until the opening thread has finished `ticket` (every earlier
    // one with it), then tells what there is to tell.
    void WaitOpened(uint64_t ticket);
    bool EntryOpenedLocked(int index) const;  // timelineLock held
    // Worker, commandLock held: a seek at the queue's front whose entry is not opened yet.
    bool SeekWaitsForOpening(const PlayerCommand& cmd);

    // Failure reports to the host (PlayerHostInfo.cpp).
    // Worker, after a seek or step back on entry `index` delivered no frame: reports a file
    // that did not open or video that decodes no frame as ReportUnplayableEntry does.
    void ReportGiveUp(int index, ClipDecoder* decoder);
    // Worker: a seek (a cut seeks too) or step into entry `index` has nothing to show, as its
    // file does not open or its video decodes no frame there (`error`). Queues the report to
    // the creating thread, every time, and shows a black picture of the programme's size in
    // place of the one before.
    void ReportUnplayableEntry(int index, const std::string& file, DecoderError error);
    void ShowBlackFrame();
    static void DeliverErrors(void* player);

    // Audio output (PlayerAudio.cpp). The feed runs on the worker only, so one at a time.
    static void OnWaveDone(void* player, output::AudioBufferHeader* header);
    void OpenAudioDevice(int channels, int sampleRate, int bps);  // creating thread, once
    void RefillAudio();
    void SubmitBuffer(int length);
    void SubmitFilled();  // the filled buffer, re-anchoring the clock on a drained device
    bool FeedAudio();
    // The feed reads `decoder` for the entry `c` from file time `from` (worker).
    void FeedFrom(ClipDecoder* decoder, const Current& c, double from);
    // The entry's sound is fed: on to the prepared next entry, if any (sameDecoderOnly: only
    // when it continues the file in the same decoder).
    bool AdvanceFeed(bool sameDecoderOnly = false);
    bool RingFull();  // takes audioLock
    void PauseAudio();
    void ResetAudio();
    void RestartAudio();
    void CloseAudio();

    // Preview window (PlayerPreview.cpp).
    bool CreatePreview();
    void UploadFrame(const VelaAVFrameWrap& frame);
    void DrawPreview();
    void DestroyPreview();
    void OnResize(int width, int height);
    static void PreviewResizedApc(void* player);

    // Playback hands on at most this many frames a second unless the host says otherwise.
    static constexpr double kDefaultMaxFrameRate = 30.0;

    // The clock counts 100-ns ticks from audioClockBase: file time t is due at
    // audioClockBase + ToTicks(t) (truncated toward zero).
    static constexpr double kTicksPerSecond = 10000000.0;
    // At rate r the clock moves r seconds of file time per second: file time t is due at
    // audioClockBase + ToClockTicks(t), and audioClockBase is where file time 0 would be due.
    // Both saturate at kMaxTicks (3,650 years), whatever the rate and the time (a file's times
    // are its own), so that sums of a few of them never overflow; a time that is no number is
    // 0. The clock's origin is kept within kMaxBase by AddTicks.
    static constexpr int64_t kMaxTicks = int64_t{1} << 60;
    static constexpr int64_t kMaxBase = int64_t{1} << 62;
    static int64_t ToTicks(double seconds) {
        const double t = seconds * kTicksPerSecond;
        if (std::isnan(t)) {
            return 0;
        }
        const double limit = static_cast<double>(kMaxTicks);
        return static_cast<int64_t>(std::clamp(t, -limit, limit));
    }
    int64_t ToClockTicks(double fileTime) const { return ToTicks(fileTime / clockRate.load()); }
    // a + b, for an origin made of a tick count within kMaxBase and a few conversions.
    static int64_t AddTicks(int64_t a, int64_t b) { return std::clamp(a + b, -kMaxBase, kMaxBase); }
    double ClockTime(int64_t now) const {
        return (static_cast<double>(now) - static_cast<double>(audioClockBase.load())) *
               clockRate.load() / kTicksPerSecond;
    }

    bool TestAndClear(uint32_t bit) { return (statusFlags.fetch_and(~bit) & bit) != 0; }
    void SetFlag(uint32_t bit) { statusFlags.fetch_or(bit); }
    void ClearFlag(uint32_t bit) { statusFlags.fetch_and(~bit); }

    // --- Immutable after Init (set before the worker starts).
    IPlayerCallback* callback = nullptr;
    std::function<ClipDecoder*(IDecoderCallback*)> decoderFactory;
    bool useHardware = false;
    bool windowMode = false;
    bool dropLateFrames = true;

    // --- Threads. Each object is safe to use from any thread unless said otherwise.
    std::atomic<bool> running{false};  // written by the creating thread; read by all
    platform::Event wakeEvent;         // set by any thread; waited on by the worker
    platform::Thread workerThread;     // creating thread only (Init, Shutdown)
    platform::OneShotTimer clockTimer;
    std::mutex apcLock;                                  // guards creatingThread
    std::shared_ptr<platform::ApcQueue> creatingThread;  // apcLock; cleared by Shutdown

    // --- Preview window (window mode). Made by Init; its calls hand their work to the
    // window layer's own thread, and the window's events come back to the creating thread.
    std::unique_ptr<output::PreviewWindow> preview;
    // The latest size the window reported: width << 32 | height, one word so that two quick
    // resizes never mix. Written on the window layer's thread; read on the creating thread.
    std::atomic<uint64_t> previewClientSize{0};

    // --- Audio output. The device is opened once, from the first audio stream, on the
    // creating thread inside Open; the ring is filled on the worker and given back on the
    // device's notification thread.
    static constexpr int kAudioBuffers = 4;
    static constexpr int kAudioBufferBytes = 65536;
    output::AudioDevice audioDevice;
    std::atomic<int> bytesPerSample{0};           // 0 until the device opened
    std::atomic<bool> muted{false};               // the host's setting, as it reads it
    std::atomic<float> volume{1.0f};              // the host's setting, as it reads it
    std::mutex audioLock;                         // guards playIndex, writeIndex, ringFull
    double bufferStartTimes[kAudioBuffers] = {};  // worker only
    // What turns each buffer's file times into the playing entry's when it re-anchors the
    // clock (worker only): the feed's shift, whether the sound is of the next entry (fed before
    // the cut), and how many cuts had been made when its sound went in. They hold in file
    // times, so an edit that moves the entries in programme time meanwhile changes nothing.
    double bufferShifts[kAudioBuffers] = {};
    bool bufferAhead[kAudioBuffers] = {};
    uint64_t bufferCuts[kAudioBuffers] = {};
    uint64_t cutsMade = 0;    // worker only: cuts made without a seek (MakeCut)
    double lastCutShift = 0;  // worker only: the last cut's end of entry minus its in point
    // Where the sound fed to the ring comes from (worker only): the playing entry's decoder up
    // to the entry's end, then, before the cut, the next entry's prepared decoder from its in
    // point (`ahead`), so that the sound at the cut goes on without a gap or an overlap.
    struct Feed {
        ClipDecoder* decoder = nullptr;
        double from = -1e300;  // file times: sound before `from` and from `to` on is cut away
        double to = 1e300;
        // Added to a file time of the entry fed, gives the playing entry's: 0, or before the
        // cut the playing entry's end minus the next entry's in point.
        double shift = 0;
        bool ahead = false;  // the feed is on the next entry, before the cut
        bool done = false;   // the entry's sound is fed up to its end
        // What the cut at `to` left of the last chunk: the next entry hears it when it goes on
        // in the same decoder (split halves).
        std::vector<uint8_t> rest;
        double restSeconds = 0;
        // File time up to which the feed has written sound (or silence) for the entry fed;
        // -1e300 where it is not known (after a step).
        double filledTo = -1e300;
    };
    Feed feed;
    // File time up to which the feed has put the playing entry's sound into the ring, and the
    // next entry's before the cut (-infinity: none since the seek). Written by the worker's
    // feed, read by the clock to hold the last picture while the sound goes on.
    std::atomic<double> soundFedTo{-HUGE_VAL};
    double aheadFedTo = -HUGE_VAL;                         // worker only
    output::AudioBufferHeader waveHeaders[kAudioBuffers];  // the device's while queued
    alignas(16) uint8_t audioBuffers[kAudioBuffers][kAudioBufferBytes];  // worker, then device
    int playIndex = 0;                                                   // audioLock
    int writeIndex = 0;     // audioLock (read by the feed without it: only the feed writes it)
    int fillBytes = 0;      // worker only
    bool ringFull = false;  // audioLock
    std::atomic<int> outputSampleRate{0};  // set once, by the first probe that finds sound
    std::atomic<int> audioFrameBytes{0};   // likewise

    // --- Timeline and position, under timelineLock. Changed on the creating thread (edits,
    // seek requests), the worker (the seek's entry change, delivered frames) and the clock
    // (frames handed on); every other thread copies what it needs under the lock. Never held
    // across a decoder, device or callback call.
    std::mutex timelineLock;
    Timeline timeline;  // timelineLock
    // Decoded frames kept for seeks, steps and reverse play (its own lock; any thread). Made
    // before the pool, whose closing decoders let their frames go.
    FrameCache frameCache;
    // The files' sources (creating thread: probed outside every engine lock) and their open
    // decoders (worker only); see DecoderPool.
    DecoderPool pool;
    // The decoder the clock and the audio feed read. Written on the worker while the clock is
    // stopped (a seek's batch); read by the clock (timer or worker) and the feed (worker). The
    // pool never closes it while it is set here.
    std::atomic<ClipDecoder*> playing{nullptr};
    // The frame handed on last, and whether it waits for its show (timelineLock). Written by
    // the clock's runners and the worker's deliveries; read by the creating thread's reports.
    FramePosition handedOn;          // timelineLock
    bool showPending = false;        // timelineLock
    FramePosition cutAt;             // timelineLock: the end the timer armed for a cut stands at
    uint64_t handedOnSeq = 0;        // timelineLock: frames handed on so far
    uint64_t reportedSeq = 0;        // timelineLock: the last of them OnFrameShown named
    std::atomic<int> videoWidth{0};  // written once, by the probe of the first video stream
    std::atomic<int> videoHeight{0};
    // The programme's picture size as one pair (any thread): 0 x 0 until both are set, never
    // a new width with the old height (the probe stores the height first).
    void PictureSize(int* width, int* height) const {
        *width = videoWidth.load();
        *height = *width > 0 ? videoHeight.load() : 0;
    }

    // --- Opening files (see OpeningJob). openingLock is a leaf.
    std::mutex openingLock;
    std::condition_variable openingWake;      // the opening thread waits on it for jobs
    std::condition_variable openingFinished;  // WaitOpened waits on it
    std::deque<OpeningJob> openingJobs;       // openingLock
    std::deque<HostReport> hostReports;       // openingLock: noted, not yet told
    bool openingQuit = false;                 // openingLock
    bool deliveryQueued = false;              // openingLock: a DeliverOpenings call is queued
    std::thread openingThread;                // creating thread (Init, Shutdown)
    uint64_t ticketsIssued = 0;               // creating thread only
    // The last ticket the opening thread finished (openingLock for writes; read with it, or
    // as an atomic), and the last whose reports, and every earlier one's, were told.
    std::atomic<uint64_t> ticketsDone{0};
    std::atomic<uint64_t> ticketsReported{0};
    bool delivering = false;     // creating thread only: DeliverOpenings runs
    bool openingClosed = false;  // creating thread only: Shutdown began, nothing more is told
    // The probing thread's: the codec of the video stream that fixed the programme's size in
    // the probe that runs (-1: none did), and the first sound stream, which it found (channels
    // 0: not in this probe).
    int probedVideoCodec = -1;
    AudioStream probedAudio;

    // --- Command queue, under commandLock (filled on the creating thread, drained by the
    // worker). The worker never holds the lock while it calls a decoder or reports.
    std::mutex commandLock;
    CommandQueue commandQueue;  // commandLock
    // The queue's front seek for the decoder's take-over (its own leaf lock; published under
    // commandLock). The decoder never reads the queue itself.
    FrontSeek frontSeek;

    // --- Clock state shared by the clock's two runners (timer and worker).
    // The file time of the last frame the clock handed on. Written by ClockTick (timer or
    // worker) and OnVideoFrame (worker); read by ClockTick and StartClock.
    std::atomic<double> lastShownTime{0};
    // The clock's origin on the Now100ns scale. Written on the worker (StartClock, a resync
    // tick, the audio feed's re-anchor); read by ClockTick on either thread.
    std::atomic<int64_t> audioClockBase{0};
    std::atomic<uint32_t> statusFlags{FramePending | RingDrained};  // bits: PlayerStatus

    // --- Playback state.
    std::atomic<bool> paused{true};  // written by the worker; read by the facade, clock, feed
    std::atomic<bool> pauseRequested{true};  // written by the creating thread; read by worker
    // The current decoder reported the end of its file. Written on the worker (OnEndOfFile,
    // cleared before every seek and step back); read by the clock and the feed.
    std::atomic<bool> endOfFileReached{false};

    // --- Failure reports on their way from the worker to the creating thread.
    struct PendingError {
        int index = -1;
        std::string path;
        std::string message;
    };
    std::mutex errorLock;                     // guards pendingErrors
    std::vector<PendingError> pendingErrors;  // errorLock

    // --- Playback rate and reverse play.
    // The host's rate. Written on the creating thread; read by the worker at each batch.
    std::atomic<double> rateRequested{1.0};
    // The clock's rate. Written by the worker while the clock is stopped (ApplyRate); read by
    // the clock's runners and the feed.
    std::atomic<double> clockRate{1.0};
    PlayerTempo tempo;                // the feed's (worker only)
    std::vector<uint8_t> tempoChunk;  // worker only: the stretched chunk handed to the ring
    ReverseFrames reverseFrames;      // its own lock
    // A reverse run holds frames and the clock takes them. Written by the worker (BeginReverse,
    // EndReverse, both while the clock is stopped); read by the clock's runners.
    std::atomic<bool> reverseActive{false};
    struct ReverseRun {  // worker only
        int index = -1;  // the entry the run decodes
        ClipDecoder* decoder = nullptr;
        double entryStart = 0;      // frames before it belong to no reverse run of the entry
        double entryEnd = 0;        // nor frames at or after it
        double upTo = 0;            // the next segment holds the frames up to this time
        double seekFrom = 0;        // and is decoded from the key frame at or before this
        bool decoderMoved = false;  // the run moved the decoder: a step seeks first
        bool abandoned = false;     // a request stopped the segment asked for: decode it again
        double oldest = 0;          // the oldest frame of the segments made so far
        bool haveOldest = false;    // false until the run's first segment
    } reverse;
    // The seek serial (seekSerial, below) when the clock last saw its entry end (clock
    // runners): a cut, or reverse play's move to the previous entry, queued before a later seek
    // is dropped, so it does not undo the host's seek.
    std::atomic<uint64_t> advanceFor{0};
    std::atomic<uint64_t> crossFor{0};  // likewise, for NextEntryWanted and PreviousEntryWanted
    // Reverse play crossing a cut: when the clock reached the start of the entry left (100-ns
    // ticks; 0: none), and the seek serial that the seek into the entry before makes. The clock
    // starts again from that moment rather than once the seek is done, so the programme keeps
    // its time through the cut and frames already late are dropped. Taken by StartClock;
    // dropped when the seek is not the last request or the engine pauses first.
    std::atomic<int64_t> reverseCutDue{0};
    static constexpr uint64_t kNoCutSeek = ~uint64_t{0};
    std::atomic<uint64_t> reverseCutSeek{kNoCutSeek};
    // The timer is armed for a cut or a time report of a held picture rather than a frame
    // handed on: its expiry shows nothing.
    // Set by ClockTick (either runner); taken by OnClockTimer.
    std::atomic<bool> cutArmed{false};

    // --- Pre-roll: its state, thread and lock are the unit's own (a leaf lock). The worker
    // prepares and takes; the pre-roll thread seeks; the clock offers a continuation's frame.
    // Started by Init and stopped by Shutdown (creating thread) after the worker ended.
    Preroller preroller{{[this] { return OnPreparedSound(); }, [this] { wakeEvent.set(); },
                         [](const char* function) { LogDroppedWork(function); }}};

    // --- Worker only.
    // What the transport is doing: at rest (paused, playing either way), the command or idle
    // decoding that runs, and the pass inside it that decides what becomes of delivered frames
    // (shown, not shown while a seek looks for the frame before its time or a reposition seeks
    // the decoder back, not cached again when served from the cache).
    Transport transport;
    double pausedClockTime = 0;          // the clock's time at the last pause
    bool resumeFromPausedClock = false;  // no command has moved the position since

    // --- Transport: frame cache, request serials, frame rate.
    // The seek serial: bumped by every seek request (the host's and the engine's own), under
    // timelineLock together with the position it sets. The command queued carries it, a command
    // taken before the bump is superseded (the decoder stops it at its next frame), and a frame
    // carries the serial it was made under: one of an older serial no longer moves the position.
    std::atomic<uint64_t> seekSerial{0};
    // Bumped by every request (seek, step, play, pause): it stops a prefetch.
    std::atomic<uint32_t> requestSerial{0};
    // The most frames a second playback hands on (see Cadence.h). Written by SetMaxFrameRate
    // (creating thread); read by the clock.
    std::atomic<double> maxFrameRate{kDefaultMaxFrameRate};  // 0: every frame
    // Worker only: the decoder the running seek opened (its first seek), else null.
    ClipDecoder* freshDecoder = nullptr;
    // Worker only: the front command is a seek into an entry not opened yet (PopCommand left
    // it queued); the pass then starts no play and makes no cut.
    bool commandWaits = false;
    // Worker only: what RequestSuperseded compares.
    uint64_t commandSerial = 0;                // seekSerial when the running command was taken
    uint32_t prefetchSerial = 0;               // requestSerial when the prefetch began
    ClipDecoder* prefetchedDecoder = nullptr;  // where the last prefetch ran (once each)
    double prefetchedAt = -1;
    // A prefetch that a request stopped, left as it was while only cached frames were shown
    // since: the next prefetch or step back that wants the same group goes on with it.
    ClipDecoder* stoppedFillDecoder = nullptr;
    double stoppedFillBefore = 0;
    // A finished fill stops on the frame it was asked to decode before: the decoder's pictures
    // then go on right after that frame, and a step forward from it needs no repositioning.
    ClipDecoder* videoAtDecoder = nullptr;
    double videoAtTime = 0;
    // Worker only: the decoder that a cached frame left where it was, and the frame shown.
    ClipDecoder* outOfPosition = nullptr;
    double outOfPositionTime = 0;
    // Worker only. A paused seek stops its decoder at the frame it shows (SeekAndDecode's
    // stopAtTarget): that decoder, out of position, until Reposition or another decoding run
    // moves it. And the decoder whose seek codec such a seek opened: it is freed once playing
    // is under way (a worker pass kSeekCodecKept after the clock started), or when a stopping
    // seek runs on another decoder.
    ClipDecoder* stoppedDecoder = nullptr;
    ClipDecoder* seekCodecDecoder = nullptr;
    double stoppedTime = 0;  // the frame it stopped at
    // The last paused seek was stopped by a newer request (at draggedAt): a seek that follows
    // within kDragPause shows its key frame first (SeekInEntry). Worker only.
    bool dragging = false;
    std::chrono::steady_clock::time_point draggedAt;
    static constexpr std::chrono::milliseconds kDragPause{250};
    // When a seek or a cached frame was last shown (real time), and how long after that a
    // request is waited for before the paused player's idle decoding starts.
    std::chrono::steady_clock::time_point shownAt;
    static constexpr std::chrono::milliseconds kRequestGrace{5};
    // When the clock last started; the seek codec is freed this long after that.
    std::chrono::steady_clock::time_point playStartedAt;
    static constexpr std::chrono::milliseconds kSeekCodecKept{300};
    // Seeks, steps and reverse frames served from the cache so far (written by the worker;
    // tests read it).
    std::atomic<uint64_t> framesFromCache{0};
    double lastPassedTime = 0;  // the last frame OnFramePassed received (before fillLimit)
    bool passedAny = false;
    // While FillBefore runs: its `before`; the frames passed from there on are counted apart.
    double fillLimit = std::numeric_limits<double>::infinity();
    double lastPassedAfter = 0;
    bool passedAfter = false;
};
