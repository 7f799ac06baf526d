#pragma once

#include <cstdint>
#include <vector>

#include "listen/code_table.h"
#include "listen/listener.h"

// Turns key-down and key-up runs into characters. It measures the speed as it
// goes: the dot length from a clustering of the recent marks into dots and
// dashes and from the gaps inside characters, and the letter gap from the
// recent gaps between characters (Farnsworth spacing stretches it). Until it
// has seen enough to measure the speed it holds the runs back, then reads
// them all with the speed it found.
//
// A character is decided as soon as the gap after it is longer than two dots.
// Characters are handed out only while the keying looks like Morse: marks of
// one or three dots, and a tone well above the noise.

struct keying_run {
    bool mark;
    double start_s;
    double end_s;
    double level_ratio_db;  // for marks: the tone over the key-up level at its end
};

inline constexpr int READER_RECENT_MARKS = 12;
inline constexpr int READER_HELD_RUNS = 64;
inline constexpr int READER_RECENT_GAPS = 16;

struct keying_reader {
    double dot_s;           // the dot length in use
    double gap_dot_s;       // the mean gap inside characters
    double letter_gap_s;    // the mean gap between characters
    double recent[READER_RECENT_MARKS];  // the last mark lengths, s
    int recent_count;
    int recent_next;
    double gaps[READER_RECENT_GAPS];  // the last gaps of more than two dots, s
    int gaps_count;
    int gaps_next;
    bool measured;          // the speed has been measured; runs are read at once
    keying_run held[READER_HELD_RUNS];
    int held_count;
    double held_mark_s;     // key-down time among the held runs
    // The character being read.
    std::uint8_t elements[LISTEN_MAX_ELEMENTS];
    int element_count;
    bool too_long;          // more elements than any code has
    double char_start_s;
    double char_end_s;
    double char_level_db;   // sum of the marks' level ratios
    double last_mark_end_s;
    bool have_mark;         // a mark since the reset
    bool word_pending;      // a word gap lies before the character being read
    bool text_on_line;      // an item went out since the last line break
    double last_item_end_s;
    double fit;             // 0 .. 1: how well recent marks fit dots and dashes
    bool confident;
    // Set by the caller before each call: what goes into the items.
    double pitch_hz;
    double snr_db;
    std::vector<listened_char>* out;
    bool heard;             // a character went out
};

// Starts reading afresh into `out` (kept by the caller), forgetting the speed.
void reader_reset(keying_reader* r, std::vector<listened_char>* out);

// A run that has ended.
void reader_run(keying_reader* r, const keying_run& run);

// The key has been up from start_s to now_s and still is.
void reader_space(keying_reader* r, double start_s, double now_s);

// The end of the input: reads what is held and decides the last character.
void reader_flush(keying_reader* r);

// Runs shorter than this are noise, not elements or gaps (s).
double reader_min_run_s(const keying_reader* r);

// The measured character speed in words per minute.
double reader_wpm(const keying_reader* r);
