// The listener for the web page: a plain C interface that the page's worker
// calls through the compiled module, and the spectrum rows of its waterfall.
//
// A session holds one listener (or, with the all-signals mode, one
// multi-listener, when the listener library has it) and one spectrum. The
// worker copies samples
// into the session's input buffer (vt_input), feeds them (vt_feed), then takes
// the decoded items (vt_take, vt_items) and the spectrum rows made so far
// (vt_rows, vt_row_data, vt_row_pitch). Everything a session holds stays
// bounded as long as the page takes the rows after each feed: one feed holds
// at most INPUT_CAPACITY samples.
//
// The page names a session by a handle (a positive number vt_create gave,
// never given again), not by its address: every call looks the handle up
// among the live sessions, and one that names none (0, a destroyed session,
// any other number) is refused without touching memory: calls that act
// return VT_NO_SESSION, those that answer give 0 or a null address.

#include "listen/listener.h"

#if __has_include("listen/multi_listener.h")
#include "listen/multi_listener.h"
#define VT_HAVE_ALL 1
#else
#define VT_HAVE_ALL 0
#endif

#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>
#else
#define EMSCRIPTEN_KEEPALIVE  // built natively for a test
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <climits>
#include <new>
#include <vector>

#include "dsp/spectrum_frame.h"

namespace {

// Columns of a waterfall row across the band, and rows per second of audio.
constexpr int WATERFALL_BINS = 256;
constexpr int ROWS_PER_SECOND = 25;
// Items moved out of the listener by one vt_take.
constexpr std::size_t TAKE_CAPACITY = 256;
// Samples the page may hand over in one vt_feed.
constexpr std::size_t INPUT_CAPACITY = 65536;
// A row byte is 2 per dB above -110 dB of full scale (0 .. 127.5 dB covered).
constexpr float ROW_FLOOR_DB = -110.0f;
constexpr float ROW_STEPS_PER_DB = 2.0f;
// Pitches noted with each row: the followed signal, or in the all-signals
// mode the first ROW_MARKS open channels; 0 marks none.
constexpr std::size_t ROW_MARKS = 8;
#if VT_HAVE_ALL
// Channels a multi-listener may open at once.
constexpr std::int32_t MAX_CHANNELS = 32;
static_assert(MAX_CHANNELS <= MULTI_LISTENER_MAX_CHANNELS);
#endif

// What the calls that act return.
constexpr int VT_OK = 0;
constexpr int VT_NO_SESSION = -1;  // the handle names no live session (or an out pointer is null)

}  // namespace

struct web_session {
    listener* decoder = nullptr;  // one of these two
#if VT_HAVE_ALL
    multi_listener* multi = nullptr;
    multi_listened multi_items[TAKE_CAPACITY];
    multi_channel_state channels[MAX_CHANNELS];
#endif
    std::int32_t rate_hz = 0;
    double band_low_hz = 0;
    double band_high_hz = 0;

    std::vector<float> input;  // INPUT_CAPACITY samples, filled by the page

    // The spectrum: the last fft_size samples in a ring, a row every hop.
    std::size_t fft_size = 0;
    std::size_t hop = 0;
    std::size_t until_row = 0;  // samples still to feed before the next row
    std::size_t ring_at = 0;
    std::vector<float> ring;
    spectrum_frame spectrum;  // frames of fft_size samples
    // For each column, the range of FFT bins it covers.
    std::vector<int> column_first;
    std::vector<int> column_last;

    std::vector<std::uint8_t> rows;  // WATERFALL_BINS bytes a row
    std::vector<float> row_pitch;    // ROW_MARKS pitches a row

    listened_char items[TAKE_CAPACITY];
    std::uint32_t item_channels[TAKE_CAPACITY];  // 0 for the single listener
};

static listener_status last_status = listener_status::ok;

// The live sessions and their handles; the page keeps one or two at a time.
struct live_session {
    std::int32_t handle;
    web_session* session;
};
static std::vector<live_session> live_sessions;
static std::int32_t last_handle = 0;

static web_session* session_of(std::int32_t handle)
{
    for (const live_session& live : live_sessions) {
        if (live.handle == handle) return live.session;
    }
    return nullptr;
}

static void free_session(web_session* self)
{
#if VT_HAVE_ALL
    multi_listener_destroy(self->multi);
#endif
    listener_destroy(self->decoder);
    delete self;
}

static void make_row(web_session* self)
{
    const std::size_t n = self->fft_size;
    const float* power = spectrum_frame_analyse_ring(&self->spectrum, self->ring.data(), n, self->ring_at);
    // A full-scale sine gives a peak of n / 4 through the Hann window.
    const float scale = 4.0f / static_cast<float>(n);
    for (int c = 0; c < WATERFALL_BINS; ++c) {
        float peak = 0;
        for (int b = self->column_first[c]; b <= self->column_last[c]; ++b) {
            peak = std::max(peak, power[b]);
        }
        const float level_db = 10.0f * std::log10(peak * scale * scale + 1e-14f);
        const float step = (level_db - ROW_FLOOR_DB) * ROW_STEPS_PER_DB;
        self->rows.push_back(static_cast<std::uint8_t>(std::clamp(step, 0.0f, 255.0f)));
    }
    float marks[ROW_MARKS] = {};
#if VT_HAVE_ALL
    if (self->multi != nullptr) {
        const std::size_t open = multi_listener_channels(self->multi, self->channels, MAX_CHANNELS);
        for (std::size_t i = 0; i < std::min(open, ROW_MARKS); ++i) {
            const multi_channel_state& channel = self->channels[i];
            marks[i] = static_cast<float>(channel.listener.locked ? channel.listener.pitch_hz
                                                                  : channel.channel_hz);
        }
    }
#endif
    if (self->decoder != nullptr) {
        const listener_state state = listener_observe(self->decoder);
        marks[0] = state.locked ? static_cast<float>(state.pitch_hz) : 0.0f;
    }
    self->row_pitch.insert(self->row_pitch.end(), marks, marks + ROW_MARKS);
}

static void feed_decoder(web_session* self, const float* samples, std::size_t count)
{
#if VT_HAVE_ALL
    // A signal for which no channel could be made is not copied; the others
    // go on, so the status is not needed here.
    if (self->multi != nullptr) static_cast<void>(multi_listener_feed(self->multi, samples, count));
#endif
    if (self->decoder != nullptr) listener_feed(self->decoder, samples, count);
}

extern "C" {

// 1 when the module has the all-signals mode.
EMSCRIPTEN_KEEPALIVE int vt_have_all() { return VT_HAVE_ALL; }

// Creates a session at `rate_hz` listening in `band_low_hz` .. `band_high_hz`
// (the upper edge cut to just below half the rate), to the signal nearest
// `tone_hz` when > 0, or to every signal when `all` is 1 (and vt_have_all);
// times count from sample `first_sample`, a whole number from 0 to
// LISTENER_MAX_FIRST_SAMPLE. Returns the session's handle, or 0 on an error,
// whose sentence vt_error_text then gives: the listener's own refusals
// (listener_status), checked as the library checks them in both modes.
EMSCRIPTEN_KEEPALIVE std::int32_t vt_create(std::int32_t rate_hz, double band_low_hz,
                                            double band_high_hz, double tone_hz,
                                            double first_sample, int all)
{
    // The page's numbers are doubles: one that is no whole sample index in
    // range would have no int64_t to stand for it.
    const bool whole = first_sample >= 0 && first_sample <= static_cast<double>(LISTENER_MAX_FIRST_SAMPLE) &&
                       std::floor(first_sample) == first_sample;
    listener_settings settings;
    settings.band_low_hz = band_low_hz;
    settings.band_high_hz = std::min(band_high_hz, rate_hz * 0.49);
    settings.tone_hz = tone_hz;
    // An index the library refuses, where the double was none.
    settings.first_sample = whole ? static_cast<std::int64_t>(first_sample) : -1;
    auto* self = new (std::nothrow) web_session;
    if (self == nullptr) {
        last_status = listener_status::out_of_memory;
        return 0;
    }
#if VT_HAVE_ALL
    if (all == 1) {
        multi_listener_settings multi;
        multi.band_low_hz = settings.band_low_hz;
        multi.band_high_hz = settings.band_high_hz;
        multi.first_sample = settings.first_sample;
        multi.max_channels = MAX_CHANNELS;
        last_status = multi_listener_create(rate_hz, multi, &self->multi);
    } else {
        last_status = listener_create(rate_hz, settings, &self->decoder);
    }
#else
    static_cast<void>(all);
    last_status = listener_create(rate_hz, settings, &self->decoder);
#endif
    if (last_status != listener_status::ok) {
        free_session(self);
        return 0;
    }
    self->rate_hz = rate_hz;
    self->band_low_hz = settings.band_low_hz;
    self->band_high_hz = settings.band_high_hz;

    // About 24 Hz per FFT bin at most, whatever the rate: a window of about
    // 40 ms, short enough to show the dots of fast keying apart.
    std::size_t n = 256;
    while (static_cast<double>(rate_hz) / static_cast<double>(n) > 24.0) n *= 2;
    self->fft_size = n;
    self->hop = std::max<std::size_t>(1, static_cast<std::size_t>(rate_hz / ROWS_PER_SECOND));
    self->until_row = self->hop;
    try {
        self->input.assign(INPUT_CAPACITY, 0.0f);
        self->ring.assign(n, 0.0f);
        spectrum_frame_init(&self->spectrum, n);
        const double bin_hz = static_cast<double>(rate_hz) / static_cast<double>(n);
        const int last_bin = static_cast<int>(n / 2) - 1;
        const double column_hz = (self->band_high_hz - self->band_low_hz) / WATERFALL_BINS;
        for (int c = 0; c < WATERFALL_BINS; ++c) {
            const double low = self->band_low_hz + c * column_hz;
            int first = static_cast<int>(std::lround(low / bin_hz));
            int last = static_cast<int>(std::lround((low + column_hz) / bin_hz)) - 1;
            first = std::clamp(first, 1, last_bin);
            last = std::clamp(std::max(last, first), first, last_bin);
            self->column_first.push_back(first);
            self->column_last.push_back(last);
        }
        // A handle not live now, and never 0; after 2^31 - 1 of them the
        // count starts again at 1.
        do {
            last_handle = last_handle == INT32_MAX ? 1 : last_handle + 1;
        } while (session_of(last_handle) != nullptr);
        live_sessions.push_back({last_handle, self});
    } catch (const std::bad_alloc&) {
        free_session(self);
        last_status = listener_status::out_of_memory;
        return 0;
    }
    return last_handle;
}

// The sentence for the last failed vt_create.
EMSCRIPTEN_KEEPALIVE const char* vt_error_text() { return listener_status_text(last_status); }

// The band the session listens to and its waterfall shows, in Hz; 0 for no
// session.
EMSCRIPTEN_KEEPALIVE double vt_band_low(std::int32_t handle)
{
    const web_session* self = session_of(handle);
    return self != nullptr ? self->band_low_hz : 0;
}
EMSCRIPTEN_KEEPALIVE double vt_band_high(std::int32_t handle)
{
    const web_session* self = session_of(handle);
    return self != nullptr ? self->band_high_hz : 0;
}
EMSCRIPTEN_KEEPALIVE int vt_row_bins() { return WATERFALL_BINS; }

// The buffer the page copies samples into before vt_feed: vt_input_capacity
// samples, owned by the session (null for no session).
EMSCRIPTEN_KEEPALIVE float* vt_input(std::int32_t handle)
{
    web_session* self = session_of(handle);
    return self != nullptr ? self->input.data() : nullptr;
}
EMSCRIPTEN_KEEPALIVE std::size_t vt_input_capacity() { return INPUT_CAPACITY; }

// Feeds the first `count` samples of the input buffer (at most
// vt_input_capacity: a larger count feeds that many) to the listener and the
// spectrum. VT_OK, or VT_NO_SESSION.
EMSCRIPTEN_KEEPALIVE int vt_feed(std::int32_t handle, std::size_t count)
{
    web_session* self = session_of(handle);
    if (self == nullptr) return VT_NO_SESSION;
    count = std::min(count, INPUT_CAPACITY);
    const float* samples = self->input.data();
    std::size_t done = 0;
    while (done < count) {
        const std::size_t piece = std::min(count - done, self->until_row);
        feed_decoder(self, samples + done, piece);
        const std::size_t n = self->fft_size;
        for (std::size_t i = 0; i < piece; ++i) {
            self->ring[self->ring_at] = samples[done + i];
            self->ring_at = self->ring_at + 1 == n ? 0 : self->ring_at + 1;
        }
        done += piece;
        self->until_row -= piece;
        if (self->until_row == 0) {
            make_row(self);
            self->until_row = self->hop;
        }
    }
    return VT_OK;
}

// Ends the input. VT_OK, or VT_NO_SESSION.
EMSCRIPTEN_KEEPALIVE int vt_flush(std::int32_t handle)
{
    web_session* self = session_of(handle);
    if (self == nullptr) return VT_NO_SESSION;
#if VT_HAVE_ALL
    if (self->multi != nullptr) multi_listener_flush(self->multi);
#endif
    if (self->decoder != nullptr) listener_flush(self->decoder);
    return VT_OK;
}

// Moves the decoded items into the session's item array (and their channels,
// 1, 2, ... in the all-signals mode, into vt_item_channels) and returns how
// many (at most TAKE_CAPACITY; call again while it returns that many); 0 for
// no session.
EMSCRIPTEN_KEEPALIVE std::size_t vt_take(std::int32_t handle)
{
    web_session* self = session_of(handle);
    if (self == nullptr) return 0;
#if VT_HAVE_ALL
    if (self->multi != nullptr) {
        const std::size_t count = multi_listener_take(self->multi, self->multi_items, TAKE_CAPACITY);
        for (std::size_t i = 0; i < count; ++i) {
            self->items[i] = self->multi_items[i].item;
            self->item_channels[i] = self->multi_items[i].channel;
        }
        return count;
    }
#endif
    const std::size_t count = listener_take(self->decoder, self->items, TAKE_CAPACITY);
    std::fill(self->item_channels, self->item_channels + count, 0u);
    return count;
}
EMSCRIPTEN_KEEPALIVE const listened_char* vt_items(std::int32_t handle)
{
    const web_session* self = session_of(handle);
    return self != nullptr ? self->items : nullptr;
}
EMSCRIPTEN_KEEPALIVE const std::uint32_t* vt_item_channels(std::int32_t handle)
{
    const web_session* self = session_of(handle);
    return self != nullptr ? self->item_channels : nullptr;
}

// The layout of listened_char for the page: its size and the offsets of kind,
// start_s, end_s, pitch_hz, wpm, snr_db and text, in bytes, into out[0 .. 7].
// VT_OK, or VT_NO_SESSION for a null `out`.
EMSCRIPTEN_KEEPALIVE int vt_item_layout(std::int32_t* out)
{
    if (out == nullptr) return VT_NO_SESSION;
    out[0] = sizeof(listened_char);
    out[1] = offsetof(listened_char, kind);
    out[2] = offsetof(listened_char, start_s);
    out[3] = offsetof(listened_char, end_s);
    out[4] = offsetof(listened_char, pitch_hz);
    out[5] = offsetof(listened_char, wpm);
    out[6] = offsetof(listened_char, snr_db);
    out[7] = offsetof(listened_char, text);
    return VT_OK;
}

// The spectrum rows made since the last vt_rows_clear: their count, their
// bytes (vt_row_bins a row, lowest frequency first) and the pitches to mark
// (vt_row_marks a row, 0 for none); 0 rows and null addresses for no session.
EMSCRIPTEN_KEEPALIVE std::size_t vt_rows(std::int32_t handle)
{
    const web_session* self = session_of(handle);
    return self != nullptr ? self->row_pitch.size() / ROW_MARKS : 0;
}
EMSCRIPTEN_KEEPALIVE int vt_row_marks() { return ROW_MARKS; }
EMSCRIPTEN_KEEPALIVE const std::uint8_t* vt_row_data(std::int32_t handle)
{
    const web_session* self = session_of(handle);
    return self != nullptr ? self->rows.data() : nullptr;
}
EMSCRIPTEN_KEEPALIVE const float* vt_row_pitch(std::int32_t handle)
{
    const web_session* self = session_of(handle);
    return self != nullptr ? self->row_pitch.data() : nullptr;
}
EMSCRIPTEN_KEEPALIVE int vt_rows_clear(std::int32_t handle)
{
    web_session* self = session_of(handle);
    if (self == nullptr) return VT_NO_SESSION;
    self->rows.clear();
    self->row_pitch.clear();
    return VT_OK;
}

// What the listener hears now, into out[0 .. 6]: out[0] 1 when locked, then
// pitch Hz, WPM, SNR dB, audio time s; out[5] 1 once a keyed signal was heard
// anywhere; out[6] the open channels. In the all-signals mode, the measures
// are those of the locked channel with the best SNR. VT_OK, or VT_NO_SESSION
// (for a null `out` too), when nothing is written.
EMSCRIPTEN_KEEPALIVE int vt_observe(std::int32_t handle, double* out)
{
    web_session* self = session_of(handle);
    if (self == nullptr || out == nullptr) return VT_NO_SESSION;
#if VT_HAVE_ALL
    if (self->multi != nullptr) {
        const std::size_t open = multi_listener_channels(self->multi, self->channels, MAX_CHANNELS);
        listener_state best{false, 0, 0, 0, 0};
        for (std::size_t i = 0; i < std::min<std::size_t>(open, MAX_CHANNELS); ++i) {
            const listener_state& state = self->channels[i].listener;
            if (state.locked && (!best.locked || state.snr_db > best.snr_db)) best = state;
        }
        out[0] = best.locked ? 1 : 0;
        out[1] = best.pitch_hz;
        out[2] = best.wpm;
        out[3] = best.snr_db;
        out[4] = multi_listener_time_s(self->multi);
        out[5] = multi_listener_heard_signal(self->multi) ? 1 : 0;
        out[6] = static_cast<double>(open);
        return VT_OK;
    }
#endif
    const listener_state state = listener_observe(self->decoder);
    out[0] = state.locked ? 1 : 0;
    out[1] = state.pitch_hz;
    out[2] = state.wpm;
    out[3] = state.snr_db;
    out[4] = state.time_s;
    out[5] = listener_heard_signal(self->decoder) ? 1 : 0;
    out[6] = state.locked ? 1 : 0;
    return VT_OK;
}

// Frees a session; its handle names none from then on. VT_OK, or
// VT_NO_SESSION (0, or a session already destroyed).
EMSCRIPTEN_KEEPALIVE int vt_destroy(std::int32_t handle)
{
    for (std::size_t i = 0; i < live_sessions.size(); ++i) {
        if (live_sessions[i].handle == handle) {
            free_session(live_sessions[i].session);
            live_sessions.erase(live_sessions.begin() + static_cast<std::ptrdiff_t>(i));
            return VT_OK;
        }
    }
    return VT_NO_SESSION;
}

}  // extern "C"
