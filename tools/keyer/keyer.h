#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
    std::uint64_t seed = 1;        // of the noise, the jitter, the clicks and the fading
    double hum_hz = 0;             // a steady sine under the whole recording; 0 for none
    double hum_level = 0.3;        // its peak as a fraction of `amplitude`
    // The conditions of a real signal, each off at its default. Fading,
    // drift, jitter and the speed change shape the main signal only.
    double fade_db = 0;            // depth of the fading; 0 for none
    double fade_period_s = 4;      // one cycle of it
    double fade_wander = 0;        // each cycle fade_period_s times 1 -/+ up to this; 0 keeps it
    double drift_hz = 0;           // the tone moves linearly by this over the recording
    double jitter_percent = 0;     // each element and gap off by up to this percentage
    double clicks_per_s = 0;       // mean rate of the clicks; 0 for none
    double click_level = 1;        // their peak as a fraction of `amplitude`
    double speed_factor = 1;       // the speed after the change; 1 for none
    double speed_change_at = 0.5;  // share of the keyed characters before it
    double weight = 0;             // each mark this many dots longer, the gap after it as much shorter
    // Pauses: each PAUSE_BYTE of the text keys a pause drawn from
    // pause_min_s .. pause_max_s in place of its word gap; 0 for none (the
    // byte is then skipped like any other without a code).
    double pause_min_s = 0;
    double pause_max_s = 0;
    // The noise in a band only, as a receiver's narrow filter leaves it:
    // white noise through high- and low-pass filters at these edges; both 0
    // for white noise over the whole band. snr_db is then the tone against
    // the whole of that noise.
    double noise_low_hz = 0;
    double noise_high_hz = 0;
    // A receiver's AGC: the noise drops by agc_db under each mark of the
    // main signal and recovers after it with a time constant of
    // agc_release_ms; 0 for none.
    double agc_db = 0;
    double agc_release_ms = 200;
};

// The byte of a text that keys a pause when pauses are set.
inline constexpr unsigned char PAUSE_BYTE = '|';

// One more signal keyed at the same time as the main one, steady: its own
// text, tone, speed, level and start, and the main signal's edges.
struct keyer_signal {
    const unsigned char* text;  // kept by the caller
    std::size_t length;         // bytes of text
    double tone_hz;
    double wpm;
    double level_db;            // its peak against the main signal's amplitude
    double start_s;             // its first tone begins this far in
};

// The most signals besides the main one.
inline constexpr int KEYER_MAX_SIGNALS = 64;

// The unrounded durations of a recording, in frames (fractional). Every edge
// of the keying is rounded to a whole frame from these on its own, so rounding
// errors never add up along the text.
struct keying_timing {
    double dot_frames;          // one unit: a dot, and the gap between elements
    double letter_gap_frames;   // from the end of one character to the next one
    double word_gap_frames;     // the same between words; replaces the letter gap
    double weight_frames;       // added to every mark and taken from the gap after it
    double lead_frames;
    double tail_frames;
    std::int64_t rise_frames;   // length of each edge, at most one dot
};

// The timing of `settings`, which must hold validated values. Dot 1200 / wpm
// ms; letter and word gaps 3 and 7 dots, or with farnsworth_wpm s below wpm c
// 3 t_a / 19 and 7 t_a / 19 with t_a = (60 c - 37.2 s) / (s c) seconds. The
// weight is `weight` dots. The edges are rise_ms long, rounded to frames and
// cut to the shortest dot or gap of one dot the jitter and the weight can
// make (one dot without either).
keying_timing make_keying_timing(const keyer_settings& settings);

// The code number (as in morse_table) keyed for `byte`, 0 when it has none.
// Letters are looked up in upper case; an upper-case accented letter of
// Windows-1252 takes the code of its lower-case form, which the table holds.
std::uint32_t key_code(unsigned char byte);

// True for the bytes that separate words: blank, tab, and the line ends.
bool is_word_break(unsigned char byte);

// The tone of one key-down element, over the frames start_frame ..
// end_frame - 1. It lasts one edge (rise_frames) longer than the element and
// holds both edges, so that it stands above half level for exactly the
// element's duration, from start_frame + rise_frames / 2 on: soft keying keeps
// the timing of hard keying, and the gaps do not grow by an edge.
struct keying_element {
    std::int64_t start_frame;
    std::int64_t end_frame;
};

// Gives a cursor the next piece of its text: sets *bytes to it and returns its
// length, or 0 at the end of the text. The bytes stay valid until the next
// call. Whatever went wrong in reading is the reader's to keep and report.
using keying_reader = std::size_t (*)(void* context, const unsigned char** bytes);

// How the keying of a text departs from the ideal, as a cursor applies it.
struct keying_variation {
    double jitter = 0;                     // each duration times 1 + jitter * u, u in [-1, 1)
    std::uint64_t jitter_seed = 0;
    std::int64_t change_at_character = -1; // keyed characters before the change; -1 for none
    keying_timing changed_timing{};        // the timing from that character on, its gap included
    // Each PAUSE_BYTE keys a pause from pause_min_frames to pause_max_frames
    // (uniform, drawn from pause_seed) in place of the word gap, but never
    // shorter than it; both 0 for no pauses.
    double pause_min_frames = 0;
    double pause_max_frames = 0;
    std::uint64_t pause_seed = 0;
};

// Walks a text element by element, so that no plan of the whole recording is
// held. The text stays owned by the caller and must outlive the cursor.
struct keying_cursor {
    const unsigned char* text; // the piece of text in hand
    std::size_t length;        // bytes of it
    std::size_t position;      // next byte to read of it
    keying_reader reader;      // gives the pieces after it; null when the text is whole
    void* reader_context;
    keying_timing timing;
    keying_variation variation;
    morse_symbol elements[MORSE_MAX_ELEMENTS];  // of the character being keyed
    int element_count;
    int element_index;         // next element of that character
    // Time keyed so far: the frame its counts start from (the lead, or where
    // the speed changed), the counts of each kind of duration since, and the
    // sum of what the jitter added or took.
    double origin_frames;
    std::int64_t dot_units;
    std::int64_t letter_gaps;
    std::int64_t word_gaps;
    double jitter_frames;
    double pause_frames;         // what the pauses added beyond their word gaps
    std::uint64_t jitter_state;  // splitmix64
    std::uint64_t pause_state;   // splitmix64
    std::int64_t characters;     // keyed so far
    bool keyed_any;            // a character has been keyed
    bool word_break_pending;   // whitespace since the last character
    bool pause_pending;        // a pause since the last character
};

// Sets `cursor` to the start of `text` (`length` bytes).
void start_keying(const unsigned char* text, std::size_t length, const keying_timing& timing,
                  keying_cursor* cursor);

// Sets `cursor` to the start of the text that `reader` gives, keyed with
// `timing` and `variation`.
void start_keying_from(keying_reader reader, void* context, const keying_timing& timing,
                       const keying_variation& variation, keying_cursor* cursor);

// Keys the rest of `cursor`'s text with `variation`, its jitter drawn
// afresh from its seed.
void vary_keying(const keying_variation& variation, keying_cursor* cursor);

// Steps to the next key-down element and stores it in `element`. Returns
// false, leaving `element` as it was, when the text has no more.
bool next_element(keying_cursor* cursor, keying_element* element);

// The frame after the last tone keyed so far: its end, or where the keying
// started when nothing was keyed.
std::int64_t keyed_end_frame(const keying_cursor& cursor);

// Frames in the recording of `text` (`length` bytes): the lead, the keying up
// to the end of its last tone, and the tail.
std::int64_t recording_frame_count(const unsigned char* text, std::size_t length,
                                   const keying_timing& timing);

// What one pass over a text finds, piece by piece: the characters it keys
// and the bytes it skips, in the order they first appear (PAUSE_BYTE among
// them: whether it keys a pause is the settings' to say).
struct text_survey {
    std::int64_t characters = 0;
    std::uint64_t bytes = 0;
    int unkeyable_count = 0;
    unsigned char unkeyable[256] = {};
    bool seen[256] = {};
};

// Adds the `length` bytes of `text` to `survey`.
void survey_text(const unsigned char* text, std::size_t length, text_survey* survey);

// The raised-cosine level, 0 .. 1, of frame `index` (0 first) of an edge
// `rise_frames` long: 0.5 - 0.5 cos(pi (index + 0.5) / rise_frames). A rising
// and a falling edge are mirror images.
double edge_level(std::int64_t index, std::int64_t rise_frames);

// One keyed signal of a recording, as the synthesis follows it.
struct keyer_voice {
    keying_cursor cursor;
    keying_element element;   // the element being keyed or the next one
    bool have_element;        // false after the last element
    double amplitude;         // peak of its tone
    double tone_hz;
    double step_cos;          // rotation of the tone by one frame
    double step_sin;
    double tone_cos;          // phasor of the tone at the next key-down frame
    double tone_sin;
    // The main signal's fading and drift; 0 for none.
    double fade_db;
    double fade_period_frames;
    double fade_phase;        // share of a cycle at frame 0, 0 .. 1
    // With a wandering fade: each cycle's length is drawn on its own, and
    // the cycle in hand runs from fade_cycle_start for fade_cycle_frames.
    double fade_wander;
    double fade_cycle_start;
    double fade_cycle_frames;
    std::uint64_t fade_state;  // splitmix64
    double drift_hz;
    double drift_frames;      // the frames it drifts over
};

// The most frames a synthesis works on at once; a block is made of such
// pieces.
inline constexpr std::int32_t KEYER_PIECE_FRAMES = 512;

// The most channels, each with noise of its own.
inline constexpr int KEYER_MAX_CHANNELS = 16;

// Biquad sections of the band noise's filter: a high-pass at the low edge
// and a low-pass at the high one, each Butterworth of twice this order.
inline constexpr int KEYER_BAND_SECTIONS = 4;

// One second-order section, direct form II transposed, with its state per
// channel.
struct keyer_biquad {
    double b0, b1, b2, a1, a2;
    double z1[KEYER_MAX_CHANNELS];
    double z2[KEYER_MAX_CHANNELS];
};

// State of the synthesis of one recording, one block after the other.
struct keyer_synth {
    keyer_settings settings;
    keyer_voice voices[1 + KEYER_MAX_SIGNALS];  // the main signal first
    int voice_count;
    std::int64_t tail_frames;
    std::int64_t frame;       // next frame to synthesize
    double noise_sigma;       // standard deviation of the noise, 0 without noise
    std::uint64_t noise_state;  // splitmix64
    bool have_spare;          // Box-Muller gives two values at a time
    double spare;
    std::uint64_t click_state;  // splitmix64 of the clicks' times and samples
    std::int64_t click_start;   // first frame of the next click
    std::int64_t click_frames;  // length of each click
    // The band noise: its sections (high-pass first), none for white noise.
    keyer_biquad band[2 * KEYER_BAND_SECTIONS];
    int band_sections;
    // The AGC: how far it has drawn the noise down, 0 .. 1 of agc_db, and
    // the share of the way to the key level it moves each frame.
    double agc_level;
    double agc_attack;
    double agc_release;
    double key_level[KEYER_PIECE_FRAMES];  // of the main signal, 0 .. 1, per frame of a piece
};

// The text a synthesis keys for its main signal: `length` bytes at `text`,
// or, with a reader, the pieces it gives.
struct keyer_text {
    const unsigned char* text = nullptr;
    std::size_t length = 0;
    keying_reader reader = nullptr;
    void* reader_context = nullptr;
    // The characters the whole text keys, which the speed change needs; -1
    // to have them counted from `text` (not with a reader).
    std::int64_t characters = -1;
};

// Prepares the synthesis of `text` with validated `settings` and the
// `signal_count` further `signals` (at most KEYER_MAX_SIGNALS; texts kept by
// the caller). `total_frames` is the length of the recording, which the
// drift needs, or -1 when it is not known. Reads the first piece of text.
void start_synthesis(const keyer_text& text, const keyer_settings& settings,
                     const keyer_signal* signals, int signal_count, std::int64_t total_frames,
                     keyer_synth* synth);

// start_synthesis of the `length` bytes of `text` alone.
void start_synthesis(const unsigned char* text, std::size_t length, const keyer_settings& settings,
                     keyer_synth* synth);

// Steps every signal of a synthesis just started to its end without
// synthesizing anything, and returns the frames of the recording: the
// lead, the keying up to the end of the last tone of any signal, and the
// tail. Reads the whole text.
std::int64_t count_recording_frames(keyer_synth* synth);

// How many frames may be synthesized from synth->frame on without passing
// the end of the recording, as far as the text read so far tells; 0 once
// the end is reached. While text is still to come, more may follow.
std::int64_t frames_before_end(const keyer_synth& synth);

// The keying of `settings`' main signal apart from its timing: the jitter
// and the speed change, for a text of `characters` keyed characters.
keying_variation make_keying_variation(const keyer_settings& settings, std::int64_t characters);

// Synthesizes the next `frame_count` frames into `samples` (frame_count *
// channels interleaved values, full scale 1.0, clipped to -1 .. 1): the keyed
// tones, the hum (if hum_hz is set), the clicks and the noise. The same frames
// come out whatever the sizes of the blocks.
void synthesize_block(keyer_synth* synth, std::int32_t frame_count, double* samples);

// The gain, 0 .. 1, of fading `depth_db` deep with `period_frames` frames a
// cycle, at `frame`: 10^(-depth_db (1 - cos(2 pi (frame / period_frames +
// phase))) / 40), full level at phase 0 and -depth_db half a cycle on.
double fade_gain(double depth_db, double period_frames, double phase, std::int64_t frame);

// The gain of a voice's fading at `frame`, which must not lie before the
// frame of the last call: fade_gain, or with a wander the same cosine over
// the cycle in hand, stepping to the next cycles (each period_frames times
// a factor drawn uniformly from 1 - wander to 1 + wander) as `frame` passes
// them.
double voice_fade_gain(keyer_voice* voice, std::int64_t frame);

// The tone's phase at `frame`, in cycles (0 .. 1), for a tone that starts at
// tone_hz at frame 0 and moves linearly by drift_hz over drift_frames
// frames: the fraction of (tone_hz n + drift_hz n^2 / (2 drift_frames)) /
// rate_hz.
double drifting_phase(double tone_hz, double drift_hz, double drift_frames, std::int32_t rate_hz,
                      std::int64_t frame);

// The hum at `frame`: amplitude * hum_level * sin(2 pi hum_hz frame / rate_hz),
// with the phase taken from the frame index so that it stays exact over any
// length. 0 when hum_hz is 0.
double hum_at(const keyer_settings& settings, std::int64_t frame);

// The standard deviation of the noise, as a fraction of full scale, for a
// tone of peak `amplitude` at `snr_db` over 2500 Hz of a band of rate_hz / 2:
// sigma^2 = (amplitude^2 / 2) / 10^(snr_db / 10) * (rate_hz / 2) / 2500.
double noise_sigma(double amplitude, double snr_db, std::int32_t rate_hz);

// The sections of a band filter from low_hz to high_hz (each edge -3 dB) at
// rate_hz into `sections` (2 * KEYER_BAND_SECTIONS, state cleared), and the
// power gain of the whole filter for white noise: the sum of its impulse
// response squared.
double design_noise_band(double low_hz, double high_hz, std::int32_t rate_hz,
                         keyer_biquad* sections);

// The next value of the splitmix64 generator at `state`, which it advances.
std::uint64_t splitmix64(std::uint64_t* state);

// Encodes `count` samples (full scale 1.0, within -1 .. 1) as little-endian
// PCM of `bits` (8, 16, 24 or 32) into `out`, count * bits / 8 bytes. 16 bits
// store round(s * 32767), 24 and 32 bits the same scaled to their range, and
// 8 bits unsigned round(s * 32767 / 256) + 128, clamped to 0 .. 255.
void encode_samples(const double* samples, std::size_t count, int bits, std::uint8_t* out);

// The whole recording of `text` keyed with validated `settings` as mono
// samples (full scale 1.0), for the tests and benchmarks that feed a decoder
// directly; settings.channels must be 1.
std::vector<float> key_mono_samples(const std::string& text, const keyer_settings& settings);
