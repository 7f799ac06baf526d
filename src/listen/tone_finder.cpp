#include "listen/tone_finder.h"

#include <algorithm>
#include <cmath>

#include "listen/peak.h"

namespace {

constexpr double MEAN_SECONDS = 2.0;   // time constant of the mean power
constexpr double BLOCK_SECONDS = 0.5;  // the lowest power is kept per block
// A signal asked for by its pitch is no more than key clicks when one within
// this many Hz is this many times stronger (20 dB).
constexpr double SHADOW_HZ = 300;
constexpr float SHADOW_RATIO = 100;

}  // namespace

void tone_finder_init(tone_finder* t, double rate_hz, double low_hz, double high_hz, double floor_hz)
{
    t->rate_hz = rate_hz;
    int size = 64;
    while (size < 0.025 * rate_hz) size *= 2;
    t->frame_size = size;
    t->hop = 2 * size;
    spectrum_frame_init(&t->spectrum, static_cast<std::size_t>(size));
    t->samples.assign(static_cast<std::size_t>(2 * size), 0.0F);
    t->position = 0;
    t->since_frame = 0;
    t->frames = 0;
    t->filled = false;
    int bins = size / 2;
    double bin_hz = rate_hz / size;
    t->low_bin = std::clamp(static_cast<int>(std::ceil(low_hz / bin_hz)), 1, bins - 2);
    t->high_bin = std::clamp(static_cast<int>(std::floor(high_hz / bin_hz)), t->low_bin, bins - 2);
    // The floor comes from a band of at least floor_hz around the search
    // band, so that a narrow band is not all the tone's own bins.
    double widen = std::max(0.0, 0.5 * (floor_hz - (high_hz - low_hz)));
    t->floor_low_bin = std::clamp(static_cast<int>(std::ceil((low_hz - widen) / bin_hz)), 1, t->low_bin);
    t->floor_high_bin = std::clamp(static_cast<int>(std::floor((high_hz + widen) / bin_hz)), t->high_bin, bins - 2);
    t->power.assign(static_cast<std::size_t>(bins), 0.0F);
    t->last_power.assign(static_cast<std::size_t>(bins), 0.0F);
    t->mean.assign(static_cast<std::size_t>(bins), 0.0F);
    t->block_low.assign(static_cast<std::size_t>(bins), 0.0F);
    t->lows.assign(static_cast<std::size_t>(bins) * TONE_LOW_BLOCKS, 0.0F);
    double frames_per_s = rate_hz / t->hop;
    t->block_frames = std::max(1, static_cast<int>(std::lround(BLOCK_SECONDS * frames_per_s)));
    t->block_fill = 0;
    t->block_index = 0;
    t->scratch.assign(static_cast<std::size_t>(bins), 0.0F);
    t->blocks_low.assign(static_cast<std::size_t>(bins), 0.0F);
    t->keyed.assign(static_cast<std::size_t>(bins), 0.0F);
    t->mean_alpha = 1.0 / (MEAN_SECONDS * frames_per_s);
}

void tone_finder_reset(tone_finder* t)
{
    for (std::vector<float>* v : {&t->samples, &t->power, &t->last_power, &t->mean, &t->block_low, &t->lows,
                                  &t->scratch, &t->blocks_low, &t->keyed})
        std::fill(v->begin(), v->end(), 0.0F);
    t->position = 0;
    t->since_frame = 0;
    t->frames = 0;
    t->filled = false;
    t->block_fill = 0;
    t->block_index = 0;
    t->floor = 0;
}

static void analyse_keying_frame(tone_finder* t)
{
    int size = t->frame_size;
    const float* power = spectrum_frame_analyse(&t->spectrum, t->samples.data() + t->position);
    int bins = size / 2;
    bool first = t->frames == 0;
    // A plain average over the first frames, then an exponential one.
    float alpha = static_cast<float>(std::max(t->mean_alpha, 1.0 / static_cast<double>(t->frames + 1)));
    float* lows = t->lows.data();
    for (int k = 1; k < bins; ++k) {
        std::size_t i = static_cast<std::size_t>(k);
        float p = power[i];
        float smooth = first ? p : 0.5F * (p + t->last_power[i]);
        t->last_power[i] = p;
        t->power[i] = p;
        if (first) {
            t->mean[i] = p;
            for (int b = 0; b < TONE_LOW_BLOCKS; ++b) lows[i * TONE_LOW_BLOCKS + static_cast<std::size_t>(b)] = p;
            t->block_low[i] = p;
        } else {
            t->mean[i] += alpha * (p - t->mean[i]);
            if (t->block_fill == 0 || smooth < t->block_low[i]) t->block_low[i] = smooth;
        }
    }
    ++t->frames;
    bool block_done = ++t->block_fill == t->block_frames;
    if (block_done) {
        for (int k = 1; k < bins; ++k) {
            std::size_t i = static_cast<std::size_t>(k);
            lows[i * TONE_LOW_BLOCKS + static_cast<std::size_t>(t->block_index)] = t->block_low[i];
        }
        t->block_index = (t->block_index + 1) % TONE_LOW_BLOCKS;
        t->block_fill = 0;
    }
    // The keyed power of each bin of the band: its mean less the lowest power
    // of the finished blocks and of the one being built.
    for (int k = t->low_bin - 1; k <= t->high_bin + 1; ++k) {
        std::size_t i = static_cast<std::size_t>(k);
        if (block_done || first) {
            float low = lows[i * TONE_LOW_BLOCKS];
            for (int b = 1; b < TONE_LOW_BLOCKS; ++b) low = std::min(low, lows[i * TONE_LOW_BLOCKS + static_cast<std::size_t>(b)]);
            t->blocks_low[i] = low;
        }
        float low = t->block_fill > 0 ? std::min(t->blocks_low[i], t->block_low[i]) : t->blocks_low[i];
        t->keyed[i] = t->mean[i] - low;
    }
}

bool tone_finder_push(tone_finder* t, float sample)
{
    int size = t->frame_size;
    t->samples[static_cast<std::size_t>(t->position)] = sample;
    t->samples[static_cast<std::size_t>(t->position + size)] = sample;
    t->position = t->position + 1 == size ? 0 : t->position + 1;
    if (++t->since_frame < t->hop) return false;
    t->since_frame = 0;
    // The first frame waits for a full window of input.
    if (t->frames == 0 && !t->filled) {
        t->filled = true;
        return false;
    }
    analyse_keying_frame(t);
    return true;
}

float tone_keyed(const tone_finder* t, int bin) { return t->keyed[static_cast<std::size_t>(bin)]; }

// Recomputes at frame counts 0, 1, 5, 9 and so on; a caller that skips those counts gets an older
// median.
float tone_floor(tone_finder* t)
{
    // The floor moves slowly: a fresh median every fourth frame is enough.
    if (t->frames % 4 != 1 && t->frames > 1) return t->floor;
    int count = t->floor_high_bin - t->floor_low_bin + 1;
    for (int k = 0; k < count; ++k)
        t->scratch[static_cast<std::size_t>(k)] = t->mean[static_cast<std::size_t>(t->floor_low_bin + k)];
    auto middle = t->scratch.begin() + count / 2;
    // nth_element reorders its input, hence the copy: mean must stay in bin order. An even count
    // gives the upper middle value, the fifth smallest of 8.
    std::nth_element(t->scratch.begin(), middle, t->scratch.begin() + count);
    t->floor = *middle;
    return t->floor;
}

// Whether the keyed power at `bin` is only the key clicks of a far stronger
// signal near it: one within SHADOW_HZ that is SHADOW_RATIO times as strong.
static bool in_shadow(const tone_finder* t, int bin, float keyed)
{
    int reach = static_cast<int>(SHADOW_HZ * t->frame_size / t->rate_hz);
    for (int k = std::max(bin - reach, t->low_bin); k <= std::min(bin + reach, t->high_bin); ++k)
        if (tone_keyed(t, k) > SHADOW_RATIO * keyed) return true;
    return false;
}

int tone_best_bin(const tone_finder* t, double near_hz, float min_keyed, double reach_hz)
{
    int best = -1;
    if (near_hz <= 0) {
        float best_keyed = min_keyed;
        for (int k = t->low_bin; k <= t->high_bin; ++k) {
            float keyed = tone_keyed(t, k);
            if (keyed > best_keyed) {
                best_keyed = keyed;
                best = k;
            }
        }
        return best;
    }
    double best_distance = 0;
    for (int k = t->low_bin; k <= t->high_bin; ++k) {
        float keyed = tone_keyed(t, k);
        if (!(keyed > min_keyed)) continue;
        if (k > t->low_bin && tone_keyed(t, k - 1) > keyed) continue;
        if (k < t->high_bin && tone_keyed(t, k + 1) >= keyed) continue;
        double distance = std::fabs(k * t->rate_hz / t->frame_size - near_hz);
        if (distance > reach_hz) continue;
        if (in_shadow(t, k, keyed)) continue;
        if (best < 0 || distance < best_distance) {
            best = k;
            best_distance = distance;
        }
    }
    return best;
}

double tone_bin_hz(const tone_finder* t, int bin)
{
    std::size_t i = static_cast<std::size_t>(bin);
    double bin_hz = t->rate_hz / t->frame_size;
    double a = std::log(std::max(t->mean[i - 1], 1e-30F));
    double b = std::log(std::max(t->mean[i], 1e-30F));
    double c = std::log(std::max(t->mean[i + 1], 1e-30F));
    return (bin + peak_offset(a, b, c)) * bin_hz;
}

int tone_hz_bin(const tone_finder* t, double hz)
{
    int bin = static_cast<int>(std::lround(hz * t->frame_size / t->rate_hz));
    return std::clamp(bin, t->low_bin, t->high_bin);
}
