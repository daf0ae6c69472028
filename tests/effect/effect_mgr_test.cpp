// The effect manager and its per-player stages between the engine and the host, with the
// frames of the main test clip: the support probe (one child process per case, as the log is
// opened once per process) and when it runs, frames of the GPU path read back by frame number,
// effects over ranges, updates, removal, the end of the renderer, the CPU path, the frame cycle
// and stages that share nothing but the manager.
//
// Frames are handed in on a thread of their own, as the engine does; the queued processing
// runs in this thread's Qt event loop, and slotShowFrame is called here, where the facade's
// sigShowFrame delivers it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DecodeClip.h"
#include "EffectTestSupport.h"
#include "effect/EffectMgr.h"
#include "support/Clips.h"
#include "support/EffectFrames.h"
#include "support/FrameNumber.h"
#include "velacompositor/VelaImage.h"

extern char** environ;

using namespace effect_frames;
using namespace effect_test;

namespace {

// Log ------------------------------------------------------------------------------------------

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// Lines of the manager's source with this module and function whose text is `text`.
size_t CountLines(const std::string& log, const std::string& module, const std::string& function,
                  const std::string& text) {
    size_t n = 0;
    for (const std::string& line : Lines(log)) {
        const std::string tail = " " + function + ": " + text;
        if (line.find("] tid ") != std::string::npos &&
            line.find(" " + module + " effect/EffectMgr:") != std::string::npos &&
            line.size() >= tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            ++n;
        }
    }
    return n;
}

std::string MakeTempFile(const char* stem) {
    std::string path = std::string("/tmp/") + stem + "-XXXXXX";
    const int fd = mkstemp(&path[0]);
    if (fd >= 0) {
        close(fd);
    }
    return path;
}

std::string g_logPath;  // this process's log

// Frames ---------------------------------------------------------------------------------------

struct ClipFrame {
    int64_t ms;
    VelaAVFrameWrap frame;
};

// Every frame of the main clip in presentation order, with its time in milliseconds.
const std::vector<ClipFrame>& MainClip() {
    static const std::vector<ClipFrame> frames = [] {
        std::vector<ClipFrame> out;
        DecodeVideo(ClipPath("h264_aac.mp4"), [&](const VelaAVFrameWrap& frame, int64_t ms) {
            out.push_back({ms, frame});
        });
        std::sort(out.begin(), out.end(),
                  [](const ClipFrame& a, const ClipFrame& b) { return a.ms < b.ms; });
        return out;
    }();
    return frames;
}

// What the host saw -----------------------------------------------------------------------------

struct Shown : FrameLook {
    int tag = 0;
};

// Records each sigVideoFrame, reading the image while the signal runs (the image is valid
// only then). GL images are read back on a context of the host's own, on the same display.
class Host {
public:
    explicit Host(EffectStage* stage) {
        QObject::connect(
            stage, &EffectStage::sigVideoFrame, stage,
            [this](int tag, const VelaImage* image) { record(tag, image); }, Qt::DirectConnection);
    }

    std::vector<Shown> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Shown> out;
        out.swap(shown);
        return out;
    }

private:
    void record(int tag, const VelaImage* image) {
        Shown s;
        static_cast<FrameLook&>(s) = LookAt(context, image);
        s.tag = tag;
        std::lock_guard<std::mutex> lock(mutex);
        shown.push_back(s);
    }

    VelaGLContext context;
    std::mutex mutex;
    std::vector<Shown> shown;
};

// Hands a frame in on an engine thread of its own, then lets this thread's event loop run the
// processing that the manager queued to itself.
void Cache(EffectStage& stage, int64_t ms, const VelaAVFrameWrap& frame) {
    std::thread engine([&] { stage.slotCacheFrame(ms, frame); });
    engine.join();
    QCoreApplication::processEvents();
}

class EffectMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MainClip().size(), 100u);
        manager = std::make_unique<EffectMgr>();
        ASSERT_EQ(manager->getSupportState(), 0);
        stage = manager->attach(this, true);
        host = std::make_unique<Host>(stage);
    }
    void TearDown() override {
        host.reset();
        manager.reset();
    }

    // One frame of the clip handed in, processed and shown; what the host saw of it.
    std::vector<Shown> step(int number) {
        const ClipFrame& f = MainClip()[static_cast<size_t>(number)];
        Cache(*stage, f.ms, f.frame);
        stage->slotShowFrame();
        return host->take();
    }
    // The one image a step shows.
    Shown show(int number) {
        std::vector<Shown> s = step(number);
        EXPECT_EQ(s.size(), 1u) << "frame " << number;
        return s.empty() ? Shown() : s.front();
    }
    int add(const std::string& name, int beginMs, int endMs) {
        return stage->AddEffect(package(name).c_str(), beginMs, endMs);
    }

    std::unique_ptr<EffectMgr> manager;
    EffectStage* stage = nullptr;  // the manager's
    std::unique_ptr<Host> host;
};

// Checks one shown image: its frame number, its kind and how the effects changed it.
void ExpectShown(const Shown& s, int frame, Kind kind, Look look) {
    EXPECT_EQ(s.number, frame);
    EXPECT_EQ(s.kind, kind) << "frame " << frame;
    EXPECT_STREQ(Name(s.look), Name(look)) << "frame " << frame;
}
#define EXPECT_SHOWN(s, frame, kind, look)         \
    do {                                           \
        SCOPED_TRACE("shown");                     \
        ExpectShown((s), (frame), (kind), (look)); \
    } while (0)

}  // namespace

// Support probe ---------------------------------------------------------------------------------

// Run only inside a child process of the probe test: makes the process's one manager and
// checks that its state and what it does agree with what the parent expects.
TEST(EffectMgrProbeChild, Run) {
    const char* expected = std::getenv("VELA_PROBE_EXPECT");
    if (!expected) {
        GTEST_SKIP() << "runs in the probe test's child processes";
    }
    EffectMgr* manager = EffectMgr::instance();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager, EffectMgr::instance());
    EXPECT_EQ(manager->thread(), QThread::currentThread());
    ASSERT_EQ(manager->getSupportState(), std::atoi(expected));
    EffectStage* stage = manager->attach(&expected, true);
    Host host(stage);
    stage->SetVideoTagID(1);
    const ClipFrame& f = MainClip()[30];
    if (manager->getSupportState() != 0) {
        // Unsupported: no renderer, no effects, every frame on the CPU path.
        EXPECT_EQ(stage->AddEffect(package("marker").c_str(), 0, 4000), -1);
        Cache(*stage, f.ms, f.frame);
        stage->slotShowFrame();
        const std::vector<Shown> s = host.take();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_SHOWN(s[0], 30, Kind::Memory, Look::Plain);
        EXPECT_EQ(s[0].width, 320);
        EXPECT_EQ(s[0].height, 240);
        return;
    }
    // Supported: a shader that does not compile is reported through the SDK core's bridge and
    // the frame goes on through the GPU path unchanged.
    EXPECT_GE(stage->AddEffect(package("broken").c_str(), 0, 4000), 0);
    Cache(*stage, f.ms, f.frame);
    stage->slotShowFrame();
    const std::vector<Shown> s = host.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_SHOWN(s[0], 30, Kind::Gl, Look::Plain);
    stage->destroyRenderer();
}

TEST(EffectMgrProbe, EachFailingStepHasItsOwnLineAndState1) {
    const char* const fails[] = {"isNoRedirectionBitmapSupported fail",
                                 "VelaGLContext is not available", "WGLEW_NV_DX_interop fail",
                                 "corvamediafilter sdk init fail"};
    struct Case {
        const char* env;  // what makes the step fail
        int failing;      // index into fails, -1 for none
    };
    const Case cases[] = {
        {"", -1},
        {"VELACOMPOSITOR_HIDE=noredirection", 0},
        {"VELACOMPOSITOR_HIDE=context", 1},
        {"VELACOMPOSITOR_HIDE=EGL_KHR_gl_texture_2D_image", 2},
        {"MEDIAFILTER_FAIL_INIT=1", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        const std::string log = MakeTempFile("effect-probe");
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            if (v.rfind("CORVABASE_LOG", 0) != 0 && v.rfind("VELACOMPOSITOR_HIDE=", 0) != 0 &&
                v.rfind("MEDIAFILTER_FAIL_INIT=", 0) != 0) {
                env.push_back(v);
            }
        }
        env.push_back("CORVABASE_LOG=" + log);
        env.push_back("CORVABASE_LOG_LEVEL=1");
        env.push_back(std::string("VELA_PROBE_EXPECT=") + (c.failing < 0 ? "0" : "1"));
        if (*c.env) {
            env.push_back(c.env);
        }
        std::vector<char*> envp;
        for (std::string& v : env) {
            envp.push_back(&v[0]);
        }
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe", filter = "--gtest_filter=EffectMgrProbeChild.Run";
        char* argv[] = {&self[0], &filter[0], nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

        const std::string text = ReadText(log);
        unlink(log.c_str());
        const std::string init =
            std::string("effect mgr init m_iSupportState = [") + (c.failing < 0 ? "0" : "1") + "]";
        EXPECT_EQ(CountLines(text, "EffectMgr", "EffectMgr::EffectMgr", init), 1u) << text;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(CountLines(text, "EffectMgr", "EffectMgr::_initSupportState", fails[i]),
                      i == c.failing ? 1u : 0u)
                << fails[i] << "\n"
                << text;
        }
        if (c.failing == 3) {
            // The filter library's own line comes through its bridge, at level 1.
            EXPECT_EQ(CountLines(text, "MediaFilter", "logMediaFilter",
                                 "level = [0], msg = [init: disabled by MEDIAFILTER_FAIL_INIT]"),
                      1u)
                << text;
        }
        if (c.failing < 0) {
            // The SDK core's bridge carries the compiler's message about the broken shader.
            const size_t at = text.find(" PrismFilter effect/EffectMgr:");
            ASSERT_NE(at, std::string::npos) << text;
            EXPECT_NE(text.find("logPrismFilter: currentLogLevel = [", at), std::string::npos);
            EXPECT_NE(text.find("undeclaredGain", at), std::string::npos) << text;
        }
    }
}

TEST(EffectMgrProbe, InstanceIsOneManagerOnTheCreatingThread) {
    EffectMgr* manager = EffectMgr::instance();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(EffectMgr::instance(), manager);
    EXPECT_EQ(manager->thread(), QThread::currentThread());
    EXPECT_EQ(manager->getSupportState(), 0);
}

// GPU path and effects ---------------------------------------------------------------------------

TEST_F(EffectMgrTest, EffectOverARangeChangesExactlyTheFramesInsideIt) {
    stage->SetVideoTagID(7);
    ASSERT_GE(add("marker", 1000, 2000), 0);  // frames 25 to 50, both ends included
    int marked = 0;
    for (int n = 0; n < 100; ++n) {
        const Shown s = show(n);
        EXPECT_SHOWN(s, n, Kind::Gl, (n >= 25 && n <= 50) ? Look::Marked : Look::Plain);
        EXPECT_EQ(s.tag, 7);
        EXPECT_EQ(s.width, 320);
        EXPECT_EQ(s.height, 240);
        EXPECT_EQ(s.alpha, 255);
        marked += s.look == Look::Marked;
    }
    EXPECT_EQ(marked, 26);
}

TEST_F(EffectMgrTest, UpdateAndRemoveTakeEffectOnTheNextFrame) {
    stage->SetVideoTagID(3);
    const int id = add("marker", 0, 4000);
    ASSERT_GE(id, 0);
    for (int n = 0; n < 30; ++n) {
        Look expected = Look::Marked;
        if (n == 10) {
            // Another package over the same range.
            stage->UpdateEffect(id, package("invert").c_str(), 0, 4000);
        } else if (n == 15) {
            // A shorter range: frames 15 to 17 (600 to 680 ms) only.
            stage->UpdateEffect(id, package("invert").c_str(), 0, 680);
        } else if (n == 22) {
            stage->RemoveEffect(id);
            stage->RemoveEffect(id);                                      // harmless again
            stage->UpdateEffect(id, package("marker").c_str(), 0, 4000);  // no longer there
        }
        if (n >= 10 && n <= 17) {
            expected = Look::Inverted;
        } else if (n >= 18) {
            expected = Look::Plain;
        }
        const Shown s = show(n);
        EXPECT_SHOWN(s, n, Kind::Gl, expected);
    }
}

TEST_F(EffectMgrTest, WindowDestroyDropsEveryEffectUntilTheNextTag) {
    stage->SetVideoTagID(1);
    ASSERT_GE(add("marker", 0, 4000), 0);
    ASSERT_GE(add("invert", 2000, 4000), 0);
    EXPECT_SHOWN(show(0), 0, Kind::Gl, Look::Marked);

    stage->destroyRenderer();
    stage->destroyRenderer();  // nothing left to destroy
    EXPECT_EQ(add("marker", 0, 4000), -1);
    stage->UpdateEffect(1, package("marker").c_str(), 0, 4000);
    stage->RemoveEffect(1);
    // Without a renderer the frames go through the CPU path.
    Shown s = show(1);
    EXPECT_SHOWN(s, 1, Kind::Memory, Look::Plain);
    EXPECT_EQ(add("marker", 0, 4000), -1);

    // A new tag makes a new renderer without the old effects.
    stage->SetVideoTagID(2);
    s = show(60);
    EXPECT_SHOWN(s, 60, Kind::Gl, Look::Plain);
    EXPECT_EQ(s.tag, 2);
    ASSERT_GE(add("invert", 0, 4000), 0);
    EXPECT_SHOWN(show(61), 61, Kind::Gl, Look::Inverted);
}

TEST_F(EffectMgrTest, DisabledAfterARendererExistsUsesTheCpuPath) {
    stage->SetVideoTagID(4);
    ASSERT_GE(add("marker", 0, 4000), 0);
    EXPECT_SHOWN(show(0), 0, Kind::Gl, Look::Marked);

    stage->setEffectEnabled(false);
    EXPECT_FALSE(stage->isEffectActive());
    for (int n = 1; n <= 3; ++n) {
        const Shown s = show(n);
        EXPECT_SHOWN(s, n, Kind::Memory, Look::Plain);
        EXPECT_EQ(s.tag, 4);
        EXPECT_EQ(s.width, 320);
        EXPECT_EQ(s.height, 240);
        EXPECT_EQ(s.alpha, 255);  // libyuv's ARGB: B, G, R, A with A opaque
    }
    // The renderer and its effects stay until it is destroyed.
    EXPECT_GE(add("invert", 5000, 6000), 0);
    stage->setEffectEnabled(true);
    EXPECT_SHOWN(show(4), 4, Kind::Gl, Look::Marked);
}

TEST_F(EffectMgrTest, EmptyOutputImageIsLoggedAndNotShown) {
    // A frame processed on the CPU while disabled, shown after enabling again: the renderer
    // has never drawn, so its output image is still 0 x 0.
    stage->SetVideoTagID(5);
    stage->setEffectEnabled(false);
    const ClipFrame& f = MainClip()[10];
    Cache(*stage, f.ms, f.frame);
    stage->setEffectEnabled(true);
    stage->slotShowFrame();
    EXPECT_TRUE(host->take().empty());
    EXPECT_EQ(CountLines(ReadText(g_logPath), "EffectMgr", "EffectMgr::slotShowFrame",
                         "show video frame fail, width = [0], height = [0]"),
              1u);
    EXPECT_SHOWN(show(11), 11, Kind::Gl, Look::Plain);
}

// The frame cycle ---------------------------------------------------------------------------------

TEST_F(EffectMgrTest, EachProcessedFrameIsShownAtMostOnce) {
    const auto& clip = MainClip();
    // Nothing processed yet: nothing to show.
    stage->slotShowFrame();
    EXPECT_TRUE(host->take().empty());

    // The first frame is shown though its time is 0, and the next after it (no renderer yet:
    // the CPU path).
    ASSERT_EQ(clip[0].ms, 0);
    EXPECT_SHOWN(show(0), 0, Kind::Memory, Look::Plain);
    Shown s = show(1);
    EXPECT_SHOWN(s, 1, Kind::Memory, Look::Plain);
    stage->slotShowFrame();
    EXPECT_TRUE(host->take().empty());

    // Another frame with the same time: no processing, no signal, the image unchanged.
    Cache(*stage, clip[1].ms, clip[2].frame);
    stage->slotShowFrame();
    EXPECT_TRUE(host->take().empty());

    // After a tag the next frame is processed whatever its time.
    stage->SetVideoTagID(9);
    Cache(*stage, clip[1].ms, clip[3].frame);
    stage->slotShowFrame();
    std::vector<Shown> shown = host->take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_SHOWN(shown[0], 3, Kind::Gl, Look::Plain);
    EXPECT_EQ(shown[0].tag, 9);

    // A thread that runs late: each frame's processing request processes the oldest frame
    // waiting, so the show that follows the first request shows the first frame, not the
    // latest (the engine posts a frame's show request before it hands on the next frame).
    {
        std::thread engine([&] {
            stage->slotCacheFrame(clip[11].ms, clip[11].frame);
            stage->slotCacheFrame(clip[12].ms, clip[12].frame);
        });
        engine.join();
    }
    stage->slotProcessFrame();
    stage->slotShowFrame();
    QCoreApplication::processEvents();
    stage->slotShowFrame();
    shown = host->take();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_SHOWN(shown[0], 11, Kind::Gl, Look::Plain);
    EXPECT_SHOWN(shown[1], 12, Kind::Gl, Look::Plain);

    // Several frames processed before one show: only the latest is shown.
    {
        std::thread engine([&] {
            for (int n = 4; n <= 6; ++n) {
                stage->slotCacheFrame(clip[n].ms, clip[n].frame);
            }
        });
        engine.join();
    }
    QCoreApplication::processEvents();
    stage->slotShowFrame();
    stage->slotShowFrame();
    shown = host->take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_SHOWN(shown[0], 6, Kind::Gl, Look::Plain);

    // A show request that overtakes the frame's queued processing (the engine's show request
    // and the processing reach this thread by different ways) shows the frame all the same,
    // and the processing that follows finds nothing new.
    {
        std::thread engine([&] { stage->slotCacheFrame(clip[8].ms, clip[8].frame); });
        engine.join();
    }
    stage->slotShowFrame();
    shown = host->take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_SHOWN(shown[0], 8, Kind::Gl, Look::Plain);
    QCoreApplication::processEvents();
    stage->slotShowFrame();
    EXPECT_TRUE(host->take().empty());

    // A new tag drops a processed frame that was not shown yet.
    Cache(*stage, clip[7].ms, clip[7].frame);
    stage->SetVideoTagID(10);
    stage->slotShowFrame();
    EXPECT_TRUE(host->take().empty());
}

// Stages of one manager ---------------------------------------------------------------------------

TEST_F(EffectMgrTest, StagesShareNothingButTheContext) {
    // A second player's stage, with its own host.
    int key = 0;
    EffectStage* other = manager->attach(&key, true);
    ASSERT_NE(other, stage);
    EXPECT_EQ(manager->attach(&key, true), other);
    EXPECT_EQ(manager->stage(&key), other);
    Host otherHost(other);
    stage->SetVideoTagID(1);
    other->SetVideoTagID(2);
    ASSERT_GE(add("marker", 0, 4000), 0);
    const int invert = other->AddEffect(package("invert").c_str(), 1000, 4000);
    ASSERT_GE(invert, 0);

    // Frames of the same time reach both stages; each is processed and goes to its own
    // host only, with its own tag and effects.
    const auto& clip = MainClip();
    for (int n : {10, 30}) {
        Cache(*stage, clip[n].ms, clip[n].frame);
        Cache(*other, clip[n].ms, clip[n + 1].frame);
        stage->slotShowFrame();
        other->slotShowFrame();
        std::vector<Shown> mine = host->take(), theirs = otherHost.take();
        ASSERT_EQ(mine.size(), 1u);
        ASSERT_EQ(theirs.size(), 1u);
        EXPECT_SHOWN(mine[0], n, Kind::Gl, Look::Marked);
        EXPECT_EQ(mine[0].tag, 1);
        EXPECT_SHOWN(theirs[0], n + 1, Kind::Gl, n >= 25 ? Look::Inverted : Look::Plain);
        EXPECT_EQ(theirs[0].tag, 2);
    }

    // One stage's window going away, then the stage itself, leaves the other as it was.
    other->destroyRenderer();
    EXPECT_SHOWN(show(40), 40, Kind::Gl, Look::Marked);
    other->SetVideoTagID(3);
    manager->detach(&key);
    manager->detach(&key);  // nothing left
    EXPECT_EQ(manager->stage(&key), nullptr);
    EXPECT_SHOWN(show(41), 41, Kind::Gl, Look::Marked);
    EXPECT_GE(add("invert", 5000, 6000), 0);  // its renderer takes effects still
    EXPECT_SHOWN(show(42), 42, Kind::Gl, Look::Marked);
}

TEST(EffectMgrProbe, RunsOnlyWhenEffectsAreAskedFor) {
    // A player with effects off shows its frames on the CPU path; no GL context is made.
    EffectMgr manager;
    int key = 0;
    EffectStage* stage = manager.attach(&key, false);
    Host host(stage);
    stage->SetVideoTagID(1);
    EXPECT_EQ(stage->AddEffect(package("marker").c_str(), 0, 4000), -1);
    Cache(*stage, MainClip()[5].ms, MainClip()[5].frame);
    stage->slotShowFrame();
    const std::vector<Shown> shown = host.take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_SHOWN(shown[0], 5, Kind::Memory, Look::Plain);
    EXPECT_EQ(manager.context(), nullptr);
    // Asking for the state runs the probe.
    EXPECT_EQ(manager.getSupportState(), 0);
    ASSERT_NE(manager.context(), nullptr);
    EXPECT_TRUE(manager.context()->isAvailable());
}

int main(int argc, char** argv) {
    // The log goes to a file of this process's own, read back by the tests; a child of the
    // probe test has its file from the parent.
    if (!std::getenv("VELA_PROBE_EXPECT")) {
        g_logPath = MakeTempFile("effect-mgr-log");
        setenv("CORVABASE_LOG", g_logPath.c_str(), 1);
        setenv("CORVABASE_LOG_LEVEL", "1", 1);
    }
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (!g_logPath.empty()) {
        unlink(g_logPath.c_str());
    }
    return result;
}
