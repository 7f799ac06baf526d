#pragma once

#include <cstdint>
#include <vector>

#include "dsp/spectrum_frame.h"

// Finds keyed tones in the spectrum. Frames of about 30 ms (Hann window, one
// in two) give a power spectrum; per bin it keeps a slow mean of the
// power and the lowest power of the last seconds. A keyed tone switches on and
// off, so its mean stands far above its lowest power; a steady carrier's does
// not, and noise has a mean near the floor of the band.

struct tone_finder {
    double rate_hz = 0;
    int frame_size = 0;  // samples per frame, a power of two
    int hop = 0;         // inputs from one frame to the next: 2 frame_size
    int low_bin = 0;     // the search band, in bins
    int high_bin = 0;
    int floor_low_bin = 0;  // the bins whose median is the floor: the band,
    int floor_high_bin = 0; // widened to floor_hz when narrower
    spectrum_frame spectrum;     // frames of frame_size samples
    std::vector<float> samples;  // the last frame_size inputs, stored twice over
    int position = 0;
    int since_frame = 0;         // inputs since the last frame
    std::int64_t frames = 0;     // frames analysed so far
    bool filled = false;         // a whole frame of input has come
    std::vector<float> power;       // of the last frame, per bin
    std::vector<float> last_power;  // of the frame before
    std::vector<float> mean;        // slow mean of the power
    std::vector<float> block_low;   // lowest smoothed power of the block being built
    std::vector<float> lows;        // lowest power of each of the last LOW_BLOCKS blocks
    int block_frames = 0;           // frames per block
    int block_fill = 0;             // frames in the current block
    int block_index = 0;
    std::vector<float> blocks_low;  // lowest power of the finished blocks
    std::vector<float> keyed;       // of the last frame, per bin
    std::vector<float> scratch;
    float floor = 0;                // the last median of the mean power
    double mean_alpha = 0;
};

inline constexpr int TONE_LOW_BLOCKS = 8;

// Prepares `t` for input at `rate_hz`, searching low_hz .. high_hz, with the
// floor from a band of at least floor_hz around it. May throw std::bad_alloc.
void tone_finder_init(tone_finder* t, double rate_hz, double low_hz, double high_hz, double floor_hz);

// Back to the state tone_finder_init left, with the same settings; no
// allocation.
void tone_finder_reset(tone_finder* t);

// Feeds one sample; returns true when it completed a frame (the statistics
// below are then fresh).
bool tone_finder_push(tone_finder* t, float sample);

// The keyed power of `bin`: its mean less its lowest power.
float tone_keyed(const tone_finder* t, int bin);

// The median mean power over the band (widened to floor_hz when narrower):
// the noise floor per bin.
float tone_floor(tone_finder* t);

// The bin of the strongest keyed signal in the band, or when near_hz > 0 of
// the local maximum of keyed power nearest near_hz among those above
// `min_keyed` that lie within reach_hz of it and stand no more than 20 dB
// under a signal within 300 Hz of them (whose key clicks they would be). -1
// when there is none.
int tone_best_bin(const tone_finder* t, double near_hz, float min_keyed, double reach_hz);

// The pitch of a peak at `bin`, refined between bins, in Hz.
double tone_bin_hz(const tone_finder* t, int bin);

// The bin nearest `hz`.
int tone_hz_bin(const tone_finder* t, double hz);
