#include "VelaPlayer.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QVariant>
#include <QVariantMap>
#include <atomic>
#include <climits>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ApcNotifier.h"
#include "common/FfmpegLog.h"
#include "common/Json.h"
#include "common/LogLine.h"
#include "common/Seconds.h"
#include "effect/EffectMgr.h"
#include "platform/Platform.h"
#include "player/Player.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

struct VelaPlayer::Impl {
    Player engine;
    // Statistics for getPlayerInfo; written by engine threads, read by the host.
    std::atomic<bool> isAppendVideo{false};
    std::atomic<bool> isGetCacheFrame{false};
    std::atomic<bool> isCacheFrameOK{true};
    // Set once by Release, from any thread: the player emits nothing more and is deleted on
    // the creating thread once nothing of it runs there.
    std::atomic<bool> released{false};
    // Set in the constructor; read-only afterwards.
    std::thread::id creatingThread;
    std::shared_ptr<platform::ApcQueue> creatingQueue;
    // Runs the engine's calls to this thread from the host's Qt event loop.
    std::unique_ptr<ApcNotifier> apcNotifier;
};

namespace {

QString TimeText(double t) {
    return QString("%1").arg(t);
}

// A time argument in seconds; false (the call is refused) for NaN and the infinities.
bool Seconds(const QString& text, double* seconds) {
    *seconds = text.toDouble();
    return vela::TakeSeconds(*seconds);
}

// Effect times: seconds as text to whole milliseconds, truncated toward zero and clamped to
// the int range; false for NaN and the infinities.
bool Milliseconds(const QString& text, int* ms) {
    const double v = text.toDouble() * 1000.0;
    if (!std::isfinite(v)) {
        return false;
    }
    if (v >= static_cast<double>(INT_MAX)) {
        *ms = INT_MAX;
    } else if (v <= static_cast<double>(INT_MIN)) {
        *ms = INT_MIN;
    } else {
        *ms = static_cast<int>(v);
    }
    return true;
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

// Facade calls and engine reports in progress on this thread, and the players released
// meanwhile. A player released inside one of them is deleted only when the outermost has
// returned: the code up the stack (the engine's edit, the effect manager's emission, another
// player's shutdown running this thread's queued calls) may still use it.
struct ThreadCalls {
    int depth = 0;
    std::vector<VelaPlayer*> released;
};
thread_local ThreadCalls tlsCalls;

void DeleteReleased() {
    ++tlsCalls.depth;  // a release during a deletion joins the list
    while (!tlsCalls.released.empty()) {
        VelaPlayer* p = tlsCalls.released.back();
        tlsCalls.released.pop_back();
        delete p;
    }
    --tlsCalls.depth;
}

// A deletion queued to the creating thread: it runs as a call of its own, after the engine
// code that was running when the player was released has returned.
void DeleteApc(void* player) {
    tlsCalls.released.push_back(static_cast<VelaPlayer*>(player));
    if (tlsCalls.depth == 0) {
        DeleteReleased();
    }
}

// Marks a facade call (or, with `report` set, an engine report) in progress on this thread.
class CallScope {
public:
    explicit CallScope(bool report = false) : report_(report) { ++tlsCalls.depth; }
    ~CallScope() {
        if (--tlsCalls.depth > 0 || tlsCalls.released.empty()) {
            return;
        }
        if (!report_) {
            // The outermost facade call: nothing of the released players runs any more.
            DeleteReleased();
            return;
        }
        // A report on this thread comes from a call the engine queued here, which goes on
        // using its engine after the report returns: delete after that call.
        std::vector<VelaPlayer*> players;
        players.swap(tlsCalls.released);
        for (VelaPlayer* p : players) {
            if (!platform::ApcQueue::current()->queue(DeleteApc, p)) {
                // The queue takes no calls (no descriptor): nothing of the engine runs
                // queued here either, so only the report is on the stack. It has returned.
                delete p;
            }
        }
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    const bool report_;
};

}  // namespace

VelaPlayer::VelaPlayer(bool useHardware, bool windowMode, bool dropLateFrames, bool effectEnabled)
    : QObject(nullptr), d(new Impl) {
    vela::InstallFfmpegLog();
    d->creatingThread = std::this_thread::get_id();
    d->creatingQueue = platform::ApcQueue::current();
    // Init stops what it started when it throws (no memory or threads to be had).
    d->engine.Init(this, useHardware, windowMode, dropLateFrames);
    EffectMgr* mgr = nullptr;
    try {
        d->apcNotifier = std::make_unique<ApcNotifier>();
        mgr = EffectMgr::instance();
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
    } catch (...) {
        // The creation fails (CreateVideo gives null): the engine's threads must not outlive it.
        disconnect();
        d->engine.Shutdown();
        if (mgr) {
            mgr->detach(this);
        }
        throw;
    }
}

VelaPlayer::~VelaPlayer() {
    CallScope scope;  // players released while this one shuts down wait for it
    disconnect();
    // The engine stops first: its threads hand frames straight to the stage, which goes next,
    // with this player's renderer and effects only.
    d->engine.Shutdown();
    if (EffectMgr* mgr = EffectMgr::instance()) {
        mgr->detach(this);
    }
}

void VelaPlayer::onWindowDestory() {
    CallScope scope;
    if (EffectStage* stage = EffectMgr::stageOf(this)) {
        stage->destroyRenderer();
    }
}

void VelaPlayer::Release() {
    if (d->released.exchange(true)) {
        return;
    }
    // No signal of this player reaches anyone from here on, the effect manager's frames
    // included.
    disconnect();
    if (EffectMgr* mgr = EffectMgr::instance()) {
        QObject::disconnect(mgr, nullptr, this, nullptr);
    }
    if (std::this_thread::get_id() != d->creatingThread) {
        // From a receiver on an engine thread, which goes on in the engine after it returns;
        // the shutdown waits for it on the creating thread.
        d->creatingQueue->queue(DeleteApc, this);
        return;
    }
    tlsCalls.released.push_back(this);
    if (tlsCalls.depth == 0) {
        DeleteReleased();
    }
}

double VelaPlayer::GetDuration() {
    return d->engine.GetDuration();
}
int VelaPlayer::GetVideoWidth() {
    return d->engine.GetVideoWidth();
}
int VelaPlayer::GetVideoHeight() {
    return d->engine.GetVideoHeight();
}
bool VelaPlayer::GetPaused() {
    return d->engine.GetPaused();
}
double VelaPlayer::GetCurrentTime() {
    return d->engine.GetCurrentTime();
}
double VelaPlayer::GetProgrammeTime() {
    return d->engine.GetProgrammeTime();
}

void VelaPlayer::SetPlaybackRate(double rate) {
    CallScope scope;
    d->engine.SetPlaybackRate(rate);
}

double VelaPlayer::GetPlaybackRate() {
    return d->engine.GetPlaybackRate();
}

void VelaPlayer::SetFrameCacheLimit(int megabytes) {
    CallScope scope;
    d->engine.SetFrameCacheLimit(megabytes);
}

void VelaPlayer::SetMaxFrameRate(double fps) {
    CallScope scope;
    d->engine.SetMaxFrameRate(fps);
}

void VelaPlayer::SetCurrentTime(const QString& time) {
    CallScope scope;
    double t;
    if (Seconds(time, &t)) {
        d->engine.SetCurrentTime(t);
    }
}
void VelaPlayer::SetTotalProgress(const QString& time) {
    CallScope scope;
    double t;
    if (Seconds(time, &t)) {
        d->engine.SetTotalProgress(t);
    }
}
void VelaPlayer::GoVideoTime(int index, const QString& time) {
    CallScope scope;
    double t;
    if (Seconds(time, &t)) {
        d->engine.GoVideoTime(index, t);
    }
}
void VelaPlayer::GoPrevFrame() {
    CallScope scope;
    d->engine.GoPrevFrame();
}
void VelaPlayer::GoNextFrame() {
    CallScope scope;
    d->engine.GoNextFrame();
}
bool VelaPlayer::GetMuted() {
    return d->engine.GetMuted();
}
void VelaPlayer::SetMuted(bool muted) {
    d->engine.SetMuted(muted);
}
float VelaPlayer::GetVolume() {
    return d->engine.GetVolume();
}
void VelaPlayer::SetVolume(const QString& volume) {
    const float v = volume.toFloat();
    if (std::isfinite(v)) {
        d->engine.SetVolume(v);
    }
}

bool VelaPlayer::AppendVideo(const QString& file, const QString& startTime,
                             const QString& endTime) {
    CallScope scope;
    double start, end;
    if (!Seconds(startTime, &start) || !Seconds(endTime, &end)) {
        return false;
    }
    d->isAppendVideo = true;
    const QByteArray path = QFile::encodeName(file);
    return d->engine.AppendVideo(path.constData(), start, end);
}

bool VelaPlayer::InsertVideo(int index, const QString& file, const QString& startTime,
                             const QString& endTime) {
    CallScope scope;
    double start, end;
    if (!Seconds(startTime, &start) || !Seconds(endTime, &end)) {
        return false;
    }
    const QByteArray path = QFile::encodeName(file);
    return d->engine.InsertVideo(index, path.constData(), start, end);
}

bool VelaPlayer::RemoveVideo(int index) {
    CallScope scope;
    return d->engine.RemoveVideo(index);
}
void VelaPlayer::SwapVideo(int oldIndex, int newIndex) {
    CallScope scope;
    d->engine.SwapVideo(oldIndex, newIndex);
}
void VelaPlayer::SplitVideo(int index, const QString& time) {
    CallScope scope;
    double t;
    if (Seconds(time, &t)) {
        d->engine.SplitVideo(index, t);
    }
}
void VelaPlayer::MergeVideo(int index) {
    CallScope scope;
    d->engine.MergeVideo(index);
}
void VelaPlayer::Play() {
    CallScope scope;
    d->engine.Play();
}
void VelaPlayer::Pause() {
    CallScope scope;
    d->engine.Pause();
}

void VelaPlayer::SetVideoTagID(int id) {
    CallScope scope;
    if (EffectStage* stage = EffectMgr::stageOf(this)) {
        stage->SetVideoTagID(id);
    }
}

int VelaPlayer::AddEffect(const QString& path, const QString& startTime, const QString& endTime) {
    CallScope scope;
    EffectStage* stage = EffectMgr::stageOf(this);
    if (!stage) {
        return -1;
    }
    int begin, end;
    if (!Milliseconds(endTime, &end) || !Milliseconds(startTime, &begin)) {
        return -1;
    }
    const QByteArray p = QFile::encodeName(path);
    return stage->AddEffect(p.constData(), begin, end);
}

void VelaPlayer::RemoveEffect(int id) {
    CallScope scope;
    if (EffectStage* stage = EffectMgr::stageOf(this)) {
        stage->RemoveEffect(id);
    }
}

void VelaPlayer::UpdateEffect(int id, const QString& path, const QString& startTime,
                              const QString& endTime) {
    CallScope scope;
    EffectStage* stage = EffectMgr::stageOf(this);
    if (!stage) {
        return;
    }
    int begin, end;
    if (!Milliseconds(endTime, &end) || !Milliseconds(startTime, &begin)) {
        return;
    }
    const QByteArray p = QFile::encodeName(path);
    stage->UpdateEffect(id, p.constData(), begin, end);
}

int VelaPlayer::getSuppoortEffectState() {
    EffectMgr* mgr = EffectMgr::instance();
    return mgr ? mgr->getSupportState() : 1;
}

QString VelaPlayer::getPlayerInfo() {
    QVariantMap info;
    info.insert("isAppendVideo", d->isAppendVideo.load());
    info.insert("isGetCacheFrame", d->isGetCacheFrame.load());
    info.insert("isCacheFrameOK", d->isCacheFrameOK.load());
    return QString::fromUtf8(VariantToJson(QVariant(info)));
}

QString VelaPlayer::GetClipInfo(int index) {
    ClipInfo clip;
    double start = 0;
    double end = 0;
    QVariantMap info;
    if (d->engine.GetClipInfo(index, &clip, &start, &end)) {
        info.insert("file", QFile::decodeName(QByteArray::fromStdString(clip.file)));
        info.insert("start", start);
        info.insert("end", end);
        info.insert("frameRate", clip.frameRate);
        info.insert("frameDuration", clip.frameDuration);
        info.insert("codec", QString::fromStdString(clip.codec));
        info.insert("codedWidth", clip.codedWidth);
        info.insert("codedHeight", clip.codedHeight);
        info.insert("displayWidth", clip.displayWidth);
        info.insert("displayHeight", clip.displayHeight);
        info.insert("sampleAspect", clip.sampleAspect);
        info.insert("rotation", clip.rotation);
        info.insert("audioSampleRate", clip.audioSampleRate);
        info.insert("audioChannels", clip.audioChannels);
        info.insert("fileStart", clip.fileStart);
        info.insert("fileDuration", clip.fileDuration);
        info.insert("mirror", clip.mirror);
        info.insert("transfer", QString::fromStdString(clip.transfer));
        info.insert("interlaced", clip.interlaced);
        info.insert("fieldOrder", QString::fromStdString(clip.fieldOrder));
    }
    return QString::fromUtf8(VariantToJson(QVariant(info)));
}

// Engine reports -----------------------------------------------------------------------------
// Those on the creating thread are marked as calls in progress, so that a receiver that
// releases the player does not delete it under the engine code that reported. Those on the
// engine's threads need no mark: a release there defers to the creating thread by itself.

void VelaPlayer::OnLoadMetaData(Player*, int codec) {
    CallScope scope(true);
    if (d->released) {
        return;
    }
    emit sigLoadMetaData(codec, d->engine.GetVideoWidth(), d->engine.GetVideoHeight());
}

void VelaPlayer::OnPlay(Player*) {
    if (d->released) {
        return;
    }
    emit sigPlay();
}

void VelaPlayer::OnPause(Player*) {
    if (d->released) {
        return;
    }
    emit sigPause(TimeText(d->engine.GetCurrentTime()));
}

void VelaPlayer::OnTimeUpdate(Player*) {
    if (d->released) {
        return;
    }
    const Player::Position position = d->engine.GetPosition();
    const QString total = TimeText(position.programmeTime);
    const QString current = TimeText(position.fileTime);
    emit sigTimeUpdate(position.index, current, total);
}

void VelaPlayer::OnSeekTimeUpdate(Player*, bool seek) {
    if (d->released) {
        return;
    }
    const Player::Position position = d->engine.GetPosition();
    const QString total = TimeText(position.programmeTime);
    const QString current = TimeText(position.fileTime);
    emit sigSeekTimeUpdate(seek, position.index, current, total);
}

void VelaPlayer::OnAudioTime(double time) {
    CallScope scope(true);
    if (d->released) {
        return;
    }
    emit sigAudioTime(TimeText(time));
}

void VelaPlayer::OnCacheFrame(VelaAVFrameWrap frame) {
    d->isGetCacheFrame = true;
    const int format = frame.GetFormat();
    const int width = frame.GetWidth();
    const int height = frame.GetHeight();
    // 8-bit 4:2:0, with alpha, or 10-bit (PQ and HLG pictures): the frame path's formats.
    const bool known = format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVA420P ||
                       format == AV_PIX_FMT_YUV420P10;
    if (known && width >= 1 && height >= 1) {
        if (!d->released) {
            emit sigCacheFrame(static_cast<int64_t>(d->engine.GetProgrammeTime() * 1000.0), frame);
        }
        return;
    }
    d->isCacheFrameOK = false;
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
    CallScope scope(true);
    if (d->released) {
        return;
    }
    emit sigShowFrame();
}

void VelaPlayer::OnError(Player*, int index, const char* path, const char* message) {
    CallScope scope(true);
    const QString file = QFile::decodeName(path);
    const QString text = QString::fromUtf8(message);
    LogLine("VelaPlayer", 1, "VelaPlayer", __LINE__, "VelaPlayer::OnError")
        << QString("clip %1 (%2): %3").arg(index).arg(file, text);
    if (d->released) {
        return;
    }
    emit sigError(index, file, text);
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
