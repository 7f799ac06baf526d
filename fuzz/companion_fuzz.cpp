// A scripted fuzz run over the companions' command lines and inputs: random
// options (read from each program's own --help), values, operands and
// mutated recordings, each run as a process in a scratch folder of its own,
// with a file size limit that makes some writes fail part way. After every
// run it checks what no input may break:
//  - the exit status is one the program documents (0, 1 or 2; 3 too for
//    vellotap-listen: no signal heard), no signal, no hang, and no
//    sanitizer report is on standard error;
//  - standard error holds no control byte but the line end (user text is
//    quoted);
//  - no file the run reads has changed, and a file it may write has changed
//    only on success (for vellotap-listen, 3 is a success: it read its
//    input through);
//  - a failed run leaves no new file behind, and no run leaves a temporary
//    one.
// Usage: companion_fuzz TOOLS_DIR SECONDS [SEED [FINDINGS_DIR]]. Exits 1 at
// the first finding, after writing its command line and files to
// FINDINGS_DIR (default: the current folder).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct option_spec {
    std::string name;                 // "--output" or "-o"
    std::vector<std::string> values;  // the names of its values: "FILE", "HZ", ...
};

// What the run needs to know of a program beside its --help.
struct program_kind {
    const char* name;
    int most_exit;            // the highest exit status it documents
    std::set<int> successes;  // statuses after which its outputs may have changed
    int most_inputs;          // input operands (the keyer's are texts)
    bool output_operand;      // a second operand is its output
    bool text_on_stdout;      // it writes standard output whatever files it writes too
};

// The programs of the run; a new program gets a row here.
const program_kind PROGRAMS[] = {
    {"vellotap-keyer", 2, {0}, 0, false, false},
    {"vellotap-scope", 2, {0}, 1, false, false},
    {"vellotap-clean", 2, {0}, 1, true, false},
    {"vellotap-listen", 3, {0, 3}, 3, false, true},
};

struct tool {
    std::string name;  // vellotap-keyer
    std::string path;
    std::vector<option_spec> options;
    const program_kind* kind = nullptr;
};

// The options of a program, from its --help: "  -o, --output FILE   ..." and
// "      --raw   ...", both names of each.
std::vector<option_spec> read_options(const std::string& path)
{
    process_result help = run_process(path, {"--help"});
    std::vector<option_spec> options;
    const std::regex line(R"(^  (-[[:alnum:]], |    )(--[[:alnum:]][[:alnum:]-]*)((?: [A-Z]+)*)(?: .*)?$)");
    std::istringstream text(help.out);
    for (std::string row; std::getline(text, row);) {
        std::smatch m;
        if (!std::regex_match(row, m, line)) {
            continue;
        }
        std::vector<std::string> values;
        std::istringstream names(m[3].str());
        for (std::string v; names >> v;) {
            values.push_back(v);
        }
        options.push_back({m[2].str(), values});
        if (m[1].str()[0] == '-') {
            options.push_back({m[1].str().substr(0, 2), values});
        }
    }
    return options;
}

using rng = std::mt19937_64;

template <typename T>
const T& pick(rng& random, const std::vector<T>& items)
{
    return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(random)];
}

bool chance(rng& random, int percent)
{
    return std::uniform_int_distribution<int>(0, 99)(random) < percent;
}

std::string random_bytes(rng& random, std::size_t most)
{
    std::string bytes(std::uniform_int_distribution<std::size_t>(0, most)(random), '\0');
    for (char& c : bytes) {
        c = static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random));
    }
    return bytes;
}

// The files every run starts from, in its scratch folder.
const std::vector<std::string> READ_FILES = {"in.wav", "in.raw", "text.txt"};
const std::vector<std::string> INPUTS = {"in.wav", "in.wav", "in.wav", "in.raw", "text.txt",
                                         "-", "/dev/null", "missing.wav", "folder", "link.wav"};
const std::vector<std::string> OUTPUTS = {"out.wav", "out.wav", "out.svg", "-", "in.wav",
                                          "link.wav", "/dev/null", "folder", "folder/x.wav",
                                          "new/x.wav", "text.txt"};

std::string random_value(rng& random, const std::string& kind)
{
    if (kind == "FILE" || kind == "IN" || kind == "OUT") {
        return chance(random, 50) ? pick(random, INPUTS) : pick(random, OUTPUTS);
    }
    static const std::vector<std::string> numbers = {
        "0", "1", "2", "3", "5", "8", "16", "20", "24", "32", "40", "100", "300", "700", "1000",
        "2800", "8000", "44100", "48000", "-1", "0.5", "1e-9", "1e9", "nan", "inf", "-0",
        "65535", "2147483647", "4294967296", "99999999999999999999", " 5", "5x", "", "0x10",
        "384001", "1536000", "\n", "\x1b[7m", "2\xc3\xa9"};
    static const std::vector<std::string> small = {"0", "1", "2", "4", "10", "100", "250",
                                                   "1000", "3000", "-5", "x"};
    if (kind == "MS" || kind == "S") {
        return chance(random, 80) ? pick(random, small) : pick(random, numbers);
    }
    return chance(random, 3) ? random_bytes(random, 6) : pick(random, numbers);
}

// A recording from `seed` with a few bytes, a header field or its length
// changed.
std::string mutate(rng& random, std::string bytes)
{
    switch (std::uniform_int_distribution<int>(0, 4)(random)) {
    case 0:
        break;
    case 1:
        for (int n = std::uniform_int_distribution<int>(1, 8)(random); n > 0 && !bytes.empty(); --n) {
            bytes[std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(random)] =
                static_cast<char>(random());
        }
        break;
    case 2:
        bytes.resize(std::uniform_int_distribution<std::size_t>(0, bytes.size())(random));
        break;
    case 3: {
        // rate, channels, bits or data size of the canonical header
        static const std::vector<std::size_t> fields = {24, 22, 34, 40, 4, 20};
        const std::size_t at = pick(random, fields);
        if (bytes.size() >= at + 2) {
            bytes[at] = static_cast<char>(random());
            bytes[at + 1] = static_cast<char>(chance(random, 50) ? 0 : random());
        }
        break;
    }
    default:
        bytes += random_bytes(random, 64);
        break;
    }
    return bytes;
}

struct run_case {
    const tool* program = nullptr;
    std::vector<std::string> args;
    std::string stdin_file = "/dev/null";
    bool stdout_is_input = false;  // standard output opened on in.wav
    std::set<std::string> reads;   // the folder's files the run reads
    std::set<std::string> writes;  // the folder's files it may replace
    bool writes_stdout_file = false;  // in.wav through standard output, in place
};

// Which of the folder's files a name stands for (link.wav is in.wav).
std::string folder_file(const std::string& name)
{
    return name == "link.wav" ? "in.wav" : name;
}

run_case make_case(rng& random, const std::vector<tool>& tools)
{
    run_case c;
    c.program = &pick(random, tools);
    const bool keyer = c.program->name == "vellotap-keyer";
    std::string input;   // the input operand or -i value, as the program takes it
    std::vector<std::string> more_inputs;  // input operands after the first
    std::string output = keyer ? "-" : "";
    bool text_operands = false;

    for (int n = std::uniform_int_distribution<int>(0, 5)(random); n > 0; --n) {
        if (chance(random, 4)) {
            // an unknown option (never "--", which would end the options)
            c.args.push_back(chance(random, 50) ? "--x" + random_bytes(random, 5) : "-Z");
            continue;
        }
        const option_spec& option = pick(random, c.program->options);
        if (option.name == "--help" || option.name == "-h" || option.name == "--version"
            || option.name == "-V") {
            if (chance(random, 90)) {
                continue;
            }
        }
        c.args.push_back(option.name);
        // Most values are ones the program takes, so that most runs get as
        // far as writing.
        static const std::map<std::string, std::vector<std::string>> usual = {
            {"--wpm", {"5", "20", "40"}},          {"--farnsworth", {"5", "10"}},
            {"--tone", {"400", "700", "1000"}},    {"--rate", {"1000", "8000", "44100"}},
            {"--bits", {"8", "16", "24", "32"}},   {"--channels", {"1", "2"}},
            {"--amplitude", {"0.1", "0.8", "1"}},  {"--snr-db", {"0", "10", "30"}},
            {"--hum-hz", {"50", "60"}},            {"--width", {"20", "100", "1000"}},
            {"--scale", {"1", "200", "10000"}},    {"--from", {"0", "0.5"}},
            {"--to", {"0.3", "1", "30"}},          {"--seed", {"0", "7"}},
            {"--band", {"200", "500", "1000", "3000"}},
        };
        const bool raw = option.name == "-r" || option.name == "--raw";
        std::size_t index = 0;
        for (const std::string& kind : option.values) {
            static const std::vector<std::string> raw_values[3] = {
                {"1000", "4000", "8000", "44100"}, {"1", "2"}, {"8", "16", "24", "32", "32f", "64f"}};
            auto found = usual.find(option.name);
            std::string value = raw && index < 3 && chance(random, 70)
                                    ? pick(random, raw_values[index])
                                : found != usual.end() && chance(random, 70)
                                    ? pick(random, found->second)
                                    : random_value(random, kind);
            ++index;
            if (kind == "FILE" && (option.name == "-i" || option.name == "--input")) {
                input = value;
            } else if (kind == "FILE") {
                output = value;
            }
            c.args.push_back(value);
        }
    }
    // The files named most often: the input, and an output that is now and
    // then the input itself.
    if (keyer && chance(random, 30)) {
        input = pick(random, INPUTS);
        c.args.insert(c.args.end(), {chance(random, 50) ? "-i" : "--input", input});
    }
    if ((keyer || c.program->name == "vellotap-scope") && chance(random, 50)) {
        output = !input.empty() && chance(random, 30) ? input : pick(random, OUTPUTS);
        c.args.insert(c.args.end(), {keyer ? "-o" : "--output", output});
    }
    if (keyer) {
        static const std::vector<std::string> texts = {"TE", "CQ", "PARIS", "E E", "?", "SOS"};
        for (int n = std::uniform_int_distribution<int>(0, 2)(random); n > 0; --n) {
            c.args.push_back(chance(random, 80) ? pick(random, texts) : random_bytes(random, 8));
            text_operands = true;
        }
    } else {
        input = pick(random, INPUTS);
        c.args.push_back(input);
        // More inputs, each of which the run reads.
        for (int n = std::uniform_int_distribution<int>(1, c.program->kind->most_inputs)(random); n > 1; --n) {
            more_inputs.push_back(pick(random, INPUTS));
            c.args.push_back(more_inputs.back());
        }
        // An output operand (now and then one too many for a program of one
        // input); a program of several inputs takes every operand as one.
        if (c.program->kind->output_operand || (c.program->kind->most_inputs == 1 && chance(random, 5))) {
            output = chance(random, 20) ? input : pick(random, OUTPUTS);
            c.args.push_back(output);
        }
        if (c.program->kind->most_inputs == 1 && chance(random, 3)) {
            c.args.push_back(pick(random, OUTPUTS));  // one operand too many
        }
    }
    if (chance(random, 50)) {
        c.stdin_file = pick(random, READ_FILES);
    }
    c.stdout_is_input = chance(random, 10);

    // What the run reads: its input, standard input for "-" (and for the
    // keyer without text or -i); with --help or --version nothing, and it
    // writes standard output.
    for (const std::string& arg : c.args) {
        if (arg == "--help" || arg == "-h" || arg == "--version" || arg == "-V") {
            input = "";
            more_inputs.clear();
            output = "-";
            text_operands = true;
            break;
        }
    }
    if (keyer && input.empty() && !text_operands) {
        input = "-";
    }
    if (!input.empty()) more_inputs.push_back(input);
    for (const std::string& name : more_inputs) {
        c.reads.insert(name == "-" ? c.stdin_file : folder_file(name));
    }
    if (output == "-" || output.empty() || c.program->kind->text_on_stdout) {
        if (c.stdout_is_input) {
            c.writes.insert("in.wav");
            c.writes_stdout_file = true;
        }
    }
    if (!output.empty() && output != "-") {
        c.writes.insert(folder_file(output));
    }
    return c;
}

std::string shell_quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::map<std::string, std::string> snapshot(const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        files[name] = entry.is_symlink()                ? "link to " + fs::read_symlink(entry).string()
                      : entry.is_regular_file()         ? read_file(entry.path().string())
                                                        : "folder";
    }
    return files;
}

// The first broken rule of `c`'s run, or empty.
std::string check_run(const run_case& c, const process_result& r,
                      const std::map<std::string, std::string>& before,
                      const std::map<std::string, std::string>& after)
{
    if (r.exit_code < 0 || r.exit_code > c.program->kind->most_exit) {
        return "exit status " + std::to_string(r.exit_code);
    }
    const bool succeeded = c.program->kind->successes.count(r.exit_code) != 0;
    if (r.err.find("Sanitizer") != std::string::npos
        || r.err.find("runtime error") != std::string::npos) {
        return "a sanitizer report";
    }
    for (char ch : r.err) {
        const auto byte = static_cast<unsigned char>(ch);
        if ((byte < 0x20 && ch != '\n') || byte == 0x7F) {
            return "a control byte on standard error";
        }
    }
    for (const auto& [name, bytes] : before) {
        auto now = after.find(name);
        const bool changed = now == after.end() || now->second != bytes;
        if (!changed) {
            continue;
        }
        if (c.reads.count(name) != 0) {
            return name + ", which the run reads, has changed";
        }
        if (c.writes.count(name) == 0) {
            return name + " has changed, though the run does not name it";
        }
        // Standard output is written as it goes, whatever happens later.
        if (!succeeded && !(c.writes_stdout_file && name == "in.wav")) {
            return name + " has changed, though the run failed";
        }
    }
    for (const auto& [name, bytes] : after) {
        if (before.count(name) != 0) {
            continue;
        }
        if (!succeeded) {
            return "the failed run left " + name + " behind";
        }
        if (c.writes.count(name) == 0) {
            return "the run left " + name + ", which it does not name";
        }
    }
    return {};
}

void write_finding(const std::string& dir, const run_case& c, const std::string& folder,
                   const process_result& r, const std::string& what)
{
    fs::create_directories(dir);
    const std::string files = dir + "/companion_fuzz-files";
    fs::remove_all(files);
    fs::copy(folder, files, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::ofstream out(dir + "/companion_fuzz-finding.sh");
    out << "# " << what << " (exit " << r.exit_code << ")\n# standard error:\n";
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);) {
        out << "#   " << line << "\n";
    }
    out << c.program->name;
    for (const std::string& arg : c.args) {
        out << " " << shell_quoted(arg);
    }
    out << " < " << c.stdin_file << (c.stdout_is_input ? " 1<>in.wav" : "") << "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: companion_fuzz TOOLS_DIR SECONDS [SEED [FINDINGS_DIR]]\n";
        return 2;
    }
    const std::string tools_dir = fs::absolute(argv[1]).string();
    const double seconds = std::atof(argv[2]);
    const unsigned long long seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    const std::string findings = argc > 4 ? argv[4] : ".";
    rng random(seed);

    std::vector<tool> tools;
    for (const program_kind& kind : PROGRAMS) {
        tool t{kind.name, tools_dir + "/" + kind.name, {}, &kind};
        if (!fs::exists(t.path) && t.name == "vellotap-listen") {
            continue;  // a build without the listener
        }
        t.options = read_options(t.path);
        if (t.options.empty()) {
            std::cerr << "companion_fuzz: no options in " << t.path << " --help\n";
            return 2;
        }
        tools.push_back(t);
    }

    // Seed recordings, keyed by the keyer: short, at low rates.
    temp_dir seeds;
    std::vector<std::string> recordings;
    for (const char* args : {"--rate 1000 --bits 16", "--rate 1000 --bits 8 --channels 2",
                             "--rate 2000 --bits 24", "--rate 8000 --bits 32 --snr-db 10",
                             "--rate 4000 --bits 16 --snr-db 15 --wpm 30 CQ CQ DE"}) {
        // Long enough for the listener to find the signal in the last.
        std::vector<std::string> keyer_args;
        std::istringstream words(" --tone 400 --wpm 40 --lead-ms 30 -o k.wav " + std::string(args)
                                 + (std::string(args).find("CQ") == std::string::npos ? " TE" : ""));
        for (std::string w; words >> w;) {
            keyer_args.push_back(w);
        }
        process_result keyed = run_process(tools[0].path, keyer_args, {}, seeds.path);
        if (keyed.exit_code != 0) {
            std::cerr << "companion_fuzz: the keyer made no seed: " << keyed.err;
            return 2;
        }
        recordings.push_back(read_file(seeds.file("k.wav")));
    }

    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long runs = 0;
    std::map<int, long> exits;  // by status
    while (std::chrono::steady_clock::now() < end) {
        const run_case c = make_case(random, tools);
        temp_dir folder;
        folder.write("in.wav", mutate(random, pick(random, recordings)));
        folder.write("in.raw", mutate(random, pick(random, recordings).substr(44)));
        folder.write("text.txt", chance(random, 50) ? "CQ DE TEST" : random_bytes(random, 40));
        fs::create_directory(folder.file("folder"));
        fs::create_symlink("in.wav", folder.file("link.wav"));
        const auto before = snapshot(folder.path);

        std::string shell = "ulimit -f 64; ulimit -t 60; exec \"$0\" \"$@\" < " + c.stdin_file;
        if (c.stdout_is_input) {
            shell += " 1<>in.wav";
        }
        std::vector<std::string> args = {"-c", shell, c.program->path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const process_result r = run_process("/bin/sh", args, {}, folder.path);
        const std::string broken = check_run(c, r, before, snapshot(folder.path));
        ++runs;
        ++exits[r.exit_code];
        if (!broken.empty()) {
            write_finding(findings, c, folder.path, r, broken);
            std::cout << "companion_fuzz: FINDING after " << runs << " runs: " << broken
                      << "; see " << findings << "/companion_fuzz-finding.sh\n";
            return 1;
        }
    }
    std::cout << "companion_fuzz: " << runs << " runs in " << seconds << "s (seed " << seed
              << "; exit 0: " << exits[0] << ", 1: " << exits[1] << ", 2: " << exits[2]
              << ", 3: " << exits[3] << "), no finding\n";
    return 0;
}
