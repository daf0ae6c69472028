// Effects through the facade, as a host drives them: effect times from text, the GPU path read
// back by frame number after seeks and while playing, updates, removal, the window going away,
// and players that play at once, each with its own frames and effects.
#include <gtest/gtest.h>

#include <GL/gl.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "VelaPlayer.h"
#include "support/Clips.h"
#include "support/EventLoop.h"
#include "support/EffectFrames.h"
#include "support/LogFileMain.h"

extern char** environ;

using namespace effect_frames;

namespace {

std::string g_logPath;  // this process's log

std::string ReadLog() {
    std::ifstream in(g_logPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

QString Package(const char* name) {
    const char* dir = std::getenv("VELA_SOURCE_DIR");
    return QString::fromStdString(std::string(dir ? dir : ".") + "/tests/effect/packages/" + name);
}

struct Shown : FrameLook {
    const VelaPlayer* player = nullptr;  // whose sigVideoFrame carried it
    int tag = 0;
};

// The host: records every frame its players send, reading each while the signal runs. A GL
// image is read back through its framebuffer on a context of the host's own on the same
// display, as a host that shows it would.
class Host {
public:
    void watch(VelaPlayer* player) {
        // Direct: the receiver runs where the signal is emitted and records under its own lock.
        QObject::connect(
            player, &VelaPlayer::sigVideoFrame, player,
            [this, player](int tag, const VelaImage* image) { record(player, tag, image); },
            Qt::DirectConnection);
    }

    std::vector<Shown> frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return shown;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        shown.clear();
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return shown.size();
    }

    // Runs the event loop until `done` holds (looked at every 5 ms) or `ms` pass (a hang
    // guard). The thread sleeps between events, so the engine's threads have the CPU.
    static bool runUntil(const std::function<bool()>& done, int ms) {
        return RunBlockingUntil(done, ms, 5);
    }
    static void run(int ms) {
        runUntil([] { return false; }, ms);
    }
    // Runs the event loop until what was posted to this thread before has run (twice over, for
    // what that posts in turn).
    static void drain() {
        for (int i = 0; i < 2; ++i) {
            QObject target;
            bool ran = false;
            QMetaObject::invokeMethod(
                &target, [&ran] { ran = true; }, Qt::QueuedConnection);
            runUntil([&] { return ran; }, 60000);
        }
    }

    // Seeks the player to the frame of the main clip and returns what the host received.
    std::vector<Shown> seek(VelaPlayer* player, int frame) {
        clear();
        player->GoVideoTime(0, QString::number(frame * 0.04));
        runUntil([&] { return count() > 0; }, 60000);
        run(60);  // nothing more is to come
        return frames();
    }

private:
    void record(const VelaPlayer* player, int tag, const VelaImage* image) {
        Shown s;
        static_cast<FrameLook&>(s) = LookAt(context, image);
        s.player = player;
        s.tag = tag;
        std::lock_guard<std::mutex> lock(mutex);
        shown.push_back(s);
    }

    VelaGLContext context;
    std::mutex mutex;
    std::vector<Shown> shown;
};

// The one frame a seek sent, from that player, with its number, kind and look.
void ExpectOne(const std::vector<Shown>& got, const VelaPlayer* player, int frame, Kind kind,
               Look look) {
    ASSERT_EQ(got.size(), 1u) << "frame " << frame;
    EXPECT_EQ(got[0].player, player);
    EXPECT_EQ(got[0].number, frame);
    EXPECT_EQ(got[0].kind, kind) << "frame " << frame;
    EXPECT_STREQ(Name(got[0].look), Name(look)) << "frame " << frame;
}

// The filter library's line for this effect, as its log bridge wrote it.
bool LoggedEffect(const std::string& what, const QString& path, int begin, int end) {
    const std::string json = "{\"beginTime\":" + std::to_string(begin) + ",\"effectPath\":\"" +
                             path.toStdString() + "\",\"endTime\":" + std::to_string(end) +
                             ",\"pfParam\":{},\"type\":1}";
    const std::string log = ReadLog();
    const size_t at = log.find(what + ", json = " + json + "]");
    return at != std::string::npos &&
           log.rfind(" MediaFilter effect/EffectMgr:", at) != std::string::npos;
}

// Opens the main clip in a new player with effects enabled, paused at its start.
VelaPlayer* OpenPaused(Host& host, bool effects = true) {
    VelaPlayer* p = CreateVideo(false, false, false, effects);
    host.watch(p);
    auto seekReported = std::make_shared<std::atomic<bool>>(false);
    const QMetaObject::Connection c = QObject::connect(
        p, &VelaPlayer::sigSeekTimeUpdate, p,
        [seekReported](bool, int, const QString&, const QString&) { *seekReported = true; },
        Qt::DirectConnection);
    p->AppendVideo(QString::fromStdString(ClipPath("h264_aac.mp4")), "0", "4");
    p->Pause();
    // The first seek reported, and the engine paused (should it have begun to play before the
    // pause): whatever it handed on before has been posted to this thread, and runs here.
    Host::runUntil([&] { return p->GetPaused() && seekReported->load(); }, 60000);
    QObject::disconnect(c);
    Host::drain();
    return p;
}

#define SEEK_AND_EXPECT(host, player, frame, kind, look)                              \
    do {                                                                              \
        SCOPED_TRACE("seek");                                                         \
        ExpectOne((host).seek((player), (frame)), (player), (frame), (kind), (look)); \
    } while (0)

}  // namespace

TEST(FacadeEffects, RangesFromTextUpdatesRemovalAndTheWindowGoingAway) {
    Host host;
    VelaPlayer* p = CreateVideo(false, false, false, true);
    EXPECT_EQ(p->getSuppoortEffectState(), 0);
    EXPECT_EQ(p->AddEffect(Package("marker"), "1", "2"), -1);  // no tag yet, no renderer
    p->SetVideoTagID(11);
    const int a = p->AddEffect(Package("marker"), "1", "2");
    ASSERT_GE(a, 0);
    EXPECT_TRUE(LoggedEffect("addFilter id = " + std::to_string(a), Package("marker"), 1000, 2000));
    p->Release();

    // The renderer went with the player; the next one starts afresh.
    p = OpenPaused(host);
    EXPECT_EQ(p->AddEffect(Package("marker"), "1", "2"), -1);
    p->SetVideoTagID(12);
    const int twin = p->AddEffect(Package("marker"), "1", "2");
    ASSERT_GE(twin, 0);
    const int marker = p->AddEffect(Package("marker"), "1", "2");  // the same range twice
    ASSERT_GE(marker, 0);
    for (int frame : {0, 24, 25, 37, 50, 51, 99}) {
        SEEK_AND_EXPECT(host, p, frame, Kind::Gl,
                        frame >= 25 && frame <= 50 ? Look::Marked : Look::Plain);
    }
    EXPECT_EQ(host.frames()[0].tag, 12);

    // Seconds to whole milliseconds, truncated toward zero: 1.9999 to 2.0005 is 1999 to 2000.
    p->RemoveEffect(twin);
    p->UpdateEffect(marker, Package("marker"), "1.9999", "2.0005");
    EXPECT_TRUE(
        LoggedEffect("updateFilter id = " + std::to_string(marker), Package("marker"), 1999, 2000));
    SEEK_AND_EXPECT(host, p, 49, Kind::Gl, Look::Plain);
    SEEK_AND_EXPECT(host, p, 50, Kind::Gl, Look::Marked);
    SEEK_AND_EXPECT(host, p, 51, Kind::Gl, Look::Plain);

    // -0.0015 to 1 is -1 to 1000 ms.
    const int invert = p->AddEffect(Package("invert"), "-0.0015", "1");
    ASSERT_GT(invert, marker);
    EXPECT_TRUE(
        LoggedEffect("addFilter id = " + std::to_string(invert), Package("invert"), -1, 1000));
    SEEK_AND_EXPECT(host, p, 0, Kind::Gl, Look::Inverted);
    SEEK_AND_EXPECT(host, p, 25, Kind::Gl, Look::Inverted);
    SEEK_AND_EXPECT(host, p, 26, Kind::Gl, Look::Plain);

    // A removed effect stops with the next frame; text that is no number reads as 0.
    p->RemoveEffect(invert);
    SEEK_AND_EXPECT(host, p, 0, Kind::Gl, Look::Plain);
    const int fromZero = p->AddEffect(Package("invert"), "abc", "0.04");
    EXPECT_TRUE(
        LoggedEffect("addFilter id = " + std::to_string(fromZero), Package("invert"), 0, 40));
    SEEK_AND_EXPECT(host, p, 1, Kind::Gl, Look::Inverted);

    // The window that showed the output goes away: every effect goes, AddEffect answers -1
    // and frames take the CPU path until a new tag makes a new renderer.
    p->onWindowDestory();
    EXPECT_EQ(p->AddEffect(Package("invert"), "0", "4"), -1);
    p->UpdateEffect(marker, Package("invert"), "0", "4");
    p->RemoveEffect(marker);
    SEEK_AND_EXPECT(host, p, 50, Kind::Memory, Look::Plain);
    EXPECT_EQ(p->AddEffect(Package("invert"), "0", "4"), -1);
    p->SetVideoTagID(13);
    SEEK_AND_EXPECT(host, p, 50, Kind::Gl, Look::Plain);
    SEEK_AND_EXPECT(host, p, 1, Kind::Gl, Look::Plain);
    EXPECT_EQ(host.frames()[0].tag, 13);
    ASSERT_GE(p->AddEffect(Package("invert"), "0", "4"), 0);
    SEEK_AND_EXPECT(host, p, 2, Kind::Gl, Look::Inverted);
    p->Release();
}

TEST(FacadeEffects, PlayingChangesExactlyTheFramesInsideTheRange) {
    Host host;
    VelaPlayer* p = OpenPaused(host);
    p->SetVideoTagID(21);
    ASSERT_GE(p->AddEffect(Package("marker"), "1.2", "1.6"), 0);  // frames 30 to 40
    host.clear();
    p->SetTotalProgress("1");
    Host::runUntil([&] { return host.count() > 0; }, 60000);
    p->Play();
    Host::runUntil([&] { return host.count() >= 22; }, 60000);
    p->Pause();
    Host::run(100);
    const std::vector<Shown> got = host.frames();
    ASSERT_GE(got.size(), 22u);
    EXPECT_EQ(got[0].number, 25);
    for (size_t i = 0; i < got.size(); ++i) {
        const int n = got[i].number;
        EXPECT_EQ(got[i].kind, Kind::Gl) << i;
        EXPECT_EQ(got[i].tag, 21) << i;
        EXPECT_STREQ(Name(got[i].look), n >= 30 && n <= 40 ? "marked" : "plain") << n;
        if (i > 0) {
            EXPECT_GT(n, got[i - 1].number) << i;
        }
    }
    EXPECT_GE(got.back().number, 46);
    p->Release();
}

namespace {

// One player of the independence test: its clip, what its host must see, its own effects.
struct PlayerCase {
    const char* clip;
    const char* end;  // the entry's end, seconds
    int width, height, frames;
    int tag;             // 0: no tag, the CPU path
    const char* effect;  // package over [begin, end] seconds, or null
    const char* begin;
    const char* finish;
    int firstMarked, lastMarked;  // the frames the effect covers
    Look look;
};

const PlayerCase kPlayers[] = {
    {"h264_aac.mp4", "4", 320, 240, 100, 31, "marker", "1", "2", 25, 50, Look::Marked},
    {"other.mkv", "3", 240, 180, 90, 32, "invert", "1.01", "1.49", 30, 44, Look::Inverted},
    {"pcm.mov", "2", 320, 240, 50, 0, nullptr, nullptr, nullptr, -1, -1, Look::Plain},
    {"h264_1080p.mp4", "4", 1920, 1080, 100, 0, nullptr, nullptr, nullptr, -1, -1, Look::Plain},
};

// The look a player's frame must have.
Look Expected(const PlayerCase& c, int frame) {
    return frame >= c.firstMarked && frame <= c.lastMarked ? c.look : Look::Plain;
}

bool SawFrame(Host& host, int number) {
    for (const Shown& s : host.frames()) {
        if (s.number == number) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(FacadeEffects, PlayersAreIndependent) {
    // 1, 2 and 4 players with different clips at once: each host sees its own frames only,
    // with its own tag and effects; releasing one leaves the others' renderers and effects
    // working.
    for (size_t count : {1u, 2u, 4u}) {
        SCOPED_TRACE(std::to_string(count) + " players");
        std::vector<std::unique_ptr<Host>> hosts;
        std::vector<VelaPlayer*> players;
        for (size_t i = 0; i < count; ++i) {
            const PlayerCase& c = kPlayers[i];
            hosts.push_back(std::make_unique<Host>());
            VelaPlayer* p = CreateVideo(false, false, false, c.tag != 0);
            hosts.back()->watch(p);
            if (c.tag) {
                p->SetVideoTagID(c.tag);
                ASSERT_GE(p->AddEffect(Package(c.effect), c.begin, c.finish), 0);
            }
            ASSERT_TRUE(p->AppendVideo(QString::fromStdString(ClipPath(c.clip)), "0", c.end));
            p->Pause();
            players.push_back(p);
        }
        // Paused at the start, each shows its first frame (perhaps a few more, if the clock
        // started before the pause).
        std::vector<int> last(count);
        for (size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(Host::runUntil(
                [&] { return players[i]->GetPaused() && hosts[i]->count() > 0; }, 20000));
            EXPECT_EQ(hosts[i]->frames()[0].number, 0);
            last[i] = hosts[i]->frames().back().number;
        }
        // Stepping all at once, frame by frame: frames of the same time (the 25 fps clips'),
        // from different players, each reach their own host, and only theirs. None is lost.
        for (int step = 0; step < 6; ++step) {
            for (size_t i = 0; i < count; ++i) {
                hosts[i]->clear();
                players[i]->GoNextFrame();
            }
            for (size_t i = 0; i < count; ++i) {
                SCOPED_TRACE(kPlayers[i].clip);
                ASSERT_TRUE(Host::runUntil([&] { return hosts[i]->count() > 0; }, 20000));
            }
            for (size_t i = 0; i < count; ++i) {
                SCOPED_TRACE(kPlayers[i].clip);
                const std::vector<Shown> got = hosts[i]->frames();
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(got[0].number, ++last[i]);
                EXPECT_EQ(got[0].width, kPlayers[i].width);
            }
        }
        // Then all play to the end together: each host sees its own frames only, in order,
        // each with its own tag and its own effects' look, up to the last. (Free play is not
        // checked for every frame: a host thread slower than the players must drop some.)
        for (size_t i = 0; i < count; ++i) {
            hosts[i]->clear();
            players[i]->Play();
        }
        for (size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(
                Host::runUntil([&] { return SawFrame(*hosts[i], kPlayers[i].frames - 1); }, 60000))
                << kPlayers[i].clip;
        }
        for (size_t i = 0; i < count; ++i) {
            const PlayerCase& c = kPlayers[i];
            SCOPED_TRACE(c.clip);
            const std::vector<Shown> got = hosts[i]->frames();
            // Up to the last frame (the end of the programme rewinds to the first after it).
            int previous = last[i];
            for (const Shown& s : got) {
                EXPECT_EQ(s.player, players[i]);
                EXPECT_EQ(s.width, c.width) << s.number;
                EXPECT_EQ(s.height, c.height) << s.number;
                EXPECT_EQ(s.tag, c.tag) << s.number;
                EXPECT_EQ(s.kind, c.tag ? Kind::Gl : Kind::Memory) << s.number;
                EXPECT_STREQ(Name(s.look), Name(Expected(c, s.number))) << s.number;
                EXPECT_GT(s.number, previous);
                previous = s.number;
                if (s.number == c.frames - 1) {
                    break;
                }
            }
        }

        // The first player goes; the others keep their renderers and effects.
        players[0]->Release();
        for (size_t i = 1; i < count; ++i) {
            const PlayerCase& c = kPlayers[i];
            SCOPED_TRACE(c.clip);
            if (c.tag) {
                EXPECT_GE(players[i]->AddEffect(Package(c.effect), "100", "101"), 0);
            }
            const int frame = c.tag ? (c.firstMarked + c.lastMarked) / 2 : 10;
            players[i]->Pause();
            players[i]->GoVideoTime(0, QString::number(ClipFrameTimes(c.clip).at(frame)));
            ASSERT_TRUE(Host::runUntil([&] { return SawFrame(*hosts[i], frame); }, 20000));
            for (const Shown& s : hosts[i]->frames()) {
                if (s.number == frame) {
                    EXPECT_EQ(s.kind, c.tag ? Kind::Gl : Kind::Memory);
                    EXPECT_STREQ(Name(s.look), Name(c.look));
                }
            }
        }
        for (size_t i = 1; i < count; ++i) {
            players[i]->Release();
        }
    }
}

// Run only in the child process of the test below, where the filter library cannot start.
TEST(FacadeEffectsChild, UnsupportedStageServesTheCpuPath) {
    if (!std::getenv("MEDIAFILTER_FAIL_INIT")) {
        GTEST_SKIP() << "runs in a child process of UnsupportedInAProcessOfItsOwn";
    }
    Host host;
    VelaPlayer* p = OpenPaused(host, true);
    // The first frame, at time 0, is shown from the start.
    ASSERT_GT(host.count(), 0u);
    EXPECT_EQ(host.frames()[0].number, 0);
    EXPECT_EQ(host.frames()[0].kind, Kind::Memory);
    EXPECT_EQ(p->getSuppoortEffectState(), 1);
    p->SetVideoTagID(3);
    EXPECT_EQ(p->AddEffect(Package("marker"), "0", "4"), -1);
    SEEK_AND_EXPECT(host, p, 40, Kind::Memory, Look::Plain);
    EXPECT_EQ(host.frames()[0].tag, 3);
    p->Release();
}

// Runs one test of this program in a child process with one more environment variable, and
// expects it to pass. The manager probes once per process, so a probe case needs its own.
void RunChild(const std::string& test, const std::string& variable) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        env.push_back(*e);
    }
    env.push_back(variable);
    std::vector<char*> envp;
    for (std::string& v : env) {
        envp.push_back(&v[0]);
    }
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + test;
    char* argv[] = {&self[0], &filter[0], nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST(FacadeEffects, UnsupportedInAProcessOfItsOwn) {
    RunChild("FacadeEffectsChild.UnsupportedStageServesTheCpuPath", "MEDIAFILTER_FAIL_INIT=1");
}

// Threads of this process whose names start with the prefix.
int ThreadsNamed(const std::string& prefix) {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            n += std::getline(in, name) && name.compare(0, prefix.size(), prefix) == 0;
        }
        closedir(dir);
    }
    return n;
}

size_t ProbeLines() {
    const std::string log = ReadLog();
    size_t n = 0;
    for (size_t at = 0;
         (at = log.find("effect mgr init m_iSupportState = [", at)) != std::string::npos; ++at) {
        ++n;
    }
    return n;
}

// Run only in the child process of the test below, where nothing has made a GL context yet.
TEST(FacadeEffectsChild, NoGlUntilAPlayerAsksForEffects) {
    if (!std::getenv("VELA_CHILD_PROBE")) {
        GTEST_SKIP() << "runs in a child process of TheProbeRunsOnDemand";
    }
    // Players with effects off play on the CPU path without a GL context (llvmpipe's
    // rasteriser threads come with one) and without the probe.
    std::mutex lock;
    std::vector<int> numbers;
    auto watch = [&](VelaPlayer* p) {
        QObject::connect(
            p, &VelaPlayer::sigVideoFrame, p,
            [&](int, const VelaImage* image) {
                FrameLook look;
                if (auto* mem = dynamic_cast<const VelaMemoryImage*>(image)) {
                    ClassifyRow(reinterpret_cast<const uint8_t*>(mem->bits()) +
                                    static_cast<size_t>(mem->height() / 2) * mem->bitsPerLine(),
                                static_cast<int>(mem->width()), 2, 1, &look);
                }
                std::lock_guard<std::mutex> guard(lock);
                numbers.push_back(look.number);
            },
            Qt::DirectConnection);
    };
    VelaPlayer* off = CreateVideo(false, false, false, false);
    watch(off);
    off->AppendVideo(QString::fromStdString(ClipPath("h264_aac.mp4")), "0", "4");
    ASSERT_TRUE(Host::runUntil(
        [&] {
            std::lock_guard<std::mutex> guard(lock);
            return numbers.size() >= 5;
        },
        20000));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(numbers[0], 0);
    }
    off->onWindowDestory();
    off->SetVideoTagID(1);
    EXPECT_EQ(off->AddEffect(Package("marker"), "0", "4"), -1);
    EXPECT_EQ(ThreadsNamed("llvmpipe"), 0);
    EXPECT_EQ(ProbeLines(), 0u);

    // A host that asks for the state gets it, probed then, once.
    EXPECT_EQ(off->getSuppoortEffectState(), 0);
    EXPECT_GT(ThreadsNamed("llvmpipe"), 0);
    EXPECT_EQ(ProbeLines(), 1u);
    VelaPlayer* on = CreateVideo(false, false, false, true);
    on->SetVideoTagID(2);
    EXPECT_GE(on->AddEffect(Package("marker"), "0", "4"), 0);
    EXPECT_EQ(on->getSuppoortEffectState(), 0);
    EXPECT_EQ(ProbeLines(), 1u);
    on->Release();
    off->Release();
}

TEST(FacadeEffects, TheProbeRunsOnDemand) {
    RunChild("FacadeEffectsChild.NoGlUntilAPlayerAsksForEffects", "VELA_CHILD_PROBE=1");
}

int main(int argc, char** argv) {
    return RunTestsWithLogFile(argc, argv, "facade-effects-log-", &g_logPath);
}
