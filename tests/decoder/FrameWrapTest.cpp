// VelaAVFrameWrap: shared ownership of one frame, and the pictures it allocates.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "common/VelaAVFrameWrap.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {
// The next allocation through operator new on this thread fails.
thread_local bool tlsFailNextNew = false;
}  // namespace

// Replaces the allocator for the whole program this is linked into, not just these tests. The flag
// is per thread and works once, so other threads keep allocating normally.
void* operator new(size_t size) {
    if (tlsFailNextNew) {
        // Cleared before the throw, so that allocations made while the exception is handled and
        // reported succeed.
        tlsFailNextNew = false;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhaustion here; operator new must return a
    // non-null pointer even for size 0.
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both forms of delete have to hand it
// to free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

// References to a frame's first buffer held by frames (one extra is the test's own).
int FrameRefs(AVBufferRef* extra) {
    // With one live frame the buffer counts 2 and this gives 1; once the frame is freed it gives
    // 0. The extra reference must still be held, since the count is read through it.
    return av_buffer_get_ref_count(extra) - 1;
}

TEST(FrameWrap, EmptyAndBlank) {
    VelaAVFrameWrap empty;
    EXPECT_EQ(empty.GetFrame(), nullptr);
    VelaAVFrameWrap copy = empty;
    EXPECT_EQ(copy.GetFrame(), nullptr);

    VelaAVFrameWrap blank(VelaAVFrameWrap::kBlankFrame);
    ASSERT_NE(blank.GetFrame(), nullptr);
    // A newly allocated AVFrame has format -1 (AV_PIX_FMT_NONE), no size and no planes.
    EXPECT_EQ(blank.GetFormat(), -1);
    EXPECT_EQ(blank.GetWidth(), 0);
    EXPECT_EQ(blank.GetHeight(), 0);
    EXPECT_EQ(blank.GetData(0), nullptr);
}

TEST(FrameWrap, CopiesShareOneFrameFreedOnceByTheLast) {
    for (bool firstGoesFirst : {true, false}) {
        auto* a = new VelaAVFrameWrap(64, 32, AV_PIX_FMT_RGBA);
        ASSERT_NE(a->GetFrame(), nullptr);
        // Keeps the buffer alive after the frame is gone, so the count can still be read at the
        // end.
        AVBufferRef* extra = av_buffer_ref(a->GetFrame()->buf[0]);
        // Starts with a frame of its own, so the assignment has to replace a held frame, not just
        // fill an empty wrapper.
        auto* b = new VelaAVFrameWrap(VelaAVFrameWrap::kBlankFrame);
        *b = *a;
        EXPECT_EQ(a->GetFrame(), b->GetFrame());
        EXPECT_EQ(FrameRefs(extra), 1);  // one frame, not a copy of its pixels
        delete (firstGoesFirst ? a : b);
        EXPECT_EQ(FrameRefs(extra), 1);
        delete (firstGoesFirst ? b : a);
        EXPECT_EQ(FrameRefs(extra), 0);  // freed with its buffers
        av_buffer_unref(&extra);
    }
}

TEST(FrameWrap, SelfAssignmentAndMoves) {
    VelaAVFrameWrap a(16, 16, AV_PIX_FMT_YUV420P);
    AVFrame* f = a.GetFrame();
    AVBufferRef* extra = av_buffer_ref(f->buf[0]);
    VelaAVFrameWrap& alias = a;
    // The wrapper is the sole owner here: an assignment that released the old frame before taking
    // the new one would free the frame it is about to keep.
    a = alias;
    EXPECT_EQ(a.GetFrame(), f);
    EXPECT_EQ(FrameRefs(extra), 1);
    VelaAVFrameWrap moved(std::move(a));
    EXPECT_EQ(moved.GetFrame(), f);
    VelaAVFrameWrap target(VelaAVFrameWrap::kBlankFrame);
    target = std::move(moved);
    EXPECT_EQ(target.GetFrame(), f);
    EXPECT_EQ(FrameRefs(extra), 1);
    // Assigning an empty wrapper drops the last owner, which frees the frame at once.
    target = VelaAVFrameWrap();
    EXPECT_EQ(FrameRefs(extra), 0);
    av_buffer_unref(&extra);
}

TEST(FrameWrap, CopiesMadeAndDroppedOnManyThreads) {
    VelaAVFrameWrap shared(32, 32, AV_PIX_FMT_RGBA);
    AVBufferRef* extra = av_buffer_ref(shared.GetFrame()->buf[0]);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) {
                // Each pass adds two owners and drops both, so four threads change the shared
                // count concurrently. An unbalanced decrement could free the frame while others
                // still use it.
                VelaAVFrameWrap copy = shared;
                VelaAVFrameWrap other;
                other = copy;
            }
        });
    }
    for (auto& t : threads) {
        // The threads use the wrapper by reference, so they must end before the count is read and
        // before it goes out of scope.
        t.join();
    }
    EXPECT_EQ(FrameRefs(extra), 1);
    av_buffer_unref(&extra);
}

// Odd sizes: every row a reader steps to is inside the picture (ASan checks the writes).
TEST(FrameWrap, PicturePlanes) {
    for (auto [w, h] : {std::pair{321, 17}, std::pair{1, 1}, std::pair{1920, 1080}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        VelaAVFrameWrap rgba(w, h, AV_PIX_FMT_RGBA);
        ASSERT_NE(rgba.GetFrame(), nullptr);
        EXPECT_EQ(rgba.GetWidth(), w);
        EXPECT_EQ(rgba.GetHeight(), h);
        EXPECT_EQ(rgba.GetFormat(), AV_PIX_FMT_RGBA);
        EXPECT_GE(rgba.GetLineSize(0), 4 * w);
        EXPECT_EQ(rgba.GetData(1), nullptr);
        for (int y = 0; y < h; ++y) {
            // Rows are a line size apart, which may exceed 4 * w because of padding; only the
            // visible bytes are written.
            std::memset(rgba.GetData(0) + y * rgba.GetLineSize(0), 0x7f, 4 * w);
        }

        VelaAVFrameWrap yuv(w, h, AV_PIX_FMT_YUV420P);
        ASSERT_NE(yuv.GetFrame(), nullptr);
        EXPECT_EQ(yuv.GetFormat(), 0);
        // Chroma sizes round up: 321x17 gives 161x9, and 1x1 still has one chroma sample where
        // plain halving would give none.
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        const int widths[3] = {w, cw, cw}, heights[3] = {h, ch, ch};
        for (int p = 0; p < 3; ++p) {
            ASSERT_NE(yuv.GetData(p), nullptr);
            EXPECT_GE(yuv.GetLineSize(p), widths[p]);
            for (int y = 0; y < heights[p]; ++y) {
                std::memset(yuv.GetData(p) + y * yuv.GetLineSize(p), p, widths[p]);
            }
        }
        EXPECT_EQ(yuv.GetData(3), nullptr);
    }
}

TEST(FrameWrap, FailedPictureAllocationLeavesItEmpty) {
    VelaAVFrameWrap none(0, 0, AV_PIX_FMT_RGBA);
    EXPECT_EQ(none.GetFrame(), nullptr);
    // -1 is AV_PIX_FMT_NONE, for which no picture can be laid out.
    VelaAVFrameWrap badFormat(16, 16, -1);
    EXPECT_EQ(badFormat.GetFrame(), nullptr);
}

}  // namespace

// A frame whose shared count finds no memory: the exception leaves the constructor and the
// AVFrame is freed once (a second free ends the process, in the C library or under ASan).
TEST(FrameWrap, NoMemoryForItsCountFreesTheFrameOnce) {
    for (const bool blank : {true, false}) {
        SCOPED_TRACE(blank);
        // Armed after SCOPED_TRACE, which may allocate itself. FFmpeg's C allocations do not pass
        // through operator new, so the AVFrame can exist by the time this failure strikes.
        tlsFailNextNew = true;
        EXPECT_THROW(blank ? VelaAVFrameWrap(VelaAVFrameWrap::kBlankFrame)
                           : VelaAVFrameWrap(64, 64, AV_PIX_FMT_YUV420P),
                     std::bad_alloc);
        // Disarms the flag in case the constructor never used it; otherwise a later, unrelated
        // allocation would throw.
        tlsFailNextNew = false;
    }
    VelaAVFrameWrap after(64, 64, AV_PIX_FMT_YUV420P);
    EXPECT_NE(after.GetFrame(), nullptr);
}
