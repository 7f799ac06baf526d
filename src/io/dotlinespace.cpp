/*
 * Turns a byte stream into a growing array of Morse symbols in one pass: each byte is classified
 * on its own, then the loop merges spaces into a preceding gap.
 */
#include "io/dotlinespace.h"

#include <cstdlib>
#include <limits>


namespace {

constexpr std::int32_t GROWTH_SYMBOLS = 1000;
constexpr std::int32_t MAX_SYMBOLS = std::numeric_limits<std::int32_t>::max();

constexpr unsigned char MIDDLE_DOT = 0xB7;  // Windows-1252

morse_symbol symbol_of_byte(int byte)
{
    switch (byte) {
    case '.':
    case 'O':
    case 'o':
    case '|':
    case MIDDLE_DOT:
        return SYM_DOT;
    case '-':
    case '_':
        return SYM_DASH;
    case '/':
    case ' ':  // a space ends a character, unless it follows a gap
        return SYM_LETTER_GAP;
    default:  // every byte outside the notation separates words
        return SYM_WORD_GAP;
    }
}

}  // namespace

status read_dotlinespace(std::FILE* stream, morse_symbol** result, std::int32_t* count)
{
    *result = nullptr;
    *count = 0;
    morse_symbol* symbols = nullptr;
    std::int32_t used = 0;
    std::int32_t capacity = 0;

    for (int byte; (byte = std::getc(stream)) != EOF;) {
        if (used == capacity && capacity < MAX_SYMBOLS) {
            // Comparing against the limit less one step keeps the addition from overflowing; the
            // last growth stops exactly at MAX_SYMBOLS.
            capacity = capacity <= MAX_SYMBOLS - GROWTH_SYMBOLS ? capacity + GROWTH_SYMBOLS
                                                                : MAX_SYMBOLS;
            // Held in a separate pointer because a failed realloc leaves the old block allocated,
            // still to be freed through `symbols`.
            auto* grown = static_cast<morse_symbol*>(
                std::realloc(symbols, static_cast<std::size_t>(capacity)));
            if (grown == nullptr) {
                std::free(symbols);
                return out_of_memory();
            }
            symbols = grown;
        }

        morse_symbol symbol = symbol_of_byte(byte);
        // A space after a gap turns that gap into a word gap and adds nothing.
        if (byte == ' ' && used > 0
            && (symbols[used - 1] == SYM_LETTER_GAP || symbols[used - 1] == SYM_WORD_GAP)) {
            // So ". ." holds one letter gap, while ".  ." and "./ ." each hold one word gap;
            // further spaces change nothing.
            symbols[used - 1] = SYM_WORD_GAP;
            continue;
        }
        // Tested after the merge, so a space that adds no symbol is still accepted when the array
        // is full.
        if (used == MAX_SYMBOLS) {
            std::free(symbols);
            return failure(error_code::too_many_symbols);
        }
        symbols[used++] = symbol;
    }

    *result = symbols;
    *count = used;
    return {};
}
