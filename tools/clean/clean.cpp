#include "tools/clean/clean.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <numbers>
#include <thread>
#include <vector>

#if VELLOTAP_CLEAN_KISSFFT
#include <kissfft.hh>
#endif

#include "app/fatal.h"
#include "dsp/resampler.h"

namespace {

constexpr double PI = std::numbers::pi;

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
// samples, as long as the FFT's error stays below half a unit. The taps'
// spectrum is computed in long double and rounded to double, within half an
// ulp of the true one. Higham's analysis of the radix-2 FFT (Accuracy and
// Stability of Numerical Algorithms, section 24.1) bounds the relative error
// of a transform in the 2-norm by log2(N) (mu + gamma_4 (sqrt 2 + mu)), mu
// the error of a twiddle: about 7.7 eps per level with twiddles within 2 eps,
// as cos and sin of angles below pi give them. kissfft runs radix-4 stages
// (and one radix-2 stage for an odd power of two): a radix-4 stage spans two
// levels with one twiddle product per value (kissfft's twiddles, exp of
// angles below 2 pi, lie within 6 eps) and two layers of sums and
// differences whose weights, +-1 and +-i, are exact, no more than 7.3 eps
// per level. The forward transform, the product with the taps' spectrum (a
// few eps) and the inverse transform put the result within 20 log2(N) eps
// |x|_2 |h|_1 of the true one, with |x|_2 at most 32768 sqrt(N) for a block
// of N samples; the taps' scale is lowered until that bound stays below
// EXACTNESS_MARGIN.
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

// The most threads default_thread_count gives.
constexpr std::int32_t MAX_THREADS = 16;

// Block pairs per batch and thread: a batch gives every thread work, and a
// second pair each evens out their speeds.
constexpr std::int32_t PAIRS_PER_THREAD = 2;

// The scratch of the threads' transforms stays within this many bytes; a
// filter of very many taps (a megahertz rate) runs on fewer threads.
constexpr std::size_t MAX_SCRATCH_BYTES = std::size_t{64} << 20;

// The input of one batch of the filter holds no more than this many samples.
constexpr std::int64_t MAX_BATCH_SAMPLES = std::int64_t{1} << 22;

using complex = std::complex<double>;

// The integer nearest to `value`, which lies within a quarter of one.
inline std::int64_t nearest_integer(double value)
{
    return static_cast<std::int64_t>(value < 0 ? value - 0.5 : value + 0.5);
}

template <typename T>
T* new_array(std::int64_t count)
{
    return static_cast<T*>(checked_malloc(static_cast<std::size_t>(std::max<std::int64_t>(count, 1))
                                          * sizeof(T)));
}

#if !VELLOTAP_CLEAN_KISSFFT
// The radix-2 FFT the build falls back on without kissfft.hh: in place, of
// n points (a power of two), twiddles cos and sin of 2 pi k / n, k < n / 2.
template <typename T>
struct radix2_fft {
    std::int32_t n;
    std::vector<T> cos_table;
    std::vector<T> sin_table;

    explicit radix2_fft(std::int32_t points) : n(points), cos_table(points / 2), sin_table(points / 2)
    {
        const T pi = std::acos(T(-1));
        for (std::int32_t k = 0; k < n / 2; ++k) {
            cos_table[k] = std::cos(2 * pi * k / n);
            sin_table[k] = std::sin(2 * pi * k / n);
        }
    }

    void transform(const std::complex<T>* in, std::complex<T>* out) const
    {
        std::copy(in, in + n, out);
        for (std::int32_t i = 1, j = 0; i < n; ++i) {
            std::int32_t bit = n >> 1;
            for (; (j & bit) != 0; bit >>= 1) {
                j ^= bit;
            }
            j |= bit;
            if (i < j) {
                std::swap(out[i], out[j]);
            }
        }
        for (std::int32_t half = 1; half < n; half *= 2) {
            const std::int32_t stride = n / (2 * half);
            for (std::int32_t start = 0; start < n; start += 2 * half) {
                for (std::int32_t k = 0; k < half; ++k) {
                    const T wr = cos_table[k * stride];
                    const T wi = -sin_table[k * stride];
                    std::complex<T>& a = out[start + k];
                    std::complex<T>& b = out[start + k + half];
                    const T tr = b.real() * wr - b.imag() * wi;
                    const T ti = b.real() * wi + b.imag() * wr;
                    b = {a.real() - tr, a.imag() - ti};
                    a = {a.real() + tr, a.imag() + ti};
                }
            }
        }
    }
};
#endif

// The forward complex FFT of n points (a power of two), out of place: `in`
// and `out` must not overlap.
template <typename T>
struct fft_plan {
#if VELLOTAP_CLEAN_KISSFFT
    kissfft<T> engine;
    explicit fft_plan(std::int32_t n) : engine(static_cast<std::size_t>(n), false) {}
#else
    radix2_fft<T> engine;
    explicit fft_plan(std::int32_t n) : engine(n) {}
#endif
    void forward(const std::complex<T>* in, std::complex<T>* out) const { engine.transform(in, out); }
};

// A fixed crew of threads that runs the jobs 0 .. count - 1 of one batch
// while the caller goes on: the caller reads and writes the samples around
// the batches while the crew transforms them. Each job is told the worker
// that runs it, 0 .. size - 1, for its scratch. A crew of one has no threads
// and runs a batch at once, in the caller's thread; a thread that cannot be
// started leaves the crew smaller.
class work_crew {
public:
    explicit work_crew(std::int32_t size)
    {
        for (std::int32_t worker = 0; size > 1 && worker < size; ++worker) {
            try {
                threads_.emplace_back([this, worker] { serve(worker); });
            } catch (...) {
                break;
            }
        }
    }

    ~work_crew()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        start_.notify_all();
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

    work_crew(const work_crew&) = delete;
    work_crew& operator=(const work_crew&) = delete;

    std::int32_t size() const { return std::max<std::int32_t>(static_cast<std::int32_t>(threads_.size()), 1); }

    // Starts job(index, worker) for every index below `count`; `job` must
    // stay as it is until wait returns. One batch at a time.
    void start(std::int32_t count, const std::function<void(std::int32_t, std::int32_t)>* job)
    {
        if (threads_.empty()) {
            for (std::int32_t i = 0; i < count; ++i) {
                (*job)(i, 0);
            }
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = job;
            job_count_ = count;
            next_.store(0);
            busy_ = static_cast<std::int32_t>(threads_.size());
            ++generation_;
        }
        start_.notify_all();
    }

    // Returns once every job of the batch started last has run.
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
    }

private:
    void serve(std::int32_t worker)
    {
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) {
                    return;
                }
                seen = generation_;
            }
            for (std::int32_t index; (index = next_.fetch_add(1)) < job_count_;) {
                (*job_)(index, worker);
            }
            bool last = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                last = --busy_ == 0;
            }
            if (last) {
                done_.notify_one();
            }
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    const std::function<void(std::int32_t, std::int32_t)>* job_ = nullptr;
    std::int32_t job_count_ = 0;
    std::atomic<std::int32_t> next_{0};
    std::int32_t busy_ = 0;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
};

// The threads whose scratch of `bytes` each fits MAX_SCRATCH_BYTES, at least
// one and at most `wanted`.
std::int32_t affordable_threads(std::int32_t wanted, std::size_t bytes)
{
    const auto fit = static_cast<std::int64_t>(MAX_SCRATCH_BYTES / std::max<std::size_t>(bytes, 1));
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(fit, 1, std::max(wanted, 1)));
}

// The points of the scan's segments at rate_hz, and its bins.
struct scan_layout {
    std::int32_t n;
    double bin_hz;
    std::int32_t low_bin;
    std::int32_t high_bin;
};

scan_layout layout_for(std::int32_t rate_hz)
{
    scan_layout layout{2, 0, 0, 0};
    while (layout.n < rate_hz / SCAN_BIN_HZ) {
        layout.n *= 2;
    }
    layout.bin_hz = static_cast<double>(rate_hz) / layout.n;
    layout.low_bin = std::max<std::int32_t>(
        1, static_cast<std::int32_t>(std::ceil(TONE_SCAN_LOW_HZ / layout.bin_hz)));
    layout.high_bin = std::min<std::int32_t>(
        layout.n / 2 - 2, static_cast<std::int32_t>(std::floor(TONE_SCAN_HIGH_HZ / layout.bin_hz)));
    return layout;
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

struct tone_scan {
    scan_layout layout;
    bool possible;
    fft_plan<double> fft;
    work_crew crew;
    std::int32_t pairs;          // segment pairs per batch
    std::vector<double> window;  // n
    std::vector<double> power;   // n / 2, summed over the pairs in order
    std::vector<std::int16_t> pending;  // pairs * 2n samples of the batch being filled
    std::vector<std::int16_t> busy;     // those of the batch the crew runs
    std::int32_t held = 0;
    std::int32_t busy_pairs = 0;        // 0: no batch runs
    std::int64_t count = 0;
    std::vector<double> shares;          // pairs * n / 2: each pair's power
    std::vector<complex> scratch;        // 2n per worker
    std::function<void(std::int32_t, std::int32_t)> job;

    tone_scan(std::int32_t rate_hz, std::int32_t thread_count)
        : layout(layout_for(rate_hz)),
          possible(layout.high_bin - layout.low_bin >= 4),
          fft(layout.n),
          crew(affordable_threads(thread_count, 4 * sizeof(complex) * layout.n))
    {
        const std::int32_t n = layout.n;
        pairs = PAIRS_PER_THREAD * crew.size();
        window.resize(n);
        for (std::int32_t i = 0; i < n; ++i) {
            window[i] = 0.5 - 0.5 * std::cos(2 * PI * i / n);
        }
        power.assign(n / 2, 0.0);
        pending.resize(static_cast<std::size_t>(pairs) * 2 * n);
        busy.resize(pending.size());
        shares.resize(static_cast<std::size_t>(pairs) * (n / 2));
        scratch.resize(static_cast<std::size_t>(crew.size()) * 2 * n);
        // Two segments at a time, one as the real and one as the imaginary
        // part: their power spectra add up to (|Z[k]|^2 + |Z[n - k]|^2) / 2.
        // The tone only adds power while the key is down, so the sum is the
        // key-down energy over a floor of noise. Pair j of the batch holds
        // 2n samples of `busy` (0 past the end).
        job = [this](std::int32_t j, std::int32_t worker) {
            const std::int32_t points = layout.n;
            complex* in = scratch.data() + static_cast<std::size_t>(worker) * 2 * points;
            complex* out = in + points;
            const std::int16_t* segment = busy.data() + static_cast<std::size_t>(j) * 2 * points;
            for (std::int32_t i = 0; i < points; ++i) {
                in[i] = {segment[i] * window[i], segment[points + i] * window[i]};
            }
            fft.forward(in, out);
            double* share = shares.data() + static_cast<std::size_t>(j) * (points / 2);
            // Up to half the rate, to see a tone above the scan band.
            for (std::int32_t k = layout.low_bin - 1; k < points / 2; ++k) {
                share[k] = (out[k].real() * out[k].real() + out[k].imag() * out[k].imag()
                            + out[points - k].real() * out[points - k].real()
                            + out[points - k].imag() * out[points - k].imag())
                           / 2;
            }
        };
    }

    // Waits for the batch the crew runs and adds its pairs' power, in order.
    void collect()
    {
        if (busy_pairs == 0) {
            return;
        }
        crew.wait();
        const std::int32_t n = layout.n;
        for (std::int32_t j = 0; j < busy_pairs; ++j) {
            const double* share = shares.data() + static_cast<std::size_t>(j) * (n / 2);
            for (std::int32_t k = layout.low_bin - 1; k < n / 2; ++k) {
                power[k] += share[k];
            }
        }
        busy_pairs = 0;
    }

    // Hands the first pair_count pairs of `pending` to the crew.
    void start_batch(std::int32_t pair_count)
    {
        collect();
        std::swap(pending, busy);
        busy_pairs = pair_count;
        crew.start(pair_count, &job);
    }
};

namespace {

// `make` run with running out of memory ending the process through
// fatal_system_error, as the header promises, instead of an exception.
template <typename Make>
auto or_out_of_memory(const Make& make)
{
    try {
        return make();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        fatal_system_error();
    }
}

}  // namespace

tone_scan* start_tone_scan(std::int32_t rate_hz, std::int32_t thread_count)
{
    return or_out_of_memory([&] { return new tone_scan(rate_hz, thread_count); });
}

void feed_tone_scan(tone_scan* scan, const std::int16_t* samples, std::int32_t count)
{
    if (!scan->possible || count <= 0) {
        scan->count += std::max(count, 0);
        return;
    }
    const auto room = static_cast<std::int32_t>(scan->pending.size());
    for (std::int32_t done = 0; done < count;) {
        const std::int32_t take = std::min(count - done, room - scan->held);
        std::copy(samples + done, samples + done + take, scan->pending.data() + scan->held);
        scan->held += take;
        done += take;
        if (scan->held == room) {
            scan->start_batch(scan->pairs);
            scan->held = 0;
        }
    }
    scan->count += count;
}

tone_estimate finish_tone_scan(tone_scan* scan)
{
    tone_estimate estimate{0, 0, false};
    const scan_layout& layout = scan->layout;
    if (scan->possible && scan->count > 0) {
        if (scan->held > 0) {
            const std::int32_t segment_pair = 2 * layout.n;
            const std::int32_t pair_count = (scan->held + segment_pair - 1) / segment_pair;
            std::fill(scan->pending.begin() + scan->held,
                      scan->pending.begin() + std::int64_t{pair_count} * segment_pair, 0);
            scan->start_batch(pair_count);
        }
        scan->collect();
        const double* power = scan->power.data();
        const std::int32_t n = layout.n;
        const std::int32_t low_bin = layout.low_bin;
        const std::int32_t high_bin = layout.high_bin;
        std::int32_t peak = low_bin;
        for (std::int32_t k = low_bin; k <= high_bin; ++k) {
            if (power[k] > power[peak]) {
                peak = k;
            }
        }
        // The Hann window spreads a steady tone over three bins.
        const double peak_power = power[peak - 1] + power[peak] + power[peak + 1];

        const std::int32_t band_bins = high_bin - low_bin + 1;
        std::vector<double> band(power + low_bin, power + high_bin + 1);
        std::nth_element(band.begin(), band.begin() + band_bins / 2, band.end());
        const double floor_power = 3 * band[band_bins / 2];

        if (peak_power > 0) {
            // A stronger frequency above the band makes the peak in it a flank
            // of that one, or something weaker than it.
            estimate.beyond_scan = *std::max_element(power + high_bin + 1, power + n / 2) > power[peak];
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
            estimate.tone_hz = (peak + offset) * layout.bin_hz;
            estimate.strength_db =
                floor_power > 0 ? std::min(MAX_STRENGTH_DB, 10 * std::log10(peak_power / floor_power))
                                : MAX_STRENGTH_DB;
        }
    }
    delete scan;
    return estimate;
}

tone_estimate estimate_tone(const std::int16_t* samples, std::int32_t count, std::int32_t rate_hz)
{
    tone_scan* scan = start_tone_scan(rate_hz, 1);
    feed_tone_scan(scan, samples, count);
    return finish_tone_scan(scan);
}

bool tone_scan_possible(std::int32_t rate_hz)
{
    const scan_layout layout = layout_for(rate_hz);
    return layout.high_bin - layout.low_bin >= 4;
}

struct band_pass_stream {
    const band_pass& filter;
    std::int32_t n;
    std::int32_t centre;
    std::int32_t outputs;   // per block: n - L + 1
    fft_plan<double> fft;
    work_crew crew;
    std::int32_t pairs;     // block pairs per batch
    std::vector<complex> spectrum;  // the taps' transform
    // The input of a batch: pairs * 2 outputs + L - 1 samples, the first of
    // them `centre` before the batch's first output. `input` fills while the
    // crew runs the batch of `busy_input` into `busy_output`; `ready` holds
    // the outputs of the batch before, to be handed on meanwhile.
    std::vector<std::int16_t> input;
    std::vector<std::int16_t> busy_input;
    std::vector<std::int16_t> busy_output;  // pairs * 2 outputs
    std::vector<std::int16_t> ready;
    std::int64_t held;          // samples in `input`
    std::int64_t busy_count = 0;  // outputs of the running batch to hand on; 0: none runs
    std::vector<complex> scratch;  // 2n per worker
    std::int64_t fed = 0;
    std::int64_t scheduled = 0;  // outputs given to batches so far
    std::function<void(std::int32_t, std::int32_t)> job;

    band_pass_stream(const band_pass& design, std::int32_t thread_count)
        : filter(design),
          n(design.fft_size),
          centre((design.tap_count - 1) / 2),
          outputs(design.fft_size - design.tap_count + 1),
          fft(design.fft_size),
          crew(affordable_threads(thread_count, 2 * sizeof(complex) * design.fft_size)),
          held(centre)
    {
        const std::int64_t pair_samples = 2 * std::int64_t{outputs};
        pairs = static_cast<std::int32_t>(std::clamp<std::int64_t>(
            MAX_BATCH_SAMPLES / pair_samples, 1, std::int64_t{PAIRS_PER_THREAD} * crew.size()));
        input.assign(static_cast<std::size_t>(pairs * pair_samples + filter.tap_count - 1), 0);
        busy_input.resize(input.size());
        busy_output.resize(static_cast<std::size_t>(pairs * pair_samples));
        ready.resize(busy_output.size());
        scratch.resize(static_cast<std::size_t>(crew.size()) * 2 * n);

        // The spectrum in long double, rounded once to double.
        using long_complex = std::complex<long double>;
        std::vector<long_complex> taps(n, long_complex(0));
        std::vector<long_complex> transformed(n);
        for (std::int32_t i = 0; i < filter.tap_count; ++i) {
            taps[i] = static_cast<long double>(filter.taps[i]);
        }
        fft_plan<long double>(n).forward(taps.data(), transformed.data());
        spectrum.resize(n);
        for (std::int32_t k = 0; k < n; ++k) {
            spectrum[k] = {static_cast<double>(transformed[k].real()),
                           static_cast<double>(transformed[k].imag())};
        }

        // Overlap-save: block b of n input samples from s - centre on yields
        // the outputs s .. s + outputs - 1, at n - L + 1 + k for k = 0 ..
        // outputs - 1, where s = b * outputs; the first L - 1 results wrap
        // around. Two blocks at a time, one as the real and one as the
        // imaginary part: the taps are real, so the two results come back
        // apart.
        job = [this](std::int32_t j, std::int32_t worker) {
            const std::int32_t skip = filter.tap_count - 1;
            const std::int64_t half = filter.shift > 0 ? std::int64_t{1} << (filter.shift - 1) : 0;
            const std::int32_t shift = filter.shift;
            complex* a = scratch.data() + static_cast<std::size_t>(worker) * 2 * n;
            complex* b = a + n;
            const std::int16_t* in = busy_input.data() + std::int64_t{j} * 2 * outputs;
            for (std::int32_t i = 0; i < n; ++i) {
                a[i] = {static_cast<double>(in[i]), static_cast<double>(in[outputs + i])};
            }
            fft.forward(a, b);
            // The inverse transform as the forward one of the conjugate.
            for (std::int32_t k = 0; k < n; ++k) {
                const double re = b[k].real() * spectrum[k].real() - b[k].imag() * spectrum[k].imag();
                const double im = b[k].real() * spectrum[k].imag() + b[k].imag() * spectrum[k].real();
                a[k] = {re, -im};
            }
            fft.forward(a, b);
            std::int16_t* out = busy_output.data() + std::int64_t{j} * 2 * outputs;
            for (std::int32_t k = 0; k < outputs; ++k) {
                // The division by n is exact; the rounding recovers the
                // integer dot product. The values lie within a quarter of an
                // integer, so that adding a half and truncating rounds them
                // (without a call to nearbyint where the processor has no
                // rounding instruction).
                const auto first = nearest_integer(b[skip + k].real() / n);
                const auto second = nearest_integer(-b[skip + k].imag() / n);
                out[k] = static_cast<std::int16_t>(std::clamp<std::int64_t>((first + half) >> shift, -32768, 32767));
                out[outputs + k] =
                    static_cast<std::int16_t>(std::clamp<std::int64_t>((second + half) >> shift, -32768, 32767));
            }
        };
    }

    // Waits for the running batch, if any, and moves its outputs to `ready`;
    // returns how many of them are to be handed on.
    std::int64_t collect()
    {
        if (busy_count == 0) {
            return 0;
        }
        crew.wait();
        std::swap(busy_output, ready);
        const std::int64_t count = busy_count;
        busy_count = 0;
        return count;
    }

    // Hands `count` outputs of `ready` to the sink.
    static void hand_on(const std::vector<std::int16_t>& samples, std::int64_t count, band_pass_sink sink,
                        void* context)
    {
        for (std::int64_t done = 0; done < count;) {
            const auto piece = static_cast<std::int32_t>(std::min<std::int64_t>(count - done, INT32_MAX));
            sink(samples.data() + done, piece, context);
            done += piece;
        }
    }

    // Starts a batch of pair_count pairs over `input` (after the one that
    // runs), keeps the input from the next batch's first window on, and hands
    // on the outputs of the batch before while the crew runs.
    void run(std::int32_t pair_count, band_pass_sink sink, void* context)
    {
        const std::int64_t finished = collect();
        std::swap(input, busy_input);
        const std::int64_t made = std::int64_t{pair_count} * 2 * outputs;
        std::copy(busy_input.begin() + made, busy_input.begin() + held, input.begin());
        held -= made;
        busy_count = std::min(made, fed - scheduled);
        scheduled += busy_count;
        crew.start(pair_count, &job);
        hand_on(ready, finished, sink, context);
    }
};

band_pass_stream* start_band_pass_stream(const band_pass& filter, std::int32_t thread_count)
{
    return or_out_of_memory([&] { return new band_pass_stream(filter, thread_count); });
}

void feed_band_pass_stream(band_pass_stream* stream, const std::int16_t* samples,
                           std::int32_t count, band_pass_sink sink, void* context)
{
    const auto room = static_cast<std::int64_t>(stream->input.size());
    for (std::int32_t done = 0; done < count;) {
        const auto take = static_cast<std::int32_t>(std::min<std::int64_t>(count - done, room - stream->held));
        std::copy(samples + done, samples + done + take, stream->input.data() + stream->held);
        stream->held += take;
        stream->fed += take;
        done += take;
        if (stream->held == room) {
            stream->run(stream->pairs, sink, context);
        }
    }
}

void finish_band_pass_stream(band_pass_stream* stream, band_pass_sink sink, void* context)
{
    const std::int64_t pair_samples = 2 * std::int64_t{stream->outputs};
    while (stream->scheduled < stream->fed) {
        std::fill(stream->input.begin() + stream->held, stream->input.end(), 0);
        stream->held = static_cast<std::int64_t>(stream->input.size());
        const std::int64_t wanted = stream->fed - stream->scheduled;
        const auto pair_count = static_cast<std::int32_t>(
            std::min<std::int64_t>(stream->pairs, (wanted + pair_samples - 1) / pair_samples));
        stream->run(pair_count, sink, context);
    }
    band_pass_stream::hand_on(stream->ready, stream->collect(), sink, context);
    delete stream;
}

std::int32_t default_thread_count()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<std::int32_t>(std::clamp<unsigned>(cores, 1, MAX_THREADS));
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


double band_pass_gain_db(const band_pass& filter, double tone_hz, std::int32_t rate_hz)
{
    const std::int32_t centre = (filter.tap_count - 1) / 2;
    double sum = 0;
    for (std::int32_t i = 0; i < filter.tap_count; ++i) {
        const double cycles = tone_hz * (i - centre) / rate_hz;
        sum += filter.taps[i] * std::cos(2 * PI * (cycles - std::floor(cycles)));
    }
    const double gain = std::fabs(sum) / std::ldexp(1.0, filter.shift);
    return gain > 0 ? std::max(SILENCE_DB, 20 * std::log10(gain)) : SILENCE_DB;
}

namespace {

// The sink of apply_band_pass: the outputs go into the caller's array in turn.
struct array_sink {
    std::int16_t* next;
};

void store_in_array(const std::int16_t* samples, std::int32_t count, void* context)
{
    auto* sink = static_cast<array_sink*>(context);
    std::copy(samples, samples + count, sink->next);
    sink->next += count;
}

}  // namespace

void apply_band_pass(const band_pass& filter, const std::int16_t* input, std::int32_t count,
                     std::int16_t* output)
{
    array_sink sink{output};
    band_pass_stream* stream = start_band_pass_stream(filter, 1);
    feed_band_pass_stream(stream, input, count, store_in_array, &sink);
    finish_band_pass_stream(stream, store_in_array, &sink);
}

void add_to_level(level_sum* sum, const std::int16_t* samples, std::int32_t count)
{
    double squares = sum->squares;
    for (std::int32_t i = 0; i < count; ++i) {
        squares += static_cast<double>(samples[i]) * samples[i];
    }
    sum->squares = squares;
    sum->count += std::max(count, 0);
}

double level_db(const level_sum& sum)
{
    if (sum.squares <= 0) {
        return SILENCE_DB;
    }
    return std::max(SILENCE_DB, 10 * std::log10(sum.squares / static_cast<double>(sum.count)
                                                / (32767.0 * 32767.0)));
}

double rms_level_db(const std::int16_t* samples, std::int32_t count)
{
    level_sum sum;
    add_to_level(&sum, samples, count);
    return level_db(sum);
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
