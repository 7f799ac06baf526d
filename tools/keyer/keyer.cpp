/*
 * Turns text into sampled Morse code. A cursor steps through the characters and yields each dot or
 * dash as a start and an end frame; the synthesis renders these as sine tones with shaped edges
 * and adds hum, clicks, noise and fading. start_synthesis sets up a keyer_synth with one cursor
 * per voice and has to come first; synthesize_block then carries on from synth->frame, and
 * encode_samples turns its values into bytes. The state, random streams included, lives in the
 * caller's structures and advances by element or frame, so the result doesn't depend on how a
 * recording is cut into blocks.
 */
#include "tools/keyer/keyer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numbers>

namespace {

constexpr double PI = std::numbers::pi;

// The bandwidth over which the signal-to-noise ratio is stated, in Hz. A fixed
// band makes the ratio mean the same at every rate.
constexpr double SNR_BANDWIDTH_HZ = 2500;

// The tone's phase is set afresh at every multiple of this many frames.
constexpr std::int64_t PHASE_RESET_FRAMES = 65536;
static_assert((PHASE_RESET_FRAMES & (PHASE_RESET_FRAMES - 1)) == 0, "a power of two, for the mask");

// The unrounded frame the keying of `cursor` has reached.
double exact_frame_at(const keying_cursor& cursor)
{
    const keying_timing& t = cursor.timing;
    // Summed in this order, and the jitter last (0 without it), so that a
    // text keyed without variation has the frames it always had.
    double frames = cursor.origin_frames + static_cast<double>(cursor.dot_units) * t.dot_frames +
                    static_cast<double>(cursor.letter_gaps) * t.letter_gap_frames +
                    static_cast<double>(cursor.word_gaps) * t.word_gap_frames +
                    cursor.pause_frames;
    return frames + cursor.jitter_frames;
}

// Rounds only the finished sum, so that rounding errors don't build up: with dots of 480.4 frames,
// ten units end at frame 4804, where ten dots rounded one by one would end at 4800.
std::int64_t frame_at(const keying_cursor& cursor)
{
    return std::llround(exact_frame_at(cursor));
}

// Adds the jitter of one duration of `frames` to `cursor`.
void jitter_duration(keying_cursor* cursor, double frames)
{
    if (cursor->variation.jitter > 0) {
        // The top 53 bits scaled by 2^-52 give [0, 2), and less 1 a uniform value in [-1, 1). With
        // a jitter of 0.1, a dot of 480 frames changes by at most 48. The sum is kept in
        // jitter_frames, so a changed duration moves everything after it too.
        double u = static_cast<double>(splitmix64(&cursor->jitter_state) >> 11) * 0x1p-52 - 1.0;
        cursor->jitter_frames += frames * cursor->variation.jitter * u;
    }
}

// Takes the next piece of text from the cursor's reader. Returns false at
// the end of the text.
bool refill(keying_cursor* cursor)
{
    if (cursor->reader == nullptr) {
        return false;
    }
    const unsigned char* bytes = nullptr;
    std::size_t length = cursor->reader(cursor->reader_context, &bytes);
    if (length == 0) {
        cursor->reader = nullptr;  // never asked again after the end
        return false;
    }
    // The bytes are not copied: the cursor reads them in place until `position` reaches `length`,
    // and only then asks the reader again. They have to stay valid until that next call.
    cursor->text = bytes;
    cursor->length = length;
    cursor->position = 0;
    return true;
}

// std::round (halves away from zero) for |value| below 2^62, without a call
// into the math library: the fraction left by truncation is exact.
std::int64_t round_to_integer(double value)
{
    // The cast truncates toward zero, so the fraction has the sign of the value: -2.5 gives -2 and
    // -0.5, and then -3.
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
    // The digits come out last element first, hence the second loop that turns them round. A code
    // of 6, which is 1 * 4 + 2, yields 2 and then 1, and is stored as 1, 2.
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

// A uniform value in [0, 1).
double uniform(std::uint64_t* state)
{
    return static_cast<double>(splitmix64(state) >> 11) * 0x1p-53;
}

// A uniform value in (0, 1]: never 0, so that its logarithm is finite.
double uniform_open(std::uint64_t* state)
{
    return static_cast<double>((splitmix64(state) >> 11) + 1) * 0x1p-53;
}

// Box-Muller: two uniform values give two independent normal ones, the cosine now and the sine
// kept for the next call. A pair may be split between two blocks, so the spare has to stay in the
// synth along with noise_state.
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
void seed_phase(double tone_hz, std::int32_t rate_hz, std::int64_t frame, double* c, double* sn)
{
    // An hour in, the count of cycles needs more than the 53 bits of a
    // double to keep its fraction to 1e-12.
    long double cycles = static_cast<long double>(tone_hz) * static_cast<long double>(frame) /
                         static_cast<long double>(rate_hz);
    double phase = 2.0 * PI * static_cast<double>(cycles - std::floor(cycles));
    *c = std::cos(phase);
    *sn = std::sin(phase);
}

// Adds key-down frames first .. first + count - 1 of the voice's current
// element to `mono`.
void synthesize_tone(keyer_voice* voice, std::int32_t rate_hz, std::int64_t first,
                     std::int32_t count, double* mono, double* key)
{
    const keying_element& e = voice->element;
    // The cursor stands just past the current element until that has been rendered in full, so its
    // timing is still the one the element was made with, even around a change of speed.
    const std::int64_t rise = voice->cursor.timing.rise_frames;
    double c = voice->tone_cos;
    double sn = voice->tone_sin;
    for (std::int32_t i = 0; i < count; ++i) {
        std::int64_t frame = first + i;
        double edge = 1;
        std::int64_t from_start = frame - e.start_frame;
        // The last frame of the element gives 0, so the fall runs through the same curve as the
        // rise, backwards. With a rise of 0 neither test below holds, and edge_level, which
        // divides by the rise, is not called.
        std::int64_t to_end = e.end_frame - 1 - frame;
        if (from_start < rise) {
            edge = edge_level(from_start, rise);
        } else if (to_end < rise) {
            edge = edge_level(to_end, rise);
        }
        double level = voice->amplitude * edge;
        if (key != nullptr) {
            key[i] = edge;
        }
        if (voice->fade_db > 0) {
            level *= voice_fade_gain(voice, frame);
        }
        if (voice->drift_hz != 0) {
            // A drifting tone has no fixed step to rotate by, so its phase is worked out from the
            // index for each frame, and the stored phasor is left alone.
            double phase = drifting_phase(voice->tone_hz, voice->drift_hz, voice->drift_frames,
                                          rate_hz, frame);
            mono[i] += level * std::sin(2.0 * PI * phase);
            continue;
        }
        // The phase is set from the frame index at the start of each element
        // and at fixed frames, and a rotation carries it in between, so it
        // stays exact over any length and whatever the sizes of the blocks.
        if (frame == e.start_frame || (frame & (PHASE_RESET_FRAMES - 1)) == 0) {
            seed_phase(voice->tone_hz, rate_hz, frame, &c, &sn);
        }
        mono[i] += level * sn;
        // Rotates the phasor by one frame's angle. Both new values need the old pair, so `c` is
        // replaced only after `sn` has been worked out.
        double next_c = c * voice->step_cos - sn * voice->step_sin;
        sn = sn * voice->step_cos + c * voice->step_sin;
        c = next_c;
    }
    // Kept for an element that goes on in the next block, where the first frame is not the
    // element's start and so doesn't seed the phase again.
    voice->tone_cos = c;
    voice->tone_sin = sn;
}

// Adds the keyed tone of `voice` over frames first .. first + count - 1 to
// `mono`, stepping it through its elements, and sets its key level (0 .. 1,
// without the fading) in `key` where it is keyed, when `key` is not null.
void synthesize_voice(keyer_voice* voice, std::int32_t rate_hz, std::int64_t first,
                      std::int32_t count, double* mono, double* key)
{
    std::int32_t done = 0;
    while (done < count && voice->have_element) {
        std::int64_t frame = first + done;
        std::int32_t left = count - done;
        if (frame < voice->element.start_frame) {
            // Skips the silence before the element, or what is left of the block if that is
            // shorter. `mono` and `key` are not written here, so the caller has to clear them
            // first.
            done += static_cast<std::int32_t>(
                std::min<std::int64_t>(voice->element.start_frame - frame, left));
            continue;
        }
        std::int32_t n =
            static_cast<std::int32_t>(std::min<std::int64_t>(voice->element.end_frame - frame, left));
        synthesize_tone(voice, rate_hz, frame, n, mono + done, key == nullptr ? nullptr : key + done);
        done += n;
        // The next element is fetched only when the last frame of this one has been rendered. An
        // element cut by the end of the block stays current, and the next call resumes it from its
        // frame number.
        if (frame + n == voice->element.end_frame) {
            voice->have_element = next_element(&voice->cursor, &voice->element);
        }
    }
}

// A seed of its own for each random part of a recording, from the one seed.
std::uint64_t derived_seed(std::uint64_t seed, std::uint64_t tag)
{
    // The tag keeps the streams apart, so that turning on clicks, say, leaves the jitter and the
    // noise drawn from the same seed as they were.
    std::uint64_t state = seed ^ tag;
    return splitmix64(&state);
}

// These values take part in the seeds: changing one changes that random part of each recording
// made from a given seed. Two equal tags would make two parts run on the same numbers.
constexpr std::uint64_t JITTER_TAG = 0x6A69747465720000u;
constexpr std::uint64_t CLICK_TAG = 0x636C69636B000000u;
constexpr std::uint64_t FADE_TAG = 0x6661646500000000u;
constexpr std::uint64_t PAUSE_TAG = 0x7061757365000000u;

// How fast the AGC draws the noise down when a mark starts: the time
// constant of its attack.
constexpr double AGC_ATTACK_MS = 2;

// The band filter's impulse response is summed over this long for its gain.
constexpr double BAND_GAIN_SECONDS = 2;

// The length of each click.
constexpr double CLICK_SECONDS = 0.001;

// The frames from `after` to the start of the next click: exponentially
// distributed, 1 / clicks_per_s seconds on average.
std::int64_t next_click_start(keyer_synth* synth, std::int64_t after)
{
    // Inverts the exponential distribution. A uniform value of 1 gives a gap of 0, so a click may
    // follow the one before at once, but it can't overlap it, as `after` is that click's end.
    double gap_s = -std::log(uniform_open(&synth->click_state)) / synth->settings.clicks_per_s;
    double gap_frames = gap_s * synth->settings.rate_hz;
    // At a rate of clicks close to 0 the next one may lie past any recording.
    if (gap_frames > 0x1p61) {
        // A start that no block reaches, so that add_clicks stops looking. The limit of 2^61 also
        // keeps llround and the sum below within 64 bits.
        return INT64_MAX;
    }
    return after + std::llround(gap_frames);
}

// Adds the clicks over frames first .. first + count - 1 to `mono`.
void add_clicks(keyer_synth* synth, std::int64_t first, std::int32_t count, double* mono)
{
    const double peak = synth->settings.click_level * synth->settings.amplitude;
    const std::int64_t end = first + count;
    while (synth->click_start < end) {
        // A click may have begun in an earlier block, so only its overlap with this one is added.
        // A click of 48 frames from frame 4090 puts 6 into a block that ends at 4096 and 42 into
        // the next. The decay is counted from click_start and so goes on where it left off.
        const std::int64_t click_end = synth->click_start + synth->click_frames;
        const std::int64_t from = std::max(first, synth->click_start);
        const std::int64_t to = std::min(end, click_end);
        for (std::int64_t frame = from; frame < to; ++frame) {
            // A burst of uniform noise that decays linearly to nothing.
            double u = static_cast<double>(splitmix64(&synth->click_state) >> 11) * 0x1p-52 - 1.0;
            double decay = 1.0 - static_cast<double>(frame - synth->click_start) /
                                     static_cast<double>(synth->click_frames);
            mono[frame - first] += peak * decay * u;
        }
        if (to < click_end) {
            return;  // the click goes on in the next block
        }
        synth->click_start = next_click_start(synth, click_end);
    }
}

// Resets the whole voice and sets up the timing but no text: the caller has to start the cursor's
// keying and fetch the first element afterwards.
void start_voice(const keying_timing& timing, double tone_hz, double amplitude,
                 std::int32_t rate_hz, keyer_voice* voice)
{
    *voice = keyer_voice{};
    voice->cursor.timing = timing;
    voice->tone_hz = tone_hz;
    voice->amplitude = amplitude;
    double step = 2.0 * PI * tone_hz / rate_hz;
    voice->step_cos = std::cos(step);
    voice->step_sin = std::sin(step);
}

}  // namespace

keying_timing make_keying_timing(const keyer_settings& settings)
{
    keying_timing t;
    const double rate = settings.rate_hz;
    // A standard word is 50 dots long, so a dot lasts 60 / (50 * wpm) seconds: at 20 words per
    // minute 0.06 s, or 480 frames at 8000 Hz.
    double dot_seconds = 1.2 / settings.wpm;
    t.dot_frames = dot_seconds * rate;
    if (settings.farnsworth_wpm > 0) {
        double c = settings.wpm;
        double s = settings.farnsworth_wpm;
        // The characters keep the speed wpm, and the gaps stretch until a word takes as long as at
        // farnsworth_wpm. With 20 and 10, (1200 - 372) / 200 = 4.14 s are spread over the 19 gap
        // units of a word: 0.654 s for a letter gap and 1.525 s for a word gap. The 31 units
        // inside characters add 1.86 s, which makes 6 s, or ten words per minute.
        double extra_seconds = (60.0 * c - 37.2 * s) / (s * c);
        t.letter_gap_frames = 3.0 * extra_seconds / 19.0 * rate;
        t.word_gap_frames = 7.0 * extra_seconds / 19.0 * rate;
    } else {
        t.letter_gap_frames = 3.0 * t.dot_frames;
        t.word_gap_frames = 7.0 * t.dot_frames;
    }
    t.weight_frames = settings.weight * t.dot_frames;
    t.lead_frames = settings.lead_ms * rate / 1000.0;
    t.tail_frames = settings.tail_ms * rate / 1000.0;
    // No longer than a dot, the shortest element and the shortest gap (the
    // jitter shortening it at most so): the tones of two elements never
    // overlap, and every tone reaches full level.
    double shortest = settings.jitter_percent > 0
                          ? t.dot_frames * (1.0 - settings.jitter_percent / 100.0)
                          : t.dot_frames;
    if (settings.weight != 0) {
        // Weight of either sign takes its amount from the gap or from the mark, so its size counts
        // here whatever its sign.
        shortest = std::max(0.0, shortest - std::fabs(t.weight_frames));
    }
    // The floor comes before the rounding so that llround can't lift the rise above the limit:
    // with a shortest duration of 100.6 frames the rise is at most 100, not 101.
    double rise_frames = std::min(settings.rise_ms * rate / 1000.0, std::floor(shortest));
    t.rise_frames = std::llround(rise_frames);
    return t;
}

// Returns the Morse code of a byte, or 0 when it can't be keyed. The table is asked first; only a
// byte without an entry tries the lower case of an accented capital, which lies 32 higher: 196
// falls back to 228.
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

// The range from tab to carriage return covers bytes 9 to 13, line feed included. Comparing the
// bytes keeps the result apart from the locale.
bool is_word_break(unsigned char byte)
{
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

// Clears the whole cursor, reader and variation included, so vary_keying has to come after it. The
// text is read in place and has to outlive the cursor's use.
void start_keying(const unsigned char* text, std::size_t length, const keying_timing& timing,
                  keying_cursor* cursor)
{
    *cursor = keying_cursor{};
    cursor->text = text;
    cursor->length = length;
    cursor->timing = timing;
    cursor->origin_frames = timing.lead_frames;
}

void start_keying_from(keying_reader reader, void* context, const keying_timing& timing,
                       const keying_variation& variation, keying_cursor* cursor)
{
    // An empty text makes the first next_element go straight to the reader.
    start_keying(nullptr, 0, timing, cursor);
    cursor->reader = reader;
    cursor->reader_context = context;
    vary_keying(variation, cursor);
}

// To be called before the first next_element: it sets the random states back to their seeds but
// leaves the position and the counts as they are.
void vary_keying(const keying_variation& variation, keying_cursor* cursor)
{
    cursor->variation = variation;
    cursor->jitter_state = variation.jitter_seed;
    cursor->pause_state = variation.pause_seed;
}

// Yields the next dot or dash, loading characters as needed, and returns false at the end of the
// text. Gaps are added only once the following character or element is known, so white space at
// the end adds no time and the cursor stays at the end of the last tone.
bool next_element(keying_cursor* cursor, keying_element* element)
{
    while (cursor->element_index >= cursor->element_count) {
        if (cursor->position >= cursor->length && !refill(cursor)) {
            return false;
        }
        unsigned char byte = cursor->text[cursor->position++];
        if (is_word_break(byte)) {
            // Only marks the gap, so a run of white space counts as one word gap, and white space
            // before the first character as none.
            cursor->word_break_pending = cursor->keyed_any;
            continue;
        }
        // With pauses off the byte goes on to key_code like any other.
        if (byte == PAUSE_BYTE && cursor->variation.pause_max_frames > 0) {
            cursor->word_break_pending = cursor->keyed_any;
            cursor->pause_pending = cursor->keyed_any;
            continue;
        }
        std::uint32_t code = key_code(byte);
        if (code == 0) {
            continue;  // skipped without a gap of its own
        }
        // `characters` counts those already begun: a change at 10 leaves the first ten at the old
        // speed, and the gap before the eleventh has the new one. Bytes that can't be keyed are
        // passed over above and are not counted.
        if (cursor->characters == cursor->variation.change_at_character) {
            // The counts start again where the speed changes.
            cursor->origin_frames = exact_frame_at(*cursor);
            // The time so far now sits in origin_frames, taken with the old timing. Counts left
            // standing would be counted twice, and at the new speed.
            cursor->dot_units = 0;
            cursor->letter_gaps = 0;
            cursor->word_gaps = 0;
            cursor->pause_frames = 0;
            cursor->jitter_frames = 0;
            cursor->timing = cursor->variation.changed_timing;
        }
        if (cursor->keyed_any) {
            if (cursor->pause_pending) {
                // A pause in place of the word gap, never shorter than it.
                const keying_variation& v = cursor->variation;
                double pause = v.pause_min_frames +
                               (v.pause_max_frames - v.pause_min_frames) * uniform(&cursor->pause_state);
                ++cursor->word_gaps;
                // The word gap counted above is already part of the pause, so only the rest is
                // added: a pause of 8000 frames with a word gap of 3360 adds 4640.
                cursor->pause_frames += std::max(0.0, pause - cursor->timing.word_gap_frames);
            } else if (cursor->word_break_pending) {
                ++cursor->word_gaps;
                jitter_duration(cursor, cursor->timing.word_gap_frames);
            } else {
                ++cursor->letter_gaps;
                jitter_duration(cursor, cursor->timing.letter_gap_frames);
            }
        }
        ++cursor->characters;
        cursor->keyed_any = true;
        cursor->word_break_pending = false;
        cursor->pause_pending = false;
        load_code(code, cursor);
    }
    if (cursor->element_index > 0) {
        ++cursor->dot_units;  // the gap between two elements of one character
        jitter_duration(cursor, cursor->timing.dot_frames);
    }
    element->start_frame = frame_at(*cursor);
    const int units = cursor->elements[cursor->element_index] == SYM_DASH ? 3 : 1;
    // The units go in after the start has been taken and before the end is, so both frames come
    // from the same running total.
    cursor->dot_units += units;
    jitter_duration(cursor, units * cursor->timing.dot_frames);
    // The weight is added to the end but not to the cursor, so the gap after the tone pays for it:
    // with dots of 480 frames and a weight of 0.1, the mark grows to 528 and the gap shrinks to
    // 432. The rise is added because the level passes one half in the middle of each edge; a rise
    // of 48 makes 528 frames of tone whose half-level points are 480 apart.
    element->end_frame =
        std::llround(exact_frame_at(*cursor) + cursor->timing.weight_frames) + cursor->timing.rise_frames;
    ++cursor->element_index;
    return true;
}

// The end of the last tone fetched, by the same sum as element->end_frame in next_element; the two
// have to stay alike. A text with nothing to key ends after its lead.
std::int64_t keyed_end_frame(const keying_cursor& cursor)
{
    if (!cursor.keyed_any) {
        return frame_at(cursor);
    }
    return std::llround(exact_frame_at(cursor) + cursor.timing.weight_frames) + cursor.timing.rise_frames;
}

// Steps through the whole text with a cursor of its own, given no variation, so this is the length
// of the plain timing. count_recording_frames takes the variation of a prepared synth into
// account.
std::int64_t recording_frame_count(const unsigned char* text, std::size_t length,
                                   const keying_timing& timing)
{
    keying_cursor cursor;
    start_keying(text, length, timing, &cursor);
    keying_element element;
    while (next_element(&cursor, &element)) {
    }
    return keyed_end_frame(cursor) + std::llround(timing.tail_frames);
}

// Adds to `survey` without clearing it, so a text may be passed in pieces. Each byte that can't be
// keyed is listed once, in the order of first appearance.
void survey_text(const unsigned char* text, std::size_t length, text_survey* survey)
{
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char byte = text[i];
        if (is_word_break(byte)) {
            continue;
        }
        if (key_code(byte) != 0) {
            ++survey->characters;
        } else if (!survey->seen[byte]) {
            survey->seen[byte] = true;
            survey->unkeyable[survey->unkeyable_count++] = byte;
        }
    }
    survey->bytes += length;
}

// A raised cosine taken at the middle of each frame, so it never quite reaches 0 or 1 and the two
// halves mirror each other: a rise of 4 frames gives about 0.04, 0.31, 0.69 and 0.96. rise_frames
// must not be 0.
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

// The deviation of white noise that has the wanted power within SNR_BANDWIDTH_HZ, its total being
// spread evenly up to half the rate. With an amplitude of 0.5, 10 dB and 8000 Hz, the signal has
// 0.125, the noise in the band 0.0125 and in all 4000 / 2500 times that, 0.02, so sigma is about
// 0.141.
double noise_sigma(double amplitude, double snr_db, std::int32_t rate_hz)
{
    double signal_power = amplitude * amplitude / 2.0;
    double noise_power_in_band = signal_power / std::pow(10.0, snr_db / 10.0);
    return std::sqrt(noise_power_in_band * (rate_hz / 2.0) / SNR_BANDWIDTH_HZ);
}

namespace {

// A Butterworth section of quality `q` at `edge_hz`, low-pass or high-pass,
// by the bilinear transform warped at the edge.
keyer_biquad butterworth_section(bool high_pass, double edge_hz, double q, std::int32_t rate_hz)
{
    const double w0 = 2.0 * PI * edge_hz / rate_hz;
    const double cw = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    keyer_biquad f{};
    const double outer = (high_pass ? 1.0 + cw : 1.0 - cw) / 2.0;
    f.b0 = outer / a0;
    f.b1 = (high_pass ? -2.0 : 2.0) * outer / a0;
    f.b2 = outer / a0;
    f.a1 = -2.0 * cw / a0;
    f.a2 = (1.0 - alpha) / a0;
    return f;
}

// One value through `sections` on channel `ch`.
double filter_value(keyer_biquad* sections, int count, int ch, double x)
{
    for (int i = 0; i < count; ++i) {
        keyer_biquad& f = sections[i];
        const double y = f.b0 * x + f.z1[ch];
        // z1 takes the old z2, so it has to be updated first. Each channel has its own memory,
        // which keeps the channels' noise independent.
        f.z1[ch] = f.b1 * x - f.a1 * y + f.z2[ch];
        f.z2[ch] = f.b2 * x - f.a2 * y;
        x = y;
    }
    return x;
}

}  // namespace

// Fills `sections` with the high-pass sections and then the low-pass ones, and returns the factor
// by which they change the power of white noise. `sections` needs room for twice
// KEYER_BAND_SECTIONS.
double design_noise_band(double low_hz, double high_hz, std::int32_t rate_hz,
                         keyer_biquad* sections)
{
    constexpr int order = 2 * KEYER_BAND_SECTIONS;
    for (int k = 0; k < KEYER_BAND_SECTIONS; ++k) {
        // The pole pairs of one Butterworth filter each need a quality of their own. With two
        // sections these are about 1.31 and 0.54; equal ones would not give the flat pass band.
        const double q = 1.0 / (2.0 * std::sin((2 * k + 1) * PI / (2.0 * order)));
        sections[k] = butterworth_section(true, low_hz, q, rate_hz);
        sections[KEYER_BAND_SECTIONS + k] = butterworth_section(false, high_hz, q, rate_hz);
    }
    double power = 0;
    const auto frames = static_cast<std::int64_t>(BAND_GAIN_SECONDS * rate_hz);
    for (std::int64_t n = 0; n < frames; ++n) {
        // Feeds a single 1 and then zeros. The sum of the squared outputs is the power that white
        // noise of variance 1 has after the filter.
        const double y = filter_value(sections, 2 * KEYER_BAND_SECTIONS, 0, n == 0 ? 1.0 : 0.0);
        power += y * y;
    }
    for (int i = 0; i < 2 * KEYER_BAND_SECTIONS; ++i) {
        // The measurement leaves its tail in the filters, which would otherwise leak into the
        // first noise values.
        std::fill(std::begin(sections[i].z1), std::end(sections[i].z1), 0.0);
        std::fill(std::begin(sections[i].z2), std::end(sections[i].z2), 0.0);
    }
    return power;
}

// Moves the state on by a fixed odd step and mixes a copy of it, so each seed works, 0 included,
// and one call always uses up one step.
std::uint64_t splitmix64(std::uint64_t* state)
{
    std::uint64_t z = (*state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

keying_variation make_keying_variation(const keyer_settings& settings, std::int64_t characters)
{
    keying_variation v;
    v.jitter = settings.jitter_percent / 100.0;
    v.jitter_seed = derived_seed(settings.seed, JITTER_TAG);
    if (settings.speed_factor != 1) {
        // A share of the characters, rounded: 0.5 of 101 is 50.5 and gives 51. A share of 1 gives
        // the count itself, which no character reaches, so the speed doesn't change.
        v.change_at_character = std::llround(settings.speed_change_at * static_cast<double>(characters));
        keyer_settings changed = settings;
        changed.wpm = settings.wpm * settings.speed_factor;
        // A farnsworth_wpm of 0 stays 0, so plain spacing stays plain at the new speed.
        changed.farnsworth_wpm = settings.farnsworth_wpm * settings.speed_factor;
        v.changed_timing = make_keying_timing(changed);
    }
    if (settings.pause_max_s > 0) {
        v.pause_min_frames = settings.pause_min_s * settings.rate_hz;
        v.pause_max_frames = settings.pause_max_s * settings.rate_hz;
        v.pause_seed = derived_seed(settings.seed, PAUSE_TAG);
    }
    return v;
}

void start_synthesis(const keyer_text& text, const keyer_settings& settings,
                     const keyer_signal* signals, int signal_count, std::int64_t total_frames,
                     keyer_synth* synth)
{
    *synth = keyer_synth{};
    synth->settings = settings;
    const keying_timing timing = make_keying_timing(settings);
    synth->tail_frames = std::llround(timing.tail_frames);

    keyer_voice& main = synth->voices[0];
    start_voice(timing, settings.tone_hz, settings.amplitude, settings.rate_hz, &main);
    std::int64_t characters = text.characters;
    if (characters < 0) {
        text_survey survey;
        if (text.reader == nullptr) {
            survey_text(text.text, text.length, &survey);
        }
        // A text behind a reader is not surveyed, as that would use it up, so the place of a
        // change of speed depends on the count given in text.characters.
        characters = survey.characters;
    }
    keying_variation variation = make_keying_variation(settings, characters);
    if (text.reader != nullptr) {
        start_keying_from(text.reader, text.reader_context, timing, variation, &main.cursor);
    } else {
        start_keying(text.text, text.length, timing, &main.cursor);
        vary_keying(variation, &main.cursor);
    }
    if (settings.fade_db > 0) {
        main.fade_db = settings.fade_db;
        main.fade_period_frames = settings.fade_period_s * settings.rate_hz;
        std::uint64_t fade_state = derived_seed(settings.seed, FADE_TAG);
        // The first number gives the phase, and the state after it is handed on for the lengths of
        // the wandering cycles.
        main.fade_phase = static_cast<double>(splitmix64(&fade_state) >> 11) * 0x1p-53;
        if (settings.fade_wander > 0) {
            // The first cycle, of the plain length, began before frame 0 by
            // the share of the phase.
            main.fade_wander = settings.fade_wander;
            main.fade_cycle_frames = main.fade_period_frames;
            // With a period of 8000 frames and a phase of 0.25 the cycle began at frame -2000, so
            // frame 0 lies a quarter of the way through, just as it does without wander.
            main.fade_cycle_start = -main.fade_phase * main.fade_period_frames;
            main.fade_state = fade_state;
        }
    }
    // The drift is spread over the length of the recording, which also divides in drifting_phase;
    // without a known length the tone stays steady.
    if (settings.drift_hz != 0 && total_frames > 0) {
        main.drift_hz = settings.drift_hz;
        main.drift_frames = static_cast<double>(total_frames);
    }

    synth->voice_count = 1 + std::min(signal_count, KEYER_MAX_SIGNALS);
    for (int i = 1; i < synth->voice_count; ++i) {
        const keyer_signal& signal = signals[i - 1];
        // The other signals share the rate and the rise time but are keyed evenly, without
        // stretched gaps, jitter or weight. Their start time takes the place of the lead. These
        // are cleared before make_keying_timing, which would otherwise let them shorten the rise.
        keyer_settings own = settings;
        own.wpm = signal.wpm;
        own.farnsworth_wpm = 0;
        own.jitter_percent = 0;
        own.weight = 0;
        own.lead_ms = signal.start_s * 1000.0;
        keyer_voice& voice = synth->voices[i];
        const keying_timing own_timing = make_keying_timing(own);
        start_voice(own_timing, signal.tone_hz,
                    settings.amplitude * std::pow(10.0, signal.level_db / 20.0), settings.rate_hz,
                    &voice);
        start_keying(signal.text, signal.length, own_timing, &voice.cursor);
    }
    for (int i = 0; i < synth->voice_count; ++i) {
        keyer_voice& voice = synth->voices[i];
        // synthesize_voice expects the first element to be at hand, and it can be fetched only now
        // that the text and the variation are set.
        voice.have_element = next_element(&voice.cursor, &voice.element);
    }

    synth->noise_sigma =
        settings.noise ? noise_sigma(settings.amplitude, settings.snr_db, settings.rate_hz) : 0.0;
    if (settings.noise && settings.noise_high_hz > 0) {
        // The whole of the filtered noise has the power that white noise
        // has in 2500 Hz.
        const double gain = design_noise_band(settings.noise_low_hz, settings.noise_high_hz,
                                              settings.rate_hz, synth->band);
        synth->band_sections = 2 * KEYER_BAND_SECTIONS;
        // At a rate of twice the bandwidth the spread factor in noise_sigma is 1, which leaves the
        // power for the band alone. Dividing by the root of the gain makes up for what the filter
        // takes away.
        synth->noise_sigma = noise_sigma(settings.amplitude, settings.snr_db,
                                         static_cast<std::int32_t>(2 * SNR_BANDWIDTH_HZ)) /
                             std::sqrt(gain);
    }
    if (settings.agc_db > 0) {
        const double rate = settings.rate_hz;
        // The share of the remaining distance covered in each frame. An attack of 2 ms at 8000 Hz
        // is 16 frames, so each covers 1 - exp(-1/16), about 6 percent.
        synth->agc_attack = 1.0 - std::exp(-1000.0 / (AGC_ATTACK_MS * rate));
        synth->agc_release = 1.0 - std::exp(-1000.0 / (settings.agc_release_ms * rate));
    }
    synth->noise_state = settings.seed;
    if (settings.clicks_per_s > 0) {
        synth->click_state = derived_seed(settings.seed, CLICK_TAG);
        // At least one frame: the decay in add_clicks divides by this length.
        synth->click_frames = std::max<std::int64_t>(1, std::llround(CLICK_SECONDS * settings.rate_hz));
        synth->click_start = next_click_start(synth, 0);
    } else {
        synth->click_start = INT64_MAX;
    }
}

void start_synthesis(const unsigned char* text, std::size_t length, const keyer_settings& settings,
                     keyer_synth* synth)
{
    keyer_text whole;
    whole.text = text;
    whole.length = length;
    std::int64_t total = -1;
    if (settings.drift_hz != 0) {
        // The drift needs the total length, which is known only after keying the whole text. This
        // first synth is set up without drift, used up by the count and then started afresh.
        start_synthesis(whole, settings, nullptr, 0, -1, synth);
        total = count_recording_frames(synth);
    }
    start_synthesis(whole, settings, nullptr, 0, total, synth);
}

// Runs each voice to the end of its text, so the synth can't be used for sound afterwards and has
// to be started again. The longest voice sets the length.
std::int64_t count_recording_frames(keyer_synth* synth)
{
    std::int64_t end = 0;
    for (int i = 0; i < synth->voice_count; ++i) {
        keyer_voice& voice = synth->voices[i];
        while (voice.have_element) {
            voice.have_element = next_element(&voice.cursor, &voice.element);
        }
        end = std::max(end, keyed_end_frame(voice.cursor));
    }
    return end + synth->tail_frames;
}

// A lower bound while elements are still to come, and exact once each voice has run out. Never
// negative, even when the synthesis has gone past the end.
std::int64_t frames_before_end(const keyer_synth& synth)
{
    // The recording ends a tail after the last tone of any signal, and no
    // earlier than a tail after the end of each element still to come.
    std::int64_t end = 0;
    for (int i = 0; i < synth.voice_count; ++i) {
        const keyer_voice& voice = synth.voices[i];
        end = std::max(end, voice.have_element ? voice.element.end_frame
                                               : keyed_end_frame(voice.cursor));
    }
    return std::max<std::int64_t>(0, end + synth.tail_frames - synth.frame);
}

namespace {

// synthesize_block of at most KEYER_PIECE_FRAMES frames.
void synthesize_piece(keyer_synth* synth, std::int32_t frame_count, double* samples)
{
    const keyer_settings& s = synth->settings;
    const int channels = s.channels;
    // The mono signal goes to the end of the block's room first, so that the
    // spread to the channels below never overwrites a value still to be read.
    double* mono = samples + static_cast<std::ptrdiff_t>(frame_count) * (channels - 1);
    std::fill(mono, mono + frame_count, 0.0);
    // The gain control acts on nothing but the noise, so without noise its key levels aren't
    // needed.
    const bool agc = s.agc_db > 0 && synth->noise_sigma > 0;
    double* key = nullptr;
    if (agc) {
        key = synth->key_level;
        std::fill(key, key + frame_count, 0.0);
    }
    for (int i = 0; i < synth->voice_count; ++i) {
        synthesize_voice(&synth->voices[i], s.rate_hz, synth->frame, frame_count, mono,
                         i == 0 ? key : nullptr);
    }
    const bool hum = s.hum_hz > 0;
    if (hum) {
        for (std::int32_t i = 0; i < frame_count; ++i) {
            mono[i] += hum_at(s, synth->frame + i);
        }
    }
    const bool clicks = s.clicks_per_s > 0;
    if (clicks) {
        add_clicks(synth, synth->frame, frame_count, mono);
    }
    // The steps above take synth->frame as the first frame of the piece, so it moves on only after
    // them; the loop below counts from 0.
    synth->frame += frame_count;

    const bool noisy = synth->noise_sigma > 0;
    // Nothing is left to add or spread. The clamp is skipped as well, which is harmless as long as
    // the amplitude is at most 1.
    if (channels == 1 && !noisy && !hum && !clicks && synth->voice_count == 1) {
        return;  // the mono signal is the block
    }
    for (std::int32_t i = 0; i < frame_count; ++i) {
        // Read before the channels are written, as the last frame lands on its own mono value:
        // with 2 channels and 4 frames the mono values sit at 4 to 7, and frame 3 writes 6 and 7.
        const double value = mono[i];
        double* frame = samples + static_cast<std::ptrdiff_t>(i) * channels;
        double gain = 1;
        if (agc) {
            const double target = key[i];
            // Follows the key level quickly upward and slowly downward, so the noise dips as a
            // mark begins and swells back in the gaps. With agc_db at 20 and the level at 1 the
            // gain is 0.1.
            synth->agc_level += (target - synth->agc_level) *
                                (target > synth->agc_level ? synth->agc_attack : synth->agc_release);
            gain = std::pow(10.0, -s.agc_db * synth->agc_level / 20.0);
        }
        for (int ch = 0; ch < channels; ++ch) {
            double noise = 0;
            if (noisy) {
                // Drawn afresh for each channel, so the channels carry the same signal but
                // different noise.
                noise = synth->noise_sigma * gaussian(synth);
                if (synth->band_sections > 0) {
                    noise = filter_value(synth->band, synth->band_sections, ch, noise);
                }
            }
            frame[ch] = std::clamp(noisy ? value + gain * noise : value, -1.0, 1.0);
        }
    }
}

}  // namespace

// `samples` needs room for frame_count * channels values, interleaved. Each piece spreads its mono
// signal within its own part of the buffer, so finished pieces are not touched.
void synthesize_block(keyer_synth* synth, std::int32_t frame_count, double* samples)
{
    const int channels = synth->settings.channels;
    for (std::int32_t done = 0; done < frame_count;) {
        const std::int32_t n = std::min(KEYER_PIECE_FRAMES, frame_count - done);
        synthesize_piece(synth, n, samples + static_cast<std::ptrdiff_t>(done) * channels);
        done += n;
    }
}

// The level falls from 0 dB to -depth_db in the middle of the cycle and comes back: a depth of 20
// gives a gain of 1 at the start and 0.1 halfway.
double fade_gain(double depth_db, double period_frames, double phase, std::int64_t frame)
{
    double cycles = static_cast<double>(frame) / period_frames + phase;
    double level_db = -depth_db * 0.5 * (1.0 - std::cos(2.0 * PI * (cycles - std::floor(cycles))));
    return std::pow(10.0, level_db / 20.0);
}

// With wander, frames have to be asked for in rising order, because finished cycles are forgotten.
double voice_fade_gain(keyer_voice* voice, std::int64_t frame)
{
    if (voice->fade_wander <= 0) {
        return fade_gain(voice->fade_db, voice->fade_period_frames, voice->fade_phase, frame);
    }
    const auto at = static_cast<double>(frame);
    // Fading is asked for only while a tone sounds, so a long gap may pass over several cycles at
    // once. A period of 8000 and a wander of 0.5 give cycles of 4000 to 12000 frames; a wander
    // below 1 keeps each length above 0. As a cycle starts and ends at 0 dB, cycles of different
    // lengths join without a step.
    while (at >= voice->fade_cycle_start + voice->fade_cycle_frames) {
        voice->fade_cycle_start += voice->fade_cycle_frames;
        voice->fade_cycle_frames = voice->fade_period_frames *
                                   (1.0 + voice->fade_wander * (2.0 * uniform(&voice->fade_state) - 1.0));
    }
    const double share = (at - voice->fade_cycle_start) / voice->fade_cycle_frames;
    const double level_db = -voice->fade_db * 0.5 * (1.0 - std::cos(2.0 * PI * share));
    return std::pow(10.0, level_db / 20.0);
}

// The phase in cycles, in [0, 1), of a tone that moves evenly by drift_hz over drift_frames. The
// halved square is the sum of the growing offset: a tone of 600 Hz with a drift of 10 passes 605
// Hz halfway and ends at 610.
double drifting_phase(double tone_hz, double drift_hz, double drift_frames, std::int32_t rate_hz,
                      std::int64_t frame)
{
    const long double n = static_cast<long double>(frame);
    long double cycles = (static_cast<long double>(tone_hz) * n +
                          static_cast<long double>(drift_hz) * n * n /
                              (2.0L * static_cast<long double>(drift_frames))) /
                         static_cast<long double>(rate_hz);
    return static_cast<double>(cycles - std::floor(cycles));
}

// Writes little-endian PCM of `bits` bits, any size other than 8, 16 or 24 being taken as 32.
// `out` needs count * bits / 8 bytes, and the samples have to lie within -1 to 1, since only the
// 8-bit case clamps.
void encode_samples(const double* samples, std::size_t count, int bits, std::uint8_t* out)
{
    switch (bits) {
    case 8:
        for (std::size_t i = 0; i < count; ++i) {
            // 8-bit samples are unsigned with silence at 128. A sample of 1 rounds to 128 + 128 =
            // 256, one too many, hence the clamp.
            std::int64_t level = round_to_integer(samples[i] * 32767.0 / 256.0) + 128;
            out[i] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(level, 0, 255));
        }
        break;
    case 16:
        for (std::size_t i = 0; i < count; ++i) {
            // Scaling by 32767 keeps both ends alike: -1 gives -32767. A sample of 0.5 gives
            // 16383.5, rounded to 16384, and is written as the bytes 0 and 64.
            auto value = static_cast<std::int16_t>(round_to_integer(samples[i] * 32767.0));
            auto u = static_cast<std::uint16_t>(value);
            out[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
            out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
        }
        break;
    case 24:
        for (std::size_t i = 0; i < count; ++i) {
            auto value = static_cast<std::int32_t>(round_to_integer(samples[i] * 8388607.0));
            // The unsigned copy keeps the two's complement bits, so the low three bytes of a
            // negative value form its 24-bit number.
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

// Renders a whole text into memory. settings.channels has to be 1: the block has room for 4096
// values, and value i is read as frame i.
std::vector<float> key_mono_samples(const std::string& text, const keyer_settings& settings)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::int64_t frames = recording_frame_count(bytes, text.size(), make_keying_timing(settings));
    keyer_synth synth;
    start_synthesis(bytes, text.size(), settings, &synth);
    std::vector<float> samples(static_cast<std::size_t>(frames));
    std::vector<double> block(4096);
    for (std::int64_t done = 0; done < frames;) {
        const auto count = static_cast<std::int32_t>(std::min<std::int64_t>(4096, frames - done));
        synthesize_block(&synth, count, block.data());
        for (std::int32_t i = 0; i < count; ++i) {
            samples[static_cast<std::size_t>(done + i)] = static_cast<float>(block[static_cast<std::size_t>(i)]);
        }
        done += count;
    }
    return samples;
}
