// The listener's code table: what each code reads as, and that the table's
// own listing agrees with its lookups.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "listen/code_table.h"

namespace {

// Turns dots and dashes into the packed code the table is asked with, a dash as 1 and a dot as 0.
// The buffer holds 32 elements, so a longer string must not be passed; an empty one packs a count
// of 0.
std::uint32_t pack(const std::string& elements)
{
    std::uint8_t bits[32];
    for (std::size_t i = 0; i < elements.size(); ++i) bits[i] = elements[i] == '-' ? 1 : 0;
    return listen_pack_code(bits, static_cast<int>(elements.size()));
}

// The lookup returns null for a code that stands for nothing. It is swapped for a visible word
// here, because a std::string cannot be built from a null pointer.
std::string read(const std::string& elements)
{
    const char* text = listen_code_text(pack(elements));
    return text == nullptr ? "(none)" : text;
}

// A sample that spells the accented letters as UTF-8 bytes and includes codes that must find
// nothing, such as nine dots, one more than the eight of <HH>.
TEST(ListenCodeTable, CodesReadAsTheirCharacters)
{
    struct row {
        const char* elements;
        const char* text;
    };
    const row rows[] = {
        {".-", "A"}, {"-...", "B"}, {"-.-.", "C"}, {".", "E"}, {"....", "H"}, {"-.-", "K"},
        {"...", "S"}, {"-", "T"}, {"-..-", "X"}, {"--..", "Z"},
        {"-----", "0"}, {".----", "1"}, {"....-", "4"}, {".....", "5"}, {"----.", "9"},
        {".-.-.-", "."}, {"--..--", ","}, {"..--..", "?"}, {"-..-.", "/"}, {"-....-", "-"},
        {".----.", "'"}, {"-.--.", "("}, {"-.--.-", ")"}, {"---...", ":"}, {".-..-.", "\""},
        {".--.-.", "@"}, {"-.-.--", "!"}, {"-.-.-.", ";"}, {"..--.-", "_"}, {"...-..-", "$"},
        // A code of the table's characters wins over the prosign of the same code.
        {"-...-", "="}, {".-.-.", "+"}, {".-...", "&"},
        {".--.-", "\xC3\x80"}, {".-.-", "\xC3\x84"}, {"-.-..", "\xC3\x87"}, {"..-..", "\xC3\x89"},
        {".-..-", "\xC3\x88"}, {"--.--", "\xC3\x91"}, {"---.", "\xC3\x96"}, {"..--", "\xC3\x9C"},
        {"----", "\xC5\xA0"},
        {"...-.-", "<SK>"}, {"...---...", "<SOS>"}, {"........", "<HH>"}, {"-.-.-", "<KA>"},
        {"...-.", "<SN>"}, {"-...-.-", "<BK>"},
        // Codes that stand for nothing.
        {"..--..-", "(none)"}, {"---.-", "(none)"}, {".........", "(none)"}, {"", "(none)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.elements);
        EXPECT_EQ(read(r.elements), r.text);
    }
}

// The whole table, written out on its own: a code lost, added or changed in
// the table shows here.
TEST(ListenCodeTable, TheWholeTable)
{
    const std::pair<const char*, const char*> every[] = {
        {".-", "A"}, {"-...", "B"}, {"-.-.", "C"}, {"-..", "D"}, {".", "E"}, {"..-.", "F"},
        {"--.", "G"}, {"....", "H"}, {"..", "I"}, {".---", "J"}, {"-.-", "K"}, {".-..", "L"},
        {"--", "M"}, {"-.", "N"}, {"---", "O"}, {".--.", "P"}, {"--.-", "Q"}, {".-.", "R"},
        {"...", "S"}, {"-", "T"}, {"..-", "U"}, {"...-", "V"}, {".--", "W"}, {"-..-", "X"},
        {"-.--", "Y"}, {"--..", "Z"},
        {"-----", "0"}, {".----", "1"}, {"..---", "2"}, {"...--", "3"}, {"....-", "4"},
        {".....", "5"}, {"-....", "6"}, {"--...", "7"}, {"---..", "8"}, {"----.", "9"},
        {".-.-.-", "."}, {"--..--", ","}, {"---...", ":"}, {"..--..", "?"}, {".----.", "'"},
        {"-....-", "-"}, {"-..-.", "/"}, {"-.--.", "("}, {"-.--.-", ")"}, {".-..-.", "\""},
        {"-...-", "="}, {".-.-.", "+"}, {".--.-.", "@"}, {"-.-.--", "!"}, {".-...", "&"},
        {"-.-.-.", ";"}, {"..--.-", "_"}, {"...-..-", "$"},
        {".--.-", "\u00C0"}, {".-.-", "\u00C4"}, {"-.-..", "\u00C7"}, {"..--.", "\u00D0"},
        {".-..-", "\u00C8"}, {"..-..", "\u00C9"}, {"--.-.", "\u011C"}, {".---.", "\u0134"},
        {"--.--", "\u00D1"}, {"---.", "\u00D6"}, {"...-...", "\u015A"}, {"----", "\u0160"},
        {".--..", "\u00DE"}, {"..--", "\u00DC"}, {"--..-.", "\u0179"}, {"--..-", "\u017B"},
        {"...-.-", "<SK>"}, {"...---...", "<SOS>"}, {"........", "<HH>"}, {"-.-.-", "<KA>"},
        {"...-.", "<SN>"}, {"-...-.-", "<BK>"}, {"-.-..-..", "<CL>"}, {"-..---", "<DO>"},
    };
    for (const auto& [elements, text] : every) {
        SCOPED_TRACE(elements);
        EXPECT_EQ(read(elements), reinterpret_cast<const char*>(text));
    }
    // The loop finds a code that was lost or changed, but a code added to the table alone would
    // pass it; only the count shows that one. A new code needs a row above as well.
    EXPECT_EQ(listen_code_count(), static_cast<int>(std::size(every)));
}

TEST(ListenCodeTable, ListingAgreesWithLookups)
{
    std::set<std::string> texts;
    for (int i = 0; i < listen_code_count(); ++i) {
        const char* text = nullptr;
        // The inner loop below relies on the last element sitting in the lowest bit: each shift
        // right drops one element, so the code of "A" (.-) is followed by that of "E" (.), until
        // no element is left.
        std::uint32_t code = listen_code_at(i, &text);
        SCOPED_TRACE(text);
        EXPECT_STREQ(listen_code_text(code), text);
        EXPECT_TRUE(listen_code_is_prefix(code));
        EXPECT_TRUE(texts.insert(text).second) << "a text that two codes share";
        // The size counts bytes, not letters, and 11 bytes leave room for the closing zero in a
        // field of 12.
        EXPECT_LT(std::string(text).size(), 12U) << "too long for listened_char::text";
        // Its leading elements are prefixes too.
        for (std::uint32_t shorter = code >> 1; shorter >= 1; shorter >>= 1)
            EXPECT_TRUE(listen_code_is_prefix(shorter));
    }
    // Ten dots are longer than any code in the table, whose longest have nine elements.
    EXPECT_FALSE(listen_code_is_prefix(pack("..........")));
    // Five dashes are a whole code, the digit 0, but no code goes on from them with a dot, so a
    // complete character does not make its continuations prefixes.
    EXPECT_FALSE(listen_code_is_prefix(pack("-----.")));
}

}  // namespace
