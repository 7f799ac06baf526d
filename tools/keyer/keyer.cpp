#include "keyer/keyer.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double PI = 3.14159265358979323846;

// The bandwidth over which the signal-to-noise ratio is stated, in Hz. A fixed
// band makes the ratio mean the same at every rate.
constexpr double SNR_BANDWIDTH_HZ = 2500;

// The tone's phase is set afresh at every multiple of this many frames.
constexpr std::int64_t PHASE_RESET_FRAMES = 65536;
static_assert((PHASE_RESET_FRAMES & (PHASE_RESET_FRAMES - 1)) == 0, "a power of two, for the mask");

std::int64_t frame_at(const keying_cursor& cursor)
{
    const keying_timing& t = cursor.timing;
    double frames = t.lead_frames + static_cast<double>(cursor.dot_units) * t.dot_frames +
                    static_cast<double>(cursor.letter_gaps) * t.letter_gap_frames +
                    static_cast<double>(cursor.word_gaps) * t.word_gap_frames;
    return std::llround(frames);
}

// std::round (halves away from zero) for |value| below 2^62, without a call
// into the math library: the fraction left by truncation is exact.
std::int64_t round_to_integer(double value)
{
    auto whole = static_cast<std::int64_t>(value);
    double fraction = value - static_cast<double>(whole);
    if (fraction >= 0.5) {
        ++whole;
    } else if (fraction <= -0.5) {
        --whole;
    }
    return whole;
}

// Loads the elements of `code` (base 4, most significant digit first).
void load_code(std::uint32_t code, keying_cursor* cursor)
{
    int count = 0;
    morse_symbol reversed[MORSE_MAX_ELEMENTS];
    for (; code != 0 && count < MORSE_MAX_ELEMENTS; code /= 4) {
        reversed[count++] = static_cast<morse_symbol>(code % 4);
    }
    for (int i = 0; i < count; ++i) {
        cursor->elements[i] = reversed[count - 1 - i];
    }
    cursor->element_count = count;
    cursor->element_index = 0;
}

// A uniform value in (0, 1]: never 0, so that its logarithm is finite.
double uniform_open(std::uint64_t* state)
{
    return static_cast<double>((splitmix64(state) >> 11) + 1) * 0x1p-53;
}

double gaussian(keyer_synth* synth)
{
    if (synth->have_spare) {
        synth->have_spare = false;
        return synth->spare;
    }
    double radius = std::sqrt(-2.0 * std::log(uniform_open(&synth->noise_state)));
    double angle = 2.0 * PI * uniform_open(&synth->noise_state);
    synth->spare = radius * std::sin(angle);
    synth->have_spare = true;
    return radius * std::cos(angle);
}

// The tone's phasor at `frame`, from the frame index itself.
void seed_phase(const keyer_settings& s, std::int64_t frame, double* c, double* sn)
{
    // An hour in, the count of cycles needs more than the 53 bits of a
    // double to keep its fraction to 1e-12.
    long double cycles = static_cast<long double>(s.tone_hz) * static_cast<long double>(frame) /
                         static_cast<long double>(s.rate_hz);
    double phase = 2.0 * PI * static_cast<double>(cycles - std::floor(cycles));
    *c = std::cos(phase);
    *sn = std::sin(phase);
}

// Key-down frames first .. first + count - 1 of the current element into
// `mono`.
void synthesize_tone(keyer_synth* synth, std::int64_t first, std::int32_t count, double* mono)
{
    const keyer_settings& s = synth->settings;
    const keying_element& e = synth->element;
    const std::int64_t rise = synth->cursor.timing.rise_frames;
    double c = synth->tone_cos;
    double sn = synth->tone_sin;
    for (std::int32_t i = 0; i < count; ++i) {
        std::int64_t frame = first + i;
        // The phase is set from the frame index at the start of each element
        // and at fixed frames, and a rotation carries it in between, so it
        // stays exact over any length and whatever the sizes of the blocks.
        if (frame == e.start_frame || (frame & (PHASE_RESET_FRAMES - 1)) == 0) {
            seed_phase(s, frame, &c, &sn);
        }
        double level = s.amplitude;
        std::int64_t from_start = frame - e.start_frame;
        std::int64_t to_end = e.end_frame - 1 - frame;
        if (from_start < rise) {
            level *= edge_level(from_start, rise);
        } else if (to_end < rise) {
            level *= edge_level(to_end, rise);
        }
        mono[i] = level * sn;
        double next_c = c * synth->step_cos - sn * synth->step_sin;
        sn = sn * synth->step_cos + c * synth->step_sin;
        c = next_c;
    }
    synth->tone_cos = c;
    synth->tone_sin = sn;
}

}  // namespace

keying_timing make_keying_timing(const keyer_settings& settings)
{
    keying_timing t;
    const double rate = settings.rate_hz;
    double dot_seconds = 1.2 / settings.wpm;
    t.dot_frames = dot_seconds * rate;
    if (settings.farnsworth_wpm > 0) {
        double c = settings.wpm;
        double s = settings.farnsworth_wpm;
        double extra_seconds = (60.0 * c - 37.2 * s) / (s * c);
        t.letter_gap_frames = 3.0 * extra_seconds / 19.0 * rate;
        t.word_gap_frames = 7.0 * extra_seconds / 19.0 * rate;
    } else {
        t.letter_gap_frames = 3.0 * t.dot_frames;
        t.word_gap_frames = 7.0 * t.dot_frames;
    }
    t.lead_frames = settings.lead_ms * rate / 1000.0;
    t.tail_frames = settings.tail_ms * rate / 1000.0;
    // No longer than a dot, the shortest element and the shortest gap: the
    // tones of two elements never overlap, and every tone reaches full level.
    double rise_frames = std::min(settings.rise_ms * rate / 1000.0, std::floor(t.dot_frames));
    t.rise_frames = std::llround(rise_frames);
    return t;
}

std::uint32_t key_code(unsigned char byte)
{
    if (byte >= 'a' && byte <= 'z') {
        byte = static_cast<unsigned char>(byte - 'a' + 'A');
    }
    std::uint32_t code = morse_table[byte];
    if (code == 0) {
        if (byte == 138) {
            code = morse_table[154];  // S with caron
        } else if (byte >= 192 && byte <= 222 && byte != 215) {
            code = morse_table[byte + 32];  // 215 is the multiplication sign
        }
    }
    return code;
}

bool is_word_break(unsigned char byte)
{
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

int find_unkeyable_bytes(const unsigned char* text, std::size_t length, unsigned char* bytes)
{
    bool seen[256] = {};
    int count = 0;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char byte = text[i];
        if (!seen[byte] && !is_word_break(byte) && key_code(byte) == 0) {
            seen[byte] = true;
            bytes[count++] = byte;
        }
    }
    return count;
}

void start_keying(const unsigned char* text, std::size_t length, const keying_timing& timing,
                  keying_cursor* cursor)
{
    *cursor = keying_cursor{};
    cursor->text = text;
    cursor->length = length;
    cursor->timing = timing;
}

bool next_element(keying_cursor* cursor, keying_element* element)
{
    while (cursor->element_index >= cursor->element_count) {
        if (cursor->position >= cursor->length) {
            return false;
        }
        unsigned char byte = cursor->text[cursor->position++];
        if (is_word_break(byte)) {
            cursor->word_break_pending = cursor->keyed_any;
            continue;
        }
        std::uint32_t code = key_code(byte);
        if (code == 0) {
            continue;  // skipped without a gap of its own
        }
        if (cursor->keyed_any) {
            if (cursor->word_break_pending) {
                ++cursor->word_gaps;
            } else {
                ++cursor->letter_gaps;
            }
        }
        cursor->keyed_any = true;
        cursor->word_break_pending = false;
        load_code(code, cursor);
    }
    if (cursor->element_index > 0) {
        ++cursor->dot_units;  // the gap between two elements of one character
    }
    element->start_frame = frame_at(*cursor);
    cursor->dot_units += cursor->elements[cursor->element_index] == SYM_DASH ? 3 : 1;
    element->end_frame = frame_at(*cursor) + cursor->timing.rise_frames;
    ++cursor->element_index;
    return true;
}

std::int64_t recording_frame_count(const unsigned char* text, std::size_t length,
                                   const keying_timing& timing)
{
    keying_cursor cursor;
    start_keying(text, length, timing, &cursor);
    keying_element element;
    while (next_element(&cursor, &element)) {
    }
    std::int64_t last_tone_end = frame_at(cursor) + (cursor.keyed_any ? timing.rise_frames : 0);
    return last_tone_end + std::llround(timing.tail_frames);
}

double edge_level(std::int64_t index, std::int64_t rise_frames)
{
    return 0.5 - 0.5 * std::cos(PI * (static_cast<double>(index) + 0.5) /
                                static_cast<double>(rise_frames));
}

double hum_at(const keyer_settings& settings, std::int64_t frame)
{
    if (settings.hum_hz <= 0) {
        return 0;
    }
    long double cycles = static_cast<long double>(settings.hum_hz) * static_cast<long double>(frame) /
                         static_cast<long double>(settings.rate_hz);
    double phase = 2.0 * PI * static_cast<double>(cycles - std::floor(cycles));
    return settings.amplitude * settings.hum_level * std::sin(phase);
}

double noise_sigma(double amplitude, double snr_db, std::int32_t rate_hz)
{
    double signal_power = amplitude * amplitude / 2.0;
    double noise_power_in_band = signal_power / std::pow(10.0, snr_db / 10.0);
    return std::sqrt(noise_power_in_band * (rate_hz / 2.0) / SNR_BANDWIDTH_HZ);
}

std::uint64_t splitmix64(std::uint64_t* state)
{
    std::uint64_t z = (*state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

void start_synthesis(const unsigned char* text, std::size_t length, const keyer_settings& settings,
                     keyer_synth* synth)
{
    *synth = keyer_synth{};
    synth->settings = settings;
    start_keying(text, length, make_keying_timing(settings), &synth->cursor);
    synth->have_element = next_element(&synth->cursor, &synth->element);
    double step = 2.0 * PI * settings.tone_hz / settings.rate_hz;
    synth->step_cos = std::cos(step);
    synth->step_sin = std::sin(step);
    synth->noise_sigma =
        settings.noise ? noise_sigma(settings.amplitude, settings.snr_db, settings.rate_hz) : 0.0;
    synth->noise_state = settings.seed;
}

void synthesize_block(keyer_synth* synth, std::int32_t frame_count, double* samples)
{
    const int channels = synth->settings.channels;
    // The mono signal goes to the end of the block's room first, so that the
    // spread to the channels below never overwrites a value still to be read.
    double* mono = samples + static_cast<std::ptrdiff_t>(frame_count) * (channels - 1);
    std::int32_t done = 0;
    while (done < frame_count) {
        std::int64_t frame = synth->frame + done;
        std::int32_t left = frame_count - done;
        if (!synth->have_element || frame < synth->element.start_frame) {
            std::int64_t silent = synth->have_element ? synth->element.start_frame - frame : left;
            std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(silent, left));
            std::fill(mono + done, mono + done + n, 0.0);
            done += n;
            continue;
        }
        std::int32_t n =
            static_cast<std::int32_t>(std::min<std::int64_t>(synth->element.end_frame - frame, left));
        synthesize_tone(synth, frame, n, mono + done);
        done += n;
        if (frame + n == synth->element.end_frame) {
            synth->have_element = next_element(&synth->cursor, &synth->element);
        }
    }
    const bool hum = synth->settings.hum_hz > 0;
    if (hum) {
        for (std::int32_t i = 0; i < frame_count; ++i) {
            mono[i] += hum_at(synth->settings, synth->frame + i);
        }
    }
    synth->frame += frame_count;

    const bool noisy = synth->noise_sigma > 0;
    if (channels == 1 && !noisy && !hum) {
        return;  // the mono signal is the block
    }
    for (std::int32_t i = 0; i < frame_count; ++i) {
        const double value = mono[i];
        double* frame = samples + static_cast<std::ptrdiff_t>(i) * channels;
        for (int ch = 0; ch < channels; ++ch) {
            frame[ch] = std::clamp(noisy ? value + synth->noise_sigma * gaussian(synth) : value,
                                   -1.0, 1.0);
        }
    }
}

void encode_samples(const double* samples, std::size_t count, int bits, std::uint8_t* out)
{
    switch (bits) {
    case 8:
        for (std::size_t i = 0; i < count; ++i) {
            std::int64_t level = round_to_integer(samples[i] * 32767.0 / 256.0) + 128;
            out[i] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(level, 0, 255));
        }
        break;
    case 16:
        for (std::size_t i = 0; i < count; ++i) {
            auto value = static_cast<std::int16_t>(round_to_integer(samples[i] * 32767.0));
            auto u = static_cast<std::uint16_t>(value);
            out[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
            out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
        }
        break;
    case 24:
        for (std::size_t i = 0; i < count; ++i) {
            auto value = static_cast<std::int32_t>(round_to_integer(samples[i] * 8388607.0));
            auto u = static_cast<std::uint32_t>(value);
            out[3 * i] = static_cast<std::uint8_t>(u & 0xFF);
            out[3 * i + 1] = static_cast<std::uint8_t>((u >> 8) & 0xFF);
            out[3 * i + 2] = static_cast<std::uint8_t>((u >> 16) & 0xFF);
        }
        break;
    default:
        for (std::size_t i = 0; i < count; ++i) {
            auto value = static_cast<std::int32_t>(round_to_integer(samples[i] * 2147483647.0));
            auto u = static_cast<std::uint32_t>(value);
            for (int b = 0; b < 4; ++b) {
                out[4 * i + b] = static_cast<std::uint8_t>((u >> (8 * b)) & 0xFF);
            }
        }
        break;
    }
}
