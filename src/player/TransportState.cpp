/*
 * Decides which transport commands are legal at the moment and records the result in three nested
 * values: `rest`, `activity` and `pass`. Inner levels equal the outer one when nothing runs in
 * them, so comparing neighbours tells which level is active. Commands start a level, and Done
 * closes the innermost open one. The two name functions turn states and commands into text.
 */
#include "player/TransportState.h"

// A seek with a pass, from Paused: Seek sets activity and pass to Seeking, and SeekBefore sets
// only pass to FindingFrameBefore. The first Done brings pass back to Seeking, the second brings
// both back to Paused.
bool Transport::Apply(TransportCommand command) {
    const bool inPass = pass != activity;
    const bool resting = activity == rest;
    switch (command) {
        case TransportCommand::Play:
        case TransportCommand::PlayReverse:
        case TransportCommand::Pause:
            if (!resting || inPass) {
                return false;  // the clock changes only between activities
            }
            rest = command == TransportCommand::Play          ? TransportState::PlayingForward
                   : command == TransportCommand::PlayReverse ? TransportState::PlayingReverse
                                                              : TransportState::Paused;
            // All three levels move together, so the transport is still at rest afterwards and
            // needs no Done.
            activity = pass = rest;
            return true;
        case TransportCommand::Seek:
        case TransportCommand::Step:
            if (!resting || inPass) {
                return false;  // one command at a time
            }
            // `rest` is left alone, so Done returns to the play direction or pause that was in
            // force before the command.
            activity = pass = command == TransportCommand::Seek ? TransportState::Seeking
                                                                : TransportState::Stepping;
            return true;
        case TransportCommand::Prefetch:
            // While playing, `rest` is a playing state and idle decoding is refused.
            if (!resting || inPass || rest != TransportState::Paused) {
                return false;
            }
            activity = pass = TransportState::Prefetching;
            return true;
        case TransportCommand::SeekBefore:
            if (inPass || activity != TransportState::Seeking) {
                return false;
            }
            pass = TransportState::FindingFrameBefore;
            return true;
        case TransportCommand::ServeCached:
            // RunsCommand looks at the activity, so a prefetch or a transport at rest cannot take
            // this pass.
            if (inPass || !RunsCommand()) {
                return false;
            }
            pass = TransportState::ShowingCached;
            return true;
        case TransportCommand::Reposition:
            // Passes don't nest, but no activity is required. At rest only `pass` changes, and
            // Play, Seek and the like are refused until Done ends it.
            if (inPass) {
                return false;
            }
            pass = TransportState::Repositioning;
            return true;
        case TransportCommand::Done:
            // The pass is tested first, so one Done never ends both a pass and its activity.
            if (inPass) {
                pass = activity;
                return true;
            }
            if (!resting) {
                activity = pass = rest;
                return true;
            }
            return false;  // at rest: nothing to end
    }
    // Reached only by a value that is none of the enumerators, as every case above returns.
    return false;
}

const char* TransportStateName(TransportState state) {
    switch (state) {
        case TransportState::Paused:
            return "Paused";
        case TransportState::PlayingForward:
            return "PlayingForward";
        case TransportState::PlayingReverse:
            return "PlayingReverse";
        case TransportState::Seeking:
            return "Seeking";
        case TransportState::Stepping:
            return "Stepping";
        case TransportState::Prefetching:
            return "Prefetching";
        case TransportState::FindingFrameBefore:
            return "FindingFrameBefore";
        case TransportState::ShowingCached:
            return "ShowingCached";
        case TransportState::Repositioning:
            return "Repositioning";
    }
    // The fallback for a value outside the enumeration, so callers always get a printable string
    // and never null.
    return "?";
}

const char* TransportCommandName(TransportCommand command) {
    switch (command) {
        case TransportCommand::Play:
            return "Play";
        case TransportCommand::PlayReverse:
            return "PlayReverse";
        case TransportCommand::Pause:
            return "Pause";
        case TransportCommand::Seek:
            return "Seek";
        case TransportCommand::Step:
            return "Step";
        case TransportCommand::Prefetch:
            return "Prefetch";
        case TransportCommand::SeekBefore:
            return "SeekBefore";
        case TransportCommand::ServeCached:
            return "ServeCached";
        case TransportCommand::Reposition:
            return "Reposition";
        case TransportCommand::Done:
            return "Done";
    }
    return "?";
}
