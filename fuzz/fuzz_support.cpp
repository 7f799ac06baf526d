/*
 * Backs the fuzz harnesses with in-memory input streams, a checking diagnostics sink and
 * repeatable pseudo-random choices. A broken check or a failed setup call aborts, so the fuzzer
 * sees a crash at that input.
 */
#include "fuzz_support.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

std::FILE* open_bytes(const std::uint8_t* data, std::size_t size)
{
    int descriptor = memfd_create("fuzz-input", 0);
    if (descriptor < 0) {
        std::abort();
    }
    std::size_t written = 0;
    // write may take fewer bytes than asked, so each pass resumes at the count so far; size 0
    // skips the loop and leaves an empty file.
    while (written < size) {
        ssize_t n = write(descriptor, data + written, size - written);
        if (n <= 0) {
            std::abort();
        }
        written += static_cast<std::size_t>(n);
    }
    // Writing left the offset at the end, where the first read would meet end of file.
    lseek(descriptor, 0, SEEK_SET);
    std::FILE* stream = fdopen(descriptor, "rb");
    if (stream == nullptr) {
        std::abort();
    }
    return stream;
}

diagnostics discarding_sink(bool detector_tables)
{
    diagnostics sink;
    sink.line = [](void*, const char* line, std::size_t length) {
        fuzz_check(line[length] == '\0', "a line ends where it says");
    };
    sink.detector_tables = detector_tables;
    return sink;
}

void fuzz_check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

double fuzz_bytes::any_double()
{
    const std::uint64_t bits = u64();
    double value = 0;
    static_assert(sizeof value == sizeof bits);
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint64_t fuzz_random::next()
{
    // splitmix64
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::size_t fuzz_random::piece(std::size_t most)
{
    const std::uint64_t r = next();
    // A quarter of the pieces up to the whole `most`, the rest up to 64.
    const std::size_t top = (r & 3) == 0 ? most : std::min<std::size_t>(most, 64);
    // `most` must be at least 1, being the divisor when small. The shift drops the bits that chose
    // the range; with most 1000 and r = 0x4601, top is 64 and the piece 1 + 70 % 64 = 7.
    return 1 + static_cast<std::size_t>((r >> 8) % top);
}
