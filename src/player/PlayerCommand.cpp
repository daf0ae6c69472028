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

void CommandQueue::QueueSeek(int index, double time, bool lastBefore, uint64_t entry) {
    if (!commands.empty() && commands.back().code == CommandSeek) {
        commands.back().argument = index;
        commands.back().time = time;
        commands.back().lastBefore = lastBefore;
        commands.back().entry = entry;
        return;
    }
    commands.push_back({CommandSeek, index, time, lastBefore, entry});
}

bool CommandQueue::QueueStep(int code) {
    if (commands.empty() || !IsStep(commands.back().code)) {
        commands.push_back({code, 1, 0});
        return true;
    }
    PlayerCommand& last = commands.back();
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
