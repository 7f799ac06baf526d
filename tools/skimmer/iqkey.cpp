// iqkey: keys Morse signals at offsets around 0 Hz as complex baseband (I/Q),
// for the skimmer's tests and benchmarks. Not installed.
//
//   iqkey [--rate HZ] [--seconds S] [--noise-dbfs DB] [--seed N]
//         [--format wav16|wavf32|rf64|cu8|cs16|cf32] [--plan FILE]
//         [--signal OFFSET_HZ WPM LEVEL_DBFS START_S TEXT]... OUTPUT|-
//
// Each signal: a tone at OFFSET_HZ (negative below the centre: e^(2 pi i f t),
// I = cos, Q = sin) of peak LEVEL_DBFS, keyed at WPM from START_S seconds
// with raised-cosine edges of 4 ms. --plan reads signals from FILE, one a
// line: "OFFSET_HZ WPM LEVEL_DBFS START_S JITTER_PERCENT [fade=DB/PERIOD_S]
// [drift=HZ] TEXT..." (from a '#' on, a note): fading DB deep with a cycle of
// PERIOD_S (full level at the start), and a linear drift of HZ over the
// recording. The noise is white and Gaussian, NOISE_DBFS the standard
// deviation of each of I and Q. Output: a two-channel WAVE file (16-bit,
// 32-bit float, or 16-bit RF64 with a ds64 chunk), or raw cu8, cs16, cf32.
// Samples are clipped to full scale. Exit status 0, 1 when the output cannot
// be written or a plan cannot be read, 2 on a bad command line.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/keyer/keyer.h"

namespace {

constexpr std::int64_t BLOCK_FRAMES = 65536;
constexpr double RISE_MS = 4.0;
// Frames between exact recomputations of a drifting tone's phase. In between, the tone turns at a
// fixed step, so a larger value lets the frequency change in coarser stairs and a smaller one
// costs more sines.
constexpr std::int64_t DRIFT_RESEED_FRAMES = 256;

// One signal and its keying state. add_signal sets the text, offset and amplitude, the plan reader
// may set the fading and drift, and start_signals fills the rest once the rate is known.
struct iq_signal {
    std::string text;
    double offset_hz = 0;
    double amplitude = 0;
    double fade_db = 0, fade_period_s = 1;
    double drift_hz = 0;  // over the whole recording
    // The cursor stands just after `element`, which is the element still to be drawn. `have` is
    // false once the text has no more elements, and `element` is not drawn then.
    keying_cursor cursor{};
    keying_element element{};
    bool have = false;
    std::int64_t rise = 0;
};

// Returns the exit status for a bad command line, so that main can print and leave in one
// statement.
int usage(const char* message)
{
    std::fprintf(stderr, "iqkey: %s\n", message);
    return 2;
}

// Appends a signal, or returns false and leaves the list as it was when a value is out of range.
// The keying values are only checked here: the caller keeps them in lists of its own until the
// rate is known.
bool add_signal(std::vector<iq_signal>& signals, double offset_hz, double wpm, double level_dbfs,
                double start_s, double jitter_percent, const std::string& text)
{
    // The tests are written as negated ranges so that a NaN, for which every comparison is false,
    // is refused too.
    if (!(wpm >= 5 && wpm <= 80) || !(start_s >= 0) || !(jitter_percent >= 0 && jitter_percent < 50)) return false;
    signals.emplace_back();
    iq_signal& s = signals.back();
    s.text = text;
    s.offset_hz = offset_hz;
    // Decibels to a linear peak, with full scale at 1: 0 dBFS gives 1.0 and -20 dBFS gives 0.1.
    s.amplitude = std::pow(10.0, level_dbfs / 20.0);
    return true;
}

// Prepares each signal for add_tone. The lists run parallel to `signals`, so entry i of each
// belongs to signal i. It runs after all options are read, since --rate or --seed may follow the
// signals they apply to.
void start_signals(std::vector<iq_signal>& signals, std::int32_t rate, const std::vector<double>& wpm,
                   const std::vector<double>& start_s, const std::vector<double>& jitter, std::uint64_t seed)
{
    for (std::size_t i = 0; i < signals.size(); ++i) {
        iq_signal& s = signals[i];
        keyer_settings k;
        k.wpm = wpm[i];
        k.rate_hz = rate;
        k.rise_ms = RISE_MS;
        // The start time becomes silence ahead of the first element, so element frames count from
        // the start of the recording and add_tone needs no offset per signal.
        k.lead_ms = start_s[i] * 1000.0;
        k.tail_ms = 0;
        k.jitter_percent = jitter[i];
        const keying_timing timing = make_keying_timing(k);
        start_keying(reinterpret_cast<const unsigned char*>(s.text.data()), s.text.size(), timing, &s.cursor);
        if (jitter[i] > 0) {
            keying_variation v;
            v.jitter = jitter[i] / 100.0;
            // The index keeps signals of one run from sharing a jitter pattern: with seed 1 the
            // first signal gets 7919 and the second 7920. The same command line gives the same
            // jitter again.
            v.jitter_seed = seed * 7919 + i;
            vary_keying(v, &s.cursor);
        }
        s.rise = timing.rise_frames;
        // Fetches the first element in advance, because add_tone expects one to be pending. A text
        // that yields none leaves `have` false, and the signal stays silent.
        s.have = next_element(&s.cursor, &s.element);
    }
}

// Adds the keyed tone of `s` over frames first .. first + count - 1.
void add_tone(iq_signal& s, std::int32_t rate, std::int64_t first, std::int64_t count, std::int64_t total_frames,
              double* iq)
{
    const std::int64_t end = first + count;
    const double step = 2.0 * M_PI * s.offset_hz / rate;
    double step_c = std::cos(step), step_s = std::sin(step);
    // Works through the elements that begin before the end of this block. One that begins later
    // stays pending for a following call.
    while (s.have && s.element.start_frame < end) {
        // The part of the element inside this block. An element of frames 60000 to 70000 is drawn
        // as 60000 to 65536 in the first block and 65536 to 70000 in the second.
        const std::int64_t from = std::max(first, s.element.start_frame);
        const std::int64_t to = std::min(end, s.element.end_frame);
        if (from < to) {
            // The phase from the frame index at the start of each run.
            const long double cycles = static_cast<long double>(s.offset_hz) * from / rate;
            // Only the fraction of a cycle is kept, so precision does not fade late in a long
            // recording. At 1000 Hz and 192000 frames per second, frame 288 is 1.5 cycles in,
            // which gives a phase of pi. floor keeps the fraction positive for negative offsets as
            // well.
            const double phase = 2.0 * M_PI * static_cast<double>(cycles - std::floor(cycles));
            double c = std::cos(phase), sn = std::sin(phase);
            for (std::int64_t f = from; f < to; ++f) {
                double level = s.amplitude;
                if (s.fade_db > 0) level *= fade_gain(s.fade_db, s.fade_period_s * rate, 0, f);
                if (s.drift_hz != 0 && (f == from || f % DRIFT_RESEED_FRAMES == 0)) {
                    // Exact at every few frames, turned by the frequency of
                    // the moment in between.
                    const double frames_total = static_cast<double>(std::max<std::int64_t>(total_frames, 1));
                    const double turns = drifting_phase(s.offset_hz, s.drift_hz, frames_total, rate, f);
                    c = std::cos(2.0 * M_PI * turns);
                    sn = std::sin(2.0 * M_PI * turns);
                    // The frequency at this frame, which sets the step until the next exact phase.
                    // With an offset of 1000 Hz and a drift of 10 Hz it is 1005 Hz halfway
                    // through.
                    const double hz = s.offset_hz + s.drift_hz * static_cast<double>(f) / frames_total;
                    step_c = std::cos(2.0 * M_PI * hz / rate);
                    step_s = std::sin(2.0 * M_PI * hz / rate);
                }
                // Distances to the element's own first and last frame, not to those of the part
                // drawn here. An element cut by a block boundary therefore gets no false edge at
                // the cut.
                const std::int64_t from_start = f - s.element.start_frame;
                const std::int64_t to_end = s.element.end_frame - 1 - f;
                // The rise is tested first, so in an element shorter than two rises the frames
                // near both ends follow the rising edge.
                if (from_start < s.rise)
                    level *= edge_level(from_start, s.rise);
                else if (to_end < s.rise)
                    level *= edge_level(to_end, s.rise);
                // Adds to what is there, so signals overlap freely. The caller has to clear the
                // block before the first signal.
                double* p = iq + 2 * (f - first);
                p[0] += level * c;
                p[1] += level * sn;
                // Turns the tone by one frame with a complex multiplication instead of a sine and
                // cosine per frame. `nc` holds the new cosine back because the next line still
                // needs the old one. Rounding errors cannot build up beyond a block, as each run
                // starts from an exact phase.
                const double nc = c * step_c - sn * step_s;
                sn = c * step_s + sn * step_c;
                c = nc;
            }
        }
        // The element goes on in the next block, so it stays pending. Fetching the next one here
        // would lose its remainder and its falling edge.
        if (s.element.end_frame > end) break;
        s.have = next_element(&s.cursor, &s.element);
    }
}

// Writes the low `bytes` bytes of `value`, lowest first, whatever the byte order of the machine:
// 16 in 4 bytes becomes 10 00 00 00 in hex.
void put_le(std::FILE* out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((value >> (8 * i)) & 0xFF), out);
}

// Writes the whole header before any sample, with sizes worked out from `frames`. Nothing is
// patched afterwards, so the output may be a pipe, but the caller has to write exactly that many
// frames.
void write_header(std::FILE* out, const std::string& format, std::int32_t rate, std::int64_t frames)
{
    const bool is_float = format == "wavf32";
    const int bits = is_float ? 32 : 16;
    const std::uint64_t data = static_cast<std::uint64_t>(frames) * 2 * (bits / 8);
    const bool rf64 = format == "rf64";
    std::fwrite(rf64 ? "RF64" : "RIFF", 1, 4, out);
    // The 36 bytes are the WAVE tag (4), the fmt chunk (8 + 16) and the head of the data chunk
    // (8). One second of wav16 at 192000 Hz has 768000 data bytes, so the size is 768036. RF64
    // puts all ones here and keeps the real size in ds64.
    put_le(out, rf64 ? 0xFFFFFFFFu : 36 + data, 4);
    std::fwrite("WAVE", 1, 4, out);
    if (rf64) {
        std::fwrite("ds64", 1, 4, out);
        put_le(out, 28, 4);
        // The second 36 is the ds64 chunk itself: 8 bytes of head and 28 of content, namely three
        // 8-byte sizes and an empty table's 4-byte length.
        put_le(out, 36 + 36 + data, 8);
        put_le(out, data, 8);
        put_le(out, static_cast<std::uint64_t>(frames), 8);
        put_le(out, 0, 4);
    }
    std::fwrite("fmt ", 1, 4, out);
    put_le(out, 16, 4);
    put_le(out, is_float ? 3 : 1, 2);
    put_le(out, 2, 2);
    put_le(out, static_cast<std::uint64_t>(rate), 4);
    put_le(out, static_cast<std::uint64_t>(rate) * 2 * (bits / 8), 4);
    put_le(out, 2 * (bits / 8), 2);
    put_le(out, bits, 2);
    std::fwrite("data", 1, 4, out);
    put_le(out, rf64 ? 0xFFFFFFFFu : data, 4);
}

}  // namespace

int main(int argc, char** argv)
{
    std::int32_t rate = 192000;
    double seconds = 0;
    double noise_dbfs = -1000;
    std::uint64_t seed = 1;
    std::string format = "wav16";
    const char* output = nullptr;
    std::vector<iq_signal> signals;
    std::vector<double> wpm, start, jitter;
    // Adds a signal and its keying values together, and nothing at all when add_signal refuses it.
    // This keeps the lists that start_signals reads in step.
    auto take = [&](double offset, double speed, double level, double at, double jitter_percent, const std::string& text) {
        if (!add_signal(signals, offset, speed, level, at, jitter_percent, text)) return false;
        wpm.push_back(speed);
        start.push_back(at);
        jitter.push_back(jitter_percent);
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // True when n values follow the option. Without them the option matches no branch and ends
        // up in the message about an incomplete option.
        auto need = [&](int n) { return i + n < argc; };
        if (a == "--rate" && need(1)) {
            rate = std::atoi(argv[++i]);
        } else if (a == "--seconds" && need(1)) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--noise-dbfs" && need(1)) {
            noise_dbfs = std::atof(argv[++i]);
        } else if (a == "--seed" && need(1)) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--format" && need(1)) {
            format = argv[++i];
        } else if (a == "--signal" && need(5)) {
            if (!take(std::atof(argv[i + 1]), std::atof(argv[i + 2]), std::atof(argv[i + 3]), std::atof(argv[i + 4]), 0,
                      argv[i + 5]))
                return usage("bad --signal");
            i += 5;
        } else if (a == "--plan" && need(1)) {
            std::ifstream plan(argv[++i]);
            if (!plan) {
                std::fprintf(stderr, "iqkey: cannot read '%s'\n", argv[i]);
                return 1;
            }
            for (std::string row; std::getline(plan, row);) {
                if (row.empty() || row[0] == '#') continue;
                std::istringstream fields(row);
                double offset, speed, level, at, jit;
                std::string text;
                if (!(fields >> offset >> speed >> level >> at >> jit)) return usage("bad plan line");
                double fade_db = 0, fade_period_s = 1, drift_hz = 0;
                for (;;) {
                    fields >> std::ws;
                    // Remembers where the word starts. A word that is no fade= or drift= is the
                    // first of the text, and going back to this place keeps it there.
                    const std::streampos mark = fields.tellg();
                    std::string word;
                    if (!(fields >> word)) break;
                    if (word.rfind("fade=", 0) == 0) {
                        if (std::sscanf(word.c_str(), "fade=%lf/%lf", &fade_db, &fade_period_s) != 2 ||
                            !(fade_db >= 0) || !(fade_period_s > 0))
                            return usage("bad fade= in a plan line");
                    } else if (word.rfind("drift=", 0) == 0) {
                        drift_hz = std::atof(word.c_str() + 6);
                    } else {
                        fields.seekg(mark);
                        break;
                    }
                }
                std::getline(fields >> std::ws, text);
                text = text.substr(0, text.find('#'));  // a note may follow
                if (!take(offset, speed, level, at, jit, text)) return usage("bad plan line");
                // take has just appended this line's signal, so back() is the one these settings
                // belong to.
                signals.back().fade_db = fade_db;
                signals.back().fade_period_s = fade_period_s;
                signals.back().drift_hz = drift_hz;
            }
        } else if (a[0] == '-' && a != "-") {
            return usage(("unknown or incomplete option " + a).c_str());
        } else {
            output = argv[i];
        }
    }
    const bool known = format == "wav16" || format == "wavf32" || format == "rf64" || format == "cu8" ||
                       format == "cs16" || format == "cf32";
    if (output == nullptr || !known || rate < 1000 || rate > 4000000)
        return usage("usage: iqkey [--rate HZ] [--seconds S] [--noise-dbfs DB] [--seed N] [--format F] "
                     "[--plan FILE] [--signal OFFSET WPM DBFS START TEXT]... OUTPUT");
    start_signals(signals, rate, wpm, start, jitter, seed);
    std::int64_t frames = static_cast<std::int64_t>(std::llround(seconds * rate));
    if (seconds <= 0) {
        // To the end of the last signal, and half a second more.
        for (iq_signal& s : signals) {
            // Runs through the elements on copies. The signal's own cursor has to stay at its
            // first element for the rendering below.
            keying_cursor copy = s.cursor;
            keying_element e = s.element;
            std::int64_t last = s.have ? e.end_frame : 0;
            while (next_element(&copy, &e)) last = e.end_frame;
            frames = std::max(frames, last);
        }
        frames += rate / 2;
    }
    std::FILE* out = std::strcmp(output, "-") == 0 ? stdout : std::fopen(output, "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "iqkey: cannot create '%s': %s\n", output, std::strerror(errno));
        return 1;
    }
    if (format.rfind("wav", 0) == 0 || format == "rf64") write_header(out, format, rate, frames);
    const double sigma = noise_dbfs > -999 ? std::pow(10.0, noise_dbfs / 20.0) : 0.0;
    std::uint64_t state = seed;
    // Takes 53 random bits and divides by 2 to the 53rd. The added half keeps the result above 0,
    // where the logarithm below would be infinite.
    auto uniform = [&] { return (static_cast<double>(splitmix64(&state) >> 11) + 0.5) / 9007199254740992.0; };
    std::vector<double> iq(2 * BLOCK_FRAMES);
    std::vector<unsigned char> bytes(2 * BLOCK_FRAMES * 4);
    for (std::int64_t at = 0; at < frames; at += BLOCK_FRAMES) {
        const std::int64_t count = std::min(BLOCK_FRAMES, frames - at);
        std::fill(iq.begin(), iq.end(), 0.0);
        for (iq_signal& s : signals) add_tone(s, rate, at, count, frames, iq.data());
        if (sigma > 0) {
            for (std::int64_t i = 0; i < count; ++i) {
                const double r = std::sqrt(-2.0 * std::log(uniform()));
                const double t = 2.0 * M_PI * uniform();
                iq[2 * i] += sigma * r * std::cos(t);
                iq[2 * i + 1] += sigma * r * std::sin(t);
            }
        }
        std::size_t n = 0;
        for (std::int64_t i = 0; i < 2 * count; ++i) {
            const double v = std::clamp(iq[static_cast<std::size_t>(i)], -1.0, 1.0);
            if (format == "cu8") {
                // Maps -1 to 0 and 1 to 255. Silence falls on 127.5 and is rounded to 128.
                bytes[n++] = static_cast<unsigned char>(std::clamp(std::lround(v * 127.5 + 127.5), 0L, 255L));
            } else if (format == "wavf32" || format == "cf32") {
                float f = static_cast<float>(v);
                std::memcpy(&bytes[n], &f, 4);
                n += 4;
            } else {
                // Scales by 32767 on both sides, so -1 becomes -32767. A value of 0.5 becomes
                // 16384, written as 00 40 in hex.
                const long q = std::clamp(std::lround(v * 32767.0), -32768L, 32767L);
                bytes[n++] = static_cast<unsigned char>(q & 0xFF);
                bytes[n++] = static_cast<unsigned char>((q >> 8) & 0xFF);
            }
        }
        // A short write ends the rendering early. The stream's error flag stays set, and the check
        // after the loop turns it into the message and exit status.
        if (std::fwrite(bytes.data(), 1, n, out) != n) break;
    }
    // Flushes first, since an error such as a full disk may show only when the buffered bytes are
    // written.
    const bool ok = std::fflush(out) == 0 && !std::ferror(out);
    if (out != stdout) std::fclose(out);
    if (!ok) {
        std::fprintf(stderr, "iqkey: cannot write '%s'\n", output);
        return 1;
    }
    return 0;
}
