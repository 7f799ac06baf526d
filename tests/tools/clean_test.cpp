// The cleaner's stages called directly: the tone estimate, the band-pass's
// design and response, the filter itself, and the rules for its limits.

#include <gtest/gtest.h>
#include <numbers>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "tools/clean/clean.h"

namespace {

// Drives the cleaner's functions with generated recordings and checks the results against fixed
// numbers or against slow, plainly written references. keyed_tone makes most of the inputs, and
// its noise is seeded, so every run sees the same samples. gain_at recomputes a filter's response
// from its integer taps, and direct_filter recomputes its output. apply_band_pass is first held to
// direct_filter and then serves as the reference for the stream; estimate_tone plays the same part
// for the piecewise scan. The tests share no state, and each filter that design_band_pass returns
// is handed to band_pass_free after its last use.
constexpr double PI = std::numbers::pi;

// A deterministic generator of white noise: uniform values in -amplitude ..
// amplitude.
struct noise_source {
    // The whole state of the generator, so equal seeds give equal sequences. Multiplication and
    // addition wrap modulo 2^64, which is well defined for an unsigned type.
    std::uint64_t state;
    // Advances the state even for an amplitude of 0, where the result is zero. The top 53 bits, as
    // many as a double holds exactly, are scaled to 0 .. 1 and then to -1 .. 1; the upper end
    // itself is not reached.
    double next(double amplitude)
    {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return amplitude * (static_cast<double>(state >> 11) * 0x1p-53 * 2 - 1);
    }
};

// Clamps before the cast, because a value outside 16 bits would not survive it: 40000 becomes
// 32767, not a wrapped negative number. Halves round away from zero, so 2.5 gives 3 and -2.5 gives
// -3.
std::int16_t to_sample(double value)
{
    return static_cast<std::int16_t>(std::lround(std::fmax(-32768, std::fmin(32767, value))));
}

// A tone of `peak` keyed on for on_ms and off for off_ms in turn, over
// duration_ms, plus white noise of noise_peak.
std::vector<std::int16_t> keyed_tone(double tone_hz, std::int32_t rate_hz, double duration_ms,
                                     double peak, double noise_peak, std::uint64_t seed = 1,
                                     double on_ms = 60, double off_ms = 60)
{
    noise_source noise{seed};
    // The fraction of a sample is cut off: 2000 ms at 8000 Hz gives 16000 samples, and 100 ms at
    // 11025 Hz gives 1102.
    const auto count = static_cast<std::size_t>(duration_ms * rate_hz / 1000);
    std::vector<std::int16_t> samples(count);
    for (std::size_t n = 0; n < count; ++n) {
        const double ms = 1000.0 * static_cast<double>(n) / rate_hz;
        // With the default 60 ms on and 60 ms off, 130 ms falls 10 ms into the second cycle and is
        // on, while 70 ms is off.
        const bool on = std::fmod(ms, on_ms + off_ms) < on_ms;
        // The phase is taken from the sample's index in the whole recording, so the tone carries
        // on through the gaps as if it had never stopped. Each mark therefore starts at whatever
        // phase is due, not at zero.
        const double tone = on ? peak * std::sin(2 * PI * tone_hz * static_cast<double>(n) / rate_hz) : 0;
        // Noise is added in the gaps as well as in the marks, one value per sample. Where tone and
        // noise together pass full scale they clip, as with a peak of 20000 and noise of 25000.
        samples[n] = to_sample(tone + noise.next(noise_peak));
    }
    return samples;
}

TEST(CleanToneEstimate, FindsTheToneOfAKeyedRecording)
{
    const struct {
        double tone_hz;
        std::int32_t rate_hz;
        // Up to 25000, so in some rows the noise peaks higher than the tone. 203 and 2990 Hz sit
        // just inside the ends of the search band, and 1234.5 Hz is not a whole number of hertz.
        double noise_peak;  // of a tone of peak 20000
    } rows[] = {
        {700, 8000, 0},       {700, 44100, 0},     {203, 8000, 0},     {2990, 8000, 0},
        {1234.5, 11025, 0},   {440, 48000, 0},     {2500, 22050, 0},   {700, 8000, 20000},
        {1500, 44100, 25000}, {350, 16000, 15000}, {905, 96000, 5000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.tone_hz << " Hz at " << r.rate_hz << " Hz, noise "
                                        << r.noise_peak);
        std::vector<std::int16_t> samples = keyed_tone(r.tone_hz, r.rate_hz, 2000, 20000, r.noise_peak);
        tone_estimate e = estimate_tone(samples.data(), static_cast<std::int32_t>(samples.size()),
                                        r.rate_hz);
        EXPECT_NEAR(e.tone_hz, r.tone_hz, 1.0);
        // The margin of 5 dB keeps these recordings clear of the threshold that
        // NoiseAloneIsNoClearTone holds from the other side.
        EXPECT_GE(e.strength_db, MIN_TONE_STRENGTH_DB + 5);
    }
}

// Hum and whistles outside 200 .. 3000 Hz are not the tone, however loud.
TEST(CleanToneEstimate, LooksOnlyBetween200And3000Hz)
{
    const std::int32_t rate = 16000;
    // The wanted tone is the weakest of the three. The peaks add up to at most 5000 + 100 + 12000
    // + 8000 = 25100, so nothing clips and no distortion products land inside the band.
    std::vector<std::int16_t> samples = keyed_tone(900, rate, 2000, 5000, 100);
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double t = static_cast<double>(n) / rate;
        samples[n] = to_sample(samples[n] + 12000 * std::sin(2 * PI * 50 * t)
                               + 8000 * std::sin(2 * PI * 3500 * t));
    }
    tone_estimate e = estimate_tone(samples.data(), static_cast<std::int32_t>(samples.size()), rate);
    EXPECT_NEAR(e.tone_hz, 900, 1.0);
}

TEST(CleanToneEstimate, NoiseAloneIsNoClearTone)
{
    const struct {
        std::int32_t rate_hz;
        double duration_ms;
        std::uint64_t seed;
    } rows[] = {{8000, 100, 1}, {8000, 100, 2}, {44100, 100, 3}, {8000, 2000, 4},
                {44100, 5000, 5}, {22050, 30000, 6}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.duration_ms << " ms at " << r.rate_hz << " Hz");
        // A peak of 0 leaves only the noise, so the 700 Hz has no effect here. The lengths run
        // from 800 samples to 661500, since a short recording averages the noise less and shows
        // larger chance peaks.
        std::vector<std::int16_t> samples = keyed_tone(700, r.rate_hz, r.duration_ms, 0, 20000, r.seed);
        tone_estimate e = estimate_tone(samples.data(), static_cast<std::int32_t>(samples.size()),
                                        r.rate_hz);
        EXPECT_LT(e.strength_db, MIN_TONE_STRENGTH_DB);
    }
}

TEST(CleanToneEstimate, NothingToFindInSilenceOrNothing)
{
    std::vector<std::int16_t> silence(8000, 0);
    const struct {
        const char* what;
        std::int32_t count;
        std::int32_t rate_hz;
    } rows[] = {
        {"silence", 8000, 8000},
        {"no samples", 0, 8000},
        {"a rate with no band below half of it", 8000, 400},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        tone_estimate e = estimate_tone(silence.data(), r.count, r.rate_hz);
        EXPECT_EQ(e.tone_hz, 0);
        EXPECT_EQ(e.strength_db, 0);
    }
}

// The gain of `filter` at frequency_hz, relative to 1.
double gain_at(const band_pass& filter, double frequency_hz, std::int32_t rate_hz)
{
    const std::int32_t centre = (filter.tap_count - 1) / 2;
    double sum = 0;
    for (std::int32_t i = 0; i < filter.tap_count; ++i) {
        sum += filter.taps[i] * std::cos(2 * PI * frequency_hz * (i - centre) / rate_hz);
    }
    return std::fabs(sum) / std::ldexp(1.0, filter.shift);
}

// The floor of 1e-12 stands for -240 dB and keeps a gain of exactly zero from becoming minus
// infinity.
double db(double gain)
{
    return 20 * std::log10(std::fmax(gain, 1e-12));
}

// The band is fixed in hertz: the same at 8000 Hz as at 48000 Hz, where the
// taps grow with the rate.
TEST(CleanBandPass, PassesTheToneAndStopsTheRestAtEveryRate)
{
    const struct {
        double tone_hz;
        double width_hz;
        std::int32_t rate_hz;
        std::int32_t taps;
    } rows[] = {
        {700, 100, 8000, 459},    {700, 100, 11025, 633},  {1500, 100, 22050, 1267},
        {700, 100, 44100, 2531},  {2500, 100, 48000, 2755}, {400, 100, 16000, 919},
        {1000, 300, 8000, 459},   {800, 50, 8000, 919},     {3000, 100, 8000, 459},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.tone_hz << " Hz, width " << r.width_hz << " at "
                                        << r.rate_hz << " Hz");
        band_pass filter = design_band_pass(r.tone_hz, r.width_hz, r.rate_hz);
        EXPECT_EQ(filter.tap_count, r.taps);
        EXPECT_EQ(filter.tap_count, band_pass_tap_count(r.rate_hz, filter.transition_hz));
        EXPECT_EQ(filter.low_hz, r.tone_hz - r.width_hz / 2);
        EXPECT_EQ(filter.high_hz, r.tone_hz + r.width_hz / 2);
        // Checked before the gains are measured, because gain_at relies on this symmetry; so does
        // direct_filter, which runs through the taps without reversing them.
        for (std::int32_t i = 0; i < filter.tap_count; ++i) {
            ASSERT_EQ(filter.taps[i], filter.taps[filter.tap_count - 1 - i]) << "tap " << i;
        }
        const double edge = r.width_hz / 2;
        // The transition is centred on the -6 dB edge, so half of it lies outside the band. For
        // 700 Hz, width 100 and transition 100, the edges are 650 and 750 Hz and the stop band
        // starts at 600 and 800 Hz.
        const double stop = edge + filter.transition_hz / 2;
        EXPECT_NEAR(db(gain_at(filter, r.tone_hz, r.rate_hz)), 0, 0.01);
        EXPECT_NEAR(db(gain_at(filter, r.tone_hz - edge, r.rate_hz)), -6, 0.1);
        EXPECT_NEAR(db(gain_at(filter, r.tone_hz + edge, r.rate_hz)), -6, 0.1);
        for (double offset : {stop, stop + 10, stop + 100, 1000.0}) {
            for (double f : {r.tone_hz - offset, r.tone_hz + offset}) {
                // Offsets that leave the range from 0 to half the rate are skipped, since a
                // response repeats mirrored there: 700 - 1000 is negative, and 3000 + 1000 is
                // exactly half of 8000.
                if (f >= 0 && f < r.rate_hz / 2.0) {
                    EXPECT_LT(db(gain_at(filter, f, r.rate_hz)), -70) << f << " Hz";
                }
            }
        }
        EXPECT_LT(db(gain_at(filter, 50, r.rate_hz)), -70) << "hum";
        band_pass_free(&filter);
    }
}

// The product with 16-bit samples as a plain sum, for comparison.
std::vector<std::int16_t> direct_filter(const band_pass& filter, const std::vector<std::int16_t>& in)
{
    const auto count = static_cast<std::int64_t>(in.size());
    const std::int32_t centre = (filter.tap_count - 1) / 2;
    std::vector<std::int16_t> out(in.size());
    for (std::int64_t n = 0; n < count; ++n) {
        std::int64_t acc = 0;
        for (std::int32_t i = 0; i < filter.tap_count; ++i) {
            const std::int64_t j = n - centre + i;
            if (j >= 0 && j < count) {
                acc += std::int64_t{filter.taps[i]} * in[static_cast<std::size_t>(j)];
            }
        }
        // Adding half of 2^shift before the shift rounds to the nearest integer, with halves going
        // up. With a shift of 1, a sum of 5 gives 3 and a sum of -5 gives -2. An implementation
        // that rounds halves another way would fail the exact comparison.
        const std::int64_t rounded = (acc + (std::int64_t{1} << (filter.shift - 1))) >> filter.shift;
        out[static_cast<std::size_t>(n)] =
            static_cast<std::int16_t>(std::fmax(-32768, std::fmin(32767, static_cast<double>(rounded))));
    }
    return out;
}

// The filter runs through the FFT, yet gives the integer sums to the bit:
// for every length around the blocks, and for the loudest inputs, which
// carry the FFT's largest errors.
TEST(CleanBandPass, FilterGivesTheExactIntegerSums)
{
    const struct {
        double tone_hz;
        std::int32_t rate_hz;
    } filters[] = {{700, 8000}, {1500, 22050}, {2900, 8000}};
    for (const auto& f : filters) {
        band_pass filter = design_band_pass(f.tone_hz, 100, f.rate_hz);
        // The outputs one transform can give without its ends wrapping into each other. Lengths
        // one below, at and one above it show mistakes where blocks meet; lengths under tap_count
        // give outputs whose taps reach past both ends of the input.
        const std::int32_t block = filter.fft_size - filter.tap_count + 1;
        const std::int32_t lengths[] = {1, 2, filter.tap_count / 2, filter.tap_count,
                                        block - 1, block, block + 1, 2 * block, 2 * block + 1,
                                        3 * block + 17};
        for (std::int32_t length : lengths) {
            for (int kind = 0; kind < 3; ++kind) {
                SCOPED_TRACE(testing::Message() << f.tone_hz << " Hz at " << f.rate_hz << " Hz, "
                                                << length << " samples, input " << kind);
                std::vector<std::int16_t> in(static_cast<std::size_t>(length));
                noise_source noise{static_cast<std::uint64_t>(length)};
                for (std::size_t n = 0; n < in.size(); ++n) {
                    if (kind == 0) {  // full-scale noise
                        in[n] = to_sample(noise.next(32768));
                    } else if (kind == 1) {  // a full-scale square wave at the tone
                        // At 700 Hz and 8000 Hz, sample 5 has phase 0.4375 and is high, sample 6
                        // has 0.525 and is low.
                        const double phase = std::fmod(static_cast<double>(n) * f.tone_hz / f.rate_hz, 1.0);
                        in[n] = phase < 0.5 ? 32767 : -32768;
                    } else {  // the signs of the taps, the largest sum there is
                        // Where a repeat lines up with the taps, every product is zero or positive
                        // and nothing cancels. For 459 taps that first happens at output 229,
                        // which sees inputs 0 to 458; a tap of -5 meets -32768 and adds 163840.
                        in[n] = filter.taps[n % static_cast<std::size_t>(filter.tap_count)] < 0 ? -32768 : 32767;
                    }
                }
                std::vector<std::int16_t> out(in.size());
                apply_band_pass(filter, in.data(), length, out.data());
                EXPECT_EQ(out, direct_filter(filter, in));
            }
        }
        band_pass_free(&filter);
    }
}

// The outputs a stream hands on, fed `input` in pieces of the sizes given in
// turn (the last size repeating), on `threads` threads.
struct collected {
    std::vector<std::int16_t> samples;
    // Static, so that it can be passed as a plain function pointer; the object comes back through
    // context. It appends in the order of the calls, so the comparison also fails when blocks are
    // delivered out of order.
    static void take(const std::int16_t* samples, std::int32_t count, void* context)
    {
        auto* self = static_cast<collected*>(context);
        self->samples.insert(self->samples.end(), samples, samples + count);
    }
};

// The list of pieces must not be empty, and its last size must be above zero, or the loop would
// never use up the input.
std::vector<std::int16_t> stream_in_pieces(const band_pass& filter, const std::vector<std::int16_t>& input,
                                           const std::vector<std::int32_t>& pieces, std::int32_t threads)
{
    collected out;
    band_pass_stream* stream = start_band_pass_stream(filter, threads);
    std::size_t done = 0;
    for (std::size_t i = 0; done < input.size(); ++i) {
        // The index stops at the last size, and the piece is cut to what is left. Sizes {1, 2, 3,
        // 4093} feed from offsets 0, 1, 3, 6 and then every 4093 samples.
        const auto piece = std::min<std::size_t>(static_cast<std::size_t>(pieces[std::min(i, pieces.size() - 1)]),
                                                 input.size() - done);
        feed_band_pass_stream(stream, input.data() + done, static_cast<std::int32_t>(piece), collected::take, &out);
        done += piece;
    }
    // Gets the same callback and collector as the feeding, because outputs still held back after
    // the last piece arrive here. Without this call the end of the result could be missing.
    finish_band_pass_stream(stream, collected::take, &out);
    return out.samples;
}

// Fed in any pieces, on any threads, the stream gives the outputs of the
// filter over the whole input: across the blocks, the pairs and the batches.
TEST(CleanBandPass, StreamGivesTheSameOutputsInAnyPieces)
{
    const struct {
        double tone_hz;
        std::int32_t rate_hz;
        double width_hz;
    } filters[] = {{700, 8000, 150}, {1234, 44100, 100}, {2500, 11025, 20}};
    for (const auto& f : filters) {
        band_pass filter = design_band_pass(f.tone_hz, f.width_hz, f.rate_hz);
        const std::int32_t block = filter.fft_size - filter.tap_count + 1;
        // Enough for several batches of four threads.
        const std::vector<std::int16_t> in = keyed_tone(f.tone_hz, f.rate_hz,
                                                        1000.0 * 19 * block / f.rate_hz, 12000, 12000);
        std::vector<std::int16_t> whole(in.size());
        apply_band_pass(filter, in.data(), static_cast<std::int32_t>(in.size()), whole.data());
        if (f.rate_hz <= 11025) {  // the direct sums take long at 44100 Hz
            EXPECT_EQ(whole, direct_filter(filter, in));
        }
        const struct {
            std::vector<std::int32_t> pieces;
            std::int32_t threads;
        } feeds[] = {
            {{1, 2, 3, 4093}, 1},         {{block - 1}, 1},   {{block + 1}, 4},
            {{2 * block, 1, 7}, 3},       {{100000}, 4},      {{static_cast<std::int32_t>(in.size())}, 8},
            {{filter.tap_count / 2}, 2},
        };
        for (const auto& feed : feeds) {
            SCOPED_TRACE(testing::Message() << f.tone_hz << " Hz at " << f.rate_hz << " Hz, pieces "
                                            << testing::PrintToString(feed.pieces) << ", "
                                            << feed.threads << " threads");
            EXPECT_EQ(stream_in_pieces(filter, in, feed.pieces, feed.threads), whole);
        }
        band_pass_free(&filter);
    }
}

// The scan's estimate is the same to the bit, fed at once or in pieces, on
// one thread or several.
TEST(CleanToneEstimate, ScanGivesTheSameEstimateInAnyPieces)
{
    const struct {
        double tone_hz;
        std::int32_t rate_hz;
    } rows[] = {{700, 8000}, {1500, 44100}, {2200, 11025}};
    for (const auto& r : rows) {
        // At 8000 Hz this is 72000 samples, so pieces of 65537 feed one large piece and a
        // remainder of 6463.
        const std::vector<std::int16_t> in = keyed_tone(r.tone_hz, r.rate_hz, 9000, 10000, 15000);
        const auto count = static_cast<std::int32_t>(in.size());
        const tone_estimate whole = estimate_tone(in.data(), count, r.rate_hz);
        for (const std::int32_t piece : {1, 999, 4096, 65537, count}) {
            for (const std::int32_t threads : {1, 3}) {
                SCOPED_TRACE(testing::Message() << r.tone_hz << " Hz at " << r.rate_hz << " Hz, pieces of "
                                                << piece << ", " << threads << " threads");
                tone_scan* scan = start_tone_scan(r.rate_hz, threads);
                for (std::int32_t done = 0; done < count; done += piece) {
                    feed_tone_scan(scan, in.data() + done, std::min(piece, count - done));
                }
                const tone_estimate pieces = finish_tone_scan(scan);
                // Exact equality of doubles is meant. Floating-point sums depend on their order,
                // so the scan must combine its parts in an order that neither the pieces nor the
                // number of threads can change.
                EXPECT_EQ(pieces.tone_hz, whole.tone_hz);
                EXPECT_EQ(pieces.strength_db, whole.strength_db);
                EXPECT_EQ(pieces.beyond_scan, whole.beyond_scan);
            }
        }
    }
}

// The gain at the tone tells a filter that passes it from one whose taps
// rounded away at a rate of a megahertz or more.
TEST(CleanBandPass, GainAtTheToneShowsAFilterThatCannotBeBuilt)
{
    const struct {
        double tone_hz;
        double width_hz;
        std::int32_t rate_hz;
        bool buildable;
    } rows[] = {
        {700, 150, 8000, true},      {2800, 20, 8000, true},      {360, 20, 44100, true},
        {1500, 1000, 96000, true},   {2800, 20, 96000, true},     {2800, 20, 384000, true},
        {2800, 20, 1536000, false},  {2800, 20, 1200000, false},  {2800, 50, 2097151, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.tone_hz << " Hz, " << r.width_hz << " Hz wide at "
                                        << r.rate_hz << " Hz");
        band_pass filter = design_band_pass(r.tone_hz, r.width_hz, r.rate_hz);
        const double gain_db = band_pass_gain_db(filter, r.tone_hz, r.rate_hz);
        // Too much gain counts against a filter as much as too little. The closer limit below
        // applies only up to 96000 Hz; the 384000 Hz row has to meet just the general one.
        EXPECT_EQ(std::fabs(gain_db) <= MAX_TONE_GAIN_ERROR_DB, r.buildable) << gain_db;
        if (r.rate_hz <= 96000) {
            EXPECT_NEAR(gain_db, 0, 0.05);
        }
        band_pass_free(&filter);
    }
}

TEST(CleanBandPass, NoSamplesGiveNoOutput)
{
    band_pass filter = design_band_pass(700, 100, 8000);
    std::int16_t sentinel = 1234;
    // The one variable is both input and output, so any write despite the count of 0 would change
    // it.
    apply_band_pass(filter, &sentinel, 0, &sentinel);
    EXPECT_EQ(sentinel, 1234);
    band_pass_free(&filter);
}

// From 545 to 685 Hz a width below 150 Hz is raised to 150, even one of 20, while 200 stays; at
// 544 and 686 Hz the width asked for is kept. In these rows the transition equals the width used,
// but is no more than 100 Hz.
TEST(CleanBandPass, WidthAndTransitionForEachTone)
{
    const struct {
        double tone_hz;
        double width_hz;
        double used_hz;
        double transition_hz;
    } rows[] = {
        {544, 100, 100, 100}, {545, 100, 150, 100}, {600, 100, 150, 100}, {685, 100, 150, 100},
        {686, 100, 100, 100}, {600, 200, 200, 100}, {700, 60, 60, 60},    {600, 20, 150, 100},
        {1000, 20, 20, 20},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.tone_hz << " Hz, width " << r.width_hz);
        const double used = band_pass_width_hz(r.tone_hz, r.width_hz);
        EXPECT_EQ(used, r.used_hz);
        EXPECT_EQ(band_pass_transition_hz(used), r.transition_hz);
    }
}

TEST(CleanBandPass, TapCountFollowsTheTransitionInHertz)
{
    const struct {
        std::int32_t rate_hz;
        double transition_hz;
        std::int32_t taps;
    } rows[] = {
        {8000, 100, 459}, {44100, 100, 2531}, {48000, 100, 2755}, {8000, 50, 919},
        {1000, 100, 59},  {96000, 100, 5509},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.transition_hz << " Hz at " << r.rate_hz << " Hz");
        EXPECT_EQ(band_pass_tap_count(r.rate_hz, r.transition_hz), r.taps);
        // An odd count has a middle tap: 459 taps have theirs at index 229, with 229 on each side.
        // The centre (tap_count - 1) / 2 used in this file depends on that.
        EXPECT_EQ(r.taps % 2, 1);
    }
}

// The upper limit counts the stop band as well as the band: at 8000 Hz, 3899 + 50 + 50 = 3999 fits
// below 4000, and 3900 reaches it and is refused. The tone of 0 with strength 0, which
// estimate_tone gives for silence, must be reported as unclear although its band would start at
// -50 Hz.
TEST(CleanLimits, VerdictForEachToneAndStrength)
{
    const struct {
        double tone_hz;
        bool estimated;
        double strength_db;
        double width_hz;
        std::int32_t rate_hz;
        clean_verdict verdict;
        // False in the rows that leave it out. It matters only for an estimated tone, as the last
        // two rows show.
        bool beyond_scan = false;
    } rows[] = {
        {700, true, 30, 100, 8000, CLEAN_BAND_PASS},
        {700, true, 13, 100, 8000, CLEAN_BAND_PASS},
        {700, true, 12.9, 100, 8000, CLEAN_NO_CLEAR_TONE},
        {0, true, 0, 100, 8000, CLEAN_NO_CLEAR_TONE},
        {700, false, 0, 100, 8000, CLEAN_BAND_PASS},  // given: never unclear
        {350, true, 30, 100, 8000, CLEAN_BAND_PASS},
        {349.9, true, 30, 100, 8000, CLEAN_TONE_TOO_LOW},
        {300, false, 0, 100, 8000, CLEAN_TONE_TOO_LOW},
        {3899, true, 30, 100, 8000, CLEAN_BAND_PASS},  // the stop band ends at 3999 Hz
        {3900, false, 0, 100, 8000, CLEAN_TONE_TOO_HIGH},
        {3899, false, 0, 100, 44100, CLEAN_BAND_PASS},
        {2000, false, 0, 100, 4200, CLEAN_TONE_TOO_HIGH},
        {1999, false, 0, 100, 4200, CLEAN_BAND_PASS},
        // A band that does not fit is refused before anything --force may override.
        {340, true, 5, 400, 1000, CLEAN_TONE_TOO_HIGH},
        {400, false, 0, 1000, 8000, CLEAN_BAND_BELOW_ZERO},
        {3000, true, 60, 100, 8000, CLEAN_TONE_BEYOND_SCAN, true},
        {3000, false, 0, 100, 8000, CLEAN_BAND_PASS, true},  // a tone given is taken
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.tone_hz << " Hz, " << (r.estimated ? "estimated" : "given")
                                        << " at " << r.strength_db << " dB, width " << r.width_hz
                                        << " at " << r.rate_hz << " Hz");
        EXPECT_EQ(judge_band_pass(r.tone_hz, r.estimated, r.strength_db, r.beyond_scan, r.width_hz,
                                  r.rate_hz),
                  r.verdict);
    }
    // Force may override only the verdicts that still leave a known frequency and a band that
    // fits. The other three have either a band outside 0 .. half the rate or a tone whose place is
    // not known.
    EXPECT_TRUE(force_overrides(CLEAN_NO_CLEAR_TONE));
    EXPECT_TRUE(force_overrides(CLEAN_TONE_TOO_LOW));
    EXPECT_FALSE(force_overrides(CLEAN_TONE_TOO_HIGH));
    EXPECT_FALSE(force_overrides(CLEAN_BAND_BELOW_ZERO));
    EXPECT_FALSE(force_overrides(CLEAN_TONE_BEYOND_SCAN));
}

TEST(CleanLevel, RmsInDecibelsOfFullScale)
{
    std::vector<std::int16_t> square(800);
    std::vector<std::int16_t> sine(800);
    for (std::size_t n = 0; n < square.size(); ++n) {
        // Uses -32767 and not -32768, so that every sample has the size that counts as full scale
        // and the level is exactly 0 dB.
        square[n] = n % 2 == 0 ? 32767 : -32767;
        // A period of 80 samples fits ten times into 800, so the mean square is half that of the
        // square wave, which is -3.0103 dB. The wider tolerance leaves room for rounding to whole
        // samples.
        sine[n] = to_sample(32767 * std::sin(2 * PI * static_cast<double>(n) / 80));
    }
    std::vector<std::int16_t> silence(100, 0);
    EXPECT_NEAR(rms_level_db(square.data(), 800), 0, 1e-9);
    EXPECT_NEAR(rms_level_db(sine.data(), 800), -3.0103, 1e-3);
    // The level has a floor of -120 dB in place of minus infinity, and no samples at all give the
    // same value as silence.
    EXPECT_EQ(rms_level_db(silence.data(), 100), -120);
    EXPECT_EQ(rms_level_db(silence.data(), 0), -120);
}

// Below about 430 Hz half the rate leaves too few bins of the scan band.
TEST(CleanToneEstimate, RatesTooLowToHoldATone)
{
    const struct {
        std::int32_t rate_hz;
        // At 420 Hz only 200 to 210 Hz of the search band lies below half the rate, which is not
        // enough; at 500 Hz it is 200 to 250 Hz, which is.
        bool possible;
    } rows[] = {{1, false}, {300, false}, {400, false}, {420, false}, {500, true}, {8000, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rate_hz);
        EXPECT_EQ(tone_scan_possible(r.rate_hz), r.possible);
    }
}

// The level summed a piece at a time is the level of the whole, to the bit.
TEST(CleanLevel, LevelInPiecesIsTheLevelOfTheWhole)
{
    const std::vector<std::int16_t> in = keyed_tone(700, 8000, 3000, 30000, 3000);
    const auto count = static_cast<std::int32_t>(in.size());
    level_sum sum;
    // 777 does not divide the 24000 samples, so the last of the 31 pieces is a short one of 690.
    for (std::int32_t done = 0; done < count; done += 777) {
        add_to_level(&sum, in.data() + done, std::min(777, count - done));
    }
    EXPECT_EQ(level_db(sum), rms_level_db(in.data(), count));
    EXPECT_EQ(level_db(level_sum{}), -120);
}

}  // namespace
