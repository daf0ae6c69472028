#pragma once

#include <algorithm>
#include <thread>

// Threads FFmpeg's video decoder uses for software decoding: frame threads, one per core up to a
// small limit. Frame threading keeps every frame exact (the same pictures and times come out,
// only a few packets later), and beyond four threads a 1080p H.264 stream gains little while
// every open decoder keeps its threads and their picture buffers.
//
// Under ThreadSanitizer the decoder uses one thread: FFmpeg's frame threads hand pictures to
// each other through atomics inside the (uninstrumented) library, which the sanitizer cannot
// see, so it would report every buffer they pass on; on one thread it checks our own locking.
#if defined(__SANITIZE_THREAD__)
#define VELA_DECODER_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELA_DECODER_UNDER_TSAN 1
#endif
#endif

inline int VideoDecodeThreads() {
#ifdef VELA_DECODER_UNDER_TSAN
    return 1;
#else
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, 4);
#endif
}
