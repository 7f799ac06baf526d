// vellotap-clean: finds the Morse tone of a noisy recording and writes a copy
// band-passed around it, for vellotap to decode.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unistd.h>

#include "app/audio_pipeline.h"
#include "app/options.h"
#include "clean/clean.h"
#include "common/cli.h"
#include "app/fatal.h"
#include "common/files.h"
#include "common/types.h"
#include "common/version.h"
#include "dsp/resampler.h"

namespace {

const char PROGRAM[] = "vellotap-clean";

constexpr int EXIT_USAGE = 2;

constexpr double DEFAULT_WIDTH_HZ = 100;
constexpr double MIN_WIDTH_HZ = 20;
constexpr double MAX_WIDTH_HZ = 1000;

const char HELP[] =
    "Usage: vellotap-clean [options] IN OUT\n"
    "Finds the Morse tone of a recording and writes a copy band-passed around it,\n"
    "as a 16-bit mono PCM WAVE file, for 'vellotap OUT'. IN is what vellotap reads:\n"
    "a PCM WAVE file, or raw PCM with -r; - reads standard input and writes\n"
    "standard output. The header and level lines are vellotap's own.\n"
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
    "band-pass, with a warning.\n"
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
    bool show_help = false;
    bool show_version = false;
};

// Stores one option. Returns false after reporting a bad value.
bool set_option(option_id id, const char* name, const char* const* values, command_line* line)
{
    double number = 0;
    switch (id) {
    case OPT_RAW:
        return cli_parse_raw_format(PROGRAM, values, &line->settings, &line->format);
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
        line->show_help = true;
        return true;
    case OPT_VERSION:
        line->show_version = true;
        return true;
    }
    return true;
}

// Reads argv into `line`. Options and the two operands may come in any order;
// "--" ends the options. Returns false after reporting the first error on
// standard error; stops early, returning true, at --help or --version.
bool parse_command_line(int argc, char** argv, command_line* line)
{
    cli_parser parser;
    start_cli(PROGRAM, argc, argv, &parser);
    const char* values[CLI_MAX_VALUES];
    for (;;) {
        const int id = next_cli_argument(&parser, OPTIONS, std::size(OPTIONS), values);
        if (id == CLI_END) {
            break;
        }
        if (id == CLI_ERROR) {
            return false;
        }
        if (id == CLI_OPERAND) {
            if (line->input_path == nullptr) {
                line->input_path = values[0];
            } else if (line->output_path == nullptr) {
                line->output_path = values[0];
            } else {
                cli_usage_error(PROGRAM, "too many arguments: '%s'; give IN and OUT", values[0]);
                return false;
            }
            continue;
        }
        if (!set_option(static_cast<option_id>(id), parser.name, values, line)) {
            return false;
        }
        if (line->show_help || line->show_version) {
            return true;
        }
    }
    if (line->output_path == nullptr) {
        cli_usage_error(PROGRAM,
                        line->input_path == nullptr ? "missing IN and OUT" : "missing OUT");
        return false;
    }
    return true;
}

// Writes `count` samples at rate_hz as a 16-bit mono PCM WAVE file to
// `path` ("-" for standard output). Returns false after reporting a failure.
bool write_output(const char* path, const std::int16_t* samples, std::int32_t count,
                  std::uint32_t rate_hz)
{
    std::FILE* output = create_output(PROGRAM, path);
    if (output == nullptr) {
        return false;
    }
    bool ok = write_pcm_wave_header(output, rate_hz, 1, 16, 2 * std::int64_t{count});
    unsigned char block[8192];
    for (std::int32_t done = 0; ok && done < count;) {
        const std::int32_t n = count - done < 4096 ? count - done : 4096;
        for (std::int32_t i = 0; i < n; ++i) {
            auto value = static_cast<std::uint16_t>(samples[done + i]);
            block[2 * i] = static_cast<unsigned char>(value & 0xFF);
            block[2 * i + 1] = static_cast<unsigned char>(value >> 8);
        }
        const auto size = static_cast<std::size_t>(n);
        ok = std::fwrite(block, 2, size, output) == size;
        done += n;
    }
    return finish_output(PROGRAM, output, path, ok);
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

    // The decoder's own loading and levels, with its header and level lines.
    wave_format format = line->format;
    std::int32_t count = 0;
    std::int16_t* samples =
        load_conditioned_audio(input, input == stdin, line->settings, &format, &count);
    if (line->rate_8000) {
        count = resample_for_detection(&samples, count, &format);
    }
    const auto rate_hz = static_cast<std::int32_t>(format.sample_rate);
    if (2 * std::int64_t{count} > WAVE_DATA_LIMIT_BYTES) {
        std::fprintf(stderr, "%s: the copy needs %lld bytes of samples, more than a WAVE file "
                             "can hold (%lld); try --rate 8000\n",
                     PROGRAM, static_cast<long long>(2 * std::int64_t{count}),
                     static_cast<long long>(WAVE_DATA_LIMIT_BYTES));
        std::free(samples);
        return 1;
    }

    const bool estimated = line->tone_hz <= 0;
    tone_estimate estimate{line->tone_hz, 0, false};
    if (estimated) {
        estimate = estimate_tone(samples, count, rate_hz);
        if (estimate.tone_hz > 0) {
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

    std::int16_t* output = samples;
    if (verdict == CLEAN_BAND_PASS) {
        band_pass filter = design_band_pass(estimate.tone_hz, width_hz, rate_hz);
        if (line->verbose) {
            std::fprintf(stderr,
                         "%s: band-pass %.1f to %.1f Hz at -6 dB, transitions of %g Hz, "
                         "%d taps at %d Hz\n",
                         PROGRAM, filter.low_hz, filter.high_hz, filter.transition_hz,
                         filter.tap_count, rate_hz);
        }
        const std::size_t room = static_cast<std::size_t>(count > 0 ? count : 1);
        output = static_cast<std::int16_t*>(std::malloc(room * sizeof(std::int16_t)));
        if (output == nullptr) {
            fatal_system_error();
        }
        apply_band_pass(filter, samples, count, output);
        band_pass_free(&filter);
    } else {
        print_warning(verdict, estimate.tone_hz);
    }
    if (line->verbose) {
        std::fprintf(stderr, "%s: level %.1f dB before, %.1f dB after (RMS, of full scale)\n",
                     PROGRAM, rms_level_db(samples, count), rms_level_db(output, count));
    }

    bool ok = write_output(line->output_path, output, count, format.sample_rate);
    if (output != samples) {
        std::free(output);
    }
    std::free(samples);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    command_line line;
    if (!parse_command_line(argc, argv, &line)) {
        return EXIT_USAGE;
    }
    if (line.show_help) {
        std::fputs(HELP, stdout);
        return 0;
    }
    if (line.show_version) {
        std::printf("%s %s\n", PROGRAM, VELLOTAP_VERSION);
        return 0;
    }
    return run(&line);
}
