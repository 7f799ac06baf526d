#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "skimmer/span_decoder.h"

// What vellotap-skimmer makes of the span decoder's items: each signal's
// radio frequency, and the decoded text of every channel as lines.

// How an offset in the input becomes a radio frequency: base_khz plus
// `sign` times the offset (I/Q: the centre and +1; the audio of a receiver
// on USB: the dial and +1, on LSB: the dial and -1).
struct frequency_plan {
    double base_khz = 0;
    int sign = 1;
};

// The radio frequency in kHz of the input offset `hz`, rounded to 0.1 kHz.
double radio_khz(const frequency_plan& plan, double hz);

// Where the text output stands.
struct channel_printer {
    frequency_plan plan;
    std::uint32_t open_channel = 0;  // whose line is open; 0 for none
    std::size_t line_bytes = 0;
    struct word {
        std::uint32_t channel;
        double khz;
        double wpm;
        std::string text;
    };
    std::vector<word> words;  // one per channel with a word begun
};

// A line is ended and another begun before a word that would take it past
// this many bytes.
inline constexpr std::size_t CHANNEL_LINE_BYTES = 80;

// Takes one item. A word is written when it is complete (at a word gap, a
// line break, or the end), on the line of its channel, which begins
// "  14025.3 kHz 22 WPM  " (the channel's frequency and the speed of the
// word's first character): the open line goes on while the words come from
// the same channel; a word of another channel, a line break, or a word that
// would pass CHANNEL_LINE_BYTES begins a new line. Returns false when a write
// fails.
bool print_channel_item(channel_printer* printer, const span_item& item, std::FILE* out);

// Ends the output: the words begun, and a line end after an open line.
// Returns false when a write fails.
bool finish_channels(channel_printer* printer, std::FILE* out);
