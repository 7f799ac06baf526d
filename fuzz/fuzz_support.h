#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/diagnostics.h"

// A stream over a copy of `size` bytes that behaves like a regular file: it
// has a descriptor, a size and can seek. The caller closes it.
std::FILE* open_bytes(const std::uint8_t* data, std::size_t size);

// A diagnostics sink that formats every line and drops it; with
// `detector_tables`, the detector's tables too.
diagnostics discarding_sink(bool detector_tables);

// Aborts with `what` on standard error (kept for the fuzzer) when `holds` is false.
void fuzz_check(bool holds, const char* what);

// The fuzzer's input read front to back as settings: each read takes the
// next bytes, or zeros once the input has run out.
struct fuzz_bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint32_t u32()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return v;
    }
    std::uint64_t u64() { return u32() | static_cast<std::uint64_t>(u32()) << 32; }
    // The next 8 bytes as a double's bits: any value, NaN and infinities too.
    double any_double();
    const std::uint8_t* rest() const { return data + std::min(at, size); }
    std::size_t rest_size() const { return size - std::min(at, size); }
};

// A small generator of piece sizes and other choices, seeded from the input.
struct fuzz_random {
    std::uint64_t state;
    std::uint64_t next();
    // 1 .. most, more often small.
    std::size_t piece(std::size_t most);
};
