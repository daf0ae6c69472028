#pragma once

#include <algorithm>
#include <thread>

// Threads FFmpeg's video decoder uses for software decoding: frame threads, one per core up to a
// small limit. Frame threading keeps every frame exact (the same pictures and times come out,
// only later), and beyond four threads a 1080p H.264 stream gains little while every open
// decoder keeps its threads and their picture buffers.
inline int VideoDecodeThreads() {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, 4);
}
