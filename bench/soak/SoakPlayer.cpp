/*
 * Drives one player with random calls made by name and keeps in m_entries its own copy of the
 * timeline those calls should give. step() picks an operation by weight, makes the call and
 * records it with remember(); after an edit checkMirror() reads the player's timeline back and
 * compares the two. The slots run in whatever thread emits the signal and store when the last
 * report came and whether the player plays. checkStall(), called regularly from outside, holds
 * that time against the clock and notes when a stall begins and ends. release() must come last, as
 * it gives the player up and later steps do nothing.
 */
#include "SoakPlayer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>

#include <algorithm>
#include <cmath>

namespace {

// At this length append and insert turn into a removal and split into a merge, so the timeline
// keeps changing and does not grow on.
constexpr int kMaxEntries = 10;
// How many of the latest calls a stall note lists.
constexpr size_t kCallsKept = 6;

}  // namespace

// nowMs is the clock for all times kept here; it has to be the one the caller's stall limit is
// meant for. Whether all signals were found is kept in m_connected, for the caller to check before
// it starts.
SoakPlayer::SoakPlayer(int number, QObject* player, const std::vector<SoakClip>& clips,
                       const QStringList& effects, uint32_t seed, qint64 (*nowMs)())
    : m_number(number),
      m_player(player),
      m_clips(clips),
      m_effects(effects),
      m_random(seed),
      m_nowMs(nowMs) {
    // The signals and slots are given as text and matched at run time, since the player is known
    // only as a QObject. A changed signature therefore shows as a failed connect and not as a
    // compile error.
    struct Link {
        const char* signal;
        const char* slot;
    };
    const Link links[] = {
        {SIGNAL(sigPlay()), SLOT(onPlay())},
        {SIGNAL(sigPause(QString)), SLOT(onPause(QString))},
        {SIGNAL(sigTimeUpdate(int, QString, QString)), SLOT(onTimeUpdate(int, QString, QString))},
        {SIGNAL(sigSeekTimeUpdate(bool, int, QString, QString)),
         SLOT(onSeekTimeUpdate(bool, int, QString, QString))},
        {SIGNAL(sigVideoFrame(int, const VelaImage*)), SLOT(onVideoFrame(int, const VelaImage*))},
        {SIGNAL(sigAudioTime(QString)), SLOT(onAudioTime(QString))},
    };
    m_connected = true;
    for (const Link& l : links) {
        // connect() stands before && so that it runs for every link; the other way round the first
        // failure would skip the rest. The direct connection runs the slot at the moment of the
        // signal, so report times do not depend on how busy the event loop is.
        m_connected =
            connect(m_player, l.signal, this, l.slot, Qt::DirectConnection) && m_connected;
    }
    // The tags count from 1: player 0 gets tag 1.
    QMetaObject::invokeMethod(m_player, "SetVideoTagID", Qt::DirectConnection,
                              Q_ARG(int, number + 1));
}

SoakPlayer::~SoakPlayer() {
    release();
}

// Can be called more than once: m_player is cleared at the first call and the destructor's call
// then finds nothing to do. The signals are cut before Release, so whatever the player emits while
// it shuts down no longer reaches the slots.
void SoakPlayer::release() {
    if (m_player) {
        QObject* p = m_player;
        m_player = nullptr;
        disconnect(p, nullptr, this, nullptr);
        QMetaObject::invokeMethod(p, "Release", Qt::DirectConnection);
    }
}

// From lo up to but not including hi. lo must not be above hi, which is why callers clamp a length
// that could be too small.
double SoakPlayer::uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(m_random);
}

// A whole number from 0 to n - 1. For n of 0 or less it gives 0, which is not a valid index, so
// callers must know that their list has entries.
int SoakPlayer::below(int n) {
    return n <= 0 ? 0 : std::uniform_int_distribution<int>(0, n - 1)(m_random);
}

// Seconds with three decimals and a point in every locale: 1.23456 becomes "1.235".
QString SoakPlayer::timeText(double seconds) const {
    return QString::number(seconds, 'f', 3);
}

// Picks a clip and a range in the clip's own time, which begins at c.start and not always at 0.
// For a 10 s clip from 0, the start lies in the first 6 s. One entry in twenty is reversed and one
// in twenty is empty.
SoakEntry SoakPlayer::randomEntry() {
    SoakEntry e;
    e.clip = below(static_cast<int>(m_clips.size()));
    const SoakClip& c = m_clips[e.clip];
    e.start = c.start + uniform(0, c.duration * 0.6);
    const int kind = below(20);
    if (kind == 0) {
        e.end = e.start - uniform(0.1, 1.0);  // reversed, as a host may send
    } else if (kind == 1) {
        e.end = e.start;  // empty
    } else {
        // The length is drawn without regard to the start, then cut at the end of the clip: in a
        // 10 s clip, a start at 5 with a length of 8 ends at 10.
        e.end = std::min(c.start + c.duration, e.start + uniform(0.3, c.duration));
    }
    // The player takes the times as the texts give them.
    e.start = timeText(e.start).toDouble();
    e.end = timeText(e.end).toDouble();
    return e;
}

SoakEntry SoakPlayer::held(const SoakEntry& e) {
    // A start below 0 is held as 0, and a reversed entry as an empty one at its start.
    SoakEntry h = e;
    // The start is clamped first, because the end is measured against the clamped value: -0.5 to
    // -0.2 becomes 0 to 0, and 2 to 1.4 becomes 2 to 2.
    h.start = std::max(e.start, 0.0);
    h.end = std::max(h.start, e.end);
    return h;
}

// Called once for each call made to the player, so it also counts the operations. Only the newest
// kCallsKept texts stay.
void SoakPlayer::remember(const QString& call) {
    ++m_operations;
    m_lastCalls.push_back(call);
    if (m_lastCalls.size() > kCallsKept) {
        m_lastCalls.pop_front();
    }
}

// Asks the player each time. The result is 0 after release() or when the call cannot be made, so
// callers that need a range put a lower bound on it.
double SoakPlayer::duration() {
    double d = 0;
    if (m_player) {
        QMetaObject::invokeMethod(m_player, "GetDuration", Qt::DirectConnection,
                                  Q_RETURN_ARG(double, d));
    }
    return d;
}

void SoakPlayer::step() {
    if (!m_player) {
        return;
    }
    // Weights of the operations; edits keep the timeline between one and kMaxEntries entries.
    const int n = entries();
    // Swap, split, merge and seek pick an entry and need at least one. If the append is refused,
    // the timeline stays empty and the next step tries again.
    if (n == 0) {
        append();
        checkMirror();
        return;
    }
    // Out of 100: append 10, insert 6, remove 7, swap 5, split 5, merge 4, seek 23, frame step 6,
    // play or pause 16, volume 6, effect 10, player info 2. The edits are the values below 37,
    // which the test for checkMirror() relies on.
    const int r = below(100);
    if (r < 10) {
        n < kMaxEntries ? append() : remove();
    } else if (r < 16) {
        n < kMaxEntries ? insert() : remove();
    } else if (r < 23) {
        remove();
    } else if (r < 28) {
        swap();
    } else if (r < 33) {
        split();
    } else if (r < 37) {
        merge();
    }
    if (r < 37) {
        checkMirror();  // every edit: a difference is noted with the call that made it
    } else if (r < 60) {
        seek();
    } else if (r < 66) {
        frameStep();
    } else if (r < 82) {
        playPause();
    } else if (r < 88) {
        volume();
    } else if (r < 98) {
        effect();
    } else {
        // Only the call matters here; the text it returns is not looked at.
        QString info;
        QMetaObject::invokeMethod(m_player, "getPlayerInfo", Qt::DirectConnection,
                                  Q_RETURN_ARG(QString, info));
        remember(QStringLiteral("getPlayerInfo()"));
    }
}

void SoakPlayer::append() {
    const SoakEntry e = randomEntry();
    bool ok = false;
    QMetaObject::invokeMethod(m_player, "AppendVideo", Qt::DirectConnection, Q_RETURN_ARG(bool, ok),
                              Q_ARG(QString, m_clips[e.clip].path),
                              Q_ARG(QString, timeText(e.start)), Q_ARG(QString, timeText(e.end)));
    remember(QStringLiteral("AppendVideo(%1, %2, %3)")
                 .arg(e.clip)
                 .arg(timeText(e.start), timeText(e.end)));
    // The mirror changes only when the player accepts the entry, and takes it in the form held()
    // gives, not as it was sent.
    if (ok) {
        m_entries.push_back(held(e));
    }
}

void SoakPlayer::insert() {
    const SoakEntry e = randomEntry();
    // The index may equal the count, which puts the entry at the end: with 3 entries it is 0 to 3.
    const int index = below(entries() + 1);
    bool ok = false;
    QMetaObject::invokeMethod(m_player, "InsertVideo", Qt::DirectConnection, Q_RETURN_ARG(bool, ok),
                              Q_ARG(int, index), Q_ARG(QString, m_clips[e.clip].path),
                              Q_ARG(QString, timeText(e.start)), Q_ARG(QString, timeText(e.end)));
    remember(QStringLiteral("InsertVideo(%1, %2, %3, %4)")
                 .arg(index)
                 .arg(e.clip)
                 .arg(timeText(e.start), timeText(e.end)));
    if (ok) {
        m_entries.insert(m_entries.begin() + index, held(e));
    }
}

void SoakPlayer::remove() {
    // Now and then an index that names no entry, which must change nothing.
    const int index = below(10) == 0 ? entries() : below(entries());
    bool ok = false;
    QMetaObject::invokeMethod(m_player, "RemoveVideo", Qt::DirectConnection, Q_RETURN_ARG(bool, ok),
                              Q_ARG(int, index));
    remember(QStringLiteral("RemoveVideo(%1)").arg(index));
    // The second test keeps the erase inside the list even if the player answers true to the index
    // that names no entry.
    if (ok && index < entries()) {
        m_entries.erase(m_entries.begin() + index);
    }
}

void SoakPlayer::swap() {
    // The player moves entry a into the gap before b (0 .. count).
    const int a = below(entries());
    const int b = below(entries() + 1);
    QMetaObject::invokeMethod(m_player, "SwapVideo", Qt::DirectConnection, Q_ARG(int, a),
                              Q_ARG(int, b));
    remember(QStringLiteral("SwapVideo(%1, %2)").arg(a).arg(b));
    const SoakEntry moved = m_entries[a];
    m_entries.erase(m_entries.begin() + a);
    // Taking out entry a moves everything behind it one place forward, so a gap after a is one
    // lower now. With A B C D, a = 0 and b = 3, the rest is B C D and A goes in at 2: B C A D. If
    // b is a or a + 1, the order stays as it was.
    m_entries.insert(m_entries.begin() + (b > a ? b - 1 : b), moved);
}

void SoakPlayer::split() {
    // Inside an entry of some length, as an editor splits, and not beyond kMaxEntries.
    const int index = below(entries());
    SoakEntry& e = m_entries[index];
    // The least length of 0.5 s leaves room for the margins of 0.2 s below: the split time is then
    // drawn from a range at least 0.1 s wide.
    if (entries() >= kMaxEntries || e.end - e.start < 0.5) {
        merge();
        return;
    }
    const double t = uniform(e.start + 0.2, e.end - 0.2);
    QMetaObject::invokeMethod(m_player, "SplitVideo", Qt::DirectConnection, Q_ARG(int, index),
                              Q_ARG(QString, timeText(t)));
    remember(QStringLiteral("SplitVideo(%1, %2)").arg(index).arg(timeText(t)));
    // The player splits at the time as given (three decimals).
    const double at = timeText(t).toDouble();
    // The tail takes the old end before e is cut short. e refers into m_entries and the insert may
    // move the entries, so it must not be used after that line.
    SoakEntry tail{e.clip, at, e.end};
    e.end = at;
    m_entries.insert(m_entries.begin() + index + 1, tail);
}

void SoakPlayer::merge() {
    // This may pick the last entry, or one whose neighbour is of another clip. The call is made
    // all the same, and the mirror then expects no change.
    const int index = below(entries());
    QMetaObject::invokeMethod(m_player, "MergeVideo", Qt::DirectConnection, Q_ARG(int, index));
    remember(QStringLiteral("MergeVideo(%1)").arg(index));
    // Neighbours of one file merge from the first's start to the second's end, unless that
    // would end before it starts.
    if (index + 1 < entries() && m_entries[index].clip == m_entries[index + 1].clip &&
        m_entries[index + 1].end > m_entries[index].start) {
        // Entries 2 to 5 and 5 to 7 become 2 to 7. A gap or an overlap between them goes the same
        // way, as only the outer times are kept.
        m_entries[index].end = m_entries[index + 1].end;
        m_entries.erase(m_entries.begin() + index + 1);
    }
}

void SoakPlayer::seek() {
    const int kind = below(3);
    if (kind == 0) {
        const int index = below(entries());
        const SoakEntry& e = m_entries[index];
        // A time in the file, not in the programme. held() and the edits keep each end at or after
        // its start, so the range is valid; an empty entry gives its start.
        const double t = uniform(e.start, e.end);
        QMetaObject::invokeMethod(m_player, "GoVideoTime", Qt::DirectConnection, Q_ARG(int, index),
                                  Q_ARG(QString, timeText(t)));
        remember(QStringLiteral("GoVideoTime(%1, %2)").arg(index).arg(timeText(t)));
    } else if (kind == 1) {
        const double t = uniform(0, std::max(0.0, duration()));
        QMetaObject::invokeMethod(m_player, "SetTotalProgress", Qt::DirectConnection,
                                  Q_ARG(QString, timeText(t)));
        remember(QStringLiteral("SetTotalProgress(%1)").arg(timeText(t)));
    } else {
        // Drawn without regard to the entry's length, so it can lie beyond the end of a short
        // entry.
        const double t = uniform(0, 3);
        QMetaObject::invokeMethod(m_player, "SetCurrentTime", Qt::DirectConnection,
                                  Q_ARG(QString, timeText(t)));
        remember(QStringLiteral("SetCurrentTime(%1)").arg(timeText(t)));
    }
}

void SoakPlayer::frameStep() {
    const bool back = below(2) == 0;
    QMetaObject::invokeMethod(m_player, back ? "GoPrevFrame" : "GoNextFrame", Qt::DirectConnection);
    remember(back ? QStringLiteral("GoPrevFrame()") : QStringLiteral("GoNextFrame()"));
}

// m_wantPlaying is what was last asked for and m_playing what the signals last reported. When both
// say playing, one call in four is a repeated Play() and the others are a Pause(); in every other
// case it plays.
void SoakPlayer::playPause() {
    // Mostly playing: a pause, a step or the end of the programme is followed by a play
    // sooner than the other way round.
    const bool play = !m_wantPlaying || !m_playing.load() || below(4) == 0;
    if (play) {
        // Reports are due from now on (a play while playing changes nothing).
        if (!m_wantPlaying) {
            // Without this the time spent paused would count towards a stall. It is left alone
            // when play was already wanted, or a repeated Play() would hide a stall that is going
            // on.
            m_lastReportMs = m_nowMs();
        }
        m_wantPlaying = true;
        QMetaObject::invokeMethod(m_player, "Play", Qt::DirectConnection);
        remember(QStringLiteral("Play()"));
    } else {
        // Cleared without waiting for the pause signal: from here on checkStall() expects no
        // reports, even while m_playing is still true.
        m_wantPlaying = false;
        QMetaObject::invokeMethod(m_player, "Pause", Qt::DirectConnection);
        remember(QStringLiteral("Pause()"));
    }
}

void SoakPlayer::volume() {
    // One call in four sets mute, on or off with equal chance; the rest set a volume sent as text
    // from 0.00 to 1.00.
    if (below(4) == 0) {
        const bool muted = below(2) == 0;
        QMetaObject::invokeMethod(m_player, "SetMuted", Qt::DirectConnection, Q_ARG(bool, muted));
        remember(QStringLiteral("SetMuted(%1)").arg(muted));
    } else {
        const QString v = QString::number(uniform(0, 1), 'f', 2);
        QMetaObject::invokeMethod(m_player, "SetVolume", Qt::DirectConnection, Q_ARG(QString, v));
        remember(QStringLiteral("SetVolume(%1)").arg(v));
    }
}

void SoakPlayer::effect() {
    if (m_effects.isEmpty()) {
        return;
    }
    // At least 1 s, so that the range from 0.5 to total below is valid on an empty or very short
    // programme. The effect may reach past the end: with 10 s, one that begins at 8 can end near
    // 18.
    const double total = std::max(1.0, duration());
    const double begin = uniform(0, total);
    const double end = begin + uniform(0.5, total);
    const QString path = m_effects[below(m_effects.size())];
    // With no effect on the player only adding makes sense. With 6 of them a drawn add falls
    // through to the last branch and removes one, so that branch and the update always find an id.
    const int kind = m_effectIds.empty() ? 0 : below(3);
    if (kind == 0 && m_effectIds.size() < 6) {
        int id = -1;
        QMetaObject::invokeMethod(m_player, "AddEffect", Qt::DirectConnection,
                                  Q_RETURN_ARG(int, id), Q_ARG(QString, path),
                                  Q_ARG(QString, timeText(begin)), Q_ARG(QString, timeText(end)));
        remember(QStringLiteral("AddEffect(%1) = %2").arg(path.section('/', -1)).arg(id));
        // A negative id means that no effect was added, so there is nothing to update or remove
        // later.
        if (id >= 0) {
            m_effectIds.push_back(id);
        }
    } else if (kind == 1) {
        const int id = m_effectIds[below(static_cast<int>(m_effectIds.size()))];
        QMetaObject::invokeMethod(m_player, "UpdateEffect", Qt::DirectConnection, Q_ARG(int, id),
                                  Q_ARG(QString, path), Q_ARG(QString, timeText(begin)),
                                  Q_ARG(QString, timeText(end)));
        remember(QStringLiteral("UpdateEffect(%1)").arg(id));
    } else {
        const int at = below(static_cast<int>(m_effectIds.size()));
        const int id = m_effectIds[at];
        // Dropped from the list whatever the player answers, so an id is not used again after its
        // removal.
        m_effectIds.erase(m_effectIds.begin() + at);
        QMetaObject::invokeMethod(m_player, "RemoveEffect", Qt::DirectConnection, Q_ARG(int, id));
        remember(QStringLiteral("RemoveEffect(%1)").arg(id));
    }
}

// True while a stall goes on. It notes the beginning and the end once each, and has to be called
// at short intervals, since a report that comes and goes between two calls is seen only through
// its time.
bool SoakPlayer::checkStall(qint64 limitMs) {
    const qint64 now = m_nowMs();
    const qint64 last = m_lastReportMs.load();
    // Reports are due only when play was asked for, the player said it plays and there is
    // something to play. A programme that ran to its end and paused is therefore no stall.
    const bool due = m_playing.load() && m_wantPlaying && entries() > 0;
    ++m_checks;
    m_playingChecks += due ? 1 : 0;
    if (due && now - last > limitMs) {
        if (m_stallSince < 0) {
            // Counted from the last report and not from now: with a limit of 2000 ms, a last
            // report at 10,000 and a check at 12,100, the stall is already 2.1 s long. A value
            // below 0 means that no stall is open.
            m_stallSince = last;
            ++m_stalls;
            QStringList calls(m_lastCalls.begin(), m_lastCalls.end());
            QString lastReport;
            {
                // A slot may be writing this text in another thread. It is copied under the lock,
                // and the lock is gone before the note is sent and the player is asked for its
                // duration and timeline.
                std::lock_guard<std::mutex> lock(m_reportLock);
                lastReport = m_lastReport;
            }
            emit note(
                QStringLiteral("stall: player %1 plays and has given no time report for %2 s "
                               "(%3 entries, %4 s; last report %5; last calls: %6; timeline %7)")
                    .arg(m_number)
                    .arg((now - last) / 1000.0, 0, 'f', 1)
                    .arg(entries())
                    .arg(duration(), 0, 'f', 2)
                    .arg(lastReport)
                    .arg(calls.join(QStringLiteral(", ")))
                    .arg(timelineText(playerTimeline())));
        }
        m_longestStallMs = std::max(m_longestStallMs, now - m_stallSince);
        return true;
    }
    if (m_stallSince >= 0) {
        // If play goes on, the stall ended with the newest report: from 10,000 to a report at
        // 15,000, seen at 15,050, it is 5.0 s. If the player stopped instead, no report ended it
        // and the time of this check is used.
        const qint64 length = (due ? last : now) - m_stallSince;
        m_longestStallMs = std::max(m_longestStallMs, length);
        emit note(QStringLiteral("stall over: player %1, %2 s without a time report%3")
                      .arg(m_number)
                      .arg(length / 1000.0, 0, 'f', 1)
                      .arg(due ? QString() : QStringLiteral(" (it stopped playing)")));
        m_stallSince = -1;
    }
    return false;
}

// Whole percent of the checks since the last call in which reports were due, or 0 without checks:
// 450 of 600 gives 75. It starts the count again, so it should have one caller.
int SoakPlayer::takePlayingShare() {
    const int share = m_checks > 0 ? m_playingChecks * 100 / m_checks : 0;
    m_checks = m_playingChecks = 0;
    return share;
}

void SoakPlayer::onPlay() {
    // The time is set before the flag. The other way round, a check between the two lines could
    // see a playing player with an old report time and count a stall.
    m_lastReportMs = m_nowMs();
    m_playing = true;
}

void SoakPlayer::onPause(const QString&) {
    m_playing = false;
}

// Called for the regular reports during play. These are the ones counted as time reports; any of
// them restarts the stall clock.
void SoakPlayer::onTimeUpdate(int videoIndex, const QString& currentTime,
                              const QString& totalTime) {
    m_lastReportMs = m_nowMs();
    ++m_timeReports;
    std::lock_guard<std::mutex> lock(m_reportLock);
    m_lastReport = QStringLiteral("time entry %1 at %2 s, programme %3 s")
                       .arg(videoIndex)
                       .arg(currentTime, totalTime);
}

void SoakPlayer::onSeekTimeUpdate(bool seek, int videoIndex, const QString& currentTime,
                                  const QString& totalTime) {
    // A seek or a frame step also shows that the player is alive, so it restarts the stall clock,
    // but it is not counted as a time report.
    m_lastReportMs = m_nowMs();
    std::lock_guard<std::mutex> lock(m_reportLock);
    m_lastReport = QStringLiteral("%1 entry %2 at %3 s, programme %4 s")
                       .arg(seek ? QStringLiteral("seek") : QStringLiteral("step"))
                       .arg(videoIndex)
                       .arg(currentTime, totalTime);
}

// The time in the signal is not used; its arrival is counted as one end of the programme.
void SoakPlayer::onAudioTime(const QString&) {
    ++m_ends;
}

void SoakPlayer::onVideoFrame(int, const VelaImage*) {
    // The effect manager is one for the process: every player's facade forwards every frame,
    // so these frames are those of all players together.
    ++m_frames;
}

// Asks for entry 0, 1, 2 and so on until the answer is no JSON object or an empty one, which marks
// the end of the timeline. After release() the list is empty.
std::vector<SoakEntry> SoakPlayer::playerTimeline() {
    std::vector<SoakEntry> out;
    for (int i = 0; m_player; ++i) {
        QString json;
        QMetaObject::invokeMethod(m_player, "GetClipInfo", Qt::DirectConnection,
                                  Q_RETURN_ARG(QString, json), Q_ARG(int, i));
        const QJsonObject o = QJsonDocument::fromJson(json.toUtf8()).object();
        if (o.isEmpty()) {
            break;
        }
        SoakEntry e;
        // Stays -1 for a file that is none of the clips. An entry in the mirror made by an edit
        // has a clip number from 0 up, so such a file shows as a difference.
        e.clip = -1;
        const QString file = o.value(QStringLiteral("file")).toString();
        for (size_t c = 0; c < m_clips.size(); ++c) {
            if (m_clips[c].path == file) {
                e.clip = static_cast<int>(c);
            }
        }
        e.start = o.value(QStringLiteral("start")).toDouble();
        e.end = o.value(QStringLiteral("end")).toDouble();
        out.push_back(e);
    }
    return out;
}

QString SoakPlayer::timelineText(const std::vector<SoakEntry>& entries) const {
    QStringList parts;
    for (const SoakEntry& e : entries) {
        parts << QStringLiteral("%1@%2:%3").arg(e.clip).arg(timeText(e.start), timeText(e.end));
    }
    return QStringLiteral("[%1]").arg(parts.join(QStringLiteral(" ")));
}

bool SoakPlayer::checkMirror() {
    const std::vector<SoakEntry> actual = playerTimeline();
    // The sizes are compared first, so the loop can use one index for both lists; it ends at the
    // first difference.
    bool same = actual.size() == m_entries.size();
    for (size_t i = 0; same && i < actual.size(); ++i) {
        same = actual[i].clip == m_entries[i].clip &&
               std::abs(actual[i].start - m_entries[i].start) < 1e-6 &&
               std::abs(actual[i].end - m_entries[i].end) < 1e-6;
    }
    // Taking over the player's list makes one wrong edit give one note. Kept as it was, the mirror
    // would differ again after every later edit and hide which call caused it.
    if (!same) {
        emit note(QStringLiteral("timeline differs: player %1 holds %2, the soak expected %3")
                      .arg(m_number)
                      .arg(timelineText(actual), timelineText(m_entries)));
        m_entries = actual;  // go on from what the player holds
        ++m_mismatches;
    }
    return same;
}
