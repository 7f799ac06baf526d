#pragma once

#include <cmath>
#include <numbers>

// A complex oscillator e^(i w n) by rotation: one complex multiply a sample,
// its length set back to 1 every OSCILLATOR_RENORMALISE_EVERY samples so that
// rounding does not let it grow or shrink.
inline constexpr int OSCILLATOR_RENORMALISE_EVERY = 1024;

struct oscillator {
    double re = 1, im = 0;            // the value now
    double step_re = 1, step_im = 0;  // the rotation per sample
    int count = 0;                    // samples since the last renormalisation

    // The frequency, `hz` at `rate_hz`; the phase goes on.
    void set(double hz, double rate_hz)
    {
        double w = 2 * std::numbers::pi * hz / rate_hz;
        step_re = std::cos(w);
        step_im = std::sin(w);
    }

    // Phase 0 again (the renormalisation keeps its count).
    void restart()
    {
        re = 1;
        im = 0;
    }

    void advance()
    {
        double r = re * step_re - im * step_im;
        im = re * step_im + im * step_re;
        re = r;
        if (++count == OSCILLATOR_RENORMALISE_EVERY) {
            count = 0;
            double norm = 1 / std::sqrt(re * re + im * im);
            re *= norm;
            im *= norm;
        }
    }
};
