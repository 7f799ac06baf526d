#include "skimmer/call_sign.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

bool is_letter(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The second characters that begin an allocated prefix series after each
// first character, from the ITU table of allocations of call-sign series
// (two-character series; a three-character series counts by its first two).
// The letters allocated whole (B F G I K M N R W) take any second character.
// Q is kept for the Q-codes; 0 and 1 begin no series.
struct series_row {
    char first;
    const char* second;
};

constexpr const char* ALL_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr const char* ANY = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

constexpr std::array<series_row, 34> SERIES = {{
    {'A', "ABCDEFGHIJKLMNOPQRSTUVWXYZ23456789"},
    {'B', ANY},
    {'C', "ABCDEFGHIJKLMNOPQRSTUVWXYZ23456789"},
    {'D', "ABCDEFGHIJKLMNOPQRSTUVWXYZ23456789"},
    {'E', "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"},
    {'F', ANY},
    {'G', ANY},
    {'H', "ABCDEFGHIJKLMNOPQRSTUVWXYZ2346789"},
    {'I', ANY},
    {'J', "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345678"},
    {'K', ANY},
    {'L', "ABCDEFGHIJKLMNOPQRSTUVWXYZ23456789"},
    {'M', ANY},
    {'N', ANY},
    {'O', ALL_LETTERS},
    {'P', "ABCDEFGHIJKLMNOPQRSTUVWXYZ23456789"},
    {'R', ANY},
    {'S', "ABCDEFGHIJKLMNOPQRSTUVWXYZ2356789"},
    {'T', "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345678"},
    {'U', ALL_LETTERS},
    {'V', "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345678"},
    {'W', ANY},
    {'X', ALL_LETTERS},
    {'Y', "ABCDEFGHIJKLMNOPQRSTUVWXYZ23456789"},
    {'Z', "ABCDEFGHIJKLMNOPQRSTUVWXYZ2368"},
    {'2', ALL_LETTERS},
    {'3', ALL_LETTERS},
    {'4', "ABCDEFGHIJKLMOPQRSTUVWXYZ"},
    {'5', ALL_LETTERS},
    {'6', ALL_LETTERS},
    {'7', ALL_LETTERS},
    {'8', ALL_LETTERS},
    {'9', ALL_LETTERS},
    {'\0', ""},
}};

constexpr const char* WHOLE_LETTERS = "BFGIKMNRW";

bool series_allocated(char first, char second)
{
    for (const series_row& row : SERIES) {
        if (row.first == first) return std::strchr(row.second, second) != nullptr && second != '\0';
    }
    return false;
}

// A station's own call: prefix, one digit, 1 to 4 letters; 3 to 7 characters.
bool plain_call(std::string_view word)
{
    if (word.size() < 3 || word.size() > 7) return false;
    std::size_t end = word.size();
    std::size_t suffix = end;
    while (suffix > 0 && is_letter(word[suffix - 1])) --suffix;
    std::size_t suffix_chars = end - suffix;
    if (suffix_chars < 1 || suffix_chars > 4 || suffix == 0) return false;
    std::size_t digit = suffix - 1;
    if (!is_digit(word[digit])) return false;
    std::string_view prefix = word.substr(0, digit);
    if (prefix.empty() || prefix.size() > 3) return false;
    for (char c : prefix) {
        if (!is_letter(c) && !is_digit(c)) return false;
    }
    if (prefix.size() == 1 && std::strchr(WHOLE_LETTERS, prefix[0]) == nullptr) return false;
    // A prefix holds a letter among its first two characters (9A, A6, 3DA;
    // never 22 or 9).
    if (!is_letter(prefix[0]) && !(prefix.size() >= 2 && is_letter(prefix[1]))) return false;
    // A figure in a prefix belongs to a series of a letter and a figure (A6,
    // E7, S5); the letters allocated whole are followed by letters (KH6XX)
    // before the call's one digit, never by another figure (K12ABC).
    if (std::strchr(WHOLE_LETTERS, prefix[0]) != nullptr) {
        for (char c : prefix) {
            if (is_digit(c)) return false;
        }
    }
    return series_allocated(word[0], word[1]);
}

// The prefix of another country before a slash: an allocated series,
// optionally with a digit and letters (DL, KH6, VP2E, 3D2), 1 to 5
// characters.
bool country_prefix(std::string_view part)
{
    if (part.empty() || part.size() > 5) return false;
    for (char c : part) {
        if (!is_letter(c) && !is_digit(c)) return false;
    }
    if (part.size() == 1) return std::strchr(WHOLE_LETTERS, part[0]) != nullptr;
    if (!is_letter(part[0]) && !is_letter(part[1])) return false;
    return series_allocated(part[0], part[1]);
}

bool designator(std::string_view part)
{
    static constexpr std::array<std::string_view, 7> WORDS = {"P", "M", "MM", "AM", "QRP", "A", "B"};
    if (std::find(WORDS.begin(), WORDS.end(), part) != WORDS.end()) return true;
    if (part.size() == 1 && is_digit(part[0])) return true;
    // A country's prefix after the call: letters and a figure (KH6, VP2) or
    // two letters (DL).
    bool figure = std::any_of(part.begin(), part.end(), is_digit);
    return (part.size() <= 2 || (part.size() <= 4 && figure)) && country_prefix(part);
}

}  // namespace

bool call_sign_never(std::string_view word)
{
    // The words of a QSO and a contest that a keying error can bring near a
    // call's shape, and the Q-codes, which no series holds anyway.
    static constexpr std::array<std::string_view, 62> WORDS = {
        "CQ",   "DE",   "TEST", "QRZ",  "QRL",  "QSL",  "QSO",  "QTH",  "QRP",  "QRO",  "QRM",
        "QRN",  "QSB",  "QSY",  "QRS",  "QRQ",  "QRT",  "QRV",  "QRX",  "QSK",  "QRU",  "5NN",
        "599",  "579",  "589",  "559",  "ENN",  "TU",   "TNX",  "TKS",  "73",   "88",   "UR",
        "RST",  "NAME", "OP",   "ES",   "FB",   "GM",   "GA",   "GE",   "GN",   "HW",   "CPY",
        "AGN",  "PSE",  "BK",   "KN",   "SK",   "DX",   "NR",   "WX",   "RIG",  "ANT",  "PWR",
        "HR",   "VVV",  "BEACON", "BCN", "CFM", "CL",   "CUL",
    };
    if (std::find(WORDS.begin(), WORDS.end(), word) != WORDS.end()) return true;
    // A report run into the call before it (K1ABC5NN) or busted (TU5NN).
    return word.size() >= 3 && word.substr(word.size() - 3) == "5NN";
}

bool call_sign_shape(std::string_view word, std::string_view* base)
{
    if (word.size() < 3 || word.size() > CALL_SIGN_MAX_CHARS) return false;
    if (call_sign_never(word)) return false;
    for (char c : word) {
        if (!is_letter(c) && !is_digit(c) && c != '/') return false;
    }
    // One to three parts: [prefix/]call[/designator].
    std::array<std::string_view, 3> parts{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = word.find('/', start);
        if (count == parts.size()) return false;
        parts[count++] = word.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (parts[i].empty()) return false;
    }
    std::string_view call;
    if (count == 1) {
        if (!plain_call(parts[0])) return false;
        call = parts[0];
    } else if (count == 2) {
        // DL/K1ABC or K1ABC/P; where both read as calls (K1ABC/KH6XX is no
        // form in use) the longer one is the call.
        bool first = plain_call(parts[0]) && designator(parts[1]);
        bool second = plain_call(parts[1]) && country_prefix(parts[0]);
        if (first && second) {
            call = parts[0].size() >= parts[1].size() ? parts[0] : parts[1];
        } else if (first) {
            call = parts[0];
        } else if (second) {
            call = parts[1];
        } else {
            return false;
        }
    } else {
        if (!country_prefix(parts[0]) || !plain_call(parts[1]) || !designator(parts[2])) return false;
        call = parts[1];
    }
    if (base != nullptr) *base = call;
    return true;
}

int call_sign_distance(std::string_view a, std::string_view b, int limit)
{
    // Levenshtein distance over two rows; calls are short.
    if (a.size() > CALL_SIGN_MAX_CHARS * 2 || b.size() > CALL_SIGN_MAX_CHARS * 2) return limit;
    std::array<int, CALL_SIGN_MAX_CHARS * 2 + 1> previous{};
    std::array<int, CALL_SIGN_MAX_CHARS * 2 + 1> current{};
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = static_cast<int>(i);
        int row_min = current[0];
        for (std::size_t j = 1; j <= b.size(); ++j) {
            int change = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, change});
            row_min = std::min(row_min, current[j]);
        }
        if (row_min >= limit) return limit;
        previous = current;
    }
    return std::min(previous[b.size()], limit);
}
