// The position a host reads names the picture on show: after a pause from play (forwards,
// faster, backwards), a seek and the steps that follow, on the CPU path and the GPU path. The
// clip draws its frame number into each picture (25 frames a second), so the number read from
// the last image the host received is checked against GetCurrentTime, sigPause's time and
// sigFrameShown's times.
#include <gtest/gtest.h>

#include <GL/gl.h>

#include <QCoreApplication>
#include <QObject>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "VelaPlayer.h"
#include "support/Clips.h"
#include "support/EffectFrames.h"
#include "support/EventLoop.h"

using namespace effect_frames;

namespace {

int FrameAt(double seconds) {
    return static_cast<int>(std::lround(seconds * 25));
}

int FrameAt(const QString& seconds) {
    return FrameAt(seconds.toDouble());
}

class Host {
public:
    explicit Host(VelaPlayer* p) : player(p) {
        QObject::connect(
            p, &VelaPlayer::sigVideoFrame, p,
            [this](int, const VelaImage* image) {
                const FrameLook look = LookAt(context, image);
                std::lock_guard<std::mutex> lock(mutex);
                numbers.push_back(look.number);
                kinds.push_back(look.kind);
            },
            Qt::DirectConnection);
        QObject::connect(
            p, &VelaPlayer::sigFrameShown, p,
            [this](int tag, const QString& fileTime, const QString& programmeTime) {
                std::lock_guard<std::mutex> lock(mutex);
                shown.push_back({tag, fileTime, programmeTime, numbers.size()});
            },
            Qt::DirectConnection);
        QObject::connect(
            p, &VelaPlayer::sigPause, p,
            [this](const QString& t) {
                std::lock_guard<std::mutex> lock(mutex);
                pauses.push_back(t);
            },
            Qt::DirectConnection);
        QObject::connect(
            p, &VelaPlayer::sigSeekTimeUpdate, p,
            [this](bool, int, const QString&, const QString&) {
                std::lock_guard<std::mutex> lock(mutex);
                ++seekReports;
            },
            Qt::DirectConnection);
    }

    struct FrameShown {
        int tag;
        QString fileTime;
        QString programmeTime;
        size_t imagesBefore;  // images received before it
    };

    size_t images() {
        std::lock_guard<std::mutex> lock(mutex);
        return numbers.size();
    }
    int lastNumber() {
        std::lock_guard<std::mutex> lock(mutex);
        return numbers.empty() ? -1 : numbers.back();
    }
    Kind lastKind() {
        std::lock_guard<std::mutex> lock(mutex);
        return kinds.empty() ? Kind::Other : kinds.back();
    }
    size_t pauseCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return pauses.size();
    }
    QString lastPause() {
        std::lock_guard<std::mutex> lock(mutex);
        return pauses.empty() ? QString() : pauses.back();
    }
    int seeks() {
        std::lock_guard<std::mutex> lock(mutex);
        return seekReports;
    }
    std::vector<FrameShown> frameShown() {
        std::lock_guard<std::mutex> lock(mutex);
        return shown;
    }

    // Runs the event loop until what was posted to this thread has run (three rounds, for
    // what that posts in turn).
    static void drain() {
        for (int i = 0; i < 3; ++i) {
            QObject target;
            bool ran = false;
            QMetaObject::invokeMethod(
                &target, [&ran] { ran = true; }, Qt::QueuedConnection);
            RunBlockingUntil([&] { return ran; }, 60000, 5);
        }
    }
    // Waits for the worker's report of a request (`before`: the count before it), then for
    // what it posted here.
    void settleAfterSeekReport(int before) {
        ASSERT_TRUE(RunBlockingUntil([&] { return seeks() > before; }, 60000, 5));
        drain();
    }

    // The picture on show is the frame the position names, and sigFrameShown named it last.
    void expectAgreement(const char* what, Kind kind) {
        SCOPED_TRACE(what);
        const int number = lastNumber();
        ASSERT_GE(number, 0);
        EXPECT_EQ(lastKind(), kind);
        EXPECT_EQ(FrameAt(player->GetCurrentTime()), number) << "position and picture differ";
        EXPECT_EQ(FrameAt(player->GetProgrammeTime()), number);
        const std::vector<FrameShown> s = frameShown();
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(FrameAt(s.back().fileTime), number);
        EXPECT_EQ(FrameAt(s.back().programmeTime), number);
        EXPECT_EQ(s.back().imagesBefore, images() - 1) << "not just before the frame's image";
    }

    VelaPlayer* player;

private:
    VelaGLContext context;
    std::mutex mutex;
    std::vector<int> numbers;
    std::vector<Kind> kinds;
    std::vector<FrameShown> shown;
    std::vector<QString> pauses;
    int seekReports = 0;
};

struct PathCase {
    const char* name;
    bool gpu;  // effects on and a tag set: the images are GL textures
};

struct RateCase {
    double rate;
    double from;  // where play starts (seconds)
};

class ShownFrame : public ::testing::TestWithParam<PathCase> {};

TEST_P(ShownFrame, PositionNamesThePictureAfterPausesSeeksAndSteps) {
    const PathCase path = GetParam();
    const Kind kind = path.gpu ? Kind::Gl : Kind::Memory;
    VelaPlayer* p = CreateVideo(false, false, false, path.gpu);
    ASSERT_NE(p, nullptr);
    {
        Host host(p);
        if (path.gpu) {
            p->SetVideoTagID(7);
        }
        p->Pause();
        int seeks = host.seeks();
        ASSERT_TRUE(p->AppendVideo(QString::fromStdString(ClipPath("h264_aac.mp4")), "0", "4"));
        p->Pause();  // the first clip starts playing
        host.settleAfterSeekReport(seeks);

        for (const RateCase rc : {RateCase{1, 0.6}, RateCase{2, 0.6}, RateCase{-1, 3.2}}) {
            SCOPED_TRACE("rate " + std::to_string(rc.rate));
            seeks = host.seeks();
            p->GoVideoTime(0, QString::number(rc.from));
            host.settleAfterSeekReport(seeks);
            host.expectAgreement("after the seek", kind);
            EXPECT_EQ(host.lastNumber(), FrameAt(rc.from));

            p->SetPlaybackRate(rc.rate);
            const size_t before = host.images();
            const size_t pauses = host.pauseCount();
            p->Play();
            ASSERT_TRUE(RunBlockingUntil([&] { return host.images() >= before + 10; }, 60000, 5));
            p->Pause();
            ASSERT_TRUE(RunBlockingUntil([&] { return host.pauseCount() > pauses; }, 60000, 5));
            host.drain();
            host.expectAgreement("after the pause", kind);
            EXPECT_EQ(FrameAt(host.lastPause()), host.lastNumber()) << "sigPause's time";
            EXPECT_NE(host.lastNumber(), FrameAt(rc.from)) << "it did not play";

            // Each step shows the frame next to the one on show: none is passed over.
            const int paused = host.lastNumber();
            seeks = host.seeks();
            p->GoNextFrame();
            host.settleAfterSeekReport(seeks);
            host.expectAgreement("after a step forward", kind);
            EXPECT_EQ(host.lastNumber(), paused + 1);
            seeks = host.seeks();
            p->GoPrevFrame();
            host.settleAfterSeekReport(seeks);
            host.expectAgreement("after a step back", kind);
            EXPECT_EQ(host.lastNumber(), paused);
            p->SetPlaybackRate(1);
        }
        if (path.gpu) {
            for (const Host::FrameShown& s : host.frameShown()) {
                EXPECT_EQ(s.tag, 7);
            }
        }
    }
    p->Release();
    Host::drain();
}

INSTANTIATE_TEST_SUITE_P(Paths, ShownFrame,
                         ::testing::Values(PathCase{"cpu", false}, PathCase{"gpu", true}),
                         [](const ::testing::TestParamInfo<PathCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
