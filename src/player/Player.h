#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/VelaAVFrameWrap.h"
#include "output/AudioDevice.h"
#include "output/PreviewWindow.h"
#include "platform/Platform.h"
#include "decoder/IDecoderCallback.h"
#include "common/IPlayerCallback.h"
#include "player/Timeline.h"

class ClipDecoder;

// A queued request for the worker.
struct PlayerCommand {
    int code = 0;      // CommandSeek, CommandStepBack, CommandStepForward; 0: none
    int argument = 0;  // seek: entry index; steps: frame count
    double time = 0;   // seek: time in the entry's file
};

enum PlayerCommandCode { CommandSeek = 1, CommandStepBack = 2, CommandStepForward = 3 };

// Bits of Player::statusFlags.
enum PlayerStatus : uint32_t {
    FramePending = 2,   // the clock found no frame; the next video packet runs it again
    RingDrained = 4,    // no audio buffer is queued; the next one re-anchors the clock
    ReadWanted = 8,     // the worker must read packets
    ReportTime = 16,    // the timer callback may report the time
    RefillWanted = 32,  // a buffer came back: the worker refills the ring
};

// The playback engine: timeline, worker thread with its command queue, playback clock.
//
// Threads: the creating thread (every request and edit, every APC), the worker (commands,
// pause/play transitions, packet reading), the clock timer's thread, the audio device's
// notification thread. Guards are named beside each shared member.
class Player : public IDecoderCallback {
public:
    Player();
    ~Player() override;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    bool Init(IPlayerCallback* callback, bool useHardware, bool windowMode, bool dropLateFrames);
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
    double GetCurrentTime();
    double GetProgrammeTime();

    // Timeline edits (creating thread).
    bool AppendVideo(const char* path, double startTime, double endTime);
    bool InsertVideo(int index, const char* path, double startTime, double endTime);
    bool RemoveVideo(int index);
    void SwapVideo(int oldIndex, int newIndex);
    void SplitVideo(int index, double time);
    void MergeVideo(int index);
    double GetDuration();
    int GetVideoWidth() const { return videoWidth.load(); }
    int GetVideoHeight() const { return videoHeight.load(); }
    int GetCurrentIndex();

    // Audio settings (creating thread), applied by the device as the sound leaves for it.
    void SetVolume(float v);
    float GetVolume() const { return volume.load(); }
    void SetMuted(bool m);
    bool GetMuted() const { return muted.load(); }

    // IDecoderCallback.
    void OnVideoStreamOpened(int codec, int width, int height) override;
    void OnAudioStreamOpened(int channels, int sampleRate, int bytesPerSample,
                             int bufferBytes) override;
    bool OnVideoPacketQueued() override;
    bool OnAudioPacketQueued() override;
    void OnVideoFrame(double seconds, VelaAVFrameWrap frame) override;
    void OnEndOfFile() override;

    // For tests: a copy of the timeline's lists, taken under the timeline lock.
    Timeline TimelineSnapshot();
    // Benchmarks read the audio device's position beside the clock.
    friend struct PlayerAudioProbe;

private:
    // What the engine's threads read of the current entry, copied under timelineLock.
    struct Current {
        bool valid = false;
        int index = -1;
        ClipDecoder* decoder = nullptr;  // stays alive until Shutdown (the cache holds it)
        double startTime = 0;
        double endTime = 0;
        double clipStart = 0;
        int count = 0;
    };
    Current CurrentEntry();
    Current EntryAt(int index);
    Current EntryLocked(int index) const;  // timelineLock held

    // Lifecycle and worker (Player.cpp).
    void WorkerProc();
    void RunCommand(const PlayerCommand& cmd, ClipDecoder*& decoder, bool& readDirectly);
    void StartClock();
    void StopClock();
    void QueueApc(void (*fn)(void*));
    void ApplyEdit(const Timeline::Actions& a);
    ClipDecoder* DecoderFor(const char* path);

    // Clock (PlayerClock.cpp).
    bool ClockTick(bool arm, bool resync);
    void OnClockTimer();
    void HandOn(const VelaAVFrameWrap& frame);
    static void ShowFrameApc(void* player);
    static void AdvanceClip(void* player);
    static void SeekPreviousClipEnd(void* player);
    static void SeekNextClipStart(void* player);

    // Audio output (PlayerAudio.cpp). The feed runs on the worker only, so one at a time.
    static void OnWaveDone(void* player, output::AudioBufferHeader* header);
    void RefillAudio();
    void SubmitBuffer(int length);
    void SubmitFilled();  // the filled buffer, re-anchoring the clock on a drained device
    bool FeedAudio();
    bool RingFull();  // under audioLock
    void PauseAudio();
    void ResetAudio();
    void RestartAudio();
    void CloseAudio();

    // Preview window (PlayerPreview.cpp).
    bool CreatePreview();
    void PreparePreview();
    void UploadFrame(const VelaAVFrameWrap& frame);
    void DrawPreview();
    void DestroyPreview();
    void OnResize(int width, int height);
    static void PreviewResizedApc(void* player);

    // The clock counts 100-ns ticks from audioClockBase: file time t is due at
    // audioClockBase + ToTicks(t) (truncated toward zero).
    static constexpr double kTicksPerSecond = 10000000.0;
    static int64_t ToTicks(double seconds) {
        return static_cast<int64_t>(seconds * kTicksPerSecond);
    }
    double ClockTime(int64_t now) const {
        return static_cast<double>(now - audioClockBase) / kTicksPerSecond;
    }

    bool TestAndClear(uint32_t bit) { return (statusFlags.fetch_and(~bit) & bit) != 0; }
    void SetFlag(uint32_t bit) { statusFlags.fetch_or(bit); }
    void ClearFlag(uint32_t bit) { statusFlags.fetch_and(~bit); }

    // Set by Init before the worker starts; read-only afterwards.
    IPlayerCallback* callback = nullptr;
    bool useHardware = false;
    bool windowMode = false;
    bool dropLateFrames = true;

    std::mutex apcLock;                                  // guards creatingThread
    std::shared_ptr<platform::ApcQueue> creatingThread;  // apcLock
    std::atomic<bool> running{false};
    platform::Event wakeEvent;
    platform::Thread workerThread;
    platform::OneShotTimer clockTimer;

    // Preview window (window mode). Its calls hand their work to the window layer's own
    // thread; the window's events come back to the creating thread as APCs.
    std::unique_ptr<output::PreviewWindow> preview;
    std::atomic<uint64_t> previewClientSize{0};  // the latest size reported: width << 32 | height

    // Audio output. The device is opened once, from the first audio stream, on the creating
    // thread inside Open; the ring is filled on the worker and returned on the device's
    // notification thread.
    static constexpr int kAudioBuffers = 4;
    static constexpr int kAudioBufferBytes = 65536;
    output::AudioDevice audioDevice;
    std::atomic<int> bytesPerSample{0};                    // 0 until the device opened
    std::atomic<bool> muted{false};                        // the host's setting, as it reads it
    std::atomic<float> volume{1.0f};                       // the host's setting, as it reads it
    std::mutex audioLock;                                  // guards playIndex, writeIndex, ringFull
    double bufferStartTimes[kAudioBuffers] = {};           // worker
    output::AudioBufferHeader waveHeaders[kAudioBuffers];  // device while queued
    alignas(16) uint8_t audioBuffers[kAudioBuffers][kAudioBufferBytes];  // worker, then device
    int playIndex = 0;                                                   // audioLock
    int writeIndex = 0;     // audioLock (read by the feed without it: only the feed writes it)
    int fillBytes = 0;      // worker
    bool ringFull = false;  // audioLock
    std::atomic<int> outputSampleRate{0};  // set once, on the creating thread, inside Open
    std::atomic<int> audioFrameBytes{0};

    // Timeline: written only on the creating thread, under timelineLock; the other threads
    // copy what they need under it. Never held across a decoder, device or callback call.
    std::mutex timelineLock;
    Timeline timeline;                                 // timelineLock
    std::map<std::string, ClipDecoder*> decoderCache;  // creating thread only
    std::atomic<int> videoWidth{0};
    std::atomic<int> videoHeight{0};

    std::mutex commandLock;                 // guards commandQueue, and pairs the time writes
    std::list<PlayerCommand> commandQueue;  // commandLock
    std::atomic<double> programmeTime{0};
    std::atomic<double> lastShownTime{0};
    std::atomic<double> currentFileTime{0};
    std::atomic<int64_t> audioClockBase{0};  // clock origin, Now100ns scale
    std::atomic<uint32_t> statusFlags{FramePending | RingDrained};
    std::atomic<bool> paused{true};          // written by the worker only
    std::atomic<bool> pauseRequested{true};  // written by the creating thread
    std::atomic<bool> endOfFileReached{false};
    double pausedClockTime = 0;          // worker: the clock's time at the last pause
    bool resumeFromPausedClock = false;  // worker: no command has moved the position since
};
