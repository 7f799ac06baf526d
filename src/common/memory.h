#pragma once

#include <cstddef>

// Asks the kernel to map every page that lies wholly inside the `size_bytes`
// bytes at `start`, a fresh allocation about to be written from end to end,
// in one call rather than one fault per page as each is first written, in
// huge pages where the array is large and the kernel has them. Only a hint:
// where the kernel does not offer it, nothing happens. Prints nothing.
void map_pages_at_once(void* start, std::size_t size_bytes);

// malloc of `size_bytes` (at least one byte, so that a size of 0 is no
// failure) that ends the process through fatal_system_error when memory runs
// out. The caller frees the block.
void* checked_malloc(std::size_t size_bytes);

// realloc of `block` to `size_bytes` that ends the process through
// fatal_system_error when memory runs out.
void* checked_realloc(void* block, std::size_t size_bytes);
