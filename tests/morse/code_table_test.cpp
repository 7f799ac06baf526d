#include "morse/decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// The code table, written out once more by hand from the International Morse
// Code and the table's own extensions, one row per byte. The keyer and the
// decoder both read morse_table, so a wrong code there would pass every round
// trip; this test is the independent check.

namespace {

struct table_row {
    unsigned byte;
    const char* code;  // '.' dot, '-' dash
};

constexpr table_row ROWS[] = {
    // Letters.
    {'A', ".-"}, {'B', "-..."}, {'C', "-.-."}, {'D', "-.."}, {'E', "."}, {'F', "..-."},
    {'G', "--."}, {'H', "...."}, {'I', ".."}, {'J', ".---"}, {'K', "-.-"}, {'L', ".-.."},
    {'M', "--"}, {'N', "-."}, {'O', "---"}, {'P', ".--."}, {'Q', "--.-"}, {'R', ".-."},
    {'S', "..."}, {'T', "-"}, {'U', "..-"}, {'V', "...-"}, {'W', ".--"}, {'X', "-..-"},
    {'Y', "-.--"}, {'Z', "--.."},
    // Figures.
    {'0', "-----"}, {'1', ".----"}, {'2', "..---"}, {'3', "...--"}, {'4', "....-"},
    {'5', "....."}, {'6', "-...."}, {'7', "--..."}, {'8', "---.."}, {'9', "----."},
    // Punctuation.
    {'!', "-.-.--"}, {'"', ".-..-."}, {'$', "...-..-"}, {'&', ".-..."}, {'\'', ".----."},
    {'(', "-.--."}, {')', "-.--.-"}, {'*', "-..-"}, {'+', ".-.-."}, {',', "--..--"},
    {'-', "-....-"}, {'.', ".-.-.-"}, {'/', "-..-."}, {':', "---..."}, {';', "-.-.-."},
    {'=', "-...-"}, {'?', "..--.."}, {'@', ".--.-."}, {'_', "..--.-"},
    // Accented letters of Windows-1252, lower case only.
    {0x9a, "----"}, {0xe0, ".--.-"}, {0xe4, ".-.-"}, {0xe5, ".--.-"}, {0xe6, ".-.-"},
    {0xe7, "-.-.."}, {0xe8, ".-..-"}, {0xe9, "..-.."}, {0xf0, "..--."}, {0xf1, "--.--"},
    {0xf6, "---."}, {0xf8, "---."}, {0xfc, "..--"}, {0xfe, ".--.."},
};

// The code number of a written code: base-4 digits, 1 a dot and 2 a dash.
std::uint32_t number_of(const std::string& code)
{
    std::uint32_t number = 0;
    for (char element : code) number = number * 4 + (element == '.' ? 1 : 2);
    return number;
}

const char* find_code(unsigned byte)
{
    for (const table_row& row : ROWS) {
        if (row.byte == byte) return row.code;
    }
    if (byte >= 'a' && byte <= 'z') return find_code(byte - 'a' + 'A');
    return nullptr;
}

TEST(CodeTable, EveryByteHoldsTheCodeOfTheWrittenTable)
{
    for (unsigned byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        const char* code = find_code(byte);
        EXPECT_EQ(morse_table[byte], code == nullptr ? 0 : number_of(code));
    }
}

TEST(CodeTable, ASharedCodeDecodesToItsLowestByte)
{
    const struct {
        const char* code;
        unsigned char expected;
    } cases[] = {
        {"-..-", '*'}, {".--.-", 0xe0}, {".-.-", 0xe4}, {"---.", 0xf6}, {".-", 'A'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::string symbols;
        std::string code = c.code;
        for (char element : code) symbols += element == '.' ? char(SYM_DOT) : char(SYM_DASH);
        std::string room(decoded_room_size(std::int32_t(symbols.size()), false), '\0');
        std::size_t length = decode_morse(reinterpret_cast<const morse_symbol*>(symbols.data()),
                                          std::int32_t(symbols.size()), room.data(), false);
        ASSERT_EQ(length, 1u);
        EXPECT_EQ(static_cast<unsigned char>(room[0]), c.expected);
    }
}

}  // namespace
