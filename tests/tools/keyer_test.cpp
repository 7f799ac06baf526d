// The keyer's stages called directly: timing, the keying of a text element by
// element, synthesis and sample encoding.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tools/keyer/keyer.h"

namespace {

keyer_settings hard_keyed(std::int32_t rate_hz, double wpm)
{
    keyer_settings s;
    s.rate_hz = rate_hz;
    s.wpm = wpm;
    s.rise_ms = 0;
    return s;
}

std::vector<keying_element> elements_of(const std::string& text, const keying_timing& timing)
{
    keying_cursor cursor;
    start_keying(reinterpret_cast<const unsigned char*>(text.data()), text.size(), timing, &cursor);
    std::vector<keying_element> all;
    keying_element e;
    while (next_element(&cursor, &e)) {
        all.push_back(e);
    }
    return all;
}

std::int64_t frames_of(const std::string& text, const keying_timing& timing)
{
    return recording_frame_count(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                 timing);
}

std::vector<double> synthesize(const std::string& text, const keyer_settings& s,
                               const std::vector<std::int32_t>& block_frames)
{
    keyer_synth synth;
    start_synthesis(reinterpret_cast<const unsigned char*>(text.data()), text.size(), s, &synth);
    std::vector<double> all;
    for (std::int32_t frames : block_frames) {
        std::vector<double> block(static_cast<std::size_t>(frames) * s.channels);
        synthesize_block(&synth, frames, block.data());
        all.insert(all.end(), block.begin(), block.end());
    }
    return all;
}

std::vector<keying_element> varied_elements_of(const std::string& text, const keyer_settings& s)
{
    keying_cursor cursor;
    start_keying(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                 make_keying_timing(s), &cursor);
    text_survey survey;
    survey_text(reinterpret_cast<const unsigned char*>(text.data()), text.size(), &survey);
    vary_keying(make_keying_variation(s, survey.characters), &cursor);
    std::vector<keying_element> all;
    keying_element e;
    while (next_element(&cursor, &e)) {
        all.push_back(e);
    }
    return all;
}

std::int64_t keyed_end_frame_of(const std::string& text, const keyer_settings& s)
{
    keyer_synth synth;
    start_synthesis(reinterpret_cast<const unsigned char*>(text.data()), text.size(), s, &synth);
    count_recording_frames(&synth);
    return keyed_end_frame(synth.voices[0].cursor);
}

// The whole recording of `text` with `signals`, synthesized in blocks of
// `block_frames`, then in blocks of 4096 to its end.
std::vector<double> synthesize_all(const std::string& text, const keyer_settings& s,
                                   const std::vector<keyer_signal>& signals,
                                   const std::vector<std::int32_t>& block_frames)
{
    keyer_text whole;
    whole.text = reinterpret_cast<const unsigned char*>(text.data());
    whole.length = text.size();
    keyer_synth synth;
    start_synthesis(whole, s, signals.data(), static_cast<int>(signals.size()), -1, &synth);
    const std::int64_t total = count_recording_frames(&synth);
    start_synthesis(whole, s, signals.data(), static_cast<int>(signals.size()), total, &synth);
    std::vector<double> all;
    std::size_t next = 0;
    for (;;) {
        std::int64_t left = total - synth.frame;
        if (left <= 0) {
            break;
        }
        std::int32_t frames = next < block_frames.size() ? block_frames[next++] : 4096;
        frames = static_cast<std::int32_t>(std::min<std::int64_t>(frames, left));
        std::vector<double> block(static_cast<std::size_t>(frames) * s.channels);
        synthesize_block(&synth, frames, block.data());
        all.insert(all.end(), block.begin(), block.end());
    }
    return all;
}

keyer_signal signal_of(const std::string& text, double tone_hz, double wpm, double level_db,
                       double start_s)
{
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size(), tone_hz, wpm,
            level_db, start_s};
}

TEST(KeyerTiming, DotsAndFarnsworthGaps)
{
    struct row {
        double wpm, farnsworth;
        std::int32_t rate;
        double dot, letter_gap, word_gap;
    };
    // Farnsworth 20/10: t_a = (1200 - 372) / 200 = 4.14 s, letter gap
    // 3 t_a / 19 = 0.653684 s, word gap 7 t_a / 19 = 1.525263 s.
    const row rows[] = {
        {20, 0, 8000, 480, 1440, 3360},
        {5, 0, 4000, 960, 2880, 6720},
        {40, 0, 96000, 2880, 8640, 20160},
        {13, 0, 8000, 8000 * 1.2 / 13, 3 * 8000 * 1.2 / 13, 7 * 8000 * 1.2 / 13},
        {20, 10, 8000, 480, 8000 * 0.6536842105263158, 8000 * 1.5252631578947369},
        {25, 25, 8000, 384, 1152, 2688},  // at equal speeds the formula meets PARIS
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.wpm << "/" << r.farnsworth << " wpm at " << r.rate);
        keyer_settings s;
        s.wpm = r.wpm;
        s.farnsworth_wpm = r.farnsworth;
        s.rate_hz = r.rate;
        keying_timing t = make_keying_timing(s);
        EXPECT_NEAR(t.dot_frames, r.dot, 1e-9 * r.dot);
        EXPECT_NEAR(t.letter_gap_frames, r.letter_gap, 1e-9 * r.letter_gap);
        EXPECT_NEAR(t.word_gap_frames, r.word_gap, 1e-9 * r.word_gap);
    }
    keyer_settings s;
    s.rate_hz = 48000;
    s.lead_ms = 250;
    s.tail_ms = 10;
    s.rise_ms = 4.99;
    keying_timing t = make_keying_timing(s);
    EXPECT_EQ(t.lead_frames, 12000);
    EXPECT_EQ(t.tail_frames, 480);
    EXPECT_EQ(t.rise_frames, 240);  // 239.52 rounded
}

TEST(KeyerPlan, ElementsAndGapsOfATextInFrames)
{
    // 20 WPM at 8000 Hz: a dot is 480 frames; lead and tail 100 ms, 800 frames.
    keying_timing t = make_keying_timing(hard_keyed(8000, 20));
    struct row {
        const char* what;
        std::string text;
        std::vector<keying_element> elements;
        std::int64_t frames;
    };
    const row rows[] = {
        {"one dot", "E", {{800, 1280}}, 2080},
        {"dash dot", "N", {{800, 2240}, {2720, 3200}}, 4000},
        {"letter gap", "EE", {{800, 1280}, {2720, 3200}}, 4000},
        {"word gap", "E E", {{800, 1280}, {4640, 5120}}, 5920},
        {"a run of white space is one word gap", "E \t\r\n E", {{800, 1280}, {4640, 5120}}, 5920},
        {"leading and trailing white space add nothing", "\n  E \n", {{800, 1280}}, 2080},
        {"a byte without a code adds no gap", "E#E", {{800, 1280}, {2720, 3200}}, 4000},
        {"lower case", "e", {{800, 1280}}, 2080},
        {"nothing to key", " #\n", {}, 1600},
        {"empty", "", {}, 1600},
    };
    const row soft_rows[] = {
        // Edges of 1 ms, 8 frames: each tone lasts 8 frames longer than its
        // element, and the recording too; the starts keep their time.
        {"soft edges", "EE", {{800, 1288}, {2720, 3208}}, 4008},
        {"soft edges, nothing keyed", " ", {}, 1600},
    };
    keyer_settings soft = hard_keyed(8000, 20);
    soft.rise_ms = 1;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<keying_element> got = elements_of(r.text, t);
        ASSERT_EQ(got.size(), r.elements.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start_frame, r.elements[i].start_frame) << "element " << i;
            EXPECT_EQ(got[i].end_frame, r.elements[i].end_frame) << "element " << i;
        }
        EXPECT_EQ(frames_of(r.text, t), r.frames);
    }
    for (const row& r : soft_rows) {
        SCOPED_TRACE(r.what);
        std::vector<keying_element> got = elements_of(r.text, make_keying_timing(soft));
        ASSERT_EQ(got.size(), r.elements.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start_frame, r.elements[i].start_frame) << "element " << i;
            EXPECT_EQ(got[i].end_frame, r.elements[i].end_frame) << "element " << i;
        }
        EXPECT_EQ(frames_of(r.text, make_keying_timing(soft)), r.frames);
    }
}

TEST(KeyerPlan, EveryEdgeIsRoundedFromItsExactTime)
{
    // 13 WPM at 44100 Hz: a dot is 4070.769... frames. After a thousand
    // characters a sum of rounded lengths would be hundreds of frames off.
    keyer_settings s = hard_keyed(44100, 13);
    s.farnsworth_wpm = 7.3;
    keying_timing t = make_keying_timing(s);
    std::string text;
    for (int i = 0; i < 500; ++i) {
        text += "ET ";
    }
    const long double dot = 44100.0L * 1.2L / 13.0L;
    const long double extra = (60.0L * 13 - 37.2L * 7.3L) / (7.3L * 13);
    const long double letter = 3 * extra / 19 * 44100, word = 7 * extra / 19 * 44100;
    const long double lead = 4410;
    std::vector<keying_element> got = elements_of(text, t);
    ASSERT_EQ(got.size(), 1000u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Element i of "ET ET ...": words of a dot, a letter gap and a dash.
        long double words = static_cast<long double>(i / 2);
        long double start = lead + words * (4 * dot + letter + word) + (i % 2) * (dot + letter);
        long double end = start + (i % 2 == 0 ? dot : 3 * dot);
        ASSERT_LE(std::fabs(static_cast<long double>(got[i].start_frame) - start), 0.5L + 1e-6L);
        ASSERT_LE(std::fabs(static_cast<long double>(got[i].end_frame) - end), 0.5L + 1e-6L);
    }
}

TEST(KeyerPlan, CodesAreLookedUpInUpperCase)
{
    const struct {
        unsigned char byte;
        std::uint32_t code;
    } rows[] = {
        {'A', 6},      {'a', 6},      {'X', 150},    {'x', 150},    {'$', 5526},
        {'#', 0},      {'<', 0},      {0, 0},        {' ', 0},      {224, 422},
        {192, 422},    {201, 357},    {233, 357},    {138, 170},    {215, 0},
        {223, 0},      {221, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "byte " << int(r.byte));
        EXPECT_EQ(key_code(r.byte), r.code);
    }
}

TEST(KeyerPlan, ASurveyCountsTheCharactersAndListsTheUnkeyableBytesOnceInOrder)
{
    const std::string text = "a#b<#\x01 \t\n\xC3\xA9<e\xE9";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // In two pieces, as a reader gives them: the same as in one.
    for (std::size_t split : {text.size(), std::size_t{4}}) {
        SCOPED_TRACE(split);
        text_survey survey;
        survey_text(bytes, split, &survey);
        survey_text(bytes + split, text.size() - split, &survey);
        // 0xC3 (A with tilde) has no code in either case; 0xA9 is the
        // copyright sign; 0xE9 (e with acute) has one.
        const std::vector<unsigned char> expected = {'#', '<', 0x01, 0xC3, 0xA9};
        EXPECT_EQ(std::vector<unsigned char>(survey.unkeyable,
                                             survey.unkeyable + survey.unkeyable_count),
                  expected);
        EXPECT_EQ(survey.characters, 4);  // a, b, e, e with acute
        EXPECT_EQ(survey.bytes, text.size());
    }
}

TEST(KeyerSynthesis, SilenceToneAndEdges)
{
    keyer_settings s;
    s.rate_hz = 8000;
    s.tone_hz = 1000;  // eight frames a cycle
    s.amplitude = 0.5;
    s.rise_ms = 1;  // 8 frames
    s.lead_ms = 10;
    s.tail_ms = 10;
    // 80 frames of lead, a tone of 480 + 8, the tail of 80, and more silence
    // past the end of the recording.
    std::vector<double> got = synthesize("E", s, {1000});
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 80; ++i) {
        ASSERT_EQ(got[i], 0.0) << i;
    }
    for (int i = 568; i < 1000; ++i) {
        ASSERT_EQ(got[i], 0.0) << i;
    }
    int above_half = 0;
    for (int i = 80; i < 568; ++i) {
        double level = 0.5;
        if (i < 88) {
            level *= edge_level(i - 80, 8);
        } else if (i >= 560) {
            level *= edge_level(567 - i, 8);
        }
        above_half += level > 0.25 ? 1 : 0;
        ASSERT_NEAR(got[i], level * std::sin(2 * M_PI * i / 8.0), 1e-12) << i;
    }
    EXPECT_EQ(above_half, 480);  // the duration of the dot, as with hard keying
    EXPECT_NEAR(edge_level(0, 8), 0.5 - 0.5 * std::cos(M_PI / 16), 1e-15);
    EXPECT_NEAR(edge_level(7, 8), 0.5 - 0.5 * std::cos(15 * M_PI / 16), 1e-15);
    EXPECT_NEAR(edge_level(0, 8) + edge_level(7, 8), 1.0, 1e-15);
}

TEST(KeyerSynthesis, EdgesAreCutToOneDot)
{
    keyer_settings s;
    s.rate_hz = 8000;
    s.wpm = 40;          // a dot of 240 frames
    s.rise_ms = 1000;    // far longer than the dot
    s.lead_ms = 0;
    s.tail_ms = 0;
    keying_timing t = make_keying_timing(s);
    EXPECT_EQ(t.rise_frames, 240);
    // The tones of E E, 240 + 240 frames each, meet but do not overlap.
    std::vector<keying_element> e = elements_of("EE", t);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].end_frame, 480);
    EXPECT_EQ(e[1].start_frame, 960);
    std::vector<double> got = synthesize("E", s, {480});
    double peak = 0;
    for (double v : got) {
        peak = std::max(peak, std::fabs(v));
    }
    // The rise and the fall meet in the middle of the tone.
    EXPECT_GT(peak, 0.79);
    EXPECT_LT(std::fabs(got[0]), 1e-3);
    EXPECT_LT(std::fabs(got[479]), 1e-3);
}

TEST(KeyerSynthesis, BlocksOfAnySizeGiveTheSameFrames)
{
    keyer_settings s;
    s.rate_hz = 11025;
    s.tone_hz = 733.3;
    s.channels = 2;
    s.noise = true;
    s.snr_db = 6;
    s.seed = 99;
    std::vector<double> whole = synthesize("PARIS 73", s, {60000});
    std::vector<double> pieces = synthesize("PARIS 73", s, {1, 7, 4095, 30000, 3, 25894});
    ASSERT_EQ(whole.size(), pieces.size());
    EXPECT_TRUE(whole == pieces);
    // The noise differs between the two channels.
    EXPECT_NE(whole[0], whole[1]);
}

TEST(KeyerSynthesis, PhaseStaysExactOverAnHour)
{
    // A dash at 1 WPM lasts 3.6 s; key one that starts an hour in and compare
    // its last frames, a whole block of rotation after the phase was set,
    // with the exact tone.
    keyer_settings s = hard_keyed(48000, 1);
    s.tone_hz = 1234.5;
    s.lead_ms = 3600000;
    s.amplitude = 1;
    keyer_synth synth;
    const unsigned char text[] = {'T'};
    start_synthesis(text, 1, s, &synth);
    ASSERT_TRUE(synth.voices[0].have_element);
    const std::int64_t start = 3600LL * 48000;
    ASSERT_EQ(synth.voices[0].element.start_frame, start);
    synth.frame = start;  // nothing to synthesize in the silence before it
    std::vector<double> block(65536);
    synthesize_block(&synth, 65536, block.data());
    for (std::int64_t i : {0LL, 1LL, 1000LL, 65535LL}) {
        long double cycles = 1234.5L * static_cast<long double>(start + i) / 48000.0L;
        long double exact = std::sin(2 * 3.14159265358979323846264338L * (cycles - std::floor(cycles)));
        EXPECT_NEAR(block[i], static_cast<double>(exact), 1e-11) << "frame " << i;
    }
}

TEST(KeyerSynthesis, NoiseHasTheStatedPowerAndRepeatsWithItsSeed)
{
    keyer_settings s;
    s.rate_hz = 8000;
    s.amplitude = 0.5;
    s.noise = true;
    s.snr_db = 3;
    s.lead_ms = 20000;  // 160000 frames of noise alone
    std::vector<double> a = synthesize("E", s, {160000});
    double sum = 0, squares = 0;
    for (double v : a) {
        sum += v;
        squares += v * v;
    }
    const double n = static_cast<double>(a.size());
    // sigma^2 = (0.25 / 2) / 10^0.3 * 4000 / 2500
    const double variance = 0.125 / std::pow(10.0, 0.3) * 1.6;
    EXPECT_NEAR(noise_sigma(0.5, 3, 8000), std::sqrt(variance), 1e-15);
    EXPECT_NEAR(sum / n, 0.0, 0.005);
    EXPECT_NEAR(squares / n, variance, 0.01 * variance);

    EXPECT_TRUE(synthesize("E", s, {5000}) == synthesize("E", s, {5000}));
    keyer_settings other = s;
    other.seed = 2;
    EXPECT_FALSE(synthesize("E", other, {5000}) == synthesize("E", s, {5000}));

    // Noise far above full scale is clipped.
    s.snr_db = -40;
    for (double v : synthesize("E", s, {5000})) {
        ASSERT_LE(std::fabs(v), 1.0);
    }
}

// The response of a band filter's sections at `hz`, in dB, from their
// coefficients.
double band_response_db(const keyer_biquad* sections, double hz, double rate_hz)
{
    const double w = 2 * M_PI * hz / rate_hz;
    double gain = 1;
    for (int i = 0; i < 2 * KEYER_BAND_SECTIONS; ++i) {
        const keyer_biquad& f = sections[i];
        const double nr = f.b0 + f.b1 * std::cos(w) + f.b2 * std::cos(2 * w);
        const double ni = -f.b1 * std::sin(w) - f.b2 * std::sin(2 * w);
        const double dr = 1 + f.a1 * std::cos(w) + f.a2 * std::cos(2 * w);
        const double di = -f.a1 * std::sin(w) - f.a2 * std::sin(2 * w);
        gain *= std::sqrt((nr * nr + ni * ni) / (dr * dr + di * di));
    }
    return 20 * std::log10(gain);
}

// Band noise: flat in its band, -3 dB at its edges, steep outside, and as
// a whole at the power the SNR states.
TEST(KeyerSynthesis, BandNoiseLiesInItsBandAtTheStatedPower)
{
    keyer_biquad sections[2 * KEYER_BAND_SECTIONS];
    const double gain = design_noise_band(500, 900, 8000, sections);
    // White noise of unit power keeps about the share of its band of 4000 Hz.
    EXPECT_NEAR(gain, 400.0 / 4000, 0.005);
    // Butterworth of order 8 on each side, at frequencies warped as the
    // bilinear transform warps them.
    auto warped = [](double hz) { return std::tan(M_PI * hz / 8000); };
    for (double hz : {100.0, 250.0, 400.0, 500.0, 600.0, 700.0, 800.0, 900.0, 1100.0, 1800.0, 3000.0}) {
        SCOPED_TRACE(testing::Message() << hz << " Hz");
        const double high = std::pow(warped(500) / warped(hz), 16);
        const double low = std::pow(warped(hz) / warped(900), 16);
        const double expected = -10 * std::log10(1 + high) - 10 * std::log10(1 + low);
        EXPECT_NEAR(band_response_db(sections, hz, 8000), expected, 0.01);
    }
    EXPECT_NEAR(band_response_db(sections, 500, 8000), -3.0, 0.1);

    keyer_settings s;
    s.rate_hz = 12000;
    s.amplitude = 0.1;
    s.noise = true;
    s.snr_db = -3;
    s.noise_low_hz = 400;
    s.noise_high_hz = 800;
    s.lead_ms = 20000;
    const std::vector<double> noise = synthesize("E", s, {240000});
    double squares = 0;
    for (double v : noise) {
        squares += v * v;
    }
    // (0.01 / 2) / 10^-0.3, all of it in the band.
    EXPECT_NEAR(squares / static_cast<double>(noise.size()), 0.005 * std::pow(10.0, 0.3), 0.0003);
}

// The AGC draws the noise down by its depth within a few ms of a mark's
// start and lets it recover with its time constant after the mark; the
// tone itself stays as it was.
TEST(KeyerSynthesis, AgcDrawsTheNoiseDownUnderEachMark)
{
    keyer_settings s = hard_keyed(8000, 10);  // a dash of 360 ms
    s.amplitude = 0.1;
    s.lead_ms = 1000;
    s.tail_ms = 1500;
    keyer_settings noisy = s;
    noisy.noise = true;
    noisy.snr_db = 10;
    keyer_settings pumped = noisy;
    pumped.agc_db = 20;
    pumped.agc_release_ms = 200;
    const std::vector<std::int32_t> blocks = {30000};
    const std::vector<double> clean = synthesize("T", s, blocks);
    const std::vector<double> plain = synthesize("T", noisy, blocks);
    const std::vector<double> agc = synthesize("T", pumped, blocks);
    // The level of the noise under the AGC against the noise without it,
    // in dB, over 10 ms from `at_s`.
    auto drop_db = [&](double at_s) {
        double with = 0, without = 0;
        for (auto i = static_cast<std::size_t>(at_s * 8000); i < static_cast<std::size_t>(at_s * 8000) + 80; ++i) {
            with += (agc[i] - clean[i]) * (agc[i] - clean[i]);
            without += (plain[i] - clean[i]) * (plain[i] - clean[i]);
        }
        return 10 * std::log10(with / without);
    };
    const struct {
        double at_s, db;
    } rows[] = {
        {0.9, 0}, {1.01, -20}, {1.3, -20},
        // 0.1, 0.2 and 0.6 s after the end of the mark at 1.36 s.
        {1.46, -20 * std::exp(-0.5)}, {1.56, -20 * std::exp(-1.0)}, {1.96, -20 * std::exp(-3.0)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.at_s << " s");
        EXPECT_NEAR(drop_db(r.at_s), r.db, 0.6);
    }
}

// The hum lies under the whole recording, key-up and key-down, at its level
// of the tone's amplitude; with it on every channel and in blocks of any size.
TEST(KeyerSynthesis, HumUnderTheWholeRecording)
{
    keyer_settings s;
    s.rate_hz = 8000;
    s.tone_hz = 1000;
    s.amplitude = 0.5;
    s.rise_ms = 0;
    s.lead_ms = 10;  // 80 frames
    s.channels = 2;
    s.hum_hz = 50;
    s.hum_level = 0.3;
    std::vector<double> got = synthesize("E", s, {1000});
    std::vector<double> pieces = synthesize("E", s, {3, 500, 497});
    EXPECT_TRUE(got == pieces);
    for (int i = 0; i < 1000; ++i) {
        const double hum = 0.15 * std::sin(2 * M_PI * 50 * i / 8000.0);
        const double tone = i >= 80 && i < 560 ? 0.5 * std::sin(2 * M_PI * i / 8.0) : 0.0;
        ASSERT_NEAR(got[2 * i], hum + tone, 1e-12) << i;
        ASSERT_EQ(got[2 * i + 1], got[2 * i]) << i;
        ASSERT_NEAR(hum_at(s, i), hum, 1e-12) << i;
    }

    // Louder than full scale, it is clipped; without hum_hz there is none.
    s.hum_level = 4;
    for (double v : synthesize("E", s, {1000})) {
        ASSERT_LE(std::fabs(v), 1.0);
    }
    s.hum_hz = 0;
    EXPECT_EQ(hum_at(s, 40), 0.0);
}

TEST(KeyerSynthesis, Splitmix64MatchesItsReferenceOutput)
{
    std::uint64_t state = 0;
    EXPECT_EQ(splitmix64(&state), 0xE220A8397B1DCDAFu);
    EXPECT_EQ(splitmix64(&state), 0x6E789E6AA1B965F4u);
    EXPECT_EQ(splitmix64(&state), 0x06C45D188009454Fu);
}

// Each element and each gap of a jittered text lasts its length within the
// share of the jitter, no two texts of two seeds are keyed alike, and the
// same seed keys the same one.
TEST(KeyerPlan, JitterMovesEachElementAndGapWithinItsShare)
{
    keyer_settings s = hard_keyed(8000, 20);  // a dot of 480 frames
    s.lead_ms = 0;
    s.jitter_percent = 20;
    const std::string text = "PARIS PARIS PARIS";
    const std::vector<keying_element> plain = elements_of(text, make_keying_timing(s));
    const std::vector<keying_element> jittered = varied_elements_of(text, s);
    ASSERT_EQ(jittered.size(), plain.size());
    int moved = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "element " << i);
        const double length = static_cast<double>(plain[i].end_frame - plain[i].start_frame);
        const double got = static_cast<double>(jittered[i].end_frame - jittered[i].start_frame);
        EXPECT_LE(std::fabs(got - length), 0.2 * length + 1);
        if (i > 0) {
            const double gap = static_cast<double>(plain[i].start_frame - plain[i - 1].end_frame);
            const double got_gap =
                static_cast<double>(jittered[i].start_frame - jittered[i - 1].end_frame);
            EXPECT_LE(std::fabs(got_gap - gap), 0.2 * gap + 1);
            moved += std::fabs(got_gap - gap) > 0.05 * gap ? 1 : 0;
        }
    }
    EXPECT_GT(moved, static_cast<int>(plain.size()) / 2);
    auto starts = [](const std::vector<keying_element>& elements) {
        std::vector<std::int64_t> all;
        for (const keying_element& e : elements) {
            all.push_back(e.start_frame);
        }
        return all;
    };
    EXPECT_EQ(starts(varied_elements_of(text, s)), starts(jittered));
    keyer_settings other = s;
    other.seed = 2;
    EXPECT_NE(starts(varied_elements_of(text, other)), starts(jittered));
    // Without jitter the keying is the plain one, seed or not.
    other.jitter_percent = 0;
    EXPECT_EQ(starts(varied_elements_of(text, other)), starts(plain));
}

// Weighting moves the end of every mark by the weight and leaves every
// start where it was, so each gap after a mark loses what the mark gained.
TEST(KeyerPlan, WeightLengthensMarksAndShortensTheGapsAfterThem)
{
    keyer_settings plain_settings = hard_keyed(8000, 20);  // a dot of 480 frames
    const std::string text = "PARIS 73";
    const std::vector<keying_element> plain = elements_of(text, make_keying_timing(plain_settings));
    for (double weight : {0.25, -0.25, 0.5, -0.5}) {
        SCOPED_TRACE(testing::Message() << "weight " << weight);
        keyer_settings s = plain_settings;
        s.weight = weight;
        const std::vector<keying_element> weighted = varied_elements_of(text, s);
        ASSERT_EQ(weighted.size(), plain.size());
        const auto shift = static_cast<std::int64_t>(weight * 480);
        for (std::size_t i = 0; i < plain.size(); ++i) {
            EXPECT_EQ(weighted[i].start_frame, plain[i].start_frame);
            EXPECT_EQ(weighted[i].end_frame, plain[i].end_frame + shift);
        }
        EXPECT_EQ(keyed_end_frame_of(text, s), keyed_end_frame_of(text, plain_settings) + shift);
    }
    // The edges fit the shortest mark or gap the weight and the jitter leave.
    keyer_settings soft = plain_settings;
    soft.rise_ms = 100;
    soft.weight = 0.3;
    EXPECT_EQ(make_keying_timing(soft).rise_frames, 336);  // 0.7 dots
    soft.jitter_percent = 20;
    EXPECT_EQ(make_keying_timing(soft).rise_frames, 240);  // 0.5 dots
}

// A pause byte keys a pause in place of its word gap, drawn from its range
// and repeating with the seed; without pauses set it is skipped.
TEST(KeyerPlan, PausesReplaceTheirWordGaps)
{
    keyer_settings s = hard_keyed(8000, 20);  // a word gap of 3360 frames
    const std::string text = "|E|E E||E|";
    auto gaps = [&text](const keyer_settings& settings) {
        const std::vector<keying_element> all = varied_elements_of(text, settings);
        std::vector<std::int64_t> between;
        for (std::size_t i = 1; i < all.size(); ++i) {
            between.push_back(all[i].start_frame - all[i - 1].end_frame);
        }
        return std::pair(all.front().start_frame, between);
    };
    const std::int64_t lead = 800;
    const struct {
        double min_s, max_s;
        std::vector<std::int64_t> gaps;
    } rows[] = {
        {0, 0, {1440, 3360, 1440}},           // skipped: letter gaps
        {2, 2, {16000, 3360, 16000}},         // two pause bytes are one pause
        {0.1, 0.1, {3360, 3360, 3360}},       // never shorter than a word gap
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "pauses " << r.min_s << " to " << r.max_s);
        s.pause_min_s = r.min_s;
        s.pause_max_s = r.max_s;
        EXPECT_EQ(gaps(s), std::pair(lead, r.gaps));
    }
    s.pause_min_s = 1.5;
    s.pause_max_s = 3;
    const auto drawn = gaps(s).second;
    EXPECT_NE(drawn[0], drawn[2]);
    for (std::size_t i : {0u, 2u}) {
        EXPECT_GE(drawn[i], 12000);
        EXPECT_LE(drawn[i], 24000);
    }
    EXPECT_EQ(gaps(s).second, drawn);
    s.seed = 2;
    EXPECT_NE(gaps(s).second, drawn);
}

// The speed changes at the character the share names, the gap before it
// keyed at the new speed, and the rest of the text keeps it.
TEST(KeyerPlan, TheSpeedChangesAtItsShareOfTheText)
{
    keyer_settings s = hard_keyed(8000, 20);  // a dot of 480 frames
    s.lead_ms = 0;
    s.speed_factor = 2;                       // then of 240
    const struct {
        double at;
        std::vector<keying_element> elements;
    } rows[] = {
        // "E E E E": the third E of four follows a word gap of 7 x 240.
        {0.5, {{0, 480}, {3840, 4320}, {4320 + 1680, 4320 + 1920}, {7920, 8160}}},
        {0, {{0, 240}, {1920, 2160}, {3840, 4080}, {5760, 6000}}},
        {1, {{0, 480}, {3840, 4320}, {7680, 8160}, {11520, 12000}}},
        // A quarter of four characters: from the second on.
        {0.25, {{0, 480}, {480 + 1680, 480 + 1920}, {4080, 4320}, {6000, 6240}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "at " << r.at);
        s.speed_change_at = r.at;
        std::vector<keying_element> got = varied_elements_of("E E E E", s);
        ASSERT_EQ(got.size(), r.elements.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start_frame, r.elements[i].start_frame) << "element " << i;
            EXPECT_EQ(got[i].end_frame, r.elements[i].end_frame) << "element " << i;
        }
    }
}

// The drifting tone starts at its frequency and ends HZ away from it,
// linearly between, and the synthesis keys that tone.
TEST(KeyerSynthesis, DriftMovesTheToneLinearlyOverTheRecording)
{
    const double n = 80000;
    auto frequency_at = [&](std::int64_t frame) {
        double step = drifting_phase(700, -150, n, 8000, frame + 1) -
                      drifting_phase(700, -150, n, 8000, frame);
        return (step < 0 ? step + 1 : step) * 8000;
    };
    EXPECT_NEAR(frequency_at(0), 700, 0.01);
    EXPECT_NEAR(frequency_at(40000), 625, 0.01);
    EXPECT_NEAR(frequency_at(79999), 550, 0.01);
    EXPECT_EQ(drifting_phase(700, -150, n, 8000, 0), 0.0);

    keyer_settings s = hard_keyed(8000, 1);  // a dash of 28800 frames
    s.lead_ms = 0;
    s.amplitude = 0.5;
    s.drift_hz = 300;
    std::vector<double> got = synthesize_all("T", s, {}, {1000, 7, 30000});
    const double frames = static_cast<double>(got.size());
    ASSERT_EQ(frames, 28800 + 800);
    for (std::int64_t i : {0LL, 1LL, 999LL, 1000LL, 20000LL, 28799LL}) {
        EXPECT_NEAR(got[i], 0.5 * std::sin(2 * M_PI * drifting_phase(700, 300, frames, 8000, i)),
                    1e-12)
            << "frame " << i;
    }
}

// Fading swings the level of the tone in dB between full and the depth; the
// point of the cycle at the start comes from the seed.
TEST(KeyerSynthesis, FadingFollowsItsCycle)
{
    EXPECT_NEAR(fade_gain(20, 1000, 0, 0), 1.0, 1e-15);
    EXPECT_NEAR(fade_gain(20, 1000, 0, 500), 0.1, 1e-15);
    EXPECT_NEAR(fade_gain(20, 1000, 0, 250), std::pow(10.0, -0.5), 1e-15);  // -10 dB
    EXPECT_NEAR(fade_gain(20, 1000, 0.5, 0), 0.1, 1e-15);
    EXPECT_NEAR(fade_gain(6, 1000, 0.25, 1750), 1.0, 1e-15);

    keyer_settings s = hard_keyed(8000, 1);
    s.lead_ms = 0;
    s.fade_db = 20;
    s.fade_period_s = 2;
    std::vector<double> steady = synthesize_all("T", s, {}, {});
    s.fade_db = 0;
    std::vector<double> plain = synthesize_all("T", s, {}, {});
    s.fade_db = 20;
    keyer_synth synth;
    start_synthesis(reinterpret_cast<const unsigned char*>("T"), 1, s, &synth);
    const double phase = synth.voices[0].fade_phase;
    ASSERT_EQ(steady.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); i += 97) {
        ASSERT_NEAR(steady[i], plain[i] * fade_gain(20, 16000, phase, static_cast<std::int64_t>(i)),
                    1e-12)
            << i;
    }
    s.seed = 5;
    start_synthesis(reinterpret_cast<const unsigned char*>("T"), 1, s, &synth);
    EXPECT_NE(synth.voices[0].fade_phase, phase);
}

// A wandering fade keeps its depth and its cosine within each cycle, and
// draws each cycle's length from its share around the period.
TEST(KeyerSynthesis, AWanderingFadeDrawsEachCycleOnItsOwn)
{
    keyer_settings s;
    s.rate_hz = 8000;
    s.fade_db = 12;
    s.fade_period_s = 0.1875;  // 1500 frames
    s.fade_wander = 0.333;
    keyer_synth synth;
    start_synthesis(reinterpret_cast<const unsigned char*>("T"), 1, s, &synth);
    keyer_voice& voice = synth.voices[0];
    std::vector<double> starts;
    double lowest = 1;
    for (std::int64_t frame = 0; frame < 80000; ++frame) {
        const double gain = voice_fade_gain(&voice, frame);
        lowest = std::min(lowest, gain);
        if (starts.empty()) {
            starts.push_back(voice.fade_cycle_start);  // from a point of the cycle
        } else if (voice.fade_cycle_start != starts.back()) {
            starts.push_back(voice.fade_cycle_start);
            // Full level where a cycle begins, -12 dB half way through it.
            EXPECT_NEAR(gain, 1.0, 1e-4);
            const double middle = voice.fade_cycle_start + voice.fade_cycle_frames / 2;
            if (middle >= static_cast<double>(frame)) {
                keyer_voice ahead = voice;
                EXPECT_NEAR(voice_fade_gain(&ahead, std::llround(middle)), std::pow(10.0, -0.6),
                            1e-4);
            }
        }
    }
    EXPECT_NEAR(lowest, std::pow(10.0, -0.6), 1e-4);
    ASSERT_GT(starts.size(), 40u);
    double shortest = 1e9, longest = 0;
    for (std::size_t i = 2; i < starts.size(); ++i) {
        shortest = std::min(shortest, starts[i] - starts[i - 1]);
        longest = std::max(longest, starts[i] - starts[i - 1]);
    }
    EXPECT_GE(shortest, 1500 * 0.667 - 1e-9);
    EXPECT_LE(longest, 1500 * 1.333 + 1e-9);
    EXPECT_GT(longest - shortest, 500);  // 4 to 8 Hz, not one rate
}

// Clicks come at random times, about as many a second as asked, each 1 ms
// of noise no louder than its level, in the silence as in the tone.
TEST(KeyerSynthesis, ClicksAreShortBurstsAtRandomTimes)
{
    keyer_settings s = hard_keyed(8000, 20);
    s.lead_ms = 20000;  // 20 s of silence before the E
    s.amplitude = 0.5;
    s.clicks_per_s = 10;
    s.click_level = 0.8;
    std::vector<double> got = synthesize_all("E", s, {}, {});
    int bursts = 0;
    double peak = 0;
    for (std::size_t i = 0; i < 160000; ++i) {
        peak = std::max(peak, std::fabs(got[i]));
        bursts += got[i] != 0 && (i == 0 || got[i - 1] == 0) ? 1 : 0;
    }
    EXPECT_GT(bursts, 150);
    EXPECT_LT(bursts, 250);
    EXPECT_LE(peak, 0.4);
    EXPECT_GT(peak, 0.3);
    s.seed = 9;
    EXPECT_NE(synthesize_all("E", s, {}, {}), got);
}

// A further signal is keyed at its own tone, speed, level and start, and
// the recording lasts until the last tone of either.
TEST(KeyerSynthesis, FurtherSignalsAreKeyedAtTheSameTime)
{
    keyer_settings s = hard_keyed(8000, 20);
    s.tone_hz = 700;
    s.amplitude = 0.5;
    s.lead_ms = 0;
    s.tail_ms = 10;  // 80 frames
    const std::string second = "T";
    // A dash of 720 frames at 40 WPM from 1 s on, 6 dB down, at 1000 Hz.
    const std::vector<keyer_signal> signals = {signal_of(second, 1000, 40, -6, 1)};
    std::vector<double> got = synthesize_all("E", s, signals, {});
    ASSERT_EQ(got.size(), 8000u + 720 + 80);
    const double level = 0.5 * std::pow(10.0, -6 / 20.0);
    for (std::size_t i = 0; i < got.size(); ++i) {
        double expected = i < 480 ? 0.5 * std::sin(2 * M_PI * 700 * i / 8000.0) : 0.0;
        if (i >= 8000 && i < 8720) {
            expected = level * std::sin(2 * M_PI * 1000 * i / 8000.0);
        }
        ASSERT_NEAR(got[i], expected, 1e-12) << i;
    }

    // The end of the recording, as far as the text tells, moves on with it.
    keyer_text main;
    main.text = reinterpret_cast<const unsigned char*>("E");
    main.length = 1;
    keyer_synth synth;
    start_synthesis(main, s, signals.data(), 1, -1, &synth);
    EXPECT_EQ(frames_before_end(synth), 8720 + 80);
    std::vector<double> block(8800);
    synthesize_block(&synth, 8800, block.data());
    EXPECT_EQ(frames_before_end(synth), 0);
    start_synthesis(main, s, signals.data(), 1, -1, &synth);
    EXPECT_EQ(count_recording_frames(&synth), 8800);
}

// Every condition at once, in two channels with noise and hum: the same
// frames whatever the sizes of the blocks.
TEST(KeyerSynthesis, EveryConditionGivesTheSameFramesInBlocksOfAnySize)
{
    keyer_settings s;
    s.rate_hz = 12000;
    s.wpm = 30;
    s.channels = 2;
    s.amplitude = 0.3;
    s.noise = true;
    s.snr_db = 10;
    s.hum_hz = 50;
    s.fade_db = 15;
    s.fade_period_s = 0.7;
    s.fade_wander = 0.4;
    s.drift_hz = -120;
    s.jitter_percent = 15;
    s.clicks_per_s = 20;
    s.speed_factor = 1.5;
    s.weight = 0.2;
    s.pause_min_s = 0.5;
    s.pause_max_s = 1;
    s.noise_low_hz = 300;
    s.noise_high_hz = 1500;
    s.agc_db = 10;
    s.seed = 77;
    const std::string second = "QRL?", third = "TEST 73";
    const std::vector<keyer_signal> signals = {signal_of(second, 1100, 22, -10, 0.3),
                                               signal_of(third, 400, 35, -3, 0)};
    std::vector<double> whole = synthesize_all("CQ DE K1ABC|CQ", s, signals, {1 << 22});
    std::vector<double> pieces = synthesize_all("CQ DE K1ABC|CQ", s, signals, {1, 2, 777, 5, 12000});
    ASSERT_GT(whole.size(), 12000u * 2 * 4);
    EXPECT_TRUE(whole == pieces);
}

TEST(KeyerEncoding, SamplesOfEveryWidth)
{
    const double values[] = {0.0, 1.0, -1.0, 0.5, -0.5, 1.0 / 32767, -0.3};
    const struct {
        int bits;
        std::vector<std::uint8_t> bytes;
    } rows[] = {
        // 8 bits: round(s * 32767 / 256) + 128; 1.0 gives 256, clamped.
        {8, {128, 255, 0, 192, 64, 128, 90}},
        {16, {0x00, 0x00, 0xFF, 0x7F, 0x01, 0x80, 0x00, 0x40, 0x00, 0xC0, 0x01, 0x00, 0x9A, 0xD9}},
        {24, {0x00, 0x00, 0x00, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x80, 0x00, 0x00, 0x40,
              0x00, 0x00, 0xC0, 0x00, 0x01, 0x00, 0x9A, 0x99, 0xD9}},
        {32, {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00, 0x80,
              0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0xC0, 0x02, 0x00, 0x01, 0x00,
              0x9A, 0x99, 0x99, 0xD9}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.bits << " bits");
        std::vector<std::uint8_t> out(r.bytes.size() + 1, 0xAA);
        encode_samples(values, std::size(values), r.bits, out.data());
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end() - 1), r.bytes);
        EXPECT_EQ(out.back(), 0xAA);  // nothing written past the samples
    }
}

}  // namespace
