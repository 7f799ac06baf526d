/*
 * Synthetic keyed tones in seeded noise are fed through the whole multi-channel listener, and the
 * channels and characters it reports are checked against what was keyed. Most tests build samples
 * with make_signal, set the noise with noise_for and pass both to run, which owns one listener
 * from create to destroy and collects its output in a run_result. Within a run the order matters:
 * items are taken after each feed, open channels are copied before the flush, and items are taken
 * again after it. Tests share no state, so each can run alone.
 */
#include "listen/multi_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// A keyed tone: `pattern` is a run of '=' (key down) and '.' (key up), one
// character per `unit_s`, repeated from `start_s` to `stop_s`, with 4 ms edges.
struct keyed_tone {
    double hz;
    double amplitude;
    double start_s;
    double stop_s;
    double unit_s;
    const char* pattern;
};

// Sums the tones and white Gaussian noise of standard deviation `noise`.
std::vector<float> make_signal(std::int32_t rate, double seconds, const std::vector<keyed_tone>& tones,
                               double noise, unsigned seed = 1)
{
    // The product is cut to whole samples, so a fraction of a sample at the end is dropped.
    std::size_t n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(n, 0.0f);
    for (const keyed_tone& t : tones) {
        std::size_t length = std::strlen(t.pattern);
        double rise = 0.004;
        for (std::size_t i = static_cast<std::size_t>(t.start_s * rate); i < n && i < t.stop_s * rate; ++i) {
            double time = i / static_cast<double>(rate) - t.start_s;
            double unit = time / t.unit_s;
            // The remainder makes the pattern repeat, so the pattern must not be empty: a length
            // of 0 would divide by zero.
            std::size_t u = static_cast<std::size_t>(unit) % length;
            if (t.pattern[u] != '=') continue;
            double in_unit = (unit - std::floor(unit)) * t.unit_s;
            double level = 1.0;
            // Neighbours wrap round the ends of the pattern, and an edge is shaped only where the
            // key really changes. The inner units of "===" keep level 1, so a dash is one unbroken
            // mark.
            bool rising = u == 0 ? t.pattern[length - 1] != '=' : t.pattern[u - 1] != '=';
            bool falling = t.pattern[(u + 1) % length] != '=';
            // Raised cosine: the level is 0 at the start of the unit, 0.5 after 2 ms and 1 after 4
            // ms. A hard edge would spread keying clicks over the band.
            if (rising && in_unit < rise) level = 0.5 - 0.5 * std::cos(M_PI * in_unit / rise);
            // A dot has both edges in one unit, and this one overwrites the level of the rise.
            // That is right only while the two do not overlap, so units must last at least 8 ms;
            // the shortest used here is 40 ms.
            if (falling && t.unit_s - in_unit < rise) level = 0.5 - 0.5 * std::cos(M_PI * (t.unit_s - in_unit) / rise);
            // The phase follows the time since start_s, not since the mark began, so the tone
            // stays coherent from mark to mark.
            out[i] += static_cast<float>(t.amplitude * level * std::sin(2 * M_PI * t.hz * time));
        }
    }
    // With no noise the samples stay exact; a normal distribution also requires a deviation above
    // 0.
    if (noise > 0) {
        std::mt19937 random(seed);
        std::normal_distribution<double> gauss(0.0, noise);
        for (float& x : out) x += static_cast<float>(gauss(random));
    }
    return out;
}

// The noise deviation that puts a tone of `amplitude` at `snr_db` in 2500 Hz.
double noise_for(double amplitude, double snr_db, std::int32_t rate)
{
    // Worked through for amplitude 0.3, 10 dB and 8000 Hz: the tone's power is 0.045, so the noise
    // in 2500 Hz is 0.0045. White noise spreads evenly up to 4000 Hz, which makes 0.0072 in all
    // and a deviation of about 0.085.
    double noise_power_2500 = amplitude * amplitude / 2 / std::pow(10.0, snr_db / 10);
    return std::sqrt(noise_power_2500 * (rate / 2.0) / 2500.0);
}

// 30 units long, so it repeats every 1.5 s at 50 ms a unit. The three key-up units at the end keep
// a letter gap between repeats.
constexpr const char* CQ = "===.=.===.=...===.===.=.===...";  // C Q

struct run_result {
    std::vector<multi_listened> items;
    std::vector<multi_channel_state> channels;  // open at the end, before the flush
    std::vector<double> opened_hz;             // every channel ever opened
    std::vector<double> opened_s;
};

bool contains(const std::vector<double>& v, double x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Feeds the samples `piece` at a time, the last piece being what remains. `piece` must be above 0,
// or the loop never advances.
run_result run(std::int32_t rate, const std::vector<float>& samples, std::size_t piece,
               multi_listener_settings settings = {})
{
    run_result r;
    multi_listener* m = nullptr;
    EXPECT_EQ(multi_listener_create(rate, settings, &m), listener_status::ok);
    // ASSERT macros need a function that returns void, so the null check ends the run by hand.
    if (m == nullptr) return r;
    multi_listened items[16];
    multi_channel_state states[64];
    for (std::size_t at = 0; at < samples.size(); at += piece) {
        std::size_t n = std::min(piece, samples.size() - at);
        EXPECT_EQ(multi_listener_feed(m, samples.data() + at, n), listener_status::ok);
        // The returned count is capped at the array's size before it is used as an index bound.
        std::size_t open = std::min<std::size_t>(64, multi_listener_channels(m, states, 64));
        for (std::size_t i = 0; i < open; ++i) {
            // A channel is recognised by its exact opening time, so one seen after many pieces is
            // recorded once, with the pitch it had when first seen.
            if (!contains(r.opened_s, states[i].opened_s)) {
                r.opened_s.push_back(states[i].opened_s);
                r.opened_hz.push_back(states[i].channel_hz);
            }
        }
        // Takes up to 16 items a call until none are left, so nothing waits for the next piece.
        for (std::size_t got; (got = multi_listener_take(m, items, 16)) > 0;)
            r.items.insert(r.items.end(), items, items + got);
    }
    // Must come before the flush, which is expected to leave no channel open.
    std::size_t open = multi_listener_channels(m, states, 64);
    r.channels.assign(states, states + std::min<std::size_t>(open, 64));
    multi_listener_flush(m);
    EXPECT_EQ(multi_listener_channels(m, states, 64), 0u);
    // The flush can finish characters that were still pending, so the queue is emptied once more.
    for (std::size_t got; (got = multi_listener_take(m, items, 16)) > 0;)
        r.items.insert(r.items.end(), items, items + got);
    multi_listener_destroy(m);
    return r;
}

TEST(MultiListener, RefusesBadSettings)
{
    // The rates sit on both sides of each limit: 3999 and 4000, 384000 and 384001. A reversed or
    // zero-width band counts as empty, while a band starting at half the rate, 4000 Hz at 8000, is
    // a bad one.
    struct row {
        std::int32_t rate;
        double low, high;
        std::int32_t max_channels;
        listener_status status;
    } rows[] = {
        {3999, 200, 3000, 64, listener_status::bad_rate},
        {384001, 200, 3000, 64, listener_status::bad_rate},
        {8000, 3000, 200, 64, listener_status::empty_band},
        {8000, 500, 500, 64, listener_status::empty_band},
        {8000, -10, 3000, 64, listener_status::bad_band},
        {8000, 4000, 5000, 64, listener_status::bad_band},
        {8000, 200, 3000, 0, listener_status::bad_max_channels},
        {8000, 200, 3000, MULTI_LISTENER_MAX_CHANNELS + 1, listener_status::bad_max_channels},
        {4000, 200, 3000, 64, listener_status::ok},  // the band is cut at half the rate
        {384000, 200, 3000, 1, listener_status::ok},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.rate) + " Hz, band " + std::to_string(r.low) + " .. " +
                     std::to_string(r.high));
        multi_listener_settings s;
        s.band_low_hz = r.low;
        s.band_high_hz = r.high;
        s.max_channels = r.max_channels;
        // Starts as a non-null dummy, so the null check below shows that a refused create clears
        // the pointer itself. Destroy is then called with null for the refused rows.
        multi_listener* m = reinterpret_cast<multi_listener*>(1);
        EXPECT_EQ(multi_listener_create(r.rate, s, &m), r.status);
        EXPECT_EQ(m == nullptr, r.status != listener_status::ok);
        multi_listener_destroy(m);
    }
}

// One channel per signal, at its pitch; none in noise or silence alone, none
// for the keying sidebands of a strong signal.
TEST(MultiListener, OpensOneChannelPerSignal)
{
    struct row {
        const char* name;
        std::int32_t rate;
        std::vector<keyed_tone> tones;
        // The ratio always refers to amplitude 0.3, so a tone of 0.1 lies about 9.5 dB lower: near
        // 5.5 dB in the row at 15 dB.
        double snr_db;  // of a tone of amplitude 0.3; 100 for none
    } rows[] = {
        {"noise alone", 8000, {}, 10},
        {"silence", 8000, {}, 100},
        {"one clean strong signal", 8000, {{700, 0.8, 0.5, 20, 0.06, CQ}}, 100},
        {"three at 12000 Hz", 12000,
         {{500, 0.3, 0.5, 20, 0.05, CQ}, {900, 0.1, 1.0, 20, 0.07, CQ}, {1500, 0.3, 2.0, 20, 0.04, CQ}}, 15},
        {"two 100 Hz apart at 44100 Hz", 44100,
         {{800, 0.3, 0.5, 12, 0.05, CQ}, {900, 0.3, 1.5, 12, 0.06, CQ}}, 15},
        {"two 50 Hz apart, 10 dB apart", 8000,
         {{1000, 0.3, 0.5, 20, 0.05, CQ}, {1050, 0.1, 1.3, 20, 0.065, CQ}}, 20},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        double noise = r.snr_db >= 100 ? 0 : noise_for(0.3, r.snr_db, r.rate);
        run_result got = run(r.rate, make_signal(r.rate, 20, r.tones, noise), 4096);
        // Stops the test on a mismatch, since the loop below indexes both lists by the same count.
        ASSERT_EQ(got.opened_hz.size(), r.tones.size());
        std::vector<double> hz = got.opened_hz;
        // Channels are recorded in the order they were seen to open, so both lists are sorted by
        // pitch before they are paired.
        std::sort(hz.begin(), hz.end());
        std::vector<keyed_tone> tones = r.tones;
        std::sort(tones.begin(), tones.end(), [](const keyed_tone& a, const keyed_tone& b) { return a.hz < b.hz; });
        for (std::size_t i = 0; i < hz.size(); ++i) {
            EXPECT_NEAR(hz[i], tones[i].hz, 4.0);
        }
    }
}

// A signal that starts late is found within two seconds; one that ends is
// dropped after the silence.
TEST(MultiListener, FindsLateSignalsAndDropsSilentOnes)
{
    std::int32_t rate = 8000;
    std::vector<keyed_tone> tones = {{600, 0.3, 0.2, 4.0, 0.05, CQ}, {1400, 0.3, 9.0, 25.0, 0.06, CQ}};
    // Pieces of 1000 samples let run look at the open channels every 0.125 s.
    run_result got = run(rate, make_signal(rate, 25, tones, noise_for(0.3, 10, rate)), 1000);
    ASSERT_EQ(got.opened_s.size(), 2u);
    EXPECT_NEAR(got.opened_hz[1], 1400, 4.0);
    EXPECT_GE(got.opened_s[1], 9.0);
    EXPECT_LE(got.opened_s[1], 11.0);
    ASSERT_EQ(got.channels.size(), 1u);  // the first one, silent since 4 s, is gone
    EXPECT_NEAR(got.channels[0].channel_hz, 1400, 4.0);
}

// At most max_channels at once.
TEST(MultiListener, KeepsToTheChannelLimit)
{
    std::int32_t rate = 8000;
    std::vector<keyed_tone> tones;
    // Pitches run from 500 to 1500 Hz and starts from 0.3 to 1.8 s. All six tones last to the end,
    // so none falls silent and frees a place for another.
    for (int i = 0; i < 6; ++i) tones.push_back({500.0 + 200 * i, 0.15, 0.3 + 0.3 * i, 10, 0.05 + 0.005 * i, CQ});
    multi_listener_settings s;
    s.max_channels = 4;
    run_result got = run(rate, make_signal(rate, 10, tones, noise_for(0.15, 15, rate)), 512, s);
    // Counts channels over the whole run, so a fifth one replacing an earlier one would show here
    // too.
    EXPECT_EQ(got.opened_hz.size(), 4u);
    EXPECT_EQ(got.channels.size(), 4u);
}

// Compares numbers exactly, with no tolerance: cutting the input differently must not change even
// the last bit of a result.
bool same_items(const std::vector<multi_listened>& a, const std::vector<multi_listened>& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const listened_char& x = a[i].item;
        const listened_char& y = b[i].item;
        if (a[i].channel != b[i].channel || a[i].channel_hz != b[i].channel_hz || x.kind != y.kind ||
            x.start_s != y.start_s || x.end_s != y.end_s || x.pitch_hz != y.pitch_hz || x.wpm != y.wpm ||
            x.snr_db != y.snr_db || std::strcmp(x.text, y.text) != 0)
            return false;
    }
    return true;
}

TEST(MultiListener, PieceSizeDoesNotMatter)
{
    std::int32_t rate = 12000;
    // The staggered starts make channels open in mid-stream, the last one only 60 Hz from a signal
    // already running.
    std::vector<keyed_tone> tones = {{700, 0.3, 0.3, 12, 0.05, CQ}, {1100, 0.2, 3.0, 12, 0.07, CQ},
                                     {1160, 0.3, 5.0, 12, 0.045, CQ}};
    std::vector<float> samples = make_signal(rate, 12, tones, noise_for(0.3, 12, rate));
    run_result whole = run(rate, samples, samples.size());
    // One sample at a time, a small odd size, a power of two and one just past a power of two, so
    // that piece ends fall at many different places.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{256}, std::size_t{4097}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        run_result pieces = run(rate, samples, piece);
        EXPECT_TRUE(same_items(pieces.items, whole.items));
        ASSERT_EQ(pieces.channels.size(), whole.channels.size());
        for (std::size_t i = 0; i < pieces.channels.size(); ++i) {
            EXPECT_EQ(pieces.channels[i].channel, whole.channels[i].channel);
            EXPECT_EQ(pieces.channels[i].channel_hz, whole.channels[i].channel_hz);
            EXPECT_EQ(pieces.channels[i].opened_s, whole.channels[i].opened_s);
        }
        EXPECT_EQ(pieces.opened_hz.size(), 3u);
    }
    EXPECT_EQ(whole.channels.size(), 3u);
}

// A spike far beyond full scale, NaN or infinities on entry are clipped or
// read as 0 and counted; the signals decode as without them.
TEST(MultiListener, ABadSampleLosesNothingAfterIt)
{
    std::int32_t rate = 8000;
    std::vector<keyed_tone> tones = {{700, 0.3, 0.3, 20, 0.05, CQ}, {1300, 0.3, 0.5, 20, 0.07, CQ}};
    std::vector<float> clean = make_signal(rate, 20, tones, noise_for(0.3, 15, rate));
    // Joins the characters that start at or after from_s, each behind its channel number, so a
    // character that moves to another channel also changes the text.
    auto after = [](const std::vector<multi_listened>& items, double from_s) {
        std::string text;
        for (const multi_listened& item : items)
            if (item.item.start_s >= from_s && item.item.kind == listened_kind::character)
                text += std::to_string(item.channel) + item.item.text;
        return text;
    };
    // The bad sample comes at 1.0 s; comparing from 1.5 s leaves out characters it may have
    // touched directly.
    std::string reference = after(run(rate, clean, 4096).items, 1.5);
    // With an empty reference the comparisons below could pass without any character decoded.
    ASSERT_FALSE(reference.empty());
    for (float bad : {3e38F, 1e5F, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(bad);
        std::vector<float> samples = clean;
        samples[static_cast<std::size_t>(rate)] = bad;
        EXPECT_EQ(after(run(rate, samples, 4096).items, 1.5), reference);
        // run destroys its listener without reporting the clip count, so a second one is fed here
        // directly. A count of exactly 1 also shows that no ordinary sample was counted.
        multi_listener* m = nullptr;
        ASSERT_EQ(multi_listener_create(rate, {}, &m), listener_status::ok);
        EXPECT_EQ(multi_listener_feed(m, samples.data(), samples.size()), listener_status::ok);
        EXPECT_EQ(multi_listener_samples_clipped(m), 1);
        multi_listener_destroy(m);
    }
}

}  // namespace
