#pragma once

#include <cstdint>
#include <list>

enum PlayerCommandCode { CommandSeek = 1, CommandStepBack = 2, CommandStepForward = 3 };

// A queued request for the worker.
struct PlayerCommand {
    int code = 0;      // CommandSeek, CommandStepBack, CommandStepForward; 0: none
    int argument = 0;  // seek: entry index; steps: frame count (0 or more)
    double time = 0;   // seek: time in the entry's file
    // Seek: to the last frame before `time` (the end of an entry, reached by a step back from
    // the next one) rather than the first at or after it.
    bool lastBefore = false;
    // Seek: the entry's identity (ClipEntry::id). The worker finds the entry by it, so an edit
    // that moves the entry between the request and the seek does not change where it lands;
    // `argument` is its index when queued.
    uint64_t entry = 0;
};

// The worker's requests, first in first out, and how a new request merges with the last one.
// No lock of its own: the engine's commandLock guards it.
class CommandQueue {
public:
    // Consecutive seeks collapse into the last one.
    void QueueSeek(int index, double time, bool lastBefore = false, uint64_t entry = 0);
    // One frame step (CommandStepBack or CommandStepForward). Steps queued one after another
    // add up with sign into one command that steps the way the sum points; a sum of 0 keeps
    // the direction it had. True when a command was appended (the worker must be woken), false
    // when the step merged into the last one.
    bool QueueStep(int code);
    bool Empty() const { return commands.empty(); }
    // Takes the front command; false when the queue is empty.
    bool Pop(PlayerCommand* command);
    // A copy of the front command; false when the queue is empty.
    bool Front(PlayerCommand* command) const {
        if (commands.empty()) {
            return false;
        }
        *command = commands.front();
        return true;
    }

private:
    std::list<PlayerCommand> commands;
};
