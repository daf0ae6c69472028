// The component when memory runs out: allocations made to fail inside FFmpeg's log callback,
// and players run in child processes whose address space is capped. Whatever fails, the
// process goes on: no exception leaves a callback or a call, and no null is written through.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "VelaPlayer.h"
#include "support/AddressLimit.h"
#include "support/Clips.h"
#include "support/EventLoop.h"
#include "support/LogFileMain.h"

extern "C" {
#include <libavutil/log.h>
}

extern char** environ;

namespace {
// Allocations through operator new on this thread fail once this many more have been made
// (-1: none fails).
thread_local int tlsNewsLeft = -1;
}  // namespace

void* operator new(size_t size) {
    if (tlsNewsLeft == 0) {
        throw std::bad_alloc();
    }
    if (tlsNewsLeft > 0) {
        --tlsNewsLeft;
    }
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

std::string g_logPath;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A message FFmpeg logs while memory runs out, at each allocation of its way to the log in
// turn (gathering the pieces, the line's text, the log writer's): the line is dropped, nothing
// leaves the callback, and the next line is written whole.
TEST(LowMemory, FfmpegLineThatFindsNoMemoryIsDropped) {
    VelaPlayer* p = CreateVideo(false, false, false, false);
    ASSERT_NE(p, nullptr);
    int dropped = 0;
    for (int allowed = 0; allowed < 8; ++allowed) {
        SCOPED_TRACE(allowed);
        const std::string tag = "after failure " + std::to_string(allowed);
        tlsNewsLeft = allowed;
        av_log(nullptr, AV_LOG_ERROR, "a message long enough to need the heap %d\n", allowed);
        dropped += tlsNewsLeft == 0;
        tlsNewsLeft = -1;
        av_log(nullptr, AV_LOG_ERROR, "%s\n", tag.c_str());
        EXPECT_NE(ReadFile(g_logPath).find("msg = [" + tag + "]"), std::string::npos);
    }
    EXPECT_GE(dropped, 3);  // the allocations of at least three stages failed
    p->Release();
}

// The child's part: one player plays a clip with sound under an address-space cap a little
// above what it maps once created, until it reports the seek's frame, an error, or a time.
// Any outcome but a crash or a terminate passes; the parent looks at how the child ended.
TEST(LowMemory, Child) {
    const char* headroom = std::getenv("VELA_TEST_HEADROOM_MB");
    if (!headroom) {
        GTEST_SKIP() << "run by CappedPlayersEndNormally";
    }
    VelaPlayer* p = CreateVideo(false, false, false, false);
    if (!p) {
        return;  // no memory to make it: reported as null
    }
    bool seeked = false;
    bool failed = false;
    QObject::connect(p, &VelaPlayer::sigSeekTimeUpdate, p, [&] { seeked = true; });
    QObject::connect(p, &VelaPlayer::sigError, p, [&] { failed = true; });
    ASSERT_TRUE(vela_test::CapAddressSpace(size_t{std::strtoul(headroom, nullptr, 10)} << 20));
    p->AppendVideo(QString::fromStdString(ClipPath("h264_aac.mp4")), "0", "2");
    p->Play();
    RunUntil([&] { return failed || seeked; }, 5000);
    RunUntil([] { return false; }, 300);
    QString info = p->getPlayerInfo();
    info += p->GetClipInfo(0);
    p->Release();
}

// Players under caps from a few megabytes above their needs to three gigabytes: each child
// ends normally.
TEST(LowMemory, CappedPlayersEndNormally) {
    if (!vela_test::AddressLimitWorks()) {
        GTEST_SKIP() << "the sanitizers' reservations leave no address-space cap to set";
    }
    std::string self = QCoreApplication::applicationFilePath().toStdString();
    for (int mb : {2, 8, 24, 48, 96, 192, 700, 1500, 3000}) {
        SCOPED_TRACE(mb);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            env.emplace_back(*e);
        }
        env.push_back("VELA_TEST_HEADROOM_MB=" + std::to_string(mb));
        std::vector<char*> envp;
        for (std::string& s : env) {
            envp.push_back(s.data());
        }
        envp.push_back(nullptr);
        std::string filter = "--gtest_filter=LowMemory.Child";
        char* argv[] = {self.data(), filter.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return RunTestsWithLogFile(argc, argv, "memory_test", &g_logPath);
}
