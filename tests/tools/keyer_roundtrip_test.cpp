// Text keyed by vellotap-keyer and decoded by vellotap must come back as it
// was keyed, across speeds, tones, rates, widths, channels, containers and
// keying edges.

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/vellotap_output.h"

namespace {

struct recording {
    std::string text;
    double wpm;
    double tone_hz;
    int rate_hz;
    int bits;
    int channels;
    bool raw;
    double rise_ms;
    std::vector<std::string> more;  // further keyer options
};

// Keys `r` into a file of `dir` and returns what vellotap decodes from it, or
// a note of what failed.
std::string key_and_decode(const recording& r, const temp_dir& dir)
{
    const std::string name = r.raw ? "keyed.raw" : "keyed.wav";
    std::vector<std::string> args = {"-o",     name,
                                     "--wpm",  number_arg(r.wpm),
                                     "--tone", number_arg(r.tone_hz),
                                     "--rate", std::to_string(r.rate_hz),
                                     "--bits", std::to_string(r.bits),
                                     "--channels", std::to_string(r.channels),
                                     "--rise-ms", number_arg(r.rise_ms)};
    if (r.raw) {
        args.push_back("--raw");
    }
    args.insert(args.end(), r.more.begin(), r.more.end());
    args.push_back(r.text);
    process_result keyed = run_process(VELLOTAP_KEYER_PATH, args, {}, dir.path);
    if (keyed.exit_code != 0) {
        return "keyer failed: " + keyed.err;
    }

    std::vector<std::string> decode_args;
    if (r.raw) {
        decode_args = {"-r", std::to_string(r.rate_hz), std::to_string(r.channels),
                       std::to_string(r.bits)};
    }
    return vellotap_decode(name, dir.path, decode_args);
}

TEST(KeyerRoundTrip, DecodedTextEqualsKeyedText)
{
    temp_dir dir;
    const std::string cq = "CQ CQ DE VELLOTAP K";
    // At 5 WPM a dot lasts 240 ms: a lead of 100 ms would be the shortest
    // gap of the recording and set the decoder's gap thresholds, so the
    // default lead is one dot there; at 3 WPM, 400 ms.
    const struct {
        recording keyed;
        std::string decoded;
    } rows[] = {
        {{cq, 20, 700, 8000, 16, 1, false, 4, {}}, cq},
        {{cq, 20, 700, 8000, 16, 1, false, 0, {}}, cq},
        {{cq, 5, 400, 4000, 8, 1, false, 4, {}}, cq},
        {{"PARIS PARIS", 5, 1900, 4000, 16, 2, true, 0, {}}, "PARIS PARIS"},
        {{"SOS SOS", 3, 700, 8000, 16, 1, false, 4, {}}, "SOS SOS"},
        {{cq, 5, 700, 8000, 16, 1, false, 4, {"--lead-ms", "300"}}, cq},
        {{"SOS SOS", 8, 600, 11025, 24, 1, false, 2, {}}, "SOS SOS"},
        {{"JUMPS OVER THE LAZY DOG", 10, 1000, 16000, 32, 2, false, 5, {}},
         "JUMPS OVER THE LAZY DOG"},
        {{"73 DE K1ABC", 12, 2000, 22050, 8, 2, true, 4, {}}, "73 DE K1ABC"},
        {{"hello world", 15, 850, 44100, 16, 2, false, 3, {}}, "HELLO WORLD"},
        {{"MORSE CODE 1234567890", 18, 1500, 48000, 24, 1, true, 0, {}}, "MORSE CODE 1234567890"},
        {{cq, 25, 500, 96000, 32, 1, false, 4, {}}, cq},
        {{"TEST? OK. A/B", 30, 1200, 96000, 16, 2, true, 6, {}}, "TEST? OK. A/B"},
        {{"PARIS PARIS", 35, 750, 8000, 8, 1, false, 4, {}}, "PARIS PARIS"},
        {{cq, 40, 400, 44100, 32, 2, true, 2, {}}, cq},
        {{cq, 40, 1800, 11025, 16, 1, false, 0, {}}, cq},
        {{cq, 22, 700, 32000, 24, 2, false, 8, {}}, cq},
        // Farnsworth: the elements at --wpm, the gaps of 8 and 18 WPM.
        {{cq, 15, 700, 8000, 16, 1, false, 4, {"--farnsworth", "8"}}, cq},
        {{"PARIS PARIS", 25, 900, 48000, 16, 2, true, 4, {"--farnsworth", "18"}}, "PARIS PARIS"},
        // White noise 25 dB below the tone, over 2500 Hz, at two rates.
        {{cq, 20, 700, 8000, 16, 1, false, 4, {"--snr-db", "25", "--seed", "3"}}, cq},
        {{cq, 20, 700, 48000, 16, 2, false, 4, {"--snr-db", "25"}}, cq},
        // Heavy weighting; noise in a receiver's band; an AGC pumping it.
        {{cq, 20, 700, 8000, 16, 1, false, 4, {"--weight", "0.3"}}, cq},
        {{cq, 18, 650, 12000, 16, 1, false, 4, {"--snr-db", "20", "--noise-band", "450", "850"}}, cq},
        {{cq, 25, 800, 44100, 16, 1, false, 4, {"--snr-db", "25", "--agc", "20"}}, cq},
        // Several bytes share a code and the decoder gives the lowest: X is
        // dash-dot-dot-dash, which is also "*".
        {{"BOX 3X", 20, 700, 8000, 16, 1, false, 4, {}}, "BO* 3*"},
        // An accented capital is keyed with the code of its lower-case form.
        {{"CAF\xC9 \xE9T\xC9", 20, 700, 8000, 16, 1, false, 4, {}}, "CAF\xE9 \xE9T\xE9"},
        {{cq, 20, 700, 8000, 16, 1, false, 4, {"--amplitude", "0.05"}}, cq},
    };
    for (const auto& r : rows) {
        const recording& k = r.keyed;
        SCOPED_TRACE(testing::Message()
                     << "'" << k.text << "' at " << k.wpm << " WPM, " << k.tone_hz << " Hz, "
                     << k.rate_hz << " Hz, " << k.bits << " bits, " << k.channels << " channels, "
                     << (k.raw ? "raw" : "WAVE") << ", edges of " << k.rise_ms << " ms "
                     << testing::PrintToString(k.more));
        EXPECT_EQ(key_and_decode(k, dir), r.decoded);
    }
}

// Every width, channel count, container and kind of edge, each combination
// at another speed, rate and tone.
TEST(KeyerRoundTrip, EveryFormatAtASpreadOfSpeedsRatesAndTones)
{
    temp_dir dir;
    const std::string text = "PARIS CQ DE VELLOTAP 73";
    const double speeds[] = {6, 9, 13, 17, 21, 26, 32, 40};
    const int rates[] = {4000, 8000, 11025, 12000, 22050, 44100, 48000, 96000, 16000};
    const double tones[] = {400, 550, 700, 880, 1000, 1250, 1500, 1750, 1900, 2000};
    int index = 0;
    for (int bits : {8, 16, 24, 32}) {
        for (int channels : {1, 2}) {
            for (bool raw : {false, true}) {
                for (double rise_ms : {0.0, 4.0}) {
                    double wpm = speeds[index % std::size(speeds)];
                    int rate = rates[index % std::size(rates)];
                    double tone = tones[index % std::size(tones)];
                    // The decoder's resampler filters out a tone close to half the
                    // rate: at 4000 Hz, from about 1950 Hz on.
                    if (tone > 0.48 * rate) {
                        tone = 1000;
                    }
                    ++index;
                    // Below 8 WPM a dot is longer than twice the default lead.
                    std::vector<std::string> more;
                    if (wpm < 8) {
                        more = {"--lead-ms", "300"};
                    }
                    recording k = {text, wpm, tone, rate, bits, channels, raw, rise_ms, more};
                    SCOPED_TRACE(testing::Message()
                                 << wpm << " WPM, " << tone << " Hz, " << rate << " Hz, " << bits
                                 << " bits, " << channels << " channels, " << (raw ? "raw" : "WAVE")
                                 << ", edges of " << rise_ms << " ms");
                    EXPECT_EQ(key_and_decode(k, dir), text);
                }
            }
        }
    }
}

// The decoder counts the silence before the first tone as a gap. From about
// six dots on it reads as a word gap, a leading blank; once it is the longest
// gap of the recording, the word threshold grows with it, until the word gaps
// read as letter gaps.
TEST(KeyerRoundTrip, ALongLeadingSilenceWidensTheWordThreshold)
{
    temp_dir dir;
    const std::string cq = "CQ CQ DE VELLOTAP K";
    const struct {
        const char* lead_ms;
        std::string decoded;
    } rows[] = {
        {"100", cq},
        {"300", cq},            // 5 dots of 60 ms
        {"360", " " + cq},      // 6 dots
        {"420", " " + cq},      // 7 dots, as long as a word gap
        {"500", " " + cq},
        {"520", " CQCQDEVELLOTAPK"},
        {"2000", " CQCQDEVELLOTAPK"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("lead of ") + r.lead_ms + " ms");
        recording k = {cq, 20, 700, 8000, 16, 1, false, 4, {"--lead-ms", r.lead_ms}};
        EXPECT_EQ(key_and_decode(k, dir), r.decoded);
    }
}

// The silence after the last tone is classified with the thresholds of the
// rest: a tail as long as a word gap ends the text with a blank.
TEST(KeyerRoundTrip, ALongTailEndsTheTextWithABlank)
{
    temp_dir dir;
    recording k = {"PARIS PARIS", 20, 700, 8000, 16, 1, false, 4, {"--tail-ms", "1000"}};
    EXPECT_EQ(key_and_decode(k, dir), "PARIS PARIS ");
}

}  // namespace
