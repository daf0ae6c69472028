/*
 * Merges requests waiting for the worker and lets a running seek take over the one waiting at the
 * front. Requests join at the back, where a seek or step may fold into the last one, and leave
 * through Pop. Publish copies the front under a second lock, so Peek and Take never touch the
 * list. Take leaves the command queued; WasTaken recognises it once popped.
 */
#include "player/PlayerCommand.h"

namespace {
bool IsStep(int code) {
    return code == CommandStepBack || code == CommandStepForward;
}

// Frames forward of a step command: negative for a step back.
int SignedFrames(const PlayerCommand& step) {
    return step.code == CommandStepForward ? step.argument : -step.argument;
}
}  // namespace

void CommandQueue::QueueSeek(int index, double time, bool lastBefore, uint64_t entry,
                             uint64_t serial) {
    // Only the last command is checked, so a seek queued behind a step is appended and their order
    // holds.
    if (!commands.empty() && commands.back().code == CommandSeek) {
        commands.back().argument = index;
        commands.back().time = time;
        commands.back().lastBefore = lastBefore;
        commands.back().entry = entry;
        // With the newer serial, a seek merged into one already taken still counts as not run.
        commands.back().serial = serial;
        return;
    }
    commands.push_back({CommandSeek, index, time, lastBefore, entry, serial});
}

bool CommandQueue::QueueStep(int code) {
    if (commands.empty() || !IsStep(commands.back().code)) {
        commands.push_back({code, 1, 0});
        return true;
    }
    PlayerCommand& last = commands.back();
    // Back 2 plus a forward gives -1: back 1. Another forward gives 0, which stays queued as a
    // step back of 0 frames.
    const int frames = SignedFrames(last) + (code == CommandStepForward ? 1 : -1);
    if (frames > 0) {
        last.code = CommandStepForward;
    } else if (frames < 0) {
        last.code = CommandStepBack;
    }
    last.argument = frames < 0 ? -frames : frames;
    return false;
}

bool CommandQueue::Pop(PlayerCommand* command) {
    if (commands.empty()) {
        return false;
    }
    *command = commands.front();
    commands.pop_front();
    return true;
}

void FrontSeek::Publish(const CommandQueue& queue) {
    PlayerCommand next;
    const bool seek = queue.Front(&next) && next.code == CommandSeek;
    std::lock_guard<std::mutex> guard(lock);
    // An empty queue or a step in front withdraws the seek published before.
    valid = seek;
    front = next;
}

bool FrontSeek::Peek(uint64_t entry, double* time) {
    std::lock_guard<std::mutex> guard(lock);
    // Entry 0 is the default of a seek queued without an identity, so it never matches.
    if (!valid || front.lastBefore || front.entry != entry || entry == 0) {
        return false;
    }
    *time = front.time;
    return true;
}

bool FrontSeek::Take(uint64_t entry, double time, uint64_t* serial) {
    std::lock_guard<std::mutex> guard(lock);
    // The exact comparison suits a time obtained from Peek: a different time published since then
    // makes this fail.
    if (!valid || front.lastBefore || front.entry != entry || entry == 0 || front.time != time) {
        return false;
    }
    // Blocks a second take until the next Publish.
    valid = false;
    anyTaken = true;
    taken = front.serial;
    *serial = front.serial;
    return true;
}

bool FrontSeek::WasTaken(const PlayerCommand& command) {
    std::lock_guard<std::mutex> guard(lock);
    // Serials only grow, one per request: a seek of the taken serial or an older one was run.
    return command.code == CommandSeek && anyTaken && command.serial <= taken;
}
