// The exported facade as a host sees it: exports, meta-object, argument parsing, lifecycle,
// the log of FFmpeg's messages.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaMethod>
#include <QMetaObject>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "VelaPlayer.h"
#include "support/Clips.h"
#include "support/EventLoop.h"
#include "support/LogFileMain.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// VELA_LIBRARY_PATH is not defined by this code or a literal in it, so it has to come from the
// build. Both the nm listing and the dlopen check go through this one path.
std::string LibraryPath() {
    return VELA_LIBRARY_PATH;
}

// One expected method. `types` and `names` run in parallel: the test checks both with a single
// index bounded by `types`, so they need the same length. An unnamed parameter still takes a slot,
// as "" does in sigCacheFrame.
struct Row {
    const char* kind;
    const char* name;
    const char* result;
    std::vector<const char*> types;
    std::vector<const char*> names;
};

// The order of the rows is part of the check: row i is compared with the class's own method number
// i, so a row put in the wrong place makes the ones after it fail too. Types are written as Qt's
// normalized text, where a `const QString&` parameter reads "QString" while the const of a
// pointer's target stays.
const std::vector<Row>& Table() {
    static const std::vector<Row> rows = {
        {"signal",
         "sigLoadMetaData",
         "void",
         {"int", "int", "int"},
         {"codec", "videoWidth", "videoHeight"}},
        {"signal", "sigPlay", "void", {}, {}},
        {"signal", "sigPause", "void", {"QString"}, {"currentTime"}},
        {"signal",
         "sigTimeUpdate",
         "void",
         {"int", "QString", "QString"},
         {"videoIndex", "currentTime", "totalCurrentTime"}},
        {"signal",
         "sigSeekTimeUpdate",
         "void",
         {"bool", "int", "QString", "QString"},
         {"seek", "videoIndex", "currentTime", "totalCurrentTime"}},
        {"signal", "sigAudioTime", "void", {"QString"}, {"time"}},
        {"signal", "sigVideoFrame", "void", {"int", "const VelaImage*"}, {"id", "frame"}},
        {"signal", "sigShowFrame", "void", {}, {}},
        {"signal", "sigCacheFrame", "void", {"int64_t", "VelaAVFrameWrap"}, {"", "frame"}},
        {"signal",
         "sigError",
         "void",
         {"int", "QString", "QString"},
         {"videoIndex", "file", "message"}},
        {"signal",
         "sigFrameShown",
         "void",
         {"int", "QString", "QString"},
         {"tag", "fileTime", "programmeTime"}},
        {"slot", "onWindowDestory", "void", {}, {}},
        {"method", "Release", "void", {}, {}},
        {"method", "GetDuration", "double", {}, {}},
        {"method", "GetVideoWidth", "int", {}, {}},
        {"method", "GetVideoHeight", "int", {}, {}},
        {"method", "GetPaused", "bool", {}, {}},
        {"method", "GetCurrentTime", "double", {}, {}},
        {"method", "SetCurrentTime", "void", {"QString"}, {"time"}},
        {"method", "SetTotalProgress", "void", {"QString"}, {"time"}},
        {"method", "GoVideoTime", "void", {"int", "QString"}, {"index", "time"}},
        {"method", "GoPrevFrame", "void", {}, {}},
        {"method", "GoNextFrame", "void", {}, {}},
        {"method", "GetMuted", "bool", {}, {}},
        {"method", "SetMuted", "void", {"bool"}, {"muted"}},
        {"method", "GetVolume", "float", {}, {}},
        {"method", "SetVolume", "void", {"QString"}, {"volume"}},
        {"method",
         "AppendVideo",
         "bool",
         {"QString", "QString", "QString"},
         {"file", "startTime", "endTime"}},
        {"method",
         "InsertVideo",
         "bool",
         {"int", "QString", "QString", "QString"},
         {"index", "file", "startTime", "endTime"}},
        {"method", "RemoveVideo", "bool", {"int"}, {"index"}},
        {"method", "SwapVideo", "void", {"int", "int"}, {"oldIndex", "newIndex"}},
        {"method", "SplitVideo", "void", {"int", "QString"}, {"index", "time"}},
        {"method", "MergeVideo", "void", {"int"}, {"index"}},
        {"method", "Play", "void", {}, {}},
        {"method", "Pause", "void", {}, {}},
        {"method", "SetVideoTagID", "void", {"int"}, {"id"}},
        {"method",
         "AddEffect",
         "int",
         {"QString", "QString", "QString"},
         {"path", "startTime", "endTime"}},
        {"method", "RemoveEffect", "void", {"int"}, {"id"}},
        {"method",
         "UpdateEffect",
         "void",
         {"int", "QString", "QString", "QString"},
         {"id", "path", "startTime", "endTime"}},
        {"method", "getSuppoortEffectState", "int", {}, {}},
        {"method", "getPlayerInfo", "QString", {}, {}},
        {"method", "GetProgrammeTime", "double", {}, {}},
        {"method", "GetClipInfo", "QString", {"int"}, {"index"}},
        {"method", "SetPlaybackRate", "void", {"double"}, {"rate"}},
        {"method", "GetPlaybackRate", "double", {}, {}},
        {"method", "SetFrameCacheLimit", "void", {"int"}, {"megabytes"}},
        {"method", "SetMaxFrameRate", "void", {"double"}, {"fps"}},
    };
    return rows;
}

// main hands its address to RunTestsWithLogFile; the FFmpeg log test reads the log from here and
// derives its stderr file name from it.
std::string g_logPath;

// A file that cannot be opened gives an empty string, not an error, so a caller that polls just
// finds no match yet and tries again.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t CountOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Gives the same words as the `kind` column of Table(), so the two can be compared as strings.
const char* KindOf(const QMetaMethod& m) {
    switch (m.methodType()) {
        case QMetaMethod::Signal:
            return "signal";
        case QMetaMethod::Slot:
            return "slot";
        case QMetaMethod::Method:
            return "method";
        default:
            return "constructor";
    }
}

}  // namespace

TEST(Facade, MetaObjectMatchesTheTableRowByRow) {
    const QMetaObject& mo = VelaPlayer::staticMetaObject;
    EXPECT_STREQ(mo.className(), "VelaPlayer");
    // Skips the methods inherited from QObject, so that index 0 of the table meets the first
    // method VelaPlayer itself declares.
    const int offset = mo.methodOffset();
    // Must be fatal: with fewer methods than rows, the loop below would ask for indexes that do
    // not exist.
    ASSERT_EQ(mo.methodCount() - offset, static_cast<int>(Table().size()));
    for (size_t i = 0; i < Table().size(); ++i) {
        const Row& r = Table()[i];
        const QMetaMethod m = mo.method(offset + static_cast<int>(i));
        SCOPED_TRACE(testing::Message() << "index " << i << " " << r.name);
        EXPECT_STREQ(KindOf(m), r.kind);
        EXPECT_EQ(m.name().toStdString(), r.name);
        EXPECT_STREQ(m.typeName(), r.result);
        EXPECT_EQ(m.access(), QMetaMethod::Public);
        // Guards the loop over the parameters, which indexes Qt's lists by the table's length. As
        // a fatal check it ends the whole test, so later rows are not compared after a mismatch
        // here.
        ASSERT_EQ(m.parameterCount(), static_cast<int>(r.types.size()));
        const QList<QByteArray> types = m.parameterTypes();
        const QList<QByteArray> names = m.parameterNames();
        for (size_t p = 0; p < r.types.size(); ++p) {
            EXPECT_EQ(types[static_cast<int>(p)].toStdString(), r.types[p]);
            EXPECT_EQ(names[static_cast<int>(p)].toStdString(), r.names[p]);
        }
    }
}

TEST(Facade, ExportsOnlyItsPublicSurface) {
    // Lists only the dynamic symbols the library defines itself, leaving out those it imports.
    const std::string cmd = "nm -D --defined-only " + LibraryPath();
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[4096];
    std::vector<std::string> foreign;
    bool sawCreate = false;
    while (fgets(line, sizeof line, pipe)) {
        std::string s(line);
        // Takes the last column without its newline. For "0000000000001139 T Run\n" the size is 23
        // and the last space is at 18, so 23 - 18 - 2 = 3 characters are taken from position 19:
        // "Run".
        const std::string sym = s.substr(s.rfind(' ') + 1, s.size() - s.rfind(' ') - 2);
        if (sym == "CreateVideo") {
            sawCreate = true;
        }
        // C++ names are matched in mangled form, where a class name follows its length:
        // "10VelaPlayer", "15VelaAVFrameWrap". As the match may be anywhere, it also admits
        // vtables, type information and functions that merely take such a type. The `rfind(x, 0)
        // == 0` tests are prefix tests for the toolchain's own symbols.
        if (sym == "CreateVideo" || sym == "Release" || sym == "Run" ||
            sym.find("10VelaPlayer") != std::string::npos ||
            sym.find("15VelaAVFrameWrap") != std::string::npos || sym.rfind("_init", 0) == 0 ||
            sym.rfind("_fini", 0) == 0 || sym.rfind("__", 0) == 0 || sym.rfind("_edata", 0) == 0 ||
            sym.rfind("_end", 0) == 0) {
            continue;
        }
        foreign.push_back(sym);
    }
    pclose(pipe);
    EXPECT_TRUE(sawCreate);
    // The streamed message is evaluated only when the expectation fails, so `front()` is not
    // reached on an empty vector.
    EXPECT_TRUE(foreign.empty()) << foreign.size() << " others, first " << foreign.front();

    // RTLD_NOLOAD yields a handle only if the library is already in the process, so this checks
    // the copy the test runs against and does not load another. The handle still adds a reference,
    // which dlclose gives back.
    void* lib = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    EXPECT_NE(dlsym(lib, "CreateVideo"), nullptr);
    EXPECT_NE(dlsym(lib, "Release"), nullptr);
    EXPECT_NE(dlsym(lib, "Run"), nullptr);
    dlclose(lib);
}

TEST(Facade, CastsAndArgumentParsing) {
    VelaPlayer* p = CreateVideo(false, false, false, false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->qt_metacast("VelaPlayer"), static_cast<void*>(p));
    // The engine's event interface is not part of the public class.
    EXPECT_EQ(p->qt_metacast("IPlayerCallback"), nullptr);
    // The cast goes through QObject* first because a base subobject may have another address than
    // the whole object; casting `p` straight to void* would compare the wrong pointer if they
    // differed.
    EXPECT_EQ(p->qt_metacast("QObject"), static_cast<void*>(static_cast<QObject*>(p)));
    EXPECT_EQ(p->qt_metacast("Other"), nullptr);

    // Text that is no number reads as 0 and is applied, unlike NaN and infinities, which leave the
    // volume alone. The next call shows that values above 1 are kept as given.
    p->SetVolume("abc");
    EXPECT_EQ(p->GetVolume(), 0.0f);
    p->SetVolume("2.5");
    EXPECT_EQ(p->GetVolume(), 2.5f);
    p->SetMuted(true);
    EXPECT_TRUE(p->GetMuted());
    EXPECT_EQ(p->getPlayerInfo().toStdString(),
              R"({"isAppendVideo":false,"isCacheFrameOK":true,"isGetCacheFrame":false})");
    // This player was created with the last argument false; the effect test passes true there and
    // gets ids of 0 or more. -1 is the refusal.
    EXPECT_EQ(p->AddEffect("fx", "1", "2"), -1);
    EXPECT_TRUE(p->GetPaused());
    EXPECT_DOUBLE_EQ(p->GetDuration(), 0);
    ::Release();  // the exported function destroys nothing
    ::Run();
    EXPECT_TRUE(p->GetPaused());
    // The member function, unlike the global one above, ends the player's life: nothing may use
    // `p` after it, and the tests do not delete it themselves.
    p->Release();
}

TEST(Facade, CreateAndReleaseRepeatedlyAndSideBySide) {
    for (int i = 0; i < 100; ++i) {
        CreateVideo(false, false, false, false)->Release();
    }
    std::vector<VelaPlayer*> players;
    // Four players are alive at once, alternating the third argument (true for 0 and 2), and none
    // is released until all exist.
    for (int i = 0; i < 4; ++i) {
        players.push_back(CreateVideo(false, false, i % 2 == 0, false));
    }
    for (VelaPlayer* p : players) {
        p->Release();
    }
}

// Times and volumes that read as NaN or an infinity change nothing, through every method that
// takes them. The player is paused on a programme of two entries, its position settled.
TEST(Facade, TimesAndVolumesThatAreNotFiniteAreRefused) {
    const QString clip = QString::fromStdString(ClipPath("h264_aac.mp4"));
    VelaPlayer* p = CreateVideo(false, false, false, false);
    std::atomic<int> seeks{0};
    // A direct connection runs the lambda on whichever thread emits the signal, hence the atomic
    // counter.
    QObject::connect(
        p, &VelaPlayer::sigSeekTimeUpdate, p, [&] { ++seeks; }, Qt::DirectConnection);
    ASSERT_TRUE(p->AppendVideo(clip, "0", "2"));
    ASSERT_TRUE(p->AppendVideo(clip, "0.1234567", "1.1234567"));
    p->Pause();
    // The first report is awaited before the next command is sent, so that the second one can be
    // taken as the answer to GoVideoTime and the values read below no longer move.
    ASSERT_TRUE(RunUntil([&] { return seeks >= 1; }, 15000));
    p->GoVideoTime(1, "0.5");
    ASSERT_TRUE(RunUntil([&] { return seeks >= 2; }, 15000));
    ASSERT_TRUE(p->GetPaused());

    const double current = p->GetCurrentTime();
    const double programme = p->GetProgrammeTime();
    const double duration = p->GetDuration();
    const float volume = p->GetVolume();
    // The programme time at full precision: entry 1 starts at 2 in the programme.
    EXPECT_GE(current, 0.5);
    EXPECT_DOUBLE_EQ(programme, 2.0 - 0.1234567 + current);
    // The odd start time gives the programme time more digits than `%1` prints by default, which
    // is six. At a position of 0.52, say, it is 2.3965433, while the text reads 2.39654; a value
    // that had passed through such text would therefore be noticed.
    EXPECT_NE(QString("%1").arg(programme).toDouble(), programme);

    struct Call {
        const char* name;
        std::function<bool(const QString&)> run;  // false: the call reported success
    };
    // Methods without a result return true through the comma operator, so for them a refusal shows
    // only in the unchanged state checked after each call. The indexes are valid ones (2 inserts
    // at the end of the two entries), which leaves the time as the only reason to refuse.
    const std::vector<Call> calls = {
        {"SetCurrentTime", [&](const QString& t) { return p->SetCurrentTime(t), true; }},
        {"SetTotalProgress", [&](const QString& t) { return p->SetTotalProgress(t), true; }},
        {"GoVideoTime", [&](const QString& t) { return p->GoVideoTime(1, t), true; }},
        {"SplitVideo", [&](const QString& t) { return p->SplitVideo(1, t), true; }},
        {"AppendVideo start", [&](const QString& t) { return !p->AppendVideo(clip, t, "1"); }},
        {"AppendVideo end", [&](const QString& t) { return !p->AppendVideo(clip, "0", t); }},
        {"InsertVideo start", [&](const QString& t) { return !p->InsertVideo(0, clip, t, "1"); }},
        {"InsertVideo end", [&](const QString& t) { return !p->InsertVideo(2, clip, "0", t); }},
        {"SetVolume", [&](const QString& t) { return p->SetVolume(t), true; }},
    };
    // 1e309 lies beyond the largest double, about 1.8e308, so it overflows to infinity though it
    // is written as a plain number. Seven texts through nine calls make 63 combinations, each
    // compared exactly with the state before the loop.
    for (const char* text : {"nan", "NaN", "inf", "+inf", "-inf", "1e309", "-1e309"}) {
        for (const Call& call : calls) {
            SCOPED_TRACE(testing::Message() << call.name << "(" << text << ")");
            EXPECT_TRUE(call.run(text));
            EXPECT_EQ(p->GetCurrentTime(), current);
            EXPECT_EQ(p->GetProgrammeTime(), programme);
            EXPECT_EQ(p->GetDuration(), duration);
            EXPECT_EQ(p->GetVolume(), volume);
        }
    }
    // A finite double, but above the largest float of about 3.4e38, so narrowing it would give
    // infinity.
    p->SetVolume("1e39");  // beyond float
    EXPECT_EQ(p->GetVolume(), volume);
    p->Release();
}

// Finite times beyond any media file are clamped (to about 31 years; an entry's start to 0 at
// least), so a clip's length and the programme's duration stay finite and a seek far past the
// end stays a number.
TEST(Facade, FiniteTimesOutOfRangeAreClamped) {
    VelaPlayer* p = CreateVideo(false, false, false, false);
    // The append succeeds although the file does not exist. The start becomes 0 and the end 1e9,
    // so the duration is 1e9; unclamped, 1e308 - (-1e308) would overflow to infinity.
    EXPECT_TRUE(p->AppendVideo("/nonexistent/clip.mp4", "-1e308", "1e308"));
    EXPECT_EQ(p->GetDuration(), 1e9);
    p->GoVideoTime(0, "1e300");
    EXPECT_EQ(p->GetCurrentTime(), 1e9);
    p->Release();
}

// Effect times: NaN and infinities are refused; finite ones beyond the int range of
// milliseconds are clamped to it and accepted.
TEST(Facade, EffectTimesThatAreNotFiniteAreRefused) {
    VelaPlayer* p = CreateVideo(false, false, false, true);
    p->SetVideoTagID(1);
    // 0 means effects can be used. The player is released first because GTEST_SKIP returns from
    // the test.
    if (p->getSuppoortEffectState() != 0) {
        p->Release();
        GTEST_SKIP() << "effects are not supported here";
    }
    const char* dir = std::getenv("VELA_SOURCE_DIR");
    const QString fx =
        QString::fromStdString(std::string(dir ? dir : ".") + "/tests/effect/packages/invert");
    for (const char* text : {"nan", "inf", "-inf", "1e309"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(p->AddEffect(fx, text, "1"), -1);
        EXPECT_EQ(p->AddEffect(fx, "0", text), -1);
    }
    // Uses the same package as the refused calls, which shows that those failed for their times
    // and not for the path.
    EXPECT_GE(p->AddEffect(fx, "-1e300", "1e300"), 0);
    p->Release();
}

// FFmpeg's messages become lines of the component's log, whole lines even when FFmpeg writes
// them in pieces, within FFmpeg's own level, and none reaches standard error. A flood is cut
// to a few lines a second, and the number left out is logged with the next line.
TEST(Facade, FfmpegMessagesGoToTheLog) {
    VelaPlayer* p = CreateVideo(false, false, false, false);
    const std::string errPath = g_logPath + ".stderr";
    // Flushed before descriptor 2 is switched, so that text already buffered still goes to the
    // real standard error. Redirecting the descriptor rather than the stream also catches writes
    // that bypass stdio.
    fflush(stderr);
    const int savedErr = dup(STDERR_FILENO);
    const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(errFd, 0);
    dup2(errFd, STDERR_FILENO);
    // Descriptor 2 now refers to the file as well, so the extra one can go.
    close(errFd);

    av_log(nullptr, AV_LOG_ERROR, "probe %d\n", 7);
    // One line in two calls; only the second ends it, and the log must hold it as a single
    // message.
    av_log(nullptr, AV_LOG_WARNING, "in ");
    av_log(nullptr, AV_LOG_WARNING, "pieces\n");
    av_log(nullptr, AV_LOG_DEBUG, "below the level\n");
    const int sent = 2000;
    QElapsedTimer flood;
    flood.start();
    for (int i = 0; i < sent; ++i) {
        av_log(nullptr, AV_LOG_ERROR, "flood %d\n", i);
    }
    const qint64 floodMs = flood.elapsed();
    // Once a new second has begun, the next line carries the count left out.
    bool counted = false;
    QElapsedTimer wait;
    wait.start();
    // The count only appears with a line logged in a later second, so the loop keeps sending lines
    // until it shows up, for 10 seconds at most.
    while (!counted && wait.elapsed() < 10000) {
        av_log(nullptr, AV_LOG_ERROR, "after\n");
        counted = ReadFile(g_logPath).find("lines left out") != std::string::npos;
        if (!counted) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Standard error is restored before the expectations run, and flushed first so that anything
    // still buffered lands in the captured file, which is read next.
    fflush(stderr);
    dup2(savedErr, STDERR_FILENO);
    close(savedErr);
    const std::string log = ReadFile(g_logPath);
    const std::string err = ReadFile(errPath);
    unlink(errPath.c_str());

    EXPECT_NE(log.find("FFmpeg common/FfmpegLog"), std::string::npos);
    // 16 and 24 are the values of AV_LOG_ERROR and AV_LOG_WARNING.
    EXPECT_NE(log.find("level = [16], msg = [probe 7]"), std::string::npos);
    EXPECT_NE(log.find("level = [24], msg = [in pieces]"), std::string::npos);
    EXPECT_EQ(log.find("below the level"), std::string::npos);
    EXPECT_EQ(err.find("probe"), std::string::npos) << err;
    EXPECT_EQ(err.find("flood"), std::string::npos);
    const size_t written = CountOf(log, "msg = [flood ");
    EXPECT_GE(written, 1u);
    // Allows 20 lines for every second the flood may touch. One of 1500 ms can start late in one
    // second and end in the third, so 1500 / 1000 + 2 = 3 seconds, or 60 lines; even a very short
    // one may straddle a boundary and gets 40.
    EXPECT_LE(written, static_cast<size_t>(20 * (floodMs / 1000 + 2)));
    EXPECT_TRUE(counted);
    p->Release();
}

int main(int argc, char** argv) {
    return RunTestsWithLogFile(argc, argv, "facade_test", &g_logPath);
}
