#pragma once

#include <cmath>
#include <cstdint>

// Thinning to at most `cap` frames a second of wall time. A stream whose frames come no faster
// than the cap (its nominal rate times the playback rate) shows every frame, whatever the jitter
// of its times; a faster one shows the first frame in each slot of the cap's grid, so that the
// frames kept are evenly spaced (60 fps at a cap of 30: every other frame).
namespace cadence {

// A nominal rate this little above the cap is the cap (containers round times, and a jittered
// stream's average comes out a little above its rate).
constexpr double kTolerance = 1.05;

// Whether frames of a stream of `streamFps` (0: unknown) are thinned at playback rate `rate`.
// An unknown rate is thinned on the grid, which passes over close frames only.
inline bool Thins(double streamFps, double rate, double cap) {
    if (!(cap > 0)) {
        return false;
    }
    return !(streamFps > 0) || streamFps * std::abs(rate) > cap * kTolerance;
}

// The grid slot of file time t: slots are |rate| / cap seconds of file time long, and each
// starts a quarter of its length before its grid point, so that times rounded by the container
// (to milliseconds) fall into the slot of the grid point they stand for.
inline int64_t Slot(double t, double rate, double cap) {
    return static_cast<int64_t>(std::floor(t * cap / std::abs(rate) + 0.25));
}

// Whether the frame at t is passed over after the frame last shown at `shown`, playing
// forwards (backwards: `reverse`).
inline bool PassedOver(double t, double shown, double streamFps, double rate, double cap,
                       bool reverse = false) {
    if (!Thins(streamFps, rate, cap)) {
        return false;
    }
    const int64_t slot = Slot(t, rate, cap);
    const int64_t last = Slot(shown, rate, cap);
    return reverse ? !(slot < last) : !(slot > last);
}

}  // namespace cadence
