// Soak: N players (default 3) under random operations for T minutes, through the component's
// public surface as a host uses it: CreateVideo from the library loaded at run time, every
// call by name through the meta-object, the signals connected by name, on a Qt event loop.
// Operations: timeline edits (append, insert, remove, swap, split, merge), seeks of the three
// kinds, frame steps both ways, play and pause, volume and mute, effects added, updated and
// removed. Each minute it prints the process's resident memory, threads and open files and
// what the players did; it reports every stall, where a playing player gives no time report
// for over 2 s, with its last calls, and when the stall ends.
//
// Usage: vela_soak [--players N] [--minutes T] [--seed S] [--interval MS] [--stall-ms MS]
//                  [--clips DIR] [--library PATH] [--no-effects]
// The clips are the test clips (ctest -R make_clips makes them). Exit status: 0, or 3 when
// a stall was seen, 1 when the soak could not start. Under AddressSanitizer run it with
// LSAN_OPTIONS=suppressions=tests/sanitizers/lsan.supp (Mesa keeps a few allocations).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "SoakPlayer.h"

namespace {

using CreateVideoFn = void* (*)(bool useHardware, bool windowMode, bool dropLateFrames,
                                bool effectEnabled);

QElapsedTimer g_clock;

// Milliseconds since main() started g_clock. The players get this same function as a pointer, so
// their report times and the times printed here are on one scale.
qint64 nowMs() {
    return g_clock.elapsed();
}

// The defaults, each replaced by its own switch in parse(). The seed comes from the time of day,
// so two plain runs differ; the first line printed names the seed in use so that it can be given
// again with --seed.
struct Options {
    int players = 3;
    double minutes = 5;
    uint32_t seed = static_cast<uint32_t>(std::time(nullptr));
    int intervalMs = 200;
    qint64 stallMs = 2000;
    QString clips = QStringLiteral(VELA_SOAK_CLIPS);
    QString library = QStringLiteral(VELA_SOAK_LIBRARY);
    bool effects = true;
};

// Reads switches from args[1] on, as args[0] is the program. A switch with a value takes the next
// argument and moves i past it. When that argument is missing, v is empty and the number
// conversions reject it through ok.
bool parse(const QStringList& args, Options* o) {
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        const QString v = i + 1 < args.size() ? args[i + 1] : QString();
        bool ok = true;
        if (a == "--players") {
            o->players = v.toInt(&ok);
            ++i;
        } else if (a == "--minutes") {
            o->minutes = v.toDouble(&ok);
            ++i;
        } else if (a == "--seed") {
            o->seed = v.toUInt(&ok);
            ++i;
        } else if (a == "--interval") {
            o->intervalMs = v.toInt(&ok);
            ++i;
        } else if (a == "--stall-ms") {
            o->stallMs = v.toLongLong(&ok);
            ++i;
        } else if (a == "--clips") {
            o->clips = v;
            ++i;
        } else if (a == "--library") {
            o->library = v;
            ++i;
        } else if (a == "--no-effects") {
            o->effects = false;
        } else {
            ok = false;
        }
        // The ranges are checked after every argument, so the message names the one that broke
        // them. Later code relies on them: the minute report reads players[0], and the pause
        // between operations is drawn from a range built on intervalMs.
        if (!ok || o->players < 1 || o->minutes <= 0 || o->intervalMs < 1) {
            std::fprintf(stderr, "vela_soak: bad argument %s\n", qPrintable(a));
            return false;
        }
    }
    return true;
}

// Duration and first time of a media file, read with libavformat.
bool probe(const QString& path, SoakClip* clip) {
    AVFormatContext* format = nullptr;
    // A failed open leaves no context behind, so this early return has nothing to close. Once the
    // open has worked, the function runs through to avformat_close_input(), also when no stream
    // information or no length was found.
    if (avformat_open_input(&format, QFile::encodeName(path).constData(), nullptr, nullptr) != 0) {
        return false;
    }
    const bool ok = avformat_find_stream_info(format, nullptr) >= 0 && format->duration > 0;
    if (ok) {
        clip->path = path;
        // libavformat gives both times in units of AV_TIME_BASE, a millionth of a second:
        // 10,000,000 becomes 10.0 s. An unset start time is a special marker value and not a time,
        // so it is read as 0.
        clip->duration = format->duration / static_cast<double>(AV_TIME_BASE);
        clip->start = format->start_time == AV_NOPTS_VALUE
                          ? 0
                          : format->start_time / static_cast<double>(AV_TIME_BASE);
    }
    avformat_close_input(&format);
    return ok;
}

struct ProcessFigures {
    double rssMb = 0;
    int threads = 0;
    int fds = 0;
};

// Reads the figures from /proc, so it works on Linux; a figure that cannot be read stays 0.
ProcessFigures processFigures() {
    ProcessFigures f;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:")) {
                // The line holds a number of kilobytes and a unit, such as "VmRSS: 204800 kB".
                // Cutting the name, trimming and taking the first word gives 204800, which is 200
                // MB.
                f.rssMb = line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
            } else if (line.startsWith("Threads:")) {
                f.threads = line.mid(8).trimmed().toInt();
            }
        }
    }
    // Counts one entry per open descriptor. Those of sockets and pipes are links that lead to no
    // real path, and QDir lists such links only when System is asked for. The status file above is
    // still open and listing the directory needs a descriptor too, so the count has a small
    // constant extra that cancels when two figures are compared.
    f.fds = static_cast<int>(QDir(QStringLiteral("/proc/self/fd"))
                                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                                 .size());
    return f;
}

QString stamp() {
    // Works in tenths of a second: 83,449 ms gives 834, printed as [01:23.4]. The widths are
    // minimums, so from 100 minutes on the minutes take three digits.
    const qint64 tenths = (nowMs() + 50) / 100;  // rounded once, so 59.96 s reads 01:00.0
    return QStringLiteral("[%1:%2.%3]")
        .arg(tenths / 600, 2, 10, QChar('0'))
        .arg((tenths % 600) / 10, 2, 10, QChar('0'))
        .arg(tenths % 10);
}

// The text goes in as an argument and not as the format, because the report lines contain percent
// signs. The flush puts each line out at once, so a log sent to a file or pipe is complete up to a
// crash or a hang.
void line(const QString& text) {
    std::printf("%s %s\n", qPrintable(stamp()), qPrintable(text));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // No sound card is needed (nor used, on a desktop), and the component's log stays quiet.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    // The last argument 0 keeps a value that the caller's environment already has.
    setenv("CORVABASE_LOG_LEVEL", "0", 0);
    QCoreApplication app(argc, argv);
    Options o;
    if (!parse(app.arguments(), &o)) {
        return 1;
    }
    // Must come before the first nowMs(), since the elapsed time of a timer that was not started
    // is undefined.
    g_clock.start();
    av_log_set_level(AV_LOG_ERROR);

    // A clip's place in this list is the number the notes show for it: 0 is h264_aac.mp4 and 6 is
    // start_offset.mp4. One unreadable clip ends the run, so the numbers mean the same in every
    // run.
    std::vector<SoakClip> clips;
    for (const char* name : {"h264_aac.mp4", "other.mkv", "h264_60fps.mp4", "mpeg4.avi", "mono.mp4",
                             "pcm.mov", "start_offset.mp4", "video_only.mp4"}) {
        SoakClip c;
        const QString path = QDir(o.clips).absoluteFilePath(QString::fromLatin1(name));
        if (!probe(path, &c)) {
            std::fprintf(stderr,
                         "vela_soak: cannot read %s (make the clips: ctest -R make_clips)\n",
                         qPrintable(path));
            return 1;
        }
        clips.push_back(c);
    }
    QStringList effects;
    if (o.effects) {
        for (const char* name : {"blur", "fade", "greyscale"}) {
            effects << QStringLiteral(VELA_SOAK_EFFECTS "/%1").arg(QString::fromLatin1(name));
        }
    }

    // The library stays loaded to the end of the process, as nothing calls unload() and the
    // destructor of QLibrary does not do it.
    QLibrary library(o.library);
    if (!library.load()) {
        std::fprintf(stderr, "vela_soak: %s\n", qPrintable(library.errorString()));
        return 1;
    }
    // The cast cannot be checked by the compiler: CreateVideoFn has to match the exported function
    // in its arguments and calling convention.
    auto create = reinterpret_cast<CreateVideoFn>(library.resolve("CreateVideo"));
    if (!create) {
        std::fprintf(stderr, "vela_soak: %s exports no CreateVideo\n", qPrintable(o.library));
        return 1;
    }

    // One generator serves two uses: first a seed for each player, then the pauses between
    // operations. A player's own choices come from its own generator, but the pauses are drawn in
    // the order the timers fire, so a repeated seed need not repeat the timing.
    std::mt19937 seeds(o.seed);
    std::vector<std::unique_ptr<SoakPlayer>> players;
    for (int i = 0; i < o.players; ++i) {
        // Software decoding, no window, late frames dropped, effects as asked. The pointer comes
        // back as void*, so the cast holds only if the library returned the address of the QObject
        // itself.
        auto* p = static_cast<QObject*>(create(false, false, true, o.effects));
        if (!p) {
            std::fprintf(stderr, "vela_soak: CreateVideo returned null\n");
            return 1;
        }
        players.push_back(std::make_unique<SoakPlayer>(i, p, clips, effects, seeds(), &nowMs));
        if (!players.back()->connected()) {
            std::fprintf(stderr, "vela_soak: cannot connect the player's signals\n");
            return 1;
        }
        QObject::connect(players.back().get(), &SoakPlayer::note, &app,
                         [](const QString& t) { line(t); });
    }
    line(QStringLiteral("%1 players, %2 minutes, seed %3, an operation every ~%4 ms each, "
                        "stalls over %5 ms")
             .arg(o.players)
             .arg(o.minutes)
             .arg(o.seed)
             .arg(o.intervalMs)
             .arg(o.stallMs));

    // Each player's next operation after a random pause around the interval.
    std::vector<std::unique_ptr<QTimer>> stepTimers;
    for (auto& p : players) {
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        QTimer* t = timer.get();
        SoakPlayer* player = p.get();
        // The timer is started again after step() returns, so a slow call delays the player's next
        // operation and does not let several pile up. With an interval of 200 ms the pause is 40
        // to 360 ms, 200 on average.
        QObject::connect(t, &QTimer::timeout, [t, player, &seeds, &o] {
            player->step();
            t->start(
                std::uniform_int_distribution<int>(o.intervalMs / 5, o.intervalMs * 9 / 5)(seeds));
        });
        t->start(o.intervalMs);
        stepTimers.push_back(std::move(timer));
    }

    QTimer stallTimer;
    QObject::connect(&stallTimer, &QTimer::timeout, [&] {
        for (auto& p : players) {
            p->checkStall(o.stallMs);
        }
    });
    // Each tick is also one sample for the share of time spent playing, about 600 a minute. A
    // stall is noticed at most about one tick after it passes the limit.
    stallTimer.start(100);

    // Taken with the players created but nothing appended yet. The figures after minute 1 are kept
    // beside it, so growth from warming up can be told from growth that goes on to the end.
    const ProcessFigures start = processFigures();
    ProcessFigures first;
    int minute = 0;
    qint64 lastReportAt = nowMs();
    uint64_t lastReports = 0, lastFrames = 0, lastOps = 0, lastEnds = 0;
    // The players' counters run from the start of the soak. The last* variables hold their values
    // at the previous line, so the subtraction gives what happened since then; stalls and timeline
    // differences are printed as running totals.
    auto report = [&] {
        ++minute;
        lastReportAt = nowMs();
        const ProcessFigures f = processFigures();
        if (minute == 1) {
            first = f;
        }
        uint64_t reports = 0, ops = 0, stalls = 0, ends = 0, mismatches = 0;
        QStringList states;
        for (auto& p : players) {
            ends += p->ends();
            reports += p->timeReports();
            ops += p->operations();
            stalls += p->stalls();
            mismatches += p->mismatches();
            states << QStringLiteral("p%1 %2 entries %3 s, played %4%")
                          .arg(p->number())
                          .arg(p->entries())
                          .arg(p->duration(), 0, 'f', 1)
                          .arg(p->takePlayingShare());
        }
        // Every player counts the frames of all players, so one player's count is the total.
        // Adding them up would multiply it by the number of players.
        const uint64_t frames = players[0]->frames();
        // The player states go in with the last arg() on purpose: they contain percent signs,
        // which a later arg() could take for a place to fill.
        line(QStringLiteral(
                 "rss %1 MB, threads %2, fds %3 | since the last line: %4 ops, %5 time "
                 "reports, %6 frames, %7 programme ends | stalls %8, timeline differences %9 | %10")
                 .arg(f.rssMb, 0, 'f', 1)
                 .arg(f.threads)
                 .arg(f.fds)
                 .arg(ops - lastOps)
                 .arg(reports - lastReports)
                 .arg(frames - lastFrames)
                 .arg(ends - lastEnds)
                 .arg(stalls)
                 .arg(mismatches)
                 .arg(states.join(QStringLiteral(", "))));
        lastReports = reports;
        lastFrames = frames;
        lastOps = ops;
        lastEnds = ends;
    };
    QTimer minuteTimer;
    QObject::connect(&minuteTimer, &QTimer::timeout, report);
    minuteTimer.start(60000);

    int status = 0;
    // Ends the soak from inside the event loop. The timers are stopped first, so no operation or
    // minute line comes between the totals and the release.
    QTimer::singleShot(static_cast<int>(o.minutes * 60000), [&] {
        for (auto& t : stepTimers) {
            t->stop();
        }
        stallTimer.stop();
        minuteTimer.stop();
        // A run of 2.5 minutes gets a third line for its last half minute. A run of whole minutes
        // does not get a second line just after the minute timer's own.
        if (nowMs() - lastReportAt > 1000) {
            report();  // the part minute at the end
        }
        uint64_t ops = 0, stalls = 0, mismatches = 0;
        qint64 longest = 0;
        for (auto& p : players) {
            // One more check brings the longest stall up to this moment if a stall is still going
            // on, and counts one that passed the limit since the last tick.
            p->checkStall(o.stallMs);
            ops += p->operations();
            stalls += p->stalls();
            mismatches += p->mismatches();
            longest = std::max(longest, p->longestStallMs());
        }
        const ProcessFigures end = processFigures();
        // No report has run when the soak lasted under about a second, as with --minutes 0.01. The
        // end figures then stand in for minute 1, which would otherwise print as zeros.
        if (minute == 0) {
            first = end;
        }
        // arg() fills the places by number and not by position, so %13 near the front takes the
        // last value, mismatches.
        line(QStringLiteral("done: %1 ops, %2 stalls (longest %3 s), %13 timeline differences; "
                            "rss %4 -> %5 -> %6 MB (start, minute 1, end), threads %7 -> %8 -> "
                            "%9, fds %10 -> %11 -> %12")
                 .arg(ops)
                 .arg(stalls)
                 .arg(longest / 1000.0, 0, 'f', 1)
                 .arg(start.rssMb, 0, 'f', 1)
                 .arg(first.rssMb, 0, 'f', 1)
                 .arg(end.rssMb, 0, 'f', 1)
                 .arg(start.threads)
                 .arg(first.threads)
                 .arg(end.threads)
                 .arg(start.fds)
                 .arg(first.fds)
                 .arg(end.fds)
                 .arg(mismatches));
        // Released before the last figures are read, so those show what the process keeps once the
        // players are gone.
        for (auto& p : players) {
            p->release();
        }
        const ProcessFigures released = processFigures();
        line(QStringLiteral("released: rss %1 MB, threads %2, fds %3")
                 .arg(released.rssMb, 0, 'f', 1)
                 .arg(released.threads)
                 .arg(released.fds));
        status = stalls > 0 ? 3 : 0;
        app.quit();
    });
    app.exec();
    // The wrappers go while the application object and the library still exist. Their players are
    // already released if the soak ran to its end, and the second release does nothing.
    players.clear();
    return status;
}
