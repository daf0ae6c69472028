// The pre-roll thread: seeks the next entry's decoder to its in point and holds its first
// frame, so that the cut needs no seek.
#include "player/Preroller.h"

#include <new>
#include <utility>

#include "decoder/ClipDecoder.h"
#include "player/DecoderPool.h"

// Only the first frame reported is kept. Later ones are dropped, so a seek that delivers several
// still leaves the earliest in place.
void Preroller::Reports::OnVideoFrame(double seconds, VelaAVFrameWrap frame) {
    std::lock_guard<std::mutex> guard(owner.lock);
    if (!owner.state.first.valid) {
        owner.state.first = {std::move(frame), seconds, true};
    }
}

void Preroller::Reports::OnEndOfFile() {
    std::lock_guard<std::mutex> guard(owner.lock);
    owner.state.endOfFile = true;
}

void Preroller::Start() {
    thread = std::thread([this] { Run(); });
}

// A second call, as from the destructor after an explicit Stop, finds no thread to join and no
// source to release. A seek under way is not cut short: the join waits until Run looks at quit
// again.
void Preroller::Stop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        quit = true;
    }
    wake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
    std::lock_guard<std::mutex> guard(lock);
    if (state.source) {
        state.source->Release();
    }
    state = Preroll();
}

void Preroller::Run() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        // The predicate is checked before sleeping, so an entry queued while the thread was still
        // seeking or starting is found even though its notify woke nobody.
        wake.wait(guard, [this] { return quit || state.state == Preroll::State::Queued; });
        if (quit) {
            return;
        }
        state.state = Preroll::State::Seeking;
        ClipDecoder* d = state.decoder;
        const double start = state.start;
        // The seek reports through the sink, which takes this same non-recursive mutex: held
        // across the seek, it would deadlock.
        guard.unlock();
        // The decoder is the pre-roll's alone until the state leaves Seeking: no other thread
        // reads it, and its reports come to the sink.
        try {
            d->RecyclePackets();
            d->SeekAndDecode(start, start);
        } catch (const std::bad_alloc&) {
            hooks.dropped("Preroller::Run");
        }
        guard.lock();
        // The held frame decides, not the seek's return value: a seek dropped after its first
        // frame arrived still ends Ready.
        state.state = state.first.valid ? Preroll::State::Ready : Preroll::State::Failed;
        hooks.done();  // the worker may have waited for it
    }
}

// The source pointer is copied without a reference of its own.
Preroll Preroller::Look() {
    std::lock_guard<std::mutex> guard(lock);
    Preroll p = state;
    p.first = HeldFrame();
    return p;
}

ClipDecoder* Preroller::Decoder() {
    std::lock_guard<std::mutex> guard(lock);
    return state.decoder;
}

int Preroller::ReadyIndex() {
    std::lock_guard<std::mutex> guard(lock);
    return state.state == Preroll::State::Ready ? state.index : -1;
}

void Preroller::Prepare(const Preroll& p) {
    {
        std::lock_guard<std::mutex> guard(lock);
        state = p;
        // A frame left valid here would make OnVideoFrame ignore the new entry's frame.
        state.first = HeldFrame();
        state.endOfFile = false;
    }
    if (p.state == Preroll::State::Queued) {
        wake.notify_one();
    }
}

ClipDecoder* Preroller::Discard(Preroll* discarded) {
    std::lock_guard<std::mutex> guard(lock);
    if (state.Busy()) {
        return state.decoder;
    }
    *discarded = std::move(state);
    // Moving leaves the plain source pointer behind; without this reset the same reference would
    // be held twice.
    state = Preroll();
    return nullptr;
}

bool Preroller::Take(int index, uint64_t id, const MediaSource* source, double start,
                     uint64_t serial, Preroll* taken) {
    std::lock_guard<std::mutex> guard(lock);
    // A mismatch leaves the state as it is, until Discard or Prepare replaces it.
    if (state.state != Preroll::State::Ready || !state.For(index, id, source, start, serial)) {
        return false;
    }
    *taken = std::move(state);
    state = Preroll();  // the source's reference moves to *taken
    return true;
}

bool Preroller::ReadyFor(int index) {
    std::lock_guard<std::mutex> guard(lock);
    return state.state == Preroll::State::Ready && state.index == index;
}

void Preroller::OfferContinuation(int next, const ClipDecoder* playing, double t,
                                  const VelaAVFrameWrap& frame) {
    std::lock_guard<std::mutex> guard(lock);
    // With start 2.0, a frame at 1.9999999995 is accepted and one at 1.96 is not. Once Ready,
    // later frames fail the AwaitFrame test.
    if (next >= 0 && state.state == Preroll::State::AwaitFrame && state.index == next &&
        state.decoder == playing && t >= state.start - kSamePoint) {
        state.first = {frame, t, true};
        state.state = Preroll::State::Ready;
    }
}
