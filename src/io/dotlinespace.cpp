#include "io/dotlinespace.h"

#include <cstdlib>
#include <limits>

#include "common/fatal.h"
#include "common/memory.h"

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

morse_symbol* read_dotlinespace(std::FILE* stream, std::int32_t* count)
{
    morse_symbol* symbols = nullptr;
    std::int32_t used = 0;
    std::int32_t capacity = 0;

    for (int byte; (byte = std::getc(stream)) != EOF;) {
        if (used == capacity && capacity < MAX_SYMBOLS) {
            capacity = capacity <= MAX_SYMBOLS - GROWTH_SYMBOLS ? capacity + GROWTH_SYMBOLS
                                                                : MAX_SYMBOLS;
            symbols = static_cast<morse_symbol*>(
                checked_realloc(symbols, static_cast<std::size_t>(capacity)));
        }

        morse_symbol symbol = symbol_of_byte(byte);
        // A space after a gap turns that gap into a word gap and adds nothing.
        if (byte == ' ' && used > 0
            && (symbols[used - 1] == SYM_LETTER_GAP || symbols[used - 1] == SYM_WORD_GAP)) {
            symbols[used - 1] = SYM_WORD_GAP;
            continue;
        }
        if (used == MAX_SYMBOLS) {
            fatal_error("the text file holds too many symbols");
        }
        symbols[used++] = symbol;
    }

    *count = used;
    return symbols;
}
