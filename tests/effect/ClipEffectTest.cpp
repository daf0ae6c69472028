// An effect over a range of a real clip: every decoded frame of the main test clip goes through
// the renderer at its presentation time; the frames inside the range, and only those, change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "DecodeClip.h"
#include "EffectTestSupport.h"
#include "effect/EffectRenderer.h"
#include "support/FrameNumber.h"

using namespace effect_test;

TEST(ClipEffect, RangeChangesExactlyTheFramesInsideIt) {
    const char* clips = std::getenv("VELA_TEST_CLIPS");
    ASSERT_NE(clips, nullptr);
    VelaGLContext context;
    ASSERT_TRUE(context.isAvailable());
    std::unique_ptr<EffectRenderer> renderer;
    {
        VelaGLContext::Scoped scope(context);
        ASSERT_NE(mediafilter_init(), 0);
        renderer = std::make_unique<EffectRenderer>(&context, nullptr);
    }
    EffectParams params;
    params.effectPath = QString::fromStdString(package("marker"));
    params.beginTime = 1000;  // frames 25 to 50 of a 25 fps clip
    params.endTime = 2000;
    params.type = 1;
    params.paramText = "{}";
    renderer->addFilter(params);

    int frames = 0, marked = 0;
    DecodeVideo(std::string(clips) + "/h264_aac.mp4", [&](const VelaAVFrameWrap& frame, double ms) {
        ASSERT_EQ(frame.GetFormat(), AV_PIX_FMT_YUV420P);
        renderer->render(ms, frame);
        VelaWGLImage& out = *renderer->outputImage();
        ASSERT_EQ(out.width(), frame.GetWidth());
        const std::vector<uint8_t> rgba = readImage(context, out);
        const int w = static_cast<int>(out.width());
        const uint8_t* row = rgba.data() + static_cast<size_t>(out.height() / 2) * w * 4;
        std::vector<uint8_t> green(static_cast<size_t>(w));
        for (int x = 0; x < w; ++x) {
            green[x] = row[4 * x + 1];
        }
        const int number = FrameNumberFromLuma(green.data(), w);
        EXPECT_EQ(number, static_cast<int>(ms / 40 + 0.5)) << ms;
        // Red is 255 across the row inside the range; outside it follows the bars.
        const bool redEverywhere = std::all_of(row, row + 4 * w, [&](const uint8_t& b) {
            const size_t i = static_cast<size_t>(&b - row);
            return i % 4 != 0 || b == 255;
        });
        EXPECT_EQ(redEverywhere, ms >= 1000 && ms <= 2000) << "frame " << number;
        ++frames;
        marked += redEverywhere;
    });
    EXPECT_EQ(frames, 100);
    EXPECT_EQ(marked, 26);
    VelaGLContext::Scoped scope(context);
    renderer.reset();
}
