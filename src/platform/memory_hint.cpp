/*
 * Thin wrappers over madvise for transparent huge pages and mallopt for the mmap threshold. Both
 * are hints, and neither reports an error.
 */
#include "platform/memory_hint.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace orvex {

void AdviseHugePages(void* data, size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    // Rounds the start up and the end down to 2 MiB. For example, data 0x1FF000 with size 4 MiB
    // advises 0x200000–0x400000.
    const auto begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

void ReturnLargeBlocksToSystem(size_t bytes) {
    // Setting the threshold also stops the allocator from moving it.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
}

}  // namespace orvex
