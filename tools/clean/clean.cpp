#include "clean/clean.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/fatal.h"
#include "dsp/resampler.h"

namespace {

constexpr double PI = 3.141592653589793;

// The program's Kaiser window, and the stop-band attenuation it gives in dB
// (beta = 0.1102 (A - 8.7)).
constexpr std::int32_t KAISER_BETA = 9;
constexpr double KAISER_ATTENUATION_DB = KAISER_BETA / 0.1102 + 8.7;

// The low-pass's centre tap is held near this many units, so that the
// shifted taps (up to twice as large) keep 14 bits and stay within 16.
constexpr double CENTRE_TAP_UNITS = 8192;
constexpr std::int32_t MAX_SHIFT = 30;

// Taps stay within +-32767: a tap times the sum of two samples then fits a
// signed 32-bit product.
constexpr double MAX_TAP = 32767;
static_assert(32767LL * (2 * 32768) <= std::numeric_limits<std::int32_t>::max());

// Scan segments hold at least rate / SCAN_BIN_HZ samples, so that the bins
// are at most SCAN_BIN_HZ wide.
constexpr double SCAN_BIN_HZ = 4;

constexpr double MAX_STRENGTH_DB = 120;
constexpr double SILENCE_DB = -120;

void* checked_malloc(std::size_t size_bytes)
{
    void* block = std::malloc(size_bytes > 0 ? size_bytes : 1);
    if (block == nullptr) {
        fatal_system_error();
    }
    return block;
}

// In-place radix-2 FFT of `n` complex values (n a power of two), with the
// twiddles cos_table[k] = cos(2 pi k / n), sin_table[k] = sin(2 pi k / n) for
// k < n / 2.
void fft(double* re, double* im, std::int32_t n, const double* cos_table, const double* sin_table)
{
    for (std::int32_t i = 1, j = 0; i < n; ++i) {
        std::int32_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1) {
            j ^= bit;
        }
        j |= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (std::int32_t half = 1; half < n; half *= 2) {
        const std::int32_t stride = n / (2 * half);
        for (std::int32_t start = 0; start < n; start += 2 * half) {
            for (std::int32_t k = 0; k < half; ++k) {
                const double wr = cos_table[k * stride];
                const double wi = -sin_table[k * stride];
                const std::int32_t a = start + k;
                const std::int32_t b = a + half;
                const double tr = re[b] * wr - im[b] * wi;
                const double ti = re[b] * wi + im[b] * wr;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
        }
    }
}

// Samples first .. first + n - 1 times the window, 0 past the end.
void load_segment(const std::int16_t* samples, std::int32_t count, std::int64_t first,
                  std::int32_t n, const double* window, double* out)
{
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int64_t index = first + i;
        out[i] = index < count ? samples[index] * window[i] : 0.0;
    }
}

}  // namespace

tone_estimate estimate_tone(const std::int16_t* samples, std::int32_t count, std::int32_t rate_hz)
{
    std::int32_t n = 2;
    while (n < rate_hz / SCAN_BIN_HZ && n < (1 << 24)) {
        n *= 2;
    }
    const double bin_hz = static_cast<double>(rate_hz) / n;
    const std::int32_t low_bin = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::ceil(TONE_SCAN_LOW_HZ / bin_hz)));
    const std::int32_t high_bin = std::min<std::int32_t>(
        n / 2 - 2, static_cast<std::int32_t>(std::floor(TONE_SCAN_HIGH_HZ / bin_hz)));
    if (count <= 0 || high_bin - low_bin < 4) {
        return {0, 0};
    }

    const std::size_t size = static_cast<std::size_t>(n);
    double* re = static_cast<double*>(checked_malloc(size * sizeof(double)));
    double* im = static_cast<double*>(checked_malloc(size * sizeof(double)));
    double* window = static_cast<double*>(checked_malloc(size * sizeof(double)));
    double* cos_table = static_cast<double*>(checked_malloc(size / 2 * sizeof(double)));
    double* sin_table = static_cast<double*>(checked_malloc(size / 2 * sizeof(double)));
    double* power = static_cast<double*>(checked_malloc(size / 2 * sizeof(double)));
    for (std::int32_t i = 0; i < n; ++i) {
        window[i] = 0.5 - 0.5 * std::cos(2 * PI * i / n);
    }
    for (std::int32_t k = 0; k < n / 2; ++k) {
        cos_table[k] = std::cos(2 * PI * k / n);
        sin_table[k] = std::sin(2 * PI * k / n);
        power[k] = 0;
    }

    // Two segments at a time, one as the real and one as the imaginary part:
    // their power spectra add up to (|Z[k]|^2 + |Z[n - k]|^2) / 2. The tone
    // only adds power while the key is down, so the sum is the key-down
    // energy over a floor of noise.
    for (std::int64_t first = 0; first < count; first += 2 * std::int64_t{n}) {
        load_segment(samples, count, first, n, window, re);
        load_segment(samples, count, first + n, n, window, im);
        fft(re, im, n, cos_table, sin_table);
        for (std::int32_t k = low_bin - 1; k <= high_bin + 1; ++k) {
            power[k] += (re[k] * re[k] + im[k] * im[k] + re[n - k] * re[n - k]
                         + im[n - k] * im[n - k]) / 2;
        }
    }

    std::int32_t peak = low_bin;
    for (std::int32_t k = low_bin; k <= high_bin; ++k) {
        if (power[k] > power[peak]) {
            peak = k;
        }
    }
    // The Hann window spreads a steady tone over three bins.
    const double peak_power = power[peak - 1] + power[peak] + power[peak + 1];

    const std::int32_t band_bins = high_bin - low_bin + 1;
    double* band = re;
    std::copy(power + low_bin, power + high_bin + 1, band);
    std::nth_element(band, band + band_bins / 2, band + band_bins);
    const double floor_power = 3 * band[band_bins / 2];

    tone_estimate estimate{0, 0};
    if (peak_power > 0) {
        // A Gaussian through the three bins finds the tone between them.
        double offset = 0;
        if (power[peak - 1] > 0 && power[peak + 1] > 0) {
            const double left = std::log(power[peak - 1]);
            const double middle = std::log(power[peak]);
            const double right = std::log(power[peak + 1]);
            const double curvature = 2 * middle - left - right;
            if (curvature > 0) {
                offset = std::clamp((right - left) / (2 * curvature), -0.5, 0.5);
            }
        }
        estimate.tone_hz = (peak + offset) * bin_hz;
        estimate.strength_db =
            floor_power > 0 ? std::min(MAX_STRENGTH_DB, 10 * std::log10(peak_power / floor_power))
                            : MAX_STRENGTH_DB;
    }

    std::free(power);
    std::free(sin_table);
    std::free(cos_table);
    std::free(window);
    std::free(im);
    std::free(re);
    return estimate;
}

std::int32_t band_pass_tap_count(std::int32_t rate_hz, double transition_hz)
{
    const double taps =
        (KAISER_ATTENUATION_DB - 8) / (2.285 * 2 * PI * transition_hz / rate_hz);
    std::int32_t count = static_cast<std::int32_t>(std::ceil(taps));
    return count % 2 == 0 ? count + 1 : count;
}

double band_pass_width_hz(double tone_hz, double width_hz)
{
    if (tone_hz >= SWING_ZONE_LOW_HZ && tone_hz <= SWING_ZONE_HIGH_HZ) {
        return std::max(width_hz, SWING_ZONE_WIDTH_HZ);
    }
    return width_hz;
}

double band_pass_transition_hz(double width_hz)
{
    return std::min(width_hz, TRANSITION_HZ);
}

band_pass design_band_pass(double tone_hz, double width_hz, std::int32_t rate_hz)
{
    band_pass filter{};
    filter.transition_hz = band_pass_transition_hz(width_hz);
    filter.tap_count = band_pass_tap_count(rate_hz, filter.transition_hz);
    filter.low_hz = tone_hz - width_hz / 2;
    filter.high_hz = tone_hz + width_hz / 2;

    // The sinc of build_tap_table is sin(pi d factor) / (pi d factor): its
    // cut-off, the -6 dB point in the middle of the transition, lies at
    // factor / 2 cycles per sample.
    const double cutoff_hz = width_hz / 2;
    const double factor = 2 * cutoff_hz / rate_hz;
    // Its centre tap is about scale * factor.
    filter.shift = std::min(MAX_SHIFT, static_cast<std::int32_t>(std::floor(std::log2(CENTRE_TAP_UNITS / factor))));
    const std::size_t size = static_cast<std::size_t>(filter.tap_count);
    filter.taps = static_cast<std::int16_t*>(checked_malloc(size * sizeof(std::int16_t)));
    build_tap_table(filter.taps, factor, filter.tap_count, 1, std::int32_t{1} << filter.shift,
                    KAISER_BETA);

    const std::int32_t centre = (filter.tap_count - 1) / 2;
    for (std::int32_t i = 0; i < filter.tap_count; ++i) {
        // The phase from the fraction of cycles alone stays exact far from
        // the centre.
        const double cycles = tone_hz * (i - centre) / rate_hz;
        const double shifted = 2 * std::cos(2 * PI * (cycles - std::floor(cycles))) * filter.taps[i];
        filter.taps[i] = static_cast<std::int16_t>(std::clamp(std::nearbyint(shifted), -MAX_TAP, MAX_TAP));
    }
    return filter;
}

void band_pass_free(band_pass* filter)
{
    std::free(filter->taps);
    filter->taps = nullptr;
}

void apply_band_pass(const band_pass& filter, const std::int16_t* input, std::int32_t count,
                     std::int16_t* output)
{
    const std::int16_t* taps = filter.taps;
    const std::int32_t centre = (filter.tap_count - 1) / 2;
    const std::int64_t half = std::int64_t{1} << (filter.shift - 1);
    for (std::int32_t n = 0; n < count; ++n) {
        std::int64_t acc = 0;
        if (n >= centre && n + centre < count) {
            // The taps are symmetric: the two samples under tap i and its
            // mirror share one product. A pair of samples fits 17 bits and a
            // tap 16, so each product fits 32.
            const std::int16_t* left = input + (n - centre);
            const std::int16_t* right = input + (n + centre);
            for (std::int32_t i = 0; i < centre; ++i) {
                acc += taps[i] * (left[i] + right[-i]);
            }
            acc += taps[centre] * input[n];
        } else {
            const std::int32_t from = std::max(0, centre - n);
            const std::int32_t to = std::min(filter.tap_count, count - n + centre);
            for (std::int32_t i = from; i < to; ++i) {
                acc += taps[i] * input[n - centre + i];
            }
        }
        const std::int64_t rounded = (acc + half) >> filter.shift;
        output[n] = static_cast<std::int16_t>(std::clamp<std::int64_t>(rounded, -32768, 32767));
    }
}

double rms_level_db(const std::int16_t* samples, std::int32_t count)
{
    double sum = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    if (sum <= 0) {
        return SILENCE_DB;
    }
    return std::max(SILENCE_DB, 10 * std::log10(sum / count / (32767.0 * 32767.0)));
}

clean_verdict judge_band_pass(double tone_hz, bool estimated, double strength_db, double width_hz,
                              std::int32_t rate_hz)
{
    if (estimated && strength_db < MIN_TONE_STRENGTH_DB) {
        return CLEAN_NO_CLEAR_TONE;
    }
    if (tone_hz < LOWEST_BAND_PASS_TONE_HZ) {
        return CLEAN_TONE_TOO_LOW;
    }
    if (tone_hz + (width_hz + band_pass_transition_hz(width_hz)) / 2 >= rate_hz / 2.0) {
        return CLEAN_TONE_TOO_HIGH;
    }
    return CLEAN_BAND_PASS;
}
