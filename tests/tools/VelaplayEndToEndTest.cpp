// velaplay against the real component: programmes of test clips played to their end, with
// the signal lines it prints read back in order and its saved frames read by their bars.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/Clips.h"
#include "support/FrameNumber.h"

namespace {

struct Line {
    double t = 0;
    QString signal;  // empty for the lines of velaplay's own calls
    QString call;
    QJsonArray args;
    QString thread;
    // sigVideoFrame only
    int frame = -1;
    int bars = -1;
    int width = 0;
    int height = 0;
    QString kind;
};

struct VelaplayRun {
    int exitCode = -1;
    std::vector<Line> lines;
    QString err;

    // Index of the first line at or after `from` with this signal, or -1.
    int find(const char* signal, size_t from = 0) const {
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i].signal == QLatin1String(signal)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    int findCall(const char* name, size_t from = 0) const {
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i].call == QLatin1String(name)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    int count(const char* signal) const {
        int n = 0;
        for (const Line& l : lines) {
            n += l.signal == QLatin1String(signal) ? 1 : 0;
        }
        return n;
    }
};

VelaplayRun runVelaplay(const QStringList& args,
                        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
                        int timeoutMs = 60000) {
    VelaplayRun r;
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProgram(QStringLiteral(VELAPLAY_PATH));
    p.setArguments(args);
    p.start();
    EXPECT_TRUE(p.waitForStarted());
    EXPECT_TRUE(p.waitForFinished(timeoutMs)) << "velaplay did not finish";
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    for (const QByteArray& raw : p.readAllStandardOutput().split('\n')) {
        if (raw.trimmed().isEmpty()) {
            continue;
        }
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(raw, &error).object();
        EXPECT_EQ(error.error, QJsonParseError::NoError) << raw.toStdString();
        Line l;
        l.t = o.value("t").toDouble();
        l.signal = o.value("signal").toString();
        l.call = o.value("call").toString();
        l.args = o.value("args").toArray();
        l.thread = o.value("thread").toString();
        if (l.signal == QLatin1String("sigVideoFrame")) {
            const QJsonObject f = l.args.at(1).toObject();
            l.frame = f.value("frame").toInt(-1);
            l.bars = f.value("bars").toInt(-1);
            l.width = f.value("width").toInt();
            l.height = f.value("height").toInt();
            l.kind = f.value("kind").toString();
        }
        r.lines.push_back(l);
    }
    return r;
}

QString clip(const char* name) {
    return QString::fromStdString(ClipPath(name));
}

double num(const QJsonValue& v) {
    return v.toString().toDouble();
}

// True when the text is a number as QString::arg(double) writes it ('g', six digits).
bool isTimeText(const QJsonValue& v) {
    const QString s = v.toString();
    bool ok = false;
    const double d = s.toDouble(&ok);
    return ok && s == QString("%1").arg(d);
}

}  // namespace

// Two files as one programme: 2 s of the 25 fps clip, then 1.5 s of the 30 fps one.
TEST(VelaplayEndToEnd, PlaysTwoClipProgrammeInOrder) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString frames = dir.filePath("frames");
    const QString sheet = dir.filePath("sheet.png");
    const VelaplayRun r =
        runVelaplay({clip("h264_aac.mp4") + "@0:2", clip("other.mkv") + "@0:1.5", "--frames",
                     frames, "--sheet", sheet, "--quiet", "--max-seconds", "40"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    ASSERT_FALSE(r.lines.empty());

    // The metadata, once, after the AppendVideo calls (the file is probed meanwhile: it comes
    // from the event loop) and on the host thread: H.264 (FFmpeg 5.1 numbers it 27) at the
    // first file's size.
    EXPECT_EQ(r.count("sigLoadMetaData"), 1);
    const int append = r.findCall("AppendVideo");
    ASSERT_EQ(append, 0);
    const int metaAt = r.find("sigLoadMetaData");
    ASSERT_GT(metaAt, append);
    const Line& meta = r.lines[metaAt];
    EXPECT_EQ(meta.args, (QJsonArray{27, 320, 240}));
    EXPECT_EQ(meta.thread, QStringLiteral("host"));

    // The first seek (entry 0 at its start) reports before the first sigPlay.
    const int play = r.find("sigPlay");
    ASSERT_GE(play, 0);
    const int firstSeek = r.find("sigSeekTimeUpdate");
    ASSERT_GE(firstSeek, 0);
    EXPECT_LT(firstSeek, play);
    // Nothing of playing comes before the host heard of the file.
    EXPECT_LT(metaAt, firstSeek);
    EXPECT_EQ(r.lines[firstSeek].args, (QJsonArray{true, 0, "0", "0"}));

    // Time updates: entry 0, then entry 1, never back, with programme time = file time in
    // entry 0 and 2 s + file time in entry 1, both as Qt's default number text.
    int lastIndex = 0, firstOne = -1, lastUpdate = -1;
    double lastTotal = -1;
    for (size_t i = play; i < r.lines.size(); ++i) {
        const Line& l = r.lines[i];
        if (l.signal != QLatin1String("sigTimeUpdate")) {
            continue;
        }
        const int index = l.args.at(0).toInt();
        EXPECT_GE(index, lastIndex) << "line " << i;
        EXPECT_TRUE(isTimeText(l.args.at(1)) && isTimeText(l.args.at(2))) << "line " << i;
        const double file = num(l.args.at(1)), total = num(l.args.at(2));
        EXPECT_NEAR(total, index == 0 ? file : 2.0 + file, 1e-3) << "line " << i;
        EXPECT_GE(total, lastTotal - 1e-9) << "line " << i;
        if (index == 1 && firstOne < 0) {
            firstOne = static_cast<int>(i);
        }
        lastIndex = index;
        lastTotal = total;
        lastUpdate = static_cast<int>(i);
    }
    ASSERT_GT(firstOne, play) << "no time update from entry 1";
    EXPECT_GT(r.count("sigTimeUpdate"), 50);
    EXPECT_GT(lastTotal, 3.2);

    // The end: sigPause, sigSeekTimeUpdate(true, 0, ...) and sigAudioTime("0"), after the
    // last time update, in any order between the worker's and the host thread's.
    const int endPause = r.find("sigPause", lastUpdate);
    const int endAudio = r.find("sigAudioTime", lastUpdate);
    int endSeek = -1;
    for (int i = r.find("sigSeekTimeUpdate", lastUpdate); i >= 0;
         i = r.find("sigSeekTimeUpdate", i + 1)) {
        if (r.lines[i].args.at(0).toBool() && r.lines[i].args.at(1).toInt() == 0) {
            endSeek = i;
            break;
        }
    }
    ASSERT_GE(endPause, 0);
    ASSERT_GE(endSeek, 0);
    ASSERT_GE(endAudio, 0);
    EXPECT_EQ(r.lines[endAudio].args, QJsonArray{"0"});
    EXPECT_EQ(r.lines[endAudio].thread, QStringLiteral("host"));

    // The programme takes about its real length (3.5 s) from the first sigPlay.
    const double wall =
        (std::max(r.lines[endPause].t, r.lines[endAudio].t) - r.lines[play].t) / 1000.0;
    EXPECT_GT(wall, 3.5 * 0.9);
    EXPECT_LT(wall, 3.5 * 1.5);

    // Frames: CPU images, read by their bars, advancing through entry 0 (0 to about 49) and
    // then through entry 1 (from about 0 to about 44), at the first file's size first.
    std::vector<const Line*> shown;
    for (const Line& l : r.lines) {
        if (l.signal == QLatin1String("sigVideoFrame")) {
            shown.push_back(&l);
        }
    }
    ASSERT_GT(shown.size(), 60u);
    EXPECT_EQ(shown.front()->kind, QStringLiteral("memory"));
    EXPECT_EQ(shown.front()->width, 320);
    EXPECT_EQ(shown.front()->height, 240);
    // The frame at time 0 itself may be skipped: the effect stage starts with 0 ms as its
    // last processed time.
    EXPECT_GE(shown.front()->bars, 0);
    EXPECT_LE(shown.front()->bars, 5);
    int cut = -1, maxFirst = -1, maxSecond = -1;
    for (size_t i = 1; i < shown.size(); ++i) {
        const Line& a = *shown[i - 1];
        const Line& b = *shown[i];
        if (b.t > r.lines[endPause].t || b.t > r.lines[endAudio].t) {
            break;  // the end shows the first frame again
        }
        ASSERT_GE(b.bars, 0) << "frame " << b.frame;
        if (cut < 0 && b.bars < a.bars) {
            cut = static_cast<int>(i);
            EXPECT_LE(b.bars, 2) << "entry 1 starts near its first frame";
        } else {
            EXPECT_GE(b.bars, a.bars) << "frame " << b.frame;
        }
        (cut < 0 ? maxFirst : maxSecond) = b.bars;
    }
    EXPECT_GE(maxFirst, 45);
    EXPECT_LE(maxFirst, 50);
    EXPECT_GE(maxSecond, 38);
    EXPECT_LE(maxSecond, 47);

    // Frames advance with the clock: a frame's number over its rate tracks the time it
    // arrived, within a few frames (25 fps in entry 0).
    const double t0 = shown.front()->t;
    for (size_t i = 0; i < shown.size() && (cut < 0 || static_cast<int>(i) < cut); ++i) {
        EXPECT_NEAR(shown[i]->bars / 25.0, (shown[i]->t - t0) / 1000.0, 0.2)
            << "frame " << shown[i]->frame;
    }

    // Every received frame was saved, and the saved pictures show the numbers reported.
    const QStringList saved = QDir(frames).entryList({"frame_*.png"}, QDir::Files);
    EXPECT_EQ(saved.size(), static_cast<int>(shown.size()));
    for (const Line* l : {shown[0], shown[shown.size() / 3], shown[shown.size() / 2]}) {
        QImage img(QDir(frames).filePath(QString("frame_%1.png").arg(l->frame, 5, 10, QChar('0'))));
        ASSERT_FALSE(img.isNull());
        img = img.convertToFormat(QImage::Format_RGBA8888);
        EXPECT_EQ(FrameNumberFromRgba(img.constScanLine(img.height() / 2), img.width()), l->bars);
    }
    EXPECT_FALSE(QImage(sheet).isNull());
}

// A seek, then frame steps while paused: the seek shows the frame at its time, each step
// the next or the previous frame of the one on show, then play resumes to the end.
TEST(VelaplayEndToEnd, SeekThenStepsShowTheirFrames) {
    struct Case {
        const char* seek;
        int step;
        int seekFrame;  // 25 fps: the frame at the seek time
    };
    for (const Case& c : {Case{"1", 3, 25}, Case{"1.2", -2, 30}}) {
        SCOPED_TRACE(c.step);
        const VelaplayRun r =
            runVelaplay({clip("h264_aac.mp4") + "@0:2", "--seek", c.seek, "--step",
                         QString::number(c.step), "--quiet", "--max-seconds", "40"});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        const int seekCall = r.findCall("SetTotalProgress");
        const int pauseCall = r.findCall("Pause", seekCall);
        const int firstStep = r.findCall(c.step > 0 ? "GoNextFrame" : "GoPrevFrame", pauseCall);
        const int playCall = r.findCall("Play", firstStep);
        ASSERT_TRUE(seekCall > 0 && pauseCall > seekCall && firstStep > pauseCall &&
                    playCall > firstStep);

        // The seek's result carries its programme time; one result with seek false per step.
        const int seekDone = r.find("sigSeekTimeUpdate", seekCall);
        ASSERT_GT(seekDone, 0);
        EXPECT_TRUE(r.lines[seekDone].args.at(0).toBool());
        EXPECT_EQ(r.lines[seekDone].args.at(3).toString(), QString(c.seek));
        int stepResults = 0;
        for (int i = firstStep; i < playCall; ++i) {
            if (r.lines[i].signal == QLatin1String("sigSeekTimeUpdate")) {
                EXPECT_FALSE(r.lines[i].args.at(0).toBool());
                ++stepResults;
            }
        }
        EXPECT_EQ(stepResults, std::abs(c.step));

        // Frames (consecutive repeats folded) from the seek to the first step, and from there
        // to the resumed play.
        auto framesBetween = [&](int from, int to) {
            std::vector<int> got;
            for (int i = from; i < to; ++i) {
                const Line& l = r.lines[i];
                if (l.signal == QLatin1String("sigVideoFrame") &&
                    (got.empty() || got.back() != l.bars)) {
                    got.push_back(l.bars);
                }
            }
            return got;
        };
        // The seek shows the frame at its time.
        const std::vector<int> afterSeek = framesBetween(seekCall, pauseCall);
        // The programme plays on after the seek, so on a busy machine the host may only see
        // one of the frames that follow it: the first shown is at most a few frames later.
        EXPECT_NE(std::find_if(afterSeek.begin(), afterSeek.end(),
                               [&](int n) { return n >= c.seekFrame && n <= c.seekFrame + 3; }),
                  afterSeek.end())
            << "the seek's frame was not shown; shown: " << ::testing::PrintToString(afterSeek);
        // Each step moves one frame (0.04 s) from the position before it, starting at the
        // pause position, and shows the frame at its new position.
        const int paused = r.find("sigPause", pauseCall);
        ASSERT_GT(paused, 0);
        double position = num(r.lines[paused].args.at(0));
        std::vector<int> want;
        for (int i = firstStep; i < playCall; ++i) {
            if (r.lines[i].signal == QLatin1String("sigSeekTimeUpdate")) {
                const double t = num(r.lines[i].args.at(2));
                EXPECT_NEAR(t, position + (c.step > 0 ? 0.04 : -0.04), 1e-3);
                position = t;
                want.push_back(static_cast<int>(std::lround(t * 25)));
            }
        }
        EXPECT_EQ(framesBetween(firstStep, playCall), want) << "frames shown by the steps";
        // Playing resumes from the last stepped frame.
        const int resumed = r.find("sigVideoFrame", playCall);
        ASSERT_GT(resumed, 0);
        EXPECT_GE(r.lines[resumed].bars, want.back());
        EXPECT_LE(r.lines[resumed].bars, want.back() + 2);
        // Playing resumed and reached the end of the programme.
        EXPECT_GE(r.find("sigAudioTime", playCall), 0);
    }
}

// Volume and mute reach the sound: SDL's disk driver writes what was played (16-bit).
TEST(VelaplayEndToEnd, VolumeAndMuteReachTheSound) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto peak = [&](const QStringList& extra) {
        const QString raw = dir.filePath("sound.raw");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SDL_AUDIODRIVER", "disk");
        env.insert("SDL_DISKAUDIOFILE", raw);
        const VelaplayRun r = runVelaplay(
            QStringList{clip("h264_aac.mp4") + "@0:1", "--quiet", "--max-seconds", "30"} + extra,
            env);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        QFile f(raw);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        EXPECT_GT(bytes.size(), 48000);  // a good part of a second of 16-bit stereo
        const auto* samples = reinterpret_cast<const qint16*>(bytes.constData());
        int p = 0;
        for (int i = 0; i < bytes.size() / 2; ++i) {
            p = std::max(p, std::abs(static_cast<int>(samples[i])));
        }
        return p;
    };
    const int full = peak({"--volume", "1"});
    const int quarter = peak({"--volume", "0.25"});
    const int muted = peak({"--mute"});
    EXPECT_GT(full, 1000);  // the clip's tone
    EXPECT_NEAR(quarter, full / 4.0, full * 0.03);
    EXPECT_EQ(muted, 0);
}

// In window mode the component draws into its own window: the programme plays to its end
// and no frame comes to the host.
TEST(VelaplayEndToEnd, WindowModeHandsNoFrames) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        GTEST_SKIP() << "no display (run under xvfb-run)";
    }
    const VelaplayRun r =
        runVelaplay({clip("h264_aac.mp4") + "@0:1", "--window", "--quiet", "--max-seconds", "30"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.count("sigVideoFrame"), 0);
    EXPECT_GT(r.count("sigTimeUpdate"), 10);
    EXPECT_GE(r.find("sigAudioTime"), 0);
}

TEST(VelaplayEndToEnd, RejectsBadArgumentsAndMissingLibrary) {
    VelaplayRun r = runVelaplay({"--seek"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.lines.empty());
    r = runVelaplay({clip("h264_aac.mp4") + "@0:1", "--lib", "/nonexistent/libVelaPlayer.so"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("cannot load")) << r.err.toStdString();
}

// A file without a range plays whole, from its first frame to the end of its last, with the
// times the component read from it: a transport stream whose times start an hour in, named
// by a file:// URL, with no ffprobe on the search path.
TEST(VelaplayEndToEnd, WholeFileWithoutARange) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString ts = dir.filePath("late clip.ts");
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-hide_banner",
                  "-loglevel",
                  "error",
                  "-nostdin",
                  "-y",
                  "-f",
                  "lavfi",
                  "-i",
                  "color=c=black:s=16x16:r=25:d=2,format=yuv420p,"
                  "geq=lum='if(mod(floor(N/pow(2,floor(X*16/W))),2),235,16)':cb=128:cr=128,"
                  "scale=320:240:flags=neighbor",
                  "-f",
                  "lavfi",
                  "-i",
                  "sine=sample_rate=48000:duration=2",
                  "-c:v",
                  "libx264",
                  "-preset",
                  "veryfast",
                  "-c:a",
                  "aac",
                  "-output_ts_offset",
                  "3600",
                  "-f",
                  "mpegts",
                  ts});
    ASSERT_TRUE(ffmpeg.waitForFinished(60000));
    ASSERT_EQ(ffmpeg.exitCode(), 0);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), dir.path());
    const QString url =
        QStringLiteral("file://") + QString::fromLatin1(QUrl::toPercentEncoding(ts, "/"));
    const VelaplayRun r = runVelaplay({url, "--no-drop", "--quiet", "--max-seconds", "40"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const int append = r.findCall("AppendVideo");
    ASSERT_GE(append, 0);
    EXPECT_EQ(r.lines[append].args.at(0).toString(), ts);
    const double in = num(r.lines[append].args.at(1));
    EXPECT_NEAR(in, 3601.4, 0.05);
    EXPECT_NEAR(num(r.lines[append].args.at(2)) - in, 2.0, 1e-6);
    std::vector<int> bars;
    for (const Line& l : r.lines) {
        if (l.signal == QLatin1String("sigVideoFrame") && l.bars >= 0) {
            bars.push_back(l.bars);
        }
    }
    std::sort(bars.begin(), bars.end());
    bars.erase(std::unique(bars.begin(), bars.end()), bars.end());
    ASSERT_EQ(bars.size(), 50u);
    EXPECT_EQ(bars.front(), 0);
    EXPECT_EQ(bars.back(), 49);
}

// Clips that do not play: each sigError is printed as a line, and a run in which nothing
// played exits non-zero. A URL of another scheme is refused before anything starts.
TEST(VelaplayEndToEnd, ReportsClipsThatDoNotPlay) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString missing = dir.filePath("missing.mp4");
    VelaplayRun r =
        runVelaplay({missing + "@0:1", clip("random.mp4"), "--quiet", "--max-seconds", "30"});
    EXPECT_EQ(r.exitCode, 5) << r.err.toStdString();
    // Each clip is reported when it is added, and again when playback reaches it.
    std::set<std::tuple<int, QString, QString>> reports;
    for (const Line& l : r.lines) {
        if (l.signal == QLatin1String("sigError")) {
            EXPECT_EQ(l.thread, QStringLiteral("host"));
            reports.emplace(l.args.at(0).toInt(), l.args.at(1).toString(), l.args.at(2).toString());
        }
    }
    const std::set<std::tuple<int, QString, QString>> expected = {
        {0, missing, "file not found"}, {1, clip("random.mp4"), "unsupported format"}};
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(r.lines[r.find("sigError")].args, (QJsonArray{0, missing, "file not found"}));
    EXPECT_EQ(r.count("sigVideoFrame"), 0);
    EXPECT_TRUE(r.err.contains("nothing played")) << r.err.toStdString();

    // One clip that plays among them: the run succeeds, the error is still printed.
    r = runVelaplay(
        {missing + "@0:1", clip("h264_aac.mp4") + "@0:0.5", "--quiet", "--max-seconds", "30"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_GE(r.count("sigError"), 1);
    EXPECT_GT(r.count("sigVideoFrame"), 0);

    r = runVelaplay({"https://example.com/a.mp4@0:1"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_TRUE(r.err.contains("only local files")) << r.err.toStdString();
}

// The component's log as a host meets it: warnings only by default, through Qt's logging
// categories (QT_LOGGING_RULES turns them on and off), every severity once CORVABASE_LOG_LEVEL
// asks for it, and into CORVABASE_LOG's file with the sources named as paths.
TEST(VelaplayEndToEnd, ComponentLogFollowsQtLoggingRules) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("component.log");
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, QString>> env;
        std::vector<const char*> present;  // in standard error, or in the file when one is named
        std::vector<const char*> absent;
    };
    const QString bad = clip("random.mp4");
    const std::vector<Case> cases = {
        {"default", {}, {"vela.player: clip 1 ("}, {"vela.effect", "vela.mediafilter"}},
        {"rules on",
         {{"QT_LOGGING_RULES", "vela.effect.info=true"}},
         {"vela.effect: effect mgr init m_iSupportState = [0]", "vela.player: clip 1 ("},
         {"vela.mediafilter"}},
        {"rules off", {{"QT_LOGGING_RULES", "vela.*=false"}}, {}, {"vela."}},
        {"level raised",
         {{"CORVABASE_LOG_LEVEL", "1"}},
         {"vela.effect: effect mgr init", "vela.mediafilter: level = [2]"},
         {}},
        {"level off", {{"CORVABASE_LOG_LEVEL", "0"}}, {}, {"vela."}},
        {"file", {{"CORVABASE_LOG", file}}, {"VelaPlayer VelaPlayer:"}, {"EffectMgr"}},
        {"file, level raised",
         {{"CORVABASE_LOG", file}, {"CORVABASE_LOG_LEVEL", "1"}},
         {"EffectMgr effect/EffectMgr:", "EffectMgr::EffectMgr: effect mgr init"},
         {"\\"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(file);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"CORVABASE_LOG", "CORVABASE_LOG_LEVEL", "QT_LOGGING_RULES"}) {
            env.remove(QString::fromLatin1(name));
        }
        bool toFile = false;
        for (const auto& kv : c.env) {
            env.insert(QString::fromLatin1(kv.first), kv.second);
            toFile = toFile || QLatin1String(kv.first) == QLatin1String("CORVABASE_LOG");
        }
        const VelaplayRun r = runVelaplay({clip("h264_aac.mp4") + "@0:0.3", bad + "@0:0.3",
                                           "--effects", "--quiet", "--max-seconds", "30"},
                                          env);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        QString log = r.err;
        if (toFile) {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            log = QString::fromUtf8(f.readAll());
            EXPECT_FALSE(r.err.contains("vela.")) << r.err.toStdString();
        }
        for (const char* text : c.present) {
            EXPECT_TRUE(log.contains(QString::fromUtf8(text))) << text << "\n" << log.toStdString();
        }
        for (const char* text : c.absent) {
            EXPECT_FALSE(log.contains(QString::fromUtf8(text))) << text << "\n"
                                                                << log.toStdString();
        }
    }
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
