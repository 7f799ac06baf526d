#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "io/audio_stream.h"
#include "listen/multi_listener.h"
#include "tools/listen/listen.h"

// What vellotap-listen --all writes: the items of every signal in a
// recording, as plain lines, one per signal per over, or as records (TSV or
// JSON Lines) in time order.

// An over ends when its signal has sent nothing for this long (seconds of
// input after the end of its last character); a shorter pause goes on on the
// same line. As long as a channel stays open without its tone.
inline constexpr double ALL_OVER_PAUSE_S = MULTI_LISTENER_SILENCE_S;
// Records wait this long (in input time, after their start) for items of
// other signals that start earlier.
inline constexpr double ALL_TSV_HOLD_S = 8.0;

// Where the output of one input stands.
struct all_printer {
    item_style style = item_style::plain;
    record_fields fields;  // of the records; channel is always written
    // Called before anything is written (to clear a progress line); may be
    // empty.
    std::function<void()> before_write;

    // Plain text: the over of each channel that is sending, in the order of
    // their first words.
    struct over {
        std::uint32_t channel = 0;
        double pitch_hz = 0;     // at its first character
        double wpm = 0;
        double last_end_s = 0;   // the end of its latest character
        std::string word;        // the word being received
        std::string words;       // complete words not written yet, each after a blank
        bool begun = false;      // its line has been begun on the output
        bool has_word = false;   // a word has been written on it
        bool ended = false;      // the over is over; its line waits for its turn
    };
    std::vector<over> overs;
    // The channel whose line stands open on the output (0 for none): its words
    // are written as they complete, those of the others wait for their turn.
    std::uint32_t open_channel = 0;

    // Records: items waiting for their turn, oldest first.
    std::vector<multi_listened> waiting;
};

// Takes one item. Plain text: characters make words, which a word gap or a
// line break completes; an over's line is "#CHANNEL PITCH Hz WPM WPM  " and
// its words ("#1   712 Hz 22 WPM  CQ CQ DE K1ABC"), one line per signal per
// over, a pause shorter than ALL_OVER_PAUSE_S going on on the same line. One
// line stands open at a time and gets each word as it completes; the lines of
// other signals wait and are written whole, in the order they began, when it
// ends. Records: the item waits; see print_all_due. Returns false when a
// write fails.
bool print_all_item(all_printer* printer, const multi_listened& item, std::FILE* out);

// At input time `now_s`: plain text, ends the overs whose signal has been
// silent for ALL_OVER_PAUSE_S; records, writes in order of start time the
// waiting items that started ALL_TSV_HOLD_S or more before. Returns false
// when a write fails.
bool print_all_due(all_printer* printer, double now_s, std::FILE* out);

// Whether the output's cursor stands after text, on an open line.
bool all_line_open(const all_printer& printer);

// Ends the output of one input: every over and every waiting record.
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
