// vellotap-clean: finds the Morse tone of a noisy recording and writes a copy
// band-passed around it, for vellotap to decode.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/audio_pipeline.h"
#include "app/options.h"
#include "tools/clean/clean.h"
#include "tools/companion/cli.h"
#include "app/fatal.h"
#include "tools/companion/files.h"
#include "common/types.h"
#include "dsp/conditioning.h"
#include "dsp/resampler.h"
#include "io/pcm_loader.h"
#include "io/wave_file.h"

namespace {

const char PROGRAM[] = "vellotap-clean";

constexpr int EXIT_USAGE = CLI_EXIT_USAGE;

constexpr double DEFAULT_WIDTH_HZ = 100;
constexpr double MIN_WIDTH_HZ = 20;
constexpr double MAX_WIDTH_HZ = 1000;

const char HELP[] =
    "Usage: vellotap-clean [options] IN OUT\n"
    "Finds the Morse tone of a recording and writes a copy band-passed around it,\n"
    "as a 16-bit mono PCM WAVE file, for 'vellotap OUT'. IN is what vellotap reads:\n"
    "a PCM WAVE file, or raw PCM with -r; - reads standard input (a pipe too, through\n"
    "a temporary copy in $TMPDIR) and writes standard output. The header and level\n"
    "lines are vellotap's own.\n"
    "\n"
    "Input:\n"
    "  -r, --raw F C B       IN is raw headerless PCM of F Hz, C channels and B bits\n"
    "                        per sample, as with vellotap -r F C B\n"
    "      --no-optimize     keep the levels as recorded: no DC bias adjust and no\n"
    "                        normalisation, as with vellotap -o (optimized)\n"
    "\n"
    "Filter:\n"
    "      --tone HZ         band-pass around HZ (the strongest steady frequency from\n"
    "                        200 to 3000 Hz, reported with its strength)\n"
    "      --width HZ        pass band between its -6 dB points, centred on the\n"
    "                        tone, 20 to 1000 Hz, and at least 150 Hz around tones\n"
    "                        from 545 to 685 Hz (100: the tone +-50 Hz); beyond it,\n"
    "                        transitions 100 Hz wide (or as wide as a narrower band)\n"
    "                        at every rate\n"
    "      --force           band-pass even without a clear tone or below 350 Hz\n"
    "\n"
    "Output:\n"
    "      --rate HZ         8000 writes at vellotap's own rate, through its\n"
    "                        resampler (the input's rate)\n"
    "  -v, --verbose         print the filter's band and taps and the levels\n"
    "\n"
    "  -h, --help            print this help and exit\n"
    "  -V, --version         print the version and exit\n"
    "  --                    end of the options\n"
    "\n"
    "Limits: without a clear tone (an estimate less than 13 dB above the noise),\n"
    "below a tone of 350 Hz, where a band-pass makes vellotap's 2.5 ms blocks flip\n"
    "at the edges of the elements, with a stronger frequency above 3000 Hz, or\n"
    "with the stop band at 0 Hz or half the rate, the copy is written without the\n"
    "band-pass, with a warning. A band-pass whose integer taps round away (a narrow\n"
    "band at a megahertz), or a copy larger than a WAVE file holds, is refused.\n"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read or written, 2 on a\n"
    "bad command line.\n";

enum option_id {
    OPT_RAW,
    OPT_NO_OPTIMIZE,
    OPT_TONE,
    OPT_WIDTH,
    OPT_FORCE,
    OPT_RATE,
    OPT_VERBOSE,
    OPT_HELP,
    OPT_VERSION,
};

constexpr cli_option OPTIONS[] = {
    {"raw", 'r', 3, OPT_RAW},         {"no-optimize", 0, 0, OPT_NO_OPTIMIZE},
    {"tone", 0, 1, OPT_TONE},         {"width", 0, 1, OPT_WIDTH},
    {"force", 0, 0, OPT_FORCE},       {"rate", 0, 1, OPT_RATE},
    {"verbose", 'v', 0, OPT_VERBOSE}, {"help", 'h', 0, OPT_HELP},
    {"version", 'V', 0, OPT_VERSION},
};

struct command_line {
    const char* input_path = nullptr;
    const char* output_path = nullptr;
    run_settings settings;
    wave_format format{};  // filled by -r
    double tone_hz = 0;    // 0: estimate it
    double width_hz = DEFAULT_WIDTH_HZ;
    bool rate_8000 = false;
    bool force = false;
    bool verbose = false;
};

// raw input as vellotap takes it: any whole numbers that fit its format
// record; whether the stages can read them is theirs to say.
constexpr cli_raw_rules RAW_RULES = {0, 4294967295LL, 0, 65535, nullptr};

// Stores one option. Returns false after reporting a bad value.
bool set_option(option_id id, const char* name, const char* const* values, command_line* line)
{
    double number = 0;
    switch (id) {
    case OPT_RAW: {
        cli_raw_format raw;
        if (!cli_parse_raw_format(PROGRAM, values, RAW_RULES, &raw)) {
            return false;
        }
        line->settings.raw_input = true;
        line->format = raw_input_format(raw.rate_hz, static_cast<std::uint16_t>(raw.channels),
                                        static_cast<std::uint16_t>(raw.bits));
        return true;
    }
    case OPT_NO_OPTIMIZE:
        line->settings.optimize = false;
        return true;
    case OPT_TONE:
        if (!cli_parse_double(values[0], &number) || number <= 0) {
            cli_invalid_value(PROGRAM, name, values[0], "a frequency above 0 Hz");
            return false;
        }
        line->tone_hz = number;
        return true;
    case OPT_WIDTH:
        if (!cli_parse_range(values[0], MIN_WIDTH_HZ, MAX_WIDTH_HZ, &line->width_hz)) {
            cli_invalid_value(PROGRAM, name, values[0], "a width from 20 to 1000 Hz");
            return false;
        }
        return true;
    case OPT_FORCE:
        line->force = true;
        return true;
    case OPT_RATE:
        if (std::strcmp(values[0], "8000") != 0) {
            cli_invalid_value(PROGRAM, name, values[0], "8000, vellotap's own rate");
            return false;
        }
        line->rate_8000 = true;
        return true;
    case OPT_VERBOSE:
        line->verbose = true;
        return true;
    case OPT_HELP:
    case OPT_VERSION:
        return true;  // the skeleton's
    }
    return true;
}

// Takes IN, then OUT. Returns false after reporting a third operand.
bool set_operand(const char* operand, command_line* line)
{
    if (line->input_path == nullptr) {
        line->input_path = operand;
    } else if (line->output_path == nullptr) {
        line->output_path = operand;
    } else {
        cli_usage_error(PROGRAM, "too many arguments: '%s'; give IN and OUT", operand);
        return false;
    }
    return true;
}

// The checks once all arguments are read. Returns false after reporting.
bool check_operands(const command_line* line)
{
    if (line->output_path == nullptr) {
        cli_usage_error(PROGRAM,
                        line->input_path == nullptr ? "missing IN and OUT" : "missing OUT");
        return false;
    }
    return true;
}

// Standard input from a pipe is copied to an unnamed temporary file first, in
// pieces of this many bytes: the levels and the tone need the whole recording
// before the first sample of the copy is written, so it is read more than
// once.
constexpr std::size_t SPOOL_PIECE_BYTES = std::size_t{1} << 16;

// The copy holds no more than a RIFF file can (4 GiB and its first 8 bytes);
// raw data no more than one byte past the largest size vellotap reads, so
// that a longer pipe is refused as a longer file is.
constexpr std::int64_t SPOOL_WAVE_LIMIT_BYTES = (std::int64_t{1} << 32) + 8;
constexpr std::int64_t SPOOL_RAW_LIMIT_BYTES = std::int64_t{INT32_MAX} + 1;

// Whether `input` is a pipe or a socket: a stream that can be read only once.
bool reads_once(std::FILE* input)
{
    struct stat status;
    return fstat(fileno(input), &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

// Copies what `input` holds, up to limit_bytes, to an unnamed file in
// $TMPDIR (or /tmp) and returns it at its first byte; null after reporting a
// failure.
std::FILE* spool_input(std::FILE* input, std::int64_t limit_bytes)
{
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || folder[0] == '\0') {
        folder = "/tmp";
    }
    std::string name = std::string(folder) + "/vellotap-clean-XXXXXX";
    const int descriptor = mkstemp(name.data());
    if (descriptor < 0) {
        report_system_error(PROGRAM, "cannot create a temporary file in", folder);
        return nullptr;
    }
    unlink(name.c_str());
    std::FILE* spool = fdopen(descriptor, "w+b");
    if (spool == nullptr) {
        report_system_error(PROGRAM, "cannot create a temporary file in", folder);
        close(descriptor);
        return nullptr;
    }
    std::vector<unsigned char> piece(SPOOL_PIECE_BYTES);
    for (std::int64_t copied = 0; copied < limit_bytes;) {
        const auto wanted = static_cast<std::size_t>(
            std::min<std::int64_t>(limit_bytes - copied, static_cast<std::int64_t>(piece.size())));
        const std::size_t got = std::fread(piece.data(), 1, wanted, input);
        if (got > 0 && std::fwrite(piece.data(), 1, got, spool) != got) {
            report_system_error(PROGRAM, "cannot write a copy of standard input in", folder);
            std::fclose(spool);
            return nullptr;
        }
        copied += static_cast<std::int64_t>(got);
        if (got < wanted) {
            break;
        }
    }
    if (std::fflush(spool) != 0 || std::fseek(spool, 0, SEEK_SET) != 0) {
        report_system_error(PROGRAM, "cannot write a copy of standard input in", folder);
        std::fclose(spool);
        return nullptr;
    }
    return spool;
}

const char UNSUPPORTED_WIDTH[] = "number of bits used in the WAVE file not supported";

// The header lines of vellotap, the same bytes.
void print_header_lines(std::int32_t data_size, const wave_format& format)
{
    std::fprintf(stderr,
                 "  wave size      %u\n  format tag     %hu\n  channels:      %hu\n"
                 "  samples/sec:   %u\n  avg/bytes/sec: %u\n  block align:   %hu\n"
                 "  bits:          %hu\n",
                 static_cast<unsigned>(data_size), format.format_tag, format.channels,
                 format.sample_rate, format.avg_bytes_per_sec, format.block_align,
                 format.bits_per_sample);
}

// Where the samples of the input lie, and what they are.
struct recording {
    std::FILE* input;
    wave_format format;
    off_t data_start;          // byte offset of the first sample
    std::int64_t sample_total; // whole stored samples, as many as the loader reads
    std::int64_t mono_total;   // frames, a trailing partial one included
};

// Reads the format and the data size as vellotap does (WAVE header, or -r
// with the size of the whole input), prints its header lines and ends the
// process with its message on what it refuses; then works out from the file's
// size how many samples it holds. `input` can seek.
recording read_recording(std::FILE* input, const command_line& line)
{
    recording r{input, line.format, 0, 0, 0};
    std::int32_t data_size = -1;
    struct stat status;
    const bool sized = fstat(fileno(input), &status) == 0;
    if (line.settings.raw_input) {
        if (sized && status.st_size >= 0 && status.st_size <= INT32_MAX) {
            data_size = static_cast<std::int32_t>(status.st_size);
        }
    } else {
        data_size = read_wave_header(input, &r.format);
    }
    print_header_lines(data_size, r.format);
    if (data_size <= 0) {
        fatal_error("corrupted WAVE file");
    }
    if (r.format.format_tag != 1) {
        fatal_error("only the classical PCM WAVE files are supported");
    }
    if (r.format.sample_rate == 0 || r.format.sample_rate > RESAMPLER_MAX_IN_RATE) {
        fatal_error("the sample rate of the WAVE file is not supported");
    }
    const int bytes_per_sample = r.format.bits_per_sample / 8;
    if (r.format.bits_per_sample != 8 && r.format.bits_per_sample != 16
        && r.format.bits_per_sample != 24 && r.format.bits_per_sample != 32) {
        fatal_error(UNSUPPORTED_WIDTH);
    }
    r.data_start = ftello(input);
    std::int64_t bytes = data_size;
    if (sized && S_ISREG(status.st_mode) && r.data_start >= 0) {
        bytes = std::min<std::int64_t>(bytes, std::max<std::int64_t>(status.st_size - r.data_start, 0));
    }
    r.sample_total = bytes / bytes_per_sample;
    if (r.format.channels > 0) {
        r.mono_total = (r.sample_total + r.format.channels - 1) / r.format.channels;
    }
    return r;
}

// A progress line on standard error while the passes over a long recording
// run, when standard error is a terminal; cleared before any other line.
struct progress_line {
    bool enabled = false;
    bool shown = false;
    std::int64_t total_bytes = 0;  // of all passes
    std::int64_t done_bytes = 0;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point last;
};

// The line shows from a second after the start, four times a second.
constexpr std::chrono::milliseconds PROGRESS_DELAY{1000};
constexpr std::chrono::milliseconds PROGRESS_INTERVAL{250};

void advance_progress(progress_line* progress, std::int64_t bytes)
{
    progress->done_bytes += bytes;
    if (!progress->enabled || progress->total_bytes <= 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - progress->start < PROGRESS_DELAY || (progress->shown && now - progress->last < PROGRESS_INTERVAL)) {
        return;
    }
    const double share = 100.0 * static_cast<double>(progress->done_bytes)
                         / static_cast<double>(progress->total_bytes);
    std::fprintf(stderr, "\r%s: %3.0f%%", PROGRAM, std::min(share, 100.0));
    std::fflush(stderr);
    progress->shown = true;
    progress->last = now;
}

void clear_progress(progress_line* progress)
{
    if (progress->shown) {
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(std::strlen(PROGRAM)) + 6, "");
        std::fflush(stderr);
        progress->shown = false;
    }
}

// Takes the next `count` samples of a pass; returns false to end the pass.
using pass_sink = std::function<bool(const std::int16_t* samples, std::int32_t count)>;

// Stored bytes read per request: whole frames, about this many.
constexpr std::int64_t READ_BLOCK_BYTES = std::int64_t{1} << 17;

// Reads the samples of `r` from the first once more, converts them to 16
// bits as vellotap's loader does and mixes each block of frames to mono;
// hands the mono samples to `sink`. Returns the number of stored samples
// read (fewer than r.sample_total when the input ends early). Ends the
// process through fatal_system_error when the input cannot seek back.
std::int64_t read_mono(const recording& r, progress_line* progress, const pass_sink& sink)
{
    if (fseeko(r.input, r.data_start, SEEK_SET) != 0) {
        fatal_system_error();
    }
    const int bytes_per_sample = r.format.bits_per_sample / 8;
    const std::int64_t frame = std::max<std::uint16_t>(r.format.channels, 1);
    const std::int64_t block_frames = std::max<std::int64_t>(READ_BLOCK_BYTES / (bytes_per_sample * frame), 1);
    const std::int64_t block_samples = std::min(std::max<std::int64_t>(r.sample_total, 1), block_frames * frame);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(block_samples * bytes_per_sample));
    std::vector<std::int16_t> converted(static_cast<std::size_t>(block_samples));
    std::vector<std::int16_t> mono(static_cast<std::size_t>((block_samples + frame - 1) / frame));
    std::int64_t read = 0;
    while (read < r.sample_total) {
        const auto wanted = static_cast<std::size_t>(std::min(block_samples, r.sample_total - read) * bytes_per_sample);
        const std::size_t got_bytes = std::fread(bytes.data(), 1, wanted, r.input);
        const auto got = static_cast<std::int32_t>(got_bytes / static_cast<std::size_t>(bytes_per_sample));
        convert_samples(bytes.data(), got, r.format.bits_per_sample, converted.data());
        read += got;
        advance_progress(progress, static_cast<std::int64_t>(got_bytes));
        const std::int32_t frames = mix_frames_to_mono(converted.data(), got, r.format.channels, mono.data());
        if (!sink(mono.data(), frames) || got_bytes < wanted) {
            break;
        }
    }
    return read;
}

// The resampling of vellotap's --rate 8000 path run over the samples as they
// come: the outputs are those of resample_to_8000 over the whole recording.
class streaming_resampler {
public:
    // `run` comes from begin_resampling_to_8000 for `count` samples; the
    // resampler's state is put back to its start.
    streaming_resampler(chunked_resampling* run, std::int64_t count)
        : run_(run), count_(count), position_(run->state->position), fraction_(run->state->fraction)
    {
    }

    void restart()
    {
        run_->state->position = position_;
        run_->state->fraction = fraction_;
        run_->produced = 0;
        run_->released = 0;
        buffer_.clear();
        base_ = 0;
        fed_ = 0;
    }

    // Takes `count` more samples; hands the outputs they complete to `sink`.
    bool feed(const std::int16_t* samples, std::int32_t count, const pass_sink& sink)
    {
        buffer_.insert(buffer_.end(), samples, samples + count);
        fed_ += count;
        // The first windows reach mirrored samples as far as the taps reach:
        // those must be there, or all the recording.
        if (fed_ < std::min<std::int64_t>(count_, run_->state->tap_count + 1)) {
            return true;
        }
        return drain(sink);
    }

    bool finish(const pass_sink& sink) { return drain(sink); }

private:
    bool drain(const pass_sink& sink)
    {
        std::int16_t piece[4096];
        for (;;) {
            const std::int32_t capacity = std::min<std::int32_t>(4096, run_->total - run_->produced);
            if (capacity <= 0) {
                break;
            }
            const std::int64_t offset = run_->released - base_;
            std::int32_t consumed = 0;
            const std::int32_t written = resampler_run(
                run_->state, piece, buffer_.data() + offset, &consumed,
                static_cast<std::int32_t>(static_cast<std::int64_t>(buffer_.size()) - offset), capacity, 1);
            run_->released += consumed;
            run_->produced += written;
            if (written == 0) {
                break;
            }
            if (!sink(piece, written)) {
                return false;
            }
        }
        // What no later window reads goes.
        const std::int64_t drop = run_->released - base_;
        if (drop > 0) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + drop);
            base_ += drop;
        }
        return true;
    }

    chunked_resampling* run_;
    std::int64_t count_;
    std::int64_t position_;
    std::int32_t fraction_;
    std::vector<std::int16_t> buffer_;
    std::int64_t base_ = 0;  // the recording's index of buffer_[0]
    std::int64_t fed_ = 0;
};

// The conditioned samples of a pass: read_mono, the levels (a table from
// each 16-bit value to its conditioned one) and, with --rate 8000, the
// resampling.
struct conditioning {
    const recording* source;
    const std::int16_t* levels;  // 65536 entries, indexed by value + 32768; null: as read
    streaming_resampler* resampler;  // null: at the input's rate
};

void run_pass(const conditioning& c, progress_line* progress, const pass_sink& sink)
{
    std::vector<std::int16_t> levelled;
    if (c.resampler != nullptr) {
        c.resampler->restart();
    }
    read_mono(*c.source, progress, [&](const std::int16_t* samples, std::int32_t count) {
        const std::int16_t* conditioned = samples;
        if (c.levels != nullptr) {
            levelled.resize(static_cast<std::size_t>(count));
            for (std::int32_t i = 0; i < count; ++i) {
                levelled[i] = c.levels[samples[i] + 32768];
            }
            conditioned = levelled.data();
        }
        return c.resampler != nullptr ? c.resampler->feed(conditioned, count, sink) : sink(conditioned, count);
    });
    if (c.resampler != nullptr) {
        c.resampler->finish(sink);
    }
}

// The table of conditioned values that vellotap's bias adjust and
// normalisation give each sample between the extremes, made by them (with
// their lines on standard error).
std::vector<std::int16_t> level_table(const sample_extremes& extremes, std::int64_t mono_count)
{
    std::vector<std::int16_t> table(65536);
    for (std::int32_t v = 0; v < 65536; ++v) {
        table[v] = static_cast<std::int16_t>(v - 32768);
    }
    const diagnostics sink = stderr_diagnostics(false);
    if (mono_count <= 0) {
        adjust_and_normalize(nullptr, 0, extremes, &sink);
        return table;
    }
    std::int16_t* range = table.data() + (extremes.smallest + 32768);
    adjust_and_normalize(range, extremes.largest - extremes.smallest + 1, extremes, &sink);
    return table;
}

// Writes the copy: 16-bit little-endian samples after its header.
struct copy_writer {
    std::FILE* output;
    bool ok;
    std::int64_t written;  // samples
    bool verbose;          // sum the level
    level_sum after;
};

void write_samples(const std::int16_t* samples, std::int32_t count, void* context)
{
    auto* writer = static_cast<copy_writer*>(context);
    if (writer->verbose) {
        add_to_level(&writer->after, samples, count);
    }
    writer->written += count;
    if (!writer->ok) {
        return;
    }
    if (write_le16_samples(writer->output, samples, count) != 0) {
        writer->ok = false;
    }
}

// Refuses a copy of out_count samples that a WAVE file cannot hold, with a
// hint that fits the options: --rate 8000 when it is not given and makes the
// copy fit, pieces of the recording otherwise. Returns false after the
// message.
bool copy_fits(std::int64_t out_count, std::int64_t count_at_8000, std::int32_t out_rate_hz,
               const command_line& line)
{
    const std::int64_t bytes = 2 * out_count;
    if (bytes <= WAVE_DATA_LIMIT_BYTES) {
        return true;
    }
    std::fprintf(stderr, "%s: the copy needs %lld bytes of samples, more than a WAVE file can hold (%lld); ",
                 PROGRAM, static_cast<long long>(bytes), static_cast<long long>(WAVE_DATA_LIMIT_BYTES));
    if (!line.rate_8000 && 2 * count_at_8000 <= WAVE_DATA_LIMIT_BYTES) {
        std::fprintf(stderr, "try --rate 8000\n");
    } else {
        std::fprintf(stderr, "cut the recording into pieces of at most %lld s\n",
                     static_cast<long long>(WAVE_DATA_LIMIT_BYTES / 2 / std::max(out_rate_hz, 1)));
    }
    return false;
}

void print_warning(clean_verdict verdict, double tone_hz)
{
    switch (verdict) {
    case CLEAN_NO_CLEAR_TONE:
        std::fprintf(stderr,
                     "%s: warning: no clear tone (less than %g dB above the noise); writing the "
                     "recording without the band-pass\n",
                     PROGRAM, MIN_TONE_STRENGTH_DB);
        break;
    case CLEAN_TONE_TOO_LOW:
        std::fprintf(stderr,
                     "%s: warning: a band-pass around a tone below %g Hz disturbs vellotap's "
                     "2.5 ms blocks; writing the recording without it\n",
                     PROGRAM, LOWEST_BAND_PASS_TONE_HZ);
        break;
    case CLEAN_TONE_TOO_HIGH:
        std::fprintf(stderr,
                     "%s: warning: the band-pass around %.1f Hz would reach half the rate; "
                     "writing the recording without it\n",
                     PROGRAM, tone_hz);
        break;
    case CLEAN_BAND_BELOW_ZERO:
        std::fprintf(stderr,
                     "%s: warning: the band-pass around %.1f Hz would reach 0 Hz; "
                     "writing the recording without it\n",
                     PROGRAM, tone_hz);
        break;
    case CLEAN_TONE_BEYOND_SCAN:
        std::fprintf(stderr,
                     "%s: warning: the strongest frequency lies beyond the %g to %g Hz that "
                     "are searched; writing the recording without the band-pass (give the "
                     "tone with --tone)\n",
                     PROGRAM, TONE_SCAN_LOW_HZ, TONE_SCAN_HIGH_HZ);
        break;
    case CLEAN_BAND_PASS:
        break;
    }
}

int run(command_line* line)
{
    if (is_standard_stream(line->output_path) && isatty(STDOUT_FILENO)) {
        cli_usage_error(PROGRAM,
                        "refusing to write audio to a terminal; give OUT or redirect the output");
        return EXIT_USAGE;
    }
    std::FILE* input = open_input(PROGRAM, line->input_path, "cannot open");
    if (input == nullptr) {
        return 1;
    }
    if (output_is_input(input, line->output_path)) {
        cli_usage_error(PROGRAM, is_standard_stream(line->output_path)
                                     ? "standard output is the input file; give OUT or "
                                       "redirect the output"
                                     : "OUT '%s' is the input file; give another name",
                        line->output_path);
        if (input != stdin) {
            std::fclose(input);
        }
        return EXIT_USAGE;
    }
    if (reads_once(input)) {
        std::FILE* spool = spool_input(
            input, line->settings.raw_input ? SPOOL_RAW_LIMIT_BYTES : SPOOL_WAVE_LIMIT_BYTES);
        if (input != stdin) {
            std::fclose(input);
        }
        if (spool == nullptr) {
            return 1;
        }
        input = spool;
    }

    // vellotap's header lines and refusals, then the size of the copy, from
    // the size of the file, before anything is read.
    const recording source = read_recording(input, *line);
    const std::uint32_t input_rate = source.format.sample_rate;
    const std::int64_t count_at_8000 = std::min<std::int64_t>(
        input_rate >= 8000 ? source.mono_total : INT64_MAX,
        (source.mono_total * 8000 + input_rate - 1) / input_rate);
    if (!copy_fits(line->rate_8000 ? count_at_8000 : source.mono_total, count_at_8000,
                   line->rate_8000 ? 8000 : static_cast<std::int32_t>(input_rate), *line)) {
        return 1;
    }

    progress_line progress;
    progress.enabled = isatty(STDERR_FILENO) != 0;
    progress.start = std::chrono::steady_clock::now();
    const std::int64_t data_bytes = source.sample_total * (source.format.bits_per_sample / 8);
    const bool estimated = line->tone_hz <= 0;
    progress.total_bytes = data_bytes * (1 + (line->settings.optimize ? 1 : 0) + (estimated ? 1 : 0));

    // The first pass: the samples and their extremes, for the levels.
    sample_extremes extremes = NO_SAMPLE_EXTREMES;
    std::int64_t sample_count = source.sample_total;
    std::int64_t mono_count = source.mono_total;
    if (line->settings.optimize && source.format.channels > 0) {
        mono_count = 0;
        sample_count = read_mono(source, &progress, [&](const std::int16_t* samples, std::int32_t count) {
            extend_extremes(samples, count, &extremes);
            mono_count += count;
            return true;
        });
    }
    clear_progress(&progress);
    std::fprintf(stderr, "  samples:       %lld\n", static_cast<long long>(sample_count));
    if (source.format.channels == 0) {
        std::int32_t no_frames = 0;
        exit_on_failure(mix_to_mono(nullptr, 0, 0, &no_frames));  // vellotap's refusal
    }
    std::vector<std::int16_t> levels;
    if (line->settings.optimize) {
        levels = level_table(extremes, mono_count);
    }

    recording pass_source = source;
    pass_source.sample_total = sample_count;
    auto rate_hz = static_cast<std::int32_t>(input_rate);
    std::int64_t out_count = mono_count;
    chunked_resampling resampling{};
    // However the run ends, the resampler goes with it.
    struct resampling_end {
        chunked_resampling* run;
        ~resampling_end()
        {
            if (run->state != nullptr) {
                end_resampling(run);
            }
        }
    } end_of_resampling{&resampling};
    std::unique_ptr<streaming_resampler> resampler;
    if (line->rate_8000) {
        std::uint32_t rate = input_rate;
        const diagnostics sink = stderr_diagnostics(false);
        exit_on_failure(begin_resampling_to_8000(static_cast<std::int32_t>(mono_count), &rate, &sink,
                                                 &resampling));
        resampler = std::make_unique<streaming_resampler>(&resampling, mono_count);
        rate_hz = static_cast<std::int32_t>(rate);
        out_count = resampling.total;
    }
    if (!copy_fits(out_count, out_count, rate_hz, *line)) {
        return 1;
    }
    const conditioning samples{&pass_source, levels.empty() ? nullptr : levels.data(), resampler.get()};
    const std::int32_t threads = default_thread_count();

    // The second pass, for the tone.
    tone_estimate estimate{line->tone_hz, 0, false};
    bool rate_too_low = false;
    if (estimated) {
        if (!tone_scan_possible(rate_hz)) {
            rate_too_low = true;
            estimate = {0, 0, false};
        } else {
            tone_scan* scan = start_tone_scan(rate_hz, threads);
            run_pass(samples, &progress, [&](const std::int16_t* piece, std::int32_t count) {
                feed_tone_scan(scan, piece, count);
                return true;
            });
            estimate = finish_tone_scan(scan);
            clear_progress(&progress);
        }
        if (rate_too_low) {
            std::fprintf(stderr,
                         "%s: warning: at %d Hz the recording cannot hold a tone of %g Hz or more; "
                         "writing it without the band-pass\n",
                         PROGRAM, rate_hz, TONE_SCAN_LOW_HZ);
        } else if (estimate.tone_hz > 0) {
            std::fprintf(stderr, "%s: tone %.1f Hz, %.1f dB above the noise\n", PROGRAM,
                         estimate.tone_hz, estimate.strength_db);
        } else {
            std::fprintf(stderr, "%s: no sound between %g and %g Hz\n", PROGRAM,
                         TONE_SCAN_LOW_HZ, std::min(TONE_SCAN_HIGH_HZ, rate_hz / 2.0));
        }
    } else {
        std::fprintf(stderr, "%s: tone %g Hz, as given\n", PROGRAM, estimate.tone_hz);
    }

    const double width_hz = band_pass_width_hz(estimate.tone_hz, line->width_hz);
    clean_verdict verdict = judge_band_pass(estimate.tone_hz, estimated, estimate.strength_db,
                                            estimate.beyond_scan, width_hz, rate_hz);
    if (line->force && force_overrides(verdict) && estimate.tone_hz > 0) {
        verdict = CLEAN_BAND_PASS;
    }

    band_pass filter{};
    if (verdict == CLEAN_BAND_PASS) {
        filter = design_band_pass(estimate.tone_hz, width_hz, rate_hz);
        if (line->verbose) {
            std::fprintf(stderr,
                         "%s: band-pass %.1f to %.1f Hz at -6 dB, transitions of %g Hz, "
                         "%d taps at %d Hz\n",
                         PROGRAM, filter.low_hz, filter.high_hz, filter.transition_hz,
                         filter.tap_count, rate_hz);
        }
        const double gain_db = band_pass_gain_db(filter, estimate.tone_hz, rate_hz);
        if (std::fabs(gain_db) > MAX_TONE_GAIN_ERROR_DB) {
            std::fprintf(stderr,
                         "%s: cannot build a band-pass %g Hz wide at %d Hz: its %d integer taps "
                         "round too coarsely, and its gain at the tone is %.1f dB, not 0; nothing "
                         "written; try %s\n",
                         PROGRAM, width_hz, rate_hz, filter.tap_count, gain_db,
                         line->rate_8000 || rate_hz <= 8000 ? "a wider band (--width)"
                                                            : "--rate 8000 or a wider band (--width)");
            band_pass_free(&filter);
            return 1;
        }
    } else if (!rate_too_low) {
        print_warning(verdict, estimate.tone_hz);
    }

    // The last pass: the copy. The filter's room is taken before the file
    // is created, so that running out of memory leaves no file behind.
    band_pass_stream* stream = verdict == CLEAN_BAND_PASS ? start_band_pass_stream(filter, threads) : nullptr;
    std::FILE* output = create_output(PROGRAM, line->output_path);
    if (output == nullptr) {
        if (stream != nullptr) {
            finish_band_pass_stream(stream, [](const std::int16_t*, std::int32_t, void*) {}, nullptr);
        }
        band_pass_free(&filter);
        return 1;
    }
    copy_writer writer{output, write_pcm_wave_header(output, static_cast<std::uint32_t>(rate_hz), 1, 16,
                                                     2 * out_count),
                       0, line->verbose, {}};
    level_sum before;
    run_pass(samples, &progress, [&](const std::int16_t* piece, std::int32_t count) {
        if (line->verbose) {
            add_to_level(&before, piece, count);
        }
        if (stream != nullptr) {
            feed_band_pass_stream(stream, piece, count, write_samples, &writer);
        } else {
            write_samples(piece, count, &writer);
        }
        return writer.ok;
    });
    if (stream != nullptr) {
        finish_band_pass_stream(stream, write_samples, &writer);
    }
    clear_progress(&progress);
    band_pass_free(&filter);
    if (writer.ok && writer.written != out_count) {
        std::fprintf(stderr, "%s: the input changed while it was read (%lld samples, not %lld)\n",
                     PROGRAM, static_cast<long long>(writer.written), static_cast<long long>(out_count));
        writer.ok = false;
    }
    if (line->verbose) {
        std::fprintf(stderr, "%s: level %.1f dB before, %.1f dB after (RMS, of full scale)\n",
                     PROGRAM, level_db(before), level_db(writer.after));
    }
    const bool ok = finish_output(PROGRAM, output, line->output_path, writer.ok);
    if (input != stdin) {
        std::fclose(input);
    }
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    command_line line;
    const cli_program program = {PROGRAM, HELP, OPTIONS, std::size(OPTIONS), OPT_HELP, OPT_VERSION};
    cli_handlers handlers;
    handlers.option = [&line](int id, const char* name, const char* const* values) {
        return set_option(static_cast<option_id>(id), name, values, &line);
    };
    handlers.operand = [&line](const char* operand) { return set_operand(operand, &line); };
    handlers.finish = [&line] { return check_operands(&line); };
    if (const int status = read_command_line(program, argc, argv, handlers); status != CLI_RUN) {
        return status;
    }
    try {
        return run(&line);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;  // as the tools report running out of memory
        fatal_system_error();
    }
}
