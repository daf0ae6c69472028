// The pre-roll's state without its thread: a continuation prepared and offered its frame, and
// which takes it gets. A prepared entry is taken only for its own entry and under the serial
// it was made for.
#include <gtest/gtest.h>

#include <cstdint>

#include "player/Preroller.h"

namespace {
PrerollHooks NoHooks() {
    return {[] { return true; }, [] {}, [](const char*) {}};
}

MediaSource* Source(uintptr_t n) {
    return reinterpret_cast<MediaSource*>(n);
}
ClipDecoder* Decoder(uintptr_t n) {
    return reinterpret_cast<ClipDecoder*>(n);
}

// Entry 1 (identity 7) from 2 s of source 1, continuing decoder 1, under serial 5.
Preroll Continuation() {
    Preroll p;
    p.state = Preroll::State::AwaitFrame;
    p.index = 1;
    p.entry = 7;
    p.serial = 5;
    p.source = Source(1);
    p.start = 2;
    p.decoder = Decoder(1);
    return p;
}
}  // namespace

TEST(Preroller, ContinuationIsReadyOnceOfferedItsFirstFrame) {
    Preroller preroller(NoHooks());
    preroller.Prepare(Continuation());
    EXPECT_EQ(preroller.ReadyIndex(), -1);
    // Not the next entry, another decoder, or a frame before the in point: nothing is kept.
    preroller.OfferContinuation(2, Decoder(1), 2.0, VelaAVFrameWrap());
    preroller.OfferContinuation(1, Decoder(2), 2.0, VelaAVFrameWrap());
    preroller.OfferContinuation(1, Decoder(1), 1.9, VelaAVFrameWrap());
    EXPECT_FALSE(preroller.ReadyFor(1));
    preroller.OfferContinuation(1, Decoder(1), 2.04, VelaAVFrameWrap());
    EXPECT_TRUE(preroller.ReadyFor(1));
    EXPECT_EQ(preroller.ReadyIndex(), 1);
    Preroll left;
    EXPECT_EQ(preroller.Discard(&left), nullptr);  // nothing is being sought
    EXPECT_EQ(left.source, Source(1));             // the reference comes back with it
    EXPECT_EQ(preroller.ReadyIndex(), -1);
}

TEST(Preroller, TakenOnlyForItsEntryAndSerial) {
    struct Case {
        const char* what;
        int index;
        uint64_t entry;
        uintptr_t source;
        double start;
        uint64_t serial;
        bool taken;
    };
    const Case cases[] = {
        {"the entry it was made for", 1, 7, 1, 2, 5, true},
        // A seek the worker took since: the prepared entry belongs to a replaced request.
        {"older serial", 1, 7, 1, 2, 6, false},
        // An edit put another entry of the same file and in point at that index.
        {"another entry at its index", 1, 8, 1, 2, 5, false},
        {"the entry moved", 2, 7, 1, 2, 5, false},
        {"another in point", 1, 7, 1, 3, 5, false},
        {"another file", 1, 7, 2, 2, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Preroller preroller(NoHooks());
        preroller.Prepare(Continuation());
        preroller.OfferContinuation(1, Decoder(1), 2.0, VelaAVFrameWrap());
        Preroll p;
        EXPECT_EQ(preroller.Take(c.index, c.entry, Source(c.source), c.start, c.serial, &p),
                  c.taken);
        EXPECT_EQ(p.source, c.taken ? Source(1) : nullptr);
        // Refused, it stays for the worker to drop; taken, nothing is left.
        EXPECT_EQ(preroller.ReadyIndex(), c.taken ? -1 : 1);
        Preroll left;
        preroller.Discard(&left);
    }
}
