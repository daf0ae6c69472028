#include "decoder/DecoderThreads.h"

#include <pthread.h>

#include <cstddef>

#include "platform/AddressSpace.h"

namespace {

// What a new thread's stack reserves: the process's default thread attributes (which follow
// the stack limit).
size_t ThreadStackBytes() {
    size_t bytes = size_t{8} << 20;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        size_t size = 0;
        if (pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) {
            bytes = size;
        }
        pthread_attr_destroy(&attr);
    }
    return bytes;
}

}  // namespace

int FitAddressSpace(int threads, int width, int height) {
    if (threads <= 1 || !platform::AddressSpaceLimited()) {
        return std::max(threads, 1);
    }
    // A picture of 4:2:0 at up to 16 bits a sample; 1080p's when the stream gives no size.
    const bool sized = width > 0 && height > 0;
    const size_t picture =
        static_cast<size_t>(sized ? width : 1920) * static_cast<size_t>(sized ? height : 1080) * 3;
    // The stack, two pictures of its own in flight and the copy of the codec's state (its
    // tables, a few megabytes at 1080p).
    const size_t perThread = ThreadStackBytes() + 2 * picture + (size_t{4} << 20);
    const size_t share = platform::AddressSpaceLeft() / 4;
    return std::clamp(static_cast<int>(share / perThread), 1, threads);
}
