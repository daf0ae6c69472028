#include "VelaPlayer.h"

#include <QDateTime>
#include <QVariant>
#include <QVariantMap>
#include <mutex>

#include "common/ApcNotifier.h"
#include "common/Json.h"
#include "common/LogLine.h"
#include "effect/EffectMgr.h"

namespace {
QString TimeText(double t) {
    return QString("%1").arg(t);
}
// Effect times: seconds as text to whole milliseconds, truncated toward zero.
int Milliseconds(const QString& seconds) {
    return static_cast<int>(seconds.toDouble() * 1000.0);
}

// The rate limit of the refused-frame log line, shared by every player of the process.
struct RefusalLog {
    std::mutex lock;
    bool started = false;
    QDateTime last;
};
RefusalLog& Refusals() {
    static RefusalLog log;
    return log;
}
}  // namespace

VelaPlayer::VelaPlayer(bool useHardware, bool windowMode, bool dropLateFrames, bool effectEnabled)
    : QObject(nullptr) {
    engine.Init(this, useHardware, windowMode, dropLateFrames);
    apcNotifier = std::make_unique<ApcNotifier>();
    EffectMgr* mgr = EffectMgr::instance();
    if (!mgr) {
        return;
    }
    // This player's own effect stage: its frames, effects and tag are nobody else's.
    EffectStage* stage = mgr->attach(this, effectEnabled);
    connect(this, SIGNAL(sigShowFrame()), stage, SLOT(slotShowFrame()), Qt::AutoConnection);
    connect(this, SIGNAL(sigCacheFrame(int64_t, VelaAVFrameWrap)), stage,
            SLOT(slotCacheFrame(int64_t, VelaAVFrameWrap)), Qt::DirectConnection);
    connect(stage, SIGNAL(sigVideoFrame(int, const VelaImage*)), this,
            SIGNAL(sigVideoFrame(int, const VelaImage*)), Qt::AutoConnection);
}

VelaPlayer::~VelaPlayer() {
    disconnect();
    // The engine stops first: its threads hand frames straight to the stage, which goes next,
    // with this player's renderer and effects only.
    engine.Shutdown();
    if (EffectMgr* mgr = EffectMgr::instance()) {
        mgr->detach(this);
    }
}

void VelaPlayer::onWindowDestory() {
    if (EffectStage* stage = EffectMgr::stageOf(this)) {
        stage->destroyRenderer();
    }
}

void VelaPlayer::Release() {
    delete this;
}
double VelaPlayer::GetDuration() {
    return engine.GetDuration();
}
int VelaPlayer::GetVideoWidth() {
    return engine.GetVideoWidth();
}
int VelaPlayer::GetVideoHeight() {
    return engine.GetVideoHeight();
}
bool VelaPlayer::GetPaused() {
    return engine.GetPaused();
}
double VelaPlayer::GetCurrentTime() {
    return engine.GetCurrentTime();
}
void VelaPlayer::SetCurrentTime(const QString& time) {
    engine.SetCurrentTime(time.toDouble());
}
void VelaPlayer::SetTotalProgress(const QString& time) {
    engine.SetTotalProgress(time.toDouble());
}
void VelaPlayer::GoVideoTime(int index, const QString& time) {
    engine.GoVideoTime(index, time.toDouble());
}
void VelaPlayer::GoPrevFrame() {
    engine.GoPrevFrame();
}
void VelaPlayer::GoNextFrame() {
    engine.GoNextFrame();
}
bool VelaPlayer::GetMuted() {
    return engine.GetMuted();
}
void VelaPlayer::SetMuted(bool muted) {
    engine.SetMuted(muted);
}
float VelaPlayer::GetVolume() {
    return engine.GetVolume();
}
void VelaPlayer::SetVolume(const QString& volume) {
    engine.SetVolume(volume.toFloat());
}

bool VelaPlayer::AppendVideo(const QString& file, const QString& startTime,
                             const QString& endTime) {
    isAppendVideo = true;
    const std::string path = file.toStdString();
    return engine.AppendVideo(path.c_str(), startTime.toDouble(), endTime.toDouble());
}

bool VelaPlayer::InsertVideo(int index, const QString& file, const QString& startTime,
                             const QString& endTime) {
    const std::string path = file.toStdString();
    return engine.InsertVideo(index, path.c_str(), startTime.toDouble(), endTime.toDouble());
}

bool VelaPlayer::RemoveVideo(int index) {
    return engine.RemoveVideo(index);
}
void VelaPlayer::SwapVideo(int oldIndex, int newIndex) {
    engine.SwapVideo(oldIndex, newIndex);
}
void VelaPlayer::SplitVideo(int index, const QString& time) {
    engine.SplitVideo(index, time.toDouble());
}
void VelaPlayer::MergeVideo(int index) {
    engine.MergeVideo(index);
}
void VelaPlayer::Play() {
    engine.Play();
}
void VelaPlayer::Pause() {
    engine.Pause();
}

void VelaPlayer::SetVideoTagID(int id) {
    if (EffectStage* stage = EffectMgr::stageOf(this)) {
        stage->SetVideoTagID(id);
    }
}

int VelaPlayer::AddEffect(const QString& path, const QString& startTime, const QString& endTime) {
    EffectStage* stage = EffectMgr::stageOf(this);
    if (!stage) {
        return -1;
    }
    const int end = Milliseconds(endTime);
    const int begin = Milliseconds(startTime);
    const std::string p = path.toStdString();
    return stage->AddEffect(p.c_str(), begin, end);
}

void VelaPlayer::RemoveEffect(int id) {
    if (EffectStage* stage = EffectMgr::stageOf(this)) {
        stage->RemoveEffect(id);
    }
}

void VelaPlayer::UpdateEffect(int id, const QString& path, const QString& startTime,
                              const QString& endTime) {
    EffectStage* stage = EffectMgr::stageOf(this);
    if (!stage) {
        return;
    }
    const int end = Milliseconds(endTime);
    const int begin = Milliseconds(startTime);
    const std::string p = path.toStdString();
    stage->UpdateEffect(id, p.c_str(), begin, end);
}

int VelaPlayer::getSuppoortEffectState() {
    EffectMgr* mgr = EffectMgr::instance();
    return mgr ? mgr->getSupportState() : 1;
}

QString VelaPlayer::getPlayerInfo() {
    QVariantMap info;
    info.insert("isAppendVideo", isAppendVideo.load());
    info.insert("isGetCacheFrame", isGetCacheFrame.load());
    info.insert("isCacheFrameOK", isCacheFrameOK.load());
    return QString::fromUtf8(VariantToJson(QVariant(info)));
}

// Engine reports -----------------------------------------------------------------------------

void VelaPlayer::OnLoadMetaData(Player*, int codec) {
    emit sigLoadMetaData(codec, engine.GetVideoWidth(), engine.GetVideoHeight());
}

void VelaPlayer::OnPlay(Player*) {
    emit sigPlay();
}

void VelaPlayer::OnPause(Player*) {
    emit sigPause(TimeText(engine.GetCurrentTime()));
}

void VelaPlayer::OnTimeUpdate(Player*) {
    const QString total = TimeText(engine.GetProgrammeTime());
    const QString current = TimeText(engine.GetCurrentTime());
    emit sigTimeUpdate(engine.GetCurrentIndex(), current, total);
}

void VelaPlayer::OnSeekTimeUpdate(Player*, bool seek) {
    const QString total = TimeText(engine.GetProgrammeTime());
    const QString current = TimeText(engine.GetCurrentTime());
    emit sigSeekTimeUpdate(seek, engine.GetCurrentIndex(), current, total);
}

void VelaPlayer::OnAudioTime(double time) {
    emit sigAudioTime(TimeText(time));
}

void VelaPlayer::OnCacheFrame(VelaAVFrameWrap frame) {
    isGetCacheFrame = true;
    const int format = frame.GetFormat();
    const int width = frame.GetWidth();
    const int height = frame.GetHeight();
    if (format == 0 && width >= 1 && height >= 1) {
        emit sigCacheFrame(static_cast<int64_t>(engine.GetProgrammeTime() * 1000.0), frame);
        return;
    }
    isCacheFrameOK = false;
    RefusalLog& log = Refusals();
    std::lock_guard<std::mutex> lock(log.lock);
    const QDateTime now = QDateTime::currentDateTime();
    if (!log.started) {
        // The first refusal only starts the interval.
        log.started = true;
        log.last = now;
    }
    if (log.last.secsTo(now) > 5) {
        log.last = now;
        LogLine("VelaPlayer", 1, "VelaPlayer", __LINE__, "VelaPlayer::OnCacheFrame")
            << QString("OnCacheFrame fail, format = [%1], width = [%2], height = [%3]")
                   .arg(format)
                   .arg(width)
                   .arg(height);
    }
}

void VelaPlayer::OnShowFrame() {
    emit sigShowFrame();
}

// Exports ------------------------------------------------------------------------------------

extern "C" {
VelaPlayer* CreateVideo(bool useHardware, bool windowMode, bool dropLateFrames,
                        bool effectEnabled) {
    // Nothing may throw across the component's boundary: a failed allocation gives null.
    try {
        return new VelaPlayer(useHardware, windowMode, dropLateFrames, effectEnabled);
    } catch (...) {
        return nullptr;
    }
}
void Release() {}
void Run() {}
}
