#include "listen/decimator.h"

#include <cmath>
#include <numbers>

namespace {

constexpr double KEEP_HZ = 3100;  // the top of the band that must come through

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
    stage->history.assign(static_cast<std::size_t>(2 * length), 0.0F);
    stage->position = 0;
    stage->odd = false;
}

}  // namespace

double decimated_rate(double in_rate_hz)
{
    double rate = in_rate_hz;
    while (rate / 2 >= 9000) rate /= 2;
    return rate;
}

void decimator_init(decimator* d, double in_rate_hz)
{
    d->stages.clear();
    double rate = in_rate_hz;
    while (rate / 2 >= 9000) {
        double out_rate = rate / 2;
        double transition = (out_rate - 2 * KEEP_HZ) / rate;  // fraction of the input rate
        halfband_stage stage;
        design_stage(&stage, static_cast<int>(std::ceil(5.5 / transition)));
        d->stages.push_back(std::move(stage));
        rate = out_rate;
    }
    d->out_rate_hz = rate;
}

static bool stage_push(halfband_stage* s, float sample, float* out)
{
    int length = s->length;
    s->history[static_cast<std::size_t>(s->position)] = sample;
    s->history[static_cast<std::size_t>(s->position + length)] = sample;
    s->position = s->position + 1 == length ? 0 : s->position + 1;
    s->odd = !s->odd;
    if (s->odd) return false;
    // The last `length` inputs, oldest first, start at `position`.
    const float* window = s->history.data() + s->position;
    int centre = (length - 1) / 2;
    float acc = 0.5F * window[centre];
    int count = static_cast<int>(s->taps.size());
    for (int i = 0; i < count; ++i) {
        int offset = 2 * i + 1;
        acc += s->taps[static_cast<std::size_t>(i)] * (window[centre - offset] + window[centre + offset]);
    }
    *out = acc;
    return true;
}

bool decimator_push(decimator* d, float sample, float* out)
{
    float value = sample;
    for (halfband_stage& stage : d->stages) {
        float next;
        if (!stage_push(&stage, value, &next)) return false;
        value = next;
    }
    *out = value;
    return true;
}
