#include "common/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// Twice the 2 MiB of an x86-64 huge page: an array at least this long holds a
// whole huge page wherever it starts.
constexpr std::size_t HUGE_ARRAY_BYTES = std::size_t{4} << 20;

}  // namespace

void map_pages_at_once(void* start, std::size_t size_bytes)
{
#ifdef MADV_POPULATE_WRITE
    // A refusal must not show in errno, which a later failure reports.
    const int saved_errno = errno;
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0) {
        errno = saved_errno;
        return;
    }
    const auto page_bytes = static_cast<std::uintptr_t>(page_size);
    const auto first = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t first_page = (first + page_bytes - 1) / page_bytes * page_bytes;
    const std::uintptr_t end_page = (first + size_bytes) / page_bytes * page_bytes;
    if (end_page > first_page) {
        void* const pages = reinterpret_cast<void*>(first_page);
        const std::size_t pages_bytes = end_page - first_page;
#ifdef MADV_HUGEPAGE
        // Where the kernel has huge pages to give, a large array takes a small
        // fraction of the work in them; a small one is left alone, for a huge
        // page would not fit in it.
        if (pages_bytes >= HUGE_ARRAY_BYTES) {
            madvise(pages, pages_bytes, MADV_HUGEPAGE);
        }
#endif
        madvise(pages, pages_bytes, MADV_POPULATE_WRITE);
    }
    errno = saved_errno;
#else
    (void)start;
    (void)size_bytes;
#endif
}
