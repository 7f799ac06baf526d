#pragma once

#include <cstdint>
#include <cstdio>

#include "common/status.h"
#include "common/types.h"

// Reads the dot-dash notation from `stream` to its end into *symbols (dots,
// dashes, letter and word gaps; never element gaps), writing their number to
// `count`. The caller owns the array (free); for an empty stream the count is
// 0 and the array null. A read error ends the input like the end of the file.
// Fails with error_code::system (ENOMEM) when the array cannot grow and with
// error_code::too_many_symbols when the stream holds more symbols than a
// signed 32-bit count can hold; after a failure *symbols is null and *count
// 0. The stream is left open. Prints nothing.
status read_dotlinespace(std::FILE* stream, morse_symbol** symbols, std::int32_t* count);
