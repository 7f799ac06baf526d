// vellotap-skimmer: decodes every Morse signal of a span of a band at once,
// from the complex baseband (I/Q) of a software-defined radio or the audio
// of a receiver, on several cores.

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <atomic>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/version.h"
#include "tools/companion/cli.h"
#include "tools/companion/files.h"
#include "io/audio_stream.h"
#include "io/iq_stream.h"
#include "tools/skimmer/skimmer.h"
#include "skimmer/span_decoder.h"
#include "skimmer/spot_format.h"
#include "skimmer/spotter.h"
#include "skimmer/telnet_server.h"

namespace {

// Reads samples from a file or standard input, decodes the signals in the chosen span and reports
// the call signs heard. parse_command_line checks all that can be checked without the input, and
// skim then opens the reader, decoder, spotter, telnet server and text file in that order. Each
// chunk of samples is fed to the decoder, and drain carries the decoded items to the text file and
// the spotter, whose spots send_spots prints and publishes. A `run` holds the shared state. A
// second thread prints the server's log and has to be stopped before the server is closed.
const char PROGRAM[] = "vellotap-skimmer";

// Also the status for output, memory and server failures. EXIT_USAGE is kept for what
// parse_command_line refuses.
constexpr int EXIT_INPUT = 1;
constexpr int EXIT_USAGE = 2;

// The lowest audio pitch decoded from a receiver's audio (Hz).
constexpr double AUDIO_LOW_HZ = 200.0;
// Kept clear of half the audio rate (Hz).
constexpr double AUDIO_TOP_MARGIN_HZ = 100.0;

// The ranges and defaults named here are repeated from the checks in set_option and check_raw and
// from the defaults of command_line, so a change there needs one here.
const char HELP[] =
    "Usage: vellotap-skimmer [options] FILE|-\n"
    "Decodes every Morse signal of a span of a band at once, on several cores, and\n"
    "reports the call signs heard as spots: DX-cluster lines on standard output, and\n"
    "to telnet clients with --telnet. FILE is the complex\n"
    "baseband of a software-defined radio with --iq (a two-channel WAVE file, I\n"
    "left and Q right, RF64 included, or raw I/Q with --raw), or else the audio of a\n"
    "receiver (a PCM WAVE file, or raw mono PCM with --raw); - reads standard input,\n"
    "which may be a pipe: 'rtl_sdr -f 14050000 -s 1024000 - | vellotap-skimmer\n"
    "--iq --raw 1024000 cu8 --center-khz 14050 -'.\n"
    "\n"
    "Input:\n"
    "      --iq              the input is I/Q: 8000 to 3200000 pairs per second;\n"
    "                        signals on both sides of the centre\n"
    "      --raw RATE FORMAT the input has no header: RATE samples (I/Q pairs) per\n"
    "                        second and FORMAT cu8 (unsigned 8-bit), cs16 or cf32\n"
    "                        with --iq; u8, s16, s24, s32, f32 or f64 (mono) for\n"
    "                        audio\n"
    "      --center-khz F    with --iq, the radio frequency of the centre (0)\n"
    "      --dial-khz F      for audio, the receiver's dial frequency (0)\n"
    "      --side usb|lsb    for audio, the receiver's sideband (usb): a pitch P\n"
    "                        is on the dial plus P, or on LSB minus P\n"
    "\n"
    "Decoding:\n"
    "      --span KHZ        decode KHZ around the centre (I/Q), or from 200 Hz up\n"
    "                        (audio); up to 192, and the whole band up to 192 kHz\n"
    "                        when not given\n"
    "      --threads N       decode on N threads, 1 to 256 (one per core)\n"
    "\n"
    "Spots:\n"
    "      --spotter CALL    the skimmer's name in the spots (N0CALL-#); needed\n"
    "                        for --telnet\n"
    "      --hold MIN        spot a call again on the same frequency (within\n"
    "                        0.3 kHz) only after MIN minutes (10)\n"
    "      --start TIME      the UTC of the first sample, 2027-01-02T12:00Z or\n"
    "                        2027-01-02T12:00:30Z (a file's modification time; a\n"
    "                        pipe's: the clock when it starts)\n"
    "      --tsv             spots as tab-separated lines\n"
    "      --json            spots as JSON lines\n"
    "      --telnet PORT     serve the spots to telnet clients on PORT (0: a free\n"
    "                        one, named on standard error)\n"
    "      --listen ADDR     the address the server listens on (127.0.0.1)\n"
    "\n"
    "Output:\n"
    "      --text FILE       also write each signal's decoded text to FILE\n"
    "\n"
    "  -h, --help            print this help and exit\n"
    "  -V, --version         print the version and exit\n"
    "  --                    end of the options\n"
    "\n"
    "A spot line: 'DX de N0CALL-#:   14025.3  K1ABC        CW    24 dB  22 WPM  CQ\n"
    "     1234Z' (one line; the kinds CQ, DX and BEACON). The text of --text: each\n"
    "signal's lines, headed by its frequency in kHz and its speed:\n"
    "'  14025.3 kHz 22 WPM  CQ CQ DE K1ABC'. The telnet server's log goes to\n"
    "standard error.\n"
    "\n"
    "Exit status: 0 when the input was decoded to its end, 1 when it cannot be read\n"
    "or decoded or the output cannot be written, 2 on a bad command line.\n";

// Ids that tie the rows of OPTIONS to the cases of set_option. A new option needs an entry in each
// of the three.
enum option_id {
    OPT_IQ,
    OPT_RAW,
    OPT_CENTER,
    OPT_DIAL,
    OPT_SIDE,
    OPT_SPAN,
    OPT_THREADS,
    OPT_TEXT,
    OPT_SPOTTER,
    OPT_HOLD,
    OPT_START,
    OPT_TSV,
    OPT_JSON,
    OPT_TELNET,
    OPT_LISTEN,
    OPT_HELP,
    OPT_VERSION,
};

// Each row holds the long name, the short letter or 0, the number of values the option takes, and
// its id. The count matters to set_option, which reads values[0], and for --raw values[1], without
// a check.
constexpr cli_option OPTIONS[] = {
    {"iq", 0, 0, OPT_IQ},         {"raw", 0, 2, OPT_RAW},         {"center-khz", 0, 1, OPT_CENTER},
    {"dial-khz", 0, 1, OPT_DIAL}, {"side", 0, 1, OPT_SIDE},       {"span", 0, 1, OPT_SPAN},
    {"threads", 0, 1, OPT_THREADS}, {"text", 0, 1, OPT_TEXT},     {"spotter", 0, 1, OPT_SPOTTER},
    {"hold", 0, 1, OPT_HOLD},       {"start", 0, 1, OPT_START},   {"tsv", 0, 0, OPT_TSV},
    {"json", 0, 0, OPT_JSON},       {"telnet", 0, 1, OPT_TELNET}, {"listen", 0, 1, OPT_LISTEN},
    {"help", 'h', 0, OPT_HELP},     {"version", 'V', 0, OPT_VERSION},
};

// The options as given, with defaults for the rest. The strings are pointers to the arguments and
// are not copied.
struct command_line {
    const char* input = nullptr;
    bool iq = false;
    bool raw = false;
    long long raw_rate = 0;
    const char* raw_format = nullptr;
    // Needed beside the numbers because 0 is a valid frequency: the value alone cannot tell a
    // given 0 from an option left out, and these options are refused with the wrong kind of input.
    bool center_given = false, dial_given = false, side_given = false;
    double center_khz = 0;
    double dial_khz = 0;
    bool lsb = false;
    double span_khz = 0;  // 0: the whole band up to 192 kHz
    int threads = 0;      // 0: one per core
    const char* text_path = nullptr;
    const char* spotter = nullptr;
    double hold_minutes = 10;
    bool start_given = false;
    double start_utc_s = 0;
    bool tsv = false, json = false;
    long long telnet_port = -1;  // -1: no server
    const char* listen_address = nullptr;
    bool show_help = false;
    bool show_version = false;
};

// A spotter's name as the cluster network takes it.
bool valid_spotter(const char* text)
{
    const std::size_t n = std::strlen(text);
    if (n < 3 || n > 15) return false;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        const bool fits = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                          c == '-' || c == '#';
        if (!fits) return false;
    }
    return true;
}

// "2027-01-02T12:00Z" or "2027-01-02T12:00:30Z" as seconds since 1970 (UTC).
bool parse_utc(const char* text, double* utc_s)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    // The return value does not count %n, so six fields alone do not prove that the closing Z was
    // there. `used` stays 0 without it, and text[used] has to be the end of the string, which
    // refuses trailing characters.
    const bool with_seconds = std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &year, &month, &day, &hour, &minute,
                                          &second, &used) == 6 && text[used] == '\0' && used > 0;
    // Cleared so that the second form is judged by its own match and not by a count left from the
    // first.
    used = 0;
    if (!with_seconds &&
        !(std::sscanf(text, "%4d-%2d-%2dT%2d:%2dZ%n", &year, &month, &day, &hour, &minute, &used) == 5 &&
          text[used] == '\0' && used > 0))
        return false;
    // Checks the fields one by one. Whether the month has such a day is settled after timegm.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    std::tm t{};
    // A tm counts years from 1900 and months from 0, so January 2027 is year 127 and month 0.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    const std::time_t made = timegm(&t);
    // timegm carries an impossible date over and writes the result back into `t`: 30 February
    // becomes 1 or 2 March. A changed day therefore shows that the date does not exist.
    if (made == static_cast<std::time_t>(-1) || t.tm_mday != day) return false;
    *utc_s = static_cast<double>(made);
    return true;
}

// Checks one option's values and stores them in `line`. On a bad value it prints the message
// itself and returns false, and the caller only has to stop. Rules that involve several options
// wait until all are read, because options may come in any order.
bool set_option(option_id id, const char* name, const char* const* values, command_line* line)
{
    double number = 0;
    long long whole = 0;
    switch (id) {
    case OPT_IQ: line->iq = true; return true;
    case OPT_RAW:
        // Only a wide range is checked here. The real limits and the valid format names depend on
        // --iq, which may still follow, so check_raw tests them at the end.
        if (!cli_parse_integer(values[0], 1, 1000000000, &whole)) {
            cli_invalid_value(PROGRAM, "raw", values[0], "a whole number of samples per second");
            return false;
        }
        line->raw = true;
        line->raw_rate = whole;
        line->raw_format = values[1];
        return true;
    case OPT_CENTER:
    case OPT_DIAL:
        if (!cli_parse_range(values[0], 0, 1e9, &number)) {
            // Both frequencies share this case, so the message uses the name as parsed, less its
            // two leading dashes.
            cli_invalid_value(PROGRAM, name + 2, values[0], "a frequency in kHz of 0 or more");
            return false;
        }
        (id == OPT_CENTER ? line->center_khz : line->dial_khz) = number;
        (id == OPT_CENTER ? line->center_given : line->dial_given) = true;
        return true;
    case OPT_SIDE:
        if (std::strcmp(values[0], "usb") != 0 && std::strcmp(values[0], "lsb") != 0) {
            cli_invalid_value(PROGRAM, "side", values[0], "usb or lsb");
            return false;
        }
        line->lsb = std::strcmp(values[0], "lsb") == 0;
        line->side_given = true;
        return true;
    case OPT_SPAN:
        // The option is in kHz and the limit in Hz. Whether the input is wide enough for the span
        // is known only once skim has opened it.
        if (!cli_parse_range(values[0], 0.1, SPAN_MAX_HZ / 1000, &number)) {
            cli_invalid_value(PROGRAM, "span", values[0], "a width in kHz from 0.1 to 192");
            return false;
        }
        line->span_khz = number;
        return true;
    case OPT_THREADS:
        // The upper limit also makes the value fit the int it is stored in.
        if (!cli_parse_integer(values[0], 1, SPAN_MAX_THREADS, &whole)) {
            cli_invalid_value(PROGRAM, "threads", values[0], "a whole number from 1 to 256");
            return false;
        }
        line->threads = static_cast<int>(whole);
        return true;
    case OPT_TEXT: line->text_path = values[0]; return true;
    case OPT_SPOTTER:
        if (!valid_spotter(values[0])) {
            cli_invalid_value(PROGRAM, "spotter", values[0],
                              "a call of letters, digits, '/' and '-', 3 to 15 characters");
            return false;
        }
        line->spotter = values[0];
        return true;
    case OPT_HOLD:
        if (!cli_parse_range(values[0], 0, 1440, &number)) {
            cli_invalid_value(PROGRAM, "hold", values[0], "minutes from 0 to 1440");
            return false;
        }
        line->hold_minutes = number;
        return true;
    case OPT_START:
        if (!parse_utc(values[0], &line->start_utc_s)) {
            cli_invalid_value(PROGRAM, "start", values[0], "a UTC time such as 2027-01-02T12:00Z");
            return false;
        }
        line->start_given = true;
        return true;
    case OPT_TSV: line->tsv = true; return true;
    case OPT_JSON: line->json = true; return true;
    case OPT_TELNET:
        // Port 0 is allowed and differs from -1, which stands for no server at all.
        if (!cli_parse_integer(values[0], 0, 65535, &whole)) {
            cli_invalid_value(PROGRAM, "telnet", values[0], "a TCP port from 0 to 65535");
            return false;
        }
        line->telnet_port = whole;
        return true;
    case OPT_LISTEN: line->listen_address = values[0]; return true;
    case OPT_HELP: line->show_help = true; return true;
    case OPT_VERSION: line->show_version = true; return true;
    }
    return true;
}

// Each name is a letter followed by the number of bits. audio_raw_format takes the names apart on
// that pattern, so a new one has to follow it.
const char* const AUDIO_RAW_FORMATS[] = {"u8", "s16", "s24", "s32", "f32", "f64"};

// Checks the --raw values against the kind of input. It runs after the last option, when `iq` is
// final, and prints its own message before it returns false.
bool check_raw(const command_line& line)
{
    // Without --raw the format is null, so the comparisons below must not be reached.
    if (!line.raw) return true;
    if (line.iq) {
        // Parsed here only to see whether the name is valid. skim parses it again for the value.
        iq_sample sample;
        if (!iq_parse_raw_format(line.raw_format, &sample)) {
            cli_invalid_value(PROGRAM, "raw", line.raw_format, "an I/Q format: cu8, cs16 or cf32");
            return false;
        }
        if (line.raw_rate < IQ_MIN_RATE_HZ || line.raw_rate > IQ_MAX_RATE_HZ) {
            cli_invalid_value(PROGRAM, "raw", std::to_string(line.raw_rate).c_str(),
                              "a rate from 8000 to 3200000 I/Q pairs per second");
            return false;
        }
        return true;
    }
    bool known = false;
    for (const char* f : AUDIO_RAW_FORMATS) known = known || std::strcmp(f, line.raw_format) == 0;
    if (!known) {
        cli_invalid_value(PROGRAM, "raw", line.raw_format, "an audio format: u8, s16, s24, s32, f32 or f64");
        return false;
    }
    if (line.raw_rate < AUDIO_MIN_RATE_HZ || line.raw_rate > AUDIO_MAX_RATE_HZ) {
        cli_invalid_value(PROGRAM, "raw", std::to_string(line.raw_rate).c_str(),
                          "an audio rate from 4000 to 384000 samples per second");
        return false;
    }
    return true;
}

// Fills `line` and returns whether the program can go on. On false a message has been printed, and
// main leaves with EXIT_USAGE.
bool parse_command_line(int argc, char** argv, command_line* line)
{
    cli_parser parser;
    start_cli(PROGRAM, argc, argv, &parser);
    const char* values[CLI_MAX_VALUES];
    for (;;) {
        const int id = next_cli_argument(&parser, OPTIONS, std::size(OPTIONS), values);
        if (id == CLI_END) break;
        if (id == CLI_ERROR) return false;
        // An operand is the input. A second one is refused rather than replacing the first
        // unnoticed.
        if (id == CLI_OPERAND) {
            if (line->input != nullptr) {
                cli_usage_error(PROGRAM, "one input at a time: '%s' and '%s'", line->input, values[0]);
                return false;
            }
            line->input = values[0];
            continue;
        }
        if (!set_option(static_cast<option_id>(id), parser.name, values, line)) return false;
        // Help and version end the parsing at once, so neither needs a FILE. A bad option ahead of
        // them is still reported, as the arguments are taken in order.
        if (line->show_help || line->show_version) return true;
    }
    if (line->input == nullptr) {
        cli_usage_error(PROGRAM, "missing FILE (- for standard input)");
        return false;
    }
    if (line->iq && (line->dial_given || line->side_given)) {
        cli_usage_error(PROGRAM, "--dial-khz and --side are for audio; I/Q takes --center-khz");
        return false;
    }
    if (line->tsv && line->json) {
        cli_usage_error(PROGRAM, "--tsv and --json are two forms of the spots: give one");
        return false;
    }
    // A port of 0 or more means that a server was asked for, and 0 counts as well.
    if (line->telnet_port >= 0 && line->spotter == nullptr) {
        cli_usage_error(PROGRAM, "--telnet needs --spotter CALL: the cluster network takes spots under a call");
        return false;
    }
    if (line->listen_address != nullptr && line->telnet_port < 0) {
        cli_usage_error(PROGRAM, "--listen is the telnet server's address: give --telnet PORT too");
        return false;
    }
    if (!line->iq && line->center_given) {
        cli_usage_error(PROGRAM, "--center-khz is for I/Q (--iq); audio takes --dial-khz");
        return false;
    }
    return check_raw(*line);
}

// Turns checked --raw values into the reader's format. It needs check_raw to have passed, since it
// reads the name without testing it.
audio_format audio_raw_format(const command_line& line)
{
    audio_format format;
    format.rate_hz = static_cast<std::uint32_t>(line.raw_rate);
    format.channels = 1;
    const char* f = line.raw_format;
    // For "s24" the first letter gives whole numbers and the digits give 24 bits; for "f32" they
    // give floating point and 32 bits.
    format.is_float = f[0] == 'f';
    format.bits = static_cast<std::uint32_t>(std::atoi(f + 1));
    return format;
}

// Where the run stands: the decoder, the spotter, the outputs and the first
// failure of each.
struct run {
    span_decoder* decoder = nullptr;
    spotter* spots = nullptr;
    telnet_server* server = nullptr;
    const command_line* line = nullptr;
    std::string spotter_name;
    double start_utc_s = 0;
    // Its `plan` turns pitches into radio frequencies. drain uses the same plan for the spots, so
    // text and spots agree on the frequency.
    channel_printer printer;
    std::FILE* text = nullptr;
    // The three flags start true and stay false after the first failure. The run goes on, and skim
    // reports them at the end.
    bool text_written = true;
    bool spots_written = true;
    bool spotter_memory = true;
};

// Moves the entries collected by the server to standard error. While the log thread runs it is the
// one that calls this; skim calls it itself after that thread has ended.
void print_log(run* r)
{
    if (r->server == nullptr) return;
    std::vector<std::string> log;
    telnet_server_take_log(r->server, &log);
    for (const std::string& entry : log) std::fprintf(stderr, "%s: %s\n", PROGRAM, entry.c_str());
}

// Takes the spotter's finished spots in batches of up to 64 until none is left, prints each in the
// chosen form and publishes it to the server if there is one.
void send_spots(run* r)
{
    spot made[64];
    bool wrote = false;
    for (std::size_t n; (n = spotter_take(r->spots, made, std::size(made))) > 0;) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::string text = r->line->tsv ? spot_tsv_line(made[i], r->spotter_name, r->start_utc_s)
                                   : r->line->json ? spot_json_line(made[i], r->spotter_name, r->start_utc_s)
                                                   : spot_cluster_line(made[i], r->spotter_name, r->start_utc_s);
            // printf stands before the && so that it still runs after an earlier failure. The
            // other order would stop the printing at the first error.
            r->spots_written = std::printf("%s\n", text.c_str()) >= 0 && r->spots_written;
            if (r->server != nullptr) {
                // Clients take the cluster line, whatever standard output gets.
                telnet_server_publish(r->server, spot_cluster_line(made[i], r->spotter_name, r->start_utc_s));
            }
            wrote = true;
        }
    }
    // Flushes once per call that printed something, so a program reading from a pipe sees spots as
    // they are made and idle calls cost nothing.
    if (wrote) r->spots_written = std::fflush(stdout) == 0 && r->spots_written;
}

// The server's log, on standard error as it happens, even while the input
// is idle: a thread of its own takes it every LOG_INTERVAL.
struct log_printer {
    // Atomic because skim's thread sets it while the log thread reads it.
    std::atomic<bool> stop{false};
    std::thread thread;
};

constexpr auto LOG_INTERVAL = std::chrono::milliseconds(200);

// The thread keeps both pointers, so the run and the printer have to outlive it. skim holds them
// as local variables and does not return between this call and stop_log.
void start_log(run* r, log_printer* printer)
{
    printer->thread = std::thread([r, printer] {
        while (!printer->stop.load()) {
            print_log(r);
            // The flag is looked at once per round, so stopping may wait for up to one interval.
            std::this_thread::sleep_for(LOG_INTERVAL);
        }
    });
}

// Asks the thread to end and waits for it. Without a server no thread was started, joinable() is
// false, and the call does nothing more.
void stop_log(log_printer* printer)
{
    printer->stop.store(true);
    if (printer->thread.joinable()) printer->thread.join();
}

// Carries what the decoder has ready to the text file and the spotter, then sends the spots that
// result. skim calls it after each chunk, so results keep up with a live input.
void drain(run* r)
{
    span_item items[256];
    for (std::size_t n; (n = span_decoder_take(r->decoder, items, std::size(items))) > 0;) {
        for (std::size_t i = 0; i < n; ++i) {
            const span_item& item = items[i];
            // The print comes first in the expression, so later items are still tried after one
            // has failed.
            if (r->text != nullptr) r->text_written = print_channel_item(&r->printer, item, r->text) && r->text_written;
            // Prefers the pitch measured for the item and falls back to the channel's frequency
            // when there is none.
            const double hz = item.item.pitch_hz > 0 ? item.item.pitch_hz : item.hz;
            // With a dial at 7040 kHz on LSB, a pitch of 600 Hz is 7039.4 kHz on the radio. A
            // failure here is remembered as lack of memory, and the other items are still fed.
            if (!spotter_feed(r->spots, item.channel, radio_khz(r->printer.plan, hz), item.item))
                r->spotter_memory = false;
        }
    }
    // The clock moves on after the items have been fed, and also when there were none, so that
    // time passes for the spotter during silence.
    spotter_advance(r->spots, span_decoder_time_s(r->decoder));
    send_spots(r);
    if (r->text != nullptr) r->text_written = std::fflush(r->text) == 0 && r->text_written;
}

// Warns that the decoder could not take everything. Nothing is stopped, because the remaining
// signals can still be decoded.
void report_memory(const char* path, span_status status)
{
    if (status != span_status::ok)
        std::fprintf(stderr, "%s: '%s': %s; some signals are not copied\n", PROGRAM, quoted_text(path).c_str(),
                     span_status_text(status));
}

// Runs the whole job and returns the exit status. Failures while opening the input return at once.
// Later ones set `result`, which skips the steps that follow but still reaches the common cleanup
// at the end.
int skim(const command_line& line)
{
    const char* path = line.input;
    const bool standard_input = std::strcmp(path, "-") == 0;
    int descriptor = STDIN_FILENO;
    if (!standard_input) {
        descriptor = open(path, O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) {
            report_system_error(PROGRAM, "cannot open", path);
            return EXIT_INPUT;
        }
    }
    const std::string shown = quoted_text(path);
    iq_reader* iq = nullptr;
    audio_reader* audio = nullptr;
    std::int32_t rate = 0;
    char message[256];
    if (line.iq) {
        iq_sample sample = iq_sample::s16;
        // The result is not looked at because check_raw has already accepted the name. A WAVE file
        // describes its own samples, and the value set above is not used then.
        if (line.raw) iq_parse_raw_format(line.raw_format, &sample);
        const iq_status opened = line.raw
            ? iq_reader_open_raw(descriptor, static_cast<std::uint32_t>(line.raw_rate), sample, &iq)
            : iq_reader_open_wave(descriptor, &iq);
        if (!iq_ok(opened)) {
            std::fprintf(stderr, "%s: '%s': %s\n", PROGRAM, shown.c_str(), iq_status_text(opened, message, sizeof message));
            // No other resource exists yet, so closing the descriptor is the whole cleanup.
            // Standard input was not opened here and is left open.
            if (!standard_input) close(descriptor);
            return EXIT_INPUT;
        }
        rate = static_cast<std::int32_t>(iq_reader_info(iq).rate_hz);
    } else {
        audio_source source;
        source.descriptor = descriptor;
        const audio_status opened = line.raw ? audio_reader_open_raw(source, audio_raw_format(line), &audio)
                                             : audio_reader_open_wave(source, &audio);
        if (!audio_ok(opened)) {
            std::fprintf(stderr, "%s: '%s': %s\n", PROGRAM, shown.c_str(),
                         audio_status_text(opened, message, sizeof message));
            if (!standard_input) close(descriptor);
            return EXIT_INPUT;
        }
        rate = static_cast<std::int32_t>(audio_reader_info(audio).format.rate_hz);
    }

    span_settings settings;
    settings.rate_hz = rate;
    settings.real_input = !line.iq;
    unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is unknown, which becomes one thread. The
    // cap of 256 is the same as the limit of --threads.
    settings.threads = line.threads > 0 ? line.threads : static_cast<int>(cores == 0 ? 1 : std::min(cores, 256u));
    const double asked_hz = line.span_khz * 1000;
    int result = 0;
    if (line.iq) {
        // The width when no span is given. An input of 1024000 pairs per second is cut to 192000
        // Hz, decoded from -96000 to 96000; --span 48 gives -24000 to 24000.
        const double band = std::min<double>(rate, SPAN_MAX_HZ);
        if (asked_hz > rate) {
            std::fprintf(stderr, "%s: '%s': --span %g kHz is wider than the %g kHz of the input\n", PROGRAM,
                         shown.c_str(), line.span_khz, rate / 1000.0);
            result = EXIT_INPUT;
        }
        const double width = asked_hz > 0 ? asked_hz : band;
        settings.low_hz = -width / 2;
        settings.high_hz = width / 2;
    } else {
        // Real samples reach up to half their rate: at 8000 Hz the top is 4000 - 100 = 3900 Hz.
        const double top = rate / 2.0 - AUDIO_TOP_MARGIN_HZ;
        // The span starts at 200 Hz, so at a rate of 8000 --span 3.7 ends exactly at 3900 and is
        // accepted, and 3.8 is refused. The small tolerance keeps rounding from refusing the exact
        // fit.
        if (asked_hz > 0 && AUDIO_LOW_HZ + asked_hz > top + 1e-9) {
            std::fprintf(stderr, "%s: '%s': --span %g kHz reaches past the %g kHz of the audio\n", PROGRAM,
                         shown.c_str(), line.span_khz, top / 1000.0);
            result = EXIT_INPUT;
        }
        settings.low_hz = AUDIO_LOW_HZ;
        settings.high_hz = std::min(top, AUDIO_LOW_HZ + (asked_hz > 0 ? asked_hz : SPAN_MAX_HZ));
    }
    run r;
    r.printer.plan.base_khz = line.iq ? line.center_khz : line.dial_khz;
    // On LSB a higher pitch is a lower radio frequency, hence the sign. I/Q keeps its direction.
    r.printer.plan.sign = !line.iq && line.lsb ? -1 : 1;
    if (result == 0) {
        const span_status made = span_decoder_create(settings, &r.decoder);
        if (made != span_status::ok) {
            std::fprintf(stderr, "%s: '%s': %s\n", PROGRAM, shown.c_str(), span_status_text(made));
            result = EXIT_INPUT;
        }
    }
    r.line = &line;
    // A placeholder is enough for local output. With --telnet a name is certain here, as
    // parse_command_line insists on one.
    r.spotter_name = line.spotter != nullptr ? line.spotter : SPOT_SPOTTER_PLACEHOLDER;
    if (line.start_given) {
        r.start_utc_s = line.start_utc_s;
    } else {
        // A file: its modification time; a stream: the clock now.
        struct stat status;
        // Asks the descriptor and not the path, so a file redirected to standard input also gives
        // its modification time.
        if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode))
            r.start_utc_s = static_cast<double>(status.st_mtim.tv_sec) + status.st_mtim.tv_nsec * 1e-9;
        else
            r.start_utc_s = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    if (result == 0) {
        spotter_settings spotting;
        // Minutes to seconds: the default of 10 becomes 600.
        spotting.hold_s = line.hold_minutes * 60;
        r.spots = spotter_create(spotting);
        if (r.spots == nullptr) {
            std::fprintf(stderr, "%s: out of memory\n", PROGRAM);
            result = EXIT_INPUT;
        }
    }
    if (result == 0 && line.telnet_port >= 0) {
        telnet_server_settings serving;
        if (line.listen_address != nullptr) serving.address = line.listen_address;
        // set_option has limited the port to 0 to 65535, so nothing is lost in the conversion.
        serving.port = static_cast<std::uint16_t>(line.telnet_port);
        serving.node_call = r.spotter_name;
        std::string error;
        r.server = telnet_server_open(serving, &error);
        if (r.server == nullptr) {
            std::fprintf(stderr, "%s: cannot serve telnet: %s\n", PROGRAM, quoted_text(error.c_str()).c_str());
            result = EXIT_INPUT;
        } else {
            // Asks the server for its port instead of repeating the option, which may have been 0.
            // This line is how a user learns the port chosen.
            std::fprintf(stderr, "%s: serving spots to telnet clients on %s port %u\n", PROGRAM,
                         serving.address.c_str(), static_cast<unsigned>(telnet_server_port(r.server)));
        }
    }
    log_printer log;
    // Started before the first sample is read, so clients that connect while the input is idle
    // show up in the log. From here on the function has to pass stop_log, since destroying a
    // running std::thread ends the program.
    if (r.server != nullptr) start_log(&r, &log);
    // Created last, so a run that fails on the decoder, spotter or server does not touch the text
    // file.
    if (result == 0 && line.text_path != nullptr) {
        r.text = create_output(PROGRAM, line.text_path);
        if (r.text == nullptr) result = EXIT_INPUT;
    }
    if (result == 0) {
        span_status memory = span_status::ok;
        bool read_ok = true;
        // Reads, feeds and drains until a read gives no samples. A read error does not leave the
        // loop by itself: samples that came with it are still decoded, and `read_ok` keeps the
        // failure for the exit status.
        for (;;) {
            std::size_t count = 0;
            span_status fed = span_status::ok;
            if (iq != nullptr) {
                const float* pairs = nullptr;
                const iq_status status = iq_reader_next(iq, &pairs, &count);
                if (!iq_ok(status)) {
                    std::fprintf(stderr, "%s: '%s': %s\n", PROGRAM, shown.c_str(),
                                 iq_status_text(status, message, sizeof message));
                    read_ok = false;
                }
                if (count > 0) fed = span_decoder_feed_iq(r.decoder, pairs, count);
            } else {
                const float* samples = nullptr;
                const audio_status status = audio_reader_next(audio, &samples, &count);
                if (!audio_ok(status)) {
                    std::fprintf(stderr, "%s: '%s': %s\n", PROGRAM, shown.c_str(),
                                 audio_status_text(status, message, sizeof message));
                    read_ok = false;
                }
                if (count > 0) fed = span_decoder_feed_real(r.decoder, samples, count);
            }
            // Only the first shortage is reported, as a later chunk may well meet the same one
            // again.
            if (fed != span_status::ok && memory == span_status::ok) {
                memory = fed;
                report_memory(path, fed);
            }
            if (count == 0) break;
            drain(&r);
        }
        // The order matters: the flush releases the decoder's last items, drain hands them to the
        // spotter, and only then is the spotter told that nothing more will come. Flushing the
        // spotter earlier would leave the last text out of its decisions.
        span_decoder_flush(r.decoder);
        drain(&r);
        spotter_flush(r.spots);
        send_spots(&r);
        if (!r.spotter_memory) std::fprintf(stderr, "%s: out of memory: some spots were lost\n", PROGRAM);
        if (r.text != nullptr) {
            // finish_channels is called even after a failed write, and the combined result goes to
            // finish_output, so an earlier failure still counts.
            r.text_written = finish_channels(&r.printer, r.text) && r.text_written;
            if (!finish_output(PROGRAM, r.text, line.text_path, r.text_written)) result = EXIT_INPUT;
        }
        if (!r.spots_written) {
            // errno may be 0 by now, and the message then falls back to a general input/output
            // error.
            std::fprintf(stderr, "%s: cannot write '-': %s\n", PROGRAM, std::strerror(errno != 0 ? errno : EIO));
            result = EXIT_INPUT;
        }
        if (!read_ok) result = EXIT_INPUT;
    }
    // The log thread uses the server, so it has to end before the server is closed. The print_log
    // after it fetches entries that came in since the thread's last round.
    stop_log(&log);
    print_log(&r);
    // Reached after failures as well, so these calls get null for whatever this run did not
    // create.
    telnet_server_close(r.server);
    r.server = nullptr;
    spotter_destroy(r.spots);
    span_decoder_destroy(r.decoder);
    iq_reader_destroy(iq);
    audio_reader_destroy(audio);
    if (!standard_input) close(descriptor);
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    // Help and version are answered before skim, which needs an input and would find a null path.
    command_line line;
    if (!parse_command_line(argc, argv, &line)) return EXIT_USAGE;
    if (line.show_help) {
        std::fputs(HELP, stdout);
        return 0;
    }
    if (line.show_version) {
        std::printf("%s %s\n", PROGRAM, VELLOTAP_VERSION);
        return 0;
    }
    return skim(line);
}
