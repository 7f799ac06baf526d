#include "listen/multi_listener.h"
#include "listen/decimator.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <new>
#include <vector>

#include "dsp/spectrum_frame.h"
#include "listen/keying_check.h"
#include "listen/oscillator.h"
#include "listen/peak.h"

// How it works. The input goes through a Hann-windowed FFT of about 85-130 ms
// (bins of at most 12 Hz) every quarter window. Each bin keeps its own noise
// floor in dB, a running 30 % quantile of its power, which a keyed tone (off
// about half the time) does not lift but a steady carrier does. A bin whose
// power, averaged over two frames half a window apart, stands OPEN_DB over its
// floor in a few recent frames, and is the highest of its neighbours, is a
// signal; it opens a channel unless an open channel lies nearer than
// MULTI_LISTENER_MIN_SPACING_HZ (a young one gives way to a louder peak: the
// first frames of a signal are wide), or it never stands over a stronger
// channel near it (the keying sidebands and clicks of a strong signal are
// peaks too, but come and go with it).
//
// A channel mixes its pitch down to 0 Hz, sums the input over D samples (the
// decimation to a rate of at least CHANNEL_MIN_RATE_HZ), low-passes it with
// an 8th-order Butterworth filter of CHANNEL_CUTOFF_HZ and mixes it up to
// CHANNEL_PITCH_HZ, where one listener hears it alone. The listener starts
// shortly before the signal's first sign in the spectrum, from the history.
// A channel that a later check finds never standing over a stronger one near
// it is closed while its items are still held back (CHANNEL_PROBATION_S),
// and they are dropped. Beside channels within SHADOW_RANGE_HZ a channel is
// heard only where it stands over them; its items that start MUTE_AFTER_S
// after it was last heard are dropped.

namespace {

constexpr double OPEN_DB = 14.0;         // over a bin's floor, to open a channel
constexpr double HEARD_DB = 16.0;        // over the floor, the channel's tone is there
constexpr double OPEN_ACTIVITY = 2.5;    // recent frames over OPEN_DB (decaying sum)
constexpr double ACTIVITY_TIME_S = 1.0;  // time constant of that sum
constexpr double QUIET_ACTIVITY = 0.1;   // below it, a bin has had no signal for a while
constexpr double ONSET_MARGIN_S = 0.2;   // a new channel starts this long before its signal
constexpr int HISTORY_FRAMES = 96;       // per-bin excess kept for the keying comparison
constexpr double SIDEBAND_RANGE_HZ = 200.0;
constexpr double SHADOW_RANGE_HZ = 100.0;  // a neighbour's skirt reaches this far
constexpr double ALONE_MARGIN_DB = 3.0;  // over a stronger neighbour: heard alone
constexpr int ALONE_FRAMES = 3;          // frames heard alone that make a signal of its own
constexpr double MUTE_AFTER_S = 3.0;     // a channel's items this long after it was last heard are dropped
constexpr double SHADOW_LEAD_S = 0.2;    // a channel beside a stronger one starts this long before it was first heard alone
constexpr double MASK_DB = 30.0;         // a peak this far below a neighbour is its sideband
constexpr double RECENTRE_DB = 2.0;      // a peak this much louder than a young channel beside it takes its place
constexpr double CHANNEL_PROBATION_S = 3.0;
constexpr double CHANNEL_CUTOFF_HZ = 17.0;
constexpr int CHANNEL_SECTIONS = 4;      // biquads of the channel's Butterworth low-pass: order 8
constexpr double CHANNEL_PITCH_HZ = 1000.0;
constexpr std::int32_t CHANNEL_MIN_RATE_HZ = 8000;  // the listener's own working rate starts near
constexpr double CHANNEL_BAND_HZ = 60.0;  // the listener's search band around its pitch
constexpr double FLOOR_STEP_DB = 0.25;    // quantile tracker step per frame
constexpr double FLOOR_QUANTILE = 0.3;
constexpr double BIN_FLOOR_RANGE_DB = 6.0;  // a bin's floor over the band's, at most
constexpr double FLOOR_CATCH_UP_S = 2.0;  // one-sided this long: the floor jumps
constexpr double FLOOR_JUMP_DB = 2.0;
constexpr double EXCESS_CAP_DB = 60.0;
constexpr double DYNAMIC_RANGE_DB = 50.0;   // nothing this far below the loudest bin counts
constexpr double PEAK_DECAY_DB = 0.02;      // per frame, of the loudest bin's level
constexpr double BAND_FLOOR_SMOOTHING = 0.1;
constexpr std::size_t LISTENER_PIECE = 1024;
constexpr double PARTNER_MIN_HZ = 100;
// A channel whose tone rises and falls with the band's broad amplitude this
// much is a harmonic of a voice (one keyed signal among others: about the
// inverse root of their number).
constexpr double CHANNEL_BROAD_TOGETHER = 0.25;
// Beside a tone that rises and falls with it, a channel's items wait this
// long at most for its marks to prove clean keying (two stations keying
// the same text in step): input seconds from the first item waiting.
constexpr double CHANNEL_CLEAN_HOLD_S = 6.0;
// A partner that falls as it rises this closely (correlation) is the other
// tone of an FSK pair, whose powers sum to a constant: its items are dropped
// however clean the keying looks. Among many keyed stations one that falls
// as another rises by chance correlates by -0.7 at most.
constexpr double CHANNEL_FSK_BELOW = -0.8;

struct biquad {
    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

struct biquad_state {
    double z1 = 0, z2 = 0;
    double run(const biquad& f, double x)
    {
        double y = f.b0 * x + z1;
        z1 = f.b1 * x - f.a1 * y + z2;
        z2 = f.b2 * x - f.a2 * y;
        return y;
    }
};

struct channel {
    std::uint32_t id = 0;
    double hz = 0;
    int bin = 0;  // index into the band's bins
    listener* decoder = nullptr;
    std::int64_t opened_frame = 0;
    std::int64_t heard_frame = 0;
    double opened_s = 0;
    oscillator down, up;
    double sum_re = 0, sum_im = 0;
    std::int32_t summed = 0;
    biquad_state re[CHANNEL_SECTIONS], im[CHANNEL_SECTIONS];
    std::vector<float> pending;          // channel samples not yet fed to the listener
    std::vector<multi_listened> held;    // items held back while on probation
    bool released = false;
    // Whether its tone rises and falls with another in the band (an FSK
    // pair, harmonics): then it is no Morse, and its items are dropped.
    keying_spectrum partners;
    std::vector<multi_listened> waiting;  // released items waiting for the keying to prove clean
    std::int64_t waiting_since = 0;       // frame the first of them began to wait
};

double power_db(double power) { return 10.0 * std::log10(power + 1e-30); }

}  // namespace

struct multi_listener {
    std::int32_t rate_hz = 0;
    multi_listener_settings settings;
    std::size_t fft_size = 0, hop = 0;
    std::int32_t decimation = 1, channel_rate_hz = 0;
    // Where a channel's signal is put for its listener: CHANNEL_PITCH_HZ,
    // moved to the middle of a bin of that listener's spectrum, whose floor
    // comes from its narrow band alone.
    double channel_pitch_hz = CHANNEL_PITCH_HZ;
    spectrum_frame spectrum;  // frames of fft_size samples
    std::vector<float> ring;  // the input, for the spectrum and a new channel's start
    std::size_t ring_mask = 0;
    std::int64_t fed = 0, next_frame_end = 0, frames = 0;
    std::int64_t history_samples = 0;
    int bin_low = 0, bins = 0;
    double peak_db = -300, band_floor_db = -300;
    std::vector<double> levels;
    std::vector<double> floor_db, power, power_before, power_two_before, smooth_db, activity;
    std::vector<std::int32_t> run_above, run_below;
    std::vector<std::int64_t> quiet_frame;  // per bin: the last frame without recent hits
    std::vector<float> excess;  // HISTORY_FRAMES x bins, a ring by frame
    double activity_decay = 0;
    std::int32_t catch_up_frames = 0, silence_frames = 0, probation_frames = 0;
    biquad lowpass[CHANNEL_SECTIONS];
    std::vector<channel*> channels;
    std::uint32_t next_id = 1;
    std::deque<multi_listened> out;
    bool heard = false;
    std::vector<int> candidates;
    int partner_min_bins = 1;  // bins from a channel where its partners begin (about 100 Hz)
    std::vector<float> clean;  // a piece of the input, sanitised
    std::int64_t samples_clipped = 0;
};

namespace {

double frame_time_s(const multi_listener& m, std::int64_t frame_end_sample)
{
    return static_cast<double>(m.settings.first_sample + frame_end_sample) / m.rate_hz;
}

// Input time at the end of frame `frame` (0 first).
double frame_end_s(const multi_listener& m, std::int64_t frame)
{
    return frame_time_s(m, static_cast<std::int64_t>(m.fft_size) + frame * static_cast<std::int64_t>(m.hop));
}

void design_lowpass(multi_listener& m)
{
    // The sections of the channel's Butterworth filter, by the bilinear
    // transform with the cutoff prewarped.
    for (int k = 0; k < CHANNEL_SECTIONS; ++k) {
        double q = 1.0 / (2.0 * std::sin((2 * k + 1) * M_PI / (4.0 * CHANNEL_SECTIONS)));
        double w0 = 2.0 * M_PI * CHANNEL_CUTOFF_HZ / m.channel_rate_hz;
        double alpha = std::sin(w0) / (2.0 * q);
        double c = std::cos(w0);
        double a0 = 1.0 + alpha;
        m.lowpass[k] = {(1.0 - c) / 2.0 / a0, (1.0 - c) / a0, (1.0 - c) / 2.0 / a0,
                        -2.0 * c / a0, (1.0 - alpha) / a0};
    }
}

// The items of a released channel that wait go out when its tone stands
// alone in the band or its keying is clean; they are dropped when it has a
// partner (one that falls as it rises, or rises with it) while its keying
// does not prove clean within CHANNEL_CLEAN_HOLD_S (at_end: now), and at
// once beside the other tone of an FSK pair.
void settle(multi_listener& m, channel& c, bool at_end)
{
    if (c.waiting.empty()) return;
    keying_partner p = keying_spectrum_partner(&c.partners);
    bool drop = p == keying_partner::opposite && c.partners.lowest < CHANNEL_FSK_BELOW;
    if (!drop && p != keying_partner::none && p != keying_partner::unknown && !listener_keying_clean(c.decoder)) {
        double waited_s = static_cast<double>(m.frames - c.waiting_since) * static_cast<double>(m.hop) / m.rate_hz;
        if (!at_end && waited_s <= CHANNEL_CLEAN_HOLD_S) return;
        drop = true;
    }
    if (!drop)
        for (const multi_listened& item : c.waiting) {
            if (item.item.kind == listened_kind::character) m.heard = true;
            m.out.push_back(item);
        }
    c.waiting.clear();
}

void wait_for_keying(channel& c, const multi_listened& item, std::int64_t frame)
{
    if (c.waiting.empty()) c.waiting_since = frame;
    c.waiting.push_back(item);
}

void take_from_listener(multi_listener& m, channel& c)
{
    listened_char items[64];
    for (;;) {
        std::size_t n = listener_take(c.decoder, items, 64);
        double heard_s = frame_end_s(m, c.heard_frame - 1);
        for (std::size_t i = 0; i < n; ++i) {
            multi_listened item{c.id, c.hz, items[i]};
            // What a channel "hears" long after its tone was last seen is its
            // neighbours' keying clicks.
            if (item.item.start_s > heard_s + MUTE_AFTER_S) continue;
            if (item.item.pitch_hz > 0) item.item.pitch_hz += c.hz - m.channel_pitch_hz;
            if (!c.released)
                c.held.push_back(item);
            else
                wait_for_keying(c, item, m.frames);
        }
        if (n < 64) break;
    }
    settle(m, c, false);
}

void feed_listener(multi_listener& m, channel& c)
{
    if (!c.pending.empty()) listener_feed(c.decoder, c.pending.data(), c.pending.size());
    c.pending.clear();
    take_from_listener(m, c);
}

void release(multi_listener& m, channel& c, bool at_end)
{
    c.released = true;
    for (const multi_listened& item : c.held) wait_for_keying(c, item, m.frames);
    c.held.clear();
    settle(m, c, at_end);
}

// Runs one input sample through the channel's mixer, decimation and filter.
inline void channel_push(multi_listener& m, channel& c, float x)
{
    c.sum_re += x * c.down.re;
    c.sum_im -= x * c.down.im;
    c.down.advance();
    if (++c.summed < m.decimation) return;
    double re = c.sum_re / m.decimation, im = c.sum_im / m.decimation;
    c.sum_re = c.sum_im = 0;
    c.summed = 0;
    for (int k = 0; k < CHANNEL_SECTIONS; ++k) {
        re = c.re[k].run(m.lowpass[k], re);
        im = c.im[k].run(m.lowpass[k], im);
    }
    c.pending.push_back(static_cast<float>(2.0 * (re * c.up.re - im * c.up.im)));
    c.up.advance();
    if (c.pending.size() >= LISTENER_PIECE) feed_listener(m, c);
}

void close_channel(multi_listener& m, std::size_t index, bool duplicate)
{
    channel* c = m.channels[index];
    if (!duplicate) {
        feed_listener(m, *c);
        listener_flush(c->decoder);
        take_from_listener(m, *c);
        release(m, *c, true);
    }
    listener_destroy(c->decoder);
    delete c;
    m.channels.erase(m.channels.begin() + static_cast<std::ptrdiff_t>(index));
}

// Frames of the last HISTORY_FRAMES in which bin `b` stood `level_db` over
// its floor and ALONE_MARGIN_DB over the stronger bin `a`. What leaks from
// `a` (its window's skirt, widened by its keying) never stands over `a`
// itself; another signal does whenever it keys while `a` is up.
int frames_heard_alone(const multi_listener& m, int a, int b, double level_db)
{
    int n = static_cast<int>(std::min<std::int64_t>(m.frames, HISTORY_FRAMES));
    int alone = 0;
    for (int f = 0; f < n; ++f) {
        std::size_t row = static_cast<std::size_t>(f * m.bins);
        float own = m.excess[row + static_cast<std::size_t>(b)];
        float other = m.excess[row + static_cast<std::size_t>(a)];
        if (a > 0) other = std::max(other, m.excess[row + static_cast<std::size_t>(a - 1)]);
        if (a + 1 < m.bins) other = std::max(other, m.excess[row + static_cast<std::size_t>(a + 1)]);
        if (own >= level_db && own >= other + ALONE_MARGIN_DB) ++alone;
    }
    return alone;
}

// The loudest recent excess of a bin, in dB.
double recent_peak_db(const multi_listener& m, int bin)
{
    int n = static_cast<int>(std::min<std::int64_t>(m.frames, HISTORY_FRAMES));
    float peak = 0;
    for (int f = 0; f < n; ++f) peak = std::max(peak, m.excess[static_cast<std::size_t>(f * m.bins + bin)]);
    return peak;
}

// The highest smoothed excess within one bin of `bin`.
double heard_db(const multi_listener& m, int bin)
{
    double best = m.smooth_db[static_cast<std::size_t>(bin)];
    if (bin > 0) best = std::max(best, m.smooth_db[static_cast<std::size_t>(bin - 1)]);
    if (bin + 1 < m.bins) best = std::max(best, m.smooth_db[static_cast<std::size_t>(bin + 1)]);
    return best;
}

// The loudest bin within one bin of `bin` in history row `row`, in dB over
// its floor.
float excess_near(const multi_listener& m, std::size_t row, int bin)
{
    float best = m.excess[row + static_cast<std::size_t>(bin)];
    if (bin > 0) best = std::max(best, m.excess[row + static_cast<std::size_t>(bin - 1)]);
    if (bin + 1 < m.bins) best = std::max(best, m.excess[row + static_cast<std::size_t>(bin + 1)]);
    return best;
}

// The loudest open channel within SIDEBAND_RANGE_HZ of `hz` that is louder
// than bin `bin`, other than `self`; nullptr when there is none.
const channel* shadow_of(const multi_listener& m, const channel* self, double hz, int bin)
{
    const channel* loudest = nullptr;
    double loudest_db = recent_peak_db(m, bin);
    for (const channel* o : m.channels) {
        if (o == self || std::abs(o->hz - hz) > SIDEBAND_RANGE_HZ) continue;
        double peak = recent_peak_db(m, o->bin);
        if (peak > loudest_db) {
            loudest = o;
            loudest_db = peak;
        }
    }
    return loudest;
}

// The earliest frame of the history in which bin `b` was heard alone beside
// the stronger bin `a` (see frames_heard_alone), or -1.
std::int64_t first_frame_heard_alone(const multi_listener& m, int a, int b, double level_db)
{
    std::int64_t n = std::min<std::int64_t>(m.frames, HISTORY_FRAMES);
    for (std::int64_t f = m.frames - n; f < m.frames; ++f) {
        std::size_t row = static_cast<std::size_t>(f % HISTORY_FRAMES) * static_cast<std::size_t>(m.bins);
        float own = m.excess[row + static_cast<std::size_t>(b)];
        if (own >= level_db && own >= excess_near(m, row, a) + ALONE_MARGIN_DB) return f;
    }
    return -1;
}

listener_status open_channel(multi_listener& m, int bin, double hz, const channel* shadow)
{
    channel* c = new (std::nothrow) channel;
    if (c == nullptr) return listener_status::out_of_memory;
    try {
        c->pending.reserve(LISTENER_PIECE);
        m.channels.reserve(m.channels.size() + 1);
        keying_spectrum_init(&c->partners, m.bins, static_cast<double>(m.rate_hz) / static_cast<double>(m.hop));
        c->partners.min_series = 2;
        c->partners.broad_together = CHANNEL_BROAD_TOGETHER;
    } catch (const std::bad_alloc&) {
        delete c;
        return listener_status::out_of_memory;
    }
    // Start shortly before the signal's first sign in the spectrum (the end
    // of the last frame in which its bins were quiet), within the history, at
    // an input index that the decimation divides.
    std::int64_t quiet = m.quiet_frame[static_cast<std::size_t>(bin)];
    if (bin > 0) quiet = std::max(quiet, m.quiet_frame[static_cast<std::size_t>(bin - 1)]);
    if (bin + 1 < m.bins) quiet = std::max(quiet, m.quiet_frame[static_cast<std::size_t>(bin + 1)]);
    std::int64_t onset = quiet * static_cast<std::int64_t>(m.hop) - static_cast<std::int64_t>(ONSET_MARGIN_S * m.rate_hz);
    // Beside a stronger signal, whose skirt lights these bins too: shortly
    // before the first frame in which this one was heard alone.
    if (shadow != nullptr) {
        std::int64_t alone = first_frame_heard_alone(m, shadow->bin, bin, OPEN_DB);
        if (alone >= 0)
            onset = std::max(onset, alone * static_cast<std::int64_t>(m.hop) -
                                        static_cast<std::int64_t>(SHADOW_LEAD_S * m.rate_hz));
    }
    std::int64_t oldest = std::max<std::int64_t>(0, m.fed - static_cast<std::int64_t>(m.ring.size()));
    std::int64_t start = std::max({oldest, m.fed - m.history_samples, onset});
    std::int64_t absolute = m.settings.first_sample + start;
    std::int64_t misalign = absolute % m.decimation;
    if (misalign != 0) start += m.decimation - misalign;
    if (start > m.fed) start = m.fed;

    listener_settings ls;
    ls.band_low_hz = m.channel_pitch_hz - CHANNEL_BAND_HZ;
    ls.band_high_hz = m.channel_pitch_hz + CHANNEL_BAND_HZ;
    ls.tone_hz = m.channel_pitch_hz;
    ls.floor_band_hz = 0;  // the channel's band only: beyond it lies its filter
    ls.narrow_channel = true;
    ls.first_sample = (m.settings.first_sample + start) / m.decimation;
    listener_status status = listener_create_for_channel(m.channel_rate_hz, ls, &c->decoder);
    if (status != listener_status::ok) {
        delete c;
        return status;
    }
    c->id = m.next_id++;
    c->hz = hz;
    c->bin = bin;
    c->opened_frame = m.frames;
    c->heard_frame = m.frames;
    c->opened_s = frame_time_s(m, m.fed);
    c->down.set(hz, m.rate_hz);
    c->up.set(m.channel_pitch_hz, m.channel_rate_hz);
    m.channels.push_back(c);
    for (std::int64_t i = start; i < m.fed; ++i)
        channel_push(m, *c, m.ring[static_cast<std::size_t>(i) & m.ring_mask]);
    feed_listener(m, *c);
    return listener_status::ok;
}

// CHANNEL_PITCH_HZ moved to the middle of the nearest bin of the spectrum a
// listener at `channel_rate_hz` looks at (its frames as tone_finder_init
// sizes them).
double centred_pitch_hz(std::int32_t channel_rate_hz)
{
    double work_rate = decimated_rate(channel_rate_hz);
    int size = 64;
    while (size < 0.025 * work_rate) size *= 2;
    double bin_hz = work_rate / size;
    return std::round(CHANNEL_PITCH_HZ / bin_hz) * bin_hz;
}

listener_status analyse_band_frame(multi_listener& m)
{
    std::size_t first = static_cast<std::size_t>(m.fed - static_cast<std::int64_t>(m.fft_size)) & m.ring_mask;
    const float* power = spectrum_frame_analyse_ring(&m.spectrum, m.ring.data(), m.ring.size(), first);

    // The floor of the whole band: the 30 % quantile of this frame's levels,
    // smoothed; with the loudest level less the dynamic range, a lower bound
    // for each bin's own floor (for a start after digital silence, and for
    // a recording without noise).
    std::size_t row = static_cast<std::size_t>(m.frames % HISTORY_FRAMES) * static_cast<std::size_t>(m.bins);
    double loudest = -300;
    for (int k = 0; k < m.bins; ++k) {
        double level = power_db(power[m.bin_low + k]);
        m.levels[static_cast<std::size_t>(k)] = level;
        loudest = std::max(loudest, level);
    }
    m.peak_db = std::max(loudest, m.peak_db - PEAK_DECAY_DB);
    auto quantile = m.levels.begin() + static_cast<std::ptrdiff_t>(FLOOR_QUANTILE * m.bins);
    std::nth_element(m.levels.begin(), quantile, m.levels.end());
    if (m.frames == 0) {
        m.band_floor_db = *quantile;
        std::fill(m.floor_db.begin(), m.floor_db.end(), *quantile);
    } else {
        m.band_floor_db += BAND_FLOOR_SMOOTHING * (*quantile - m.band_floor_db);
    }
    double lowest_floor = std::max(m.band_floor_db, m.peak_db - DYNAMIC_RANGE_DB);
    for (int k = 0; k < m.bins; ++k) {
        std::size_t i = static_cast<std::size_t>(k);
        double p = power[m.bin_low + k];
        double level = power_db(p);
        double& tracked = m.floor_db[i];
        if (level > tracked) {
            tracked += FLOOR_STEP_DB * FLOOR_QUANTILE;
            m.run_below[i] = 0;
            if (++m.run_above[i] > m.catch_up_frames) tracked += FLOOR_JUMP_DB;
        } else {
            tracked -= FLOOR_STEP_DB * (1.0 - FLOOR_QUANTILE);
            m.run_above[i] = 0;
            if (++m.run_below[i] > m.catch_up_frames) tracked -= FLOOR_JUMP_DB;
        }
        tracked = std::min(tracked, m.band_floor_db + BIN_FLOOR_RANGE_DB);
        double fl = std::max(tracked, lowest_floor);
        m.power_two_before[i] = m.power_before[i];
        m.power_before[i] = m.power[i];
        m.power[i] = p;
        m.smooth_db[i] = power_db(0.5 * (p + m.power_two_before[i])) - fl;
        double excess = std::clamp(level - fl, 0.0, EXCESS_CAP_DB);
        m.excess[row + i] = static_cast<float>(excess);
        m.activity[i] = m.activity[i] * m.activity_decay + (m.smooth_db[i] >= OPEN_DB ? 1.0 : 0.0);
        if (m.activity[i] < QUIET_ACTIVITY) m.quiet_frame[i] = m.frames;
    }
    ++m.frames;

    // Channels: heard, silent, or the same signal as a stronger one near.
    std::size_t last_row = static_cast<std::size_t>((m.frames - 1) % HISTORY_FRAMES) * static_cast<std::size_t>(m.bins);
    for (channel* c : m.channels) {
        // Beside other channels, only what stands over them counts: their
        // skirts light this one's bins too.
        bool heard = heard_db(m, c->bin) >= HEARD_DB;
        float own = excess_near(m, last_row, c->bin);
        for (const channel* o : m.channels) {
            if (!heard) break;
            if (o != c && std::abs(o->hz - c->hz) <= SHADOW_RANGE_HZ)
                heard = own >= excess_near(m, last_row, o->bin) + ALONE_MARGIN_DB;
        }
        if (heard) c->heard_frame = m.frames;
        keying_spectrum_frame(&c->partners, power + m.bin_low, c->bin, m.partner_min_bins);
        feed_listener(m, *c);
    }
    for (std::size_t i = m.channels.size(); i-- > 0;) {
        if (m.frames - m.channels[i]->heard_frame > m.silence_frames) close_channel(m, i, false);
    }
    for (std::size_t i = m.channels.size(); i-- > 0;) {
        channel& c = *m.channels[i];
        if (c.released) continue;
        bool duplicate = false;
        if (m.frames - c.opened_frame >= HISTORY_FRAMES / 2) {
            for (const channel* o : m.channels) {
                if (o == &c || std::abs(o->hz - c.hz) > SIDEBAND_RANGE_HZ) continue;
                double peak = recent_peak_db(m, o->bin), own = recent_peak_db(m, c.bin);
                if (peak <= own) continue;
                if (own < peak - MASK_DB || frames_heard_alone(m, o->bin, c.bin, OPEN_DB) < ALONE_FRAMES) {
                    duplicate = true;
                    break;
                }
            }
        }
        if (duplicate)
            close_channel(m, i, true);
        else if (m.frames - c.opened_frame >= m.probation_frames)
            release(m, c, false);
    }

    // New signals, the strongest first.
    m.candidates.clear();
    for (int k = 2; k + 2 < m.bins; ++k) {
        double s = m.smooth_db[static_cast<std::size_t>(k)];
        if (s < OPEN_DB) continue;
        bool peak = true;
        for (int j = k - 2; j <= k + 2 && peak; ++j)
            if (j != k && m.smooth_db[static_cast<std::size_t>(j)] > s) peak = false;
        if (!peak) continue;
        double act = std::max({m.activity[static_cast<std::size_t>(k - 1)], m.activity[static_cast<std::size_t>(k)],
                               m.activity[static_cast<std::size_t>(k + 1)]});
        if (act >= OPEN_ACTIVITY) m.candidates.push_back(k);
    }
    std::sort(m.candidates.begin(), m.candidates.end(), [&](int a, int b) {
        double sa = m.smooth_db[static_cast<std::size_t>(a)], sb = m.smooth_db[static_cast<std::size_t>(b)];
        return sa != sb ? sa > sb : a < b;
    });
    listener_status status = listener_status::ok;
    double bin_hz = static_cast<double>(m.rate_hz) / static_cast<double>(m.fft_size);
    for (int k : m.candidates) {
        if (m.channels.size() >= static_cast<std::size_t>(m.settings.max_channels)) break;
        auto smoothed = [&](int j) {
            std::size_t i = static_cast<std::size_t>(j);
            return power_db(0.5 * (m.power[i] + m.power_two_before[i]));
        };
        double a = smoothed(k - 1), b = smoothed(k), c = smoothed(k + 1);
        double hz = (m.bin_low + k + peak_offset(a, b, c)) * bin_hz;
        bool taken = false;
        std::size_t replaced = m.channels.size();
        for (std::size_t i = 0; i < m.channels.size(); ++i) {
            const channel* o = m.channels[i];
            if (std::abs(o->hz - hz) < MULTI_LISTENER_MIN_SPACING_HZ) {
                // A channel still on probation may have opened on the skirt
                // of this signal (its first frames are wide): it gives way to
                // the signal's own peak once that stands out.
                if (!o->released && recent_peak_db(m, k) > recent_peak_db(m, o->bin) + RECENTRE_DB)
                    replaced = i;
                else
                    taken = true;
                break;
            }
            if (std::abs(o->hz - hz) > SIDEBAND_RANGE_HZ) continue;
            double peak = recent_peak_db(m, o->bin);
            double own = recent_peak_db(m, k);
            if (own < peak - MASK_DB || (peak > own && frames_heard_alone(m, o->bin, k, OPEN_DB) < ALONE_FRAMES)) {
                taken = true;
                break;
            }
        }
        if (taken) continue;
        if (replaced < m.channels.size()) close_channel(m, replaced, true);
        listener_status opened = open_channel(m, k, hz, shadow_of(m, nullptr, hz, k));
        if (opened != listener_status::ok) status = opened;
    }
    return status;
}

}  // namespace

listener_status multi_listener_create(std::int32_t rate_hz, const multi_listener_settings& settings,
                                      multi_listener** out)
{
    *out = nullptr;
    if (rate_hz < LISTENER_MIN_RATE || rate_hz > LISTENER_MAX_RATE) return listener_status::bad_rate;
    double nyquist = rate_hz / 2.0;
    if (!(settings.band_low_hz >= 0) || settings.band_low_hz >= nyquist) return listener_status::bad_band;
    if (!(settings.band_high_hz > settings.band_low_hz)) return listener_status::empty_band;
    if (settings.first_sample < 0 || settings.first_sample > LISTENER_MAX_FIRST_SAMPLE)
        return listener_status::bad_first_sample;
    if (settings.max_channels < 1 || settings.max_channels > MULTI_LISTENER_MAX_CHANNELS)
        return listener_status::bad_max_channels;

    auto* m = new (std::nothrow) multi_listener;
    if (m == nullptr) return listener_status::out_of_memory;
    try {
        m->rate_hz = rate_hz;
        m->settings = settings;
        std::size_t n = 256;
        while (static_cast<double>(n) < rate_hz / 12.0) n *= 2;
        m->fft_size = n;
        m->hop = n / 4;
        spectrum_frame_init(&m->spectrum, n);
        m->clean.assign(m->hop, 0.0f);
        m->history_samples = static_cast<std::int64_t>(MULTI_LISTENER_HISTORY_S * rate_hz);
        std::size_t ring = 1;
        while (ring < static_cast<std::size_t>(m->history_samples) + n) ring *= 2;
        m->ring.assign(ring, 0.0f);
        m->ring_mask = ring - 1;
        m->next_frame_end = static_cast<std::int64_t>(n);

        double bin_hz = static_cast<double>(rate_hz) / static_cast<double>(n);
        double high = std::min(settings.band_high_hz, nyquist - 2 * bin_hz);
        int low_bin = std::max(1, static_cast<int>(std::floor(settings.band_low_hz / bin_hz)) - 2);
        int high_bin = std::min(static_cast<int>(n / 2) - 1, static_cast<int>(std::ceil(high / bin_hz)) + 2);
        m->bin_low = low_bin;
        m->bins = std::max(5, high_bin - low_bin + 1);
        m->partner_min_bins = std::max(1, static_cast<int>(std::ceil(PARTNER_MIN_HZ / bin_hz)));
        if (m->bin_low + m->bins > static_cast<int>(n / 2)) m->bin_low = static_cast<int>(n / 2) - m->bins;
        std::size_t bins = static_cast<std::size_t>(m->bins);
        for (auto* v : {&m->floor_db, &m->power, &m->power_before, &m->power_two_before, &m->smooth_db, &m->activity})
            v->assign(bins, 0.0);
        m->levels.assign(bins, 0.0);
        m->run_above.assign(bins, 0);
        m->quiet_frame.assign(bins, 0);
        m->run_below.assign(bins, 0);
        m->excess.assign(bins * HISTORY_FRAMES, 0.0f);
        double frame_s = static_cast<double>(m->hop) / rate_hz;
        m->activity_decay = std::exp(-frame_s / ACTIVITY_TIME_S);
        m->catch_up_frames = static_cast<std::int32_t>(FLOOR_CATCH_UP_S / frame_s);
        m->silence_frames = static_cast<std::int32_t>(MULTI_LISTENER_SILENCE_S / frame_s);
        m->probation_frames = static_cast<std::int32_t>(CHANNEL_PROBATION_S / frame_s);
        m->candidates.reserve(bins);
        m->channels.reserve(static_cast<std::size_t>(settings.max_channels));

        // The channel rate: the largest whole fraction of the rate that is
        // still at least CHANNEL_MIN_RATE_HZ.
        m->decimation = 1;
        for (std::int32_t d = rate_hz / CHANNEL_MIN_RATE_HZ; d > 1; --d) {
            if (rate_hz % d == 0) {
                m->decimation = d;
                break;
            }
        }
        m->channel_rate_hz = rate_hz / m->decimation;
        m->channel_pitch_hz = centred_pitch_hz(m->channel_rate_hz);
        design_lowpass(*m);
    } catch (const std::bad_alloc&) {
        delete m;
        return listener_status::out_of_memory;
    }
    *out = m;
    return listener_status::ok;
}

listener_status multi_listener_feed(multi_listener* self, const float* samples, std::size_t count)
{
    listener_status status = listener_status::ok;
    try {
        while (count > 0) {
            std::size_t room = static_cast<std::size_t>(self->next_frame_end - self->fed);
            std::size_t n = std::min({count, room, self->clean.size()});
            self->samples_clipped += listener_sanitise(samples, n, self->clean.data());
            const float* piece = self->clean.data();
            for (std::size_t i = 0; i < n; ++i)
                self->ring[static_cast<std::size_t>(self->fed + static_cast<std::int64_t>(i)) & self->ring_mask] = piece[i];
            for (channel* c : self->channels)
                for (std::size_t i = 0; i < n; ++i) channel_push(*self, *c, piece[i]);
            self->fed += static_cast<std::int64_t>(n);
            samples += n;
            count -= n;
            if (self->fed == self->next_frame_end) {
                listener_status s = analyse_band_frame(*self);
                if (s != listener_status::ok) status = s;
                self->next_frame_end += static_cast<std::int64_t>(self->hop);
            }
        }
    } catch (const std::bad_alloc&) {
        return listener_status::out_of_memory;
    }
    return status;
}

void multi_listener_flush(multi_listener* self)
{
    try {
        while (!self->channels.empty()) close_channel(*self, 0, false);
    } catch (const std::bad_alloc&) {
        // The items that found no room are lost; the channels are closed.
        while (!self->channels.empty()) close_channel(*self, 0, true);
    }
}

std::size_t multi_listener_take(multi_listener* self, multi_listened* out, std::size_t capacity)
{
    std::size_t n = std::min(capacity, self->out.size());
    std::copy_n(self->out.begin(), n, out);
    self->out.erase(self->out.begin(), self->out.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

std::size_t multi_listener_channels(const multi_listener* self, multi_channel_state* out,
                                    std::size_t capacity)
{
    std::size_t i = 0;
    for (const channel* c : self->channels) {
        if (i < capacity) {
            multi_channel_state& s = out[i];
            s.channel = c->id;
            s.channel_hz = c->hz;
            s.opened_s = c->opened_s;
            s.heard_s = frame_time_s(*self, static_cast<std::int64_t>(self->fft_size) +
                                                 (c->heard_frame - 1) * static_cast<std::int64_t>(self->hop));
            s.listener = listener_observe(c->decoder);
            if (s.listener.pitch_hz > 0) s.listener.pitch_hz += c->hz - self->channel_pitch_hz;
        }
        ++i;
    }
    return i;
}

double multi_listener_time_s(const multi_listener* self) { return frame_time_s(*self, self->fed); }

std::int64_t multi_listener_samples_clipped(const multi_listener* self) { return self->samples_clipped; }

bool multi_listener_heard_signal(const multi_listener* self) { return self->heard; }

void multi_listener_destroy(multi_listener* self)
{
    if (self == nullptr) return;
    for (channel* c : self->channels) {
        listener_destroy(c->decoder);
        delete c;
    }
    delete self;
}
