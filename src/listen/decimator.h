#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A cascade of half-band low-pass filters that each halve the rate, from the
// input rate down to the working rate of the listener (9000 .. 18000 Hz, or
// the input rate itself when it is lower; higher for a band that reaches
// above 3100 Hz). Everything up to 3100 Hz, or up to the band asked for,
// passes; what would fold into that band is attenuated by about 60 dB.
inline constexpr std::size_t DECIMATOR_BLOCK = 4096;

struct halfband_stage {
    std::vector<float> taps;     // the nonzero side taps, nearest the centre first
    // The last length - 1 inputs, then room for a block of new ones.
    std::vector<float> buffer;
    int length = 0;              // taps of the full filter (4 k + 3)
    bool odd = false;            // an input is waiting for its pair
};

struct decimator {
    std::vector<halfband_stage> stages;
    double out_rate_hz = 0;
    std::vector<float> scratch;  // two blocks between the stages
};

// The band that always passes, in Hz, and the least working rate, which
// leaves room above it for the filters' transition.
inline constexpr double DECIMATOR_KEEP_HZ = 3100;
inline constexpr double DECIMATOR_MIN_RATE_HZ = 9000;

// The least working rate that passes everything up to `keep_hz`: 9000 Hz for
// the usual band, more for a band that reaches higher.
constexpr double decimator_min_rate(double keep_hz)
{
    double keep = keep_hz > DECIMATOR_KEEP_HZ ? keep_hz : DECIMATOR_KEEP_HZ;
    double least = keep * (DECIMATOR_MIN_RATE_HZ / DECIMATOR_KEEP_HZ);
    return least > DECIMATOR_MIN_RATE_HZ ? least : DECIMATOR_MIN_RATE_HZ;
}

// The working rate for `in_rate_hz`: halved while the half stays at or above
// decimator_min_rate(keep_hz).
constexpr double decimated_rate(double in_rate_hz, double keep_hz = DECIMATOR_KEEP_HZ)
{
    double least = decimator_min_rate(keep_hz);
    double rate = in_rate_hz;
    while (rate / 2 >= least) rate /= 2;
    return rate;
}

// Prepares `d` for input at `in_rate_hz`, passing everything up to `keep_hz`
// (at least DECIMATOR_KEEP_HZ). May throw std::bad_alloc.
void decimator_init(decimator* d, double in_rate_hz, double keep_hz = DECIMATOR_KEEP_HZ);


// Empties the filters: as decimator_init left them, with no allocation.
void decimator_reset(decimator* d);

// Feeds `count` samples (at most DECIMATOR_BLOCK) and stores what comes out
// in `out` (room for `count`); returns how many, one for every 2^stages
// inputs. Pieces of any size give the same outputs.
std::size_t decimator_block(decimator* d, const float* in, std::size_t count, float* out);
