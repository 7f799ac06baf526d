#include "pipeline/audio_path.h"

#include <sys/stat.h>

#include <cstdlib>

#include "dsp/conditioning.h"
#include "dsp/resampler.h"
#include "io/pcm_loader.h"
#include "io/wave_file.h"

namespace {

// The byte size of the open input as the file system reports it; -1 when it
// cannot be told or does not fit the signed 32-bit data size.
std::int32_t reported_size(std::FILE* input)
{
    struct stat status;
    if (fstat(fileno(input), &status) != 0 || status.st_size < 0
        || status.st_size > INT32_MAX) {
        return -1;
    }
    return static_cast<std::int32_t>(status.st_size);
}

struct mono_loading {
    std::uint16_t channels;
    sample_extremes extremes;
};

// The loader's sink: mixes a block of frames to mono at the end of the array,
// noting the extremes while the block is still in the cache.
std::int32_t store_mono(const std::int16_t* block, std::int32_t count, std::int16_t* destination,
                        void* context)
{
    auto* loading = static_cast<mono_loading*>(context);
    const std::int32_t frames = mix_frames_to_mono(block, count, loading->channels, destination);
    extend_extremes(destination, frames, &loading->extremes);
    return frames;
}

// Resampled samples are handed on this many at a time.
constexpr std::int32_t DETECTION_PIECE = 4096;

}  // namespace

void tell_audio_format(std::int32_t data_size, const wave_format& format, const diagnostics* sink)
{
    tell_line(sink, "  wave size      %u", static_cast<unsigned>(data_size));
    tell_line(sink, "  format tag     %hu", format.format_tag);
    tell_line(sink, "  channels:      %hu", format.channels);
    tell_line(sink, "  samples/sec:   %u", format.sample_rate);
    tell_line(sink, "  avg/bytes/sec: %u", format.avg_bytes_per_sec);
    tell_line(sink, "  block align:   %hu", format.block_align);
    tell_line(sink, "  bits:          %hu", format.bits_per_sample);
}

status check_audio_format(std::int32_t data_size, const wave_format& format)
{
    if (data_size <= 0) {
        return failure(error_code::corrupted_wave);
    }
    if (format.format_tag != 1) {
        return failure(error_code::unsupported_format);
    }
    if (format.sample_rate == 0 || format.sample_rate > RESAMPLER_MAX_IN_RATE) {
        return failure(error_code::unsupported_rate);
    }
    return {};
}

status read_audio_format(std::FILE* input, bool raw_input, wave_format* format,
                         std::int32_t* data_size, const diagnostics* sink)
{
    *data_size = raw_input ? reported_size(input) : read_wave_header(input, format);
    tell_audio_format(*data_size, *format, sink);
    return check_audio_format(*data_size, *format);
}

status load_mono_audio(std::FILE* input, std::int32_t data_size, const wave_format& format,
                       bool optimize, const diagnostics* sink, std::int16_t** mono,
                       std::int32_t* mono_count)
{
    *mono = nullptr;
    *mono_count = 0;
    if (format.channels == 0) {
        // Nothing to mix: the mixdown refuses it, after the samples line,
        // without looking at the samples.
        std::int16_t* samples = nullptr;
        std::int32_t sample_count = 0;
        const status loaded = load_pcm_samples(input, data_size, format.bits_per_sample, &samples,
                                               &sample_count);
        if (!loaded.ok()) {
            return loaded;
        }
        std::free(samples);
        tell_line(sink, "  samples:       %d", sample_count);
        std::int32_t frames = 0;
        return mix_to_mono(nullptr, sample_count, format.channels, &frames);
    }

    mono_loading loading = {format.channels, NO_SAMPLE_EXTREMES};
    std::int16_t* samples = nullptr;
    std::int32_t sample_count = 0;
    std::int32_t frames = 0;
    const status loaded = load_pcm_frames(input, data_size, format.bits_per_sample,
                                          format.channels, store_mono, &loading, &samples,
                                          &sample_count, &frames);
    if (!loaded.ok()) {
        return loaded;
    }
    tell_line(sink, "  samples:       %d", sample_count);
    if (optimize) {
        adjust_and_normalize(samples, frames, loading.extremes, sink);
    }
    *mono = samples;
    *mono_count = frames;
    return {};
}

status detect_keying_at_8000(const std::int16_t* samples, std::int32_t count, std::uint32_t rate,
                             const diagnostics* sink, const resampled_output* output,
                             const keying_observer* observer, morse_symbol** symbols,
                             std::int32_t* symbol_count)
{
    *symbols = nullptr;
    *symbol_count = 0;
    // The 8000 Hz samples go to the output and the detector a piece at a
    // time, so that they never need an array of their own: below 8000 Hz
    // there are more of them than samples in the recording.
    chunked_resampling resampling;
    status outcome = begin_resampling_to_8000(count, &rate, sink, &resampling);
    if (!outcome.ok()) {
        return outcome;
    }
    if (output != nullptr && output->begin != nullptr) {
        outcome = output->begin(output->context, resampling.total);
    }
    keying_stream keying = start_keying_stream(observer);
    std::int16_t piece[DETECTION_PIECE];
    for (std::int32_t n; outcome.ok()
                         && (n = resample_next(&resampling, samples, count, piece,
                                               DETECTION_PIECE)) > 0;) {
        if (output != nullptr && output->piece != nullptr) {
            outcome = output->piece(output->context, piece, n);  // before the detector rectifies them
        }
        if (outcome.ok()) {
            outcome = feed_keying_stream(&keying, piece, n);
        }
    }
    end_resampling(&resampling);
    if (!outcome.ok()) {
        discard_keying_stream(&keying);
        return outcome;
    }
    return finish_keying_stream(&keying, symbols, symbol_count, sink);
}
