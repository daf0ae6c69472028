#include "platform/AddressSpace.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace platform {

size_t AddressSpaceLimit() {
    // Read each time: a process may set its limit after the component loaded.
    rlimit r{};
    if (getrlimit(RLIMIT_AS, &r) != 0 || r.rlim_cur == RLIM_INFINITY ||
        r.rlim_cur >= static_cast<rlim_t>(SIZE_MAX)) {
        return SIZE_MAX;
    }
    return static_cast<size_t>(r.rlim_cur);
}

bool AddressSpaceLimited() {
    return AddressSpaceLimit() != SIZE_MAX;
}

size_t AddressSpaceLeft() {
    const size_t limit = AddressSpaceLimit();
    if (limit == SIZE_MAX) {
        return SIZE_MAX;
    }
    // The first field of statm is the mapped size in pages. Read with plain system calls into
    // a buffer on the stack: this runs when memory may have run out.
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char text[128];
    ssize_t n;
    do {
        n = read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) {
        return 0;
    }
    text[n] = 0;
    char* end = nullptr;
    const unsigned long long pages = std::strtoull(text, &end, 10);
    if (end == text) {
        return 0;
    }
    const auto mapped = static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return mapped >= limit ? 0 : limit - mapped;
}

bool AddressSpaceRoom(size_t bytes) {
    return !AddressSpaceLimited() || AddressSpaceLeft() >= bytes;
}

}  // namespace platform
