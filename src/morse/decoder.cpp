#include "morse/decoder.h"

#include <array>

namespace {

struct table_row {
    unsigned char byte;
    const char* code;
};

// International Morse Code, plus the accented letters of Windows-1252 that
// have one. Lower-case a..z are added from A..Z below.
constexpr table_row TABLE_ROWS[] = {
    {'A', ".-"},      {'B', "-..."},    {'C', "-.-."},    {'D', "-.."},
    {'E', "."},       {'F', "..-."},    {'G', "--."},     {'H', "...."},
    {'I', ".."},      {'J', ".---"},    {'K', "-.-"},     {'L', ".-.."},
    {'M', "--"},      {'N', "-."},      {'O', "---"},     {'P', ".--."},
    {'Q', "--.-"},    {'R', ".-."},     {'S', "..."},     {'T', "-"},
    {'U', "..-"},     {'V', "...-"},    {'W', ".--"},     {'X', "-..-"},
    {'Y', "-.--"},    {'Z', "--.."},
    {'0', "-----"},   {'1', ".----"},   {'2', "..---"},   {'3', "...--"},
    {'4', "....-"},   {'5', "....."},   {'6', "-...."},   {'7', "--..."},
    {'8', "---.."},   {'9', "----."},
    {'!', "-.-.--"},  {'"', ".-..-."},  {'$', "...-..-"}, {'&', ".-..."},
    {'\'', ".----."}, {'(', "-.--."},   {')', "-.--.-"},  {'*', "-..-"},
    {'+', ".-.-."},   {',', "--..--"},  {'-', "-....-"},  {'.', ".-.-.-"},
    {'/', "-..-."},   {':', "---..."},  {';', "-.-.-."},  {'=', "-...-"},
    {'?', "..--.."},  {'@', ".--.-."},  {'_', "..--.-"},
    {154, "----"},    // s with caron
    {224, ".--.-"},   // a with grave
    {228, ".-.-"},    // a with diaeresis
    {229, ".--.-"},   // a with ring
    {230, ".-.-"},    // ae
    {231, "-.-.."},   // c with cedilla
    {232, ".-..-"},   // e with grave
    {233, "..-.."},   // e with acute
    {240, "..--."},   // eth
    {241, "--.--"},   // n with tilde
    {246, "---."},    // o with diaeresis
    {248, "---."},    // o with stroke
    {252, "..--"},    // u with diaeresis
    {254, ".--.."},   // thorn
};

constexpr int code_length(const char* code)
{
    int n = 0;
    while (code[n] != '\0') {
        ++n;
    }
    return n;
}

constexpr std::uint32_t code_number(const char* code)
{
    std::uint32_t number = 0;
    for (int i = 0; code[i] != '\0'; ++i) {
        number = number * 4 + (code[i] == '.' ? 1 : 2);
    }
    return number;
}

constexpr std::array<std::uint32_t, 256> build_table()
{
    std::array<std::uint32_t, 256> table{};
    for (const table_row& row : TABLE_ROWS) {
        table[row.byte] = code_number(row.code);
        if (row.byte >= 'A' && row.byte <= 'Z') {
            table[row.byte + ('a' - 'A')] = code_number(row.code);
        }
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> TABLE = build_table();

// The largest code number of MORSE_MAX_ELEMENTS elements: all dashes.
constexpr std::uint32_t MAX_CODE_NUMBER = code_number("-------");

constexpr bool codes_fit()
{
    for (const table_row& row : TABLE_ROWS) {
        if (code_length(row.code) > MORSE_MAX_ELEMENTS) {
            return false;
        }
    }
    return true;
}
static_assert(codes_fit(), "no code has more than MORSE_MAX_ELEMENTS elements");
static_assert(TABLE['$'] == 5526 && TABLE['B'] == 149 && TABLE['A'] == 6);

// For every code number, the lowest byte whose code it is, or 0. Several
// bytes share a code (x and X, and * too); the lowest byte always wins.
constexpr std::array<unsigned char, MAX_CODE_NUMBER + 1> build_reverse()
{
    std::array<unsigned char, MAX_CODE_NUMBER + 1> reverse{};
    for (int byte = 255; byte >= 1; --byte) {
        if (TABLE[byte] != 0) {
            reverse[TABLE[byte]] = static_cast<unsigned char>(byte);
        }
    }
    return reverse;
}

constexpr std::array<unsigned char, MAX_CODE_NUMBER + 1> BYTE_OF_CODE = build_reverse();
static_assert(BYTE_OF_CODE[code_number("-..-")] == '*');
static_assert(BYTE_OF_CODE[code_number(".--.-")] == 224);

bool is_separator(morse_symbol symbol)
{
    return symbol == SYM_LETTER_GAP || symbol == SYM_WORD_GAP;
}

std::size_t decode_text(const morse_symbol* symbols, std::int32_t count, char* out)
{
    std::size_t length = 0;
    std::int32_t i = 0;
    while (i < count) {
        morse_group group;
        i = read_morse_group(symbols, count, i, &group);
        if (group.character != 0) {
            out[length++] = static_cast<char>(group.character);
        }
        if (group.word_gap) {
            out[length++] = ' ';
        }
    }
    out[length] = '\0';
    return length;
}

std::size_t decode_notation(const morse_symbol* symbols, std::int32_t count, char* out)
{
    std::size_t length = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        switch (symbols[i]) {
        case SYM_DOT:
            out[length++] = '.';
            break;
        case SYM_DASH:
            out[length++] = '_';
            break;
        case SYM_LETTER_GAP:
            out[length++] = ' ';
            break;
        case SYM_WORD_GAP:
            out[length++] = ' ';
            out[length++] = '/';
            out[length++] = ' ';
            break;
        default:  // element gaps and unknown codes write nothing
            break;
        }
    }
    out[length] = '\0';
    return length;
}

}  // namespace

const std::array<std::uint32_t, 256> morse_table = TABLE;

std::int32_t read_morse_group(const morse_symbol* symbols, std::int32_t count, std::int32_t start,
                              morse_group* group)
{
    std::uint32_t number = 0;
    int elements = 0;
    std::int32_t i = start;
    for (; i < count && !is_separator(symbols[i]); ++i) {
        // Element gaps and bytes that are no symbol leave the group open.
        if (symbols[i] == SYM_DOT || symbols[i] == SYM_DASH) {
            if (elements < MORSE_MAX_ELEMENTS) {
                number = number * 4 + symbols[i];
            }
            ++elements;
        }
    }
    group->first_symbol = start;
    group->end_symbol = i;
    // A group without elements (a separator at the start or after another
    // one) adds no byte of its own.
    group->character = 0;
    if (elements > 0) {
        unsigned char byte = elements <= MORSE_MAX_ELEMENTS ? BYTE_OF_CODE[number] : 0;
        group->character = byte != 0 ? byte : ' ';
    }
    group->word_gap = i < count && symbols[i] == SYM_WORD_GAP;
    return i < count ? i + 1 : i;
}

std::size_t decoded_room_size(std::int32_t count, bool notation_output)
{
    std::size_t per_symbol = notation_output ? 3 : 2;
    return count > 0 ? per_symbol * static_cast<std::size_t>(count) + 1 : 1;
}

std::size_t decode_morse(const morse_symbol* symbols, std::int32_t count, char* out,
                         bool notation_output)
{
    return notation_output ? decode_notation(symbols, count, out)
                           : decode_text(symbols, count, out);
}
