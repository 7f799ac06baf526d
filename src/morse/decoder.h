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

// One group of a symbol stream as the text decoding reads it: the symbols up to
// the next letter or word gap, and that gap.
struct morse_group {
    std::int32_t first_symbol;  // index of the group's first symbol
    std::int32_t end_symbol;    // index of the gap that ends it, or the count
    // The byte written for the group: the character its dots and dashes spell,
    // ' ' for a code no character has (or one of more than MORSE_MAX_ELEMENTS
    // elements), 0 (nothing written) for a group without dots or dashes.
    unsigned char character;
    bool word_gap;  // the group ends at a word gap, written as ' ' after it
};

// Reads the group that begins at symbol `start` (0 <= start < count) of the
// `count` symbols into `group`. Returns the index after its closing gap, where
// the next group begins (count when there is none). decode_morse's text is the
// group characters and word-gap blanks, group by group. Prints nothing.
std::int32_t read_morse_group(const morse_symbol* symbols, std::int32_t count, std::int32_t start,
                              morse_group* group);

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
