#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "common/VelaAVFrameWrap.h"
#include "decoder/IDecoderCallback.h"

class ClipDecoder;
class MediaSource;

// A frame decoded ahead of its showing, with its file time: the next entry's first frame, kept
// from the pre-roll until the cut.
struct HeldFrame {
    VelaAVFrameWrap frame;
    double seconds = 0;
    bool valid = false;
};

// The next entry's decoder, made ready while the current entry plays: sought to the entry's in
// point with its first frame decoded and held (on the pre-roll thread), or, for a continuation
// of the same file (split halves), the playing decoder itself, whose first frame past the
// current entry's end the clock keeps.
struct Preroll {
    enum class State {
        Idle,        // nothing prepared
        AwaitFrame,  // continuation: the clock keeps the frame it finds at the end
        Queued,      // the pre-roll thread is to seek `decoder`
        Seeking,     // it is seeking
        Ready,       // `first` holds the entry's first frame
        Failed,      // the seek gave no frame: the cut seeks as before
    };
    State state = State::Idle;
    int index = -1;
    uint64_t entry = 0;             // the entry's identity
    uint64_t serial = 0;            // the seek serial of the last request the worker had taken
    MediaSource* source = nullptr;  // one reference while set
    double start = 0;
    ClipDecoder* decoder = nullptr;
    bool endOfFile = false;  // the seek read to the end of the file
    HeldFrame first;

    bool Busy() const { return state == State::Queued || state == State::Seeking; }
    // Prepared for entry `id` at index `i`, from `at` in `s`, under seek serial `now`. One of
    // an older serial was made before a request that replaced it: it is never taken.
    bool For(int i, uint64_t id, const MediaSource* s, double at, uint64_t now) const {
        return index == i && entry == id && id != 0 && source == s && start == at && serial == now;
    }
};

// What the pre-roll asks of the engine that owns it. Set when the unit is made, before its
// thread starts; never changed after.
struct PrerollHooks {
    // The worker reads the prepared decoder for the sound before the cut: a sound packet was
    // queued (as IDecoderCallback::OnAudioPacketQueued). True when reading may stop.
    std::function<bool()> preparedSound;
    // Pre-roll thread: a seek ended (the state is Ready or Failed); the worker may wait for it.
    std::function<void()> done;
    // Pre-roll thread: a failed allocation dropped the seek (the argument names where).
    std::function<void(const char*)> dropped;
};

// The pre-roll: its state, its thread and its lock. The worker prepares and takes; the
// pre-roll thread seeks what is queued; the clock offers a continuation's frame. Every call
// takes the unit's lock for a moment and calls nothing of the engine under it: the lock is a
// leaf, entered also from a decoder's callbacks (with that decoder's codec lock held).
class Preroller {
public:
    // Two entry times closer than this are the same point of the file (split halves).
    static constexpr double kSamePoint = 1e-9;

    explicit Preroller(PrerollHooks hooks) : hooks(std::move(hooks)), sink(*this) {}
    ~Preroller() { Stop(); }
    Preroller(const Preroller&) = delete;
    Preroller& operator=(const Preroller&) = delete;

    // The thread (creating thread: Init, Shutdown). Stop joins it and lets go of the source
    // held; the decoder is the engine's to close.
    void Start();
    void Stop();

    // The decoders' reports while the pre-roll thread seeks them go here.
    IDecoderCallback* Sink() { return &sink; }

    // A copy of the state without the held frame (any thread).
    Preroll Look();
    ClipDecoder* Decoder();  // the decoder prepared or being prepared, or null
    int ReadyIndex();        // the entry whose first frame is held, or -1

    // Worker: prepares `p` (its state AwaitFrame, or Queued for the thread to seek); takes
    // the source's reference. The state must not be busy.
    void Prepare(const Preroll& p);
    // Worker: forgets what was prepared and hands it back in *discarded (with the source's
    // reference), unless the thread is seeking it: then that decoder is returned, and nothing
    // changes. One look decides both.
    ClipDecoder* Discard(Preroll* discarded);
    // Worker: takes the prepared entry, if it is ready for entry `id` (index `index`) at
    // `start` of `source` under seek serial `serial`, with the source's reference; else false.
    bool Take(int index, uint64_t id, const MediaSource* source, double start, uint64_t serial,
              Preroll* taken);
    // Clock: whether the entry at `index` is ready (Take checks the rest).
    bool ReadyFor(int index);
    // Clock: the frame at `t` of `playing` at or past the entry's end starts entry `next` when
    // it continues the same file there: it is kept for the cut.
    void OfferContinuation(int next, const ClipDecoder* playing, double t,
                           const VelaAVFrameWrap& frame);

private:
    class Reports : public IDecoderCallback {
    public:
        explicit Reports(Preroller& owner) : owner(owner) {}
        void OnVideoStreamOpened(int, int, int) override {}
        void OnAudioStreamOpened(int, int, int, int) override {}
        bool OnVideoPacketQueued() override { return true; }
        bool OnAudioPacketQueued() override { return owner.hooks.preparedSound(); }
        void OnVideoFrame(double seconds, VelaAVFrameWrap frame) override;
        void OnEndOfFile() override;

    private:
        Preroller& owner;
    };

    void Run();  // the thread

    const PrerollHooks hooks;
    Reports sink;
    std::mutex lock;               // guards state and quit
    std::condition_variable wake;  // the thread waits on it
    Preroll state;                 // lock
    bool quit = false;             // lock
    std::thread thread;            // creating thread (Start, Stop)
};
