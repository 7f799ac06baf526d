#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/types.h"

// Code number of every byte (Windows-1252): 0 for a byte without a code,
// otherwise the base-4 number whose digits, most significant first, are the
// elements of its code, 1 for a dot and 2 for a dash (dot-dash is 6).
extern const std::array<std::uint32_t, 256> morse_table;

// The longest code has this many elements.
inline constexpr int MORSE_MAX_ELEMENTS = 7;

// Bytes of room decode_morse needs for `count` symbols, the closing zero byte
// included: 2 * count + 1 in text mode, 3 * count + 1 in notation mode.
// Computed in 64 bits, so no count can make it wrap.
std::size_t decoded_room_size(std::int32_t count, bool notation_output);

// Turns `count` symbols into text (or, with notation_output, into the
// dot-underscore notation) written to `out`, which must hold
// decoded_room_size(count, notation_output) bytes. Writes a zero byte after the
// result and returns the number of bytes before it. Prints nothing.
std::size_t decode_morse(const morse_symbol* symbols, std::int32_t count, char* out,
                         bool notation_output);
