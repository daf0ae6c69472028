#pragma once

#include <QElapsedTimer>
#include <QJsonArray>
#include <QLibrary>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <mutex>

#include "FrameSaver.h"

#include "ContactSheet.h"
#include "Options.h"

class VelaImage;

namespace velaplay {

// What a run saw, for the summary.
struct RunStats {
    bool ended = false;        // the programme played to its end
    bool timedOut = false;     // --max-seconds ran out first
    double duration = 0.0;     // GetDuration after the edits
    double wallSeconds = 0.0;  // from the first sigPlay to the end of the programme
    int framesReceived = 0;
    int framesMemory = 0;
    int framesGl = 0;
    int framesUnreadable = 0;
    int framesSaved = 0;
    int timeUpdates = 0;         // sigTimeUpdate of clips that reported no sigError
    bool nothingPlayed = false;  // the run ended with no frame shown and no time update
    int sheetCells = 0;
    int effectSupport = -1;  // getSuppoortEffectState
    QVector<int> effectIds;
    QMap<QString, int> signalCounts;
    QString firstFrameSize;
    int barNumbersRead = 0;       // frames whose bar number could be read
    int barNumbersBackwards = 0;  // of those, steps back not explained by a seek or a cut
    QString playerInfo;
};

// The host side of one player: loads the component, builds the timeline, follows the
// script (start, optional seek, optional steps, play to the end) and records every signal.
//
// The player's signals are connected directly, so each line is stamped when the signal is
// emitted, on whichever thread emits it; the slots lock `m_lock` and hand the script's next
// step to the host thread with a queued call.
class Host : public QObject {
    Q_OBJECT
public:
    // `out` receives the JSON lines (stdout normally); `err` the progress line and notes.
    Host(const Options& options, FILE* out, FILE* err, QObject* parent = nullptr);
    ~Host() override;

    // Loads the library, creates the player, adds effects and clips. On failure returns
    // false with *error set; the player (if made) is released.
    bool start(QString* error);

    RunStats stats() const;
    // Releases the player (if still alive); safe to call twice.
    void releasePlayer();

    // The library path used when none is given: ../lib/libVelaPlayer.so beside the program.
    static QString defaultLibraryPath();

    // Effect packages to add only when GPU effects turn out to be supported (the demo's).
    void setOptionalEffects(const QVector<EffectSpec>& effects) { m_optionalEffects = effects; }

signals:
    // The script is over: 0 when the programme ended, non-zero otherwise.
    void finished(int code);

public slots:
    void onLoadMetaData(int codec, int videoWidth, int videoHeight);
    void onPlay();
    void onPause(const QString& currentTime);
    void onTimeUpdate(int videoIndex, const QString& currentTime, const QString& totalCurrentTime);
    void onSeekTimeUpdate(bool seek, int videoIndex, const QString& currentTime,
                          const QString& totalCurrentTime);
    void onAudioTime(const QString& time);
    void onVideoFrame(int id, const VelaImage* frame);
    void onError(int videoIndex, const QString& file, const QString& message);

private slots:
    void advance();
    void onTimeout();

private:
    enum class Phase { Idle, WaitPlay, WaitSeek, Pausing, Stepping, Playing, Settling, Done };

    // Writes one signal line; returns its sequence number. Caller holds m_lock.
    quint64 logSignal(const char* name, const QJsonArray& args);
    // Writes one line for a call that velaplay makes into the player ("call" in place of
    // "signal"), so the log shows what caused what. Takes m_lock.
    void logCall(const char* name, const QJsonArray& args, const QJsonValue& result = QJsonValue());
    void writeLine(QJsonObject line);
    void beginSteps();
    void note(const QString& text);
    void progress(double programmeTime, int index, bool force);
    void scheduleAdvance();
    void finish(int code);
    bool connectSignals(QString* error);
    // The component's factory; the result is a VelaPlayer*, whose first base is QObject.
    using CreateVideoFn = void* (*)(bool useHardware, bool windowMode, bool dropLateFrames,
                                    bool effectEnabled);
    // Gives every clip without an in or out point the file's first frame time or the end of
    // its last frame, as the component reads them (GetClipInfo).
    bool fillSpans(CreateVideoFn create, QString* error);
    void addEffects(const QVector<EffectSpec>& effects, bool optional);
    void issueStep();

    Options m_options;
    FILE* m_out;
    FILE* m_err;
    bool m_errIsTty;
    QLibrary m_library;
    QObject* m_player = nullptr;
    QElapsedTimer m_clock;
    QTimer m_timeout;
    QTimer m_poll;
    FrameSaver m_savers;
    std::unique_ptr<ContactSheet> m_sheet;
    QVector<EffectSpec> m_optionalEffects;

    // Host thread only.
    Phase m_phase = Phase::Idle;
    int m_stepsDone = 0;
    quint64 m_stepIssuedSeq = 0;
    quint64 m_markSeq = 0;  // sequence number when the current phase began
    qint64 m_settleUntil = 0;
    qint64 m_playStartMs = -1;
    qint64 m_endMs = -1;
    int m_lastBar = -1;
    quint64 m_lastBarSeq = 0;

    // Shared with the engine threads; guarded by m_lock.
    // A pthread mutex (not QMutex), so that ThreadSanitizer sees it synchronise.
    mutable std::mutex m_lock;
    quint64 m_seq = 0;
    quint64 m_lastPlaySeq = 0;
    quint64 m_lastPauseSeq = 0;
    quint64 m_lastSeekDoneSeq = 0;    // sigSeekTimeUpdate with seek true
    quint64 m_lastSeekToZeroSeq = 0;  // ... and entry 0 with programme time 0
    quint64 m_lastStepDoneSeq = 0;    // sigSeekTimeUpdate with seek false
    quint64 m_lastAudioZeroSeq = 0;   // sigAudioTime("0")
    quint64 m_lastFrameSeq = 0;
    quint64 m_lastJumpSeq = 0;  // last seek result or entry change
    int m_lastIndex = -1;
    double m_programmeTime = 0.0;
    qint64 m_lastProgressMs = -1000000;
    QSet<int> m_failedClips;  // indices that sigError named
    RunStats m_stats;
};

}  // namespace velaplay
