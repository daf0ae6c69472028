// A programme played in a real Qt event loop, as a host sees it: to its end over two clips,
// released from inside each signal, from a file name that is not UTF-8.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QStringList>
#include <QtGlobal>
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
#include <QTextCodec>
#endif
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <unistd.h>

#include "VelaPlayer.h"
#include "support/Clips.h"
#include "support/EventLoop.h"
#include "support/FrameNumber.h"
#include "velacompositor/VelaImage.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace {

struct Signal {
    QString name;
    QStringList args;
    qint64 ms;
};

class Host {
public:
    // Receivers run where the signal is emitted (direct connections) and record under a lock
    // of their own: the hand-over of Qt's queued connections happens inside libQt5Core, which
    // the thread checker cannot see.
    explicit Host(VelaPlayer* p) : player(p) {
        clock.start();
        on(&VelaPlayer::sigLoadMetaData, [this](int c, int w, int h) {
            add("sigLoadMetaData", {QString::number(c), QString::number(w), QString::number(h)});
        });
        on(&VelaPlayer::sigPlay, [this] { add("sigPlay", {}); });
        on(&VelaPlayer::sigPause, [this](const QString& t) { add("sigPause", {t}); });
        on(&VelaPlayer::sigTimeUpdate, [this](int i, const QString& c, const QString& t) {
            add("sigTimeUpdate", {QString::number(i), c, t});
        });
        on(&VelaPlayer::sigSeekTimeUpdate,
           [this](bool s, int i, const QString& c, const QString& t) {
               add("sigSeekTimeUpdate", {s ? "true" : "false", QString::number(i), c, t});
           });
        on(&VelaPlayer::sigAudioTime, [this](const QString& t) { add("sigAudioTime", {t}); });
        on(&VelaPlayer::sigVideoFrame, [this](int, const VelaImage* image) {
            auto* mem = dynamic_cast<const VelaMemoryImage*>(image);
            int number = -1;
            if (mem && mem->bits() && mem->height() > 0) {
                const auto* row = reinterpret_cast<const uint8_t*>(mem->bits()) +
                                  static_cast<size_t>(mem->height() / 2) * mem->bitsPerLine();
                number = FrameNumberFromRgba(row, static_cast<int>(mem->width()));
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                frames.push_back(number);
            }
            add("sigVideoFrame", {QString::number(number)});
        });
    }

    template <typename Signal, typename Fn>
    void on(Signal signal, Fn fn) {
        QObject::connect(player, signal, player, fn, Qt::DirectConnection);
    }

    std::vector<Signal> named(const QString& name) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Signal> out;
        for (const Signal& s : log) {
            if (s.name == name) {
                out.push_back(s);
            }
        }
        return out;
    }
    std::vector<int> framesSeen() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
    qint64 elapsed() {
        std::lock_guard<std::mutex> lock(mutex);
        return clock.elapsed();
    }

    // Runs the event loop until `done` holds (looked at every 5 ms) or `ms` pass (a hang
    // guard). The thread sleeps between events, so the engine's threads have the CPU.
    bool runUntil(const std::function<bool()>& done, int ms) {
        return runBlockingUntil(done, ms, 5);
    }

    // The same, looked at every `pollMs`, as a host's exec() that checks now and then.
    static bool runUntilStatic(const std::function<bool()>& done, int ms) {
        return runBlockingUntil(done, ms, 5);
    }
    static bool runBlockingUntil(const std::function<bool()>& done, int ms, int pollMs = 50) {
        return RunBlockingUntil(done, ms, pollMs);
    }

    void add(const QString& name, const QStringList& args) {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back({name, args, clock.elapsed()});
    }

    VelaPlayer* player;

private:
    std::mutex mutex;
    QElapsedTimer clock;
    std::vector<Signal> log;
    std::vector<int> frames;
};

// Time texts are Qt's default rendering of a double.
bool IsTimeText(const QString& s) {
    bool ok = false;
    const double v = s.toDouble(&ok);
    return ok && QString("%1").arg(v) == s;
}

}  // namespace

TEST(Playback, TwoClipsFromTwoFilesPlayToTheEnd) {
    VelaPlayer* p = CreateVideo(false, false, false, false);
    Host host(p);

    EXPECT_TRUE(p->AppendVideo(QString::fromStdString(ClipPath("h264_aac.mp4")), "0", "1.5"));
    // Reported once the file is probed, with the library's H.264 id and the first file's size:
    // reading the size waits for the probe, and the report comes first.
    EXPECT_EQ(p->GetVideoWidth(), 320);
    auto meta = host.named("sigLoadMetaData");
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta[0].args, QStringList({QString::number(AV_CODEC_ID_H264), "320", "240"}));
    EXPECT_TRUE(p->AppendVideo(QString::fromStdString(ClipPath("other.mkv")), "0", "1"));
    EXPECT_EQ(host.named("sigLoadMetaData").size(), 1u);
    EXPECT_DOUBLE_EQ(p->GetDuration(), 2.5);

    const qint64 start = host.elapsed();
    ASSERT_TRUE(host.runUntil([&] { return !host.named("sigAudioTime").empty(); }, 60000));
    const qint64 playedMs = host.named("sigAudioTime")[0].ms - start;
    EXPECT_NEAR(playedMs, 2500, 250);
    // The rewind to the start shows the first frame again.
    host.runUntil(
        [&] {
            const std::vector<int> f = host.framesSeen();
            return !f.empty() && f.back() == 0 && host.named("sigSeekTimeUpdate").size() >= 3;
        },
        60000);
    host.runUntil([&] { return false; }, 100);

    // The first seek, then play.
    auto seeks = host.named("sigSeekTimeUpdate");
    ASSERT_GE(seeks.size(), 3u);
    EXPECT_EQ(seeks[0].args, QStringList({"true", "0", "0", "0"}));
    auto plays = host.named("sigPlay");
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_GE(plays[0].ms, seeks[0].ms);

    // Time updates run through entry 0 then entry 1, with programme time following.
    int lastIndex = 0;
    double lastTotal = -1;
    bool sawSecond = false;
    for (const Signal& s : host.named("sigTimeUpdate")) {
        const int index = s.args[0].toInt();
        EXPECT_GE(index, lastIndex);
        lastIndex = index;
        EXPECT_TRUE(IsTimeText(s.args[1])) << s.args[1].toStdString();
        EXPECT_TRUE(IsTimeText(s.args[2])) << s.args[2].toStdString();
        const double file = s.args[1].toDouble();
        const double total = s.args[2].toDouble();
        EXPECT_NEAR(total, index == 0 ? file : 1.5 + file, 1e-6);
        EXPECT_GE(total, lastTotal);
        lastTotal = total;
        sawSecond = sawSecond || index == 1;
    }
    EXPECT_TRUE(sawSecond);

    // The end: pause, the rewind seek to the start, audio time zero; paused at the start.
    auto pauses = host.named("sigPause");
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_EQ(seeks.back().args, QStringList({"true", "0", "0", "0"}));
    EXPECT_EQ(host.named("sigAudioTime")[0].args, QStringList({"0"}));
    EXPECT_TRUE(p->GetPaused());

    // Frames: the first file's up to 37, then the second file's from 0; the rewind shows frame 0.
    const std::vector<int> frames = host.framesSeen();
    ASSERT_GE(frames.size(), 50u);
    size_t cut = 1;
    while (cut < frames.size() && frames[cut] > frames[cut - 1]) {
        ++cut;
    }
    // The host thread is busy opening the second file while the first frames go by, and the
    // effect stage keeps only the latest of the frames handed in meanwhile.
    EXPECT_LE(frames[0], 10);
    // On a busy machine the host may miss a frame now and then, but never many in a row.
    for (size_t i = 1; i < cut; ++i) {
        EXPECT_GT(frames[i], frames[i - 1]);
        EXPECT_LE(frames[i], frames[i - 1] + 3);
    }
    EXPECT_GE(cut, 30u);
    EXPECT_GE(frames[cut - 1], 36);
    EXPECT_LE(frames[cut], 2);
    EXPECT_EQ(frames.back(), 0);
    EXPECT_EQ(p->getPlayerInfo().toStdString(),
              R"({"isAppendVideo":true,"isCacheFrameOK":true,"isGetCacheFrame":true})");
    p->Release();
}

// Each frame reaches the host at the clock tick that shows it, not at the one before: the
// tick's show request runs on the host thread ahead of the next frame's processing, which is
// posted to it a moment later. (Were the order reversed, every frame would arrive one frame
// early and some would never arrive.)
TEST(Playback, EachFrameReachesTheHostAtItsOwnTick) {
    VelaPlayer* p = CreateVideo(false, false, false, false);
    Host host(p);
    EXPECT_TRUE(p->AppendVideo(QString::fromStdString(ClipPath("h264_aac.mp4")), "0", "2"));
    ASSERT_TRUE(host.runBlockingUntil([&] { return !host.named("sigAudioTime").empty(); }, 60000));

    // The tick of frame n reports programme time n / 25 (reported on the engine's thread as
    // the tick runs).
    std::map<int, qint64> tickMs;
    for (const Signal& s : host.named("sigTimeUpdate")) {
        tickMs.emplace(static_cast<int>(std::lround(s.args.at(2).toDouble() * 25)), s.ms);
    }
    std::vector<qint64> offsets;
    for (const Signal& s : host.named("sigVideoFrame")) {
        const int n = s.args.at(0).toInt();
        auto tick = tickMs.find(n);
        if (n > 0 && n < 50 && tick != tickMs.end()) {
            offsets.push_back(s.ms - tick->second);
        }
    }
    ASSERT_GE(offsets.size(), 25u);
    std::sort(offsets.begin(), offsets.end());
    const qint64 median = offsets[offsets.size() / 2];
    EXPECT_GE(median, -5) << "frames reach the host a frame early";
    EXPECT_LE(median, 20);
    p->Release();
}

// A host may release the player from inside any of its signals, on the thread the signal
// arrives on: the player goes once nothing of it runs any more, and nothing uses it after it
// has gone (ASan would tell). The engine's threads' signals are taken both directly, on that
// thread, and queued to the host's.
TEST(Playback, ReleasedFromInsideAnySignal) {
    using Connect =
        std::function<void(VelaPlayer*, QObject*, std::function<void()>, Qt::ConnectionType)>;
    auto on = [](auto signal) -> Connect {
        return [signal](VelaPlayer* p, QObject* receiver, std::function<void()> fn,
                        Qt::ConnectionType type) {
            QObject::connect(
                p, signal, receiver, [fn] { fn(); }, type);
        };
    };
    struct Case {
        const char* name;
        Connect connect;
        Qt::ConnectionType type;
    };
    const std::vector<Case> cases = {
        {"sigLoadMetaData", on(&VelaPlayer::sigLoadMetaData), Qt::DirectConnection},
        {"sigPlay", on(&VelaPlayer::sigPlay), Qt::DirectConnection},
        {"sigPlay", on(&VelaPlayer::sigPlay), Qt::QueuedConnection},
        {"sigPause", on(&VelaPlayer::sigPause), Qt::DirectConnection},
        {"sigPause", on(&VelaPlayer::sigPause), Qt::QueuedConnection},
        {"sigTimeUpdate", on(&VelaPlayer::sigTimeUpdate), Qt::DirectConnection},
        {"sigTimeUpdate", on(&VelaPlayer::sigTimeUpdate), Qt::QueuedConnection},
        {"sigSeekTimeUpdate", on(&VelaPlayer::sigSeekTimeUpdate), Qt::DirectConnection},
        {"sigSeekTimeUpdate", on(&VelaPlayer::sigSeekTimeUpdate), Qt::QueuedConnection},
        {"sigAudioTime", on(&VelaPlayer::sigAudioTime), Qt::DirectConnection},
        {"sigVideoFrame", on(&VelaPlayer::sigVideoFrame), Qt::DirectConnection},
    };
    const QString clip = QString::fromStdString(ClipPath("h264_aac.mp4"));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.name << (c.type == Qt::DirectConnection ? " direct" : " queued"));
        QObject receiver;
        VelaPlayer* p = CreateVideo(false, false, false, false);
        // The player disconnects its own signals, destroyed among them, as it goes: a child
        // tells.
        bool gone = false;
        QObject::connect(new QObject(p), &QObject::destroyed, [&] { gone = true; });
        std::atomic<bool> released{false};
        c.connect(
            p, &receiver,
            [&released, p] {
                if (!released.exchange(true)) {
                    p->Release();
                }
            },
            c.type);
        // A short programme, so that it ends (pause, rewind, audio time zero).
        EXPECT_TRUE(p->AppendVideo(clip, "0", "0.6"));
        if (c.name == std::string("sigLoadMetaData")) {
            // Told from the event loop once the file is probed, never inside the append.
            EXPECT_FALSE(released);
        }
        EXPECT_TRUE(Host::runUntilStatic([&] { return gone; }, 20000));
        EXPECT_TRUE(released);
    }
}

// A file whose name is not valid UTF-8 opens: the path reaches the file system in the local
// file-name encoding. The locale here is Latin-1, as on a host whose locale uses it, so that
// the name's byte 0xFF has a QString at all.
TEST(Playback, FileNameInTheLocalEncodingOpens) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    GTEST_SKIP() << "Qt 6 takes every file name as UTF-8: no QString names other bytes";
#else
    char dir[] = "/tmp/vela_nameXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const QByteArray name = QByteArray(dir) + "/clip\xff.mp4";
    {
        std::ifstream in(ClipPath("h264_aac.mp4"), std::ios::binary);
        std::ofstream out(name.constData(), std::ios::binary);
        out << in.rdbuf();
    }
    QTextCodec* locale = QTextCodec::codecForLocale();
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
    const QString file = QFile::decodeName(name);
    EXPECT_EQ(QFile::encodeName(file), name);

    VelaPlayer* p = CreateVideo(false, false, false, false);
    Host host(p);
    EXPECT_TRUE(p->AppendVideo(file, "0", "1"));
    EXPECT_EQ(p->GetVideoWidth(), 320);
    EXPECT_EQ(host.named("sigLoadMetaData").size(), 1u);
    p->Release();

    QTextCodec::setCodecForLocale(locale);
    unlink(name.constData());
    rmdir(dir);
#endif
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
