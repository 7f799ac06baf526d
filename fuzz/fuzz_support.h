#pragma once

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
