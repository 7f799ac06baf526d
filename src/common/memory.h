#pragma once

#include <cstddef>

// Asks the kernel to map every page that lies wholly inside the `size_bytes`
// bytes at `start`, a fresh allocation about to be written from end to end,
// in one call rather than one fault per page as each is first written, in
// huge pages where the array is large and the kernel has them. Only a hint:
// where the kernel does not offer it, nothing happens. Prints nothing.
void map_pages_at_once(void* start, std::size_t size_bytes);
