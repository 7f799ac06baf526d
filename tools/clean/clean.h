#pragma once

#include <cstdint>

// The band in which the tone is looked for, in Hz.
inline constexpr double TONE_SCAN_LOW_HZ = 200;
inline constexpr double TONE_SCAN_HIGH_HZ = 3000;

// Width of each transition band of the band-pass, in Hz, at every rate; a
// narrower pass band has transitions as wide as itself.
inline constexpr double TRANSITION_HZ = 100;

// Around 600 Hz a tone has one and a half cycles in each of the decoder's
// 2.5 ms blocks, and its block levels alternate high and low. The slow edges
// of a narrow band-pass then flip blocks on and off at the edges of the
// elements, so between these tones the pass band is at least
// SWING_ZONE_WIDTH_HZ wide: its faster edges spend less time near the
// decoder's level. Noisy recordings there still fail more often than at
// other tones.
inline constexpr double SWING_ZONE_LOW_HZ = 545;
inline constexpr double SWING_ZONE_HIGH_HZ = 685;
inline constexpr double SWING_ZONE_WIDTH_HZ = 150;

// Below this tone, in Hz, a band-pass makes the decoder's blocks flip on and
// off at the edges of elements even in a clean recording.
inline constexpr double LOWEST_BAND_PASS_TONE_HZ = 350;

// The strongest steady frequency of a recording.
struct tone_estimate {
    double tone_hz;      // 0 when the scan band holds no power at all
    double strength_db;  // the peak's power over the median power of the band,
                         // in the same bandwidth; 0 with no power, at most 120
    bool beyond_scan;    // a frequency above the scan band is stronger than
                         // the peak in it: the tone may lie outside the band
};

// Scans `count` mono samples at rate_hz for the strongest frequency between
// TONE_SCAN_LOW_HZ and TONE_SCAN_HIGH_HZ (and below half the rate): the power
// spectrum of Hann-windowed segments of about a quarter second, summed over
// the whole recording. The same as feeding them to a tone_scan at once. Prints
// nothing; ends the process through fatal_system_error when memory runs out.
tone_estimate estimate_tone(const std::int16_t* samples, std::int32_t count, std::int32_t rate_hz);

// Whether a recording at rate_hz holds enough of the scan band to look for a
// tone in: below about 430 Hz half the rate leaves too few of its bins, and
// estimate_tone finds nothing.
bool tone_scan_possible(std::int32_t rate_hz);

// The scan of estimate_tone fed a piece at a time, in bounded memory: the
// segments are transformed as they fill. Feeding the same samples in any
// pieces gives the same estimate, bit for bit, with any thread count.
struct tone_scan;

// Starts a scan at rate_hz that runs its transforms on up to thread_count
// threads (at least 1). Ends the process through fatal_system_error when
// memory runs out. Prints nothing.
tone_scan* start_tone_scan(std::int32_t rate_hz, std::int32_t thread_count);

// Adds `count` samples (0 or more) to the scan. Prints nothing.
void feed_tone_scan(tone_scan* scan, const std::int16_t* samples, std::int32_t count);

// The estimate over every sample fed; frees the scan. Prints nothing.
tone_estimate finish_tone_scan(tone_scan* scan);

// A linear-phase band-pass FIR with integer taps.
struct band_pass {
    std::int16_t* taps;      // tap_count taps, symmetric about the centre; owned
    std::int32_t tap_count;  // odd, so that the centre is a tap
    std::int32_t shift;      // the taps are in units of 2^-shift: gain 1 is 2^shift
    double low_hz;           // the -6 dB points, in the middle of the transitions
    double high_hz;
    double transition_hz;    // width of each transition band
    std::int32_t fft_size;   // points of the FFT blocks that run the filter
};

// The pass band, in Hz between its -6 dB points, used around tone_hz when
// width_hz is asked for: at least SWING_ZONE_WIDTH_HZ in the swing zone.
double band_pass_width_hz(double tone_hz, double width_hz);

// The transition band of a pass band of width_hz: TRANSITION_HZ, or the width
// itself if narrower.
double band_pass_transition_hz(double width_hz);

// Taps of the low-pass for transitions of transition_hz at rate_hz, from the
// Kaiser estimate (A - 8) / (2.285 * 2 pi * transition_hz / rate_hz) with the
// attenuation A of the program's window (beta 9), rounded up to an odd count.
std::int32_t band_pass_tap_count(std::int32_t rate_hz, double transition_hz);

// Designs a band-pass of width_hz between its -6 dB points, centred on
// tone_hz, at rate_hz: the program's Kaiser-windowed sinc low-pass with its
// cut-off at width_hz / 2 and the transitions of band_pass_transition_hz,
// shifted to the tone by 2 cos(2 pi tone_hz n / rate_hz). Needs the stop band
// below half the rate. The taps are owned by the record (band_pass_free).
// Ends the process through fatal_system_error when memory runs out. Prints
// nothing.
band_pass design_band_pass(double tone_hz, double width_hz, std::int32_t rate_hz);

// Frees the taps of `filter`.
void band_pass_free(band_pass* filter);

// The gain of `filter` at tone_hz, the sum of taps[i] cos(2 pi tone_hz (i -
// centre) / rate_hz) over 2^shift, in dB: about 0 for a filter that passes
// the tone, far below when its taps have rounded away. Prints nothing.
double band_pass_gain_db(const band_pass& filter, double tone_hz, std::int32_t rate_hz);

// The most a designed filter's gain at its tone may be off 0 dB before it is
// taken for one that cannot be built at that rate and width: the taps of a
// narrow band at a rate near a megahertz and above round too coarsely (off by
// 1.4 dB at 768 kHz with a band of 20 Hz, all 0 from 1.4 MHz on), while at
// 96 kHz and below every band is within 0.05 dB.
inline constexpr double MAX_TONE_GAIN_ERROR_DB = 1;

// Filters `count` samples from `input` into `output` (room for `count`; the
// two must not overlap): output n is (sum of taps[i] * input[n - centre + i]
// + 2^(shift - 1)) >> shift, clipped to 16 bits, with the samples beyond
// either end taken as 0. Output n is thus centred on input n: the filter's
// delay is taken out. The sums run through the FFT and come out exact. The
// same as a band_pass_stream fed the samples at once. Ends the process through
// fatal_system_error when memory runs out. Prints nothing.
void apply_band_pass(const band_pass& filter, const std::int16_t* input, std::int32_t count,
                     std::int16_t* output);

// Takes `count` filtered samples, the next of the stream's outputs, in order;
// `context` is the caller's.
using band_pass_sink = void (*)(const std::int16_t* samples, std::int32_t count, void* context);

// apply_band_pass a piece at a time, in memory that follows the filter, not
// the recording: overlap-save blocks of filter.fft_size points, run two at a
// time and a batch of them at once on the stream's threads. Output n is
// handed on once input n + centre has been fed (or at the end). Feeding the
// same samples in any pieces, with any thread count, gives the same outputs.
struct band_pass_stream;

// Starts a stream through `filter`, which must outlive it, on up to
// thread_count threads (at least 1; fewer where each thread's blocks would
// need too much memory). Ends the process through fatal_system_error when
// memory runs out. Prints nothing.
band_pass_stream* start_band_pass_stream(const band_pass& filter, std::int32_t thread_count);

// Adds `count` input samples (0 or more); hands every output they complete
// to `sink`. Prints nothing.
void feed_band_pass_stream(band_pass_stream* stream, const std::int16_t* samples,
                           std::int32_t count, band_pass_sink sink, void* context);

// Takes the samples after the last fed as 0, hands the remaining outputs to
// `sink` (as many outputs in all as samples fed) and frees the stream. Prints
// nothing.
void finish_band_pass_stream(band_pass_stream* stream, band_pass_sink sink, void* context);

// The threads the cleaner runs its transforms on: the processor's count, at
// most 16.
std::int32_t default_thread_count();

// The RMS level of `count` samples in dB of full scale (32767); -120 for
// silence or no samples.
double rms_level_db(const std::int16_t* samples, std::int32_t count);

// rms_level_db over samples taken a piece at a time: the squares are summed
// in the same order, so the level is the same to the bit.
struct level_sum {
    double squares = 0;
    std::int64_t count = 0;
};
void add_to_level(level_sum* sum, const std::int16_t* samples, std::int32_t count);
double level_db(const level_sum& sum);

// Whether a recording can be band-passed around a tone without making its
// decode worse.
enum clean_verdict {
    CLEAN_BAND_PASS,     // band-pass it
    CLEAN_NO_CLEAR_TONE, // the estimate stands too little above the noise
    CLEAN_TONE_TOO_LOW,  // the filter disturbs the decoder's blocks
    CLEAN_TONE_TOO_HIGH, // the stop band would reach half the rate
    CLEAN_BAND_BELOW_ZERO, // the stop band would reach 0 Hz
    CLEAN_TONE_BEYOND_SCAN, // the strongest frequency lies outside the scan band
};

// The strength below which an estimate is no clear tone, in dB. White noise
// alone scores up to about 9.5 dB in a tenth of a second and less the longer
// it lasts; a keyed tone 0 dB above white noise in 2500 Hz scores 17 dB or
// more.
inline constexpr double MIN_TONE_STRENGTH_DB = 13;

// The verdict for tone_hz with a pass band of width_hz (as from
// band_pass_width_hz) at rate_hz. `estimated` says whether the tone comes from
// estimate_tone with strength_db and beyond_scan; a tone given by the user is
// never called unclear. A band that does not fit between 0 Hz and half the
// rate is judged first, then the estimate, then the tone's height. Prints
// nothing.
clean_verdict judge_band_pass(double tone_hz, bool estimated, double strength_db,
                              bool beyond_scan, double width_hz, std::int32_t rate_hz);

// Whether --force may band-pass in spite of `verdict`: it may for an unclear
// or a low tone, never for a band that does not fit between 0 Hz and half the
// rate, nor for a tone the scan did not find.
bool force_overrides(clean_verdict verdict);
