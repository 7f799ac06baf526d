#include "listen/code_table.h"

#include <array>
#include <cstddef>

namespace {

struct code_entry {
    const char* elements;  // dots and dashes
    const char* text;
};

// Where one code has several readings, the first one written here wins: a
// character of the ITU table before an accented letter or a prosign, and a
// character before a prosign that shares its code (.-.-. is "+", not <AR>;
// -...- is "=", not <BT>; .-... is "&", not <AS>; -.--. is "(", not <KN>).
constexpr std::array<code_entry, 78> TABLE = {{
    {".-", "A"}, {"-...", "B"}, {"-.-.", "C"}, {"-..", "D"}, {".", "E"},
    {"..-.", "F"}, {"--.", "G"}, {"....", "H"}, {"..", "I"}, {".---", "J"},
    {"-.-", "K"}, {".-..", "L"}, {"--", "M"}, {"-.", "N"}, {"---", "O"},
    {".--.", "P"}, {"--.-", "Q"}, {".-.", "R"}, {"...", "S"}, {"-", "T"},
    {"..-", "U"}, {"...-", "V"}, {".--", "W"}, {"-..-", "X"}, {"-.--", "Y"},
    {"--..", "Z"},
    {"-----", "0"}, {".----", "1"}, {"..---", "2"}, {"...--", "3"}, {"....-", "4"},
    {".....", "5"}, {"-....", "6"}, {"--...", "7"}, {"---..", "8"}, {"----.", "9"},
    {".-.-.-", "."}, {"--..--", ","}, {"---...", ":"}, {"..--..", "?"},
    {".----.", "'"}, {"-....-", "-"}, {"-..-.", "/"}, {"-.--.", "("},
    {"-.--.-", ")"}, {".-..-.", "\""}, {"-...-", "="}, {".-.-.", "+"},
    {".--.-.", "@"},
    // Common beyond the ITU list.
    {"-.-.--", "!"}, {".-...", "&"}, {"-.-.-.", ";"}, {"..--.-", "_"},
    {"...-..-", "$"},
    // Accented letters. Each code stands for several letters across
    // languages; this is the reading most lists give first.
    {".--.-", "\xC3\x80"},        // À (also Å)
    {".-.-", "\xC3\x84"},         // Ä (also Æ, Ą)
    {"-.-..", "\xC3\x87"},        // Ç (also Ĉ, Ć)
    {"..--.", "\xC3\x90"},        // Ð
    {".-..-", "\xC3\x88"},        // È (also Ł)
    {"..-..", "\xC3\x89"},        // É (also Ę)
    {"--.-.", "\xC4\x9C"},        // Ĝ
    {".---.", "\xC4\xB4"},        // Ĵ
    {"--.--", "\xC3\x91"},        // Ñ (also Ń)
    {"---.", "\xC3\x96"},         // Ö (also Ó, Ø)
    {"...-...", "\xC5\x9A"},      // Ś
    {"----", "\xC5\xA0"},         // Š (also CH, Ĥ)
    {".--..", "\xC3\x9E"},        // Þ
    {"..--", "\xC3\x9C"},         // Ü (also Ŭ)
    {"--..-.", "\xC5\xB9"},       // Ź
    {"--..-", "\xC5\xBB"},        // Ż
    // Prosigns that stand for no character.
    {"...-.-", "<SK>"},
    {"...---...", "<SOS>"},
    {"........", "<HH>"},
    {"-.-.-", "<KA>"},
    {"...-.", "<SN>"},
    {"-...-.-", "<BK>"},
    {"-.-..-..", "<CL>"},
    {"-..---", "<DO>"},
}};

constexpr std::uint32_t pack(const char* elements)
{
    std::uint32_t code = 1;
    for (const char* p = elements; *p != '\0'; ++p) code = code * 2 + (*p == '-' ? 1U : 0U);
    return code;
}

constexpr int length(const char* elements)
{
    int n = 0;
    while (elements[n] != '\0') ++n;
    return n;
}

constexpr bool table_is_sound()
{
    for (std::size_t i = 0; i < TABLE.size(); ++i) {
        if (length(TABLE[i].elements) < 1 || length(TABLE[i].elements) > LISTEN_MAX_ELEMENTS)
            return false;
        for (std::size_t j = 0; j < i; ++j)
            if (pack(TABLE[i].elements) == pack(TABLE[j].elements)) return false;
    }
    return true;
}
static_assert(table_is_sound(), "every code of the table is 1 to LISTEN_MAX_ELEMENTS long and unique");

}  // namespace

std::uint32_t listen_pack_code(const std::uint8_t* elements, int count)
{
    std::uint32_t code = 1;
    for (int i = 0; i < count; ++i) code = code * 2 + (elements[i] != 0 ? 1U : 0U);
    return code;
}

int listen_unpack_code(std::uint32_t code, std::uint8_t* elements)
{
    int count = 0;
    for (std::uint32_t bits = code; bits > 1 && count < LISTEN_MAX_ELEMENTS; bits >>= 1) ++count;
    for (int i = 0; i < count; ++i) elements[i] = static_cast<std::uint8_t>((code >> (count - 1 - i)) & 1U);
    return count;
}

const char* listen_code_text(std::uint32_t code)
{
    for (const code_entry& entry : TABLE)
        if (pack(entry.elements) == code) return entry.text;
    return nullptr;
}

bool listen_code_is_prefix(std::uint32_t code)
{
    for (const code_entry& entry : TABLE) {
        std::uint32_t full = pack(entry.elements);
        while (full > code) full >>= 1;
        if (full == code) return true;
    }
    return false;
}

int listen_code_count() { return static_cast<int>(TABLE.size()); }

std::uint32_t listen_code_at(int index, const char** text)
{
    *text = TABLE[static_cast<std::size_t>(index)].text;
    return pack(TABLE[static_cast<std::size_t>(index)].elements);
}

int listen_code_dots_down(const std::uint8_t* elements, int count)
{
    int dots = 0;
    for (int i = 0; i < count; ++i) dots += elements[i] != 0 ? 3 : 1;
    return dots;
}

int listen_code_dots(const std::uint8_t* elements, int count)
{
    return count > 0 ? listen_code_dots_down(elements, count) + count - 1 : 0;
}
