#pragma once
// Runs a piece of a test in a child process whose address space is capped a little above what
// it already uses, so that the next large mapping (a thread's stack, a big buffer) fails
// deterministically. The sanitizers reserve terabytes of address space, so under them the cap
// cannot be set: AddressLimitWorks() is false there and such tests skip.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELA_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELA_TEST_SANITIZED 1
#endif

namespace vela_test {

inline bool AddressLimitWorks() {
#ifdef VELA_TEST_SANITIZED
    return false;
#else
    return true;
#endif
}

// The process's mapped bytes now.
inline size_t MappedBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f) {
        if (std::fscanf(f, "%lu", &pages) != 1) {
            pages = 0;
        }
        std::fclose(f);
    }
    return static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// New threads take stacks of `bytes` (glibc keeps the stacks of threads that ended for reuse,
// and one taken from there needs no new mapping under a cap).
inline bool SetThreadStackSize(size_t bytes) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    const bool ok = pthread_attr_setstacksize(&attr, bytes) == 0 &&
                    pthread_setattr_default_np(&attr) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

// Caps this process's address space at what it maps now plus `headroom` bytes (0: no cap).
inline bool CapAddressSpace(size_t headroom) {
    rlimit r;
    getrlimit(RLIMIT_AS, &r);
    r.rlim_cur = headroom ? MappedBytes() + headroom : r.rlim_max;
    return setrlimit(RLIMIT_AS, &r) == 0;
}

// Runs `body` in a forked child and returns its wait status: WIFEXITED with body's result
// when it returned (98: an exception left it), WIFSIGNALED when it crashed or aborted.
inline int InChild(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 98;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace vela_test
