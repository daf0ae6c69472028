#pragma once

// Marks a plain per-row loop written for the vectoriser: on x86-64 it is built for AVX2 as well
// and the variant is picked at load time (not under the sanitizers, whose start-up precedes it).
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define VELA_ROW_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define VELA_ROW_LOOP
#endif
