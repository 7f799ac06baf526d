#pragma once

#include <cstdint>
#include <cstdio>

#include "common/types.h"

// Reads the dot-dash notation from `stream` to its end and returns the symbols
// (dots, dashes, letter and word gaps; never element gaps), writing their number
// to `count`. The caller owns the array; for an empty stream the count is 0
// and the result is null. A read error ends the input like the
// end of the file. Ends the process through fatal_system_error when the array
// cannot grow, and through fatal_error when the stream holds more symbols than
// a signed 32-bit count can hold. The stream is left open.
morse_symbol* read_dotlinespace(std::FILE* stream, std::int32_t* count);
