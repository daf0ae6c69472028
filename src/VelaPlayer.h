#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

#include "common/VelaAVFrameWrap.h"
#include "common/IPlayerCallback.h"
#include "player/Player.h"

#define VELA_EXPORT __attribute__((visibility("default")))

class VelaImage;
class ApcNotifier;

// The component's exported facade: parses the host's text arguments, forwards to the engine
// and the effect manager, and turns the engine's reports into Qt signals. Every call is made on
// the thread that called CreateVideo.
class VELA_EXPORT VelaPlayer : public QObject, public IPlayerCallback {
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

public slots:
    void onWindowDestory();

public:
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
    Q_INVOKABLE int AddEffect(const QString& path, const QString& startTime,
                              const QString& endTime);
    Q_INVOKABLE void RemoveEffect(int id);
    Q_INVOKABLE void UpdateEffect(int id, const QString& path, const QString& startTime,
                                  const QString& endTime);
    Q_INVOKABLE int getSuppoortEffectState();
    Q_INVOKABLE QString getPlayerInfo();

    // IPlayerCallback: the engine's reports.
    void OnLoadMetaData(Player* player, int codec) override;
    void OnPlay(Player* player) override;
    void OnPause(Player* player) override;
    void OnTimeUpdate(Player* player) override;
    void OnSeekTimeUpdate(Player* player, bool seek) override;
    void OnAudioTime(double time) override;
    void OnCacheFrame(VelaAVFrameWrap frame) override;
    void OnShowFrame() override;

private:
    Player engine;
    // Statistics for getPlayerInfo; written by engine threads, read by the host.
    std::atomic<bool> isAppendVideo{false};
    std::atomic<bool> isGetCacheFrame{false};
    std::atomic<bool> isCacheFrameOK{true};
    // Runs the engine's calls to this thread from the host's Qt event loop.
    std::unique_ptr<ApcNotifier> apcNotifier;
};

extern "C" {
VELA_EXPORT VelaPlayer* CreateVideo(bool useHardware, bool windowMode, bool dropLateFrames,
                                    bool effectEnabled);
VELA_EXPORT void Release();
VELA_EXPORT void Run();
}
