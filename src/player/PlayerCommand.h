#pragma once

#include <cstdint>
#include <list>
#include <mutex>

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
    uint64_t serial = 0;  // seek: the seek serial it was queued (or last merged) with
};

// The worker's requests, first in first out, and how a new request merges with the last one.
// No lock of its own: the engine's commandLock guards it.
class CommandQueue {
public:
    // Consecutive seeks collapse into the last one.
    void QueueSeek(int index, double time, bool lastBefore = false, uint64_t entry = 0,
                   uint64_t serial = 0);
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

// The seek at the front of the command queue, as the decoder sees it: a seek running on the
// worker may take over the next one while it decodes (when no key frame lies between), and
// reads it here rather than in the queue. The queue's owner publishes the front after every
// change (its own lock held); the decoder peeks and takes under its codec lock; the worker
// then drops the taken seek where it pops it. Its lock is a leaf: nothing else is taken under
// it.
class FrontSeek {
public:
    // The queue's front now (commandLock held by the caller, so publications keep its order).
    void Publish(const CommandQueue& queue);
    // A plain seek (not to the last frame before its time) into entry `entry` is next: its
    // time in *time.
    bool Peek(uint64_t entry, double* time);
    // Takes that seek over if it is still next with this time; its serial in *serial.
    bool Take(uint64_t entry, double time, uint64_t* serial);
    // The worker popped `command`: true when it is a seek taken over already.
    bool WasTaken(const PlayerCommand& command);

private:
    std::mutex lock;
    bool valid = false;     // lock: a seek is at the front
    PlayerCommand front;    // lock
    bool anyTaken = false;  // lock
    uint64_t taken = 0;     // lock: the serial of the last seek taken over
};
