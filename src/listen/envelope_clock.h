#pragma once

// When an envelope sample was heard. The envelope comes `dump_samples`
// working-rate samples apart, each closing a triangle two of them long.
struct envelope_clock {
    int dump_samples = 1;      // working-rate samples per envelope sample
    double work_rate_hz = 1;   // the working rate
    double work_delay_s = 0;   // the decimator's delay
    double start_s = 0;        // time of the input's first sample fed
};

// Time in seconds from the start of the input of envelope sample `index`
// (fractional), before the delay of the dot average.
inline double envelope_time(const envelope_clock& c, double index)
{
    // Envelope sample n closes working samples up to (n + 1) * dump - 1; its
    // triangle is centred a dump length earlier.
    double work_index = (index + 1) * c.dump_samples - 1 - (c.dump_samples - 1) * 0.5 - c.dump_samples * 0.5;
    return work_index / c.work_rate_hz - c.work_delay_s + c.start_s;
}
