// The whole audio path, from the bytes of a file to the decoded text, with
// the settings taken from the first bytes of the input. Input: one byte of
// flags (1 raw, 2 no optimisation, 4 the detector's tables); with raw, 4 bytes
// of rate, 2 of channels and 2 of bits, little-endian; then the file.

#include <algorithm>
#include <cstdlib>

#include "dsp/resampler.h"
#include "fuzz_support.h"
#include "morse/decoder.h"
#include "morse/keying_detector.h"
#include "pipeline/audio_path.h"
#include "reference/audio_steps.h"

namespace {

struct audio_call {
    std::FILE* input;
    bool raw_input;
    bool optimize;
    wave_format format;
    std::int16_t* samples;
    std::int32_t sample_count;
    morse_symbol* symbols;
    std::int32_t symbol_count;
};

// The decoder's path, as vellotap runs it.
status decode(audio_call* call, const diagnostics* sink)
{
    std::int32_t data_size = 0;
    status outcome = read_audio_format(call->input, call->raw_input, &call->format, &data_size, sink);
    if (outcome.ok()) {
        outcome = load_mono_audio(call->input, data_size, call->format, call->optimize, sink,
                                  &call->samples, &call->sample_count);
    }
    if (outcome.ok()) {
        outcome = detect_keying_at_8000(call->samples, call->sample_count, call->format.sample_rate,
                                        sink, nullptr, nullptr, &call->symbols,
                                        &call->symbol_count);
    }
    return outcome;
}

// The reference steps, one whole array each, for comparison: the same
// symbols, or the same error.
status decode_step_by_step(audio_call* call, const diagnostics* sink)
{
    std::int32_t count = 0;
    status outcome = load_audio(call->input, call->raw_input, &call->format, sink, &call->samples,
                                &count);
    if (outcome.ok()) {
        outcome = condition_audio(call->samples, count, call->format, call->optimize, sink, &count);
    }
    if (outcome.ok()) {
        outcome = resample_to_8000(&call->samples, count, &call->format.sample_rate, &count, sink);
    }
    if (outcome.ok()) {
        outcome = detect_keying(call->samples, count, &call->symbols, &call->symbol_count, sink);
    }
    return outcome;
}

std::uint32_t little_endian(const std::uint8_t* bytes, int length)
{
    std::uint32_t value = 0;
    for (int i = length - 1; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    audio_call call{};
    const std::uint8_t flags = data[0];
    std::size_t header = 1;
    if (flags & 1) {
        if (size < 9) {
            return 0;
        }
        call.raw_input = true;
        call.format.format_tag = 1;
        call.format.sample_rate = little_endian(data + 1, 4);
        call.format.channels = static_cast<std::uint16_t>(little_endian(data + 5, 2));
        call.format.bits_per_sample = static_cast<std::uint16_t>(little_endian(data + 7, 2));
        header = 9;
    }
    call.optimize = (flags & 2) == 0;
    const diagnostics sink = discarding_sink((flags & 4) != 0);

    audio_call apart = call;
    call.input = open_bytes(data + header, size - header);
    const status decoded = decode(&call, &sink);
    if (decoded.ok()) {
        for (bool notation : {false, true}) {
            std::size_t room = decoded_room_size(call.symbol_count, notation);
            char* text = static_cast<char*>(std::malloc(room));
            std::size_t length = decode_morse(call.symbols, call.symbol_count, text, notation);
            fuzz_check(length < room, "decoded length");
            std::free(text);
        }
    }

    // Short recordings only: the separate steps hold every 8000 Hz sample.
    if (size < 4096) {
        apart.input = open_bytes(data + header, size - header);
        const status stepped = decode_step_by_step(&apart, &sink);
        fuzz_check(stepped.code == decoded.code, "the same outcome");
        if (decoded.ok()) {
            fuzz_check(apart.symbol_count == call.symbol_count
                           && std::equal(call.symbols, call.symbols + call.symbol_count,
                                         apart.symbols),
                       "the same symbols");
        }
        std::free(apart.symbols);
        std::free(apart.samples);
        std::fclose(apart.input);
    }
    std::free(call.symbols);
    std::free(call.samples);
    std::fclose(call.input);
    return 0;
}
