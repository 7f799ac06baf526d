// The web page's binding, built natively: the same samples in pieces of any
// size give the same spectrum rows, pitches and decoded items; a tone lands in
// its waterfall column at every rate; bad settings come back as nullptr with
// the listener's sentence.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "tools/keyer/keyer.h"
#include "listen/listener.h"

extern "C" {
// A return of 0 means the settings were refused and vt_error_text holds the reason; other values
// are handles for the calls below. With C linkage the parameter types are not part of the symbol,
// so a declaration here that differs from its definition still links: change both together.
std::int32_t vt_create(std::int32_t rate_hz, double band_low_hz, double band_high_hz, double tone_hz,
                       double first_sample, int all);
const char* vt_error_text();
int vt_have_all();
double vt_band_low(std::int32_t handle);
double vt_band_high(std::int32_t handle);
int vt_row_bins();
int vt_row_marks();
// Samples are written here first, at most vt_input_capacity of them, and vt_feed then takes the
// count.
float* vt_input(std::int32_t handle);
std::size_t vt_input_capacity();
int vt_feed(std::int32_t handle, std::size_t count);
int vt_flush(std::int32_t handle);
// Returns how many items vt_items now holds; callers repeat it until it gives 0.
std::size_t vt_take(std::int32_t handle);
const listened_char* vt_items(std::int32_t handle);
const std::uint32_t* vt_item_channels(std::int32_t handle);
int vt_item_layout(std::int32_t* out);
std::size_t vt_rows(std::int32_t handle);
const std::uint8_t* vt_row_data(std::int32_t handle);
const float* vt_row_pitch(std::int32_t handle);
int vt_rows_clear(std::int32_t handle);
int vt_observe(std::int32_t handle, double* out);
int vt_destroy(std::int32_t handle);
}

namespace {

// Everything one session gave, in order, so that two runs can be compared whole. Rows and pitches
// lie flat, vt_row_bins bytes and vt_row_marks floats to a row.
struct session_output {
    std::vector<std::uint8_t> rows;
    std::vector<float> pitches;
    std::string text;
    // One entry per item, gaps included, so comparing it also compares the number of items.
    std::vector<double> starts;
};

// Feeds `samples` in pieces of `piece` samples, taking everything after each.
session_output run(const std::vector<float>& samples, std::int32_t rate_hz, std::size_t piece)
{
    session_output out;
    const std::int32_t session = vt_create(rate_hz, 200, 3000, 0, 0, 0);
    EXPECT_NE(session, 0);
    // EXPECT_NE does not end the function, and the ASSERT forms cannot be used in one that returns
    // a value, so the return keeps handle 0 out of the calls below.
    if (session == 0) return out;
    // Rows and pitches are both copied before vt_rows_clear, and the pointers are fetched anew
    // each time instead of being kept across a feed.
    const auto take = [&] {
        const std::size_t rows = vt_rows(session);
        const std::uint8_t* bytes = vt_row_data(session);
        out.rows.insert(out.rows.end(), bytes, bytes + rows * static_cast<std::size_t>(vt_row_bins()));
        const float* pitches = vt_row_pitch(session);
        out.pitches.insert(out.pitches.end(), pitches, pitches + rows * static_cast<std::size_t>(vt_row_marks()));
        vt_rows_clear(session);
        for (std::size_t n; (n = vt_take(session)) > 0;) {
            for (std::size_t i = 0; i < n; ++i) {
                const listened_char& item = vt_items(session)[i];
                // An item that is not a character counts as a space, which is how the gaps between
                // words reach the text.
                out.text += item.kind == listened_kind::character ? item.text : " ";
                out.starts.push_back(item.start_s);
            }
        }
    };
    for (std::size_t done = 0; done < samples.size(); done += piece) {
        const std::size_t count = std::min(piece, samples.size() - done);
        // The count is at most `piece`, so a caller must not pass a piece larger than
        // vt_input_capacity.
        std::memcpy(vt_input(session), samples.data() + done, count * sizeof(float));
        vt_feed(session, count);
        take();
    }
    // The flush comes before the last take, so that items it completes are collected, and the
    // destroy comes after it, while the session's pointers are no longer needed.
    vt_flush(session);
    take();
    vt_destroy(session);
    return out;
}

TEST(WebBinding, PiecesOfAnySizeGiveTheSameRowsAndItems)
{
    keyer_settings settings;
    settings.rate_hz = 12000;
    settings.noise = true;
    settings.snr_db = 12;
    settings.seed = 5;
    // Keyed once and shared by all runs, so a difference between them can only come from the piece
    // size.
    const std::vector<float> samples = key_mono_samples("CQ DE TEST", settings);
    const session_output whole = run(samples, settings.rate_hz, vt_input_capacity());
    EXPECT_EQ(whole.text.find("CQ DE TEST"), 0u) << whole.text;
    // At 12000 Hz a row is due every 12000 / 25 = 480 samples, and an unfinished row is not
    // counted: 1000 samples give 2 rows.
    EXPECT_EQ(whole.pitches.size() / static_cast<std::size_t>(vt_row_marks()), samples.size() / (12000 / 25));
    // 480 ends each piece on a row; 7 does not divide 480, so rows straddle pieces; 1000 holds two
    // rows and 40 samples over; 4099 holds eight and 259 over.
    for (std::size_t piece : {1u, 7u, 480u, 1000u, 4099u}) {
        SCOPED_TRACE(piece);
        const session_output pieces = run(samples, settings.rate_hz, piece);
        EXPECT_EQ(pieces.rows, whole.rows);
        // Floats are compared exactly: the arithmetic itself must not depend on where the pieces
        // were cut.
        EXPECT_EQ(pieces.pitches, whole.pitches);
        EXPECT_EQ(pieces.text, whole.text);
        EXPECT_EQ(pieces.starts, whole.starts);
    }
}

TEST(WebBinding, ATonePeaksInItsColumnAtEveryRate)
{
    struct row_case {
        std::int32_t rate_hz;
        double tone_hz;
    };
    // 4000 and 384000 are the ends of the accepted range; the next test has 3999 and 384001
    // refused.
    const row_case cases[] = {{4000, 1500}, {8000, 700}, {12000, 2500}, {44100, 1000}, {48000, 400}, {384000, 2900}};
    for (const row_case& c : cases) {
        SCOPED_TRACE(c.rate_hz);
        std::vector<float> samples(static_cast<std::size_t>(c.rate_hz));
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * c.tone_hz * i / c.rate_hz));
        const session_output out = run(samples, c.rate_hz, 4096);
        const std::size_t bins = static_cast<std::size_t>(vt_row_bins());
        // Without one full row the pointer below would start before the buffer.
        ASSERT_GE(out.rows.size(), bins);
        // The last row: its window lies wholly inside the tone.
        const std::uint8_t* last = out.rows.data() + out.rows.size() - bins;
        // The columns end at 3000 Hz or at 0.49 of the rate if that is lower: 1960 Hz at a rate of
        // 4000, but 3000 from 8000 on.
        const double high = std::min(3000.0, c.rate_hz * 0.49);
        const double column_hz = (high - 200) / static_cast<double>(bins);
        const auto peak = std::max_element(last, last + bins) - last;
        // For example, 700 Hz at a rate of 8000 lies (700 - 200) / 2800, or about 0.18, of the way
        // across the columns.
        EXPECT_NEAR(static_cast<double>(peak), (c.tone_hz - 200) / column_hz, 2.5);
        // A half-scale tone is about 6 dB below full scale: 2 steps a dB above -110 dB.
        EXPECT_NEAR(last[peak], (110 - 6.0) * 2, 6);
    }
}

TEST(WebBinding, BadSettingsGiveNoSessionAndTheListenersSentence)
{
    struct bad_case {
        const char* what;
        std::int32_t rate_hz;
        double tone_hz;
        double first_sample;
        int all;
        listener_status status;
    };
    const double nan = std::nan("");
    const double inf = INFINITY;
    // The row with last + 1 is out of range only while the limit stays below 2^53, where a double
    // still tells neighbouring integers apart.
    const auto last = static_cast<double>(LISTENER_MAX_FIRST_SAMPLE);
    // At 8000 Hz, 3500 is below half the rate but over the band, while 4500 is over both and must
    // report the half rate.
    const bad_case cases[] = {
        {"rate too low", 3999, 0, 0, 0, listener_status::bad_rate},
        {"rate too high", 384001, 0, 0, 0, listener_status::bad_rate},
        {"rate too low, all signals", 3999, 0, 0, 1, listener_status::bad_rate},
        {"a tone over the band", 8000, 3500, 0, 0, listener_status::bad_tone},
        {"a tone above half the rate", 8000, 4500, 0, 0, listener_status::tone_above_half_rate},
        {"a negative tone", 8000, -1, 0, 0, listener_status::bad_tone},
        {"first sample not a number", 8000, 0, nan, 0, listener_status::bad_first_sample},
        {"first sample not a number, all signals", 8000, 0, nan, 1, listener_status::bad_first_sample},
        {"first sample infinite", 8000, 0, inf, 0, listener_status::bad_first_sample},
        {"first sample infinite, all signals", 8000, 0, inf, 1, listener_status::bad_first_sample},
        {"first sample -infinite", 8000, 0, -inf, 0, listener_status::bad_first_sample},
        {"first sample -1", 8000, 0, -1, 1, listener_status::bad_first_sample},
        {"first sample past the last", 8000, 0, last + 1, 0, listener_status::bad_first_sample},
        {"first sample beyond any int64", 8000, 0, 1e300, 1, listener_status::bad_first_sample},
        {"first sample not whole", 8000, 0, 0.5, 0, listener_status::bad_first_sample},
        {"the last first sample", 8000, 0, last, 0, listener_status::ok},
        {"the last first sample, all signals", 8000, 0, last, 1, listener_status::ok},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows for all signals are skipped in a build that does not offer them.
        if (c.all == 1 && vt_have_all() != 1) continue;
        const std::int32_t session = vt_create(c.rate_hz, 200, 3000, c.tone_hz, c.first_sample, c.all);
        EXPECT_EQ(session != 0, c.status == listener_status::ok);
        if (session == 0) {
            EXPECT_STREQ(vt_error_text(), listener_status_text(c.status));
        }
        // Refused rows pass 0 here, which only returns -1.
        vt_destroy(session);
    }
}

// Every call refuses a handle that names no live session, without reading or
// writing through it: 0, a destroyed session's, one never given; a live
// session beside them is untouched.
TEST(WebBinding, RefusesHandlesOfNoSession)
{
    const std::int32_t live = vt_create(8000, 200, 3000, 0, 0, 0);
    // Listens to all signals where the build can, so a destroyed session of that kind is covered
    // too.
    const std::int32_t gone = vt_create(8000, 200, 3000, 0, 0, vt_have_all());
    ASSERT_NE(live, 0);
    ASSERT_NE(gone, 0);
    ASSERT_NE(live, gone);
    EXPECT_EQ(vt_destroy(gone), 0);
    // Created after the destroy, when a reused handle would let the stale one reach a new session.
    const std::int32_t renewed = vt_create(8000, 200, 3000, 0, 0, 0);
    EXPECT_NE(renewed, gone) << "a handle is not given again";
    for (const std::int32_t handle : {0, gone, -1, 12345}) {
        SCOPED_TRACE(handle);
        // Filled with 5 so that a write through a refused handle would show.
        double state[7] = {5, 5, 5, 5, 5, 5, 5};
        EXPECT_EQ(vt_take(handle), 0u);
        EXPECT_EQ(vt_observe(handle, state), -1);
        EXPECT_EQ(state[0], 5.0) << "nothing written";
        EXPECT_EQ(vt_feed(handle, 10), -1);
        EXPECT_EQ(vt_flush(handle), -1);
        EXPECT_EQ(vt_rows_clear(handle), -1);
        EXPECT_EQ(vt_rows(handle), 0u);
        EXPECT_EQ(vt_input(handle), nullptr);
        EXPECT_EQ(vt_items(handle), nullptr);
        EXPECT_EQ(vt_item_channels(handle), nullptr);
        EXPECT_EQ(vt_row_data(handle), nullptr);
        EXPECT_EQ(vt_row_pitch(handle), nullptr);
        EXPECT_EQ(vt_band_low(handle), 0.0);
        EXPECT_EQ(vt_destroy(handle), -1) << "a second destroy, or one of no session";
    }
    EXPECT_EQ(vt_item_layout(nullptr), -1);
    std::int32_t layout[8] = {};
    EXPECT_EQ(vt_item_layout(layout), 0);
    EXPECT_EQ(layout[0], static_cast<std::int32_t>(sizeof(listened_char)));

    // The live ones work on.
    for (const std::int32_t handle : {live, renewed}) {
        float* input = vt_input(handle);
        ASSERT_NE(input, nullptr);
        // The 8000 samples must fit in vt_input_capacity.
        std::fill(input, input + 8000, 0.0f);
        EXPECT_EQ(vt_feed(handle, 8000), 0);
        EXPECT_EQ(vt_flush(handle), 0);
        double state[7] = {};
        EXPECT_EQ(vt_observe(handle, state), 0);
        // 8000 samples at 8000 Hz.
        EXPECT_DOUBLE_EQ(state[4], 1.0) << "a second of audio fed";
        EXPECT_EQ(vt_observe(handle, nullptr), -1);
        EXPECT_EQ(vt_band_low(handle), 200.0);
        // Destroying `live` comes before the pass over `renewed`, which must still work
        // afterwards.
        EXPECT_EQ(vt_destroy(handle), 0);
        EXPECT_EQ(vt_destroy(handle), -1);
    }
}

}  // namespace
