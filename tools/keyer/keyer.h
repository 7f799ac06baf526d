#pragma once

#include <cstddef>
#include <cstdint>

#include "morse/decoder.h"

// What one recording is made of, as the command line gives it. Levels are
// fractions of full scale (1.0 is 32767 at 16 bits).
struct keyer_settings {
    double wpm = 20;               // character speed, words per minute (PARIS)
    double farnsworth_wpm = 0;     // effective speed of the gaps; 0 keys them at wpm
    double tone_hz = 700;
    std::int32_t rate_hz = 8000;   // frames per second
    int bits = 16;                 // bits per stored sample: 8, 16, 24 or 32
    int channels = 1;              // the same tone on every channel
    double amplitude = 0.8;        // peak of the key-down tone
    double rise_ms = 4;            // length of each raised-cosine edge; 0 keys hard
    double lead_ms = 100;          // silence before the first element
    double tail_ms = 100;          // silence after the last element
    bool noise = false;            // add white Gaussian noise at snr_db
    double snr_db = 0;             // key-down tone against the noise in 2500 Hz
    std::uint64_t seed = 1;        // of the noise
    double hum_hz = 0;             // a steady sine under the whole recording; 0 for none
    double hum_level = 0.3;        // its peak as a fraction of `amplitude`
};

// The unrounded durations of a recording, in frames (fractional). Every edge
// of the keying is rounded to a whole frame from these on its own, so rounding
// errors never add up along the text.
struct keying_timing {
    double dot_frames;          // one unit: a dot, and the gap between elements
    double letter_gap_frames;   // from the end of one character to the next one
    double word_gap_frames;     // the same between words; replaces the letter gap
    double lead_frames;
    double tail_frames;
    std::int64_t rise_frames;   // length of each edge, at most one dot
};

// The timing of `settings`, which must hold validated values. Dot 1200 / wpm
// ms; letter and word gaps 3 and 7 dots, or with farnsworth_wpm s below wpm c
// 3 t_a / 19 and 7 t_a / 19 with t_a = (60 c - 37.2 s) / (s c) seconds. The
// edges are rise_ms long, rounded to frames and cut to one dot.
keying_timing make_keying_timing(const keyer_settings& settings);

// The code number (as in morse_table) keyed for `byte`, 0 when it has none.
// Letters are looked up in upper case; an upper-case accented letter of
// Windows-1252 takes the code of its lower-case form, which the table holds.
std::uint32_t key_code(unsigned char byte);

// True for the bytes that separate words: blank, tab, and the line ends.
bool is_word_break(unsigned char byte);

// Collects the distinct bytes of `text` (`length` bytes) that are neither
// keyed nor word breaks, in the order they first appear, into `bytes` (room
// for 256). Returns how many there are.
int find_unkeyable_bytes(const unsigned char* text, std::size_t length, unsigned char* bytes);

// The tone of one key-down element, over the frames start_frame ..
// end_frame - 1. It lasts one edge (rise_frames) longer than the element and
// holds both edges, so that it stands above half level for exactly the
// element's duration, from start_frame + rise_frames / 2 on: soft keying keeps
// the timing of hard keying, and the gaps do not grow by an edge.
struct keying_element {
    std::int64_t start_frame;
    std::int64_t end_frame;
};

// Walks a text element by element, so that no plan of the whole recording is
// held. The text stays owned by the caller and must outlive the cursor.
struct keying_cursor {
    const unsigned char* text;
    std::size_t length;        // bytes of text
    std::size_t position;      // next byte to read
    keying_timing timing;
    morse_symbol elements[MORSE_MAX_ELEMENTS];  // of the character being keyed
    int element_count;
    int element_index;         // next element of that character
    // Time keyed so far, as counts of each kind of duration since the lead.
    std::int64_t dot_units;
    std::int64_t letter_gaps;
    std::int64_t word_gaps;
    bool keyed_any;            // a character has been keyed
    bool word_break_pending;   // whitespace since the last character
};

// Sets `cursor` to the start of `text` (`length` bytes).
void start_keying(const unsigned char* text, std::size_t length, const keying_timing& timing,
                  keying_cursor* cursor);

// Steps to the next key-down element and stores it in `element`. Returns
// false, leaving `element` as it was, when the text has no more.
bool next_element(keying_cursor* cursor, keying_element* element);

// Frames in the recording of `text` (`length` bytes): the lead, the keying up
// to the end of its last tone, and the tail.
std::int64_t recording_frame_count(const unsigned char* text, std::size_t length,
                                   const keying_timing& timing);

// The raised-cosine level, 0 .. 1, of frame `index` (0 first) of an edge
// `rise_frames` long: 0.5 - 0.5 cos(pi (index + 0.5) / rise_frames). A rising
// and a falling edge are mirror images.
double edge_level(std::int64_t index, std::int64_t rise_frames);

// State of the synthesis of one recording, one block after the other.
struct keyer_synth {
    keyer_settings settings;
    keying_cursor cursor;
    keying_element element;   // the element being keyed or the next one
    bool have_element;        // false after the last element
    std::int64_t frame;       // next frame to synthesize
    double step_cos;          // rotation of the tone by one frame
    double step_sin;
    double tone_cos;          // phasor of the tone at the next key-down frame
    double tone_sin;
    double noise_sigma;       // standard deviation of the noise, 0 without noise
    std::uint64_t noise_state;  // splitmix64
    bool have_spare;          // Box-Muller gives two values at a time
    double spare;
};

// Prepares the synthesis of `text` (`length` bytes, kept by the caller) with
// validated `settings`.
void start_synthesis(const unsigned char* text, std::size_t length, const keyer_settings& settings,
                     keyer_synth* synth);

// Synthesizes the next `frame_count` frames into `samples` (frame_count *
// channels interleaved values, full scale 1.0, clipped to -1 .. 1): the keyed
// tone, the hum (if hum_hz is set) and the noise. The same frames come out
// whatever the sizes of the blocks.
void synthesize_block(keyer_synth* synth, std::int32_t frame_count, double* samples);

// The hum at `frame`: amplitude * hum_level * sin(2 pi hum_hz frame / rate_hz),
// with the phase taken from the frame index so that it stays exact over any
// length. 0 when hum_hz is 0.
double hum_at(const keyer_settings& settings, std::int64_t frame);

// The standard deviation of the noise, as a fraction of full scale, for a
// tone of peak `amplitude` at `snr_db` over 2500 Hz of a band of rate_hz / 2:
// sigma^2 = (amplitude^2 / 2) / 10^(snr_db / 10) * (rate_hz / 2) / 2500.
double noise_sigma(double amplitude, double snr_db, std::int32_t rate_hz);

// The next value of the splitmix64 generator at `state`, which it advances.
std::uint64_t splitmix64(std::uint64_t* state);

// Encodes `count` samples (full scale 1.0, within -1 .. 1) as little-endian
// PCM of `bits` (8, 16, 24 or 32) into `out`, count * bits / 8 bytes. 16 bits
// store round(s * 32767), 24 and 32 bits the same scaled to their range, and
// 8 bits unsigned round(s * 32767 / 256) + 128, clamped to 0 .. 255.
void encode_samples(const double* samples, std::size_t count, int bits, std::uint8_t* out);
