/*
 * Loads interleaved samples into one array, then mixes that array down to mono in place and levels
 * it; load_audio runs before condition_audio, and each step runs only while the status before it
 * is ok.
 */
#include "reference/audio_steps.h"

#include "dsp/conditioning.h"
#include "io/pcm_loader.h"
#include "pipeline/audio_path.h"

status load_audio(std::FILE* input, bool raw_input, wave_format* format, const diagnostics* sink,
                  std::int16_t** samples, std::int32_t* sample_count)
{
    *samples = nullptr;
    *sample_count = 0;
    std::int32_t data_size = 0;
    status outcome = read_audio_format(input, raw_input, format, &data_size, sink);
    if (outcome.ok()) {
        outcome = load_pcm_samples(input, data_size, format->bits_per_sample, samples, sample_count);
    }
    if (outcome.ok()) {
        tell_line(sink, "  samples:       %d", *sample_count);
    }
    return outcome;
}

status condition_audio(std::int16_t* samples, std::int32_t count, const wave_format& format,
                       bool optimize, const diagnostics* sink, std::int32_t* mono_count)
{
    const status mixed = mix_to_mono(samples, count, format.channels, mono_count);
    if (mixed.ok() && optimize) {
        sample_extremes extremes = NO_SAMPLE_EXTREMES;
        // The extremes must come from the mixed samples, since the levelling that uses them works
        // on the mono values.
        extend_extremes(samples, *mono_count, &extremes);
        adjust_and_normalize(samples, *mono_count, extremes, sink);
    }
    return mixed;
}
