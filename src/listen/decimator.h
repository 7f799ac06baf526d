#pragma once

#include <cstdint>
#include <vector>

// A cascade of half-band low-pass filters that each halve the rate, from the
// input rate down to the working rate of the listener (7000 .. 18000 Hz, or
// the input rate itself when it is lower). Everything up to 3100 Hz passes;
// what would fold into that band is attenuated by about 75 dB.
struct halfband_stage {
    std::vector<float> taps;     // the nonzero side taps, nearest the centre first
    std::vector<float> history;  // the last `length` inputs, stored twice over
    int length = 0;              // taps of the full filter (4 k + 3)
    int position = 0;            // next write index in 0 .. length - 1
    bool odd = false;            // an input is waiting for its pair
};

struct decimator {
    std::vector<halfband_stage> stages;
    double out_rate_hz = 0;
};

// The working rate for `in_rate_hz`: halved while the half stays at or above
// 9000 Hz.
double decimated_rate(double in_rate_hz);

// Prepares `d` for input at `in_rate_hz`. May throw std::bad_alloc.
void decimator_init(decimator* d, double in_rate_hz);

// Feeds one sample; returns true and stores the output in *out when one comes
// out (every 2^stages inputs).
bool decimator_push(decimator* d, float sample, float* out);
