#include "skimmer/span_decoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <kissfft.hh>

// How the bank works. The input is cut into blocks of N samples that
// overlap by a quarter (N = rate * M / the sub-bands' rate of about 8000 Hz,
// M = SUB_BAND_FFT, so that each block gives M audio samples); block b starts at input sample
// b * H - (N - H) / 2 (H = 3 N / 4), so that the middle three quarters of
// its circular convolution, which the filter's short impulse response leaves
// exact, are input samples b * H to (b + 1) * H. Its spectrum (N bins of
// rate / N Hz) goes to each sub-band: the bins of its band move to the
// positive bins of an M-bin spectrum (the sub-band's audio, bin for bin of
// the same width), weighted by a flat top with raised-cosine edges, turned
// by the phase that keeps the shifted tone continuous from block to block,
// and an inverse transform of M gives its audio, real part only (the
// positive bins alone make an analytic signal, whose real part is the
// audio).

namespace {

constexpr std::size_t SUB_BAND_FFT = 1024;
constexpr std::int64_t AUDIO_RATE_HZ = 8000;  // the sub-bands' audio, where the rate allows
constexpr std::int64_t MAX_AUDIO_RATE_HZ = 12000;
constexpr std::int64_t SKIPPED_AUDIO_LOW_HZ = 8900;
constexpr std::int64_t SKIPPED_AUDIO_HIGH_HZ = 11000;
constexpr double EDGE_HZ = 150.0;      // the raised-cosine edges of a sub-band's filter
constexpr double GUARD_HZ = 50.0;      // below the lower edge in the sub-band's audio
constexpr double BOUNDARY_HZ = 25.0;   // a channel this near a boundary between sub-bands may be its neighbour's too
constexpr double FORGET_S = 60.0;      // a channel silent this long is forgotten
constexpr int CHANNELS_PER_SUB_BAND = 120;
constexpr std::size_t TAKE_PIECE = 256;

using cpx = std::complex<float>;

struct sub_band {
    std::int64_t core_bin = 0;   // input bin of the first bin it owns (signed)
    double own_low_hz = 0, own_high_hz = 0;
    bool boundary_below = false, boundary_above = false;
    multi_listener* ear = nullptr;
    std::vector<float> audio;  // one block's samples
    std::vector<multi_listened> items;  // taken after the block
    listener_status status = listener_status::ok;
};

struct known_channel {
    std::uint32_t id = 0;  // 0: dropped (outside its sub-band, or a neighbour's)
    int sub = 0;
    double hz = 0;
    double last_s = 0;
    bool boundary = false;
};

bool small_factors(std::int64_t n)
{
    for (std::int64_t p : {2, 3, 5}) while (n % p == 0) n /= p;
    return n == 1;
}

}  // namespace

struct span_decoder {
    span_settings settings;
    std::int64_t n = 0, hop = 0;
    std::size_t m = SUB_BAND_FFT;
    double bin_hz = 0, audio_rate_hz = 0;
    std::int32_t listener_rate = 0;
    double time_scale = 1;  // listener seconds to input seconds
    std::int64_t core_audio_bin = 0, overlap_bins = 0, edge_bins = 0, sub_bins = 0;
    std::vector<float> window;  // per audio bin
    kissfft<float> forward{1, false};
    std::vector<cpx> block;      // N input samples
    std::size_t filled = 0;
    std::vector<cpx> spectrum[2];
    int next_spectrum = 0;
    std::int64_t blocks = 0;     // transformed so far
    std::int64_t fed = 0;
    std::vector<sub_band> subs;

    // Workers.
    std::vector<std::thread> threads;
    std::mutex lock;
    std::condition_variable start, done;
    std::int64_t generation = 0;
    bool stopping = false;
    std::atomic<std::size_t> next_sub{0};
    std::size_t busy = 0;  // workers still on the current block
    bool running = false;
    const cpx* work_spectrum = nullptr;
    std::int64_t work_block = 0;

    // The merge.
    std::map<std::uint64_t, known_channel> known;
    std::uint32_t next_id = 1;
    std::deque<span_item> out;
    bool heard = false;
    double last_forget_s = 0;
    span_status pending_status = span_status::ok;
};

namespace {

// The sub-band audio of block `b` for sub-band `k`, through the worker's
// inverse transform and buffer.
void make_audio(const span_decoder& d, const cpx* x, std::int64_t b, sub_band& s, const kissfft<float>& inverse,
                std::vector<cpx>& bins, std::vector<cpx>& wave)
{
    const std::int64_t n = d.n;
    const std::int64_t m = static_cast<std::int64_t>(d.m);
    std::fill(bins.begin(), bins.end(), cpx{});
    // The phase that joins the blocks: e^(2 pi i s_b (m0 - c) / N).
    const std::int64_t shift = d.core_audio_bin - s.core_bin;
    const std::int64_t s_b = b * d.hop - (n - d.hop) / 2;
    const std::int64_t turns = ((s_b % n + n) % n) * ((shift % n + n) % n) % n;
    const double angle = 2.0 * M_PI * static_cast<double>(turns) / static_cast<double>(n);
    const cpx turn(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
    const std::int64_t low = d.core_audio_bin - d.overlap_bins - d.edge_bins;
    const std::int64_t high = d.core_audio_bin + d.sub_bins + d.overlap_bins + d.edge_bins;
    const std::int64_t nyquist = n / 2;
    for (std::int64_t a = std::max<std::int64_t>(low, 1); a < std::min(high, m / 2); ++a) {
        const std::int64_t k = a - shift;  // input bin, signed
        if (d.settings.real_input ? (k <= 0 || k >= nyquist) : (k <= -nyquist || k >= nyquist)) continue;
        const std::size_t at = static_cast<std::size_t>(k < 0 ? k + n : k);
        bins[static_cast<std::size_t>(a)] = x[at] * (turn * d.window[static_cast<std::size_t>(a)]);
    }
    inverse.transform(bins.data(), wave.data());
    const float scale = (d.settings.real_input ? 2.0f : 1.0f) / static_cast<float>(n);
    const std::size_t first = d.m / 8;
    for (std::size_t i = 0; i < s.audio.size(); ++i) s.audio[i] = wave[first + i].real() * scale;
}

void decode_sub_band(span_decoder& d, sub_band& s)
{
    if (s.ear == nullptr) return;
    listener_status status = multi_listener_feed(s.ear, s.audio.data(), s.audio.size());
    if (status != listener_status::ok) s.status = status;
    multi_listened piece[TAKE_PIECE];
    for (std::size_t got; (got = multi_listener_take(s.ear, piece, TAKE_PIECE)) > 0;)
        s.items.insert(s.items.end(), piece, piece + got);
    (void)d;
}

void worker(span_decoder* d)
{
    kissfft<float> inverse(d->m, true);
    std::vector<cpx> bins(d->m), wave(d->m);
    std::int64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(d->lock);
            d->start.wait(guard, [&] { return d->stopping || d->generation != seen; });
            if (d->stopping) return;
            seen = d->generation;
        }
        for (;;) {
            std::size_t k = d->next_sub.fetch_add(1);
            if (k >= d->subs.size()) break;
            sub_band& s = d->subs[k];
            make_audio(*d, d->work_spectrum, d->work_block, s, inverse, bins, wave);
            decode_sub_band(*d, s);
        }
        std::lock_guard<std::mutex> guard(d->lock);
        if (--d->busy == 0) d->done.notify_one();
    }
}

double to_input_hz(const span_decoder& d, const sub_band& s, double audio_hz)
{
    return audio_hz + static_cast<double>(s.core_bin - d.core_audio_bin) * d.bin_hz;
}

// Moves the items the sub-bands took to the output, in sub-band order:
// mapped to input frequencies and times, those outside their sub-band and
// those of a neighbour's channel dropped.
void merge(span_decoder& d)
{
    for (std::size_t k = 0; k < d.subs.size(); ++k) {
        sub_band& s = d.subs[k];
        if (s.status != listener_status::ok) {
            d.pending_status = span_status::out_of_memory;
            s.status = listener_status::ok;
        }
        for (multi_listened& item : s.items) {
            const std::uint64_t key = (static_cast<std::uint64_t>(k) << 32) | item.channel;
            auto found = d.known.find(key);
            const double hz = to_input_hz(d, s, item.channel_hz);
            listened_char c = item.item;
            c.start_s *= d.time_scale;
            c.end_s *= d.time_scale;
            if (c.pitch_hz > 0) c.pitch_hz = to_input_hz(d, s, c.pitch_hz);
            if (found == d.known.end()) {
                known_channel fresh;
                fresh.sub = static_cast<int>(k);
                fresh.hz = hz;
                bool owned = hz >= s.own_low_hz && hz < s.own_high_hz;
                fresh.boundary = (s.boundary_below && hz < s.own_low_hz + 2 * BOUNDARY_HZ) ||
                                 (s.boundary_above && hz >= s.own_high_hz - 2 * BOUNDARY_HZ);
                if (owned && fresh.boundary) {
                    // A signal on the boundary is heard by both sub-bands:
                    // the channel that spoke first keeps it.
                    for (const auto& [other_key, other] : d.known) {
                        (void)other_key;
                        if (other.id != 0 && other.boundary && std::abs(other.sub - fresh.sub) == 1 &&
                            std::abs(other.hz - hz) < MULTI_LISTENER_MIN_SPACING_HZ &&
                            other.last_s > c.start_s - MULTI_LISTENER_SILENCE_S) {
                            owned = false;
                            break;
                        }
                    }
                }
                if (owned) fresh.id = d.next_id++;
                found = d.known.emplace(key, fresh).first;
            }
            known_channel& channel = found->second;
            channel.last_s = std::max(channel.last_s, c.end_s);
            if (channel.id == 0) continue;
            if (c.kind == listened_kind::character) d.heard = true;
            d.out.push_back(span_item{channel.id, channel.hz, c});
        }
        s.items.clear();
    }
    // Forget the channels long silent (their sub-bands have closed them).
    const double now_s = static_cast<double>(d.fed) / d.settings.rate_hz;
    if (now_s - d.last_forget_s > FORGET_S) {
        d.last_forget_s = now_s;
        for (auto it = d.known.begin(); it != d.known.end();)
            it = it->second.last_s < now_s - FORGET_S ? d.known.erase(it) : std::next(it);
    }
}

void wait_workers(span_decoder& d)
{
    if (!d.running) return;
    {
        std::unique_lock<std::mutex> guard(d.lock);
        d.done.wait(guard, [&] { return d.busy == 0; });
    }
    d.running = false;
    merge(d);
}

// Transforms the full block, lets the workers decode it, and keeps the
// last quarter for the next one.
void run_block(span_decoder& d)
{
    std::vector<cpx>& spectrum = d.spectrum[d.next_spectrum];
    d.forward.transform(d.block.data(), spectrum.data());
    wait_workers(d);
    {
        std::lock_guard<std::mutex> guard(d.lock);
        d.work_spectrum = spectrum.data();
        d.work_block = d.blocks;
        d.next_sub.store(0);
        d.busy = d.threads.size();
        ++d.generation;
        d.running = true;
    }
    d.start.notify_all();
    ++d.blocks;
    d.next_spectrum ^= 1;
    const std::size_t keep = static_cast<std::size_t>(d.n - d.hop);
    std::memmove(d.block.data(), d.block.data() + d.hop, keep * sizeof(cpx));
    d.filled = keep;
}

template <typename Load>
span_status feed(span_decoder* d, std::size_t count, Load load)
{
    const std::size_t n = static_cast<std::size_t>(d->n);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t step = std::min(count - done, n - d->filled);
        load(done, step, d->block.data() + d->filled);
        d->filled += step;
        done += step;
        d->fed += static_cast<std::int64_t>(step);
        if (d->filled == n) run_block(*d);
    }
    span_status status = d->pending_status;
    d->pending_status = span_status::ok;
    return status;
}

void stop_workers(span_decoder& d)
{
    {
        std::lock_guard<std::mutex> guard(d.lock);
        d.stopping = true;
    }
    d.start.notify_all();
    for (std::thread& t : d.threads) t.join();
    d.threads.clear();
}

}  // namespace

const char* span_status_text(span_status status)
{
    switch (status) {
    case span_status::ok: return "no error";
    case span_status::bad_rate: return "the rate lies outside what the span decoder takes";
    case span_status::bad_span: return "the span is empty, wider than 192 kHz, or outside the input's band";
    case span_status::bad_threads: return "the number of threads must lie between 1 and 256";
    case span_status::out_of_memory: return "out of memory";
    }
    return "unknown error";
}

span_status span_decoder_create(const span_settings& settings, span_decoder** out)
{
    *out = nullptr;
    const double rate = settings.rate_hz;
    if (settings.real_input ? (settings.rate_hz < LISTENER_MIN_RATE || settings.rate_hz > LISTENER_MAX_RATE)
                            : (settings.rate_hz < 8000 || settings.rate_hz > 3200000))
        return span_status::bad_rate;
    const double edge_low = settings.real_input ? 0.0 : -rate / 2;
    if (!(settings.high_hz > settings.low_hz) || settings.high_hz - settings.low_hz > SPAN_MAX_HZ + 1e-6 ||
        settings.low_hz < edge_low - 1e-6 || settings.high_hz > rate / 2 + 1e-6 ||
        settings.high_hz - settings.low_hz < 100)
        return span_status::bad_span;
    if (settings.threads < 1 || settings.threads > SPAN_MAX_THREADS) return span_status::bad_threads;

    auto* d = new (std::nothrow) span_decoder;
    if (d == nullptr) return span_status::out_of_memory;
    try {
        d->settings = settings;
        // The block: N input samples for the M of a sub-band's audio, at
        // the rate nearest above 8000 Hz whose N is whole, a multiple of 8
        // and of small prime factors (for the forward transform); the
        // multi-listener does not copy at 8900 to 11000 Hz, which is
        // skipped. Otherwise N of any factors, or at last the nearest N,
        // the listener's rate rounded and its times scaled back.
        const std::int64_t r = settings.rate_hz;
        const std::int64_t m = static_cast<std::int64_t>(d->m);
        std::int64_t chosen = 0;
        for (int pass = 0; pass < 2 && chosen == 0; ++pass) {
            for (std::int64_t audio = AUDIO_RATE_HZ; audio <= MAX_AUDIO_RATE_HZ && chosen == 0; ++audio) {
                if (audio >= SKIPPED_AUDIO_LOW_HZ && audio < SKIPPED_AUDIO_HIGH_HZ) continue;
                if ((r * m) % audio != 0) continue;
                const std::int64_t n = r * m / audio;
                if (n % 8 == 0 && (pass == 1 || small_factors(n))) chosen = n;
            }
        }
        if (chosen == 0) chosen = std::max<std::int64_t>(8, (r * m / AUDIO_RATE_HZ + 4) / 8 * 8);
        d->n = chosen;
        d->hop = d->n / 4 * 3;
        d->audio_rate_hz = rate * static_cast<double>(m) / static_cast<double>(chosen);
        d->listener_rate = static_cast<std::int32_t>(std::lround(d->audio_rate_hz));
        d->time_scale = static_cast<double>(d->listener_rate) / d->audio_rate_hz;
        d->bin_hz = rate / static_cast<double>(d->n);

        // The layout of a sub-band's audio, in bins.
        const std::int64_t half = static_cast<std::int64_t>(d->m / 2);
        d->edge_bins = std::max<std::int64_t>(8, std::lround(EDGE_HZ / d->bin_hz));
        d->overlap_bins = std::lround(SPAN_OVERLAP_HZ / d->bin_hz);
        const std::int64_t guard = std::max<std::int64_t>(2, std::lround(GUARD_HZ / d->bin_hz));
        d->core_audio_bin = guard + d->edge_bins + d->overlap_bins;
        d->sub_bins = std::min<std::int64_t>(std::lround(SPAN_SUB_BAND_HZ / d->bin_hz),
                                             half - 2 - d->core_audio_bin - d->overlap_bins - d->edge_bins);
        d->window.assign(d->m, 0.0f);
        const std::int64_t flat_low = d->core_audio_bin - d->overlap_bins;
        const std::int64_t flat_high = d->core_audio_bin + d->sub_bins + d->overlap_bins;
        for (std::int64_t a = 0; a < half; ++a) {
            double w = 0;
            if (a >= flat_low && a < flat_high) {
                w = 1;
            } else if (a >= flat_low - d->edge_bins && a < flat_low) {
                w = 0.5 - 0.5 * std::cos(M_PI * (static_cast<double>(a - (flat_low - d->edge_bins)) + 0.5) /
                                         static_cast<double>(d->edge_bins));
            } else if (a >= flat_high && a < flat_high + d->edge_bins) {
                w = 0.5 + 0.5 * std::cos(M_PI * (static_cast<double>(a - flat_high) + 0.5) /
                                         static_cast<double>(d->edge_bins));
            }
            d->window[static_cast<std::size_t>(a)] = static_cast<float>(w);
        }

        // The sub-bands over the span.
        const std::int64_t low_bin = static_cast<std::int64_t>(std::floor(settings.low_hz / d->bin_hz));
        const double span_bins = (settings.high_hz - settings.low_hz) / d->bin_hz;
        const int count = std::max(1, static_cast<int>(std::ceil(span_bins / static_cast<double>(d->sub_bins) - 1e-9)));
        d->subs.resize(static_cast<std::size_t>(count));
        const std::size_t audio_samples = d->m / 4 * 3;
        const double valid_low = settings.real_input ? 2 * d->bin_hz : -rate / 2 + 2 * d->bin_hz;
        const double valid_high = rate / 2 - 2 * d->bin_hz;
        for (int k = 0; k < count; ++k) {
            sub_band& s = d->subs[static_cast<std::size_t>(k)];
            s.core_bin = low_bin + k * d->sub_bins;
            const double core_low = static_cast<double>(s.core_bin) * d->bin_hz;
            const double core_high = static_cast<double>(s.core_bin + d->sub_bins) * d->bin_hz;
            s.boundary_below = k > 0;
            s.boundary_above = k + 1 < count;
            s.own_low_hz = k == 0 ? settings.low_hz : core_low - BOUNDARY_HZ;
            s.own_high_hz = k + 1 == count ? settings.high_hz : core_high + BOUNDARY_HZ;
            s.audio.assign(audio_samples, 0.0f);
            // The multi-listener searches the flat part, within the input's
            // band and the span.
            const double heard_low = std::max({core_low - SPAN_OVERLAP_HZ, valid_low, settings.low_hz - SPAN_OVERLAP_HZ});
            const double heard_high = std::min({core_high + SPAN_OVERLAP_HZ, valid_high, settings.high_hz + SPAN_OVERLAP_HZ});
            const double shift_hz = static_cast<double>(d->core_audio_bin - s.core_bin) * d->bin_hz;
            multi_listener_settings ms;
            ms.band_low_hz = heard_low + shift_hz;
            ms.band_high_hz = heard_high + shift_hz;
            ms.max_channels = CHANNELS_PER_SUB_BAND;
            if (ms.band_high_hz - ms.band_low_hz < 50) continue;  // nothing of the input's band here
            listener_status made = multi_listener_create(d->listener_rate, ms, &s.ear);
            if (made == listener_status::out_of_memory) throw std::bad_alloc();
            if (made != listener_status::ok) {
                span_decoder_destroy(d);
                return span_status::bad_rate;
            }
        }

        d->forward = kissfft<float>(static_cast<std::size_t>(d->n), false);
        d->block.assign(static_cast<std::size_t>(d->n), cpx{});
        d->spectrum[0].assign(static_cast<std::size_t>(d->n), cpx{});
        d->spectrum[1].assign(static_cast<std::size_t>(d->n), cpx{});
        d->filled = static_cast<std::size_t>((d->n - d->hop) / 2);  // block 0 starts before the input
        for (int t = 0; t < settings.threads; ++t) d->threads.emplace_back(worker, d);
    } catch (const std::exception&) {
        span_decoder_destroy(d);
        return span_status::out_of_memory;
    }
    *out = d;
    return span_status::ok;
}

span_status span_decoder_feed_iq(span_decoder* self, const float* pairs, std::size_t count)
{
    return feed(self, count, [&](std::size_t from, std::size_t n, cpx* to) {
        const float* p = pairs + 2 * from;
        for (std::size_t i = 0; i < n; ++i) to[i] = cpx(p[2 * i], p[2 * i + 1]);
    });
}

span_status span_decoder_feed_real(span_decoder* self, const float* samples, std::size_t count)
{
    return feed(self, count, [&](std::size_t from, std::size_t n, cpx* to) {
        for (std::size_t i = 0; i < n; ++i) to[i] = cpx(samples[from + i], 0.0f);
    });
}

void span_decoder_flush(span_decoder* self)
{
    // Blocks of silence until the last block's outputs reach the end of the
    // input.
    while (self->blocks * self->hop < self->fed) {
        std::fill(self->block.begin() + static_cast<std::ptrdiff_t>(self->filled), self->block.end(), cpx{});
        self->filled = self->block.size();
        run_block(*self);
    }
    wait_workers(*self);
    for (sub_band& s : self->subs) {
        if (s.ear == nullptr) continue;
        multi_listener_flush(s.ear);
        multi_listened piece[TAKE_PIECE];
        for (std::size_t got; (got = multi_listener_take(s.ear, piece, TAKE_PIECE)) > 0;)
            s.items.insert(s.items.end(), piece, piece + got);
    }
    merge(*self);
}

std::size_t span_decoder_take(span_decoder* self, span_item* out, std::size_t capacity)
{
    const std::size_t n = std::min(capacity, self->out.size());
    std::copy_n(self->out.begin(), n, out);
    self->out.erase(self->out.begin(), self->out.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

int span_decoder_sub_bands(const span_decoder* self)
{
    return static_cast<int>(self->subs.size());
}

double span_decoder_sub_band_rate(const span_decoder* self)
{
    return self->audio_rate_hz;
}

double span_decoder_time_s(const span_decoder* self)
{
    return static_cast<double>(self->fed) / self->settings.rate_hz;
}

bool span_decoder_heard_signal(const span_decoder* self)
{
    return self->heard;
}

void span_decoder_destroy(span_decoder* self)
{
    if (self == nullptr) return;
    if (self->running) {
        std::unique_lock<std::mutex> guard(self->lock);
        self->done.wait(guard, [&] { return self->busy == 0; });
    }
    stop_workers(*self);
    for (sub_band& s : self->subs) multi_listener_destroy(s.ear);
    delete self;
}
