#include "base/allocator.h"

#include <malloc.h>

void tune_allocator_for_frames() {
#ifdef M_MMAP_THRESHOLD
    // NOLINTBEGIN(concurrency-mt-unsafe): once, at the top of main, before any thread
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
    // NOLINTEND(concurrency-mt-unsafe)
#endif
}
