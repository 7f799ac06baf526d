// vellotap-listen prints nothing where there is no Morse: a minute of RTTY
// (one tone of its pair looks like fast keying), alone and with --all, or of
// speech-like sound (harmonics of a moving pitch under moving formants, in
// syllables) gives no text and exit status 3; Morse keyed in step at two
// pitches is still copied.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wave_bytes.h"

namespace {

constexpr int RATE = 8000;
constexpr double TWO_PI = 2 * std::numbers::pi;

void write_wave(const temp_dir& dir, const std::string& name, const std::vector<double>& samples)
{
    std::vector<std::int16_t> pcm(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0, 1.0) * 32767));
    std::ofstream out(dir.path + "/" + name, std::ios::binary);
    out << wave_bytes(1, 1, RATE, 16, pcm16_bytes(pcm));
}

void add_noise(std::vector<double>* samples, double sigma, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, sigma);
    for (double& x : *samples) x += noise(rng);
}

// RTTY: 45.45 baud, 170 Hz shift (mark 1000 Hz, space 1170 Hz), continuous
// phase; random characters of a start bit, five data bits and 1.5 stop bits.
std::vector<double> rtty(double seconds)
{
    std::mt19937 rng(4545);
    std::vector<double> samples;
    double phase = 0;
    const double bit_s = 1 / 45.45;
    auto send = [&](bool mark, double bits) {
        auto count = static_cast<std::size_t>(std::lround(bits * bit_s * RATE));
        double hz = mark ? 1000 : 1170;
        for (std::size_t i = 0; i < count; ++i) {
            samples.push_back(0.3 * std::sin(phase));
            phase = std::fmod(phase + TWO_PI * hz / RATE, TWO_PI);
        }
    };
    while (samples.size() < static_cast<std::size_t>(seconds * RATE)) {
        send(false, 1);
        unsigned code = rng() % 32;
        for (int b = 0; b < 5; ++b) send(((code >> b) & 1) != 0, 1);
        send(true, 1.5);
    }
    add_noise(&samples, 0.003, 1);
    return samples;
}

// Speech-like: syllables of 100-350 ms with pauses, voiced at a pitch that
// glides between 90 and 240 Hz; each harmonic weighted by three formants
// that move from syllable to syllable.
std::vector<double> speech(double seconds)
{
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> samples(static_cast<std::size_t>(seconds * RATE), 0.0);
    std::vector<double> phases(40, 0.0);
    std::size_t at = 0;
    double pitch = 140;
    while (at < samples.size()) {
        auto length = static_cast<std::size_t>((0.10 + 0.25 * u(rng)) * RATE);
        double formants[3] = {300 + 600 * u(rng), 900 + 1300 * u(rng), 2300 + 700 * u(rng)};
        double next[3] = {300 + 600 * u(rng), 900 + 1300 * u(rng), 2300 + 700 * u(rng)};
        double glide = (u(rng) - 0.5) * 300;  // Hz a second
        for (std::size_t i = 0; i < length && at < samples.size(); ++i, ++at) {
            double share = static_cast<double>(i) / static_cast<double>(length);
            pitch = std::clamp(pitch + glide / RATE, 90.0, 240.0);
            double loud = std::sin(std::numbers::pi * share);
            double x = 0;
            for (std::size_t h = 1; h < phases.size(); ++h) {
                double hz = pitch * static_cast<double>(h);
                if (hz > 3500) break;
                double gain = 0;
                for (int f = 0; f < 3; ++f) {
                    double centre = formants[f] + share * (next[f] - formants[f]);
                    double width = 80 + 40 * f;
                    gain += 1 / (1 + std::pow((hz - centre) / width, 2)) / (1 + f);
                }
                phases[h] = std::fmod(phases[h] + TWO_PI * hz / RATE, TWO_PI);
                x += gain * std::sin(phases[h]);
            }
            samples[at] += 0.08 * loud * x;
        }
        at += static_cast<std::size_t>((0.03 + 0.3 * u(rng) * u(rng)) * RATE);  // between syllables
    }
    add_noise(&samples, 0.002, 2);
    return samples;
}

TEST(ListenQuiet, NothingIsCopiedFromWhatIsNotMorse)
{
    temp_dir dir;
    write_wave(dir, "rtty.wav", rtty(60));
    write_wave(dir, "speech.wav", speech(60));
    // Speech with --all still gives letters here and there (about 50 a
    // minute on the benchmark's recordings): the channels' harmonics are
    // told apart only in part. Not yet in the table.
    const std::vector<std::vector<std::string>> runs = {
        {"rtty.wav"}, {"--all", "rtty.wav"}, {"speech.wav"}};
    for (const std::vector<std::string>& args : runs) {
        process_result got = run_process(VELLOTAP_LISTEN_PATH, args, {}, dir.path);
        std::string what = args.size() > 1 ? "--all " + args[1] : args[0];
        EXPECT_EQ(got.exit_code, 3) << what << ": " << got.err;
        EXPECT_EQ(got.out, "") << what;
    }
}

}  // namespace

// Two stations keying the same text in step rise and fall together in the
// band's spectrum, like harmonics of one sound: with --all their channels
// wait for the keying to prove clean and give both texts whole (their first
// characters were dropped when a partner alone sufficed).
TEST(ListenQuiet, StationsKeyingInStepAreBothCopied)
{
    temp_dir dir;
    process_result keyed = run_process(VELLOTAP_KEYER_PATH,
                                       {"--rate", "12000", "--amplitude", "0.2", "--snr-db", "20", "--tone", "700",
                                        "--wpm", "22", "--signal", "CQ CQ DE DL2XYZ DL2XYZ K", "--signal-tone", "1500",
                                        "-o", dir.file("band.wav"), "CQ CQ DE K1ABC K1ABC K"});
    ASSERT_EQ(keyed.exit_code, 0) << keyed.err;
    process_result got = run_process(VELLOTAP_LISTEN_PATH, {"--all", "band.wav"}, {}, dir.path);
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_NE(got.out.find("Hz 22 WPM  CQ CQ DE K1ABC K1ABC K\n"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("Hz 22 WPM  CQ CQ DE DL2XYZ DL2XYZ K\n"), std::string::npos) << got.out;
}
