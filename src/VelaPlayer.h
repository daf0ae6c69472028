#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

#include "VelaAVFrameWrap.h"

// The image type of sigVideoFrame, from the compositor library (velacompositor/VelaImage.h):
// a VelaMemoryImage (ARGB bytes) on the CPU path or a VelaWGLImage (a GL texture) on the GPU
// path.
class VelaImage;

// The component's exported facade: parses the host's text arguments, forwards to the engine
// and the effect manager, and turns the engine's reports into Qt signals.
//
// Threads. The thread that calls CreateVideo is the player's creating thread; it must run a Qt
// event loop (or, without Qt, the platform layer's alertable waits), through which the engine's
// calls to it arrive. Every method is called on that thread, except Release, which may also
// be called from a receiver of any signal on the thread that emits it (below).
//
// Signals are emitted on these threads:
//   sigLoadMetaData     creating thread, inside the AppendVideo or InsertVideo that opened the
//                       programme's first video stream (before that call returns)
//   sigPlay, sigPause   the engine's worker thread
//   sigSeekTimeUpdate   the engine's worker thread, after each seek or step
//   sigTimeUpdate       the engine's clock thread, at each frame shown while playing
//   sigAudioTime        creating thread, from its event loop (the programme has ended) or
//                       inside RemoveVideo (the playing clip was removed)
//   sigVideoFrame       the effect manager's thread (the creating thread of the process's first
//                       player), from its event loop
//   sigShowFrame        creating thread (the effect manager's; not for hosts)
//   sigCacheFrame       worker or clock thread (the effect manager's, by direct connection)
//   sigFrameShown       as sigVideoFrame, right before it (window mode: creating thread, from
//                       its event loop, once the window drew the frame)
//   sigError            creating thread: inside the AppendVideo or InsertVideo that added a
//                       clip whose file cannot be played, or from its event loop whenever a
//                       seek, cut or step back into a clip found nothing to show (a black
//                       picture of the programme's size is shown in its place)
// A receiver on the creating thread connected automatically gets the worker's and the clock's
// signals queued: it runs later, when the event loop comes to it, and the player may have moved
// on meanwhile (the texts are copies). The image of sigVideoFrame belongs to the effect
// manager and is valid only while the signal is delivered: connect it directly (or
// automatically from the creating thread) and copy what is needed before returning; its type
// is not registered for queued connections.
//
// Release may be called from inside any signal. On the creating thread it destroys the player
// at once, or, inside a call or report of any player, as soon as the outermost has returned;
// on an engine thread it has the creating thread destroy the player. Either way it disconnects
// the player's signals at once, so none reaches a receiver afterwards (but one being delivered
// on another thread at that moment); released on the creating thread, it also drops the
// signals the engine's threads had queued to receivers there and not yet delivered. The host's
// pointer is invalid as Release returns.
// Destruction waits for the engine's threads to stop.
class VELA_EXPORT VelaPlayer : public QObject {
    Q_OBJECT

public:
    VelaPlayer(bool useHardware, bool windowMode, bool dropLateFrames, bool effectEnabled);
    ~VelaPlayer() override;

signals:
    void sigLoadMetaData(int codec, int videoWidth, int videoHeight);
    void sigPlay();
    void sigPause(const QString& currentTime);
    void sigTimeUpdate(int videoIndex, const QString& currentTime, const QString& totalCurrentTime);
    void sigSeekTimeUpdate(bool seek, int videoIndex, const QString& currentTime,
                           const QString& totalCurrentTime);
    void sigAudioTime(const QString& time);
    void sigVideoFrame(int id, const VelaImage* frame);
    void sigShowFrame();
    void sigCacheFrame(int64_t, const VelaAVFrameWrap& frame);
    // Clip `videoIndex` of `file` cannot be played; `message` says why in short, stable
    // English: "file not found", "not a regular file", "cannot read file", "unsupported
    // format", "no video stream", "cannot decode video".
    void sigError(int videoIndex, const QString& file, const QString& message);
    // The frame on show now: the video tag, and the frame's file and programme time (the
    // position GetCurrentTime and GetProgrammeTime name while it is shown). Right before that
    // frame's sigVideoFrame, on its thread; in window mode, once the window drew it.
    void sigFrameShown(int tag, const QString& fileTime, const QString& programmeTime);

public slots:
    void onWindowDestory();

public:
    // Times are seconds as text (QString::toDouble; text that is not a number reads as 0). A
    // time or volume that reads as NaN or an infinity is refused: the call changes nothing
    // (AppendVideo and InsertVideo then return false, AddEffect -1). Paths are file names in
    // the local file-name encoding (QFile::encodeName).
    Q_INVOKABLE void Release();
    Q_INVOKABLE double GetDuration();
    Q_INVOKABLE int GetVideoWidth();
    Q_INVOKABLE int GetVideoHeight();
    Q_INVOKABLE bool GetPaused();
    Q_INVOKABLE double GetCurrentTime();
    Q_INVOKABLE void SetCurrentTime(const QString& time);
    Q_INVOKABLE void SetTotalProgress(const QString& time);
    Q_INVOKABLE void GoVideoTime(int index, const QString& time);
    Q_INVOKABLE void GoPrevFrame();
    Q_INVOKABLE void GoNextFrame();
    Q_INVOKABLE bool GetMuted();
    Q_INVOKABLE void SetMuted(bool muted);
    Q_INVOKABLE float GetVolume();
    Q_INVOKABLE void SetVolume(const QString& volume);
    Q_INVOKABLE bool AppendVideo(const QString& file, const QString& startTime,
                                 const QString& endTime);
    Q_INVOKABLE bool InsertVideo(int index, const QString& file, const QString& startTime,
                                 const QString& endTime);
    Q_INVOKABLE bool RemoveVideo(int index);
    Q_INVOKABLE void SwapVideo(int oldIndex, int newIndex);
    Q_INVOKABLE void SplitVideo(int index, const QString& time);
    Q_INVOKABLE void MergeVideo(int index);
    Q_INVOKABLE void Play();
    Q_INVOKABLE void Pause();
    Q_INVOKABLE void SetVideoTagID(int id);
    // Effect times are whole milliseconds of programme time, truncated toward zero and
    // clamped to the int range.
    Q_INVOKABLE int AddEffect(const QString& path, const QString& startTime,
                              const QString& endTime);
    Q_INVOKABLE void RemoveEffect(int id);
    Q_INVOKABLE void UpdateEffect(int id, const QString& path, const QString& startTime,
                                  const QString& endTime);
    Q_INVOKABLE int getSuppoortEffectState();
    Q_INVOKABLE QString getPlayerInfo();
    // The playing position in the whole programme, in seconds, at full precision (the time
    // texts of the signals carry six significant digits); 0 once the last clip is removed.
    Q_INVOKABLE double GetProgrammeTime();
    // Clip `index` and what its file says, as compact JSON (keys in ascending order):
    // audioChannels, audioSampleRate, codec, codedHeight, codedWidth, displayHeight,
    // displayWidth, end, file, fileDuration, fileStart, frameDuration, frameRate, rotation,
    // sampleAspect, start. fileStart is the file time of the video's first frame and
    // fileDuration the seconds from it to the end of its last frame (for a file of sound
    // alone, of its sound): appended from fileStart to fileStart + fileDuration, the clip is
    // the whole file. "{}" when the index names no clip.
    Q_INVOKABLE QString GetClipInfo(int index);
    // Shuttle: file seconds per second, -8 to 8 (values beyond are clamped); magnitudes below
    // 1/64 (0 among them) and values that are not finite are refused (nothing changes). 1 by
    // default. Negative rates play backwards, and their end is the programme's start, where the
    // player pauses. From 0.5 to 2 the sound is time-stretched with its pitch kept; other rates
    // play silently. A change while playing applies at once (as a seek to the current position);
    // while paused, on play. J/K/L: -1, -2, -4 / Pause / 1, 2, 4.
    Q_INVOKABLE void SetPlaybackRate(double rate);
    Q_INVOKABLE double GetPlaybackRate();
    // The memory for decoded frames kept near the playhead, in megabytes (512 unless set; 0
    // turns the cache off); reverse play's frames count against it too. A negative value is
    // ignored.
    Q_INVOKABLE void SetFrameCacheLimit(int megabytes);
    // The most frames a second playback shows, forwards and backwards (30 unless set); 0 shows
    // every frame. A negative or non-finite value is ignored.
    Q_INVOKABLE void SetMaxFrameRate(double fps);

private:
    class Reports;  // the engine's reports, turned into signals
    struct Impl;    // the engine and the facade's own state
    std::unique_ptr<Impl> d;
};

extern "C" {
VELA_EXPORT VelaPlayer* CreateVideo(bool useHardware, bool windowMode, bool dropLateFrames,
                                    bool effectEnabled);
VELA_EXPORT void Release();
VELA_EXPORT void Run();
}
