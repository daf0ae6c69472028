#include "VelaPlayer.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QPointer>
#include <QThread>
#include <QVariant>
#include <QVariantMap>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <QtCore/private/qobject_p.h>
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QtCore/private/qobject_p_p.h>
#endif

#include "common/ApcNotifier.h"
#include "common/FfmpegLog.h"
#include "common/Json.h"
#include "common/Log.h"
#include "common/Seconds.h"
#include "effect/EffectMgr.h"
#include "platform/Platform.h"
#include "player/Player.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

// The engine's reports, turned into the player's signals (the engine's event interface stays
// out of the public class).
class __attribute__((visibility("hidden"))) VelaPlayer::Reports final : public IPlayerCallback {
public:
    explicit Reports(VelaPlayer* player) : q(player) {}
    void OnLoadMetaData(Player* player, int codec) override;
    void OnPlay(Player* player) override;
    void OnPause(Player* player) override;
    void OnTimeUpdate(Player* player) override;
    void OnSeekTimeUpdate(Player* player, bool seek) override;
    void OnAudioTime(double time) override;
    void OnCacheFrame(VelaAVFrameWrap frame) override;
    void OnFrameHandedOn(VelaAVFrameWrap frame, const FramePosition& position) override;
    void OnFrameShown(Player* player, const FramePosition& position) override;
    void OnShowFrame() override;
    void OnError(Player* player, int index, const char* path, const char* message) override;

private:
    VelaPlayer* const q;
};

struct VelaPlayer::Impl {
    explicit Impl(VelaPlayer* player) : reports(player) {}
    Reports reports;
    Player engine;
    // Statistics for getPlayerInfo; written by engine threads, read by the host.
    std::atomic<bool> isAppendVideo{false};
    std::atomic<bool> isGetCacheFrame{false};
    std::atomic<bool> isCacheFrameOK{true};
    std::atomic<int> videoTag{0};  // SetVideoTagID's (creating thread); sigFrameShown's tag
    // The positions of the frames handed on last, newest at the back: the stage names the
    // frame it shows by its programme time in ms (sigCacheFrame's), and sigFrameShown gives
    // that frame's position. Filled on the engine's threads, read on the stage's.
    static constexpr size_t kHandedPositions = 32;
    std::mutex handedLock;
    std::deque<FramePosition> handed;  // handedLock
    bool PositionOfShown(int64_t timeMs, FramePosition* out) {
        std::lock_guard<std::mutex> lock(handedLock);
        for (auto it = handed.rbegin(); it != handed.rend(); ++it) {
            if (static_cast<int64_t>(it->programmeTime * 1000.0) == timeMs) {
                *out = *it;
                return true;
            }
        }
        return false;
    }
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

// Drops the signal events a released player had queued to receivers on this thread before it
// was disconnected: Qt delivers a queued event whatever became of its connection. It watches
// those receivers until an event of its own, posted behind theirs, comes; then it goes.
class QueuedSignalDrop : public QObject {
public:
    // On the thread of the receivers, after `player` was disconnected.
    static void Start(const QObject* player, const std::vector<QObject*>& receivers) {
        auto* drop = new QueuedSignalDrop(player);
        for (QObject* r : receivers) {
            r->installEventFilter(drop);
            drop->watched.emplace_back(r);
        }
        QCoreApplication::postEvent(drop, new QEvent(DoneEvent()));
    }

    bool eventFilter(QObject*, QEvent* e) override {
        return e->type() == QEvent::MetaCall && player &&
               static_cast<QAbstractMetaCallEvent*>(e)->sender() == player;
    }
    bool event(QEvent* e) override {
        if (e->type() != DoneEvent()) {
            return QObject::event(e);
        }
        // Every event queued before this one has been delivered: a new player made at the same
        // address must not be filtered.
        for (const QPointer<QObject>& r : watched) {
            if (r) {
                r->removeEventFilter(this);
            }
        }
        player = nullptr;
        deleteLater();
        return true;
    }

private:
    explicit QueuedSignalDrop(const QObject* p) : player(p) {}
    static QEvent::Type DoneEvent() {
        static const int t = QEvent::registerEventType();
        return static_cast<QEvent::Type>(t);
    }
    const QObject* player;
    std::vector<QPointer<QObject>> watched;
};

// The receivers of `sender`'s signals that live on the calling thread (other than itself).
// Read on the thread that makes and breaks the player's connections.
std::vector<QObject*> ReceiversOnThisThread(QObject* sender) {
    std::vector<QObject*> out;
    QObjectPrivate::ConnectionData* cd = QObjectPrivate::get(sender)->connections.loadRelaxed();
    QObjectPrivate::SignalVector* vector = cd ? cd->signalVector.loadRelaxed() : nullptr;
    if (!vector) {
        return out;
    }
    for (int i = -1; i < vector->count(); ++i) {
        for (QObjectPrivate::Connection* c = vector->at(i).first.loadRelaxed(); c;
             c = c->nextConnectionList.loadRelaxed()) {
            QObject* r = c->receiver.loadRelaxed();
            if (r && r != sender && r->thread() == QThread::currentThread() &&
                std::find(out.begin(), out.end(), r) == out.end()) {
                out.push_back(r);
            }
        }
    }
    return out;
}

}  // namespace

VelaPlayer::VelaPlayer(bool useHardware, bool windowMode, bool dropLateFrames, bool effectEnabled)
    : QObject(nullptr), d(new Impl(this)) {
    vela::InstallFfmpegLog();
    EffectMgr::PrepareProcess();
    d->creatingThread = std::this_thread::get_id();
    d->creatingQueue = platform::ApcQueue::current();
    // Init stops what it started when it throws (no memory or threads to be had).
    d->engine.Init(&d->reports, useHardware, windowMode, dropLateFrames);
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
        // Just before each frame reaches the host, on the same thread: which frame it is.
        connect(
            stage, &EffectStage::sigVideoFrame, this,
            [this, stage](int tag, const VelaImage*) {
                FramePosition shown;
                if (d->released || !d->PositionOfShown(stage->shownTimeMs(), &shown)) {
                    return;
                }
                // Inside the stage's slot, in the host's event loop: a failed allocation drops
                // this report only.
                try {
                    emit sigFrameShown(tag, TimeText(shown.fileTime),
                                       TimeText(shown.programmeTime));
                } catch (const std::bad_alloc&) {
                }
            },
            Qt::DirectConnection);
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
    // included; those the engine's threads queued to receivers here before are dropped as
    // they come.
    const bool onCreatingThread = std::this_thread::get_id() == d->creatingThread;
    std::vector<QObject*> receivers;
    if (onCreatingThread && QCoreApplication::instance()) {
        receivers = ReceiversOnThisThread(this);
    }
    disconnect();
    if (EffectMgr* mgr = EffectMgr::instance()) {
        QObject::disconnect(mgr, nullptr, this, nullptr);
    }
    if (!receivers.empty()) {
        QueuedSignalDrop::Start(this, receivers);
    }
    if (!onCreatingThread) {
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
    d->videoTag = id;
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

void VelaPlayer::Reports::OnLoadMetaData(Player*, int codec) {
    CallScope scope(true);
    if (q->d->released) {
        return;
    }
    emit q->sigLoadMetaData(codec, q->d->engine.GetVideoWidth(), q->d->engine.GetVideoHeight());
}

void VelaPlayer::Reports::OnPlay(Player*) {
    if (q->d->released) {
        return;
    }
    emit q->sigPlay();
}

void VelaPlayer::Reports::OnPause(Player*) {
    if (q->d->released) {
        return;
    }
    emit q->sigPause(TimeText(q->d->engine.GetCurrentTime()));
}

void VelaPlayer::Reports::OnTimeUpdate(Player*) {
    if (q->d->released) {
        return;
    }
    const Player::Position position = q->d->engine.GetPosition();
    const QString total = TimeText(position.programmeTime);
    const QString current = TimeText(position.fileTime);
    emit q->sigTimeUpdate(position.index, current, total);
}

void VelaPlayer::Reports::OnSeekTimeUpdate(Player*, bool seek) {
    if (q->d->released) {
        return;
    }
    const Player::Position position = q->d->engine.GetPosition();
    const QString total = TimeText(position.programmeTime);
    const QString current = TimeText(position.fileTime);
    emit q->sigSeekTimeUpdate(seek, position.index, current, total);
}

void VelaPlayer::Reports::OnAudioTime(double time) {
    CallScope scope(true);
    if (q->d->released) {
        return;
    }
    emit q->sigAudioTime(TimeText(time));
}

void VelaPlayer::Reports::OnCacheFrame(VelaAVFrameWrap frame) {
    FramePosition position;
    position.programmeTime = q->d->engine.GetProgrammeTime();
    OnFrameHandedOn(std::move(frame), position);
}

void VelaPlayer::Reports::OnFrameHandedOn(VelaAVFrameWrap frame, const FramePosition& position) {
    q->d->isGetCacheFrame = true;
    const int format = frame.GetFormat();
    const int width = frame.GetWidth();
    const int height = frame.GetHeight();
    // 8-bit 4:2:0, with alpha, or 10-bit (PQ and HLG pictures): the frame path's formats.
    const bool known = format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVA420P ||
                       format == AV_PIX_FMT_YUV420P10;
    if (known && width >= 1 && height >= 1) {
        {
            std::lock_guard<std::mutex> lock(q->d->handedLock);
            q->d->handed.push_back(position);
            if (q->d->handed.size() > Impl::kHandedPositions) {
                q->d->handed.pop_front();
            }
        }
        if (!q->d->released) {
            emit q->sigCacheFrame(static_cast<int64_t>(position.programmeTime * 1000.0), frame);
        }
        return;
    }
    q->d->isCacheFrameOK = false;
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
        vela::Log(vela::LogSeverity::Warning, "VelaPlayer", "VelaPlayer", __LINE__,
                  "VelaPlayer::OnCacheFrame",
                  QString("OnCacheFrame fail, format = [%1], width = [%2], height = [%3]")
                      .arg(format)
                      .arg(width)
                      .arg(height));
    }
}

void VelaPlayer::Reports::OnFrameShown(Player*, const FramePosition& position) {
    CallScope scope(true);
    if (q->d->released) {
        return;
    }
    emit q->sigFrameShown(q->d->videoTag.load(), TimeText(position.fileTime),
                          TimeText(position.programmeTime));
}

void VelaPlayer::Reports::OnShowFrame() {
    CallScope scope(true);
    if (q->d->released) {
        return;
    }
    emit q->sigShowFrame();
}

void VelaPlayer::Reports::OnError(Player*, int index, const char* path, const char* message) {
    CallScope scope(true);
    const QString file = QFile::decodeName(path);
    const QString text = QString::fromUtf8(message);
    vela::Log(vela::LogSeverity::Warning, "VelaPlayer", "VelaPlayer", __LINE__,
              "VelaPlayer::OnError", QString("clip %1 (%2): %3").arg(index).arg(file, text));
    if (q->d->released) {
        return;
    }
    emit q->sigError(index, file, text);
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
