// The reader on exact synthetic input: key-down and key-up runs of a keyed
// text, with the envelope they came from (the keyed levels through the dot
// average, and a fixed pseudo-random noise), at an SNR where the sequence
// decoder decides.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "listen/code_table.h"
#include "listen/key_levels.h"
#include "listen/listen_reader.h"
#include "listen/sequence_decoder.h"

namespace {

constexpr int DOT = 30;          // envelope samples of a dot
constexpr double RATE_HZ = 500;  // the envelope's rate: a dot of 60 ms, 20 WPM
constexpr double FLOOR = 0.01;
constexpr double NOISE = 0.3;    // noise amplitude (uniform), against a key-down level of 1

double time_of(std::int64_t sample) { return (static_cast<double>(sample) - 0.5) / RATE_HZ; }

// A text keyed at one dot a unit: each character at level 1, those marked in
// `weak` under them at a lower level ('-' 0.9, 'x' 0.4), their marks handed
// at weak_db over the key-up level (the others at 15 dB), with its runs.
struct keyed_text {
    std::vector<double> keyed;     // the key's level, a sample each
    std::vector<float> envelope;   // through the dot average, with noise
    std::vector<listen_run> runs;  // marks and the gaps between them
    std::vector<std::int64_t> ends;  // the sample of each run's end

    keyed_text(const std::string& text, const std::string& weak, double weak_db)
    {
        auto key = [&](int units, double level) { keyed.insert(keyed.end(), static_cast<std::size_t>(units * DOT), level); };
        key(8, 0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == ' ') {
                key(4, 0);  // with the letter gaps either side: 7 units
                continue;
            }
            bool faint = i < weak.size() && weak[i] != ' ';
            double weak_level = !faint ? 1.0 : weak[i] == 'x' ? 0.4 : weak[i] == 'o' ? 0.6 : 0.9;
            std::string code;  // '.' and '-'
            for (int index = 0; index < listen_code_count(); ++index) {
                const char* t = nullptr;
                std::uint32_t c = listen_code_at(index, &t);
                if (t[0] != text[i] || t[1] != '\0') continue;
                std::uint8_t e[LISTEN_MAX_ELEMENTS];
                int n = listen_unpack_code(c, e);
                for (int k = 0; k < n; ++k) code += e[k] != 0 ? '-' : '.';
            }
            for (std::size_t m = 0; m < code.size(); ++m) {
                auto start = static_cast<std::int64_t>(keyed.size());
                key(code[m] == '-' ? 3 : 1, faint ? weak_level : 1.0);
                auto end = static_cast<std::int64_t>(keyed.size());
                if (!runs.empty()) {
                    runs.push_back({false, runs.back().end_s, time_of(start), 0});
                    ends.push_back(start);
                }
                runs.push_back({true, time_of(start), time_of(end), faint ? weak_db : 15.0});
                ends.push_back(end);
                key(m + 1 < code.size() ? 1 : 0, 0);
            }
            key(3 + (text[i + 1] == '\0' ? 40 : 0), 0);
        }
        std::uint32_t state = 12345;
        for (std::size_t i = 0; i < keyed.size(); ++i) {
            double sum = 0;
            for (int k = 0; k < DOT && static_cast<int>(i) - k >= 0; ++k) sum += keyed[i - static_cast<std::size_t>(k)];
            state = state * 1664525U + 1013904223U;
            double noise = NOISE * (2.0 * (state >> 8) / (1U << 24) - 1.0);
            envelope.push_back(static_cast<float>(FLOOR + sum / DOT + noise));
        }
    }
};

// What the reader hands out from the runs of `k`, each handed with the
// envelope heard up to half a dot after it, at an SNR of -6 dB (where the
// sequence decoder decides).
std::string read_text(const keyed_text& k, double mark_level = 0)
{
    std::vector<float> ring(KEY_LEVELS_HISTORY, 0.0F);
    envelope_view view;
    view.history = ring.data();
    view.history_size = KEY_LEVELS_HISTORY;
    view.average_samples = DOT;
    view.rate_hz = RATE_HZ;
    view.clock.work_rate_hz = RATE_HZ;
    view.floor = FLOOR;
    reader_input in;
    in.pitch_hz = 700;
    in.snr_db = -6;
    in.envelope = &view;
    in.mark_level = mark_level;
    std::vector<listened_char> out;
    listen_reader r{};
    reader_reset(&r, &out, false);
    auto hear_to = [&](std::int64_t n) {
        n = std::min<std::int64_t>(n, static_cast<std::int64_t>(k.envelope.size()));
        for (; view.count < n; ++view.count)
            ring[static_cast<std::size_t>(view.count & (KEY_LEVELS_HISTORY - 1))] = k.envelope[static_cast<std::size_t>(view.count)];
    };
    for (std::size_t i = 0; i < k.runs.size(); ++i) {
        hear_to(k.ends[i] + DOT / 2);
        reader_run(&r, k.runs[i], in);
    }
    hear_to(static_cast<std::int64_t>(k.envelope.size()));
    reader_space(&r, k.runs.back().end_s, time_of(view.count), in);
    reader_flush(&r, in);
    std::string text;
    for (const listened_char& item : out) {
        if (item.kind == listened_kind::character) text += item.text;
        if (item.kind == listened_kind::word_gap) text += ' ';
    }
    return text;
}

}  // namespace

TEST(ListenReader, AWeakShortCharacterAmidTextGoesOut)
{
    // The envelope shows a faint E less clearly than the whole of the gate
    // asks (a log-likelihood of 30 against key-up): its one dot is short.
    // Amid clean text, after a character that went out by the whole gate,
    // the gate asks in proportion to the time key-down; a faint E after a
    // word gap, or after a character held back, still waits for the whole.
    struct row {
        const char* name;
        std::string text;
        std::string weak;
        std::string expected;
    };
    const std::vector<row> rows = {
        {"the E of DE", "CQ CQ DE PA3ABC PA3ABC DE W1AW", "       -                -     ",
         "CQ CQ DE PA3ABC PA3ABC DE W1AW"},
        {"an E after a word gap", "CQ CQ DE PA3ABC E PA3ABC", "                -       ",
         "CQ CQ DE PA3ABC PA3ABC"},
        {"an E after a character held back", "CQ CQ DE PA3ABC", "      x-       ", "CQ CQ PA3ABC"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(r.weak.size(), r.text.size());
        keyed_text k(r.text, r.weak, 6);
        EXPECT_EQ(read_text(k), r.expected);
    }
}

TEST(ListenReader, AFaintShortCharacterTheStreamDecoderReadsAmidTextGoesOut)
{
    // Below 0 dB the stream decoder decides (a lead of text first, so that
    // the SNR is followed long enough). A faint E amid the text, between
    // characters that went out clearly, needs as much presence as its one
    // dot allows; after a word gap it needs the whole.
    const std::string lead = "PARIS PARIS PARIS PARIS PARIS PARIS ";
    struct row {
        const char* name;
        std::string text;
        std::string weak;
        std::string expected;
    };
    const std::vector<row> rows = {
        {"the E of DE", "CQ CQ DE PA3ABC PA3ABC DE W1AW K", "       o                o       ",
         "CQ CQ DE PA3ABC PA3ABC DE W1AW"},
        {"an E after a word gap", "CQ CQ DE PA3ABC E PA3ABC K", "                o         ",
         "CQ CQ DE PA3ABC PA3ABC"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(r.weak.size(), r.text.size());
        keyed_text k(lead + r.text, std::string(lead.size(), ' ') + r.weak, 6);
        // The last K only ends the text: what is read up to it is checked.
        std::string text = read_text(k, 1.0);
        EXPECT_EQ(text.substr(0, lead.size() + r.expected.size()), lead + r.expected);
    }
}
