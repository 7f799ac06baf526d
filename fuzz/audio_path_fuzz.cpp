// The whole audio path, from the bytes of a file to the decoded text, with
// the settings taken from the first bytes of the input. Input: one byte of
// flags (1 raw, 2 no optimisation, 4 debug output); with raw, 4 bytes of
// rate, 2 of channels and 2 of bits, little-endian; then the file.

#include <algorithm>
#include <cstdlib>

#include "app/audio_pipeline.h"
#include "common/fatal.h"
#include "fuzz_support.h"
#include "morse/decoder.h"
#include "morse/keying_detector.h"

namespace {

struct audio_call {
    std::FILE* input;
    run_settings settings;
    wave_format format;
    std::int16_t* samples;  // owned here, so that an error halfway can free it
    std::int32_t sample_count;
    morse_symbol* symbols;
    std::int32_t symbol_count;
};

// The steps of run_audio_pipeline, with the samples kept where the harness
// can free them.
void decode(void* context)
{
    auto* call = static_cast<audio_call*>(context);
    // As standard input, so the stream stays open for the harness to close.
    call->samples = load_conditioned_audio(call->input, true, call->settings, &call->format,
                                           &call->sample_count);
    call->symbols = detect_resampled_keying(call->samples, call->sample_count, call->settings,
                                            &call->format, &call->symbol_count);
}

// The separate steps, for comparison: the same symbols.
void decode_step_by_step(void* context)
{
    auto* call = static_cast<audio_call*>(context);
    std::int32_t count = 0;
    call->samples = load_audio(call->input, true, call->settings, &call->format, &count);
    count = condition_audio(call->samples, count, call->settings, call->format);
    count = resample_for_detection(&call->samples, count, &call->format);
    call->symbols = detect_keying(call->samples, count, &call->symbol_count);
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
        call.settings.raw_input = true;
        call.format.format_tag = 1;
        call.format.sample_rate = little_endian(data + 1, 4);
        call.format.channels = static_cast<std::uint16_t>(little_endian(data + 5, 2));
        call.format.bits_per_sample = static_cast<std::uint16_t>(little_endian(data + 7, 2));
        header = 9;
    }
    call.settings.optimize = (flags & 2) == 0;
    debug_output = (flags & 4) != 0;

    audio_call apart = call;
    call.input = open_bytes(data + header, size - header);
    const bool decoded = run_guarded(decode, &call);
    if (decoded) {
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
        fuzz_check(run_guarded(decode_step_by_step, &apart) == decoded, "the same outcome");
        if (decoded) {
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
