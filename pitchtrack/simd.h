// Lets the hottest per-frame steps also be built for wider vector units, chosen when the
// program starts by what the processor offers. Every build runs the same operations in the
// same order on single or double values, so results are identical on every processor.
#pragma once

#if defined(KIT_WIDE_VECTORS)
#define KIT_WIDE_CLONES 0
#elif defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define KIT_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#define KIT_WIDE_CLONES 1
#else
#define KIT_WIDE_VECTORS
#define KIT_WIDE_CLONES 0
#endif
