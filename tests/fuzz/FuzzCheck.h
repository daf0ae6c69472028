#pragma once

// A failed check in a fuzz target: prints what failed and aborts, which libFuzzer and the
// replay runner both report as a crash of that input.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, ...)                                                          \
    do {                                                                                    \
        if (!(condition)) {                                                                 \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n  ", #condition, __FILE__, \
                         __LINE__);                                                         \
            std::fprintf(stderr, __VA_ARGS__);                                              \
            std::fputc('\n', stderr);                                                       \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)
