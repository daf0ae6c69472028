// The timeline's arithmetic, the requests each edit asks for, and how queued commands merge,
// without threads.
#include <gtest/gtest.h>

#include <cstdint>

#include "player/PlayerCommand.h"
#include "player/Timeline.h"

namespace {
MediaSource* Dec(uintptr_t n) {
    return reinterpret_cast<MediaSource*>(n);
}

// Entries A (length 2), B (3), C (4) from three files, starts 0, 2, 5.
Timeline Abc() {
    Timeline t;
    t.Append(Dec(1), 0, 2);
    t.Append(Dec(2), 10, 13);
    t.Append(Dec(3), 20, 24);
    return t;
}

std::vector<double> Lengths(const Timeline& t) {
    std::vector<double> v;
    for (const ClipEntry& e : t.Entries()) {
        v.push_back(e.endTime - e.startTime);
    }
    return v;
}
}  // namespace

TEST(Timeline, FirstAppendPlaysFromItsStart) {
    Timeline t;
    Timeline::Actions a = t.Append(Dec(1), 10, 25);
    EXPECT_EQ(t.Count(), 1);
    EXPECT_EQ(t.ClipStarts(), std::vector<double>({0}));
    EXPECT_DOUBLE_EQ(t.TotalDuration(), 15);
    EXPECT_TRUE(a.play);
    EXPECT_TRUE(a.seek);
    EXPECT_EQ(a.seekIndex, 0);
    EXPECT_DOUBLE_EQ(a.seekTime, 10);

    Timeline::Actions b = t.Append(Dec(1), 0, 5);
    EXPECT_FALSE(b.play || b.seek);
    EXPECT_EQ(t.ClipStarts(), std::vector<double>({0, 15}));
}

TEST(Timeline, InsertShiftsStartsAndTheCurrentEntry) {
    Timeline t;
    t.Append(Dec(1), 0, 2);
    t.Append(Dec(2), 0, 3);
    t.PlayAt(1, 1.5);
    Timeline::Actions a = t.Insert(0, Dec(3), 1, 5);
    EXPECT_EQ(t.ClipStarts(), std::vector<double>({0, 4, 6}));
    EXPECT_DOUBLE_EQ(t.TotalDuration(), 9);
    EXPECT_EQ(t.CurrentIndex(), 2);
    EXPECT_FALSE(a.seek);
    EXPECT_DOUBLE_EQ(t.ProgrammeTime(), 6 + 1.5);

    // At the end it appends; beyond it nothing changes.
    EXPECT_TRUE(t.Insert(3, Dec(4), 0, 1).done);
    EXPECT_EQ(t.ClipStarts().back(), 9);
    EXPECT_FALSE(t.Insert(5, Dec(4), 0, 1).done);
    EXPECT_FALSE(t.Insert(-1, Dec(4), 0, 1).done);
    EXPECT_EQ(t.Count(), 4);

    Timeline empty;
    Timeline::Actions first = empty.Insert(0, Dec(1), 3, 4);
    EXPECT_TRUE(first.play && first.seek);
    EXPECT_DOUBLE_EQ(first.seekTime, 3);
}

TEST(Timeline, RemoveCases) {
    Timeline t = Abc();
    t.PlayAt(2, 21);
    EXPECT_FALSE(t.Remove(3).done);
    EXPECT_FALSE(t.Remove(-1).done);

    Timeline::Actions before = t.Remove(0);  // before the playing entry
    EXPECT_EQ(before.release, Dec(1));
    EXPECT_EQ(t.CurrentIndex(), 1);
    EXPECT_EQ(t.ClipStarts(), std::vector<double>({0, 3}));
    EXPECT_DOUBLE_EQ(t.ProgrammeTime(), 3 + 1);

    Timeline::Actions playing = t.Remove(1);  // the playing entry, one remains
    EXPECT_TRUE(playing.pause && playing.seek && playing.audioTimeZero);
    EXPECT_EQ(playing.seekIndex, 0);
    EXPECT_DOUBLE_EQ(playing.seekTime, 10);
    EXPECT_DOUBLE_EQ(t.ProgrammeTime(), 0);

    t.PlayAt(0, t.CurrentFileTime());
    Timeline::Actions last = t.Remove(0);  // the only entry
    EXPECT_TRUE(last.pause);
    EXPECT_FALSE(last.seek || last.audioTimeZero);
    EXPECT_EQ(t.CurrentIndex(), 0);
    EXPECT_DOUBLE_EQ(t.TotalDuration(), 0);
    EXPECT_TRUE(t.Entries().empty() && t.ClipStarts().empty());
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
        t.PlayAt(1, 11);
        Timeline::Actions a = t.Swap(c.from, c.to);
        SCOPED_TRACE(testing::Message() << "swap " << c.from << " " << c.to);
        EXPECT_EQ(Lengths(t), c.lengths);
        EXPECT_EQ(t.ClipStarts(), c.starts);
        EXPECT_DOUBLE_EQ(t.TotalDuration(), 9);
        EXPECT_EQ(t.CurrentIndex(), c.current);
        EXPECT_FALSE(a.seek || a.play || a.pause);
        EXPECT_DOUBLE_EQ(t.ProgrammeTime(), t.ClipStarts()[t.CurrentIndex()] + 1);
    }
}

TEST(Timeline, SplitThenMergeRestores) {
    Timeline t;
    t.Append(Dec(7), 10, 25);
    t.PlayAt(0, t.CurrentFileTime());
    Timeline::Actions s = t.Split(0, 12);
    EXPECT_EQ(s.addRef, Dec(7));
    ASSERT_EQ(t.Count(), 2);
    EXPECT_DOUBLE_EQ(t.Entries()[0].endTime, 12);
    EXPECT_DOUBLE_EQ(t.Entries()[1].startTime, 12);
    EXPECT_DOUBLE_EQ(t.Entries()[1].endTime, 25);
    EXPECT_EQ(t.ClipStarts(), std::vector<double>({0, 2}));
    EXPECT_DOUBLE_EQ(t.TotalDuration(), 15);
    EXPECT_TRUE(s.seek);
    EXPECT_EQ(s.seekIndex, 1);
    EXPECT_DOUBLE_EQ(s.seekTime, 12);

    // The playing half is the second; after the merge the index follows at once.
    t.PlayAt(1, 13);
    Timeline::Actions m = t.Merge(0);
    EXPECT_EQ(m.release, Dec(7));
    ASSERT_EQ(t.Count(), 1);
    EXPECT_DOUBLE_EQ(t.Entries()[0].endTime, 25);
    EXPECT_EQ(t.CurrentIndex(), 0);
    EXPECT_TRUE(m.seek);
    EXPECT_EQ(m.seekIndex, 0);
    EXPECT_DOUBLE_EQ(m.seekTime, 13);
}

TEST(Timeline, MergeOfTwoFilesAndOutOfRangeIndicesChangeNothing) {
    Timeline t = Abc();
    t.PlayAt(0, t.CurrentFileTime());
    const Timeline before = t;
    EXPECT_TRUE(t.Merge(0).done);  // different files: a no-op
    EXPECT_FALSE(t.Merge(2).done);
    EXPECT_FALSE(t.Merge(-1).done);
    EXPECT_FALSE(t.Split(3, 0).done);
    EXPECT_FALSE(t.Split(-1, 0).done);
    EXPECT_FALSE(t.Swap(3, 0).done);
    EXPECT_FALSE(t.Swap(0, 4).done);
    EXPECT_FALSE(t.Swap(-1, 0).done);
    EXPECT_EQ(Lengths(t), Lengths(before));
    EXPECT_EQ(t.ClipStarts(), before.ClipStarts());
    EXPECT_EQ(t.CurrentIndex(), 0);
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
        ASSERT_TRUE(t.Lookup(c.programme, &index, &fileTime));
        EXPECT_EQ(index, c.index) << c.programme;
        EXPECT_NEAR(fileTime, c.fileTime, 1e-9) << c.programme;
    }
    Timeline empty;
    int i;
    double f;
    EXPECT_FALSE(empty.Lookup(1, &i, &f));
}

TEST(Timeline, QueuedSeekShowsItsTargetBeforeTheEntryChanges) {
    Timeline t = Abc();
    t.PlayAt(0, 1.5);
    EXPECT_DOUBLE_EQ(t.ProgrammeTime(), 1.5);
    t.SeekTo(2, 21);  // the worker has not changed entry yet
    const Timeline::Position p = t.CurrentPosition();
    EXPECT_EQ(p.index, 0);
    EXPECT_DOUBLE_EQ(p.fileTime, 21);
    EXPECT_DOUBLE_EQ(p.programmeTime, 5 + 1);
    // A time report (the clock's timer, the end of the worker's batch) takes the programme time
    // again before the entry changes: from the seek's entry, not from entry 0 with a time of
    // C's file (21, past the programme's end).
    t.FollowCurrent();
    EXPECT_DOUBLE_EQ(t.ProgrammeTime(), 5 + 1);
    t.Enter(2, 21);
    t.FollowCurrent();
    EXPECT_EQ(t.CurrentPosition().index, 2);
    EXPECT_DOUBLE_EQ(t.CurrentPosition().fileTime, 21);
    EXPECT_DOUBLE_EQ(t.ProgrammeTime(), 5 + 1);
}

// Whatever moves the position between a seek's request and the worker's entering its entry,
// the file time and the entry the programme time is taken from stay a pair.
TEST(Timeline, PositionStaysOnePairWhileASeekWaits) {
    struct Case {
        const char* name;
        void (*between)(Timeline&);  // after SeekTo(2, 21), before Enter(2, 21)
        double fileTime, programmeTime;
    };
    const Case cases[] = {
        // The clock of the entry left behind hands on a frame: the position is entry 0's until
        // the worker enters C at the seek's time.
        {"FrameOfTheEntryLeft", [](Timeline& t) { t.MoveTo(1.8); }, 21, 6},
        // A second request to C comes before the worker performs the first: its time stays.
        {"LaterSeekToTheSameEntry", [](Timeline& t) { t.SeekTo(2, 23); }, 23, 8},
        // A request to B comes while the worker performs the one to C: B's time stays, and
        // the programme time is B's until that seek is performed too.
        {"LaterSeekToAnotherEntry", [](Timeline& t) { t.SeekTo(1, 11); }, 11, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Timeline t = Abc();
        t.PlayAt(0, 1.5);
        t.SeekTo(2, 21);
        c.between(t);
        t.FollowCurrent();
        EXPECT_GE(t.ProgrammeTime(), 0);
        EXPECT_LE(t.ProgrammeTime(), t.TotalDuration());
        t.Enter(2, 21);
        t.FollowCurrent();
        EXPECT_DOUBLE_EQ(t.CurrentFileTime(), c.fileTime);
        EXPECT_DOUBLE_EQ(t.ProgrammeTime(), c.programmeTime);
    }
}

// Requests queued before the worker runs merge with the last queued command: seeks collapse,
// and steps add up with sign.
TEST(CommandQueue, RequestsMergeWithTheLastCommand) {
    enum Op { Seek, Back, Forward };
    struct Case {
        const char* what;
        std::vector<Op> ops;
        std::vector<PlayerCommand> queued;  // seeks go to (their position in ops, 0.5 * it)
    } cases[] = {
        {"seeks", {Seek, Seek, Seek}, {{CommandSeek, 2, 1.0}}},
        {"back back forward", {Back, Back, Forward}, {{CommandStepBack, 1, 0}}},
        {"back forward forward", {Back, Forward, Forward}, {{CommandStepForward, 1, 0}}},
        {"forward back back back", {Forward, Back, Back, Back}, {{CommandStepBack, 2, 0}}},
        {"forward back", {Forward, Back}, {{CommandStepForward, 0, 0}}},
        {"back forward", {Back, Forward}, {{CommandStepBack, 0, 0}}},
        {"seek between steps",
         {Back, Seek, Forward, Forward, Seek},
         {{CommandStepBack, 1, 0},
          {CommandSeek, 1, 0.5},
          {CommandStepForward, 2, 0},
          {CommandSeek, 4, 2.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CommandQueue q;
        int appended = 0;
        for (size_t i = 0; i < c.ops.size(); ++i) {
            if (c.ops[i] == Seek) {
                q.QueueSeek(static_cast<int>(i), 0.5 * static_cast<double>(i));
            } else if (q.QueueStep(c.ops[i] == Back ? CommandStepBack : CommandStepForward)) {
                ++appended;
            }
        }
        std::vector<PlayerCommand> got;
        PlayerCommand cmd;
        while (q.Pop(&cmd)) {
            got.push_back(cmd);
        }
        ASSERT_EQ(got.size(), c.queued.size());
        int steps = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].code, c.queued[i].code) << i;
            EXPECT_EQ(got[i].argument, c.queued[i].argument) << i;
            EXPECT_DOUBLE_EQ(got[i].time, c.queued[i].time) << i;
            steps += got[i].code != CommandSeek;
        }
        EXPECT_EQ(appended, steps);  // the worker is woken once per step command
    }
}

// The seek a running seek may take over as it decodes: only a plain seek at the front of the
// queue into the same entry, at the time peeked; once taken, the worker drops it where it pops
// it, but a seek merged into it afterwards (a later request) still runs.
TEST(CommandQueue, FrontSeekIsTakenOnceAndALaterSeekStillRuns) {
    CommandQueue q;
    FrontSeek front;
    q.QueueStep(CommandStepForward);
    q.QueueSeek(0, 2.0, false, 7, 1);
    front.Publish(q);
    double t = 0;
    EXPECT_FALSE(front.Peek(7, &t)) << "a step is next";
    PlayerCommand cmd;
    ASSERT_TRUE(q.Pop(&cmd));
    front.Publish(q);
    EXPECT_FALSE(front.Peek(8, &t)) << "another entry";
    ASSERT_TRUE(front.Peek(7, &t));
    EXPECT_DOUBLE_EQ(t, 2.0);
    uint64_t serial = 0;
    EXPECT_FALSE(front.Take(7, 2.5, &serial)) << "not the time peeked";
    ASSERT_TRUE(front.Take(7, 2.0, &serial));
    EXPECT_EQ(serial, 1u);
    EXPECT_FALSE(front.Take(7, 2.0, &serial)) << "taken once";

    PlayerCommand taken;
    ASSERT_TRUE(q.Front(&taken));
    EXPECT_TRUE(front.WasTaken(taken));
    q.QueueSeek(0, 3.0, false, 7, 2);  // merges into the taken one
    ASSERT_TRUE(q.Pop(&cmd));
    EXPECT_DOUBLE_EQ(cmd.time, 3.0);
    EXPECT_FALSE(front.WasTaken(cmd));

    q.QueueSeek(0, 4.0, true, 7, 3);
    front.Publish(q);
    EXPECT_FALSE(front.Peek(7, &t)) << "a seek to the last frame before its time runs alone";
}

// Neighbours of one file that are not halves of a split: the merged entry keeps the programme's
// arithmetic (the entries after it move with its new length), and a merge that would end before
// it starts, or a cut outside its entry, changes nothing.
TEST(Timeline, MergeAndSplitKeepEveryEntryAStretchOfItsFile) {
    Timeline t;
    t.Append(Dec(1), 2, 4);  // 2 s
    t.Append(Dec(1), 5, 7);  // 2 s, a gap of 1 s in the file after the first
    t.Append(Dec(2), 0, 3);
    t.PlayAt(2, 1);
    t.Merge(0);
    ASSERT_EQ(t.Count(), 2);
    EXPECT_DOUBLE_EQ(t.Entries()[0].endTime, 7);
    EXPECT_EQ(t.ClipStarts(), std::vector<double>({0, 5}));
    EXPECT_DOUBLE_EQ(t.TotalDuration(), 8);
    EXPECT_EQ(t.CurrentIndex(), 1);
    EXPECT_DOUBLE_EQ(t.ProgrammeTime(), 6);

    Timeline r;
    r.Append(Dec(1), 5, 7);
    r.Append(Dec(1), 1, 3);  // ends before the first starts
    r.PlayAt(0, r.CurrentFileTime());
    const Timeline before = r;
    EXPECT_EQ(r.Merge(0).release, nullptr);
    for (double cut : {5.0, 7.0, 4.0, 9.0}) {
        EXPECT_FALSE(r.Split(0, cut).addRef) << cut;
    }
    EXPECT_EQ(Lengths(r), Lengths(before));
    EXPECT_EQ(r.ClipStarts(), before.ClipStarts());
    EXPECT_DOUBLE_EQ(r.TotalDuration(), before.TotalDuration());
}

// A new entry's times are file times: a start below 0 is 0 and an end before the start is the
// start, so no entry has a negative length and the duration is what plays. Entries of no
// length are passed over by the neighbour lookups and by a programme time at the end.
TEST(Timeline, ReversedAndNegativeTimesMakeEntriesOfNoLength) {
    Timeline t;
    t.Append(Dec(1), 0, 2);
    t.Append(Dec(2), 5, 3);      // reversed: empty at 5
    t.Insert(2, Dec(3), -1, 1);  // from 0
    t.Append(Dec(1), -3, -2);    // empty at 0
    EXPECT_EQ(Lengths(t), std::vector<double>({2, 0, 1, 0}));
    EXPECT_DOUBLE_EQ(t.Entries()[1].startTime, 5);
    EXPECT_DOUBLE_EQ(t.Entries()[2].startTime, 0);
    EXPECT_EQ(t.ClipStarts(), std::vector<double>({0, 2, 2, 3}));
    EXPECT_DOUBLE_EQ(t.TotalDuration(), 3);

    EXPECT_EQ(t.NextPlayable(0), 2);
    EXPECT_EQ(t.NextPlayable(2), -1);
    EXPECT_EQ(t.PreviousPlayable(2), 0);
    EXPECT_EQ(t.PreviousPlayable(0), -1);
    int index = -1;
    double fileTime = 0;
    ASSERT_TRUE(t.Lookup(2, &index, &fileTime));
    EXPECT_EQ(index, 2);  // the empty entry at 2 s is passed over
    EXPECT_DOUBLE_EQ(fileTime, 0);
    ASSERT_TRUE(t.Lookup(3.5, &index, &fileTime));
    EXPECT_EQ(index, 2);  // past the end: in the last entry that plays
    EXPECT_DOUBLE_EQ(fileTime, 1.5);
}

// Removing the last entry leaves a duration of exactly 0 and pauses, also before the worker
// made the first entry current.
TEST(Timeline, RemovingTheLastEntryPausesAndZeroesTheDuration) {
    Timeline t;
    t.Append(Dec(1), 0.1, 0.3);
    t.Append(Dec(2), 0.7, 1.0);
    t.Remove(1);  // the sums leave -2.8e-17 behind
    const Timeline::Actions a = t.Remove(0);
    EXPECT_TRUE(a.pause);
    EXPECT_EQ(t.CurrentIndex(), 0);
    EXPECT_EQ(t.TotalDuration(), 0.0);
}

// The duration and the starts are sums over the entries as they stand, not running totals: a
// zero-length entry left by appends and removes starts at 0 and the duration is 0, not the
// remainder of the additions and subtractions.
TEST(Timeline, DurationAndStartsAreSumsOfTheEntriesLeft) {
    Timeline t;
    t.Append(Dec(1), 0, 0.7);
    t.Append(Dec(2), 0, 0.1);
    t.Append(Dec(3), 5, 5);
    t.Remove(0);
    t.Remove(0);
    EXPECT_EQ(t.TotalDuration(), 0.0);
    EXPECT_EQ(t.ClipStarts(), std::vector<double>({0}));

    t.Insert(0, Dec(1), 0, 0.3);
    t.Insert(0, Dec(2), 0, 0.6);
    t.Swap(0, 2);
    t.Remove(1);
    t.Remove(0);
    EXPECT_EQ(t.TotalDuration(), 0.0);
    EXPECT_EQ(t.ClipStarts(), std::vector<double>({0}));
}

// With the last entry gone the programme stands at 0, wherever it played.
TEST(Timeline, AnEmptyTimelineStandsAtZero) {
    Timeline t = Abc();
    t.PlayAt(2, 22.5);
    ASSERT_DOUBLE_EQ(t.ProgrammeTime(), 7.5);
    t.Remove(0);
    t.Remove(0);
    t.Remove(0);
    EXPECT_EQ(t.CurrentPosition().programmeTime, 0.0);
    EXPECT_EQ(t.CurrentPosition().fileTime, 0.0);
}
