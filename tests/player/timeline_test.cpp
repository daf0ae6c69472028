// The timeline's arithmetic and the requests each edit asks for, without threads.
#include <gtest/gtest.h>

#include <cstdint>

#include "player/Timeline.h"

namespace {
ClipDecoder* Dec(uintptr_t n) {
    return reinterpret_cast<ClipDecoder*>(n);
}

// Entries A (length 2), B (3), C (4) from three files, starts 0, 2, 5.
Timeline Abc() {
    Timeline t;
    t.append(Dec(1), 0, 2);
    t.append(Dec(2), 10, 13);
    t.append(Dec(3), 20, 24);
    return t;
}

std::vector<double> Lengths(const Timeline& t) {
    std::vector<double> v;
    for (const ClipEntry& e : t.entries) {
        v.push_back(e.endTime - e.startTime);
    }
    return v;
}
}  // namespace

TEST(Timeline, FirstAppendPlaysFromItsStart) {
    Timeline t;
    Timeline::Actions a = t.append(Dec(1), 10, 25);
    EXPECT_EQ(t.count(), 1);
    EXPECT_EQ(t.clipStarts, std::vector<double>({0}));
    EXPECT_DOUBLE_EQ(t.totalDuration, 15);
    EXPECT_TRUE(a.play);
    EXPECT_TRUE(a.seek);
    EXPECT_EQ(a.seekIndex, 0);
    EXPECT_DOUBLE_EQ(a.seekTime, 10);

    Timeline::Actions b = t.append(Dec(1), 0, 5);
    EXPECT_FALSE(b.play || b.seek);
    EXPECT_EQ(t.clipStarts, std::vector<double>({0, 15}));
}

TEST(Timeline, InsertShiftsStartsAndTheCurrentEntry) {
    Timeline t;
    t.append(Dec(1), 0, 2);
    t.append(Dec(2), 0, 3);
    t.currentIndex = 1;
    Timeline::Actions a = t.insert(0, Dec(3), 1, 5, /*fileTime=*/1.5);
    EXPECT_EQ(t.clipStarts, std::vector<double>({0, 4, 6}));
    EXPECT_DOUBLE_EQ(t.totalDuration, 9);
    EXPECT_EQ(t.currentIndex, 2);
    ASSERT_TRUE(a.setProgramme);
    EXPECT_DOUBLE_EQ(a.programme, 6 + 1.5);

    // At the end it appends; beyond it nothing changes.
    EXPECT_TRUE(t.insert(3, Dec(4), 0, 1, 0).done);
    EXPECT_EQ(t.clipStarts.back(), 9);
    EXPECT_FALSE(t.insert(5, Dec(4), 0, 1, 0).done);
    EXPECT_FALSE(t.insert(-1, Dec(4), 0, 1, 0).done);
    EXPECT_EQ(t.count(), 4);

    Timeline empty;
    Timeline::Actions first = empty.insert(0, Dec(1), 3, 4, 0);
    EXPECT_TRUE(first.play && first.seek);
    EXPECT_DOUBLE_EQ(first.seekTime, 3);
}

TEST(Timeline, RemoveCases) {
    Timeline t = Abc();
    t.currentIndex = 2;
    EXPECT_FALSE(t.remove(3, 0).done);
    EXPECT_FALSE(t.remove(-1, 0).done);

    Timeline::Actions before = t.remove(0, /*fileTime=*/21);  // before the playing entry
    EXPECT_EQ(before.release, Dec(1));
    EXPECT_EQ(t.currentIndex, 1);
    EXPECT_EQ(t.clipStarts, std::vector<double>({0, 3}));
    EXPECT_DOUBLE_EQ(before.programme, 3 + 1);

    Timeline::Actions playing = t.remove(1, 21);  // the playing entry, one remains
    EXPECT_TRUE(playing.pause && playing.seek && playing.audioTimeZero);
    EXPECT_EQ(playing.seekIndex, 0);
    EXPECT_DOUBLE_EQ(playing.seekTime, 10);
    EXPECT_TRUE(playing.setProgramme);
    EXPECT_DOUBLE_EQ(playing.programme, 0);

    t.currentIndex = 0;
    Timeline::Actions last = t.remove(0, 0);  // the only entry
    EXPECT_TRUE(last.pause);
    EXPECT_FALSE(last.seek || last.audioTimeZero);
    EXPECT_EQ(t.currentIndex, 0);
    EXPECT_DOUBLE_EQ(t.totalDuration, 0);
    EXPECT_TRUE(t.entries.empty() && t.clipStarts.empty());
}

TEST(Timeline, SwapMovesOneEntry) {
    struct Case {
        int from, to;
        std::vector<double> lengths, starts;
        int current;  // where entry 1 (B, playing) ends up
    } cases[] = {
        {0, 2, {3, 2, 4}, {0, 3, 5}, 0}, {2, 0, {4, 2, 3}, {0, 4, 6}, 2},
        {1, 1, {2, 3, 4}, {0, 2, 5}, 1}, {1, 2, {2, 3, 4}, {0, 2, 5}, 1},
        {0, 3, {3, 4, 2}, {0, 3, 7}, 0}, {1, 3, {2, 4, 3}, {0, 2, 6}, 2},
    };
    for (const Case& c : cases) {
        Timeline t = Abc();
        t.currentIndex = 1;
        Timeline::Actions a = t.swap(c.from, c.to, /*fileTime=*/11);
        SCOPED_TRACE(testing::Message() << "swap " << c.from << " " << c.to);
        EXPECT_EQ(Lengths(t), c.lengths);
        EXPECT_EQ(t.clipStarts, c.starts);
        EXPECT_DOUBLE_EQ(t.totalDuration, 9);
        EXPECT_EQ(t.currentIndex, c.current);
        EXPECT_FALSE(a.seek || a.play || a.pause);
        if (a.setProgramme) {
            EXPECT_DOUBLE_EQ(a.programme, t.clipStarts[t.currentIndex] + 1);
        }
    }
}

TEST(Timeline, SplitThenMergeRestores) {
    Timeline t;
    t.append(Dec(7), 10, 25);
    t.currentIndex = 0;
    Timeline::Actions s = t.split(0, 12);
    EXPECT_EQ(s.addRef, Dec(7));
    ASSERT_EQ(t.count(), 2);
    EXPECT_DOUBLE_EQ(t.entries[0].endTime, 12);
    EXPECT_DOUBLE_EQ(t.entries[1].startTime, 12);
    EXPECT_DOUBLE_EQ(t.entries[1].endTime, 25);
    EXPECT_EQ(t.clipStarts, std::vector<double>({0, 2}));
    EXPECT_DOUBLE_EQ(t.totalDuration, 15);
    EXPECT_TRUE(s.seek);
    EXPECT_EQ(s.seekIndex, 1);
    EXPECT_DOUBLE_EQ(s.seekTime, 12);

    // The playing half is the second; after the merge the index follows at once.
    t.currentIndex = 1;
    Timeline::Actions m = t.merge(0, /*fileTime=*/13);
    EXPECT_EQ(m.release, Dec(7));
    ASSERT_EQ(t.count(), 1);
    EXPECT_DOUBLE_EQ(t.entries[0].endTime, 25);
    EXPECT_EQ(t.currentIndex, 0);
    EXPECT_TRUE(m.seek);
    EXPECT_EQ(m.seekIndex, 0);
    EXPECT_DOUBLE_EQ(m.seekTime, 13);
}

TEST(Timeline, MergeOfTwoFilesAndOutOfRangeIndicesChangeNothing) {
    Timeline t = Abc();
    t.currentIndex = 0;
    const Timeline before = t;
    EXPECT_TRUE(t.merge(0, 0).done);  // different files: a no-op
    EXPECT_FALSE(t.merge(2, 0).done);
    EXPECT_FALSE(t.merge(-1, 0).done);
    EXPECT_FALSE(t.split(3, 0).done);
    EXPECT_FALSE(t.split(-1, 0).done);
    EXPECT_FALSE(t.swap(3, 0, 0).done);
    EXPECT_FALSE(t.swap(0, 4, 0).done);
    EXPECT_FALSE(t.swap(-1, 0, 0).done);
    EXPECT_EQ(Lengths(t), Lengths(before));
    EXPECT_EQ(t.clipStarts, before.clipStarts);
    EXPECT_EQ(t.currentIndex, 0);
}

TEST(Timeline, ProgrammeTimeLookup) {
    Timeline t = Abc();
    struct Case {
        double programme;
        int index;
        double fileTime;
    } cases[] = {
        {0, 0, 0}, {1.5, 0, 1.5}, {2, 1, 10}, {4.9, 1, 12.9}, {-1, 0, -1}, {9, 2, 24}, {12, 2, 27},
    };
    for (const Case& c : cases) {
        int index = -1;
        double fileTime = 0;
        ASSERT_TRUE(t.lookup(c.programme, &index, &fileTime));
        EXPECT_EQ(index, c.index) << c.programme;
        EXPECT_NEAR(fileTime, c.fileTime, 1e-9) << c.programme;
    }
    Timeline empty;
    int i;
    double f;
    EXPECT_FALSE(empty.lookup(1, &i, &f));
}
