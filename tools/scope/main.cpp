// vellotap-scope: shows what the decoder hears in a recording of Morse code,
// as an SVG picture or a listing of the decoded characters and their times.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "app/audio_pipeline.h"
#include "app/options.h"
#include "tools/companion/cli.h"
#include "app/fatal.h"
#include "tools/companion/files.h"
#include "common/types.h"
#include "morse/keying_detector.h"
#include "tools/scope/scope.h"

namespace {

// Leads the messages written here and is handed to the command-line and file helpers, so their
// errors start the same way.
const char PROGRAM[] = "vellotap-scope";

// Returned by run as well, for an output that is the input and for a plot that is too wide; the
// help text promises status 2 for both kinds of refusal.
constexpr int EXIT_USAGE = CLI_EXIT_USAGE;

// The window of a picture when --to is not given: hour-long recordings stay
// drawable.
constexpr double DEFAULT_WINDOW_SECONDS = 30;

// Longer than any recording the decoder reads (2^31 samples at 8000 Hz).
constexpr double MAX_SECONDS = 1000000;

// The scale of a picture without --scale: this many pixels a second, fewer
// for a window longer than DEFAULT_WINDOW_SECONDS, so that the plot is never
// wider than that window's.
constexpr double DEFAULT_PIXELS_PER_SECOND = 200;
// 200 pixels a second over 30 s gives 6000 pixels, the width the help text states.
constexpr double DEFAULT_PLOT_PIXELS = DEFAULT_PIXELS_PER_SECOND * DEFAULT_WINDOW_SECONDS;

// The defaults and limits in this text are written out by hand: 30 s, 200, 6000 and 20000 pixels,
// the range 1 to 10000. A change to the constants above or to the ranges in set_option needs the
// same change here.
const char HELP[] =
    "Usage: vellotap-scope [options] FILE\n"
    "Shows what the decoder hears in a recording of Morse code, through the same\n"
    "audio stages as vellotap: an SVG picture of the level of every 2.5 ms block\n"
    "against the key-down level, the runs of blocks coloured by what they became\n"
    "(dot, dash, element, letter or word gap), the decoded characters under their\n"
    "elements and the timing thresholds; or, with --text, a listing of the decoded\n"
    "characters with their times. FILE is a PCM WAVE file, or raw PCM with -r;\n"
    "- reads standard input.\n"
    "\n"
    "Input:\n"
    "  -r, --raw F C B       read FILE as raw headerless PCM data of F frames per\n"
    "                        second, C channels and B bits per sample, like\n"
    "                        -r 44100 2 16 (a WAVE file)\n"
    "  -o, --no-optimize     leave out the DC bias adjust and the normalisation\n"
    "                        (on)\n"
    "\n"
    "Output:\n"
    "      --output FILE     write the picture or listing to FILE, - for standard\n"
    "                        output (-)\n"
    "      --text            list the characters instead of drawing them: one line\n"
    "                        per byte of the decoded text, tab-separated: its start\n"
    "                        in seconds, the character (\"space\" for a word gap,\n"
    "                        \"unknown\" for a code no character has), its code in\n"
    "                        dots and dashes (\"/\" for a word gap), and the length of\n"
    "                        each of its elements (of the gap) in ms\n"
    "      --from S          start of the window, in seconds (0)\n"
    "      --to S            end of the window, in seconds, after --from (--from\n"
    "                        + 30 for the picture, the end of the recording with\n"
    "                        --text); the thresholds are always the whole\n"
    "                        recording's\n"
    "      --scale PX        pixels per second of the picture, 1 to 10000 (200, or\n"
    "                        less for a window longer than 30 s, so that the plot\n"
    "                        is 6000 pixels wide); a plot wider than 20000 pixels\n"
    "                        is refused. Where a pixel holds more than 4 blocks\n"
    "                        (below 100), the picture is an overview: per pixel\n"
    "                        column the range of the block levels, the mean level\n"
    "                        of the on and of the off blocks, and the kind of run\n"
    "                        of most blocks; words are written where they fit\n"
    "  -d, --debug           also print the detector's timing table and symbol\n"
    "                        dump on standard error, as vellotap -d does (off)\n"
    "\n"
    "  -h, --help            print this help and exit\n"
    "  -V, --version         print the version and exit\n"
    "  --                    end of the options: the next argument is FILE\n"
    "\n"
    "Standard error gets the lines of the audio stages, as with vellotap, and its\n"
    "errors for input it cannot decode.\n"
    "\n"
    "Exit status: 0 on success, 1 when the input cannot be read or decoded, the\n"
    "window starts past the end of the recording, or the output cannot be written,\n"
    "2 on a bad command line or a picture too wide.\n";

// Ties a row of OPTIONS to its case in set_option. The help and version ids have no case there;
// main hands them to read_command_line through cli_program instead.
enum option_id {
    OPT_RAW,
    OPT_NO_OPTIMIZE,
    OPT_OUTPUT,
    OPT_TEXT,
    OPT_FROM,
    OPT_TO,
    OPT_SCALE,
    OPT_DEBUG,
    OPT_HELP,
    OPT_VERSION,
};

// Each row gives the long name, the short letter or 0 for none, the number of values and the id.
// The count must match what set_option reads: raw takes 3, because cli_parse_raw_format is given
// the rate, the channels and the bits in one array.
constexpr cli_option OPTIONS[] = {
    {"raw", 'r', 3, OPT_RAW},           {"no-optimize", 'o', 0, OPT_NO_OPTIMIZE},
    {"output", 0, 1, OPT_OUTPUT},       {"text", 0, 0, OPT_TEXT},
    {"from", 0, 1, OPT_FROM},           {"to", 0, 1, OPT_TO},
    {"scale", 0, 1, OPT_SCALE},         {"debug", 'd', 0, OPT_DEBUG},
    {"help", 'h', 0, OPT_HELP},         {"version", 'V', 0, OPT_VERSION},
};

// Filled by set_option and set_operand while the arguments are read, completed by
// check_combinations, and only read by run. have_to and have_scale record that an option was
// given, which the value cannot tell: --scale 200 equals the default but must not be reduced for a
// long window. The paths are the pointers the handlers received, not copies.
struct command_line {
    run_settings settings;
    wave_format format{};
    const char* input_path = nullptr;
    const char* output_path = nullptr;
    bool text = false;
    double from_seconds = 0;
    double to_seconds = 0;
    bool have_to = false;
    double pixels_per_second = DEFAULT_PIXELS_PER_SECOND;
    bool have_scale = false;
};

// raw input as vellotap takes it: any whole numbers that fit its format
// record; whether the stages can read them is theirs to say.
constexpr cli_raw_rules RAW_RULES = {0, 4294967295LL, 0, 65535, nullptr};

// Takes the first operand, the input. Returns false after reporting a second.
bool set_operand(const char* operand, command_line* line)
{
    if (line->input_path != nullptr) {
        cli_usage_error(PROGRAM, "only one input file, not '%s' and '%s'", line->input_path,
                        operand);
        return false;
    }
    line->input_path = operand;
    return true;
}

// Stores one option. Returns false after reporting a bad value.
bool set_option(int id, const char* name, const char* const* values, command_line* line)
{
    // An option given twice overwrites its earlier value, so the last one counts.
    switch (id) {
    case OPT_RAW: {
        cli_raw_format raw;
        // The rules stop at 65535, the largest value 16 bits hold, so the two casts below do not
        // cut an accepted number of channels or bits.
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
    case OPT_OUTPUT:
        line->output_path = values[0];
        return true;
    case OPT_TEXT:
        line->text = true;
        return true;
    case OPT_FROM:
    case OPT_TO: {
        // Only the range is checked here. Which of the two is later has to wait for
        // check_combinations, because --to may come before --from.
        double* target = id == OPT_FROM ? &line->from_seconds : &line->to_seconds;
        if (!cli_parse_range(values[0], 0, MAX_SECONDS, target)) {
            cli_invalid_value(PROGRAM, name, values[0], "a number of seconds from 0 to 1000000");
            return false;
        }
        // Once set, the flag stays set: with --to 20 --from 10 the second option leaves it true
        // and changes only from_seconds.
        line->have_to = line->have_to || id == OPT_TO;
        return true;
    }
    case OPT_SCALE:
        if (!cli_parse_range(values[0], 1, 10000, &line->pixels_per_second)) {
            cli_invalid_value(PROGRAM, name, values[0], "a number from 1 to 10000");
            return false;
        }
        line->have_scale = true;
        return true;
    case OPT_DEBUG:
        line->settings.debug = true;
        return true;
    default:
        return false;
    }
}

// The checks that involve more than one argument, once all are read.
bool check_combinations(command_line* line)
{
    if (line->input_path == nullptr) {
        cli_usage_error(PROGRAM, "no input file; give a WAVE file, raw PCM with -r, or -");
        return false;
    }
    // Equal times are refused too, since the window would be empty. A --from without --to passes,
    // because its end is derived from it below.
    if (line->have_to && line->to_seconds <= line->from_seconds) {
        char to[64];
        char from[64];
        // Formatted here so that the message needs only strings. %g writes at most six significant
        // digits, so 64 bytes are ample.
        std::snprintf(to, sizeof to, "%g", line->to_seconds);
        std::snprintf(from, sizeof from, "%g", line->from_seconds);
        cli_usage_error(PROGRAM, "--to %s must be later than --from (%s)", to, from);
        return false;
    }
    // After this step to_seconds is usable whether or not --to was given. --from 10 alone gives a
    // picture up to 40 s; a listing gets an end beyond any recording, which window_of_seconds
    // later cuts to the real length.
    if (!line->have_to) {
        line->to_seconds = line->text ? MAX_SECONDS : line->from_seconds + DEFAULT_WINDOW_SECONDS;
    }
    return true;
}

// The rate the keying detector hears, in Hz.
constexpr std::int32_t DETECTION_RATE = 8000;

// Takes the part of the window that the recording covers, not the window asked for. The width is
// rounded up, so that a plot a fraction of a pixel over the limit is not reported as exactly the
// limit. For example, 150 s at 200 pixels a second is reported as 30000 pixels.
void refuse_width(double seconds, double pixels_per_second)
{
    char window[64];
    char width[64];
    std::snprintf(window, sizeof window, "%.1f s at %g pixels a second", seconds,
                  pixels_per_second);
    std::snprintf(width, sizeof width, "%.0f", std::ceil(seconds * pixels_per_second));
    std::fprintf(stderr,
                 "%s: the picture of %s would be %s pixels wide, more than %d; give a smaller "
                 "--scale, or a shorter window with --from/--to\n",
                 PROGRAM, window, width, static_cast<int>(SCOPE_MAX_PLOT_PIXELS));
    std::fprintf(stderr, "Try '%s --help' for more information.\n", PROGRAM);
}

// The length is in units of 0.1 ms, split into seconds and a remainder padded to four digits:
// 120005 is written as 12.0005.
void refuse_window(double from_seconds, const scope_analysis& analysis)
{
    const std::int64_t length = blocks_to_decimilliseconds(analysis.block_count,
                                                           analysis.sample_rate);
    std::fprintf(stderr,
                 "%s: the window from %g s lies past the end of the recording, which is "
                 "%lld.%04lld s long\n",
                 PROGRAM, from_seconds, static_cast<long long>(length / 10000),
                 static_cast<long long>(length % 10000));
}

// Returns the exit status. The output is created only after the audio has been decoded and the
// scale and window accepted, so those refusals leave an existing output file alone. The samples
// belong to this function until the detector is done; from then on the analysis holds what is left
// to free, and each later return frees it.
int run(const command_line& line)
{
    const bool from_stdin = is_standard_stream(line.input_path);
    std::FILE* input = open_input(PROGRAM, line.input_path, "cannot read");
    if (input == nullptr) {
        return 1;
    }
    // The picture is written after the input is read whole; written over the
    // input it would destroy the recording it shows.
    if (output_is_input(input, line.output_path)) {
        cli_usage_error(PROGRAM, is_standard_stream(line.output_path)
                                     ? "standard output is the input file"
                                     : "the output file '%s' is the input file",
                        line.output_path);
        // Only a file that open_input opened is closed; standard input stays open.
        if (!from_stdin) {
            std::fclose(input);
        }
        return EXIT_USAGE;
    }

    // The audio stages of vellotap, in its order; each prints its own lines
    // and ends the process on input it cannot decode.
    wave_format format = line.format;
    std::int32_t count = 0;
    // For a WAVE file the format passed in is still all zeros, so the division by the sample rate
    // below relies on this call having filled it in.
    std::int16_t* samples = load_conditioned_audio(input, from_stdin, line.settings, &format, &count);

    // The picture's scale and width, from the length of the recording, which
    // the resampling keeps (to a few samples).
    const double seconds = static_cast<double>(count) / format.sample_rate;
    double pixels_per_second = line.pixels_per_second;
    if (!line.text) {
        // Negative when the window starts past the end: 10 s of audio shown from 12 s gives -2.
        // Both tests below are then false, so nothing is divided by it, and the window is refused
        // further down, where the number of blocks is known.
        const double shown = std::min(line.to_seconds, seconds) - line.from_seconds;
        // A 60 s window at 200 pixels a second would be 12000 pixels wide, so the scale drops to
        // 6000 / 60 = 100. A scale given by the user is left as it is.
        if (!line.have_scale && shown * pixels_per_second > DEFAULT_PLOT_PIXELS) {
            pixels_per_second = DEFAULT_PLOT_PIXELS / shown;
        }
        // Can only be true for an explicit --scale, as a default scale has just been held to
        // DEFAULT_PLOT_PIXELS. Checking before the analysis spares a long recording the decoding.
        if (shown * pixels_per_second > SCOPE_MAX_PLOT_PIXELS) {
            std::free(samples);
            refuse_width(shown, pixels_per_second);
            return EXIT_USAGE;
        }
    }

    // The detector's stream, watched: the analysis holds one length per run
    // and the levels of the window as the picture draws them.
    scope_analysis analysis;
    // The empty window of a listing makes note_scope_level drop the block levels, which the
    // listing does not use; runs and thresholds are still recorded.
    const scope_window asked = line.text ? scope_window{0, 0}
                                         : window_of_seconds(DETECTION_RATE, line.from_seconds,
                                                             line.to_seconds);
    // Turns pixels a second into pixels a block. With 2.5 ms blocks, 200 pixels a second is half a
    // pixel a block. This value also decides between the detailed picture and the overview.
    start_scope_analysis(&analysis, DETECTION_RATE,
                         start_scope_levels(asked, pixels_per_second * BLOCK_SAMPLES
                                                       / DETECTION_RATE));
    // The observer keeps a pointer to the analysis, so the analysis must stay in place until the
    // detector has returned.
    const keying_observer observer = scope_observer(&analysis);
    run_settings settings = line.settings;
    settings.dump_path = nullptr;
    std::int32_t symbol_count = 0;
    morse_symbol* symbols =
        detect_resampled_keying(samples, count, settings, &format, &symbol_count, &observer);
    std::free(samples);
    // Passes the symbols on to the analysis, and free_scope_analysis frees them. They must not be
    // freed here.
    finish_scope_analysis(&analysis, symbols, symbol_count);

    // Computed again now that the block count is known: unlike the window handed to the detector,
    // this one is cut at the end of the recording.
    const scope_window window = window_of_seconds(analysis, line.from_seconds, line.to_seconds);
    // A window from 0 is not refused even when no block was found, so an empty recording still
    // gives a picture or a listing without entries.
    if (line.from_seconds > 0 && window.first_block >= analysis.block_count) {
        refuse_window(line.from_seconds, analysis);
        free_scope_analysis(&analysis);
        return 1;
    }

    std::FILE* output = create_output(PROGRAM, line.output_path);
    if (output == nullptr) {
        free_scope_analysis(&analysis);
        return 1;
    }
    if (line.text) {
        write_scope_listing(output, analysis, window);
    } else {
        // The picture takes its window from the levels, where start_scope_levels stored it, so
        // only the listing is handed one.
        write_scope_svg(output, analysis, from_stdin ? "standard input" : line.input_path);
    }
    free_scope_analysis(&analysis);
    // The stream's error flag is read as an argument, before finish_output gets the stream. A
    // failed write therefore still turns into status 1.
    return finish_output(PROGRAM, output, line.output_path, std::ferror(output) == 0) ? 0 : 1;
}

}  // namespace

// The handlers write into the local line by reference. A status other than CLI_RUN is returned as
// the exit status without any audio being read.
int main(int argc, char** argv)
{
    command_line line;
    const cli_program program = {PROGRAM, HELP, OPTIONS, std::size(OPTIONS), OPT_HELP, OPT_VERSION};
    cli_handlers handlers;
    handlers.option = [&line](int id, const char* name, const char* const* values) {
        return set_option(id, name, values, &line);
    };
    handlers.operand = [&line](const char* operand) { return set_operand(operand, &line); };
    handlers.finish = [&line] { return check_combinations(&line); };
    if (const int status = read_command_line(program, argc, argv, handlers); status != CLI_RUN) {
        return status;
    }
    return run(line);
}
