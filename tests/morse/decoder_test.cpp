/*
 * Checks the Morse decoder on streams of small symbol numbers: 1 is a dot, 2 a dash, 3 an element
 * gap, 4 a letter gap and 5 a word gap. The decode helper sizes the buffer with decoded_room_size
 * and runs decode_morse as text or as notation. The group reader is held against that text
 * decoding, and the code table against known codes and against decoding each code back. The last
 * test checks the room sizes up to the largest 32-bit count.
 */
#include "morse/decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string decode(const std::vector<morse_symbol>& symbols, bool notation)
{
    std::int32_t count = static_cast<std::int32_t>(symbols.size());
    // Filled with a byte other than '\0', so the terminator found below is one that decode_morse
    // wrote.
    std::string room(decoded_room_size(count, notation), '\x7f');
    std::size_t length = decode_morse(symbols.data(), count, room.data(), notation);
    EXPECT_LT(length, room.size());
    EXPECT_EQ(room[length], '\0');
    return room.substr(0, length);
}

struct decode_case {
    std::vector<morse_symbol> symbols;
    std::string text;
    std::string notation;
};

TEST(DecodeMorse, TextAndNotationOfSymbolStreams)
{
    const decode_case cases[] = {
        {{}, "", ""},
        {{1, 3, 2, 4, 1, 1, 1}, "AS", "._ ..."},
        {{1, 1, 1, 4, 2, 2, 2, 4, 1, 1, 1}, "SOS", "... ___ ..."},
        {{1, 2, 5, 2, 1, 1, 1}, "A B", "._ / _..."},
        {{1, 5}, "E ", ". / "},
        {{1, 4}, "E", ". "},
        {{2, 1, 1, 2}, "*", "_.._"},               // never X or x
        {{1, 1, 1, 2, 1}, " ", "..._."},           // no character has this code
        {{1, 1, 1, 1, 1, 1, 1, 1}, " ", "........"},  // longer than any code
        {{1, 2, 2, 1, 2}, "\xe0", ".__._"},        // a with grave, never a with ring
        {{1, 2, 1, 2}, "\xe4", "._._"},            // a with diaeresis, never ae
        {{2, 2, 2, 1}, "\xf6", "___."},            // o with diaeresis, never o with stroke
        {{2, 2, 2, 2}, "\x9a", "____"},
        {{1, 1, 1, 2, 1, 1, 2}, "$", "..._.._"},   // the longest code
        {{1, 3, 2, 4, 1, 1, 1, 5, 2}, "AS T", "._ ... / _"},
        // Element gaps and unknown bytes never end a group.
        {{1, 3, 3, 2, 0, 9, 2}, "W", ".__"},
        // Empty groups add nothing of their own; a word gap still adds its space.
        {{1, 2, 5, 5}, "A  ", "._ /  / "},
        {{4, 1, 2}, "A", " ._"},
        {{5, 1, 2}, " A", " / ._"},
        {{4, 4, 5}, " ", "   / "},
        {{3}, "", ""},
        // Seventeen elements: a number that wraps 32 bits must not match a code.
        {std::vector<morse_symbol>(17, 1), " ", std::string(17, '.')},
    };
    for (const decode_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.symbols));
        EXPECT_EQ(decode(c.symbols, false), c.text);
        EXPECT_EQ(decode(c.symbols, true), c.notation);
    }
}

TEST(ReadMorseGroup, SplitsAStreamWhereTheTextDecodingDoes)
{
    // `end` is the index of the gap that closes the group, or the symbol count if none does.
    // `character` is 0 for a group without elements and a space for a code that no character has.
    struct group {
        std::int32_t first;
        std::int32_t end;
        unsigned char character;
        bool word_gap;
    };
    const struct {
        std::vector<morse_symbol> symbols;
        std::vector<group> groups;
    } cases[] = {
        {{1, 3, 2, 4, 1, 1, 1}, {{0, 3, 'A', false}, {4, 7, 'S', false}}},
        {{5, 1, 2, 5}, {{0, 0, 0, true}, {1, 3, 'A', true}}},
        {{3, 1, 3, 3, 2, 4, 4}, {{0, 5, 'A', false}, {6, 6, 0, false}}},
        {{1, 1, 1, 2, 1}, {{0, 5, ' ', false}}},
        {{1, 1, 1, 1, 1, 1, 1, 1, 5}, {{0, 8, ' ', true}}},
        {{2, 2, 2, 2}, {{0, 4, 0x9a, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.symbols));
        const auto count = static_cast<std::int32_t>(c.symbols.size());
        std::string text;
        std::int32_t start = 0;
        std::size_t g = 0;
        while (start < count) {
            morse_group read;
            std::int32_t next = read_morse_group(c.symbols.data(), count, start, &read);
            ASSERT_LT(g, c.groups.size());
            EXPECT_EQ(read.first_symbol, c.groups[g].first);
            EXPECT_EQ(read.end_symbol, c.groups[g].end);
            EXPECT_EQ(read.character, c.groups[g].character);
            EXPECT_EQ(read.word_gap, c.groups[g].word_gap);
            // Reading resumes after the closing gap. In {5, 1, 2, 5} the first group is empty and
            // ends at 0, so the next starts at 1; that one ends at 3, and 4 is the end of the
            // stream.
            EXPECT_EQ(next, read.end_symbol < count ? read.end_symbol + 1 : count);
            if (read.character != 0) {
                text += static_cast<char>(read.character);
            }
            if (read.word_gap) {
                text += ' ';
            }
            start = next;
            ++g;
        }
        EXPECT_EQ(g, c.groups.size());
        // Joining the characters, with a space for each word gap, must give the same text as
        // decoding the stream in one call.
        EXPECT_EQ(text, decode(c.symbols, false));
    }
}

TEST(MorseTable, HoldsTheCodesOfEveryCharacterClass)
{
    // A code is read as base-4 digits, 1 for a dot and 2 for a dash: ._ is 1 * 4 + 2 = 6, and _...
    // is 2 * 64 + 16 + 4 + 1 = 149.
    EXPECT_EQ(morse_table['A'], 6u);
    EXPECT_EQ(morse_table['a'], 6u);
    EXPECT_EQ(morse_table['B'], 149u);
    EXPECT_EQ(morse_table['$'], 5526u);
    EXPECT_EQ(morse_table['0'], 682u);  // -----
    EXPECT_EQ(morse_table[' '], 0u);
    EXPECT_EQ(morse_table['#'], 0u);
    EXPECT_EQ(morse_table[0xC0], 0u);  // upper-case accented letters have none
    int coded = 0;
    for (std::uint32_t code : morse_table) {
        coded += code != 0 ? 1 : 0;
    }
    // Letters in both cases, figures, punctuation and accented letters: 95 in all.
    EXPECT_EQ(coded, 26 * 2 + 10 + 19 + 14);
}

TEST(MorseTable, EveryCodeDecodesToTheLowestByteThatHasIt)
{
    for (int byte = 1; byte < 256; ++byte) {
        std::uint32_t code = morse_table[byte];
        if (code == 0) {
            continue;
        }
        std::vector<morse_symbol> symbols;
        // The lowest digit is the last element, so each one goes in at the front: 6 gives 2, then
        // 1, and the symbols become {1, 2}.
        for (std::uint32_t rest = code; rest != 0; rest /= 4) {
            symbols.insert(symbols.begin(), static_cast<morse_symbol>(rest % 4));
        }
        // Bytes can share a code, as 'a' and 'A' do; the decoder must then give the lower one,
        // 'A'.
        int lowest = byte;
        for (int other = 1; other < byte; ++other) {
            if (morse_table[other] == code) {
                lowest = other;
                break;
            }
        }
        SCOPED_TRACE(byte);
        EXPECT_EQ(decode(symbols, false), std::string(1, static_cast<char>(lowest)));
    }
}

TEST(DecodedRoomSize, CannotWrapForAnyCount)
{
    // Text takes two bytes per symbol and notation three, plus the terminator: 5 symbols need 11
    // and 16. The last value does not fit in 32 bits, so the sum has to be done in a wider type.
    EXPECT_EQ(decoded_room_size(0, false), 1u);
    EXPECT_EQ(decoded_room_size(0, true), 1u);
    EXPECT_EQ(decoded_room_size(5, false), 11u);
    EXPECT_EQ(decoded_room_size(5, true), 16u);
    EXPECT_EQ(decoded_room_size(2147483647, false), 4294967295u);
    EXPECT_EQ(decoded_room_size(2147483647, true), 6442450942u);
}

}  // namespace
