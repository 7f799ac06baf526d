#pragma once

#include <algorithm>

// Where a peak lies between bins: given the values a, b, c of three
// neighbouring bins with b the highest (in a log domain: ln or dB), the
// offset of the top of the parabola through them from the middle bin, in
// bins, -0.5 .. 0.5; 0 when they do not bend down.
inline double peak_offset(double a, double b, double c)
{
    double bend = a - 2 * b + c;
    double offset = bend < 0 ? 0.5 * (a - c) / bend : 0;
    return std::clamp(offset, -0.5, 0.5);
}
