// The span decoder on keyed I/Q bands (made by iqkey): signals on both sides
// of the centre, in the overlaps and on the boundaries between sub-bands, each
// copied once at its own offset; the same items whatever the pieces and the
// threads; its settings' errors.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "skimmer/span_decoder.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

// One signal to key into the band. The offset from the centre is signed, and the text is both what
// iqkey sends and, in the first test, what the decoder must give back.
struct keyed {
    double hz;
    const char* text;
};

// iqkey's cf32 samples of `signals` at `rate`, over noise at -50 dBFS.
std::vector<float> key_band(std::int32_t rate, const std::vector<keyed>& signals)
{
    temp_dir dir;
    std::vector<std::string> args = {"--rate", std::to_string(rate), "--noise-dbfs", "-50", "--format", "cf32"};
    for (std::size_t i = 0; i < signals.size(); ++i) {
        // The values after --signal are built from the index, so no two signals are keyed alike:
        // the third runs 20, 23, 26 and the fifth 0.3, 0.7, 1.1, while -25 is shared.
        args.insert(args.end(), {"--signal", number_arg(signals[i].hz), std::to_string(20 + 3 * i), "-25",
                                 number_arg(0.3 + 0.4 * i), signals[i].text});
    }
    args.push_back(dir.file("band.cf32"));
    process_result made = run_process(VELLOTAP_IQKEY_PATH, args);
    // A gtest ASSERT needs a function returning void, so a failed run is only reported here, with
    // iqkey's error output.
    EXPECT_EQ(made.exit_code, 0) << made.err;
    std::string bytes = read_file(dir.file("band.cf32"));
    // The vector counts floats, two to each I/Q sample, so its size is twice the number of
    // samples. The bytes are copied rather than cast, which keeps clear of alignment and aliasing
    // rules.
    std::vector<float> pairs(bytes.size() / sizeof(float));
    std::memcpy(pairs.data(), bytes.data(), pairs.size() * sizeof(float));
    return pairs;
}

// Runs one decoder over the whole band, `piece` I/Q samples a call, and returns the items in the
// order they were taken. `piece` must be above zero or the feeding loop would not advance.
std::vector<span_item> decode(const span_settings& settings, const std::vector<float>& pairs, std::size_t piece)
{
    span_decoder* d = nullptr;
    EXPECT_EQ(span_decoder_create(settings, &d), span_status::ok);
    std::vector<span_item> items;
    span_item got[64];
    // Takes until a call gives nothing, since more than the 64 items that fit in `got` may be
    // waiting.
    auto take = [&] {
        for (std::size_t n; (n = span_decoder_take(d, got, 64)) > 0;) items.insert(items.end(), got, got + n);
    };
    const std::size_t count = pairs.size() / 2;
    for (std::size_t at = 0; at < count; at += piece) {
        // Positions count I/Q samples, hence the factor 2 into the floats. The last call is cut to
        // what is left: 10000 samples in pieces of 4096 go in as 4096, 4096 and 1808.
        EXPECT_EQ(span_decoder_feed_iq(d, pairs.data() + 2 * at, std::min(piece, count - at)), span_status::ok);
        take();
    }
    // Items that come out only with the flush need one more take, and it has to come before the
    // decoder is destroyed.
    span_decoder_flush(d);
    take();
    span_decoder_destroy(d);
    return items;
}

// Each channel's text and frequency.
std::map<std::uint32_t, std::pair<double, std::string>> texts(const std::vector<span_item>& items)
{
    std::map<std::uint32_t, std::pair<double, std::string>> out;
    for (const span_item& i : items) {
        auto& [hz, text] = out[i.channel];
        // Overwritten by each item, so a channel ends with the frequency of its last one.
        hz = i.hz;
        if (i.item.kind == listened_kind::character) text += i.item.text;
        // An item of another kind becomes a blank, but not at the start or after a blank: K, two
        // such items, then D give "K D".
        if (i.item.kind != listened_kind::character && !text.empty() && text.back() != ' ') text += ' ';
    }
    for (auto& [channel, entry] : out) {
        (void)channel;
        while (!entry.second.empty() && entry.second.back() == ' ') entry.second.pop_back();
    }
    return out;
}

TEST(SpanDecoder, EverySignalOnceAtItsOwnOffset)
{
    // 48 kHz of I/Q: sub-bands own 3 kHz each from -24 kHz, so -21000 and
    // +3000 lie on boundaries, +1700 in an overlap; -3000 is not +3000.
    const std::vector<keyed> signals = {
        {-3000, "CQ DE K1ABC K"}, {3000, "TEST DL1XYZ"}, {-21000, "VVV DE W1AW"},
        {1700, "R R 5NN TU"},     {-15420, "QRZ DE F5ABC"},
    };
    const std::vector<float> pairs = key_band(48000, signals);
    span_settings settings;
    settings.rate_hz = 48000;
    settings.low_hz = -24000;
    settings.high_hz = 24000;
    settings.threads = 2;
    const auto channels = texts(decode(settings, pairs, 4096));
    // The count catches a signal copied twice, or a channel made of noise, even where each
    // expected text is found.
    ASSERT_EQ(channels.size(), signals.size());
    for (const keyed& k : signals) {
        SCOPED_TRACE(k.text);
        int found = 0;
        for (const auto& [channel, entry] : channels) {
            (void)channel;
            // The closest two signals are 1300 Hz apart, so within 15 Hz a channel can match only
            // one of them.
            if (std::abs(entry.first - k.hz) < 15) {
                ++found;
                EXPECT_EQ(entry.second, k.text);
            }
        }
        EXPECT_EQ(found, 1);
    }
}

TEST(SpanDecoder, PiecesAndThreadsChangeNothing)
{
    const std::vector<float> pairs = key_band(96000, {{-9000, "CQ CQ DE OH2XX"}, {6000, "DE G4ABC"}, {12000, "73 TU"}});
    span_settings settings;
    settings.rate_hz = 96000;
    settings.low_hz = -20000;
    settings.high_hz = 20000;
    settings.threads = 1;
    // Up to 1048576 samples a call, about 10.9 s at this rate, on one thread: the reference for
    // the rows below.
    const std::vector<span_item> whole = decode(settings, pairs, 1 << 20);
    // Two empty results would compare equal and prove nothing.
    ASSERT_FALSE(whole.empty());
    struct row {
        std::size_t piece;
        int threads;
    } rows[] = {{1, 1}, {777, 3}, {72000, 2}, {4096, 8}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "pieces of " << r.piece << ", " << r.threads << " threads");
        settings.threads = r.threads;
        const std::vector<span_item> got = decode(settings, pairs, r.piece);
        ASSERT_EQ(got.size(), whole.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].channel, whole[i].channel);
            // Compared exactly, with no tolerance, and item by item, so the order across channels
            // must not depend on the threads either.
            EXPECT_EQ(got[i].hz, whole[i].hz);
            EXPECT_EQ(got[i].item.start_s, whole[i].item.start_s);
            EXPECT_EQ(got[i].item.pitch_hz, whole[i].item.pitch_hz);
            EXPECT_STREQ(got[i].item.text, whole[i].item.text);
        }
    }
}

// Rows sit at or near the limits: 7999 against 8000 Hz, a span of 200000 Hz refused against 192000
// accepted, and an edge of 25000 Hz where half the rate is 24000.
TEST(SpanDecoder, SettingsOutsideTheInputAreRefused)
{
    struct row {
        const char* name;
        std::int32_t rate;
        bool real;
        double low, high;
        int threads;
        span_status status;
    } rows[] = {
        {"I/Q below 8000 Hz", 7999, false, -3000, 3000, 1, span_status::bad_rate},
        {"I/Q above 3.2 MHz", 3200001, false, -3000, 3000, 1, span_status::bad_rate},
        {"wider than 192 kHz", 2400000, false, -100000, 100000, 1, span_status::bad_span},
        {"past half the rate", 48000, false, -20000, 25000, 1, span_status::bad_span},
        {"audio below 0 Hz", 48000, true, -100, 3000, 1, span_status::bad_span},
        {"empty", 48000, false, 1000, 1000, 1, span_status::bad_span},
        {"no threads", 48000, false, -1000, 1000, 0, span_status::bad_threads},
        {"audio at 8000 Hz", 8000, true, 200, 3900, 1, span_status::ok},
        {"rtl_sdr at 2.4 MHz", 2400000, false, -96000, 96000, 2, span_status::ok},
        {"a rate of no small factors", 250007, false, -96000, 96000, 2, span_status::ok},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        span_settings s;
        s.rate_hz = r.rate;
        s.real_input = r.real;
        s.low_hz = r.low;
        s.high_hz = r.high;
        s.threads = r.threads;
        span_decoder* d = nullptr;
        EXPECT_EQ(span_decoder_create(s, &d), r.status);
        // A refused setting must leave the pointer null, so the destroy below is also called with
        // null and has to accept it.
        EXPECT_EQ(d != nullptr, r.status == span_status::ok);
        span_decoder_destroy(d);
    }
}

}  // namespace
