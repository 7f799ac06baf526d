// Round trips through the three programs: vellotap-keyer keys a text with
// noise or hum, vellotap-clean band-passes it, and vellotap decodes both the
// recording as it is and the cleaned copy. bench/clean_sweep.sh runs the
// same over many more recordings.

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/vellotap_output.h"

namespace {

const char* const TEXTS[] = {"CQ CQ DE VELLOTAP K", "PARIS PARIS 73", "QUICK BROWN DOG 1234",
                             "SOS DE K1ABC AR"};

struct round_trip {
    std::string as_it_is;  // the recording's decode
    std::string cleaned;   // the cleaned copy's decode
};

// Keys `text` with the keyer's `options`, cleans it with the cleaner's, and
// decodes both.
round_trip key_clean_decode(const std::string& text, const std::vector<std::string>& keyer,
                            const std::vector<std::string>& clean, const temp_dir& dir)
{
    std::vector<std::string> args = {"-o", "keyed.wav"};
    args.insert(args.end(), keyer.begin(), keyer.end());
    args.push_back(text);
    process_result keyed = run_process(VELLOTAP_KEYER_PATH, args, {}, dir.path);
    if (keyed.exit_code != 0) {
        return {"keyer failed: " + keyed.err, ""};
    }
    args = clean;
    args.insert(args.end(), {"keyed.wav", "cleaned.wav"});
    process_result cleaned = run_process(VELLOTAP_CLEAN_PATH, args, {}, dir.path);
    if (cleaned.exit_code != 0) {
        return {"", "cleaner failed: " + cleaned.err};
    }
    return {vellotap_decode("keyed.wav", dir.path), vellotap_decode("cleaned.wav", dir.path)};
}

struct noisy_recording {
    const char* snr_db;
    int rate;
    double wpm;
    double tone_hz;
};

// Keys `text` as `r` describes, with noise of `seed`, and returns the round trip.
round_trip noisy_round_trip(const noisy_recording& r, int seed, const std::string& text,
                            const temp_dir& dir)
{
    return key_clean_decode(text,
                            {"--snr-db", r.snr_db, "--seed", std::to_string(seed), "--rate",
                             std::to_string(r.rate), "--wpm", number_arg(r.wpm), "--tone",
                             number_arg(r.tone_hz)},
                            {}, dir);
}

// White noise at 12 and 9 dB SNR (in 2500 Hz) turns every decode into
// garbage; after the cleaner each one decodes exactly, at every rate.
TEST(CleanRoundTrip, NoiseAt12And9DecibelsIsRemoved)
{
    temp_dir dir;
    const noisy_recording rows[] = {
        {"12", 8000, 20, 700},   {"12", 11025, 8, 2500}, {"12", 16000, 15, 450},
        {"12", 22050, 40, 1000}, {"12", 32000, 25, 800}, {"12", 44100, 12, 1800},
        {"12", 48000, 30, 400},  {"9", 8000, 28, 1200},  {"9", 11025, 35, 500},
        {"9", 16000, 22, 2000},  {"9", 22050, 18, 900},  {"9", 32000, 40, 1500},
        {"9", 44100, 20, 700},   {"9", 48000, 12, 2500},
    };
    int seed = 0;
    for (const auto& r : rows) {
        const std::string text = TEXTS[++seed % 4];
        SCOPED_TRACE(testing::Message() << "'" << text << "' at " << r.snr_db << " dB, " << r.rate
                                        << " Hz, " << r.wpm << " WPM, tone " << r.tone_hz);
        round_trip result = noisy_round_trip(r, seed, text, dir);
        EXPECT_NE(result.as_it_is, text);
        EXPECT_EQ(result.cleaned, text);
    }
}

// Around 600 Hz, where the wider band's edges still flip the decoder's
// alternating blocks now and then, every recording at 12 dB and at least two
// in three at 9 dB decode exactly.
TEST(CleanRoundTrip, NoiseAround600HzIsRemovedMostly)
{
    temp_dir dir;
    const noisy_recording rows[] = {
        {"12", 8000, 35, 600}, {"12", 22050, 20, 550}, {"12", 48000, 25, 650},
        {"9", 8000, 20, 600},  {"9", 11025, 25, 550},  {"9", 22050, 30, 650},
        {"9", 32000, 15, 580}, {"9", 44100, 18, 620},  {"9", 48000, 22, 600},
    };
    int exact = 0;
    int seed = 100;
    for (const auto& r : rows) {
        const std::string text = TEXTS[++seed % 4];
        SCOPED_TRACE(testing::Message() << "'" << text << "' at " << r.snr_db << " dB, " << r.rate
                                        << " Hz, " << r.wpm << " WPM, tone " << r.tone_hz);
        round_trip result = noisy_round_trip(r, seed, text, dir);
        EXPECT_NE(result.as_it_is, text);
        if (std::string(r.snr_db) == "12") {
            EXPECT_EQ(result.cleaned, text);
        } else {
            exact += result.cleaned == text ? 1 : 0;
        }
    }
    EXPECT_GE(exact, 4) << "of 6 at 9 dB";
}

// At 6 dB the cleaner rescues at least two recordings in three; none decodes
// without it.
TEST(CleanRoundTrip, NoiseAt6DecibelsIsRemovedTwiceInThree)
{
    temp_dir dir;
    const noisy_recording rows[] = {
        {"6", 8000, 20, 700},    {"6", 11025, 25, 1000}, {"6", 16000, 15, 450},
        {"6", 22050, 30, 2000},  {"6", 32000, 18, 800},  {"6", 44100, 22, 1500},
        {"6", 48000, 28, 1200},  {"6", 8000, 12, 2500},  {"6", 44100, 35, 600},
    };
    int exact = 0;
    int seed = 200;
    for (const auto& r : rows) {
        const std::string text = TEXTS[++seed % 4];
        SCOPED_TRACE(testing::Message() << "'" << text << "' at " << r.rate << " Hz, " << r.wpm
                                        << " WPM, tone " << r.tone_hz);
        round_trip result = noisy_round_trip(r, seed, text, dir);
        EXPECT_NE(result.as_it_is, text);
        exact += result.cleaned == text ? 1 : 0;
    }
    EXPECT_GE(3 * exact, 2 * static_cast<int>(std::size(rows))) << exact << " exact";
}

TEST(CleanRoundTrip, HumIsRemoved)
{
    temp_dir dir;
    const struct {
        int rate;
        double tone_hz;
        double wpm;
    } rows[] = {{8000, 700, 20}, {22050, 450, 15}, {44100, 1200, 30}, {48000, 2500, 25}};
    for (const auto& r : rows) {
        const std::string text = "CQ CQ DE VELLOTAP K";
        SCOPED_TRACE(testing::Message() << r.rate << " Hz, tone " << r.tone_hz << ", " << r.wpm << " WPM");
        round_trip result = key_clean_decode(
            text, {"--hum-hz", "50", "--hum-level", "0.3", "--amplitude", "0.7", "--rate",
                   std::to_string(r.rate), "--tone", number_arg(r.tone_hz), "--wpm",
                   number_arg(r.wpm)},
            {}, dir);
        EXPECT_NE(result.as_it_is, text);
        EXPECT_EQ(result.cleaned, text);
    }
}

// A clean recording decodes after cleaning as before: speeds, tones from 400
// to 2500 Hz, rates, widths and channels of the keyer's round trip, and the
// cleaner's own options.
TEST(CleanRoundTrip, CleanRecordingsDecodeAsBefore)
{
    temp_dir dir;
    const std::string text = "PARIS CQ DE VELLOTAP 73";
    const struct {
        double wpm;
        double tone_hz;
        int rate;
        int bits;
        int channels;
        std::vector<std::string> clean;
    } rows[] = {
        {6, 400, 8000, 16, 1, {}},      {9, 550, 11025, 8, 2, {}},
        {13, 600, 12000, 24, 1, {}},    {17, 700, 22050, 32, 2, {}},
        {21, 880, 44100, 16, 1, {}},    {26, 1000, 48000, 8, 1, {}},
        {32, 1250, 96000, 16, 2, {}},   {40, 1500, 16000, 24, 1, {}},
        {40, 1900, 4000, 16, 1, {}},    {35, 2500, 32000, 16, 1, {}},
        {20, 650, 8000, 16, 1, {"--width", "50"}},
        {20, 1000, 44100, 16, 2, {"--width", "400"}},
        {25, 700, 44100, 16, 1, {"--rate", "8000"}},
        {25, 800, 22050, 16, 1, {"--no-optimize"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.wpm << " WPM, tone " << r.tone_hz << ", " << r.rate
                                        << " Hz, " << r.bits << " bits, " << r.channels
                                        << " channels " << testing::PrintToString(r.clean));
        std::vector<std::string> keyer = {"--wpm", number_arg(r.wpm), "--tone",
                                          number_arg(r.tone_hz), "--rate",
                                          std::to_string(r.rate), "--bits",
                                          std::to_string(r.bits), "--channels",
                                          std::to_string(r.channels)};
        if (r.wpm < 8) {
            keyer.insert(keyer.end(), {"--lead-ms", "300"});  // as in the keyer's round trip
        }
        round_trip result = key_clean_decode(text, keyer, r.clean, dir);
        EXPECT_EQ(result.as_it_is, text);
        EXPECT_EQ(result.cleaned, text);
    }
}

// Why the cleaner leaves low tones alone: a clean 300 Hz recording decodes,
// but band-passed (--force) it does not. Left alone, it decodes as before.
TEST(CleanRoundTrip, LowTonesAreLeftAlone)
{
    temp_dir dir;
    const std::string text = "CQ CQ DE VELLOTAP K";
    const std::vector<std::string> keyer = {"--tone", "300", "--wpm", "20"};
    round_trip forced = key_clean_decode(text, keyer, {"--force"}, dir);
    EXPECT_EQ(forced.as_it_is, text);
    EXPECT_NE(forced.cleaned, text);
    round_trip left = key_clean_decode(text, keyer, {}, dir);
    EXPECT_EQ(left.cleaned, text);
}

}  // namespace

namespace {

// A tone above the search band must not be mistaken for the edge of the
// band: the copy is left unfiltered and still decodes.
TEST(CleanRoundTrip, ToneAboveTheSearchBandIsLeftAlone)
{
    temp_dir dir;
    const std::string text = "PARIS PARIS";
    for (const char* rate : {"8000", "22050"}) {
        SCOPED_TRACE(rate);
        round_trip trip = key_clean_decode(text, {"--tone", "3200", "--rate", rate}, {}, dir);
        EXPECT_EQ(trip.as_it_is, text);
        EXPECT_EQ(trip.cleaned, text);
        round_trip forced = key_clean_decode(text, {"--tone", "3200", "--rate", rate}, {"--force"}, dir);
        EXPECT_EQ(forced.cleaned, text);  // --force cannot band-pass an unknown tone
    }
}

}  // namespace
