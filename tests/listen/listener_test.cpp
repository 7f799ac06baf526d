// The streaming listener: keyer recordings decode to their text, whatever the
// piece size; nothing comes out of silence, noise or a steady tone; settings
// are checked; times, pitch and speed are those keyed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "tools/keyer/keyer.h"
#include "listen/listener.h"

namespace {

// The recording of `text` (Windows-1252 bytes) keyed with `settings` and
// the further `signals`, mono.
std::vector<float> key(const std::string& text, const keyer_settings& settings,
                       const std::vector<keyer_signal>& signals = {})
{
    // source only points at the bytes of text, which therefore have to outlive the synthesis. The
    // same holds for the texts inside signals.
    keyer_text source;
    source.text = reinterpret_cast<const unsigned char*>(text.data());
    source.length = text.size();
    auto synth = std::make_unique<keyer_synth>();
    // Synthesis is started twice. The first start, with -1 for the length, serves to count the
    // frames; the second is given that count and starts afresh for the samples themselves.
    start_synthesis(source, settings, signals.data(), static_cast<int>(signals.size()), -1, synth.get());
    std::int64_t frames = count_recording_frames(synth.get());
    start_synthesis(source, settings, signals.data(), static_cast<int>(signals.size()), frames, synth.get());
    std::vector<float> samples(static_cast<std::size_t>(frames));
    std::vector<double> block(4096);
    for (std::int64_t done = 0; done < frames;) {
        // The last block is cut to what is left: 10000 frames come as 4096, 4096 and 1808.
        auto count = static_cast<std::int32_t>(std::min<std::int64_t>(4096, frames - done));
        synthesize_block(synth.get(), count, block.data());
        for (std::int32_t i = 0; i < count; ++i)
            samples[static_cast<std::size_t>(done + i)] = static_cast<float>(block[static_cast<std::size_t>(i)]);
        done += count;
    }
    return samples;
}

// What one run of the listener gave. items and fed_s grow together, so the same index in both
// means the same item.
struct listened {
    std::vector<listened_char> items;
    std::vector<double> fed_s;  // audio fed when each item came out
    bool heard = false;
};

// Feeds `samples` `piece` at a time (0: all at once) and takes the items in
// handfuls of five after each piece.
listened listen(const std::vector<float>& samples, std::int32_t rate_hz, std::size_t piece,
                const listener_settings& settings = {})
{
    listened out;
    listener* l = nullptr;
    // ASSERT_EQ cannot be used in a function that returns a value, so the failure is recorded here
    // and the null check below ends the run.
    EXPECT_EQ(listener_create(rate_hz, settings, &l), listener_status::ok);
    if (l == nullptr) return out;
    // Empties the listener and notes for each item how much audio had gone in by then. A batch of
    // five is small enough that a large piece can need several calls, which tests taking in parts
    // too.
    auto take = [&](std::size_t fed) {
        listened_char items[5];
        std::size_t n;
        while ((n = listener_take(l, items, 5)) > 0) {
            out.items.insert(out.items.end(), items, items + n);
            out.fed_s.insert(out.fed_s.end(), n, static_cast<double>(fed) / rate_hz);
        }
    };
    // With piece 0 the step is the whole recording. The lower limit of 1 keeps the step above zero
    // for an empty recording, for which the loop does not run and only the flush is left.
    std::size_t step = piece == 0 ? std::max<std::size_t>(samples.size(), 1) : piece;
    for (std::size_t at = 0; at < samples.size(); at += step) {
        std::size_t count = std::min(step, samples.size() - at);
        listener_feed(l, samples.data() + at, count);
        take(at + count);
    }
    // Items still pending come out now and are stamped with the full length of the recording.
    // Whether a signal was heard is asked after the flush, so that the answer covers all the
    // input, and before the listener is destroyed.
    listener_flush(l);
    take(samples.size());
    out.heard = listener_heard_signal(l);
    listener_destroy(l);
    return out;
}

// The text of the items: characters, a blank for a word gap, a line end for
// a line break.
std::string text_of(const std::vector<listened_char>& items)
{
    std::string text;
    for (const listened_char& item : items) {
        if (item.kind == listened_kind::character) text += item.text;
        if (item.kind == listened_kind::word_gap) text += ' ';
        if (item.kind == listened_kind::line_break) text += '\n';
    }
    return text;
}

// Sets speed, tone and rate and leaves the other fields at their defaults, so a test names just
// what it changes.
keyer_settings keyed(double wpm, double tone_hz, std::int32_t rate_hz)
{
    keyer_settings s;
    s.wpm = wpm;
    s.tone_hz = tone_hz;
    s.rate_hz = rate_hz;
    return s;
}

TEST(Listener, KeyedTextComesBack)
{
    struct row {
        const char* name;
        std::string text;
        keyer_settings settings;
        std::string expected;  // UTF-8
        std::vector<keyer_signal> signals;
    };
    std::vector<row> rows;
    auto add = [&](const char* name, std::string text, keyer_settings s, std::string expected = "",
                   std::vector<keyer_signal> signals = {}) {
        if (expected.empty()) expected = text;
        rows.push_back({name, std::move(text), s, std::move(expected), std::move(signals)});
    };
    auto noisy_at = [](keyer_settings s, double snr_db, std::uint64_t seed) {
        s.noise = true;
        s.snr_db = snr_db;
        s.seed = seed;
        return s;
    };
    const std::string qso = "CQ CQ DE W1AW W1AW PSE K 599 TNX FER CALL NAME BOB QTH BOSTON";
    add("20 wpm", "CQ CQ DE VELLOTAP K", keyed(20, 700, 8000));
    add("5 wpm", "SOS 73", keyed(5, 600, 8000));
    add("60 wpm", "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 1234567890", keyed(60, 1000, 12000));
    add("300 Hz", "CQ TEST DE K1ABC", keyed(25, 300, 44100));
    add("3000 Hz", "CQ TEST DE K1ABC", keyed(25, 3000, 44100));
    add("4000 Hz rate", "QRL? QRZ?", keyed(20, 700, 4000));
    add("384000 Hz rate", "TEST 5NN", keyed(30, 800, 384000));
    add("figures and signs", "0123456789 . , ? / = + - : ( ) @", keyed(25, 650, 8000));
    add("accented letters", "\xC9\xC7\xD1\xD6\xDC\xC4 \xC0\xC8", keyed(20, 700, 8000),
        "\xC3\x89\xC3\x87\xC3\x91\xC3\x96\xC3\x9C\xC3\x84 \xC3\x80\xC3\x88");
    keyer_settings farnsworth = keyed(18, 700, 8000);
    farnsworth.farnsworth_wpm = 8;
    add("Farnsworth 18/8", "CQ CQ DE W1AW W1AW K", farnsworth);
    keyer_settings noisy = keyed(25, 900, 8000);
    noisy.noise = true;
    noisy.snr_db = 6;
    noisy.seed = 3;
    add("white noise 6 dB", "CQ CQ DE W1AW PSE K", noisy);
    // Far under the noise a dot is invented (Q read as --..-): the code the
    // whole character fits best is the right one.
    keyer_settings weak = keyed(20, 700, 8000);
    weak.amplitude = 0.03;
    add("white noise -8 dB", "CQ CQ DE W1AW PSE K", noisy_at(weak, -8, 11));
    keyer_settings lead = keyed(22, 750, 12000);
    lead.lead_ms = 6000;
    add("6 s of silence first", "RST 599 NAME BOB", lead);
    lead.noise = true;
    lead.snr_db = 10;
    lead.seed = 11;
    add("6 s of noise first", "RST 599 NAME BOB", lead);
    keyer_settings hum = keyed(20, 800, 8000);
    hum.amplitude = 0.45;  // the sum stays clear of clipping, which would key the carrier too
    hum.hum_hz = 500;
    hum.hum_level = 1.0;
    add("a steady carrier as strong", "CQ DX DE W1AW", hum);
    keyer_settings hand = keyed(22, 650, 8000);
    hand.jitter_percent = 15;
    hand.seed = 4;
    add("hand keying, 15 % jitter", qso, hand);
    keyer_settings faster = keyed(18, 800, 12000);
    faster.speed_factor = 1.6;
    add("speed x1.6 half way", qso, faster);
    keyer_settings drift = noisy_at(keyed(25, 600, 8000), 15, 5);
    drift.drift_hz = 150;
    add("drift of 150 Hz", qso, drift);
    keyer_settings clicks = noisy_at(keyed(25, 700, 8000), 15, 6);
    clicks.clicks_per_s = 4;
    clicks.click_level = 4;
    add("4 clicks a second", qso, clicks);
    keyer_settings fading = noisy_at(keyed(24, 900, 8000), 20, 7);
    fading.fade_db = 10;
    fading.fade_period_s = 3;
    add("fading 10 dB deep", qso, fading);
    // Marks 20 dB weaker than the last ones still begin and end by their own level.
    keyer_settings deep = keyed(24, 672, 12000);
    deep.fade_db = 20;
    deep.fade_period_s = 3;
    add("fading 20 dB deep", qso, deep);
    add("fading 20 dB deep, 30 dB SNR", qso, noisy_at(deep, 30, 9));
    const std::string other = "TEST TEST DE K9XYZ K9XYZ TEST TEST DE K9XYZ";
    keyer_signal second{reinterpret_cast<const unsigned char*>(other.data()), other.size(), 1000, 28, -10, 0.5};
    add("a second signal 300 Hz away at -10 dB", qso, noisy_at(keyed(20, 700, 8000), 15, 8), "", {second});
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        listened got = listen(key(r.text, r.settings, r.signals), r.settings.rate_hz, 4096);
        EXPECT_EQ(text_of(got.items), r.expected);
        EXPECT_TRUE(got.heard);
    }
}

// Declared ahead because the next test uses it before its definition. It returns void, as the
// ASSERT_EQ inside requires; a failure there leaves compare but not the test that called it.
void compare(const listened& whole, const listened& pieces);

TEST(Listener, PieceSizeDoesNotMatter)
{
    // Noise; and a station that a stronger one follows after a silence, at
    // a rate that the listener halves.
    keyer_settings s = keyed(28, 850, 8000);
    s.noise = true;
    s.snr_db = 3;
    s.seed = 7;
    std::vector<float> noisy = key("CQ CQ DE W1AW W1AW K", s);
    // Far under the noise, where characters are decided soft.
    keyer_settings w = keyed(20, 700, 8000);
    w.amplitude = 0.03;
    w.noise = true;
    w.snr_db = -8;
    w.seed = 11;
    std::vector<float> weak_noisy = key("CQ CQ DE W1AW PSE K", w);
    keyer_settings weak = keyed(20, 600, 22050);
    weak.amplitude = 0.2;
    keyer_settings strong = keyed(30, 1100, 22050);
    strong.lead_ms = 4000;
    std::vector<float> two = key("CQ DE K1ABC", weak);
    std::vector<float> later = key("TEST DE W9XYZ", strong);
    two.insert(two.end(), later.begin(), later.end());
    struct row {
        const char* name;
        const std::vector<float>* samples;
        std::int32_t rate_hz;
        const char* text;
    };
    const row rows[] = {{"noise", &noisy, 8000, "CQ CQ DE W1AW W1AW K"},
                        {"noise -8 dB", &weak_noisy, 8000, "CQ CQ DE W1AW PSE K"},
                        {"two stations", &two, 22050, "CQ DE K1ABC\nTEST DE W9XYZ"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        listened whole = listen(*r.samples, r.rate_hz, 0);
        EXPECT_EQ(text_of(whole.items), r.text);
        for (std::size_t piece : {1, 7, 4096}) {
            SCOPED_TRACE(piece);
            compare(whole, listen(*r.samples, r.rate_hz, piece));
        }
    }
}

// Two listenings gave the same items.
void compare(const listened& whole, const listened& pieces)
{
    // The sizes have to agree before the loop, which uses one index for both lists. Hence
    // ASSERT_EQ, which stops here, and not EXPECT_EQ.
    ASSERT_EQ(pieces.items.size(), whole.items.size());
    for (std::size_t i = 0; i < whole.items.size(); ++i) {
        const listened_char& a = whole.items[i];
        const listened_char& b = pieces.items[i];
        EXPECT_EQ(a.kind, b.kind);
        // Times and levels are compared exactly, with no tolerance. The piece size may not alter
        // even the rounding, so a listener that summed differently at a piece boundary would fail.
        EXPECT_EQ(a.start_s, b.start_s);
        EXPECT_EQ(a.end_s, b.end_s);
        EXPECT_EQ(a.pitch_hz, b.pitch_hz);
        EXPECT_EQ(a.wpm, b.wpm);
        EXPECT_EQ(a.snr_db, b.snr_db);
        EXPECT_STREQ(a.text, b.text);
    }
}

// Checks two things for each input: no item of any kind comes out, not even a gap or a line break,
// and the listener does not claim to have heard a signal.
TEST(Listener, NothingComesOutOfWhatIsNotMorse)
{
    const std::int32_t rate = 8000;
    std::vector<float> silence(static_cast<std::size_t>(10 * rate), 0.0F);
    // The fixed seed gives the same noise on each run, so a failure can be repeated. The standard
    // does not lay down how normal_distribution computes its values, so another library may give
    // other samples.
    std::mt19937_64 generator(5);
    std::normal_distribution<float> normal(0.0F, 0.2F);
    std::vector<float> hiss(static_cast<std::size_t>(20 * rate));
    for (float& v : hiss) v = normal(generator);
    std::vector<float> carrier(static_cast<std::size_t>(10 * rate));
    // The carrier goes on with the generator where the hiss left it, so changing the length of the
    // hiss also changes the noise added here.
    for (std::size_t i = 0; i < carrier.size(); ++i)
        carrier[i] = 0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / rate)) +
                     0.05F * normal(generator);
    struct row {
        const char* name;
        const std::vector<float>* samples;
    };
    const row rows[] = {{"silence", &silence}, {"hiss", &hiss}, {"a steady carrier", &carrier}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        listened got = listen(*r.samples, rate, 4096);
        EXPECT_EQ(text_of(got.items), "");
        EXPECT_FALSE(got.heard);
    }
}

TEST(Listener, LongSilenceBreaksTheLine)
{
    keyer_settings s = keyed(20, 700, 8000);
    std::vector<float> samples = key("CQ DE", s);
    std::vector<float> second = key("W1AW K", s);
    // Five seconds of zeros at 8000 samples a second part the two messages. The pause must give
    // one line break and no word gap beside it, as the expected text shows.
    samples.insert(samples.end(), static_cast<std::size_t>(5 * 8000), 0.0F);
    samples.insert(samples.end(), second.begin(), second.end());
    listened got = listen(samples, 8000, 4096);
    EXPECT_EQ(text_of(got.items), "CQ DE\nW1AW K");
}

TEST(Listener, ItemsCarryTimePitchAndSpeed)
{
    // The lead puts the first mark at 0.5 s, and a rise of 0 gives the marks sharp edges, so that
    // the expected times can be worked out to the millisecond.
    keyer_settings s = keyed(20, 700, 8000);
    s.lead_ms = 500;
    s.rise_ms = 0;
    std::vector<float> samples = key("PARIS PARIS", s);
    listened got = listen(samples, 8000, 4096);
    // The checks below pick items by position: 0 to 4 are the first PARIS, 5 is the gap and 6 the
    // second P. They make sense only if the text is right, so the test stops here otherwise.
    ASSERT_EQ(text_of(got.items), "PARIS PARIS");
    // P is .--. : 11 dots of 60 ms from 0.5 s.
    const listened_char& p = got.items[0];
    EXPECT_NEAR(p.start_s, 0.5, 0.004);
    // At 20 wpm a dot lasts 1200 / 20 = 60 ms. The marks of P take 1 + 3 + 3 + 1 = 8 dots and the
    // three gaps inside it 3 more, so it ends at 0.5 + 0.66 = 1.16 s. The gap after the character
    // is not part of it.
    EXPECT_NEAR(p.end_s, 0.5 + 11 * 0.06, 0.004);
    EXPECT_NEAR(p.pitch_hz, 700, 5);
    EXPECT_NEAR(p.wpm, 20, 1);
    // The word gap lies between the two words.
    const listened_char& gap = got.items[5];
    ASSERT_EQ(gap.kind, listened_kind::word_gap);
    // The gap must begin where the character before it ends and end where the next one starts, so
    // the tolerance covers no more than rounding. Its length of 7 dots, 0.42 s, is measured from
    // the audio and gets 4 ms.
    EXPECT_NEAR(gap.start_s, got.items[4].end_s, 1e-9);
    EXPECT_NEAR(gap.end_s, got.items[6].start_s, 1e-9);
    EXPECT_NEAR(gap.end_s - gap.start_s, 7 * 0.06, 0.004);

    // Starting part way through the input moves every time by as much.
    listener_settings later;
    // Sample 8000 at 8000 samples a second is 1 s, which is the shift expected of every start and
    // end below.
    later.first_sample = 8000;
    listened moved = listen(samples, 8000, 4096, later);
    ASSERT_EQ(moved.items.size(), got.items.size());
    for (std::size_t i = 0; i < got.items.size(); ++i) {
        EXPECT_NEAR(moved.items[i].start_s, got.items[i].start_s + 1, 1e-9);
        EXPECT_NEAR(moved.items[i].end_s, got.items[i].end_s + 1, 1e-9);
    }
}

TEST(Listener, CharactersComeOutWithinASecond)
{
    keyer_settings s = keyed(20, 700, 8000);
    std::vector<float> samples = key("CQ CQ CQ DE W1AW W1AW W1AW PSE K", s);
    // Pieces of 80 samples are 10 ms long, so the time at which an item came out is known to
    // within 10 ms. Larger pieces would add their own length to the delay measured.
    listened got = listen(samples, 8000, 80);
    ASSERT_EQ(text_of(got.items), "CQ CQ CQ DE W1AW W1AW W1AW PSE K");
    for (std::size_t i = 0; i < got.items.size(); ++i) {
        const listened_char& item = got.items[i];
        // Gaps and line breaks are left out, and so are characters that end in the first 5 s, so
        // the limit holds for a listener that has been running for a while.
        if (item.kind != listened_kind::character || item.end_s < 5) continue;
        SCOPED_TRACE(i);
        // The delay is the audio fed by the time the item was taken, less the time its last mark
        // ended: a character that ends at 6.0 s and comes out at 6.8 s took 0.8 s.
        EXPECT_LE(got.fed_s[i] - item.end_s, 1.0);
    }
}

TEST(Listener, SettingsAreChecked)
{
    struct row {
        const char* name;
        std::int32_t rate_hz;
        double low_hz;
        double high_hz;
        double tone_hz;
        listener_status status;
    };
    const row rows[] = {
        {"defaults", 8000, 200, 3000, 0, listener_status::ok},
        {"lowest rate", 4000, 200, 3000, 0, listener_status::ok},
        {"highest rate", 384000, 200, 3000, 0, listener_status::ok},
        {"a tone in the band", 8000, 200, 3000, 700, listener_status::ok},
        {"rate too low", 3999, 200, 3000, 0, listener_status::bad_rate},
        {"rate too high", 384001, 200, 3000, 0, listener_status::bad_rate},
        {"negative band", 8000, -10, 3000, 0, listener_status::bad_band},
        {"empty band", 8000, 900, 900, 0, listener_status::empty_band},
        {"band above half the rate", 8000, 4000, 4500, 0, listener_status::bad_band},
        {"negative tone", 8000, 200, 3000, -5, listener_status::bad_tone},
        {"tone under the band", 8000, 500, 1000, 400, listener_status::bad_tone},
        {"tone over the band", 8000, 500, 1000, 1100, listener_status::bad_tone},
        {"tone above half the rate, inside a band cut there", 8000, 200, 5000, 4500,
         listener_status::tone_above_half_rate},
        {"tone not a number", 8000, 200, 3000, std::nan(""), listener_status::bad_tone},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        listener_settings settings;
        settings.band_low_hz = r.low_hz;
        settings.band_high_hz = r.high_hz;
        settings.tone_hz = r.tone_hz;
        listener* l = reinterpret_cast<listener*>(&settings);
        EXPECT_EQ(listener_create(r.rate_hz, settings, &l), r.status);
        EXPECT_EQ(l == nullptr, r.status != listener_status::ok);
        EXPECT_STRNE(listener_status_text(r.status), "unknown error");
        listener_destroy(l);
    }
}

TEST(Listener, ObservedSnrHoldsSteady)
{
    // Between the marks, and as the input ends, the levels move; what a
    // display shows does not swing with them.
    keyer_settings s = keyed(20, 700, 8000);
    s.noise = true;
    s.snr_db = 15;
    s.seed = 13;
    // Leaves 3 s without marks at the end, so the reading is also followed while nothing is keyed.
    s.tail_ms = 3000;
    std::vector<float> samples = key("CQ CQ DE W1AW W1AW K TNX FER CALL UR RST 599", s);
    listener* l = nullptr;
    ASSERT_EQ(listener_create(8000, listener_settings{}, &l), listener_status::ok);
    // Both start far beyond any real level, so the first reading replaces them.
    double low = 1e9;
    double high = -1e9;
    // The level is read after every 400 samples, which is 50 ms and shorter than a dot at 20 wpm,
    // so readings fall inside the marks as well as between them.
    for (std::size_t at = 0; at < samples.size(); at += 400) {
        listener_feed(l, samples.data() + at, std::min<std::size_t>(400, samples.size() - at));
        // Readings count from the moment a signal has been heard; before that there is no tone
        // whose level could be judged.
        if (!listener_heard_signal(l)) continue;
        double snr = listener_observe(l).snr_db;
        low = std::min(low, snr);
        high = std::max(high, snr);
    }
    listener_flush(l);
    // Read after the flush, since the end of the input is one of the moments at which the levels
    // move, and before the listener is destroyed. All three checks allow the same 4 dB around the
    // 15 dB keyed: 11 to 19.
    double last = listener_observe(l).snr_db;
    listener_destroy(l);
    EXPECT_GT(low, 11);
    EXPECT_LT(high, 19);
    EXPECT_NEAR(last, 15, 4);
}

TEST(Listener, ANarrowBandStillFindsTheTone)
{
    keyer_settings s = keyed(20, 700, 8000);
    s.noise = true;
    s.snr_db = 10;
    s.seed = 12;
    std::vector<float> samples = key("CQ CQ DE W1AW W1AW K", s);
    struct row {
        double low_hz, high_hz;
    };
    // The bands close in on the 700 Hz tone, 400, 120 and then 40 Hz wide, and the text must stay
    // the same.
    for (const row& r : std::vector<row>{{500, 900}, {640, 760}, {680, 720}}) {
        SCOPED_TRACE(r.low_hz);
        listener_settings settings;
        settings.band_low_hz = r.low_hz;
        settings.band_high_hz = r.high_hz;
        EXPECT_EQ(text_of(listen(samples, 8000, 4096, settings).items), "CQ CQ DE W1AW W1AW K");
    }
    // The floor from the band alone: the tone's own bins are the floor.
    listener_settings alone;
    // This is the narrowest band of the loop above, which did decode. Only floor_band_hz differs,
    // so the default of that setting is what makes narrow bands work.
    alone.band_low_hz = 680;
    alone.band_high_hz = 720;
    alone.floor_band_hz = 0;
    EXPECT_FALSE(listen(samples, 8000, 4096, alone).heard);
}

TEST(Listener, NoiseInAReceiversFilterReadsAsWhiteNoiseOfItsDensity)
{
    // A receiver's narrow filter leaves noise in a few hundred hertz only,
    // and the spectrum outside it empty. The SNR is a figure in 2500 Hz of
    // what lies under the tone: all the noise in 400 Hz at 0 dB is as dense
    // there as white noise at -8 dB, and must read so (at +8 dB the weak
    // signal would be read with the decisions of a strong one); the tone is
    // still found, off the filter's centre too.
    struct row {
        const char* name;
        double low_hz, high_hz;  // of the noise; 0, 0: white
        double snr_db;           // the keyer's: against all of its noise
        double expected_db;      // in 2500 Hz of the density under the tone
    };
    const std::vector<row> rows = {
        {"white -8 dB", 0, 0, -8, -8},
        {"400 Hz at 0 dB", 500, 900, 0, -7.96},
        {"250 Hz at +3 dB", 575, 825, 3, -7.0},
        {"600 Hz at 0 dB", 400, 1000, 0, -6.2},
        {"400 Hz, the tone 120 Hz off its centre", 620, 1020, 0, -7.96},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        keyer_settings s = keyed(22, 700, 8000);
        s.amplitude = 0.03;
        s.noise = true;
        s.snr_db = r.snr_db;
        s.seed = 41;
        s.noise_low_hz = r.low_hz;
        s.noise_high_hz = r.high_hz;
        listened out = listen(key("CQ CQ DE W1AW W1AW K TNX FER CALL UR RST 599 599", s), 8000, 4096);
        std::vector<double> snr;
        for (const listened_char& item : out.items) {
            if (item.kind != listened_kind::character) continue;
            snr.push_back(item.snr_db);
            EXPECT_NEAR(item.pitch_hz, 700, 5);
        }
        ASSERT_GE(snr.size(), 20u);
        std::nth_element(snr.begin(), snr.begin() + snr.size() / 2, snr.end());
        EXPECT_NEAR(snr[snr.size() / 2], r.expected_db, 2.0);
    }
}

TEST(Listener, ToneSettingPicksTheNearerSignal)
{
    keyer_settings a = keyed(20, 600, 8000);
    keyer_settings b = keyed(24, 1400, 8000);
    b.amplitude = 0.3;
    std::vector<float> strong = key("AAAA AAAA AAAA AAAA", a);
    std::vector<float> weak = key("NNNN NNNN NNNN NNNN", b);
    // Both recordings are cut to the shorter one, so the two signals sound together up to the end.
    std::size_t n = std::min(strong.size(), weak.size());
    std::vector<float> both(n);
    // The mean of two samples is never larger than the larger of them, so the mixture cannot
    // exceed the range of its parts.
    for (std::size_t i = 0; i < n; ++i) both[i] = 0.5F * (strong[i] + weak[i]);
    listener_settings near_weak;
    // 1300 Hz is 100 Hz from the weak signal and 700 Hz from the strong one. It matches neither,
    // so the setting has to work as a preference for the nearer tone and not as an exact pitch.
    near_weak.tone_hz = 1300;
    // Nine characters are two groups and the blank between them. The rest is not compared, because
    // the cut above may end a recording in the middle of a character. A is .- and N is -., so the
    // text shows which signal was followed.
    EXPECT_EQ(text_of(listen(both, 8000, 4096).items).substr(0, 9), "AAAA AAAA");
    EXPECT_EQ(text_of(listen(both, 8000, 4096, near_weak).items).substr(0, 9), "NNNN NNNN");
}

}  // namespace

// Samples no recording holds (a spike far beyond full scale, infinities,
// NaN) are read clipped or as 0: the decode goes on, and they are counted.
TEST(Listener, ABadSampleLosesNothingAfterIt)
{
    const std::string qso = "CQ CQ DE PA3ABC PA3ABC K TNX FER CALL UR RST 599 NAME IS JOHN QTH AMSTERDAM HW CPY";
    keyer_settings s = keyed(22, 700, 8000);
    s.noise = true;
    s.snr_db = 12;
    s.seed = 2;
    std::vector<float> clean = key(qso, s);
    listened reference = listen(clean, 8000, 4096);
    ASSERT_EQ(text_of(reference.items), qso);
    auto after = [](const listened& got, double from_s) {
        std::vector<listened_char> kept;
        for (const listened_char& item : got.items)
            if (item.start_s >= from_s) kept.push_back(item);
        return text_of(kept);
    };
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {3e38F, 1e5F, -1e5F, inf, -inf, std::numeric_limits<float>::quiet_NaN()}) {
        SCOPED_TRACE(bad);
        std::vector<float> samples = clean;
        samples[8000] = bad;  // at 1 s, inside the first characters
        listener* l = nullptr;
        ASSERT_EQ(listener_create(8000, {}, &l), listener_status::ok);
        listener_feed(l, samples.data(), samples.size());
        listener_flush(l);
        EXPECT_EQ(listener_observe(l).samples_clipped, 1);
        std::vector<listened_char> items(512);
        items.resize(listener_take(l, items.data(), items.size()));
        listener_destroy(l);
        listened got;
        got.items = items;
        // What the spike itself hides is its own character at most.
        EXPECT_EQ(after(got, 1.5), after(reference, 1.5));
    }
}

// Float garbage (a file read a byte out of place): any bit pattern, NaN and
// infinities among them, is defined behaviour, and pieces of any size still
// give the same items.
TEST(Listener, FloatGarbageIsSafe)
{
    keyer_settings s = keyed(20, 900, 8000);
    std::vector<float> keyed_samples = key("CQ CQ DE W1AW W1AW K", s);
    // The keyed samples' bytes shifted by one, then random words.
    std::vector<float> garbage(keyed_samples.size() + 40000);
    std::memcpy(reinterpret_cast<unsigned char*>(garbage.data()),
                reinterpret_cast<const unsigned char*>(keyed_samples.data()) + 1,
                keyed_samples.size() * sizeof(float) - 1);
    std::mt19937 random(5);
    for (std::size_t i = keyed_samples.size(); i < garbage.size(); ++i) {
        std::uint32_t bits = random();
        std::memcpy(&garbage[i], &bits, sizeof bits);
    }
    listener* l = nullptr;
    ASSERT_EQ(listener_create(8000, {}, &l), listener_status::ok);
    listener_feed(l, garbage.data(), garbage.size());
    EXPECT_GT(listener_observe(l).samples_clipped, 1000);
    listener_destroy(l);
    compare(listen(garbage, 8000, 0), listen(garbage, 8000, 777));
}

// A reset listener forgets all it heard (the envelope kept for the soft
// decision, the levels, the speed, the tone, the filters, the items not
// taken): the same input gives the same items as a new listener.
TEST(Listener, ResetIsAsNew)
{
    keyer_settings before = keyed(32, 1100, 12000);
    before.noise = true;
    before.snr_db = -3;
    before.seed = 21;
    std::vector<float> first = key("TEST DE K9XYZ K9XYZ 5NN", before);
    keyer_settings after = keyed(18, 650, 12000);
    after.noise = true;
    after.snr_db = 0;  // decided soft: the envelope kept is read
    after.seed = 22;
    std::vector<float> second = key("CQ CQ DE PA3ABC PA3ABC K", after);
    listened fresh = listen(second, 12000, 1000);
    ASSERT_FALSE(fresh.items.empty());
    listener* l = nullptr;
    ASSERT_EQ(listener_create(12000, {}, &l), listener_status::ok);
    // Stopped part way, with items not taken and runs held.
    listener_feed(l, first.data(), first.size() * 2 / 3);
    listener_reset(l);
    listener_state state = listener_observe(l);
    EXPECT_FALSE(state.locked);
    EXPECT_EQ(state.time_s, 0);
    EXPECT_FALSE(listener_heard_signal(l));
    listened again;
    listened_char items[5];
    for (std::size_t at = 0; at < second.size(); at += 1000) {
        listener_feed(l, second.data() + at, std::min<std::size_t>(1000, second.size() - at));
        for (std::size_t n; (n = listener_take(l, items, 5)) > 0;) again.items.insert(again.items.end(), items, items + n);
    }
    listener_flush(l);
    for (std::size_t n; (n = listener_take(l, items, 5)) > 0;) again.items.insert(again.items.end(), items, items + n);
    listener_destroy(l);
    compare(fresh, again);
}

// A call repeated with pauses (as a calling station or a beacon sends it):
// the pauses are not word gaps, so the word gaps after them still are.
TEST(Listener, PausesBetweenCallsKeepTheWordGaps)
{
    struct row {
        double wpm;
        double pause_s;
    };
    const std::string call = "CQ CQ DE PA3S PA3S K";
    for (row r : {row{25, 2.0}, row{15, 1.5}, row{35, 2.8}}) {
        SCOPED_TRACE(std::to_string(r.wpm) + " WPM, pauses of " + std::to_string(r.pause_s) + " s");
        keyer_settings s = keyed(r.wpm, 650, 8000);
        s.noise = true;
        s.snr_db = 15;
        std::vector<float> samples;
        std::string expected;
        for (int i = 0; i < 4; ++i) {
            s.seed = 30 + static_cast<std::uint64_t>(i);
            s.lead_ms = i == 0 ? 300 : r.pause_s * 1000;
            std::vector<float> part = key(call, s);
            samples.insert(samples.end(), part.begin(), part.end());
            expected += (i == 0 ? "" : " ") + call;
        }
        EXPECT_EQ(text_of(listen(samples, 8000, 4096).items), expected);
    }
}

// Farnsworth spacing makes every gap of the first words as long as a word
// gap: the first characters wait until the gaps show letter gaps of even
// spacing or split into letter and word gaps. A one-letter first word in
// even spacing still gets its word gap.
TEST(Listener, TheFirstWordsWaitForTheSpacing)
{
    struct row {
        double wpm;
        double farnsworth_wpm;  // 0: even spacing
        std::string text;
    };
    const row rows[] = {
        {15, 10, "TNX FER CALL NAME BOB"},
        {20, 15, "TNX FER CALL NAME BOB"},
        {25, 18, "TNX FER CALL NAME BOB"},
        {13, 5, "CQ DE K1ABC"},
        {20, 0, "K 599 TU E E"},
        {20, 0, "R TNX 73"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text + " at " + std::to_string(r.wpm) + "/" + std::to_string(r.farnsworth_wpm));
        keyer_settings s = keyed(r.wpm, 700, 8000);
        s.farnsworth_wpm = r.farnsworth_wpm;
        EXPECT_EQ(text_of(listen(key(r.text, s), 8000, 4096).items), r.text);
    }
}

// The edit distance between two texts.
std::size_t edit_distance(const std::string& a, const std::string& b)
{
    std::vector<std::size_t> above(b.size() + 1), now(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) above[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        now[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
            now[j] = std::min({above[j] + 1, now[j - 1] + 1, above[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        std::swap(above, now);
    }
    return above[b.size()];
}

// Flutter (fades of 12 dB several times a second, as on polar paths): a dip
// inside a dash, once the marks are known to fade, does not end it.
TEST(Listener, FlutterDoesNotSplitTheDashes)
{
    struct row {
        double wpm;
        double period_s;
        std::uint64_t seed;
    };
    const std::string text = "CQ CQ DE OH2BH OH2BH K TNX FER CALL UR RST 579 579 NAME JUHA QTH OULU";
    for (row r : {row{20, 0.17, 41}, row{24, 0.15, 42}, row{16, 0.22, 43}}) {
        SCOPED_TRACE(std::to_string(r.wpm) + " WPM, a cycle of " + std::to_string(r.period_s) + " s");
        keyer_settings s = keyed(r.wpm, 750, 8000);
        s.fade_db = 12;
        s.fade_period_s = r.period_s;
        s.fade_wander = 0.3;
        s.noise = true;
        s.snr_db = 12;
        s.seed = r.seed;
        std::string decoded = text_of(listen(key(text, s), 8000, 4096).items);
        EXPECT_LE(edit_distance(text, decoded), 5u) << decoded;  // the fault: 10 to 16
    }
}

// Heavy weighting (marks longer, the gaps inside characters as much
// shorter) with a hand's spread: the dot average follows the shorter gaps,
// so that it does not fill them in and run the elements together (which
// made the speed seem slower and slower).
TEST(Listener, HeavyWeightingKeepsTheElementsApart)
{
    struct row {
        double wpm;
        double weight;  // dots
        double jitter;
        std::uint64_t seed;
    };
    const std::string text = "F18ZPN DE ZY3M QRS QRS NR 1197 497 LYON TNX QSO 73 ES GL F18ZPN DE ZY3M SK";
    for (row r : {row{12.9, 0.24, 26, 8}, row{10.4, 0.3, 20, 9}, row{14, 0.2, 26, 10}}) {
        SCOPED_TRACE(std::to_string(r.wpm) + " WPM, weight " + std::to_string(r.weight));
        keyer_settings s = keyed(r.wpm, 600, 12000);
        s.weight = r.weight;
        s.jitter_percent = r.jitter;
        s.seed = r.seed;
        s.noise = true;
        s.snr_db = 15;
        listened got = listen(key(text, s), 12000, 4096);
        // A character or a word gap or two may go in the spread; the speed
        // must hold (the fault lost all but the first words).
        std::string decoded = text_of(got.items);
        EXPECT_LE(edit_distance(text, decoded), 4u) << decoded;
        ASSERT_FALSE(got.items.empty());
        EXPECT_NEAR(got.items.back().wpm, r.wpm, 0.25 * r.wpm);
    }
}
