#pragma once

// Process-wide SDL set-up shared by the audio device and the preview window. SDL's own
// subsystem counters are not thread-safe, so every init and quit of a subsystem goes through
// one lock here; several players and preview windows may then come and go on any thread.

#include <cstdint>
#include <mutex>

namespace output {
namespace sdl {

// The lock that serialises subsystem init/quit and the audio driver choice.
std::mutex& RuntimeLock();

// With RuntimeLock held: sets the hints that must precede any SDL_Init (the host owns the
// signal handlers) and initialises `flags` with SDL's reference counting. False on failure.
bool InitSubSystemLocked(uint32_t flags);
// With RuntimeLock held: drops one reference to `flags`.
void QuitSubSystemLocked(uint32_t flags);

// CLOCK_MONOTONIC in 100-ns units (the engine's clock scale).
int64_t MonotonicNow100ns();

}  // namespace sdl
}  // namespace output
