/*
 * Runs a programme of clips through a Host and turns the outcome into an exit code, either for
 * given options or as a self-contained demonstration. Both entry points start the Host, then block
 * in the Qt event loop until its finished signal delivers the code, so a QCoreApplication must
 * exist before either is called. The demo first prepares what it plays: sample clips, the log
 * environment and an effect package. Once the loop ends it copies the Host's statistics, and the
 * summary text is built from that copy alone.
 */
#include "Demo.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <cstdio>

#include "Host.h"
#include "Media.h"

#ifndef VELAPLAY_EFFECTS_DIR
#define VELAPLAY_EFFECTS_DIR ""
#endif
// The effect packages relative to this program's folder in the installed layout.
#ifndef VELAPLAY_INSTALLED_EFFECTS_DIR
#define VELAPLAY_INSTALLED_EFFECTS_DIR ""
#endif

namespace velaplay {

namespace {

// Flushes after each line so that progress shows up at once, even when stdout is a pipe and a slow
// clip encode follows.
void say(const QString& text) {
    std::fprintf(stdout, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stdout);
}

QString summaryText(const Options& options, const RunStats& s, int code) {
    QString t;
    QTextStream o(&t);
    o << "result:            "
      << (s.ended      ? "played to the end"
          : s.timedOut ? "timed out"
                       : "stopped early")
      << " (exit code " << code << ")\n";
    o << "clips:             " << options.clips.size() << "\n";
    for (const ClipSpec& c : options.clips) {
        o << "  " << QFileInfo(c.file).fileName() << " @ " << c.start << " : " << c.end << "\n";
    }
    o << "programme:         " << QString::number(s.duration, 'f', 3) << " s\n";
    o << "wall time:         " << QString::number(s.wallSeconds, 'f', 3) << " s";
    // The percentage needs a programme played to its end, and a duration above zero keeps the
    // division valid. With 7.5 s of programme and 7.8 s of wall time it prints 104.0 %.
    if (s.duration > 0 && s.ended) {
        o << " (" << QString::number(100.0 * s.wallSeconds / s.duration, 'f', 1)
          << " % of the programme)";
    }
    o << "\n";
    o << "frames received:   " << s.framesReceived << " (CPU images " << s.framesMemory
      << ", GL images " << s.framesGl << ", unreadable " << s.framesUnreadable << ")\n";
    // Divides by programme time, not wall time, so a slow run does not lower the figure by itself.
    // If the demo's clips gave every frame, that would be 50 + 90 + 125 = 265 frames over 7.5 s,
    // printed as 35.3.
    if (s.duration > 0 && s.ended) {
        o << "frame rate:        " << QString::number(s.framesReceived / s.duration, 'f', 1)
          << " frames per programme second\n";
    }
    o << "first frame size:  " << (s.firstFrameSize.isEmpty() ? "-" : s.firstFrameSize) << "\n";
    o << "frame numbers:     " << s.barNumbersRead << " read from the pictures, "
      << s.barNumbersBackwards << " going backwards without a seek\n";
    // Zero is the success value here, so this must not be read as a boolean.
    o << "GPU effects:       " << (s.effectSupport == 0 ? "supported" : "not supported");
    if (!s.effectIds.isEmpty()) {
        o << ", effect ids";
        for (int id : s.effectIds) {
            o << " " << id;
        }
    }
    o << "\n";
    o << "contact sheet:     " << s.sheetCells << " cells\n";
    o << "signals:\n";
    for (auto it = s.signalCounts.cbegin(); it != s.signalCounts.cend(); ++it) {
        // A field width stays in force for every later item of a QTextStream, so it goes back to 0
        // before the value; otherwise the count and the newline would be padded to 18 characters
        // too.
        o << "  " << qSetFieldWidth(18) << Qt::left << it.key() << qSetFieldWidth(0) << it.value()
          << "\n";
    }
    o << "player info:       " << s.playerInfo << "\n";
    return t;
}

}  // namespace

// The caller keeps ownership of `out`, which is not closed here. A failed start returns 1 without
// entering the event loop.
int runPlayer(const Options& options, FILE* out) {
    Host host(options, out, stderr);
    QString error;
    if (!host.start(&error)) {
        std::fprintf(stderr, "velaplay: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    int code = 0;
    QObject::connect(&host, &Host::finished, [&code](int c) {
        code = c;
        QCoreApplication::exit(c);
    });
    QCoreApplication::exec();
    return code;
}

// Works on a copy of the options, since it replaces the clips and fills in defaults. Returns 1
// when preparation or the start fails, 5 when a run ended with code 0 but delivered no frame, and
// otherwise the Host's own code.
int runDemo(const Options& given) {
    Options options = given;
    QDir out(options.outDir);
    if (!out.mkpath(QStringLiteral("clips"))) {
        say(QStringLiteral("velaplay: cannot make %1").arg(out.absoluteFilePath("clips")));
        return 1;
    }
    const QString clipsDir = out.absoluteFilePath(QStringLiteral("clips"));
    const SampleClip samples[] = {
        {clipsDir + "/a_320x240_25fps.mp4", "A", "0xB03030", 320, 240, 25, 3.0, 440},
        {clipsDir + "/b_480x270_30fps.mkv", "B", "0x2F8F3F", 480, 270, 30, 3.0, 554},
        {clipsDir + "/c_640x360_50fps.mp4", "C", "0x3050B0", 640, 360, 50, 3.0, 659},
    };
    say(QStringLiteral("velaplay demo: making three sample clips in %1").arg(clipsDir));
    QElapsedTimer made;
    made.start();
    for (const SampleClip& c : samples) {
        QString error;
        // A missing file has size 0 and goes on to be made. A non-empty one is reused without a
        // look at its contents, so after changing a sample's parameters under the same name the
        // old clip has to be deleted.
        if (QFileInfo(c.file).size() > 0) {
            say(QStringLiteral("  %1 (already made)").arg(QFileInfo(c.file).fileName()));
            continue;
        }
        // Made under a temporary name, so a failed run leaves no half-made clip behind.
        SampleClip partial = c;
        // The suffix is repeated at the end, as in a_320x240_25fps.mp4.part.mp4, because ffmpeg by
        // default picks the container from the file name's extension.
        partial.file = c.file + QStringLiteral(".part.") + QFileInfo(c.file).suffix();
        if (!runFfmpeg(sampleClipArguments(partial), &error) ||
            !QFile::rename(partial.file, c.file)) {
            QFile::remove(partial.file);
            say(QStringLiteral("velaplay: making %1 failed: %2").arg(c.file, error));
            return 1;
        }
        say(QStringLiteral("  %1: %2x%3, %4 fps, %5 s, H.264 and AAC")
                .arg(QFileInfo(c.file).fileName())
                .arg(c.width)
                .arg(c.height)
                .arg(c.rate)
                .arg(c.seconds));
    }
    say(QStringLiteral("  (%1 s)").arg(made.elapsed() / 1000.0, 0, 'f', 1));

    // A part of the first, the whole second and most of the third: 2 + 3 + 2.5 s.
    options.clips = {
        {samples[0].file, 0.5, 2.5}, {samples[1].file, 0.0, 3.0}, {samples[2].file, 0.0, 2.5}};
    options.effectsEnabled = true;
    if (options.sheetFile.isEmpty()) {
        options.sheetFile = out.absoluteFilePath(QStringLiteral("sheet.png"));
    }
    const QString logPath = out.absoluteFilePath(QStringLiteral("signals.jsonl"));
    // The component's own log lines, every severity, go to a file of the demo unless told
    // otherwise.
    const QString componentLog = out.absoluteFilePath(QStringLiteral("component.log"));
    // An unset and an empty variable both count as no choice by the user. The old log is removed
    // first, which keeps an earlier run's lines out, and the environment is changed before the
    // Host is created. The level is touched only when the log goes to the demo's file.
    if (qEnvironmentVariableIsEmpty("CORVABASE_LOG")) {
        QFile::remove(componentLog);
        qputenv("CORVABASE_LOG", QFile::encodeName(componentLog));
        if (!qEnvironmentVariableIsSet("CORVABASE_LOG_LEVEL")) {
            qputenv("CORVABASE_LOG_LEVEL", "1");
        }
    }

    // An effect package of the effect folder, over programme seconds 2 to 5.
    QVector<EffectSpec> optional;
    QString effectsDir = options.effectsDir;
    if (effectsDir.isEmpty()) {
        // Installed, the packages lie in the data folder; in the build tree, in the sources.
        effectsDir = QStringLiteral(VELAPLAY_EFFECTS_DIR);
        const QString installed = QStringLiteral(VELAPLAY_INSTALLED_EFFECTS_DIR);
        if (!installed.isEmpty()) {
            const QString dir =
                QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(installed);
            // The installed folder wins only if it exists, so a program run from elsewhere keeps
            // the fallback. An `installed` path that is already absolute passes through
            // absoluteFilePath unchanged.
            if (QFileInfo(dir).isDir()) {
                effectsDir = QDir::cleanPath(dir);
            }
        }
    }
    // Effects named in the options switch the automatic choice off. Sorting by name makes the
    // first package the same on every run.
    if (options.effects.isEmpty() && !effectsDir.isEmpty()) {
        const QStringList packages =
            QDir(effectsDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        if (!packages.isEmpty()) {
            // Greyscale shows best on a contact sheet; otherwise the first package.
            const QString pick = packages.contains(QStringLiteral("greyscale"))
                                     ? QStringLiteral("greyscale")
                                     : packages.first();
            // Seconds 2 to 5 are exactly the second clip's place in the programme, so the effect
            // begins and ends on the cuts.
            optional.push_back({QDir(effectsDir).absoluteFilePath(pick), 2.0, 5.0});
        }
    }
    if (optional.isEmpty() && options.effects.isEmpty()) {
        say(QStringLiteral("velaplay demo: no effect package found in '%1'").arg(effectsDir));
    }

    say(QStringLiteral("velaplay demo: playing the programme (signals to %1)").arg(logPath));
    FILE* log = std::fopen(QFile::encodeName(logPath).constData(), "w");
    if (!log) {
        say(QStringLiteral("velaplay: cannot write %1").arg(logPath));
        return 1;
    }
    int code = 0;
    RunStats stats;
    {
        // The block destroys the Host after a finished run before the log it was given is closed.
        Host host(options, log, stdout);
        host.setOptionalEffects(optional);
        QString error;
        if (!host.start(&error)) {
            std::fclose(log);
            say(QStringLiteral("velaplay: %1").arg(error));
            return 1;
        }
        QObject::connect(&host, &Host::finished, [&code](int c) {
            code = c;
            QCoreApplication::exit(c);
        });
        QCoreApplication::exec();
        // Has to be copied inside the block, while the Host still exists.
        stats = host.stats();
    }
    std::fclose(log);

    const QString summary = summaryText(options, stats, code);
    const QString summaryPath = out.absoluteFilePath(QStringLiteral("summary.txt"));
    QFile f(summaryPath);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        f.write(summary.toUtf8());
    }
    say(QStringLiteral("\nvelaplay demo summary:\n") + summary);
    // One arg call with all four texts substitutes them in a single pass, so a path containing
    // something like %2 is not taken for a placeholder. The component log's path is read back from
    // the environment because the user may have set it.
    say(QStringLiteral("written: %1\n         %2\n         %3\n         %4")
            .arg(logPath, options.sheetFile, summaryPath,
                 QString::fromLocal8Bit(qgetenv("CORVABASE_LOG"))));
    if (code == 0 && stats.framesReceived == 0) {
        say(QStringLiteral("velaplay demo: no frame was received"));
        code = 5;
    }
    return code;
}

}  // namespace velaplay
