// The I/Q reader on arbitrary bytes, as a WAVE file and as raw cu8: whatever
// it hands out is whole pairs of finite samples, never more than the bytes
// hold, and a raw reader takes every whole pair.

#include <cmath>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "io/iq_stream.h"

namespace {

// A descriptor reading `size` bytes of `data` from their start.
int descriptor_of(const std::uint8_t* data, std::size_t size)
{
    int fd = memfd_create("iq", 0);
    fuzz_check(fd >= 0, "memfd made");
    for (std::size_t at = 0; at < size;) {
        ssize_t put = write(fd, data + at, size - at);
        fuzz_check(put > 0, "bytes written");
        at += static_cast<std::size_t>(put);
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Reads everything; returns the pairs handed out.
std::int64_t read_all(iq_reader* reader, std::size_t size)
{
    std::int64_t pairs = 0;
    for (;;) {
        const float* p = nullptr;
        std::size_t n = 0;
        iq_reader_next(reader, &p, &n);
        if (n == 0) break;
        fuzz_check(n <= IQ_MAX_PIECE_PAIRS, "piece within its bound");
        for (std::size_t i = 0; i < 2 * n; ++i) fuzz_check(std::isfinite(p[i]), "finite sample");
        pairs += static_cast<std::int64_t>(n);
    }
    fuzz_check(pairs * iq_reader_info(reader).pair_bytes <= static_cast<std::int64_t>(size), "no more than the bytes");
    fuzz_check(iq_reader_pairs(reader) == pairs, "pairs counted");
    return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    int fd = descriptor_of(data, size);
    iq_reader* reader = nullptr;
    if (iq_ok(iq_reader_open_wave(fd, &reader))) read_all(reader, size);
    iq_reader_destroy(reader);
    close(fd);

    fd = descriptor_of(data, size);
    reader = nullptr;
    fuzz_check(iq_ok(iq_reader_open_raw(fd, 1024000, iq_sample::cu8, &reader)), "raw opened");
    fuzz_check(read_all(reader, size) == static_cast<std::int64_t>(size / 2), "every whole raw pair");
    iq_reader_destroy(reader);
    close(fd);
    return 0;
}
