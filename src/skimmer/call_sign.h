#pragma once

#include <cstddef>
#include <string_view>

// Call signs: which words of a decoded text have the shape of an amateur
// station's call.
//
// A call is a prefix, one digit and a suffix of 1 to 4 letters (K1ABC,
// DL2XYZ, 9A1A, 3DA0RU, A61AB, 2E0ABC), 3 to 7 characters, whose first two
// characters begin a prefix series the ITU allocates (K, DL, 9A, A6, 2E, ...;
// no Q series, no 0 or 1 series) and whose prefix, when it is a single
// character, is one of the letters allocated whole (B F G I K M N R W). A
// call may carry a prefix of another country before a slash (DL/K1ABC,
// KH6/K1ABC) and a designator after one (K1ABC/P, /M, /MM, /AM, /QRP, /A,
// /B, a digit /3, or a prefix: K1ABC/KH6).
//
// Words that are never calls, even where a keying error gives them a call's
// shape: TEST, CQ, DE, QRZ and the other Q-codes, the reports 5NN, 599, ENN,
// anything that ends in 5NN, and the common words and abbreviations of a QSO
// (TU, 73, UR, RST, NAME, ...). See call_sign_never().
//
// Pure functions: no state, no allocation, nothing printed. Words are taken
// as they come from the decoder: upper case ASCII letters, digits and '/';
// anything else (lower case, '*', other punctuation) makes a word no call.

// The longest call (with prefix and designator) this accepts, in characters.
inline constexpr std::size_t CALL_SIGN_MAX_CHARS = 15;

// When `word` as a whole is a call, returns true and sets *base (when not
// null) to the call without its prefix and designator (K1ABC for DL/K1ABC,
// K1ABC/P); otherwise false, and *base is left as it was. A call_sign_never()
// word is no call.
bool call_sign_shape(std::string_view word, std::string_view* base = nullptr);

// True for the words that are never calls (see above), in upper case.
bool call_sign_never(std::string_view word);

// The number of characters in which two calls differ when laid side by side
// (the edit distance: a character changed, added or dropped counts one),
// counted up to `limit` (a result of `limit` means `limit` or more). Used to
// tell a busted reading from another call.
int call_sign_distance(std::string_view a, std::string_view b, int limit);
