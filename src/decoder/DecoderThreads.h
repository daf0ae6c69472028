#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

// Threads FFmpeg's video decoder uses for software decoding: frame threads, one per usable core up
// to kMaxVideoDecodeThreads (FFmpeg's own advice for frame threads). Frame threading keeps every
// frame exact (the same pictures and times come out, only a few packets later). A seek decodes
// a group of pictures as fast as it can, bound by its chain of referenced frames: a frame
// starts only once the thread it is given has finished the frame before, so more threads than
// cores keep the chain moving, but the codec then wants as many packets before its first
// picture, and under load playback's sound feed no longer keeps its buffers whole
// (audio_test). Paused seeks that stop at their frame decode with a codec of their own, with
// SeekDecodeThreads (see VideoDecoder::SeekAndDecode).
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

constexpr int kMaxVideoDecodeThreads = 16;
constexpr int kMaxSeekDecodeThreads = 32;

// The cores this process may run on (its affinity mask, which a container or taskset narrows;
// hardware_concurrency counts the machine's).
inline int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// A count that benchmarks set to compare thread counts (0: the default); read when a decoder
// opens.
inline std::atomic<int>& VideoDecodeThreadsOverride() {
    static std::atomic<int> count{0};
    return count;
}

// Frame threads that fit the address space left when the process runs under a finite limit
// (RLIMIT_AS): each thread costs its stack and about the pictures it decodes into, and a
// codec's threads together take at most a quarter of what is left, so that the pictures kept,
// the other decoders and the host keep room. Pictures of width x height (1080p when 0).
// `threads` as it is without a limit; at least one.
int FitAddressSpace(int threads, int width, int height);

// `perCore` frame threads per core up to `most`, fitted to the address space, or a benchmark's
// (or test's) forced count as it is; one under ThreadSanitizer.
inline int FrameThreads(const std::atomic<int>& forcedCount, int perCore, int most, int width,
                        int height) {
#ifdef VELA_DECODER_UNDER_TSAN
    (void)forcedCount;
    (void)perCore;
    (void)most;
    (void)width;
    (void)height;
    return 1;
#else
    if (const int forced = forcedCount.load(); forced > 0) {
        return forced;
    }
    return FitAddressSpace(std::clamp(UsableCores() * perCore, 1, most), width, height);
#endif
}

// Frame threads of the playback codec for pictures of width x height.
inline int VideoDecodeThreads(int width = 0, int height = 0) {
    return FrameThreads(VideoDecodeThreadsOverride(), 1, kMaxVideoDecodeThreads, width, height);
}

// Benchmarks' count for the seek codec (0: the default); read when it opens.
inline std::atomic<int>& SeekDecodeThreadsOverride() {
    static std::atomic<int> count{0};
    return count;
}

// Frame threads of the codec that paused seeks stopping at their frame decode with: one per
// core the process may use, up to kMaxSeekDecodeThreads. More threads than cores keep a chain
// of referenced frames moving a little faster (skipped frames and frames waiting for the rows
// they refer to hold a thread but no core), but each holds a picture, and they compete with
// everything else the machine runs. FFmpeg notes a warning on every open with more than
// sixteen.
inline int SeekDecodeThreads(int width = 0, int height = 0) {
    return FrameThreads(SeekDecodeThreadsOverride(), 1, kMaxSeekDecodeThreads, width, height);
}
