// The keying check on exact input: marks on the grid of one and three dots
// at a steady (or drifting) pitch are Morse; runs too short for any Morse
// speed, or at a pitch that wanders, are not; in the spectrum, a tone that
// keys alone has no partner, one of an FSK pair has one that falls as it
// rises, a harmonic has partners that rise with it.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "listen/keying_check.h"

namespace {

// Feeds the marks of `text` (dots, dashes, blanks between characters and
// slashes between words) at `dot_s`, the pitch of each from `pitch(t)`.
template <typename pitch_of>
void feed_code(keying_check* k, const std::string& code, double dot_s, pitch_of pitch)
{
    double t = 0.5;
    for (char c : code) {
        if (c == '.' || c == '-') {
            double length = c == '.' ? dot_s : 3 * dot_s;
            keying_check_mark(k, t, t + length, pitch(t));
            t += length + dot_s;
        } else {
            t += (c == ' ' ? 2 : 6) * dot_s;  // the rest of a letter or word gap
        }
    }
}

const std::string PARIS = ".--. .- .-. .. .../-.-. --.- -.-. --.-/-.. ./.-- .---- .- .--";

TEST(KeyingCheck, TellsKeyingFromWhatIsNot)
{
    struct case_t {
        const char* what;
        double dot_s;
        double drift_hz_s;  // the pitch moves this much a second
        double wander_hz;   // and is drawn about that within this much
        keying_verdict expected;
    };
    const case_t cases[] = {
        {"20 WPM at a steady pitch", 0.060, 0, 0, keying_verdict::morse},
        {"60 WPM", 0.020, 0, 0, keying_verdict::morse},
        {"5 WPM", 0.240, 0, 0, keying_verdict::morse},
        {"a drift of 30 Hz a second", 0.060, 30, 0, keying_verdict::morse},
        {"a pitch that wanders 1 Hz", 0.060, 0, 1, keying_verdict::morse},
        {"a pitch that wanders 20 Hz (speech, notes)", 0.060, 0, 20, keying_verdict::not_morse},
        {"runs of 8 ms (noise)", 0.008, 0, 0, keying_verdict::not_morse},
    };
    for (const case_t& c : cases) {
        keying_check k;
        keying_check_reset(&k);
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> wander(-c.wander_hz, c.wander_hz);
        feed_code(&k, PARIS, c.dot_s, [&](double t) { return 700 + c.drift_hz_s * t + wander(rng); });
        EXPECT_EQ(keying_check_verdict(&k, false), c.expected) << c.what;
    }
}

TEST(KeyingCheck, MarksOfAnyLengthAreNoCleanKeying)
{
    // Runs of one tone of an FSK pair, or of syllables: lengths spread
    // evenly between one and five units. Half of them still fit dots and
    // dashes of some unit, so the spectrum must tell; but they never pass
    // for clean keying, which would outweigh a partner there.
    keying_check k;
    keying_check_reset(&k);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> units(1, 5);
    double t = 0;
    for (int i = 0; i < 40; ++i) {
        double length = 0.03 * units(rng);
        keying_check_mark(&k, t, t + length, 1000);
        t += length + 0.03 * units(rng);
    }
    EXPECT_FALSE(keying_check_clean(&k));
}

TEST(KeyingCheck, WaitsForMarksAndForgetsWhatIsReadAgain)
{
    keying_check k;
    keying_check_reset(&k);
    EXPECT_EQ(keying_check_verdict(&k, true), keying_verdict::unknown);
    keying_check_mark(&k, 0.5, 0.56, 700);  // E
    EXPECT_EQ(keying_check_verdict(&k, false), keying_verdict::unknown);
    EXPECT_EQ(keying_check_verdict(&k, true), keying_verdict::morse);
    // Noise first, then the same time read again as Morse: only the second
    // reading counts.
    keying_check_reset(&k);
    for (int i = 0; i < 30; ++i) keying_check_mark(&k, 0.5 + 0.02 * i, 0.5 + 0.02 * i + 0.008, 700);
    EXPECT_EQ(keying_check_verdict(&k, false), keying_verdict::not_morse);
    feed_code(&k, PARIS, 0.06, [](double) { return 700.0; });
    EXPECT_EQ(keying_check_verdict(&k, false), keying_verdict::morse);
    EXPECT_TRUE(keying_check_clean(&k));
}

// Spectrum frames of `bins` bins at 20 a second for `seconds`: white noise
// (power about 1 a bin) and the keyed tones that `tones(frame, power)` adds.
template <typename add_tones>
keying_partner judge_frames(double seconds, int followed, add_tones tones)
{
    const int bins = 64;
    keying_spectrum s;
    keying_spectrum_init(&s, bins, 20);
    std::mt19937 rng(11);
    std::exponential_distribution<float> noise(1.0F);
    std::vector<float> power(bins);
    for (int frame = 0; frame < seconds * 20; ++frame) {
        for (float& p : power) p = noise(rng);
        tones(frame, power);
        keying_spectrum_frame(&s, power.data(), followed, 3);
    }
    return keying_spectrum_partner(&s);
}

TEST(KeyingSpectrum, NamesThePartnersOfATone)
{
    std::mt19937 keys(5);
    std::vector<int> key(400), other(400);
    for (int& k : key) k = static_cast<int>(keys() % 2);
    for (int& k : other) k = static_cast<int>(keys() % 2);
    // A keyed tone at bin 20 and another station's at 40, keyed apart.
    EXPECT_EQ(judge_frames(10, 20, [&](int f, std::vector<float>& p) {
                  p[20] += 1000.0F * static_cast<float>(key[f]);
                  p[40] += 500.0F * static_cast<float>(other[f]);
              }),
              keying_partner::none);
    // An FSK pair: bin 25 on whenever bin 20 is off.
    EXPECT_EQ(judge_frames(10, 20, [&](int f, std::vector<float>& p) {
                  p[20] += 1000.0F * static_cast<float>(key[f]);
                  p[25] += 1000.0F * static_cast<float>(1 - key[f]);
              }),
              keying_partner::opposite);
    // Harmonics of one voice: bins 10, 20, 30, 40 on and off together.
    EXPECT_EQ(judge_frames(10, 20, [&](int f, std::vector<float>& p) {
                  for (int h = 1; h <= 4; ++h) p[10 * h] += 800.0F / static_cast<float>(h) * static_cast<float>(key[f]);
              }),
              keying_partner::together);
    // Too few frames to tell.
    EXPECT_EQ(judge_frames(0.5, 20, [&](int f, std::vector<float>& p) {
                  p[20] += 1000.0F * static_cast<float>(key[f]);
                  p[25] += 1000.0F * static_cast<float>(1 - key[f]);
              }),
              keying_partner::unknown);
}

}  // namespace
