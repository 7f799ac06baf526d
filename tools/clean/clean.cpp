#include "clean/clean.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "app/fatal.h"
#include "dsp/resampler.h"

namespace {

constexpr double PI = 3.141592653589793;

// The program's Kaiser window, and the stop-band attenuation it gives in dB
// (beta = 0.1102 (A - 8.7)).
constexpr std::int32_t KAISER_BETA = 9;
constexpr double KAISER_ATTENUATION_DB = KAISER_BETA / 0.1102 + 8.7;

// The low-pass's centre tap is first held near this many units, so that the
// shifted taps (up to twice as large) stay within 16 bits.
constexpr double CENTRE_TAP_UNITS = 8192;
constexpr std::int32_t MAX_SHIFT = 30;

// The filter runs as a convolution through the FFT whose results are
// rounded to integers. They are exact, the integer dot products of taps and
// samples, as long as the FFT's error stays below half a unit. Higham's bound
// for the radix-2 FFT puts a forward and an inverse transform and the product
// within 20 log2(N) eps |x|_2 |h|_1 of the true result, with |x|_2 at most
// 32768 sqrt(N) for a block of N samples; the taps' scale is lowered until
// that bound stays below EXACTNESS_MARGIN.
constexpr double FFT_ERROR_FACTOR = 20;
constexpr double EXACTNESS_MARGIN = 0.25;

// Each FFT block holds at least this many times the taps: the share of each
// block that yields outputs, N - L + 1 of N, is then at least three quarters.
constexpr std::int32_t FFT_BLOCK_TAPS = 4;

// Scan segments hold at least rate / SCAN_BIN_HZ samples, so that the bins
// are at most SCAN_BIN_HZ wide.
constexpr double SCAN_BIN_HZ = 4;

constexpr double MAX_STRENGTH_DB = 120;
constexpr double SILENCE_DB = -120;

double* new_doubles(std::int32_t count)
{
    return static_cast<double*>(checked_malloc(static_cast<std::size_t>(count) * sizeof(double)));
}

// The twiddles of an FFT of n points (a power of two): cos and sin of
// 2 pi k / n for k < n / 2.
struct fft_tables {
    std::int32_t n;
    double* cos_table;
    double* sin_table;
};

fft_tables make_fft_tables(std::int32_t n)
{
    fft_tables tables{n, new_doubles(n / 2), new_doubles(n / 2)};
    for (std::int32_t k = 0; k < n / 2; ++k) {
        tables.cos_table[k] = std::cos(2 * PI * k / n);
        tables.sin_table[k] = std::sin(2 * PI * k / n);
    }
    return tables;
}

void free_fft_tables(fft_tables* tables)
{
    std::free(tables->sin_table);
    std::free(tables->cos_table);
}

// In-place forward radix-2 FFT of tables.n complex values.
void fft(double* re, double* im, const fft_tables& tables)
{
    const std::int32_t n = tables.n;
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
                const double wr = tables.cos_table[k * stride];
                const double wi = -tables.sin_table[k * stride];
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

// Samples first .. first + n - 1, each times window[i] (or as they are when
// `window` is null), 0 outside 0 .. count - 1.
void load_segment(const std::int16_t* samples, std::int32_t count, std::int64_t first,
                  std::int32_t n, const double* window, double* out)
{
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int64_t index = first + i;
        const double value = index >= 0 && index < count ? samples[index] : 0.0;
        out[i] = window != nullptr ? value * window[i] : value;
    }
}

// The low-pass of cut-off `factor` at a scale of 2^shift, shifted to tone_hz
// by 2 cos(2 pi tone_hz (i - centre) / rate_hz), into `taps`. The second half
// mirrors the first, so that the taps are symmetric to the bit.
void build_shifted_taps(double tone_hz, double factor, std::int32_t rate_hz, std::int32_t shift,
                        std::int16_t* taps, std::int32_t tap_count)
{
    build_tap_table(taps, factor, tap_count, 1, std::int32_t{1} << shift, KAISER_BETA);
    const std::int32_t centre = (tap_count - 1) / 2;
    for (std::int32_t i = 0; i <= centre; ++i) {
        // The phase from the fraction of cycles alone stays exact far from
        // the centre.
        const double cycles = tone_hz * (centre - i) / rate_hz;
        const double shifted = 2 * std::cos(2 * PI * (cycles - std::floor(cycles))) * taps[i];
        taps[i] = static_cast<std::int16_t>(std::clamp(std::nearbyint(shifted), -32768.0, 32767.0));
        taps[tap_count - 1 - i] = taps[i];
    }
}

std::int64_t magnitude_sum(const std::int16_t* taps, std::int32_t tap_count)
{
    std::int64_t sum = 0;
    for (std::int32_t i = 0; i < tap_count; ++i) {
        sum += std::abs(std::int32_t{taps[i]});
    }
    return sum;
}

// The bound on the FFT's error for taps whose magnitudes sum to `sum`.
double fft_error_bound(std::int64_t sum, std::int32_t fft_size)
{
    return FFT_ERROR_FACTOR * std::log2(fft_size) * std::numeric_limits<double>::epsilon()
           * 32768 * std::sqrt(fft_size) * static_cast<double>(sum);
}

}  // namespace

tone_estimate estimate_tone(const std::int16_t* samples, std::int32_t count, std::int32_t rate_hz)
{
    std::int32_t n = 2;
    while (n < rate_hz / SCAN_BIN_HZ) {
        n *= 2;
    }
    const double bin_hz = static_cast<double>(rate_hz) / n;
    const auto low_bin =
        std::max<std::int32_t>(1, static_cast<std::int32_t>(std::ceil(TONE_SCAN_LOW_HZ / bin_hz)));
    const auto high_bin = std::min<std::int32_t>(
        n / 2 - 2, static_cast<std::int32_t>(std::floor(TONE_SCAN_HIGH_HZ / bin_hz)));
    if (count <= 0 || high_bin - low_bin < 4) {
        return {0, 0, false};
    }

    fft_tables tables = make_fft_tables(n);
    double* re = new_doubles(n);
    double* im = new_doubles(n);
    double* window = new_doubles(n);
    double* power = new_doubles(n / 2);
    for (std::int32_t i = 0; i < n; ++i) {
        window[i] = 0.5 - 0.5 * std::cos(2 * PI * i / n);
    }
    std::fill(power, power + n / 2, 0.0);

    // Two segments at a time, one as the real and one as the imaginary part:
    // their power spectra add up to (|Z[k]|^2 + |Z[n - k]|^2) / 2. The tone
    // only adds power while the key is down, so the sum is the key-down
    // energy over a floor of noise.
    for (std::int64_t first = 0; first < count; first += 2 * std::int64_t{n}) {
        load_segment(samples, count, first, n, window, re);
        load_segment(samples, count, first + n, n, window, im);
        fft(re, im, tables);
        // Up to half the rate, to see a tone above the scan band.
        for (std::int32_t k = low_bin - 1; k < n / 2; ++k) {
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

    tone_estimate estimate{0, 0, false};
    if (peak_power > 0) {
        // A stronger frequency above the band makes the peak in it a flank
        // of that one, or something weaker than it.
        estimate.beyond_scan =
            *std::max_element(power + high_bin + 1, power + n / 2) > power[peak];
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
    std::free(window);
    std::free(im);
    std::free(re);
    free_fft_tables(&tables);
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
    filter.fft_size = 16;
    while (filter.fft_size < FFT_BLOCK_TAPS * std::int64_t{filter.tap_count}) {
        filter.fft_size *= 2;
    }
    filter.low_hz = tone_hz - width_hz / 2;
    filter.high_hz = tone_hz + width_hz / 2;
    const std::size_t size = static_cast<std::size_t>(filter.tap_count);
    filter.taps = static_cast<std::int16_t*>(checked_malloc(size * sizeof(std::int16_t)));

    // The sinc of build_tap_table is sin(pi d factor) / (pi d factor): its
    // cut-off, the -6 dB point in the middle of the transition, lies at
    // factor / 2 cycles per sample.
    const double factor = width_hz / rate_hz;
    // The first scale puts the low-pass's centre tap (about scale * factor)
    // near CENTRE_TAP_UNITS, where no tap clips; the scale then drops until
    // the FFT's results are exact.
    const double first_shift = std::floor(std::log2(CENTRE_TAP_UNITS / factor));
    filter.shift = std::clamp(static_cast<std::int32_t>(first_shift), 0, MAX_SHIFT);
    for (;;) {
        build_shifted_taps(tone_hz, factor, rate_hz, filter.shift, filter.taps, filter.tap_count);
        const double bound =
            fft_error_bound(magnitude_sum(filter.taps, filter.tap_count), filter.fft_size);
        if (bound <= EXACTNESS_MARGIN || filter.shift == 0) {
            break;
        }
        const double excess_bits = std::ceil(std::log2(bound / EXACTNESS_MARGIN));
        filter.shift -= std::max(1, static_cast<std::int32_t>(excess_bits));
        filter.shift = std::max(filter.shift, 0);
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
    const std::int32_t n = filter.fft_size;
    const std::int32_t centre = (filter.tap_count - 1) / 2;
    // Overlap-save: block b of n input samples from s - centre on yields the
    // outputs s .. s + outputs - 1, at n - L + 1 + k for k = 0 .. outputs - 1,
    // where s = b * outputs; the first L - 1 results wrap around.
    const std::int32_t outputs = n - filter.tap_count + 1;
    const std::int32_t skip = filter.tap_count - 1;
    fft_tables tables = make_fft_tables(n);
    double* taps_re = new_doubles(n);
    double* taps_im = new_doubles(n);
    double* re = new_doubles(n);
    double* im = new_doubles(n);
    std::fill(taps_re, taps_re + n, 0.0);
    std::fill(taps_im, taps_im + n, 0.0);
    std::copy(filter.taps, filter.taps + filter.tap_count, taps_re);
    fft(taps_re, taps_im, tables);

    const std::int64_t half = filter.shift > 0 ? std::int64_t{1} << (filter.shift - 1) : 0;
    auto store = [&](std::int64_t first, const double* values, double sign) {
        for (std::int32_t k = 0; k < outputs && first + k < count; ++k) {
            // The division by n is exact; the rounding recovers the integer
            // dot product.
            const double value = sign * values[skip + k] / n;
            const auto exact = static_cast<std::int64_t>(std::nearbyint(value));
            const std::int64_t rounded = (exact + half) >> filter.shift;
            output[first + k] =
                static_cast<std::int16_t>(std::clamp<std::int64_t>(rounded, -32768, 32767));
        }
    };
    // Two blocks at a time, one as the real and one as the imaginary part:
    // the taps are real, so the two results come back apart.
    for (std::int64_t first = 0; first < count; first += 2 * std::int64_t{outputs}) {
        load_segment(input, count, first - centre, n, nullptr, re);
        load_segment(input, count, first + outputs - centre, n, nullptr, im);
        fft(re, im, tables);
        // The inverse transform as the forward one of the conjugate.
        for (std::int32_t k = 0; k < n; ++k) {
            const double product_re = re[k] * taps_re[k] - im[k] * taps_im[k];
            const double product_im = re[k] * taps_im[k] + im[k] * taps_re[k];
            re[k] = product_re;
            im[k] = -product_im;
        }
        fft(re, im, tables);
        store(first, re, 1.0);
        store(first + outputs, im, -1.0);
    }

    std::free(im);
    std::free(re);
    std::free(taps_im);
    std::free(taps_re);
    free_fft_tables(&tables);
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

clean_verdict judge_band_pass(double tone_hz, bool estimated, double strength_db,
                              bool beyond_scan, double width_hz, std::int32_t rate_hz)
{
    const double half_band_hz = (width_hz + band_pass_transition_hz(width_hz)) / 2;
    if (tone_hz > 0 && tone_hz + half_band_hz >= rate_hz / 2.0) {
        return CLEAN_TONE_TOO_HIGH;
    }
    if (tone_hz > 0 && tone_hz - half_band_hz <= 0) {
        return CLEAN_BAND_BELOW_ZERO;
    }
    if (estimated && beyond_scan) {
        return CLEAN_TONE_BEYOND_SCAN;
    }
    if (estimated && strength_db < MIN_TONE_STRENGTH_DB) {
        return CLEAN_NO_CLEAR_TONE;
    }
    if (tone_hz < LOWEST_BAND_PASS_TONE_HZ) {
        return CLEAN_TONE_TOO_LOW;
    }
    return CLEAN_BAND_PASS;
}

bool force_overrides(clean_verdict verdict)
{
    return verdict == CLEAN_NO_CLEAR_TONE || verdict == CLEAN_TONE_TOO_LOW;
}
