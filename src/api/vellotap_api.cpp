// The library's face (include/vellotap/vellotap.h) over the decoder's stages.

#include "vellotap/vellotap.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "common/diagnostics.h"
#include "common/status.h"
#include "common/version.h"
#include "io/dotlinespace.h"
#include "morse/decoder.h"
#include "pipeline/audio_path.h"

#if VELLOTAP_HAVE_LISTENER
#include "listen/listener.h"
#include "listen/multi_listener.h"
#endif

// Lets C callers run the decoder's stages through plain functions, integer error codes and handles
// they create and delete. A decode call checks its arguments, drops the previous result, opens the
// caller's bytes as a stream, runs the stages and ends in keep_result, which leaves the text in
// the handle for vellotap_result to hand out. Settings and the diagnostics sink live in the same
// handle, so they must be set before the decode they are meant for. Where VELLOTAP_HAVE_LISTENER
// is set, a second group wraps the live listeners: samples are fed in, and decoded characters are
// taken out in batches.
struct vellotap_decoder {
    bool optimize;
    bool notation;
    diagnostics sink;
    char* result;  // null: the empty result
    // Set together with result: clear_result returns both to null and 0, so a decode that fails
    // after clearing leaves an empty text and not a stale one.
    std::size_t result_length;
};

namespace {

// Folds the stages' statuses into the public codes. A system failure is split by its errno: ENOMEM
// becomes VELLOTAP_ERR_NO_MEMORY, while any other value, such as EINVAL, becomes
// VELLOTAP_ERR_SYSTEM.
int error_of(const status& outcome)
{
    switch (outcome.code) {
    case error_code::ok: return VELLOTAP_OK;
    case error_code::system:
        return outcome.system_errno == ENOMEM ? VELLOTAP_ERR_NO_MEMORY : VELLOTAP_ERR_SYSTEM;
    case error_code::too_many_symbols: return VELLOTAP_ERR_TOO_MANY_SYMBOLS;
    case error_code::corrupted_wave: return VELLOTAP_ERR_NO_DATA;
    case error_code::unsupported_format: return VELLOTAP_ERR_NOT_PCM;
    case error_code::unsupported_rate: return VELLOTAP_ERR_BAD_RATE;
    case error_code::unsupported_width: return VELLOTAP_ERR_BAD_WIDTH;
    case error_code::no_channels: return VELLOTAP_ERR_BAD_CHANNELS;
    case error_code::invalid_argument: return VELLOTAP_ERR_BAD_ARGUMENT;
    }
    // Reached only by a code the switch does not list. Having no default case lets a compiler warn
    // when a new error_code is left unmapped.
    return VELLOTAP_ERR_SYSTEM;
}

// Resetting the pointer after the free matters: the next decode or vellotap_delete comes through
// here again and would otherwise free the same block twice. With no result yet it is harmless, as
// free accepts null.
void clear_result(vellotap_decoder* decoder)
{
    std::free(decoder->result);
    decoder->result = nullptr;
    decoder->result_length = 0;
}

// Decodes the symbols into the decoder's result and frees them.
int keep_result(vellotap_decoder* decoder, morse_symbol* symbols, std::int32_t count)
{
    // The room is sized with the same count and notation flag that decode_morse gets below. The
    // two calls must stay in step, or the text could outgrow its buffer.
    auto* text = static_cast<char*>(std::malloc(decoded_room_size(count, decoder->notation)));
    if (text == nullptr) {
        std::free(symbols);
        return VELLOTAP_ERR_NO_MEMORY;
    }
    // Writes into result without freeing an old one, so callers must have run clear_result first,
    // as the three decode functions do.
    decoder->result_length = decode_morse(symbols, count, text, decoder->notation);
    decoder->result = text;
    std::free(symbols);
    return VELLOTAP_OK;
}

// The audio stages after the format: loading, levels, resampling, detection.
int decode_samples(vellotap_decoder* decoder, std::FILE* input, std::int32_t data_size,
                   const wave_format& format)
{
    // Takes over the open stream and closes it whatever the outcome, so callers must not touch
    // input after handing it over.
    std::int16_t* mono = nullptr;
    std::int32_t mono_count = 0;
    const status loaded = load_mono_audio(input, data_size, format, decoder->optimize,
                                          &decoder->sink, &mono, &mono_count);
    // Closed before the status is looked at, so the failure path needs no close of its own. This
    // ends the stream only; the bytes under it still belong to the caller.
    std::fclose(input);
    if (!loaded.ok()) {
        return error_of(loaded);
    }
    morse_symbol* symbols = nullptr;
    std::int32_t symbol_count = 0;
    // The two null arguments are the receiver of the resampled audio and the keying observer. Both
    // are optional, and the library offers neither.
    const status detected = detect_keying_at_8000(mono, mono_count, format.sample_rate,
                                                  &decoder->sink, nullptr, nullptr, &symbols,
                                                  &symbol_count);
    // The symbols are a separate block, so the samples can go as soon as detection returns, on
    // success and on failure alike.
    std::free(mono);
    if (!detected.ok()) {
        return error_of(detected);
    }
    return keep_result(decoder, symbols, symbol_count);
}

// A stream over the caller's bytes, which it only reads.
std::FILE* open_bytes(const void* bytes, std::size_t size_bytes)
{
    // fmemopen takes a non-const pointer, hence the cast; the "rb" mode keeps the stream from
    // writing through it. The stream reads the caller's buffer in place, so that buffer must
    // outlive it, which holds because each decode closes its stream before returning. On failure
    // this gives null with the reason in errno.
    return fmemopen(const_cast<void*>(bytes), size_bytes, "rb");
}

}  // namespace

extern "C" {

const char* vellotap_strerror(int error)
{
    switch (error) {
    case VELLOTAP_OK: return "no error";
    case VELLOTAP_ERR_NO_MEMORY: return "out of memory";
    case VELLOTAP_ERR_BAD_ARGUMENT: return "an argument the call cannot take";
    case VELLOTAP_ERR_BAD_RATE: return "the sample rate is not supported";
    case VELLOTAP_ERR_BAD_CHANNELS: return "the samples have no channels";
    case VELLOTAP_ERR_BAD_WIDTH: return "the number of bits per sample is not supported";
    case VELLOTAP_ERR_NO_DATA: return "no sample data (a corrupted WAVE file)";
    case VELLOTAP_ERR_NOT_PCM: return "only integer PCM WAVE files are supported";
    case VELLOTAP_ERR_TOO_MANY_SYMBOLS: return "the text holds too many symbols";
    case VELLOTAP_ERR_SYSTEM: return "the system refused an operation";
#if VELLOTAP_HAVE_LISTENER
    // The listeners' own sentences, which name their limits.
    case VELLOTAP_ERR_BAD_BAND: return listener_status_text(listener_status::bad_band);
    case VELLOTAP_ERR_BAD_TONE: return listener_status_text(listener_status::bad_tone);
    case VELLOTAP_ERR_EMPTY_BAND: return listener_status_text(listener_status::empty_band);
    case VELLOTAP_ERR_TONE_ABOVE_HALF_RATE:
        return listener_status_text(listener_status::tone_above_half_rate);
    case VELLOTAP_ERR_BAD_FIRST_SAMPLE: return listener_status_text(listener_status::bad_first_sample);
    case VELLOTAP_ERR_BAD_MAX_CHANNELS: return listener_status_text(listener_status::bad_max_channels);
#else
    // Without the listeners these codes still have sentences, so a caller gets the same set of
    // error numbers explained in either build.
    case VELLOTAP_ERR_BAD_BAND: return "the band must lie between 0 Hz and half the rate";
    case VELLOTAP_ERR_BAD_TONE: return "the tone must lie inside the band";
    case VELLOTAP_ERR_EMPTY_BAND: return "the band's upper edge must lie above its lower edge";
    case VELLOTAP_ERR_TONE_ABOVE_HALF_RATE: return "the tone must lie below half the rate";
    case VELLOTAP_ERR_BAD_FIRST_SAMPLE: return "the first sample's index is out of range";
    case VELLOTAP_ERR_BAD_MAX_CHANNELS: return "the number of channels is out of range";
#endif
    default: return "unknown error";
    }
}

const char* vellotap_version(void)
{
    return VELLOTAP_VERSION;
}

// Returns null when memory runs out, with the reason in *error if the caller passed a place for
// it.
vellotap_decoder* vellotap_new(int* error)
{
    // The nothrow form reports failure as null, so no bad_alloc passes through the C interface.
    // The values follow the order of the struct's fields: optimizing on, notation off, a fresh
    // sink and no result.
    auto* decoder = new (std::nothrow) vellotap_decoder{true, false, diagnostics{}, nullptr, 0};
    if (error != nullptr) {
        *error = decoder != nullptr ? VELLOTAP_OK : VELLOTAP_ERR_NO_MEMORY;
    }
    return decoder;
}

// Always returns null, so a caller can write "d = vellotap_delete(d)" and be left with no dangling
// handle. A null handle is accepted.
vellotap_decoder* vellotap_delete(vellotap_decoder* decoder)
{
    if (decoder != nullptr) {
        clear_result(decoder);
        delete decoder;
    }
    return nullptr;
}

// Any nonzero value counts as on, so 2 acts as 1. Only the flag changes: a result already held
// stays as it is, and the next decode uses the new setting.
int vellotap_set_optimize(vellotap_decoder* decoder, int optimize)
{
    if (decoder == nullptr) {
        return VELLOTAP_ERR_BAD_ARGUMENT;
    }
    decoder->optimize = optimize != 0;
    return VELLOTAP_OK;
}

// Besides the wording of the text, this flag affects the buffer size in keep_result, which reads
// it at decode time.
int vellotap_set_notation(vellotap_decoder* decoder, int notation)
{
    if (decoder == nullptr) {
        return VELLOTAP_ERR_BAD_ARGUMENT;
    }
    decoder->notation = notation != 0;
    return VELLOTAP_OK;
}

// Only the two pointers are stored, so whatever user points at must stay valid for as long as
// decodes may report through it. Audio decodes pass this sink to their stages;
// vellotap_decode_dotdash does not use it.
int vellotap_set_diagnostics(vellotap_decoder* decoder, vellotap_line_callback callback,
                             void* user, int detector_tables)
{
    if (decoder == nullptr) {
        return VELLOTAP_ERR_BAD_ARGUMENT;
    }
    decoder->sink.line = callback;
    decoder->sink.user = user;
    decoder->sink.detector_tables = detector_tables != 0;
    return VELLOTAP_OK;
}

int vellotap_decode_pcm(vellotap_decoder* decoder, const void* bytes, std::size_t size_bytes,
                        std::uint32_t rate_hz, std::uint16_t channels, std::uint16_t bits)
{
    // The size must fit the signed 32-bit data_size used by the stages: 2147483647 bytes pass,
    // 2147483648 are refused. A null pointer is fine for zero bytes. A call refused here leaves
    // the previous result in place, since clearing comes afterwards.
    if (decoder == nullptr || (bytes == nullptr && size_bytes > 0) || size_bytes > INT32_MAX) {
        return VELLOTAP_ERR_BAD_ARGUMENT;
    }
    clear_result(decoder);
    wave_format format{};
    // Tag 1 is integer PCM in WAVE terms. Bare samples have no header, so the format is built from
    // the arguments.
    format.format_tag = 1;
    format.channels = channels;
    format.sample_rate = rate_hz;
    format.bits_per_sample = bits;
    const auto data_size = static_cast<std::int32_t>(size_bytes);
    // Reported before the check, so the diagnostics describe the format even when it is then
    // refused.
    tell_audio_format(data_size, format, &decoder->sink);
    const status checked = check_audio_format(data_size, format);
    if (!checked.ok()) {
        return error_of(checked);
    }
    std::FILE* input = open_bytes(bytes, size_bytes);
    if (input == nullptr) {
        // errno is read at once, before another library call can change it.
        return error_of(system_failure(errno));
    }
    return decode_samples(decoder, input, data_size, format);
}

int vellotap_decode_wave(vellotap_decoder* decoder, const void* bytes, std::size_t size_bytes)
{
    if (decoder == nullptr || (bytes == nullptr && size_bytes > 0)) {
        return VELLOTAP_ERR_BAD_ARGUMENT;
    }
    clear_result(decoder);
    // Empty input is answered here as missing data, without opening a stream on it.
    if (size_bytes == 0) {
        // No header: the lines of a file that is no WAVE file.
        tell_audio_format(-1, wave_format{}, &decoder->sink);
        return VELLOTAP_ERR_NO_DATA;
    }
    std::FILE* input = open_bytes(bytes, size_bytes);
    if (input == nullptr) {
        return error_of(system_failure(errno));
    }
    wave_format format{};
    std::int32_t data_size = 0;
    // The false says the input is not raw samples, so the format and data size are taken from the
    // WAVE header.
    const status read = read_audio_format(input, false, &format, &data_size, &decoder->sink);
    if (!read.ok()) {
        // decode_samples, which would close the stream, is not reached on this path.
        std::fclose(input);
        return error_of(read);
    }
    return decode_samples(decoder, input, data_size, format);
}

int vellotap_decode_dotdash(vellotap_decoder* decoder, const char* text, std::size_t length)
{
    if (decoder == nullptr || (text == nullptr && length > 0)) {
        return VELLOTAP_ERR_BAD_ARGUMENT;
    }
    clear_result(decoder);
    morse_symbol* symbols = nullptr;
    std::int32_t count = 0;
    // Empty text skips the reader and goes on with null symbols and a count of 0, so it succeeds
    // through keep_result like any other text.
    if (length > 0) {
        std::FILE* input = open_bytes(text, length);
        if (input == nullptr) {
            return error_of(system_failure(errno));
        }
        const status read = read_dotlinespace(input, &symbols, &count);
        std::fclose(input);
        if (!read.ok()) {
            return error_of(read);
        }
    }
    return keep_result(decoder, symbols, count);
}

// The text belongs to the decoder: it lasts until the next decode that gets past its argument
// checks, or until vellotap_delete, and the caller must not free it. A null decoder gives null and
// leaves *length untouched.
const char* vellotap_result(const vellotap_decoder* decoder, std::size_t* length)
{
    if (decoder == nullptr) {
        return nullptr;
    }
    if (length != nullptr) {
        *length = decoder->result_length;
    }
    // Callers with a valid decoder always get a string, even before the first decode or after a
    // failed one.
    return decoder->result != nullptr ? decoder->result : "";
}

#if VELLOTAP_HAVE_LISTENER

// A wrapper is built only after listener_create has succeeded, and it owns its state until
// vellotap_listener_delete. That is why the functions below test the wrapper but not the state
// inside it.
struct vellotap_listener {
    listener* state;
};

// The public limit is a separate constant from the listener's own, and the build stops if the two
// drift apart.
static_assert(VELLOTAP_MAX_FIRST_SAMPLE == LISTENER_MAX_FIRST_SAMPLE);

namespace {

// Serves both the single and the multi-channel listener, which share listener_status.
int error_of_listener(listener_status status)
{
    switch (status) {
    case listener_status::ok: return VELLOTAP_OK;
    case listener_status::bad_rate: return VELLOTAP_ERR_BAD_RATE;
    case listener_status::bad_band: return VELLOTAP_ERR_BAD_BAND;
    case listener_status::bad_tone: return VELLOTAP_ERR_BAD_TONE;
    case listener_status::out_of_memory: return VELLOTAP_ERR_NO_MEMORY;
    case listener_status::empty_band: return VELLOTAP_ERR_EMPTY_BAND;
    case listener_status::tone_above_half_rate: return VELLOTAP_ERR_TONE_ABOVE_HALF_RATE;
    case listener_status::bad_first_sample: return VELLOTAP_ERR_BAD_FIRST_SAMPLE;
    case listener_status::bad_max_channels: return VELLOTAP_ERR_BAD_MAX_CHANNELS;
    }
    return VELLOTAP_ERR_SYSTEM;
}

vellotap_listened public_item(const listened_char& heard)
{
    vellotap_listened item;
    // The internal number goes out unchanged, so renumbering the kinds would change what callers
    // see.
    item.kind = static_cast<int>(heard.kind);
    item.start_s = heard.start_s;
    item.end_s = heard.end_s;
    item.pitch_hz = heard.pitch_hz;
    item.wpm = heard.wpm;
    item.snr_db = heard.snr_db;
    // The loop below is bounded by the public array but also indexes the internal one. Equal sizes
    // keep it inside both and make sure no text is cut off.
    static_assert(sizeof item.text == sizeof heard.text);
    for (std::size_t b = 0; b < sizeof item.text; ++b) {
        item.text[b] = heard.text[b];
    }
    return item;
}

}  // namespace

vellotap_listener* vellotap_listener_new(std::int32_t rate_hz, double band_low_hz,
                                         double band_high_hz, double tone_hz,
                                         std::int64_t first_sample, int* error)
{
    listener_settings settings;
    settings.band_low_hz = band_low_hz;
    settings.band_high_hz = band_high_hz;
    settings.tone_hz = tone_hz;
    settings.first_sample = first_sample;
    listener* state = nullptr;
    // The settings are judged by listener_create; a refusal skips the wrapper, returns null and
    // puts the translated reason in *error.
    int outcome = error_of_listener(listener_create(rate_hz, settings, &state));
    vellotap_listener* wrapper = nullptr;
    if (outcome == VELLOTAP_OK) {
        wrapper = new (std::nothrow) vellotap_listener{state};
        if (wrapper == nullptr) {
            // Nothing else holds the state yet, so it would leak if the wrapper's allocation
            // failed and it were not destroyed here.
            listener_destroy(state);
            outcome = VELLOTAP_ERR_NO_MEMORY;
        }
    }
    if (error != nullptr) {
        *error = outcome;
    }
    return wrapper;
}

vellotap_listener* vellotap_listener_delete(vellotap_listener* wrapper)
{
    if (wrapper != nullptr) {
        listener_destroy(wrapper->state);
        delete wrapper;
    }
    return nullptr;
}

// Once the arguments pass, this always reports success, unlike the multi-channel feed, which
// returns a status of its own.
int vellotap_listener_feed(vellotap_listener* wrapper, const float* samples, std::size_t count)
{
    if (wrapper == nullptr || (samples == nullptr && count > 0)) {
        return VELLOTAP_ERR_BAD_ARGUMENT;
    }
    listener_feed(wrapper->state, samples, count);
    return VELLOTAP_OK;
}

int vellotap_listener_flush(vellotap_listener* wrapper)
{
    if (wrapper == nullptr) {
        return VELLOTAP_ERR_BAD_ARGUMENT;
    }
    listener_flush(wrapper->state);
    return VELLOTAP_OK;
}

// Moves waiting characters to the caller through a small stack buffer, converting each one, and
// returns how many were written. A return value equal to capacity may mean that more are waiting,
// so callers should ask again.
std::size_t vellotap_listener_take(vellotap_listener* wrapper, vellotap_listened* out,
                                   std::size_t capacity)
{
    if (wrapper == nullptr || out == nullptr) {
        return 0;
    }
    listened_char items[64];
    std::size_t taken = 0;
    while (taken < capacity) {
        // Never asks for more than the caller has room for, as items taken from the listener could
        // not be put back. With a capacity of 150 the requests are 64, 64 and 22.
        const std::size_t wanted = capacity - taken < 64 ? capacity - taken : 64;
        const std::size_t got = listener_take(wrapper->state, items, wanted);
        for (std::size_t i = 0; i < got; ++i) {
            out[taken + i] = public_item(items[i]);
        }
        taken += got;
        // Fewer than asked for means the listener has run out. If the requests bring 64 and then
        // 10, the loop stops and returns 74.
        if (got < wanted) {
            break;
        }
    }
    return taken;
}

vellotap_listener_state vellotap_listener_observe(const vellotap_listener* wrapper)
{
    // Starts zeroed, so a null wrapper reads as not locked, with every figure 0.
    vellotap_listener_state state{};
    if (wrapper != nullptr) {
        const listener_state heard = listener_observe(wrapper->state);
        state.locked = heard.locked ? 1 : 0;
        state.pitch_hz = heard.pitch_hz;
        state.wpm = heard.wpm;
        state.snr_db = heard.snr_db;
        state.time_s = heard.time_s;
    }
    return state;
}

int vellotap_listener_heard_signal(const vellotap_listener* wrapper)
{
    // The && is evaluated before the ?:, so a null wrapper gives 0 without its state being read.
    return wrapper != nullptr && listener_heard_signal(wrapper->state) ? 1 : 0;
}

struct vellotap_multi_listener {
    multi_listener* state;
};

vellotap_multi_listener* vellotap_multi_listener_new(std::int32_t rate_hz, double band_low_hz,
                                                     double band_high_hz, std::int32_t max_channels,
                                                     std::int64_t first_sample, int* error)
{
    multi_listener_settings settings;
    settings.band_low_hz = band_low_hz;
    settings.band_high_hz = band_high_hz;
    settings.max_channels = max_channels;
    settings.first_sample = first_sample;
    multi_listener* state = nullptr;
    // Goes through the same steps as vellotap_listener_new, with a channel limit in place of a
    // tone.
    int outcome = error_of_listener(multi_listener_create(rate_hz, settings, &state));
    vellotap_multi_listener* wrapper = nullptr;
    if (outcome == VELLOTAP_OK) {
        wrapper = new (std::nothrow) vellotap_multi_listener{state};
        if (wrapper == nullptr) {
            multi_listener_destroy(state);
            outcome = VELLOTAP_ERR_NO_MEMORY;
        }
    }
    if (error != nullptr) {
        *error = outcome;
    }
    return wrapper;
}

vellotap_multi_listener* vellotap_multi_listener_delete(vellotap_multi_listener* wrapper)
{
    if (wrapper != nullptr) {
        multi_listener_destroy(wrapper->state);
        delete wrapper;
    }
    return nullptr;
}

int vellotap_multi_listener_feed(vellotap_multi_listener* wrapper, const float* samples,
                                 std::size_t count)
{
    if (wrapper == nullptr || (samples == nullptr && count > 0)) {
        return VELLOTAP_ERR_BAD_ARGUMENT;
    }
    // Feeding can fail here, so the outcome is translated and callers should check it.
    return error_of_listener(multi_listener_feed(wrapper->state, samples, count));
}

int vellotap_multi_listener_flush(vellotap_multi_listener* wrapper)
{
    if (wrapper == nullptr) {
        return VELLOTAP_ERR_BAD_ARGUMENT;
    }
    multi_listener_flush(wrapper->state);
    return VELLOTAP_OK;
}

std::size_t vellotap_multi_listener_take(vellotap_multi_listener* wrapper,
                                         vellotap_multi_listened* out, std::size_t capacity)
{
    if (wrapper == nullptr || out == nullptr) {
        return 0;
    }
    // The batching is that of vellotap_listener_take: up to 64 at a time, ending at the first
    // short batch or when out is full.
    multi_listened items[64];
    std::size_t taken = 0;
    while (taken < capacity) {
        const std::size_t wanted = capacity - taken < 64 ? capacity - taken : 64;
        const std::size_t got = multi_listener_take(wrapper->state, items, wanted);
        for (std::size_t i = 0; i < got; ++i) {
            // Each character carries its channel's number and frequency, since one call can return
            // items from several channels.
            out[taken + i] = {items[i].channel, items[i].channel_hz, public_item(items[i].item)};
        }
        taken += got;
        if (got < wanted) {
            break;
        }
    }
    return taken;
}

// Being a function, it gives the limit of the library actually linked, not one fixed when the
// caller was compiled.
std::int32_t vellotap_multi_listener_max_channels(void)
{
    return MULTI_LISTENER_MAX_CHANNELS;
}

int vellotap_multi_listener_heard_signal(const vellotap_multi_listener* wrapper)
{
    return wrapper != nullptr && multi_listener_heard_signal(wrapper->state) ? 1 : 0;
}

#endif


}  // extern "C"
