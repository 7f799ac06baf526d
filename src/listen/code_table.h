#pragma once

#include <cstdint>

// The listener's Morse code table: International Morse (the ITU letters,
// figures and punctuation), the common accented letters as UTF-8, and the
// prosigns that stand for no character, in angle brackets.
//
// A code is packed as a number: a leading 1 bit, then one bit per element,
// most significant first, 0 for a dot and 1 for a dash ("A" .- is 0b101).

// The longest code in the table has this many elements.
inline constexpr int LISTEN_MAX_ELEMENTS = 9;

// Packs `count` elements (0 dot, 1 dash) into a code number. count must lie in
// 0 .. 30.
std::uint32_t listen_pack_code(const std::uint8_t* elements, int count);

// Unpacks a code of the table (at most LISTEN_MAX_ELEMENTS long) into
// `elements` (0 dot, 1 dash) and returns their number.
int listen_unpack_code(std::uint32_t code, std::uint8_t* elements);

// The length of `count` elements in dots, from the start of the first to
// the end of the last: a dot 1, a dash 3, a gap of 1 between two.
int listen_code_dots(const std::uint8_t* elements, int count);

// Their time key-down in dots: a dot 1, a dash 3.
int listen_code_dots_down(const std::uint8_t* elements, int count);

// The text of a packed code: a UTF-8 character ("A", "=", "É"), a prosign
// ("<SK>"), or nullptr when the table holds no such code. Static storage.
const char* listen_code_text(std::uint32_t code);

// True when `code` is the start (or the whole) of some code of the table.
bool listen_code_is_prefix(std::uint32_t code);

// The number of codes in the table, and the packed code and text of entry
// `index` (0 .. count - 1), in table order.
int listen_code_count();
std::uint32_t listen_code_at(int index, const char** text);
