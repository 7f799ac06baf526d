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

struct web_session;
extern "C" {
web_session* vt_create(std::int32_t rate_hz, double band_low_hz, double band_high_hz, double tone_hz,
                       double first_sample, int all);
const char* vt_error_text();
int vt_row_bins();
int vt_row_marks();
float* vt_input(web_session* self);
std::size_t vt_input_capacity();
void vt_feed(web_session* self, std::size_t count);
void vt_flush(web_session* self);
std::size_t vt_take(web_session* self);
const listened_char* vt_items(const web_session* self);
std::size_t vt_rows(const web_session* self);
const std::uint8_t* vt_row_data(const web_session* self);
const float* vt_row_pitch(const web_session* self);
void vt_rows_clear(web_session* self);
void vt_destroy(web_session* self);
}

namespace {

struct session_output {
    std::vector<std::uint8_t> rows;
    std::vector<float> pitches;
    std::string text;
    std::vector<double> starts;
};

// Feeds `samples` in pieces of `piece` samples, taking everything after each.
session_output run(const std::vector<float>& samples, std::int32_t rate_hz, std::size_t piece)
{
    session_output out;
    web_session* session = vt_create(rate_hz, 200, 3000, 0, 0, 0);
    EXPECT_NE(session, nullptr);
    if (session == nullptr) return out;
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
                out.text += item.kind == listened_kind::character ? item.text : " ";
                out.starts.push_back(item.start_s);
            }
        }
    };
    for (std::size_t done = 0; done < samples.size(); done += piece) {
        const std::size_t count = std::min(piece, samples.size() - done);
        std::memcpy(vt_input(session), samples.data() + done, count * sizeof(float));
        vt_feed(session, count);
        take();
    }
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
    const std::vector<float> samples = key_mono_samples("CQ DE TEST", settings);
    const session_output whole = run(samples, settings.rate_hz, vt_input_capacity());
    EXPECT_EQ(whole.text.find("CQ DE TEST"), 0u) << whole.text;
    EXPECT_EQ(whole.pitches.size() / static_cast<std::size_t>(vt_row_marks()), samples.size() / (12000 / 25));
    for (std::size_t piece : {1u, 7u, 480u, 1000u, 4099u}) {
        SCOPED_TRACE(piece);
        const session_output pieces = run(samples, settings.rate_hz, piece);
        EXPECT_EQ(pieces.rows, whole.rows);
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
    const row_case cases[] = {{4000, 1500}, {8000, 700}, {12000, 2500}, {44100, 1000}, {48000, 400}, {384000, 2900}};
    for (const row_case& c : cases) {
        SCOPED_TRACE(c.rate_hz);
        std::vector<float> samples(static_cast<std::size_t>(c.rate_hz));
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * c.tone_hz * i / c.rate_hz));
        const session_output out = run(samples, c.rate_hz, 4096);
        const std::size_t bins = static_cast<std::size_t>(vt_row_bins());
        ASSERT_GE(out.rows.size(), bins);
        // The last row: its window lies wholly inside the tone.
        const std::uint8_t* last = out.rows.data() + out.rows.size() - bins;
        const double high = std::min(3000.0, c.rate_hz * 0.49);
        const double column_hz = (high - 200) / static_cast<double>(bins);
        const auto peak = std::max_element(last, last + bins) - last;
        EXPECT_NEAR(static_cast<double>(peak), (c.tone_hz - 200) / column_hz, 2.5);
        // A half-scale tone is about 6 dB below full scale: 2 steps a dB above -110 dB.
        EXPECT_NEAR(last[peak], (110 - 6.0) * 2, 6);
    }
}

TEST(WebBinding, BadSettingsGiveNoSessionAndTheListenersSentence)
{
    struct bad_case {
        std::int32_t rate_hz;
        double tone_hz;
        listener_status status;
    };
    const bad_case cases[] = {
        {3999, 0, listener_status::bad_rate},
        {384001, 0, listener_status::bad_rate},
        {8000, 3500, listener_status::bad_tone},
        {8000, -1, listener_status::bad_tone},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.rate_hz);
        EXPECT_EQ(vt_create(c.rate_hz, 200, 3000, c.tone_hz, 0, 0), nullptr);
        EXPECT_STREQ(vt_error_text(), listener_status_text(c.status));
    }
}

}  // namespace
