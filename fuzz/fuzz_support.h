#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A stream over a copy of `size` bytes that behaves like a regular file: it
// has a descriptor, a size and can seek. The caller closes it.
std::FILE* open_bytes(const std::uint8_t* data, std::size_t size);

// Runs `body(context)`; a fatal exit inside it (an error the program reports
// and ends on) comes back here as a false result instead of ending the
// process. `body` must leave no object with a destructor on its stack, since
// a fatal exit jumps over its frames.
bool run_guarded(void (*body)(void*), void* context);

// Aborts with `what` on standard error (kept for the fuzzer) when `holds` is false.
void fuzz_check(bool holds, const char* what);
