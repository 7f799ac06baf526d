#include "io/dotlinespace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "morse/decoder.h"
#include "support/byte_stream.h"

namespace {

std::vector<morse_symbol> read_text(const std::string& bytes)
{
    byte_stream in(bytes);
    std::int32_t count = -1;
    morse_symbol* symbols = nullptr;
    EXPECT_TRUE(read_dotlinespace(in.file, &symbols, &count).ok());
    std::vector<morse_symbol> result(symbols, symbols + count);
    if (count == 0) {
        EXPECT_EQ(symbols, nullptr);
    }
    std::free(symbols);
    return result;
}

struct read_case {
    std::string bytes;
    std::vector<morse_symbol> symbols;
};

TEST(ReadDotlinespace, MapsEveryByteOfTheNotation)
{
    const read_case cases[] = {
        {"", {}},
        {"... --- ...", {1, 1, 1, 4, 2, 2, 2, 4, 1, 1, 1}},
        {".-  -...", {1, 2, 5, 2, 1, 1, 1}},
        {".-    -...", {1, 2, 5, 2, 1, 1, 1}},
        {".- / -...", {1, 2, 4, 5, 2, 1, 1, 1}},
        {"._/_...", {1, 2, 4, 2, 1, 1, 1}},
        {" .-", {4, 1, 2}},
        {"x.-", {5, 1, 2}},
        {".-\r\n", {1, 2, 5, 5}},
        {"OoO", {1, 1, 1}},
        {"|||", {1, 1, 1}},
        {"\xb7", {1}},
        {"\xc2\xb7", {5, 1}},  // the middle dot in UTF-8
        {".-", {1, 2}},
        {"//", {4, 4}},
        {" /", {4, 4}},        // a slash after a space adds a second gap
        {"/ ", {5}},           // a space after a slash makes it a word gap
        {std::string("\0\t9a", 4), {5, 5, 5, 5}},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(read_text(c.bytes), c.symbols);
    }
}

TEST(ReadDotlinespace, GrowsPastItsFirstThousandSymbols)
{
    std::string bytes;
    for (int i = 0; i < 2500; ++i) {
        bytes += i % 2 == 0 ? "." : "- ";
    }
    std::vector<morse_symbol> symbols = read_text(bytes);
    ASSERT_EQ(symbols.size(), 3750u);
    EXPECT_EQ(symbols[0], SYM_DOT);
    EXPECT_EQ(symbols[3747], SYM_DOT);
    EXPECT_EQ(symbols[3748], SYM_DASH);
    EXPECT_EQ(symbols[3749], SYM_LETTER_GAP);
}

TEST(ReadDotlinespace, NotationReadsBackToTheSameSymbols)
{
    // What -m writes reads back into the same elements and letter gaps; each
    // word gap, written " / ", comes back as a letter gap and a word gap.
    const std::vector<morse_symbol> original = {1, 3, 2, 4, 1, 1, 1, 5, 2};
    std::string notation(decoded_room_size(9, true), '\0');
    notation.resize(decode_morse(original.data(), 9, notation.data(), true));
    EXPECT_EQ(read_text(notation), (std::vector<morse_symbol>{1, 2, 4, 1, 1, 1, 4, 5, 2}));
}

}  // namespace
