/*
 * Support shared by the fuzz targets: bytes become a seekable stream, each diagnostic line is
 * checked for its terminator and then dropped, and a failed check or a refused system call ends
 * the process through abort.
 */
#include "fuzz_support.h"

#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

std::FILE* open_bytes(const std::uint8_t* data, std::size_t size)
{
    int descriptor = memfd_create("fuzz-input", 0);
    if (descriptor < 0) {
        std::abort();
    }
    std::size_t written = 0;
    // write may take fewer bytes than asked, so each turn goes on from the offset reached.
    while (written < size) {
        ssize_t n = write(descriptor, data + written, size - written);
        if (n <= 0) {
            std::abort();
        }
        written += static_cast<std::size_t>(n);
    }
    // The writes left the offset at the end, where the first read would meet end of file.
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
