/*
 * Drives one run of a player component that is loaded at run time and called by method name.
 * start() loads the library, fills in clip ranges, connects the signals, adds effects and clips,
 * then starts a 10 ms poll. The slots run on the emitting thread, write a JSON line under m_lock
 * and remember the line's sequence number. advance() compares those numbers with a mark to move
 * the script through seek, steps, play and end, and finish() sums up and emits the exit code.
 * Player calls are made with m_lock free, because a signal emitted inside one enters a slot that
 * takes it.
 */
#include "Host.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <cmath>
#include <unistd.h>

#include "FrameCopy.h"

// The component relative to this program's folder in the installed layout, and in the build
// tree (bin/ beside lib/). Both name the component of the Qt major velaplay is built with.
#ifndef VELAPLAY_INSTALLED_LIBRARY
#define VELAPLAY_INSTALLED_LIBRARY "../lib/libVelaPlayer.so"
#endif
#ifndef VELAPLAY_BUILD_LIBRARY
#define VELAPLAY_BUILD_LIBRARY "../lib/libVelaPlayer.so"
#endif

namespace velaplay {

namespace {

constexpr int kVideoTag = 1;
constexpr qint64 kSettleMs = 300;       // after the end, for the first frame shown again
constexpr qint64 kStepWaitMs = 500;     // longest wait for a stepped frame to arrive
constexpr qint64 kPauseSettleMs = 200;  // for the last frames handed on before a pause

// Ten significant digits, with a dot as the decimal point whatever the locale: 12.5 gives "12.5"
// and 3600.123456789 gives "3600.123457".
QString timeText(double seconds) {
    return QString::number(seconds, 'g', 10);
}

}  // namespace

Host::Host(const Options& options, FILE* out, FILE* err, QObject* parent)
    : QObject(parent),
      m_options(options),
      m_out(out),
      m_err(err),
      m_errIsTty(isatty(fileno(err)) != 0),
      m_savers([this](const QString& path) {
          // note() takes m_lock itself and a std::mutex cannot be locked twice by one thread, so
          // the guard comes after it. onVideoFrame counted the file before queueing it; a failed
          // write takes that count back.
          note(QStringLiteral("cannot write %1").arg(path));
          std::lock_guard<std::mutex> l(m_lock);
          m_stats.framesSaved--;
      }) {
    // The "t" of each log line counts from here, so the clock must run before start() logs its
    // first call.
    m_clock.start();
    if (!m_options.sheetFile.isEmpty()) {
        m_sheet = std::make_unique<ContactSheet>(m_options.sheetInterval);
    }
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, &Host::onTimeout);
    m_poll.setInterval(10);
    connect(&m_poll, &QTimer::timeout, this, &Host::advance);
}

Host::~Host() {
    // The saver's failure callback uses m_lock and m_stats, which are declared after m_savers and
    // so destroyed before it. Waiting here lets pending callbacks finish while both still exist.
    releasePlayer();
    m_savers.waitForDone();
}

// Needs a QCoreApplication to exist. Only the installed path is tested: if neither file is there,
// the build path is returned and start() reports the failed load.
QString Host::defaultLibraryPath() {
    // The installed layout first (bin/ to the library folder), then the build tree's lib/.
    const QDir bin(QCoreApplication::applicationDirPath());
    const QString installed = bin.absoluteFilePath(QStringLiteral(VELAPLAY_INSTALLED_LIBRARY));
    if (QFileInfo::exists(installed)) {
        return QDir::cleanPath(installed);
    }
    return QDir::cleanPath(bin.absoluteFilePath(QStringLiteral(VELAPLAY_BUILD_LIBRARY)));
}

// Takes m_lock, so that notes do not mix with log lines from other threads. A caller that already
// holds the lock would deadlock.
void Host::note(const QString& text) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_errIsTty) {
        // Back to the first column and clear to the end of the line, which wipes the progress line
        // before the note is printed.
        std::fputs("\r\033[K", m_err);
    }
    std::fprintf(m_err, "velaplay: %s\n", text.toLocal8Bit().constData());
    std::fflush(m_err);
}

bool Host::start(QString* error) {
    const QString libPath = m_options.library.isEmpty() ? defaultLibraryPath() : m_options.library;
    m_library.setFileName(libPath);
    if (!m_library.load()) {
        *error = QStringLiteral("cannot load %1: %2").arg(libPath, m_library.errorString());
        return false;
    }
    auto create = reinterpret_cast<CreateVideoFn>(m_library.resolve("CreateVideo"));
    if (!create) {
        *error = QStringLiteral("%1 exports no CreateVideo").arg(libPath);
        return false;
    }
    // Fill in missing in and out points first, so a bad range stops us before anything plays.
    if (!fillSpans(create, error)) {
        return false;
    }
    // A missing file is only worth a warning, and the clip stays in the list, so clip indices
    // still match the order of the options.
    for (const ClipSpec& c : m_options.clips) {
        if (!QFileInfo::exists(c.file)) {
            note(QStringLiteral("warning: %1 does not exist; the component adds it all the same")
                     .arg(c.file));
        }
    }

    m_player = static_cast<QObject*>(create(m_options.hardware, m_options.window,
                                            m_options.dropLateFrames, m_options.effectsEnabled));
    if (!m_player) {
        *error = QStringLiteral("CreateVideo returned null");
        return false;
    }
    // Connected before any clip is added, since the first AppendVideo can already emit signals.
    if (!connectSignals(error)) {
        releasePlayer();
        return false;
    }

    // Stays -1 if the call cannot be made. Only 0 counts as supported, so -1 is handled as "not
    // supported". A direct call is needed here, as a queued one could not hand back a result.
    int support = -1;
    QMetaObject::invokeMethod(m_player, "getSuppoortEffectState", Qt::DirectConnection,
                              Q_RETURN_ARG(int, support));
    m_stats.effectSupport = support;
    if (m_options.effectsEnabled) {
        // The video tag creates the effect renderer when GPU effects are supported.
        QMetaObject::invokeMethod(m_player, "SetVideoTagID", Qt::DirectConnection,
                                  Q_ARG(int, kVideoTag));
        logCall("SetVideoTagID", QJsonArray{kVideoTag});
        // Effects asked for by the options are tried whatever the support state; the optional ones
        // are skipped unless it is 0.
        addEffects(m_options.effects, false);
        addEffects(m_optionalEffects, true);
    }
    if (m_options.hasVolume) {
        QMetaObject::invokeMethod(m_player, "SetVolume", Qt::DirectConnection,
                                  Q_ARG(QString, m_options.volume));
        logCall("SetVolume", QJsonArray{m_options.volume});
    }
    if (m_options.mute) {
        QMetaObject::invokeMethod(m_player, "SetMuted", Qt::DirectConnection, Q_ARG(bool, true));
        logCall("SetMuted", QJsonArray{true});
    }

    for (const ClipSpec& c : m_options.clips) {
        bool ok = false;
        // The first clip starts playback; the component reports its metadata inside.
        logCall("AppendVideo", QJsonArray{c.file, timeText(c.start), timeText(c.end)});
        // The call is logged before it is made, so that signals emitted inside it appear below
        // their cause in the log.
        QMetaObject::invokeMethod(
            m_player, "AppendVideo", Qt::DirectConnection, Q_RETURN_ARG(bool, ok),
            Q_ARG(QString, QFileInfo(c.file).absoluteFilePath()), Q_ARG(QString, timeText(c.start)),
            Q_ARG(QString, timeText(c.end)));
        // A refused clip does not stop the run; the other clips are still added.
        if (!ok) {
            note(QStringLiteral("AppendVideo(%1) returned false").arg(c.file));
        }
    }
    double duration = 0;
    QMetaObject::invokeMethod(m_player, "GetDuration", Qt::DirectConnection,
                              Q_RETURN_ARG(double, duration));
    {
        // Playback may already be running, and progress() reads the duration under m_lock on the
        // thread that emits the time update.
        std::unique_lock<std::mutex> lock(m_lock);
        m_stats.duration = duration;
    }
    note(QStringLiteral("%1 clip(s), programme %2 s, GPU effects %3")
             .arg(m_options.clips.size())
             .arg(duration, 0, 'f', 3)
             .arg(support == 0 ? QStringLiteral("supported") : QStringLiteral("not supported")));

    double limit = m_options.maxSeconds;
    if (limit <= 0) {
        // No limit given: allow twice the programme and some start-up time.
        limit = 2.0 * duration + 30.0;
    }
    // A 60 s programme with no limit given gets 2 * 60 + 30 = 150 s, so 150000 ms. The cap of
    // 2.0e9 keeps a huge limit within the range of int, which ends at 2147483647.
    m_timeout.start(static_cast<int>(std::min(limit * 1000.0, 2.0e9)));
    // sigPlay may have come during AppendVideo already. It is not lost: its sequence number is
    // kept, and the first poll finds it.
    m_phase = Phase::WaitPlay;
    m_poll.start();
    return true;
}

// Changes m_options.clips in place. The probe player is created only when some clip lacks a point,
// serves all such clips, and is released on each way out once it exists.
bool Host::fillSpans(CreateVideoFn create, QString* error) {
    QObject* probe = nullptr;
    // Index in the probe player of the clip to be added next. It grows only when an add succeeds,
    // so GetClipInfo asks for the clip just added even after skipped or refused ones.
    int probed = 0;
    for (ClipSpec& c : m_options.clips) {
        if (c.startGiven && c.hasEnd()) {
            continue;
        }
        // The component reads the file's first frame time and length when a clip of it is
        // added: a player of its own, with nothing connected, adds each file with no length.
        if (!probe) {
            probe = static_cast<QObject*>(create(false, false, false, false));
            if (!probe) {
                *error = QStringLiteral("CreateVideo returned null");
                return false;
            }
        }
        bool added = false;
        const QString file = QFileInfo(c.file).absoluteFilePath();
        QMetaObject::invokeMethod(probe, "AppendVideo", Qt::DirectConnection,
                                  Q_RETURN_ARG(bool, added), Q_ARG(QString, file),
                                  Q_ARG(QString, QStringLiteral("0")),
                                  Q_ARG(QString, QStringLiteral("0")));
        QString text;
        QMetaObject::invokeMethod(probe, "GetClipInfo", Qt::DirectConnection,
                                  Q_RETURN_ARG(QString, text), Q_ARG(int, probed));
        probed += added ? 1 : 0;
        const QJsonObject info = QJsonDocument::fromJson(text.toUtf8()).object();
        const double fileStart = info.value(QStringLiteral("fileStart")).toDouble();
        const double length = info.value(QStringLiteral("fileDuration")).toDouble();
        // Text that is no JSON object, or has no such key, also reads as 0 and ends up here.
        if (length <= 0) {
            // Added all the same, with no length: the component says why it does not play.
            note(QStringLiteral("warning: cannot read how long %1 is; it is added with no length")
                     .arg(c.file));
            c.start = c.startGiven ? c.start : 0.0;
            // An end equal to the start stands for no length.
            c.end = c.hasEnd() ? c.end : c.start;
            continue;
        }
        if (!c.startGiven) {
            c.start = fileStart;
        }
        if (!c.hasEnd()) {
            // The end is on the file's own time scale, not start plus length. A file that starts
            // at 1.4 s and is 10 s long ends at 11.4 s, also when the clip starts at 5 s; a given
            // start of 12 s lies beyond that and is refused.
            c.end = fileStart + length;
            if (c.end <= c.start) {
                QMetaObject::invokeMethod(probe, "Release", Qt::DirectConnection);
                *error = QStringLiteral("%1 ends at %2 s, not beyond its start %3 s")
                             .arg(c.file)
                             .arg(c.end)
                             .arg(c.start);
                return false;
            }
        }
    }
    if (probe) {
        QMetaObject::invokeMethod(probe, "Release", Qt::DirectConnection);
    }
    return true;
}

void Host::addEffects(const QVector<EffectSpec>& effects, bool optional) {
    for (const EffectSpec& e : effects) {
        if (optional && m_stats.effectSupport != 0) {
            note(QStringLiteral("GPU effects are not supported here; %1 not added")
                     .arg(QFileInfo(e.path).fileName()));
            continue;
        }
        // Stays -1 if the call could not be made, and is recorded all the same, so effectIds has
        // one entry per effect tried.
        int id = -1;
        QMetaObject::invokeMethod(
            m_player, "AddEffect", Qt::DirectConnection, Q_RETURN_ARG(int, id),
            Q_ARG(QString, QFileInfo(e.path).absoluteFilePath()), Q_ARG(QString, timeText(e.start)),
            Q_ARG(QString, timeText(e.end)));
        logCall("AddEffect", QJsonArray{e.path, timeText(e.start), timeText(e.end)}, id);
        note(QStringLiteral("AddEffect(%1, %2, %3) = %4")
                 .arg(e.path)
                 .arg(e.start)
                 .arg(e.end)
                 .arg(id));
        // Locked only now, because logCall() and note() above each take m_lock themselves.
        std::unique_lock<std::mutex> lock(m_lock);
        m_stats.effectIds.push_back(id);
    }
}

// The player is known here only as a QObject, so signals are matched by their text at run time. A
// signature the component lacks makes connect() fail, and start() then releases the player.
// QString in the slot text also matches a const QString& parameter.
bool Host::connectSignals(QString* error) {
    struct Link {
        const char* signal;
        const char* slot;
    };
    // Direct connections: the slots stamp and log on the emitting thread, and a frame is
    // valid only while its signal runs.
    const Link links[] = {
        {SIGNAL(sigLoadMetaData(int, int, int)), SLOT(onLoadMetaData(int, int, int))},
        {SIGNAL(sigPlay()), SLOT(onPlay())},
        {SIGNAL(sigPause(QString)), SLOT(onPause(QString))},
        {SIGNAL(sigTimeUpdate(int, QString, QString)), SLOT(onTimeUpdate(int, QString, QString))},
        {SIGNAL(sigSeekTimeUpdate(bool, int, QString, QString)),
         SLOT(onSeekTimeUpdate(bool, int, QString, QString))},
        {SIGNAL(sigAudioTime(QString)), SLOT(onAudioTime(QString))},
        {SIGNAL(sigVideoFrame(int, const VelaImage*)), SLOT(onVideoFrame(int, const VelaImage*))},
        {SIGNAL(sigError(int, QString, QString)), SLOT(onError(int, QString, QString))},
    };
    for (const Link& l : links) {
        // SIGNAL() puts a one-character code before the signature; the + 1 below drops it from the
        // message.
        if (!connect(m_player, l.signal, this, l.slot, Qt::DirectConnection)) {
            *error = QStringLiteral("cannot connect %1").arg(QString::fromLatin1(l.signal + 1));
            return false;
        }
    }
    return true;
}

void Host::releasePlayer() {
    if (m_player) {
        QObject* p = m_player;
        // Cleared before the call, so that a second or nested releasePlayer() does nothing and
        // advance() leaves the player alone.
        m_player = nullptr;
        logCall("Release", QJsonArray{});
        QMetaObject::invokeMethod(p, "Release", Qt::DirectConnection);
    }
}

RunStats Host::stats() const {
    // A copy made under the lock, so the caller gets counts that belong together while slots on
    // other threads go on changing them.
    std::unique_lock<std::mutex> lock(m_lock);
    return m_stats;
}

// Caller holds m_lock, which keeps lines whole and in order. The line is taken by value because
// two keys are added to it.
void Host::writeLine(QJsonObject line) {
    // Milliseconds rounded to the microsecond: 1234567 ns is 1234.567 us, rounded to 1235, written
    // as 1.235.
    line.insert(QStringLiteral("t"), std::round(m_clock.nsecsElapsed() / 1000.0) / 1000.0);
    // "engine" stands for any thread other than the one this object lives on.
    line.insert(QStringLiteral("thread"), QThread::currentThread() == thread()
                                              ? QStringLiteral("host")
                                              : QStringLiteral("engine"));
    if (m_errIsTty) {
        // Log and progress line may share a terminal, so the progress line is wiped before the log
        // line is written.
        std::fputs("\r\033[K", m_err);
    }
    std::fputs(QJsonDocument(line).toJson(QJsonDocument::Compact).constData(), m_out);
    std::fputc('\n', m_out);
    std::fflush(m_out);
}

quint64 Host::logSignal(const char* name, const QJsonArray& args) {
    // Counted up first, so the first signal is number 1 and a remembered number of 0 means "not
    // seen yet". Calls logged by logCall() use no number.
    const quint64 seq = ++m_seq;
    m_stats.signalCounts[QString::fromLatin1(name)]++;
    writeLine(QJsonObject{{QStringLiteral("signal"), QString::fromLatin1(name)},
                          {QStringLiteral("args"), args}});
    return seq;
}

void Host::logCall(const char* name, const QJsonArray& args, const QJsonValue& result) {
    QJsonObject line{{QStringLiteral("call"), QString::fromLatin1(name)},
                     {QStringLiteral("args"), args}};
    // The default argument is a null value, so calls without a result get no "result" key.
    if (!result.isUndefined() && !result.isNull()) {
        line.insert(QStringLiteral("result"), result);
    }
    std::unique_lock<std::mutex> lock(m_lock);
    writeLine(line);
}

// Caller holds m_lock, which is why it prints by itself and does not go through note(). Lines come
// at most every 100 ms on a terminal and every second otherwise; force skips that wait, but quiet
// wins over force.
void Host::progress(double programmeTime, int index, bool force) {
    const qint64 now = m_clock.elapsed();
    const qint64 gap = m_errIsTty ? 100 : 1000;
    if (m_options.quiet || (!force && now - m_lastProgressMs < gap)) {
        return;
    }
    m_lastProgressMs = now;
    const QString line = QStringLiteral("%1 / %2 s  entry %3  frames %4  wall %5 s")
                             .arg(programmeTime, 7, 'f', 2)
                             .arg(m_stats.duration, 0, 'f', 2)
                             .arg(index)
                             .arg(m_stats.framesReceived)
                             .arg(now / 1000.0, 0, 'f', 1);
    if (m_errIsTty) {
        std::fprintf(m_err, "\r\033[Kvelaplay: %s", line.toLocal8Bit().constData());
    } else {
        std::fprintf(m_err, "velaplay: %s\n", line.toLocal8Bit().constData());
    }
    std::fflush(m_err);
}

void Host::onLoadMetaData(int codec, int videoWidth, int videoHeight) {
    std::unique_lock<std::mutex> lock(m_lock);
    logSignal("sigLoadMetaData", QJsonArray{codec, videoWidth, videoHeight});
}

void Host::onPlay() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_lastPlaySeq = logSignal("sigPlay", QJsonArray{});
}

void Host::onPause(const QString& currentTime) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_lastPauseSeq = logSignal("sigPause", QJsonArray{currentTime});
}

void Host::onTimeUpdate(int videoIndex, const QString& currentTime,
                        const QString& totalCurrentTime) {
    std::unique_lock<std::mutex> lock(m_lock);
    logSignal("sigTimeUpdate", QJsonArray{videoIndex, currentTime, totalCurrentTime});
    // A clip that does not play still runs its length; its time updates show nothing.
    if (!m_failedClips.contains(videoIndex)) {
        // finish() relies on this count in window mode, where no frames arrive to prove that
        // something played.
        m_stats.timeUpdates++;
    }
    m_programmeTime = totalCurrentTime.toDouble();
    // m_lastIndex starts at -1, so the first update of entry 0 counts as a change too and is shown
    // at once.
    const bool entryChanged = videoIndex != m_lastIndex;
    m_lastIndex = videoIndex;
    progress(m_programmeTime, videoIndex, entryChanged);
}

void Host::onSeekTimeUpdate(bool seek, int videoIndex, const QString& currentTime,
                            const QString& totalCurrentTime) {
    std::unique_lock<std::mutex> lock(m_lock);
    const quint64 seq =
        logSignal("sigSeekTimeUpdate", QJsonArray{seek, videoIndex, currentTime, totalCurrentTime});
    m_programmeTime = totalCurrentTime.toDouble();
    m_lastIndex = videoIndex;
    // Set for seeks and steps alike: onVideoFrame accepts a lower bar number after either.
    m_lastJumpSeq = seq;
    if (seek) {
        m_lastSeekDoneSeq = seq;
        if (videoIndex == 0) {
            m_lastSeekToZeroSeq = seq;
        }
    } else {
        m_lastStepDoneSeq = seq;
    }
}

void Host::onAudioTime(const QString& time) {
    std::unique_lock<std::mutex> lock(m_lock);
    const quint64 seq = logSignal("sigAudioTime", QJsonArray{time});
    // Compared as text: only exactly "0" marks the end, so "0.0" would not count.
    if (time == QLatin1String("0")) {
        m_lastAudioZeroSeq = seq;
    }
}

void Host::onError(int videoIndex, const QString& file, const QString& message) {
    {
        std::unique_lock<std::mutex> lock(m_lock);
        logSignal("sigError", QJsonArray{videoIndex, file, message});
        // From now on onTimeUpdate leaves this clip's updates out of the count. The lock ends with
        // this block, since note() below takes it again.
        m_failedClips.insert(videoIndex);
    }
    note(QStringLiteral("clip %1 (%2): %3").arg(videoIndex).arg(file, message));
}

void Host::onVideoFrame(int id, const VelaImage* frame) {
    // Runs on the host thread; the frame is valid only until we return, so copy it now.
    CopiedFrame f = copyFrame(frame);
    // Copying and reading pixels takes time, so both are done before locking; other threads can go
    // on logging meanwhile.
    const int bar = readBarNumber(f.image);

    std::unique_lock<std::mutex> lock(m_lock);
    // The count before this frame, so numbering starts at 0.
    const int n = m_stats.framesReceived++;
    if (f.kind == QLatin1String("memory")) {
        m_stats.framesMemory++;
    } else if (f.kind == QLatin1String("gl")) {
        m_stats.framesGl++;
    }
    if (f.image.isNull()) {
        m_stats.framesUnreadable++;
    }
    if (m_stats.firstFrameSize.isEmpty()) {
        m_stats.firstFrameSize = QStringLiteral("%1x%2").arg(f.width).arg(f.height);
    }
    QJsonObject info{{QStringLiteral("kind"), f.kind},
                     {QStringLiteral("width"), static_cast<qint64>(f.width)},
                     {QStringLiteral("height"), static_cast<qint64>(f.height)},
                     {QStringLiteral("frame"), n},
                     {QStringLiteral("time"), m_programmeTime}};
    if (bar >= 0) {
        info.insert(QStringLiteral("bars"), bar);
    }
    const quint64 seq = logSignal("sigVideoFrame", QJsonArray{id, info});
    m_lastFrameSeq = seq;
    if (bar >= 0) {
        m_stats.barNumbersRead++;
        // Counts a step back only if no seek or step result came since the last bar was read. Bar
        // 120 at sequence 40 followed by bar 118 counts if the last jump was number 35, but not if
        // it was 42. An equal bar is no step back.
        if (m_lastBar >= 0 && bar < m_lastBar && m_lastJumpSeq <= m_lastBarSeq) {
            m_stats.barNumbersBackwards++;
        }
        m_lastBar = bar;
        m_lastBarSeq = seq;
    }
    const double t = m_programmeTime;
    // The sheet and the saver work without the lock, with t and n as local copies. note() and the
    // short guards below need it free.
    lock.unlock();

    if (f.image.isNull()) {
        return;
    }
    if (m_sheet && m_sheet->offer(t, f.image, QStringLiteral("#%1").arg(n))) {
        std::lock_guard<std::mutex> l(m_lock);
        m_stats.sheetCells = m_sheet->cellCount();
    }
    if (!m_options.framesDir.isEmpty()) {
        // Padded to five digits: frame 42 becomes frame_00042.png. Larger numbers simply get
        // longer.
        const QString path =
            QDir(m_options.framesDir)
                .absoluteFilePath(QStringLiteral("frame_%1.png").arg(n, 5, 10, QLatin1Char('0')));
        QImage image = f.image;
        {
            // Counted before the hand-over, so that the failure callback, which takes one off,
            // cannot run ahead of it.
            std::lock_guard<std::mutex> l(m_lock);
            m_stats.framesSaved++;
        }
        // PNG encoding is slow for large frames; keep it off the host thread.
        m_savers.save(image, path);
    }
}

void Host::beginSteps() {
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // Marked before the call, so that a sigPause emitted inside Pause already counts as later
        // than the mark.
        m_markSeq = m_seq;
    }
    // 0 means the settling time has not begun; advance() sets the deadline when it sees the pause.
    m_settleUntil = 0;
    m_phase = Phase::Pausing;
    logCall("Pause", QJsonArray{});
    QMetaObject::invokeMethod(m_player, "Pause", Qt::DirectConnection);
}

// Asks for one frame. The number is noted before the call, so a result that arrives inside it is
// recognised, and the deadline limits the wait for its picture.
void Host::issueStep() {
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_stepIssuedSeq = m_seq;
    }
    m_settleUntil = m_clock.elapsed() + kStepWaitMs;
    // The sign of the option gives the direction and its size the number of steps: -3 means
    // GoPrevFrame three times.
    const char* method = m_options.step > 0 ? "GoNextFrame" : "GoPrevFrame";
    logCall(method, QJsonArray{});
    QMetaObject::invokeMethod(m_player, method, Qt::DirectConnection);
}

// One poll of the script, on the host thread. It does at most one move and returns, never
// blocking, so the event loop keeps running between polls.
void Host::advance() {
    if (!m_player) {
        return;
    }
    const qint64 now = m_clock.elapsed();
    quint64 seq, playSeq, pauseSeq, seekDone, seekZero, stepDone, audioZero, frameSeq;
    {
        // The numbers are copied together and the lock is dropped before the switch, because the
        // player calls below can run slots on this same thread.
        std::unique_lock<std::mutex> lock(m_lock);
        seq = m_seq;
        playSeq = m_lastPlaySeq;
        pauseSeq = m_lastPauseSeq;
        seekDone = m_lastSeekDoneSeq;
        seekZero = m_lastSeekToZeroSeq;
        stepDone = m_lastStepDoneSeq;
        audioZero = m_lastAudioZeroSeq;
        frameSeq = m_lastFrameSeq;
    }
    switch (m_phase) {
        case Phase::WaitPlay:
            if (playSeq == 0) {
                return;
            }
            m_playStartMs = now;
            if (m_options.hasSeek) {
                // Only a seek result numbered above this one can belong to the seek asked for
                // below.
                m_markSeq = seq;
                m_settleUntil = 0;
                m_phase = Phase::WaitSeek;
                logCall("SetTotalProgress", QJsonArray{timeText(m_options.seek)});
                QMetaObject::invokeMethod(m_player, "SetTotalProgress", Qt::DirectConnection,
                                          Q_ARG(QString, timeText(m_options.seek)));
            } else if (m_options.step != 0) {
                beginSteps();
            } else {
                // The mark is sigPlay's own number, not the newest one: a very short programme may
                // have ended before this poll, and its end signals must still count.
                m_markSeq = playSeq;
                m_phase = Phase::Playing;
            }
            return;
        case Phase::WaitSeek:
            if (seekDone <= m_markSeq) {
                return;
            }
            // The seek's frame reaches us on its own road and may come after its result:
            // wait for a frame after the result (or a short while) before going on.
            if (m_settleUntil == 0) {
                m_settleUntil = now + kStepWaitMs;
            }
            // With the seek result at number 20, a frame at 19 is from before the seek and one at
            // 21 ends the wait. Without one, the script goes on after 500 ms.
            if (frameSeq <= seekDone && now < m_settleUntil) {
                return;
            }
            if (m_options.step != 0) {
                beginSteps();
            } else {
                // Marked at the seek result, so that end signals which came during the wait for
                // the frame are not missed.
                m_markSeq = seekDone;
                m_phase = Phase::Playing;
            }
            return;
        case Phase::Pausing:
            // Paused, and the frames handed on before the pause have arrived: step from
            // the frame on show.
            if (pauseSeq <= m_markSeq) {
                return;
            }
            // The first poll after sigPause only sets the deadline; a later one goes on to the
            // first step.
            if (m_settleUntil == 0) {
                m_settleUntil = now + kPauseSettleMs;
                return;
            }
            if (now < m_settleUntil) {
                return;
            }
            m_phase = Phase::Stepping;
            issueStep();
            return;
        case Phase::Stepping: {
            // No deadline for the result itself: if it does not come, the overall time-out ends
            // the run.
            if (stepDone <= m_stepIssuedSeq) {
                return;
            }
            // Wait for the stepped frame, which reaches us on its own road.
            if (frameSeq <= m_stepIssuedSeq && now < m_settleUntil) {
                return;
            }
            // With step -3, one step was issued on leaving Pausing; the count reaches 1 and 2 here
            // and issues two more, then 3 lets playback go on.
            if (++m_stepsDone < std::abs(m_options.step)) {
                issueStep();
                return;
            }
            // The pause and step results seen so far must not pass for the end of the programme,
            // so only later signals count from here.
            m_markSeq = seq;
            m_phase = Phase::Playing;
            logCall("Play", QJsonArray{});
            QMetaObject::invokeMethod(m_player, "Play", Qt::DirectConnection);
            return;
        }
        case Phase::Playing: {
            // The end: sigPause, sigSeekTimeUpdate(true, 0, ...) and sigAudioTime("0"), in any
            // order, then the worker has applied the pause.
            if (audioZero <= m_markSeq || pauseSeq <= m_markSeq || seekZero <= m_markSeq) {
                return;
            }
            // Stays false if the call fails, so the phase then goes on polling until the time-out.
            bool paused = false;
            QMetaObject::invokeMethod(m_player, "GetPaused", Qt::DirectConnection,
                                      Q_RETURN_ARG(bool, paused));
            if (!paused) {
                return;
            }
            m_endMs = now;
            // The wall time is taken before this wait, so the settling time is not part of it.
            m_settleUntil = now + kSettleMs;
            m_phase = Phase::Settling;
            {
                std::unique_lock<std::mutex> lock(m_lock);
                m_stats.ended = true;
                m_stats.wallSeconds = (m_endMs - m_playStartMs) / 1000.0;
            }
            return;
        }
        case Phase::Settling:
            if (now >= m_settleUntil) {
                finish(0);
            }
            return;
        case Phase::Idle:
        case Phase::Done:
            return;
    }
}

// Covers the whole script, so a phase whose signal never comes ends here too, with code 3.
void Host::onTimeout() {
    if (m_phase == Phase::Done) {
        return;
    }
    note(QStringLiteral("time-out: the programme did not end within the allowed time"));
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_stats.timedOut = true;
    }
    finish(3);
}

// The timers stop first, so no poll or time-out starts during the clean-up. Codes passed on: 0 for
// a normal end, 3 for a time-out, 4 for an unwritten contact sheet, 5 when nothing played. The
// last two only replace a 0.
void Host::finish(int code) {
    m_poll.stop();
    m_timeout.stop();
    m_phase = Phase::Done;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // Window mode hands no frames: there a time update of a clip that plays counts.
        m_stats.nothingPlayed =
            m_stats.framesReceived == 0 && (!m_options.window || m_stats.timeUpdates == 0);
    }
    // stats() locks m_lock itself, so the block above has to be closed first.
    if (code == 0 && stats().nothingPlayed) {
        note(QStringLiteral("nothing played: no clip showed a frame"));
        code = 5;
    }
    if (m_player) {
        QString info;
        // Has to be asked before releasePlayer() gives the player up. The answer goes into a local
        // first, so that the lock is not held during the call.
        QMetaObject::invokeMethod(m_player, "getPlayerInfo", Qt::DirectConnection,
                                  Q_RETURN_ARG(QString, info));
        std::unique_lock<std::mutex> lock(m_lock);
        m_stats.playerInfo = info;
    }
    releasePlayer();
    // Failed writes lower framesSaved from the saver's thread; after this wait the count is final
    // for whoever handles finished().
    m_savers.waitForDone();
    if (m_errIsTty && !m_options.quiet) {
        // Moves off the progress line, so that the last one stays on the screen and the next note
        // does not wipe it.
        std::fputc('\n', m_err);
    }
    if (m_sheet) {
        if (m_sheet->save(m_options.sheetFile)) {
            note(QStringLiteral("contact sheet: %1 (%2 cells)")
                     .arg(m_options.sheetFile)
                     .arg(m_sheet->cellCount()));
        } else {
            note(QStringLiteral("cannot write the contact sheet %1").arg(m_options.sheetFile));
            if (code == 0) {
                code = 4;
            }
        }
    }
    // Comes last, when the statistics are complete and the player is released.
    emit finished(code);
}

}  // namespace velaplay
