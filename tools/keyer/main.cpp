// vellotap-keyer: keys text into Morse code audio, written as a PCM WAVE file
// or as raw PCM, for trying the decoder and for making test recordings.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/companion/cli.h"
#include "app/fatal.h"
#include "tools/companion/files.h"
#include "common/types.h"
#include "tools/keyer/keyer.h"

namespace {

// Turns a command line into one keyed recording. The option and operand handlers collect
// everything in a command_line, check_combinations and settle_defaults finish it, and run carries
// it out. open_text decides whether the text is in memory, a re-readable file or a stream. For the
// first two, key_text starts the synthesis once to count frames, then starts it again to write
// samples; a stream is written without a count. Checks must precede defaults, defaults must
// precede run, and the output is created only after the text has been measured, so an earlier
// error leaves it unopened.
const char PROGRAM[] = "vellotap-keyer";

// Frames synthesized and written at a time; memory does not grow with the
// length of the recording.
constexpr std::int32_t BLOCK_FRAMES = 8192;

// Upper bound of every duration option, so that no frame count can overflow.
constexpr double MAX_DURATION_MS = 86400000;

// Returned where a request cannot be met, such as a text too long to hold, as well as for
// malformed options; plain read and write failures return 1.
constexpr int EXIT_USAGE = CLI_EXIT_USAGE;

// How far above the main tone a further signal sits unless told.
constexpr double DEFAULT_SIGNAL_OFFSET_HZ = 300;

// The most text held in memory, from a pipe or a terminal: the WAVE header
// needs the length of the recording before the first sample.
constexpr std::size_t TEXT_HOLD_LIMIT_BYTES = 16777216;

// Bytes of text read at a time.
constexpr std::size_t TEXT_PIECE_BYTES = 65536;

// The defaults and ranges quoted here are typed by hand. They repeat the initial values in
// keyer_settings, the limits in set_option and constants such as TEXT_HOLD_LIMIT_BYTES, so a
// change to one of those needs the same change here.
const char HELP[] =
    "Usage: vellotap-keyer [options] [TEXT...]\n"
    "Keys TEXT into Morse code audio: a PCM WAVE file, or raw PCM with --raw.\n"
    "The text is the arguments joined by single blanks; without any, standard input\n"
    "or the file given with -i. A run of blanks, tabs and line ends is one word gap.\n"
    "Letters are keyed in upper case; a byte without a Morse code is skipped with a\n"
    "warning. Text is read as single bytes (Windows-1252).\n"
    "\n"
    "Input and output:\n"
    "  -o, --output FILE     write the recording to FILE, - for standard output (-)\n"
    "  -i, --input FILE      read the text from FILE, - for standard input\n"
    "      --raw             write headerless little-endian PCM instead of WAVE\n"
    "\n"
    "Timing:\n"
    "      --wpm WPM         character speed, 1 to 100 words per minute (20);\n"
    "                        a dot lasts 1200 / WPM ms, a dash 3 dots, and the gaps\n"
    "                        between elements, letters and words 1, 3 and 7 dots\n"
    "      --farnsworth WPM  effective speed, below --wpm: the elements keep the\n"
    "                        speed of --wpm, the letter and word gaps are stretched\n"
    "                        (off)\n"
    "      --weight W        weighting: every mark W dots longer and the gap after\n"
    "                        it W dots shorter, -0.5 to 0.5; negative W keys\n"
    "                        light (0)\n"
    "      --pause S         key each '|' of the text as a pause of S seconds in\n"
    "                        place of its word gap (never shorter than one),\n"
    "                        0.01 to 3600; without it '|' is skipped (no pauses)\n"
    "      --pause-max S     draw each pause at random from --pause to S seconds\n"
    "                        (--pause)\n"
    "      --lead-ms MS      silence before the first tone (100, or one dot where\n"
    "                        that is longer); the decoder counts it as a gap: keep\n"
    "                        it between half a dot and five dots\n"
    "      --tail-ms MS      silence after the last tone (100)\n"
    "\n"
    "Sound:\n"
    "      --tone HZ         tone frequency, below half the rate (700)\n"
    "      --rate HZ         frames per second, 1000 to 384000 (8000)\n"
    "      --bits N          bits per sample: 8 (unsigned), 16, 24 or 32 (16)\n"
    "      --channels N      channels, 1 to 16, the same tone on each (1)\n"
    "      --amplitude A     peak of the tone as a fraction of full scale, 0 to 1\n"
    "                        (0.8)\n"
    "      --rise-ms MS      raised-cosine edges of each element, at most a dot;\n"
    "                        the tone lasts one edge longer than the element and\n"
    "                        is above half level for just its duration, as with\n"
    "                        hard keying; 0 keys hard (4)\n"
    "      --snr-db DB       add white Gaussian noise, independent on each channel,\n"
    "                        at DB decibels: the power of the key-down tone (A^2/2)\n"
    "                        against the noise power in a 2500 Hz band, whatever\n"
    "                        the rate (no noise)\n"
    "      --noise-band LOW HIGH  the noise of --snr-db in a band only, as a\n"
    "                        receiver's narrow filter leaves it: white noise through\n"
    "                        Butterworth high- and low-pass filters of order 8 at\n"
    "                        LOW and HIGH Hz (each edge -3 dB), LOW from 10 Hz,\n"
    "                        HIGH at least 50 Hz above it and below half the rate;\n"
    "                        DB is then the tone's power against the whole of that\n"
    "                        noise (white noise)\n"
    "      --agc DB          a receiver's AGC: the noise of --snr-db drops by DB,\n"
    "                        0 to 60, under each mark of the signal of TEXT\n"
    "                        (within 2 ms) and recovers after it (no AGC)\n"
    "      --agc-release MS  the time constant of that recovery, 1 to 10000 (200)\n"
    "      --seed N          seed of the noise, 0 to 18446744073709551615; the same\n"
    "                        seed makes the same recording (1)\n"
    "      --hum-hz HZ       add a steady hum of HZ under the whole recording, below\n"
    "                        half the rate, on every channel (no hum)\n"
    "      --hum-level L     peak of the hum as a fraction of the tone's amplitude,\n"
    "                        0 to 10 (0.3)\n"
    "\n"
    "Conditions of real signals (the random ones repeat with --seed):\n"
    "      --fade-db DB      fading of the signal, 0 to 100 dB deep: its level swings\n"
    "                        in dB like a cosine between full and -DB, from a random\n"
    "                        point of the cycle (no fading)\n"
    "      --fade-period S   seconds of one cycle of the fading, 0.1 to 3600 (4)\n"
    "      --fade-wander W   irregular fading: each cycle lasts --fade-period times\n"
    "                        a factor drawn from 1 - W to 1 + W, 0 to 0.9 (0)\n"
    "      --drift-hz HZ     the tone moves linearly from --tone at the start of the\n"
    "                        recording to --tone + HZ at its end; HZ may be negative\n"
    "                        (no drift)\n"
    "      --jitter PCT      hand keying: each element and each gap lasts its length\n"
    "                        times a random factor from 1 - PCT/100 to 1 + PCT/100,\n"
    "                        each drawn on its own, 0 to 50 (0)\n"
    "      --clicks N        impulse noise: N clicks a second on average, 0 to 1000,\n"
    "                        at random times; each a 1 ms burst of noise decaying\n"
    "                        to nothing, on every channel (no clicks)\n"
    "      --click-level L   peak of the clicks as a fraction of the tone's\n"
    "                        amplitude, 0 to 10 (1)\n"
    "      --speed-change F  key the text from a point on at F times the speed,\n"
    "                        0.1 to 10, the gaps of --farnsworth too (no change)\n"
    "      --speed-change-at X  that point: the share of the keyed characters before\n"
    "                        it, 0 to 1; the gap before it is keyed at the new speed\n"
    "                        (0.5)\n"
    "Fading, drift, jitter, weighting, pauses and the speed change shape the\n"
    "signal of TEXT only. Flutter is fast fading: e.g. --fade-db 12 --fade-period\n"
    "0.1875 --fade-wander 0.333 fades by 12 dB 4 to 8 times a second.\n"
    "\n"
    "More signals at once (each --signal starts one; the options after it, up to\n"
    "the next --signal, set it):\n"
    "      --signal TEXT     key TEXT as a further signal, at the same time as the\n"
    "                        main one and mixed with it, steady, with the edges of\n"
    "                        --rise-ms; up to 64 signals\n"
    "      --signal-tone HZ  its tone, below half the rate (300 Hz above --tone)\n"
    "      --signal-wpm WPM  its speed, 1 to 100 (--wpm)\n"
    "      --signal-db DB    its level against --amplitude, -100 to 20 dB (0); the\n"
    "                        sum is clipped at full scale\n"
    "      --signal-start S  seconds from the start to its first tone, 0 to 86400\n"
    "                        (the lead of the main signal)\n"
    "The recording lasts until the last tone of any signal, and the tail.\n"
    "\n"
    "  -h, --help            print this help and exit\n"
    "  -V, --version         print the version and exit\n"
    "  --                    end of the options: every further argument is text\n"
    "\n"
    "Durations (MS) run from 0 to 86400000. A WAVE file holds at most 2147483647\n"
    "bytes of samples, the most the decoder reads; --raw has no limit.\n"
    "A text file is read twice (measured, then keyed) and never held whole; text\n"
    "from a pipe or a terminal is held, up to 16777216 bytes, except with --raw\n"
    "and neither --drift-hz nor --speed-change, where it is keyed as it comes.\n"
    "\n"
    "Exit status: 0 on success, 1 when a file cannot be read or written, 2 on a\n"
    "bad command line.\n";

// Each value ties an entry of OPTIONS to its case in set_option. The number travels through the
// command line reader as a plain int and take_option casts it back, so OPTIONS must hold values of
// this enum only.
enum option_id {
    OPT_OUTPUT,
    OPT_INPUT,
    OPT_RAW,
    OPT_WPM,
    OPT_FARNSWORTH,
    OPT_LEAD,
    OPT_TAIL,
    OPT_TONE,
    OPT_RATE,
    OPT_BITS,
    OPT_CHANNELS,
    OPT_AMPLITUDE,
    OPT_RISE,
    OPT_SNR,
    OPT_SEED,
    OPT_HUM,
    OPT_HUM_LEVEL,
    OPT_FADE,
    OPT_FADE_PERIOD,
    OPT_FADE_WANDER,
    OPT_DRIFT,
    OPT_JITTER,
    OPT_CLICKS,
    OPT_CLICK_LEVEL,
    OPT_SPEED_CHANGE,
    OPT_SPEED_CHANGE_AT,
    OPT_WEIGHT,
    OPT_PAUSE,
    OPT_PAUSE_MAX,
    OPT_NOISE_BAND,
    OPT_AGC,
    OPT_AGC_RELEASE,
    OPT_SIGNAL,
    OPT_SIGNAL_TONE,
    OPT_SIGNAL_WPM,
    OPT_SIGNAL_DB,
    OPT_SIGNAL_START,
    OPT_HELP,
    OPT_VERSION,
};

// Each entry gives the long name, the one-letter form or 0, the number of values that follow, and
// the id handed to take_option. Only noise-band takes two values, which is why set_option has a
// `second` parameter.
constexpr cli_option OPTIONS[] = {
    {"output", 'o', 1, OPT_OUTPUT},     {"input", 'i', 1, OPT_INPUT},
    {"raw", 0, 0, OPT_RAW},            {"wpm", 0, 1, OPT_WPM},
    {"farnsworth", 0, 1, OPT_FARNSWORTH}, {"lead-ms", 0, 1, OPT_LEAD},
    {"tail-ms", 0, 1, OPT_TAIL},        {"tone", 0, 1, OPT_TONE},
    {"rate", 0, 1, OPT_RATE},           {"bits", 0, 1, OPT_BITS},
    {"channels", 0, 1, OPT_CHANNELS},   {"amplitude", 0, 1, OPT_AMPLITUDE},
    {"rise-ms", 0, 1, OPT_RISE},        {"snr-db", 0, 1, OPT_SNR},
    {"seed", 0, 1, OPT_SEED},           {"help", 'h', 0, OPT_HELP},
    {"version", 'V', 0, OPT_VERSION},
    {"hum-hz", 0, 1, OPT_HUM},          {"hum-level", 0, 1, OPT_HUM_LEVEL},
    {"fade-db", 0, 1, OPT_FADE},        {"fade-period", 0, 1, OPT_FADE_PERIOD},
    {"fade-wander", 0, 1, OPT_FADE_WANDER},
    {"drift-hz", 0, 1, OPT_DRIFT},      {"jitter", 0, 1, OPT_JITTER},
    {"clicks", 0, 1, OPT_CLICKS},       {"click-level", 0, 1, OPT_CLICK_LEVEL},
    {"speed-change", 0, 1, OPT_SPEED_CHANGE},
    {"speed-change-at", 0, 1, OPT_SPEED_CHANGE_AT},
    {"weight", 0, 1, OPT_WEIGHT},       {"pause", 0, 1, OPT_PAUSE},
    {"pause-max", 0, 1, OPT_PAUSE_MAX}, {"noise-band", 0, 2, OPT_NOISE_BAND},
    {"agc", 0, 1, OPT_AGC},             {"agc-release", 0, 1, OPT_AGC_RELEASE},
    {"signal", 0, 1, OPT_SIGNAL},       {"signal-tone", 0, 1, OPT_SIGNAL_TONE},
    {"signal-wpm", 0, 1, OPT_SIGNAL_WPM}, {"signal-db", 0, 1, OPT_SIGNAL_DB},
    {"signal-start", 0, 1, OPT_SIGNAL_START},
};

// A further signal as the command line gives it; a value not given is
// taken from the main signal once all options are read.
struct signal_option {
    // The pointer given to set_option, not a copy. fill_signals passes it on to the synthesis, so
    // the string must live until the recording is written.
    const char* text;
    double tone_hz;
    double wpm;
    // Has no flag beside it because its starting value, 0 dB, is already the default.
    double level_db;
    double start_s;
    // The flags record what was given, since the value cannot tell: --signal-start 0 is a valid
    // request and must not be replaced by the main signal's lead.
    bool have_tone;
    bool have_wpm;
    bool have_start;
};

// Everything the options and operands say, gathered while they are read. The checks and defaults
// that depend on several options wait until the end, so the order of the options does not matter,
// except that a --signal-... option belongs to the --signal before it.
struct command_line {
    keyer_settings settings;
    // Stays null without -i. check_combinations uses that to refuse -i together with text
    // arguments.
    const char* input_path = nullptr;
    const char* output_path = nullptr;
    bool raw_output = false;
    // Separates an explicit lead from the default: settle_defaults may lengthen only the default,
    // and print_lead_warning speaks only about an explicit one.
    bool lead_given = false;
    // Without it a missing --pause-max, stored as 0, would look like a maximum below --pause.
    bool pause_max_given = false;
    signal_option signals[KEYER_MAX_SIGNALS] = {};
    int signal_count = 0;
    // The text arguments joined by single blanks, and whether there were any.
    unsigned char* text = nullptr;
    // The only record of where the text ends, as no terminating zero is written. The text is also
    // filled by hold_text when it comes from a pipe or a terminal, and main frees it.
    std::size_t text_length = 0;
    bool have_text_arguments = false;
};

// Grows the text by exactly what is added. The one byte beyond it is left unwritten and keeps the
// requested size above zero, even when the first argument is empty.
void append_bytes(command_line* line, const char* bytes, std::size_t count)
{
    line->text = static_cast<unsigned char*>(
        checked_realloc(line->text, line->text_length + count + 1));
    std::memcpy(line->text + line->text_length, bytes, count);
    line->text_length += count;
}

// Accepts decimal digits only and leaves *value alone on failure. "007" gives 7, while "", "-1",
// "12x" and 18446744073709551616 (one past the largest 64-bit value) are refused.
bool parse_seed(const char* text, std::uint64_t* value)
{
    if (*text < '0' || *text > '9') {
        return false;  // strtoull would take a sign or blanks
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good seed.
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    // A character left over means the text was not a number throughout; ERANGE means it did not
    // fit.
    if (*end != '\0' || errno == ERANGE) {
        return false;
    }
    *value = parsed;
    return true;
}

// Stores the value of one option, and a second one for the options that take
// two. Returns false after reporting a bad value.
bool set_option(option_id id, const char* name, const char* value, const char* second,
                command_line* line)
{
    keyer_settings& s = line->settings;
    long long integer = 0;
    // Stays null while the value is good. A case that finds a bad value sets it to a description
    // of what was wanted, and the single report after the switch prints it.
    const char* expected = nullptr;
    switch (id) {
    case OPT_OUTPUT:
        line->output_path = value;
        return true;
    case OPT_INPUT:
        line->input_path = value;
        return true;
    case OPT_WPM:
        if (!cli_parse_range(value, 1, 100, &s.wpm)) {
            expected = "a number from 1 to 100";
        }
        break;
    case OPT_FARNSWORTH:
        if (!cli_parse_range(value, 1, 100, &s.farnsworth_wpm)) {
            expected = "a number from 1 to 100, below --wpm";
        }
        break;
    case OPT_LEAD:
    case OPT_TAIL:
    case OPT_RISE: {
        // The three durations share one range, so only the destination differs.
        double* target = id == OPT_LEAD ? &s.lead_ms : id == OPT_TAIL ? &s.tail_ms : &s.rise_ms;
        if (!cli_parse_range(value, 0, MAX_DURATION_MS, target)) {
            expected = "a number of milliseconds from 0 to 86400000";
        }
        // The flag is only ever raised here, so a later --tail-ms or --rise-ms does not clear it.
        line->lead_given = line->lead_given || id == OPT_LEAD;
        break;
    }
    case OPT_TONE: {
        double tone = 0;
        // The upper limit is half the rate, and --rate may still follow on the command line, so
        // check_combinations tests it later. The hum, the drift and the tones of further signals
        // are handled the same way.
        if (!cli_parse_double(value, &tone) || tone <= 0) {
            expected = "a frequency above 0 Hz";
        } else {
            s.tone_hz = tone;
        }
        break;
    }
    case OPT_RATE:
        if (cli_parse_integer(value, 1000, 384000, &integer)) {
            s.rate_hz = static_cast<std::int32_t>(integer);
        } else {
            expected = "a whole number from 1000 to 384000";
        }
        break;
    case OPT_BITS:
        // Of the numbers from 8 to 32, only 8, 16, 24 and 32 divide by 8, so a value such as 12 is
        // refused here. The rest of the program can rely on whole bytes per sample.
        if (cli_parse_integer(value, 8, 32, &integer) && integer % 8 == 0) {
            s.bits = static_cast<int>(integer);
        } else {
            expected = "8, 16, 24 or 32";
        }
        break;
    case OPT_CHANNELS:
        if (cli_parse_integer(value, 1, 16, &integer)) {
            s.channels = static_cast<int>(integer);
        } else {
            expected = "a whole number from 1 to 16";
        }
        break;
    case OPT_AMPLITUDE:
        if (!cli_parse_range(value, 0, 1, &s.amplitude)) {
            expected = "a number from 0 to 1";
        }
        break;
    case OPT_SNR:
        if (cli_parse_double(value, &s.snr_db)) {
            // Noise needs a switch of its own because 0 dB, and negative levels too, are real
            // settings and cannot mean "no noise".
            s.noise = true;
        } else {
            expected = "a number of decibels";
        }
        break;
    case OPT_SEED:
        if (!parse_seed(value, &s.seed)) {
            expected = "a whole number from 0 to 18446744073709551615";
        }
        break;
    case OPT_HUM: {
        double hum = 0;
        // Zero is refused because hum_hz uses 0 to mean that there is no hum.
        if (!cli_parse_double(value, &hum) || hum <= 0) {
            expected = "a frequency above 0 Hz";
        } else {
            s.hum_hz = hum;
        }
        break;
    }
    case OPT_HUM_LEVEL:
        if (!cli_parse_range(value, 0, 10, &s.hum_level)) {
            expected = "a number from 0 to 10";
        }
        break;
    case OPT_FADE:
        if (!cli_parse_range(value, 0, 100, &s.fade_db)) {
            expected = "a number of decibels from 0 to 100";
        }
        break;
    case OPT_FADE_PERIOD:
        if (!cli_parse_range(value, 0.1, 3600, &s.fade_period_s)) {
            expected = "a number of seconds from 0.1 to 3600";
        }
        break;
    case OPT_FADE_WANDER:
        if (!cli_parse_range(value, 0, 0.9, &s.fade_wander)) {
            expected = "a share from 0 to 0.9";
        }
        break;
    case OPT_DRIFT:
        if (!cli_parse_double(value, &s.drift_hz)) {
            expected = "a number of Hz";
        }
        break;
    case OPT_JITTER:
        if (!cli_parse_range(value, 0, 50, &s.jitter_percent)) {
            expected = "a percentage from 0 to 50";
        }
        break;
    case OPT_CLICKS:
        if (!cli_parse_range(value, 0, 1000, &s.clicks_per_s)) {
            expected = "a number of clicks a second from 0 to 1000";
        }
        break;
    case OPT_CLICK_LEVEL:
        if (!cli_parse_range(value, 0, 10, &s.click_level)) {
            expected = "a number from 0 to 10";
        }
        break;
    case OPT_SPEED_CHANGE:
        // Limits the factor alone. Whether the resulting speed is still within 1 to 100 WPM
        // depends on --wpm and is tested in check_combinations.
        if (!cli_parse_range(value, 0.1, 10, &s.speed_factor)) {
            expected = "a factor from 0.1 to 10";
        }
        break;
    case OPT_SPEED_CHANGE_AT:
        if (!cli_parse_range(value, 0, 1, &s.speed_change_at)) {
            expected = "a share from 0 to 1";
        }
        break;
    case OPT_WEIGHT:
        if (!cli_parse_range(value, -0.5, 0.5, &s.weight)) {
            expected = "a number of dots from -0.5 to 0.5";
        }
        break;
    case OPT_PAUSE:
    case OPT_PAUSE_MAX:
        // The lower limit of 0.01 keeps 0 free to mean "not given", which check_combinations and
        // the pause test in key_text rely on.
        if (!cli_parse_range(value, 0.01, 3600, id == OPT_PAUSE ? &s.pause_min_s : &s.pause_max_s)) {
            expected = "a number of seconds from 0.01 to 3600";
        }
        line->pause_max_given = line->pause_max_given || id == OPT_PAUSE_MAX;
        break;
    case OPT_NOISE_BAND:
        // The low edge is stored first because the test of the high edge compares with it: after a
        // low edge of 300, a high edge of 349 is refused and 350 accepted. The comparison with
        // half the rate waits for check_combinations.
        if (!cli_parse_range(value, 10, 1e6, &s.noise_low_hz)) {
            expected = "a frequency of at least 10 Hz";
        } else if (!cli_parse_range(second, 0, 1e6, &s.noise_high_hz) ||
                   s.noise_high_hz < s.noise_low_hz + 50) {
            // The report after the switch quotes `value`, so it is pointed at the second value,
            // the one that failed.
            value = second;
            expected = "a frequency at least 50 Hz above the low edge";
        }
        break;
    case OPT_AGC:
        if (!cli_parse_range(value, 0, 60, &s.agc_db)) {
            expected = "a number of decibels from 0 to 60";
        }
        break;
    case OPT_AGC_RELEASE:
        if (!cli_parse_range(value, 1, 10000, &s.agc_release_ms)) {
            expected = "a number of milliseconds from 1 to 10000";
        }
        break;
    case OPT_SIGNAL:
        // Tested before the index is used, which keeps signal_count within the array. The 64 in
        // the message is typed out and has to follow KEYER_MAX_SIGNALS.
        if (line->signal_count == KEYER_MAX_SIGNALS) {
            cli_usage_error(PROGRAM, "at most 64 signals besides the main one (--signal)");
            return false;
        }
        // The new entry becomes the one that later --signal-... options change. The zeros for
        // tone, speed and start are placeholders that settle_defaults replaces while their flags
        // are false.
        line->signals[line->signal_count++] = signal_option{value, 0, 0, 0, 0, false, false, false};
        return true;
    case OPT_SIGNAL_TONE:
    case OPT_SIGNAL_WPM:
    case OPT_SIGNAL_DB:
    case OPT_SIGNAL_START: {
        // These options have nothing to act on until a --signal has been read; without this test
        // the index below would be -1.
        if (line->signal_count == 0) {
            cli_usage_error(PROGRAM, "--%s sets the signal of a --signal before it", name);
            return false;
        }
        signal_option& signal = line->signals[line->signal_count - 1];
        if (id == OPT_SIGNAL_TONE) {
            if (!cli_parse_double(value, &signal.tone_hz) || signal.tone_hz <= 0) {
                expected = "a frequency above 0 Hz";
            }
            signal.have_tone = true;
        } else if (id == OPT_SIGNAL_WPM) {
            if (!cli_parse_range(value, 1, 100, &signal.wpm)) {
                expected = "a number from 1 to 100";
            }
            signal.have_wpm = true;
        } else if (id == OPT_SIGNAL_DB) {
            if (!cli_parse_range(value, -100, 20, &signal.level_db)) {
                expected = "a number of decibels from -100 to 20";
            }
        } else {
            if (!cli_parse_range(value, 0, 86400, &signal.start_s)) {
                expected = "a number of seconds from 0 to 86400";
            }
            signal.have_start = true;
        }
        break;
    }
    // take_option handles --raw before it gets here, and the ids of help and version are given to
    // the command line reader in main. Listing them keeps every option_id named in the switch.
    case OPT_RAW:
    case OPT_HELP:
    case OPT_VERSION:
        break;
    }
    if (expected != nullptr) {
        cli_invalid_value(PROGRAM, name, value, expected);
        return false;
    }
    return true;
}

// Takes one operand: a word of the text.
bool set_operand(const char* operand, command_line* line)
{
    // Tests the flag and not the length, so an empty first argument still counts as a word: the
    // arguments "" and "A" give a blank followed by A.
    if (line->have_text_arguments) {
        append_bytes(line, " ", 1);
    }
    append_bytes(line, operand, std::strlen(operand));
    // Set even for an empty argument, and from then on open_text takes the text from the arguments
    // and does not open an input.
    line->have_text_arguments = true;
    return true;
}

// Stores one option; --raw here, the others through set_option. Returns
// false after reporting a bad value.
bool take_option(int id, const char* name, const char* const* values, command_line* line)
{
    // --raw takes no value, so it is dealt with before `values` is looked at.
    if (id == OPT_RAW) {
        line->raw_output = true;
        return true;
    }
    // Both slots are passed for every other option, but set_option looks at the second one only
    // for --noise-band.
    return set_option(static_cast<option_id>(id), name, values[0], values[1], line);
}

// The checks that involve two options, once all are read.
bool check_combinations(const command_line& line)
{
    // Runs before settle_defaults, so the values here are as given or still at their initial
    // settings. Each test has to allow for an option that was left out. The first conflict found
    // is reported and ends the checks.
    const keyer_settings& s = line.settings;
    char first[64];
    char second[64];
    // 0 means that no separate gap speed was asked for. Equal speeds are refused too: --farnsworth
    // 20 with the default 20 WPM fails, 19 passes.
    if (s.farnsworth_wpm > 0 && s.farnsworth_wpm >= s.wpm) {
        std::snprintf(first, sizeof first, "%g", s.farnsworth_wpm);
        std::snprintf(second, sizeof second, "%g", s.wpm);
        cli_usage_error(PROGRAM, "--farnsworth %s must be lower than --wpm (%s)", first, second);
        return false;
    }
    // At the default 8000 frames per second the limit is 4000 Hz, and 4000 itself is refused. The
    // rate is halved as a double, so an odd rate keeps its half: 11025 gives 5512.5.
    if (s.tone_hz >= s.rate_hz / 2.0) {
        std::snprintf(first, sizeof first, "%g", s.tone_hz);
        std::snprintf(second, sizeof second, "%g", s.rate_hz / 2.0);
        cli_usage_error(PROGRAM, "--tone %s must be below half the rate (%s Hz)", first, second);
        return false;
    }
    // Without a hum the value is 0 and passes at any accepted rate; the same holds for the noise
    // band below.
    if (s.hum_hz >= s.rate_hz / 2.0) {
        std::snprintf(first, sizeof first, "%g", s.hum_hz);
        std::snprintf(second, sizeof second, "%g", s.rate_hz / 2.0);
        cli_usage_error(PROGRAM, "--hum-hz %s must be below half the rate (%s Hz)", first, second);
        return false;
    }
    if (s.noise_high_hz >= s.rate_hz / 2.0) {
        std::snprintf(first, sizeof first, "%g", s.noise_high_hz);
        std::snprintf(second, sizeof second, "%g", s.rate_hz / 2.0);
        cli_usage_error(PROGRAM, "--noise-band %s must end below half the rate (%s Hz)", first,
                        second);
        return false;
    }
    // Both options only change noise that is being added. --agc 0 asks for no change and so passes
    // without --snr-db.
    if ((s.noise_high_hz > 0 || s.agc_db > 0) && !s.noise) {
        cli_usage_error(PROGRAM, "--%s shapes the noise of --snr-db: give --snr-db too",
                        s.noise_high_hz > 0 ? "noise-band" : "agc");
        return false;
    }
    if (line.pause_max_given && s.pause_min_s == 0) {
        cli_usage_error(PROGRAM, "--pause-max needs --pause");
        return false;
    }
    // Compared only when the option was given, as pause_max_s is still 0 otherwise;
    // settle_defaults fills it in afterwards.
    if (line.pause_max_given && s.pause_max_s < s.pause_min_s) {
        std::snprintf(first, sizeof first, "%g", s.pause_max_s);
        std::snprintf(second, sizeof second, "%g", s.pause_min_s);
        cli_usage_error(PROGRAM, "--pause-max %s must not be below --pause (%s)", first, second);
        return false;
    }
    if (line.input_path != nullptr && line.have_text_arguments) {
        cli_usage_error(PROGRAM, "give the text either as arguments or with -i, not both");
        return false;
    }
    char message[160];
    // The tone moves in a straight line and its start has already been checked, so testing its end
    // covers every frequency between. From 700 Hz a drift of -700 ends at 0 and is refused, while
    // -699 ends at 1 and passes.
    if (s.drift_hz != 0 && (s.tone_hz + s.drift_hz <= 0 || s.tone_hz + s.drift_hz >= s.rate_hz / 2.0)) {
        std::snprintf(message, sizeof message,
                      "--drift-hz %g takes the tone to %g Hz, outside 0 to half the rate (%g Hz)",
                      s.drift_hz, s.tone_hz + s.drift_hz, s.rate_hz / 2.0);
        cli_usage_error(PROGRAM, "%s", message);
        return false;
    }
    // The speed after the change must keep to the range of --wpm. From 20 WPM a factor of 5 gives
    // 100 and passes, 6 gives 120 and is refused; from 5 WPM a factor of 0.1 gives 0.5 and is
    // refused.
    if (s.speed_factor != 1 && (s.wpm * s.speed_factor < 1 || s.wpm * s.speed_factor > 100)) {
        std::snprintf(message, sizeof message,
                      "--speed-change %g takes the speed to %g WPM, outside 1 to 100",
                      s.speed_factor, s.wpm * s.speed_factor);
        cli_usage_error(PROGRAM, "%s", message);
        return false;
    }
    for (int i = 0; i < line.signal_count; ++i) {
        const signal_option& signal = line.signals[i];
        // Works out the same default that settle_defaults stores later, so the two must stay
        // alike. A tone that was not given can fail here too: at --rate 2000 the main 700 Hz
        // passes, but 700 + 300 reaches the limit of 1000.
        double tone = signal.have_tone ? signal.tone_hz : s.tone_hz + DEFAULT_SIGNAL_OFFSET_HZ;
        if (tone >= s.rate_hz / 2.0) {
            std::snprintf(message, sizeof message,
                          "--signal-tone %g of signal %d must be below half the rate (%g Hz)",
                          tone, i + 1, s.rate_hz / 2.0);
            cli_usage_error(PROGRAM, "%s", message);
            return false;
        }
    }
    return true;
}

// The defaults that follow from other options, once all are read: a lead
// of at least one dot, and what a further signal takes from the main one.
void settle_defaults(command_line* line)
{
    keyer_settings& s = line->settings;
    // Equal limits make every pause the same length. Without --pause both stay 0, which means no
    // pauses.
    if (!line->pause_max_given) {
        s.pause_max_s = s.pause_min_s;
    }
    if (!line->lead_given) {
        // A dot lasts 1200 / wpm ms. At 20 WPM that is 60 ms and the default of 100 ms stays; at 5
        // WPM it is 240 ms and the lead grows to that.
        s.lead_ms = std::max(s.lead_ms, 1200.0 / s.wpm);
    }
    for (int i = 0; i < line->signal_count; ++i) {
        signal_option& signal = line->signals[i];
        if (!signal.have_tone) {
            signal.tone_hz = s.tone_hz + DEFAULT_SIGNAL_OFFSET_HZ;
        }
        if (!signal.have_wpm) {
            signal.wpm = s.wpm;
        }
        if (!signal.have_start) {
            // Uses the lead as settled above, so this loop has to come after it. At 5 WPM with no
            // --lead-ms, a signal without a start of its own begins at 0.24 s, together with the
            // main one.
            signal.start_s = s.lead_ms / 1000.0;
        }
    }
}

// The text of -i or standard input, read a piece at a time through
// read(2), which hands over what a pipe or a terminal holds without waiting
// for a whole buffer.
struct text_input {
    // Set by open_text; stays -1 when the text comes from the arguments, and read_piece is not
    // used then.
    int fd = -1;
    // The initial value is in practice no limit. hold_text lowers it to bound the memory used, and
    // start_job sets it to the measured length of a file.
    std::uint64_t left = UINT64_MAX;  // bytes still to give
    text_survey* survey = nullptr;    // surveys each piece as it is read, when set
    // Once set it stays set, and read_piece gives no more text. The end of the text and a failed
    // read both look like a length of 0, so callers need this flag to tell them apart.
    bool failed = false;
    int error = 0;                    // errno of the failed read
    // Overwritten by every read, so the bytes handed out last only until the next call, as the
    // keying_reader contract says.
    unsigned char piece[TEXT_PIECE_BYTES];
};

// The keying_reader behind file and stream input, also called directly by hold_text and by the
// survey in open_text. It returns whatever one read delivers, which may be less than a full piece;
// 0 means the end, the limit or an error.
std::size_t read_piece(void* context, const unsigned char** bytes)
{
    auto* input = static_cast<text_input*>(context);
    if (input->left == 0 || input->failed) {
        return 0;
    }
    // Never asks for more than `left`, so the subtraction below cannot wrap around. The comparison
    // is made in 64 bits before the value is narrowed to size_t.
    std::size_t room = input->left < TEXT_PIECE_BYTES ? static_cast<std::size_t>(input->left)
                                                      : TEXT_PIECE_BYTES;
    ssize_t got;
    // A signal can interrupt a read before any data arrives. That is no failure, so the read is
    // simply tried again.
    do {
        got = read(input->fd, input->piece, room);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        input->failed = true;
        // Saved at once, because the error is reported much later, by report_read_error, and other
        // calls may change errno in between.
        input->error = errno;
        return 0;
    }
    auto length = static_cast<std::size_t>(got);
    input->left -= length;
    // In stream mode this is the only survey the main text gets, taken while the synthesis pulls
    // the pieces in.
    if (input->survey != nullptr) {
        survey_text(input->piece, length, input->survey);
    }
    *bytes = input->piece;
    return length;
}

// Reads the rest of `input` into `line`'s text, at most TEXT_HOLD_LIMIT_BYTES
// and one byte more, which tells that there was more. Returns false on a
// read error.
bool hold_text(text_input* input, command_line* line)
{
    const unsigned char* bytes = nullptr;
    std::size_t length;
    // The bytes allocated so far. Starting at 0 assumes that the text is still empty, which holds
    // because open_text comes here only when there were no text arguments.
    std::size_t room = 0;
    // With the limit of 16777216 this allows 16777217 bytes. A text of exactly the limit therefore
    // stays distinguishable from a longer one, and open_text refuses any length above the limit.
    input->left = TEXT_HOLD_LIMIT_BYTES + 1;
    while ((length = read_piece(input, &bytes)) != 0) {
        if (line->text_length + length > room) {
            // Doubling keeps the number of reallocations small when a pipe delivers little at a
            // time, and the second value covers a piece larger than that. Pieces of 5 and then 100
            // bytes give a room of 5, then max(10, 105) = 105.
            room = std::max(2 * room, line->text_length + length);
            line->text = static_cast<unsigned char*>(checked_realloc(line->text, room));
        }
        std::memcpy(line->text + line->text_length, bytes, length);
        line->text_length += length;
    }
    return !input->failed;
}

// The warnings about one text: its bytes without a code and, for the main
// text, whether it keys anything. `signal` is 0 for the main text, else the
// number of the --signal. With `pauses`, PAUSE_BYTE keys a pause and is no
// skipped byte.
void print_text_warnings(const text_survey& survey, int signal, bool pauses)
{
    char where[32] = "";
    if (signal > 0) {
        std::snprintf(where, sizeof where, " in signal %d", signal);
    }
    for (int i = 0; i < survey.unkeyable_count; ++i) {
        unsigned char byte = survey.unkeyable[i];
        // survey_text lists PAUSE_BYTE without knowing the settings, so it is left out here when
        // it does key a pause.
        if (pauses && byte == PAUSE_BYTE) {
            continue;
        }
        // Shows a character only for bytes 33 to 126. Control bytes and those from 127 up appear
        // as numbers alone, since they could upset a terminal or print differently depending on
        // its encoding.
        if (byte > ' ' && byte < 127) {
            std::fprintf(stderr, "%s: warning: no Morse code for '%c' (byte %u)%s, skipped\n",
                         PROGRAM, byte, byte, where);
        } else {
            std::fprintf(stderr, "%s: warning: no Morse code for byte %u%s, skipped\n", PROGRAM,
                         byte, where);
        }
    }
    // Only a warning: the recording is still made and the exit status does not change.
    if (survey.characters == 0) {
        if (signal == 0) {
            std::fprintf(stderr, "%s: warning: the text has nothing to key\n", PROGRAM);
        } else {
            std::fprintf(stderr, "%s: warning: the text of signal %d has nothing to key\n",
                         PROGRAM, signal);
        }
    }
}

// Surveys each further text just for its warnings and keeps nothing. Pauses are passed as false
// because they belong to the main text, so a '|' in a --signal text is reported as skipped even
// with --pause.
void print_signal_warnings(const command_line& line)
{
    for (int i = 0; i < line.signal_count; ++i) {
        text_survey survey;
        const char* text = line.signals[i].text;
        survey_text(reinterpret_cast<const unsigned char*>(text), std::strlen(text), &survey);
        print_text_warnings(survey, i + 1, false);
    }
}

// The decoder takes the lead for a gap, and garbles the first character
// after one shorter than half a dot.
void print_lead_warning(const command_line& line)
{
    const keyer_settings& s = line.settings;
    const double dot_ms = 1200.0 / s.wpm;
    // At 20 WPM a dot is 60 ms, so a lead of 29 ms warns and one of 30 does not. The speed used is
    // that of --wpm, the one in force at the start of the text.
    if (line.lead_given && s.lead_ms < dot_ms / 2) {
        std::fprintf(stderr,
                     "%s: warning: --lead-ms %g is less than half a dot (%g ms at %g WPM), the "
                     "shortest lead after which vellotap decodes the first character\n",
                     PROGRAM, s.lead_ms, dot_ms / 2, s.wpm);
    }
}

// A short count is a failure. Success only means that the stream took the bytes: they may still
// sit in its buffer, so an error can also show up at a later flush or when the output is finished.
bool write_all(std::FILE* stream, const void* data, std::size_t size_bytes)
{
    return std::fwrite(data, 1, size_bytes, stream) == size_bytes;
}

// Synthesizes the recording of `synth` and writes it to `stream`: frame_count
// frames, or with -1 up to the end of the text as it comes. Returns false at
// the first failed write.
bool write_samples(keyer_synth* synth, std::int64_t frame_count, std::FILE* stream)
{
    const keyer_settings& s = synth->settings;
    // Both buffers hold one full block for every channel and are reused for each block. Sixteen
    // channels make 131072 samples, which is 1 MiB as doubles and at most 512 KiB encoded.
    const std::size_t block_samples = static_cast<std::size_t>(BLOCK_FRAMES) * s.channels;
    const std::size_t sample_bytes = static_cast<std::size_t>(s.bits / 8);
    double* samples = static_cast<double*>(checked_realloc(nullptr, block_samples * sizeof(double)));
    auto* bytes = static_cast<std::uint8_t*>(checked_realloc(nullptr, block_samples * sample_bytes));
    bool ok = true;
    for (;;) {
        // Worked out anew for each block. With a known count it is what remains; without one,
        // frames_before_end answers from the text read so far, and the next block may find more
        // after further text has arrived.
        std::int64_t left = frame_count >= 0 ? frame_count - synth->frame : frames_before_end(*synth);
        // A failed write also leaves through here, so both buffers are freed on every path.
        if (left <= 0 || !ok) {
            break;
        }
        // The last block is usually shorter. Taking the smaller value in 64 bits first makes the
        // cast to 32 bits fit.
        auto frames = static_cast<std::int32_t>(left < BLOCK_FRAMES ? left : BLOCK_FRAMES);
        std::size_t count = static_cast<std::size_t>(frames) * s.channels;
        synthesize_block(synth, frames, samples);
        encode_samples(samples, count, s.bits, bytes);
        ok = write_all(stream, bytes, count * sample_bytes);
        // Keyed as the text comes, each block goes out as it is made.
        if (frame_count < 0) {
            ok = ok && std::fflush(stream) == 0;
        }
    }
    std::free(bytes);
    std::free(samples);
    return ok;
}

// Writing over the text file would destroy the text before it is read:
// only a regular file or a block device is destroyed so, while a terminal or
// /dev/null may well be both.
bool output_overwrites_input(std::FILE* input, const char* output_path)
{
    struct stat status;
    // The kind of file is tested first, so output_is_input is asked only about an input that
    // writing could destroy. When fstat fails the answer is false and the run goes on.
    return fstat(fileno(input), &status) == 0 && (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))
           && output_is_input(input, output_path);
}

// Where the main text comes from, once the input is open.
enum class text_source {
    memory,     // arguments, or text held from a pipe or a terminal
    file,       // a regular file, read once to measure and again to key
    stream,     // a pipe or a terminal keyed as it comes (--raw only)
};

// What key_text needs besides the command line, set up by open_text and fill_signals. It outlasts
// both starts of the synthesis, which read the text through pointers to `input`.
struct keying_job {
    keyer_signal signals[KEYER_MAX_SIGNALS];
    int signal_count = 0;
    text_source source = text_source::memory;
    text_input input;
    // Standard input redirected from a file may already stand past its beginning, so each pass
    // returns to this offset and not to 0.
    off_t start_offset = 0;   // of a file's text
    // Complete before keying starts for text in memory or in a file. For a stream it fills up as
    // the text is keyed and is complete only afterwards.
    text_survey survey;       // of the main text
};

// Must run after settle_defaults, when every signal has its tone, speed and start. Only pointers
// to the texts are handed over; the command line keeps the strings.
void fill_signals(const command_line& line, keying_job* job)
{
    for (int i = 0; i < line.signal_count; ++i) {
        const signal_option& option = line.signals[i];
        keyer_signal& signal = job->signals[i];
        signal.text = reinterpret_cast<const unsigned char*>(option.text);
        signal.length = std::strlen(option.text);
        signal.tone_hz = option.tone_hz;
        signal.wpm = option.wpm;
        signal.level_db = option.level_db;
        signal.start_s = option.start_s;
    }
    job->signal_count = line.signal_count;
}

// Starts the synthesis of `job` from the beginning of its text.
void start_job(const command_line& line, keying_job* job, std::int64_t total_frames,
               keyer_synth* synth)
{
    keyer_text text;
    // Text in memory is given as a whole with no reader, so starting again needs no rewinding.
    if (job->source == text_source::memory) {
        text.text = line.text;
        text.length = line.text_length;
    } else {
        if (job->source == text_source::file) {
            // Both the counting pass and the keying pass start here, so a file has to be wound
            // back each time. A stream cannot be, and key_text starts it only once.
            lseek(job->input.fd, job->start_offset, SEEK_SET);
            job->input.left = job->survey.bytes;  // what was measured, should the file grow
        }
        text.reader = read_piece;
        text.reader_context = &job->input;
    }
    // For a stream the survey is still empty at this point and the count is 0. That does no harm,
    // because open_text picks stream mode only without a speed change, the one thing that needs
    // the count.
    text.characters = job->survey.characters;
    start_synthesis(text, line.settings, job->signals, job->signal_count, total_frames, synth);
}

// Returns true when a read had failed, after reporting it, and false when there is nothing to
// report. With text arguments nothing is read, so it returns before the input path is used.
bool report_read_error(const command_line& line, const text_input& input)
{
    if (!input.failed) {
        return false;
    }
    // Puts back the error of the failed read, as errno may have changed since.
    errno = input.error;
    report_system_error(PROGRAM, "cannot read",
                        is_standard_stream(line.input_path) ? "-" : line.input_path);
    return true;
}

// Opens the text input of `line` and decides how `job` reads it. Returns
// an exit status, or -1 to go on.
int open_text(command_line* line, keying_job* job, std::FILE** opened)
{
    // `job` keeps its initial source, memory, and *opened stays null, so run has nothing to close.
    if (line->have_text_arguments) {
        survey_text(line->text, line->text_length, &job->survey);
        return -1;
    }
    const bool from_stdin = is_standard_stream(line->input_path);
    std::FILE* input = open_input(PROGRAM, line->input_path, "cannot read");
    if (input == nullptr) {
        return 1;
    }
    *opened = input;
    // Comes before any reading and long before create_output, while refusing still leaves the text
    // intact.
    if (output_overwrites_input(input, line->output_path)) {
        cli_usage_error(PROGRAM, is_standard_stream(line->output_path)
                                     ? "standard output is the input file"
                                     : "the output file '%s' is the input file",
                        line->output_path);
        return EXIT_USAGE;
    }
    // From here on the text is read through the descriptor, past the buffer of the FILE. Nothing
    // may be read through `input` itself, or those bytes would be missing from the text.
    job->input.fd = fileno(input);
    struct stat status;
    if (fstat(job->input.fd, &status) == 0 && S_ISREG(status.st_mode)) {
        job->start_offset = lseek(job->input.fd, 0, SEEK_CUR);
        // A file whose position cannot be told could not be rewound either, so it falls through
        // and is treated like a pipe.
        if (job->start_offset >= 0) {
            job->source = text_source::file;
            job->input.survey = &job->survey;
            const unsigned char* bytes = nullptr;
            // The body is empty because read_piece does the work: it surveys every piece, which
            // yields the characters keyed, the skipped bytes and the total length that start_job
            // uses as its limit.
            while (read_piece(&job->input, &bytes) != 0) {
            }
            // The file is read again for counting and for keying; with the survey still attached,
            // each pass would add to the counts.
            job->input.survey = nullptr;
            return report_read_error(*line, job->input) ? 1 : -1;
        }
    }
    // Goes to standard error, since standard output may be carrying the recording.
    if (from_stdin && isatty(job->input.fd)) {
        std::fprintf(stderr, "%s: reading text from standard input; end with Ctrl-D\n", PROGRAM);
    }
    const keyer_settings& s = line->settings;
    // Keying text as it comes rules out whatever must be known beforehand: a WAVE header needs the
    // length of the samples, the drift needs the length of the recording, and a speed change needs
    // the number of keyed characters.
    if (line->raw_output && s.drift_hz == 0 && s.speed_factor == 1) {
        job->source = text_source::stream;
        job->input.survey = &job->survey;
        return -1;
    }
    if (!hold_text(&job->input, line)) {
        report_read_error(*line, job->input);
        return 1;
    }
    if (line->text_length > TEXT_HOLD_LIMIT_BYTES) {
        char size[32];
        std::snprintf(size, sizeof size, "%zu", TEXT_HOLD_LIMIT_BYTES);
        // The advice depends on the mode. With --raw the text is held only because of a drift or a
        // speed change, so dropping those helps; otherwise --raw itself would avoid holding it.
        cli_usage_error(PROGRAM,
                        line->raw_output
                            ? "the text from '%s' runs past %s bytes, the most held in memory; "
                              "give it as a file with -i, or key it without --drift-hz and "
                              "--speed-change"
                            : "the text from '%s' runs past %s bytes, the most held in memory; "
                              "give it as a file with -i, or key it with --raw",
                        from_stdin ? "-" : line->input_path, size);
        return EXIT_USAGE;
    }
    // Held text is surveyed only now, once it is known to be complete and within the limit.
    survey_text(line->text, line->text_length, &job->survey);
    return -1;
}

// Measures the recording where the text can be read again, then writes it. Returns the exit
// status: 0, 1 for a file error, or EXIT_USAGE for a recording too long for WAVE.
int key_text(command_line* line, keying_job* job, keyer_synth* synth)
{
    const keyer_settings& s = line->settings;
    fill_signals(*line, job);

    // The value -1 means "length not known" both to start_job and to write_samples, and it stays
    // so for a stream.
    std::int64_t frame_count = -1;
    if (job->source != text_source::stream) {
        // This start serves only to count: it steps the signals to their ends, so the synthesis
        // has to be started afresh before any samples are made.
        start_job(*line, job, -1, synth);
        frame_count = count_recording_frames(synth);
        // A failed read ends the text early, which would make the count too small, so it is
        // checked before the count is used.
        if (report_read_error(*line, job->input)) {
            return 1;
        }
        const std::int64_t block_align = static_cast<std::int64_t>(s.channels) * (s.bits / 8);
        // RIFF pads a chunk of odd length; one more frame of silence keeps the
        // data chunk even instead.
        if (!line->raw_output && frame_count * block_align % 2 != 0) {
            ++frame_count;
        }
        const std::int64_t data_bytes = frame_count * block_align;
        // Tested after the extra frame is added and before the output is created, so a recording
        // that is too long does not touch an existing file.
        if (!line->raw_output && data_bytes > WAVE_DATA_LIMIT_BYTES) {
            char size[32];
            std::snprintf(size, sizeof size, "%lld", static_cast<long long>(data_bytes));
            cli_usage_error(PROGRAM,
                            "the recording needs %s bytes of samples, more than a WAVE file can "
                            "hold (2147483647); shorten the text or use --raw",
                            size);
            return EXIT_USAGE;
        }
        print_text_warnings(job->survey, 0, s.pause_min_s > 0);
    }
    print_signal_warnings(*line);
    print_lead_warning(*line);

    // By now a measured text has been read through once and its size accepted. Only a stream can
    // still bring its first read error after this point.
    std::FILE* output = create_output(PROGRAM, line->output_path);
    if (output == nullptr) {
        return 1;
    }
    bool ok = true;
    // The header states the size of the samples before the first one is written. The count is
    // known here, as a stream is chosen only with --raw.
    if (!line->raw_output) {
        const std::int64_t block_align = static_cast<std::int64_t>(s.channels) * (s.bits / 8);
        ok = write_pcm_wave_header(output, static_cast<std::uint32_t>(s.rate_hz),
                                   static_cast<std::uint16_t>(s.channels),
                                   static_cast<std::uint16_t>(s.bits), frame_count * block_align);
    }
    // The second start for measured text, the first for a stream. It now passes the counted
    // length, which the drift is spread over.
    start_job(*line, job, frame_count, synth);
    // No samples follow a header that failed to write; finish_output is still called in either
    // case and is told the outcome.
    ok = ok && write_samples(synth, frame_count, output);
    if (!finish_output(PROGRAM, output, line->output_path, ok)) {
        return 1;
    }
    // The whole text of a stream has been seen only now, so the warnings about it come after the
    // sound and not before.
    if (job->source == text_source::stream) {
        print_text_warnings(job->survey, 0, s.pause_min_s > 0);
    }
    // An error while keying ends the text early but not the writing: the output is finished first,
    // and the exit status then says that the text was cut short.
    return report_read_error(*line, job->input) ? 1 : 0;
}

int run(command_line* line)
{
    // Refused before the text is opened, so nobody types in a text only to learn that it cannot be
    // written.
    if (is_standard_stream(line->output_path) && isatty(STDOUT_FILENO)) {
        cli_usage_error(PROGRAM,
                        "refusing to write audio to a terminal; give -o FILE or redirect the output");
        return EXIT_USAGE;
    }
    // The state of a job and of a synthesis is large: one of each, not on
    // the stack.
    static keying_job job;
    // Being static, both objects keep their contents after a return, including the survey counts
    // and a failed read. This function is therefore written for one call per process.
    static keyer_synth synth;
    std::FILE* input = nullptr;
    int status = open_text(line, &job, &input);
    // Any status from 0 up is final; -1 means that the text is ready to be keyed.
    if (status < 0) {
        status = key_text(line, &job, &synth);
    }
    // Only a file opened here is closed; standard input belongs to the process. Nothing was opened
    // when the text came from the arguments.
    if (input != nullptr && input != stdin) {
        std::fclose(input);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    command_line line;
    const cli_program program = {PROGRAM, HELP, OPTIONS, std::size(OPTIONS), OPT_HELP, OPT_VERSION};
    cli_handlers handlers;
    // The handlers hold a reference to `line`, so they may be used only while this function runs.
    // Their false return passes on that an error has already been reported.
    handlers.option = [&line](int id, const char* name, const char* const* values) {
        return take_option(id, name, values, &line);
    };
    handlers.operand = [&line](const char* operand) { return set_operand(operand, &line); };
    handlers.finish = [&line] { return check_combinations(line); };
    int status = read_command_line(program, argc, argv, handlers);
    if (status == CLI_RUN) {
        // Only a command line that passed its checks gets here. The order matters:
        // check_combinations needs to see which values were left out, and run needs them filled
        // in.
        settle_defaults(&line);
        status = run(&line);
    }
    // Reached on every path, including help and errors. The text is null if nothing was stored,
    // which free accepts.
    std::free(line.text);
    return status;
}
