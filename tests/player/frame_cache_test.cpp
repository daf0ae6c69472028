// The frame cache on its own: references not copies, order links, the seek lookup, and
// eviction by distance from the playhead within a byte limit, room reserved out of it.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "player/FrameCache.h"
#include "support/AddressLimit.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace {

// A 64x64 yuv420p frame whose first byte tells it apart.
VelaAVFrameWrap Frame(int mark) {
    VelaAVFrameWrap f(64, 64, AV_PIX_FMT_YUV420P);
    f.GetFrame()->data[0][0] = static_cast<uint8_t>(mark);
    return f;
}

int64_t OneFrameBytes() {
    FrameCache c;
    c.Put(nullptr, 0, Frame(0));
    return c.Bytes();
}

// Two decoders: only their addresses are keys.
char kDecoderA;
char kDecoderB;

}  // namespace

TEST(FrameCache, KeepsReferencesOfTheDecodedBuffers) {
    FrameCache c;
    const VelaAVFrameWrap f = Frame(7);
    c.Put(&kDecoderA, 0.04, f);
    VelaAVFrameWrap got;
    ASSERT_TRUE(c.Get(&kDecoderA, 0.04, &got));
    // Another AVFrame over the same pixels: no copy, and the holder may change its own fields.
    EXPECT_NE(got.GetFrame(), f.GetFrame());
    EXPECT_EQ(got.GetFrame()->data[0], f.GetFrame()->data[0]);
    EXPECT_FALSE(c.Get(&kDecoderB, 0.04, &got));  // keyed by decoder too
    EXPECT_FALSE(c.Get(&kDecoderA, 0.08, &got));
}

TEST(FrameCache, LinksGiveNeighboursAndTheFrameASeekShows) {
    FrameCache c;
    // Frames at 0.0, 0.04, 0.08 decoded in one run; 0.2 kept without a known predecessor.
    for (const double t : {0.0, 0.04, 0.08, 0.2}) {
        c.Put(&kDecoderA, t, Frame(static_cast<int>(t * 100)));
    }
    c.Link(&kDecoderA, 0.0, 0.04);
    c.Link(&kDecoderA, 0.04, 0.08);
    double t = 0;
    ASSERT_TRUE(c.Previous(&kDecoderA, 0.08, &t));
    EXPECT_EQ(t, 0.04);
    ASSERT_TRUE(c.Next(&kDecoderA, 0.0, &t));
    EXPECT_EQ(t, 0.04);
    EXPECT_FALSE(c.Previous(&kDecoderA, 0.0, &t));

    struct Case {
        double target;
        bool found;
        double frame;
    };
    for (const Case k : {Case{0.04, true, 0.04}, Case{0.05, true, 0.08}, Case{0.03, true, 0.04},
                         // nothing known about what lies between 0.08 and 0.2
                         Case{0.1, false, 0}, Case{0.2, false, 0}, Case{0.0, false, 0}}) {
        VelaAVFrameWrap f;
        EXPECT_EQ(c.FindForSeek(&kDecoderA, k.target, &t, &f), k.found) << k.target;
        if (k.found) {
            EXPECT_EQ(t, k.frame) << k.target;
            EXPECT_EQ(f.GetFrame()->data[0][0], static_cast<int>(k.frame * 100)) << k.target;
        }
    }
}

TEST(FrameCache, EvictsFarthestFromThePlayheadWithinItsLimit) {
    const int64_t one = OneFrameBytes();
    FrameCache c;
    c.SetLimit(4 * one);
    c.SetPlayhead(&kDecoderA, 0.5);
    c.Put(&kDecoderB, 0.5, Frame(1));  // another decoder's frame goes first
    for (int i = 0; i <= 8; ++i) {
        c.Put(&kDecoderA, i * 0.1, Frame(i));
        c.Link(&kDecoderA, (i - 1) * 0.1, i * 0.1);
        EXPECT_LE(c.Bytes(), 4 * one);
    }
    VelaAVFrameWrap f;
    EXPECT_FALSE(c.Get(&kDecoderB, 0.5, &f));
    // Four frames stay, the nearest the playhead: 0.4 to 0.7.
    int kept = 0;
    for (int i = 0; i <= 8; ++i) {
        if (c.Get(&kDecoderA, i * 0.1, &f)) {
            ++kept;
            EXPECT_LE(std::abs(i * 0.1 - 0.5), 0.2 + 1e-9) << i;
        }
    }
    EXPECT_EQ(kept, 4);
    // The order stays known where the pixels went.
    double t = 0;
    EXPECT_TRUE(c.Previous(&kDecoderA, 0.1, &t));

    c.SetLimit(0);  // off: nothing kept, nothing taken
    EXPECT_EQ(c.Bytes(), 0);
    EXPECT_FALSE(c.Enabled());
    c.Put(&kDecoderA, 0.5, Frame(5));
    EXPECT_FALSE(c.Get(&kDecoderA, 0.5, &f));
}

TEST(FrameCache, DropLetsOneDecodersFramesGo) {
    FrameCache c;
    c.Put(&kDecoderA, 0.1, Frame(1));
    c.Put(&kDecoderB, 0.1, Frame(2));
    c.Drop(&kDecoderA);
    VelaAVFrameWrap f;
    EXPECT_FALSE(c.Get(&kDecoderA, 0.1, &f));
    EXPECT_TRUE(c.Get(&kDecoderB, 0.1, &f));
    EXPECT_EQ(c.Frames(), 1);
}

// Playing forwards lets the frames behind a window go: their pixels only, so steps still know
// their order; another decoder's frames stay.
TEST(FrameCache, DropBeforeLetsEarlierPixelsGoAndKeepsTheirOrder) {
    FrameCache c;
    const int64_t one = OneFrameBytes();
    for (const double t : {0.0, 0.04, 0.08, 0.12}) {
        c.Put(&kDecoderA, t, Frame(static_cast<int>(t * 100)));
    }
    c.Link(&kDecoderA, 0.0, 0.04);
    c.Link(&kDecoderA, 0.04, 0.08);
    c.Put(&kDecoderB, 0.0, Frame(9));
    c.DropBefore(&kDecoderA, 0.08);
    EXPECT_FALSE(c.Has(&kDecoderA, 0.0));
    EXPECT_FALSE(c.Has(&kDecoderA, 0.04));
    EXPECT_TRUE(c.Has(&kDecoderA, 0.08));  // at the bound: kept
    EXPECT_TRUE(c.Has(&kDecoderB, 0.0));
    double t = 0;
    ASSERT_TRUE(c.Previous(&kDecoderA, 0.08, &t));
    EXPECT_EQ(t, 0.04);
    EXPECT_EQ(c.Frames(), 3);
    EXPECT_EQ(c.Bytes(), 3 * one);
    c.DropBefore(&kDecoderB, 1.0);
    EXPECT_EQ(c.Frames(), 2);
}

// Room reserved for frames held elsewhere: the cache's own frames farthest from the playhead
// make way, new ones that do not fit beside it are not kept, and the peak counts both.
TEST(FrameCache, ReservedRoomComesOutOfTheLimit) {
    const int64_t one = OneFrameBytes();
    FrameCache c;
    c.SetLimit(4 * one);
    c.SetPlayhead(&kDecoderA, 0.0);
    for (int i = 0; i < 4; ++i) {
        c.Put(&kDecoderA, i * 0.1, Frame(i));
    }
    c.Reserve(3 * one);
    EXPECT_EQ(c.Frames(), 1);
    VelaAVFrameWrap f;
    EXPECT_TRUE(c.Get(&kDecoderA, 0.0, &f));  // the one at the playhead stays
    c.Reserve(4 * one);
    EXPECT_EQ(c.Frames(), 0);
    c.Put(&kDecoderA, 0.5, Frame(5));
    EXPECT_FALSE(c.Has(&kDecoderA, 0.5));
    EXPECT_EQ(c.PeakBytes(), 4 * one);
    c.Reserve(0);  // the room goes back
    c.Put(&kDecoderA, 0.5, Frame(5));
    EXPECT_TRUE(c.Has(&kDecoderA, 0.5));
}

// Under an address-space cap with less than the cache's reserve left, frames kept make way for
// decoding: a cache far below its limit lets its frames go as they come; with the room given
// back it keeps them all again.
TEST(FrameCache, GivesWayWhenTheAddressSpaceRunsShort) {
    if (!vela_test::AddressLimitWorks()) {
        GTEST_SKIP() << "the sanitizers' reservations leave no address-space cap to set";
    }
    const int status = vela_test::InChild([] {
        std::vector<VelaAVFrameWrap> frames;
        for (int i = 0; i < 20; ++i) {
            frames.push_back(Frame(i));
        }
        FrameCache c;
        c.SetPlayhead(&kDecoderA, 1.0);
        if (!vela_test::CapAddressSpace(FrameCache::kAddressSpaceKept / 2)) {
            return 10;
        }
        for (int i = 0; i < 20; ++i) {
            c.Put(&kDecoderA, i * 0.04, frames[i]);
        }
        const int64_t kept = c.Frames();
        vela_test::CapAddressSpace(0);
        for (int i = 0; i < 20; ++i) {
            c.Put(&kDecoderA, i * 0.04, frames[i]);
        }
        std::fprintf(stderr, "kept under the cap %lld, then %lld\n", static_cast<long long>(kept),
                     static_cast<long long>(c.Frames()));
        return kept <= 1 && c.Frames() == 20 ? 0 : 11;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
