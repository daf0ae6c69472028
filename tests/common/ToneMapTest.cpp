// Tone mapping of HDR pictures on the CPU path when its helper threads cannot start.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/ToneMap.h"
#include "support/AddressLimit.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

// A 1080p PQ picture of 10-bit ramps.
AVFrame* PqPicture() {
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P10;
    f->width = 1920;
    f->height = 1080;
    f->color_trc = AVCOL_TRC_SMPTE2084;
    f->color_primaries = AVCOL_PRI_BT2020;
    f->colorspace = AVCOL_SPC_BT2020_NCL;
    if (av_frame_get_buffer(f, 0) < 0) {
        av_frame_free(&f);
        return nullptr;
    }
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? f->width / 2 : f->width;
        const int h = plane ? f->height / 2 : f->height;
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<uint16_t*>(f->data[plane] + y * f->linesize[plane]);
            for (int x = 0; x < w; ++x) {
                row[x] = static_cast<uint16_t>(64 + (x * 7 + y * 3 + plane * 100) % 876);
            }
        }
    }
    return f;
}

}  // namespace

// Helpers that find no room for their stacks leave their bands to the calling thread: the
// picture comes out as with them, and nothing is thrown.
TEST(ToneMap, BandsOfHelpersThatCannotStartAreDoneByTheCaller) {
    if (!vela_test::AddressLimitWorks()) {
        GTEST_SKIP() << "the sanitizers' reservations leave no address-space cap to set";
    }
    AVFrame* f = PqPicture();
    ASSERT_NE(f, nullptr);
    const int stride = f->width * 4;
    std::vector<uint8_t> expected(static_cast<size_t>(stride) * f->height);
    ASSERT_TRUE(tonemap::ToSdr(f, expected.data(), stride, true));
    std::vector<uint8_t> got(expected.size());
    const int status = vela_test::InChild([&] {
        if (!vela_test::SetThreadStackSize(size_t{256} << 20) ||
            !vela_test::CapAddressSpace(size_t{32} << 20)) {
            return 10;
        }
        if (!tonemap::ToSdr(f, got.data(), stride, true)) {
            return 11;
        }
        return got == expected ? 0 : 12;
    });
    av_frame_free(&f);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
