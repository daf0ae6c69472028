/*
 * Plays queued PCM buffers through an SDL audio device, or through a pacing thread that discards
 * the sound at the real rate. A prepared header passed to Write joins the queue list; Pull copies
 * its bytes out on SDL's audio thread or in PaceLoop and moves it to the done list, from which
 * NotifyLoop takes it and runs the callback with lock_ released. lock_ guards both lists, the
 * position, the gain and the pause state. Where sdlPauseLock_ and lock_ are both needed,
 * sdlPauseLock_ is taken first. Open has to succeed before headers can be prepared and written,
 * and Close ends the pulling thread before the notifying one.
 */
#include "output/AudioDevice.h"

#include <SDL.h>
#include <pthread.h>

#include <cmath>
#include <chrono>
#include <cstring>
#include <vector>

#include "output/SdlRuntime.h"

namespace output {

void ScaleAudioChunk(uint8_t* dst, const uint8_t* src, int bytes, float volume, bool muted,
                     int bytesPerSample) {
    if (bytes <= 0) {
        return;
    }
    const size_t n = static_cast<size_t>(bytes);
    if (muted || !(volume > 0.0f)) {  // also catches NaN
        std::memset(dst, 0, n);
        return;
    }
    if (volume < 1.0f && bytesPerSample == 2) {
        size_t i = 0;
        for (; i + 1 < n; i += 2) {
            // The sample is built from its bytes, so neither alignment nor host byte order
            // matters. At volume 0.5 the bytes FD FF give -3, which scales to -1.5, truncates to
            // -1 and is stored as FF FF.
            const int16_t sample = static_cast<int16_t>(src[i] | (src[i + 1] << 8));
            // |sample * volume| < 32768, so the truncating conversion is always in range.
            const int16_t scaled = static_cast<int16_t>(static_cast<float>(sample) * volume);
            const uint16_t bits = static_cast<uint16_t>(scaled);
            dst[i] = static_cast<uint8_t>(bits & 0xff);
            dst[i + 1] = static_cast<uint8_t>(bits >> 8);
        }
        if (i < n) {
            dst[i] = src[i];  // a lone trailing byte is no whole sample
        }
        return;
    }
    // In-place calls, such as the one in Pull, need no copy.
    if (dst != src) {
        std::memmove(dst, src, n);
    }
}

// The elapsed time is capped by what the last pull took, so the estimate never passes
// bytesConsumed. At 192000 bytes per second, 10 ms (100000 units) after a pull of 3840 bytes adds
// 1920; after 30 ms the computed 5760 is cut to 3840. A clock reading earlier than the pull counts
// as no time elapsed.
uint64_t EstimatePlayedBytes(const AudioPosition& p, int64_t now) {
    if (p.lastPullTime == 0 || p.bytesPerSecond <= 0) {
        return p.bytesBeforeLastPull;
    }
    const uint64_t pulled = p.bytesConsumed - p.bytesBeforeLastPull;
    const int64_t elapsed = now > p.lastPullTime ? now - p.lastPullTime : 0;
    const uint64_t since =
        static_cast<uint64_t>(static_cast<double>(elapsed) * p.bytesPerSecond / 1e7);
    return p.bytesBeforeLastPull + (since < pulled ? since : pulled);
}

namespace {

SDL_AudioFormat SdlFormatFor(int bits) {
    switch (bits) {
        case 8:
            return AUDIO_U8;
        case 16:
            return AUDIO_S16LSB;
        case 32:
            return AUDIO_S32LSB;
        default:
            // Zero marks a width that Open refuses.
            return 0;
    }
}

// A device buffer of about 20 ms whose length is a whole number of milliseconds: SDL's disk
// driver sleeps whole milliseconds per buffer, so this keeps it at the real rate.
Uint16 DeviceFramesFor(int rate) {
    // Takes the first length from 20 ms up that gives a whole number of frames: 48000 Hz gives 960
    // frames at 20 ms, while 11025 Hz first fits at 40 ms with 441 frames. A rate such as 44101 Hz
    // fits nowhere up to 100 ms and gets the fixed 1024.
    for (int ms = 20; ms <= 100; ++ms) {
        if ((static_cast<int64_t>(rate) * ms) % 1000 == 0) {
            const int64_t frames = static_cast<int64_t>(rate) * ms / 1000;
            if (frames > 0 && frames <= 32768) {
                return static_cast<Uint16>(frames);
            }
        }
    }
    return 1024;
}

// Appends to either list; a null tail means the list is empty. It overwrites h->next, so a caller
// moving a header between lists must first advance the old list's head past it.
void LinkHeader(AudioBufferHeader*& head, AudioBufferHeader*& tail, AudioBufferHeader* h) {
    h->next = nullptr;
    if (tail) {
        tail->next = h;
    } else {
        head = h;
    }
    tail = h;
}

}  // namespace

AudioDevice::~AudioDevice() {
    Close();
}

bool AudioDevice::Open(const AudioFormat& format, DoneCallback callback, void* instance) {
    // NotifyLoop calls the callback without a null check, so a missing one is refused here.
    if (open_.load() || !callback) {
        return false;
    }
    const SDL_AudioFormat sdlFormat = SdlFormatFor(format.bitsPerSample);
    if (sdlFormat == 0 || format.channels < 1 || format.channels > 8 || format.sampleRate < 1000 ||
        format.sampleRate > 384000) {
        return false;
    }

    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = format.sampleRate;
    want.format = sdlFormat;
    want.channels = static_cast<Uint8>(format.channels);
    want.samples = DeviceFramesFor(format.sampleRate);
    want.callback = &AudioDevice::SdlCallback;
    want.userdata = this;
    SDL_AudioSpec have;
    SDL_zero(have);

    {
        // Clears what an earlier Open and Close left behind; a quit_ still set would end the new
        // notification thread at once. volume_ and muted_ are left alone so the gain carries over.
        std::lock_guard<std::mutex> g(lock_);
        queueHead_ = queueTail_ = doneHead_ = doneTail_ = nullptr;
        doneQueued_ = delivered_ = 0;
        paused_ = false;
        quit_ = false;
        position_ = AudioPosition();
        position_.bytesPerSecond = format.sampleRate * format.channels * format.bitsPerSample / 8;
    }
    // Set before any thread starts, because Pull and NotifyLoop read these without a lock.
    callback_ = callback;
    instance_ = instance;
    bytesPerSample_ = format.bitsPerSample / 8;

    SDL_AudioDeviceID dev = 0;
    {
        std::lock_guard<std::mutex> g(sdl::RuntimeLock());
        const char* requested = SDL_GetHint(SDL_HINT_AUDIODRIVER);
        const bool wantsDummy = requested && SDL_strcasecmp(requested, "dummy") == 0;
        if (!wantsDummy && sdl::InitSubSystemLocked(SDL_INIT_AUDIO)) {
            // The final 0 allows no format changes, so SDL converts where the hardware differs and
            // Pull can rely on the requested format. SDL opens the device paused, which leaves
            // time to set silence_ and start the notification thread before the first Pull.
            dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
            if (dev != 0) {
                const char* name = SDL_GetCurrentAudioDriver();
                driver_ = name ? name : "";
            } else {
                // Balances the successful init above, since no device will be there for Close to
                // release.
                sdl::QuitSubSystemLocked(SDL_INIT_AUDIO);
            }
        }
    }
    sdlDevice_ = dev;
    uint32_t pullBytes = 0;
    if (dev != 0) {
        silence_ = have.silence;
        pullBytes = have.size;
    } else {
        // The dummy driver, asked for or fallen back to: consume silently at the real rate.
        driver_ = "dummy";
        silence_ = format.bitsPerSample == 8 ? 0x80 : 0;
        // 960 frames of 16-bit stereo make 960 * 2 * 2 = 3840 bytes per pull.
        pullBytes = static_cast<uint32_t>(want.samples) * format.channels *
                    static_cast<uint32_t>(format.bitsPerSample / 8);
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        position_.deviceBufferBytes = pullBytes;
        pacerStop_ = false;
    }
    // Without memory or address space for a thread the device does not open, as one the
    // system refused.
    try {
        notifier_ = std::thread([this] { NotifyLoop(); });
        if (dev == 0) {
            // The time one pull lasts: 960 frames at 48000 Hz give 20000000 ns.
            const int64_t periodNs =
                static_cast<int64_t>(want.samples) * 1000000000 / format.sampleRate;
            pacer_ = std::thread([this, pullBytes, periodNs] { PaceLoop(pullBytes, periodNs); });
        }
    } catch (const std::exception&) {  // std::system_error, std::bad_alloc
        AbandonOpen(dev);
        return false;
    }
    open_.store(true);
    if (dev != 0) {
        std::lock_guard<std::mutex> g(sdlPauseLock_);
        SDL_PauseAudioDevice(dev, 0);
        sdlPaused_ = false;
        sdlOpen_ = true;
    }
    return true;
}

// Only the notification thread can be running here, because the pacer is the last to start. open_
// is still false, so Write has queued nothing and the thread ends as soon as it sees quit_.
void AudioDevice::AbandonOpen(uint32_t dev) {
    if (notifier_.joinable()) {
        {
            std::lock_guard<std::mutex> g(lock_);
            quit_ = true;
            doneReady_.notify_one();
        }
        notifier_.join();
    }
    if (dev != 0) {
        std::lock_guard<std::mutex> g(sdl::RuntimeLock());
        SDL_CloseAudioDevice(dev);
        sdl::QuitSubSystemLocked(SDL_INIT_AUDIO);
    }
    sdlDevice_ = 0;
    callback_ = nullptr;
    instance_ = nullptr;
    driver_.clear();
}

void AudioDevice::PaceLoop(uint32_t bytesPerPull, int64_t periodNs) {
    pthread_setname_np(pthread_self(), "vela-audio-pace");
    std::vector<uint8_t> sink(bytesPerPull);
    const auto period = std::chrono::nanoseconds(periodNs);
    auto due = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> g(lock_);
    while (!pacerStop_) {
        if (paused_ || !queueHead_) {
            // Nothing to play: sleep until there is, with no timeout, so that a paused or
            // drained device costs nothing. The pulls keep their pace: the next one comes a
            // period after the last, or at once when that has passed (as the engine's anchor
            // of a drained device expects, DrainedDeviceStart).
            pacerWake_.wait(g, [&] { return pacerStop_ || (!paused_ && queueHead_); });
            const auto now = std::chrono::steady_clock::now();
            if (due < now) {
                // Moves a missed deadline up to now, so idle time is not made up with a burst of
                // pulls. With a 20 ms period and a last pull at 100 ms, a write at 105 waits until
                // 120, while one at 300 is pulled at once and the next pull is due at 320.
                due = now;
            } else if (pacerWake_.wait_until(g, due, [&] { return pacerStop_; })) {
                break;
            }
            continue;  // paused or reset meanwhile: look again
        }
        // Pull takes lock_ itself, and the mutex is not recursive.
        g.unlock();
        Pull(sink.data(), static_cast<int>(sink.size()));
        g.lock();
        // Absolute deadlines, so the pace does not drift with the time each pull takes.
        due += period;
        // The predicate looks at pacerStop_ alone, so the wake-up from a Write or Restart does not
        // shorten the period.
        pacerWake_.wait_until(g, due, [&] { return pacerStop_; });
    }
}

void AudioDevice::SyncSdlPause() {
    // Held from reading paused_ to telling SDL. If Pause and Restart overlap, the later one
    // through here reads the final paused_, so SDL ends up in the matching state.
    std::lock_guard<std::mutex> s(sdlPauseLock_);
    if (!sdlOpen_) {
        return;
    }
    bool paused;
    {
        std::lock_guard<std::mutex> g(lock_);
        paused = paused_;
    }
    if (paused != sdlPaused_) {
        SDL_PauseAudioDevice(sdlDevice_, paused ? 1 : 0);
        sdlPaused_ = paused;
    }
}

void AudioDevice::SetVolume(float volume) {
    std::lock_guard<std::mutex> g(lock_);
    volume_ = volume;
}

void AudioDevice::SetMuted(bool muted) {
    std::lock_guard<std::mutex> g(lock_);
    muted_ = muted;
}

bool AudioDevice::IsOpen() const {
    return open_.load();
}

std::string AudioDevice::DriverName() const {
    return open_.load() ? driver_ : std::string();
}

AudioResult AudioDevice::Prepare(AudioBufferHeader* header) {
    if (!open_.load()) {
        return AudioResult::NotOpen;
    }
    // A null data pointer is accepted for a header of length zero.
    if (!header || (!header->data && header->length > 0)) {
        return AudioResult::InvalidParam;
    }
    // The queue check and the flag update must be one step against Write and NotifyLoop, which
    // change the same flags under this lock.
    std::lock_guard<std::mutex> g(lock_);
    const uint32_t f = header->flags.load();
    if (f & kAudioHeaderInQueue) {
        return AudioResult::StillPlaying;
    }
    header->flags.store(f | kAudioHeaderPrepared);
    return AudioResult::Ok;
}

AudioResult AudioDevice::Unprepare(AudioBufferHeader* header) {
    if (!open_.load()) {
        return AudioResult::NotOpen;
    }
    if (!header) {
        return AudioResult::InvalidParam;
    }
    std::lock_guard<std::mutex> g(lock_);
    const uint32_t f = header->flags.load();
    if (f & kAudioHeaderInQueue) {
        return AudioResult::StillPlaying;
    }
    header->flags.store(f & ~kAudioHeaderPrepared);
    return AudioResult::Ok;
}

AudioResult AudioDevice::Write(AudioBufferHeader* header) {
    if (!open_.load()) {
        return AudioResult::NotOpen;
    }
    if (!header || (!header->data && header->length > 0)) {
        return AudioResult::InvalidParam;
    }
    std::lock_guard<std::mutex> g(lock_);
    // open_ stays true until Close has joined the notification thread, so quit_ is what refuses a
    // header that might no longer be handed back.
    if (quit_) {
        return AudioResult::NotOpen;  // closing
    }
    const uint32_t f = header->flags.load();
    if (f & kAudioHeaderInQueue) {
        return AudioResult::StillPlaying;
    }
    if (!(f & kAudioHeaderPrepared)) {
        return AudioResult::Unprepared;
    }
    // Pull works from these copies and leaves the owner's data and length fields untouched.
    header->playData = header->data;
    header->playLength = header->length;
    header->playOffset = 0;
    // A header being reused goes from prepared and done (5) to prepared and queued (3).
    header->flags.store((f | kAudioHeaderInQueue) & ~kAudioHeaderDone);
    LinkHeader(queueHead_, queueTail_, header);
    pacerWake_.notify_all();
    return AudioResult::Ok;
}

void AudioDevice::Pause() {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Pull checks paused_ under the same lock, so consumption stops here even before SDL
        // itself is told to pause.
        paused_ = true;
    }
    SyncSdlPause();
}

void AudioDevice::Restart() {
    {
        std::lock_guard<std::mutex> g(lock_);
        paused_ = false;
        pacerWake_.notify_all();
    }
    SyncSdlPause();
}

uint64_t AudioDevice::FlushQueueLocked() {
    while (queueHead_) {
        AudioBufferHeader* h = queueHead_;
        queueHead_ = h->next;
        LinkHeader(doneHead_, doneTail_, h);
        ++doneQueued_;
    }
    queueTail_ = nullptr;
    if (doneHead_) {
        doneReady_.notify_one();
    }
    // The count includes headers that were already on the done list but not yet delivered, so a
    // caller waiting for it waits for those too.
    return doneQueued_;
}

void AudioDevice::Reset() {
    if (!open_.load()) {
        return;
    }
    uint64_t target;
    {
        std::lock_guard<std::mutex> g(lock_);
        target = FlushQueueLocked();
        paused_ = false;
        // The buffer size and byte rate belong to the open format and survive the reset. The
        // cleared lastPullTime makes EstimatePlayedBytes return 0 until the next pull.
        const uint32_t bufferBytes = position_.deviceBufferBytes;
        const int rate = position_.bytesPerSecond;
        position_ = AudioPosition();
        position_.deviceBufferBytes = bufferBytes;
        position_.bytesPerSecond = rate;
    }
    SyncSdlPause();
    // delivered_ advances only after the running callback returns, so waiting here on that thread
    // would never end.
    if (std::this_thread::get_id() == notifierId_.load()) {
        return;  // the notification thread delivers them once the running callback returns
    }
    std::unique_lock<std::mutex> g(lock_);
    // Waits for a count rather than an empty list, so buffers that callbacks write again meanwhile
    // do not prolong the wait.
    doneDelivered_.wait(g, [&] { return delivered_ >= target || quit_; });
}

void AudioDevice::Close() {
    if (!open_.load()) {
        return;
    }
    if (std::this_thread::get_id() == notifierId_.load()) {
        return;  // cannot join the notification thread from itself
    }
    Reset();
    // Stop SDL's thread first (our callback may be running), then ours.
    if (sdlDevice_ != 0) {
        // Keeps SyncSdlPause from using the device id while it is being closed. lock_ must not be
        // held here, as SDL waits for its audio thread, which may be inside Pull.
        std::lock_guard<std::mutex> s(sdlPauseLock_);
        std::lock_guard<std::mutex> g(sdl::RuntimeLock());
        SDL_CloseAudioDevice(sdlDevice_);
        sdl::QuitSubSystemLocked(SDL_INIT_AUDIO);
        sdlOpen_ = false;
    } else {
        {
            std::lock_guard<std::mutex> g(lock_);
            pacerStop_ = true;
            pacerWake_.notify_all();
        }
        // Joined with lock_ released, because PaceLoop needs it to wake and leave.
        pacer_.join();
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        // Buffers written after the Reset above, by a callback or another thread.
        FlushQueueLocked();
        // Set under the same lock as the flush, so no Write can slip in between them.
        quit_ = true;
        doneReady_.notify_one();
    }
    // The thread delivers everything on the done list before it ends, so callback_ and instance_
    // may be cleared only after this join.
    notifier_.join();
    open_.store(false);
    sdlDevice_ = 0;
    callback_ = nullptr;
    instance_ = nullptr;
    driver_.clear();
}

AudioPosition AudioDevice::GetPosition() const {
    std::lock_guard<std::mutex> g(lock_);
    return position_;
}

void AudioDevice::SdlCallback(void* self, uint8_t* stream, int len) {
    static_cast<AudioDevice*>(self)->Pull(stream, len);
}

void AudioDevice::Pull(uint8_t* stream, int len) {
    int off = 0;
    float volume;
    bool muted;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The gain is copied so that scaling runs after lock_ is released.
        volume = volume_;
        muted = muted_;
        const uint64_t before = position_.bytesConsumed;
        if (!paused_) {
            bool handedBack = false;
            // The second condition lets a zero-length header finish even when the stream is
            // already full. With len 3840 and headers of 3000 and 2000 bytes, the first is
            // finished, the second gives 840 and stays at the head with playOffset 840.
            while (queueHead_ && (off < len || queueHead_->playOffset == queueHead_->playLength)) {
                AudioBufferHeader* h = queueHead_;
                const uint32_t left = h->playLength - h->playOffset;
                const uint32_t take = left < static_cast<uint32_t>(len - off)
                                          ? left
                                          : static_cast<uint32_t>(len - off);
                std::memcpy(stream + off, h->playData + h->playOffset, take);
                off += static_cast<int>(take);
                h->playOffset += take;
                if (h->playOffset == h->playLength) {
                    queueHead_ = h->next;
                    if (!queueHead_) {
                        queueTail_ = nullptr;
                    }
                    LinkHeader(doneHead_, doneTail_, h);
                    ++doneQueued_;
                    handedBack = true;
                }
            }
            if (handedBack) {
                // One wake-up is enough for several headers, since NotifyLoop keeps going until
                // the done list is empty.
                doneReady_.notify_one();
            }
        }
        // Also updated when paused or drained: both counts are then equal, so the estimate treats
        // all earlier sound as played out.
        position_.bytesConsumed = before + static_cast<uint64_t>(off);
        position_.bytesBeforeLastPull = before;
        position_.lastPullTime = sdl::MonotonicNow100ns();
    }
    // The gain of this moment, on the sound as it leaves (whole samples: the pull starts at 0).
    if (off > 0) {
        // Mute is handled here because ScaleAudioChunk writes zeros, whereas silence for unsigned
        // 8-bit samples is 0x80.
        if (muted || !(volume > 0.0f)) {
            std::memset(stream, silence_, static_cast<size_t>(off));
        } else {
            ScaleAudioChunk(stream, stream, off, volume, false, bytesPerSample_);
        }
    }
    // SDL expects the whole buffer filled, so whatever the queue could not supply becomes silence.
    if (off < len) {
        std::memset(stream + off, silence_, static_cast<size_t>(len - off));
    }
}

void AudioDevice::NotifyLoop() {
    pthread_setname_np(pthread_self(), "vela-audio-done");
    notifierId_.store(std::this_thread::get_id());
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        doneReady_.wait(g, [&] { return doneHead_ != nullptr || quit_; });
        if (quit_ && queueHead_) {
            FlushQueueLocked();  // written by a callback while closing
        }
        if (!doneHead_) {
            break;  // quitting with nothing left to hand back
        }
        AudioBufferHeader* h = doneHead_;
        doneHead_ = h->next;
        if (!doneHead_) {
            doneTail_ = nullptr;
        }
        h->next = nullptr;
        // The queue mark is cleared before the callback, so the callback can prepare and write the
        // same header again.
        h->flags.store((h->flags.load() & ~kAudioHeaderInQueue) | kAudioHeaderDone);
        // Released because the callback may call Write or Reset, which take lock_. The header
        // belongs to its owner again from here and is not touched after the call.
        g.unlock();
        callback_(instance_, h);
        g.lock();
        // Counted only after the callback has returned, which is what lets Reset promise that its
        // callbacks have finished.
        ++delivered_;
        doneDelivered_.notify_all();
    }
    // The system may reuse a thread id, and a later thread must not be mistaken for this one in
    // Reset or Close.
    notifierId_.store(std::thread::id());
}

}  // namespace output
