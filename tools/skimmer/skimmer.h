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

// Where the text output stands: per channel, its line so far and the word
// being read.
struct channel_printer {
    frequency_plan plan;
    struct channel_line {
        std::uint32_t channel;
        double khz;
        double wpm;        // of the line's first character
        std::string line;  // the words so far, one blank apart
        std::string word;
    };
    std::vector<channel_line> lines;  // one per channel with text begun
};

// A channel's line is written once it would grow past this many bytes.
inline constexpr std::size_t CHANNEL_LINE_BYTES = 80;

// Takes one item. Each channel's words gather into a line of its own, which
// is written when it is complete: at a line break (a long silence), when the
// next word would take it past CHANNEL_LINE_BYTES, and at the end. A line is
// "  14025.3 kHz 22 WPM  CQ CQ DE K1ABC": the channel's frequency, the speed
// of the line's first character, and the words. Returns false when a write
// fails.
bool print_channel_item(channel_printer* printer, const span_item& item, std::FILE* out);

// Ends the output: every line begun, in the order the channels began.
// Returns false when a write fails.
bool finish_channels(channel_printer* printer, std::FILE* out);
