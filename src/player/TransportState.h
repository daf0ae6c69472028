#pragma once

#include <cstdint>

// What the transport is doing, as the worker sees it. Three levels, each inside the one before:
// - at rest: paused, or playing one way (the clock runs, or is stopped for a command batch that
//   ends in play);
// - an activity started from rest: a seek or step command, or the paused player's idle decoding;
// - a pass inside an activity, which decides what becomes of the frames the decoder delivers.
// State() is the innermost of them.
enum class TransportState : uint8_t {
    // At rest.
    Paused,
    PlayingForward,
    PlayingReverse,  // the clock takes frames from a reverse run
    // Activities.
    Seeking,      // a seek command runs: the frame it decodes is shown
    Stepping,     // a step command runs
    Prefetching,  // paused and idle: the group before the playhead is decoded into the cache
    // Passes.
    // Inside Seeking: the seek to the first frame at or after a time, whose frames are not
    // shown; the step back after it shows the frame before that time.
    FindingFrameBefore,
    ShowingCached,  // inside Seeking or Stepping: a frame the cache kept is shown
    Repositioning,  // the decoder is sought back to the frame on show: nothing is shown
};

enum class TransportCommand : uint8_t {
    Play,         // the clock starts forwards (from rest)
    PlayReverse,  // the clock starts backwards (from rest)
    Pause,        // from rest
    Seek,         // a seek command begins (from rest)
    Step,         // a step command begins (from rest)
    Prefetch,     // idle decoding begins (paused only)
    SeekBefore,   // the pass FindingFrameBefore (in a seek)
    ServeCached,  // the pass ShowingCached (in a seek or step)
    Reposition,   // the pass Repositioning (in any activity or at rest)
    Done,         // the innermost pass, or else the activity, is over
};

const char* TransportStateName(TransportState state);
const char* TransportCommandName(TransportCommand command);

// The transport's state machine: a value, owned by one thread (the engine's worker).
class Transport {
public:
    // Applies `command` to the state. A command the state does not take changes nothing and
    // returns false.
    bool Apply(TransportCommand command);

    TransportState State() const { return pass; }
    TransportState Rest() const { return rest; }

    // What the state implies.
    // A seek or step command runs (also through its passes): a newer seek request supersedes it.
    bool RunsCommand() const {
        return activity == TransportState::Seeking || activity == TransportState::Stepping;
    }
    // The idle decoding runs (also while it repositions): any newer request stops it.
    bool Prefetching() const { return activity == TransportState::Prefetching; }
    // A frame the decoder delivers is shown (and becomes the position).
    bool ShowsDeliveredFrames() const {
        return pass != TransportState::FindingFrameBefore && pass != TransportState::Repositioning;
    }
    // A frame delivered goes into the frame cache (one served from it is there already).
    bool CachesDeliveredFrames() const { return pass != TransportState::ShowingCached; }

private:
    TransportState rest = TransportState::Paused;
    TransportState activity = TransportState::Paused;  // rest when none runs
    TransportState pass = TransportState::Paused;      // activity when none runs
};

// Applies a command for the length of a scope: Done at its end (also when the scope is left by
// an exception, so a dropped unit of work leaves no pass behind), if the command was taken.
class TransportScope {
public:
    TransportScope(Transport& transport, TransportCommand command)
        : transport(transport), entered(transport.Apply(command)) {}
    ~TransportScope() {
        if (entered) {
            transport.Apply(TransportCommand::Done);
        }
    }
    TransportScope(const TransportScope&) = delete;
    TransportScope& operator=(const TransportScope&) = delete;
    bool Entered() const { return entered; }

private:
    Transport& transport;
    const bool entered;
};
