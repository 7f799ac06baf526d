#include "listen/decimator.h"

#include <cmath>
#include <algorithm>
#include <numbers>

namespace {

// Taps of a stage times its transition band (a share of its input rate):
// about 60 dB of stop band with the Blackman window.
constexpr double TAPS_PER_TRANSITION = 4.0;

// A windowed-sinc half-band filter with at least `min_length` taps, its
// length of the form 4 k + 3 so that its outermost taps are nonzero.
void design_stage(halfband_stage* stage, int min_length)
{
    int length = 3;
    while (length < min_length) length += 4;
    int half = (length - 1) / 2;
    stage->length = length;
    stage->taps.clear();
    double sum = 0;
    for (int n = 1; n <= half; n += 2) {
        double x = std::numbers::pi * n / 2;
        double sinc = std::sin(x) / x;
        // Blackman window over the whole filter.
        double phase = 2 * std::numbers::pi * (n + half) / (length - 1);
        double window = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2 * phase);
        double tap = 0.5 * sinc * window;
        stage->taps.push_back(static_cast<float>(tap));
        sum += 2 * tap;
    }
    // Unity gain at 0 Hz: the centre tap is 0.5, the side taps share the rest.
    for (float& tap : stage->taps) tap = static_cast<float>(tap * 0.5 / sum);
    stage->buffer.assign(static_cast<std::size_t>(length - 1) + DECIMATOR_BLOCK, 0.0F);
    stage->odd = false;
}

}  // namespace

// Every input rate at or above 9000 Hz works at 9000 .. 18000 Hz.
constexpr bool working_rates_in_range()
{
    for (int rate = 9000; rate <= 384000; rate += 7) {
        double work = decimated_rate(rate);
        if (work < 9000 || work >= 18000) return false;
    }
    return decimated_rate(384000) >= 9000 && decimated_rate(17999) == 17999 && decimated_rate(18000) == 9000;
}
static_assert(working_rates_in_range(), "the working rate lies between 9000 and 18000 Hz");

void decimator_init(decimator* d, double in_rate_hz, double keep_hz)
{
    d->stages.clear();
    double keep = std::max(keep_hz, DECIMATOR_KEEP_HZ);
    double least = decimator_min_rate(keep);
    double rate = in_rate_hz;
    while (rate / 2 >= least) {
        double out_rate = rate / 2;
        double transition = (out_rate - 2 * keep) / rate;  // fraction of the input rate
        halfband_stage stage;
        design_stage(&stage, static_cast<int>(std::ceil(TAPS_PER_TRANSITION / transition)));
        d->stages.push_back(std::move(stage));
        rate = out_rate;
    }
    d->out_rate_hz = rate;
    d->scratch.assign(2 * DECIMATOR_BLOCK, 0.0F);
}

void decimator_reset(decimator* d)
{
    for (halfband_stage& stage : d->stages) {
        std::fill(stage.buffer.begin(), stage.buffer.end(), 0.0F);
        stage.odd = false;
    }
    std::fill(d->scratch.begin(), d->scratch.end(), 0.0F);
}

// Filters `count` inputs (at most DECIMATOR_BLOCK) into every second output.
static std::size_t stage_block(halfband_stage* s, const float* in, std::size_t count, float* out)
{
    auto keep = static_cast<std::size_t>(s->length - 1);
    float* buffer = s->buffer.data();
    std::copy(in, in + count, buffer + keep);
    const float* taps = s->taps.data();
    std::size_t tap_count = s->taps.size();
    std::size_t centre = keep / 2;
    std::size_t made = 0;
    // Input i completes the window buffer[i .. i + keep]; every second one
    // gives an output.
    for (std::size_t i = s->odd ? 0 : 1; i < count; i += 2) {
        const float* window = buffer + i + centre;
        float acc = 0.5F * window[0];
        for (std::size_t k = 0; k < tap_count; ++k) {
            std::size_t offset = 2 * k + 1;
            acc += taps[k] * (window[-static_cast<std::ptrdiff_t>(offset)] + window[offset]);
        }
        out[made++] = acc;
    }
    if (count % 2 == 1) s->odd = !s->odd;
    std::copy(buffer + count, buffer + count + keep, buffer);
    return made;
}

std::size_t decimator_block(decimator* d, const float* in, std::size_t count, float* out)
{
    if (d->stages.empty()) {
        std::copy(in, in + count, out);
        return count;
    }
    const float* source = in;
    std::size_t n = count;
    std::size_t stage_count = d->stages.size();
    for (std::size_t k = 0; k < stage_count; ++k) {
        float* target = k + 1 == stage_count ? out : d->scratch.data() + (k % 2) * DECIMATOR_BLOCK;
        std::size_t made = stage_block(&d->stages[k], source, n, target);
        source = target;
        n = made;
    }
    return n;
}
