#pragma once

// One player of the soak: drives a VelaPlayer by name through its meta-object with random
// operations, mirrors its timeline, and stamps the player's reports as they are emitted.

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

class VelaImage;

struct SoakClip {
    QString path;
    double duration = 0;  // seconds
    double start = 0;     // the file's first time, seconds
};

struct SoakEntry {
    int clip = 0;
    double start = 0;
    double end = 0;
};

class SoakPlayer : public QObject {
    Q_OBJECT

public:
    // `player` is a VelaPlayer made by CreateVideo; the soak releases it.
    SoakPlayer(int number, QObject* player, const std::vector<SoakClip>& clips,
               const QStringList& effects, uint32_t seed, qint64 (*nowMs)());
    ~SoakPlayer() override;

    // Whether every report signal was connected.
    bool connected() const { return m_connected; }
    // One random operation.
    void step();
    // Reports a stall when the player plays and has given no time report for over
    // `limitMs`, and its end when reports come again. Returns true while in a stall.
    bool checkStall(qint64 limitMs);
    void release();

    int number() const { return m_number; }
    int entries() const { return static_cast<int>(m_entries.size()); }
    bool playing() const { return m_playing.load(); }
    uint64_t operations() const { return m_operations; }
    uint64_t timeReports() const { return m_timeReports.load(); }
    uint64_t frames() const { return m_frames.load(); }
    uint64_t ends() const { return m_ends.load(); }
    uint64_t stalls() const { return m_stalls; }
    uint64_t mismatches() const { return m_mismatches; }
    qint64 longestStallMs() const { return m_longestStallMs; }
    // Share of the stall checks since the last call that found the player playing, in percent.
    int takePlayingShare();
    double duration();
    // Compares the soak's copy of the timeline with the entries the player reports
    // (GetClipInfo), notes a difference and takes the player's. True when they agree.
    bool checkMirror();

public slots:
    // Direct connections: these run on whichever thread emits, and only stamp atomics.
    void onPlay();
    void onPause(const QString& currentTime);
    void onTimeUpdate(int videoIndex, const QString& currentTime, const QString& totalTime);
    void onSeekTimeUpdate(bool seek, int videoIndex, const QString& currentTime,
                          const QString& totalTime);
    void onVideoFrame(int id, const VelaImage* frame);
    // The end of the programme (the player rewinds to its start, paused).
    void onAudioTime(const QString& time);

signals:
    void note(const QString& text);

private:
    double uniform(double lo, double hi);
    int below(int n);  // 0 .. n-1; 0 when n <= 0
    QString timeText(double seconds) const;
    SoakEntry randomEntry();
    static SoakEntry held(const SoakEntry& e);  // the entry as the player holds it
    std::vector<SoakEntry> playerTimeline();
    QString timelineText(const std::vector<SoakEntry>& entries) const;
    void remember(const QString& call);

    void append();
    void insert();
    void remove();
    void swap();
    void split();
    void merge();
    void seek();
    void frameStep();
    void playPause();
    void volume();
    void effect();

    const int m_number;
    QObject* m_player;  // owned until release()
    const std::vector<SoakClip>& m_clips;
    const QStringList m_effects;
    std::mt19937 m_random;
    qint64 (*m_nowMs)();
    bool m_connected = false;

    // Host thread only.
    std::vector<SoakEntry> m_entries;  // what the timeline should hold
    std::vector<int> m_effectIds;
    std::deque<QString> m_lastCalls;  // the latest few calls, for stall reports
    uint64_t m_operations = 0;
    uint64_t m_stalls = 0;
    uint64_t m_mismatches = 0;  // edits after which the player held another timeline
    qint64 m_stallSince = -1;   // report time of the stall being reported, or -1
    qint64 m_longestStallMs = 0;
    bool m_wantPlaying = false;  // the last transport call was Play
    int m_checks = 0;            // stall checks since takePlayingShare
    int m_playingChecks = 0;     // of which found the player playing

    // Written by the emitting threads.
    std::atomic<bool> m_playing{false};
    std::atomic<qint64> m_lastReportMs{0};
    std::atomic<uint64_t> m_timeReports{0};
    std::atomic<uint64_t> m_frames{0};
    std::atomic<uint64_t> m_ends{0};
    std::mutex m_reportLock;
    QString m_lastReport;  // the latest time or seek report, as text (m_reportLock)
};
