#pragma once

// Times in seconds as the component takes them from outside: finite, and within a range that
// every later conversion can hold.

#include <cmath>

namespace vela {

// About 31 years: beyond any media file, and small enough that a time converted to 100-ns
// ticks, microseconds or milliseconds fits a signed 64-bit integer with room to add the
// monotonic clock's value, and that sums and differences of such times stay finite.
constexpr double kMaxSeconds = 1e9;

// False for NaN and the infinities, which no operation takes; otherwise true, with `seconds`
// clamped into [-kMaxSeconds, kMaxSeconds].
inline bool TakeSeconds(double& seconds) {
    if (!std::isfinite(seconds)) {
        return false;
    }
    if (seconds > kMaxSeconds) {
        seconds = kMaxSeconds;
    } else if (seconds < -kMaxSeconds) {
        seconds = -kMaxSeconds;
    }
    return true;
}

}  // namespace vela
