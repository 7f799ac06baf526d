/*
 * Turns real samples into averaged complex values at a lower rate and steers the mixer by their
 * phase. baseband_init comes first, since tuning needs its rate, then baseband_find. Each sample
 * goes through baseband_push; when that returns true, its result goes to baseband_follow, which
 * retunes the oscillator for later samples.
 */
#include "listen/baseband.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr double AFC_GAIN = 0.01;      // share of the phase step per sample
constexpr double AFC_RANGE_HZ = 250;   // from the pitch the spectrum found

void set_tone(baseband* b, double hz)
{
    b->tone_hz = hz;
    b->osc.set(hz, b->work_rate_hz);
}

}  // namespace

void baseband_init(baseband* b, double work_rate_hz, int dump_samples)
{
    *b = baseband{};
    b->work_rate_hz = work_rate_hz;
    b->dump_samples = dump_samples;
    b->envelope_rate_hz = work_rate_hz / dump_samples;
}

void baseband_find(baseband* b, double hz)
{
    b->found_hz = hz;
    set_tone(b, hz);
}

std::int64_t baseband_rewind(baseband* b, std::int64_t from)
{
    std::int64_t dump = b->dump_samples;
    // Rounds up to a whole block: with 16 samples per block, 100 becomes 112 and the next index is
    // 7.
    std::int64_t start = (from + dump - 1) / dump * dump;
    b->count = start / dump;
    b->dump_index = 0;
    b->rise = b->fall = b->last_rise = 0;
    std::fill(std::begin(b->ring), std::end(b->ring), std::complex<float>(0, 0));
    b->osc.restart();
    return start;
}

bool baseband_push(baseband* b, float sample, baseband_sample* out)
{
    double x = sample;
    std::complex<double> mixed(x * b->osc.re, -x * b->osc.im);
    b->osc.advance();
    int k = b->dump_index;
    // Each block is weighted both ways, because it is the rising half of one triangle and the
    // falling half of the one before.
    b->rise += mixed * static_cast<double>(k + 1);
    b->fall += mixed * static_cast<double>(b->dump_samples - k);
    if (++b->dump_index < b->dump_samples) return false;
    b->dump_index = 0;
    // The sum of both halves' weights, for unity gain: 4 samples give 1 2 3 4 4 3 2 1, which is 20
    // = 4 * 5.
    double weight = static_cast<double>(b->dump_samples) * (b->dump_samples + 1);
    std::complex<double> value = (b->last_rise + b->fall) / weight;
    b->last_rise = b->rise;
    b->rise = 0;
    b->fall = 0;
    // The dot average.
    std::complex<float> z(static_cast<float>(value.real()), static_cast<float>(value.imag()));
    b->ring[b->ring_next] = z;
    b->ring_next = (b->ring_next + 1) & (BASEBAND_RING - 1);
    ++b->count;
    int length = b->average_samples;
    std::complex<float> sum(0, 0);
    // The mask wraps negative positions too: -1 becomes 255.
    for (int i = 1; i <= length; ++i) sum += b->ring[(b->ring_next - i) & (BASEBAND_RING - 1)];
    out->averaged = sum / static_cast<float>(length);
    out->envelope = std::max(std::abs(out->averaged), 1e-9F);
    out->index = b->count - 1;
    return true;
}

void baseband_follow(baseband* b, const baseband_sample& s, bool key_down)
{
    if (key_down) {
        std::complex<float> turn = s.averaged * std::conj(b->last_average);
        double step = std::atan2(turn.imag(), turn.real());
        // Radians per envelope sample to Hz: at 500 Hz, 0.1 rad is about 8 Hz, moving the tone by
        // 0.08 Hz.
        double error_hz = step * b->envelope_rate_hz / (2 * std::numbers::pi);
        double hz = b->tone_hz + AFC_GAIN * error_hz;
        hz = std::clamp(hz, b->found_hz - AFC_RANGE_HZ, b->found_hz + AFC_RANGE_HZ);
        set_tone(b, hz);
    }
    // Stored with the key up too, so the next step spans just one sample.
    b->last_average = s.averaged;
}
