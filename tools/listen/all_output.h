#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "io/audio_stream.h"
#include "listen/multi_listener.h"

// What vellotap-listen --all writes: the items of every signal in a
// recording, as plain lines or as tab-separated lines in time order.

// Where the output of one input stands.
struct all_printer {
    bool tsv = false;
    // Plain text: the channel whose line is open (0 for none), its length in
    // bytes, and its word so far.
    std::uint32_t open_channel = 0;
    std::size_t line_bytes = 0;
    struct word {
        std::uint32_t channel;
        double pitch_hz;
        double wpm;
        std::string text;
    };
    std::vector<word> words;  // one per channel with a word begun
    // TSV: items waiting for their turn, oldest first.
    std::vector<multi_listened> waiting;
};

// A plain line is ended and a new one begun, with its prefix, before a word
// that would take it past this many bytes.
inline constexpr std::size_t ALL_LINE_BYTES = 80;
// TSV lines wait this long (in input time, after their start) for items of
// other signals that start earlier.
inline constexpr double ALL_TSV_HOLD_S = 8.0;

// Takes one item. Plain text: a word is written when it is complete (at a
// word gap, a line break, or the end), on the line of its signal, which is
// "  712 Hz 22 WPM  " and the words: the open line goes on while the words
// come from the same signal, and a word of another signal, or one that would
// pass ALL_LINE_BYTES, begins a new line. TSV: the item waits; see
// print_all_due. Returns false when a write fails.
bool print_all_item(all_printer* printer, const multi_listened& item, std::FILE* out);

// TSV: writes, in order of start time, the waiting items that started
// ALL_TSV_HOLD_S or more before `now_s`, as print_item does for one signal
// ("START\tPITCH\tWPM\tSNR\tTEXT"). Plain text: nothing. Returns false when a
// write fails.
bool print_all_due(all_printer* printer, double now_s, std::FILE* out);

// Ends the output of one input: the words begun, and every waiting line.
// Returns false when a write fails.
bool finish_all(all_printer* printer, std::FILE* out);

struct waterfall;

// What listen_all calls after each piece of input it has decoded and written
// (the caller's warnings and progress line); a null function for none.
struct listen_all_watch {
    void (*after_piece)(void* context, const audio_reader* reader) = nullptr;
    void* context = nullptr;
};

// Decodes every signal of the audio behind `reader` with a multi-listener
// and writes the items to `out` as `printer` says, as they come. When
// `picture` is not null, the audio and the decoded text also go to it. Stops
// reading at the first failed write. On return *read holds the reader's last
// status, *heard whether any signal was decoded, and *written false when a
// write failed. Returns the multi-listener's status (bad_rate, bad_band,
// out_of_memory), ok otherwise.
listener_status listen_all(audio_reader* reader, const multi_listener_settings& settings,
                           all_printer* printer, waterfall* picture, std::FILE* out,
                           const listen_all_watch& watch, audio_status* read, bool* heard,
                           bool* written);
