#pragma once

#include <functional>

#include "common/VelaAVFrameWrap.h"

// For paused seeks that come faster than they decode (a drag): what a stopping seek may show
// in place of its target's frame when a newer request stops it (see VideoDecoder::SeekAndDecode).
struct SeekInterim {
    double from = 0;
    double onShow = -1;
    bool shown = false;  // set when such a frame was delivered (in place of the target's)
};

// Reverse play's receiver of decoded frames, in presentation order; false stops the decoding.
using FrameSink = std::function<bool(double seconds, const VelaAVFrameWrap& frame)>;
