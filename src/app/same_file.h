#pragma once

#include <cstdio>

// Whether writing `path` (null: standard output) would destroy what `stream`
// reads: it is the same file, and a regular file or a block device. The same
// terminal, pipe, socket or /dev/null on both sides loses nothing. Prints
// nothing.
bool overwrites_open_file(const char* path, std::FILE* stream);
