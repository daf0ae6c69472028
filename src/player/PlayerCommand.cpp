#include "player/PlayerCommand.h"

namespace {
bool IsStep(int code) {
    return code == CommandStepBack || code == CommandStepForward;
}
}  // namespace

void CommandQueue::QueueSeek(int index, double time) {
    if (!commands.empty() && commands.back().code == CommandSeek) {
        commands.back().argument = index;
        commands.back().time = time;
        return;
    }
    commands.push_back({CommandSeek, index, time});
}

bool CommandQueue::QueueStep(int code) {
    if (commands.empty() || !IsStep(commands.back().code)) {
        commands.push_back({code, 1, 0});
        return true;
    }
    commands.back().argument += commands.back().code == code ? 1 : -1;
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
