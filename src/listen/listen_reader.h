#pragma once

#include <cstdint>
#include <vector>

#include "listen/code_table.h"
#include "listen/listened_char.h"
#include "listen/sequence_decoder.h"
#include "listen/soft_decision.h"
#include "listen/stream_decoder.h"

// Turns key-down and key-up runs into characters. It measures the speed as it
// goes: the dot length from a clustering of the recent marks into dots and
// dashes and from the gaps inside characters, and the letter gap from the
// recent gaps between characters (Farnsworth spacing stretches it). Until it
// has seen enough to measure the speed it holds the runs back, then reads
// them all with the speed it found. Below READER_SEQUENCE_BELOW_DB the
// speed is 40 WPM at the most (noise breaks a weak signal's marks into
// pieces), and while it stands there no character goes out: when the last
// eight marks then show a speed a quarter or more away, it measures again
// from them and reads those of their runs after the last item that went
// out once more (asking for a replay as at the first measure), at most
// once in four seconds.
//
// A character is decided as soon as the gap after it is longer than the middle
// of the measured gaps inside and between characters (about two dots).
// Characters are handed out only while the keying looks like Morse: marks of
// one or three dots, and a tone well above the noise. While the SNR
// followed over some seconds is below READER_SEQUENCE_BELOW_DB, when the
// caller hands the envelope and the key-down level, the stream decoder
// (listen/stream_decoder.h) decides the characters from the envelope over
// the whole stream, and the runs only measure; it reads the envelope ahead
// of that from 10 dB down, so that it has settled when it takes over, and
// hands over again above 4 dB (after the last character it decided).
// Otherwise, below SNR READER_SEQUENCE_BELOW_DB, a character's
// elements are decided from the envelope over it by the sequence decoder
// (listen/sequence_decoder.h), and a gap that would end a character is
// first looked into for a dot lost in the noise (then the character goes
// on; it is decided about half a dot later than a clean one), a gap of
// seven dots or more for an E, I or T lost in it, and a character of weak
// marks goes out when the decoder finds it clear (amid clean text, as clear
// as its time key-down allows). Where the levels of the marks around a
// character lie on a line that changes by several dB (a fade), the decoder
// is told that change, so that it judges each layout at the level the fade
// gives along it. With hard_decisions, characters are decided below
// READER_SOFT_BELOW_DB by the soft re-reading of one character
// (listen/soft_decision.h) alone, as before.
//
// The caller hands each run with what goes with it (reader_input); the
// reader hands back items into the vector given to reader_reset, and asks
// for a replay by what its calls return.

// What goes with a run: the measures that go into the items, and the
// envelope for the soft decision (nullptr: hard decisions only). The
// envelope is read during the call only.
struct reader_input {
    double pitch_hz = 0;
    double snr_db = 0;
    const envelope_view* envelope = nullptr;
    // The key-down level over the envelope's key-up level (the levels
    // stage's), for the stream decoder; 0: not known.
    double mark_level = 0;
    // Today's decisions from the runs (and the soft re-reading of one
    // character), not the sequence decoder's (listen/sequence_decoder.h).
    bool hard_decisions = false;
};

// What a call found: whether the reader, having just measured the speed,
// asks the caller to feed the runs again from replay_from_s (now that the
// right dot average can be used). Until the caller answers with
// reader_start_replay or reader_read_held, further runs are ignored.
struct reader_step {
    bool replay = false;
    double replay_from_s = 0;
};

// SNR (2500 Hz) under which characters are decided soft: by the sequence
// decoder, or with hard_decisions by the soft re-reading of one character.
inline constexpr double READER_SEQUENCE_BELOW_DB = 0;
inline constexpr double READER_SOFT_BELOW_DB = 3;

struct listen_run {
    bool mark;
    double start_s;
    double end_s;
    double level_ratio_db;  // for marks: the tone over the key-up level at its end
};

inline constexpr int READER_RECENT_MARKS = 12;
inline constexpr int READER_HELD_RUNS = 64;
inline constexpr int READER_RECENT_GAPS = 16;
inline constexpr int READER_HELD_CHARS = 24;
inline constexpr int READER_COPIED = 6;
inline constexpr int READER_LEVEL_MARKS = 12;

// A character held back while the spacing is not known, with the gap
// before it.
struct reader_held_char {
    listened_char gap;   // the word gap item it would follow
    bool may_be_word;    // the gap is long enough for a word gap by the speed
    double gap_s;
    listened_char item;
};

// A faint character the stream decoder decided amid a text, waiting for the
// next one to show that it is text.
struct stream_held_char {
    const char* text = nullptr;
    double start_s = 0, end_s = 0, gap_before_s = 0, own_s = 0;
};

struct listen_reader {
    double dot_s;           // the dot length in use
    double gap_dot_s;       // the mean gap inside characters
    double letter_gap_s;    // the mean gap between characters
    double recent[READER_RECENT_MARKS];  // the last mark lengths, s
    int recent_count;
    int recent_next;
    double gaps[READER_RECENT_GAPS];  // the last gaps between characters or words, in dots
    int gaps_count;
    int gaps_next;
    bool measured;          // the speed has been measured; runs are read at once
    listen_run held[READER_HELD_RUNS];
    int held_count;
    // The last runs read (READER_HELD_RUNS of them at the most), from which
    // a weak signal's speed is measured again.
    listen_run since[READER_HELD_RUNS];
    int since_count;
    int since_next;
    double remeasured_s;    // the end of the last run the speed was measured again at, 0 before
    // The character being read.
    std::uint8_t elements[LISTEN_MAX_ELEMENTS];
    int element_count;
    bool too_long;          // more elements than any code has
    bool spoiled;           // a mark far longer than a dash, or a wandering pitch
    bool last_out_full;     // the last character decided went out by the whole of the gate
    double char_low_hz;     // the lowest and highest pitch over its marks
    double char_high_hz;
    double last_char_hz;    // the pitch at the last mark read, 0 before one
    double last_char_s;     // the start of the character it belongs to
    double char_start_s;
    double char_end_s;
    double char_level_db;   // sum of the marks' level ratios
    // The level ratios of the last marks read and their middles (a ring).
    double mark_level_db[READER_LEVEL_MARKS];
    double mark_mid_s[READER_LEVEL_MARKS];
    int mark_level_count;
    double last_mark_end_s;
    double gap_from_s;      // the end of a dot found in the gap after the last mark, else 0
    double last_level;      // the key-down level and noise of the last character decided soft, 0 before one
    double last_noise;
    double lost_checked_s;  // the end of the last mark whose gap was looked into for a lost E
    double last_level_db;   // the level ratio of the last character's marks
    bool have_mark;         // a mark since the reset
    double gap_before_s;    // the gap before the character being read
    double shortest_long_s; // the shortest gap between characters or words so far, 0 before one
    double longest_long_s;  // and the longest
    // Spacing: until the gaps between characters show letter gaps of even
    // spacing, or split into letter and word gaps, the characters are held
    // with the gaps before them (Farnsworth spacing makes every gap of the
    // first words as long as a word gap).
    bool spacing_known;
    reader_held_char held_chars[READER_HELD_CHARS];
    int held_char_count;
    bool text_on_line;      // an item went out since the last line break
    double copied_end_s[READER_COPIED];  // the ends of the last characters that went out (a ring)
    int copied_next;
    double last_item_end_s;
    double fit;             // 0 .. 1: how well recent marks fit dots and dashes
    double gap_share;       // 0 .. 1: share of recent gaps inside characters
    bool confident;
    // The measures given with the call (what goes into the items).
    double pitch_hz;
    double snr_db;
    const envelope_view* envelope;  // during a call only
    bool hard_decisions;
    std::vector<listened_char>* out;
    bool heard;             // a character went out
    // Whether a measure of the speed may ask for a replay, and whether it
    // did (runs are ignored until the caller answers).
    bool replay_allowed;
    bool replay_pending;
    double replay_from_s;
    double mark_level;      // given with the call
    // The stream decoder (listen/stream_decoder.h), which decides the
    // characters of a weak signal while it is active; the end of the last
    // character it decided, 0 before one; and whether the last character the
    // runs gave was spoiled.
    stream_decoder stream;
    double stream_last_end_s;
    bool stream_deciding;   // it decides the characters (else it only reads)
    double slow_snr_db;     // the SNR followed slowly, by which it starts and stops
    double slow_snr_calls;  // the calls it has been followed over (up to some seconds' worth)
    double stream_dot_ln;   // the log of the dot it reads with over the runs' dot
    bool stream_last_clear; // the last character it handed out was clear, not faint
    stream_held_char stream_held;  // a faint character waiting for the next (text: none)
    bool last_spoiled;
};

// Starts reading afresh into `out` (kept by the caller), forgetting the
// speed. With may_replay, the first measure of the speed asks for a replay.
void reader_reset(listen_reader* r, std::vector<listened_char>* out, bool may_replay);

// A run that has ended.
reader_step reader_run(listen_reader* r, const listen_run& run, const reader_input& in);

// The key has been up from start_s to now_s and still is.
reader_step reader_space(listen_reader* r, double start_s, double now_s, const reader_input& in);

// The end of the input: reads what is held and decides the last character.
void reader_flush(listen_reader* r, const reader_input& in);

// Measures the speed from the held runs now, whatever their number (then
// asks for a replay, or reads them).
reader_step reader_measure(listen_reader* r, const reader_input& in);

// After replay_pending: reads the held runs after all (the caller cannot
// replay them), or forgets them (the caller feeds them again).
void reader_read_held(listen_reader* r);
void reader_start_replay(listen_reader* r);

// Runs shorter than this are noise, not elements or gaps (s).
double reader_min_run_s(const listen_reader* r);

// The end of the READER_COPIED-th last character that went out (a signal
// being copied has put out that many since), or -1 before so many.
double reader_copied_since_s(const listen_reader* r);

// The measured character speed in words per minute.
double reader_wpm(const listen_reader* r);
