#pragma once

#include <complex>
#include <cstdint>

#include "listen/oscillator.h"

// The baseband stage: the tone mixed down to 0 Hz, low-passed by a triangle
// two envelope samples long and brought down to the envelope rate (about
// 500 Hz), then averaged over a dot (the matched filter for a dot); the
// magnitude of that is the envelope. While the key is down, the phase step
// of the averaged tone steers the mixer onto the tone as it drifts (a
// frequency-locked loop within AFC range of where the spectrum found it).

inline constexpr int BASEBAND_RING = 256;       // room for the dot average, a power of two
inline constexpr int BASEBAND_MAX_AVERAGE = 160;  // samples of the dot average at most

struct baseband {
    double work_rate_hz = 0;
    double envelope_rate_hz = 0;
    int dump_samples = 1;        // working-rate samples per envelope sample
    // The mixer.
    oscillator osc;
    double tone_hz = 0;          // where the mixer is now
    double found_hz = 0;         // where the spectrum found the tone
    int dump_index = 0;
    std::complex<double> rise, fall, last_rise;
    // The dot average.
    std::complex<float> ring[BASEBAND_RING];
    int ring_next = 0;
    std::int64_t count = 0;      // envelope samples so far
    int average_samples = 8;     // samples of the dot average
    std::complex<float> last_average;  // the averaged tone one sample ago
};

// One envelope sample.
struct baseband_sample {
    std::int64_t index;               // 0 at the first sample since the input began
    std::complex<float> averaged;     // the tone at 0 Hz, averaged over the dot
    float envelope;                   // its magnitude, at least 1e-9
};

// Prepares `b` for a working rate; the envelope comes every dump_samples.
void baseband_init(baseband* b, double work_rate_hz, int dump_samples);

// Tunes the mixer to `hz`, where the spectrum found the tone (the loop
// keeps within AFC range of it).
void baseband_find(baseband* b, double hz);

// Starts again at working sample `from` (moved up to the next envelope
// sample boundary, which it returns), the filters empty and the mixer at
// phase 0; the envelope index counts on from there.
std::int64_t baseband_rewind(baseband* b, std::int64_t from);

// One working-rate sample. True when it completed an envelope sample, which
// it stores in *out.
bool baseband_push(baseband* b, float sample, baseband_sample* out);

// After each envelope sample: with key_down (the key held down past the
// dot average), the loop moves the mixer by the phase step since the last
// sample. `out` becomes the sample before the next.
void baseband_follow(baseband* b, const baseband_sample& s, bool key_down);
