#pragma once

#include <cstdint>

// What the listener hands out: one decoded item, a character or a gap, with
// its time and the measures of the signal then. The reader makes them; the
// listener and the multi-listener pass them on.

enum class listened_kind : std::uint8_t {
    character,   // text holds the character
    // A gap between words (longer than the letter gaps by 5 to 3 in dots);
    // it comes just before the character after it, never at the end.
    word_gap,
    // A silence after text of at least 3 s and two word gaps; it comes as the
    // silence reaches that length, and stands for the word gap there.
    line_break,
};

// One decoded item. Times are seconds from the first sample of the input.
struct listened_char {
    listened_kind kind;
    double start_s;    // start of the first element (for gaps: of the gap)
    double end_s;      // end of the last element (for gaps: of the gap)
    double pitch_hz;   // the tone's measured pitch at that time
    double wpm;        // the measured character speed (PARIS): 1200 / dot ms
    // Estimated tone power against the noise in 2500 Hz, from the key-down
    // and key-up levels at the time (within about 1 dB from +20 to -6 dB in
    // white noise; a clean recording gives a very high value).
    double snr_db;
    // UTF-8, NUL-terminated: a character of the table ("A", "=", "É"), a
    // prosign in angle brackets ("<SK>"), or LISTENER_UNKNOWN_MARK for a code
    // that matches nothing. "" for gaps and line breaks.
    char text[12];
};

// Printed for a code that stands for no character and no prosign.
inline constexpr char LISTENER_UNKNOWN_MARK[] = "*";
