#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

// Conversions between seconds of file time and a stream's time stamps.

// Seconds of a time stamp: the exact quotient, so a frame at 0.4 s reads as the double 0.4.
inline double ToSeconds(int64_t timestamp, AVRational timeBase) {
    return static_cast<double>(timestamp) * timeBase.num / timeBase.den;
}

// The time stamp of a time in seconds (truncated to whole microseconds), as a seek takes it.
// Times beyond 30,000 years either way (a broken file's frame times can be) are held there,
// so the conversion to whole microseconds stays in range; NaN reads as 0.
inline int64_t ToStreamTime(double seconds, AVRational timeBase) {
    constexpr double kLimit = 1e12;
    if (!(seconds == seconds)) {
        seconds = 0;
    }
    seconds = seconds < -kLimit ? -kLimit : (seconds > kLimit ? kLimit : seconds);
    return av_rescale_q(static_cast<int64_t>(seconds * 1000000.0), AVRational{1, 1000000},
                        timeBase);
}

// A packet's presentation time stamp, or its decoding time stamp when it has none.
inline int64_t PacketTimestamp(const AVPacket* packet) {
    return packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
}
