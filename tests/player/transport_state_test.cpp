// The transport's state machine: sequences of commands and the states they lead to, and what
// each state implies for the frames the decoder delivers and for superseding requests.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "player/TransportState.h"

namespace {
using C = TransportCommand;
using S = TransportState;

// One command and what it must give. The state is checked for a refused command too, so a step
// with taken false repeats the state of the step before it, or Paused if it comes first.
struct Step {
    C command;
    bool taken;
    S state;  // after the command
};

// The steps run in order on one Transport that starts at Paused, so each expected state rests on
// all the steps before it, and inserting a step can change what the later ones must expect.
struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

// Names a failing step by its place, counted from 0, and its command. The index must lie within
// the steps, as it is not checked here.
std::string Describe(const Sequence& s, size_t i) {
    return std::string(s.name) + ", step " + std::to_string(i) + " (" +
           TransportCommandName(s.steps[i].command) + ")";
}
}  // namespace

// Each sequence is replayed on its own Transport, and both the answer and the state are compared
// after every command. Done ends just the innermost activity: after Seek and ServeCached from
// Paused, the first Done leads back to Seeking and the second to Paused. The state returned to is
// the one the activity began in, so the same Seek begun in play ends in PlayingForward.
TEST(TransportState, CommandSequencesLeadToTheirStates) {
    const std::vector<Sequence> table = {
        {"play, pause", {{C::Play, true, S::PlayingForward}, {C::Pause, true, S::Paused}}},
        {"paused seek served from the cache",
         {{C::Seek, true, S::Seeking},
          {C::ServeCached, true, S::ShowingCached},
          {C::Done, true, S::Seeking},
          {C::Done, true, S::Paused}}},
        {"seek to the frame before a time, then its step back",
         {{C::Seek, true, S::Seeking},
          {C::SeekBefore, true, S::FindingFrameBefore},
          {C::Done, true, S::Seeking},
          {C::Done, true, S::Paused}}},
        {"a seek in play returns to play, the clock then restarts",
         {{C::Play, true, S::PlayingForward},
          {C::Seek, true, S::Seeking},
          {C::Done, true, S::PlayingForward},
          {C::Play, true, S::PlayingForward}}},
        {"a batch after play with a pause queued",
         {{C::Play, true, S::PlayingForward},
          {C::Pause, true, S::Paused},
          {C::Step, true, S::Stepping},
          {C::Reposition, true, S::Repositioning},
          {C::Done, true, S::Stepping},
          {C::Done, true, S::Paused}}},
        {"a rate change turns play round",
         {{C::Play, true, S::PlayingForward},
          {C::PlayReverse, true, S::PlayingReverse},
          {C::Play, true, S::PlayingForward}}},
        {"idle decoding repositions inside itself",
         {{C::Prefetch, true, S::Prefetching},
          {C::Reposition, true, S::Repositioning},
          {C::Done, true, S::Prefetching},
          {C::Done, true, S::Paused}}},
        {"reading while playing repositions first",
         {{C::Play, true, S::PlayingForward},
          {C::Reposition, true, S::Repositioning},
          {C::Done, true, S::PlayingForward}}},
        // Refused commands change nothing.
        {"no idle decoding while playing",
         {{C::PlayReverse, true, S::PlayingReverse},
          {C::Prefetch, false, S::PlayingReverse},
          {C::Pause, true, S::Paused}}},
        {"the clock does not change inside a command",
         {{C::Seek, true, S::Seeking},
          {C::Play, false, S::Seeking},
          {C::Pause, false, S::Seeking},
          {C::Step, false, S::Seeking},
          {C::Done, true, S::Paused}}},
        {"passes do not nest",
         {{C::Step, true, S::Stepping},
          {C::ServeCached, true, S::ShowingCached},
          {C::Reposition, false, S::ShowingCached},
          {C::Done, true, S::Stepping},
          {C::SeekBefore, false, S::Stepping},
          {C::Done, true, S::Paused}}},
        {"a cached frame only in a command",
         {{C::ServeCached, false, S::Paused},
          {C::Prefetch, true, S::Prefetching},
          {C::ServeCached, false, S::Prefetching},
          {C::Done, true, S::Paused}}},
        {"nothing to end at rest", {{C::Done, false, S::Paused}}},
        {"no command inside idle decoding",
         {{C::Prefetch, true, S::Prefetching},
          {C::Seek, false, S::Prefetching},
          {C::Play, false, S::Prefetching}}},
    };
    for (const Sequence& s : table) {
        Transport t;
        // The tables leave out their starting state, so they hold only if a new Transport is
        // paused.
        ASSERT_EQ(t.State(), S::Paused);
        for (size_t i = 0; i < s.steps.size(); ++i) {
            const Step& step = s.steps[i];
            EXPECT_EQ(t.Apply(step.command), step.taken) << Describe(s, i);
            // Comparing names as strings compares their characters, not pointers, and lets a
            // failure print readable states.
            EXPECT_EQ(TransportStateName(t.State()), std::string(TransportStateName(step.state)))
                << Describe(s, i);
        }
    }
}

// What superseding and the decoder's deliveries depend on holds through the passes of an
// activity, as it did for the flags set around the calls.
TEST(TransportState, PassesKeepWhatTheirActivityImplies) {
    // The commands are applied from rest and the four flags are read once, after the last of them.
    struct Case {
        std::vector<C> commands;
        // Showing and caching vary separately: ServeCached inside Seek shows frames without
        // caching them, while SeekBefore inside Seek caches without showing.
        bool runsCommand, prefetching, shows, caches;
    };
    // Reposition appears inside Step, Prefetch and Play: each time it turns showing off, while
    // runsCommand and prefetching stay as the outer activity set them. The last row ends both
    // levels and must match the first, which applies no command.
    const std::vector<Case> cases = {
        {{}, false, false, true, true},
        {{C::Play}, false, false, true, true},
        {{C::Seek}, true, false, true, true},
        {{C::Seek, C::ServeCached}, true, false, true, false},
        {{C::Seek, C::SeekBefore}, true, false, false, true},
        {{C::Step, C::Reposition}, true, false, false, true},
        {{C::Prefetch}, false, true, true, true},
        {{C::Prefetch, C::Reposition}, false, true, false, true},
        {{C::Play, C::Reposition}, false, false, false, true},
        {{C::Prefetch, C::Reposition, C::Done, C::Done}, false, false, true, true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        Transport t;
        for (C c : cases[i].commands) {
            // A refused command would leave the flags describing another state than the row means,
            // so the test stops here.
            ASSERT_TRUE(t.Apply(c)) << "case " << i << ": " << TransportCommandName(c);
        }
        EXPECT_EQ(t.RunsCommand(), cases[i].runsCommand) << "case " << i;
        EXPECT_EQ(t.Prefetching(), cases[i].prefetching) << "case " << i;
        EXPECT_EQ(t.ShowsDeliveredFrames(), cases[i].shows) << "case " << i;
        EXPECT_EQ(t.CachesDeliveredFrames(), cases[i].caches) << "case " << i;
    }
}

// A unit of work dropped part way (a failed allocation unwinds the worker's pass) leaves the
// transport at rest, not inside the pass it was in.
TEST(TransportState, ScopesEndOnUnwinding) {
    // Play comes first so that the state to return to differs from a new Transport's Paused; a
    // mere reset would then fail the check after the catch.
    Transport t;
    ASSERT_TRUE(t.Apply(C::Play));
    try {
        // The scopes are destroyed in reverse order, the pass before the command, so each ends its
        // own level: ShowingCached to Seeking, then Seeking to PlayingForward.
        TransportScope command(t, C::Seek);
        TransportScope pass(t, C::ServeCached);
        ASSERT_EQ(t.State(), S::ShowingCached);
        // The handler stands outside the block that holds both scopes, so their destructors have
        // run before the state is read again.
        throw std::runtime_error("dropped");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(t.State(), S::PlayingForward);
    // A scope whose command was refused ends nothing.
    {
        // Prefetch is refused while playing, so this scope never enters; the inner braces destroy
        // it before the last check, which covers its destructor as well.
        TransportScope prefetch(t, C::Prefetch);
        EXPECT_FALSE(prefetch.Entered());
    }
    EXPECT_EQ(t.State(), S::PlayingForward);
}
