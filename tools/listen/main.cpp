// vellotap-listen: copies Morse code from real signals (weak, fading,
// drifting, hand-keyed) in a recording or a live stream, and prints the text
// as it is decoded.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tools/companion/cli.h"
#include "tools/companion/files.h"
#include "io/audio_stream.h"
#include "tools/listen/all_output.h"
#include "tools/listen/listen.h"
#include "tools/listen/waterfall.h"
#include "listen/listener.h"

namespace {

const char PROGRAM[] = "vellotap-listen";

constexpr int EXIT_INPUT = CLI_EXIT_FAILURE;
constexpr int EXIT_USAGE = CLI_EXIT_USAGE;
constexpr int EXIT_NO_SIGNAL = 3;

// A progress line is drawn for a file of more than this much audio.
constexpr double PROGRESS_MIN_S = 60;
// and redrawn at most this often.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);

const char HELP[] =
    "Usage: vellotap-listen [options] FILE|-...\n"
    "Copies Morse code from a recording or a live stream: finds the keyed signal,\n"
    "follows its pitch and speed, and prints the text as it is decoded. FILE is a\n"
    "PCM WAVE file (8-bit unsigned, 16, 24 or 32-bit signed, 32 or 64-bit float,\n"
    "or WAVE_FORMAT_EXTENSIBLE holding one of these; 4000 to 384000 Hz; any\n"
    "number of channels, mixed to mono), or raw PCM with --raw; - reads standard\n"
    "input, which may be a pipe: 'sox in.mp3 -t wav - | vellotap-listen -'.\n"
    "Several files are decoded in turn, each headed by '==> FILE <==' in text.\n"
    "\n"
    "Input:\n"
    "  -r, --raw RATE CHANNELS BITS\n"
    "                        the input is raw little-endian PCM: RATE frames per\n"
    "                        second (4000 to 384000), CHANNELS (1 to 65535) and\n"
    "                        BITS: 8 (unsigned), 16, 24 or 32 (signed), or 32f or\n"
    "                        64f (IEEE float)\n"
    "\n"
    "Listening:\n"
    "      --tone HZ         the keyed signal nearest HZ (the strongest one)\n"
    "      --band LOW HIGH   search for the signal from LOW to HIGH Hz (200 3000);\n"
    "                        the top is cut to below half the rate\n"
    "\n"
    "Every signal:\n"
    "      --all             copy every keyed signal in the band at once: one\n"
    "                        line per signal per over, headed by its channel,\n"
    "                        pitch and speed; with --tsv or --json the items of\n"
    "                        all signals in time order, with their channel\n"
    "      --waterfall FILE  with --all, also draw the waterfall of the input with\n"
    "                        the decoded words along their signals, as SVG\n"
    "\n"
    "Output:\n"
    "      --tsv             one tab-separated line per item: start (s), pitch\n"
    "                        (Hz), speed (WPM), SNR (dB), and the character,\n"
    "                        'space' for a word gap or 'newline' for a long\n"
    "                        silence; then the channel with --all, and the file\n"
    "                        with several inputs (no headings)\n"
    "      --json            the same fields as JSON Lines: one object per item\n"
    "\n"
    "  -h, --help            print this help and exit\n"
    "  -V, --version         print the version and exit\n"
    "  --                    end of the options\n"
    "\n"
    "A code that stands for no character prints as '*', a prosign in angle\n"
    "brackets ('<SK>'). A progress line goes to standard error when it is a\n"
    "terminal and the input a file of more than a minute.\n"
    "\n"
    "Exit status: 0 when a keyed signal was found in every input, 1 when an input\n"
    "cannot be read or decoded or the output cannot be written, 2 on a bad command\n"
    "line, 3 when no keyed signal was found in an input.\n";

enum option_id {
    OPT_RAW,
    OPT_TONE,
    OPT_BAND,
    OPT_TSV,
    OPT_HELP,
    OPT_VERSION,
    OPT_ALL,
    OPT_WATERFALL,
    OPT_JSON,
};

constexpr cli_option OPTIONS[] = {
    {"raw", 'r', 3, OPT_RAW}, {"tone", 0, 1, OPT_TONE},   {"band", 0, 2, OPT_BAND},
    {"tsv", 0, 0, OPT_TSV},   {"help", 'h', 0, OPT_HELP}, {"version", 'V', 0, OPT_VERSION},
    {"all", 0, 0, OPT_ALL},   {"waterfall", 0, 1, OPT_WATERFALL}, {"json", 0, 0, OPT_JSON},
};

struct command_line {
    std::vector<const char*> inputs;  // the operands, in order
    bool raw = false;
    audio_format raw_format;
    listener_settings settings;
    bool band_given = false;
    bool tsv = false;
    bool json = false;
    bool all = false;
    const char* waterfall_path = nullptr;
};

// --raw: the widths the reader takes, at the rates it takes.
const char* const RAW_BITS[] = {"8", "16", "24", "32", "32f", "64f", nullptr};
constexpr cli_raw_rules RAW_RULES = {AUDIO_MIN_RATE_HZ, AUDIO_MAX_RATE_HZ, 1, 65535, RAW_BITS};

bool parse_raw(const char* const values[3], command_line* line)
{
    cli_raw_format format;
    if (!cli_parse_raw_format(PROGRAM, values, RAW_RULES, &format)) {
        return false;
    }
    line->raw = true;
    line->raw_format.rate_hz = format.rate_hz;
    line->raw_format.channels = format.channels;
    line->raw_format.bits = format.bits;
    line->raw_format.is_float = format.is_float;
    return true;
}

// Stores one option. Returns false after reporting a bad value.
bool set_option(option_id id, const char* name, const char* const* values, command_line* line)
{
    double number = 0;
    switch (id) {
    case OPT_RAW: return parse_raw(values, line);
    case OPT_TONE:
        if (!cli_parse_double(values[0], &number) || number <= 0) {
            cli_invalid_value(PROGRAM, name, values[0], "a frequency above 0 Hz");
            return false;
        }
        line->settings.tone_hz = number;
        return true;
    case OPT_BAND: {
        double high = 0;
        if (!cli_parse_double(values[0], &number) || number < 0) {
            cli_invalid_value(PROGRAM, name, values[0], "a frequency of 0 Hz or more");
            return false;
        }
        if (!cli_parse_double(values[1], &high) || high <= number) {
            cli_invalid_value(PROGRAM, name, values[1], "a frequency above LOW");
            return false;
        }
        line->settings.band_low_hz = number;
        line->settings.band_high_hz = high;
        line->band_given = true;
        return true;
    }
    case OPT_TSV: line->tsv = true; return true;
    case OPT_JSON: line->json = true; return true;
    case OPT_HELP:
    case OPT_VERSION: return true;  // the skeleton's
    case OPT_ALL: line->all = true; return true;
    case OPT_WATERFALL: line->waterfall_path = values[0]; return true;
    }
    return true;
}

// The checks that involve more than one argument, once all are read.
// Returns false after reporting the first problem.
bool check_combinations(command_line* line)
{
    if (line->inputs.empty()) {
        cli_usage_error(PROGRAM, "missing FILE (- for standard input)");
        return false;
    }
    if (line->tsv && line->json) {
        cli_usage_error(PROGRAM, "--tsv and --json are two forms of one output; give one");
        return false;
    }
    if (line->all && line->settings.tone_hz > 0) {
        cli_usage_error(PROGRAM, "--tone picks one signal; --all copies them all");
        return false;
    }
    if (line->waterfall_path != nullptr && (!line->all || line->inputs.size() > 1)) {
        cli_usage_error(PROGRAM, "--waterfall draws the signals of --all, for one input");
        return false;
    }
    if (line->waterfall_path != nullptr && is_standard_stream(line->waterfall_path)) {
        cli_usage_error(PROGRAM, "--waterfall needs a file name: standard output carries the text");
        return false;
    }
    const listener_settings& s = line->settings;
    if (s.tone_hz > 0 && (s.tone_hz < s.band_low_hz || s.tone_hz > s.band_high_hz)) {
        char tone[32];
        std::snprintf(tone, sizeof tone, "%g", s.tone_hz);
        char band[64];
        std::snprintf(band, sizeof band, "%g to %g Hz", s.band_low_hz, s.band_high_hz);
        cli_usage_error(PROGRAM, "--tone %s lies outside the band of %s; widen it with --band",
                        tone, band);
        return false;
    }
    return true;
}

// The progress line on standard error, while a file is decoded.
struct progress_line {
    // Stays false unless start_progress finds a terminal and a long enough regular file;
    // draw_progress then does nothing.
    bool enabled = false;
    // True while the line stands on the terminal, so clear_progress erases only what was drawn.
    bool shown = false;
    bool stdout_is_terminal = false;
    std::string name;
    double total_s = 0;
    std::int64_t total_frames = 0;
    std::chrono::steady_clock::time_point last{};
};

// The sequence moves the cursor to the start of the line and erases to its end. Calling this again
// is harmless, since `shown` is false after the first time.
void clear_progress(progress_line* progress)
{
    if (progress->shown) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        progress->shown = false;
    }
}

// Redraws the line, unless standard output is the same terminal and its
// cursor stands after text, which the line would overwrite.
void draw_progress(progress_line* progress, std::int64_t frames, bool line_open)
{
    if (!progress->enabled || (progress->stdout_is_terminal && line_open)) {
        return;
    }
    // The steady clock keeps the interval right even when the system time is set during a run.
    const auto now = std::chrono::steady_clock::now();
    // The interval counts only while a line is shown; after clear_progress the next call draws at
    // once.
    if (progress->shown && now - progress->last < PROGRESS_INTERVAL) {
        return;
    }
    progress->last = now;
    // The divisor cannot be 0 here: `enabled` requires more than a minute of audio, hence some
    // frames.
    double share = static_cast<double>(frames) / static_cast<double>(progress->total_frames);
    if (share > 1) {
        share = 1;  // the samples went on past the stated size
    }
    // The time done follows from the share, so it never passes the total: a quarter of 1200 s
    // shows as 5:00 of 20:00.
    const std::string text =
        progress_text(progress->name, share, share * progress->total_s, progress->total_s);
    std::fprintf(stderr, "\r\033[K%s: %s", PROGRAM, text.c_str());
    std::fflush(stderr);
    progress->shown = true;
}

// Sets up the progress line for the input open as `descriptor`.
void start_progress(progress_line* progress, int descriptor, const char* name,
                    const audio_info& info)
{
    struct stat status;
    if (!isatty(STDERR_FILENO) || fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        return;
    }
    std::int64_t bytes = static_cast<std::int64_t>(status.st_size) - info.header_bytes;
    if (info.data_bytes >= 0 && info.data_bytes < bytes) {
        bytes = info.data_bytes;
    }
    progress->total_frames = bytes / info.format.frame_bytes;
    progress->total_s =
        static_cast<double>(progress->total_frames) / static_cast<double>(info.format.rate_hz);
    progress->enabled = progress->total_s > PROGRESS_MIN_S;
    progress->name = quoted_text(name);
    progress->stdout_is_terminal = isatty(STDOUT_FILENO) != 0;
}

// Moves what the listener has decoded to standard output. Returns false when
// a write fails.
bool drain(listener* ear, text_printer* printer, progress_line* progress)
{
    // Items are taken in batches of up to 64 until none are left, so nothing decoded waits for the
    // next block of audio.
    listened_char items[64];
    bool ok = true;
    bool wrote = false;
    for (std::size_t n; (n = listener_take(ear, items, std::size(items))) > 0;) {
        // The line is erased once, before the first item, so that text does not land behind it.
        // When standard output goes elsewhere, the line can stay.
        if (!wrote && progress->stdout_is_terminal) {
            clear_progress(progress);
        }
        wrote = true;
        for (std::size_t i = 0; i < n; ++i) {
            // print_item stands before the &&, so the remaining items are still processed after a
            // failed write, and the failure is kept.
            ok = print_item(printer, items[i], stdout) && ok;
        }
    }
    // Flushed per call, so text from a live stream shows at once, even through a pipe.
    if (wrote) {
        ok = std::fflush(stdout) == 0 && ok;
    }
    return ok;
}

// The name of an input in a heading: quoted, as in every message.
std::string display_name(const char* path)
{
    return std::strcmp(path, "-") == 0 ? "standard input" : quoted_text(path);
}

// The conversion of an input that sox reads and this program does not.
std::string conversion_command(const char* path)
{
    const std::string input = std::strcmp(path, "-") == 0 ? "FILE" : shell_quote(path);
    return "sox " + input + " -t wav -e signed-integer -b 16 - | " + PROGRAM + " -";
}

// Prints "vellotap-listen: 'PATH': TEXT", with the command that converts a
// compressed file.
void report_audio_error(const char* path, const audio_status& status)
{
    char text[256];
    audio_status_text(status, text, sizeof text);
    const std::string name = quoted_text(path);
    if (status.error == audio_error::read_failed) {
        std::fprintf(stderr, "%s: cannot read '%s': %s\n", PROGRAM, name.c_str(), text);
        return;
    }
    std::fprintf(stderr, "%s: '%s': %s", PROGRAM, name.c_str(), text);
    if (audio_status_convertible(status)) {
        std::fprintf(stderr, "; convert it: %s", quoted_text(conversion_command(path).c_str()).c_str());
    }
    std::fputc('\n', stderr);
}

// Keeps the errno of the first failed write to standard output in
// *write_error (0 while none failed).
void note_write(bool ok, int* write_error)
{
    // Later failures do not replace the first one. A failed write that left errno at 0 is stored
    // as EIO, since 0 would read as no failure.
    if (!ok && *write_error == 0) {
        *write_error = errno != 0 ? errno : EIO;
    }
}

// The watch over one input as it is read: the one warning about samples
// beyond full scale, and the progress line.
struct input_watch {
    const char* path;
    progress_line* progress;
    bool line_open = false;  // standard output's cursor stands after text
    bool warned = false;
    const all_printer* all = nullptr;  // with --all, the printer
};

// Prints, once for an input, that the reader has clipped samples beyond full
// scale: "vellotap-listen: warning: 'PATH': samples beyond full scale from
// 1.000 s on are clipped, NaN ones set to 0".
void warn_of_clipping(input_watch* watch, const audio_reader* reader)
{
    if (watch->warned || audio_reader_clipped_samples(reader) == 0) {
        return;
    }
    watch->warned = true;
    clear_progress(watch->progress);
    const double at_s = static_cast<double>(audio_reader_first_clipped_frame(reader))
                        / static_cast<double>(audio_reader_info(reader).format.rate_hz);
    std::fprintf(stderr,
                 "%s: warning: '%s': samples beyond full scale from %.3f s on are clipped, NaN "
                 "ones set to 0\n",
                 PROGRAM, quoted_text(watch->path).c_str(), at_s);
}

void watch_piece(input_watch* watch, const audio_reader* reader)
{
    warn_of_clipping(watch, reader);
    draw_progress(watch->progress, audio_reader_frames(reader), watch->line_open);
}

void watch_all_piece(void* context, const audio_reader* reader)
{
    auto* watch = static_cast<input_watch*>(context);
    watch->line_open = all_line_open(*watch->all);
    watch_piece(watch, reader);
}

// How the items of one input are written.
item_style style_of(const command_line& line)
{
    return line.json ? item_style::json : line.tsv ? item_style::tsv : item_style::plain;
}

// The fields of the records of `path`: its name when there are several inputs.
record_fields fields_of(const command_line& line, const char* path)
{
    record_fields fields;
    fields.file = line.inputs.size() > 1;
    fields.file_name = path;
    return fields;
}

// Decodes every signal of one input (--all). Returns 0, EXIT_INPUT or
// EXIT_NO_SIGNAL; a failed write to standard output is noted in *write_error,
// and ends the decode.
int listen_to_all(const char* path, const command_line& line, audio_reader* reader,
                  input_watch* watch, int* write_error)
{
    multi_listener_settings settings;
    settings.band_low_hz = line.settings.band_low_hz;
    settings.band_high_hz = line.settings.band_high_hz;
    const audio_info& info = audio_reader_info(reader);
    waterfall* picture = nullptr;
    std::FILE* picture_file = nullptr;
    if (line.waterfall_path != nullptr) {
        // Written under a temporary name and renamed at the end: an earlier
        // picture stays whole if the decode is interrupted or a write fails.
        picture_file = create_output(PROGRAM, line.waterfall_path);
        if (picture_file == nullptr) {
            return EXIT_INPUT;
        }
        picture = waterfall_create(static_cast<std::int32_t>(info.format.rate_hz),
                                   settings.band_low_hz, settings.band_high_hz, 40);
    }
    all_printer printer;
    printer.style = style_of(line);
    printer.fields = fields_of(line, path);
    printer.fields.channel = true;
    progress_line* progress = watch->progress;
    printer.before_write = [progress] {
        if (progress->stdout_is_terminal) {
            clear_progress(progress);
        }
    };
    watch->all = &printer;
    audio_status read;
    bool heard = false;
    bool written = true;
    listen_all_watch hook;
    hook.after_piece = watch_all_piece;
    hook.context = watch;
    const listener_status made =
        listen_all(reader, settings, &printer, picture, stdout, hook, &read, &heard, &written);
    clear_progress(watch->progress);
    note_write(written, write_error);
    const std::string name = quoted_text(path);
    int result = 0;
    if (*write_error != 0) {
        result = EXIT_INPUT;
    } else if (made != listener_status::ok) {
        std::fprintf(stderr, "%s: '%s': %s\n", PROGRAM, name.c_str(), listener_status_text(made));
        result = EXIT_INPUT;
    } else if (!audio_ok(read)) {
        report_audio_error(path, read);
        result = EXIT_INPUT;
    } else if (!heard) {
        std::fprintf(stderr, "%s: no keyed signal found in '%s'\n", PROGRAM, name.c_str());
        result = EXIT_NO_SIGNAL;
    }
    if (picture_file != nullptr && *write_error != 0) {
        discard_output(picture_file);  // the run ends with the error of standard output
    } else if (picture_file != nullptr) {
        errno = ENOMEM;
        const bool drawn = picture != nullptr && waterfall_write_svg(picture, picture_file);
        if (!finish_output(PROGRAM, picture_file, line.waterfall_path, drawn)) {
            result = EXIT_INPUT;
        }
    }
    waterfall_destroy(picture);
    return result;
}

// Opens the input at `path` ("-": standard input). Returns its descriptor, or
// -1 after printing why it cannot be opened.
int open_input_descriptor(const char* path)
{
    if (is_standard_stream(path)) {
        return STDIN_FILENO;
    }
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        report_system_error(PROGRAM, "cannot open", path);
    }
    return descriptor;
}

// Decodes one input. Returns 0, EXIT_INPUT or EXIT_NO_SIGNAL; a failed write
// to standard output is noted in *write_error, and ends the decode.
int listen_to(const char* path, const command_line& line, int* write_error)
{
    const int descriptor = open_input_descriptor(path);
    if (descriptor < 0) {
        return EXIT_INPUT;
    }
    audio_source source;
    source.descriptor = descriptor;
    audio_reader* reader = nullptr;
    audio_status status = line.raw ? audio_reader_open_raw(source, line.raw_format, &reader)
                                   : audio_reader_open_wave(source, &reader);
    listener* ear = nullptr;
    progress_line progress;
    input_watch watch;
    watch.path = path;
    watch.progress = &progress;
    const std::string name = quoted_text(path);
    int result = 0;
    if (!audio_ok(status)) {
        report_audio_error(path, status);
        result = EXIT_INPUT;
    } else {
        start_progress(&progress, descriptor, path, audio_reader_info(reader));
        if (line.all) {
            result = listen_to_all(path, line, reader, &watch, write_error);
        } else {
            const audio_info& info = audio_reader_info(reader);
            const listener_status made = listener_create(
                static_cast<std::int32_t>(info.format.rate_hz), line.settings, &ear);
            if (made != listener_status::ok) {
                std::fprintf(stderr, "%s: '%s': %s\n", PROGRAM, name.c_str(),
                             listener_status_text(made));
                result = EXIT_INPUT;
            }
        }
    }
    if (ear != nullptr) {
        text_printer printer;
        printer.style = style_of(line);
        printer.fields = fields_of(line, path);
        for (;;) {
            const float* samples = nullptr;
            std::size_t count = 0;
            status = audio_reader_next(reader, &samples, &count);
            if (!audio_ok(status) || count == 0) {
                break;
            }
            listener_feed(ear, samples, count);
            note_write(drain(ear, &printer, &progress), write_error);
            if (*write_error != 0) {
                break;
            }
            watch.line_open = printer.line_open;
            watch_piece(&watch, reader);
        }
        clear_progress(&progress);
        if (*write_error == 0) {
            listener_flush(ear);
            note_write(drain(ear, &printer, &progress), write_error);
            note_write(finish_text(&printer, stdout) && std::fflush(stdout) == 0, write_error);
        }
        if (*write_error != 0) {
            result = EXIT_INPUT;
        } else if (!audio_ok(status)) {
            report_audio_error(path, status);
            result = EXIT_INPUT;
        } else if (!listener_heard_signal(ear)) {
            std::fprintf(stderr, "%s: no keyed signal found in '%s'\n", PROGRAM, name.c_str());
            result = EXIT_NO_SIGNAL;
        }
        listener_destroy(ear);
    }
    audio_reader_destroy(reader);
    if (descriptor != STDIN_FILENO) {
        close(descriptor);
    }
    return result;
}

// Refuses, before anything is read or written, standard output or the
// waterfall onto an input (by its name, a link to it, or /dev/stdin): writing
// would destroy the recording being read. Returns false after saying so.
bool outputs_spare_inputs(const command_line& line)
{
    for (const char* path : line.inputs) {
        // O_NONBLOCK: a FIFO opened only to be looked at must not wait for a
        // writer.
        const int descriptor = is_standard_stream(path)
                                   ? STDIN_FILENO
                                   : open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (descriptor < 0) {
            continue;  // reported when its turn comes
        }
        const bool onto_stdout = output_is_input(descriptor, nullptr);
        const bool onto_picture =
            line.waterfall_path != nullptr && output_is_input(descriptor, line.waterfall_path);
        if (descriptor != STDIN_FILENO) {
            close(descriptor);
        }
        const char* shown = is_standard_stream(path) ? "-" : path;
        if (onto_stdout) {
            cli_usage_error(PROGRAM, "standard output is the input file '%s'", shown);
            return false;
        }
        if (onto_picture) {
            cli_usage_error(PROGRAM, "the waterfall '%s' is the input file '%s'; give another name",
                            line.waterfall_path, shown);
            return false;
        }
    }
    return true;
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
    handlers.operand = [&line](const char* operand) {
        line.inputs.push_back(operand);
        return true;
    };
    handlers.finish = [&line] { return check_combinations(&line); };
    if (const int status = read_command_line(program, argc, argv, handlers); status != CLI_RUN) {
        return status;
    }
    if (!outputs_spare_inputs(line)) {
        return EXIT_USAGE;
    }
    // Past a file size limit (ulimit -f) a write fails and is reported,
    // instead of the signal ending the process.
    std::signal(SIGXFSZ, SIG_IGN);

    // The worst outcome of all inputs: a failure before no signal before
    // success. A failed write to standard output ends the run at once.
    int result = 0;
    int write_error = 0;
    for (std::size_t i = 0; i < line.inputs.size() && write_error == 0; ++i) {
        const char* path = line.inputs[i];
        if (line.inputs.size() > 1 && style_of(line) == item_style::plain) {
            errno = 0;
            const bool ok =
                std::printf("%s==> %s <==\n", i > 0 ? "\n" : "", display_name(path).c_str()) >= 0
                && std::fflush(stdout) == 0;
            note_write(ok, &write_error);
            if (!ok) {
                break;
            }
        }
        const int one = listen_to(path, line, &write_error);
        if (one == EXIT_INPUT || (one == EXIT_NO_SIGNAL && result == 0)) {
            result = one;
        }
    }
    if (write_error != 0) {
        std::fprintf(stderr, "%s: cannot write '-': %s\n", PROGRAM, std::strerror(write_error));
        return EXIT_INPUT;
    }
    return result;
}
