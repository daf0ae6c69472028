#include "output/SdlRuntime.h"

#include <SDL.h>
#include <time.h>

namespace output {
namespace sdl {

std::mutex& RuntimeLock() {
    static std::mutex lock;
    return lock;
}

bool InitSubSystemLocked(uint32_t flags) {
    // Set on every call: cheap, and a host that reset it between players still gets it.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    return SDL_InitSubSystem(flags) == 0;
}

void QuitSubSystemLocked(uint32_t flags) {
    SDL_QuitSubSystem(flags);
}

int64_t MonotonicNow100ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

}  // namespace sdl
}  // namespace output
