#pragma once

// Waveform-audio-like output over SDL2 audio: open with a PCM format and a done-callback,
// prepare and write buffers, pause, restart, reset and close. SDL's audio thread pulls the
// queued buffers in order; a buffer it has taken completely is handed back through the
// done-callback on a notification thread of this layer, never inside SDL's audio callback.
//
// Driver choice: SDL's default device (SDL_AUDIODRIVER still picks the driver). Where no
// device opens (a machine without sound, or a requested driver that cannot open) the device
// falls back to "dummy", which consumes the sound silently at the real rate, so a clock that
// follows the returned buffers behaves as with a sound card. "dummy", asked for through
// SDL_AUDIODRIVER or fallen back to, is this layer's own pacing thread rather than SDL's
// driver of that name: SDL 2.26's sleeps whole milliseconds per buffer (measured from 87% to
// 102% of the real rate, by buffer size) and gives one device per process.
//
// Volume and mute are applied as the sound leaves for the driver (in each pull), so a change is
// heard within one device buffer (20 ms) however much is queued ahead.
//
// Idle: the pacing thread sleeps without a timeout while the device is paused or has nothing
// queued, and an SDL device is paused (SDL_PauseAudioDevice) while this device is. SDL 2's own
// audio thread still runs through a pause, handing silence to its driver.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace output {

// The software volume, as the device applies it to each pull: writes `bytes` bytes of `src` to
// `dst` (they may be the same buffer). Mute, or a volume not above 0 (0, negative, NaN): zeros.
// A volume below 1.0 with 16-bit samples: each little-endian sample times the volume in single
// precision, truncated toward zero. Other sample widths (bytesPerSample not 2) or a volume of
// 1.0 and above: a copy.
void ScaleAudioChunk(uint8_t* dst, const uint8_t* src, int bytes, float volume, bool muted,
                     int bytesPerSample);

struct AudioFormat {
    int channels = 2;
    int sampleRate = 48000;
    int bitsPerSample = 16;  // 8 (unsigned), 16 or 32 (signed little-endian)
};

// State bits of a buffer header, owned by the device.
enum AudioHeaderFlags : uint32_t {
    kAudioHeaderPrepared = 1,
    kAudioHeaderInQueue = 2,  // written and not yet handed back
    kAudioHeaderDone = 4,     // handed back through the done-callback
};

// One buffer. The owner sets data, length and user; the device reads data and length when
// the header is written, and owns the rest while the header is queued.
struct AudioBufferHeader {
    uint8_t* data = nullptr;
    uint32_t length = 0;  // bytes
    uintptr_t user = 0;   // the owner's own value (a buffer index, say), handed back untouched
    std::atomic<uint32_t> flags{0};  // AudioHeaderFlags; written by the device only

    // Device-owned while queued (guarded by the device's lock).
    AudioBufferHeader* next = nullptr;
    const uint8_t* playData = nullptr;
    uint32_t playLength = 0;
    uint32_t playOffset = 0;
};

enum class AudioResult {
    Ok,
    NotOpen,
    InvalidParam,
    Unprepared,    // write of a header that is not prepared
    StillPlaying,  // the header is queued on the device
};

// How much of the written sound SDL has taken. SDL pulls one device buffer at a time, as the
// previous one is due to play out; the driver's own latency beyond that is not known to SDL2.
struct AudioPosition {
    uint64_t bytesConsumed = 0;        // taken from written buffers since open or Reset
    uint64_t bytesBeforeLastPull = 0;  // bytesConsumed before the most recent pull
    int64_t lastPullTime = 0;          // MonotonicNow100ns of that pull (0: none yet)
    uint32_t deviceBufferBytes = 0;    // bytes SDL takes per pull
    int bytesPerSecond = 0;
};

// The played-out position estimated from a position snapshot at time `now` (100-ns units):
// the bytes before the last pull plus what of that pull has played since, at the byte rate.
uint64_t EstimatePlayedBytes(const AudioPosition& position, int64_t now);

class AudioDevice {
public:
    // Called on the device's notification thread with the instance value given to Open and
    // the header handed back (its user value names the buffer). It may call Prepare,
    // Unprepare, Write, Pause, Restart and Reset (a Reset from here returns at once and its
    // buffers follow this callback), but not Close.
    using DoneCallback = void (*)(void* instance, AudioBufferHeader* header);

    AudioDevice() = default;
    ~AudioDevice();  // Close()
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    // Opens the default device for `format`, or the dummy driver where none opens. The device
    // starts playing (not paused) with nothing queued. False if already open or for a format
    // SDL cannot take.
    bool Open(const AudioFormat& format, DoneCallback callback, void* instance);
    bool IsOpen() const;
    // The SDL driver in use ("dummy" after a fall-back); empty while closed.
    std::string DriverName() const;

    // Marks the header prepared. Fails with StillPlaying for a queued header.
    AudioResult Prepare(AudioBufferHeader* header);
    // Clears the prepared mark. Fails with StillPlaying for a queued header.
    AudioResult Unprepare(AudioBufferHeader* header);
    // Queues a prepared header after those already queued; its data must stay valid until
    // it is handed back. A paused device keeps it until Restart.
    AudioResult Write(AudioBufferHeader* header);

    // Stops consumption where it is; the queue is kept.
    void Pause();
    // Resumes consumption after Pause.
    void Restart();

    // The gain applied to the sound from the next pull on; kept across Open and Close. Mute, or
    // a volume not above 0 (0, negative, NaN): silence. A volume below 1.0 scales 16-bit
    // samples as ScaleAudioChunk does; 1.0 and above plays the sound unchanged.
    void SetVolume(float volume);
    void SetMuted(bool muted);
    // Stops playback, takes the device out of pause, sets the position to zero and hands every
    // queued buffer back as done, in queue order. Their done-callbacks have all run when Reset
    // returns (except when Reset is called from a done-callback: they then run right after it).
    // So Reset must not be called while holding a lock that the done-callback takes.
    void Reset();
    // Reset, then closes the SDL device and stops the notification thread. No callback runs
    // after Close returns. Safe to call when closed.
    void Close();

    AudioPosition GetPosition() const;

private:
    static void SdlCallback(void* self, uint8_t* stream, int len);
    void Pull(uint8_t* stream, int len);
    void NotifyLoop();
    void PaceLoop(uint32_t bytesPerPull, int64_t periodNs);
    // Brings the SDL device's pause in line with paused_. Never with lock_ held: SDL holds its
    // device lock around our callback, which takes lock_.
    void SyncSdlPause();
    // With lock_ held: moves every queued header to the done list; returns the sequence number
    // the notification thread must reach for all of them to have been delivered.
    uint64_t FlushQueueLocked();
    // Undoes an Open whose threads could not all start: stops the one that did and closes
    // the SDL device `dev` (0: none).
    void AbandonOpen(uint32_t dev);

    mutable std::mutex lock_;
    std::condition_variable doneReady_;      // done list not empty, or quitting
    std::condition_variable doneDelivered_;  // delivered_ advanced
    // Guarded by lock_:
    AudioBufferHeader* queueHead_ = nullptr;
    AudioBufferHeader* queueTail_ = nullptr;
    AudioBufferHeader* doneHead_ = nullptr;
    AudioBufferHeader* doneTail_ = nullptr;
    uint64_t doneQueued_ = 0;  // headers ever put on the done list
    uint64_t delivered_ = 0;   // headers whose callback has returned
    bool paused_ = false;
    bool quit_ = false;
    bool pacerStop_ = false;
    float volume_ = 1.0f;
    bool muted_ = false;
    AudioPosition position_;
    std::condition_variable pacerWake_;  // pacerStop_, or the device has sound to play

    std::mutex sdlPauseLock_;  // serialises SDL_PauseAudioDevice and SDL_CloseAudioDevice
    bool sdlPaused_ = false;   // sdlPauseLock_: what the SDL device was last told
    bool sdlOpen_ = false;     // sdlPauseLock_: the SDL device may be paused

    // Set by Open and cleared by Close on the owner's thread; read-only in between.
    uint32_t sdlDevice_ = 0;
    std::atomic<bool> open_{false};
    DoneCallback callback_ = nullptr;
    void* instance_ = nullptr;
    std::string driver_;
    uint8_t silence_ = 0;
    int bytesPerSample_ = 0;
    std::thread notifier_;
    std::thread pacer_;  // the stand-in for a device SDL could not give
    std::atomic<std::thread::id> notifierId_{};
};

}  // namespace output
